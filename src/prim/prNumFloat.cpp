// Float (single precision) and Double primitives: one family of templates
// over the value type, differing in width and in the few rules noted where
// they apply.  Bodies hold the value in host order.  With IEEEInfNaN clear,
// a result that is an infinity or a NaN fails the primitive instead.
#include "prim/prNumFloat.h"

#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "prim/prUserApi.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

bool IEEEInfNaN = false;

// What the two widths differ in.
template <class T> struct FloatKind;
template <> struct FloatKind<float> {
  typedef q32 Bits;
  static constexpr int fractionBits = 23, bias = 127;
  static constexpr Bits exponentMask = 0x7F800000u;
};
template <> struct FloatKind<double> {
  typedef ulonglong Bits;
  static constexpr int fractionBits = 52, bias = 1023;
  static constexpr Bits exponentMask = 0x7FF0000000000000ull;
};

template <class T> static typename FloatKind<T>::Bits bitsOf(T x) {
  typename FloatKind<T>::Bits b;
  memcpy(&b, &x, sizeof b);
  return b;
}
template <class T> static int exponentField(T x) {
  return int((bitsOf(x) & FloatKind<T>::exponentMask) >> FloatKind<T>::fractionBits);
}
// The unbiased exponent of the stored value (zeros and subnormals: -bias).
template <class T> static int unbiasedExponent(T x) { return exponentField(x) - FloatKind<T>::bias; }
template <class T> static bool isInfOrNaN(T x) {
  return (bitsOf(x) & FloatKind<T>::exponentMask) == FloatKind<T>::exponentMask;
}

// Whether [o] has a body of a T to read: a byte object of at least its size.
template <class T> static bool holdsFloat(oop o) { return isByteObjectOf(o, sizeof(T)); }

template <class T> static T valueOf(oop o) {
  T x;
  memcpy(&x, objBytePtr(o), sizeof x);
  return x;
}

// A new immutable instance of [cls] holding [x]; nonOop when no space has room.
template <class T> static oop newFloatObject(oop cls, T x) {
  oop o = allocSmallObjInline(cls, sizeof(T), isImmutableBit, 1);
  if (o != nonOop) memcpy(objBytePtr(o), &x, sizeof x);
  return o;
}

// The answer [x] in a new instance of [cls]; fails with entry 0 when
// [checked] and x is an infinity or a NaN while they are not allowed, or
// when the object cannot be allocated.
template <class T> static oop answerFloat(oop cls, T x, bool checked, int numArgs) {
  if (checked && !IEEEInfNaN && isInfOrNaN(x)) FAIL_PRIM(primErrGeneral, numArgs);
  oop o = newFloatObject(cls, x);
  if (o == nonOop) FAIL_PRIM(primErrGeneral, numArgs);
  return o;
}

// ---- Arguments ----------------------------------------------------------------

// Which arguments a primitive accepts besides SmallIntegers.
enum ArgRule {
  argSameClass,         // an object of the receiver's class (Float primitives)
  argSameClassOrFloat,  // the receiver's class or Float, widened (Double arithmetic)
  argDoubleOrFloat,     // Double or Float, widened (Double comparisons)
};

template <class T> static bool convertArg(oop rcvr, oop arg, ArgRule rule, T *out) {
  if (oopIsInt(arg)) {
    *out = T(double(oopIntVal(arg)));
    return true;
  }
  if (!oopIsObj(arg)) return false;
  oop cls = objClass(arg);
  bool ownWidth = rule == argDoubleOrFloat ? cls == sysOop(doubleClassX) : cls == objClass(rcvr);
  if (ownWidth && holdsFloat<T>(arg)) {
    *out = valueOf<T>(arg);
    return true;
  }
  if (rule != argSameClass && cls == sysOop(floatClassX) && holdsFloat<float>(arg)) {
    *out = T(valueOf<float>(arg));
    return true;
  }
  return false;
}

template <class T> static ArgRule arithmeticRule() {
  return sizeof(T) == sizeof(float) ? argSameClass : argSameClassOrFloat;
}
template <class T> static ArgRule comparisonRule() {
  return sizeof(T) == sizeof(float) ? argSameClass : argDoubleOrFloat;
}

// ---- Arithmetic and comparisons ----------------------------------------------------

enum ArithOp { opPlus, opMinus, opTimes, opDivide };
enum CompareOp { opLt, opGt, opLe, opGe, opEq, opNe };

template <class T> static oop arithmetic(oop rcvr, oop arg, ArithOp op) {
  T y;
  if (!convertArg(rcvr, arg, arithmeticRule<T>(), &y)) FAIL_PRIM(primErrGeneral, 1);
  T x = valueOf<T>(rcvr);
  T r = op == opPlus ? x + y : op == opMinus ? x - y : op == opTimes ? x * y : x / y;
  return answerFloat(objClass(rcvr), r, true, 1);
}

template <class T> static oop compared(T x, T y, CompareOp op) {
  switch (op) {
  case opLt: return boolOop(x < y);
  case opGt: return boolOop(x > y);
  case opLe: return boolOop(x <= y);
  case opGe: return boolOop(x >= y);
  case opEq: return boolOop(x == y);
  default: return boolOop(x != y);
  }
}

template <class T> static oop comparison(oop rcvr, oop arg, CompareOp op) {
  T y;
  if (!convertArg(rcvr, arg, comparisonRule<T>(), &y)) FAIL_PRIM(primErrGeneral, 1);
  return compared(valueOf<T>(rcvr), y, op);
}

// ---- Fast paths -----------------------------------------------------------------------
// What the primitive glue tries first: a receiver of the width's own class
// with an argument of that class or a SmallInteger, and a result that needs
// no failure and fits below eden's threshold.  Within that case every rule
// above answers the same; anything else takes the full primitive.

template <class T> static oop ownClass() { return sysOop(sizeof(T) == sizeof(float) ? floatClassX : doubleClassX); }

// An object of [cls] whose flag word says a body of exactly one T: what
// every float the engine computes looks like.  Tested on the entry itself,
// in the fewest instructions.
template <class T> static bool isPlainFloat(oop o, oop cls) {
  if (!oopIsObj(o)) return false;
  const otEntry *e = hostPtrTo<otEntry>(o);
  return e->classOop == cls && (e->misc & (hasPtrsBit | miscSizeBits)) == makeFlagWord(false, sizeof(T));
}
template <class T> static T plainValue(oop o) {
  T x;
  memcpy(&x, hostPtrTo<q8>(hostPtrTo<otEntry>(o)->ptr), sizeof x);
  return x;
}

template <class T> static bool fastOperands(oop rcvr, oop arg, T *x, T *y) {
  oop cls = ownClass<T>();
  if (!isPlainFloat<T>(rcvr, cls)) return false;
  if (oopIsInt(arg)) *y = T(double(oopIntVal(arg)));
  else if (isPlainFloat<T>(arg, cls)) *y = plainValue<T>(arg);
  else return false;
  *x = plainValue<T>(rcvr);
  return true;
}

static oop noRoom(oop, oopInt, oopUInt, oop) { return nonOop; }

// [r] in a new object of the width's class, or nonOop when it is infinite
// or a NaN while they are not allowed, or eden has no room.
template <class T> static oop fastAnswer(T r) {
  if (!IEEEInfNaN && isInfOrNaN(r)) return nonOop;
  oop o = allocInEdenInline(ownClass<T>(), sizeof(T), isImmutableBit, 1, noRoom);
  if (o != nonOop) memcpy(hostPtrTo<q8>(o + newEntryBytes), &r, sizeof r);   // in eden the body follows the entry
  return o;
}

template <class T, ArithOp op> static oop fastArithmetic(oop rcvr, oop arg) {
  T x, y;
  if (!fastOperands(rcvr, arg, &x, &y)) return nonOop;
  return fastAnswer<T>(op == opPlus ? x + y : op == opMinus ? x - y : op == opTimes ? x * y : x / y);
}

// The square root as the primitive takes it, through the double-precision
// function for both widths.
template <class T> static oop fastSquareRoot(oop rcvr) {
  if (!isPlainFloat<T>(rcvr, ownClass<T>())) return nonOop;
  return fastAnswer<T>(T(std::sqrt(double(plainValue<T>(rcvr)))));
}

template <class T> static oop fastConverted(oop rcvr) {
  if (!oopIsInt(rcvr)) return nonOop;
  return fastAnswer<T>(T(oopIntVal(rcvr)));
}

template <class T, CompareOp op> static oop fastComparison(oop rcvr, oop arg) {
  T x, y;
  if (!fastOperands(rcvr, arg, &x, &y)) return nonOop;
  return compared(x, y, op);
}

// ---- Integer parts -----------------------------------------------------------------

// The SmallInteger of an integral-or-not [x] truncated toward zero, or a
// failure when its exponent is 29 or more.
template <class T> static oop truncatedOrFail(T x) {
  int e = unbiasedExponent(x);
  if (e < 0) return oopFromInt(0);
  if (e > 28) FAIL_PRIM(primErrGeneral, 0);
  return oopFromInt(oopInt(x));
}

template <class T> static oop truncated(oop rcvr) { return truncatedOrFail(valueOf<T>(rcvr)); }

// Halves round away from zero, exactly: no addition of 0.5 whose own
// rounding would carry the largest value below 0.5 up to 1.
template <class T> static oop rounded(oop rcvr) { return truncatedOrFail(std::round(valueOf<T>(rcvr))); }

template <class T> static oop fractionPart(oop rcvr) {
  T x = valueOf<T>(rcvr);
  int e = unbiasedExponent(x);
  if (e < 0) return rcvr;
  if (e <= 28) return answerFloat(objClass(rcvr), T(x - std::trunc(x)), false, 0);
  if (e <= FloatKind<T>::fractionBits) FAIL_PRIM(primErrGeneral, 0);
  return answerFloat(objClass(rcvr), T(0), false, 0);
}

template <class T> static oop exponent(oop rcvr) {
  T x = valueOf<T>(rcvr);
  return oopFromInt(x == 0 ? 0 : unbiasedExponent(x));
}

// ---- Scaling by powers of two --------------------------------------------------------

// [x] doubled [n] times or halved -[n] times, each step rounded to T; stops
// once the value is zero, infinite or a NaN, since no later step changes it.
template <class T> static T scaleStepwise(T x, oopInt n) {
  for (; n > 0 && x != 0 && !isInfOrNaN(x); --n) x = x * T(2);
  for (; n < 0 && x != 0 && !isInfOrNaN(x); ++n) x = x * T(0.5);
  return x;
}

static oop doubleTimesTwoPower(oop rcvr, oop arg) {
  if (!holdsFloat<double>(rcvr) || !oopIsInt(arg)) FAIL_PRIM(primErrGeneral, 1);
  return answerFloat(objClass(rcvr), scaleStepwise(valueOf<double>(rcvr), oopIntVal(arg)), true, 1);
}

// A normal Float gets its new exponent exactly (failing above 127 whatever
// IEEEInfNaN says), with gradual underflow below -126.  Subnormals,
// infinities and NaNs are scaled step by step as Doubles are, under the
// Inf/NaN rule.
static oop floatTimesTwoPower(oop rcvr, oop arg) {
  if (!holdsFloat<float>(rcvr) || !oopIsInt(arg)) FAIL_PRIM(primErrGeneral, 1);
  float x = valueOf<float>(rcvr);
  oopInt n = oopIntVal(arg);
  oop cls = objClass(rcvr);
  if (x == 0) return answerFloat(cls, x, false, 1);
  int field = exponentField(x);
  if (field == 0 || isInfOrNaN(x)) return answerFloat(cls, scaleStepwise(x, n), true, 1);
  longlong e = longlong(field - FloatKind<float>::bias) + n;
  if (e > 127) FAIL_PRIM(primErrGeneral, 1);
  if (e < -126) return answerFloat(cls, scaleStepwise(x, n), false, 1);
  q32 bits = (bitsOf(x) & ~FloatKind<float>::exponentMask) | q32(e + 127) << FloatKind<float>::fractionBits;
  float r;
  memcpy(&r, &bits, sizeof r);
  return answerFloat(cls, r, false, 1);
}

// ---- Elementary functions ------------------------------------------------------------

// Floats go through the double-precision function and are rounded back.
template <class T> static oop elementary(oop rcvr, double (*fn)(double)) {
  return answerFloat(objClass(rcvr), T(fn(double(valueOf<T>(rcvr)))), true, 0);
}

template <class T> static oop raisedTo(oop rcvr, oop arg) {
  T y;
  if (!convertArg(rcvr, arg, arithmeticRule<T>(), &y)) FAIL_PRIM(primErrGeneral, 1);
  T x = valueOf<T>(rcvr);
  if (x < 0 && std::isfinite(y)) FAIL_PRIM(primErrGeneral, 1);
  return answerFloat(objClass(rcvr), T(std::pow(double(x), double(y))), true, 1);
}

// ---- Floor of the decimal logarithm ------------------------------------------------------

// A natural number of up to 3072 bits, enough for every product the exact
// comparison of a double with a power of ten forms.
struct BigNat {
  static constexpr int maxWords = 96;
  q32 w[maxWords];
  int n;  // words in use; no leading zero word
};

static void bigSet(BigNat *a, ulonglong v) {
  a->n = 0;
  for (; v != 0; v >>= 32) a->w[a->n++] = q32(v);
}

static void bigMulSmall(BigNat *a, q32 m) {
  ulonglong carry = 0;
  for (int i = 0; i < a->n; ++i) {
    carry += ulonglong(a->w[i]) * m;
    a->w[i] = q32(carry);
    carry >>= 32;
  }
  if (carry != 0) a->w[a->n++] = q32(carry);
}

static void bigShiftLeft(BigNat *a, int bits) {
  if (a->n == 0) return;
  int words = bits / 32, rest = bits % 32;
  BigNat r;
  r.n = a->n + words + 1;
  for (int i = 0; i < r.n; ++i) r.w[i] = 0;
  for (int i = 0; i < a->n; ++i) {
    ulonglong v = ulonglong(a->w[i]) << rest;
    r.w[i + words] |= q32(v);
    r.w[i + words + 1] |= q32(v >> 32);
  }
  while (r.n > 0 && r.w[r.n - 1] == 0) --r.n;
  *a = r;
}

static int bigCompare(const BigNat *a, const BigNat *b) {
  if (a->n != b->n) return a->n > b->n ? 1 : -1;
  for (int i = a->n - 1; i >= 0; --i)
    if (a->w[i] != b->w[i]) return a->w[i] > b->w[i] ? 1 : -1;
  return 0;
}

// -1, 0 or 1 as the positive finite [x] is below, at or above 10^k, exactly:
// x = m * 2^e against 2^k * 5^k, with the powers of two moved to one side.
static int compareWithPowerOfTen(double x, int k) {
  int e;
  double f = std::frexp(x, &e);
  BigNat lhs, rhs;
  bigSet(&lhs, ulonglong(std::ldexp(f, 53)));
  bigSet(&rhs, 1);
  BigNat *fives = k >= 0 ? &rhs : &lhs;
  for (int i = 0; i < (k >= 0 ? k : -k); ++i) bigMulSmall(fives, 5);
  int twos = e - 53 - k;
  bigShiftLeft(twos >= 0 ? &lhs : &rhs, twos >= 0 ? twos : -twos);
  return bigCompare(&lhs, &rhs);
}

// floor(log10 x) for a positive finite x: the library's estimate, corrected
// by exact comparison, since log10 rounds values just below a power of ten
// up to it.
static int floorLog10Exact(double x) {
  int k = int(std::floor(std::log10(x)));
  while (compareWithPowerOfTen(x, k) < 0) --k;
  while (compareWithPowerOfTen(x, k + 1) >= 0) ++k;
  return k;
}

template <class T> static oop floorLog10(oop rcvr) {
  T x = valueOf<T>(rcvr);
  if (!(x > 0) || isInfOrNaN(x)) FAIL_PRIM(primErrGeneral, 0);
  return oopFromInt(floorLog10Exact(double(x)));
}

// ---- Conversions ---------------------------------------------------------------------------

static oop asFloat(oop rcvr) {
  if (!oopIsInt(rcvr)) FAIL_PRIM(primErrGeneral, 0);
  return answerFloat(sysOop(floatClassX), float(oopIntVal(rcvr)), false, 0);
}

static oop smallIntegerAsDouble(oop rcvr) {
  if (!oopIsInt(rcvr)) FAIL_PRIM(primErrGeneral, 0);
  return answerFloat(sysOop(doubleClassX), double(oopIntVal(rcvr)), false, 0);
}

static oop doubleFromNumber(oop rcvr, oop arg) {
  double x;
  if (!isInstantiableClass(rcvr) || classHasPtrs(rcvr)) FAIL_PRIM(primErrGeneral, 1);
  if (oopIsInt(arg)) x = double(oopIntVal(arg));
  else if (isObjectOfClass(arg, sysOop(floatClassX)) && holdsFloat<float>(arg)) x = valueOf<float>(arg);
  else FAIL_PRIM(primErrGeneral, 1);
  return answerFloat(rcvr, x, false, 1);
}

static oop doubleAsFloat(oop rcvr) {
  if (!holdsFloat<double>(rcvr)) FAIL_PRIM(primErrGeneral, 0);
  return answerFloat(sysOop(floatClassX), float(valueOf<double>(rcvr)), true, 0);
}

// ---- The handlers ----------------------------------------------------------------------------

// Every handler first tests that its receiver holds a value of its width.
#define FLOAT_HANDLER0(name, T, body)                                        \
  static oop name(oop r) {                                                   \
    if (!holdsFloat<T>(r)) FAIL_PRIM(primErrGeneral, 0);                     \
    return body;                                                             \
  }
#define FLOAT_HANDLER1(name, T, body)                                        \
  static oop name(oop r, oop a) {                                            \
    if (!holdsFloat<T>(r)) FAIL_PRIM(primErrGeneral, 1);                     \
    return body;                                                             \
  }
#define FLOAT_FAMILY(prefix, T)                                                  \
  FLOAT_HANDLER1(prefix##Plus, T, (arithmetic<T>(r, a, opPlus)))                 \
  FLOAT_HANDLER1(prefix##Minus, T, (arithmetic<T>(r, a, opMinus)))               \
  FLOAT_HANDLER1(prefix##Times, T, (arithmetic<T>(r, a, opTimes)))               \
  FLOAT_HANDLER1(prefix##Divide, T, (arithmetic<T>(r, a, opDivide)))             \
  FLOAT_HANDLER1(prefix##Lt, T, (comparison<T>(r, a, opLt)))                     \
  FLOAT_HANDLER1(prefix##Gt, T, (comparison<T>(r, a, opGt)))                     \
  FLOAT_HANDLER1(prefix##Le, T, (comparison<T>(r, a, opLe)))                     \
  FLOAT_HANDLER1(prefix##Ge, T, (comparison<T>(r, a, opGe)))                     \
  FLOAT_HANDLER1(prefix##Eq, T, (comparison<T>(r, a, opEq)))                     \
  FLOAT_HANDLER1(prefix##Ne, T, (comparison<T>(r, a, opNe)))                     \
  FLOAT_HANDLER0(prefix##Truncated, T, (truncated<T>(r)))                        \
  FLOAT_HANDLER0(prefix##Rounded, T, (rounded<T>(r)))                            \
  FLOAT_HANDLER0(prefix##FractionPart, T, (fractionPart<T>(r)))                  \
  FLOAT_HANDLER0(prefix##Exponent, T, (exponent<T>(r)))                          \
  FLOAT_HANDLER0(prefix##Sin, T, (elementary<T>(r, std::sin)))                   \
  FLOAT_HANDLER0(prefix##Cos, T, (elementary<T>(r, std::cos)))                   \
  FLOAT_HANDLER0(prefix##Tan, T, (elementary<T>(r, std::tan)))                   \
  FLOAT_HANDLER0(prefix##ArcSin, T, (elementary<T>(r, std::asin)))               \
  FLOAT_HANDLER0(prefix##ArcCos, T, (elementary<T>(r, std::acos)))               \
  FLOAT_HANDLER0(prefix##ArcTan, T, (elementary<T>(r, std::atan)))               \
  FLOAT_HANDLER0(prefix##Sqrt, T, (elementary<T>(r, std::sqrt)))                 \
  FLOAT_HANDLER0(prefix##Ln, T, (elementary<T>(r, std::log)))                    \
  FLOAT_HANDLER0(prefix##Exp, T, (elementary<T>(r, std::exp)))                   \
  FLOAT_HANDLER1(prefix##RaisedTo, T, (raisedTo<T>(r, a)))                       \
  FLOAT_HANDLER0(prefix##FloorLog10, T, (floorLog10<T>(r)))
FLOAT_FAMILY(float, float)
FLOAT_FAMILY(double, double)
#undef FLOAT_FAMILY
#undef FLOAT_HANDLER0
#undef FLOAT_HANDLER1

template <class T> static const FastPrimFn1 (&fastPaths())[10] {
  static const FastPrimFn1 fn[10] = {
      fastArithmetic<T, opPlus>, fastArithmetic<T, opMinus>, fastArithmetic<T, opTimes>,
      fastArithmetic<T, opDivide>, fastComparison<T, opLt>, fastComparison<T, opGt>,
      fastComparison<T, opLe>, fastComparison<T, opGe>, fastComparison<T, opEq>,
      fastComparison<T, opNe>};
  return fn;
}

template <class T> static bool fastPathOf(FastPrimFn1 fn, FloatFastPath *path) {
  const FastPrimFn1(&fn10)[10] = fastPaths<T>();
  for (int i = 0; i < 10; i++) {
    if (fn10[i] != fn) continue;
    *path = {FloatFastOp(i), sizeof(T), sizeof(T) == sizeof(float) ? floatClassX : doubleClassX,
             hasPtrsBit | miscSizeBits, makeFlagWord(false, sizeof(T)), isImmutableBit};
    return true;
  }
  return false;
}

bool floatFastPathOf(FastPrimFn1 fn, FloatFastPath *path) {
  return fastPathOf<double>(fn, path) || fastPathOf<float>(fn, path);
}

template <class T> static bool fastPath0Of(FastPrimFn0 fn, FloatFastPath *path) {
  FloatFastOp op;
  if (fn == fastSquareRoot<T>) op = fastSqrt;
  else if (fn == fastConverted<T>) op = fastFromSmallInteger;
  else return false;
  *path = {op, sizeof(T), sizeof(T) == sizeof(float) ? floatClassX : doubleClassX,
           hasPtrsBit | miscSizeBits, makeFlagWord(false, sizeof(T)), isImmutableBit};
  return true;
}

bool floatFastPathOf(FastPrimFn0 fn, FloatFastPath *path) {
  return fastPath0Of<double>(fn, path) || fastPath0Of<float>(fn, path);
}

// The fast paths beside the arithmetic and comparisons of one width, given
// in the order + - * / < > <= >= = ~=.
template <class T> static void addFastPaths(const FastPrimFn1 (&fn)[10]) {
  for (int i = 0; i < 10; i++) addFastPrimitive(fn[i], fastPaths<T>()[i]);
}

void initFloatPrims() {
  addCPrimitive(40, asFloat, 0);
  addCPrimitive(41, floatPlus, 1);
  addCPrimitive(42, floatMinus, 1);
  addCPrimitive(43, floatLt, 1);
  addCPrimitive(44, floatGt, 1);
  addCPrimitive(45, floatLe, 1);
  addCPrimitive(46, floatGe, 1);
  addCPrimitive(47, floatEq, 1);
  addCPrimitive(48, floatNe, 1);
  addCPrimitive(49, floatTimes, 1);
  addCPrimitive(50, floatDivide, 1);
  addCPrimitive(51, floatTruncated, 0);
  addCPrimitive(52, floatFractionPart, 0);
  addCPrimitive(53, floatExponent, 0);
  addCPrimitive(54, floatTimesTwoPower, 1);
  addCPrimitive(590, floatRounded, 0);
  addCPrimitive(600, floatSin, 0);
  addCPrimitive(591, floatCos, 0);
  addCPrimitive(601, floatTan, 0);
  addCPrimitive(592, floatArcSin, 0);
  addCPrimitive(593, floatArcCos, 0);
  addCPrimitive(602, floatArcTan, 0);
  addCPrimitive(603, floatSqrt, 0);
  addCPrimitive(604, floatLn, 0);
  addCPrimitive(605, floatExp, 0);
  addCPrimitive(606, floatRaisedTo, 1);
  addCPrimitive(609, floatFloorLog10, 0);
  addFastPaths<float>({floatPlus, floatMinus, floatTimes, floatDivide, floatLt, floatGt, floatLe, floatGe, floatEq, floatNe});
  addFastPrimitive(floatSqrt, fastSquareRoot<float>);
  addFastPrimitive(asFloat, fastConverted<float>);
}

void initDoublePrims() {
  addCPrimitive(560, doubleFromNumber, 1);
  addCPrimitive(561, doublePlus, 1);
  addCPrimitive(562, doubleMinus, 1);
  addCPrimitive(563, doubleLt, 1);
  addCPrimitive(564, doubleGt, 1);
  addCPrimitive(565, doubleLe, 1);
  addCPrimitive(566, doubleGe, 1);
  addCPrimitive(567, doubleEq, 1);
  addCPrimitive(568, doubleNe, 1);
  addCPrimitive(569, doubleTimes, 1);
  addCPrimitive(570, doubleDivide, 1);
  addCPrimitive(571, doubleTruncated, 0);
  addCPrimitive(572, doubleFractionPart, 0);
  addCPrimitive(573, doubleExponent, 0);
  addCPrimitive(574, doubleTimesTwoPower, 1);
  addCPrimitive(575, doubleRounded, 0);
  addCPrimitive(576, doubleSin, 0);
  addCPrimitive(577, doubleCos, 0);
  addCPrimitive(578, doubleTan, 0);
  addCPrimitive(579, doubleArcSin, 0);
  addCPrimitive(580, doubleArcCos, 0);
  addCPrimitive(581, doubleArcTan, 0);
  addCPrimitive(582, doubleSqrt, 0);
  addCPrimitive(583, doubleLn, 0);
  addCPrimitive(584, doubleExp, 0);
  addCPrimitive(585, doubleRaisedTo, 1);
  addCPrimitive(587, doubleFloorLog10, 0);
  addCPrimitive(588, doubleAsFloat, 0);
  addCPrimitive(589, smallIntegerAsDouble, 0);
  addFastPaths<double>(
      {doublePlus, doubleMinus, doubleTimes, doubleDivide, doubleLt, doubleGt, doubleLe, doubleGe, doubleEq, doubleNe});
  addFastPrimitive(doubleSqrt, fastSquareRoot<double>);
  addFastPrimitive(smallIntegerAsDouble, fastConverted<double>);
}

// ---- Decimal text ------------------------------------------------------------------------------

// The C locale, made once: numbers are read the same whatever LC_NUMERIC
// the user's environment asks for.
static locale_t cLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

namespace {
// A text written into a buffer of doubleTextRoom bytes, left to right.
struct TextOut {
  char *at;
  void put(std::string_view s) {
    for (char c : s) *at++ = c;
  }
  void zeros(int n) { at = std::fill_n(at, n, '0'); }
};
}  // namespace

// The fewest significant digits of a positive finite [x] that read back to
// it (at most 17, no trailing zero), in [buf], and the decimal exponent of
// the first.  to_chars works in no locale, so a decimal comma in the
// user's locale never reaches the text; its scientific form is a digit,
// maybe a point and more digits, then "e", a sign and the exponent.
struct ShortestDigits {
  char buf[32];
  char first;
  std::string_view rest;   // the digits after the first
  int exp10;
};

static void shortestDigits(double x, ShortestDigits &d) {
  const char *end = std::to_chars(d.buf, d.buf + sizeof d.buf, x, std::chars_format::scientific).ptr;
  const char *p = d.buf + 1, *rest = p;
  if (p < end && *p == '.')
    for (rest = ++p; p < end && *p != 'e'; ++p) {}
  const char *restEnd = p;
  while (restEnd > rest && restEnd[-1] == '0') restEnd--;
  bool negative = p + 1 < end && p[1] == '-';
  int e = 0;
  for (p += 2; p < end; ++p) e = 10 * e + (*p - '0');
  d.first = d.buf[0];
  d.rest = std::string_view(rest, size_t(restEnd - rest));
  d.exp10 = negative ? -e : e;
}

// A positive finite non-zero [x] in the plain or the exponent form.
static void putDecimal(double x, TextOut &t) {
  ShortestDigits d;
  shortestDigits(x, d);
  int e = d.exp10, afterFirst = int(d.rest.size());
  std::string_view first(&d.first, 1);
  if (e < -3 || e >= 7) {
    t.put(first);
    t.put(".");
    t.put(afterFirst > 0 ? d.rest : "0");
    t.put("E");
    t.at = std::to_chars(t.at, t.at + 8, e).ptr;
  } else if (e < 0) {
    t.put("0.");
    t.zeros(-e - 1);
    t.put(first);
    t.put(d.rest);
  } else if (afterFirst <= e) {
    t.put(first);
    t.put(d.rest);
    t.zeros(e - afterFirst);
    t.put(".0");
  } else {
    t.put(first);
    t.put(d.rest.substr(0, size_t(e)));
    t.put(".");
    t.put(d.rest.substr(size_t(e)));
  }
}

int doubleTextInto(double x, char out[doubleTextRoom]) {
  TextOut t{out};
  if (std::isnan(x)) {
    t.put("NaN");
  } else {
    if (std::signbit(x)) t.put("-");
    if (std::isinf(x)) t.put("Infinity");
    else if (x == 0) t.put("0.0");
    else putDecimal(std::fabs(x), t);
  }
  return int(t.at - out);
}

std::string doubleText(double x) {
  char text[doubleTextRoom];
  return std::string(text, size_t(doubleTextInto(x, text)));
}

bool doubleFromText(const std::string &text, double *out) {
  const char *p = text.data(), *end = p + text.size();
  if (p < end && *p == '+' && end - p > 1 && p[1] != '-' && p[1] != '+') ++p;
  if (p == end || isspace((unsigned char)*p)) return false;
  auto [stop, error] = std::from_chars(p, end, *out);
  if (stop != end) return false;
  // Beyond the range the text reads as the infinity or the zero it
  // rounds to; C's reading of it, in the C locale, says which.
  if (error == std::errc::result_out_of_range) *out = strtod_l(text.c_str(), nullptr, cLocale());
  return error == std::errc() || error == std::errc::result_out_of_range;
}

// The receiver's decimal text as a new String.
static oop doublePrintString(oop rcvr) {
  if (!holdsFloat<double>(rcvr)) FAIL_PRIM(primErrGeneral, 0);
  char text[doubleTextRoom];
  oop s = STStringWithSize(text, q32(doubleTextInto(valueOf<double>(rcvr), text)));
  if (s == 0) FAIL_PRIM(primErrGeneral, 0);
  return s;
}

// A new instance of the receiver (Double) of the decimal text [arg], a
// String or Symbol.
static oop doubleFromString(oop rcvr, oop arg) {
  if (!isByteObject(arg) || !isInstantiableClass(rcvr) || classHasPtrs(rcvr)) FAIL_PRIM(primErrGeneral, 1);
  std::string text(reinterpret_cast<const char *>(objBytePtr(arg)), objDataSize(arg));
  double x;
  if (text.find('\0') != std::string::npos || !doubleFromText(text, &x)) FAIL_PRIM(primErrGeneral, 1);
  return answerFloat(rcvr, x, false, 1);
}

void initDoubleTextPrims() {
  addCPrimitive(1590, doublePrintString, 0);
  addCPrimitive(1591, doubleFromString, 1);
}
