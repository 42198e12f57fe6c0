// Searches and scans: the candidate rules per space (the sweep position
// included), the result area and its signed count, searches that resume
// after a given object, and collecting into a new Array or WeakArray.
#include "support/testHeap.h"
#include "mman/mmSearch.h"
#include <vector>

using namespace oldKernel;

namespace {

bool isInstance(oop cls, oop candidate) { return objClassTag(candidate) == cls; }
bool holds(oop referent, oop candidate) {
  if (!objHasPtrs(candidate) || objDataPtr(candidate) == 0 || objDataInTaggedSpace(candidate))
    return false;
  for (q32 i = 0; i < objOopDataSlots(candidate); i++)
    if (objSlot(candidate, i) == referent) return true;
  return false;
}

class SpaceBSearch : public ::testing::Test {
protected:
  Heap heap;
  oop pointClass = 0;
  void SetUp() override {
    ASSERT_TRUE(heap.ok());
    pointClass = heap.makeClass(fmtPointers | 2);
  }
  oop oldPoint() { return allocInOldSpace(pointClass, 8, hasPtrsBit, heap.nil, true); }
  oop newPoint() { return allocInNewSpace(pointClass, 8, hasPtrsBit, heap.nil); }
  std::vector<oop> all(oop after = nonOop) {
    std::vector<oop> v;
    for (oop o = searchObjectMemory(after, pointClass, isInstance); o;
         o = searchObjectMemory(o, pointClass, isInstance))
      v.push_back(o);
    return v;
  }
};

TEST_F(SpaceBSearch, SearchVisitsPermThenOldAndSkipsNewSpace) {
  oop p1 = permObj(pointClass, 8, true, heap.nil);
  oop o1 = oldPoint(), o2 = oldPoint();
  newPoint();
  ASSERT_TRUE(heap.allOk());
  EXPECT_EQ(all(), (std::vector<oop>{p1, o2, o1}));  // tables run upwards from their low end
  // A new-space start restarts at the beginning; the last perm candidate
  // continues at the beginning of old space.
  EXPECT_EQ(searchObjectMemory(eden.firstSlot, pointClass, isInstance), p1);
  EXPECT_EQ(searchObjectMemory(p1, pointClass, isInstance), o2);
  EXPECT_EQ(searchObjectMemory(o1, pointClass, isInstance), nonOop);
}

TEST_F(SpaceBSearch, SearchCrossesSegmentsAndStartsAfterStrayOops) {
  oop first = oldPoint();
  ASSERT_TRUE(growOldSpace(1000));
  // Make the new (higher) segment current and allocate there.
  q32 seg = oldSpaceSegs.lastSeg;
  writeBackOldSpace();
  oldSpaceSegs.currentSeg = seg;
  reloadOldSpace();
  oop second = oldPoint();
  ASSERT_GT(second, first);
  EXPECT_EQ(searchObjectMemory(first, pointClass, isInstance), second);
  // An oop that lies in no table: the search goes on with the following segments.
  oop stray = segAt(seg)->firstSlot;
  EXPECT_EQ(searchSpace(stray, pointClass, isInstance, segAt(oldSpaceSegs.firstSeg)), nonOop);
  EXPECT_EQ(searchSpace(oldSpaceSegs.firstSeg + 40, pointClass, isInstance,
                        segAt(oldSpaceSegs.firstSeg)), second);
}

TEST_F(SpaceBSearch, DeadObjectsAboveTheSweepPositionAreNotOffered) {
  oop dead = oldPoint(), live = oldPoint();
  objSetMarked(live);
  oop saved = nextObjToSweep;
  nextObjToSweep = segAt(oldSpaceSegs.firstSeg)->firstFreeOtEntry + 12;  // sweep not started
  writeBackOldSpace();
  nextObjToSweep = oldSpace.firstFreeOtEntry + 12;
  EXPECT_EQ(all(), (std::vector<oop>{live}));
  EXPECT_EQ(scanObjectMemory(pointClass, isInstance, 0, 0), -1);
  nextObjToSweep = saved;
  objClearMarked(live);
  EXPECT_EQ(all().size(), 2u);
  (void)dead;
}

TEST_F(SpaceBSearch, ScanCountsAndFillsTheResultArea) {
  oop a = newPoint(), b = oldPoint();
  oop c = permObj(pointClass, 8, true, heap.nil);
  static oop area[3];  // a global: below 4 GiB like every result area
  q32 start = lowAddr(area);
  struct Case { q32 slots; oopInt answer; size_t filled; };
  for (Case k : {Case{0, -3, 0}, Case{2, -3, 2}, Case{3, 3, 3}}) {
    area[0] = area[1] = area[2] = 0;
    EXPECT_EQ(scanObjectMemory(pointClass, isInstance, k.slots ? start : 0,
                               k.slots ? start + 4 * k.slots : 0),
              k.answer);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(area[i] != 0, i < k.filled);
  }
  EXPECT_EQ((std::vector<oop>(area, area + 3)), (std::vector<oop>{a, c, b}));
  EXPECT_EQ(scanObjectMemory(heap.nil, isInstance, 0, 0), 0);
}

TEST_F(SpaceBSearch, ReferentScansUseTheRememberedTables) {
  oop referentNew = newPoint();
  oop referentOld = oldPoint();
  oop holderOld = allocInOldSpace(heap.arrayClass, 8, hasPtrsBit, heap.nil, true);
  objStoreSlot(holderOld, 0, referentNew);  // enters the remembered table
  objStoreSlot(holderOld, 1, referentOld);
  oop holderPerm = permObj(heap.arrayClass, 8, true, heap.nil);
  objStoreSlot(holderPerm, 0, referentOld);  // enters the old remembered table
  oop holderNew = allocInNewSpace(heap.arrayClass, 4, hasPtrsBit, referentOld);
  ASSERT_TRUE(objInRt(holderOld));
  ASSERT_TRUE(objInOldRt(holderPerm));
  EXPECT_EQ(scanReferentsOf(referentNew, holds, 0, 0), -1);
  EXPECT_EQ(scanReferentsOf(referentOld, holds, 0, 0), -3);
  EXPECT_EQ(scanObjectMemory(referentOld, holds, 0, 0), -3);
  (void)holderNew;
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBSearch, CollectsIntoArraysOfEitherSize) {
  std::vector<oop> made;
  for (int i = 0; i < 5; i++) made.push_back(oldPoint());
  oop arr = collectAllSpecifiedObjects(pointClass, isInstance, false, false);
  ASSERT_TRUE(oopIsObj(arr) && objHasPtrs(arr));
  EXPECT_EQ(objClass(arr), heap.arrayClass);
  ASSERT_EQ(objOopDataSlots(arr), 5u);
  // A short container holds the last match in its first slot.
  EXPECT_EQ(objSlot(arr, 0), made[0]);
  std::vector<oop> got;
  for (q32 i = 0; i < 5; i++) got.push_back(objSlot(arr, i));
  std::sort(got.begin(), got.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(got, made);
  // A container does not list itself.
  oop arrays = collectAllSpecifiedObjects(heap.arrayClass, isInstance, false, false);
  for (q32 i = 0; i < objOopDataSlots(arrays); i++) EXPECT_NE(objSlot(arrays, i), arrays);
  EXPECT_TRUE(heap.allOk());

  for (int i = 0; i < 600; i++) made.push_back(oldPoint());
  oop weak = collectAllSpecifiedObjects(pointClass, isInstance, true, false);
  ASSERT_TRUE(oopIsObj(weak));
  EXPECT_EQ(objSizeField(weak), sizeLongVal);
  EXPECT_EQ(objOopDataSlots(weak), 605u);
  EXPECT_TRUE(objIsWeak(weak));
  EXPECT_TRUE(heap.allOk());
}

TEST(SpaceBSearchSmallNew, CollectingFallsBackWhenNewSpaceIsTooSmall) {
  // More matches than the free new space holds: a second scan fills a
  // container allocated in old space.
  SpaceHeapConfig c = Heap::defaults();
  c.edenSlots = 2048, c.thresholdSlots = 256, c.survivorSlots = 512;
  Heap heap(c);
  ASSERT_TRUE(heap.ok());
  oop pointClass = heap.makeClass(fmtPointers | 2);
  memUIndex matches = 2100;
  for (memUIndex i = 0; i < matches; i++)
    ASSERT_NE(allocInOldSpace(pointClass, 8, hasPtrsBit, heap.nil, true), nonOop);
  oop arr = collectAllSpecifiedObjects(pointClass, isInstance, false, false);
  ASSERT_TRUE(oopIsObj(arr) && objHasPtrs(arr));
  EXPECT_TRUE(objIsOld(arr));
  EXPECT_EQ(objOopDataSlots(arr), matches);
  for (q32 i = 0; i < matches; i++) EXPECT_EQ(objClass(objSlot(arr, i)), pointClass);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBSearch, OldSpaceMeasures) {
  writeBackOldSpace();
  const oldSpaceSegment &s = *segAt(oldSpaceSegs.firstSeg);
  EXPECT_EQ(slotsLeftInOldSpace(), memUIndex(segFreeSlots(s)));
  EXPECT_EQ(slotsUsedInOldSpace(), (s.firstFreeSlot - s.firstSlot) / 4);
  EXPECT_EQ(otEntriesUsedInOldSpace(), (s.firstOtEntry - s.firstFreeOtEntry) / 12);
  EXPECT_EQ(numOldSpaceSegs(), 1u);
  EXPECT_TRUE(sufficientFreeContiguousSpace(slotsLeftInOldSpace()));
  EXPECT_FALSE(sufficientFreeContiguousSpace(slotsLeftInOldSpace() + 1));
  EXPECT_EQ(maximalFreeThreadedDataSlots(), 0u);
  freeOldData(allocOldData(7, true), 7);
  EXPECT_EQ(maximalFreeThreadedDataSlots(), 7u);
  q32 hundred = allocOldData(100, true), ninety = allocOldData(90, true);
  freeOldData(hundred, 100);
  freeOldData(ninety, 90);
  EXPECT_EQ(maximalFreeThreadedDataSlots(), 100u);
  EXPECT_TRUE(heap.allOk());
}

}  // namespace
