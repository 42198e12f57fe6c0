// Instance creation and the routing of allocation requests among the spaces.
#include "mman/mmAlloc.h"

#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "stack/flavour.h"

#include <cstring>
#include <cwchar>

// ---- Routing -----------------------------------------------------------------

oop allocSmallObj(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  // The assertion bars requests during a scavenge. nonOop means a space could not serve the
  // request, so each later space is tried only after the one before it failed, and the caller
  // still gets nonOop when the last one fails too.
  vmAssert(!scavengeInProgress);
  oop o = allocInNewSpace(clssTag, dataSize, flagWord, initVal);
  // Only an object without hasPtrsBit may go to large space; a pointer object that does not fit in
  // new space goes straight to old space.
  if (o == nonOop && !(flagWord & hasPtrsBit)) o = allocInLargeSpace(clssTag, dataSize, flagWord, initVal);
  if (o == nonOop) o = allocInOldSpace(clssTag, dataSize, flagWord, initVal, false);
  return o;
}

// Same order as for a small pointer object, new space and then old. Large space is left out
// because the data here are pointers.
oop allocLargePointerObj(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  vmAssert(!scavengeInProgress);
  oop o = allocInNewSpace(clssTag, dataSize, flagWord, initVal);
  if (o == nonOop) o = allocInOldSpace(clssTag, dataSize, flagWord, initVal, false);
  return o;
}

// The order is turned round for big byte data: large space first, so that eden is not filled by
// one body, then new space, with old space as the last resort.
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

// The size chooses only the fallback. Eden is tried inline first for a pointer object of any size.
oop allocPointers(oop cls, q32 bytes, oopUInt flagWord, oop initVal) {
  return allocInline(cls, bytes, flagWord, initVal, bytes <= smallObjectBytes ? allocSmallObj : allocLargePointerObj);
}

// Unlike allocPointers, a body above smallObjectBytes does not try eden inline but starts at large
// space. A flag word of 0 marks the object as holding no pointers.
oop allocBytes(oop cls, q32 bytes, oop initVal) {
  if (bytes <= smallObjectBytes) return allocInline(cls, bytes, 0, initVal, allocSmallObj);
  return allocLargeByteObj(cls, oopInt(bytes), 0, initVal);
}

// A long body is filled by the C library's wide-character fill, whose
// vector loops store many words at a time (a wchar_t is a 32-bit word on
// this host); a short one word by word, cheaper than the call.
void fillWords(oop o, q32 words, oop value) {
  static_assert(sizeof(wchar_t) == sizeof(oop));
  constexpr q32 shortBody = 16;
  oop *p = objOopPtr(o);
  // 15 words still go through the loop; 16 are the first to go to wmemset.
  if (words < shortBody) {
    for (q32 i = 0; i < words; ++i) p[i] = value;
    return;
  }
  wmemset(reinterpret_cast<wchar_t *>(p), wchar_t(value), words);
}

// ---- Class kinds -----------------------------------------------------------------

// A plausible pointer object with at least [slots] slots.
static bool isPointerObjWithSlots(oop o, q32 slots) {
  return oopIsObj(o) && !classTagIsIndex(objClassTag(o)) && objHasPtrs(o) && objDataSize(o) >= 4 * slots;
}

// Accepts a class whose metaclass is an instance of a subclass of the usual metaclass class. That
// class is found as the class of Array's class, and the superclass chain is climbed from the class
// of [classOop]'s metaclass until it turns up or nil ends the chain.
bool classCheckIfMetaclassHasSubclasses(oop classOop) {
  if (!oopIsObj(classOop) || classTagIsIndex(objClassTag(classOop))) return false;
  oop meta = objClassTag(classOop);
  if (!oopIsObj(meta) || classTagIsIndex(objClassTag(meta))) return false;
  oop array = sysOop(arrayClassX);
  if (!oopIsObj(array) || !oopIsObj(objClassTag(array))) return false;
  oop k = objClassTag(objClassTag(array));
  oop nil = nilOop();
  q32 guard = 0;
  // The guard ends the walk on a chain that loops back on itself, which would never reach nil.
  for (oop c = objClassTag(meta); c != nil && guard < 100000; ++guard) {
    if (c == k) return true;
    // Checked before the superclass slot is read, since a damaged chain may lead to something that
    // is no pointer object.
    if (!isPointerObjWithSlots(c, 1)) return false;
    c = objSlot(c, classSuperclassSlot);
  }
  return false;
}

int classType(oop classOop) {
  // The object must be long enough to include the format slot: one with exactly classFormatSlot
  // slots is refused.
  if (!isPointerObjWithSlots(classOop, classFormatSlot + 1)) return notAClass;
  oop meta = objClassTag(classOop);
  if (!oopIsObj(meta) || classTagIsIndex(objClassTag(meta))) return notAClass;
  oop array = sysOop(arrayClassX);
  // The common case needs one comparison; the superclass walk runs only when it fails.
  bool isClass = oopIsObj(array) && oopIsObj(objClassTag(array)) &&
                 objClassTag(meta) == objClassTag(objClassTag(array));
  if (!isClass && !classCheckIfMetaclassHasSubclasses(classOop)) return notAClass;
  return classIsIndexable(classOop) ? variableSizeClass : fixedSizeClass;
}

bool isInstantiableClass(oop cls) {
  return oopIsObj(cls) && !classTagIsIndex(objClassTag(cls)) && classFormatIsReadable(cls) && isEngineClass(cls);
}

// ---- Creators ------------------------------------------------------------------------

// The callers have told the class's kind already; classType walks the class
// and its metaclass, so only the assertion flavour checks it again here.
oop allocFSObj(oop classOop) {
  if constexpr (checksAlways) vmAssert(classType(classOop) == fixedSizeClass);
  oop o = allocPointers(classOop, 4 * classFixedFields(classOop), hasPtrsBit, nilOop());
  vmAssert(o == nonOop || objHasValidWeaknessProperties(o));
  return o;
}

oop allocVSObj(oop classOop, q32 numElements) {
  if constexpr (checksAlways) vmAssert(classType(classOop) == variableSizeClass);
  // Too many elements is a refusal callers report, not a broken invariant.
  if (numElements > maxIndexableElements) return nonOop;
  // For a class without pointers an element is one byte, so the count is the byte size and the
  // body starts as zeros.
  if (!classHasPtrs(classOop)) return allocBytes(classOop, numElements, 0);
  oopUInt flags = hasPtrsBit | (classIsWeak(classOop) ? isGCSpecialBit : 0);
  // Named fields come before the elements: 2 fixed fields and 3 elements make 4 * 5 = 20 bytes,
  // all slots starting as nil.
  oop o = allocPointers(classOop, 4 * (classFixedFields(classOop) + numElements), flags, nilOop());
  vmAssert(o == nonOop || objHasValidWeaknessProperties(o));
  return o;
}

oop allocVSObjWithBytes(oop classOop, const void *bytes, q32 count) {
  if constexpr (checksAlways) vmAssert(classType(classOop) == variableSizeClass);
  if (classHasPtrs(classOop) || count > maxIndexableElements) return nonOop;
  oop o = allocBytes(classOop, count, 1);
  if (o == nonOop) return nonOop;
  q8 *body = objBytePtr(o);
  // Clears the last, partly used word before the copy. With 6 bytes, bytes 4 to 7 are zeroed and
  // the copy then fills 0 to 5, leaving 6 and 7 zero; in the other order bytes 4 and 5 would be
  // lost.
  if (count % 4) memset(body + (count & ~3u), 0, 4);
  if (count > 0) memcpy(body, bytes, count);
  return o;
}

// Takes byte classes only and tries no other space when fixed space fails.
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

// Weakness bits come from the class, not from the master's header. An immediate, or an object
// whose class tag is an index, answers nonOop.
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
  // Rounds up to whole words: a 6-byte body copies 2 words, padding included.
  for (q32 i = 0, n = (bytes + 3) / 4; i < n; ++i) to[i] = from[i];
  // The loop stores without a store check, so the whole copy is checked afterwards, in case it
  // lies in old space and refers to new objects.
  if (ptrs) storeCheckWholeObj(copy);
  return copy;
}

// Only shrinks: an equal size answers [obj] itself and a larger one nonOop. Callers must go on
// with the answer rather than [obj]. An old object is cut in place, so going from 10 slots to 7
// gives up 3.
oop shrinkOrCopyPtrObj(oop obj, q32 newSlotSize) {
  q32 slots = objOopDataSlots(obj);
  if (slots == newSlotSize) return obj;
  if (slots < newSlotSize) return nonOop;
  if (objIsNew(obj)) return shrinkOrCopyNewObj(obj, newSlotSize);
  memUIndex excess = slots - newSlotSize;
  return shrinkOldObject(obj, excess, excess) ? obj : nonOop;
}

// ---- Recycling ----------------------------------------------------------------------------

// Gives an old object's data back to where they lie.
static void releaseOldObjData(oop o) {
  if (objDataPtr(o) == 0) return;
  // Special values of the size field tell which space holds the data; any other value means an
  // ordinary body, freed only if it is not empty and lies at or above oldPermSpaceBoundary.
  switch (objSizeField(o)) {
  case sizeLargeSpaceVal: reRegisterLargeObj(o, nonOop); return;
  case sizeFixedSpaceVal: reRegisterFixedObj(o, nonOop); return;
  case sizeHandleSpaceVal: return;
  default:
    if (objDataPtr(o) >= oldPermSpaceBoundary && objOopBodySlots(o) > 0) freeOldData(objBodyPtr(o), objOopBodySlots(o));
  }
}

void recycleObj(oop o) {
  if (objIsNew(o)) {
    recycleNewObj(o);
    return;
  }
  if (objIsPerm(o)) {
    recyclePermObj(o);
    return;
  }
  // Must come first: it reads the size field and data pointer that both paths below overwrite.
  releaseOldObjData(o);
  otEntry *e = oteOf(o);
  // Such an entry may still be reached through its mark or objInRt state, so it is not threaded
  // for reuse. It stays an object, with ByteArray as its class, no data and its size and weakness
  // bits cleared.
  if (objIsMarked(o) || objInRt(o)) {
    objStoreClass(o, sysOop(byteArrayClassX));
    e->misc &= ~(miscSizeBits | isGCSpecialBit | isEphemeronNotWeakBit);
    e->ptr = 0;
    vmDeepAssert(1, objOk(o));
    return;
  }
  e->classOop = 0;
  // The pointer field now links to the previous head of the free entries, so the entry freed last
  // becomes the first in the list.
  e->ptr = oldSpaceSegs.firstThreadedOtEntry;
  oldSpaceSegs.firstThreadedOtEntry = o;
  oldSpaceSegs.numThreadedOtEntries++;
}
