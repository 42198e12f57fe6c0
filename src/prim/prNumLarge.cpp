// LargeInteger machinery shared by primitives 21-39 and the SmallInteger
// shift: allocation, normalisation, operand decoding, the answer protocol,
// magnitude addition, subtraction and comparison, and primitives 21-28.
// Routines that make a result own one static descriptor each, which their
// next call overwrites.
#include "prim/prNumLarge.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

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
}
