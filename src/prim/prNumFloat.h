// The Float and Double primitives, registered as two groups, and the
// switch that lets their operations answer infinities and NaNs.
#pragma once
#include "mman/mmTypes.h"
#include "stack/primCall.h"

#include <string>

// Infinities and NaNs are acceptable results of Float and Double operations
// (the image's IEEEFloatingPointPrimitives, which translated code and the
// glue's leaves test too).
extern bool IEEEInfNaN;

// Registers primitives 40-54 and 590-593, 600-606, 609.
void initFloatPrims();
// Registers primitives 560-585 and 587-589.
void initDoublePrims();
// Registers primitives 1590 and 1591: a Double's decimal text and the
// Double a decimal text reads as.
void initDoubleTextPrims();

// The shortest decimal that reads back to [x]: plain from 0.001 up to 10^7
// ("0.1", "100.0"), else one digit, a fraction and an exponent ("1.0E7",
// "2.5E-5"); "NaN", "Infinity", "-Infinity" and "-0.0" as they are.
std::string doubleText(double x);
// Room for any of those texts: at most 24 characters ("-" and 17 digits
// with "0." and two zeros ahead of them, or with a point and "E-324").
constexpr int doubleTextRoom = 32;
// The same text written into [out], with no heap string; answers its
// length.
int doubleTextInto(double x, char out[doubleTextRoom]);
// The Double [text] reads as, whatever the locale: an optional sign, then
// digits with a point and an exponent ("1.5", "-2.5E-3"), or "inf" or
// "nan" (1e400 reads as infinity); false when the whole text is not one
// such number.
bool doubleFromText(const std::string &text, double *out);

// What a fast path of the arithmetic and comparisons computes, for code
// that does the same inline: operands are a receiver of the class in
// registry slot [classIndex] and an argument of that class or a
// SmallInteger, each of that class with a flag word that, masked with
// [flagMask], is [flagValue]; the result is a new object of the class with
// the flag bits [resultFlags] and a body of [width] bytes, unless it is
// infinite or NaN and IEEEInfNaN is off (then the full primitive runs), or
// a Boolean.
// The fast paths of no arguments: the square root of a receiver of the
// class, and a SmallInteger receiver converted to the class.
enum FloatFastOp { fastPlus, fastMinus, fastTimes, fastDivide, fastLt, fastGt, fastLe, fastGe, fastEq, fastNe,
                   fastSqrt, fastFromSmallInteger };
struct FloatFastPath {
  FloatFastOp op;
  q32 width;
  int classIndex;
  q32 flagMask, flagValue, resultFlags;
};
// The fast path [fn] is, or false when it is none of them.
bool floatFastPathOf(FastPrimFn1 fn, FloatFastPath *path);
bool floatFastPathOf(FastPrimFn0 fn, FloatFastPath *path);
