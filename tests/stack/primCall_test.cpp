// The failure protocol as C sees it: the answer below three arguments and
// the trace.
#include "stack/zemOptions.h"
#include "mman/mmObj.h"
#include "stack/primCall.h"
#include "stack/rtRoutines.h"

#include "stack/stackZone.h"

#include <gtest/gtest.h>

namespace {
// Primitives called from C with no stack page current.
struct ObjFailPrimitive : testing::Test {
  q32 savedStack = currentStack;
  void SetUp() override { currentStack = 0; }
  void TearDown() override { currentStack = savedStack; }
};
}  // namespace

TEST_F(ObjFailPrimitive, AnswersTheReceiverBelowThreeArguments) {
  primFields().primRcvr = oopFromInt(42);
  EXPECT_EQ(failPrimitive(oopFromInt(-1), 2, "f", 1), oopFromInt(42));
  EXPECT_EQ(failPrimitive(oopFromInt(-1), 3, "f", 1), nonOop);
  primFields().primRcvr = 0;
}

TEST_F(ObjFailPrimitive, TracesWhenAsked) {
  testing::internal::CaptureStdout();
  zemOptions |= 0x400;
  failPrimitive(oopFromInt(-1), 0, "prim/prX.cpp", 17);
  zemOptions &= ~0x400u;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Prim fail in prim/prX.cpp @ 17\n");
}

// A user function that simply returns fails its primitive with -14; one of
// more than 15 arguments is never called and fails with -13.
TEST_F(ObjFailPrimitive, UserPrimitivesThatReturnOrHaveTooManyArgumentsFail) {
  static int calls;
  calls = 0;
  auto returns = [](oop) { calls++; };
  primFields().primRcvr = oopFromInt(1);
  EXPECT_EQ(CrtUPrimGlue0(q32(uintptr_t(+returns)), oopFromInt(1)), nonOop);
  EXPECT_EQ(primFields().primError, oopFromInt(-14));
  EXPECT_EQ(calls, 1);
  primFields().primRcvr = oopFromInt(1);
  EXPECT_EQ(CrtUPrimGlueMany(q32(uintptr_t(+returns)), oopFromInt(2), oopFromInt(3), 16), nonOop);
  EXPECT_EQ(primFields().primError, oopFromInt(-13));
  EXPECT_EQ(calls, 1);
  primFields().primRcvr = 0;
}

// ---- Suspended primitives: restart turned into return, the answer stored or
// the primitive failed from outside, and the committed failure of a context.
#include "stack/contexts.h"
#include "stack/frames.h"
#include "support/assertReports.h"
#include "support/frameBuilder.h"
#include "support/runtimeSends.h"
#include "tran/nmQueries.h"

namespace {

class SuspendedPrimitive : public RuntimePage {
protected:
  FrameBuilder fb;
  static inline oop ctxUnderTest, errorUnderTest;

  void SetUp() override {
    RuntimePage::SetUp();
    nMethodPrimitiveJumpSize = 8;
    fb.start(page);
  }
  static oop I(int v) { return oopFromInt(v); }
  oop bytecodes(q8 first) {
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, 5);
    q8 *p = objBytePtr(b);
    p[0] = 0x10, p[1] = first;
    return b;
  }
  // A primitive method whose compiled method starts with the
  // method-primitive bytecode.
  PrimMethodPoints primMethod(q32 numArgs, q32 temps) {
    oop method = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(method, 0, bytecodes(254));
    return sends.primitiveMethod(method, heap.nil, numArgs, temps);
  }
  // The committed frame of [p] (receiver 7, argument 100, nil temporaries,
  // [answer] its provisional answer) on top of the fixture's page, waiting
  // to restart.
  q32 committedFrame(const PrimMethodPoints &p, oop answer) {
    std::vector<oop> locals(nmGetXNumTemps(p.nm), heap.nil);
    locals.push_back(answer);
    q32 fp = fb.pushFrame(p.nm, I(7), {I(100)}, locals);
    *frameWord(fb.page->sp, 0) = p.restart;
    fb.page->primFailAddr = p.ret - nMethodPrimitiveJumpSize;
    return fp;
  }
  // The same activation as a stable context at bytecode pc [pc].
  oop stableContext(const PrimMethodPoints &p, oop pc, oop answer) {
    oop ctx = heap.ptrObj(fixtureOld, heap.methodContextClass, contextSlots);
    q32 depth = nmGetXNumArgs(p.nm) + nmGetXNumTemps(p.nm) + 1;
    oop stack = heap.array(fixtureOld, 12);
    objSetSlotNoCheck(stack, 0, I(100));
    objSetSlotNoCheck(stack, depth - 1, answer);
    objSetSlotNoCheck(ctx, ctxMethod, p.nm->ms);
    objSetSlotNoCheck(ctx, ctxPc, pc);
    objSetSlotNoCheck(ctx, ctxReceiver, I(7));
    objSetSlotNoCheck(ctx, ctxStackp, I(int(depth)));
    objSetSlotNoCheck(ctx, ctxStacka, stack);
    return ctx;
  }
  // A frame of a method without a primitive above the last one pushed.
  q32 callee(q32 numArgs) {
    std::vector<oop> args;
    for (q32 i = 0; i < numArgs; ++i) args.push_back(I(int(200 + i)));
    return fb.pushFrame(testNMethod(heap.array(fixtureOld, 2), numArgs, numArgs + 2), I(9), args, {});
  }
};

}  // namespace

// The restart of a waiting primitive becomes its return: the continuation
// of a hybrid's frame, the pc of a stable context; other contexts are left
// alone.
TEST_F(SuspendedPrimitive, RestartBecomesReturn) {
  PrimMethodPoints p = primMethod(1, 1);
  q32 fp = committedFrame(p, I(55));
  convertRestartToReturn(frameMakeHybrid(fp, false));
  EXPECT_EQ(*frameWord(fb.page->sp, 0), p.ret);

  q32 plain = callee(0);
  q32 before = *frameWord(fb.page->sp, 0);
  convertRestartToReturn(frameMakeHybrid(plain, false));
  EXPECT_EQ(*frameWord(fb.page->sp, 0), before) << "a method without a primitive";

  oop stable = stableContext(p, I(1), I(55));
  convertRestartToReturn(stable);
  EXPECT_EQ(objSlot(stable, ctxPc), I(4));
  objSetSlotNoCheck(p.nm->ms, 0, bytecodes(112));
  oop other = stableContext(p, I(1), I(55));
  convertRestartToReturn(other);
  EXPECT_EQ(objSlot(other, ctxPc), I(1)) << "a method that does not start with its primitive";
}

// topOfStack and the stored answer reach the same slot for each kind of
// context: the current top frame, a hybrid on top of its page, a hybrid
// below frames of one and of three arguments, and a stable context; with
// failure the continuation (or pc 5) leads to the bytecodes after the
// primitive.
TEST_F(SuspendedPrimitive, AnswerStoredOrPrimitiveFailedFromOutside) {
  enum Kind { current, hybridTop, belowOneArg, belowThreeArgs, stable };
  for (Kind k : {current, hybridTop, belowOneArg, belowThreeArgs, stable}) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(k) << (fail ? " fail" : " succeed"));
      stackReInit();
      fb.start(stackAlloc(false));
      PrimMethodPoints p = primMethod(1, 2);
      q32 fp = committedFrame(p, I(55));
      oop ctx = k == current ? 0 : frameMakeHybrid(fp, false);
      q32 above = k == belowOneArg ? callee(1) : k == belowThreeArgs ? callee(3) : 0;
      if (k == stable) ctx = stableContext(p, I(1), I(55));
      auto continuation = [&] { return above ? frameReturnPC(above) : *frameWord(fb.page->sp, 0); };
      q32 before = continuation();
      EXPECT_EQ(topOfStack(ctx), I(55));
      oop value = heap.array(fixtureNew, 1);
      asynchReCommitOrFailPrimitive(ctx, value, fail);
      EXPECT_EQ(topOfStack(ctx), value);
      if (k == stable) {
        EXPECT_EQ(objSlot(ctx, ctxPc), I(fail ? 5 : 1));
      } else if (k != current) {
        EXPECT_EQ(continuation(), fail ? p.firstBytecode : before);
      }
    }
  }
}

// A stable context's stack Array is an object: the stored answer is
// remembered when it is the Array's only new reference.
TEST_F(SuspendedPrimitive, AnswerStoredIntoAStableContextIsRemembered) {
  PrimMethodPoints p = primMethod(1, 0);
  oop ctx = stableContext(p, I(1), I(55));
  oop value = heap.array(fixtureNew, 1);
  asynchReCommitOrFailPrimitive(ctx, value, false);
  EXPECT_TRUE(objInRt(objSlot(ctx, ctxStacka)));
}

// A stable context whose stack is unsound answers nil, changes nothing and
// reports the broken rule.
TEST_F(SuspendedPrimitive, AnUnsoundStableStackIsNeverReadOutOfBounds) {
  PrimMethodPoints p = primMethod(1, 0);
  oop ctx = stableContext(p, I(1), I(55));
  objSetSlotNoCheck(ctx, ctxStackp, I(40));
  ExpectAssertReports reports;
  EXPECT_EQ(topOfStack(ctx), heap.nil);
  asynchReCommitOrFailPrimitive(ctx, I(3), true);
  EXPECT_EQ(objSlot(ctx, ctxPc), I(1));
}

// The committed failure of a context that is not the running one: a stable
// context gets its frame back, a hybrid's page becomes current; either way
// the method goes on after its primitive with the error as its only
// operand.
TEST_F(SuspendedPrimitive, CommittedFailureOfAnotherContext) {
  for (bool stable : {true, false}) {
    SCOPED_TRACE(stable ? "stable" : "hybrid on another page");
    stackReInit();
    fb.start(stackAlloc(false));
    PrimMethodPoints p = primMethod(1, 2);
    q32 fp = committedFrame(p, I(55));
    ctxUnderTest = stable ? stableContext(p, I(1), I(55)) : frameMakeHybrid(fp, false);
    FrameBuilder running;
    running.start(stackAlloc(false));
    running.pushFrame(testNMethod(heap.array(fixtureOld, 2), 0, 2), I(0), {}, {});
    ASSERT_NE(currentStack, stackAddr(fb.page));
    errorUnderTest = I(-9);
    GlueRuntimeCall saved = setGlueRuntimeCall(glue_rtAbortSend, [](const PpcRegs &) -> q32 {
      failCommittedPrimitive(ctxUnderTest, errorUnderTest);
    });
    runGlue(glue_rtAbortSend, stopper(77), {});
    setGlueRuntimeCall(glue_rtAbortSend, saved);
    EXPECT_EQ(ppcRegs.gpr[3], q32(firstBytecodeMarker));
    EXPECT_EQ(ppcRegs.gpr[14], errorUnderTest);
    q32 frame = ppcRegs.gpr[17];
    EXPECT_EQ(frameContext(frame), ctxUnderTest);
    EXPECT_EQ(frameNMethod(frame), p.nm);
    EXPECT_EQ(ppcRegs.gpr[18], frame - 4 * 1 - 4 * 2 - 16) << "the temporaries and the error only";
    EXPECT_EQ(*frameWord(ppcRegs.gpr[18], 0), errorUnderTest);
    EXPECT_EQ(currentStack, stackPageOf(frame));
    if (!stable) { EXPECT_EQ(frame, fp); }
  }
}
