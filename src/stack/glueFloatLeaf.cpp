// The primitive glue's number leaves as translated code: the fast paths of
// Float and Double arithmetic, comparison, square root and conversion from
// a SmallInteger, and of integer arithmetic within 64 bits, emitted into
// the block that calls the glue, with the state answeredBy leaves.
#define XBYAK_NO_EXCEPTION
#include "stack/glueFloatLeaf.h"

#include "mman/mmNewSpace.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/ppcCpu.h"
#include "prim/prNumFloat.h"
#include "stack/flavour.h"
#include "stack/glue.h"
#include "stack/glueLeafCode.h"
#include "stack/stackZone.h"
#include "tran/nmZone.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <xbyak/xbyak.h>

using namespace Xbyak;
using namespace Xbyak::util;

namespace leafCode {

// Every jump is a forward one to a place within the leaf or to [declined],
// past its end (see PpcForward).
void jump(CodeGenerator &g, PpcForward &to, PpcJumpCond cond) { ppcJumpForward(g, to, cond); }
void place(CodeGenerator &g, PpcForward &at) {
  [[maybe_unused]] bool placed = ppcPlaceForward(g, at);
  vmAssert(placed);   // none but declined has more than a few jumps
}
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
void loadReturn(CodeGenerator &g, PpcForward &declined) {
  g.mov(eax, gpr(regSuper));
  g.test(al, 3);
  jump(g, declined, ppcJumpNz);
  g.cmp(eax, global(&minNZonePC));
  jump(g, declined, ppcJumpB);
  g.cmp(eax, global(&maxNZonePC));
  jump(g, declined, ppcJumpA);
}

}  // namespace leafCode

namespace {

using namespace leafCode;

// The float leaves use only rax, rcx, rdx and rdi, in which translated
// code keeps no GPR across the call: it reloads only those the answer
// writes.

// The value of the float in ecx (its class in edx) into [value]; edi.
void loadOperand(CodeGenerator &g, const FloatFastPath &p, const Xmm &value, PpcForward &declined) {
  g.test(ecx, ecx);
  jump(g, declined, ppcJumpZ);
  g.cmp(dword[rcx + offsetof(otEntry, classOop)], edx);
  jump(g, declined, ppcJumpNz);
  g.mov(edi, dword[rcx + offsetof(otEntry, misc)]);
  g.and_(edi, p.flagMask);
  g.cmp(edi, p.flagValue);
  jump(g, declined, ppcJumpNz);
  g.mov(edi, dword[rcx + offsetof(otEntry, ptr)]);
  if (p.width == 8) g.movsd(value, ptr[rdi]);
  else g.movss(value, ptr[rdi]);
}

// Declined unless ecx is a SmallInteger (both tag bits set); edi.
void declineUnlessSmall(CodeGenerator &g, PpcForward &declined) {
  g.lea(edi, ptr[rcx + 1]);
  g.test(dil, 3);
  jump(g, declined, ppcJumpNz);
}

// Receiver into xmm0 and argument into xmm1, the class in edx.
void loadOperands(CodeGenerator &g, const FloatFastPath &p, PpcForward &declined) {
  g.mov(edx, global(&sysOopRegistry));
  g.mov(edx, dword[rdx + 4 * p.classIndex]);
  g.mov(ecx, gpr(regRcvr));
  g.test(cl, 3);
  jump(g, declined, ppcJumpNz);
  loadOperand(g, p, xmm0, declined);
  PpcForward object, loaded;
  g.mov(ecx, gpr(regArg1));
  g.test(cl, 3);
  jump(g, object, ppcJumpZ);
  declineUnlessSmall(g, declined);
  g.sar(ecx, 2);
  if (p.width == 8) g.cvtsi2sd(xmm1, ecx);
  else g.cvtsi2ss(xmm1, ecx);
  jump(g, loaded, ppcJumpAlways);
  place(g, object);
  loadOperand(g, p, xmm1, declined);
  place(g, loaded);
}

// Declined when xmm0 is infinite or NaN unless IEEEInfNaN is on.
void declineUnlessFinite(CodeGenerator &g, const FloatFastPath &p, PpcForward &declined) {
  bool d = p.width == 8;
  PpcForward finite;
  static_assert(sizeof IEEEInfNaN == 1);
  g.cmp(byte[static_cast<void *>(&IEEEInfNaN)], 0);
  jump(g, finite, ppcJumpNz);
  if (d) {
    g.movq(rcx, xmm0);
    g.btr(rcx, 63);
    g.mov(rdi, 0x7FF0000000000000ull);
    g.cmp(rcx, rdi);
  } else {
    g.movd(ecx, xmm0);
    g.and_(ecx, 0x7FFFFFFF);
    g.cmp(ecx, 0x7F800000);
  }
  jump(g, declined, ppcJumpAe);
  place(g, finite);
}

// xmm0 op= xmm1, declined when the result is infinite or NaN unless
// IEEEInfNaN is on.
void arithmetic(CodeGenerator &g, const FloatFastPath &p, PpcForward &declined) {
  bool d = p.width == 8;
  switch (p.op) {
  case fastPlus: d ? g.addsd(xmm0, xmm1) : g.addss(xmm0, xmm1); break;
  case fastMinus: d ? g.subsd(xmm0, xmm1) : g.subss(xmm0, xmm1); break;
  case fastTimes: d ? g.mulsd(xmm0, xmm1) : g.mulss(xmm0, xmm1); break;
  default: d ? g.divsd(xmm0, xmm1) : g.divss(xmm0, xmm1); break;
  }
  declineUnlessFinite(g, p, declined);
}

// The value of the no-argument fast path into xmm0, the class in edx:
// the square root of the receiver (a Float's through double precision, as
// the primitive takes it), or the SmallInteger receiver converted.
void unaryValue(CodeGenerator &g, const FloatFastPath &p, PpcForward &declined) {
  bool d = p.width == 8;
  g.mov(edx, global(&sysOopRegistry));
  g.mov(edx, dword[rdx + 4 * p.classIndex]);
  g.mov(ecx, gpr(regRcvr));
  if (p.op == fastFromSmallInteger) {
    declineUnlessSmall(g, declined);
    g.sar(ecx, 2);
    d ? g.cvtsi2sd(xmm0, ecx) : g.cvtsi2ss(xmm0, ecx);
    return;
  }
  g.test(cl, 3);
  jump(g, declined, ppcJumpNz);
  loadOperand(g, p, xmm0, declined);
  if (d) {
    g.sqrtsd(xmm0, xmm0);
  } else {
    g.cvtss2sd(xmm0, xmm0);
    g.sqrtsd(xmm0, xmm0);
    g.cvtsd2ss(xmm0, xmm0);
  }
  declineUnlessFinite(g, p, declined);
}

}  // namespace

namespace leafCode {

// A new entry of the class in edx into [entry], bumped in eden as
// allocInEdenInline does, its body ending at `end` (an address over
// [entry]); declined when eden is full.  Clobbers [scratch].
void bumpEntry(CodeGenerator &g, const Reg32 &entry, const Reg32 &scratch, const RegExp &end, PpcForward &declined) {
  g.mov(entry, global(&eden.firstFreeSlot));
  g.lea(scratch, ptr[end]);
  g.cmp(scratch, global(&eden.warningThreshold));
  jump(g, declined, ppcJumpA);
  g.cmp(scratch, entry);
  jump(g, declined, ppcJumpB);
  g.mov(global(&eden.firstFreeSlot), scratch);
  g.lea(scratch, ptr[entry.cvt64() + newEntryBytes]);
  g.mov(dword[entry.cvt64() + offsetof(otEntry, ptr)], scratch);
  g.mov(dword[entry.cvt64() + offsetof(otEntry, classOop)], edx);
}

}  // namespace leafCode

namespace {

// The result object, of the class in edx and the value in xmm0, into ecx;
// declined when eden is full.
void allocate(CodeGenerator &g, const FloatFastPath &p, PpcForward &declined) {
  q32 bodyBytes = (p.width + 3) & ~3u;
  bumpEntry(g, ecx, edi, rcx + newEntryBytes + bodyBytes, declined);
  g.mov(dword[rcx + offsetof(otEntry, misc)], (p.resultFlags & ~miscSizeBits) | p.width << miscSizeShift);
  if (p.width == 8) g.movsd(ptr[rcx + newEntryBytes], xmm0);
  else g.movss(ptr[rcx + newEntryBytes], xmm0);
}

// true or false, as the comparison of xmm0 with xmm1, into ecx.  An
// unordered pair (a NaN) is equal to nothing and neither less nor greater.
void compare(CodeGenerator &g, const FloatFastPath &p) {
  bool d = p.width == 8;
  bool swapped = p.op == fastLt || p.op == fastLe;   // x < y as y > x, which a NaN makes false
  if (swapped) d ? g.ucomisd(xmm1, xmm0) : g.ucomiss(xmm1, xmm0);
  else d ? g.ucomisd(xmm0, xmm1) : g.ucomiss(xmm0, xmm1);
  g.mov(edi, global(&sysOopRegistry));
  g.mov(ecx, dword[rdi + 4 * falseOopX]);
  g.mov(edx, dword[rdi + 4 * trueOopX]);
  switch (p.op) {
  case fastLt: case fastGt: g.cmova(ecx, edx); break;
  case fastLe: case fastGe: g.cmovae(ecx, edx); break;
  case fastEq:
    g.mov(edi, ecx);
    g.cmove(ecx, edx);
    g.cmovp(ecx, edi);
    break;
  default:
    g.mov(edi, ecx);
    g.mov(ecx, edx);
    g.cmove(ecx, edi);
    g.cmovp(ecx, edx);
    break;
  }
}

}  // namespace

namespace leafCode {

// The answer in [result] goes back to the return in eax, as answeredBy
// leaves it; edx and edi.
void answer(CodeGenerator &g, const Reg32 &result) {
  g.mov(edi, gpr(regStack));
  g.sub(edi, 4);
  g.mov(dword[rdi], eax);
  g.mov(edx, gpr(regCs));
  g.mov(edx, dword[rdx]);
  g.mov(dword[rdx + offsetof(stackS, sp)], edi);
  g.mov(edi, gpr(regFrame));
  g.mov(dword[rdx + offsetof(stackS, fp)], edi);
  g.mov(dword[rdx + offsetof(stackS, primRcvr)], 0);
  g.mov(gpr(regRcvr), result);
  g.mov(gpr(regReturn), eax);
  g.mov(regsField(&ppcRegs.lr), eax);
  g.mov(regsField(&ppcRegs.pc), eax);
}

}  // namespace leafCode

namespace {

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
                 PpcForward &declined) {
  PpcForward large, wide, magnitude, done;
  if (mayBeSmall) {
    g.mov(edx, o);
    g.and_(edx, 3);
    g.cmp(edx, 3);
    jump(g, large, ppcJumpNz);
    g.movsxd(value, o);
    g.sar(value, 2);
    jump(g, done, ppcJumpAlways);
  }
  place(g, large);
  if (!mayBeLarge) {
    jump(g, declined, ppcJumpAlways);
    place(g, done);
    return;
  }
  g.test(o, 3);
  jump(g, declined, ppcJumpNz);
  g.test(o, o);
  jump(g, declined, ppcJumpZ);
  g.mov(edx, dword[o.cvt64() + offsetof(otEntry, classOop)]);
  g.cmp(edx, r8d);
  jump(g, magnitude, ppcJumpZ);
  g.cmp(edx, r9d);
  jump(g, declined, ppcJumpNz);
  place(g, magnitude);
  // Bytes, not pointers, one to eight of them in the header's size field.
  g.mov(esi, dword[o.cvt64() + offsetof(otEntry, misc)]);
  g.test(esi, hasPtrsBit);
  jump(g, declined, ppcJumpNz);
  g.shr(esi, miscSizeShift);
  g.and_(esi, miscSizeMask);
  g.sub(esi, 1);
  g.cmp(esi, 7);
  jump(g, declined, ppcJumpA);
  // The bytes past the size are zero up to the word's end.
  g.mov(value.cvt32(), dword[o.cvt64() + offsetof(otEntry, ptr)]);
  g.cmp(esi, 3);
  jump(g, wide, ppcJumpA);
  g.mov(value.cvt32(), dword[value]);
  PpcForward sign;
  jump(g, sign, ppcJumpAlways);
  place(g, wide);
  g.mov(value, qword[value]);
  g.test(value, value);
  jump(g, declined, ppcJumpS);
  place(g, sign);
  g.cmp(edx, r9d);
  jump(g, done, ppcJumpNz);
  g.neg(value);
  place(g, done);
}

// rax op= rcx, or the comparison's Boolean into esi (the registry in r11).
void integerOp(CodeGenerator &g, WideOp op, PpcForward &declined) {
  PpcForward keep;
  switch (op) {
  case WideOp::add: g.add(rax, rcx); jump(g, declined, ppcJumpO); return;
  case WideOp::subtract: g.sub(rax, rcx); jump(g, declined, ppcJumpO); return;
  case WideOp::multiply: g.imul(rax, rcx); jump(g, declined, ppcJumpO); return;
  case WideOp::bitAnd: g.and_(rax, rcx); return;
  case WideOp::bitOr: g.or_(rax, rcx); return;
  case WideOp::bitXor: g.xor_(rax, rcx); return;
  case WideOp::shift:
    // To the right only, by up to 2^29 places, rounding toward negative infinity.
    g.test(rcx, rcx);
    jump(g, declined, ppcJumpNs);
    g.cmp(rcx, minSmallInt);
    jump(g, declined, ppcJumpL);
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
  jump(g, declined, ppcJumpZ);
  g.cqo();
  g.idiv(rcx);
  switch (op) {
  case WideOp::exactQuotient:
    g.test(rdx, rdx);
    jump(g, declined, ppcJumpNz);
    return;
  case WideOp::modulo:
  case WideOp::flooredQuotient:
    // The remainder takes the divisor's sign, the quotient one less.
    g.test(rdx, rdx);
    jump(g, keep, ppcJumpZ);
    g.mov(rsi, rdx);
    g.xor_(rsi, rcx);
    jump(g, keep, ppcJumpNs);
    if (op == WideOp::modulo) g.add(rdx, rcx);
    else g.sub(rax, 1);
    place(g, keep);
    if (op == WideOp::modulo) g.mov(rax, rdx);
    return;
  default: return;  // the truncated quotient
  }
}

// The integer in rax into esi: a SmallInteger, or a LargeInteger of four or
// eight body bytes bumped in eden as wideAnswer makes it; declined when
// eden is full.
void integerAnswer(CodeGenerator &g, PpcForward &declined) {
  PpcForward large, positive, narrow, done;
  g.lea(rdx, ptr[rax + (1 << 29)]);
  g.cmp(rdx, 1 << 30);
  jump(g, large, ppcJumpAe);
  g.lea(esi, ptr[rax * 4 + 3]);
  jump(g, done, ppcJumpAlways);
  place(g, large);
  g.mov(edx, r8d);
  g.mov(rcx, rax);
  g.test(rax, rax);
  jump(g, positive, ppcJumpNs);
  g.mov(edx, r9d);
  g.neg(rcx);
  place(g, positive);
  // rcx the magnitude, edi its bytes, eax the body's.
  g.bsr(rdi, rcx);
  g.add(edi, 8);
  g.shr(edi, 3);
  g.lea(eax, ptr[rdi + 3]);
  g.and_(eax, ~3);
  bumpEntry(g, esi, r11d, rsi + rax + newEntryBytes, declined);
  g.shl(edi, miscSizeShift);
  g.or_(edi, isImmutableBit);
  g.mov(dword[rsi + offsetof(otEntry, misc)], edi);
  g.mov(dword[rsi + newEntryBytes], ecx);
  g.cmp(eax, 4);
  jump(g, narrow, ppcJumpZ);
  g.shr(rcx, 32);
  g.mov(dword[rsi + newEntryBytes + 4], ecx);
  place(g, narrow);
  place(g, done);
}

// The leaves write the receiver and the return register of the GPRs, and
// use the call's scratch registers; the integer leaf rsi and r8-r11 too.
constexpr q32 answerGprs = 1u << regRcvr | 1u << regReturn;
q32 hostBit(const Reg &r) { return 1u << r.getIdx(); }
q32 floatHostRegs() { return hostBit(rax) | hostBit(rcx) | hostBit(rdx) | hostBit(rdi); }

}  // namespace

bool emitFloatLeaf(CodeGenerator &g, FastPrimFn1 fast, PpcForward &declined, PpcLeafChanges &changes) {
  FloatFastPath p;
  if (!floatFastPathOf(fast, &p)) return false;
  changes = {answerGprs, floatHostRegs()};
  loadReturn(g, declined);
  loadOperands(g, p, declined);
  if (p.op <= fastDivide) {
    arithmetic(g, p, declined);
    allocate(g, p, declined);
  } else {
    compare(g, p);
  }
  answer(g, ecx);
  return true;
}

bool emitFloatLeaf0(CodeGenerator &g, FastPrimFn0 fast, PpcForward &declined, PpcLeafChanges &changes) {
  FloatFastPath p;
  if (!floatFastPathOf(fast, &p)) return false;
  changes = {answerGprs, floatHostRegs()};
  loadReturn(g, declined);
  unaryValue(g, p, declined);
  allocate(g, p, declined);
  answer(g, ecx);
  return true;
}

namespace {

// The integer leaf's pieces, which xbyak's encoder makes at some thousand
// host instructions each: its operands' loads, its operation, its answer.
enum IntegerPiece : q32 { integerOperands, integerOperation, integerAnswering };
q32 integerPieceKey(IntegerPiece piece, q32 variant) { return q32(piece) << 8 | variant; }
q8 pieceTrial[4096];   // where a piece is emitted the second time
// The piece [key] of [emit]'s code, copied when it was kept (see
// ppcCopyLeafPiece); where checks are built, a piece emitted is emitted a
// second time elsewhere, as it must come out the same.
template <class Emit>
void integerPiece(CodeGenerator &g, q32 key, PpcForward &declined, Emit emit) {
  if (ppcCopyLeafPiece(g, key, declined)) return;
  size_t from = g.getSize();
  int jumpsFrom = declined.count;
  emit(g, declined);
  if (checksBuilt && !declined.overflowed && !GetError()) {
    CodeGenerator trial(sizeof pieceTrial, pieceTrial);
    PpcForward trialDeclined;
    emit(trial, trialDeclined);
    size_t size = g.getSize() - from;
    bool same = !GetError() && trial.getSize() == size && memcmp(pieceTrial, g.getCode() + from, size) == 0 &&
                trialDeclined.count == declined.count - jumpsFrom;
    for (int n = 0; same && n < trialDeclined.count; n++)
      same = trialDeclined.waiting[n] == declined.waiting[jumpsFrom + n] - from;
    ClearError();   // only the trial's: there was none before it
    vmAssert(same);
  }
  ppcKeepLeafPiece(g, key, from, jumpsFrom, declined);
}

}  // namespace

static IntegerFastPathOf integerFastPaths;

void setIntegerFastPaths(IntegerFastPathOf of) { integerFastPaths = of; }

bool emitIntegerLeaf(CodeGenerator &g, FastPrimFn1 fast, PpcForward &declined, PpcLeafChanges &changes) {
  IntegerFastPath p;
  if (!integerFastPaths || !integerFastPaths(fast, &p)) return false;
  changes = {answerGprs, hostBit(rax) | hostBit(rcx) | hostBit(rdx) | hostBit(rsi) | hostBit(rdi) | hostBit(r8) |
                             hostBit(r9) | hostBit(r10) | hostBit(r11)};
  bool small = p.smallReceiver;
  integerPiece(g, integerPieceKey(integerOperands, small), declined, [small](CodeGenerator &g, PpcForward &declined) {
    loadReturn(g, declined);
    g.mov(r10d, eax);
    g.mov(r11d, global(&sysOopRegistry));
    g.mov(r8d, dword[r11 + 4 * largePositiveIntegerClassX]);
    g.mov(r9d, dword[r11 + 4 * largeNegativeIntegerClassX]);
    g.mov(ecx, gpr(regRcvr));
    loadInteger(g, ecx, rax, small, !small, declined);
    g.mov(ecx, gpr(regArg1));
    loadInteger(g, ecx, rcx, true, true, declined);
  });
  WideOp op = p.op;
  integerPiece(g, integerPieceKey(integerOperation, q32(op)), declined,
               [op](CodeGenerator &g, PpcForward &declined) { integerOp(g, op, declined); });
  bool boxes = op < WideOp::less;
  integerPiece(g, integerPieceKey(integerAnswering, boxes), declined, [boxes](CodeGenerator &g, PpcForward &declined) {
    if (boxes) integerAnswer(g, declined);
    g.mov(eax, r10d);
    answer(g, esi);
  });
  return true;
}
