// Class change, adoption and explicit recycling on the real spaces.
#include "support/testHeap.h"
#include "mman/mmClassChange.h"
#include "mman/mmOldSpace.h"
#include "stack/primCall.h"
#include "mman/mmAlloc.h"

// Gives existing objects another class and returns objects to the free lists by hand. Primitive
// 535 sends the object and takes the class from its argument, an instance; primitive 536 sends the
// class and takes the object as argument. The same refused object is therefore reported as a bad
// receiver, entry 5, by the first and as a bad argument, entry 3, by the second. The recycling
// tests look straight at old space's free lists and at the entry left behind.
class ObjClassChange : public SpaceObjFixture {};

TEST_F(ObjClassChange, ChangeClassChecksLayoutsInOrder) {
  oop two = heap.makeClass("Two", heap.objectClass, fmtPointers | 2);
  oop three = heap.makeClass("Three", heap.objectClass, fmtPointers | 3);
  oop a3 = heap.array(fixtureOld, 3), a5 = heap.array(fixtureOld, 5);
  oop p2 = heap.ptrObj(fixtureOld, two, 2), p3 = heap.ptrObj(fixtureOld, three, 3);
  oop bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, 3), str = heap.string(fixtureOld, "hello");
  oop ctx = heap.ptrObj(fixtureOld, 19, 6);
  oop frozen = heap.array(fixtureOld, 3);
  objSetImmutable(frozen, true);
  struct Case { const char *what; oop rcvr, arg; bool fails; int entry; };
  // The rows share objects and run in order. The third makes bytes a ByteString, which is still a
  // byte object when the fourth tries to give it a pointer class.
  const Case cases[] = {
      {"Array 3 takes Array 5's class", a3, a5, false, 0},
      {"2 named fields, 3 named class", p2, p3, true, 3},
      {"ByteArray takes ByteString's class", bytes, str, false, 0},
      {"ByteArray and Array", bytes, a5, true, 3},
      {"Array and ByteString", a3, str, true, 3},
      {"immediate receiver", oopFromInt(1), a5, true, 5},
      {"hybrid context receiver", ctx, a5, true, 5},
      {"hybrid context argument", a3, ctx, true, 3},
      {"immediate argument", a3, oopFromInt(1), true, 3},
      {"immutable receiver", frozen, a5, true, 23},
  };
  for (const Case &c : cases) {
    // An immediate has no class field to read, so 0 marks that there is nothing to compare.
    oop before = oopIsObj(c.rcvr) ? objClassTag(c.rcvr) : 0;
    PrimOutcome r = callPrimitive(535, c.rcvr, {c.arg});
    EXPECT_EQ(r.failed, c.fails) << c.what;
    if (c.fails) {
      EXPECT_EQ(r.error, primErrorEntry(c.entry)) << c.what;
      if (before) { EXPECT_EQ(objClassTag(c.rcvr), before) << c.what; }
    } else {
      EXPECT_EQ(r.answer, c.rcvr) << c.what;
      EXPECT_EQ(objClassTag(c.rcvr), objClassTag(c.arg)) << c.what;
    }
  }
}

TEST_F(ObjClassChange, ChangeClassCopiesWeaknessOfTheLiveInstance) {
  oop weak = heap.obj(fixtureOld, heap.weakArrayClass, 8, true, heap.nil);
  // The bit is set on the instance by hand, as 535 is expected to copy it from there.
  objSetMiscBits(weak, isGCSpecialBit);
  oop plain = heap.array(fixtureOld, 2);
  ASSERT_FALSE(callPrimitive(535, plain, {weak}).failed);
  EXPECT_TRUE(objIsWeak(plain));
  // Taking the class of an ordinary Array must clear the bit again, or the collector would go on
  // treating the slots as weak.
  ASSERT_FALSE(callPrimitive(535, plain, {heap.array(fixtureOld, 2)}).failed);
  EXPECT_FALSE(objIsGCSpecial(plain));
}

TEST_F(ObjClassChange, AdoptionDerivesWeaknessFromTheFormat) {
  oop ephemeronKind = heap.makeClass("Eph", heap.objectClass, fmtPointers | fmtEphemeron | 2);
  oop plainTwo = heap.makeClass("Pair", heap.objectClass, fmtPointers | 2);
  oop byteFixed = heap.makeClass("Bytes", heap.objectClass, 0);
  oop obj = heap.array(fixtureNew, 2);
  struct Case { const char *what; oop cls; bool special, ephemeron; };
  const Case cases[] = {
      {"weak indexable", heap.weakArrayClass, true, false},
      {"ephemeron", ephemeronKind, true, true},
      {"plain pointer class", plainTwo, false, false},
  };
  // One object passes through all the classes, so the last row shows that the ephemeron's bits are
  // removed and not merely left unset.
  for (const Case &c : cases) {
    PrimOutcome r = callPrimitive(536, c.cls, {obj});
    ASSERT_FALSE(r.failed) << c.what;
    EXPECT_EQ(r.answer, c.cls);
    EXPECT_EQ(objClassTag(obj), c.cls);
    EXPECT_EQ(objIsGCSpecial(obj), c.special) << c.what;
    EXPECT_EQ(objIsEphemeronNotWeak(obj), c.ephemeron) << c.what;
  }
  oop bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, 4);
  EXPECT_EQ(callPrimitive(536, heap.arrayClass, {bytes}).error, primErrorEntry(3));
  // This class has neither named fields nor indexable ones, so it has no place for the 4 bytes.
  EXPECT_EQ(callPrimitive(536, byteFixed, {bytes}).error, primErrorEntry(3));
  // Three slots do not fit a class with exactly two named fields.
  EXPECT_EQ(callPrimitive(536, plainTwo, {heap.array(fixtureOld, 3)}).error, primErrorEntry(3));
  EXPECT_EQ(callPrimitive(536, heap.arrayClass, {oopFromInt(3)}).error, primErrorEntry(3));
  EXPECT_EQ(callPrimitive(536, oopFromInt(3), {bytes}).error, primErrorEntry(5));
  EXPECT_EQ(callPrimitive(536, heap.ptrObj(fixtureOld, 19, 6), {bytes}).error, primErrorEntry(5));
  // The byte object goes to a byte class without gaining weakness bits.
  ASSERT_FALSE(callPrimitive(536, heap.byteStringClass, {bytes}).failed);
  EXPECT_EQ(objClassTag(bytes), heap.byteStringClass);
}

// nil, true and false have the layout of any empty pointer object, so only
// their identity keeps them from taking another class.
TEST_F(ObjClassChange, NilTrueAndFalseKeepTheirClasses) {
  oop empty = heap.ptrObj(fixtureOld, heap.makeClass("Empty", heap.objectClass, fmtPointers), 0);
  oop emptyClass = objClassTag(empty);
  for (oop constant : {heap.nil, heap.trueObj, heap.falseObj}) {
    oop before = objClassTag(constant);
    EXPECT_EQ(callPrimitive(535, constant, {empty}).error, primErrorEntry(5));
    EXPECT_EQ(callPrimitive(536, emptyClass, {constant}).error, primErrorEntry(3));
    EXPECT_EQ(objClassTag(constant), before);
  }
  // An empty object of the same layout still changes class both ways.
  oop other = heap.ptrObj(fixtureOld, heap.objectClass, 0);
  EXPECT_FALSE(callPrimitive(535, other, {empty}).failed);
  EXPECT_FALSE(callPrimitive(536, heap.objectClass, {other}).failed);
}

TEST_F(ObjClassChange, RecyclingAnOldObjectFreesDataAndEntry) {
  oop small = heap.array(fixtureOld, 10), big = heap.array(fixtureOld, 100);
  memUIndex freeBefore = oldSpaceSegs.numThreadedData;
  recycleObj(small);
  // The body of 10 slots, 40 bytes, goes to the free list with bit 9 in the mask. The body of 100
  // slots below goes to the tree instead.
  EXPECT_NE(oldSpaceSegs.freeDataListsMask & (1ull << 9), 0u);
  EXPECT_EQ(oldSpaceSegs.numThreadedData, freeBefore + 1);
  EXPECT_TRUE(dummyObj(small));
  // Freed entries are chained at the front, so the one recycled last comes first; big replaces
  // small there below.
  EXPECT_EQ(oldSpaceSegs.firstThreadedOtEntry, small);
  recycleObj(big);
  EXPECT_NE(oldSpaceSegs.freeDataLists[0], 0u);  // the free tree
  EXPECT_EQ(oldSpaceSegs.firstThreadedOtEntry, big);
}

TEST_F(ObjClassChange, RecyclingAMarkedObjectLeavesAnEmptyByteArray) {
  oop weak = heap.obj(fixtureOld, heap.weakArrayClass, 12, true, heap.nil);
  // The mark stands for a collection that has already reached the object.
  objSetMiscBits(weak, isGCSpecialBit | isMarkedBit);
  recycleObj(weak);
  EXPECT_EQ(objClassTag(weak), heap.byteArrayClass);
  EXPECT_EQ(objDataSize(weak), 0u);
  // The data is gone, but the entry stays in use as a valid object, unlike that of the unmarked
  // object in the test before.
  EXPECT_EQ(objDataPtr(weak), 0u);
  EXPECT_FALSE(objIsGCSpecial(weak));
  // Recycling leaves the mark alone, so the test clears it itself before teardown.
  EXPECT_TRUE(objIsMarked(weak));
  objClearMarked(weak);
}
