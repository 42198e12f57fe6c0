// Differential tests: random sequences of the engine's instruction forms run
// on our interpreter and on Unicorn's G4 model (switched to little-endian, so
// that it fetches host-order words and reads memory as the host does), with
// the same registers and memory; afterwards GPRs, CR, XER, LR, CTR and the
// data region must agree.  Sequences include glue calls, which Unicorn runs
// as the instructions that do the same.  Set PPC_DIFF_SEED / PPC_DIFF_COUNT
// to vary a run (the sanitizer build runs a twentieth of the sequences).
#include "plat/ppcTestKit.h"
#include "support/testBudget.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <unicorn/unicorn.h>

namespace {

constexpr q32 msrLE = 0x1, msrFP = 0x2000;

// One Unicorn engine over the same addresses as a PpcMachine's regions.
struct UcMachine {
  uc_engine *uc = nullptr;
  bool ok = false;

  explicit UcMachine(const PpcMachine &m) {
    if (uc_open(UC_ARCH_PPC, uc_mode(UC_MODE_PPC32 | UC_MODE_BIG_ENDIAN), &uc) != UC_ERR_OK) return;
    q32 msr = 0;
    uc_reg_read(uc, UC_PPC_REG_MSR, &msr);
    msr |= msrLE | msrFP;
    ok = uc_reg_write(uc, UC_PPC_REG_MSR, &msr) == UC_ERR_OK &&
         uc_mem_map(uc, m.code, PpcMachine::codeBytes, UC_PROT_ALL) == UC_ERR_OK &&
         uc_mem_map(uc, m.data, PpcMachine::dataBytes, UC_PROT_READ | UC_PROT_WRITE) == UC_ERR_OK &&
         uc_mem_map(uc, 0, 0x1000, UC_PROT_READ | UC_PROT_WRITE) == UC_ERR_OK;
  }
  ~UcMachine() {
    if (uc) uc_close(uc);
  }
  void writeCode(q32 at, const std::vector<q32> &words) {
    uc_mem_write(uc, at, words.data(), words.size() * 4);
    uc_ctl_remove_cache(uc, at, at + q32(words.size()) * 4);
  }
  void setRegs(const PpcRegs &r) {
    for (int i = 1; i < 32; i++) uc_reg_write(uc, UC_PPC_REG_0 + i, &r.gpr[i]);
    uc_reg_write(uc, UC_PPC_REG_0, &r.xer);   // for the prologue's mtxer
    uc_mem_write(uc, startR0, &r.gpr[0], 4);
    uc_reg_write(uc, UC_PPC_REG_CR, &r.cr);
    uc_reg_write(uc, UC_PPC_REG_LR, &r.lr);
    uc_reg_write(uc, UC_PPC_REG_CTR, &r.ctr);
  }
  // Unicorn 2.0.1 reads and writes XER as a plain word, apart from the
  // SO, OV and CA flags that instructions set and test (mfxer and mtxer do
  // the right thing).  So on Unicorn only the code under test is entered
  // through a prologue that sets XER with mtxer, and left through an epilogue
  // that reads it with mfxer; r0 goes through the low scratch page, which
  // only Unicorn maps.
  static constexpr q32 savedR0 = 0x100, savedXer = 0x104, startR0 = 0x108;
  static constexpr q32 prologueBytes = 0x100;   // the code under test starts after it
  static std::vector<q32> prologue() {
    return {0x7C0103A6 /* mtxer r0 */, ppcLwz(0, startR0, 0), ppcB(prologueBytes - 8)};
  }
  static std::vector<q32> epilogue() {
    return {ppcStw(0, savedR0, 0), 0x7C0102A6 /* mfxer r0 */, ppcStw(0, savedXer, 0)};
  }
  PpcRegs regs() {
    PpcRegs r{};
    for (int i = 0; i < 32; i++) uc_reg_read(uc, UC_PPC_REG_0 + i, &r.gpr[i]);
    uc_reg_read(uc, UC_PPC_REG_CR, &r.cr);
    uc_mem_read(uc, savedR0, &r.gpr[0], 4);
    uc_mem_read(uc, savedXer, &r.xer, 4);
    uc_reg_read(uc, UC_PPC_REG_LR, &r.lr);
    uc_reg_read(uc, UC_PPC_REG_CTR, &r.ctr);
    uc_reg_read(uc, UC_PPC_REG_PC, &r.pc);
    return r;
  }
  // Runs the prologue before [from], [from, until) and the epilogue after it.
  uc_err run(q32 from, q32 until) {
    return uc_emu_start(uc, from - prologueBytes, until + 4 * q32(epilogue().size()), 0, 10000);
  }
};

// First of all: the little-endian switch does what the tests rely on.
TEST(PpcUnicorn, RunsLittleEndianOverHostOrderMemory) {
  PpcMachine m;
  UcMachine u(m);
  ASSERT_TRUE(u.ok);
  const q32 start = m.code + UcMachine::prologueBytes;
  u.writeCode(m.code, UcMachine::prologue());
  u.setRegs(PpcRegs{});
  std::vector<q32> code(2);
  tGenLoadPair(code.data(), 4, m.data);
  code.insert(code.end(), {ppcLwz(5, 0, 4), ppcLbz(6, 0, 4), ppcLhz(7, 2, 4), ppcStb(5, 8, 4),
                           ppcSth(5, 12, 4)});
  q32 end = start + 4 * q32(code.size());
  std::vector<q32> withEpilogue = code;
  for (q32 w : UcMachine::epilogue()) withEpilogue.push_back(w);
  u.writeCode(start, withEpilogue);
  q32 data[4] = {0x11223344, 0, 0, 0};
  uc_mem_write(u.uc, m.data, data, sizeof data);
  ASSERT_EQ(u.run(start, end), UC_ERR_OK);
  PpcRegs r = u.regs();
  EXPECT_EQ(r.gpr[5], 0x11223344u);
  EXPECT_EQ(r.gpr[6], 0x44u);
  EXPECT_EQ(r.gpr[7], 0x1122u);
  uc_mem_read(u.uc, m.data, data, sizeof data);
  EXPECT_EQ(data[2], 0x44u);
  EXPECT_EQ(data[3], 0x3344u);
}

// ---- Random sequences ------------------------------------------------------------------
// r29 holds an aligned index, r30 and r31 point into the data region; random
// instructions never write them, so every access stays in the region.
constexpr q32 rIndex = 29, rBase1 = 30, rBase2 = 31;

// A glue call in a sequence is bl to this routine and five words it skips.
// It reads CR and XER into r3 and r4 and sets CR from r5 and XER from r6's
// flag bits, through r0: what Unicorn runs in the same six words, which are
// bl +4 (for LR), mfcr r3, mfxer r4, mtcrf 0xff,r5, rlwinm r0,r6,0,0,2 and
// mtxer r0.
constexpr size_t glueBlockWords = 6;

void exchangeFlags(PpcRegs &r) {
  r.gpr[3] = r.cr;
  r.gpr[4] = r.xer;
  r.cr = r.gpr[5];
  r.gpr[0] = r.gpr[6] & (xerSO | xerOV | xerCA);
  r.xer = r.gpr[0];
  r.pc = r.lr + 4 * (glueBlockWords - 1);
}

q32 exchangeFlagsPC() {
  static q32 pc = ppcGlueAdd(exchangeFlags);
  return pc;
}

// The glue of sequences that keep the calling rule (see ppcFlagsDeadAfter):
// it reads no flag and sets CR fields 1 to 7 from r5, as Unicorn's
// mtcrf 0x7f,r5 does, and returns to the last word of its block, an addco.
// that writes CR0, CA and OV before anything reads them.
void setFields(PpcRegs &r) {
  r.cr = (r.cr & 0xF0000000) | (r.gpr[5] & 0x0FFFFFFF);
  r.pc = r.lr + 4 * (glueBlockWords - 2);
}

q32 setFieldsPC() {
  static q32 pc = ppcGlueAdd(setFields);
  return pc;
}

constexpr q32 ruleGlueLast = ppcAddcoRc(0, 5, 6);
const q32 unicornSetFieldsBlock[glueBlockWords - 1] = {0x7CA7F120 /* mtcrf 0x7f,r5 */, ppcNop, ppcNop, ppcNop,
                                                       ruleGlueLast};

const q32 unicornGlueBlock[glueBlockWords - 1] = {
    0x7C600026,   // mfcr r3
    0x7C8102A6,   // mfxer r4
    0x7CAFF120,   // mtcrf 0xff,r5
    ppcRlwinm(0, 6, 0, 0, 2),
    0x7C0103A6,   // mtxer r0
};

// Kinds of instruction emit() picks from when the sequence is to be heavy in
// condition flags: record forms, compares, carries and overflows, branches
// (most on CR0), mcrf, the filler, mcrxr and glue calls.
const q32 flagHeavyKinds[] = {4,  5,  5,  8,  9,  10, 11, 12, 13, 18, 19, 18, 19, 18,
                              19, 21, 24, 25, 27, 28, 29, 30, 31, 33, 35, 36, 37, 38,
                              39, 43, 43, 46, 46, 49};

// Kinds of instruction emit() knows beyond the random mix: single forms that
// fused pairs are made of.
constexpr q32 kindLwz = 47, kindStw = 48, kindLi = 0, kindAddic = 4, kindAddicRc = 5,
              kindAndiRc = 8, kindCmpwi = 10, kindCmplwi = 11, kindCmpw = 12, kindCmplw = 13,
              kindBl = 17, kindBc = 18, kindAddcoRc = 28, kindMcrxr = 43, kindNop = 49;

struct Generator {
  std::mt19937 rng;
  q32 code;
  bool flagHeavy;
  // Sequences that keep the calling rule: a bl, bctrl or blr lands on a word
  // that writes CR0, CA and OV before anything reads them, and the glue
  // reads no flag.
  bool keepsRule = false;
  std::vector<bool> writesFlags;   // by word: addco. or subfco.
  // When set, emit() often writes these two kinds one after the other, with
  // compares into CR0 and bc on CR0 bits, so that they run as a fused pair.
  q32 plantedFirst = 0, plantedSecond = 0;
  bool planting = false, cr0 = false;
  explicit Generator(q32 seed, q32 codeAddr, bool flags)
      : rng(seed), code(codeAddr), flagHeavy(flags) {}

  q32 below(q32 n) { return std::uniform_int_distribution<q32>(0, n - 1)(rng); }
  bool chance(q32 percent) { return below(100) < percent; }
  q32 dst() { return below(29); }
  q32 src() { return below(32); }
  q32 edgeValue() {
    static const q32 edges[] = {0,          1,          2,          0xFFFFFFFF, 0xFFFFFFFE,
                                0x7FFFFFFF, 0x80000000, 0x80000001, 0x7FFF,     0x8000,
                                0xFFFF,     0x10000,    0xFFFF8000, 0x1F,       0x20,
                                0x21,       0x3F,       0x40,       0x7FFF8000, 0x00008000};
    if (chance(45)) return edges[below(std::size(edges))];
    if (chance(30)) return below(64) - 32;
    return q32(rng());
  }
  int32_t simm() {
    static const int32_t edges[] = {0, 1, -1, 0x7FFF, -0x8000, 2, -2, 0x4000};
    if (chance(40)) return edges[below(std::size(edges))];
    return int32_t(below(0x10000)) - 0x8000;
  }
  q32 uimm() { return q32(simm()) & 0xFFFF; }
  int32_t disp(q32 size) { return (int32_t(below(0x2000)) - 0x1000) & ~int32_t(size - 1); }

  // A branch whose target is chosen once the whole sequence is known.
  struct Pending {
    size_t at;      // the branch word, or the first word of a block
    q32 form;       // 0 b, 1 bl, 2 bc, 3 block through LR/CTR, 4 glue block
    q32 bo, bi, reg, via;
    size_t ruleTo = 0;   // when keeping the calling rule: the target of a bl, blr or bctrl
  };
  std::vector<Pending> pending;
  std::vector<bool> insideBlock;   // words a branch must not land on

  // Appends one instruction, a block of four (lis, addic, mtlr or mtctr,
  // then blr, bctr or bctrl) or a glue block, at position words.size().
  void emit(std::vector<q32> &w, size_t end) {
    if (planting && chance(40)) {
      cr0 = true;
      emitKind(w, end, plantedFirst);
      emitKind(w, end, plantedSecond);
      cr0 = false;
      return;
    }
    emitKind(w, end, flagHeavy ? flagHeavyKinds[below(std::size(flagHeavyKinds))] : below(47));
  }
  q32 crf() { return cr0 ? 0 : below(8); }

  void emitKind(std::vector<q32> &w, size_t end, q32 kind) {
    size_t at = w.size();
    switch (kind) {
      case 0: w.push_back(ppcLi(dst(), simm())); break;
      case 1: w.push_back(ppcLis(dst(), uimm())); break;
      case 2: w.push_back(ppcAddi(dst(), 1 + below(31), simm())); break;
      case 3: w.push_back(ppcAddis(dst(), 1 + below(31), simm())); break;
      case 4: w.push_back(ppcAddic(dst(), src(), simm())); break;
      case 5: w.push_back(ppcAddicRc(dst(), src(), simm())); break;
      case 6: w.push_back(ppcOri(dst(), src(), uimm())); break;
      case 7: w.push_back(ppcOris(dst(), src(), uimm())); break;
      case 8: w.push_back(ppcAndiRc(dst(), src(), uimm())); break;
      case 9: w.push_back(ppcAndisRc(dst(), src(), uimm())); break;
      case 10: w.push_back(ppcCmpwi(src(), simm(), crf())); break;
      case 11: w.push_back(ppcCmplwi(src(), uimm(), crf())); break;
      case 12: w.push_back(ppcCmpw(src(), src(), crf())); break;
      case 13: w.push_back(ppcCmplw(src(), src(), crf())); break;
      case 14: {
        q32 base = chance(50) ? rBase1 : rBase2;
        switch (below(6)) {
          case 0: w.push_back(ppcLwz(dst(), disp(4), base)); break;
          case 1: w.push_back(ppcLbz(dst(), disp(1), base)); break;
          case 2: w.push_back(ppcLhz(dst(), disp(2), base)); break;
          case 3: w.push_back(ppcStw(src(), disp(4), base)); break;
          case 4: w.push_back(ppcStb(src(), disp(1), base)); break;
          default: w.push_back(ppcSth(src(), disp(2), base)); break;
        }
        break;
      }
      case 15: {
        q32 base = chance(50) ? rBase1 : rBase2;
        bool zero = chance(25);   // rA = 0: the address is rB alone
        q32 ra = zero ? 0 : base, rb = zero ? base : rIndex;
        switch (below(4)) {
          case 0: w.push_back(ppcLwzx(dst(), ra, rb)); break;
          case 1: w.push_back(ppcLbzx(dst(), ra, rb)); break;
          case 2: w.push_back(ppcStwx(src(), ra, rb)); break;
          default: w.push_back(ppcStbx(src(), ra, rb)); break;
        }
        break;
      }
      case 16: pending.push_back({at, 0, 0, 0, 0, 0}); w.push_back(0); break;
      case 17: pending.push_back({at, 1, 0, 0, 0, 0}); w.push_back(0); break;
      case 18:
      case 19: {
        static const q32 bos[] = {boFalse, boTrue, boAlways};
        q32 bi = cr0 || (flagHeavy && chance(70)) ? below(4) : below(32);
        pending.push_back({at, 2, bos[below(3)], bi, 0, 0});
        w.push_back(0);
        break;
      }
      case 20:
        if (at + 4 > end) {
          w.push_back(ppcNop);
          break;
        }
        pending.push_back({at, 3, 0, 0, dst(), below(3)});
        w.resize(at + 4);
        break;
      case 21: w.push_back(ppcMcrf(below(8), below(8))); break;
      case 22:
      case 23: w.push_back(ppcRlwinm(dst(), src(), below(32), below(32), below(32))); break;
      case 24: w.push_back(ppcSrawi(dst(), src(), below(32))); break;
      case 25: w.push_back(ppcSraw(dst(), src(), src())); break;
      case 26: w.push_back(ppcSlw(dst(), src(), src())); break;
      case 27: w.push_back(ppcAddc(dst(), src(), src())); break;
      case 28:
      case 29: w.push_back(ppcAddcoRc(dst(), src(), src())); break;
      case 30:
      case 31: w.push_back(ppcSubfcoRc(dst(), src(), src())); break;
      case 32: w.push_back(ppcSubf(dst(), src(), src())); break;
      case 33: w.push_back(ppcNegoRc(dst(), src())); break;
      case 34: w.push_back(ppcMullw(dst(), src(), src())); break;
      case 35: w.push_back(ppcMullwoRc(dst(), src(), src())); break;
      case 36: w.push_back(ppcDivwoRc(dst(), src(), src())); break;
      case 37: w.push_back(ppcAndRc(dst(), src(), src())); break;
      case 38: w.push_back(ppcOrRc(dst(), src(), src())); break;
      case 39: w.push_back(ppcXorRc(dst(), src(), src())); break;
      case 40: w.push_back(ppcAndc(dst(), src(), src())); break;
      case 41: w.push_back(ppcNand(dst(), src(), src())); break;
      case 42: w.push_back(ppcNor(dst(), src(), src())); break;
      case 43: w.push_back(ppcMcrxr(crf())); break;
      case 44: w.push_back(ppcMflr(dst())); break;
      case 45: w.push_back(chance(50) ? ppcMtlr(src()) : ppcMtctr(src())); break;
      case kindLwz: w.push_back(ppcLwz(dst(), disp(4), chance(50) ? rBase1 : rBase2)); break;
      case kindStw: w.push_back(ppcStw(src(), disp(4), chance(50) ? rBase1 : rBase2)); break;
      case kindNop: {   // the filler, or another field moved onto itself
        q32 f = chance(70) ? 0 : below(8);
        w.push_back(ppcMcrf(f, f));
        break;
      }
      case 46:
        if (at + glueBlockWords > end) {
          w.push_back(ppcNop);
          break;
        }
        pending.push_back({at, 4, 0, 0, 0, 0});
        w.resize(at + glueBlockWords, ppcNop);
        break;
    }
  }

  // A random target in (after, n] that is not inside a block.
  size_t target(size_t after, size_t n) {
    std::vector<size_t> ok;
    for (size_t t = after + 1; t <= n; t++)
      if (t == n || !insideBlock[t]) ok.push_back(t);
    return ok[below(q32(ok.size()))];
  }

  // A random word after [after] that writes the flags the calling rule lets
  // die, or 0 when there is none.
  size_t ruleTarget(size_t after, size_t n) {
    std::vector<size_t> ok;
    for (size_t t = after + 1; t < n; t++)
      if (!insideBlock[t] && writesFlags[t]) ok.push_back(t);
    return ok.empty() ? 0 : ok[below(q32(ok.size()))];
  }

  // A random sequence as we run it; [theirs] gets the words Unicorn runs.
  std::vector<q32> sequence(std::vector<q32> &theirs) {
    size_t n = 1 + below(24);
    std::vector<q32> w;
    pending.clear();
    while (w.size() < n) emit(w, n);
    n = w.size();
    insideBlock.assign(n + 1, false);
    for (const Pending &p : pending) {
      size_t words = p.form == 3 ? 4 : p.form == 4 ? glueBlockWords : 1;
      for (size_t i = p.at + 1; i < p.at + words; i++) insideBlock[i] = true;
    }
    writesFlags.assign(n + 1, false);
    for (size_t i = 0; i < n; i++) {
      q32 x = w[i] & 0xFC0007FF;   // addco. and subfco. whatever their registers
      writesFlags[i] = x == (ppcAddcoRc(0, 0, 0) & 0xFC0007FF) || x == (ppcSubfcoRc(0, 0, 0) & 0xFC0007FF);
    }
    for (Pending &p : pending) {
      if (!keepsRule) break;
      size_t to = ruleTarget(p.form == 3 ? p.at + 3 : p.at, n);
      if (p.form == 1 && !to) p.form = 0;                      // a b instead
      if (p.form == 3 && p.via != 1 && !to) p.via = 1;         // a bctr instead
      p.ruleTo = to;
    }
    for (const Pending &p : pending) {
      int32_t d;
      switch (p.form) {
        case 0: w[p.at] = ppcB(4 * int32_t(target(p.at, n) - p.at)); break;
        case 1:
          w[p.at] = ppcBl(4 * int32_t((keepsRule ? p.ruleTo : target(p.at, n)) - p.at));
          break;
        case 2:
          d = 4 * int32_t(target(p.at, n) - p.at);
          w[p.at] = ppcBc(p.bo, p.bi, d);
          break;
        case 3: {
          bool rule = keepsRule && p.via != 1;   // blr and bctrl keep the rule
          q32 to = code + 4 * q32(rule ? p.ruleTo : target(p.at + 3, n));
          tGenLoadPair(&w[p.at], p.reg, to);
          w[p.at + 2] = p.via == 0 ? ppcMtlr(p.reg) : ppcMtctr(p.reg);
          w[p.at + 3] = p.via == 0 ? ppcBlr : p.via == 1 ? ppcBctr : ppcBctrl;
          break;
        }
        default:
          w[p.at] = ppcBl(longlong(keepsRule ? setFieldsPC() : exchangeFlagsPC()) - longlong(code + 4 * q32(p.at)));
          if (keepsRule) w[p.at + glueBlockWords - 1] = ruleGlueLast;
      }
    }
    if (keepsRule) {   // CR0 and XER's flags die at the end: kept in CR fields 7 and 6
      w.push_back(ppcMcrf(7, 0));
      w.push_back(ppcMcrxr(6));
    }
    theirs = w;
    const q32 *block = keepsRule ? unicornSetFieldsBlock : unicornGlueBlock;
    for (const Pending &p : pending)
      if (p.form == 4) {
        theirs[p.at] = ppcBl(4);
        std::copy(block, block + glueBlockWords - 1, &theirs[p.at + 1]);
      }
    return w;
  }

  PpcRegs registers(q32 data) {
    PpcRegs r{};
    for (int i = 0; i < 32; i++) r.gpr[i] = edgeValue();
    r.gpr[rIndex] = below(0x800) * 4;
    r.gpr[rBase1] = data + 0x4000;
    r.gpr[rBase2] = data + 0x8000 + 4 * below(0x100);
    // The frame register inside the data, as blocks are entered with it
    // (a sequence that moves it elsewhere leaves its blocks for the interpreter).
    if (below(8) != 0) r.gpr[17] = data + 0x4000 + 4 * below(0x1000);
    r.cr = q32(rng());
    r.xer = below(8) << 29;
    r.lr = edgeValue();
    r.ctr = edgeValue();
    return r;
  }
};

std::string hexWords(const std::vector<q32> &w) {
  std::ostringstream s;
  s << std::hex;
  for (q32 x : w) s << " 0x" << x;
  return s.str();
}

q32 envNumber(const char *name, q32 fallback) {
  const char *v = getenv(name);
  return v ? q32(strtoul(v, nullptr, 0)) : fallback;
}

// Runs [count] random sequences from [seed] on both and compares the results.
// [first] and [second], when given, are planted as pairs (see Generator).
// With [keepsRule], the sequences keep the calling rule and CR0 and XER's
// CA and OV are not compared at their end, where they are dead.
void sequencesAgree(q32 seed, q32 count, bool flagHeavy, q32 first = 0, q32 second = 0,
                    bool keepsRule = false) {
  PpcMachine m;
  UcMachine u(m);
  ASSERT_TRUE(u.ok);
  const q32 start = m.code + UcMachine::prologueBytes;
  ASSERT_TRUE(fitsBranch26(longlong(exchangeFlagsPC()) - longlong(start)))
      << "glue window too far from the code for bl";
  Generator gen(seed, start, flagHeavy);
  gen.planting = first != 0 || second != 0;
  gen.plantedFirst = first;
  gen.plantedSecond = second;
  gen.keepsRule = keepsRule;
  const q32 deadCr = keepsRule ? 0xF0000000 : 0, deadXer = keepsRule ? xerCA | xerOV : 0;
  ppcSetScramblesFlags(keepsRule);   // noise where the rule lets the flags die
  u.writeCode(m.code, UcMachine::prologue());
  std::vector<q32> memory(PpcMachine::dataBytes / 4), ucMemory(memory.size());
  q32 stop = ppcTestStopPC();
  for (q32 k = 0; k < count; k++) {
    std::vector<q32> theirCode;
    std::vector<q32> words = gen.sequence(theirCode);
    q32 end = start + 4 * q32(words.size());
    std::vector<q32> loaded = words;
    loaded.push_back(ppcB(longlong(stop) - longlong(end)));   // ours stops in the glue
    m.load(loaded, UcMachine::prologueBytes);
    for (q32 w : UcMachine::epilogue()) theirCode.push_back(w);
    u.writeCode(start, theirCode);
    for (q32 &x : memory) x = q32(gen.rng());
    memcpy(m.dataWords(), memory.data(), PpcMachine::dataBytes);
    uc_mem_write(u.uc, m.data, memory.data(), PpcMachine::dataBytes);
    PpcRegs initial = gen.registers(m.data);
    ppcRegs = initial;
    ppcRegs.pc = start;
    u.setRegs(initial);

    int faults = ppcTestFaultCount();
    ppcRun();
    uc_err err = u.run(start, end);
    const std::string where = "seed " + std::to_string(seed) + ", sequence " + std::to_string(k) +
                              ":" + hexWords(words);
    ASSERT_EQ(ppcTestFaultCount(), faults) << where << "\n" << ppcLastFault.why;
    ASSERT_EQ(err, UC_ERR_OK) << where;
    PpcRegs theirs = u.regs();
    ASSERT_EQ(theirs.pc, end + 4 * q32(UcMachine::epilogue().size())) << where;
    for (int i = 0; i < 32; i++)
      ASSERT_EQ(ppcRegs.gpr[i], theirs.gpr[i]) << where << "\nr" << i;
    ASSERT_EQ(ppcRegs.cr & ~deadCr, theirs.cr & ~deadCr) << where << "\ncr";
    ASSERT_EQ(ppcRegs.xer & ~deadXer, theirs.xer & ~deadXer) << where << "\nxer";
    ASSERT_EQ(ppcRegs.lr, theirs.lr) << where << "\nlr";
    ASSERT_EQ(ppcRegs.ctr, theirs.ctr) << where << "\nctr";
    uc_mem_read(u.uc, m.data, ucMemory.data(), PpcMachine::dataBytes);
    ASSERT_EQ(memcmp(m.dataWords(), ucMemory.data(), PpcMachine::dataBytes), 0)
        << where << "\ndata memory differs";
  }
}

TEST(PpcUnicorn, RandomSequencesAgree) {
  PpcTranslation interpreted(false);
  sequencesAgree(envNumber("PPC_DIFF_SEED", 20261215), envNumber("PPC_DIFF_COUNT", heavyRounds(10000)), false);
}

// The same with every block translated on its first run (each sequence is
// new code, so blocks are also dropped and chains undone all the time).
TEST(PpcUnicorn, TranslatedSequencesAgree) {
  PpcTranslation translated(true);
  ulonglong before = ppcJitStats().words;
  q32 count = envNumber("PPC_DIFF_COUNT", heavyRounds(10000));
  sequencesAgree(envNumber("PPC_DIFF_SEED", 20261218), count, false, 0, 0, true);
  sequencesAgree(envNumber("PPC_DIFF_SEED", 20261219), count, true, 0, 0, true);
  EXPECT_GT(ppcJitStats().words - before, 4 * count) << "few words were translated";
}

// Lazy condition flags: record forms, compares and carries mixed with
// branches on CR0 and other fields, mcrf, mcrxr and glue calls that read
// and set CR and XER.
TEST(PpcUnicorn, FlagHeavySequencesAgree) {
  PpcTranslation interpreted(false);
  sequencesAgree(envNumber("PPC_DIFF_SEED", 20261216), envNumber("PPC_DIFF_COUNT", heavyRounds(10000)), true);
}

// Fused pairs: each pair the interpreter fuses, planted densely among the
// flag-heavy mix (so that pairs also meet each other, and branches land on
// their second words), must run as its two words do.
struct FusedPair {
  const char *name;
  q32 first, second;
};
const FusedPair fusedPairs[] = {
    {"AndiRcBc", kindAndiRc, kindBc},     {"CmpwiBc", kindCmpwi, kindBc},
    {"CmplwiBc", kindCmplwi, kindBc},     {"CmpwBc", kindCmpw, kindBc},
    {"CmplwBc", kindCmplw, kindBc},       {"AddicRcBc", kindAddicRc, kindBc},
    {"AddcoRcBc", kindAddcoRc, kindBc},   {"LwzAndiRc", kindLwz, kindAndiRc},
    {"LwzCmpwi", kindLwz, kindCmpwi},     {"LwzCmplwi", kindLwz, kindCmplwi},
    {"LwzCmpw", kindLwz, kindCmpw},       {"LwzCmplw", kindLwz, kindCmplw},
    {"LwzAddicRc", kindLwz, kindAddicRc}, {"LwzLwz", kindLwz, kindLwz},
    {"StwLwz", kindStw, kindLwz},         {"StwStw", kindStw, kindStw},
    {"StwLi", kindStw, kindLi},           {"LiAddic", kindLi, kindAddic},
    {"LiLwz", kindLi, kindLwz},           {"AddicRcLi", kindAddicRc, kindLi},
    {"AddicBl", kindAddic, kindBl},       {"NopNop", kindNop, kindNop},
    {"McrxrBc", kindMcrxr, kindBc},
};

class PpcFusedPairs : public ::testing::TestWithParam<FusedPair> {};

TEST_P(PpcFusedPairs, AgreeWithTheirTwoWords) {
  const FusedPair &p = GetParam();
  PpcTranslation interpreted(false);
  sequencesAgree(envNumber("PPC_DIFF_SEED", 20261217) + p.first * 64 + p.second,
                 envNumber("PPC_DIFF_COUNT", heavyRounds(10000)) / 10, true, p.first, p.second);
}

INSTANTIATE_TEST_SUITE_P(PpcUnicorn, PpcFusedPairs, ::testing::ValuesIn(fusedPairs),
                         [](const ::testing::TestParamInfo<FusedPair> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
