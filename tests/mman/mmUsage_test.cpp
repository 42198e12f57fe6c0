// The memory primitives: the usage report (326), growing and shrinking old
// and fixed space (323, 329, 1042, 1043), free space (112, 115), the
// low-space signal (116) and the start-up size factors (305, 306).
#include "support/testHeap.h"
#include "mman/mmImageFile.h"
#include "mman/mmSearch.h"
#include "mman/mmUsage.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "mman/mmIncGC.h"
#include "mman/mmScavenge.h"
#include "mman/mmOldSpace.h"
#include "mman/mmIncMark.h"
#include <cmath>
#include <cstring>
#include <limits>

using namespace oldKernel;

namespace {

// Runs the memory primitives by number through callPrimitive and checks the answer, the error
// entry and the global state each leaves behind. The fixture supplies the heap and registers the
// primitives, and small builders make the classes, Floats and Arrays passed as receivers and
// arguments. Several tests bring about rare conditions by overwriting globals such as eden,
// osReserveSlots or imageLayout, so they save the old values, make the call and put the values
// back before the heap is used normally again. TearDown then asks for the largest possible shrink,
// which gives back segments a test has grown.
class SpaceBPrims : public ::testing::Test {
protected:
  Heap heap;
  void SetUp() override {
    ASSERT_TRUE(heap.ok());
    initOldSpacePrims();
    initResourcePrims();
  }
  void TearDown() override {
    shrinkFixedSpace(0xFFFFFFFF);
    shrinkOldSpace(0xFFFFFFFF);
  }
  // The number of named fields sits in the low bits of the format word, so it can simply be joined
  // to the flags with a bitwise or.
  oop usageClass(q32 named) { return heap.makeClass(fmtPointers | fmtIndexable | named); }
  oop floatObj(float v) {
    oop f = allocInOldSpace(heap.floatClass, 4, 0, 0, true);
    memcpy(objBytePtr(f), &v, 4);
    return f;
  }
  oop array(std::initializer_list<oop> elements) {
    oop a = allocInOldSpace(heap.arrayClass, q32(elements.size()) * 4, hasPtrsBit, heap.nil, true);
    q32 i = 0;
    for (oop e : elements) objSetSlotNoCheck(a, i++, e);
    return a;
  }
  // Reads an Integer answer whether it is immediate or a LargePositiveInteger. The bytes are
  // stored lowest first, so the loop runs from the last one down: 0, 0, 0, 0x40 gives 0x40000000.
  // An object without bytes gives 0.
  static ulonglong intValue(oop o) {
    if (oopIsInt(o)) return ulonglong(oopIntVal(o));
    ulonglong v = 0;
    for (q32 i = objDataSize(o); i-- > 0;) v = v << 8 | objBytePtr(o)[i];
    return v;
  }
};

TEST_F(SpaceBPrims, UsageReportShapeFollowsTheReceiver) {
  // The extra segment makes two in fixed space, so the report has to repeat its fixed part, and
  // field 56 must read 2.
  ASSERT_TRUE(growFixedSpace(1000));
  struct Case { q32 named; q32 perFixed; bool has62, has63; };
  // The named-field count selects the layout: 62 gives three indexed values per fixed segment, 63
  // and above give four. With one old and two fixed segments, 62 named fields make 62 + 3 + 6 = 71
  // slots, and 70 make 70 + 3 + 8 = 81.
  for (Case c : {Case{62, 3, false, false}, Case{63, 4, true, false}, Case{66, 4, true, true},
                 Case{70, 4, true, true}}) {
    PrimOutcome r = callPrimitive(326, usageClass(c.named), {heap.falseObj});
    ASSERT_FALSE(r.failed) << c.named;
    oop u = r.answer;
    EXPECT_EQ(objOopDataSlots(u), c.named + 3 * 1 + c.perFixed * 2) << c.named;
    EXPECT_EQ(objSlot(u, 0), oopFromInt(12));
    EXPECT_EQ(objSlot(u, 43), oopFromInt(1));  // old segments
    EXPECT_EQ(objSlot(u, 56), oopFromInt(2));  // fixed segments
    EXPECT_EQ(objSlot(u, 15), oopFromInt(20));
    EXPECT_EQ(objSlot(u, 60), oopFromInt(20));
    EXPECT_EQ(objSlot(u, 23), oopFromChar(q8(currentIncGCState)));
    // Without this guard a receiver with exactly 62 named fields would be read at slot 62, which
    // is already its first indexed value.
    if (c.named > 62) {
      EXPECT_EQ(oopIsInt(objSlot(u, 62)), c.has62);
    }
    if (c.named > 63) {
      EXPECT_EQ(objSlot(u, 63) != heap.nil, c.has63) << c.named;
    }
    for (q32 f = 66; f < c.named; f++) EXPECT_EQ(objSlot(u, f), heap.nil);
    // The indexed part: the old segment's three values, then each fixed segment's.
    writeBackOldSpace();
    const oldSpaceSegment &s = *segAt(oldSpaceSegs.firstSeg);
    // firstOtEntry is the address of the topmost 12-byte entry, so adding 12 reaches the end of
    // the segment and the difference is its whole size in bytes.
    EXPECT_EQ(intValue(objSlot(u, c.named)), s.firstOtEntry - s.firstSlot + 12);
    EXPECT_EQ(intValue(objSlot(u, c.named + 2)), s.firstFreeSlot - s.firstSlot);
    EXPECT_EQ(intValue(objSlot(u, 40)), s.firstOtEntry - s.firstSlot + 12);
    EXPECT_EQ(intValue(objSlot(u, 36)), ulonglong(slotsLeftInOldSpace()) * 4);
  }
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBPrims, UsageFailures) {
  struct Case { const char *what; oop rcvr; oop arg; int entry; };
  oop tooFew = usageClass(61);
  oop bytes = heap.makeClass(fmtIndexable | 70);
  // An Array that holds a usage format where a class does is no class:
  // the answer would be an instance whose class a program changes at will.
  oop fake = allocInOldSpace(heap.arrayClass, 3 * 4, hasPtrsBit, heap.nil, true);
  // Slot 2 is where a class keeps its format. The value itself would be acceptable, so only the
  // check that the receiver is a class can refuse this one.
  objSetSlotNoCheck(fake, 2, oopFromInt(oopInt(fmtPointers | fmtIndexable | 66)));
  // Faults in the receiver give entry 5, a flag that is not a Boolean gives entry 3. The last case
  // has the smallest valid receiver, 62 named fields, so nothing but the argument can cause its
  // failure.
  for (Case c : {Case{"immediate", oopFromInt(3), heap.trueObj, 5},
                 Case{"an Array with a format", fake, heap.trueObj, 5},
                 Case{"61 named", tooFew, heap.trueObj, 5},
                 Case{"no pointers", bytes, heap.trueObj, 5},
                 Case{"not indexable", heap.makeClass(fmtPointers | 70), heap.trueObj, 5},
                 Case{"argument", usageClass(62), oopFromInt(1), 3}}) {
    PrimOutcome r = callPrimitive(326, c.rcvr, {c.arg});
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_EQ(r.error, primErrorEntry(c.entry)) << c.what;
  }
}

TEST_F(SpaceBPrims, UsageClearsTheSearchStatisticsFirstWhenAsked) {
  dataListStats = {1, 2, 3, 4};
  PrimOutcome r = callPrimitive(326, usageClass(62), {heap.trueObj});
  ASSERT_FALSE(r.failed);
  // Zeros in the answer show the order: had the counters been cleared after the fields were
  // filled, these four would hold the 1 to 4 set above.
  for (q32 f = 19; f <= 22; f++) EXPECT_EQ(objSlot(r.answer, f), oopFromInt(0));
  EXPECT_EQ(dataListStats.probes, 0u);
}

TEST_F(SpaceBPrims, LargeCountersBecomeLargeIntegersAndTheAnswerIsRemembered) {
  // Eden too full for the answer: it goes to old space, and a counter past
  // the SmallInteger range makes a new LargePositiveInteger in it.
  contiguousSpaceWithThreshold savedEden = eden;
  q32 savedPast = pastSpace.firstFreeSlot;
  eden.warningThreshold = eden.boundary;
  // A LargePositiveInteger of four bytes takes 12 + 4 = 16 bytes, while the answer needs 284 with
  // one old and one fixed segment.
  eden.firstFreeSlot = eden.boundary - 16;  // room for the integer only
  pastSpace.firstFreeSlot = pastSpace.boundary;
  numScavenges = 0x30000000;
  PrimOutcome r = callPrimitive(326, usageClass(62), {heap.falseObj});
  // The spaces are restored before the first ASSERT, because a failed ASSERT leaves the test at
  // once and would keep eden looking full.
  eden = savedEden;
  pastSpace.firstFreeSlot = savedPast;
  writeNewSpaceSentinels();
  ASSERT_FALSE(r.failed);
  EXPECT_TRUE(objIsOld(r.answer));
  oop big = objSlot(r.answer, 44);
  ASSERT_TRUE(oopIsObj(big));
  EXPECT_EQ(objClass(big), heap.largePositiveClass);
  EXPECT_EQ(intValue(big), 0x30000000u);
  EXPECT_TRUE(objIsNew(big));
  // An old object that refers to a new one has to be in the remembered set, or a scavenge would
  // miss the reference and leave it stale.
  EXPECT_TRUE(objInRt(r.answer));
  numScavenges = 0;
}

TEST_F(SpaceBPrims, AFailedReportLeavesNoStaleFields) {
  // Room for the answer alone: the LargePositiveInteger cannot be had, the
  // primitive fails, and the abandoned answer holds nil and immediates only.
  oop rcvr = usageClass(62);
  // 62 named fields, three values for the old segment and three for the fixed one are 68 slots:
  // 272 bytes and a 12-byte header, 284 in all.
  q32 answerBytes = 4 * (62 + 3 + 3) + 12;
  contiguousSpaceWithThreshold savedEden = eden;
  q32 savedPast = pastSpace.firstFreeSlot;
  eden.warningThreshold = eden.boundary;
  eden.firstFreeSlot = eden.boundary - answerBytes;
  // Stale words where the answer's fields will lie.
  for (q32 a = eden.firstFreeSlot; a < eden.boundary; a += 4) *hostPtrTo<q32>(a) = 0xDEADBEE0;
  pastSpace.firstFreeSlot = pastSpace.boundary;
  memUIndex reserveSaved = osReserveSlots;
  osReserveSlots = 0x7FFFFFFF;
  writeBackOldSpace();
  q32 savedData = oldSpace.firstFreeSlot;
  // Data grows up and entries grow down. The lowest used entry starts 12 bytes above
  // firstFreeOtEntry, so moving the data end there leaves no slot between them.
  oldSpace.firstFreeSlot = oldSpace.firstFreeOtEntry + 12;  // no gap left
  largeSpaceS savedLarge = largeSpace;
  // The block's size lies in the block header in the heap, not in largeSpaceS, so the struct copy
  // does not cover it and it is saved separately.
  memIndex lastSlots = ltAt(largeSpace.lastBlock)->slotsInBlock;
  ltAt(largeSpace.lastBlock)->slotsInBlock = 0;
  largeSpace.freeSlots = 0;
  numScavenges = 0x30000000;
  // The next object in eden will start here. Noting the address lets the test inspect the answer
  // although the failed primitive never returns it.
  oop answerAt = eden.firstFreeSlot;
  PrimOutcome r = callPrimitive(326, rcvr, {heap.falseObj});
  numScavenges = 0;
  ltAt(savedLarge.lastBlock)->slotsInBlock = lastSlots;
  largeSpace = savedLarge;
  oldSpace.firstFreeSlot = savedData;
  osReserveSlots = reserveSaved;
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, primErrorEntry(1));
  // Proves that the answer was allocated before the failure; otherwise the loop would examine
  // words that were never its fields. Eden is restored only after this inspection.
  ASSERT_EQ(objClassTag(answerAt), rcvr);
  for (q32 i = 0; i < objOopDataSlots(answerAt); i++) {
    oop v = objSlot(answerAt, i);
    EXPECT_TRUE(v == heap.nil || oopIsImm(v)) << "field " << i;
  }
  eden = savedEden;
  pastSpace.firstFreeSlot = savedPast;
  writeNewSpaceSentinels();
  clearAllRequests();
}

TEST_F(SpaceBPrims, GrowAndShrinkPrimitives) {
  struct Case { q32 prim; oop arg; bool fails; };
  oop lpi5 = allocInOldSpace(heap.largePositiveClass, 5, 0, 0, true);
  oop lpi4 = allocInOldSpace(heap.largePositiveClass, 4, 0, 0, true);
  objBytePtr(lpi4)[3] = 0x40;  // 0x40000000 bytes
  // Growing takes a non-negative SmallInteger. Shrinking also takes a LargePositiveInteger of four
  // bytes but not of five, and asking for far more than can be given back, here 0x40000000 bytes,
  // is no failure.
  for (Case c : {Case{323, oopFromInt(-1), true}, Case{323, oopFromChar('a'), true},
                 Case{1042, heap.nil, true}, Case{329, oopFromInt(-4), true},
                 Case{329, oopFromChar('a'), true}, Case{329, lpi5, true},
                 Case{1043, lpi5, true}, Case{329, lpi4, false}, Case{1043, oopFromInt(0), false}}) {
    PrimOutcome r = callPrimitive(c.prim, heap.nil, {c.arg});
    EXPECT_EQ(r.failed, c.fails) << c.prim;
    if (c.fails) {
      EXPECT_EQ(r.error, primErrorEntry(3)) << c.prim;
    }
  }
  // Two segments of 100000 slots: shrinking keeps one of them (the room it
  // must keep) and gives the other back.
  for (int i = 0; i < 2; i++) {
    PrimOutcome g = callPrimitive(323, heap.nil, {oopFromInt(400000)});
    ASSERT_FALSE(g.failed);
    EXPECT_EQ(g.answer, heap.trueObj);
  }
  EXPECT_EQ(numOldSpaceSegs(), 3u);
  PrimOutcome s = callPrimitive(329, heap.nil, {lpi4});
  ASSERT_FALSE(s.failed);
  EXPECT_GE(intValue(s.answer), 400000u);
  EXPECT_EQ(numOldSpaceSegs(), 2u);
  PrimOutcome gf = callPrimitive(1042, heap.nil, {oopFromInt(40000)});
  EXPECT_EQ(gf.answer, heap.trueObj);
  EXPECT_EQ(numFixedSpaceSegs(), 2);
  // Space is given back in whole segments, so a request for a single byte releases the entire
  // segment of at least 40000 bytes.
  PrimOutcome sf = callPrimitive(1043, heap.nil, {oopFromInt(1)});
  EXPECT_GE(intValue(sf.answer), 40000u);
  EXPECT_EQ(numFixedSpaceSegs(), 1);
  EXPECT_TRUE(heap.allOk());
}

// Growth on the image's request stops at the limit: the primitive answers
// false and old space keeps its size.
TEST_F(SpaceBPrims, GrowthStopsAtTheLimit) {
  // The destructor puts the limit back on every way out of the test, including a failed ASSERT.
  struct RestoreLimit {
    ulonglong saved = oldSpaceLimitBytes;
    ~RestoreLimit() { oldSpaceLimitBytes = saved; }
  } restore;
  ulonglong before = ulonglong(slotsInOldSpace()) * 4;
  oldSpaceLimitBytes = before + 600000;
  EXPECT_EQ(callPrimitive(323, heap.nil, {oopFromInt(400000)}).answer, heap.trueObj);
  ulonglong grown = ulonglong(slotsInOldSpace()) * 4;
  EXPECT_GE(grown, before + 400000);
  // The first growth used at least 400000 of the 600000 bytes allowed, so a second of the same
  // size would pass the limit. Reaching it is answered with false, not with a primitive failure.
  EXPECT_EQ(callPrimitive(323, heap.nil, {oopFromInt(400000)}).answer, heap.falseObj);
  EXPECT_EQ(ulonglong(slotsInOldSpace()) * 4, grown);
  oldSpaceLimitBytes = ~0ull;
  EXPECT_EQ(callPrimitive(323, heap.nil, {oopFromInt(400000)}).answer, heap.trueObj);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBPrims, FreeSpaceBeyondTheReserve) {
  writeBackOldSpace();
  memUIndex left = slotsLeftInOldSpace();
  struct Case { memUIndex reserve, freeSlots; ulonglong core; };
  // The answer is (left + freeSlots - reserve) * 4, or 0 when the reserve is larger. With a
  // reserve of left + 50, 30 free slots fall 20 short and give 0, while 80 leave 30 slots, which
  // is 120 bytes.
  for (Case c : {Case{left, 100, 400}, Case{left + 50, 30, 0}, Case{left + 50, 80, 120},
                 Case{0, 0, ulonglong(left) * 4}}) {
    osReserveSlots = c.reserve;
    memUIndex savedFree = oldSpaceSegs.numThreadedDataSlots;
    // Only the count is changed, not the list of free blocks, so it must be put back before
    // anything allocates from that list.
    oldSpaceSegs.numThreadedDataSlots = c.freeSlots;
    PrimOutcome r = callPrimitive(112, heap.nil, {});
    PrimOutcome o = callPrimitive(115, heap.nil, {});
    oldSpaceSegs.numThreadedDataSlots = savedFree;
    ASSERT_FALSE(r.failed);
    EXPECT_EQ(intValue(r.answer), c.core) << c.reserve;
    EXPECT_FALSE(o.failed);
  }
  osReserveSlots = 0;
}

TEST_F(SpaceBPrims, LowSpaceSignal) {
  oop sem = allocInOldSpace(heap.semaphoreClass, 12, hasPtrsBit, heap.nil, true);
  PrimOutcome r = callPrimitive(116, heap.nil, {sem, oopFromInt(0), oopFromInt(1048576)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(lowSpaceLimit, 1048576u);
  ASSERT_GE(lowSpaceSemaphoreX, 0);
  EXPECT_EQ(sysOop(lowSpaceSemaphoreX), sem);
  clearAllRequests();
  // Earlier requests were cleared so that this one is served alone. Serving it sets the limit to
  // 0: the signal works once and has to be armed again.
  setRequest(lowSpaceRequest);
  handleRequests();  // its server is lowSpaceResponse
  EXPECT_EQ(lowSpaceLimit, 0u);
  struct Case { oop s, minOops, minBytes; };
  for (Case c : {Case{sem, oopFromInt(-1), oopFromInt(0)}, Case{sem, oopFromInt(0), oopFromInt(-1)},
                 Case{heap.trueObj, oopFromInt(0), oopFromInt(0)},
                 Case{sem, oopFromInt(0), oopFromChar('x')}}) {
    PrimOutcome f = callPrimitive(116, heap.nil, {c.s, c.minOops, c.minBytes});
    EXPECT_TRUE(f.failed);
    EXPECT_EQ(f.error, primErrorEntry(3));
  }
  r = callPrimitive(116, heap.nil, {heap.nil, oopFromInt(0), oopFromInt(99)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(lowSpaceLimit, 0u);  // nil disarms
  EXPECT_EQ(sysOop(lowSpaceSemaphoreX), heap.nil);
}

TEST_F(SpaceBPrims, StartupSizeFactors) {
  memLayoutS saved = imageLayout;
  for (int i = 0; i < 7; i++) {
    q32 *f[] = {&imageLayout.edenSize, &imageLayout.survivorSpaceSize, &imageLayout.largeSpaceSize,
                &imageLayout.stackSpaceSize, &imageLayout.nMethodZoneSize, &imageLayout.headroomSize,
                &imageLayout.fixedSpaceSize};
    *f[i] = 10000;
  }
  // Sizes are held in ten-thousandths, so the 10000 stored in each field reads back as the factor
  // 1.0.
  PrimOutcome r = callPrimitive(306, heap.nil, {});
  ASSERT_FALSE(r.failed);
  for (q32 i = 0; i < 7; i++) {
    oop f = objSlot(r.answer, i);
    float v;
    memcpy(&v, objBytePtr(f), 4);
    EXPECT_EQ(v, 1.0f);
    EXPECT_TRUE(objIsImmutable(f));
  }
  oop one5 = floatObj(1.5f), half = floatObj(0.5f);
  // Six elements are enough and a seventh sets fixed space. A factor replaces the stored size and
  // does not scale it: survivor space gets 0.5 in both calls and still ends at 5000, not 2500.
  ASSERT_FALSE(callPrimitive(305, heap.nil, {array({one5, half, half, half, half, half})}).failed);
  EXPECT_EQ(imageLayout.edenSize, 15000u);
  EXPECT_EQ(imageLayout.fixedSpaceSize, 10000u);  // six elements: fixed space kept
  ASSERT_FALSE(callPrimitive(305, heap.nil, {array({heap.nil, half, half, half, half, half, half})}).failed);
  EXPECT_EQ(imageLayout.edenSize, 15000u);  // nil keeps
  EXPECT_EQ(imageLayout.fixedSpaceSize, 5000u);

  // Bad arguments fail with entry 3 and change nothing.
  float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // The factor 429497 is refused because 429497 * 10000 = 4294970000 no longer fits in 32 bits,
  // whose largest value is 4294967295.
  const oop bad[] = {
      array({half, half, half, half, half}),                        // too short
      array({floatObj(-1), half, half, half, half, half}),          // negative
      array({floatObj(inf), half, half, half, half, half}),         // infinite
      array({floatObj(nan), half, half, half, half, half}),         // not a number
      array({floatObj(429497.0f), half, half, half, half, half}),   // factor past 0xFFFFFFFF
      array({oopFromInt(1), half, half, half, half, half}),         // not a Float
      oopFromInt(3),
  };
  for (oop a : bad) {
    PrimOutcome f = callPrimitive(305, heap.nil, {a});
    EXPECT_TRUE(f.failed);
    EXPECT_EQ(f.error, primErrorEntry(3));
  }
  // The array that is too short starts with a valid 0.5, so eden would be 5000 here if elements
  // were stored before the whole argument had been checked.
  EXPECT_EQ(imageLayout.edenSize, 15000u);
  EXPECT_EQ(imageLayout.survivorSpaceSize, 5000u);
  imageLayout = saved;
}

}  // namespace
