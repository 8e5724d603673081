// Scaling by per-column statistics held in other engine variables: the
// min-max scaler maps [min, max] of each column onto [0, 1], the standard
// scaler centres on the mean and divides by the deviation, each with its
// inverse. A divisor or factor of 0 is replaced by 1e-7.
#include <cmath>

#include "lib/compute/ops/ops_internal.h"
#include "lib/compute/ops/stats_ref.h"
#include "lib/compute/ops/vector.h"

namespace {

using desc_t = qv_core_tensor_descriptor_t;

// Four small column loops do all the arithmetic here, and engine kernels, plain array routines and
// a compile-time check are built around them. A kernel enters through forward or backward, which
// takes rows and columns from the input's descriptor, resolves two statistics through constant
// cells 0 and 1, and passes raw pointers on; the exported array routines join the same path one
// step later with pointers from their caller. Min-max derives its ranges block by block first,
// while the standard scaler hands its deviations straight to the loops. Backward passes add into
// the input gradient and give the statistics none.
template <typename T>
constexpr T kGuard = T(1e-7);

// Only an exact zero is swapped, negative zero included since it compares equal; a tiny or
// negative value passes unchanged. The forward, inverse and gradient loops must all use this same
// function, or a constant column would be scaled by one factor and restored or differentiated by
// another.
template <typename T>
inline T guard(T v) {
  return v == T(0) ? kGuard<T> : v;
}

// y = (x - a) / b, y = x b + a, dx += dy / b and dx += dy b per column, with
// b the range or deviation (guarded) and a the offset.
template <typename T>
QV_OPS_LOOP void scale_loop(int32_t rows, int32_t cols, const T *x, const T *offset, const T *range, T *y) {
  // With offset 2 and range 4, an x of 3 gives (3 - 2) / 4 = 0.25. In a constant column at 5 the
  // range is 0, so x = 5 gives 0 / 1e-7 = 0 instead of 0 / 0.
  for (int32_t r = 0; r < rows; r++, x += cols, y += cols)
    for (int32_t c = 0; c < cols; c++) y[c] = (x[c] - offset[c]) / guard(range[c]);
}
template <typename T>
QV_OPS_LOOP void unscale_loop(int32_t rows, int32_t cols, const T *x, const T *offset, const T *range, T *y) {
  // Undoes scale_loop: 0.25 with range 4 and offset 2 gives 0.25 * 4 + 2 = 3. A constant column's
  // 0 comes back as its offset.
  for (int32_t r = 0; r < rows; r++, x += cols, y += cols)
    for (int32_t c = 0; c < cols; c++) y[c] = std::fma(x[c], guard(range[c]), offset[c]);
}
template <typename T>
QV_OPS_LOOP void scale_back_loop(int32_t rows, int32_t cols, const T *range, T *dx, const T *dy) {
  // The slope of (x - a) / b is 1 / b, so neither x nor the offset is needed. The += keeps
  // gradient that other users of the same input have already added.
  for (int32_t r = 0; r < rows; r++, dx += cols, dy += cols)
    for (int32_t c = 0; c < cols; c++) dx[c] += dy[c] / guard(range[c]);
}
template <typename T>
QV_OPS_LOOP void unscale_back_loop(int32_t rows, int32_t cols, const T *range, T *dx, const T *dy) {
  // Here the slope is the guarded factor itself, so a zero range passes on dy * 1e-7, not 0, in
  // step with unscale_loop.
  for (int32_t r = 0; r < rows; r++, dx += cols, dy += cols)
    for (int32_t c = 0; c < cols; c++) dx[c] += dy[c] * guard(range[c]);
}

// max - min per column, written into a short stack buffer a block of
// columns at a time so the loops above see a plain range vector: `each`
// runs for every row of every block with the row's first element (at), the
// block's first column (c0), its width (n) and its ranges.
template <typename T, typename F>
void by_range_blocks(int32_t rows, int32_t cols, const T *lo, const T *hi, F each) {
  // A fixed buffer avoids any allocation, however many columns there are. Its length must match
  // the 256 used as step and limit below.
  T range[256];
  for (int32_t c0 = 0; c0 < cols; c0 += 256) {
    // The last block may be narrower: 600 columns give blocks at 0, 256 and 512 with widths 256,
    // 256 and 88.
    int32_t n = cols - c0 < 256 ? cols - c0 : 256;
    // The ranges are computed once per block and reused for all its rows, which is why the row
    // loop sits inside the block loop.
    for (int32_t c = 0; c < n; c++) range[c] = hi[c0 + c] - lo[c0 + c];
    // The row product is widened to 64 bits before c0 is added, so large inputs don't overflow the
    // index. With 600 columns, row 2 of the block at 256 starts at 2 * 600 + 256 = 1456.
    for (int32_t r = 0; r < rows; r++) each((int64_t)r * cols + c0, c0, n, (const T *)range);
  }
}

// Forward min-max in either direction; Inverse is a compile-time constant that picks the loop.
template <typename T, bool Inverse>
void min_max(int32_t rows, int32_t cols, const T *x, const T *lo, const T *hi, T *y) {
  if (rows <= 0 || cols <= 0) return;
  // Each call covers a single row, because the loops advance by the column count they are given.
  // That count is the block width n here, so a second row would start at x + n instead of one full
  // row further on. The offset is lo shifted to the block's first column, while range already
  // starts at that column.
  by_range_blocks(rows, cols, lo, hi, [&](int64_t at, int32_t c0, int32_t n, const T *range) {
    if (Inverse)
      qv_ops::run<unscale_loop<T>>(1, n, x + at, lo + c0, range, y + at);
    else
      qv_ops::run<scale_loop<T>>(1, n, x + at, lo + c0, range, y + at);
  });
}

// Gradient counterpart of min_max, walking the same blocks. Of lo and hi only the difference
// matters, since an offset drops out of the derivative.
template <typename T, bool Inverse>
void min_max_back(int32_t rows, int32_t cols, const T *lo, const T *hi, T *dx, const T *dy) {
  // A null dx means there is no input gradient to fill. The test has to come before the blocks,
  // where dx + at is formed.
  if (rows <= 0 || cols <= 0 || dx == nullptr) return;
  // The block's first column goes unnamed because no offset vector has to be shifted to it.
  by_range_blocks(rows, cols, lo, hi, [&](int64_t at, int32_t, int32_t n, const T *range) {
    if (Inverse)
      qv_ops::run<unscale_back_loop<T>>(1, n, range, dx + at, dy + at);
    else
      qv_ops::run<scale_back_loop<T>>(1, n, range, dx + at, dy + at);
  });
}

// The deviations already form a plain vector as long as a row, so the loops take the whole matrix
// in one call and no block buffer is needed.
template <typename T, bool Inverse>
void standard(int32_t rows, int32_t cols, const T *x, const T *avg, const T *std, T *y) {
  if (rows <= 0 || cols <= 0) return;
  if (Inverse)
    qv_ops::run<unscale_loop<T>>(rows, cols, x, avg, std, y);
  else
    qv_ops::run<scale_loop<T>>(rows, cols, x, avg, std, y);
}

// Takes no mean, as it has no effect on the gradient. The deviation must be the one used in the
// forward pass.
template <typename T, bool Inverse>
void standard_back(int32_t rows, int32_t cols, const T *std, T *dx, const T *dy) {
  if (rows <= 0 || cols <= 0 || dx == nullptr) return;
  if (Inverse)
    qv_ops::run<unscale_back_loop<T>>(rows, cols, std, dx, dy);
  else
    qv_ops::run<scale_back_loop<T>>(rows, cols, std, dx, dy);
}

// Rows and columns of the input: the last entry is the columns, every
// other entry multiplies into the rows.
inline void shape_of(const qv_compute_var_t *v, int32_t *rows, int32_t *cols) {
  // A 4 x 5 x 3 input of size 60 gives 3 columns and 60 / 3 = 20 rows. Without dimensions, or with
  // a last entry of 0, both results are 0, which avoids dividing by zero and makes the callers
  // return early.
  const desc_t &d = v->desc;
  *cols = d.nb_dim > 0 ? d.shape[d.nb_dim - 1] : 0;
  *rows = *cols > 0 && d.size > 0 ? d.size / *cols : 0;
}

// Chooses the loop at compile time. For the min-max kinds cells 0 and 1 name the minimum and
// maximum; for the standard kinds they name the mean and deviation.
enum Kind { kMinMax, kMinMaxInv, kStandard, kStandardInv };

// Engine entry for one element type and one kind. Having no way to report an error, it returns
// with the output untouched when the shape is empty or a statistic can't be read.
template <typename T, Kind K>
void forward(QV_OPS_FORWARD_ARGS) {
  int32_t rows, cols;
  shape_of(input_descs[0], &rows, &cols);
  if (rows <= 0 || cols <= 0) return;
  uint8_t type = input_descs[0]->desc.type;
  // The lookup is repeated on each run, so the values are those the variables hold now. The last
  // argument demands at least one value per column, which the loops index without further checks.
  const T *a = qv_ops::stats_values<T>(engine, consts, 0, type, cols);
  const T *b = qv_ops::stats_values<T>(engine, consts, 1, type, cols);
  if (a == nullptr || b == nullptr) return;
  const T *x = static_cast<const T *>(inputs[0]);
  T *y = static_cast<T *>(outputs[0]);
  // K is a template constant, so exactly one of these four tests holds in a given instance.
  if (K == kMinMax) min_max<T, false>(rows, cols, x, a, b, y);
  if (K == kMinMaxInv) min_max<T, true>(rows, cols, x, a, b, y);
  if (K == kStandard) standard<T, false>(rows, cols, x, a, b, y);
  if (K == kStandardInv) standard<T, true>(rows, cols, x, a, b, y);
}

// Mirrors forward but reads neither x nor y, since the slopes depend on the statistics alone.
template <typename T, Kind K>
void backward(QV_OPS_BACKWARD_ARGS) {
  T *dx = static_cast<T *>(input_grads[0]);
  // Tested first, so an input without a gradient costs no lookup.
  if (dx == nullptr) return;
  int32_t rows, cols;
  shape_of(input_descs[0], &rows, &cols);
  if (rows <= 0 || cols <= 0) return;
  uint8_t type = input_descs[0]->desc.type;
  // Both cells are resolved for the standard kinds too, although only b is used there; a missing
  // mean therefore stops the backward pass just as it stops the forward one.
  const T *a = qv_ops::stats_values<T>(engine, consts, 0, type, cols);
  const T *b = qv_ops::stats_values<T>(engine, consts, 1, type, cols);
  if (a == nullptr || b == nullptr) return;
  const T *dy = static_cast<const T *>(output_grads[0]);
  if (K == kMinMax) min_max_back<T, false>(rows, cols, a, b, dx, dy);
  if (K == kMinMaxInv) min_max_back<T, true>(rows, cols, a, b, dx, dy);
  if (K == kStandard) standard_back<T, false>(rows, cols, b, dx, dy);
  if (K == kStandardInv) standard_back<T, true>(rows, cols, b, dx, dy);
}

}  // namespace

extern "C" {

// Defines four kernels per operation, forward and backward in f32 and f64, with the name built by
// pasting: min_max_scaler gives qv_compute_min_max_scaler__forward_f32. The kind argument must
// match the operation's name, as nothing else ties them together.
#define QV_OPS_SCALER_KERNELS(op, kind)                                                                            \
  void qv_compute_##op##__forward_f32(QV_OPS_FORWARD_ARGS) {                                                      \
    forward<float, kind>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);                  \
  }                                                                                                               \
  void qv_compute_##op##__forward_f64(QV_OPS_FORWARD_ARGS) {                                                      \
    forward<double, kind>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);                 \
  }                                                                                                               \
  void qv_compute_##op##__backward_f32(QV_OPS_BACKWARD_ARGS) {                                                    \
    backward<float, kind>(engine, inputs, input_grads, input_descs, outputs, output_grads, output_descs, consts,  \
                          workspace);                                                                             \
  }                                                                                                               \
  void qv_compute_##op##__backward_f64(QV_OPS_BACKWARD_ARGS) {                                                    \
    backward<double, kind>(engine, inputs, input_grads, input_descs, outputs, output_grads, output_descs, consts, \
                           workspace);                                                                            \
  }
QV_OPS_SCALER_KERNELS(min_max_scaler, kMinMax)
QV_OPS_SCALER_KERNELS(min_max_scaler_inv, kMinMaxInv)
QV_OPS_SCALER_KERNELS(standard_scaler, kStandard)
QV_OPS_SCALER_KERNELS(standard_scaler_inv, kStandardInv)
#undef QV_OPS_SCALER_KERNELS

// y like x, then both statistics references checked against the input.
bool qv_compute_scaler_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                 qv_compute_var_t *const *output_descs, const uint64_t *consts, qv_machine_t *machine,
                                 const qv_compute_op_def_t *def) {
  // Runs first so that a failure here ends the check before the column count is taken from the
  // input.
  if (!qv_compute_propagate_1in_1out_same_size(engine, input_descs, output_descs, consts, machine, def)) return false;
  int32_t rows, cols;
  shape_of(input_descs[0], &rows, &cols);
  uint8_t type = input_descs[0]->desc.type;
  // The && stops at the first bad reference, so at most one of the two reports an error. Both need
  // a value per input column, matching what forward asks of stats_values at run time.
  return qv_ops::check_stats_ref(engine, consts, 0, type, cols, "Scaler", machine) &&
         qv_ops::check_stats_ref(engine, consts, 1, type, cols, "Scaler", machine);
}

// Direct routines that skip the engine: the caller supplies the statistics, each with at least
// cols values, and no type or size is checked. The backward forms accept x and y but compute the
// gradient from the statistics and dy alone.
#define QV_OPS_SCALER_ROUTINES(t, T)                                                                               \
  void qv_compute_ops__min_max_scaler_##t(int32_t rows, int32_t cols, const T *x, const T *min, const T *max,     \
                                          T *y) {                                                                 \
    min_max<T, false>(rows, cols, x, min, max, y);                                                                \
  }                                                                                                               \
  void qv_compute_ops__min_max_scaler_inv_##t(int32_t rows, int32_t cols, const T *x, const T *min, const T *max, \
                                              T *y) {                                                             \
    min_max<T, true>(rows, cols, x, min, max, y);                                                                 \
  }                                                                                                               \
  void qv_compute_ops__standard_scaler_##t(int32_t rows, int32_t cols, const T *x, const T *avg, const T *std,    \
                                           T *y) {                                                                \
    standard<T, false>(rows, cols, x, avg, std, y);                                                               \
  }                                                                                                               \
  void qv_compute_ops__standard_scaler_inv_##t(int32_t rows, int32_t cols, const T *x, const T *avg,              \
                                               const T *std, T *y) {                                              \
    standard<T, true>(rows, cols, x, avg, std, y);                                                                \
  }                                                                                                               \
  void qv_compute_ops_back__min_max_scaler_##t(int32_t rows, int32_t cols, const T *x, const T *min, const T *max, \
                                               const T *y, T *dx, const T *dy) {                                  \
    min_max_back<T, false>(rows, cols, min, max, dx, dy);                                                         \
  }                                                                                                               \
  void qv_compute_ops_back__min_max_scaler_inv_##t(int32_t rows, int32_t cols, const T *x, const T *min,          \
                                                   const T *max, const T *y, T *dx, const T *dy) {                \
    min_max_back<T, true>(rows, cols, min, max, dx, dy);                                                          \
  }                                                                                                               \
  void qv_compute_ops_back__standard_scaler_##t(int32_t rows, int32_t cols, const T *x, const T *avg,             \
                                                const T *std, const T *y, T *dx, const T *dy) {                   \
    standard_back<T, false>(rows, cols, std, dx, dy);                                                             \
  }                                                                                                               \
  void qv_compute_ops_back__standard_scaler_inv_##t(int32_t rows, int32_t cols, const T *x, const T *avg,         \
                                                    const T *std, const T *y, T *dx, const T *dy) {               \
    standard_back<T, true>(rows, cols, std, dx, dy);                                                              \
  }
QV_OPS_SCALER_ROUTINES(f64, double)
QV_OPS_SCALER_ROUTINES(f32, float)
#undef QV_OPS_SCALER_ROUTINES

}  // extern "C"
