// Stable contexts: whole pages and top frames made stable, frames relocated
// to fresh pages, and contexts resumed as frames again.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "support/assertReports.h"
#include "support/frameBuilder.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmLookup.h"
#include "tran/nmQueries.h"
#include "tran/nmSend.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Fixture for the context tests. Each test pushes frames through fb onto a page of a six-page
// zone, turns them into contexts or resumes contexts as frames, and then reads raw frame and page
// words back. In a hybrid context the sender slot holds its frame's address plus 1 and the pc slot
// the caller frame's address plus 1. In a stable one the pc slot holds either a negated offset
// into the nMethod or a positive bytecode pc, and the stack words live in a separate Array.
class Contexts : public SpaceObjFixture {
protected:
  FrameBuilder fb;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    setUpTestStackZone(6);
    fb.start(stackAlloc(false));
  }
  // The zone is emptied before the heap goes, since its frames hold oops of this heap.
  void TearDown() override {
    stackReInit();
    SpaceObjFixture::TearDown();
  }
  // The nMethod is handed straight to the frame builder. A test that resumes a stable context uses
  // tabledMethod instead, because there the nMethod has to be found from the method oop in the
  // context.
  nMethod *method(q32 numArgs, q32 frameSize) { return testNMethod(heap.array(fixtureOld, 2), numArgs, frameSize); }
  // A compiled method known to the tables, and its nMethod with a frame
  // of numArgs + 1 words.
  nMethod *tabledMethod(int numArgs) {
    oop m = heap.array(fixtureOld, 2);
    // Slot 0 stands for the method header, with the argument count shifted left by 2 inside the
    // SmallInteger: 3 arguments give the integer 12.
    objSetSlotNoCheck(m, 0, oopFromInt(oopInt(q32(numArgs) << 2)));
    q32 answer = addNMethod(m, 0);
    EXPECT_GT(answer, 4u) << "the method translates";
    nMethod *nm = nmAt(answer);
    // The counts are arguments, temporaries and frame words. They are set by hand so that the
    // tests know the frame's shape whatever the translation of this two-slot method produced.
    nmSetPackedCounts(nm, q32(numArgs), 0, q32(numArgs) + 1);
    nmSetStatus(nm, 0);
    return nm;
  }
  // A SmallInteger oop is 4 * v + 3, so I(7) is 0x1f. Tests that compare raw words rely on this.
  static oop I(int v) { return oopFromInt(v); }
  static std::vector<oop> slots(oop a, q32 n) {
    std::vector<oop> v;
    for (q32 i = 0; i < n; ++i) v.push_back(objSlot(a, i));
    return v;
  }
  // Makes a fresh page with one frame the current page.
  void runOnAnotherPage() {
    FrameBuilder other;
    other.start(stackAlloc(false));
    other.pushFrame(method(0, 1), I(0), {}, {});
  }
  oop pageRootSender() { return *pageWord(stackAddr(fb.page), pageRootSenderOffset); }
};

// Three frames on one page are stabilized together. The sender chain has to run from the top frame
// through the contexts below it to the context in the page's root sender word, so that the chain
// does not end where the page did.
TEST_F(Contexts, StabilizingAPageGivesEachFrameItsSenderPcAndClass) {
  oop outer = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
  *pageWord(stackAddr(fb.page), pageRootSenderOffset) = outer;
  nMethod *m0 = method(1, 4), *m1 = method(3, 6), *m2 = testNMethod(heap.array(fixtureOld, 2), 0, 2, true);
  q32 fp0 = fb.pushFrame(m0, I(0), {I(100)}, {I(1)});
  q32 fp1 = fb.pushFrame(m1, I(7), {I(31), I(32), I(33)}, {I(2)});
  q32 fp2 = fb.pushFrame(m2, I(8), {}, {I(3), I(4)});
  // Taken before the call because an emptied page goes back to the free list. With the only page
  // in use gone, currentStack becomes 0.
  int freeBefore = freeStackCount();
  ASSERT_TRUE(stackStabilize(fb.page));
  EXPECT_EQ(freeStackCount(), freeBefore + 1);
  EXPECT_EQ(currentStack, 0u);
  struct Expected {
    q32 fp;
    oop cls, sender, pc;
  };
  // The page is already free here, but nothing has been pushed on it since, so the frame words
  // still name the contexts made from them.
  oop c0 = frameContext(fp0), c1 = frameContext(fp1), c2 = frameContext(fp2);
  // The top frame continues 20 bytes into its nMethod, and the frames below it at the return
  // address their callee pushed, 16 bytes in. Hence the pcs -20, -16 and -16. Only m2 was made as
  // a block, so only its context gets the block class.
  for (const Expected &e : {Expected{fp2, heap.blockContextClass, c1, I(-20)}, Expected{fp1, heap.methodContextClass, c0, I(-16)},
                            Expected{fp0, heap.methodContextClass, outer, I(-16)}}) {
    oop ctx = frameContext(e.fp);
    EXPECT_EQ(objClassTag(ctx), e.cls);
    EXPECT_EQ(objSlot(ctx, ctxSender), e.sender);
    EXPECT_EQ(objSlot(ctx, ctxPc), e.pc) << "the negated offset of the continuation";
  }
  // The stack Array holds the arguments in order and then the temporaries, wherever the frame kept
  // them: three arguments and one temporary give 31, 32, 33, 2. A frame with no arguments and two
  // temporaries has stackp 2.
  EXPECT_EQ(slots(objSlot(c1, ctxStacka), 4), (std::vector<oop>{I(31), I(32), I(33), I(2)}));
  EXPECT_EQ(objSlot(c2, ctxStackp), I(2));
}

// Only the top frame leaves the page, so the page has to end up as if that frame had returned: fp
// at the caller and the caller's continuation on top of the stack.
TEST_F(Contexts, StabilizingTheTopFramePopsItAndReleasesAnEmptiedPage) {
  nMethod *m0 = method(0, 2), *m1 = method(4, 7);
  q32 fp0 = fb.pushFrame(m0, I(0), {}, {I(1), I(2)});
  q32 fp1 = fb.pushFrame(m1, I(5), {I(11), I(12), I(13), I(14)}, {I(3)});
  oop top = stabilizeTopFrame(fb.page, false);
  EXPECT_EQ(objClassTag(top), heap.methodContextClass);
  EXPECT_EQ(objSlot(top, ctxPc), I(-20));
  EXPECT_EQ(objSlot(top, ctxSender), frameContext(fp0)) << "the caller was made hybrid";
  EXPECT_EQ(slots(objSlot(top, ctxStacka), 5), (std::vector<oop>{I(11), I(12), I(13), I(14), I(3)}));
  EXPECT_EQ(fb.page->fp, fp0);
  // With four arguments the return pc is at fp + 4, arguments 2 and 1 at fp + 8 and fp + 12, and
  // the receiver at fp + 16. The pop takes all of these except the last word, which is reused for
  // the continuation.
  EXPECT_EQ(fb.page->sp, fp1 + 16) << "the slot of the pushed receiver";
  EXPECT_EQ(*frameWord(fb.page->sp, 0), nmAddr(m0) + 16) << "the caller's continuation";
  int freeBefore = freeStackCount();
  // The second call takes the last frame, so it also releases the page. No sender was stored in
  // the root, so the context's sender is nil.
  oop bottom = stabilizeTopFrame(fb.page, false);
  EXPECT_EQ(objSlot(bottom, ctxSender), heap.nil) << "the root sender word";
  EXPECT_EQ(objSlot(bottom, ctxStackp), I(2));
  EXPECT_EQ(freeStackCount(), freeBefore + 1);
}

// The argument count runs from 0 to 4 because the layout changes at 2: up to two arguments lie
// wholly below the receiver slot, while with more, the receiver and the leading arguments are
// pushed above the return pc and have to move with the frame.
TEST_F(Contexts, RelocationMovesAFrameAndThoseAboveToAFreshPage) {
  for (q32 n = 0; n <= 4; ++n) {
    // Each round starts on an empty zone, so pages taken by earlier rounds cannot run out or
    // change the list order.
    stackReInit();
    fb.start(stackAlloc(false));
    nMethod *bottom = method(0, 1);
    q32 fp0 = fb.pushFrame(bottom, I(0), {}, {I(1)});
    std::vector<oop> args;
    for (q32 i = 0; i < n; ++i) args.push_back(I(int(20 + i)));
    nMethod *mid = method(n, n + 2);
    q32 fp1 = fb.pushFrame(mid, I(9), args, {I(2)});
    q32 fp2 = fb.pushFrame(method(0, 2), I(8), {}, {I(3)});
    // The top frame gets a context before the move, because its sender and pc slots hold frame
    // addresses that have to be rewritten when the frame changes pages.
    oop topCtx = frameMakeHybrid(fp2, false);
    stackS *old = fb.page;
    ASSERT_TRUE(relocateDownTo(fp1, false, false)) << n;
    stackS *fresh = stackAt(currentStack);
    ASSERT_NE(fresh, old);
    q32 page = stackAddr(fresh), root = page + pageRootFpOffset;
    // The frame left behind is now reached through the heap: it is made hybrid and its context
    // becomes the fresh page's root sender, while the moved frame's caller link points at the
    // root.
    EXPECT_EQ(*pageWord(page, pageRootSenderOffset), frameContext(fp0)) << n;
    q32 nfp2 = fresh->fp, nfp1 = frameCaller(nfp2);
    EXPECT_EQ(frameCaller(nfp1), root) << n;
    EXPECT_EQ(frameReceiver(nfp1), I(9));
    EXPECT_EQ(frameReceiver(nfp2), I(8));
    EXPECT_EQ(objSlot(topCtx, ctxSender), nfp2 + 1) << "a moved hybrid follows its frame";
    EXPECT_EQ(objSlot(topCtx, ctxPc), nfp1 + 1);
    for (q32 i = 0; i < n; ++i) {
      // Arguments 1 .. n-2 above the return pc, the last two below the receiver.
      q32 slot = i + 2 < n ? nfp1 + 4 * (n - 1 - i) : nfp1 - 16 - 4 * (i - (n > 2 ? n - 2 : 0));
      EXPECT_EQ(*frameWord(slot, 0), args[i]) << n << " arguments, argument " << i;
    }
    // With more than two arguments the words above the return pc reach the root's return word,
    // which then holds the receiver, and rootReturnPC goes to the frame's own return slot at nfp1
    // + 4.
    if (n > 2) {
      EXPECT_EQ(*frameWord(page, pageRootReturnOffset), I(9)) << "the receiver above the root return pc";
      EXPECT_EQ(*frameWord(nfp1, 4), rootReturnPC);
    } else {
      EXPECT_EQ(frameReturnPC(nfp1), rootReturnPC);
    }
    EXPECT_EQ(old->fp, fp0);
    // The old page drops everything the call pushed except one word for the caller's continuation:
    // the receiver's word at fp1 + 4n when there are more than two arguments, otherwise the return
    // pc's word at fp1 + 4.
    EXPECT_EQ(old->sp, n > 2 ? fp1 + 4 * n : fp1 + 4) << n;
    EXPECT_EQ(*frameWord(old->sp, 0), nmAddr(bottom) + 16) << "the caller's continuation at the new top";
  }
}

// The last argument asks that the running page stay current, although relocation allocates a page.
// The running page must also be back at the head of the allocated list.
TEST_F(Contexts, RelocationKeepingCurrentMakesThePreviousPageCurrentAgain) {
  q32 fp0 = fb.pushFrame(method(0, 1), I(0), {}, {});
  q32 fp1 = fb.pushFrame(method(0, 1), I(1), {}, {});
  fb.pushFrame(method(0, 1), I(2), {}, {});
  (void)fp0;
  runOnAnotherPage();
  q32 running = currentStack;
  ASSERT_TRUE(relocateDownTo(fp1, false, true));
  EXPECT_EQ(currentStack, running);
  EXPECT_EQ(allocatedStacks.next, running);
}

// Resuming a context whose frame is still on a page cuts the page back to that frame. The stack
// pointer lands on the discarded frame's return pc at fp2 + 4, which is already the address where
// the resumed frame goes on.
TEST_F(Contexts, ResumingALiveHybridDiscardsTheFramesAboveIt) {
  fb.pushFrame(method(0, 1), I(0), {}, {});
  nMethod *mid = method(3, 5);
  q32 fp1 = fb.pushFrame(mid, I(1), {I(4), I(5), I(6)}, {});
  nMethod *top = method(0, 1);
  q32 fp2 = fb.pushFrame(top, I(2), {}, {});
  oop ctx = frameMakeHybrid(fp1, false);
  oop above = frameMakeHybrid(fp2, false);
  stackS *page = fb.page;
  runOnAnotherPage();
  ASSERT_TRUE(resumeContext(ctx));
  EXPECT_EQ(currentStack, stackAddr(page));
  EXPECT_EQ(page->fp, fp1);
  EXPECT_EQ(page->sp, fp2 + 4);
  EXPECT_EQ(*frameWord(page->sp, 0), nmAddr(mid) + 16) << "the return pc into the resumed frame";
  EXPECT_FALSE(isLiveHybrid(above)) << "the discarded frame's context is dead";
  EXPECT_EQ(objClassTag(above), heap.methodContextClass);
  EXPECT_EQ(objSlot(above, ctxSender), heap.nil);
  // The frame is gone, so the dead context keeps a negated entry offset as its pc. Resuming it
  // later continues at the cannot-resume entry instead of in the middle of the method.
  EXPECT_EQ(objSlot(above, ctxPc), I(-int(nMethodCannotResumeEntry)));
  EXPECT_TRUE(isLiveHybrid(ctx));
}

TEST_F(Contexts, AStableContextResumesOnItsSendersPageOrAFreshOne) {
  nMethod *callee = tabledMethod(3);
  q32 fp0 = fb.pushFrame(method(0, 1), I(0), {}, {});
  oop sender = frameMakeHybrid(fp0, false);
  // Only four of the twelve slots are in use: three arguments and one temporary, matching the
  // stackp of 4 set below.
  oop a = heap.array(fixtureNew, 12);
  for (int i = 0; i < 4; ++i) objStoreSlot(a, q32(i), I(50 + i));
  auto stable = [&](oop s) {
    oop c = heap.ptrObj(fixtureNew, heap.methodContextClass, 6);
    objStoreSlot(c, ctxMethod, callee->ms);
    objStoreSlot(c, ctxPc, I(-24));
    objStoreSlot(c, ctxSender, s);
    objStoreSlot(c, ctxReceiver, I(7));
    objStoreSlot(c, ctxStackp, I(4));
    objStoreSlot(c, ctxStacka, a);
    return c;
  };
  // The sender is a live hybrid with space left on its page, so the new frame goes directly above
  // it and links to fp0. The stable context turns hybrid in place and keeps its identity.
  oop ctx = stable(sender);
  ASSERT_TRUE(resumeContext(ctx));
  EXPECT_EQ(currentStack, stackAddr(fb.page)) << "room above the sender's frame";
  q32 fp = fb.page->fp;
  EXPECT_EQ(frameCaller(fp), fp0);
  EXPECT_EQ(frameContext(fp), ctx);
  // The method slot holds the nMethod's address with the low bit set.
  EXPECT_EQ(frameMethodSlot(fp), nmAddr(callee) | 1);
  EXPECT_EQ(objClassTag(ctx), hybridMethodContextTag);
  EXPECT_TRUE(isLiveHybrid(ctx));
  // Receiver and argument 1 above the return pc, arguments 2 and 3 and the
  // temporary below the receiver slot.
  EXPECT_EQ(*frameWord(fp, 12), I(7));
  EXPECT_EQ(*frameWord(fp, 8), I(50));
  EXPECT_EQ(frameReceiver(fp), I(7));
  EXPECT_EQ(*frameWord(fp, -16), I(51));
  EXPECT_EQ(*frameWord(fp, -20), I(52));
  EXPECT_EQ(*frameWord(fp, -24), I(53));
  // Two arguments and the temporary fill fp - 16 to fp - 24, so the continuation goes one word
  // further, at fp - 28. A pc of -24 becomes the native address 24 bytes into the nMethod.
  EXPECT_EQ(fb.page->sp, fp - 28);
  EXPECT_EQ(*frameWord(fb.page->sp, 0), nmAddr(callee) + 24) << "the native pc from the negative pc";

  // With a nil sender there is no frame to build on, so the frame becomes the bottom one of a
  // fresh page, and the root context word names its context.
  oop orphan = stable(heap.nil);
  ASSERT_TRUE(resumeContext(orphan));
  EXPECT_NE(currentStack, stackAddr(fb.page)) << "no sender frame: a fresh page";
  EXPECT_EQ(*pageWord(currentStack, pageRootContextOffset), orphan);
  EXPECT_EQ(frameCaller(stackAt(currentStack)->fp), currentStack + pageRootFpOffset);
}

// A positive pc counts bytecodes and has to be mapped to native code. If that fails, the context
// is still resumed, but at the entry that reports it, so execution never starts at a guessed
// address.
TEST_F(Contexts, BytecodePcsWithoutANativePcContinueAtTheCannotResumeEntry) {
  nMethod *nm = tabledMethod(0);
  // push self, return self: the return at pc 2 has no code of its own.
  objSetSlotNoCheck(nm->ms, 0, oopFromInt(oopInt(68u << 22 | 96u << 14 | 64u << 6)));
  // 0 and 12000 are rejected as out of range, while 2 is a plausible pc for which no native point
  // exists, so it gives a different message.
  for (oopInt pc : {0, 12000, 2}) {
    oop c = heap.ptrObj(fixtureNew, heap.methodContextClass, 6);
    objStoreSlot(c, ctxMethod, nm->ms);
    objStoreSlot(c, ctxPc, I(int(pc)));
    objStoreSlot(c, ctxStackp, I(0));
    objStoreSlot(c, ctxStacka, heap.array(fixtureNew, 12));
    ExpectAssertReports reports;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(resumeContext(c));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(pc == 2 ? "Unmappable VPC=2" : "Context with unreasonable VPC"), std::string::npos) << out;
    EXPECT_EQ(*frameWord(stackAt(currentStack)->sp, 0), nmAddr(nm) + nMethodCannotResumeEntry);
  }
}

// Writes the pcs a native method with a primitive keeps: the restart and
// return offsets below its map, and the first bytecode's pc.
static void setPrimitivePcs(nMethod *nm, q32 restart, q32 ret, q32 firstBytecode) {
  q32 nmA = nmAddr(nm), map = getPrimMap(nm);  // offsets from the header
  codeWord(map - 8) = restart;
  codeWord(map - 4) = ret;
  codeWord(nmA + nMethodAbortOffsetOffset) = firstBytecode - nMethodAbortOffsetOffset;  // relative to the word
}

// Without a primitive only pc 1 maps directly, to the first bytecode at 60. With one, pc 1 is the
// restart point at 40, pc 4 the return point at 48 and pc 5 the first bytecode at 60. An answer
// below 1 means that there is no direct mapping.
TEST_F(Contexts, BytecodePcsOneFourAndFiveMapWithoutTranslating) {
  struct Case {
    bool hasPrim;
    oopInt vpc, offset;  // offset 0: not mapped directly
  };
  for (Case c : {Case{false, 1, 60}, Case{false, 4, 0}, Case{false, 5, 0}, Case{true, 1, 40}, Case{true, 4, 48},
                 Case{true, 5, 60}, Case{true, 2, 0}}) {
    nMethod *nm = method(0, 2);
    setPrimitivePcs(nm, 40, 48, 60);
    if (c.hasPrim) nmSetStatus(nm, nmStatusHasPrim);
    oop ctx = heap.ptrObj(fixtureNew, heap.methodContextClass, 6);
    objStoreSlot(ctx, ctxMethod, nm->ms);
    oopInt answer = mustMapVToNPC(ctx, c.vpc, nmAddr(nm));
    if (c.offset) EXPECT_EQ(answer, c.offset) << c.hasPrim << " " << c.vpc;
    else EXPECT_LT(answer, 1) << c.hasPrim << " " << c.vpc << ": left to the translator, which refuses the method";
  }
  nMethod *nm = method(0, 2);
  // The restart offset 0 lies inside the nMethod's header. It must not be taken for a code
  // address, even though the primitive status is set.
  setPrimitivePcs(nm, 0, 8, 60);
  nmSetStatus(nm, nmStatusHasPrim);
  oop ctx = heap.ptrObj(fixtureNew, heap.methodContextClass, 6);
  objStoreSlot(ctx, ctxMethod, nm->ms);
  EXPECT_LT(mustMapVToNPC(ctx, 1, nmAddr(nm)), 1) << "a point inside the header is no direct answer";
}

// When a frame is resumed at either primitive point, the page has to remember the restart address,
// so both 48 and 40 give nmAddr + 40. Any other continuation, such as 56, leaves the word at 0.
TEST_F(Contexts, ResumingAtAPrimitivesReturnOrRestartPointSetsItsFailureAddress) {
  nMethodPrimitiveJumpSize = 8;
  struct Case {
    q32 continuation;
    bool noted;
  };
  for (Case c : {Case{48, true}, Case{40, true}, Case{56, false}}) {
    stackReInit();
    fb.start(stackAlloc(false));
    nMethod *nm = method(0, 2);
    setPrimitivePcs(nm, 40, 48, 60);
    nmSetStatus(nm, nmStatusHasPrim);
    q32 fp = fb.pushFrame(nm, I(1), {}, {});
    oop ctx = frameMakeHybrid(fp, false);
    // This frame serves only to hold the return pc. It has no arguments, so that pc is at above +
    // 4, where the next line puts the continuation under test; resuming ctx then discards the
    // frame and continues there.
    q32 above = fb.pushFrame(method(0, 1), I(2), {}, {});
    *frameWord(above, 4) = nmAddr(nm) + c.continuation;
    fb.page->primFailAddr = 0;
    ASSERT_TRUE(resumeContext(ctx));
    EXPECT_EQ(fb.page->primFailAddr, c.noted ? nmAddr(nm) + 40 : 0u) << c.continuation;
  }
}

// Each case spoils one condition for copying the stack: stackp within the Array, not negative and
// a SmallInteger, and stacka an Array. The context still resumes, with none of its stack words
// copied and at the cannot-resume entry.
TEST_F(Contexts, MalformedStableContextsAreNeverReadOutOfBounds) {
  nMethod *nm = tabledMethod(0);
  struct Case {
    const char *what;
    oop stackp;
    q32 arraySlots;
    bool arrayIsArray;
  };
  for (const Case &k : {Case{"stackp beyond the Array", I(40), 12, true}, Case{"negative stackp", I(-1), 12, true},
                        Case{"stackp not an integer", heap.nil, 12, true}, Case{"stacka no Array", I(2), 12, false}}) {
    oop c = heap.ptrObj(fixtureNew, heap.methodContextClass, 6);
    objStoreSlot(c, ctxMethod, nm->ms);
    objStoreSlot(c, ctxPc, I(-24));
    objStoreSlot(c, ctxStackp, k.stackp);
    objStoreSlot(c, ctxStacka, k.arrayIsArray ? heap.array(fixtureNew, k.arraySlots) : heap.string(fixtureNew, "abc"));
    EXPECT_FALSE(isResumableStableContext(c)) << k.what;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(resumeContext(c)) << k.what;
    testing::internal::GetCapturedStderr();
    stackS *stk = stackAt(currentStack);
    // The first operand word would be at fp - 16. Finding the continuation there shows that
    // nothing was pushed.
    EXPECT_EQ(stk->sp, stk->fp - 16) << k.what << ": an empty operand stack";
    EXPECT_EQ(*frameWord(stk->sp, 0), nmAddr(nm) + nMethodCannotResumeEntry) << k.what;
  }
  // It has six slots like a context but the wrong class. This is the one input for which
  // resumeContext itself answers false.
  oop notAContext = heap.array(fixtureNew, 6);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(resumeContext(notAContext));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("non-context object"), std::string::npos);
}

// A stack that fits its Array but not its method's frame is refused rather
// than pushed past the frame; one that leaves out the method's temporaries
// resumes with them nil, where the code reads them, and not with what an
// earlier frame left on the page; the reports name no source file.
TEST_F(Contexts, AStableContextsStackFitsItsFrameAndHoldsItsTemporaries) {
  nMethod *nm = tabledMethod(0);
  // No arguments, two temporaries and three frame words: small enough that a stackp of 40 fits its
  // Array but not the frame.
  nmSetPackedCounts(nm, 0, 2, 3);
  auto stable = [&](int stackp, q32 arraySlots) {
    oop c = heap.ptrObj(fixtureNew, heap.methodContextClass, 6);
    objStoreSlot(c, ctxMethod, nm->ms);
    objStoreSlot(c, ctxPc, I(-24));
    objStoreSlot(c, ctxStackp, I(stackp));
    oop a = heap.array(fixtureNew, arraySlots);
    // The Array is filled with integers, so a nil found in the frame later cannot have been copied
    // from it.
    for (q32 i = 0; i < arraySlots; ++i) objStoreSlot(a, i, I(90 + int(i)));
    objStoreSlot(c, ctxStacka, a);
    return c;
  };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(resumeContext(stable(40, 40)));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Attempt to resume a malformed context.\nits stackp is 40, more than the frame of"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(".cpp"), std::string::npos) << out;
  stackS *stk = stackAt(currentStack);
  EXPECT_EQ(*frameWord(stk->sp, 0), nmAddr(nm) + nMethodCannotResumeEntry);
  // Puts 77 at fp - 16 and fp - 20, the words of the two temporaries, so that the next resume has
  // to overwrite them with nil itself.
  for (q32 k = 0; k < 2; ++k) *frameWord(stk->fp, -16 - 4 * oopInt(k)) = I(77);  // what a frame leaves behind
  stackReInit();
  // A stackp of 0 supplies neither temporary. Both are still pushed, which puts the continuation
  // at fp - 16 - 2 * 4 = fp - 24.
  ASSERT_TRUE(resumeContext(stable(0, 12)));
  stk = stackAt(currentStack);
  EXPECT_EQ(*frameWord(stk->fp, -16), heap.nil);
  EXPECT_EQ(*frameWord(stk->fp, -20), heap.nil);
  EXPECT_EQ(stk->sp, stk->fp - 24) << "the two temporaries, then the continuation";
  EXPECT_EQ(*frameWord(stk->sp, 0), nmAddr(nm) + 24);
}

// A frame in the middle of a page can only leave it once the frames above are out of the way. They
// move to a page of their own, whose root sender is the context just made stable.
TEST_F(Contexts, StabilizingOneContextRelocatesTheFramesAboveIt) {
  fb.pushFrame(method(0, 1), I(0), {}, {});
  q32 fp1 = fb.pushFrame(method(1, 3), I(1), {I(5)}, {I(6)});
  q32 fp2 = fb.pushFrame(method(0, 1), I(2), {}, {});
  oop ctx = frameMakeHybrid(fp1, false);
  oop above = frameMakeHybrid(fp2, false);
  runOnAnotherPage();
  ASSERT_EQ(stabilizeThisContext(ctx, 1), 1);
  EXPECT_EQ(objClassTag(ctx), heap.methodContextClass);
  EXPECT_EQ(slots(objSlot(ctx, ctxStacka), 2), (std::vector<oop>{I(5), I(6)}));
  EXPECT_TRUE(isLiveHybrid(above)) << "the frame above lives on, moved";
  // The sender slot of a hybrid is its frame's address plus 1, so subtracting 1 gives the frame's
  // new place.
  q32 moved = objSlot(above, ctxSender) - 1;
  EXPECT_EQ(stackPageOf(moved) + pageRootFpOffset, frameCaller(moved));
  EXPECT_EQ(*pageWord(stackPageOf(moved), pageRootSenderOffset), ctx);
}

// The method is tabled because the return path rebuilds a frame from the context, and for that the
// nMethod has to be found again from the method oop.
TEST_F(Contexts, ABottomFrameReturningWithoutASenderGetsTheCannotReturnEntry) {
  nMethod *nm = tabledMethod(0);
  q32 fp = fb.pushFrame(nm, I(3), {}, {I(1)});
  oop ctx = frameMakeHybrid(fp, false);
  CrootReturn();
  EXPECT_EQ(contextOnTop, ctx);
  stackS *stk = stackAt(currentStack);
  EXPECT_EQ(frameCaller(stk->fp), currentStack + pageRootFpOffset) << "rebuilt alone on a page";
  EXPECT_EQ(allocatedStackCount(), 1) << "the returning page was released";
  // Two continuations are stacked: the cannot-return entry runs first, and beneath it is the
  // cannot-resume entry that the dead context's pc leads to.
  EXPECT_EQ(*frameWord(stk->sp, 0), cantReturnPC);
  EXPECT_EQ(*frameWord(stk->sp, 4), nmAddr(nm) + nMethodCannotResumeEntry) << "the dead context's frame";
  EXPECT_EQ(frameContext(stk->fp), ctx);
}

// The sender's frame is alive on another page, so returning switches to that page instead of
// building a frame, and the page that ran empty is released.
TEST_F(Contexts, ABottomFrameReturningToASenderResumesIt) {
  q32 senderFp = fb.pushFrame(method(0, 1), I(0), {}, {});
  oop sender = frameMakeHybrid(senderFp, false);
  FrameBuilder callee;
  callee.start(stackAlloc(false));
  *pageWord(stackAddr(callee.page), pageRootSenderOffset) = sender;
  callee.pushFrame(method(0, 1), I(1), {}, {});
  CrootReturn();
  EXPECT_EQ(currentStack, stackAddr(fb.page));
  EXPECT_FALSE(stackInUse(callee.page));
}

}  // namespace
