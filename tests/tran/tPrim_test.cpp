// The translated-primitive framework: registration over the primitive
// functions with its switches, the fallback call, the Boolean answer and the
// receiver's class, run on the processor.
#include "plat/ppcDecoded.h"
#include "stack/zemOptions.h"
#include "tran/tPrimArith.h"
#include "tran/tPrimAt.h"
#include "tran/tPrimControl.h"
#include "tran/tPrimMem.h"
#include "tran/tPrimRig.h"
#include "tran/tAux.h"
#include "tran/tServices.h"

namespace {

// Checks how translated primitives replace plain functions in the primitive table, and how the
// code they share behaves when executed. The fixture saves the table entries, the switch words and
// the routine addresses before each test and restores them afterwards, because the tests overwrite
// this global state. Some tests register primitives and read the table back; others compare
// emitted words, or write code into the rig's code area, flush it, load the registers and run it.
// Code is generated in runtime-routine mode unless a test turns that off.
class TPrim : public TPrimRig {
protected:
  primTableEntry savedEntries[18];
  unsigned short savedFlags[tpFlagEntries];
  // Initialised when the fixture is constructed, so it holds the value from before any SetUp body
  // runs.
  int savedEnableTP = enableTP;
  q32 savedRt[tRtCount];

  void SetUp() override {
    TPrimRig::SetUp();
    for (q32 n = 0; n < 18; n++) savedEntries[n] = *getPrimEntry(n);
    memcpy(savedFlags, enableTPFlags, sizeof savedFlags);
    memcpy(savedRt, tRtRoutines, sizeof savedRt);
    generatingRuntimeRoutines = true;
  }
  void TearDown() override {
    for (q32 n = 1; n < 18; n++) restoreEntry(n, savedEntries[n]);
    memcpy(enableTPFlags, savedFlags, sizeof savedFlags);
    memcpy(tRtRoutines, savedRt, sizeof savedRt);
    enableTP = savedEnableTP;
    generatingRuntimeRoutines = false;
    TPrimRig::TearDown();
  }
  static bool translated(q32 n) { return getPrimEntry(n)->ptype == primTypeTranslated; }
};

TEST_F(TPrim, RegistrationKeepsTheFunctionAsFallback) {
  // Must be read before registration, which replaces proc with the address of the tPrimDef record;
  // the old function then survives only in that record's cProc.
  q32 plus = getPrimEntry(1)->proc;
  ASSERT_NE(plus, 0u);
  makeTranslatedPrimitives();
  const primTableEntry *e = getPrimEntry(1);
  ASSERT_TRUE(translated(1));
  const tPrimDef *def = hostPtrTo<tPrimDef>(e->proc);
  EXPECT_EQ(def->cProc, plus);
  EXPECT_EQ(def->cGlue, tRtAddress(tRt_rtPrimGlue1));
  EXPECT_EQ(e->numArgs, 1);
  EXPECT_EQ(e->info, 0x01);
  EXPECT_EQ(tpPrimIndex(*def), 1u);
  // Registering again (a fresh zone) keeps the function, not the record.
  makeTranslatedPrimitives();
  EXPECT_EQ(hostPtrTo<tPrimDef>(getPrimEntry(1)->proc)->cProc, plus);
  EXPECT_EQ(cFunction(1), plus);
}

TEST_F(TPrim, SwitchesDecideWhatIsRegistered) {
  // With the master switch at 0 none of the numbers 1 to 17 is translated, and the three
  // allocation routines resolve to the same addresses as their tRt_rt counterparts.
  enableTP = 0;
  makeTranslatedPrimitives();
  for (q32 n = 1; n <= 17; n++) EXPECT_FALSE(translated(n)) << n;
  EXPECT_EQ(tRtAddress(tRt_CreateArray), tRtAddress(tRt_rtCreateArray));
  EXPECT_EQ(tRtAddress(tRt_MakeCopyingBlock1), tRtAddress(tRt_rtMakeCopyingBlock1));
  EXPECT_EQ(tRtAddress(tRt_MakeCopyingBlock), tRtAddress(tRt_rtMakeCopyingBlock));

  enableTP = 1;
  // Each flag word covers ten primitive numbers, so bit 3 of word 1 stands for 1 * 10 + 3 = 13.
  // Numbers 12 and 14 share the word and must be unaffected.
  enableTPFlags[1] &= ~(1u << 3);   // 13
  makeTranslatedPrimitives();
  EXPECT_FALSE(translated(13));
  EXPECT_TRUE(translated(12));
  EXPECT_TRUE(translated(14));
  EXPECT_TRUE(translated(3));
}

TEST_F(TPrim, RangesStopAtTheLastSwitchedNumber) {
  // An upper bound beyond the last switch is accepted and cut off there. The mask 0x3FF picks out
  // the ten bits of a word that carry switches.
  setTPRange(0, 5000, false);
  for (unsigned short f : enableTPFlags) EXPECT_EQ(f & 0x3FF, 0);
  setTPRange(12, 14, true);
  EXPECT_EQ(enableTPFlags[1] & 0x3FF, (1u << 2) | (1u << 3) | (1u << 4));
  EXPECT_EQ(enableTPFlags[0] & 0x3FF, 0);
}

TEST_F(TPrim, AMissingFunctionKeepsItsEntry) {
  addPrimitiveWithParams(15, 0, 0, primTypeC, 0);
  // The all-zero record ends the table. Entry 15 has no function to fall back on, so defineTxPrims
  // must leave both it and the record's cProc at 0.
  tPrimDef table[] = {tpDefine(15, 1, 0, nullptr), {0, 0, 0, 0}};
  defineTxPrims(table, 5, primTypeTranslated);
  EXPECT_EQ(getPrimEntry(15)->proc, 0u);
  EXPECT_EQ(table[0].cProc, 0u);
}

TEST_F(TPrim, FallbackCallSequence) {
  struct Case {
    int numArgs;
    bool mayBlock;
  } cases[] = {{1, false}, {3, false}, {4, false}, {2, true}};
  for (const Case &c : cases) {
    tPrimDef def = tpDefine(600, c.numArgs, 0, nullptr);
    def.cProc = 0x1234ABCD;
    def.cGlue = 0x00FE8000;
    // Starting 16 words into the code area makes the offset embedded in the blocking case count
    // from m.code, not from the start of this sequence.
    q32 *start = m.codeWords() + 16;
    primHasReturn = true;
    primReturnEntry = nullptr;
    q32 *end = txUseCPrim(&def, start, c.mayBlock);
    // The sequence saves the link register in r9, then builds cProc in r20. The low half 0xABCD is
    // negative as a signed 16-bit value, so the high half is rounded up: 0x12350000 - 0x5433 =
    // 0x1234ABCD.
    std::vector<q32> want = {0x7D2802A6, ppcLis(20, ppcHa(0x1234ABCD)), ppcAddic(20, 20, int16_t(0xABCD))};
    // Only calls with more than three arguments pass the count, in r13.
    if (c.numArgs > 3) want.push_back(0x39A00000u + q32(c.numArgs));
    want.insert(want.end(), {ppcLis(22, 0xFF), ppcAddic(22, 22, -0x8000), 0x7EC903A6, 0x4E800421});
    // The branch skips one data word, which holds its own offset from m.code. With two arguments
    // seven words come before the branch, so the data word is at index 8 and holds (16 + 8) * 4 =
    // 96.
    if (c.mayBlock) want.insert(want.end(), {0x42800008, lowAddr(start + want.size() + 1) - m.code});
    want.insert(want.end(), {0x82720000, 0x36520004, 0x7E6803A6});
    EXPECT_EQ(std::vector<q32>(start, end), want) << c.numArgs << " arguments";
    // A call that may block publishes its return point, the three closing words that pop the
    // return address from the stack at r18 into the link register.
    EXPECT_EQ(primReturnEntry, c.mayBlock ? end - 3 : nullptr);
  }
  primHasReturn = false;
}

// cmpw r15,r14 and the Boolean of the branch given.
TEST_F(TPrim, BooleanAnswerFollowsTheBranch) {
  generatingRuntimeRoutines = false;
  for (int cond : {4, 5})
    for (oop other : {I(3), I(4)}) {
      q32 *p = m.codeWords();
      p = cgenPutW(ppcCmpw(15, 14), p);
      p = txMakeBoolean(tCondProcs[cond](cond, p));
      pdFlushICache(m.codeWords(), p);
      ppcRegs.gpr[14] = I(3);
      ppcRegs.gpr[15] = other;
      ASSERT_EQ(m.runAt(m.code), 0);
      // Condition 4 answers true when the operands are equal and condition 5 when they differ.
      bool differ = other != I(3);
      EXPECT_EQ(ppcRegs.gpr[14], (cond == 5) == differ ? T() : F()) << "condition " << cond;
      // The next round writes different code at the same addresses, so nothing decoded from this
      // round may remain.
      ppcDropDecoded(m.code, m.code + 256);
    }
}

TEST_F(TPrim, ClassOfTheReceiver) {
  oop ctxClass = heap.methodContextClass;
  // The hybrid case below expects the class found through the registry, so the registry must
  // already hold the same class as the heap.
  ASSERT_EQ(sysOop(methodContextClassX), ctxClass);
  oop hybrid = heap.ptrObj(fixtureNew, heap.arrayClass, 4);
  oteOf(hybrid)->classOop = I(4);   // class word 19: the registry's slot 4
  oop point = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  struct Case {
    oop rcvr, cls;
  } cases[] = {{I(7), heap.smallIntegerClass}, {C(97), heap.characterClass}, {point, heap.pointClass},
               {hybrid, ctxClass}, {heap.nil, heap.undefinedClass}};
  for (bool routine : {true, false})
    for (q32 rcls : {14u, 10u})
      for (const Case &c : cases) {
        generatingRuntimeRoutines = routine;
        q32 *p = tGenReturn(txGetClassTag(rcls, m.codeWords()));
        pdFlushICache(m.codeWords(), p);
        ppcRegs.gpr[14] = c.rcvr;
        ASSERT_EQ(m.runAt(m.code), 0);
        EXPECT_EQ(ppcRegs.gpr[rcls], c.cls) << "receiver 0x" << std::hex << c.rcvr << (routine ? " in a routine" : "");
        ppcDropDecoded(m.code, m.code + 256);
      }
}

// A program may declare any primitive in any class, so every translated
// primitive meets receivers of every kind: it answers as its function
// does or falls back on it, and never loads through a receiver that is not
// what it reads (the rig fails a run that faults, or that answers where
// the function fails).
TEST_F(TPrimRig, EveryTranslatedPrimitiveTakesAnyReceiver) {
  oop immediateFirst = heap.array(fixtureNew, 1), point = heap.ptrObj(fixtureNew, heap.objectClass, 2);
  objSetSlotNoCheck(immediateFirst, 0, I(3));
  objSetSlotNoCheck(point, 0, I(3));
  objSetSlotNoCheck(point, 1, I(4));
  const oop receivers[] = {heap.nil, I(0), I(-1), I(maxSmallInt), C('a'), heap.array(fixtureNew, 0), immediateFirst,
                           point, str("abc"), heap.byteObj(fixtureNew, heap.byteArrayClass, 8), floatObj(1.5f),
                           heap.objectClass};
  for (tPrimDef *table : {txArithPrimDefs, txSubscriptPrimDefs, txControlPrimDefs, txMemPrimDefs})
    for (tPrimDef *d = table; tpPrimIndex(*d) != 0; d++) {
      size_t n = size_t(tpNumArgs(*d));
      std::vector<oop> ones(n, I(1)), characters(n, C('z')), mixed = ones;
      // Makes only the last argument a character. With one argument this would repeat the
      // characters list, and with none n - 1 would wrap round, so both are left out.
      if (n > 1) mixed[n - 1] = C('z');
      for (oop r : receivers)
        for (const std::vector<oop> &args : {ones, characters, mixed}) check(table, tpPrimIndex(*d), r, args);
    }
}

}  // namespace
