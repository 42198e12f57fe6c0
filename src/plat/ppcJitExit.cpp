// The calls and exits: the GPRs written back, chain exits to another
// block, steps left to the interpreter, glue calls (through a bound leaf
// or the stub), the predicted indirect branches' sites, and the frame
// register's check before a block leaves for another.
#define XBYAK_NO_EXCEPTION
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

#include <algorithm>
#include <bit>
#include <iterator>
#include <xbyak/xbyak.h>

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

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

}  // namespace jit
