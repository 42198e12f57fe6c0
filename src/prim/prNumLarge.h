// LargeIntegers: sign by class (LargePositiveInteger, LargeNegativeInteger),
// magnitude as bytes least significant first in a body of whole words whose
// bytes past the byte size are zero ("clean").  In normal form the top byte
// is not zero and the value lies outside the SmallInteger range.  The
// arithmetic reads and writes the magnitude one 32-bit word at a time in
// that byte order, whatever the host's.
#pragma once
#include "mman/mmTypes.h"
#include "prim/prNumLimbs.h"

#include <bit>
#include <cstring>

// The working descriptor of one integer operand or result.
struct Number {
  q8 *data;      // first magnitude byte; null when ooop is a SmallInteger result
  int negative;  // non-zero for a negative value
  int size;      // magnitude bytes
  oop ooop;      // the integer object, a SmallInteger, or 0 after a failed allocation
};

// The magnitude word at byte offset [off] of [data].
// A magnitude word, least significant byte first: one move on a
// little-endian host.
inline q32 numWord(const q8 *data, int off) {
  const q8 *p = data + off;
  if constexpr (std::endian::native == std::endian::little) {
    q32 w;
    memcpy(&w, p, 4);
    return w;
  }
  return q32(p[0]) | q32(p[1]) << 8 | q32(p[2]) << 16 | q32(p[3]) << 24;
}
inline void numSetWord(q8 *data, int off, q32 w) {
  q8 *p = data + off;
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(p, &w, 4);
    return;
  }
  p[0] = q8(w), p[1] = q8(w >> 8), p[2] = q8(w >> 16), p[3] = q8(w >> 24);
}
// The offset of the top word of a [size]-byte magnitude (-4 when empty).
inline int topWordOffset(int size) { return size > 0 ? (size - 1) & ~3 : -4; }
// [size] made up to whole words.
inline int wordBytes(int size) { return (size + 3) & ~3; }

// The most bytes an integer's magnitude may take: an object's largest body.
constexpr int maxIntegerBytes = 0x7ffffff0;

// A zero-filled immutable LargeInteger of [sz] bytes in [answer]; false
// (and [answer] untouched) when no space has room.
bool newInteger(int sz, int neg, Number *answer);
// Puts [num] into normal form, leaving the result in num->ooop (0 when the
// shortened copy could not be allocated).
void compress(Number *num);
// The magnitude sum and difference of two operands, in the routine's own
// descriptor handed back through [num]; false when it cannot be allocated.
bool digitAdd(const Number *arg1, const Number *arg2, Number **num);
bool digitSubtract(const Number *arg1, const Number *arg2, Number **num);
// 1, 0 or -1 as [arg1]'s magnitude is larger, equal or smaller; operands in
// normal form, so the length decides first.
int digitCompare(const Number *arg1, const Number *arg2);

// The bit length of [val] (0 for 0).
int high_bit(q32 val);
// The number of trailing zero bits of a non-zero magnitude.
int lowBit(const Number *arg);
// The bit length of a magnitude of whole words.
int largeHighBit(const Number *n);
// [num]'s magnitude shifted left by [totalBits] with [num]'s sign, in
// [out]; with [check] the result has no spare top byte.  Answers the new
// object, or 0 (out->ooop 0) when it cannot be allocated.
oop largeLeftShift(const Number *num, int totalBits, Number *out, int check);
// [num]'s magnitude shifted right by [totalBits] with [num]'s sign, in
// [out]; bytes of [num] from [bytesLimit] up are zero or absent.  Answers
// the new object, the SmallInteger 0 when nothing is left, or 0 when the
// result cannot be allocated.
oop largeRightShift(const Number *num, int totalBits, Number *out, int bytesLimit);

// Integers within 64 bits, in one 128-bit value: wideValue reads a
// SmallInteger or a LargeInteger of at most eight magnitude bytes (false
// for anything else), wideOperands a LargeInteger receiver and such an
// argument.
using wideInt = __int128;
using wideUInt = unsigned __int128;
bool wideValue(oop o, wideInt *value);
bool wideOperands(oop rcvr, oop arg, wideInt *r, wideInt *a);
// The operations on them; the comparisons come last.
enum class WideOp {
  none, add, subtract, multiply, bitAnd, bitOr, bitXor, shift,
  exactQuotient, modulo, flooredQuotient, truncatedQuotient,
  less, greater, lessEq, greaterEq, equal, notEqual
};
// [x op y] in normal form (a Boolean for a comparison), or nonOop where
// the general path must decide: a shift by 0 or of more than 62 places to
// the left, a zero divisor, an inexact exact quotient, or a LargeInteger
// answer that finds no room (with [inEden], none at eden's bump).
oop wideAnswer(WideOp op, wideInt x, wideInt y, bool inEden);
// The same as a primitive's answer (through answerInteger).
oop wideResult(WideOp op, wideInt x, wideInt y);

// What a fast path beside an integer primitive computes, for code that does
// the same inline: [op] on a receiver that is a LargeInteger (or, with
// [smallReceiver], a SmallInteger) and a SmallInteger or LargeInteger
// argument within 64 bits, answered as wideAnswer answers in eden.
struct IntegerFastPath {
  WideOp op;
  bool smallReceiver;
};
// The fast path [fn] is, or false when it is none of them.
bool integerFastPathOf(oop (*fn)(oop, oop), IntegerFastPath *path);

// The long roads: a magnitude as 64-bit limbs and back.  The limbs of
// [num]'s magnitude, (size + 7) / 8 of them, into [out].
size_t integerLimbCount(const Number &num);
void integerToLimbs(const Number &num, limb *out);
// The integer of magnitude [x] (n limbs) and [negative], in normal form in
// out->ooop; false when it finds no room.
bool integerFromLimbs(const limb *x, size_t n, bool negative, Number *out);
// The poll of a long road's work: primitiveMustGiveWay.
bool integerWorkMustStop();
// The host memory a long road's work may hold: what the memory limit
// leaves beside old space, the figure old space grows within, and at least
// a few MB.
size_t integerWorkBudget();

// Consistency tests of the assertions.
bool integerDataClean(const Number *num);
bool integerObjectClean(oop li);

// How a primitive decodes its operands: each answers the error-table entry
// of its refusal (entry 0 for a receiver that is no LargeInteger, entry 3
// for such an argument that is no SmallInteger either), or -1 when it was
// accepted.
// A LargePositiveInteger or LargeNegativeInteger (exact classes, bytes).
bool isLargeInteger(oop o);
int decodeReceiver(oop rcvr, Number *num);
int decodeArgument(oop arg, Number *num);
int decodeOperands(oop rcvr, oop arg, Number *r, Number *a);
// A SmallInteger value as a descriptor over the static magnitude buffer.
void decodeSmallInt(oopInt v, oop ooop, Number *num);
// The answer of an arithmetic primitive: [answer] itself, or through
// commitPrimitiveAndHandleRequests while a request is pending.
oop answerInteger(oop answer);
// The answer of a long one-argument primitive whose [step] computes it, or
// sets [*gaveWay] and answers anything once it gave way to an ending
// signal midway (stack/primCall's primitiveMustGiveWay): the step then
// runs again from the operands as the committed frame holds them.
using GivingWayStep = oop (*)(oop rcvr, oop arg, bool *gaveWay);
oop computeGivingWay(oop rcvr, oop arg, GivingWayStep step);

// The handlers of primitives 29-39, registered by initLargeIntPrims.
oop largeIntTimes(oop rcvr, oop arg);
oop largeIntDivide(oop rcvr, oop arg);
oop largeIntMod(oop rcvr, oop arg);
oop largeIntDiv(oop rcvr, oop arg);
oop largeIntQuo(oop rcvr, oop arg);
oop largeIntAnd(oop rcvr, oop arg);
oop largeIntOr(oop rcvr, oop arg);
oop largeIntXor(oop rcvr, oop arg);
oop largeIntShift(oop rcvr, oop arg);
oop largeIntGCD3(oop rcvr, oop arg);
oop smallIntGCD(oop rcvr, oop arg);
oop integerPrintStringRadix(oop rcvr, oop radix);  // 1592
oop integerFromDecimalText(oop rcvr, oop text);    // 1594

// Registers primitives 21-39, 1592, 1593 (a SmallInteger as a four-byte
// LargeInteger), 1594 and 1611-1626 (a SmallInteger operation within 64 bits, the
// SmallInteger primitive's number plus 1610, for + - < > <= >= = * \\ quo:
// bitAnd: bitOr: bitXor:).
void initLargeIntPrims();
