// The representation's globals, the identity hash generator, the store
// check's overflow report and the object primitives.
#include "mman/mmObj.h"

#include "ext/exError.h"
#include "mman/mmClassChange.h"
#include "mman/mmObjCheck.h"
#include "stack/contexts.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cstdlib>

q32 oldNewSpaceBoundary = 0;
q32 oldPermSpaceBoundary = 0;
q32 lastHash = 0;
q32 immutabilityClearings = 0;

// 10125 is odd, so the generator visits every nonzero 14-bit value.
constexpr q32 hashIncrement = 10125;

oop classOfTagOutOfRange(oop tag) {
  oopInt n = oopIntVal(tag);
  if (n < 0 || n >= sysOopRegistrySlots()) return nilOop();
  return sysOop(n);
}

q32 getObjHash(oop o) {
  q32 h = objHash(o);
  if (h != 0) return h;
  h = (lastHash + hashIncrement) & hashMask;
  if (h == 0) h = (h + hashIncrement) & hashMask;
  lastHash = h;
  objSetHash(o, h);
  return h;
}

void storeCheckOverflow(const char *file, int line) {
  doReportError(nullptr, 0x4408, file, line);
  abort();
}

void chStOldObjInNonNew(oop target, q32, oop ooop) {
  if (incGCIsMarking() && objIsMarked(target) && !objIsMarked(ooop)) incMarkObj(ooop);
  if (objIsPerm(target) && objIsOld(ooop) && !objInOldRt(target) && !registerInOldRt(target))
    storeCheckOverflow(__FILE__, __LINE__);
}

// ---- Primitives ------------------------------------------------------------------

static oop primObjectHash(oop rcvr) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  return oopFromInt(oopInt(getObjHash(rcvr)));
}

static oop primNotEquivalent(oop rcvr, oop arg) { return boolOop(rcvr != arg); }
static oop primEquivalent(oop rcvr, oop arg) { return boolOop(rcvr == arg); }
static oop primObjectClass(oop rcvr) { return objClass(rcvr); }

static oop primMirrorHash(oop, oop obj) {
  if (oopIsImm(obj)) FAIL_PRIM(primErrInappropriate, 1);
  return oopFromInt(oopInt(getObjHash(obj)));
}

static oop primMirrorGetImmutability(oop, oop obj) { return boolOop(oopIsImmutable(obj)); }

// Sets or clears the immutability of [obj] by [flag]; answers the previous
// state.  A hybrid context is made stable first, since its frame could
// otherwise still change it.
static oop setImmutability(oop obj, oop flag, int numArgs) {
  bool wasImmutable = oopIsImmutable(obj);
  if (flag == trueOop()) {
    if (!oopIsImm(obj)) {
      if (classTagIsIndex(objClassTag(obj))) {
        commitPrimitive(boolOop(wasImmutable));
        if (!stabilizeThisContext(obj, 1)) FAIL_PRIM(primErrNoMemory, numArgs);
      }
      objSetImmutable(obj, true);
      vmDeepAssert(1, objOk(obj));
    }
  } else if (flag == falseOop()) {
    if (oopIsImm(obj)) FAIL_PRIM(primErrInappropriate, numArgs);
    if (wasImmutable) immutabilityClearings++;
    objSetImmutable(obj, false);
  } else {
    FAIL_PRIM(primErrBadArgument, numArgs);
  }
  return boolOop(wasImmutable);
}

static oop primMirrorSetImmutability(oop, oop obj, oop flag) { return setImmutability(obj, flag, 2); }
static oop primMirrorNotEquivalent(oop, oop a, oop b) { return boolOop(a != b); }
static oop primMirrorEquivalent(oop, oop a, oop b) { return boolOop(a == b); }
static oop primMirrorClass(oop, oop obj) { return objClass(obj); }

static oop primHasHash(oop rcvr) { return boolOop(oopIsImm(rcvr) || objHash(rcvr) != 0); }

static oop primGetHash(oop rcvr) {
  if (oopIsInt(rcvr)) return rcvr;
  if (oopIsChar(rcvr)) return oopFromInt(oopInt(oopCharVal(rcvr)));
  if (!oopIsObj(rcvr) || objHash(rcvr) == 0) FAIL_PRIM(primErrInappropriate, 0);
  return oopFromInt(oopInt(objHash(rcvr)));
}

static oop primSetHash(oop rcvr, oop hash) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  if (!oopIsInt(hash)) FAIL_PRIM(primErrBadArgument, 1);
  objSetHash(rcvr, q32(oopIntVal(hash)) & hashMask);
  return oopFromInt(oopInt(getObjHash(rcvr)));
}

static oop primGetImmutability(oop rcvr) { return boolOop(oopIsImmutable(rcvr)); }
static oop primSetImmutability(oop rcvr, oop flag) { return setImmutability(rcvr, flag, 1); }
static oop primMaximumIdentityHashValue(oop) { return oopFromInt(oopInt(maxHash)); }

void initObjectPrims() {
  addCPrimitive(75, primObjectHash, 0);
  addCPrimitive(1075, primObjectHash, 0);
  addCPrimitive(109, primNotEquivalent, 1);
  addCPrimitive(110, primEquivalent, 1);
  addCPrimitive(111, primObjectClass, 0);
  addCPrimitive(175, primMirrorHash, 1);
  addCPrimitive(176, primMirrorGetImmutability, 1);
  addCPrimitive(177, primMirrorSetImmutability, 2);
  addCPrimitive(209, primMirrorNotEquivalent, 2);
  addCPrimitive(210, primMirrorEquivalent, 2);
  addCPrimitive(211, primMirrorClass, 1);
  addCPrimitive(535, primChangeClass, 1);
  addCPrimitive(536, primAdoptInstance, 1);
  addCPrimitive(1060, primHasHash, 0);
  addCPrimitive(1061, primGetHash, 0);
  addCPrimitive(1062, primSetHash, 1);
  addCPrimitive(1063, primGetImmutability, 0);
  addCPrimitive(1064, primSetImmutability, 1);
  addCPrimitive(1065, primMaximumIdentityHashValue, 0);
}
