// The incremental collector: whole cycles through primitive 324, cycles in
// small steps with the program's stores in between, abandonment, the end
// of a cycle forced by a global collection, and the primitives' failures.
// The incremental collector never moves an oop, so tests hold theirs.
#include "mman/garbageFixture.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmVerify.h"
#include "stack/glue.h"
#include "support/assertReports.h"
#include "support/methodDicts.h"
#include "support/nmFakes.h"
#include "tran/nmPIC.h"
#include "tran/nmZone.h"
#include "mman/mmIncMark.h"
#include "mman/mmIncGC.h"

#include <algorithm>

namespace {

class IncGC : public GarbageTest {
protected:
  void TearDown() override {
    blowAwayIncGC();
    GarbageTest::TearDown();
  }
  PrimOutcome step(oop interruptable, oop objs, oop bytes) {
    PrimOutcome r = callPrimitive(324, heap.nil, {interruptable, objs, bytes});
    clearRequest(scavengeRequest);
    return r;
  }
  // Runs small steps until a cycle completes; [between] runs after each.
  template <class F> int cycleInSteps(oopInt objs, F between) {
    for (int steps = 1; steps < 100000; steps++) {
      PrimOutcome r = step(heap.falseObj, oopFromInt(objs), heap.nil);
      EXPECT_FALSE(r.failed);
      if (r.answer == heap.trueObj) return steps;
      between();
    }
    ADD_FAILURE() << "the cycle never completed";
    return 0;
  }
};

TEST_F(IncGC, AnUnboundedCycleTakesTwoCallsAndFreesOnlyTheUnreachable) {
  oop live = cell(fixtureOld, 1, cell(fixtureOld, 2, heap.nil));
  setRoot(0, live);
  cell(fixtureOld, 3, cell(fixtureOld, 4, heap.nil));  // garbage
  oop young = cell(fixtureNew, 5, heap.nil);
  setRoot(1, young);
  q32 cycles = numIncGCs;
  PrimOutcome r = step(heap.falseObj, heap.nil, heap.nil);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, heap.falseObj);
  EXPECT_EQ(currentIncGCState, incSweeping);
  r = step(heap.falseObj, heap.nil, heap.nil);
  EXPECT_EQ(r.answer, heap.trueObj);
  EXPECT_EQ(currentIncGCState, incResting);
  EXPECT_EQ(numIncGCs, cycles + 1);
  EXPECT_EQ(census(cellClass), 3);
  EXPECT_EQ(cellId(cellRef(root(0))), 2);
  EXPECT_FALSE(objIsMarked(root(0)));
  EXPECT_TRUE(heapChecks());
}

TEST_F(IncGC, StoresBetweenSmallStepsKeepTheMarkingSound) {
  // A long list, so marking takes many steps.
  oop head = heap.nil;
  for (int i = 0; i < 200; i++) head = cell(fixtureOld, i, head);
  setRoot(0, head);
  oop hidden = cell(fixtureOld, 1000, heap.nil);
  setRoot(1, hidden);
  oop perm = heap.ptrObj(fixturePerm, cellClass, 2);
  objSetMarked(perm);
  objStoreSlot(perm, 1, cell(fixtureOld, 2000, heap.nil));  // held by perm space alone
  setRoot(2, perm);
  bool moved = false;
  int made = 0;
  int steps = cycleInSteps(3, [&] {
    if (!incGCIsMarking()) return;
    if (!moved && objIsMarked(head)) {
      // The hidden object moves from an unscanned root slot into the head,
      // already black: only the store check can save it.
      objStoreSlot(head, 1, hidden);
      setRoot(1, heap.nil);
      moved = true;
    }
    if (made < 5) objStoreSlot(head, 0, cell(fixtureOld, 3000 + made++, heap.nil));  // new old objects
  });
  EXPECT_GT(steps, 10);
  EXPECT_TRUE(moved);
  EXPECT_EQ(cellId(cellRef(root(0))), 1000);
  EXPECT_EQ(cellId(cellRef(perm)), 2000);
  EXPECT_EQ(cellId(objSlot(root(0), 0)), 3004);
  EXPECT_TRUE(heapChecks());
  // What died during marking may float until the next cycle, which frees
  // it: the list's old tail and the cells made before the last.
  cycleInSteps(50, [] {});
  EXPECT_EQ(census(cellClass), 5);
}

TEST_F(IncGC, WeakSlotsOfDeadOldObjectsAreNilledButLiveOnesAreLeft) {
  oop weak = allocInOldSpace(idWeakClass, 16, hasPtrsBit | isGCSpecialBit, heap.nil, false);
  objStoreSlot(weak, 0, cell(fixtureOld, 1, heap.nil));
  objStoreSlot(weak, 1, cell(fixtureOld, 2, heap.nil));  // dies
  objStoreSlot(weak, 2, cell(fixtureOld, 3, heap.nil));  // dies
  oop young = cell(fixtureNew, 4, heap.nil);
  objStoreSlot(weak, 3, young);
  setRoot(0, weak);
  setRoot(1, young);
  step(heap.falseObj, heap.nil, heap.nil);
  step(heap.falseObj, heap.nil, heap.nil);
  EXPECT_EQ(cellId(objSlot(weak, 0)), 1);
  EXPECT_EQ(objSlot(weak, 1), tombstone);
  EXPECT_EQ(objSlot(weak, 2), tombstone);
  // The end of marking tenured the young object, and it stays.
  EXPECT_FALSE(objIsNew(root(1)));
  EXPECT_EQ(objSlot(weak, 3), root(1));
  EXPECT_EQ(drainQueue(), std::vector<oop>{weak});
  EXPECT_TRUE(heapChecks());
}

TEST_F(IncGC, EphemeronsFireOnceWhenTheirKeysStayUnreached) {
  oop reachedKey = cell(fixtureOld, 1, heap.nil);
  oop e1 = newEphemeron(reachedKey, cell(fixtureOld, 2, heap.nil));
  oop lonelyKey = cell(fixtureOld, 3, heap.nil);
  oop e2 = newEphemeron(lonelyKey, cell(fixtureOld, 4, lonelyKey));
  setRoot(0, e1);
  setRoot(1, e2);
  setRoot(2, cell(fixtureOld, 5, reachedKey));
  ASSERT_TRUE(flushNewSpace());
  e1 = root(0);
  e2 = root(1);
  step(heap.falseObj, heap.nil, heap.nil);
  step(heap.falseObj, heap.nil, heap.nil);
  EXPECT_TRUE(objIsEphemeron(e1));
  EXPECT_FALSE(objIsEphemeron(e2));
  EXPECT_EQ(drainQueue(), std::vector<oop>{e2});
  EXPECT_EQ(cellId(objSlot(e2, 0)), 3);
  EXPECT_EQ(census(cellClass), 5);
  EXPECT_TRUE(heapChecks());
}

// Native code refers to methods, selectors and classes that nothing else
// may hold: at the end of marking the native methods and inline caches
// whose objects died are freed before the sweep frees the objects, so no
// cache names a freed class and no native method a freed method.
TEST_F(IncGC, NativeCodeOfObjectsThatDiedIsFreedBeforeTheSweep) {
  ASSERT_TRUE(initGlue());
  initPICs();
  oop foo = heap.string(fixtureOld, "foo");
  setRoot(0, foo);
  // A class known only to an inline cache, with the method the cache calls.
  oop doomedClass = heap.makeClass("C", heap.objectClass, fmtPointers);
  getObjHash(doomedClass);
  oop doomedMethod = heap.array(fixtureOld, 2);  // a method of Object
  objSetSlotNoCheck(doomedMethod, 0, oopFromInt(0));
  objSetSlotNoCheck(doomedMethod, 1, heap.objectClass);
  objSetSlotNoCheck(doomedClass, 1, testMethodDictionary(heap, {{foo, doomedMethod}}));
  nMethod *doomed = fakeNMethod(16, {pcMapStartMarker}, foo);
  chainIntoTable(doomed, doomedMethod);
  // The method whose site missed: still held, so its native method stays.
  oop keptMethod = heap.array(fixtureOld, 1);
  setRoot(1, keptMethod);
  nMethod *kept = fakeNMethod(16, {pcMapStartMarker}, foo);
  chainIntoTable(kept, keptMethod);
  q32 pic = buildClosedPIC(heap.ptrObj(fixtureOld, doomedClass, 0), kept);
  ASSERT_FALSE(isTranFailCode(pic));
  ASSERT_EQ(npicClass(nmAt(pic), 1), doomedClass);

  step(heap.falseObj, heap.nil, heap.nil);
  step(heap.falseObj, heap.nil, heap.nil);
  ASSERT_EQ(currentIncGCState, incResting);

  EXPECT_TRUE(otEntryOnThreadedFreeList(doomedClass)) << "the class died";
  EXPECT_TRUE(otEntryOnThreadedFreeList(doomedMethod));
  EXPECT_TRUE(nmIsFree(doomed));
  EXPECT_FALSE(nmIsFree(kept));
  EXPECT_EQ(kept->ms, keptMethod);
  int picsNamingFreedClasses = 0;
  nmForEachPIC([&](nMethod *p) {
    if (!nmIsClosedPIC(p)) return;
    for (q32 k = 1; k < npicNumCases(p); k++)
      if (otEntryOnThreadedFreeList(npicClass(p, k))) picsNamingFreedClasses++;
  });
  EXPECT_EQ(picsNamingFreedClasses, 0);
  EXPECT_TRUE(heapChecks());
}

// The check-marking verifier: from the same roots it finds the same live
// old objects as the cycle's marking (a weak referent not followed, an
// ephemeron followed, a perm-held object, a stack of check marks so small
// that the address-ordered walk does the work), and it reports an object
// the marking missed.  With deep checks on, the end of marking runs it.
TEST_F(IncGC, TheCheckMarkingVerifierAgreesWithTheMarksAndFindsAMissedObject) {
  oop head = heap.nil;
  for (int i = 0; i < 50; i++) head = cell(fixtureOld, i, head);
  setRoot(0, head);
  oop weak = allocInOldSpace(idWeakClass, 8, hasPtrsBit | isGCSpecialBit, heap.nil, false);
  objStoreSlot(weak, 0, cell(fixtureOld, 100, heap.nil));
  objStoreSlot(weak, 1, cell(fixtureOld, 101, heap.nil));  // dies
  setRoot(1, weak);
  setRoot(2, newEphemeron(cell(fixtureOld, 200, heap.nil), cell(fixtureOld, 201, heap.nil)));
  oop perm = heap.ptrObj(fixturePerm, cellClass, 2);
  objSetMarked(perm);
  objStoreSlot(perm, 1, cell(fixtureOld, 300, heap.nil));
  setRoot(3, perm);
  cell(fixtureOld, 400, cell(fixtureOld, 401, heap.nil));  // garbage

  // Each verification notes the objects marked that its own marking did
  // not reach (the dead weak referent among them): a note, not a failure.
  testing::internal::CaptureStderr();
  int savedDeep = dassertsOn;
  dassertsOn = 1;  // the end of marking verifies
  step(heap.falseObj, heap.nil, heap.nil);
  dassertsOn = savedDeep;
  bool sweeping = currentIncGCState == incSweeping;
  for (q32 limit : {maxOopUInt, 1u, 0u}) {
    checkMarkListSlotsLimit = limit;
    EXPECT_TRUE(checkMark()) << "list limit " << limit;
  }
  std::string notes = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sweeping);
  EXPECT_NE(notes.find("incremental GC was conservative by"), std::string::npos) << notes;
  oop missed = cellRef(head);
  objClearMarked(missed);
  {
    ExpectAssertReports reports;
    EXPECT_FALSE(checkMark());
    EXPECT_GT(reports.count(), 0);
  }
  checkMarkListSlotsLimit = maxOopUInt;
  objSetMarked(missed);
  step(heap.falseObj, heap.nil, heap.nil);
  EXPECT_EQ(currentIncGCState, incResting);
  EXPECT_EQ(census(cellClass), 50 + 1 + 2 + 1 + 1) << "the list, 100, 200 and 201, 300 and its perm holder";
  EXPECT_TRUE(heapChecks());
}

TEST_F(IncGC, AnAbandonedCycleUnmarksAndFreesNothing) {
  setRoot(0, cell(fixtureOld, 1, heap.nil));
  cell(fixtureOld, 2, heap.nil);  // garbage that must survive the abandoned cycle
  PrimOutcome r = step(heap.falseObj, oopFromInt(0), heap.nil);
  EXPECT_EQ(r.answer, heap.falseObj);
  EXPECT_EQ(currentIncGCState, incMarking);
  r = callPrimitive(327, heap.trueObj, {});
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, heap.trueObj);
  EXPECT_EQ(currentIncGCState, incUnmarking);
  while (currentIncGCState != incResting) EXPECT_EQ(step(heap.falseObj, oopFromInt(5), heap.nil).answer, heap.falseObj);
  EXPECT_EQ(census(cellClass), 2);
  EXPECT_FALSE(objIsMarked(root(0)));
  r = callPrimitive(327, heap.trueObj, {});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, primErrorEntry(primErrGeneral));
  EXPECT_TRUE(heapChecks());
}

TEST_F(IncGC, AGlobalCollectionDiscardsMarkingButCompletesASweep) {
  struct Case {
    const char *what;
    incGCState stopAt;
    int cyclesCompleted;
  };
  for (Case c : {Case{"marking", incMarking, 0}, Case{"sweeping", incSweeping, 1}}) {
    SCOPED_TRACE(c.what);
    setRoot(0, cell(fixtureOld, 1, heap.nil));
    cell(fixtureOld, 2, heap.nil);
    step(heap.falseObj, c.stopAt == incMarking ? oopFromInt(0) : heap.nil, heap.nil);
    ASSERT_EQ(currentIncGCState, c.stopAt);
    q32 cycles = numIncGCs;
    ASSERT_TRUE(collect());
    EXPECT_EQ(currentIncGCState, incResting);
    EXPECT_EQ(numIncGCs, cycles + q32(c.cyclesCompleted));
    EXPECT_EQ(incGCMarkCount, 0u);
    EXPECT_EQ(incGCWeakCount, 0u);
    EXPECT_EQ(census(cellClass), 1);
    EXPECT_TRUE(heapChecks());
    setRoot(0, heap.nil);
  }
}

TEST_F(IncGC, ArgumentsOfTheWrongKindFailWithBadArgument) {
  struct Case {
    const char *what;
    oop interruptable, objs, bytes;
  };
  for (Case c : {Case{"objs a Character", heap.falseObj, oopFromChar(65), heap.nil},
                 Case{"objs negative", heap.falseObj, oopFromInt(-1), heap.nil},
                 Case{"bytes an object", heap.falseObj, heap.nil, heap.trueObj},
                 Case{"interruptable nil", heap.nil, heap.nil, heap.nil}}) {
    PrimOutcome r = step(c.interruptable, c.objs, c.bytes);
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_EQ(r.error, primErrorEntry(primErrBadArgument)) << c.what;
    EXPECT_EQ(currentIncGCState, incResting) << c.what;
  }
}

TEST_F(IncGC, StepEstimateFollowsTheRateOrTheShareOfOldSpace) {
  q32 savedRate = allInstancesCallsPerMillisecond;
  allInstancesCallsPerMillisecond = 0;
  // Before a rate is measured: the share of old space the bound covers.
  double expected = std::min(2000.0 * (maxOopUInt / 4) / slotsUsedInOldSpace(), 4294967295.0);
  EXPECT_NEAR(double(incGCStepEstimate(maxOopUInt, maxOopUInt)), expected, expected * 1e-6 + 1);
  EXPECT_EQ(incGCStepEstimate(0, 0), 0u);
  allInstancesCallsPerMillisecond = 1;
  EXPECT_EQ(incGCStepEstimate(50, maxOopUInt), 10u);  // 50 objects at 5 per ms
  allInstancesCallsPerMillisecond = savedRate;
}

}  // namespace
