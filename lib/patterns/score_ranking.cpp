// Ranking the scores of a scoring before they are kept: the windows'
// first times, best patterns and scores (three Arrays side by side) put in
// the order of the score list's indexes, best score first, so that the list
// is filled from its lowest index up. Windows of one index keep their order,
// so that the later of two windows with the same first time is kept last,
// as when the windows are kept in time order.
#include <cstdlib>
#include <cstring>

#include "lib/core/native.h"
#include "qv/array.h"
#include "qv/core_types.h"

namespace {

constexpr const char kWho[] = "rank_scores: ";

qv_core_array_t *array_arg(const qv_machine_t *m, uint32_t i) {
  return reinterpret_cast<qv_core_array_t *>(
      qv_native__object_of(qv_native__arg(m, i), qv_native__arg_tag(m, i), qv_core_Array));
}

// Whether every score is a float that the score list can rank: above -1
// and at most 1, as normalise_score requires.
bool rankable(const qv_core_array_t *scores) {
  for (uint32_t k = 0; k < scores->size; k++) {
    const qv_core_array_cell_t &c = scores->cells[k];
    if (c.tag != QV_FLOAT) return false;
    const double s = qv_native__f64_of(c.payload);
    if (!(s <= 1.0 && s > -1.0)) return false;
  }
  return true;
}

// normalise_score: the index of a rankable score in the score list.
inline int64_t index_of(double score) { return (int64_t)(-9223372036854775808.0 * score); }

// Puts the cells of `a` in the order `perm`, through `room` (n cells).
void permute(qv_core_array_t *a, const uint32_t *perm, qv_core_array_cell_t *room) {
  const uint32_t n = a->size;
  for (uint32_t k = 0; k < n; k++) room[k] = a->cells[perm[k]];
  memcpy(a->cells, room, sizeof(qv_core_array_cell_t) * n);
}

}  // namespace

extern "C" {

// rank_scores(firsts, bests, scores): sorts the three Arrays together by
// score index, best first, keeping the order of windows of one index; true
// when sorted,
// false, nothing changed, when a score cannot be ranked (the caller then
// keeps them in their order and reports the first one) or the Arrays do
// not hold plain values side by side.
void qv_pattern_detectors__rank_scores(qv_machine_t *m) {
  qv_core_array_t *firsts = array_arg(m, 0);
  qv_core_array_t *bests = array_arg(m, 1);
  qv_core_array_t *scores = array_arg(m, 2);
  if (firsts == nullptr || bests == nullptr || scores == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kWho);
    qv_native__msg(m, "the first times, best patterns and scores must be Arrays");
    return;
  }
  const uint32_t n = scores->size;
  if (firsts->size != n || bests->size != n || !rankable(scores)) return qv_native__result_bool(m, false);
  for (uint32_t k = 0; k < n; k++) {
    if (firsts->cells[k].tag != QV_TIME || bests->cells[k].tag != QV_INT) return qv_native__result_bool(m, false);
  }
  if (n < 2) return qv_native__result_bool(m, true);
  uint32_t *perm = static_cast<uint32_t *>(malloc(2 * sizeof(uint32_t) * (size_t)n));
  qv_core_array_cell_t *room = static_cast<qv_core_array_cell_t *>(malloc(sizeof(qv_core_array_cell_t) * (size_t)n));
  if (perm == nullptr || room == nullptr) {
    free(perm);
    free(room);
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kWho);
    qv_native__msg(m, "out of memory");
    return;
  }
  // The indexes, as int cells, in room while they are sorted.
  for (uint32_t k = 0; k < n; k++) {
    perm[k] = k;
    room[k] = qv_core_array_cell_t{(uint64_t)index_of(qv_native__f64_of(scores->cells[k].payload)), QV_INT, 0};
  }
  qv_core_array__sort_indexes(room, 1, perm, perm + n, n, true);
  permute(firsts, perm, room);
  permute(bests, perm, room);
  permute(scores, perm, room);
  free(perm);
  free(room);
  qv_native__result_bool(m, true);
}

}  // extern "C"
