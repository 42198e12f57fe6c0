// Two-way become: every pair of space classes, what stays with the oop and
// what moves with the contents, block ownership in large and fixed space,
// new space staying walkable, the exchange with itself, failure without
// room, and the primitives' refusals and retry.
#include "mman/garbageFixture.h"
#include "mman/mmBecome.h"
#include "support/nmFakes.h"
#include "tran/nmZone.h"
#include "mman/mmIncMark.h"
#include "mman/mmIncGC.h"

#include <string>
#include <vector>

namespace {

// Builds objects in different kinds of storage, exchanges them with becomeDispatch, tryBecome or
// the primitives, and compares snapshots taken before and after. Contents must cross over while
// Identity stays with the oop. Objects that have to outlive a scavenge or a collection sit in the
// fixture's roots and are read back from there, since both can change an oop. The later tests turn
// to incremental marking and to the one-way exchange of primitive 108, which redirects references
// and leaves the target's contents alone.
enum Where { inOld, inNew, inPerm, taggedNew, taggedOld };
const char *whereName[] = {"old", "new", "perm", "tagged new", "tagged old"};

// What an object holds, read back to compare before and after.
struct Contents {
  oop cls;
  q32 bytes;
  q32 shape;  // hasPtrs, isEphemeronNotWeak, isGCSpecial
  // The words are compared raw, references included, so two snapshots are comparable only if no
  // referenced object moved between them.
  std::vector<q32> words;
  bool operator==(const Contents &) const = default;
};
// What belongs to the oop.
struct Identity {
  q32 bits;  // hash, isImmutable, isMarked, inRt, inOldRt
  bool operator==(const Identity &) const = default;
};

// Adds to the collector's fixture a byte class and the second registered temporary slot, and
// starts the become primitives. Its helpers build an object in a chosen place and take its
// snapshots.
class Become : public GarbageTest {
protected:
  oop byteClass = 0;
  int savedTemp2 = -1;

  void SetUp() override {
    GarbageTest::SetUp();
    byteClass = heap.makeClass("Bytes", heap.objectClass, fmtIndexable);
    // A global collection compacts the object table, so the class oop has to be kept alive and
    // refreshed through the fixture.
    track(&byteClass);
    // The slot index is a global that outlives this heap, so the old value is kept for TearDown.
    savedTemp2 = temp2RegisteredOopX;
    temp2RegisteredOopX = allocSysOopSlot();
    initBecomePrims();
  }
  void TearDown() override {
    temp2RegisteredOopX = savedTemp2;
    GarbageTest::TearDown();
  }

  // An object in [w] with recognisable contents: a pointer object of
  // [slots] slots, or for tagged objects a byte body of [bytes].
  oop make(Where w, int id, q32 slots) {
    oop o = 0;
    switch (w) {
    // A cell has two slots, whatever [slots] asks for.
    case inOld: o = cell(fixtureOld, id, heap.nil); break;
    case inNew: o = newObj(heap.arrayClass, 4 * slots); break;
    // Perm objects made after the fixture's SetUp have to be marked by hand to match the rest of
    // perm space.
    case inPerm: o = heap.ptrObj(fixturePerm, heap.arrayClass, slots); objSetMarked(o); break;
    // Adding the id to the size gives tagged objects different sizes as well as different first
    // bytes.
    case taggedNew: o = allocInLargeSpace(byteClass, 3000 + id, 0, 0); break;
    case taggedOld: {
      o = allocInFixedSpace(byteClass, 100 + id, 0, 0);
      // The last root keeps the object alive through the scavenge and receives its new oop, as
      // tenuring turns a new object into an old one with another oop. The local variable is stale
      // until it is read back.
      setRoot(rootSlots - 1, o);
      EXPECT_TRUE(scavengeTenuringTheseObjs(o, o));
      o = root(rootSlots - 1);
      EXPECT_FALSE(objIsNew(o));
      setRoot(rootSlots - 1, heap.nil);
      break;
    }
    }
    if (objHasPtrs(o)) objStoreSlot(o, 0, oopFromInt(id));
    else objBytePtr(o)[0] = q8(id);
    // Called for its effect, as the answer is dropped: the hash should be in place before identity
    // reads the hash bits.
    getObjHash(o);
    return o;
  }
  static Contents contents(oop o) {
    Contents c{objClassTag(o), objDataSize(o), objMisc(o) & (hasPtrsBit | isEphemeronNotWeakBit | isGCSpecialBit), {}};
    // Rounds up to whole words, so the padding is compared as well: 101 bytes give 26 words.
    for (q32 i = 0; i < (c.bytes + 3) / 4; i++) c.words.push_back(objOopPtr(o)[i]);
    return c;
  }
  static Identity identity(oop o) {
    return {objMisc(o) & (hashMask | isImmutableBit | isMarkedBit | inRtBit | inOldRtBit)};
  }
  static bool ownsBlock(oop o) {
    // Only data in large space has a block to look up. After an exchange the block must be found
    // from the oop that now holds the data; for other objects there is nothing to check.
    if (objDataInLargeSpace(o)) return lsBlockForObj(o) != 0;
    return true;
  }
};

TEST_F(Become, EveryPairOfSpacesExchangesContentsAndKeepsIdentities) {
  const Where all[] = {inOld, inNew, inPerm, taggedNew, taggedOld};
  int id = 1;
  for (Where a : all)
    for (Where b : all) {
      SCOPED_TRACE(std::string(whereName[a]) + " with " + whereName[b]);
      // The first object must be rooted before the second is made. Both oops are read only after
      // that, when the scavenge inside make can no longer change them.
      setRoot(0, make(a, id++, 3));
      setRoot(1, make(b, id++, 5));  // making a tagged old object scavenges
      oop o1 = root(0), o2 = root(1);
      // A tagged new object counts as new although its body lies in large space.
      ASSERT_EQ(objIsNew(o1), a == inNew || a == taggedNew);
      // Makes the two identities differ, so an immutable bit that travelled with the contents
      // would be seen. It also shows that becomeDispatch does not test for immutability.
      objSetImmutable(o1, true);
      Contents c1 = contents(o1), c2 = contents(o2);
      Identity i1 = identity(o1), i2 = identity(o2);
      ASSERT_EQ(becomeDispatch(o1, o2), 1);
      EXPECT_EQ(contents(o1), c2);
      EXPECT_EQ(contents(o2), c1);
      Identity j1 = identity(o1), j2 = identity(o2);
      // Registrations may be added (the receiving entry is remembered).
      EXPECT_EQ(j1.bits & ~(inRtBit | inOldRtBit), i1.bits & ~(inRtBit | inOldRtBit));
      EXPECT_EQ(j2.bits & ~(inRtBit | inOldRtBit), i2.bits & ~(inRtBit | inOldRtBit));
      // A registration that was there before must still be there; a bit that was clear may have
      // been set.
      EXPECT_EQ(j1.bits & (inRtBit | inOldRtBit) & i1.bits, i1.bits & (inRtBit | inOldRtBit));
      EXPECT_TRUE(ownsBlock(o1));
      EXPECT_TRUE(ownsBlock(o2));
      objSetImmutable(o1, false);
      EXPECT_TRUE(heapChecks());
      EXPECT_TRUE(largeSpaceOk(true));
      EXPECT_TRUE(fixedSpaceOk(true));
      // New space is emptied and both roots dropped before the collection, so one pair's objects
      // do not pile up for the next.
      ASSERT_TRUE(flushNewSpace());
      setRoot(0, heap.nil);
      setRoot(1, heap.nil);
      ASSERT_TRUE(collect());
    }
}

TEST_F(Become, AnObjectExchangedWithItselfStaysAsItWasWithoutCopies) {
  for (Where w : {inOld, inNew, inPerm, taggedNew, taggedOld}) {
    SCOPED_TRACE(whereName[w]);
    oop o = make(w, 7, 4);
    Contents c = contents(o);
    Identity i = identity(o);
    // If neither free pointer moves, no copy was made in eden or old space.
    q32 edenFree = eden.firstFreeSlot, oldFree = oldSpace.firstFreeSlot;
    ASSERT_EQ(becomeDispatch(o, o), 1);
    EXPECT_EQ(contents(o), c);
    EXPECT_EQ(identity(o), i);
    EXPECT_EQ(eden.firstFreeSlot, edenFree);
    EXPECT_EQ(oldSpace.firstFreeSlot, oldFree);
    EXPECT_TRUE(ownsBlock(o));
    EXPECT_TRUE(heapChecks());
  }
}

TEST_F(Become, SkipWordsKeepNewSpaceWalkable) {
  oop empty = newObj(heap.arrayClass, 0);
  oop big = newObj(byteClass, 3000, 0);
  setRoot(0, empty);
  setRoot(1, big);
  // Both oops are new, so this is also the address of the header, needed to look at the abandoned
  // body.
  q32 bigEntry = big;
  ASSERT_EQ(becomeDispatch(empty, big), 1);
  // The body of 3000 bytes is 750 words, and its overflow size word makes 751. As a SmallInteger
  // that is 751 * 4 + 3 = 3007, and it tells a walk how far to skip.
  EXPECT_EQ(*hostPtrTo<q32>(bigEntry + 12), 3007u);  // SmallInteger 751 over the size word
  EXPECT_EQ(objDataSize(empty), 3000u);
  EXPECT_EQ(objDataSize(big), 0u);
  EXPECT_TRUE(newSpaceOk(true));
  int seen = 0;
  writeNewSpaceSentinels();
  // Each of the two headers must be met exactly once. With a wrong skip count the walk would land
  // inside the old body and take its bytes for a header.
  for (oop o = eden.firstSlot; o < eden.firstFreeSlot; o = getNextNewSpaceObj(o))
    if (o == empty || o == big) seen++;
  EXPECT_EQ(seen, 2);
}

TEST_F(Become, BigByteBodiesLeaveOldSpaceForLargeSpace) {
  struct Case {
    const char *what;
    q32 bytes;
    bool ptrs;
    bool toLargeSpace;
  };
  // Size alone does not decide: 2000 bytes move to large space, but the same size in pointers does
  // not, and neither does a byte body of 1024.
  for (Case c : {Case{"2000 bytes", 2000, false, true}, Case{"2000 bytes of pointers", 2000, true, false},
                 Case{"1024 bytes", 1024, false, false}}) {
    SCOPED_TRACE(c.what);
    oop old = allocInOldSpace(c.ptrs ? heap.arrayClass : byteClass, oopInt(c.bytes), c.ptrs ? hasPtrsBit : 0,
                              c.ptrs ? heap.nil : 0, false);
    oop young = cell(fixtureNew, 1, heap.nil);
    setRoot(0, old);
    setRoot(1, young);
    ASSERT_EQ(becomeDispatch(old, young), 1);
    EXPECT_EQ(objDataInLargeSpace(young), c.toLargeSpace);
    EXPECT_EQ(objDataSize(young), c.bytes);
    EXPECT_TRUE(ownsBlock(young));
    EXPECT_EQ(cellId(old), 1);
    // The old oop now holds what came from new space, so it has to be remembered.
    EXPECT_TRUE(objInRt(old));
    EXPECT_TRUE(heapChecks());
    EXPECT_TRUE(largeSpaceOk(true));
  }
}

TEST_F(Become, WithoutRoomNeitherObjectChanges) {
  oop old = cell(fixtureOld, 1, heap.nil), young = cell(fixtureNew, 2, heap.nil);
  setRoot(0, old);
  setRoot(1, young);
  std::vector<oop> fill;
  // Descending sizes let the smaller requests use up what the larger ones leave. The request for 0
  // bytes still needs a header, so the loop ends when not even that fits.
  for (q32 bytes : {4000u, 400u, 40u, 4u, 0u})
    for (oop f; (f = allocInNewSpace(byteClass, bytes, 0, 0)) != nonOop;) fill.push_back(f);
  // Clears a scavenge request that filling the space may have raised.
  clearRequest(scavengeRequest);
  Contents c1 = contents(old), c2 = contents(young);
  // Room has to be found before anything is exchanged, as a failure halfway would leave the two
  // objects mixed.
  EXPECT_EQ(becomeDispatch(old, young), 0);
  EXPECT_EQ(contents(old), c1);
  EXPECT_EQ(contents(young), c2);
  EXPECT_TRUE(heapChecks());

  // The primitive makes room by tenuring both and succeeds.
  PrimOutcome r = callPrimitive(72, old, {young});
  EXPECT_FALSE(r.failed);
  // Tenuring changed the oop of the young object, so the answer is compared with the root and not
  // with the stale local.
  EXPECT_EQ(r.answer, root(1));
  EXPECT_FALSE(objIsNew(root(1)));
  EXPECT_EQ(cellId(root(0)), 2);
  EXPECT_EQ(cellId(root(1)), 1);
  EXPECT_TRUE(heapChecks());
}

TEST_F(Become, PrimitivesRefuseWhatCannotBeExchanged) {
  oop a = cell(fixtureOld, 1, heap.nil), b = cell(fixtureOld, 2, heap.nil);
  oop frozen = cell(fixtureOld, 3, heap.nil);
  objSetImmutable(frozen, true);
  oop hybrid = cell(fixtureOld, 4, heap.nil);
  struct Case {
    const char *what;
    q32 prim;
    oop rcvr;
    std::vector<oop> args;
    int entry;
  };
  std::vector<Case> cases = {
      {"72 SmallInteger receiver", 72, oopFromInt(3), {a}, primErrBadReceiver},
      {"72 Character argument", 72, a, {oopFromChar(65)}, primErrBadArgument},
      {"72 hybrid-context receiver", 72, hybrid, {a}, primErrBadReceiver},
      {"72 immutable receiver", 72, frozen, {a}, primErrImmutable},
      {"72 immutable argument", 72, a, {frozen}, primErrImmutable},
      {"172 SmallInteger first", 172, a, {oopFromInt(1), b}, primErrBadArgument},
      {"172 hybrid second", 172, a, {b, hybrid}, primErrBadArgument},
      {"172 immutable", 172, a, {frozen, b}, primErrImmutable},
      {"72 nil receiver", 72, heap.nil, {a}, primErrBadReceiver},
      {"72 true argument", 72, a, {heap.trueObj}, primErrBadArgument},
      {"108 nil receiver", 108, heap.nil, {a}, primErrBadReceiver},
      {"108 false receiver", 108, heap.falseObj, {oopFromInt(0)}, primErrBadReceiver},
  };
  // The table already holds this oop, so changing the class field now turns its rows into
  // hybrid-context cases. The real class must be back before heapChecks.
  oteOf(hybrid)->classOop = hybridMethodContextTag;
  for (const Case &c : cases) {
    PrimOutcome r = call(c.prim, c.rcvr, c.args);
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_EQ(r.error, primErrorEntry(c.entry)) << c.what;
    // A refused call must leave the shared receiver as it was, since the following rows use it
    // again.
    EXPECT_EQ(cellId(a), 1) << c.what;
  }
  oteOf(hybrid)->classOop = cellClass;

  PrimOutcome r = callPrimitive(172, oopFromInt(9), {a, b});  // the receiver is not looked at
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, b);
  EXPECT_EQ(cellId(a), 2);
  EXPECT_EQ(tryBecome(frozen, a), 1);  // no immutability test
  EXPECT_TRUE(objIsImmutable(frozen));
  EXPECT_FALSE(objIsImmutable(a));
  // Primitive 172 gave a the id 2, and this exchange passes it on to frozen, while the immutable
  // bit stays with its oop.
  EXPECT_EQ(cellId(frozen), 2);
  EXPECT_EQ(tryBecome(oopFromInt(1), a), 0);
  objSetImmutable(frozen, false);
  EXPECT_TRUE(heapChecks());
}

TEST_F(Become, AMarkedByteObjectReceivingPointersIsScannedWhileMarking) {
  oop bytes = allocInOldSpace(byteClass, 8, 0, 0, false);
  oop holder = cell(fixtureOld, 1, heap.nil);
  oop referent = cell(fixtureOld, 2, heap.nil);
  objStoreSlot(holder, 1, referent);
  setRoot(0, bytes);
  // Starts a marking cycle but must not finish it, since the exchange has to happen in the middle.
  ASSERT_TRUE(incMarkSweep(false, 0, maxOopUInt) || incGCIsMarking());
  ASSERT_TRUE(incGCIsMarking());
  // A marked object without pointers gives the marker no reason to come back to it. After the
  // exchange it is the only path from the roots to the referent.
  objSetMarked(bytes);
  ASSERT_EQ(becomeDispatch(bytes, holder), 1);  // bytes now holds the pointer to the referent
  // Without this push the referent would stay unmarked and be swept at the end of the cycle.
  EXPECT_TRUE(oopOnIncMarkStack(bytes));
  while (!incMarkSweep(false, maxOopUInt, maxOopUInt)) {
  }
  EXPECT_EQ(cellId(cellRef(root(0))), 2);
  EXPECT_TRUE(heapChecks());
}

TEST_F(Become, OneWayBecomeReplacesEveryReference) {
  oop target = cell(fixtureOld, 1, heap.nil);
  oop replacement = cell(fixtureNew, 2, heap.nil);
  oop oldHolder = cell(fixtureOld, 3, target);
  oop newHolder = cell(fixtureNew, 4, target);
  oop permHolder = heap.ptrObj(fixturePerm, cellClass, 2);
  objSetMarked(permHolder);
  objStoreSlot(permHolder, 1, target);
  oop frozen = cell(fixtureOld, 5, target);
  objSetImmutable(frozen, true);
  // The holders stand for old, new and perm space and for an immutable object; each must have its
  // reference replaced.
  for (q32 i = 0; i < 4; i++) setRoot(i, std::vector<oop>{oldHolder, newHolder, permHolder, frozen}[i]);
  setRoot(4, replacement);
  PrimOutcome r = callPrimitive(108, target, {replacement});
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, replacement);
  for (oop h : {oldHolder, newHolder, permHolder, frozen}) EXPECT_EQ(cellRef(h), replacement);
  // The replacement is new, so the old and perm holders that now refer to it must be in the
  // remembered table.
  EXPECT_TRUE(objInRt(oldHolder));
  EXPECT_TRUE(objInRt(permHolder));
  EXPECT_EQ(cellId(target), 1);  // the target itself is untouched
  // The temporary slots are roots, so an oop left in them would keep its object alive.
  EXPECT_EQ(sysOop(temp1RegisteredOopX), heap.nil);
  EXPECT_EQ(sysOop(temp2RegisteredOopX), heap.nil);
  objSetImmutable(frozen, false);
  EXPECT_TRUE(heapChecks());

  // An immediate replaces an object of no named fields, not one whose
  // class's methods, running on it, read its fields; an immediate receiver
  // is refused; the receiver as its own argument changes nothing.
  r = callPrimitive(108, replacement, {oopFromInt(7)});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, primErrorEntry(primErrGeneral));
  EXPECT_EQ(cellRef(oldHolder), replacement);
  oop array = heap.array(fixtureOld, 1);
  objStoreSlot(oldHolder, 1, array);
  setRoot(4, array);
  r = callPrimitive(108, array, {oopFromInt(7)});
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(cellRef(oldHolder), oopFromInt(7));
  // The roots Array is a holder like any other and is rewritten too.
  EXPECT_EQ(root(4), oopFromInt(7));
  r = callPrimitive(108, oopFromInt(7), {oldHolder});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, primErrorEntry(primErrBadReceiver));
  r = callPrimitive(108, oldHolder, {oldHolder});
  EXPECT_EQ(r.answer, oldHolder);
  EXPECT_EQ(root(0), oldHolder);
  EXPECT_TRUE(heapChecks());
}

// Native code embedding the target is freed (here a native method whose
// compiled method holds it as a literal); other native code stays.
TEST_F(Become, OneWayBecomeFreesTheNativeCodeThatEmbedsTheTarget) {
  oop target = cell(fixtureOld, 1, heap.nil);
  oop replacement = cell(fixtureOld, 2, heap.nil);
  oop embedding = heap.array(fixtureOld, 1);
  // The Array plays the compiled method, with the target as its literal in slot 0.
  objSetSlotNoCheck(embedding, 0, target);
  oop other = heap.array(fixtureOld, 1);
  for (q32 i = 0; i < 4; i++) setRoot(i, std::vector<oop>{target, replacement, embedding, other}[i]);
  nMethod *stale = fakeNMethod(16, {pcMapStartMarker});
  chainIntoTable(stale, embedding);
  nMethod *kept = fakeNMethod(16, {pcMapStartMarker});
  chainIntoTable(kept, other);
  PrimOutcome r = callPrimitive(108, target, {replacement});
  EXPECT_FALSE(r.failed);
  // The native code has the old oop built in, so it cannot simply go on running. The method itself
  // stays and has its literal replaced.
  EXPECT_TRUE(nmIsFree(stale));
  EXPECT_FALSE(nmIsFree(kept));
  EXPECT_EQ(objSlot(embedding, 0), replacement);
  EXPECT_TRUE(heapChecks());
}

}  // namespace
