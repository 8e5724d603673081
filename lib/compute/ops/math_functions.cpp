// Element-wise mathematical functions: one function applied to every
// element (pow: of two equally shaped inputs), their gradients, and the
// array routines that native libraries call. Backward rules add
// derivative * dy into dx as one fused multiply-add unless stated; several
// derivatives go through the guarded reciprocal, which keeps a result near
// a pole finite.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "lib/compute/ops/kernels_math.h"
#include "lib/compute/ops/vector.h"

using qv_ops::cell_f64;
using qv_ops::elements;
using qv_ops::in;
using qv_ops::out;

namespace {

// 1/r, with r of magnitude below 1e-7 giving +-1e7 by its sign (-0.0 counts
// as positive); NaN stays NaN.
template <typename T>
inline T recip(T r) {
  // big is 1 / eps, so the result has no jump where the guard begins: r = 1e-7 gives about 1e7 by
  // division, r = 5e-8 gives 1e7 where plain division would give 2e7, and r = 0 gives 1e7 instead
  // of infinity.
  const T eps = T(1e-7), big = T(10000000);
  if (r >= 0 && r < eps) return big;
  if (r < 0 && r > -eps) return -big;
  return T(1) / r;
}

// The value of log below its bound (the logarithm of 1e-7).
template <typename T>
constexpr T kLogFloor = T(-16.11809565095832);

// LOG and SQRT serve the kernels, the _PLAIN forms the array routines near the end; they differ in
// how they treat small or negative input. The sqrt routine pairs SQRT_PLAIN forward with SQRT
// backward, as both share one derivative.
enum Fn { ABS, NEG, SIGN, CEIL, FLOOR, SIN, COS, TAN, ASIN, ACOS, ATAN, SINH, COSH, ASINH, ACOSH, ATANH, LOG, SQRT,
          LOG_PLAIN, SQRT_PLAIN };

// F is a template argument, so the chain of cases is settled at compile time and a loop over
// value<F> carries just the chosen branch. Of the functions here, ABS alone is instantiated for
// integers and has a separate form for them.
template <Fn F, typename T>
inline T value(T x) {
  if constexpr (F == ABS) {
    if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      // The negation runs in the unsigned type, where it wraps, because negating the smallest
      // signed value would overflow. For int32_t, -5 gives 5, while -2147483648 wraps back to
      // itself.
      return x < 0 ? (T)(U)(U(0) - (U)x) : x;
    } else {
      return std::fabs(x);
    }
  } else if constexpr (F == NEG) {
    return -x;
  } else if constexpr (F == SIGN) {
    // Both zeros give 0. The last case takes whatever fails the two tests, so NaN gives -1 as well
    // as the negative numbers.
    return x > 0 ? T(1) : (x == 0 ? T(0) : T(-1));
  } else if constexpr (F == CEIL) {
    return std::ceil(x);
  } else if constexpr (F == FLOOR) {
    return std::floor(x);
  } else if constexpr (F == SIN) {
    return std::sin(x);
  } else if constexpr (F == COS) {
    return std::cos(x);
  } else if constexpr (F == TAN) {
    return std::tan(x);
  } else if constexpr (F == ASIN) {
    return std::asin(x);
  } else if constexpr (F == ACOS) {
    return std::acos(x);
  } else if constexpr (F == ATAN) {
    return std::atan(x);
  } else if constexpr (F == SINH) {
    return std::sinh(x);
  } else if constexpr (F == COSH) {
    return std::cosh(x);
  } else if constexpr (F == ASINH) {
    return std::asinh(x);
  } else if constexpr (F == ACOSH) {
    return std::acosh(x);
  } else if constexpr (F == ATANH) {
    return std::atanh(x);
  } else if constexpr (F == LOG) {
    // Zero and negative x also land on the floor, so no infinity comes out and the value stays
    // continuous at 1e-7. NaN fails the comparison and passes through std::log as NaN.
    return x < T(1e-7) ? kLogFloor<T> : std::log(x);
  } else if constexpr (F == LOG_PLAIN) {
    // No floor here: 0 gives minus infinity and a negative x gives NaN. Just the backward rule of
    // LOG_PLAIN is bounded.
    return std::log(x);
  } else if constexpr (F == SQRT) {
    // This is the root of the magnitude: x = -4 gives 2, the same as x = 4.
    return x >= 0 ? std::sqrt(x) : std::sqrt(-x);
  } else {
    // The final branch stands for SQRT_PLAIN alone. A new Fn without a branch of its own stops the
    // build here and does not silently become a square root.
    static_assert(F == SQRT_PLAIN);
    // Negative x gives 0; NaN fails the test and stays NaN through std::sqrt.
    return x < 0 ? T(0) : std::sqrt(x);
  }
}

// The derivative at x (for the rules that go through one fused multiply-add).
template <Fn F, typename T>
inline T derivative(T x) {
  if constexpr (F == SIN) {
    return std::cos(x);
  } else if constexpr (F == COS) {
    return -std::sin(x);
  } else if constexpr (F == TAN) {
    // The derivative is 1 / cos(x)^2, which grows without bound where the cosine nears 0. Within
    // 1e-7 of 0 it is held at 1e14, the square of the 1e7 cap in recip, so it meets the plain
    // formula at the border. The sign of c does not matter, as c is squared.
    const T c = std::cos(x), eps = T(1e-7);
    if ((c >= 0 && c < eps) || (c < 0 && c > -eps)) {
      if constexpr (std::is_same_v<T, float>) return 1e14f;
      return 1.0 / (1e-7 * 1e-7);
    }
    return T(1) / (c * c);
  } else if constexpr (F == ASIN) {
    // 1 / sqrt(1 - x^2), with 1 - x^2 rounded once by the fused form, which keeps accuracy when x
    // is near 1 or -1. For x = 0.6 the root is 0.8 and the result 1.25. At x = 1 or -1 the root is
    // 0 and recip gives 1e7; outside that range the root is NaN and so is the result.
    return recip(std::sqrt(std::fma(-x, x, T(1))));
  } else if constexpr (F == ACOS) {
    return -recip(std::sqrt(std::fma(-x, x, T(1))));
  } else if constexpr (F == ATAN) {
    // x^2 + 1 is at least 1, so the division needs no guard; the same holds for ASINH below.
    return T(1) / std::fma(x, x, T(1));
  } else if constexpr (F == SINH) {
    return std::cosh(x);
  } else if constexpr (F == COSH) {
    return std::sinh(x);
  } else if constexpr (F == ASINH) {
    return T(1) / std::sqrt(std::fma(x, x, T(1)));
  } else if constexpr (F == ACOSH) {
    // 1 / sqrt(x^2 - 1): at x = 1 the root is 0 and the guard gives 1e7. For x between -1 and 1
    // the root is NaN, which recip passes on.
    return recip(std::sqrt(std::fma(x, x, T(-1))));
  } else if constexpr (F == ATANH) {
    // 1 / (1 - x^2): x = 0.5 gives 1 / 0.75, about 1.333, and x = 1 or -1 gives the capped 1e7.
    return recip(std::fma(-x, x, T(1)));
  } else if constexpr (F == LOG) {
    // For x from 0 up to 1e-7 this is 1e7 although the forward value is constant there, so a
    // gradient still flows back from the floored range.
    return recip(x);
  } else {
    // ABS, NEG and LOG_PLAIN have their own rules in backward_loop and never reach this function.
    // SIGN, CEIL and FLOOR have no backward form, and asking for one fails to compile here.
    static_assert(F == SQRT || F == SQRT_PLAIN);
    // 0.5 x^(-1/2): x = 4 gives 0.25. This rule does not go through recip, so x = 0 gives
    // infinity.
    return std::pow(x, T(-0.5)) * T(0.5);
  }
}

template <Fn F, typename T>
QV_OPS_LOOP void forward_loop(int32_t n, const T *x, T *y) {
  for (int32_t i = 0; i < n; i++) y[i] = value<F>(x[i]);
}
// The three functions made of comparisons, sign changes and fabs hand their loop to qv_ops::run as
// a template argument; the others call the loop directly. The elements are computed independently
// of one another on either path.
template <Fn F, typename T>
void forward(int32_t n, const T *x, T *y) {
  // The array routines pass their caller's count straight in, so zero and negative counts end here
  // before qv_ops::run sees them.
  if (n <= 0) return;
  if constexpr (F == ABS || F == NEG || F == SIGN)
    qv_ops::run<forward_loop<F, T>>(n, x, y);
  else
    forward_loop<F, T>(n, x, y);
}

// Adds to dx and never overwrites it, so contributions from several uses of one input sum up. The
// caller must therefore supply dx with a defined starting value.
template <Fn F, typename T>
QV_OPS_LOOP void backward_loop(int32_t n, const T *x, T *dx, const T *dy) {
  for (int32_t i = 0; i < n; i++) {
    // At x = 0 neither branch runs and dx is left alone, which takes the slope of abs at its
    // corner as 0.
    if constexpr (F == ABS) {
      if (x[i] > 0)
        dx[i] += dy[i];
      else if (x[i] < 0)
        dx[i] -= dy[i];
    } else if constexpr (F == NEG) {
      dx[i] -= dy[i];
    } else if constexpr (F == LOG_PLAIN) {
      // Every x below 1e-7, negatives included, uses the fixed slope 1e7, which also keeps 1 / x
      // away from zero. Above it, x = 0.5 with dy = 3 adds 2 * 3 = 6.
      dx[i] = x[i] < T(1e-7) ? std::fma(dy[i], T(10000000), dx[i]) : std::fma(T(1) / x[i], dy[i], dx[i]);
    } else {
      dx[i] = std::fma(derivative<F>(x[i]), dy[i], dx[i]);
    }
  }
}
template <Fn F, typename T>
void backward(int32_t n, const T *x, T *dx, const T *dy) {
  // A null dx means the gradient of this input is not wanted. The test must come before the loops,
  // which write to dx unchecked.
  if (n <= 0 || dx == nullptr) return;
  // The list differs from the one in forward because the cost lies in the derivative: atan calls
  // the math library going forward, but its derivative takes just a fused multiply-add and a
  // division.
  if constexpr (F == NEG || F == ATAN || F == ABS)
    qv_ops::run<backward_loop<F, T>>(n, x, dx, dy);
  else
    backward_loop<F, T>(n, x, dx, dy);
}

template <typename T>
void pow_forward(int32_t n, const T *a, const T *b, T *y) {
  for (int32_t i = 0; i < n; i++) y[i] = std::pow(a[i], b[i]);
}
// Either gradient may be null and is then skipped. Each update reads its target just before
// writing it, so one array passed as both da and db collects both contributions.
template <typename T>
void pow_backward(int32_t n, const T *a, const T *b, T *da, T *db, const T *dy) {
  for (int32_t i = 0; i < n; i++) {
    // The slope by the base is b a^(b-1): a = 2, b = 3 gives 3 * 4 = 12.
    if (da != nullptr) da[i] = std::fma(b[i] * std::pow(a[i], b[i] - T(1)), dy[i], da[i]);
    // The slope by the exponent is ln(a) a^b: a = 2, b = 3 gives about 0.693 * 8 = 5.545. The
    // logarithm has no floor here, so a finite result needs a positive base.
    if (db != nullptr) db[i] = std::fma(std::log(a[i]) * std::pow(a[i], b[i]), dy[i], db[i]);
  }
}

template <typename T>
void power_forward(int32_t n, const T *x, T *y, T p) {
  for (int32_t i = 0; i < n; i++) y[i] = std::pow(x[i], p);
}
// The slope is p x^(p-1), with one p for the whole array: x = 3, p = 2 gives 6, so dy = 0.5 adds 3
// to dx.
template <typename T>
void power_backward(int32_t n, const T *x, T *dx, const T *dy, T p) {
  if (dx == nullptr) return;
  for (int32_t i = 0; i < n; i++) dx[i] = std::fma(std::pow(x[i], p - T(1)) * p, dy[i], dx[i]);
}

}  // namespace

extern "C" {

// ---- kernels: x = inputs[0], y = outputs[0] ----

#define QV_OPS_MATH_FORWARD(op, F, t, T)                                                                          \
  void qv_compute_##op##__forward_##t(QV_OPS_FORWARD_ARGS) {                                                     \
    forward<F, T>(elements(input_descs[0]), in<T>(inputs, 0), out<T>(outputs, 0));                                \
  }
// The gradient is worked out again from the input x; the forward result is not read. A null entry
// in input_grads reaches backward as a null dx and ends the call there.
#define QV_OPS_MATH_BACKWARD(op, F, t, T)                                                                         \
  void qv_compute_##op##__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                   \
    backward<F, T>(elements(input_descs[0]), in<T>(inputs, 0), out<T>(input_grads, 0), in<T>(output_grads, 0));  \
  }
// Defines four kernels: forward and backward, each for f32 and f64. Functions without a backward
// rule use the forward macro directly.
#define QV_OPS_MATH(op, F)                                                                                        \
  QV_OPS_MATH_FORWARD(op, F, f32, float)                                                                          \
  QV_OPS_MATH_FORWARD(op, F, f64, double)                                                                         \
  QV_OPS_MATH_BACKWARD(op, F, f32, float)                                                                         \
  QV_OPS_MATH_BACKWARD(op, F, f64, double)

// The integer forms of abs have a forward kernel only, as do sign, ceil and floor in both widths.
QV_OPS_MATH(abs, ABS)
QV_OPS_MATH_FORWARD(abs, ABS, i32, int32_t)
QV_OPS_MATH_FORWARD(abs, ABS, i64, int64_t)
QV_OPS_MATH(neg, NEG)
QV_OPS_MATH_FORWARD(sign, SIGN, f32, float)
QV_OPS_MATH_FORWARD(sign, SIGN, f64, double)
QV_OPS_MATH_FORWARD(ceil, CEIL, f32, float)
QV_OPS_MATH_FORWARD(ceil, CEIL, f64, double)
QV_OPS_MATH_FORWARD(floor, FLOOR, f32, float)
QV_OPS_MATH_FORWARD(floor, FLOOR, f64, double)
QV_OPS_MATH(sin, SIN)
QV_OPS_MATH(cos, COS)
QV_OPS_MATH(tan, TAN)
QV_OPS_MATH(asin, ASIN)
QV_OPS_MATH(acos, ACOS)
QV_OPS_MATH(atan, ATAN)
QV_OPS_MATH(sinh, SINH)
QV_OPS_MATH(cosh, COSH)
QV_OPS_MATH(asinh, ASINH)
QV_OPS_MATH(acosh, ACOSH)
QV_OPS_MATH(atanh, ATANH)
QV_OPS_MATH(log, LOG)
QV_OPS_MATH(sqrt, SQRT)
#undef QV_OPS_MATH
#undef QV_OPS_MATH_BACKWARD
#undef QV_OPS_MATH_FORWARD

// pow: bases = inputs[0], exponents = inputs[1]; raise_to_power: the power
// in cell 0 (rounded to f32 by the f32 kernels).
#define QV_OPS_POW(t, T)                                                                                          \
  void qv_compute_pow__forward_##t(QV_OPS_FORWARD_ARGS) {                                                        \
    pow_forward<T>(elements(input_descs[0]), in<T>(inputs, 0), in<T>(inputs, 1), out<T>(outputs, 0));             \
  }                                                                                                              \
  void qv_compute_pow__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                      \
    pow_backward<T>(elements(input_descs[0]), in<T>(inputs, 0), in<T>(inputs, 1), out<T>(input_grads, 0),         \
                    out<T>(input_grads, 1), in<T>(output_grads, 0));                                              \
  }                                                                                                              \
  void qv_compute_raise_to_power__forward_##t(QV_OPS_FORWARD_ARGS) {                                             \
    power_forward<T>(elements(input_descs[0]), in<T>(inputs, 0), out<T>(outputs, 0), (T)cell_f64(consts, 0));     \
  }                                                                                                              \
  void qv_compute_raise_to_power__backward_##t(QV_OPS_BACKWARD_ARGS) {                                           \
    power_backward<T>(elements(input_descs[0]), in<T>(inputs, 0), out<T>(input_grads, 0),                        \
                      in<T>(output_grads, 0), (T)cell_f64(consts, 0));                                            \
  }
QV_OPS_POW(f32, float)
QV_OPS_POW(f64, double)
#undef QV_OPS_POW

// ---- array routines ----

#define QV_OPS_MATH_ROUTINES(name, F, BF, t, T)                                                                   \
  void qv_compute_ops__##name##_##t(int32_t count, const T *x, T *y) { forward<F, T>(count, x, y); }              \
  void qv_compute_ops_back__##name##_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy) {             \
    backward<BF, T>(count, x, dx, dy);                                                                            \
  }
#define QV_OPS_MATH_ROUTINES_BOTH(name, F, BF)                                                                    \
  QV_OPS_MATH_ROUTINES(name, F, BF, f64, double)                                                                  \
  QV_OPS_MATH_ROUTINES(name, F, BF, f32, float)

QV_OPS_MATH_ROUTINES_BOTH(sin, SIN, SIN)
QV_OPS_MATH_ROUTINES_BOTH(cos, COS, COS)
QV_OPS_MATH_ROUTINES_BOTH(tan, TAN, TAN)
QV_OPS_MATH_ROUTINES_BOTH(asin, ASIN, ASIN)
QV_OPS_MATH_ROUTINES_BOTH(acos, ACOS, ACOS)
QV_OPS_MATH_ROUTINES_BOTH(atan, ATAN, ATAN)
QV_OPS_MATH_ROUTINES_BOTH(sinh, SINH, SINH)
QV_OPS_MATH_ROUTINES_BOTH(cosh, COSH, COSH)
QV_OPS_MATH_ROUTINES_BOTH(asinh, ASINH, ASINH)
QV_OPS_MATH_ROUTINES_BOTH(acosh, ACOSH, ACOSH)
QV_OPS_MATH_ROUTINES_BOTH(atanh, ATANH, ATANH)
QV_OPS_MATH_ROUTINES_BOTH(abs, ABS, ABS)
QV_OPS_MATH_ROUTINES_BOTH(sqrt, SQRT_PLAIN, SQRT)
QV_OPS_MATH_ROUTINES_BOTH(log, LOG_PLAIN, LOG_PLAIN)
#undef QV_OPS_MATH_ROUTINES_BOTH
#undef QV_OPS_MATH_ROUTINES

#define QV_OPS_POW_ROUTINES(t, T)                                                                                 \
  void qv_compute_ops__pow_##t(int32_t count, const T *a, const T *b, T *y) {                                    \
    if (count > 0) pow_forward<T>(count, a, b, y);                                                                \
  }                                                                                                              \
  void qv_compute_ops__power_##t(int32_t count, const T *x, T *y, T p) {                                         \
    if (count > 0) power_forward<T>(count, x, y, p);                                                              \
  }                                                                                                              \
  void qv_compute_ops_back__power_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy, T p) {          \
    if (count <= 0 || dx == nullptr || p == 0) return;                                                            \
    if (p == 1) {                                                                                                \
      for (int32_t i = 0; i < count; i++) dx[i] += dy[i];                                                        \
      return;                                                                                                    \
    }                                                                                                            \
    power_backward<T>(count, x, dx, dy, p);                                                                       \
  }
QV_OPS_POW_ROUTINES(f64, double)
QV_OPS_POW_ROUTINES(f32, float)
#undef QV_OPS_POW_ROUTINES

}  // extern "C"
