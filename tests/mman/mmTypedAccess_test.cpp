// Typed accessors in host (little-endian) order: each case lays the field's
// bytes out as this host stores the value.
#include "mman/mmTypedAccess.h"
#include "mman/primsFixture.h"
#include "prim/prNumFloat.h"
#include "prim/prNumPrims.h"
#include <cmath>
#include <cstring>

// Fixture for the typed accessors 540 to 555, where an even number reads a field and the odd
// number after it stores one. Receivers are byte arrays spelled out byte by byte; large integers
// are built from a magnitude and taken apart again, so that answers can be compared by class,
// value and size.
class PrimsTyped : public PrimsTest {
protected:
  void SetUp() override {
    PrimsTest::SetUp();
    // The FloatingPoint test needs floatClass and doubleClass, both to build values and to check
    // the class of answers.
    installFloatClasses();
  }
  oop ba(std::initializer_list<int> b) { return bytes(heap.byteArrayClass, b); }
  // A large integer of class [cls] with the magnitude's [n] bytes, least
  // significant first.
  oop large(oop cls, ulonglong magnitude, int n) {
    oop o = heap.byteObj(fixtureNew, cls, q32(n));
    // Bytes past the eighth are set to zero without a shift, since shifting a 64-bit value by 64
    // or more is undefined. Thus lpi(1, 9) is a 1 followed by eight zero bytes.
    for (int k = 0; k < n; k++) objBytePtr(o)[k] = k < 8 ? q8(magnitude >> (8 * k)) : 0;
    return o;
  }
  oop lpi(ulonglong m, int n = 4) { return large(heap.largePositiveClass, m, n); }
  // The sign lives in the class and the body holds the magnitude: lni(5) is -5 with the bytes 5,
  // 0, 0, 0.
  oop lni(ulonglong m, int n = 4) { return large(heap.largeNegativeClass, m, n); }
  // The magnitude of a large-integer answer of class [cls], or ~0 when the
  // answer is not one.
  ulonglong magnitudeOf(oop o, oop cls) {
    // The immediate test comes first because the other two look into an object. An 8-byte
    // magnitude of all ones would look the same as the failure value, so a table using this must
    // not expect one.
    if (oopIsImm(o) || objClassTag(o) != cls || objHasPtrs(o)) return ~0ull;
    ulonglong m = 0;
    // Runs from the most significant byte down, testing k before it is decremented so that the
    // unsigned index stops at zero. The bytes 01 00 00 20 give 0x20000001, and an empty body gives
    // 0.
    for (q32 k = objDataSize(o); k-- > 0;) m = m << 8 | objBytePtr(o)[k];
    return m;
  }
  std::vector<int> bytesOf(oop o) { return std::vector<int>(objBytePtr(o), objBytePtr(o) + objDataSize(o)); }
};

// The index is a 1-based byte offset, not a field number, and the whole field must fit: 540 at 3
// reads bytes 3 and 4, while 540 at 4 would need a fifth byte and fails with entry 6. An index
// that is no integer fails with 3, an immediate receiver with 5.
TEST_F(PrimsTyped, SmallIntegerReadsAndFieldBounds) {
  oop b1234 = ba({1, 2, 3, 4});
  // The same two bytes read as 65534 through the unsigned 540 and as -2 through the signed 542.
  oop feff = ba({0xFE, 0xFF});
  oop minus = ba({0xFF, 0xFF, 0xFF, 0xFF});
  // As a signed 32-bit value this is 0xE0000000, or -2^29, the lowest SmallInteger.
  oop lowest = ba({0, 0, 0, 0xE0});
  // Index 4 starts at the byte CD, so 540 answers 0xABCD. An 8-byte field at 5 would end at byte
  // 12, one past the end.
  oop eleven = ba({0, 0, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0});
  run({
      {"540 at 1", 540, b1234, {I(1)}, answers(I(0x0201))},
      {"540 at 3", 540, b1234, {I(3)}, answers(I(0x0403))},
      {"540 at 4", 540, b1234, {I(4)}, failsWith(6)},
      {"540 at 0", 540, b1234, {I(0)}, failsWith(6)},
      {"540 at nil", 540, b1234, {nil()}, failsWith(3)},
      {"544 at 1", 544, b1234, {I(1)}, answers(I(0x04030201))},
      {"544 at 2", 544, b1234, {I(2)}, failsWith(6)},
      {"542 of FE FF", 542, feff, {I(1)}, answers(I(-2))},
      {"540 of FE FF", 540, feff, {I(1)}, answers(I(65534))},
      {"546 of all ones", 546, minus, {I(1)}, answers(I(-1))},
      {"546 of -2^29", 546, lowest, {I(1)}, answers(I(minSmallInt))},
      {"540 unaligned", 540, eleven, {I(4)}, answers(I(0xABCD))},
      {"554 at 5 of 11 bytes", 554, eleven, {I(5)}, failsWith(6)},
      {"immediate receiver", 544, I(1), {I(1)}, failsWith(5)},
      {"534 answers false here", 534, I(1), {}, answers(F())},
  });
}

TEST_F(PrimsTyped, LargeIntegerReads) {
  oop minus = ba({0xFF, 0xFF, 0xFF, 0xFF});
  // 2^29 is the first value above the SmallInteger range, and the next receiver, -2^29 - 1, the
  // first below it; both have to come back as large integers.
  oop twoTo29 = ba({0, 0, 0, 0x20});
  oop belowLowest = ba({0xFF, 0xFF, 0xFF, 0xDF});
  oop eleven = ba({0, 0, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0});
  oop min64 = ba({0, 0, 0, 0, 0, 0, 0, 0x80});
  struct Read {
    const char *what;
    q32 prim;
    oop rcvr;
    oopInt index;
    oop cls;
    ulonglong magnitude;
    // The answer's size follows the magnitude, not the width of the field: 552 reading 2^32 - 1
    // from eight bytes answers a 4-byte integer.
    q32 bytes;
  };
  const Read reads[] = {
      {"544 of all ones", 544, minus, 1, heap.largePositiveClass, 0xFFFFFFFFull, 4},
      {"544 of 2^29", 544, twoTo29, 1, heap.largePositiveClass, 1ull << 29, 4},
      {"546 of 2^29", 546, twoTo29, 1, heap.largePositiveClass, 1ull << 29, 4},
      {"546 below -2^29", 546, belowLowest, 1, heap.largeNegativeClass, (1ull << 29) + 1, 4},
      {"544 unaligned", 544, eleven, 3, heap.largePositiveClass, 0x89ABCDEFull, 4},
      {"552 unaligned", 552, eleven, 3, heap.largePositiveClass, 0x0123456789ABCDEFull, 8},
      {"554 of -2^63", 554, min64, 1, heap.largeNegativeClass, 1ull << 63, 8},
      {"552 of 2^32 - 1", 552, ba({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), 1, heap.largePositiveClass,
       0xFFFFFFFFull, 4},
  };
  for (const Read &r : reads) {
    PrimOutcome out = call(r.prim, r.rcvr, {I(r.index)});
    ASSERT_FALSE(out.failed) << r.what;
    EXPECT_EQ(magnitudeOf(out.answer, r.cls), r.magnitude) << r.what;
    EXPECT_EQ(objDataSize(out.answer), r.bytes) << r.what;
    // Integer answers are mutable, unlike the Float that 548 answers.
    EXPECT_FALSE(objIsImmutable(out.answer)) << r.what;
  }
  run({{"552 small", 552, ba({5, 0, 0, 0, 0, 0, 0, 0}), {I(1)}, answers(I(5))},
       {"554 of -1", 554, ba({255, 255, 255, 255, 255, 255, 255, 255}), {I(1)}, answers(I(-1))}});
}

TEST_F(PrimsTyped, IntegerStores) {
  struct Store {
    const char *what;
    q32 prim;
    q32 size;
    oopInt index;
    oop value;
    std::vector<int> expected;  // empty: the store must fail
    int entry;
  };
  // The order of checks differs by width: 541 reports a bad value before a bad index, 545 the
  // index first. The length of a large integer's body counts too, so lpi(1, 5) is refused by 545
  // although its value is 1. Signed stores reach one further below zero than above: 547 takes
  // -2^31 but refuses 2^31.
  const Store stores[] = {
      {"541 65535", 541, 2, 1, I(65535), {0xFF, 0xFF}, 0},
      {"541 65536", 541, 2, 1, I(65536), {}, 3},
      {"541 -1", 541, 2, 1, I(-1), {}, 3},
      {"541 at 0", 541, 2, 0, I(1), {}, 6},
      {"541 bad value before bad index", 541, 2, 0, I(-1), {}, 3},
      {"543 -2", 543, 2, 1, I(-2), {0xFE, 0xFF}, 0},
      {"543 32768", 543, 2, 1, I(32768), {}, 3},
      {"545 -1", 545, 4, 1, I(-1), {}, 3},
      {"545 2^32 - 1", 545, 4, 1, lpi(0xFFFFFFFFull), {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"545 5-byte LPI", 545, 4, 1, lpi(1, 5), {}, 3},
      {"545 LNI", 545, 4, 1, lni(1), {}, 3},
      {"545 Character", 545, 4, 1, C('a'), {}, 3},
      {"545 bad index before bad value", 545, 4, 2, C('a'), {}, 6},
      {"547 -1", 547, 4, 1, I(-1), {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"547 -2^31", 547, 4, 1, lni(1ull << 31), {0, 0, 0, 0x80}, 0},
      {"547 -2^31 - 1", 547, 4, 1, lni((1ull << 31) + 1), {}, 3},
      {"547 2^31", 547, 4, 1, lpi(1ull << 31), {}, 3},
      {"547 2^31 - 1", 547, 4, 1, lpi((1ull << 31) - 1), {0xFF, 0xFF, 0xFF, 0x7F}, 0},
      {"553 2^64 - 1", 553, 8, 1, lpi(~0ull, 8), {255, 255, 255, 255, 255, 255, 255, 255}, 0},
      {"553 -1", 553, 8, 1, I(-1), {}, 3},
      {"553 LNI", 553, 8, 1, lni(5), {}, 3},
      {"553 9-byte LPI", 553, 8, 1, lpi(1, 9), {}, 3},
      {"553 Character", 553, 8, 1, C('a'), {}, 3},
      {"555 Character", 555, 8, 1, C('a'), {}, 3},
      {"547 Character", 547, 4, 1, C('a'), {}, 3},
      {"555 -2^63", 555, 8, 1, lni(1ull << 63, 8), {0, 0, 0, 0, 0, 0, 0, 0x80}, 0},
      {"555 -2^63 - 1", 555, 8, 1, lni((1ull << 63) + 1, 8), {}, 3},
      {"555 2^63", 555, 8, 1, lpi(1ull << 63, 8), {}, 3},
      {"555 -3", 555, 8, 1, I(-3), {0xFD, 255, 255, 255, 255, 255, 255, 255}, 0},
      {"555 unaligned", 555, 11, 4, I(1), {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Store &s : stores) {
    // Each case gets a receiver of its own, so a failed store can be checked against all zero
    // bytes with nothing left from an earlier case.
    oop rcvr = heap.byteObj(fixtureNew, heap.byteArrayClass, s.size);
    PrimOutcome out = call(s.prim, rcvr, {I(s.index), s.value});
    if (s.expected.empty()) {
      EXPECT_TRUE(out.failed) << s.what;
      EXPECT_EQ(out.error, primErrorEntry(s.entry)) << s.what;
      EXPECT_EQ(bytesOf(rcvr), std::vector<int>(s.size, 0)) << s.what;
    } else {
      ASSERT_FALSE(out.failed) << s.what;
      EXPECT_EQ(out.answer, s.value) << s.what;
      EXPECT_EQ(bytesOf(rcvr), s.expected) << s.what;
    }
  }
  // Eight bytes hold the widest field at index 1, so no case here can fail on its bounds. Entry 23
  // for the Character shows that immutability is tested before the value.
  oop frozen = ba({0, 0, 0, 0, 0, 0, 0, 0});
  objSetImmutable(frozen, true);
  oop array = arrayOf({I(0), I(0)});
  run({
      {"541 frozen", 541, frozen, {I(1), I(1)}, failsWith(23)},
      {"545 frozen before bad value", 545, frozen, {I(1), C('a')}, failsWith(23)},
      {"555 frozen", 555, frozen, {I(1), I(1)}, failsWith(23)},
      {"pointer receiver", 545, array, {I(1), I(1)}, failsWith(5)},
  });
  EXPECT_EQ(objSlot(array, 0), I(0));
}

TEST_F(PrimsTyped, FloatingPoint) {
  // Stored least significant byte first, these are the single 0x7F800000 (infinity), the single
  // 0x3F800000 (1.0) and a double that is a quiet NaN.
  oop inf = ba({0, 0, 0x80, 0x7F});
  oop one = ba({0, 0, 0x80, 0x3F});
  oop dnan = ba({0, 0, 0, 0, 0, 0, 0xF8, 0x7F});
  PrimOutcome f = call(548, one, {I(1)});
  ASSERT_FALSE(f.failed);
  EXPECT_EQ(objClassTag(f.answer), floatClass);
  EXPECT_TRUE(objIsImmutable(f.answer));
  EXPECT_EQ(bytesOf(f.answer), bytesOf(one));
  // While IEEEInfNaN is off, infinity and NaN are refused with entry 0. The bounds are tested
  // earlier, since infinity read at index 2 fails with 6.
  run({
      {"548 infinity, switch off", 548, inf, {I(1)}, failsWith(0)},
      {"550 NaN, switch off", 550, dnan, {I(1)}, failsWith(0)},
      {"548 at 2", 548, inf, {I(2)}, failsWith(6)},
      {"550 of 4 bytes", 550, inf, {I(1)}, failsWith(6)},
  });
  // With the switch on, the reads that just failed with entry 0 succeed on the same receivers.
  IEEEInfNaN = true;
  PrimOutcome fi = call(548, inf, {I(1)});
  ASSERT_FALSE(fi.failed);
  float v;
  std::memcpy(&v, objBytePtr(fi.answer), 4);
  EXPECT_TRUE(std::isinf(v));
  PrimOutcome d = call(550, dnan, {I(1)});
  ASSERT_FALSE(d.failed);
  EXPECT_EQ(objClassTag(d.answer), doubleClass);
  EXPECT_EQ(objDataSize(d.answer), 8u);

  auto single = [&](float x) {
    oop o = heap.byteObj(fixtureNew, floatClass, 4);
    std::memcpy(objBytePtr(o), &x, 4);
    return o;
  };
  auto dbl = [&](double x) {
    oop o = heap.byteObj(fixtureNew, doubleClass, 8);
    std::memcpy(objBytePtr(o), &x, 8);
    return o;
  };
  oop f4 = ba({0, 0, 0, 0}), d8 = ba({0, 0, 0, 0, 0, 0, 0, 0});
  auto asFloat = [&](oop o) { float x; std::memcpy(&x, objBytePtr(o), 4); return x; };
  auto asDouble = [&](oop o) { double x; std::memcpy(&x, objBytePtr(o), 8); return x; };
  // 2^24 + 1 lies halfway between two singles, 16777216 and 16777218, and rounds to the even one.
  ASSERT_FALSE(call(549, f4, {I(1), I((1 << 24) + 1)}).failed);
  EXPECT_EQ(asFloat(f4), 16777216.0f);
  ASSERT_FALSE(call(549, f4, {I(1), single(2.5f)}).failed);
  EXPECT_EQ(asFloat(f4), 2.5f);
  ASSERT_FALSE(call(551, d8, {I(1), I(3)}).failed);
  EXPECT_EQ(bytesOf(d8), (std::vector<int>{0, 0, 0, 0, 0, 0, 8, 0x40}));
  // Widening a single is exact, so the double holds the value of 0.1f, which is not the double
  // nearest to 0.1.
  ASSERT_FALSE(call(551, d8, {I(1), single(0.1f)}).failed);
  EXPECT_EQ(asDouble(d8), double(0.1f));
  ASSERT_FALSE(call(551, d8, {I(1), dbl(0.1)}).failed);
  EXPECT_EQ(asDouble(d8), 0.1);
  // 549 does not narrow a Double, even 1.0, which a single holds exactly, and 551 refuses a large
  // integer even when its value is 1.
  run({
      {"549 with a Double", 549, f4, {I(1), dbl(1.0)}, failsWith(3)},
      {"549 with a Character", 549, f4, {I(1), C('a')}, failsWith(3)},
      {"551 with an LPI", 551, d8, {I(1), lpi(1)}, failsWith(3)},
      {"551 with a Character", 551, d8, {I(1), C('a')}, failsWith(3)},
  });
}
