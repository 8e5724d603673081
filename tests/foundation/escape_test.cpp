// The language's backslash escapes and the JSON string escapes.
#include <gtest/gtest.h>

#include <string>

#include "json_check.h"
#include "qv/buffer.h"
#include "qv/memory.h"
#include "tests/support/utf8_check.h"

namespace {

// Reads the result by its size, so NUL bytes survive, and copies it before the buffer is freed.
std::string escaped(const std::string &in, uint8_t quote = '"') {
  qv_buffer_t b{};
  qv_buffer__add_str_escaped_custom(&b, in.data(), (uint32_t)in.size(), quote);
  std::string s((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  return s;
}

std::string json_escaped(const std::string &in) {
  qv_buffer_t b{};
  qv_buffer__add_str_json_escaped(&b, in.data(), (uint32_t)in.size());
  std::string s((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  return s;
}

// Only the control characters with a letter of their own, the double quote and the backslash
// change; 0x01, NUL, 0x7f and non-ASCII bytes pass through. Strings holding a NUL are built with
// an explicit length, or the constructor would stop at it.
TEST(Escape, LanguageTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\a\b\t\n\v\f\r\x1b", "\\a\\b\\t\\n\\v\\f\\r\\e"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {std::string("\x01\x00\x7f\xc3\xa9", 5), std::string("\x01\x00\x7f\xc3\xa9", 5)},
      {"plain text", "plain text"},
  };
  for (const Case &c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

// The chosen quote is escaped in addition to the double quote and the backslash. Choosing the
// backslash itself adds nothing: its 3-byte input becomes 4 bytes, not more.
TEST(Escape, QuoteByte) {
  EXPECT_EQ(escaped("it's", '\''), "it\\'s");
  EXPECT_EQ(escaped("it's \"x\"", '\''), "it\\'s \\\"x\\\"");  // the double quote stays escaped
  EXPECT_EQ(escaped("a\\b", '\\'), "a\\\\b");               // not escaped twice
  EXPECT_EQ(escaped("tab\there", '\''), "tab\\there");
}

TEST(Escape, JsonStringContents) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\a\v\x1b", "\\u0007\\u000b\\u001b"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\"\\", "\\\"\\\\"},
      {"\x7f\xc3\xa9 ok", "\x7f\xc3\xa9 ok"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(json_escaped(c.in), c.want);
}

TEST(Escape, EveryByteGivesValidJson) {
  std::string all;
  // Stops at 127 because a lone byte from 0x80 up is not valid UTF-8 and would be replaced, so it
  // could not be read back.
  for (int i = 1; i < 128; i++) all += (char)i;
  all += '\0';
  std::string doc(1, '"');
  doc += json_escaped(all);
  doc += '"';
  EXPECT_TRUE(qv_test::is_valid_json(doc)) << doc;
  std::string back;
  // A valid document could still hold the wrong characters, so the text is decoded and compared.
  ASSERT_TRUE(qv_test::json_string_value(doc, &back));
  EXPECT_EQ(back, all);
}

// Invalid UTF-8 is written as U+FFFD, one for each byte that begins
// nothing and one for each sequence cut short (the lead byte and the
// continuation bytes that could still have completed it); valid sequences
// are copied as they are.
TEST(Escape, JsonStringsAreValidUtf8) {
  const std::string R = "\xef\xbf\xbd";
  // The number of R in want follows from which bytes can still continue a sequence. E2 82 could
  // have become a character, so both share one R. After ED only 80 to 9F may follow, so in ED A0
  // 80 each byte stands alone and gives its own R.
  struct Case {
    const char *what;
    std::string in, want;
  } cases[] = {
      {"lone continuation bytes", "\x80 a\xbf \x80\x80", R + " a" + R + " " + R + R},
      {"2-byte sequence cut short", "\xc3", R},
      {"2-byte sequence cut by a letter", "\xc3x", R + "x"},
      {"3-byte sequence cut short", "\xe2\x82", R},
      {"3-byte sequence cut by a quote", "\xe2\x82\"", R + "\\\""},
      {"4-byte sequences cut short", "\xf0\x9f\x98 \xf0\x9f \xf0", R + " " + R + " " + R},
      {"overlong 2-byte", "\xc0\xaf\xc1\xbf", R + R + R + R},
      {"overlong 3-byte", "\xe0\x80\xaf", R + R + R},
      {"overlong 4-byte", "\xf0\x80\x80\xaf", R + R + R + R},
      {"surrogates", "\xed\xa0\x80|\xed\xbf\xbf", R + R + R + "|" + R + R + R},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"bytes F5 to FF", "\xf5\xf8\xfc\xfe\xff", R + R + R + R + R},
      {"beside valid non-ASCII", "\xc3\xa9\xff\xe2\x82\xac\x80\xf0\x9f\x98\x80",
       "\xc3\xa9" + R + "\xe2\x82\xac" + R + "\xf0\x9f\x98\x80"},
      {"a lead byte after a cut sequence starts anew", "\xe2\xc3\xa9", R + "\xc3\xa9"},
      {"control bytes beside", "\n\xff\x01", "\\n" + R + "\\u0001"},
      {"valid limits", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
  };
  for (const Case &c : cases) {
    const std::string out = json_escaped(c.in);
    EXPECT_EQ(out, c.want) << c.what;
    EXPECT_TRUE(qv_test::is_valid_utf8(out)) << c.what;
    EXPECT_TRUE(qv_test::is_valid_json("\"" + out + "\"")) << c.what;
  }
}

// Every sequence of up to three bytes above 0x7f, and every 4-byte one
// that begins with a 4-byte lead: the output is valid UTF-8, and a valid
// input is written unchanged.
TEST(Escape, EveryShortSequenceGivesValidUtf8) {
  // Returns the reason for a failure, to which the loops add the bytes in hex. The exact
  // replacement text for invalid input is not compared here.
  auto check = [](const std::string &in) {
    const std::string out = json_escaped(in);
    if (!qv_test::is_valid_utf8(out)) return ::testing::AssertionFailure() << "invalid output";
    if (qv_test::is_valid_utf8(in) && out != in) return ::testing::AssertionFailure() << "valid input changed";
    return ::testing::AssertionSuccess();
  };
  std::string in;
  for (int a = 0x80; a < 0x100; a++) {
    // Starts one below the first continuation byte, so sequences cut by an ASCII byte are covered
    // as well.
    for (int b = 0x7f; b < 0x100; b++) {
      in = {(char)a, (char)b};
      ASSERT_TRUE(check(in)) << std::hex << a << " " << b;
      for (int c = 0x7f; c < 0x100; c++) {
        in = {(char)a, (char)b, (char)c};
        ASSERT_TRUE(check(in)) << std::hex << a << " " << b << " " << c;
        if (a < 0xf0 || a > 0xf7) continue;
        // A sample in place of all 129 values: both ends of the continuation range, the bytes just
        // outside it and a step in the middle.
        for (int d : {0x7f, 0x80, 0x8f, 0x90, 0xbf, 0xc0}) {
          in = {(char)a, (char)b, (char)c, (char)d};
          ASSERT_TRUE(check(in)) << std::hex << a << " " << b << " " << c << " " << d;
        }
      }
    }
  }
}

}  // namespace
