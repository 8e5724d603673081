// Session tokens: payload text, signing and the checks of a token text.
#include <gtest/gtest.h>

#include <string>

#include "foundation/base64.h"
#include "foundation/hmac.h"
#include "lib/runtime/token.h"
#include "qv/memory.h"

namespace {

// Checks session tokens from payload text to verdict: a token is written as a bracketed list of
// four numbers, encoded, signed with a key, and read back. The small helpers own the buffers the
// library calls fill, so tests handle plain strings. Current time is always passed in, so no
// result depends on the clock. Round trips show that issuing and verifying agree, while a fixed
// text and a separately built signature pin the format itself.
struct Key {
  uint8_t bytes[QV_TOKEN_KEY_SIZE];
  explicit Key(uint8_t first) {
    // Consecutive bytes, wrapping at 256, so keys with different first values differ in every
    // byte.
    for (uint32_t i = 0; i < QV_TOKEN_KEY_SIZE; i++) bytes[i] = (uint8_t)(first + i);
  }
};

struct Buf {
  qv_buffer_t b{};
  ~Buf() { qv_free_tls(b.data, b.capacity); }
  // Copies the bytes out, so the string outlives the buffer that the destructor frees.
  std::string str() const { return std::string((const char *)b.data, b.size); }
};

std::string payload(const qv_token_t &t) {
  Buf b;
  qv_token__to_json(&t, &b.b);
  return b.str();
}

std::string issue(const qv_token_t &t, const Key &k) {
  Buf b;
  qv_token__issue(&t, k.bytes, &b.b);
  return b.str();
}

bool verify(const std::string &text, const Key &k, int64_t now, qv_token_t *out) {
  Buf scratch;
  return qv_token__verify(out, text.data(), text.size(), k.bytes, &scratch.b, now);
}

constexpr int64_t kNow = 1800000000;  // past 2038's 32-bit limit is tested apart

TEST(TokenPayload, WritesSignedNumbersAndParsesThemBack) {
  // Flags and checksum are unsigned here but written as signed: the top bit alone reads
  // -9223372036854775808, and all ones read -1.
  const qv_token_t t{7, 1900000000, 0x8000000000000000ull, 0xffffffffffffffffull};
  EXPECT_EQ(payload(t), "[7,1900000000,-9223372036854775808,-1]");
  qv_token_t back{};
  const std::string p = payload(t);
  ASSERT_TRUE(qv_token__from_json(&back, p.data(), p.size()));
  EXPECT_EQ(back.user, 7u);
  EXPECT_EQ(back.expiry, 1900000000);
  EXPECT_EQ(back.flags, 0x8000000000000000ull);
  EXPECT_EQ(back.checksum, 0xffffffffffffffffull);
}

TEST(TokenPayload, ExpiryIsSixtyFourBits) {
  // Above 2147483647, so a signed 32-bit expiry would turn negative.
  const qv_token_t t{2, 4102444800, 4, 9};  // 2100-01-01
  const std::string p = payload(t);
  EXPECT_EQ(p, "[2,4102444800,4,9]");
  qv_token_t back{};
  ASSERT_TRUE(qv_token__from_json(&back, p.data(), p.size()));
  EXPECT_EQ(back.expiry, 4102444800);
}

TEST(TokenPayload, Refusals) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"[1,2,3,4]", true},
      {"", true},                    // nothing stored
      {"[1,2", true},                // fewer fields: the rest keep their values
      {"[1, 2,3,4]", false},         // blank after a comma
      {"[1,2,3,4] ", false},         // anything after the closing bracket
      {"[1,2,3,4,5]", false},        // a fifth field
      {"[1,2]3,4]", false},          // "]" elsewhere
      {"[[1,2,3,4]", false},
      {"x[1,2,3,4]", false},
      {"[1,2,3,4x]", false},
      {"[4294967296,2,3,4]", false},  // user past 32 bits
      {"[1,9223372036854775808,3,4]", false},  // expiry past int64
      {"[1,-9223372036854775808,3,4]", true},
      {"[1,2,18446744073709551616,4]", false},  // past 64 bits
  };
  for (const Case &c : cases) {
    // Four distinct starting values, set afresh for each case, make a field that was overwritten
    // easy to tell from one left alone.
    qv_token_t t{11, 12, 13, 14};
    EXPECT_EQ(qv_token__from_json(&t, c.text, strlen(c.text)), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(t.user, 11u) << c.text;  // a failed parse changes nothing
      EXPECT_EQ(t.checksum, 14u) << c.text;
    }
  }
  qv_token_t t{11, 12, 13, 14};
  // A number is stored once its delimiter is seen: the comma closes 1, but the text ends right
  // after 2, so expiry stays 12.
  ASSERT_TRUE(qv_token__from_json(&t, "[1,2", 4));
  EXPECT_EQ(t.user, 1u);
  EXPECT_EQ(t.expiry, 12);
  EXPECT_EQ(t.flags, 13u);
}

TEST(TokenText, KnownAnswer) {
  // The text computed apart with a standard HMAC-SHA256 and base64url.
  const Key k(0);
  // A fixed answer catches a format change made alike in issuing and verifying, which a round trip
  // would pass.
  const qv_token_t t{7, 1900000000, 0x8000000000000000ull, 0xffffffffffffffffull};
  EXPECT_EQ(issue(t, k),
            "WzcsMTkwMDAwMDAwMCwtOTIyMzM3MjAzNjg1NDc3NTgwOCwtMV0.EJkiP27rbyKro9GKygJ0-jlIC-3YnkMh6G-JVgkZKKg");
}

TEST(TokenText, RoundTripAndAppend) {
  const Key k(3);
  const qv_token_t t{5, kNow + 60, 0x2c, 0x1234};
  Buf b;
  // Issuing must append after these eight characters and sign only its own text, since the part
  // from offset 8 verifies alone.
  qv_buffer__add_cstr(&b.b, "quivane=");
  qv_token__issue(&t, k.bytes, &b.b);
  const std::string text = b.str();
  ASSERT_EQ(text.rfind("quivane=", 0), 0u);
  qv_token_t back{};
  ASSERT_TRUE(verify(text.substr(8), k, kNow, &back));
  EXPECT_EQ(back.user, 5u);
  EXPECT_EQ(back.expiry, kNow + 60);
  EXPECT_EQ(back.flags, 0x2cu);
  EXPECT_EQ(back.checksum, 0x1234u);
}

// The 32 MAC bytes take 43 characters, 258 bits for 256, so the last character has two spare bits;
// a changed one must be refused even if only those differ.
TEST(TokenText, EveryTamperedByteIsRefused) {
  const Key k(9);
  const std::string text = issue(qv_token_t{5, kNow + 60, 0x2c, 0x1234}, k);
  for (size_t i = 0; i < text.size(); i++) {
    for (char c : {'A', 'z', '0', '-', '_', '.'}) {
      if (text[i] == c) continue;
      std::string bad = text;
      bad[i] = c;
      qv_token_t t{};
      EXPECT_FALSE(verify(bad, k, kNow, &t)) << "byte " << i << " -> " << c;
    }
  }
}

TEST(TokenText, Refusals) {
  const Key k(9), other(10);
  const std::string text = issue(qv_token_t{5, kNow + 60, 0x2c, 0x1234}, k);
  qv_token_t t{};
  EXPECT_FALSE(verify(text, other, kNow, &t));                   // wrong key
  EXPECT_FALSE(verify(text + "A", k, kNow, &t));                 // MAC one character longer
  EXPECT_FALSE(verify(text.substr(0, text.size() - 1), k, kNow, &t));  // one shorter
  EXPECT_FALSE(verify(text.substr(0, text.find('.')), k, kNow, &t));   // no dot
  EXPECT_FALSE(verify(text, k, kNow + 60, &t));                  // expiry equals now
  EXPECT_FALSE(verify(text, k, kNow + 61, &t));                  // expired
  // One second before expiry the unchanged text passes, so the refusals above come from what each
  // call altered.
  EXPECT_TRUE(verify(text, k, kNow + 59, &t));
}

// A payload signed with the right key, as a forger who had the key would.
std::string sign(const std::string &payload_text, const Key &k) {
  // Payload texts must stay short: 192 bytes already encode to 256 characters.
  char first[256], mac_text[64];
  const uint64_t n = qv_crypto__base64url_encode(payload_text.data(), payload_text.size(), first);
  qv_crypto_hmac_sha256_t work;
  uint8_t mac[32];
  // The MAC covers the encoded text, not the raw payload, so encoding comes first.
  qv_crypto_hmac_sha256(&work, mac, k.bytes, sizeof k.bytes, first, n);
  const uint64_t m = qv_crypto__base64url_encode(mac, sizeof mac, mac_text);
  return std::string(first, n) + "." + std::string(mac_text, m);
}

TEST(TokenText, SignedPayloadsThatDoNotParseAreRefused) {
  const Key k(4);
  qv_token_t t{};
  // Shows that the signature built here is accepted, so the refusals below are due to the payload.
  EXPECT_TRUE(verify(sign("[5,9999999999,1,1]", k), k, kNow, &t));
  EXPECT_EQ(t.user, 5u);
  EXPECT_FALSE(verify(sign("[5, 9999999999,1,1]", k), k, kNow, &t));
  EXPECT_FALSE(verify(sign("[5,9999999999,1,1,]", k), k, kNow, &t));
  // Replaces the future expiry stored by the accepted call, because an empty payload stores no
  // field of its own.
  t = qv_token_t{0, QV_TOKEN_ANONYMOUS_EXPIRY, 1, 0};
  EXPECT_FALSE(verify(sign("", k), k, kNow, &t));  // no expiry: the anonymous one stays, long past
}

TEST(TokenText, ExpiryPast2038) {
  const Key k(1);
  const int64_t now = 4102444800 - 10;  // 2099
  const std::string text = issue(qv_token_t{3, now + 3600, 1, 2}, k);
  qv_token_t t{};
  ASSERT_TRUE(verify(text, k, now, &t));
  // Checks the value too: if both times were cut to 32 bits, their order would hold and the token
  // would still verify.
  EXPECT_EQ(t.expiry, now + 3600);
}

TEST(TokenPermission, BitsOfSixtyFourAndAboveAreNeverSet) {
  EXPECT_TRUE(qv_token__has_permission(1, 0));
  EXPECT_TRUE(qv_token__has_permission(1ull << 63, 63));
  // Some processors take a shift count modulo 64, which would turn 64 into bit 0; with all bits
  // set, such a wrap would show.
  EXPECT_FALSE(qv_token__has_permission(~0ull, 64));  // not bit 0 again
  EXPECT_FALSE(qv_token__has_permission(~0ull, 65));
  EXPECT_FALSE(qv_token__has_permission(2, 0));
}

TEST(TokenSecret, EqualityIsOverTheWholeLength) {
  EXPECT_TRUE(qv_token__equal_secret("abcd", "abcd", 4));
  // Differences in the last and the first byte catch a comparison that stops early or starts late;
  // length 0 compares nothing and counts as equal.
  EXPECT_FALSE(qv_token__equal_secret("abcd", "abce", 4));
  EXPECT_FALSE(qv_token__equal_secret("xbcd", "abcd", 4));
  EXPECT_TRUE(qv_token__equal_secret("", "", 0));
}

}  // namespace
