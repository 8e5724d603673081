// The generator behind every random fill of the compute engine.
//
// States lie in [0, M) with M = 5559060566555523. One step maps a state s to
// R(s), where R(a) = (2^53 - ((floor(a * K / 2^53) * M) mod 2^53)), less M
// when that is at least M, with K = floor(2^106 / M): the product by K and
// the shift stand for a division by M, so no integer division happens per
// value. For a state other than 0 the step is (s * 2^53) mod M; the step of
// 0 is 2^53 - M. A seed is turned into a first state by the same R.
#ifndef QV_COMPUTE_RANDOM_GENERATOR_H
#define QV_COMPUTE_RANDOM_GENERATOR_H

#include <cstdint>

namespace qv_random {

constexpr uint64_t kModulus = 5559060566555523ull;
constexpr uint64_t kReciprocal = 0x33d9481681d79dull;  // floor(2^106 / M)
constexpr uint64_t kTwo53 = 1ull << 53;
constexpr uint64_t kSeedStep = 53;  // between the seeds of consecutive blocks
constexpr int32_t kBlock = 4;       // values per block
constexpr double kScale = 1.0 / (double)kModulus;
constexpr float kScaleF32 = (float)(1.0 / (double)kModulus);

inline uint64_t reduce(uint64_t a) {
  const uint64_t q = (uint64_t)(((unsigned __int128)a * kReciprocal) >> 53);
  const uint64_t x = (q * kModulus) & (kTwo53 - 1);
  const uint64_t t = kTwo53 - x;
  return t >= kModulus ? t - kModulus : t;
}

// The first state of the block that starts at `seed`.
inline uint64_t start(uint64_t seed) { return reduce(seed); }

inline uint64_t step(uint64_t state) { return reduce(state); }

// The seed of block b of a fill.
inline uint64_t block_seed(uint64_t seed, uint64_t b) { return seed + kSeedStep * b; }

}  // namespace qv_random

#endif
