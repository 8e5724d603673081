// nodeTimeCursor<T>: a cursor object that walks one nodeTime in time order,
// forwards and backwards, and remembers the entry it stands on. Its ordered
// walk is a tree cursor of its own, embedded in the object, so that it stays
// open between native calls without holding one of the machine's cursors;
// the blocks of its current path stay pinned until the next set-up, the end
// of the walk or the object's release.
#include <cstring>

#include "collections/collection.h"
#include "qv/memory.h"
#include "qv/render.h"

namespace {

struct cursor_t {
  qv_object_t header;
  uint64_t handle;  // the bound series; 0 before init
  uint64_t root;    // its tree's root id; equal to handle when there is no tree
  qv_sbi_cursor_t walk;
  uint64_t value;
  uint32_t tag;
  uint8_t positioned;
  uint64_t key;  // time + 2^63
  // The one entry of a series that held a single value when init ran (no
  // tree to walk): the moves stand on it or find nothing.
  uint8_t has_one;
  uint64_t one_key;
  uint64_t one_value;
  uint32_t one_tag;
};

inline cursor_t *receiver(qv_machine_t *m) {
  const uint64_t v = m->stack.data[qv_coll__base(m) - 1].u;
  const uint32_t tag = m->stack.types[qv_coll__base(m) - 1];
  qv_object_t *o = reinterpret_cast<qv_object_t *>(v);
  if (tag != QV_OBJECT || o == nullptr || qv_core_nodeTimeCursor == 0 || o->type != qv_core_nodeTimeCursor) {
    qv_coll__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "nodeTimeCursor expected");
    return nullptr;
  }
  return reinterpret_cast<cursor_t *>(o);
}

inline bool has_tree(const cursor_t *c) { return c->handle != c->root; }

// Gives up the current entry.
void clear_current(cursor_t *c, qv_machine_t *m) {
  if (c->tag == QV_OBJECT && c->value != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(c->value), m);
  c->value = 0;
  c->tag = QV_NULL;
  c->key = 0;
  c->positioned = 0;
}

void set_current(cursor_t *c, uint64_t key, uint64_t value, uint32_t tag) {
  if (tag == QV_ANY || (tag == QV_OBJECT && value == 0)) {
    tag = QV_NULL;
    value = 0;
  }
  c->key = key;
  c->value = value;
  c->tag = tag;
  c->positioned = 1;
  if (tag == QV_OBJECT) qv_object__mark(reinterpret_cast<qv_object_t *>(value));
}

// Keeps the one entry of a single-value series, with a reference of its own
// for an object value; forgets the one kept before.
void keep_one(cursor_t *c, qv_machine_t *m, bool has, uint64_t key, uint64_t value, uint32_t tag) {
  if (c->has_one && c->one_tag == QV_OBJECT && c->one_value != 0)
    qv_object__un_mark(reinterpret_cast<qv_object_t *>(c->one_value), m);
  c->has_one = has ? 1 : 0;
  c->one_key = has ? key : 0;
  c->one_value = has ? value : 0;
  c->one_tag = has ? tag : (uint32_t)QV_NULL;
  if (has && tag == QV_OBJECT && value != 0) qv_object__mark(reinterpret_cast<qv_object_t *>(value));
}

// A move over a single-value series: stands on its entry when `found`, else
// on nothing.
void move_one(cursor_t *c, qv_machine_t *m, bool found) {
  clear_current(c, m);
  if (found) set_current(c, c->one_key, c->one_value, c->one_tag);
}

// Unpins the walk's path (nothing for a cursor that never walked).
void release_walk(cursor_t *c) {
  if (c->walk.ops != nullptr) qv_sbi_cursor__release_stack(&c->walk);
  c->walk.need_load = 0;
  c->walk.done = 0;
}

// Sets the walk up as an ordered walk over the series' tree from `from`
// towards `to`.
void set_up(cursor_t *c, uint64_t from, uint64_t to) {
  release_walk(c);
  qv_sbi__foreach_rk(&c->walk, c->root << 12, from, to, UINT64_MAX);
  c->walk.root_id = c->root;
}

// Runs the walk one step and takes its answer as the current entry. False
// when a load stays pending (the machine halts).
bool step(cursor_t *c, qv_machine_t *m) {
  c->walk.done = 0;
  c->walk.dispatch(&c->walk);
  if (c->walk.need_load) {
    m->halted = 1;
    return false;
  }
  clear_current(c, m);
  if (c->walk.depth != 0 && c->walk.done) {
    const qv_sbi_entry_t &e = c->walk.op.foreach.result;
    set_current(c, e.key, e.value, e.tag);
  }
  return true;
}

// Follows the bound series as it is now: a tree (its root may have changed
// since the last move: the tree grew, or was emptied and filled again), one
// value kept in its slot, or nothing. A cursor that walked another tree
// lets it go; *changed tells so. False when the series cannot be read
// (the error is set).
bool refresh(cursor_t *c, qv_machine_t *m, bool *changed) {
  *changed = false;
  if (c->handle == 0) return true;
  qv_coll_view_t view;
  switch (qv_coll__open(m, c->handle, qv_coll_kind_time, false, &view)) {
    case QV_COLL_FAILED:
      return false;
    case QV_COLL_EMPTY:
      *changed = has_tree(c) || c->has_one;
      release_walk(c);
      keep_one(c, m, false, 0, 0, QV_NULL);
      c->root = c->handle;
      return true;
    case QV_COLL_SINGLE: {
      qv_object_t *one = reinterpret_cast<qv_object_t *>(qv_coll__slot(&view)->value);
      qv_type_t tt = 0, vt = 0;
      const uint64_t t = qv_object__get_offset(one, 0, &tt, m->program);
      const uint64_t v = qv_object__get_offset(one, 1, &vt, m->program);
      *changed = has_tree(c) || !c->has_one || c->one_key != t + QV_SBI_BIAS;
      release_walk(c);
      keep_one(c, m, true, t + QV_SBI_BIAS, v, vt);
      c->root = c->handle;
      qv_coll__close(m, &view);
      return true;
    }
    case QV_COLL_TREE: {
      const uint64_t root = view.root->id;
      qv_coll__close(m, &view);
      if (root != c->root) {
        *changed = true;
        release_walk(c);
        keep_one(c, m, false, 0, 0, QV_NULL);
        c->root = root;
      }
      return true;
    }
  }
  return true;
}

// A series that holds nothing now: a bound cursor stands on nothing.
inline bool bound_to_nothing(const cursor_t *c) { return c->handle != 0 && !has_tree(c) && !c->has_one; }

// Moves a cursor whose series changed under it to the entry after (or
// before) the one it stood on.
void move_from(cursor_t *c, qv_machine_t *m, bool backwards) {
  if (!c->positioned) return clear_current(c, m);
  const uint64_t key = c->key;
  set_up(c, key, backwards ? 0 : UINT64_MAX);
  if (!step(c, m)) return;
  if (c->positioned && c->key == key) step(c, m);
}

}  // namespace

extern "C" {

qv_object_t *qv_core_nodeTimeCursor__create(void) {
  auto *c = static_cast<cursor_t *>(qv_calloc_tls(sizeof(cursor_t)));
  if (c == nullptr) return nullptr;
  c->header.refcount = 1;
  c->header.type = qv_core_nodeTimeCursor;
  return &c->header;
}

void qv_core_nodeTimeCursor__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) {
  cursor_t *c = reinterpret_cast<cursor_t *>(self_ptr);
  release_walk(c);
  clear_current(c, ctx);
  keep_one(c, ctx, false, 0, 0, QV_NULL);
  qv_free_tls(c, sizeof *c);
}

void qv_core_nodeTimeCursor__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "{\"");
  qv_buffer__add_cstr(buf, qv_buffer_type_header);
  qv_buffer__add_cstr(buf, "\":\"");
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self_ptr), QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\"}");
}

void qv_core_nodeTimeCursor__new(qv_machine_t *m) {
  qv_object_t *o = qv_core_nodeTimeCursor__create();
  if (o == nullptr) return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_machine__set_result(m, reinterpret_cast<uint64_t>(o), QV_OBJECT);
  qv_object__un_mark(o, m);
}

void qv_core_nodeTimeCursor__init(qv_machine_t *m) {
  cursor_t *c = receiver(m);
  if (c == nullptr) return;
  const uint64_t nt = qv_coll__arg(m, 0);
  c->walk.ops = m->cursors.items[0].ops;
  c->walk.machine = m;
  c->walk.scratch = m->cursors.items[0].scratch;
  release_walk(c);
  clear_current(c, m);
  keep_one(c, m, false, 0, 0, QV_NULL);
  c->handle = c->root = nt;
  qv_coll_view_t view;
  switch (qv_coll__open(m, nt, qv_coll_kind_time, false, &view)) {
    case QV_COLL_FAILED:
    case QV_COLL_EMPTY:
      return;
    case QV_COLL_SINGLE: {
      qv_object_t *one = reinterpret_cast<qv_object_t *>(qv_coll__slot(&view)->value);
      qv_type_t tt = 0, vt = 0;
      const uint64_t t = qv_object__get_offset(one, 0, &tt, m->program);
      const uint64_t v = qv_object__get_offset(one, 1, &vt, m->program);
      keep_one(c, m, true, t + QV_SBI_BIAS, v, vt);
      set_current(c, t + QV_SBI_BIAS, v, vt);
      qv_coll__close(m, &view);
      return;
    }
    case QV_COLL_TREE:
      c->root = view.root->id;
      qv_coll__close(m, &view);
      set_up(c, 0, UINT64_MAX);
      step(c, m);
      return;
  }
}

void qv_core_nodeTimeCursor__first(qv_machine_t *m) {
  cursor_t *c = receiver(m);
  if (c == nullptr) return;
  bool changed = false;
  if (!refresh(c, m, &changed)) return;
  if (c->has_one) return move_one(c, m, true);
  if (bound_to_nothing(c)) return clear_current(c, m);
  if (!has_tree(c)) return;
  set_up(c, 0, UINT64_MAX);
  step(c, m);
}

void qv_core_nodeTimeCursor__last(qv_machine_t *m) {
  cursor_t *c = receiver(m);
  if (c == nullptr) return;
  bool changed = false;
  if (!refresh(c, m, &changed)) return;
  if (c->has_one) return move_one(c, m, true);
  if (bound_to_nothing(c)) return clear_current(c, m);
  if (!has_tree(c)) return;
  set_up(c, UINT64_MAX, 0);
  step(c, m);
}

void qv_core_nodeTimeCursor__next(qv_machine_t *m) {
  cursor_t *c = receiver(m);
  if (c == nullptr) return;
  bool changed = false;
  if (!refresh(c, m, &changed)) return;
  if (changed && c->has_one) return move_one(c, m, c->positioned && c->one_key > c->key);
  if (changed && has_tree(c)) return move_from(c, m, false);
  if (!has_tree(c) || c->walk.depth == 0) return clear_current(c, m);
  c->walk.op.foreach.descending = 0;
  c->walk.op.foreach.to = UINT64_MAX;
  step(c, m);
}

void qv_core_nodeTimeCursor__previous(qv_machine_t *m) {
  cursor_t *c = receiver(m);
  if (c == nullptr) return;
  bool changed = false;
  if (!refresh(c, m, &changed)) return;
  if (changed && c->has_one) return move_one(c, m, c->positioned && c->one_key < c->key);
  if (changed && has_tree(c)) return move_from(c, m, true);
  if (bound_to_nothing(c)) return clear_current(c, m);
  // No time of a single-value series lies before its one entry.
  if (c->has_one) return move_one(c, m, false);
  if (!has_tree(c) || c->walk.depth == 0) return;
  c->walk.op.foreach.descending = 1;
  c->walk.op.foreach.to = 0;
  step(c, m);
}

void qv_core_nodeTimeCursor__lessOrEq(qv_machine_t *m) {
  cursor_t *c = receiver(m);
  if (c == nullptr) return;
  const uint64_t key = qv_coll__arg(m, 0) + QV_SBI_BIAS;
  bool changed = false;
  if (!refresh(c, m, &changed)) return;
  if (c->has_one) return move_one(c, m, c->one_key <= key);
  if (bound_to_nothing(c)) return clear_current(c, m);
  if (!has_tree(c)) return;
  set_up(c, key, 0);
  if (!step(c, m)) return;
  if (c->positioned && (c->tag == QV_ANY || c->key > key)) clear_current(c, m);
}

void qv_core_nodeTimeCursor__skip(qv_machine_t *) {}

void qv_core_nodeTimeCursor__currentTime(qv_machine_t *m) {
  cursor_t *c = receiver(m);
  if (c == nullptr) return;
  if (!c->positioned) return qv_coll__result_null(m);
  qv_machine__set_result(m, c->key - QV_SBI_BIAS, QV_TIME);
}

void qv_core_nodeTimeCursor__current(qv_machine_t *m) {
  cursor_t *c = receiver(m);
  if (c == nullptr) return;
  if (!c->positioned) return qv_coll__result_null(m);
  qv_machine__set_result(m, c->value, c->tag);
}

}  // extern "C"
