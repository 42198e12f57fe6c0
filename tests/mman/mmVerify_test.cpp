// The check map and the old-space checkers: range edge cases of the map,
// and each checker catching a heap damaged on purpose.
#include "support/testHeap.h"
#include "mman/mmSearch.h"
#include <vector>
#include "support/assertReports.h"

using namespace oldKernel;

namespace {

// Addresses in pages of the map that no other test touches.
constexpr q32 page(q32 n) { return 0xE0000000u + n * 0x80000u; }

TEST(SpaceBCheckMap, AbsentPagesReadClearAndStayAbsent) {
  EXPECT_EQ(checkMapPageAt(page(0) >> 19), 0u);
  EXPECT_EQ(isCheckMapBitSet(page(0)), 0);
  clearCheckMapBit(page(0));
  clearCheckMapFromUpto(page(0), page(1));
  EXPECT_EQ(checkMapPageAt(page(0) >> 19), 0u);
  EXPECT_TRUE(checkMapIsClearFromUpto(page(0), page(1)));
  EXPECT_FALSE(checkMapIsSetFromUpto(page(0), page(0) + 4));
}

TEST(SpaceBCheckMap, OneWordRangesTouchOneBit) {
  q32 a = page(2) + 12;
  setCheckMapFromUpto(a, a + 4);
  EXPECT_EQ(isCheckMapBitSet(a), 1);
  EXPECT_EQ(isCheckMapBitSet(a + 1), 1);  // every byte of the word shares its bit
  EXPECT_EQ(isCheckMapBitSet(a - 4), 0);
  EXPECT_EQ(isCheckMapBitSet(a + 4), 0);
  EXPECT_TRUE(checkMapIsSetFromUpto(a, a + 4));
  EXPECT_FALSE(checkMapIsSetFromUpto(a, a + 8));
  EXPECT_TRUE(checkMapIsSetFromUpto(a, a));    // empty ranges hold
  EXPECT_TRUE(checkMapIsClearFromUpto(a, a));
  clearCheckMapFromUpto(a, a + 4);
  EXPECT_TRUE(checkMapIsClearFromUpto(a - 64, a + 64));
}

TEST(SpaceBCheckMap, RangesAcrossPagesWithAnAbsentMiddle) {
  q32 low = page(4) + 0x7FF00, high = page(6) + 0x100;  // page 5 untouched
  setCheckMapFromUpto(low, page(5));
  setCheckMapFromUpto(page(6), high);
  EXPECT_EQ(checkMapPageAt(page(5) >> 19), 0u);
  EXPECT_FALSE(checkMapIsSetFromUpto(low, high));
  EXPECT_TRUE(checkMapIsSetFromUpto(low, page(5)));
  clearCheckMapFromUpto(low, high);
  EXPECT_TRUE(checkMapIsClearFromUpto(low, high));
  // A set bit inside a present middle page fails the clear test.
  setCheckMapFromUpto(page(8) + 0x7FFFC, page(10) + 4);
  EXPECT_TRUE(checkMapIsSetFromUpto(page(8) + 0x7FFFC, page(10) + 4));
  clearCheckMapFromUpto(page(8), page(9) + 0x40000);
  clearCheckMapFromUpto(page(9) + 0x40004, page(11));
  EXPECT_FALSE(checkMapIsClearFromUpto(page(8), page(11)));
  clearCheckMapBit(page(9) + 0x40000);
  EXPECT_TRUE(checkMapIsClearFromUpto(page(8), page(11)));
}

TEST(SpaceBCheckMap, PagesComeFromTheTopOfAMegabyteChunk) {
  setCheckMapBit(page(20));
  setCheckMapBit(page(21));
  q32 first = checkMapPageAt(page(20) >> 19), second = checkMapPageAt(page(21) >> 19);
  ASSERT_NE(first, 0u);
  // Consecutive pages of one chunk lie one page apart, downwards.
  if (first % 0x100000 != 0) { EXPECT_EQ(first - second, checkMapPageBytes); }
}

class SpaceBVerify : public ::testing::Test {
protected:
  Heap heap;
  std::vector<oop> objs;
  void SetUp() override {
    ASSERT_TRUE(heap.ok());
    for (int i = 0; i < 40; i++)
      objs.push_back(allocInOldSpace(heap.arrayClass, 4 * (i % 7 + 1) + (i == 5 ? 2400 : 0),
                                     hasPtrsBit, heap.nil, true));
    for (int i = 0; i < 40; i += 3) {
      oop o = objs[i];
      q32 start = objBodyPtr(o);
      freeOldData(start, objOopBodySlots(o));
      oteOf(o)->classOop = 0;
      oteOf(o)->ptr = oldSpaceSegs.firstThreadedOtEntry;
      oteOf(o)->misc = 0;
      oldSpaceSegs.firstThreadedOtEntry = o;
      oldSpaceSegs.numThreadedOtEntries++;
    }
    ASSERT_TRUE(heap.allOk());
  }
};

TEST_F(SpaceBVerify, CheckersCatchDamage) {
  ExpectAssertReports expected;  // the reports are what is tested
  struct Damage {
    const char *what;
    void (*apply)(const std::vector<oop> &);
    bool leakCheckSees;
  };
  const Damage damages[] = {
      {"free entry count", [](const std::vector<oop> &) { oldSpaceSegs.numThreadedOtEntries++; }, false},
      {"free entry list loops back",
       [](const std::vector<oop> &o) { oteOf(o[0])->ptr = oldSpaceSegs.firstThreadedOtEntry; }, false},
      {"free block count", [](const std::vector<oop> &) { oldSpaceSegs.numThreadedDataSlots++; }, false},
      {"body size without a body",
       [](const std::vector<oop> &o) { oteOf(o[1])->ptr = 0; }, true},
      {"a word of data that belongs to nothing",
       [](const std::vector<oop> &o) { oteOf(o[2])->misc -= 4u << miscSizeShift; }, true},
      {"two objects share a body",
       [](const std::vector<oop> &o) { oteOf(o[4])->ptr = oteOf(o[2])->ptr; }, true},
      {"a live entry on the free list",
       [](const std::vector<oop> &o) {
         oteOf(o[0])->ptr = o[1];  // the list now runs into a used entry
       }, false},
      {"segment bounds",
       [](const std::vector<oop> &) { oldSpace.firstFreeSlot = oldSpace.firstFreeOtEntry + 40; }, false},
  };
  q32 base = spaceHeap.oldBase;
  size_t words = 65536;
  for (const Damage &d : damages) {
    std::vector<q32> saved(hostPtrTo<q32>(base), hostPtrTo<q32>(base) + words);
    oldSpaceSegmentList savedSegs = oldSpaceSegs;
    oldSpaceSegment savedCache = oldSpace;
    d.apply(objs);
    EXPECT_FALSE(oldSpaceOk(true)) << d.what;
    if (d.leakCheckSees) { EXPECT_FALSE(oldSpaceHasNoLeaks()) << d.what; }
    std::copy(saved.begin(), saved.end(), hostPtrTo<q32>(base));
    oldSpaceSegs = savedSegs;
    oldSpace = savedCache;
    ASSERT_TRUE(oldSpaceOk(false)) << "after " << d.what;
  }
  EXPECT_TRUE(oldSpaceHasNoLeaks());
}

TEST_F(SpaceBVerify, FullSearchGoesOnAfterTheFirstFailure) {
  ExpectAssertReports expected;  // the reports are what is tested
  oteOf(objs[1])->ptr = 0;
  oteOf(objs[2])->ptr = 0;
  EXPECT_FALSE(oldSpaceOk(false));
  EXPECT_FALSE(oldSpaceOk(true));
}

TEST_F(SpaceBVerify, SegmentListChecks) {
  ExpectAssertReports expected;  // the reports are what is tested
  memIndex count = -1;
  EXPECT_TRUE(oldSpaceSegsOk(&count));
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(growOldSpace(2000));
  count = 1;
  EXPECT_FALSE(oldSpaceSegsOk(&count));  // the expected count is wrong now
  EXPECT_EQ(count, 2);
  q32 second = oldSpaceSegs.lastSeg;
  segAt(second)->prevSeg = 0;
  EXPECT_FALSE(oldSpaceSegsOk(nullptr));
  segAt(second)->prevSeg = oldSpaceSegs.firstSeg;
  EXPECT_TRUE(oldSpaceSegsOk(nullptr));
  EXPECT_TRUE(heap.allOk());
  shrinkOldSpace(0xFFFFFFFF);
}

TEST_F(SpaceBVerify, CheckMarksAgainstTheMap) {
  ExpectAssertReports expected;  // the reports are what is tested
  writeBackOldSpace();
  const oldSpaceSegment &s = *segAt(oldSpaceSegs.firstSeg);
  clearCheckMapFromUpto(s.firstFreeOtEntry + 12, s.firstOtEntry + 12);
  // The findings go to standard error, never into the program's output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  objSetMarked(objs[1]);  // marked without its bit: conservative, fine
  EXPECT_TRUE(checkMarksInOt());
  setCheckMapBit(objs[2]);  // bit without the mark: inconsistent
  EXPECT_FALSE(checkMarksInOt());
  std::string err = testing::internal::GetCapturedStderr(), out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("checkMarksInOt"), std::string::npos) << out;
  EXPECT_NE(err.find("conservative by 1 objects"), std::string::npos) << err;
  EXPECT_NE(err.find("has inconsistent marks"), std::string::npos) << err;
  clearCheckMapBit(objs[2]);
  objClearMarked(objs[1]);
}

TEST_F(SpaceBVerify, DataWalkOfAThreadedSegment) {
  ExpectAssertReports expected;  // the reports are what is tested
  // Thread every used entry and encode every free block, as compaction does.
  writeBackOldSpace();
  oldSpaceSegment *seg = segAt(oldSpaceSegs.firstSeg);
  for (oop e = seg->firstFreeOtEntry + 12; e <= seg->firstOtEntry; e += 12) {
    if (dummyObj(e) || objSizeField(e) == 0 || objSizeField(e) > sizeLongVal) continue;
    q32 w = objBodyPtr(e);
    oteOf(e)->ptr = *hostPtrTo<q32>(w);
    *hostPtrTo<q32>(w) = e;
  }
  static std::vector<std::pair<q32, memUIndex>> freeBlocks;
  freeBlocks.clear();
  applyToThreadedData([](q32 block, memUIndex slots) {
    freeBlocks.push_back({block, slots});
    return true;
  });
  for (auto [block, slots] : freeBlocks) *hostPtrTo<q32>(block) = slots * 4 + 3;
  EXPECT_TRUE(verifyDataWalk(seg));
  q32 saved = *hostPtrTo<q32>(seg->firstSlot);
  *hostPtrTo<q32>(seg->firstSlot) = 2;  // bits 10: neither a back pointer nor a length
  EXPECT_FALSE(verifyDataWalk(seg));
  *hostPtrTo<q32>(seg->firstSlot) = saved;
}

}  // namespace

namespace {

// The leak check of perm space: absorbed into old space for the check and
// given back as it was; every perm word must belong to one body or one
// free block.
TEST(SpacePermLeaks, PermSpaceHasNoLeaksSeesLostAndSharedWords) {
  SpaceHeapConfig c;
  c.kernel = true;
  c.permSlots = 2048;
  c.osReserveSlots = 0;
  ScopedSpaceHeap space(c);
  ASSERT_TRUE(space.ok);
  std::vector<oop> objs;
  for (q32 i = 0; i < 6; i++) objs.push_back(spaceHeapPermObj(spaceKernel.arrayClass, 8 + 4 * i, true, spaceKernel.nil));
  ASSERT_TRUE(permSpaceHasNoLeaks());
  EXPECT_FALSE(permSpaceAbsorbed);
  EXPECT_TRUE(permSpaceOk(true));
  std::string why;
  EXPECT_TRUE(spaceHeapChecksOk(&why)) << why;

  ExpectAssertReports expected;  // the reports are what is tested
  const struct {
    const char *what;
    void (*apply)(const std::vector<oop> &);
  } damages[] = {
      {"a word of perm data that belongs to nothing",
       [](const std::vector<oop> &o) { oteOf(o[2])->misc -= 4u << miscSizeShift; }},
      {"two perm objects share a body", [](const std::vector<oop> &o) { oteOf(o[4])->ptr = oteOf(o[3])->ptr; }},
  };
  q32 from = permSpace.firstSlot, to = permSpace.firstOtEntry + 12;
  for (const auto &d : damages) {
    std::vector<q32> saved(hostPtrTo<q32>(from), hostPtrTo<q32>(to));
    d.apply(objs);
    EXPECT_FALSE(permSpaceHasNoLeaks()) << d.what;
    EXPECT_FALSE(permSpaceAbsorbed) << d.what;
    std::copy(saved.begin(), saved.end(), hostPtrTo<q32>(from));
    ASSERT_TRUE(permSpaceHasNoLeaks()) << "after " << d.what;
  }
}

}  // namespace
