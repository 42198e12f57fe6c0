// The collectors' test heap: the scavenger's heap with a native-method zone
// (the global collector borrows it as its weak list), the collector's
// registry slots, perm space marked as the loader leaves it, the old root
// Array held by a run-time registry slot, and a census of the instances of
// a test class (an object counted there exists; one freed is gone).
#pragma once
#include "mman/mmGarbage.h"
#include "mman/mmGarbagePrims.h"
#include "mman/mmSearch.h"
#include "mman/scavengeFixture.h"
#include "support/testZone.h"

#include <vector>

class GarbageTest : public ScavengeTest {
protected:
  int savedTemp1 = -1, keeperSlot = -1;
  oop cellClass = 0;  // Cell: slot 0 an id, slot 1 a reference
  // The fixture's own oops: an Array in a registry slot keeps them alive,
  // and as a global collection compacts the object table they are read
  // back from it afterwards.
  std::vector<oop *> tracked;

  void SetUp() override {
    setUpTestZone();  // first: it starts the primitive table afresh
    ScavengeTest::SetUp();
    initGarbagePrims();
    savedTemp1 = temp1RegisteredOopX;
    temp1RegisteredOopX = allocSysOopSlot();
    cellClass = heap.makeClass("Cell", heap.objectClass, fmtPointers | 2);
    for (oop *p : {&heap.nil, &heap.trueObj, &heap.falseObj, &heap.metaclassClass, &heap.objectClass,
                   &heap.undefinedClass, &heap.arrayClass, &heap.byteStringClass, &heap.byteArrayClass,
                   &heap.twoByteStringClass, &heap.symbolClass, &heap.weakArrayClass, &heap.ephemeronClass,
                   &heap.pointClass, &heap.smallIntegerClass, &heap.characterClass, &heap.largePositiveClass,
                   &heap.largeNegativeClass, &heap.methodContextClass, &heap.blockContextClass,
                   &heap.wordArrayClass, &heap.errorTable, &roots, &tombstone, &semaphoreClass, &idWeakClass,
                   &ephemeron3Class, &cellClass})
      tracked.push_back(p);
    keeperSlot = registerNewSysOop(heap.array(fixtureOld, keeperSlots));
    markPermSpace(true);
    installSemaphore();
    keepTracked();
  }
  static constexpr q32 keeperSlots = 64;
  oop keeper() const { return sysOop(keeperSlot); }
  // Tracks one more oop of a test; call before its first collection.
  void track(oop *p) {
    tracked.push_back(p);
    keepTracked();
  }
  void TearDown() override {
    markListSlotsLimit = weakListSlotsLimit = maxOopUInt;
    temp1RegisteredOopX = savedTemp1;
    ScavengeTest::TearDown();
  }

  // A collection; the roots Array may have moved.
  bool collect(bool global = false) {
    keepTracked();
    return afterCollection(markSweepAndCompact(global)); }
  PrimOutcome collectByPrimitive(q32 prim) {
    keepTracked();
    // An immediate receiver: the answer from C is no root of the collection.
    PrimOutcome r = callPrimitive(prim, oopFromInt(42), {});
    afterCollection(true);
    return r;
  }

  void keepTracked() {
    for (q32 i = 0; i < tracked.size(); i++) objStoreSlot(keeper(), i, *tracked[i]);
  }
  bool afterCollection(bool ok) {
    heap.registry = sysOopRegistryOop;
    for (q32 i = 0; i < tracked.size(); i++) *tracked[i] = objSlot(keeper(), i);
    clearRequest(scavengeRequest);
    return ok;
  }

  oop cell(FixtureRegion r, int id, oop ref) {
    oop c = r == fixtureNew ? newObj(cellClass, 8) : heap.ptrObj(r, cellClass, 2);
    objStoreSlot(c, 0, oopFromInt(id));
    objStoreSlot(c, 1, ref);
    return c;
  }
  static int cellId(oop c) { return oopIntVal(objSlot(c, 0)); }
  static oop cellRef(oop c) { return objSlot(c, 1); }

  // (Counting only, the scan answers the count negated.)
  static oopInt census(oop cls) {
    return -scanObjectMemory(cls, [](oop criterion, oop candidate) { return objClassTag(candidate) == criterion; },
                            0, 0);
  }
};
