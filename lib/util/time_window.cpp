// TimeWindow: the values added over a span of time, in arrival order, with
// running sums; adding a value evicts the entries older than the span
// before its time.
#include "lib/util/window_ring.h"
#include "qv/render.h"
#include "qv/std_types.h"

using qv_ring::kKindInt;

namespace {

using window_t = qv_util_time_window_t;
constexpr const char kWho[] = "qv_util_TimeWindow__finalize";

window_t *receiver(qv_machine_t *m) {
  return reinterpret_cast<window_t *>(
      qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_util_TimeWindow));
}

qv_object_t *create() {
  qv_object_t *o = qv_ring::create<window_t>(qv_util_TimeWindow);
  if (o != nullptr) {
    // Until configure sets another span, an entry more than 1 time unit older than a newly added
    // later time is evicted.
    reinterpret_cast<window_t *>(o)->span = 1;
    reinterpret_cast<window_t *>(o)->kind = kKindInt;
  }
  return o;
}

// The cutoff t - span, held to the time range.
int64_t minus(int64_t t, int64_t span) {
  int64_t r;
  // An overflow saturates in the direction of the true result: a positive span runs below the
  // range, a negative one above it. So t = INT64_MIN + 5 with span 10 gives INT64_MIN, and no
  // entry is older than that.
  if (__builtin_sub_overflow(t, span, &r)) return span > 0 ? INT64_MIN : INT64_MAX;
  return r;
}
int64_t plus(int64_t t, int64_t span) {
  int64_t r;
  // The mirror case: a positive span overflows upward, so the limit becomes INT64_MAX and no entry
  // lies beyond it.
  if (__builtin_add_overflow(t, span, &r)) return span > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

extern "C" {

// The comparison is strict, so an entry exactly at the cutoff stays: at time 100 with span 10, 89
// goes and 90 remains. It stops at the first head that is recent enough, and leaves marking the
// window dirty to the caller.
void qv_util_TimeWindow__evict(qv_util_time_window_t *w, int64_t cutoff, qv_machine_t *m) {
  while (w->count > 0 && w->cells[w->head].time < cutoff) qv_ring::remove_head(w, m);
}

void qv_util_TimeWindow__new(qv_machine_t *m) { qv_native__result_new(m, create()); }

void qv_util_TimeWindow__configure(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w == nullptr) return;
  // Entries already held are not checked against the new span; that waits for the next add or
  // update that evicts.
  w->span = (int64_t)qv_native__arg(m, 0);
  qv_object__declare_dirty(&w->header);
}

void qv_util_TimeWindow__add(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w == nullptr) return;
  const int64_t t = (int64_t)qv_native__arg(m, 0);
  // A ring without cells has no entries either, so this branch has nothing to evict and only
  // prepares the array that append needs.
  if (w->capacity == 0) {
    if (!qv_ring::ensure_cells(w)) {
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "TimeWindow::add: out of memory");
      return;
    }
  } else if (w->count > 0) {
    // Only a time later than the newest entry's moves the window forward. A time equal to it, or
    // between the oldest and the newest, evicts nothing and is appended in arrival order.
    if (w->cells[qv_ring::newest(w)].time < t) {
      qv_util_TimeWindow__evict(w, minus(t, w->span), m);
    } else if (t < w->cells[w->head].time) {
      // The time lies before the oldest entry, so entries too far ahead of it are dropped from the
      // head instead. With span 10 and t = 50 the limit is 60: a head at 100 is removed, one at 55
      // stays and the new value follows it.
      const int64_t limit = plus(t, w->span);
      while (w->count > 0 && w->cells[w->head].time > limit) qv_ring::remove_head(w, m);
    }
  }
  qv_util_time_window_cell_t *cell = qv_ring::append(w, qv_native__arg(m, 1), qv_native__arg_tag(m, 1), m);
  if (cell == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "TimeWindow::add: out of memory");
    return;
  }
  // append fills in the payload and tag but not the time, and a reused cell still holds its former
  // one. The returned pointer must be used, since growth may have moved the cells.
  cell->time = t;
}

void qv_util_TimeWindow__update(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w == nullptr) return;
  // Evicts against the given time without adding a value, so it can leave the window empty.
  qv_util_TimeWindow__evict(w, minus((int64_t)qv_native__arg(m, 0), w->span), m);
  // Needed here because eviction alone does not mark the window; in add, append does it.
  qv_object__declare_dirty(&w->header);
}

void qv_util_TimeWindow__clear(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w != nullptr) qv_ring::clear(w, m);
}

void qv_util_TimeWindow__size(qv_machine_t *m) {
  window_t *w = receiver(m);
  // Reading evicts nothing: the count and the statistics below describe the window as of its last
  // change, however much time has passed since.
  if (w != nullptr) qv_native__result_int(m, w->count);
}

void qv_util_TimeWindow__sum(qv_machine_t *m) {
  window_t *w = receiver(m);
  // A NaN among the entries, or infinities of both signs, makes the result NaN.
  if (w != nullptr) qv_native__result_float(m, qv_ring::sum_of(w));
}

void qv_util_TimeWindow__min(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w != nullptr) qv_ring::extreme(w, m, false);
}

void qv_util_TimeWindow__max(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w != nullptr) qv_ring::extreme(w, m, true);
}

void qv_util_TimeWindow__median(qv_machine_t *m) {
  window_t *w = receiver(m);
  // Sorts a copy, in the machine's scratch space if it fits and on the heap otherwise, so the ring
  // keeps its arrival order.
  if (w != nullptr) qv_ring::median(w, m);
}

void qv_util_TimeWindow__std(qv_machine_t *m) {
  window_t *w = receiver(m);
  // Close values of large size are measured on the entries: for 1e9 and 1e9 + 1 the squares add up
  // to about 2e18, too coarse for a spread of 0.5, so the deviations -0.5 and 0.5 from the mean
  // give sqrt(0.5), about 0.71.
  if (w != nullptr) qv_native__result_float(m, qv_ring::stddev(w));
}

void qv_util_TimeWindow__avg(qv_machine_t *m) {
  window_t *w = receiver(m);
  // An empty window gives 0.0 here, whereas min, max and median give null.
  if (w != nullptr) qv_native__result_float(m, qv_ring::avg(w));
}

void qv_util_TimeWindow__firstTime(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w == nullptr) return;
  if (w->count == 0)
    qv_native__result_null(m);
  else
    qv_native__result(m, (uint64_t)w->cells[w->head].time, QV_TIME);
}

void qv_util_TimeWindow__lastTime(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w == nullptr) return;
  // The newest entry is the last one added, which need not have the latest time. newest requires a
  // non-empty ring, hence the test first.
  if (w->count == 0)
    qv_native__result_null(m);
  else
    qv_native__result(m, (uint64_t)w->cells[qv_ring::newest(w)].time, QV_TIME);
}

void qv_util_TimeWindow__first(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w == nullptr) return;
  // Null can also come from a non-empty window, if the oldest cell holds null.
  if (w->count == 0)
    qv_native__result_null(m);
  else
    qv_native__result(m, w->cells[w->head].payload, w->cells[w->head].tag);
}

void qv_util_TimeWindow__last(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w == nullptr) return;
  if (w->count == 0) {
    qv_native__result_null(m);
    return;
  }
  const qv_util_time_window_cell_t &c = w->cells[qv_ring::newest(w)];
  qv_native__result(m, c.payload, c.tag);
}

bool qv_util_TimeWindow__foreach_slots(qv_object_t *self, qv_object_type_foreach_slots_action_t *visit,
                                       qv_object_type_foreach_slots_action_t *undo, const qv_machine_t *ctx) {
  // Visits the whole capacity, not just the entries. If a visit fails, undo (when given) runs
  // backward over the object cells already visited.
  return qv_ring::foreach_slots<window_t>(self, visit, undo, ctx);
}

// Stored form: zigzag span, kind, sum and sumsq as raw doubles, then the
// ring (count, capacity, write, head, the cells with their times).
void qv_util_TimeWindow__save(qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  const window_t *w = reinterpret_cast<const window_t *>(self);
  qv_codec__write_zigzag(buf, w->span);
  qv_codec__write_bytes(buf, &w->kind, 1);
  // The order and widths written here must match what load reads.
  const double sum = qv_ring::sum_of(w), sumsq = qv_ring::sumsq_of(w);
  qv_codec__write_bytes(buf, &sum, 8);
  qv_codec__write_bytes(buf, &sumsq, 8);
  qv_ring::save_ring(w, buf, prog);
}

qv_type_t qv_util_TimeWindow__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  // Cleared first, so a failed load leaves no pointer in the slot.
  s->u = 0;
  window_t *w = qv_ring::new_loaded<window_t>(owner, qv_util_TimeWindow);
  if (w == nullptr) return QV_DECODE_FAILED;
  bool ok = qv_codec__read_zigzag(buf, &w->span) && qv_codec__remaining(buf) >= 17 &&
            qv_codec__read_bytes(buf, &w->kind, 1) && qv_codec__read_bytes(buf, &w->sum, 8) &&
            qv_codec__read_bytes(buf, &w->sumsq, 8) && (w->kind == QV_INT || w->kind == QV_FLOAT) &&
            qv_ring::load_ring(w, buf, ctx);
  if (!ok) {
    // Works on a half-read ring too: the record and its cells start zeroed, so only objects
    // already loaded are given up before the memory is freed.
    qv_ring::drop_loaded(w, const_cast<qv_machine_t *>(ctx), kWho);
    return QV_DECODE_FAILED;
  }
  qv_ring::settle_loaded(w);
  s->o = &w->header;
  return QV_OBJECT;
}

qv_object_t *qv_util_TimeWindow__create(void) { return create(); }

void qv_util_TimeWindow__finalize(qv_object_t *self, qv_machine_t *m) {
  // Gives up the objects in the cells, then frees the array and the record, so self must not be
  // used afterwards.
  qv_ring::finalize<window_t>(self, m, kWho);
}

// {"_type":"util.TimeWindow","<time>":<value>,...}, oldest first.
void qv_util_TimeWindow__to_json(const qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  const window_t *w = reinterpret_cast<const window_t *>(self);
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self), QV_OBJECT, prog);
  qv_buffer__add_char(buf, '"');
  uint32_t pos = w->head;
  // Counts entries rather than comparing positions, because head equals write in a full ring as
  // well as in an empty one.
  for (uint32_t i = 0; i < w->count; i++, pos = qv_ring::next(w, pos)) {
    qv_buffer__add_cstr(buf, ",\"");
    qv_buffer__add_int(buf, w->cells[pos].time, 0);
    qv_buffer__add_cstr(buf, "\":");
    qv_buffer__add_as_json(buf, w->cells[pos].payload, w->cells[pos].tag, prog);
  }
  qv_buffer__add_char(buf, '}');
}

}  // extern "C"
