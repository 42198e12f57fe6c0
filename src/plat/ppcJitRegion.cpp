// Reading a block (see ppcJitRegion.h): the words reached from its start,
// and the passes over them that find how and where the flags are read.
#include "plat/ppcJitRegion.h"

#include "plat/lnxArena.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace jit {

namespace {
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

// How many of the last of [count] words make a constant not used yet: a
// lis (or li), then the add or or of its low half into its register, then
// the move of that register to CTR or LR for the branch after them; 0
// unless such a run, one word after the other and none branched to, ends
// the words.
size_t unfinishedConstant(const Insn *code, size_t count) {
  size_t n = count;
  int reg = -1;
  auto next = [&](auto fits) {   // the word before the run, when it fits and joins it
    if (n == 0) return false;
    const Insn &i = code[n - 1];
    bool joins = n == count || i.pc + 4 == code[n].pc;
    if (!joins || i.branchedTo || !fits(i.op)) return false;
    n--;
    return true;
  };
  auto sameReg = [&](int r) { return reg < 0 || r == reg; };
  if (next([](const PpcOp &op) { return op.kind == kindMtctr || op.kind == kindMtlr; })) reg = code[n].op.a;
  if (next([&](const PpcOp &op) {
        return (ppcAddsImmediate(op.kind) || op.kind == kindOri) && op.a == op.d && sameReg(op.d);
      }))
    reg = code[n].op.d;
  if (!next([&](const PpcOp &op) { return op.kind == kindLi && sameReg(op.d); })) return 0;
  return count - n;
}

}  // namespace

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
  // A region cut short by its size does not end in the making of a constant
  // whose use follows: the next block would start without the constant
  // known, its check of that base would fail every time, and its bctrl
  // would leave for the glue it could call.
  if (count == maxBlockWords)
    for (size_t n = unfinishedConstant(code, count); n > 0; n--) {
      q32 k = (code[--count].pc - pc) / 4;
      r.at[k] = -1;
      held.remove(k);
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
      bool overflowBc =
          r.code.joinsNext(n) && (r.code[n + 1].op.kind == kindBcGt || r.code[n + 1].op.kind == kindBcNotGt);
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

}  // namespace jit
