// Reading a block: the region of words a block is translated from, what
// each word reads and writes, and which flag results are ever read.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitCommon.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace jit {

struct Uses {
  q32 reads, writes;   // GPR masks
};

// The GPRs that [fields] of [op] name.
inline q32 registersOf(q8 fields, const PpcOp &op) {
  return (fields & ppcFieldD ? 1u << op.d : 0) | (fields & ppcFieldA ? 1u << op.a : 0) |
         (fields & ppcFieldB ? 1u << op.b : 0);
}
inline Uses usesOf(const PpcOp &op) {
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

inline bool fallsThrough(q8 kind) { return !ppcEndsBlock(kind) || ppcIsConditional(kind); }
inline q32 targetOf(const Insn &i) { return i.pc + q32(i.op.imm / int32_t(sizeof(PpcOp)) * 4); }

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
  // Whether the word after [n] follows it straight: the next word in
  // memory, and reached by no branch, so that the two may be taken as one.
  bool joinsNext(size_t n) const {
    return n + 1 < count && items[n + 1].pc == items[n].pc + 4 && !items[n + 1].branchedTo;
  }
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
    if (m.op.kind != kindMcrxrCr0 || !code.joinsNext(n) || !code.joinsNext(n + 1)) return false;
    if (bc.op.kind == kindBcGt) return !cr0LiveOn(bc.pc, bc.pc + 4);
    if (bc.op.kind == kindBcNotGt) return !cr0LiveOn(bc.pc, targetOf(bc));
    return false;
  }
};

// Reads the region at [pc] (see Region), up to maxBlockWords words.
// Answers the first word found stale (see agreesWithRecord) when checking,
// else 0.
q32 readRegion(q32 pc, Region &r);
// How CR0 and CA follow from the GPRs at each word (see FlagRecipe).
void findFlagRecipes(Region &r);
// Which flag results of the region are ever read, and which words find them.
void findLiveFlags(Region &r);

}  // namespace jit
