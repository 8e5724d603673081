// clip bounds every element to [min, max]; fill overwrites its one tensor in
// place with a constant; filter copies, row by row, the columns that a mask
// selects into a narrower output (the Filter layer's operation).
#include <cmath>
#include <cstring>

#include "lib/compute/ops/kernels_math.h"
#include "lib/compute/ops/vector.h"
#include "qv/machine.h"

using qv_ops::cell_f64;
using qv_ops::elements;
using qv_ops::in;
using qv_ops::out;

namespace {

// The upper bound is tested first; f64 includes the bounds in the tests,
// f32 excludes them (which differs only when min > max).
template <typename T>
QV_OPS_LOOP void clip_loop(int32_t n, const T *x, T *y, T lo, T hi) {
  for (int32_t i = 0; i < n; i++) {
    T v = x[i];
    if constexpr (std::is_same_v<T, double>)
      y[i] = v >= hi ? hi : (v <= lo ? lo : v);
    else
      y[i] = v > hi ? hi : (v < lo ? lo : v);
  }
}
template <typename T>
void clip(int32_t n, const T *x, T *y, T lo, T hi) {
  if (n > 0) qv_ops::run<clip_loop<T>>(n, x, y, lo, hi);
}
template <typename T>
void clip_back(int32_t n, const T *x, T *dx, const T *dy, T lo, T hi) {
  if (dx == nullptr) return;
  for (int32_t i = 0; i < n; i++)
    if (lo <= x[i] && x[i] <= hi) dx[i] += dy[i];
}

template <typename T>
QV_OPS_LOOP void fill_loop(int32_t n, T *x, T v) {
  for (int32_t i = 0; i < n; i++) x[i] = v;
}
template <typename T>
void fill(int32_t n, T *x, T v) {
  if (n > 0) qv_ops::run<fill_loop<T>>(n, x, v);
}
// The kernels clear to all-zero bytes when the value is zero (so -0.0
// writes +0.0).
template <typename T>
void fill_kernel(int32_t n, T *x, T v) {
  if (n <= 0) return;
  if (v == 0)
    std::memset(x, 0, (size_t)n * sizeof(T));
  else
    fill(n, x, v);
}

// Rows and row length of filter's data: the last dimension is the row.
void filter_shape(const qv_core_tensor_descriptor_t &d, int64_t *rows, int32_t *cols) {
  if (d.nb_dim < 1) {
    *rows = 0;
    *cols = 0;
    return;
  }
  *cols = d.shape[d.nb_dim - 1];
  int64_t r = 1;
  for (int k = 0; k + 1 < d.nb_dim; k++) r *= d.shape[k];
  *rows = r;
}

template <typename T>
inline bool selects(T m) {
  return m != 0 || m != m;
}

// A mask that selects more columns than the output row holds copies only
// the first K of each row: nothing is written or read outside the rows.
template <typename T>
void filter_forward(int64_t rows, int32_t n, int32_t k, const T *x, const T *mask, T *y) {
  for (int64_t r = 0; r < rows; r++) {
    int32_t p = 0;
    for (int32_t j = 0; j < n && p < k; j++)
      if (selects(mask[j])) y[r * k + p++] = x[r * n + j];
  }
}
template <typename T>
void filter_backward(int64_t rows, int32_t n, int32_t k, const T *mask, T *dx, const T *dy) {
  if (dx == nullptr) return;
  for (int64_t r = 0; r < rows; r++) {
    int32_t p = 0;
    for (int32_t j = 0; j < n && p < k; j++)
      if (selects(mask[j])) dx[r * n + j] += dy[r * k + p++];
  }
}

template <typename T>
void filter_forward_kernel(void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs,
                           qv_compute_var_t *const *output_descs) {
  int64_t rows;
  int32_t n;
  filter_shape(input_descs[0]->desc, &rows, &n);
  const qv_core_tensor_descriptor_t &yd = output_descs[0]->desc;
  int32_t k = yd.nb_dim >= 1 ? yd.shape[yd.nb_dim - 1] : 0;
  if (n <= 0 || k <= 0) return;
  filter_forward<T>(rows, n, k, in<T>(inputs, 0), in<T>(inputs, 1), out<T>(outputs, 0));
}

}  // namespace

extern "C" {

#define QV_OPS_CLIP(t, T)                                                                                         \
  void qv_compute_clip__forward_##t(QV_OPS_FORWARD_ARGS) {                                                       \
    clip<T>(elements(input_descs[0]), in<T>(inputs, 0), out<T>(outputs, 0), (T)cell_f64(consts, 0),              \
            (T)cell_f64(consts, 1));                                                                              \
  }                                                                                                              \
  void qv_compute_clip__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                     \
    clip_back<T>(elements(input_descs[0]), in<T>(inputs, 0), out<T>(input_grads, 0), in<T>(output_grads, 0),      \
                 (T)cell_f64(consts, 0), (T)cell_f64(consts, 1));                                                 \
  }
QV_OPS_CLIP(f32, float)
QV_OPS_CLIP(f64, double)
#undef QV_OPS_CLIP

// fill: the tensor is inputs[0]; cell 0 read by the tensor's element type.
void qv_compute_fill__forward_f64(QV_OPS_FORWARD_ARGS) {
  fill_kernel<double>(elements(input_descs[0]), out<double>(inputs, 0), cell_f64(consts, 0));
}
void qv_compute_fill__forward_f32(QV_OPS_FORWARD_ARGS) {
  fill_kernel<float>(elements(input_descs[0]), out<float>(inputs, 0), (float)cell_f64(consts, 0));
}
void qv_compute_fill__forward_i64(QV_OPS_FORWARD_ARGS) {
  fill_kernel<int64_t>(elements(input_descs[0]), out<int64_t>(inputs, 0), (int64_t)consts[0]);
}
void qv_compute_fill__forward_i32(QV_OPS_FORWARD_ARGS) {
  fill_kernel<int32_t>(elements(input_descs[0]), out<int32_t>(inputs, 0), (int32_t)(uint32_t)consts[0]);
}

void qv_compute_ops__fill_f64(int32_t count, double *values, double value) { fill(count, values, value); }
void qv_compute_ops__fill_f32(int32_t count, float *values, float value) { fill(count, values, value); }
void qv_compute_ops__fill_i32(int32_t count, int32_t *values, int32_t value) { fill(count, values, value); }
void qv_compute_ops__fill_i64(int32_t count, int64_t *values, int32_t value) {
  fill(count, values, (int64_t)value);
}

// filter: x = inputs[0], mask = inputs[1], y = outputs[0].
#define QV_OPS_FILTER_FORWARD(t, T)                                                                               \
  void qv_compute_filter__forward_##t(QV_OPS_FORWARD_ARGS) {                                                     \
    filter_forward_kernel<T>(inputs, input_descs, outputs, output_descs);                                         \
  }
QV_OPS_FILTER_FORWARD(i32, int32_t)
QV_OPS_FILTER_FORWARD(i64, int64_t)
QV_OPS_FILTER_FORWARD(f32, float)
QV_OPS_FILTER_FORWARD(f64, double)
#undef QV_OPS_FILTER_FORWARD

#define QV_OPS_FILTER_BACKWARD(t, T)                                                                              \
  void qv_compute_filter__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                   \
    int64_t rows;                                                                                                \
    int32_t n;                                                                                                   \
    filter_shape(input_descs[0]->desc, &rows, &n);                                                               \
    const qv_core_tensor_descriptor_t &yd = output_descs[0]->desc;                                               \
    int32_t k = yd.nb_dim >= 1 ? yd.shape[yd.nb_dim - 1] : 0;                                                    \
    if (n <= 0 || k <= 0) return;                                                                                \
    filter_backward<T>(rows, n, k, in<T>(inputs, 1), out<T>(input_grads, 0), in<T>(output_grads, 0));             \
  }
QV_OPS_FILTER_BACKWARD(f32, float)
QV_OPS_FILTER_BACKWARD(f64, double)
#undef QV_OPS_FILTER_BACKWARD

// The output keeps the leading dimensions of the data and takes the number
// of outputs (cell 0) as its last; the mask becomes one row of the data's
// length and type. A data tensor without dimensions is refused.
bool qv_compute_filter_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                 qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                 qv_machine_t *machine, const qv_compute_op_def_t *def) {
  const qv_core_tensor_descriptor_t &x = input_descs[0]->desc;
  qv_core_tensor_descriptor_t &m = input_descs[1]->desc, &y = output_descs[0]->desc;
  if (x.nb_dim < 1) {
    qv_machine__error(machine, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
    return false;
  }
  const int d = x.nb_dim;
  const int32_t k = (int32_t)consts[0];
  y.type = x.type;
  y.nb_dim = x.nb_dim;
  m.type = x.type;
  m.nb_dim = 1;
  m.shape[0] = x.shape[d - 1];
  m.size = x.shape[d - 1];
  m.batchDim = -1;
  y.batchDim = -1;
  int64_t product = 1;
  for (int i = 0; i + 1 < d; i++) {
    y.shape[i] = x.shape[i];
    if (x.shape[i] == 0)
      y.batchDim = (int8_t)i;
    else
      product *= x.shape[i];
  }
  y.shape[d - 1] = k;
  y.size = (int32_t)(product * k);
  return true;
}

}  // extern "C"
