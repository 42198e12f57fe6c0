// The SmallInteger primitives 1-18 and the registration of every numeric
// group.  Sums, differences, comparisons and the bit operations work on the
// tagged words; no 32-bit overflow is ever left to the compiler.
#include "prim/prNumPrims.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "prim/prHash.h"
#include "prim/prNumFloat.h"
#include "prim/prNumLarge.h"
#include "prim/prUserApi.h"
#include "prim/prUtf8.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <bit>
#include <cstdint>

// The operand test of these primitives: bit 1 is set for SmallIntegers
// only.  The receiver is tested too: a program may declare them in any
// class, and a sum of nil and 1 would be no oop at all.
static bool argIsSmallInt(oop o) { return (o & 2) != 0; }

#define NEED_SMALL_INTS(rcvr, arg) \
  if (!argIsSmallInt(rcvr) || !argIsSmallInt(arg)) FAIL_PRIM(primErrGeneral, 1)

static oop intPlus(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  int32_t sum;
  if (__builtin_add_overflow(int32_t(rcvr), int32_t(arg) - 3, &sum)) FAIL_PRIM(primErrGeneral, 1);
  return oop(sum);
}

static oop intMinus(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  int32_t difference;
  if (__builtin_sub_overflow(int32_t(rcvr), int32_t(arg) - 3, &difference)) FAIL_PRIM(primErrGeneral, 1);
  return oop(difference);
}

#define INT_COMPARE(name, test)                         \
  static oop name(oop rcvr, oop arg) {                  \
    NEED_SMALL_INTS(rcvr, arg);                                \
    return boolOop(int32_t(rcvr) test int32_t(arg));    \
  }
INT_COMPARE(intLt, <)
INT_COMPARE(intGt, >)
INT_COMPARE(intLe, <=)
INT_COMPARE(intGe, >=)
INT_COMPARE(intEq, ==)
INT_COMPARE(intNe, !=)
#undef INT_COMPARE

static oop intTimes(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  oopInt a = oopIntVal(rcvr), b = oopIntVal(arg);
  if (q32(a | b) < 16384) return oopFromInt(a * b);
  longlong product = longlong(a) * b;
  if (!fitsSmallInt(product)) FAIL_PRIM(primErrGeneral, 1);
  return oopFromInt(oopInt(product));
}

// The quotient of the division primitives, unless it is 2^29 (only
// -536870912 divided by -1).
static oop quotientOrFail(oopInt q) {
  if (q > maxSmallInt) FAIL_PRIM(primErrGeneral, 1);
  return oopFromInt(q);
}

static oop intDivide(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  oopInt a = oopIntVal(rcvr), b = oopIntVal(arg);
  if (b == 0 || a % b != 0) FAIL_PRIM(primErrGeneral, 1);
  return quotientOrFail(a / b);
}

static oop intMod(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  oopInt a = oopIntVal(rcvr), b = oopIntVal(arg);
  if (b == 0) FAIL_PRIM(primErrGeneral, 1);
  oopInt r = a % b;
  if ((a ^ b) < 0 && r != 0) r += b;
  return oopFromInt(r);
}

static oop intDiv(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  oopInt a = oopIntVal(rcvr), b = oopIntVal(arg);
  if (b == 0) FAIL_PRIM(primErrGeneral, 1);
  if ((a ^ b) >= 0) return quotientOrFail(a / b);
  return oopFromInt(a < 0 ? (a - b + 1) / b : (a - b - 1) / b);
}

static oop intQuo(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  oopInt b = oopIntVal(arg);
  if (b == 0) FAIL_PRIM(primErrGeneral, 1);
  return quotientOrFail(oopIntVal(rcvr) / b);
}

static oop bitAnd(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  return rcvr & arg;
}

static oop bitOr(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  return rcvr | arg;
}

static oop bitXor(oop rcvr, oop arg) {
  NEED_SMALL_INTS(rcvr, arg);
  return (rcvr ^ arg) | 3;
}

// |a| * 2^n as a new LargeInteger of ceil((L + n) / 8) bytes, L being the
// bit length of |a|: at most five bytes of it are not zero.
static oop shiftIntoLargeInteger(oopInt a, oopInt n) {
  q32 magnitude = a < 0 ? 0u - q32(a) : q32(a);
  longlong bitLength = longlong(std::bit_width(magnitude)) + n;
  int bytes = int((bitLength + 7) / 8);
  Number result;
  if (!newInteger(bytes, a < 0, &result)) FAIL_PRIM_WITH(primErrNoMemory, oopFromInt(bytes), 1);
  ulonglong top = ulonglong(magnitude) << (n % 8);
  for (int i = int(n / 8); top != 0; top >>= 8) result.data[i++] = q8(top);
  return result.ooop;
}

static oop bitShift(oop rcvr, oop arg) {
  if (!argIsSmallInt(rcvr)) FAIL_PRIM(primErrGeneral, 1);
  if (!argIsSmallInt(arg)) FAIL_PRIM(primErrBadArgument, 1);
  oopInt a = oopIntVal(rcvr), n = oopIntVal(arg);
  if (n < 0) return oopFromInt(n < -29 ? (a < 0 ? -1 : 0) : a >> -n);
  if (a == 0) return rcvr;
  q32 magnitude = a < 0 ? 0u - q32(a) : q32(a);
  bool fits = std::bit_width(magnitude) + longlong(n) <= 29 ||
              (a < 0 && std::has_single_bit(magnitude) && std::countr_zero(magnitude) + longlong(n) == 29);
  if (fits) return oopFromInt(oopInt(q32(a) << n));
  return shiftIntoLargeInteger(a, n);
}

static oop makePoint(oop rcvr, oop arg) {
  oop point = allocSmallObjInline(sysOop(pointClassX), 8, hasPtrsBit, nilOop());
  if (point == nonOop) FAIL_PRIM(primErrGeneral, 1);
  objStoreSlot(point, 0, rcvr);
  objStoreSlot(point, 1, arg);
  return point;
}

// The quick failures of the operations above: an operand that is no
// SmallInteger fails them before anything is computed.
static oop failsUnlessSmallInts(oop rcvr, oop arg) {
  return argIsSmallInt(rcvr) && argIsSmallInt(arg) ? nonOop : primErrorEntry(primErrGeneral);
}
// The product's failure past the range is as plain: its quick failure
// spares the function's call there too.
static oop timesFailsUnlessFits(oop rcvr, oop arg) {
  if (!argIsSmallInt(rcvr) || !argIsSmallInt(arg)) return primErrorEntry(primErrGeneral);
  longlong product = longlong(oopIntVal(rcvr)) * oopIntVal(arg);
  return fitsSmallInt(product) ? nonOop : primErrorEntry(primErrGeneral);
}
static oop shiftFailsUnlessSmallInts(oop rcvr, oop arg) {
  if (!argIsSmallInt(rcvr)) return primErrorEntry(primErrGeneral);
  return argIsSmallInt(arg) ? nonOop : primErrorEntry(primErrBadArgument);
}

void initArithmeticPrims() {
  addCPrimitive(1, intPlus, 1);
  addCPrimitive(2, intMinus, 1);
  addCPrimitive(3, intLt, 1);
  addCPrimitive(4, intGt, 1);
  addCPrimitive(5, intLe, 1);
  addCPrimitive(6, intGe, 1);
  addCPrimitive(7, intEq, 1);
  addCPrimitive(8, intNe, 1);
  addCPrimitive(9, intTimes, 1);
  addCPrimitive(10, intDivide, 1);
  addCPrimitive(11, intMod, 1);
  addCPrimitive(12, intDiv, 1);
  addCPrimitive(13, intQuo, 1);
  addCPrimitive(14, bitAnd, 1);
  addCPrimitive(15, bitOr, 1);
  addCPrimitive(16, bitXor, 1);
  addCPrimitive(17, bitShift, 1);
  addCPrimitive(18, makePoint, 1);
  for (auto fn : {intPlus, intMinus, intLt, intGt, intLe, intGe, intEq, intNe, intDivide, intMod, intDiv, intQuo,
                  bitAnd, bitOr, bitXor})
    addQuickFailure(fn, failsUnlessSmallInts);
  addQuickFailure(intTimes, timesFailsUnlessFits);
  addQuickFailure(bitShift, shiftFailsUnlessSmallInts);
}

void initPrimitives() {
  initFloatPrims();
  initDoublePrims();
  initDoubleTextPrims();
  initLargeIntPrims();
  initArithmeticPrims();
  initUserPrimitives();
  initLinkRegistryPrimitives();
  initHashPrimitives();
  initUtf8Primitives();
}
