// The old remembered table on the test space heap: registration and its
// segments, creation from perm space, the collectors' maintenance through
// the real compactor, incremental marking through the table, and the checks.
#include "mman/mmCompact.h"
#include "mman/mmRelocate.h"
#include "mman/mmClassChange.h"
#include "mman/mmObj.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmIncGC.h"
#include "support/testHeap.h"

#include <gtest/gtest.h>
#include <functional>
#include <vector>
#include "support/assertReports.h"
#include "mman/mmAlloc.h"
#include "mman/mmIncMark.h"

namespace {

constexpr oopUInt unlimited = 0xFFFFFFFF;
constexpr q32 fmtPointers = 1u << 14, fmtIndexable = 1u << 12, fmtWeak = 1u << 15, fmtEphemeron = 1u << 16;

class OldRtTest : public ::testing::Test {
protected:
  void SetUp() override {
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 9000;
    c.osReserveSlots = 0;
    ASSERT_TRUE(spaceHeapCreate(c));
    ASSERT_NE(oldRtOop, nonOop);
    nil = spaceKernel.nil;
  }
  void TearDown() override {
    currentIncGCState = incResting;
    incWeakList = incEphemeronStack = 0;
    delayingEphemerons = false;
    spaceHeapDestroy();
  }

  oop nil = 0;

  oop permArray(q32 slots, oop fill) { return spaceHeapPermObj(spaceKernel.arrayClass, slots * 4, true, fill); }
  oop permBytes(q32 bytes) { return spaceHeapPermObj(spaceKernel.byteArrayClass, bytes, false, 0); }
  oop oldArray(q32 slots) { return allocInOldSpace(spaceKernel.arrayClass, oopInt(slots * 4), hasPtrsBit, nil, false); }
  oop oldBytes(q32 bytes) { return allocInOldSpace(spaceKernel.byteArrayClass, oopInt(bytes), 0, 0, false); }
  // A perm array whose body has been grown into old space.
  oop permWithOldBody(q32 slots) {
    oop p = permArray(1, oopFromInt(1));
    EXPECT_EQ(growOldObject(p, slots - 1, slots - 1), slots - 1);
    EXPECT_TRUE(objDataInOldSpace(p));
    return p;
  }

  memUIndex entries() { return liveEntriesInOopStack(oldRtOop); }
  memUIndex segments() { return totalEntriesInOopStack(oldRtOop) / oopStackSegSize; }
  ::testing::AssertionResult heapOk() {
    std::string why;
    if (!spaceHeapChecksOk(&why)) return ::testing::AssertionFailure() << why;
    if (!oldRtOk()) return ::testing::AssertionFailure() << "oldRtOk";
    return ::testing::AssertionSuccess();
  }
};

// ---- Registration ------------------------------------------------------------------

TEST_F(OldRtTest, RegistrationFlagsOnceAndStartsASecondSegmentAfterAThousand) {
  std::vector<oop> perms;
  for (int i = 0; i < 1001; i++) perms.push_back(permBytes(0));
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(registerInOldRt(perms[i]));
  oop first = oldRtOop;
  EXPECT_EQ(entries(), 1000u);
  EXPECT_TRUE(registerInOldRt(perms[7]));  // already listed: nothing added
  EXPECT_EQ(entries(), 1000u);
  EXPECT_EQ(segments(), 1u);
  EXPECT_TRUE(registerInOldRt(perms[1000]));
  EXPECT_NE(oldRtOop, first);
  EXPECT_EQ(segments(), 2u);
  EXPECT_EQ(entries(), 1001u);
  for (oop p : perms) ASSERT_TRUE(objInOldRt(p) && objReallyInOldRt(p));
  EXPECT_TRUE(oldRtOk());
}

TEST_F(OldRtTest, RegistrationWithoutOldSpaceForASegmentAnswersFalseAndLeavesTheFlagClear) {
  std::vector<oop> perms;
  for (int i = 0; i < 1001; i++) perms.push_back(permBytes(0));
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(registerInOldRt(perms[i]));
  // Use up old space, reserve included, down to less than a segment.
  for (q32 bytes : {60000u, 4000u, 400u, 40u})
    while (allocInOldSpace(spaceKernel.byteArrayClass, oopInt(bytes), 0, 1, true) != nonOop) {}
  oop top = oldRtOop;
  EXPECT_FALSE(registerInOldRt(perms[1000]));
  EXPECT_FALSE(objInOldRt(perms[1000]));
  EXPECT_FALSE(objReallyInOldRt(perms[1000]));
  EXPECT_EQ(oldRtOop, top);
  EXPECT_EQ(entries(), 1000u);
  EXPECT_TRUE(oldRtOk());
}

// ---- Creation from perm space ------------------------------------------------------------

TEST_F(OldRtTest, CreationListsExactlyThePermObjectsThatReferToOldSpace) {
  oop oldCls = allocInOldSpace(spaceKernel.objectClass, 12, hasPtrsBit, nil, false);
  objSetSlotNoCheck(oldCls, 2, oopFromInt(0x5000));
  oop oldObj = oldArray(2);
  struct Row { const char *what; oop obj; bool listed; };
  std::vector<Row> rows;
  oop viaClass = permArray(1, nil);
  oteOf(viaClass)->classOop = oldCls;
  rows.push_back({"old class", viaClass, true});
  oop viaSlot = permArray(3, nil);
  objSetSlotNoCheck(viaSlot, 2, oldObj);
  rows.push_back({"old object in a slot", viaSlot, true});
  rows.push_back({"body in old space", permWithOldBody(4), true});
  oop permOnly = permArray(2, spaceKernel.trueObj);
  objSetSlotNoCheck(permOnly, 0, oopFromInt(9));
  rows.push_back({"perm and immediate slots", permOnly, false});
  oop bytes = permBytes(8);
  hostPtrTo<q32>(objDataPtr(bytes))[1] = oldObj;  // looks like an oop, but is data
  rows.push_back({"byte object", bytes, false});

  // As an image without a table is loaded: no flags, slot 35 nil.
  emptyOldRt();
  oldRtOop = nonOop;
  objSetSlotNoCheck(sysOopRegistryOop, oldRtOopX, nil);
  ASSERT_TRUE(createOldRt());
  EXPECT_EQ(sysOop(oldRtOopX), oldRtOop);
  EXPECT_FALSE(objIsPerm(oldRtOop));
  for (const Row &r : rows) {
    EXPECT_EQ(objInOldRt(r.obj), r.listed) << r.what;
    EXPECT_EQ(objReallyInOldRt(r.obj), r.listed) << r.what;
  }
  // Slot 35 now names an old segment, so the registry is listed too.
  EXPECT_TRUE(objInOldRt(sysOopRegistryOop));
  EXPECT_EQ(entries(), 4u);
  EXPECT_TRUE(heapOk());
}

// ---- Through the compactors ------------------------------------------------------------------

// Dead old objects below the perm owners' bodies make every body slide and
// the live old entry move; the perm owners must follow both.
TEST_F(OldRtTest, PermOwnersAndReferrersFollowTheSweepingCompaction) {
  std::vector<oop> dead;
  for (int i = 0; i < 20; i++) dead.push_back(oldArray(30));
  oop x = oldArray(3);
  oop shortBody = permWithOldBody(10);
  oop longBody = permWithOldBody(600);
  for (q32 i = 0; i < 10; i++) objSetSlotNoCheck(shortBody, i, oopFromInt(int(i)));
  for (q32 i = 0; i < 600; i++) objSetSlotNoCheck(longBody, i, oopFromInt(int(i) * 3));
  objStoreSlot(shortBody, 4, x);
  oop referrer = permArray(2, nil);
  objStoreSlot(referrer, 1, x);
  oop formerReferrer = permArray(1, nil);
  objStoreSlot(formerReferrer, 0, x);
  objSetSlotNoCheck(formerReferrer, 0, nil);  // its last old referent is gone
  q32 shortPtr = objDataPtr(shortBody), longPtr = objDataPtr(longBody);
  EXPECT_EQ(oldDataWithPermOtEntries(), memIndex(10 + (600 * 4 + 7) / 4));
  ASSERT_TRUE(heapOk());

  // Marked as a global marking would leave it: x lives, the rest dies.
  objSetMarked(x);
  compactOldRt();  // every perm object is marked: all stay
  EXPECT_EQ(entries(), 4u);
  sweepAndCompactOldSpace(false);
  oop newX = forwardedOop(x);
  EXPECT_NE(newX, x);
  sweepOldRt();

  EXPECT_LT(objDataPtr(shortBody), shortPtr);
  EXPECT_LT(objDataPtr(longBody), longPtr);
  for (q32 i = 0; i < 10; i++)
    EXPECT_EQ(objSlot(shortBody, i), i == 4 ? newX : oopFromInt(int(i))) << i;
  for (q32 i = 0; i < 600; i++) ASSERT_EQ(objSlot(longBody, i), oopFromInt(int(i) * 3)) << i;
  EXPECT_EQ(objDataSize(longBody), 600u * 4);
  EXPECT_EQ(objSlot(referrer, 1), newX);
  for (oop p : {shortBody, longBody, referrer}) EXPECT_TRUE(objInOldRt(p) && objReallyInOldRt(p));
  EXPECT_FALSE(objInOldRt(formerReferrer));
  EXPECT_FALSE(objReallyInOldRt(formerReferrer));
  EXPECT_EQ(sysOop(oldRtOopX), oldRtOop);
  EXPECT_TRUE(heapOk());
}

TEST_F(OldRtTest, PermOwnersFollowTheDataOnlyCompaction) {
  oop gap = oldBytes(400);
  oop owner = permWithOldBody(700);
  for (q32 i = 0; i < 700; i++) objSetSlotNoCheck(owner, i, oopFromInt(int(i)));
  oop small = permWithOldBody(5);
  for (q32 i = 0; i < 5; i++) objSetSlotNoCheck(small, i, oopFromInt(100 + int(i)));
  q32 ownerPtr = objDataPtr(owner), smallPtr = objDataPtr(small);
  recycleObj(gap);
  ASSERT_TRUE(heapOk());
  scanOldRtCreatingBackPtrs();
  reversePointersInOldSpace();
  prepareThreadedDataForCompaction(false);
  compactOldSpace();
  EXPECT_EQ(objDataPtr(owner), ownerPtr - 400);
  EXPECT_EQ(objDataPtr(small), smallPtr - 400);
  for (q32 i = 0; i < 700; i++) ASSERT_EQ(objSlot(owner, i), oopFromInt(int(i))) << i;
  for (q32 i = 0; i < 5; i++) EXPECT_EQ(objSlot(small, i), oopFromInt(100 + int(i))) << i;
  EXPECT_TRUE(heapOk());
}

TEST_F(OldRtTest, CompactionRemovesUnmarkedEntriesAndClearsTheirFlags) {
  oop x = oldArray(1);
  std::vector<oop> perms;
  for (int i = 0; i < 6; i++) {
    perms.push_back(permArray(1, nil));
    objStoreSlot(perms.back(), 0, x);
  }
  for (int i : {0, 3, 5}) objClearMarked(perms[i]);
  compactOldRt();
  for (int i = 0; i < 6; i++) {
    bool kept = i != 0 && i != 3 && i != 5;
    EXPECT_EQ(objInOldRt(perms[i]), kept) << i;
    EXPECT_EQ(objReallyInOldRt(perms[i]), kept) << i;
  }
  EXPECT_EQ(entries(), 3u);
  for (oop p : perms) objSetMarked(p);
}

TEST_F(OldRtTest, ShrinkingReleasesSpareSegmentsAndEmptyingClearsEveryFlag) {
  std::vector<oop> perms;
  for (int i = 0; i < 2100; i++) {
    perms.push_back(permBytes(0));
    ASSERT_TRUE(registerInOldRt(perms.back()));
  }
  EXPECT_EQ(segments(), 3u);
  for (int i = 100; i < 2100; i++) objClearMarked(perms[i]);
  compactOldRt();
  EXPECT_EQ(entries(), 100u);
  EXPECT_EQ(segments(), 3u);  // the emptied segments stay as spares
  shrinkOldRt();
  EXPECT_EQ(segments(), 1u);
  EXPECT_EQ(entries(), 100u);
  for (oop p : perms) objSetMarked(p);
  EXPECT_TRUE(heapOk());

  for (int i = 100; i < 1500; i++) ASSERT_TRUE(registerInOldRt(perms[i]));
  emptyOldRt();
  EXPECT_EQ(segments(), 1u);
  EXPECT_EQ(entries(), 0u);
  for (oop p : perms) ASSERT_FALSE(objInOldRt(p));
  EXPECT_EQ(oopStackSegOf(oldRtOop)->next, oldRtOop);
}

// ---- Incremental marking ---------------------------------------------------------------------

TEST_F(OldRtTest, IncrementalMarkingResumesWithinItsLimitsAndDropsPermOnlyObjects) {
  std::vector<oop> referrers, referents, permOnly;
  for (int i = 0; i < 30; i++) {
    referents.push_back(oldBytes(4));
    referrers.push_back(permArray(1, nil));
    objStoreSlot(referrers.back(), 0, referents.back());
    if (i % 3 == 0) {
      permOnly.push_back(permArray(1, nil));
      ASSERT_TRUE(registerInOldRt(permOnly.back()));
    }
  }
  currentIncGCState = incMarking;
  prepareOldRtForIncMark();
  EXPECT_EQ(incMarkX, 0u);
  EXPECT_EQ(sysOop(oldRtOopX), oldRtOop);
  EXPECT_TRUE(objIsMarked(oldRtOop));

  bool finished = false, aborted = true;
  // Each perm array is 4 bytes: a 12-byte limit stops after three entries.
  EXPECT_EQ(incMarkOldRtEntries(false, unlimited, 12, &finished, &aborted), 3u);
  EXPECT_FALSE(finished);
  EXPECT_FALSE(aborted);
  memUIndex visited = 3;
  int steps = 0;
  while (!finished) {
    oopUInt n = incMarkOldRtEntriesNBL(7, &finished, &aborted);
    EXPECT_LE(n, 7u);
    ASSERT_FALSE(aborted);
    visited += memUIndex(n);
    ASSERT_LT(++steps, 20);
  }
  EXPECT_EQ(visited, 40u);
  for (oop r : referents) EXPECT_TRUE(objIsMarked(r));
  for (oop p : referrers) EXPECT_TRUE(objInOldRt(p) && objReallyInOldRt(p));
  for (oop p : permOnly) EXPECT_FALSE(objInOldRt(p) || objReallyInOldRt(p));
  EXPECT_EQ(entries(), 30u);
  // A further step finds the end at once.
  EXPECT_EQ(incMarkOldRtEntriesNBL(7, &finished, &aborted), 0u);
  EXPECT_TRUE(finished);
}

TEST_F(OldRtTest, MarkingVisitorMarksStrongOldReferentsOnly) {
  incWeakList = createOopStack();
  incEphemeronStack = createOopStack();
  delayingEphemerons = true;
  auto permClass = [&](q32 format) {
    oop c = permArray(3, nil);
    objSetSlotNoCheck(c, 2, oopFromInt(oopInt(format)));
    return c;
  };
  oop weakClass = permClass(fmtPointers | fmtIndexable | fmtWeak | 1);
  oop ephemeronClass = permClass(fmtPointers | fmtEphemeron | 2);
  oop strongRef = oldBytes(4), weakRef = oldBytes(4), key = oldBytes(4), value = oldBytes(4);

  oop weak = permArray(3, nil);
  oteOf(weak)->classOop = weakClass;
  objSetMiscBits(weak, isGCSpecialBit);
  objSetSlotNoCheck(weak, 0, strongRef);
  objSetSlotNoCheck(weak, 2, weakRef);
  oop ephemeron = permArray(2, nil);
  oteOf(ephemeron)->classOop = ephemeronClass;
  objSetMiscBits(ephemeron, isGCSpecialBit | isEphemeronNotWeakBit);
  objSetSlotNoCheck(ephemeron, 0, key);
  objSetSlotNoCheck(ephemeron, 1, value);
  oop permOnly = permArray(2, spaceKernel.trueObj);
  oop oldBody = permWithOldBody(3);

  struct Row { const char *what; oop obj; bool refers; };
  const Row rows[] = {
      {"weak object", weak, true},
      {"delayed ephemeron", ephemeron, true},
      {"perm referents only", permOnly, false},
      {"body in old space", oldBody, true},
  };
  for (const Row &r : rows) {
    bool aborted = false;
    EXPECT_EQ(incMarkPermObjRefs(r.obj, &aborted), r.refers) << r.what;
    EXPECT_FALSE(aborted) << r.what;
  }
  EXPECT_TRUE(objIsMarked(strongRef));
  EXPECT_FALSE(objIsMarked(weakRef));
  EXPECT_FALSE(objIsMarked(key));
  EXPECT_FALSE(objIsMarked(value));
  EXPECT_TRUE(oopOnOopStack(weak, incWeakList));
  EXPECT_TRUE(oopOnOopStack(ephemeron, incEphemeronStack));
  EXPECT_EQ(liveEntriesInOopStack(incWeakList), 1u);
  EXPECT_EQ(liveEntriesInOopStack(incEphemeronStack), 1u);

  // An ephemeron whose key is marked is traced like any object.
  objSetMarked(key);
  bool aborted = false;
  EXPECT_TRUE(incMarkPermObjRefs(ephemeron, &aborted));
  EXPECT_TRUE(objIsMarked(value));
  EXPECT_EQ(liveEntriesInOopStack(incEphemeronStack), 1u);
}

// ---- Without a table, and the checker ------------------------------------------------------------

// Binding a saved table: a second listing is dropped; an entry that names
// nothing refuses the table and leaves no flag set, whatever came before it.
TEST_F(OldRtTest, BindingDropsDuplicatesAndRefusesAnEntryNamingNothing) {
  resetRelocation();  // this heap was not loaded: relocation moves nothing
  oop a = permArray(1, nil), b = permArray(1, nil);
  struct Case { const char *what; std::vector<oop> saved; bool bound; };
  const Case cases[] = {
      {"duplicate", {a, b, a}, true},
      {"null entry", {a, b, 0}, false},
      {"immediate entry", {a, oopFromInt(7), b}, false},
      {"wild entry", {a, b, 0xfff00000}, false},
  };
  for (const Case &c : cases) {
    oop stack = oldRtOop;
    oopStackSeg *seg = oopStackSegOf(stack);
    for (oop o : {a, b}) objClearMiscBits(o, inOldRtBit);  // as a load leaves them
    seg->used = memIndex(c.saved.size());
    for (size_t i = 0; i < c.saved.size(); i++) seg->contents[i] = c.saved[i];
    cacheOldRtOop();
    assertsOn = 0;
    bool bound = initOldRt(false, false);
    assertsOn = 1;
    EXPECT_EQ(bound, c.bound) << c.what;
    if (bound) {
      EXPECT_EQ(entries(), 2u) << c.what;
      EXPECT_TRUE(objInOldRt(a) && objInOldRt(b)) << c.what;
    } else {
      EXPECT_EQ(oldRtOop, nonOop) << c.what;
      EXPECT_FALSE(objInOldRt(a) || objInOldRt(b)) << c.what;
    }
    oldRtOop = stack;
    seg->used = 0;
    for (oop o : {a, b}) objClearMiscBits(o, inOldRtBit);
  }
}

TEST_F(OldRtTest, WithoutATableSlot35HoldsNilAndTheCheckerWantsOne) {
  ExpectAssertReports expected;  // the reports are what is tested
  oop p = permArray(1, nil);
  oldRtOop = nonOop;
  cacheOldRtOop();
  EXPECT_EQ(sysOop(oldRtOopX), nil);
  EXPECT_TRUE(objReallyInOldRt(p));
  EXPECT_FALSE(registerInOldRt(p));
  EXPECT_FALSE(objInOldRt(p));
  EXPECT_FALSE(oldRtOk());  // perm space exists
  permSpaceExists = false;
  EXPECT_TRUE(oldRtOk());
  permSpaceExists = true;
  bool finished = false, aborted = false;
  EXPECT_EQ(incMarkOldRtEntriesNBL(5, &finished, &aborted), 0u);
  EXPECT_TRUE(finished);
}

TEST_F(OldRtTest, CheckerAcceptsASoundTableAndRejectsSeededFaults) {
  ExpectAssertReports expected;  // the reports are what is tested
  oop x = oldArray(1);
  std::vector<oop> perms;
  for (int i = 0; i < 1002; i++) {
    perms.push_back(permBytes(0));
    ASSERT_TRUE(registerInOldRt(perms.back()));
  }
  oop p = permArray(1, nil);
  objStoreSlot(p, 0, x);
  ASSERT_TRUE(oldRtOk());
  oopStackSeg *top = oopStackSegOf(oldRtOop);
  oop second = top->prev;
  struct Fault { const char *what; std::function<void()> seed, undo; };
  const Fault faults[] = {
      {"entry without its flag", [&] { objClearMiscBits(perms[500], inOldRtBit); },
       [&] { objSetMiscBits(perms[500], inOldRtBit); }},
      {"segment over full", [&] { oopStackSegOf(second)->used = 1001; },
       [&] { oopStackSegOf(second)->used = 1000; }},
      {"links disagree", [&] { oopStackSegOf(second)->prev = second; },
       [&] { oopStackSegOf(second)->prev = oldRtOop; }},
      {"table in new space", [&] { oldRtOop = nonOop + 4; }, [&, t = oldRtOop] { oldRtOop = t; }},
  };
  for (const Fault &f : faults) {
    f.seed();
    EXPECT_FALSE(oldRtOk()) << f.what;
    f.undo();
    EXPECT_TRUE(oldRtOk()) << f.what;
  }
}

}  // namespace
