// Stack-limit traps of method prologues and loop back-edges, stack overflow,
// and the careful call of a committed primitive from its own frame.
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/rtRoutines.h"
#include "stack/rtStack.h"
#include "stack/stackDepth.h"
#include "stack/stackZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <cstdint>

namespace {


// The page whose overflow was handled last, and how many overflows of it
// followed in a row.
q32 overflowingStack;
int overflowCount;

// Frames below page + 548 (header and area) may move in bulk.
constexpr q32 bulkMoveLimit = 548;

// Moves to a fresh page when the top frame's full size does not fit below
// the continuation word at [csp]; answers the (maybe new) continuation address.
q32 ensureRoomFor(nMethod *nm, q32 csp) {
  q32 frameSize = nmGetXFrameSize(nm);
  q32 lowest = frameSize > 12 ? csp - 4 * (frameSize - 12) : csp;
  if (page()->realLimit > lowest) {
    handleStackOverflow();
    csp = page()->sp;
  }
  return csp;
}

// Pushes [count] nils (and [extra] when [withExtra]) below the continuation.
void pushBelowContinuation(q32 count, bool withExtra, oop extra) {
  q32 csp = page()->sp, rpc = stackWord(csp);
  vmAssert(couldBeNPC(rpc));
  q32 sp = csp + 4;
  for (q32 i = 0; i < count; i++) stackWord(sp -= 4) = nilOop();
  if (withExtra) stackWord(sp -= 4) = extra;
  stackWord(sp -= 4) = rpc;
  page()->sp = sp;
}

// Restores the real limit first and only then looks for requests, so that a
// post in between is served here or leaves -1 for the next check.
void restoreLimitAndServe() {
  stackS *p = page();
  setPageLimit(p, p->realLimit);
  setStackLimit(p->realLimit);
  if (requestsPosted()) handleRequests();
}

nMethod *topFrameNMethod() { return frameNMethod(page()->fp); }

}  // namespace

void handleStackOverflow() {
  q32 current = currentStack;
  q32 base = page()->fp;
  if (current != overflowingStack) {
    overflowingStack = current;
    overflowCount = 0;
  } else {
    int n = ++overflowCount;
    for (int i = 0; i < n; i++) {
      q32 caller = stackWord(base);
      if (caller >= current + bulkMoveLimit || stackWord(caller) == 0) break;
      base = caller;
    }
  }
  relocateDownTo(base, false, false);
  checkStackDepth(page());
}

void CrtAbortSend() {
  nMethod *nm = topFrameNMethod();
  vmAssert(!nmHasStatus(nm, nmStatusHasPrim));
  ensureRoomFor(nm, page()->sp);
  if (q32 temps = nmGetXNumTemps(topFrameNMethod())) pushBelowContinuation(temps, false, 0);
  restoreLimitAndServe();
}

void CrtAbortPrimFail(oop failCode) {
  nMethod *nm = topFrameNMethod();
  vmAssert(nmHasStatus(nm, nmStatusHasPrim));
  ensureRoomFor(nm, page()->sp);
  pushBelowContinuation(nmGetXNumTemps(topFrameNMethod()), true, failCode ? failCode : nilOop());
  restoreLimitAndServe();
}

void CrtEndLoop() { restoreLimitAndServe(); }

namespace {

template <class... A> oop callFn(q32 fn, A... a) { return reinterpret_cast<oop (*)(A...)>(uintptr_t(fn))(a...); }

// Argument k < n - 1 lies at fp + 4(n - k), the last two in the frame.
oop callStacked(q32 fn, oop receiver, q32 fp, int n) {
  oop a[MaxNonVarArgPrimNumArgs + 1];
  a[0] = receiver;
  for (int k = 1; k <= n - 2; k++) a[k] = stackWord(fp + 4 * q32(n - k));
  a[n - 1] = stackWord(fp - 16);
  a[n] = stackWord(fp - 20);
  return callPrimFunction(fn, a, n);
}

}  // namespace

oop CrtCarefulCallPrim(q32 primEntry) {
  const primTableEntry *pte = reinterpret_cast<const primTableEntry *>(uintptr_t(primEntry));
  stackS *p = page();
  q32 fp = p->fp;
  nMethod *nm = frameNMethod(fp);
  oop receiver = frameReceiver(fp);
  int n = int(nmGetXNumArgs(nm));
  vmAssert(p->primRcvr == 0);
  bool varArg = pte->ptype == primTypeVarArgC || pte->ptype == primTypeVarArgUserC;
  vmAssert(n <= MaxNonVarArgPrimNumArgs || varArg);
  q32 failAddr = mapPrimitiveReturn(nmAddr(nm)) - nMethodPrimitiveJumpSize;
  p->primFailAddr = failAddr;
  stackWord(p->sp) = failAddr;
  p->primNumArgs = n;
  p->primRegArg[0] = stackWord(fp - 16);
  p->primRegArg[1] = stackWord(fp - 20);
  q32 fn = primEntryFunction(pte);
  oop result;
  if (!fn) {
    result = failPrimitive(nilOop(), n, __FILE__, __LINE__);
  } else if (n > MaxNonVarArgPrimNumArgs && !varArg) {
    result = failPrimitive(primErrorEntry(primErrWrongArgCount), n, __FILE__, __LINE__);
  } else if (varArg) {
    result = reinterpret_cast<primFnVarArg>(uintptr_t(fn))(receiver, n, fp + 4);
  } else if (n == 0) {
    result = callFn(fn, receiver);
  } else if (n == 1) {
    result = callFn(fn, receiver, stackWord(fp - 16));
  } else if (n == 2) {
    result = callFn(fn, receiver, stackWord(fp - 16), stackWord(fp - 20));
  } else if (pte->ptype == primTypeTranslated) {
    result = callFn(fn, receiver, stackWord(fp - 16), stackWord(fp - 20), fp + 4);
  } else {
    result = callStacked(fn, receiver, fp, n);
  }
  vmAssert(result != nonOop);
  // Pop the frame: its return-pc slot becomes the continuation word, and
  // the caller's pushed receiver and arguments go with it.
  p = page();
  p->sp = fp + 4;
  p->fp = stackWord(fp);
  if (n > 2) {
    q32 rpc = stackWord(p->sp);
    p->sp += 4 * q32(n - 1);
    stackWord(p->sp) = rpc;
  }
  return result;
}
