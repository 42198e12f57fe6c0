// New space: layout, the walk, the slow allocators with their thresholds,
// recycling, in-place shrinking and the sweep, with newSpaceOk after each.
#include "mman/mmNewSpace.h"
#include "mman/mmCompact.h"
#include "mman/mmOldSpace.h"
#include "mman/mmFixedSpace.h"
#include "stack/flavour.h"
#include "stack/requests.h"
#include "support/testHeap.h"

#include <gtest/gtest.h>
#include <vector>
#include "support/assertReports.h"

using namespace spaceWords;

namespace {

// Each test gets its own heap in SetUp, and TearDown runs the full new space check before
// destroying it. A test that breaks the heap on purpose must therefore repair it before it ends.
class SpaceANew : public ::testing::Test {
protected:
  void SetUp() override {
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 1024;
    c.edenSlots = 8192;
    c.thresholdSlots = 1024;
    c.survivorSlots = 2048;
    ASSERT_TRUE(spaceHeapCreate(c));
    nil = spaceKernel.nil;
    arrayClass = spaceKernel.arrayClass;
    bytesClass = spaceKernel.byteArrayClass;
  }
  void TearDown() override {
    EXPECT_TRUE(newSpaceOk(true));
    spaceHeapDestroy();
  }
  oop array(q32 slots) { return allocInNewSpace(arrayClass, oopInt(slots * 4), hasPtrsBit, nil); }
  // Leaves [bytes] between eden's first free slot and [limit].
  void leaveRoomBefore(q32 limit, q32 bytes) {
    // An object takes 12 bytes of header plus its body, so this length ends it [bytes] short of
    // [limit]. The subtraction is unsigned: at least [bytes] + 12 must still be free below
    // [limit].
    q32 fill = limit - eden.firstFreeSlot - bytes - 12;
    if (fill > 2015) fill -= 4;  // room for the size word
    ASSERT_NE(allocInNewSpace(bytesClass, oopInt(fill), 0, 0), nonOop);
    ASSERT_EQ(eden.firstFreeSlot + bytes, limit);
  }
  oop nil = 0, arrayClass = 0, bytesClass = 0;
};

TEST_F(SpaceANew, BodiesOfEveryLengthTileTheArea) {
  struct Case { q32 bytes; q32 sizeField; bool sizeWord; };
  // The size field holds lengths up to 2015. From 2016 on it stays at 2016 and the true length
  // goes into a word at o + 12, which moves the body to o + 16.
  const Case cases[] = {{0, 0, false}, {1, 1, false}, {2015, 2015, false}, {2016, 2016, true}, {5000, 2016, true}};
  for (const Case &c : cases) {
    oop o = allocInNewSpace(bytesClass, oopInt(c.bytes), 0, 0);
    ASSERT_NE(o, nonOop);
    EXPECT_EQ(entSizeCode(o), c.sizeField) << c.bytes;
    EXPECT_EQ(entPtr(o), o + 12 + (c.sizeWord ? 4 : 0)) << c.bytes;
    if (c.sizeWord) {
      EXPECT_EQ(wordAt(o + 12)[0], c.bytes);
    }
    // The walk's step must equal the allocator's advance, also for lengths such as 1 and 2015 that
    // are not whole words.
    EXPECT_EQ(getNextNewSpaceObj(o), eden.firstFreeSlot) << c.bytes;
  }
  EXPECT_TRUE(newSpaceOk(false));
}

TEST_F(SpaceANew, ThresholdPostsAScavengeAndTheBoundarySendsToPastSpace) {
  // array(10) takes 12 + 40 bytes and so ends exactly on the threshold, which posts nothing; the
  // next object crosses it.
  leaveRoomBefore(eden.warningThreshold, 12 + 40);
  oop atThreshold = array(10);
  EXPECT_NE(atThreshold, nonOop);
  EXPECT_FALSE(isRequested(scavengeRequest));
  oop past = array(1);
  EXPECT_TRUE(objInEden(past));
  EXPECT_TRUE(isRequested(scavengeRequest));
  clearAllRequests();
  // array(1) needs 16 bytes and only 12 are left, so it goes to past space and eden's free pointer
  // stays put.
  leaveRoomBefore(eden.boundary, 12);
  q32 edenEnd = eden.firstFreeSlot;
  oop inPast = array(1);
  EXPECT_TRUE(objInPastSpace(inPast));
  EXPECT_EQ(eden.firstFreeSlot, edenEnd);
  EXPECT_TRUE(isRequested(scavengeRequest));
  // With 8 bytes left in past space as well, the 16-byte request fits nowhere and answers nonOop.
  pastSpace.boundary = pastSpace.firstFreeSlot + 8;
  EXPECT_EQ(array(1), nonOop);
  EXPECT_EQ(eden.firstFreeSlot, edenEnd);
}

TEST_F(SpaceANew, InlinePathFallsBackPastTheThreshold) {
  int fallbacks = 0;
  // A static is reachable without a capture, so the lambda can still convert to a plain function
  // pointer.
  static int *counter;
  counter = &fallbacks;
  auto fallback = [](oop c, oopInt b, oopUInt f, oop i) { ++*counter; return allocInNewSpace(c, b, f, i); };
  oop a = allocInEdenInline(arrayClass, 8, hasPtrsBit, nil, fallback);
  EXPECT_EQ(fallbacks, 0);
  EXPECT_EQ(wordAt(entPtr(a))[1], nil);
  // Even a one-byte object needs more than 8 bytes, so the inline path must hand over to the
  // fallback.
  leaveRoomBefore(eden.warningThreshold, 8);
  oop b = allocInEdenInline(bytesClass, 1, 0, 1, fallback);
  EXPECT_EQ(fallbacks, 1);
  EXPECT_TRUE(objInEden(b));
}

TEST_F(SpaceANew, FillValueOneLeavesTheBody) {
  q32 at = eden.firstFreeSlot;
  // These eight words lie where the next body will start: 30 bytes need no size word, and the
  // eighth word includes the two padding bytes.
  for (int i = 0; i < 8; i++) wordAt(at + 12)[i] = 0xABCD0000u + i;
  oop o = allocInNewSpace(bytesClass, 30, 0, 1);
  for (int i = 0; i < 8; i++) EXPECT_EQ(wordAt(entPtr(o))[i], 0xABCD0000u + q32(i));
  oop z = allocInNewSpace(bytesClass, 30, 0, 0);
  for (int i = 0; i < 8; i++) EXPECT_EQ(wordAt(entPtr(z))[i], 0u);
}

TEST_F(SpaceANew, ShrinkingInPlaceLeavesAFillerUpToTheNextObject) {
  oop big = array(600);
  oop after = array(2);
  // The body drops from 2400 to 400 bytes and loses its size word: 2416 bytes become 412, and a
  // filler covers the other 2004. The walk thus takes two steps to reach the next object.
  EXPECT_EQ(shrinkOrCopyNewObj(big, 100), big);
  EXPECT_EQ(entSizeCode(big), 400u);
  EXPECT_EQ(entPtr(big), big + 12);  // moved down over its size word
  EXPECT_EQ(getNextNewSpaceObj(getNextNewSpaceObj(big)), after);
  oop mid = array(520);
  oop after2 = array(1);
  EXPECT_EQ(shrinkOrCopyNewObj(mid, 510), mid);  // stays long
  EXPECT_EQ(wordAt(entPtr(mid) - 4)[0], 2040u);
  EXPECT_EQ(getNextNewSpaceObj(getNextNewSpaceObj(mid)), after2);
  oop small = array(10);
  // One slot less frees 4 bytes, but a filler needs 12. The original keeps its 40 bytes.
  oop copy = shrinkOrCopyNewObj(small, 9);  // too little to free in place: a copy
  ASSERT_NE(copy, nonOop);
  EXPECT_NE(copy, small);
  EXPECT_EQ(entSizeCode(copy), 36u);
  EXPECT_EQ(entSizeCode(small), 40u);
  // Growing is refused, and so is a body without pointers, even though 2 slots would fit in its 40
  // bytes.
  EXPECT_EQ(shrinkOrCopyNewObj(small, 11), nonOop);
  EXPECT_EQ(shrinkOrCopyNewObj(allocInNewSpace(bytesClass, 40, 0, 0), 2), nonOop);
  EXPECT_TRUE(newSpaceOk(false));
}

TEST_F(SpaceANew, RecyclingAndFillersKeepTheWalk) {
  std::vector<oop> objs;
  for (int i = 0; i < 6; i++) objs.push_back(array(q32(i * 3)));
  oop fixedOwner = allocInFixedSpace(bytesClass, 100, 0, 0);
  ASSERT_NE(fixedOwner, nonOop);
  memIndex fixedFree = fixedSpace.freeSlots;
  // The body lies in fixed space and only the 12-byte header in eden, so recycling gives the
  // body's slots back and leaves the header as a filler.
  recycleNewObj(fixedOwner);
  EXPECT_GT(fixedSpace.freeSlots, fixedFree);
  EXPECT_EQ(entMisc(fixedOwner), 0u);  // a 12-byte filler
  for (oop o : objs) recycleNewObj(o);
  std::vector<oop> walked;
  writeNewSpaceSentinels();
  for (oop o = eden.firstSlot; o < eden.firstFreeSlot; o = getNextNewSpaceObj(o)) walked.push_back(o);
  // Six arrays and the fixed-space object's header: neighbouring fillers are not merged.
  EXPECT_EQ(walked.size(), 7u);
  EXPECT_EQ(walked.front(), objs.front());
  recycleNewObj(objs.front());  // a filler recycled again stays the same filler
  EXPECT_EQ(getNextNewSpaceObj(objs.front()), objs[1]);
}

TEST_F(SpaceANew, SweepRecyclesTheUnmarkedAndForwardsReferences) {
  oop live = array(3), dead = array(3);
  oop oldTarget = allocInOldSpace(arrayClass, 0, hasPtrsBit, nil, false);
  oop moved = allocInOldSpace(arrayClass, 0, hasPtrsBit, nil, false);
  wordAt(entPtr(live))[0] = moved;
  wordAt(entPtr(live))[1] = oopFromInt(7);
  // Only this object is marked, so the sweep must recycle the other one.
  entMisc(live) |= isMarkedBit;
  // As after a table compaction: moved's entry is marked and names its new place.
  entMisc(moved) |= isMarkedBit;
  entPtr(moved) = oldTarget;
  sweepNewSpace();
  EXPECT_FALSE(entIsMarked(live));
  EXPECT_EQ(wordAt(entPtr(live))[0], oldTarget);
  EXPECT_EQ(wordAt(entPtr(live))[1], oopFromInt(7));
  EXPECT_EQ(entClass(dead), 0u);
  // The forwarding was set up by hand, so it is undone, and the reference dropped, before TearDown
  // checks the heap.
  entMisc(moved) &= ~isMarkedBit;
  entPtr(moved) = 0;
  wordAt(entPtr(live))[0] = nil;
  EXPECT_EQ(searchNewSpace(eden.firstSlot, eden.firstFreeSlot, arrayClass), live);
  // The recycled array has class 0, so no second match is left.
  EXPECT_EQ(searchNewSpace(getNextNewSpaceObj(live), eden.firstFreeSlot, arrayClass), nonOop);
}

TEST_F(SpaceANew, CheckerRefusesBrokenObjects) {
  ExpectAssertReports expected;  // the reports are what is tested
  if constexpr (!checksBuilt) GTEST_SKIP();
  oop o = array(2);
  EXPECT_TRUE(newSpaceOk(false));
  testing::internal::CaptureStderr();
  // Each fault is undone before the next is made, so that every refusal has a single cause.
  entMisc(o) |= inRtBit;
  EXPECT_FALSE(newSpaceObjOk(o));
  entMisc(o) &= ~inRtBit;
  entPtr(o) = 0x12;
  EXPECT_FALSE(newSpaceOk(true));
  entPtr(o) = o + 12;
  // Future space must be empty here; 12 bytes in use are enough for a refusal.
  futureSpace.firstFreeSlot += 12;
  EXPECT_FALSE(newSpaceOk(false));
  futureSpace.firstFreeSlot -= 12;
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("!objInRt(ooop)"), std::string::npos);
  EXPECT_NE(out.find("couldBeNewDataPtr"), std::string::npos);
  EXPECT_NE(out.find("slotsUsed(futureSpace) == 0"), std::string::npos);
}

}  // namespace
