// SmallInteger primitives 1-18 and the registration of the numeric groups:
// a differential run against 64-bit arithmetic over random and boundary
// operands, the shift into LargeIntegers against GMP, and the failures.
#include "prim/numFixture.h"
#include "prim/prUserApi.h"
#include "tran/nmPrimTable.h"
#include <random>

namespace {

// Each primitive is run through callPrimitive, and its answer or failure is held against a result
// worked out some other way. For the sixteen arithmetic, comparison and bit primitives that is
// reference(), which also predicts which operands must fail; for the shift it is GMP. Fixed cases
// then pin byte layouts, range ends, error entries and the Point primitive. The last two tests
// need initPrimitiveTable and then initPrimitives to have run, because they read the table entries
// themselves.
class SmallInts : public NumPrimsTest {};

// What primitive [prim] answers for a and b: a 64-bit value (booleans as
// 0/1), or nothing when it fails.
static bool reference(q32 prim, longlong a, longlong b, longlong *out) {
  // C++ division truncates toward zero, so one is taken off when there is a remainder and the
  // signs differ: -7 / 2 gives -3 with a remainder, hence -4.
  auto floorDiv = [](longlong x, longlong y) { return x / y - ((x % y != 0) && ((x < 0) != (y < 0))); };
  switch (prim) {
  case 1: *out = a + b; break;
  case 2: *out = a - b; break;
  case 3: *out = a < b; return true;
  case 4: *out = a > b; return true;
  case 5: *out = a <= b; return true;
  case 6: *out = a >= b; return true;
  case 7: *out = a == b; return true;
  case 8: *out = a != b; return true;
  case 9: *out = a * b; break;
  // Exact division only: 6 by 2 answers 3, while 7 by 2 fails because of its remainder.
  case 10:
    if (b == 0 || a % b != 0) return false;
    *out = a / b;
    break;
  // The remainder takes the sign of the divisor: for -7 and 2 it is -7 + 8 = 1, for 7 and -2 it is
  // 7 - 8 = -1.
  case 11:
    if (b == 0) return false;
    *out = a - floorDiv(a, b) * b;
    break;
  case 12:
    if (b == 0) return false;
    *out = floorDiv(a, b);
    break;
  // Truncating, unlike case 12: -7 by 2 answers -3 here and -4 there.
  case 13:
    if (b == 0) return false;
    *out = a / b;
    break;
  case 14: *out = a & b; break;
  case 15: *out = a | b; break;
  case 16: *out = a ^ b; break;
  }
  // The comparisons have returned already, so this judges numbers only. A result outside the
  // SmallInteger range counts as a failure, even for a quotient: minSmallInt by -1 is 536870912,
  // one past maxSmallInt.
  return fitsSmallInt(*out);
}

TEST_F(SmallInts, AgreeWithWideArithmetic) {
  std::mt19937 rng(9);
  // Values around overflow limits: 23170 squared is 536848900 and still fits, 46341 squared no
  // longer fits a signed 32-bit int, and 1 << 28 added to itself is one past maxSmallInt.
  const oopInt edges[] = {0, 1, -1, 2, -2, 16383, 16384, -16384, 23170, 46341, maxSmallInt, minSmallInt,
                          maxSmallInt - 1, minSmallInt + 1, 1 << 28, -(1 << 28)};
  auto operand = [&]() -> oopInt {
    switch (rng() % 3) {
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return oopInt(rng() % 40000) - 20000;
    // Setting the two low bits turns a random word into a SmallInteger word, so decoding it
    // reaches the whole 30-bit range.
    default: return oopIntVal(q32(rng()) | 3);
    }
  };
  for (int round = 0; round < 20000; ++round) {
    oopInt a = operand(), b = operand();
    for (q32 prim = 1; prim <= 16; ++prim) {
      longlong want;
      bool answers = reference(prim, a, b, &want);
      PrimOutcome out = callPrimitive(prim, I(a), {I(b)});
      // The failure flag is compared first, since want is only meaningful when reference()
      // returned true.
      ASSERT_EQ(out.failed, !answers) << "prim " << prim << " " << a << " " << b;
      if (!answers) {
        ASSERT_EQ(out.error, primErrorEntry(0));
      } else if (prim >= 3 && prim <= 8) {
        // Primitives 3 to 8 answer the Boolean objects, not the 0 or 1 that reference() delivers.
        ASSERT_EQ(out.answer, want ? T() : F()) << "prim " << prim << " " << a << " " << b;
      } else {
        ASSERT_EQ(out.answer, I(oopInt(want))) << "prim " << prim << " " << a << " " << b;
      }
    }
  }
}

TEST_F(SmallInts, ShiftAgreesWithGmp) {
  std::mt19937 rng(3);
  mpz_t want, got;
  mpz_inits(want, got, nullptr);
  for (int round = 0; round < 20000; ++round) {
    EdenMark mark;
    // Every fourth receiver is a negative power of two, from -1 to -2^29, where the border between
    // SmallInteger and LargeInteger is exact. The others are shifted down by a random amount so
    // that small magnitudes turn up as well as large ones.
    oopInt a = round % 4 == 0 ? -(oopInt(1) << (rng() % 30)) : oopIntVal(q32(rng()) | 3) >> (rng() % 30);
    oopInt n = oopInt(rng() % 161) - 80;
    mpz_set_si(want, a);
    // A right shift must round toward minus infinity, so the floor division is used: -5 shifted by
    // -1 is -3, not -2.
    if (n >= 0) mpz_mul_2exp(want, want, q32(n));
    else mpz_fdiv_q_2exp(want, want, q32(-n));
    PrimOutcome out = callPrimitive(17, I(a), {I(n)});
    ASSERT_FALSE(out.failed) << a << " bitShift: " << n;
    readInteger(out.answer, got, std::to_string(a) + " bitShift: " + std::to_string(n));
    ASSERT_EQ(mpz_cmp(want, got), 0) << a << " bitShift: " << n;
  }
  mpz_clears(want, got, nullptr);
}

TEST_F(SmallInts, ShiftLayoutsAndLimits) {
  // 2^29 is 0x20000000, the first positive value that needs a LargeInteger; its bytes are stored
  // lowest first.
  EXPECT_EQ(bytesOf(callPrimitive(17, I(1), {I(29)}).answer), (std::vector<int>{0, 0, 0, 0x20}));
  // The sign lives in the class, and the bytes hold the magnitude 2^30.
  oop negative = callPrimitive(17, I(-1), {I(30)}).answer;
  EXPECT_EQ(objClassTag(negative), heap.largeNegativeClass);
  EXPECT_EQ(bytesOf(negative), (std::vector<int>{0, 0, 0, 0x40}));
  // -2^29 is still a SmallInteger, so no LargeInteger may be answered here.
  EXPECT_EQ(callPrimitive(17, I(-1), {I(29)}).answer, I(minSmallInt));
  EXPECT_EQ(callPrimitive(17, I(minSmallInt), {I(0)}).answer, I(minSmallInt));
  // Extreme counts must not fail: zero stays zero at any left shift, and a far right shift leaves
  // 0 or -1 according to the sign.
  EXPECT_EQ(callPrimitive(17, I(0), {I(maxSmallInt)}).answer, I(0));
  EXPECT_EQ(callPrimitive(17, I(5), {I(minSmallInt)}).answer, I(0));
  EXPECT_EQ(callPrimitive(17, I(-5), {I(minSmallInt)}).answer, I(-1));
  // 2^1000 has 126 bytes, only the top one set.
  std::vector<int> bytes(126, 0);
  // Bit 1000 is bit 0 of the byte at index 125, since 125 * 8 = 1000.
  bytes.back() = 1;
  EXPECT_EQ(bytesOf(callPrimitive(17, I(1), {I(1000)}).answer), bytes);
}

TEST_F(SmallInts, FailuresAndPoints) {
  // One past maxSmallInt, hence the smallest positive LargeInteger.
  oop big = integer("536870912");
  // A wrong argument to the shift is reported with error entry 3, the other failures listed here
  // with entry 0.
  run({
      {"1 + $a", 1, I(1), {C('a')}, failsWith(0)},
      {"1 - LargeInteger", 2, I(1), {big}, failsWith(0)},
      {"1 < nil", 3, I(1), {nil()}, failsWith(0)},
      {"1 = $a", 7, I(1), {C('a')}, failsWith(0)},
      {"1 * $a", 9, I(1), {C('a')}, failsWith(0)},
      {"5 / 0", 10, I(5), {I(0)}, failsWith(0)},
      {"5 \\\\ 0", 11, I(5), {I(0)}, failsWith(0)},
      {"5 // 0", 12, I(5), {I(0)}, failsWith(0)},
      {"5 quo: 0", 13, I(5), {I(0)}, failsWith(0)},
      {"1 bitAnd: $a", 14, I(1), {C('a')}, failsWith(0)},
      {"1 bitXor: nil", 16, I(1), {nil()}, failsWith(0)},
      {"1 bitShift: $a", 17, I(1), {C('a')}, failsWith(3)},
      {"1 bitShift: LargeInteger", 17, I(1), {big}, failsWith(3)},
  });
  oop point = callPrimitive(18, I(3), {I(4)}).answer;
  ASSERT_TRUE(oopIsObj(point));
  EXPECT_EQ(objClassTag(point), heap.pointClass);
  EXPECT_TRUE(objHasPtrs(point));
  EXPECT_EQ(objSlot(point, 0), I(3));
  EXPECT_EQ(objSlot(point, 1), I(4));
  oop text = str("y");
  // Primitive 18 does not check its operands, so nil and a String become the two slots unchanged.
  oop odd = callPrimitive(18, nil(), {text}).answer;
  EXPECT_EQ(objSlot(odd, 0), nil());
  EXPECT_EQ(objSlot(odd, 1), text);
}

// Every group that initPrimitives registers, with its argument counts,
// the numbers it leaves free, and the link registry it fills.
TEST_F(SmallInts, InitPrimitivesRegistersEveryGroup) {
  initPrimitiveTable();
  initPrimitives();
  struct Range {
    q32 first, last;
    int numArgs;
  };
  const Range registered[] = {
      {1, 18, 1}, {21, 39, 1}, {40, 40, 0}, {41, 50, 1}, {51, 53, 0}, {54, 54, 1},
      {560, 570, 1}, {571, 573, 0}, {574, 574, 1}, {575, 584, 0}, {585, 585, 1},
      {587, 593, 0}, {600, 605, 0}, {606, 606, 1}, {609, 609, 0},
      {1700, 1700, 0}, {1701, 1701, 1}, {1702, 1702, 0}, {1745, 1745, 0}, {1747, 1748, 0},
  };
  for (const Range &r : registered)
    for (q32 n = r.first; n <= r.last; ++n) {
      EXPECT_NE(getPrimEntry(n)->proc, 0u) << n;
      EXPECT_EQ(getPrimEntry(n)->numArgs, r.numArgs) << n;
    }
  // Numbers in the gaps between the ranges above; a proc of 0 marks an entry as free.
  for (q32 n : {19u, 20u, 55u, 586u, 594u, 599u, 607u, 608u, 1746u}) EXPECT_EQ(getPrimEntry(n)->proc, 0u) << n;
  EXPECT_NE(UPLookupSymbol("inflate"), nullptr) << "the link registry is filled";
}

}  // namespace

// The quick failures the glue tries before primitives 1-17: over operands
// of every kind, each one that knows an error names the one the function
// fails with, and every operand that is no SmallInteger is known at once,
// as is a product past the SmallInteger range.
TEST_F(SmallInts, QuickFailuresAgreeWithTheFunctions) {
  initPrimitiveTable();
  initPrimitives();
  // Five SmallIntegers and five other operands give 100 pairs for each primitive, of which 25 are
  // purely SmallInteger.
  const oop operands[] = {I(0),       I(3),          I(-7),       I(maxSmallInt), I(minSmallInt),
                          integer("536870912"), integer("-99999999999"), doubleObj(2.5), C('a'), nil()};
  for (q32 prim = 1; prim <= 17; prim++) {
    const FastPrimSlot *slot = fastPrimSlotFor(primEntryFunction(getPrimEntry(prim)));
    ASSERT_TRUE(slot && slot->fails) << prim;
    for (oop rcvr : operands)
      for (oop arg : operands) {
        std::string what = "prim " + std::to_string(prim) + " on 0x" + std::to_string(rcvr) + ", 0x" + std::to_string(arg);
        oop error = slot->fails(rcvr, arg);
        bool ints = oopIsInt(rcvr) && oopIsInt(arg);
        bool productLeaves = ints && prim == 9 && !fitsSmallInt(longlong(oopIntVal(rcvr)) * oopIntVal(arg));
        // nonOop means that no failure is known yet, not that the primitive will succeed: 3
        // divided by 0 must give nonOop here, although the function fails on it.
        EXPECT_EQ(error == nonOop, ints && !productLeaves) << what;
        if (error == nonOop) continue;
        PrimOutcome out = callPrimitive(prim, rcvr, {arg});
        EXPECT_TRUE(out.failed) << what;
        EXPECT_EQ(out.error, error) << what;
      }
  }
}
