// Projection onto principal axes: each column is standardised by a mean
// and a deviation and the rows are projected onto the k kept axes (rows of
// `space`); the inverse maps projected rows back and undoes the
// standardisation. The standardised or de-projected matrix lives in the
// engine's workspace (2 rows cols elements: the forward half, then the
// gradient half), so no pass allocates.
#include <cmath>
#include <cstring>

#include "lib/compute/ops/ops_internal.h"
#include "lib/compute/ops/stats_ref.h"
#include "qv/machine.h"

namespace {

using desc_t = qv_core_tensor_descriptor_t;

// Stands in for a deviation of exactly zero, so that a constant column neither divides by zero nor
// loses its scale on the way back.
template <typename T>
constexpr T kGuard = T(1e-7);

// Only an exact zero is replaced; a tiny non-zero deviation passes through unchanged. Both
// directions and both gradients must use this same substitution to stay consistent: with avg 5 and
// std 0, an x of 6 standardises to about 1e7, and multiplying by 1e-7 and adding 5 brings back
// about 6.
template <typename T>
inline T guard(T v) {
  return v == T(0) ? kGuard<T> : v;
}

// The overloads of matmul and matmul_back pick the f32 or f64 routine from the argument types, so
// the templates below can be written once. The result is m x n, and k is the inner dimension
// summed over.
inline void matmul(bool ta, bool tb, int64_t m, int64_t n, int64_t k, double alpha, const double *a, int64_t lda,
                   const double *b, int64_t ldb, double beta, double *c, int64_t ldc) {
  qv_compute_blas__matmul_f64(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
inline void matmul(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float *a, int64_t lda,
                   const float *b, int64_t ldb, float beta, float *c, int64_t ldc) {
  qv_compute_blas__matmul_f32(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
// Takes the forward product's arguments plus dc, the gradient of c. The gradients of a and b go to
// da and db; the callers here pass null for db because the axes are not trained through this
// operation.
inline void matmul_back(bool ta, bool tb, int64_t m, int64_t n, int64_t k, double alpha, const double *a, int64_t lda,
                        const double *b, int64_t ldb, double beta, const double *c, int64_t ldc, double *da,
                        double *db, const double *dc) {
  qv_compute_ops_back__matmul_f64(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, da, db, dc);
}
inline void matmul_back(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float *a, int64_t lda,
                        const float *b, int64_t ldb, float beta, const float *c, int64_t ldc, float *da, float *db,
                        const float *dc) {
  qv_compute_ops_back__matmul_f32(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, da, db, dc);
}

// x rows x cols -> y rows x k.
template <typename T>
void project(int32_t rows, int32_t cols, int32_t k, const T *x, const T *avg, const T *std, const T *space, T *y,
             T *ws) {
  // An empty matrix leaves both y and ws untouched.
  if (rows <= 0 || cols <= 0) return;
  // Row-major indices are widened before the multiplication, so a large matrix does not overflow
  // 32 bits. With avg {1, 2} and std {2, 4}, the row {3, 10} becomes {1, 2} in ws.
  for (int32_t r = 0; r < rows; r++)
    for (int32_t c = 0; c < cols; c++)
      ws[(int64_t)r * cols + c] = (x[(int64_t)r * cols + c] - avg[c]) / guard(std[c]);
  if (k <= 0) return;
  // The axes are the rows of space, hence the transpose: each y element is the dot product of a
  // standardised row with one axis. The row {1, 2} on the axis {0.5, 0.5} gives 1.5. A beta of
  // zero keeps old contents of y out of the result.
  matmul(false, true, rows, k, cols, T(1), ws, cols, space, cols, T(0), y, k);
}

// x rows x k -> y rows x cols.
template <typename T>
void restore(int32_t rows, int32_t cols, int32_t k, const T *x, const T *avg, const T *std, const T *space, T *y,
             T *ws) {
  if (rows <= 0 || cols <= 0) return;
  // Multiplying by space without a transpose sums the axes weighted by the projected values: 1.5
  // on {0.5, 0.5} gives {0.75, 0.75}. With no axes the sum is empty, so ws is zeroed and every
  // output row becomes avg.
  if (k > 0)
    matmul(false, false, rows, cols, k, T(1), x, k, space, cols, T(0), ws, cols);
  else
    std::memset(ws, 0, sizeof(T) * (size_t)rows * (size_t)cols);
  // Undoes the standardisation with a single rounding per element. Continuing with avg {1, 2} and
  // std {2, 4}, {0.75, 0.75} becomes {2.5, 5}, not the original {3, 10}: whatever lies outside the
  // kept axes is lost.
  for (int32_t r = 0; r < rows; r++)
    for (int32_t c = 0; c < cols; c++)
      y[(int64_t)r * cols + c] = std::fma(ws[(int64_t)r * cols + c], guard(std[c]), avg[c]);
}

// dx (rows x cols) += (dy space) / std.
template <typename T>
void project_back(int32_t rows, int32_t cols, int32_t k, const T *std, const T *space, const T *y, T *ws, T *dx,
                  const T *dy) {
  // A null dx means that no gradient is wanted for the input.
  if (rows <= 0 || cols <= 0 || dx == nullptr) return;
  // The gradient of the standardised matrix goes in the second half of ws, after the rows x cols
  // elements that the forward step uses. The workspace must therefore hold twice that many.
  T *g = ws + (int64_t)rows * cols;
  // Needed because matmul_back adds into its target, and g may still hold the gradient of the
  // previous matrix. It also makes the contribution zero when there are no axes.
  std::memset(g, 0, sizeof(T) * (size_t)rows * (size_t)cols);
  if (k > 0) matmul_back(false, true, rows, k, cols, T(1), ws, cols, space, cols, T(0), y, k, g, (T *)nullptr, dy);
  // The chain rule through (x - avg) / std divides by the guarded deviation. For dy 1, axis {0.5,
  // 0.5} and std {2, 4}, dx grows by {0.25, 0.125}. Adding instead of assigning keeps gradient
  // already collected in dx.
  for (int32_t r = 0; r < rows; r++)
    for (int32_t c = 0; c < cols; c++) dx[(int64_t)r * cols + c] += g[(int64_t)r * cols + c] / guard(std[c]);
}

// dx (rows x k) += (dy std) space^T.
template <typename T>
void restore_back(int32_t rows, int32_t cols, int32_t k, const T *x, const T *std, const T *space, T *ws, T *dx,
                  const T *dy) {
  // With k zero the input has no columns, so there is nowhere to add a gradient.
  if (rows <= 0 || cols <= 0 || k <= 0 || dx == nullptr) return;
  T *g = ws + (int64_t)rows * cols;
  // Goes back through y = ws * std + avg: the gradient is scaled by std, and avg, being a plain
  // offset, plays no part. Every element of g is assigned, so it needs no clearing first.
  for (int32_t r = 0; r < rows; r++)
    for (int32_t c = 0; c < cols; c++) g[(int64_t)r * cols + c] = dy[(int64_t)r * cols + c] * guard(std[c]);
  // Accumulates straight into dx, which is rows x k. For dy {1, 1}, std {2, 4} and axis {0.5,
  // 0.5}, g is {2, 4} and dx grows by 3.
  matmul_back(false, false, rows, cols, k, T(1), x, k, space, cols, T(0), ws, cols, dx, (T *)nullptr, g);
}

// The walk over the matrices of a batch.
struct Walk {
  // The size of one matrix: cols is the width before projection and k the width after it, in both
  // directions.
  int32_t rows, cols, k;
  int64_t count;
  // Distances between consecutive matrices, in elements and not bytes. They differ because one
  // side is cols wide and the other k wide.
  int64_t in_step, out_step;
};

// Multiplies every dimension but the last two: a 2-dimensional tensor gives 1, a shape of {4, 3,
// 10, 5} gives 12, and a zero leading dimension gives 0.
inline int64_t lead_count(const desc_t &d) {
  int64_t count = 1;
  for (int i = 0; i < d.nb_dim - 2; i++) count *= d.shape[i];
  return count;
}

// Collects what a pass needs from the descriptors and the statistics, where constant cells 0, 1
// and 2 stand for avg, std and space. On false the kernels return without writing anything, which
// covers missing statistics as well as an empty batch.
template <typename T>
bool walk_of(qv_compute_engine_t *e, qv_compute_var_t *const *in, qv_compute_var_t *const *out, const uint64_t *consts,
             Walk *w, const T **avg, const T **std, const T **space) {
  const desc_t &x = in[0]->desc, &y = out[0]->desc;
  const qv_compute_var_t *sp = qv_ops::stats_var(e, consts, 2);
  if (x.nb_dim < 2 || y.nb_dim < 2 || sp == nullptr || sp->desc.nb_dim != 2) return false;
  // Both widths come from space, so they mean the same for the two directions. With space 2 x 5
  // and x of shape {3, 10, 5}, the projection steps 50 elements in and 20 out, three times; the
  // inverse swaps the steps.
  w->k = sp->desc.shape[0];
  w->cols = sp->desc.shape[1];
  w->rows = x.shape[x.nb_dim - 2];
  w->count = lead_count(x);
  w->in_step = (int64_t)w->rows * x.shape[x.nb_dim - 1];
  w->out_step = (int64_t)w->rows * y.shape[y.nb_dim - 1];
  // The statistics are requested in the input's element type and with the exact number of elements
  // that the loops will read.
  uint8_t t = x.type;
  *avg = qv_ops::stats_values<T>(e, consts, 0, t, w->cols);
  *std = qv_ops::stats_values<T>(e, consts, 1, t, w->cols);
  *space = qv_ops::stats_values<T>(e, consts, 2, t, (int64_t)w->k * w->cols);
  return *avg != nullptr && *std != nullptr && *space != nullptr && w->count > 0;
}

// Inverse is a compile-time choice between restore and project; everything else about the walk is
// shared.
template <typename T, bool Inverse>
void forward(QV_OPS_FORWARD_ARGS) {
  Walk w;
  const T *avg, *std, *space;
  if (!walk_of<T>(engine, input_descs, output_descs, consts, &w, &avg, &std, &space)) return;
  const T *x = static_cast<const T *>(inputs[0]);
  T *y = static_cast<T *>(outputs[0]);
  T *ws = static_cast<T *>(workspace);
  // Each matrix reuses the same ws, so after the loop it holds only the last one's intermediate
  // values.
  for (int64_t i = 0; i < w.count; i++, x += w.in_step, y += w.out_step) {
    if (Inverse)
      restore(w.rows, w.cols, w.k, x, avg, std, space, y, ws);
    else
      project(w.rows, w.cols, w.k, x, avg, std, space, y, ws);
  }
}

// Mirrors forward over the same batch. dx has the layout of x and dy that of y, so each pair
// advances by the same step.
template <typename T, bool Inverse>
void backward(QV_OPS_BACKWARD_ARGS) {
  T *dx = static_cast<T *>(input_grads[0]);
  if (dx == nullptr) return;
  Walk w;
  const T *avg, *std, *space;
  if (!walk_of<T>(engine, input_descs, output_descs, consts, &w, &avg, &std, &space)) return;
  const T *x = static_cast<const T *>(inputs[0]);
  const T *y = static_cast<const T *>(outputs[0]);
  const T *dy = static_cast<const T *>(output_grads[0]);
  T *ws = static_cast<T *>(workspace);
  for (int64_t i = 0; i < w.count; i++, x += w.in_step, y += w.out_step, dx += w.in_step, dy += w.out_step) {
    if (Inverse)
      restore_back(w.rows, w.cols, w.k, x, std, space, ws, dx, dy);
    else
      project_back(w.rows, w.cols, w.k, std, space, y, ws, dx, dy);
  }
}

// Reports a wrong-parameter error and gives false, so that a check in propagate can refuse in one
// statement.
bool fail(qv_machine_t *m, const char *message) {
  qv_machine__error(m, QV_ERROR_WRONG_PARAMS, message);
  return false;
}

// Checks the statistics against the input and lays out the output. The output descriptor is
// written only after every check has passed, so a refusal leaves it as it was.
bool propagate(qv_compute_engine_t *e, qv_compute_var_t *const *in, qv_compute_var_t *const *out,
               const uint64_t *consts, qv_machine_t *m, bool inverse) {
  // Each statistics variable must exist and be described before its
  // descriptor means anything.
  for (int i = 0; i < 3; i++) {
    const qv_compute_var_t *v = qv_ops::stats_var(e, consts, i);
    if (v == nullptr || v->desc.size <= 0) {
      char text[160];
      snprintf(text, sizeof text,
               "PCA statistics variable %d has no storage: no layer binds it before the operation runs", i + 1);
      qv_machine__error(m, QV_ERROR_WRONG_STATE, text);
      return false;
    }
  }
  const desc_t &x = in[0]->desc;
  // These lookups can be dereferenced because the loop above has already refused a null variable.
  const desc_t &avg = qv_ops::stats_var(e, consts, 0)->desc, &std = qv_ops::stats_var(e, consts, 1)->desc;
  const desc_t &space = qv_ops::stats_var(e, consts, 2)->desc;
  // The kernels read all four arrays through one element type, so a mixture cannot be accepted.
  if (x.type != space.type || x.type != avg.type || x.type != std.type)
    return fail(m, "Tensors are of different types in PCA");
  // Dimensions of x before the last two form a batch; space has to be a matrix, and avg and std
  // vectors.
  if (x.nb_dim < 2 || x.nb_dim > 8 || space.nb_dim != 2 || avg.nb_dim != 1 || std.nb_dim != 1)
    return fail(m, "Only 2 dimensions tensors are supported for PCA");
  int32_t last = x.shape[x.nb_dim - 1];
  // space is k x cols. For a 2 x 5 space the projection wants an input 5 wide and the inverse one
  // 2 wide; avg and std have 5 elements in both cases.
  bool ok = inverse ? last == space.shape[0] && space.shape[1] == avg.shape[0] && space.shape[1] == std.shape[0]
                    : last == space.shape[1] && last == avg.shape[0] && last == std.shape[0];
  if (!ok) return fail(m, "Input tensor and avg,std, space tensor are not compatible");
  desc_t d{};
  d.nb_dim = x.nb_dim;
  d.type = x.type;
  for (int i = 0; i < x.nb_dim; i++) d.shape[i] = x.shape[i];
  // Only the last dimension changes: cols becomes k, or k becomes cols for the inverse.
  d.shape[x.nb_dim - 1] = inverse ? space.shape[1] : space.shape[0];
  int64_t size = d.shape[x.nb_dim - 1];
  d.batchDim = -1;
  // A zero dimension is left out of the product and its index recorded as batchDim, the last such
  // one winning; -1 means none. An input {0, 5} with a 2 x 5 space gives shape {0, 2}, size 2 and
  // batchDim 0, while {3, 10, 5} gives {3, 10, 2} and size 60.
  for (int i = 0; i < x.nb_dim - 1; i++) {
    if (d.shape[i] != 0)
      size *= d.shape[i];
    else
      d.batchDim = (int8_t)i;
  }
  // The product is kept in 64 bits so that this comparison comes before the narrowing to the
  // 32-bit size field.
  if (size > QV_TENSOR_MAX_SIZE) {
    qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
    return false;
  }
  d.size = (int32_t)size;
  out[0]->desc = d;
  return true;
}

// Bytes needed for the two halves of one matrix; the batch count is left out because the matrices
// take turns in the same space. Ten rows of 5 f32 columns need 2 * 10 * 5 * 4 = 400 bytes. Zero is
// returned when the dimensions are not usable.
int64_t estimate(qv_compute_engine_t *e, qv_compute_var_t *const *in, const uint64_t *consts) {
  const desc_t &x = in[0]->desc;
  const qv_compute_var_t *space = qv_ops::stats_var(e, consts, 2);
  if (x.nb_dim < 2 || space == nullptr || space->desc.nb_dim != 2) return 0;
  int64_t rows = x.shape[x.nb_dim - 2], cols = space->desc.shape[1];
  if (rows <= 0 || cols <= 0) return 0;
  // Any type other than f32 is counted at 8 bytes per element.
  return 2 * rows * cols * (x.type == QV_TENSOR_F32 ? 4 : 8);
}

}  // namespace

extern "C" {

// Gives the templates, which are local to this namespace, the C names that the operation table
// refers to: four kernels and the workspace estimate for one direction.
#define QV_OPS_PCA_KERNELS(op, inverse)                                                                            \
  void qv_compute_##op##__forward_f32(QV_OPS_FORWARD_ARGS) {                                                      \
    forward<float, inverse>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);               \
  }                                                                                                               \
  void qv_compute_##op##__forward_f64(QV_OPS_FORWARD_ARGS) {                                                      \
    forward<double, inverse>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);              \
  }                                                                                                               \
  void qv_compute_##op##__backward_f32(QV_OPS_BACKWARD_ARGS) {                                                    \
    backward<float, inverse>(engine, inputs, input_grads, input_descs, outputs, output_grads, output_descs,       \
                             consts, workspace);                                                                  \
  }                                                                                                               \
  void qv_compute_##op##__backward_f64(QV_OPS_BACKWARD_ARGS) {                                                    \
    backward<double, inverse>(engine, inputs, input_grads, input_descs, outputs, output_grads, output_descs,      \
                              consts, workspace);                                                                 \
  }                                                                                                               \
  int64_t qv_compute_##op##__estimate_workspace(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs, \
                                                qv_compute_var_t *const *output_descs, const uint64_t *consts) {   \
    return estimate(engine, input_descs, consts);                                                                 \
  }
QV_OPS_PCA_KERNELS(pca_scaler, false)
QV_OPS_PCA_KERNELS(pca_scaler_inv, true)
#undef QV_OPS_PCA_KERNELS

bool qv_compute_pca_scaler_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                     qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                     qv_machine_t *machine, const qv_compute_op_def_t *def) {
  return propagate(engine, input_descs, output_descs, consts, machine, false);
}
bool qv_compute_pca_scaler_inv_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                         qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                         qv_machine_t *machine, const qv_compute_op_def_t *def) {
  return propagate(engine, input_descs, output_descs, consts, machine, true);
}

// The same arithmetic for a single matrix on plain arrays, with no engine or descriptors. The
// caller provides the workspace: rows x cols elements for the forward routines, twice that for the
// backward ones, which write their gradient in the second half.
#define QV_OPS_PCA_ROUTINES(t, T)                                                                                  \
  void qv_compute_ops__pca_scaler_##t(int32_t rows, int32_t cols, int32_t k, const T *x, const T *avg,            \
                                      const T *std, const T *space, T *y, T *workspace) {                          \
    project(rows, cols, k, x, avg, std, space, y, workspace);                                                     \
  }                                                                                                               \
  void qv_compute_ops__pca_scaler_inv_##t(int32_t rows, int32_t cols, int32_t k, const T *x, const T *avg,        \
                                          const T *std, const T *space, T *y, T *workspace) {                      \
    restore(rows, cols, k, x, avg, std, space, y, workspace);                                                     \
  }                                                                                                               \
  void qv_compute_ops_back__pca_scaler_##t(int32_t rows, int32_t cols, int32_t k, const T *x, const T *avg,       \
                                           const T *std, const T *space, const T *y, T *workspace, T *dx,          \
                                           const T *dy) {                                                         \
    project_back(rows, cols, k, std, space, y, workspace, dx, dy);                                                \
  }                                                                                                               \
  void qv_compute_ops_back__pca_scaler_inv_##t(int32_t rows, int32_t cols, int32_t k, const T *x, const T *avg,   \
                                               const T *std, const T *space, const T *y, T *workspace, T *dx,      \
                                               const T *dy) {                                                     \
    restore_back(rows, cols, k, x, std, space, workspace, dx, dy);                                                \
  }
QV_OPS_PCA_ROUTINES(f64, double)
QV_OPS_PCA_ROUTINES(f32, float)
#undef QV_OPS_PCA_ROUTINES

}  // extern "C"
