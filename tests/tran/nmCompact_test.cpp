// Zone compaction with hand-made native methods under real frames: what the
// freeing passes take, where the survivors slide, and how frames, sites,
// the method cache, the new-reference list and the tables follow them.
#include "mman/mmObj.h"
#include "stack/frames.h"
#include "stack/stackZone.h"
#include "support/assertReports.h"
#include "support/frameBuilder.h"
#include "support/nmFakes.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmCompact.h"
#include "tran/nmLookup.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

class NmCompact : public SpaceObjFixture {
protected:
  FakeSendGlue glue;
  stackS *page = nullptr;
  FrameBuilder frames;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    setUpTestStackZone(4);
    page = stackAlloc(false);
    frames.start(page);
  }
  void TearDown() override {
    stackReInit();
    SpaceObjFixture::TearDown();
  }
  // A native method of [mark] for a fresh compiled method, in its table,
  // with a linked site ending at its fifth code word when [callee] is given.
  // It is long enough for entry code, so that unlinking writes its relink words.
  nMethod *method(q32 mark, nMethod *callee = nullptr) {
    std::vector<q8> map = callee ? std::vector<q8>{0x04, pcMapStartMarker} : std::vector<q8>{pcMapStartMarker};
    nMethod *nm = fakeNMethod(24, map, heap.string(fixtureOld, "m"));
    chainIntoTable(nm, heap.array(fixtureOld, 1));
    nmSetMarkField(nm, mark);
    if (callee) putSite(site(nm), 3, nmAddr(callee) + nMethodEntry);
    return nm;
  }
  static q32 site(const nMethod *nm) { return codeAt(nm, 4); }
  static q32 &word(q32 a) { return *hostPtrTo<q32>(a); }
  // The block now at the address [nm] had after a move of [by] bytes.
  static nMethod *after(const nMethod *nm, q32 by) { return nmAt(nmAddr(nm) - by); }
};

// A hole at the bottom and a freed method make every survivor slide down;
// a method only frames keep survives the passes, an unlinked one running in
// a frame is left with mark 0, and every reference follows its target.
TEST_F(NmCompact, SurvivorsSlideAndEveryReferenceFollows) {
  nMethod *hole = fakeNMethod(16, {pcMapStartMarker});
  nMethod *callee = method(7);
  nMethod *doomed = method(0);
  nMethod *running = method(0, callee);
  nMethod *unlinked = method(7);
  nMethod *caller = method(7, doomed);
  q32 holeBytes = nmUsedSize(hole), doomedBytes = nmUsedSize(doomed);
  oop doomedMethod = doomed->ms, doomedSelector = doomed->selector;
  nMethodDealloc(hole);
  nMethodUnlink(unlinked);
  q32 fpRunning = frames.pushFrame(running, heap.nil, {}, {});
  q32 fpUnlinked = frames.pushFrame(unlinked, heap.nil, {}, {});
  word(fpUnlinked + 4) = site(running);  // the frame below waits for its send
  mCacheEntry(5)->classTag = heap.arrayClass, mCacheEntry(5)->method = nmAddr(callee);
  mCacheEntry(6)->classTag = heap.arrayClass, mCacheEntry(6)->method = nmAddr(doomed);
  nmAddStatus(caller, nmStatusNewRef);
  ASSERT_TRUE(nMethodAddToList(caller));
  q32 usedEnd = nmZone.free;

  nmCompact(1);

  EXPECT_EQ(nmZone.holes, 0u);
  EXPECT_EQ(nmZone.free, usedEnd - holeBytes - doomedBytes);
  EXPECT_EQ(vToNMethod(doomedMethod, doomedSelector), 0u) << "the freed method left its table";
  nMethod *calleeNow = after(callee, holeBytes);
  nMethod *runningNow = after(running, holeBytes + doomedBytes);
  nMethod *unlinkedNow = after(unlinked, holeBytes + doomedBytes);
  nMethod *callerNow = after(caller, holeBytes + doomedBytes);
  EXPECT_EQ(frameMethodSlot(fpRunning) & ~q32(3), nmAddr(runningNow));
  EXPECT_EQ(frameMethodSlot(fpUnlinked) & ~q32(3), nmAddr(unlinkedNow));
  EXPECT_EQ(word(page->sp), nmAddr(unlinkedNow) + 20) << "the top frame's continuation";
  EXPECT_EQ(word(fpUnlinked + 4), site(runningNow)) << "the return pc into the frame below";
  EXPECT_EQ(nmMarkField(unlinkedNow), 0u);
  EXPECT_EQ(nmMarkField(calleeNow), 3u) << "planning halves the marks";
  EXPECT_EQ(getSendCallee(site(runningNow)), nmAddr(calleeNow) + nMethodEntry);
  EXPECT_EQ(getSendCallee(site(callerNow)), glue.thunk(0)) << "the site calling the freed method is unlinked";
  EXPECT_EQ(fetchLiteralOperandFunc(site(callerNow) - 12, 0), doomedSelector);
  EXPECT_EQ(mCacheEntry(5)->method, nmAddr(calleeNow));
  EXPECT_EQ(mCacheEntry(6)->classTag, 0u);
  ASSERT_EQ(nMethodListCount(), 1u);
  EXPECT_EQ(nMethodListEntry(0), callerNow);
}

// Compaction checks the whole zone as it finds it and as it leaves it: a
// native method on no chain is reported by both checks (a sound zone, as in
// the test above, by neither).
TEST_F(NmCompact, CompactionChecksTheZoneBeforeAndAfter) {
  method(7);
  fakeNMethod(16, {pcMapStartMarker}, heap.string(fixtureOld, "lost"));
  int checkerReports = 0;
  {
    ExpectAssertReports reports;
    EXPECT_FALSE(nMethodsOK());
    checkerReports = reports.count();
  }
  ExpectAssertReports reports;
  nmCompact(1);
  EXPECT_EQ(reports.count(), 2 * (checkerReports + 1)) << "each check: the checker's reports, then the assertion's";
}

// The passes' limits: nothing to free answers 0 at once; a pass of mask 15
// asked for 0 bytes stops after the first block it frees.
TEST_F(NmCompact, FreeingStopsAtItsQuota) {
  nMethod *a = method(0), *b = method(0);
  EXPECT_EQ(freeNMethods(0, 7, true), 0u);
  EXPECT_FALSE(nmIsFree(a) || nmIsFree(b));
  EXPECT_GT(freeNMethods(0, 15, false), 0u);
  EXPECT_NE(nmIsFree(a), nmIsFree(b)) << "exactly one of the two was freed";
}

// The collectors' hooks: a become of a compiled method marks only its
// native method; after a marking in which that compiled method died, the
// native method is freed and the site calling it unlinked.
TEST_F(NmCompact, CollectorHooksFreeWhatDiedAndUnlinkItsCallers) {
  nMethod *dead = method(7);
  nMethod *caller = method(7, dead);
  nMethod *other = method(7);
  EXPECT_TRUE(markNMethodsAsNotReferringTo(dead->ms));
  EXPECT_EQ(nmMarkField(dead), 0u);
  EXPECT_EQ(nmMarkField(caller), 7u);
  std::vector<oop> marked = {caller->ms, caller->selector, other->ms, other->selector, dead->selector};
  for (oop o : marked) objSetMiscBits(o, isMarkedBit);
  nmSetMarkField(dead, 7);
  EXPECT_TRUE(markNMethodsWithMarkedObjs());
  EXPECT_EQ(nmMarkField(dead), 0u);
  unlinkAndFreeUnmarkedNMethods(true);
  for (oop o : marked) objClearMiscBits(o, isMarkedBit);
  EXPECT_TRUE(nmIsFree(dead));
  EXPECT_FALSE(nmIsFree(caller) || nmIsFree(other));
  EXPECT_EQ(getSendCallee(site(caller)), glue.thunk(0));
}

}  // namespace
