// The interpreter's forms, glue calls, nesting and re-entry, faults and flushing.
#include "plat/ppcCpu.h"

#include "plat/ppcData.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcForms.h"
#include "plat/ppcTestKit.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace {

struct RegValue {
  q32 reg, value;
};

// One instruction run on the given registers; the registers, XER and CR0 it
// must leave.  XER and CR are compared in full.
struct FormCase {
  const char *name;
  std::vector<RegValue> before;
  q32 xerBefore;
  q32 word;
  std::vector<RegValue> after;
  q32 xerAfter;
  q32 cr0After;   // nibble LT GT EQ SO
};

const FormCase formCases[] = {
    {"li negative", {}, 0, ppcLi(3, -2), {{3, 0xFFFFFFFE}}, 0, 0},
    {"lis", {}, 0, ppcLis(4, 0x8001), {{4, 0x80010000}}, 0, 0},
    {"addi rA", {{5, 10}}, 0, ppcAddi(3, 5, -3), {{3, 7}}, 0, 0},
    {"addis rA", {{5, 10}}, 0, ppcAddis(3, 5, 1), {{3, 0x1000A}}, 0, 0},
    {"addic carries", {{5, 0xFFFFFFFF}}, 0, ppcAddic(3, 5, 1), {{3, 0}}, xerCA, 0},
    {"addic clears carry", {{5, 1}}, xerCA, ppcAddic(3, 5, 1), {{3, 2}}, 0, 0},
    {"addic of r0 reads r0", {{0, 7}}, 0, ppcAddic(3, 0, 1), {{3, 8}}, 0, 0},
    {"addic. zero with carry", {{5, 0xFFFFFFFF}}, 0, ppcAddicRc(5, 5, 1), {{5, 0}}, xerCA, crNibEQ},
    {"addic. negative copies SO", {{5, 0}}, xerSO, ppcAddicRc(5, 5, -1), {{5, 0xFFFFFFFF}},
     xerSO, crNibLT | crNibSO},
    {"ori", {{4, 0x100}}, 0, ppcOri(3, 4, 0x8001), {{3, 0x8101}}, 0, 0},
    {"oris move", {{4, 0x12345678}}, 0, ppcMr(3, 4), {{3, 0x12345678}}, 0, 0},
    {"andi. zero", {{4, 0xF0}}, 0, ppcAndiRc(3, 4, 0x0F), {{3, 0}}, 0, crNibEQ},
    {"andis. positive", {{4, 0x7FFF0000}}, 0, ppcAndisRc(3, 4, 0x0F00), {{3, 0x0F000000}}, 0,
     crNibGT},
    {"cmpwi less", {{4, 0xFFFFFFFF}}, 0, ppcCmpwi(4, 0), {}, 0, crNibLT},
    {"cmplwi greater", {{4, 0xFFFFFFFF}}, 0, ppcCmplwi(4, 0), {}, 0, crNibGT},
    {"cmpw equal with SO", {{4, 5}, {6, 5}}, xerSO, ppcCmpw(4, 6), {}, xerSO, crNibEQ | crNibSO},
    {"cmplw less", {{4, 5}, {6, 0x80000000}}, 0, ppcCmplw(4, 6), {}, 0, crNibLT},
    {"rlwinm slwi", {{4, 0x80000003}}, 0, ppcSlwi(3, 4, 2), {{3, 0x0000000C}}, 0, 0},
    {"rlwinm wrapping mask", {{4, 0x12345678}}, 0, ppcRlwinm(3, 4, 8, 28, 3),
     {{3, 0x30000002}}, 0, 0},
    {"srawi negative inexact carries", {{4, 0xFFFFFFF5}}, 0, ppcSrawi(3, 4, 2), {{3, 0xFFFFFFFD}},
     xerCA, 0},
    {"srawi negative exact", {{4, 0xFFFFFFF4}}, xerCA, ppcSrawi(3, 4, 2), {{3, 0xFFFFFFFD}}, 0, 0},
    {"srawi by 0", {{4, 0x80000000}}, xerCA, ppcSrawi(3, 4, 0), {{3, 0x80000000}}, 0, 0},
    {"sraw by 40", {{4, 0x80000000}, {5, 40}}, 0, ppcSraw(3, 4, 5), {{3, 0xFFFFFFFF}}, xerCA, 0},
    {"sraw positive by 33", {{4, 0x7FFFFFFF}, {5, 33}}, xerCA, ppcSraw(3, 4, 5), {{3, 0}}, 0, 0},
    {"slw by 32 is 0", {{4, 1}, {5, 32}}, 0, ppcSlw(3, 4, 5), {{3, 0}}, 0, 0},
    {"slw by 31", {{4, 1}, {5, 0x3F1F}}, 0, ppcSlw(3, 4, 5), {{3, 0x80000000}}, 0, 0},
    {"addc carry", {{4, 0x80000000}, {5, 0x80000000}}, 0, ppcAddc(3, 4, 5), {{3, 0}}, xerCA, 0},
    {"addco. overflow sets SO", {{4, 0x7FFFFFFF}, {5, 1}}, 0, ppcAddcoRc(3, 4, 5),
     {{3, 0x80000000}}, xerSO | xerOV, crNibLT | crNibSO},
    {"addco. keeps SO, clears OV", {{4, 1}, {5, 1}}, xerSO | xerOV, ppcAddcoRc(3, 4, 5), {{3, 2}},
     xerSO, crNibGT | crNibSO},
    {"subfco. borrow clears CA", {{4, 2}, {5, 1}}, 0, ppcSubfcoRc(3, 4, 5), {{3, 0xFFFFFFFF}}, 0,
     crNibLT},
    {"subfco. equal sets CA", {{4, 7}, {5, 7}}, 0, ppcSubfcoRc(3, 4, 5), {{3, 0}}, xerCA, crNibEQ},
    {"subfco. overflow", {{4, 1}, {5, 0x80000000}}, 0, ppcSubfcoRc(3, 4, 5), {{3, 0x7FFFFFFF}},
     xerSO | xerOV | xerCA, crNibGT | crNibSO},
    {"subf", {{4, 3}, {5, 10}}, xerCA, ppcSubf(3, 4, 5), {{3, 7}}, xerCA, 0},
    {"nego. of min overflows", {{4, 0x80000000}}, 0, ppcNegoRc(3, 4), {{3, 0x80000000}},
     xerSO | xerOV, crNibLT | crNibSO},
    {"nego. of 0", {{4, 0}}, 0, ppcNegoRc(3, 4), {{3, 0}}, 0, crNibEQ},
    {"mullw low word", {{4, 0x10000}, {5, 0x10001}}, 0, ppcMullw(3, 4, 5), {{3, 0x10000}}, 0, 0},
    {"mullwo. overflow", {{4, 0x10000}, {5, 0x8000}}, 0, ppcMullwoRc(3, 4, 5), {{3, 0x80000000}},
     xerSO | xerOV, crNibLT | crNibSO},
    {"mullwo. negative fits", {{4, 0xFFFFFFFF}, {5, 0x80000000}}, 0, ppcMullwoRc(3, 4, 5),
     {{3, 0x80000000}}, xerSO | xerOV, crNibLT | crNibSO},
    {"mullwo. -1 * -0x7fffffff", {{4, 0xFFFFFFFF}, {5, 0x80000001}}, 0, ppcMullwoRc(3, 4, 5),
     {{3, 0x7FFFFFFF}}, 0, crNibGT},
    {"divwo. truncates", {{4, 0xFFFFFFF9}, {5, 2}}, 0, ppcDivwoRc(3, 4, 5), {{3, 0xFFFFFFFD}}, 0,
     crNibLT},
    {"divwo. by zero", {{4, 5}, {5, 0}}, 0, ppcDivwoRc(3, 4, 5), {}, xerSO | xerOV, 0xFF},
    {"divwo. min by -1", {{4, 0x80000000}, {5, 0xFFFFFFFF}}, 0, ppcDivwoRc(3, 4, 5), {},
     xerSO | xerOV, 0xFF},
    {"and.", {{4, 0xFF00}, {5, 0x0FF0}}, 0, ppcAndRc(3, 4, 5), {{3, 0x0F00}}, 0, crNibGT},
    {"or.", {{4, 0x80000000}, {5, 1}}, 0, ppcOrRc(3, 4, 5), {{3, 0x80000001}}, 0, crNibLT},
    {"xor. zero", {{4, 0x1234}, {5, 0x1234}}, 0, ppcXorRc(3, 4, 5), {{3, 0}}, 0, crNibEQ},
    {"andc", {{4, 0xFF}, {5, 0x0F}}, 0, ppcAndc(3, 4, 5), {{3, 0xF0}}, 0, 0},
    {"nand", {{4, 0xFF}, {5, 0x0F}}, 0, ppcNand(3, 4, 5), {{3, 0xFFFFFFF0}}, 0, 0},
    {"nor", {{4, 0xF0}, {5, 0x0F}}, 0, ppcNor(3, 4, 5), {{3, 0xFFFFFF00}}, 0, 0},
    {"mcrxr copies and clears", {}, xerSO | xerCA | 0x7F, ppcMcrxr(0), {}, 0x7F, crNibLT | crNibEQ},
};

void PrintTo(const FormCase &c, std::ostream *os) { *os << c.name; }

class PpcForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(PpcForms, LeaveRegistersXerAndCr0) {
  const FormCase &c = GetParam();
  PpcMachine m;
  q32 pc = m.load({c.word, ppcBlr});
  for (const RegValue &rv : c.before) ppcRegs.gpr[rv.reg] = rv.value;
  ppcRegs.xer = c.xerBefore;
  ppcRegs.cr = 0x0A5A5A5A;   // fields 1..7 must survive
  ASSERT_EQ(m.runAt(pc), 0);
  for (const RegValue &rv : c.after) EXPECT_EQ(ppcRegs.gpr[rv.reg], rv.value) << "r" << rv.reg;
  EXPECT_EQ(ppcRegs.xer, c.xerAfter);
  EXPECT_EQ(ppcRegs.cr & 0x0FFFFFFF, 0x0A5A5A5Au);
  if (c.cr0After != 0xFF) {
    EXPECT_EQ(ppcCrField(ppcRegs.cr, 0), c.cr0After);
  }
}

INSTANTIATE_TEST_SUITE_P(PpcTable, PpcForms, ::testing::ValuesIn(formCases),
                         [](const auto &info) {
                           std::string s = info.param.name;
                           for (char &ch : s)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

// ppcOps.def's known column, as ppcKnownResult reads it, says what the
// interpreter's handler leaves in rD: for each word of the immediate forms
// (every kind the column names, and neighbours it must not name) and rA
// values at the edges, the folded result is the handler's, claimed only
// where rA is known or not read; every kind the column names is met.
TEST(PpcCpu, KnownResultsAreTheHandlersResults) {
  const q32 words[] = {ppcLi(3, -2),          ppcLis(3, 0x8001),    ppcAddi(3, 5, -3),
                       ppcAddi(3, 5, 0x7FFF), ppcAddis(3, 5, -1),   ppcAddic(3, 5, 1),
                       ppcAddic(3, 5, -0x8000), ppcAddicRc(3, 5, -1), ppcOri(3, 5, 0x8001),
                       ppcOris(3, 5, 0xFFFF), ppcMr(3, 5),          ppcAndiRc(3, 5, 0x0F),
                       ppcSlwi(3, 5, 2),      ppcSrawi(3, 5, 1)};
  const q32 aValues[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678};
  std::set<q8> met;
  for (q32 word : words) {
    for (q32 a : aValues) {
      PpcMachine m;
      q32 pc = m.load({word, ppcBlr});
      PpcOp op;
      ASSERT_TRUE(ppcDecodeWord(pc, word, op)) << std::hex << word;
      ppcRegs.gpr[5] = a;
      ppcRegs.gpr[3] = 0xDEADBEEF;
      ASSERT_EQ(m.runAt(pc), 0);
      q32 known = 0x5A5A5A5A, unknown = 0x5A5A5A5A;
      bool folds = ppcKnownResult(op, true, a, known);
      bool withoutA = ppcKnownResult(op, false, 0, unknown);
      SCOPED_TRACE(testing::Message() << "word " << std::hex << word << " rA " << a);
      EXPECT_EQ(folds, ppcFactsOf(op.kind).known != ppcKnownNone);
      EXPECT_EQ(known, folds ? ppcRegs.gpr[op.d] : 0x5A5A5A5Au);   // untouched when not folded
      EXPECT_EQ(withoutA, folds && !(ppcFactsOf(op.kind).reads & ppcFieldA));
      EXPECT_EQ(unknown, withoutA ? ppcRegs.gpr[op.d] : 0x5A5A5A5Au);
      if (folds) met.insert(op.kind);
    }
  }
  for (int kind = 0; kind < kindCount; kind++) {
    if (ppcFactsOf(q8(kind)).known != ppcKnownNone) {
      EXPECT_TRUE(met.count(q8(kind))) << "kind " << kind;
    }
  }
}

// Opcode 31's forms are looked for from a table by the word's low bits: a
// word of that opcode decodes exactly when it is one of the forms, for
// every extended opcode with OE and Rc, and fields zero, random or naming
// LR or CTR.
TEST(PpcCpu, EveryOpcode31WordDecodesWhenItIsAForm) {
  q32 seed = 12345;
  for (q32 low = 0; low < 2048; low++)
    for (int n = 0; n < 8; n++) {
      seed = seed * 1103515245u + 12345u;
      q32 fields = n == 0 ? 0 : n == 1 ? fSpr(sprLR) : n == 2 ? fSpr(sprCTR) | fRT(seed >> 27) : seed & 0x03FFF800u;
      q32 w = opcd(31) | fields | low;
      PpcOp op;
      EXPECT_EQ(ppcDecodeWord(0, w, op), ppcFormOf(w) != formNone) << std::hex << w;
    }
}

TEST(PpcCpu, CompareIntoOtherFieldsAndMcrf) {
  PpcMachine m;
  ppcRegs.gpr[4] = 3;
  ppcRegs.gpr[5] = 9;
  ppcRegs.xer = xerSO;
  ASSERT_EQ(m.run({ppcCmpw(4, 5, 6), ppcCmplwi(5, 9, 2), ppcMcrf(0, 6), ppcMcrf(7, 2), ppcBlr}),
            0);
  EXPECT_EQ(ppcCrField(ppcRegs.cr, 6), crNibLT | crNibSO);
  EXPECT_EQ(ppcCrField(ppcRegs.cr, 0), crNibLT | crNibSO);
  EXPECT_EQ(ppcCrField(ppcRegs.cr, 2), crNibEQ | crNibSO);
  EXPECT_EQ(ppcCrField(ppcRegs.cr, 7), crNibEQ | crNibSO);
}

TEST(PpcCpu, LoadsAndStoresSeeHostByteOrder) {
  PpcMachine m;
  q32 *d = m.dataWords();
  d[0] = 0x11223344;
  d[1] = 0xAABBCCDD;
  ppcRegs.gpr[4] = m.data;
  ppcRegs.gpr[5] = 4;
  ppcRegs.gpr[6] = 0xCAFEBABE;
  ppcRegs.gpr[7] = m.data + 16;
  ASSERT_EQ(m.run({ppcLwz(10, 0, 4), ppcLbz(11, 0, 4), ppcLhz(12, 2, 4), ppcLwzx(13, 4, 5),
                   ppcLbzx(14, 4, 5), ppcStw(6, 8, 4), ppcStb(6, 12, 4), ppcSth(6, 14, 4),
                   ppcStwx(6, 7, 5), ppcLi(8, 3), ppcStbx(6, 7, 8), ppcStbx(6, 0, 7),
                   ppcLwzx(15, 0, 7), ppcLhz(16, -2, 7), ppcBlr}),
            0);
  EXPECT_EQ(ppcRegs.gpr[10], 0x11223344u);
  EXPECT_EQ(ppcRegs.gpr[11], 0x44u);
  EXPECT_EQ(ppcRegs.gpr[12], 0x1122u);
  EXPECT_EQ(ppcRegs.gpr[13], 0xAABBCCDDu);
  EXPECT_EQ(ppcRegs.gpr[14], 0xDDu);
  EXPECT_EQ(d[2], 0xCAFEBABEu);
  EXPECT_EQ(d[3], 0xBABE00BEu);
  EXPECT_EQ(d[4], 0xBE0000BEu);
  EXPECT_EQ(d[5], 0xCAFEBABEu);
  EXPECT_EQ(ppcRegs.gpr[15], 0xBE0000BEu);
  EXPECT_EQ(ppcRegs.gpr[16], 0xBABEu);
}

// Native code reads the engine's own globals (below 4 GiB in a non-PIE
// program) as it does arena memory, but stores only into those defined to
// be written by it: a store into any other faults and leaves it.
q32 engineGlobalWord = 0x5A5A1234;
NATIVE_WRITABLE q32 nativeWritableWord = 0xFEEDC0DE;

TEST(PpcCpu, ReadsEngineGlobalsAndWritesOnlyTheNativeWritableOnes) {
  struct Case {
    q32 *global;
    q32 value;
    bool written;
  } cases[] = {{&engineGlobalWord, 0x5A5A1234, false}, {&nativeWritableWord, 0xFEEDC0DE, true}};
  for (const Case &c : cases) {
    PpcMachine m;
    q32 loaded[2] = {};
    tGenLoadPair(loaded, 4, lowAddr(c.global));
    ppcTestFaultCount() = 0;
    ppcLastFault = {};
    EXPECT_EQ(m.run({loaded[0], loaded[1], ppcLwz(3, 0, 4), ppcLi(5, 77), ppcStw(5, 0, 4), ppcBlr}),
              c.written ? 0 : 1);
    EXPECT_EQ(ppcRegs.gpr[3], c.value);
    EXPECT_EQ(*c.global, c.written ? 77u : c.value);
    if (!c.written) {
      EXPECT_EQ(ppcLastFault.address, lowAddr(c.global));
    }
    *c.global = c.value;
  }
}

// Every writable word of the engine's own image (its data and bss, the GOT,
// the processor's state, hooks and tables of host functions, whatever a
// later change adds) is refused to native stores of every width but the
// globals defined to be written by it, and those hold no pointer into host
// code.
TEST(PpcCpu, NativeStoresReachNoWritableHostWordButTheNativeWritableGlobals) {
  ASSERT_TRUE(ppcInit());
  const q32 allowedFrom = lowAddr(__start_ppc_writable), allowedTo = lowAddr(__stop_ppc_writable);
  ASSERT_LE(allowedFrom, lowAddr(&nativeWritableWord));
  ASSERT_LT(lowAddr(&nativeWritableWord), allowedTo);
  std::vector<PpcHostMapping> all = ppcHostMappings();
  q32 words = 0, wrong = 0;
  for (const PpcHostMapping &m : ppcWritableImage()) {
    for (q32 at = q32(m.from); at < m.to; at += 4, words++) {
      bool allowed = at >= allowedFrom && at < allowedTo;
      for (q32 size : {1u, 2u, 4u})
        if (ppcDataOk(at, size, true) != allowed && wrong++ < 5)
          ADD_FAILURE() << std::hex << "a store of " << size << " bytes at 0x" << at
                        << (allowed ? " is refused" : " is let through");
    }
  }
  EXPECT_GT(words, 1000u) << "no writable image found";
  EXPECT_EQ(wrong, 0u);
  // A word's store straddling the section's end is refused too.
  EXPECT_FALSE(ppcDataOk(allowedTo - 2, 4, true));
  // The globals native code writes hold no pointer into host code.
  for (q32 at = (allowedFrom + 7) & ~7u; at + 8 <= allowedTo; at += 8) {
    uintptr_t value = ppcPeekHost(at);
    for (const PpcHostMapping &m : all)
      EXPECT_FALSE(m.perms[2] == 'x' && value >= m.from && value < m.to)
          << std::hex << "0x" << at << " holds 0x" << value << ", an address of host code";
  }
}

TEST(PpcCpu, ConditionalBranchesLoop) {
  // r3 counts down from 10; r4 sums; bc 4 (bne), bc 12 (beq), bc 20 (always).
  PpcMachine m;
  ASSERT_EQ(m.run({ppcLi(3, 10), ppcLi(4, 0),
                   /* 8 loop: */ ppcAddc(4, 4, 3), ppcAddicRc(3, 3, -1), ppcBc(boFalse, crEQ, -8),
                   ppcCmpwi(4, 55), ppcBc(boTrue, crEQ, 8), ppcLi(5, 1),   // skipped
                   ppcBc(boAlways, 0, 8), ppcLi(6, 1),                    // skipped
                   ppcBlr}),
            0);
  EXPECT_EQ(ppcRegs.gpr[3], 0u);
  EXPECT_EQ(ppcRegs.gpr[4], 55u);
  EXPECT_EQ(ppcRegs.gpr[5], 0u);
  EXPECT_EQ(ppcRegs.gpr[6], 0u);
}

TEST(PpcCpu, CallsAndReturns) {
  // bl to a leaf, bctrl to another, bctr as a tail jump, mflr/mtlr around the calls.
  PpcMachine m;
  q32 base = m.code;
  ppcRegs.gpr[20] = base + 0x100;   // leaf 2
  std::vector<q32> main = {ppcMflr(19),                 // 0
                           ppcBl(0x80 - 4),             // 4 -> leaf 1
                           ppcMtctr(20),                // 8
                           ppcBctrl,                    // c -> leaf 2
                           ppcMtlr(19),                 // 10
                           ppcLi(22, 0), ppcAddis(22, 22, 0),
                           ppcBlr};
  m.load(main);
  m.load({ppcAddic(3, 3, 1), ppcMflr(7), ppcBlr}, 0x80);
  m.load({ppcAddic(3, 3, 10), ppcMflr(8), ppcBlr}, 0x100);
  ASSERT_EQ(m.runAt(base), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 11u);
  EXPECT_EQ(ppcRegs.gpr[7], base + 8);
  EXPECT_EQ(ppcRegs.gpr[8], base + 0x10);
  EXPECT_EQ(ppcRegs.gpr[19], ppcTestStopPC());
}

// The interpreter runs some pairs of words as one; a branch into the second
// word of such a pair runs that word alone, on the state it finds there.
TEST(PpcCpu, BranchesIntoTheSecondWordOfAPair) {
  PpcMachine m;
  ppcRegs.gpr[4] = 1;
  ppcRegs.gpr[5] = 0;
  ASSERT_EQ(m.run({ppcCmpwi(4, 0),              // 0: with 1, one pair
                   ppcBc(boTrue, crEQ, 16),     // 1: -> 5
                   ppcAddi(3, 3, 1),            // 2
                   ppcCmpwi(5, 0),              // 3
                   ppcB(-12),                   // 4: -> 1, CR0 from r5 now
                   ppcBlr}),
            0);
  EXPECT_EQ(ppcRegs.gpr[3], 1u);
  // Entered at the second word by an indirect branch.
  ppcRegs.gpr[3] = 0;
  ppcRegs.cr = 0;   // CR0 not EQ: falls through to 2, then loops once more
  ASSERT_EQ(m.runAt(m.code + 4), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 1u);
}

}  // namespace
