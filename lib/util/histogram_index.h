// The hot steps of counting a value, inline for the histograms' add path:
// the counts index of a value (its power-of-two bucket from the count of
// leading zeros, its sub-bucket by a shift), recording a count there, and
// the linear bucket of a float in a range. The counts record's exported
// functions are built on the same steps.
#ifndef QV_LIB_UTIL_HISTOGRAM_INDEX_H
#define QV_LIB_UTIL_HISTOGRAM_INDEX_H

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "qv/histogram.h"

namespace qv_hist {

// The counts index of a non-negative value: the bucket is the position of
// the highest bit of value | sub_bucket_mask above the sub-bucket bits, the
// sub-bucket the value shifted down by the bucket (and unit) magnitude.
// Values up to the sub-bucket mask all fall in the first bucket, whose
// index is the value shifted down by the unit magnitude.
inline int32_t counts_index(const qv_histogram_counts_t *h, int64_t value) {
  if ((uint64_t)value <= (uint64_t)h->sub_bucket_mask) return (int32_t)(value >> h->unit_magnitude);
  const int32_t pow2ceiling = 64 - __builtin_clzll((uint64_t)(value | h->sub_bucket_mask));
  const int32_t bucket = pow2ceiling - h->unit_magnitude - (h->sub_bucket_half_count_magnitude + 1);
  const int32_t sub_bucket = (int32_t)(value >> (bucket + h->unit_magnitude));
  return ((bucket + 1) << h->sub_bucket_half_count_magnitude) + sub_bucket - h->sub_bucket_half_count;
}

// Where a counter lives once the normalizing offset applies.
inline int32_t normalized_index(const qv_histogram_counts_t *h, int32_t index) {
  if (h->normalizing_index_offset == 0) return index;
  int32_t normalized = index - h->normalizing_index_offset;
  if (normalized < 0)
    normalized += h->counts_len;
  else if (normalized >= h->counts_len)
    normalized -= h->counts_len;
  return normalized;
}

// Counts `count` at the counts index of a value that has one. The total
// count stops at the largest int: a count that would pass it is cut to what
// is left, so that every counter and the sum of them stay within the int
// range and equal to the total.
inline void record_at(qv_histogram_counts_t *h, int32_t index, int64_t value, int64_t count) {
  if (__builtin_expect(count > 0 && h->total_count > INT64_MAX - count, 0)) count = INT64_MAX - h->total_count;
  h->counts[normalized_index(h, index)] += count;
  h->total_count += count;
  if (value != 0 && value <= h->min_value) h->min_value = value;
  if (value > h->max_value) h->max_value = value;
}

// Counts `count` at `value`; false, with nothing changed, for a negative
// value or one beyond the counts.
inline bool record(qv_histogram_counts_t *h, int64_t value, int64_t count) {
  if (value < 0) return false;
  const int32_t index = counts_index(h, value);
  if (index < 0 || index >= h->counts_len) return false;
  record_at(h, index, value, count);
  return true;
}

// A double truncated toward zero, held to the signed 64-bit range (NaN
// gives 0).
inline int64_t to_i64(double d) {
  if (!(d == d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return (int64_t)d;
}

// The bucket of v in [lo, hi] at a resolution, as its formula reads:
// (v - lo) / (hi - lo) * resolution truncated toward zero, 0 when the range
// has no width. A range wider than the largest double (hi - lo rounds to
// infinity) is measured in halves of the values, whose differences stay
// finite; the quotient is the same.
inline int64_t float_bucket(double v, double lo, double hi, int64_t resolution) {
  const double w = hi - lo;
  if (!(w > 0)) return 0;
  if (__builtin_expect(w > DBL_MAX, 0))
    return to_i64((v * 0.5 - lo * 0.5) / (hi * 0.5 - lo * 0.5) * (double)resolution);
  return to_i64((v - lo) / w * (double)resolution);
}

// The value at the fraction index / resolution of [lo, hi]: lo plus that
// part of the width, (hi - lo) * index / resolution + lo as its formula
// reads. When the product passes the largest double the fraction is taken
// first, and a width past the largest double is taken in halves.
inline double float_value_at(double lo, double hi, int64_t index, int64_t resolution) {
  const double w = hi - lo;
  const double part = w * (double)index;
  if (__builtin_expect(part <= DBL_MAX, 1)) return part / (double)resolution + lo;
  const double fraction = (double)index / (double)resolution;
  if (w <= DBL_MAX) return w * fraction + lo;
  return ((hi * 0.5 - lo * 0.5) * fraction + lo * 0.5) * 2.0;
}

}  // namespace qv_hist

#endif
