// LargeInteger bit operations with two's-complement meaning over
// sign-and-magnitude operands (primitives 34-36), the shift (37), and the
// shift and bit-count routines the division and gcd use.
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"
#include "prim/prNumLarge.h"
#include "stack/flavour.h"
#include "stack/primCall.h"

#include <algorithm>
#include <bit>

int high_bit(q32 val) { return std::bit_width(val); }

int lowBit(const Number *arg) {
  int i = 0;
  while (i < arg->size && arg->data[i] == 0) ++i;
  vmAssert(i < arg->size);
  return i < arg->size ? 8 * i + std::countr_zero(arg->data[i]) : 8 * i;
}

int largeHighBit(const Number *n) {
  int top = topWordOffset(n->size);
  if (top < 0) return 0;
  q32 w = numWord(n->data, top);
  if (w == 0 && top >= 4) w = numWord(n->data, top -= 4);
  return 8 * top + high_bit(w);
}

oop largeLeftShift(const Number *num, int totalBits, Number *out, int check) {
  int bits = totalBits % 32, bytes = 4 * (totalBits / 32);
  int len = num->size + bytes + bits / 8 + 1;
  q8 msb = num->size > 0 ? num->data[num->size - 1] : 0;
  if (check && (msb >> (8 - bits % 8)) == 0) --len;
  if (!newInteger(len, num->negative, out)) {
    out->ooop = 0;
    return 0;
  }
  int srcEnd = wordBytes(num->size);
  q32 carry = 0;
  for (int src = 0, dst = bytes; dst < len; src += 4, dst += 4) {
    q32 w = src < srcEnd ? numWord(num->data, src) : 0;
    numSetWord(out->data, dst, w << bits | carry);
    carry = bits ? w >> (32 - bits) : 0;
  }
  return out->ooop;
}

oop largeRightShift(const Number *num, int totalBits, Number *out, int bytesLimit) {
  int bits = totalBits % 32, bytes = 4 * (totalBits / 32);
  int srcEnd = wordBytes(num->size);
  int lim = topWordOffset(bytesLimit < num->size ? bytesLimit : num->size);
  if (lim >= 0) {
    q32 x = 0, w = numWord(num->data, lim);
    while (((w >> bits) | x) == 0 && lim > 0) {
      x = bits ? w << (32 - bits) : 0;
      w = numWord(num->data, lim -= 4);
    }
  }
  if (lim < bytes) {
    *out = {nullptr, 0, 0, oopFromInt(0)};
    return out->ooop;
  }
  if (!newInteger(lim - bytes + 4, num->negative, out)) {
    out->ooop = 0;
    return 0;
  }
  for (int k = bytes; k <= lim; k += 4) {
    q32 w = numWord(num->data, k) >> bits;
    if (bits && k + 4 < srcEnd) w |= numWord(num->data, k + 4) << (32 - bits);
    numSetWord(out->data, k - bytes, w);
  }
  return out->ooop;
}

// ---- Bit operations -----------------------------------------------------------

// Converts magnitude words to two's complement (and back) one word at a
// time: while only zero words have passed, a zero word stays zero and the
// first non-zero word is negated; every later word is complemented.
struct TwosComplement {
  bool active;   // the operand is negative
  bool allZero;  // no non-zero word has passed yet
  q32 next(q32 w) {
    if (!active) return w;
    if (!allZero) return ~w;
    if (w == 0) return 0;
    allZero = false;
    return 0u - w;
  }
};

enum BitOp { bitOpAnd, bitOpOr, bitOpXor };

static q32 combine(BitOp op, q32 a, q32 b) {
  return op == bitOpAnd ? a & b : op == bitOpOr ? (a | b) : a ^ b;
}

static oop bitOperation(oop rcvr, oop arg, BitOp op) {
  static constexpr WideOp wideOps[] = {WideOp::bitAnd, WideOp::bitOr, WideOp::bitXor};
  wideInt x, y;
  if (wideOperands(rcvr, arg, &x, &y))
    if (oop answer = wideResult(wideOps[op], x, y)) return answer;
  Number r, a, result;
  int refusal = decodeOperands(rcvr, arg, &r, &a);
  if (refusal >= 0) FAIL_PRIM(refusal, 1);
  int neg = combine(op, q32(r.negative != 0), q32(a.negative != 0)) != 0;
  int longer = r.size > a.size ? r.size : a.size;
  int size = longer + (neg ? 1 : 0);
  // An and is no larger than a non-negative operand, and an or no larger in
  // magnitude than a negative one: a long integer and a short mask make a
  // short answer.
  if (op != bitOpXor) {
    bool bounding = op == bitOpOr;  // the sign of the operands that bound it
    if ((r.negative != 0) == bounding) size = std::min(size, r.size);
    if ((a.negative != 0) == bounding) size = std::min(size, a.size);
  }
  if (!newInteger(size, neg, &result)) FAIL_PRIM(primErrNoMemory, 1);
  TwosComplement rc = {r.negative != 0, true}, ac = {a.negative != 0, true}, back = {neg != 0, true};
  int rEnd = wordBytes(r.size), aEnd = wordBytes(a.size);
  for (int off = 0; off < wordBytes(result.size); off += 4) {
    q32 x = rc.next(off < rEnd ? numWord(r.data, off) : 0);
    q32 y = ac.next(off < aEnd ? numWord(a.data, off) : 0);
    numSetWord(result.data, off, back.next(combine(op, x, y)));
  }
  compress(&result);
  if (result.ooop == 0) FAIL_PRIM(primErrGeneral, 1);
  return answerInteger(result.ooop);
}

oop largeIntAnd(oop rcvr, oop arg) { return bitOperation(rcvr, arg, bitOpAnd); }
oop largeIntOr(oop rcvr, oop arg) { return bitOperation(rcvr, arg, bitOpOr); }
oop largeIntXor(oop rcvr, oop arg) { return bitOperation(rcvr, arg, bitOpXor); }

oop largeIntShift(oop rcvr, oop arg) {
  if ((arg & 2) == 0) FAIL_PRIM(primErrGeneral, 1);
  oopInt n = oopIntVal(arg);
  Number r, result;
  if (decodeReceiver(rcvr, &r) >= 0) FAIL_PRIM(primErrGeneral, 1);
  if (n == 0) return rcvr;
  wideInt v;
  if (wideValue(rcvr, &v))
    if (oop answer = wideResult(WideOp::shift, v, n)) return answer;
  if (n < 0 && r.negative) FAIL_PRIM(primErrGeneral, 1);
  // No object is that large: the answer has no room.
  if (n > 0 && longlong(r.size) + n / 8 + 1 > maxIntegerBytes) FAIL_PRIM(primErrNoMemory, 1);
  oop shifted = n < 0 ? largeRightShift(&r, -n, &result, r.size) : largeLeftShift(&r, n, &result, 1);
  if (shifted == 0) FAIL_PRIM(primErrNoMemory, 1);
  compress(&result);
  if (result.ooop == 0) FAIL_PRIM(primErrGeneral, 1);
  return answerInteger(result.ooop);
}
