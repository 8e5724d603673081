// Conversions between UTC and local wall-clock seconds over the compiled-in
// zone tables (tz_tables.cpp): the entry in force for an instant, local to
// UTC with the daylight-saving gaps and overlaps, the first day of the week.
#include "lib/core/tz_db.h"

namespace {

const qv_dtz_db_t &db = qv_dtz_db;

// An ordinal outside the tables (only corrupt input gives one) reads as UTC.
inline uint32_t checked(uint32_t zone) { return zone < QV_DTZ_ZONES ? zone : QV_DTZ_UTC; }

inline int64_t wrap_add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }
inline int64_t wrap_sub(int64_t a, int64_t b) { return (int64_t)((uint64_t)a - (uint64_t)b); }
inline uint32_t distance(int32_t a, int32_t b) { return (uint32_t)(a > b ? (int64_t)a - b : (int64_t)b - a); }
inline uint64_t span(int64_t a, int64_t b) { return a > b ? (uint64_t)a - (uint64_t)b : (uint64_t)b - (uint64_t)a; }

// The last entry of [first, first + count) whose instant is <= t, or first
// when t lies before all of them. The first probe interpolates between the
// range's ends, which lands on or next to the answer for the regular
// yearly transitions; bisection finishes the search.
uint32_t entry_in_force(const int64_t *instants, uint32_t first, uint32_t count, int64_t t) {
  if (count < 2) return first;
  const uint32_t last = first + count - 1;
  const int64_t step = (instants[last] - instants[first]) / (int64_t)count;
  uint32_t p = first;
  if (t > instants[first] && step > 0) {
    const uint64_t k = ((uint64_t)t - (uint64_t)instants[first]) / (uint64_t)step;
    p = k >= count ? last : first + (uint32_t)k;
  }
  uint32_t lo = first, hi = first + count;
  while (hi - lo > 1) {
    if (t < instants[p])
      hi = p;
    else
      lo = p;
    p = lo + (hi - lo) / 2;
  }
  return lo;
}

inline bool has_recent(uint32_t zone) { return db.recent_first[zone] != QV_DTZ_NO_RECENT; }

inline int32_t full_offset(uint32_t entry) { return db.offsets[db.full_offset_ids[entry]]; }
inline int32_t recent_relative(uint32_t entry) { return db.offsets[db.recent_offset_ids[entry]]; }

inline uint32_t full_entry(uint32_t zone, int64_t t) {
  return entry_in_force(db.full_instants, db.full_first[zone], db.full_count[zone], t);
}
inline uint32_t recent_entry(uint32_t zone, int64_t t) {
  return entry_in_force(db.recent_instants, db.recent_first[zone], db.recent_count[zone], t);
}

int64_t to_local(uint32_t zone, int64_t utc) {
  if (has_recent(zone) && utc > QV_DTZ_CUTOFF && utc >= db.recent_instants[db.recent_first[zone]]) {
    const uint32_t k = recent_entry(zone, utc);
    return wrap_add(utc, (int64_t)db.recent_base[zone] + recent_relative(k));
  }
  return wrap_add(utc, full_offset(full_entry(zone, utc)));
}

int64_t full_guess(uint32_t zone, int64_t local, uint32_t *jump, int64_t *transition) {
  const uint32_t k = full_entry(zone, local);
  const int32_t offset = full_offset(k);
  if (jump != nullptr && k > db.full_first[zone]) *jump = distance(offset, full_offset(k - 1));
  if (transition != nullptr) *transition = db.full_instants[k];
  return wrap_sub(local, offset);
}

int64_t recent_guess(uint32_t zone, int64_t local, uint32_t *jump, int64_t *transition) {
  if (!has_recent(zone)) return full_guess(zone, local, jump, transition);
  const uint32_t k = recent_entry(zone, local);
  const int32_t relative = recent_relative(k);
  if (jump != nullptr && k > db.recent_first[zone]) *jump = distance(relative, recent_relative(k - 1));
  if (transition != nullptr) *transition = db.recent_instants[k];
  return wrap_sub(local, (int64_t)db.recent_base[zone] + relative);
}

}  // namespace

extern "C" {

int qv_dtz_utc_to_time_zone(uint32_t zone, int64_t utc, int64_t *local) {
  *local = to_local(checked(zone), utc);
  return 0;
}

int32_t qv_dtz__offset_at(uint32_t zone, int64_t utc) { return (int32_t)wrap_sub(to_local(checked(zone), utc), utc); }

int64_t qv_dtz__local_to_utc_full(uint32_t zone, int64_t local, uint32_t *jump, int64_t *transition) {
  return full_guess(checked(zone), local, jump, transition);
}

int64_t qv_dtz__local_to_utc_recent(uint32_t zone, int64_t local, uint32_t *jump, int64_t *transition) {
  return recent_guess(checked(zone), local, jump, transition);
}

int qv_dtz_time_zone_to_utc(uint32_t zone, int64_t local, int64_t *utc, uint32_t *gap) {
  zone = checked(zone);
  auto verifies = [&](int64_t u) { return to_local(zone, u) == local; };
  uint32_t jump1 = 0, jump2 = 0;
  int64_t trans1 = 0, trans2 = 0;
  int64_t guess0, guess1, guess2;
  const bool recent = has_recent(zone);
  if (!recent || local <= QV_DTZ_CUTOFF || local < db.recent_instants[db.recent_first[zone]]) {
    guess0 = full_guess(zone, local, &jump1, &trans1);
    if (!recent && db.full_count[zone] == 1) {
      *utc = guess0;
      return 0;
    }
    if (verifies(guess0)) {
      *utc = guess0;
      return 0;
    }
    // the offset of the entry before the one in force (the table's entry
    // before a zone's first one belongs to the zone before; harmless, since
    // a guess is only taken once verified)
    const uint32_t first = db.full_first[zone];
    const uint32_t last = first + db.full_count[zone] - 1;
    const uint32_t k = full_entry(zone, local);
    guess1 = wrap_sub(local, full_offset(k == 0 ? 0 : k - 1));
    if (verifies(guess1)) {
      *utc = guess1;
      return 0;
    }
    if (k == last) {
      guess2 = recent_guess(zone, local, &jump2, &trans2);
    } else {
      const uint32_t j = k + 1;
      const int32_t offset_j = full_offset(j);
      guess2 = wrap_sub(local, offset_j);
      trans2 = db.full_instants[j];
      jump2 = distance(offset_j, full_offset(k));
      for (uint32_t m = k; jump2 == 0 && m-- > first;)
        if (full_offset(m) != offset_j) jump2 = distance(offset_j, full_offset(m));
    }
  } else {
    guess0 = recent_guess(zone, local, &jump1, &trans1);
    if (verifies(guess0)) {
      *utc = guess0;
      return 0;
    }
    const uint32_t first = db.recent_first[zone];
    const uint32_t count = db.recent_count[zone];
    const uint32_t last = first + count - 1;
    const int64_t base = db.recent_base[zone];
    const uint32_t k = recent_entry(zone, local);
    if (count == 1 || k == first)
      guess1 = full_guess(zone, local, nullptr, nullptr);
    else
      guess1 = wrap_sub(local, base + recent_relative(k - 1));
    if (verifies(guess1)) {
      *utc = guess1;
      return 0;
    }
    if (count == 1) {
      guess2 = wrap_sub(local, base + recent_relative(first));
      trans2 = db.recent_instants[first];
      jump2 = 0;
    } else {
      const uint32_t next = k != last ? k + 1 : k;
      guess2 = wrap_sub(local, base + recent_relative(next));
      trans2 = db.recent_instants[next];
      if (next > first) jump2 = distance(recent_relative(next), recent_relative(next - 1));
    }
  }
  if (verifies(guess2)) {
    *utc = guess2;
    return 0;
  }
  // In a gap: the clocks jumped over this local time.
  *utc = wrap_add(guess0, 1);
  if (gap != nullptr) {
    if (jump2 == 0)
      *gap = jump1;
    else if (jump1 == 0)
      *gap = jump2;
    else
      *gap = span(trans1, guess0) < span(trans2, guess0) ? jump1 : jump2;
  }
  return 1;
}

uint32_t qv_dtz_first_day_of_week(uint32_t zone) { return db.first_day[checked(zone)]; }

}  // extern "C"
