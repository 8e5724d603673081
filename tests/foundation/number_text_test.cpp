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

// The text is taken by the returned length, not up to a terminator. Passing 0 for grp asks for no
// grouping.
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

// Starts from a zeroed buffer, which add_int gives its memory. The text is copied out before the
// block is released, and the release passes the capacity because the counted allocator is told the
// size of what it takes back.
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
      {-0.0, "-0.0"},  // the sign of zero reads back
      {0.0, "0.0"},
      {123.456, "123.456"},
      {0.00000000005, "0.00000000005"},
      {1e-12, "0.000000000001"},
      {1.0157e-9, "0.0000000010157"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {1e9, "1000000000.0"},
      {123456789012.75, "123456789012.75"},
      {9007199254740993.0, "9007199254740992.0"},
      // the shortest digits that read back, then zeros up to the point
      {18446744073709549568.0, "18446744073709550000.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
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
  EXPECT_EQ(ftoa(100.0, '.', ','), "100.0");
  EXPECT_EQ(ftoa(-123456.0, '.', ','), "-123,456.0");
  EXPECT_EQ(ftoa(1e20, '.', ' '), "100 000 000 000 000 000 000.0");
  EXPECT_EQ(ftoa(0.015, ',', '.'), "0,015");
}

TEST(NumberText, FixedNotationOutsideItsRangeStaysBoundedAndCorrect) {
  EXPECT_EQ(ftoa(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(ftoa(INFINITY), "Infinity");
  EXPECT_EQ(ftoa(-INFINITY), "-Infinity");
  // Every float32 value stays in fixed notation within the 64 bytes, the
  // smallest and the largest with the widest separators included.
  const std::string tiny = ftoa(-(double)FLT_TRUE_MIN, ',', '.');
  EXPECT_EQ(tiny.substr(0, 5), "-0,00");
  // The text starts with "-0,", three characters, so substr(3) is the fraction. Putting "-0."
  // before it gives a form that strtod reads.
  EXPECT_EQ(strtod(("-0." + tiny.substr(3)).c_str(), nullptr), -(double)FLT_TRUE_MIN) << tiny;
  // The widest fixed text: a sign, 39 digits, 12 separators and ".0" make 54 bytes, within the 64.
  EXPECT_EQ(ftoa(-(double)FLT_MAX, '.', ','), "-340,282,346,638,528,860,000,000,000,000,000,000,000.0");
  // Beyond them scientific notation.
  EXPECT_EQ(ftoa(1e39), "1.0E39");
  // Written out in full this would take 301 digits, far more than the buffer holds.
  EXPECT_EQ(ftoa(-1e300), "-1.0E300");
  EXPECT_EQ(ftoa(1e-46), "1.0E-46");
  EXPECT_EQ(ftoa(DBL_MAX, '.', ','), "1.7976931348623157E308");
  EXPECT_EQ(ftoa(5e-324), "5.0E-324");
}

// The mantissa has one digit before the point and at least one after it, so 5 is "5.0E0". A
// positive exponent has no plus sign.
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
      {1e10, "1.0E10"},
      {0.95, "9.5E-1"},
      {5e-10, "5.0E-10"},
      {1e-300, "1.0E-300"},
      {1.0000000001e9, "1.0000000001E9"},
      {1000000001.0, "1.000000001E9"},
      {123456789012.75, "1.2345678901275E11"},
      {0.0, "0.0E0"},
      {-0.0, "-0.0E0"},
  };
  for (const Case &c : cases) EXPECT_EQ(etoa(c.x), c.want) << c.x;
  EXPECT_EQ(etoa(123456789012.0, ',', '.'), "1,23456789012E11");
  // With a single digit before the point there is nothing to group, so the separator given does
  // not appear.
  EXPECT_EQ(etoa(-123456789012345.0, '.', ','), "-1.23456789012345E14");
}

TEST(NumberText, ScientificNotationOfExtremes) {
  EXPECT_EQ(etoa(DBL_MAX), "1.7976931348623157E308");
  EXPECT_EQ(etoa(-DBL_MAX), "-1.7976931348623157E308");
  EXPECT_EQ(etoa(DBL_MIN), "2.2250738585072014E-308");
  EXPECT_EQ(etoa(5e-324), "5.0E-324");
  EXPECT_EQ(etoa(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(etoa(-INFINITY), "-Infinity");
}

// The text with the separators put back to the C library's form.
double read_back(const std::string &text, uint8_t dec, uint8_t grp) {
  // Group separators are dropped before the decimal one is replaced: with ',' and '.', "1.234,5"
  // becomes "1234.5". A '.' left in from the grouping would be read as the decimal point.
  std::string plain;
  for (char c : text) {
    if (grp != 0 && (uint8_t)c == grp) continue;
    plain += (uint8_t)c == dec ? '.' : c;
  }
  char *end = nullptr;
  const double d = strtod(plain.c_str(), &end);
  // strtod stops at the first character it cannot use, so anything but the terminator here means a
  // malformed text.
  EXPECT_EQ(*end, '\0') << text;
  return d;
}

// The significant digits of the text: no sign, point, separators, exponent
// or leading and trailing zeros.
size_t significant_digits(const std::string &text) {
  // "0.0120" gives the digits 00120; the first and last that are not zero are at 2 and 3, so the
  // result is 2. Zeros that only pad a number up to its point are left out in the same way.
  std::string digits;
  for (char c : text) {
    if (c == 'E') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  const size_t first = digits.find_first_not_of('0');
  // Zero has no significant digit and counts as 0.
  if (first == std::string::npos) return 0;
  const size_t last = digits.find_last_not_of('0');
  return last - first + 1;
}

TEST(NumberText, EveryDoubleReadsBackWithTheShortestDigits) {
  // Random bit patterns (every magnitude, subnormal numbers included),
  // short decimals and the float32 values, through both notations and with
  // separators: each text reads back as the same bits, and no text of one
  // significant digit less would.
  std::vector<double> values = {DBL_MAX, -DBL_MAX, DBL_MIN, 5e-324, -5e-324, 1.0157e-9, 123456789012.75, 0.1, 1e23,
                                (double)FLT_MAX, (double)FLT_TRUE_MIN, 9007199254740993.0, 1e-9, 1e9};
  // The seed is fixed, so each run tests the same values. It must not be 0, since the shifts and
  // xors below would then give only zeros.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    if (i % 3 == 0) {
      memcpy(&d, &x, sizeof d);
    } else if (i % 3 == 1) {
      // The subtraction may wrap in unsigned arithmetic, and the cast turns it back into a signed
      // value: a remainder of 3 gives -999997. The top four bits of x choose a divisor from 1 to
      // 32768, a power of two, so the quotient is exact.
      d = (double)(int64_t)(x % 2000001 - 1000000) / (double)(1ull << (x >> 60));
    } else {
      float f;
      const uint32_t bits = (uint32_t)(x >> 32);
      memcpy(&f, &bits, sizeof f);
      d = f;
    }
    // Random patterns include infinities and NaNs, which have no digits to read back.
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    const std::string texts[] = {ftoa(d), etoa(d), ftoa(d, ',', '.'), etoa(d, ',', ' ')};
    // Entry k holds the separators that text k was made with, so the three arrays must keep the
    // same order.
    const uint8_t decs[] = {'.', '.', ',', ','}, grps[] = {0, 0, '.', ' '};
    for (int k = 0; k < 4; k++) {
      const double back = read_back(texts[k], decs[k], grps[k]);
      uint64_t back_bits;
      memcpy(&back_bits, &back, sizeof back_bits);
      // Comparing bits instead of values also catches a lost sign of zero, since -0.0 == 0.0.
      ASSERT_EQ(back_bits, bits) << texts[k];
    }
    const size_t n = significant_digits(texts[1]);
    // Both notations must carry the same digits; the zeros that fixed notation adds are not
    // counted.
    EXPECT_EQ(significant_digits(texts[0]), n) << texts[0];
    if (n > 1) {
      char shorter[64];
      // The precision counts digits after the point, so n - 2 gives n - 1 significant ones: for n
      // = 3, "%.1e" prints two. With n = 1 there is nothing shorter to try.
      snprintf(shorter, sizeof shorter, "%.*e", (int)n - 2, d);
      EXPECT_NE(strtod(shorter, nullptr), d) << texts[1] << " could be " << shorter;
    }
  }
}

std::string ftoa32(float x, uint8_t dec = '.', uint8_t grp = 0) {
  uint8_t out[64];
  uint32_t n = qv_buffer__ftoa32_custom(out, dec, grp, x);
  EXPECT_LE(n, 64u);
  return std::string((const char *)out, n);
}

std::string etoa32(float x) {
  uint8_t out[64];
  uint32_t n = qv_buffer__etoa32_custom(out, '.', 0, x);
  EXPECT_LE(n, 64u);
  return std::string((const char *)out, n);
}

// The digits need only tell a float from its float neighbours. 0.1f is "0.1" here, while the same
// value widened to double needs 0.10000000149011612.
TEST(NumberText, Float32ValuesWithTheirOwnShortestDigits) {
  struct Case {
    float x;
    const char *fixed, *scientific;
  } cases[] = {
      {0.1f, "0.1", "1.0E-1"},
      {0.3f, "0.3", "3.0E-1"},
      {-2.5f, "-2.5", "-2.5E0"},
      {16777216.0f, "16777216.0", "1.6777216E7"},
      {1e-20f, "0.00000000000000000001", "1.0E-20"},
      {FLT_MAX, "340282350000000000000000000000000000000.0", "3.4028235E38"},
      {FLT_TRUE_MIN, "0.000000000000000000000000000000000000000000001", "1.0E-45"},
      {-0.0f, "-0.0", "-0.0E0"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ftoa32(c.x), c.fixed);
    EXPECT_EQ(etoa32(c.x), c.scientific);
  }
  EXPECT_EQ(ftoa32(1234.5f, ',', '.'), "1.234,5");
  // Random f32 patterns: each text reads back as the same f32, no text of
  // one significant digit less would, and the double that the digits read
  // as narrows to the same f32.
  uint32_t x = 2463534242u;
  for (int i = 0; i < 20000; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    float f;
    memcpy(&f, &x, sizeof f);
    // The generator has already stepped, so skipping an infinity or NaN only means fewer than
    // 20000 values are checked.
    if (!std::isfinite(f)) continue;
    const std::string texts[] = {ftoa32(f), etoa32(f)};
    for (const std::string &t : texts) {
      ASSERT_EQ(strtof(t.c_str(), nullptr), f) << t;
    }
    const size_t n = significant_digits(texts[1]);
    EXPECT_EQ(significant_digits(texts[0]), n) << texts[0];
    if (n > 1) {
      char shorter[64];
      // Widening a float to double is exact, so printf rounds the float's own value.
      snprintf(shorter, sizeof shorter, "%.*e", (int)n - 2, (double)f);
      EXPECT_NE(strtof(shorter, nullptr), f) << texts[1] << " could be " << shorter;
    }
    const double wide = qv_buffer__f32_as_decimal(f);
    EXPECT_EQ((float)wide, f) << texts[1];
    // The result is the double nearest to the shortest decimal digits, not the exact widening of
    // f.
    EXPECT_EQ(wide, strtod(texts[1].c_str(), nullptr)) << texts[1];
  }
  EXPECT_EQ(qv_buffer__f32_as_decimal(0.1f), 0.1);
}

TEST(NumberText, GroupedIntegers) {
  // INT64_MIN is listed because its magnitude does not fit in int64_t, so negating it first would
  // overflow.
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
  // The sign is taken off so that the positions below count digits only.
  std::string in = digits[0] == '-' ? digits + 1 : digits, out;
  for (size_t i = 0; i < in.size(); i++) {
    // A separator goes in where the digits left are a multiple of three: for 1234567 before i = 1
    // (6 left) and i = 4 (3 left). The test i > 0 keeps one from leading a number of three or six
    // digits.
    if (grp != 0 && i > 0 && (in.size() - i) % 3 == 0) out += grp;
    out += in[i];
  }
  return (digits[0] == '-' ? "-" : "") + out;
}

TEST(NumberText, GroupedIntegersOfEveryLength) {
  // Powers of ten and their neighbours (every digit count and group
  // boundary), both signs, and a spread of other values.
  std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  // The last p is 10^17, so neither 10 * p - 1 nor the final step to 10^18 overflows.
  for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10) {
    // For p = 100 these are 99, 100, 101 and 999: both sides of a change in length, and the
    // largest number of that length.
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
    // Shifting by 0 to 63 bits spreads the values over all lengths. Without it nearly all would
    // have 18 or 19 digits.
    values.push_back((int64_t)(x >> (x % 64)));
  }
  for (int64_t v : values) {
    for (char grp : {'\0', ',', ' '}) EXPECT_EQ(add_int(v, (uint8_t)grp), grouped(v, grp)) << v;
    // The integer part of fixed notation is grouped the same way.
    if (v >= 0 && v < (1ll << 52)) {  // v + 0.5 exact
      // For v = 1234567 the text must be "1,234,567.5".
      EXPECT_EQ(ftoa((double)v + 0.5, '.', ','), grouped(v, ',') + ".5") << v;
    }
  }
}

}  // namespace
