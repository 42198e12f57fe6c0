// The run-time side of sends that native code could not make by itself:
// unlinked call sites, relinking, doesNotUnderstand:, and the recovery from
// failed translations.  The routines steer through the current page's
// Smalltalk stack (see stack/glue.h).
#pragma once
#include "mman/mmTypes.h"

// The class a send to [receiver] looks in: immediates through the
// immediate-class table, otherwise the class word (a hybrid context's tag
// included).
oop lookupClassOf(oop receiver);
// The native method of [selector] for [cls] for a send the engine makes
// itself, failed translations recovered from; 1 when not understood.
q32 runtimeHandlerFor(oop cls, oop selector);

// Enters every unlinked send in the send log when set.
extern bool doLogSends;

// The native method for [selector] in [lookupClass] after a failed
// translation ([reason] a code below 5), compacting and retrying as
// handleTranFailure does, or the failure code that remains.
q32 retryTranslation(oop lookupClass, oop selector, q32 reason);
// The native method for [selector] in [lookupClass] after a failed
// translation ([reason] a code below 5): compacts the zone and retries,
// then stabilises most stacks, compacts all and retries once more.  Answers
// the native method or 1 (not understood); a method whose native code the
// zone still has no room for ends the program (endForZoneTooSmall);
// anything else is fatal.
q32 handleTranFailure(oop lookupClass, oop selector, q32 reason);

// Ends a send whose method (foundVMethod, as the last lookup left it) fits
// the zone only without the code of the sender: its receiver and [numArgs]
// arguments, as the glue of an unlinked send or a send miss holds them
// (the last two in r15 and r16, the others below the return pc on top),
// go to a context of its own, which runs (runAloneFromContext).
[[noreturn]] void sendAlone(oop receiver, int numArgs);

// The native code of compiled method [method] does not fit the zone even
// after the last compaction: says so, naming the method, the zone's size
// and a -z that has room for it, and ends the program with status 1.
[[noreturn]] void endForZoneTooSmall(oop method);

// Looks [selector] up again from [lkpClass] for the site whose return pc is
// the second word of the Smalltalk stack ([cnm] the native method or inline
// cache it called) and continues the send there.
void relinkSend(oop receiver, oop lkpClass, oop selector, q32 cnm);
// A class miss in a callee's prologue: the callee is the top word minus the
// miss's return offset.
void CrtAbortSendMiss(oop receiver);

// Prepares a doesNotUnderstand: send for the send that just failed: records
// the selector, the count and [superMClass] (0 for none) and pushes the dnu
// glue entry for the count.
void doesNotUnderstand(int numArgs, oop selector, oop superMClass);
// Lays the send of doesNotUnderstand: to [receiver] for [selector] with the
// [na] arguments at [va] (send order; null when none) and [mclass] (0 for
// none) above the continuation on top: the handler's entry, its arguments
// and the receiver.  Answers how many words lie above the entry (2, or 3
// for a forwarder's doesNotUnderstand:arguments:), which entering it pops
// into r14, r15 and r16.
int layDoesNotUnderstand(int na, oop receiver, oop selector, oop mclass, const oop *va);
// The same with [handler], the receiver's doesNotUnderstand: native
// method, already found.
int layDoesNotUnderstandTo(q32 handler, int na, oop receiver, oop selector, oop mclass, const oop *va);
// The same, then re-enters native code at the handler.
[[noreturn]] void doesNotUnderstandWA(int na, oop receiver, oop selector, oop mclass, const oop *va);

// Sends two-argument [selector] to [receiver] from the run time: enters the
// handler's native method with [arg1] in r15 and [arg2] in r16, or sends
// doesNotUnderstand: when [receiver] does not understand it.  Re-enters
// native code.
[[noreturn]] void sendTwoArgumentsFromRuntime(oop receiver, oop selector, oop arg1, oop arg2);

// A polymorphic inline cache whose case runs doesNotUnderstand:, or 1.
q32 bindToMNUPIC(oop receiver, oop selector, int numArgs);
