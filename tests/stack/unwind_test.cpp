// Non-local return from a block frame, run through rtMethodReturn on
// frames laid out as native code lays them: the return to the home's
// sender with everything between cut, cannot-return for a home that has
// ended, and the unwind send when a marked method is on the way.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/glue.h"
#include "stack/rtRoutines.h"
#include "stack/stackZone.h"
#include "stack/unwind.h"
#include "support/frameBuilder.h"
#include "support/runtimeSends.h"
#include "support/testHeap.h"
#include "tran/nmZone.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

constexpr int atHomesSender = 5, inHandler = 9;

class NonLocalReturn : public RuntimePage {
protected:
  FrameBuilder frames;
  oop blockClass = 0;
  q32 homeReturn = 0, blockReturnPc = 0;

  void SetUp() override {
    RuntimePage::SetUp();
    frames.start(page);
    blockClass = heap.makeClass("BlockClosure", heap.objectClass, fmtPointers | 3);
    sends.setRegistry(blockClosureClassX, blockClass);
    homeReturn = stopper(atHomesSender);
    blockReturnPc = stopper(1);
  }

  nMethod *method(q32 numArgs, bool marked = false) {
    nMethod *nm = testNMethod(heap.array(fixtureOld, 2), numArgs, 8);
    if (marked) nmAddStatus(nm, nmStatusUnwind);
    return nm;
  }
  oop closureIn(oop outer) {
    oop c = heap.ptrObj(fixtureOld, blockClass, 3);
    objStoreSlot(c, 1, outer);
    return c;
  }
  // A block frame whose closure's outer context is [outer]'s frame context.
  q32 pushBlock(q32 outerFp) {
    oop closure = closureIn(contextOfFrame(outerFp));
    return frames.pushFrame(testNMethod(heap.array(fixtureOld, 2), 0, 8, true), closure, {}, {});
  }
  // The frame of the home method: three arguments, so its caller pushed
  // the receiver and the first one; it returns to homeReturn.
  q32 pushHome(bool marked = false) {
    frames.pushFrame(method(0), oopFromInt(1), {}, {heap.nil});
    q32 fp = frames.pushFrame(method(3, marked), oopFromInt(2), {oopFromInt(3), oopFromInt(4), oopFromInt(5)}, {});
    word(fp + 4) = homeReturn;
    return fp;
  }
  void returnFromBlock(oop result, q32 levels) {
    runGlue(glue_rtMethodReturn, blockReturnPc, {{14, result}, {15, levels}});
  }
  // A handler of [selector] with [numArgs] in the method-context and
  // block-context classes (hybrid contexts look up through their tags).
  void contextsHandle(oop selector, int numArgs) {
    oop m = sends.method(numArgs);
    for (oop cls : {heap.methodContextClass, heap.blockContextClass})
      objSetSlotNoCheck(cls, 1, testMethodDictionary(heap, {{selector, m}}));
    sends.nativeMethod(m, selector, numArgs);
  }
};

}  // namespace

// One and three closure levels: the value goes to the home's return pc,
// the home's pushed receiver and argument are gone, and the contexts in
// between are no longer live.
TEST_F(NonLocalReturn, ReturnsToTheHomesSenderThroughClosureLevels) {
  for (q32 levels : {1u, 3u}) {
    stackReInit();
    page = stackAlloc(false);
    frames.start(page);
    q32 home = pushHome();
    q32 callerSp = frameCallerSP(home);
    frames.pushFrame(method(1), oopFromInt(6), {oopFromInt(7)}, {});
    q32 outer = home;
    for (q32 i = 1; i < levels; i++) outer = pushBlock(outer);
    q32 inner = pushBlock(outer);
    oop innerCtx = frameMakeHybrid(inner, false);
    oop result = oopFromInt(42);
    returnFromBlock(result, levels);
    std::string what = std::to_string(levels) + " levels";
    ASSERT_EQ(ppcRegs.gpr[3], q32(atHomesSender)) << what;
    EXPECT_EQ(ppcRegs.gpr[14], result) << what;
    EXPECT_EQ(ppcRegs.gpr[18], callerSp) << what;
    EXPECT_FALSE(isLiveHybrid(innerCtx)) << what;
    EXPECT_EQ(objSlot(innerCtx, ctxSender), heap.nil) << what;
  }
}

// A home whose activation has ended gets cannotReturn: with the value.
TEST_F(NonLocalReturn, AnEndedHomeSendsCannotReturn) {
  oop cannotReturn = sends.sel("cannotReturn:");
  sends.setRegistry(cannotReturnSelectorX, cannotReturn);
  contextsHandle(cannotReturn, 1);
  oop home = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
  objSetSlotNoCheck(home, ctxPc, oopFromInt(-20));
  frames.pushFrame(method(0), oopFromInt(1), {}, {});
  frames.pushFrame(testNMethod(heap.array(fixtureOld, 2), 0, 8, true), closureIn(home), {}, {});
  returnFromBlock(oopFromInt(42), 1);
  ASSERT_EQ(ppcRegs.gpr[3], q32(inHandler));
  EXPECT_EQ(ppcRegs.gpr[14], home);
  EXPECT_EQ(ppcRegs.gpr[15], oopFromInt(42));
  EXPECT_EQ(word(ppcRegs.gpr[18]), blockReturnPc);
}

// A method marked for unwinding between the block and the home, or the
// home itself marked: nothing is cut; the unwind selector goes to the
// block's context with the value and the marked context nearest the block.
TEST_F(NonLocalReturn, AMarkedMethodOnTheWaySendsTheUnwindSelector) {
  oop unwind = sends.sel("unwindTo:value:");
  sends.setRegistry(unwindSelectorX, unwind);
  contextsHandle(unwind, 2);
  for (bool homeMarked : {false, true}) {
    stackReInit();
    page = stackAlloc(false);
    frames.start(page);
    q32 home = pushHome(homeMarked);
    q32 marked = homeMarked ? home : frames.pushFrame(method(0, true), oopFromInt(6), {}, {});
    q32 block = pushBlock(home);
    q32 sp = page->sp;
    returnFromBlock(oopFromInt(42), 1);
    std::string what = homeMarked ? "home marked" : "method between marked";
    ASSERT_EQ(ppcRegs.gpr[3], q32(inHandler)) << what;
    EXPECT_EQ(ppcRegs.gpr[14], frameContext(block)) << what;
    EXPECT_EQ(ppcRegs.gpr[15], oopFromInt(42)) << what;
    EXPECT_EQ(ppcRegs.gpr[16], frameContext(marked)) << what;
    EXPECT_EQ(ppcRegs.gpr[18], sp) << what << ": the block's frame stays, with the return pc on top";
    EXPECT_EQ(word(ppcRegs.gpr[18]), blockReturnPc) << what;
  }
}

// The home on an older page, two whole pages of frames in between: both
// pages are freed and the return continues on the home's page.
TEST_F(NonLocalReturn, PagesBetweenTheBlockAndTheHomeAreFreed) {
  q32 home = pushHome();
  q32 callerSp = frameCallerSP(home);
  oop homeCtx = frameMakeHybrid(home, false);
  oop sender = homeCtx;
  for (int i = 0; i < 3; i++) {
    stackS *next = stackAlloc(false);
    frames.start(next);
    *pageWord(stackAddr(next), pageRootSenderOffset) = sender;
    q32 fp = frames.pushFrame(method(0), oopFromInt(10 + i), {}, {});
    sender = frameMakeHybrid(fp, false);
    if (i == 2) pushBlock(home);
  }
  int freeBefore = freeStackCount();
  returnFromBlock(oopFromInt(42), 1);
  ASSERT_EQ(ppcRegs.gpr[3], q32(atHomesSender));
  EXPECT_EQ(ppcRegs.gpr[18], callerSp);
  EXPECT_EQ(currentStack, stackAddr(page));
  EXPECT_EQ(freeStackCount(), freeBefore + 3);
}
