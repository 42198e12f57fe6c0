// The one orderly exit of a running system, the two fatal reports of the
// run-time system besides failed checks (an object it cannot do without
// could not be allocated, or the native-code side reached a state it cannot
// handle) and the two last-resort endings of a program whose own ending
// failed.  All are the same in every flavour and never return.
#pragma once

// "Allocation failure for <what>" (or "Allocation failure" when [what] is
// null or empty), fatal with code 0x82400.  Neither report names [file]
// and [line], where in the engine's source it was found.
[[noreturn]] void reportAllocFailure(const char *what, const char *file, int line);
// "the native code generator reached a state it cannot handle", fatal with
// code 0x60400.
[[noreturn]] void doPanic(const char *file, int line);

// Dumps the stacks when -xq or -Xq asked for it, stops the interval timer,
// closes the windows and ends the process with [status] (the system keeps
// its low 8 bits).  An exit asked for while one is already under way (a
// fatal report from the dump, say) goes straight to the process exit.
[[noreturn]] void vmExit(int status);

// The last resort of an error report that cannot end as the kernel ends it
// (the program's exit: raises or recurses without end, the system object
// understands nothing): the short line "Error: an error was raised while an
// error was being reported", written on descriptor 2 with write(), which
// needs nothing of the program's, and status 1.
[[noreturn]] void endWithinErrorReport();
// A scavenge that old space cannot take even past the memory limit: the
// memory policy's own ending did not come (its watcher ran into the
// program's failing ending, or the kernel is broken).  The limit's
// "Error: out of memory" on descriptor 2 and status 1; the heap is in mid
// scavenge, so nothing of it is read for a trace.
[[noreturn]] void endOutOfMemory();
