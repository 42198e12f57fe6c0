// The incremental mark-sweep collector of old space: a cycle of bounded
// steps (primitive 324) that marks old space while the program runs, nils
// the weak references to objects found dead and sweeps.  Marking is
// tri-colour over oop stacks: the store check greys what the program
// stores into a black object, the scavenger marks what it tenures from
// marked objects, and the end of marking tenures all of new space and
// rescans the frames.  New objects are left to the scavenger and perm
// objects are traced only through the old remembered table.
#include "mman/mmIncGC.h"

#include "ext/exError.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmFinal.h"
#include "mman/mmFinalPrims.h"
#include "mman/mmGarbage.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSearch.h"
#include "mman/mmSweep.h"
#include "plat/unxGui.h"
#include "stack/flavour.h"
#include "stack/frameEnum.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmCompact.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cmath>

incGCState currentIncGCState = incResting;
oop objBeingIncMarked = 0;
bool incMarkOverflow = false;
bool finishedIncMarkingOldRt = false;

q32 numIncGCs;
q32 incGCMarkCount, incGCMarkBytes, incGCWeakCount, incGCWeakBytes;
q32 incGCWeakNilCount, incGCWeakNilBytes;

oop incMarkStack = 0;
oop incWeakList = 0;
oop incEphemeronStack = 0;
bool delayingEphemerons = true;

namespace {

// A push onto one of the marker's stacks; a stack that cannot grow loses
// the entry and abandons the cycle.
void incPush(oop *stack, oop value) {
  if (*stack == nonOop) return;
  if (!pushOopStack(stack, value)) incMarkOverflow = true;
}

// The rounded size of a body: bytes up to a whole word, a long body's size
// word included.  The scanned size: the bytes, a long body's size word too.
q32 roundedSize(oop o) {
  return objSizeInHeader(o) ? (objSizeField(o) + 3) & ~q32(3) : (objSizeOvfl(o) + 7) & ~q32(3);
}
q32 scannedSize(oop o) { return objSizeInHeader(o) ? objSizeField(o) : objSizeOvfl(o) + 4; }

bool isOldObj(oop v) { return oopIsObj(v) && objIsOld(v); }
bool isUnmarkedOldObj(oop v) { return isOldObj(v) && !objIsMarked(v); }
bool isUnmarkedObj(oop v) { return oopIsObj(v) && !objIsMarked(v); }

void recordIncWeak(oop o) {
  incPush(&incWeakList, o);
  incGCWeakCount += 1;
  incGCWeakBytes += roundedSize(o);
}

bool ephemeronIsDelayed(oop o) {
  return objIsEphemeron(o) && delayingEphemerons && objOopDataSlots(o) > 0 && isUnmarkedObj(objSlot(o, 0));
}

// How many leading words of a marked object marking follows: a weak
// object's strong part (the object is recorded for the nilling), none of a
// delayed ephemeron (it waits on the ephemeron stack), else all.
q32 wordsToMarkThrough(oop o) {
  q32 words = objOopDataSlots(o);
  if (objIsWeak(o)) {
    recordIncWeak(o);
    return firstWeakSlot(o);
  }
  if (ephemeronIsDelayed(o)) {
    incPush(&incEphemeronStack, o);
    return 0;
  }
  return words;
}

}  // namespace

// ---- Marking -----------------------------------------------------------------

void (*incMarkObjSeam)(oop object) = nullptr;

void incMarkObj(oop ooop) {
  if (incMarkObjSeam) incMarkObjSeam(ooop);
  objBeingIncMarked = ooop;
  if (objHasPtrs(ooop)) {
    incPush(&incMarkStack, ooop);
  } else {
    incGCMarkCount += 1;
    incGCMarkBytes += roundedSize(ooop);
    oop cls = objClassTag(ooop);
    if (isUnmarkedOldObj(cls)) incMarkObj(cls);
  }
  objSetMarked(ooop);
  objBeingIncMarked = 0;
}

void incMarkObjFunc(oop ooop) {
  if (isUnmarkedObj(ooop)) incMarkObj(ooop);
}

void pushMarkStackFunc(oop ooop) { incPush(&incMarkStack, ooop); }

void addToIncWeakListFunc(oop weakObj) {
  if (incGCIsMarking()) recordIncWeak(weakObj);
}

bool ephemeronNotActivatedFunc(oop objOop, bool *) { return isUnmarkedObj(objSlot(objOop, 0)); }
bool ephemeronMustBeActivatedFunc(oop objOop, bool *) {
  vmAssert(isUnmarkedObj(objSlot(objOop, 0)));
  return true;
}
bool addToEphemeronQueueGC(oop objOop, bool *) {
  vmAssert(isUnmarkedObj(objSlot(objOop, 0)));
  addToEphemeronQueue(objOop);
  return true;
}
bool alwaysFalse(oop, bool *) { return false; }

namespace {
// The grey stack ran empty: waiting ephemerons whose keys are now marked
// go back to it, or, once delaying has ended, all of them are fired.
void revisitEphemerons() {
  if (incEphemeronStack == nonOop) return;
  if (delayingEphemerons) {
    enumOopStack(&incEphemeronStack, ephemeronNotActivatedFunc, pushMarkStackFunc);
    return;
  }
  if (liveEntriesInOopStack(incEphemeronStack) == 0) return;
  enumOopStack(&incEphemeronStack, ephemeronMustBeActivatedFunc, neverCalled);
  if (reserveOnEphemeronQueue(memIndex(liveEntriesInOopStack(incEphemeronStack))))
    enumOopStack(&incEphemeronStack, addToEphemeronQueueGC, neverCalled);
  enumOopStack(&incEphemeronStack, alwaysFalse, pushMarkStackFunc);
}

bool greyStackIsEmpty() { return incMarkStack == nonOop || oopStackIsEmpty(incMarkStack); }

void scanGrey(oop o) {
  oop cls = objClassTag(o);
  if (isUnmarkedOldObj(cls)) incMarkObj(cls);
  if (!objHasPtrs(o)) return;
  q32 n = wordsToMarkThrough(o);
  for (q32 i = 0; i < n; i++) {
    oop w = objSlot(o, i);
    if (isUnmarkedOldObj(w)) incMarkObj(w);
  }
}
}  // namespace

oopUInt incMarkLoop(bool isInterruptable, oopUInt objs, oopUInt bytes, bool *finished, bool *aborted) {
  *finished = *aborted = false;
  oopUInt scannedObjs = 0, scannedBytes = 0;
  for (;;) {
    if (incMarkOverflow) {
      *aborted = true;
      break;
    }
    if (isInterruptable && anyReq != anyAck && anyAsyncRequests()) {
      handleAsyncRequests();
      if (isRequested(9)) break;
    }
    if (scannedObjs >= objs || scannedBytes >= bytes) break;
    if (greyStackIsEmpty()) {
      revisitEphemerons();
      if (greyStackIsEmpty()) {
        *finished = !incMarkOverflow;
        *aborted = incMarkOverflow;
        break;
      }
      continue;
    }
    oop o = popOopStack(&incMarkStack);
    scannedObjs += 1;
    scannedBytes += scannedSize(o);
    scanGrey(o);
  }
  incGCMarkCount += scannedObjs;
  incGCMarkBytes += scannedBytes;
  return scannedObjs;
}

bool incMarkPermObjRefs(oop objOop, bool *) {
  bool refers = false;
  oop cls = objClassTag(objOop);
  if (isOldObj(cls)) {
    refers = true;
    if (!objIsMarked(cls)) incMarkObj(cls);
  }
  q32 body = objDataPtr(objOop);
  if (body != 0 && (body < oldNewSpaceBoundary || body >= oldPermSpaceBoundary)) refers = true;
  if (!objHasPtrs(objOop) || body == 0) return refers;
  q32 words = objOopDataSlots(objOop), through = wordsToMarkThrough(objOop);
  for (q32 i = 0; i < words; i++) {
    oop w = objSlot(objOop, i);
    if (!isOldObj(w)) continue;
    refers = true;
    if (i < through && !objIsMarked(w)) incMarkObj(w);
  }
  return refers;
}

bool incNilWeakPtrs() {
  oop tombstone = sysOop(weakRefTombstoneOopX);
  q32 count = 0, nilBytes = 0;
  while (incWeakList != nonOop && !oopStackIsEmpty(incWeakList)) {
    oop w = popOopStack(&incWeakList);
    if (!objIsWeak(w)) continue;
    q32 from = firstWeakSlot(w), n = objOopDataSlots(w);
    count += 1;
    nilBytes += 4 * (n - from);
    bool queued = false;
    for (q32 i = from; i < n; i++) {
      oop v = objSlot(w, i);
      if (!oopIsObj(v) || objIsNew(v) || objIsMarked(v)) continue;
      objSetSlotNoCheck(w, i, tombstone);
      if (!queued) addToFinalQueue(w);
      queued = true;
    }
  }
  if (incWeakList != nonOop) releaseOopStack(&incWeakList);
  signalFinalizationSemaphoreIfRequired();
  incGCWeakNilCount += count;
  incGCWeakNilBytes += nilBytes;
  return true;
}

int validateOldObj(oop ooop) {
  if (objIsNew(ooop)) return 1;
  if (incGCIsMarking() && objIsMarked(ooop)) incPush(&incMarkStack, ooop);
  if (objIsPerm(ooop)) return registerInOldRt(ooop) ? 1 : 0;
  return 1;
}

bool oopOnIncMarkStack(oop obj) { return incMarkStack != nonOop && oopOnOopStack(obj, incMarkStack); }
bool oopOnIncEphemeronStack(oop obj) {
  return incEphemeronStack != nonOop && oopOnOopStack(obj, incEphemeronStack);
}

// ---- The cycle -----------------------------------------------------------------

void resetIncMarkCounts() {
  incGCMarkCount = incGCMarkBytes = incGCWeakCount = incGCWeakBytes = 0;
  incGCWeakNilCount = incGCWeakNilBytes = 0;
}

namespace {
void releaseIncStacks() {
  for (oop *s : {&incMarkStack, &incWeakList, &incEphemeronStack})
    if (*s != nonOop) releaseOopStack(s);
}

[[noreturn]] void incGCFatal(const char *message) {
  reportErrorHere(message, 0x60400);
  abort();
}

}  // namespace

bool initiateIncMark() {
  incMarkOverflow = false;
  resetIncMarkCounts();
  for (oop *s : {&incMarkStack, &incWeakList, &incEphemeronStack}) {
    *s = createOopStack();
    if (*s == nonOop) {
      releaseIncStacks();
      return false;
    }
  }
  delayingEphemerons = true;
  finishedIncMarkingOldRt = false;
  currentIncGCState = incMarking;
  prepareOldRtForIncMark();
  for (oop *s : {&incMarkStack, &incWeakList, &incEphemeronStack}) objSetMarked(*s);
  incMarkObjFunc(sysOopRegistryOop);
  incMarkObjFunc(objClassTag(incMarkStack));
  return true;
}

void incMark(bool isInterruptable, oopUInt objs, oopUInt bytes, bool *finished, bool *aborted) {
  *finished = *aborted = false;
  oopUInt done = 0;
  if (!finishedIncMarkingOldRt) {
    done = !isInterruptable && bytes > 0x1FFFFFFE
               ? incMarkOldRtEntriesNBL(objs, &finishedIncMarkingOldRt, aborted)
               : incMarkOldRtEntries(isInterruptable, objs, bytes, &finishedIncMarkingOldRt, aborted);
    if (incMarkOverflow) {
      *aborted = true;
      return;
    }
    if (!finishedIncMarkingOldRt) return;
    oop queue = sysOop(finalQueueOopX);
    if (oopIsObj(queue) && objIsPerm(queue)) recordIncWeak(queue);
  }
  auto budget = [&] { return objs == maxOopUInt ? maxOopUInt : objs - std::min(done, objs); };
  done += incMarkLoop(isInterruptable, budget(), bytes, finished, aborted);
  if (!*finished) return;
  *finished = false;
  if (!isInterruptable && objs != maxOopUInt && done >= objs / 3) return;
  if (!flushNewSpace()) {
    *aborted = true;
    return;
  }
  stackEnumerateOopsForGC(incMarkObjFunc);
  done += incMarkLoop(isInterruptable, budget(), bytes, finished, aborted);
  if (!*finished) return;
  delayingEphemerons = false;
  incMarkLoop(false, maxOopUInt, maxOopUInt, finished, aborted);
  if (*aborted) {
    *finished = false;
    return;
  }
  releaseOopStack(&incMarkStack);
  releaseOopStack(&incEphemeronStack);
  // Native code whose method, selector or inline-cache class died goes now,
  // before the sweep frees those objects under it.
  unlinkAndFreeUnmarkedNMethods(markNMethodsWithMarkedObjs());
  vmDeepAssert(1, checkMark());
  compactRt();
  saveOtBaseAfterIncMark();
}

bool undoIncMark(bool isInterruptable, oopUInt objs, oopUInt bytes) {
  if (currentIncGCState != incUnmarking) {
    if (currentIncGCState != incMarking) incGCFatal("undoIncMark: incremental GC in wrong state");
    releaseIncStacks();
    prepareToUnmarkOldSpace();
    finishedIncMarkingOldRt = true;
    currentIncGCState = incUnmarking;
  }
  if (!incUnmarkOldSpace(isInterruptable, objs, bytes)) return false;
  currentIncGCState = incResting;
  return true;
}

bool incMarkSweep(bool isInterruptable, oopUInt objs, oopUInt bytes) {
  switch (currentIncGCState) {
  case incResting:
    if (!initiateIncMark()) {
      prepareToUnmarkOldSpace();
      finishedIncMarkingOldRt = true;
      currentIncGCState = incUnmarking;
      return false;
    }
    [[fallthrough]];
  case incMarking: {
    bool finished, aborted;
    incMark(isInterruptable, objs, bytes, &finished, &aborted);
    if (aborted) {
      undoIncMark(false, 0, 0);
    } else if (finished) {
      currentIncGCState = incNillingWeakPtrs;
      incNilWeakPtrs();
      currentIncGCState = incSweeping;
    }
    return false;
  }
  case incNillingWeakPtrs:
    incNilWeakPtrs();
    currentIncGCState = incSweeping;
    return false;
  case incSweeping:
    if (!incSweepOldSpace(isInterruptable, objs, bytes)) return false;
    numIncGCs++;
    shrinkRt();
    shrinkOldRt();
    shrinkSysOopRegistry();
    currentIncGCState = incResting;
    return true;
  case incUnmarking:
    undoIncMark(isInterruptable, objs, bytes);
    return false;
  }
  incGCFatal("incMarkSweep: incremental GC in unknown state");
}

void blowAwayIncGC() {
  switch (currentIncGCState) {
  case incUnmarking:
  case incMarking:
    if (!undoIncMark(false, maxOopUInt, maxOopUInt)) incGCFatal("blowAwayIncGC: undoIncMark failed");
    break;
  case incNillingWeakPtrs:
  case incSweeping:
    for (;;) {
      incGCState before = currentIncGCState;
      if (incMarkSweep(false, maxOopUInt, maxOopUInt)) break;
      if (currentIncGCState == before) incGCFatal("blowAwayIncGC: incMarkSweep failed");
    }
    break;
  case incResting:
    break;
  default:
    incGCFatal("blowAwayIncGC: incremental GC in unknown state");
  }
  resetIncMarkCounts();
  resetIncSweepCounts();
  resetIncUnmarkCounts();
  resetFragmentationCounts();
}

// ---- Primitives --------------------------------------------------------------

namespace {
bool boundArgument(oop arg, oopUInt *bound) {
  if (arg == nilOop()) {
    *bound = maxOopUInt;
    return true;
  }
  if (!oopIsInt(arg) || oopIntVal(arg) < 0) return false;
  *bound = oopUInt(oopIntVal(arg));
  return true;
}

// Milliseconds to announce for a non-interruptable step.  With no rate
// measured yet the estimate is the share of old space the bound covers;
// an empty old space or a zero rate never divides by zero, and the float
// result saturates before it is converted.
q32 stepEstimate(oopUInt objs, oopUInt bytes) {
  bool byBytes = bytes / 4 < objs;
  float rate = float(allInstancesCallsPerMillisecond), ms;
  if (rate != 0) {
    ms = byBytes ? float(bytes) / (rate * 20) : float(objs) / (rate * 5);
  } else {
    float used = float(byBytes ? slotsUsedInOldSpace() : otEntriesUsedInOldSpace());
    float part = float(byBytes ? bytes / 4 : objs);
    ms = used == 0 ? 0 : 2000 * part / used;
  }
  if (!(ms >= 0)) return 0;
  if (ms >= 4294967295.0f) return 0xFFFFFFFF;
  return q32(ms);
}
}  // namespace

q32 incGCStepEstimate(oopUInt objs, oopUInt bytes) { return stepEstimate(objs, bytes); }

oop incGCPrim(oop, oop isInterruptableOop, oop objsOop, oop bytesOop) {
  oopUInt objs, bytes;
  bool interruptable = isInterruptableOop == trueOop();
  if (!boundArgument(objsOop, &objs) || !boundArgument(bytesOop, &bytes) ||
      (!interruptable && isInterruptableOop != falseOop()))
    FAIL_PRIM(primErrBadArgument, 3);
  commitPrimitive(falseOop());
  if (!interruptable) pdStartLongComp(int(std::min(stepEstimate(objs, bytes), q32(0x7FFFFFFF))));
  bool completed = incMarkSweep(interruptable, objs, bytes);
  if (!interruptable) pdFinishLongComp();
  oop answer = boolOop(completed);
  if (anyReq != anyAck) return commitPrimitiveAndHandleRequests(answer);
  return answer;
}

oop abortIncMarkPrim(oop receiver) {
  if (!incGCIsMarking()) FAIL_PRIM(primErrGeneral, 0);
  undoIncMark(false, 0, 0);
  return receiver;
}

void initIncGCPrims() {
  addCPrimitive(324, incGCPrim, 3);
  addCPrimitive(327, abortIncMarkPrim, 0);
}
