/*
 * Checks HMAC-SHA-256 against published vectors, at the key length where hashing of the key sets
 * in, and with empty input. The tests get their MACs from hmac_hex, which turns the raw 32 bytes
 * into text that can be compared with a literal. The key length test also calls SHA-256 itself, to
 * build by hand the key that a long one is reduced to.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/bytes.h"
#include "foundation/hmac.h"

namespace {

// The 32 result bytes become 64 hex digits, so the string has its full size before bin2hex writes
// into it.
std::string hmac_hex(const std::string &key, const std::string &msg) {
  qv_crypto_hmac_sha256_t work;
  uint8_t out[32];
  qv_crypto_hmac_sha256(&work, out, key.data(), key.size(), msg.data(), msg.size());
  std::string s(64, '\0');
  qv_common__bin2hex(s.data(), out, 32);
  return s;
}

// The 25 bytes 0x01, 0x02 and so on up to 0x19.
std::string key_0102_to_0x19() {
  std::string k;
  for (int i = 1; i <= 25; i++) k.push_back((char)i);
  return k;
}

// RFC 4231, test cases 1 to 7 (case 5 compares the first 128 bits).
TEST(HmacSha256, Rfc4231) {
  struct {
    std::string key, msg;
    const char *mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key_0102_to_0x19(), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto &c : cases) {
    // The expected text sets how much is compared: 32 hex digits (128 bits) for the truncated
    // case, all 64 for the others.
    std::string want = c.mac;
    EXPECT_EQ(hmac_hex(c.key, c.msg).substr(0, want.size()), want) << c.msg;
  }
}

TEST(HmacSha256, KeyOfExactlyOneBlockIsNotHashed) {
  // A 64-byte key is used as is; hashing it first would give the result of
  // its digest as a key, which must differ.
  std::string key(64, 'k');
  uint8_t digest[32];
  qv_crypto_sha256(digest, key.data(), key.size());
  // The digest may contain zero bytes, so the key string is built with an explicit length of 32.
  EXPECT_NE(hmac_hex(key, "m"), hmac_hex(std::string((char *)digest, 32), "m"));
  // One byte more and the key is replaced by its digest.
  std::string longer(65, 'k');
  qv_crypto_sha256(digest, longer.data(), longer.size());
  EXPECT_EQ(hmac_hex(longer, "m"), hmac_hex(std::string((char *)digest, 32), "m"));
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  EXPECT_EQ(hmac_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
