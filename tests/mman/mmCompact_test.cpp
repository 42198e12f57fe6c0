// Old-space compaction: the global collector's table-and-data compaction
// and the data-only slide, checked against a shadow model of every live
// object's class, fields and references, and the accounting oracle.
#include "mman/mmCompact.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmPermSpace.h"
#include "support/testHeap.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace spaceWords;

namespace {

// Builds heaps of random old-space objects, compacts them, and compares every survivor with a
// host-side copy. populate allocates and records, fill picks the survivors, writes the bodies and
// sets the mark bits by hand in place of a marking pass, and verify looks each old handle up
// through forwardedOop. Tests call them in that order, with one fill after the last populate,
// because fill draws its references from everything in objs. The handles in objs and cls are not
// updated when entries move, so they stay pre-compaction names throughout.
constexpr q32 ptrsFlag = 0x80000000;

// The expected state of one object. bytes is the exact size, so words also covers a last word that
// is only partly used: 17 bytes need 5 words.
struct Shadow {
  oop o;
  bool live, ptrs;
  q32 bytes;
  std::vector<q32> words;  // immediates, or for references the index + 1 in refs
  std::vector<int> refs;   // per word: object index referenced, or -1
};

class SpaceACompact : public ::testing::Test {
protected:
  void SetUp() override {
    SpaceHeapConfig c;
    c.osReserveSlots = 0;
    c.kernel = true;
    c.permSlots = c.permSlots ? c.permSlots : 1024;
    c.oldSlots = 200000;
    ASSERT_TRUE(spaceHeapCreate(c));
    // The class lives in old space too, so a table compaction can move it, and each instance's
    // class word must then be forwarded like any other reference.
    cls = allocInOldSpace(3, 8, ptrsFlag, 3, false);
  }
  void TearDown() override { spaceHeapDestroy(); }

  // oldSpace holds the working values of the current segment. They are written back before
  // currentSeg changes and reloaded after it; otherwise one segment's allocation pointers would be
  // stored into another's record.
  void switchToSegment(q32 seg) {
    writeBackOldSpace();
    oldSpaceSegs.currentSeg = seg;
    reloadOldSpace();
  }

  // Makes [count] objects of random sizes in the current segment.
  void populate(std::mt19937 &rng, int count, int longEvery) {
    for (int i = 0; i < count; i++) {
      Shadow s{};
      s.ptrs = rng() % 2;
      // Every longEvery-th object, starting with the first, gets 505 to 604 slots and the rest 0
      // to 39; a longEvery of 0 makes no long ones.
      memUIndex slots = (longEvery && i % longEvery == 0) ? 505 + rng() % 100 : rng() % 40;
      // Byte objects lose 0 to 3 bytes, so 5 slots give 17 to 20 bytes. An empty object loses
      // none, as the unsigned size would wrap.
      s.bytes = s.ptrs ? slots * 4 : slots * 4 - (slots ? rng() % 4 : 0);
      s.o = allocInOldSpace(cls, oopInt(s.bytes), s.ptrs ? ptrsFlag : 0, 1, false);
      ASSERT_NE(s.o, nonOop) << i;
      objs.push_back(s);
    }
  }

  // Chooses who lives, then fills every body; live objects refer only to
  // live ones, as after marking.
  void fill(std::mt19937 &rng, int deadPercent) {
    // The survivors must be known before any body is written, because a reference may point
    // forward to a later object. A deadPercent of 0 keeps all of them.
    std::vector<int> liveIdx;
    for (size_t i = 0; i < objs.size(); i++) {
      objs[i].live = int(rng() % 100) >= deadPercent;
      if (objs[i].live) liveIdx.push_back(int(i));
    }
    for (Shadow &s : objs) {
      memUIndex words = (s.bytes + 3) / 4;
      s.words.assign(words, 0);
      s.refs.assign(words, -1);
      for (memUIndex w = 0; w < words; w++) {
        if (s.ptrs && !liveIdx.empty() && rng() % 3 == 0) {
          int j = liveIdx[rng() % liveIdx.size()];
          // A dead object gets an immediate here, with both low bits set, instead of a reference.
          // A live one stores the old handle and remembers the index, from which verify works out
          // the forwarded value.
          s.refs[w] = s.live ? j : -1;
          s.words[w] = s.live ? objs[j].o : ((rng() << 2) | 3);
        } else {
          // Raw random words in byte objects can look like references, so a compactor that updated
          // them by mistake would fail the comparison.
          s.words[w] = s.ptrs ? ((rng() << 2) | 3) : q32(rng());
        }
        wordAt(entPtr(s.o))[w] = s.words[w];
      }
      if (s.live) entMisc(s.o) |= markBit;
    }
    // The class is a survivor as well; unmarked, it would be swept from under its instances.
    entMisc(cls) |= markBit;
  }

  // After a table compaction: each live object at its forwarded entry, its
  // class and references forwarded, its contents intact.
  void verify(bool entriesMoved) {
    std::string why;
    ASSERT_TRUE(spaceHeapChecksOk(&why)) << why;
    oop newCls = forwardedOop(cls);
    for (size_t i = 0; i < objs.size(); i++) {
      const Shadow &s = objs[i];
      if (!s.live) continue;
      oop n = forwardedOop(s.o);
      // Passing false demands that handles stay as they were. Passing true merely allows movement,
      // since an entry may already be in its final place.
      if (!entriesMoved) { ASSERT_EQ(n, s.o); }
      ASSERT_FALSE(entIsMarked(n)) << i;
      ASSERT_EQ(entClass(n), newCls) << i;
      ASSERT_EQ(entByteSize(n), s.bytes) << i;
      for (size_t w = 0; w < s.words.size(); w++) {
        q32 expect = s.refs[w] >= 0 ? forwardedOop(objs[size_t(s.refs[w])].o) : s.words[w];
        // Whole words are compared, so the padding after an odd byte size must survive the copy as
        // well.
        ASSERT_EQ(wordAt(entPtr(n))[w], expect) << "object " << i << " word " << w;
      }
    }
  }

  memUIndex liveCount() const {
    memUIndex n = 1;  // the class
    for (const Shadow &s : objs) n += s.live;
    return n;
  }

  // Counts table entries in use across all segments. Entries are 12 bytes and are taken downward
  // from firstOtEntry, so a gap of 120 bytes means 10 entries. Free entries on the chain count
  // too, which makes equality with liveCount proof of a table without holes. The write-back comes
  // first because the loop reads the segment records.
  memUIndex usedEntries() {
    writeBackOldSpace();
    memUIndex n = 0;
    for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg)
      n += (segAt(s)->firstOtEntry - segAt(s)->firstFreeOtEntry) / 12;
    return n;
  }

  oop cls = 0;
  std::vector<Shadow> objs;
};

TEST_F(SpaceACompact, GlobalCompactionOfOneSegment) {
  std::mt19937 rng(11);
  populate(rng, 400, 50);
  fill(rng, 40);
  memUIndex live = liveCount();
  sweepAndCompactOldSpace(false);
  EXPECT_EQ(usedEntries(), live);
  EXPECT_EQ(oldSpaceSegs.numThreadedData, 0u);
  EXPECT_EQ(oldSpaceSegs.firstThreadedOtEntry, 0u);
  verify(true);
}

TEST_F(SpaceACompact, NothingDeadStillThreadsAndRestoresEveryBlock) {
  std::mt19937 rng(5);
  populate(rng, 100, 20);
  fill(rng, 0);
  q32 end = oldSpace.firstFreeSlot;
  sweepAndCompactOldSpace(false);
  EXPECT_EQ(oldSpace.firstFreeSlot, end);
  verify(false);
}

TEST_F(SpaceACompact, LaterSegmentsEmptyIntoEarlierOnes) {
  std::mt19937 rng(7);
  populate(rng, 300, 40);
  ASSERT_TRUE(growOldSpace(60000));
  ASSERT_TRUE(growOldSpace(60000));
  // Two growths on top of the first segment give three, so the one after the first and the last
  // are different segments.
  q32 second = segAt(oldSpaceSegs.firstSeg)->nextSeg, third = oldSpaceSegs.lastSeg;
  switchToSegment(second);
  populate(rng, 300, 40);
  switchToSegment(third);
  populate(rng, 300, 40);
  switchToSegment(oldSpaceSegs.firstSeg);
  // A single fill after all three populations lets references cross segment borders in both
  // directions.
  fill(rng, 50);
  memUIndex live = liveCount();
  sweepAndCompactOldSpace(false);
  verify(true);
  EXPECT_EQ(usedEntries(), live);
  // The last segment gave its entries away.
  EXPECT_EQ(segAt(third)->firstFreeOtEntry, segAt(third)->firstOtEntry);
}

TEST_F(SpaceACompact, DataOnlySlideKeepsEntriesInPlace) {
  std::mt19937 rng(3);
  populate(rng, 400, 30);
  fill(rng, 35);
  // Free the dead the way a sweep would: data to the free lists, entries to the chain.
  for (Shadow &s : objs) {
    if (s.live) {
      entMisc(s.o) &= ~markBit;
      continue;
    }
    q32 code = entSizeCode(s.o), body = entPtr(s.o);
    // A long object keeps its byte count in the word before the body, so its block starts 4 bytes
    // earlier and is one slot larger: 2020 bytes give (2020 + 7) / 4 = 506 slots. For a short one
    // the size code is the byte count, and 17 gives 5 slots.
    if (body) freeOldData(code == longCode ? body - 4 : body, code == longCode ? (wordAt(body - 4)[0] + 7) / 4 : (code + 3) / 4);
    // A zero class marks the entry free, and its pointer field becomes the link to the next free
    // entry.
    entClass(s.o) = 0;
    entPtr(s.o) = oldSpaceSegs.firstThreadedOtEntry;
    oldSpaceSegs.firstThreadedOtEntry = s.o;
    oldSpaceSegs.numThreadedOtEntries++;
  }
  entMisc(cls) &= ~markBit;
  std::string why;
  ASSERT_TRUE(spaceHeapChecksOk(&why)) << why;
  memUIndex freeSlots = oldSpaceSegs.numThreadedDataSlots;
  q32 end = oldSpace.firstFreeSlot;
  memUIndex chainBefore = oldSpaceSegs.numThreadedOtEntries;
  reversePointersInOldSpace();
  prepareThreadedDataForCompaction(false);
  compactOldSpace();
  // The slide must squeeze out exactly the slots that were on the free lists, while the chain of
  // free entries keeps its length.
  EXPECT_EQ(oldSpace.firstFreeSlot, end - freeSlots * 4);
  EXPECT_EQ(oldSpaceSegs.numThreadedOtEntries, chainBefore);
  EXPECT_EQ(numDataCompactions, 1u);
  EXPECT_EQ(dataListStats.probes, 0u);
  verify(false);
}

// With perm space absorbed, perm entries stay in the perm segment and its
// data, freed blocks included, are compacted within it.
TEST_F(SpaceACompact, AbsorbedPermSpaceCompactsWithinItself) {
  oop deadPerm = spaceHeapPermObj(spaceKernel.arrayClass, 40, true, spaceKernel.nil);
  q32 freeBlock = permSpace.firstFreeSlot;
  // Carves out a free block of 6 slots by hand: word 0 is the link, 0 for the end of the list, and
  // word 1 the size. livePerm is allocated after it and so has to slide down over it.
  permSpace.firstFreeSlot += 6 * 4;
  wordAt(freeBlock)[0] = 0;
  wordAt(freeBlock)[1] = 6;
  permSpaceSegs.firstThreadedData = freeBlock;
  oop livePerm = spaceHeapPermObj(spaceKernel.arrayClass, 8, true, oopFromInt(5));
  q32 permEnd = permSpace.firstFreeSlot;
  std::mt19937 rng(21);
  populate(rng, 200, 30);
  fill(rng, 40);
  // With its mark cleared this object is dead to the sweep, which frees both its entry and its
  // data.
  entMisc(deadPerm) &= ~isMarkedBit;
  absorbPermSpace();
  sweepAndCompactOldSpace(true);
  oop movedPerm = forwardedOop(livePerm);  // it moved into the dead entry's place
  EXPECT_EQ(movedPerm, deadPerm);
  verify(true);
  restorePermSpace();
  EXPECT_EQ(permSpaceSegs.firstThreadedData, 0u);
  // The 40 bytes of the dead object are 10 slots, and the free block adds 6, so the end drops by
  // 64 bytes.
  EXPECT_EQ(permSpace.firstFreeSlot, permEnd - (10 + 6) * 4);
  EXPECT_EQ(wordAt(entPtr(movedPerm))[0], oopFromInt(5));
  EXPECT_GE(movedPerm, permSpace.firstFreeOtEntry + 12);
  EXPECT_LT(movedPerm, oldPermSpaceBoundary);
  EXPECT_EQ(sysOop(nilOopX), spaceKernel.nil);
  EXPECT_EQ(sysOop(byteArrayClassX), spaceKernel.byteArrayClass);
}

// Many seeds of mixed sizes, liveness and segment counts.
TEST_F(SpaceACompact, RandomHeapsCompactSoundly) {
  for (unsigned seed = 100; seed < 130; seed++) {
    SCOPED_TRACE(seed);
    // SetUp has already made a heap, so it is torn down before each seed builds its own; the
    // shadows are cleared below because their handles belong to the old heap.
    spaceHeapDestroy();
    SpaceHeapConfig c;
    c.osReserveSlots = 0;
    c.kernel = true;
    c.permSlots = c.permSlots ? c.permSlots : 1024;
    c.oldSlots = 60000;
    ASSERT_TRUE(spaceHeapCreate(c));
    objs.clear();
    cls = allocInOldSpace(3, 8, ptrsFlag, 3, false);
    std::mt19937 rng(seed);
    populate(rng, 100 + int(rng() % 200), 5 + int(rng() % 60));
    int extra = int(rng() % 3);
    for (int k = 0; k < extra; k++) {
      ASSERT_TRUE(growOldSpace(60000 + memIndex(rng() % 30000)));
      switchToSegment(oldSpaceSegs.lastSeg);
      populate(rng, 100 + int(rng() % 200), 5 + int(rng() % 60));
    }
    switchToSegment(oldSpaceSegs.firstSeg);
    fill(rng, int(rng() % 90));
    sweepAndCompactOldSpace(false);
    verify(true);
    // A failed ASSERT inside verify returns from verify alone, so the loop has to stop itself at
    // the first bad seed.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
