// The assertion facility every subsystem reports a broken invariant through.
// Checks are compiled in every flavour (so they cannot rot) but the fast
// flavour neither runs nor links them.
#pragma once
#include "mman/mmTypes.h"

// Run-time switches of the assertion facility.
//  assertsOn: ordinary checks enabled; 1 from the start.
//  dassertsOn: deep-check level 0-3 (whole-structure checkers).
//  dumpOnAssertFail (-X): dump the stacks at a failed check and continue.
//  dumpAndExitOnAssertFail (-x): dump and end the engine at the first one.
extern int assertsOn;
extern int dassertsOn;
extern bool dumpOnAssertFail;
extern bool dumpAndExitOnAssertFail;

// Reports a failed check: "Assert fail @ <line> in <tail of file>\t<expr>\n"
// on standard output, then the dumps, the bail-out or the debugger call the
// switches ask for.  Answers 0 and returns unless -x ends the engine.
int assertFail(const char *expression, const char *file, int line);

// Called with the report's text after it is printed, when set.  The test
// program sets it so that a report nobody expected fails the test.
extern void (*assertReportHook)(const char *report);

// The last two components of [path] ("src/stack/contexts" -> "stack/contexts"),
// or the whole path when it has fewer than two separators after its first
// character.  Separators are '/', '\\' and ':'.
const char *assertFileTail(const char *path);

// vmAssert: a cheap local fact, under `assertsOn` (always in the assertion
// flavour).  vmDeepAssert(k, c): a whole-structure check at deep level k.
// The condition is evaluated only when the guard holds.
#define vmAssert(c)                                                            \
  do {                                                                         \
    if constexpr (checksBuilt)                                                 \
      if ((checksAlways || assertsOn) && !(c)) assertFail(#c, __FILE__, __LINE__); \
  } while (0)

#define vmDeepAssert(k, c)                                                     \
  do {                                                                         \
    if constexpr (checksBuilt)                                                 \
      if (dassertsOn >= (k) && !(c)) assertFail(#c, __FILE__, __LINE__);        \
  } while (0)

// Inside a checker answering bool: report the failed rule, then answer false.
#define CHECK_OK(c)                                                            \
  do {                                                                         \
    if (!(c)) {                                                                \
      assertFail(#c, __FILE__, __LINE__);                                      \
      return false;                                                            \
    }                                                                          \
  } while (0)
