// GaussianND: running count, bounds, sums and product sums of observations,
// the statistics derived from them and the scalings they give; its natives
// and type hooks.
#include <cmath>

#include "lib/algebra/ml_internal.h"
#include "lib/compute/ops/vector.h"

using namespace qv_ml;

extern "C" {
// Folds rows of observations into five pieces of shared state (count, minimum, maximum, sum and
// product sums) and computes averages, deviations, covariances, correlations and scalings from
// them on demand, so no observation is kept. The first learn with a nonzero width fixes dimension
// and element type until a clear; later batches must match both. Statistics need learnt data, and
// those dividing by n - 1 need two rows. The natives at the end unpack arguments, call the plain
// functions and hand back new tensors; save and load carry the same five pieces in one fixed
// order.
const char *const ERROR_GAUSSIAN_ND_WRONG_TYPEF = "Gaussian ND can support only f32 and f64 types";
const char *const ERROR_GAUSSIAN_ND_WRONG_2DIM = "Gaussian ND can support only 1 or 2 dim";
const char *const ERROR_GAUSSIAN_ND_WRONG_DIM = "Gaussian ND and provided tensor have different dimensions";
const char *const ERROR_GAUSSIAN_ND_WRONG_TYPE = "Gaussian ND and provided tensor have different types";
const char *const ERROR_GAUSSIAN_ND_LEARN_FIRST = "Call Gaussian ND learn first ";
const char *const ERROR_GAUSSIAN_ND_TWO_VALUES = "At least 2 values are required";
const char *const ERROR_GAUSSIAN_ND_TOO_MANY_DIMS = "Gaussian ND supports at most 4096 dimensions";
}

namespace {

using G = qv_gaussian_nd_t;

// The minimum tensor alone decides the width of the whole object, so the four tensors must be
// shaped and reset together. A width of 0 means that no dimensions are set.
int64_t dims_of(const G *g) { return g->min->descriptor.size > 0 ? g->min->descriptor.size : 0; }
uint8_t type_of(const G *g) { return dims_of(g) == 0 ? 0 : g->min->descriptor.type; }

// The accumulation of the statistics: bounds and sums per dimension, the
// upper triangle of the products by fused multiply-adds, mirrored once.
// Every product element receives its fused multiply-adds in row order, as
// a row-by-row update would give it; the rows are taken in blocks that stay
// in the first-level cache, and for each dimension i the row of sums P[i][i..d)
// is kept in a local array over the block.
template <typename T>
QV_OPS_LOOP void profile_loop(int32_t rows, int32_t d, const T *x, T *mn, T *mx, T *sum, T *p, int64_t *count) {
  // Counting goes on from the earlier batches, so only the very first row of all takes the branch
  // that sets the bounds.
  int64_t c = *count;
  for (int32_t r = 0; r < rows; r++, c++) {
    const T *row = x + (size_t)r * d;
    if (c == 0) {
      for (int32_t i = 0; i < d; i++) mn[i] = mx[i] = row[i];
    } else {
      // Both comparisons are false for NaN, so a later NaN leaves the bounds alone, while one in
      // the first row stays there. In either case it enters the sums.
      for (int32_t i = 0; i < d; i++) {
        if (row[i] < mn[i]) mn[i] = row[i];
        if (row[i] > mx[i]) mx[i] = row[i];
      }
    }
    for (int32_t i = 0; i < d; i++) sum[i] += row[i];
  }
  *count = c;
  constexpr int32_t kBlock = 64;
  // The array has a fixed size, so d must not exceed it; profile tests this before coming here.
  T acc[QV_GAUSSIAN_ND_MAX_DIM];
  for (int32_t from = 0; from < rows; from += kBlock) {
    // Comparing the rows left avoids adding past the end of the integer range. With 150 rows the
    // blocks are 0 to 64, 64 to 128 and 128 to 150.
    const int32_t to = rows - from < kBlock ? rows : from + kBlock;
    for (int32_t i = 0; i < d; i++) {
      // Points at the diagonal element of row i, so index 0 of the local array is the square of
      // dimension i and w elements reach the end of the row.
      T *pi = p + (size_t)i * d + i;
      const int32_t w = d - i;
      // Starts from the stored sums, which already contain earlier blocks and earlier batches.
      for (int32_t j = 0; j < w; j++) acc[j] = pi[j];
      for (int32_t r = from; r < to; r++) {
        const T *row = x + (size_t)r * d + i;
        const T xi = row[0];
        // A row (2, 3) adds 4 and 6 to the first row of products and 9 to the second diagonal
        // element. The multiply-add rounds once, so splitting this into a product and a sum could
        // change the last digits.
        for (int32_t j = 0; j < w; j++) acc[j] = std::fma(xi, row[j], acc[j]);
      }
      for (int32_t j = 0; j < w; j++) pi[j] = acc[j];
    }
  }
  // The lower triangle is overwritten, not added to. Accumulation touches only the upper one, so
  // repeating this after each batch is correct.
  for (int32_t i = 0; i < d; i++)
    for (int32_t j = i + 1; j < d; j++) p[(size_t)j * d + i] = p[(size_t)i * d + j];
}

template <typename T>
void profile(int32_t rows, int32_t d, const T *x, T *mn, T *mx, T *sum, T *p, int64_t *count) {
  // Both paths apply the same operations to each element in the same row order; only the memory
  // access pattern differs.
  if (d <= QV_GAUSSIAN_ND_MAX_DIM) {
    qv_ops::run<profile_loop<T>>(rows, d, x, mn, mx, sum, p, count);
    return;
  }
  // Wider than the local row of sums: the same updates row by row.
  int64_t c = *count;
  for (int32_t r = 0; r < rows; r++, c++) {
    const T *row = x + (size_t)r * d;
    for (int32_t i = 0; i < d; i++) {
      // A count of 0 forces the assignment, because the bounds hold no meaningful value before the
      // first row.
      if (c == 0 || row[i] < mn[i]) mn[i] = row[i];
      if (c == 0 || row[i] > mx[i]) mx[i] = row[i];
      sum[i] += row[i];
      for (int32_t j = i; j < d; j++) p[(size_t)i * d + j] = std::fma(row[i], row[j], p[(size_t)i * d + j]);
    }
  }
  *count = c;
  for (int32_t i = 0; i < d; i++)
    for (int32_t j = i + 1; j < d; j++) p[(size_t)j * d + i] = p[(size_t)i * d + j];
}

bool learnt(const G *g, qv_machine_t *m) {
  // Both tests are needed: rows of width 0 raise the count without setting dimensions, and a batch
  // of no rows sets dimensions without raising the count.
  if (g->count == 0 || dims_of(g) == 0) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_GAUSSIAN_ND_LEARN_FIRST);
    return false;
  }
  return true;
}

bool two_values(const G *g, qv_machine_t *m) {
  if (!learnt(g, m)) return false;
  // With one observation n - 1 is 0, and the variance formulas would divide by it.
  if (g->count < 2) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_GAUSSIAN_ND_TWO_VALUES);
    return false;
  }
  return true;
}

template <typename T>
void avg_of(const G *g, T *out) {
  const int64_t d = dims_of(g);
  const T n = (T)g->count;
  const T *sum = static_cast<const T *>(g->sum->data);
  for (int64_t i = 0; i < d; i++) out[i] = sum[i] / n;
}

template <typename T>
void std_of(const G *g, T *out) {
  const int64_t d = dims_of(g);
  const T n = (T)g->count;
  const T *mn = static_cast<const T *>(g->min->data), *mx = static_cast<const T *>(g->max->data);
  const T *sum = static_cast<const T *>(g->sum->data), *p = static_cast<const T *>(g->products->data);
  for (int64_t i = 0; i < d; i++) {
    // A constant dimension gets exactly 0; the formula below could leave a small rounding residue
    // instead.
    if (mn[i] == mx[i]) {
      out[i] = 0;
      continue;
    }
    // Sample variance from the sums alone: for 1, 2, 3 the sum is 6 and the product sum 14, so (14
    // - 36 / 3) / 2 = 1. Rounding can push a tiny variance below 0, hence the absolute value
    // before the root.
    const T v = (p[i * d + i] - sum[i] * sum[i] / n) / (n - 1);
    out[i] = std::sqrt(std::fabs(v));
  }
}

template <typename T>
void covariance_of(const G *g, T *c) {
  const int64_t d = dims_of(g);
  const T n = (T)g->count;
  const T *sum = static_cast<const T *>(g->sum->data), *p = static_cast<const T *>(g->products->data);
  for (int64_t i = 0; i < d; i++)
    for (int64_t j = i; j < d; j++) {
      // Mean product minus product of means, rescaled from n to n - 1. For the rows (1, 2) and (3,
      // 6) the mixed term is 20 / 2 - (4 * 8) / 4 = 2, times 2 / 1 = 4. The caller must have
      // ensured two observations.
      const T v = (p[i * d + j] / n - (sum[i] * sum[j]) / (n * n)) * (n / (n - 1));
      c[i * d + j] = c[j * d + i] = v;
    }
}

template <typename T>
void correlation_of(const G *g, const T *c, T *r) {
  const int64_t d = dims_of(g);
  const T *mn = static_cast<const T *>(g->min->data), *mx = static_cast<const T *>(g->max->data);
  // The diagonal is set to 1 without a division, also for constant dimensions whose variance is 0.
  for (int64_t i = 0; i < d; i++) r[i * d + i] = 1;
  for (int64_t a = 0; a < d; a++)
    for (int64_t b = a + 1; b < d; b++) {
      T v;
      // Two constant dimensions count as fully correlated. If only one has zero variance the
      // result is 0, which avoids dividing by zero.
      if (mn[a] == mx[a] && mn[b] == mx[b]) {
        v = 1;
      } else if (c[a * d + a] == 0 || c[b * d + b] == 0) {
        v = 0;
      } else {
        // Taking the roots before multiplying keeps the product in range: two float variances of
        // 1e30 would overflow when multiplied first, while their roots give 1e30.
        const T s = std::sqrt(std::fabs(c[a * d + a])) * std::sqrt(std::fabs(c[b * d + b]));
        if (s > 0) {
          v = c[a * d + b] / s;
          // Rounding can carry a perfect correlation slightly past 1, so the value is held within
          // -1 and 1. Variances 2 and 8 with covariance 4 give 4 / 4 = 1.
          if (v > 1) v = 1;
          if (v < -1) v = -1;
        } else {
          v = 0;
        }
      }
      r[a * d + b] = r[b * d + a] = v;
    }
}

enum Scaling { kMinMax, kInverseMinMax, kStandard, kInverseStandard };

// avg and sd are read only by the two standard cases and may be null for the others. Each element
// is read before its own result is written, so in and out may be the same array.
template <typename T>
void scale(const G *g, Scaling how, const T *avg, const T *sd, const T *in, T *out, int64_t rows) {
  const int64_t d = dims_of(g);
  const T *mn = static_cast<const T *>(g->min->data), *mx = static_cast<const T *>(g->max->data);
  for (int64_t r = 0; r < rows; r++) {
    const T *x = in + r * d;
    T *y = out + r * d;
    for (int64_t i = 0; i < d; i++) {
      switch (how) {
        case kMinMax:
          // With bounds 10 and 20 the value 15 becomes 0.5. Values outside the learnt bounds are
          // not clamped: 25 gives 1.5. A constant dimension gives 0 instead of dividing by zero.
          y[i] = mx[i] > mn[i] ? (x[i] - mn[i]) / (mx[i] - mn[i]) : T(0);
          break;
        case kInverseMinMax:
          // Undoes the case above, 0.5 becoming 10 * 0.5 + 10 = 15. A constant dimension returns
          // its one known value whatever the input.
          y[i] = mx[i] > mn[i] ? std::fma(mx[i] - mn[i], x[i], mn[i]) : mn[i];
          break;
        case kStandard:
          // A deviation of 0 gives 0 here, and the inverse then gives the average back.
          y[i] = sd[i] > 0 ? (x[i] - avg[i]) / sd[i] : T(0);
          break;
        case kInverseStandard:
          y[i] = sd[i] > 0 ? std::fma(sd[i], x[i], avg[i]) : avg[i];
          break;
      }
    }
  }
}

void scaling(G *g, Scaling how, const qv_core_tensor_t *in, qv_core_tensor_t *out, qv_machine_t *m) {
  const uint8_t type = type_of(g);
  if (in->descriptor.type != type || !is_float(type)) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_GAUSSIAN_ND_WRONG_TYPE);
    return;
  }
  const bool standard = how == kStandard || how == kInverseStandard;
  // Only the standard scalings use a deviation; the min-max ones do not need two observations.
  if (standard && !two_values(g, m)) return;
  const int64_t d = dims_of(g);
  const qv_core_tensor_descriptor_t &id = in->descriptor;
  int64_t rows;
  // A vector of d elements is treated as one row, and a matrix must have d columns. With d = 3 the
  // shapes [3] and [5, 3] pass, while [3, 1] is refused.
  if (id.nb_dim == 1 && id.shape[0] == d) rows = 1;
  else if (id.nb_dim == 2 && id.shape[1] == d) rows = id.shape[0];
  else {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_GAUSSIAN_ND_WRONG_DIM);
    return;
  }
  const size_t e = elem_bytes(type);
  void *stats = nullptr;
  if (standard) {
    // One block holds the d averages followed by the d deviations, so every exit below has a
    // single piece to free, with the same size.
    stats = qv_malloc_tls(2 * d * e);
    if (stats == nullptr) {
      fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return;
    }
  }
  // The copy gives the output its shape, type and batch dimension; scale then overwrites the
  // elements. It comes after all checks, so refused input leaves the output as it was.
  if (!copy_into(out, in, m)) {
    if (stats != nullptr) qv_free_tls(stats, 2 * d * e);
    return;
  }
  if (rows > 0) {
    if (type == QV_TENSOR_F64) {
      // For min-max scaling there is no block, and both pointers stay null instead of offsetting a
      // null pointer.
      double *a = static_cast<double *>(stats), *s = a == nullptr ? nullptr : a + d;
      if (standard) avg_of<double>(g, a), std_of<double>(g, s);
      scale<double>(g, how, a, s, static_cast<const double *>(in->data), static_cast<double *>(out->data), rows);
    } else {
      float *a = static_cast<float *>(stats), *s = a == nullptr ? nullptr : a + d;
      if (standard) avg_of<float>(g, a), std_of<float>(g, s);
      scale<float>(g, how, a, s, static_cast<const float *>(in->data), static_cast<float *>(out->data), rows);
    }
  }
  if (stats != nullptr) qv_free_tls(stats, 2 * d * e);
}

// A statistic of d or d x d elements computed into out.
enum Stat { kAvg, kStd, kCov, kCorr };

// T must match the element type of the object, since the data pointers are cast to it; stat makes
// that choice and also checks the number of observations first.
template <typename T>
bool stat_into(G *g, Stat what, qv_core_tensor_t *out, qv_machine_t *m) {
  const int64_t d = dims_of(g);
  const uint8_t type = type_of(g);
  if (what == kAvg || what == kStd) {
    if (!qv_core_tensor__init_1d(out, d, type, m)) return false;
    if (what == kAvg) avg_of<T>(g, static_cast<T *>(out->data));
    else std_of<T>(g, static_cast<T *>(out->data));
    return true;
  }
  if (!qv_core_tensor__init_2d(out, d, d, type, m)) return false;
  if (what == kCov) {
    covariance_of<T>(g, static_cast<T *>(out->data));
    return true;
  }
  const size_t bytes = (size_t)(d * d) * sizeof(T);
  // Scratch space for two d x d matrices, the covariance first and the correlation behind it. For
  // d = 3 the second starts at element 9.
  T *c = static_cast<T *>(qv_malloc_tls(2 * bytes));
  if (c == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  T *r = c + d * d;
  covariance_of<T>(g, c);
  correlation_of<T>(g, c, r);
  memcpy(out->data, r, bytes);
  qv_free_tls(c, 2 * bytes);
  return true;
}

void stat(G *g, Stat what, qv_core_tensor_t *out, qv_machine_t *m) {
  // An average exists from one observation on; the other three divide by n - 1 and need two.
  if (what == kAvg ? !learnt(g, m) : !two_values(g, m)) return;
  if (type_of(g) == QV_TENSOR_F64) stat_into<double>(g, what, out, m);
  else stat_into<float>(g, what, out, m);
}

void copy_stat(G *g, const qv_core_tensor_t *src, qv_core_tensor_t *out, qv_machine_t *m) {
  if (!learnt(g, m)) return;
  // The caller gets its own copy, so changing the result cannot disturb the running statistics.
  copy_into(out, src, m);
}

G *create_gaussian() {
  G *g = static_cast<G *>(qv_calloc_tls(sizeof(G)));
  if (g == nullptr) return nullptr;
  g->header.refcount = 1;
  g->header.type = qv_ml_GaussianND;
  g->min = new_tensor();
  g->max = new_tensor();
  g->sum = new_tensor();
  g->products = new_tensor();
  if (g->min == nullptr || g->max == nullptr || g->sum == nullptr || g->products == nullptr) {
    // Some of the tensors may be null at this point, and there is no machine to pass on.
    qv_gaussian_nd__finalize(g, nullptr);
    return nullptr;
  }
  return g;
}

// A native returning a new tensor: the result is set even after a failure.
template <typename F>
void tensor_native(qv_machine_t *m, F compute) {
  qv_core_tensor_t *out = new_tensor();
  if (out == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  // A failed compute is not reported back here; the failure is raised on the machine, and the
  // tensor is handed over in whatever state it was left.
  compute(self<G>(m), out);
  result_tensor(m, out);
}

void scaling_native(qv_machine_t *m, Scaling how) {
  qv_core_tensor_t *in = tensor_arg(m, 0);
  if (in == nullptr) return;
  tensor_native(m, [&](G *g, qv_core_tensor_t *out) { scaling(g, how, in, out, m); });
}

// Whether a loaded state is one that learn could have left: four tensors
// of one float type, [d], [d], [d] and [d, d], or all empty.
bool consistent(const G *g) {
  if (g->count < 0) return false;
  const int64_t d = g->min->descriptor.size;
  // The count is not tested here, because rows of width 0 leave a positive count beside four empty
  // tensors.
  if (d <= 0) return is_empty(g->max) && is_empty(g->sum) && is_empty(g->products);
  const uint8_t type = g->min->descriptor.type;
  // The width limit is the one learn applies, so a loaded object can go on learning. Checking
  // every shape and type matters because later code indexes all four tensors by the width of the
  // first.
  return d <= QV_GAUSSIAN_ND_MAX_DIM && is_float(type) && is_vector(g->min, d, type) && is_vector(g->max, d, type) &&
         is_vector(g->sum, d, type) && is_square(g->products, d, type);
}

}  // namespace

extern "C" {

// Sums and products are added to, so the caller must zero them before the first batch and pass a
// count of 0; the bounds need no preparation. The products array holds d * d elements.
void qv_gaussian__profile_nd_f32(int32_t rows, int32_t d, const float *x, float *min, float *max, float *sum,
                                 float *products, int64_t *count) {
  profile<float>(rows, d, x, min, max, sum, products, count);
}

void qv_gaussian__profile_nd_f64(int32_t rows, int32_t d, const double *x, double *min, double *max, double *sum,
                                 double *products, int64_t *count) {
  profile<double>(rows, d, x, min, max, sum, products, count);
}

void qv_gaussian_nd__learn(G *g, const qv_core_tensor_t *input, qv_machine_t *m) {
  const qv_core_tensor_descriptor_t &id = input->descriptor;
  if (!is_float(id.type)) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_GAUSSIAN_ND_WRONG_TYPEF);
    return;
  }
  int64_t rows, w;
  // A vector is one observation of several dimensions, not several observations of one.
  if (id.nb_dim == 1) rows = 1, w = id.shape[0];
  else if (id.nb_dim == 2) rows = id.shape[0], w = id.shape[1];
  else {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_GAUSSIAN_ND_WRONG_2DIM);
    return;
  }
  const int64_t d = dims_of(g);
  // No width is set yet, so this batch decides the width and the element type.
  if (d == 0) {
    if (w > QV_GAUSSIAN_ND_MAX_DIM) {
      fail(m, QV_ERROR_WRONG_PARAMS, ERROR_GAUSSIAN_ND_TOO_MANY_DIMS);
      return;
    }
    if (w == 0) {
      // Observations without any dimension: only counted.
      g->count += rows;
      return;
    }
    if (!qv_core_tensor__init_1d(g->min, w, id.type, m) || !qv_core_tensor__init_1d(g->max, w, id.type, m) ||
        !qv_core_tensor__init_1d(g->sum, w, id.type, m) ||
        !qv_core_tensor__init_2d(g->products, w, w, id.type, m)) {
      qv_gaussian_nd__clear(g);
      return;
    }
    // Storage kept from before a clear may hold old values.
    memset(g->sum->data, 0, (size_t)w * elem_bytes(id.type));
    // The minimum and maximum need no clearing: with a count of 0 the first row assigns them.
    memset(g->products->data, 0, (size_t)(w * w) * elem_bytes(id.type));
    // Drops rows of width 0 counted earlier; otherwise profile would compare against bounds that
    // were never set.
    g->count = 0;
  } else {
    // A batch of width 0 is refused here as well once dimensions are set.
    if (w != d) {
      fail(m, QV_ERROR_WRONG_PARAMS, ERROR_GAUSSIAN_ND_WRONG_DIM);
      return;
    }
    if (id.type != type_of(g)) {
      fail(m, QV_ERROR_WRONG_PARAMS, ERROR_GAUSSIAN_ND_WRONG_TYPE);
      return;
    }
  }
  // A first batch of no rows still fixes width and type, but the count stays 0 and the statistics
  // keep refusing.
  if (rows == 0) return;
  if (id.type == QV_TENSOR_F64)
    profile<double>((int32_t)rows, (int32_t)w, static_cast<const double *>(input->data),
                    static_cast<double *>(g->min->data), static_cast<double *>(g->max->data),
                    static_cast<double *>(g->sum->data), static_cast<double *>(g->products->data), &g->count);
  else
    profile<float>((int32_t)rows, (int32_t)w, static_cast<const float *>(input->data),
                   static_cast<float *>(g->min->data), static_cast<float *>(g->max->data),
                   static_cast<float *>(g->sum->data), static_cast<float *>(g->products->data), &g->count);
}

void qv_gaussian_nd__clear(G *g) {
  // Rows of width 0 leave only a count, so the object is untouched only when both values are 0.
  // After the reset the next learn may choose another width and type.
  if (dims_of(g) == 0 && g->count == 0) return;
  qv_core_tensor__reset_internal(g->min);
  qv_core_tensor__reset_internal(g->max);
  qv_core_tensor__reset_internal(g->sum);
  qv_core_tensor__reset_internal(g->products);
  g->count = 0;
}

void qv_gaussian_nd__get_avg(G *g, qv_core_tensor_t *out, qv_machine_t *m) { stat(g, kAvg, out, m); }
void qv_gaussian_nd__get_std(G *g, qv_core_tensor_t *out, qv_machine_t *m) { stat(g, kStd, out, m); }
void qv_gaussian_nd__get_covariance(G *g, qv_core_tensor_t *out, qv_machine_t *m) { stat(g, kCov, out, m); }
void qv_gaussian_nd__get_correlation(G *g, qv_core_tensor_t *out, qv_machine_t *m) { stat(g, kCorr, out, m); }
void qv_gaussian_nd__get_min(G *g, qv_core_tensor_t *out, qv_machine_t *m) { copy_stat(g, g->min, out, m); }
void qv_gaussian_nd__get_max(G *g, qv_core_tensor_t *out, qv_machine_t *m) { copy_stat(g, g->max, out, m); }
void qv_gaussian_nd__get_sum(G *g, qv_core_tensor_t *out, qv_machine_t *m) { copy_stat(g, g->sum, out, m); }
// Returns the full d x d matrix of product sums; the squares of each dimension are on its
// diagonal.
void qv_gaussian_nd__get_sumsq(G *g, qv_core_tensor_t *out, qv_machine_t *m) {
  copy_stat(g, g->products, out, m);
}

void qv_gaussian_nd__min_max_scaling(G *g, const qv_core_tensor_t *in, qv_core_tensor_t *out, qv_machine_t *m) {
  scaling(g, kMinMax, in, out, m);
}
void qv_gaussian_nd__inverse_min_max_scaling(G *g, const qv_core_tensor_t *in, qv_core_tensor_t *out,
                                             qv_machine_t *m) {
  scaling(g, kInverseMinMax, in, out, m);
}
void qv_gaussian_nd__standard_scaling(G *g, const qv_core_tensor_t *in, qv_core_tensor_t *out, qv_machine_t *m) {
  scaling(g, kStandard, in, out, m);
}
void qv_gaussian_nd__inverse_standard_scaling(G *g, const qv_core_tensor_t *in, qv_core_tensor_t *out,
                                              qv_machine_t *m) {
  scaling(g, kInverseStandard, in, out, m);
}

// Frees the object itself as well as its tensors. Failed creation and failed loading also end
// here, with tensors that may not have been made.
void qv_gaussian_nd__finalize(G *g, qv_machine_t *m) {
  release(g->min, m);
  release(g->max, m);
  release(g->sum, m);
  release(g->products, m);
  qv_free_tls(g, sizeof(G));
}

// ---- natives ----

void qv_ml_GaussianND__learn(qv_machine_t *m) {
  qv_core_tensor_t *in = tensor_arg(m, 0);
  if (in == nullptr) return;
  G *g = self<G>(m);
  qv_gaussian_nd__learn(g, in, m);
  // Marked after the call whether or not learning succeeded, since a failed first batch may
  // already have reset the tensors.
  declare_dirty(&g->header);
}

void qv_ml_GaussianND__avg(qv_machine_t *m) {
  tensor_native(m, [&](G *g, qv_core_tensor_t *out) { qv_gaussian_nd__get_avg(g, out, m); });
}
void qv_ml_GaussianND__std(qv_machine_t *m) {
  tensor_native(m, [&](G *g, qv_core_tensor_t *out) { qv_gaussian_nd__get_std(g, out, m); });
}
void qv_ml_GaussianND__min(qv_machine_t *m) {
  tensor_native(m, [&](G *g, qv_core_tensor_t *out) { qv_gaussian_nd__get_min(g, out, m); });
}
void qv_ml_GaussianND__max(qv_machine_t *m) {
  tensor_native(m, [&](G *g, qv_core_tensor_t *out) { qv_gaussian_nd__get_max(g, out, m); });
}
void qv_ml_GaussianND__sum(qv_machine_t *m) {
  tensor_native(m, [&](G *g, qv_core_tensor_t *out) { qv_gaussian_nd__get_sum(g, out, m); });
}
void qv_ml_GaussianND__sum_square(qv_machine_t *m) {
  tensor_native(m, [&](G *g, qv_core_tensor_t *out) { qv_gaussian_nd__get_sumsq(g, out, m); });
}
void qv_ml_GaussianND__covariance(qv_machine_t *m) {
  tensor_native(m, [&](G *g, qv_core_tensor_t *out) { qv_gaussian_nd__get_covariance(g, out, m); });
}
void qv_ml_GaussianND__correlation(qv_machine_t *m) {
  tensor_native(m, [&](G *g, qv_core_tensor_t *out) { qv_gaussian_nd__get_correlation(g, out, m); });
}

// Gives 0 before the first learn and after a clear.
void qv_ml_GaussianND__dimensions(qv_machine_t *m) { qv_native__result_int(m, dims_of(self<G>(m))); }
void qv_ml_GaussianND__total(qv_machine_t *m) { qv_native__result_int(m, self<G>(m)->count); }

void qv_ml_GaussianND__clear(qv_machine_t *m) {
  G *g = self<G>(m);
  qv_gaussian_nd__clear(g);
  declare_dirty(&g->header);
}

void qv_ml_GaussianND__min_max_scaling(qv_machine_t *m) { scaling_native(m, kMinMax); }
void qv_ml_GaussianND__inverse_min_max_scaling(qv_machine_t *m) { scaling_native(m, kInverseMinMax); }
void qv_ml_GaussianND__standard_scaling(qv_machine_t *m) { scaling_native(m, kStandard); }
void qv_ml_GaussianND__inverse_standard_scaling(qv_machine_t *m) { scaling_native(m, kInverseStandard); }

void qv_ml_GaussianND__crop(qv_machine_t *m) {
  G *g = self<G>(m);
  const int32_t from = (int32_t)qv_native__arg_i64(m, 0), to = (int32_t)qv_native__arg_i64(m, 1);
  const int64_t d = dims_of(g);
  // Both ends are inclusive, so to must be below d. An object without dimensions refuses every
  // range, since to can never be below 0 while from is not.
  if (from < 0 || from > to || to >= d) {
    fail(m, QV_ERROR_WRONG_PARAMS, "Wrong from and to");
    return;
  }
  G *c = create_gaussian();
  if (c == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  const uint8_t type = type_of(g);
  const size_t e = elem_bytes(type);
  const int64_t u = to - from + 1;
  if (qv_core_tensor__init_1d(c->min, u, type, m) && qv_core_tensor__init_1d(c->max, u, type, m) &&
      qv_core_tensor__init_1d(c->sum, u, type, m) && qv_core_tensor__init_2d(c->products, u, u, type, m)) {
    // The count is copied unchanged because every observation covers every dimension. It is set
    // only once all four tensors have their shape, so a failed crop returns an object with a count
    // of 0.
    c->count = g->count;
    memcpy(c->min->data, static_cast<uint8_t *>(g->min->data) + from * e, u * e);
    memcpy(c->max->data, static_cast<uint8_t *>(g->max->data) + from * e, u * e);
    memcpy(c->sum->data, static_cast<uint8_t *>(g->sum->data) + from * e, u * e);
    // Copies the square block on the diagonal row by row. With d = 4, from = 1 and to = 2, the
    // rows start at elements 5 and 9 and two elements are taken from each.
    for (int64_t r = 0; r < u; r++)
      memcpy(static_cast<uint8_t *>(c->products->data) + r * u * e,
             static_cast<uint8_t *>(g->products->data) + ((from + r) * d + from) * e, u * e);
  }
  qv_native__result_new(m, &c->header);
}

void qv_ml_GaussianND__clone(qv_machine_t *m) {
  G *g = self<G>(m);
  G *c = create_gaussian();
  if (c == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  c->count = g->count;
  if (!copy_into(c->min, g->min, m) || !copy_into(c->max, g->max, m) || !copy_into(c->sum, g->sum, m) ||
      !copy_into(c->products, g->products, m))
    qv_gaussian_nd__clear(c);
  qv_native__result_new(m, &c->header);
}

// ---- type hooks ----

qv_object_t *qv_ml_GaussianND__create(void) {
  G *g = create_gaussian();
  return g == nullptr ? nullptr : &g->header;
}

void qv_ml_GaussianND__finalize(qv_object_t *obj, qv_machine_t *m) {
  qv_gaussian_nd__finalize(reinterpret_cast<G *>(obj), m);
}

bool qv_ml_GaussianND__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                     qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  // No slot is visited: the four tensors are not reported to either action and are released by
  // finalize.
  return true;
}

void qv_ml_GaussianND__save(qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) {
  G *g = reinterpret_cast<G *>(obj);
  // Count, minimum, maximum, sum, products: load reads them back in exactly this order, so a
  // change here must be made there too.
  put_bytes(buf, &g->count, 8);
  save_tensor(g->min, buf, prog);
  save_tensor(g->max, buf, prog);
  save_tensor(g->sum, buf, prog);
  save_tensor(g->products, buf, prog);
}

qv_type_t qv_ml_GaussianND__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  const uint64_t left = qv_codec__remaining(buf);
  // An object stored before its statistics were kept is an empty record.
  if (left != 0 && left < 8) return QV_DECODE_FAILED;
  // The tensors are not created up front, because load_tensor supplies its own and would overwrite
  // the pointers.
  G *g = static_cast<G *>(qv_calloc_tls(sizeof(G)));
  if (g == nullptr) return QV_DECODE_FAILED;
  g->header.type = qv_ml_GaussianND;
  uint8_t *const start = buf->cursor;
  bool ok = true;
  if (left == 0) {
    g->min = new_tensor();
    g->max = new_tensor();
    g->sum = new_tensor();
    g->products = new_tensor();
    ok = g->min != nullptr && g->max != nullptr && g->sum != nullptr && g->products != nullptr;
  } else {
    // The chain stops at the first failure, leaving the later tensors null. The consistency test
    // comes last, as it reads all four.
    ok = qv_codec__read_bytes(buf, &g->count, 8) && load_tensor(&g->min, buf, ctx) &&
         load_tensor(&g->max, buf, ctx) && load_tensor(&g->sum, buf, ctx) && load_tensor(&g->products, buf, ctx) &&
         consistent(g);
  }
  if (!ok) {
    qv_gaussian_nd__finalize(g, const_cast<qv_machine_t *>(ctx));
    // The cursor returns to the start of the record, so a failed load consumes nothing. It is left
    // alone when the buffer had no position to begin with.
    if (start != nullptr) buf->cursor = start;
    return QV_DECODE_FAILED;
  }
  g->header.owner = owner;
  // An object loaded into an owning block starts without references; a free one starts with the
  // caller's.
  g->header.refcount = owner == nullptr ? 1 : 0;
  s->o = &g->header;
  return QV_OBJECT;
}

}  // extern "C"
