// LargeInteger machinery shared by primitives 21-39 and the SmallInteger
// shift: allocation, normalisation, operand decoding, the answer protocol,
// magnitude addition, subtraction and comparison, and primitives 21-28.
// Routines that make a result own one static descriptor each, which their
// next call overwrites.
#include "prim/prNumLarge.h"

#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmRegistry.h"
#include "mman/mmSearch.h"
#include "stack/flavour.h"
#include "stack/glueFloatLeaf.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <bit>
#include <cstring>

// The magnitude of a SmallInteger operand (four bytes used), and the
// magnitude of 2^29, the one negative four-byte value that is a SmallInteger.
static q8 smallIntData[8];
static q8 minSmallBuffer[8];

static oop largeIntClass(int neg) {
  return sysOop(neg ? largeNegativeIntegerClassX : largePositiveIntegerClassX);
}

bool newInteger(int sz, int neg, Number *answer) {
  vmAssert(sz >= 0);
  oop o = allocSmallObjInline(largeIntClass(neg), sz, isImmutableBit, 0);
  if (o == nonOop) return false;
  *answer = {objBytePtr(o), neg, sz, o};
  return true;
}

// The byte count up to and including the top non-zero byte.
static int significantBytes(const q8 *data, int size) {
  while (size > 0 && data[size - 1] == 0) --size;
  return size;
}

// Whether a magnitude of [n] significant bytes is a SmallInteger's.
static bool fitsSmallMagnitude(const q8 *data, int n, int negative) {
  if (n <= 3) return true;
  if (n > 4) return false;
  return data[3] < 0x20 || (negative && memcmp(data, minSmallBuffer, 4) == 0);
}

// Sets the byte size of the object in place; its word count stays.
static void setIntegerByteSize(oop o, int n) {
  if (objSizeInOvflField(o)) {
    objSetSizeOvfl(o, q32(n));
  } else {
    otEntry *e = oteOf(o);
    e->misc = (e->misc & ~miscSizeBits) | q32(n) << miscSizeShift;
  }
}

void compress(Number *num) {
  if (num->data == nullptr) return;
  int n = significantBytes(num->data, num->size);
  if (fitsSmallMagnitude(num->data, n, num->negative)) {
    longlong v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | num->data[i];
    num->ooop = oopFromInt(oopInt(num->negative ? -v : v));
    return;
  }
  if (n == num->size) return;
  bool sameWords = wordBytes(n) == wordBytes(num->size);
  bool sameForm = (q32(n) > maxSizeInHeader) == (q32(num->size) > maxSizeInHeader);
  if (sameWords && sameForm && !objDataInTaggedSpace(num->ooop)) {
    setIntegerByteSize(num->ooop, n);
    num->size = n;
    return;
  }
  oop copy = allocSmallObjInline(objClassTag(num->ooop), n, isImmutableBit, 1);
  if (copy != nonOop) memcpy(objBytePtr(copy), num->data, size_t(wordBytes(n)));
  num->ooop = copy;
}

void decodeSmallInt(oopInt v, oop ooop, Number *num) {
  memset(smallIntData, 0, 4);
  q32 m = v < 0 ? 0u - q32(v) : q32(v);
  int size = 0;
  for (; m != 0; m >>= 8) smallIntData[size++] = q8(m);
  *num = {smallIntData, v < 0, size, ooop};
}

bool isLargeInteger(oop o) {
  return isByteObject(o) && (objClassTag(o) == sysOop(largePositiveIntegerClassX) ||
                             objClassTag(o) == sysOop(largeNegativeIntegerClassX));
}

static void decodeLargeInteger(oop li, Number *num) {
  *num = {objBytePtr(li), objClassTag(li) == sysOop(largeNegativeIntegerClassX), int(objByteDataSize(li)), li};
  vmAssert(integerDataClean(num));
}

int decodeReceiver(oop rcvr, Number *num) {
  if (!isLargeInteger(rcvr)) return primErrGeneral;
  decodeLargeInteger(rcvr, num);
  return -1;
}

int decodeArgument(oop arg, Number *num) {
  if (oopIsInt(arg)) {
    decodeSmallInt(oopIntVal(arg), arg, num);
    return -1;
  }
  if (!isLargeInteger(arg)) return primErrBadArgument;
  decodeLargeInteger(arg, num);
  return -1;
}

int decodeOperands(oop rcvr, oop arg, Number *r, Number *a) {
  int refusal = decodeReceiver(rcvr, r);
  return refusal >= 0 ? refusal : decodeArgument(arg, a);
}

oop computeGivingWay(oop rcvr, oop arg, GivingWayStep step) {
  bool gaveWay = false;
  oop answer = step(rcvr, arg, &gaveWay);
  if (!gaveWay) return answer;
  do {
    givePrimitiveWay(&rcvr, &arg);
    gaveWay = false;
    answer = step(rcvr, arg, &gaveWay);
  } while (gaveWay);
  commitPrimitive(answer);
  return answer;
}

oop answerInteger(oop answer) {
  vmAssert(integerObjectClean(answer));
  return anyReq != anyAck ? commitPrimitiveAndHandleRequests(answer) : answer;
}

// ---- Magnitude arithmetic --------------------------------------------------

bool digitAdd(const Number *arg1, const Number *arg2, Number **num) {
  static Number sum;
  *num = &sum;
  const Number *longer = arg2->size > arg1->size ? arg2 : arg1;
  const Number *shorter = longer == arg1 ? arg2 : arg1;
  if (!newInteger(longer->size + 1, arg1->negative, &sum)) return false;
  int longEnd = wordBytes(longer->size), shortEnd = wordBytes(shorter->size);
  ulonglong carry = 0;
  for (int off = 0; off < wordBytes(sum.size); off += 4) {
    ulonglong t = carry;
    if (off < longEnd) t += numWord(longer->data, off);
    if (off < shortEnd) t += numWord(shorter->data, off);
    numSetWord(sum.data, off, q32(t));
    carry = t >> 32;
  }
  return true;
}

bool digitSubtract(const Number *arg1, const Number *arg2, Number **num) {
  static Number sum;
  *num = &sum;
  int la = topWordOffset(arg1->size), lb = topWordOffset(arg2->size);
  bool firstSmaller;
  if (la == lb) {
    while (la > 0 && numWord(arg1->data, la) == numWord(arg2->data, la)) la -= 4;
    lb = la;
    firstSmaller = la >= 0 && numWord(arg1->data, la) < numWord(arg2->data, la);
  } else {
    firstSmaller = la < lb;
  }
  const Number *larger = firstSmaller ? arg2 : arg1, *smaller = firstSmaller ? arg1 : arg2;
  int top = firstSmaller ? lb : la, smallTop = firstSmaller ? la : lb;
  int neg = firstSmaller ? !arg1->negative : arg1->negative;
  if (!newInteger(top + 4, neg, &sum)) return false;
  longlong z = 0;
  for (int off = 0; off <= top; off += 4) {
    z += numWord(larger->data, off);
    if (off <= smallTop) z -= numWord(smaller->data, off);
    numSetWord(sum.data, off, q32(z));
    z >>= 32;
  }
  return true;
}

int digitCompare(const Number *arg1, const Number *arg2) {
  if (arg1->size != arg2->size) return arg1->size > arg2->size ? 1 : -1;
  for (int off = topWordOffset(arg1->size); off >= 0; off -= 4) {
    q32 a = numWord(arg1->data, off), b = numWord(arg2->data, off);
    if (a != b) return a > b ? 1 : -1;
  }
  return 0;
}

// ---- Operands within 64 bits ------------------------------------------------
// Most integers a program meets past the SmallInteger range are hashes,
// sums and products of a word or two.  Such operands are read into one
// 128-bit value, computed on at once and answered in normal form, without
// the word loops and without a shortened copy of an oversized result.
// Two's complement in 128 bits holds each of them, and each sum,
// difference and bit combination of two, exactly; a product's magnitude
// fits 128 bits unsigned.

bool wideValue(oop o, wideInt *value) {
  if (oopIsInt(o)) {
    *value = oopIntVal(o);
    return true;
  }
  if (!isLargeInteger(o)) return false;
  q32 size = objByteDataSize(o);
  if (size > 8) return false;
  // The bytes past the size are zero up to the word's end.
  const q8 *data = objBytePtr(o);
  ulonglong magnitude = size == 0 ? 0 : numWord(data, 0);
  if (size > 4) magnitude |= ulonglong(numWord(data, 4)) << 32;
  bool negative = objClassTag(o) == sysOop(largeNegativeIntegerClassX);
  *value = negative ? -wideInt(magnitude) : wideInt(magnitude);
  return true;
}

bool wideOperands(oop rcvr, oop arg, wideInt *r, wideInt *a) {
  return isLargeInteger(rcvr) && wideValue(rcvr, r) && wideValue(arg, a);
}

static oop edenOnly(oop, oopInt, oopUInt, oop) { return nonOop; }

// A magnitude and sign in normal form; nonOop when it needs a LargeInteger
// and no space has room (with [inEden], eden has no room at its bump).
static oop wideMagnitudeInteger(bool negative, wideUInt magnitude, bool inEden) {
  constexpr wideUInt smallLimit = wideUInt(maxSmallInt) + 1;
  if (magnitude < smallLimit || (negative && magnitude == smallLimit)) {
    oopInt v = oopInt(magnitude);
    return oopFromInt(negative ? -v : v);
  }
  ulonglong high = ulonglong(magnitude >> 64), low = ulonglong(magnitude);
  if (high == 0) {  // one or two words, written without 128-bit shifts
    int bytes = (64 - std::countl_zero(low) + 7) / 8;
    oop o = inEden ? allocInEdenInline(largeIntClass(negative), q32(bytes), isImmutableBit, 1, edenOnly)
                   : allocSmallObjInline(largeIntClass(negative), bytes, isImmutableBit, 0);
    if (o == nonOop) return nonOop;
    q8 *data = objBytePtr(o);
    numSetWord(data, 0, q32(low));
    if (bytes > 4) numSetWord(data, 4, q32(low >> 32));
    return o;
  }
  int bits = 128 - std::countl_zero(high);
  int bytes = (bits + 7) / 8;
  // Whole words are written below, so eden's body needs no zeros first.
  oop o = inEden ? allocInEdenInline(largeIntClass(negative), q32(bytes), isImmutableBit, 1, edenOnly)
                 : allocSmallObjInline(largeIntClass(negative), bytes, isImmutableBit, 0);
  if (o == nonOop) return nonOop;
  q8 *data = objBytePtr(o);
  for (int off = 0; off < bytes; off += 4) numSetWord(data, off, q32(magnitude >> (8 * off)));
  return o;
}

static wideUInt wideMagnitude(wideInt v) { return v < 0 ? wideUInt(0) - wideUInt(v) : wideUInt(v); }

static oop wideInteger(wideInt v, bool inEden) { return wideMagnitudeInteger(v < 0, wideMagnitude(v), inEden); }

oop wideAnswer(WideOp op, wideInt x, wideInt y, bool inEden) {
  switch (op) {
  case WideOp::add: return wideInteger(x + y, inEden);
  case WideOp::subtract: return wideInteger(x - y, inEden);
  case WideOp::multiply: return wideMagnitudeInteger((x < 0) != (y < 0), wideMagnitude(x) * wideMagnitude(y), inEden);
  case WideOp::bitAnd: return wideInteger(x & y, inEden);
  case WideOp::bitOr: return wideInteger(x | y, inEden);
  case WideOp::bitXor: return wideInteger(x ^ y, inEden);
  case WideOp::shift:
    // Rounds toward negative infinity to the right; up to 62 places to
    // the left stays inside 127 bits.  No shift is left as it came.
    if (y == 0 || y > 62 || y < minSmallInt) return nonOop;
    return wideInteger(y < 0 ? x >> int(std::min<wideInt>(-y, 127)) : wideInt(wideUInt(x) << int(y)), inEden);
  default: break;
  }
  if (op >= WideOp::less) {
    switch (op) {
    case WideOp::less: return boolOop(x < y);
    case WideOp::greater: return boolOop(x > y);
    case WideOp::lessEq: return boolOop(x <= y);
    case WideOp::greaterEq: return boolOop(x >= y);
    case WideOp::equal: return boolOop(x == y);
    default: return boolOop(x != y);
    }
  }
  if (y == 0) return nonOop;
  wideInt q = x / y, r = x % y;
  bool signsDiffer = r != 0 && (r < 0) != (y < 0);
  switch (op) {
  case WideOp::exactQuotient: return r == 0 ? wideInteger(q, inEden) : nonOop;
  case WideOp::modulo: return wideInteger(signsDiffer ? r + y : r, inEden);
  case WideOp::flooredQuotient: return wideInteger(signsDiffer ? q - 1 : q, inEden);
  default: return wideInteger(q, inEden);
  }
}

oop wideResult(WideOp op, wideInt x, wideInt y) {
  oop answer = wideAnswer(op, x, y, false);
  return answer == nonOop || op >= WideOp::less ? answer : answerInteger(answer);
}

// The primitive glue's fast path beside a LargeInteger primitive.
template <WideOp op> static oop wideFast(oop rcvr, oop arg) {
  wideInt x, y;
  return wideOperands(rcvr, arg, &x, &y) ? wideAnswer(op, x, y, true) : nonOop;
}

// ---- Limbs ------------------------------------------------------------------------

size_t integerLimbCount(const Number &num) { return size_t(num.size + 7) / 8; }

void integerToLimbs(const Number &num, limb *out) {
  int end = wordBytes(num.size);
  for (size_t i = 0; i < integerLimbCount(num); ++i) {
    int off = int(8 * i);
    limb low = numWord(num.data, off), high = off + 4 < end ? numWord(num.data, off + 4) : 0;
    out[i] = high << 32 | low;
  }
}

bool integerFromLimbs(const limb *x, size_t n, bool negative, Number *out) {
  while (n > 0 && x[n - 1] == 0) --n;
  size_t bytes = n == 0 ? 0 : 8 * n - size_t(std::countl_zero(x[n - 1]) / 8);
  if (bytes > size_t(maxIntegerBytes) || !newInteger(int(bytes), negative, out)) return false;
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(out->data, x, bytes);
  } else {
    for (size_t i = 0; i < bytes; ++i) out->data[i] = q8(x[i / 8] >> (8 * (i % 8)));
  }
  compress(out);
  return out->ooop != 0;
}

bool integerWorkMustStop() { return primitiveMustGiveWay(); }

// Old space may have grown to the limit, or past it when the image's
// first segment is larger: integers of some hundred KB still multiply,
// divide and convert within a margin as large as the memory policy's
// low-space one.
constexpr ulonglong integerWorkLeastBytes = 4 << 20;

size_t integerWorkBudget() {
  ulonglong old = ulonglong(slotsInOldSpace()) * 4;
  ulonglong left = old < oldSpaceLimitBytes ? oldSpaceLimitBytes - old : 0;
  return size_t(std::max(left, integerWorkLeastBytes));
}

// ---- Consistency tests ---------------------------------------------------------

bool integerDataClean(const Number *num) {
  if (num->data == smallIntData) return true;
  if (!oopIsObj(num->ooop) || objHasPtrs(num->ooop)) return false;
  if (num->data != objBytePtr(num->ooop) || q32(num->size) != objByteDataSize(num->ooop)) return false;
  for (int i = num->size; i < wordBytes(num->size); ++i)
    if (num->data[i] != 0) return false;
  return true;
}

bool integerObjectClean(oop li) {
  if (oopIsImm(li)) return oopIsInt(li);
  Number n = {objBytePtr(li), 0, int(objByteDataSize(li)), li};
  return integerDataClean(&n);
}

// ---- Primitives 21-28 ------------------------------------------------------------

// The sum (or, with [subtract], the difference) of the operands.
static oop addOrSubtract(oop rcvr, oop arg, bool subtract) {
  wideInt x, y;
  if (wideOperands(rcvr, arg, &x, &y))
    if (oop answer = wideResult(subtract ? WideOp::subtract : WideOp::add, x, y)) return answer;
  Number r, a, *result;
  int refusal = decodeOperands(rcvr, arg, &r, &a);
  if (refusal >= 0) FAIL_PRIM(refusal, 1);
  bool addMagnitudes = (r.negative == a.negative) != subtract;
  if (!(addMagnitudes ? digitAdd(&r, &a, &result) : digitSubtract(&r, &a, &result))) FAIL_PRIM(primErrGeneral, 1);
  compress(result);
  if (result->ooop == 0) FAIL_PRIM(primErrGeneral, 1);
  return answerInteger(result->ooop);
}

static oop largeIntAdd(oop rcvr, oop arg) { return addOrSubtract(rcvr, arg, false); }
static oop largeIntSubtract(oop rcvr, oop arg) { return addOrSubtract(rcvr, arg, true); }

// The signed order of the operands: -1, 0 or 1.
static int compareValues(const Number *r, const Number *a) {
  if (r->negative != a->negative) return r->negative ? -1 : 1;
  int c = digitCompare(r, a);
  return r->negative ? -c : c;
}

// Decodes and compares; answers false when the argument was refused.
static bool compareOperands(oop rcvr, oop arg, int *order, int *refusal) {
  Number r, a;
  *refusal = decodeOperands(rcvr, arg, &r, &a);
  if (*refusal >= 0) return false;
  *order = compareValues(&r, &a);
  return true;
}

#define LARGE_COMPARE(name, test)                                  \
  static oop name(oop rcvr, oop arg) {                             \
    int order, refusal;                                            \
    if (!compareOperands(rcvr, arg, &order, &refusal)) FAIL_PRIM(refusal, 1); \
    return boolOop(order test 0);                                  \
  }
LARGE_COMPARE(largeIntLess, <)
LARGE_COMPARE(largeIntGreater, >)
LARGE_COMPARE(largeIntLessEq, <=)
LARGE_COMPARE(largeIntGreaterEq, >=)
LARGE_COMPARE(largeIntEq, ==)
LARGE_COMPARE(largeIntNotEq, !=)
#undef LARGE_COMPARE

// The SmallInteger receiver as a four-byte LargeInteger, not normalised:
// the LargeInteger primitives take it as their receiver where a
// SmallInteger operation left the SmallInteger range.
static oop smallIntAsLargeInteger(oop rcvr) {
  if (!oopIsInt(rcvr)) FAIL_PRIM(primErrBadReceiver, 0);
  oopInt v = oopIntVal(rcvr);
  q32 m = v < 0 ? 0u - q32(v) : q32(v);
  Number n;
  if (!newInteger(4, v < 0, &n)) FAIL_PRIM(primErrGeneral, 0);
  numSetWord(n.data, 0, m);
  return answerInteger(n.ooop);
}

// ---- SmallInteger operations past the SmallInteger range -----------------------
// A SmallInteger primitive fails where its argument is a LargeInteger or its
// result leaves the range, and the method sends the operation's widening
// selector, whose primitive (1610 plus the SmallInteger primitive's number)
// answers here while both operands lie within 64 bits.  The SmallInteger
// primitives themselves never allocate: the translated code stands in for
// them and leaves for the method exactly where they fail.

struct WidenedOp {
  q32 number;  // the SmallInteger primitive's number
  WideOp op;
};
constexpr WidenedOp widenedOps[] = {
    {1, WideOp::add},          {2, WideOp::subtract},   {3, WideOp::less},
    {4, WideOp::greater},      {5, WideOp::lessEq},     {6, WideOp::greaterEq},
    {7, WideOp::equal},        {9, WideOp::multiply},   {11, WideOp::modulo},
    {13, WideOp::truncatedQuotient}, {14, WideOp::bitAnd}, {15, WideOp::bitOr},
    {16, WideOp::bitXor},
};
constexpr q32 widenedPrimBase = 1610;

// The SmallInteger receiver [op] a SmallInteger or a LargeInteger within
// 64 bits; anything else (a Double, a longer integer, a zero divisor) fails
// to the widening in Smalltalk.
template <WideOp op> static oop smallIntWidened(oop rcvr, oop arg) {
  if (!oopIsInt(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  wideInt y;
  if (!wideValue(arg, &y)) FAIL_PRIM(primErrGeneral, 1);
  oop answer = wideResult(op, oopIntVal(rcvr), y);
  if (answer == nonOop) FAIL_PRIM(primErrGeneral, 1);
  return answer;
}

// Its fast path beside it in the primitive glue.
template <WideOp op> static oop smallIntWidenedFast(oop rcvr, oop arg) {
  wideInt y;
  if (!oopIsInt(rcvr) || !wideValue(arg, &y)) return nonOop;
  return wideAnswer(op, oopIntVal(rcvr), y, true);
}

template <WideOp op> static void addWidenedPrimitive(q32 number) {
  addCPrimitive(number, smallIntWidened<op>, 1);
  addFastPrimitive(smallIntWidened<op>, smallIntWidenedFast<op>);
}

// The fast paths of both families with what they compute.
template <WideOp... ops> struct FastPathFamily {
  static bool find(oop (*fn)(oop, oop), IntegerFastPath *path) {
    return ((fn == wideFast<ops> ? (*path = {ops, false}, true)
                                 : fn == smallIntWidenedFast<ops> ? (*path = {ops, true}, true) : false) ||
            ...);
  }
};

bool integerFastPathOf(oop (*fn)(oop, oop), IntegerFastPath *path) {
  using All = FastPathFamily<WideOp::add, WideOp::subtract, WideOp::multiply, WideOp::bitAnd, WideOp::bitOr,
                             WideOp::bitXor, WideOp::shift, WideOp::exactQuotient, WideOp::modulo,
                             WideOp::flooredQuotient, WideOp::truncatedQuotient, WideOp::less, WideOp::greater,
                             WideOp::lessEq, WideOp::greaterEq, WideOp::equal, WideOp::notEqual>;
  return All::find(fn, path);
}

template <size_t i = 0> static void addWidenedPrimitives() {
  if constexpr (i < std::size(widenedOps)) {
    addWidenedPrimitive<widenedOps[i].op>(widenedPrimBase + widenedOps[i].number);
    addWidenedPrimitives<i + 1>();
  }
}

void initLargeIntPrims() {
  q32 v = 0x20000000;
  int last = -1;
  for (; v != 0; v >>= 8) minSmallBuffer[++last] = q8(v);
  vmAssert(last == 3);
  addCPrimitive(21, largeIntAdd, 1);
  addCPrimitive(22, largeIntSubtract, 1);
  addCPrimitive(23, largeIntLess, 1);
  addCPrimitive(24, largeIntGreater, 1);
  addCPrimitive(25, largeIntLessEq, 1);
  addCPrimitive(26, largeIntGreaterEq, 1);
  addCPrimitive(27, largeIntEq, 1);
  addCPrimitive(28, largeIntNotEq, 1);
  addCPrimitive(29, largeIntTimes, 1);
  addCPrimitive(30, largeIntDivide, 1);
  addCPrimitive(31, largeIntMod, 1);
  addCPrimitive(32, largeIntDiv, 1);
  addCPrimitive(33, largeIntQuo, 1);
  addCPrimitive(34, largeIntAnd, 1);
  addCPrimitive(35, largeIntOr, 1);
  addCPrimitive(36, largeIntXor, 1);
  addCPrimitive(37, largeIntShift, 1);
  addCPrimitive(38, largeIntGCD3, 1);
  addCPrimitive(39, smallIntGCD, 1);
  addCPrimitive(1592, integerPrintStringRadix, 1);
  addCPrimitive(1593, smallIntAsLargeInteger, 0);
  addCPrimitive(1594, integerFromDecimalText, 1);
  addFastPrimitive(largeIntAdd, wideFast<WideOp::add>);
  addFastPrimitive(largeIntSubtract, wideFast<WideOp::subtract>);
  addFastPrimitive(largeIntLess, wideFast<WideOp::less>);
  addFastPrimitive(largeIntGreater, wideFast<WideOp::greater>);
  addFastPrimitive(largeIntLessEq, wideFast<WideOp::lessEq>);
  addFastPrimitive(largeIntGreaterEq, wideFast<WideOp::greaterEq>);
  addFastPrimitive(largeIntEq, wideFast<WideOp::equal>);
  addFastPrimitive(largeIntNotEq, wideFast<WideOp::notEqual>);
  addFastPrimitive(largeIntTimes, wideFast<WideOp::multiply>);
  addFastPrimitive(largeIntDivide, wideFast<WideOp::exactQuotient>);
  addFastPrimitive(largeIntMod, wideFast<WideOp::modulo>);
  addFastPrimitive(largeIntDiv, wideFast<WideOp::flooredQuotient>);
  addFastPrimitive(largeIntQuo, wideFast<WideOp::truncatedQuotient>);
  addFastPrimitive(largeIntAnd, wideFast<WideOp::bitAnd>);
  addFastPrimitive(largeIntOr, wideFast<WideOp::bitOr>);
  addFastPrimitive(largeIntXor, wideFast<WideOp::bitXor>);
  addFastPrimitive(largeIntShift, wideFast<WideOp::shift>);
  addWidenedPrimitives();
  setIntegerFastPaths(integerFastPathOf);
}
