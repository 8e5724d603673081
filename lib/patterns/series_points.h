// The points of a series as the pattern engines' natives read them: times,
// and values as floats with the null ones marked absent, copied from the two
// Arrays the engine fills from the series; and the windows computeScores
// scores (a TimeWindow of the longest pattern span, walked along the series).
#ifndef QV_LIB_PATTERNS_SERIES_POINTS_H
#define QV_LIB_PATTERNS_SERIES_POINTS_H

#include <cstdint>

#include "qv/array.h"

struct qv_pattern_points_t {
  int64_t *times = nullptr;
  double *values = nullptr;
  uint8_t *present = nullptr;
  uint32_t n = 0;
};

enum qv_pattern_read_t {
  QV_PATTERN_READ = 0,
  QV_PATTERN_NOT_NUMBERS = 1,  // a time that is not a time, a value neither null, float nor int, or sizes that differ
  QV_PATTERN_NO_MEMORY = 2,
};

// Copies the cells of `times` and `values` into `out` (released by
// qv_pattern_points__free whatever the result).
qv_pattern_read_t qv_pattern_points__read(const qv_core_array_t *times, const qv_core_array_t *values,
                                          qv_pattern_points_t *out);
void qv_pattern_points__free(qv_pattern_points_t *p);

// The index of the last point at or before `t`, -1 when there is none;
// `hint` (or -1) is a point at or before the answer when it is not after `t`.
int64_t qv_pattern_points__at_or_before(const qv_pattern_points_t &s, int64_t t, int64_t hint);

inline int64_t qv_pattern__wrap_add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }
inline int64_t qv_pattern__wrap_sub(int64_t a, int64_t b) { return (int64_t)((uint64_t)a - (uint64_t)b); }

// The windows of computeScores, in order: one ends at every point from the
// first at which the TimeWindow is full, and starts at its first point not
// older than the span (the TimeWindow's eviction).
struct qv_pattern_windows_t {
  const qv_pattern_points_t *s;
  int64_t span;
  uint32_t i;      // the next point to add
  uint32_t first;  // the window's first point
  bool full;
};

qv_pattern_windows_t qv_pattern_windows__start(const qv_pattern_points_t *s, int64_t span);
// Adds points up to the next full window that ends before `to`: true with
// its first and last points, false when there is none.
bool qv_pattern_windows__next(qv_pattern_windows_t *w, uint32_t to, uint32_t *first, uint32_t *last);

#endif
