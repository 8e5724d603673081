// Classification losses: rows of K class scores against the expected class
// of each row. Cross entropy reads logits (a softmax formed with the row
// maximum subtracted), the log losses read probabilities. Expected values
// are either one value per class (a one-hot row or a distribution) or one
// class index per row. Every forward kernel writes, per row, the loss, the
// predicted class and an auxiliary sum that its backward kernel reuses.
#include <cmath>

#include "lib/compute/ops/class_rows.h"
#include "lib/compute/ops/ops_internal.h"
#include "qv/machine.h"

using qv_ops::cell_bool;
using qv_ops::cell_i32;
using qv_ops::class_type;
using qv_ops::define_row;
using qv_ops::exp_of;
using qv_ops::in;
using qv_ops::out;
using qv_ops::refuse;
using qv_ops::row_shape;

namespace {

using desc_t = qv_core_tensor_descriptor_t;

// These values are read from cell 0 of the constants. They only choose the scale factors in
// factors(): the kernels write one loss per row whichever is chosen, and kAuto acts as kMean,
// kNone as kSum.
enum Reduction { kAuto = 0, kNone = 1, kSum = 2, kMean = 3 };

// The class-index type that goes with a score type.
template <typename T>
struct ClassOf;
// The same pairing is enforced by classes_output and sparse_expected (F32 with I32, F64 with I64).
// The two must change together, or the kernels would read and write class indexes at the wrong
// width.
template <>
struct ClassOf<float> {
  using type = int32_t;
};
template <>
struct ClassOf<double> {
  using type = int64_t;
};

// The primary template has no definition, so a kernel instantiated for another score type fails to
// compile. With these limits a clipped probability has a logarithm between about -16.12 and just
// below 0, never infinite.
template <typename T>
struct Bounds;
template <>
struct Bounds<float> {
  static constexpr float low = 1e-7f;
  static constexpr float high = 0.9999999f;
};
template <>
struct Bounds<double> {
  static constexpr double low = 1e-7;
  static constexpr double high = 0.9999999;
};

template <typename T>
inline T clip(T v) {
  // Both limits are applied: 1 becomes 0.9999999 and 0 becomes 1e-7.
  if (v > Bounds<T>::high) return Bounds<T>::high;
  // The negated test also catches NaN, for which every comparison is false, so NaN becomes the
  // lower bound; writing it as v < low would let NaN through.
  if (!(v >= Bounds<T>::low)) return Bounds<T>::low;
  return v;
}

// Keeps a value (a divisor) away from zero by the lower bound.
template <typename T>
inline T away(T v) {
  // Zero counts as positive here and becomes +1e-7, while small negative values keep their sign. A
  // NaN fails both tests and is returned unchanged.
  if (v >= 0 && v < Bounds<T>::low) return Bounds<T>::low;
  if (v < 0 && v > -Bounds<T>::low) return -Bounds<T>::low;
  return v;
}

// The overload pair lets the templates call one name and still compute in the precision of their
// own type.
inline float log_of(float v) { return logf(v); }
inline double log_of(double v) { return std::log(v); }

// Rows and classes of the computed input: K its last dimension, N the
// element count divided by K (no rows when K is not positive).
struct Rows {
  int64_t k;
  int64_t n;
};
inline Rows rows_of(const qv_compute_var_t *computed) {
  const desc_t &d = computed->desc;
  int64_t k = d.nb_dim > 0 ? d.shape[d.nb_dim - 1] : 0;
  // Returning zero rows avoids a division by zero and makes the kernels' row loops do nothing.
  // When n is 0, k may be zero or negative and must not be used as a length.
  if (k <= 0 || d.size <= 0) return {k, 0};
  // All leading dimensions are flattened into rows: shape [2, 2, 3] has size 12, so K = 3 and N =
  // 4.
  return {k, d.size / k};
}

// The forward factor h and the backward factor G of a reduction. B is the
// batch extent (the entry at the batch dimension; else the first dimension
// of a 2-dimensional input; else 1) and E = N / B rows per sample; both are
// taken as 1 when they would be 0.
template <typename T>
void factors(const qv_compute_var_t *computed, int64_t n, int32_t reduction, T *h, T *g) {
  const desc_t &d = computed->desc;
  int64_t b;
  if (d.batchDim >= 0 && d.batchDim < d.nb_dim)
    b = d.shape[d.batchDim];
  else
    b = d.nb_dim == 2 ? d.shape[0] : 1;
  // A batch entry can be zero, which is what begin() stores in the descriptors, and it would
  // otherwise divide by zero on the next line.
  if (b <= 0) b = 1;
  int64_t e = n / b;
  if (e <= 0) e = 1;
  // In both cases G is h scaled by the batch extent. With N = 6 rows and B = 3, E is 2: the mean
  // gives h = 1/6 and G = 1/2, the sum gives h = 1 and G = 3.
  switch (reduction) {
    case kAuto:
    case kMean:
      *h = n > 0 ? T(1) / (T)n : T(1);
      *g = T(1) / (T)e;
      return;
    case kNone:
    case kSum:
      *h = T(1);
      *g = (T)b;
      return;
    default:
      *h = T(1);
      *g = T(1);
  }
}

// Index of the first maximum of a row (a NaN never replaces it).
template <typename T>
inline int64_t first_max(const T *z, int64_t k, T *max) {
  T m = z[0];
  int64_t c = 0;
  // The strict comparison keeps the earliest of equal values: [2, 5, 5] gives index 1. If the
  // first element is NaN nothing compares greater, so index 0 is returned with NaN as the maximum.
  for (int64_t j = 1; j < k; j++)
    if (z[j] > m) {
      m = z[j];
      c = j;
    }
  *max = m;
  return c;
}

// The softmax of a row of logits: its first maximum (returned, with its
// value in *max), the denominator of the exponentials shifted by the
// maximum, and the probabilities into `probs` unless it is null.
template <typename T>
inline int64_t softmax_row(const T *z, int64_t k, T *probs, T *max, T *sum) {
  const int64_t c = first_max(z, k, max);
  const T m = *max;
  T s = 0;
  // After the shift the largest exponent is 0, so finite logits cannot overflow and the sum is at
  // least 1. Logits [1000, 1001] become exp(-1) + exp(0) = 1.3679, giving probabilities 0.2689 and
  // 0.7311.
  for (int64_t j = 0; j < k; j++) s += exp_of(z[j] - m);
  // This needs a second pass because the denominator is known only once the whole row is summed.
  if (probs != nullptr)
    for (int64_t j = 0; j < k; j++) probs[j] = exp_of(z[j] - m) / s;
  *sum = s;
  return c;
}

// ---- 43: cross entropy of logits against per-class targets ----

template <typename T>
void cce_forward(QV_OPS_FORWARD_ARGS) {
  using C = typename ClassOf<T>::type;
  Rows r = rows_of(input_descs[0]);
  T h, g;
  // Cell 0 holds the reduction, cell 1 says whether inputs[2] carries class weights, and cell 2
  // says whether outputs[3] stores the probabilities. The backward kernel reads the same cells, so
  // both passes must be given the same constants.
  factors<T>(input_descs[0], r.n, cell_i32(consts, 0), &h, &g);
  const T *z = in<T>(inputs, 0), *y = in<T>(inputs, 1);
  const T *w = cell_bool(consts, 1) ? in<T>(inputs, 2) : nullptr;
  T *loss = out<T>(outputs, 0), *sum = out<T>(outputs, 2);
  C *predicted = out<C>(outputs, 1);
  T *probs = cell_bool(consts, 2) ? out<T>(outputs, 3) : nullptr;
  for (int64_t i = 0; i < r.n; i++, z += r.k, y += r.k) {
    T m, s;
    int64_t c = softmax_row(z, r.k, probs, &m, &s);
    // The pointer moves one row at a time in step with z and y; it is tested first because it is
    // null when probabilities are not stored.
    if (probs != nullptr) probs += r.k;
    // The log probability is formed as z - m - log(s) instead of taking the log of a computed
    // probability. For logits [0, 1000] the first probability underflows to 0, yet this form still
    // gives -1000.
    T ls = log_of(s), acc = 0;
    for (int64_t j = 0; j < r.k; j++) acc = std::fma(w != nullptr ? w[j] * y[j] : y[j], z[j] - m - ls, acc);
    // With logits [0, 0] and targets [1, 0], s is 2 and acc is -0.6931, so the loss is 0.6931
    // times h.
    loss[i] = -h * acc;
    predicted[i] = (C)c;
    // The denominator and the predicted class are enough for the backward kernel to rebuild any
    // probability of the row when the probabilities themselves were not stored.
    sum[i] = s;
  }
}

// The probability of class j of a row: stored, or recomputed from the
// stored predicted class (the row maximum) and denominator.
template <typename T>
inline T probability(const T *probs, const T *z, int64_t j, int64_t c, T s) {
  // z[c] stands in for the row maximum, so the result agrees with softmax_row only if c is the
  // index that softmax_row returned for the same logits.
  return probs != nullptr ? probs[j] : exp_of(z[j] - z[c]) / s;
}

template <typename T>
void cce_backward(QV_OPS_BACKWARD_ARGS) {
  using C = typename ClassOf<T>::type;
  Rows r = rows_of(input_descs[0]);
  T h, g;
  factors<T>(input_descs[0], r.n, cell_i32(consts, 0), &h, &g);
  T *gz = out<T>(input_grads, 0), *gy = out<T>(input_grads, 1);
  // Either gradient may be absent, and the two are computed independently below. Results are added
  // to the buffers, so contributions already there are kept.
  if (gz == nullptr && gy == nullptr) return;
  const T *z = in<T>(inputs, 0), *y = in<T>(inputs, 1);
  const T *w = cell_bool(consts, 1) ? in<T>(inputs, 2) : nullptr;
  const C *predicted = in<C>(outputs, 1);
  const T *sum = in<T>(outputs, 2), *dl = in<T>(output_grads, 0);
  const T *probs = cell_bool(consts, 2) ? in<T>(outputs, 3) : nullptr;
  for (int64_t i = 0; i < r.n; i++) {
    int64_t o = i * r.k;
    int64_t c = (int64_t)predicted[i];
    // The index comes from an output tensor, so it is bounded before z[c] is read; an index
    // outside the row falls back to class 0.
    if (c < 0 || c >= r.k) c = 0;
    const T *p = probs != nullptr ? probs + o : nullptr;
    T f = dl[i] * g;
    if (gz != nullptr) {
      if (w != nullptr) {
        // The weighted gradient for logit j is total * p[j] - w[j] * y[j], with total the weighted
        // sum of the targets. For w = [2, 1], y = [1, 0] and p = [0.25, 0.75], total is 2 and the
        // gradient is [-1.5, 1.5] before scaling by f.
        T total = 0;
        for (int64_t j = 0; j < r.k; j++) total += w[j] * y[o + j];
        for (int64_t j = 0; j < r.k; j++)
          gz[o + j] += f * (total * probability(p, z + o, j, c, sum[i]) - w[j] * y[o + j]);
      } else {
        // Without weights the total is taken as 1, which matches the loss when the targets of the
        // row sum to 1.
        for (int64_t j = 0; j < r.k; j++) gz[o + j] += f * (probability(p, z + o, j, c, sum[i]) - y[o + j]);
      }
    }
    // The loss is linear in the targets, so the derivative for y[j] is just the negated, weighted
    // log probability of class j.
    if (gy != nullptr)
      for (int64_t j = 0; j < r.k; j++)
        gy[o + j] += -f * (w != nullptr ? w[j] : T(1)) * log_of(probability(p, z + o, j, c, sum[i]));
  }
}

// ---- 44: cross entropy of logits against class indexes ----
// A row whose expected class lies outside 0..K-1 has a loss of 0 and takes
// no gradient.

template <typename T>
void cce_sparse_forward(QV_OPS_FORWARD_ARGS) {
  using C = typename ClassOf<T>::type;
  Rows r = rows_of(input_descs[0]);
  T h, g;
  factors<T>(input_descs[0], r.n, cell_i32(consts, 0), &h, &g);
  const T *z = in<T>(inputs, 0);
  const C *expected = in<C>(inputs, 1);
  const T *w = cell_bool(consts, 1) ? in<T>(inputs, 2) : nullptr;
  T *loss = out<T>(outputs, 0), *sum = out<T>(outputs, 2);
  C *predicted = out<C>(outputs, 1);
  T *probs = cell_bool(consts, 2) ? out<T>(outputs, 3) : nullptr;
  for (int64_t i = 0; i < r.n; i++, z += r.k) {
    T m, s;
    int64_t c = softmax_row(z, r.k, probs, &m, &s);
    if (probs != nullptr) probs += r.k;
    // The index is widened to a signed 64-bit value so that one range test works for both index
    // types and rejects negative values such as -1 before anything is indexed with it.
    int64_t t = (int64_t)expected[i];
    // With a single expected class only its own term of the cross entropy remains, weighted by
    // that class's weight.
    if (t >= 0 && t < r.k)
      loss[i] = -h * (w != nullptr ? w[t] : T(1)) * (z[t] - m - log_of(s));
    else
      loss[i] = 0;
    // The predicted class and the denominator are also written for rows whose expected class is
    // out of range, so all rows of these outputs are filled.
    predicted[i] = (C)c;
    sum[i] = s;
  }
}

template <typename T>
void cce_sparse_backward(QV_OPS_BACKWARD_ARGS) {
  using C = typename ClassOf<T>::type;
  T *gz = out<T>(input_grads, 0);
  if (gz == nullptr) return;
  Rows r = rows_of(input_descs[0]);
  T h, g;
  factors<T>(input_descs[0], r.n, cell_i32(consts, 0), &h, &g);
  const T *z = in<T>(inputs, 0);
  const C *expected = in<C>(inputs, 1);
  const T *w = cell_bool(consts, 1) ? in<T>(inputs, 2) : nullptr;
  const C *predicted = in<C>(outputs, 1);
  const T *sum = in<T>(outputs, 2), *dl = in<T>(output_grads, 0);
  const T *probs = cell_bool(consts, 2) ? in<T>(outputs, 3) : nullptr;
  for (int64_t i = 0; i < r.n; i++) {
    int64_t t = (int64_t)expected[i];
    // The same range test as in the forward kernel must hold here, since w[t] is read below and a
    // row with zero loss must leave its gradient untouched.
    if (t < 0 || t >= r.k) continue;
    int64_t o = i * r.k;
    int64_t c = (int64_t)predicted[i];
    if (c < 0 || c >= r.k) c = 0;
    const T *p = probs != nullptr ? probs + o : nullptr;
    // The class weight is constant over the row, so it is folded into the factor once instead of
    // being applied to each class.
    T f = dl[i] * g * (w != nullptr ? w[t] : T(1));
    for (int64_t j = 0; j < r.k; j++) {
      T pj = probability(p, z + o, j, c, sum[i]);
      // The gradient is p[j] minus 1 at the expected class and p[j] elsewhere. With p = [0.2, 0.5,
      // 0.3] and t = 1 it is [0.2, -0.5, 0.3] before scaling, which sums to zero.
      gz[o + j] += f * (j == t ? pj - T(1) : pj);
    }
  }
}

// ---- 45: log loss of probabilities against per-class targets ----

template <typename T>
void log_forward(QV_OPS_FORWARD_ARGS) {
  using C = typename ClassOf<T>::type;
  Rows r = rows_of(input_descs[0]);
  const T *p = in<T>(inputs, 0), *y = in<T>(inputs, 1);
  const T *w = cell_bool(consts, 1) ? in<T>(inputs, 2) : nullptr;
  T *loss = out<T>(outputs, 0), *sum = out<T>(outputs, 2);
  C *predicted = out<C>(outputs, 1);
  T h, g;
  factors<T>(input_descs[0], r.n, cell_i32(consts, 0), &h, &g);
  for (int64_t i = 0; i < r.n; i++, p += r.k, y += r.k) {
    // The maximum and the row sum are gathered in one pass over the raw values; the predicted
    // class is the first maximum, as in first_max.
    T best = p[0], m = p[0];
    int64_t c = 0;
    for (int64_t j = 1; j < r.k; j++) {
      m += p[j];
      if (p[j] > best) {
        best = p[j];
        c = j;
      }
    }
    // The sum becomes a divisor both here and in the backward kernel, so the adjusted value is the
    // one that is stored below.
    m = away(m);
    T acc = 0;
    // Rows need not sum to 1, because each value is divided by the row sum first: [2, 6] is
    // treated as [0.25, 0.75]. Clipping comes after the division, so a zero entry contributes
    // log(1e-7) and not minus infinity.
    for (int64_t j = 0; j < r.k; j++) acc += (w != nullptr ? w[j] : T(1)) * y[j] * log_of(clip(p[j] / m));
    loss[i] = -h * acc;
    predicted[i] = (C)c;
    sum[i] = m;
  }
}

template <typename T>
void log_backward(QV_OPS_BACKWARD_ARGS) {
  Rows r = rows_of(input_descs[0]);
  T *gp = out<T>(input_grads, 0), *gy = out<T>(input_grads, 1);
  if (gp == nullptr && gy == nullptr) return;
  const T *p = in<T>(inputs, 0), *y = in<T>(inputs, 1);
  const T *w = cell_bool(consts, 1) ? in<T>(inputs, 2) : nullptr;
  const T *sum = in<T>(outputs, 2), *dl = in<T>(output_grads, 0);
  T h, g;
  factors<T>(input_descs[0], r.n, cell_i32(consts, 0), &h, &g);
  for (int64_t i = 0; i < r.n; i++) {
    int64_t o = i * r.k;
    T m = sum[i];
    const T d = dl[i] * g;
    if (gp != nullptr) {
      // x is the weighted sum of the targets, needed because each p[j] also changes the row sum
      // that divides all entries. Without weights it is taken as 1, which assumes targets that sum
      // to 1.
      T x = 1;
      if (w != nullptr) {
        x = 0;
        for (int64_t j = 0; j < r.k; j++) x += w[j] * y[o + j];
      }
      // The derivative is x / m - w[j] * y[j] / p[j], with the clip of the forward pass treated as
      // the identity. For p = [2, 6] and y = [1, 0] it gives 1/8 - 1/2 = -0.375 and 1/8 = 0.125.
      for (int64_t j = 0; j < r.k; j++)
        gp[o + j] += d * (x / m - (w != nullptr ? w[j] : T(1)) * y[o + j] / away(p[o + j]));
    }
    // This repeats the logarithm of the forward kernel, clip included, so the gradient for the
    // targets matches the loss exactly.
    if (gy != nullptr)
      for (int64_t j = 0; j < r.k; j++)
        gy[o + j] += -d * (w != nullptr ? w[j] : T(1)) * log_of(clip(p[o + j] / m));
  }
}

// ---- 46: log loss of probabilities against class indexes ----
// A row whose expected class lies outside 0..K-1 has a loss of 0 and takes
// no gradient.

template <typename T>
void log_sparse_forward(QV_OPS_FORWARD_ARGS) {
  using C = typename ClassOf<T>::type;
  Rows r = rows_of(input_descs[0]);
  const T *p = in<T>(inputs, 0);
  const C *expected = in<C>(inputs, 1);
  const T *w = cell_bool(consts, 1) ? in<T>(inputs, 2) : nullptr;
  T *loss = out<T>(outputs, 0), *sum = out<T>(outputs, 2);
  C *predicted = out<C>(outputs, 1);
  T h, g;
  factors<T>(input_descs[0], r.n, cell_i32(consts, 0), &h, &g);
  for (int64_t i = 0; i < r.n; i++, p += r.k) {
    // Unlike log_forward, each value is clipped before it is summed. The sum is therefore always
    // positive and needs no call to away(), but values above the upper bound become equal and the
    // first of them is predicted.
    T best = clip(p[0]), s = best;
    int64_t c = 0;
    for (int64_t j = 1; j < r.k; j++) {
      T v = clip(p[j]);
      s += v;
      if (v > best) {
        best = v;
        c = j;
      }
    }
    int64_t t = (int64_t)expected[i];
    // The clipped value is divided by the clipped sum: p = [0.2, 0.6] with t = 1 gives 0.6 / 0.8 =
    // 0.75 and a loss of 0.2877 times h.
    if (t >= 0 && t < r.k)
      loss[i] = -h * (w != nullptr ? w[t] : T(1)) * log_of(clip(p[t]) / s);
    else
      loss[i] = 0;
    predicted[i] = (C)c;
    sum[i] = s;
  }
}

template <typename T>
void log_sparse_backward(QV_OPS_BACKWARD_ARGS) {
  using C = typename ClassOf<T>::type;
  T *gp = out<T>(input_grads, 0);
  if (gp == nullptr) return;
  Rows r = rows_of(input_descs[0]);
  const T *p = in<T>(inputs, 0);
  const C *expected = in<C>(inputs, 1);
  const T *w = cell_bool(consts, 1) ? in<T>(inputs, 2) : nullptr;
  const T *sum = in<T>(outputs, 2), *dl = in<T>(output_grads, 0);
  T h, g;
  factors<T>(input_descs[0], r.n, cell_i32(consts, 0), &h, &g);
  for (int64_t i = 0; i < r.n; i++) {
    int64_t t = (int64_t)expected[i];
    if (t < 0 || t >= r.k) continue;
    int64_t o = i * r.k;
    T f = dl[i] * g * (w != nullptr ? w[t] : T(1));
    T s = sum[i];
    // Every class gets 1 / s through the shared sum, and the expected class also gets -1 / p[t].
    // For p = [0.2, 0.6] and t = 1 this is 1.25 and 1.25 - 1.6667 = -0.4167 before scaling; away()
    // keeps p[t] = 0 from dividing by zero.
    for (int64_t j = 0; j < r.k; j++) gp[o + j] += j == t ? f * (T(1) / s - T(1) / away(p[o + t])) : f / s;
  }
}

// ---- shape rules ----

bool loss_output(qv_compute_var_t *loss, const desc_t &c, qv_machine_t *m) {
  // An offset of -1 selects defining the descriptor from the computed input; with any other offset
  // the descriptor is only checked and left as it is. The other output rules below follow the same
  // split.
  if (loss->value_offset == -1) {
    define_row(loss, c, c.type);
    return true;
  }
  if (loss->desc.type != c.type) return refuse(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
  if (loss->desc.nb_dim != c.nb_dim || !row_shape(loss->desc, c))
    return refuse(m, QV_ERROR_WRONG_DIMENSION, "Loss has wrong dimension");
  return true;
}

bool classes_output(qv_compute_var_t *classes, const desc_t &c, qv_machine_t *m) {
  if (classes->value_offset == -1) {
    define_row(classes, c, class_type(c));
    return true;
  }
  // The kernels write this output through ClassOf, so the element width has to follow the score
  // type.
  if ((c.type == QV_TENSOR_F32 && classes->desc.type != QV_TENSOR_I32) ||
      (c.type == QV_TENSOR_F64 && classes->desc.type != QV_TENSOR_I64))
    return refuse(m, QV_ERROR_WRONG_TYPE, "Classes have wrong type");
  if (classes->desc.nb_dim != c.nb_dim) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Computed has wrong dimension");
  if (!row_shape(classes->desc, c)) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Classes have wrong dimension");
  return true;
}

// The sum is compared with the loss descriptor, so loss_output must already have accepted or
// defined the loss when this runs.
bool sum_output(qv_compute_var_t *sum, const desc_t &c, const desc_t &loss, qv_machine_t *m) {
  if (sum->value_offset == -1) {
    define_row(sum, c, c.type);
    return true;
  }
  if (sum->desc.type != loss.type) return refuse(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
  if (sum->desc.nb_dim != c.nb_dim) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Sum has wrong dimension");
  // The leading dimensions must equal those of the loss, and the last must be 1, because one
  // denominator is stored per row.
  for (int k = 0; k < c.nb_dim - 1; k++)
    if (sum->desc.shape[k] != loss.shape[k]) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Sum has wrong dimension");
  if (sum->desc.shape[c.nb_dim - 1] != 1) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Sum has wrong dimension");
  return true;
}

bool probabilities_output(qv_compute_var_t *probs, const desc_t &c, qv_machine_t *m) {
  if (probs->value_offset == -1) {
    // Probabilities are stored for each class, so the output takes the whole descriptor of the
    // computed input, including the batch entry that begin() has already zeroed.
    probs->desc = c;
    return true;
  }
  return qv_core_tensor_descriptor__default_check(&c, &probs->desc, m);
}

// K before anything changes, then the batch entries of computed and
// expected zeroed. A computed input without dimensions has no rows to
// speak of and is refused.
bool begin(qv_compute_var_t *const *in, qv_compute_var_t *const *out, const uint64_t *consts, bool probabilities,
           int32_t *k, qv_machine_t *m) {
  // The cells and the argument counts agree when the layer compiler made
  // the op; an op made otherwise is refused rather than run on a missing
  // variable.
  if (in[0] == nullptr || in[1] == nullptr || (cell_bool(consts, 1) && in[2] == nullptr))
    return refuse(m, QV_ERROR_WRONG_STATE, "Classification loss is missing an input");
  // The fourth output is required only when the loss can store probabilities and cell 2 asks for
  // it; the kernels would otherwise write through it.
  if (out[0] == nullptr || out[1] == nullptr || out[2] == nullptr ||
      (probabilities && cell_bool(consts, 2) && out[3] == nullptr))
    return refuse(m, QV_ERROR_WRONG_STATE, "Classification loss is missing an output");
  desc_t &c = in[0]->desc;
  // The lower limit keeps the index of the last dimension from becoming -1 when K is read.
  if (c.nb_dim < 1 || c.nb_dim > 8) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Computed has wrong dimension");
  *k = c.shape[c.nb_dim - 1];
  // With the batch entries at 0, shapes [32, 10] and [64, 10] that both have batch dimension 0
  // compare equal as [0, 10]. K is read first because the batch dimension could be the last one.
  // The input descriptors stay changed even if a later check refuses.
  for (int i = 0; i < 2; i++) {
    desc_t &d = in[i]->desc;
    if (d.batchDim >= 0 && d.batchDim < 8) d.shape[d.batchDim] = 0;
  }
  return true;
}

bool weights_shape(const desc_t &w, int32_t k, qv_machine_t *m) {
  // The kernels index the weights by class from 0 to K-1, so exactly one weight per class is
  // required.
  if (w.nb_dim != 1 || w.shape[0] != k)
    return refuse(m, QV_ERROR_WRONG_DIMENSION, "Weight tensor should contain same nb classes of weights");
  return true;
}

// 43 and 45: expected values per class.
bool propagate_dense(qv_compute_var_t *const *in, qv_compute_var_t *const *out, const uint64_t *consts,
                     qv_machine_t *m, bool with_probabilities) {
  int32_t k;
  if (!begin(in, out, consts, with_probabilities, &k, m)) return false;
  const desc_t &c = in[0]->desc, &e = in[1]->desc;
  // The dense kernels read scores and targets through the same element type, so the two tensors
  // must agree.
  if ((c.type == QV_TENSOR_F32 && e.type != QV_TENSOR_F32) || (c.type == QV_TENSOR_F64 && e.type != QV_TENSOR_F64))
    return refuse(m, QV_ERROR_WRONG_TYPE, "Expected probabilities have wrong type");
  if (c.nb_dim != e.nb_dim)
    return refuse(m, QV_ERROR_WRONG_DIMENSION, "Computed and Expected do not have the same dimensions");
  for (int d = 0; d < c.nb_dim; d++)
    if (c.shape[d] != e.shape[d]) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Expected Classes have wrong dimension");
  if (cell_bool(consts, 1)) {
    if (in[2]->desc.type != c.type) return refuse(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
    if (!weights_shape(in[2]->desc, k, m)) return false;
  }
  // The calls run left to right and stop at the first refusal. The loss comes before the sum
  // because the sum is checked against the loss descriptor.
  if (!loss_output(out[0], c, m) || !classes_output(out[1], c, m) || !sum_output(out[2], c, out[0]->desc, m))
    return false;
  if (with_probabilities && cell_bool(consts, 2) && !probabilities_output(out[3], c, m)) return false;
  return true;
}

// 44 and 46: the expected type and shape checks shared by both.
bool sparse_expected(const desc_t &c, const desc_t &e, qv_machine_t *m) {
  // The sparse kernels read the expected classes as ClassOf of the score type, hence this pairing.
  if ((c.type == QV_TENSOR_F32 && e.type != QV_TENSOR_I32) || (c.type == QV_TENSOR_F64 && e.type != QV_TENSOR_I64))
    return refuse(m, QV_ERROR_WRONG_TYPE, "Expected Classes have wrong type");
  if (!row_shape(e, c)) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Expected Classes have wrong dimension");
  return true;
}

}  // namespace

extern "C" {

// The generated bodies pass arguments by name, so these names must match the parameters in
// QV_OPS_FORWARD_ARGS and QV_OPS_BACKWARD_ARGS. Each use defines four functions, a forward and a
// backward one for each float type.
#define QV_OPS_CLASSIFICATION_LOSS(op, fwd, bwd)                                                                   \
  void qv_compute_##op##__forward_f32(QV_OPS_FORWARD_ARGS) {                                                      \
    fwd<float>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);                            \
  }                                                                                                               \
  void qv_compute_##op##__forward_f64(QV_OPS_FORWARD_ARGS) {                                                      \
    fwd<double>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);                           \
  }                                                                                                               \
  void qv_compute_##op##__backward_f32(QV_OPS_BACKWARD_ARGS) {                                                    \
    bwd<float>(engine, inputs, input_grads, input_descs, outputs, output_grads, output_descs, consts, workspace); \
  }                                                                                                               \
  void qv_compute_##op##__backward_f64(QV_OPS_BACKWARD_ARGS) {                                                    \
    bwd<double>(engine, inputs, input_grads, input_descs, outputs, output_grads, output_descs, consts, workspace); \
  }
QV_OPS_CLASSIFICATION_LOSS(loss_categorical_cross_entropy, cce_forward, cce_backward)
QV_OPS_CLASSIFICATION_LOSS(loss_categorical_cross_entropy_sparse, cce_sparse_forward, cce_sparse_backward)
QV_OPS_CLASSIFICATION_LOSS(loss_log, log_forward, log_backward)
QV_OPS_CLASSIFICATION_LOSS(loss_log_sparse, log_sparse_forward, log_sparse_backward)
#undef QV_OPS_CLASSIFICATION_LOSS

bool qv_compute_propagate_loss_categorical_cross_entropy(qv_compute_engine_t *engine,
                                                         qv_compute_var_t *const *input_descs,
                                                         qv_compute_var_t *const *output_descs,
                                                         const uint64_t *consts, qv_machine_t *machine,
                                                         const qv_compute_op_def_t *def) {
  // Passing true makes cell 2 count, so outputs[3] is checked or defined when probabilities are to
  // be stored.
  return propagate_dense(input_descs, output_descs, consts, machine, true);
}

bool qv_compute_propagate_loss_log(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                   qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                   qv_machine_t *machine, const qv_compute_op_def_t *def) {
  // Passing false leaves cell 2 unread, as the log kernels use only three outputs.
  return propagate_dense(input_descs, output_descs, consts, machine, false);
}

bool qv_compute_propagate_loss_categorical_cross_entropy_sparse(qv_compute_engine_t *engine,
                                                                qv_compute_var_t *const *input_descs,
                                                                qv_compute_var_t *const *output_descs,
                                                                const uint64_t *consts, qv_machine_t *m,
                                                                const qv_compute_op_def_t *def) {
  int32_t k;
  if (!begin(input_descs, output_descs, consts, true, &k, m)) return false;
  const desc_t &c = input_descs[0]->desc, &e = input_descs[1]->desc;
  if (cell_bool(consts, 1)) {
    const desc_t &w = input_descs[2]->desc;
    // The weights are checked against the expected type here, and sparse_expected then ties that
    // type to the scores. Together they make the weights match the type the kernels read them
    // with.
    if ((e.type == QV_TENSOR_I32 && w.type != QV_TENSOR_F32) || (e.type == QV_TENSOR_I64 && w.type != QV_TENSOR_F64))
      return refuse(m, QV_ERROR_WRONG_TYPE,
                    "Class weights should be f32 if expected is i32 and f64 if expected is i64");
    if (!weights_shape(w, k, m)) return false;
  }
  if (!sparse_expected(c, e, m)) return false;
  // The loss is settled here, before the final sum_output call that compares against it.
  if (!loss_output(output_descs[0], c, m) || !classes_output(output_descs[1], c, m)) return false;
  if (cell_bool(consts, 2) && !probabilities_output(output_descs[3], c, m)) return false;
  return sum_output(output_descs[2], c, output_descs[0]->desc, m);
}

bool qv_compute_propagate_loss_log_sparse(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                          qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                          qv_machine_t *m, const qv_compute_op_def_t *def) {
  int32_t k;
  if (!begin(input_descs, output_descs, consts, false, &k, m)) return false;
  const desc_t &c = input_descs[0]->desc, &e = input_descs[1]->desc;
  if (cell_bool(consts, 1)) {
    if (input_descs[2]->desc.type != c.type) return refuse(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
    if (!weights_shape(input_descs[2]->desc, k, m)) return false;
  }
  if (!sparse_expected(c, e, m)) return false;
  // The short-circuit order matters: the loss descriptor must be settled before sum_output reads
  // it.
  return loss_output(output_descs[0], c, m) && classes_output(output_descs[1], c, m) &&
         sum_output(output_descs[2], c, output_descs[0]->desc, m);
}

}  // extern "C"
