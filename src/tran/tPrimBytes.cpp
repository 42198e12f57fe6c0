// Translated byte-object accessors: bytes at a byte offset, byte-string
// characters, 16-bit elements (two-byte-string characters and word array
// elements), and unsigned shorts and longs, Floats and Doubles at any byte
// offset.  Each first makes sure its receiver is a byte object.  Multi-byte
// fields are in the host's byte order, as the primitive functions read and
// write them.
#include "tran/tPrimBytes.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "prim/prNumFloat.h"
#include "tran/tAlloc.h"
#include "tran/tCgen.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrimAt.h"

#include <bit>
#include <cstdint>
#include <utility>

namespace {

constexpr int cGt = 0, cLt = 2, cEq = 4, cNe = 5, cUnsignedGreaterEqual = 11, cUnsignedGreater = 12;
constexpr bool hostIsBigEndian = std::endian::native == std::endian::big;
// Where the more significant byte of an unsigned short sits, and the word of
// a Double that holds its exponent.
constexpr int16_t highByteOffset = hostIsBigEndian ? 0 : 1;
constexpr int16_t doubleExponentWord = hostIsBigEndian ? 0 : 4;
constexpr q32 floatExponentMask = 0x7F800000, doubleExponentMask = 0x7FF00000;

q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
q32 *branchOn(int opj, q32 *nptr) { return tCondProcs[opj](opj, nptr); }
q32 *branchIfNotInt(q32 reg, q32 *nptr) { return branchOn(cEq, emitW(ppcAndiRc(rTT, reg, 2), nptr)); }
q32 *branchAlways(q32 *nptr) { return emitW(ppcBranchAlwaysShort, nptr); }

// No bound for zeroBasedIndex: the index need only not be negative.
constexpr q32 noBound = ~q32(0);

// [dst] the zero-based index the SmallInteger in [src] gives (its value less
// 1), its tag tested through [scratch]; adds to [toFunction] the branches
// taken when [src] is no SmallInteger and when the index is out: below 0
// with [noBound] (one record-form add), else not below [bound], unsigned.
q32 *zeroBasedIndex(q32 dst, q32 src, q32 scratch, q32 bound, q32 **toFunction, int &fails, q32 *nptr) {
  nptr = emitW(ppcAndiRc(scratch, src, 2), nptr);
  toFunction[fails++] = nptr = branchOn(cEq, nptr);
  nptr = emitW(ppcSrawi(dst, src, 2), nptr);
  if (bound == noBound) {
    nptr = emitW(ppcAddicRc(dst, dst, -1), nptr);
    return toFunction[fails++] = branchOn(cLt, nptr);
  }
  nptr = emitW(ppcAddi(dst, dst, -1), nptr);
  nptr = emitW(ppcCmpw(dst, bound), nptr);
  return toFunction[fails++] = branchOn(cUnsignedGreaterEqual, nptr);
}

// bne unless the 0-based byte offset in r15 is a multiple of 4 (the body is
// word-aligned, so the field is then too).
q32 *branchIfMisaligned(q32 *nptr) {
  nptr = emitW(ppcLi(rClass, 3), nptr);
  nptr = emitW(ppcAndRc(rClass, rClass, rArg1), nptr);
  nptr = emitW(ppcCmpwi(rClass, 0), nptr);
  return branchOn(cNe, nptr);
}

// Copies [width] bytes from [from] to [to] through r12: by words when
// [aligned], else byte by byte.
q32 *copyField(q32 from, q32 to, int width, bool aligned, q32 *nptr) {
  int step = aligned ? 4 : 1;
  for (int k = 0; k < width; k += step) {
    nptr = emitW(aligned ? ppcLwz(rTemp, k, from) : ppcLbz(rTemp, k, from), nptr);
    nptr = emitW(aligned ? ppcStw(rTemp, k, to) : ppcStb(rTemp, k, to), nptr);
  }
  return nptr;
}

// The copy of a misaligned field, byte by byte: lands [misaligned] here and
// goes on at [join].
q32 *copyBytesAndJoin(q32 *misaligned, q32 from, q32 to, int width, q32 *join, q32 *nptr) {
  txFix(misaligned, nptr);
  nptr = copyField(from, to, width, false, nptr);
  nptr = branchAlways(nptr);
  txFix(nptr, join);
  return nptr;
}

// r3 := [value] as a SmallInteger of its low [bits] bits (28 or 30), shifted
// into [work] first.
q32 *tagInt(q32 work, q32 value, int bits, q32 *nptr) {
  nptr = emitW(ppcRlwinm(work, value, 2, 30 - bits, 29), nptr);
  return emitW(ppcOri(rResult, work, 3), nptr);
}

// The tail of a translation that answers a SmallInteger: [value] tagged as
// tagInt does, or 0 where [zero] lands; the [count] failures land after
// it, where the caller's road to the function follows.
q32 *answerIntOrZero(q32 work, q32 value, int bits, q32 *zero, q32 **fails, int count, q32 *nptr) {
  nptr = tGenReturn(tagInt(work, value, bits, nptr));
  txFix(zero, nptr);
  nptr = tGenLoadConst(nptr, rResult, oopFromInt(0));
  nptr = tGenReturn(nptr);
  txFixShortList(fails, count, nptr);
  return nptr;
}

// r13 := 2i - 1, the offset of the last byte of 16-bit element i (r15 the
// tagged i), and the bounds check against the byte size: an element that
// would run past an odd size fails, as it does in the primitive function;
// fixes[3] and fixes[4] are the receiver's.
q32 *sixteenBitBounds(int flags, q32 *fixes[5], q32 *nptr) {
  nptr = tFailUnlessBytesReceiver(fixes + 3, nptr);
  fixes[0] = nptr = branchIfNotInt(rArg1, nptr);
  nptr = emitW(ppcAddicRc(rNumArgs, rArg1, -5), nptr);
  nptr = emitW(ppcSrawi(rNumArgs, rNumArgs, 1), nptr);
  return tJumpSizeLEUR(int(rReceiver), int(rNumArgs), flags, fixes + 1, nptr);
}

}  // namespace

q32 *tByteSetup(int size, q32 *fixv[tByteSetupFixes], bool forAtPut, bool, q32 *nptr) {
  nptr = tFailUnlessBytesReceiver(fixv + 4, nptr);
  fixv[0] = nptr = branchIfNotInt(rArg1, nptr);
  // The immutable bit before the index is untagged: that road keeps the arguments.
  fixv[3] = nullptr;
  nptr = tMoveSizeR(int(rReceiver), int(rClass), 0, forAtPut ? &fixv[3] : nullptr, nptr);
  nptr = emitW(ppcSrawi(rArg1, rArg1, 2), nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, -1), nptr);
  nptr = emitW(ppcCmpw(rArg1, rClass), nptr);
  fixv[1] = nptr = branchOn(cUnsignedGreaterEqual, nptr);
  fixv[2] = nullptr;
  if (size > 1) {
    nptr = emitW(ppcAddicRc(rClass, rClass, -size), nptr);
    nptr = emitW(ppcCmpw(rArg1, rClass), nptr);
    fixv[2] = nptr = branchOn(cGt, nptr);
  }
  return emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
}

q32 *tByteFinish(tPrimDef *def, q32 *fixv[tByteSetupFixes], q32 **more, int count, q32 *nptr, bool ecd) {
  txFixShortList(fixv + 1, 2, nptr);
  txFixShortList(more, count, nptr);
  nptr = emitW(ppcSlwi(rArg1, rArg1, 2), nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, 7), nptr);
  txFixShortList(fixv + 4, 2, nptr);
  txFix(fixv[0], nptr);
  return txStoreFailExit(def, fixv[3], nptr, ecd);
}

q32 *tpByteAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fixv[tByteSetupFixes];
  nptr = tByteSetup(1, fixv, false, false, nptr);
  nptr = emitW(ppcLbzx(rResult, rTemp, rArg1), nptr);
  nptr = emitW(ppcSlwi(rResult, rResult, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rResult, 3), nptr);
  nptr = tGenReturn(nptr);
  return tByteFinish(def, fixv, nullptr, 0, nptr, errorCodeDiscarded);
}

q32 *tpByteAtPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fixv[tByteSetupFixes], *badValue[2];
  nptr = tByteSetup(1, fixv, true, false, nptr);
  nptr = tStoreByteAndReturn(int(rTemp), badValue, nptr);
  return tByteFinish(def, fixv, badValue, 2, nptr, errorCodeDiscarded);
}

q32 *tpStringAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *notInt, *bounds[2], *receiver[2];
  nptr = tFailUnlessBytesReceiver(receiver, nptr);
  notInt = nptr = branchIfNotInt(rArg1, nptr);
  nptr = emitW(ppcSrawi(rArg1, rArg1, 2), nptr);
  nptr = tJumpSizeLEUR(int(rReceiver), int(rArg1), 17, bounds, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcLbzx(rResult, rTemp, rArg1), nptr);
  nptr = emitW(ppcSlwi(rResult, rResult, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rResult, 1), nptr);
  nptr = tGenReturn(nptr);
  txFixShortList(bounds, 2, nptr);
  nptr = emitW(ppcSlwi(rArg1, rArg1, 2), nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, 7), nptr);
  txFix(notInt, nptr);
  txFixShortList(receiver, 2, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}

q32 *tpStringAtPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fails[7];
  nptr = tFailUnlessBytesReceiver(fails + 5, nptr);
  nptr = tFailIfNotCharOfMaxValue(int(rArg2), 255, fails, nptr);
  fails[2] = nptr = branchIfNotInt(rArg1, nptr);
  nptr = emitW(ppcSrawi(rNumArgs, rArg1, 2), nptr);
  nptr = tJumpSizeLEUR(int(rReceiver), int(rNumArgs), 21, fails + 3, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcSrawi(rClass, rArg2, 2), nptr);
  nptr = emitW(ppcStbx(rClass, rTemp, rNumArgs), nptr);
  nptr = tGenMove(nptr, rResult, rArg2);
  nptr = tGenReturn(nptr);
  q32 *frozen = std::exchange(fails[4], nullptr);
  txFixShortList(fails, 7, nptr);
  return txStoreFailExit(def, frozen, nptr, errorCodeDiscarded);
}

q32 *tp16BitAt(q32 *nptr, tPrimDef *def, bool isCharArray, bool errorCodeDiscarded) {
  q32 *fails[5];
  nptr = sixteenBitBounds(1, fails, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcAddc(rTemp, rNumArgs, rTemp), nptr);
  nptr = emitW(ppcLhz(rResult, -1, rTemp), nptr);
  nptr = emitW(ppcSlwi(rResult, rResult, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rResult, isCharArray ? 1 : 3), nptr);
  nptr = tGenReturn(nptr);
  txFixShortList(fails, 5, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}

q32 *tp16BitAtPut(q32 *nptr, tPrimDef *def, bool isCharArray, bool errorCodeDiscarded) {
  q32 *fails[7];
  if (isCharArray) {
    nptr = tFailIfNotCharOfMaxValue(int(rArg2), 65535, fails, nptr);
  } else {
    fails[0] = nptr = branchIfNotInt(rArg2, nptr);
    nptr = tGenLoadPair(nptr, rTT, oopFromInt(65535));
    nptr = emitW(ppcCmpw(rArg2, rTT), nptr);
    fails[1] = nptr = branchOn(cUnsignedGreater, nptr);
  }
  nptr = sixteenBitBounds(5, fails + 2, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = tGenMove(nptr, rResult, rArg2);
  nptr = emitW(ppcSrawi(rArg2, rArg2, 2), nptr);
  nptr = emitW(ppcAddc(rTemp, rNumArgs, rTemp), nptr);
  nptr = emitW(ppcSth(rArg2, -1, rTemp), nptr);
  nptr = tGenReturn(nptr);
  q32 *frozen = std::exchange(fails[4], nullptr);
  txFixShortList(fails, 7, nptr);
  return txStoreFailExit(def, frozen, nptr, errorCodeDiscarded);
}

q32 *tpString2At(q32 *nptr, tPrimDef *def, bool ecd) { return tp16BitAt(nptr, def, true, ecd); }
q32 *tpWordAt(q32 *nptr, tPrimDef *def, bool ecd) { return tp16BitAt(nptr, def, false, ecd); }
q32 *tpString2AtPut(q32 *nptr, tPrimDef *def, bool ecd) { return tp16BitAtPut(nptr, def, true, ecd); }
q32 *tpWordAtPut(q32 *nptr, tPrimDef *def, bool ecd) { return tp16BitAtPut(nptr, def, false, ecd); }

q32 *tpUShortAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fixv[tByteSetupFixes];
  nptr = tByteSetup(2, fixv, false, false, nptr);
  nptr = emitW(ppcAddc(rTemp, rArg1, rTemp), nptr);
  nptr = emitW(ppcLbz(rResult, highByteOffset, rTemp), nptr);
  nptr = emitW(ppcLbz(rArg1, 1 - highByteOffset, rTemp), nptr);
  nptr = emitW(ppcSlwi(rResult, rResult, 8), nptr);
  nptr = emitW(ppcAddc(rResult, rArg1, rResult), nptr);
  nptr = emitW(ppcSlwi(rResult, rResult, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rResult, 3), nptr);
  nptr = tGenReturn(nptr);
  return tByteFinish(def, fixv, nullptr, 0, nptr, errorCodeDiscarded);
}

// Aligned values below 2^29 only; the rest (LargePositiveIntegers) the
// function answers.
q32 *tpULongAt(q32 *nptr, tPrimDef *def, bool) {
  q32 *fixv[tByteSetupFixes], *declined[2];
  nptr = tByteSetup(4, fixv, false, false, nptr);
  declined[0] = nptr = branchIfMisaligned(nptr);
  nptr = emitW(ppcLwzx(rClass, rTemp, rArg1), nptr);
  nptr = tGenLoadPair(nptr, rTT, q32(1) << 29);
  nptr = emitW(ppcCmpw(rClass, rTT), nptr);
  declined[1] = nptr = branchOn(cUnsignedGreaterEqual, nptr);
  nptr = emitW(ppcSlwi(rResult, rClass, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rResult, 3), nptr);
  nptr = tGenReturn(nptr);
  return tByteFinish(def, fixv, declined, 2, nptr, false);
}

// A new Float or Double ([dbl]) holding the field.  Infinities and NaNs,
// when the engine does not accept them, are left to the function (which
// fails on them), as are allocations past eden's warning threshold.
q32 *tFPAt(q32 *nptr, tPrimDef *def, bool dbl) {
  int width = dbl ? 8 : 4;
  q32 *fixv[tByteSetupFixes], *declined[2];
  nptr = tByteSetup(width, fixv, false, false, nptr);
  nptr = emitW(ppcAddc(bInst, rArg1, rTemp), nptr);
  nptr = tAllocFloat(def, &declined[0], dbl, int(rArg2), nptr);
  q32 *misaligned = nptr = branchIfMisaligned(nptr);
  nptr = copyField(bInst, bAux, width, true, nptr);
  q32 *copied = nptr;
  declined[1] = nullptr;
  if (!IEEEInfNaN) {
    q32 mask = dbl ? doubleExponentMask : floatExponentMask;
    nptr = emitW(ppcLwz(rTemp, dbl ? doubleExponentWord : 0, bAux), nptr);
    nptr = tGenLoadPair(nptr, rTT, mask);
    nptr = emitW(ppcAndRc(rTemp, rTemp, rTT), nptr);
    nptr = emitW(ppcCmpw(rTemp, rTT), nptr);
    declined[1] = nptr = branchOn(cEq, nptr);
  }
  nptr = tGenMove(nptr, rResult, rArg2);
  nptr = tGenReturn(nptr);
  nptr = copyBytesAndJoin(misaligned, bInst, bAux, width, copied, nptr);
  return tByteFinish(def, fixv, declined, 2, nptr, false);
}

// Stores the bytes of a Float or Double ([dbl]) value whose class is
// exactly that; SmallIntegers and Floats into Doubles the function converts.
q32 *tFPAtPut(q32 *nptr, tPrimDef *def, bool dbl) {
  int width = dbl ? 8 : 4;
  oop cls = sysOop(dbl ? doubleClassX : floatClassX);
  q32 *fixv[tByteSetupFixes], *notExactly[2];
  nptr = tByteSetup(width, fixv, true, false, nptr);
  nptr = tGenLoadPair(nptr, rClass, cls);
  genMapLit(cls, nptr, -8);
  notExactly[0] = nptr = branchOn(cNe, emitW(ppcAndiRc(rTT, rArg2, 1), nptr));
  nptr = emitW(ppcLwz(rTT, 4, rArg2), nptr);
  nptr = emitW(ppcCmpw(rClass, rTT), nptr);
  notExactly[1] = nptr = branchOn(cNe, nptr);
  nptr = emitW(ppcLwz(bAux, 0, rArg2), nptr);
  nptr = emitW(ppcAddc(bInst, rArg1, rTemp), nptr);
  q32 *misaligned = nptr = branchIfMisaligned(nptr);
  nptr = copyField(bAux, bInst, width, true, nptr);
  q32 *stored = nptr;
  nptr = tGenMove(nptr, rResult, rArg2);
  nptr = tGenReturn(nptr);
  nptr = copyBytesAndJoin(misaligned, bAux, bInst, width, stored, nptr);
  return tByteFinish(def, fixv, notExactly, 2, nptr, false);
}

q32 *tpFloatAt(q32 *nptr, tPrimDef *def, bool) { return tFPAt(nptr, def, false); }
q32 *tpDoubleAt(q32 *nptr, tPrimDef *def, bool) { return tFPAt(nptr, def, true); }
q32 *tpFloatAtPut(q32 *nptr, tPrimDef *def, bool) { return tFPAtPut(nptr, def, false); }
q32 *tpDoubleAtPut(q32 *nptr, tPrimDef *def, bool) { return tFPAtPut(nptr, def, true); }

// ---- String equality ------------------------------------------------------------------

// Two byte objects of one class compare in line, a word at a time and then
// the last bytes; anything else (an immediate, classes that differ, pointer
// objects, whose slots the function compares) is the function's to answer
// or fail.
q32 *tpStringEq(q32 *nptr, tPrimDef *def, bool) {
  constexpr int cUnsignedLess = 10;
  q32 *toFunction[4], *unequal[4];
  nptr = emitW(ppcAndiRc(rTT, rReceiver, 1), nptr);
  toFunction[0] = nptr = branchOn(cNe, nptr);
  nptr = emitW(ppcAndiRc(rTT, rArg1, 1), nptr);
  toFunction[1] = nptr = branchOn(cNe, nptr);
  nptr = emitW(ppcLwz(rTT, 4, rReceiver), nptr);
  nptr = emitW(ppcLwz(rClass, 4, rArg1), nptr);
  nptr = emitW(ppcCmpw(rTT, rClass), nptr);
  toFunction[2] = nptr = branchOn(cNe, nptr);
  nptr = emitW(ppcLwz(rNumArgs, 8, rReceiver), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 0), nptr);
  toFunction[3] = nptr = branchOn(cLt, nptr);
  // r8 and r12 the bodies, r13 and r10 the byte counts.
  nptr = emitW(ppcLwz(bInst, 0, rReceiver), nptr);
  nptr = tGetSize(int(rNumArgs), int(bInst), nptr);
  nptr = emitW(ppcLwz(rClass, 8, rArg1), nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rArg1), nptr);
  nptr = tGetSize(int(rClass), int(rTemp), nptr);
  nptr = emitW(ppcCmpw(rNumArgs, rClass), nptr);
  unequal[0] = nptr = branchOn(cNe, nptr);
  // r10 the offset, r13 the bytes left; r22 and r16 the words compared.
  nptr = emitW(ppcLi(rClass, 0), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 4), nptr);
  q32 *fewerThanAWord = nptr = branchOn(cUnsignedLess, nptr);
  q32 *words = nptr;
  nptr = emitW(ppcLwzx(rTT, bInst, rClass), nptr);
  nptr = emitW(ppcLwzx(rArg2, rTemp, rClass), nptr);
  nptr = emitW(ppcCmpw(rTT, rArg2), nptr);
  unequal[1] = nptr = branchOn(cNe, nptr);
  nptr = emitW(ppcAddi(rClass, rClass, 4), nptr);
  nptr = emitW(ppcAddi(rNumArgs, rNumArgs, -4), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 4), nptr);
  nptr = branchOn(cUnsignedGreaterEqual, nptr);
  txFix(nptr, words);
  txFix(fewerThanAWord, nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 0), nptr);
  q32 *noBytesLeft = nptr = branchOn(cEq, nptr);
  q32 *bytes = nptr;
  nptr = emitW(ppcLbzx(rTT, bInst, rClass), nptr);
  nptr = emitW(ppcLbzx(rArg2, rTemp, rClass), nptr);
  nptr = emitW(ppcCmpw(rTT, rArg2), nptr);
  unequal[2] = nptr = branchOn(cNe, nptr);
  nptr = emitW(ppcAddi(rClass, rClass, 1), nptr);
  nptr = emitW(ppcAddicRc(rNumArgs, rNumArgs, -1), nptr);
  nptr = branchOn(cNe, nptr);
  txFix(nptr, bytes);
  txFix(noBytesLeft, nptr);
  nptr = branchAlways(nptr);
  unequal[3] = nullptr;
  q32 *answerFalse = nptr;
  nptr = txMakeBoolean(nptr);
  for (q32 *fix : unequal) txFix(fix, answerFalse);
  for (q32 *fix : toFunction) txFix(fix, nptr);
  return txUseCPrim(def, nptr, false);
}

// ---- Content hash -----------------------------------------------------------------------

// 1700: the bytes' hash as the function computes it, h = size, then
// h = (byte + h) * 1664525 per byte, answered as its low 28 bits; an empty
// object hashes to 0.  What is not a byte object fails as in the function.
q32 *tpByteObjectHash(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  constexpr q32 multiplier = 1664525;
  q32 *fails[2];
  nptr = tFailUnlessBytesReceiver(fails, nptr);
  nptr = emitW(ppcLwz(rNumArgs, 8, rReceiver), nptr);
  nptr = emitW(ppcLwz(bInst, 0, rReceiver), nptr);
  nptr = tGetSize(int(rNumArgs), int(bInst), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 0), nptr);
  q32 *empty = nptr = branchOn(cEq, nptr);
  // r10 the hash, r12 the multiplier, r15 the offset, r13 the bytes left.
  nptr = tGenLoadPair(nptr, rTemp, multiplier);
  nptr = emitW(ppcMr(rClass, rNumArgs), nptr);
  nptr = emitW(ppcLi(rArg1, 0), nptr);
  q32 *next = nptr;
  nptr = emitW(ppcLbzx(rTT, bInst, rArg1), nptr);
  nptr = emitW(ppcAddc(rClass, rTT, rClass), nptr);
  nptr = emitW(ppcMullw(rClass, rClass, rTemp), nptr);
  nptr = emitW(ppcAddi(rArg1, rArg1, 1), nptr);
  nptr = emitW(ppcAddicRc(rNumArgs, rNumArgs, -1), nptr);
  nptr = branchOn(cNe, nptr);
  txFix(nptr, next);
  nptr = answerIntOrZero(rClass, rClass, 28, empty, fails, 2, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}

// ---- Character starts through a hint ----------------------------------------------------

namespace {

// The hint's slots (the string, the character and byte last looked up,
// the character count, the immutability clearings when it was counted) and
// body bytes; a string of at most unhintedBytes is read from its start.
constexpr int16_t slotString = 0, slotCharacter = 4, slotByte = 8, slotLength = 12, slotClearings = 16;
constexpr int16_t hintBytes = 20, unhintedBytes = 64;

// The receiver of 1712, 1713 and 1721: a byte object; r13 its byte size,
// r26 non-zero when it is immutable.
q32 *textReceiverChecks(q32 **toFunction, int &fails, q32 *nptr) {
  nptr = tFailUnlessBytesReceiverFlags(rNumArgs, toFunction + fails, nptr);
  fails += 2;
  nptr = emitW(ppcAndisRc(bAux, rNumArgs, isImmutableBit >> 16), nptr);
  return tGetSize(int(rNumArgs), ~int(rTemp), nptr);
}

// The checks of 1712, 1713 and 1721 on the hint in [hint], after the
// receiver's (r13 its byte size, r26 non-zero when it is immutable): nil,
// or a mutable WeakArray of five slots, the kernel's; when it describes
// the receiver (an immutable string, the hint's, counted under the present
// clearings) it counts as many characters as bytes, and what it remembers
// fits the string as the function asks: a character within the count (a
// SmallInteger from 0) that starts at a byte within the string that starts
// a character, or none at byte 0.  Falls through with r12 the hint's body
// and r10 the tagged count; [scan] gets the roads of a hint that describes
// nothing here (nil, a mutable receiver, another string), [toFunction]
// from [fails] on the others.
q32 *hintedAsciiChecks(q32 hint, q32 *scan[3], q32 **toFunction, int &fails, q32 *nptr) {
  auto fail = [&](int cond) { toFunction[fails++] = nptr = branchOn(cond, nptr); };
  q32 registry = lowAddr(&sysOopRegistry);
  nptr = emitW(ppcLis(rTemp, ppcHa(registry)), nptr);
  nptr = emitW(ppcLwz(rTemp, int16_t(ppcLo(registry)), rTemp), nptr);
  nptr = emitW(ppcLwz(rTT, int16_t(4 * nilOopX), rTemp), nptr);
  nptr = emitW(ppcCmpw(hint, rTT), nptr);
  scan[0] = nptr = branchOn(cEq, nptr);
  nptr = emitW(ppcAndiRc(rTT, hint, 1), nptr);
  fail(cNe);
  nptr = emitW(ppcLwz(rTemp, int16_t(4 * weakArrayClassX), rTemp), nptr);
  nptr = emitW(ppcLwz(rTT, 4, hint), nptr);
  nptr = emitW(ppcCmpw(rTT, rTemp), nptr);
  fail(cNe);
  // The size field and the immutable bit just above it, as one 12-bit field.
  static_assert(miscSizeShift == 16 && miscSizeMask == 0x7ff && isImmutableBit == 1u << (miscSizeShift + 11));
  nptr = emitW(ppcLwz(rTT, 8, hint), nptr);
  nptr = emitW(ppcRlwinm(rTT, rTT, 16, 20, 31), nptr);
  nptr = emitW(ppcCmpwi(rTT, hintBytes), nptr);
  fail(cNe);
  nptr = emitW(ppcCmpwi(bAux, 0), nptr);
  scan[1] = nptr = branchOn(cEq, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, hint), nptr);
  nptr = emitW(ppcLwz(rTT, slotString, rTemp), nptr);
  nptr = emitW(ppcCmpw(rTT, rReceiver), nptr);
  scan[2] = nptr = branchOn(cNe, nptr);
  // Counted under the present clearings, as the tagged low 30 bits of the count.
  q32 clearings = lowAddr(&immutabilityClearings);
  nptr = emitW(ppcLis(rClass, ppcHa(clearings)), nptr);
  nptr = emitW(ppcLwz(rClass, int16_t(ppcLo(clearings)), rClass), nptr);
  nptr = emitW(ppcRlwinm(rClass, rClass, 2, 0, 29), nptr);
  nptr = emitW(ppcOri(rClass, rClass, 3), nptr);
  nptr = emitW(ppcLwz(rTT, slotClearings, rTemp), nptr);
  nptr = emitW(ppcCmpw(rTT, rClass), nptr);
  fail(cNe);
  // As many characters as bytes.
  nptr = emitW(ppcRlwinm(rClass, rNumArgs, 2, 0, 29), nptr);
  nptr = emitW(ppcOri(rClass, rClass, 3), nptr);
  nptr = emitW(ppcLwz(rTT, slotLength, rTemp), nptr);
  nptr = emitW(ppcCmpw(rTT, rClass), nptr);
  fail(cNe);
  // r26 the character remembered, then its byte.
  nptr = emitW(ppcLwz(bAux, slotCharacter, rTemp), nptr);
  nptr = emitW(ppcAndiRc(rTT, bAux, 2), nptr);
  fail(cEq);
  nptr = emitW(ppcCmpw(bAux, rClass), nptr);
  fail(cUnsignedGreater);
  nptr = emitW(ppcCmpwi(bAux, 3), nptr);
  nptr = emitW(ppcLwz(bAux, slotByte, rTemp), nptr);
  q32 *someCharacter = nptr = branchOn(cNe, nptr);
  nptr = emitW(ppcCmpwi(bAux, 3), nptr);
  fail(cNe);
  q32 *fits = nptr = branchAlways(nptr);
  txFix(someCharacter, nptr);
  nptr = emitW(ppcAndiRc(rTT, bAux, 2), nptr);
  fail(cEq);
  nptr = emitW(ppcCmpw(bAux, rClass), nptr);
  fail(cUnsignedGreaterEqual);
  nptr = emitW(ppcLwz(rTT, 0, rReceiver), nptr);
  nptr = emitW(ppcSrawi(bAux, bAux, 2), nptr);
  nptr = emitW(ppcLbzx(rTT, rTT, bAux), nptr);
  nptr = emitW(ppcAndiRc(rTT, rTT, 0xC0), nptr);
  nptr = emitW(ppcCmpwi(rTT, 0x80), nptr);
  fail(cEq);
  txFix(fits, nptr);
  return nptr;
}

}  // namespace

// 1713 in the two cases every string program meets.  An immutable ASCII
// string its hint already counts, a long literal text read a character at
// a time: every byte starts a character, so character n starts at byte
// n - 1, and the hint remembers it.  A short string the hint does not
// describe, or any string with no hint or a mutable one: the function
// reads it from its start and leaves the hint alone, and so does the code
// here, up to 64 bytes.  Every other case (a hint that describes another
// long string or nothing yet, a text with multi-byte characters, a bad
// index) is the function's, which answers or fails and may set the hint
// afresh.  The hint's slots: the string, the character and byte last
// looked up, the character count and the immutability clearings when it
// was counted, the last four SmallIntegers; only SmallIntegers are stored,
// so no store check.
q32 *tpCharacterStartWithHint(q32 *nptr, tPrimDef *def, bool) {
  q32 *toFunction[24], *fromStart[3];
  int fails = 0;
  auto fail = [&](int cond) { toFunction[fails++] = nptr = branchOn(cond, nptr); };
  nptr = textReceiverChecks(toFunction, fails, nptr);
  nptr = hintedAsciiChecks(rArg2, fromStart, toFunction, fails, nptr);
  // The index: a SmallInteger from 1 to the count, unsigned after taking 1.
  nptr = emitW(ppcAndiRc(rTT, rArg1, 2), nptr);
  fail(cEq);
  nptr = emitW(ppcAddi(rTT, rArg1, -4), nptr);
  nptr = emitW(ppcCmpw(rTT, rClass), nptr);
  fail(cUnsignedGreaterEqual);
  nptr = emitW(ppcStw(rArg1, slotCharacter, rTemp), nptr);
  nptr = emitW(ppcStw(rTT, slotByte, rTemp), nptr);
  nptr = tGenMove(nptr, rResult, rArg1);
  nptr = tGenReturn(nptr);
  // From the start, as the function walks a short string: the index (from
  // 1 to the byte size) counts down the starts met; r10 the byte, r12 the
  // body.
  txFixShortList(fromStart, 3, nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, unhintedBytes), nptr);
  fail(cUnsignedGreater);
  nptr = zeroBasedIndex(bAux, rArg1, rTT, rNumArgs, toFunction, fails, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcLi(rClass, 0), nptr);
  q32 *nextByte = nptr;
  nptr = emitW(ppcLbzx(rTT, rTemp, rClass), nptr);
  nptr = emitW(ppcAndiRc(rTT, rTT, 0xC0), nptr);
  nptr = emitW(ppcCmpwi(rTT, 0x80), nptr);
  q32 *continuation = nptr = branchOn(cEq, nptr);
  nptr = emitW(ppcCmpwi(bAux, 0), nptr);
  q32 *found = nptr = branchOn(cEq, nptr);
  nptr = emitW(ppcAddi(bAux, bAux, -1), nptr);
  txFix(continuation, nptr);
  nptr = emitW(ppcAddi(rClass, rClass, 1), nptr);
  nptr = emitW(ppcCmpw(rClass, rNumArgs), nptr);
  nptr = branchOn(cLt, nptr);
  txFix(nptr, nextByte);
  // Fewer characters than the index: the function fails.
  toFunction[fails++] = nptr = branchAlways(nptr);
  txFix(found, nptr);
  nptr = emitW(ppcAddi(rClass, rClass, 1), nptr);
  nptr = tGenReturn(tagInt(rResult, rClass, 30, nptr));
  txFixShortList(toFunction, fails, nptr);
  return txUseCPrim(def, nptr, false);
}

// ---- Characters of ASCII text -----------------------------------------------------------

// 1712 (the character count, the hint in r15) and 1721 (the character at
// the index in r15, the hint in r16) where the text is ASCII, so that
// character n is byte n: a string the hint describes and counts as many
// characters as bytes (a long immutable text read a character at a time,
// or a long mutable one the function lent the immutable bit), or bytes
// that all lie below 128 up to the last one read, when they are at most
// 64, where the function reads the string from its start and leaves the
// hint alone (no hint, or a string of at most 64 bytes that is mutable or
// the hint another's).  Everything else (a hint not the kernel's, text
// with a byte from 128 on, a longer string the hint does not describe, a
// bad index) is the function's.
//
// Without a hint, 1726 (the count) and 1727 (the character at the index
// in r15) take strings of at most 64 bytes, as their functions do, and
// fail in line on a longer one: its method goes on to the hint's road.
q32 *tpAsciiCharacters(q32 *nptr, tPrimDef *def, bool at, bool hinted, bool errorCodeDiscarded) {
  const q32 hint = at ? rArg2 : rArg1;
  q32 *toFunction[24], *scan[3], *answer = nullptr, *tooLong = nullptr;
  int fails = 0;
  auto fail = [&](int cond) { toFunction[fails++] = nptr = branchOn(cond, nptr); };
  // r8 the index from 0, below the size.
  nptr = textReceiverChecks(toFunction, fails, nptr);
  if (at) nptr = zeroBasedIndex(bInst, rArg1, rTT, rNumArgs, toFunction, fails, nptr);
  if (hinted) {
    nptr = hintedAsciiChecks(hint, scan, toFunction, fails, nptr);
    answer = nptr = branchAlways(nptr);
    // The hint another string's, or a mutable string: one of more than 64
    // bytes would take it over in the function, which lends a mutable one
    // the immutable bit.
    txFixShortList(scan + 1, 2, nptr);
    nptr = emitW(ppcCmpwi(rNumArgs, unhintedBytes), nptr);
    fail(cUnsignedGreater);
    txFix(scan[0], nptr);
  } else {
    nptr = emitW(ppcCmpwi(rNumArgs, unhintedBytes), nptr);
    tooLong = nptr = branchOn(cUnsignedGreater, nptr);
  }
  // No hint of this string: r13 the bytes to read, at most 64, r12 the
  // body, r10 the offset, r26 the mask of the bytes' top bits.  The body
  // is read in whole words: a byte past the last one read, in its word,
  // that lies at 128 or above only sends the string to the function.
  if (at) nptr = emitW(ppcAddi(rNumArgs, bInst, 1), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, unhintedBytes), nptr);
  fail(cUnsignedGreater);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcLi(rClass, 0), nptr);
  nptr = emitW(ppcLis(bAux, 0x8080), nptr);
  nptr = emitW(ppcOri(bAux, bAux, 0x8080), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 0), nptr);
  q32 *allRead = nptr = branchOn(cEq, nptr);
  q32 *word = nptr;
  nptr = emitW(ppcLwzx(rTT, rTemp, rClass), nptr);
  nptr = emitW(ppcAndRc(rTT, rTT, bAux), nptr);
  fail(cNe);
  nptr = emitW(ppcAddi(rClass, rClass, 4), nptr);
  nptr = emitW(ppcCmpw(rClass, rNumArgs), nptr);
  nptr = branchOn(cLt, nptr);
  txFix(nptr, word);
  txFix(allRead, nptr);
  if (answer) txFix(answer, nptr);
  if (at) {
    // The byte at the index as a Character: one from 128 on (a hint
    // that miscounts the text) is the function's to decode.
    nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
    nptr = emitW(ppcLbzx(rTT, rTemp, bInst), nptr);
    nptr = emitW(ppcAndiRc(rClass, rTT, 0x80), nptr);
    fail(cNe);
    nptr = emitW(ppcRlwinm(rTT, rTT, 2, 0, 29), nptr);
    nptr = emitW(ppcOri(rResult, rTT, 1), nptr);
    nptr = tGenReturn(nptr);
  } else {
    // The size, which answer left in r13 (the scan does not change it).
    nptr = tGenReturn(tagInt(rClass, rNumArgs, 30, nptr));
  }
  q32 *done = nullptr;
  if (tooLong) {
    txFix(tooLong, nptr);
    nptr = txFailExit(def, nptr, errorCodeDiscarded);
    done = nptr = branchAlways(nptr);
  }
  txFixShortList(toFunction, fails, nptr);
  nptr = txUseCPrim(def, nptr, false);
  if (done) txFix(done, nptr);
  return nptr;
}

q32 *tpAsciiLength(q32 *nptr, tPrimDef *def, bool) { return tpAsciiCharacters(nptr, def, false, true, false); }
q32 *tpAsciiAt(q32 *nptr, tPrimDef *def, bool) { return tpAsciiCharacters(nptr, def, true, true, false); }
q32 *tpShortLength(q32 *nptr, tPrimDef *def, bool discarded) {
  return tpAsciiCharacters(nptr, def, false, false, discarded);
}
q32 *tpShortAt(q32 *nptr, tPrimDef *def, bool discarded) { return tpAsciiCharacters(nptr, def, true, false, discarded); }

// ---- Double truncated -------------------------------------------------------------------

// 571 on a Double with its plain 8-byte body: the value truncated toward
// zero, worked out from its bits when it is a SmallInteger.  Below 1 in
// magnitude it is 0; with an exponent k of 0 to 28 it is the 53-bit
// significand shifted right by 52 - k: the high word's 21 bits alone up to
// k = 20, with the low word's top bits after that.  A larger exponent, an
// infinity, a NaN and every other receiver are the function's.
q32 *tpDoubleTruncated(q32 *nptr, tPrimDef *def, bool) {
  constexpr int cGe = 3;
  constexpr int16_t lowWord = 4 - doubleExponentWord;
  q32 *toFunction[4];
  nptr = emitW(ppcAndiRc(rTT, rReceiver, 1), nptr);
  toFunction[0] = nptr = branchOn(cNe, nptr);
  q32 registry = lowAddr(&sysOopRegistry);
  nptr = emitW(ppcLis(rTemp, ppcHa(registry)), nptr);
  nptr = emitW(ppcLwz(rTemp, int16_t(ppcLo(registry)), rTemp), nptr);
  nptr = emitW(ppcLwz(rTemp, int16_t(4 * doubleClassX), rTemp), nptr);
  nptr = emitW(ppcLwz(rTT, 4, rReceiver), nptr);
  nptr = emitW(ppcCmpw(rTT, rTemp), nptr);
  toFunction[1] = nptr = branchOn(cNe, nptr);
  // No pointers and a size field of 8: the flag word's high half, less the
  // bits between.
  nptr = emitW(ppcLwz(rTT, 8, rReceiver), nptr);
  nptr = emitW(ppcRlwinm(rTT, rTT, 16, 16, 31), nptr);
  nptr = emitW(ppcAndiRc(rTT, rTT, (hasPtrsBit | miscSizeBits) >> 16), nptr);
  nptr = emitW(ppcCmpwi(rTT, 8), nptr);
  toFunction[2] = nptr = branchOn(cNe, nptr);
  // r10 the high word, r12 the low word, r13 the exponent, r22 the
  // significand's high bits, r26 the shifts.
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcLwz(rClass, doubleExponentWord, rTemp), nptr);
  nptr = emitW(ppcLwz(rTemp, lowWord, rTemp), nptr);
  nptr = emitW(ppcRlwinm(rNumArgs, rClass, 12, 21, 31), nptr);
  nptr = emitW(ppcAddi(rNumArgs, rNumArgs, -1023), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 0), nptr);
  q32 *belowOne = nptr = branchOn(cLt, nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 28), nptr);
  toFunction[3] = nptr = branchOn(cGt, nptr);
  nptr = emitW(ppcRlwinm(rTT, rClass, 0, 12, 31), nptr);
  nptr = emitW(ppcOris(rTT, rTT, 0x10), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 20), nptr);
  q32 *wide = nptr = branchOn(cGt, nptr);
  nptr = emitW(ppcLi(bAux, 20), nptr);
  nptr = emitW(ppcSubf(bAux, rNumArgs, bAux), nptr);
  nptr = emitW(ppcSraw(rTT, rTT, bAux), nptr);
  q32 *magnitude = nptr = branchAlways(nptr);
  txFix(wide, nptr);
  nptr = emitW(ppcAddi(bAux, rNumArgs, -20), nptr);
  nptr = emitW(ppcSlw(rTT, rTT, bAux), nptr);
  // The low word shifted right by 52 - k, unsigned: by one first, so that
  // the arithmetic shift brings in zeros.
  nptr = emitW(ppcLi(bAux, 51), nptr);
  nptr = emitW(ppcSubf(bAux, rNumArgs, bAux), nptr);
  nptr = emitW(ppcRlwinm(rTemp, rTemp, 31, 1, 31), nptr);
  nptr = emitW(ppcSraw(rTemp, rTemp, bAux), nptr);
  nptr = emitW(ppcOrRc(rTT, rTT, rTemp), nptr);
  txFix(magnitude, nptr);
  nptr = emitW(ppcCmpwi(rClass, 0), nptr);
  q32 *positive = nptr = branchOn(cGe, nptr);
  nptr = emitW(ppcLi(bAux, 0), nptr);
  nptr = emitW(ppcSubf(rTT, rTT, bAux), nptr);
  txFix(positive, nptr);
  nptr = answerIntOrZero(rResult, rTT, 30, belowOne, toFunction, 4, nptr);
  return txUseCPrim(def, nptr, false);
}

// ---- Byte-range copy --------------------------------------------------------------------

// 105 in the case string programs meet (copyFrom:to:, a concatenation):
// up to [inLineBytes] bytes into a mutable byte object from another object
// of its class, the range inside both.  The two bodies are apart, so the
// copy may run from the last byte down.  Everything else (the receiver as
// its own source, a longer copy, an empty range, an immutable receiver,
// a bad argument) is the function's to answer or fail.  The first two
// arguments lie on the stack, start above stop; r15 the source, r16 its
// start.
q32 *tpStringReplace(q32 *nptr, tPrimDef *def, bool) {
  constexpr int cLe = 1;
  constexpr int16_t inLineBytes = 64, stackWords = 3;
  q32 *toFunction[17];
  int fails = 0;
  auto fail = [&](int cond) { toFunction[fails++] = nptr = branchOn(cond, nptr); };
  // The receiver: a mutable byte object; r8 its body, r13 its size.
  nptr = tFailUnlessBytesReceiverFlags(rNumArgs, toFunction + fails, nptr);
  fails += 2;
  nptr = emitW(ppcLwz(bInst, 0, rReceiver), nptr);
  nptr = tGetSizeFailIfImmutable(int(rNumArgs), int(bInst), &toFunction[fails++], nptr);
  // The source: another object of the receiver's class, of bytes too; r12
  // its body, r10 its size.
  nptr = emitW(ppcAndiRc(rTT, rArg1, 1), nptr);
  fail(cNe);
  nptr = emitW(ppcCmpw(rArg1, rReceiver), nptr);
  fail(cEq);
  nptr = emitW(ppcLwz(rTT, 4, rReceiver), nptr);
  nptr = emitW(ppcLwz(rClass, 4, rArg1), nptr);
  nptr = emitW(ppcCmpw(rTT, rClass), nptr);
  fail(cNe);
  nptr = emitW(ppcLwz(rClass, 8, rArg1), nptr);
  nptr = emitW(ppcCmpwi(rClass, 0), nptr);
  fail(cLt);
  nptr = emitW(ppcLwz(rTemp, 0, rArg1), nptr);
  nptr = tGetSize(int(rClass), int(rTemp), nptr);
  // r22 stop, from 1 to the receiver's size.
  nptr = emitW(ppcLwz(rTT, 0, bSP), nptr);
  nptr = emitW(ppcAndiRc(bAux, rTT, 2), nptr);
  fail(cEq);
  nptr = emitW(ppcSrawi(rTT, rTT, 2), nptr);
  nptr = emitW(ppcCmpwi(rTT, 1), nptr);
  fail(cLt);
  nptr = emitW(ppcCmpw(rTT, rNumArgs), nptr);
  fail(cGt);
  // r13 start less 1, from 0; r22 the count, from 1 to inLineBytes.
  nptr = emitW(ppcLwz(rNumArgs, 4, bSP), nptr);
  nptr = zeroBasedIndex(rNumArgs, rNumArgs, bAux, noBound, toFunction, fails, nptr);
  nptr = emitW(ppcSubf(rTT, rNumArgs, rTT), nptr);
  nptr = emitW(ppcCmpwi(rTT, 0), nptr);
  fail(cLe);
  nptr = emitW(ppcCmpwi(rTT, inLineBytes), nptr);
  fail(cGt);
  // r26 the source's start less 1, from 0, with the count inside the source.
  nptr = zeroBasedIndex(bAux, rArg2, bAux, noBound, toFunction, fails, nptr);
  nptr = emitW(ppcSubf(rClass, rTT, rClass), nptr);
  nptr = emitW(ppcCmpw(bAux, rClass), nptr);
  fail(cGt);
  // The bytes, the last first.
  nptr = emitW(ppcAddc(bInst, rNumArgs, bInst), nptr);
  nptr = emitW(ppcAddc(rTemp, bAux, rTemp), nptr);
  q32 *next = nptr;
  nptr = emitW(ppcAddicRc(rTT, rTT, -1), nptr);
  nptr = emitW(ppcLbzx(rClass, rTemp, rTT), nptr);
  nptr = emitW(ppcStbx(rClass, bInst, rTT), nptr);
  nptr = branchOn(cNe, nptr);
  txFix(nptr, next);
  // The receiver answers; the receiver and first arguments leave the stack.
  nptr = emitW(ppcAddicRc(bSP, bSP, 4 * stackWords), nptr);
  nptr = tGenReturn(nptr);
  txFixShortList(toFunction, fails, nptr);
  return txUseCPrim(def, nptr, false);
}
