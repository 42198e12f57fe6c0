// The remembered table on the test space heap, with a real table object in
// old space bound through registry slot 31: registration and its warning
// point, growth and shrinking, the collectors' maintenance (compaction,
// pointer update after old-space compaction, sweep after object-table
// compaction), binding at load, and the checkers against seeded faults.
#include "mman/mmCompact.h"
#include "mman/mmFinal.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmRt.h"
#include "mman/mmVerify.h"
#include "mman/mmScavenge.h"
#include "stack/requests.h"
#include "support/imageHeap.h"
#include "support/testHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include "support/assertReports.h"

using namespace spaceWords;

namespace {

class RtHeap : public ::testing::Test {
protected:
  virtual memUIndex survivorSlots() const { return 4096; }
  virtual memUIndex oldSlots() const { return 200000; }

  void SetUp() override {
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 2048;
    c.survivorSlots = survivorSlots();
    c.oldSlots = oldSlots();
    c.osReserveSlots = 0;
    ASSERT_TRUE(spaceHeapCreate(c));
  }
  void TearDown() override {
    scavengeInProgress = false;
    beExhaustive = false;
    spaceHeapDestroy();
  }

  oop oldArray(q32 slots) {
    oop o = allocInOldSpace(spaceKernel.arrayClass, oopInt(slots * 4), hasPtrsBit, spaceKernel.nil, false);
    EXPECT_NE(o, nonOop);
    return o;
  }
  oop newArray(q32 slots) {
    oop o = allocInNewSpace(spaceKernel.arrayClass, oopInt(slots * 4), hasPtrsBit, spaceKernel.nil);
    EXPECT_NE(o, nonOop);
    return o;
  }
  // An object lying in future space: made in past space, then the two
  // survivor records change places as a scavenge leaves them mid-copy.
  oop futureArray(q32 slots) {
    oop o = allocInPastSpace(spaceKernel.arrayClass, oopInt(slots * 4), hasPtrsBit, spaceKernel.nil);
    std::swap(pastSpace, futureSpace);
    return o;
  }
  // A table object of [slots] zero words in old space, bound as the loader
  // binds it.
  oop bindTable(q32 slots) {
    oop t = allocInOldSpace(spaceKernel.byteArrayClass, oopInt(slots * 4), 0, 0, false);
    EXPECT_NE(t, nonOop);
    objOopPtr(spaceKernel.registry)[rtOopX] = t;
    EXPECT_TRUE(initRt(false, false));
    return t;
  }
  // [n] old objects, each registered.
  std::vector<oop> registerOld(q32 n) {
    std::vector<oop> v;
    for (q32 i = 0; i < n; i++) {
      v.push_back(oldArray(1));
      EXPECT_TRUE(registerInRt(v.back()));
    }
    return v;
  }

  static memUIndex entryCount() { return (rt.firstFreeSlot - rt.firstSlot) / 4; }
  static memUIndex capacity() { return (rt.boundary - rt.firstSlot) / 4; }
  static oop entryAt(memUIndex i) { return hostPtrTo<oop>(rt.firstSlot)[i]; }
  static std::vector<oop> entries() {
    std::vector<oop> v;
    for (memUIndex i = 0; i < entryCount(); i++) v.push_back(entryAt(i));
    return v;
  }
};

// ---- Registration and the warning point ----------------------------------------

TEST_F(RtHeap, RegistrationListsOnceAndSetsTheFlag) {
  bindTable(16);
  oop a = oldArray(2), b = oldArray(2);
  EXPECT_TRUE(registerInRt(a));
  EXPECT_TRUE(objInRt(a));
  EXPECT_TRUE(registerInRt(a));
  objSetMiscBits(b, inRtBit);  // flagged already: taken as listed
  EXPECT_TRUE(registerInRt(b));
  EXPECT_EQ(entries(), std::vector<oop>{a});
  EXPECT_EQ(objReallyInRt(a), 1);
  EXPECT_EQ(objReallyInRt(b), 0);
  objClearMiscBits(b, inRtBit);
  EXPECT_TRUE(rtOk(false));
}

TEST_F(RtHeap, WarningThresholdRule) {
  // capacity, entries, expected slots from threshold to boundary
  struct Case { memUIndex capacity, used, gap; };
  const Case cases[] = {{100, 0, 10}, {100, 79, 10}, {100, 80, 0}, {100, 85, 0}, {100, 100, 0}, {5, 0, 0}};
  for (const Case &c : cases) {
    rt.firstFreeSlot = rt.firstSlot + c.used * 4;
    rt.boundary = rt.firstSlot + c.capacity * 4;
    setRtWarningThreshold();
    EXPECT_EQ(rt.boundary - rt.warningThreshold, c.gap * 4) << c.capacity << "/" << c.used;
  }
}

// A table of more slots than survivor space asks for a scavenge once, at
// its warning point; during a scavenge only the flag is set.
class RtSmallSurvivor : public RtHeap {
  memUIndex survivorSlots() const override { return 64; }
};

TEST_F(RtSmallSurvivor, CrossingTheWarningPointAsksForOneScavenge) {
  for (bool during : {false, true}) {
    bindTable(100);
    clearAllRequests();
    tenureToShrinkRememberedTable = false;
    scavengeInProgress = during;
    q32 posted = requestPostCount(scavengeRequest);
    registerOld(90);
    EXPECT_FALSE(tenureToShrinkRememberedTable);
    EXPECT_EQ(rt.warningThreshold, rt.boundary - 40);
    registerOld(1);  // the 91st reaches the threshold
    EXPECT_TRUE(tenureToShrinkRememberedTable);
    EXPECT_EQ(rt.warningThreshold, rt.boundary);
    registerOld(9);
    EXPECT_EQ(requestPostCount(scavengeRequest) - posted, during ? 0u : 1u) << during;
    EXPECT_EQ(isRequested(scavengeRequest), !during);
    for (oop e : entries()) objClearMiscBits(e, inRtBit);
  }
}

TEST_F(RtHeap, TableWithinSurvivorSpaceAsksForNothing) {
  bindTable(100);
  clearAllRequests();
  registerOld(99);
  EXPECT_FALSE(tenureToShrinkRememberedTable);
  EXPECT_FALSE(isRequested(scavengeRequest));
}

// ---- Growth ------------------------------------------------------------------------

TEST_F(RtHeap, FullTableGrowsByUpTo5000ZeroedSlots) {
  bindTable(16);
  std::vector<oop> before = registerOld(16);
  EXPECT_EQ(rt.firstFreeSlot, rt.boundary);
  rt.firstStrongSlot = rt.firstSlot + 3 * 4;  // a weak prefix survives the move
  oop extra = oldArray(1);
  ASSERT_TRUE(registerInRt(extra));
  EXPECT_EQ(capacity(), 16u + 5000u);
  EXPECT_EQ(rt.firstSlot, objDataPtr(sysOop(rtOopX)));
  EXPECT_EQ(rt.firstStrongSlot, rt.firstSlot + 3 * 4);
  before.push_back(extra);
  EXPECT_EQ(entries(), before);
  const oop *w = hostPtrTo<oop>(rt.firstSlot);
  EXPECT_TRUE(std::all_of(w + 17, w + capacity(), [](oop x) { return x == 0; }));
  EXPECT_EQ(rt.warningThreshold, rt.boundary - 40);
  rt.firstStrongSlot = 0;
  EXPECT_TRUE(rtOk(false));
}

class RtTightOldSpace : public RtHeap {
  memUIndex oldSlots() const override { return 3000; }
};

// Old space short of 5000 slots: the table grows by what it can get; with
// not one slot left the registration fails and the table stays as it was.
TEST_F(RtTightOldSpace, GrowthStepsDownThenFailsWithoutRoom) {
  bindTable(8);
  registerOld(8);
  ASSERT_TRUE(registerInRt(oldArray(1)));
  EXPECT_GT(capacity(), 9u);
  EXPECT_LT(capacity(), 8u + 5000u);
  oop last = allocInOldSpace(spaceKernel.arrayClass, 0, hasPtrsBit, 1, true);
  ASSERT_NE(last, nonOop);
  for (q32 slots : {1024u, 64u, 4u, 1u})
    while (allocInOldSpace(spaceKernel.byteArrayClass, oopInt(slots * 4), 0, 0, true) != nonOop) {}
  q32 used = rt.firstFreeSlot;
  rt.firstFreeSlot = rt.boundary;  // full: the words past the entries are not read
  rememberedTable was = rt;
  EXPECT_FALSE(registerInRt(last));
  EXPECT_FALSE(objInRt(last));
  EXPECT_EQ(rt.firstSlot, was.firstSlot);
  EXPECT_EQ(rt.firstFreeSlot, was.firstFreeSlot);
  EXPECT_EQ(rt.boundary, was.boundary);
  EXPECT_EQ(objDataPtr(sysOop(rtOopX)), was.firstSlot);
  rt.firstFreeSlot = used;
  EXPECT_TRUE(rtOk(false));
}

// ---- Shrinking ---------------------------------------------------------------------

TEST_F(RtHeap, ShrinkKeepsAtMost5000FreeSlots) {
  // body slots, entries, expected body slots after
  struct Case { q32 slots, used, after; };
  const Case cases[] = {{256, 0, 256}, {5000, 0, 5000}, {5001, 0, 5000}, {5010, 5, 5005}, {7000, 100, 5100}};
  for (const Case &c : cases) {
    oop t = bindTable(c.slots);
    std::vector<oop> listed = registerOld(c.used);
    rt.firstStrongSlot = rt.firstSlot;
    q32 body = rt.firstSlot;
    shrinkRt();
    EXPECT_EQ(capacity(), c.after) << c.slots;
    EXPECT_EQ(objDataSize(t), c.after * 4) << c.slots;
    EXPECT_EQ(rt.firstSlot, body);
    EXPECT_EQ(entries(), listed);
    EXPECT_EQ(rt.firstStrongSlot, 0u);
    EXPECT_TRUE(rtOk(false)) << c.slots;
    for (oop e : listed) objClearMiscBits(e, inRtBit);
  }
  std::string why;
  EXPECT_TRUE(oldSpaceAccountingOk(&why)) << why;
  EXPECT_TRUE(oldSpaceOk(true));
}

// ---- Collector maintenance -----------------------------------------------------------

TEST_F(RtHeap, CompactionKeepsOnlyMarkedObjects) {
  bindTable(32);
  std::vector<oop> old = registerOld(10);
  oop perm = spaceHeapPermObj(spaceKernel.arrayClass, 4, true, spaceKernel.nil);  // marked for good
  ASSERT_TRUE(registerInRt(perm));
  std::set<oop> kept{perm};
  for (size_t i = 0; i < old.size(); i++)
    if (i % 3 != 1) {
      objSetMarked(old[i]);
      kept.insert(old[i]);
    }
  compactRt();
  std::vector<oop> now = entries();
  EXPECT_EQ(std::set<oop>(now.begin(), now.end()), kept);
  EXPECT_EQ(now.size(), kept.size());
  for (oop o : old) EXPECT_EQ(objInRt(o), kept.count(o) == 1);
  EXPECT_EQ(rt.warningThreshold, rt.boundary - 40);
  for (oop o : old) objClearMarked(o);
  EXPECT_TRUE(rtOk(true));
}

// The data-only slide moves the table's body down over a freed block.
TEST_F(RtHeap, PointersFollowTheBodyThroughOldSpaceCompaction) {
  oop gap = allocInOldSpace(spaceKernel.byteArrayClass, 400, 0, 0, false);
  oop t = bindTable(64);
  std::vector<oop> listed = registerOld(5);
  rt.firstStrongSlot = rt.firstSlot + 2 * 4;
  q32 bodyBefore = objDataPtr(t);
  freeOldData(objDataPtr(gap), 100);
  entClass(gap) = 0;
  entPtr(gap) = oldSpaceSegs.firstThreadedOtEntry;
  oldSpaceSegs.firstThreadedOtEntry = gap;
  oldSpaceSegs.numThreadedOtEntries++;
  reversePointersInOldSpace();
  prepareThreadedDataForCompaction(false);
  compactOldSpace();
  ASSERT_LT(objDataPtr(t), bodyBefore);
  EXPECT_EQ(rt.firstSlot, objDataPtr(t));
  EXPECT_EQ(rt.boundary, objDataPtr(t) + 64 * 4);
  EXPECT_EQ(rt.firstStrongSlot, rt.firstSlot + 2 * 4);
  EXPECT_EQ(entries(), listed);
  rt.firstStrongSlot = 0;
  EXPECT_TRUE(rtOk(false));
  std::string why;
  EXPECT_TRUE(oldSpaceAccountingOk(&why)) << why;
  EXPECT_TRUE(oldSpaceOk(true));
}

// The global collector's compaction moves the table's entry and a listed
// object's entry into the holes left by dead objects; the table follows
// its object through the registry and the sweep renames the listed one.
TEST_F(RtHeap, SweepRenamesEntriesMovedByTableCompaction) {
  oop stays = oldArray(1);  // oldest: keeps its entry
  oldArray(3), oldArray(3);  // two dead objects leave the holes
  oop live = oldArray(2);
  oop t = bindTable(32);    // newest: moves first
  objSetSlotNoCheck(live, 0, oopFromInt(77));
  ASSERT_TRUE(registerInRt(live));
  ASSERT_TRUE(registerInRt(stays));
  for (oop o : {t, live, stays}) objSetMarked(o);
  sweepAndCompactOldSpace(false);
  oop tNow = sysOop(rtOopX);
  EXPECT_NE(tNow, t);
  EXPECT_EQ(rt.firstSlot, objDataPtr(tNow));
  ASSERT_TRUE(objIsMarked(live));  // the old place still forwards
  oop liveNow = objDataPtr(live) & ~q32(3);
  oop staysNow = forwardedOop(stays);
  EXPECT_EQ(staysNow, stays);
  EXPECT_NE(liveNow, live);
  sweepRt();
  EXPECT_EQ(std::set<oop>({entryAt(0), entryAt(1)}), std::set<oop>({liveNow, staysNow}));
  EXPECT_EQ(objSlot(liveNow, 0), oopFromInt(77));
  EXPECT_TRUE(objInRt(liveNow));
  EXPECT_TRUE(rtOk(false));
}

// ---- Binding at load -------------------------------------------------------------------

class RtLoad : public ::testing::Test {
protected:
  // Distinct old objects of the loaded heap, none of them the table.
  static std::vector<oop> oldObjects(size_t n) {
    std::vector<oop> v;
    writeBackOldSpace();
    for (oop e = oldSpace.firstOtEntry; e > oldSpace.firstFreeOtEntry && v.size() < n; e -= 12)
      if (!dummyObj(e) && e != rtOop) v.push_back(e);
    return v;
  }
  static void unflag(const std::vector<oop> &v) {
    for (oop o : v) objClearMiscBits(o, inRtBit);
  }
  // The address an image saved at the writer's heap block gives [o].
  static oop savedOop(oop o) {
    return o - q32(objIsPerm(o) ? reloc.permOtOffset : reloc.otOffset) * 4;
  }
  static std::vector<oop> listed() {
    std::vector<oop> v;
    for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4) v.push_back(*hostPtrTo<oop>(p));
    return v;
  }
};

// An image of the other byte order: the table lists exactly the objects
// that refer to new space, each flagged.
TEST_F(RtLoad, OtherByteOrderImageListsTheWrittenEntries) {
  imagewriter::ImageOptions o;
  o.bigEndian = o.newSpace = true;
  imagewriter::WrittenImage img;
  std::string path = testScratchDir() + "/rtOtherOrder.im";
  ASSERT_TRUE(imagewriter::writeTestImage(path, o, &img));
  ScopedTestImage image(path);
  ASSERT_TRUE(image.ok) << (loadFailure.message ? loadFailure.message : "");
  std::set<oop> expected;
  for (size_t id = 0; id < img.graph.size(); id++)
    if (img.graph.obj(imagewriter::ObjId(id)).extraMisc & inRtBit) expected.insert(img.oopOf(imagewriter::ObjId(id)));
  ASSERT_FALSE(expected.empty());
  std::vector<oop> now = listed();
  std::set<oop> saved;
  for (oop e : now) saved.insert(savedOop(e));
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(now.size(), expected.size());
  for (oop e : now) EXPECT_TRUE(objInRt(e));
  EXPECT_TRUE(rtOk(false));
}

// Saved bodies written straight into the loaded table, then bound again.
TEST_F(RtLoad, SavedBodiesBindToTheirFirstZeroWord) {
  imagewriter::ImageOptions o;
  o.newSpace = true;
  std::string path = testScratchDir() + "/rtBodies.im";
  ASSERT_TRUE(imagewriter::writeTestImage(path, o, nullptr));
  ScopedTestImage image(path);
  ASSERT_TRUE(image.ok);
  memUIndex cap = (rt.boundary - rt.firstSlot) / 4;
  std::vector<oop> objs = oldObjects(cap);
  ASSERT_EQ(objs.size(), cap);
  oop *w = hostPtrTo<oop>(rt.firstSlot);
  auto rebind = [&](bool swap, const std::vector<oop> &words) {
    unflag(listed());
    unflag(objs);
    for (memUIndex i = 0; i < cap; i++) {
      oop v = i < words.size() && words[i] ? savedOop(words[i]) : 0;
      w[i] = swap ? __builtin_bswap32(v) : v;
    }
    return initRt(swap, false);
  };

  // Completely full: bound to the end, no terminating zero needed.
  ASSERT_TRUE(rebind(false, objs));
  EXPECT_EQ(listed(), objs);
  EXPECT_EQ(rt.firstFreeSlot, rt.boundary);
  EXPECT_EQ(rt.warningThreshold, rt.boundary);
  for (oop e : objs) EXPECT_TRUE(objInRt(e));

  // First word zero: empty, whatever follows.
  std::vector<oop> hidden = objs;
  hidden[0] = 0;
  ASSERT_TRUE(rebind(false, hidden));
  EXPECT_EQ(rt.firstFreeSlot, rt.firstSlot);
  EXPECT_FALSE(objInRt(objs[1]));

  // Other byte order: each word reversed before it is used.
  std::vector<oop> three(objs.begin(), objs.begin() + 3);
  ASSERT_TRUE(rebind(true, three));
  EXPECT_EQ(listed(), three);

  // A word saved twice is listed once and the tail is zeroed.
  ASSERT_TRUE(rebind(false, {objs[0], objs[1], objs[0]}));
  EXPECT_EQ(listed(), std::vector<oop>({objs[0], objs[1]}));
  EXPECT_EQ(w[2], 0u);
}

// ---- Checkers --------------------------------------------------------------------

class RtChecks : public RtHeap {
protected:
  oop table = 0, plain = 0, holder = 0, young = 0;
  void SetUp() override {
    RtHeap::SetUp();
    if (HasFatalFailure()) return;
    table = bindTable(32);
    young = newArray(1);
    plain = oldArray(2);   // refers to nothing new
    holder = oldArray(2);  // refers to [young]
    objSetSlotNoCheck(holder, 1, young);
    ASSERT_TRUE(registerInRt(holder));
  }
  // Runs [check] with its reports captured; answers them.
  static std::string captured(const std::function<bool()> &check, bool &answer) {
    testing::internal::CaptureStderr();
    answer = check();
    return testing::internal::GetCapturedStderr();
  }
};

struct Fault {
  const char *name;
  std::function<void()> seed, undo;
};

TEST_F(RtChecks, RtOkRejectsEachBrokenRule) {
  ExpectAssertReports expected;  // the reports are what is tested
  if constexpr (!checksBuilt) GTEST_SKIP();
  ASSERT_TRUE(rtOk(false));
  ASSERT_TRUE(newSpaceOk(true));
  oop fresh = oldArray(1);
  const Fault faults[] = {
      {"firstSlot off the body", [] { rt.firstSlot += 4; }, [] { rt.firstSlot -= 4; }},
      {"boundary off the body", [] { rt.boundary -= 4; }, [] { rt.boundary += 4; }},
      {"fill past the boundary", [] { rt.firstFreeSlot = rt.boundary + 4; }, [] { rt.firstFreeSlot = rt.firstSlot + 4; }},
      {"table with pointers", [&] { objSetMiscBits(table, hasPtrsBit); }, [&] { objClearMiscBits(table, hasPtrsBit); }},
      {"entry without its flag", [&] { objClearMiscBits(holder, inRtBit); }, [&] { objSetMiscBits(holder, inRtBit); }},
      {"new object listed", [&] { hostPtrTo<oop>(rt.firstSlot)[0] = young; }, [&] { hostPtrTo<oop>(rt.firstSlot)[0] = holder; }},
      {"listed twice", [&] { registerInRt(fresh); hostPtrTo<oop>(rt.firstSlot)[1] = holder; },
       [&] { hostPtrTo<oop>(rt.firstSlot)[1] = fresh; }},
      {"broken listed object", [&] { objSetMiscBits(fresh, isGCSpecialBit); }, [&] { objClearMiscBits(fresh, isGCSpecialBit); }},
  };
  for (const Fault &f : faults) {
    f.seed();
    bool answer = true;
    std::string out = captured([] { return rtOk(false); }, answer);
    EXPECT_FALSE(answer) << f.name;
    EXPECT_NE(out.find("Assert fail"), std::string::npos) << f.name;
    // A full new-space search still fails on the table.
    out = captured([] { return newSpaceOk(true); }, answer);
    EXPECT_FALSE(answer) << f.name;
    EXPECT_NE(out.find("rtOk(rtEntriesMayOrMayNotBeMarked)"), std::string::npos) << f.name;
    f.undo();
    EXPECT_TRUE(rtOk(false)) << f.name;
  }
  // Marked old entries are fine unless unmarked ones are asked for.
  objSetMarked(holder);
  bool answer = true;
  captured([] { return rtOk(true); }, answer);
  EXPECT_FALSE(answer);
  EXPECT_TRUE(rtOk(false));
  objClearMarked(holder);
}

TEST_F(RtChecks, TableBoundWithoutAnObjectOrNotAtAll) {
  if constexpr (!checksBuilt) GTEST_SKIP();
  rtOop = nonOop;  // bounds only, as test heaps bind it
  EXPECT_TRUE(rtOk(false));
  rt = {};
  EXPECT_TRUE(rtOk(false));
  EXPECT_TRUE(rtLooksOk(rtLooksOkPreScavenge, 0));
}

TEST_F(RtChecks, RtLooksOkAtEachPhase) {
  ExpectAssertReports expected;  // the reports are what is tested
  if constexpr (!checksBuilt) GTEST_SKIP();
  for (rtLooks l : {rtLooksOkPreScavenge, rtLooksOkPostScavenge, rtLooksOkPostSpecialScavenge})
    EXPECT_TRUE(rtLooksOk(l, 0)) << l;
  bool answer = true;
  // An entry without new referents is fine except after an ordinary scavenge,
  // unless it is the finalization queue.
  registerInRt(plain);
  EXPECT_TRUE(rtLooksOk(rtLooksOkPostSpecialScavenge, 0));
  captured([] { return rtLooksOk(rtLooksOkPostScavenge, 0); }, answer);
  EXPECT_FALSE(answer);
  objOopPtr(spaceKernel.registry)[finalQueueOopX] = plain;
  EXPECT_TRUE(rtLooksOk(rtLooksOkPostScavenge, 0));
  objOopPtr(spaceKernel.registry)[finalQueueOopX] = spaceKernel.nil;

  struct PhaseFault {
    const char *name;
    rtLooks look;
    memIndex unscavenged;
    bool ok;
    std::function<void()> seed, undo;
  };
  oop fut = 0;
  const PhaseFault cases[] = {
      {"forwarded referent before", rtLooksOkPreScavenge, 0, false,
       [&] { entPtr(young) |= forwardedBit; }, [&] { entPtr(young) &= ~forwardedBit; }},
      {"borrowed count bits", rtLooksOkPreScavenge, 0, false,
       [&] { entMisc(young) |= inOldRtBit; }, [&] { entMisc(young) &= ~inOldRtBit; }},
      {"scanned entry still in eden", rtLooksOkMidScavenge, 2, false, [] {}, [] {}},
      {"unscanned entry in eden", rtLooksOkMidScavenge, 0, true, [] {}, [] {}},
      {"scanned entry in future space", rtLooksOkMidSpecialScavenge, 1, true,
       [&] { fut = futureArray(1); objSetSlotNoCheck(holder, 1, fut); },
       [&] { objSetSlotNoCheck(holder, 1, young); std::swap(pastSpace, futureSpace); recycleNewObj(fut); }},
      {"future space before a scavenge", rtLooksOkPreScavenge, 0, false,
       [&] { fut = futureArray(1); objSetSlotNoCheck(holder, 1, fut); },
       [&] { objSetSlotNoCheck(holder, 1, young); std::swap(pastSpace, futureSpace); recycleNewObj(fut); }},
  };
  objSetSlotNoCheck(plain, 0, young);  // both entries refer to new space
  for (const PhaseFault &c : cases) {
    bool mid = c.look == rtLooksOkMidScavenge || c.look == rtLooksOkMidSpecialScavenge;
    scavengeInProgress = mid;
    rt.firstStrongSlot = mid ? rt.firstSlot : 0;
    c.seed();
    std::string out = captured([&] { return rtLooksOk(c.look, c.unscavenged); }, answer);
    EXPECT_EQ(answer, c.ok) << c.name << out;
    c.undo();
    scavengeInProgress = false;
    rt.firstStrongSlot = 0;
    EXPECT_TRUE(rtLooksOk(rtLooksOkPreScavenge, 0)) << c.name;
  }
}

TEST_F(RtChecks, WeakPrefixRules) {
  ExpectAssertReports expected;  // the reports are what is tested
  if constexpr (!checksBuilt) GTEST_SKIP();
  EXPECT_TRUE(checkWeakObjsInRt());  // outside a scavenge
  oop weak = oldArray(2), eph = oldArray(2);
  objSetMiscBits(weak, isGCSpecialBit);
  objSetMiscBits(eph, isGCSpecialBit | isEphemeronNotWeakBit);
  objSetSlotNoCheck(eph, 0, young);
  registerInRt(weak);
  registerInRt(eph);
  // holder, weak, eph: move the two special ones in front as the prefix.
  oop *w = hostPtrTo<oop>(rt.firstSlot);
  w[0] = weak, w[1] = eph, w[2] = holder;
  scavengeInProgress = true;
  rt.firstStrongSlot = rt.firstSlot + 2 * 4;
  EXPECT_EQ(offendingGCSSpecialEntryInRt(), nullptr);
  EXPECT_TRUE(checkWeakObjsInRt());
  EXPECT_TRUE(rtLooksOk(rtLooksOkMidScavenge, 0));

  struct Case { const char *name; q32 strongSlots; std::function<void()> seed, undo; memIndex offender; };
  oop fut = 0;
  const Case cases[] = {
      {"ordinary object in the prefix", 3, [] {}, [] {}, 2},
      {"weak object among the strong", 0, [] {}, [] {}, 0},
      {"prefix ephemeron with an old key", 2, [&] { objSetSlotNoCheck(eph, 0, plain); },
       [&] { objSetSlotNoCheck(eph, 0, young); }, 1},
      {"strong ephemeron with an eden key", 1, [] {}, [] {}, 1},
      {"strong ephemeron with a future key", 1,
       [&] { fut = futureArray(1); objSetSlotNoCheck(eph, 0, fut); },
       [&] { objSetSlotNoCheck(eph, 0, young); std::swap(pastSpace, futureSpace); recycleNewObj(fut); }, -1},
      {"strong ephemeron with an immediate key", 1, [&] { objSetSlotNoCheck(eph, 0, oopFromInt(1)); },
       [&] { objSetSlotNoCheck(eph, 0, young); }, -1},
  };
  for (const Case &c : cases) {
    rt.firstStrongSlot = rt.firstSlot + c.strongSlots * 4;
    c.seed();
    oop *expected = c.offender < 0 ? nullptr : w + c.offender;
    EXPECT_EQ(offendingGCSSpecialEntryInRt(), expected) << c.name;
    bool answer = true;
    captured([] { return checkWeakObjsInRt(); }, answer);
    EXPECT_EQ(answer, expected == nullptr) << c.name;
    c.undo();
  }
}

TEST_F(RtChecks, ObjsInRtAfterTheCopy) {
  ExpectAssertReports expected;  // the reports are what is tested
  if constexpr (!checksBuilt) GTEST_SKIP();
  oop other = oldArray(1);
  registerInRt(other);
  oop fut = futureArray(1);
  objSetSlotNoCheck(holder, 1, fut);
  objSetSlotNoCheck(other, 0, fut);
  EXPECT_TRUE(checkObjsInRt());
  objSetSlotNoCheck(holder, 1, young);
  objSetSlotNoCheck(other, 0, young);
  for (bool exhaustive : {false, true}) {
    beExhaustive = exhaustive;
    bool answer = true;
    std::string out = captured([] { return checkObjsInRt(); }, answer);
    EXPECT_FALSE(answer);
    size_t reports = 0;
    for (size_t at = out.find("Assert fail"); at != std::string::npos; at = out.find("Assert fail", at + 1)) reports++;
    EXPECT_EQ(reports, exhaustive ? 2u : 1u);
  }
  std::swap(pastSpace, futureSpace);
}

}  // namespace
