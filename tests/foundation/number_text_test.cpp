// Fixed and scientific notation of floats, and grouped integers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qv/buffer.h"
#include "qv/memory.h"

namespace {

std::string ftoa(double x, uint8_t dec = '.', uint8_t grp = 0) {
  uint8_t out[64];
  uint32_t n = qv_buffer__ftoa_custom(out, dec, grp, x);
  EXPECT_LE(n, 64u);
  return std::string((const char *)out, n);
}

std::string etoa(double x, uint8_t dec = '.', uint8_t grp = 0) {
  uint8_t out[64];
  uint32_t n = qv_buffer__etoa_custom(out, dec, grp, x);
  EXPECT_LE(n, 64u);
  return std::string((const char *)out, n);
}

std::string add_int(int64_t v, uint8_t grp) {
  qv_buffer_t b{};
  qv_buffer__add_int(&b, v, grp);
  std::string s((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  return s;
}

TEST(NumberText, FixedNotation) {
  struct Case {
    double x;
    const char *want;
  } cases[] = {
      {0.1, "0.1"},
      {-0.0, "0.0"},
      {0.0, "0.0"},
      {123.456, "123.456"},
      {0.00000000005, "0.0000000001"},  // the rounding term carries into the tenth digit
      {0.00000000004, "0.0"},
      {1e-12, "0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1.0 / 3, "0.3333333333"},
      {2.0 / 3, "0.6666666667"},
      {-2.5, "-2.5"},
      {1e9, "1000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {18446744073709549568.0, "18446744073709549568.0"},  // largest double below 2^64
  };
  for (const Case &c : cases) EXPECT_EQ(ftoa(c.x), c.want) << c.x;
  uint8_t out[64];
  ASSERT_EQ(qv_buffer__ftoa(out, 1.0), 3u);
  EXPECT_EQ(memcmp(out, "1.0", 3), 0);
}

TEST(NumberText, FixedNotationSeparators) {
  EXPECT_EQ(ftoa(1234567.0, '.', ','), "1,234,567.0");
  EXPECT_EQ(ftoa(1234567.25, ',', '.'), "1.234.567,25");
  EXPECT_EQ(ftoa(-999.5, '.', ','), "-999.5");
  EXPECT_EQ(ftoa(-1000.5, '.', ','), "-1,000.5");
  // the longest fixed text: sign, 20 digits, 6 separators, point, 10 digits
  std::string longest = ftoa(-18446744073709549568.0, '.', ',');
  EXPECT_EQ(longest, "-18,446,744,073,709,549,568.0");
  EXPECT_LE(ftoa(-12345678901234567.123, '.', ',').size(), 38u);
}

TEST(NumberText, FixedNotationOutsideItsRangeStaysBoundedAndCorrect) {
  EXPECT_EQ(ftoa(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(ftoa(INFINITY), "Infinity");
  EXPECT_EQ(ftoa(-INFINITY), "-Infinity");
  // 2^64 and above would not fit the 64-bit integer part: scientific notation
  EXPECT_EQ(ftoa(18446744073709551616.0), "1.8446744074E19");
  EXPECT_EQ(ftoa(-1e300), "-10.0E299");
  std::string big = ftoa(DBL_MAX, '.', ',');
  EXPECT_EQ(big.substr(0, 11), "1.797693134");
  EXPECT_EQ(big.substr(big.size() - 4), "E308");
}

TEST(NumberText, ScientificNotation) {
  struct Case {
    double x;
    const char *want;
  } cases[] = {
      {12345678901.0, "1.2345678901E10"},
      {2.5e-12, "2.5E-12"},
      {5.0, "5.0E0"},
      {1.5e10, "1.5E10"},
      {-1.5e10, "-1.5E10"},
      {1e10, "10.0E9"},  // exact power of ten, corrected once only
      {0.95, "9.5E-1"},
      {5e-10, "4.9999999972E-10"},  // the approximated power of ten shows
      {1e-300, "0.9999999884E-300"},
      {1.0000000001e9, "1.0000000001E9"},
      {0.0, "0.0E0"},
      {-0.0, "0.0E0"},
  };
  for (const Case &c : cases) EXPECT_EQ(etoa(c.x), c.want) << c.x;
  EXPECT_EQ(etoa(123456789012.0, ',', '.'), "1,2345678901E11");
  EXPECT_EQ(etoa(-123456789012345.0, '.', ','), "-1.2345678901E14");
}

TEST(NumberText, ScientificNotationOfExtremes) {
  EXPECT_EQ(etoa(DBL_MAX), "1.7976931349E308");
  EXPECT_EQ(etoa(DBL_MIN), "2.2250738579E-308");
  // subnormal numbers keep their digits (their exponent field says nothing)
  for (double x : {5e-324, 1.5e-315, 3.3e-310, DBL_MIN / 3}) {
    std::string s = etoa(x);
    double back = std::strtod(s.c_str(), nullptr);
    EXPECT_NEAR(back / x, 1.0, 1e-7) << s;
    EXPECT_TRUE(s[0] >= '1' && s[0] <= '9' && s[1] == '.') << s;
  }
  EXPECT_EQ(etoa(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(etoa(-INFINITY), "-Infinity");
}

TEST(NumberText, ScientificMantissaRelativeError) {
  // the power of ten is approximated: the mantissa carries a small relative error
  for (int e = -300; e <= 300; e += 7) {
    double x = 3.7 * std::pow(10.0, e);
    std::string s = etoa(x);
    double back = std::strtod(s.c_str(), nullptr);
    EXPECT_NEAR(back / x, 1.0, 1e-7) << s;
  }
}

TEST(NumberText, GroupedIntegers) {
  struct Case {
    int64_t v;
    uint8_t grp;
    const char *want;
  } cases[] = {
      {1234567, ',', "1,234,567"},
      {1234567, 0, "1234567"},
      {-1000, ',', "-1,000"},
      {999, ',', "999"},
      {-999, ',', "-999"},
      {0, ',', "0"},
      {INT64_MIN, 0, "-9223372036854775808"},
      {INT64_MIN, ',', "-9,223,372,036,854,775,808"},
      {INT64_MAX, '\'', "9'223'372'036'854'775'807"},
  };
  for (const Case &c : cases) EXPECT_EQ(add_int(c.v, c.grp), c.want) << c.v;
}

// The digits of printf with `grp` put in every three digits from the right.
std::string grouped(long long v, char grp) {
  char digits[32];
  snprintf(digits, sizeof digits, "%lld", v);
  std::string in = digits[0] == '-' ? digits + 1 : digits, out;
  for (size_t i = 0; i < in.size(); i++) {
    if (grp != 0 && i > 0 && (in.size() - i) % 3 == 0) out += grp;
    out += in[i];
  }
  return (digits[0] == '-' ? "-" : "") + out;
}

TEST(NumberText, GroupedIntegersOfEveryLength) {
  // Powers of ten and their neighbours (every digit count and group
  // boundary), both signs, and a spread of other values.
  std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, 10 * p - 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 2000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    values.push_back((int64_t)(x >> (x % 64)));
  }
  for (int64_t v : values) {
    for (char grp : {'\0', ',', ' '}) EXPECT_EQ(add_int(v, (uint8_t)grp), grouped(v, grp)) << v;
    // The integer part of fixed notation is grouped the same way.
    if (v >= 0 && v < (1ll << 52)) {  // v + 0.5 exact
      EXPECT_EQ(ftoa((double)v + 0.5, '.', ','), grouped(v, ',') + ".5") << v;
    }
  }
}

}  // namespace
