// Jumps, conditional branches with the not-Boolean call, loop back-edges,
// block and array creation: their code, and the branch and loop paths run
// on the processor.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcTestKit.h"
#include "support/testZone.h"
#include "tran/tAction.h"
#include "tran/tCgen.h"
#include "tran/tCodes.h"
#include "tran/tMain.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"
#include "tran/tStack.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct NotBooleanSeen {
  int calls;
  q32 r13, lr;
} nbSeen;
// Answers true for the test the value failed, resuming at the recorded position.
void notBooleanAnswersTrue(PpcRegs &r) {
  nbSeen.calls++;
  nbSeen.r13 = r.gpr[13];
  nbSeen.lr = r.lr;
  r.gpr[14] = tTrue;
  r.pc = r.lr - r.gpr[13];
  r.lr = ppcTestStopPC();   // the test code returns to the run's end
}
int endLoopCalls;
void countEndLoop(PpcRegs &r) {
  endLoopCalls++;
  r.lr = ppcTestStopPC();   // the loop's final blr ends the run
}

class TCodes : public ::testing::Test {
protected:
  PpcMachine m;
  vByte bytes[64] = {};
  optStatus opt = optEmpty;
  q32 rtSaved[tRtCount];
  tOperandDesc savedLimit{};

  void SetUp() override {
    setUpTestZone();
    tStackInit();
    tInitRegs();
    actionInit();
    stackEmpty = stackSim + 1;
    tVInfo = {};
    tVInfo.frameSize = 12;
    tVInfo.startVBytes = bytes;
    tVInfo.endVBytes = bytes + 64;
    actionReset(bytes + 64);
    tNil = m.data + 0x100;
    tTrue = m.data + 0x10C;
    tFalse = m.data + 0x118;
    effectiveMaxVBytesJumpShort = maxVBytesJumpShort;
    for (int i = 0; i < int(tRtCount); i++) rtSaved[i] = tRtRoutines[i];
    static q32 nbGlue = ppcGlueAdd(notBooleanAnswersTrue);
    static q32 loopGlue = ppcGlueAdd(countEndLoop);
    tRtRoutines[tRt_rtNotBoolean] = tRtRoutines[tRt_rtNotBooleanTrue] = tRtRoutines[tRt_rtNotBooleanFalse] = nbGlue;
    tRtRoutines[tRt_rtEndLoop] = loopGlue;
    for (notBoolean &n : notBTable) n = {nbGlue, 0};
    bxpStandardSize = -1;
    savedLimit = seStackLimit;
    nbSeen = {};
    endLoopCalls = 0;
  }
  void TearDown() override {
    for (int i = 0; i < int(tRtCount); i++) tRtRoutines[i] = rtSaved[i];
    seStackLimit = savedLimit;
  }
  // li r3,[v]; blr at [p].
  static q32 *answer(q32 v, q32 *p) { return cgenPutW(ppcBlr, cgenPutW(ppcLi(3, v), p)); }
  // Runs the branch test of [value] on a false-branch and answers r3: 1 taken, 0 not.
  q32 runCondBranch(q32 *start, oop value) {
    q32 *fix;
    actionType type;
    q32 *p = tCondBranch(0, stackEmpty, start, &fix, &type, start, 4);
    p = answer(0, p);
    EXPECT_TRUE(tPatchBranch(fix, p));
    p = answer(1, p);
    pdFlushICache(start, p);
    ppcRegs.gpr[14] = value;
    ppcRegs.gpr[17] = m.data + 0x800;
    EXPECT_EQ(m.runAt(q32(uintptr_t(start))), 0);
    return ppcRegs.gpr[3];
  }
};

TEST_F(TCodes, ConditionalBranchOnBooleansAndOthers) {
  bxpStandardSize = 0;   // no sequence has this size: r13 is always loaded inline
  q32 *start = m.codeWords();
  EXPECT_EQ(runCondBranch(start, tFalse), 1u);
  EXPECT_EQ(runCondBranch(start, tTrue), 0u);
  EXPECT_EQ(nbSeen.calls, 0);
  // Not a Boolean: the runtime gets the distance back to the resume position
  // and resumes there with true, which does not branch on false.
  EXPECT_EQ(runCondBranch(start, tNil), 0u);
  EXPECT_EQ(nbSeen.calls, 1);
  EXPECT_EQ(nbSeen.lr - nbSeen.r13, m.code);
  // The inline r13 load is one li: compares, r13, r18, the call.
  EXPECT_EQ(start[8], ppcLi(13, nbSeen.r13));
}

TEST_F(TCodes, StandardSequenceCallsTheStub) {
  initBxpNotBoolean();
  EXPECT_EQ(bxpStandardSize, 32);
  ASSERT_NE(notBTable[0].bxp, 0u);
  EXPECT_TRUE(isCalleeNotBooleanRt(notBTable[2].bxp));
  EXPECT_FALSE(isCalleeNotBooleanRt(notBTable[0].rt));
  q32 *start = m.codeWords();
  EXPECT_EQ(runCondBranch(start, tNil), 0u);
  EXPECT_EQ(nbSeen.calls, 1);
  EXPECT_EQ(nbSeen.lr - nbSeen.r13, m.code) << "the stub's r13 fits the standard layout";
  EXPECT_EQ(start[8], ppcAddicRc(18, 17, seSlotDisp(stackEmpty))) << "no r13 load inline";
}

// A loop: head, a body counting r3 to 10, the back-edge.
q32 *emitCountingLoop(q32 *p, vByte *bytes, optStatus *opt) {
  p = tLoopHead(bytes + 2, stackEmpty, opt, p);
  p = cgenPutW(ppcAddi(3, 3, 1), p);
  p = cgenPutW(ppcCmpwi(3, 10), p);
  q32 *notYet = tcbA(5, p);
  p = tGenReturn(notYet);
  tPatchBranch(notYet, p);
  return tJmpBack(bytes + 20, bytes + 2, stackEmpty, p);
}

TEST_F(TCodes, LoopBackEdgeChecksTheStackLimit) {
  q32 limitWord = m.data + 0x900;
  seStackLimit = {stAbs, limitWord};
  for (q32 limit : {0u, 0xFFFFFFFFu}) {
    *hostPtrTo<q32>(limitWord) = limit;
    q32 *start = m.codeWords();
    q32 *end = emitCountingLoop(start, bytes, &opt);
    ASSERT_NE(end, nullptr);
    pdFlushICache(start, end);
    endLoopCalls = 0;
    ppcRegs.gpr[3] = 0;
    ppcRegs.gpr[17] = ppcRegs.gpr[18] = m.data + 0x800;
    ASSERT_EQ(m.runAt(m.code), 0);
    EXPECT_EQ(ppcRegs.gpr[3], 10u);
    EXPECT_EQ(endLoopCalls, limit == 0 ? 0 : 9) << "limit " << limit;
    ppcDropDecoded(m.code, m.code + 4096);
  }
  EXPECT_EQ(tJmpBack(bytes + 20, bytes + 2, stackEmpty, m.codeWords()), nullptr) << "no open loop";
}

TEST_F(TCodes, LiteralBooleansAreDecidedWhenTranslating) {
  q32 buf[16];
  stackEntry *ssp = stackEmpty + 1;
  *ssp = seLit(tTrue);
  tEmitState at{bytes, ssp, &opt, buf};
  EXPECT_EQ(tBxp(at, bytes + 10, 0), buf);
  EXPECT_EQ(at.ssp, stackEmpty);
  EXPECT_EQ(actNext->type, acEndMethod) << "nothing recorded";
  at.ssp = ssp;
  q32 *end = tBxp(at, bytes + 10, 1);
  EXPECT_EQ(end, buf + 1);
  EXPECT_EQ(buf[0], ppcBranchAlwaysShort);
  EXPECT_EQ(actNext->dest, bytes + 10);
  EXPECT_EQ(actNext->type, acFixJmpShort);
}

TEST_F(TCodes, BranchesThreadThroughKnownBooleans) {
  q32 buf[32];
  bytes[10] = 72;         // push false
  bytes[11] = 192 + 2;    // short jump-if-false by 3: to 15
  bytes[20] = 108;        // short jump by 2: to 23
  stackEntry *ssp = stackEmpty + 1;
  *ssp = seReg(14);
  tEmitState at{bytes, ssp, &opt, buf};
  tBxp(at, bytes + 10, 0);
  EXPECT_EQ(actNext->dest, bytes + 15);
  at.ssp = ssp;
  tBxp(at, bytes + 20, 1);
  EXPECT_EQ(actNext->next->dest, bytes + 23);
  // A jump carrying false to the jump-if-false goes on to its target.
  *ssp = seLit(tFalse);
  q32 *end = tJmp({bytes, ssp, &opt, buf}, bytes + 11);
  EXPECT_EQ(end, buf + 1);
  EXPECT_EQ(actNext->dest, bytes + 15);
  EXPECT_EQ(actNext->sdepth, stackEmpty - stackSim);
}

// The value of a result-carrying jump reaches the join in r14.
TEST_F(TCodes, ResultJumpMovesItsValueToR14) {
  q32 buf[8];
  stackEntry *ssp = stackEmpty + 1;
  *ssp = seReg(15);
  q32 *end = tJmp({bytes, ssp, &opt, buf}, bytes + 30);
  EXPECT_EQ(std::vector<q32>(buf, end), (std::vector<q32>{ppcMr(14, 15), ppcBranchAlwaysShort}));
  EXPECT_EQ(actNext->type, acFixJmpResultFull);
  // Beyond the short limit the long form is used.
  effectiveMaxVBytesJumpShort = 0;
  *ssp = seLit(oopFromInt(1));
  end = tJmp({bytes, ssp, &opt, buf}, bytes + 31);
  EXPECT_EQ(end[-1], ppcBranchAlwaysLong);
}

TEST_F(TCodes, BlocksAndArrays) {
  q32 buf[32];
  q32 registry = m.data + 0x1000;
  q32 savedRegistry = sysOopRegistry;
  sysOopRegistry = registry;
  hostPtrTo<q32>(registry)[nilOopX] = tNil;
  hostPtrTo<q32>(registry)[arrayClassX] = m.data + 0x124;
  tRtRoutines[tRt_rtCreateArray] = 0x2000;
  stackEntry *ssp = stackEmpty;
  q32 *end = tCreateArray(0, ssp, buf);
  sysOopRegistry = savedRegistry;
  std::vector<q32> w(buf, end);
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(w[0], ppcLi(15, 0));
  EXPECT_EQ(w[1], ppcLis(14, ppcHa(m.data + 0x124)));
  EXPECT_EQ(w[3], ppcLis(10, ppcHa(tNil)));
  EXPECT_EQ(w[9], 0x4E800421u) << "the absolute call";
  EXPECT_EQ(ssp[1].type, stReg);
  EXPECT_EQ(ssp[1].info.reg, 14);
  // One copied value comes from the closure's slot 2 itself.
  seSelf = &seSelfNormal;
  end = tCopyValues(1, stackEmpty, buf);
  EXPECT_EQ(std::vector<q32>(buf, end),
            (std::vector<q32>{ppcLwz(12, -12, 17), ppcLwz(12, 0, 12), ppcLwz(22, 8, 12), ppcStw(22, -24, 17)}));
  EXPECT_EQ(stackEmpty[1].type, stSafeMem);
  EXPECT_EQ(stackEmpty[1].info.mem.disp, -24);
}

}  // namespace

namespace {

q32 wordAtSP;
// Records the top slot's word as the collectors would read it.
void recordTopSlot(PpcRegs &r) {
  wordAtSP = *hostPtrTo<q32>(r.gpr[18]);
  r.lr = ppcTestStopPC();
}

// A routine that may collect sees every word between its stack pointer and
// the frame, so an operand held only in the translator's stack (a literal
// below the copied value, or the top of a brace) is written to its slot
// before the call.  Before, the slot kept whatever an earlier frame had
// left there.
TEST_F(TCodes, EveryOperandBelowAnAllocatingCallIsInItsSlot) {
  static q32 recorder = ppcGlueAdd(recordTopSlot);
  for (tRtId id : {tRt_rtMakeCopyingBlock1, tRt_MakeCopyingBlock1, tRt_rtCreateArray, tRt_CreateArray})
    tRtRoutines[id] = recorder;
  q32 registry = m.data + 0x1000, savedRegistry = sysOopRegistry;
  sysOopRegistry = registry;
  hostPtrTo<q32>(registry)[nilOopX] = tNil;
  hostPtrTo<q32>(registry)[arrayClassX] = m.data + 0x124;
  const oop literal = m.data + 0x130, stale = m.data + 0x7F0;
  struct Case {
    const char *what;
    int entries;  // the literal, then for the block its copied value
    q32 *(*generate)(stackEntry *ssp, q32 *nptr);
  } cases[] = {
      {"copying block of one value", 2,
       [](stackEntry *ssp, q32 *p) { return tCopyingBlock(tNil + 0x40, 1, ssp, p); }},
      {"brace of three", 1, [](stackEntry *ssp, q32 *p) { return tCreateArray(3, ssp, p); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stackEmpty[1] = seLit(literal);
    stackEmpty[2] = seLit(oopFromInt(5));
    q32 *start = m.codeWords();
    q32 *end = c.generate(stackEmpty + c.entries, start);
    end = cgenPutW(ppcBlr, end);
    pdFlushICache(start, end);
    ppcRegs.gpr[17] = m.data + 0x800;
    *hostPtrTo<q32>(ppcRegs.gpr[17] + seSlotDisp(stackEmpty + 1)) = stale;
    wordAtSP = 0;
    EXPECT_EQ(m.runAt(m.code), 0);
    EXPECT_EQ(wordAtSP, literal);
  }
  sysOopRegistry = savedRegistry;
}

}  // namespace
