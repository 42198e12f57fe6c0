// Call chains far deeper than the stack zone: frames pushed as generated
// code pushes them, moved to a fresh page whenever the top frame passes
// the page's limit, with the oldest page emptied into heap contexts when
// no page is free.  Every frame also makes garbage, so the chain only fits
// the heap if the scavenges its allocations ask for really run.
#include "mman/scavengeFixture.h"
#include "stack/contexts.h"
#include "stack/frames.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/testZone.h"

#include <gtest/gtest.h>

namespace {

// The parameter is the number of pages in the zone.
class DeepChains : public ScavengeTest, public ::testing::WithParamInterface<int> {
protected:
  FrameBuilder fb;
  nMethod *down = nullptr;

  void SetUp() override {
    ScavengeTest::SetUp();
    setUpTestStackZone(GetParam());
    fb.start(stackAlloc(false));
    down = testNMethod(heap.array(fixtureOld, 2), 1, 4);
  }
  void TearDown() override {
    stackReInit();
    ScavengeTest::TearDown();
  }

  // Activation [i] of down: receiver i, argument 3i, and a temporary holding
  // a new Array whose one slot is i.  Past the page's limit the frame moves
  // to a fresh page; then pending requests are served, as the stack check
  // of every method prologue does.
  ::testing::AssertionResult call(int i) {
    oop temp = allocInNewSpace(heap.arrayClass, 4, hasPtrsBit, oopFromInt(i));
    oop garbage = allocInNewSpace(heap.arrayClass, 400, hasPtrsBit, heap.nil);
    if (temp == nonOop || garbage == nonOop) return ::testing::AssertionFailure() << "new space full at " << i;
    fb.pushFrame(down, oopFromInt(i), {oopFromInt(3 * i)}, {temp});
    if (fb.page->sp < fb.page->realLimit) {
      if (!relocateDownTo(fb.page->fp, true, false)) return ::testing::AssertionFailure() << "no page at " << i;
      fb.resume(stackAt(currentStack));
    }
    if (anyReq != anyAck) handleRequests();
    return ::testing::AssertionSuccess();
  }

  // Walks the chain from the running frame to its end and checks that
  // activation i..0 follow each other with their words intact, whether
  // they are still frames or stable contexts now.
  ::testing::AssertionResult chainHolds(int depth, int *stable) {
    *stable = 0;
    q32 fp = currentStackPageFp();
    oop ctx = nonOop;
    for (int i = depth - 1; i >= 0; --i) {
      oop rcvr, arg, temp;
      if (fp) {
        rcvr = frameReceiver(fp), arg = *frameWord(fp, -16), temp = *frameWord(fp, -20);
      } else {
        if (objClassTag(ctx) != heap.methodContextClass) return ::testing::AssertionFailure() << i << ": not stable";
        ++*stable;
        oop a = objSlot(ctx, ctxStacka);
        rcvr = objSlot(ctx, ctxReceiver), arg = objSlot(a, 0), temp = objSlot(a, 1);
        if (objSlot(ctx, ctxStackp) != oopFromInt(2)) return ::testing::AssertionFailure() << i << ": stackp";
      }
      if (rcvr != oopFromInt(i) || arg != oopFromInt(3 * i)) return ::testing::AssertionFailure() << i << ": rcvr/arg";
      if (!oopIsObj(temp) || objSlot(temp, 0) != oopFromInt(i)) return ::testing::AssertionFailure() << i << ": temp";
      q32 nextFp;
      oop nextCtx;
      int step = sender(fp, ctx, &nextFp, &nextCtx);
      if ((step == noSender) != (i == 0)) return ::testing::AssertionFailure() << i << ": chain ends wrongly";
      fp = nextFp, ctx = nextCtx;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_P(DeepChains, AChainOfManyPagesRunsInAFewWithItsGarbageScavenged) {
  ASSERT_TRUE(requestServer(scavengeRequest)) << "the scavenge request is served from the program's start";
  constexpr int depth = 1200;  // about 20 pages of frames, 500 KB of garbage
  int pages = GetParam();
  q32 compactions = stackCompactCount, scavenges = numScavenges;
  for (int i = 0; i < depth; ++i) ASSERT_TRUE(call(i));
  EXPECT_EQ(freeStackCount(), 0);
  EXPECT_EQ(allocatedStackCount(), pages);
  EXPECT_GT(stackCompactCount, compactions);
  EXPECT_GT(numScavenges, scavenges);
  int stable = 0;
  EXPECT_TRUE(chainHolds(depth, &stable));
  // A frame takes at least 28 bytes: whatever the pages cannot hold is in the heap.
  EXPECT_GE(stable, depth - pages * int(stackPageBytes / 28));
  scavengeNewSpace();  // one more, with every frame and context as roots
  EXPECT_TRUE(chainHolds(depth, &stable));
  EXPECT_TRUE(heapChecks());
}

// Below four pages no nearly empty page is looked for.
INSTANTIATE_TEST_SUITE_P(Pages, DeepChains, ::testing::Values(2, 3, 4, 16));

}  // namespace
