// The scavenger on the real spaces: what survives and where it goes, the
// forwarding it leaves, the tenuring policies and their boundaries, the
// remembered tables as roots and how entries leave them, the fallbacks when
// future space, old space or the table is full, and the scavenge request.
#include "mman/scavengeFixture.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmPolicyPrims.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"

#include <algorithm>
#include <functional>

namespace {

class Scavenge : public ScavengeTest {
protected:
  // Objects in past space, in address order.
  static std::vector<oop> pastObjects() {
    writeNewSpaceSentinels();
    std::vector<oop> v;
    for (oop o = pastSpace.firstSlot; o < pastSpace.firstFreeSlot; o = getNextNewSpaceObj(o)) v.push_back(o);
    return v;
  }
  // An ordinary scavenge as the scavenge request runs it.
  void scavenge() {
    scavengeNewSpace();
    ASSERT_TRUE(heapChecks());
  }
};

TEST_F(Scavenge, SurvivorsAreCopiedWithTheirContentsAndTheDeadAreNot) {
  padEden();
  oop leaf = newObj(heap.byteArrayClass, 5, 0);
  memcpy(objBytePtr(leaf), "abcde", 5);
  oop longOne = newArray(600);  // a body of 2400 bytes behind its size word
  objSetSlotNoCheck(longOne, 599, leaf);
  oop large = allocInLargeSpace(heap.byteArrayClass, 3000, 0, 0);
  ASSERT_NE(large, nonOop);
  objBytePtr(large)[2999] = 7;
  q32 largeBody = objDataPtr(large);
  oop holder = newArray(3);
  objSetSlotNoCheck(holder, 0, longOne);
  objSetSlotNoCheck(holder, 1, large);
  objSetSlotNoCheck(holder, 2, oopFromInt(42));
  oop dead = newArray(2);
  objSetSlotNoCheck(dead, 0, leaf);
  setRoot(0, holder);

  scavenge();

  for (oop o : {leaf, longOne, large, holder}) EXPECT_TRUE(survived(o));
  EXPECT_FALSE(survived(dead));
  oop h = root(0);
  EXPECT_EQ(h, movedTo(holder));
  oop l = objSlot(h, 0), lg = objSlot(h, 1);
  EXPECT_EQ(objSlot(h, 2), oopFromInt(42));
  EXPECT_EQ(objDataSize(l), 2400u);
  EXPECT_EQ(objDataPtr(l), l + 16) << "the size word travels with the body";
  EXPECT_EQ(objSlot(l, 599), movedTo(leaf));
  EXPECT_EQ(memcmp(objBytePtr(objSlot(l, 599)), "abcde", 5), 0);
  EXPECT_EQ(objDataPtr(lg), largeBody) << "a large-space body never moves";
  EXPECT_EQ(objBytePtr(lg)[2999], 7);
  EXPECT_EQ(lsBlockForObj(lg) != 0, true);
  // Past space holds exactly the survivors, contiguous from its first slot.
  std::vector<oop> past = pastObjects();
  std::vector<oop> expected{movedTo(leaf), movedTo(longOne), movedTo(large), movedTo(holder)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(past, expected);
  EXPECT_EQ(past.front(), pastSpace.firstSlot);
  EXPECT_EQ(eden.firstFreeSlot, eden.firstSlot);
  EXPECT_EQ(numScavenges > 0, true);
}

TEST_F(Scavenge, UpdateNewObjRefFollowsSurvivorsAndReportsTheDead) {
  oop kept = newArray(1), lost = newArray(1);
  setRoot(0, kept);
  oop refs[3] = {kept, lost, 0};
  q32 keptBody = oteOf(kept)->ptr;
  scavengeInProgress = true;  // as the native-method update sees it, mid-scavenge
  copyAndForward(kept, false, false);
  refs[2] = movedTo(kept);
  EXPECT_TRUE(updateNewObjRef(&refs[0]));
  EXPECT_EQ(refs[0], movedTo(kept));
  EXPECT_FALSE(updateNewObjRef(&refs[1]));
  EXPECT_EQ(refs[1], lost);
  oop inFuture = refs[2];
  EXPECT_TRUE(updateNewObjRef(&refs[2]));
  EXPECT_EQ(refs[2], inFuture);
  // Finish the scavenge properly so the heap is sound again.
  futureSpace.firstFreeSlot = futureSpace.firstSlot;
  oteOf(kept)->ptr = keptBody;
  scavengeInProgress = false;
  scavenge();
}

TEST_F(Scavenge, TenureAgeBoundary) {
  // Survivors fill past space; the threshold decides how many are tenured.
  struct Case { const char *what; int extraSlots; bool firstTenured; };
  const Case cases[] = {{"exactly the threshold", 0, false}, {"one slot more", 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (q32 i = 0; i < 4; i++) setRoot(i, newArray(3));  // 4 objects of 6 slots each
    scavenge();
    memIndex used = memIndex(slotsUsed(pastSpace));
    setTenureThreshold(used - c.extraSlots);
    ASSERT_EQ(root(0), pastSpace.firstSlot);
    scavenge();
    EXPECT_EQ(objIsNew(root(0)), !c.firstTenured);
    EXPECT_TRUE(objIsNew(root(3)));
    for (q32 i = 0; i < 4; i++) setRoot(i, heap.nil);
    scavenge();
    scavenge();
  }
}

TEST_F(Scavenge, TenuringCriteria) {
  oop owned = oldArray(1);
  oop cls = heap.makeClass("Probe", heap.objectClass, fmtPointers | 1);
  struct Case {
    const char *what;
    std::function<bool()> run;
    bool instanceTenured, ownerTenured, designatedTenured, plainTenured;
  };
  oop instance = 0, owner = 0, designated = 0, plain = 0;
  auto make = [&] {
    instance = newObj(cls, 4);
    owner = newArray(1);
    objSetSlotNoCheck(owner, 0, owned);
    designated = newArray(1);
    plain = newArray(1);
    setRoot(0, instance);
    setRoot(1, owner);
    setRoot(2, designated);
    setRoot(3, plain);
  };
  const Case cases[] = {
      {"everyone", [] { return scavengeTenuringEveryone(); }, true, true, true, true},
      {"instances", [&] { return scavengeTenuringInstancesOf(cls); }, true, false, false, false},
      {"owners", [&] { return scavengeTenuringOwnersOf(owned); }, false, true, false, false},
      {"designated", [&] { return scavengeTenuringTheseObjs(designated, 0); }, false, false, true, false},
      {"flush new space", [] { return flushNewSpace(); }, true, true, true, true},
      {"flush eden", [] { return flushEden(); }, false, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make();
    ASSERT_TRUE(c.run());
    EXPECT_TRUE(heapChecks());
    EXPECT_EQ(!objIsNew(root(0)), c.instanceTenured);
    EXPECT_EQ(!objIsNew(root(1)), c.ownerTenured);
    EXPECT_EQ(!objIsNew(root(2)), c.designatedTenured);
    EXPECT_EQ(!objIsNew(root(3)), c.plainTenured);
    EXPECT_EQ(objSlot(root(1), 0), owned);
  }
}

TEST_F(Scavenge, LargeSpaceShortageTenuresLargeObjectsOnlyUntilEnough) {
  oop a = allocInLargeSpace(heap.byteArrayClass, 400, 0, 0), b = allocInLargeSpace(heap.byteArrayClass, 400, 0, 0);
  ASSERT_NE(a, nonOop);
  ASSERT_NE(b, nonOop);
  setRoot(0, a);
  setRoot(1, b);
  memIndex saved = largeSpace.lowSpaceThreshold;
  largeSpace.lowSpaceThreshold = largeSpace.freeSlots + 50;  // 50 slots short: one object of 100 is enough
  scavenge();
  largeSpace.lowSpaceThreshold = saved;
  EXPECT_NE(objIsNew(root(0)), objIsNew(root(1))) << "exactly one of the two is tenured";
  // A large object is never tenured by age.
  q32 newOne = objIsNew(root(0)) ? 0 : 1;
  setTenureThreshold(0);
  scavenge();
  EXPECT_TRUE(objIsNew(root(newOne)));
}

TEST_F(Scavenge, NewClassIsTenuredWhenItsFirstInstanceIsScanned) {
  padEden();
  oop cls = newArray(3);  // a class object made in new space
  objSetSlotNoCheck(cls, 0, heap.objectClass);
  objSetSlotNoCheck(cls, 2, oopFromInt(fmtPointers | 1));
  oop instance = newObj(cls, 4);
  setRoot(0, instance);
  scavenge();
  EXPECT_TRUE(objIsNew(root(0))) << "the instance is copied";
  oop newCls = objClassTag(root(0));
  EXPECT_FALSE(objIsNew(newCls)) << "its class is tenured";
  EXPECT_EQ(newCls, movedTo(cls));
  EXPECT_FALSE(objInRt(newCls)) << "registered when tenured, dropped once its old referents were scanned";
}

TEST_F(Scavenge, RememberedEntriesLeaveWhenTheirReferentsAreTenuredAndStayOtherwise) {
  oop oldA = oldArray(1), oldB = oldArray(1);
  objStoreSlot(oldA, 0, newArray(1));
  objStoreSlot(oldB, 0, newArray(1));
  ASSERT_TRUE(objInRt(oldA) && objInRt(oldB));
  ASSERT_TRUE(scavengeTenuringOwnersOf(heap.nil));  // every Array holds nil: all tenured
  EXPECT_FALSE(objIsNew(objSlot(oldA, 0)));
  EXPECT_FALSE(objInRt(oldA)) << "nothing new is left to remember";
  objStoreSlot(oldA, 0, newArray(1));
  scavenge();
  EXPECT_TRUE(objIsNew(objSlot(oldA, 0)));
  EXPECT_TRUE(objInRt(oldA));
}

TEST_F(Scavenge, PermReferrerOfATenuredObjectEntersTheOldRememberedTable) {
  // A perm clone of the Array class, so that its instance refers to no old
  // object until the scavenge tenures its referent.
  oop permArray = heap.obj(fixturePerm, objClassTag(heap.arrayClass), objDataSize(heap.arrayClass), true, 1);
  memcpy(objBytePtr(permArray), objBytePtr(heap.arrayClass), objDataSize(heap.arrayClass));
  ASSERT_TRUE(registerInOldRt(permArray));
  oop perm = heap.obj(fixturePerm, permArray, 4, true, oopFromInt(0));
  objStoreSlot(perm, 0, newArray(1));
  ASSERT_TRUE(objInRt(perm));
  ASSERT_FALSE(objInOldRt(perm));
  ASSERT_TRUE(scavengeTenuringEveryone());
  EXPECT_TRUE(objIsOld(objSlot(perm, 0)));
  EXPECT_TRUE(objInOldRt(perm));
  EXPECT_FALSE(objInRt(perm));
  EXPECT_TRUE(heapChecks());
}

TEST_F(Scavenge, FullFutureSpaceTenuresAndFullTableCopies) {
  // Future space with room for one small object only: the rest is tenured.
  q32 savedBoundary = futureSpace.boundary;
  futureSpace.boundary = futureSpace.firstSlot + 12 + 8;
  for (q32 i = 0; i < 3; i++) setRoot(i, newArray(2));
  scavenge();
  int kept = 0;
  for (q32 i = 0; i < 3; i++) kept += objIsNew(root(i));
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(pastSpace.firstFreeSlot, pastSpace.boundary) << "the copy that ends at the boundary fits";
  pastSpace.boundary = savedBoundary;

  // A remembered table that cannot take the tenured objects: they are
  // copied instead, whatever the criterion asked.
  oop pointers = newArray(1), bytes = newObj(heap.byteArrayClass, 8, 0);
  setRoot(0, pointers);
  setRoot(1, bytes);
  ASSERT_TRUE(registerInRt(sysOop(finalQueueOopX)));  // the queue keeps its entry in the weak partition
  q32 savedRt = rt.boundary;
  rt.boundary = rt.warningThreshold = rt.firstFreeSlot;
  EXPECT_FALSE(flushNewSpace()) << "a survivor is left in past space";
  rt.boundary = savedRt;
  setRtWarningThreshold();
  EXPECT_TRUE(objIsNew(root(0))) << "a pointer object needs the table to be tenured";
  EXPECT_FALSE(objIsNew(root(1))) << "a byte object does not";
  EXPECT_TRUE(heapChecks());
}

TEST_F(Scavenge, RequestSixIsPostedAgainWhileTheTableWantsToShrink) {
  setRequest(scavengeRequest);
  scavenge();
  EXPECT_FALSE(isRequested(scavengeRequest));
  tenureToShrinkRememberedTable = true;
  setRequest(scavengeRequest);
  ASSERT_TRUE(flushEden());  // another criterion leaves the flag set
  EXPECT_TRUE(isRequested(scavengeRequest));
  scavenge();  // the reference-count scavenge clears it
  EXPECT_FALSE(tenureToShrinkRememberedTable);
  EXPECT_FALSE(isRequested(scavengeRequest));
}

TEST_F(Scavenge, LowSpaceIsRequestedWhenFreeOldSpaceFallsBelowTheLimit) {
  q32 saved = lowSpaceLimit;
  struct Case { const char *what; q32 limitBytes; bool requested; };
  const Case cases[] = {
      {"disarmed", 0, false},
      {"well within", 4 * 16, false},
      {"more than old space holds", 4 * (slotsFreeInOldSpaceMinusReserve() + 1000), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clearAllRequests();
    lowSpaceLimit = c.limitBytes;
    scavenge();
    EXPECT_EQ(isRequested(lowSpaceRequest), c.requested);
  }
  lowSpaceLimit = saved;
}

TEST_F(Scavenge, ReferenceCountTenuring) {
  // One entry: no count qualifies, nothing is tenured by count.
  setRoot(0, newArray(1));
  tenureToShrinkRememberedTable = true;
  EXPECT_EQ(rt.firstFreeSlot - rt.firstSlot, 4u);
  scavenge();
  EXPECT_TRUE(objIsNew(root(0)));

  // Four entries, three referring to a shared object and one to its own:
  // the shared one has the highest count and is tenured, the other copied.
  oop shared = newArray(1), single = newArray(1);
  oop holders[4];
  for (oop &h : holders) h = oldArray(2);
  for (int i = 0; i < 3; i++) objStoreSlot(holders[i], 0, shared);
  objStoreSlot(holders[3], 0, single);
  setRoot(0, heap.nil);
  tenureToShrinkRememberedTable = true;
  scavenge();
  EXPECT_FALSE(objIsNew(objSlot(holders[0], 0)));
  EXPECT_TRUE(objIsNew(objSlot(holders[3], 0)));
  EXPECT_FALSE(objInRt(holders[0]));
  EXPECT_TRUE(objInRt(holders[3]));
  EXPECT_EQ(objMisc(objSlot(holders[3], 0)) & refCountMask, 0u) << "the borrowed bits are cleared";
}

}  // namespace
