// The language's backslash escapes and the JSON string escapes.
#include <gtest/gtest.h>

#include <string>

#include "json_check.h"
#include "qv/buffer.h"
#include "qv/memory.h"

namespace {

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
  for (int i = 1; i < 128; i++) all += (char)i;
  all += '\0';
  std::string doc(1, '"');
  doc += json_escaped(all);
  doc += '"';
  EXPECT_TRUE(qv_test::is_valid_json(doc)) << doc;
  std::string back;
  ASSERT_TRUE(qv_test::json_string_value(doc, &back));
  EXPECT_EQ(back, all);
}

}  // namespace
