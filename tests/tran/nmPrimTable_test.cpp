// The primitive table: registration, its limits, and the caller's view of
// an answer or a failure.
#include "mman/mmObj.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"

#include <gtest/gtest.h>

static oop answerFirstArg(oop, oop a) { return a; }
static oop answerReceiver(oop r) { return r; }
static oop varArgs(oop r, int, q32) { return r; }
static oop failThree(oop, oop, oop, oop) { return failPrimitive(oopFromInt(-4), 3, __FILE__, __LINE__); }
static oop failOne(oop, oop) { return failPrimitive(oopFromInt(-6), 1, __FILE__, __LINE__); }

class ObjPrimTable : public ::testing::Test {
protected:
  void SetUp() override {
    setUpTestZone();
    initPrimitiveTable();
  }
};

TEST_F(ObjPrimTable, UnregisteredNumbersAnswerTheNullEntry) {
  addCPrimitive(70, answerReceiver, 0);
  for (q32 n : {65536u, 300000u, 1000u}) {
    primTableEntry *e = getPrimEntry(n);
    EXPECT_EQ(e, &nullPrimTableEntry) << n;
    EXPECT_EQ(e->ptype, primTypeVarArgC);
    EXPECT_EQ(e->proc, 0u);
  }
  primTableEntry *inRange = getPrimEntry(71);  // a copy inside the sub-table
  EXPECT_NE(inRange, &nullPrimTableEntry);
  EXPECT_EQ(inRange->ptype, primTypeVarArgC);
  EXPECT_EQ(inRange->proc, 0u);
}

TEST_F(ObjPrimTable, RegistrationsFillRangesAndReplace) {
  addVarArgCPrimitiveForRange(700, 709, varArgs);
  EXPECT_EQ(getPrimEntry(708)->proc, q32(uintptr_t(varArgs)));
  EXPECT_EQ(getPrimEntry(709)->proc, 0u);
  addCPrimitive(110, answerReceiver, 0);
  addCPrimitive(110, answerFirstArg, 1);
  EXPECT_EQ(getPrimEntry(110)->proc, q32(uintptr_t(answerFirstArg)));
  EXPECT_EQ(getPrimEntry(110)->numArgs, 1);
  EXPECT_EQ(getPrimEntry(110)->ptype, primTypeC);
}

TEST_F(ObjPrimTable, RegistrationsBeyondTheLimitsChangeNothing) {
  assertsOn = 0;
  addCPrimitive(65536, answerReceiver, 0);
  addCPrimitive(100000, answerReceiver, 0);
  addCPrimitive(5, answerReceiver, 16);   // more than 15 arguments
  addUPrimitive(10001, answerReceiver, 16);
  assertsOn = 1;
  for (q32 k = 0; k < 256; ++k) EXPECT_EQ(PrimitiveTable[k], 0u) << k;
}

TEST_F(ObjPrimTable, CallerReportsAnswerOrFailure) {
  addCPrimitive(1, answerFirstArg, 1);
  addCPrimitive(2, failOne, 1);
  addCPrimitive(3, failThree, 3);
  PrimOutcome r = callPrimitive(1, oopFromInt(1), {oopFromInt(2)});
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, oopFromInt(2));
  r = callPrimitive(2, oopFromInt(1), {oopFromInt(2)});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, oopFromInt(-6));
  EXPECT_EQ(primFields().primNumArgs, 1u);
  r = callPrimitive(3, oopFromInt(1), {1, 5, 9});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, oopFromInt(-4));
  // Wrong count or no function: the method's fallback runs with nil.
  EXPECT_TRUE(callPrimitive(1, oopFromInt(1), {}).failed);
  EXPECT_TRUE(callPrimitive(4, oopFromInt(1), {}).failed);
}
