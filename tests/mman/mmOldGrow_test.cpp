// Growing and shrinking old bodies and old space, and perm absorption.
#include "ext/exMem.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "plat/svr4Map.h"
#include "mman/mmPermSpace.h"
#include "support/testHeap.h"

#include <gtest/gtest.h>

using namespace spaceWords;

namespace {

constexpr q32 ptrsFlag = 0x80000000;

class SpaceAGrow : public ::testing::Test {
protected:
  void SetUp() override {
    SpaceHeapConfig c;
    c.osReserveSlots = 0;
    c.kernel = true;
    c.permSlots = c.permSlots ? c.permSlots : 1024;
    c.permSlots = 2048;
    ASSERT_TRUE(spaceHeapCreate(c));
    cls = allocInOldSpace(3, 0, 0, 1, false);
  }
  void TearDown() override {
    expectSound();
    spaceHeapDestroy();
  }
  void expectSound() {
    std::string why;
    EXPECT_TRUE(spaceHeapChecksOk(&why)) << why;
  }
  oop make(memUIndex slots, bool ptrs) {
    oop o = allocInOldSpace(cls, oopInt(slots * 4), ptrs ? ptrsFlag : 0, 0, false);
    for (memUIndex i = 0; i < slots; i++) wordAt(entPtr(o))[i] = i * 4 + 3;
    return o;
  }
  void expectContents(oop o, memUIndex slots) {
    for (memUIndex i = 0; i < slots; i++) ASSERT_EQ(wordAt(entPtr(o))[i], i * 4 + 3) << i;
  }
  // Leaves exactly [slots] free at the current segment's end.
  void leaveFree(memUIndex slots) {
    memUIndex f = memUIndex(segFreeSlots(oldSpace));
    ASSERT_GE(f, slots + 3);
    oop filler = allocInOldSpace(cls, oopInt((f - slots - 3 - 1) * 4), 0, 1, false);
    ASSERT_NE(filler, nonOop);
    ASSERT_EQ(memUIndex(segFreeSlots(oldSpace)), slots);
  }
  oop cls = 0;
};

TEST_F(SpaceAGrow, GrowthStepsDownUntilABlockFits) {
  oop o = make(10, true);
  leaveFree(40);  // 110, 85 and 60 do not fit; 35 does
  EXPECT_EQ(growOldObject(o, 100, 5), 25u);
  EXPECT_EQ(entSizeCode(o), 140u);
  expectContents(o, 10);
  for (int i = 10; i < 35; i++) EXPECT_EQ(wordAt(entPtr(o))[i], sysOop(0));
}

TEST_F(SpaceAGrow, GrowthFallsBackToTheMinimumAndFailsCleanly) {
  oop o = make(10, false);
  oop p = make(4, false);
  leaveFree(16);  // only the final attempt of 15 fits
  EXPECT_EQ(growOldObject(o, 100, 5), 5u);
  expectContents(o, 10);
  for (int i = 10; i < 15; i++) EXPECT_EQ(wordAt(entPtr(o))[i], 0u);
  q32 body = entPtr(p);
  EXPECT_EQ(growOldObject(p, 1000, 900), 0u);  // no room at all
  EXPECT_EQ(entPtr(p), body);
  EXPECT_EQ(entSizeCode(p), 16u);
}

TEST_F(SpaceAGrow, GrowingPastTheSizeFieldMakesALongBody) {
  oop o = make(503, true);
  q32 before = oldSpace.firstFreeSlot;
  EXPECT_EQ(growOldObject(o, 1, 1), 1u);
  EXPECT_EQ(entSizeCode(o), longCode);
  EXPECT_EQ(entPtr(o), before + 4);
  EXPECT_EQ(wordAt(before)[0], 2016u);
  EXPECT_EQ(oldSpace.firstFreeSlot, before + 505 * 4);
  expectContents(o, 503);
  // The old 503-slot body is a free tree block now.
  EXPECT_EQ(oldSpaceSegs.numThreadedDataSlots, 503u);
}

TEST_F(SpaceAGrow, BodiesOutsideOldAndPermSpaceAreNotGrown) {
  oop o = make(4, false);
  setSizeCode(o, largeCode);
  EXPECT_EQ(growOldObject(o, 10, 1), 0u);
  setSizeCode(o, 16);
  oop empty = allocInOldSpace(cls, 0, ptrsFlag, 0, false);
  EXPECT_EQ(growOldObject(empty, 3, 3), 3u);
  EXPECT_EQ(entSizeCode(empty), 12u);
}

struct ShrinkCase {
  memUIndex maxRemovable;
  memUIndex removed, sizeField, sizeWord;
  bool bodyGone;
  memUIndex freeSlots;  // slots now free, size word included
};

TEST_F(SpaceAGrow, ShrinkingLeavesTailAndSizeWordAsFreeData) {
  const ShrinkCase cases[] = {
      {50, 50, longCode, 2200, false, 50},
      {200, 200, 1600, 0, false, 201},
      {100000, 600, 0, 0, true, 601},
  };
  for (const ShrinkCase &c : cases) {
    SCOPED_TRACE(c.maxRemovable);
    oop o = make(600, true);
    memUIndex freeBefore = oldSpaceSegs.numThreadedDataSlots;
    q32 body = entPtr(o);
    EXPECT_EQ(shrinkOldObject(o, c.maxRemovable, 1), c.removed);
    EXPECT_EQ(entSizeCode(o), c.sizeField);
    if (c.sizeWord) { EXPECT_EQ(wordAt(entPtr(o) - 4)[0], c.sizeWord); }
    EXPECT_EQ(entPtr(o), c.bodyGone ? 0u : body);
    EXPECT_EQ(oldSpaceSegs.numThreadedDataSlots - freeBefore, c.freeSlots);
    if (c.freeSlots > c.removed) { EXPECT_NE(oldSpaceSegs.freeDataLists[1], 0u); }
    expectSound();
  }
  oop small = make(3, false);
  EXPECT_EQ(shrinkOldObject(small, 10, 4), 0u);  // fewer words than the minimum
}

TEST_F(SpaceAGrow, OldSpaceGrowsBySegmentsAndShrinksBackToTheKeptOnes) {
  EXPECT_TRUE(growOldSpace(0));
  EXPECT_EQ(oldSpaceSegs.firstSeg, oldSpaceSegs.lastSeg);
  EXPECT_EQ(shrinkOldSpace(1000000), 0u);  // only the loaded segment, which has too little room
  osReserveSlots = 1000;
  ASSERT_TRUE(growOldSpace(150000));
  ASSERT_TRUE(growOldSpace(120000));
  ASSERT_TRUE(growOldSpace(20000));
  EXPECT_EQ(oldSpaceSegs.currentSeg, oldSpaceSegs.firstSeg);
  EXPECT_GE(maxContiguousFreeBytesInOldSpace, (150000u + 9) * 4);
  expectSound();
  // The segment with the fewest free slots of those with 100000 stays, the
  // other empty mapped ones go.  Segments lie in address order, which need
  // not be the order they were made in.
  q32 kept = 0;
  for (q32 s = segAt(oldSpaceSegs.firstSeg)->nextSeg; s; s = segAt(s)->nextSeg)
    if (segUsableSlots(*segAt(s)) >= 120000 && segUsableSlots(*segAt(s)) < 150000) kept = s;
  ASSERT_NE(kept, 0u);
  memUIndex given = shrinkOldSpace(0xFFFFFFFF);
  EXPECT_GE(given, 150000u + 20000u);
  EXPECT_EQ(segAt(oldSpaceSegs.firstSeg)->nextSeg, kept);
  EXPECT_EQ(oldSpaceSegs.lastSeg, kept);
  EXPECT_EQ(segAt(kept)->prevSeg, oldSpaceSegs.firstSeg);
  expectSound();
}

// A segment whose memory cannot be given back stays linked and uncounted.
TEST_F(SpaceAGrow, ShrinkUnlinksOnlyWhatWasUnmapped) {
  osReserveSlots = 1000;
  ASSERT_TRUE(growOldSpace(200000));
  ASSERT_TRUE(growOldSpace(20000));
  q32 a = segAt(oldSpaceSegs.firstSeg)->nextSeg, b = oldSpaceSegs.lastSeg;
  bool aIsBig = segUsableSlots(*segAt(a)) >= 200000;
  q32 keep = aIsBig ? a : b, doomed = aIsBig ? b : a;
  pdFailUnmaps = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(shrinkOldSpace(0xFFFFFFFF), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("couldn't munmap memory."), std::string::npos);
  EXPECT_TRUE(segAt(keep)->nextSeg == doomed || segAt(doomed)->nextSeg == keep);
  EXPECT_GT(shrinkOldSpace(0xFFFFFFFF), 0u);  // the next attempt succeeds
  EXPECT_EQ(oldSpaceSegs.lastSeg, keep);
  EXPECT_EQ(segAt(oldSpaceSegs.firstSeg)->nextSeg, keep);
}

TEST_F(SpaceAGrow, AbsorbedPermSpaceIsTheFirstOldSegmentUntilRestored) {
  q32 permData = spaceHeap.permBase + 40;
  q32 permEnd = permSpace.firstFreeSlot;
  EXPECT_EQ(addressInOldSegment(permData), 0u);
  EXPECT_NE(addressInPermSegment(permData), 0u);
  q32 oldFirst = oldSpaceSegs.firstSeg;
  absorbPermSpace();
  EXPECT_TRUE(permSpaceAbsorbed);
  EXPECT_EQ(oldSpaceSegs.firstSeg, spaceHeap.permRecord);
  EXPECT_EQ(segAt(oldFirst)->prevSeg, spaceHeap.permRecord);
  EXPECT_EQ(oldPermSpaceBoundary, spaceHeap.permBase);
  EXPECT_EQ(addressInOldSegment(permData), spaceHeap.permRecord);
  EXPECT_EQ(addressInPermSegment(permData), 0u);
  restorePermSpace();
  EXPECT_FALSE(permSpaceAbsorbed);
  EXPECT_EQ(oldSpaceSegs.firstSeg, oldFirst);
  EXPECT_EQ(oldPermSpaceBoundary, spaceHeap.permBase + 2048 * 4);
  EXPECT_EQ(permSpace.firstFreeSlot, permEnd);
  EXPECT_NE(addressInPermSegment(permData), 0u);
}

TEST_F(SpaceAGrow, PermFreeDataJoinsTheOldFreeStructures) {
  q32 one = permSpace.firstFreeSlot, seven = one + 4, big = seven + 7 * 4;
  permSpace.firstFreeSlot = big + 100 * 4;
  wordAt(one)[0] = seven | 1;  // a one-slot block links with bit 0 set
  wordAt(seven)[0] = big;
  wordAt(seven)[1] = 7;
  wordAt(big)[0] = 0;
  wordAt(big)[1] = 100;
  permSpaceSegs.firstThreadedData = one;
  memUIndex before = oldSpaceSegs.numThreadedDataSlots;
  absorbPermFreeList();
  EXPECT_EQ(permSpaceSegs.firstThreadedData, 0u);
  EXPECT_EQ(oldSpaceSegs.numThreadedDataSlots - before, 108u);
  EXPECT_EQ(oldSpaceSegs.freeDataLists[1], one);
  EXPECT_EQ(oldSpaceSegs.freeDataLists[7], seven);
  EXPECT_EQ(oldSpaceSegs.freeDataLists[0], big);
  // The oracle only knows old segments: hand the blocks back.
  EXPECT_EQ(allocOldData(1, true), one);
  EXPECT_EQ(allocOldData(7, true), seven);
  EXPECT_EQ(allocOldData(100, true), big);
  permSpace.firstFreeSlot = one;
}

}  // namespace
