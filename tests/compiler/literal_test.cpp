// Number, character and constant literals: tags, payloads and the ops
// they compile to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/compiler/front_fixture.h"

using front_test::body_listing;
using front_test::Scanner;

namespace {

// Floats are compared by their bit patterns, so a result that is off by one unit in the last place
// fails.
uint64_t bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

// One input with its expected outcome. Tag and value matter only when ok is true. On failure rest
// is the whole text, because a refused literal must leave the scanner where it started.
struct NumberCase {
  const char *text;
  bool ok;
  uint32_t tag;
  uint64_t value;
  const char *rest;     // after a literal, or unchanged on failure
  uint32_t error_code;  // set by a failure
};

// The largest integer the reader accepts, 2^64 - 1. An integer literal fills all 64 bits, so
// values from 2^63 upward pass without a suffix, while a duration or time of that size is refused.
constexpr uint64_t kMax = ~0ull;

TEST(NumberLiteral, GrammarSuffixesAndValues) {
  // Some results are easy to misjudge. An integer with a negative exponent can stay an integer and
  // lose its fraction, as 15e-1 gives 1, while 25e-2 becomes the float 0.25. Durations round
  // halves away from zero: 2.5us is 3 and -2.5us is -3. The largest whole number of days is
  // 106751991, or 9223372022400000000 microseconds; one more day passes 2^63 - 1. The negative
  // side reaches exactly -2^63.
  const NumberCase cases[] = {
      {"1_000_000", true, QV_INT, 1000000, "", 0},
      {"1__0", true, QV_INT, 10, "", 0},
      {"_1", false, 0, 0, "_1", 0},
      {"1_", true, QV_INT, 1, "", 0},
      {"-5", true, QV_INT, (uint64_t)-5, "", 0},
      {"+5", true, QV_INT, 5, "", 0},
      {"-_5", false, 0, 0, "-_5", 0},
      {"1.5", true, QV_FLOAT, bits(1.5), "", 0},
      {"1.;", false, 0, 0, "1.;", QV_CERR_SYNTAX},
      {"5.x", false, 0, 0, "5.x", QV_CERR_SYNTAX},
      {"1..10", true, QV_INT, 1, "..10", 0},
      {".5", false, 0, 0, ".5", 0},
      {"-.5", false, 0, 0, "-.5", 0},
      {"+", false, 0, 0, "+", 0},
      {"2e3", true, QV_INT, 2000, "", 0},
      {"2E+3", true, QV_INT, 2000, "", 0},
      {"2.0e3", true, QV_FLOAT, bits(2000.0), "", 0},
      {"1e-2", true, QV_FLOAT, bits(0.01), "", 0},
      {"1500e-3", true, QV_INT, 1, "", 0},
      {"15e-1", true, QV_INT, 1, "", 0},
      {"25e-2", true, QV_FLOAT, bits(0.25), "", 0},
      {"1e", false, 0, 0, "1e", 0},
      {"1e+x", false, 0, 0, "1e+x", 0},
      {"1e30", false, 0, 0, "1e30", 0},
      {"1.0e30", true, QV_FLOAT, bits(1e30), "", 0},
      {"1.7976931348623157e308", true, QV_FLOAT, bits(1.7976931348623157e308), "", 0},
      {"1.8e308", false, 0, 0, "1.8e308", 0},
      {"1.5e400", false, 0, 0, "1.5e400", 0},
      {"-1.5e400", false, 0, 0, "-1.5e400", 0},
      {"1.0e400f", false, 0, 0, "1.0e400f", 0},
      {"1.0e99999", false, 0, 0, "1.0e99999", 0},
      {"0.0e99999", true, QV_FLOAT, bits(0.0), "", 0},
      {"1.0e-400", true, QV_FLOAT, bits(0.0), "", 0},
      {"12345678901234567890.5", true, QV_FLOAT, bits(12345678901234567890.5), "", 0},
      {"99999999999999999999.5", false, 0, 0, "99999999999999999999.5", 0},
      {"9.99999999999999999995e19", true, QV_FLOAT, bits(9.99999999999999999995e19), "", 0},
      // The nearest double, not one scaled in steps (those were an ulp or two off).
      {"756.9893215323611646e-116", true, QV_FLOAT, bits(756.9893215323611646e-116), "", 0},
      {"795.5055199874965867e52", true, QV_FLOAT, bits(795.5055199874965867e52), "", 0},
      {"35_7.608019191552304e-230", true, QV_FLOAT, bits(357.608019191552304e-230), "", 0},
      {"2.9358496903359661", true, QV_FLOAT, bits(2.9358496903359661), "", 0},
      {"6.847290357e-4", true, QV_FLOAT, bits(6.847290357e-4), "", 0},
      {"2.2250738585072014e-308", true, QV_FLOAT, bits(2.2250738585072014e-308), "", 0},
      {"4.9e-324", true, QV_FLOAT, bits(4.9e-324), "", 0},
      {"5ms", true, QV_DURATION, 5000, "", 0},
      {"7us", true, QV_DURATION, 7, "", 0},
      {"1.5s", true, QV_DURATION, 1500000, "", 0},
      {"-2.5us", true, QV_DURATION, (uint64_t)-3, "", 0},
      {"2.5us", true, QV_DURATION, 3, "", 0},
      {"0.0000005s", true, QV_DURATION, 1, "", 0},
      {"2min", true, QV_DURATION, 120000000, "", 0},
      {"2hour", true, QV_DURATION, 7200000000ull, "", 0},
      {"1day", true, QV_DURATION, 86400000000ull, "", 0},
      {"1week", true, QV_DURATION, 604800000000ull, "", 0},
      {"5_s", true, QV_DURATION, 5000000, "", 0},
      {"3f", true, QV_FLOAT, bits(3.0), "", 0},
      {"7float", true, QV_FLOAT, bits(7.0), "", 0},
      {"-1.25f", true, QV_FLOAT, bits(-1.25), "", 0},
      {"1700000000000000time", true, QV_TIME, 1700000000000000ull, "", 0},
      {"42geo", true, QV_GEO, 42, "", 0},
      {"1ti2d", true, QV_TI2D, 1, "", 0},
      {"2ti3d", true, QV_TI3D, 2, "", 0},
      {"3ti4d", true, QV_TI4D, 3, "", 0},
      {"4ti5d", true, QV_TI5D, 4, "", 0},
      {"5ti6d", true, QV_TI6D, 5, "", 0},
      {"6ti10d", true, QV_TI10D, 6, "", 0},
      {"7tf2d", true, QV_TF2D, 7, "", 0},
      {"8tf3d", true, QV_TF3D, 8, "", 0},
      {"-9tf4d", true, QV_TF4D, (uint64_t)-9, "", 0},
      {"1sec", false, 0, 0, "1sec", 0},
      {"5seconds", false, 0, 0, "5seconds", 0},
      {"3m", false, 0, 0, "3m", 0},
      {"12ab", false, 0, 0, "12ab", 0},
      {"5s_", true, QV_DURATION, 5000000, "_", 0},
      {"18446744073709551615", true, QV_INT, kMax, "", 0},
      {"9223372036854775808", true, QV_INT, 0x8000000000000000ull, "", 0},
      {"18446744073709551616", false, 0, 0, "18446744073709551616", 0},
      {"3 + 4", true, QV_INT, 3, " + 4", 0},
      // a duration or time holds a signed 64-bit count of microseconds
      {"9223372036854775807us", true, QV_DURATION, 0x7fffffffffffffffull, "", 0},
      {"-9223372036854775808us", true, QV_DURATION, 0x8000000000000000ull, "", 0},
      {"9223372036854775808us", false, 0, 0, "9223372036854775808us", 0},
      {"106751991day", true, QV_DURATION, 106751991ull * 86400000000ull, "", 0},
      {"106751992day", false, 0, 0, "106751992day", 0},
      {"-106751992day", false, 0, 0, "-106751992day", 0},
      {"15250285week", false, 0, 0, "15250285week", 0},
      {"9.3e18us", false, 0, 0, "9.3e18us", 0},
      {"9.2e18us", true, QV_DURATION, 9200000000000000000ull, "", 0},
      {"9223372036855s", false, 0, 0, "9223372036855s", 0},
      {"9223372036854775808time", false, 0, 0, "9223372036854775808time", 0},
      {"-9223372036854775808time", true, QV_TIME, 0x8000000000000000ull, "", 0},
  };
  for (const NumberCase &c : cases) {
    Scanner s(c.text);
    const bool ok = qv_compiler__read_number(s.ctx());
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(s.rest(), c.rest) << c.text;
    // Most refusals leave the code at 0. Only a point followed by neither a digit nor a second
    // point is a syntax error, as in "5.x"; "1..10" reads as 1 and leaves "..10".
    EXPECT_EQ(s.ctx()->error_code, c.error_code) << c.text;
    // Both must be true, since a wrong outcome is already reported and the literal fields would
    // then mean nothing.
    if (ok && c.ok) {
      EXPECT_EQ(s.ctx()->literal_tag, c.tag) << c.text;
      EXPECT_EQ(s.ctx()->literal_value, c.value) << c.text;
    }
  }
}

// A fraction of thousands of digits reads as the float its first digits
// give, not NaN; leading zeros still scale it down.
TEST(NumberLiteral, LongFractions) {
  struct Case {
    std::string text;
    double value;
  };
  // Digits past the precision of a double may round the result but must not break it: 1.999...
  // becomes 2.0. Forty zeros before 125 put the first digit in place 41, hence 1.25e-41. With five
  // thousand zeros the value is too small for a double and becomes 0.
  const Case cases[] = {
      {"1." + std::string(5000, '9'), 2.0},
      {"0." + std::string(5000, '3'), 1.0 / 3},
      {"2.5" + std::string(5000, '0'), 2.5},
      {"0." + std::string(40, '0') + "125" + std::string(5000, '0'), 1.25e-41},
      {"0." + std::string(5000, '0') + "1", 0.0},
  };
  for (const Case &c : cases) {
    Scanner s(c.text.c_str());
    // The text is cut to 50 characters, as a failure would otherwise print thousands of digits.
    ASSERT_TRUE(qv_compiler__read_number(s.ctx())) << c.text.substr(0, 50);
    EXPECT_EQ(s.ctx()->literal_tag, (uint32_t)QV_FLOAT);
    EXPECT_EQ(s.ctx()->literal_value, bits(c.value)) << c.text.substr(0, 50);
  }
}

TEST(CharLiteral, OneByteWithEscapes) {
  // Exactly one byte may stand between the quotes. A quote needs no backslash there, and an
  // unknown escape gives the character itself. A two-byte UTF-8 letter is refused, and the byte
  // 0xff must read as 255 and not as a sign-extended negative number.
  struct Case {
    const char *text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"'a'", true, 97},    {"'\\n'", true, 10},  {"'\\q'", true, 'q'}, {"'\\''", true, '\''},
      {"'''", true, '\''},  {"'ab'", false, 0},   {"''x", false, 0},     {"'a", false, 0},
      {"'", false, 0},      {"'\\", false, 0},    {"'\xC3\xA9'", false, 0}, {"\"a\"", false, 0},
      {"'\xff'", true, 0xff},
  };
  for (const auto &c : cases) {
    Scanner s(c.text);
    const bool ok = qv_compiler__char_literal(s.ctx());
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(s.ctx()->literal_tag, (uint32_t)QV_CHAR);
      EXPECT_EQ(s.ctx()->literal_value, c.value) << c.text;
      EXPECT_EQ(s.rest(), "");
    } else {
      // A refused literal consumes nothing, not even the opening quote.
      EXPECT_EQ(s.rest(), c.text);
    }
  }
}

TEST(Constant, CompilesToLoadConstPairs) {
  // Each constant takes an op and a value word, and its pop takes one more, so the statements
  // start three indices apart. The last statement guards the end of a keyword: nullable must be
  // read as one name and not as null with something after it. It loads in a single word, so its
  // pop follows directly at 23.
  EXPECT_EQ(body_listing("null; true; false; 'a'; -7; 2.5; 5ms; nullable;"),
            "1 load_const(null)\n"
            "3 pop 1\n"
            "4 load_const(bool) true\n"
            "6 pop 1\n"
            "7 load_const(bool) false\n"
            "9 pop 1\n"
            "10 load_const(char) 'a'\n"
            "12 pop 1\n"
            "13 load_const(i64) -7\n"
            "15 pop 1\n"
            "16 load_const(f64) 2.500000\n"
            "18 pop 1\n"
            "19 load_const(duration) 5000\n"
            "21 pop 1\n"
            "22 load_mvar @nullable\n"
            "23 pop 1\n"
            "24 call_end 0\n");
}

TEST(Constant, ValueWordsHoldThePayloadOnly) {
  front_test::Compiled c("fn f() { null; true; false; 'a'; }");
  ASSERT_TRUE(c.ok());
  // Points into the program owned by c, so it is valid only while c lives.
  const qv_program_op_t *w = c.program()->ops.words;
  const struct {
    uint32_t op;
    uint32_t tag;
    uint64_t value;
  } expect[] = {{1, QV_NULL, 0}, {4, QV_BOOL, 1}, {7, QV_BOOL, 0}, {10, QV_CHAR, 97}};
  // The op indices again lie three apart: op, value word, pop.
  for (const auto &e : expect) {
    EXPECT_EQ(w[e.op].opcode, (uint32_t)QV_OP_LOAD_CONST);
    EXPECT_EQ(w[e.op].arg, e.tag);
    // Compares all 64 bits. The listing looks only at the low byte of a bool, so stray higher bits
    // would still print as true there, and this test is the one to catch them.
    EXPECT_EQ(qv_program_op__raw(&w[e.op + 1]), e.value);
  }
}

}  // namespace
