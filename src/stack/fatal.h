// The one orderly exit of a running system, and the two fatal reports of
// the run-time system besides failed checks: an object it cannot do without
// could not be allocated, or the native-code side reached a state it cannot
// handle.  All are the same in every flavour and never return.
#pragma once

// "Allocation failure for <what>" (or "... in module <file>, line <line>"
// when [what] is null or empty), fatal with code 0x82400.
[[noreturn]] void reportAllocFailure(const char *what, const char *file, int line);
// "in file <file>, line <line>", fatal with code 0x60400.
[[noreturn]] void doPanic(const char *file, int line);

// Dumps the stacks when -xq or -Xq asked for it, stops the interval timer,
// closes the windows and ends the process with [status] (the system keeps
// its low 8 bits).  An exit asked for while one is already under way (a
// fatal report from the dump, say) goes straight to the process exit.
[[noreturn]] void vmExit(int status);
