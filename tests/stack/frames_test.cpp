// Frames and hybrid contexts: frames laid on a page exactly as generated
// code lays them, made hybrid, their words copied into stack Arrays, and
// whole pages reified.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/frames.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmZone.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// The tests push frames with the builder, oldest first, make them hybrid and read back the context
// and its stack Array. A context takes over its frame's stack words in steps: frameMakeHybrid
// creates it, frameEnsureStack copies the words above a given sp into the Array, and stackReify
// does both for a whole page. Page and builder belong together, so whenever the zone is reset
// startPage must run again before the next push.
class Frames : public SpaceObjFixture {
protected:
  FrameBuilder fb;
  stackS *page = nullptr;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    setUpTestStackZone(4);
    startPage();
  }
  void TearDown() override {
    stackReInit();
    SpaceObjFixture::TearDown();
  }
  void startPage() { fb.start(page = stackAlloc(false)); }

  // Each nMethod gets a method object of its own, so a test can tell by ctxMethod which frame a
  // context belongs to. The block flag decides between a block and a method context.
  nMethod *method(q32 numArgs, q32 frameSize, bool block = false) {
    return testNMethod(heap.array(fixtureOld, 2), numArgs, frameSize, block);
  }
  q32 pushFrame(nMethod *nm, oop rcvr, std::vector<oop> args, std::vector<oop> locals) {
    return fb.pushFrame(nm, rcvr, args, locals);
  }
  static oop I(int v) { return oopFromInt(v); }
  static std::vector<oop> slots(oop a) {
    std::vector<oop> v;
    for (q32 i = 0; i < objOopDataSlots(a); ++i) v.push_back(objSlot(a, i));
    return v;
  }
};

TEST_F(Frames, HybridContextStandsForTheFrame) {
  nMethod *bottom = method(0, 3), *top = method(1, 4, true);
  q32 fp0 = pushFrame(bottom, I(7), {}, {I(1)});
  q32 fp1 = pushFrame(top, I(8), {I(2)}, {I(3), I(4)});
  oop ctx = frameMakeHybrid(fp1, false);
  ASSERT_NE(ctx, nonOop);
  EXPECT_EQ(objClassTag(ctx), hybridBlockContextTag);
  EXPECT_TRUE(frameIsHybrid(fp1));
  EXPECT_EQ(frameContext(fp1), ctx);
  EXPECT_EQ(objSlot(ctx, ctxMethod), top->ms);
  // The pc field holds the caller's frame pointer plus 1 and the sender field the frame's own plus
  // 1, which ties the context to its place on the page.
  EXPECT_EQ(objSlot(ctx, ctxPc), fp0 + 1);
  EXPECT_EQ(objSlot(ctx, ctxSender), fp1 + 1);
  EXPECT_EQ(objSlot(ctx, ctxReceiver), I(8));
  // A frame with a caller on the same page gets no Array yet: depth 0 and nil until
  // frameEnsureStack runs.
  EXPECT_EQ(objSlot(ctx, ctxStackp), I(0));
  EXPECT_EQ(objSlot(ctx, ctxStacka), heap.nil);
  EXPECT_EQ(frameNMethod(fp1), top) << "the flag bit does not hide the nMethod";
}

TEST_F(Frames, ThePagesBottomFrameGetsItsArgumentsAtOnce) {
  nMethod *nm = method(2, 6);
  q32 fp = pushFrame(nm, I(9), {I(1), I(2)}, {I(3), I(4)});
  oop ctx = frameMakeHybrid(fp, false);
  EXPECT_EQ(objClassTag(ctx), hybridMethodContextTag);
  EXPECT_EQ(*pageWord(stackAddr(page), pageRootContextOffset), ctx);
  // Only the two arguments count here; the locals 3 and 4 stay on the page until the stack is
  // copied.
  EXPECT_EQ(objSlot(ctx, ctxStackp), I(2));
  std::vector<oop> expected = {I(1), I(2)};
  // A frame size of 6 still gives 12 slots, the smallest Array used, with nil after the copied
  // words.
  expected.resize(12, heap.nil);
  EXPECT_EQ(slots(objSlot(ctx, ctxStacka)), expected);
}

TEST_F(Frames, ABottomFrameOfFourArgumentsFindsThoseItsCallerPushed) {
  // With four arguments the caller pushes the receiver, 1 and 2, while 3 and 4 are stored in the
  // frame. As this frame is the page's first, the pushed words reach into the page's root words.
  q32 fp = pushFrame(method(4, 6), I(9), {I(1), I(2), I(3), I(4)}, {I(5)});
  EXPECT_EQ(*pageWord(stackAddr(page), pageRootReturnOffset), I(9)) << "the receiver above the root return pc";
  EXPECT_EQ(frameReturnPC(fp), rootReturnPC);
  oop ctx = frameMakeHybrid(fp, false);
  EXPECT_EQ(objSlot(ctx, ctxStackp), I(4)) << "a bottom frame's arguments are copied at once";
  std::vector<oop> expected = {I(1), I(2), I(3), I(4)};
  expected.resize(12, heap.nil);
  EXPECT_EQ(slots(objSlot(ctx, ctxStacka)), expected);
  EXPECT_EQ(frameCallerSP(fp), stackAddr(page) + pageRootSenderOffset) << "the caller's sp lies past the receiver";
}

TEST_F(Frames, StackArraysOfZeroToFourArguments) {
  for (q32 n = 0; n <= 4; ++n) {
    // Each round starts on an empty zone, so frames of the round before cannot affect the layout.
    stackReInit();
    startPage();
    // This frame takes the bottom place, so the one under test is not given its arguments at once
    // and frameEnsureStack has to collect them.
    pushFrame(method(0, 1), I(0), {}, {});
    std::vector<oop> args;
    for (q32 i = 0; i < n; ++i) args.push_back(I(int(10 + i)));
    q32 fp = pushFrame(method(n, n + 3), I(5), args, {I(20), I(21), I(22)});
    frameMakeHybrid(fp, false);
    // The word at sp is the continuation word, so the operands start at sp + 4.
    oop a = frameEnsureStack(fp, page->sp + 4);
    ASSERT_NE(a, nonOop);
    // For n = 3 the Array holds 10, 11, 12, 20, 21, 22 and then six nils, with a depth of 6,
    // although 10 was pushed by the caller and lies apart from the rest.
    std::vector<oop> expected = args;  // argument 1 first, then the register arguments
    for (oop w : {I(20), I(21), I(22)}) expected.push_back(w);
    EXPECT_EQ(objSlot(frameContext(fp), ctxStackp), I(int(n + 3))) << n;
    expected.resize(12, heap.nil);
    EXPECT_EQ(slots(a), expected) << n << " arguments";
  }
}

TEST_F(Frames, EnsureStackReusesTheArrayAndNilsBeyondTheNewDepth) {
  pushFrame(method(0, 1), I(0), {}, {});
  q32 fp = pushFrame(method(0, 14), I(1), {}, {I(1), I(2), I(3), I(4)});
  frameMakeHybrid(fp, false);
  oop a = frameEnsureStack(fp, page->sp + 4);
  EXPECT_EQ(objOopDataSlots(a), 14u) << "a frame size above 12 sizes the Array";
  // The stack grows down, so raising the sp by two words drops the values pushed last, 3 and 4,
  // and leaves a depth of 2.
  oop again = frameEnsureStack(fp, page->sp + 12);  // two words fewer
  EXPECT_EQ(again, a);
  EXPECT_EQ(objSlot(frameContext(fp), ctxStackp), I(2));
  EXPECT_EQ(objSlot(a, 1), I(2));
  // The slots past the new depth held 3 and 4 from the first copy; they are cleared so that the
  // Array does not keep dropped values.
  EXPECT_EQ(objSlot(a, 2), heap.nil);
  EXPECT_EQ(objSlot(a, 3), heap.nil);
}

TEST_F(Frames, AStackArrayOfTheWrongSizeIsReplacedNeverWrittenPast) {
  pushFrame(method(0, 1), I(0), {}, {});
  q32 fp = pushFrame(method(0, 3), I(1), {}, {I(1), I(2)});
  oop ctx = frameMakeHybrid(fp, false);
  // Two values would fit in these two slots, yet the Array is replaced, because its size must
  // match the 12 slots the frame calls for.
  oop small = heap.array(fixtureNew, 2);
  objStoreSlot(ctx, ctxStacka, small);
  oop a = frameEnsureStack(fp, page->sp + 4);
  EXPECT_NE(a, small);
  EXPECT_EQ(objOopDataSlots(a), 12u);
  // The rejected Array keeps its nils, so nothing was copied into it before the replacement.
  EXPECT_EQ(slots(small), (std::vector<oop>{heap.nil, heap.nil}));
}

TEST_F(Frames, ReifyingAPageMakesEveryFrameHybrid) {
  // The middle frame has three arguments, so its receiver 7 and argument 31 are pushed next to the
  // words of the bottom frame; the depths below show where one frame's stack ends and the next
  // begins.
  q32 fp0 = pushFrame(method(1, 4), I(0), {I(100)}, {I(1)});
  q32 fp1 = pushFrame(method(3, 6), I(7), {I(31), I(32), I(33)}, {I(2)});
  q32 fp2 = pushFrame(method(0, 2), I(8), {}, {I(3), I(4)});
  ASSERT_TRUE(stackReify(page));
  for (q32 fp : {fp0, fp1, fp2}) EXPECT_TRUE(frameIsHybrid(fp));
  // The top frame has no arguments, so its locals 3 and 4 fill slots 0 and 1.
  EXPECT_EQ(slots(objSlot(frameContext(fp2), ctxStacka))[1], I(4));
  std::vector<oop> mid = slots(objSlot(frameContext(fp1), ctxStacka));
  EXPECT_EQ(std::vector<oop>(mid.begin(), mid.begin() + 4), (std::vector<oop>{I(31), I(32), I(33), I(2)}));
  EXPECT_EQ(objSlot(frameContext(fp1), ctxStackp), I(4)) << "the callee's pushed words are not the caller's";
  std::vector<oop> bottom = slots(objSlot(frameContext(fp0), ctxStacka));
  EXPECT_EQ(bottom[0], I(100));
  EXPECT_EQ(bottom[1], I(1));
  // The argument 100 and the local 1 make 2; counting the 7 and 31 pushed for the middle frame
  // would give 4.
  EXPECT_EQ(objSlot(frameContext(fp0), ctxStackp), I(2));
}

}  // namespace
