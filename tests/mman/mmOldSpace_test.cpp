// Old-space segments, free lists and tree, and the object allocator, each
// checked against the accounting oracle of the test heap.
#include "ext/exMem.h"
#include "mman/mmOldGrow.h"
#include "plat/svr4Map.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmSweep.h"
#include "support/testHeap.h"
#include "mman/mmNewSpace.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace spaceWords;

namespace {

constexpr q32 ptrsFlag = 0x80000000;

class SpaceAOld : public ::testing::Test {
protected:
  SpaceHeapConfig config() {
    SpaceHeapConfig c;
    c.osReserveSlots = 0;
    c.kernel = true;
    c.permSlots = c.permSlots ? c.permSlots : 1024;
    return c;
  }
  void SetUp() override {
    ASSERT_TRUE(spaceHeapCreate(config()));
    fakeClass = allocInOldSpace(3, 0, 0, 1, false);
    ASSERT_NE(fakeClass, nonOop);
  }
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(spaceHeapChecksOk(&why)) << why;
    spaceHeapDestroy();
  }
  void expectSound() {
    std::string why;
    EXPECT_TRUE(spaceHeapChecksOk(&why)) << why;
  }
  // Takes [slots] from the segment end and files it as free data.
  q32 freeBlock(memUIndex slots) {
    q32 b = oldSpace.firstFreeSlot;
    oldSpace.firstFreeSlot += slots * 4;
    freeOldData(b, slots);
    return b;
  }
  // Makes a new entry own the block [block] of [slots] slots (a long body
  // when it must be: size word first).
  oop claim(q32 block, memUIndex slots) {
    oop h = allocInOldSpace(fakeClass, 0, 0, 1, true);
    if (slots * 4 > 2015) {
      wordAt(block)[0] = (slots - 1) * 4;
      entPtr(h) = block + 4;
      setSizeCode(h, longCode);
    } else {
      entPtr(h) = block;
      setSizeCode(h, slots * 4);
    }
    return h;
  }
  // Free blocks kept apart by one-slot bodies from the segment end, so the
  // separators never touch the free lists.
  q32 freeSeparated(memUIndex slots) {
    q32 b = freeBlock(slots);
    q32 sep = oldSpace.firstFreeSlot;
    oldSpace.firstFreeSlot += 4;
    claim(sep, 1);
    return b;
  }
  oop fakeClass = 0;
};

struct ListCase {
  const char *name;
  std::vector<memUIndex> freeLists;  // blocks filed, by size
  memUIndex request;
  memUIndex takenFrom;               // size of the block used; 0: the segment end
  std::vector<memUIndex> remaining;  // list sizes left non-empty afterwards
};

TEST_F(SpaceAOld, ListSearchTakesExactThenMultiplesThenLarger) {
  const ListCase cases[] = {
      {"exact", {3, 6}, 3, 3, {6}},
      {"multiple splits into its remainder's list", {6}, 3, 6, {3}},
      {"second pass after multiples fail", {4}, 3, 4, {1}},
      {"none fits", {2}, 3, 0, {2}},
      {"multiple before larger", {4, 9}, 3, 9, {4, 6}},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.name);
    spaceHeapDestroy();
    ASSERT_TRUE(spaceHeapCreate(config()));
    fakeClass = allocInOldSpace(3, 0, 0, 1, false);
    std::vector<q32> blocks;
    for (memUIndex s : c.freeLists) blocks.push_back(freeSeparated(s));
    q32 end = oldSpace.firstFreeSlot;
    q32 got = allocOldData(c.request, false);
    ASSERT_NE(got, 0u);
    if (c.takenFrom == 0) {
      EXPECT_EQ(got, end);
    } else {
      size_t i = 0;
      while (c.freeLists[i] != c.takenFrom) i++;
      EXPECT_EQ(got, blocks[i]);
    }
    for (memUIndex n = 1; n <= maxListSlots; n++) {
      bool expected = std::find(c.remaining.begin(), c.remaining.end(), n) != c.remaining.end();
      EXPECT_EQ(oldSpaceSegs.freeDataLists[n] != 0, expected) << "list " << n;
    }
    claim(got, c.request);  // the taken block is a body for the oracle
    expectSound();
  }
}

TEST_F(SpaceAOld, StaleMaskBitIsClearedAndSearchGoesOn) {
  q32 b = freeSeparated(5);
  oldSpaceSegs.freeDataListsMask |= 1ull << 2;  // list 3 claims blocks it lacks
  q32 probesBefore = dataListStats.probes;
  EXPECT_EQ(allocOldData(3, false), b);
  EXPECT_FALSE(oldSpaceSegs.freeDataListsMask & (1ull << 2));
  EXPECT_GE(dataListStats.probes - probesBefore, 2u);
  EXPECT_EQ(oldSpaceSegs.freeDataLists[2], b + 12);  // the remainder
  claim(b, 3);
}

TEST_F(SpaceAOld, TreeDescentDoesNotBacktrack) {
  q32 big = freeSeparated(200);
  q32 small = freeSeparated(90);
  ASSERT_EQ(oldSpaceSegs.freeDataLists[0], big);
  ASSERT_EQ(treeNodeAt(big)->smaller, small);
  q32 end = oldSpace.firstFreeSlot;
  EXPECT_EQ(allocOldData(100, false), end);  // root would fit, but the walk ended at 90
  EXPECT_EQ(dataListStats.failures, 1u);
  claim(end, 100);
  expectSound();
}

TEST_F(SpaceAOld, EqualSizesChainAndTheChainIsUsedFirst) {
  q32 first = freeSeparated(80);
  q32 second = freeSeparated(80);
  EXPECT_EQ(oldSpaceSegs.freeDataLists[0], first);
  EXPECT_EQ(treeNodeAt(first)->next, second);
  EXPECT_EQ(allocOldData(80, false), second);
  EXPECT_EQ(allocOldData(80, false), first);
  EXPECT_EQ(oldSpaceSegs.freeDataLists[0], 0u);
  EXPECT_EQ(oldSpaceSegs.numThreadedData, 0u);
  claim(first, 80);
  claim(second, 80);
}

TEST_F(SpaceAOld, SplitRemainderGoesToItsList) {
  q32 b = freeSeparated(71);
  EXPECT_EQ(allocOldData(70, false), b);
  EXPECT_EQ(oldSpaceSegs.freeDataLists[1], b + 70 * 4);
  EXPECT_EQ(dataListStats.splits, 1u);
  claim(b, 70);
}

// Tree removal in every shape: keep taking nodes from a tree built in a
// scrambled order and check the tree after each removal.
TEST_F(SpaceAOld, TreeRemovalKeepsOrderInEveryShape) {
  const memUIndex sizes[] = {300, 150, 450, 100, 200, 400, 500, 120, 180, 170, 190, 420, 65, 700, 350};
  std::vector<std::pair<q32, memUIndex>> blocks;
  for (memUIndex s : sizes) blocks.push_back({freeSeparated(s), s});
  expectSound();
  const memUIndex takeOrder[] = {300, 150, 100, 450, 170, 65, 700, 200, 500, 180, 120, 190, 350, 400, 420};
  for (memUIndex s : takeOrder) {
    q32 got = allocOldData(s, false);
    ASSERT_NE(got, 0u);
    auto it = std::find_if(blocks.begin(), blocks.end(), [&](auto &p) { return p.first == got; });
    ASSERT_NE(it, blocks.end()) << s;
    EXPECT_EQ(it->second, s);
    claim(got, s);
    std::string why;
    ASSERT_TRUE(oldSpaceAccountingOk(&why)) << "after " << s << ": " << why;
  }
}

TEST_F(SpaceAOld, ReserveIsKeptUnlessDippedInto) {
  memUIndex freeNow = memUIndex(segFreeSlots(oldSpace));
  osReserveSlots = freeNow - 10;
  EXPECT_EQ(allocOldData(20, false), 0u);  // would eat the reserve; no other segment
  q32 got = allocOldData(20, true);
  EXPECT_NE(got, 0u);
  claim(got, 20);
}

// With the reserve waived the segment must still hold the block: the data
// end never runs into the object table.
TEST_F(SpaceAOld, DippingIntoTheReserveNeverOverrunsTheTable) {
  memUIndex freeNow = memUIndex(segFreeSlots(oldSpace));
  oop tableEnd = oldSpace.firstFreeOtEntry;
  EXPECT_EQ(allocOldData(freeNow + 1, true), 0u);
  EXPECT_EQ(oldSpace.firstFreeOtEntry, tableEnd);
  EXPECT_LE(oldSpace.firstFreeSlot, oldSpace.firstFreeOtEntry + 12);
  // A second segment with room serves it instead.
  ASSERT_TRUE(growOldSpace(freeNow + 100));
  q32 got = allocOldData(freeNow + 1, true);
  ASSERT_NE(got, 0u);
  EXPECT_NE(oldSpaceSegs.currentSeg, oldSpaceSegs.firstSeg);
  claim(got, freeNow + 1);
  // Down to the last slot with the reserve waived.
  memUIndex rest = memUIndex(segFreeSlots(oldSpace));
  q32 last = allocOldData(rest, true);
  EXPECT_NE(last, 0u);
  EXPECT_EQ(segFreeSlots(oldSpace), 0);
  freeOldData(last, rest);
}

TEST_F(SpaceAOld, ObjectsOfEmptyShortAndLongBodies) {
  oop empty = allocInOldSpace(fakeClass, 0, ptrsFlag, 0, false);
  EXPECT_EQ(entPtr(empty), 0u);
  EXPECT_EQ(entSizeCode(empty), 0u);
  q32 end = oldSpace.firstFreeSlot;
  oop longObj = allocInOldSpace(fakeClass, 2016, ptrsFlag, 0x13, false);
  EXPECT_EQ(entSizeCode(longObj), longCode);
  EXPECT_EQ(entPtr(longObj), end + 4);
  EXPECT_EQ(wordAt(end)[0], 2016u);
  EXPECT_EQ(oldSpace.firstFreeSlot, end + 505 * 4);
  for (int i = 0; i < 504; i++) ASSERT_EQ(wordAt(entPtr(longObj))[i], 0x13u);
  oop shortObj = allocInOldSpace(fakeClass, 2015, 0, 1, false);
  EXPECT_EQ(entSizeCode(shortObj), 2015u);
  EXPECT_EQ(entPtr(shortObj), end + 505 * 4);
  expectSound();
}

TEST_F(SpaceAOld, EntriesComeFromTheFreeChainFirstAndSweepPositionMarks) {
  oop a = allocInOldSpace(fakeClass, 8, 0, 0, false);
  // Free a's entry by hand the way the sweep does.
  freeOldData(entPtr(a), 2);
  entClass(a) = 0;
  entPtr(a) = oldSpaceSegs.firstThreadedOtEntry;
  oldSpaceSegs.firstThreadedOtEntry = a;
  oldSpaceSegs.numThreadedOtEntries++;
  oop b = allocInOldSpace(fakeClass, 8, 0, 0, false);
  EXPECT_EQ(b, a);
  EXPECT_FALSE(entIsMarked(b));
  nextObjToSweep = b;  // a sweep that has yet to reach b
  oop c = allocInOldSpace(fakeClass, 8, 0, 0, false);
  EXPECT_LT(c, b);
  EXPECT_FALSE(entIsMarked(c));  // below the sweep position: already swept
  nextObjToSweep = c - 12;
  oop d = allocInOldSpace(fakeClass, 8, 0, 0, false);
  EXPECT_TRUE(entIsMarked(d));
  resetAfterIncSweepOfOldSpace();
}

TEST_F(SpaceAOld, FailedBodyGivesTheEntryBack) {
  memUIndex freeNow = memUIndex(segFreeSlots(oldSpace));
  memUIndex entriesBefore = oldSpaceSegs.numThreadedOtEntries;
  EXPECT_EQ(allocInOldSpace(fakeClass, freeNow * 4, 0, 0, false), nonOop);
  EXPECT_EQ(oldSpaceSegs.numThreadedOtEntries, entriesBefore + 1);
}

TEST_F(SpaceAOld, SnapshotListHeadsSurviveRelocation) {
  std::vector<q32> blocks;
  for (memUIndex s : {1u, 3u, 3u, 64u, 65u, 100u, 100u, 300u}) blocks.push_back(freeSeparated(s));
  ASSERT_TRUE(prepareThreadedFreeListForSnapshot());
  q32 node = threadedDataForSnapshot;
  ASSERT_NE(node, 0u);
  EXPECT_GE(decodeSlots(treeNodeAt(node)->blockSize), FreeListSlots);
  oldSpaceSegmentList saved = oldSpaceSegs;
  // As at load: the heads are gone, the saved node sits in freeDataLists[0].
  for (q32 &h : oldSpaceSegs.freeDataLists) h = 0;
  oldSpaceSegs.freeDataListsMask = 0;
  oldSpaceSegs.freeDataLists[0] = node;
  updateThreadedDataPointers([](q32 p) { return p; });
  for (memUIndex i = 0; i < NumFreeLists; i++) EXPECT_EQ(oldSpaceSegs.freeDataLists[i], saved.freeDataLists[i]) << i;
  // The mask is not saved: every list that holds blocks is findable again.
  for (memUIndex n = 1; n <= maxListSlots; n++)
    EXPECT_EQ((oldSpaceSegs.freeDataListsMask >> (n - 1)) & 1, saved.freeDataLists[n] != 0 ? 1u : 0u) << n;
  EXPECT_NE(allocOldData(3, false), 0u);
  claim(saved.freeDataLists[3], 3);
}

TEST_F(SpaceAOld, FlatChainRoundTripKeepsEveryBlock) {
  for (memUIndex s : {1u, 1u, 2u, 5u, 64u, 65u, 90u, 90u, 200u, 70u}) freeSeparated(s);
  memUIndex count = oldSpaceSegs.numThreadedData, slots = oldSpaceSegs.numThreadedDataSlots;
  q32 head = flattenThreadedDataForPermLoad();
  ASSERT_NE(head, 0u);
  // Walk the chain: sizes in the order tree, lists 2-64, list 1.
  std::vector<memUIndex> sizes;
  for (q32 b = head; b; b = wordAt(b)[0] & ~1u) sizes.push_back((wordAt(b)[0] & 1) ? 1 : wordAt(b)[1]);
  ASSERT_EQ(sizes.size(), count);
  EXPECT_EQ(sizes.back(), 1u);
  EXPECT_EQ(sizes[sizes.size() - 2], 1u);
  resetThreadedData();
  oldSpaceSegs.freeDataListsMask = 0;
  memUIndex n = 0, sum = 0;
  assimilateOldFreeList(&head, &n, &sum);
  EXPECT_EQ(head, 0u);
  EXPECT_EQ(n, count);
  EXPECT_EQ(sum, slots);
  oldSpaceSegs.numThreadedData = n;
  oldSpaceSegs.numThreadedDataSlots = sum;
  expectSound();
}

TEST_F(SpaceAOld, AddressClassesFollowSegments) {
  oop o = allocInOldSpace(fakeClass, 40, 0, 0, false);
  q32 cache = lowAddr(&oldSpace);
  EXPECT_EQ(addressInOldSegment(entPtr(o)), cache);
  EXPECT_EQ(addressInOldSegmentData(entPtr(o)), cache);
  EXPECT_EQ(addressInOldOt(o), cache);
  EXPECT_EQ(addressInOldOt(oldSpace.firstFreeOtEntry), 0u);
  EXPECT_EQ(addressInOldSegment(spaceHeap.edenBase), 0u);
  ASSERT_TRUE(growOldSpace(5000));
  q32 second = segAt(oldSpaceSegs.firstSeg)->nextSeg;
  ASSERT_NE(second, 0u);
  EXPECT_EQ(addressInOldSegment(segAt(second)->firstSlot), second);
  EXPECT_EQ(addressInOldOt(segAt(second)->firstOtEntry), 0u);  // empty table
}

// A segment whose object table is empty may hold data up to its very end:
// free blocks there, on a list or in the tree, are sound.
TEST_F(SpaceAOld, FreeDataReachingTheEndOfASegmentWithoutEntries) {
  for (memUIndex lastSlots : {10u, 1000u}) {  // the block at the end: on a list, in the tree
    ASSERT_TRUE(growOldSpace(5000));
    q32 seg = oldSpaceSegs.lastSeg;
    oldSpaceSegment *s = segAt(seg);
    ASSERT_EQ(s->firstFreeOtEntry, s->firstOtEntry);
    q32 end = s->firstOtEntry + 12;
    memUIndex all = (end - s->firstSlot) / 4;
    s->firstFreeSlot = end;
    freeOldData(s->firstSlot, all - lastSlots);
    freeOldData(end - 4 * lastSlots, lastSlots);
    expectSound();
  }
}

TEST_F(SpaceAOld, WriterAddsSegmentRecordsOnlyForSeveralSegments) {
  allocInOldSpace(fakeClass, 40, 0, 0, false);
  char path[] = "/tmp/spaceAXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  memUIndex oneBytes = 0;
  ASSERT_EQ(writeOldSpace(fd, &oneBytes), 0);
  memUIndex data = oldSpace.firstFreeSlot - oldSpace.firstSlot;
  memUIndex table = oldSpace.firstOtEntry - oldSpace.firstFreeOtEntry;
  EXPECT_EQ(oneBytes, data + table);
  ASSERT_TRUE(growOldSpace(5000));
  memUIndex twoBytes = 0;
  ASSERT_EQ(writeOldSpace(fd, &twoBytes), 0);
  EXPECT_EQ(twoBytes, data + table + 32);
  close(fd);
  unlink(path);
  memUIndex failBytes = 0;
  EXPECT_NE(writeOldSpace(-1, &failBytes), 0);
}

TEST_F(SpaceAOld, SegmentsComeAboveTheBoundaryAndLinkInOrder) {
  bool mapped = false;
  memUIndex got = 0;
  q32 seg = allocateOldSpaceSegment(10000, true, &mapped, &got);
  ASSERT_NE(seg, 0u);
  EXPECT_GE(seg, oldPermSpaceBoundary);
  EXPECT_TRUE(mapped);
  EXPECT_GE(got, 10000u);
  initOldSpaceSegment(seg, got, mapped);
  EXPECT_EQ(oldSpaceSegs.currentSeg, oldSpaceSegs.firstSeg);
  EXPECT_EQ(oldSpaceSegs.lastSeg, seg);
  EXPECT_EQ(segUsableSlots(*segAt(seg)), got - 9);
  expectSound();
}


// Bytes mapped in the low arena (robust against neighbouring mappings merging).
ulonglong arenaBytesMapped() {
  FILE *f = fopen("/proc/self/maps", "r");
  ulonglong total = 0;
  char line[512];
  while (f && fgets(line, sizeof line, f)) {
    unsigned long long lo, hi;
    if (sscanf(line, "%llx-%llx", &lo, &hi) != 2) continue;
    if (lo >= arenaLowest() && hi <= arenaLimit()) total += hi - lo;
  }
  if (f) fclose(f);
  return total;
}

// A block that cannot serve as a segment is given back at once, and the
// search stops after one more try.
TEST_F(SpaceAOld, UnusableSegmentBlocksAreGivenBack) {
  q32 savedBoundary = oldPermSpaceBoundary;
  oldPermSpaceBoundary = 0xFFFF0000;  // nothing of this size fits above it
  ulonglong before = arenaBytesMapped();
  bool mapped = true;
  memUIndex got = 7;
  EXPECT_EQ(allocateOldSpaceSegment(100000, false, &mapped, &got), 0u);
  EXPECT_EQ(allocateOldSpaceSegment(100000, true, &mapped, &got), 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(arenaBytesMapped(), before);
  oldPermSpaceBoundary = savedBoundary;
  // The mapping fails once: the heap block then serves when it lies above
  // the boundary, else it goes back and the retry maps one.
  pdFailMaps = 1;
  q32 seg = allocateOldSpaceSegment(1000, true, &mapped, &got);
  EXPECT_EQ(pdFailMaps, 0);
  ASSERT_NE(seg, 0u);
  EXPECT_GE(seg, oldPermSpaceBoundary);
  EXPECT_GE(got, 1000u);
  lessMemory(seg, got * 4, mapped);
}

}  // namespace

// Old-space allocation posts the low-space request once the room left
// falls below the limit the image set, never while the limit is 0 and
// never for the scavenger's own allocations.
TEST_F(SpaceAOld, AllocationPostsTheLowSpaceRequestBelowTheLimit) {
  constexpr memUIndex objSlots = 100, margin = 2 * objSlots;
  auto roomSlots = [] { return slotsFreeInOldSpaceMinusReserve(); };
  auto allocOne = [&] { return allocInOldSpace(fakeClass, oopInt(objSlots * 4), 0, 0, false); };
  clearAllRequests();
  q32 savedLimit = lowSpaceLimit;
  const struct {
    const char *what;
    bool scavenging;
    bool limited;
  } phases[] = {{"no limit", false, false}, {"the scavenger allocating", true, true}, {"a limit", false, true}};
  for (const auto &p : phases) {
    memUIndex stopAt = roomSlots() / 2;
    lowSpaceLimit = p.limited ? stopAt * 4 : 0;
    scavengeInProgress = p.scavenging;
    while (roomSlots() >= stopAt + margin) {
      ASSERT_NE(allocOne(), nonOop) << p.what;
      ASSERT_FALSE(isRequested(lowSpaceRequest)) << p.what << " with " << roomSlots() << " slots left";
    }
    while (roomSlots() >= stopAt) ASSERT_NE(allocOne(), nonOop) << p.what;
    ASSERT_NE(allocOne(), nonOop) << p.what;
    EXPECT_EQ(isRequested(lowSpaceRequest), p.limited && !p.scavenging) << p.what;
    scavengeInProgress = false;
    clearAllRequests();
  }
  lowSpaceLimit = savedLimit;
}
