// LargeInteger product (primitive 29), divisions (30-33) and greatest
// common divisors (38, 39).  Long division by a one-word divisor takes the
// short path; longer divisors use Knuth's Algorithm D in base 2^32, and
// operands of many limbs the long roads of prNumLimbs.  The
// gcd works on private copies of its operands with Lehmer steps on the
// leading 30 bits and subtract-and-shift steps between them.
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"
#include "prim/prNumLarge.h"
#include "prim/prNumLimbs.h"
#include "stack/flavour.h"
#include "stack/primCall.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// ---- The long roads ---------------------------------------------------------------
// Operands of many limbs go to the routines of prNumLimbs, copied out as
// limbs: Karatsuba's and the transform's products, the recursive and
// Barrett's divisions.  The answer is made once they are done, so that an
// allocation that moves the operands finds them no longer needed.

// Whether a product takes the long road: its shorter factor has many
// limbs, and many words that are not zero, as the schoolbook makes a pass
// for each of those only (a power of 2 takes one).
static bool productTakesLongRoad(const Number &a, const Number &b) {
  const Number &shorter = a.size <= b.size ? a : b;
  if (integerLimbCount(shorter) < karatsubaLimbs) return false;
  size_t nonZero = 0;
  for (int off = 0; off < wordBytes(shorter.size) && nonZero < 2 * karatsubaLimbs; off += 4)
    nonZero += numWord(shorter.data, off) != 0;
  return nonZero >= 2 * karatsubaLimbs;
}

// The answer of a work that stopped: a failure for want of host memory,
// or nonOop with gaveWay set when it gave way.
static oop longRoadStopped(const LimbWork &work, bool *gaveWay) {
  if (work.outOfMemory()) FAIL_PRIM(primErrNoMemory, 1);
  return *gaveWay = true, nonOop;
}

static oop longProduct(const Number &r, const Number &a, bool *gaveWay) {
  LimbWork work(integerWorkMustStop, integerWorkBudget());
  size_t nr = integerLimbCount(r), na = integerLimbCount(a);
  // A square's factor is copied once, so that the square's roads see it.
  bool square = r.data == a.data;
  limb *x = work.take(nr), *y = square ? x : work.take(na), *p = work.take(nr + na);
  if (p == nullptr) FAIL_PRIM(primErrNoMemory, 1);
  integerToLimbs(r, x);
  if (!square) integerToLimbs(a, y);
  limbsMultiply(work, p, x, nr, y, na);
  if (work.stopped()) return longRoadStopped(work, gaveWay);
  Number prod;
  if (!integerFromLimbs(p, nr + na, r.negative != a.negative, &prod)) FAIL_PRIM(primErrNoMemory, 1);
  return answerInteger(prod.ooop);
}

// ---- Product --------------------------------------------------------------------

static oop multiply(oop rcvr, oop arg, bool *gaveWay) {
  wideInt x, y;
  if (wideOperands(rcvr, arg, &x, &y))
    if (oop answer = wideResult(WideOp::multiply, x, y)) return answer;
  Number r, a, prod;
  int refusal = decodeOperands(rcvr, arg, &r, &a);
  if (refusal >= 0) FAIL_PRIM(refusal, 1);
  if (a.size == 0 || r.size == 0) return oopFromInt(0);
  // No object is that large: the answer has no room.
  if (longlong(r.size) + a.size > maxIntegerBytes) FAIL_PRIM(primErrNoMemory, 1);
  if (productTakesLongRoad(r, a)) return longProduct(r, a, gaveWay);
  int pl = r.size + a.size;
  if ((r.data[r.size - 1] + 1) * (a.data[a.size - 1] + 1) < 256) --pl;
  if (!newInteger(pl, r.negative != a.negative, &prod)) FAIL_PRIM(primErrNoMemory, 1);
  // The shorter operand's words run the outer loop, so that a long integer
  // times a word (a factorial's step) is one pass over the long one.
  const Number &outer = r.size <= a.size ? r : a, &inner = r.size <= a.size ? a : r;
  int outerEnd = wordBytes(outer.size), innerEnd = wordBytes(inner.size), pEnd = wordBytes(pl);
  for (int i = 0; i < outerEnd; i += 4) {
    ulonglong ow = numWord(outer.data, i);
    if (ow == 0) continue;
    if (primitiveMustGiveWay()) return *gaveWay = true, nonOop;
    ulonglong t = 0;
    if (i == 0) {  // the product is still zero
      for (int j = 0; j < innerEnd; j += 4) {
        t = ow * numWord(inner.data, j) + (t >> 32);
        numSetWord(prod.data, j, q32(t));
      }
    } else {
      for (int j = 0; j < innerEnd; j += 4) {
        t = ow * numWord(inner.data, j) + numWord(prod.data, i + j) + (t >> 32);
        numSetWord(prod.data, i + j, q32(t));
      }
    }
    if ((t >> 32) != 0 && i + innerEnd < pEnd) numSetWord(prod.data, i + innerEnd, q32(t >> 32));
  }
  compress(&prod);
  if (prod.ooop == 0) FAIL_PRIM(primErrGeneral, 1);
  return answerInteger(prod.ooop);
}

oop largeIntTimes(oop rcvr, oop arg) { return computeGivingWay(rcvr, arg, multiply); }

// ---- Division -------------------------------------------------------------------

// A descriptor of the same integer whose size counts only up to its top
// non-zero byte, so that a division never meets a zero top word.
static Number trimmed(const Number *n) {
  Number t = *n;
  while (t.size > 0 && t.data[t.size - 1] == 0) --t.size;
  return t;
}

static bool digitDivSmall(const Number *arg1, const Number *arg2, Number **quoNum, Number **remNum) {
  static Number quo, rmndrSmall;
  if (quoNum) *quoNum = &quo;
  if (remNum) *remNum = &rmndrSmall;
  q32 d = numWord(arg2->data, 0);
  int ql = arg1->size - arg2->size + 1;
  if (quoNum && !newInteger(ql, arg1->negative != arg2->negative, &quo)) return false;
  int qTop = topWordOffset(ql);
  ulonglong r = 0;
  for (int off = topWordOffset(arg1->size); off >= 0; off -= 4) {
    r = r << 32 | numWord(arg1->data, off);
    ulonglong q = r / d;
    r -= q * d;
    if (quoNum && off <= qTop) numSetWord(quo.data, off, q32(q));
  }
  if (r < (1u << 29)) {
    rmndrSmall = {nullptr, arg1->negative, 0, oopFromInt(arg1->negative ? -oopInt(r) : oopInt(r))};
    return true;
  }
  if (!newInteger(4, arg1->negative, &rmndrSmall)) return false;
  numSetWord(rmndrSmall.data, 0, q32(r));
  return true;
}

// Knuth's step D3: the quotient word estimate from the top three remainder
// words [u0] [u1] [u2] and the top two divisor words [d1] [d2].
static q32 estimateQuotientWord(q32 u0, q32 u1, q32 u2, q32 d1, q32 d2) {
  ulonglong top = ulonglong(u0) << 32 | u1;
  ulonglong qhat = u0 == d1 ? 0xFFFFFFFFu : q32(top / d1);
  for (;;) {
    ulonglong rhat = top - qhat * d1;
    if (rhat >> 32 || qhat * d2 <= (rhat << 32 | u2)) return q32(qhat);
    --qhat;
  }
}

// Subtracts [qhat] times the [words] divisor words from the remainder
// window at [win]; when that goes below zero adds the divisor back once and
// answers qhat - 1.
static q32 multiplyAndSubtract(q8 *win, const q8 *div, int words, q32 qhat) {
  ulonglong carry = 0;
  q32 borrow = 0;
  for (int k = 0; k < 4 * words; k += 4) {
    ulonglong p = ulonglong(qhat) * numWord(div, k) + carry;
    carry = p >> 32;
    ulonglong w = numWord(win, k);
    ulonglong t = w - q32(p) - borrow;
    borrow = w < ulonglong(q32(p)) + borrow;
    numSetWord(win, k, q32(t));
  }
  if (carry == 0 && borrow == 0) return qhat;
  ulonglong sum = 0;
  for (int k = 0; k < 4 * words; k += 4) {
    sum = (sum >> 32) + numWord(win, k) + numWord(div, k);
    numSetWord(win, k, q32(sum));
  }
  return qhat - 1;
}

// Sets [*gaveWay] and answers false when it gave way to an ending signal.
static bool digitDiv(const Number *dividend, const Number *divisor, Number **quoNum, Number **remNum,
                     bool *gaveWay) {
  static Number quo, rmndr, div, rmndr2;
  if (quoNum) *quoNum = &quo;
  if (remNum) *remNum = &rmndr;
  Number arg1 = trimmed(dividend), arg2 = trimmed(divisor);
  if (arg2.size == 0) return false;
  int ql = arg1.size - arg2.size + 1;
  if (ql < 1) {
    quo = {nullptr, 0, 0, oopFromInt(0)};
    rmndr = arg1;
    return true;
  }
  if (arg2.size <= 4) return digitDivSmall(&arg1, &arg2, quoNum, remNum);
  int s = 32 - high_bit(numWord(arg2.data, topWordOffset(arg2.size)));
  if (largeLeftShift(&arg1, s, &rmndr, 0) == 0 || largeLeftShift(&arg2, s, &div, 0) == 0) return false;
  if (quoNum && !newInteger(ql, arg1.negative != arg2.negative, &quo)) return false;
  int dl = topWordOffset(div.size);
  q32 d1 = numWord(div.data, dl - 4), d2 = numWord(div.data, dl - 8);
  int j = wordBytes(rmndr.size);
  int qOff = topWordOffset(ql);
  for (int n = (ql + 3) / 4; n > 0; --n, qOff -= 4) {
    if (primitiveMustGiveWay()) return *gaveWay = true, false;
    j -= 4;
    vmAssert(j - dl >= 0);
    q32 u0 = numWord(rmndr.data, j), u1 = numWord(rmndr.data, j - 4);
    q32 u2 = j >= 8 ? numWord(rmndr.data, j - 8) : 0;
    q32 qhat = estimateQuotientWord(u0, u1, u2, d1, d2);
    qhat = multiplyAndSubtract(rmndr.data + (j - dl), div.data, dl / 4 + 1, qhat);
    if (quoNum) numSetWord(quo.data, qOff, qhat);
  }
  if (largeRightShift(&rmndr, s, &rmndr2, dl) == 0) return false;
  if (remNum) *remNum = &rmndr2;
  return true;
}

// Which results of a division a primitive needs and how it answers.
enum DivisionKind { divExact, divModulo, divFloored, divTruncated };

// The answer of a division of long operands (a divisor and a quotient of
// many limbs, the dividend at least as long as the divisor, both without
// top zero bytes): one integer made, once the division is done.
static oop longDivision(const Number &r, const Number &a, DivisionKind kind, bool *gaveWay) {
  LimbWork work(integerWorkMustStop, integerWorkBudget());
  size_t nr = integerLimbCount(r), na = integerLimbCount(a);
  limb *x = work.take(nr), *y = work.take(na), *q = work.take(nr - na + 1), *m = work.take(na);
  if (m == nullptr) FAIL_PRIM(primErrNoMemory, 1);
  integerToLimbs(r, x);
  integerToLimbs(a, y);
  limbsDivide(work, kind == divModulo ? nullptr : q, m, x, nr, y, na);
  if (work.stopped()) return longRoadStopped(work, gaveWay);
  Number answer;
  bool exact = std::all_of(m, m + na, [](limb v) { return v == 0; });
  if (kind == divExact && !exact) FAIL_PRIM(primErrGeneral, 1);
  bool made = kind == divModulo ? integerFromLimbs(m, na, r.negative, &answer)
                                : integerFromLimbs(q, nr - na + 1, r.negative != a.negative, &answer);
  if (!made) FAIL_PRIM(primErrNoMemory, 1);
  return answerInteger(answer.ooop);
}

static oop divide(oop rcvr, oop arg, DivisionKind kind, bool *gaveWay) {
  static constexpr WideOp wideOps[] = {WideOp::exactQuotient, WideOp::modulo, WideOp::flooredQuotient,
                                       WideOp::truncatedQuotient};
  wideInt x, y;
  if (wideOperands(rcvr, arg, &x, &y))
    if (oop answer = wideResult(wideOps[kind], x, y)) return answer;
  Number r, a, *quo, *rem;
  int refusal = decodeOperands(rcvr, arg, &r, &a);
  if (refusal >= 0) FAIL_PRIM(refusal, 1);
  if ((kind == divModulo || kind == divFloored) && r.negative != a.negative) FAIL_PRIM(primErrGeneral, 1);
  Number rt = trimmed(&r), at = trimmed(&a);
  if (at.size > 0 && rt.size >= at.size &&
      std::min(size_t(at.size + 7) / 8, size_t(rt.size - at.size) / 8 + 1) >= recursiveDivisionLimbs)
    return longDivision(rt, at, kind, gaveWay);
  if (!digitDiv(&r, &a, kind == divModulo ? nullptr : &quo, &rem, gaveWay)) {
    if (*gaveWay) return nonOop;
    FAIL_PRIM(primErrGeneral, 1);
  }
  if (kind == divExact || kind == divModulo) {
    compress(rem);
    if (rem->ooop == 0) FAIL_PRIM(primErrGeneral, 1);
    if (kind == divModulo) return answerInteger(rem->ooop);
    if (rem->ooop != oopFromInt(0)) FAIL_PRIM(primErrGeneral, 1);
  }
  compress(quo);
  if (quo->ooop == 0) FAIL_PRIM(primErrGeneral, 1);
  return answerInteger(quo->ooop);
}

template <DivisionKind kind>
oop divideAs(oop rcvr, oop arg, bool *gaveWay) { return divide(rcvr, arg, kind, gaveWay); }

oop largeIntDivide(oop rcvr, oop arg) { return computeGivingWay(rcvr, arg, divideAs<divExact>); }
oop largeIntMod(oop rcvr, oop arg) { return computeGivingWay(rcvr, arg, divideAs<divModulo>); }
oop largeIntDiv(oop rcvr, oop arg) { return computeGivingWay(rcvr, arg, divideAs<divFloored>); }
oop largeIntQuo(oop rcvr, oop arg) { return computeGivingWay(rcvr, arg, divideAs<divTruncated>); }

// ---- Greatest common divisor ----------------------------------------------------
// The working magnitudes have sizes of whole words with a non-zero top word
// (0 for zero); words above the size may hold stale data and are never read.

// The size of a word magnitude whose highest non-zero word is below [end].
static int wordSizeBelow(const q8 *data, int end) {
  while (end > 0 && numWord(data, end - 4) == 0) end -= 4;
  return end;
}

static void gcdSubtract(Number *arg1, const Number *arg2) {
  int lu = topWordOffset(arg1->size), lv = topWordOffset(arg2->size);
  if (lu == lv)
    while (lu > 0 && numWord(arg1->data, lu) == numWord(arg2->data, lu)) lv = lu -= 4;
  longlong acc = 0;
  int lastNonZero = -4;
  for (int off = 0; off <= lu; off += 4) {
    acc += numWord(arg1->data, off);
    if (off <= lv) acc -= numWord(arg2->data, off);
    numSetWord(arg1->data, off, q32(acc));
    if (q32(acc) != 0) lastNonZero = off;
    acc >>= 32;
  }
  arg1->size = lastNonZero + 4;
}

static void gcdShift(Number *arg, int totalBits) {
  int bits = totalBits % 32, bytes = 4 * (totalBits / 32);
  int end = arg->size, newEnd = 0;
  for (int k = 0; k + bytes < end; k += 4) {
    q32 w = numWord(arg->data, k + bytes) >> bits;
    if (bits && k + bytes + 4 < end) w |= numWord(arg->data, k + bytes + 4) << (32 - bits);
    numSetWord(arg->data, k, w);
    newEnd = k + 4;
  }
  arg->size = wordSizeBelow(arg->data, newEnd);
}

static q32 extractHigh(const Number *n, int s) {
  int off = 4 * (s / 32), bits = s % 32;
  if (off >= n->size) return 0;
  q32 w = numWord(n->data, off) >> bits;
  if (bits && off + 4 < n->size) w += numWord(n->data, off + 4) << (32 - bits);
  return w;
}

// u := a*u + b*v and v := c*u + d*v in place.  Answers false when a result
// does not fit its magnitude (v would have to grow, or a carry is left),
// which sound cofactors never cause.
static bool productAndAdd(Number *u, Number *v, int a, int b, int c, int d) {
  __int128 tu = 0, tv = 0;
  int vEnd = wordBytes(v->size), uEnd = u->size, lastU = -4, lastV = -4;
  bool fits = true;
  for (int off = 0; off < uEnd; off += 4) {
    __int128 x = numWord(u->data, off), y = off < vEnd ? numWord(v->data, off) : 0;
    tu = __int128(a) * x + __int128(b) * y + (tu >> 32);
    tv = __int128(c) * x + __int128(d) * y + (tv >> 32);
    numSetWord(u->data, off, q32(tu));
    if (q32(tu) != 0) lastU = off;
    if (off < vEnd) {
      numSetWord(v->data, off, q32(tv));
      if (q32(tv) != 0) lastV = off;
    } else if (q32(tv) != 0) {
      fits = false;
    }
  }
  if ((tu >> 32) != 0 || (tv >> 32) != 0) fits = false;
  u->size = lastU + 4;
  v->size = lastV + 4;
  return fits;
}

static void swapNumbers(Number **u, Number **v) {
  Number *t = *u;
  *u = *v;
  *v = t;
}

// Keeps u >= v.
static void orderPair(Number **u, Number **v) {
  if (digitCompare(*u, *v) < 0) swapNumbers(u, v);
}

static void shiftOutLowZeros(Number *n, int count) {
  if (count > 0) gcdShift(n, count);
}

static bool fitsInt32(longlong v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Knuth's Algorithm L on the leading 30 bits [uh] and [vh]: the cofactors
// of the run of quotient steps those bits decide.
static void lehmerCofactors(longlong uh, longlong vh, int *A, int *B, int *C, int *D) {
  longlong a = 1, b = 0, c = 0, d = 1;
  while (vh + c != 0 && vh + d != 0) {
    longlong q = (uh + a) / (vh + c), q2 = (uh + b) / (vh + d);
    if (q != q2) break;
    longlong na = c, nc = a - q * c, nb = d, nd = b - q * d, nv = uh - q * vh;
    if (!fitsInt32(nc) || !fitsInt32(nd)) break;
    a = na, c = nc, b = nb, d = nd;
    uh = vh, vh = nv;
  }
  *A = int(a), *B = int(b), *C = int(c), *D = int(d);
}

// Subtract-and-shift steps until v is empty or the bit lengths are within
// ten bits of each other.
static void subtractAndShift(Number **u, Number **v) {
  do {
    int uLow = lowBit(*u), vLow = lowBit(*v);
    shiftOutLowZeros(*u, uLow);
    shiftOutLowZeros(*v, vLow);
    if (uLow > vLow) orderPair(u, v);
    gcdSubtract(*u, *v);
    if ((*u)->size > 0) shiftOutLowZeros(*u, lowBit(*u));
    orderPair(u, v);
  } while ((*v)->size > 0 && largeHighBit(*u) - largeHighBit(*v) > 10);
}

// A private immutable copy of [o], for the gcd to change in place.
static oop copyInteger(oop o) {
  q32 size = objByteDataSize(o);
  oop copy = allocSmallObjInline(objClassTag(o), oopInt(size), isImmutableBit, 1);
  if (copy != nonOop) memcpy(objBytePtr(copy), objBytePtr(o), wordBytes(int(size)));
  return copy;
}

// Reduces u and v to their gcd times 2^-g in *u; false when a Lehmer step
// did not fit its magnitudes.
static bool reduceToGcd(Number **u, Number **v) {
  while ((*v)->size > 0 && (*u)->size > 4) {
    int s = std::max(largeHighBit(*u), largeHighBit(*v)) - 30;
    if (s < 0) s = 0;
    int A, B, C, D;
    lehmerCofactors(extractHigh(*u, s), extractHigh(*v, s), &A, &B, &C, &D);
    if (B != 0) {
      if (!productAndAdd(*u, *v, A, B, C, D)) return false;
      orderPair(u, v);
    } else {
      subtractAndShift(u, v);
    }
  }
  if ((*v)->size > 0) {
    q32 x = extractHigh(*u, 0), y = extractHigh(*v, 0);
    while (y != 0) {
      q32 t = x % y;
      x = y, y = t;
    }
    numSetWord((*u)->data, 0, x);
    (*u)->size = x ? 4 : 0;
  }
  return true;
}

oop largeIntGCD3(oop rcvr, oop arg) {
  if (!isLargeInteger(rcvr) || (!oopIsInt(arg) && (!isLargeInteger(arg) || objClassTag(arg) != objClassTag(rcvr))))
    FAIL_PRIM(primErrGeneral, 1);
  oop argCopy = oopIsInt(arg) ? arg : copyInteger(arg);
  oop rcvrCopy = argCopy == nonOop ? nonOop : copyInteger(rcvr);
  if (rcvrCopy == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  Number un, vn, result;
  if (decodeArgument(rcvrCopy, &un) >= 0) FAIL_PRIM(primErrBadArgument, 1);
  decodeArgument(argCopy, &vn);
  un.size = wordSizeBelow(un.data, wordBytes(un.size));
  vn.size = wordSizeBelow(vn.data, wordBytes(vn.size));
  Number *u = &un, *v = &vn;
  if (u->size == 0) swapNumbers(&u, &v);
  int g = 0;
  if (v->size > 0 && (u->size > 4 || v->size > 4)) {
    int uLow = lowBit(u), vLow = lowBit(v);
    g = std::min(uLow, vLow);
    shiftOutLowZeros(u, uLow);
    shiftOutLowZeros(v, vLow);
    orderPair(&u, &v);
  }
  if (!reduceToGcd(&u, &v)) FAIL_PRIM(primErrGeneral, 1);
  u->negative = 0;
  if (largeLeftShift(u, g, &result, 1) == 0) FAIL_PRIM(primErrGeneral, 1);
  compress(&result);
  if (result.ooop == 0) FAIL_PRIM(primErrGeneral, 1);
  return answerInteger(result.ooop);
}

oop smallIntGCD(oop rcvr, oop arg) {
  if (!oopIsInt(rcvr) || !oopIsInt(arg)) FAIL_PRIM(primErrGeneral, 1);
  oopInt a = oopIntVal(rcvr), b = oopIntVal(arg);
  q32 m = a < 0 ? 0u - q32(a) : q32(a), n = b < 0 ? 0u - q32(b) : q32(b);
  if (m == 0 || n == 0) {
    q32 g = m | n;
    if (g > q32(maxSmallInt)) FAIL_PRIM(primErrGeneral, 1);
    return oopFromInt(oopInt(g));
  }
  while (n != 0) {
    q32 t = m % n;
    m = n, n = t;
  }
  if (m > q32(maxSmallInt)) FAIL_PRIM(primErrGeneral, 1);
  return answerInteger(oopFromInt(oopInt(m)));
}
