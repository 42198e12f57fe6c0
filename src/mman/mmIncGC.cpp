// The incremental collector until it is built: it rests, so the store check
// and class changes never find it marking outside tests that set the state.
#include "mman/mmIncGC.h"

#include "mman/mmObj.h"
#include "mman/mmOldRt.h"
#include "mman/mmOopStack.h"

incGCState currentIncGCState = incResting;
oop objBeingIncMarked = 0;
bool incMarkOverflow = false;

q32 numIncGCs;
q32 incGCMarkCount, incGCMarkBytes, incGCWeakCount, incGCWeakBytes;
q32 incGCWeakNilCount, incGCWeakNilBytes;

// How often incMarkObj ran; tests read it to see the store check mark.
q32 incMarkObjCalls;

void incMarkObj(oop object) {
  ++incMarkObjCalls;
  objSetMarked(object);
}

oop incWeakList = 0;
oop incEphemeronStack = 0;
bool delayingEphemerons = false;

// A push onto one of the marker's stacks; a stack that cannot grow loses
// the entry and abandons the cycle.
static void incPush(oop *stack, oop value) {
  if (*stack == nonOop) return;
  if (!pushOopStack(stack, value)) incMarkOverflow = true;
}

// The rounded size of a body: bytes up to a whole word, a long body's size
// word included.
static q32 roundedSize(oop o) {
  return objSizeInHeader(o) ? (objSizeField(o) + 3) & ~q32(3) : (objSizeOvfl(o) + 7) & ~q32(3);
}

void addToIncWeakListFunc(oop weakObj) {
  if (incGCIsMarking()) incPush(&incWeakList, weakObj);
}

static bool oopIsOldObj(oop v) { return oopIsObj(v) && objIsOld(v); }

bool incMarkPermObjRefs(oop objOop, bool *) {
  bool refers = false;
  oop cls = objClassTag(objOop);
  if (oopIsOldObj(cls)) {
    refers = true;
    if (!objIsMarked(cls)) incMarkObj(cls);
  }
  q32 body = objDataPtr(objOop);
  if (body != 0 && (body < oldNewSpaceBoundary || body >= oldPermSpaceBoundary)) refers = true;
  if (!objHasPtrs(objOop) || body == 0) return refers;
  q32 words = objOopDataSlots(objOop), strong = words;
  if (objIsWeak(objOop)) {
    incPush(&incWeakList, objOop);
    incGCWeakCount += 1;
    incGCWeakBytes += roundedSize(objOop);
    strong = classFixedFields(objClass(objOop));
    if (strong > words) strong = words;
  } else if (objIsEphemeron(objOop) && delayingEphemerons && words > 0 && oopIsObj(objSlot(objOop, 0)) &&
             !objIsMarked(objSlot(objOop, 0))) {
    incPush(&incEphemeronStack, objOop);
    strong = 0;
  }
  for (q32 i = 0; i < words; i++) {
    oop w = objSlot(objOop, i);
    if (!oopIsOldObj(w)) continue;
    refers = true;
    if (i < strong && !objIsMarked(w)) incMarkObj(w);
  }
  return refers;
}

int validateOldObj(oop ooop) {
  if (objIsNew(ooop)) return 1;
  if (incGCIsMarking() && objIsMarked(ooop)) incMarkObj(ooop);
  if (objIsPerm(ooop) && !registerInOldRt(ooop)) return 0;
  return 1;
}

void blowAwayIncGC() { currentIncGCState = incResting; }

void initIncGCPrims() {}

bool oopOnIncMarkStack(oop) { return false; }
bool oopOnIncEphemeronStack(oop) { return false; }
