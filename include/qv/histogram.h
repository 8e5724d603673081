/* The counts record of the histograms: non-negative 64-bit values counted
   with a fixed relative precision over a wide range (a high dynamic range
   histogram). Buckets double in width, each is cut into sub-buckets, and a
   value is held to the configured number of significant decimal digits.
   HistogramFloat and HistogramInt embed one record and count bucket indexes
   in it; native libraries may use the same operations. */
#ifndef QV_HISTOGRAM_H
#define QV_HISTOGRAM_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Saved as its first twelve fields, raw little-endian (64 bytes), then the
   counters; the counts pointer is not saved. */
typedef struct qv_histogram_counts {
  int32_t unit_magnitude;
  int32_t significant_figures;
  int32_t sub_bucket_half_count_magnitude;
  int32_t sub_bucket_half_count;
  int64_t sub_bucket_mask;
  int32_t sub_bucket_count;
  int32_t bucket_count;
  int64_t min_value; /* smallest non-zero value recorded; INT64_MAX while none */
  int64_t max_value; /* 0 while none */
  int32_t normalizing_index_offset;
  int32_t counts_len;
  int64_t total_count;
  int64_t *counts; /* counts_len counters, from the counted allocator */
} qv_histogram_counts_t;

#define QV_HISTOGRAM_COUNTS_SAVED_BYTES 64u

typedef struct qv_histogram_bucket_config {
  int64_t lowest_discernible_value;
  int64_t highest_trackable_value;
  int64_t unit_magnitude;
  int64_t significant_figures;
  int32_t sub_bucket_half_count_magnitude;
  int32_t sub_bucket_half_count;
  int64_t sub_bucket_mask;
  int32_t sub_bucket_count;
  int32_t bucket_count;
  int32_t counts_len;
} qv_histogram_bucket_config_t;

struct qv_histogram_iter;
typedef bool qv_histogram_iter_step_t(struct qv_histogram_iter *iter);

typedef struct qv_histogram_iter {
  const qv_histogram_counts_t *h;
  int32_t counts_index; /* -1 before the first step */
  int64_t total_count;  /* snapshot taken at init */
  int64_t count;
  int64_t cumulative_count;
  int64_t value;
  int64_t highest_equivalent_value;
  int64_t lowest_equivalent_value;
  int64_t median_equivalent_value;
  int64_t value_iterated_from;
  int64_t value_iterated_to;
  union {
    struct {
      bool seen_last_value;
      int32_t ticks_per_half_distance;
      double percentile_to_iterate_to;
      double percentile;
    } percentiles;
    struct {
      int64_t count_added_in_this_iteration_step;
    } recorded;
    struct {
      int64_t value_units_per_bucket;
      int64_t count_added_in_this_iteration_step;
      int64_t next_value_reporting_level;
      int64_t next_value_reporting_level_lowest_equivalent;
    } linear;
    struct {
      double log_base;
      int64_t count_added_in_this_iteration_step;
      int64_t next_value_reporting_level;
      int64_t next_value_reporting_level_lowest_equivalent;
    } log;
  } specifics;
  qv_histogram_iter_step_t *step;
} qv_histogram_iter_t;

/* 0, or 22 for bad arguments. */
int hdr_calculate_bucket_config(int64_t lowest, int64_t highest, int32_t significant_figures,
                                qv_histogram_bucket_config_t *cfg);
/* Fills `h` and allocates its zeroed counts (counted). 0, or 22 for bad
   arguments, or 12 when the counts cannot be allocated; `h` is untouched on
   failure. */
int hdr_init(int64_t lowest, int64_t highest, int32_t significant_figures, qv_histogram_counts_t *h);
/* Fills the record from a configuration; the caller supplies the counts. */
void hdr_init_preallocated(qv_histogram_counts_t *h, const qv_histogram_bucket_config_t *cfg);
/* Gives back the counts array (counts_len counters) and clears the pointer. */
void qv_histogram_counts__free(qv_histogram_counts_t *h);

bool hdr_record_values(qv_histogram_counts_t *h, int64_t value, int64_t count);
int32_t counts_index_for(const qv_histogram_counts_t *h, int64_t value);
int64_t hdr_count_at_value(const qv_histogram_counts_t *h, int64_t value);
int64_t hdr_count_at_index(const qv_histogram_counts_t *h, int32_t index);
int64_t hdr_value_at_index(const qv_histogram_counts_t *h, int32_t index);
int64_t hdr_lowest_equivalent_value(const qv_histogram_counts_t *h, int64_t value);
int64_t hdr_size_of_equivalent_value_range(const qv_histogram_counts_t *h, int64_t value);
int64_t hdr_next_non_equivalent_value(const qv_histogram_counts_t *h, int64_t value);
int64_t hdr_median_equivalent_value(const qv_histogram_counts_t *h, int64_t value);
bool hdr_values_are_equivalent(const qv_histogram_counts_t *h, int64_t a, int64_t b);
int64_t hdr_max(const qv_histogram_counts_t *h);
double hdr_mean(const qv_histogram_counts_t *h);
double hdr_stddev(const qv_histogram_counts_t *h);
int64_t hdr_value_at_percentile(const qv_histogram_counts_t *h, double percentile);
/* 0, or 22 when an array is absent. */
int hdr_value_at_percentiles(const qv_histogram_counts_t *h, const double *percentiles, int64_t *values,
                             size_t length);

void hdr_iter_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h);
void hdr_iter_recorded_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h);
void hdr_iter_percentile_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h,
                              int32_t ticks_per_half_distance);
void hdr_iter_linear_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h, int64_t value_units_per_bucket);
void hdr_iter_log_init(qv_histogram_iter_t *iter, const qv_histogram_counts_t *h, int64_t value_units_first_bucket,
                       double log_base);
bool hdr_iter_next(qv_histogram_iter_t *iter);

/* format 0 classic, 1 comma-separated. 0, or 5 when a write fails. */
int hdr_percentiles_print(const qv_histogram_counts_t *h, FILE *stream, int32_t ticks_per_half_distance,
                          double value_scale, int format);

/* ---- HistogramFloat and HistogramInt ---- */

typedef struct qv_util_histogram_float {
  qv_object_t header;
  double seen_min;
  double seen_max;
  double lo;
  double hi;
  int64_t size;
  int64_t nb_null;
  int64_t resolution;
  double sum;
  double sumsq;
  qv_histogram_counts_t counts;
} qv_util_histogram_float_t;

typedef struct qv_util_histogram_int {
  qv_object_t header;
  int64_t seen_min;
  int64_t seen_max;
  int64_t lo;
  int64_t hi;
  int64_t size;
  int64_t nb_null;
  int64_t resolution;
  double sum;
  double sumsq;
  qv_histogram_counts_t counts;
} qv_util_histogram_int_t;

/* Bytes of a saved histogram before its counters. */
#define QV_HISTOGRAM_SAVED_FIXED_BYTES 136u

extern const char *ERROR_HISTOGRAM_MIN_MAX;
extern const char *ERROR_HISTOGRAM_PERCENTILE;
extern const char *ERROR_HISTOGRAM_FAILED;

#ifdef __cplusplus
}
#endif

#endif
