// Block evaluation, perform and method execution.  The primitives run from
// the primitive glue: the return pc of their own send is the top word of the
// page (the pushed r9) while they run uncommitted, or the return pc of
// their committed frame.  On success the new send's receiver and arguments
// go onto the page and the target, which answers the primitive's sender,
// starts: entered by the glue that called the primitive when it waits for
// it, else by a re-entry routine.
#include "stack/perform.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "prim/prUserApi.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/rtRoutines.h"
#include "stack/rtStack.h"
#include "stack/sendLog.h"
#include "stack/sends.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"
#include "tran/tAux.h"
#include "tran/tServices.h"

#include <algorithm>

namespace {

bool isArray(oop o) { return oopIsObj(o) && objClassTag(o) == sysOop(arrayClassX); }
q32 argCountOf(q32 nm) { return nmGetXNumArgs(nmAt(nm)); }
oop translationError(q32 code) { return cloneErrorWith(primErrorEntry(primErrTranslation), oopFromInt(oopInt(code))); }

void checkSp() { vmAssert(page()->sp >= currentStack + 48); }

// Removes the running primitive's activation: its committed frame, or the
// mark of an uncommitted one.  The return pc of its send is then on top.
void removePrimitiveActivation() {
  stackS *p = page();
  if (p->primRcvr == 0) {
    q32 fp = p->fp;
    p->sp = fp + 4;
    p->fp = stackWord(fp);
  } else {
    p->primRcvr = 0;
  }
  vmAssert(couldBeNPC(topWord()));
}

// Drops the receiver and the [pushed] arguments that the caller of a
// primitive of three or more arguments pushed: the return pc moves over the
// receiver.
void dropPushedArguments(q32 pushed) {
  q32 rpc = popWord();
  page()->sp += 4 * pushed;
  stackWord(page()->sp) = rpc;
}

// Moves to a fresh page first when the frame of [nm] would not fit;
// answers whether it did.
bool ensureRoomForFrame(q32 nm) {
  q32 frameSize = nmGetXFrameSize(nmAt(nm));
  q32 needed = frameSize > 12 ? 4 * frameSize : 48;
  if (page()->realLimit <= page()->sp - needed) return false;
  handleStackOverflow();
  return true;
}

// Lays out a send of [n] arguments to [receiver] at entry [entry] above the
// return pc on top, as backToNcodePopping takes it: from the top down the
// receiver, r15's and r16's values, the entry, the return pc; the receiver
// and the first n - 2 arguments below the return pc.
// The page's sp is kept in hand and stored once: a message from C lays a
// send on every callback.
void laySend(oop receiver, q32 entry, const oop *args, q32 n) {
  stackS *p = page();
  q32 sp = p->sp;
  auto push = [&sp](q32 w) {
    sp -= 4;
    stackWord(sp) = w;
  };
  if (n > 2) {
    q32 rpc = stackWord(sp);
    sp += 4;
    push(receiver);
    for (q32 i = 0; i + 2 < n; i++) push(args[i]);
    push(rpc);
  }
  push(entry);
  for (q32 i = std::min(n, 2u); i < 2; i++) push(0);
  if (n >= 2) push(args[n - 1]);
  if (n >= 1) push(args[n >= 2 ? n - 2 : 0]);
  push(receiver);
  p->sp = sp;
  checkSp();
}

// Enters the send laid on the page, [words] of it above the entry: through
// the waiting glue ([toGlue], answering what the primitive answers), else
// by re-entering native code.
oop enterLaidSend(bool toGlue, int words) {
  if (toGlue) return glueEntersLaidSend(words);
  if (words == 1) backToNcodePop0();
  if (words == 2) backToNcodePop1();
  backToNcodePop2();
}

// Enters [entry] with the receiver and up to two register arguments, the
// others already below the return pc on top.
oop enterWithRegisters(bool toGlue, q32 entry, oop receiver, int regArgs, oop r15, oop r16) {
  pushWord(entry);
  if (regArgs >= 2) pushWord(r16);
  if (regArgs >= 1) pushWord(r15);
  pushWord(receiver);
  checkSp();
  return enterLaidSend(toGlue, regArgs + 1);
}

// The block's native method for [numArgs] arguments, translated when
// missing; 0 with [error] set when it cannot be run.  Any object may
// arrive here as the receiver, so it must be a block, whose fields a
// program cannot change, and its slot 0 a block method before that is
// looked up.
// 0 with [error] 0: the block's native code fits the zone only without
// the code running (valueAlone).
q32 blockNMethod(oop closure, int numArgs, oop *error) {
  bool isBlock = trustedKindOf(closure) == TrustedKind::block && isPointerObjectOf(closure, 3);
  oop method = isBlock ? objSlot(closure, 0) : 0;
  if (method == 0 || !isPointerObjectOf(method, 2) || !vMethodIsBlock(method)) {
    *error = primErrorEntry(primErrBadReceiver);
    return 0;
  }
  q32 nm = blockVToNMethod(method, numArgs);
  if (isTranFailCode(nm)) {
    if ((*error = handleBlockValueTranFailure(method, numArgs, &nm)) != 0 || nm == 0) return 0;
  }
  if (argCountOf(nm) != q32(numArgs)) {
    *error = primErrorEntry(primErrWrongArgCount);
    return 0;
  }
  return nm;
}

// A block whose native code fits the zone only without the code of the
// activation that runs it: the primitive's activation and the pushed
// arguments of a primitive of three go, and the block runs alone
// (runAloneFromContext).
[[noreturn]] void valueAlone(oop closure, int n, const oop *args, int numPrimArgs) {
  removePrimitiveActivation();
  if (numPrimArgs > 2) dropPushedArguments(q32(numPrimArgs - 2));
  runAloneFromContext(objSlot(closure, 0), closure, args, q32(n));
}

oop valueRegisters(oop closure, int n, oop a1, oop a2, oop a3) {
  oop error;
  q32 nm = blockNMethod(closure, n, &error);
  if (!nm && error == 0) {
    oop args[3] = {a1, a2, a3};
    valueAlone(closure, n, args, n);
  }
  if (!nm) FAIL_PRIM_CODE(error, n);
  bool toGlue = glueAwaitsPrimitive();
  removePrimitiveActivation();
  q32 entry = nm + nMethodBlockGlueEntry;
  if (n == 3) return enterWithRegisters(toGlue, entry, closure, 2, a2, a3);  // a1 stays below the return pc
  return enterWithRegisters(toGlue, entry, closure, n, a1, a2);
}

oop value0(oop closure) { return valueRegisters(closure, 0, 0, 0, 0); }
oop value1(oop closure, oop a1) { return valueRegisters(closure, 1, a1, 0, 0); }
oop value2(oop closure, oop a1, oop a2) { return valueRegisters(closure, 2, a1, a2, 0); }
oop value3(oop closure, oop a1, oop a2, oop a3) { return valueRegisters(closure, 3, a1, a2, a3); }

oop valueWithArgs(oop closure, oop array) {
  if (!isArray(array)) FAIL_PRIM(primErrBadArgument, 1);
  q32 n = objOopDataSlots(array);
  oop error;
  q32 nm = blockNMethod(closure, int(n), &error);
  if (!nm && error == 0) valueAlone(closure, int(n), objOopPtr(array), 1);
  if (!nm) FAIL_PRIM_CODE(error, 1);
  bool toGlue = glueAwaitsPrimitive();
  removePrimitiveActivation();
  toGlue = toGlue && !ensureRoomForFrame(nm);
  laySend(closure, nm + nMethodBlockGlueEntry, objOopPtr(array), n);
  return enterLaidSend(toGlue, 3);
}

// The last native method a perform found, which answers the same
// selector and class again while the lookup generation is the one it was
// found in.  The builders keep one of their own: a message from C builds
// its send and then performs the message's selector, and one hit for both
// would be replaced at every message.
struct PerformHit {
  oop selector, cls;
  q32 nm;
  ulonglong generation;
};
PerformHit lastPerformHit, lastBuildHit;

// The method for [selector] in [cls] after recovery from a failed
// translation: a native method, or the failure code that remains.
q32 lookupForPerform(oop selector, oop cls, PerformHit &last = lastPerformHit) {
  if (last.selector == selector && last.cls == cls && last.generation == lookupGeneration) return last.nm;
  q32 nm = findMethod(selector, cls);
  if (isTranFailCode(nm) && nm != tranNotUnderstood) nm = handleTranFailure(cls, selector, nm);
  vmAssert(isTranFailCode(nm) || !nmHasStatus(nmAt(nm), nmStatusPIC));
  if (!isTranFailCode(nm)) last = {selector, cls, nm, lookupGeneration};
  return nm;
}

// perform0 .. perform2: [count] message arguments at [args].
oop performRegisters(oop receiver, oop selector, int count, const oop *args) {
  int primArgs = count + 1;
  histSendTrace(receiver, selector, sendPerform);
  q32 nm = findMethod(selector, lookupClassOf(receiver));
  bool toGlue = glueAwaitsPrimitive();
  if (nm == tranNotUnderstood) {
    removePrimitiveActivation();
    if (count == 2) dropPushedArguments(1);
    return enterLaidSend(toGlue, layDoesNotUnderstand(count, receiver, selector, 0, args));
  }
  if (isTranFailCode(nm)) nm = handleTranFailure(lookupClassOf(receiver), selector, nm);
  if (isTranFailCode(nm)) FAIL_PRIM_CODE(translationError(nm), primArgs);
  vmAssert(!nmHasStatus(nmAt(nm), nmStatusPIC));
  if (argCountOf(nm) != q32(count)) FAIL_PRIM(primErrWrongArgCount, primArgs);
  removePrimitiveActivation();
  if (count == 2) dropPushedArguments(1);
  return enterWithRegisters(toGlue, nm + nMethodGlueEntry, receiver, count, count >= 1 ? args[0] : 0,
                            count >= 2 ? args[1] : 0);
}

oop perform0(oop receiver, oop selector) { return performRegisters(receiver, selector, 0, nullptr); }
oop perform1(oop receiver, oop selector, oop a1) { return performRegisters(receiver, selector, 1, &a1); }
oop perform2(oop receiver, oop selector, oop a1, oop a2) {
  oop args[2] = {a1, a2};
  return performRegisters(receiver, selector, 2, args);
}

// Whether [cls] is [ancestor] or inherits from it.
bool inheritsFrom(oop cls, oop ancestor) {
  for (oop c = cls; isPointerObjectOf(c, 1); c = objSlot(c, 0))
    if (c == ancestor) return true;
  return false;
}

// Argument k (1-based; 0 the receiver) of the committed primitive of [n]
// arguments whose frame is [fp]: the last two in the frame, the others and
// the receiver where the caller pushed them.
oop committedArgument(q32 fp, int n, int k) {
  if (k == 0) return stackWord(fp - 12);
  if (k == n - 1) return stackWord(fp - 16);
  if (k == n) return stackWord(fp - (n >= 2 ? 20 : 16));
  return stackWord(fp + 4 * q32(n - k));
}

struct PerformRequest {
  oop receiver, performer, mclass, selector, array;
  int numPrimArgs;
};

// A perform of the running perform method itself with a request pending:
// commits the primitive with restart and serves the requests.  The service
// may move objects, so the request is read back from the committed frame,
// which the collectors update, and the primitive goes on uncommitted.
void serveRequestsOfRecursivePerform(PerformRequest &r) {
  stackS *p = page();
  q32 savedFp = p->fp, savedSp = p->sp;
  commitPrimitiveWithRestart(r.performer);
  handleRequests();
  p = page();
  q32 fp = p->fp;
  int n = r.numPrimArgs;
  oop a[5];
  for (int k = 0; k <= n; k++) a[k] = committedArgument(fp, n, k);
  bool mirror = n - (r.mclass ? 1 : 0) == 3;
  int first = mirror ? 2 : 1;
  r.receiver = a[0];
  r.performer = mirror ? a[1] : a[0];
  r.selector = a[first];
  r.array = a[first + 1];
  if (r.mclass) r.mclass = a[first + 2];
  p->primRcvr = a[0];
  p->primRegArg[0] = stackWord(fp - 16);
  p->primRegArg[1] = stackWord(fp - 20);
  p->fp = savedFp;
  p->sp = savedSp;
}

oop performArray(PerformRequest &r, bool mayServe) {
  int numPrimArgs = r.numPrimArgs;
  vmAssert(numPrimArgs == 2 || numPrimArgs == 3 || numPrimArgs == 4);
  if (!isArray(r.array)) FAIL_PRIM(primErrBadArgument, numPrimArgs);
  if (r.mclass && !inheritsFrom(objClass(r.performer), r.mclass)) FAIL_PRIM(primErrBadArgument, numPrimArgs);
  q32 n = objOopDataSlots(r.array);
  oop lookupClass = r.mclass ? objSlot(r.mclass, 0) : lookupClassOf(r.performer);
  q32 nm = r.mclass && lookupClass == nilOop() ? tranNotUnderstood : lookupForPerform(r.selector, lookupClass);
  if (nm == tranNotUnderstood) {
    bool toGlue = glueAwaitsPrimitive();
    removePrimitiveActivation();
    if (numPrimArgs > 2) dropPushedArguments(q32(numPrimArgs - 2));
    return enterLaidSend(toGlue, layDoesNotUnderstand(int(n), r.performer, r.selector, r.mclass, objOopPtr(r.array)));
  }
  if (isTranFailCode(nm)) FAIL_PRIM_CODE(translationError(nm), numPrimArgs);
  if (argCountOf(nm) != n) FAIL_PRIM(primErrWrongArgCount, numPrimArgs);
  bool recursive = nmHasStatus(nmAt(nm), nmStatusHasPrim) && page()->primRcvr != 0 &&
                   nm == nmethFromPrimReturn(page()->primFailAddr);
  if (mayServe && recursive && anyReq != anyAck) {
    serveRequestsOfRecursivePerform(r);
    return performArray(r, false);
  }
  bool toGlue = glueAwaitsPrimitive();
  removePrimitiveActivation();
  toGlue = toGlue && !ensureRoomForFrame(nm);
  if (numPrimArgs > 2) dropPushedArguments(q32(numPrimArgs - 2));
  laySend(r.performer, nm + nMethodGlueEntry, objOopPtr(r.array), n);
  return enterLaidSend(toGlue, 3);
}

oop performWithArgs(oop receiver, oop selector, oop array) {
  return doPerformWithArgs(receiver, receiver, 0, selector, array, 2);
}
oop performAboveWithArgs(oop receiver, oop selector, oop array, oop mclass) {
  return doPerformWithArgs(receiver, receiver, mclass, selector, array, 3);
}
oop mirrorPerformWithArgs(oop receiver, oop performer, oop selector, oop array) {
  return doPerformWithArgs(receiver, performer, 0, selector, array, 3);
}
oop mirrorPerformAboveWithArgs(oop receiver, oop performer, oop selector, oop array, oop mclass) {
  return doPerformWithArgs(receiver, performer, mclass, selector, array, 4);
}

// Whether [receiver] is an instance of [methodClass] or of a subclass.
bool isInstanceFor(oop receiver, oop methodClass) {
  for (oop c = objClass(receiver); c != methodClass; c = objSlot(c, 0))
    if (!isPointerObjectOf(c, 3)) return false;
  return true;
}

oop execWithReceiverAndArgs(oop method, oop receiver, oop array) {
  if (!isArray(array)) FAIL_PRIM(primErrBadArgument, 2);
  if (!isPointerObjectOf(method, 2)) FAIL_PRIM(primErrBadReceiver, 2);
  q32 n = objOopDataSlots(array);
  q32 nm = vToNMethod(method, 0);
  if (isTranFailCode(nm)) {
    if (q32(vMethodNumArgs(method)) != n) FAIL_PRIM(primErrWrongArgCount, 2);
    nm = mustAddNMethod(method);
    if (isTranFailCode(nm)) FAIL_PRIM_CODE(translationError(nm), 2);
  }
  if (argCountOf(nm) != n) FAIL_PRIM(primErrWrongArgCount, 2);
  if (!isInstanceFor(receiver, objSlot(method, 1))) FAIL_PRIM(primErrInappropriate, 2);
  bool toGlue = glueAwaitsPrimitive();
  removePrimitiveActivation();
  toGlue = toGlue && !ensureRoomForFrame(nm);
  laySend(receiver, nm + nMethodGlueEntry, objOopPtr(array), n);
  return enterLaidSend(toGlue, 3);
}

// The native method a builder sends to, or 0.
q32 methodToBuild(oop receiver, oop selector, int aSize) {
  histSendTrace(receiver, selector, sendBuild);
  q32 nm = lookupForPerform(selector, lookupClassOf(receiver), lastBuildHit);
  if (isTranFailCode(nm) || argCountOf(nm) != q32(aSize)) return 0;
  return nm;
}

}  // namespace

oop handleBlockValueTranFailure(oop method, int numArgs, q32 *nmp) {
  if (!isPointerObjectOf(method, 2) || !vMethodIsBlock(method)) return primErrorEntry(primErrBadReceiver);
  if (vMethodNumArgs(method) != numArgs) return primErrorEntry(primErrWrongArgCount);
  q32 nm = addNMethodMakingRoom(method);
  if (!isTranFailCode(nm) || nm == tranAllocationFailed) {
    *nmp = isTranFailCode(nm) ? 0 : nm;
    return 0;
  }
  return nm == 3 ? primErrorEntry(primErrBadReceiver) : translationError(nm);
}

oop doPerformWithArgs(oop receiver, oop performer, oop mclassOrNone, oop selector, oop array, int numPrimArgs) {
  histSendTrace(performer, selector, sendPerform);
  // By reference: a copy of the request stored a field at a time and read
  // back whole would wait for those stores to drain.
  PerformRequest r{receiver, performer, mclassOrNone, selector, array, numPrimArgs};
  return performArray(r, true);
}

void sendTwoArgumentsInsteadOfPrimitive(oop receiver, oop selector, oop arg1, oop arg2, int numPrimArgs) {
  removePrimitiveActivation();
  if (numPrimArgs > 2) dropPushedArguments(q32(numPrimArgs - 2));
  sendTwoArgumentsFromRuntime(receiver, selector, arg1, arg2);
}

int buildSendWithArgs(oop receiver, oop selector, const oop *args, int aSize) {
  q32 nm = methodToBuild(receiver, selector, aSize);
  if (!nm) return 0;
  ensureRoomForFrame(nm);
  laySend(receiver, nm + nMethodGlueEntry, args, q32(aSize));
  return 1;
}

oop buildActivationOfSendWithArgs(oop receiver, oop selector, const oop *args, int aSize) {
  q32 nm = methodToBuild(receiver, selector, aSize);
  if (!nm) return 0;
  ensureRoomForFrame(nm);
  q32 n = q32(aSize);
  if (n > 2) {
    q32 rpc = topWord();
    stackWord(page()->sp) = receiver;
    for (q32 i = 0; i + 2 < n; i++) pushWord(args[i]);
    pushWord(rpc);
  }
  pushWord(page()->fp);
  q32 fp = page()->sp;
  page()->fp = fp;
  if (zemOptionSet(zem_clearFrameContextSlot)) stackWord(fp - 4) = 0;
  stackWord(fp - 8) = nm;
  stackWord(fp - 12) = receiver;
  page()->sp = fp - 12;
  if (n >= 2) pushWord(args[n - 2]), pushWord(args[n - 1]);
  if (n == 1) pushWord(args[0]);
  for (q32 i = nmGetXNumTemps(nmAt(nm)); i > 0; i--) pushWord(nilOop());
  pushWord(nPCofFirstNonPrimitiveVPC(nm));
  checkSp();
  return frameMakeHybrid(fp, false);
}

void initEvaluationPrimitives() {
  addCPrimitive(184, mirrorPerformWithArgs, 3);
  addCPrimitive(185, mirrorPerformAboveWithArgs, 4);
  addCPrimitive(500, valueWithArgs, 1);
  addCPrimitive(501, value0, 0);
  addCPrimitive(502, value1, 1);
  addCPrimitive(503, value2, 2);
  addCPrimitive(504, value3, 3);
  addCPrimitive(510, performWithArgs, 2);
  addCPrimitive(511, perform0, 1);
  addCPrimitive(512, perform1, 2);
  addCPrimitive(513, perform2, 3);
  addCPrimitive(515, performAboveWithArgs, 3);
  addCPrimitive(523, execWithReceiverAndArgs, 2);
}
