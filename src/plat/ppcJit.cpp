// The block translator (see ppcJit.h), emitting x86-64 through xbyak into
// one RWX mapping that is flushed whole when full.
//
// Host registers in translated code: rbx points at ppcRegs (PpcLive lies
// at a fixed 32-bit distance from it), r15 holds the lazy CR0 as the
// interpreter keeps it.  The PowerPC registers the code generator's
// convention keeps busy across its methods (receiver and result, the last
// arguments, frame and stack pointers, selector, return address, scratch)
// live in rbp, r12-r14, r8-r11 and rsi for as long as translated code runs:
// loaded when it is entered, written back when it leaves for the
// interpreter or calls a glue leaf (which reads and writes ppcRegs), so a
// chain from block to block neither stores nor reloads them.  The last
// host register, rdi, holds the other register a block uses most: loaded
// at its entry, written back at each of its exits.  rax, rcx and rdx are
// scratch, and so is rdi in the stubs.
// Chain exits are `call chainStub` followed by the target pc; chaining
// overwrites the call with a jump to the target block's entry.
#include "plat/ppcJit.h"

#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitLeaf.h"
#include "plat/x86Encode.h"
#include "stack/flavour.h"
#include "stack/settings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <time.h>
#include <type_traits>
#include <ucontext.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <xbyak/xbyak.h>

PPC_PRIVATE PpcLive ppcLive;
PPC_PRIVATE q8 *ppcJitHeat;
PPC_PRIVATE q32 ppcJitStalePC;
PPC_PRIVATE PpcLeafEmitter ppcLeafEmitter;

namespace {

using namespace Xbyak;
using namespace Xbyak::util;

constexpr size_t cacheBytes = 32u << 20;
constexpr size_t stubBytes = 4096;
constexpr size_t blockRoom = 64 * 1024;   // the most one block may need
constexpr int maxBlockWords = 96;    // words translated into one block
constexpr int maxRegionSpan = 160;   // words from its start a block may reach
constexpr q32 baseRoom = 0x10000;    // bytes a checked base lies inside the arena's ends
// The frame register holds a base at least heldRoom bytes inside the
// arena's ends wherever a block is entered (see heldInRoom): blocks check
// it where they leave with less, not at each block's first use.  (The
// stack register changes in more blocks than use it first: checked where
// used, as other bases are.)
constexpr int heldGprs[] = {17};
constexpr q32 heldRoom = baseRoom / 2;

PPC_PRIVATE bool enabled = true, initDone = false, initOk = false, checksDecoded = flavourAssert;
PPC_PRIVATE int threshold = 16;
PPC_PRIVATE q8 *cache;
PPC_PRIVATE size_t cacheUsed;
PPC_PRIVATE size_t cacheWarm;   // bytes of it from its start made present (see presentAhead)
PPC_PRIVATE void **entryAt;     // by word index: a block's entry, or null
PPC_PRIVATE unsigned generation;
PPC_PRIVATE PpcJitStats stats;

// How CR0 or CA as a word finds them follows from the GPRs, so that a step
// exit or a host fault at a load or store can report them exactly although
// the block never wrote them there: the result of the last record form
// (CR0 is its sign), the operands of the last compare, the carry of the
// last add as the sum below an operand.  [exact]: the state holds them
// already (at the block's start); [unknown]: it must, so the word reads them.
struct FlagRecipe {
  enum Kind : q8 { unknown, exact, result, compare, below, notAbove, zero } kind = unknown;
  q8 a = 0, b = 0;            // GPRs: the result or first operand, the second
  bool isSigned = false, withReg = false;
  int32_t imm = 0;            // the second operand when not a register
  q32 reads() const {   // the GPRs it reads
    return kind >= result && kind <= notAbove ? 1u << a | (withReg ? 1u << b : 0) : 0;
  }
};
// CR0's lazy form (see PpcLive::c0) or CA, from the GPRs [gpr].
longlong cr0From(const FlagRecipe &f, const q32 *gpr) {
  if (f.kind == FlagRecipe::result) return int32_t(gpr[f.a]);
  q32 y = f.withReg ? gpr[f.b] : q32(f.imm);
  if (f.isSigned) return longlong(int32_t(gpr[f.a])) - int32_t(y);
  return longlong(gpr[f.a]) - longlong(y);
}
q8 caFrom(const FlagRecipe &f, const q32 *gpr) {
  q32 y = f.withReg ? gpr[f.b] : q32(f.imm);
  if (f.kind == FlagRecipe::below) return gpr[f.a] < y;
  if (f.kind == FlagRecipe::notAbove) return gpr[f.a] <= y;
  return 0;
}

// Where a block's host code stands for which PowerPC word, for host faults:
// from [offset] bytes into the block, the word at [pc], with the GPRs in
// [inHost] held in their host registers (the rest in ppcRegs).
struct HostSpot {
  q32 offset, pc, inHost;
  int8_t constReg = -1;   // a GPR whose constant was not moved into it yet, or -1
  q32 constValue = 0;
  FlagRecipe cr0, ca;      // how the word finds them (see FlagRecipe)
};
static_assert(std::is_trivially_copyable_v<HostSpot>);   // copied as bytes into raw memory (see madeSpots)

inline q32 pageOf(q32 pc) { return pc / arenaPageSize; }

// A set of a region's words, by their index from its start.
struct WordSet {
  ulonglong bits[(maxRegionSpan + 63) / 64] = {};
  void add(q32 k) { bits[k / 64] |= 1ull << (k % 64); }
  void remove(q32 k) { bits[k / 64] &= ~(1ull << (k % 64)); }
  bool has(q32 k) const { return bits[k / 64] >> (k % 64) & 1; }
  // The first member from [k] on, or maxRegionSpan.
  q32 next(q32 k) const {
    for (q32 w = k / 64; w < std::size(bits); w++) {
      ulonglong m = w == k / 64 ? bits[w] >> (k % 64) << (k % 64) : bits[w];
      if (m) return w * 64 + q32(std::countr_zero(m));
    }
    return maxRegionSpan;
  }
};

// Where the blocks' spots and the runs of words they looked at outside
// themselves (see Region::looked) lie, one block's after another's as
// they are translated: a block keeps where its own start and how many.
// Like the cache, they are given back only when it is flushed whole, so
// that translating a block allocates nothing of its own for them.  A
// block's spots are copied in from spotsUsed on when it is done (see madeSpots).
PPC_PRIVATE std::vector<std::pair<q32, q32>> allLooked;
// The spots' store is reserved once, as the cache is, and a full one is
// flushed with it (see ppcJitTranslate).  Its pages are made present a
// stretch ahead of the spots copied into them, in one call: a block's
// spots fill a page or two of fresh memory, and a fault at each page's
// first touch cost more than copying the spots onto it.  Flushed, the
// store is used again from its start, its pages still present.
PPC_PRIVATE HostSpot *allSpots;
PPC_PRIVATE size_t spotsUsed;
PPC_PRIVATE size_t spotsWarm;   // bytes of the store from its start made present
constexpr size_t spotsRoom = 8 * cacheBytes / sizeof(HostSpot);   // spots take about 4 times their code's bytes
constexpr size_t warmStretch = 128 * 1024;
// Where the block being translated stands for which words: one for each
// word and one for each glue call, at most one for each exit.
constexpr int maxSpots = 3 * maxBlockWords;
// The block being translated writes its spots here, memory that stays in
// the processor's caches from block to block, and they are copied into the
// store at once when it is done: written a field at a time straight into
// the store, the spots' stores waited on lines in no cache yet, most of
// the translator's time at threshold 1.
PPC_PRIVATE HostSpot madeSpots[maxSpots];
bool reserveSpots() {
  void *p = mmap(nullptr, spotsRoom * sizeof(HostSpot), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  allSpots = static_cast<HostSpot *>(p);
  return true;
}
// Makes the bytes of the reservation at [base] present up to [need] and a
// stretch further (to [limit] at most), [present] of them being so.  Where
// the kernel cannot make pages present ahead, each is made so when it is
// first written.
void presentAhead(void *base, size_t &present, size_t need, size_t limit) {
  if (need <= present) return;
  size_t to = std::min(limit, (need + warmStretch) & ~size_t(arenaPageSize - 1));
#ifdef MADV_POPULATE_WRITE
  madvise(static_cast<char *>(base) + present, to - present, MADV_POPULATE_WRITE);
#endif
  present = to;
}
// Room for a block's spots from spotsUsed on (the store has it, see
// ppcJitTranslate), present.
HostSpot *roomForSpots() {
  presentAhead(allSpots, spotsWarm, (spotsUsed + maxSpots) * sizeof(HostSpot), spotsRoom * sizeof(HostSpot));
  return allSpots + spotsUsed;
}

struct Block {
  q32 start, end;
  size_t codeBytes;
  q8 *entry;
  q32 firstSpot, spotCount;     // in allSpots
  q32 firstLooked, lookedCount;   // in allLooked
  int8_t hostOf[32];            // see Translator::hostOf
  std::vector<q8 *> incoming;   // chain sites patched to jump here
  std::vector<q8 *> predicting;   // indirect branch sites that predict it (see Prediction)
  WordSet holds;                // by word from the start: translated into it
  const HostSpot *spots() const { return allSpots + firstSpot; }
  const std::pair<q32, q32> *looked() const { return allLooked.data() + firstLooked; }
  bool holdsAny(q32 from, q32 to) const {
    for (q32 pc = std::max(from, start) & ~3u; pc < std::min(to, end); pc += 4)
      if (holds.has((pc - start) / 4)) return true;
    return false;
  }
  // Whether code in [from, to) is what the block was translated for.
  bool dependsOn(q32 from, q32 to) const {
    if (start < to && from < end && holdsAny(from, to)) return true;
    for (q32 n = 0; n < lookedCount; n++)
      if (looked()[n].first < to && from < looked()[n].second) return true;
    return false;
  }
  // Calls [f] with each page the block depends on (one may come twice).
  template <class F>
  void forEachPage(F f) const {
    for (q32 page = pageOf(start); page <= pageOf(end - 1); page++) f(page);
    for (q32 n = 0; n < lookedCount; n++)
      for (q32 page = pageOf(looked()[n].first); page <= pageOf(looked()[n].second - 1); page++) f(page);
  }
};
PPC_PRIVATE std::unordered_map<q32, Block> blocks;
// Each block's host entry and start, in the order translated, which is the
// order of their entries in the cache; a dropped block's stays until the
// cache is flushed (see blockAt).
PPC_PRIVATE std::vector<std::pair<const q8 *, q32>> blockAtEntry;
PPC_PRIVATE std::unordered_map<q32, std::vector<q32>> blocksOnPage;   // page -> block starts
// The next site of each predicting site's chain but the last (see Prediction).
PPC_PRIVATE std::unordered_map<q8 *, q8 *> nextSite;
// Starts whose translation the emitter refused: left to the interpreter until
// their code changes, since every new try would fail the same way at its cost.
PPC_PRIVATE std::unordered_set<q32> refused;

PPC_PRIVATE q8 *chainStub, *stepStub, *indirectStub, *glueStub, *glueCallStub, *leafAnsweredStub, *materialiseStub,
    *predictStub, *leafPredictStub, *leafMissStub, *leafUnheldStub, *interpreterGlueStub, *epilogue;
// Glue slots whose leaf binder some block called (see bindingAt).
PPC_PRIVATE bool slotsBound[ppcGlueSlots];
PPC_PRIVATE void (*enterCode)(void *entry);
// The generator blocks are emitted by, over the whole cache (from cacheUsed
// on), made once: making one per block costs as much as a small block.
struct Gen;
PPC_PRIVATE Gen *blockGen;

inline q32 indexOf(q32 pc) { return (pc - ppcSpace.codeLow) / 4; }
// Whether the arena is large enough for checked bases (see checkedBase).
inline bool basesCheck() { return ppcSpace.dataSpan > 2 * baseRoom; }
// A base's check: its value aligned and baseRoom inside the arena's ends,
// which one unsigned compare finds: the value less baseLow(), rotated right
// by two (misaligned, its low bits come up above any limit), below
// baseLimit().  Known aligned, the value less baseLow() below baseSpan()
// is the same check.  The C form and the emitters below all use these.
inline q32 baseLow() { return ppcSpace.dataLow + baseRoom; }
inline q32 baseSpan() { return ppcSpace.dataSpan - 2 * baseRoom; }
inline q32 baseLimit() { return baseSpan() >> 2; }
// Whether [value] passes a base's check, as translated code finds it.
inline bool heldInRoom(q32 value) {
  q32 off = value - baseLow();
  return (off >> 2 | off << 30) < baseLimit();
}
bool heldRegistersInRoom() {
  if (!basesCheck()) return true;
  for (int r : heldGprs)
    if (!heldInRoom(ppcRegs.gpr[r])) return false;
  return true;
}
inline bool isCode(q32 pc) { return pc - ppcSpace.codeLow < ppcSpace.codeSpan && (pc & 3) == 0; }
// The glue window's first word, which ppcInit maps before the translator
// starts: ppcIsGluePC without its two calls, for the words translating reads.
PPC_PRIVATE q32 glueLow;
inline bool isGlue(q32 pc) { return pc - glueLow < ppcGlueWindowBytes && (pc & 3) == 0; }

// ---- Addressing the state -------------------------------------------------------
// Translated code reads the state through rbx, which points at ppcRegs: the
// GPRs from its start, ppcLive's fields at 32-bit distances (both lie in
// the processor's own section; ppcJitInit checks the distance, which only
// the link fixes), each as wide as the operand that reads it.
static_assert(offsetof(PpcRegs, gpr) == 0 && sizeof(PpcRegs::gpr) == 32 * 4);
static_assert(sizeof(PpcLive::cr) == 4 && sizeof(PpcLive::xer) == 4 && sizeof(PpcLive::lr) == 4 &&
              sizeof(PpcLive::ctr) == 4 && sizeof(PpcLive::pc) == 4 && sizeof(PpcLive::address) == 4);
static_assert(sizeof(PpcLive::c0) == 8 && sizeof(PpcLive::site) == 8);
static_assert(sizeof(PpcLive::so) == 1 && sizeof(PpcLive::ov) == 1 && sizeof(PpcLive::ca) == 1 &&
              sizeof(PpcLive::exit) == 1);
ptrdiff_t fromRegs(const void *field) {
  return reinterpret_cast<const char *>(field) - reinterpret_cast<const char *>(&ppcRegs);
}
int32_t regsOffset(const void *field) { return int32_t(fromRegs(field)); }
// Whether every field of ppcLive lies a 32-bit displacement from ppcRegs.
bool liveWithinReach() {
  ptrdiff_t first = fromRegs(&ppcLive), last = fromRegs(&ppcLive + 1);
  return first == int32_t(first) && last == int32_t(last);
}
Address gprAt(int r) { return dword[rbx + int32_t(4 * r)]; }
Address liveCr() { return dword[rbx + regsOffset(&ppcLive.cr)]; }
Address liveLr() { return dword[rbx + regsOffset(&ppcLive.lr)]; }
Address liveC0() { return qword[rbx + regsOffset(&ppcLive.c0)]; }
Address liveSo() { return byte[rbx + regsOffset(&ppcLive.so)]; }
Address liveOv() { return byte[rbx + regsOffset(&ppcLive.ov)]; }
Address liveExit() { return byte[rbx + regsOffset(&ppcLive.exit)]; }
Address livePc() { return dword[rbx + regsOffset(&ppcLive.pc)]; }
Address liveSite() { return qword[rbx + regsOffset(&ppcLive.site)]; }
Address liveAddress() { return dword[rbx + regsOffset(&ppcLive.address)]; }

// The host registers that hold PowerPC registers: first those of the fixed
// ones, in the order of fixedGprs, then the block's own.
const Reg32 pool32[] = {ebp, r12d, r13d, r14d, r8d, r9d, r10d, r11d, esi, edi};
constexpr int poolSize = 10;
constexpr int fixedGprs[] = {14, 15, 17, 18, 10, 22, 12, 19, 0};
constexpr int fixedCount = int(std::size(fixedGprs));
constexpr q32 fixedMask = [] {
  q32 m = 0;
  for (int r : fixedGprs) m |= 1u << r;
  return m;
}();
// The host register index of fixed GPR [r], or -1.
constexpr int fixedHostOf(int r) {
  for (int n = 0; n < fixedCount; n++)
    if (fixedGprs[n] == r) return n;
  return -1;
}
constexpr auto fixedHostOfGpr = [] {
  std::array<int8_t, 32> of{};
  for (int r = 0; r < 32; r++) of[r] = int8_t(fixedHostOf(r));
  return of;
}();

// ---- Predicted indirect branches --------------------------------------------------
// An indirect branch (blr, bctr, bctrl through a target the block did not
// load) with its target in LR or CTR predicts the first target it reaches
// that has a block: that register compared with that pc, it jumps straight
// to the block, and only another target takes the next site of its chain
// (the miss loads the target into eax).  Each indirect branch has a chain
// of Prediction::perSite sites, the first inline and the
// rest after the block's code; the last one's miss takes the shared
// lookup.  Until a site predicts (and after its block is dropped) its
// compare never holds and it calls predictStub, which leaves for
// ppcJitRunChained to patch it; once it predicts, its jne goes straight
// to the next site, so a return that comes back to two or three callers
// in turn finds each of them by a compare of its own.  The site's bytes:
namespace Prediction {
constexpr int pcAt = 6;         // cmp dword [rbx + disp32], imm32 (81 BB disp32 imm32): the predicted pc
constexpr int missJump = 10;    // jne miss, or the next site (0F 85 rel32)
constexpr int jumpAt = 17;      // jmp rel32 (E9 rel32) to the block, or to miss
constexpr int miss = 21;        // mov eax, [rbx + disp32] (8B 83 disp32)
constexpr int branchPc = 27;    // mov ecx, pc (B9 imm32)
constexpr int call = 32;        // call predictStub (E8), or jmp indirectStub (E9) once predicted
constexpr int bytes = 37;
constexpr q32 none = 1;         // no target's pc (they are aligned)
constexpr int perSite = 3;      // the sites in an indirect branch's chain
}  // namespace Prediction

// ---- The shared stubs ------------------------------------------------------------
struct Gen : CodeGenerator {
  Gen(size_t room, void *at) : CodeGenerator(room, at) { setDefaultJmpNEAR(true); }
};
alignas(Gen) PPC_PRIVATE unsigned char blockGenRoom[sizeof(Gen)];

// The fixed registers into ppcRegs, or back from it: their moves as xbyak
// encodes them, made once (see encodeFixedMoves) and then copied, since a
// glue call through a leaf emits both and xbyak's general encoder costs a
// few hundred host instructions a move.
struct FixedMoves {
  q8 bytes[8 * fixedCount];   // a move takes at most four
  size_t n = 0;
};
PPC_PRIVATE FixedMoves spillMoves, fillMoves;
void encodeFixedMoves() {
  q8 room[2 * sizeof spillMoves.bytes];
  CodeGenerator g(sizeof room, room);
  for (int n = 0; n < fixedCount; n++) g.mov(gprAt(fixedGprs[n]), pool32[n]);
  spillMoves.n = g.getSize();
  memcpy(spillMoves.bytes, room, spillMoves.n);
  g.reset();
  for (int n = 0; n < fixedCount; n++) g.mov(pool32[n], gprAt(fixedGprs[n]));
  fillMoves.n = g.getSize();
  memcpy(fillMoves.bytes, room, fillMoves.n);
}
// [n] bytes from [x] written into [g] at once (its db writes a byte a call);
// false, having written nothing, when they do not fit.
bool putBytes(CodeGenerator &g, const q8 *x, size_t n) {
  size_t at = g.getSize();
  g.setSize(at + n);   // refused past the generator's end
  if (g.getSize() != at + n) return false;
  memcpy(const_cast<q8 *>(g.getCode()) + at, x, n);
  return true;
}
void spillFixed(CodeGenerator &g) { putBytes(g, spillMoves.bytes, spillMoves.n); }
void fillFixed(CodeGenerator &g) { putBytes(g, fillMoves.bytes, fillMoves.n); }

// A base's check of [value] in ecx, with a jump to [fail] where it fails
// (the stubs' form; Translator::checkBase is the blocks').
void emitBaseCheck(CodeGenerator &g, const Reg64 &value, Label &fail) {
  g.lea(ecx, ptr[value + int32_t(0u - baseLow())]);
  g.ror(ecx, 2);
  g.cmp(ecx, baseLimit());
  g.jae(fail, CodeGenerator::T_NEAR);
}
// A base's check (see checkedBase) of the held registers, as they stand in
// their host registers (or in ppcRegs, [inRegs]), with a jump to [unheld]
// where one fails.
void emitHeldCheck(CodeGenerator &g, Label &unheld, bool inRegs = false) {
  if (!basesCheck()) return;
  for (int r : heldGprs) {
    if (inRegs) g.mov(ecx, gprAt(r));
    Reg64 value = inRegs ? rcx : pool32[fixedHostOf(r)].cvt64();
    emitBaseCheck(g, value, unheld);
  }
}

// The word index of the pc in [pc] into [index], with a jump to [outside]
// when the pc lies outside the code range or is not aligned (the rotate
// brings its low bits up, above any index).
void emitCodeIndex(CodeGenerator &g, const Reg32 &index, const Reg32 &pc, Label &outside) {
  g.mov(index, pc);
  g.sub(index, ppcSpace.codeLow);
  g.ror(index, 2);
  g.cmp(index, ppcSpace.codeSpan / 4);
  g.jae(outside);
}

void emitStubs() {
  encodeFixedMoves();
  Gen g(stubBytes, cache);
  // enterCode(entry): saves what the C caller keeps, sets rbx and r15.
  enterCode = reinterpret_cast<void (*)(void *)>(const_cast<q8 *>(g.getCurr()));
  g.push(rbx); g.push(rbp); g.push(r12); g.push(r13); g.push(r14); g.push(r15);
  g.sub(rsp, 8);
  g.mov(rbx, reinterpret_cast<uintptr_t>(&ppcRegs));
  g.mov(r15, liveC0());
  fillFixed(g);
  g.jmp(rdi);
  // Leaving translated code: the fixed registers written back, unless that
  // was done already (at a glue call: a leaf may have used their host ones).
  epilogue = const_cast<q8 *>(g.getCurr());
  spillFixed(g);
  Label spilled, restore;
  g.L(spilled);
  g.mov(liveC0(), r15);
  g.L(restore);
  g.add(rsp, 8);
  g.pop(r15); g.pop(r14); g.pop(r13); g.pop(r12); g.pop(rbp); g.pop(rbx);
  g.ret();
  // A chain exit: the return address points at the target pc.
  chainStub = const_cast<q8 *>(g.getCurr());
  g.pop(rax);
  g.mov(ecx, dword[rax]);
  g.mov(livePc(), ecx);
  g.sub(rax, 5);
  g.mov(liveSite(), rax);
  g.mov(liveExit(), ppcExitChain);
  g.jmp(epilogue);
  // A step exit, livePc set.
  stepStub = const_cast<q8 *>(g.getCurr());
  g.mov(liveExit(), ppcExitStep);
  g.jmp(epilogue);
  // A glue routine at edi, registers written back (the fixed ones too)
  // and LR set: called from here, at the block's aligned stack, and on at
  // the block of the pc it leaves, entered as a new run would be (the
  // routine may have dropped every block, but not these stubs), or a glued
  // exit when there is none; when the routine did not return to its pc,
  // ppcLive's exit says why and the run ends.  The glue pc stays in ebp,
  // free while the fixed registers stand in ppcRegs.
  glueStub = const_cast<q8 *>(g.getCurr());
  {
    Label left, glued;
    g.mov(liveC0(), r15);
    g.mov(ebp, edi);
    g.mov(rax, reinterpret_cast<uintptr_t>(&ppcCallGlueFromCode));
    g.call(rax);
    g.test(al, al);
    g.jz(left);
    g.mov(eax, dword[rbx + regsOffset(&ppcRegs.pc)]);
    emitCodeIndex(g, edx, eax, glued);
    g.mov(rax, reinterpret_cast<uintptr_t>(entryAt));
    g.mov(rax, qword[rax + rdx * 8]);
    g.test(rax, rax);
    g.jz(glued);
    emitHeldCheck(g, glued, true);   // the routine may have left the frame anywhere
    g.mov(r15, liveC0());
    g.mov(liveSite(), 0);
    fillFixed(g);
    g.jmp(rax);
    g.L(glued);
    g.mov(livePc(), ebp);
    g.mov(liveExit(), ppcExitGlued);
    g.L(left);
    g.jmp(restore);
  }
  // The interpreter's own glue call, entered as a block is, with the glue
  // pc in livePc: through glueStub, so that every routine runs at the one
  // host stack depth whichever way it was reached.
  interpreterGlueStub = const_cast<q8 *>(g.getCurr());
  g.mov(edi, livePc());
  g.jmp(glueStub);
  // An indirect branch to eax from the branch at ecx, registers written back.
  indirectStub = const_cast<q8 *>(g.getCurr());
  {
    Label miss, bad, glue, plain, leafBad, inRange;
    emitCodeIndex(g, edx, eax, bad);
    g.L(inRange);   // edx: the target's word index
    g.mov(rdi, reinterpret_cast<uintptr_t>(entryAt));
    g.mov(rdi, qword[rdi + rdx * 8]);
    g.test(rdi, rdi);
    g.jz(miss);
    g.jmp(rdi);
    g.L(miss);
    g.mov(edx, eax);
    g.sub(edx, ppcGlueFirstPC());
    g.ror(edx, 2);
    g.cmp(edx, ppcGlueSlots);
    g.jb(glue);
    g.mov(livePc(), eax);
    g.mov(liveExit(), ppcExitGo);
    g.jmp(epilogue);
    g.L(bad);   // the interpreter reports the fault at the branch
    g.mov(livePc(), ecx);
    g.jmp(stepStub);
    // A call of the glue routine at eax, the block's registers written
    // back and LR set: its leaf first, when it has one.  The fixed
    // registers are written back here, their host ones free from then on,
    // and the stack is aligned for a call.
    glueCallStub = const_cast<q8 *>(g.getCurr());
    g.mov(edx, eax);
    g.sub(edx, ppcGlueFirstPC());
    g.shr(edx, 2);
    g.L(glue);
    spillFixed(g);
    g.mov(ebp, eax);
    g.mov(rsi, reinterpret_cast<uintptr_t>(ppcGlueLeaves));
    g.mov(rsi, qword[rsi + rdx * 8]);
    g.test(rsi, rsi);
    g.jz(plain);
    g.mov(rdi, rbx);
    g.call(rsi);
    g.test(eax, eax);
    g.jz(plain);
    // A leaf of the glue at ebp answered eax, the registers in ppcRegs:
    // on to it as after a blr, when it lies in the code range; else the
    // leaf broke its rules, a fault at the glue (the routine must not run
    // after its leaf acted).
    leafAnsweredStub = const_cast<q8 *>(g.getCurr());
    Label unheld;
    emitCodeIndex(g, edx, eax, leafBad);
    g.mov(liveLr(), eax);
    g.mov(ecx, ebp);
    fillFixed(g);
    emitHeldCheck(g, unheld);
    g.jmp(inRange);
    // The leaf left the frame register where no block may start
    // with it: on at eax in the interpreter, LR set to it.
    g.L(unheld);
    g.mov(livePc(), eax);
    g.mov(liveSite(), 0);
    g.mov(liveExit(), ppcExitGo);
    g.jmp(spilled);
    // The same after a leaf the block called itself (see
    // Translator::glueCall): LR as it was in edx, the glue's pc in ecx.
    leafUnheldStub = const_cast<q8 *>(g.getCurr());
    g.mov(liveLr(), edx);
    g.mov(ebp, ecx);
    emitCodeIndex(g, edx, eax, leafBad);
    g.mov(liveLr(), eax);
    g.jmp(unheld);
    // The site after a leaf whose answer eax it does not predict (see
    // Translator::glueCall), LR already set to it and the fixed registers
    // in theirs and in ppcRegs: on as after a blr when it lies in the code
    // range, else the leaf's fault at the glue's pc in ecx, LR as it was
    // back from edx.  Unpredicted, the site leaves as a go exit with the
    // site, as predictStub does, or faults.
    leafMissStub = const_cast<q8 *>(g.getCurr());
    {
      Label missBad;
      g.mov(edi, edx);
      emitCodeIndex(g, edx, eax, missBad);
      g.jmp(inRange);
      g.L(missBad);
      g.mov(liveLr(), edi);
      g.mov(ebp, ecx);
      g.jmp(leafBad);
    }
    leafPredictStub = const_cast<q8 *>(g.getCurr());
    g.pop(rsi);   // the fixed registers stand in ppcRegs: their host ones are free
    g.mov(liveLr(), edx);
    g.mov(ebp, ecx);
    emitCodeIndex(g, edx, eax, leafBad);
    g.mov(liveLr(), eax);
    g.sub(rsi, Prediction::bytes);
    g.mov(liveSite(), rsi);
    g.mov(livePc(), eax);
    g.mov(liveExit(), ppcExitGo);
    g.jmp(spilled);
    g.L(leafBad);
    g.mov(livePc(), ebp);
    g.mov(liveAddress(), eax);
    g.mov(liveExit(), ppcExitLeafFault);
    g.jmp(spilled);
    g.L(plain);
    g.mov(edi, ebp);
    g.jmp(glueStub);
  }
  // CR0 into CR's bits, when it is lazy; uses rax, rcx, rdx.
  materialiseStub = const_cast<q8 *>(g.getCurr());
  {
    Label done;
    g.mov(rax, ppcCrBits);
    g.cmp(r15, rax);
    g.je(done);
    g.mov(ecx, crNibEQ);
    g.mov(edx, crNibLT);
    g.test(r15, r15);
    g.cmovl(ecx, edx);
    g.mov(edx, crNibGT);
    g.cmovg(ecx, edx);
    g.movzx(edx, liveSo());
    g.or_(ecx, edx);
    g.shl(ecx, 28);
    g.mov(edx, liveCr());
    g.and_(edx, 0x0FFFFFFF);
    g.or_(edx, ecx);
    g.mov(liveCr(), edx);
    g.mov(r15, rax);
    g.L(done);
    g.ret();
  }
  // An indirect branch to eax from the unpredicted site whose call returns
  // here, at ecx, registers written back: a target in the code range leaves
  // as a go exit with the site, the rest takes the shared lookup.
  predictStub = const_cast<q8 *>(g.getCurr());
  {
    Label lookup;
    g.pop(rdx);
    emitCodeIndex(g, edi, eax, lookup);
    g.sub(rdx, Prediction::bytes);
    g.mov(liveSite(), rdx);
    g.mov(livePc(), eax);
    g.mov(liveExit(), ppcExitGo);
    g.jmp(epilogue);
    g.L(lookup);
    g.jmp(indirectStub);
  }
  g.ready();
  cacheUsed = stubBytes;
}

// ---- What each kind reads and writes (ppcOps.def's columns) -------------------------
struct Uses {
  q32 reads, writes;   // GPR masks
};

// The GPRs that [fields] of [op] name.
q32 registersOf(q8 fields, const PpcOp &op) {
  return (fields & ppcFieldD ? 1u << op.d : 0) | (fields & ppcFieldA ? 1u << op.a : 0) |
         (fields & ppcFieldB ? 1u << op.b : 0);
}
Uses usesOf(const PpcOp &op) {
  const PpcKindFacts &f = ppcFactsOf(op.kind);
  return {registersOf(f.reads, op), registersOf(f.writes, op)};
}

struct Insn {
  q32 pc;
  PpcOp op;
  Uses uses;
  bool cr0Live, caLive;   // whether the CR0 or CA result is ever read
  bool branchedTo;        // reached by a branch of the region, not only by falling in
  bool cr0In = true, caIn = true;   // whether CR0 or CA as the word finds them is
  FlagRecipe cr0From, caFrom;       // how they follow from the GPRs there
  // The indexes of the words it falls into and its direct branch jumps to
  // within the region (see Region::inside), or -1.
  int16_t fallsInto = -1, jumpsInto = -1;
};

bool fallsThrough(q8 kind) { return !ppcEndsBlock(kind) || ppcIsConditional(kind); }
q32 targetOf(const Insn &i) { return i.pc + q32(i.op.imm / int32_t(sizeof(PpcOp)) * 4); }

// A region's words in address order, in storage of their own reused from
// region to region.
struct Words {
  Insn items[maxBlockWords];
  size_t count = 0;
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  Insn &operator[](size_t n) { return items[n]; }
  const Insn &operator[](size_t n) const { return items[n]; }
  Insn *begin() { return items; }
  Insn *end() { return items + count; }
  const Insn *begin() const { return items; }
  const Insn *end() const { return items + count; }
  const Insn &back() const { return items[count - 1]; }
};

// A region: the code reached from its start through fall-throughs and
// forward branches within [start, start + 4 * maxRegionSpan), in address
// order, so that every branch inside it jumps forward (or back to the
// start).  [rejected] marks words reached but left to the interpreter.
struct Region {
  q32 start;
  Words code;
  int16_t at[maxRegionSpan];   // by word from the start: index into code, or -1
  WordSet held, rejected;      // by word from the start: in code, left to the interpreter
  bool loopsToStart;           // a direct branch of the region jumps back to its start
  // Runs of words outside the region whose code showed a flag dead where
  // the region leaves for them (see flagsOutside): the block is dropped
  // when they change.
  std::vector<std::pair<q32, q32>> looked;   // [from, to), reused as code is

  int indexOf(q32 pc) const {
    q32 k = (pc - start) / 4;
    return (pc & 3) == 0 && k < maxRegionSpan ? at[k] : -1;
  }
  // Whether a branch at [from] to [to] stays in the region: only forward.
  bool inside(q32 from, q32 to) const { return to > from && indexOf(to) >= 0; }
  // Whether CR0 (or CA) is read on the way from [from] to [to]: always
  // when that leaves the region.
  bool cr0LiveOn(q32 from, q32 to) const { return inside(from, to) ? code[indexOf(to)].cr0In : true; }
  // An o-form record result, mcrxr into CR0 and a bc on its GT (OV) at
  // [n]: one overflow test, when CR0 dies on the edge without overflow.
  bool overflowTest(size_t n) const {
    if (n + 2 >= code.size() || !ppcWritesHostOv(code[n].op.kind)) return false;
    const Insn &m = code[n + 1], &bc = code[n + 2];
    if (m.op.kind != kindMcrxrCr0 || m.pc != code[n].pc + 4 || m.branchedTo) return false;
    if (bc.pc != m.pc + 4 || bc.branchedTo) return false;
    q32 target = bc.pc + q32(bc.op.imm / int32_t(sizeof(PpcOp)) * 4);
    if (bc.op.kind == kindBcGt) return !cr0LiveOn(bc.pc, bc.pc + 4);
    if (bc.op.kind == kindBcNotGt) return !cr0LiveOn(bc.pc, target);
    return false;
  }
};

// ---- Leaves, emitted once -------------------------------------------------------------
// A glue call through the bound leaf [bound]: the emitter's code for it,
// or a call of its routine, with a jump to [declined] where it declines;
// [changes] says what it may change (everything, unless the emitter's
// code says less).
void emitLeaf(CodeGenerator &g, const PpcLeafBinding &bound, PpcForward &declined, PpcLeafChanges &changes) {
  changes = {};
  if (ppcLeafEmitter && ppcLeafEmitter(g, bound, declined, changes)) return;
  changes = {};
  g.mov(rdi, rbx);
  g.mov(rsi, bound.bound);
  g.mov(rax, reinterpret_cast<uintptr_t>(bound.routine));
  g.call(rax);
  g.test(eax, eax);
  ppcJumpForward(g, declined, ppcJumpZ);
}
// A leaf's code follows from its binding alone, and xbyak's encoder costs
// thousands of host instructions for one: the first block that calls a
// binding keeps the bytes emitLeaf wrote, and later blocks copy them, their
// jumps to declined moved with them.  That takes code that comes out the
// same wherever it lies, as the emitters' does (their jumps are to places
// of their own or to declined, see PpcForward): where checks are built,
// each kept leaf is emitted a second time elsewhere and compared, and one
// that differs is emitted afresh each time.  Dropped with the cache (a
// binding's routine changing flushes it, see ppcJitGlueChanged).
struct LeafCopy {
  PpcLeafBinding bound;
  PpcLeafEmitter emitter;   // the emitter it was made by
  bool movable;             // else emitted again each time
  PpcLeafChanges changes;
  q32 first, size;          // its bytes in leafBytes
  int jumpCount;
  q32 jumps[PpcForward::maxJumps];   // where its rel32s to declined lie, from its start
};
constexpr int maxLeafCopies = 128;
constexpr size_t leafStoreBytes = 64 * 1024;
PPC_PRIVATE LeafCopy leafCopies[maxLeafCopies];
PPC_PRIVATE int leafCopyCount;
PPC_PRIVATE q8 leafBytes[leafStoreBytes];
PPC_PRIVATE size_t leafBytesUsed;
// Where the second emission of a leaf goes, to be compared with the first.
PPC_PRIVATE q8 leafTrial[16 * 1024];

// Whether the leaf of [bound] that the block emitted from [at] on comes
// out the same emitted elsewhere.
bool sameElsewhere(const CodeGenerator &g, size_t at, const PpcLeafBinding &bound, const PpcForward &declined,
                   const PpcLeafChanges &changes) {
  size_t size = g.getSize() - at;
  if (size > sizeof leafTrial) return false;
  CodeGenerator trial(sizeof leafTrial, leafTrial);
  PpcForward trialDeclined;
  PpcLeafChanges trialChanges;
  emitLeaf(trial, bound, trialDeclined, trialChanges);
  bool same = !GetError() && trial.getSize() == size && memcmp(leafTrial, g.getCode() + at, size) == 0 &&
              trialDeclined.count == declined.count && !trialDeclined.overflowed &&
              trialChanges.gprs == changes.gprs && trialChanges.hostRegs == changes.hostRegs;
  for (int n = 0; same && n < declined.count; n++) same = trialDeclined.waiting[n] == declined.waiting[n] - at;
  ClearError();   // only the trial's: there was none before it
  return same;
}
// Keeps the leaf of [bound] that the block emitted from [at] to the
// generator's end, [declined] and [changes] as they came out.
void keepLeaf(const CodeGenerator &g, size_t at, const PpcLeafBinding &bound, const PpcForward &declined,
              const PpcLeafChanges &changes) {
  size_t size = g.getSize() - at;
  if (leafCopyCount == maxLeafCopies || declined.overflowed) return;
  LeafCopy &c = leafCopies[leafCopyCount];
  c = LeafCopy{bound, ppcLeafEmitter, false, changes, 0, 0, 0, {}};
  leafCopyCount++;   // movable or not, it is not tried again
  if (leafBytesUsed + size > leafStoreBytes || GetError()) return;
  if (checksBuilt && !sameElsewhere(g, at, bound, declined, changes)) return;
  c.movable = true;
  c.first = q32(leafBytesUsed);
  c.size = q32(size);
  c.jumpCount = declined.count;
  for (int n = 0; n < declined.count; n++) c.jumps[n] = q32(declined.waiting[n] - at);
  memcpy(leafBytes + leafBytesUsed, g.getCode() + at, size);
  leafBytesUsed += size;
}
const LeafCopy *leafCopyOf(const PpcLeafBinding &bound) {
  for (int n = 0; n < leafCopyCount; n++) {
    const LeafCopy &c = leafCopies[n];
    if (c.bound.routine == bound.routine && c.bound.bound == bound.bound && c.emitter == ppcLeafEmitter) return &c;
  }
  return nullptr;
}
// emitLeaf's code for [bound], copied when it was kept (see LeafCopy);
// false when it did not fit.
bool leafFromCopy(CodeGenerator &g, const PpcLeafBinding &bound, PpcForward &declined, PpcLeafChanges &changes) {
  const LeafCopy *c = leafCopyOf(bound);
  size_t at = g.getSize();
  if (c && c->movable) {
    if (!putBytes(g, leafBytes + c->first, c->size)) return false;
    for (int k = 0; k < c->jumpCount; k++) declined.waiting[k] = q32(at + c->jumps[k]);
    declined.count = c->jumpCount;
    changes = c->changes;
    return true;
  }
  emitLeaf(g, bound, declined, changes);
  if (!c) keepLeaf(g, at, bound, declined, changes);
  return true;
}
// Kept pieces of leaves (see ppcCopyLeafPiece): they follow from their
// keys alone, so they outlive flushes.
struct LeafPiece {
  q32 key;
  q32 first, size;   // its bytes in pieceBytes
  int jumpCount;
  q32 jumps[PpcForward::maxJumps];   // where its rel32s to declined lie, from its start
};
constexpr int maxLeafPieces = 64;
PPC_PRIVATE LeafPiece leafPieces[maxLeafPieces];
PPC_PRIVATE int leafPieceCount;
PPC_PRIVATE q8 pieceBytes[32 * 1024];
PPC_PRIVATE size_t pieceBytesUsed;
void forgetLeaves() {
  leafCopyCount = 0;
  leafBytesUsed = 0;
}

// ---- Translating one block ------------------------------------------------------------
// A place in a block's code that jumps may name before it is placed (see
// Translator::jump).
struct Mark {
  int at = -1;        // from the generator's start, once placed
  int waiting = -1;   // the first jump waiting for it, or -1
};


// Values known on the path being translated: what the block itself
// loaded since its start, at a label (a merge) what every way in knows.
struct Known {
  bool is = false;
  q32 value = 0;
};
// What is known at each label: what every branch to it seen so far
// knows, the same value or room at least as large (see checkedBase).
struct Facts {
  Known known[32], lr, ctr;
  q32 room[32], alignedRoom[32];
  q32 aligned;
  bool seen = false;
};
PPC_PRIVATE Facts labelFacts[maxBlockWords];

// What a block emits after its straight-line code: the slow paths of its
// loads and stores, its branches out, its overflow paths.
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
  Reg32 x = eax, y = ecx;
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
// Each word adds at most one of each (a load or store its check, a
// branch its exit, an o-form its overflow path).
PPC_PRIVATE Slow madeSlows[maxBlockWords];
PPC_PRIVATE Later madeLaters[maxBlockWords];
PPC_PRIVATE Cold madeColds[maxBlockWords];
PPC_PRIVATE Mark madeLabels[maxBlockWords];
// Before the block leaves for another one: the frame register
// checked again where it may hold less room than a block starts with
// (see heldGprs).  Where a check fails, the interpreter goes on at [pc],
// the GPRs in [toWrite] written back first.
struct Unheld {
  Mark at;
  q32 pc, toWrite;
};
constexpr int maxUnhelds = 3 * maxBlockWords;
// Set as each is added: kept here rather than in the Translator, which
// would otherwise start every block by clearing their marks.
PPC_PRIVATE Unheld madeUnhelds[maxUnhelds];

struct Translator {
  Gen &g;
  size_t base;               // the block's start, from the generator's
  q32 start;
  const Region &region;
  const Words &code;
  q32 cached = 0;            // GPRs held in host registers
  q32 written = 0;           // GPRs the block writes
  // The block's own cached GPRs the path being translated wrote: written
  // back at its exits.  At a label, those any way in wrote; in a block that
  // loops to its start, every one it writes (a round may have written it).
  q32 dirty = 0;
  q32 dirtyAtLabel[maxBlockWords];
  int8_t hostOf[32];
  bool cr0Lazy = false;      // CR0 known held in r15 as a difference
  Known known[32], knownLr, knownCtr;
  q32 room[32] = {};   // see checkedBase
  // The room each GPR has should its low two bits be zero: more than its
  // room where a path knows them not both zero (a tag test's edge), so
  // that after a merge of that edge with a checked one, testing those
  // bits is check enough.  At least room[r].
  q32 alignedRoom[32] = {};
  q32 aligned = 0;     // the GPRs whose low two bits are known zero
  struct TagTest {
    int reg = -1;      // andi. of its low bits, fused with the bc at [pc]
    q32 mask = 0, pc = 0;
  } tagTest;
  Mark body;                // after the entry's loads

  Slow *slows = madeSlows;
  Later *laters = madeLaters;
  Cold *colds = madeColds;
  int slowCount = 0, laterCount = 0, coldCount = 0;
  Mark *labels = madeLabels;   // by index: where a branch of the region lands
  template <class T>
  T &added(T *list, int &count) {
    if (count == maxBlockWords) {   // cannot happen (see above); refused, not overrun
      failed = true;
      count--;
    }
    return list[count++] = T{};
  }

  Translator(Gen &gen, const Region &r) : g(gen), base(gen.getSize()), start(r.start), region(r), code(r.code) {
    std::fill_n(labels, code.size(), Mark{});
  }

  // ---- Jumps within the block -----------------------------------------------
  // A jump to a mark not yet placed is near (rel32) and waits in the mark's
  // list until place() patches it; one to a placed mark is short where it
  // reaches, as xbyak's would be.
  bool failed = false;   // set when the block cannot be translated after all
  int waitingJumps = 0;  // jumps whose mark is not placed yet
  static constexpr int maxWaits = 16 * maxBlockWords;
  struct Wait {
    q32 rel;    // where the jump's rel32 lies, from the generator's start
    int next;   // the mark's next waiting jump, or -1
  };
  Wait waits[maxWaits];
  int waitCount = 0;
  void jump(Mark &m, X86Cond c) {
    X86Bytes x;
    if (m.at >= 0) {
      int32_t disp = int32_t(m.at - g.getSize());
      if (disp - 2 >= -128 && disp - 2 <= 127) {
        x.add(c == ccAlways ? 0xEB : q8(0x70 | c));
        x.add(q8(disp - 2));
      } else if (c == ccAlways) {
        x.add(0xE9);
        x.add32(q32(disp - 5));
      } else {
        x.add(0x0F);
        x.add(q8(0x80 | c));
        x.add32(q32(disp - 6));
      }
      write(x);
      return;
    }
    if (c == ccAlways) {
      x.add(0xE9);
    } else {
      x.add(0x0F);
      x.add(q8(0x80 | c));
    }
    x.add32(0);
    if (waitCount == maxWaits) {
      failed = true;
      waitCount = 0;
    }
    waits[waitCount] = {q32(g.getSize() + x.n - 4), m.waiting};
    m.waiting = waitCount++;
    waitingJumps++;
    write(x);
  }
  void place(Mark &m) {
    if (m.at >= 0) failed = true;   // placed twice: a translator fault
    m.at = int(g.getSize());
    q8 *code = const_cast<q8 *>(g.getCode());
    for (int w = m.waiting; w >= 0; w = waits[w].next) {
      int32_t rel = int32_t(m.at - (waits[w].rel + 4));
      memcpy(code + waits[w].rel, &rel, 4);
      waitingJumps--;
    }
    m.waiting = -1;
  }
  void jo(Mark &m) { jump(m, ccO); }
  void jb(Mark &m) { jump(m, ccB); }
  void jae(Mark &m) { jump(m, ccAe); }
  void je(Mark &m) { jump(m, ccE); }
  void jz(Mark &m) { jump(m, ccE); }
  void jne(Mark &m) { jump(m, ccNe); }
  void jnz(Mark &m) { jump(m, ccNe); }
  void jbe(Mark &m) { jump(m, ccBe); }
  void ja(Mark &m) { jump(m, ccA); }
  void js(Mark &m) { jump(m, ccS); }
  void jns(Mark &m) { jump(m, ccNs); }
  void jl(Mark &m) { jump(m, ccL); }
  void jge(Mark &m) { jump(m, ccGe); }
  void jle(Mark &m) { jump(m, ccLe); }
  void jg(Mark &m) { jump(m, ccG); }
  void jmp(Mark &m) { jump(m, ccAlways); }
  // The block's offset of what is emitted next.
  q32 here() const { return q32(g.getSize() - base); }

  // ---- Writing the encoders' bytes (plat/x86Encode.h) -----------------------
  // The state's fields at [rbx + disp]: the GPRs from ppcRegs' start,
  // ppcLive's at their 32-bit distances.
  using Field = X86Mem;
  static Field gpr(int r) { return {3, 4 * r}; }
  static Field field(const void *f) { return {3, regsOffset(f)}; }
  void write(const X86Bytes &x) {
    size_t at = g.getSize();
    if (at + sizeof x.b > cacheBytes) {   // the generator's own check, for these bytes
      failed = true;
      return;
    }
    memcpy(const_cast<q8 *>(g.getCode()) + at, x.b, sizeof x.b);   // a fixed size: a few stores
    g.setSize(at + x.n);
  }
  // Which GPRs live in host registers: those used at least twice, or, in a
  // block that loops to its own start (loading and writing back once for
  // many rounds), every one used.
  void allocate() {
    int least = region.loopsToStart ? 1 : 2;
    int count[32] = {};
    q32 used = 0;
    for (const Insn &i : code) {
      const Uses &u = i.uses;
      for (ulonglong m = u.reads | ulonglong(u.writes) << 32; m; m &= m - 1) count[std::countr_zero(m) & 31]++;
      used |= u.reads | u.writes;
      written |= u.writes;
    }
    std::copy(std::begin(fixedHostOfGpr), std::end(fixedHostOfGpr), hostOf);
    cached = fixedMask;
    used &= ~fixedMask;
    for (int n = fixedCount; n < poolSize; n++) {
      int best = -1;
      for (q32 m = used; m; m &= m - 1) {
        int r = std::countr_zero(m);
        if (count[r] >= least && (best < 0 || count[r] > count[best])) best = r;
      }
      if (best < 0) break;
      hostOf[best] = int8_t(n);
      cached |= 1u << best;
      used &= ~(1u << best);
    }
  }

  bool isCached(int r) const { return hostOf[r] >= 0; }
  Reg32 host(int r) const { return pool32[hostOf[r]]; }
  // The value of [r] in a register: its host one, or [scratch] loaded.
  Reg32 get(int r, const Reg32 &scratch) {
    if (isCached(r)) return host(r);
    write(x86Load(scratch, gpr(r)));
    return scratch;
  }
  void load(const Reg32 &into, int r) {
    if (isCached(r)) {
      if (host(r).getIdx() != into.getIdx()) write(x86MovReg(into, host(r)));
    } else {
      write(x86Load(into, gpr(r)));
    }
  }
  void put(int r, const Reg32 &value) {
    if (isCached(r)) {
      if (host(r).getIdx() != value.getIdx()) write(x86MovReg(host(r), value));
    } else {
      write(x86Store(gpr(r), value));
    }
  }

  // The block's own registers the path wrote (the fixed ones stay in theirs).
  void writeBack() {
    for (q32 m = dirty; m; m &= m - 1) {
      int r = std::countr_zero(m);
      write(x86Store(gpr(r), host(r)));
    }
  }
  // An exit to [target]; a glue call there goes through [bound] (see glueCall).
  void exitChain(q32 target, const PpcLeafBinding &bound) {
    if (target == start) {   // a loop within the block: registers stay put
      keepHeld(start, dirty);
      jmp(body);
      return;
    }
    writeBack();
    if (isGlue(target)) {
      if (bound.routine) keepHeld(target, 0);   // its answer goes on to a block
      glueCall(target, bound);
      return;
    }
    keepHeld(target, 0);
    X86Bytes x;   // call chainStub, then the target pc
    x.add(0xE8);
    x.add32(q32(int32_t(chainStub - (g.getCurr() + 5))));
    x.add32(target);
    write(x);
  }
  void exitChain(q32 target) { exitChain(target, bindingAt(target)); }
  Unheld *unhelds = madeUnhelds;
  int unheldCount = 0;
  bool held() const {
    for (int r : heldGprs)
      if (room[r] < heldRoom) return false;
    return true;
  }
  void keepHeld(q32 pc, q32 toWrite) {
    if (!basesCheck() || held()) return;
    if (unheldCount == maxUnhelds) {   // cannot happen: a few exits a word
      failed = true;
      return;
    }
    Unheld &u = unhelds[unheldCount++];
    u = {{}, pc, toWrite};
    q32 unsure = 0;
    for (int r : heldGprs)
      if (room[r] < heldRoom) unsure |= 1u << r;
    checkHeld(u.at, unsure);
  }
  // The held registers among [which] checked as bases, with a jump to [unheld] where one fails.
  void checkHeld(Mark &unheld, q32 which) {
    if (!basesCheck()) return;
    for (int r : heldGprs)
      if (which >> r & 1) checkBase(host(r), unheld);
  }
  // A base's check of [value] in ecx (see baseLow), with a jump to [fail]
  // where it fails; [aligned] when value is known aligned.
  void checkBase(const Reg32 &value, Mark &fail, bool aligned = false) {
    write(x86Lea(ecx, {value.getIdx(), int32_t(0u - baseLow())}));
    if (!aligned) write(x86ShiftImm(shiftRor, ecx, 2));
    write(x86AluImm(aluCmp, ecx, aligned ? baseSpan() : baseLimit()));
    jae(fail);
  }
  void emitUnhelds() {
    for (int n = 0; n < unheldCount; n++) {
      place(unhelds[n].at);
      dirty = unhelds[n].toWrite;
      exitStep(unhelds[n].pc);
    }
  }
  // The leaf bound to the value the block loaded into the binder's
  // register of the glue slot at [target], from what is known here; none
  // when [target] is not glue, the slot has no binder or the value is not
  // known.  A slot once bound makes later changes to it drop every block.
  PpcLeafBinding bindingAt(q32 target) {
    if (!isGlue(target)) return {};
    q32 slot = (target - glueLow) / 4;
    const PpcGlueBinder &binder = ppcGlueBinders[slot];
    if (!binder.bind || !known[binder.reg].is) return {};
    slotsBound[slot] = true;
    return binder.bind(known[binder.reg].value);
  }
  // A call of the glue routine at [glue], registers written back and LR
  // set: through the leaf [bound], when there is one, else through the stub.
  void glueCall(q32 glue, const PpcLeafBinding &bound) {
    if (!bound.routine) {
      write(x86MovImm(eax, glue));
      write(x86Rel32(0xE9, g.getCurr(), glueCallStub));
      return;
    }
    PpcForward declined;   // the leaf emitter's
    spillFixed(g);
    addSpot(spotPc, 0, Unmoved{}, FlagRecipe{}, FlagRecipe{});   // the leaf may use their host registers
    PpcLeafChanges changes;
    if (!leafFromCopy(g, bound, declined, changes)) failed = true;
    // On to the answer as after a blr, through a predicting site: LR set to
    // it and the fixed registers the leaf changed loaded again (ppcRegs
    // holds them all now, as leafAnsweredStub leaves them), with LR as it
    // was in edx for the stubs of the site's misses.
    write(x86Load(edx, field(&ppcLive.lr)));
    write(x86Store(field(&ppcLive.lr), eax));
    bool heldChanged = false;
    for (int n = 0; n < fixedCount; n++)
      if ((changes.gprs >> fixedGprs[n] & 1) || (changes.hostRegs >> pool32[n].getIdx() & 1)) {
        write(x86Load(pool32[n], gpr(fixedGprs[n])));
        heldChanged |= std::find(std::begin(heldGprs), std::end(heldGprs), fixedGprs[n]) != std::end(heldGprs);
      }
    Mark unheld;
    if (heldChanged) checkHeld(unheld, ~0u);
    predicted(glue, field(&ppcLive.lr), leafPredictStub);
    if (!ppcPlaceForward(g, declined)) failed = true;
    write(x86MovImm(edi, glue));
    write(x86Rel32(0xE9, g.getCurr(), glueStub));
    if (!heldChanged) return;
    place(unheld);
    write(x86MovImm(ecx, glue));
    write(x86Rel32(0xE9, g.getCurr(), leafUnheldStub));
  }
  // An indirect branch whose target the block loaded itself is a direct one.
  bool knownTarget(const Known &k) { return k.is && (isCode(k.value) || isGlue(k.value)); }
  void exitStep(q32 pc) {
    writeBack();
    write(x86StoreImm(field(&ppcLive.pc), pc));
    write(x86Rel32(0xE9, g.getCurr(), stepStub));
  }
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
  void exitIndirect(Field target, q32 pc) {
    writeBack();
    keepHeld(pc, 0);   // failing, the interpreter runs the branch
    predicted(pc, target, predictStub);
  }
  // The indirect branch at [pc] to [target], registers written back (see Prediction).
  void predicted(q32 pc, Field target, const q8 *unpredicted) {
    if (firstSiteCount == maxBlockWords) {   // cannot happen: one a word
      failed = true;
      return;
    }
    firstSites[firstSiteCount++] = {here(), pc, target, unpredicted};
    emitSite(pc, target, unpredicted);
  }
  void emitLaterSites() {
    for (int n = 0; n < firstSiteCount; n++)
      for (int k = 0; k < Prediction::perSite - 1; k++) {
        laterSites[n * (Prediction::perSite - 1) + k] = here();
        emitSite(firstSites[n].pc, firstSites[n].target, firstSites[n].unpredicted);
      }
  }
  void emitSite(q32 pc, Field target, const q8 *unpredicted) {
    using namespace Prediction;
    const q8 *site = g.getCurr();
    X86Bytes x;
    x.add(0x81); x.add(0xBB); x.add32(q32(target.disp)); x.add32(none);
    x.add(0x0F); x.add(0x85); x.add32(q32(miss - (missJump + 6)));
    x.add(0xE9); x.add32(q32(miss - (jumpAt + 4)));
    x.add(0x8B); x.add(0x83); x.add32(q32(target.disp));
    x.add(0xB9); x.add32(pc);
    x.add(0xE8); x.add32(q32(unpredicted - (site + bytes)));
    write(x);
  }

  // ---- Flags -------------------------------------------------------------------
  void setCr0From(const Reg32 &result, bool live) {
    if (!live) return;
    write(x86Movsxd(r15, result));
    cr0Lazy = true;
  }
  // A CR0 result followed by a bc on it is fused with it: the bc branches
  // on the host flags the operation left (of the kind [fresh], from
  // [freshResult]), and CR0 is written only when it outlives the bc.
  enum HostFlags { flagsNone, flagsLogic, flagsArith, flagsProduct, flagsSigned, flagsUnsigned };
  HostFlags fresh = flagsNone;
  Reg32 freshResult;
  bool fusing = false, cr0After = false;   // set while emitting a fused result
  // Set when CR0 outlives the fused bc only on its taken edge (an exit, or
  // a label of the region): that edge rebuilds it from [recipe], after the
  // straight-line code.
  bool cr0ForExit = false;
  Cr0Recipe recipe;
  bool fusable(size_t n) const {
    if (n + 1 >= code.size()) return false;
    const Insn &i = code[n], &next = code[n + 1];
    if (next.pc != i.pc + 4 || next.branchedTo) return false;
    if (!ppcIsCr0Branch(next.op.kind) || ppcFactsOf(next.op.kind).cr0Bit == 3) return false;   // SO
    return ppcWritesCr0(i.op.kind) && i.op.kind != kindDivwoRc;
  }
  void recordCr0(const Reg32 &result, const Insn &i, HostFlags kind) {
    if (!fusing) {
      setCr0From(result, i.cr0Live);
      return;
    }
    setCr0From(result, cr0After);   // a move: the flags stay
    if (cr0ForExit) recipe = {Cr0Recipe::result, result, result};
    fresh = kind;
    freshResult = result;
  }
  void emitRecipe(const Cr0Recipe &c) {
    if (c.kind == Cr0Recipe::result) {
      write(x86Movsxd(r15, c.x));
    } else if (c.kind == Cr0Recipe::compare) {
      if (c.isSigned) write(x86Movsxd(r15, c.x)); else write(x86MovReg(r15d, c.x));
      if (c.withReg) {
        if (c.isSigned) write(x86Movsxd(rcx, c.y)); else write(x86MovReg(ecx, c.y));
        write(x86Alu(aluSub, r15, rcx));
      } else {
        subFromCr0(c.imm, c.isSigned);
      }
    }
  }
  // r15 -= the compare's immediate, sign- or zero-extended: one sub with
  // the imm32 wherever its sign extension is the value.
  void subFromCr0(int32_t imm, bool isSigned) {
    if (isSigned || imm >= 0) {
      write(x86AluImm(aluSub, r15, q32(imm)));
      return;
    }
    write(x86MovImm(ecx, q32(imm)));
    write(x86Alu(aluSub, r15, rcx));
  }
  // The fused bc on CR0 bit [bit] (LT, GT, EQ): to [taken] when the bit is [whenSet].
  void branchOnFresh(int bit, bool whenSet, Mark &taken) {
    HostFlags f = fresh;
    fresh = flagsNone;
    if (f == flagsProduct || (f == flagsArith && bit == 1)) {   // SF and ZF alone, or OF unknown
      write(x86Test(freshResult, freshResult));
      f = flagsLogic;
    }
    bool isUnsigned = f == flagsUnsigned;
    switch (bit) {
      case 0:
        if (f == flagsSigned) { if (whenSet) jl(taken); else jge(taken); }
        else if (isUnsigned) { if (whenSet) jb(taken); else jae(taken); }
        else if (whenSet) js(taken); else jns(taken);
        break;
      case 1:
        if (isUnsigned) { if (whenSet) ja(taken); else jbe(taken); }
        else if (whenSet) jg(taken); else jle(taken);
        break;
      default:
        if (whenSet) je(taken); else jne(taken);
        break;
    }
  }
  // From the host's overflow flag; SO is sticky, so it is written only on
  // overflow, out of line, and a later read of it waits on no store.
  void setOv() {
    if (overflowTesting) return;   // the test jumps on OF itself
    Cold *c = &added(colds, coldCount);
    jo(c->at);
    write(x86StoreByteImm(field(&ppcLive.ov), 0));
    place(c->back);
  }
  void emitColds() {
    for (int n = 0; n < coldCount; n++) {
      Cold *c = &colds[n];
      place(c->at);
      write(x86StoreByteImm(field(&ppcLive.ov), 1));
      write(x86StoreByteImm(field(&ppcLive.so), 1));
      if (c->to) {
        if (c->cr0) {
          mcrxr(28);   // CR0 is the field at bit 28
          write(x86MovImm64(r15, ppcCrBits));
        } else {
          clearXerFlags(c->ca);
        }
        jmp(*c->to);
        continue;
      }
      jmp(c->back);
    }
  }
  // mcrxr's clearing of XER's SO, OV, CA (CA only when [ca]) and bit 28.
  void clearXerFlags(bool ca) {
    static_assert(offsetof(PpcState, ov) == offsetof(PpcState, so) + 1);
    write(x86StoreWordZero(field(&ppcLive.so)));
    if (ca) write(x86StoreByteImm(field(&ppcLive.ca), 0));
    write(x86AluMem(aluAnd, field(&ppcLive.xer), 0x0FFFFFFF));
  }
  // XER's SO, OV, CA and bit 28 become CR field [shift]; XER loses them.
  void mcrxr(int shift) {
    write(x86LoadByte(eax, field(&ppcLive.so)));
    write(x86ShiftImm(shiftShl, eax, 3));
    write(x86LoadByte(ecx, field(&ppcLive.ov)));
    write(x86LeaScaled(eax, eax, ecx, 4));
    write(x86LoadByte(ecx, field(&ppcLive.ca)));
    write(x86LeaScaled(eax, eax, ecx, 2));
    write(x86Load(ecx, field(&ppcLive.xer)));
    write(x86ShiftImm(shiftShr, ecx, 28));
    write(x86AluImm(aluAnd, ecx, 1));
    write(x86Alu(aluOr, eax, ecx));
    write(x86ShiftImm(shiftShl, eax, shift));
    write(x86Load(ecx, field(&ppcLive.cr)));
    write(x86AluImm(aluAnd, ecx, ~(15u << shift)));
    write(x86Alu(aluOr, ecx, eax));
    write(x86Store(field(&ppcLive.cr), ecx));
    write(x86AluMem(aluAnd, field(&ppcLive.xer), 0x0FFFFFFF));
    write(x86StoreByteImm(field(&ppcLive.so), 0));
    write(x86StoreByteImm(field(&ppcLive.ov), 0));
    write(x86StoreByteImm(field(&ppcLive.ca), 0));
  }
  // The overflow test at [n] (see Region::overflowTest): the o-form's host
  // op and a jump on its OF, with XER's flags as mcrxr leaves them.
  bool overflowTesting = false;
  void overflowTest(size_t n) {
    const Insn &i = code[n], &bc = code[n + 2];
    overflowTesting = fusing = true;
    cr0After = cr0ForExit = false;
    emit(i);
    overflowTesting = fusing = false;
    fresh = flagsNone;
    inHost |= i.uses.writes & cached;
    dirty |= i.uses.writes & cached & ~fixedMask;
    track(i);   // before the branch to the label, which takes what is known
    Mark &taken = landing(bc.pc, targetOf(bc));
    bool onOverflow = bc.op.kind == kindBcGt;
    Cold *c = &added(colds, coldCount);
    c->cr0 = onOverflow ? region.cr0LiveOn(bc.pc, targetOf(bc)) : region.cr0LiveOn(bc.pc, bc.pc + 4);
    c->ca = bc.caLive;
    c->to = onOverflow ? &taken : &c->back;
    jo(c->at);
    clearXerFlags(bc.caLive);
    if (!onOverflow) jmp(taken);
    place(c->back);
    // The overflow edge left CR0 as bits (mcrxr's), whatever an earlier
    // record form left lazy: a later bc on CR0 reads it as either.
    cr0Lazy = false;
  }

  // ---- Arithmetic ----------------------------------------------------------------
  // d = a op b (or op imm) with the result in eax unless d is cached.
  template <class Op>
  Reg32 binary(int d, int a, Op op) {
    Reg32 into = isCached(d) ? host(d) : eax;
    load(into, a);
    op(into);
    put(d, into);
    return into;
  }
  // For b operands, of operations that commute (every caller's): when d
  // is cached and is b, into it with a.
  template <class Op>
  Reg32 binaryReg(int d, int a, int b, Op op) {
    if (isCached(d) && d == b) std::swap(a, b);
    Reg32 into = isCached(d) && d != b ? host(d) : eax;
    Reg32 rb = get(b, ecx);
    load(into, a);
    op(into, rb);
    put(d, into);
    return into;
  }

  void compareField(const PpcOp &op, bool isSigned, bool withReg) {
    Reg32 x = get(op.a, eax);
    if (withReg) {
      Reg32 y = get(op.b, ecx);
      write(x86Alu(aluCmp, x, y));
    } else {
      write(x86AluImm(aluCmp, x, q32(op.imm)));
    }
    write(x86MovImm(ecx, crNibEQ));
    write(x86MovImm(edx, crNibLT));
    write(x86Cmov(isSigned ? ccL : ccB, ecx, edx));
    write(x86MovImm(edx, crNibGT));
    write(x86Cmov(isSigned ? ccG : ccA, ecx, edx));
    write(x86LoadByte(edx, field(&ppcLive.so)));
    write(x86Alu(aluOr, ecx, edx));
    write(x86ShiftImm(shiftShl, ecx, op.d));
    write(x86Load(edx, field(&ppcLive.cr)));
    write(x86AluImm(aluAnd, edx, ~(15u << op.d)));
    write(x86Alu(aluOr, edx, ecx));
    write(x86Store(field(&ppcLive.cr), edx));
  }
  // CR0: the difference as a 64-bit value, signed or unsigned; fused with
  // the bc after it, a host compare, or when CR0 outlives the bc that
  // difference, whose flags the bc reads (it never overflows 64 bits).
  void compareCr0(const PpcOp &op, bool isSigned, bool withReg) {
    if (fusing) {
      fresh = isSigned ? flagsSigned : flagsUnsigned;
      if (cr0After) {
        compareCr0Lazy(op, isSigned, withReg);
        return;
      }
      Reg32 x = get(op.a, eax), y = withReg ? get(op.b, ecx) : ecx;
      if (withReg) write(x86Alu(aluCmp, x, y)); else write(x86AluImm(aluCmp, x, q32(op.imm)));
      if (cr0ForExit) recipe = {Cr0Recipe::compare, x, y, isSigned, withReg, op.imm};
      return;
    }
    compareCr0Lazy(op, isSigned, withReg);
  }
  void compareCr0Lazy(const PpcOp &op, bool isSigned, bool withReg) {
    Reg32 x = get(op.a, eax);
    if (isSigned) write(x86Movsxd(r15, x)); else write(x86MovReg(r15d, x));
    if (withReg) {
      Reg32 y = get(op.b, ecx);
      if (isSigned) write(x86Movsxd(rcx, y)); else write(x86MovReg(ecx, y));
      write(x86Alu(aluSub, r15, rcx));
    } else {
      subFromCr0(op.imm, isSigned);
    }
    cr0Lazy = true;
  }

  // ---- Memory ---------------------------------------------------------------------
  // The effective address, with the inline bounds check where it is needed.
  // Answers the operand's address: where it is known, or the base is checked,
  // the access itself adds the displacement (a checked base is far enough
  // inside the arena that base + disp never wraps).
  X86Mem address(const Insn &i, int base, int index, int32_t disp, int size, bool store) {
    bool knownBase = base < 0 || known[base].is, knownIndex = index < 0 || known[index].is;
    if (knownBase && knownIndex) {   // checked now, once
      q32 at = (base < 0 ? 0 : known[base].value) + (index < 0 ? q32(disp) : known[index].value);
      if (inFastRange(at, size, store)) {
        if (at < 0x80000000u) return {-1, int32_t(at)};   // a sign-extended 32-bit displacement
        write(x86MovImm(eax, at));
        return {0, 0};
      }
    }
    if (base >= 0 && index < 0 && disp % size == 0) {
      Reg32 rb = get(base, eax);   // loaded once, for the check and the access
      if (checkedBase(i, base, rb, disp, size)) return {rb.getIdx(), disp};
    }
    if (base >= 0 && index >= 0) {
      load(eax, base);
      write(x86Alu(aluAdd, eax, get(index, ecx)));
    } else if (base >= 0) {
      Reg32 rb = get(base, eax);
      write(x86Lea(eax, {rb.getIdx(), disp}));
    } else {
      write(x86MovImm(eax, q32(disp)));
    }
    Slow *s = &added(slows, slowCount);
    s->pc = i.pc;
    s->size = size;
    s->cr0 = i.cr0From;
    s->ca = i.caFrom;
    s->dirty = dirty;
    // A table among the engine's globals, its base known, is checked
    // against the globals first, the arena in the slow path.
    Range globals = globalsFor(store);
    auto inGlobals = [&](int r) { return r >= 0 && known[r].is && known[r].value - globals.low < globals.span; };
    s->globalsFirst = inGlobals(base) || inGlobals(index);
    s->store = store;
    rangeCheck(size, s->globalsFirst, store);
    jae(s->slow);
    place(s->back);
    return {0, 0};
  }
  // The globals a load or a [store] checks inline besides the arena.
  struct Range {
    q32 low, span;
  };
  static Range globalsFor(bool store) {
    return store ? Range{ppcSpace.writableLow, ppcSpace.writableSpan} : Range{ppcSpace.globalsLow, ppcSpace.globalsSpan};
  }
  // ecx set from the address in eax and compared so that below holds when
  // the access lies in the arena's data, or with [globals] in the globals
  // a load or a [store] may reach.
  void rangeCheck(int size, bool globals, bool store) {
    int shift = size == 4 ? 2 : size == 2 ? 1 : 0;
    Range r = globals ? globalsFor(store) : Range{ppcSpace.dataLow, ppcSpace.dataSpan};
    q32 low = r.low, span = r.span;
    write(x86Lea(ecx, {0, int32_t(0u - low)}));
    if (shift) write(x86ShiftImm(shiftRor, ecx, shift));
    write(x86AluImm(aluCmp, ecx, span >> shift));
  }
  // Whether base+disp needs no check of its own: the base's value was found
  // aligned and at least [room[base]] bytes inside the arena's ends,
  // here (once, for the accesses after it too) or before, on this path.
  // Where that check fails, the interpreter runs the rest.
  bool checkedBase(const Insn &i, int base, const Reg32 &value, int32_t disp, int size) {
    q32 reach = (disp < 0 ? 0u - q32(disp) : q32(disp)) + q32(size);
    if (room[base] >= reach) return true;
    if (!basesCheck() || reach > baseRoom) return false;
    Slow *s = &added(slows, slowCount);
    s->pc = i.pc;
    s->size = 0;
    s->cr0 = i.cr0From;
    s->ca = i.caFrom;
    s->dirty = dirty;
    q32 bit = 1u << base;
    if (alignedRoom[base] >= reach) {   // in room unless misaligned
      write(x86TestImm(value, 3));
      jnz(s->slow);
    } else {
      checkBase(value, s->slow, aligned & bit);
      alignedRoom[base] = baseRoom;
    }
    room[base] = alignedRoom[base];
    aligned |= bit;
    return true;
  }
  // The inline check below, made on an address known when translating.
  static bool inFastRange(q32 at, int size, bool store) {
    int shift = size == 4 ? 2 : size == 2 ? 1 : 0;
    auto within = [&](q32 low, q32 span) {
      q32 off = at - low;
      q32 rotated = shift ? (off >> shift | off << (32 - shift)) : off;
      return rotated < (span >> shift);
    };
    Range globals = globalsFor(store);
    return within(ppcSpace.dataLow, ppcSpace.dataSpan) || within(globals.low, globals.span);
  }
  void emitSlows() {
    for (int n = 0; n < slowCount; n++) {
      Slow *s = &slows[n];
      place(s->slow);
      if (s->size != 0) {   // not a base's check: the other range may hold the address
        rangeCheck(s->size, !s->globalsFirst, s->store);
        jb(s->back);
      }
      rebuildFlags(s->cr0, s->ca);
      dirty = s->dirty;
      exitStep(s->pc);
    }
  }
  // CR0 (lazy, in r15) and CA as [cr0] and [ca] say they follow from the
  // GPRs here; uses rax, rcx, rdx.
  void rebuildFlags(const FlagRecipe &cr0, const FlagRecipe &ca) {
    using F = FlagRecipe;
    if (cr0.kind == F::result) {
      write(x86Movsxd(r15, get(cr0.a, eax)));
    } else if (cr0.kind == F::compare) {
      Reg32 x = get(cr0.a, eax);
      if (cr0.isSigned) write(x86Movsxd(r15, x)); else write(x86MovReg(r15d, x));
      if (cr0.withReg) {
        Reg32 y = get(cr0.b, ecx);
        if (cr0.isSigned) write(x86Movsxd(rcx, y)); else write(x86MovReg(ecx, y));
      } else if (cr0.isSigned) {
        write(x86MovImm64(rcx, ulonglong(longlong(cr0.imm))));
      } else {
        write(x86MovImm(ecx, q32(cr0.imm)));
      }
      write(x86Alu(aluSub, r15, rcx));
    }
    if (ca.kind == F::below || ca.kind == F::notAbove) {
      Reg32 x = get(ca.a, eax);
      if (ca.withReg) write(x86Alu(aluCmp, x, get(ca.b, ecx))); else write(x86AluImm(aluCmp, x, q32(ca.imm)));
      write(x86SetFlag(ca.kind == F::below ? ccB : ccBe, field(&ppcLive.ca)));
    } else if (ca.kind == F::zero) {
      write(x86StoreByteImm(field(&ppcLive.ca), 0));
    }
  }
  void loadInto(int d, int size, X86Mem at) {
    Reg32 into = isCached(d) ? host(d) : edx;
    if (size == 4) write(x86MemOp(0, 0x8B, into.getIdx(), at, false));
    else write(x86MemOp(0, size == 2 ? 0xB7 : 0xB6, into.getIdx(), at, false, true));   // movzx
    put(d, into);
  }
  void storeFrom(int s, int size, X86Mem at) {
    Reg32 v = get(s, edx);
    if (size == 4) write(x86MemOp(0, 0x89, v.getIdx(), at, false));
    else if (size == 2) write(x86MemOp(0x66, 0x89, v.getIdx(), at, false));
    else write(x86MemOp(0, 0x88, v.getIdx(), at, v.getIdx() >= 4));
  }
  void access(const Insn &i, bool store, int size, int base, int index, int32_t disp) {
    X86Mem at = address(i, base, index, disp, size, store);
    if (store) storeFrom(i.op.d, size, at); else loadInto(i.op.d, size, at);
  }

  // ---- Branches -----------------------------------------------------------------------

  // A bc on a CR0 bit: jumps to [taken] when the branch is taken.
  void branchCr0(const Insn &i, Mark &taken) {
    static const q32 masks[] = {0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u};
    int bit = ppcFactsOf(i.op.kind).cr0Bit;
    bool whenSet = ppcTakenWhenSet(i.op.kind);
    if (fresh != flagsNone) {
      branchOnFresh(bit, whenSet, taken);
      return;
    }
    Mark lazy, notTaken;
    if (!cr0Lazy) {
      write(x86MovImm64(rax, ppcCrBits));
      write(x86Alu(aluCmp, r15, rax));
      jne(lazy);
      write(x86TestMem(field(&ppcLive.cr), masks[bit]));
      if (whenSet) jnz(taken); else jz(taken);
      jmp(notTaken);
    }
    place(lazy);
    if (bit == 3) {
      write(x86CmpByteMem(field(&ppcLive.so), 0));
      if (whenSet) jne(taken); else je(taken);
    } else {
      write(x86Test(r15, r15));
      switch (bit) {
        case 0: if (whenSet) jl(taken); else jge(taken); break;
        case 1: if (whenSet) jg(taken); else jle(taken); break;
        default: if (whenSet) je(taken); else jne(taken); break;
      }
    }
    place(notTaken);
  }
  // A branch to [target]: a jump within the region (or back to its start,
  // with the registers kept), else an exit.
  void jumpTo(q32 from, q32 target) {
    if (target == start) {
      exitChain(start);
    } else if (region.inside(from, target)) {
      branchingTo(region.indexOf(target));
      jmp(labels[region.indexOf(target)]);
    } else {
      exitChain(target);
    }
  }
  // Where a taken conditional branch to [target] jumps: its label in the
  // region, or an exit emitted after the straight-line code.
  Mark &landing(q32 from, q32 target) {
    if (target == start && held()) return body;
    int label = -1;
    if (region.inside(from, target)) {
      label = region.indexOf(target);
      branchingTo(label);
      if (recipe.kind == Cr0Recipe::none) return labels[label];
    }
    Later *l = &added(laters, laterCount);
    l->target = target;
    l->from = from;
    l->label = label;
    l->bound = bindingAt(target);
    l->cr0 = recipe;
    l->dirty = dirty;
    for (size_t k = 0; k < std::size(heldGprs); k++) l->held[k] = room[heldGprs[k]];
    recipe = Cr0Recipe{};
    return l->at;
  }
  // What a bc on EQ after an andi. of [r]'s low bits ([mask] of 1, 2 or 3)
  // tells on its edge where the result is [zero] or not.
  void learnTag(int r, q32 mask, bool zero) {
    if (!zero) {
      alignedRoom[r] = ~0u;   // never aligned on this edge
    } else if (mask == 3) {
      aligned |= 1u << r;
      room[r] = alignedRoom[r];
    }
  }
  void conditional(const Insn &i) {
    TagTest t = tagTest;
    tagTest = {};
    bool onTag = t.reg >= 0 && t.pc == i.pc && ppcIsCr0Branch(i.op.kind) && ppcFactsOf(i.op.kind).cr0Bit == 2;
    bool takenZero = ppcTakenWhenSet(i.op.kind);   // beq: the bits are zero where it branches
    q32 roomWas = onTag ? room[t.reg] : 0, alignedRoomWas = onTag ? alignedRoom[t.reg] : 0, alignedWas = aligned;
    if (onTag) learnTag(t.reg, t.mask, takenZero);
    Mark &taken = landing(i.pc, targetOf(i));
    if (onTag) {
      room[t.reg] = roomWas;
      alignedRoom[t.reg] = alignedRoomWas;
      aligned = alignedWas;
      learnTag(t.reg, t.mask, !takenZero);
    }
    if (i.op.kind == kindBcTrue || i.op.kind == kindBcFalse) {
      write(x86TestMem(field(&ppcLive.cr), 1u << i.op.a));
      if (i.op.kind == kindBcTrue) jnz(taken); else jz(taken);
    } else {
      branchCr0(i, taken);
    }
  }
  void emitLaters() {
    for (int n = 0; n < laterCount; n++) {
      Later *l = &laters[n];
      place(l->at);
      emitRecipe(l->cr0);
      if (l->label >= 0) {
        jmp(labels[l->label]);
        continue;
      }
      spotPc = l->from;
      dirty = l->dirty;
      for (size_t k = 0; k < std::size(heldGprs); k++) room[heldGprs[k]] = l->held[k];
      exitChain(l->target, l->bound);
    }
  }

  // ---- One instruction --------------------------------------------------------------
  // An immediate form whose register operand the block loaded itself: its
  // result (and carry) are known now.
  // A constant into [d], unless the next word uses it only as a constant
  // and replaces it (lis before a load from the address or an addi): a
  // host fault there finds it through its spot.
  void moveConstant(int d, q32 value) {
    if (constantDies) {
      unmoved = {int8_t(d), value};
      return;
    }
    if (isCached(d)) write(x86MovImm(host(d), value)); else write(x86StoreImm(gpr(d), value));
  }
  // Whether the constant [value] that code[n] leaves in its d dies in the
  // next word, which reads it only as known and writes d.
  bool constantDiesAfter(size_t n, q32 value) const {
    if (n + 1 >= code.size()) return false;
    const Insn &i = code[n], &next = code[n + 1];
    if (next.pc != i.pc + 4 || next.branchedTo) return false;
    const PpcOp &op = next.op;
    int d = i.op.d;
    if (op.a != d || op.d != d) return false;
    switch (op.kind) {
      case kindAddi: case kindAddic: case kindAddicRc: case kindOri: return true;
      case kindLwz: return inFastRange(value + q32(op.imm), 4, false);
      case kindLhz: return inFastRange(value + q32(op.imm), 2, false);
      case kindLbz: return inFastRange(value + q32(op.imm), 1, false);
      default: return false;
    }
  }
  bool constantDies = false;   // set while emitting a constant constantDiesAfter found dead
  struct Unmoved {
    int8_t reg = -1;
    q32 value = 0;
  } unmoved;                   // that constant, for the next word's spot
  bool foldedValue(const PpcOp &op, q32 &value) const {
    if (!known[op.a].is) return false;
    q32 a = known[op.a].value, imm = q32(op.imm);
    switch (op.kind) {
      case kindAddi: case kindAddic: case kindAddicRc: value = a + imm; return true;
      case kindOri: value = a | imm; return true;
      default: return false;
    }
  }
  bool folded(const Insn &i) {
    const PpcOp &op = i.op;
    q32 value;
    if (!foldedValue(op, value)) return false;
    q32 a = known[op.a].value;
    moveConstant(op.d, value);
    if ((op.kind == kindAddic || op.kind == kindAddicRc) && i.caLive) write(x86StoreByteImm(field(&ppcLive.ca), q8(value < a)));
    if (op.kind == kindAddicRc && i.cr0Live) {
      write(x86MovImm64(r15, ulonglong(longlong(int32_t(value)))));
      cr0Lazy = true;
    }
    return true;
  }

  void emit(const Insn &i) {
    if (folded(i)) return;
    const PpcOp &op = i.op;
    int d = op.d, a = op.a, b = op.b;
    int32_t imm = op.imm;
    switch (op.kind) {
      case kindLi: moveConstant(d, q32(imm)); break;
      case kindAddi: binary(d, a, [&](const Reg32 &r) { write(x86AluImm(aluAdd, r, q32(imm))); }); break;
      case kindOri:
        binary(d, a, [&](const Reg32 &r) {
          if (imm) write(x86AluImm(aluOr, r, q32(imm)));   // ori 0 is the code generator's move
        });
        break;
      case kindAddic:
      case kindAddicRc: {
        Reg32 r = binary(d, a, [&](const Reg32 &r) {
          write(x86AluImm(aluAdd, r, q32(imm)));
          if (i.caLive) write(x86SetFlag(ccB, field(&ppcLive.ca)));
        });
        if (op.kind == kindAddicRc) recordCr0(r, i, flagsArith);
        break;
      }
      case kindAndiRc: {
        Reg32 r = binary(d, a, [&](const Reg32 &r) { write(x86AluImm(aluAnd, r, q32(imm))); });
        recordCr0(r, i, flagsLogic);
        break;
      }
      case kindCmpwiCr0: compareCr0(op, true, false); break;
      case kindCmplwiCr0: compareCr0(op, false, false); break;
      case kindCmpwCr0: compareCr0(op, true, true); break;
      case kindCmplwCr0: compareCr0(op, false, true); break;
      case kindCmpwi: compareField(op, true, false); break;
      case kindCmplwi: compareField(op, false, false); break;
      case kindCmpw: compareField(op, true, true); break;
      case kindCmplw: compareField(op, false, true); break;
      case kindLwz: access(i, false, 4, a, -1, imm); break;
      case kindLbz: access(i, false, 1, a, -1, imm); break;
      case kindLhz: access(i, false, 2, a, -1, imm); break;
      case kindStw: access(i, true, 4, a, -1, imm); break;
      case kindStb: access(i, true, 1, a, -1, imm); break;
      case kindSth: access(i, true, 2, a, -1, imm); break;
      case kindLwzZ: access(i, false, 4, -1, -1, imm); break;
      case kindLbzZ: access(i, false, 1, -1, -1, imm); break;
      case kindLhzZ: access(i, false, 2, -1, -1, imm); break;
      case kindStwZ: access(i, true, 4, -1, -1, imm); break;
      case kindStbZ: access(i, true, 1, -1, -1, imm); break;
      case kindSthZ: access(i, true, 2, -1, -1, imm); break;
      case kindLwzx: access(i, false, 4, a, b, 0); break;
      case kindLbzx: access(i, false, 1, a, b, 0); break;
      case kindStwx: access(i, true, 4, a, b, 0); break;
      case kindStbx: access(i, true, 1, a, b, 0); break;
      case kindLwzxZ: access(i, false, 4, b, -1, 0); break;
      case kindLbzxZ: access(i, false, 1, b, -1, 0); break;
      case kindStwxZ: access(i, true, 4, b, -1, 0); break;
      case kindStbxZ: access(i, true, 1, b, -1, 0); break;
      case kindB: jumpTo(i.pc, targetOf(i)); break;
      case kindBl:
        write(x86StoreImm(field(&ppcLive.lr), i.pc + 4));
        knownLr = {true, i.pc + 4};   // as track() leaves it: a label it jumps to knows that LR
        jumpTo(i.pc, targetOf(i));
        break;
      case kindBcTrue: case kindBcFalse: case kindBcLt: case kindBcGt: case kindBcEq:
      case kindBcSo: case kindBcNotLt: case kindBcNotGt: case kindBcNotEq: case kindBcNotSo:
        conditional(i);
        break;
      case kindBlr:
        if (knownTarget(knownLr)) exitChain(knownLr.value);
        else exitIndirect(field(&ppcLive.lr), i.pc);
        break;
      case kindBctr:
        if (knownTarget(knownCtr)) exitChain(knownCtr.value);
        else exitIndirect(field(&ppcLive.ctr), i.pc);
        break;
      case kindBctrl:
        if (knownTarget(knownCtr)) {
          write(x86StoreImm(field(&ppcLive.lr), i.pc + 4));
          exitChain(knownCtr.value);
          break;
        }
        write(x86StoreImm(field(&ppcLive.lr), i.pc + 4));
        writeBack();
        keepHeld(i.pc, 0);
        predicted(i.pc, field(&ppcLive.ctr), predictStub);
        break;
      case kindMcrf:
        g.call(materialiseStub);
        cr0Lazy = false;
        g.mov(eax, liveCr());
        g.shr(eax, a);
        g.and_(eax, 15);
        g.shl(eax, d);
        g.mov(ecx, liveCr());
        g.and_(ecx, ~(15u << d));
        g.or_(ecx, eax);
        g.mov(liveCr(), ecx);
        break;
      case kindNop: break;
      case kindRlwinm: {
        binary(d, a, [&](const Reg32 &r) {
          if (b) write(x86ShiftImm(shiftRol, r, b));
          write(x86AluImm(aluAnd, r, q32(imm)));
        });
        break;
      }
      case kindSrawi: {
        load(eax, a);
        if (i.caLive) {
          g.test(eax, imm);
          g.setnz(cl);
          g.test(eax, eax);
          g.sets(dl);
          g.and_(cl, dl);
          write(x86StoreByteReg(field(&ppcLive.ca), cl));
        }
        g.sar(eax, b);
        put(d, eax);
        break;
      }
      case kindSraw: {
        // In 64 bits a count of 32 to 63 shifts in the sign, and the bits
        // shifted out include the sign's extension: both as the processor does.
        load(ecx, b);
        g.and_(ecx, 63);
        load(eax, a);
        g.movsxd(rax, eax);
        if (i.caLive) {
          g.mov(edx, 1);
          g.shl(rdx, cl);
          g.sub(rdx, 1);
          g.test(rax, rdx);
          g.setnz(dl);
          g.test(rax, rax);
          g.sets(dh);
          g.and_(dl, dh);
          write(x86StoreByteReg(field(&ppcLive.ca), dl));
        }
        g.sar(rax, cl);
        put(d, eax);
        break;
      }
      case kindSlw:
        load(ecx, b);
        g.and_(ecx, 63);
        load(eax, a);
        g.shl(rax, cl);
        put(d, eax);
        break;
      case kindAddc:
      case kindAddcoRc: {
        Reg32 r = binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) {
          write(x86Alu(aluAdd, r, y));
          if (i.caLive) write(x86SetFlag(ccB, field(&ppcLive.ca)));
          if (op.kind == kindAddcoRc) setOv();
        });
        if (op.kind == kindAddcoRc) recordCr0(r, i, flagsArith);
        break;
      }
      case kindSubfcoRc: {   // d = b - a, carrying as ~a + b + 1 does
        Reg32 x = get(a, ecx);
        load(eax, b);
        write(x86Alu(aluSub, eax, x));
        if (i.caLive) write(x86SetFlag(ccAe, field(&ppcLive.ca)));
        setOv();
        put(d, eax);
        recordCr0(eax, i, flagsArith);
        break;
      }
      case kindSubf: {
        if (isCached(d) && d == b && d != a) {   // d -= a, in place
          write(x86Alu(aluSub, host(d), get(a, ecx)));
          break;
        }
        Reg32 x = get(a, ecx);
        load(eax, b);
        write(x86Alu(aluSub, eax, x));
        put(d, eax);
        break;
      }
      case kindNegoRc:
        load(eax, a);
        write(x86Neg(eax));
        setOv();
        put(d, eax);
        recordCr0(eax, i, flagsArith);
        break;
      case kindMullw:
        binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) { write(x86Imul(r, y)); });
        break;
      case kindMullwoRc: {
        Reg32 r = binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) {
          write(x86Imul(r, y));
          setOv();
        });
        recordCr0(r, i, flagsProduct);
        break;
      }
      case kindDivwoRc: {
        // On overflow the quotient is the dividend (as the interpreter has it).
        Mark overflow, done;
        load(eax, a);
        load(ecx, b);
        g.test(ecx, ecx);
        je(overflow);
        g.cmp(ecx, -1);
        Mark divide;
        jne(divide);
        g.cmp(eax, 0x80000000u);
        je(overflow);
        place(divide);
        g.cdq();
        g.idiv(ecx);
        g.mov(liveOv(), 0);
        jmp(done);
        place(overflow);
        g.mov(liveOv(), 1);
        g.mov(liveSo(), 1);
        place(done);
        put(d, eax);
        setCr0From(eax, i.cr0Live);
        break;
      }
      case kindAndRc:
      case kindOrRc:
      case kindXorRc: {
        Reg32 r = binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) {
          write(x86Alu(op.kind == kindAndRc ? aluAnd : op.kind == kindOrRc ? aluOr : aluXor, r, y));
        });
        recordCr0(r, i, flagsLogic);
        break;
      }
      case kindAndc: {
        load(ecx, b);
        write(x86Not(ecx));
        Reg32 into = isCached(d) ? host(d) : eax;
        load(into, a);
        write(x86Alu(aluAnd, into, ecx));
        put(d, into);
        break;
      }
      case kindNand:
      case kindNor:
        binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) {
          write(x86Alu(op.kind == kindNand ? aluAnd : aluOr, r, y));
          write(x86Not(r));
        });
        break;
      case kindMcrxr:
      case kindMcrxrCr0: {
        if (op.kind == kindMcrxrCr0 && !i.cr0Live) {   // the field dies unread
          clearXerFlags(true);
          cr0Lazy = false;
          break;
        }
        if (op.kind == kindMcrxr) g.call(materialiseStub);
        mcrxr(d);
        if (op.kind == kindMcrxrCr0) write(x86MovImm64(r15, ppcCrBits));
        cr0Lazy = false;
        break;
      }
      case kindMflr:
        write(x86Load(eax, field(&ppcLive.lr)));
        put(d, eax);
        break;
      case kindMtlr: write(x86Store(field(&ppcLive.lr), get(a, eax))); break;
      case kindMtctr: write(x86Store(field(&ppcLive.ctr), get(a, eax))); break;
      default: vmAssert(!ppcIsTranslated(op.kind)); break;   // a kind without its case here
    }
  }

  void forgetKnown() {
    for (Known &k : known) k = {};
    knownLr = knownCtr = {};
    for (q32 &r : room) r = 0;
    for (q32 &r : alignedRoom) r = 0;
    aligned = 0;
  }
  // What [i] leaves known: constants and what is computed from them.
  void track(const Insn &i) {
    const PpcOp &op = i.op;
    Known a = known[op.a], result;
    switch (op.kind) {
      case kindLi: result = {true, q32(op.imm)}; break;
      case kindAddi: case kindAddic: case kindAddicRc:
        result = {a.is, a.value + q32(op.imm)};
        break;
      case kindOri: result = {a.is, a.value | q32(op.imm)}; break;
      case kindMflr: result = knownLr; break;
      case kindMtlr: knownLr = a; return;
      case kindMtctr: knownCtr = a; return;
      case kindBl: knownLr = {true, i.pc + 4}; return;
      default:
        if (!i.uses.writes) return;   // knows no less than before
        break;
    }
    q32 imm = op.imm < 0 ? 0u - q32(op.imm) : q32(op.imm), left = 0;   // a base moved by a little stays checked
    q32 leftAligned = 0;
    bool keepsAlignment = false;
    if ((op.kind == kindAddi || op.kind == kindAddic || op.kind == kindAddicRc) && imm % 4 == 0) {
      if (imm < room[op.a]) left = room[op.a] - imm;
      if (imm < alignedRoom[op.a]) leftAligned = alignedRoom[op.a] - imm;
      keepsAlignment = true;
    }
    if (op.kind == kindOri && op.imm == 0) left = room[op.a], leftAligned = alignedRoom[op.a], keepsAlignment = true;
    bool alignedResult = keepsAlignment && (aligned >> op.a & 1);
    for (q32 m = i.uses.writes; m; m &= m - 1) {
      int r = std::countr_zero(m);
      known[r] = result;
      room[r] = left;
      alignedRoom[r] = leftAligned;
      aligned = (aligned & ~(1u << r)) | q32(alignedResult) << r;
    }
  }

  // Code falling out of the region at [pc] chains there, or steps a word
  // left to the interpreter.
  void exitFallingTo(q32 pc) {
    q32 k = (pc - start) / 4;
    if (k < maxRegionSpan && region.rejected.has(k) && !isGlue(pc)) exitStep(pc);
    else exitChain(pc);
  }

  // The GPRs whose values on entry the region may need: read before they
  // are written on some path, or written back by an exit before then.
  // A region that loops back to its start needs all it caches.
  q32 neededOnEntry() {
    if (region.loopsToStart) return cached;
    q32 in[maxBlockWords];
    for (size_t n = code.size(); n-- > 0;) {
      const Insn &i = code[n];
      q8 kind = i.op.kind;
      q32 out = 0;
      if (fallsThrough(kind)) out |= i.fallsInto >= 0 ? in[i.fallsInto] : written;
      if (ppcIsDirectBranch(kind)) out |= i.jumpsInto >= 0 ? in[i.jumpsInto] : written;
      if (ppcEndsBlock(kind) && !ppcIsDirectBranch(kind)) out |= written;
      const Uses &u = i.uses;
      in[n] = u.reads | (out & ~u.writes) | (ppcMayStep(kind) ? written : 0);
    }
    return in[0];
  }

  // The GPRs in their host registers on the path being translated, and at
  // each label as far as the branches to it seen so far go.
  q32 inHost = 0;
  q32 inHostAtLabel[maxBlockWords];
  HostSpot *spots = madeSpots;   // see maxSpots
  int spotCount = 0;
  void addSpot(q32 pc, q32 held, Unmoved constant, const FlagRecipe &cr0, const FlagRecipe &ca) {
    if (spotCount == maxSpots) {   // cannot happen (see maxSpots); refused, not overrun
      failed = true;
      return;
    }
    HostSpot &s = spots[spotCount++];
    s.offset = here();
    s.pc = pc;
    s.inHost = held;
    s.constReg = constant.reg;
    s.constValue = constant.value;
    s.cr0 = cr0;
    s.ca = ca;
  }
  q32 spotPc = 0;   // the word being emitted
  Facts *factsAtLabel = labelFacts;
  void branchingTo(int index) {
    inHostAtLabel[index] &= inHost;
    dirtyAtLabel[index] |= dirty;
    mergeFacts(factsAtLabel[index]);
  }
  void mergeFacts(Facts &f) {
    auto same = [](Known &into, const Known &k) {
      if (into.is && !(k.is && k.value == into.value)) into = {};
    };
    if (!f.seen) {
      std::copy(std::begin(known), std::end(known), f.known);
      std::copy(std::begin(room), std::end(room), f.room);
      std::copy(std::begin(alignedRoom), std::end(alignedRoom), f.alignedRoom);
      f.aligned = aligned;
      f.lr = knownLr;
      f.ctr = knownCtr;
      f.seen = true;
      return;
    }
    // The rooms in loops of their own, with stores the compiler makes a
    // few registers at once.
    for (int r = 0; r < 32; r++) {
      q32 was = f.room[r], now = room[r];
      f.room[r] = now < was ? now : was;
    }
    for (int r = 0; r < 32; r++) {
      q32 was = f.alignedRoom[r], now = alignedRoom[r];
      f.alignedRoom[r] = now < was ? now : was;
    }
    for (int r = 0; r < 32; r++) same(f.known[r], known[r]);
    f.aligned &= aligned;
    same(f.lr, knownLr);
    same(f.ctr, knownCtr);
  }
  // At the label [n]: what every way into it knows.
  void enterLabel(size_t n, bool fallsIn) {
    Facts &f = factsAtLabel[n];
    if (fallsIn) mergeFacts(f);
    if (!f.seen) {
      forgetKnown();
      return;
    }
    std::copy(std::begin(f.known), std::end(f.known), known);
    std::copy(std::begin(f.room), std::end(f.room), room);
    std::copy(std::begin(f.alignedRoom), std::end(f.alignedRoom), alignedRoom);
    aligned = f.aligned;
    knownLr = f.lr;
    knownCtr = f.ctr;
  }

  void translate() {
    allocate();
    q32 needed = neededOnEntry();
    for (q32 m = cached & needed & ~fixedMask; m; m &= m - 1) {
      int r = std::countr_zero(m);
      write(x86Load(host(r), gpr(r)));
    }
    place(body);
    inHost = (needed & cached) | fixedMask;
    std::fill_n(inHostAtLabel, code.size(), ~0u);
    std::fill_n(dirtyAtLabel, code.size(), 0u);
    dirty = region.loopsToStart ? written & cached & ~fixedMask : 0;
    for (size_t n = 0; n < code.size(); n++) factsAtLabel[n].seen = false;
    if (basesCheck())
      for (int r : heldGprs) room[r] = alignedRoom[r] = heldRoom;   // as every way into a block leaves them
    bool fallsIn = true;
    for (size_t n = 0; n < code.size(); n++) {
      const Insn &i = code[n];
      if (i.branchedTo) {
        place(labels[n]);
        cr0Lazy = false;
        enterLabel(n, fallsIn);
        inHost = (fallsIn ? inHost : ~0u) & inHostAtLabel[n];
        dirty = (fallsIn ? dirty : 0) | dirtyAtLabel[n];
      }
      addSpot(i.pc, inHost, unmoved, i.cr0From, i.caFrom);
      unmoved = {};
      spotPc = i.pc;
      if (region.overflowTest(n)) {
        overflowTest(n);
        for (size_t k = n; k < n + 3; k++) {
          track(code[k]);
          inHost |= code[k].uses.writes & cached;
          dirty |= code[k].uses.writes & cached & ~fixedMask;
        }
        n += 2;
        fallsIn = true;
        if (n + 1 < code.size() && code[n + 1].pc == code[n].pc + 4) continue;
        exitFallingTo(code[n].pc + 4);
        continue;
      }
      fusing = fusable(n);
      cr0After = cr0ForExit = false;
      if (fusing) {   // CR0 wanted after the bc: on the edge that falls through, or the taken one
        const Insn &bc = code[n + 1];
        q32 target = targetOf(bc);
        bool taken = region.cr0LiveOn(bc.pc, target);
        cr0After = region.cr0LiveOn(bc.pc, bc.pc + 4) || (taken && target == start);
        cr0ForExit = taken && !cr0After;
      }
      if (fusing && i.op.kind == kindAndiRc && i.op.d != i.op.a && i.op.imm > 0 && i.op.imm <= 3)
        tagTest = {i.op.a, q32(i.op.imm), i.pc + 4};
      q32 value = q32(i.op.imm);
      constantDies = (i.op.kind == kindLi || foldedValue(i.op, value)) && constantDiesAfter(n, value);
      emit(i);
      fusing = false;
      constantDies = false;
      track(i);
      inHost |= i.uses.writes & cached;
      dirty |= i.uses.writes & cached & ~fixedMask;
      fallsIn = fallsThrough(i.op.kind);
      if (!fallsThrough(i.op.kind)) continue;
      if (n + 1 < code.size() && code[n + 1].pc == i.pc + 4) continue;
      exitFallingTo(i.pc + 4);
    }
    emitLaters();
    emitSlows();
    emitColds();
    emitUnhelds();
    emitLaterSites();
  }
};

// Whether the interpreter's record of [at], when it has one, is [op]: else
// memory changed under it without a flush.
bool agreesWithRecord(q32 at, const PpcOp &op) {
  PpcOp rec;
  if (!ppcDecodedRecord(at, rec)) return true;
  return rec.kind == op.kind && rec.d == op.d && rec.a == op.a && rec.b == op.b && rec.imm == op.imm;
}

// The word at [at] as the region reads it: the interpreter's record when
// it has one, decoded from memory when [checking] that the two agree.
// Answers false when it is not a word of the engine.
bool decodeForRegion(q32 at, PpcOp &op, bool checking) {
  if (!checking) return ppcDecodedForTranslation(at, op);
  return ppcIsMappedPC(at) && ppcDecodeWord(at, *hostPtrTo<q32>(at), op);
}

// Reads the region at [pc] (see Region), up to maxBlockWords words.
// Answers the first word found stale (see agreesWithRecord) when checking,
// else 0.
q32 readRegion(q32 pc, Region &r) {
  r.start = pc;
  std::fill(std::begin(r.at), std::end(r.at), -1);
  r.looked.clear();
  // Kept in locals while the words are read: the decoder's calls would
  // have the region's fields read again after each.
  WordSet reached, branchedTo, held, rejected;
  Insn *code = r.code.items;
  size_t count = 0;
  bool checking = checksDecoded;
  reached.add(0);
  // Words are reached only forward: the next one reached lies after k,
  // the very next one when k falls into it.
  for (q32 k = 0; k < q32(maxRegionSpan) && count < maxBlockWords;) {
    q32 at = pc + 4 * k;
    Insn &i = code[count];   // the flags' fields are the passes' below (findFlagRecipes, findLiveFlags)
    i.pc = at;
    i.branchedTo = branchedTo.has(k);
    i.fallsInto = i.jumpsInto = -1;
    if (!isCode(at) || isGlue(at) || !decodeForRegion(at, i.op, checking) || !ppcIsTranslated(i.op.kind)) {
      rejected.add(k);
      k = reached.next(k + 1);
      continue;
    }
    if (checking && !agreesWithRecord(at, i.op)) return at;
    i.uses = usesOf(i.op);
    r.at[k] = int16_t(count++);
    held.add(k);
    q8 kind = i.op.kind;
    if (ppcIsDirectBranch(kind)) {
      q32 to = targetOf(i);
      if (to > at && to - pc < 4 * q32(maxRegionSpan)) {   // a branch within the region's span
        reached.add((to - pc) / 4);
        branchedTo.add((to - pc) / 4);
      }
    }
    k = fallsThrough(kind) ? k + 1 : reached.next(k + 1);
  }
  // A region cut short by its size does not end on a constant's first half
  // (lis) whose use follows: the next block would start without the
  // constant known, and its check of that base would fail every time.
  if (count == maxBlockWords && code[count - 1].op.kind == kindLi && !code[count - 1].branchedTo) {
    q32 k = (code[count - 1].pc - pc) / 4;
    r.at[k] = -1;
    held.remove(k);
    count--;
  }
  r.code.count = count;
  r.held = held;
  r.rejected = rejected;
  r.loopsToStart = false;
  for (Insn &i : r.code) {
    q8 kind = i.op.kind;
    if (fallsThrough(kind)) i.fallsInto = int16_t(r.indexOf(i.pc + 4));
    if (!ppcIsDirectBranch(kind)) continue;
    q32 to = targetOf(i);
    if (to == pc) r.loopsToStart = true;
    if (r.inside(i.pc, to)) i.jumpsInto = int16_t(r.indexOf(to));
  }
  return 0;
}

// How CR0 and CA follow from the GPRs at each word (see FlagRecipe), on
// the straight line from the block's start or the last label.
void findFlagRecipes(Region &r) {
  using F = FlagRecipe;
  static_assert(offsetof(Insn, caFrom) == offsetof(Insn, cr0From) + sizeof(F));
  F now[2] = {{F::exact}, {F::exact}};   // a block is entered with the flags in their state
  F &cr0 = now[0], &ca = now[1];
  q32 cr0Reads = 0, caReads = 0;   // the GPRs each reads
  for (Insn &i : r.code) {
    const PpcOp &op = i.op;
    if (i.branchedTo) cr0 = ca = {}, cr0Reads = caReads = 0;
    memcpy(&i.cr0From, now, sizeof now);   // both at once
    if (cr0Reads & i.uses.writes) cr0 = {}, cr0Reads = 0;
    if (caReads & i.uses.writes) ca = {}, caReads = 0;
    const PpcKindFacts &facts = ppcFactsOf(op.kind);
    if (!facts.sets && !(facts.also & ppcAlsoReadsFlags)) continue;   // neither flag changes
    q8 d = q8(op.d), a = q8(op.a), b = q8(op.b);
    switch (op.kind) {
      case kindCmpwiCr0: cr0 = {F::compare, a, 0, true, false, op.imm}; break;
      case kindCmplwiCr0: cr0 = {F::compare, a, 0, false, false, op.imm}; break;
      case kindCmpwCr0: cr0 = {F::compare, a, b, true, true}; break;
      case kindCmplwCr0: cr0 = {F::compare, a, b, false, true}; break;
      case kindMcrf: case kindMcrxr: cr0 = {F::exact}; break;   // both leave CR0 as bits
      case kindMcrxrCr0: cr0 = {}; break;
      default:
        if (ppcWritesCr0(op.kind)) cr0 = {F::result, d};
        break;
    }
    switch (op.kind) {   // a + b carries when the sum lies below b; b - a when it is no more than b
      case kindAddic: case kindAddicRc: ca = {F::below, d, 0, false, false, op.imm}; break;
      case kindAddc: case kindAddcoRc:
        ca = d != a ? F{F::below, d, a, false, true} : d != b ? F{F::below, d, b, false, true} : F{};
        break;
      case kindSubfcoRc: ca = d != b ? F{F::notAbove, d, b, false, true} : F{}; break;
      case kindMcrxr: case kindMcrxrCr0: ca = {F::zero}; break;
      default:
        if (ppcWritesCa(op.kind)) ca = {};
        break;
    }
    cr0Reads = cr0.reads();
    caReads = ca.reads();
  }
}

struct LiveFlags {
  bool cr0, ca;
};
// The words looked at past an exit for what they write first.
constexpr int lookOutside = 4;
// CR0 and CA as the code at [pc], outside region [r], finds them: dead when
// its first few words write them before anything reads them, may step or
// leaves (so a fault or an exit there still sees them exact), else live.
// The words that showed one dead are remembered in [r.looked].
LiveFlags flagsOutside(Region &r, q32 pc) {
  LiveFlags live{true, true};
  q32 decided = pc;   // the words up to here decided it
  if (isGlue(pc)) return {false, false};   // the calling rule: a routine's entry
  for (q32 at = pc; at - pc < 4 * lookOutside && (live.cr0 || live.ca); at += 4) {
    PpcOp op;
    if (!isCode(at) || isGlue(at) || !decodeForRegion(at, op, checksDecoded)) break;
    q8 kind = op.kind;
    if (ppcFlagsDeadAfter(kind) && !ppcReadsFlagsWhole(kind)) {   // a call or return, reading nothing first
      live = {false, false};
      decided = at + 4;
      break;
    }
    if (ppcReadsFlagsWhole(kind) || ppcEndsBlock(kind) || ppcMayStep(kind)) break;
    if (ppcWritesCr0(kind) && live.cr0) live.cr0 = false, decided = at + 4;
    if (ppcWritesCa(kind) && live.ca) live.ca = false, decided = at + 4;
  }
  if (decided == pc) return live;
  for (const auto &[from, to] : r.looked)
    if (from == pc && to >= decided) return live;
  r.looked.emplace_back(pc, decided);
  return live;
}

// A flag result is dead when written again before anything reads it or the
// region can be left for code that may read it, on every path from it.  A
// load or store that may step reads only what the GPRs cannot rebuild (see
// FlagRecipe); a branch reads only CR0, and only when it tests it.
void findLiveFlags(Region &r) {
  using Live = LiveFlags;
  Live in[maxBlockWords];
  for (size_t n = r.code.size(); n-- > 0;) {
    Insn &i = r.code[n];
    Live out{false, false};
    auto follow = [&](int k, q32 to) {   // to the word [k] of the region, or -1 and outside at [to]
      Live l = k >= 0 ? in[k] : flagsOutside(r, to);
      out.cr0 |= l.cr0;
      out.ca |= l.ca;
    };
    q8 kind = i.op.kind;
    if (fallsThrough(kind)) follow(i.fallsInto, i.pc + 4);
    if (ppcFlagsDeadAfter(kind)) out = {false, false};   // the calling rule
    else if (ppcIsDirectBranch(kind)) follow(i.jumpsInto, targetOf(i));
    else if (ppcEndsBlock(kind)) out = {true, true};
    i.cr0Live = out.cr0;
    i.caLive = out.ca;
    Live l = out;
    if (kind == kindMcrxrCr0) {   // CA goes into CR0 and is cleared
      bool overflowBc = n + 1 < r.code.size() && r.code[n + 1].pc == i.pc + 4 && !r.code[n + 1].branchedTo &&
                        (r.code[n + 1].op.kind == kindBcGt || r.code[n + 1].op.kind == kindBcNotGt);
      // Before a bc on GT (OV alone), only a CR0 that outlives the bc reads CA.
      l = {false, overflowBc ? r.code[n + 1].cr0Live : out.cr0};
    } else if (ppcReadsFlagsWhole(kind)) {
      l = {true, true};
    } else if (ppcEndsBlock(kind)) {   // its ways out are followed above
      l.cr0 |= ppcIsCr0Branch(kind);
    } else if (ppcMayStep(kind)) {
      l.cr0 |= i.cr0From.kind == FlagRecipe::unknown;
      l.ca |= i.caFrom.kind == FlagRecipe::unknown;
    } else {
      if (ppcWritesCr0(kind)) l.cr0 = false;
      if (ppcWritesCa(kind)) l.ca = false;
    }
    in[n] = l;
    i.cr0In = l.cr0;
    i.caIn = l.ca;
  }
}

void forgetAll() {
  for (auto &[pc, block] : blocks) {
    entryAt[indexOf(pc)] = nullptr;
    ppcForgetBlock(pc);
  }
  blocks.clear();
  blockAtEntry.clear();
  spotsUsed = 0;
  allLooked.clear();
  blocksOnPage.clear();
  refused.clear();
  nextSite.clear();
  std::fill(std::begin(slotsBound), std::end(slotsBound), false);
  forgetLeaves();
  cacheUsed = stubBytes;
  generation++;
}

// Makes the predicting site [site] compare with [pc], jump to [to] when it
// holds and otherwise to [otherwise]: to the next site of its chain, or to
// its miss, which goes on to [missTo] by a call (0xE8) or a jump (0xE9).
void predict(q8 *site, q32 pc, const q8 *to, const q8 *otherwise, const q8 *missTo, q8 how) {
  using namespace Prediction;
  int32_t rel = int32_t(to - (site + jumpAt + 4)), missRel = int32_t(missTo - (site + bytes));
  int32_t otherRel = int32_t(otherwise - (site + missJump + 6));
  memcpy(site + pcAt, &pc, 4);
  memcpy(site + missJump + 2, &otherRel, 4);
  memcpy(site + jumpAt, &rel, 4);
  site[call] = how;
  memcpy(site + call + 1, &missRel, 4);
}
// Where the call or jump at the end of [site] goes.
const q8 *missTarget(const q8 *site) {
  using namespace Prediction;
  int32_t rel;
  memcpy(&rel, site + call + 1, 4);
  return site + bytes + rel;
}
// Whether [site] follows a leaf (see Translator::glueCall).
bool afterLeaf(const q8 *site) {
  const q8 *to = missTarget(site);
  return to == leafPredictStub || to == leafMissStub;
}
// A site as it stands before it predicts anything.
void unpredict(q8 *site) {
  using namespace Prediction;
  predict(site, none, site + miss, site + miss, afterLeaf(site) ? leafPredictStub : predictStub, 0xE8);
}

void dropBlock(q32 pc) {
  auto it = blocks.find(pc);
  if (it == blocks.end()) return;
  Block &b = it->second;
  for (q8 *site : b.incoming) {   // back to the call of the chain stub
    int32_t rel = int32_t(chainStub - (site + 5));
    site[0] = 0xE8;
    memcpy(site + 1, &rel, 4);
  }
  for (q8 *site : b.predicting) unpredict(site);
  b.forEachPage([&](q32 page) {
    auto on = blocksOnPage.find(page);
    if (on == blocksOnPage.end()) return;
    std::erase(on->second, pc);
    if (on->second.empty()) blocksOnPage.erase(on);
  });
  entryAt[indexOf(pc)] = nullptr;
  ppcForgetBlock(pc);
  blocks.erase(it);
}

// The thread's processor time, so that time spent descheduled on a loaded
// machine is not counted as translating.
ulonglong cpuNanoseconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return ulonglong(t.tv_sec) * 1000000000ull + ulonglong(t.tv_nsec);
}

// ENGINE_PPC_JIT_STATS names a file that gets the translator's figures at exit.
void writeStatsAtExit() {
  const char *name = settings().ppcJitStatsFile;
  FILE *out = name ? fopen(name, "w") : nullptr;
  if (!out) return;
  using ull = unsigned long long;
  fprintf(out, "blocks %llu\nwords %llu\ncodeBytes %llu\nnanoseconds %llu\nflushes %llu\n"
          "cacheBytes %llu\nfailures %llu\n",
          ull(stats.blocks), ull(stats.words), ull(stats.codeBytes), ull(stats.nanoseconds),
          ull(stats.flushes), ull(stats.cacheBytes), ull(stats.failures));
  // Where the cache and its shared stubs lie, for profiles of translated
  // code: the indirect branch's lookup is the run from indirectStub to
  // glueCallStub, the other stubs the rest of the first stubBytes.
  auto at = [](const q8 *p) { return ull(reinterpret_cast<uintptr_t>(p)); };
  if (cache)
    fprintf(out, "cacheAt %llu\ncacheUsed %llu\nstubBytes %llu\nindirectStubAt %llu\nindirectStubEnd %llu\nspotBytes %llu\n",
            at(cache), ull(cacheUsed), ull(stubBytes), at(indirectStub), at(glueCallStub),
            ull(spotsUsed * sizeof(HostSpot)));
  // And where the state's fields lie from ppcRegs (rbx in translated code).
  fprintf(out, "crAt %d\nxerAt %d\nlrAt %d\nctrAt %d\nsoAt %d\novAt %d\ncaAt %d\npcAt %d\nexitAt %d\n",
          regsOffset(&ppcLive.cr), regsOffset(&ppcLive.xer), regsOffset(&ppcLive.lr), regsOffset(&ppcLive.ctr),
          regsOffset(&ppcLive.so), regsOffset(&ppcLive.ov), regsOffset(&ppcLive.ca), regsOffset(&ppcLive.pc),
          regsOffset(&ppcLive.exit));
  fclose(out);
  // ENGINE_PPC_JIT_CODE names a file that gets the cache's bytes as they
  // stand at exit, for a listing of translated code beside a profile.
  const char *codeName = settings().ppcJitCodeFile;
  FILE *code = cache && codeName ? fopen(codeName, "wb") : nullptr;
  if (!code) return;
  fwrite(cache, 1, cacheUsed, code);
  fclose(code);
}

bool readEnvironment() {
  if (settings().ppcInterpretOnly) enabled = false;
  if (settings().ppcThreshold) ppcJitSetThreshold(settings().ppcThreshold);
  if (settings().ppcJitStatsFile) atexit(writeStatsAtExit);
  return true;
}

}  // namespace

bool ppcJitInit() {
  if (initDone) return initOk;
  initDone = true;
#if ENGINE_PPC_COUNT
  enabled = false;
#endif
  readEnvironment();
  if (!liveWithinReach()) {
    enabled = false;
    return false;
  }
  size_t words = ppcSpace.codeSpan / 4 + 1;
  void *table = ppcReserve("the translator's entry table", words * sizeof(void *), PROT_READ | PROT_WRITE);
  void *heat = table ? ppcReserve("the translator's heat counts", words, PROT_READ | PROT_WRITE) : nullptr;
  void *code = heat ? ppcReserve("the translated code", cacheBytes, PROT_READ | PROT_WRITE | PROT_EXEC) : nullptr;
  if (!code || !reserveSpots()) {
    enabled = false;
    return false;
  }
  glueLow = ppcGlueFirstPC();
  entryAt = static_cast<void **>(table);
  ppcJitHeat = static_cast<q8 *>(heat);
  cache = static_cast<q8 *>(code);
  emitStubs();
  blockGen = new (blockGenRoom) Gen(cacheBytes, cache);
  blocks.reserve(4096);   // the tables' usual size, so that translating seldom rehashes them
  nextSite.reserve(4096);
  stats.cacheBytes = cacheBytes;
  initOk = true;
  return true;
}

bool ppcJitEnabled() { return enabled; }
void ppcJitSetEnabled(bool on) {
  enabled = on;
  if (!on) ppcJitFlushAll();
}
int ppcJitThreshold() { return threshold; }
void ppcJitSetThreshold(int runs) { threshold = runs < 1 ? 1 : runs > 255 ? 255 : runs; }

bool ppcJitParseThreshold(const char *text, int *runs) {
  int value = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9' && value <= 255; p++) value = value * 10 + (*p - '0');
  if (p == text || *p || value < 1 || value > 255) return false;
  *runs = value;
  return true;
}
PpcJitStats ppcJitStats() { return stats; }
bool ppcJitChecksDecoded() { return checksDecoded; }
void ppcJitSetChecksDecoded(bool on) { checksDecoded = on; }
unsigned ppcJitGeneration() { return generation; }

void ppcJumpForward(CodeGenerator &g, PpcForward &to, PpcJumpCond cond) {
  q8 x[6];
  int n = 0;
  if (cond == ppcJumpAlways) {
    x[n++] = 0xE9;
  } else {
    x[n++] = 0x0F;
    x[n++] = q8(0x80 | cond);
  }
  memset(x + n, 0, 4);
  if (to.count == PpcForward::maxJumps || !putBytes(g, x, size_t(n + 4))) {   // or the generator is full
    to.overflowed = true;
    return;
  }
  to.waiting[to.count++] = q32(g.getSize() - 4);
}

bool ppcPlaceForward(CodeGenerator &g, PpcForward &at) {
  q8 *code = const_cast<q8 *>(g.getCode());
  size_t here = g.getSize();
  for (int n = 0; n < at.count; n++) {
    int32_t rel = int32_t(here - (at.waiting[n] + 4));
    memcpy(code + at.waiting[n], &rel, 4);
  }
  at.count = 0;
  return !at.overflowed;
}

bool ppcCopyLeafPiece(CodeGenerator &g, q32 key, PpcForward &declined) {
  for (int n = 0; n < leafPieceCount; n++) {
    const LeafPiece &p = leafPieces[n];
    if (p.key != key) continue;
    size_t at = g.getSize();
    if (declined.count + p.jumpCount > PpcForward::maxJumps || !putBytes(g, pieceBytes + p.first, p.size)) {
      declined.overflowed = true;   // the code is not to be used
      return true;
    }
    for (int k = 0; k < p.jumpCount; k++) declined.waiting[declined.count++] = q32(at + p.jumps[k]);
    return true;
  }
  return false;
}

void ppcKeepLeafPiece(const CodeGenerator &g, q32 key, size_t from, int jumpsFrom, const PpcForward &declined) {
  size_t size = g.getSize() - from;
  if (declined.overflowed || leafPieceCount == maxLeafPieces || pieceBytesUsed + size > sizeof pieceBytes) return;
  LeafPiece &p = leafPieces[leafPieceCount++];
  p.key = key;
  p.first = q32(pieceBytesUsed);
  p.size = q32(size);
  p.jumpCount = declined.count - jumpsFrom;
  for (int k = 0; k < p.jumpCount; k++) p.jumps[k] = q32(declined.waiting[jumpsFrom + k] - from);
  memcpy(pieceBytes + pieceBytesUsed, g.getCode() + from, size);
  pieceBytesUsed += size;
}

void ppcJitFlushAll() {
  if (!initOk) return;
  forgetAll();
  stats.flushes++;
}

void *ppcJitEntry(q32 pc) { return isCode(pc) ? entryAt[indexOf(pc)] : nullptr; }

void *ppcJitGlueEntry() { return initOk ? interpreterGlueStub : nullptr; }

size_t ppcJitCodeBytes(q32 pc) {
  auto it = blocks.find(pc);
  return it == blocks.end() ? 0 : it->second.codeBytes;
}

void *ppcJitTranslate(q32 pc) {
  if (!enabled || !initOk || !isCode(pc) || isGlue(pc)) return nullptr;
  if (void *e = entryAt[indexOf(pc)]) return e;
  if (refused.count(pc)) return nullptr;
  ulonglong began = cpuNanoseconds();
  PPC_PRIVATE static Region region;   // its storage reused
  if (q32 stale = readRegion(pc, region)) {
    ppcJitStalePC = stale;
    return nullptr;
  }
  const Words &code = region.code;
  if (code.empty()) return nullptr;
  findFlagRecipes(region);
  findLiveFlags(region);
  if (cacheBytes - cacheUsed < blockRoom || spotsRoom - spotsUsed < size_t(maxSpots)) ppcJitFlushAll();
  presentAhead(cache, cacheWarm, cacheUsed + blockRoom, cacheBytes);   // as the spots' pages are
  Gen &g = *blockGen;
  g.setSize(cacheUsed);
  Translator t(g, region);
  t.translate();
  size_t bytes = g.getSize() - cacheUsed;
  if (GetError() || t.failed || t.waitingJumps) {
    ClearError();
    refused.insert(pc);
    stats.failures++;
    return nullptr;
  }
  q8 *entry = cache + cacheUsed;
  cacheUsed += (bytes + 15) & ~size_t(15);
  q32 last = code.back().pc + 4;
  Block &b = blocks[pc];
  b = Block{pc, last, bytes, entry, q32(spotsUsed), q32(t.spotCount), q32(allLooked.size()),
            q32(region.looked.size()), {}, {}, {}, region.held};
  memcpy(roomForSpots(), t.spots, size_t(t.spotCount) * sizeof(HostSpot));
  spotsUsed += t.spotCount;
  allLooked.insert(allLooked.end(), region.looked.begin(), region.looked.end());
  std::copy(std::begin(t.hostOf), std::end(t.hostOf), b.hostOf);
  blockAtEntry.emplace_back(entry, pc);
  for (int n = 0; n < t.firstSiteCount; n++) {
    q8 *site = entry + t.firstSites[n].offset;
    for (int k = 0; k < Prediction::perSite - 1; k++) {
      q8 *later = entry + t.laterSites[n * (Prediction::perSite - 1) + k];
      nextSite[site] = later;
      site = later;
    }
  }
  b.forEachPage([&](q32 page) {
    std::vector<q32> &on = blocksOnPage[page];
    if (on.empty() || on.back() != pc) on.push_back(pc);
  });
  entryAt[indexOf(pc)] = entry;
  stats.blocks++;
  stats.words += code.size();
  stats.codeBytes += bytes;
  stats.nanoseconds += cpuNanoseconds() - began;
  return entry;
}

bool ppcJitRun(void *entry) {
  ppcLive.site = nullptr;
  if (__builtin_expect(entry != interpreterGlueStub && !heldRegistersInRoom(), 0)) {   // the glue checks its own
    const q8 *at = static_cast<const q8 *>(entry);
    auto found = std::lower_bound(blockAtEntry.begin(), blockAtEntry.end(), at,
                                  [](const std::pair<const q8 *, q32> &e, const q8 *a) { return e.first < a; });
    if (found != blockAtEntry.end() && found->first == at) ppcLive.pc = found->second;
    ppcLive.exit = ppcExitStep;
    return false;
  }
  enterCode(entry);
  return true;
}

void ppcJitRunChained(void *entry, q32 hotAt) {
  while (entry) {
    if (!ppcJitRun(entry)) return;   // the interpreter runs the block's first word
    if (ppcLive.exit == ppcExitStep) {
      ppcHeatAfterStep(ppcLive.pc, hotAt);
      return;
    }
    if (ppcLive.exit != ppcExitChain && ppcLive.exit != ppcExitGo) return;
    q32 pc = ppcLive.pc;
    entry = ppcJitEntry(pc);
    if (!entry && ppcHeatUp(ppcJitHeat[indexOf(pc)], hotAt)) {
      unsigned before = generation;
      entry = ppcTranslateHot(pc);
      if (before != generation) ppcLive.site = nullptr;   // its block is gone
      if (__builtin_expect(ppcJitStalePC != 0, 0)) return;
    }
    if (entry && ppcLive.exit == ppcExitChain) ppcJitChain(ppcLive.site, pc);
    if (entry && ppcLive.exit == ppcExitGo && ppcLive.site) {   // from a site that predicts nothing yet
      auto it = blocks.find(pc);
      if (it != blocks.end()) {
        q8 *site = ppcLive.site;
        auto next = nextSite.find(site);
        const q8 *lastMiss = afterLeaf(site) ? leafMissStub : indirectStub;
        if (next == nextSite.end())
          predict(site, pc, static_cast<q8 *>(entry), site + Prediction::miss, lastMiss, 0xE9);
        else
          predict(site, pc, static_cast<q8 *>(entry), next->second, lastMiss, 0xE9);
        it->second.predicting.push_back(site);
      }
    }
  }
}

void ppcJitChain(q8 *site, q32 pc) {
  auto it = blocks.find(pc);
  if (!site || it == blocks.end()) return;
  q8 *entry = static_cast<q8 *>(entryAt[indexOf(pc)]);
  int32_t rel = int32_t(entry - (site + 5));
  site[0] = 0xE9;
  memcpy(site + 1, &rel, 4);
  it->second.incoming.push_back(site);
}

bool ppcJitHostFault(void *faultAddress, void *context) {
  if (!initOk || !context) return false;
  const greg_t *gregs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const q8 *at = reinterpret_cast<const q8 *>(gregs[REG_RIP]);
  if (at < cache + stubBytes || at >= cache + cacheUsed) return false;
  auto found = std::upper_bound(blockAtEntry.begin(), blockAtEntry.end(), at,
                                [](const q8 *a, const std::pair<const q8 *, q32> &e) { return a < e.first; });
  if (found == blockAtEntry.begin()) return false;
  --found;
  auto it = blocks.find(found->second);
  if (it == blocks.end() || it->second.entry != found->first) return false;   // dropped
  const Block &b = it->second;
  q32 offset = q32(at - b.entry);
  const HostSpot *first = b.spots(), *last = first + b.spotCount;
  const HostSpot *spot = std::upper_bound(first, last, offset, [](q32 o, const HostSpot &s) { return o < s.offset; });
  if (offset >= b.codeBytes || spot == first) return false;
  --spot;
  // The pool's host registers as the signal context numbers them.
  static constexpr int poolRegs[poolSize] = {REG_RBP, REG_R12, REG_R13, REG_R14, REG_R8,
                                             REG_R9,  REG_R10, REG_R11, REG_RSI, REG_RDI};
  for (int r = 0; r < 32; r++)
    if (b.hostOf[r] >= 0 && (spot->inHost >> r & 1)) ppcRegs.gpr[r] = q32(gregs[poolRegs[b.hostOf[r]]]);
  if (spot->constReg >= 0) ppcRegs.gpr[spot->constReg] = spot->constValue;
  ppcLive.c0 = longlong(gregs[REG_R15]);
  if (spot->cr0.kind >= FlagRecipe::result) ppcLive.c0 = cr0From(spot->cr0, ppcRegs.gpr);
  if (spot->ca.kind >= FlagRecipe::result) ppcLive.ca = caFrom(spot->ca, ppcRegs.gpr);
  ppcReportHostFault(spot->pc, q32(reinterpret_cast<uintptr_t>(faultAddress)));
  return true;
}

void ppcJitGlueChanged(q32 slot) {
  if (slot < ppcGlueSlots && slotsBound[slot]) ppcJitFlushAll();
}

void ppcJitDrop(q32 from, q32 to) {
  std::erase_if(refused, [&](q32 pc) { return from <= pc && pc < to; });
  if (!initOk || blocks.empty() || to <= from) return;
  std::vector<q32> doomed;
  auto collect = [&](const std::vector<q32> &starts) {
    for (q32 pc : starts) {
      if (blocks.at(pc).dependsOn(from, to)) doomed.push_back(pc);
    }
  };
  q32 firstPage = pageOf(from), lastPage = pageOf(to - 1);
  if (lastPage - firstPage + 1 > blocksOnPage.size()) {
    for (auto &[page, starts] : blocksOnPage)
      if (page >= firstPage && page <= lastPage) collect(starts);
  } else {
    for (q32 page = firstPage; page <= lastPage; page++) {
      auto on = blocksOnPage.find(page);
      if (on != blocksOnPage.end()) collect(on->second);
    }
  }
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  for (q32 pc : doomed) dropBlock(pc);
}
