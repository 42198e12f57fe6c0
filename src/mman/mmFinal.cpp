// The finalization queue's structure and its binding at load.  The queue
// area is the indexed part of a weak object; entries lie from firstSlot up
// to firstFreeSlot and every other slot of the area holds nil.
#include "mman/mmFinal.h"

#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"

#include <algorithm>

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
  // Mid-scavenge a copied object's class may already have moved.
  if (scavengeInProgress && oopIsObj(tag) && objIsNew(tag) && objIsForwarded(tag)) tag = objForwardingPtr(tag);
  if (classTagIsIndex(tag)) return true;
  if (objIsGCSpecial(ooop)) {
    CHECK_OK(objHasPtrs(ooop));
    if (objIsEphemeronNotWeak(ooop)) CHECK_OK(classIsEphemeron(tag));
    else CHECK_OK(classIsWeak(tag));
  } else {
    CHECK_OK(!objIsEphemeronNotWeak(ooop) || objHasPtrs(ooop));  // shapeFixedBit
    CHECK_OK(!classIsWeak(tag));
  }
  return true;
}

// ---- Filling the queue -----------------------------------------------------

oop finalQueueObj() { return sysOop(finalQueueOopX); }
bool finalQueueIsBound() { return finalQueue.boundary != 0 && oopIsObj(finalQueueObj()); }
oop *finalQueueWord(q32 p) { return hostPtrTo<oop>(p); }

namespace {

memUIndex freeQueueSlots() { return (finalQueue.boundary - finalQueue.firstFreeSlot) / 4; }

// Entries move down before the queue grows; it grows only while a
// semaphore is installed, by half the backlog and at least [n].
void makeRoomOnFinalQueue(memUIndex n) {
  if (finalQueue.firstSlot > finalQueue.baseSlot) {
    shiftFinalQueueEntries();
    return;
  }
  oop semaphore = finalSemaphore();
  if (semaphore == nonOop || semaphore == nilOop()) return;
  memUIndex most = std::max(n, (finalQueueEntryCount() + 1) / 2);
  if (growOldObject(finalQueueObj(), most, n) > 0) updateFinalQueuePtrs(false);
}

void appendToQueue(oop objOop) {
  storeCheck(finalQueueObj(), objOop);
  *finalQueueWord(finalQueue.firstFreeSlot) = objOop;
  finalQueue.firstFreeSlot += 4;
}

}  // namespace

oop finalSemaphore() { return finalSemaphoreX < 0 ? nonOop : sysOop(finalSemaphoreX); }

void addToFinalQueue(oop objOop) {
  // A weak record of the engine's own (the loan) is never handed out.
  if (objIsPrivateSysOop(objOop)) return;
  if (fqOverflow != 0 || !finalQueueIsBound()) {
    fqOverflow++;
    return;
  }
  if (freeQueueSlots() == 0) makeRoomOnFinalQueue(1);
  if (freeQueueSlots() == 0) {
    fqOverflow++;
    return;
  }
  appendToQueue(objOop);
}

bool reserveOnEphemeronQueue(memIndex newSlotsNeeded) {
  memUIndex n = memUIndex(std::max(newSlotsNeeded, memIndex(0)));
  if (!finalQueueIsBound()) {
    fqOverflow = oopInt(n);
    return n == 0;
  }
  if (finalQueue.firstSlot > finalQueue.baseSlot) shiftFinalQueueEntries();
  if (freeQueueSlots() < n) makeRoomOnFinalQueue(n);
  if (freeQueueSlots() >= n) return true;
  fqOverflow = oopInt(n - freeQueueSlots());
  return false;
}

void addToEphemeronQueue(oop objOop) {
  appendToQueue(objOop);
  objClearMiscBits(objOop, isGCSpecialBit | isEphemeronNotWeakBit);
}

void shrinkFinalQueue() {
  if (!finalQueueIsBound()) return;
  shiftFinalQueueEntries();
  constexpr memUIndex neverShrunkSlots = 256, keptFreeSlots = 250;
  memUIndex bodySlots = objOopDataSlots(finalQueueObj()), free = freeQueueSlots();
  if (bodySlots <= neverShrunkSlots || bodySlots / 4 >= free) return;
  if (shrinkOldObject(finalQueueObj(), free - keptFreeSlots, free - keptFreeSlots) > 0) updateFinalQueuePtrs(false);
}

oop *objReallyInFinalQueue(oop ooop) {
  for (q32 p = finalQueue.firstSlot; p < finalQueue.firstFreeSlot; p += 4)
    if (*finalQueueWord(p) == ooop) return finalQueueWord(p);
  return nullptr;
}
