// Packing and unpacking of Morton codes, and the tuple lane layouts.
#include "qv/morton.h"

#include <cstring>

namespace {

// Spreads the 32 bits of x to the even bits of the result.
inline uint64_t spread2(uint64_t x) {
  // Each step doubles the number of groups and halves their width, and the mask clears the stale
  // copies the OR leaves behind. For x = 3 only the last step changes anything: 3 | 6 = 7, masked
  // to 5.
  x &= 0xFFFFFFFFull;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x << 2)) & 0x3333333333333333ull;
  x = (x | (x << 1)) & 0x5555555555555555ull;
  return x;
}

// Gathers the even bits of x into 32 bits.
inline uint32_t compact2(uint64_t x) {
  // The odd bits belong to the other lane and must go first, or the folding below would mix them
  // in.
  x &= 0x5555555555555555ull;
  x = (x | (x >> 1)) & 0x3333333333333333ull;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
  return (uint32_t)x;
}

inline float float_of_bits(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

// A lane holds its value plus 2^(W-1). The subtraction wraps in 64 bits, so smaller lanes come out
// negative: with W = 10, lane 511 gives 511 - 512 = -1.
template <typename T, uint32_t N, uint32_t W>
inline void unpack_int(uint64_t code, T *out) {
  constexpr uint64_t bias = 1ull << (W - 1);
  for (uint32_t k = 0; k < N; k++) out[k] = (T)(int64_t)(qv_morton__lane64(code, N, W, k) - bias);
}

// Float lanes: the top W bits of a float32 with the sign bit flipped.
template <uint32_t N, uint32_t W>
inline void unpack_float(uint64_t code, float *out) {
  // Subtracting the bias flips the lane's top bit back, and the shift pushes out any borrow above
  // it. With W = 16, lane 0xBF80 becomes 0x3F80, then 0x3F800000, which is 1.0f.
  constexpr uint32_t bias = 1u << (W - 1);
  for (uint32_t k = 0; k < N; k++) {
    uint32_t lane = (uint32_t)qv_morton__lane64(code, N, W, k);
    out[k] = float_of_bits((uint32_t)((lane - bias) << (32 - W)));
  }
}

}  // namespace

extern "C" {

// Bit j of lane k lands at j * n + k, so with n = 3 bit 2 of lane 1 goes to bit 7. Bits at or past
// `width`, or past bit 63, are dropped.
uint64_t qv_morton__interleave64(const uint64_t *lanes, uint32_t n, uint32_t width) {
  uint64_t code = 0;
  for (uint32_t k = 0; k < n; k++)
    for (uint32_t j = 0; j < width && j * n + k < 64; j++) code |= ((lanes[k] >> j) & 1) << (j * n + k);
  return code;
}

uint64_t qv_morton__lane64(uint64_t code, uint32_t n, uint32_t width, uint32_t k) {
  // Shifting by k puts the wanted lane on the even bits.
  if (n == 2 && width == 32) return compact2(code >> k);
  uint64_t lane = 0;
  for (uint32_t j = 0; j < width && j * n + k < 64; j++) lane |= ((code >> (j * n + k)) & 1) << j;
  return lane;
}

void qv_morton__split2(uint64_t code, uint32_t *lane0, uint32_t *lane1) {
  *lane0 = compact2(code);
  *lane1 = compact2(code >> 1);
}

// The lanes occupy disjoint even and odd bits, so the OR loses nothing.
uint64_t qv_morton__join2(uint32_t lane0, uint32_t lane1) { return spread2(lane0) | (spread2(lane1) << 1); }

void qv_morton__deinterleave64_2di(uint64_t code, int32_t *out) { unpack_int<int32_t, 2, 32>(code, out); }
void qv_morton__deinterleave64_2df(uint64_t code, float *out) { unpack_float<2, 32>(code, out); }
void qv_morton__deinterleave64_3di(uint64_t code, int32_t *out) { unpack_int<int32_t, 3, 21>(code, out); }
// 21 bits keep the sign, the exponent and 12 mantissa bits; the low 11 read as zero.
void qv_morton__deinterleave64_3df(uint64_t code, float *out) { unpack_float<3, 21>(code, out); }
void qv_morton__deinterleave64_4di(uint64_t code, int16_t *out) { unpack_int<int16_t, 4, 16>(code, out); }
void qv_morton__deinterleave64_4df(uint64_t code, float *out) { unpack_float<4, 16>(code, out); }
// Five lanes of 12 bits use 60 bits; the top four are ignored.
void qv_morton__deinterleave64_5di(uint64_t code, int16_t *out) { unpack_int<int16_t, 5, 12>(code, out); }
void qv_morton__deinterleave64_6di(uint64_t code, int16_t *out) { unpack_int<int16_t, 6, 10>(code, out); }
void qv_morton__deinterleave64_10di(uint64_t code, int8_t *out) { unpack_int<int8_t, 10, 6>(code, out); }

}  // extern "C"
