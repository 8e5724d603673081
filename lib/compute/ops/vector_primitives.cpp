// Array routines for native libraries: scaled sums, in-place updates,
// transposes, dot products, sums of squares and cross products, a Pearson
// correlation matrix from accumulated sums, and running profiles of values
// and of rows. The f32 forms keep their sums in double precision during a
// call where stated.
#include <cmath>
#include <cstdint>

#include "qv/compute_vector.h"

namespace {

// Array helpers for callers that pass raw pointers and sizes, with one set of templates serving
// f64 and f32 through a macro and the profiles written out per type. The sums fit together: the
// profiles collect counts, sums and cross products over one or more calls, and the correlation
// routine turns sums of that sort into coefficients. With accumulate false a call starts from
// zero; with true it continues from what the output arrays hold, so the caller must keep them
// between calls.
template <typename T>
void add_scale(int32_t n, const T *a, const T *b, T *o, T alpha, T beta) {
  // For alpha 1 the whole of a + beta * b is rounded once. The general path rounds beta * b first
  // and the sum again, so dropping this branch could change last digits.
  if (alpha == T(1)) {
    for (int32_t i = 0; i < n; i++) o[i] = std::fma(beta, b[i], a[i]);
  } else {
    for (int32_t i = 0; i < n; i++) {
      T p = beta * b[i];
      o[i] = std::fma(alpha, a[i], p);
    }
  }
}

// Element (r, c) moves to (c, r): in a 2 x 3 matrix, (0, 2) goes from index 2 to index 2 * 2 + 0 =
// 4. The copy is not in place, so src and dst must not overlap.
template <typename T>
void transpose(const T *src, T *dst, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  for (int32_t r = 0; r < rows; r++)
    for (int32_t c = 0; c < cols; c++) dst[(int64_t)c * rows + r] = src[(int64_t)r * cols + c];
}

// Sums directly in *o, one rounding per step, so o must not lie inside x or y. With n at 0 the
// result is 0, or the old value when accumulating.
inline void dot(int32_t n, const double *x, int32_t xs, const double *y, int32_t ys, double *o, bool accumulate) {
  if (!accumulate) *o = 0;
  for (int32_t i = 0; i < n; i++) *o = std::fma(x[(int64_t)i * xs], y[(int64_t)i * ys], *o);
}
// Each product is rounded to f32 and only then widened; the sum stays in double until it is
// stored. When accumulating, the old value is added once at the end, in f32.
inline void dot(int32_t n, const float *x, int32_t xs, const float *y, int32_t ys, float *o, bool accumulate) {
  double s = 0;
  for (int32_t i = 0; i < n; i++) s += (double)(x[(int64_t)i * xs] * y[(int64_t)i * ys]);
  *o = accumulate ? *o + (float)s : (float)s;
}

// Products among the columns or rows of a row-major matrix, computed by dot on strided vectors.
// Any mode other than the two tested below leaves o untouched.
template <typename T>
void sum_sq(bool by_columns, int32_t rows, int32_t cols, const T *x, int32_t mode, T *o, bool accumulate) {
  // For a 4 x 3 matrix taken by columns there are 3 vectors of length 4, with stride 3 inside a
  // vector and starts 1 apart; by rows there are 4 of length 3, with stride 1 and starts 3 apart.
  int32_t count = by_columns ? cols : rows, len = by_columns ? rows : cols;
  int32_t stride = by_columns ? cols : 1;
  int64_t apart = by_columns ? 1 : cols;
  if (count <= 0) return;
  // One value per vector, its dot product with itself.
  if (mode == 224) {
    for (int32_t v = 0; v < count; v++) dot(len, x + v * apart, stride, x + v * apart, stride, o + v, accumulate);
  } else if (mode == 223) {
    // Pairs with w >= v are packed without gaps, so o needs count * (count + 1) / 2 places. Three
    // vectors fill 0 to 5 in the order 00, 01, 02, 11, 12, 22.
    int64_t at = 0;
    for (int32_t v = 0; v < count; v++)
      for (int32_t w = v; w < count; w++) dot(len, x + v * apart, stride, x + w * apart, stride, o + at++, accumulate);
  }
}

// Computes r from sums alone. For x = 1, 2, 3 and y = 1, 3, 2 the sums are 6 and 6, the squares 14
// and 14 and the products 13, so both variance terms are 3 * 14 - 36 = 6, the numerator is 3 * 13
// - 36 = 3 and r is about 0.5.
template <typename T>
void pearson(uint64_t n, int32_t nx, const T *sx, const T *sx2, int32_t ny, const T *sy, const T *sy2, bool y_major,
             const T *sxy, T *o) {
  const T nn = (T)n;
  for (int32_t i = 0; i < nx; i++)
    for (int32_t j = 0; j < ny; j++) {
      // sxy and o share this layout, so y_major has to describe how the cross sums were stored.
      int64_t e = y_major ? (int64_t)j * nx + i : (int64_t)i * ny + j;
      T vx = std::fma(nn, sx2[i], -(sx[i] * sx[i]));
      T vy = std::fma(nn, sy2[j], -(sy[j] * sy[j]));
      T num = std::fma(nn, sxy[e], -(sx[i] * sy[j]));
      // Rounding can push a variance term that should be near 0 slightly below it; fabs keeps the
      // square root defined. The sign of r comes from num alone.
      T r = num / (std::sqrt(std::fabs(vx)) * std::sqrt(std::fabs(vy)));
      // A ratio outside [-1, 1] becomes 0, not the nearer bound.
      o[e] = (r > T(1) || r < T(-1)) ? T(0) : r;
    }
}

// The first value sets both bounds, so callers needn't initialise them. Later NaN values fail both
// comparisons and leave the bounds alone.
template <typename T>
inline void extend(T v, bool first, T *lo, T *hi) {
  if (first) {
    *lo = v;
    *hi = v;
  } else {
    if (v < *lo) *lo = v;
    if (v > *hi) *hi = v;
  }
}

}  // namespace

extern "C" {

// The tensor transpose treats its input as count matrices of rows * cols elements, one after the
// other, and transposes each in its own slot; the offset k * m is 64-bit, so the total may exceed
// the int32 range.
#define QV_OPS_VECTOR(t, T)                                                                                       \
  void qv_compute_ops__add_scale_##t(int32_t n, const T *a, const T *b, T *out, T alpha, T beta) {               \
    add_scale(n, a, b, out, alpha, beta);                                                                         \
  }                                                                                                              \
  void qv_compute_ops__add_in_place_##t(int32_t n, const T *src, T *dst) {                                       \
    for (int32_t i = 0; i < n; i++) dst[i] = dst[i] + src[i];                                                    \
  }                                                                                                              \
  void qv_compute_ops__sub_in_place_##t(int32_t n, const T *src, T *dst) {                                       \
    for (int32_t i = 0; i < n; i++) dst[i] = dst[i] - src[i];                                                    \
  }                                                                                                              \
  void qv_compute_ops__scale_in_place_##t(int32_t n, T *x, T alpha) {                                            \
    for (int32_t i = 0; i < n; i++) x[i] = alpha * x[i];                                                         \
  }                                                                                                              \
  void qv_compute_ops_back__scale_in_place_##t(int32_t n, const T *x, T *grad, T alpha) {                        \
    for (int32_t i = 0; i < n; i++) grad[i] = std::fma(alpha, grad[i], grad[i]);                                  \
  }                                                                                                              \
  void qv_compute_ops__transpose_##t(const T *src, T *dst, int32_t rows, int32_t cols) {                         \
    transpose(src, dst, rows, cols);                                                                              \
  }                                                                                                              \
  void qv_compute_ops__transpose_tensor_##t(const T *src, T *dst, int32_t rows, int32_t cols, int32_t count) {   \
    if (count <= 0 || rows <= 0 || cols <= 0) return;                                                             \
    const int64_t m = (int64_t)rows * cols;                                                                       \
    for (int32_t k = 0; k < count; k++) transpose(src + k * m, dst + k * m, rows, cols);                          \
  }                                                                                                              \
  void qv_compute_ops__dot_product_##t(int32_t n, const T *x, int32_t x_stride, const T *y, int32_t y_stride,    \
                                       T *out, bool accumulate) {                                                \
    dot(n, x, x_stride, y, y_stride, out, accumulate);                                                            \
  }                                                                                                              \
  void qv_compute_ops__sum_sq_##t(bool by_columns, int32_t rows, int32_t cols, const T *x, int32_t mode, T *out, \
                                  bool accumulate) {                                                             \
    sum_sq(by_columns, rows, cols, x, mode, out, accumulate);                                                     \
  }                                                                                                              \
  void qv_compute_ops__pearson_##t(uint64_t n, int32_t nx, const T *sum_x, const T *sum_x2, int32_t ny,          \
                                   const T *sum_y, const T *sum_y2, bool y_major, const T *sum_xy, T *out) {      \
    pearson(n, nx, sum_x, sum_x2, ny, sum_y, sum_y2, y_major, sum_xy, out);                                       \
  }
QV_OPS_VECTOR(f64, double)
QV_OPS_VECTOR(f32, float)
#undef QV_OPS_VECTOR

void qv_compute_ops__profile_1d_f64(int32_t n, const double *x, double *min, double *max, double *sum,
                                    uint64_t *count, double *sum_sq, bool accumulate) {
  // min and max aren't reset here: a zero count makes the first value overwrite them. With no
  // values they keep their old contents.
  if (!accumulate) {
    *sum = 0;
    *count = 0;
    *sum_sq = 0;
  }
  if (n <= 0) return;
  for (int32_t i = 0; i < n; i++) {
    double v = x[i];
    // *count is raised only after the loop, so adding i gives the number of values seen so far. It
    // is 0 just once, and never when continuing from a nonzero count.
    extend(v, *count + (uint64_t)i == 0, min, max);
    *sum += v;
    *sum_sq = std::fma(v, v, *sum_sq);
  }
  *count += (uint64_t)n;
}

void qv_compute_ops__profile_1d_f32(int32_t n, const float *x, float *min, float *max, float *sum, uint64_t *count,
                                    float *sum_sq, bool accumulate) {
  if (!accumulate) {
    *sum = 0;
    *count = 0;
    *sum_sq = 0;
  }
  if (n <= 0) return;
  // The running sums start from the stored f32 values and are rounded back once per call, so
  // feeding the data in several pieces can differ slightly from a single call.
  double s = *sum, s2 = *sum_sq;
  for (int32_t i = 0; i < n; i++) {
    float v = x[i];
    extend(v, *count + (uint64_t)i == 0, min, max);
    s += (double)v;
    s2 += (double)(v * v);
  }
  *sum = (float)s;
  *sum_sq = (float)s2;
  *count += (uint64_t)n;
}

void qv_compute_ops__profile_nd_f64(int32_t rows, int32_t dims, const double *x, double *min, double *max,
                                    double *sum, uint64_t *counts, double *cross, uint64_t *cross_counts,
                                    bool accumulate) {
  if (dims <= 0) return;
  const int64_t d = dims;
  if (!accumulate) {
    for (int64_t k = 0; k < d; k++) {
      sum[k] = 0;
      counts[k] = 0;
    }
    for (int64_t k = 0; k < d * d; k++) {
      cross[k] = 0;
      cross_counts[k] = 0;
    }
  }
  for (int32_t r = 0; r < rows; r++) {
    const double *row = x + r * d;
    for (int64_t k = 0; k < d; k++) {
      double v = row[k];
      // Must run before counts[k] is raised, since a zero count marks the column's first value.
      extend(v, counts[k] == 0, min + k, max + k);
      sum[k] += v;
      counts[k] += 1;
      // Only the upper triangle with its diagonal is summed, about half the work, because the
      // cross products are symmetric.
      for (int64_t l = k; l < d; l++) {
        cross_counts[k * d + l] += 1;
        cross[k * d + l] = std::fma(v, row[l], cross[k * d + l]);
      }
    }
  }
  // Mirrors the upper triangle once all rows are in. When accumulating, whatever the lower half
  // held before is overwritten, not added to.
  for (int64_t k = 0; k < d; k++)
    for (int64_t l = k + 1; l < d; l++) {
      cross[l * d + k] = cross[k * d + l];
      cross_counts[l * d + k] = cross_counts[k * d + l];
    }
}

void qv_compute_ops__profile_nd_f32(int32_t rows, int32_t dims, const float *x, float *min, float *max, float *sum,
                                    uint64_t *counts, float *cross, uint64_t *cross_counts, double *workspace,
                                    bool accumulate) {
  if (dims <= 0) return;
  const int64_t d = dims;
  if (!accumulate) {
    for (int64_t k = 0; k < d; k++) {
      sum[k] = 0;
      counts[k] = 0;
    }
    for (int64_t k = 0; k < d * d; k++) {
      cross[k] = 0;
      cross_counts[k] = 0;
    }
  }
  // The caller must provide dims + dims * dims doubles, 12 for 3 dimensions: sums first, then the
  // cross products.
  double *ws = workspace, *wc = workspace + d;
  for (int64_t k = 0; k < d; k++) ws[k] = sum[k];
  // Copied after the reset above, so this picks up either zeros or the earlier totals.
  for (int64_t k = 0; k < d * d; k++) wc[k] = cross[k];
  for (int32_t r = 0; r < rows; r++) {
    const float *row = x + r * d;
    for (int64_t k = 0; k < d; k++) {
      float v = row[k];
      extend(v, counts[k] == 0, min + k, max + k);
      ws[k] += (double)v;
      counts[k] += 1;
      for (int64_t l = k; l < d; l++) {
        cross_counts[k * d + l] += 1;
        wc[k * d + l] += (double)(v * row[l]);
      }
    }
  }
  for (int64_t k = 0; k < d; k++) sum[k] = (float)ws[k];
  // Starts at the diagonal, unlike the f64 mirror, because the upper half also has to be copied
  // back from the workspace.
  for (int64_t k = 0; k < d; k++)
    for (int64_t l = k; l < d; l++) {
      cross[k * d + l] = (float)wc[k * d + l];
      cross[l * d + k] = (float)wc[k * d + l];
      cross_counts[l * d + k] = cross_counts[k * d + l];
    }
}

}  // extern "C"
