// The finalization queue's structure and its binding at load.  The queue
// area is the indexed part of a weak object; entries lie from firstSlot up
// to firstFreeSlot and every other slot of the area holds nil.
#include "mman/mmFinal.h"

#include "mman/mmLoad.h"
#include "mman/mmObj.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRelocate.h"

finalQueueS finalQueue;
oopInt fqOverflow;
oopInt finalSemaphoreX = -1;

namespace {

constexpr q32 createdQueueBytes = 100;

void bindQueueObject(oop q, memUIndex entries, memUIndex fromBase) {
  q32 body = objDataPtr(q);
  finalQueue.baseSlot = body + 4 * classFixedFields(objClass(q));
  finalQueue.firstSlot = finalQueue.baseSlot + 4 * fromBase;
  finalQueue.firstFreeSlot = finalQueue.firstSlot + 4 * entries;
  finalQueue.boundary = body + ((objDataSize(q) + 3) & ~q32(3));
}

// A usable queue object: a loaded pointer object whose class is an object
// with no more named fields than the body has slots.
bool queueShapeOk(oop q) {
  if (!oopIsObj(q) || !oopIsLoadedEntry(q) || !objHasPtrs(q) || objIsHybridContext(q)) return false;
  oop cls = objClass(q);
  if (!oopIsObj(cls) || !oopIsLoadedEntry(cls) || !classFormatIsReadable(cls)) return false;
  return classFixedFields(cls) <= objOopDataSlots(q);
}

// The class of a queue made at load: a weak pointer class (the registry's
// check at load saw to that) whose named fields leave room for entries.
bool createdQueueClassOk(oop cls) {
  return classIsWeak(cls) && classHasPtrs(cls) && 4 * classFixedFields(cls) < createdQueueBytes;
}

}  // namespace

void initFinalQueue() {
  oop q = sysOop(finalQueueOopX);
  if (q == nilOop()) {
    oop cls = sysOop(weakArrayClassX);
    if (!createdQueueClassOk(cls)) {
      loadFailed("Bad oop contained in image", 0xB400);
      return;
    }
    q = allocInOldSpace(cls, createdQueueBytes, hasPtrsBit | isGCSpecialBit, nilOop(), true);
    if (q == nonOop) {
      loadFailed("Unable to create finalization queue.", 0xB406);
      return;
    }
    registerSysOop(q, finalQueueOopX);
  } else if (!queueShapeOk(q)) {
    loadFailed("Bad oop contained in image", 0xB400);
    return;
  }
  bindQueueObject(q, 0, 0);
  q32 p = finalQueue.firstSlot;
  while (p < finalQueue.boundary && *hostPtrTo<oop>(p) != nilOop()) p += 4;
  finalQueue.firstFreeSlot = p;
  fqOverflow = 0;
}

void updateFinalQueuePtrs(bool) {
  oop q = sysOop(finalQueueOopX);
  memUIndex entries = finalQueueEntryCount();
  memUIndex fromBase = (finalQueue.firstSlot - finalQueue.baseSlot) / 4;
  bindQueueObject(q, entries, fromBase);
}

void shiftFinalQueueEntries() {
  if (finalQueue.firstSlot <= finalQueue.baseSlot) return;
  oop *base = hostPtrTo<oop>(finalQueue.baseSlot);
  oop *first = hostPtrTo<oop>(finalQueue.firstSlot);
  memUIndex k = finalQueueEntryCount();
  for (memUIndex i = 0; i < k; i++) base[i] = first[i];
  q32 oldFirst = finalQueue.firstSlot, oldFree = finalQueue.firstFreeSlot;
  finalQueue.firstSlot = finalQueue.baseSlot;
  finalQueue.firstFreeSlot = finalQueue.baseSlot + 4 * k;
  oop nil = nilOop();
  for (q32 p = finalQueue.firstFreeSlot > oldFirst ? finalQueue.firstFreeSlot : oldFirst; p < oldFree; p += 4)
    *hostPtrTo<oop>(p) = nil;
}

memUIndex finalQueueEntryCount() { return (finalQueue.firstFreeSlot - finalQueue.firstSlot) / 4; }

void resetFinalQueue() {
  finalQueue = {};
  fqOverflow = 0;
  finalSemaphoreX = -1;
}

bool objHasValidWeaknessProperties(oop ooop) {
  oop tag = objClassTag(ooop);
  if (classTagIsIndex(tag)) return true;
  if (objIsGCSpecial(ooop)) {
    CHECK_OK(objHasPtrs(ooop));
    if (objIsEphemeronNotWeak(ooop)) CHECK_OK(classIsEphemeron(tag));
    else CHECK_OK(classIsWeak(tag));
  } else {
    CHECK_OK(!objIsEphemeronNotWeak(ooop));
    CHECK_OK(!classIsWeak(tag));
  }
  return true;
}

void initFinalizationPrims() {}
