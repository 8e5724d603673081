// Whole-series scoring of the SAX pattern detection engine: every window of
// computeScores gets its fingerprint once (its piecewise aggregate
// approximation turned into letters, as the engine's paa and sax give it),
// and is scored against each pattern's fingerprint through the engine's
// lookup table, with the operations of the engine's score in the same order.
#include <cstdlib>

#include "foundation/general_paths.h"
#include "lib/core/native.h"
#include "lib/patterns/series_points.h"
#include "qv/array.h"
#include "qv/core_types.h"

namespace {

// Argument positions of sax_scores.
enum : uint32_t {
  kTimes = 0,
  kValues,
  kSpan,
  kFrom,
  kTo,
  kBoundaries,
  kTable,
  kLetters,
  kPatterns,
  kLength,
  kMaxDistance,
  kFirsts,
  kBests,
  kScores,
};

constexpr const char kWho[] = "sax_scores: ";

struct job_t {
  const qv_pattern_points_t *series;
  const double *boundaries;  // the alphabet's boundaries
  uint32_t letters;          // the alphabet's size
  const double *table;       // distance of letter i0 to letter i1 at i0 * letters + i1
  const int64_t *prints;     // pattern k's letters at k * length
  uint32_t patterns;
  int64_t length;  // fingerprint_length
  double max_distance;
};

// The letter of a value: that of the last boundary not greater than it, the
// first one below every boundary.
uint32_t letter_of(const job_t &j, double value) {
  uint32_t letter = 0;
  for (uint32_t i = 0; i < j.letters; i++) {
    if (j.boundaries[i] <= value) letter = i;
  }
  return letter;
}

// paa's value of a segment without points: the series' value at `lower`,
// else the nearest non-null one walking backwards from there, then
// forwards. False when the series has none.
bool resolved_near(const qv_pattern_points_t &s, int64_t lower, double *out) {
  const int64_t f = qv_pattern_points__at_or_before(s, lower, -1);
  if (f >= 0 && s.present[f]) {
    *out = s.values[f];
    return true;
  }
  for (int64_t k = (f >= 0 && s.times[f] == lower) ? f - 1 : f; k >= 0; k--) {
    if (s.present[k]) {
      *out = s.values[k];
      return true;
    }
  }
  for (int64_t k = f + 1; k < (int64_t)s.n; k++) {
    if (s.present[k]) {
      *out = s.values[k];
      return true;
    }
  }
  return false;
}

// The window's fingerprint, points [first, last] of the series, into
// `print` (length letters): the mean of each of `length` equal segments of
// its span, its last value added to the segments that end at its last time.
// False when a segment has no value at all (the series has none).
bool fingerprint(const job_t &j, uint32_t first, uint32_t last, uint32_t *print) {
  const qv_pattern_points_t &s = *j.series;
  const int64_t F = s.times[first];
  const int64_t L = s.times[last];
  const int64_t T = L - F;
  const int64_t m = j.length;
  uint32_t next = first;
  for (int64_t i = 0; i < m; i++) {
    const int64_t upper = F + T * (i + 1) / m;
    double sum = 0.0;
    int64_t count = 0;
    // The points before `upper` not taken by an earlier segment: those of
    // [lower, upper).
    for (; next <= last && s.times[next] < upper; next++) {
      if (!s.present[next]) continue;
      sum = sum + s.values[next];
      count++;
    }
    if (upper == L && s.present[last]) {
      sum = sum + s.values[last];
      count++;
    }
    double value;
    if (count > 0) {
      value = sum / (double)count;
    } else {
      const int64_t lower = i == 0 ? F : F + T * i / m;
      if (!resolved_near(s, lower, &value)) return false;
    }
    print[i] = letter_of(j, value);
  }
  return true;
}

double score(const job_t &j, uint32_t k, const uint32_t *print) {
  const int64_t *pattern = j.prints + (int64_t)k * j.length;
  double distance = 0.0;
  for (int64_t i = 0; i < j.length; i++) {
    distance = distance + j.table[(uint64_t)pattern[i] * j.letters + print[i]];
  }
  if (j.max_distance == 0.0) return 1.0;
  return 1.0 - distance / j.max_distance;
}

const qv_core_array_t *array_arg(const qv_machine_t *m, uint32_t i) {
  return reinterpret_cast<const qv_core_array_t *>(
      qv_native__object_of(qv_native__arg(m, i), qv_native__arg_tag(m, i), qv_core_Array));
}

void fail_memory(qv_machine_t *m) {
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kWho);
  qv_native__msg(m, "out of memory");
}

// Copies the float cells of `a` (false when one is not a float).
bool floats_of(const qv_core_array_t *a, double *out) {
  for (uint32_t i = 0; i < a->size; i++) {
    if (a->cells[i].tag != QV_FLOAT) return false;
    out[i] = qv_native__f64_of(a->cells[i].payload);
  }
  return true;
}

enum check_t { kChecked = 0, kNotHandled = 1, kNoMemory = 2 };

// Scores the windows ending at points [from, to) and appends their first
// times, best patterns and best scores; false when a result cannot be
// appended or room for a fingerprint cannot be had.
bool scan(qv_machine_t *m, const job_t &j, int64_t span, uint32_t from, uint32_t to, qv_object_t *firsts,
          qv_object_t *bests, qv_object_t *scores) {
  const qv_pattern_points_t &s = *j.series;
  uint32_t *print = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * (size_t)(j.length > 0 ? j.length : 1)));
  if (print == nullptr) {
    fail_memory(m);
    return false;
  }
  qv_pattern_windows_t walk = qv_pattern_windows__start(&s, span);
  uint32_t first, last;
  bool ok = true;
  while (ok && qv_pattern_windows__next(&walk, to, &first, &last)) {
    if (last < from || j.patterns == 0) continue;
    fingerprint(j, first, last, print);
    int64_t best = -1;
    double best_score = 0.0;
    for (uint32_t k = 0; k < j.patterns; k++) {
      const double sc = score(j, k, print);
      if (best < 0 || sc > best_score) {
        best = k;
        best_score = sc;
      }
    }
    ok = qv_core_array__add_slot(firsts, (uint64_t)s.times[first], QV_TIME, m) &&
         qv_core_array__add_slot(bests, (uint64_t)best, QV_INT, m) &&
         qv_core_array__add_slot(scores, qv_native__bits_of(best_score), QV_FLOAT, m);
    if (!ok) fail_memory(m);
  }
  free(print);
  return ok;
}

}  // namespace

extern "C" {

// sax_scores(times, values, span, from, to, boundaries, table, letters,
// patterns, length, max_distance, firsts, bests, scores): true when the
// windows were scored; false, nothing appended, when a value is not a
// number, the series has no value, the table or the patterns' letters do
// not fit the alphabet (or the general paths are chosen), so that the
// engine scores window by window.
void qv_pattern_detectors__sax_scores(qv_machine_t *m) {
  const qv_core_array_t *times = array_arg(m, kTimes);
  const qv_core_array_t *values = array_arg(m, kValues);
  const qv_core_array_t *boundaries = array_arg(m, kBoundaries);
  const qv_core_array_t *table = array_arg(m, kTable);
  const qv_core_array_t *letters = array_arg(m, kLetters);
  const qv_core_array_t *first_times = array_arg(m, kFirsts);
  const qv_core_array_t *best_patterns = array_arg(m, kBests);
  const qv_core_array_t *best_scores = array_arg(m, kScores);
  if (times == nullptr || values == nullptr || boundaries == nullptr || table == nullptr || letters == nullptr ||
      first_times == nullptr || best_patterns == nullptr || best_scores == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kWho);
    qv_native__msg(m, "the series, the alphabet, the patterns and the results must be Arrays");
    return;
  }
  qv_object_t *firsts = const_cast<qv_object_t *>(&first_times->header);
  qv_object_t *bests = const_cast<qv_object_t *>(&best_patterns->header);
  qv_object_t *scores = const_cast<qv_object_t *>(&best_scores->header);
#if defined(QV_TEST_BUILD)
  if (qv_general_paths) return qv_native__result_bool(m, false);
#endif
  const int64_t span = (int64_t)qv_native__arg(m, kSpan);
  int64_t from = qv_native__arg_i64(m, kFrom);
  int64_t to = qv_native__arg_i64(m, kTo);
  if (from < 0) from = 0;
  if (to > (int64_t)times->size) to = times->size;
  const int64_t patterns = qv_native__arg_i64(m, kPatterns);
  const int64_t length = qv_native__arg_i64(m, kLength);
  const uint32_t a = boundaries->size;

  qv_pattern_points_t series;
  double *bounds = nullptr;
  double *distances = nullptr;
  int64_t *prints = nullptr;
  check_t c = kChecked;
  qv_pattern_read_t r = qv_pattern_points__read(times, values, &series);
  if (r == QV_PATTERN_NO_MEMORY) c = kNoMemory;
  if (r == QV_PATTERN_NOT_NUMBERS || a == 0 || table->size != (uint64_t)a * a || patterns < 0 ||
      (length > 0 && (uint64_t)letters->size != (uint64_t)patterns * (uint64_t)length) ||
      (length <= 0 && letters->size != 0))
    c = kNotHandled;
  if (c == kChecked) {
    bounds = static_cast<double *>(malloc(sizeof(double) * a));
    distances = static_cast<double *>(malloc(sizeof(double) * table->size));
    prints = static_cast<int64_t *>(malloc(sizeof(int64_t) * (letters->size > 0 ? letters->size : 1)));
    if (bounds == nullptr || distances == nullptr || prints == nullptr) c = kNoMemory;
  }
  if (c == kChecked && (!floats_of(boundaries, bounds) || !floats_of(table, distances))) c = kNotHandled;
  for (uint32_t i = 0; c == kChecked && i < letters->size; i++) {
    const qv_core_array_cell_t &cell = letters->cells[i];
    if (cell.tag != QV_INT || (int64_t)cell.payload < 0 || (int64_t)cell.payload >= (int64_t)a) c = kNotHandled;
    prints[i] = (int64_t)cell.payload;
  }
  // Over a series without any value a segment may have none: the engine's
  // own scoring reports that.
  bool any = false;
  for (uint32_t i = 0; c == kChecked && i < series.n && !any; i++) any = series.present[i] != 0;
  if (c == kChecked && !any && length > 0) c = kNotHandled;

  bool done = false;
  if (c == kChecked) {
    const job_t job{&series, bounds, a, distances, prints, (uint32_t)patterns, length,
                    qv_native__arg_f64(m, kMaxDistance)};
    done = from >= to || scan(m, job, span, (uint32_t)from, (uint32_t)to, firsts, bests, scores);
  } else if (c == kNoMemory) {
    fail_memory(m);
  }
  free(bounds);
  free(distances);
  free(prints);
  qv_pattern_points__free(&series);
  if (c == kNotHandled) return qv_native__result_bool(m, false);
  if (done) qv_native__result_bool(m, true);
}

}  // extern "C"
