// What the classification and the classification losses share: the
// exponential of a score, the class-index type that goes with a score
// type, and the per-row outputs (the computed input's shape with its last
// entry 1) they define and check.
#ifndef QV_LIB_COMPUTE_OPS_CLASS_ROWS_H
#define QV_LIB_COMPUTE_OPS_CLASS_ROWS_H

#include <cmath>

#include "lib/compute/ops/ops_internal.h"

namespace qv_ops {

inline float exp_of(float v) { return expf(v); }
inline double exp_of(double v) { return std::exp(v); }

// i32 classes for f32 scores, i64 for f64.
inline uint8_t class_type(const qv_core_tensor_descriptor_t &computed) {
  return computed.type == QV_TENSOR_F32 ? (uint8_t)QV_TENSOR_I32 : (uint8_t)QV_TENSOR_I64;
}

// Defines a per-row output of `type`: the computed input's shape with last
// entry 1, its batch entry 0.
inline void define_row(qv_compute_var_t *v, const qv_core_tensor_descriptor_t &computed, uint8_t type) {
  qv_core_tensor_descriptor_t d{};
  d.nb_dim = computed.nb_dim;
  int32_t size = 1;
  for (int k = 0; k < computed.nb_dim - 1; k++) {
    d.shape[k] = computed.shape[k];
    if (d.shape[k] != 0) size *= d.shape[k];
  }
  d.shape[computed.nb_dim - 1] = 1;
  d.size = size;
  d.batchDim = computed.batchDim;
  if (d.batchDim >= 0 && d.batchDim < d.nb_dim) d.shape[d.batchDim] = 0;
  d.type = type;
  v->desc = d;
}

// The leading entries of `v` equal those of `ref` (over ref's nb_dim) and
// its entry at nb_dim - 1 is 1.
inline bool row_shape(const qv_core_tensor_descriptor_t &v, const qv_core_tensor_descriptor_t &ref) {
  for (int k = 0; k < ref.nb_dim - 1; k++)
    if (v.shape[k] != ref.shape[k]) return false;
  return v.shape[ref.nb_dim - 1] == 1;
}

}  // namespace qv_ops

#endif
