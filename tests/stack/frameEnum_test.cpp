// The collectors' walks over frames: the exact words each visits, the
// scavenger's forwarding of stack roots, and the frames with their
// continuation words as the code compactor sees them.
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "stack/frameEnum.h"
#include "stack/frames.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/testHeap.h"
#include "support/testZone.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

// The tests build one stack page of three frames, run a walk over it with a callback, and compare
// what the callback saw with addresses and objects worked out from the frames. The callbacks
// append to these file-level vectors, which the fixture empties before each test. fakeCopy plays
// the scavenger's copying step and notes what it moved, so that TearDown can undo the forwarding.
std::vector<q32> seenSlots;
std::vector<oop> seenOops;
std::vector<std::pair<q32, q32>> seenFrames;  // frame, continuation word address
std::vector<oop> copies;

void recordSlot(q32 *slot) { seenSlots.push_back(q32(uintptr_t(slot))); }
void recordOop(oop o) { seenOops.push_back(o); }
void recordFrame(q32 fp, q32 *pc) { seenFrames.push_back({fp, q32(uintptr_t(pc))}); }

// A scavenger's copy as the walk expects it: a new entry in future space
// carrying the body, the old entry forwarded to it.
void fakeCopy(oop o) {
  // Entries are taken by bumping firstFreeSlot, so the copies of one test lie side by side and
  // TearDown can give them back with one subtraction.
  oop copy = futureSpace.firstFreeSlot;
  futureSpace.firstFreeSlot += sizeof(otEntry);
  *hostPtrTo<otEntry>(copy) = *oteOf(o);
  // Forwarding overwrites the field that held the body pointer, so the entry has to be copied
  // first.
  oteOf(o)->ptr = copy | forwardedBit;
  // The old entry is noted, not the copy, since the copy can be found from it through the
  // forwarding pointer.
  copies.push_back(o);
}

class FrameEnum : public SpaceObjFixture {
protected:
  FrameBuilder fb;
  nMethod *m0 = nullptr, *m1 = nullptr, *m2 = nullptr;
  q32 fp0 = 0, fp1 = 0, fp2 = 0;
  oop sender = 0, young = 0, old = 0;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    setUpTestStackZone(4);
    seenSlots.clear(), seenOops.clear(), seenFrames.clear(), copies.clear();
    fb.start(stackAlloc(false));
    sender = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
    *pageWord(stackAddr(fb.page), pageRootSenderOffset) = sender;
    // One object in each space: the scavenger has to move the first and leave the second.
    young = heap.array(fixtureNew, 1), old = heap.array(fixtureOld, 1);
    m0 = testNMethod(heap.array(fixtureOld, 2), 1, 4);
    // This method object is new, so the ms fields of m1 and m2 are themselves references the
    // scavenger must update.
    m1 = testNMethod(heap.array(fixtureNew, 2), 3, 6);
    m2 = testNMethod(m1->ms, 0, 3);  // the same compiled method as m1
    m1->selector = heap.string(fixtureOld, "foo:bar:baz:");
    fp0 = fb.pushFrame(m0, old, {oopFromInt(1)}, {oopFromChar('a')});
    // Of three arguments the caller pushes the first, below the receiver, and the last two are
    // stored in the frame. So young lies in four words for this frame: pushed receiver, argument
    // 1, receiver slot and local.
    fp1 = fb.pushFrame(m1, young, {young, oopFromInt(2), old}, {young});
    fp2 = fb.pushFrame(m2, oopFromInt(3), {}, {young, oopFromInt(4)});
  }
  void TearDown() override {
    // The copy still has the body pointer that forwarding overwrote, so the old entry is restored
    // from it.
    for (oop o : copies) oteOf(o)->ptr = hostPtrTo<otEntry>(objForwardingPtr(o))->ptr;
    if (!copies.empty()) futureSpace.firstFreeSlot -= q32(copies.size() * sizeof(otEntry));
    stackReInit();
    SpaceObjFixture::TearDown();
  }
  // Every page word from sp + 4 to the root sender word except each
  // frame's return pc, saved frame pointer, context and method slots.
  std::vector<q32> regionWords() {
    std::set<q32> excluded;
    // Offsets from the frame pointer: -8 is the method slot, -4 the context, 0 the saved frame
    // pointer and 4 the return pc.
    for (q32 fp : {fp0, fp1, fp2})
      for (oopInt d : {-8, -4, 0, 4}) excluded.insert(fp + q32(d));
    std::vector<q32> v;
    // The word at sp itself is the top frame's continuation word, a code address and no oop, so
    // the region starts one word above.
    for (q32 a = fb.page->sp + 4; a <= stackAddr(fb.page) + pageRootSenderOffset; a += 4)
      if (!excluded.count(a)) v.push_back(a);
    return v;
  }
  static q32 addr(const void *p) { return q32(uintptr_t(p)); }
};

TEST_F(FrameEnum, TheSlotWalkVisitsEveryRegionWordAndEachFramesMethodSelectorAndContext) {
  // Making the middle frame hybrid gives the walk one context slot to visit.
  frameMakeHybrid(fp1, false);
  stackEnumerateRefsForGC(recordSlot);
  std::vector<q32> expected = regionWords();
  // The fixture sets a selector on m1 alone and only fp1 has a context, so one selector and one
  // context join the three method fields.
  for (q32 a : {addr(&m2->ms), addr(&m1->ms), addr(&m1->selector), fp1 - 4, addr(&m0->ms)}) expected.push_back(a);
  // Sorting drops the order but keeps duplicates, so a slot visited twice still fails the
  // comparison; the order is checked by the first and last slots below.
  std::sort(expected.begin(), expected.end());
  std::vector<q32> seen = seenSlots;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(seenSlots.front(), fb.page->sp + 4) << "the top frame first, its continuation word excluded";
  EXPECT_EQ(seenSlots.back(), stackAddr(fb.page) + pageRootSenderOffset) << "the root region last, ending with the sender";
  EXPECT_EQ(std::count(seenSlots.begin(), seenSlots.end(), stackAddr(fb.page) + pageRootSenderOffset), 1);
  EXPECT_EQ(std::count(seenSlots.begin(), seenSlots.end(), fp1 + 12), 1) << "a pushed argument, once";
}

TEST_F(FrameEnum, TheOopWalkPassesObjectsOnly) {
  m2->selector = oopFromInt(9);  // an immediate selector is skipped
  stackEnumerateOopsForGC(recordOop);
  for (oop o : seenOops) EXPECT_TRUE(oopIsObj(o)) << o;
  EXPECT_EQ(std::count(seenOops.begin(), seenOops.end(), young), 5) << "pushed receiver, argument 1, receiver slot, two locals";
  // Once as fp0's receiver and once as the last argument of fp1.
  EXPECT_EQ(std::count(seenOops.begin(), seenOops.end(), old), 2);
  EXPECT_EQ(std::count(seenOops.begin(), seenOops.end(), m1->ms), 2) << "once per frame of the method";
  EXPECT_EQ(std::count(seenOops.begin(), seenOops.end(), sender), 1);
  EXPECT_EQ(std::count(seenOops.begin(), seenOops.end(), m1->selector), 1);
}

TEST_F(FrameEnum, TheScavengerForwardsNewObjectsOnceAndKeepsTheRootContextSlot) {
  // The context of the page's bottom frame is also held in a root word of the page, so two places
  // must end up with the forwarded oop.
  oop bottomCtx = frameMakeHybrid(fp0, false);
  ASSERT_TRUE(objIsNew(bottomCtx));
  // Read before the walk, which replaces m1->ms with the copy; the counts below need the old oop.
  oop method = m1->ms;
  scavengeStacks(fakeCopy);
  EXPECT_EQ(std::count(copies.begin(), copies.end(), young), 1);
  EXPECT_EQ(std::count(copies.begin(), copies.end(), method), 1) << "a method already in future space is not copied again";
  EXPECT_EQ(std::count(copies.begin(), copies.end(), old), 0);
  oop youngCopy = objForwardingPtr(young);
  EXPECT_EQ(frameReceiver(fp1), youngCopy);
  EXPECT_EQ(*frameWord(fp2, -16), youngCopy) << "the top frame's operand stack";
  EXPECT_EQ(m1->ms, objForwardingPtr(method));
  EXPECT_EQ(m2->ms, m1->ms);
  EXPECT_EQ(frameContext(fp0), objForwardingPtr(bottomCtx));
  EXPECT_EQ(*pageWord(stackAddr(fb.page), pageRootContextOffset), frameContext(fp0));
  EXPECT_EQ(*frameWord(fp2, -20), oopFromInt(4)) << "immediates stay";
}

TEST_F(FrameEnum, FramesComeWithTheAddressOfTheirContinuationWord) {
  // Making the bottom frame hybrid sets a flag bit in its method word. The root method word is
  // then zeroed, so the value checked at the end can only come from the walk.
  frameMakeHybrid(fp0, false);
  *pageWord(stackAddr(fb.page), pageRootMethodOffset) = 0;
  enumerateFramesAndReturns(recordFrame);
  // The top frame continues at the word at sp; a caller continues at the return pc its callee
  // saved, 4 above the callee's frame pointer.
  std::vector<std::pair<q32, q32>> expected = {{fp2, fb.page->sp}, {fp1, fp2 + 4}, {fp0, fp1 + 4}};
  EXPECT_EQ(seenFrames, expected);
  EXPECT_EQ(*pageWord(stackAddr(fb.page), pageRootMethodOffset), nmAddr(m0)) << "the flag bits cleared";
}

TEST_F(FrameEnum, AnUncommittedPrimitiveComesFirstAsAPseudoFrame) {
  fb.page->primRcvr = oopFromInt(5);
  // An address inside m2, not its start, so the walk has to find the nMethod that contains it.
  fb.page->primFailAddr = nmAddr(m2) + 24;
  q32 method = 0;
  enumerateFramesAndReturns([](q32 fp, q32 *pc) {
    recordFrame(fp, pc);
    // The method slot is read during the first call, while the walk is presenting the pseudo
    // frame.
    if (seenFrames.size() == 1) seenOops.push_back(*frameWord(fp, -8));
  });
  method = seenOops.empty() ? 0 : seenOops[0];
  ASSERT_EQ(seenFrames.size(), 4u);
  EXPECT_EQ(seenFrames[0].second, addr(&fb.page->primFailAddr));
  EXPECT_EQ(method, nmAddr(m2)) << "the nMethod owning the primitive";
  EXPECT_EQ(seenFrames[1].first, fp2);
  seenFrames.clear();
  // primFailAddr stays set for this second walk, which shows that primRcvr alone decides whether
  // the pseudo frame appears.
  fb.page->primRcvr = 0;  // committed: no pseudo frame
  enumerateFramesAndReturns(recordFrame);
  EXPECT_EQ(seenFrames.size(), 3u);
  fb.page->primFailAddr = 0;
}

}  // namespace
