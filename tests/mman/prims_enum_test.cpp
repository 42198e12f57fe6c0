// Enumeration: the criteria handed to the searches, and the argument checks
// the primitives make before they touch the heap.
#include "mman/mmEnumPrims.h"
#include "mman/primsFixture.h"

// Two tests apply the search criteria directly to hand-built objects, and the third sends
// unsuitable receivers and arguments through the primitive table. PrimsTest supplies the heap, the
// object builders and the case runner; its SetUp must run before the enumeration primitives are
// added. Since a criterion judges one object at a time, matching can be tested without walking the
// heap.
class PrimsEnum : public PrimsTest {
protected:
  void SetUp() override {
    PrimsTest::SetUp();
    initEnumerationPrims();
  }
};

TEST_F(PrimsEnum, InstanceCriteria) {
  oop array = arrayOf({});
  // A hybrid context carries a tag in its class word instead of a class, so the plain class
  // comparison misses it and the context criterion has to relate the tag to its class.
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
  // The hybrid matches through the second element of classes, so this criterion must also
  // understand context tags.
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
  // isGCSpecialBit alone marks a weak object; together with isEphemeronNotWeakBit it marks an
  // ephemeron.
  objSetMiscBits(weak, isGCSpecialBit);
  objSetSlotNoCheck(weak, 1, x);
  oop ephemeronKeyOnly = heap.ptrObj(fixtureNew, heap.ephemeronClass, 2);
  objSetMiscBits(ephemeronKeyOnly, isGCSpecialBit | isEphemeronNotWeakBit);
  objSetSlotNoCheck(ephemeronKeyOnly, 0, x);
  oop ephemeronBoth = heap.ptrObj(fixtureNew, heap.ephemeronClass, 2);
  objSetMiscBits(ephemeronBoth, isGCSpecialBit | isEphemeronNotWeakBit);
  // Slot 0 is the key, which is not a strong reference, and slot 1 is the value, which is. With x
  // in both, the value alone makes this a strong owner.
  objSetSlotNoCheck(ephemeronBoth, 0, x);
  objSetSlotNoCheck(ephemeronBoth, 1, x);
  oop hybrid = heap.ptrObj(fixtureNew, hybridBlockContextTag, 7);
  // Slot 6 is the last of seven, so a search that stopped early in a hybrid would miss x.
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
  // A Point is a real heap object with pointer slots, so refusing it shows that primitive 440
  // tests for an Array and not merely for an immediate.
  oop notArray = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  // Error entry 5 goes with an immediate receiver, and entry 3 with a bad argument in either
  // position. The weakly flag must be true or false: nil and 1 are both refused.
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
