// LargeInteger primitives 21-39 against GMP: a seeded differential run over
// operands of 1 to 40 bytes, both signs and the values around the word and
// SmallInteger limits; the byte layouts, identities and failure entries the
// oracle cannot see; operands that are not in normal form.
#include "prim/numFixture.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// What GMP says a primitive answers: a value, or a failure entry.
struct Expected {
  bool fails;
  int entry;
};

class LargeInts : public NumPrimsTest {
protected:
  // The expected outcome of primitive [prim] on [r] and [a]; the answer
  // goes into [out].
  static Expected oracle(q32 prim, const mpz_t r, const mpz_t a, bool sameClass, bool argIsSmall, mpz_t out) {
    bool rNeg = mpz_sgn(r) < 0, aNeg = mpz_sgn(a) < 0, aZero = mpz_sgn(a) == 0;
    int c = mpz_cmp(r, a);
    switch (prim) {
    case 21: mpz_add(out, r, a); break;
    case 22: mpz_sub(out, r, a); break;
    case 23: mpz_set_si(out, c < 0); break;
    case 24: mpz_set_si(out, c > 0); break;
    case 25: mpz_set_si(out, c <= 0); break;
    case 26: mpz_set_si(out, c >= 0); break;
    case 27: mpz_set_si(out, c == 0); break;
    case 28: mpz_set_si(out, c != 0); break;
    case 29: mpz_mul(out, r, a); break;
    case 30:
      if (aZero || !mpz_divisible_p(r, a)) return {true, 0};
      mpz_divexact(out, r, a);
      break;
    case 31:
    case 32:
      // Signs that differ are left to Smalltalk, except within 64 bits.
      if (aZero || (rNeg != aNeg && (mpz_sizeinbase(r, 2) > 64 || mpz_sizeinbase(a, 2) > 64))) return {true, 0};
      if (prim == 31) mpz_fdiv_r(out, r, a);
      else mpz_fdiv_q(out, r, a);
      break;
    case 33:
      if (aZero) return {true, 0};
      mpz_tdiv_q(out, r, a);
      break;
    case 34: mpz_and(out, r, a); break;
    case 35: mpz_ior(out, r, a); break;
    case 36: mpz_xor(out, r, a); break;
    case 38:
      if (!argIsSmall && !sameClass) return {true, 0};
      mpz_gcd(out, r, a);
      break;
    }
    return {false, 0};
  }

  // Runs [prim] and compares with the oracle; answers false after the first
  // disagreement so that a broken routine reports one line, not thousands.
  bool agrees(q32 prim, const mpz_t r, const mpz_t a, const std::string &what) {
    EdenMark mark;
    oop ro = integer(r), ao = integer(a);
    bool sameClass = !oopIsInt(ao) && objClassTag(ao) == objClassTag(ro);
    mpz_t want, got;
    mpz_inits(want, got, nullptr);
    Expected e = oracle(prim, r, a, sameClass, oopIsInt(ao), want);
    PrimOutcome out = callPrimitive(prim, ro, {ao});
    bool ok = out.failed == e.fails;
    EXPECT_EQ(out.failed, e.fails) << what;
    if (ok && e.fails) {
      ok = out.error == primErrorEntry(e.entry);
      EXPECT_EQ(out.error, primErrorEntry(e.entry)) << what;
    } else if (ok && prim >= 23 && prim <= 28) {
      ok = out.answer == (mpz_sgn(want) ? T() : F());
      EXPECT_TRUE(ok) << what;
    } else if (ok) {
      readInteger(out.answer, got, what);
      ok = mpz_cmp(want, got) == 0 && !::testing::Test::HasFailure();
      EXPECT_EQ(mpz_cmp(want, got), 0) << what << ": answered " << mpz_get_str(nullptr, 10, got);
    }
    mpz_clears(want, got, nullptr);
    return ok;
  }

  static std::string describe(q32 prim, const mpz_t r, const mpz_t a) {
    char *rs = mpz_get_str(nullptr, 16, r), *as = mpz_get_str(nullptr, 16, a);
    std::string s = "prim " + std::to_string(prim) + " 0x" + rs + " with 0x" + as;
    free(rs);
    free(as);
    return s;
  }
};

// Operands: random magnitudes of 1 to 40 bytes, and values next to 2^29,
// 2^30, 2^31, 2^32 and 2^64, each of either sign.
struct OperandSource {
  std::mt19937_64 rng{17};

  void random(mpz_t v, int bytes) {
    std::string b(size_t(bytes), '\0');
    for (char &c : b) c = char(rng());
    if (b.back() == 0) b.back() = 1;
    mpz_import(v, b.size(), -1, 1, 0, 0, b.data());
  }
  void nearPowerOfTwo(mpz_t v) {
    static const int exps[] = {29, 30, 31, 32, 64};
    mpz_ui_pow_ui(v, 2, exps[rng() % 5]);
    long delta = long(rng() % 7) - 3;
    if (delta >= 0) mpz_add_ui(v, v, q32(delta));
    else mpz_sub_ui(v, v, q32(-delta));
  }
  void smallInt(mpz_t v) {
    static const long edges[] = {0, 1, -1, 2, 3, maxSmallInt, minSmallInt, 65535, 65536, -65536};
    if (rng() % 3 == 0) mpz_set_si(v, edges[rng() % 10]);
    else mpz_set_si(v, long(oopIntVal(q32(rng()) | 3)));
  }
  void any(mpz_t v) {
    switch (rng() % 4) {
    case 0: nearPowerOfTwo(v); break;
    case 1: smallInt(v); break;
    default: random(v, 1 + int(rng() % 40)); break;
    }
    if (rng() % 2) mpz_neg(v, v);
  }
  // A receiver: any operand outside the SmallInteger range.
  void large(mpz_t v) {
    do any(v);
    while (mpz_fits_slong_p(v) && fitsSmallInt(mpz_get_si(v)));
  }
};

TEST_F(LargeInts, AgreeWithGmpOverRandomOperands) {
  OperandSource src;
  mpz_t r, a;
  mpz_inits(r, a, nullptr);
  bool ok = true;
  for (int round = 0; round < 3000 && ok; ++round) {
    src.large(r);
    src.any(a);
    for (q32 prim = 21; prim <= 38 && ok; ++prim) {
      if (prim == 37) continue;
      ok = agrees(prim, r, a, describe(prim, r, a));
    }
    // The same pair with equal signs, so that 31 and 32 do their work.
    if (mpz_sgn(r) * mpz_sgn(a) < 0) mpz_neg(a, a);
    for (q32 prim : {31u, 32u, 38u})
      if (ok) ok = agrees(prim, r, a, describe(prim, r, a));
  }
  mpz_clears(r, a, nullptr);
}

TEST_F(LargeInts, DivisionsThatNeedTheAddBackStep) {
  // Dividend and divisor pairs whose Algorithm D quotient estimate survives
  // the two-word correction and is still one too large.
  const char *pairs[][2] = {
      {"0xffffffff7fffffff7fffffff00000000", "0x1fffffffeffffffff"},
      {"0xffffffff7fffffff0000000000000000", "0x1fffffffeffffffff"},
      {"0x7fffffff000000007fffffffffffffff", "0x8000000000000000ffffffff"},
      {"0xffffffff80000000800000000000000200000001", "0xffffffff80000000ffffffff"},
      {"0x7fffffff000000008000000180000000ffffffff", "0x7fffffff8000000000000002"},
      {"0x80000001000000027fffffff00000001", "0x800000010000000280000001"},
  };
  mpz_t r, a;
  mpz_inits(r, a, nullptr);
  for (auto &p : pairs)
    for (int signs = 0; signs < 4; ++signs) {
      mpz_set_str(r, p[0], 0);
      mpz_set_str(a, p[1], 0);
      if (signs & 1) mpz_neg(r, r);
      if (signs & 2) mpz_neg(a, a);
      for (q32 prim : {30u, 31u, 32u, 33u}) agrees(prim, r, a, describe(prim, r, a));
    }
  mpz_clears(r, a, nullptr);
}

TEST_F(LargeInts, ShiftsAgreeWithGmp) {
  OperandSource src;
  mpz_t r, want;
  mpz_inits(r, want, nullptr);
  for (int round = 0; round < 2000; ++round) {
    EdenMark mark;
    src.large(r);
    oopInt n = oopInt(src.rng() % 401) - 200;
    oop ro = integer(r);
    PrimOutcome out = callPrimitive(37, ro, {I(n)});
    std::string what = describe(37, r, r) + " by " + std::to_string(n);
    if (n < 0 && mpz_sgn(r) < 0 && mpz_sizeinbase(r, 2) > 64) {
      EXPECT_TRUE(out.failed && out.error == primErrorEntry(0)) << what;
      continue;
    }
    if (n >= 0) mpz_mul_2exp(want, r, q32(n));
    else mpz_fdiv_q_2exp(want, r, q32(-n));
    ASSERT_FALSE(out.failed) << what;
    mpz_t got;
    mpz_init(got);
    readInteger(out.answer, got, what);
    EXPECT_EQ(mpz_cmp(got, want), 0) << what;
    mpz_clear(got);
  }
  mpz_clears(r, want, nullptr);
}

TEST_F(LargeInts, SmallIntegerGcdAgreesWithGmp) {
  OperandSource src;
  mpz_t a, b, g;
  mpz_inits(a, b, g, nullptr);
  for (int round = 0; round < 3000; ++round) {
    src.smallInt(a);
    src.smallInt(b);
    mpz_gcd(g, a, b);
    PrimOutcome out = callPrimitive(39, integer(a), {integer(b)});
    std::string what = describe(39, a, b);
    if (mpz_cmp_si(g, maxSmallInt) > 0) {
      EXPECT_TRUE(out.failed && out.error == primErrorEntry(0)) << what;
      continue;
    }
    ASSERT_FALSE(out.failed) << what;
    EXPECT_EQ(out.answer, I(oopInt(mpz_get_si(g)))) << what;
  }
  mpz_clears(a, b, g, nullptr);
}

// Byte layouts and identities: what a value oracle does not see.
TEST_F(LargeInts, LayoutsAndIdentities) {
  struct LayoutCase {
    const char *what;
    q32 prim;
    const char *rcvr, *arg;
    std::vector<int> bytes;  // of the LargeInteger answer
  };
  const LayoutCase cases[] = {
      {"2^29 + 2^29 is trimmed to four bytes", 21, "536870912", "536870912", {0, 0, 0, 0x40}},
      {"2^32 - 1 + 1 grows a fifth byte", 21, "4294967295", "1", {0, 0, 0, 0, 1}},
      {"-(2^29 + 1) - 1", 22, "-536870913", "1", {2, 0, 0, 0x20}},
      {"2^29 * 2 from the length estimate", 29, "536870912", "2", {0, 0, 0, 0x40}},
      {"(2^32 - 1)^2", 29, "4294967295", "4294967295", {1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff}},
      {"2^29 bitShift: 3", 37, "536870912", "3", {0, 0, 0, 0, 1}},
      {"-2^31 bitAnd: -(2^31 + 1) needs the spare byte", 34, "-2147483648", "-2147483649", {0, 0, 0, 0, 1}},
      {"-(2^29 + 1) bitXor: 3758096383 needs the spare byte", 36, "-536870913", "3758096383", {0, 0, 0, 0, 1}},
  };
  for (const LayoutCase &c : cases) {
    PrimOutcome out = callPrimitive(c.prim, integer(c.rcvr), {integer(c.arg)});
    ASSERT_FALSE(out.failed) << c.what;
    EXPECT_EQ(bytesOf(out.answer), c.bytes) << c.what;
    decimal(out.answer);  // normal form and flags
  }
  oop big = integer("536870912");
  EXPECT_EQ(callPrimitive(37, big, {I(0)}).answer, big) << "a zero shift answers the receiver";
  oop past64 = integer("36893488147419103232");
  EXPECT_EQ(callPrimitive(31, past64, {integer("1267650600228229401496703205376")}).answer, past64)
      << "a longer divisor leaves the receiver as its own remainder";
  q32 before = eden.firstFreeSlot;
  EXPECT_EQ(callPrimitive(29, big, {I(0)}).answer, I(0));
  EXPECT_EQ(eden.firstFreeSlot, before) << "a zero factor allocates nothing";
}

TEST_F(LargeInts, GcdIsNeverNegative) {
  struct GcdCase {
    const char *rcvr, *arg, *gcd;
  };
  const GcdCase cases[] = {
      {"-1099511627776", "-2199023255552", "1099511627776"},
      {"-18446744073709551615", "-4294967295", "4294967295"},
      {"-1099511627777", "0", "1099511627777"},
      {"-536870912000", "-6", "2"},
      {"-536870913", "-536870913", "536870913"},
  };
  for (const GcdCase &c : cases) {
    PrimOutcome out = callPrimitive(38, integer(c.rcvr), {integer(c.arg)});
    ASSERT_FALSE(out.failed) << c.rcvr;
    EXPECT_EQ(decimal(out.answer), c.gcd) << c.rcvr << " gcd: " << c.arg;
  }
}

TEST_F(LargeInts, FailureEntries) {
  oop subclass = heap.makeClass("LargePositiveSubclass", heap.largePositiveClass, fmtIndexable);
  oop subInstance = heap.byteObj(fixtureNew, subclass, 4);
  objBytePtr(subInstance)[3] = 0x20;
  oop aFloat = floatObj(1.0f);
  oop pos = integer("536870912"), neg = integer("-1073741825"), odd = integer("1073741825");
  // Past 64 bits the signs of a floored division, and a negative receiver
  // shifted right, are left to Smalltalk.
  oop oddPast64 = integer("36893488147419103233"), negPast64 = integer("-36893488147419103233");
  struct FailCase {
    const char *what;
    q32 prim;
    oop rcvr, arg;
    int entry;
  };
  const FailCase cases[] = {
      {"+ $a", 21, pos, C('a'), 3},
      {"- subclass instance", 22, pos, subInstance, 3},
      {"< Float", 23, pos, aFloat, 3},
      {"= $a", 27, pos, C('a'), 3},
      {"* $a", 29, pos, C('a'), 3},
      {"/ Float", 30, pos, aFloat, 3},
      {"bitAnd: $a", 34, pos, C('a'), 3},
      {"bitXor: subclass instance", 36, pos, subInstance, 3},
      {"/ 0", 30, pos, I(0), 0},
      {"\\\\ 0", 31, pos, I(0), 0},
      {"// 0", 32, pos, I(0), 0},
      {"quo: 0", 33, pos, I(0), 0},
      {"inexact /", 30, odd, I(2), 0},
      {"\\\\ across signs", 31, oddPast64, I(-2), 0},
      {"// across signs", 32, oddPast64, I(-2), 0},
      {"bitShift: $a", 37, pos, C('a'), 0},
      {"bitShift: LargeInteger", 37, pos, pos, 0},
      {"negative bitShift: -1", 37, negPast64, I(-1), 0},
      {"gcd: across classes", 38, pos, neg, 0},
      {"gcd: $a", 38, pos, C('a'), 0},
      {"SmallInteger gcd: $a", 39, I(12), C('a'), 0},
      {"SmallInteger gcd: LargeInteger", 39, I(12), pos, 0},
      {"-2^29 gcd: 0 is 2^29", 39, I(minSmallInt), I(0), 0},
      {"-2^29 gcd: -2^29", 39, I(minSmallInt), I(minSmallInt), 0},
  };
  for (const FailCase &c : cases) {
    PrimOutcome out = callPrimitive(c.prim, c.rcvr, {c.arg});
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.error, primErrorEntry(c.entry)) << c.what;
    EXPECT_EQ(primFields().primNumArgs, 1u) << c.what;
  }
  EXPECT_EQ(bytesOf(pos), (std::vector<int>{0, 0, 0, 0x20})) << "operands are never written";
}

TEST_F(LargeInts, ArithmeticServesPendingRequestsComparisonsDoNot) {
  oop big = integer("536870912");
  setRequest(0);
  EXPECT_FALSE(callPrimitive(23, big, {I(1)}).failed);
  EXPECT_TRUE(isRequested(0)) << "a comparison answers directly";
  EXPECT_FALSE(callPrimitive(21, big, {big}).failed);
  EXPECT_FALSE(isRequested(0)) << "a sum commits and serves the request";
  setRequest(0);
  EXPECT_FALSE(callPrimitive(39, I(12), {I(18)}).failed);
  EXPECT_FALSE(isRequested(0)) << "the SmallInteger gcd's Euclid path commits";
}

// Values on both sides of 2^29, 2^31, 2^32, 2^63 and 2^64, of either sign.
const char *const edgeValues[] = {"0", "1", "-7", "536870911", "536870912", "-536870913", "2147483648",
                                  "-2147483649", "4294967295", "4294967296", "-4294967296",
                                  "9223372036854775807", "9223372036854775808", "-9223372036854775809",
                                  "18446744073709551615", "-18446744073709551615", "18446744073709551616"};

// The shift counts of primitive 37, one beside each edge value.
const oopInt shifts[] = {0, 1, -1, -16, 16, -31, 31, -32, 32, -63, 62, 63, -64, 64, -65, -200, 200};
static_assert(std::size(shifts) == std::size(edgeValues));

// The fast paths the primitive glue tries first: wherever one answers, the
// full primitive answers the same value; where it declines (an operand past
// 64 bits, a zero divisor, a shift left by more than 62 places, eden full)
// it has allocated nothing.
TEST_F(LargeInts, FastPathsAnswerAsTheFullPrimitiveOrDecline) {
  int answered = 0, declined = 0;
  for (q32 prim = 21; prim <= 37; ++prim) {
    FastPrimFn1 fast = fastPrimitiveOf(primEntryFunction(getPrimEntry(prim)));
    ASSERT_NE(fast, nullptr) << "no fast path beside " << prim;
    for (const char *rv : edgeValues)
      for (int k = 0; k < int(std::size(edgeValues)); ++k) {
        EdenMark mark;
        oop rcvr = integer(rv), arg = prim == 37 ? I(shifts[k]) : integer(edgeValues[k]);
        if (oopIsInt(rcvr)) continue;
        std::string what = "prim " + std::to_string(prim) + " " + rv + " with " + decimal(arg);
        oop got = tryFastPath(fast, rcvr, arg, what);
        if (got == nonOop) {
          declined++;
          continue;
        }
        PrimOutcome full = callPrimitive(prim, rcvr, {arg});
        answered++;
        ASSERT_FALSE(full.failed) << what << ": the fast path answered where the primitive fails";
        if (prim >= 23 && prim <= 28) {
          EXPECT_EQ(got, full.answer) << what;
        } else {
          EXPECT_EQ(decimal(got), decimal(full.answer)) << what;
        }
        q32 threshold = eden.warningThreshold;
        eden.warningThreshold = eden.firstFreeSlot;
        oop again = fast(rcvr, arg);
        bool comparison = prim >= 23 && prim <= 28;
        EXPECT_TRUE(again == nonOop || !oopIsObj(again) || comparison) << what << ": allocated past the threshold";
        eden.warningThreshold = threshold;
      }
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(declined, 0);
  EdenMark mark;
  EXPECT_EQ(fastPrimitiveOf(primEntryFunction(getPrimEntry(21)))(I(5), I(1)), nonOop) << "a SmallInteger receiver";
  EXPECT_EQ(fastPrimitiveOf(primEntryFunction(getPrimEntry(21)))(integer("4294967296"), nilOop()), nonOop);
}

// Primitives 1611-1626, a SmallInteger operation past the SmallInteger
// range: with a SmallInteger or an integer argument within 64 bits each
// answers what GMP computes, in normal form, and so does its fast path
// where it answers; an argument past 64 bits, a zero divisor, a Double or
// nil fails to the widening in Smalltalk, and so does a receiver that is no
// SmallInteger.
TEST_F(LargeInts, WidenedSmallIntegerOperationsAgreeWithGmp) {
  // Each widened primitive with the LargeInteger primitive GMP's oracle
  // knows for the same operation.
  const std::pair<q32, q32> widened[] = {{1611, 21}, {1612, 22}, {1613, 23}, {1614, 24}, {1615, 25},
                                         {1616, 26}, {1617, 27}, {1619, 29}, {1621, 31}, {1623, 33},
                                         {1624, 34}, {1625, 35}, {1626, 36}};
  const oopInt receivers[] = {0, 1, -1, 3, -7, 65536, maxSmallInt, minSmallInt};
  mpz_t r, a, want, got;
  mpz_inits(r, a, want, got, nullptr);
  for (auto [prim, like] : widened) {
    FastPrimFn1 fast = fastPrimitiveOf(primEntryFunction(getPrimEntry(prim)));
    ASSERT_NE(fast, nullptr) << "no fast path beside " << prim;
    for (oopInt rv : receivers)
      for (const char *av : edgeValues) {
        EdenMark mark;
        mpz_set_si(r, rv);
        mpz_set_str(a, av, 10);
        std::string what = "prim " + std::to_string(prim) + " " + std::to_string(rv) + " with " + av;
        bool within64 = mpz_sizeinbase(a, 2) <= 64;
        Expected e = within64 ? oracle(like, r, a, false, false, want) : Expected{true, 0};
        PrimOutcome out = callPrimitive(prim, I(rv), {integer(a)});
        ASSERT_EQ(out.failed, e.fails) << what;
        oop quick = tryFastPath(fast, I(rv), integer(a), what);
        EXPECT_TRUE(quick == nonOop || !e.fails) << what << ": the fast path answered where the primitive fails";
        if (e.fails) {
          EXPECT_EQ(out.error, primErrorEntry(primErrGeneral)) << what;
          continue;
        }
        if (like >= 23 && like <= 28) {
          EXPECT_EQ(out.answer, mpz_sgn(want) ? T() : F()) << what;
          if (quick != nonOop) {
            EXPECT_EQ(quick, out.answer) << what;
          }
          continue;
        }
        readInteger(out.answer, got, what);
        EXPECT_EQ(mpz_cmp(want, got), 0) << what << ": answered " << decimal(out.answer);
        if (quick != nonOop) {
          EXPECT_EQ(decimal(quick), decimal(out.answer)) << what;
        }
      }
    EdenMark mark;
    oop big = integer("4294967296");
    EXPECT_EQ(callPrimitive(prim, big, {I(1)}).error, primErrorEntry(primErrBadReceiver)) << prim;
    EXPECT_EQ(fast(big, I(1)), nonOop) << prim << ": a LargeInteger receiver";
    EXPECT_TRUE(callPrimitive(prim, I(1), {nilOop()}).failed) << prim;
    EXPECT_TRUE(callPrimitive(prim, I(3), {doubleObj(2.5)}).failed) << prim << ": a Double argument";
  }
  mpz_clears(r, a, want, got, nullptr);
}

// Operands with zero top bytes never come from the primitives, but an image
// can build them; the divisions and the gcd still answer the right value.
TEST_F(LargeInts, OperandsOutOfNormalFormAreSafe) {
  oop dividend = largeBytes(false, std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 12));
  oop divisor = largeBytes(false, std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x00", 9));
  oop zero = largeBytes(false, std::string(8, '\0'));
  EXPECT_EQ(decimal(callPrimitive(33, dividend, {divisor}).answer), "4294967295");
  EXPECT_EQ(decimal(callPrimitive(31, dividend, {divisor}).answer), "1");
  EXPECT_EQ(callPrimitive(33, dividend, {zero}).error, primErrorEntry(0)) << "an all-zero divisor is zero";
  EXPECT_EQ(decimal(callPrimitive(38, dividend, {divisor}).answer), "1");
  EXPECT_EQ(decimal(callPrimitive(38, zero, {I(6)}).answer), "6");
  for (q32 prim = 21; prim <= 38; ++prim) callPrimitive(prim, zero, {dividend});
  // The same past the long roads' thresholds: zero top limbs, a long zero.
  mpz_t r, a, want;
  mpz_inits(r, a, want, nullptr);
  OperandSource src;
  src.random(r, 800);
  src.random(a, 380);
  oop longR = largeBytes(false, magnitudeBytes(r) + std::string(21, '\0'));
  oop longA = largeBytes(false, magnitudeBytes(a) + std::string(13, '\0'));
  oop longZero = largeBytes(false, std::string(400, '\0'));
  auto text = [](const mpz_t v) {
    char *c = mpz_get_str(nullptr, 10, v);
    std::string t = c;
    free(c);
    return t;
  };
  mpz_tdiv_q(want, r, a);
  EXPECT_EQ(decimal(callPrimitive(33, longR, {longA}).answer), text(want));
  mpz_mul(want, r, a);
  EXPECT_EQ(decimal(callPrimitive(29, longR, {longA}).answer), text(want));
  EXPECT_EQ(callPrimitive(29, longR, {longZero}).answer, I(0));
  EXPECT_EQ(callPrimitive(33, longR, {longZero}).error, primErrorEntry(0));
  mpz_clears(r, a, want, nullptr);
}

}  // namespace

// Primitive 1592's digits in every base against GMP's, over values whose
// steps meet the edges of its 64-bit limbs and of the power of the base it
// divides by (10^19 for base 10): a chunk of zero digits inside the text,
// a top limb just emptied, many limbs; and over random magnitudes.
TEST_F(LargeInts, TextInEveryBaseAgreesWithGmp) {
  std::vector<std::string> values = {"0", "7", "-1", "536870911", "-536870912", "18446744073709551615",
                                     "18446744073709551616", "10000000000000000000", "9999999999999999999",
                                     "100000000000000000000000000000000000000", "340282366920938463463374607431768211455",
                                     "340282366920938463463374607431768211457", "-10000000000000000000000000000000000000001"};
  OperandSource src;
  mpz_t v, big;
  mpz_inits(v, big, nullptr);
  mpz_ui_pow_ui(big, 10, 400);
  mpz_add_ui(big, big, 12345);
  char *bigText = mpz_get_str(nullptr, 10, big);
  values.push_back(bigText);
  free(bigText);
  for (int i = 0; i < 60; ++i) {
    src.random(v, 1 + i * 7);
    if (i % 2) mpz_neg(v, v);
    char *s = mpz_get_str(nullptr, 10, v);
    values.push_back(s);
    free(s);
  }
  for (const std::string &text : values) {
    mpz_set_str(v, text.c_str(), 10);
    oop receiver = integer(v);
    for (int base = 2; base <= 36; ++base) {
      // Longer texts are the end-to-end programs': this fixture's heap does not hold them.
      if (mpz_sizeinbase(v, base) > 1000) continue;
      EdenMark mark;
      char *want = mpz_get_str(nullptr, base, v);
      PrimOutcome out = callPrimitive(1592, receiver, {I(base)});
      ASSERT_FALSE(out.failed) << text << " in base " << base;
      std::string got(reinterpret_cast<const char *>(objBytePtr(out.answer)), objByteDataSize(out.answer));
      EXPECT_EQ(got, want) << text << " in base " << base;
      free(want);
    }
  }
  mpz_clears(v, big, nullptr);
  EXPECT_EQ(callPrimitive(1592, I(5), {I(37)}).error, primErrorEntry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(1592, I(5), {I(1)}).error, primErrorEntry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(1592, nilOop(), {I(10)}).error, primErrorEntry(primErrBadReceiver));
}

// Operands long enough for the long roads: products each side of
// Karatsuba's threshold and of the transform's, divisions each side of the
// recursive division's for the divisor and the quotient and through a
// divisor's reciprocal; every sign.
TEST_F(LargeInts, LongOperandsAgreeWithGmp) {
  OperandSource src;
  struct Lengths {
    size_t r, a;  // in limbs
    std::vector<q32> prims;
  };
  const size_t k = karatsubaLimbs, t = recursiveDivisionLimbs;
  std::vector<Lengths> lengths = {
      {k - 1, k - 1, {29}}, {k, k, {29}}, {k + 1, k, {29}}, {3 * k, k - 1, {29}}, {3 * k, k, {29}},
      {transformLimbs, transformLimbs, {29}}, {transformLimbs + 3, transformLimbs - 1, {29}},
      {2 * t - 2, t - 1, {30, 31, 32, 33}}, {2 * t - 1, t, {30, 31, 32, 33}}, {2 * t, t, {30, 31, 32, 33}},
      {2 * t + 1, t + 1, {30, 31, 32, 33}}, {5 * t, t, {31, 33}}, {2 * barrettLimbs, barrettLimbs, {31, 33}}};
  mpz_t r, a, p;
  mpz_inits(r, a, p, nullptr);
  for (const Lengths &l : lengths)
    for (int signs = 0; signs < 4; ++signs) {
      src.random(r, int(8 * l.r));
      src.random(a, int(8 * l.a));
      if (signs & 1) mpz_neg(r, r);
      if (signs & 2) mpz_neg(a, a);
      for (q32 prim : l.prims) agrees(prim, r, a, describe(prim, r, a).substr(0, 40) + "... " + std::to_string(l.r));
      // An exact quotient, for 30 to answer.
      if (l.prims[0] == 30) {
        mpz_mul(p, a, r);
        agrees(30, p, a, "exact quotient of " + std::to_string(l.r + l.a) + " limbs");
      }
    }
  mpz_clears(r, a, p, nullptr);
}

// Primitive 1594 reads what GMP reads, answers nil for anything but a
// minus and digits, and fails for an argument that is no ByteString or
// Symbol; primitive 1592's text of a long value reads back as the value.
TEST_F(LargeInts, DecimalTextReadsAsGmpDoes) {
  struct TextCase {
    const char *text;
    const char *value;  // null: nil
  };
  const TextCase cases[] = {
      {"0", "0"}, {"-0", "0"}, {"007", "7"}, {"-536870912", "-536870912"}, {"536870912", "536870912"},
      {"536870911", "536870911"}, {"-536870913", "-536870913"}, {"999999999999999999", "999999999999999999"},
      {"1000000000000000000", "1000000000000000000"}, {"18446744073709551616", "18446744073709551616"},
      {"-99999999999999999999999999999999999999", "-99999999999999999999999999999999999999"},
      {"", nullptr}, {"-", nullptr}, {"--1", nullptr}, {"12a", nullptr}, {" 12", nullptr}, {"1 ", nullptr},
      {"+5", nullptr}, {"1\xC2\xB2", nullptr}, {"\xD9\xA3", nullptr}, {"12-", nullptr},
  };
  for (const TextCase &c : cases)
    for (bool symbol : {false, true}) {
      EdenMark mark;
      oop text = symbol ? heap.symbol(fixtureNew, c.text) : heap.string(fixtureNew, c.text);
      PrimOutcome out = callPrimitive(1594, nil(), {text});
      ASSERT_FALSE(out.failed) << c.text;
      if (c.value == nullptr) {
        EXPECT_EQ(out.answer, nil()) << '"' << c.text << '"';
      } else {
        EXPECT_EQ(decimal(out.answer), c.value) << c.text;
      }
    }
  oop bytes = heap.byteObj(fixtureNew, heap.byteArrayClass, 2);
  for (oop arg : {nil(), I(7), bytes, heap.array(fixtureNew, 1)})
    EXPECT_EQ(callPrimitive(1594, nil(), {arg}).error, primErrorEntry(primErrBadArgument));
  // Long texts, each side of a leaf of chunks and three halvings past it
  // (longer ones are the end-to-end programs': this fixture's large space
  // does not outlive an EdenMark).
  OperandSource src;
  mpz_t v, got;
  mpz_inits(v, got, nullptr);
  for (size_t digits : {19 * textLeafLimbs - 1, 19 * textLeafLimbs, 19 * textLeafLimbs + 1, size_t(1900)}) {
    EdenMark mark;
    std::string text(digits, '0');
    for (char &ch : text) ch = char('0' + src.rng() % 10);
    text[0] = '9';
    if (digits % 2) text = "-" + text;
    mpz_set_str(v, text.c_str(), 10);
    PrimOutcome out = callPrimitive(1594, nil(), {heap.string(fixtureNew, text.c_str())});
    ASSERT_FALSE(out.failed) << digits;
    readInteger(out.answer, got, std::to_string(digits) + " digits");
    EXPECT_EQ(mpz_cmp(v, got), 0) << digits << " digits";
    PrimOutcome back = callPrimitive(1592, out.answer, {I(10)});
    ASSERT_FALSE(back.failed) << digits;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(objBytePtr(back.answer)), objByteDataSize(back.answer)), text);
  }
  mpz_clears(v, got, nullptr);
}
