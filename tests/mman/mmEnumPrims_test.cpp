// Enumeration: the criteria handed to the searches, and the argument checks
// the primitives make before they touch the heap.
#include "mman/mmEnumPrims.h"
#include "mman/primsFixture.h"
#include <algorithm>

// Checks the searches for instances, for owners and for objects of any kind, first through the
// predicates that judge a single object and then through the numbered primitives. The fixture
// registers the primitives and lends them a fresh temporary root slot, which the search for
// several classes must leave nil. Where an object lives matters: the one-at-a-time searches pass
// over new space, while the all-at-once ones include new objects but may move them. Handles to new
// objects therefore have to be read again from a root after such a call.
class PrimsEnum : public PrimsTest {
protected:
  void SetUp() override {
    PrimsTest::SetUp();
    initEnumerationPrims();
    // Start-up hands out the temporary root slots first.
    savedTemp1 = temp1RegisteredOopX;
    temp1RegisteredOopX = allocSysOopSlot();
  }
  void TearDown() override {
    // The slot index is a global that outlives this heap, so the earlier value goes back before
    // the base class tears the heap down.
    temp1RegisteredOopX = savedTemp1;
    PrimsTest::TearDown();
  }
  int savedTemp1 = -1;
};

TEST_F(PrimsEnum, InstanceCriteria) {
  oop array = arrayOf({});
  // A hybrid context carries a tag in its class word instead of a class. The plain class test
  // therefore misses it, and only the context-aware test maps the tag to the context class.
  oop hybrid = heap.ptrObj(fixtureNew, hybridMethodContextTag, 6);
  oop blockHybrid = heap.ptrObj(fixtureNew, hybridBlockContextTag, 6);
  oop stable = heap.ptrObj(fixtureNew, heap.methodContextClass, 6);
  oop classes = arrayOf({heap.pointClass, heap.methodContextClass});
  EXPECT_TRUE(objIsInstanceOf(heap.arrayClass, array));
  EXPECT_FALSE(objIsInstanceOf(heap.methodContextClass, hybrid));
  EXPECT_TRUE(objIsInstanceOfContextClass(heap.methodContextClass, hybrid));
  EXPECT_TRUE(objIsInstanceOfContextClass(heap.methodContextClass, stable));
  EXPECT_FALSE(objIsInstanceOfContextClass(heap.methodContextClass, blockHybrid));
  EXPECT_TRUE(objIsInstanceOfContextClass(heap.blockContextClass, blockHybrid));
  // The search for any of several classes must recognise hybrids too: this one matches through the
  // method context class in the list.
  EXPECT_TRUE(objIsInstanceOfAny(classes, hybrid));
  EXPECT_TRUE(objIsInstanceOfAny(classes, heap.ptrObj(fixtureNew, heap.pointClass, 2)));
  EXPECT_FALSE(objIsInstanceOfAny(classes, array));
  EXPECT_TRUE(objIsActive(nil(), array));
}

TEST_F(PrimsEnum, OwnersAndStrongOwners) {
  oop x = arrayOf({});
  oop holder = arrayOf({I(1), x});
  oop classHolder = heap.ptrObj(fixtureNew, x, 0);  // the class word does not count
  oop bytesObj = bytes(heap.byteArrayClass, {0, 0, 0, 0});
  std::memcpy(objBytePtr(bytesObj), &x, 4);  // a byte object never owns
  oop weak = heap.ptrObj(fixtureNew, heap.weakArrayClass, 2);
  objSetMiscBits(weak, isGCSpecialBit);
  objSetSlotNoCheck(weak, 1, x);
  // Slot 0 of an ephemeron is its key and slot 1 its value. A reference from the key alone makes
  // an owner but not a strong one; the same object in the value slot makes it strong.
  oop ephemeronKeyOnly = heap.ptrObj(fixtureNew, heap.ephemeronClass, 2);
  objSetMiscBits(ephemeronKeyOnly, isGCSpecialBit | isEphemeronNotWeakBit);
  objSetSlotNoCheck(ephemeronKeyOnly, 0, x);
  oop ephemeronBoth = heap.ptrObj(fixtureNew, heap.ephemeronClass, 2);
  objSetMiscBits(ephemeronBoth, isGCSpecialBit | isEphemeronNotWeakBit);
  objSetSlotNoCheck(ephemeronBoth, 0, x);
  objSetSlotNoCheck(ephemeronBoth, 1, x);
  // The reference sits in slot 6 of 7, the last one, so a scan that stopped short in a hybrid
  // context would miss it.
  oop hybrid = heap.ptrObj(fixtureNew, hybridBlockContextTag, 7);
  objSetSlotNoCheck(hybrid, 6, x);
  struct Owner {
    const char *what;
    oop obj;
    bool owns, strongly;
  };
  const Owner owners[] = {
      {"array slot", holder, true, true},
      {"class word", classHolder, false, false},
      {"byte object", bytesObj, false, false},
      {"weak slot", weak, true, false},
      {"ephemeron key", ephemeronKeyOnly, true, false},
      {"ephemeron key and value", ephemeronBoth, true, true},
      {"hybrid context slot", hybrid, true, true},
  };
  for (const Owner &o : owners) {
    EXPECT_EQ(oopInObj(x, o.obj), o.owns) << o.what;
    EXPECT_EQ(strongOopInObj(x, o.obj), o.strongly) << o.what;
  }
}

// The argument checks come before the commit, so these fail cleanly without
// any walk of the heap.
TEST_F(PrimsEnum, ArgumentChecksComeFirst) {
  oop notArray = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  // Each row gives a label, the primitive number, the receiver, the arguments and the expected
  // failure. An unusable receiver fails with 5 and an unusable argument with 3. The weakly flag
  // must be a Boolean, so nil is refused rather than taken as false.
  run({
      {"nextInstance of 3", 78, I(3), {}, failsWith(5)},
      {"nextObject of $a", 531, C('a'), {}, failsWith(5)},
      {"ownerAfter: 3", 198, arrayOf({}), {I(3)}, failsWith(3)},
      {"allInstances weakly: nil", 402, heap.arrayClass, {nil()}, failsWith(3)},
      {"allOwners weakly: 1", 403, arrayOf({}), {I(1)}, failsWith(3)},
      {"allObjects weakly: nil", 404, nil(), {nil()}, failsWith(3)},
      {"allStrongOwners weakly: nil", 408, arrayOf({}), {nil()}, failsWith(3)},
      {"allInstancesOfAny: a Point", 440, nil(), {notArray, F()}, failsWith(3)},
      {"allInstancesOfAny: 3", 440, nil(), {I(3), F()}, failsWith(3)},
      {"allInstancesOfAny weakly: nil", 440, nil(), {arrayOf({}), nil()}, failsWith(3)},
  });
}

namespace {

// The objects of a container answer, in order.
std::vector<oop> elementsOf(oop container) {
  // Copies the handles out of the heap, so the tests can sort them without changing the answer.
  // The copy is not updated if a later call moves an object.
  return std::vector<oop>(objOopPtr(container), objOopPtr(container) + objOopDataSlots(container));
}

}  // namespace

TEST_F(PrimsEnum, OneAtATimeWalksPermThenOldSpace) {
  oop cls = heap.makeClass("Probe", heap.objectClass, fmtPointers | 1);
  oop lonely = heap.makeClass("Lonely", heap.objectClass, fmtPointers);
  oop inPerm = heap.ptrObj(fixturePerm, cls, 1);
  oop old1 = heap.ptrObj(fixtureOld, cls, 1), old2 = heap.ptrObj(fixtureOld, cls, 1);
  heap.ptrObj(fixtureNew, cls, 1);  // never found: new space is not searched

  PrimOutcome first = call(77, cls, {});
  ASSERT_FALSE(first.failed);
  EXPECT_EQ(first.answer, inPerm);
  std::vector<oop> seen{first.answer};
  // Primitive 77 starts the walk and 78 continues from the object it is given, so each answer is
  // the next receiver. The walk ends by failing, not by answering nil.
  for (PrimOutcome next = call(78, first.answer, {}); !next.failed; next = call(78, next.answer, {}))
    seen.push_back(next.answer);
  // One perm and two old instances make 3; a count of 4 would mean the new-space one had been
  // found.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), old1), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), old2), seen.end());
  EXPECT_EQ(call(78, seen.back(), {}).error, primErrorEntry(0));
  EXPECT_EQ(call(77, lonely, {}).error, primErrorEntry(0));

  // x is itself a Probe, so it is made only after the instances have been counted.
  oop x = heap.ptrObj(fixtureOld, cls, 1);
  objStoreSlot(old1, 0, x);
  objStoreSlot(inPerm, 0, x);
  // The owner walk works the same way, with 197 to start and 198 to go on after the owner passed
  // in. It meets the perm owner before the old one, then fails when no more are left.
  PrimOutcome owner = call(197, x, {});
  ASSERT_FALSE(owner.failed);
  EXPECT_EQ(owner.answer, inPerm);
  PrimOutcome second = call(198, x, {owner.answer});
  ASSERT_FALSE(second.failed);
  EXPECT_EQ(second.answer, old1);
  EXPECT_EQ(call(198, x, {second.answer}).error, primErrorEntry(0));

  // Primitives 530 and 531 walk objects of any class, so it is enough that the second answer
  // differs from the first.
  PrimOutcome some = call(530, nil(), {});
  ASSERT_FALSE(some.failed);
  PrimOutcome after = call(531, some.answer, {});
  ASSERT_FALSE(after.failed);
  EXPECT_NE(after.answer, some.answer);
}

TEST_F(PrimsEnum, AllAtOnceAnswersExactlyTheMatches) {
  oop cls = heap.makeClass("Probe", heap.objectClass, fmtPointers | 1);
  oop lonely = heap.makeClass("Lonely", heap.objectClass, fmtPointers);
  oop a = heap.ptrObj(fixtureOld, cls, 1), b = heap.ptrObj(fixtureNew, cls, 1);
  oop c = heap.ptrObj(fixturePerm, cls, 1);
  objStoreClass(c, cls);  // a perm object with an old class is in the old remembered table
  // The primitives empty eden first, so the new instance lives through an
  // old root and is read back after each call.
  oop root = heap.array(fixtureOld, 1);
  objStoreSlot(root, 0, b);

  // A false flag asks for the matches in an ordinary Array, a true one for a WeakArray.
  PrimOutcome strong = call(402, cls, {F()});
  ASSERT_FALSE(strong.failed);
  EXPECT_EQ(objClassTag(strong.answer), heap.arrayClass);
  std::vector<oop> found = elementsOf(strong.answer);
  // The order of the answer is not part of the contract checked here, so both sides are sorted. b
  // is reread before expected is built because the call may have moved it.
  std::sort(found.begin(), found.end());
  b = objSlot(root, 0);
  std::vector<oop> expected{a, b, c};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  PrimOutcome weak = call(402, cls, {T()});
  ASSERT_FALSE(weak.failed);
  EXPECT_EQ(objClassTag(weak.answer), heap.weakArrayClass);
  EXPECT_TRUE(objIsWeak(weak.answer));
  EXPECT_EQ(objOopDataSlots(weak.answer), 3u);

  // No match is a success with an empty array, unlike primitive 77, which fails for the same
  // class.
  PrimOutcome none = call(402, lonely, {F()});
  ASSERT_FALSE(none.failed);
  EXPECT_EQ(objOopDataSlots(none.answer), 0u);

  // Only Probe has instances among these classes, so the total is again 3. The temporary root must
  // be nil afterwards, or it would keep an object alive past the call.
  oop classes = arrayOf({lonely, cls, heap.pointClass});
  PrimOutcome any = call(440, nil(), {classes, F()});
  ASSERT_FALSE(any.failed);
  EXPECT_EQ(objOopDataSlots(any.answer), 3u);
  EXPECT_EQ(sysOop(temp1RegisteredOopX), nil());

  // A WeakArray holding x in an indexed slot owns it, but not strongly.
  oop x = heap.ptrObj(fixtureOld, cls, 1);
  oop holder = arrayOf({x}, fixtureOld);
  oop weakHolder = heap.ptrObj(fixtureOld, heap.weakArrayClass, 1);
  objSetMiscBits(weakHolder, isGCSpecialBit);
  objSetSlotNoCheck(weakHolder, 0, x);
  PrimOutcome owners = call(403, x, {F()});
  ASSERT_FALSE(owners.failed);
  std::vector<oop> o = elementsOf(owners.answer);
  std::sort(o.begin(), o.end());
  std::vector<oop> both{holder, weakHolder};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(o, both);
  // The strong search drops the WeakArray and leaves just the ordinary holder.
  PrimOutcome strongOwners = call(408, x, {F()});
  ASSERT_FALSE(strongOwners.failed);
  EXPECT_EQ(elementsOf(strongOwners.answer), std::vector<oop>{holder});

  PrimOutcome all = call(404, nil(), {F()});
  ASSERT_FALSE(all.failed);
  std::vector<oop> everything = elementsOf(all.answer);
  // b has to be fetched once more, since the calls in between may have moved it again.
  b = objSlot(root, 0);
  for (oop known : {a, b, c, x, holder, heap.nil})
    EXPECT_NE(std::find(everything.begin(), everything.end(), known), everything.end());
}

// The speed measured by the all-instances primitives: a zero, negative or
// wrapped time keeps the last figure, and a huge quotient is clamped.
TEST(EnumScanSpeed, GuardsTimeAndClampsTheQuotient) {
  struct Case { const char *what; q32 tested; ulonglong micros; q32 expected; };
  // The result is objects tested per millisecond: 10 in 3000 us is 10 * 1000 / 3000 = 3 after
  // truncation. 77 stands for the previous figure. 2^32 us becomes 0 in 32 bits and 0xFFFFFFFF
  // becomes -1, so both keep 77. The last row would give about 4.29e12 and is held to the largest
  // q32.
  const Case cases[] = {
      {"plain", 5000, 1000, 5000},
      {"truncated", 10, 3000, 3},
      {"no time", 5000, 0, 77},
      {"exactly 2^32 us", 5000, 1ULL << 32, 77},
      {"negative as 32 bits", 5000, 0xFFFFFFFFULL, 77},
      {"above 2^32 per ms", 0xFFFFFFFFu, 1, 0xFFFFFFFFu},
  };
  for (const Case &c : cases) EXPECT_EQ(scanSpeed(c.tested, c.micros, 77), c.expected) << c.what;
}
