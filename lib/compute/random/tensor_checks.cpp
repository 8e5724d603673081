// Small checks on tensors and square matrices.
#include <cstddef>

#include "qv/compute_random.h"

namespace {

// Tests whether a square matrix equals its transpose, and whether a tensor is a float matrix. The
// symmetry test is exact, without tolerance, and a NaN off the diagonal makes it fail. The
// diagonal is not read, so matrices with n below 2 pass.
template <typename T>
bool is_symmetric(const T *values, int64_t n) {
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = i + 1; j < n; j++)
      if (!(values[(size_t)i * (size_t)n + (size_t)j] == values[(size_t)j * (size_t)n + (size_t)i])) return false;
  return true;
}

}  // namespace

extern "C" {

bool qv_tensor__check_dim_type(const qv_core_tensor_t *tensor) {
  if (tensor == nullptr) return false;
  const qv_core_tensor_descriptor_t *d = &tensor->descriptor;
  return d->nb_dim == 2 && (d->type == QV_TENSOR_F32 || d->type == QV_TENSOR_F64);
}

bool qv_tensor__check_is_symmetric_f64(const double *values, int64_t n) { return is_symmetric(values, n); }

bool qv_tensor__check_is_symmetric_f32(const float *values, int64_t n) { return is_symmetric(values, n); }

}  // extern "C"
