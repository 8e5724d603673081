// The counts record of the histograms: bucket configuration, the index of a
// value and the value of an index, recording, the walks (all indexes,
// recorded indexes, percentiles, linear and logarithmic steps) and the
// statistics and percentile queries built on them.
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "lib/util/histogram_index.h"
#include "qv/histogram.h"
#include "qv/memory.h"

namespace {

constexpr int kBadArguments = 22;

// The builtin is undefined for zero, so callers must pass a nonzero value: bucket_index_of ORs in
// the mask, and the configuration code rejects a lowest value below 1 first.
inline int32_t leading_zeros(int64_t v) { return __builtin_clzll((uint64_t)v); }

// ORing in the mask puts every value that fits bucket 0 at the same bit length, so small values
// give 0 instead of a negative bucket. With lowest 1 and 3 figures (mask 2047, half-count
// magnitude 10), 5000 needs 13 bits, so its bucket is 13 - 0 - 11 = 2.
inline int32_t bucket_index_of(const qv_histogram_counts_t *h, int64_t value) {
  int32_t pow2ceiling = 64 - leading_zeros(value | h->sub_bucket_mask);
  return pow2ceiling - h->unit_magnitude - (h->sub_bucket_half_count_magnitude + 1);
}

// The bucket index must come from the same value. For 5000 in bucket 2 this gives 5000 >> 2 =
// 1250; the bits shifted out are the precision the histogram gives up.
inline int32_t sub_bucket_index_of(const qv_histogram_counts_t *h, int64_t value, int32_t bucket_index) {
  return (int32_t)(value >> (bucket_index + h->unit_magnitude));
}

inline int64_t value_from(const qv_histogram_counts_t *h, int32_t bucket_index, int32_t sub_bucket_index) {
  return (int64_t)sub_bucket_index << (bucket_index + h->unit_magnitude);
}

// Logical indexes, which rise with value, must pass through here before they address the counts
// array, unless the normalizing offset is known to be zero.
inline int32_t normalize_index(const qv_histogram_counts_t *h, int32_t index) {
  return qv_hist::normalized_index(h, index);
}

int64_t highest_equivalent(const qv_histogram_counts_t *h, int64_t value) {
  return hdr_next_non_equivalent_value(h, value) - 1;
}

using qv_hist::to_i64;

// ---- walks ----

bool move_next(qv_histogram_iter_t *it) {
  // The index moves before the bounds test, which is why walks start at -1. On a false return the
  // count and value fields still describe the last slot read.
  it->counts_index++;
  if (it->counts_index >= it->h->counts_len) return false;
  it->count = hdr_count_at_index(it->h, it->counts_index);
  it->cumulative_count += it->count;
  const int64_t value = hdr_value_at_index(it->h, it->counts_index);
  it->value = value;
  it->highest_equivalent_value = highest_equivalent(it->h, value);
  it->lowest_equivalent_value = hdr_lowest_equivalent_value(it->h, value);
  it->median_equivalent_value = hdr_median_equivalent_value(it->h, value);
  return true;
}

// Compares against the total copied when the walk was set up. Once the running sum reaches it, the
// slots that remain hold nothing to report, so walks using this test can stop before the end of
// the array.
inline bool has_next(const qv_histogram_iter_t *it) { return it->cumulative_count < it->total_count; }

inline void update_iterated(qv_histogram_iter_t *it, int64_t to) {
  it->value_iterated_from = it->value_iterated_to;
  it->value_iterated_to = to;
}

// Ignores has_next on purpose of coverage: empty slots are reported too, up to counts_len.
bool step_all(qv_histogram_iter_t *it) {
  if (!move_next(it)) return false;
  update_iterated(it, it->value);
  return true;
}

bool step_recorded(qv_histogram_iter_t *it) {
  while (has_next(it) && move_next(it)) {
    if (it->count != 0) {
      update_iterated(it, it->value);
      it->specifics.recorded.count_added_in_this_iteration_step = it->count;
      return true;
    }
  }
  return false;
}

// A call may report without moving, because one heavily filled slot can satisfy several percentile
// ticks in a row. When the running sum reaches the total, one last step at 100 is given and the
// next call ends the walk. An empty histogram therefore yields just that single step.
bool step_percentile(qv_histogram_iter_t *it) {
  auto &p = it->specifics.percentiles;
  if (!has_next(it)) {
    if (p.seen_last_value) return false;
    p.seen_last_value = true;
    p.percentile = 100.0;
    return true;
  }
  // Only the first call loads a slot here. Later calls must test the current slot again before
  // moving, or ticks that fall in the same slot would be lost.
  if (it->counts_index == -1 && !move_next(it)) return false;
  do {
    const double current = (100.0 * (double)it->cumulative_count) / (double)it->total_count;
    if (it->count != 0 && p.percentile_to_iterate_to <= current) {
      update_iterated(it, highest_equivalent(it->h, it->value));
      p.percentile = p.percentile_to_iterate_to;
      // The step shrinks as the remaining distance to 100 halves. With 5 ticks per half distance,
      // at 0 the ratio is 1, halvings 0 and ticks 10, so the step is 10 points; at 50 the ratio is
      // 2, halvings 1 and ticks 20, so the step is 5 points.
      const double ratio = 100.0 / (100.0 - p.percentile_to_iterate_to);
      int64_t halvings = to_i64(std::log(ratio) / std::log(2.0));
      // The ratio grows without bound as the percentile nears 100; the cap keeps the exponent at
      // 63 or less.
      if (halvings > 62) halvings = 62;
      const double ticks = (double)p.ticks_per_half_distance * std::pow(2.0, (double)(halvings + 1));
      p.percentile_to_iterate_to += 100.0 / ticks;
      return true;
    }
  } while (move_next(it));
  return true;
}

inline int64_t peek_next_value(const qv_histogram_iter_t *it) {
  return hdr_value_at_index(it->h, it->counts_index + 1);
}

// Shared engine of the linear and logarithmic walks, which differ just in how advance raises the
// reporting level. Slots are added until one starts at or past the level, and that slot's count
// belongs to the step: with levels 100 apart and slots one unit wide, the first step sums values 0
// to 100, the second 101 to 200. A level that the current slot already covers is reported with an
// added count of 0.
template <class Mode, class Advance>
bool step_levels(qv_histogram_iter_t *it, Mode &mode, Advance advance) {
  mode.count_added_in_this_iteration_step = 0;
  const bool more_indexes = it->counts_index + 1 < it->h->counts_len;
  // After the counts run out, levels still inside the current slot are finished. If that slot
  // starts at 5000 and the next at 5004, a level of 5003 (lowest equivalent 5000) is still
  // reported, while 5004 ends the walk.
  if (!(has_next(it) ||
        (more_indexes && peek_next_value(it) > mode.next_value_reporting_level_lowest_equivalent)))
    return false;
  for (;;) {
    // The walk's value is the start of a slot, so the level is compared by the start of its own
    // slot too. Compared directly, a level of 5002 would not match slot 5000 and would be reported
    // one slot late.
    if (it->value >= mode.next_value_reporting_level_lowest_equivalent) {
      update_iterated(it, mode.next_value_reporting_level);
      advance(mode);
      mode.next_value_reporting_level_lowest_equivalent =
          hdr_lowest_equivalent_value(it->h, mode.next_value_reporting_level);
      return true;
    }
    if (!move_next(it)) return true;
    mode.count_added_in_this_iteration_step += it->count;
  }
}

bool step_linear(qv_histogram_iter_t *it) {
  auto &l = it->specifics.linear;
  return step_levels(it, l, [](auto &m) { m.next_value_reporting_level += m.value_units_per_bucket; });
}

// The level is multiplied by the base converted to an integer: a first level of 10 with base 2
// reports at 10, 20, 40.
bool step_log(qv_histogram_iter_t *it) {
  auto &l = it->specifics.log;
  return step_levels(it, l, [](auto &m) { m.next_value_reporting_level *= to_i64(m.log_base); });
}

}  // namespace

extern "C" {

// The highest value must be at least twice the lowest. The record is filled in before the last
// range check, so its contents count only when 0 is returned.
int hdr_calculate_bucket_config(int64_t lowest, int64_t highest, int32_t significant_figures,
                                qv_histogram_bucket_config_t *cfg) {
  if (significant_figures < 1 || significant_figures > 5 || lowest < 1 || highest / 2 < lowest)
    return kBadArguments;
  cfg->lowest_discernible_value = lowest;
  cfg->highest_trackable_value = highest;
  cfg->significant_figures = significant_figures;
  // Starting from 2 * 10^figures makes half of the sub-buckets cover at least 10^figures units.
  // For 3 figures, 2000 rounds up to 2^11 = 2048 slots; from 1024 upward a slot is then narrower
  // than a thousandth of its value.
  int64_t largest_single_unit = 2;
  for (int32_t i = 0; i < significant_figures; i++) largest_single_unit *= 10;
  const int32_t count_magnitude = (int32_t)std::ceil(std::log((double)largest_single_unit) / std::log(2.0));
  cfg->sub_bucket_half_count_magnitude = (count_magnitude > 1 ? count_magnitude : 1) - 1;
  // Rounds the lowest value down to a power of two, the width of the finest slot: 1000 gives
  // magnitude 9, so slots of 512.
  cfg->unit_magnitude = 63 - leading_zeros(lowest);
  cfg->sub_bucket_count = 1 << (cfg->sub_bucket_half_count_magnitude + 1);
  cfg->sub_bucket_half_count = cfg->sub_bucket_count / 2;
  cfg->sub_bucket_mask = ((int64_t)cfg->sub_bucket_count - 1) << cfg->unit_magnitude;
  // The sum may reach 61, where the shift below gives 2^62; one more would overflow int64_t.
  if (cfg->unit_magnitude + cfg->sub_bucket_half_count_magnitude > 61) return kBadArguments;
  int64_t smallest_untrackable = (int64_t)cfg->sub_bucket_count << cfg->unit_magnitude;
  int32_t buckets = 1;
  // Each extra bucket doubles the range. With 2048 sub-buckets of unit 1 and a highest value of
  // 3600000, 11 doublings reach 4194304, giving 12 buckets.
  while (smallest_untrackable <= highest) {
    // Another doubling would overflow, so one final bucket is counted for the rest of the int64_t
    // range.
    if (smallest_untrackable > INT64_MAX / 2) {
      buckets++;
      break;
    }
    smallest_untrackable <<= 1;
    buckets++;
  }
  cfg->bucket_count = buckets;
  // Bucket 0 uses both halves of its sub-buckets, while later ones use just the upper half, since
  // their lower half overlaps the bucket before. Hence one extra half: 12 buckets of half count
  // 1024 need 13 * 1024 = 13312 slots.
  cfg->counts_len = (buckets + 1) * cfg->sub_bucket_half_count;
  return 0;
}

// Leaves the counts pointer alone; the caller must attach a zeroed array of counts_len entries.
// The minimum starts at the largest value so that smaller ones can replace it.
void hdr_init_preallocated(qv_histogram_counts_t *h, const qv_histogram_bucket_config_t *cfg) {
  h->unit_magnitude = (int32_t)cfg->unit_magnitude;
  h->significant_figures = (int32_t)cfg->significant_figures;
  h->sub_bucket_half_count_magnitude = cfg->sub_bucket_half_count_magnitude;
  h->sub_bucket_half_count = cfg->sub_bucket_half_count;
  h->sub_bucket_mask = cfg->sub_bucket_mask;
  h->sub_bucket_count = cfg->sub_bucket_count;
  h->bucket_count = cfg->bucket_count;
  h->min_value = INT64_MAX;
  h->max_value = 0;
  h->normalizing_index_offset = 0;
  h->counts_len = cfg->counts_len;
  h->total_count = 0;
}

// The target is written only after both the configuration and the allocation succeed, so a failed
// call leaves it as it was. The histogram then owns the array until qv_histogram_counts__free.
int hdr_init(int64_t lowest, int64_t highest, int32_t significant_figures, qv_histogram_counts_t *h) {
  qv_histogram_bucket_config_t cfg;
  int r = hdr_calculate_bucket_config(lowest, highest, significant_figures, &cfg);
  if (r != 0) return r;
  const uint64_t bytes = sizeof(int64_t) * (uint64_t)cfg.counts_len;
  int64_t *counts = static_cast<int64_t *>(qv_malloc_tls(bytes));
  if (counts == nullptr) return 12;
  memset(counts, 0, bytes);
  hdr_init_preallocated(h, &cfg);
  h->counts = counts;
  return 0;
}

// The size handed back is worked out from counts_len, which must therefore not change after
// allocation. Clearing the pointer makes a second call do nothing; the record itself is not freed.
void qv_histogram_counts__free(qv_histogram_counts_t *h) {
  if (h->counts != nullptr) qv_free_tls(h->counts, sizeof(int64_t) * (uint64_t)h->counts_len);
  h->counts = nullptr;
}

int32_t counts_index_for(const qv_histogram_counts_t *h, int64_t value) { return qv_hist::counts_index(h, value); }

bool hdr_record_values(qv_histogram_counts_t *h, int64_t value, int64_t count) {
  return qv_hist::record(h, value, count);
}

// The value must lie in the trackable range, because its index is used without a bounds check.
int64_t hdr_count_at_value(const qv_histogram_counts_t *h, int64_t value) {
  return h->counts[normalize_index(h, counts_index_for(h, value))];
}

int64_t hdr_count_at_index(const qv_histogram_counts_t *h, int32_t index) {
  return h->counts[normalize_index(h, index)];
}

// With a half count of 1024, index 3298 splits into 3298 >> 10 = 3, so bucket 2, and 226 + 1024 =
// 1250, giving 1250 << 2 = 5000, the lowest value of the slot.
int64_t hdr_value_at_index(const qv_histogram_counts_t *h, int32_t index) {
  int32_t bucket_index = (index >> h->sub_bucket_half_count_magnitude) - 1;
  int32_t sub_bucket_index = (index & (h->sub_bucket_half_count - 1)) + h->sub_bucket_half_count;
  // The first half-count indexes are the lower half of bucket 0, so the added half is taken off
  // again: index 500 gives sub-bucket 500 of bucket 0.
  if (bucket_index < 0) {
    sub_bucket_index -= h->sub_bucket_half_count;
    bucket_index = 0;
  }
  return value_from(h, bucket_index, sub_bucket_index);
}

// Shifting down and back up clears the bits the slot cannot tell apart: 5003 in bucket 2 becomes
// 1250 << 2 = 5000.
int64_t hdr_lowest_equivalent_value(const qv_histogram_counts_t *h, int64_t value) {
  const int32_t bucket_index = bucket_index_of(h, value);
  return value_from(h, bucket_index, sub_bucket_index_of(h, value, bucket_index));
}

int64_t hdr_size_of_equivalent_value_range(const qv_histogram_counts_t *h, int64_t value) {
  const int32_t bucket_index = bucket_index_of(h, value);
  const int32_t sub_bucket_index = sub_bucket_index_of(h, value, bucket_index);
  const int32_t adjusted = sub_bucket_index >= h->sub_bucket_count ? bucket_index + 1 : bucket_index;
  return (int64_t)1 << (h->unit_magnitude + adjusted);
}

int64_t hdr_next_non_equivalent_value(const qv_histogram_counts_t *h, int64_t value) {
  return hdr_lowest_equivalent_value(h, value) + hdr_size_of_equivalent_value_range(h, value);
}

// Midpoint of the slot, used by the mean and deviation to stand for all its values: a slot from
// 5000 of width 4 gives 5002, and a slot of width 1 gives its own value.
int64_t hdr_median_equivalent_value(const qv_histogram_counts_t *h, int64_t value) {
  return hdr_lowest_equivalent_value(h, value) + (hdr_size_of_equivalent_value_range(h, value) >> 1);
}

bool hdr_values_are_equivalent(const qv_histogram_counts_t *h, int64_t a, int64_t b) {
  return hdr_lowest_equivalent_value(h, a) == hdr_lowest_equivalent_value(h, b);
}

// Reports the top of the slot, so a maximum of 5000 in a slot of width 4 comes back as 5003. Zero
// means either nothing recorded or nothing above zero.
int64_t hdr_max(const qv_histogram_counts_t *h) {
  return h->max_value == 0 ? 0 : highest_equivalent(h, h->max_value);
}

// Weights each slot's midpoint by its count, so the result is as exact as the slots are narrow. An
// empty histogram divides zero by zero and yields NaN.
double hdr_mean(const qv_histogram_counts_t *h) {
  qv_histogram_iter_t it;
  hdr_iter_init(&it, h);
  int64_t total = 0;
  while (hdr_iter_next(&it))
    if (it.count != 0) total += it.count * hdr_median_equivalent_value(h, it.value);
  return (double)total / (double)h->total_count;
}

double hdr_stddev(const qv_histogram_counts_t *h) {
  const double mean = hdr_mean(h);
  double deviations = 0.0;
  qv_histogram_iter_t it;
  hdr_iter_init(&it, h);
  while (hdr_iter_next(&it)) {
    if (it.count == 0) continue;
    const double dev = (double)hdr_median_equivalent_value(h, it.value) - mean;
    deviations += dev * dev * (double)it.count;
  }
  return std::sqrt(deviations / (double)h->total_count);
}

// The count that a percentile reaches: at least 1. A NaN percentile counts
// as 0.
static int64_t count_at_percentile(const qv_histogram_counts_t *h, double percentile) {
  const double requested = percentile < 100.0 ? percentile : 100.0;
  // Half the total of 5 gives 2.5 + 0.5 = 3, the third recorded value.
  const int64_t count = to_i64((requested / 100.0) * (double)h->total_count + 0.5);
  // A target of 0 would be met by the first slot even when that slot is empty.
  return count > 0 ? count : 1;
}

int64_t hdr_value_at_percentile(const qv_histogram_counts_t *h, double percentile) {
  const int64_t target = count_at_percentile(h, percentile);
  // The all-values walk, reduced to its running sum.
  int64_t total = 0;
  // With no offset, logical and stored indexes agree, so the array can be read directly without
  // normalizing each index.
  if (h->normalizing_index_offset == 0) {
    for (int32_t i = 0; i < h->counts_len; i++) {
      total += h->counts[i];
      if (total >= target) return highest_equivalent(h, hdr_value_at_index(h, i));
    }
    return 0;
  }
  for (int32_t i = 0; i < h->counts_len; i++) {
    total += hdr_count_at_index(h, i);
    if (total >= target) return highest_equivalent(h, hdr_value_at_index(h, i));
  }
  return 0;
}

int hdr_value_at_percentiles(const qv_histogram_counts_t *h, const double *percentiles, int64_t *values,
                             size_t length) {
  if (percentiles == nullptr || values == nullptr) return kBadArguments;
  // The output array first holds the target counts and each is later overwritten by its value,
  // which saves an allocation. The single forward walk needs percentiles in ascending order: asked
  // for 99 and then 50, both would get the slot found for 99.
  for (size_t i = 0; i < length; i++) values[i] = count_at_percentile(h, percentiles[i]);
  qv_histogram_iter_t it;
  hdr_iter_init(&it, h);
  int64_t total = 0;
  size_t at = 0;
  while (at < length && hdr_iter_next(&it)) {
    total += it.count;
    // Several percentiles may fall in one slot, so all targets already met are answered before
    // moving on.
    while (at < length && total >= values[at]) {
      values[at] = highest_equivalent(h, it.value);
      at++;
    }
  }
  return 0;
}

// Base setup for every walk. The iterator keeps a pointer to the histogram, which must outlive it,
// and a copy of the total, so values recorded during the walk do not move its end.
void hdr_iter_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h) {
  memset(iter, 0, sizeof *iter);
  iter->h = h;
  iter->counts_index = -1;
  iter->total_count = h->total_count;
  iter->step = step_all;
}

void hdr_iter_recorded_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h) {
  hdr_iter_init(iter, h);
  // Must follow hdr_iter_init, which clears the iterator and installs the all-values step.
  iter->step = step_recorded;
}

void hdr_iter_percentile_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h,
                              int32_t ticks_per_half_distance) {
  hdr_iter_init(iter, h);
  iter->specifics.percentiles.seen_last_value = false;
  iter->specifics.percentiles.ticks_per_half_distance = ticks_per_half_distance;
  iter->specifics.percentiles.percentile_to_iterate_to = 0.0;
  iter->specifics.percentiles.percentile = 0.0;
  iter->step = step_percentile;
}

void hdr_iter_linear_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h, int64_t value_units_per_bucket) {
  hdr_iter_init(iter, h);
  auto &l = iter->specifics.linear;
  l.value_units_per_bucket = value_units_per_bucket;
  l.next_value_reporting_level = value_units_per_bucket;
  // Kept beside the level so that step_levels can compare slot starts; the two must be updated
  // together.
  l.next_value_reporting_level_lowest_equivalent = hdr_lowest_equivalent_value(h, value_units_per_bucket);
  iter->step = step_linear;
}

void hdr_iter_log_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h, int64_t value_units_first_bucket,
                       double log_base) {
  hdr_iter_init(iter, h);
  auto &l = iter->specifics.log;
  l.log_base = log_base;
  l.next_value_reporting_level = value_units_first_bucket;
  l.next_value_reporting_level_lowest_equivalent = hdr_lowest_equivalent_value(h, value_units_first_bucket);
  iter->step = step_log;
}

bool hdr_iter_next(qv_histogram_iter_t *iter) { return iter->step(iter); }

int hdr_percentiles_print(const qv_histogram_counts_t *h, FILE *stream, int32_t ticks_per_half_distance,
                          double value_scale, int format) {
  const bool classic = format == 0;
  char line[48];
  // Builds the row format first, because the decimals of the value column depend on the
  // significant figures: 3 gives a classic row starting with %12.3f. Any nonzero format selects
  // the comma-separated form.
  snprintf(line, sizeof line, "%s%d%s", classic ? "%12." : "%.", h->significant_figures,
           classic ? "f %12f %12" PRId64 " %12.2f\n" : "f,%f,%" PRId64 ",%.2f\n");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (classic) {
    if (fprintf(stream, "%12s %12s %12s %12s\n\n", "Value", "Percentile", "TotalCount", "1/(1-Percentile)") < 0)
      return 5;
  } else if (fprintf(stream, "%s,%s,%s,%s\n", "Value", "Percentile", "TotalCount", "1/(1-Percentile)") < 0) {
    return 5;
  }
  qv_histogram_iter_t it;
  hdr_iter_percentile_init(&it, h, ticks_per_half_distance);
  while (hdr_iter_next(&it)) {
    const double percentile = it.specifics.percentiles.percentile / 100.0;
    // The value column is the top of the slot divided by the scale. In the final row the
    // percentile is 1, so the last column divides by zero and prints as infinity.
    if (fprintf(stream, line, (double)it.highest_equivalent_value / value_scale, percentile, it.cumulative_count,
                1.0 / (1.0 - percentile)) < 0)
      return 5;
  }
#pragma GCC diagnostic pop
  // The footer costs three more full walks: one for the mean, and two for the deviation, which
  // works out the mean again.
  if (classic &&
      fprintf(stream,
              "#[Mean    = %12.3f, StdDeviation   = %12.3f]\n#[Max     = %12.3f, Total count    = %12" PRIu64
              "]\n#[Buckets = %12d, SubBuckets     = %12d]\n",
              hdr_mean(h) / value_scale, hdr_stddev(h) / value_scale, (double)hdr_max(h) / value_scale,
              (uint64_t)h->total_count, h->bucket_count, h->sub_bucket_count) < 0)
    return 5;
  return 0;
}

}  // extern "C"
