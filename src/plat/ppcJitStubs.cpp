// The shared stubs, emitted once at the cache's start (see ppcJitStubs.h).
#define XBYAK_NO_EXCEPTION
#include "plat/ppcJitStubs.h"

#include "plat/ppcDecoded.h"
#include "plat/ppcJit.h"
#include "plat/ppcJitCommon.h"

#include <cstddef>
#include <cstring>
#include <xbyak/xbyak.h>

PPC_PRIVATE q8 *jit::chainStub, *jit::stepStub, *jit::indirectStub, *jit::glueStub, *jit::glueCallStub,
    *jit::leafAnsweredStub, *jit::materialiseStub, *jit::predictStub, *jit::leafPredictStub, *jit::leafMissStub,
    *jit::leafUnheldStub, *jit::interpreterGlueStub, *jit::epilogue;
PPC_PRIVATE void (*jit::enterCode)(void *entry);

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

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
  g.sub(index, ppcRecords.codeLow);
  g.ror(index, 2);
  g.cmp(index, ppcRecords.codeSpan / 4);
  g.jae(outside);
}

// The labels that one stub jumps to inside another.
struct StubLabels {
  Label spilled, restore;   // the epilogue past its spill, and past CR0's store too
  Label inRange, glue;      // the lookup of a target's word index in edx, and of glue slot edx
  Label plain, leafBad, unheld;   // a glue routine with no leaf, a leaf's fault, a frame no block takes
};

// enterCode(entry): saves what the C caller keeps, sets rbx and r15.
void emitEnter(CodeGenerator &g) {
  enterCode = reinterpret_cast<void (*)(void *)>(const_cast<q8 *>(g.getCurr()));
  g.push(rbx); g.push(rbp); g.push(r12); g.push(r13); g.push(r14); g.push(r15);
  g.sub(rsp, 8);
  g.mov(rbx, reinterpret_cast<uintptr_t>(&ppcRegs));
  g.mov(r15, liveC0());
  fillFixed(g);
  g.jmp(rdi);
}

// Leaving translated code: the fixed registers written back, unless that
// was done already (at a glue call: a leaf may have used their host ones).
void emitEpilogue(CodeGenerator &g, StubLabels &to) {
  epilogue = const_cast<q8 *>(g.getCurr());
  spillFixed(g);
  g.L(to.spilled);
  g.mov(liveC0(), r15);
  g.L(to.restore);
  g.add(rsp, 8);
  g.pop(r15); g.pop(r14); g.pop(r13); g.pop(r12); g.pop(rbp); g.pop(rbx);
  g.ret();
}

// A chain exit, whose return address points at the target pc, and a step
// exit, livePc set.
void emitChainAndStep(CodeGenerator &g) {
  chainStub = const_cast<q8 *>(g.getCurr());
  g.pop(rax);
  g.mov(ecx, dword[rax]);
  g.mov(livePc(), ecx);
  g.sub(rax, 5);
  g.mov(liveSite(), rax);
  g.mov(liveExit(), ppcExitChain);
  g.jmp(epilogue);
  stepStub = const_cast<q8 *>(g.getCurr());
  g.mov(liveExit(), ppcExitStep);
  g.jmp(epilogue);
}

// A glue routine at edi, registers written back (the fixed ones too)
// and LR set: called from here, at the block's aligned stack, and on at
// the block of the pc it leaves, entered as a new run would be (the
// routine may have dropped every block, but not these stubs), or a glued
// exit when there is none; when the routine did not return to its pc,
// ppcState.exit says why and the run ends.  The glue pc stays in ebp,
// free while the fixed registers stand in ppcRegs.
void emitGlueStub(CodeGenerator &g, StubLabels &to) {
  glueStub = const_cast<q8 *>(g.getCurr());
  Label left, glued;
  g.mov(liveC0(), r15);
  g.mov(ebp, edi);
  g.mov(rax, reinterpret_cast<uintptr_t>(&ppcCallGlueFromCode));
  g.call(rax);
  g.test(al, al);
  g.jz(left);
  g.mov(eax, dword[rbx + nextPcAt]);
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
  g.jmp(to.restore);
}

// The interpreter's own glue call, entered as a block is, with the glue
// pc in livePc: through glueStub, so that every routine runs at the one
// host stack depth whichever way it was reached.
void emitInterpreterGlue(CodeGenerator &g) {
  interpreterGlueStub = const_cast<q8 *>(g.getCurr());
  g.mov(edi, livePc());
  g.jmp(glueStub);
}

// An indirect branch to eax from the branch at ecx, registers written back:
// into the target's block, a glue call, a go exit, or a step at the branch
// for a target outside the code range.
void emitIndirect(CodeGenerator &g, StubLabels &to) {
  indirectStub = const_cast<q8 *>(g.getCurr());
  Label miss, bad;
  emitCodeIndex(g, edx, eax, bad);
  g.L(to.inRange);   // edx: the target's word index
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
  g.jb(to.glue);
  g.mov(livePc(), eax);
  g.mov(liveExit(), ppcExitGo);
  g.jmp(epilogue);
  g.L(bad);   // the interpreter reports the fault at the branch
  g.mov(livePc(), ecx);
  g.jmp(stepStub);
}

// A call of the glue routine at eax, the block's registers written
// back and LR set: its leaf first, when it has one.  The fixed
// registers are written back here, their host ones free from then on,
// and the stack is aligned for a call.
void emitGlueCall(CodeGenerator &g, StubLabels &to) {
  glueCallStub = const_cast<q8 *>(g.getCurr());
  g.mov(edx, eax);
  g.sub(edx, ppcGlueFirstPC());
  g.shr(edx, 2);
  g.L(to.glue);
  spillFixed(g);
  g.mov(ebp, eax);
  g.mov(rsi, reinterpret_cast<uintptr_t>(ppcGlueLeaves));
  g.mov(rsi, qword[rsi + rdx * 8]);
  g.test(rsi, rsi);
  g.jz(to.plain);
  g.mov(rdi, rbx);
  g.call(rsi);
  g.test(eax, eax);
  g.jz(to.plain);
}

// A leaf of the glue at ebp answered eax, the registers in ppcRegs:
// on to it as after a blr, when it lies in the code range; else the
// leaf broke its rules, a fault at the glue (the routine must not run
// after its leaf acted).
void emitLeafAnswered(CodeGenerator &g, StubLabels &to) {
  leafAnsweredStub = const_cast<q8 *>(g.getCurr());
  emitCodeIndex(g, edx, eax, to.leafBad);
  g.mov(regsLr(), eax);
  g.mov(ecx, ebp);
  fillFixed(g);
  emitHeldCheck(g, to.unheld);
  g.jmp(to.inRange);
  // The leaf left the frame register where no block may start
  // with it: on at eax in the interpreter, LR set to it.
  g.L(to.unheld);
  g.mov(livePc(), eax);
  g.mov(liveSite(), 0);
  g.mov(liveExit(), ppcExitGo);
  g.jmp(to.spilled);
  // The same after a leaf the block called itself (see
  // Translator::glueCall): LR as it was in edx, the glue's pc in ecx.
  leafUnheldStub = const_cast<q8 *>(g.getCurr());
  g.mov(regsLr(), edx);
  g.mov(ebp, ecx);
  emitCodeIndex(g, edx, eax, to.leafBad);
  g.mov(regsLr(), eax);
  g.jmp(to.unheld);
}

// The site after a leaf whose answer eax it does not predict (see
// Translator::glueCall), LR already set to it and the fixed registers
// in theirs and in ppcRegs: on as after a blr when it lies in the code
// range, else the leaf's fault at the glue's pc in ecx, LR as it was
// back from edx.  Unpredicted, the site leaves as a go exit with the
// site, as predictStub does, or faults.
void emitLeafSites(CodeGenerator &g, StubLabels &to) {
  leafMissStub = const_cast<q8 *>(g.getCurr());
  Label missBad;
  g.mov(edi, edx);
  emitCodeIndex(g, edx, eax, missBad);
  g.jmp(to.inRange);
  g.L(missBad);
  g.mov(regsLr(), edi);
  g.mov(ebp, ecx);
  g.jmp(to.leafBad);
  leafPredictStub = const_cast<q8 *>(g.getCurr());
  g.pop(rsi);   // the fixed registers stand in ppcRegs: their host ones are free
  g.mov(regsLr(), edx);
  g.mov(ebp, ecx);
  emitCodeIndex(g, edx, eax, to.leafBad);
  g.mov(regsLr(), eax);
  g.sub(rsi, Prediction::bytes);
  g.mov(liveSite(), rsi);
  g.mov(livePc(), eax);
  g.mov(liveExit(), ppcExitGo);
  g.jmp(to.spilled);
}

// A leaf's answer outside the code range, a fault at the glue's pc in
// ebp; and a glue routine with no leaf, or whose leaf declined, at ebp.
void emitLeafFaultAndPlain(CodeGenerator &g, StubLabels &to) {
  g.L(to.leafBad);
  g.mov(livePc(), ebp);
  g.mov(liveAddress(), eax);
  g.mov(liveExit(), ppcExitLeafFault);
  g.jmp(to.spilled);
  g.L(to.plain);
  g.mov(edi, ebp);
  g.jmp(glueStub);
}

// CR0 into CR's bits, when it is lazy; uses rax, rcx, rdx.
void emitMaterialise(CodeGenerator &g) {
  materialiseStub = const_cast<q8 *>(g.getCurr());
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
void emitPredict(CodeGenerator &g) {
  predictStub = const_cast<q8 *>(g.getCurr());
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

void emitStubs() {
  encodeFixedMoves();
  Gen g(stubBytes, cache);
  StubLabels labels;
  emitEnter(g);
  emitEpilogue(g, labels);
  emitChainAndStep(g);
  emitGlueStub(g, labels);
  emitInterpreterGlue(g);
  emitIndirect(g, labels);
  emitGlueCall(g, labels);
  emitLeafAnswered(g, labels);
  emitLeafSites(g, labels);
  emitLeafFaultAndPlain(g, labels);
  emitMaterialise(g);
  emitPredict(g);
  g.ready();
  memset(cache + g.getSize(), trapByte, stubBytes - g.getSize());
  cacheUsed = stubBytes;
}

}  // namespace jit
