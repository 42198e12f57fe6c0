// The primitive table: registration, its limits, and the caller's view of
// an answer or a failure.
#include "mman/mmObj.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcTestKit.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "support/assertReports.h"
#include "support/testBudget.h"
#include "support/testZone.h"
#include "tran/nmZone.h"
#include "tran/nmPrimTable.h"

#include <gtest/gtest.h>
#include <iterator>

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
  // 65536 stands for a mismatched argument count: an entry of its own.
  EXPECT_EQ(getPrimEntry(65536), &mismatchedPrimTableEntry);
  for (q32 n : {300000u, 1000u}) {
    const primTableEntry *e = getPrimEntry(n);
    EXPECT_EQ(e, &nullPrimTableEntry) << n;
    EXPECT_EQ(e->ptype, primTypeVarArgC);
    EXPECT_EQ(e->proc, 0u);
  }
  const primTableEntry *inRange = getPrimEntry(71);  // a copy inside the sub-table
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
  struct Case {
    q32 index;
    int numArgs;
    primType type;
  } refused[] = {
      {65536, 0, primTypeC},         {100000, 0, primTypeVarArgC}, {5, 16, primTypeC},
      {10001, 16, primTypeUserC},    {6, 32, primTypeTranslated},  {7, 256, primTypeVarArgC},
      {8, -1, primTypeC},
  };
  {
    ExpectAssertReports reports;
    for (const Case &c : refused) addPrimitiveWithParams(c.index, 0x1234, c.numArgs, c.type, 0);
    EXPECT_EQ(reports.count(), int(std::size(refused))) << "each refusal is reported";
  }
  {
    ExpectAssertReports reports;  // a function beyond 4 GiB would be cut to 32 bits
    addCPrimitive(12, reinterpret_cast<primFn0>(uintptr_t(0x100001234)), 0);
    EXPECT_EQ(reports.count(), 1);
  }
  for (q32 k = 0; k < 256; ++k) EXPECT_EQ(PrimitiveTable[k], 0u) << k;
  assertsOn = 0;
  addCPrimitive(65536, answerReceiver, 0);  // refused quietly with assertions off
  assertsOn = 1;
  EXPECT_EQ(PrimitiveTable[0], 0u);
  // The largest counts each kind keeps.
  Case accepted[] = {{9, 15, primTypeC}, {10, 15, primTypeUserC}, {11, 31, primTypeTranslated}, {65535, 0, primTypeC}};
  for (const Case &c : accepted) {
    addPrimitiveWithParams(c.index, 0x1234, c.numArgs, c.type, 3);
    EXPECT_EQ(getPrimEntry(c.index)->numArgs, c.numArgs) << c.index;
    EXPECT_EQ(getPrimEntry(c.index)->ptype, c.type) << c.index;
    EXPECT_EQ(getPrimEntry(c.index)->info, 3) << c.index;
  }
}

// An entry holds a host function's address: once the table is sealed, a
// store by generated code into it faults, interpreted and translated
// alike, and the entry keeps its function; registrations still write, and
// emptying the native-method zone keeps them.
TEST_F(ObjPrimTable, SubTablesAreReadOnlyOnceSealed) {
  // The unoptimised sanitizer build does not report the interpreter's host
  // faults as PowerPC faults yet: the engine's flavours do.
  if (sanitizedBuild) GTEST_SKIP() << "the interpreter's host faults are reported in the optimised builds";
  PpcHostFaults handlers;
  PpcMachine m;
  addCPrimitive(300, answerReceiver, 0);
  sealPrimitiveTable();
  q32 entry = lowAddr(getPrimEntry(300));
  std::vector<q32> words = {0, 0, ppcLi(3, 77), ppcStw(3, 0, 7), ppcBlr};
  tGenLoadPair(&words[0], 7, entry);
  for (bool translated : {false, true}) {
    PpcTranslation mode(translated);
    q32 pc = m.load(words);
    for (int run = 0; run < 3; run++) EXPECT_EQ(m.runAt(pc), 1) << (translated ? "translated" : "interpreted");
    EXPECT_EQ(ppcLastFault.address, entry);
    ppcDropDecoded(m.code, m.code + PpcMachine::codeBytes);
  }
  EXPECT_EQ(getPrimEntry(300)->proc, q32(uintptr_t(answerReceiver)));
  addCPrimitive(301, answerFirstArg, 1);
  EXPECT_EQ(getPrimEntry(301)->proc, q32(uintptr_t(answerFirstArg)));
  reInitNMethods();
  EXPECT_EQ(getPrimEntry(300)->proc, q32(uintptr_t(answerReceiver))) << "emptying the zone keeps registrations";
  initPrimitiveTable();  // open again for the tests after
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
