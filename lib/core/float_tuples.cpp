// The float tuples tf2d, tf3d and tf4d: each lane holds the top W bits of
// the argument's float32 pattern with the top bit flipped (truncated, not
// rounded, below 32 bits), so that lanes order like the values' signs and
// magnitudes.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "lib/core/tuple_lanes.h"
#include "qv/core_natives.h"

namespace {

inline uint32_t float_bits(float f) {
  uint32_t b;
  memcpy(&b, &f, sizeof b);
  return b;
}
inline float bits_float(uint32_t b) {
  float f;
  memcpy(&f, &b, sizeof f);
  return f;
}

template <uint32_t N, uint32_t W>
void construct(qv_machine_t *m, qv_type_t tag, double limit) {
  constexpr uint64_t lane_mask = W == 32 ? 0xffffffffull : ((1ull << W) - 1);
  constexpr uint64_t top = 1ull << (W - 1);
  uint64_t lanes[N];
  for (uint32_t i = 0; i < N; i++) {
    double x = qv_native__arg_f64(m, i);
    if (std::isnan(x) || std::fabs(x) > DBL_MAX)
      return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, qv_tuple::kNotFinite[i]);
    if (std::fabs(x) > limit) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, qv_tuple::kOverflow[i]);
    uint32_t b = float_bits((float)x);
    lanes[i] = (((uint64_t)b >> (32 - W)) + top) & lane_mask;
  }
  qv_native__result(m, qv_tuple::pack<N, W>(lanes), tag);
}

template <uint32_t N, uint32_t W, uint32_t K>
void access(qv_machine_t *m) {
  constexpr uint64_t top = 1ull << (W - 1);
  uint64_t lane = qv_tuple::lane<N, W>(qv_native__self(m), K);
  uint32_t b = (uint32_t)((lane - top) << (32 - W));
  qv_native__result_float(m, (double)bits_float(b));
}

}  // namespace

#define QV_FLOAT_TUPLE_NEW(T, N, W, TAG, LIMIT) \
  void qv_core_##T##__new(qv_machine_t *m) { construct<N, W>(m, TAG, LIMIT); }
#define QV_FLOAT_TUPLE_LANE(T, N, W, K) \
  void qv_core_##T##__x##K(qv_machine_t *m) { access<N, W, K>(m); }

extern "C" {

QV_FLOAT_TUPLE_NEW(tf2d, 2, 32, QV_TF2D, 3.4028234663852886e38)
QV_FLOAT_TUPLE_LANE(tf2d, 2, 32, 0)
QV_FLOAT_TUPLE_LANE(tf2d, 2, 32, 1)

QV_FLOAT_TUPLE_NEW(tf3d, 3, 21, QV_TF3D, 3.4028234663852886e38)
QV_FLOAT_TUPLE_LANE(tf3d, 3, 21, 0)
QV_FLOAT_TUPLE_LANE(tf3d, 3, 21, 1)
QV_FLOAT_TUPLE_LANE(tf3d, 3, 21, 2)

QV_FLOAT_TUPLE_NEW(tf4d, 4, 16, QV_TF4D, 65504.0)
QV_FLOAT_TUPLE_LANE(tf4d, 4, 16, 0)
QV_FLOAT_TUPLE_LANE(tf4d, 4, 16, 1)
QV_FLOAT_TUPLE_LANE(tf4d, 4, 16, 2)
QV_FLOAT_TUPLE_LANE(tf4d, 4, 16, 3)

}  // extern "C"
