// The Translator (see ppcJitBlock.h, its rooms in ppcJitTranslator.h):
// the walk over one block's words, each emitted by its family, with its
// exits, slow paths and predicted branches after its straight line; the
// registers it holds, the constants it folds and its spots.
#define XBYAK_NO_EXCEPTION
#include "plat/ppcJitBlock.h"

#include "plat/ppcDecoded.h"
#include "plat/ppcJitTranslator.h"
#include "plat/ppcJitWriter.h"
#include "plat/x86Encode.h"
#include "stack/flavour.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <xbyak/xbyak.h>

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

namespace {

// The block being translated writes its spots here, memory that stays in
// the processor's caches from block to block, and they are copied into the
// store at once when it is done: written a field at a time straight into
// the store, the spots' stores waited on lines in no cache yet, most of
// the translator's time at threshold 1.
PPC_PRIVATE HostSpot madeSpots[maxSpots];
PPC_PRIVATE LabelFacts labelFacts[maxBlockWords];
// Each word adds at most one of each (a load or store its check, a
// branch its exit, an o-form its overflow path).
PPC_PRIVATE Slow madeSlows[maxBlockWords];
PPC_PRIVATE Later madeLaters[maxBlockWords];
PPC_PRIVATE Cold madeColds[maxBlockWords];
PPC_PRIVATE Mark madeLabels[maxBlockWords];
// Set as each is added: kept here rather than in the Translator, which
// would otherwise start every block by clearing their marks.
PPC_PRIVATE Unheld madeUnhelds[maxUnhelds];

}  // namespace

Translator::Translator(Gen &gen, const Region &r)
    : BlockWriter(gen), start(r.start), region(r), code(r.code), atLabel(labelFacts), labels(madeLabels),
      slows(madeSlows), laters(madeLaters), colds(madeColds), unhelds(madeUnhelds), spots(madeSpots) {
  std::fill_n(labels, code.size(), Mark{});
}

// Which GPRs live in host registers: those used at least twice, or, in a
// block that loops to its own start (loading and writing back once for
// many rounds), every one used.
void Translator::allocate() {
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

void Translator::translate() {
  allocate();
  q32 needed = neededOnEntry();
  for (q32 m = cached & needed & ~fixedMask; m; m &= m - 1) {
    int r = std::countr_zero(m);
    write(x86Load(host(r), gpr(r)));
  }
  place(body);
  path.inHost = (needed & cached) | fixedMask;
  path.dirty = region.loopsToStart ? written & cached & ~fixedMask : 0;
  for (size_t n = 0; n < code.size(); n++) atLabel[n].seen = false;
  if (basesCheck())
    for (int r : heldGprs) path.room[r] = path.alignedRoom[r] = heldRoom;   // as every way into a block leaves them
  bool fallsIn = true;
  for (size_t n = 0; n < code.size(); n++) {
    const Insn &i = code[n];
    if (i.branchedTo) {
      place(labels[n]);
      enterLabel(n, fallsIn);
    }
    addSpot(i.pc, path.inHost, unmoved, i.cr0From, i.caFrom);
    unmoved = {};
    spotPc = i.pc;
    if (region.overflowTest(n)) {
      overflowTest(n);
      for (size_t k = n; k < n + 3; k++) {
        track(code[k]);
        path.inHost |= code[k].uses.writes & cached;
        path.dirty |= code[k].uses.writes & cached & ~fixedMask;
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
    constantDies = foldedValue(i.op, value) && constantDiesAfter(n, value);
    emit(i);
    fusing = false;
    constantDies = false;
    track(i);
    path.inHost |= i.uses.writes & cached;
    path.dirty |= i.uses.writes & cached & ~fixedMask;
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

// The GPRs whose values on entry the region may need: read before they
// are written on some path, or written back by an exit before then.
// A region that loops back to its start needs all it caches.
q32 Translator::neededOnEntry() {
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

void Translator::addSpot(q32 pc, q32 held, Unmoved constant, const FlagRecipe &cr0, const FlagRecipe &ca) {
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

// Emits code[n]'s host code: by family, each of which answers whether
// the kind is one of its own.
void Translator::emit(const Insn &i) {
  if (folded(i) || emitImmediate(i) || emitCompare(i.op) || emitAccess(i) || emitBranch(i) ||
      emitCrMove(i) || emitShift(i) || emitArith(i) || emitProduct(i) || emitLogic(i) || emitSpecial(i))
    return;
  vmAssert(!ppcIsTranslated(i.op.kind));   // a kind without its case here
}

// An immediate form whose register operand the block loaded itself: its
// result (and carry) are known now.
bool Translator::folded(const Insn &i) {
  const PpcOp &op = i.op;
  q32 value;
  if (!foldedValue(op, value)) return false;
  q32 a = path.known[op.a].value;
  moveConstant(op.d, value);
  if ((op.kind == kindAddic || op.kind == kindAddicRc) && i.caLive) write(x86StoreByteImm(field(caAt), q8(value < a)));
  if (op.kind == kindAddicRc && i.cr0Live) {
    write(x86MovImm64(r15, ulonglong(longlong(int32_t(value)))));
    path.cr0Lazy = true;
  }
  return true;
}

bool Translator::foldedValue(const PpcOp &op, q32 &value) const {
  return ppcKnownResult(op, path.known[op.a].is, path.known[op.a].value, value);
}

// A constant into [d], unless the next word uses it only as a constant
// and replaces it (lis before a load from the address or an addi): a
// host fault there finds it through its spot.
void Translator::moveConstant(int d, q32 value) {
  if (constantDies) {
    unmoved = {int8_t(d), value};
    return;
  }
  if (isCached(d)) write(x86MovImm(host(d), value)); else write(x86StoreImm(gpr(d), value));
}

// Whether the constant [value] that code[n] leaves in its d dies in the
// next word, which reads it only as known and writes d.
bool Translator::constantDiesAfter(size_t n, q32 value) const {
  if (!code.joinsNext(n)) return false;
  const Insn &i = code[n], &next = code[n + 1];
  const PpcOp &op = next.op;
  int d = i.op.d;
  if (op.a != d || op.d != d) return false;
  q32 result;
  if (ppcFactsOf(op.kind).reads & ppcFieldA && ppcKnownResult(op, true, value, result)) return true;
  switch (op.kind) {
    case kindLwz: return inFastRange(value + q32(op.imm), 4, false);
    case kindLhz: return inFastRange(value + q32(op.imm), 2, false);
    case kindLbz: return inFastRange(value + q32(op.imm), 1, false);
    default: return false;
  }
}

bool translateRegion(Gen &g, const Region &region, MadeBlock &made) {
  Translator t(g, region);
  t.translate();
  if (t.failed || t.waitingJumps) return false;
  made.spots = t.spots;
  made.spotCount = t.spotCount;
  std::copy(std::begin(t.hostOf), std::end(t.hostOf), made.hostOf);
  made.chainCount = t.firstSiteCount;
  for (int n = 0; n < t.firstSiteCount; n++) {
    made.chains[n][0] = t.firstSites[n].offset;
    for (int k = 0; k < Prediction::perSite - 1; k++) made.chains[n][k + 1] = t.laterSites[n * (Prediction::perSite - 1) + k];
  }
  return true;
}

}  // namespace jit
