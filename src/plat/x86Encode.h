// x86-64 instruction bytes: one encoder for each form the block translator
// emits most (moves between host registers, immediates and the fields of
// the state at [rbx + disp], the ALU forms, shifts, tests), byte for byte as
// xbyak encodes it, since xbyak's general encoder costs a few hundred host
// instructions a move.  Each encoder answers one instruction's bytes; the
// translator writes them into its code at once (see BlockWriter::write).
// What the translator emits seldom it emits through xbyak itself.
#pragma once
#ifndef XBYAK_NO_EXCEPTION
#define XBYAK_NO_EXCEPTION
#endif
#include "mman/mmTypes.h"

#include <cstdint>
#include <cstring>
#include <xbyak/xbyak.h>

// The bytes of one instruction, gathered and then written at once.
struct X86Bytes {
  q8 b[48];   // room for the longest: an indirect branch's site
  int n = 0;
  void add(q8 x) { b[n++] = x; }
  void add32(q32 x) {
    memcpy(b + n, &x, 4);
    n += 4;
  }
};

// A memory operand [base + disp]: base a host register's index, or -1 for
// [disp] alone.
struct X86Mem {
  int base;
  int32_t disp;
};

// x86-64's condition codes (the low nibble of jcc, setcc and cmovcc), and
// an unconditional jump.
enum X86Cond { ccO, ccNo, ccB, ccAe, ccE, ccNe, ccBe, ccA, ccS, ccNs, ccP, ccNp, ccL, ccGe, ccLe, ccG, ccAlways = -1 };
// add, or, and, sub, xor, cmp: their ModRM extensions.
enum X86Alu { aluAdd = 0, aluOr = 1, aluAnd = 4, aluSub = 5, aluXor = 6, aluCmp = 7 };
// rol, ror, shl, shr, sar: their ModRM extensions.
enum X86Shift { shiftRol = 0, shiftRor = 1, shiftShl = 4, shiftShr = 5, shiftSar = 7 };

// ModRM, SIB and displacement for [m], with [reg] in ModRM's reg field.
inline void x86Address(X86Bytes &x, int reg, X86Mem m) {
  q8 r = q8((reg & 7) << 3);
  if (m.base < 0) {   // no base, no index: SIB with neither
    x.add(r | 4);
    x.add(0x25);
    x.add32(q32(m.disp));
    return;
  }
  int rm = m.base & 7;
  q8 mod = m.disp == 0 && rm != 5 ? 0x00 : m.disp >= -128 && m.disp <= 127 ? 0x40 : 0x80;
  x.add(mod | r | q8(rm));
  if (rm == 4) x.add(0x24);   // rsp and r12 as a base need a SIB
  if (mod == 0x40) x.add(q8(m.disp));
  if (mod == 0x80) x.add32(q32(m.disp));
}
// [prefix] [REX] [0F when escaped] opcode ModRM...: an operation between
// host register [reg] and memory; [byteReg] when reg is an 8-bit one
// that needs a REX to be named (spl, bpl, sil, dil).
inline X86Bytes x86MemOp(q8 prefix, q8 opcode, int reg, X86Mem m, bool byteReg, bool escaped = false) {
  X86Bytes x;
  if (prefix) x.add(prefix);
  q8 rex = q8((reg >= 8) << 2 | (m.base >= 8));
  if (rex || byteReg) x.add(0x40 | rex);
  if (escaped) x.add(0x0F);
  x.add(opcode);
  x86Address(x, reg, m);
  return x;
}
// An operation between host registers [reg] and [rm] (ModRM's fields,
// by index), 64 bits wide when [wide], escaped by 0F when [escaped].
inline X86Bytes x86RegOp(q8 opcode, int reg, int rm, bool wide, bool escaped = false) {
  X86Bytes x;
  if (q8 rex = q8((wide ? 8 : 0) | (reg >= 8) << 2 | (rm >= 8))) x.add(0x40 | rex);
  if (escaped) x.add(0x0F);
  x.add(opcode);
  x.add(q8(0xC0 | (reg & 7) << 3 | (rm & 7)));
  return x;
}
// mov dword or byte [m], imm ([opcode] C7 or C6, [width] 4 or 1).
inline X86Bytes x86StoreImmediate(q8 opcode, X86Mem m, q32 imm, int width) {
  X86Bytes x;
  x.add(opcode);
  x86Address(x, 0, m);
  if (width == 4) x.add32(imm);
  else x.add(q8(imm));
  return x;
}

// ---- Moves --------------------------------------------------------------------
inline X86Bytes x86Load(const Xbyak::Reg32 &into, X86Mem m) { return x86MemOp(0, 0x8B, into.getIdx(), m, false); }   // mov into, [m]
inline X86Bytes x86Store(X86Mem m, const Xbyak::Reg32 &from) { return x86MemOp(0, 0x89, from.getIdx(), m, false); }   // mov [m], from
inline X86Bytes x86StoreImm(X86Mem m, q32 imm) { return x86StoreImmediate(0xC7, m, imm, 4); }   // mov dword [m], imm
inline X86Bytes x86StoreByteImm(X86Mem m, q8 imm) { return x86StoreImmediate(0xC6, m, imm, 1); }   // mov byte [m], imm
inline X86Bytes x86StoreByteReg(X86Mem m, const Xbyak::Reg8 &from) {   // mov byte [m], from
  return x86MemOp(0, 0x88, from.getIdx(), m, from.getIdx() >= 4);
}
inline X86Bytes x86LoadByte(const Xbyak::Reg32 &into, X86Mem m) {   // movzx into, byte [m]
  return x86MemOp(0, 0xB6, into.getIdx(), m, false, true);
}
inline X86Bytes x86StoreWordZero(X86Mem m) {   // mov word [m], 0
  X86Bytes x;
  x.add(0x66);
  x.add(0xC7);
  x86Address(x, 0, m);
  x.add(0);
  x.add(0);
  return x;
}
inline X86Bytes x86MovReg(const Xbyak::Reg32 &to, const Xbyak::Reg32 &from) {   // mov to, from
  return x86RegOp(0x89, from.getIdx(), to.getIdx(), false);
}
inline X86Bytes x86MovImm(const Xbyak::Reg32 &to, q32 imm) {   // mov to, imm
  X86Bytes x;
  if (to.getIdx() >= 8) x.add(0x41);
  x.add(q8(0xB8 | (to.getIdx() & 7)));
  x.add32(imm);
  return x;
}
// mov [to], imm: in 32 bits where the value is one zero-extended,
// sign-extended from 32 where it is that.
inline X86Bytes x86MovImm64(const Xbyak::Reg64 &to, ulonglong imm) {
  X86Bytes x;
  int r = to.getIdx();
  if (imm >> 32 == 0) {
    if (r >= 8) x.add(0x41);
    x.add(q8(0xB8 | (r & 7)));
    x.add32(q32(imm));
  } else if (longlong(imm) == int32_t(imm)) {
    x.add(q8(0x48 | (r >= 8)));
    x.add(0xC7);
    x.add(q8(0xC0 | (r & 7)));
    x.add32(q32(imm));
  } else {
    x.add(q8(0x48 | (r >= 8)));
    x.add(q8(0xB8 | (r & 7)));
    x.add32(q32(imm));
    x.add32(q32(imm >> 32));
  }
  return x;
}
inline X86Bytes x86Movsxd(const Xbyak::Reg64 &to, const Xbyak::Reg32 &from) {   // movsxd to, from
  return x86RegOp(0x63, to.getIdx(), from.getIdx(), true);
}
inline X86Bytes x86Cmov(X86Cond c, const Xbyak::Reg32 &to, const Xbyak::Reg32 &from) {   // cmovcc to, from
  return x86RegOp(q8(0x40 | c), to.getIdx(), from.getIdx(), false, true);
}
inline X86Bytes x86Lea(const Xbyak::Reg32 &into, X86Mem m) { return x86MemOp(0, 0x8D, into.getIdx(), m, false); }   // lea into, [m]
// lea into, [base + index * scale] (scale 2, 4 or 8; base neither rbp nor r13)
inline X86Bytes x86LeaScaled(const Xbyak::Reg32 &into, const Xbyak::Reg32 &base, const Xbyak::Reg32 &index,
                             int scale) {
  X86Bytes x;
  int r = into.getIdx(), b = base.getIdx(), i = index.getIdx();
  if (q8 rex = q8((r >= 8) << 2 | (i >= 8) << 1 | (b >= 8))) x.add(0x40 | rex);
  x.add(0x8D);
  x.add(q8((r & 7) << 3 | 4));
  x.add(q8((scale == 2 ? 1 : scale == 4 ? 2 : 3) << 6 | (i & 7) << 3 | (b & 7)));
  return x;
}

// ---- Arithmetic, tests and flags ---------------------------------------------------
// [ext] of [r] and [imm]: a sign-extended imm8 where it fits, else imm32,
// in eax's own form.
inline X86Bytes x86AluImm(X86Alu ext, const Xbyak::Reg &r, q32 imm) {
  X86Bytes x;
  bool small = imm >= 0xFFFFFF80u || imm <= 0x7F;
  if (q8 rex = q8((r.isBit(64) ? 8 : 0) | (r.getIdx() >= 8))) x.add(0x40 | rex);
  if (!small && r.getIdx() == 0) {
    x.add(q8(ext << 3 | 5));
  } else {
    x.add(small ? 0x83 : 0x81);
    x.add(q8(0xC0 | ext << 3 | (r.getIdx() & 7)));
  }
  if (small) x.add(q8(imm)); else x.add32(imm);
  return x;
}
// [ext] of [to] and [from]: as wide as [to].
inline X86Bytes x86Alu(X86Alu ext, const Xbyak::Reg &to, const Xbyak::Reg &from) {
  return x86RegOp(q8(ext << 3 | 1), from.getIdx(), to.getIdx(), to.isBit(64));
}
inline X86Bytes x86AluMem(X86Alu ext, X86Mem m, q32 imm) {   // op dword [m], imm
  X86Bytes x;
  bool small = imm >= 0xFFFFFF80u || imm <= 0x7F;
  x.add(small ? 0x83 : 0x81);
  x86Address(x, ext, m);
  if (small) x.add(q8(imm)); else x.add32(imm);
  return x;
}
// [ext] of [r] by [n] (not 0).
inline X86Bytes x86ShiftImm(X86Shift ext, const Xbyak::Reg32 &r, int n) {
  X86Bytes x;
  if (r.getIdx() >= 8) x.add(0x41);
  x.add(n == 1 ? 0xD1 : 0xC1);
  x.add(q8(0xC0 | ext << 3 | (r.getIdx() & 7)));
  if (n != 1) x.add(q8(n));
  return x;
}
inline X86Bytes x86Test(const Xbyak::Reg &a, const Xbyak::Reg &b) { return x86RegOp(0x85, b.getIdx(), a.getIdx(), a.isBit(64)); }
inline X86Bytes x86TestImm(const Xbyak::Reg32 &r, q32 imm) {   // test r, imm32
  X86Bytes x;
  if (r.getIdx() == 0) {
    x.add(0xA9);
  } else {
    if (r.getIdx() >= 8) x.add(0x41);
    x.add(0xF7);
    x.add(q8(0xC0 | (r.getIdx() & 7)));
  }
  x.add32(imm);
  return x;
}
inline X86Bytes x86TestMem(X86Mem m, q32 imm) {   // test dword [m], imm32
  X86Bytes x;
  x.add(0xF7);
  x86Address(x, 0, m);
  x.add32(imm);
  return x;
}
inline X86Bytes x86CmpByteMem(X86Mem m, q8 imm) {   // cmp byte [m], imm8
  X86Bytes x;
  x.add(0x80);
  x86Address(x, aluCmp, m);
  x.add(imm);
  return x;
}
inline X86Bytes x86SetFlag(X86Cond c, X86Mem m) {   // setcc byte [m]
  X86Bytes x;
  x.add(0x0F);
  x.add(q8(0x90 | c));
  x86Address(x, 0, m);
  return x;
}
inline X86Bytes x86Imul(const Xbyak::Reg32 &to, const Xbyak::Reg32 &from) {
  return x86RegOp(0xAF, to.getIdx(), from.getIdx(), false, true);
}
inline X86Bytes x86Neg(const Xbyak::Reg32 &r) { return x86RegOp(0xF7, 3, r.getIdx(), false); }
inline X86Bytes x86Not(const Xbyak::Reg32 &r) { return x86RegOp(0xF7, 2, r.getIdx(), false); }

// ---- Calls and jumps to fixed places ----------------------------------------------
// call (E8) or jmp (E9) rel32 from an instruction at [at] to [to].
inline X86Bytes x86Rel32(q8 opcode, const q8 *at, const q8 *to) {
  X86Bytes x;
  x.add(opcode);
  x.add32(q32(int32_t(to - (at + 5))));
  return x;
}
