// Regression losses: the absolute and the squared difference between a
// computed and an expected tensor, element by element, scaled by a factor
// that follows from the layer's reduction; and the element-wise loss
// routines (square, absolute, log) for native libraries, without factor.
#include <cmath>

#include "lib/compute/ops/ops_internal.h"
#include "lib/compute/ops/vector.h"

using qv_ops::cell_i32;
using qv_ops::elements;
using qv_ops::in;
using qv_ops::out;

namespace {

// The reduction arrives as a plain integer in constant 0 and is compared with these values, so
// renumbering them would change which scale an op gets.
enum Reduction { kAuto = 0, kNone = 1, kSum = 2, kMean = 3 };

// Filled by position in factors, forward first; reordering the fields would swap the two scales
// without a type error.
template <typename T>
struct Factors {
  T forward;   // s
  T backward;  // f, for the absolute difference; twice it for the square
};

// n elements, K the last dimension, B the batch extent. An input without a
// batch dimension counts its first dimension as the batch when it has two
// dimensions, else one row.
template <typename T>
Factors<T> factors(const qv_compute_var_t *computed, int32_t reduction) {
  const qv_core_tensor_descriptor_t &d = computed->desc;
  T n = (T)d.size;
  T k = (T)(d.nb_dim > 0 ? d.shape[d.nb_dim - 1] : 1);
  T b;
  if (d.batchDim >= 0 && d.batchDim < d.nb_dim)
    b = (T)d.shape[d.batchDim];
  else
    b = (T)(d.nb_dim == 2 ? d.shape[0] : 1);
  // For a [4, 3] tensor without a batch dimension, n = 12, K = 3 and B = 4. Auto and mean then
  // give 1/12 forward and 4/12 backward; none and sum give 1/3 and 4/3. Sum adds nothing up here:
  // the forward loops still write one loss per element.
  switch (reduction) {
    case kAuto:
    case kMean:
      return {T(1) / n, b / n};
    case kNone:
    case kSum:
      return {T(1) / k, b / k};
    default:
      // An unknown reduction is not an error: the differences go through unscaled in both
      // directions.
      return {T(1), T(1)};
  }
}

template <typename T>
QV_OPS_LOOP void abs_forward_loop(int32_t n, const T *c, const T *x, T *loss, T s) {
  for (int32_t i = 0; i < n; i++) loss[i] = s * std::fabs(c[i] - x[i]);
}
template <typename T>
void abs_forward(int32_t n, const T *c, const T *x, T *loss, T s) {
  qv_ops::run<abs_forward_loop<T>>(n, c, x, loss, s);
}

template <typename T>
QV_OPS_LOOP void square_forward_loop(int32_t n, const T *c, const T *x, T *loss, T s) {
  for (int32_t i = 0; i < n; i++) {
    T d = c[i] - x[i];
    loss[i] = s * d * d;
  }
}
template <typename T>
void square_forward(int32_t n, const T *c, const T *x, T *loss, T s) {
  qv_ops::run<square_forward_loop<T>>(n, c, x, loss, s);
}

// The gradient is the sign of c - x times f and the incoming gradient r. A zero or NaN difference
// fails the test > 0 and takes the negative sign, so c = x moves gc by -f r and gx by +f r, not by
// zero.
template <typename T>
QV_OPS_LOOP void abs_backward_loop(int32_t n, const T *c, const T *x, T *gc, T *gx, const T *r, T f) {
  // A null gradient pointer skips that input. Both loops add to what is already there, so
  // contributions from other uses of the same input survive.
  if (gc != nullptr)
    for (int32_t i = 0; i < n; i++) gc[i] += c[i] - x[i] > 0 ? f * r[i] : -f * r[i];
  if (gx != nullptr)
    for (int32_t i = 0; i < n; i++) gx[i] -= c[i] - x[i] > 0 ? f * r[i] : -f * r[i];
}
template <typename T>
void abs_backward(int32_t n, const T *c, const T *x, T *gc, T *gx, const T *r, T f) {
  qv_ops::run<abs_backward_loop<T>>(n, c, x, gc, gx, r, f);
}

// The 2 from the derivative of the square is already in f, so the difference is multiplied in only
// once. With f = 2 * 4/12, c - x = 3 and r = 1, gc gains 2 and gx loses 2.
template <typename T>
QV_OPS_LOOP void square_backward_loop(int32_t n, const T *c, const T *x, T *gc, T *gx, const T *r, T f) {
  if (gc != nullptr)
    for (int32_t i = 0; i < n; i++) gc[i] += f * (c[i] - x[i]) * r[i];
  if (gx != nullptr)
    for (int32_t i = 0; i < n; i++) gx[i] -= f * (c[i] - x[i]) * r[i];
}
template <typename T>
void square_backward(int32_t n, const T *c, const T *x, T *gc, T *gx, const T *r, T f) {
  qv_ops::run<square_backward_loop<T>>(n, c, x, gc, gx, r, f);
}

// ---- element-wise routines ----

template <typename T>
void square_routine(int32_t n, const T *a, const T *b, T *o) {
  for (int32_t i = 0; i < n; i++) {
    T d = a[i] - b[i];
    // The half cancels the 2 of the derivative, so square_routine_back multiplies by the plain
    // difference: a - b = 3 gives a loss of 4.5 and a slope of 3.
    o[i] = T(0.5) * d * d;
  }
}

template <typename T>
void square_routine_back(int32_t n, const T *a, const T *b, T *ga, T *gb, const T *g) {
  if (ga != nullptr)
    for (int32_t i = 0; i < n; i++) ga[i] += (a[i] - b[i]) * g[i];
  if (gb != nullptr)
    for (int32_t i = 0; i < n; i++) gb[i] -= (a[i] - b[i]) * g[i];
}

template <typename T>
void abstract_routine(int32_t n, const T *a, const T *b, T *o) {
  for (int32_t i = 0; i < n; i++) o[i] = std::fabs(a[i] - b[i]);
}

template <typename T>
void abstract_routine_back(int32_t n, const T *a, const T *b, T *ga, T *gb, const T *g) {
  if (ga != nullptr)
    for (int32_t i = 0; i < n; i++) ga[i] += a[i] - b[i] > 0 ? g[i] : -g[i];
  if (gb != nullptr)
    for (int32_t i = 0; i < n; i++) gb[i] -= a[i] - b[i] > 0 ? g[i] : -g[i];
}

}  // namespace

extern "C" {

// Input 0 is the computed tensor, input 1 the expected one. The element count is taken from input
// 0, so the expected tensor must hold at least as many elements. TWICE folds the 2 of the square's
// derivative into the backward factor; set for the absolute loss, it would double the gradients.
#define QV_OPS_LOSS(op, t, T, FORWARD, BACKWARD, TWICE)                                                           \
  void qv_compute_##op##__forward_##t(QV_OPS_FORWARD_ARGS) {                                                     \
    Factors<T> f = factors<T>(input_descs[0], cell_i32(consts, 0));                                              \
    FORWARD(elements(input_descs[0]), in<T>(inputs, 0), in<T>(inputs, 1), out<T>(outputs, 0), f.forward);       \
  }                                                                                                              \
  void qv_compute_##op##__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                   \
    Factors<T> f = factors<T>(input_descs[0], cell_i32(consts, 0));                                              \
    BACKWARD(elements(input_descs[0]), in<T>(inputs, 0), in<T>(inputs, 1), out<T>(input_grads, 0),              \
             out<T>(input_grads, 1), in<T>(output_grads, 0), TWICE ? T(2) * f.backward : f.backward);            \
  }
QV_OPS_LOSS(loss_abstract, f32, float, abs_forward, abs_backward, false)
QV_OPS_LOSS(loss_abstract, f64, double, abs_forward, abs_backward, false)
QV_OPS_LOSS(loss_square, f32, float, square_forward, square_backward, true)
QV_OPS_LOSS(loss_square, f64, double, square_forward, square_backward, true)
#undef QV_OPS_LOSS

#define QV_OPS_LOSS_ROUTINES(t, T)                                                                                \
  void qv_compute_ops__loss_square_##t(int32_t n, const T *a, const T *b, T *o) { square_routine(n, a, b, o); }  \
  void qv_compute_ops__loss_abstract_##t(int32_t n, const T *a, const T *b, T *o) {                              \
    abstract_routine(n, a, b, o);                                                                                \
  }                                                                                                              \
  void qv_compute_ops_back__loss_square_##t(int32_t n, const T *a, const T *b, const T *o, T *ga, T *gb,         \
                                            const T *g) {                                                        \
    square_routine_back(n, a, b, ga, gb, g);                                                                     \
  }                                                                                                              \
  void qv_compute_ops_back__loss_abstract_##t(int32_t n, const T *a, const T *b, const T *o, T *ga, T *gb,       \
                                              const T *g) {                                                      \
    abstract_routine_back(n, a, b, ga, gb, g);                                                                   \
  }
QV_OPS_LOSS_ROUTINES(f64, double)
QV_OPS_LOSS_ROUTINES(f32, float)
#undef QV_OPS_LOSS_ROUTINES

// -y ln(max(p, 1e-7)); p not above 1e-7 (NaN included) takes 1e-7.
void qv_compute_ops__loss_log_f64(int32_t n, const double *p, const double *y, double *o) {
  for (int32_t i = 0; i < n; i++) o[i] = -y[i] * std::log(p[i] > 1e-7 ? p[i] : 1e-7);
}

// At or below the guard the gradient of p is taken with q = 1e-7 rather than set to zero, so p = 0
// with y = 1 and g = 1 adds about -1e7 to gp.
void qv_compute_ops_back__loss_log_f64(int32_t n, const double *p, const double *y, const double *o,
                                       double *gp, double *gy, const double *g) {
  for (int32_t i = 0; i < n; i++) {
    double q = p[i] > 1e-7 ? p[i] : 1e-7;
    if (gp != nullptr) gp[i] += -y[i] / q * g[i];
    if (gy != nullptr) gy[i] += -std::log(q) * g[i];
  }
}

// In single precision; p is compared with the double 1e-7, and below it
// -ln(1e-7) is the constant 16.118095.
const float kMinusLogGuard = 16.118095f;

void qv_compute_ops__loss_log_f32(int32_t n, const float *p, const float *y, float *o) {
  // The float nearest to 1e-7 lies slightly above the double 1e-7, so p equal to 1e-7f still goes
  // through the logarithm; a float comparison would send it to the constant. The constant is
  // already negated, hence y without a minus sign.
  for (int32_t i = 0; i < n; i++) o[i] = (double)p[i] > 1e-7 ? -y[i] * std::log(p[i]) : y[i] * kMinusLogGuard;
}

void qv_compute_ops_back__loss_log_f32(int32_t n, const float *p, const float *y, const float *o, float *gp,
                                       float *gy, const float *g) {
  for (int32_t i = 0; i < n; i++) {
    bool above = (double)p[i] > 1e-7;
    // The test is the one of the forward routine, so value and slope switch at the same p, and the
    // guard as divisor keeps p = 0 from dividing by zero.
    if (gp != nullptr) gp[i] += -y[i] / (above ? p[i] : 1e-7f) * g[i];
    if (gy != nullptr) gy[i] += (above ? -std::log(p[i]) : kMinusLogGuard) * g[i];
  }
}

}  // extern "C"
