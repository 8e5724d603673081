/*
 * Checks the SHA-256 code against known digests, and checks its two ways in against each other:
 * the one-shot call and the init, update, final sequence on a context. Raw 32-byte digests go
 * through a hex helper, so a failure prints readable text. A context must be initialised before
 * its first update and finalised after its last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/sha256.h"

namespace {

std::string hex(const uint8_t *d, size_t n) {
  std::string s(2 * n, '\0');
  qv_common__bin2hex(s.data(), d, n);
  return s;
}

std::string digest_hex(const std::string &msg) {
  uint8_t d[32];
  qv_crypto_sha256(d, msg.data(), msg.size());
  return hex(d, 32);
}

// FIPS 180-4 examples (one block, empty, two blocks, the 896-bit message).
TEST(Sha256, FipsVectors) {
  struct {
    std::string msg;
    const char *digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto &c : cases) EXPECT_EQ(digest_hex(c.msg), c.digest) << c.msg;
}

TEST(Sha256, MillionAsInUnevenChunks) {
  std::string a(1000000, 'a');
  qv_crypto_sha256_t ctx;
  qv_crypto_sha256__init(&ctx);
  size_t off = 0, step = 1;
  // Steps run 1, 4, 13, 40, 121, 107 and so on within 1 to 257, so some updates are shorter than a
  // 64-byte block and some span several.
  while (off < a.size()) {
    size_t n = std::min(step, a.size() - off);
    qv_crypto_sha256__update(&ctx, a.data() + off, n);
    off += n;
    step = step * 3 % 257 + 1;  // crosses block edges at every offset
  }
  uint8_t d[32];
  qv_crypto_sha256__final(&ctx, d);
  EXPECT_EQ(hex(d, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(ctx.count, ~0ULL);
  EXPECT_EQ(digest_hex(a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PaddingBoundaries) {
  // Lengths around the 55/56/64-byte edges where the padding needs one or
  // two blocks: chunked hashing must agree with one shot.
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u}) {
    // With the 0x80 byte and the 8-byte length, 55 bytes fill one block exactly and 56 spill into
    // a second; 119 and 120 do the same one block later.
    std::string msg(n, 'q');
    qv_crypto_sha256_t ctx;
    qv_crypto_sha256__init(&ctx);
    for (char c : msg) qv_crypto_sha256__update(&ctx, &c, 1);
    uint8_t d[32];
    qv_crypto_sha256__final(&ctx, d);
    EXPECT_EQ(hex(d, 32), digest_hex(msg)) << n;
  }
  // A fixed digest catches an error shared by both ways in, which the loop would miss.
  EXPECT_EQ(digest_hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

}  // namespace
