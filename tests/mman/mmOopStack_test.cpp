// Oop stacks on the real spaces: segments, spares, enumeration with
// removal and resumption, and the load-time conversion.
#include "support/testHeap.h"
#include "mman/mmOopStack.h"
#include "mman/mmRelocate.h"
#include "stack/flavour.h"
#include "support/assertReports.h"
#include <vector>

class ObjOopStack : public SpaceObjFixture {
protected:
  oop stack = nonOop;
  void SetUp() override {
    SpaceObjFixture::SetUp();
    // The heap was not loaded: load conversion must relocate by nothing,
    // whatever an earlier load in this process left behind.
    resetRelocation();
    stack = createOopStack();
    ASSERT_NE(stack, nonOop);
  }
  void pushInts(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(pushOopStack(&stack, oopFromInt(i)));
  }
  memUIndex segments() { return totalEntriesInOopStack(stack) / oopStackSegSize; }
};

static bool keepAll(oop, bool *) { return true; }
static bool rejectOdd(oop e, bool *) { return (oopIntVal(e) & 1) == 0; }
static int stopAfter;
static bool abortAtLimit(oop, bool *aborted) {
  if (--stopAfter == 0) *aborted = true;
  return true;
}
static std::vector<oop> seen;
static bool record(oop e, bool *) {
  seen.push_back(e);
  return true;
}

TEST_F(ObjOopStack, NewStackIsEmptyWithOneSegment) {
  EXPECT_TRUE(oopStackIsEmpty(stack));
  EXPECT_EQ(liveEntriesInOopStack(stack), 0u);
  EXPECT_EQ(totalEntriesInOopStack(stack), 1000u);
  EXPECT_EQ(popOopStack(&stack), nonOop);
  EXPECT_TRUE(oopStackIsEmpty(stack));
}

TEST_F(ObjOopStack, SegmentsAreAddedOnceAndKeptAsSpares) {
  pushInts(0, 1000);
  EXPECT_EQ(segments(), 1u);
  oop first = stack;
  pushInts(1000, 1001);
  EXPECT_EQ(segments(), 2u);
  oop second = stack;
  EXPECT_NE(second, first);
  EXPECT_EQ(popOopStack(&stack), oopFromInt(1000));
  EXPECT_EQ(stack, first);  // back on the full segment, the second kept as spare
  EXPECT_EQ(segments(), 2u);
  pushInts(1000, 1001);
  EXPECT_EQ(stack, second);  // the spare is reused
  EXPECT_EQ(segments(), 2u);
  EXPECT_EQ(oopStackFirstSegOop(stack), first);
  for (int i = 1000; i >= 0; --i) ASSERT_EQ(popOopStack(&stack), oopFromInt(i));
  EXPECT_TRUE(oopStackIsEmpty(stack));
  EXPECT_EQ(popOopStack(&stack), nonOop);
  shrinkOopStack(&stack);
  EXPECT_EQ(segments(), 1u);
}

TEST_F(ObjOopStack, EnumerationResumesWhereItStopped) {
  pushInts(0, 2500);
  bool finished, aborted;
  memUIndex done = 0, pos = 0;
  std::vector<memUIndex> positions;
  do {
    pos = incEnumOopStackNBL(&stack, keepAll, neverCalled, pos, 1000, &finished, &aborted, &done);
    positions.push_back(pos);
  } while (!finished);
  EXPECT_EQ(positions, (std::vector<memUIndex>{1000, 2000, 2500}));
  EXPECT_EQ(done, 2500u);
  // Stopping on request leaves the position of the entry that stopped it.
  stopAfter = 1500;
  pos = incEnumOopStackNBL(&stack, abortAtLimit, neverCalled, 0, 0xFFFFFFFF, &finished, &aborted, &done);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(pos, 1499u);
}

// A limit that lands on the last entry of a full last segment answers the
// position just past it; resuming there is the normal end of the ring.
TEST_F(ObjOopStack, LimitOnTheLastEntryOfAFullLastSegmentEndsNormally) {
  pushInts(0, 2000);
  ASSERT_EQ(segments(), 2u);
  bool finished, aborted;
  memUIndex done = 0;
  memUIndex pos = incEnumOopStackNBL(&stack, keepAll, neverCalled, 1000, 1000, &finished, &aborted, &done);
  EXPECT_EQ(pos, 2000u);
  EXPECT_FALSE(finished);
  pos = incEnumOopStackNBL(&stack, keepAll, neverCalled, pos, 1000, &finished, &aborted, &done);
  EXPECT_TRUE(finished);
  EXPECT_EQ(pos, 2000u);
  EXPECT_EQ(done, 1000u);
  {
    ExpectAssertReports expected;  // a position beyond the end is still reported
    incEnumOopStackNBL(&stack, keepAll, neverCalled, 3000, 1000, &finished, &aborted, &done);
    EXPECT_TRUE(finished);
    EXPECT_EQ(expected.count(), checksBuilt ? 1 : 0);
  }
}

TEST_F(ObjOopStack, RejectedEntriesAreReplacedFromTheTop) {
  pushInts(0, 1500);
  enumOopStack(&stack, rejectOdd, [](oop) {});
  EXPECT_EQ(liveEntriesInOopStack(stack), 750u);
  seen.clear();
  enumOopStack(&stack, record, neverCalled);
  ASSERT_EQ(seen.size(), 750u);
  for (oop e : seen) EXPECT_EQ(oopIntVal(e) & 1, 0) << oopIntVal(e);
  // Rejecting the only entry of the top segment pops that segment.
  oop s = createOopStack();
  pushOopStack(&s, oopFromInt(1));
  enumOopStack(&s, rejectOdd, [](oop) {});
  EXPECT_TRUE(oopStackIsEmpty(s));
}

TEST_F(ObjOopStack, EmptyingLeavesOneSelfLinkedSegment) {
  pushInts(0, 2100);
  EXPECT_EQ(segments(), 3u);
  emptyOopStack(&stack, keepAll, neverCalled);
  EXPECT_EQ(segments(), 1u);
  EXPECT_EQ(oopStackSegOf(stack)->next, stack);
  EXPECT_EQ(oopStackSegOf(stack)->prev, stack);
  EXPECT_TRUE(oopStackIsEmpty(stack));
}

TEST_F(ObjOopStack, QueriesSeeEveryUsedEntry) {
  oop a = heap.array(fixtureOld, 1);
  pushInts(0, 1200);
  pushOopStack(&stack, a);
  EXPECT_TRUE(oopOnOopStack(a, stack));
  EXPECT_FALSE(oopOnOopStack(heap.nil, stack));
  EXPECT_TRUE(objIsOopStackSeg(stack, oopStackFirstSegOop(stack)));
  EXPECT_FALSE(objIsOopStackSeg(stack, a));
  markOopStack(stack);
  EXPECT_TRUE(objIsMarked(stack) && objIsMarked(oopStackFirstSegOop(stack)));
  objClearMarked(stack);
  objClearMarked(oopStackFirstSegOop(stack));
}

TEST_F(ObjOopStack, LoadConversionSwapsOnlyTheUsedWords) {
  oop a = heap.array(fixtureOld, 0), b = heap.array(fixtureOld, 0);
  pushInts(0, 3);
  pushOopStack(&stack, a);
  pushOopStack(&stack, b);
  oopStackSeg *seg = oopStackSegOf(stack);
  seg->contents[5] = 0x11223344;  // beyond used: must stay as it is
  q32 *words = hostPtrTo<q32>(objDataPtr(stack));
  for (int i = 0; i < 3 + 5; ++i) words[i] = __builtin_bswap32(words[i]);
  ASSERT_TRUE(initOopStack(true, false, stack));
  EXPECT_EQ(seg->used, 5);
  EXPECT_EQ(seg->next, stack);
  EXPECT_EQ(seg->contents[2], oopFromInt(2));
  EXPECT_EQ(seg->contents[4], b);
  EXPECT_EQ(seg->contents[5], 0x11223344u);
}

TEST_F(ObjOopStack, LoadConversionRefusesMalformedSegments) {
  struct Case { const char *what; memIndex used; oop next; };
  oop notASegment = heap.array(fixtureOld, 3);
  const Case cases[] = {
      {"too many entries", 1001, 0},
      {"negative count", -1, 0},
      {"link to a non-segment", 0, notASegment},
      {"link to nothing", 0, 0x10},
      {"link far outside every table", 0, 0xfff00000},
  };
  for (const Case &c : cases) {
    oop s = createOopStack();
    oopStackSegOf(s)->used = c.used;
    if (c.next) oopStackSegOf(s)->next = c.next;
    assertsOn = 0;
    EXPECT_FALSE(initOopStack(false, false, s)) << c.what;
    assertsOn = 1;
    oopStackSegOf(s)->used = 0;
    oopStackSegOf(s)->next = s;
  }
}

// A link into perm space that names no entry is refused before anything is
// relocated through it: here the words it names look like an entry without
// a body, whose data pointer a relocation would clear.
TEST_F(ObjOopStack, LoadConversionRelocatesNothingThroughABadPermLink) {
  oop words = heap.obj(fixturePerm, heap.arrayClass, 12, true, oopFromInt(0));
  objSetSlotNoCheck(words, 0, oopFromInt(7));
  q32 link = objDataPtr(words);
  ASSERT_TRUE(objIsPerm(link));
  oop s = createOopStack();
  oopStackSegOf(s)->next = link;
  assertsOn = 0;
  EXPECT_FALSE(initOopStack(false, true, s));
  assertsOn = 1;
  EXPECT_EQ(objSlot(words, 0), oopFromInt(7));
  oopStackSegOf(s)->next = s;
}

TEST_F(ObjOopStack, ReleasedSegmentsLeaveEmptyEntries) {
  pushInts(0, 1001);
  oop first = oopStackFirstSegOop(stack), second = stack;
  releaseOopStack(&stack);
  EXPECT_EQ(stack, nonOop);
  EXPECT_EQ(objDataSize(first), 0u);
  EXPECT_EQ(objDataSize(second), 0u);
}
