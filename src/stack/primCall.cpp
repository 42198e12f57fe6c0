// Failure and commit of primitives called from C.  Without stack pages a
// commit only records the provisional answer.  While a given-up level of a
// message from C runs its C side (stack/cEntries), they touch no Smalltalk
// stack.
#include "stack/primCall.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "plat/lnxArena.h"
#include "plat/unxIO.h"
#include "plat/unxSignal.h"
#include "stack/cEntries.h"
#include "stack/contexts.h"
#include "stack/dumps.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/rtRoutines.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmPrimTable.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {
// The fields while no page is current (primitives called from C before the
// stack zone exists).
PrimitiveState noPageFields;
oop provisionalAnswer;
}  // namespace

bool primFailed;

PrimitiveState &primFields() {
  static_assert(offsetof(stackS, primError) - offsetof(stackS, primNumArgs) ==
                offsetof(PrimitiveState, primError) - offsetof(PrimitiveState, primNumArgs));
  if (!currentStack) return noPageFields;
  return *reinterpret_cast<PrimitiveState *>(&stackAt(currentStack)->primNumArgs);
}

bool primitiveCalledFromNativeCode() { return currentStack != 0 && primFields().primFailAddr != 0; }

oop primErrorEntry(int entry) {
  oop table = sysOopRegistry ? sysOop(errorCodeTableX) : nonOop;
  if (oopIsObj(table) && objHasPtrs(table) && entry >= 0 && q32(entry) < objOopDataSlots(table))
    return objSlot(table, q32(entry));
  return oopFromInt(-(entry + 1));
}

namespace {

inline q32 &stackWord(q32 address) { return *hostPtrTo<q32>(address); }


// The committed primitive of the current page's top frame fails: its operand
// stack is dropped, the error object becomes its only entry and the method
// continues at its first bytecode after the primitive.
[[noreturn]] void failCommittedFrame(oop errorCode) {
  stackS *page = stackAt(currentStack);
  q32 fp = page->fp;
  vmAssert(!frameIsRoot(fp));
  nMethod *nm = frameNMethod(fp);
  q32 rpc = stackWord(page->sp), primReturnPC = mapPrimitiveReturn(nmAddr(nm));
  vmAssert(rpc == primReturnPC || rpc == primReturnPC - nMethodPrimitiveJumpSize || rpc == mapPrimitiveRestart(nmAddr(nm)));
  q32 regArgs = std::min(nmGetXNumArgs(nm), q32(2));
  page->sp = fp - 4 * regArgs - 4 * nmGetXNumTemps(nm) - 20;
  stackWord(page->sp + 4) = errorCode;
  stackWord(page->sp) = nPCofFirstNonPrimitiveVPC(nmAddr(nm));
  backToNcode();
}

}  // namespace

oop failPrimitive(oop failureCode, int numA, const char *file, int line) {
  if (zemOptionSet(zem_tracePrimFailures)) {
    fprintf(pdDebugLog(1), "Prim fail in %s @ %d\n", file, line);
    fflush(pdDebugLog(1));
  }
  primFailed = true;
  if (cSideAbandoned()) return nonOop;  // the primitive's ending goes on with the road
  PrimitiveState &f = primFields();
  if (f.primRcvr == 0 && primitiveCalledFromNativeCode()) failCommittedFrame(failureCode);
  f.primNumArgs = q32(numA);
  f.primError = failureCode;
  if (numA >= 3) return nonOop;
  if (primitiveCalledFromNativeCode()) {
    stackS *page = stackAt(currentStack);
    page->sp -= 4;
    stackWord(page->sp) = primFailGlueShort;
  }
  return f.primRcvr;
}

oop failPrimitiveWithText(const char *text, int numA, const char *file, int line) {
  oop string = allocVSObjWithBytes(sysOop(byteStringClassX), text, q32(strlen(text)));
  oop error = primErrorEntry(primErrGeneral);
  return failPrimitive(string == nonOop ? error : cloneErrorWith(error, string), numA, file, line);
}

oop failImmutable(oop o, int numA, const char *file, int line) {
  if (const char *text = immutableStoreRefusal(o)) return failPrimitiveWithText(text, numA, file, line);
  return failPrimitive(primErrorEntry(primErrImmutable), numA, file, line);
}

void buildPrimitiveFrame(oop returnValue, q32 nmAddress, q32 rpc) {
  vmAssert(couldBeNPC(rpc));
  stackS *page = stackAt(currentStack);
  nMethod *nm = nmAt(nmAddress);
  q32 numArgs = nmGetXNumArgs(nm), numTemps = nmGetXNumTemps(nm), frameSize = nmGetXFrameSize(nm);
  q32 needed = frameSize > 12 ? 4 * frameSize : 48;
  if (page->realLimit > page->sp - needed) {
    handleStackOverflow();
    page = stackAt(currentStack);
  }
  q32 csp = page->sp;
  q32 fp = csp - 4;
  stackWord(fp) = page->fp;
  page->fp = fp;
  if (zemOptionSet(zem_clearFrameContextSlot)) stackWord(fp - 4) = 0;
  stackWord(fp - 8) = nmAddress;
  stackWord(fp - 12) = page->primRcvr;
  q32 regArgs = std::min(numArgs, q32(2));
  for (q32 i = 0; i < regArgs; i++) stackWord(fp - 16 - 4 * i) = page->primRegArg[i];
  page->primRcvr = 0;
  q32 sp = fp - 12 - 4 * regArgs;
  for (q32 i = 0; i < numTemps; i++) stackWord(sp -= 4) = nilOop();
  stackWord(sp -= 4) = returnValue;
  stackWord(sp -= 4) = rpc;
  page->sp = sp;
}

namespace {
// Commits with the frame's continuation [rpc] (from the failure address).
void commitWith(oop returnValue, q32 (*continuation)(q32 failAddr)) {
  if (cSideAbandoned()) return;  // the Smalltalk side has gone on
  PrimitiveState &f = primFields();
  if (!primitiveCalledFromNativeCode()) {
    f.primRcvr = 0;
    provisionalAnswer = returnValue;
    return;
  }
  stackS *page = stackAt(currentStack);
  if (f.primRcvr != 0) {
    buildPrimitiveFrame(returnValue, nmethFromPrimReturn(f.primFailAddr), continuation(f.primFailAddr));
  } else {
    stackWord(page->sp + 4) = returnValue;
  }
}
q32 primitiveReturnEntry(q32 failAddr) { return failAddr + nMethodPrimitiveJumpSize; }
q32 primitiveRestartEntry(q32 failAddr) { return mapPrimitiveRestart(nmethFromPrimReturn(failAddr)); }
}  // namespace

void commitPrimitive(oop returnValue) { commitWith(returnValue, primitiveReturnEntry); }

void commitPrimitiveWithRestart(oop returnValue) {
  if (cSideAbandoned()) return;
  if (primitiveCalledFromNativeCode() && primFields().primRcvr == 0) {
    stackS *page = stackAt(currentStack);
    stackWord(page->sp) = primitiveRestartEntry(page->primFailAddr);
    stackWord(page->sp + 4) = returnValue;
    return;
  }
  commitWith(returnValue, primitiveRestartEntry);
}

oop commitPrimitiveAndHandleRequests(oop result) {
  if (cSideAbandoned()) return result;
  commitPrimitive(result);
  handleRequests();
  return topOfStack(0);
}

bool primitiveMayGiveWay() {
  return endingSignalPending() && primitiveCalledFromNativeCode() && !cSideAbandoned();
}

void givePrimitiveWay(oop *receiver, oop *argument) {
  PrimitiveState &f = primFields();
  q32 failAddr = f.primFailAddr, numArgs = f.primNumArgs;
  // A committed primitive (run again by the careful call) keeps the
  // continuation it has; a primitive committed here returns its answer.
  q32 continuation = f.primRcvr == 0 ? stackWord(stackAt(currentStack)->sp) : primitiveReturnEntry(failAddr);
  commitPrimitiveWithRestart(*receiver);
  handleRequests();
  // Back in the same process, on top of its frame: the requests may have
  // moved the operands, which the frame's slots follow.
  stackS *page = stackAt(currentStack);
  stackWord(page->sp) = continuation;
  PrimitiveState &g = primFields();
  g.primRcvr = 0;
  g.primFailAddr = failAddr;
  g.primNumArgs = numArgs;
  *receiver = frameReceiver(page->fp);
  *argument = *frameWord(page->fp, -16);
}

// ---- Suspended primitives of other processes ----------------------------------------
namespace {

// The live frame of hybrid context [ctx] whose method has a primitive, else 0.
q32 primitiveFrameOf(oop ctx) {
  if (!oopIsObj(ctx) || !objIsHybridContext(ctx)) return 0;
  q32 fr = liveFrameOf(ctx);
  return fr && nmHasStatus(frameNMethod(fr), nmStatusHasPrim) ? fr : 0;
}

// Whether the method of stable context [ctx] starts with the
// method-primitive bytecode.
bool stableContextHasPrimitive(oop ctx) {
  if (!isContextShaped(ctx) || objIsHybridContext(ctx)) return false;
  oop method = objSlot(ctx, ctxMethod);
  if (!oopIsObj(method) || !objHasPtrs(method) || objOopDataSlots(method) < 1) return false;
  oop bytes = objSlot(method, 0);
  if (oopIsImm(bytes)) return (bytes >> 24) == 254;
  if (!oopIsObj(bytes) || objHasPtrs(bytes) || objByteDataSize(bytes) < 5) return false;
  const q8 *b = objBytePtr(bytes);
  return (b[0] < 0x80 ? b[1] : b[4]) == 254;
}

// The word that holds where frame [fr] continues: its page's continuation
// word when it is the top frame, else the return pc of the frame above.
q32 &continuationWordOf(q32 fr) {
  q32 above = frameAbove(fr);
  return above ? *frameWord(above, 4) : stackWord(stackAt(stackPageOf(fr))->sp);
}

// Where the object on top of [ctx]'s operand stack lives (ctx 0: the
// current page's top frame): a stack word, or an element of a stable
// context's stack Array; neither for a context without a sound stack.
struct TopSlot {
  q32 *word;
  oop array;
  q32 index;
  const char *kind;
};
TopSlot topSlotOf(oop ctx) {
  if (ctx == 0) return {&stackWord(stackAt(currentStack)->sp + 4), 0, 0, "top volatile"};
  if (q32 fr = oopIsObj(ctx) && objIsHybridContext(ctx) ? liveFrameOf(ctx) : 0)
    return {&stackWord(frameStackTop(fr)), 0, 0, "hybrid"};
  TopSlot none = {nullptr, 0, 0, "stable"};
  if (!CHECK_NOTE_TEXT(isContextShaped(ctx) && !objIsHybridContext(ctx), "isContext(ctx)")) return none;
  oop sp = objSlot(ctx, ctxStackp), a = objSlot(ctx, ctxStacka);
  bool sound = oopIsInt(sp) && oopIntVal(sp) > 0 && oopIsObj(a) && objHasPtrs(a) &&
               q32(oopIntVal(sp)) <= objOopDataSlots(a);
  if (!CHECK_NOTE_TEXT(sound, "oopIsInt(cd->stackp) && sp > 0 && sp <= stackSize")) return none;
  return {nullptr, a, q32(oopIntVal(sp) - 1), "stable"};
}

oop readTop(const TopSlot &t) {
  if (t.word) return *t.word;
  return t.array ? objSlot(t.array, t.index) : nilOop();
}

bool tracingThreadedCalls() { return zemOptionSet(zem_traceThreadedCallouts); }

}  // namespace

void convertRestartToReturn(oop ctx) {
  if (q32 fr = primitiveFrameOf(ctx)) {
    stackS *stk = stackAt(stackPageOf(fr));
    if (CHECK_NOTE_TEXT(stk->fp == fr, "stk->fp == frm")) stackWord(stk->sp) = mapPrimitiveReturn(nmAddr(frameNMethod(fr)));
  } else if (stableContextHasPrimitive(ctx)) {
    objSetSlotNoCheck(ctx, ctxPc, oopFromInt(4));
  }
}

void asynchReCommitOrFailPrimitive(oop ctx, oop returnValue, bool failThePrimitive) {
  TopSlot t = topSlotOf(ctx);
  if (tracingThreadedCalls())
    fprintf(pdDebugLog(0), "asynchReCommitOrFailPrimitive %s %lx %s %s\n", t.kind, (unsigned long)ctx,
            failThePrimitive ? "fail" : "succeed", className(returnValue));
  if (t.word) *t.word = returnValue;
  else if (t.array) objStoreSlot(t.array, t.index, returnValue);
  if (!failThePrimitive) return;
  if (q32 fr = primitiveFrameOf(ctx)) {
    continuationWordOf(fr) = nPCofFirstNonPrimitiveVPC(nmAddr(frameNMethod(fr)));
  } else if (t.array) {
    objSetSlotNoCheck(ctx, ctxPc, oopFromInt(5));
  }
}

oop topOfStack(oop ctx) {
  if (ctx == 0 && !primitiveCalledFromNativeCode()) return provisionalAnswer;
  TopSlot t = topSlotOf(ctx);
  oop answer = readTop(t);
  if (tracingThreadedCalls()) {
    oop shown = ctx ? ctx : frameContext(stackAt(currentStack)->fp);
    fprintf(pdDebugLog(0), "topOfStack %s %lx (%lx) result %lx %s\n", t.kind, (unsigned long)ctx,
            (unsigned long)shown, (unsigned long)answer, className(answer));
  }
  return answer;
}

[[noreturn]] void failCommittedPrimitive(oop ctx, oop errorCode) {
  if (q32 fr = objIsHybridContext(ctx) ? liveFrameOf(ctx) : 0) makeHead(stackAt(stackPageOf(fr)));
  else stableToHybrid(ctx);
  vmAssert(frameContext(stackAt(currentStack)->fp) == ctx);
  failCommittedFrame(errorCode);
}

namespace {
template <std::size_t... i> oop callWith(q32 fn, const oop *a, std::index_sequence<i...>) {
  return reinterpret_cast<oop (*)(decltype(i, oop())...)>(uintptr_t(fn))(a[i]...);
}
}  // namespace

oop callPrimFunction(q32 fn, const oop *a, int n) {
  switch (n) {
#define CALL_WITH(k) \
  case k: return callWith(fn, a, std::make_index_sequence<k + 1>());
    CALL_WITH(0) CALL_WITH(1) CALL_WITH(2) CALL_WITH(3) CALL_WITH(4) CALL_WITH(5) CALL_WITH(6) CALL_WITH(7)
    CALL_WITH(8) CALL_WITH(9) CALL_WITH(10) CALL_WITH(11) CALL_WITH(12) CALL_WITH(13) CALL_WITH(14) CALL_WITH(15)
#undef CALL_WITH
  default: return nonOop;
  }
}


HOST_PRIVATE FastPrimSlot fastPrimTable[fastPrimSlots];

// The slot that holds function [fn], taken when it is new; null for a
// function above 4 GiB or a full table.
static FastPrimSlot *slotToSet(uintptr_t fn) {
  q32 at = q32(fn);
  if (fn != at) return nullptr;
  for (int i = 0, slot = fastPrimSlotOf(at); i < fastPrimSlots; i++, slot = (slot + 1) % fastPrimSlots) {
    FastPrimSlot &s = fastPrimTable[slot];
    if (s.fn == 0) s = {at, nullptr, nullptr, nullptr};
    if (s.fn == at) return &s;
  }
  return nullptr;
}

void addFastPrimitive(oop (*fn)(oop, oop), FastPrimFn1 fast) {
  if (FastPrimSlot *s = slotToSet(reinterpret_cast<uintptr_t>(fn))) s->fast = fast;
}

void addFastPrimitive(oop (*fn)(oop), FastPrimFn0 fast) {
  if (FastPrimSlot *s = slotToSet(reinterpret_cast<uintptr_t>(fn))) s->fast0 = fast;
}

void addQuickFailure(oop (*fn)(oop, oop), QuickFailFn1 fails) {
  if (FastPrimSlot *s = slotToSet(reinterpret_cast<uintptr_t>(fn))) s->fails = fails;
}

static oop callEntry(q32 fn, oop rcvr, const oop *a, int n) {
  switch (n) {
  case 0: return reinterpret_cast<primFn0>(uintptr_t(fn))(rcvr);
  case 1: return reinterpret_cast<primFn1>(uintptr_t(fn))(rcvr, a[0]);
  case 2: return reinterpret_cast<primFn2>(uintptr_t(fn))(rcvr, a[0], a[1]);
  case 3: return reinterpret_cast<primFn3>(uintptr_t(fn))(rcvr, a[0], a[1], a[2]);
  case 4: return reinterpret_cast<primFn4>(uintptr_t(fn))(rcvr, a[0], a[1], a[2], a[3]);
  default: return nonOop;
  }
}

q32 primEntryFunction(const primTableEntry *e) {
  if (e->ptype == primTypeTranslated) return e->proc ? *hostPtrTo<q32>(e->proc + 12) : 0;
  return e->proc;
}

PrimOutcome callPrimitive(q32 number, oop rcvr, std::initializer_list<oop> args) {
  const primTableEntry *e = getPrimEntry(number);
  int n = int(args.size());
  oop nil = sysOopRegistry ? nilOop() : nonOop;
  bool direct = e->ptype == primTypeC || e->ptype == primTypeUserC || e->ptype == primTypeTranslated;
  q32 fn = direct ? primEntryFunction(e) : 0;
  if (fn == 0 || e->numArgs != n || n > 4) return {true, nonOop, nil};
  primFailed = false;
  PrimitiveState &f = primFields();
  PrimitiveState saved = f;
  f.primRcvr = rcvr;
  f.primFailAddr = 0;
  f.primRegArg[0] = n >= 1 ? args.begin()[n >= 2 ? n - 2 : 0] : 0;
  f.primRegArg[1] = n >= 2 ? args.begin()[n - 1] : 0;
  oop answer = callEntry(fn, rcvr, args.begin(), n);
  bool committed = f.primRcvr == 0;
  PrimitiveState after = primFields();
  primFields() = saved;
  primFields().primNumArgs = after.primNumArgs;
  primFields().primError = after.primError;
  if (primFailed) return {true, nonOop, after.primError};
  if (committed && answer == nonOop) answer = provisionalAnswer;
  // An answer of 0 without failPrimitive must not reach Smalltalk.
  if (answer == nonOop) return {true, nonOop, sysOopRegistry ? nilOop() : nonOop};
  return {false, answer, nonOop};
}

bool flushNMethods() {
  FILE *log = pdDebugLog(1);
  fputs("Flushing nMethods...\n", log);
  fflush(log);
  bool inFrame = currentStack != 0 && !frameIsRoot(stackAt(currentStack)->fp);
  if (inFrame) registerSysOop(suspendTopContext(), temp1RegisteredOopX);
  if (!stabilizeAllStacks()) {
    fputs("Failed to stabilize stacks!!\n", log);
    fflush(log);
  }
  reInitNMethods();
  if (inFrame) {
    resumeContext(sysOop(temp1RegisteredOopX));
    registerSysOop(nilOop(), temp1RegisteredOopX);
  }
  return true;
}
