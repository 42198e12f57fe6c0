// Large space: first fit, splitting, the last block's role, request 7, the
// scavenge and collection hooks, compaction, the writer and the checker.
#include "stack/requests.h"
#include "support/testHeap.h"
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include "support/assertReports.h"

using namespace oldKernel;

namespace {

class SpaceBLarge : public ::testing::Test {
protected:
  Heap heap;
  void SetUp() override { ASSERT_TRUE(heap.ok()); }

  oop bytes(q32 n, oop fill = 0) {
    return allocInLargeSpace(heap.byteArrayClass, oopInt(n), 0, fill);
  }
  // The blocks in block order as (slots, occupied) pairs.
  std::vector<std::pair<memIndex, bool>> blocks() {
    std::vector<std::pair<memIndex, bool>> v;
    for (q32 b = largeSpace.firstBlock; b; b = ltAt(b)->nextBlock)
      v.push_back({ltAt(b)->slotsInBlock, ltAt(b)->objOop != nonOop});
    return v;
  }
  memIndex tableEntries() { return btEntryCount(largeSpace.topLtEntry, largeSpace.bottomLtEntry); }
};

TEST_F(SpaceBLarge, AllocationLaysOutEntryAndBlock) {
  oop o = bytes(10, 0x41414141);
  ASSERT_NE(o, nonOop);
  EXPECT_EQ(o, eden.firstSlot);
  EXPECT_EQ(objSizeField(o), sizeLargeSpaceVal);
  EXPECT_EQ(objByteDataSize(o), 10u);
  q32 block = lsBlockForObj(o);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(ltAt(block)->slotsInBlock, 4);  // size word and three body slots
  EXPECT_EQ(objDataPtr(o), ltAt(block)->dataPtr + 4);
  EXPECT_EQ(objOopPtr(o)[2], 0x41414141u);
  EXPECT_EQ(allocInLargeSpace(heap.arrayClass, 8, hasPtrsBit, heap.nil), nonOop);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBLarge, FitsSplitAndTakeTableEntriesFromTheLastBlock) {
  oop a = bytes(4 * 19), b = bytes(4 * 9), c = bytes(4 * 19);  // blocks of 20, 10, 20
  ASSERT_TRUE(a && b && c);
  recycleNewObj(b);  // a free block of 10 in the middle
  memIndex entries = tableEntries(), freeBefore = largeSpace.freeSlots;

  // Exactly its size: no table entry, freeSlots drops by the request.
  q32 middle = ltAt(largeSpace.firstBlock)->nextBlock;
  oop exact = bytes(4 * 9);
  EXPECT_EQ(lsBlockForObj(exact), middle);
  EXPECT_EQ(tableEntries(), entries);
  EXPECT_EQ(largeSpace.freeSlots, freeBefore - 10);
  EXPECT_TRUE(heap.allOk());

  // One slot smaller: a one-slot remainder and a new entry out of the last block.
  recycleNewObj(exact);
  memIndex lastBefore = ltAt(largeSpace.lastBlock)->slotsInBlock;
  oop smaller = bytes(4 * 8);
  ASSERT_NE(smaller, nonOop);
  EXPECT_EQ(tableEntries(), entries + 1);
  EXPECT_EQ(ltAt(largeSpace.lastBlock)->slotsInBlock, lastBefore - 5);
  auto v = blocks();
  ASSERT_GE(v.size(), 5u);
  EXPECT_EQ(v[1], (std::pair<memIndex, bool>{9, true}));
  EXPECT_EQ(v[2], (std::pair<memIndex, bool>{1, false}));
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBLarge, TheLastBlockGivesOnlyWhatLeavesRoomForAnEntry) {
  memIndex last = ltAt(largeSpace.lastBlock)->slotsInBlock;
  // Equal to the last block: fails and posts request 7.
  EXPECT_EQ(bytes(q32(last - 1) * 4), nonOop);
  EXPECT_TRUE(isRequested(largeSpaceCompactionRequest));
  EXPECT_EQ(largeSpacePendingSlots(), last + 5);
  // The request plus 5 slots: succeeds, leaving a last block of 0 slots.
  oop o = bytes(q32(last - 6) * 4);
  ASSERT_NE(o, nonOop);
  EXPECT_EQ(ltAt(largeSpace.lastBlock)->slotsInBlock, 0);
  EXPECT_TRUE(lsBlockIsFree(largeSpace.lastBlock));
  EXPECT_EQ(largeSpace.freeSlots, 0);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBLarge, AMiddleFitFailsWhenTheLastBlockCannotGiveAnEntry) {
  oop a = bytes(4 * 19);
  ASSERT_NE(a, nonOop);
  memIndex last = ltAt(largeSpace.lastBlock)->slotsInBlock;
  oop filler = bytes(q32(last - 5 - 3 - 1) * 4);  // leaves 3 slots in the last block
  ASSERT_NE(filler, nonOop);
  ASSERT_EQ(ltAt(largeSpace.lastBlock)->slotsInBlock, 3);
  recycleNewObj(a);
  clearAllRequests();
  EXPECT_EQ(bytes(4 * 9), nonOop);  // would split the 20-slot block
  EXPECT_TRUE(isRequested(largeSpaceCompactionRequest));
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBLarge, PendingNeedKeepsTheLargestFailure) {
  memIndex last = ltAt(largeSpace.lastBlock)->slotsInBlock;
  EXPECT_EQ(bytes(q32(last + 100) * 4), nonOop);
  memIndex first = largeSpacePendingSlots();
  EXPECT_EQ(bytes(q32(last + 50) * 4), nonOop);
  EXPECT_EQ(largeSpacePendingSlots(), first);
  compactLargeSpaceResponse();
  EXPECT_EQ(largeSpacePendingSlots(), 0);
}

TEST_F(SpaceBLarge, CompactionSlidesOccupiedBlocksDownInOrder) {
  std::vector<oop> objs;
  for (q32 i = 0; i < 8; i++) objs.push_back(bytes(4 * (i + 3), 0x1000 + i));
  for (q32 i = 0; i < 8; i += 2) recycleNewObj(objs[i]);
  compactLargeSpace();
  auto v = blocks();
  ASSERT_EQ(v.size(), 5u);
  for (size_t i = 0; i < 4; i++) EXPECT_TRUE(v[i].second);
  EXPECT_FALSE(v[4].second);
  EXPECT_EQ(tableEntries(), 5);
  EXPECT_EQ(v[4].first, largeSpace.freeSlots);
  for (q32 i = 1; i < 8; i += 2) {
    EXPECT_EQ(objOopPtr(objs[i])[0], 0x1000 + i);
    EXPECT_EQ(objByteDataSize(objs[i]), 4 * (i + 3));
  }
  EXPECT_EQ(ltAt(largeSpace.firstBlock)->objOop, objs[1]);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBLarge, ScavengeFollowsSurvivorsAndMergesDeadBlocks) {
  oop a = bytes(40, 7), b = bytes(40, 8), c = bytes(40, 9);
  ASSERT_TRUE(a && b && c);
  memIndex freeBefore = largeSpace.freeSlots;
  simulateScavenge({a, c});
  auto v = blocks();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[1], (std::pair<memIndex, bool>{11, false}));  // b died
  EXPECT_EQ(largeSpace.freeSlots, freeBefore + 11);
  oop movedA = ltAt(largeSpace.firstBlock)->objOop;
  EXPECT_TRUE(objIsNew(movedA));
  EXPECT_EQ(objOopPtr(movedA)[0], 7u);
  EXPECT_TRUE(heap.allOk());

  // A dead owner's block joins the free block above it.
  simulateScavenge({movedA});
  v = blocks();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(v[0].second);
  EXPECT_EQ(largeSpace.freeSlots, lsDataSlotsFunc() - 11);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBLarge, RequestSevenMovesOldOwnersDataOutHighestFirst) {
  // Owners tenured into old space keep their large blocks; request 7 with too
  // few free slots moves their data into old space.
  std::vector<oop> old;
  for (int i = 0; i < 3; i++) {
    oop n = bytes(4 * 200, 0x50 + i);
    oop o = allocInOldSpace(heap.byteArrayClass, 0, 0, 1, true);
    *oteOf(o) = *oteOf(n);
    reRegisterLargeObj(n, o);
    old.push_back(o);
  }
  oop young = bytes(4 * 200, 0x99);
  simulateScavenge({young});
  memIndex last = ltAt(largeSpace.lastBlock)->slotsInBlock;
  ASSERT_EQ(bytes(q32(last + 100) * 4), nonOop);
  clearAllRequests();
  setRequest(largeSpaceCompactionRequest);
  handleRequests();  // its server is compactLargeSpaceResponse
  // The highest old owner was moved first; enough room was made with one move.
  EXPECT_EQ(objSizeField(old[2]), 800u);
  EXPECT_TRUE(objDataInOldSpace(old[2]));
  EXPECT_EQ(objOopPtr(old[2])[199], 0x52u);
  EXPECT_EQ(objSizeField(old[0]), sizeLargeSpaceVal);
  EXPECT_GE(largeSpace.freeSlots, last + 106);
  EXPECT_EQ(largeSlotsToTenure(), 0);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBLarge, SweepFreesUnmarkedOldOwnersOnly) {
  oop young = bytes(40, 1);
  oop kept = allocInOldSpace(heap.byteArrayClass, 0, 0, 1, true);
  oop lost = allocInOldSpace(heap.byteArrayClass, 0, 0, 1, true);
  for (oop o : {kept, lost}) {
    oop t = bytes(40, 2);
    *oteOf(o) = *oteOf(t);
    reRegisterLargeObj(t, o);
    recycleNewOtEntry(t, 0);
  }
  objSetMarked(kept);
  memIndex freeBefore = largeSpace.freeSlots;
  sweepLt();
  EXPECT_NE(lsBlockForObj(young), 0u);
  EXPECT_NE(lsBlockForObj(kept), 0u);
  EXPECT_EQ(lsBlockForObj(lost), 0u);
  EXPECT_EQ(largeSpace.freeSlots, freeBefore + 11);
  EXPECT_EQ(blocks().size(), 4u);  // nothing merged
}

TEST_F(SpaceBLarge, TenureBudget) {
  struct Case { memIndex threshold, free, expected; };
  for (Case c : {Case{5000, 4000, 1000}, Case{5000, 6000, 0}, Case{5000, 5000, 0}}) {
    largeSpace.lowSpaceThreshold = c.threshold;
    memIndex saved = largeSpace.freeSlots;
    largeSpace.freeSlots = c.free;
    EXPECT_EQ(largeSlotsToTenure(), c.expected);
    largeSpace.freeSlots = saved;
  }
}

TEST_F(SpaceBLarge, WriterWritesOccupiedDataThenTheTable) {
  bytes(40, 0xAA);   // stays, below the freed one
  oop b = bytes(80, 0xBB), c = bytes(12, 0xCC);
  recycleNewObj(b);
  compactLargeSpace();
  char path[] = "/tmp/spaceBLargeXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  memUIndex written = 99;
  EXPECT_EQ(writeLargeSpace(fd, &written), 0);
  memUIndex dataBytes = memUIndex(occupiedLsDataSlots()) * 4;
  EXPECT_EQ(written, dataBytes + 3 * 20);
  std::vector<q32> words(written / 4);
  ASSERT_EQ(pread(fd, words.data(), written, 0), ssize_t(written));
  EXPECT_EQ(words[0], 40u);      // a's size word
  EXPECT_EQ(words[1], 0xAAu);
  EXPECT_EQ(words[11], 12u);     // c's size word, right after a's 11 slots
  close(fd);
  unlink(path);
  // A descriptor that cannot be written: the error number comes back.
  EXPECT_EQ(writeLargeSpace(-1, &written), EBADF);
  (void)c;
}

TEST_F(SpaceBLarge, CheckerCatchesDamage) {
  ExpectAssertReports expected;  // the reports are what is tested
  oop a = bytes(40);
  ASSERT_TRUE(largeSpaceOk(false));
  struct Damage { const char *what; void (*apply)(oop); };
  const Damage damages[] = {
      {"free count", [](oop) { largeSpace.freeSlots += 1; }},
      {"owner body size", [](oop o) { objSetSizeOvfl(o, 400); }},
      {"last block taken", [](oop o) { ltAt(largeSpace.lastBlock)->objOop = o; }},
      {"block link", [](oop) { ltAt(largeSpace.firstBlock)->nextBlock = largeSpace.firstBlock; }},
  };
  for (const Damage &d : damages) {
    std::vector<q32> saved(hostPtrTo<q32>(spaceHeap.largeBase),
                           hostPtrTo<q32>(spaceHeap.largeBase) + 8192);
    largeSpaceS savedSpace = largeSpace;
    d.apply(a);
    EXPECT_FALSE(largeSpaceOk(true)) << d.what;
    std::copy(saved.begin(), saved.end(), hostPtrTo<q32>(spaceHeap.largeBase));
    largeSpace = savedSpace;
    objSetSizeOvfl(a, 40);
  }
  EXPECT_TRUE(largeSpaceOk(false));
}

}  // namespace
