// The math module's natives: thin wrappers around the maths library and a
// few integer and float helpers. The arguments are the value slots from the
// frame base on; the result goes through the machine's result setter.
#include <cmath>
#include <cstring>

#include "lib/core/native.h"

namespace {

inline double arg_f(const qv_machine_t *m, uint32_t i) { return qv_native__f64_of(qv_native__arg(m, i)); }
inline int64_t arg_i(const qv_machine_t *m, uint32_t i) { return (int64_t)qv_native__arg(m, i); }

inline void unary(qv_machine_t *m, double (*fn)(double)) { qv_native__result_float(m, fn(arg_f(m, 0))); }

constexpr uint64_t kQuietNan = 0x7ff8000000000000ull;
constexpr uint64_t kInfinity = 0x7ff0000000000000ull;

}  // namespace

extern "C" {

void qv_math__cos(qv_machine_t *m) { unary(m, ::cos); }
void qv_math__sin(qv_machine_t *m) { unary(m, ::sin); }
void qv_math__tan(qv_machine_t *m) { unary(m, ::tan); }
void qv_math__sqrt(qv_machine_t *m) { unary(m, ::sqrt); }
void qv_math__floor(qv_machine_t *m) { unary(m, ::floor); }
void qv_math__ceil(qv_machine_t *m) { unary(m, ::ceil); }
void qv_math__cosh(qv_machine_t *m) { unary(m, ::cosh); }
void qv_math__sinh(qv_machine_t *m) { unary(m, ::sinh); }
void qv_math__tanh(qv_machine_t *m) { unary(m, ::tanh); }
void qv_math__acos(qv_machine_t *m) { unary(m, ::acos); }
void qv_math__asin(qv_machine_t *m) { unary(m, ::asin); }
void qv_math__atan(qv_machine_t *m) { unary(m, ::atan); }
void qv_math__log(qv_machine_t *m) { unary(m, ::log); }
void qv_math__log2(qv_machine_t *m) { unary(m, ::log2); }
void qv_math__log10(qv_machine_t *m) { unary(m, ::log10); }
void qv_math__trunc(qv_machine_t *m) { unary(m, ::trunc); }
void qv_math__round(qv_machine_t *m) { unary(m, ::round); }

void qv_math__pow(qv_machine_t *m) { qv_native__result_float(m, ::pow(arg_f(m, 0), arg_f(m, 1))); }

// The smallest int has no positive counterpart: it stays itself (computed
// in unsigned arithmetic, so nothing overflows).
void qv_math__abs(qv_machine_t *m) {
  const int64_t x = arg_i(m, 0);
  qv_native__result_int(m, x >= 0 ? x : (int64_t)(0 - (uint64_t)x));
}

void qv_math__min(qv_machine_t *m) {
  const int64_t x = arg_i(m, 0), y = arg_i(m, 1);
  qv_native__result_int(m, x < y ? x : y);
}

void qv_math__max(qv_machine_t *m) {
  const int64_t x = arg_i(m, 0), y = arg_i(m, 1);
  qv_native__result_int(m, y >= x ? y : x);
}

// The sign bit cleared, also for NaN and -0.0.
void qv_math__absf(qv_machine_t *m) {
  qv_native__result(m, qv_native__arg(m, 0) & 0x7fffffffffffffffull, QV_FLOAT);
}

// A NaN in either argument, or equal arguments, give the first one.
void qv_math__minf(qv_machine_t *m) {
  const double x = arg_f(m, 0), y = arg_f(m, 1);
  qv_native__result_float(m, y < x ? y : x);
}

// A NaN in either argument, or equal arguments, give the second one.
void qv_math__maxf(qv_machine_t *m) {
  const double x = arg_f(m, 0), y = arg_f(m, 1);
  qv_native__result_float(m, x > y ? x : y);
}

void qv_math__nan(qv_machine_t *m) { qv_native__result(m, kQuietNan, QV_FLOAT); }
void qv_math__infinite(qv_machine_t *m) { qv_native__result(m, kInfinity, QV_FLOAT); }

void qv_math__isNaN(qv_machine_t *m) {
  const double v = arg_f(m, 0);
  qv_native__result_bool(m, v != v);
}

// Rounds down to p decimals: floor(10^p x) / 10^p. Beyond 10^300 the
// power is applied in two steps, so that it does not overflow where
// 10^p x is still small. Where 10^p x has no fraction left to drop (it
// reaches 2^52), x is already rounded; where 10^p is below the smallest
// float, every multiple of it but 0 is infinite, so x rounds down to 0 or,
// below 0, to minus infinity.
void qv_math__roundp(qv_machine_t *m) {
  const double x = arg_f(m, 0);
  const int64_t p = arg_i(m, 1);
  const double first = p > 300 ? 1e300 : 1.0;
  const double power = ::pow(10.0, (double)(p > 300 ? p - 300 : p));
  const double scaled = x * first * power;
  double r;
  if (x != x || !(::fabs(scaled) < 4503599627370496.0))
    r = x;
  else if (power == 0.0)
    r = x < 0 ? -HUGE_VAL : 0.0;
  else
    r = ::floor(scaled) / power / first;
  qv_native__result_float(m, r);
}

}  // extern "C"
