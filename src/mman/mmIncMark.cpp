// The incremental marker as the object model, the spaces and the old
// remembered table see it: the collector's state, the marking the store
// check calls, the mark loop over the grey stack and the marker's stacks.
// The cycle that drives it is mmIncGC's.
#include "mman/mmIncMark.h"

#include "mman/mmFinal.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmOopStack.h"
#include "stack/flavour.h"
#include "stack/requests.h"

incGCState currentIncGCState = incResting;
oop objBeingIncMarked = 0;
bool incMarkOverflow = false;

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

}  // namespace

void recordIncWeak(oop o) {
  incPush(&incWeakList, o);
  incGCWeakCount += 1;
  incGCWeakBytes += roundedSize(o);
}

namespace {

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

HOST_PRIVATE void (*incMarkObjSeam)(oop object) = nullptr;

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
