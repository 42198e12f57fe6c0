// Instance creation and the routing of allocation requests among the spaces.
#include "mman/mmAlloc.h"

#include "ext/exCInt.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImageFile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

// ---- Routing -----------------------------------------------------------------

oop allocSmallObj(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  vmAssert(!scavengeInProgress);
  oop o = allocInNewSpace(clssTag, dataSize, flagWord, initVal);
  if (o == nonOop && !(flagWord & hasPtrsBit)) o = allocInLargeSpace(clssTag, dataSize, flagWord, initVal);
  if (o == nonOop) o = allocInOldSpace(clssTag, dataSize, flagWord, initVal, false);
  return o;
}

oop allocLargePointerObj(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  vmAssert(!scavengeInProgress);
  oop o = allocInNewSpace(clssTag, dataSize, flagWord, initVal);
  if (o == nonOop) o = allocInOldSpace(clssTag, dataSize, flagWord, initVal, false);
  return o;
}

oop allocLargeByteObj(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  vmAssert(!scavengeInProgress);
  oop o = allocInLargeSpace(clssTag, dataSize, flagWord, initVal);
  if (o == nonOop) o = allocInNewSpace(clssTag, dataSize, flagWord, initVal);
  if (o == nonOop) o = allocInOldSpace(clssTag, dataSize, flagWord, initVal, false);
  return o;
}

typedef newObjAllocator SpaceRoute;

// The inline eden layout first, [fallback] when eden is past its threshold.
static inline oop allocInline(oop clssTag, q32 bytes, oopUInt flagWord, oop initVal, SpaceRoute fallback) {
  return allocInEdenInline(clssTag, bytes, flagWord, initVal, fallback);
}

oop allocSmallObjInline(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  return allocInline(clssTag, q32(dataSize), flagWord, initVal, allocSmallObj);
}

// Pointer objects: small ones through allocSmallObj, larger ones through
// allocLargePointerObj; both try eden inline first.
static oop allocPointers(oop cls, q32 bytes, oopUInt flagWord, oop initVal) {
  return allocInline(cls, bytes, flagWord, initVal, bytes <= smallObjectBytes ? allocSmallObj : allocLargePointerObj);
}

// Byte objects: small ones inline with allocSmallObj behind, larger ones
// straight to allocLargeByteObj.
static oop allocBytes(oop cls, q32 bytes, oop initVal) {
  if (bytes <= smallObjectBytes) return allocInline(cls, bytes, 0, initVal, allocSmallObj);
  return allocLargeByteObj(cls, oopInt(bytes), 0, initVal);
}

static void fillWords(oop o, q32 words, oop value) {
  oop *p = objOopPtr(o);
  for (q32 i = 0; i < words; ++i) p[i] = value;
}

// ---- Class kinds -----------------------------------------------------------------

// A plausible pointer object with at least [slots] slots.
static bool isPointerObjWithSlots(oop o, q32 slots) {
  return oopIsObj(o) && !classTagIsIndex(objClassTag(o)) && objHasPtrs(o) && objDataSize(o) >= 4 * slots;
}

bool classCheckIfMetaclassHasSubclasses(oop classOop) {
  if (!oopIsObj(classOop) || classTagIsIndex(objClassTag(classOop))) return false;
  oop meta = objClassTag(classOop);
  if (!oopIsObj(meta) || classTagIsIndex(objClassTag(meta))) return false;
  oop array = sysOop(arrayClassX);
  if (!oopIsObj(array) || !oopIsObj(objClassTag(array))) return false;
  oop k = objClassTag(objClassTag(array));
  oop nil = nilOop();
  q32 guard = 0;
  for (oop c = objClassTag(meta); c != nil && guard < 100000; ++guard) {
    if (c == k) return true;
    if (!isPointerObjWithSlots(c, 1)) return false;
    c = objSlot(c, classSuperclassSlot);
  }
  return false;
}

int classType(oop classOop) {
  if (!isPointerObjWithSlots(classOop, classFormatSlot + 1)) return notAClass;
  oop meta = objClassTag(classOop);
  if (!oopIsObj(meta) || classTagIsIndex(objClassTag(meta))) return notAClass;
  oop array = sysOop(arrayClassX);
  bool isClass = oopIsObj(array) && oopIsObj(objClassTag(array)) &&
                 objClassTag(meta) == objClassTag(objClassTag(array));
  if (!isClass && !classCheckIfMetaclassHasSubclasses(classOop)) return notAClass;
  return classIsIndexable(classOop) ? variableSizeClass : fixedSizeClass;
}

// ---- Creators ------------------------------------------------------------------------

oop allocFSObj(oop classOop) {
  vmAssert(classType(classOop) == fixedSizeClass);
  oop o = allocPointers(classOop, 4 * classFixedFields(classOop), hasPtrsBit, nilOop());
  vmAssert(o == nonOop || objHasValidWeaknessProperties(o));
  return o;
}

oop allocVSObj(oop classOop, q32 numElements) {
  vmAssert(classType(classOop) == variableSizeClass && numElements <= maxIndexableElements);
  if (numElements > maxIndexableElements) return nonOop;
  if (!classHasPtrs(classOop)) return allocBytes(classOop, numElements, 0);
  oopUInt flags = hasPtrsBit | (classIsWeak(classOop) ? isGCSpecialBit : 0);
  oop o = allocPointers(classOop, 4 * (classFixedFields(classOop) + numElements), flags, nilOop());
  vmAssert(o == nonOop || objHasValidWeaknessProperties(o));
  return o;
}

oop allocVSObjInFixedSpace(oop classOop, q32 numElements) {
  if (classHasPtrs(classOop) || numElements > maxIndexableElements) return nonOop;
  return allocInFixedSpace(classOop, oopInt(numElements), 0, 0);
}

// Weakness bits of a pointer copy, from its class's format.
static oopUInt copyWeaknessBits(oop cls) {
  if (classIsEphemeron(cls)) return isGCSpecialBit | isEphemeronNotWeakBit;
  if (classIsWeak(cls)) return isGCSpecialBit;
  return 0;
}

oop createShallowCopyOf(oop master) {
  if (!oopIsObj(master)) return nonOop;
  oop cls = objClassTag(master);
  if (classTagIsIndex(cls)) return nonOop;
  q32 bytes = objDataSize(master);
  bool ptrs = objHasPtrs(master);
  oopUInt flags = ptrs ? hasPtrsBit | copyWeaknessBits(cls) : 0;
  oop copy = allocInline(cls, bytes, flags, 1, allocSmallObj);
  if (copy == nonOop) return nonOop;
  const oop *from = objOopPtr(master);
  oop *to = objOopPtr(copy);
  for (q32 i = 0, n = (bytes + 3) / 4; i < n; ++i) to[i] = from[i];
  if (ptrs) storeCheckWholeObj(copy);
  return copy;
}

oop shrinkOrCopyPtrObj(oop obj, q32 newSlotSize) {
  q32 slots = objOopDataSlots(obj);
  if (slots == newSlotSize) return obj;
  if (slots < newSlotSize) return nonOop;
  if (objIsNew(obj)) return shrinkOrCopyNewObj(obj, newSlotSize);
  memUIndex excess = slots - newSlotSize;
  return shrinkOldObject(obj, excess, excess) ? obj : nonOop;
}

// ---- Primitives --------------------------------------------------------------------------

// A receiver whose slot 2 may be read as a format word: a pointer object
// with a real class word and a SmallInteger in slot 2.
static bool receiverHasFormat(oop cls) {
  return oopIsObj(cls) && !classTagIsIndex(objClassTag(cls)) && classFormatIsReadable(cls);
}

// The element count argument of 71, 460, 1040, 1045, 1046; false when it is
// not a SmallInteger from 0 to 268435456.
static bool elementCountOk(oop n, q32 *count) {
  if (!oopIsInt(n) || oopIntVal(n) < 0 || q32(oopIntVal(n)) > maxIndexableElements) return false;
  *count = q32(oopIntVal(n));
  return true;
}

static oop primNew(oop cls) {
  if (!receiverHasFormat(cls) || classIsIndexable(cls)) FAIL_PRIM(primErrInappropriate, 0);
  oopUInt flags = hasPtrsBit | (classIsEphemeron(cls) ? isGCSpecialBit | isEphemeronNotWeakBit : 0);
  q32 bytes = 4 * classFixedFields(cls);
  oop o = allocPointers(cls, bytes, flags, 1);
  if (o == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  fillWords(o, bytes / 4, nilOop());
  return o;
}

static oop primNewWithArg(oop cls, oop n) {
  if (!receiverHasFormat(cls) || !classIsIndexable(cls)) FAIL_PRIM(primErrInappropriate, 1);
  q32 count;
  if (!elementCountOk(n, &count)) FAIL_PRIM(primErrBadArgument, 1);
  if (!classHasPtrs(cls)) {
    oop o = allocBytes(cls, count, 1);
    if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, cSignedToOop(count), 1);
    fillWords(o, (count + 3) / 4, 0);
    return o;
  }
  q32 bytes = 4 * (classFixedFields(cls) + count);
  oop o = allocPointers(cls, bytes, hasPtrsBit, 1);
  if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, cSignedToOop(bytes), 1);
  if (classIsWeak(cls)) objSetMiscBits(o, isGCSpecialBit);
  fillWords(o, bytes / 4, nilOop());
  return o;
}

// Images of type 9 with subtype 2 or less mark weak classes differently:
// their weak collections carry the plain pointer format.
static bool imageHasOldWeakFormat() {
  return imageLayout.imageType == 9 && imageLayout.imageSubType <= 2;
}

static oop primNewWeakWithArg(oop cls, oop n) {
  if (!receiverHasFormat(cls)) FAIL_PRIM(primErrInappropriate, 1);
  q32 kindBits = classIndexableBit | classPointersBit | classWeakBit | classEphemeronBit;
  q32 weakKind = classIndexableBit | classPointersBit | classWeakBit;
  q32 kind = classFormat(cls) & kindBits;
  if (kind != weakKind) {
    if (!(imageHasOldWeakFormat() && kind == (classIndexableBit | classPointersBit)))
      FAIL_PRIM(primErrInappropriate, 1);
  }
  q32 count;
  if (!elementCountOk(n, &count)) FAIL_PRIM(primErrBadArgument, 1);
  if (kind != weakKind)
    objSetSlotNoCheck(cls, classFormatSlot, oopFromInt(oopInt(classFormat(cls) | classWeakBit)));
  q32 bytes = 4 * (classFixedFields(cls) + count);
  oop o = allocPointers(cls, bytes, hasPtrsBit | isGCSpecialBit, 1);
  if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, cSignedToOop(bytes), 1);
  fillWords(o, bytes / 4, nilOop());
  return o;
}

static oop primObjectShallowCopy(oop rcvr) {
  if (oopIsImm(rcvr)) return rcvr;
  oop copy = createShallowCopyOf(rcvr);
  if (copy == nonOop) FAIL_PRIM_WITH(primErrNoMemory, cSignedToOop(objDataSize(rcvr)), 0);
  return copy;
}

static bool isIndexableByteClass(oop cls) {
  return receiverHasFormat(cls) && classIsIndexable(cls) && !classHasPtrs(cls);
}

// 1040 and 1045: byte instances whose data lie in fixed space.
static oop newInFixedSpace(oop cls, oop n, bool zeroFill) {
  if (!isIndexableByteClass(cls)) FAIL_PRIM(primErrInappropriate, 1);
  q32 count;
  if (!elementCountOk(n, &count)) FAIL_PRIM(primErrBadArgument, 1);
  oop o = allocInFixedSpace(cls, oopInt(count), 0, 1);
  if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, n, 1);
  if (zeroFill) fillWords(o, (count + 3) / 4, 0);
  return o;
}

static oop primNewInFixedSpaceWithArg(oop cls, oop n) { return newInFixedSpace(cls, n, true); }
static oop primRawNewInFixedSpaceWithArg(oop cls, oop n) { return newInFixedSpace(cls, n, false); }

static oop primObjectDataIsFixed(oop rcvr) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  return boolOop(objDataImmobile(rcvr));
}

static oop primAddressOfFixedObject(oop rcvr) {
  if (oopIsImm(rcvr) || !objDataImmobile(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  q32 address = objDataPtr(rcvr);
  oop answer = cUnsignedToOop(address);
  if (answer == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  return answer;
}

static oop primRawNewWithArg(oop cls, oop n) {
  if (!isIndexableByteClass(cls)) FAIL_PRIM(primErrInappropriate, 1);
  q32 count;
  if (!elementCountOk(n, &count)) FAIL_PRIM(primErrBadArgument, 1);
  oop o = allocInline(cls, count, 0, 1, allocSmallObj);
  if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, n, 1);
  return o;
}

void initAllocationPrims() {
  addCPrimitive(70, primNew, 0);
  addCPrimitive(71, primNewWithArg, 1);
  addCPrimitive(460, primNewWeakWithArg, 1);
  addCPrimitive(532, primObjectShallowCopy, 0);
  addCPrimitive(1040, primNewInFixedSpaceWithArg, 1);
  addCPrimitive(1041, primObjectDataIsFixed, 0);
  addCPrimitive(1044, primAddressOfFixedObject, 0);
  addCPrimitive(1045, primRawNewInFixedSpaceWithArg, 1);
  addCPrimitive(1046, primRawNewWithArg, 1);
}
