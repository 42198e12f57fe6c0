// The one-argument primitive glue's number leaves as translated code: the
// fast paths of Float and Double arithmetic and comparison, and of integer
// arithmetic within 64 bits, emitted into the block that calls the glue,
// with the state answeredBy leaves.
#define XBYAK_NO_EXCEPTION
#include "stack/glueFloatLeaf.h"

#include "mman/mmNewSpace.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"
#include "prim/prNumFloat.h"
#include "prim/prNumLarge.h"
#include "prim/prNumPrims.h"
#include "stack/flavour.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "tran/nmZone.h"

#include <cstddef>
#include <cstdint>
#include <xbyak/xbyak.h>

namespace {

using namespace Xbyak;
using namespace Xbyak::util;

// Jumps to [declined] are near ones: it lies past the whole leaf.
Address gpr(int r) { return dword[rbx + 4 * r]; }
// A word of the engine's own data: the engine is linked non-PIE, so its
// globals lie within reach of a 32-bit displacement.
Address global(const void *p) {
  vmAssert(uintptr_t(p) < 0x80000000u);
  return dword[const_cast<void *>(p)];
}
Address regsField(const q32 *field) {
  return dword[rbx + int32_t(reinterpret_cast<const char *>(field) - reinterpret_cast<const char *>(&ppcRegs))];
}

// The return into native code that the answer goes back to, into eax
// (the leaf declines any other).
void loadReturn(CodeGenerator &g, Label &declined) {
  g.mov(eax, gpr(regSuper));
  g.test(al, 3);
  g.jnz(declined, CodeGenerator::T_NEAR);
  g.cmp(eax, global(&minNZonePC));
  g.jb(declined, CodeGenerator::T_NEAR);
  g.cmp(eax, global(&maxNZonePC));
  g.ja(declined, CodeGenerator::T_NEAR);
}

// The value of the float [o] (its class in edx) into [value]; ecx, esi.
void loadOperand(CodeGenerator &g, const FloatFastPath &p, const Reg32 &o, const Xmm &value, Label &declined) {
  g.test(o, o);
  g.jz(declined, CodeGenerator::T_NEAR);
  g.cmp(dword[o.cvt64() + offsetof(otEntry, classOop)], edx);
  g.jne(declined, CodeGenerator::T_NEAR);
  g.mov(esi, dword[o.cvt64() + offsetof(otEntry, misc)]);
  g.and_(esi, p.flagMask);
  g.cmp(esi, p.flagValue);
  g.jne(declined, CodeGenerator::T_NEAR);
  g.mov(esi, dword[o.cvt64() + offsetof(otEntry, ptr)]);
  if (p.width == 8) g.movsd(value, ptr[rsi]);
  else g.movss(value, ptr[rsi]);
}

// Receiver into xmm0 and argument into xmm1, the class in edx.
void loadOperands(CodeGenerator &g, const FloatFastPath &p, Label &declined) {
  g.mov(edx, global(&sysOopRegistry));
  g.mov(edx, dword[rdx + 4 * p.classIndex]);
  g.mov(ecx, gpr(regRcvr));
  g.test(cl, 3);
  g.jnz(declined, CodeGenerator::T_NEAR);
  loadOperand(g, p, ecx, xmm0, declined);
  Label object, loaded;
  g.mov(ecx, gpr(regArg1));
  g.mov(esi, ecx);
  g.and_(esi, 3);
  g.jz(object);
  g.cmp(esi, 3);
  g.jne(declined, CodeGenerator::T_NEAR);
  g.sar(ecx, 2);
  if (p.width == 8) g.cvtsi2sd(xmm1, ecx);
  else g.cvtsi2ss(xmm1, ecx);
  g.jmp(loaded);
  g.L(object);
  loadOperand(g, p, ecx, xmm1, declined);
  g.L(loaded);
}

// xmm0 op= xmm1, declined when the result is infinite or NaN unless
// IEEEInfNaN is on.
void arithmetic(CodeGenerator &g, const FloatFastPath &p, Label &declined) {
  bool d = p.width == 8;
  switch (p.op) {
  case fastPlus: d ? g.addsd(xmm0, xmm1) : g.addss(xmm0, xmm1); break;
  case fastMinus: d ? g.subsd(xmm0, xmm1) : g.subss(xmm0, xmm1); break;
  case fastTimes: d ? g.mulsd(xmm0, xmm1) : g.mulss(xmm0, xmm1); break;
  default: d ? g.divsd(xmm0, xmm1) : g.divss(xmm0, xmm1); break;
  }
  Label finite;
  static_assert(sizeof IEEEInfNaN == 1);
  g.cmp(byte[static_cast<void *>(&IEEEInfNaN)], 0);
  g.jne(finite);
  if (d) {
    g.movq(rsi, xmm0);
    g.btr(rsi, 63);
    g.mov(rdi, 0x7FF0000000000000ull);
    g.cmp(rsi, rdi);
  } else {
    g.movd(esi, xmm0);
    g.and_(esi, 0x7FFFFFFF);
    g.cmp(esi, 0x7F800000);
  }
  g.jae(declined, CodeGenerator::T_NEAR);
  g.L(finite);
}

// A new entry of the class in edx into esi, bumped in eden as
// allocInEdenInline does, its body ending at `end` (an address over rsi);
// declined when eden is full.  Clobbers `scratch`.
void bumpEntry(CodeGenerator &g, const Reg32 &scratch, const RegExp &end, Label &declined) {
  g.mov(esi, global(&eden.firstFreeSlot));
  g.lea(scratch, ptr[end]);
  g.cmp(scratch, global(&eden.warningThreshold));
  g.ja(declined, CodeGenerator::T_NEAR);
  g.cmp(scratch, esi);
  g.jb(declined, CodeGenerator::T_NEAR);
  g.mov(global(&eden.firstFreeSlot), scratch);
  g.lea(scratch, ptr[rsi + newEntryBytes]);
  g.mov(dword[rsi + offsetof(otEntry, ptr)], scratch);
  g.mov(dword[rsi + offsetof(otEntry, classOop)], edx);
}

// The result object, of the class in edx and the value in xmm0, into esi;
// declined when eden is full.
void allocate(CodeGenerator &g, const FloatFastPath &p, Label &declined) {
  q32 bodyBytes = (p.width + 3) & ~3u;
  bumpEntry(g, edi, rsi + newEntryBytes + bodyBytes, declined);
  g.mov(dword[rsi + offsetof(otEntry, misc)], (p.resultFlags & ~miscSizeBits) | p.width << miscSizeShift);
  if (p.width == 8) g.movsd(ptr[rsi + newEntryBytes], xmm0);
  else g.movss(ptr[rsi + newEntryBytes], xmm0);
}

// true or false, as the comparison of xmm0 with xmm1, into esi.  An
// unordered pair (a NaN) is equal to nothing and neither less nor greater.
void compare(CodeGenerator &g, const FloatFastPath &p) {
  bool d = p.width == 8;
  bool swapped = p.op == fastLt || p.op == fastLe;   // x < y as y > x, which a NaN makes false
  if (swapped) d ? g.ucomisd(xmm1, xmm0) : g.ucomiss(xmm1, xmm0);
  else d ? g.ucomisd(xmm0, xmm1) : g.ucomiss(xmm0, xmm1);
  g.mov(edi, global(&sysOopRegistry));
  g.mov(ecx, dword[rdi + 4 * trueOopX]);
  g.mov(edx, dword[rdi + 4 * falseOopX]);
  switch (p.op) {
  case fastLt: case fastGt:
    g.mov(esi, edx);
    g.cmova(esi, ecx);
    break;
  case fastLe: case fastGe:
    g.mov(esi, edx);
    g.cmovae(esi, ecx);
    break;
  case fastEq:
    g.mov(esi, edx);
    g.cmove(esi, ecx);
    g.cmovp(esi, edx);
    break;
  default:
    g.mov(esi, ecx);
    g.cmove(esi, edx);
    g.cmovp(esi, ecx);
    break;
  }
}

// The answer in esi goes back to the return in eax, as answeredBy leaves it.
void answer(CodeGenerator &g) {
  g.mov(ecx, gpr(regStack));
  g.sub(ecx, 4);
  g.mov(dword[rcx], eax);
  g.mov(edx, gpr(regCs));
  g.mov(edx, dword[rdx]);
  g.mov(dword[rdx + offsetof(stackS, sp)], ecx);
  g.mov(ecx, gpr(regFrame));
  g.mov(dword[rdx + offsetof(stackS, fp)], ecx);
  g.mov(dword[rdx + offsetof(stackS, primRcvr)], 0);
  g.mov(gpr(regRcvr), esi);
  g.mov(gpr(regReturn), eax);
  g.mov(regsField(&ppcRegs.lr), eax);
  g.mov(regsField(&ppcRegs.pc), eax);
}

// ---- Integers within 64 bits ----------------------------------------------------
// A narrower road than the C fast path's 128 bits: operands and results
// within 64 bits signed, which are the integers a program meets past the
// SmallInteger range.  Anything else (a magnitude of 2^63 or more, a
// product or sum past 64 bits, a shift to the left) declines, and the glue
// then runs the C fast path.

// The integer value of [o] into [value]: a SmallInteger (with
// [mayBeSmall]), or a LargeInteger (with [mayBeLarge]) of one to eight
// magnitude bytes below 2^63.  r8d and r9d hold the classes
// LargePositiveInteger and LargeNegativeInteger; edx and esi are used.
void loadInteger(CodeGenerator &g, const Reg32 &o, const Reg64 &value, bool mayBeSmall, bool mayBeLarge,
                 Label &declined) {
  Label large, wide, magnitude, done;
  if (mayBeSmall) {
    g.mov(edx, o);
    g.and_(edx, 3);
    g.cmp(edx, 3);
    g.jne(large);
    g.movsxd(value, o);
    g.sar(value, 2);
    g.jmp(done, CodeGenerator::T_NEAR);
  }
  g.L(large);
  if (!mayBeLarge) {
    g.jmp(declined, CodeGenerator::T_NEAR);
    g.L(done);
    return;
  }
  g.test(o, 3);
  g.jnz(declined, CodeGenerator::T_NEAR);
  g.test(o, o);
  g.jz(declined, CodeGenerator::T_NEAR);
  g.mov(edx, dword[o.cvt64() + offsetof(otEntry, classOop)]);
  g.cmp(edx, r8d);
  g.je(magnitude);
  g.cmp(edx, r9d);
  g.jne(declined, CodeGenerator::T_NEAR);
  g.L(magnitude);
  // Bytes, not pointers, one to eight of them in the header's size field.
  g.mov(esi, dword[o.cvt64() + offsetof(otEntry, misc)]);
  g.test(esi, hasPtrsBit);
  g.jnz(declined, CodeGenerator::T_NEAR);
  g.shr(esi, miscSizeShift);
  g.and_(esi, miscSizeMask);
  g.sub(esi, 1);
  g.cmp(esi, 7);
  g.ja(declined, CodeGenerator::T_NEAR);
  // The bytes past the size are zero up to the word's end.
  g.mov(value.cvt32(), dword[o.cvt64() + offsetof(otEntry, ptr)]);
  g.cmp(esi, 3);
  g.ja(wide);
  g.mov(value.cvt32(), dword[value]);
  Label sign;
  g.jmp(sign);
  g.L(wide);
  g.mov(value, qword[value]);
  g.test(value, value);
  g.js(declined, CodeGenerator::T_NEAR);
  g.L(sign);
  g.cmp(edx, r9d);
  g.jne(done);
  g.neg(value);
  g.L(done);
}

// rax op= rcx, or the comparison's Boolean into esi (the registry in r11).
void integerOp(CodeGenerator &g, WideOp op, Label &declined) {
  Label keep;
  switch (op) {
  case WideOp::add: g.add(rax, rcx); g.jo(declined, CodeGenerator::T_NEAR); return;
  case WideOp::subtract: g.sub(rax, rcx); g.jo(declined, CodeGenerator::T_NEAR); return;
  case WideOp::multiply: g.imul(rax, rcx); g.jo(declined, CodeGenerator::T_NEAR); return;
  case WideOp::bitAnd: g.and_(rax, rcx); return;
  case WideOp::bitOr: g.or_(rax, rcx); return;
  case WideOp::bitXor: g.xor_(rax, rcx); return;
  case WideOp::shift:
    // To the right only, by up to 2^29 places, rounding toward negative infinity.
    g.test(rcx, rcx);
    g.jns(declined, CodeGenerator::T_NEAR);
    g.cmp(rcx, minSmallInt);
    g.jl(declined, CodeGenerator::T_NEAR);
    g.neg(rcx);
    g.mov(edx, 63);
    g.cmp(rcx, rdx);
    g.cmovg(rcx, rdx);
    g.sar(rax, cl);
    return;
  default: break;
  }
  if (op >= WideOp::less) {
    g.cmp(rax, rcx);
    g.mov(edi, dword[r11 + 4 * trueOopX]);
    g.mov(esi, dword[r11 + 4 * falseOopX]);
    switch (op) {
    case WideOp::less: g.cmovl(esi, edi); break;
    case WideOp::greater: g.cmovg(esi, edi); break;
    case WideOp::lessEq: g.cmovle(esi, edi); break;
    case WideOp::greaterEq: g.cmovge(esi, edi); break;
    case WideOp::equal: g.cmove(esi, edi); break;
    default: g.cmovne(esi, edi); break;
    }
    return;
  }
  // The divisions: no dividend is -2^63, so none overflows.
  g.test(rcx, rcx);
  g.jz(declined, CodeGenerator::T_NEAR);
  g.cqo();
  g.idiv(rcx);
  switch (op) {
  case WideOp::exactQuotient:
    g.test(rdx, rdx);
    g.jnz(declined, CodeGenerator::T_NEAR);
    return;
  case WideOp::modulo:
  case WideOp::flooredQuotient:
    // The remainder takes the divisor's sign, the quotient one less.
    g.test(rdx, rdx);
    g.jz(keep);
    g.mov(rsi, rdx);
    g.xor_(rsi, rcx);
    g.jns(keep);
    if (op == WideOp::modulo) g.add(rdx, rcx);
    else g.sub(rax, 1);
    g.L(keep);
    if (op == WideOp::modulo) g.mov(rax, rdx);
    return;
  default: return;  // the truncated quotient
  }
}

// The integer in rax into esi: a SmallInteger, or a LargeInteger of four or
// eight body bytes bumped in eden as wideAnswer makes it; declined when
// eden is full.
void integerAnswer(CodeGenerator &g, Label &declined) {
  Label large, positive, narrow, done;
  g.lea(rdx, ptr[rax + (1 << 29)]);
  g.cmp(rdx, 1 << 30);
  g.jae(large);
  g.lea(esi, ptr[rax * 4 + 3]);
  g.jmp(done, CodeGenerator::T_NEAR);
  g.L(large);
  g.mov(edx, r8d);
  g.mov(rcx, rax);
  g.test(rax, rax);
  g.jns(positive);
  g.mov(edx, r9d);
  g.neg(rcx);
  g.L(positive);
  // rcx the magnitude, edi its bytes, eax the body's.
  g.bsr(rdi, rcx);
  g.add(edi, 8);
  g.shr(edi, 3);
  g.lea(eax, ptr[rdi + 3]);
  g.and_(eax, ~3);
  bumpEntry(g, r11d, rsi + rax + newEntryBytes, declined);
  g.shl(edi, miscSizeShift);
  g.or_(edi, isImmutableBit);
  g.mov(dword[rsi + offsetof(otEntry, misc)], edi);
  g.mov(dword[rsi + newEntryBytes], ecx);
  g.cmp(eax, 4);
  g.je(narrow);
  g.shr(rcx, 32);
  g.mov(dword[rsi + newEntryBytes + 4], ecx);
  g.L(narrow);
  g.L(done);
}

// Both leaves write the receiver and the return register of the GPRs, and
// use the call's scratch registers; the integer leaf r8-r11 too.
constexpr q32 answerGprs = 1u << regRcvr | 1u << regReturn;
q32 hostBit(const Reg &r) { return 1u << r.getIdx(); }

}  // namespace

bool emitFloatLeaf(CodeGenerator &g, FastPrimFn1 fast, Label &declined, PpcLeafChanges &changes) {
  FloatFastPath p;
  if (!floatFastPathOf(fast, &p)) return false;
  changes = {answerGprs, hostBit(rax) | hostBit(rcx) | hostBit(rdx) | hostBit(rsi) | hostBit(rdi)};
  loadReturn(g, declined);
  loadOperands(g, p, declined);
  if (p.op <= fastDivide) {
    arithmetic(g, p, declined);
    allocate(g, p, declined);
  } else {
    compare(g, p);
  }
  answer(g);
  return true;
}

bool emitIntegerLeaf(CodeGenerator &g, FastPrimFn1 fast, Label &declined, PpcLeafChanges &changes) {
  IntegerFastPath p;
  if (!integerFastPathOf(fast, &p)) return false;
  changes = {answerGprs, hostBit(rax) | hostBit(rcx) | hostBit(rdx) | hostBit(rsi) | hostBit(rdi) | hostBit(r8) |
                             hostBit(r9) | hostBit(r10) | hostBit(r11)};
  loadReturn(g, declined);
  g.mov(r10d, eax);
  g.mov(r11d, global(&sysOopRegistry));
  g.mov(r8d, dword[r11 + 4 * largePositiveIntegerClassX]);
  g.mov(r9d, dword[r11 + 4 * largeNegativeIntegerClassX]);
  g.mov(ecx, gpr(regRcvr));
  loadInteger(g, ecx, rax, p.smallReceiver, !p.smallReceiver, declined);
  g.mov(ecx, gpr(regArg1));
  loadInteger(g, ecx, rcx, true, true, declined);
  integerOp(g, p.op, declined);
  if (p.op < WideOp::less) integerAnswer(g, declined);
  g.mov(eax, r10d);
  answer(g);
  return true;
}
