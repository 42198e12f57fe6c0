// The scavenger's test heap: the object-model fixture on the real spaces,
// with a tombstone, a finalization queue made as the loader makes it, a
// semaphore class and the weakness primitives registered, an old root
// Array whose slots keep new objects alive, and the heap checkers that must
// hold between scavenges.
#pragma once
#include "mman/mmFinal.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObjCheck.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/primsFixture.h"
#include "stack/requests.h"
#include "mman/mmFinalPrims.h"

class ScavengeTest : public PrimsTest {
protected:
  static constexpr q32 rootSlots = 64;
  oop roots = 0, tombstone = 0, semaphoreClass = 0, idWeakClass = 0, ephemeron3Class = 0;

  void SetUp() override {
    PrimsTest::SetUp();
    initFinalizationPrims();
    initScavengePrims();
    semaphoreClass = heap.makeClass("Semaphore", heap.objectClass, fmtPointers | 3);
    objSetSlotNoCheck(heap.registry, semaphoreClassX, semaphoreClass);
    idWeakClass = heap.makeClass("IdWeak", heap.arrayClass, fmtPointers | fmtIndexable | fmtWeak | 1);
    ephemeron3Class = heap.makeClass("Ephemeron3", heap.objectClass, fmtPointers | fmtEphemeron | 3);
    tombstone = heap.ptrObj(fixtureOld, heap.objectClass, 0);
    registerSysOop(tombstone, weakRefTombstoneOopX);
    registerSysOop(heap.nil, finalQueueOopX);
    initFinalQueue();
    roots = heap.array(fixtureOld, rootSlots);
    initScavenger(40960);
    clearAllRequests();
  }
  void TearDown() override {
    resetFinalQueue();
    scavengeSemaphoreX = -1;
    tenureToShrinkRememberedTable = false;
    clearAllRequests();
    PrimsTest::TearDown();
  }

  oop newObj(oop cls, q32 bytes, q32 flags = hasPtrsBit) {
    oop o = allocInNewSpace(cls, oopInt(bytes), flags, (flags & hasPtrsBit) ? heap.nil : 0);
    EXPECT_NE(o, nonOop);
    return o;
  }
  oop newArray(q32 slots) { return newObj(heap.arrayClass, 4 * slots); }
  oop newWeak(q32 slots) { return newObj(heap.weakArrayClass, 4 * slots, hasPtrsBit | isGCSpecialBit); }
  oop newEphemeron(oop key, oop value) {
    oop e = newObj(heap.ephemeronClass, 8, hasPtrsBit | isGCSpecialBit | isEphemeronNotWeakBit);
    objSetSlotNoCheck(e, 0, key);
    objSetSlotNoCheck(e, 1, value);
    return e;
  }
  oop oldArray(q32 slots) {
    oop o = allocInOldSpace(heap.arrayClass, oopInt(4 * slots), hasPtrsBit, heap.nil, false);
    EXPECT_NE(o, nonOop);
    return o;
  }

  void setRoot(q32 i, oop v) { objStoreSlot(roots, i, v); }
  oop root(q32 i) const { return objSlot(roots, i); }

  // Where a scavenge left a new object, read from its old entry right after
  // the scavenge (the vacated areas are not reused before the next one).
  static bool survived(oop oldOop) { return objIsForwarded(oldOop); }
  static oop movedTo(oop oldOop) { return objForwardingPtr(oldOop); }

  // The end sentinel written after a scavenge overwrites the first word of
  // eden, so tests that read forwarding start eden with a dead object.
  void padEden() { newArray(1); }

  // Every checker of the remembered tables and the spaces.
  static ::testing::AssertionResult heapChecks() {
    writeBackOldSpace();
    if (!rtOk(false)) return ::testing::AssertionFailure() << "rtOk";
    if (!oldRtOk()) return ::testing::AssertionFailure() << "oldRtOk";
    if (!newSpaceOk(true)) return ::testing::AssertionFailure() << "newSpaceOk";
    if (!objectMemoryOk(true)) return ::testing::AssertionFailure() << "objectMemoryOk";
    return ::testing::AssertionSuccess();
  }

  // The queue's entries, oldest first.
  static std::vector<oop> queued() {
    std::vector<oop> v;
    for (q32 p = finalQueue.firstSlot; p < finalQueue.firstFreeSlot; p += 4) v.push_back(*hostPtrTo<oop>(p));
    return v;
  }
  // Empties the queue the way the image does, through primitive 301.
  std::vector<oop> drainQueue() {
    if (finalSemaphoreX < 0) installSemaphore();
    std::vector<oop> v;
    for (;;) {
      PrimOutcome r = callPrimitive(301, heap.nil, {});
      if (r.failed || r.answer == heap.nil) break;
      v.push_back(r.answer);
    }
    return v;
  }
  oop installSemaphore() {
    oop s = heap.ptrObj(fixtureOld, semaphoreClass, 3);
    PrimOutcome r = callPrimitive(300, heap.nil, {s});
    EXPECT_FALSE(r.failed);
    return s;
  }
};
