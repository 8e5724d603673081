/*
 * Pins down the results of the byte and text helpers from foundation/bytes.h: comparison, hex
 * conversion, space trimming and decimal parsing. Each test calls a helper on small literal inputs
 * and checks the return value and whatever was written through pointers. The trim and parse
 * helpers take the length by pointer and overwrite it, so it is set again before each call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"

namespace {

TEST(ConstTimeMemEqual, Results) {
  std::vector<uint8_t> a(100), b(100);
  for (int i = 0; i < 100; i++) a[i] = b[i] = (uint8_t)(i * 7);
  EXPECT_EQ(qv_common__consttime_memequal(a.data(), b.data(), 100), 1);
  // Differing only in the top bit of the last byte shows that the whole length and all eight bits
  // count.
  b[99] ^= 0x80;
  EXPECT_EQ(qv_common__consttime_memequal(a.data(), b.data(), 100), 0);
  // The same XOR again restores the byte, so the next check sees a difference in byte 0 alone.
  b[99] ^= 0x80;
  b[0] ^= 1;
  EXPECT_EQ(qv_common__consttime_memequal(a.data(), b.data(), 100), 0);
  EXPECT_EQ(qv_common__consttime_memequal(a.data(), b.data(), 0), 1);
}

TEST(Hex, BothDirections) {
  const uint8_t bytes[] = {0x00, 0xff, 0x1a};
  char text[7] = "######";
  EXPECT_EQ(qv_common__bin2hex_len(3), 6u);
  qv_common__bin2hex(text, bytes, 3);
  EXPECT_EQ(std::string(text, 6), "00ff1a");
  uint8_t back[3] = {};
  EXPECT_EQ(qv_common__hex2bin_len(6), 3u);
  EXPECT_EQ(qv_common__hex2bin(back, "00FF1a", 6), 1);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(bytes, bytes + 3));
}

TEST(Hex, BadCharactersAndOddLength) {
  uint8_t out[2] = {0x11, 0x11};
  // The high digit acts as all ones shifted up four bits, giving 0xf0 | 5 = 0xf5; unshifted in the
  // low place it swamps the other digit, hence 0xff below.
  qv_common__hex2bin(out, "g5", 2);  // bad high character
  EXPECT_EQ(out[0], 0xf5);
  qv_common__hex2bin(out, "5g", 2);  // bad low character
  EXPECT_EQ(out[0], 0xff);
  EXPECT_EQ(qv_common__hex2bin_len(5), 2u);
  out[1] = 0x11;
  qv_common__hex2bin(out, "abc", 3);  // the odd trailing character is ignored
  EXPECT_EQ(out[0], 0xab);
  EXPECT_EQ(out[1], 0x11);
}

TEST(StrTrim, SpacesOnly) {
  const char *text = "  ab c  ";
  const char *p = text;
  uint32_t len = 8;
  qv_common__str_trim(&p, &len);
  EXPECT_EQ(std::string(p, len), "ab c");
  EXPECT_EQ(p, text + 2);

  const char *blank = "   ";
  p = blank;
  len = 3;
  qv_common__str_trim(&p, &len);
  EXPECT_EQ(len, 0u);
  // An all-blank text leaves the pointer at its end, not its start.
  EXPECT_EQ(p, blank + 3);

  const char *tab = "\tx";
  p = tab;
  len = 2;
  qv_common__str_trim(&p, &len);  // only the space character is a blank
  EXPECT_EQ(len, 2u);
}

TEST(ParseNumber, Unsigned) {
  struct {
    const char *text;
    uint64_t value;
    uint32_t digits;
  } cases[] = {
      {"123x", 123, 3}, {"x1", 0, 0}, {"", 0, 0}, {"007", 7, 3},
      {"18446744073709551615", 18446744073709551615ULL, 20},
      {"18446744073709551616", 0, 20},  // wraps
  };
  for (const auto &c : cases) {
    uint32_t len = (uint32_t)strlen(c.text);
    EXPECT_EQ(qv_common__parse_number(c.text, &len), c.value) << c.text;
    EXPECT_EQ(len, c.digits) << c.text;
  }
  // Stops at the given length even when digits follow.
  uint32_t len = 2;
  EXPECT_EQ(qv_common__parse_number("12345", &len), 12u);
}

TEST(ParseNumber, Signed) {
  struct {
    const char *text;
    int64_t value;
    uint32_t digits;
  } cases[] = {
      {"-42", -42, 2}, {"42", 42, 2}, {"-", 0, 0}, {"", 0, 0}, {"-x", 0, 0}, {"-9223372036854775808", INT64_MIN, 19},
  };
  for (const auto &c : cases) {
    uint32_t len = (uint32_t)strlen(c.text);
    EXPECT_EQ(qv_common__parse_sign_number(c.text, &len), c.value) << c.text;
    // The count leaves out the minus sign: "-42" gives 2, and a lone "-" gives 0.
    EXPECT_EQ(len, c.digits) << c.text;
  }
}

}  // namespace
