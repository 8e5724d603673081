// HistogramFloat and HistogramInt: values mapped linearly onto bucket
// indexes 0 to the resolution over a range [lo, hi] that widens as values
// arrive outside it, the indexes counted in an embedded counts record. One
// template serves both types; they differ in the value type and in the
// range arithmetic (HistogramInt's never overflows: widths and offsets are
// taken in unsigned or floating arithmetic and held to the int range).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "lib/util/histogram_impl.h"
#include "lib/util/table_out.h"
#include "machine/interpreter.h"
#include "qv/codec.h"
#include "qv/histogram.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/std_types.h"

extern "C" {
// Maps values linearly onto buckets, counts them there, and answers percentiles, intervals,
// tables, box plots and JSON from the counters. An added value passes a null and infinity check,
// widens the range through rescale if it lies outside, and then reaches its counter; sums and the
// smallest and largest value are kept exactly beside the counters. Queries translate bucket
// indexes back to values, so their precision is that of a bucket. The range, the resolution and
// the counts record describe each other and must be replaced together. Templates hold the logic,
// and a macro at the end exports it for both types.
const char *ERROR_HISTOGRAM_MIN_MAX = "min is higher than max";
const char *ERROR_HISTOGRAM_PERCENTILE = "percentile should be between 0 and 100.0";
const char *ERROR_HISTOGRAM_FAILED = "Histogram creation failed";
}

namespace qv_hist {

// The distance between two ints can need 64 bits without a sign, so it is taken unsigned from the
// larger operand and the sign is put back afterwards. For a = INT64_MAX and b = -1 it is 2^63,
// which a signed subtraction could not hold.
double diff(int64_t a, int64_t b) {
  return a >= b ? (double)((uint64_t)a - (uint64_t)b) : -(double)((uint64_t)b - (uint64_t)a);
}

}  // namespace qv_hist

namespace {

using namespace qv_hist;

template <class T>
using rec_t = typename T::record;

constexpr uint64_t kExponentBits = 0x7ff0000000000000ull;

// ---- receiver and arguments ----

template <class T>
rec_t<T> *receiver(qv_machine_t *m) {
  // Callers return at once on null, since the error is already set here.
  qv_object_t *o = qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), T::type_id());
  if (o == nullptr) qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, T::expected);
  return reinterpret_cast<rec_t<T> *>(o);
}

inline bool arg_is_null(const qv_machine_t *m, uint32_t i) {
  const qv_type_t tag = qv_native__arg_tag(m, i);
  return tag == QV_NULL || (tag == QV_OBJECT && qv_native__arg(m, i) == 0);
}

// Reads the argument as the histogram's own value type without a separate answer for null, unlike
// added_value, which reports null apart.
template <class T>
typename T::value raw_arg(const qv_machine_t *m, uint32_t i) {
  if constexpr (T::is_float)
    return qv_native__arg_f64(m, i);
  else
    return qv_native__arg_i64(m, i);
}

template <class T>
void result_value(qv_machine_t *m, typename T::value v) {
  if constexpr (T::is_float)
    qv_native__result_float(m, v);
  else
    qv_native__result_int(m, v);
}

// ---- the natives' bodies ----

template <class T>
void fresh(rec_t<T> *h) {
  // Marks both the observed bounds and the bucket range as absent. The counts record is not
  // touched, so the caller must pair this with an empty one made for kStartResolution, as create
  // and clear do.
  h->seen_min = h->seen_max = h->lo = h->hi = T::none();
  h->size = h->nb_null = 0;
  h->sum = h->sumsq = 0.0;
  h->resolution = kStartResolution;
}

template <class T>
qv_object_t *create() {
  rec_t<T> *h = static_cast<rec_t<T> *>(qv_malloc_tls(sizeof(rec_t<T>)));
  if (h == nullptr) return nullptr;
  // Zeroing comes first so that fields not set below, such as the header's owner, start out
  // defined.
  memset(h, 0, sizeof *h);
  // The counts record owns a separate array. If it cannot be made, the half-built histogram is
  // released here and the caller sees null.
  if (hdr_init(1, kStartResolution, kFigures, &h->counts) != 0) {
    qv_free_tls(h, sizeof *h);
    return nullptr;
  }
  h->header.refcount = 1;
  h->header.type = T::type_id();
  fresh<T>(h);
  return &h->header;
}

template <class T>
void finalize(qv_object_t *self) {
  rec_t<T> *h = reinterpret_cast<rec_t<T> *>(self);
  // The counters go first, because the pointer to them lies inside the record freed next. load
  // also relies on this function once its array exists.
  qv_histogram_counts__free(&h->counts);
  qv_free_tls(h, sizeof *h);
}

// Replaces the counts by a new record for `resolution`; false, with the
// machine's error set and nothing changed, when it cannot be made.
template <class T>
bool renew_counts(rec_t<T> *h, int64_t resolution, qv_machine_t *m) {
  qv_histogram_counts_t c{};
  // The new record is built in a local, so a failure leaves the old counters in place.
  if (hdr_init(1, resolution, kFigures, &c) != 0) {
    qv_native__fail(m, QV_ERROR_THROW, ERROR_HISTOGRAM_FAILED);
    return false;
  }
  // The assignment below overwrites the last pointer to the old array, so that array must be freed
  // before it. Afterwards h owns what c pointed to.
  qv_histogram_counts__free(&h->counts);
  h->counts = c;
  h->resolution = resolution;
  return true;
}

template <class T>
void set_bounds(rec_t<T> *h, typename T::value min, typename T::value max, qv_machine_t *m) {
  if constexpr (T::is_float) {
    // NaN compares false with everything and would slip through the min > max test below.
    if (std::isnan(min) || std::isnan(max)) {
      qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "min or max can't be null");
      return;
    }
    if (std::isinf(min) || std::isinf(max)) {
      qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "min or max can't be infinite");
      return;
    }
  }
  if (min > max) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_HISTOGRAM_MIN_MAX);
    return;
  }
  // The resolution follows the width, about one bucket per unit, held between the two limits. The
  // limits are compared as doubles before the conversion, so a huge width is not converted at all.
  const double width = T::width(min, max);
  int64_t resolution = width <= (double)kStartResolution ? kStartResolution
                       : width >= (double)kMaxResolution ? kMaxResolution
                                                         : to_i64(width);
  // Counters gathered under the old range mean nothing in the new one, so setting bounds discards
  // what was counted. Nothing else changes before this succeeds.
  if (!renew_counts<T>(h, resolution, m)) return;
  // seen_min and seen_max may keep old values here: add sets both at the first value, when
  // total_count is 0. Equal bounds do not last either, as add then moves lo and hi to that value.
  h->size = h->nb_null = 0;
  h->sum = h->sumsq = 0.0;
  h->lo = min;
  h->hi = max;
  qv_object__declare_dirty(&h->header);
}

template <class T>
void clear(rec_t<T> *h, qv_machine_t *m) {
  // Unlike set_bounds this also forgets the range, so the next value starts a new one.
  if (!renew_counts<T>(h, kStartResolution, m)) return;
  fresh<T>(h);
  qv_object__declare_dirty(&h->header);
}

// Rescales to [a, b] (a <= lo, hi <= b, one of them strict): the range
// grows to at least 1.5 times its width, the resolution doubles while the
// span exceeds it, and the old counters move to their new buckets.
template <class T>
bool rescale(rec_t<T> *h, typename T::value a, typename T::value b, qv_machine_t *m) {
  using V = typename T::value;
  // For a float range 0 to 10 and a new value 12, the span asked for is 12 but the grown width is
  // 15, so the range becomes 0 to 15. A value of 40 exceeds the growth and the range ends at 40.
  // Growing by a factor keeps a slow drift of values from causing a rescale at each step.
  double span = T::width(a, b);
  V grown;
  double grown_d;
  if constexpr (T::is_float) {
    grown = (h->hi - h->lo) * 1.5;
    grown_d = grown;
  } else {
    // The added 1 makes an int range without width grow too: 0 * 1.5 + 1 gives a width of 1.
    grown = to_i64(T::width(h->lo, h->hi) * 1.5 + 1.0);
    grown_d = (double)grown;
  }
  if (grown_d > span) {
    // The edge that did not move stays fixed, and all the extra room goes to the side where the
    // new value arrived.
    if (b > h->hi)
      b = T::add(h->lo, grown);
    else
      a = T::sub(h->hi, grown);
    span = grown_d;
  }
  if constexpr (T::is_float) {
    // A width past half the doubles grows to infinity: the bound stops at
    // the largest finite double (a stored histogram keeps finite bounds).
    if (std::isinf(b)) b = DBL_MAX;
    if (std::isinf(a)) a = -DBL_MAX;
  }
  // With a resolution r, a span up to r keeps it, while a span of 2.5 r takes two doublings, to 4
  // r.
  int64_t resolution = h->resolution;
  while (span > (double)resolution && resolution <= kMaxResolution - 1) resolution *= 2;
  // The last doubling may overshoot the limit, so it is cut back here.
  if (resolution > kMaxResolution) resolution = kMaxResolution;
  qv_histogram_counts_t c{};
  // Until this has succeeded h is untouched, so a failed rescale leaves a consistent histogram
  // with its old range.
  if (hdr_init(1, resolution, kFigures, &c) != 0) {
    qv_native__fail(m, QV_ERROR_THROW, ERROR_HISTOGRAM_FAILED);
    return false;
  }
  qv_histogram_iter_t it;
  hdr_iter_recorded_init(&it, &h->counts);
  while (hdr_iter_next(&it)) {
    // value_of reads the old lo, hi and resolution from h, while bucket_in gets the new ones as
    // arguments. The fields of h must therefore not change before this loop ends.
    const V x = value_of<T>(h, it.value);
    // A counter moves as a whole: values that shared an old bucket land together in one new
    // bucket.
    hdr_record_values(&c, bucket_in<T>(a, b, resolution, x), it.count);
  }
  // Counters, resolution and range are switched together from here on; an index read against a mix
  // of old and new would name a wrong value.
  qv_histogram_counts__free(&h->counts);
  h->counts = c;
  h->resolution = resolution;
  h->lo = a;
  h->hi = b;
  return true;
}

// The value of an added argument: false for null (HistogramFloat: and NaN),
// with m's error set for an infinite float.
template <class T>
inline bool added_value(uint64_t payload, qv_type_t tag, typename T::value *v, qv_machine_t *m, bool *failed) {
  if constexpr (T::is_float) {
    double d;
    if (__builtin_expect(tag == QV_FLOAT, 1)) {
      d = qv_native__f64_of(payload);
    } else {
      // An object tag with a zero payload is also a null. Any other kind is converted to the value
      // type.
      if (tag == QV_NULL || (tag == QV_OBJECT && payload == 0)) return false;
      d = qslot__to_f64(payload, tag);
    }
    // All exponent bits set: NaN (a null) or an infinity.
    if (__builtin_expect((qv_native__bits_of(d) & kExponentBits) == kExponentBits, 0)) {
      if (std::isnan(d)) return false;
      // An infinity would stretch the range without end. The failed flag lets add tell this case
      // from a null, which is counted.
      qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "an infinite value can't be added to a histogram");
      *failed = true;
      return false;
    }
    *v = d;
  } else {
    if (__builtin_expect(tag == QV_INT, 1)) {
      *v = (int64_t)payload;
    } else {
      if (tag == QV_NULL || (tag == QV_OBJECT && payload == 0)) return false;
      *v = qslot__to_i64(payload, tag);
    }
  }
  return true;
}

template <class T>
void add(rec_t<T> *h, uint64_t payload, qv_type_t tag, int64_t n, qv_machine_t *m) {
  using V = typename T::value;
  // A repeat count of zero or less adds nothing and raises no error.
  if (n <= 0) return;
  V v{};
  bool failed = false;
  if (!added_value<T>(payload, tag, &v, m, &failed)) {
    if (failed) return;
    // A null raises size and nb_null alike, so size - nb_null remains the number of values. The
    // counters and sums do not see it.
    h->size = sat_add(h->size, n);
    h->nb_null = sat_add(h->nb_null, n);
    qv_core__declare_dirty(&h->header);
    return;
  }
  // No counted value also describes a histogram whose bounds were just set, so the observed bounds
  // are set here rather than compared.
  if (__builtin_expect(h->counts.total_count == 0, 0)) {
    h->seen_min = h->seen_max = v;
    // Written as a negation so that it also holds for NaN bounds. A usable range given through
    // setBounds is kept, and any other collapses onto this first value.
    if (!(h->lo < h->hi)) h->lo = h->hi = v;
  } else if (v < h->seen_min) {
    h->seen_min = v;
  } else if (v > h->seen_max) {
    h->seen_max = v;
  }
  bool ok = true;
  // The range must contain v before its bucket is computed, so the rescale comes ahead of the
  // recording below.
  if (__builtin_expect(v < h->lo, 0))
    ok = rescale<T>(h, v, h->hi, m);
  else if (__builtin_expect(v > h->hi, 0))
    ok = rescale<T>(h, h->lo, v, m);
  // If the rescale failed, the value still enters size and the sums but gets no counter.
  // total_count can thus be smaller than size - nb_null, and the check on loading allows for that.
  h->size = sat_add(h->size, n);
  const double f = (double)v;
  // The repeat count weighs both sums: the value 3 added 4 times gives 12 to sum and 36 to sumsq.
  h->sum += f * (double)n;
  h->sumsq += f * f * (double)n;
  if (ok) record(&h->counts, bucket<T>(h, v), n);
  qv_core__declare_dirty(&h->header);
}

// Box-plot figures, shared by toBoxPlot and the JSON form.
template <class T>
struct box_t {
  // Whiskers are limits computed from the quartiles, not observed values, so they can lie outside
  // min and max.
  typename T::value min, max, whisker_low, whisker_high;
  typename T::value p[7];  // percentiles 1, 5, 25, 50, 75, 95, 99
  int64_t outliers_low, outliers_high;
  double pct_low, pct_high;
};

// Expects at least one counted value; to_json and n_toBoxPlot both test total_count before calling
// it.
template <class T>
box_t<T> box(const rec_t<T> *h) {
  static const double kPercentiles[7] = {1, 5, 25, 50, 75, 95, 99};
  box_t<T> b{};
  b.min = h->seen_min;
  b.max = h->seen_max;
  for (int i = 0; i < 7; i++) b.p[i] = percentile_value<T>(h, kPercentiles[i]);
  const auto p25 = b.p[2], p75 = b.p[4];
  if constexpr (T::is_float) {
    // With quartiles 10 and 20 the distance is 10, and the whiskers stand at -5 and 35.
    const double iqr = p75 - p25;
    b.whisker_low = p25 - 1.5 * iqr;
    b.whisker_high = p75 + 1.5 * iqr;
  } else {
    // The int form goes through diff and the saturating steps because quartiles at opposite ends
    // of the int range would overflow plain arithmetic.
    const int64_t d = to_i64(diff(p75, p25) * 1.5);
    b.whisker_low = sat_sub(p25, d);
    b.whisker_high = sat_add(p75, d);
  }
  const double total = (double)h->counts.total_count;
  // An end is searched for outliers when the observed extreme passes its whisker; otherwise the
  // count is 0 without a walk over the counters.
  b.outliers_low = b.min < b.whisker_low ? interval_count<T>(h, b.min, b.whisker_low) : 0;
  b.outliers_high = b.max > b.whisker_high ? count_above<T>(h, b.whisker_high) : 0;
  b.pct_low = b.outliers_low == 0 ? 0.0 : (double)b.outliers_low * 100.0 / total;
  b.pct_high = b.outliers_high == 0 ? 0.0 : (double)b.outliers_high * 100.0 / total;
  return b;
}

template <class T>
double avg_of(const rec_t<T> *h) {
  // Nulls are part of size but not of the sum, so they must leave the divisor: size 5 with one
  // null and sum 20 gives 5.
  const int64_t n = h->size - h->nb_null;
  return n == 0 ? 0.0 : h->sum / (double)n;
}

// The sample standard deviation; 0 when the values counted are all the
// same (the sums would leave a trace of their rounding).
template <class T>
double std_of(const rec_t<T> *h) {
  if (h->seen_min == h->seen_max) return 0.0;
  const double n = (double)(h->size - h->nb_null);
  // The test of n comes first and protects both divisions. For the values 1, 2, 3 this is the root
  // of (14 - 12) / 2, which is 1; a difference that rounding made zero or negative falls through
  // to 0.
  if (n >= 2 && h->sumsq > h->sum * h->sum / n) return std::sqrt((h->sumsq - h->sum * h->sum / n) / (n - 1));
  return 0.0;
}

// ---- tables ----

template <class T>
void table_row(qv_machine_t *m, qv_object_t *t, int64_t row, typename T::value from, typename T::value to,
               int64_t count, double pct) {
  // The first two columns carry the histogram's own value type, so a HistogramInt table shows ints
  // there. The rows written by all, interval, sample and percentiles share this layout.
  if constexpr (T::is_float) {
    qv_util__table_float(m, t, row, 0, from);
    qv_util__table_float(m, t, row, 1, to);
  } else {
    qv_util__table_int(m, t, row, 0, from);
    qv_util__table_int(m, t, row, 1, to);
  }
  qv_util__table_int(m, t, row, 2, count);
  qv_util__table_float(m, t, row, 3, pct);
}

inline double percent_of(int64_t count, int64_t total) {
  return total == 0 ? 0.0 : (double)count * 100.0 / (double)total;
}

// The sample rows from `from` to `to` in n buckets (n >= 1), row n - 1 and
// the last row inclusive, written into the table.
template <class T>
void sample_rows(const rec_t<T> *h, typename T::value from, typename T::value to, int64_t n, qv_machine_t *m,
                 qv_object_t *t) {
  using V = typename T::value;
  V width;
  if constexpr (T::is_float) {
    width = (to - from) / (double)n;
    // For bounds of -1.5e308 and 1.5e308 the plain difference is infinite. Halving both ends first
    // keeps the subtraction finite, and doubling comes after the division.
    if (__builtin_expect(std::isinf(width), 0)) width = (to * 0.5 - from * 0.5) / (double)n * 2.0;
  } else {
    // The distance between two 64-bit ints can need 65 bits, hence the wider type.
    const __int128 w = ((__int128)to - (__int128)from) / n;
    // A zero step would not advance. For 0 to 3 in 10 buckets the step becomes 1 and the table
    // ends after three rows.
    width = w == 0 ? 1 : (int64_t)w;
  }
  V lower = from, upper = T::add(from, width);
  if constexpr (T::is_float) {
    if (std::isinf(upper)) upper = to;  // one step wider than the doubles reach
  }
  // Counters below the first bound are skipped once. From there a single iterator serves all rows,
  // since recorded indexes come in rising order.
  int64_t ia = bucket<T>(h, from);
  qv_histogram_iter_t it;
  hdr_iter_recorded_init(&it, &h->counts);
  bool has = hdr_iter_next(&it);
  while (has && it.value < ia) has = hdr_iter_next(&it);
  const int64_t total = h->counts.total_count;
  // n sets the step, not the exact number of rows: 0 to 10 in 3 int buckets steps by 3, and the
  // loop runs on to a fourth row from 9 to 12.
  for (int64_t row = 0;; row++) {
    const int64_t ib = bucket<T>(h, upper);
    // The row that completes the table takes the counter at its upper bound
    // too: otherwise a table that reaches `to` before row n - 1 (a range
    // without width, or int steps of 1 over fewer than n values) would
    // leave out the values at `to`.
    const bool inclusive = row == n - 1 || !(to > upper);
    int64_t count = 0;
    // Rows are half open, so a counter on a shared bound belongs to the next row unless this one
    // is inclusive. The iterator moves past what it has counted, so a later row cannot count it
    // again.
    while (has && (inclusive ? it.value <= ib : it.value < ib)) {
      if (it.value >= ia) count += it.count;
      has = hdr_iter_next(&it);
    }
    table_row<T>(m, t, row, lower, upper, count, percent_of(count, total));
    if (!(to > upper)) break;
    const V next = T::add(upper, width);
    // With a step smaller than the spacing of doubles near the bound, adding it changes nothing
    // and the loop would not end.
    if (!(next > upper)) break;  // the steps no longer move the bound
    lower = upper;
    upper = next;
    // The old upper bucket becomes the new lower one, so neighbouring rows meet without a gap.
    ia = ib;
  }
}

// ---- JSON ----

template <class T>
void json_value(qv_buffer_t *buf, typename T::value v, const qv_program_t *prog) {
  if constexpr (T::is_float)
    qv_buffer__add_as_json(buf, qv_native__bits_of(v), QV_FLOAT, prog);
  else
    qv_buffer__add_int(buf, v, 0);
}

inline void json_float(qv_buffer_t *buf, double v, const qv_program_t *prog) {
  qv_buffer__add_as_json(buf, qv_native__bits_of(v), QV_FLOAT, prog);
}

// The JSON members after nbNull and size while no value is counted.
constexpr const char kNoValueJson[] =
    ",\"sum\": null,\"sumsq\": null,\"avg\": null,\"std\": null,\"min\": null,"
    "\"max\":null,\"percentile25\":null,\"percentile50\":null,\"percentile75\":null,\"whiskerLow\":null,"
    "\"whiskerHigh\":null,\"countOutliersLow\":null,\"countOutliersHigh\":null,\"percentageOutliersLow\":null,"
    "\"percentageOutliersHigh\":null,\"samples\":null";

template <class T>
void to_json(const qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  const rec_t<T> *h = reinterpret_cast<const rec_t<T> *>(self);
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self), QV_OBJECT, prog);
  qv_buffer__add_char(buf, '"');
  // This test also protects box, whose percentiles and shares need a counted value.
  if (h->counts.total_count == 0) {
    // Nothing counted but nulls, if any: every figure is null, and nbNull
    // and size are the nulls counted (0 and 0 in a new histogram).
    qv_buffer__add_cstr(buf, ",\"nbNull\": ");
    qv_buffer__add_int(buf, h->nb_null, 0);
    qv_buffer__add_cstr(buf, ",\"size\": ");
    qv_buffer__add_int(buf, h->size, 0);
    qv_buffer__add_cstr(buf, kNoValueJson);
    qv_buffer__add_char(buf, '}');
    return;
  }
  // The figures are computed once here and then written; the percentiles come from walking the
  // counters.
  const box_t<T> b = box<T>(h);
  qv_buffer__add_cstr(buf, ",\"nbNull\":");
  qv_buffer__add_int(buf, h->nb_null, 0);
  qv_buffer__add_cstr(buf, ",\"size\":");
  qv_buffer__add_int(buf, h->size, 0);
  qv_buffer__add_cstr(buf, ",\"sum\":");
  json_float(buf, h->sum, prog);
  qv_buffer__add_cstr(buf, ",\"sumsq\":");
  json_float(buf, h->sumsq, prog);
  qv_buffer__add_cstr(buf, ",\"avg\":");
  json_float(buf, avg_of<T>(h), prog);
  qv_buffer__add_cstr(buf, ",\"std\":");
  json_float(buf, std_of<T>(h), prog);
  const struct {
    const char *name;
    typename T::value v;
  } values[] = {{",\"min\":", b.min},
                {",\"max\":", b.max},
                {",\"percentile25\":", b.p[2]},
                {",\"percentile50\":", b.p[3]},
                {",\"percentile75\":", b.p[4]},
                {",\"whiskerLow\":", b.whisker_low},
                {",\"whiskerHigh\":", b.whisker_high}};
  for (const auto &e : values) {
    qv_buffer__add_cstr(buf, e.name);
    json_value<T>(buf, e.v, prog);
  }
  qv_buffer__add_cstr(buf, ",\"countOutliersLow\":");
  qv_buffer__add_int(buf, b.outliers_low, 0);
  qv_buffer__add_cstr(buf, ",\"countOutliersHigh\":");
  qv_buffer__add_int(buf, b.outliers_high, 0);
  qv_buffer__add_cstr(buf, ",\"percentageOutliersLow\":");
  json_float(buf, b.pct_low, prog);
  qv_buffer__add_cstr(buf, ",\"percentageOutliersHigh\":");
  json_float(buf, b.pct_high, prog);
  qv_buffer__add_cstr(buf, ",\"samples\":");
  // The sample Table needs a machine of its own: the hook is given none.
  qv_machine_t *m = qv_machine__create(1u << 20);
  qv_object_t *t = nullptr;
  if (m != nullptr) {
    // The table helpers take a machine, and the program on it gives them the types. The cast
    // removes const because the machine's field is not const.
    m->program = const_cast<qv_program_t *>(prog);
    t = qv_util__new_table(m, 4, "samples");
    // The samples span the values observed, not the wider bucket range, so the rows do not start
    // or end in grown but empty room.
    if (t != nullptr) sample_rows<T>(h, h->seen_min, h->seen_max, kJsonSamples, m, t);
  }
  // If the machine or table could not be made, or a row failed, null is written in its place and
  // the JSON stays well formed. A table implies a machine, so reading the error code needs no test
  // of its own.
  if (t != nullptr && m->error_code == 0)
    qv_buffer__add_as_json(buf, reinterpret_cast<uint64_t>(t), QV_OBJECT, prog);
  else
    qv_buffer__add_cstr(buf, "null");
  // The table is released while its machine still exists, because the release uses it.
  if (t != nullptr) qv_object__un_mark(t, m);
  if (m != nullptr) qv_machine__destroy(m);
  qv_buffer__add_char(buf, '}');
}

// ---- stored form ----

// Every field of a loaded histogram agrees with what the natives write.
template <class T>
bool fixed_fields_valid(const rec_t<T> *h) {
  // The resolution is checked first, since the whole counter layout is recomputed from it below.
  if (h->resolution < kStartResolution || h->resolution > kMaxResolution) return false;
  qv_histogram_bucket_config_t cfg;
  if (hdr_calculate_bucket_config(1, h->resolution, kFigures, &cfg) != 0) return false;
  // The stored layout must equal the one hdr_calculate_bucket_config derives. counts_len sizes the
  // allocation in load and the other fields turn values into indexes, so a mismatch would lead
  // outside the array.
  const qv_histogram_counts_t &c = h->counts;
  if (c.unit_magnitude != cfg.unit_magnitude || c.significant_figures != cfg.significant_figures ||
      c.sub_bucket_half_count_magnitude != cfg.sub_bucket_half_count_magnitude ||
      c.sub_bucket_half_count != cfg.sub_bucket_half_count || c.sub_bucket_mask != cfg.sub_bucket_mask ||
      c.sub_bucket_count != cfg.sub_bucket_count || c.bucket_count != cfg.bucket_count ||
      c.counts_len != cfg.counts_len || c.normalizing_index_offset != 0)
    return false;
  if (c.max_value < 0 || c.max_value > h->resolution) return false;
  // INT64_MAX marks a record that holds no value above bucket 0; otherwise the smallest lies
  // between 1 and the largest.
  if (c.min_value != INT64_MAX && (c.min_value < 1 || c.min_value > c.max_value)) return false;
  if (h->size < 0 || h->nb_null < 0 || h->nb_null > h->size) return false;
  // An inequality, because a value whose rescale failed is in size without having a counter.
  if (c.total_count < 0 || c.total_count > h->size - h->nb_null) return false;
  if constexpr (T::is_float) {
    // A float histogram without a range has NaN in both bounds. NaN in just one of them is
    // refused.
    const bool no_range = std::isnan(h->lo) && std::isnan(h->hi);
    if (!no_range && !(std::isfinite(h->lo) && std::isfinite(h->hi) && h->lo <= h->hi)) return false;
    if (c.total_count > 0 &&
        !(std::isfinite(h->seen_min) && std::isfinite(h->seen_max) && h->seen_min <= h->seen_max))
      return false;
  } else {
    if (h->lo > h->hi) return false;
    if (c.total_count > 0 && h->seen_min > h->seen_max) return false;
  }
  return true;
}

template <class T>
bool counters_valid(const qv_histogram_counts_t &c) {
  // Percentages and percentile targets are taken from total_count, so the counters must add up to
  // it exactly. The checked addition also refuses counters whose sum would wrap around to a
  // matching number.
  int64_t sum = 0;
  for (int32_t i = 0; i < c.counts_len; i++) {
    if (c.counts[i] < 0 || __builtin_add_overflow(sum, c.counts[i], &sum)) return false;
  }
  return sum == c.total_count;
}

template <class T>
void save(qv_object_t *self, qv_buffer_t *buf) {
  const rec_t<T> *h = reinterpret_cast<const rec_t<T> *>(self);
  // The fields are written as one run of kFieldBytes beginning at seen_min, so their order in the
  // record is part of the stored form. load reads the same three pieces in the same order.
  qv_codec__write_bytes(buf, &h->seen_min, kFieldBytes);
  qv_codec__write_bytes(buf, &h->counts, QV_HISTOGRAM_COUNTS_SAVED_BYTES);
  qv_codec__write_bytes(buf, h->counts.counts, (uint32_t)(sizeof(int64_t) * (uint64_t)h->counts.counts_len));
}

template <class T>
qv_type_t load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf) {
  // The slot is emptied first, so each failure below leaves no object in it.
  s->u = 0;
  // The fixed part is measured once here, which is why the two reads below do not check their
  // results.
  if (qv_codec__remaining(buf) < QV_HISTOGRAM_SAVED_FIXED_BYTES) return QV_DECODE_FAILED;
  rec_t<T> *h = static_cast<rec_t<T> *>(qv_malloc_tls(sizeof(rec_t<T>)));
  if (h == nullptr) return QV_DECODE_FAILED;
  memset(h, 0, sizeof *h);
  qv_codec__read_bytes(buf, &h->seen_min, kFieldBytes);
  qv_codec__read_bytes(buf, &h->counts, QV_HISTOGRAM_COUNTS_SAVED_BYTES);
  // No array belongs to the record yet, so the failures up to the allocation free just the record.
  h->counts.counts = nullptr;
  // A negative length is taken as 0 to keep the product from wrapping; the layout check on the
  // next line refuses it in either case.
  const uint64_t bytes = sizeof(int64_t) * (uint64_t)(h->counts.counts_len < 0 ? 0 : h->counts.counts_len);
  // Both tests come before the allocation, so the stored length cannot ask for more memory than
  // the input has bytes.
  if (!fixed_fields_valid<T>(h) || qv_codec__remaining(buf) < bytes) {
    qv_free_tls(h, sizeof *h);
    return QV_DECODE_FAILED;
  }
  h->counts.counts = static_cast<int64_t *>(qv_malloc_tls(bytes));
  if (h->counts.counts == nullptr) {
    qv_free_tls(h, sizeof *h);
    return QV_DECODE_FAILED;
  }
  qv_codec__read_bytes(buf, h->counts.counts, (uint32_t)bytes);
  if (!counters_valid<T>(h->counts)) {
    // The array exists by now, so the full finalize is needed here. It does not read the header,
    // which is not filled in yet.
    finalize<T>(&h->header);
    return QV_DECODE_FAILED;
  }
  h->header.owner = owner;
  // A histogram owned by a block carries no count of its own; one without an owner starts with one
  // reference.
  h->header.refcount = owner == nullptr ? 1 : 0;
  h->header.type = T::type_id();
  s->o = &h->header;
  return QV_OBJECT;
}

// ---- natives ----

template <class T>
void n_setBounds(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  if constexpr (T::is_float)
    set_bounds<T>(h, qv_native__arg_f64(m, 0), qv_native__arg_f64(m, 1), m);
  else
    set_bounds<T>(h, qv_native__arg_i64(m, 0), qv_native__arg_i64(m, 1), m);
}

template <class T>
void n_clear(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h != nullptr) clear<T>(h, m);
}

// One value of the argument's own type that lies in the bucket range of a
// histogram that already counts values is counted here, without the null,
// first-value and rescale steps, for a repeat count of 1; everything else
// goes through add. Such a value's bucket lies in [0, resolution] (the
// quotient of v - lo <= hi - lo by the width is at most 1, rounding keeps
// that order), and a counts record for that resolution holds every index
// up to it; the index check below only guards that.
// The rare cases of d_add, out of its way so that its common path makes no
// call.
template <class T>
__attribute__((noinline, cold)) bool refuse_receiver(qv_machine_t *m) {
  qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, T::expected);
  return false;
}

// Takes the cases that d_add declines and turns the machine's error state into the bool a direct
// call returns: false when add failed, as for an infinite value.
template <class T>
__attribute__((noinline, cold)) bool add_one(rec_t<T> *h, uint64_t payload, qv_type_t tag, qv_machine_t *m) {
  add<T>(h, payload, tag, 1, m);
  return m->error_code == QV_ERROR_NONE;
}

// (The direct form of the native: the machine calls it on the receiver and
// the argument where they are.)
template <class T>
bool d_add(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args, const qv_type_t *tags,
           qv_vm_direct_result *) {
  qv_object_t *o = qv_native__object_of(self, (qv_type_t)self_tag, T::type_id());
  if (__builtin_expect(o == nullptr, 0)) return refuse_receiver<T>(m);
  rec_t<T> *h = reinterpret_cast<rec_t<T> *>(o);
  const uint64_t payload = args[0].u;
  const qv_type_t tag = tags[0];
  typename T::value v;
  bool plain;
  if constexpr (T::is_float) {
    // The payload is read as a float before its tag is known. That does no harm, as v is not
    // looked at unless plain holds.
    v = qv_native__f64_of(payload);
    // Not NaN or infinite: the exponent bits are not all set.
    plain = tag == QV_FLOAT && (payload & kExponentBits) != kExponentBits;
  } else {
    v = (int64_t)payload;
    plain = tag == QV_INT;
  }
  // The order matters: plain is tested before v is compared. An empty histogram goes to add
  // because its observed bounds, and perhaps its range, are not set yet.
  if (__builtin_expect(!plain || h->counts.total_count == 0 || v < h->lo || v > h->hi, 0))
    return add_one<T>(h, payload, tag, m);
  int64_t b = 0;
  if constexpr (T::is_float) {
    // The quotient is NaN for a range without width (0 / 0) and when an
    // infinite width meets an infinite offset; the formula gives 0 there.
    const double w = h->hi - h->lo;
    // For lo 0, hi 10 and a resolution of 1000, the value 2.5 gives 0.25 * 1000, bucket 250.
    const double q = (v - h->lo) / w * (double)h->resolution;
    if (w > 0 && q >= 0) b = (int64_t)q;
    // A width past the largest double gives a quotient of 0 or NaN here:
    // add measures it in halves.
    if (__builtin_expect(b == 0, 0) && w > DBL_MAX) return add_one<T>(h, payload, tag, m);
  } else {
    b = bucket<T>(h, v);
  }
  if (v < h->seen_min)
    h->seen_min = v;
  else if (v > h->seen_max)
    h->seen_max = v;
  // The bookkeeping from here on must match what add does for a repeat count of 1, or the two
  // paths would drift apart.
  h->size = sat_add(h->size, 1);
  const double f = (double)v;
  h->sum += f;
  h->sumsq += f * f;
  const int32_t index = counts_index(&h->counts, b);
  // The unsigned comparison rejects a negative index and one past the end in a single test.
  if (__builtin_expect((uint32_t)index < (uint32_t)h->counts.counts_len, 1)) record_at(&h->counts, index, b, 1);
  qv_core__declare_dirty(&h->header);
  return true;
}

template <class T>
void n_addWithCount(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  // The value goes on with its tag, so a null is counted n times as a null, and add ignores a
  // count below 1.
  if (h != nullptr) add<T>(h, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), qv_native__arg_i64(m, 1), m);
}

template <class T>
void n_getCount(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  typename T::value v{};
  // Asking for null answers the number of nulls, which have no bucket.
  if (!arg_value<T>(m, 0, &v)) {
    qv_native__result_int(m, h->nb_null);
    return;
  }
  const int64_t b = bucket<T>(h, v);
  // A value below the range has no bucket and one above it may index past the array; both answer
  // 0. Within the range the answer covers every value sharing the bucket, not just exact matches.
  const int32_t index = b < 0 ? -1 : counts_index_for(&h->counts, b);
  qv_native__result_int(m, index >= 0 && index < h->counts.counts_len ? h->counts.counts[index] : 0);
}

template <class T>
void n_all(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  qv_object_t *t = qv_util__new_table(m, 4, T::all_who);
  if (t == nullptr) return;
  const int64_t total = h->counts.total_count;
  qv_histogram_iter_t it;
  hdr_iter_recorded_init(&it, &h->counts);
  // A row ends where the next recorded bucket starts, so each is held back one step until that
  // value is known. Buckets at 1 with count 2 and at 4 with count 1 give the rows 1 to 4 with 2
  // and 4 to 4 with 1.
  int64_t row = 0, pending = 0;
  typename T::value from{};
  while (hdr_iter_next(&it)) {
    const typename T::value x = value_of<T>(h, it.value);
    if (row > 0) table_row<T>(m, t, row - 1, from, x, pending, percent_of(pending, total));
    from = x;
    pending = it.count;
    row++;
  }
  // The last bucket has no successor, so its row starts and ends at the same value.
  if (row > 0) table_row<T>(m, t, row - 1, from, from, pending, percent_of(pending, total));
  qv_native__result_new(m, t);
}

template <class T>
void n_interval(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  const typename T::value from = raw_arg<T>(m, 0), to = raw_arg<T>(m, 1);
  if (from > to) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_HISTOGRAM_MIN_MAX);
    return;
  }
  qv_object_t *t = qv_util__new_table(m, 4, T::interval_who);
  if (t == nullptr) return;
  const int64_t c = interval_count<T>(h, from, to);
  // The share is of the values counted, with nulls left out, and percent_of gives 0 for an empty
  // histogram.
  table_row<T>(m, t, 0, from, to, c, percent_of(c, h->counts.total_count));
  qv_native__result_new(m, t);
}

template <class T>
void n_sample(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  const typename T::value from = raw_arg<T>(m, 0), to = raw_arg<T>(m, 1);
  const int64_t n = qv_native__arg_i64(m, 2);
  if (from > to) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_HISTOGRAM_MIN_MAX);
    return;
  }
  // sample_rows divides by n, so zero must be stopped here.
  if (n < 1) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "buckets should be at least 1");
    return;
  }
  if constexpr (T::is_float) {
    // This also catches NaN, which passes the from > to test above.
    if (!std::isfinite(from) || !std::isfinite(to)) {
      qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "sample bounds must be finite");
      return;
    }
  }
  qv_object_t *t = qv_util__new_table(m, 4, T::sample_who);
  if (t == nullptr) return;
  // Without counted values the table is returned with no rows written, rather than as a null.
  if (h->counts.total_count > 0) sample_rows<T>(h, from, to, n, m, t);
  qv_native__result_new(m, t);
}

template <class T>
void n_percentage(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  const typename T::value v = raw_arg<T>(m, 0);
  // The answer is a fraction from 0 to 1, unlike the percent columns of the tables. It is measured
  // against the bucket range, which can be wider than the values seen.
  if (v <= h->lo) {
    qv_native__result_float(m, 0.0);
  } else if (v >= h->hi) {
    qv_native__result_float(m, 1.0);
  } else {
    qv_native__result_float(m, (double)interval_count<T>(h, h->lo, v) / (double)h->counts.total_count);
  }
}

template <class T>
void n_percentile(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  const double p = qv_native__arg_f64(m, 0);
  // Stated as what is accepted, so that NaN is refused as well.
  if (!(p >= 0.0 && p <= 100.0)) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, ERROR_HISTOGRAM_PERCENTILE);
    return;
  }
  if (h->counts.total_count == 0) {
    qv_native__result_null(m);
    return;
  }
  result_value<T>(m, percentile_value<T>(h, p));
}

template <class T>
void n_percentiles(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  const int64_t n = qv_native__arg_i64(m, 0);
  qv_object_t *t = qv_util__new_table(m, 4, T::percentiles_who);
  if (t == nullptr) return;
  if (h->counts.total_count > 0 && n > 0) {
    // Every row starts at this lowest value, so the rows are cumulative and do not divide the
    // values among themselves.
    const typename T::value w = percentile_value<T>(h, 0.0);
    const qv_histogram_counts_t &c = h->counts;
    const double total = (double)c.total_count;
    // One walk over the counters serves every row: the percentiles rise
    // with i, and so do the counts they reach (as hdr_value_at_percentile
    // takes them: the share of the total rounded, at least 1).
    int32_t j = -1;
    int64_t running = 0;
    for (int64_t i = 0; i < n; i++) {
      // For n = 4 the rows stand at 25, 50, 75 and 100 percent.
      const double a = (double)(i + 1) * 100.0 / (double)n;
      // With 10 values and 25 percent this is 2.5 + 0.5, so the third smallest value is wanted.
      // The cap at 100 absorbs rounding in the last row.
      int64_t target = to_i64((std::min(a, 100.0) / 100.0) * total + 0.5);
      if (target < 1) target = 1;
      while (running < target && j + 1 < c.counts_len) running += c.counts[++j];
      // One counter can stand for several neighbouring indexes, and the highest of them is
      // reported. If the counters run out before the target, index 0 is used.
      const int64_t index = running >= target ? hdr_next_non_equivalent_value(&c, hdr_value_at_index(&c, j)) - 1 : 0;
      // The count column is the nominal share of the total, not the number of values the walk has
      // passed.
      table_row<T>(m, t, i, w, value_of<T>(h, index), to_i64(total * a / 100.0), a);
    }
  }
  qv_native__result_new(m, t);
}

template <class T>
void n_size(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h != nullptr) qv_native__result_int(m, h->size);
}

template <class T>
void n_nbNull(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h != nullptr) qv_native__result_int(m, h->nb_null);
}

// The statistics natives answer null while no value is counted.
template <class T, class F>
void when_counted(qv_machine_t *m, F f) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  // The test looks at total_count, not size, so a histogram holding nothing but nulls also answers
  // null.
  if (h->counts.total_count == 0)
    qv_native__result_null(m);
  else
    f(h);
}

template <class T>
void n_min(qv_machine_t *m) {
  when_counted<T>(m, [m](rec_t<T> *h) { result_value<T>(m, h->seen_min); });
}
template <class T>
void n_max(qv_machine_t *m) {
  when_counted<T>(m, [m](rec_t<T> *h) { result_value<T>(m, h->seen_max); });
}
template <class T>
void n_avg(qv_machine_t *m) {
  when_counted<T>(m, [m](rec_t<T> *h) { qv_native__result_float(m, avg_of<T>(h)); });
}
template <class T>
void n_std(qv_machine_t *m) {
  when_counted<T>(m, [m](rec_t<T> *h) { qv_native__result_float(m, std_of<T>(h)); });
}
template <class T>
void n_sum(qv_machine_t *m) {
  when_counted<T>(m, [m](rec_t<T> *h) { qv_native__result_float(m, h->sum); });
}
template <class T>
void n_sumsq(qv_machine_t *m) {
  when_counted<T>(m, [m](rec_t<T> *h) { qv_native__result_float(m, h->sumsq); });
}

template <class T>
void n_toBoxPlot(qv_machine_t *m) {
  rec_t<T> *h = receiver<T>(m);
  if (h == nullptr) return;
  // box needs a counted value, so an empty histogram answers null before any object is created.
  if (h->counts.total_count == 0) {
    qv_native__result_null(m);
    return;
  }
  qv_object_t *o = qv_object__create_by_type_id(m->program, T::boxplot_id());
  if (o == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "toBoxPlot: the box plot type is not available");
    return;
  }
  const box_t<T> b = box<T>(h);
  const qv_type_t vt = T::is_float ? QV_FLOAT : QV_INT;
  auto val = [](typename T::value v) -> uint64_t {
    if constexpr (T::is_float)
      return qv_native__bits_of(v);
    else
      return (uint64_t)v;
  };
  // The order of this list is the field order of the box plot type, since the fields are set by
  // position. The values take offsets 0 to 10, the outlier counts 11 and 12, the five floats 13 to
  // 17, and size 18.
  const typename T::value values[11] = {b.min,    b.max,    b.whisker_low, b.whisker_high, b.p[0], b.p[1],
                                        b.p[2],   b.p[3],   b.p[4],        b.p[5],         b.p[6]};
  uint32_t field = 0;
  for (const auto &v : values) qv_object__set_at(o, field++, val(v), vt, m);
  qv_object__set_at(o, field++, (uint64_t)b.outliers_low, QV_INT, m);
  qv_object__set_at(o, field++, (uint64_t)b.outliers_high, QV_INT, m);
  for (double d : {b.pct_low, b.pct_high, h->sum, avg_of<T>(h), std_of<T>(h)})
    qv_object__set_at(o, field++, qv_native__bits_of(d), QV_FLOAT, m);
  qv_object__set_at(o, field, (uint64_t)h->size, QV_INT, m);
  qv_native__result_new(m, o);
}

}  // namespace

// Builds the exported functions of one type by forwarding to the templates. The plain add runs the
// same d_add as the direct form, so both behave alike. foreach_slots reports success without
// visiting anything, because the record holds numbers and no references to other objects.
#define QV_HISTOGRAM_EXPORTS(Type, T)                                                                          \
  void qv_util_##Type##__setBounds(qv_machine_t *m) { n_setBounds<T>(m); }                                    \
  void qv_util_##Type##__clear(qv_machine_t *m) { n_clear<T>(m); }                                            \
  bool qv_util_##Type##__add_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,  \
                                    const qv_type_t *tags, qv_vm_direct_result *result) {                     \
    return d_add<T>(m, self, self_tag, args, tags, result);                                                   \
  }                                                                                                           \
  void qv_util_##Type##__add(qv_machine_t *m) { qv_vm__run_direct<qv_util_##Type##__add_direct>(m); }          \
  void qv_util_##Type##__addWithCount(qv_machine_t *m) { n_addWithCount<T>(m); }                              \
  void qv_util_##Type##__getCount(qv_machine_t *m) { n_getCount<T>(m); }                                      \
  void qv_util_##Type##__all(qv_machine_t *m) { n_all<T>(m); }                                                \
  void qv_util_##Type##__interval(qv_machine_t *m) { n_interval<T>(m); }                                      \
  void qv_util_##Type##__sample(qv_machine_t *m) { n_sample<T>(m); }                                          \
  void qv_util_##Type##__percentage(qv_machine_t *m) { n_percentage<T>(m); }                                  \
  void qv_util_##Type##__percentile(qv_machine_t *m) { n_percentile<T>(m); }                                  \
  void qv_util_##Type##__percentiles(qv_machine_t *m) { n_percentiles<T>(m); }                                \
  void qv_util_##Type##__size(qv_machine_t *m) { n_size<T>(m); }                                              \
  void qv_util_##Type##__nbNull(qv_machine_t *m) { n_nbNull<T>(m); }                                          \
  void qv_util_##Type##__min(qv_machine_t *m) { n_min<T>(m); }                                                \
  void qv_util_##Type##__max(qv_machine_t *m) { n_max<T>(m); }                                                \
  void qv_util_##Type##__avg(qv_machine_t *m) { n_avg<T>(m); }                                                \
  void qv_util_##Type##__std(qv_machine_t *m) { n_std<T>(m); }                                                \
  void qv_util_##Type##__sum(qv_machine_t *m) { n_sum<T>(m); }                                                \
  void qv_util_##Type##__sumsq(qv_machine_t *m) { n_sumsq<T>(m); }                                            \
  void qv_util_##Type##__toBoxPlot(qv_machine_t *m) { n_toBoxPlot<T>(m); }                                    \
  bool qv_util_##Type##__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,                \
                                       qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {      \
    return true;                                                                                              \
  }                                                                                                           \
  qv_type_t qv_util_##Type##__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *) { \
    return load<T>(s, owner, buf);                                                                            \
  }                                                                                                           \
  void qv_util_##Type##__save(qv_object_t *self, qv_buffer_t *buf, const qv_program_t *) { save<T>(self, buf); } \
  qv_object_t *qv_util_##Type##__create(void) { return create<T>(); }                                         \
  void qv_util_##Type##__finalize(qv_object_t *self, qv_machine_t *) { finalize<T>(self); }                   \
  void qv_util_##Type##__to_json(const qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {       \
    to_json<T>(self, buf, prog);                                                                              \
  }

extern "C" {
// The second argument supplies the value type, the type ids and the range arithmetic. A native
// added to the macro is thereby exported for both types.
QV_HISTOGRAM_EXPORTS(HistogramFloat, float_hist)
QV_HISTOGRAM_EXPORTS(HistogramInt, int_hist)
}
