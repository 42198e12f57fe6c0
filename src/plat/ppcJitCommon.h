// What every room of the block translator shares (ppcJit.cpp maps the
// rooms): its limits, how a block's words find the flags and where its host
// code stands for which word, the checks of a base, and the tables the
// rooms read.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"
#include "plat/ppcData.h"
#include "plat/ppcDecoded.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace jit {

constexpr size_t cacheBytes = 32u << 20;
constexpr size_t stubBytes = 4096;
constexpr size_t blockRoom = 64 * 1024;   // the most one block may need
// What the cache holds where no code stands: past a block's end, past the
// used part, the rest of the stubs' room.  0x06 (push es) is no instruction
// in 64-bit mode, so that a host jump to any of its bytes raises SIGILL,
// which the fault handler reports as the translator's fault
// (ppcJitHostFault).
constexpr q8 trapByte = 0x06;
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

extern bool checksDecoded;   // see ppcJitSetChecksDecoded
extern q8 *cache;
extern size_t cacheUsed;
extern void **entryAt;       // by word index: a block's entry, or null
// Glue slots whose leaf binder some block called (see Translator::bindingAt).
extern bool slotsBound[ppcGlueSlots];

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
// CR0's lazy form (see PpcFlags::c0) or CA, from the GPRs [gpr].
inline longlong cr0From(const FlagRecipe &f, const q32 *gpr) {
  if (f.kind == FlagRecipe::result) return int32_t(gpr[f.a]);
  q32 y = f.withReg ? gpr[f.b] : q32(f.imm);
  if (f.isSigned) return longlong(int32_t(gpr[f.a])) - int32_t(y);
  return longlong(gpr[f.a]) - longlong(y);
}
inline q8 caFrom(const FlagRecipe &f, const q32 *gpr) {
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

// Where the block being translated stands for which words: one for each
// word and one for each glue call, at most one for each exit.
constexpr int maxSpots = 3 * maxBlockWords;

inline q32 indexOf(q32 pc) { return (pc - ppcRecords.codeLow) / 4; }
// Whether the arena is large enough for checked bases (see checkedBase).
inline bool basesCheck() { return ppcData.arena.units[1] > 2 * baseRoom; }
// A base's check: its value aligned and baseRoom inside the arena's ends,
// which one unsigned compare finds: the value less baseLow(), rotated right
// by two (misaligned, its low bits come up above any limit), below
// baseLimit().  Known aligned, the value less baseLow() below baseSpan()
// is the same check.  The C form and the emitters below all use these.
inline q32 baseLow() { return ppcData.arena.low + baseRoom; }
inline q32 baseSpan() { return ppcData.arena.units[1] - 2 * baseRoom; }
inline q32 baseLimit() { return baseSpan() >> 2; }
// Whether [value] passes a base's check, as translated code finds it.
inline bool heldInRoom(q32 value) {
  q32 off = value - baseLow();
  return (off >> 2 | off << 30) < baseLimit();
}
inline bool heldRegistersInRoom() {
  if (!basesCheck()) return true;
  for (int r : heldGprs)
    if (!heldInRoom(ppcRegs.gpr[r])) return false;
  return true;
}
inline bool isCode(q32 pc) { return pc - ppcRecords.codeLow < ppcRecords.codeSpan && (pc & 3) == 0; }
// The glue window's first word, which ppcInit maps before the translator
// starts: ppcIsGluePC without its two calls, for the words translating reads.
extern q32 glueLow;
inline bool isGlue(q32 pc) { return pc - glueLow < ppcGlueWindowBytes && (pc & 3) == 0; }

}  // namespace jit
