// Calls into C++ through the glue window, nested runs, re-entry, faults and
// instruction-cache flushing.
#include "plat/ppcDecoded.h"
#include "plat/ppcTestKit.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

q32 gluePC(PpcGlueRoutine routine) {
  q32 pc = ppcGlueAdd(routine);
  EXPECT_NE(pc, 0u);
  return pc;
}

struct GlueSeen {
  int calls;
  q32 lr;
} seen;

q32 recordCallPC;

void recordCall(PpcRegs &r) {
  seen.calls++;
  seen.lr = r.lr;
  r.gpr[3] += 100;
  if (r.pc == recordCallPC) r.pc = ppcTestStopPC();   // reached by blr: LR is this entry
}

// Every way of reaching a glue entry calls it once with the register file,
// and execution continues at the pc it leaves (by default the link register).
TEST(PpcGlue, ReachedByEveryBranch) {
  static q32 glue = recordCallPC = gluePC(recordCall);
  PpcMachine m;
  longlong disp = longlong(glue) - longlong(m.code);
  ASSERT_TRUE(fitsBranch26(disp)) << "glue window too far from the code for b";
  struct Way {
    const char *name;
    std::vector<q32> words;
    q32 lrOffset;   // expected LR at the call, from the code start; ~0 for the stop entry
  };
  std::vector<q32> load;
  tGenLoadPair(hostPtrTo<q32>(m.code), 22, glue);
  q32 hi = m.codeWords()[0], lo = m.codeWords()[1];
  const Way ways[] = {
      {"b", {ppcB(disp)}, ~0u},
      {"bl", {ppcMflr(19), ppcBl(disp - 4), ppcMtlr(19), ppcBlr}, 8},
      {"bctr", {hi, lo, ppcMtctr(22), ppcBctr}, ~0u},
      {"bctrl", {ppcMflr(19), hi, lo, ppcMtctr(22), ppcBctrl, ppcMtlr(19), ppcBlr}, 20},
      {"blr", {hi, lo, ppcMtlr(22), ppcBlr}, glue},
  };
  for (const Way &w : ways) {
    seen = {};
    ppcRegs.gpr[3] = 1;
    ASSERT_EQ(m.run(w.words), 0) << w.name;
    EXPECT_EQ(seen.calls, 1) << w.name;
    EXPECT_EQ(ppcRegs.gpr[3], 101u) << w.name;
    q32 lr = w.lrOffset == ~0u ? ppcTestStopPC() : w.lrOffset == glue ? glue : m.code + w.lrOffset;
    EXPECT_EQ(seen.lr, lr) << w.name;
  }
}

// A glue routine chooses where execution continues.
q32 detourTarget;
void detour(PpcRegs &r) {
  r.pc = detourTarget;
  r.lr = ppcTestStopPC();
}

TEST(PpcGlue, RoutineChoosesTheContinuation) {
  static q32 glue = gluePC(detour);
  PpcMachine m;
  detourTarget = m.code + 0x40;
  m.load({ppcLi(4, 44), ppcBlr}, 0x40);
  std::vector<q32> main(2);
  tGenLoadPair(main.data(), 22, glue);
  main.insert(main.end(), {ppcMtctr(22), ppcBctrl, ppcLi(4, 1), ppcBlr});
  ASSERT_EQ(m.run(main), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 44u);   // the li r4,1 after the call never ran
}

// A glue routine sees CR0 and XER exactly as the code before the call left
// them, and the code after it reads what the routine wrote.
q32 seenCr, seenXer;
void swapFlags(PpcRegs &r) {
  seenCr = r.cr;
  seenXer = r.xer;
  r.cr = 0x80000000;   // CR0: LT only
  r.xer = 0;
}

TEST(PpcGlue, SeesAndSetsTheConditionFlags) {
  static q32 glue = gluePC(swapFlags);
  PpcMachine m;
  std::vector<q32> call(2);
  tGenLoadPair(call.data(), 22, glue);
  // An overflowing addco. sets SO, then addic. leaves 0 with a carry (after
  // the addic of the call's address, which carries too).
  std::vector<q32> prog = {call[0], call[1], ppcLis(4, 0x7FFF), ppcOri(4, 4, 0xFFFF), ppcLi(5, 1),
                           ppcAddcoRc(6, 4, 5), ppcLi(3, -1), ppcAddicRc(3, 3, 1),
                           ppcMflr(19), ppcMtctr(22), ppcBctrl,
                           ppcMtlr(19), ppcLi(7, 0), ppcBc(boTrue, crLT, 8), ppcLi(7, 1),
                           ppcMcrxr(1), ppcBlr};
  ppcRegs.cr = 0x0A5A5A5A;
  ASSERT_EQ(m.run(prog), 0);
  EXPECT_EQ(seenCr, 0x3A5A5A5Au);   // CR0: EQ and SO
  EXPECT_EQ(seenXer, xerSO | xerOV | xerCA);
  EXPECT_EQ(ppcRegs.gpr[7], 0u) << "blt after the call reads the routine's CR0";
  EXPECT_EQ(ppcRegs.cr, 0x80000000u);
  EXPECT_EQ(ppcRegs.xer, 0u);
}

// ---- Nested runs ------------------------------------------------------------------------
q32 nestedProgram;
int deepest;

// Sends "into Smalltalk" from C: runs the program again with r14 - 1 until it
// reaches 0, like a message sent from a primitive, and answers r3 + 1.
void sendFromC(PpcRegs &r) {
  if (ppcRunDepth() > deepest) deepest = ppcRunDepth();
  q32 n = r.gpr[14];
  PpcRegs saved = r;
  r.gpr[14] = n - 1;
  r.pc = nestedProgram;
  r.lr = ppcTestStopPC();
  ppcRun();
  q32 answer = r.gpr[3];
  ppcRestoreNonvolatile(saved);
  r.gpr[3] = answer + 1;
}

TEST(PpcGlue, NestedRunsReturnTheirAnswers) {
  static q32 glue = gluePC(sendFromC);
  PpcMachine m;
  // r14 == 0: answer 0; otherwise call the glue, which nests, and return.
  std::vector<q32> prog = {ppcCmpwi(14, 0), ppcBc(boFalse, crEQ, 12), ppcLi(3, 0), ppcBlr,
                           ppcMflr(19)};
  std::vector<q32> call(2);
  tGenLoadPair(call.data(), 22, glue);
  prog.insert(prog.end(), call.begin(), call.end());
  prog.insert(prog.end(), {ppcMtctr(22), ppcBctrl, ppcMtlr(19), ppcBlr});
  nestedProgram = m.load(prog);
  deepest = 0;
  ppcRegs.gpr[14] = 300;
  ppcRegs.gpr[1] = 0x1234;
  ASSERT_EQ(m.runAt(nestedProgram), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 300u);
  EXPECT_EQ(ppcRegs.gpr[14], 300u);   // restored by every level
  EXPECT_EQ(deepest, 300);
  EXPECT_EQ(ppcRunDepth(), 0);
}

// ---- Re-entry ------------------------------------------------------------------------------
int resumes;
std::vector<uintptr_t> frameAddresses;
q32 loopStart;

// Re-enters native code at the loop start, as backToNcode does, until 1000
// re-entries have been made; the dropped host frames must not pile up.
void reenter(PpcRegs &r) {
  int local = 0;
  frameAddresses.push_back(reinterpret_cast<uintptr_t>(&local));
  if (++resumes == 1000) return;   // continue at LR: the stop entry
  r.gpr[5]++;
  r.pc = loopStart;
  ppcResume();
}

TEST(PpcGlue, ResumeDropsHostFrames) {
  static q32 glue = gluePC(reenter);
  PpcMachine m;
  std::vector<q32> prog(2);
  tGenLoadPair(prog.data(), 22, glue);
  prog.insert(prog.end(), {ppcMtctr(22), ppcBctr});
  loopStart = m.load(prog);
  resumes = 0;
  frameAddresses.clear();
  ppcRegs.gpr[5] = 0;
  ASSERT_EQ(m.runAt(loopStart), 0);
  EXPECT_EQ(resumes, 1000);
  EXPECT_EQ(ppcRegs.gpr[5], 999u);
  ASSERT_EQ(frameAddresses.size(), 1000u);
  EXPECT_EQ(frameAddresses.front(), frameAddresses.back());
}

// A resume inside a nested run continues that run, not the outer one.
int innerResumes;
q32 innerStart;
void innerReenter(PpcRegs &r) {
  if (innerResumes++ < 3) {
    r.pc = innerStart;
    ppcResume();
  }
  r.gpr[6] = ppcRunDepth();
}
void outerNests(PpcRegs &r) {
  PpcRegs saved = r;
  r.pc = innerStart;
  r.lr = ppcTestStopPC();
  ppcRun();
  q32 depthSeen = r.gpr[6];
  ppcRestoreNonvolatile(saved);
  r.gpr[6] = depthSeen;
  r.gpr[7] = ppcRunDepth();
}

TEST(PpcGlue, ResumeStaysInTheInnermostRun) {
  static q32 inner = gluePC(innerReenter), outer = gluePC(outerNests);
  PpcMachine m;
  std::vector<q32> innerProg(2), outerProg(2);
  tGenLoadPair(innerProg.data(), 22, inner);
  innerProg.insert(innerProg.end(), {ppcMtctr(22), ppcBctr});
  tGenLoadPair(outerProg.data(), 22, outer);
  outerProg.insert(outerProg.end(), {ppcMtctr(22), ppcBctr});
  innerStart = m.load(innerProg, 0x100);
  innerResumes = 0;
  ASSERT_EQ(m.runAt(m.load(outerProg)), 0);
  EXPECT_EQ(innerResumes, 4);
  EXPECT_EQ(ppcRegs.gpr[6], 2u);
  EXPECT_EQ(ppcRegs.gpr[7], 1u);
}

void exitThree(PpcRegs &) { exit(3); }

TEST(PpcGlueDeathTest, ResumeWithoutARunStartsOne) {
  static q32 glue = gluePC(exitThree);
  EXPECT_EXIT(
      {
        ppcRegs.pc = glue;
        ppcResume();
      },
      ::testing::ExitedWithCode(3), "");
}

// ---- The stack limit is read fresh -----------------------------------------------------------
TEST(PpcCpu, LoadsSeeStoresOfOtherThreads) {
  PpcMachine m;
  q32 *limit = m.dataWords();
  *limit = 0;
  ppcRegs.gpr[4] = m.data;
  std::thread poster([limit] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    __atomic_store_n(limit, 1u, __ATOMIC_RELAXED);
  });
  ASSERT_EQ(m.run({ppcLwz(3, 0, 4), ppcCmpwi(3, 0), ppcBc(boTrue, crEQ, -8), ppcBlr}), 0);
  poster.join();
  EXPECT_EQ(ppcRegs.gpr[3], 1u);
}

// ---- Faults -------------------------------------------------------------------------------------
void noteCode(PpcRegs &) {}

struct FaultCase {
  const char *name;
  std::vector<q32> words;
  int faultIndex;   // which word faults
  const char *why;
};

TEST(PpcFault, ReportsPcAndWord) {
  PpcMachine m;
  static q32 textWord = 0;
  q32 text = lowAddr(reinterpret_cast<void *>(&noteCode)) & ~3u;   // code need not be aligned
  q32 emptyGlue = ppcGlueLastPC();   // the last slot stays empty
  std::vector<q32> toText(2), toEmptyGlue(2), toData(2), toMisaligned(2);
  tGenLoadPair(toText.data(), 4, text);
  tGenLoadPair(toMisaligned.data(), 4, m.code + 2);
  tGenLoadPair(toEmptyGlue.data(), 4, emptyGlue);
  tGenLoadPair(toData.data(), 4, m.data);
  auto with = [](std::vector<q32> head, std::initializer_list<q32> tail) {
    head.insert(head.end(), tail);
    return head;
  };
  const FaultCase cases[] = {
      {"add is not an engine form", {ppcLi(3, 0), 0x7C642A14}, 1, "not an instruction"},
      {"rlwinm. is not", {ppcRlwinm(3, 4, 1, 0, 30) | 1}, 0, "not an instruction"},
      {"bdnz is not", {ppcBc(16, 0, 8)}, 0, "not an instruction"},
      {"bcl is not", {ppcBc(boTrue, 2, 8) | 1}, 0, "not an instruction"},
      {"ba is not", {ppcB(8) | bitAA}, 0, "not an instruction"},
      {"beqlr is not", {0x4D820020}, 0, "not an instruction"},
      {"mfctr is not", {0x7C6902A6}, 0, "not an instruction"},
      {"cmpw with L set", {ppcCmpw(3, 4) | 0x00200000}, 0, "not an instruction"},
      {"and without record", {ppcAndRc(3, 4, 5) & ~1u}, 0, "not an instruction"},
      {"misaligned lwz", with(toData, {ppcLwz(3, 2, 4)}), 2, "bad data address"},
      {"misaligned lhz", with(toData, {ppcLhz(3, 1, 4)}), 2, "bad data address"},
      {"misaligned stw", with(toData, {ppcStw(3, 6, 4)}), 2, "bad data address"},
      // Pairs that run as one: the fault is the faulting word's.
      {"second lwz of a pair", with(toData, {ppcLwz(3, 0, 4), ppcLwz(5, 2, 4)}), 3, "bad data"},
      {"first lwz of a pair", with(toData, {ppcLwz(3, 2, 4), ppcLwz(5, 0, 4)}), 2, "bad data"},
      {"lwz after stw", with(toData, {ppcStw(3, 0, 4), ppcLwz(5, 1, 4)}), 3, "bad data"},
      {"stw after stw", with(toData, {ppcStw(3, 0, 4), ppcStw(5, 1, 4)}), 3, "bad data"},
      {"load below the arena", {ppcLi(4, 0x1000), ppcLwz(3, 0, 4)}, 1, "bad data address"},
      {"store into engine text", with(toText, {ppcStw(3, 0, 4)}), 2, "bad data address"},
      {"blr outside the code", {ppcLi(4, 0x100), ppcMtlr(4), ppcBlr}, 2, "outside the code"},
      {"bctr to a misaligned pc", with(toMisaligned, {ppcMtctr(4), ppcBctr}), 3, "outside the code"},
      {"empty glue slot", with(toEmptyGlue, {ppcMtctr(4), ppcBctr}), -1, "no glue routine"},
  };
  (void)textWord;
  for (const FaultCase &c : cases) {
    ppcRegs = {};
    ASSERT_EQ(m.run(c.words), 1) << c.name;
    if (c.faultIndex >= 0) {
      EXPECT_EQ(ppcLastFault.pc, m.code + 4 * c.faultIndex) << c.name;
      EXPECT_EQ(ppcLastFault.word, c.words[c.faultIndex]) << c.name;
    }
    EXPECT_NE(std::string(ppcLastFault.why).find(c.why), std::string::npos)
        << c.name << ": " << ppcLastFault.why;
  }
  // The first word of a pair whose second faults has run.
  q32 *d = m.dataWords();
  d[0] = 0x1234;
  ppcRegs = {};
  ASSERT_EQ(m.run(with(toData, {ppcLwz(3, 0, 4), ppcLwz(5, 2, 4), ppcBlr})), 1);
  EXPECT_EQ(ppcRegs.gpr[3], 0x1234u);
  EXPECT_EQ(ppcRegs.pc, m.code + 12);
  // Loads from the engine's text are allowed.
  ASSERT_EQ(m.run(with(toText, {ppcLwz(3, 0, 4), ppcBlr})), 0)
      << ppcLastFault.why << std::hex << " at 0x" << ppcLastFault.address;
  EXPECT_EQ(ppcRegs.gpr[3], *hostPtrTo<q32>(text));
}

// A fault leaves the register file exact: CR0 and the carry included.
TEST(PpcFault, LeavesTheFlagsExact) {
  PpcMachine m;
  const std::vector<q32> faulting[] = {
      {ppcLi(3, -1), ppcAddicRc(3, 3, 1), 0x7C642A14 /* add */},
      {ppcLi(3, -1), ppcAddicRc(3, 3, 1), ppcLwz(5, 0, 3)},
  };
  for (const std::vector<q32> &words : faulting) {
    ppcRegs = {};
    ASSERT_EQ(m.run(words), 1);
    EXPECT_EQ(ppcCrField(ppcRegs.cr, 0), crNibEQ) << ppcLastFault.why;
    EXPECT_EQ(ppcRegs.xer, xerCA) << ppcLastFault.why;
  }
}

TEST(PpcFault, UnmappedCodeAndFarBranches) {
  PpcMachine m;
  q32 hole = arenaMapCode(arenaPageSize, arenaRW);
  ASSERT_NE(hole, 0u);
  arenaUnmap(hole, arenaPageSize);
  std::vector<q32> toHole(2);
  tGenLoadPair(toHole.data(), 4, hole);
  toHole.insert(toHole.end(), {ppcMtctr(4), ppcBctr});
  ASSERT_EQ(m.run(toHole), 1);
  EXPECT_EQ(ppcLastFault.pc, hole);
  // A page that ran code and was given back after its code was dropped is
  // no longer taken for mapped.
  ASSERT_EQ(arenaMapCode(arenaPageSize, arenaRW, hole), hole);
  q32 *words = hostPtrTo<q32>(hole);
  words[0] = ppcLi(5, 5);
  words[1] = ppcBlr;
  pdFlushICache(words, words + 2);
  ASSERT_EQ(m.run(toHole), 0);
  EXPECT_EQ(ppcRegs.gpr[5], 5u);
  ppcDropDecoded(hole, hole + arenaPageSize);
  arenaUnmap(hole, arenaPageSize);
  ASSERT_EQ(m.run(toHole), 1);
  EXPECT_EQ(ppcLastFault.pc, hole);
  // A relative branch that leaves the code range faults only when taken.
  longlong far = -0x2000000;
  if (longlong(m.code) + far < longlong(arenaCodeLow())) {
    ppcRegs.cr = 0;
    ASSERT_EQ(m.run({ppcCmpwi(3, 1), ppcBc(boTrue, crGT, -0x8000), ppcBlr}), 0)
        << "not taken: no fault";
    ASSERT_EQ(m.run(std::vector<q32>{ppcB(far)}), 1);
    EXPECT_EQ(ppcLastFault.address, q32(m.code + far)) << ppcLastFault.why << " pc " << std::hex << ppcLastFault.pc << " code " << m.code;
  }
}

TEST(PpcFaultDeathTest, DefaultReportExits) {
  PpcMachine m;
  ppcFaultHook = ppcDefaultFaultReport;
  q32 pc = m.load({ppcLi(3, 0), 0x7C642A14});
  char expected[128];
  snprintf(expected, sizeof expected,
           "PowerPC fault at pc 0x%08x \\(instruction 0x7c642a14\\): not an instruction", pc + 4);
  EXPECT_EXIT(
      {
        dup2(2, 1);   // the report goes to standard output
        m.runAt(pc);
      },
      ::testing::ExitedWithCode(1), expected);
}

// ---- Flushing -----------------------------------------------------------------------------------
TEST(PpcFlush, PatchedCodeRunsAfterFlush) {
  PpcMachine m;
  q32 pc = m.load({ppcLi(3, 1), ppcBlr, ppcLi(3, 7), ppcBlr});
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 1u);
  q32 *w = m.codeWords();
  w[0] = ppcLi(3, 2);
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 1u) << "unflushed: the old decoded word runs";
  pdFlushICache(w, w + 1);
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 2u);
  // A word never run before is read when it first runs, flushed or not.
  w[2] = ppcLi(3, 9);
  ASSERT_EQ(m.runAt(pc + 8), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 9u);
  // Patched into something that is not an instruction and flushed: a fault.
  w[0] = 0;
  pdFlushICache(w, w);
  EXPECT_EQ(m.runAt(pc), 1);
}

// A pair whose second word lies in a flushed line runs the new word: the pair
// is dropped with it, though its first word lies outside the range.
TEST(PpcFlush, DropsAPairWithItsSecondWord) {
  PpcMachine m;
  std::vector<q32> code(7, ppcNop);
  code.insert(code.end(), {ppcLi(3, 5),          // word 7: the last of line 0
                           ppcAddic(4, 3, 1),    // word 8: the first of line 1
                           ppcBlr});
  q32 pc = m.load(code);
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 6u);
  q32 *w = m.codeWords();
  w[8] = ppcAddic(4, 3, 2);
  pdFlushICache(w + 8, w + 8);
  EXPECT_TRUE(ppcIsDecoded(pc + 24)) << "line 0 stays";
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 7u);
}

// Pairs chain: a record fused with the next may itself be the second word of
// the pair before it.  Dropping the last word drops its pair, and then the
// pair that ran that pair's first word as its second (before, the first pair
// read a stub's fields for its second word: SOM's interpreter in SOM faulted
// at address 4 where the next method's code was written just past a stw;
// lwz; lwz).
TEST(PpcFlush, DropsAChainOfPairsBeforeTheRange) {
  PpcMachine m;
  std::vector<q32> code(6, ppcNop);
  code.insert(code.end(), {ppcAddicRc(5, 5, 0),  // word 6: fused with word 7
                           ppcLi(3, 5),          // word 7: fused with word 8
                           ppcAddic(4, 3, 1),    // word 8: the first of line 1
                           ppcBlr});
  q32 pc = m.load(code);
  ASSERT_EQ(m.runAt(pc + 28), 0);   // word 7 first, so that it pairs with word 8
  ASSERT_EQ(m.runAt(pc), 0);        // then word 6 pairs with word 7
  EXPECT_EQ(ppcRegs.gpr[4], 6u);
  q32 *w = m.codeWords();
  w[8] = ppcAddic(4, 3, 2);
  pdFlushICache(w + 8, w + 8);
  ppcRegs.gpr[3] = 100;
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 5u) << "word 7 ran as a stub's fields";
  EXPECT_EQ(ppcRegs.gpr[4], 7u);
}

// A flush passes the groups of records where nothing ran a group at a time:
// the words a branch reached far from the others are dropped all the same,
// and so is a pair across two groups whose second word alone is flushed.
TEST(PpcFlush, DropsTheRecordsOfEachGroupThatRan) {
  PpcMachine m;
  std::vector<q32> code = {ppcB(4 * 40)};   // word 0, to word 40: words 1 to 39 never run
  code.resize(40, ppcNop);
  code.insert(code.end(), {ppcLi(3, 1), ppcBlr});
  q32 pc = m.load(code);
  ASSERT_EQ(m.runAt(pc), 0);
  q32 *w = m.codeWords();
  w[40] = ppcLi(3, 2);
  pdFlushICache(w, w + 41);
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 2u) << "the old word 40 ran";

  std::vector<q32> pair(15, ppcNop);
  pair.insert(pair.end(), {ppcLi(3, 5),          // word 15: the last of group 0
                           ppcAddic(4, 3, 1),    // word 16: the first of group 1
                           ppcBlr});
  pc = m.load(pair);
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 6u);
  w = m.codeWords();
  w[16] = ppcAddic(4, 3, 2);
  pdFlushICache(w + 16, w + 16);
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 7u);

  // A group whose records a drop left all stubs is passed by the next one
  // until its words run again: then they are dropped like any others.
  pc = m.load({ppcLi(3, 1), ppcBlr});
  w = m.codeWords();
  for (q32 value = 2; value <= 4; ++value) {
    ASSERT_EQ(m.runAt(pc), 0);
    ppcDropDecoded(pc, pc + 8);
    ASSERT_EQ(m.runAt(pc), 0);
    w[0] = ppcLi(3, int16_t(value));
    pdFlushICache(w, w + 2);
    ASSERT_EQ(m.runAt(pc), 0);
    EXPECT_EQ(ppcRegs.gpr[3], value) << "an old word 0 ran";
  }
}

// Words written where dropped code was start cold: how often the old code
// was reached says nothing of the new (before, a loop that ran one short of
// the threshold left its count, and the next code at that address was
// translated on its first runs).
TEST(PpcFlush, RewrittenCodeStartsCold) {
  PpcTranslation mode(true, 16);
  PpcMachine m;
  // r3 counts 10 turns down; the loop start is reached by its branch 9 times.
  std::vector<q32> loop = {ppcLi(3, 10), /* 4 loop: */ ppcAddicRc(3, 3, -1),
                           ppcBc(boFalse, crEQ, -4), ppcBlr};
  q32 pc = m.load(loop);
  ASSERT_EQ(m.runAt(pc), 0);
  ulonglong before = ppcJitStats().blocks;
  pc = m.load(loop);   // the same words again, as if new code were laid there
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 0u);
  EXPECT_EQ(ppcJitStats().blocks, before) << "9 reaches of new code made it hot";
}

TEST(PpcFlush, FlushesWholeLines) {
  PpcMachine m;
  std::vector<q32> nops(64, ppcNop);
  nops.push_back(ppcBlr);
  q32 pc = m.load(nops);
  // Each run decodes the words, and the next flush finds them rewritten
  // (with a word not there before, which does nothing here): a flush keeps
  // the records of words that are still there.
  q32 *w = m.codeWords();
  q32 rewrites = 0;
  auto decodedFrom = [&](q32 from) {
    ASSERT_EQ(m.runAt(from), 0);
    for (q32 a = from; a < pc + 64 * 4; a += 4) ASSERT_TRUE(ppcIsDecoded(a));
    ++rewrites;
    for (int i = 0; i < 64; i++) w[i] = ppcOri(3 + rewrites, 3 + rewrites, 0);
  };
  auto lineIsDecoded = [&](int line) { return ppcIsDecoded(pc + 32 * line + 4); };
  decodedFrom(pc);
  pdFlushICache(hostPtr(pc + 32), hostPtr(pc + 32));   // two lines: 1 and 2
  EXPECT_TRUE(lineIsDecoded(0));
  EXPECT_FALSE(lineIsDecoded(1));
  EXPECT_FALSE(lineIsDecoded(2));
  EXPECT_TRUE(lineIsDecoded(3));
  decodedFrom(pc);
  pdFlushICache(hostPtr(pc + 32), hostPtr(pc + 96));   // 64 bytes from a line: four lines
  EXPECT_TRUE(lineIsDecoded(0));
  for (int line = 1; line <= 4; line++) EXPECT_FALSE(lineIsDecoded(line)) << line;
  EXPECT_TRUE(lineIsDecoded(5));
  // A range below the arena drops nothing.
  ppcDropDecoded(0x100, 0x200);
  EXPECT_TRUE(lineIsDecoded(0));
  // A large flush gives whole pages of records back and keeps the edges exact.
  decodedFrom(pc);
  pdFlushICache(hostPtr(pc), hostPtr(pc + PpcMachine::codeBytes - 64));
  EXPECT_FALSE(lineIsDecoded(0));
  EXPECT_FALSE(ppcIsDecoded(pc + 63 * 4));
  EXPECT_TRUE(ppcIsDecoded(pc + 64 * 4)) << "the blr, not rewritten";
  EXPECT_TRUE(pdMustFlushICache());
  EXPECT_EQ(pdFlushICacheCost(), 200);
  EXPECT_EQ(initClearICache(hostPtr(pc), 100), 0);
}

// Code written back word for word where it was (a collection empties the
// native-method zone, and the same methods are translated to the same
// places) keeps its decoded records; a word that changed is decoded again,
// and so is a pair whose second word changed though its first did not.
TEST(PpcFlush, KeepsTheWordsARewriteLeftAsTheyWere) {
  PpcMachine m;
  std::vector<q32> code = {ppcLi(3, 5), ppcAddic(4, 3, 1),   // a pair
                           ppcLi(5, 1), ppcBlr};
  q32 pc = m.load(code);
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 6u);
  m.load(code);
  for (q32 i = 0; i < code.size(); i++) EXPECT_TRUE(ppcIsDecoded(pc + 4 * i)) << i;
  code[1] = ppcAddic(4, 3, 2);
  code[2] = ppcLi(5, 2);
  m.load(code);
  EXPECT_FALSE(ppcIsDecoded(pc)) << "the pair whose second word changed";
  EXPECT_FALSE(ppcIsDecoded(pc + 4));
  EXPECT_FALSE(ppcIsDecoded(pc + 8));
  EXPECT_TRUE(ppcIsDecoded(pc + 12));
  ASSERT_EQ(m.runAt(pc), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 7u);
  EXPECT_EQ(ppcRegs.gpr[5], 2u);
  // An explicit drop drops every record, unchanged words' too.
  ppcDropDecoded(pc, pc + 16);
  for (q32 i = 0; i < code.size(); i++) EXPECT_FALSE(ppcIsDecoded(pc + 4 * i)) << i;
}

}  // namespace
