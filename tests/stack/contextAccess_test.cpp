// Context fields as the image sees them: read from and written through the
// frames of live hybrids, dead hybrids turned stable, the sender chain, and
// the context primitives with their failures.
#include "mman/mmIndexPrims.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/frames.h"
#include "stack/primCall.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Builds a small stack by hand, gives one frame in its middle a context, and checks that reads,
// stores and primitives on that context agree with the frame behind it. Each test starts from the
// same three frames, with only mid hybrid, and then drives one road in: the field functions, a
// primitive by number, or a walk of the sender chain. A store may leave the frame in place, move
// it to another page or turn the context stable. So a test that goes on using the frame after a
// move asks liveFrameOf for it again instead of trusting fp1.
class ContextAccess : public SpaceObjFixture {
protected:
  FrameBuilder fb;
  // A page of three frames: bottom (no arguments), mid (four arguments,
  // one temporary) and top; mid is hybrid.
  nMethod *m0 = nullptr, *m1 = nullptr, *m2 = nullptr;
  q32 fp0 = 0, fp1 = 0, fp2 = 0;
  oop mid = 0;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    // The zone has to exist before stackAlloc can hand out the page the frames are built on.
    setUpTestStackZone(8);
    initContextPrimitives();
    fb.start(stackAlloc(false));
    m0 = method(0, 2);
    m1 = method(4, 7);
    m2 = method(0, 1);
    // Frames are pushed from the bottom up, so each one's caller is the frame pushed before it.
    // Only fp1 gets a context here; several tests depend on fp0 and fp2 still having none.
    fp0 = fb.pushFrame(m0, I(0), {}, {I(1)});
    fp1 = fb.pushFrame(m1, I(5), {I(11), I(12), I(13), I(14)}, {I(3)});
    fp2 = fb.pushFrame(m2, I(8), {}, {});
    mid = frameMakeHybrid(fp1, false);
  }
  void TearDown() override {
    // The primitive receiver and the stack pages are cleared before the base class tears down,
    // since both may still refer to objects of this test's heap.
    primFields().primRcvr = 0;
    stackReInit();
    SpaceObjFixture::TearDown();
  }
  nMethod *method(q32 numArgs, q32 frameSize, bool block = false) {
    return testNMethod(heap.array(fixtureOld, 2), numArgs, frameSize, block);
  }
  static oop I(int v) { return oopFromInt(v); }
  static std::vector<oop> slots(oop a, q32 n) {
    std::vector<oop> v;
    for (q32 i = 0; i < n; ++i) v.push_back(objSlot(a, i));
    return v;
  }
  // CLoadContextInstVar takes a byte offset, four bytes to a slot, where contextInstVarNoReify
  // takes the index itself. Reading the sender this way may give the caller's frame a context; the
  // NoReify form answers nonOop instead.
  oop field(oop ctx, q32 index) { return CLoadContextInstVar(ctx, 4 * index); }
  // A context with its six named fields and no indexed slots. Only the sender is filled in, 0
  // standing for nil; the other fields stay nil until a test sets them.
  oop stable(oop sender = 0) {
    oop c = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
    objSetSlotNoCheck(c, ctxSender, sender ? sender : heap.nil);
    return c;
  }
  // A compiled method whose first slot carries the unwind mark.
  oop markedMethod() {
    oop bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, 4);
    objBytePtr(bytes)[0] = 0x88;
    oop m = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(m, 0, bytes);
    return m;
  }
  // The context of the top frame on the current page. Tests compare it before and after a store to
  // see that the running activation is still the same one.
  oop runningContext() { return frameContext(stackAt(currentStack)->fp); }
};

TEST_F(ContextAccess, ALiveHybridsFieldsAreReadFromItsFrame) {
  // This has to come before the first read through field, which gives fp0 its context and so
  // changes the answer.
  EXPECT_EQ(contextInstVarNoReify(mid, ctxSender), nonOop) << "the caller has no context yet";
  EXPECT_FALSE(frameIsHybrid(fp0));
  oop sender = field(mid, ctxSender);
  EXPECT_TRUE(frameIsHybrid(fp0)) << "reading the sender made the caller's context";
  EXPECT_EQ(sender, frameContext(fp0));
  EXPECT_EQ(contextInstVarNoReify(mid, ctxSender), sender);
  EXPECT_EQ(field(sender, ctxSender), heap.nil) << "the bottom frame's sender is the root sender word";
  EXPECT_EQ(field(mid, ctxPc), I(-16)) << "the negated offset of the return pc into it";
  EXPECT_EQ(field(mid, ctxStackp), I(5)) << "two pushed arguments, two register arguments, one temporary";
  EXPECT_EQ(contextInstVarNoReify(mid, ctxStackp), I(5));
  EXPECT_EQ(field(mid, ctxMethod), m1->ms);
  EXPECT_EQ(field(mid, ctxReceiver), I(5));
  oop a = field(mid, ctxStacka);
  // The order is the arguments, then the temporary. With stackp at 5, the five words fill slots 0
  // to 4 and slot 5 is already past the top, hence nil.
  EXPECT_EQ(slots(a, 6), (std::vector<oop>{I(11), I(12), I(13), I(14), I(3), heap.nil}));
  EXPECT_TRUE(isLiveHybrid(mid)) << "reading changes nothing of the frame";
  EXPECT_TRUE(shouldBeLiveHybrid(mid));
  oop top = frameMakeHybrid(fp2, false);
  EXPECT_EQ(field(top, ctxPc), I(-20)) << "the top frame continues at the page's continuation word";
  EXPECT_EQ(field(top, ctxStackp), I(0));
}

TEST_F(ContextAccess, AHybridWhoseFrameIsGoneReadsAsADeadStableContext) {
  nMethod *blockNm = method(0, 2, true);
  // A block's frame goes on top, so that resuming mid kills one method context and one block
  // context, and each can be seen to get its own stable class.
  q32 fp3 = fb.pushFrame(blockNm, I(9), {}, {I(4)});
  oop block = frameMakeHybrid(fp3, false);
  oop top = frameMakeHybrid(fp2, false);
  ASSERT_TRUE(resumeContext(mid));  // discards the frames above it
  EXPECT_FALSE(shouldBeLiveHybrid(top));
  EXPECT_EQ(field(top, ctxSender), heap.nil);
  EXPECT_EQ(objClassTag(top), heap.methodContextClass);
  // A dead context's pc has the same negated form as a live one's, here with the offset
  // nMethodCannotResumeEntry.
  EXPECT_EQ(objSlot(top, ctxPc), I(-int(nMethodCannotResumeEntry)));
  // Slot 1 held the temporary 4 while the frame lived. Once it is gone the read still succeeds,
  // but answers nil.
  PrimOutcome r = callPrimitive(527, block, {I(1)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(r.answer, heap.nil) << "a dead hybrid has no locals";
  EXPECT_EQ(objClassTag(block), heap.blockContextClass);
}

TEST_F(ContextAccess, ANewSenderMovesTheFrameToTheBottomOfAPage) {
  oop newSender = stable();
  stackS *old = fb.page;
  storeContextInstVar(mid, newSender, ctxSender);
  ASSERT_TRUE(isLiveHybrid(mid));
  // The store moved the frame, so fp1 no longer stands for it and the address is asked for anew.
  q32 f = liveFrameOf(mid);
  EXPECT_NE(stackAt(stackPageOf(f)), old);
  EXPECT_TRUE(frameIsRoot(frameCaller(f)));
  EXPECT_EQ(field(mid, ctxSender), newSender);
  EXPECT_EQ(objClassTag(mid), hybridMethodContextTag) << "it stays hybrid";
  EXPECT_EQ(frameCaller(stackAt(currentStack)->fp), f) << "the running frame moved with it and stays current";
}

TEST_F(ContextAccess, ANewReceiverGoesIntoTheContextAndTheFrame) {
  oop r = heap.array(fixtureOld, 1);
  // The receiver is kept twice, in the context's body and in the frame, and both copies must
  // change together. Unlike a new sender, this store leaves the frame where it was, so fp1 is
  // still good.
  storeContextInstVar(mid, r, ctxReceiver);
  EXPECT_EQ(objSlot(mid, ctxReceiver), r);
  EXPECT_EQ(frameReceiver(fp1), r);
  EXPECT_TRUE(isLiveHybrid(mid));
}

TEST_F(ContextAccess, OtherStoresMakeTheContextStableAndTheRunningFrameStaysCurrent) {
  for (q32 index : {q32(ctxMethod), q32(ctxPc), q32(ctxStackp), q32(ctxStacka)}) {
    SCOPED_TRACE(index);
    // The store in each round turns mid stable and so breaks up the page. Every round therefore
    // starts from empty stacks and builds the three frames again.
    stackReInit();
    fb.start(stackAlloc(false));
    fp0 = fb.pushFrame(m0, I(0), {}, {I(1)});
    fp1 = fb.pushFrame(m1, I(5), {I(11), I(12), I(13), I(14)}, {I(3)});
    fp2 = fb.pushFrame(m2, I(8), {}, {});
    mid = frameMakeHybrid(fp1, false);
    // The running frame gets its context before the store, so that there is an identity to compare
    // with afterwards.
    oop running = frameMakeHybrid(fp2, false);
    oop value = index == ctxMethod ? heap.array(fixtureOld, 2)
                : index == ctxStacka  ? heap.array(fixtureOld, 12)
                                      : I(index == ctxPc ? -24 : 2);
    storeContextInstVar(mid, value, index);
    EXPECT_EQ(objClassTag(mid), heap.methodContextClass);
    EXPECT_EQ(objSlot(mid, index), value);
    // A stable context needs an object as its sender, so making mid stable also gives the caller's
    // frame a context.
    EXPECT_EQ(objSlot(mid, ctxSender), frameContext(fp0));
    EXPECT_EQ(runningContext(), running);
    EXPECT_TRUE(isLiveHybrid(running));
    EXPECT_EQ(allocatedStacks.next, currentStack);
  }
}

TEST_F(ContextAccess, LocalSlotsOfALiveHybrid) {
  struct Case {
    int index;
    oop answer;
  };
  // Indices count from 1: the four arguments are 1 to 4 and the temporary is 5. From 6 to 14 there
  // is room but no value, so the read gives nil instead of failing.
  for (Case c : {Case{1, I(11)}, Case{2, I(12)}, Case{3, I(13)}, Case{4, I(14)}, Case{5, I(3)}, Case{6, heap.nil},
                 Case{14, heap.nil}}) {
    PrimOutcome r = callPrimitive(527, mid, {I(c.index)});
    ASSERT_FALSE(r.failed) << c.index;
    EXPECT_EQ(r.answer, c.answer) << c.index;
  }
  // Slots past the frame's words, up to its stack Array's size past the
  // pushed arguments, read as nil.
  for (int index : {15, 0x3FFFFFFF}) {
    // 15 is the first index refused. The huge one, scaled by four bytes to a slot, would be
    // 0xFFFFFFFC, so the bound has to be checked on the index before any address is made from it.
    PrimOutcome r = callPrimitive(527, mid, {I(index)});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, primErrorEntry(primErrIndexOutOfBounds)) << index;
  }
  EXPECT_NE(objSlot(mid, ctxStacka), heap.nil) << "a failure leaves the stack Array for the fallback code";
  oop running = frameMakeHybrid(fp2, false);
  PrimOutcome w = callPrimitive(528, mid, {I(5), I(77)});
  ASSERT_FALSE(w.failed);
  EXPECT_EQ(objClassTag(mid), heap.methodContextClass) << "the store made it stable";
  // Index 5 is slot 4 of the stack Array, the place of the old temporary 3. The frame's words were
  // copied there when the store made the context stable.
  EXPECT_EQ(objSlot(objSlot(mid, ctxStacka), 4), I(77));
  EXPECT_EQ(runningContext(), running);
}

TEST_F(ContextAccess, PrimitiveFailures) {
  oop nilStack = stable();
  oop withStack = stable();
  // Twelve slots make 13 the first index past the end. The stackp of this context stays nil, so
  // the bound tested below is the Array's size.
  objSetSlotNoCheck(withStack, ctxStacka, heap.array(fixtureOld, 12));
  oop frozen = stable();
  objSetImmutable(frozen, true);
  // Six named fields and no indexable part, so asking for its indexed size is inappropriate, where
  // a context class with no indexed slots answers 0.
  oop plainClass = heap.makeClass("PlainContext", heap.objectClass, fmtPointers | 6);
  oop plain = heap.ptrObj(fixtureOld, plainClass, 6);
  oop chr = oopFromChar('a');
  struct Case {
    q32 prim;
    oop receiver;
    std::vector<oop> args;
    int entry;
  };
  // Each row breaks one rule and keeps the others. The immutable rows, for instance, pass a valid
  // index or a nil sender, so that only immutability can be the cause.
  std::vector<Case> cases = {
      {527, withStack, {chr}, primErrBadArgument},
      {527, withStack, {I(0)}, primErrIndexOutOfBounds},
      {527, withStack, {I(13)}, primErrIndexOutOfBounds},
      {527, nilStack, {I(1)}, primErrBadReceiver},
      {527, I(3), {I(1)}, primErrBadReceiver},
      {528, withStack, {chr, I(1)}, primErrBadArgument},
      {528, withStack, {I(0), I(1)}, primErrIndexOutOfBounds},
      {528, nilStack, {I(1), I(1)}, primErrBadReceiver},
      {800, withStack, {chr}, primErrBadArgument},
      {800, withStack, {I(0)}, primErrIndexOutOfBounds},
      {800, withStack, {I(1)}, primErrIndexOutOfBounds},
      {801, withStack, {I(1), I(1)}, primErrIndexOutOfBounds},
      {802, plain, {}, primErrInappropriate},
      {803, withStack, {chr}, primErrBadArgument},
      {803, withStack, {I(7)}, primErrIndexOutOfBounds},
      {803, withStack, {I(0)}, primErrIndexOutOfBounds},
      {804, frozen, {I(1), I(1)}, primErrImmutable},
      {806, withStack, {stable(), stable()}, primErrNotFound},
      {808, withStack, {I(3)}, primErrBadArgument},
      {809, withStack, {I(3)}, primErrBadArgument},
      {809, withStack, {hybridMethodContextTag}, primErrBadArgument},
      {809, frozen, {heap.nil}, primErrImmutable},
  };
  for (const Case &c : cases) {
    PrimOutcome r;
    // callPrimitive is given its arguments as a braced list, whose length is fixed where it is
    // written, so each argument count needs its own call. No row has more than two.
    switch (c.args.size()) {
    case 0: r = callPrimitive(c.prim, c.receiver, {}); break;
    case 1: r = callPrimitive(c.prim, c.receiver, {c.args[0]}); break;
    default: r = callPrimitive(c.prim, c.receiver, {c.args[0], c.args[1]}); break;
    }
    EXPECT_TRUE(r.failed) << c.prim;
    EXPECT_EQ(r.error, primErrorEntry(c.entry)) << c.prim;
  }
}

TEST_F(ContextAccess, IndexableSlotsAfterTheNamedFields) {
  oop ctx = heap.ptrObj(fixtureOld, heap.methodContextClass, 8);
  PrimOutcome size = callPrimitive(802, ctx, {});
  EXPECT_EQ(size.answer, I(2));
  EXPECT_EQ(callPrimitive(802, stable(), {}).answer, I(0)) << "an indexable class with none";
  // Indexed slots follow the six named ones, so index 2 is slot 6 + 2 - 1 = 7 of the body, and
  // index 3 is past the end of an object of eight.
  EXPECT_EQ(callPrimitive(801, ctx, {I(2), I(42)}).answer, I(42));
  EXPECT_EQ(objSlot(ctx, 7), I(42));
  EXPECT_EQ(callPrimitive(800, ctx, {I(2)}).answer, I(42));
  EXPECT_TRUE(callPrimitive(800, ctx, {I(3)}).failed);
  objSetImmutable(ctx, true);
  PrimOutcome r = callPrimitive(801, ctx, {I(1), I(5)});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, primErrorEntry(primErrImmutable)) << "an immutable context keeps its slots";
  EXPECT_EQ(objSlot(ctx, 6), heap.nil);
}

// A live hybrid's frame holds its named fields alone: its indexed slots,
// past them, are read and written in its body by every road, the mirrors'
// too, as a stable context's are (it has none, so each index is refused).
TEST_F(ContextAccess, AHybridsIndexedSlotsAreItsBodys) {
  // The fixture sets up the context primitives alone; 160 and 161 need this call as well. They
  // take the object as their first argument, with nil as receiver, where 800 and 801 take it as
  // the receiver.
  initSubscriptPrims();
  for (q32 prim : {800u, 160u}) {
    PrimOutcome r = prim == 800 ? callPrimitive(800, mid, {I(1)}) : callPrimitive(160, heap.nil, {mid, I(1)});
    EXPECT_TRUE(r.failed) << prim;
    EXPECT_EQ(r.error, primErrorEntry(primErrIndexOutOfBounds)) << prim;
  }
  for (q32 prim : {801u, 161u}) {
    PrimOutcome r = prim == 801 ? callPrimitive(801, mid, {I(1), I(7)}) : callPrimitive(161, heap.nil, {mid, I(1), I(7)});
    EXPECT_TRUE(r.failed) << prim;
    EXPECT_EQ(r.error, primErrorEntry(primErrIndexOutOfBounds)) << prim;
  }
  EXPECT_EQ(callPrimitive(802, mid, {}).answer, I(0));
  // Refused stores must leave the frame alone, in contrast to a successful 528, which makes the
  // context stable.
  EXPECT_TRUE(isLiveHybrid(mid));
}

TEST_F(ContextAccess, NamedFieldsThroughThePrimitives) {
  // Both reads answer 5 for different reasons: stackp counts five words, and the frame was pushed
  // with 5 as its receiver. The store below tells the two fields apart.
  EXPECT_EQ(callPrimitive(803, mid, {I(5)}).answer, I(5)) << "stackp of the live hybrid";
  EXPECT_EQ(callPrimitive(803, mid, {I(4)}).answer, I(5)) << "its receiver";
  oop r = heap.array(fixtureOld, 1);
  EXPECT_EQ(callPrimitive(804, mid, {I(4), r}).answer, r);
  EXPECT_EQ(frameReceiver(fp1), r);
}

TEST_F(ContextAccess, SenderChainsAcrossFramesPagesAndStableContexts) {
  // Chain: mid (hybrid) -> fp0 (no context) -> outer (stable) -> nil.
  oop outer = stable();
  *pageWord(stackAddr(fb.page), pageRootSenderOffset) = outer;
  oop stranger = stable();
  struct Case {
    oop one, two, found;
  };
  for (Case c : {Case{mid, mid, mid}, Case{outer, outer, outer}, Case{stranger, outer, outer},
                 Case{stranger, stranger, nonOop}}) {
    // onChain takes two candidates and answers the one it meets, or nonOop when the walk ends
    // without either. The walk includes the context it starts from.
    EXPECT_EQ(onChain(mid, c.one, c.two), c.found);
  }
  EXPECT_FALSE(frameIsHybrid(fp0)) << "frames without a context are passed over";
  EXPECT_EQ(callPrimitive(807, mid, {mid}).answer, heap.trueObj);
  EXPECT_EQ(callPrimitive(807, mid, {stranger}).answer, heap.falseObj);
  EXPECT_EQ(callPrimitive(806, mid, {stranger, outer}).answer, outer);

  q32 fp = 0;
  oop ctx = 0;
  // The three steps cover each kind of sender: a frame on the same page, a context from the page's
  // root sender word below the bottom frame, and none after a stable context whose sender is nil.
  // Only the output matching the answer is checked.
  EXPECT_EQ(sender(fp1, mid, &fp, &ctx), senderIsFrame);
  EXPECT_EQ(fp, fp0);
  EXPECT_EQ(sender(fp0, 0, &fp, &ctx), senderIsContext);
  EXPECT_EQ(ctx, outer);
  EXPECT_EQ(sender(0, outer, &fp, &ctx), noSender);
  EXPECT_EQ(ctx, heap.nil);
}

TEST_F(ContextAccess, TheNextMarkedActivationIsFoundBeyondTheReceiver) {
  oop outer = stable();
  objSetSlotNoCheck(outer, ctxMethod, markedMethod());
  *pageWord(stackAddr(fb.page), pageRootSenderOffset) = outer;
  // mid and fp0 carry no mark yet, so the search runs off the page and finds the stable context
  // there.
  EXPECT_EQ(callPrimitive(808, mid, {heap.nil}).answer, outer);
  oop c0 = frameMakeHybrid(fp0, false);
  EXPECT_EQ(callPrimitive(808, mid, {c0}).answer, heap.nil) << "the search stops at the given context";
  // A marked frame is answered with its context; the receiver itself never.
  m0->ms = markedMethod();
  nmSetStatus(m0, nmStatusUnwind);
  // c0 took its method when it was made, before m0 was marked, so its slot is set to match the
  // frame's method. The same is done for mid below.
  objSetSlotNoCheck(c0, ctxMethod, m0->ms);
  m1->ms = markedMethod();
  nmSetStatus(m1, nmStatusUnwind);
  objSetSlotNoCheck(mid, ctxMethod, m1->ms);
  // With mid, c0 and outer all marked, the answer is the nearest one beyond the receiver, and mid
  // itself is passed over.
  EXPECT_EQ(callPrimitive(808, mid, {heap.nil}).answer, c0);
}

TEST_F(ContextAccess, TerminatingToASenderCutsTheChainAboveTheReceiver) {
  oop outer = stable();
  *pageWord(stackAddr(fb.page), pageRootSenderOffset) = outer;
  // The primitive answers its receiver, not the sender. The frame fp0 lay between the two and is
  // cut out of the chain.
  PrimOutcome r = callPrimitive(809, mid, {outer});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(r.answer, mid);
  ASSERT_TRUE(isLiveHybrid(mid));
  EXPECT_TRUE(frameIsRoot(frameCaller(liveFrameOf(mid)))) << "its frame is a page's bottom frame";
  EXPECT_EQ(field(mid, ctxSender), outer);
  r = callPrimitive(809, mid, {heap.nil});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(field(mid, ctxSender), heap.nil);
  // A stable receiver has no frame to move, so only its sender field changes.
  oop s = stable(stable());
  EXPECT_EQ(callPrimitive(809, s, {heap.nil}).answer, s);
  EXPECT_EQ(objSlot(s, ctxSender), heap.nil);
}

TEST_F(ContextAccess, TerminatingToAFarSenderKillsTheActivationsInBetween) {
  // mid -> the bottom frame's context -> outer -> far
  oop far = stable(), outer = stable(far);
  *pageWord(stackAddr(fb.page), pageRootSenderOffset) = outer;
  // The bottom frame gets a context before the cut, because its death can be observed only through
  // one.
  oop c0 = frameMakeHybrid(fp0, false);
  int pagesBefore = allocatedStackCount();
  PrimOutcome r = callPrimitive(809, mid, {far});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(field(mid, ctxSender), far);
  EXPECT_TRUE(isLiveHybrid(mid));
  EXPECT_FALSE(isLiveHybrid(c0)) << "the caller's frame is gone";
  for (oop dead : {c0, outer}) {
    // Contexts between the receiver and the new sender end up alike, whether they had a frame or
    // were already stable: no sender, and a pc that cannot be resumed.
    EXPECT_EQ(objSlot(dead, ctxSender), heap.nil);
    EXPECT_EQ(objSlot(dead, ctxPc), I(-oopInt(nMethodCannotResumeEntry)));
  }
  EXPECT_EQ(objSlot(far, ctxSender), heap.nil) << "far itself is left as it was";
  EXPECT_EQ(objSlot(far, ctxPc), heap.nil);
  EXPECT_EQ(allocatedStackCount(), pagesBefore) << "mid moved to a page of its own, the emptied one was released";
}

// No sender may lead back to its context, which would keep every walk up
// the chain going for ever: not the context itself, nor one whose senders
// reach it, by terminateTo: or by any store of the field.
TEST_F(ContextAccess, NoSenderChainLeadsBackToItsContext) {
  oop outer = stable();
  *pageWord(stackAddr(fb.page), pageRootSenderOffset) = outer;
  oop s = stable(stable()), above = stable(s), aboveMid = stable();
  // An old object comes to refer to a new one here, so the slot is written with objStoreSlot and
  // not with the unchecked store used for links between old objects.
  objStoreSlot(aboveMid, ctxSender, mid);  // mid is new
  // Two loops on a stable context and two on a live hybrid: each is offered itself, then a context
  // whose sender is already the receiver.
  struct Case {
    oop ctx, sender;
  } loops[] = {{s, s}, {s, above}, {mid, mid}, {mid, aboveMid}};
  for (const Case &c : loops) {
    oop before = field(c.ctx, ctxSender);
    PrimOutcome r = callPrimitive(809, c.ctx, {c.sender});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(field(c.ctx, ctxSender), before);
    // contextStoreFault answers nullptr for a store that may go ahead and something else for one
    // to be refused.
    EXPECT_NE(contextStoreFault(c.ctx, c.sender, ctxSender), nullptr);
    // Primitive 804 counts fields from 1, hence the one added to ctxSender. Like 809, it must fail
    // before writing anything, so the old sender is still there afterwards.
    r = callPrimitive(804, c.ctx, {I(int(ctxSender) + 1), c.sender});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(field(c.ctx, ctxSender), before);
  }
  // A context on no chain of the receiver's that does not lead back to it
  // is taken, as before.
  oop stranger = stable(stable());
  // The refusal is for loops alone: a sender with a chain of its own that ends in nil is accepted
  // and stored.
  EXPECT_EQ(contextStoreFault(s, stranger, ctxSender), nullptr);
  EXPECT_EQ(callPrimitive(809, s, {stranger}).answer, s);
  EXPECT_EQ(objSlot(s, ctxSender), stranger);
}

}  // namespace
