// The ring that TimeWindow, SlidingWindow and Queue keep their entries in:
// growth, the rules by which a cell takes and gives up an object, removal
// of the oldest entry, the running statistics of the two windows, and the
// stored form of the cells with the checks a loaded ring must pass.
#ifndef QV_LIB_UTIL_WINDOW_RING_H
#define QV_LIB_UTIL_WINDOW_RING_H

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "lib/core/native.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/merge_sort.h"
#include "qv/util_windows.h"

namespace qv_ring {

constexpr uint32_t kFirstCapacity = 8;
constexpr uint8_t kKindInt = QV_INT;
constexpr uint8_t kKindFloat = QV_FLOAT;

template <class R>
using cell_t = typename std::remove_pointer<decltype(R::cells)>::type;

template <class R>
constexpr bool has_time = std::is_same<cell_t<R>, qv_util_time_window_cell_t>::value;
template <class R>
constexpr bool has_stats = !std::is_same<R, qv_util_queue_t>::value;

template <class R>
inline uint64_t cell_bytes(uint32_t capacity) {
  return sizeof(cell_t<R>) * (uint64_t)capacity;
}

template <class R>
inline uint32_t next(const R *r, uint32_t pos) {
  return pos + 1 >= r->capacity ? 0 : pos + 1;
}

// The cell of the newest entry (count > 0).
template <class R>
inline uint32_t newest(const R *r) {
  return r->write == 0 || r->write >= r->capacity ? r->capacity - 1 : r->write - 1;
}

// The first cell array: 8 zeroed cells. False when memory runs out.
template <class R>
bool ensure_cells(R *r) {
  if (r->capacity != 0) return true;
  auto *cells = static_cast<cell_t<R> *>(qv_malloc_tls(cell_bytes<R>(kFirstCapacity)));
  if (cells == nullptr) return false;
  memset(cells, 0, cell_bytes<R>(kFirstCapacity));
  r->cells = cells;
  r->capacity = kFirstCapacity;
  r->count = r->write = r->head = 0;
  return true;
}

// A full ring doubles: the entries move to cells 0 .. count - 1.
template <class R>
bool grow_if_full(R *r) {
  if (r->count < r->capacity) return true;
  if (r->capacity > UINT32_MAX / 2) return false;
  const uint32_t capacity = r->capacity * 2;
  auto *cells = static_cast<cell_t<R> *>(qv_malloc_tls(cell_bytes<R>(capacity)));
  if (cells == nullptr) return false;
  memset(cells, 0, cell_bytes<R>(capacity));
  uint32_t pos = r->head;
  for (uint32_t i = 0; i < r->count; i++, pos = next(r, pos)) cells[i] = r->cells[pos];
  qv_free_tls(r->cells, cell_bytes<R>(r->capacity));
  r->cells = cells;
  r->capacity = capacity;
  r->head = 0;
  r->write = r->count;
  return true;
}

// Stores a value into a cell by the object rules: a window without owner
// takes a reference; a stored window attaches a free object to its block;
// an object of a stored graph is refused (the cell holds null).
template <class R>
void store(R *r, cell_t<R> &cell, uint64_t payload, uint32_t tag, qv_machine_t *m) {
  if (tag == QV_ANY || (tag == QV_OBJECT && payload == 0)) {
    tag = QV_NULL;
    payload = 0;
  }
  cell.payload = 0;
  cell.tag = QV_NULL;
  if (tag == QV_OBJECT) {
    qv_object_t *x = reinterpret_cast<qv_object_t *>(payload);
    qv_block_t *owner = r->header.owner;
    if (owner == nullptr) {
      qv_object__mark(x);
    } else if (qv_object__owned_by_block(x)) {
      return;
    } else if (x->owner == nullptr && !qv_core__attach(owner, x, m)) {
      return;
    }
  }
  cell.payload = payload;
  cell.tag = tag;
}

// The cell gives up its value (an object by the release rules).
template <class R>
void release(R *r, cell_t<R> &cell, qv_machine_t *m) {
  if (cell.tag == QV_OBJECT && cell.payload != 0)
    qv_core__release_cell_object(&r->header, reinterpret_cast<qv_object_t *>(cell.payload), m);
  cell.payload = 0;
  cell.tag = QV_NULL;
}

inline double numeric(uint64_t payload, uint32_t tag) { return qslot__to_f64(payload, tag); }

// ---- running sums ----
//
// sum and sumsq hold the finite terms only; the non-finite ones are counted
// (qv_util_window_nonfinite_t). Both sums are compensated: what rounding
// drops from a term is kept in `lost` (Neumaier's summation), so a value
// far larger than the others takes nothing of them when it leaves. For
// terms whose sums are exact this is the plain running sum, bit for bit.

// s += x, with what the rounding drops added to c. A sum that leaves the
// finite doubles keeps its compensation as it was: it is counted again
// from the entries once it comes back (see remove_head).
inline void add_compensated(double &s, double &c, double x) {
  const double t = s + x;
  if (__builtin_expect(std::isfinite(t), 1)) c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
  s = t;
}

// Adds (or takes away) the terms of the value f.
template <class R>
inline void count_terms(R *r, double f, bool adding) {
  qv_util_window_nonfinite_t &n = r->nonfinite;
  const uint32_t step = adding ? 1u : UINT32_MAX;  // +1 or -1, wrapping
  if (__builtin_expect(std::isnan(f), 0)) {
    n.nan += step;  // its square is NaN as well, counted by the same number
    return;
  }
  if (__builtin_expect(std::isinf(f), 0)) {
    if (f > 0)
      n.pos_inf += step;
    else
      n.neg_inf += step;
  } else {
    add_compensated(r->sum, r->lost.sum, adding ? f : -f);
  }
  const double q = f * f;
  if (__builtin_expect(std::isinf(q), 0))
    n.sq_inf += step;
  else
    add_compensated(r->sumsq, r->lost.sumsq, adding ? q : -q);
}

// Sums the terms of the entries again, for the figures asked: after a sum of
// finite terms went past the range of a double, or after a load.
template <class R>
void recount(R *r, bool sum, bool sumsq) {
  qv_util_window_nonfinite_t &n = r->nonfinite;
  n.nan = 0;
  if (sum) {
    r->sum = r->lost.sum = 0.0;
    n.pos_inf = n.neg_inf = 0;
  }
  if (sumsq) {
    r->sumsq = r->lost.sumsq = 0.0;
    n.sq_inf = 0;
  }
  uint32_t pos = r->head;
  for (uint32_t i = 0; i < r->count; i++, pos = next(r, pos)) {
    const double f = numeric(r->cells[pos].payload, r->cells[pos].tag);
    const double q = f * f;
    if (std::isnan(f)) {
      n.nan++;
      continue;
    }
    if (sum) {
      if (std::isfinite(f))
        add_compensated(r->sum, r->lost.sum, f);
      else if (f > 0)
        n.pos_inf++;
      else
        n.neg_inf++;
    }
    if (sumsq) {
      if (std::isfinite(q))
        add_compensated(r->sumsq, r->lost.sumsq, q);
      else
        n.sq_inf++;
    }
  }
}

// The sum over the entries, with the non-finite terms.
template <class R>
double sum_of(const R *r) {
  const qv_util_window_nonfinite_t &n = r->nonfinite;
  if (n.nan != 0) return std::numeric_limits<double>::quiet_NaN();
  double s = std::isfinite(r->sum) ? r->sum + r->lost.sum : r->sum;
  if (n.pos_inf != 0) s += std::numeric_limits<double>::infinity();
  if (n.neg_inf != 0) s -= std::numeric_limits<double>::infinity();
  return s;
}

// The sum of the squares over the entries, with the non-finite terms.
template <class R>
double sumsq_of(const R *r) {
  const qv_util_window_nonfinite_t &n = r->nonfinite;
  if (n.nan != 0) return std::numeric_limits<double>::quiet_NaN();
  if (n.sq_inf != 0) return std::numeric_limits<double>::infinity();
  return std::isfinite(r->sumsq) ? r->sumsq + r->lost.sumsq : r->sumsq;
}

// After a load: the sums are counted again from the entries, with their
// compensation and their non-finite terms (the stored sums hold neither).
template <class R>
void settle_loaded(R *r) {
  r->nonfinite = qv_util_window_nonfinite_t{};
  r->lost = qv_util_window_compensation_t{};
  recount(r, true, true);
}

// Removes the oldest entry (count > 0).
template <class R>
void remove_head(R *r, qv_machine_t *m) {
  cell_t<R> &cell = r->cells[r->head];
  if constexpr (has_stats<R>) count_terms(r, numeric(cell.payload, cell.tag), false);
  release(r, cell, m);
  r->head = next(r, r->head);
  r->count--;
  r->departed++;
  if constexpr (has_stats<R>) {
    // A sum of finite terms that went past the range stays there under
    // subtraction: count it again from the entries left.
    const bool sum = !std::isfinite(r->sum), sumsq = !std::isfinite(r->sumsq);
    if (sum || sumsq) recount(r, sum, sumsq);
  }
}

// Removes every entry; the cell array stays.
template <class R>
void clear(R *r, qv_machine_t *m) {
  while (r->count > 0) remove_head(r, m);
  if constexpr (has_stats<R>) {
    r->kind = kKindInt;
    r->sum = r->sumsq = 0.0;
    r->nonfinite = qv_util_window_nonfinite_t{};
    r->lost = qv_util_window_compensation_t{};
  }
  r->write = r->head = 0;
  qv_object__declare_dirty(&r->header);
}

// Appends a value after the newest entry (the ring has cells); returns the
// cell, or null when the ring cannot grow.
template <class R>
cell_t<R> *append(R *r, uint64_t payload, uint32_t tag, qv_machine_t *m) {
  if (!grow_if_full(r)) return nullptr;
  if (r->write >= r->capacity) r->write = 0;
  cell_t<R> &cell = r->cells[r->write];
  store(r, cell, payload, tag, m);
  if constexpr (has_stats<R>) {
    if (r->kind == kKindInt && cell.tag == QV_FLOAT) r->kind = kKindFloat;
    count_terms(r, numeric(cell.payload, cell.tag), true);
  }
  r->write = next(r, r->write);
  r->count++;
  qv_object__declare_dirty(&r->header);
  return &cell;
}

// ---- statistics of the windows ----

template <class R>
double avg(const R *r) {
  return r->count == 0 ? 0.0 : sum_of(r) / (double)r->count;
}

// Entries close together next to their size (a mean far from zero with a
// small spread) leave their spread in the last bits of the sum of squares:
// below this share of it the spread is measured on the entries themselves.
constexpr double kSpreadLostInRounding = 1e-10;

// The sample standard deviation: from the running sums, or, when their
// difference is lost in their rounding, as the deviations of the entries
// from their mean (corrected two-pass).
template <class R>
double stddev(const R *r) {
  if (r->count < 2) return 0.0;
  const double n = (double)r->count, sum = sum_of(r), sumsq = sumsq_of(r);
  const double spread = sumsq - sum * sum / n;
  if (std::isfinite(sum) && std::isfinite(sumsq) && !(spread > sumsq * kSpreadLostInRounding)) {
    const double mean = sum / n;
    double dev = 0.0, dev2 = 0.0;
    uint32_t pos = r->head;
    for (uint32_t i = 0; i < r->count; i++, pos = next(r, pos)) {
      const double e = numeric(r->cells[pos].payload, r->cells[pos].tag) - mean;
      dev += e;
      dev2 += e * e;
    }
    const double v = dev2 - dev * dev / n;
    return v > 0.0 ? std::sqrt(v / (n - 1)) : 0.0;
  }
  if (sumsq > sum * sum / n) return std::sqrt(spread / (n - 1));
  return 0.0;
}

// The smallest (or largest) entry as a float or an int by kind; a later
// entry replaces the result only when strictly beyond it.
template <class R>
void extreme(const R *r, qv_machine_t *m, bool largest) {
  if (r->count == 0) {
    qv_native__result_null(m);
    return;
  }
  uint32_t pos = r->head;
  if (r->kind == kKindFloat) {
    double best = numeric(r->cells[pos].payload, r->cells[pos].tag);
    for (uint32_t i = 1; i < r->count; i++) {
      pos = next(r, pos);
      const double f = numeric(r->cells[pos].payload, r->cells[pos].tag);
      if (largest ? f > best : f < best) best = f;
    }
    qv_native__result_float(m, best);
  } else {
    int64_t best = qslot__to_i64(r->cells[pos].payload, r->cells[pos].tag);
    for (uint32_t i = 1; i < r->count; i++) {
      pos = next(r, pos);
      const int64_t v = qslot__to_i64(r->cells[pos].payload, r->cells[pos].tag);
      if (largest ? v > best : v < best) best = v;
    }
    qv_native__result_int(m, best);
  }
}

template <class T, class R, class F>
void median_of(const R *r, qv_machine_t *m, F convert) {
  const uint64_t bytes = sizeof(T) * (uint64_t)r->count;
  const bool own = bytes > QV_MACHINE_SCRATCH_BYTES || m->scratch == nullptr;
  T *x = own ? static_cast<T *>(qv_malloc_tls(bytes)) : reinterpret_cast<T *>(m->scratch);
  if (x == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "median: out of memory");
    return;
  }
  uint32_t pos = r->head;
  for (uint32_t i = 0; i < r->count; i++, pos = next(r, pos)) x[i] = convert(r->cells[pos].payload, r->cells[pos].tag);
  const uint32_t n = r->count;
  if (n >= 2) {
    if constexpr (std::is_same<T, double>::value)
      qv_sort_merge_f64(x, 0, (int32_t)(n - 1));
    else
      qv_sort_merge_i64(x, 0, (int32_t)(n - 1));
  }
  if (n % 2 == 1) {
    if constexpr (std::is_same<T, double>::value)
      qv_native__result_float(m, x[(n + 1) / 2 - 1]);
    else
      qv_native__result_int(m, x[(n + 1) / 2 - 1]);
  } else if constexpr (std::is_same<T, double>::value) {
    qv_native__result_float(m, (x[n / 2 - 1] + x[n / 2]) * 0.5);
  } else {
    // The sum of the two middle values, halved toward zero, without overflow.
    const __int128 s = (__int128)x[n / 2] + (__int128)x[n / 2 - 1];
    qv_native__result_int(m, (int64_t)(s / 2));
  }
  if (own) qv_free_tls(x, bytes);
}

template <class R>
void median(const R *r, qv_machine_t *m) {
  if (r->count == 0) {
    qv_native__result_null(m);
  } else if (r->count > (uint32_t)INT32_MAX) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "median: too many entries");
  } else if (r->kind == kKindFloat) {
    median_of<double>(r, m, numeric);
  } else {
    median_of<int64_t>(r, m, qslot__to_i64);
  }
}

// ---- hooks ----

template <class R>
qv_object_t *create(uint32_t type) {
  R *r = static_cast<R *>(qv_malloc_tls(sizeof(R)));
  if (r == nullptr) return nullptr;
  memset(r, 0, sizeof *r);
  r->header.refcount = 1;
  r->header.type = type;
  return &r->header;
}

template <class R>
bool foreach_slots(qv_object_t *self, qv_object_type_foreach_slots_action_t *visit,
                   qv_object_type_foreach_slots_action_t *undo, const qv_machine_t *ctx) {
  R *r = reinterpret_cast<R *>(self);
  for (uint32_t i = 0; i < r->capacity; i++) {
    qv_slot_t s;
    s.u = r->cells[i].payload;
    if (visit(self, s, (qv_type_t)r->cells[i].tag, ctx)) continue;
    if (undo != nullptr) {
      for (uint32_t j = i; j-- > 0;) {
        if (r->cells[j].tag != QV_OBJECT) continue;
        qv_slot_t u;
        u.u = r->cells[j].payload;
        undo(self, u, QV_OBJECT, ctx);
      }
    }
    return false;
  }
  return true;
}

template <class R>
void finalize(qv_object_t *self, qv_machine_t *m, const char *who) {
  R *r = reinterpret_cast<R *>(self);
  for (uint32_t i = 0; i < r->capacity; i++) {
    if (r->cells[i].tag != QV_OBJECT || r->cells[i].payload == 0) continue;
    qv_core__finalize_cell_object(self, reinterpret_cast<qv_object_t *>(r->cells[i].payload), m, who);
  }
  if (r->cells != nullptr) qv_free_tls(r->cells, cell_bytes<R>(r->capacity));
  qv_free_tls(r, sizeof *r);
}

// The ring fields and the cells, after the type's own leading fields.
template <class R>
void save_ring(const R *r, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_codec__write_varu32(buf, r->count);
  qv_codec__write_varu32(buf, r->capacity);
  qv_codec__write_zigzag(buf, (int64_t)r->write);
  qv_codec__write_zigzag(buf, (int64_t)r->head);
  for (uint32_t i = 0; i < r->capacity; i++) {
    qv_slot__save(r->cells[i].payload, r->cells[i].tag, buf, prog);
    if constexpr (has_time<R>) qv_codec__write_bytes(buf, &r->cells[i].time, 8);
  }
}

// Whether cell i lies among the entries.
template <class R>
inline bool is_entry(const R *r, uint32_t i) {
  const uint32_t from_head = i >= r->head ? i - r->head : i + r->capacity - r->head;
  return from_head < r->count;
}

// Reads the ring fields and the cells into a record whose owner and
// reference count are set. Every field is checked against the bytes present
// and against the ring's invariants: the count within the capacity, the
// capacity 0 or 8 doubled, head and write inside the ring with write one
// past the newest entry, and no value outside the entries.
template <class R>
bool load_ring(R *r, qv_buffer_t *buf, const qv_machine_t *ctx) {
  uint32_t count = 0, capacity = 0;
  int64_t write = 0, head = 0;
  if (!qv_codec__read_varu32(buf, &count) || !qv_codec__read_varu32(buf, &capacity) ||
      !qv_codec__read_zigzag(buf, &write) || !qv_codec__read_zigzag(buf, &head))
    return false;
  const uint64_t least_cell = has_time<R> ? 9 : 1;  // a tag byte (and the time)
  if (count > capacity || (uint64_t)capacity * least_cell > qv_codec__remaining(buf)) return false;
  if (capacity == 0) return count == 0 && write == 0 && head == 0;
  if (capacity < kFirstCapacity || (capacity & (capacity - 1)) != 0) return false;
  if (head < 0 || head >= (int64_t)capacity || write < 0 || write > (int64_t)capacity) return false;
  if (((uint64_t)head + count) % capacity != (uint64_t)write % capacity) return false;
  r->cells = static_cast<cell_t<R> *>(qv_malloc_tls(cell_bytes<R>(capacity)));
  if (r->cells == nullptr) return false;
  memset(r->cells, 0, cell_bytes<R>(capacity));
  r->capacity = capacity;
  r->count = count;
  r->write = (uint32_t)write;
  r->head = (uint32_t)head;
  for (uint32_t i = 0; i < capacity; i++) {
    qv_slot_t v;
    qv_type_t tag = qv_slot__load(&v, r->header.owner, buf, ctx);
    if (tag == QV_DECODE_FAILED) return false;
    if (tag == QV_ANY || (tag == QV_OBJECT && v.o == nullptr)) {
      tag = QV_NULL;
      v.u = 0;
    }
    r->cells[i].payload = v.u;
    r->cells[i].tag = tag;
    if (tag != QV_NULL && !is_entry(r, i)) return false;
    if constexpr (has_time<R>) {
      if (!qv_codec__read_bytes(buf, &r->cells[i].time, 8)) return false;
    }
  }
  return true;
}

// The record of a load: zeroed, with the given owner (reference count 1
// without one, 0 inside one).
template <class R>
R *new_loaded(qv_block_t *owner, uint32_t type) {
  R *r = reinterpret_cast<R *>(create<R>(type));
  if (r == nullptr) return nullptr;
  r->header.owner = owner;
  r->header.refcount = owner == nullptr ? 1 : 0;
  return r;
}

// Gives back a record whose load failed, with what it holds.
template <class R>
void drop_loaded(R *r, qv_machine_t *m, const char *who) {
  finalize<R>(&r->header, m, who);
}

// The entries for the JSON forms of SlidingWindow and Queue: a "values"
// array, oldest first.
template <class R>
void values_json(const R *r, qv_buffer_t *buf, const qv_program_t *prog) {
  if (r->count == 0) return;
  qv_buffer__add_cstr(buf, ",\"values\":[");
  uint32_t pos = r->head;
  for (uint32_t i = 0; i < r->count; i++, pos = next(r, pos)) {
    if (i != 0) qv_buffer__add_char(buf, ',');
    qv_buffer__add_as_json(buf, r->cells[pos].payload, r->cells[pos].tag, prog);
  }
  qv_buffer__add_char(buf, ']');
}

}  // namespace qv_ring

#endif
