// The block translator against the interpreter: the same programs run with
// translation off and with every block translated on its first run must
// leave the same registers, memory and faults; rewritten code must run new.
#define XBYAK_NO_EXCEPTION
#include "mman/mmNewSpace.h"
#include "plat/ppcData.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitCommon.h"
#include "plat/ppcJitLeaf.h"
#include "plat/ppcTestKit.h"
#include "plat/unxGui.h"
#include "plat/unxIO.h"
#include "plat/unxSignal.h"
#include "prim/prQvCore.h"
#include "stack/flavour.h"
#include "support/testBudget.h"
#include "tran/tPrimArith.h"

#include <Zydis/Zydis.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <link.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <xbyak/xbyak.h>

namespace {

struct Outcome {
  PpcRegs regs;
  int faults;
  PpcFault fault;
  std::vector<q32> data;
};

// Runs [words] from a fresh register file [times] times (so that chains
// are patched and followed on later runs) and answers the last outcome.
Outcome runOnce(PpcMachine &m, const std::vector<q32> &words, const PpcRegs &start, int times) {
  Outcome o{};
  m.load(words);
  std::vector<q32> data(PpcMachine::dataBytes / 4);
  for (size_t i = 0; i < data.size(); i++) data[i] = q32(i * 2654435761u);
  for (int t = 0; t < times; t++) {
    memcpy(m.dataWords(), data.data(), PpcMachine::dataBytes);
    ppcRegs = start;
    ppcLastFault = {};
    o.faults = m.runAt(m.code);
  }
  o.regs = ppcRegs;
  o.fault = ppcLastFault;
  o.data.assign(m.dataWords(), m.dataWords() + PpcMachine::dataBytes / 4);
  return o;
}

// The programs keep the calling rule (see ppcFlagsDeadAfter): past their
// last return CR0 and XER's CA and OV are dead, so they are compared only
// where a run ended in a fault (readingFlagsAtEnd keeps them for the end).
void expectSame(Outcome a, Outcome b, const std::string &what) {
  if (a.faults == 0 && b.faults == 0)
    for (Outcome *o : {&a, &b}) {
      o->regs.cr &= 0x0FFFFFFF;
      o->regs.xer &= ~(xerCA | xerOV);
    }
  EXPECT_EQ(a.faults, b.faults) << what;
  EXPECT_EQ(a.fault.pc, b.fault.pc) << what;
  EXPECT_EQ(a.fault.address, b.fault.address) << what;
  for (int r = 0; r < 32; r++) EXPECT_EQ(a.regs.gpr[r], b.regs.gpr[r]) << what << " r" << r;
  EXPECT_EQ(a.regs.pc, b.regs.pc) << what;
  EXPECT_EQ(a.regs.cr, b.regs.cr) << what;
  EXPECT_EQ(a.regs.xer, b.regs.xer) << what;
  EXPECT_EQ(a.regs.lr, b.regs.lr) << what;
  EXPECT_EQ(a.regs.ctr, b.regs.ctr) << what;
  EXPECT_TRUE(a.data == b.data) << what << ": data differs";
}

// A program whose flags a test compares at its end: CR0 and XER's flags die
// at a return, so each of its returns at [ends] (every one when none are
// named) becomes a b to a tail beyond any block's reach, which copies them
// into CR fields 7 and 6 and then returns.
constexpr size_t flagsTail = 256;
std::vector<q32> readingFlagsAtEnd(std::vector<q32> w, std::vector<size_t> ends = {}) {
  if (ends.empty())
    for (size_t at = 0; at < w.size(); at++)
      if (w[at] == ppcBlr) ends.push_back(at);
  for (size_t at : ends) w[at] = ppcB(4 * (longlong(flagsTail) - longlong(at)));
  w.resize(flagsTail, ppcNop);
  w.insert(w.end(), {ppcMcrf(7, 0), ppcMcrxr(6), ppcBlr});
  return w;
}

Outcome interpreted(PpcMachine &m, const std::vector<q32> &words, const PpcRegs &start) {
  PpcTranslation mode(false);
  return runOnce(m, words, start, 1);
}
Outcome translated(PpcMachine &m, const std::vector<q32> &words, const PpcRegs &start) {
  PpcTranslation mode(true);
  ulonglong before = ppcJitStats().blocks;
  Outcome o = runOnce(m, words, start, 3);
  EXPECT_GT(ppcJitStats().blocks, before) << "nothing was translated";
  return o;
}

PpcRegs startRegs(const PpcMachine &m) {
  PpcRegs r{};
  for (int i = 0; i < 32; i++) r.gpr[i] = q32(i * 0x01010101u) ^ 0x80000001u;
  r.gpr[30] = m.data + 0x100;
  r.gpr[31] = m.data + 0x8000;
  // The frame and stack registers hold data addresses, as the code
  // generator keeps them: blocks are entered only with them inside the arena.
  r.gpr[17] = m.data + 0x4000;
  r.gpr[18] = m.data + 0x6000;
  r.cr = 0x12345678;
  r.xer = xerCA;
  r.ctr = 7;
  return r;
}

// Faults raised inside translated blocks: the same pc, address and state as
// the interpreter's (the register file is written back before the fault).
struct FaultCase {
  const char *name;
  std::vector<q32> words;
};

TEST(PpcJit, FaultsAtTheSamePcWithTheSameState) {
  PpcMachine m;
  q32 loaded[2];   // r7 = an address in data memory, known to the block
  tGenLoadPair(loaded, 7, m.data + 0x40);
  const FaultCase cases[] = {
      {"misaligned load at an address the block loaded",
       {loaded[0], loaded[1], ppcStw(3, 8, 7), ppcLwz(8, 12, 7), ppcAddicRc(4, 3, -9), ppcLwz(9, 2, 7),
        ppcBlr}},
      {"misaligned load",
       {ppcAddi(3, 3, 5), ppcAddicRc(4, 3, -9), ppcLwz(5, 2, 30), ppcAddi(6, 6, 1), ppcBlr}},
      {"store outside memory",
       {ppcAddi(3, 3, 1), ppcLi(7, 16), ppcStw(3, 0, 7), ppcBlr}},
      {"misaligned load through a base that is not aligned",
       {ppcAddi(7, 30, 1), ppcLbz(8, 0, 7), ppcLwz(9, 3, 7), ppcStw(9, 7, 7), ppcLwz(10, 4, 7), ppcBlr}},
      {"misaligned load through an aligned base",
       {ppcAddi(7, 30, 8), ppcLwz(8, 0, 7), ppcStw(8, -4, 7), ppcAddi(7, 7, 4), ppcLhz(9, 1, 7), ppcBlr}},
      {"misaligned load before a register is first written",
       {ppcLwz(5, 2, 30), ppcLi(6, 1), ppcAddi(6, 6, 1), ppcAddi(6, 6, 2), ppcBlr}},
      {"byte load outside memory after a compare",
       {ppcCmpwi(3, 0), ppcLi(8, 0), ppcLbz(9, 0x40, 8), ppcBlr}},
      {"branch through LR outside the code",
       {ppcAddi(3, 3, 1), ppcLi(12, 0x100), ppcMtlr(12), ppcBlr}},
      {"word the engine does not run", {ppcAddi(3, 3, 1), 0x7C0004AC /* sync */, ppcBlr}},
  };
  for (const FaultCase &c : cases) {
    Outcome i = interpreted(m, c.words, startRegs(m));
    Outcome t = translated(m, c.words, startRegs(m));
    ASSERT_EQ(i.faults, 1) << c.name;
    expectSame(i, t, c.name);
  }
}

// CR0 and CA that only a faulting load or store reads (both are written
// again after it), which the block leaves to be rebuilt from the GPRs when
// it steps: each program runs with r3 and r4 from a table and XER with and
// without CA and SO, so that flags left stale would show.
TEST(PpcJit, FlagsOnlyAFaultReadsAreRebuilt) {
  PpcMachine m;
  auto thenRewritten = [](std::vector<q32> w) {
    w.insert(w.end(), {ppcCmpwi(8, 0), ppcAddic(8, 8, 1), ppcBlr});
    return w;
  };
  const FaultCase cases[] = {
      {"addic. before a misaligned load", thenRewritten({ppcAddicRc(5, 3, 7), ppcLwz(6, 2, 30)})},
      {"addic. into its operand before a store outside memory",
       thenRewritten({ppcAddicRc(3, 3, -1), ppcLi(7, 16), ppcStw(3, 0, 7)})},
      {"addc and a compare before a misaligned load", thenRewritten({ppcCmpw(3, 4), ppcAddc(5, 3, 4), ppcLwz(6, 2, 30)})},
      {"addco. into its first operand before a misaligned load", thenRewritten({ppcAddcoRc(4, 4, 3), ppcLwz(6, 2, 30)})},
      {"subfco. before a store outside memory", thenRewritten({ppcSubfcoRc(5, 3, 4), ppcLi(7, 16), ppcStw(3, 0, 7)})},
      {"subfco. into its subtrahend", thenRewritten({ppcSubfcoRc(4, 3, 4), ppcLwz(6, 2, 30)})},
      {"mullwo. and or. before a misaligned load",
       thenRewritten({ppcMullwoRc(5, 3, 4), ppcOrRc(6, 3, 4), ppcLhz(6, 1, 30)})},
      {"mcrxr into another field clears CA", thenRewritten({ppcAddic(5, 3, -1), ppcMcrxr(1), ppcLwz(6, 2, 30)})},
      {"the record form's result overwritten before the load",
       thenRewritten({ppcAddicRc(5, 3, 1), ppcAddi(5, 4, 0), ppcLwz(6, 2, 30)})},
      {"CR0 and CA written on one of two paths into the load",
       thenRewritten({ppcCmpwi(3, 0), ppcBc(boTrue, crEQ, 8), ppcAddicRc(5, 4, 1), ppcLwz(6, 2, 30)})},
  };
  const q32 values[][2] = {{0x7FFFFFFF, 2}, {3, 5}, {0xFFFFFFFC, 0x40000000}, {0x80000000, 0xFFFFFFFF}, {0, 0},
                           {1, 0xFFFFFFFF}};
  const q32 xers[] = {0, xerCA, xerSO | xerCA};
  for (const FaultCase &c : cases)
    for (const auto &v : values)
      for (q32 xer : xers) {
        PpcRegs start = startRegs(m);
        start.gpr[3] = v[0];
        start.gpr[4] = v[1];
        start.xer = xer;
        Outcome i = interpreted(m, c.words, start);
        Outcome t = translated(m, c.words, start);
        ASSERT_EQ(i.faults, 1) << c.name;
        expectSame(i, t, std::string(c.name) + " with r3 " + std::to_string(v[0]) + ", r4 " + std::to_string(v[1]) +
                             ", XER " + std::to_string(xer));
        if (HasFailure()) return;
      }
}

// A counted loop with loads, stores, calls and returns through LR and CTR,
// carries, overflow and compares into other fields, run many times round so
// that blocks chain into each other and into themselves.
// A block that leaves for code which writes CR0 or CA before anything
// reads them leaves them unwritten: the code past the exit (behind the
// block's backward branch) starts with each of these, and the
// flags the block made must show wherever that code reads them, steps a
// word that faults or leaves; when the code past the exit is rewritten,
// the block that relied on it goes too.
TEST(PpcJit, FlagsAnExitLeavesUnwrittenAreWrittenPastIt) {
  PpcMachine m;
  // Two lines of flushing apart (see pdFlushICache), so that rewriting the
  // words past the exit drops nothing the block holds.
  constexpr size_t past = 16, rest = 32;
  auto program = [&](const std::vector<q32> &first) {
    std::vector<q32> w(rest, ppcNop);
    w[0] = ppcB(4 * rest);
    std::copy(first.begin(), first.end(), w.begin() + past);
    w[past + first.size()] = ppcBlr;
    w.insert(w.end(), {ppcAndiRc(6, 3, 7), ppcAddic(7, 7, 1), ppcB(4 * (longlong(past) - longlong(rest + 2)))});
    return w;
  };
  const FaultCase cases[] = {
      {"both written first", {ppcAddicRc(5, 5, 1)}},
      {"CA written first, CR0 read", {ppcAddic(5, 5, 1), ppcBc(boTrue, crEQ, 8), ppcLi(9, 1)}},
      {"CR0 written first, CA read", {ppcAndiRc(5, 5, 3), ppcMcrxr(1)}},
      {"a load that faults first", {ppcLi(8, 16), ppcLwz(9, 0, 8), ppcAddicRc(5, 5, 1)}},
      {"a load first", {ppcLwz(9, 0, 30), ppcAddicRc(5, 5, 1)}},
      {"left first", {ppcBlr}},
  };
  for (const FaultCase &c : cases)
    for (q32 r3 : {0u, 5u, 8u}) {
      PpcRegs start = startRegs(m);
      start.gpr[3] = r3;
      start.gpr[7] = r3 == 5 ? ~0u : 1;   // with and without a carry
      std::vector<q32> words = readingFlagsAtEnd(program(c.words));
      expectSame(interpreted(m, words, start), translated(m, words, start), c.name);
    }
  // Rewritten without CR0's and CA's writes: the block at the start, which
  // looked past its exit, is dropped with the word it looked at.
  std::vector<q32> words = readingFlagsAtEnd(program({ppcAddicRc(5, 5, 1)})), rewritten = words;
  rewritten[past] = ppcLi(5, 1);
  PpcRegs start = startRegs(m);
  Outcome i = interpreted(m, rewritten, start);
  Outcome t = translated(m, words, start);
  ASSERT_NE(ppcJitEntry(m.code), nullptr) << "the block at the start was not translated";
  PpcTranslation mode(true);
  m.load({rewritten[past]}, 4 * past);
  EXPECT_EQ(ppcJitEntry(m.code), nullptr) << "the block that looked at the rewritten word is still held";
  ppcRegs = start;
  ASSERT_EQ(m.runAt(m.code), 0);
  EXPECT_EQ(ppcRegs.cr & 0x0FFFFFFF, i.regs.cr & 0x0FFFFFFF);
  EXPECT_EQ(ppcRegs.gpr[5], i.regs.gpr[5]);
}

// A block's exits write back the registers of its own that their path
// wrote: here r5 is written on the first round of a loop back to the
// block's start and not on the second, whose exit must still write it
// back; and on one way into a merge and not the other.
TEST(PpcJit, ExitsWriteBackWhatTheirPathWrote) {
  PpcMachine m;
  const FaultCase cases[] = {
      {"written on the first round only",
       {ppcAddicRc(10, 10, -1), ppcBc(boTrue, crEQ, 12), ppcLi(5, 7), ppcB(-12), ppcBlr}},
      {"written on one way into a merge",
       {ppcCmpwi(3, 0), ppcBc(boTrue, crEQ, 8), ppcAddi(5, 5, 9), ppcAddi(6, 5, 1), ppcBlr}},
  };
  for (const FaultCase &c : cases)
    for (q32 r3 : {0u, 1u}) {
      PpcRegs start = startRegs(m);
      start.gpr[10] = 2;
      start.gpr[3] = r3;
      std::vector<q32> words = readingFlagsAtEnd(c.words);
      expectSame(interpreted(m, words, start), translated(m, words, start), c.name);
    }
}

TEST(PpcJit, LoopsCallsAndFlagsAgree) {
  PpcMachine m;
  std::vector<q32> words = {
      ppcMflr(19),
      ppcLi(3, 50),
      /* 2: loop */ ppcLwz(4, 0, 30), ppcAddcoRc(5, 4, 3), ppcStw(5, 4, 30),
      ppcSrawi(6, 5, 3), ppcAddc(7, 7, 6), ppcCmpw(5, 7, 3), ppcMcrf(1, 3),
      ppcBl(4 * (20 - 9)),
      /* 10 */ ppcMullwoRc(8, 4, 3), ppcDivwoRc(9, 8, 3), ppcSlw(10, 9, 3), ppcSraw(11, 8, 3),
      ppcNegoRc(12, 11), ppcSubfcoRc(13, 12, 3), ppcMcrxr(2),
      ppcAddicRc(3, 3, -1), ppcBc(boFalse, crEQ, 4 * (2 - 18)),
      /* 19 */ ppcB(4 * (26 - 19)),
      /* 20: leaf */ ppcLbz(14, 1, 30), ppcStb(14, 9, 30), ppcLhz(15, 2, 30), ppcSth(15, 10, 30),
      ppcXorRc(16, 14, 15), ppcBlr,
      /* 26 */ ppcMtlr(19), ppcBlr};
  words = readingFlagsAtEnd(words, {27});
  Outcome i = interpreted(m, words, startRegs(m));
  Outcome t = translated(m, words, startRegs(m));
  ASSERT_EQ(i.faults, 0);
  expectSame(i, t, "loop");
}

// Flag results fused with the branch after them: an o-form, mcrxr and a bc
// on OV become one jump on the host's overflow; a bc on CR0 branches on the
// host flags, and CR0 is rebuilt only on the edge that reads it (an exit or
// a label).
// Each program runs with and without overflow, carry and SO set before,
// and XER's bit 28 set; [main] starts at word 2, and word 1 (out) is an
// exit that only returns, where CR0 and XER are read.
TEST(PpcJit, FusedFlagsAgreeOnEveryEdge) {
  PpcMachine m;
  auto toOut = [](int at) { return 4 * (1 - at); };
  const FaultCase cases[] = {
      {"mullwo. mcrxr bgt to an exit", {ppcMullwoRc(5, 3, 4), ppcMcrxr(0), ppcBc(boTrue, crGT, toOut(4)),
                                        ppcCmpwi(5, 0), ppcBlr}},
      {"addco. mcrxr bgt", {ppcAddcoRc(5, 3, 4), ppcMcrxr(0), ppcBc(boTrue, crGT, toOut(4)), ppcCmpwi(5, 0),
                            ppcBlr}},
      {"subfco. into its operand, mcrxr bgt", {ppcSubfcoRc(4, 3, 4), ppcMcrxr(0), ppcBc(boTrue, crGT, toOut(4)),
                                               ppcCmpwi(4, 0), ppcBlr}},
      {"nego. mcrxr bgt", {ppcNegoRc(5, 3), ppcMcrxr(0), ppcBc(boTrue, crGT, toOut(4)), ppcCmpwi(5, 0), ppcBlr}},
      {"mullwo. mcrxr ble over the overflow path",
       {ppcMullwoRc(5, 3, 4), ppcMcrxr(0), ppcBc(boFalse, crGT, 12), ppcLi(6, 1), ppcBlr, ppcCmpwi(5, 0), ppcBlr}},
      {"carry dead before the test, both edges rewrite CR0",
       {ppcAddicRc(4, 4, -3), ppcMullwoRc(5, 4, 3), ppcMcrxr(0), ppcBc(boTrue, crGT, 12), ppcCmpwi(5, 0), ppcBlr,
        ppcCmpwi(5, 1), ppcBlr}},
      {"carry read after the test", {ppcAddic(6, 3, -1), ppcMullwoRc(5, 3, 4), ppcMcrxr(0),
                                     ppcBc(boTrue, crGT, toOut(5)), ppcCmpwi(5, 0), ppcMcrxr(1), ppcBlr}},
      {"addco. bns, mcrxr on overflow", {ppcAddcoRc(5, 3, 4), ppcBc(boFalse, crSO, 16), ppcMcrxr(0), ppcLi(6, 1),
                                         ppcBlr, ppcAddicRc(5, 5, 1), ppcBlr}},
      {"addco. into its operand, bso to an exit", {ppcAddcoRc(4, 3, 4), ppcBc(boTrue, crSO, toOut(3)),
                                                   ppcCmpwi(4, 0), ppcBlr}},
      {"andi. beq to an exit, CR0 rewritten after", {ppcAndiRc(5, 3, 2), ppcBc(boTrue, crEQ, toOut(3)),
                                                     ppcCmpwi(4, 0), ppcBlr}},
      {"addic. bgt to an exit", {ppcAddicRc(5, 3, -7), ppcBc(boTrue, crGT, toOut(3)), ppcCmpwi(4, 0), ppcBlr}},
      {"cmplwi bgt to an exit", {ppcCmplwi(3, 0x8000), ppcBc(boTrue, crGT, toOut(3)), ppcCmpwi(4, 0), ppcBlr}},
      {"cmpwi bge to an exit", {ppcCmpwi(3, -2), ppcBc(boFalse, crLT, toOut(3)), ppcCmpwi(4, 0), ppcBlr}},
      {"cmplw blt to an exit", {ppcCmplw(3, 4), ppcBc(boTrue, crLT, toOut(3)), ppcCmpwi(4, 0), ppcBlr}},
      {"cmpw bne to an exit", {ppcCmpw(4, 3), ppcBc(boFalse, crEQ, toOut(3)), ppcCmpwi(4, 0), ppcBlr}},
      {"cmplw bgt, CR0 read on both edges", {ppcCmplw(3, 4), ppcBc(boTrue, crGT, 8), ppcLi(6, 1), ppcBlr}},
      {"cmpw blt, CR0 read on both edges", {ppcCmpw(3, 4), ppcBc(boTrue, crLT, 8), ppcLi(6, 1), ppcBlr}},
      {"cmpwi beq, CR0 read on both edges", {ppcCmpwi(3, 0), ppcBc(boTrue, crEQ, 8), ppcLi(6, 1), ppcBlr}},
      {"cmplwi ble, CR0 read on both edges", {ppcCmplwi(3, 0x8000), ppcBc(boFalse, crGT, 8), ppcLi(6, 1), ppcBlr}},
      {"cmpwi bge, CR0 read on both edges", {ppcCmpwi(3, -2), ppcBc(boFalse, crLT, 8), ppcLi(6, 1), ppcBlr}},
      {"andi. bne to a label that reads CR0, dead on the fall-through",
       {ppcAndiRc(5, 3, 2), ppcBc(boFalse, crEQ, 12), ppcCmpwi(4, 0), ppcBlr, ppcLi(6, 1), ppcBlr}},
      {"cmplwi bgt to a label that reads CR0, dead on the fall-through",
       {ppcCmplwi(3, 0x8000), ppcBc(boTrue, crGT, 12), ppcCmpwi(4, 0), ppcBlr, ppcLi(6, 1), ppcBlr}},
      {"cmpw blt to a label the next bc falls into, CR0 read there",
       {ppcCmpw(3, 4), ppcBc(boTrue, crLT, 16), ppcAndiRc(5, 4, 1), ppcBc(boTrue, crEQ, 8), ppcLi(6, 2),
        ppcLi(6, 1), ppcBlr}},
      {"CR0 lazy from an earlier addco., mullwo. mcrxr ble, blt on the overflow edge",
       {ppcAddcoRc(5, 3, 4), ppcLwz(7, 0, 30), ppcMullwoRc(6, 3, 4), ppcMcrxr(0), ppcBc(boFalse, crGT, 8),
        ppcBc(boTrue, crLT, 8), ppcLi(7, 1), ppcCmpwi(6, 0), ppcBlr}},
  };
  const q32 values[][2] = {{0x7FFFFFFF, 2}, {3, 5}, {0xFFFFFFFC, 0x40000000}, {0x80000000, 0xFFFFFFFF},
                           {0, 0}, {0x8000, 0xFFFF8000}};
  const q32 xers[] = {0, xerCA, xerSO, xerSO | xerOV | xerCA, 0x10000000};
  for (const FaultCase &c : cases) {
    std::vector<q32> words = {ppcB(8), ppcBlr};
    words.insert(words.end(), c.words.begin(), c.words.end());
    words = readingFlagsAtEnd(words);
    for (const auto &v : values)
      for (q32 xer : xers) {
        PpcRegs start = startRegs(m);
        start.gpr[3] = v[0];
        start.gpr[4] = v[1];
        start.xer = xer;
        Outcome i = interpreted(m, words, start);
        Outcome t = translated(m, words, start);
        ASSERT_EQ(i.faults, 0) << c.name;
        expectSame(i, t, std::string(c.name) + " with r3 " + std::to_string(v[0]) + ", r4 " + std::to_string(v[1]) +
                             ", XER " + std::to_string(xer));
        if (HasFailure()) return;
      }
  }
}

// A tag test (andi. of a register's low bits, a bc on EQ) tells each edge
// of the bc about the register as a base: the edge where both bits are
// zero that it is aligned, the other that it is not, so that after a merge
// with a path that checked it a load through it tests only those bits.
// Each program starts at word 2 (word 1, out, only returns) and runs with
// r3 an object's address, an immediate of each tag, a misaligned address
// in the data and addresses outside the arena, r4 its tag or the word at
// 4(r3), so that every edge runs and the failing tests fault alike.
TEST(PpcJit, TagTestsCheckBasesOnEveryEdge) {
  PpcMachine m;
  auto toOut = [](int at) { return 4 * (1 - at); };
  const FaultCase cases[] = {
      {"class test, a merge, a bit test, then a load through the object",
       {ppcAndiRc(10, 3, 3), ppcBc(boFalse, crEQ, 8), ppcLwz(10, 4, 3), ppcCmpw(10, 4),
        ppcBc(boFalse, crEQ, toOut(6)), ppcAndiRc(9, 3, 1), ppcBc(boFalse, crEQ, toOut(8)), ppcLwz(9, 8, 3),
        ppcStw(9, 12, 3), ppcBlr}},
      {"beq on both bits to a merge with a checked load",
       {ppcAndiRc(9, 3, 3), ppcBc(boTrue, crEQ, 8), ppcLwz(5, 0, 3), ppcLwz(6, 4, 3), ppcBlr}},
      {"bne on bit 1 alone over a load, a load after the merge",
       {ppcAndiRc(9, 3, 2), ppcBc(boFalse, crEQ, 8), ppcLwz(5, 0, 3), ppcLwz(6, 4, 3), ppcBlr}},
      {"beq on bit 0 alone, the object moved after the merge",
       {ppcAndiRc(9, 3, 1), ppcBc(boTrue, crEQ, 12), ppcLwz(5, 0, 3), ppcB(8), ppcLi(5, 7),
        ppcAddi(3, 3, 8), ppcStw(5, -4, 3), ppcLwz(6, 0, 3), ppcBlr}},
      {"the zero edge of both bits, a load outside the room the merge knows",
       {ppcAndiRc(9, 3, 3), ppcBc(boFalse, crEQ, 8), ppcLwz(5, 0, 3), ppcLwz(6, 0x7FFC, 3), ppcBlr}},
  };
  const q32 objects[] = {m.data + 0x100, 1, 2, 3, m.data + 0x102, 0, arenaLowest() - 0x8000};
  for (const FaultCase &c : cases) {
    std::vector<q32> words = {ppcB(8), ppcBlr};
    words.insert(words.end(), c.words.begin(), c.words.end());
    for (q32 object : objects) {
      q32 word = object - m.data < PpcMachine::dataBytes ? q32((object - m.data + 4) / 4 * 2654435761u) : 0;
      for (q32 r4 : {object & 3, word}) {
        PpcRegs start = startRegs(m);
        start.gpr[3] = object;
        start.gpr[4] = r4;
        Outcome i = interpreted(m, words, start);
        Outcome t = translated(m, words, start);
        expectSame(i, t, std::string(c.name) + " with r3 " + std::to_string(object) + ", r4 " + std::to_string(r4));
        if (HasFailure()) return;
      }
    }
  }
}

// A loop back to a word inside a block that starts before it leaves that
// block (a branch within a block only goes forward): the block translates.
TEST(PpcJit, InnerLoopsLeaveTheBlock) {
  PpcMachine m;
  std::vector<q32> words = {ppcLi(3, 5), ppcLi(4, 0),
                            /* 2 */ ppcAddi(4, 4, 3), ppcAddicRc(3, 3, -1), ppcBc(boFalse, crEQ, -8),
                            ppcAddi(5, 4, 1), ppcBlr};
  Outcome i = interpreted(m, words, startRegs(m));
  Outcome t = translated(m, words, startRegs(m));
  EXPECT_NE(ppcJitEntry(m.code), nullptr) << "the block holding the loop was not translated";
  ASSERT_EQ(i.faults, 0);
  expectSame(i, t, "inner loop");
}

// Translating reads no clock unless ENGINE_PPC_JIT_STATS asks for the
// figures: the thread's CPU clock is a system call that costs a fair share
// of a small block's translation.
TEST(PpcJit, TranslatingIsTimedOnlyForTheStatistics) {
  if (getenv("ENGINE_PPC_JIT_STATS")) GTEST_SKIP() << "the statistics are asked for";
  PpcMachine m;
  std::vector<q32> words = {ppcLi(3, 5), ppcAddi(4, 3, 1), ppcBlr};
  translated(m, words, startRegs(m));
  EXPECT_EQ(ppcJitStats().nanoseconds, 0u) << "a translation read the clock";
}

// Code rewritten over a translated block, and flushed, runs as written: the
// block is dropped, and so are the chains of other blocks into it.
TEST(PpcJit, RewrittenCodeRunsNew) {
  PpcTranslation mode(true);
  PpcMachine m;
  // A loop that calls a leaf: the leaf adds 1 to r4, ten times round.
  std::vector<q32> words = {ppcMflr(19), ppcLi(3, 10), ppcLi(4, 0),
                            /* 3 */ ppcBl(4 * (8 - 3)), ppcAddicRc(3, 3, -1),
                            ppcBc(boFalse, crEQ, 4 * (3 - 5)), ppcMtlr(19), ppcBlr,
                            /* 8: leaf */ ppcAddi(4, 4, 1), ppcBlr};
  m.load(words);
  for (int run = 0; run < 3; run++) ASSERT_EQ(m.runAt(m.code), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 10u);
  // The loop's block reaches the leaf through its forward bl, so holds it.
  ASSERT_NE(ppcJitEntry(m.code + 4 * 3), nullptr) << "the loop was not translated";
  m.load({ppcAddi(4, 4, 100)}, 4 * 8);
  EXPECT_EQ(ppcJitEntry(m.code + 4 * 3), nullptr) << "the block holding the rewritten leaf is still held";
  ASSERT_EQ(m.runAt(m.code), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 1000u);
  // Then a word in the middle of the caller's loop block.
  m.load({ppcAddicRc(3, 3, -2)}, 4 * 4);
  ASSERT_EQ(m.runAt(m.code), 0);
  EXPECT_EQ(ppcRegs.gpr[4], 500u);
}

// A return through LR that the block cannot know predicts the targets it
// reaches with blocks, one site of its chain for each: a leaf called from
// two, three and five sites in turn (more than the chain holds, the rest
// through the shared lookup) returns to each, and when one target's code
// is rewritten its site stops jumping to the dropped block.
TEST(PpcJit, PredictedReturnsFollowEveryTarget) {
  for (int callers : {2, 3, 5}) {
    PpcTranslation mode(true);
    PpcMachine m;
    std::vector<q32> words = {ppcB(4 * 3), /* 1: leaf */ ppcAddi(4, 4, 1), ppcBlr,
                              /* 3 */ ppcMflr(19), ppcLi(3, 20), ppcLi(4, 0)};
    for (int k = 0; k < callers; k++) words.push_back(ppcLi(5 + k, 0));
    size_t loop = words.size();
    for (int k = 0; k < callers; k++) {
      words.push_back(ppcBl(4 * (1 - longlong(words.size()))));
      words.push_back(ppcAddi(5 + k, 5 + k, 1));
    }
    words.push_back(ppcAddicRc(3, 3, -1));
    words.push_back(ppcBc(boFalse, crEQ, 4 * (longlong(loop) - longlong(words.size()))));
    words.push_back(ppcMtlr(19));
    words.push_back(ppcBlr);
    m.load(words);
    std::string what = std::to_string(callers) + " callers";
    auto expectCounts = [&](int rewritten) {
      ASSERT_EQ(m.runAt(m.code), 0) << what;
      EXPECT_EQ(ppcRegs.gpr[4], q32(20 * callers)) << what;
      for (int k = 0; k < callers; k++) EXPECT_EQ(ppcRegs.gpr[5 + k], k == rewritten ? 2000u : 20u) << what << " r" << 5 + k;
    };
    for (int run = 0; run < 3; run++) expectCounts(-1);
    int middle = callers / 2;
    q32 target = q32(loop + 2 * middle + 1);
    ASSERT_NE(ppcJitEntry(m.code + 4 * target), nullptr) << what << ": the return's target was not translated";
    m.load({ppcAddi(5 + middle, 5 + middle, 100)}, 4 * target);
    EXPECT_EQ(ppcJitEntry(m.code + 4 * target), nullptr) << what << ": the rewritten target's block is still held";
    for (int run = 0; run < 2; run++) expectCounts(middle);
  }
}

// Flushing the whole cache between runs, or in the middle of chains, loses
// nothing but speed.
TEST(PpcJit, WholeFlushKeepsResults) {
  PpcMachine m;
  std::vector<q32> words = {ppcLi(3, 100), ppcLi(4, 0),
                            /* 2 */ ppcAddi(4, 4, 3), ppcAddicRc(3, 3, -1),
                            ppcBc(boFalse, crEQ, -8), ppcBlr};
  Outcome i = interpreted(m, words, startRegs(m));
  PpcTranslation mode(true);
  m.load(words);
  for (int run = 0; run < 3; run++) {
    ppcRegs = startRegs(m);
    ASSERT_EQ(m.runAt(m.code), 0);
    EXPECT_EQ(ppcRegs.gpr[4], i.regs.gpr[4]);
    ppcJitFlushAll();
  }
}

// Glue routines called from translated blocks, directly and through CTR:
// they see the exact register file but for the flags the calling rule
// leaves dead (CR0, CA and OV: see ppcFlagsDeadAfter), and may flush the whole cache, drop the calling block, run
// native code again or resume, all without the block that called them
// running stale code.
struct GlueSeen {
  q32 cr, xer, r3, r5, lr;
  bool operator==(const GlueSeen &) const = default;
};
std::vector<GlueSeen> glueSeen;
int glueCalls;
PpcMachine *glueMachine;
constexpr q32 glueLeaf = 4 * 16;

void pokeFromGlue(PpcRegs &r) {
  glueSeen.push_back({r.cr & 0x0FFFFFFF, r.xer & ~(xerCA | xerOV), r.gpr[3], r.gpr[5], r.lr});
  r.gpr[6] += r.gpr[3];
  r.xer ^= xerCA;
  r.cr ^= 0x00F00000;
  if (++glueCalls > 100) return ppcStop();   // a loop gone wrong ends the run
  switch (glueCalls % 16) {
    case 5: ppcJitFlushAll(); break;
    case 9: glueMachine->load(std::vector<q32>(glueMachine->codeWords(), glueMachine->codeWords() + 14)); break;
    case 12: {
      PpcRegs saved = r;
      r.pc = glueMachine->code + glueLeaf;
      r.lr = ppcTestStopPC();
      ppcRun();
      q32 leafResult = r.gpr[7];
      ppcRestoreNonvolatile(saved);
      r.gpr[8] += leafResult;
      break;
    }
    case 14: ppcResume();   // continues at the return address
    default: break;
  }
}

TEST(PpcJit, GlueCallsFromBlocksSeeAndLeaveExactState) {
  static q32 glue = ppcGlueAdd(pokeFromGlue);
  ASSERT_NE(glue, 0u);
  PpcMachine m;
  glueMachine = &m;
  std::vector<q32> words = {ppcMflr(19), ppcLi(3, 12), ppcLi(5, 0), 0, 0, ppcMtctr(22),
                            /* 6 */ 0, ppcAddi(5, 5, 1), ppcBctrl, ppcAddicRc(3, 3, -1),
                            ppcBc(boFalse, crEQ, 4 * (6 - 10)), ppcMtlr(19), ppcBlr};
  tGenLoadPair(&words[3], 22, glue);
  longlong disp = longlong(glue) - longlong(m.code + 4 * 6);
  ASSERT_TRUE(fitsBranch26(disp)) << "glue window too far from the code for bl";
  words[6] = ppcBl(int32_t(disp));
  words.resize(glueLeaf / 4);
  words.insert(words.end(), {ppcLi(7, 7), ppcAddi(7, 7, 1), ppcBlr});
  auto run = [&](bool translate, int times) {
    PpcTranslation mode(translate);
    m.load(words);
    Outcome o{};
    for (int t = 0; t < times; t++) {
      glueSeen.clear();
      glueCalls = 0;
      ppcRegs = startRegs(m);
      o.faults = m.runAt(m.code);
      o.regs = ppcRegs;
    }
    return std::pair(o, glueSeen);
  };
  auto [i, iSeen] = run(false, 1);
  ulonglong before = ppcJitStats().blocks;
  auto [t, tSeen] = run(true, 3);
  EXPECT_GT(ppcJitStats().blocks, before) << "nothing was translated";
  ASSERT_EQ(i.faults, 0);
  ASSERT_EQ(iSeen.size(), 24u);
  EXPECT_TRUE(iSeen == tSeen) << "a routine saw another register file";
  EXPECT_EQ(i.regs.gpr[8] - startRegs(m).gpr[8], 8u) << "the nested run did not run";
  for (int r : {3, 5, 6, 7, 8}) EXPECT_EQ(i.regs.gpr[r], t.regs.gpr[r]) << "r" << r;
  EXPECT_EQ(i.regs.cr & 0x0FFFFFFF, t.regs.cr & 0x0FFFFFFF);
  EXPECT_EQ(i.regs.xer & ~(xerCA | xerOV), t.regs.xer & ~(xerCA | xerOV));
}

// An indirect branch through a target the block loaded itself goes there
// directly; where two paths that loaded different targets meet, neither is
// known any more.  Both directions of the branch before the merge.
TEST(PpcJit, LoadedTargetsHoldOnlyOnTheirPath) {
  PpcMachine m;
  std::vector<q32> words(14, ppcNop);
  words[0] = ppcCmpwi(4, 0);
  tGenLoadPair(&words[1], 22, m.code + 4 * 10);
  words[3] = ppcBc(boTrue, crLT, 4 * (6 - 3));
  tGenLoadPair(&words[4], 22, m.code + 4 * 12);
  /* 6: both paths */ words[6] = ppcMtctr(22);
  words[7] = ppcLi(5, 0);
  words[8] = ppcBctr;
  words[10] = ppcLi(5, 1);
  words[11] = ppcBlr;
  words[12] = ppcLi(5, 2);
  words[13] = ppcBlr;
  for (q32 r4 : {q32(-3), q32(3)}) {
    PpcRegs start = startRegs(m);
    start.gpr[4] = r4;
    Outcome i = interpreted(m, words, start);
    Outcome t = translated(m, words, start);
    ASSERT_EQ(i.faults, 0);
    EXPECT_EQ(i.regs.gpr[5], int32_t(r4) < 0 ? 1u : 2u);
    expectSame(i, t, "merge, r4 " + std::to_string(int32_t(r4)));
  }
}

// The calling rule's edge (see ppcFlagsDeadAfter): a program that reads CR0
// just after a return breaks it.  The interpreter's noise at calls and
// returns shows it, and translated code may answer either way; the rest of
// the state agrees.  Not a fault: the method code generator never does it.
TEST(PpcJit, FlagsReadAfterAReturnAreOutsideTheRule) {
  PpcMachine m;
  std::vector<q32> words = {ppcMflr(19), ppcLi(4, 0), ppcLi(5, 0), ppcCmpwi(4, 0), ppcBl(4 * (9 - 4)),
                            /* 5 */ ppcBc(boFalse, crEQ, 4 * 2), ppcLi(5, 1),
                            /* 7 */ ppcMtlr(19), ppcBlr, /* 9 */ ppcBlr};
  PpcRegs start = startRegs(m);
  Outcome i = interpreted(m, words, start);
  ASSERT_EQ(i.faults, 0);
  EXPECT_EQ(i.regs.gpr[5], 1u) << "the EQ the compare set before the call";
  bool noticed = false;
  ppcSetScramblesFlags(true);
  for (int run = 0; run < 16 && !noticed; run++) noticed = interpreted(m, words, start).regs.gpr[5] != 1;
  ppcSetScramblesFlags(false);
  EXPECT_TRUE(noticed) << "the noise at the call and the return never cleared EQ";
  Outcome t = translated(m, words, start);
  EXPECT_TRUE(t.regs.gpr[5] == 0 || t.regs.gpr[5] == 1);
  t.regs.gpr[5] = i.regs.gpr[5];
  expectSame(i, t, "flags read after a return");
}

// A bl to a word of its own block sets LR there: a blr at that word goes
// back after the bl, not to the target LR held before it.
TEST(PpcJit, BranchAndLinkWithinTheBlockReturnsAfterIt) {
  PpcMachine m;
  std::vector<q32> words(14, ppcNop);
  words[0] = ppcMflr(19);
  tGenLoadPair(&words[1], 22, m.code + 4 * 11);
  words[3] = ppcMtlr(22);
  words[4] = ppcBl(4 * (7 - 4));
  words[5] = ppcLi(5, 7);
  words[6] = ppcB(4 * (9 - 6));
  words[7] = ppcBlr;
  words[9] = ppcMtlr(19);
  words[10] = ppcBlr;
  words[11] = ppcLi(5, 9);
  words[12] = ppcMtlr(19);
  words[13] = ppcBlr;
  PpcRegs start = startRegs(m);
  Outcome i = interpreted(m, words, start);
  Outcome t = translated(m, words, start);
  ASSERT_EQ(i.faults, 0);
  EXPECT_EQ(i.regs.gpr[5], 7u);
  expectSame(i, t, "bl within the block");
}

// A glue slot with a leaf: translated blocks that reach it, through CTR or
// by bl, call the leaf from the block and go on at its answer (LR too);
// where the leaf declines the routine runs.  The interpreter never calls the leaf, and
// both leave the same state.
// The sum goes into [sumReg]: a plain register, or one of those the code
// generator keeps busy across methods (receiver, argument, frame, scratch),
// which translated code keeps in host registers from block to block.
int leafCalls;
q32 sumReg = 6;
void addThenReturn(PpcRegs &r) {
  r.gpr[sumReg] += r.gpr[3];
  r.lr = r.pc = r.gpr[9];
}
q32 addThenReturnLeaf(PpcRegs &r) {
  if (r.gpr[3] & 1) return 0;
  leafCalls++;
  r.gpr[sumReg] += r.gpr[3];
  return r.gpr[9];
}

TEST(PpcJit, LeavesRunFromBlocksAsTheirRoutines) {
  static q32 glue = ppcGlueAdd(addThenReturn);
  ASSERT_NE(glue, 0u);
  ppcGlueSetLeaf((glue - ppcGlueFirstPC()) / 4, addThenReturnLeaf);
  for (q32 reg : {6, 0, 12, 14, 15, 17}) {
    sumReg = reg;
    PpcMachine m;
    std::vector<q32> words(17, ppcNop);
    words[0] = ppcMflr(19);
    words[1] = ppcLi(3, 12);
    words[2] = ppcLi(reg, 0);
    tGenLoadPair(&words[3], 22, glue);
    words[5] = ppcMtctr(22);
    /* 6: loop */ tGenLoadPair(&words[6], 9, m.code + 4 * 10);
    words[9] = ppcBctrl;
    tGenLoadPair(&words[10], 9, m.code + 4 * 13);
    longlong disp = longlong(glue) - longlong(m.code + 4 * 12);
    ASSERT_TRUE(fitsBranch26(disp)) << "glue window too far from the code for bl";
    words[12] = ppcBl(int32_t(disp));
    words[13] = ppcAddicRc(3, 3, -1);   // after the calls, which leave CR0 dead
    words[14] = ppcBc(boFalse, crEQ, 4 * (6 - 14));
    words[15] = ppcMtlr(19);
    words[16] = ppcBlr;
    leafCalls = 0;
    Outcome i = interpreted(m, words, startRegs(m));
    EXPECT_EQ(leafCalls, 0) << "the interpreter called the leaf";
    Outcome t = translated(m, words, startRegs(m));
    EXPECT_GT(leafCalls, 0) << "translated code never called the leaf";
    ASSERT_EQ(i.faults, 0);
    EXPECT_EQ(i.regs.gpr[reg], 2u * (12 * 13 / 2)) << "a call was lost, r" << reg;
    expectSame(i, t, "leaf, sum in r" + std::to_string(reg));
  }
  sumReg = 6;
}

// A leaf bound to the value a block loads into the binder's register
// itself: the block calls the bound routine with the binder's word.  Calls
// made with that register loaded from memory, with a value the binder
// declines, or through a CTR the block did not load, take the plain leaf.
// CR0 and the carry from before the call survive, as the routine leaves them.
int plainLeafCalls, boundLeafCalls;
std::vector<q32> boundValues;
void addR20ThenReturn(PpcRegs &r) {
  r.gpr[6] += r.gpr[20];
  r.lr = r.pc = r.gpr[9];
}
q32 addR20Leaf(PpcRegs &r) {
  plainLeafCalls++;
  r.gpr[6] += r.gpr[20];
  return r.gpr[9];
}
q32 addBoundLeaf(PpcRegs &r, uintptr_t bound) {
  boundLeafCalls++;
  r.gpr[6] += q32(bound);
  return r.gpr[9];
}
PpcLeafBinding bindAddR20(q32 value) {
  boundValues.push_back(value);
  if (value == 5) return {};
  return {addBoundLeaf, value};
}

TEST(PpcJit, BoundLeavesRunForValuesTheBlockLoaded) {
  static q32 glue = ppcGlueAdd(addR20ThenReturn);
  ASSERT_NE(glue, 0u);
  q32 slot = (glue - ppcGlueFirstPC()) / 4;
  ppcGlueSetLeaf(slot, addR20Leaf);
  ppcGlueSetLeafBinder(slot, 20, bindAddR20);
  PpcMachine m;
  std::vector<q32> words(23, ppcNop);
  words[0] = ppcMflr(19);
  words[1] = ppcLi(3, 12);
  words[2] = ppcLi(6, 0);
  tGenLoadPair(&words[3], 22, glue);
  words[5] = ppcMtctr(22);
  /* 6: loop */ tGenLoadPair(&words[6], 9, m.code + 4 * 11);
  words[8] = ppcLi(20, 7);
  words[10] = ppcBctrl;
  tGenLoadPair(&words[11], 9, m.code + 4 * 15);
  words[13] = ppcLi(20, 5);
  auto blGlue = [&](int at) {
    longlong disp = longlong(glue) - longlong(m.code + 4 * at);
    EXPECT_TRUE(fitsBranch26(disp)) << "glue window too far from the code for bl";
    return ppcBl(int32_t(disp));
  };
  words[14] = blGlue(14);
  tGenLoadPair(&words[15], 9, m.code + 4 * 19);
  words[17] = ppcLwz(20, 0, 30);
  words[18] = blGlue(18);
  words[19] = ppcAddicRc(3, 3, -1);   // after the calls, which leave CR0 dead
  words[20] = ppcBc(boFalse, crEQ, 4 * (6 - 20));
  words[21] = ppcMtlr(19);
  words[22] = ppcBlr;
  plainLeafCalls = boundLeafCalls = 0;
  Outcome i = interpreted(m, words, startRegs(m));
  EXPECT_EQ(plainLeafCalls + boundLeafCalls, 0) << "the interpreter called a leaf";
  boundValues.clear();
  Outcome t = translated(m, words, startRegs(m));
  EXPECT_GT(boundLeafCalls, 0) << "no block called its bound leaf";
  EXPECT_GT(plainLeafCalls, 0) << "no call took the plain leaf";
  std::sort(boundValues.begin(), boundValues.end());
  boundValues.erase(std::unique(boundValues.begin(), boundValues.end()), boundValues.end());
  EXPECT_EQ(boundValues, (std::vector<q32>{5, 7})) << "bound to a value the block did not load";
  ASSERT_EQ(i.faults, 0);
  expectSame(i, t, "bound leaf");
}

// A leaf the block emits inline (see ppcJitLeaf.h) that says which GPR and
// host registers it changes: it adds its bound value to [sumReg], uses the
// host registers of r22 and r0 (fixed ones) as scratch, and declines when
// r3 is odd, where the routine adds r20 instead.  The block loads again
// what the leaf changed, and only that, on to an answer that five callers
// share, so that most returns miss every site of the chain.  The binding
// names the sum's register too, as a leaf's code follows from its binding
// alone: later blocks copy the code emitted for it.
q32 addBoundEmitted(PpcRegs &r, uintptr_t bound) {
  r.gpr[bound >> 32] += q32(bound);
  return r.gpr[9];
}
PpcLeafBinding bindAddEmitted(q32 value) { return {addBoundEmitted, value | uintptr_t(sumReg) << 32}; }
void addR20ToSumThenReturn(PpcRegs &r) {
  r.gpr[sumReg] += r.gpr[20];
  r.lr = r.pc = r.gpr[9];
}
int leavesEmitted;
bool emitAddLeaf(Xbyak::CodeGenerator &g, const PpcLeafBinding &bound, PpcForward &declined,
                 PpcLeafChanges &changes) {
  using namespace Xbyak::util;
  if (bound.routine != addBoundEmitted) return false;
  leavesEmitted++;
  g.test(dword[rbx + 4 * 3], 1);
  ppcJumpForward(g, declined, ppcJumpNz);
  int sum = int(bound.bound >> 32);
  g.add(dword[rbx + 4 * sum], q32(bound.bound));
  g.mov(r9d, 0xdead);
  g.mov(esi, 0xbeef);
  g.mov(eax, dword[rbx + 4 * 9]);
  changes = {1u << sum, q32(1u << rax.getIdx() | 1u << r9.getIdx() | 1u << rsi.getIdx())};
  return true;
}

// A leaf's forward jumps land where their place is placed, each on its own
// condition (a compare of two arguments in a small function), and a place
// with more jumps than it keeps says so rather than leave one unaimed.
TEST(PpcJit, LeafJumpsLandOnTheirConditions) {
  struct Case {
    PpcJumpCond cond;
    bool (*holds)(int32_t a, int32_t b);
  };
  const Case cases[] = {
      {ppcJumpZ, [](int32_t a, int32_t b) { return a == b; }},
      {ppcJumpNz, [](int32_t a, int32_t b) { return a != b; }},
      {ppcJumpB, [](int32_t a, int32_t b) { return q32(a) < q32(b); }},
      {ppcJumpAe, [](int32_t a, int32_t b) { return q32(a) >= q32(b); }},
      {ppcJumpBe, [](int32_t a, int32_t b) { return q32(a) <= q32(b); }},
      {ppcJumpA, [](int32_t a, int32_t b) { return q32(a) > q32(b); }},
      {ppcJumpL, [](int32_t a, int32_t b) { return a < b; }},
      {ppcJumpGe, [](int32_t a, int32_t b) { return a >= b; }},
      {ppcJumpLe, [](int32_t a, int32_t b) { return a <= b; }},
      {ppcJumpG, [](int32_t a, int32_t b) { return a > b; }},
      {ppcJumpS, [](int32_t a, int32_t b) { return int32_t(q32(a) - q32(b)) < 0; }},
      {ppcJumpNs, [](int32_t a, int32_t b) { return int32_t(q32(a) - q32(b)) >= 0; }},
      {ppcJumpO, [](int32_t a, int32_t b) { return (longlong(a) - b) != int32_t(q32(a) - q32(b)); }},
      {ppcJumpNo, [](int32_t a, int32_t b) { return (longlong(a) - b) == int32_t(q32(a) - q32(b)); }},
      {ppcJumpAlways, [](int32_t, int32_t) { return true; }},
  };
  const int32_t values[] = {0, 1, -1, 7, INT32_MIN, INT32_MAX};
  for (const Case &c : cases) {
    Xbyak::CodeGenerator g;
    using namespace Xbyak::util;
    PpcForward yes;
    g.cmp(edi, esi);
    ppcJumpForward(g, yes, c.cond);
    g.xor_(eax, eax);
    g.ret();
    g.nop();   // the place a few bytes past the jump's own end
    EXPECT_TRUE(ppcPlaceForward(g, yes));
    g.mov(eax, 1);
    g.ret();
    g.ready();
    auto f = g.getCode<int (*)(int32_t, int32_t)>();
    for (int32_t a : values)
      for (int32_t b : values) EXPECT_EQ(f(a, b), int(c.holds(a, b))) << "condition " << c.cond << ", " << a << " and " << b;
  }
  Xbyak::CodeGenerator g;
  PpcForward many;
  for (int n = 0; n <= PpcForward::maxJumps; n++) ppcJumpForward(g, many, ppcJumpAlways);
  EXPECT_FALSE(ppcPlaceForward(g, many));
}

TEST(PpcJit, EmittedLeavesReloadWhatTheyChange) {
  static q32 glue = ppcGlueAdd(addR20ToSumThenReturn);
  ASSERT_NE(glue, 0u);
  q32 slot = (glue - ppcGlueFirstPC()) / 4;
  ppcGlueSetLeafBinder(slot, 20, bindAddEmitted);
  PpcLeafEmitter wasEmitter = ppcLeafEmitter;
  ppcLeafEmitter = emitAddLeaf;
  for (q32 reg : {6, 14, 15, 0, 22}) {
    sumReg = reg;
    PpcMachine m;
    std::vector<q32> words;
    words.push_back(ppcMflr(19));
    words.push_back(ppcLi(3, 23));
    constexpr int targets = 5, tableAt = 0x40, firstTarget = 40;
    for (int k = 0; k < 8; k++) {   // callers by r3 & 7: five of them
      words.resize(words.size() + 2);
      tGenLoadPair(&words[words.size() - 2], 9, m.code + 4 * (firstTarget + 2 * (k % targets)));
      words.push_back(ppcStw(9, tableAt + 4 * k, 30));
    }
    words.push_back(ppcLi(reg, 0));
    words.push_back(ppcLi(5, 0));
    size_t loop = words.size();
    words.push_back(ppcRlwinm(4, 3, 2, 27, 29));   // (r3 & 7) * 4
    words.push_back(ppcAddi(4, 4, tableAt));
    words.push_back(ppcLwzx(9, 30, 4));
    words.push_back(ppcLi(20, 7));
    longlong disp = longlong(glue) - longlong(m.code + 4 * q32(words.size()));
    ASSERT_TRUE(fitsBranch26(disp)) << "glue window too far from the code for bl";
    words.push_back(ppcBl(int32_t(disp)));
    ASSERT_LE(words.size(), size_t(firstTarget));
    words.resize(firstTarget, ppcNop);
    size_t join = firstTarget + 2 * targets;
    for (int k = 0; k < targets; k++) {
      words.push_back(ppcAddi(5, 5, 1 << k));
      words.push_back(ppcB(4 * (longlong(join) - longlong(words.size()))));
    }
    words.push_back(ppcAddicRc(3, 3, -1));
    words.push_back(ppcBc(boFalse, crEQ, 4 * (longlong(loop) - longlong(words.size()))));
    words.push_back(ppcMtlr(19));
    words.push_back(ppcBlr);
    Outcome i = interpreted(m, words, startRegs(m));
    leavesEmitted = 0;
    Outcome t = translated(m, words, startRegs(m));
    EXPECT_GT(leavesEmitted, 0) << "no block emitted the leaf";
    ASSERT_EQ(i.faults, 0);
    q32 expected = 0;
    for (q32 r3 = 1; r3 <= 23; r3++) expected += 1u << (r3 % 8 % targets);
    EXPECT_EQ(i.regs.gpr[5], expected) << "a return went astray";
    expectSame(i, t, "emitted leaf, sum in r" + std::to_string(reg));
  }
  ppcLeafEmitter = wasEmitter;
  ppcGlueSetLeafBinder(slot, 20, nullptr);
  sumReg = 6;
}

// A page of code within a conditional branch's reach of the glue window, so
// that a bc can branch to a glue slot; unmapped when done.
struct CodeNearGlue {
  q32 code = 0;
  CodeNearGlue() {
    for (q32 k = 1; k <= 6 && !code; k++)
      for (q32 at : {ppcGlueFirstPC() + ppcGlueWindowBytes + (k - 1) * arenaPageSize,
                     ppcGlueFirstPC() - k * arenaPageSize}) {
        q32 got = arenaMapCode(arenaPageSize, arenaRW, at);
        if (got == at) {
          code = got;
          break;
        }
        if (got) arenaUnmap(got, arenaPageSize);
      }
  }
  ~CodeNearGlue() {
    if (!code) return;
    ppcDropDecoded(code, code + arenaPageSize);
    arenaUnmap(code, arenaPageSize);
  }
  int run(const std::vector<q32> &words, const PpcRegs &start) {
    memcpy(hostPtr(code), words.data(), words.size() * 4);
    pdFlushICache(hostPtr(code), hostPtr(code + q32(words.size()) * 4));
    int before = ppcTestFaultCount();
    ppcRegs = start;
    ppcRegs.pc = code;
    ppcRegs.lr = ppcTestStopPC();
    ppcRun();
    return ppcTestFaultCount() - before;
  }
  q32 branch(q32 bo, q32 bi, q32 at, q32 to) { return ppcBc(bo, bi, longlong(to) - longlong(code + 4 * at)); }
  q32 call(q32 at, q32 to) { return ppcBl(longlong(to) - longlong(code + 4 * at)); }
};

// A slot whose binder binds every value to a leaf that adds it to r6, and
// whose routine adds r20 to r6; both go on at r9.
int bindingsMade;
q32 addBoundAnyLeaf(PpcRegs &r, uintptr_t bound) {
  r.gpr[6] += q32(bound);
  return r.gpr[9];
}
PpcLeafBinding bindAny(q32 value) {
  bindingsMade++;
  return {addBoundAnyLeaf, value};
}
void addR20TimesThousand(PpcRegs &r) {
  r.gpr[6] += 1000 * r.gpr[20];
  r.lr = r.pc = r.gpr[9];
}
q32 addBoundTimesTwo(PpcRegs &r, uintptr_t bound) {
  r.gpr[6] += 2 * q32(bound);
  return r.gpr[9];
}
PpcLeafBinding bindTimesTwo(q32 value) { return {addBoundTimesTwo, value}; }
q32 addR20TimesTen(PpcRegs &r) {
  r.gpr[6] += 10 * r.gpr[20];
  return r.gpr[9];
}

// The program: r20 = 7, then a conditional call of the slot (taken when r3
// is 0), r20 = 5 and a call of the slot; both calls return to the end.
std::vector<q32> conditionalGlueCall(CodeNearGlue &near, q32 glue) {
  std::vector<q32> w(10, ppcNop);
  w[0] = ppcMflr(19);
  tGenLoadPair(&w[1], 9, near.code + 4 * 8);
  w[3] = ppcLi(20, 7);
  w[4] = ppcCmpwi(3, 0);
  w[5] = near.branch(boTrue, crEQ, 5, glue);
  w[6] = ppcLi(20, 5);
  w[7] = near.call(7, glue);
  w[8] = ppcMtlr(19);
  w[9] = ppcBlr;
  return w;
}

// A conditional branch to the slot binds the leaf to r20's value at the
// branch, not at the end of the block; and changing the slot's routine, leaf
// or binder afterwards drops the blocks that bound it.
TEST(PpcJit, BoundLeavesFollowTheBranchAndTheSlot) {
  static q32 glue = ppcGlueAdd(addR20ThenReturn);
  ASSERT_NE(glue, 0u);
  q32 slot = (glue - ppcGlueFirstPC()) / 4;
  CodeNearGlue near;
  if (!near.code) GTEST_SKIP() << "no page free near the glue window";
  std::vector<q32> words = conditionalGlueCall(near, glue);
  PpcMachine m;   // its data holds the frame: blocks run only with one
  auto outcome = [&](bool translate, q32 r3) {
    PpcTranslation mode(translate);
    PpcRegs start{};
    start.gpr[3] = r3;
    start.gpr[17] = m.data + 0x4000;
    for (int run = 0; run < 3; run++) EXPECT_EQ(near.run(words, start), 0);
    return ppcRegs.gpr[6];
  };
  struct Change {
    const char *name;
    void (*apply)(q32 slot);
  };
  const Change changes[] = {
      {"the routine", [](q32 s) { ppcGlueSet(s, addR20TimesThousand); }},
      {"the binder", [](q32 s) { ppcGlueSetLeafBinder(s, 20, bindTimesTwo); }},
      {"the leaf", [](q32 s) { ppcGlueSetLeafBinder(s, 20, nullptr), ppcGlueSetLeaf(s, addR20TimesTen); }},
  };
  for (const Change &c : changes) {
    ppcGlueSet(slot, addR20ThenReturn);
    ppcGlueSetLeafBinder(slot, 20, bindAny);
    for (q32 r3 : {0u, 1u}) {
      q32 expected = outcome(false, r3);
      EXPECT_EQ(expected, r3 == 0 ? 7u : 5u);
      bindingsMade = 0;
      EXPECT_EQ(outcome(true, r3), expected) << "r3 " << r3;
      EXPECT_GT(bindingsMade, 0) << "no block bound the leaf";
    }
    c.apply(slot);
    PpcTranslation mode(true);
    PpcRegs start{};
    start.gpr[17] = m.data + 0x4000;
    ASSERT_EQ(near.run(words, start), 0);
    q32 now = ppcRegs.gpr[6];
    ASSERT_EQ(near.run(words, start), 0);
    EXPECT_EQ(ppcRegs.gpr[6], now) << c.name;
    EXPECT_NE(now, 7u) << "blocks still call the old leaf after changing " << c.name;
  }
}

// A leaf that answers a pc outside the code range is a fault at the glue:
// the slot's routine does not run again after its leaf acted.
int routineRuns;
void countRuns(PpcRegs &r) {
  routineRuns++;
  r.pc = r.lr;
}
q32 answerOutside(PpcRegs &r) {
  r.gpr[6]++;
  return 0x10;
}
q32 answerOutsideBound(PpcRegs &r, uintptr_t) { return answerOutside(r); }
PpcLeafBinding bindOutside(q32) { return {answerOutsideBound, 0}; }

TEST(PpcJit, LeafAnswersOutsideTheCodeFault) {
  static q32 glue = ppcGlueAdd(countRuns);
  ASSERT_NE(glue, 0u);
  q32 slot = (glue - ppcGlueFirstPC()) / 4;
  PpcMachine m;
  std::vector<q32> words = {ppcMflr(19), ppcLi(20, 3), ppcLi(6, 0), 0, ppcMtlr(19), ppcBlr};
  longlong disp = longlong(glue) - longlong(m.code + 4 * 3);
  ASSERT_TRUE(fitsBranch26(disp)) << "glue window too far from the code for bl";
  words[3] = ppcBl(int32_t(disp));
  for (bool bound : {false, true}) {
    ppcGlueSet(slot, countRuns);
    if (bound) ppcGlueSetLeafBinder(slot, 20, bindOutside);
    else ppcGlueSetLeaf(slot, answerOutside);
    PpcTranslation mode(true);
    routineRuns = 0;
    m.load(words);
    ppcRegs = PpcRegs{};
    ppcRegs.gpr[17] = m.data + 0x4000;   // a frame, as blocks run with
    ASSERT_EQ(m.runAt(m.code), 1) << (bound ? "bound" : "plain");
    EXPECT_EQ(ppcLastFault.pc, glue);
    EXPECT_EQ(ppcLastFault.address, 0x10u);
    EXPECT_EQ(routineRuns, 0) << "the routine ran after its leaf";
    EXPECT_EQ(ppcRegs.gpr[6], 1u);
  }
  ppcGlueSet(slot, countRuns);
}

// The processor's own state is no data of native code's, nor are the host's
// function pointers (the hooks the engine sets and calls, the tables of
// host functions, the GOT), nor any global that native code is not meant
// to write: loads and stores there fault, interpreted and translated
// alike, and leave them as they were, while the globals it writes stay at
// hand.
NATIVE_WRITABLE q32 someEngineGlobal;
q32 plainEngineGlobal;

// A slot of the GOT: the first the dynamic linker fills for a call through
// the PLT.
q32 gotSlot() {
  for (const ElfW(Dyn) *d = _DYNAMIC; d->d_tag != DT_NULL; d++)
    if (d->d_tag == DT_JMPREL) return q32(reinterpret_cast<const ElfW(Rela) *>(d->d_un.d_ptr)->r_offset);
  return 0;
}

TEST(PpcJit, TheProcessorsOwnStateAndTheHostsPointersAreOutOfReach) {
  PpcMachine m;
  struct Case {
    const char *name;
    q32 address;
    bool store, faults, kept;
  };
  ASSERT_NE(gotSlot(), 0u);
  const Case cases[] = {
      {"store into the register file", lowAddr(&ppcRegs.gpr[5]), true, true, false},
      {"load from the register file", lowAddr(&ppcRegs.gpr[3]), false, true, false},
      {"store into the fault hook", lowAddr(&ppcFaultHook), true, true, true},
      {"load from the translator's state", lowAddr(&ppcState.running.cr), false, true, false},
      {"store into the assertion report hook", lowAddr(&assertReportHook), true, true, true},
      {"store into the I/O readiness hook", lowAddr(&ioReadyHook), true, true, true},
      {"store into the idle wait", lowAddr(&pdBlockUntilEvent), true, true, true},
      {"store into the end of a call off the thread", lowAddr(&leaveCallOffThread), true, true, true},
      {"store into a translated primitive's generator", lowAddr(&txArithPrimDefs[0].proc), true, true, true},
      {"store into the GOT", gotSlot(), true, true, true},
      {"store into a global native code writes", lowAddr(&someEngineGlobal), true, false, false},
      {"store into eden's free pointer", lowAddr(&eden.firstFreeSlot), true, false, false},
      {"store into another engine global", lowAddr(&plainEngineGlobal), true, true, true},
      {"store just below the globals native code writes", lowAddr(__start_ppc_writable) - 4, true, true, true},
      {"store just above them", (lowAddr(__stop_ppc_writable) + 3) & ~3u, true, true, true},
      {"store into their first word", lowAddr(__start_ppc_writable), true, false, false},
      {"load from another engine global", lowAddr(&plainEngineGlobal), false, false, false},
  };
  for (const Case &c : cases) {
    std::vector<q32> words = {0, 0, ppcLi(3, 77), c.store ? ppcStw(3, 0, 7) : ppcLwz(8, 0, 7), ppcBlr};
    tGenLoadPair(&words[0], 7, c.address);
    EXPECT_FALSE(ppcDataOk(c.address, 4, c.store) && c.faults) << c.name;
    q32 before = ppcPeek(c.address);
    // What the run did, its word put back.
    auto check = [&](const Outcome &o) {
      EXPECT_EQ(o.faults, c.faults ? 1 : 0) << c.name;
      if (c.faults) {
        EXPECT_EQ(o.fault.address, c.address) << c.name;
        if (c.kept) {
          EXPECT_EQ(ppcPeek(c.address), before) << c.name;
        }
      } else if (c.store) {
        EXPECT_EQ(ppcPeek(c.address), 77u) << c.name;
        ppcPoke(c.address, before);
      } else {
        EXPECT_EQ(o.regs.gpr[8], before) << c.name;
      }
    };
    Outcome i = interpreted(m, words, startRegs(m));
    check(i);
    Outcome t = translated(m, words, startRegs(m));
    check(t);
    expectSame(i, t, c.name);
  }
}

// A store into each page of the program's writable image, outside the
// globals native code may write, faults and leaves the word as it was,
// interpreted and translated alike: what no one listed is out of reach.
TEST(PpcJit, StoresIntoEveryWritablePageOfTheImageFault) {
  PpcMachine m;
  q32 pages = 0;
  for (const PpcHostMapping &range : ppcWritableImage())
    for (q32 at = q32(range.from); at < range.to; at = (at | (arenaPageSize - 1)) + 1) {
      if (at >= lowAddr(__start_ppc_writable) - 4 && at < lowAddr(__stop_ppc_writable)) continue;
      std::vector<q32> words = {0, 0, ppcLi(3, 77), ppcStw(3, 0, 7), ppcBlr};
      tGenLoadPair(&words[0], 7, at);
      q32 before = ppcPeek(at);
      for (bool translating : {false, true}) {
        Outcome o = translating ? translated(m, words, startRegs(m)) : interpreted(m, words, startRegs(m));
        EXPECT_EQ(o.faults, 1) << std::hex << "0x" << at;
        EXPECT_EQ(o.fault.address, at) << std::hex << "0x" << at;
        // (the run itself may change the processor's own words)
        if (before != 77) {
          ASSERT_NE(ppcPeek(at), 77u) << std::hex << "0x" << at;
        }
      }
      pages++;
    }
  EXPECT_GT(pages, 10u);
}

// An unmapped page of the arena just above a mapped one: the inline check
// lets an access there through, and the host faults.
struct ArenaHole {
  q32 below = arenaMap(2 * arenaPageSize, arenaRW);
  q32 at = below && arenaUnmap(below + arenaPageSize, arenaPageSize) ? below + arenaPageSize : 0;
  ~ArenaHole() {
    if (below) arenaUnmap(below, arenaPageSize);
  }
};

// A host fault inside translated code (a load from a hole in the arena,
// which the inline check lets through) is reported at the PowerPC word
// with the register file as it stood there, and ends the run.
TEST(PpcJit, HostFaultsInBlocksAreReportedAtTheirWord) {
  PpcHostFaults handlers;
  PpcMachine m;
  ArenaHole unmapped;
  q32 hole = unmapped.at;
  ASSERT_NE(hole, 0u);
  std::vector<q32> words = {ppcLi(3, 5), ppcAddi(4, 3, 1), ppcAddi(14, 3, 9), ppcAddi(12, 14, 1),
                            ppcAddicRc(8, 4, -6), ppcLwz(5, 0, 30), ppcAddi(4, 4, 1), ppcAddi(14, 14, 1),
                            ppcBlr};
  PpcRegs start = startRegs(m);
  start.gpr[30] = hole;
  PpcTranslation mode(true);
  ppcLastFault = {};
  m.load(words);
  ppcRegs = start;
  EXPECT_EQ(m.runAt(m.code), 1);
  EXPECT_EQ(ppcLastFault.pc, m.code + 20);
  EXPECT_EQ(ppcLastFault.address, hole);
  EXPECT_EQ(ppcRegs.pc, m.code + 20);
  EXPECT_EQ(ppcRegs.gpr[3], 5u);
  EXPECT_EQ(ppcRegs.gpr[4], 6u);
  EXPECT_EQ(ppcRegs.gpr[14], 14u);
  EXPECT_EQ(ppcRegs.gpr[12], 15u);
  EXPECT_EQ(ppcRegs.gpr[5], start.gpr[5]);
  EXPECT_EQ(ppcRegs.cr >> 28, q32(crNibEQ)) << "CR0 of the addic. before the load";
  EXPECT_EQ(ppcRegs.xer & xerCA, xerCA) << "CA of the addic. before the load";
  // A compare's CR0 and a carry that only the load reads, rebuilt from the
  // registers at the fault.
  words = {ppcLi(3, -5), ppcCmplwi(3, 7), ppcAddc(4, 3, 3), ppcLwz(5, 0, 30), ppcCmpwi(5, 0), ppcAddic(5, 5, 1),
           ppcBlr};
  ppcLastFault = {};
  m.load(words);
  ppcRegs = start;
  EXPECT_EQ(m.runAt(m.code), 1);
  EXPECT_EQ(ppcLastFault.pc, m.code + 12);
  EXPECT_EQ(ppcRegs.cr >> 28, q32(crNibGT | (start.xer & xerSO ? 1 : 0)));
  EXPECT_EQ(ppcRegs.xer & xerCA, xerCA) << "CA of -5 + -5";
  // A load from a known address whose constant the block never moves into
  // its register (the load replaces it): the fault still finds it there.
  words = {ppcLis(5, ppcHa(hole)), ppcLwz(5, int16_t(ppcLo(hole)), 5), ppcBlr};
  ppcLastFault = {};
  m.load(words);
  ppcRegs = start;
  EXPECT_EQ(m.runAt(m.code), 1);
  EXPECT_EQ(ppcLastFault.pc, m.code + 4);
  EXPECT_EQ(ppcRegs.gpr[5], ppcHa(hole) << 16);
}

// The same load run by the interpreter (translation off, or a block not hot
// yet) is the same PowerPC fault, at its word, not a host crash.
TEST(PpcJit, HostFaultsInTheInterpreterAreReportedAtTheirWord) {
  // The unoptimised sanitizer build does not report the interpreter's host
  // faults as PowerPC faults yet: the engine's flavours do.
  if (sanitizedBuild) GTEST_SKIP() << "the interpreter's host faults are reported in the optimised builds";
  PpcHostFaults handlers;
  PpcMachine m;
  ArenaHole unmapped;
  q32 hole = unmapped.at;
  ASSERT_NE(hole, 0u);
  PpcRegs start = startRegs(m);
  start.gpr[30] = hole;
  PpcTranslation mode(false);
  struct Case {
    const char *what;
    std::vector<q32> words;
    q32 faultAt;
  } cases[] = {
      {"a load", {ppcLi(3, 5), ppcAddi(4, 3, 1), ppcLwz(5, 0, 30), ppcAddi(4, 4, 1), ppcBlr}, 8},
      {"a store", {ppcLi(3, 5), ppcStw(3, 8, 30), ppcBlr}, 4},
      {"a byte load past the first", {ppcLi(3, 5), ppcLbz(5, 100, 30), ppcBlr}, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ppcLastFault = {};
    m.load(c.words);
    ppcRegs = start;
    EXPECT_EQ(m.runAt(m.code), 1);
    EXPECT_EQ(ppcLastFault.pc, m.code + c.faultAt);
    EXPECT_EQ(ppcLastFault.word, c.words[c.faultAt / 4]);
    EXPECT_GE(ppcLastFault.address, hole);
    EXPECT_EQ(ppcRegs.pc, m.code + c.faultAt);
    EXPECT_EQ(ppcRegs.gpr[3], 5u);
  }
  // LR, CTR, CR and XER as they stand at the faulting word, not at the
  // last glue call, whether it is a word alone or the second of a pair:
  // as translated code reports them.
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "alone");
    std::vector<q32> words = {ppcMflr(19), ppcLi(28, 7), ppcMtctr(28), ppcBl(4), ppcCmpwi(28, 5, 3),
                              ppcAddcoRc(4, 5, 5), paired ? ppcLi(7, 1) : ppcNop, ppcLwz(6, 0, 26), ppcBlr};
    PpcRegs regs = start;
    regs.gpr[5] = 0x90000000;   // carries and overflows
    regs.gpr[26] = hole;
    regs.cr = 0;
    regs.xer = 0;
    regs.ctr = 0;
    Outcome i = interpreted(m, words, regs);
    ASSERT_EQ(i.faults, 1);
    EXPECT_EQ(i.fault.pc, m.code + 28);
    EXPECT_EQ(i.regs.lr, m.code + 16) << "the bl's";
    EXPECT_EQ(i.regs.ctr, 7u);
    EXPECT_EQ(ppcCrField(i.regs.cr, 3), crNibGT) << "7 against 5, before the addco. set SO";
    EXPECT_EQ(ppcCrField(i.regs.cr, 0), crNibGT | crNibSO) << "the addco.'s";
    EXPECT_EQ(i.regs.xer & (xerSO | xerOV | xerCA), xerSO | xerOV | xerCA);
    expectSame(i, translated(m, words, regs), "translated");
  }
  // The run after a fault starts afresh.
  m.load({ppcLi(3, 9), ppcBlr});
  ppcRegs = start;
  EXPECT_EQ(m.runAt(m.code), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 9u);
}

// Code rewritten without a flush.  With the check on, translating a block
// over a word the interpreter holds decoded otherwise reports a fault at
// that word instead of running the new word translated and the old
// interpreted; without it, the block translates the record the interpreter
// runs, so the old word runs translated as it does interpreted.
// Below the arena's first placed address nothing is placed, yet native
// code may reach there (a checked base less a displacement, the inline
// check's whole arena): the range has no access, so that a load or store
// there faults, and the brk heap cannot grow into it.
TEST(PpcJit, TheArenasUnplacedStartFaultsAndIsNoHeap) {
  if (sanitizedBuild) GTEST_SKIP() << "the interpreter's host faults are reported in the optimised builds";
  PpcHostFaults handlers;
  PpcMachine m;
  const q32 low = arenaLowest();
  for (q32 at : {low, low + 0x8000, low + 0xFFFC}) {
    for (bool translated : {false, true}) {
      SCOPED_TRACE(std::to_string(at - low) + (translated ? " translated" : " interpreted"));
      PpcTranslation mode(translated);
      PpcRegs start = startRegs(m);
      start.gpr[30] = at;
      for (const std::vector<q32> &words : {std::vector<q32>{ppcLi(3, 5), ppcStw(3, 0, 30), ppcBlr},
                                            std::vector<q32>{ppcLi(3, 5), ppcLwz(5, 0, 30), ppcBlr}}) {
        ppcLastFault = {};
        m.load(words);
        ppcRegs = start;
        EXPECT_EQ(m.runAt(m.code), 1);
        EXPECT_EQ(ppcLastFault.address, at);
        EXPECT_EQ(ppcLastFault.pc, m.code + 4);
      }
    }
  }
#if !defined(ENGINE_SANITIZED) && !defined(__SANITIZE_ADDRESS__)
  void *heapEnd = sbrk(0);
  EXPECT_NE(brk(hostPtr(low + 0x8000)), 0) << "the brk heap grew into the arena's first 64 KiB";
  brk(heapEnd);
#endif
}

TEST(PpcJit, RewriteWithoutFlush) {
  for (bool checking : {true, false}) {
    SCOPED_TRACE(checking ? "checked" : "unchecked");
    PpcMachine m;
    std::vector<q32> words = {ppcLi(3, 1), ppcLi(4, 2), ppcAddi(5, 3, 3), ppcAddi(6, 4, 1), ppcBlr};
    {
      PpcTranslation mode(false);
      ASSERT_EQ(m.run(words), 0);
    }
    m.codeWords()[2] = ppcAddi(5, 3, 4);   // no flush
    PpcTranslation mode(true);
    bool wasChecking = ppcJitChecksDecoded();
    ppcJitSetChecksDecoded(checking);
    ppcLastFault = {};
    ppcRegs.gpr[5] = 0;
    if (checking) {
      EXPECT_EQ(m.runAt(m.code), 1);
      EXPECT_EQ(ppcLastFault.pc, m.code + 8);
      EXPECT_STREQ(ppcLastFault.why, "instruction rewritten without a flush");
    } else {
      EXPECT_EQ(m.runAt(m.code), 0);
      EXPECT_NE(ppcJitEntry(m.code), nullptr);
      EXPECT_EQ(ppcRegs.gpr[5], 4u);
    }
    ppcJitSetChecksDecoded(wasChecking);
  }
}

// A word a block leaves to the interpreter (here a load from the engine's
// read-only data, outside the fast ranges) is one word of interpreting: the
// code after it becomes a block of its own once hot.
const q32 readOnlyWord = 0x5EED;

TEST(PpcJit, CodeAfterASteppedWordIsTranslated) {
  PpcMachine m;
  q32 at = lowAddr(&readOnlyWord);
  std::vector<q32> words = {ppcLi(3, 20), ppcLi(6, 0), 0, 0,
                            /* 4: loop */ ppcLwz(5, 0, 7), ppcAddc(6, 6, 5), ppcAddi(6, 6, 1),
                            ppcAddicRc(3, 3, -1), ppcBc(boFalse, crEQ, 4 * (4 - 8)), ppcBlr};
  tGenLoadPair(&words[2], 7, at);
  PpcTranslation mode(true, 4);
  ppcRegs.gpr[17] = m.data + 0x4000;   // a frame, as blocks run with
  ASSERT_EQ(m.run(words), 0);
  EXPECT_EQ(ppcRegs.gpr[6], 20u * (0x5EED + 1));
  EXPECT_NE(ppcJitEntry(m.code + 4 * 5), nullptr) << "the words after the load stayed interpreted";
}

// A block cut short by its size does not end between the two halves of a
// global's load (lis, then lwz through it): the block after it would start
// with the base unknown and leave the load to the interpreter every time.
TEST(PpcJit, LongBlocksKeepAGlobalsLoadWhole) {
  PpcMachine m;
  std::vector<q32> words(95, ppcAddi(3, 3, 1));
  q32 at = lowAddr(&someEngineGlobal);
  words.push_back(ppcLis(22, (at + 0x8000) >> 16));
  words.push_back(ppcLwz(22, int16_t(at & 0xFFFF), 22));
  words.push_back(ppcAddi(4, 22, 1));
  words.push_back(ppcBlr);
  someEngineGlobal = 41;
  PpcTranslation mode(true);
  m.load(words);
  for (int run = 0; run < 3; run++) {
    ppcRegs = startRegs(m);
    ASSERT_EQ(m.runAt(m.code), 0);
    EXPECT_EQ(ppcRegs.gpr[4], 42u);
  }
  EXPECT_NE(ppcJitEntry(m.code + 4 * 95), nullptr) << "no block starts at the lis";
  EXPECT_EQ(ppcJitEntry(m.code + 4 * 96), nullptr) << "a block starts between lis and lwz";
}

// Nor does it end in the making of an indirect branch's target (lis, its
// low half, mtctr, then bctrl), wherever among those words the size cuts it:
// the block that started at the bctrl would not know CTR and would leave
// translated code at every call where it could branch or call the glue.
TEST(PpcJit, LongBlocksKeepAKnownTargetWhole) {
  constexpr size_t leaf = 200;
  for (size_t lis : {93, 94, 95}) {   // the cut falls on the mtctr, the low half, the lis
    PpcMachine m;
    std::vector<q32> words(lis, ppcAddi(3, 3, 1));
    words[0] = ppcMflr(19);
    words.insert(words.end(), {0, 0, ppcMtctr(22), ppcBctrl, ppcAddi(4, 7, 1), ppcMtlr(19), ppcBlr});
    tGenLoadPair(&words[lis], 22, m.code + 4 * leaf);
    words.resize(leaf, ppcNop);
    words.insert(words.end(), {ppcLi(7, 41), ppcBlr});
    PpcTranslation mode(true);
    m.load(words);
    for (int run = 0; run < 3; run++) {
      ppcRegs = startRegs(m);
      ASSERT_EQ(m.runAt(m.code), 0) << lis;
      EXPECT_EQ(ppcRegs.gpr[4], 42u) << lis;
    }
    EXPECT_NE(ppcJitEntry(m.code + 4 * lis), nullptr) << "no block starts at the lis, cut at " << lis;
    for (size_t k = lis + 1; k <= lis + 3; k++)
      EXPECT_EQ(ppcJitEntry(m.code + 4 * k), nullptr) << "a block starts at word " << k << " after the lis at " << lis;
  }
}

// A load from a table among the engine's globals, its base a constant the
// block loaded and its index a register: the globals are checked inline
// and the arena's data in the slow path, as the interpreter finds either;
// an index that leaves both is a fault at the load, with the same state.
q32 globalTable[4] = {3, 50, 700, 9000};

TEST(PpcJit, GlobalTablesIndexedByARegisterAgree) {
  PpcMachine m;
  q32 table = lowAddr(globalTable);
  struct Case {
    const char *name;
    q32 offset;   // r7: the index's offset, added to (r3 & 3) * 4
    bool faults;
  };
  const Case cases[] = {
      {"in the table", 0, false},
      {"in the arena's data", m.data + 0x100 - table, false},
      {"in neither", 0x1000 - table, true},
  };
  for (const Case &c : cases) {
    std::vector<q32> words = {ppcLi(3, 9), ppcLi(6, 0),
                              /* 2: loop */ 0, 0, ppcRlwinm(4, 3, 2, 28, 29), ppcAddc(4, 4, 7), ppcLwzx(5, 22, 4),
                              ppcAddc(6, 6, 5), ppcAddicRc(3, 3, -1), ppcBc(boFalse, crEQ, 4 * (2 - 9)), ppcBlr};
    tGenLoadPair(&words[2], 22, table);   // in the loop's block, so that it knows the base
    PpcRegs start = startRegs(m);
    start.gpr[7] = c.offset;
    Outcome i = interpreted(m, words, start);
    Outcome t = translated(m, words, start);
    EXPECT_EQ(i.faults, c.faults ? 1 : 0) << c.name;
    if (c.offset == 0) {
      EXPECT_EQ(i.regs.gpr[6], 3u * 50 + 2u * (3 + 700 + 9000)) << c.name;
    }
    expectSame(i, t, c.name);
  }
}

// Random programs, interpreted and translated at several thresholds, must
// agree on registers, memory and faults.  Each loops back to its own start
// a few times, moves and reloads its bases (r30, r31) between accesses,
// loads through constant bases at the edges of what native code may reach,
// fuses CR0 results with bc on them, and calls a glue routine that moves a
// base, drops the program's code or flushes every block, and changes
// registers that translated code keeps in host registers across blocks.
constexpr q32 rCount = 28, rEdge = 27;
PpcMachine *randomMachine;
void glueMovesOrDrops(PpcRegs &r) {
  switch (r.gpr[3] & 3) {
    case 0: r.gpr[30] += 8; break;
    case 1: ppcDropDecoded(randomMachine->code, randomMachine->code + PpcMachine::codeBytes); break;
    case 2: ppcJitFlushAll(); break;
    default: r.gpr[31] -= 4; break;
  }
  r.gpr[3] = r.gpr[3] * 5 + 1;
  r.gpr[14] += r.gpr[3];
  r.gpr[0] ^= r.gpr[12];
  r.pc = r.lr;
}

struct RandomProgram {
  std::mt19937 rng;
  PpcMachine &m;
  q32 glue;
  RandomProgram(q32 seed, PpcMachine &machine, q32 glueAt) : rng(seed), m(machine), glue(glueAt) {}
  q32 below(q32 n) { return std::uniform_int_distribution<q32>(0, n - 1)(rng); }
  // Never a base (the frame and stack registers are ones too), the count,
  // the edge or r19 (LR's copy).
  q32 reg() {
    static const q32 regs[] = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 22, 26};
    return regs[below(std::size(regs))];
  }
  q32 aBase() {
    static const q32 bases[] = {30, 31, 30, 31, 17, 18};
    return bases[below(std::size(bases))];
  }
  static q32 otherBase(q32 base) { return base == 30 ? 31 : base == 31 ? 30 : base == 17 ? 18 : 17; }
  int32_t disp(q32 size) { return (int32_t(below(0x2000)) - 0x1000) & ~int32_t(size - 1); }
  // Addresses a constant base may hold: the first and last words of the data,
  // below the arena, an engine global and the processor's own state.
  q32 edge() {
    const q32 edges[] = {m.data, m.data + PpcMachine::dataBytes - 4, arenaLowest() - 4,
                         arenaLowest() - 0x8000, lowAddr(&someEngineGlobal), lowAddr(&ppcRegs.gpr[4])};
    return edges[below(std::size(edges))];
  }

  // Words inside a group a branch must not land in: a constant's second
  // word and the rest of a load through a constant base (a half-loaded
  // base may point at an unmapped page of the arena).
  std::vector<size_t> inside;

  void one(std::vector<q32> &w, std::vector<size_t> &forward) {
    q32 d = reg(), a = reg(), b = reg(), base = aBase();
    switch (below(20)) {
      case 0: w.push_back(ppcAddicRc(d, a, int32_t(below(64)) - 32)); break;
      case 1:
        if (below(2)) {   // a tag test of a base, a bc after it now and then
          w.push_back(ppcAndiRc(d, base, 1 + below(3)));
          if (below(2)) forward.push_back(w.size()), w.push_back(0);
        } else {
          w.push_back(ppcAndiRc(d, a, below(0x10000)));
        }
        break;
      case 2: w.push_back(ppcCmpw(a, b, below(2) ? 0 : 1 + below(7))); break;
      case 3: w.push_back(ppcCmplwi(a, below(0x10000))); break;
      case 4: w.push_back(ppcCmpwi(a, int32_t(below(0x10000)) - 0x8000)); break;
      case 5: w.push_back(ppcAddcoRc(d, a, b)); break;
      case 6: w.push_back(ppcMullwoRc(d, a, b)); break;
      case 7: w.push_back(below(2) ? ppcOrRc(d, a, b) : ppcXorRc(d, a, b)); break;
      case 8: w.push_back(ppcSubfcoRc(d, a, b)); break;
      case 9: forward.push_back(w.size()); w.push_back(0); break;   // a bc, aimed later
      case 10: w.push_back(ppcLwz(d, disp(4), base)); break;
      case 11: w.push_back(ppcStw(a, disp(4), base)); break;
      case 12: w.push_back(below(2) ? ppcLbz(d, disp(1), base) : ppcSth(a, disp(2), base)); break;
      case 13: w.push_back(ppcAddi(base, base, (int32_t(below(9)) - 4) * 4)); break;   // a base moved
      case 14:   // reloaded: a constant, or the other base
        if (below(2)) {
          // Now and then the frame register below the arena, where no
          // block may start with it: its exits leave for the interpreter.
          q32 outside = arenaLowest() - 0x8000 + 4 * below(0x800);
          q32 value = base == 17 && below(4) == 0 ? outside : m.data + 0x4000 + 4 * below(0x2000);
          w.resize(w.size() + 2);
          tGenLoadPair(&w[w.size() - 2], base, value);
          inside.push_back(w.size() - 1);
        } else {
          w.push_back(ppcOri(base, otherBase(base), 0));
        }
        break;
      case 15: {   // a load through a constant base at an edge
        w.resize(w.size() + 2);
        tGenLoadPair(&w[w.size() - 2], rEdge, edge());
        w.push_back(ppcLwz(rEdge, 0, rEdge));
        w.push_back(ppcLi(rEdge, 0));
        for (size_t k = 1; k <= 3; k++) inside.push_back(w.size() - k);
        break;
      }
      case 16:   // the calling rule: what runs after the call writes CR0, CA and OV first
        w.push_back(ppcBl(longlong(glue) - longlong(m.code + 4 * q32(w.size()))));
        w.push_back(ppcAddcoRc(d, a, b));
        break;
      case 17: w.push_back(ppcRlwinm(d, a, below(32), below(32), below(32))); break;
      case 18: w.push_back(ppcSubf(d, a, b)); break;
      default: w.push_back(ppcLi(d, int32_t(below(0x10000)) - 0x8000)); break;
    }
  }

  std::vector<q32> program() {
    std::vector<q32> w = {ppcMflr(19), ppcLi(rCount, 1 + below(4))};
    std::vector<size_t> forward;
    inside.clear();
    size_t loop = w.size(), n = 4 + below(28);
    while (w.size() < loop + n) one(w, forward);
    size_t end = w.size();
    for (size_t at : forward) {   // forward, to a word of the body or the loop's end, not inside a group
      size_t to = at + 1 + below(q32(end - at));
      while (std::find(inside.begin(), inside.end(), to) != inside.end()) to++;
      static const q32 bis[] = {crLT, crGT, crEQ, crSO, 4 + crEQ};
      w[at] = ppcBc(below(2) ? boTrue : boFalse, bis[below(std::size(bis))], 4 * (longlong(to) - longlong(at)));
    }
    w.push_back(ppcAddicRc(rCount, rCount, -1));
    w.push_back(ppcBc(boFalse, crEQ, 4 * (longlong(loop) - longlong(w.size()))));
    // CR0 and XER's flags die at the return (see expectSame): kept in
    // CR fields 1 and 2, which live on.
    w.push_back(ppcMcrf(1, 0));
    w.push_back(ppcMcrxr(2));
    w.push_back(ppcMtlr(19));
    w.push_back(ppcBlr);
    return w;
  }
};

TEST(PpcJit, RandomProgramsAgreeAtEveryThreshold) {
  static q32 glue = ppcGlueAdd(glueMovesOrDrops);
  ASSERT_NE(glue, 0u);
  PpcMachine m;
  randomMachine = &m;
  ppcSetScramblesFlags(true);   // the programs keep the calling rule: noise where it lets the flags die
  ASSERT_TRUE(fitsBranch26(longlong(glue) - longlong(m.code))) << "glue window too far from the code for bl";
  RandomProgram gen(20261216, m, glue);
  q32 rounds = heavyRounds(600);
  ulonglong before = ppcJitStats().blocks;
  for (q32 k = 0; k < rounds; k++) {
    std::vector<q32> words = gen.program();
    PpcRegs start = startRegs(m);
    start.gpr[30] = m.data + 0x4000 + 4 * gen.below(0x1000);
    start.gpr[31] = m.data + 0x8000 + 4 * gen.below(0x1000);
    start.gpr[17] = m.data + 0x4000 + 4 * gen.below(0x1000);
    start.gpr[18] = m.data + 0x8000 + 4 * gen.below(0x1000);
    Outcome i = interpreted(m, words, start);
    for (int threshold : {1, 2, 3, 7}) {
      PpcTranslation mode(true, threshold);
      Outcome t = runOnce(m, words, start, 4);
      expectSame(i, t, "program " + std::to_string(k) + " at threshold " + std::to_string(threshold));
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(ppcJitStats().blocks - before, rounds) << "few blocks were translated";
}

// The host code of a hot arithmetic loop, listed: it decodes (a chain
// exit's target pc follows its call or jump as data), and with its
// registers cached the block stays near two host instructions per PowerPC
// word (entry loads, write-backs and exits included, the cold sites of its
// return's prediction chain apart).
TEST(PpcJit, ArithmeticBlockListsCompact) {
  PpcTranslation mode(true);
  PpcMachine m;
  std::vector<q32> words = {ppcLi(3, 50), ppcLi(4, 0), ppcLi(5, 1),
                            /* 3 */ ppcAddi(4, 4, 3), ppcSubf(4, 5, 4), ppcRlwinm(6, 4, 3, 0, 28),
                            ppcNand(5, 5, 6), ppcAddi(5, 5, 7), ppcMullw(4, 4, 6), ppcAndc(6, 6, 5),
                            ppcAddicRc(3, 3, -1), ppcBc(boFalse, crEQ, 4 * (3 - 11)), ppcBlr};
  m.load(words);
  for (int run = 0; run < 2; run++) ASSERT_EQ(m.runAt(m.code), 0);
  q32 loop = m.code + 4 * 3;
  const q8 *code = static_cast<const q8 *>(ppcJitEntry(loop));
  size_t bytes = ppcJitCodeBytes(loop);
  ASSERT_NE(code, nullptr) << "the loop was not translated";
  std::string listing;
  int count = 0;
  for (size_t at = 0; at < bytes; count++) {
    ZydisDisassembledInstruction insn;
    ZyanStatus status = ZydisDisassembleIntel(ZYDIS_MACHINE_MODE_LONG_64, uintptr_t(code + at),
                                              code + at, bytes - at, &insn);
    ASSERT_TRUE(ZYAN_SUCCESS(status)) << "undecodable host code at +" << at << "\n" << listing;
    listing += std::string(insn.text) + "\n";
    at += insn.info.length;
  }
  const int loopWords = 9;
  const int laterSites = 2 * 6;   // the return's two further predicting sites, after the block's code
  EXPECT_LE(count, 2 * loopWords + 24 + laterSites) << listing;
}

// The bytes from a block's end to the next block's start are traps: blocks
// made after a flush over a longer block's place keep none of its bytes,
// nor what the encoders left past their last instruction, so that
// identical runs leave identical caches.  A flush leaves traps where every
// block stood.
TEST(PpcJit, TheBytesAfterABlockAreTraps) {
  PpcTranslation mode(true);
  PpcMachine m;
  std::vector<q32> longer;
  for (int n = 0; n < 80; n++) longer.push_back(ppcAddi(3 + n % 26, 3 + (n * 7) % 26, n));
  longer.push_back(ppcBlr);
  ppcJitFlushAll();   // the longer block at the cache's first block place, as the shorter ones
  ASSERT_EQ(m.run(longer), 0);
  const q8 *longEntry = static_cast<const q8 *>(ppcJitEntry(m.code));
  ASSERT_NE(longEntry, nullptr) << "the longer block was not translated";
  size_t longBytes = ppcJitCodeBytes(m.code);
  ppcJitFlushAll();
  for (size_t k = 0; k < longBytes; k++) ASSERT_EQ(longEntry[k], jit::trapByte) << "byte " << k << " after the flush";
  std::vector<q32> shorter, starts;
  for (int n = 1; n <= 8; n++) {
    starts.push_back(m.code + 4 * q32(shorter.size()));
    for (int k = 0; k < n; k++) shorter.push_back(ppcAddi(3, 3, k + 1));
    shorter.push_back(ppcBlr);
  }
  m.load(shorter);
  for (q32 pc : starts) {
    ASSERT_EQ(m.runAt(pc), 0);
    const q8 *entry = static_cast<const q8 *>(ppcJitEntry(pc));
    ASSERT_NE(entry, nullptr) << "the block at +" << pc - m.code << " was not translated";
    size_t bytes = ppcJitCodeBytes(pc), next = (bytes + 15) & ~size_t(15);
    for (size_t k = bytes; k < next; k++)
      EXPECT_EQ(entry[k], jit::trapByte) << "block at +" << pc - m.code << ", byte " << k;
  }
}

// A host jump that strays from a block's code (the translator's fault) stops
// at the traps and is reported as a fault at the block it left, ending the
// run: past the block's end, where a block stood before a flush, past the
// used part of the cache, anywhere in the room a block may fill, and into a
// dropped block.
TEST(PpcJit, StrayHostJumpsAreReportedAtTheirBlock) {
  PpcHostFaults handlers;
  PpcTranslation mode(true);
  PpcMachine m;
  auto jumpFrom = [](q8 *site, const q8 *to) {
    int32_t rel = int32_t(to - (site + 5));
    site[0] = 0xE9;
    memcpy(site + 1, &rel, 4);
  };
  std::vector<q32> longer;
  for (int n = 0; n < 40; n++) longer.push_back(ppcAddi(3, 3, n));
  longer.push_back(ppcBlr);
  ppcJitFlushAll();
  ASSERT_EQ(m.run(longer), 0);
  const q8 *stood = static_cast<const q8 *>(ppcJitEntry(m.code)) + ppcJitCodeBytes(m.code) - 1;
  ppcJitFlushAll();   // the first case's block is the first after the flush, shorter than the longer one
  const std::vector<q32> words = {ppcLi(3, 5), ppcAddi(4, 3, 1), ppcBlr};
  struct Case {
    const char *what;
    std::function<const q8 *(const q8 *entry, size_t bytes)> target;
  } cases[] = {
      {"where a block stood before the flush", [&](const q8 *, size_t) { return stood; }},
      {"past the block's end", [](const q8 *entry, size_t bytes) { return entry + bytes; }},
      {"past the used part", [](const q8 *, size_t) { return jit::cache + jit::cacheUsed + 200; }},
      {"at the far end of the block's room", [](const q8 *entry, size_t) { return entry + jit::blockRoom - 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(m.run(words), 0);
    q8 *entry = static_cast<q8 *>(ppcJitEntry(m.code));
    ASSERT_NE(entry, nullptr);
    size_t bytes = ppcJitCodeBytes(m.code);
    ASSERT_GE(bytes, 5u);
    jumpFrom(entry, c.target(entry, bytes));
    ppcLastFault = {};
    ppcRegs = startRegs(m);
    EXPECT_EQ(m.runAt(m.code), 1);
    EXPECT_EQ(ppcLastFault.pc, m.code);
    EXPECT_STREQ(ppcLastFault.why, "host code ran outside the translated blocks");
    ppcJitDrop(m.code, m.code + 12);   // the patched block goes
  }
  // A site that still jumps into a block after the block was dropped.
  std::vector<q32> two = words;
  two.insert(two.end(), {ppcLi(5, 7), ppcBlr});
  m.load(two);
  ASSERT_EQ(m.runAt(m.code), 0);
  ASSERT_EQ(m.runAt(m.code + 12), 0);
  q8 *first = static_cast<q8 *>(ppcJitEntry(m.code));
  q8 *second = static_cast<q8 *>(ppcJitEntry(m.code + 12));
  ASSERT_TRUE(first && second);
  ppcJitDrop(m.code + 12, m.code + 20);
  jumpFrom(first, second);
  ppcLastFault = {};
  ppcRegs = startRegs(m);
  EXPECT_EQ(m.runAt(m.code), 1);
  EXPECT_EQ(ppcLastFault.pc, m.code + 12) << "the dropped block";
}

}  // namespace
