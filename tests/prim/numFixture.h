// The fixture of the numeric and hash primitive tests: the access-primitive
// fixture with Float and Double classes in the registry and every numeric
// group registered; integers of any size made from and read back into GMP
// numbers, with the normal-form rules checked on every integer answer.
#pragma once
#include "mman/primsFixture.h"
#include "mman/mmNewSpace.h"
#include "prim/prHash.h"
#include "prim/prNumFloat.h"
#include "prim/prNumLarge.h"
#include "prim/prNumPrims.h"
#include "stack/primCall.h"
#include <cstring>
#include <gmp.h>
#include <string>

class NumPrimsTest : public PrimsTest {
protected:
  void SetUp() override {
    PrimsTest::SetUp();
    installFloatClasses();
    initFloatPrims();
    initDoublePrims();
    initLargeIntPrims();
    initArithmeticPrims();
    initHashPrimitives();
  }

  // What fast path [fast] answers for [rcvr] and [arg]; nonOop once it is
  // checked that declining allocated nothing.
  oop tryFastPath(FastPrimFn1 fast, oop rcvr, oop arg, const std::string &what) {
    q32 freeBefore = eden.firstFreeSlot;
    oop got = fast(rcvr, arg);
    if (got == nonOop) {
      EXPECT_EQ(freeBefore, eden.firstFreeSlot) << what << ": a declining fast path allocated";
    }
    return got;
  }

  // ---- Integers --------------------------------------------------------------

  // An integer in normal form: a SmallInteger, or a LargeInteger object.
  oop integer(const mpz_t v) {
    if (mpz_fits_slong_p(v) && fitsSmallInt(mpz_get_si(v))) return I(oopInt(mpz_get_si(v)));
    return largeBytes(mpz_sgn(v) < 0, magnitudeBytes(v));
  }
  oop integer(const char *decimal) {
    mpz_t v;
    mpz_init_set_str(v, decimal, 0);
    oop o = integer(v);
    mpz_clear(v);
    return o;
  }
  static std::string magnitudeBytes(const mpz_t v) {
    size_t count = (mpz_sizeinbase(v, 2) + 7) / 8;
    std::string bytes(count, '\0');
    mpz_export(bytes.data(), &count, -1, 1, 0, 0, v);
    bytes.resize(count);
    return bytes;
  }
  // A LargeInteger object with the given magnitude bytes, least significant
  // first, normal or not, immutable as the primitives make them.
  oop largeBytes(bool negative, const std::string &bytes) {
    oop o = heap.byteObj(fixtureNew, negative ? heap.largeNegativeClass : heap.largePositiveClass, q32(bytes.size()));
    memcpy(objBytePtr(o), bytes.data(), bytes.size());
    objSetImmutable(o, true);
    return o;
  }

  // Reads an integer answer into [v]; fails the test when it is neither a
  // SmallInteger nor a clean, immutable LargeInteger in normal form.
  void readInteger(oop o, mpz_t v, const std::string &what) {
    if (oopIsInt(o)) {
      mpz_set_si(v, oopIntVal(o));
      return;
    }
    ASSERT_TRUE(oopIsObj(o)) << what;
    oop cls = objClassTag(o);
    ASSERT_TRUE(cls == heap.largePositiveClass || cls == heap.largeNegativeClass) << what;
    q32 size = objByteDataSize(o);
    const q8 *b = objBytePtr(o);
    EXPECT_TRUE(integerObjectClean(o)) << what << ": unclean body";
    EXPECT_TRUE(objIsImmutable(o) && !objHasPtrs(o)) << what << ": flags";
    ASSERT_GT(size, 0u) << what;
    EXPECT_NE(b[size - 1], 0) << what << ": top byte zero";
    mpz_import(v, size, -1, 1, 0, 0, b);
    if (cls == heap.largeNegativeClass) mpz_neg(v, v);
    EXPECT_FALSE(mpz_fits_slong_p(v) && fitsSmallInt(mpz_get_si(v))) << what << ": SmallInteger value in an object";
  }
  std::string decimal(oop o) {
    mpz_t v;
    mpz_init(v);
    readInteger(o, v, "answer");
    char *s = mpz_get_str(nullptr, 10, v);
    std::string text = s;
    free(s);
    mpz_clear(v);
    return text;
  }
  // The magnitude bytes of a LargeInteger answer, least significant first.
  static std::vector<int> bytesOf(oop o) {
    std::vector<int> out;
    if (!oopIsObj(o)) return out;
    for (q32 i = 0; i < objByteDataSize(o); ++i) out.push_back(objBytePtr(o)[i]);
    return out;
  }

  // ---- Floats --------------------------------------------------------------------

  oop floatObj(float x) {
    oop o = heap.byteObj(fixtureNew, floatClass, 4);
    memcpy(objBytePtr(o), &x, 4);
    return o;
  }
  oop doubleObj(double x) {
    oop o = heap.byteObj(fixtureNew, doubleClass, 8);
    memcpy(objBytePtr(o), &x, 8);
    return o;
  }
  static float floatOf(oop o) {
    float x;
    memcpy(&x, objBytePtr(o), 4);
    return x;
  }
  static double doubleOf(oop o) {
    double x;
    memcpy(&x, objBytePtr(o), 8);
    return x;
  }
};

// Keeps eden's fill level across a scope, so a test that makes many
// short-lived objects drops them all at the end of each round.
struct EdenMark {
  q32 saved = eden.firstFreeSlot;
  ~EdenMark() { eden.firstFreeSlot = saved; }
};
