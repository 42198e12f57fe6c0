// Float and Double primitives: the C library as the bit-for-bit oracle of
// the elementary functions and arithmetic, GMP as the exact oracle of the
// decimal logarithm's floor, and tables of the integer parts, scaling,
// conversions and failures, each under both settings of IEEEInfNaN.
#include "prim/numFixture.h"
#include "tran/nmPrimTable.h"
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr float floatInf = std::numeric_limits<float>::infinity();
constexpr double doubleInf = std::numeric_limits<double>::infinity();
const float floatNaN = std::numeric_limits<float>::quiet_NaN();
const double doubleNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing the bytes tells 0.0 from -0.0 and lets a NaN equal a NaN with the same bits; the ==
// operator does neither.
template <class T> bool sameBits(T a, T b) { return memcmp(&a, &b, sizeof a) == 0; }
template <class T> bool infOrNaN(T x) { return std::isinf(x) || std::isnan(x); }

// Fixture for the tests below. They set the global IEEEInfNaN themselves and then judge answers
// through expectValue, which reads the flag at the moment of the check. The flag must therefore
// hold the same value when the primitive runs and when its outcome is examined.
class Floats : public NumPrimsTest {
protected:
  // Checks a Float or Double answer bit for bit, or the Inf/NaN failure.
  template <class T> void expectValue(const PrimOutcome &out, T want, bool checked, const std::string &what) {
    // With checked set and the flag clear, an expected infinity or NaN means the primitive has to
    // fail with entry 0. Callers pass false where the wanted value is finite, or where they have
    // already decided that the call must succeed; then the value itself is demanded whatever the
    // flag says.
    if (checked && !IEEEInfNaN && infOrNaN(want)) {
      EXPECT_TRUE(out.failed && out.error == primErrorEntry(0)) << what << ": Inf/NaN answered";
      return;
    }
    // These assertions leave only this helper, not the calling test, but they keep the reads below
    // from touching the answer of a failed call or a SmallInteger.
    ASSERT_FALSE(out.failed) << what;
    ASSERT_TRUE(oopIsObj(out.answer)) << what;
    EXPECT_EQ(objByteDataSize(out.answer), sizeof(T)) << what;
    EXPECT_TRUE(objIsImmutable(out.answer)) << what;
    // Both arms are compiled for either T, hence the casts; the size picks the reader that fits,
    // four bytes for Float and eight for Double.
    T got = sizeof(T) == 4 ? T(floatOf(out.answer)) : T(doubleOf(out.answer));
    EXPECT_TRUE(sameBits(got, want)) << what << ": " << got << " instead of " << want;
  }

  // Fixed edge values followed by 300 random ones. Among the edges are both zeros, subnormals,
  // infinities and a NaN, and arguments around the limits of exp: 700 stays finite, 710 overflows
  // a double, and -745 lands among the last subnormals. As Floats, 1e300 becomes infinity and
  // 1e-310 becomes zero.
  static std::vector<double> sampleValues() {
    std::vector<double> v = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, 3.75, 1e-3, 1e-310, -1e-310, 100.0,
                             700.0, 710.0, -745.0, 1e300, -1e300, M_PI, M_PI / 2, 1e22, DBL_MAX,
                             doubleInf, -doubleInf, doubleNaN};
    std::mt19937_64 rng(11);
    for (int i = 0; i < 300; ++i) {
      // The fraction lies in [0.5, 1.5) and the exponent in -40..39, so magnitudes stay between
      // 2^-41 and 1.5 * 2^39. Draws of 250000 and 43, for instance, give 0.75 * 2^3 = 6.
      double x = std::ldexp(double(rng() % 1000000) / 1e6 + 0.5, int(rng() % 80) - 40);
      v.push_back(rng() % 2 ? x : -x);
    }
    return v;
  }
};

// The double signature selects the double overload where the header declares several, so the Float
// rows are computed in double as well.
typedef double (*MathFn)(double);
// One function with its two primitive numbers, the Float one first; swapping the two would send a
// receiver of the wrong class to each primitive.
struct ElementaryPrims {
  q32 floatPrim, doublePrim;
  MathFn fn;
  const char *name;
};
const ElementaryPrims elementaryPrims[] = {
    {600, 576, ::sin, "sin"},   {591, 577, ::cos, "cos"},   {601, 578, ::tan, "tan"},
    {592, 579, ::asin, "asin"}, {593, 580, ::acos, "acos"}, {602, 581, ::atan, "atan"},
    {603, 582, ::sqrt, "sqrt"}, {604, 583, ::log, "log"},   {605, 584, ::exp, "exp"},
};

TEST_F(Floats, ElementaryFunctionsMatchTheCLibrary) {
  for (bool flag : {false, true}) {
    IEEEInfNaN = flag;
    for (double x : sampleValues()) {
      EdenMark mark;
      oop d = doubleObj(x), f = floatObj(float(x));
      for (const ElementaryPrims &p : elementaryPrims) {
        std::string what = std::string(p.name) + "(" + std::to_string(x) + ")";
        expectValue(callPrimitive(p.doublePrim, d, {}), p.fn(x), true, "Double " + what);
        // The reference widens the Float, computes in double and rounds once at the end. Calling
        // sinf and its like could differ in the last bit, and passing x itself would use digits
        // the Float receiver never held.
        expectValue(callPrimitive(p.floatPrim, f, {}), float(p.fn(double(float(x)))), true, "Float " + what);
      }
    }
  }
}

TEST_F(Floats, ArithmeticMatchesIeeeOperations) {
  std::vector<double> values = sampleValues();
  std::mt19937 rng(5);
  // The generator is not restarted between the two settings, so the second pass draws further
  // pairs instead of repeating the first 2000.
  for (bool flag : {false, true}) {
    IEEEInfNaN = flag;
    for (int i = 0; i < 2000; ++i) {
      EdenMark mark;
      double x = values[rng() % values.size()], y = values[rng() % values.size()];
      float fx = float(x), fy = float(y);
      oop d = doubleObj(x), f = floatObj(fx), dy = doubleObj(y), fyo = floatObj(fy);
      std::string what = std::to_string(x) + " op " + std::to_string(y);
      expectValue(callPrimitive(561, d, {dy}), x + y, true, "Double + " + what);
      // The argument object holds fy, not y, so the reference must widen fy. For y = 1e-3 the two
      // differ, and subtracting y would give other bits.
      expectValue(callPrimitive(562, d, {fyo}), x - double(fy), true, "Double - Float " + what);
      expectValue(callPrimitive(569, d, {dy}), x * y, true, "Double * " + what);
      expectValue(callPrimitive(570, d, {dy}), x / y, true, "Double / " + what);
      // Float operands give a float result, which makes T float in expectValue and so also demands
      // a four-byte answer.
      expectValue(callPrimitive(41, f, {fyo}), fx + fy, true, "Float + " + what);
      expectValue(callPrimitive(42, f, {fyo}), fx - fy, true, "Float - " + what);
      expectValue(callPrimitive(49, f, {fyo}), fx * fy, true, "Float * " + what);
      expectValue(callPrimitive(50, f, {fyo}), fx / fy, true, "Float / " + what);
      // Comparisons answer true or false, so the Inf/NaN rule does not touch them and they must
      // succeed under both settings. The C++ operators supply the NaN cases: <, == and >= are
      // false, and != is true.
      EXPECT_EQ(callPrimitive(563, d, {dy}).answer, x < y ? T() : F()) << what;
      EXPECT_EQ(callPrimitive(567, d, {fyo}).answer, x == double(fy) ? T() : F()) << what;
      EXPECT_EQ(callPrimitive(46, f, {fyo}).answer, fx >= fy ? T() : F()) << what;
      EXPECT_EQ(callPrimitive(48, f, {fyo}).answer, fx != fy ? T() : F()) << what;
    }
  }
}

// The fast paths the primitive glue tries first: wherever one answers, the
// full primitive answers the same (value bits, class, size, immutability);
// where it declines (other classes or shapes, Float arguments widened, a
// result to fail, eden full) it changes nothing and the full road holds.
TEST_F(Floats, FastPathsAnswerAsTheFullPrimitiveOrDecline) {
  // Float primitives come first and Double ones second; the test for 561 and above further down
  // relies on no Float number reaching that far.
  const q32 prims[] = {41, 42, 49, 50, 43, 44, 45, 46, 47, 48,
                       561, 562, 569, 570, 563, 564, 565, 566, 567, 568};
  // Its instances get an eight-byte body holding a valid double, so nothing but the class marks
  // them as wrong operands.
  oop otherClass = heap.makeClass("Other", heap.objectClass, fmtIndexable);
  std::vector<double> values = {0.0, -0.0, 1.5, -2.25, 1e300, 1e-310, DBL_MAX, doubleInf, doubleNaN, 3.0};
  int answered = 0, declined = 0;
  for (bool flag : {false, true}) {
    IEEEInfNaN = flag;
    for (q32 prim : prims) {
      bool isDouble = prim >= 561;
      // The fast path is looked up by the full primitive's function, not by its number, so the two
      // are checked as the pair the glue would use.
      FastPrimFn1 fast = fastPrimitiveOf(primEntryFunction(getPrimEntry(prim)));
      ASSERT_NE(fast, nullptr) << "no fast path beside " << prim;
      for (double x : values)
        for (double y : values) {
          EdenMark mark;
          auto own = [&](double v) { return isDouble ? doubleObj(v) : floatObj(float(v)); };
          oop rcvr = own(x);
          // The right class with a 16-byte body whose first bytes are a valid value: a fast path
          // that tests the class but not the size would be caught here.
          oop wide = heap.byteObj(fixtureNew, isDouble ? doubleClass : floatClass, 16);
          memcpy(objBytePtr(wide), objBytePtr(own(y)), isDouble ? 8 : 4);
          oop stranger = heap.byteObj(fixtureNew, otherClass, 8);
          memcpy(objBytePtr(stranger), &y, 8);
          // In order: the receiver's class, a SmallInteger, a Float, the wrong size, the wrong
          // class, and nil. The SmallInteger is y cut to an integer, -2.25 giving -2, but only
          // within a million either way. Otherwise it is 7, since converting a huge value, an
          // infinity or a NaN to an integer is undefined; a NaN fails both comparisons and so
          // lands on 7 too.
          const oop args[] = {own(y), I(oopInt(y > -1e6 && y < 1e6 ? y : 7)), floatObj(float(y)), wide, stranger, nilOop()};
          for (oop arg : args) {
            std::string what = std::to_string(prim) + ": " + std::to_string(x) + " with " + std::to_string(y);
            oop got = tryFastPath(fast, rcvr, arg, what);
            if (got == nonOop) {
              declined++;
              continue;
            }
            PrimOutcome full = callPrimitive(prim, rcvr, {arg});
            answered++;
            // A fast path must obey the Inf/NaN rule as well. With the flag clear, DBL_MAX * 1e300
            // overflows, so it has to decline and leave the failure to the full primitive.
            ASSERT_FALSE(full.failed) << what << ": the fast path answered where the primitive fails";
            if (!oopIsObj(full.answer)) {
              EXPECT_EQ(got, full.answer) << what;
              continue;
            }
            ASSERT_TRUE(oopIsObj(got)) << what;
            EXPECT_EQ(objClassTag(got), objClassTag(full.answer)) << what;
            EXPECT_EQ(objByteDataSize(got), objByteDataSize(full.answer)) << what;
            // The two answers are separate objects whose hash bits may differ, so those are masked
            // out before the rest of the header word is compared.
            EXPECT_EQ(objMisc(got) & ~hashMask, objMisc(full.answer) & ~hashMask) << what;
            // true and false have no bytes to compare (and no byte pointer).
            if (objByteDataSize(got) > 0) {
              EXPECT_EQ(memcmp(objBytePtr(got), objBytePtr(full.answer), objByteDataSize(got)), 0) << what;
            }
          }
          // The same operands once eden has no room: declined, untouched.
          q32 threshold = eden.warningThreshold;
          // Putting the threshold at the first free slot leaves no room below it, so any new
          // object would pass it.
          eden.warningThreshold = eden.firstFreeSlot;
          // Only the two additions are tried, because a comparison needs no object and may still
          // answer with eden full.
          if (prim == 41 || prim == 561) {
            EXPECT_EQ(fast(rcvr, own(y)), nonOop) << prim << " allocated past the threshold";
          }
          // The check above is an EXPECT, which does not return, so the threshold is always put
          // back before the next operands are made.
          eden.warningThreshold = threshold;
        }
    }
  }
  // Without these two counts, a fast path that always declined would pass every check in the loop.
  EXPECT_GT(answered, 0);
  EXPECT_GT(declined, 0);
  // The receiver is tested too: another class, or a wider body, declines.
  EdenMark mark;
  oop stranger = heap.byteObj(fixtureNew, otherClass, 8);
  EXPECT_EQ(fastPrimitiveOf(primEntryFunction(getPrimEntry(561)))(stranger, I(1)), nonOop);
  EXPECT_EQ(fastPrimitiveOf(primEntryFunction(getPrimEntry(561)))(I(1), I(1)), nonOop);
}

// floor(log10 x) against the exact answer: the powers of ten as doubles,
// their neighbours on both sides, and the same for Floats.
TEST_F(Floats, FloorLog10IsExact) {
  mpq_t q, p;
  mpz_t ten;
  mpq_inits(q, p, nullptr);
  mpz_init(ten);
  // Finds the k with 10^k <= x < 10^(k+1) in exact rationals; x must be positive and finite. The
  // floating logarithm only supplies a starting point, lowered by two because the loop can climb
  // but not descend. For the double just below 1000, log10 rounds to 3, so k starts at 1; 100 is
  // not above x, 1000 is, and the answer is 2.
  auto exact = [&](double x) {
    mpq_set_d(q, x);
    int k = int(std::floor(std::log10(x))) - 2;
    for (;; ++k) {
      mpz_ui_pow_ui(ten, 10, q32(std::abs(k + 1)));
      mpq_set_z(p, ten);
      // GMP raises only to unsigned powers, so a negative exponent is built from its absolute
      // value and inverted: k + 1 = -3 gives 1000, then 1/1000.
      if (k + 1 < 0) mpq_inv(p, p);
      if (mpq_cmp(q, p) < 0) return k;
    }
  };
  for (int k = -320; k <= 308; ++k) {
    EdenMark mark;
    // The nearest double need not reach the power itself: 1e23 is stored slightly below 10^23, so
    // its floor is 22. That is why the expected value comes from exact() and not from k.
    double x = strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    for (double y : {std::nextafter(x, 0.0), x, std::nextafter(x, doubleInf)}) {
      PrimOutcome out = callPrimitive(587, doubleObj(y), {});
      ASSERT_FALSE(out.failed) << y;
      EXPECT_EQ(out.answer, I(exact(y))) << "Double " << y;
    }
    // Outside this range 10^k is no usable Float: 1e-46 rounds to zero and 1e39 overflows.
    if (k < -45 || k > 38) continue;
    float fx = strtof(("1e" + std::to_string(k)).c_str(), nullptr);
    for (float y : {std::nextafter(fx, 0.0f), fx, std::nextafter(fx, floatInf)}) {
      // The lower neighbour of 1e-45, the smallest subnormal, is zero, which has no logarithm.
      if (y == 0) continue;
      EXPECT_EQ(callPrimitive(609, floatObj(y), {}).answer, I(exact(double(y)))) << "Float " << y;
    }
  }
  mpq_clears(q, p, nullptr);
  mpz_clear(ten);
}

TEST_F(Floats, IntegerPartsAndExponents) {
  // Adding 0.5 to these and truncating gives 1, since the sum is a tie that rounds up to 1.0. The
  // right answer is 0, so they expose that way of rounding.
  const float belowHalfF = std::nextafter(0.5f, 0.0f);
  const double belowHalfD = std::nextafter(0.5, 0.0);
  // SmallIntegers run from -2^29 to 2^29 - 1, yet the rows fix that truncating or rounding to
  // -2^29 fails. The odd Floats catch rounding by adding 0.5: 8388609 + 0.5 is a tie that becomes
  // 8388610. Exponents come out as the stored field less the bias, hence 0 - 127 for a Float
  // subnormal and 2047 - 1023 = 1024 for infinity, while zero answers 0.
  run({
      {"Double 536870911.0 truncated", 571, doubleObj(536870911.0), {}, answers(I(536870911))},
      {"Double 536870912.0 truncated", 571, doubleObj(536870912.0), {}, failsWith(0)},
      {"Double -536870912.0 truncated", 571, doubleObj(-536870912.0), {}, failsWith(0)},
      {"Float -0.9 truncated", 51, floatObj(-0.9f), {}, answers(I(0))},
      {"Float NaN truncated", 51, floatObj(floatNaN), {}, failsWith(0)},
      {"Double -1e-310 truncated", 571, doubleObj(-1e-310), {}, answers(I(0))},
      {"Float 2.5 rounded", 590, floatObj(2.5f), {}, answers(I(3))},
      {"Float -2.5 rounded", 590, floatObj(-2.5f), {}, answers(I(-3))},
      {"largest Float below 0.5 rounded", 590, floatObj(belowHalfF), {}, answers(I(0))},
      {"largest Double below 0.5 rounded", 575, doubleObj(belowHalfD), {}, answers(I(0))},
      {"negated largest Double below 0.5", 575, doubleObj(-belowHalfD), {}, answers(I(0))},
      {"odd Float 2^23 + 1 rounded", 590, floatObj(8388609.0f), {}, answers(I(8388609))},
      {"odd Float 2^24 - 1 rounded", 590, floatObj(16777215.0f), {}, answers(I(16777215))},
      {"Double 2^52 + 1 is too large", 575, doubleObj(4503599627370497.0), {}, failsWith(0)},
      {"Double 536870911.4 rounded", 575, doubleObj(536870911.4), {}, answers(I(536870911))},
      {"Double 536870911.5 rounds out of range", 575, doubleObj(536870911.5), {}, failsWith(0)},
      {"Double -536870911.5 rounds to -2^29", 575, doubleObj(-536870911.5), {}, failsWith(0)},
      {"Double NaN rounded", 575, doubleObj(doubleNaN), {}, failsWith(0)},
      {"Double 1e9 fraction part", 572, doubleObj(1e9), {}, failsWith(0)},
      {"exponent of 1.0", 53, floatObj(1.0f), {}, answers(I(0))},
      {"exponent of 0.5", 573, doubleObj(0.5), {}, answers(I(-1))},
      {"exponent of 3.0", 573, doubleObj(3.0), {}, answers(I(1))},
      {"exponent of -0.0", 53, floatObj(-0.0f), {}, answers(I(0))},
      {"exponent of a Float subnormal", 53, floatObj(1e-40f), {}, answers(I(-127))},
      {"exponent of Double infinity", 573, doubleObj(doubleInf), {}, answers(I(1024))},
      {"floorLog10 of 1234.5", 587, doubleObj(1234.5), {}, answers(I(3))},
      {"floorLog10 of 999.0", 609, floatObj(999.0f), {}, answers(I(2))},
      {"floorLog10 of the largest Float below 1000", 609, floatObj(std::nextafter(1000.0f, 0.0f)), {}, answers(I(2))},
      {"floorLog10 of 0.5", 587, doubleObj(0.5), {}, answers(I(-1))},
      {"floorLog10 of 0.0", 587, doubleObj(0.0), {}, failsWith(0)},
      {"floorLog10 of -1.0", 609, floatObj(-1.0f), {}, failsWith(0)},
      {"floorLog10 of infinity", 587, doubleObj(doubleInf), {}, failsWith(0)},
      {"floorLog10 of NaN", 609, floatObj(floatNaN), {}, failsWith(0)},
  });
  oop half = doubleObj(0.5);
  // Equality of the two references: the receiver itself must come back, not a fresh Double of the
  // same value.
  EXPECT_EQ(callPrimitive(572, half, {}).answer, half) << "a fraction below 1 answers the receiver";
  expectValue(callPrimitive(52, floatObj(3.75f), {}), 0.75f, false, "3.75 fraction part");
  expectValue(callPrimitive(572, doubleObj(-3.75), {}), -0.75, false, "-3.75 fraction part");
  // The bitwise comparison matters here, because C's modf would give -0.0 for this receiver.
  expectValue(callPrimitive(572, doubleObj(-3.0), {}), 0.0, false, "-3.0 fraction part is +0.0");
  // Floats from 2^23 and Doubles from 2^52 have no fraction bits, so this value and 1e16 below
  // answer zero. Double 1e9 lies under that limit and fails in the table above.
  expectValue(callPrimitive(52, floatObj(1e9f), {}), 0.0f, false, "Float 1e9 fraction part");
  expectValue(callPrimitive(572, doubleObj(1e16), {}), 0.0, false, "Double 1e16 fraction part");
  expectValue(callPrimitive(572, doubleObj(doubleNaN), {}), 0.0, false, "NaN fraction part");
}

TEST_F(Floats, ScalingByPowersOfTwo) {
  const float tiniest = std::numeric_limits<float>::denorm_min();
  struct ScaleCase {
    const char *what;
    q32 prim;
    double x;  // a Float receiver for 54
    oopInt n;
    double want;     // the answer, or NaN (without needsFlag) for a failure
    bool needsFlag;  // an Inf or NaN answer: fails unless IEEEInfNaN is set
  };
  // Two rows turn on ties to even. 1 * 2^-150 is half the smallest subnormal and goes to zero,
  // while 3 * 2^-150 is one and a half of it and goes to two. Overflow has two outcomes for
  // Floats: 2^128 from 1.0 fails under both settings, but the subnormal scaled by 2^300 answers
  // infinity once the flag is set.
  const ScaleCase cases[] = {
      {"Float 1 * 2^127", 54, 1.0, 127, std::ldexp(1.0, 127), false},
      {"Float 1 * 2^128 fails always", 54, 1.0, 128, doubleNaN, false},
      {"Float 1 * 2^-149 is the smallest subnormal", 54, 1.0, -149, tiniest, false},
      {"Float 1 * 2^-150 is zero", 54, 1.0, -150, 0.0, false},
      {"Float 3 * 2^-150 rounds at each step", 54, 3.0, -150, tiniest * 2.0, false},
      {"Float smallest subnormal * 2^149", 54, tiniest, 149, 1.0, false},
      {"Float smallest subnormal * 2^10", 54, tiniest, 10, tiniest * 1024.0, false},
      {"Float subnormal * 2^300 overflows", 54, tiniest, 300, floatInf, true},
      {"Float infinity * 2^-1", 54, floatInf, -1, floatInf, true},
      {"Float -0.0 * 2^5", 54, -0.0, 5, -0.0, false},
      {"Double 1 * 2^1024", 574, 1.0, 1024, doubleInf, true},
      {"Double 1 * 2^-1074", 574, 1.0, -1074, std::numeric_limits<double>::denorm_min(), false},
      {"Double 1 * 2^-536870912 is zero", 574, 1.0, minSmallInt, 0.0, false},
      {"Double 1 * 2^536870911 overflows", 574, 1.0, maxSmallInt, doubleInf, true},
      {"Double NaN * 2^3", 574, doubleNaN, 3, doubleNaN, true},
  };
  for (bool flag : {false, true}) {
    IEEEInfNaN = flag;
    for (const ScaleCase &c : cases) {
      EdenMark mark;
      bool isFloat = c.prim == 54;
      PrimOutcome out = callPrimitive(c.prim, isFloat ? floatObj(float(c.x)) : doubleObj(c.x), {I(c.n)});
      std::string what = std::string(c.what) + (flag ? " (flag set)" : "");
      // A wanted NaN stands for failure only when needsFlag is false. The last row wants a real
      // NaN and sets needsFlag, so it fails with the flag clear and answers NaN with it set.
      bool fails = (std::isnan(c.want) && !c.needsFlag) || (c.needsFlag && !flag);
      if (fails) {
        EXPECT_TRUE(out.failed && out.error == primErrorEntry(0)) << what;
      } else if (isFloat) {
        expectValue(out, float(c.want), false, what);
      } else {
        expectValue(out, c.want, false, what);
      }
    }
  }
}

TEST_F(Floats, InfNaNRuleAndOperands) {
  oop one = floatObj(1.0f), zeroF = floatObj(0.0f), oneD = doubleObj(1.0), zeroD = doubleObj(0.0);
  oop nanF = floatObj(floatNaN), big = integer("536870912");
  // The Inf/NaN rows need the flag clear. 2^24 + 1 has no Float and rounds to 2^24, so the Float
  // comparison finds equality where the Double one does not. Float exp of 100 is about 2.7e43,
  // finite as a double but past the Float range, so the rule applies to the narrowed answer.
  run({
      {"Float + Double", 41, one, {oneD}, failsWith(0)},
      {"Float + $a", 41, one, {C('a')}, failsWith(0)},
      {"Float + LargeInteger", 49, one, {big}, failsWith(0)},
      {"Double + $a", 561, oneD, {C('a')}, failsWith(0)},
      {"Double < LargeInteger", 563, oneD, {big}, failsWith(0)},
      {"Float timesTwoPower: Float", 54, one, {one}, failsWith(0)},
      {"Double timesTwoPower: Double", 574, oneD, {oneD}, failsWith(0)},
      {"new Double from Double", 560, doubleClass, {oneD}, failsWith(0)},
      {"Float 1.0 / 0", 50, one, {I(0)}, failsWith(0)},
      {"Float 0.0 / 0.0", 50, zeroF, {zeroF}, failsWith(0)},
      {"Double 1.0 / 0", 570, oneD, {I(0)}, failsWith(0)},
      {"Double 0.0 / 0.0", 570, zeroD, {zeroD}, failsWith(0)},
      {"NaN < 1", 43, nanF, {I(1)}, answers(F())},
      {"NaN = NaN", 47, nanF, {nanF}, answers(F())},
      {"NaN ~= NaN", 48, nanF, {nanF}, answers(T())},
      {"Float 2^24 = 2^24 + 1", 47, floatObj(16777216.0f), {I(16777217)}, answers(T())},
      {"Double 2^24 = 2^24 + 1", 567, doubleObj(16777216.0), {I(16777217)}, answers(F())},
      {"Double 0.1 = Float 0.1 widened", 567, doubleObj(double(0.1f)), {floatObj(0.1f)}, answers(T())},
      {"(-2.0) raisedTo: 2", 606, floatObj(-2.0f), {I(2)}, failsWith(0)},
      {"(-2.0) raisedTo: 0.5", 585, doubleObj(-2.0), {doubleObj(0.5)}, failsWith(0)},
      {"0.0 raisedTo: -1", 585, zeroD, {I(-1)}, failsWith(0)},
      {"Float exp 100.0", 605, floatObj(100.0f), {}, failsWith(0)},
      {"ln 0.0", 583, zeroD, {}, failsWith(0)},
      {"sqrt -1.0", 603, floatObj(-1.0f), {}, failsWith(0)},
      {"Double 1e300 as Float", 588, doubleObj(1e300), {}, failsWith(0)},
  });
  // Set only after the table has run, since its division, logarithm and overflow rows expect
  // failures that now become answers.
  IEEEInfNaN = true;
  expectValue(callPrimitive(50, one, {I(0)}), floatInf, true, "Float 1.0 / 0 with the flag");
  PrimOutcome nan = callPrimitive(570, zeroD, {zeroD});
  ASSERT_FALSE(nan.failed);
  // Only being a NaN is checked: the sign and payload bits that 0.0 / 0.0 produces depend on the
  // processor, so a bitwise comparison could fail.
  EXPECT_TRUE(std::isnan(doubleOf(nan.answer)));
  expectValue(callPrimitive(585, zeroD, {I(-1)}), doubleInf, true, "0.0 raisedTo: -1 with the flag");
  expectValue(callPrimitive(588, doubleObj(1e300), {}), floatInf, true, "1e300 as Float with the flag");
  // The cube of -0.0 is -0.0, and the bitwise check demands that sign. The base passes because
  // -0.0 < 0 is false, unlike -2.0 below.
  expectValue(callPrimitive(585, doubleObj(-0.0), {I(3)}), std::pow(-0.0, 3.0), true, "-0.0 is not below zero");
  EXPECT_TRUE(callPrimitive(606, floatObj(-2.0f), {I(2)}).failed) << "a negative base fails whatever the flag";
  EXPECT_EQ(primFields().primNumArgs, 1u);
}

// The class and width of every kind of answer.
TEST_F(Floats, ConversionsAndResultClasses) {
  struct ClassCase {
    const char *what;
    q32 prim;
    oop rcvr;
    std::vector<oop> args;
    oop cls;
    // Held as a double for both widths; a Float widens without loss, so one field serves every
    // row.
    double value;
  };
  // Primitive 560 must build its answer in the class that received the message, which a row with
  // Double itself as receiver could not show.
  oop subclass = heap.makeClass("DoubleSubclass", doubleClass, fmtIndexable);
  // 16777217 is 2^24 + 1, halfway between two Floats, and goes to the even one, 16777216; as a
  // Double it stays exact. Widening the Float 0.1 must keep its rounding error, so the wanted
  // value is double(0.1f) and not 0.1.
  const ClassCase cases[] = {
      {"SmallInteger asFloat rounds to nearest", 40, I(16777217), {}, floatClass, 16777216.0},
      {"SmallInteger as Double is exact", 589, I(16777217), {}, doubleClass, 16777217.0},
      {"Double class from 3", 560, doubleClass, {I(3)}, doubleClass, 3.0},
      {"Double subclass from a Float", 560, subclass, {floatObj(0.1f)}, subclass, double(0.1f)},
      {"Double as Float", 588, doubleObj(0.1), {}, floatClass, double(0.1f)},
      {"Float + SmallInteger", 41, floatObj(1.5f), {I(1)}, floatClass, 2.5},
      {"Double + Float", 561, doubleObj(1.0), {floatObj(0.5f)}, doubleClass, 1.5},
      {"2.0 raisedTo: 0.5", 585, doubleObj(2.0), {doubleObj(0.5)}, doubleClass, std::pow(2.0, 0.5)},
  };
  for (const ClassCase &c : cases) {
    PrimOutcome out = call(c.prim, c.rcvr, c.args);
    ASSERT_FALSE(out.failed) << c.what;
    EXPECT_EQ(objClassTag(out.answer), c.cls) << c.what;
    // The body's size, not the row, decides how the answer is read.
    double got = objByteDataSize(out.answer) == 4 ? double(floatOf(out.answer)) : doubleOf(out.answer);
    EXPECT_EQ(got, c.value) << c.what;
  }
}

}  // namespace
