// Reading a series into plain arrays, finding points by time, and walking
// the windows of computeScores, for the pattern engines' natives.
#include "lib/patterns/series_points.h"

#include <cstdlib>

#include "lib/core/native.h"

namespace {

// t - span held to the time range, as the TimeWindow evicts.
int64_t minus(int64_t t, int64_t span) {
  int64_t r;
  // The subtraction can only overflow downwards for a positive span and upwards for a negative
  // one, so the sign of span picks the limit.
  if (__builtin_sub_overflow(t, span, &r)) return span > 0 ? INT64_MIN : INT64_MAX;
  return r;
}

}  // namespace

qv_pattern_read_t qv_pattern_points__read(const qv_core_array_t *times, const qv_core_array_t *values,
                                          qv_pattern_points_t *out) {
  if (times->size != values->size) return QV_PATTERN_NOT_NUMBERS;
  const uint32_t n = times->size;
  // malloc(0) may return null, which would pass for a lack of memory on an empty series.
  const size_t cells = n > 0 ? n : 1;
  out->times = static_cast<int64_t *>(malloc(cells * sizeof(int64_t)));
  out->values = static_cast<double *>(malloc(cells * sizeof(double)));
  out->present = static_cast<uint8_t *>(malloc(cells));
  if (out->times == nullptr || out->values == nullptr || out->present == nullptr) return QV_PATTERN_NO_MEMORY;
  out->n = n;
  for (uint32_t i = 0; i < n; i++) {
    const qv_core_array_cell_t &t = times->cells[i];
    const qv_core_array_cell_t &v = values->cells[i];
    if (t.tag != QV_TIME) return QV_PATTERN_NOT_NUMBERS;
    out->times[i] = (int64_t)t.payload;
    out->present[i] = 1;
    if (v.tag == QV_FLOAT) {
      out->values[i] = qv_native__f64_of(v.payload);
    } else if (v.tag == QV_INT) {
      out->values[i] = (double)(int64_t)v.payload;
    } else if (v.tag == QV_NULL) {
      // A null keeps its slot, so that index i means the same point in all three arrays; present
      // tells it from a real 0.0.
      out->values[i] = 0.0;
      out->present[i] = 0;
    } else {
      return QV_PATTERN_NOT_NUMBERS;
    }
  }
  return QV_PATTERN_READ;
}

void qv_pattern_points__free(qv_pattern_points_t *p) {
  free(p->times);
  free(p->values);
  free(p->present);
  *p = qv_pattern_points_t{};
}

// Needs times in ascending order. Gives the last of several equal times, and -1 when t is before
// the first point or the series is empty. With times 10, 20, 30, t = 25 and no hint, the search
// ends at lo = 2 and returns 1.
int64_t qv_pattern_points__at_or_before(const qv_pattern_points_t &s, int64_t t, int64_t hint) {
  if (hint < 0 || s.times[hint] > t) {
    int64_t lo = 0, hi = (hint < 0 ? (int64_t)s.n : hint);
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (s.times[mid] <= t)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo - 1;
  }
  int64_t f = hint;
  while (f + 1 < (int64_t)s.n && s.times[f + 1] <= t) f++;
  return f;
}

qv_pattern_windows_t qv_pattern_windows__start(const qv_pattern_points_t *s, int64_t span) {
  return qv_pattern_windows_t{s, span, 0, 0, false};
}

// The walk keeps i, first and full between calls. With times 0, 10, 20, 30 and span 20, full is
// set at i = 2 because 30 - 0 > 20, giving windows [0, 2] and then [1, 3].
bool qv_pattern_windows__next(qv_pattern_windows_t *w, uint32_t to, uint32_t *first, uint32_t *last) {
  const qv_pattern_points_t &s = *w->s;
  while (w->i < to) {
    const uint32_t i = w->i++;
    // Before the point is added: full once the next point would be more
    // than the span after the window's first.
    if (!w->full && i >= 1 && i + 1 < s.n && qv_pattern__wrap_sub(s.times[i + 1], s.times[w->first]) > w->span)
      w->full = true;
    if (i > 0) {
      // A point exactly span before the current one stays in the window, as only earlier times are
      // dropped.
      const int64_t cutoff = minus(s.times[i], w->span);
      while (w->first < i && s.times[w->first] < cutoff) w->first++;
    }
    if (w->full) {
      *first = w->first;
      *last = i;
      return true;
    }
  }
  return false;
}
