// Whole-series scoring of the Euclidean pattern detection engine: the
// series and the patterns, read once into Arrays by the engine, are copied
// into plain arrays (times, values, and which values are present), and
// every full window is scored against every pattern in one pass. Each score
// takes the operations of the engine's score function in the same order, so
// that it is the same float to the last bit; the windows are those of the
// engine's computeScores (a TimeWindow of the longest pattern span).
#include <cmath>
#include <cstdlib>

#include "foundation/general_paths.h"
#include "lib/core/native.h"
#include "lib/patterns/series_points.h"
#include "qv/array.h"
#include "qv/core_types.h"
#include "qv/util_gaussian.h"

namespace {

// Argument positions of euclidean_scores.
enum : uint32_t {
  kTimes = 0,
  kValues,
  kSpan,
  kFrom,
  kTo,
  kPatternTimes,
  kPatternValues,
  kPatternEnds,
  kNormalisation,
  kStd,
  kFirsts,
  kBests,
  kScores,
};

// The matching normalisations as the engine passes them.
enum : int64_t { kUnset = 0, kAsIs = 1, kShift = 2, kScaling = 3, kShiftAndScaling = 4 };

constexpr const char kWho[] = "euclidean_scores: ";

// The statistics of util's Gaussian, added to as Gaussian.add does.
struct gauss_t {
  int64_t count = 0;
  double sum = 0.0, sum_sq = 0.0, min = 0.0, max = 0.0;
};

void gauss_add(gauss_t *g, double value) {
  if (value != value) return;
  if (g->count == 0) {
    g->min = value;
    g->max = value;
  } else {
    g->max = value > g->max ? value : g->max;
    g->min = value < g->min ? value : g->min;
  }
  g->count++;
  g->sum = value + g->sum;
  g->sum_sq = std::fma(value, value, g->sum_sq);
}

// avg() ?? 0.0 and std() ?? 0.0 of a Gaussian.
double gauss_avg(const gauss_t &g) { return g.count == 0 ? 0.0 : qv_util_gaussian__avg(g.count, g.sum); }
double gauss_std(const gauss_t &g) {
  return g.count == 0 ? 0.0 : qv_util_gaussian__std(g.count, g.sum, g.sum_sq, g.min, g.max);
}

gauss_t gauss_of(const qv_pattern_points_t &p, uint32_t from, uint32_t to) {
  gauss_t g;
  for (uint32_t i = from; i < to; i++) {
    if (p.present[i]) gauss_add(&g, p.values[i]);
  }
  return g;
}

// extrapolateSeries: the value of the series at `t`, interpolated linearly
// between the points around it; false when it is null.
bool value_at(const qv_pattern_points_t &s, int64_t t, int64_t f, double *out) {
  if (f < 0) return false;
  if (s.times[f] == t || f + 1 == (int64_t)s.n) {
    *out = s.values[f];
    return s.present[f] != 0;
  }
  const int64_t g = f + 1;
  if (!s.present[f]) {
    *out = s.values[g];
    return s.present[g] != 0;
  }
  if (!s.present[g]) {
    *out = s.values[f];
    return true;
  }
  const double before = (double)qv_pattern__wrap_sub(t, s.times[f]);
  const double after = (double)qv_pattern__wrap_sub(s.times[g], t);
  *out = (after * s.values[f] + before * s.values[g]) / (before + after);
  return true;
}

// One pattern: its points and statistics.
struct pattern_t {
  uint32_t from, to;  // its points in the pattern arrays
  double avg, std;
  bool regular;  // its points lie on the steps of a regular series
};

struct job_t {
  const qv_pattern_points_t *series;
  const qv_pattern_points_t *points;  // every pattern's points, one after the other
  const pattern_t *patterns;
  uint32_t count;
  int64_t normalisation;
  double std;
  bool nulls;  // whether the series has null values
};

// The terms of a score that depend on the window alone.
struct terms_t {
  double pattern_avg, pattern_std, window_avg, window_std;
};

terms_t terms_of(const job_t &j, const pattern_t &p, const gauss_t &wg) {
  terms_t t{0.0, 0.0, 0.0, 0.0};
  if (j.normalisation == kAsIs) return t;
  t.pattern_avg = p.avg;
  t.pattern_std = p.std;
  t.window_avg = gauss_avg(wg);
  t.window_std = gauss_std(wg);
  if (t.pattern_std == 0.0) {
    t.pattern_std = t.window_std;
    if (t.pattern_std == 0.0) t.pattern_std = 1.0;
  }
  if (t.window_std == 0.0) t.window_std = t.pattern_std;
  return t;
}

// The engine's score of pattern `p` for the window of points [first, last]
// (window statistics `wg`), operation for operation.
double score(const job_t &j, const pattern_t &p, uint32_t first, const gauss_t &wg) {
  const qv_pattern_points_t &s = *j.series;
  const qv_pattern_points_t &pp = *j.points;
  const terms_t terms = terms_of(j, p, wg);
  const double pattern_avg = terms.pattern_avg, pattern_std = terms.pattern_std;
  const double window_avg = terms.window_avg, window_std = terms.window_std;
  double std = j.std;
  if (!(std > 0.0)) std = 1.0;
  const bool scaled = j.normalisation == kScaling || j.normalisation == kShiftAndScaling;
  double sum = 0.0;
  const int64_t pattern_first = pp.times[p.from];
  const int64_t window_first = s.times[first];
  int64_t f = first;
  for (uint32_t q = p.from; q < p.to; q++) {
    const int64_t t = qv_pattern__wrap_add(window_first, qv_pattern__wrap_sub(pp.times[q], pattern_first));
    f = qv_pattern_points__at_or_before(s, t, f);
    double wv;
    if (!value_at(s, t, f, &wv)) {
      if (scaled)
        sum = sum + 1.0;
      else
        sum = sum + std * std;
      continue;
    }
    const double pv = pp.values[q];
    double d = pv - wv;
    if (j.normalisation == kShift) {
      d = (pv - pattern_avg) - (wv - window_avg);
    } else if (j.normalisation == kScaling) {
      d = pv / pattern_std - wv / window_std;
    } else if (j.normalisation == kShiftAndScaling) {
      d = (pv - pattern_avg) / pattern_std - (wv - window_avg) / window_std;
    }
    sum = sum + d * d;
  }
  const double points = (double)(p.to - p.from);
  if (scaled) return 1.0 - std::sqrt(sum) / points;
  return 1.0 - std::sqrt(sum) / (std * points);
}

// The score of W windows at once when a pattern's points fall on the
// series' own points from each window's first one on: the value under
// pattern point q is the series value at first + q. Each window keeps its
// own sum, taken in the same order as score takes it.
template <int N, int W>
void regular_scores(const job_t &j, const pattern_t &p, const uint32_t *firsts, const gauss_t *wgs, double *out) {
  const qv_pattern_points_t &s = *j.series;
  const double *pv = j.points->values + p.from;
  const uint32_t count = p.to - p.from;
  double std = j.std;
  if (!(std > 0.0)) std = 1.0;
  constexpr bool scaled = N == kScaling || N == kShiftAndScaling;
  const double missing = scaled ? 1.0 : std * std;
  terms_t t[W];
  const double *wv[W];
  const uint8_t *present[W];
  double sum[W];
  for (int w = 0; w < W; w++) {
    t[w] = terms_of(j, p, wgs[w]);
    wv[w] = s.values + firsts[w];
    present[w] = s.present + firsts[w];
    sum[w] = 0.0;
  }
  for (uint32_t q = 0; q < count; q++) {
    const double pq = pv[q];
    for (int w = 0; w < W; w++) {
      if (j.nulls && !present[w][q]) {
        sum[w] = sum[w] + missing;
        continue;
      }
      const double v = wv[w][q];
      double d;
      if (N == kShift) {
        d = (pq - t[w].pattern_avg) - (v - t[w].window_avg);
      } else if (N == kScaling) {
        d = pq / t[w].pattern_std - v / t[w].window_std;
      } else if (N == kShiftAndScaling) {
        d = (pq - t[w].pattern_avg) / t[w].pattern_std - (v - t[w].window_avg) / t[w].window_std;
      } else {
        d = pq - v;
      }
      sum[w] = sum[w] + d * d;
    }
  }
  const double points = (double)count;
  for (int w = 0; w < W; w++) out[w] = scaled ? 1.0 - std::sqrt(sum[w]) / points : 1.0 - std::sqrt(sum[w]) / (std * points);
}

template <int W>
void regular_by_normalisation(const job_t &j, const pattern_t &p, const uint32_t *firsts, const gauss_t *wgs,
                              double *out) {
  switch (j.normalisation) {
    case kShift:
      return regular_scores<kShift, W>(j, p, firsts, wgs, out);
    case kScaling:
      return regular_scores<kScaling, W>(j, p, firsts, wgs, out);
    case kShiftAndScaling:
      return regular_scores<kShiftAndScaling, W>(j, p, firsts, wgs, out);
    default:
      return regular_scores<kAsIs, W>(j, p, firsts, wgs, out);
  }
}

// Whether pattern p's offsets are the steps of a series whose points are
// all `step` apart.
bool on_steps(const qv_pattern_points_t &pp, uint32_t from, uint32_t to, int64_t step) {
  for (uint32_t q = from; q < to; q++) {
    if (qv_pattern__wrap_sub(pp.times[q], pp.times[from]) != (int64_t)((uint64_t)step * (uint64_t)(q - from))) return false;
  }
  return true;
}

// The step of a series whose points are all the same time apart (at least
// two points), else 0.
int64_t regular_step(const qv_pattern_points_t &s) {
  if (s.n < 2) return 0;
  const int64_t step = qv_pattern__wrap_sub(s.times[1], s.times[0]);
  for (uint32_t i = 2; i < s.n; i++) {
    if (qv_pattern__wrap_sub(s.times[i], s.times[i - 1]) != step) return 0;
  }
  return step;
}

const qv_core_array_t *array_arg(const qv_machine_t *m, uint32_t i) {
  return reinterpret_cast<const qv_core_array_t *>(
      qv_native__object_of(qv_native__arg(m, i), qv_native__arg_tag(m, i), qv_core_Array));
}

void fail_memory(qv_machine_t *m) {
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kWho);
  qv_native__msg(m, "out of memory");
}

// Scores the windows of a batch against every pattern and appends, for
// each, its first time, best pattern and best score; false when a result
// cannot be appended.
constexpr int kBatch = 4;

bool score_batch(qv_machine_t *m, const job_t &j, const uint32_t *firsts, const gauss_t *wgs, int count,
                 qv_object_t *out_firsts, qv_object_t *bests, qv_object_t *scores) {
  const qv_pattern_points_t &s = *j.series;
  int64_t best[kBatch];
  double best_score[kBatch];
  for (int w = 0; w < count; w++) {
    best[w] = -1;
    best_score[w] = 0.0;
  }
  for (uint32_t k = 0; k < j.count; k++) {
    const pattern_t &p = j.patterns[k];
    double sc[kBatch];
    const uint32_t points = p.to - p.from;
    int w = 0;
    if (p.regular && count == kBatch && firsts[kBatch - 1] + points <= s.n) {
      regular_by_normalisation<kBatch>(j, p, firsts, wgs, sc);
      w = kBatch;
    }
    for (; w < count; w++) {
      if (p.regular && firsts[w] + points <= s.n)
        regular_by_normalisation<1>(j, p, firsts + w, wgs + w, sc + w);
      else
        sc[w] = score(j, p, firsts[w], wgs[w]);
    }
    for (w = 0; w < count; w++) {
      if (best[w] < 0 || sc[w] > best_score[w]) {
        best[w] = k;
        best_score[w] = sc[w];
      }
    }
  }
  for (int w = 0; w < count; w++) {
    if (best[w] < 0) continue;
    if (!qv_core_array__add_slot(out_firsts, (uint64_t)s.times[firsts[w]], QV_TIME, m) ||
        !qv_core_array__add_slot(bests, (uint64_t)best[w], QV_INT, m) ||
        !qv_core_array__add_slot(scores, qv_native__bits_of(best_score[w]), QV_FLOAT, m)) {
      fail_memory(m);
      return false;
    }
  }
  return true;
}

// Scores the windows ending at points [from, to), in order.
bool scan(qv_machine_t *m, const job_t &j, int64_t span, uint32_t from, uint32_t to, qv_object_t *firsts,
          qv_object_t *bests, qv_object_t *scores) {
  const qv_pattern_points_t &s = *j.series;
  qv_pattern_windows_t walk = qv_pattern_windows__start(&s, span);
  uint32_t batch[kBatch];
  gauss_t wgs[kBatch];
  int count = 0;
  uint32_t first, last;
  while (qv_pattern_windows__next(&walk, to, &first, &last)) {
    if (last < from) continue;
    batch[count] = first;
    wgs[count] = j.normalisation != kAsIs ? gauss_of(s, first, last + 1) : gauss_t{};
    if (++count == kBatch) {
      if (!score_batch(m, j, batch, wgs, count, firsts, bests, scores)) return false;
      count = 0;
    }
  }
  return count == 0 || score_batch(m, j, batch, wgs, count, firsts, bests, scores);
}

}  // namespace

extern "C" {

// euclidean_scores(times, values, span, from, to, pattern_times,
// pattern_values, pattern_ends, normalisation, std, firsts, bests, scores):
// true when the windows were scored; false, nothing appended, when the
// values are not all numbers (or the general paths are chosen), so that the
// engine scores window by window.
void qv_pattern_detectors__euclidean_scores(qv_machine_t *m) {
  const qv_core_array_t *times = array_arg(m, kTimes);
  const qv_core_array_t *values = array_arg(m, kValues);
  const qv_core_array_t *pattern_times = array_arg(m, kPatternTimes);
  const qv_core_array_t *pattern_values = array_arg(m, kPatternValues);
  const qv_core_array_t *ends = array_arg(m, kPatternEnds);
  qv_object_t *firsts = reinterpret_cast<qv_object_t *>(const_cast<qv_core_array_t *>(array_arg(m, kFirsts)));
  qv_object_t *bests = reinterpret_cast<qv_object_t *>(const_cast<qv_core_array_t *>(array_arg(m, kBests)));
  qv_object_t *scores = reinterpret_cast<qv_object_t *>(const_cast<qv_core_array_t *>(array_arg(m, kScores)));
  if (times == nullptr || values == nullptr || pattern_times == nullptr || pattern_values == nullptr ||
      ends == nullptr || firsts == nullptr || bests == nullptr || scores == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kWho);
    qv_native__msg(m, "the series, the patterns and the results must be Arrays");
    return;
  }
#if defined(QV_TEST_BUILD)
  if (qv_general_paths) return qv_native__result_bool(m, false);
#endif
  const int64_t span = (int64_t)qv_native__arg(m, kSpan);
  int64_t from = qv_native__arg_i64(m, kFrom);
  int64_t to = qv_native__arg_i64(m, kTo);
  if (from < 0) from = 0;
  if (to > (int64_t)times->size) to = times->size;

  qv_pattern_points_t series, points;
  pattern_t *patterns = nullptr;
  bool done = false;
  bool handled = false;
  qv_pattern_read_t r = qv_pattern_points__read(times, values, &series);
  if (r == QV_PATTERN_READ) r = qv_pattern_points__read(pattern_times, pattern_values, &points);
  if (r == QV_PATTERN_READ && ends->size > 0) {
    patterns = static_cast<pattern_t *>(malloc(ends->size * sizeof(pattern_t)));
    if (patterns == nullptr) r = QV_PATTERN_NO_MEMORY;
  }
  const int64_t step = r == QV_PATTERN_READ ? regular_step(series) : 0;
  if (r == QV_PATTERN_READ) {
    uint32_t start = 0;
    for (uint32_t k = 0; k < ends->size && r == QV_PATTERN_READ; k++) {
      const qv_core_array_cell_t &e = ends->cells[k];
      // A pattern is never empty; one with a null value is left to the
      // engine's own scoring, which reports it.
      if (e.tag != QV_INT || (int64_t)e.payload <= (int64_t)start || (int64_t)e.payload > (int64_t)points.n) {
        r = QV_PATTERN_NOT_NUMBERS;
        break;
      }
      const uint32_t end = (uint32_t)e.payload;
      for (uint32_t q = start; q < end; q++) {
        if (!points.present[q]) r = QV_PATTERN_NOT_NUMBERS;
      }
      const gauss_t g = gauss_of(points, start, end);
      patterns[k] = pattern_t{start, end, gauss_avg(g), gauss_std(g), step != 0 && on_steps(points, start, end, step)};
      start = end;
    }
    if (r == QV_PATTERN_READ && start != points.n) r = QV_PATTERN_NOT_NUMBERS;
  }
  if (r == QV_PATTERN_NO_MEMORY) {
    fail_memory(m);
  } else if (r == QV_PATTERN_READ) {
    handled = true;
    bool nulls = false;
    for (uint32_t i = 0; i < series.n; i++) nulls = nulls || !series.present[i];
    const job_t job{&series, &points, patterns, ends->size, qv_native__arg_i64(m, kNormalisation),
                    qv_native__arg_f64(m, kStd), nulls};
    done = from >= to || scan(m, job, span, (uint32_t)from, (uint32_t)to, firsts, bests, scores);
  }
  free(patterns);
  qv_pattern_points__free(&series);
  qv_pattern_points__free(&points);
  if (r == QV_PATTERN_NOT_NUMBERS) return qv_native__result_bool(m, false);
  if (handled && done) qv_native__result_bool(m, true);
}

}  // extern "C"
