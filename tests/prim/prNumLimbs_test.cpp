// The long-number routines under the LargeInteger primitives against GMP:
// products, quotients and texts of operands on both sides of each road's
// threshold, of random limbs and of the limbs that strain carries and
// quotient estimates (all ones, a lone top bit), and a computation told
// to stop midway.
#include "prim/prNumLimbs.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Limbs = std::vector<limb>;

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const Limbs &l) {
    mpz_init(v);
    mpz_import(v, l.size(), -1, sizeof(limb), 0, 0, l.data());
  }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz &) = delete;
  std::string hex() const {
    char *s = mpz_get_str(nullptr, 16, v);
    std::string t = s;
    free(s);
    return t;
  }
};

bool equals(const Mpz &want, const limb *got, size_t n) {
  Mpz g(Limbs(got, got + n));
  return mpz_cmp(want.v, g.v) == 0;
}

// Limbs of a kind: random, all ones, a lone top bit over zeros, or random
// with runs of all-ones and zero limbs.
enum class Kind { random, ones, topBit, runs };

struct Source {
  std::mt19937_64 rng{98};
  Limbs make(size_t n, Kind kind) {
    Limbs l(n);
    for (size_t i = 0; i < n; ++i) {
      switch (kind) {
      case Kind::random: l[i] = rng(); break;
      case Kind::ones: l[i] = ~limb(0); break;
      case Kind::topBit: l[i] = 0; break;
      case Kind::runs: l[i] = (i / 7) % 3 == 0 ? ~limb(0) : (i / 7) % 3 == 1 ? 0 : rng(); break;
      }
    }
    if (kind == Kind::topBit) l[n - 1] = limb(1) << 63;
    if (l[n - 1] == 0) l[n - 1] = 1;
    return l;
  }
};

const Kind kinds[] = {Kind::random, Kind::ones, Kind::topBit, Kind::runs};

// Sizes on both sides of a threshold.
std::vector<size_t> around(size_t t) { return {t - 1, t, t + 1}; }

TEST(Limbs, ProductsAgreeWithGmpAtEveryRoad) {
  Source src;
  std::vector<std::pair<size_t, size_t>> sizes = {{1, 1}, {5, 3}, {40, 1}};
  for (size_t n : around(karatsubaLimbs)) sizes.insert(sizes.end(), {{n, n}, {2 * n, n}, {2 * n - 1, n}, {5 * n + 3, n}});
  for (size_t n : around(transformLimbs)) sizes.insert(sizes.end(), {{n, n}, {3 * n + 1, n}});
  sizes.insert(sizes.end(), {{97, 50}, {200, 101}, {1000, 999}, {4100, 3000}});
  for (auto [na, nb] : sizes)
    for (Kind ka : kinds) {
      Kind kb = ka == Kind::runs ? Kind::random : ka;
      Limbs a = src.make(na, ka), b = src.make(nb, kb);
      Limbs r(na + nb);
      LimbWork w;
      limbsMultiply(w, r.data(), a.data(), na, b.data(), nb);
      ASSERT_FALSE(w.stopped());
      Mpz want, ma(a), mb(b);
      mpz_mul(want.v, ma.v, mb.v);
      EXPECT_TRUE(equals(want, r.data(), r.size())) << na << " x " << nb << " limbs, kind " << int(ka);
      // The other order, and the square.
      limbsMultiply(w, r.data(), b.data(), nb, a.data(), na);
      EXPECT_TRUE(equals(want, r.data(), r.size())) << nb << " x " << na;
      Limbs s(2 * na);
      limbsMultiply(w, s.data(), a.data(), na, a.data(), na);
      mpz_mul(want.v, ma.v, ma.v);
      EXPECT_TRUE(equals(want, s.data(), s.size())) << na << " squared";
    }
}

TEST(Limbs, QuotientsAndRemaindersAgreeWithGmpAtEveryRoad) {
  Source src;
  const size_t t = recursiveDivisionLimbs;
  // Divisor and quotient lengths: each side of the schoolbook's threshold
  // for both, a quotient shorter than the divisor, quotients of whole
  // divisor lengths and of a part more (each side of the threshold), and a
  // divisor long enough that the products under the division transform.
  std::vector<std::pair<size_t, size_t>> sizes = {{1, 1}, {1, 30}, {2, 1}, {3, 100}};
  for (size_t n : around(t)) sizes.insert(sizes.end(), {{n, n}, {n, 2 * t}, {2 * t, n}});
  sizes.insert(sizes.end(), {{3 * t, t + 5}, {2 * t, 3 * t}, {2 * t, 4 * t + t - 1}, {2 * t, 4 * t + t},
                             {2 * t, 4 * t + t + 1}, {150, 151}, {151, 450}, {300, 1000}, {4200, 4300}});
  // Divisors that divide through their reciprocal: each side of the
  // threshold, quotients of a block, of half one and of a block and a part.
  for (size_t n : around(barrettLimbs)) sizes.insert(sizes.end(), {{n, n}, {n, n / 2}, {n, n + 7}});
  for (auto [nb, qn] : sizes)
    for (Kind kb : kinds)
      for (Kind ka : {Kind::random, Kind::ones, Kind::runs}) {
        size_t na = nb + qn - 1;
        Limbs a = src.make(na, ka), b = src.make(nb, kb);
        Limbs q(na - nb + 1), r(nb);
        LimbWork w;
        limbsDivide(w, q.data(), r.data(), a.data(), na, b.data(), nb);
        ASSERT_FALSE(w.stopped());
        Mpz wq, wr, ma(a), mb(b);
        mpz_tdiv_qr(wq.v, wr.v, ma.v, mb.v);
        std::string what = std::to_string(na) + " by " + std::to_string(nb) + " limbs, kinds " +
                           std::to_string(int(ka)) + " " + std::to_string(int(kb));
        EXPECT_TRUE(equals(wq, q.data(), q.size())) << what << ": quotient";
        EXPECT_TRUE(equals(wr, r.data(), r.size())) << what << ": remainder";
        // Dividends that strain the estimates: just below a multiple of the
        // divisor (q b - 1), and the largest of qn quotient limbs, whose top
        // limbs are the divisor's ((b - 1) B^qn + low limbs).
        Mpz m1, m2;
        mpz_mul(m1.v, wq.v, mb.v);
        mpz_sub_ui(m1.v, m1.v, 1);
        mpz_sub_ui(m2.v, mb.v, 1);
        mpz_mul_2exp(m2.v, m2.v, 64 * qn);
        mpz_add(m2.v, m2.v, Mpz(src.make(qn, Kind::random)).v);
        for (Mpz *m : {&m1, &m2}) {
          size_t count = (mpz_sizeinbase(m->v, 2) + 63) / 64;
          if (mpz_sgn(m->v) <= 0 || count < nb) continue;
          Limbs a2(count);
          mpz_export(a2.data(), nullptr, -1, sizeof(limb), 0, 0, m->v);
          Limbs q2(count - nb + 1), r2(nb);
          limbsDivide(w, q2.data(), r2.data(), a2.data(), count, b.data(), nb);
          mpz_tdiv_qr(wq.v, wr.v, m->v, mb.v);
          std::string which = what + (m == &m1 ? " (q b - 1)" : " (top limbs the divisor's)");
          EXPECT_TRUE(equals(wq, q2.data(), q2.size())) << which << ": quotient";
          EXPECT_TRUE(equals(wr, r2.data(), r2.size())) << which << ": remainder";
        }
      }
}

TEST(Limbs, RemainderOrQuotientAlone) {
  Source src;
  Limbs a = src.make(300, Kind::random), b = src.make(120, Kind::random);
  Limbs q(181), r(120);
  LimbWork w;
  limbsDivide(w, q.data(), nullptr, a.data(), a.size(), b.data(), b.size());
  limbsDivide(w, nullptr, r.data(), a.data(), a.size(), b.data(), b.size());
  Mpz wq, wr, ma(a), mb(b);
  mpz_tdiv_qr(wq.v, wr.v, ma.v, mb.v);
  EXPECT_TRUE(equals(wq, q.data(), q.size()));
  EXPECT_TRUE(equals(wr, r.data(), r.size()));
}

std::string gmpText(const Limbs &l, unsigned base) {
  Mpz m(l);
  char *s = mpz_get_str(nullptr, int(base), m.v);
  std::string t = s;
  free(s);
  return t;
}

std::string limbsText(const Limbs &l, unsigned base) {
  std::string buf(limbsTextBound(l.size(), base), '\0');
  LimbWork w;
  char *end = buf.data() + buf.size();
  char *start = limbsToText(w, l.data(), l.size(), base, end);
  EXPECT_FALSE(w.stopped());
  return std::string(start, end);
}

// The value of text, checked against GMP's reading of it.
void expectValue(const std::string &text, unsigned base, const std::string &what) {
  Limbs r(limbsFromTextBound(text.size(), base));
  LimbWork w;
  size_t n = limbsFromText(w, text.data(), text.size(), base, r.data());
  ASSERT_FALSE(w.stopped());
  Mpz want;
  mpz_set_str(want.v, text.c_str(), int(base));
  EXPECT_TRUE(n == 0 || r[n - 1] != 0) << what << ": a top zero limb";
  EXPECT_TRUE(equals(want, r.data(), n)) << what << ": read back as 0x" << Mpz(Limbs(r.begin(), r.begin() + n)).hex();
}

TEST(Limbs, TextsAgreeWithGmpBothWays) {
  Source src;
  // Numbers of up to a leaf, just past it, and several levels of halves.
  std::vector<size_t> sizes = {1, 2, 3, 300, 1000, 2 * transformLimbs + 77};
  for (size_t n : around(textLeafLimbs)) sizes.insert(sizes.end(), {n, 2 * n, 2 * n + 1, 4 * n - 1});
  for (size_t n : sizes)
    for (unsigned base : {10u, 2u, 16u, 3u, 7u, 32u, 36u}) {
      if (n > 1000 && base != 10) continue;
      for (Kind kind : kinds) {
        Limbs a = src.make(n, kind);
        std::string what = std::to_string(n) + " limbs in base " + std::to_string(base);
        std::string want = gmpText(a, base);
        ASSERT_EQ(limbsText(a, base), want) << what;
        expectValue(want, base, what);
      }
    }
  // Zero, and a number of the top-level splits' own digits: 10^k - 1, 10^k
  // and 10^k + 1 for k a leaf's digits times a power of 2 and either side.
  EXPECT_EQ(limbsText(Limbs{0}, 10), "0");
  EXPECT_EQ(limbsText(Limbs{}, 16), "0");
  expectValue("0", 10, "0");
  expectValue("000000000000000000000000000000000000000000001", 10, "leading zeros");
  for (size_t k : {size_t(19) * textLeafLimbs * 2, size_t(19) * textLeafLimbs * 4 + 1, size_t(19) * 64 - 1}) {
    Mpz p;
    mpz_ui_pow_ui(p.v, 10, k);
    for (int delta : {-1, 0, 1}) {
      Mpz v;
      if (delta < 0) mpz_sub_ui(v.v, p.v, 1);
      else mpz_add_ui(v.v, p.v, unsigned(delta));
      size_t count = (mpz_sizeinbase(v.v, 2) + 63) / 64;
      Limbs l(count);
      mpz_export(l.data(), nullptr, -1, sizeof(limb), 0, 0, v.v);
      std::string what = "10^" + std::to_string(k) + " + " + std::to_string(delta);
      std::string want = gmpText(l, 10);
      EXPECT_EQ(limbsText(l, 10), want) << what;
      expectValue(want, 10, what);
    }
  }
}

// A poll that says stop after [left] calls.
int pollsLeft;
bool stopAfterPolls() { return --pollsLeft < 0; }

TEST(Limbs, AComputationToldToStopStopsAndFreesItsMemory) {
  Source src;
  Limbs a = src.make(6000, Kind::random), b = src.make(5000, Kind::random);
  Limbs r(a.size() + b.size()), q(a.size() - b.size() + 1), rem(b.size());
  std::string text(limbsTextBound(a.size(), 10), '\0');
  std::string digits = gmpText(a, 10);
  Limbs value(limbsFromTextBound(digits.size(), 10));
  for (int polls : {0, 1, 5, 40}) {
    pollsLeft = polls;
    LimbWork w1(stopAfterPolls);
    limbsMultiply(w1, r.data(), a.data(), a.size(), b.data(), b.size());
    EXPECT_TRUE(w1.stopped() && !w1.outOfMemory()) << polls;
    pollsLeft = polls;
    LimbWork w2(stopAfterPolls);
    limbsDivide(w2, q.data(), rem.data(), a.data(), a.size(), b.data(), b.size());
    EXPECT_TRUE(w2.stopped()) << polls;
    pollsLeft = polls;
    LimbWork w3(stopAfterPolls);
    limbsToText(w3, a.data(), a.size(), 10, text.data() + text.size());
    EXPECT_TRUE(w3.stopped()) << polls;
    pollsLeft = polls;
    LimbWork w4(stopAfterPolls);
    limbsFromText(w4, digits.data(), digits.size(), 10, value.data());
    EXPECT_TRUE(w4.stopped()) << polls;
  }
}

// Under each budget, from none to more than the fastest roads take, a
// product, a square, a quotient and a text both ways give GMP's answer by
// a leaner road, or stop for want of room; their host memory stays within
// the budget.  Products and the reading of a text need no scratch on their
// leanest road, the schoolbook's.
TEST(Limbs, ComputationsWithinABudgetTakeLeanerRoadsOrFindNoRoom) {
  Source src;
  Limbs a = src.make(6000, Kind::random), b = src.make(3000, Kind::random);
  std::string digits = gmpText(b, 10);
  Mpz ma(a), mb(b), product, square, quotient, rem;
  mpz_mul(product.v, ma.v, mb.v);
  mpz_mul(square.v, mb.v, mb.v);
  mpz_tdiv_qr(quotient.v, rem.v, ma.v, mb.v);
  enum Op { multiply, squareOf, divide, toText, fromText };
  auto run = [&](Op op, LimbWork &w) {
    if (op == multiply) {
      Limbs r(a.size() + b.size());
      limbsMultiply(w, r.data(), a.data(), a.size(), b.data(), b.size());
      return w.stopped() || equals(product, r.data(), r.size());
    }
    if (op == squareOf) {
      Limbs r(2 * b.size());
      limbsMultiply(w, r.data(), b.data(), b.size(), b.data(), b.size());
      return w.stopped() || equals(square, r.data(), r.size());
    }
    if (op == divide) {
      Limbs q(a.size() - b.size() + 1), r(b.size());
      limbsDivide(w, q.data(), r.data(), a.data(), a.size(), b.data(), b.size());
      return w.stopped() || (equals(quotient, q.data(), q.size()) && equals(rem, r.data(), r.size()));
    }
    if (op == toText) {
      std::string text(limbsTextBound(b.size(), 10), '\0');
      char *end = text.data() + text.size(), *start = limbsToText(w, b.data(), b.size(), 10, end);
      return w.stopped() || std::string(start, end) == digits;
    }
    Limbs r(limbsFromTextBound(digits.size(), 10));
    size_t n = limbsFromText(w, digits.data(), digits.size(), 10, r.data());
    return w.stopped() || equals(mb, r.data(), n);
  };
  for (Op op : {multiply, squareOf, divide, toText, fromText}) {
    LimbWork free;
    ASSERT_TRUE(run(op, free) && !free.stopped()) << op;
    size_t fastest = free.peakBytes(), leaner = 0;
    for (size_t budget = 0; budget < 2 * fastest; budget = budget * 3 / 2 + 4096) {
      LimbWork w(nullptr, budget);
      EXPECT_TRUE(run(op, w)) << op << ": a wrong answer within " << budget << " bytes";
      EXPECT_LE(w.peakBytes(), budget) << op;
      EXPECT_TRUE(!w.stopped() || w.outOfMemory()) << op;
      if (!w.stopped() && w.peakBytes() < fastest / 2) ++leaner;
      if (op == multiply || op == squareOf || op == fromText) {
        EXPECT_FALSE(w.stopped()) << op << " within " << budget << " bytes";
      }
    }
    EXPECT_GT(leaner, 1u) << op << ": no leaner road within half of the fastest's " << fastest << " bytes";
  }
}

TEST(Limbs, ScratchIsGivenBackInStackOrder) {
  LimbWork w;
  LimbWork::Mark start = w.mark();
  limb *a = w.take(10);
  {
    LimbScope scope(w);
    limb *big = w.take(size_t(1) << 20);  // a block of its own
    ASSERT_NE(big, nullptr);
    big[(size_t(1) << 20) - 1] = 7;
  }
  limb *b = w.take(10);
  EXPECT_EQ(b, a + 10) << "the big block was given back";
  w.release(start);
  EXPECT_EQ(w.take(10), a);
}

}  // namespace
