// The arithmetic and logic: addi, ori, addic(.), andi., the sums and
// differences of two registers (addc, addco., subfco., subf, nego.), the
// products and the quotient (mullw, mullwo., divwo.), and/or/xor.,
// andc, nand, nor; CR0 from their results, and the overflow paths of the
// o-forms, out of line.
#define XBYAK_NO_EXCEPTION
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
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

// The arithmetic and logic with an immediate operand.
bool Translator::emitImmediate(const Insn &i) {
  const PpcOp &op = i.op;
  int d = op.d, a = op.a;
  int32_t imm = op.imm;
  switch (op.kind) {
    case kindAddi: binary(d, a, [&](const Reg32 &r) { write(x86AluImm(aluAdd, r, q32(imm))); }); return true;
    case kindOri:
      binary(d, a, [&](const Reg32 &r) {
        if (imm) write(x86AluImm(aluOr, r, q32(imm)));   // ori 0 is the code generator's move
      });
      return true;
    case kindAddic:
    case kindAddicRc: {
      Reg32 r = binary(d, a, [&](const Reg32 &r) {
        write(x86AluImm(aluAdd, r, q32(imm)));
        if (i.caLive) write(x86SetFlag(ccB, field(caAt)));
      });
      if (op.kind == kindAddicRc) recordCr0(r, i, flagsArith);
      return true;
    }
    case kindAndiRc: {
      Reg32 r = binary(d, a, [&](const Reg32 &r) { write(x86AluImm(aluAnd, r, q32(imm))); });
      recordCr0(r, i, flagsLogic);
      return true;
    }
    default: return false;
  }
}

// The sums and differences of two registers, and the negation.
bool Translator::emitArith(const Insn &i) {
  const PpcOp &op = i.op;
  int d = op.d, a = op.a, b = op.b;
  switch (op.kind) {
    case kindAddc:
    case kindAddcoRc: {
      Reg32 r = binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) {
        write(x86Alu(aluAdd, r, y));
        if (i.caLive) write(x86SetFlag(ccB, field(caAt)));
        if (op.kind == kindAddcoRc) setOv();
      });
      if (op.kind == kindAddcoRc) recordCr0(r, i, flagsArith);
      return true;
    }
    case kindSubfcoRc: {   // d = b - a, carrying as ~a + b + 1 does
      Reg32 x = get(a, ecx);
      load(eax, b);
      write(x86Alu(aluSub, eax, x));
      if (i.caLive) write(x86SetFlag(ccAe, field(caAt)));
      setOv();
      put(d, eax);
      recordCr0(eax, i, flagsArith);
      return true;
    }
    case kindSubf: subf(d, a, b); return true;
    case kindNegoRc:
      load(eax, a);
      write(x86Neg(eax));
      setOv();
      put(d, eax);
      recordCr0(eax, i, flagsArith);
      return true;
    default: return false;
  }
}

void Translator::subf(int d, int a, int b) {
  if (isCached(d) && d == b && d != a) {   // d -= a, in place
    write(x86Alu(aluSub, host(d), get(a, ecx)));
    return;
  }
  Reg32 x = get(a, ecx);
  load(eax, b);
  write(x86Alu(aluSub, eax, x));
  put(d, eax);
}

// The products and the quotient.
bool Translator::emitProduct(const Insn &i) {
  const PpcOp &op = i.op;
  int d = op.d, a = op.a, b = op.b;
  switch (op.kind) {
    case kindMullw:
      binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) { write(x86Imul(r, y)); });
      return true;
    case kindMullwoRc: {
      Reg32 r = binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) {
        write(x86Imul(r, y));
        setOv();
      });
      recordCr0(r, i, flagsProduct);
      return true;
    }
    case kindDivwoRc: divwo(i); return true;
    default: return false;
  }
}

// On overflow the quotient is the dividend (as the interpreter has it).
void Translator::divwo(const Insn &i) {
  Mark overflow, done;
  load(eax, i.op.a);
  load(ecx, i.op.b);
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
  put(i.op.d, eax);
  setCr0From(eax, i.cr0Live);
}

// The logic on two registers.
bool Translator::emitLogic(const Insn &i) {
  const PpcOp &op = i.op;
  int d = op.d, a = op.a, b = op.b;
  switch (op.kind) {
    case kindAndRc:
    case kindOrRc:
    case kindXorRc: {
      Reg32 r = binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) {
        write(x86Alu(op.kind == kindAndRc ? aluAnd : op.kind == kindOrRc ? aluOr : aluXor, r, y));
      });
      recordCr0(r, i, flagsLogic);
      return true;
    }
    case kindAndc: {
      load(ecx, b);
      write(x86Not(ecx));
      Reg32 into = isCached(d) ? host(d) : eax;
      load(into, a);
      write(x86Alu(aluAnd, into, ecx));
      put(d, into);
      return true;
    }
    case kindNand:
    case kindNor:
      binaryReg(d, a, b, [&](const Reg32 &r, const Reg32 &y) {
        write(x86Alu(op.kind == kindNand ? aluAnd : aluOr, r, y));
        write(x86Not(r));
      });
      return true;
    default: return false;
  }
}

void Translator::setCr0From(const Reg32 &result, bool live) {
  if (!live) return;
  write(x86Movsxd(r15, result));
  path.cr0Lazy = true;
}

void Translator::recordCr0(const Reg32 &result, const Insn &i, HostFlags kind) {
  if (!fusing) {
    setCr0From(result, i.cr0Live);
    return;
  }
  setCr0From(result, cr0After);   // a move: the flags stay
  if (cr0ForExit) recipe = {Cr0Recipe::result, result, result};
  fresh = kind;
  freshResult = result;
}

// From the host's overflow flag; SO is sticky, so it is written only on
// overflow, out of line, and a later read of it waits on no store.
void Translator::setOv() {
  if (overflowTesting) return;   // the test jumps on OF itself
  Cold *c = &added(colds, coldCount);
  jo(c->at);
  write(x86StoreByteImm(field(ovAt), 0));
  place(c->back);
}

// The overflow test at [n] (see Region::overflowTest): the o-form's host
// op and a jump on its OF, with XER's flags as mcrxr leaves them.
void Translator::overflowTest(size_t n) {
  const Insn &i = code[n], &bc = code[n + 2];
  overflowTesting = fusing = true;
  cr0After = cr0ForExit = false;
  emit(i);
  overflowTesting = fusing = false;
  fresh = flagsNone;
  path.inHost |= i.uses.writes & cached;
  path.dirty |= i.uses.writes & cached & ~fixedMask;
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
  path.cr0Lazy = false;
}

void Translator::emitColds() {
  for (int n = 0; n < coldCount; n++) {
    Cold *c = &colds[n];
    place(c->at);
    write(x86StoreByteImm(field(ovAt), 1));
    write(x86StoreByteImm(field(soAt), 1));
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

}  // namespace jit
