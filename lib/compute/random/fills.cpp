// The uniform random fills and the seed that follows a fill.
#include <cmath>
#include <cstdint>

#include "lib/compute/random/generator.h"
#include "qv/compute_random.h"

namespace {

using namespace qv_random;

// Writes `count` values, value(state) for each state, block after block.
template <typename T, typename F>
inline void fill(int32_t count, uint64_t seed, T *out, F value) {
  // Every block starts from its own seed, so value i depends on the seed and i but not on count: a
  // shorter fill gives the first values of a longer one. With count 6, block 0 writes values 0 to
  // 3 from seed and block 1 writes 4 and 5 from seed + 53.
  int32_t i = 0;
  for (uint64_t b = 0; i < count; b++) {
    uint64_t s = start(block_seed(seed, b));
    // Comparing what is left, instead of i + kBlock with count, keeps the sum from overflowing
    // when count is near INT32_MAX.
    const int32_t end = count - i < kBlock ? count : i + kBlock;
    for (; i < end; i++) {
      s = step(s);
      out[i] = value(s);
    }
  }
}

}  // namespace

extern "C" {

void qv_compute_ops__random_f64(int32_t count, uint64_t seed, double *out) {
  fill(count, seed, out, [](uint64_t s) { return (double)s * kScale; });
}

void qv_compute_ops__random_f32(int32_t count, uint64_t seed, float *out) {
  fill(count, seed, out, [](uint64_t s) { return (float)s * kScaleF32; });
}

void qv_compute_ops__random_i64(int32_t count, uint64_t seed, int64_t *out) {
  fill(count, seed, out, [](uint64_t s) { return (int64_t)s; });
}

void qv_compute_ops__random_i32(int32_t count, uint64_t seed, int32_t *out) {
  fill(count, seed, out, [](uint64_t s) {
    const int32_t low = (int32_t)(uint32_t)s;
    // INT32_MIN has no positive counterpart in an i32, so it is passed through; -7 becomes 7.
    return low < 0 && low != INT32_MIN ? -low : low;
  });
}

void qv_compute_ops__random_uniform_f64(int32_t count, uint64_t seed, double *out, double min, double max) {
  const double range = max - min;
  // The fused operation rounds once, after the addition of min.
  fill(count, seed, out, [=](uint64_t s) { return std::fma((double)s * kScale, range, min); });
}

void qv_compute_ops__random_uniform_f32(int32_t count, uint64_t seed, float *out, float min, float max) {
  const float range = max - min;
  fill(count, seed, out, [=](uint64_t s) { return std::fma((float)s * kScaleF32, range, min); });
}

void qv_compute_ops__random_uniform_i32(int32_t count, uint64_t seed, int32_t *out, int32_t min, int32_t max) {
  // The difference wraps around like 32-bit hardware arithmetic, and so does
  // the sum: the result always stays an i32.
  const float range = (float)(int32_t)((uint32_t)max - (uint32_t)min);
  fill(count, seed, out, [=](uint64_t s) {
    // The cast drops the fraction: for min 10 and max 20, a state halfway through its range gives
    // offset 5 and the value 15.
    const int32_t offset = (int32_t)((float)s * kScaleF32 * range);
    return (int32_t)((uint32_t)min + (uint32_t)offset);
  });
}

uint64_t qv_ops__cpu__random_next_seed(int32_t count, uint64_t seed) {
  // Rounds count / 4 up: 6 values use 2 blocks, so the next seed is seed + 106, the one block 2
  // would have had. A count of 0 still advances by one block, since -1 / 4 truncates to 0.
  const int64_t blocks = ((int64_t)count - 1) / kBlock + 1;
  return seed + kSeedStep * (uint64_t)blocks;
}

}  // extern "C"
