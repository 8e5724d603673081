// Queue: a first-in first-out queue of values with an optional bound; at
// the bound, enqueueing drops the oldest entries. head() answers the
// newest entry and tail() the oldest.
#include "lib/util/window_ring.h"
#include "qv/render.h"
#include "qv/std_types.h"

namespace {

using queue_t = qv_util_queue_t;
constexpr const char kWho[] = "qv_util_Queue__finalize";
// Only -1 switches the bound off; any other limit, 0 included, is compared with the count on
// enqueue.
constexpr int64_t kUnbounded = -1;

queue_t *receiver(qv_machine_t *m) {
  return reinterpret_cast<queue_t *>(qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_util_Queue));
}

// The limit is set explicitly because a zero there would count as a bound.
qv_object_t *create() {
  qv_object_t *o = qv_ring::create<queue_t>(qv_util_Queue);
  if (o != nullptr) reinterpret_cast<queue_t *>(o)->limit = kUnbounded;
  return o;
}

}  // namespace

extern "C" {

void qv_util_Queue__new(qv_machine_t *m) { qv_native__result_new(m, create()); }

void qv_util_Queue__setCapacity(qv_machine_t *m) {
  queue_t *q = receiver(m);
  if (q == nullptr) return;
  // The limit changes only while the queue is empty, so no entries ever have to be dropped to fit
  // a new one.
  if (q->count > 0) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Cannot set capacity if queue is not empty.");
    return;
  }
  q->limit = qv_native__arg_i64(m, 0);
  qv_object__declare_dirty(&q->header);
}

void qv_util_Queue__enqueue(qv_machine_t *m) {
  queue_t *q = receiver(m);
  if (q == nullptr) return;
  // The cells are secured before any old entry is dropped, so running out of memory here loses
  // nothing.
  if (!qv_ring::ensure_cells(q)) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Queue::enqueue: out of memory");
    return;
  }
  // Room is made before the append: with limit 3 and 3 entries, one goes and the count is 3 again.
  // The count test ends the loop when a limit of 0 has emptied the queue; the new value is still
  // appended then.
  if (q->limit != kUnbounded)
    while (q->count > 0 && (int64_t)q->count >= q->limit) qv_ring::remove_head(q, m);
  if (qv_ring::append(q, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), m) == nullptr)
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Queue::enqueue: out of memory");
}

void qv_util_Queue__dequeue(qv_machine_t *m) {
  queue_t *q = receiver(m);
  if (q == nullptr) return;
  if (q->count == 0) {
    qv_native__result_null(m);
    return;
  }
  // The result takes its own reference before the cell gives up its one.
  qv_native__result(m, q->cells[q->head].payload, q->cells[q->head].tag);
  qv_ring::remove_head(q, m);
  qv_object__declare_dirty(&q->header);
}

void qv_util_Queue__head(qv_machine_t *m) {
  queue_t *q = receiver(m);
  if (q == nullptr) return;
  if (q->count == 0) {
    qv_native__result_null(m);
    return;
  }
  // write is the index after the newest entry, so 0 means the ring has wrapped and the newest sits
  // in the last cell: with capacity 8 that is cell 7. The field itself is changed, so write may
  // equal capacity afterwards.
  if (q->write == 0) q->write = q->capacity;
  const qv_util_window_cell_t &c = q->cells[q->write - 1];
  qv_native__result(m, c.payload, c.tag);
}

// Answers the entry that the next dequeue would return, and leaves it in place.
void qv_util_Queue__tail(qv_machine_t *m) {
  queue_t *q = receiver(m);
  if (q == nullptr) return;
  if (q->count == 0)
    qv_native__result_null(m);
  else
    qv_native__result(m, q->cells[q->head].payload, q->cells[q->head].tag);
}

void qv_util_Queue__clear(qv_machine_t *m) {
  queue_t *q = receiver(m);
  if (q != nullptr) qv_ring::clear(q, m);
}

void qv_util_Queue__size(qv_machine_t *m) {
  queue_t *q = receiver(m);
  if (q != nullptr) qv_native__result_int(m, q->count);
}

// Returns the configured limit, -1 when unbounded, and not the ring's own cell count, which is the
// separate capacity field.
void qv_util_Queue__capacity(qv_machine_t *m) {
  queue_t *q = receiver(m);
  if (q != nullptr) qv_native__result_int(m, q->limit);
}

bool qv_util_Queue__foreach_slots(qv_object_t *self, qv_object_type_foreach_slots_action_t *visit,
                                  qv_object_type_foreach_slots_action_t *undo, const qv_machine_t *ctx) {
  return qv_ring::foreach_slots<queue_t>(self, visit, undo, ctx);
}

// Stored form: zigzag limit, then the ring (count, capacity, write, head,
// the cells).
void qv_util_Queue__save(qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  const queue_t *q = reinterpret_cast<const queue_t *>(self);
  // Zigzag keeps the usual -1 short, as it encodes to 1. Load has to read the limit and the ring
  // in this same order.
  qv_codec__write_zigzag(buf, q->limit);
  qv_ring::save_ring(q, buf, prog);
}

qv_type_t qv_util_Queue__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  queue_t *q = qv_ring::new_loaded<queue_t>(owner, qv_util_Queue);
  if (q == nullptr) return QV_DECODE_FAILED;
  // The ring is read only if the limit was. On either failure the partly filled queue is dropped,
  // and the slot keeps the zero set above.
  if (!qv_codec__read_zigzag(buf, &q->limit) || !qv_ring::load_ring(q, buf, ctx)) {
    qv_ring::drop_loaded(q, const_cast<qv_machine_t *>(ctx), kWho);
    return QV_DECODE_FAILED;
  }
  s->o = &q->header;
  return QV_OBJECT;
}

qv_object_t *qv_util_Queue__create(void) { return create(); }

void qv_util_Queue__finalize(qv_object_t *self, qv_machine_t *m) { qv_ring::finalize<queue_t>(self, m, kWho); }

// {"_type":"util.Queue","values":[...]}, oldest first; no "values" member
// when empty.
void qv_util_Queue__to_json(const qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self), QV_OBJECT, prog);
  // Closes the type name only. No comma is written here, so values_json has to bring its own when
  // there are entries.
  qv_buffer__add_char(buf, '"');
  qv_ring::values_json(reinterpret_cast<const queue_t *>(self), buf, prog);
  qv_buffer__add_char(buf, '}');
}

}  // extern "C"
