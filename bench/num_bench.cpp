// Speed of the numeric primitives called as the primitive glue calls them:
// SmallInteger arithmetic, LargeInteger products and quotients of 100- and
// 1000-digit numbers beside GMP on the same numbers, Float and Double
// arithmetic and the primitives behind printing a floating-point number.
// Results go to eden, whose fill level is reset after every call.  And how
// the cost of an integer's decimal text, both ways, grows from 100,000 to
// 1,000,000 digits, measured in one run, beside GMP's.
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "prim/prNumFloat.h"
#include "prim/prNumLarge.h"
#include "prim/prNumLimbs.h"
#include "prim/prNumPrims.h"
#include "support/testHeap.h"
#include "tran/nmPrimTable.h"
#include "support/testZone.h"
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <gmp.h>
#include <random>
#include <string>

namespace {

struct NumBenchHeap {
  bool ok = false;
  oop floatClass = 0, doubleClass = 0, lpi = 0, lni = 0;

  NumBenchHeap() {
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 8192;
    c.edenSlots = 1u << 18;
    if (!spaceHeapCreate(c)) return;
    auto cls = [] { return spaceHeapPermObj(spaceKernel.nil, 16, true, spaceKernel.nil); };
    floatClass = cls(), doubleClass = cls(), lpi = cls(), lni = cls();
    oop *slots = objOopPtr(spaceKernel.registry);
    slots[floatClassX] = floatClass;
    slots[doubleClassX] = doubleClass;
    slots[largePositiveIntegerClassX] = lpi;
    slots[largeNegativeIntegerClassX] = lni;
    setUpTestZone();
    initPrimitiveTable();
    initPrimitives();
    ok = true;
  }

  oop integer(const mpz_t v) {
    size_t count = (mpz_sizeinbase(v, 2) + 7) / 8;
    oop o = allocSmallObjInline(mpz_sgn(v) < 0 ? lni : lpi, oopInt(count), isImmutableBit, 0);
    mpz_export(objBytePtr(o), &count, -1, 1, 0, 0, v);
    return o;
  }
  oop boxed(oop cls, const void *value, q32 bytes) {
    oop o = allocSmallObjInline(cls, oopInt(bytes), isImmutableBit, 1);
    memcpy(objBytePtr(o), value, bytes);
    return o;
  }
};

NumBenchHeap &heap() {
  static NumBenchHeap h;
  return h;
}

primFn1 prim1(q32 n) { return reinterpret_cast<primFn1>(uintptr_t(getPrimEntry(n)->proc)); }
primFn0 prim0(q32 n) { return reinterpret_cast<primFn0>(uintptr_t(getPrimEntry(n)->proc)); }

// A random integer of [digits] decimal digits.
void randomDigits(mpz_t v, int digits, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size_t(digits), '0');
  for (char &c : s) c = char('0' + rng() % 10);
  s[0] = char('1' + rng() % 9);
  mpz_set_str(v, s.c_str(), 10);
}

void BM_SmallIntegerArithmetic(benchmark::State &state) {
  if (!heap().ok) return state.SkipWithError("no heap");
  primFn1 plus = prim1(1), times = prim1(9), div = prim1(12), shift = prim1(17);
  oop a = oopFromInt(12345), b = oopFromInt(-678);
  for (auto _ : state) {
    oop r = plus(a, b);
    r = times(r, oopFromInt(3));
    r = div(r, oopFromInt(7));
    r = shift(r, oopFromInt(2));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(4 * state.iterations());
}
BENCHMARK(BM_SmallIntegerArithmetic);

// Engine product (0) or quotient (1) of two numbers of state.range(0) and
// state.range(0)/2 digits.
void BM_LargeInteger(benchmark::State &state, int op) {
  if (!heap().ok) return state.SkipWithError("no heap");
  int digits = int(state.range(0));
  mpz_t a, b;
  mpz_inits(a, b, nullptr);
  randomDigits(a, digits, 1);
  randomDigits(b, op == 0 ? digits : digits / 2, 2);
  oop ao = heap().integer(a), bo = heap().integer(b);
  primFn1 f = prim1(op == 0 ? 29 : 33);
  q32 mark = eden.firstFreeSlot;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(ao, bo));
    eden.firstFreeSlot = mark;
  }
  mpz_clears(a, b, nullptr);
}

void BM_Gmp(benchmark::State &state, int op) {
  int digits = int(state.range(0));
  mpz_t a, b, r;
  mpz_inits(a, b, r, nullptr);
  randomDigits(a, digits, 1);
  randomDigits(b, op == 0 ? digits : digits / 2, 2);
  for (auto _ : state) {
    if (op == 0) mpz_mul(r, a, b);
    else mpz_tdiv_q(r, a, b);
    benchmark::DoNotOptimize(r->_mp_d);
  }
  mpz_clears(a, b, r, nullptr);
}
BENCHMARK_CAPTURE(BM_LargeInteger, multiply, 0)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(BM_Gmp, multiply, 0)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(BM_LargeInteger, divide, 1)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(BM_Gmp, divide, 1)->Arg(100)->Arg(1000);

void BM_LargeIntegerGcd(benchmark::State &state) {
  if (!heap().ok) return state.SkipWithError("no heap");
  mpz_t a, b;
  mpz_inits(a, b, nullptr);
  randomDigits(a, int(state.range(0)), 3);
  randomDigits(b, int(state.range(0)), 4);
  oop ao = heap().integer(a), bo = heap().integer(b);
  primFn1 gcd = prim1(38);
  q32 mark = eden.firstFreeSlot;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gcd(ao, bo));
    eden.firstFreeSlot = mark;
  }
  mpz_clears(a, b, nullptr);
}
BENCHMARK(BM_LargeIntegerGcd)->Arg(100)->Arg(1000);

// The decimal text of [digits] random digits read and written back by the
// routines under primitives 1594 and 1592 and by GMP: the least of three
// times of each, in seconds.
struct TextTimes {
  double fromText, toText, gmpFromText, gmpToText;
};

double secondsOf(const auto &run) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

TextTimes textTimes(size_t digits) {
  std::mt19937 rng(7);
  std::string text(digits, '0');
  for (char &c : text) c = char('0' + rng() % 10);
  text[0] = '7';
  std::vector<limb> value(limbsFromTextBound(digits, 10));
  size_t n = 0;
  TextTimes t;
  t.fromText = secondsOf([&] {
    LimbWork work;
    n = limbsFromText(work, text.data(), digits, 10, value.data());
  });
  std::string back(limbsTextBound(n, 10), '\0');
  char *start = nullptr;
  t.toText = secondsOf([&] {
    LimbWork work;
    start = limbsToText(work, value.data(), n, 10, back.data() + back.size());
  });
  if (std::string(start, back.data() + back.size()) != text) t.toText = -1;
  mpz_t v;
  mpz_init(v);
  t.gmpFromText = secondsOf([&] { mpz_set_str(v, text.c_str(), 10); });
  t.gmpToText = secondsOf([&] { free(mpz_get_str(nullptr, 10, v)); });
  mpz_clear(v);
  return t;
}

// The counters are the growth, 1,000,000 digits' time over 100,000's: 100
// for a quadratic cost, 10 for a linear one.
void BM_DecimalTextGrowth(benchmark::State &state) {
  for (auto _ : state) {
    TextTimes small = textTimes(100000), large = textTimes(1000000);
    if (small.toText < 0 || large.toText < 0) return state.SkipWithError("the text did not read back");
    state.counters["fromText_x"] = large.fromText / small.fromText;
    state.counters["toText_x"] = large.toText / small.toText;
    state.counters["gmp_fromText_x"] = large.gmpFromText / small.gmpFromText;
    state.counters["gmp_toText_x"] = large.gmpToText / small.gmpToText;
    state.counters["fromText_1M_s"] = large.fromText;
    state.counters["toText_1M_s"] = large.toText;
  }
}
BENCHMARK(BM_DecimalTextGrowth)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FloatingPointArithmetic(benchmark::State &state) {
  if (!heap().ok) return state.SkipWithError("no heap");
  double x = 1.25, y = 3.5;
  float fx = 1.25f, fy = 3.5f;
  oop dx = heap().boxed(heap().doubleClass, &x, 8), dy = heap().boxed(heap().doubleClass, &y, 8);
  oop ffx = heap().boxed(heap().floatClass, &fx, 4), ffy = heap().boxed(heap().floatClass, &fy, 4);
  primFn1 dPlus = prim1(561), dTimes = prim1(569), fPlus = prim1(41), fTimes = prim1(49);
  q32 mark = eden.firstFreeSlot;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dPlus(dx, dy));
    benchmark::DoNotOptimize(dTimes(dx, dy));
    benchmark::DoNotOptimize(fPlus(ffx, ffy));
    benchmark::DoNotOptimize(fTimes(ffx, ffy));
    eden.firstFreeSlot = mark;
  }
  state.SetItemsProcessed(4 * state.iterations());
}
BENCHMARK(BM_FloatingPointArithmetic);

// The primitives a printString of a Double leans on: the decimal exponent,
// scaling, truncation and the fraction part.
void BM_DoublePrintingPrimitives(benchmark::State &state) {
  if (!heap().ok) return state.SkipWithError("no heap");
  double x = 123456.789e40;
  oop d = heap().boxed(heap().doubleClass, &x, 8);
  primFn0 floorLog10 = prim0(587), truncated = prim0(571), fraction = prim0(572);
  primFn1 timesTwoPower = prim1(574);
  double small = 12345.678;
  oop s = heap().boxed(heap().doubleClass, &small, 8);
  q32 mark = eden.firstFreeSlot;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floorLog10(d));
    benchmark::DoNotOptimize(timesTwoPower(d, oopFromInt(-100)));
    benchmark::DoNotOptimize(truncated(s));
    benchmark::DoNotOptimize(fraction(s));
    eden.firstFreeSlot = mark;
  }
}
BENCHMARK(BM_DoublePrintingPrimitives);

}  // namespace
