// What the operation files share: reading constant cells, the shape of the
// kernels, and the kernels that the table file puts into `ops`.
#ifndef QV_LIB_COMPUTE_OPS_OPS_INTERNAL_H
#define QV_LIB_COMPUTE_OPS_OPS_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qv/compute.h"
#include "qv/compute_ops.h"
#include "qv/machine.h"
#include "qv/tensor.h"

namespace qv_ops {

// A float cell: the f64 value's bits.
inline double cell_f64(const uint64_t *consts, int i) {
  double d;
  std::memcpy(&d, consts + i, sizeof d);
  return d;
}
// An enum or int cell read as a 32-bit integer: its low word.
inline int32_t cell_i32(const uint64_t *consts, int i) { return (int32_t)(uint32_t)consts[i]; }
// A boolean cell: its low byte.
inline bool cell_bool(const uint64_t *consts, int i) { return (consts[i] & 0xffu) != 0; }

inline int32_t elements(const qv_compute_var_t *v) { return v->desc.size; }

// A kernel's i-th input or output array, typed.
template <typename T>
inline const T *in(void *const *p, int i) {
  return static_cast<const T *>(p[i]);
}
template <typename T>
inline T *out(void *const *p, int i) {
  return static_cast<T *>(p[i]);
}

// a + b in the type's arithmetic; integers wrap around.
template <typename T>
inline T plus(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return (T)(U)((U)a + (U)b);
  } else {
    return a + b;
  }
}

// Reports a refused operation on the machine; false, for the caller to return.
inline bool refuse(qv_machine_t *m, uint32_t code, const char *message) {
  qv_machine__error(m, code, message);
  return false;
}

// Whether an output already laid out matches its input x: both have
// elements, as many and in the same shape; else the refusal is reported.
inline bool output_matches(qv_machine_t *m, const qv_core_tensor_descriptor_t &x,
                           const qv_core_tensor_descriptor_t &o) {
  if (x.size <= 0 || o.size <= 0) return refuse(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_INITIALIZE_FIRST);
  if (x.size != o.size) return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIFFERENT_SIZE);
  bool same = x.nb_dim == o.nb_dim;
  for (int k = 0; same && k < x.nb_dim; k++) same = x.shape[k] == o.shape[k];
  if (!same) return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
  return true;
}

}  // namespace qv_ops

#define QV_OPS_FORWARD_ARGS                                                                                       \
  qv_compute_engine_t *engine, void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs,   \
      qv_compute_var_t *const *output_descs, const uint64_t *consts, void *workspace
#define QV_OPS_BACKWARD_ARGS                                                                                      \
  qv_compute_engine_t *engine, void *const *inputs, void *const *input_grads,                                    \
      qv_compute_var_t *const *input_descs, void *const *outputs, void *const *output_grads,                      \
      qv_compute_var_t *const *output_descs, const uint64_t *consts, void *workspace

extern "C" {

// Kernels by operation: forward and backward for each element type they have.
#define QV_OPS_KERNELS(op, t) qv_compute_forward_t qv_compute_##op##__forward_##t; \
  qv_compute_backward_t qv_compute_##op##__backward_##t;
#define QV_OPS_FLOAT_KERNELS(op) QV_OPS_KERNELS(op, f32) QV_OPS_KERNELS(op, f64)

QV_OPS_FLOAT_KERNELS(add)
QV_OPS_KERNELS(add, i32)
QV_OPS_KERNELS(add, i64)
QV_OPS_FLOAT_KERNELS(sub)
QV_OPS_FLOAT_KERNELS(mul)
QV_OPS_FLOAT_KERNELS(div)
qv_compute_forward_t qv_compute_div__forward_i32;
qv_compute_forward_t qv_compute_div__forward_i64;
QV_OPS_FLOAT_KERNELS(add_bias)
QV_OPS_FLOAT_KERNELS(scale)

QV_OPS_FLOAT_KERNELS(celu)
QV_OPS_FLOAT_KERNELS(elu)
QV_OPS_FLOAT_KERNELS(exp)
QV_OPS_FLOAT_KERNELS(hard_sigmoid)
QV_OPS_FLOAT_KERNELS(leaky_relu)
QV_OPS_FLOAT_KERNELS(lecun_tanh)
QV_OPS_FLOAT_KERNELS(relu)
QV_OPS_FLOAT_KERNELS(selu)
QV_OPS_FLOAT_KERNELS(sigmoid)
QV_OPS_FLOAT_KERNELS(softmax)
QV_OPS_FLOAT_KERNELS(softplus)
QV_OPS_FLOAT_KERNELS(softsign)
QV_OPS_FLOAT_KERNELS(tanh)

QV_OPS_FLOAT_KERNELS(loss_abstract)
QV_OPS_FLOAT_KERNELS(loss_square)

QV_OPS_FLOAT_KERNELS(matmul)

QV_OPS_FLOAT_KERNELS(loss_categorical_cross_entropy)
QV_OPS_FLOAT_KERNELS(loss_categorical_cross_entropy_sparse)
QV_OPS_FLOAT_KERNELS(loss_log)
QV_OPS_FLOAT_KERNELS(loss_log_sparse)
qv_compute_forward_t qv_compute_classification__forward_f32;
qv_compute_forward_t qv_compute_classification__forward_f64;
qv_compute_forward_t qv_compute_confusion_matrix__forward_i32;
qv_compute_forward_t qv_compute_confusion_matrix__forward_i64;
QV_OPS_FLOAT_KERNELS(min_max_scaler)
QV_OPS_FLOAT_KERNELS(min_max_scaler_inv)
QV_OPS_FLOAT_KERNELS(standard_scaler)
QV_OPS_FLOAT_KERNELS(standard_scaler_inv)
QV_OPS_FLOAT_KERNELS(pca_scaler)
QV_OPS_FLOAT_KERNELS(pca_scaler_inv)

#undef QV_OPS_FLOAT_KERNELS
#undef QV_OPS_KERNELS

// A backward kernel that adds nothing (operations without a gradient that
// the backward pass still walks through).
qv_compute_backward_t qv_compute__backward_nothing;

}  // extern "C"

#endif
