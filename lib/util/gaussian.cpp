// Gaussian: count, sum, sum of squares, minimum and maximum of the floats
// added, kept in ordinary nullable fields, and the statistics computed from
// them (also exported for native libraries).
#include "qv/util_gaussian.h"

#include <cmath>

#include "lib/core/native.h"

namespace {

// Keeps running totals in five object fields and derives statistics from them on demand, so no
// added value is stored. Each native copies the fields into a stats snapshot with read_stats,
// answers null when a field it needs lacks its kind, and otherwise hands the plain numbers to the
// exported function of the same purpose. Those functions hold the arithmetic and touch no object,
// which lets native code call them directly. Adding is the one operation that writes, and these
// constants are the field offsets it shares with read_stats.
constexpr uint32_t kSum = 0, kSumSq = 1, kCount = 2, kMin = 3, kMax = 4;
constexpr double kTwoPi = 6.283185307179586;

// sum^2 / n, the part of the sum of squares that the mean explains.
inline double mean_square(int64_t n, double sum) { return sum * sum / (double)n; }

// Sample variance, with n - 1 as divisor. Callers must first rule out n <= 1 and sumsq <= sum^2 /
// n, which would divide by zero or give a root of a negative number. The values 1, 2, 3 have sum 6
// and sumsq 14, so (14 - 12) / 2 = 1.
inline double variance(int64_t n, double sum, double sumsq) {
  return (sumsq - mean_square(n, sum)) / (double)(n - 1);
}

// The standard normal distribution function (Abramowitz and Stegun 26.2.17).
double phi(double y) {
  // The polynomial is evaluated for the distance from zero; the sign of y comes back in at the
  // return.
  const double a = std::fabs(y);
  const double t = 1.0 / std::fma(0.2316419, a, 1.0);
  double q = std::fma(1.330274429, t, -1.821255978);
  q = std::fma(q, t, 1.781477937);
  q = std::fma(q, t, -0.356563782);
  q = std::fma(q, t, 0.31938153);
  q = t * q;
  const double e = std::exp((a * -0.5) * a);
  const double p = std::fma(-(e * 0.398942280401), q, 1.0);
  // For a negative y the symmetry of the curve gives the result: phi(-z) is 1 - phi(z).
  return y >= 0 ? p : 1.0 - p;
}

// The statistics a native reads: each present only when its field holds
// its declared kind.
struct stats {
  bool has_sum, has_sum_sq, has_count, has_min, has_max;
  double sum, sum_sq, min, max;
  int64_t count;
};

// The numbers are filled in whatever the tags say, so a value means something when its has_ flag
// is set and must not be used before that test.
stats read_stats(const qv_object_t *g, const qv_program_t *p) {
  stats s{};
  qv_type_t tag = 0;
  uint64_t v = qv_object__get_offset(g, kSum, &tag, p);
  s.has_sum = tag == QV_FLOAT;
  s.sum = qv_native__f64_of(v);
  v = qv_object__get_offset(g, kSumSq, &tag, p);
  s.has_sum_sq = tag == QV_FLOAT;
  s.sum_sq = qv_native__f64_of(v);
  v = qv_object__get_offset(g, kCount, &tag, p);
  s.has_count = tag == QV_INT;
  s.count = (int64_t)v;
  v = qv_object__get_offset(g, kMin, &tag, p);
  s.has_min = tag == QV_FLOAT;
  s.min = qv_native__f64_of(v);
  v = qv_object__get_offset(g, kMax, &tag, p);
  s.has_max = tag == QV_FLOAT;
  s.max = qv_native__f64_of(v);
  return s;
}

inline bool all_five(const stats &s) { return s.has_sum && s.has_sum_sq && s.has_count && s.has_min && s.has_max; }
inline bool moments(const stats &s) { return s.has_count && s.has_sum && s.has_sum_sq; }
inline bool bounds(const stats &s) { return s.has_count && s.has_min && s.has_max; }

qv_object_t *self(const qv_machine_t *m) { return reinterpret_cast<qv_object_t *>(qv_native__self(m)); }
inline double arg(const qv_machine_t *m) { return qv_native__arg_f64(m, 0); }

void set_float(qv_object_t *g, uint32_t field, double v, qv_machine_t *m) {
  qv_object__set_at(g, field, qv_native__bits_of(v), QV_FLOAT, m);
}

}  // namespace

extern "C" {

double qv_util_gaussian__std(int64_t n, double sum, double sumsq, double min, double max) {
  // Equal bounds mean equal values, for which rounding in the sums could otherwise leave a small
  // false spread. The last test keeps the root's argument positive.
  if (n <= 0 || min == max || n == 1 || sumsq <= mean_square(n, sum)) return 0.0;
  return std::sqrt(variance(n, sum, sumsq));
}

double qv_util_gaussian__avg(int64_t n, double sum) { return n == 0 ? 0.0 : sum / (double)n; }

// Returns the height of the normal density at x, which can exceed 1 for a narrow spread. With the
// values 1, 2, 3 the mean is 2 and the variance 1, so x = 2 gives about 0.399.
double qv_util_gaussian__probability(int64_t n, double sum, double sumsq, double x) {
  if (n <= 1 || sumsq <= mean_square(n, sum)) return 0.0;
  const double v = variance(n, sum, sumsq);
  const double mean = sum / (double)n;
  const double d = x - mean;
  return (1.0 / std::sqrt(v * kTwoPi)) * std::exp(-d * d / (v + v));
}

// Returns the share of the distribution lying at least as far from the mean as x, on both sides:
// about 1 at the mean and about 0.05 at 1.96 deviations.
double qv_util_gaussian__confidence(int64_t n, double sum, double sumsq, double x) {
  if (n <= 1 || sumsq <= mean_square(n, sum)) return 0.0;
  const double z = std::fabs(x - sum / (double)n) / std::sqrt(variance(n, sum, sumsq));
  const double low = phi(-z);
  return (low + 1.0) - phi(z);
}

// The result is not clamped: with bounds 10 and 20, x = 15 gives 0.5 and x = 25 gives 1.5.
double qv_util_gaussian__min_max_scale(int64_t n, double min, double max, double x) {
  if (n == 0 || min == max) return 0.0;
  return (x - min) / (max - min);
}

// Undoes min_max_scale: with bounds 10 and 20, 0.5 returns to 15. Without a width it answers min,
// the one value there is.
double qv_util_gaussian__min_max_inv_scale(int64_t n, double min, double max, double x) {
  if (n == 0 || min == max) return min;
  return std::fma(x, max - min, min);
}

double qv_util_gaussian__avg_std_scale(int64_t n, double sum, double sumsq, double min, double max, double x) {
  if (n <= 0 || min == max || n == 1 || sumsq <= mean_square(n, sum)) return 0.0;
  const double s = std::sqrt(variance(n, sum, sumsq));
  // A tiny positive difference can underflow to zero when variance divides it by n - 1, so the
  // deviation is tested again before it divides.
  if (s == 0.0) return 0.0;
  return (x - sum / (double)n) / s;
}

double qv_util_gaussian__avg_std_inv_scale(int64_t n, double sum, double sumsq, double min, double max, double x) {
  // Zero is excluded before the mean is taken. Where there is no spread the answer is the mean,
  // which matches the 0 that avg_std_scale gives there.
  if (n == 0) return 0.0;
  const double mean = sum / (double)n;
  if (min == max || n < 0 || n == 1 || sumsq <= mean_square(n, sum)) return mean;
  const double s = std::sqrt(variance(n, sum, sumsq));
  return s != 0.0 ? std::fma(x, s, mean) : mean;
}

// ---- natives ----

void qv_util_Gaussian__add(qv_machine_t *m) {
  if (qv_native__arg_tag(m, 0) != QV_FLOAT) return;
  const double value = qv_native__f64_of(qv_native__arg(m, 0));
  // NaN is the one value that differs from itself; storing it would spoil every later sum.
  if (value != value) return;
  qv_object_t *g = self(m);
  const stats s = read_stats(g, m->program);
  double min = value, max = value;
  // The two bounds count as a pair: if either is missing, both restart at this value.
  if (s.has_min && s.has_max) {
    max = value > s.max ? value : s.max;
    min = value < s.min ? value : s.min;
  }
  int64_t count = 1;
  double sum = 0.0, sum_sq = 0.0;
  // Count and sums also stand or fall together, because a sum without its count has no use. Adding
  // 2 and then 4 leaves count 2, sum 6 and sum of squares 20.
  if (s.has_count && s.has_sum && s.has_sum_sq) {
    // A count set by hand to the largest int stays there.
    count = s.count == INT64_MAX ? INT64_MAX : s.count + 1;
    sum = s.sum;
    sum_sq = s.sum_sq;
  }
  set_float(g, kMin, min, m);
  set_float(g, kMax, max, m);
  set_float(g, kSum, value + sum, m);
  set_float(g, kSumSq, std::fma(value, value, sum_sq), m);
  qv_object__set_at(g, kCount, (uint64_t)count, QV_INT, m);
}

void qv_util_Gaussian__std(qv_machine_t *m) {
  const stats s = read_stats(self(m), m->program);
  if (!all_five(s)) return qv_native__result_null(m);
  qv_native__result_float(m, qv_util_gaussian__std(s.count, s.sum, s.sum_sq, s.min, s.max));
}

void qv_util_Gaussian__avg(qv_machine_t *m) {
  const stats s = read_stats(self(m), m->program);
  // The average needs just these two fields, so it can answer where std gives null for missing
  // bounds.
  if (!s.has_count || !s.has_sum) return qv_native__result_null(m);
  qv_native__result_float(m, qv_util_gaussian__avg(s.count, s.sum));
}

void qv_util_Gaussian__normalize(qv_machine_t *m) {
  const stats s = read_stats(self(m), m->program);
  if (!bounds(s)) return qv_native__result_null(m);
  qv_native__result_float(m, qv_util_gaussian__min_max_scale(s.count, s.min, s.max, arg(m)));
}

void qv_util_Gaussian__inverse_normalize(qv_machine_t *m) {
  const stats s = read_stats(self(m), m->program);
  if (!bounds(s)) return qv_native__result_null(m);
  qv_native__result_float(m, qv_util_gaussian__min_max_inv_scale(s.count, s.min, s.max, arg(m)));
}

void qv_util_Gaussian__standardize(qv_machine_t *m) {
  const stats s = read_stats(self(m), m->program);
  if (!all_five(s)) return qv_native__result_null(m);
  qv_native__result_float(m, qv_util_gaussian__avg_std_scale(s.count, s.sum, s.sum_sq, s.min, s.max, arg(m)));
}

void qv_util_Gaussian__inverse_standardize(qv_machine_t *m) {
  const stats s = read_stats(self(m), m->program);
  if (!all_five(s)) return qv_native__result_null(m);
  qv_native__result_float(m, qv_util_gaussian__avg_std_inv_scale(s.count, s.sum, s.sum_sq, s.min, s.max, arg(m)));
}

void qv_util_Gaussian__probability(qv_machine_t *m) {
  const stats s = read_stats(self(m), m->program);
  if (!moments(s)) return qv_native__result_null(m);
  qv_native__result_float(m, qv_util_gaussian__probability(s.count, s.sum, s.sum_sq, arg(m)));
}

void qv_util_Gaussian__confidence(qv_machine_t *m) {
  const stats s = read_stats(self(m), m->program);
  if (!moments(s)) return qv_native__result_null(m);
  qv_native__result_float(m, qv_util_gaussian__confidence(s.count, s.sum, s.sum_sq, arg(m)));
}

}  // extern "C"
