// A Double's decimal text: the shortest digits that read back, checked
// against the C library (%.17g always reads back; no shorter %.*g may), the
// layout of plain and exponent forms, and reading texts back.
#include "prim/prNumFloat.h"
#include "support/commaLocale.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace {

// The number of significant digits of a text of doubleText's forms.
int significantDigits(const std::string &text) {
  std::string digits;
  for (char c : text) {
    if (c == 'E') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  size_t last = digits.find_last_not_of('0');
  return int(last - first + 1);
}

// Whether some %.*g of fewer than [digits] digits reads back to [x].
bool shorterReadsBack(double x, int digits) {
  char buf[400];   // room for any double at any precision
  for (int p = 1; p < digits; ++p) {
    snprintf(buf, sizeof buf, "%.*g", p, x);
    if (strtod(buf, nullptr) == x) return true;
  }
  return false;
}

TEST(DoubleText, Layout) {
  struct Case { double x; const char *text; };
  const Case cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {-1.5, "-1.5"}, {0.1, "0.1"}, {0.5, "0.5"},
      {100.0, "100.0"}, {123.456, "123.456"}, {1.0 / 3.0, "0.3333333333333333"},
      {0.001, "0.001"}, {0.000999, "9.99E-4"}, {1e-5, "1.0E-5"}, {9999999.0, "9999999.0"},
      {1e7, "1.0E7"}, {1.5e10, "1.5E10"}, {1e100, "1.0E100"}, {1e22, "1.0E22"},
      {DBL_MAX, "1.7976931348623157E308"}, {DBL_MIN, "2.2250738585072014E-308"},
      {4.9e-324, "5.0E-324"}, {9007199254740993.0, "9.007199254740992E15"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case &c : cases) EXPECT_EQ(doubleText(c.x), c.text) << c.text;
}

// Random bit patterns cover every exponent, subnormals included: each text
// reads back to the same bits, as %.17g does, and is never longer than needed.
TEST(DoubleText, ShortestRoundTripOverRandomValues) {
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    unsigned long long bits = rng();
    double x;
    memcpy(&x, &bits, sizeof x);
    if (std::isnan(x)) continue;
    char full[40];
    snprintf(full, sizeof full, "%.17g", x);
    ASSERT_EQ(strtod(full, nullptr), x);
    std::string text = doubleText(x);
    double back;
    ASSERT_TRUE(doubleFromText(text, &back)) << text;
    ASSERT_EQ(memcmp(&back, &x, sizeof x), 0) << text << " for " << full;
    ASSERT_FALSE(shorterReadsBack(x, significantDigits(text))) << text << " for " << full;
  }
}

TEST(DoubleText, ReadingTexts) {
  double x = 0;
  EXPECT_TRUE(doubleFromText("-1.1", &x));
  EXPECT_EQ(x, -1.1);
  EXPECT_TRUE(doubleFromText("3423.54656", &x));
  EXPECT_EQ(x, 3423.54656);
  EXPECT_TRUE(doubleFromText("1.0E-5", &x));
  EXPECT_EQ(x, 1e-5);
  EXPECT_TRUE(doubleFromText("1e400", &x));
  EXPECT_TRUE(std::isinf(x));
  for (const char *bad : {"", " 1.0", "1.0x", "abc", "1..2", "+", "+-1", "2,5"}) EXPECT_FALSE(doubleFromText(bad, &x)) << bad;
  EXPECT_TRUE(doubleFromText("+7.25", &x));
  EXPECT_EQ(x, 7.25);
  EXPECT_TRUE(doubleFromText("-1e-400", &x));
  EXPECT_TRUE(x == 0 && std::signbit(x));
}

// A decimal comma in the locale changes neither the text nor its reading.
TEST(DoubleText, TheLocaleHasNoSay) {
  if (!commaLocale()) GTEST_SKIP() << "no comma locale could be built";
  inCommaLocale([] {
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 2.5);
    ASSERT_STREQ(probe, "2,5") << "the locale is not in force";
    EXPECT_EQ(doubleText(2.5), "2.5");
    EXPECT_EQ(doubleText(std::sqrt(2.0)), "1.4142135623730951");
    EXPECT_EQ(doubleText(-1.5e-10), "-1.5E-10");
    double x = 0;
    EXPECT_TRUE(doubleFromText("3.14", &x));
    EXPECT_EQ(x, 3.14);
    EXPECT_FALSE(doubleFromText("3,14", &x));
    EXPECT_TRUE(doubleFromText("1e400", &x));
    EXPECT_TRUE(std::isinf(x));
  });
}

} // namespace
