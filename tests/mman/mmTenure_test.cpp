// The scavenger's tenure area: tenured objects are laid out at the current
// old segment's end, past the free lists, as long as the gap above the
// reserve holds them; they are then ordinary old objects to every walk of
// old space: the enumeration primitives, the incremental collector's mark
// and sweep, and the global collector's compaction.  (A snapshot of them
// that loads again is in mmSnapshot_test.cpp.)
#include "mman/garbageFixture.h"
#include "mman/mmAlloc.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmIncGC.h"
#include "mman/mmIncMark.h"
#include "mman/mmLargeSpace.h"

#include <algorithm>
#include <cstring>

namespace {

class Tenure : public GarbageTest {
protected:
  void SetUp() override {
    GarbageTest::SetUp();
    initEnumerationPrims();
  }
  void TearDown() override {
    blowAwayIncGC();
    GarbageTest::TearDown();
  }
  // True when [o]'s body (its size word included) lies in [from, to).
  static bool bodyWithin(oop o, q32 from, q32 to) {
    q32 start = objBodyPtr(o), end = objDataPtr(o) + 4 * objOopDataSlots(o);
    return from <= start && end <= to;
  }
  // The ids of the cells reached from a chain, in order.
  std::vector<int> chainIds(oop c) const {
    std::vector<int> ids;
    for (; c != heap.nil; c = cellRef(c)) ids.push_back(cellId(c));
    return ids;
  }
  oop newChain(int first, int count) {
    oop c = heap.nil;
    for (int id = first + count - 1; id >= first; id--) c = cell(fixtureNew, id, c);
    return c;
  }
  PrimOutcome incStep(oop objs) {
    PrimOutcome r = callPrimitive(324, heap.nil, {heap.falseObj, objs, heap.nil});
    clearRequest(scavengeRequest);
    return r;
  }
};

TEST_F(Tenure, TenuredObjectsGoToTheSegmentEndAndLeaveTheFreeListsAlone) {
  // Free blocks that would fit every body below.
  for (memUIndex slots : {2u, 3u, 70u}) freeOldData(allocOldData(slots, false), slots);
  writeBackOldSpace();
  memUIndex freeBlocks = oldSpaceSegs.numThreadedData, freeSlots = oldSpaceSegs.numThreadedDataSlots;
  q32 gapStart = oldSpace.firstFreeSlot;

  padEden();
  oop chain = newChain(1, 3);
  oop longOne = newArray(600);  // a body of 2400 bytes behind its size word
  objSetSlotNoCheck(longOne, 599, oopFromInt(599));
  oop bytes = newObj(heap.byteArrayClass, 5, 0);
  memcpy(objBytePtr(bytes), "abcde", 5);
  oop youngClass = newArray(3);  // a class made in new space, of byte instances
  objSetSlotNoCheck(youngClass, 0, heap.objectClass);
  objSetSlotNoCheck(youngClass, 2, oopFromInt(fmtIndexable));
  oop ofYoungClass = newObj(youngClass, 4, 0);
  oop large = allocInLargeSpace(heap.byteArrayClass, 3000, 0, 0);
  ASSERT_NE(large, nonOop);
  q32 largeBody = objDataPtr(large);
  oop objs[] = {chain, longOne, bytes, ofYoungClass, large};
  for (q32 i = 0; i < 5; i++) setRoot(i, objs[i]);

  ASSERT_TRUE(flushNewSpace());

  writeBackOldSpace();
  EXPECT_EQ(oldSpaceSegs.numThreadedData, freeBlocks) << "no free block was taken";
  EXPECT_EQ(oldSpaceSegs.numThreadedDataSlots, freeSlots);
  for (q32 i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(objIsOld(root(i)));
    EXPECT_TRUE(bodyWithin(root(i), gapStart, oldSpace.firstFreeSlot));
  }
  EXPECT_EQ(chainIds(root(0)), (std::vector<int>{1, 2, 3}));
  for (oop c = root(0); c != heap.nil; c = cellRef(c)) EXPECT_TRUE(objIsOld(c));
  EXPECT_EQ(objDataSize(root(1)), 2400u);
  EXPECT_EQ(objSizeOvfl(root(1)), 2400u) << "the size word is laid out before the body";
  EXPECT_EQ(objSlot(root(1), 599), oopFromInt(599));
  EXPECT_EQ(memcmp(objBytePtr(root(2)), "abcde", 5), 0);
  oop cls = objClassTag(root(3));
  EXPECT_TRUE(objIsOld(cls)) << "a byte object's new class is followed through the table";
  EXPECT_EQ(objSlot(cls, 0), heap.objectClass);
  EXPECT_TRUE(objIsOld(root(4)));
  EXPECT_EQ(objDataPtr(root(4)), largeBody) << "a large-space body stays where it is";
  EXPECT_TRUE(heapChecks());

  // The free lists serve when the gap above the reserve is smaller than
  // what they hold, or gone: the gap is kept for the object table.
  struct Case { const char *what; memUIndex slotsAboveReserve; };
  const Case cases[] = {{"the reserve takes the whole gap", 0}, {"the lists hold more than the gap", 10}};
  memUIndex savedReserve = osReserveSlots;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeBackOldSpace();
    memUIndex blocks = oldSpaceSegs.numThreadedData;
    ASSERT_GT(oldSpaceSegs.numThreadedDataSlots, c.slotsAboveReserve);
    osReserveSlots = currentFreeSlots() - c.slotsAboveReserve;
    setRoot(0, newChain(4, 1));
    ASSERT_TRUE(flushNewSpace());
    osReserveSlots = savedReserve;
    writeBackOldSpace();
    EXPECT_TRUE(objIsOld(root(0)));
    EXPECT_EQ(oldSpaceSegs.numThreadedData, blocks - 1) << "a free block holds the cell";
    EXPECT_TRUE(heapChecks());
    freeOldData(allocOldData(2, false), 2);
  }
}

TEST_F(Tenure, TenuredObjectsAreFoundByEveryWalkOfOldSpace) {
  constexpr int cells = 300, kept = 100;
  // Enumeration: the first-instance primitive tenures the new instances,
  // the next-instance primitive walks old space over them.
  oop chain = newChain(0, cells);
  setRoot(0, chain);
  newChain(1000, 50);  // garbage: never tenured, never found
  PrimOutcome first = call(77, cellClass, {});
  ASSERT_FALSE(first.failed);
  std::vector<int> found;
  for (PrimOutcome r = first; !r.failed; r = call(78, r.answer, {})) {
    ASSERT_TRUE(objIsOld(r.answer));
    found.push_back(cellId(r.answer));
  }
  std::sort(found.begin(), found.end());
  std::vector<int> all(cells);
  for (int i = 0; i < cells; i++) all[size_t(i)] = i;
  EXPECT_EQ(found, all);
  EXPECT_TRUE(heapChecks());

  // The incremental collector: a whole cycle keeps the first cells of the
  // chain and frees the rest; cells tenured while it sweeps survive it,
  // also the one that takes a free entry the sweep has still to pass.
  std::vector<oop> freed;
  for (int i = 0; i < 30; i++) freed.push_back(heap.ptrObj(fixtureOld, cellClass, 2));
  for (oop o : freed) recycleObj(o);
  oop last = root(0);
  for (int i = 1; i < kept; i++) last = cellRef(last);
  objStoreSlot(last, 1, heap.nil);
  ASSERT_FALSE(incStep(heap.nil).failed);
  ASSERT_EQ(currentIncGCState, incSweeping);
  ASSERT_GE(oldSpaceSegs.firstThreadedOtEntry, nextObjToSweep);
  setRoot(1, newChain(cells, 20));
  ASSERT_TRUE(flushNewSpace());
  EXPECT_TRUE(objIsOld(root(1)));
  PrimOutcome end = incStep(heap.nil);
  ASSERT_FALSE(end.failed);
  EXPECT_EQ(end.answer, heap.trueObj);
  EXPECT_EQ(census(cellClass), kept + 20);
  EXPECT_EQ(chainIds(root(1)).size(), 20u);
  EXPECT_TRUE(heapChecks());

  // The global collector compacts them with the rest and keeps their order.
  setRoot(1, heap.nil);
  ASSERT_TRUE(collect(true));
  EXPECT_EQ(census(cellClass), kept);
  std::vector<int> ids = chainIds(root(0));
  ASSERT_EQ(ids.size(), size_t(kept));
  for (int i = 0; i < kept; i++) EXPECT_EQ(ids[size_t(i)], i);
  EXPECT_TRUE(heapChecks());
}

}  // namespace
