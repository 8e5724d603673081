// Activation functions: element by element (softmax row by row over the
// last dimension), forward and backward, in f32 and f64, as array routines
// and as the kernels of the operation table. Backward forms of the shape
// derivative * dy + dx are one fused multiply-add; those that add dy alone
// are a plain addition.
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "lib/compute/ops/ops_internal.h"
#include "lib/compute/ops/vector.h"

using qv_ops::cell_f64;
using qv_ops::elements;
using qv_ops::in;
using qv_ops::out;

namespace {

// Computes activation values and their gradients over flat arrays, with one set of templates
// behind two kinds of extern "C" entry points. The array routines take their parameters directly;
// the kernels take the element count from a descriptor, the arrays from the cells and the
// parameters from consts. A forward call overwrites y, while a backward call adds to dx, so dx
// must hold a valid value beforehand. Some backward functions work from x and others from the
// forward result y, which must then still be unchanged.
constexpr double kSeluScale = 1.05070098;
// Folded into one constant, so that the negative side needs a single multiplication after the
// exponential.
constexpr double kSeluProduct = 1.7580993260659752;  // 1.05070098 * 1.67326324
// Used by the forward function alone; a change here must be carried into both LecunBack
// specializations, which hold numbers derived from it.
constexpr double kLecunScale = 1.7159;

// Constants for the derivative of y = 1.7159 * tanh(2x/3) written in terms of y, which is 1.7159 *
// 2/3 * (1 - y * y / 1.7159^2). So divisor is 1.7159 squared, 2.94431281, and factor is 1.7159 *
// 2/3, about 1.1439333.
template <typename T>
struct LecunBack;
template <>
struct LecunBack<double> {
  static constexpr double divisor = 2.94431281, factor = 1.143933333333333;
};
template <>
struct LecunBack<float> {
  // Written as float literals, so the f32 loop is not widened to double.
  static constexpr float divisor = 2.9443128f, factor = 1.1439333f;
};

// ---- relu and its leaky forms ----

template <typename T>
QV_OPS_LOOP void relu_loop(int32_t n, const T *x, T *y) {
  // A NaN fails the comparison and becomes 0, while a negative zero passes it and keeps its sign.
  for (int32_t i = 0; i < n; i++) y[i] = x[i] >= 0 ? x[i] : T(0);
}
template <typename T>
void relu(int32_t n, const T *x, T *y) {
  qv_ops::run<relu_loop<T>>(n, x, y);
}

// b where the condition holds, else a, bit by bit: both are computed, so
// the loop has no branch (the compiler would not turn one into a select).
template <typename T>
QV_OPS_LOOP T select(bool c, T a, T b) {
  using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
  // A true condition gives 0 - 1, which wraps to all ones and lets b through; a false one gives 0
  // and lets a through. The chosen value is copied bit for bit, signed zeros included.
  const U mask = (U)0 - (U)c;
  return std::bit_cast<T>((std::bit_cast<U>(b) & mask) | (std::bit_cast<U>(a) & ~mask));
}

// The gradient passes in full at x = 0 and not at all for negative or NaN x. With dx = 1 and dy =
// 0.5 throughout, x = {-1, 0, 2} gives {1, 1.5, 1.5}.
template <typename T>
QV_OPS_LOOP void relu_back_loop(int32_t n, const T *x, T *dx, const T *dy) {
  for (int32_t i = 0; i < n; i++) dx[i] = select(x[i] >= 0, dx[i], dx[i] + dy[i]);
}
template <typename T>
void relu_back(int32_t n, const T *x, T *dx, const T *dy) {
  qv_ops::run<relu_back_loop<T>>(n, x, dx, dy);
}

// a is the slope below the threshold t, and m is the upper cap, where NaN means no cap. With a =
// 0.1, m = 6 and t = 1, an x of 8 gives 6, 3 stays 3, and -1 gives 0.1 * (-1 - 1) = -0.2.
template <typename T>
void leaky(int32_t n, const T *x, T *y, T a, T m, T t) {
  // More than a shortcut: the general formula with a = 0 would give -0 for negative x and NaN for
  // a NaN, where relu gives 0 for both.
  if (a == 0 && t == 0 && std::isnan(m)) return relu(n, x, y);
  // A comparison with a NaN cap is false, so the last loop would give the same values; this one
  // saves the test per element.
  if (std::isnan(m)) {
    for (int32_t i = 0; i < n; i++) y[i] = x[i] >= t ? x[i] : a * (x[i] - t);
    return;
  }
  for (int32_t i = 0; i < n; i++) y[i] = x[i] >= m ? m : x[i] >= t ? x[i] : a * (x[i] - t);
}

// Elements at or above the cap get no gradient, those from t up to the cap get dy, and those below
// t get a * dy. With a = 0.1, m = 6, t = 1 and dy = 2, an x of 8 adds nothing, 3 adds 2 and -1
// adds 0.2.
template <typename T>
QV_OPS_LOOP void leaky_back_loop(int32_t n, const T *x, T *dx, const T *dy, T a, T m, T t) {
  // Calls the loop itself and not relu_back, since this code already runs inside qv_ops::run.
  if (a == 0 && t == 0 && std::isnan(m)) return relu_back_loop(n, x, dx, dy);
  // fma(1, dy, dx) is dx + dy exactly.
  if (std::isnan(m)) {
    for (int32_t i = 0; i < n; i++) dx[i] = std::fma(x[i] >= t ? T(1) : a, dy[i], dx[i]);
    return;
  }
  // The negated test is not the same as x < m: a NaN x passes it and takes the slope a, as it does
  // in the loop without a cap.
  for (int32_t i = 0; i < n; i++)
    if (!(x[i] >= m)) dx[i] = std::fma(x[i] >= t ? T(1) : a, dy[i], dx[i]);
}
template <typename T>
void leaky_back(int32_t n, const T *x, T *dx, const T *dy, T a, T m, T t) {
  qv_ops::run<leaky_back_loop<T>>(n, x, dx, dy, a, m, t);
}

// ---- exponential families ----

template <typename T>
void elu(int32_t n, const T *x, T *y, T a) {
  // The negative side levels off at -a: with a = 1, x = -1 gives about -0.632.
  for (int32_t i = 0; i < n; i++) y[i] = x[i] >= 0 ? x[i] : (std::exp(x[i]) - T(1)) * a;
}

// The slope on the negative side is a * exp(x), computed from x, so y is not needed. At x = 0 the
// gradient passes with slope 1, whatever a is.
template <typename T>
void elu_back(int32_t n, const T *x, T *dx, const T *dy, T a) {
  for (int32_t i = 0; i < n; i++) dx[i] = x[i] >= 0 ? dx[i] + dy[i] : std::fma(std::exp(x[i]) * a, dy[i], dx[i]);
}

// Dividing x by a inside the exponential makes the slope at zero 1 from both sides for any
// positive a, which elu has only for a = 1. With a = 2, x = -2 gives (exp(-1) - 1) * 2, about
// -1.264.
template <typename T>
void celu(int32_t n, const T *x, T *y, T a) {
  for (int32_t i = 0; i < n; i++) y[i] = x[i] >= 0 ? x[i] : (std::exp(x[i] / a) - T(1)) * a;
}

// The factor 1/a from the inner division cancels the outer a, so the slope is the bare
// exponential.
template <typename T>
void celu_back(int32_t n, const T *x, T *dx, const T *dy, T a) {
  for (int32_t i = 0; i < n; i++) dx[i] = x[i] >= 0 ? dx[i] + dy[i] : std::fma(std::exp(x[i] / a), dy[i], dx[i]);
}

// The array routine: every step in T.
template <typename T>
void selu(int32_t n, const T *x, T *y) {
  // The constants are rounded to T before the loop, so the f32 version computes entirely in single
  // precision.
  const T scale = T(kSeluScale), product = T(kSeluProduct);
  for (int32_t i = 0; i < n; i++) y[i] = x[i] >= 0 ? scale * x[i] : (std::exp(x[i]) - T(1)) * product;
}

// The f32 kernel: exp and the subtraction in f32, the product in f64.
void selu_kernel_f32(int32_t n, const float *x, float *y) {
  // Each result is rounded to float once, after the product in double. Its last bit can therefore
  // differ from that of selu<float>, so the two cannot be swapped where exact results matter.
  for (int32_t i = 0; i < n; i++)
    y[i] = x[i] >= 0 ? (float)(kSeluScale * (double)x[i]) : (float)((double)(std::exp(x[i]) - 1.0f) * kSeluProduct);
}

template <typename T>
void selu_back(int32_t n, const T *x, T *dx, const T *dy) {
  const T scale = T(kSeluScale), product = T(kSeluProduct);
  for (int32_t i = 0; i < n; i++)
    dx[i] = x[i] >= 0 ? std::fma(scale, dy[i], dx[i]) : std::fma(std::exp(x[i]) * product, dy[i], dx[i]);
}

template <typename T>
void sigmoid(int32_t n, const T *x, T *y) {
  // For a very negative x the exponential overflows to infinity and the quotient becomes 0, the
  // correct limit. For a large x the exponential vanishes and the result is 1.
  for (int32_t i = 0; i < n; i++) y[i] = T(1) / (std::exp(-x[i]) + T(1));
}

// Takes the forward result where other backward loops take x. The slope (1 - y) * y needs no
// exponential: y = 0.5 gives 0.25.
template <typename T>
QV_OPS_LOOP void sigmoid_back_loop(int32_t n, const T *y, T *dx, const T *dy) {
  for (int32_t i = 0; i < n; i++) dx[i] = std::fma((T(1) - y[i]) * y[i], dy[i], dx[i]);
}
template <typename T>
void sigmoid_back(int32_t n, const T *y, T *dx, const T *dy) {
  qv_ops::run<sigmoid_back_loop<T>>(n, y, dx, dy);
}

template <typename T>
QV_OPS_LOOP void hard_sigmoid_loop(int32_t n, const T *x, T *y, T s, T c) {
  for (int32_t i = 0; i < n; i++) {
    // With s = 0.2 and c = 0.5, x = 1 gives 0.7, x = 3 gives 1.1 and is cut to 1, and x = -4 gives
    // -0.3 and is cut to 0. A NaN fails both tests and stays NaN.
    T z = std::fma(s, x[i], c);
    y[i] = z < 0 ? T(0) : z > 1 ? T(1) : z;
  }
}
template <typename T>
void hard_sigmoid(int32_t n, const T *x, T *y, T s, T c) {
  qv_ops::run<hard_sigmoid_loop<T>>(n, x, y, s, c);
}

// Recognizes the flat parts by y being exactly 0 or 1, so neither x nor the shift is needed. An
// element that lands on a bound without being cut gets no gradient either.
template <typename T>
QV_OPS_LOOP void hard_sigmoid_back_loop(int32_t n, const T *y, T *dx, const T *dy, T s) {
  for (int32_t i = 0; i < n; i++)
    if (y[i] > 0 && y[i] < 1) dx[i] = std::fma(s, dy[i], dx[i]);
}
template <typename T>
void hard_sigmoid_back(int32_t n, const T *y, T *dx, const T *dy, T s) {
  qv_ops::run<hard_sigmoid_back_loop<T>>(n, y, dx, dy, s);
}

template <typename T>
void softplus(int32_t n, const T *x, T *y) {
  for (int32_t i = 0; i < n; i++) y[i] = std::log(std::exp(x[i]) + T(1));
}

// The derivative of softplus is the sigmoid of x, computed here afresh from x with the same
// formula as sigmoid().
template <typename T>
void softplus_back(int32_t n, const T *x, T *dx, const T *dy) {
  for (int32_t i = 0; i < n; i++) dx[i] = std::fma(T(1) / (std::exp(-x[i]) + T(1)), dy[i], dx[i]);
}

// Both branches are x / (1 + |x|), with a denominator of at least 1, so there is no division by
// zero. x = 3 gives 0.75 and x = -3 gives -0.75.
template <typename T>
QV_OPS_LOOP void softsign_loop(int32_t n, const T *x, T *y) {
  for (int32_t i = 0; i < n; i++) y[i] = x[i] >= 0 ? x[i] / (x[i] + T(1)) : x[i] / (T(1) - x[i]);
}
template <typename T>
void softsign(int32_t n, const T *x, T *y) {
  qv_ops::run<softsign_loop<T>>(n, x, y);
}

template <typename T>
QV_OPS_LOOP void softsign_back_loop(int32_t n, const T *x, T *dx, const T *dy) {
  for (int32_t i = 0; i < n; i++) {
    // The slope is 1 / (1 + |x|)^2, the same on both sides of zero: x = 3 and x = -3 both give
    // 1/16.
    T d = x[i] >= 0 ? T(1) / ((x[i] + T(1)) * (x[i] + T(1))) : T(1) / ((T(1) - x[i]) * (T(1) - x[i]));
    dx[i] = std::fma(d, dy[i], dx[i]);
  }
}
template <typename T>
void softsign_back(int32_t n, const T *x, T *dx, const T *dy) {
  qv_ops::run<softsign_back_loop<T>>(n, x, dx, dy);
}

// The underscore keeps the name apart from the tanh of the C library.
template <typename T>
void tanh_(int32_t n, const T *x, T *y) {
  for (int32_t i = 0; i < n; i++) y[i] = std::tanh(x[i]);
}

// Uses the forward result: y = 0.5 gives the slope 1 - 0.25 = 0.75.
template <typename T>
QV_OPS_LOOP void tanh_back_loop(int32_t n, const T *y, T *dx, const T *dy) {
  for (int32_t i = 0; i < n; i++) dx[i] = std::fma(T(1) - y[i] * y[i], dy[i], dx[i]);
}
template <typename T>
void tanh_back(int32_t n, const T *y, T *dx, const T *dy) {
  qv_ops::run<tanh_back_loop<T>>(n, y, dx, dy);
}

template <typename T>
void lecun_tanh(int32_t n, const T *x, T *y) {
  // The product with 2 comes before the division by 3. Folding the two into one factor could
  // change the last bit of the argument. x = 1.5 gives tanh(1) * 1.7159, about 1.307.
  for (int32_t i = 0; i < n; i++) y[i] = std::tanh(x[i] * T(2) / T(3)) * T(kLecunScale);
}

// y must be the scaled forward result. The slope is largest at y = 0, where it equals factor, and
// falls to about 0 as y nears 1.7159 in size.
template <typename T>
QV_OPS_LOOP void lecun_tanh_back_loop(int32_t n, const T *y, T *dx, const T *dy) {
  for (int32_t i = 0; i < n; i++)
    dx[i] = std::fma((T(1) - y[i] * y[i] / LecunBack<T>::divisor) * LecunBack<T>::factor, dy[i], dx[i]);
}
template <typename T>
void lecun_tanh_back(int32_t n, const T *y, T *dx, const T *dy) {
  qv_ops::run<lecun_tanh_back_loop<T>>(n, y, dx, dy);
}

template <typename T>
void exp_(int32_t n, const T *x, T *y) {
  for (int32_t i = 0; i < n; i++) y[i] = std::exp(x[i]);
}

// The exponential is its own derivative, so y is the slope and x is not read.
template <typename T>
QV_OPS_LOOP void exp_back_loop(int32_t n, const T *y, T *dx, const T *dy) {
  for (int32_t i = 0; i < n; i++) dx[i] = std::fma(y[i], dy[i], dx[i]);
}
template <typename T>
void exp_back(int32_t n, const T *y, T *dx, const T *dy) {
  qv_ops::run<exp_back_loop<T>>(n, y, dx, dy);
}

// ---- softmax ----

template <typename T>
struct SoftmaxBounds;
template <>
struct SoftmaxBounds<double> {
  // Keeps every f64 result strictly between 0 and 1, so that the logarithm of an output or of its
  // complement stays finite.
  static constexpr double low = 1e-15, high = 0.999999999999999;
};
template <>
struct SoftmaxBounds<float> {
  // The f64 upper bound has no counterpart in single precision, where it would round to 1. A
  // result of 1 is therefore possible in f32.
  static constexpr float low = 1e-15f, high = 1.0f;
};

// Subtracts the largest element of the row before the exponential, so the largest term is exp(0) =
// 1 and finite inputs cannot overflow. For {1, 2, 3} the terms are 0.1353, 0.3679 and 1, their sum
// is 1.5032, and the results are about 0.090, 0.245 and 0.665.
template <typename T>
QV_OPS_LOOP void softmax_loop(int32_t rows, int32_t cols, const T *x, T *y) {
  // The row maximum starts from the first element, so a row must have at least one.
  if (rows <= 0 || cols <= 0) return;
  const T low = SoftmaxBounds<T>::low, high = SoftmaxBounds<T>::high;
  for (int32_t r = 0; r < rows; r++) {
    // Widened before the multiplication, since the product can exceed 32 bits: row 70000 of 70000
    // columns starts at element 4,900,000,000.
    const T *xr = x + (int64_t)r * cols;
    T *yr = y + (int64_t)r * cols;
    T m = xr[0];
    for (int32_t k = 0; k < cols; k++)
      if (xr[k] > m) m = xr[k];
    T sum = 0;
    for (int32_t k = 0; k < cols; k++) {
      yr[k] = std::exp(xr[k] - m);
      sum += yr[k];
    }
    for (int32_t k = 0; k < cols; k++) {
      T q = yr[k] / sum;
      // Clamping happens after the division and the row is not scaled again, so its sum can differ
      // slightly from 1. A row of one element has q = 1, which in f64 becomes the upper bound.
      yr[k] = q > low && q < high ? q : q <= low ? low : high;
    }
  }
}
template <typename T>
void softmax(int32_t rows, int32_t cols, const T *x, T *y) {
  qv_ops::run<softmax_loop<T>>(rows, cols, x, y);
}

// Multiplies dy by the full matrix of derivatives, since each output depends on the whole row; the
// work per row grows with the square of cols. For y = {0.25, 0.75} and dy = {1, 0}, the first
// element gets 0.75 * 0.25 = 0.1875 and the second -0.25 * 0.75 = -0.1875.
template <typename T>
QV_OPS_LOOP void softmax_back_loop(int32_t rows, int32_t cols, const T *y, T *dx, const T *dy) {
  if (rows <= 0 || cols <= 0) return;
  for (int32_t r = 0; r < rows; r++) {
    const T *yr = y + (int64_t)r * cols, *dyr = dy + (int64_t)r * cols;
    T *dxr = dx + (int64_t)r * cols;
    for (int32_t j = 0; j < cols; j++) {
      T g = 0;
      for (int32_t k = 0; k < cols; k++) g += (k == j ? T(1) - yr[k] : -yr[k]) * dyr[k];
      // yr[j] is common to all terms of the sum, so it is applied once, together with the addition
      // to dx.
      dxr[j] = std::fma(g, yr[j], dxr[j]);
    }
  }
}
template <typename T>
void softmax_back(int32_t rows, int32_t cols, const T *y, T *dx, const T *dy) {
  qv_ops::run<softmax_back_loop<T>>(rows, cols, y, dx, dy);
}

// The rows and row length of a softmax input: its last dimension, a
// descriptor without dimensions counting as one row of one element.
void softmax_shape(const qv_compute_var_t *v, int32_t *rows, int32_t *cols) {
  // A shape of 2 by 3 by 4 has size 24 and gives 6 rows of 4. An empty last dimension gives 0
  // rows, which avoids dividing by zero and makes the loops return at once.
  int32_t n = v->desc.nb_dim > 0 ? v->desc.shape[v->desc.nb_dim - 1] : 1;
  *cols = n;
  *rows = n > 0 ? v->desc.size / n : 0;
}

}  // namespace

extern "C" {

// ---- array routines ----

#define QV_OPS_ROUTINES(t, T)                                                                                    \
  void qv_compute_ops__relu_##t(int32_t count, const T *x, T *y, T alpha, T max_value, T threshold) {            \
    leaky(count, x, y, alpha, max_value, threshold);                                                             \
  }                                                                                                              \
  void qv_compute_ops_back__relu_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy, T alpha,         \
                                     T max_value, T threshold) {                                                 \
    leaky_back(count, x, dx, dy, alpha, max_value, threshold);                                                   \
  }                                                                                                              \
  void qv_compute_ops__elu_##t(int32_t count, const T *x, T *y, T alpha) { elu(count, x, y, alpha); }            \
  void qv_compute_ops_back__elu_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy, T alpha) {        \
    elu_back(count, x, dx, dy, alpha);                                                                           \
  }                                                                                                              \
  void qv_compute_ops__celu_##t(int32_t count, const T *x, T *y, T alpha) { celu(count, x, y, alpha); }          \
  void qv_compute_ops_back__celu_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy, T alpha) {       \
    celu_back(count, x, dx, dy, alpha);                                                                          \
  }                                                                                                              \
  void qv_compute_ops__selu_##t(int32_t count, const T *x, T *y) { selu(count, x, y); }                          \
  void qv_compute_ops_back__selu_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy) {                \
    selu_back(count, x, dx, dy);                                                                                 \
  }                                                                                                              \
  void qv_compute_ops_back__sigmoid_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy) {             \
    sigmoid_back(count, y, dx, dy);                                                                              \
  }                                                                                                              \
  void qv_compute_ops__hard_sigmoid_##t(int32_t count, const T *x, T *y, T slope, T shift) {                     \
    hard_sigmoid(count, x, y, slope, shift);                                                                     \
  }                                                                                                              \
  void qv_compute_ops_back__hard_sigmoid_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy,          \
                                             T slope) {                                                          \
    hard_sigmoid_back(count, y, dx, dy, slope);                                                                  \
  }                                                                                                              \
  void qv_compute_ops__softmax_##t(int32_t rows, int32_t cols, const T *x, T *y) { softmax(rows, cols, x, y); }  \
  void qv_compute_ops_back__softmax_##t(int32_t rows, int32_t cols, const T *x, const T *y, T *dx,               \
                                        const T *dy) {                                                           \
    softmax_back(rows, cols, y, dx, dy);                                                                         \
  }                                                                                                              \
  void qv_compute_ops__softplus_##t(int32_t count, const T *x, T *y) { softplus(count, x, y); }                  \
  void qv_compute_ops_back__softplus_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy) {            \
    softplus_back(count, x, dx, dy);                                                                             \
  }                                                                                                              \
  void qv_compute_ops__softsign_##t(int32_t count, const T *x, T *y) { softsign(count, x, y); }                  \
  void qv_compute_ops_back__softsign_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy) {            \
    softsign_back(count, x, dx, dy);                                                                             \
  }                                                                                                              \
  void qv_compute_ops__tanh_##t(int32_t count, const T *x, T *y) { tanh_(count, x, y); }                         \
  void qv_compute_ops_back__tanh_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy) {                \
    tanh_back(count, y, dx, dy);                                                                                 \
  }                                                                                                              \
  void qv_compute_ops__lecun_tanh_##t(int32_t count, const T *x, T *y) { lecun_tanh(count, x, y); }              \
  void qv_compute_ops_back__lecun_tanh_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy) {          \
    lecun_tanh_back(count, y, dx, dy);                                                                           \
  }                                                                                                              \
  void qv_compute_ops__exp_##t(int32_t count, const T *x, T *y) { exp_(count, x, y); }                           \
  void qv_compute_ops_back__exp_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy) {                 \
    exp_back(count, y, dx, dy);                                                                                  \
  }

// The backward routines all take both x and y, though each body reads just one of them, so callers
// can pass the same arrays whatever the function. The forward sigmoid is left out of the macro
// because its f32 form computes differently.
QV_OPS_ROUTINES(f64, double)
QV_OPS_ROUTINES(f32, float)
#undef QV_OPS_ROUTINES

void qv_compute_ops__sigmoid_f64(int32_t count, const double *x, double *y) { sigmoid(count, x, y); }

// exp in single precision, the sum and the quotient in double.
void qv_compute_ops__sigmoid_f32(int32_t count, const float *x, float *y) {
  // The f32 kernel calls sigmoid<float> instead, which stays in single precision throughout, so
  // the last bit of the two can differ.
  for (int32_t i = 0; i < count; i++) y[i] = (float)(1.0 / ((double)std::exp(-x[i]) + 1.0));
}

// ---- kernels ----
// x = inputs[0], y = outputs[0]; backward: dx = input_grads[0], dy = output_grads[0].

#define QV_OPS_KERNEL_PAIR(op, t, ELEM, FORWARD, BACKWARD)                                                           \
  void qv_compute_##op##__forward_##t(QV_OPS_FORWARD_ARGS) {                                                     \
    using T = ELEM;                                                                                              \
    const int32_t n = elements(input_descs[0]);                                                                  \
    const T *x = in<T>(inputs, 0);                                                                               \
    T *y = out<T>(outputs, 0);                                                                                   \
    FORWARD;                                                                                                     \
  }                                                                                                              \
  void qv_compute_##op##__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                   \
    using T = ELEM;                                                                                              \
    T *dx = out<T>(input_grads, 0);                                                                              \
    if (dx == nullptr) return;                                                                                   \
    const int32_t n = elements(input_descs[0]);                                                                  \
    const T *x = in<T>(inputs, 0);                                                                               \
    const T *y = in<T>(outputs, 0);                                                                              \
    const T *dy = in<T>(output_grads, 0);                                                                        \
    (void)x;                                                                                                     \
    (void)y;                                                                                                     \
    BACKWARD;                                                                                                    \
  }

// FORWARD and BACKWARD are expressions pasted into the kernel body, where they may use T, n, x, y,
// dx, dy and consts by name. Their commas must stay inside parentheses, or the preprocessor would
// split the argument. A backward kernel whose input has a null gradient returns before doing any
// work.
#define QV_OPS_KERNELS_BOTH(op, FORWARD, BACKWARD)                 \
  QV_OPS_KERNEL_PAIR(op, f64, double, FORWARD, BACKWARD)           \
  QV_OPS_KERNEL_PAIR(op, f32, float, FORWARD, BACKWARD)

// Parameters are read from consts as f64 and cast to T, in the order the templates take them: for
// leaky_relu, slope, cap and threshold. A NaN cap is still NaN after the cast to float, so it
// keeps its meaning of no cap. The last argument of each line also decides whether the gradient is
// computed from x or from y, and it has to match what the backward template expects.
QV_OPS_KERNELS_BOTH(relu, relu(n, x, y), relu_back(n, x, dx, dy))
QV_OPS_KERNELS_BOTH(elu, elu(n, x, y, (T)cell_f64(consts, 0)), elu_back(n, x, dx, dy, (T)cell_f64(consts, 0)))
QV_OPS_KERNELS_BOTH(celu, celu(n, x, y, (T)cell_f64(consts, 0)), celu_back(n, x, dx, dy, (T)cell_f64(consts, 0)))
QV_OPS_KERNELS_BOTH(leaky_relu,
                    leaky(n, x, y, (T)cell_f64(consts, 0), (T)cell_f64(consts, 1), (T)cell_f64(consts, 2)),
                    leaky_back(n, x, dx, dy, (T)cell_f64(consts, 0), (T)cell_f64(consts, 1), (T)cell_f64(consts, 2)))
QV_OPS_KERNEL_PAIR(selu, f64, double, selu(n, x, y), selu_back(n, x, dx, dy))
QV_OPS_KERNEL_PAIR(selu, f32, float, selu_kernel_f32(n, x, y), selu_back(n, x, dx, dy))
QV_OPS_KERNELS_BOTH(sigmoid, sigmoid(n, x, y), sigmoid_back(n, y, dx, dy))
QV_OPS_KERNELS_BOTH(hard_sigmoid, hard_sigmoid(n, x, y, (T)cell_f64(consts, 0), (T)cell_f64(consts, 1)),
                    hard_sigmoid_back(n, y, dx, dy, (T)cell_f64(consts, 0)))
QV_OPS_KERNELS_BOTH(softplus, softplus(n, x, y), softplus_back(n, x, dx, dy))
QV_OPS_KERNELS_BOTH(softsign, softsign(n, x, y), softsign_back(n, x, dx, dy))
QV_OPS_KERNELS_BOTH(tanh, tanh_(n, x, y), tanh_back(n, y, dx, dy))
QV_OPS_KERNELS_BOTH(lecun_tanh, lecun_tanh(n, x, y), lecun_tanh_back(n, y, dx, dy))
QV_OPS_KERNELS_BOTH(exp, exp_(n, x, y), exp_back(n, y, dx, dy))

#define QV_OPS_SOFTMAX(t, T)                                                                                      \
  void qv_compute_softmax__forward_##t(QV_OPS_FORWARD_ARGS) {                                                    \
    int32_t rows, cols;                                                                                          \
    softmax_shape(input_descs[0], &rows, &cols);                                                                 \
    softmax(rows, cols, in<T>(inputs, 0), out<T>(outputs, 0));                                                   \
  }                                                                                                              \
  void qv_compute_softmax__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                  \
    T *dx = out<T>(input_grads, 0);                                                                              \
    if (dx == nullptr) return;                                                                                   \
    int32_t rows, cols;                                                                                          \
    softmax_shape(input_descs[0], &rows, &cols);                                                                 \
    softmax_back(rows, cols, in<T>(outputs, 0), dx, in<T>(output_grads, 0));                                     \
  }
QV_OPS_SOFTMAX(f64, double)
QV_OPS_SOFTMAX(f32, float)
#undef QV_OPS_SOFTMAX

#undef QV_OPS_KERNELS_BOTH
#undef QV_OPS_KERNEL_PAIR

}  // extern "C"
