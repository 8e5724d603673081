/*
 * Checks standard and URL-safe Base64 in both directions. Four helpers size a buffer with the
 * matching length function, run the conversion and cut the buffer to the returned count, so the
 * tests can compare plain strings. The tests then cover known vectors, length arithmetic, the two
 * characters in which the alphabets differ, incomplete or malformed input, and round trips.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/base64.h"

namespace {

std::string b64(const std::string &in) {
  // The length includes the terminator, and the '#' filling makes it visible whether the encoder
  // really wrote one.
  std::string out(qv_crypto__base64_encode_len(in.size()), '#');
  uint64_t n = qv_crypto__base64_encode(in.data(), in.size(), out.data());
  EXPECT_EQ(out[n], '\0');
  return out.substr(0, n);
}

std::string b64url(const std::string &in) {
  // The extra byte keeps out[n] inside the string even when the text fills the computed length.
  std::string out(qv_crypto__base64url_encode_len(in.size()) + 1, '#');
  uint64_t n = qv_crypto__base64url_encode(in.data(), in.size(), out.data());
  EXPECT_EQ(out[n], '#');  // no terminator
  return out.substr(0, n);
}

std::string unb64(const std::string &text) {
  // The length is an upper bound taken from the text size alone: "Zg==" reserves 3 bytes but
  // decodes to 1.
  std::string out(qv_crypto__base64_decode_len(text.size()), '\0');
  uint64_t n = qv_crypto__base64_decode(text.data(), text.size(), (uint8_t *)out.data());
  EXPECT_LE(n, out.size());
  return out.substr(0, n);
}

std::string unb64url(const std::string &text) {
  std::string out(qv_crypto__base64url_decode_len(text.size()), '\0');
  uint64_t n = qv_crypto__base64url_decode(text.data(), text.size(), (uint8_t *)out.data());
  EXPECT_LE(n, out.size());
  return out.substr(0, n);
}

// RFC 4648, section 10, with the unpadded URL-safe forms.
struct vector_t {
  const char *plain, *std, *url;
} k_vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648Vectors) {
  for (const auto &v : k_vectors) {
    EXPECT_EQ(b64(v.plain), v.std);
    EXPECT_EQ(unb64(v.std), v.plain);
    EXPECT_EQ(b64url(v.plain), v.url);
    EXPECT_EQ(unb64url(v.url), v.plain);
  }
}

// The standard encoder needs four characters per started group of three bytes plus the terminator,
// so 4 bytes take 2 * 4 + 1 = 9.
TEST(Base64, Lengths) {
  EXPECT_EQ(qv_crypto__base64_encode_len(0), 1u);
  EXPECT_EQ(qv_crypto__base64_encode_len(1), 5u);
  EXPECT_EQ(qv_crypto__base64_encode_len(3), 5u);
  EXPECT_EQ(qv_crypto__base64_encode_len(4), 9u);
  EXPECT_EQ(qv_crypto__base64_decode_len(8), 6u);
  EXPECT_EQ(qv_crypto__base64_decode_len(7), 5u);
  EXPECT_EQ(qv_crypto__base64url_encode_len(2), 4u);
  EXPECT_EQ(qv_crypto__base64url_decode_len(5), 6u);
  EXPECT_EQ(qv_crypto__base64url_decode_len(0), 0u);
}

TEST(Base64, AlphabetEdges) {
  // These bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(b64(bytes), "+/+/");
  EXPECT_EQ(b64url(bytes), "-_-_");
  EXPECT_EQ(b64url("\xfb\xff"), "-_8");
  // The URL-safe decoder reads "/" as "_".
  EXPECT_EQ(unb64url("-/-/"), bytes);
  EXPECT_EQ(unb64url("-_-_"), bytes);
}

TEST(Base64, StandardDecodingOfPartialAndPaddedGroups) {
  // A final group of fewer than four characters gives nothing.
  EXPECT_EQ(unb64("Zm9vYg"), "foo");
  EXPECT_EQ(unb64("Zm9vY"), "foo");
  // "=" ends its group, decoding goes on with the next one.
  EXPECT_EQ(unb64("Zg==Zm9v"), "ffoo");
  // Characters outside the alphabet read as 0: never a failure.
  EXPECT_EQ(unb64("!!!!"), std::string(3, '\0'));
}

// One leftover character carries 6 bits, too few for a byte; two carry 12 and give one byte, three
// carry 18 and give two.
TEST(Base64, UrlDecodingOfLeftovers) {
  EXPECT_EQ(unb64url("Zm9vY"), "foo");  // one leftover character: nothing
  EXPECT_EQ(unb64url("Zm9vYg"), "foob");
  EXPECT_EQ(unb64url("Zm9vYmE"), "fooba");
}

TEST(Base64, RandomRoundTrips) {
  std::mt19937 rng(9);
  for (size_t n = 0; n < 200; n++) {
    std::string bytes(n, '\0');
    for (auto &c : bytes) c = (char)rng();
    std::string s = b64(bytes), u = b64url(bytes);
    EXPECT_EQ(s.size(), 4 * ((n + 2) / 3));
    // Without padding, a remainder of r bytes takes r + 1 characters: n = 4 gives 4 + 2 = 6,
    // against 8 in the standard form.
    EXPECT_EQ(u.size(), 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1));
    EXPECT_EQ(unb64(s), bytes);
    EXPECT_EQ(unb64url(u), bytes);
  }
}

}  // namespace
