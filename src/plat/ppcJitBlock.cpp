// The Translator (see ppcJitBlock.h, its rooms in ppcJitTranslator.h):
// the walk over one block's words, each emitted by its family, with its
// exits, slow paths and predicted branches after its straight line; the
// registers it holds, the constants it folds and its spots.
#define XBYAK_NO_EXCEPTION
#include "plat/ppcJitBlock.h"

#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitCommon.h"
#include "plat/ppcJitLeaf.h"
#include "plat/ppcJitLeafCopy.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitStubs.h"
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

// ---- Calls and exits --------------------------------------------------------
// The block's own registers the path wrote (the fixed ones stay in theirs).
void Translator::writeBack() {
  for (q32 m = path.dirty; m; m &= m - 1) {
    int r = std::countr_zero(m);
    write(x86Store(gpr(r), host(r)));
  }
}

// An exit to [target]; a glue call there goes through [bound] (see glueCall).
void Translator::exitChain(q32 target, const PpcLeafBinding &bound) {
  if (target == start) {   // a loop within the block: registers stay put
    keepHeld(start, path.dirty);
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

void Translator::exitChain(q32 target) { exitChain(target, bindingAt(target)); }

// Code falling out of the region at [pc] chains there, or steps a word
// left to the interpreter.
void Translator::exitFallingTo(q32 pc) {
  q32 k = (pc - start) / 4;
  if (k < maxRegionSpan && region.rejected.has(k) && !isGlue(pc)) exitStep(pc);
  else exitChain(pc);
}

void Translator::exitStep(q32 pc) {
  writeBack();
  write(x86StoreImm(field(exitPcAt), pc));
  write(x86Rel32(0xE9, g.getCurr(), stepStub));
}

void Translator::exitIndirect(Field target, q32 pc) {
  writeBack();
  keepHeld(pc, 0);   // failing, the interpreter runs the branch
  predicted(pc, target, predictStub);
}

// The leaf bound to the value the block loaded into the binder's
// register of the glue slot at [target], from what is known here; none
// when [target] is not glue, the slot has no binder or the value is not
// known.  A slot once bound makes later changes to it drop every block.
PpcLeafBinding Translator::bindingAt(q32 target) {
  if (!isGlue(target)) return {};
  q32 slot = (target - glueLow) / 4;
  const PpcGlueBinder &binder = ppcGlueBinders[slot];
  if (!binder.bind || !path.known[binder.reg].is) return {};
  slotsBound[slot] = true;
  return binder.bind(path.known[binder.reg].value);
}

// A call of the glue routine at [glue], registers written back and LR
// set: through the leaf [bound], when there is one, else through the stub.
void Translator::glueCall(q32 glue, const PpcLeafBinding &bound) {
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
  write(x86Load(edx, field(lrAt)));
  write(x86Store(field(lrAt), eax));
  bool heldChanged = false;
  for (int n = 0; n < fixedCount; n++)
    if ((changes.gprs >> fixedGprs[n] & 1) || (changes.hostRegs >> pool32[n].getIdx() & 1)) {
      write(x86Load(pool32[n], gpr(fixedGprs[n])));
      heldChanged |= std::find(std::begin(heldGprs), std::end(heldGprs), fixedGprs[n]) != std::end(heldGprs);
    }
  Mark unheld;
  if (heldChanged) checkHeld(unheld, ~0u);
  predicted(glue, field(lrAt), leafPredictStub);
  if (!ppcPlaceForward(g, declined)) failed = true;
  write(x86MovImm(edi, glue));
  write(x86Rel32(0xE9, g.getCurr(), glueStub));
  if (!heldChanged) return;
  place(unheld);
  write(x86MovImm(ecx, glue));
  write(x86Rel32(0xE9, g.getCurr(), leafUnheldStub));
}

// The indirect branch at [pc] to [target], registers written back (see Prediction).
void Translator::predicted(q32 pc, Field target, const q8 *unpredicted) {
  if (firstSiteCount == maxBlockWords) {   // cannot happen: one a word
    failed = true;
    return;
  }
  firstSites[firstSiteCount++] = {here(), pc, target, unpredicted};
  emitSite(pc, target, unpredicted);
}

void Translator::emitSite(q32 pc, Field target, const q8 *unpredicted) {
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

void Translator::emitLaterSites() {
  for (int n = 0; n < firstSiteCount; n++)
    for (int k = 0; k < Prediction::perSite - 1; k++) {
      laterSites[n * (Prediction::perSite - 1) + k] = here();
      emitSite(firstSites[n].pc, firstSites[n].target, firstSites[n].unpredicted);
    }
}

// The held registers not known here to have a base's room.
q32 Translator::unsureHeld() const {
  q32 unsure = 0;
  for (int r : heldGprs)
    if (path.room[r] < heldRoom) unsure |= 1u << r;
  return unsure;
}

void Translator::keepHeld(q32 pc, q32 toWrite) {
  if (!basesCheck()) return;
  q32 unsure = unsureHeld();
  if (!unsure) return;
  if (unheldCount == maxUnhelds) {   // cannot happen: a few exits a word
    failed = true;
    return;
  }
  Unheld &u = unhelds[unheldCount++];
  u = {{}, pc, toWrite};
  checkHeld(u.at, unsure);
}

// The held registers among [which] checked as bases, with a jump to [unheld] where one fails.
void Translator::checkHeld(Mark &unheld, q32 which) {
  if (!basesCheck()) return;
  for (int r : heldGprs)
    if (which >> r & 1) checkBase(host(r), unheld);
}

// A base's check of [value] in ecx (see baseLow), with a jump to [fail]
// where it fails; [knownAligned] when value is known aligned.
void Translator::checkBase(const Reg32 &value, Mark &fail, bool knownAligned) {
  write(x86Lea(ecx, {value.getIdx(), int32_t(0u - baseLow())}));
  if (!knownAligned) write(x86ShiftImm(shiftRor, ecx, 2));
  write(x86AluImm(aluCmp, ecx, knownAligned ? baseSpan() : baseLimit()));
  jae(fail);
}

void Translator::emitUnhelds() {
  for (int n = 0; n < unheldCount; n++) {
    place(unhelds[n].at);
    path.dirty = unhelds[n].toWrite;
    exitStep(unhelds[n].pc);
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
