// SlidingWindow: the last values added, at most `limit` of them, with the
// running statistics of TimeWindow.
#include "lib/util/window_ring.h"
#include "qv/render.h"
#include "qv/std_types.h"

using qv_ring::kKindInt;

namespace {

using window_t = qv_util_sliding_window_t;
constexpr const char kWho[] = "qv_util_SlidingWindow__finalize";

// The callers below test for null and return before they touch the ring or set a result.
window_t *receiver(qv_machine_t *m) {
  return reinterpret_cast<window_t *>(
      qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_util_SlidingWindow));
}

qv_object_t *create() {
  qv_object_t *o = qv_ring::create<window_t>(qv_util_SlidingWindow);
  if (o != nullptr) {
    // The record arrives zeroed and without cells, so a window that is never configured holds one
    // value, and the first add allocates the array.
    reinterpret_cast<window_t *>(o)->limit = 1;
    reinterpret_cast<window_t *>(o)->kind = kKindInt;
  }
  return o;
}

}  // namespace

extern "C" {

void qv_util_SlidingWindow__new(qv_machine_t *m) { qv_native__result_new(m, create()); }

void qv_util_SlidingWindow__configure(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w == nullptr) return;
  // Nothing is evicted here. A smaller limit takes effect at the next add: with 5 values and a new
  // limit of 3, that add removes three, then appends one.
  w->limit = qv_native__arg_i64(m, 0);
  qv_object__declare_dirty(&w->header);
}

void qv_util_SlidingWindow__add(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w == nullptr) return;
  // This must come before append, which grows a full ring by doubling, and doubling a capacity of
  // 0 would still give no cell to write to.
  if (!qv_ring::ensure_cells(w)) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "SlidingWindow::add: out of memory");
    return;
  }
  while (w->count > 0 && (int64_t)w->count >= w->limit) qv_ring::remove_head(w, m);
  // When the loop above has removed an entry, a cell is free and no growth is needed: 8 values in
  // 8 cells under limit 8 stay in 8 cells. Null can come back only when the ring is full while
  // still below the limit.
  if (qv_ring::append(w, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), m) == nullptr)
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "SlidingWindow::add: out of memory");
}

void qv_util_SlidingWindow__clear(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w != nullptr) qv_ring::clear(w, m);
}

void qv_util_SlidingWindow__size(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w != nullptr) qv_native__result_int(m, w->count);
}

void qv_util_SlidingWindow__sum(qv_machine_t *m) {
  window_t *w = receiver(m);
  // Infinities and NaN are counted apart from the running sum, so the result is finite again once
  // such entries have left.
  if (w != nullptr) qv_native__result_float(m, qv_ring::sum_of(w));
}

void qv_util_SlidingWindow__min(qv_machine_t *m) {
  window_t *w = receiver(m);
  // The kind picks a float or an int result. One float turns it to float, and it stays so after
  // that value is evicted, until clear. An empty window gives null.
  if (w != nullptr) qv_ring::extreme(w, m, false);
}

void qv_util_SlidingWindow__max(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w != nullptr) qv_ring::extreme(w, m, true);
}

void qv_util_SlidingWindow__median(qv_machine_t *m) {
  window_t *w = receiver(m);
  // For ints an even count halves the two middle values toward zero: 3 and 4 give 3, where floats
  // give 3.5.
  if (w != nullptr) qv_ring::median(w, m);
}

void qv_util_SlidingWindow__std(qv_machine_t *m) {
  window_t *w = receiver(m);
  // Divides by n - 1: for 1, 2, 3, 4 the spread is 30 - 100 / 4 = 5, and the result is sqrt(5 /
  // 3), about 1.29. Fewer than two values give 0.
  if (w != nullptr) qv_native__result_float(m, qv_ring::stddev(w));
}

void qv_util_SlidingWindow__avg(qv_machine_t *m) {
  window_t *w = receiver(m);
  if (w != nullptr) qv_native__result_float(m, qv_ring::avg(w));
}

bool qv_util_SlidingWindow__foreach_slots(qv_object_t *self, qv_object_type_foreach_slots_action_t *visit,
                                          qv_object_type_foreach_slots_action_t *undo, const qv_machine_t *ctx) {
  return qv_ring::foreach_slots<window_t>(self, visit, undo, ctx);
}

// Stored form: zigzag limit, kind, sum and sumsq as raw doubles, then the
// ring (count, capacity, write, head, the cells).
void qv_util_SlidingWindow__save(qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  const window_t *w = reinterpret_cast<const window_t *>(self);
  qv_codec__write_zigzag(buf, w->limit);
  qv_codec__write_bytes(buf, &w->kind, 1);
  // Folds the compensation and the non-finite counts into plain doubles, as neither is stored
  // separately.
  const double sum = qv_ring::sum_of(w), sumsq = qv_ring::sumsq_of(w);
  qv_codec__write_bytes(buf, &sum, 8);
  qv_codec__write_bytes(buf, &sumsq, 8);
  qv_ring::save_ring(w, buf, prog);
}

qv_type_t qv_util_SlidingWindow__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  window_t *w = qv_ring::new_loaded<window_t>(owner, qv_util_SlidingWindow);
  if (w == nullptr) return QV_DECODE_FAILED;
  // The 17 bytes are the kind (1) and the two sums (8 each). The kind is checked because min, max
  // and median choose their arithmetic by it.
  bool ok = qv_codec__read_zigzag(buf, &w->limit) && qv_codec__remaining(buf) >= 17 &&
            qv_codec__read_bytes(buf, &w->kind, 1) && qv_codec__read_bytes(buf, &w->sum, 8) &&
            qv_codec__read_bytes(buf, &w->sumsq, 8) && (w->kind == QV_INT || w->kind == QV_FLOAT) &&
            qv_ring::load_ring(w, buf, ctx);
  if (!ok) {
    qv_ring::drop_loaded(w, const_cast<qv_machine_t *>(ctx), kWho);
    return QV_DECODE_FAILED;
  }
  // Needs the cells in place: it replaces the sums just read with a recount over the entries.
  qv_ring::settle_loaded(w);
  s->o = &w->header;
  return QV_OBJECT;
}

qv_object_t *qv_util_SlidingWindow__create(void) { return create(); }

void qv_util_SlidingWindow__finalize(qv_object_t *self, qv_machine_t *m) {
  qv_ring::finalize<window_t>(self, m, kWho);
}

// {"_type":"util.SlidingWindow","values":[...]}, oldest first; no "values"
// member when empty.
void qv_util_SlidingWindow__to_json(const qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self), QV_OBJECT, prog);
  qv_buffer__add_char(buf, '"');
  // Writes its own leading comma, so an empty window still yields valid JSON.
  qv_ring::values_json(reinterpret_cast<const window_t *>(self), buf, prog);
  qv_buffer__add_char(buf, '}');
}

}  // extern "C"
