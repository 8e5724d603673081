/*
 * Computes SHA-256 digests, in one call or piece by piece. A context goes through init, any number
 * of updates and then final. Its count of bytes taken in does double duty: its low bits tell how
 * full the pending block is, and final derives the message length from it. Each full block is
 * folded into the eight state words by compress, and final pads through the same update path
 * before it writes the state out.
 */
#include "foundation/sha256.h"

#include <string.h>

namespace {

constexpr uint32_t k_initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t k_rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31: a rotation by 0 would shift by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads byte by byte, so the input needs no alignment and the host's byte order does not matter.
inline uint32_t load_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

void compress(uint32_t state[8], const uint8_t *block) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  // Stretches the 16 words of the block to 64. The unsigned sums wrap modulo 2^32, as the
  // algorithm requires.
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i++) {
    uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + k_rounds[i] + w[i];
    uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

extern "C" void qv_crypto_sha256__init(qv_crypto_sha256_t *ctx) {
  memcpy(ctx->state, k_initial, sizeof k_initial);
  memset(ctx->block, 0, sizeof ctx->block);
  ctx->count = 0;
}

extern "C" void qv_crypto_sha256__transform(qv_crypto_sha256_t *ctx) { compress(ctx->state, ctx->block); }

extern "C" void qv_crypto_sha256__update(qv_crypto_sha256_t *ctx, const void *bytes, uint64_t len) {
  // Returns early so that an empty input with a null pointer never reaches memcpy.
  if (len == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  // The mask works as a remainder because the block size is a power of two. After 70 bytes it
  // gives 6, the bytes waiting in block.
  uint32_t used = (uint32_t)(ctx->count & (QV_SHA256_BLOCK_SIZE - 1));
  ctx->count += len;
  if (used > 0) {
    uint32_t room = QV_SHA256_BLOCK_SIZE - used;
    if (len < room) {
      memcpy(ctx->block + used, p, len);
      return;
    }
    memcpy(ctx->block + used, p, room);
    compress(ctx->state, ctx->block);
    p += room;
    len -= room;
  }
  // Whole blocks are compressed straight from the input.
  for (; len >= QV_SHA256_BLOCK_SIZE; p += QV_SHA256_BLOCK_SIZE, len -= QV_SHA256_BLOCK_SIZE)
    compress(ctx->state, p);
  if (len > 0) memcpy(ctx->block, p, len);
}

extern "C" void qv_crypto_sha256__final(qv_crypto_sha256_t *ctx, uint8_t out[QV_SHA256_DIGEST_SIZE]) {
  // Taken before the padding goes in, because the updates below raise count as well.
  uint64_t bits = ctx->count * 8;
  static const uint8_t padding[QV_SHA256_BLOCK_SIZE] = {0x80};
  // With 3 bytes pending, pad is 53 and 3 + 53 + 8 fills one block; with 60 pending, pad is 60 and
  // the total is 128, two blocks. pad is at most 64, the size of the padding array.
  uint32_t used = (uint32_t)(ctx->count & (QV_SHA256_BLOCK_SIZE - 1));
  // 0x80, zeros up to 56 bytes into a block, then the bit length.
  uint32_t pad = used < 56 ? 56 - used : 120 - used;
  qv_crypto_sha256__update(ctx, padding, pad);
  uint8_t length[8];
  for (int i = 0; i < 8; i++) length[i] = (uint8_t)(bits >> (56 - 8 * i));
  qv_crypto_sha256__update(ctx, length, 8);
  for (int i = 0; i < 8; i++) store_be32(out + 4 * i, ctx->state[i]);
  // count no longer holds a length from here on, so the context needs init before another message.
  ctx->count = ~0ULL;
}

extern "C" void qv_crypto_sha256(uint8_t out[QV_SHA256_DIGEST_SIZE], const void *bytes, uint64_t len) {
  qv_crypto_sha256_t ctx;
  qv_crypto_sha256__init(&ctx);
  qv_crypto_sha256__update(&ctx, bytes, len);
  qv_crypto_sha256__final(&ctx, out);
}
