// The Translator's rooms share this: the records one block is made with,
// what the path being translated knows (PathFacts), and the Translator,
// whose emitter families stand in files of their own beside it:
//   ppcJitBlock     the walk over the block's words, constants, spots
//   ppcJitPath      what each word leaves known, and the merges at labels
//   ppcJitMemory    loads and stores, their range checks and slow paths
//   ppcJitArith     arithmetic and logic, CR0 from results, overflow
//   ppcJitBranch    compares and branches, the fused compare and branch
//   ppcJitShift     rotates and shifts
//   ppcJitSpecial   LR, CTR and the moves between CR fields and XER
//   ppcJitExit      exits, chains, glue calls, predicted branches' sites
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitCommon.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitStubs.h"
#include "plat/ppcJitWriter.h"
#include "plat/x86Encode.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <xbyak/xbyak.h>

namespace jit {

// ---- What the path being translated knows -------------------------------------------
// A value known on the path: one the block itself loaded since its start.
struct Known {
  bool is = false;
  q32 value = 0;
};
// What is known of the registers and flags along the path being
// translated; at a label (a merge), what every way in knows.
struct PathFacts {
  Known known[32], lr, ctr;   // the GPRs', LR's and CTR's values
  q32 room[32] = {};          // see checkedBase
  // The room each GPR has should its low two bits be zero: more than its
  // room where a path knows them not both zero (a tag test's edge), so
  // that after a merge of that edge with a checked one, testing those
  // bits is check enough.  At least room[r].
  q32 alignedRoom[32] = {};
  q32 aligned = 0;            // the GPRs whose low two bits are known zero
  q32 inHost = 0;             // the GPRs in their host registers
  // The block's own cached GPRs the path wrote: written back at its
  // exits.  At a label, those any way in wrote; in a block that loops to
  // its start, every one it writes (a round may have written it).
  q32 dirty = 0;
  bool cr0Lazy = false;       // CR0 known held in r15 as a difference
};
// What every branch to a label seen so far knows: the same value, room at
// least as large, the GPRs in their host registers on every way, those
// written on any.
struct LabelFacts {
  PathFacts path;
  bool seen = false;
};

// ---- What a block emits after its straight-line code ------------------------------------
// The slow paths of its loads and stores.
struct Slow {
  Mark slow, back;
  q32 pc;
  int size;
  bool globalsFirst;    // the inline check is the globals' (see Translator::address)
  bool store;           // the globals are those stores may reach
  FlagRecipe cr0, ca;   // the flags the step exit rebuilds
  q32 dirty;            // the GPRs its exit writes back
};
// How a fused bc's exit rebuilds the lazy CR0 that only it needs, from
// the registers as the branch left them.
struct Cr0Recipe {
  enum { none, result, compare } kind = none;
  Xbyak::Reg32 x = Xbyak::util::eax, y = Xbyak::util::ecx;
  bool isSigned = false, withReg = false;
  int32_t imm = 0;
};
struct Later {               // a branch out, emitted after the straight-line code
  Mark at;
  q32 target, from;
  int label = -1;            // or, CR0 rebuilt, on to the region's label of that index
  PpcLeafBinding bound;      // bound at the branch, where the block's values are
  Cr0Recipe cr0;
  q32 dirty;                 // the GPRs its exit writes back
  q32 held[std::size(heldGprs)];   // their room at the branch
};
struct Cold {                // overflow: OV and SO set, then back
  Mark at, back;
  Mark *to = nullptr;       // or an overflow test's: on to [to] as mcrxr leaves the flags
  bool cr0 = false, ca = false;   // those it writes
};
// Before the block leaves for another one: the frame register
// checked again where it may hold less room than a block starts with
// (see heldGprs).  Where a check fails, the interpreter goes on at [pc],
// the GPRs in [toWrite] written back first.
struct Unheld {
  Mark at;
  q32 pc, toWrite;
};
constexpr int maxUnhelds = 3 * maxBlockWords;

// ---- The Translator ----------------------------------------------------------------------
struct Translator : BlockWriter {
  // ---- The block being read
  q32 start;
  const Region &region;
  const Words &code;
  q32 spotPc = 0;   // the word being emitted

  // ---- What is known on the path, here and at each label (see PathFacts)
  PathFacts path;
  LabelFacts *atLabel;   // by index

  // ---- The registers held: which GPRs live in host registers
  q32 cached = 0;            // GPRs held in host registers
  q32 written = 0;           // GPRs the block writes
  int8_t hostOf[32];         // the host register of each cached GPR

  // ---- What is being emitted, for the words after it: a tag test, a
  // fused compare and branch, an overflow test, a constant that dies.
  struct TagTest {
    int reg = -1;      // andi. of its low bits, fused with the bc at [pc]
    q32 mask = 0, pc = 0;
  } tagTest;
  // A CR0 result followed by a bc on it is fused with it: the bc branches
  // on the host flags the operation left (of the kind [fresh], from
  // [freshResult]), and CR0 is written only when it outlives the bc.
  enum HostFlags { flagsNone, flagsLogic, flagsArith, flagsProduct, flagsSigned, flagsUnsigned };
  HostFlags fresh = flagsNone;
  Xbyak::Reg32 freshResult;
  bool fusing = false, cr0After = false;   // set while emitting a fused result
  // Set when CR0 outlives the fused bc only on its taken edge (an exit, or
  // a label of the region): that edge rebuilds it from [recipe], after the
  // straight-line code.
  bool cr0ForExit = false;
  Cr0Recipe recipe;
  bool overflowTesting = false;   // set while emitting an overflow test (see overflowTest)
  bool constantDies = false;   // set while emitting a constant constantDiesAfter found dead
  struct Unmoved {
    int8_t reg = -1;
    q32 value = 0;
  } unmoved;                   // that constant, for the next word's spot

  // ---- The code being written: its marks, what it emits after its
  // straight-line code, its predicted branches' sites and its spots.
  Mark body;               // after the entry's loads
  Mark *labels;            // by index: where a branch of the region lands
  Slow *slows;
  Later *laters;
  Cold *colds;
  int slowCount = 0, laterCount = 0, coldCount = 0;
  Unheld *unhelds;
  int unheldCount = 0;
  // The indirect branches' first sites, from the block's start, with their
  // pcs: the rest of their chains follow the block's code (see Prediction).
  struct Site {
    q32 offset, pc;
    Field target;        // LR or CTR
    const q8 *unpredicted;   // predictStub, or leafPredictStub after a leaf
  };
  Site firstSites[maxBlockWords];
  int firstSiteCount = 0;
  // Where the sites after the first lie, from the block's start, in chain order.
  q32 laterSites[maxBlockWords * (Prediction::perSite - 1)];
  HostSpot *spots;         // see maxSpots
  int spotCount = 0;

  Translator(Gen &gen, const Region &r);

  // ---- The walk over the block's words (ppcJitBlock.cpp)
  void translate();
  void allocate();
  q32 neededOnEntry();
  void addSpot(q32 pc, q32 held, Unmoved constant, const FlagRecipe &cr0, const FlagRecipe &ca);
  void emit(const Insn &i);
  bool folded(const Insn &i);
  bool foldedValue(const PpcOp &op, q32 &value) const;
  void moveConstant(int d, q32 value);
  bool constantDiesAfter(size_t n, q32 value) const;
  // One of a list of what is emitted after the straight-line code.
  template <class T>
  T &added(T *list, int &count) {
    if (count == maxBlockWords) {   // cannot happen (see above); refused, not overrun
      failed = true;
      count--;
    }
    return list[count++] = T{};
  }

  // ---- The GPRs' values in host registers
  bool isCached(int r) const { return hostOf[r] >= 0; }
  Xbyak::Reg32 host(int r) const { return pool32[hostOf[r]]; }
  // The value of [r] in a register: its host one, or [scratch] loaded.
  Xbyak::Reg32 get(int r, const Xbyak::Reg32 &scratch) {
    if (isCached(r)) return host(r);
    write(x86Load(scratch, gpr(r)));
    return scratch;
  }
  void load(const Xbyak::Reg32 &into, int r) {
    if (isCached(r)) {
      if (host(r).getIdx() != into.getIdx()) write(x86MovReg(into, host(r)));
    } else {
      write(x86Load(into, gpr(r)));
    }
  }
  void put(int r, const Xbyak::Reg32 &value) {
    if (isCached(r)) {
      if (host(r).getIdx() != value.getIdx()) write(x86MovReg(host(r), value));
    } else {
      write(x86Store(gpr(r), value));
    }
  }

  // ---- What the path knows (ppcJitPath.cpp)
  void track(const Insn &i);
  void learnTag(int r, q32 mask, bool zero);
  void branchingTo(int index);
  void mergeInto(LabelFacts &f) const;
  void enterLabel(size_t n, bool fallsIn);

  // ---- Loads and stores (ppcJitMemory.cpp)
  // The globals a load or a store checks inline besides the arena.
  struct Range {
    q32 low, span;
  };
  bool emitAccess(const Insn &i);
  void access(const Insn &i, bool store, int size, int base, int index, int32_t disp);
  X86Mem address(const Insn &i, int base, int index, int32_t disp, int size, bool store);
  Slow &addedSlow(const Insn &i, int size);
  static Range globalsFor(bool store);
  void rangeCheck(int size, bool globals, bool store);
  bool checkedBase(const Insn &i, int base, const Xbyak::Reg32 &value, int32_t disp, int size);
  static bool inFastRange(q32 at, int size, bool store);
  void loadInto(int d, int size, X86Mem at);
  void storeFrom(int s, int size, X86Mem at);
  void emitSlows();
  void rebuildFlags(const FlagRecipe &cr0, const FlagRecipe &ca);

  // ---- Arithmetic and logic (ppcJitArith.cpp)
  // d = a op b (or op imm) with the result in eax unless d is cached.
  template <class Op>
  Xbyak::Reg32 binary(int d, int a, Op op) {
    Xbyak::Reg32 into = isCached(d) ? host(d) : Xbyak::util::eax;
    load(into, a);
    op(into);
    put(d, into);
    return into;
  }
  // For b operands, of operations that commute (every caller's): when d
  // is cached and is b, into it with a.
  template <class Op>
  Xbyak::Reg32 binaryReg(int d, int a, int b, Op op) {
    if (isCached(d) && d == b) std::swap(a, b);
    Xbyak::Reg32 into = isCached(d) && d != b ? host(d) : Xbyak::util::eax;
    Xbyak::Reg32 rb = get(b, Xbyak::util::ecx);
    load(into, a);
    op(into, rb);
    put(d, into);
    return into;
  }
  bool emitImmediate(const Insn &i);
  bool emitArith(const Insn &i);
  void subf(int d, int a, int b);
  bool emitProduct(const Insn &i);
  void divwo(const Insn &i);
  bool emitLogic(const Insn &i);
  void setCr0From(const Xbyak::Reg32 &result, bool live);
  void recordCr0(const Xbyak::Reg32 &result, const Insn &i, HostFlags kind);
  void setOv();
  void overflowTest(size_t n);
  void emitColds();

  // ---- Compares and branches (ppcJitBranch.cpp)
  bool emitCompare(const PpcOp &op);
  void compareField(const PpcOp &op, bool isSigned, bool withReg);
  void compareCr0(const PpcOp &op, bool isSigned, bool withReg);
  void compareCr0Lazy(const PpcOp &op, bool isSigned, bool withReg);
  void subFromCr0(int32_t imm, bool isSigned);
  bool emitBranch(const Insn &i);
  void bctrl(const Insn &i);
  void conditional(const Insn &i);
  void branchCr0(const Insn &i, Mark &taken);
  bool fusable(size_t n) const;
  void branchOnFresh(int bit, bool whenSet, Mark &taken);
  void emitRecipe(const Cr0Recipe &c);
  void jumpTo(q32 from, q32 target);
  Mark &landing(q32 from, q32 target);
  void emitLaters();

  // ---- Rotates and shifts (ppcJitShift.cpp)
  bool emitShift(const Insn &i);
  void srawi(const Insn &i);
  void sraw(const Insn &i);

  // ---- The special registers (ppcJitSpecial.cpp)
  bool emitSpecial(const Insn &i);
  bool emitCrMove(const Insn &i);
  void mcrxr(int shift);
  void clearXerFlags(bool ca);

  // ---- Calls and exits (ppcJitExit.cpp)
  void writeBack();
  void exitChain(q32 target, const PpcLeafBinding &bound);
  void exitChain(q32 target);
  void exitFallingTo(q32 pc);
  void exitStep(q32 pc);
  void exitIndirect(Field target, q32 pc);
  // An indirect branch whose target the block loaded itself is a direct one.
  bool knownTarget(const Known &k) { return k.is && (isCode(k.value) || isGlue(k.value)); }
  PpcLeafBinding bindingAt(q32 target);
  void glueCall(q32 glue, const PpcLeafBinding &bound);
  void predicted(q32 pc, Field target, const q8 *unpredicted);
  void emitSite(q32 pc, Field target, const q8 *unpredicted);
  void emitLaterSites();
  q32 unsureHeld() const;
  bool held() const { return unsureHeld() == 0; }
  void keepHeld(q32 pc, q32 toWrite);
  void checkHeld(Mark &unheld, q32 which);
  void checkBase(const Xbyak::Reg32 &value, Mark &fail, bool knownAligned = false);
  void emitUnhelds();
};

}  // namespace jit
