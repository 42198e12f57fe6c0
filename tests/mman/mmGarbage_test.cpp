// The global collector: what survives across the spaces (with the mark
// list cut down to force overflow rescans), weak objects, ephemerons, perm
// space under both primitives, and the references that the compactions
// move.
#include "mman/garbageFixture.h"
#include "mman/mmObjCheck.h"
#include "support/assertReports.h"

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace {

// The objects of one heap: what the roots reach, and garbage that refers
// into the live part.  Garbage old objects sit below the live ones, so the
// object-table compaction moves the live entries.
struct Graph {
  oop oldA, newB, oldC, large, fixed;
};

class Garbage : public GarbageTest {
protected:
  oop largeClass = 0, fixedClass = 0;

  void SetUp() override {
    GarbageTest::SetUp();
    largeClass = heap.makeClass("Big", heap.objectClass, fmtIndexable);
    fixedClass = heap.makeClass("Pinned", heap.objectClass, fmtIndexable);
    track(&largeClass);
    track(&fixedClass);
  }

  Graph build() {
    for (int i = 0; i < 20; i++) cell(fixtureOld, 100 + i, heap.nil);            // old garbage
    oop g1 = cell(fixtureOld, 200, heap.nil), g2 = cell(fixtureOld, 201, g1);    // an old cycle
    objStoreSlot(g1, 1, g2);
    Graph g;
    g.large = allocInLargeSpace(largeClass, 5000, 0, 0);
    g.fixed = allocInFixedSpace(fixedClass, 64, 0, 0);
    allocInLargeSpace(largeClass, 6000, 0, 0);                                 // large garbage
    allocInFixedSpace(fixedClass, 32, 0, 0);                                   // fixed garbage
    g.oldC = cell(fixtureOld, 3, g.large);
    g.newB = cell(fixtureNew, 2, g.oldC);
    g.oldA = cell(fixtureOld, 1, g.newB);
    setRoot(0, g.oldA);
    setRoot(1, g.fixed);
    oop dies = cell(fixtureOld, 300, heap.nil);
    cell(fixtureNew, 301, dies);                                               // new garbage
    cell(fixtureNew, 302, g.oldA);                                             // refers to the living
    return g;
  }

  // The live part as the roots show it after a collection.
  void expectLiveGraph() {
    oop a = root(0);
    ASSERT_EQ(objClassTag(a), cellClass);
    EXPECT_EQ(cellId(a), 1);
    oop b = cellRef(a);
    EXPECT_EQ(cellId(b), 2);
    oop c = cellRef(b);
    EXPECT_EQ(cellId(c), 3);
    EXPECT_EQ(objClassTag(cellRef(c)), largeClass);
    EXPECT_EQ(objDataSize(cellRef(c)), 5000u);
    EXPECT_EQ(objClassTag(root(1)), fixedClass);
    EXPECT_EQ(census(cellClass), 3);
    EXPECT_EQ(census(largeClass), 1);
    EXPECT_EQ(census(fixedClass), 1);
  }
};

TEST_F(Garbage, SurvivorsAreExactlyTheReachableWhateverTheMarkListRoom) {
  struct Case {
    const char *what;
    q32 markListSlots;
    bool overflows;
  };
  for (Case c : {Case{"unlimited", maxOopUInt, false}, Case{"one word", 1, true}, Case{"no room", 0, true}}) {
    SCOPED_TRACE(c.what);
    build();
    markListSlotsLimit = c.markListSlots;
    q32 overflowsBefore = numMarkStackOverflows;
    ASSERT_TRUE(collect());
    expectLiveGraph();
    EXPECT_EQ(numMarkStackOverflows > overflowsBefore, c.overflows);
    EXPECT_TRUE(noObjectsNeedScanning());
    EXPECT_TRUE(heapChecks());
    for (q32 i = 0; i < rootSlots; i++) setRoot(i, heap.nil);
    markListSlotsLimit = maxOopUInt;
    ASSERT_TRUE(collect());
    EXPECT_EQ(census(cellClass), 0);
    EXPECT_EQ(census(largeClass), 0);
    EXPECT_EQ(census(fixedClass), 0);
  }
}

// The deep checks run only where the heap is whole: halfway through the
// sweep of new space the survivors still name entries that the compaction
// has moved, and the dead ones name the dead.  No report through either
// collection, with every check level on.
TEST_F(Garbage, DeepChecksFindNoFaultInAHealthyCollection) {
  int savedDeep = dassertsOn;
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "ordinary");
    build();
    // New objects that only dead old ones name: they outlive the scavenge
    // and die in the sweep of new space.
    for (int i = 0; i < 10; i++) cell(fixtureOld, 600 + i, cell(fixtureNew, 500 + i, root(0)));
    dassertsOn = 3;
    bool collected = collect(global);
    dassertsOn = savedDeep;
    ASSERT_TRUE(collected);
    expectLiveGraph();
    for (q32 i = 0; i < rootSlots; i++) setRoot(i, heap.nil);
    ASSERT_TRUE(collect());
  }
}

TEST_F(Garbage, CompactionKeepsTheRememberedTablesAndNewSpaceReferencesUpToDate) {
  for (int i = 0; i < 30; i++) cell(fixtureOld, 100 + i, heap.nil);
  oop young = cell(fixtureNew, 7, heap.nil);
  oop oldHolder = cell(fixtureOld, 8, young);  // in the remembered table
  oop oldTarget = cell(fixtureOld, 9, heap.nil);
  oop perm = heap.ptrObj(fixturePerm, cellClass, 2);
  objStoreSlot(perm, 1, oldTarget);  // in the old remembered table, and the only referrer
  oop newToOld = cell(fixtureNew, 10, oldHolder);
  setRoot(0, newToOld);
  setRoot(1, perm);
  ASSERT_TRUE(collect());
  EXPECT_TRUE(heapChecks());
  oop holder = cellRef(root(0));
  EXPECT_EQ(cellId(holder), 8);
  EXPECT_TRUE(objInRt(holder));
  EXPECT_EQ(cellId(cellRef(holder)), 7);
  EXPECT_EQ(cellId(cellRef(perm)), 9);
  EXPECT_TRUE(objInOldRt(perm));
  EXPECT_EQ(census(cellClass), 5);
}

TEST_F(Garbage, PermSpaceIsKeptByTheOrdinaryCollectionAndCollectedByTheGlobalOne) {
  oop lonelyPerm = heap.ptrObj(fixturePerm, cellClass, 2);
  oop oldOnlyFromPerm = cell(fixtureOld, 5, heap.nil);
  objStoreSlot(lonelyPerm, 1, oldOnlyFromPerm);
  objSetMarked(lonelyPerm);
  PrimOutcome r = collectByPrimitive(138);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, oopFromInt(42));
  EXPECT_TRUE(objIsMarked(lonelyPerm));
  EXPECT_EQ(census(cellClass), 2);
  EXPECT_TRUE(heapChecks());

  q32 before = numGlobalGCs;
  r = collectByPrimitive(406);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(numGlobalGCs, before + 1);
  EXPECT_EQ(census(cellClass), 0);
  EXPECT_TRUE(objIsMarked(sysOopRegistryOop) || !objIsPerm(sysOopRegistryOop));
  EXPECT_TRUE(heapChecks());
}

TEST_F(Garbage, WeakSlotsOfDeadObjectsHoldTheTombstoneAndTheObjectIsQueuedOnce) {
  for (bool listFull : {false, true}) {
    SCOPED_TRACE(listFull ? "weak list full" : "weak list with room");
    weakListSlotsLimit = listFull ? 0 : maxOopUInt;
    oop weak = allocInOldSpace(idWeakClass, 16, hasPtrsBit | isGCSpecialBit, heap.nil, false);
    objStoreSlot(weak, 0, cell(fixtureOld, 1, heap.nil));  // named: strong
    objStoreSlot(weak, 1, cell(fixtureOld, 2, heap.nil));  // dies
    objStoreSlot(weak, 2, cell(fixtureNew, 3, heap.nil));  // dies
    oop kept = cell(fixtureOld, 4, heap.nil);
    objStoreSlot(weak, 3, kept);
    setRoot(0, weak);
    setRoot(1, kept);
    q32 overflows = numWeakObjectListOverflows;
    ASSERT_TRUE(collect());
    weak = root(0);
    EXPECT_EQ(cellId(objSlot(weak, 0)), 1);
    EXPECT_EQ(objSlot(weak, 3), root(1));
    std::vector<oop> q = drainQueue();
    if (listFull) {
      EXPECT_GT(numWeakObjectListOverflows, overflows);
      EXPECT_EQ(cellId(objSlot(weak, 1)), 2);
      EXPECT_EQ(cellId(objSlot(weak, 2)), 3);
      EXPECT_TRUE(q.empty());
      EXPECT_EQ(census(cellClass), 4);
    } else {
      EXPECT_EQ(objSlot(weak, 1), sysOop(weakRefTombstoneOopX));
      EXPECT_EQ(objSlot(weak, 2), sysOop(weakRefTombstoneOopX));
      EXPECT_EQ(q, std::vector<oop>{weak});
      EXPECT_EQ(census(cellClass), 2);
    }
    EXPECT_TRUE(heapChecks());
    for (q32 i = 0; i < rootSlots; i++) setRoot(i, heap.nil);
    weakListSlotsLimit = maxOopUInt;
    ASSERT_TRUE(collect());
    drainQueue();
  }
}

TEST_F(Garbage, EphemeronsFireOnlyWhenTheirKeysAreReachedThroughEphemeronsAlone) {
  enum Key { immediateKey, strongKey, keyOnlyThroughOwnValue, keyThroughOtherEphemeron };
  struct Case {
    const char *what;
    Key key;
    bool fires;
  };
  for (Case c : {Case{"immediate key", immediateKey, false}, Case{"key reachable", strongKey, false},
                 Case{"key only through its own value", keyOnlyThroughOwnValue, true},
                 Case{"key only through another fired ephemeron", keyThroughOtherEphemeron, true}}) {
    SCOPED_TRACE(c.what);
    oop key = c.key == immediateKey ? oopFromInt(5) : cell(fixtureOld, 1, heap.nil);
    oop value = cell(c.key == keyThroughOtherEphemeron ? fixtureNew : fixtureOld, 2,
                     c.key == keyOnlyThroughOwnValue ? key : heap.nil);
    oop e = newEphemeron(key, value);
    setRoot(0, e);
    if (c.key == strongKey) setRoot(1, key);
    if (c.key == keyThroughOtherEphemeron) {
      oop otherKey = cell(fixtureOld, 3, key);
      setRoot(2, newEphemeron(otherKey, otherKey));
    }
    ASSERT_TRUE(collect());
    oop after = root(0);
    std::vector<oop> q = drainQueue();
    EXPECT_EQ(objIsEphemeron(after), !c.fires);
    std::vector<oop> expected;
    if (c.fires) expected.push_back(after);
    if (c.key == keyThroughOtherEphemeron) expected.push_back(root(2));  // its key is its own value
    std::sort(q.begin(), q.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(q, expected);
    if (c.key != immediateKey) {
      EXPECT_EQ(cellId(objSlot(after, 0)), 1);
    }
    EXPECT_EQ(cellId(objSlot(after, 1)), 2);
    EXPECT_TRUE(heapChecks());
    for (q32 i = 0; i < rootSlots; i++) setRoot(i, heap.nil);
    ASSERT_TRUE(collect());
    drainQueue();
  }
}

TEST_F(Garbage, CompactionPrimitiveMovesBodiesButNoOop) {
  std::vector<oop> keep;
  for (int i = 0; i < 40; i++) {
    oop c = cell(fixtureOld, i, heap.nil);
    if (i % 3 == 0) keep.push_back(c);
  }
  for (size_t i = 0; i < keep.size(); i++) setRoot(q32(i), keep[i]);
  ASSERT_TRUE(collect());  // frees the others' bodies and entries
  std::vector<oop> kept;
  for (size_t i = 0; i < keep.size(); i++) kept.push_back(root(q32(i)));
  PrimOutcome r = callPrimitive(325, heap.trueObj, {});
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, heap.trueObj);
  for (size_t i = 0; i < kept.size(); i++) {
    EXPECT_EQ(root(q32(i)), kept[i]);
    EXPECT_EQ(cellId(kept[i]), int(3 * i));
  }
  EXPECT_TRUE(heapChecks());
}

TEST_F(Garbage, FlushNewSpacePrimitiveAnswersWhetherNewSpaceIsEmpty) {
  setRoot(0, cell(fixtureNew, 1, heap.nil));
  PrimOutcome r = callPrimitive(322, heap.nil, {});
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, heap.trueObj);
  EXPECT_FALSE(objIsNew(root(0)));
  EXPECT_EQ(cellId(root(0)), 1);
  EXPECT_TRUE(heapChecks());
}

}  // namespace

namespace {

// A word that names free new space (the mark list is laid over it) once
// made the marker crash or chase its own list.  The collection now ends
// the process with a report that names the word and its owner, and the
// deep check names the same word beforehand.
TEST_F(Garbage, AReferenceToFreeNewSpaceIsReportedAsDamage) {
  for (bool global : {false, true}) {
    for (q32 offset : {0u, 8u, 12u, 64u}) {
      oop owner = cell(fixtureOld, 7, heap.nil);
      setRoot(0, owner);
      setRoot(1, cell(fixtureNew, 8, owner));
      auto damageAndCollect = [&] {
        alarm(60);  // a marker that loops is a failure, not a hung test
        dup2(2, 1);  // the report goes to standard output
        flushNewSpace();
        objOopPtr(owner)[1] = eden.firstSlot + offset;  // past the store check, as a damaged image would
        {
          ExpectAssertReports expected;
          if (objectMemoryOk(false)) _exit(3);
        }
        collect(global);
        _exit(0);
      };
      EXPECT_EXIT(damageAndCollect(), ::testing::ExitedWithCode(1), "The heap is damaged: a reference to free new space")
          << "global " << global << ", offset " << offset;
    }
  }
}

}  // namespace
