// The normal random fills: the polar method over the generator's states.
#include <cmath>
#include <cstdint>

#include "lib/compute/random/generator.h"
#include "qv/compute_random.h"

namespace {

using namespace qv_random;

inline double unit(uint64_t s, double) { return (double)s * kScale; }
inline float unit(uint64_t s, float) { return (float)s * kScaleF32; }

// Draws points of the square [-1, 1)^2 from the states after *s until one
// lies strictly inside the unit circle and off its centre (the rejected
// draws consume their states), then turns it into two normal values.
template <typename T>
inline void normal_pair(uint64_t *s, T mean, T std, T *a, T *b) {
  T u1, u2, r;
  do {
    const uint64_t s1 = step(*s);
    const uint64_t s2 = step(s1);
    *s = s2;
    u1 = std::fma(unit(s1, T(0)), T(2), T(-1));
    u2 = std::fma(unit(s2, T(0)), T(2), T(-1));
    r = std::fma(u1, u1, u2 * u2);
  } while (r >= T(1) || r == T(0));
  const T f = std::sqrt(T(-2) * std::log(r) / r);
  *a = std::fma(u1 * f, std, mean);
  *b = std::fma(u2 * f, std, mean);
}

// Blocks of four values from two pairs; a shorter last block keeps the
// first values of its pairs and draws no pair it does not need.
template <typename T>
inline void normal_fill(int32_t count, uint64_t seed, T *out, T mean, T std) {
  int32_t i = 0;
  for (uint64_t b = 0; i < count; b++) {
    uint64_t s = start(block_seed(seed, b));
    const int32_t n = count - i < kBlock ? count - i : kBlock;
    T pair[4];
    normal_pair(&s, mean, std, &pair[0], &pair[1]);
    if (n > 2) normal_pair(&s, mean, std, &pair[2], &pair[3]);
    for (int32_t k = 0; k < n; k++) out[i + k] = pair[k];
    i += n;
  }
}

}  // namespace

extern "C" {

void qv_compute_ops__random_normal_f64(int32_t count, uint64_t seed, double *out, double mean, double std) {
  normal_fill(count, seed, out, mean, std);
}

void qv_compute_ops__random_normal_f32(int32_t count, uint64_t seed, float *out, float mean, float std) {
  normal_fill(count, seed, out, mean, std);
}

}  // extern "C"
