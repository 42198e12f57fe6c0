// Fixed space: block sizes with the two NUL bytes, allocation across
// segments, growth and shrinking (a segment the system refuses to unmap
// stays), the scavenge and collection hooks, the writer and the checkers.
#include "support/testHeap.h"
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include "support/assertReports.h"

using namespace oldKernel;

namespace {

class SpaceBFixed : public ::testing::Test {
protected:
  Heap heap;
  void SetUp() override { ASSERT_TRUE(heap.ok()); }
  void TearDown() override { shrinkFixedSpace(0xFFFFFFFF); }

  oop bytes(q32 n, oop fill = 1) { return allocInFixedSpace(heap.byteArrayClass, oopInt(n), 0, fill); }
  static q32 blockOf(oop o) {
    const fixedSpaceSegment *s = fixedSegmentFor(objDataPtr(o));
    for (q32 b = s->firstBlock; b; b = ftAt(b)->nextBlock)
      if (ftAt(b)->objOop == o) return b;
    return 0;
  }
};

TEST_F(SpaceBFixed, BlockSizesIncludeTheSizeWordAndTwoNulBytes) {
  struct Case { q32 bytes; memIndex slots; };
  for (Case c : {Case{0, 2}, Case{2, 2}, Case{3, 3}, Case{7, 4}, Case{8, 4}}) {
    oop o = bytes(c.bytes, 1);
    ASSERT_NE(o, nonOop) << c.bytes;
    EXPECT_EQ(ftAt(blockOf(o))->slotsInBlock, c.slots) << c.bytes;
    EXPECT_EQ(objSizeField(o), sizeFixedSpaceVal);
    EXPECT_EQ(objBytePtr(o)[c.bytes], 0) << c.bytes;
    EXPECT_EQ(objBytePtr(o)[c.bytes + 1], 0) << c.bytes;
  }
  EXPECT_EQ(allocInFixedSpace(heap.arrayClass, 8, hasPtrsBit, heap.nil), nonOop);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBFixed, GrowAddsACurrentSegmentAndAllocationMovesToRoom) {
  EXPECT_TRUE(growFixedSpace(0));
  EXPECT_EQ(numFixedSpaceSegs(), 1);
  q32 first = fixedSpaceSegs.currentSeg;
  ASSERT_TRUE(growFixedSpace(1000));
  EXPECT_EQ(numFixedSpaceSegs(), 2);
  EXPECT_NE(fixedSpaceSegs.currentSeg, first);
  const fixedSpaceSegment *s = fixedSegmentView(fixedSpaceSegs.currentSeg);
  EXPECT_EQ(ftAt(s->firstBlock)->slotsInBlock, slotsInFixedSpaceSeg(s) - 5);
  EXPECT_GE(slotsInFixedSpaceSeg(s) + 9, 1009);
  EXPECT_TRUE(heap.allOk());

  // Fill the new segment; the next request lands in the first one, which
  // becomes current.
  memIndex big = ftAt(s->lastBlock)->slotsInBlock - 6;
  ASSERT_NE(bytes(q32(big) * 4 - 2), nonOop);
  oop o = bytes(100);
  ASSERT_NE(o, nonOop);
  EXPECT_EQ(fixedSpaceSegs.currentSeg, first);
  EXPECT_EQ(fixedSegmentFor(objDataPtr(o)), &fixedSpace);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBFixed, AMiddleFitFailsWhenTheLastBlockIsShortEvenWithOtherRoom) {
  oop a = bytes(4 * 20 - 2);
  memIndex last = ftAt(fixedSpace.lastBlock)->slotsInBlock;
  ASSERT_NE(bytes(q32(last - 5 - 3 - 1) * 4 - 2), nonOop);  // 3 slots left in the last block
  ASSERT_EQ(ftAt(fixedSpace.lastBlock)->slotsInBlock, 3);
  recycleNewObj(a);
  ASSERT_TRUE(growFixedSpace(1000));  // another segment with room
  shrinkFixedSpace(0);                 // the first segment current again, nothing released
  ASSERT_EQ(numFixedSpaceSegs(), 2);
  clearAllRequests();
  EXPECT_EQ(bytes(4 * 10 - 2), nonOop);
  EXPECT_FALSE(isRequested(largeSpaceCompactionRequest));
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBFixed, ShrinkReleasesOnlyEmptyMappedSegments) {
  ASSERT_TRUE(growFixedSpace(2000));
  oop keep = bytes(10);
  ASSERT_TRUE(growFixedSpace(2000));
  ASSERT_TRUE(growFixedSpace(2000));
  EXPECT_EQ(numFixedSpaceSegs(), 4);
  memUIndex released = shrinkFixedSpace(0xFFFFFFFF);
  EXPECT_GE(released, 2 * 2000u);
  EXPECT_EQ(numFixedSpaceSegs(), 2);  // the first and the one holding keep
  EXPECT_EQ(fixedSpaceSegs.currentSeg, fixedSpaceSegs.firstSeg);
  EXPECT_TRUE(existsFixedSpaceSegmentFor(objDataPtr(keep)));
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBFixed, ASegmentThatCannotBeUnmappedStaysLinkedAndUncounted) {
  ASSERT_TRUE(growFixedSpace(2000));
  // A mapped-looking segment at an address the system refuses to unmap.
  q32 seg = fixedSpaceSegs.currentSeg;
  fixedSpaceSegment *s = fsSegAt(seg);
  *s = fixedSpace;
  q32 fake = ftAt(s->firstBlock)->dataPtr + 4 * 100 + 4;  // not page aligned
  fixedSpaceSegment *f = fsSegAt(fake);
  initializeEmptyFixedSpaceSegment(f, 200, fake + 36, bytesInFtEntry);
  // Carve the fake segment out of the grown segment's free block.
  oop holder = bytes(4 * 600);
  ASSERT_NE(holder, nonOop);
  ASSERT_LT(ftAt(blockOf(holder))->dataPtr, fake);
  f->memoryWasMapped = 1;
  f->prevSeg = fixedSpaceSegs.lastSeg;
  f->nextSeg = 0;
  *fsSegAt(fixedSpaceSegs.currentSeg) = fixedSpace;
  fsSegAt(fixedSpaceSegs.lastSeg)->nextSeg = fake;
  fixedSpace = *fsSegAt(fixedSpaceSegs.currentSeg);
  fixedSpaceSegs.lastSeg = fake;
  memIndex before = numFixedSpaceSegs();
  testing::internal::CaptureStderr();
  EXPECT_EQ(shrinkFixedSpace(0xFFFFFFFF), 0u);  // refused: nothing counted
  EXPECT_NE(testing::internal::GetCapturedStderr().find("couldn't munmap memory."), std::string::npos);
  EXPECT_EQ(numFixedSpaceSegs(), before);
  EXPECT_EQ(fixedSpaceSegs.lastSeg, fake);
  // Unlink the fake segment by hand before the heap goes.
  fsSegAt(f->prevSeg)->nextSeg = 0;
  if (f->prevSeg == fixedSpaceSegs.currentSeg) fixedSpace.nextSeg = 0;
  fixedSpaceSegs.lastSeg = f->prevSeg;
}

TEST_F(SpaceBFixed, SegmentsBelowTheBoundaryAreGivenBackAndTheSearchEnds) {
  q32 savedBoundary = oldPermSpaceBoundary;
  oldPermSpaceBoundary = 0xFFFF0000;  // 400 KB cannot lie above this
  memIndex before = numFixedSpaceSegs();
  EXPECT_FALSE(growFixedSpace(100000));
  oldPermSpaceBoundary = savedBoundary;
  EXPECT_EQ(numFixedSpaceSegs(), before);
  EXPECT_TRUE(heap.allOk());
}

// When mapping fails the process heap serves exactly the bytes asked: a
// request of a few bytes still gives a segment that holds its table entry
// and the smallest block, and allocation in it ends.
TEST_F(SpaceBFixed, TinyGrowthFromTheProcessHeapMakesAUsableSegment) {
  for (q32 requested : {1u, 4u, 16u}) {
    memIndex before = numFixedSpaceSegs();
    pdFailMaps = 1;
    ASSERT_TRUE(growFixedSpace(memIndex((requested + 3) / 4))) << requested;
    pdFailMaps = 0;
    ASSERT_EQ(numFixedSpaceSegs(), before + 1) << requested;
    const fixedSpaceSegment *s = fixedSegmentView(fixedSpaceSegs.currentSeg);
    EXPECT_GT(s->bottomFtEntry, fixedSpaceSegs.currentSeg + 4 * slotsInFixedSpaceSegStruct) << requested;
    EXPECT_GT(s->freeSlots, 0) << requested;
    EXPECT_TRUE(heap.allOk()) << requested;
    oop o = bytes(2);  // the smallest block
    ASSERT_NE(o, nonOop) << requested;
    EXPECT_EQ(fixedSegmentFor(objDataPtr(o)), &fixedSpace) << requested;
    EXPECT_TRUE(heap.allOk()) << requested;
  }
}

TEST_F(SpaceBFixed, ScavengeFollowsOwnersAndMergesFreedBlocks) {
  oop a = bytes(20), b = bytes(20), c = bytes(20);
  ASSERT_TRUE(a && b && c);
  simulateScavenge({b});
  const fixedSpaceSegment *s = &fixedSpace;
  std::vector<bool> occupied;
  for (q32 e = s->firstBlock; e; e = ftAt(e)->nextBlock) occupied.push_back(!fsBlockIsFree(e));
  EXPECT_EQ(occupied, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(btEntryCount(s->topFtEntry, s->bottomFtEntry), 3);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBFixed, GlobalSweepFreesUnmarkedOldOwnersWithoutMerging) {
  oop t1 = bytes(20), t2 = bytes(20);
  oop kept = allocInOldSpace(heap.byteArrayClass, 0, 0, 1, true);
  oop lost = allocInOldSpace(heap.byteArrayClass, 0, 0, 1, true);
  *oteOf(kept) = *oteOf(t1);
  *oteOf(lost) = *oteOf(t2);
  reRegisterFixedObj(t1, kept);
  reRegisterFixedObj(t2, lost);
  recycleNewOtEntry(t1, 0);
  recycleNewOtEntry(t2, 0);
  objSetMarked(kept);
  sweepFt();
  objClearMarked(kept);
  int freeBlocks = 0;
  for (q32 e = fixedSpace.firstBlock; e; e = ftAt(e)->nextBlock) freeBlocks += fsBlockIsFree(e);
  EXPECT_EQ(freeBlocks, 2);  // lost's block and the last block, apart
  EXPECT_EQ(fixedSegmentFor(objDataPtr(kept)), &fixedSpace);
}

TEST_F(SpaceBFixed, WriterMarksEachSegmentsLastEntry) {
  bytes(10, 0x11);
  ASSERT_TRUE(growFixedSpace(1000));
  bytes(6, 0x22);
  compactFixedSpace();
  char path[] = "/tmp/spaceBFixedXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  memUIndex written = 0;
  ASSERT_EQ(writeFixedSpace(fd, &written), 0);
  memUIndex dataBytes = memUIndex(occupiedFsDataSlots()) * 4;
  EXPECT_EQ(written, dataBytes + memUIndex(occupiedFtSlots()) * 4);
  std::vector<q32> words(written / 4);
  ASSERT_EQ(pread(fd, words.data(), written, 0), ssize_t(written));
  close(fd);
  unlink(path);
  // The tables follow the data; each segment's last entry carries its count.
  int markers = 0;
  for (size_t i = dataBytes / 4; i + 5 <= words.size(); i += 5)
    if (oopIsInt(words[i + 2])) {
      markers++;
      EXPECT_EQ(oopIntVal(words[i + 2]), 2);
    }
  EXPECT_EQ(markers, 2);
  EXPECT_TRUE(fixedSpaceOk(false));  // the entries were restored
  EXPECT_TRUE(objInFt(ftAt(fixedSpace.firstBlock)->objOop));
}

TEST_F(SpaceBFixed, CheckerCatchesDamage) {
  ExpectAssertReports expected;  // the reports are what is tested
  oop o = bytes(40);
  ASSERT_TRUE(fixedSpaceOk(false));
  fixedSpace.freeSlots -= 1;
  EXPECT_FALSE(fixedSpaceOk(true));
  fixedSpace.freeSlots += 1;
  objSetSizeOvfl(o, 400);
  EXPECT_FALSE(fsBlockOk(o));
  objSetSizeOvfl(o, 40);
  fixedSpace.firstFreeBlock = fixedSpace.lastBlock;  // skips a free block
  reRegisterFixedObj(o, nonOop);
  fixedSpace.firstFreeBlock = fixedSpace.lastBlock;
  EXPECT_FALSE(fixedSpaceOk(false));
  fixedSpace.firstFreeBlock = fixedSpace.firstBlock;
  EXPECT_TRUE(fixedSpaceOk(false));
}

}  // namespace
