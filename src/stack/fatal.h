// The two fatal reports of the run-time system besides failed checks: an
// object it cannot do without could not be allocated, or the native-code
// side reached a state it cannot handle.  Both are the same in every flavour
// and never return.
#pragma once

// "Allocation failure for <what>" (or "... in module <file>, line <line>"
// when [what] is null or empty), fatal with code 0x82400.
[[noreturn]] void reportAllocFailure(const char *what, const char *file, int line);
// "in file <file>, line <line>", fatal with code 0x60400.
[[noreturn]] void doPanic(const char *file, int line);
