// The native-method zone: size encoding, bump and next-fit allocation,
// freeing and shortening, the permanent area, the new-reference list and
// the membership tests.
#include "support/testZone.h"
#include "tran/nmLookup.h"
#include "tran/nmZone.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

class NmZone : public ::testing::Test {
protected:
  q32 block = 0;
  void SetUp() override { block = setUpTestZone(); }

  // Fills the bump gap so that further requests must come from freed blocks.
  void exhaustBump() {
    while (nmZone.free + 1024 + nmListGap < nmZone.list) ASSERT_NE(nMethodAlloc(1024), nullptr);
    while (nMethodAlloc(16) != nullptr && nmZone.free + 16 + nmListGap < nmZone.list) {}
  }
  static bool tiles() {
    q32 p = nmZone.bottom;
    while (p < nmZone.free) p += nmBlockSize(nmAt(p));
    return p == nmZone.free;
  }
};

TEST_F(NmZone, LayoutPutsTheCacheBelowTheBlocks) {
  EXPECT_EQ(mCache, block);
  EXPECT_EQ(nmZone.bottom, block + mCacheBytes);
  EXPECT_EQ(nmZone.top, (block + testZoneBytes - 3) & ~3u);
  EXPECT_EQ(nmZone.free, nmZone.bottom);
  EXPECT_EQ(nmZone.list, nmZone.top);
  EXPECT_EQ(minNZonePC, nmZone.bottom);
  EXPECT_EQ(maxNZonePC, nmZone.top - 1);
  EXPECT_EQ(minNZoneRTPC, maxNZonePC);
  EXPECT_EQ(nmZoneTotal, block + testZoneBytes - nmZone.bottom);
}

TEST_F(NmZone, SizeEncoding) {
  struct {
    q32 request, bytes, base, scale;
  } cases[] = {{1, 4, 4, 0},       {252, 252, 252, 0}, {253, 256, 128, 1},
               {256, 256, 128, 1}, {1020, 1020, 255, 2}, {1028, 1032, 129, 3}};
  for (auto &c : cases) {
    nmSizeCode code = nmEncodeSize(c.request);
    EXPECT_EQ(code.bytes(), c.bytes) << c.request;
    EXPECT_EQ(code.base, c.base) << c.request;
    EXPECT_EQ(code.scale, c.scale) << c.request;
    nMethod *nm = nMethodAlloc(c.request);
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(nmUsedSize(nm), c.bytes) << c.request;
    EXPECT_EQ(nmMarkField(nm), 7u);
    EXPECT_EQ(nmStatus(nm), 0u);
    EXPECT_EQ(nmAllocRequest, c.request);
  }
  EXPECT_TRUE(tiles());
}

TEST_F(NmZone, HeaderFieldsKeepTheirBitPositions) {
  nMethod *nm = nMethodAlloc(64);
  nmSetStatus(nm, nmStatusHasPrim | nmStatusNewRef);
  nmSetPackedCounts(nm, 2, 1, 9);
  EXPECT_EQ(nm->info, 0x44u << 24 | 2u << 22 | 1u << 20 | 9u << 16 | 64u << 8 | 0u << 3 | 7u);
  EXPECT_EQ(nmPackedNumArgs(nm), 2u);
  EXPECT_EQ(nmPackedNumTemps(nm), 1u);
  EXPECT_EQ(nmPackedFrameSize(nm), 9u);
  EXPECT_EQ(nmUsedSize(nm), 64u);
}

TEST_F(NmZone, NextFitTakesSplitsOrSkipsFreeBlocks) {
  // Blocks a..e of 64 bytes; free b, d; then the bump gap is used up.
  std::vector<nMethod *> b;
  for (int i = 0; i < 5; ++i) b.push_back(nMethodAlloc(64));
  nMethodDealloc(b[1]);
  nMethodDealloc(b[3]);
  EXPECT_EQ(nmZone.holes, 128u);
  exhaustBump();
  q32 holes = nmZone.holes;
  // Larger by 4..16 bytes: neither split nor taken; the next exact fit is.
  nMethod *got = nMethodAlloc(52);
  EXPECT_EQ(got, nullptr) << "a 52-byte request must not take or split a 64-byte block";
  nmZone.scan = nmAddr(b[1]);
  got = nMethodAlloc(64);
  EXPECT_EQ(got, b[1]);
  EXPECT_EQ(nmZone.holes, holes - 64);
  // Larger by more than 16: split, the remainder stays free.
  got = nMethodAlloc(40);
  EXPECT_EQ(got, b[3]);
  nMethod *rest = nmAt(nmAddr(b[3]) + 40);
  EXPECT_TRUE(nmIsFree(rest));
  EXPECT_EQ(rest->ms, 24u);
  EXPECT_EQ(nmZone.scan, nmAddr(rest));
  EXPECT_TRUE(tiles());
}

TEST_F(NmZone, NextFitMergesFreeNeighbours) {
  std::vector<nMethod *> b;
  for (int i = 0; i < 4; ++i) b.push_back(nMethodAlloc(32));
  nMethodDealloc(b[1]);
  nMethodDealloc(b[2]);
  exhaustBump();
  nmZone.scan = nmAddr(b[1]);
  nMethod *got = nMethodAlloc(64);  // two 32-byte neighbours merge into an exact fit
  EXPECT_EQ(got, b[1]);
  EXPECT_EQ(nmUsedSize(got), 64u);
  EXPECT_TRUE(tiles());
}

TEST_F(NmZone, RoverNeverWrapsAndFreeingMovesIt) {
  nMethod *a = nMethodAlloc(64);
  nMethodAlloc(64);
  nMethodDealloc(a);
  exhaustBump();
  nmZone.scan = nmZone.free;  // the rover has passed every free block
  EXPECT_GT(nmZone.holes, 0u);
  EXPECT_EQ(nMethodAlloc(64), nullptr);
  nMethod *last = nmAt(nmZone.free - 16);
  ASSERT_FALSE(nmIsFree(last));
  nMethodDealloc(last);  // the last block gives its space back to the bump pointer
  EXPECT_EQ(nmZone.free, nmAddr(last));
  EXPECT_EQ(nmZone.scan, nmAddr(last));
  nmZone.scan = nmZone.free;
  nMethodAlloc(16);
  nMethodDealloc(nmAt(nmZone.bottom + 64));  // below the rover: the rover moves back
  EXPECT_EQ(nmZone.scan, nmZone.bottom + 64);
}

TEST_F(NmZone, Shortening) {
  nMethod *a = nMethodAlloc(200);
  nMethod *b = nMethodAlloc(200);
  nMethodShorten(b, 100);  // the last block moves free
  EXPECT_EQ(nmUsedSize(b), 100u);
  EXPECT_EQ(nmZone.free, nmAddr(b) + 100);
  nMethodShorten(a, 190);  // a tail under 16 bytes: unchanged
  EXPECT_EQ(nmUsedSize(a), 200u);
  nMethodShorten(a, 150);  // a tail of 48 bytes becomes free
  EXPECT_EQ(nmUsedSize(a), 152u);
  EXPECT_TRUE(nmIsFree(nmAt(nmAddr(a) + 152)));
  EXPECT_EQ(nmZone.holes, 48u);
  EXPECT_TRUE(tiles());
}

// The room is the largest request the bump pointer grants: every gap,
// whatever the rounding of its size, gives that request and no larger one.
TEST_F(NmZone, RoomIsTheLargestRequestTheBumpPointerGrants) {
  for (q32 wanted : {0u, 3u, 20u, 252u, 253u, 255u, 256u, 258u, 259u, 262u, 511u, 1027u, 1029u, 70001u, 654321u}) {
    setUpTestZone();
    // A permanent block moves the list down to leave about [wanted] bytes
    // beyond the gap the bump test keeps.
    ASSERT_EQ(nMethodPermAlloc((nmZone.list - nmZone.free - nmListGap - 1 - wanted) & ~3u), nmZone.top);
    q32 gap = nmZone.list - nmZone.free - nmListGap - 1;
    SCOPED_TRACE(gap);
    q32 room = nMethodRoom();
    q32 largest = gap;
    while (largest > 0 && nmEncodeSize(largest).bytes() > gap) --largest;
    EXPECT_EQ(room, largest);
    if (room == 0) {
      EXPECT_EQ(nMethodAlloc(1), nullptr);
      continue;
    }
    q32 free = nmZone.free;
    nMethod *nm = nMethodAlloc(room);
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(nmAddr(nm), free);
    nMethodDealloc(nm);
    EXPECT_EQ(nMethodAlloc(room + 1), nullptr);
  }
}

TEST_F(NmZone, PermanentArea) {
  q32 top = nmZone.top;
  nMethod *nm = nMethodAlloc(64);
  nmAddStatus(nm, nmStatusNewRef);
  ASSERT_TRUE(nMethodAddToList(nm));
  q32 perm = nMethodPermAlloc(10);
  EXPECT_EQ(perm, top - 12);
  EXPECT_EQ(minNZoneRTPC, perm);
  EXPECT_EQ(nMethodListCount(), 1u);
  EXPECT_EQ(nMethodListEntry(0), nm) << "the list moves down with the top";
  EXPECT_FALSE(isNMethod(perm));
  // Too little room: unchanged, 0, the request recorded.
  nMethodZone before = nmZone;
  EXPECT_EQ(nMethodPermAlloc(nmZone.list - nmZone.free), 0u);
  EXPECT_EQ(nmAllocRequest, nmZone.list - nmZone.free);
  EXPECT_EQ(memcmp(&before, &nmZone, sizeof before), 0);
  // Emptying the zone keeps the permanent area.
  reInitNMethods();
  EXPECT_EQ(nmZone.top, perm);
  EXPECT_EQ(nmZone.list, perm);
}

TEST_F(NmZone, NewReferenceList) {
  std::vector<nMethod *> nms;
  for (int i = 0; i < 4; ++i) {
    nms.push_back(nMethodAlloc(32));
    ASSERT_TRUE(nMethodAddToList(nms.back()));
  }
  EXPECT_TRUE(nMethodListOK());
  static nMethod *dropped;
  dropped = nms[1];
  nMethodSelectFromList([](nMethod *nm) { return nm == dropped ? nullptr : nm; });
  ASSERT_EQ(nMethodListCount(), 3u);
  EXPECT_EQ(nMethodListEntry(0), nms[0]);
  EXPECT_EQ(nMethodListEntry(1), nms[2]);
  EXPECT_EQ(nMethodListEntry(2), nms[3]);
  // A full gap refuses the push and leaves the list as it was.
  nmZone.free = nmZone.list - nmListGap + 4;
  EXPECT_FALSE(nMethodAddToList(nms[0]));
  EXPECT_EQ(nMethodListCount(), 3u);
}

TEST_F(NmZone, MembershipAndPcQueries) {
  nMethod *a = nMethodAlloc(64);
  nMethod *b = nMethodAlloc(64);
  nMethod *c = nMethodAlloc(64);
  nMethodDealloc(b);
  EXPECT_TRUE(isNMethod(nmAddr(a)));
  EXPECT_TRUE(isNMethod(nmAddr(c)));
  EXPECT_FALSE(isNMethod(nmAddr(a) + 16)) << "inside a method's code";
  EXPECT_FALSE(isNMethod(nmAddr(b))) << "a free block";
  EXPECT_FALSE(isNMethod(nmAddr(a) + 2));
  EXPECT_FALSE(isNMethod(nmZone.bottom - 4));
  EXPECT_EQ(nMethodForPC(nmAddr(a) + 40), a);
  EXPECT_EQ(nMethodForPC(nmAddr(b) + 4), b);
  EXPECT_EQ(nMethodForPC(nmAddr(c) + 63), c);
  EXPECT_EQ(nMethodForPC(nmZone.free + 8), nullptr);
  EXPECT_EQ(nMethodForPCVal(oopInt(nmAddr(a))), a);
}

TEST_F(NmZone, Printers) {
  nMethod *nm = nMethodAlloc(64);
  nmSetStatus(nm, nmStatusHasPrim | nmStatusUnlinked);
  nmSetMarkField(nm, 0);
  nmSetPackedCounts(nm, 1, 2, 5);
  nm->ms = 0x1234;
  testing::internal::CaptureStdout();
  printNM(nm);
  std::string out = testing::internal::GetCapturedStdout();
  char expected[400];
  snprintf(expected, sizeof expected,
           "nMethod 0x%lx: in-use, unmarked, has prim, UNLINKED (entry: 0x%lx)\n  usedSize=0x40 link=0x0\n"
           "  numArgs=1 numTemps=2 frame=5\n  vmethod=0x1234 selector=0x0 ()\n",
           (unsigned long)nmAddr(nm), (unsigned long)nmAddr(nm) + 76);
  EXPECT_EQ(out, expected);
  testing::internal::CaptureStdout();
  printNM(nmAt(nmAddr(nm) + 4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0x" + [&] { char t[16]; snprintf(t, 16, "%lx", (unsigned long)nmAddr(nm) + 4); return std::string(t); }() +
                " is not an nmethod\n");
}

}  // namespace
