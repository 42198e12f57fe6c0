// The object representation, the class-of rule, identity hashes, the store
// check and the object primitives, on the fixture heap.
#include "support/testHeap.h"
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "mman/mmClassNames.h"
#include "mman/mmIncGC.h"
#include "stack/dumps.h"
#include "support/placeholderProbes.h"
#include "stack/primCall.h"
#include "mman/mmIncMark.h"

class ObjModel : public ObjFixture {};

TEST(ObjTags, ImmediatesEncodeAndDecode) {
  struct Case { oop o; bool imm, isInt, isChar; };
  const Case cases[] = {
      {3, true, true, false},      // SmallInteger 0
      {1, true, false, true},      // Character 0
      {2, false, false, false},    // never valid
      {0x1000, false, false, false},
      {oopFromInt(-1), true, true, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(oopIsImm(c.o), c.imm) << c.o;
    EXPECT_EQ(oopIsInt(c.o), c.isInt) << c.o;
    EXPECT_EQ(oopIsChar(c.o), c.isChar) << c.o;
  }
  for (oopInt v : {0, 1, -1, maxSmallInt, minSmallInt}) EXPECT_EQ(oopIntVal(oopFromInt(v)), v);
  EXPECT_EQ(oopFromInt(maxSmallInt), 0x7fffffffu);
  EXPECT_EQ(oopFromInt(minSmallInt), 0x80000003u);
  EXPECT_EQ(oopCharVal(oopFromChar(0x263a)), 0x263au);
  EXPECT_TRUE(fitsSmallInt(maxSmallInt));
  EXPECT_FALSE(fitsSmallInt(longlong(maxSmallInt) + 1));
  EXPECT_FALSE(fitsSmallInt(longlong(minSmallInt) - 1));
}

TEST(ObjTags, FlagWordLayout) {
  EXPECT_EQ(makeFlagWord(true, 2015), 0x87df0000u);
  EXPECT_EQ(sizeFieldFor(2015), 2015u);
  EXPECT_EQ(sizeFieldFor(2016), sizeLongVal);
  EXPECT_EQ(refCountMask, isMarkedBit | inRtBit | inOldRtBit);
  EXPECT_TRUE(isHybridContextClassTag(19));
  EXPECT_TRUE(isHybridContextClassTag(23));
  EXPECT_FALSE(isHybridContextClassTag(oopFromInt(6)));
}

TEST_F(ObjModel, SizeEncodingKeepsLongCountsInTheOverflowWord) {
  oop small = heap.byteObj(fixtureOld, heap.byteArrayClass, 2015);
  oop big = heap.byteObj(fixtureOld, heap.byteArrayClass, 2016);
  oop ptrs = heap.ptrObj(fixtureNew, heap.arrayClass, 504);  // 2016 bytes
  EXPECT_EQ(objSizeField(small), 2015u);
  EXPECT_EQ(objSizeOvflSlots(small), 0u);
  EXPECT_EQ(objOopDataSlots(small), 504u);
  EXPECT_EQ(objSizeField(big), sizeLongVal);
  EXPECT_EQ(objDataSize(big), 2016u);
  EXPECT_EQ(objOopBodySlots(big), 505u);
  EXPECT_EQ(objBodyPtr(big), objDataPtr(big) - 4);
  EXPECT_EQ(objDataSize(ptrs), 2016u);
  EXPECT_TRUE(objHasPtrs(ptrs));
  EXPECT_TRUE(objDataInOldSpace(big));
  EXPECT_FALSE(objDataInOldSpace(ptrs));
}

TEST_F(ObjModel, AddressClassesFollowTheBoundaries) {
  oop n = heap.array(fixtureNew, 1), p = heap.array(fixturePerm, 1), o = heap.array(fixtureOld, 1);
  EXPECT_TRUE(objIsNew(n) && !objIsPerm(n) && !objIsOld(n));
  EXPECT_TRUE(!objIsNew(p) && objIsPerm(p) && !objIsOld(p));
  EXPECT_TRUE(!objIsNew(o) && !objIsPerm(o) && objIsOld(o));
}

TEST_F(ObjModel, ClassOfImmediatesTagsAndObjects) {
  EXPECT_EQ(objClass(3), heap.smallIntegerClass);
  EXPECT_EQ(objClass(1), heap.characterClass);
  oop ctx = heap.ptrObj(fixtureNew, 19, 6);
  EXPECT_EQ(objClass(ctx), heap.methodContextClass);
  oteOf(ctx)->classOop = 23;
  EXPECT_EQ(objClass(ctx), heap.blockContextClass);
  EXPECT_EQ(objClass(heap.nil), heap.undefinedClass);
  // Other tags name registry slots; one beyond the registry reads nothing.
  oteOf(ctx)->classOop = oopFromInt(arrayClassX);
  EXPECT_EQ(objClass(ctx), heap.arrayClass);
  oteOf(ctx)->classOop = oopFromInt(100000);
  EXPECT_EQ(objClass(ctx), heap.nil);
  oteOf(ctx)->classOop = oopFromInt(-3);
  EXPECT_EQ(objClass(ctx), heap.nil);
  oteOf(ctx)->classOop = 23;
  EXPECT_STREQ(className(ctx), "HybridContext");
  EXPECT_STREQ(className(oopFromInt(4)), "SmallInteger");
  EXPECT_STREQ(className(0), "<Bogus Oop>");
}

// Class names are read only from objects in a space.
class ObjModelOnSpaces : public SpaceObjFixture {};

TEST_F(ObjModelOnSpaces, ClassNamesComeFromTheNameSlot) {
  classNameX = -1;  // found again in this heap
  EXPECT_STREQ(className(heap.nil), "UndefinedObject");
}

TEST_F(ObjModel, HashGeneratorSkipsZeroAndWraps) {
  lastHash = 6259;
  oop a = heap.array(fixtureOld, 0), b = heap.array(fixtureOld, 0);
  objSetMiscBits(a, isImmutableBit);
  EXPECT_EQ(getObjHash(a), 10125u);
  EXPECT_EQ(getObjHash(b), 3866u);
  EXPECT_EQ(getObjHash(a), 10125u);
  EXPECT_TRUE(objIsImmutable(a));  // other misc bits untouched
  EXPECT_EQ(lastHash, 3866u);
}

TEST_F(ObjModel, StoreCheckRegistersOnlyWhatItMust) {
  oop oldArr = heap.array(fixtureOld, 2), permArr = heap.array(fixturePerm, 2);
  oop newArr = heap.array(fixtureNew, 2), oldVal = heap.array(fixtureOld, 0);
  oop newVal = heap.array(fixtureNew, 0);

  objStoreSlot(newArr, 0, oldVal);            // new target: nothing
  objStoreSlot(oldArr, 0, oopFromInt(5));     // immediate: nothing
  EXPECT_EQ(rt.firstFreeSlot, rt.firstSlot);
  EXPECT_FALSE(objInRt(oldArr));

  objStoreSlot(oldArr, 1, newVal);            // old -> new: remembered
  EXPECT_TRUE(objInRt(oldArr));
  EXPECT_EQ(objReallyInRt(oldArr), 1);
  objStoreSlot(oldArr, 1, newVal);            // already there: no second entry
  EXPECT_EQ(rt.firstFreeSlot, rt.firstSlot + 4);

  objStoreSlot(permArr, 0, oldVal);           // perm -> old: old remembered table
  EXPECT_TRUE(objInOldRt(permArr));
  objStoreSlot(permArr, 1, heap.array(fixturePerm, 0));  // perm -> perm: nothing new
  EXPECT_EQ(hostPtrTo<q32>(objDataPtr(oldRtOop))[0], 1u);

  // While marking, a marked target storing an unmarked value marks it.
  currentIncGCState = incMarking;
  objSetMarked(oldArr);
  objStoreSlot(oldArr, 0, oldVal);
  EXPECT_EQ(incMarkObjCalls, 1u);
  EXPECT_TRUE(objIsMarked(oldVal));
  objStoreSlot(oldArr, 0, oldVal);            // already marked: no call
  EXPECT_EQ(incMarkObjCalls, 1u);
  currentIncGCState = incResting;
  objClearMarked(oldArr);
  objClearMarked(oldVal);
}

struct PrimCase {
  const char *what;
  q32 prim;
  int rcvr;          // index into the test's objects
  std::vector<int> args;
  bool fails;
  int expected;      // an object index, or the failure entry
};

TEST_F(ObjModel, ObjectPrimitivesAnswerAndFailAsListed) {
  oop obj = heap.array(fixtureOld, 1), other = heap.array(fixtureOld, 1);
  oop ctx = heap.ptrObj(fixtureOld, 19, 6);
  // 0 obj, 1 other, 2 true, 3 false, 4 SmallInteger 7, 5 Character 'a', 6 nil, 7 hybrid context
  // 8 class Array, 9 class SmallInteger, 10 SmallInteger 16383, 11 MethodContext
  std::vector<oop> o = {obj, other, heap.trueObj, heap.falseObj, oopFromInt(7), oopFromChar('a'),
                        heap.nil, ctx, heap.arrayClass, heap.smallIntegerClass, oopFromInt(16383),
                        heap.methodContextClass};
  const PrimCase cases[] = {
      {"== same", 110, 0, {0}, false, 2},
      {"== other", 110, 0, {1}, false, 3},
      {"~~ other", 109, 0, {1}, false, 2},
      {"mirror ==", 210, 6, {0, 0}, false, 2},
      {"mirror ~~", 209, 6, {0, 1}, false, 2},
      {"class of object", 111, 0, {}, false, 8},
      {"class of SmallInteger", 111, 4, {}, false, 9},
      {"mirror class of context", 211, 6, {7}, false, 11},
      {"hash of immediate", 75, 4, {}, true, 5},
      {"mirror hash of immediate", 175, 6, {4}, true, 5},
      {"has hash before", 1060, 0, {}, false, 3},
      {"get hash unassigned", 1061, 0, {}, true, 5},
      {"get hash of SmallInteger", 1061, 4, {}, false, 4},
      {"has hash of immediate", 1060, 5, {}, false, 2},
      {"set hash of immediate", 1062, 4, {4}, true, 5},
      {"set hash non-integer", 1062, 0, {6}, true, 3},
      {"max hash", 1065, 0, {}, false, 10},
      {"immutable immediate", 1063, 4, {}, false, 2},
      {"mirror immutable object", 176, 6, {0}, false, 3},
      {"set immutable true on SmallInteger", 1064, 4, {2}, false, 2},
      {"set immutable false on SmallInteger", 1064, 4, {3}, true, 5},
      {"set immutable nil", 1064, 0, {6}, true, 3},
      {"mirror set immutable bad", 177, 6, {0, 4}, true, 3},
  };
  for (const PrimCase &c : cases) {
    std::vector<oop> args;
    for (int a : c.args) args.push_back(o[a]);
    PrimOutcome r = args.size() == 0   ? callPrimitive(c.prim, o[c.rcvr], {})
                    : args.size() == 1 ? callPrimitive(c.prim, o[c.rcvr], {args[0]})
                                       : callPrimitive(c.prim, o[c.rcvr], {args[0], args[1]});
    EXPECT_EQ(r.failed, c.fails) << c.what;
    if (c.fails) EXPECT_EQ(r.error, primErrorEntry(c.expected)) << c.what;
    else EXPECT_EQ(r.answer, o[c.expected]) << c.what;
  }
  EXPECT_TRUE(heap.heapOk());
}

TEST_F(ObjModel, HashPrimitivesAssignOnDemand) {
  oop a = heap.array(fixtureOld, 0);
  lastHash = 0;
  EXPECT_EQ(callPrimitive(1060, a, {}).answer, heap.falseObj);
  EXPECT_EQ(callPrimitive(75, a, {}).answer, oopFromInt(10125));
  EXPECT_EQ(callPrimitive(1060, a, {}).answer, heap.trueObj);
  EXPECT_EQ(callPrimitive(1061, a, {}).answer, oopFromInt(10125));
  EXPECT_EQ(callPrimitive(1062, a, {oopFromInt(77)}).answer, oopFromInt(77));
  // 16384 has low 14 bits 0: the generator assigns a fresh hash.
  EXPECT_EQ(callPrimitive(1062, a, {oopFromInt(16384)}).answer, oopFromInt(3866));
  EXPECT_EQ(callPrimitive(1061, oopFromChar('A'), {}).answer, oopFromInt(65));
}

TEST_F(ObjModel, ImmutabilityPrimitivesAnswerThePreviousState) {
  oop a = heap.array(fixtureOld, 0);
  EXPECT_EQ(callPrimitive(1064, a, {heap.trueObj}).answer, heap.falseObj);
  EXPECT_TRUE(objIsImmutable(a));
  EXPECT_EQ(callPrimitive(177, heap.nil, {a, heap.falseObj}).answer, heap.trueObj);
  EXPECT_FALSE(objIsImmutable(a));
  EXPECT_EQ(callPrimitive(1063, a, {}).answer, heap.falseObj);
}

TEST_F(ObjModel, ImmutableHybridContextIsMadeStableFirst) {
  oop ctx = heap.ptrObj(fixtureOld, 19, 6);
  stabilizeThisContextAnswer = 0;
  PrimOutcome r = callPrimitive(1064, ctx, {heap.trueObj});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, primErrorEntry(primErrNoMemory));
  EXPECT_FALSE(objIsImmutable(ctx));
  stabilizeThisContextAnswer = 1;
  r = callPrimitive(1064, ctx, {heap.trueObj});
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, heap.falseObj);
  EXPECT_EQ(objClassTag(ctx), heap.methodContextClass);
  EXPECT_TRUE(objIsImmutable(ctx));
}
