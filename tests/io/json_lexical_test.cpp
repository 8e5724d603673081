// The lexical steps of the JSON reader: blanks and comments, literals,
// numbers (the int64 edges, exponents, the dialect's leading '+'), strings
// with their escapes and \u surrogate pairs.
#include <cfloat>
#include <limits>

#include "tests/io/json_fixture.h"

using namespace json_test;

namespace {

// ---- blanks ----

struct BlankCase {
  // Held as std::string because some rows contain NUL bytes and are built with an explicit length;
  // the reader is given data() and size(), so such input is not cut short at the NUL.
  std::string text;
  size_t stop;  // where skipping stops
};

TEST(JsonBlanks, SkippingStopsAtTheFirstToken) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const BlankCase cases[] = {
      {"", 0},
      {" \t\r\n x", 5},
      {"// line\nx", 8},
      {"// to the end", 13},
      {"/* a\n b */x", 10},
      {"/**/x", 4},
      {"/*/ still comment */x", 20},  // the opening star does not close
      {"/* unclosed", 11},
      {"/x", 0},  // a slash before another byte is a token
      {"  /", 3},  // a last slash is consumed
      {"\xc2\xa0x", 2},
      {"\xc2x", 0},  // 0xC2 without 0xA0 is an ordinary byte
      {"\xc2", 0},
      {std::string(" \0 ", 3), 1},  // NUL stops
      {std::string("/* a \0 */x", 10), 5},  // also inside a comment
      {std::string("// a \0\nx", 8), 5},
      {"/* \xc2\xa0 */ // \xc2\xa0\n\xc2\xa0 x", 18},
  };
  for (const BlankCase &c : cases) {
    qv_json_state_t s;
    qv_json__init(&s, M.m, c.text.data(), c.text.size());
    qv_json__skip_blanks(&s);
    EXPECT_EQ((size_t)(s.cursor - s.start), c.stop) << "input: " << c.text;
    // Each row has its own state, so finish pairs with the init of the same pass.
    qv_json__finish(&s);
  }
}

TEST(JsonBlanks, CommentsAndNoBreakSpacesBetweenTokens) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  Parsed p(M.m, "/* head */ [ 1 // one\n , /* two */ 2 \xc2\xa0, 3 /* tail\n*/ ] // end");
  ASSERT_TRUE(p.ok) << p.report;
  ASSERT_NE(p.array(), nullptr);
  // Checked as fatal because cells[2] is read next and exists only if three elements were parsed.
  ASSERT_EQ(p.array()->size, 3u);
  EXPECT_EQ(p.array()->cells[2].payload, 3u);
}

// ---- literals ----

TEST(JsonLiterals, MatchNeedsADelimiterAfterTheWord) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  struct Case {
    const char *text;
    bool ok;
    // A refused word is expected as tag 0 with value 0. The number table writes the same pair as
    // QV_NULL with 0, so only ok tells a "null" that was read from a failure.
    uint32_t tag;
    uint64_t value;
  } cases[] = {
      {"null", true, QV_NULL, 0},  {"true", true, QV_BOOL, 1},   {"false", true, QV_BOOL, 0},
      {" true ", true, QV_BOOL, 1}, {"true,", true, QV_BOOL, 1}, {"nullable", false, 0, 0},
      {"true_", false, 0, 0},      {"false1", false, 0, 0},     {"True", false, 0, 0},
      {"nul", false, 0, 0},        {"tru", false, 0, 0},
  };
  for (const auto &c : cases) {
    // AtStart reads one value and lets other bytes follow it, which is why "true," passes with its
    // comma.
    Parsed p(M.m, c.text, Parsed::AtStart{});
    EXPECT_EQ(p.ok, c.ok) << c.text;
    EXPECT_EQ(p.tag, c.tag) << c.text;
    EXPECT_EQ(p.value, c.value) << c.text;
  }
}

TEST(JsonLiterals, AFailedMatchLeavesTheCursor) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const char text[] = "  \"_typed\"";
  qv_json_state_t s;
  qv_json__init(&s, M.m, text, strlen(text));
  // The length counts the opening quote: the 6 bytes do match the text, and only the delimiter
  // rule refuses them. The cursor ends at 2, past the blanks but still on the quote, so another
  // word can be tried from there.
  EXPECT_FALSE(qv_json__match_literal(&s, "\"_type", 6));  // followed by 'd'
  EXPECT_EQ(s.cursor - s.start, 2);
  EXPECT_TRUE(qv_json__match_literal(&s, "\"_typed\"", 8));
  EXPECT_EQ(s.cursor, s.end);
  qv_json__finish(&s);
}

// ---- numbers ----

struct NumberCase {
  const char *text;
  bool ok;
  uint32_t tag;
  // The payload as raw 64 bits: two's complement for an int, the bit pattern for a double.
  // Comparing bits keeps -0.0 apart from 0.0, which == on doubles would not.
  uint64_t bits;
};

NumberCase Int(const char *t, int64_t v) { return {t, true, QV_INT, (uint64_t)v}; }
NumberCase Float(const char *t, double v) { return {t, true, QV_FLOAT, f64(v)}; }
NumberCase Bad(const char *t) { return {t, false, QV_NULL, 0}; }

// A number without fraction or exponent is an int and must fit int64; "9223372036854775808" is
// refused, while the same digits with ".0" are a float. Floats have no such limit: too large gives
// infinity, too small gives 0. A signed exponent may lack digits ("1e-" is 1.0), an unsigned one
// may not ("1e" fails).
TEST(JsonNumbers, Table) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const NumberCase cases[] = {
      Int("42", 42),
      Int("42 ", 42),
      Int("+7", 7),
      Int("-0", 0),
      Int("007", 7),
      Int("- ", 0),  // a lone sign before a delimiter reads as 0
      Int("+,", 0),
      Int("9223372036854775807", INT64_MAX),
      Int("-9223372036854775808", INT64_MIN),
      Float("1.5", 1.5),
      Float(".5", 0.5),
      Float("-.5", -0.5),
      Float("1E3", 1000.0),
      Float("1e3", 1000.0),
      Float("2e-3", 0.002),
      Float("1e-", 1.0),  // an exponent sign without digits: exponent 0
      Float("1e+", 1.0),
      Float("1e+5", 1e5),  // as other writers put exponents (Python: 1e+16)
      Float("1E+16", 1e16),
      Float("-2.5e+3", -2500.0),
      Float("1.7976931348623157e+308", DBL_MAX),
      Float("5e-324", 5e-324),
      Float("0.1", 0.1),
      Float("-0.0", -0.0),
      Float("1.7976931348623157e308", DBL_MAX),
      Float("4.9e-324", 4.9e-324),
      Float("123456789012345678901234567890.0", 1.2345678901234568e29),
      Float("1e400", INFINITY),
      Float("-1e400", -INFINITY),
      Float("1e-400", 0.0),
      Float("0.000000000000000000000000000001e-400", 0.0),
      Float("1e99999999999999999999999999", INFINITY),
      Float("0e99999999999999999999999999", 0.0),
      Float("9223372036854775808.0", 9223372036854775808.0),
      Float("1.0000000000000000000000000000000000000000000000001", 1.0),
      Bad("9223372036854775808"),  // beyond int64: refused, not wrapped
      Bad("-9223372036854775809"),
      Bad("18446744073709551616"),
      Bad("99999999999999999999999"),
      Bad("1e+x"),
      Bad("1e*5"),
      Bad("1e"),
      Bad("1ex"),
      Bad("1e-x"),
      Bad("5."),
      Bad("5.x"),
      Bad("."),
      Bad("+"),  // a sign as the last byte
      Bad("-"),
      Bad("-x"),
      Bad("42x"),
      Bad("0x10"),
      Bad("1.5e3e"),
      Bad(""),
      Bad("e5"),
  };
  for (const NumberCase &c : cases) {
    Parsed p(M.m, c.text, Parsed::AtStart{});
    EXPECT_EQ(p.ok, c.ok) << c.text << " " << p.report;
    EXPECT_EQ(p.tag, c.tag) << c.text;
    EXPECT_EQ(p.value, c.bits) << c.text << " read as " << p.f();
  }
}

TEST(JsonNumbers, UnderscoreMayFollowANumber) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  Parsed p(M.m, "42_", Parsed::AtStart{});
  ASSERT_TRUE(p.ok);
  // The underscore ends a number but not a word: "42_" gives 42, while "true_" is refused in the
  // literal table.
  EXPECT_EQ(p.value, 42u);
}

TEST(JsonNumbers, AFailedNumberGivesTheCursorBack) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const char text[] = "  12e*3";
  qv_json_state_t s;
  qv_json__init(&s, M.m, text, strlen(text));
  EXPECT_FALSE(qv_json__read_number(&s));
  // The digits 1 and 2 were already consumed when '*' made the exponent fail; the cursor returns
  // to the first digit at offset 2, not to the blanks before it.
  EXPECT_EQ(s.cursor - s.start, 2);
  EXPECT_EQ(s.tag, 0u);
  qv_json__finish(&s);
  // "1e" between brackets: the number fails and the Array finds no ']'
  Parsed p(M.m, "[1e]");
  EXPECT_FALSE(p.ok);
}

TEST(JsonNumbers, LoneSignInsideAnArrayIsZero) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // Here ',' and ']' are the delimiters that let a bare sign count as 0; a sign that is the last
  // byte of the input fails instead.
  Parsed p(M.m, "[-,+]");
  ASSERT_TRUE(p.ok) << p.report;
  ASSERT_EQ(p.array()->size, 2u);
  EXPECT_EQ(p.array()->cells[0].tag, (uint32_t)QV_INT);
  EXPECT_EQ(p.array()->cells[0].payload, 0u);
  EXPECT_EQ(p.array()->cells[1].payload, 0u);
}

// ---- strings ----

struct StringCase {
  std::string text;
  bool ok;
  std::string bytes;
};

TEST(JsonStrings, EscapesAndSurrogates) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const StringCase cases[] = {
      {"\"\"", true, ""},
      {"\"abc\"", true, "abc"},
      {"\"\\a\\b\\f\\n\\r\\t\\v\"", true, "\a\b\f\n\r\t\v"},
      {"\"\\\"\\\\\\/\"", true, "\"\\/"},
      {"\"\\e\"", true, "e"},
      {"\"\\q\"", true, "q"},
      {"\"a\\u00e9\"", true, "a\xc3\xa9"},
      {"\"\\u00E9\"", true, "\xc3\xa9"},
      {"\"\\u0041\\u0000z\"", true, std::string("A\0z", 3)},
      {"\"\\u001b\"", true, "\x1b"},
      {"\"\\u20ac\"", true, "\xe2\x82\xac"},
      {"\"\\ud83d\\ude00\"", true, "\xf0\x9f\x98\x80"},
      {"\"\\uD834\\uDD1E\"", true, "\xf0\x9d\x84\x9e"},
      {"\"\\udbff\\udfff\"", true, "\xf4\x8f\xbf\xbf"},
      {"\"\xc3\xa9 raw \x01 bytes\"", true, "\xc3\xa9 raw \x01 bytes"},
      {"\"\xff\xfe\"", true, "\xff\xfe"},  // bytes pass unchecked
      {"\"\\ud83d\"", false, ""},          // lone high surrogate
      {"\"\\ud83dx\"", false, ""},
      {"\"\\ud83d\\u0041\"", false, ""},  // high surrogate, then no low one
      {"\"\\ud83d\\ud83d\"", false, ""},
      {"\"\\ude00\"", false, ""},  // lone low surrogate
      {"\"\\u12\"", false, ""},
      {"\"\\u12", false, ""},
      {"\"\\uzzzz\"", false, ""},
      {"\"abc", false, ""},
      {"\"ab\\", false, ""},
      {"\"ab\\\"", false, ""},
      {"\"", false, ""},
  };
  for (const StringCase &c : cases) {
    Parsed p(M.m, c.text);
    EXPECT_EQ(p.ok, c.ok) << c.text << " " << p.report;
    if (c.ok) {
      EXPECT_EQ(p.str(), c.bytes) << c.text;
    }
  }
}

TEST(JsonStrings, AFailedStringGivesTheCursorBackToTheQuote) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const char text[] = " \"abc";
  qv_json_state_t s;
  qv_json__init(&s, M.m, text, strlen(text));
  EXPECT_FALSE(qv_json__read_string(&s));
  // Offset 1 is the quote: the blank stays skipped, but the scan over abc to the missing end is
  // undone.
  EXPECT_EQ(s.cursor - s.start, 1);
  qv_json__finish(&s);
}

TEST(JsonStrings, ProgramSymbolsAreSharedNotCopied) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const uint32_t id = M.w.symbol("Point");
  ASSERT_NE(id, 0u);
  Parsed p(M.m, "\"Point\"");
  ASSERT_TRUE(p.is_string());
  // Equal addresses, not just equal text, show that the reader returned the program's own symbol
  // object.
  EXPECT_EQ(p.obj(), &qv_program__get_symbol(&M.w.p, id)->header);
  EXPECT_TRUE(qv_object__owned_by_program(p.obj()));
  Parsed q(M.m, "\"not a symbol of the program\"");
  ASSERT_TRUE(q.is_string());
  // Text that is no symbol becomes a new String with no owner and one reference, the one that goes
  // with the parsed value.
  EXPECT_EQ(q.obj()->owner, nullptr);
  EXPECT_EQ(q.obj()->refcount, 1u);
}

TEST(JsonStrings, TheBufferIsReusedAcrossStrings) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The long string comes first on purpose: if its length or bytes stayed in the buffer, "b" and
  // "cc" would come back with a tail of 'a'.
  const std::string text = "[\"" + std::string(1000, 'a') + "\",\"b\",\"cc\"]";
  Parsed p(M.m, text);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.array()->size, 3u);
  EXPECT_EQ(string_text(p.array()->cells[0].payload).size(), 1000u);
  EXPECT_EQ(string_text(p.array()->cells[1].payload), "b");
  EXPECT_EQ(string_text(p.array()->cells[2].payload), "cc");
}

// ---- node references ----

TEST(JsonRefHex, SixteenLowerCaseDigitsLittleEndian) {
  // The digits are bytes with the lowest first: "0100000000000000" is 1, and "efcdab8967452301" is
  // 0x0123456789abcdef. Both quotes belong to the form, so a missing closing quote fails like a
  // wrong digit count does.
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  struct Case {
    const char *text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"\"0100000000000000\"", true, 1},
      {"\"efcdab8967452301\"", true, 0x0123456789abcdefull},
      {"\"ffffffffffffffff\"", true, UINT64_MAX},
      {"\"EFCDAB8967452301\"", false, 0},
      {"\"0100000000000\"", false, 0},
      {"\"010000000000000000\"", false, 0},
      {"\"01000000000000g0\"", false, 0},
      {"\"0100000000000000", false, 0},
  };
  for (const auto &c : cases) {
    qv_json_state_t s;
    qv_json__init(&s, M.m, c.text, strlen(c.text));
    EXPECT_EQ(qv_json__read_ref_hex(&s), c.ok) << c.text;
    // The value is looked at only after success; what a failed read leaves in s.value is not part
    // of the contract tested here.
    if (c.ok) {
      EXPECT_EQ(s.value, c.value) << c.text;
    }
    qv_json__finish(&s);
  }
}

}  // namespace
