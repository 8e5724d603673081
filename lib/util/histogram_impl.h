// What HistogramFloat and HistogramInt share besides their natives: the
// value traits of each type and the mapping between values and bucket
// indexes, the percentile and interval queries over the counts.
#ifndef QV_LIB_UTIL_HISTOGRAM_IMPL_H
#define QV_LIB_UTIL_HISTOGRAM_IMPL_H

#include <cmath>

#include "lib/core/native.h"
#include "lib/util/histogram_index.h"
#include "qv/histogram.h"
#include "qv/std_types.h"

namespace qv_hist {

constexpr int64_t kStartResolution = 10000;
constexpr int64_t kMaxResolution = 1000000000;
constexpr int32_t kFigures = 4;
constexpr int64_t kJsonSamples = 20;
constexpr uint32_t kFieldBytes = 72;  // fields 1 to 9, 8 bytes each

static_assert(sizeof(qv_util_histogram_float_t) == 16 + 72 + sizeof(qv_histogram_counts_t), "histogram record");
static_assert(sizeof(qv_util_histogram_int_t) == sizeof(qv_util_histogram_float_t), "histogram record");
static_assert(offsetof(qv_histogram_counts_t, counts) == QV_HISTOGRAM_COUNTS_SAVED_BYTES, "counts record");

// Signed arithmetic held to the int range.
inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}
// a - b as a double, without overflow.
double diff(int64_t a, int64_t b);

struct float_hist {
  using value = double;
  using record = qv_util_histogram_float_t;
  static constexpr bool is_float = true;
  static constexpr const char *expected = "HistogramFloat expected";
  static constexpr const char *all_who = "HistogramFloat::all";
  static constexpr const char *interval_who = "HistogramFloat::interval";
  static constexpr const char *sample_who = "HistogramFloat::sample";
  static constexpr const char *percentiles_who = "HistogramFloat::percentiles";
  static uint32_t type_id() { return qv_util_HistogramFloat; }
  static uint32_t boxplot_id() { return qv_util_BoxPlotFloat; }
  static double none() { return NAN; }
  static double width(double lo, double hi) { return hi - lo; }
  static double add(double a, double b) { return a + b; }
  static double sub(double a, double b) { return a - b; }
};

struct int_hist {
  using value = int64_t;
  using record = qv_util_histogram_int_t;
  static constexpr bool is_float = false;
  static constexpr const char *expected = "HistogramInt expected";
  static constexpr const char *all_who = "HistogramInt::all";
  static constexpr const char *interval_who = "HistogramInt::interval";
  static constexpr const char *sample_who = "HistogramInt::sample";
  static constexpr const char *percentiles_who = "HistogramInt::percentiles";
  static uint32_t type_id() { return qv_util_HistogramInt; }
  static uint32_t boxplot_id() { return qv_util_BoxPlotInt; }
  static int64_t none() { return 0; }
  static double width(int64_t lo, int64_t hi) { return diff(hi, lo); }
  static int64_t add(int64_t a, int64_t b) { return sat_add(a, b); }
  static int64_t sub(int64_t a, int64_t b) { return sat_sub(a, b); }
};

// The bucket index of v in the range [a, b] at a resolution: truncated
// toward zero. A range without width holds only the value of its bounds:
// that value is in bucket 0, a lower one below every bucket (-1) and a
// higher one (or any, in a range not set yet) above them all.
template <class T>
inline int64_t bucket_in(typename T::value a, typename T::value b, int64_t resolution, typename T::value v) {
  if (__builtin_expect(!(a < b), 0)) return v == a ? 0 : v < a ? -1 : resolution + 1;
  if constexpr (T::is_float) {
    return float_bucket(v, a, b, resolution);
  } else {
    const double w = T::width(a, b);
    if (!(w > 0)) return 0;
    return to_i64(diff(v, a) / w * (double)resolution);
  }
}

template <class T>
inline int64_t bucket(const typename T::record *h, typename T::value v) {
  return bucket_in<T>(h->lo, h->hi, h->resolution, v);
}

// The value of a bucket index, held to the range of the values seen.
template <class T>
inline typename T::value value_of(const typename T::record *h, int64_t index) {
  typename T::value x;
  if constexpr (T::is_float) {
    x = float_value_at(h->lo, h->hi, index, h->resolution);
  } else {
    // A range without width holds only values equal to lo. (The seen
    // minimum is not one of them while a lower value is being added.)
    x = h->hi == h->lo ? h->lo
                       : to_i64(T::width(h->lo, h->hi) * (double)index / (double)h->resolution + (double)h->lo);
  }
  if (x < h->seen_min) return h->seen_min;
  return x < h->seen_max ? x : h->seen_max;
}

template <class T>
inline typename T::value percentile_value(const typename T::record *h, double p) {
  return value_of<T>(h, hdr_value_at_percentile(&h->counts, p));
}

// The counters of the recorded indexes whose value lies in [bucket(a),
// bucket(b)).
template <class T>
inline int64_t interval_count(const typename T::record *h, typename T::value a, typename T::value b) {
  const int64_t ia = bucket<T>(h, a), ib = bucket<T>(h, b);
  qv_histogram_iter_t it;
  hdr_iter_recorded_init(&it, &h->counts);
  int64_t count = 0;
  while (hdr_iter_next(&it) && it.value < ib)
    if (it.value >= ia) count += it.count;
  return count;
}

// The counters of the recorded indexes beyond the bucket of v.
template <class T>
inline int64_t count_above(const typename T::record *h, typename T::value v) {
  const int64_t iv = bucket<T>(h, v);
  qv_histogram_iter_t it;
  hdr_iter_recorded_init(&it, &h->counts);
  int64_t count = 0;
  while (hdr_iter_next(&it))
    if (it.value > iv) count += it.count;
  return count;
}

// Argument i as a value of the type; false for null (and NaN in floats).
template <class T>
inline bool arg_value(const qv_machine_t *m, uint32_t i, typename T::value *out) {
  const qv_type_t tag = qv_native__arg_tag(m, i);
  if (tag == QV_NULL || (tag == QV_OBJECT && qv_native__arg(m, i) == 0)) return false;
  if constexpr (T::is_float) {
    *out = qv_native__arg_f64(m, i);
    return !std::isnan(*out);
  } else {
    *out = qv_native__arg_i64(m, i);
    return true;
  }
}

}  // namespace qv_hist

#endif
