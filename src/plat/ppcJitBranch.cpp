// The compares and branches: cmpw(i), cmplw(i) into CR0 (lazy in r15, or
// fused with the bc after them as a host compare) or another CR field;
// b, bl, bc on a CR bit, blr, bctr, bctrl; a branch within the region to
// its label, else an exit emitted after the straight-line code.
#define XBYAK_NO_EXCEPTION
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitCommon.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitStubs.h"
#include "plat/ppcJitTranslator.h"
#include "plat/ppcJitWriter.h"
#include "plat/x86Encode.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <xbyak/xbyak.h>

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

bool Translator::emitCompare(const PpcOp &op) {
  switch (op.kind) {
    case kindCmpwiCr0: compareCr0(op, true, false); return true;
    case kindCmplwiCr0: compareCr0(op, false, false); return true;
    case kindCmpwCr0: compareCr0(op, true, true); return true;
    case kindCmplwCr0: compareCr0(op, false, true); return true;
    case kindCmpwi: compareField(op, true, false); return true;
    case kindCmplwi: compareField(op, false, false); return true;
    case kindCmpw: compareField(op, true, true); return true;
    case kindCmplw: compareField(op, false, true); return true;
    default: return false;
  }
}

void Translator::compareField(const PpcOp &op, bool isSigned, bool withReg) {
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
  write(x86LoadByte(edx, field(soAt)));
  write(x86Alu(aluOr, ecx, edx));
  write(x86ShiftImm(shiftShl, ecx, op.d));
  write(x86Load(edx, field(crAt)));
  write(x86AluImm(aluAnd, edx, ~(15u << op.d)));
  write(x86Alu(aluOr, edx, ecx));
  write(x86Store(field(crAt), edx));
}

// CR0: the difference as a 64-bit value, signed or unsigned; fused with
// the bc after it, a host compare, or when CR0 outlives the bc that
// difference, whose flags the bc reads (it never overflows 64 bits).
void Translator::compareCr0(const PpcOp &op, bool isSigned, bool withReg) {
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

void Translator::compareCr0Lazy(const PpcOp &op, bool isSigned, bool withReg) {
  Reg32 x = get(op.a, eax);
  if (isSigned) write(x86Movsxd(r15, x)); else write(x86MovReg(r15d, x));
  if (withReg) {
    Reg32 y = get(op.b, ecx);
    if (isSigned) write(x86Movsxd(rcx, y)); else write(x86MovReg(ecx, y));
    write(x86Alu(aluSub, r15, rcx));
  } else {
    subFromCr0(op.imm, isSigned);
  }
  path.cr0Lazy = true;
}

// r15 -= the compare's immediate, sign- or zero-extended: one sub with
// the imm32 wherever its sign extension is the value.
void Translator::subFromCr0(int32_t imm, bool isSigned) {
  if (isSigned || imm >= 0) {
    write(x86AluImm(aluSub, r15, q32(imm)));
    return;
  }
  write(x86MovImm(ecx, q32(imm)));
  write(x86Alu(aluSub, r15, rcx));
}

bool Translator::emitBranch(const Insn &i) {
  switch (i.op.kind) {
    case kindB: jumpTo(i.pc, targetOf(i)); return true;
    case kindBl:
      write(x86StoreImm(field(lrAt), i.pc + 4));
      path.lr = {true, i.pc + 4};   // as track() leaves it: a label it jumps to knows that LR
      jumpTo(i.pc, targetOf(i));
      return true;
    case kindBcTrue: case kindBcFalse: case kindBcLt: case kindBcGt: case kindBcEq:
    case kindBcSo: case kindBcNotLt: case kindBcNotGt: case kindBcNotEq: case kindBcNotSo:
      conditional(i);
      return true;
    case kindBlr:
      if (knownTarget(path.lr)) exitChain(path.lr.value);
      else exitIndirect(field(lrAt), i.pc);
      return true;
    case kindBctr:
      if (knownTarget(path.ctr)) exitChain(path.ctr.value);
      else exitIndirect(field(ctrAt), i.pc);
      return true;
    case kindBctrl: bctrl(i); return true;
    default: return false;
  }
}

void Translator::bctrl(const Insn &i) {
  if (knownTarget(path.ctr)) {
    write(x86StoreImm(field(lrAt), i.pc + 4));
    exitChain(path.ctr.value);
    return;
  }
  write(x86StoreImm(field(lrAt), i.pc + 4));
  writeBack();
  keepHeld(i.pc, 0);
  predicted(i.pc, field(ctrAt), predictStub);
}

void Translator::conditional(const Insn &i) {
  TagTest t = tagTest;
  tagTest = {};
  bool onTag = t.reg >= 0 && t.pc == i.pc && ppcIsCr0Branch(i.op.kind) && ppcFactsOf(i.op.kind).cr0Bit == 2;
  bool takenZero = ppcTakenWhenSet(i.op.kind);   // beq: the bits are zero where it branches
  q32 roomWas = onTag ? path.room[t.reg] : 0, alignedRoomWas = onTag ? path.alignedRoom[t.reg] : 0, alignedWas = path.aligned;
  if (onTag) learnTag(t.reg, t.mask, takenZero);
  Mark &taken = landing(i.pc, targetOf(i));
  if (onTag) {
    path.room[t.reg] = roomWas;
    path.alignedRoom[t.reg] = alignedRoomWas;
    path.aligned = alignedWas;
    learnTag(t.reg, t.mask, !takenZero);
  }
  if (i.op.kind == kindBcTrue || i.op.kind == kindBcFalse) {
    write(x86TestMem(field(crAt), 1u << i.op.a));
    if (i.op.kind == kindBcTrue) jnz(taken); else jz(taken);
  } else {
    branchCr0(i, taken);
  }
}

// A bc on a CR0 bit: jumps to [taken] when the branch is taken.
void Translator::branchCr0(const Insn &i, Mark &taken) {
  static const q32 masks[] = {0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u};
  int bit = ppcFactsOf(i.op.kind).cr0Bit;
  bool whenSet = ppcTakenWhenSet(i.op.kind);
  if (fresh != flagsNone) {
    branchOnFresh(bit, whenSet, taken);
    return;
  }
  Mark lazy, notTaken;
  if (!path.cr0Lazy) {
    write(x86MovImm64(rax, ppcCrBits));
    write(x86Alu(aluCmp, r15, rax));
    jne(lazy);
    write(x86TestMem(field(crAt), masks[bit]));
    if (whenSet) jnz(taken); else jz(taken);
    jmp(notTaken);
  }
  place(lazy);
  if (bit == 3) {
    write(x86CmpByteMem(field(soAt), 0));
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

bool Translator::fusable(size_t n) const {
  if (!code.joinsNext(n)) return false;
  const Insn &i = code[n], &next = code[n + 1];
  if (!ppcIsCr0Branch(next.op.kind) || ppcFactsOf(next.op.kind).cr0Bit == 3) return false;   // SO
  return ppcWritesCr0(i.op.kind) && i.op.kind != kindDivwoRc;
}

// The fused bc on CR0 bit [bit] (LT, GT, EQ): to [taken] when the bit is [whenSet].
void Translator::branchOnFresh(int bit, bool whenSet, Mark &taken) {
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

void Translator::emitRecipe(const Cr0Recipe &c) {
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

// A branch to [target]: a jump within the region (or back to its start,
// with the registers kept), else an exit.
void Translator::jumpTo(q32 from, q32 target) {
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
Mark &Translator::landing(q32 from, q32 target) {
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
  l->dirty = path.dirty;
  for (size_t k = 0; k < std::size(heldGprs); k++) l->held[k] = path.room[heldGprs[k]];
  recipe = Cr0Recipe{};
  return l->at;
}

void Translator::emitLaters() {
  for (int n = 0; n < laterCount; n++) {
    Later *l = &laters[n];
    place(l->at);
    emitRecipe(l->cr0);
    if (l->label >= 0) {
      jmp(labels[l->label]);
      continue;
    }
    spotPc = l->from;
    path.dirty = l->dirty;
    for (size_t k = 0; k < std::size(heldGprs); k++) path.room[heldGprs[k]] = l->held[k];
    exitChain(l->target, l->bound);
  }
}

}  // namespace jit
