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
// on standard error (standard output in the assertion flavour), then calls
// the two hooks below.  Answers 0 and returns unless -x ends the engine.
int assertFail(const char *expression, const char *file, int line);

// Called with the report's text after it is printed, when set.  The test
// program sets it so that a report nobody expected fails the test.
extern void (*assertReportHook)(const char *report);
// Called next, when set: what the switches ask for after a report (the
// stack dumps of -X and -x, -x's bail-out, the debugger).  The stack dumps
// set it, so that this report needs nothing above the ground.
extern void (*assertAftermathHook)(const char *report);

// The last two components of [path] ("src/stack/contexts" -> "stack/contexts"),
// or the whole path when it has fewer than two separators after its first
// character.  Separators are '/', '\\' and ':'.
const char *assertFileTail(const char *path);

// The checker family.  Every report reads "Assert fail @ <line> in <file>",
// a tab, then the rule, as assertFail prints it.
//  vmAssert(c)                a cheap local fact: reported while `assertsOn`
//                             (always in the assertion flavour); code goes on.
//  vmDeepAssert(k, c)         a whole-structure check at deep level k and above.
//  vmDeepAssertText(k, c, text)  the same, reporting [text] (a prescribed wording).
//  CHECK_OK(c)                inside a checker answering bool: report the rule,
//                             then answer false.
//  CHECK_OK_TEXT(c, text[, when])  the same, reporting [text] in place of the
//                             condition (where the rule's own wording says more).
//  CHECK_NOTE(c)              check and go on: report a broken rule; the
//                             expression answers whether it held.
//  CHECK_NOTE_TEXT(c, text[, when])  the same with [text].
//  vmFailHere(text[, when])   the bare report, naming this file and line;
//                             answers false.
// [when] is reportWhileAsserting for checkers that also serve as quiet
// predicates: they report only while assertions are on.  Conditions are
// evaluated only when the guard holds.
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

#define vmDeepAssertText(k, c, text)                                           \
  do {                                                                         \
    if constexpr (checksBuilt)                                                 \
      if (dassertsOn >= (k) && !(c)) assertFail((text), __FILE__, __LINE__);    \
  } while (0)

enum CheckReport : bool { reportAlways, reportWhileAsserting };

// Reports the broken rule [text] at [file] and [line] (unless [when] asks
// for assertions and they are off); answers false.
inline bool checkFailed(const char *file, int line, const char *text, CheckReport when = reportAlways) {
  if (when == reportAlways || checksAlways || assertsOn) assertFail(text, file, line);
  return false;
}

#define vmFailHere(...) checkFailed(__FILE__, __LINE__, __VA_ARGS__)

#define CHECK_OK(c)                                                            \
  do {                                                                         \
    if (!(c)) return vmFailHere(#c);                                           \
  } while (0)

#define CHECK_OK_TEXT(c, ...)                                                  \
  do {                                                                         \
    if (!(c)) return vmFailHere(__VA_ARGS__);                                  \
  } while (0)

#define CHECK_NOTE(c) ((c) || vmFailHere(#c))
#define CHECK_NOTE_TEXT(c, ...) ((c) || vmFailHere(__VA_ARGS__))
