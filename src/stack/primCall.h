// The primitive failure protocol as C code sees it, and a C-level caller of
// registered primitives.  A primitive function answers an object, or ends
// by answering what failPrimitive answered; the caller then looks at
// primFailed and primError.  The primitive fields live here until stack
// pages carry them.
#pragma once
#include "mman/mmTypes.h"
#include "prim/prUserApi.h"
#include "stack/requests.h"

#include <initializer_list>

namespace Xbyak {
class CodeGenerator;
}  // namespace Xbyak
struct PpcForward;
struct PpcLeafChanges;

// Entries of the primitive error-code table (registry slot 18).
enum PrimErrorEntry : int {
  primErrGeneral = 0,
  primErrNoMemory = 1,        // object allocation failed (with the size)
  primErrNoCMemory = 2,       // C heap allocation failed (with the size)
  primErrBadArgument = 3,
  primErrBadReceiver = 4,     // invalid receiver or receiver state
  primErrInappropriate = 5,   // inappropriate receiver or operation
  primErrIndexOutOfBounds = 6,
  primErrWrongArgCount = 7,
  primErrTranslation = 8,     // with the translator's code
  primErrOsError = 9,         // with errno
  primErrNotFound = 10,
  primErrThreadedCall = 11,
  primErrUnsupported = 12,
  primErrBadFunction = 13,
  primErrNoWorker = 16,
  primErrCalloutFault = 17,
  primErrGuiInit = 19,
  primErrImmutable = 23,
  primErrNotInitialised = 24,
  primErrFinalQueueOverflow = 26,
  numDefaultPrimErrors = 37,
};

// The primitive fields of the running activation: the six words of the
// current stack page from primNumArgs on.
struct PrimitiveState {
  q32 primNumArgs;  // argument count of the primitive in progress
  oop primRcvr;     // receiver while running uncommitted, 0 once committed
  oop primRegArg[2];
  q32 primFailAddr; // the failure address; 0 for a primitive called from C
  oop primError;    // the error object given to failPrimitive
};
// The fields of the current page, or of a record of their own while no
// page is current.
PrimitiveState &primFields();
// Whether the running primitive was called by the glue (its method's native
// code waits at the failure address, and a committed answer resumes it
// through backToNcode), not from C.
bool primitiveCalledFromNativeCode();
// Set by failPrimitive, cleared by the caller before each call.
extern bool primFailed;

// Element [entry] of the error-code table; when the table has no such
// element (or is not a pointer object), the default table's value for it,
// the SmallInteger -(entry + 1).
oop primErrorEntry(int entry);

// Fails the running primitive with [failureCode].  Answers the receiver
// when [numA] < 3 (the glue then reaches primFailShort through the word
// pushed here) and 0 otherwise.  A committed primitive fails into its
// method's bytecodes and this does not return.
oop failPrimitive(oop failureCode, int numA, const char *file, int line);

// Fails with error-table entry 0 carrying [text] as a String, for the
// method's fallback code to tell what was wrong (the entry alone when no
// String can be made).
oop failPrimitiveWithText(const char *text, int numA, const char *file, int line);

// Fails with [failureCode] as it stands, or with error-table entry [entry]
// (optionally copied with [parameter]) or one carrying [text], naming this
// file and line.
#define FAIL_PRIM_CODE(failureCode, numA) return failPrimitive((failureCode), (numA), __FILE__, __LINE__)
#define FAIL_PRIM(entry, numA) FAIL_PRIM_CODE(primErrorEntry(entry), numA)
#define FAIL_PRIM_WITH(entry, parameter, numA) FAIL_PRIM_CODE(cloneErrorWith(primErrorEntry(entry), (parameter)), numA)
#define FAIL_PRIM_TEXT(text, numA) return failPrimitiveWithText((text), (numA), __FILE__, __LINE__)

// Fails a store or exchange refused by [o]'s immutability: with the text
// of a method frozen since it ran, or of its bytecodes, else with entry 23.
oop failImmutable(oop o, int numA, const char *file, int line);
#define FAIL_PRIM_IMMUTABLE(o, numA) return failImmutable((o), (numA), __FILE__, __LINE__)

// Commits the running primitive with [returnValue] as its provisional
// answer: builds the method's frame on the current page (moving to another
// page when it does not fit), or only replaces the provisional answer of a
// committed one.
void commitPrimitive(oop returnValue);
// Commits so that the frame's continuation is the restart entry.
void commitPrimitiveWithRestart(oop returnValue);
// The frame a primitive method's fallback code would have built, for native
// method [nm], holding only [returnValue] and suspended at [rpc].
void buildPrimitiveFrame(oop returnValue, q32 nm, q32 rpc);
// Commits, serves the pending requests and answers the provisional answer.
oop commitPrimitiveAndHandleRequests(oop result);

// A long computation of a one-argument primitive gives way to a signal
// that ends the engine unless the image hears it (a SIGTERM, say): it
// polls primitiveMustGiveWay between its steps and, when that answers
// true, drops what it made (none of it is visible yet), frees its host
// memory and calls givePrimitiveWay, then starts again from the receiver
// and argument handed back.  The requests are served with the primitive
// committed for a restart, so the process that ends the engine for the
// signal runs at once, and a process switched away runs the primitive
// again from its start when it resumes.  When the service comes back the
// primitive goes on committed: it fails into its method as a committed
// one does, and its answer is to be committed (commitPrimitive).  A
// primitive called from C never gives way.
bool primitiveMayGiveWay();
inline bool primitiveMustGiveWay() { return requestsPosted() && primitiveMayGiveWay(); }
void givePrimitiveWay(oop *receiver, oop *argument);
// The object on top of [ctx]'s operand stack (ctx 0: the current page's top
// frame); for a committed primitive, its provisional answer.
oop topOfStack(oop ctx);

// A debugging aid: every frame becomes a stable context and the zone is
// emptied; the top frame's context is resumed on a page of its own.
bool flushNMethods();

// Registers the perform and block-value primitives (stack/perform.h).
void initEvaluationPrimitives();


// Calls primitive function [fn] with the receiver and [numArgs] arguments
// at [receiverAndArgs] (at most MaxNonVarArgPrimNumArgs).
oop callPrimFunction(q32 fn, const oop *receiverAndArgs, int numArgs);

// A fast path beside a one-argument primitive function: the function's
// answer for [rcvr] and [arg] when it can be had at once (no failure, no
// allocation beyond eden's bump, no Smalltalk run), or nonOop, having
// changed nothing, to take the full primitive road.  The primitive glue
// tries it first.
typedef oop (*FastPrimFn1)(oop rcvr, oop arg);
// Sets [fast] beside function [fn]; one whose table slot another function
// holds keeps the full road only.
void addFastPrimitive(oop (*fn)(oop, oop), FastPrimFn1 fast);

// A quick failure beside a one-argument primitive function: the error
// object the function fails with for [rcvr] and [arg] when that is plain
// without running it (a SmallInteger operation given an operand of another
// kind), or nonOop to run it.  The primitive glue tries it after the fast
// path and leaves for the failure address as the full road would.
typedef oop (*QuickFailFn1)(oop rcvr, oop arg);
// Sets [fails] beside function [fn], which keeps its fast path.
void addQuickFailure(oop (*fn)(oop, oop), QuickFailFn1 fails);

// The same beside a primitive function of no arguments: the answer for
// [rcvr] at once, or nonOop to take the full road (the zero-argument glue
// tries it first).
typedef oop (*FastPrimFn0)(oop rcvr);
void addFastPrimitive(oop (*fn)(oop), FastPrimFn0 fast);

// The same beside a primitive function of two arguments, which translated
// code tries from the block that calls the two-argument glue; a few such
// functions at most.
typedef oop (*FastPrimFn2)(oop rcvr, oop arg1, oop arg2);
void addFastPrimitive(oop (*fn)(oop, oop, oop), FastPrimFn2 fast);

// Code the block translator emits for the fast path [fast] of a floor
// above the runtime (see plat/ppcJitLeaf.h, PpcLeafEmitter): false, having
// emitted nothing, for a fast path it has no code for.  Set once, before
// code is translated.
typedef bool (*FastLeafEmitter)(Xbyak::CodeGenerator &g, FastPrimFn1 fast, PpcForward &declined,
                                PpcLeafChanges &changes);
void addFastLeafEmitter(FastLeafEmitter emit);
// The same for a fast path of two arguments.
typedef bool (*FastLeafEmitter2)(Xbyak::CodeGenerator &g, FastPrimFn2 fast, PpcForward &declined,
                                 PpcLeafChanges &changes);
void addFastLeafEmitter(FastLeafEmitter2 emit);

struct FastPrimSlot {
  q32 fn;
  FastPrimFn1 fast;    // or null
  QuickFailFn1 fails;  // or null
  FastPrimFn0 fast0;   // or null: a function of no arguments
};
// Far more slots than functions with fast paths, so that the
// search for a function without one (every full primitive call) ends in a
// slot or two.
constexpr int fastPrimSlotBits = 10, fastPrimSlots = 1 << fastPrimSlotBits;
extern FastPrimSlot fastPrimTable[fastPrimSlots];
inline int fastPrimSlotOf(q32 fn) { return int((fn * 0x9E3779B1u) >> (32 - fastPrimSlotBits)); }
// The slot of function [fn], or null.  Functions whose hashes collide take
// the following free slots.
inline const FastPrimSlot *fastPrimSlotFor(q32 fn) {
  for (int i = 0, at = fastPrimSlotOf(fn); i < fastPrimSlots; i++, at = (at + 1) % fastPrimSlots) {
    const FastPrimSlot &s = fastPrimTable[at];
    if (s.fn == fn) return &s;
    if (s.fn == 0) return nullptr;
  }
  return nullptr;
}
// The fast path beside function [fn], or null.
inline FastPrimFn1 fastPrimitiveOf(q32 fn) {
  const FastPrimSlot *s = fastPrimSlotFor(fn);
  return s ? s->fast : nullptr;
}
inline FastPrimFn0 fastPrimitive0Of(q32 fn) {
  const FastPrimSlot *s = fastPrimSlotFor(fn);
  return s ? s->fast0 : nullptr;
}

// Looks [selector] up again from [lkpClass] and rebinds the call site whose
// return pc is below the top word of the current page's Smalltalk stack;
// [cnm] is the native method or inline cache the site called.  Leaves on
// the stack the address the glue continues at.
void relinkSend(oop receiver, oop lkpClass, oop selector, q32 cnm);

// The function behind a primitive-table entry: a translated primitive's
// definition keeps the function it stands for at +12 (0 when it has none).
struct primTableEntry;
q32 primEntryFunction(const primTableEntry *e);

// The outcome of a call of a registered primitive from C.
struct PrimOutcome {
  bool failed;
  oop answer;  // the primitive's answer when it succeeded
  oop error;   // primError when it failed
};

// Calls primitive [number] with [rcvr] and [args] the way the primitive
// glue does (a translated one through its function).  An unregistered
// number, or a count that differs from the registered one, fails with nil
// (as a method whose primitive is absent).
PrimOutcome callPrimitive(q32 number, oop rcvr, std::initializer_list<oop> args);

// Turns the pending restart of the primitive in which the process of
// suspended context [ctx] waits into a return of its stored answer; any
// other context is left alone.
void convertRestartToReturn(oop ctx);
// Stores [returnValue] as the provisional answer of the primitive that
// suspended context [ctx] waits in; with [failThePrimitive] the primitive
// fails instead, [returnValue] being its error object.
void asynchReCommitOrFailPrimitive(oop ctx, oop returnValue, bool failThePrimitive);
// The committed primitive of context [ctx] fails with [errorCode]: its frame
// becomes the current page's top frame, loses its operand stack and
// continues at the first bytecode after the primitive.
[[noreturn]] void failCommittedPrimitive(oop ctx, oop errorCode);
