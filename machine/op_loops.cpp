// The for-in loops: for_st checks the operands and pushes a loop record,
// for_do performs one step (writes the loop variables or leaves the loop),
// break_for_in and continue_for_in leave or restart the loop from its body.
// Arrays and Maps are walked by index, the util windows and queues by cell
// from their oldest entry; the node collections by a tree cursor that stays
// on top of the machine's cursor stack while the loop runs.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "collections/collection.h"
#include "collections/tree.h"
#include "compiler/opcodes.h"
#include "foundation/general_paths.h"
#include "machine/interpreter.h"
#include "qv/array.h"
#include "qv/map.h"
#include "qv/std_types.h"
#include "qv/util_windows.h"

// The keys a Map walk has still to visit, kept when the loop's body first
// changes which entries the Map uses (qv_vm__map_walks_changing): `size`
// keys in table order follow the record, each holding a reference of its
// own; `next` is the one the walk looks at next.
struct qv_loop_rest {
  uint32_t size;
  uint32_t next;
};

namespace {

constexpr uint64_t kBias = QV_SBI_BIAS;

struct rest_key_t {
  uint64_t key;
  uint32_t tag;
};

inline rest_key_t *rest_keys(qv_loop_rest *rest) { return reinterpret_cast<rest_key_t *>(rest + 1); }

inline size_t rest_bytes(uint32_t size) { return sizeof(qv_loop_rest) + sizeof(rest_key_t) * (size_t)size; }

// The limits of loops that run at once: those of the running function and
// of every function that called it.
static_assert(QV_MACHINE_LOOPS == 16 && QV_MACHINE_CURSORS == 16, "the messages name the limits");
constexpr char kTooManyLoops[] =
    "at most 16 for-in loops run at once, counting those of the functions that called this one";
constexpr char kTooManyWalks[] =
    "at most 16 walks of stored collections run at once, counting those of the functions that called this one";

// The entries of a Map whose use a walk tests at once.
constexpr uint32_t kMapWindow = 64;

// The set bits of `bits`, counted in the register (the baseline instruction
// set has no count instruction, and the library's count is a call).
inline uint32_t bit_count(uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555ull;
  bits = (bits & 0x3333333333333333ull) + ((bits >> 2) & 0x3333333333333333ull);
  bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return (uint32_t)((bits * 0x0101010101010101ull) >> 56);
}

// ---- loop variables ----

// Writes a loop variable: the object it held is released, the new one
// retained.
inline void set_var(qv_machine_t *m, uint32_t slot, uint64_t value, uint32_t tag) {
  if (tag == QV_ANY || (tag == QV_OBJECT && value == 0)) {
    tag = QV_NULL;
    value = 0;
  }
  qv_vm__retain(value, tag);
  qv_vm__release(m, m->stack.data[slot].u, m->stack.types[slot]);
  m->stack.data[slot].u = value;
  m->stack.types[slot] = (qv_type_t)tag;
}

inline qv_loop_t *current(qv_machine_t *m) { return m->loops.cur; }

inline bool is_node_walk(uint32_t kind) {
  return kind == QV_LOOP_KIND_NODE || kind == QV_LOOP_KIND_NODE_SKIP || kind == QV_LOOP_KIND_NODE_SAMPLE ||
         kind == QV_LOOP_KIND_NODE_INDEX;
}

// Releases what a loop holds: its tree cursor (with the blocks it pins and
// the value a sampled walk holds), the keys a Map walk kept, and an object
// iterable; pops the record.
void leave(qv_machine_t *m) {
  qv_loop_t *l = current(m);
  if (is_node_walk(l->kind)) qv_sbi_cursor__give(m);
  if (l->rest != nullptr) qv_vm__loop_rest_free(m, l);
  if (l->iterable_type == QV_OBJECT) qv_vm__release(m, l->iterable, QV_OBJECT);
  l->iterable_type = QV_NULL;
  l->kind = QV_LOOP_KIND_DONE;
  m->loops.cur--;
}

// ---- for_st ----

struct operand_t {
  uint64_t value;
  uint32_t tag;  // 0: not given
};

// The operands of for_st, read in place (they stay on the stack until the
// loop record is complete, so that a failure raises with them there).
struct operands_t {
  operand_t from, to, skip, limit, sampling;
  uint32_t iterable_slot;
};

bool read_operands(qv_machine_t *m, uint32_t flags, operands_t *ops) {
  *ops = operands_t{};
  uint32_t s = m->stack.size;
  auto take = [&](uint32_t flag, operand_t *o) {
    if (flags & flag) {
      s--;
      o->value = m->stack.data[s].u;
      o->tag = m->stack.types[s];
      if (o->tag == QV_NULL) o->tag = QV_ANY;  // given, but null
    }
  };
  uint32_t given = 0;
  for (uint32_t f : {QV_LOOP_FROM, QV_LOOP_TO, QV_LOOP_SKIP, QV_LOOP_LIMIT, QV_LOOP_SAMPLING})
    if (flags & f) given++;
  if (m->stack.size < given + 1) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "for-in loop without its operands");
    return false;
  }
  take(QV_LOOP_SAMPLING, &ops->sampling);
  take(QV_LOOP_LIMIT, &ops->limit);
  take(QV_LOOP_SKIP, &ops->skip);
  take(QV_LOOP_TO, &ops->to);
  take(QV_LOOP_FROM, &ops->from);
  ops->iterable_slot = s - 1;
  const operand_t *const all[] = {&ops->from, &ops->to, &ops->skip, &ops->limit, &ops->sampling};
  const char *const names[] = {"from bound", "to bound", "skip", "limit", "sampling"};
  for (uint32_t k = 0; k < 5; k++) {
    if (all[k]->tag == QV_OBJECT) {
      qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "the ");
      qv_vm__msg(m, names[k]);
      qv_vm__msg(m, " of a for-in loop cannot be a ");
      qv_vm__msg_type_name(m, all[k]->value, all[k]->tag);
      return false;
    }
  }
  return true;
}

inline bool given(const operand_t &o) { return o.tag != QV_NULL; }

void msg_count(qv_machine_t *m, const char *head, uint32_t v) {
  qv_vm__msg(m, head);
  qv_vm__msg_u64(m, v);
  qv_vm__msg(m, " found");
}

// Fails an operand that the walk does not take: "the <name> of a for-in
// loop must be <want>, not <what it is>": its value when it is of the kind
// wanted (`want_tag`) but out of range, else its type.
void fail_operand(qv_machine_t *m, const char *name, const char *want, uint32_t want_tag, const operand_t &o) {
  qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "the ");
  qv_vm__msg(m, name);
  qv_vm__msg(m, " of a for-in loop must be ");
  qv_vm__msg(m, want);
  qv_vm__msg(m, ", not ");
  if (o.tag == QV_ANY)
    qv_vm__msg(m, "null");
  else if (o.tag == want_tag)
    qv_vm__msg_value(m, o.value, o.tag);
  else
    qv_vm__msg_type_name(m, o.value, o.tag);
}

// A node collection walked by a tree cursor.
bool start_node_walk(qv_machine_t *m, qv_loop_t *l, const operands_t &ops, uint32_t flags, uint32_t v) {
  const uint32_t tag = l->iterable_type;
  const uint64_t handle = l->iterable;
  const qv_coll_kind_t &kind =
      tag == QV_NODE_TIME ? qv_coll_kind_time : (tag == QV_NODE_LIST ? qv_coll_kind_list : qv_coll_kind_geo);
  l->key_type = tag == QV_NODE_GEO ? QV_GEO : (tag == QV_NODE_TIME ? QV_TIME : QV_INT);
  l->key_bias = tag == QV_NODE_GEO ? 0 : kBias;
  const char *const key_kind = tag == QV_NODE_GEO ? "a geo" : (tag == QV_NODE_TIME ? "a time" : "an int");
  const char *const walk_name = tag == QV_NODE_GEO ? "GeoIndex" : (tag == QV_NODE_TIME ? "nodeTime" : "SIndex");
  if (handle == 0) {
    l->kind = QV_LOOP_KIND_DONE;
    return true;
  }
  // Bounds in key space.
  uint64_t lo = 0, hi = UINT64_MAX;
  if (given(ops.from)) {
    if (ops.from.tag != l->key_type) {
      fail_operand(m, "from bound", key_kind, l->key_type, ops.from);
      return false;
    }
    lo = ops.from.value + l->key_bias;
  }
  if (given(ops.to)) {
    if (ops.to.tag != l->key_type) {
      fail_operand(m, "to bound", key_kind, l->key_type, ops.to);
      return false;
    }
    hi = ops.to.value + l->key_bias;
  }
  const bool from_open = (flags & QV_LOOP_FROM_EXCLUSIVE) != 0, to_open = (flags & QV_LOOP_TO_EXCLUSIVE) != 0;
  uint64_t start = lo, end = hi;
  bool nothing = false;
  if (lo < hi) {
    if (from_open) nothing |= start++ == UINT64_MAX;
    if (to_open) nothing |= end-- == 0;
    nothing |= start > end;
  } else {
    if (from_open) nothing |= start-- == 0;
    if (to_open) nothing |= end++ == UINT64_MAX;
    nothing |= start < end;
  }
  // The number of loop variables and the operands each walk accepts.
  uint32_t walk;
  if (given(ops.sampling)) {
    walk = QV_LOOP_KIND_NODE_SAMPLE;
    if (v != 5) {
      qv_vm__fail(m, QV_ERROR_WRONG_PARAMS);
      msg_count(m, "a sampled for-in loop takes 5 variables, ", v);
      return false;
    }
    uint32_t want = tag == QV_NODE_TIME ? QV_DURATION : QV_INT;
    if (ops.sampling.tag != want || (int64_t)ops.sampling.value <= 0) {
      fail_operand(m, "sampling", want == QV_DURATION ? "a positive duration" : "a positive int", want, ops.sampling);
      return false;
    }
  } else if (given(ops.skip)) {
    walk = QV_LOOP_KIND_NODE_SKIP;
    if (v != 2) {
      qv_vm__fail(m, QV_ERROR_WRONG_PARAMS, "iteration over ");
      qv_vm__msg(m, walk_name);
      msg_count(m, " requires 2 param ", v);
      return false;
    }
    if (ops.skip.tag != QV_INT || (int64_t)ops.skip.value < 0) {
      fail_operand(m, "skip", "an int of 0 or more", QV_INT, ops.skip);
      return false;
    }
  } else {
    walk = QV_LOOP_KIND_NODE;
    if (v != 2) {
      qv_vm__fail(m, QV_ERROR_WRONG_PARAMS, "iteration over ");
      qv_vm__msg(m, walk_name);
      msg_count(m, " requires 2 param ", v);
      return false;
    }
  }
  // The handle names a collection of its kind.
  qv_coll_view_t view;
  const qv_coll_state_t state = qv_coll__open(m, handle, kind, false, &view);
  if (state == QV_COLL_FAILED) return false;
  // A sampled walk without a bound starts or ends at the collection's own
  // first or last key: samples across the whole key space would not end.
  if (walk == QV_LOOP_KIND_NODE_SAMPLE && !nothing && (!given(ops.from) || !given(ops.to))) {
    bool found = false;
    uint64_t first = 0, last = 0;
    if (!qv_coll__key_span(m, &view, state, &found, &first, &last)) {
      qv_coll__close(m, &view);
      return false;
    }
    if (!found) {
      nothing = true;
    } else {
      if (!given(ops.from)) start = std::max(start, first);
      if (!given(ops.to)) end = std::min(end, last);
      nothing = start > end;
    }
  }
  qv_coll__close(m, &view);
  if (nothing) {
    l->kind = QV_LOOP_KIND_DONE;
    return true;
  }
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
  if (c == nullptr) {
    qv_vm__fail(m, QV_ERROR_TOO_DEEP_WORKSPACE, kTooManyWalks);
    return false;
  }
  if (walk == QV_LOOP_KIND_NODE_SAMPLE) {
    qv_sbi__foreach_sample_rk(c, handle, start, end, ops.sampling.value, UINT64_MAX);
  } else if (walk == QV_LOOP_KIND_NODE_SKIP) {
    qv_sbi__foreach_skip_rk(c, handle, start, end, l->limit, ops.skip.value + 1, 0);
  } else {
    qv_sbi__foreach_rk(c, handle, start, end, l->limit);
  }
  c->ops->load(c);
  if (c->status == QV_SBI_STATUS_LOAD_FAILED) {
    qv_sbi_cursor__give(m);
    m->halted = 1;
    return false;
  }
  if (walk == QV_LOOP_KIND_NODE_SAMPLE && tag == QV_NODE_TIME && c->depth == 0) c->inline_slot = 1;
  l->kind = walk;
  return true;
}

bool start_node_index(qv_machine_t *m, qv_loop_t *l, const operands_t &ops, uint32_t v) {
  if (given(ops.from) || given(ops.to)) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "bounded iteration is not supported on SMap");
    return false;
  }
  if (given(ops.skip)) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "skip param is not supported on SMap");
    return false;
  }
  if (given(ops.sampling)) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "sampling is not supported on SMap");
    return false;
  }
  if (l->iterable == 0) {
    l->kind = QV_LOOP_KIND_DONE;
    return true;
  }
  if (v != 2) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAMS);
    msg_count(m, "iteration over SMap requires 2 param ", v);
    return false;
  }
  qv_coll_view_t view;
  if (qv_coll__open(m, l->iterable, qv_coll_kind_index, false, &view) == QV_COLL_FAILED) return false;
  qv_coll__close(m, &view);
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
  if (c == nullptr) {
    qv_vm__fail(m, QV_ERROR_TOO_DEEP_WORKSPACE, kTooManyWalks);
    return false;
  }
  qv_sbi__foreach_rk(c, l->iterable, 0, UINT64_MAX, l->limit);
  c->ops->load(c);
  if (c->status == QV_SBI_STATUS_LOAD_FAILED) {
    qv_sbi_cursor__give(m);
    m->halted = 1;
    return false;
  }
  l->kind = QV_LOOP_KIND_NODE_INDEX;
  l->position = -1;
  return true;
}

bool int_operand(const operand_t &o, int64_t fallback, int64_t *out) {
  if (!given(o)) {
    *out = fallback;
    return true;
  }
  if (o.tag != QV_INT) return false;
  *out = (int64_t)o.value;
  return true;
}

bool start_array(qv_machine_t *m, qv_loop_t *l, const operands_t &ops, uint32_t flags, uint32_t v) {
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(l->iterable);
  if (a->size == 0) {
    l->kind = QV_LOOP_KIND_DONE;
    return true;
  }
  if (v != 2) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAMS);
    msg_count(m, "iteration over Array requires 2 param ", v);
    return false;
  }
  if (given(ops.sampling)) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "sampling is not supported on Array");
    return false;
  }
  int64_t from, to, skip;
  if (!int_operand(ops.from, 0, &from)) {
    fail_operand(m, "from bound", "an int", QV_INT, ops.from);
    return false;
  }
  if (!int_operand(ops.to, (int64_t)a->size - 1, &to)) {
    fail_operand(m, "to bound", "an int", QV_INT, ops.to);
    return false;
  }
  if (!int_operand(ops.skip, 0, &skip) || skip < 0) {
    fail_operand(m, "skip", "an int of 0 or more", QV_INT, ops.skip);
    return false;
  }
  const bool reverse = to < from;
  if (flags & QV_LOOP_FROM_EXCLUSIVE) from += reverse ? -1 : 1;
  if (flags & QV_LOOP_TO_EXCLUSIVE) to += reverse ? 1 : -1;
  const int64_t size = (int64_t)a->size;
  if (to >= size || to < 0 || from >= size || from < 0) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of bounds");
    return false;
  }
  l->kind = QV_LOOP_KIND_ARRAY;
  l->reverse = reverse ? 1 : 0;
  l->from = (uint64_t)from;
  l->to = (uint64_t)to;
  l->skip = (uint64_t)skip;
  l->position = from;
  l->count = 0;
  return true;
}

bool start_map(qv_machine_t *m, qv_loop_t *l, const operands_t &ops, uint32_t v) {
  if (given(ops.from) || given(ops.to)) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "bounded iteration is not supported on Map");
    return false;
  }
  if (given(ops.skip)) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "skip param is not supported on Map");
    return false;
  }
  if (v != 2) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAMS);
    msg_count(m, "iteration over Map requires 2 param ", v);
    return false;
  }
  l->kind = QV_LOOP_KIND_MAP;
  l->count = 0;
  l->position = 0;
  // No entries found used yet: the first step looks from entry 0 on.
  l->from = 0;
  l->to = (uint64_t)0 - kMapWindow;
  l->sampling = reinterpret_cast<const qv_core_map_t *>(l->iterable)->layout_changes;
  return true;
}

// TimeWindow, SlidingWindow and Queue: no bounds, no skip, two variables;
// the walk starts at the oldest entry. A Queue's refusals are runtime
// errors, the windows' wrong parameter types.
bool start_ring(qv_machine_t *m, qv_loop_t *l, const operands_t &ops, uint32_t v, uint32_t kind) {
  const bool queue = kind == QV_LOOP_KIND_QUEUE;
  const char *name = kind == QV_LOOP_KIND_TIME_WINDOW ? "TimeWindow" : (queue ? "Queue" : "SlidingWindow");
  const uint32_t code = queue ? QV_ERROR_RUNTIME_ERROR : QV_ERROR_WRONG_PARAM_TYPE;
  if (given(ops.from) || given(ops.to)) {
    qv_vm__fail(m, code, "bounded iteration is not supported on ");
    qv_vm__msg(m, name);
    return false;
  }
  if (given(ops.skip)) {
    qv_vm__fail(m, code, "skip param is not supported on ");
    qv_vm__msg(m, name);
    return false;
  }
  if (v != 2) {
    qv_vm__fail(m, queue ? QV_ERROR_RUNTIME_ERROR : QV_ERROR_WRONG_PARAMS, "iteration over ");
    qv_vm__msg(m, name);
    msg_count(m, queue ? " requires 2 param (position, value) " : " requires 2 param ", v);
    return false;
  }
  const qv_object_t *o = reinterpret_cast<const qv_object_t *>(l->iterable);
  uint64_t departed = 0;
  if (kind == QV_LOOP_KIND_TIME_WINDOW)
    departed = reinterpret_cast<const qv_util_time_window_t *>(o)->departed;
  else if (kind == QV_LOOP_KIND_SLIDING_WINDOW)
    departed = reinterpret_cast<const qv_util_sliding_window_t *>(o)->departed;
  else
    departed = reinterpret_cast<const qv_util_queue_t *>(o)->departed;
  // Entries are numbered in arrival order by the ring's departures: the
  // walk starts at the number of the oldest entry held now.
  l->kind = kind;
  l->count = 0;
  l->position = (int64_t)departed;
  return true;
}

// ---- for_do steps ----

// The position an Array walk visits after pos: skip + 1 cells on, in the
// walk's direction. The step is taken in unsigned arithmetic, so that a skip
// up to the largest int lands on a negative position (the walk's end)
// instead of overflowing.
inline int64_t array_next_position(const qv_loop_t *l, int64_t pos) {
  const uint64_t stride = l->skip + 1;
  return (int64_t)(l->reverse ? (uint64_t)pos - stride : (uint64_t)pos + stride);
}

qv_for_do_result_t step_array(qv_machine_t *m, qv_loop_t *l) {
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(l->iterable);
  const int64_t pos = l->position, to = (int64_t)l->to;
  const bool past = l->reverse ? pos < to : pos > to;
  if (past || l->count >= (int64_t)l->limit || pos < 0 || pos >= (int64_t)a->size) return QV_FOR_DO_DONE;
  l->count++;
  const qv_core_array_cell_t &cell = a->cells[pos];
  set_var(m, l->slot + 1, cell.payload, cell.tag);
  set_var(m, l->slot, (uint64_t)pos, QV_INT);
  l->position = array_next_position(l, pos);
  return QV_FOR_DO_NEXT;
}

// step_array where the walk goes on: true with the loop advanced; false,
// nothing changed, at its end.
__attribute__((noinline)) bool step_array_on(qv_machine_t *m, qv_loop_t *l) {
  return step_array(m, l) == QV_FOR_DO_NEXT;
}

// step_array_on, where the walk goes on to a cell that holds no object and
// the loop variables hold none either, without set_var's reference
// counting.
inline bool step_array_next(qv_machine_t *m, qv_loop_t *l) {
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(l->iterable);
  const int64_t pos = l->position, to = (int64_t)l->to;
  const uint32_t slot = l->slot;
  qv_slot_t *const data = m->stack.data + slot;
  qv_type_t *const types = m->stack.types + slot;
  if (__builtin_expect(types[0] == QV_OBJECT || types[1] == QV_OBJECT || (l->reverse ? pos < to : pos > to) ||
                           l->count >= (int64_t)l->limit || pos < 0 || pos >= (int64_t)a->size,
                       0))
    return step_array_on(m, l);
  const qv_core_array_cell_t &cell = a->cells[pos];
  // ((tag - QV_OBJECT) & ~12 is 0 for QV_OBJECT and QV_ANY, and for the
  // two tuple tags between them, which merely take set_var's path.)
  if (((cell.tag - QV_OBJECT) & ~12u) == 0) return step_array_on(m, l);
  l->count++;
  data[1].u = cell.payload;
  types[1] = (qv_type_t)cell.tag;
  data[0].u = (uint64_t)pos;
  types[0] = QV_INT;
  l->position = array_next_position(l, pos);
  return true;
}

// The end of a Map walk: the loop is left.
__attribute__((noinline)) qv_for_do_result_t map_done(qv_machine_t *m) {
  leave(m);
  return QV_FOR_DO_DONE;
}

// The loop variables of a Map walk (slot and slot + 1) take the key and
// value of entry e, by set_var. True.
__attribute__((noinline)) bool set_map_vars(qv_machine_t *m, uint32_t slot, const qv_core_map_entry_t &e) {
  set_var(m, slot, e.key, e.key_tag);
  set_var(m, slot + 1, e.value, e.value_tag);
  return true;
}

// A Map walk's record: `to` is the first index of its current window of
// the table, `skip` the used entries the window had when the walk took it
// (bit k for entry `to` + k), `from` those of them not visited yet,
// `sampling` the Map's count of layout changes when the walk looked, and
// `position` where the walk looked from (the index after the entry it
// visited last, when it took the window). `count` counts the entries
// visited and those still in `from`: a window is cut to the entries the
// loop's limit leaves.

// The index after the entry the walk visited last.
inline uint64_t map_position(const qv_loop_t *l) {
  const uint64_t visited = l->skip & ~l->from;
  if (visited == 0) return (uint64_t)l->position;
  return l->to + (uint64_t)(64 - __builtin_clzll(visited));
}

// The next used entry of a Map walk where its window has it: while the
// Map's layout is unchanged since the walk looked, the next entry of `from`
// is the next used one. Where neither it nor the loop variables hold an
// object, the variables take its key and value without set_var's reference
// counting, elsewhere by set_var. True with the loop advanced; false,
// nothing changed, for everything else (an empty window, a changed Map, the
// test build's general paths).
inline bool step_map_in_window(qv_machine_t *m, qv_loop_t *l) {
  if (qv_general_paths_on()) return false;
  const uint64_t used = l->from;
  const qv_core_map_t *const map = reinterpret_cast<const qv_core_map_t *>(l->iterable);
  if (used == 0 || map->layout_changes != l->sampling) return false;
  const qv_core_map_entry_t &e = map->entries[l->to + (uint32_t)__builtin_ctzll(used)];
  l->from = used & (used - 1);
  const uint32_t slot = l->slot;
  qv_type_t *const types = m->stack.types + slot;
  qv_slot_t *const data = m->stack.data + slot;
  const uint32_t kt = e.key_tag, vt = e.value_tag;
  // (kt - QV_OBJECT) & ~12 is 0 for QV_OBJECT and QV_ANY, and for the two
  // tuple tags between them, which merely take set_var's path.
  static_assert(QV_ANY - QV_OBJECT == 12);
  if (__builtin_expect(((kt - QV_OBJECT) & ~12u) == 0 || ((vt - QV_OBJECT) & ~12u) == 0 ||
                           types[0] == QV_OBJECT || types[1] == QV_OBJECT,
                       0))
    return set_map_vars(m, slot, e);
  const uint64_t key = e.key, value = e.value;
  data[0].u = key;
  data[1].u = value;
  types[0] = (qv_type_t)kt;
  types[1] = (qv_type_t)vt;
  return true;
}

// Bit k set for each used entry at index base + k of the table's window of
// kMapWindow entries from base (those past its end count as free).
__attribute__((noinline)) uint64_t used_entries(const qv_core_map_t *map, uint64_t base) {
  const uint64_t capacity = map->capacity;
  if (base >= capacity) return 0;
  const qv_core_map_entry_t *const e = map->entries + base;
  uint64_t used = 0;
  if (base + kMapWindow <= capacity && !qv_general_paths_on()) {
#if defined(__x86_64__)
    // The key tags of four entries side by side (the third word of each
    // entry's second half), compared with 0 at once.
    static_assert(sizeof(qv_core_map_entry_t) == 32 && offsetof(qv_core_map_entry_t, key_tag) == 24);
    const __m128i zero = _mm_setzero_si128();
    uint64_t free_entries = 0;
    for (uint32_t k = 0; k < kMapWindow; k += 4) {
      const __m128 a = _mm_loadu_ps(reinterpret_cast<const float *>(&e[k].value));
      const __m128 b = _mm_loadu_ps(reinterpret_cast<const float *>(&e[k + 1].value));
      const __m128 c = _mm_loadu_ps(reinterpret_cast<const float *>(&e[k + 2].value));
      const __m128 d = _mm_loadu_ps(reinterpret_cast<const float *>(&e[k + 3].value));
      const __m128 ab = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 2, 2, 2));
      const __m128 cd = _mm_shuffle_ps(c, d, _MM_SHUFFLE(2, 2, 2, 2));
      const __m128i tags = _mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)));
      free_entries |= (uint64_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(tags, zero))) << k;
    }
    used = ~free_entries;
#else
    // Free entries lie scattered among the used ones: a branch on each
    // would be one the processor cannot foresee.
#pragma GCC unroll 64
    for (uint32_t k = 0; k < kMapWindow; k++) used |= (uint64_t)(e[k].key_tag != QV_NULL) << k;
#endif
  } else {
    // (entry by entry: the window at the table's end, and every window by
    // the test build's general paths)
    const uint64_t n = std::min<uint64_t>(kMapWindow, capacity - base);
    for (uint32_t k = 0; k < n; k++) used |= (uint64_t)(e[k].key_tag != QV_NULL) << k;
  }
  return used;
}

// The used entries of `used` (not 0) that the loop's limit leaves to a walk
// that visited `count` entries.
inline uint64_t within_limit(const qv_loop_t *l, uint64_t used) {
  const uint64_t left = (uint64_t)(l->limit - (uint64_t)l->count);
  if (left >= 64 || (uint64_t)bit_count(used) <= left) return used;
  uint64_t kept = 0;
  for (uint64_t n = 0; n < left; n++) {
    kept |= used & (0 - used);
    used &= used - 1;
  }
  return kept;
}

// The loop variables take the first entry of `used` (not 0), the used
// entries of the window from `base` not visited yet, looked at from
// `looked`.
inline qv_for_do_result_t take_map_entry(qv_machine_t *m, qv_loop_t *l, const qv_core_map_t *map, uint64_t base,
                                         uint64_t used, uint64_t looked) {
  used = within_limit(l, used);
  const uint64_t i = base + (uint64_t)__builtin_ctzll(used);
  const qv_core_map_entry_t &e = map->entries[i];
  set_var(m, l->slot, e.key, e.key_tag);
  set_var(m, l->slot + 1, e.value, e.value_tag);
  l->count += bit_count(used);
  l->skip = used;
  l->from = used & (used - 1);
  l->to = base;
  l->position = (int64_t)looked;
  return QV_FOR_DO_NEXT;
}

// The step of a Map walk over the keys it kept: the next of them that the
// Map still holds, with the key and value of its entry now; the loop is left
// after the last or at its limit.
__attribute__((noinline)) qv_for_do_result_t step_map_rest(qv_machine_t *m, qv_loop_t *l) {
  const qv_core_map_t *map = reinterpret_cast<const qv_core_map_t *>(l->iterable);
  qv_loop_rest *const rest = l->rest;
  const rest_key_t *const keys = rest_keys(rest);
  while (rest->next < rest->size && l->count < (int64_t)l->limit) {
    const rest_key_t &k = keys[rest->next++];
    const int64_t s = qv_core_map__slot_of(map, k.key, k.tag, m->program);
    if (s < 0) continue;
    const qv_core_map_entry_t &e = map->entries[s];
    l->count++;
    set_map_vars(m, l->slot, e);
    return QV_FOR_DO_NEXT;
  }
  return map_done(m);
}

// Walk l of Map `map` keeps the keys it has still to visit: those of the
// used entries from the index after the one it visited last (the Map's
// layout has not changed since the walk began). False when memory runs out.
bool keep_rest(qv_loop_t *l, const qv_core_map_t *map) {
  const uint64_t start = map_position(l);
  uint32_t size = 0;
  for (uint64_t i = start; i < map->capacity; i++) size += map->entries[i].key_tag != QV_NULL;
  qv_loop_rest *const rest = static_cast<qv_loop_rest *>(qv_malloc_tls(rest_bytes(size)));
  if (rest == nullptr) return false;
  rest->size = size;
  rest->next = 0;
  rest_key_t *const keys = rest_keys(rest);
  uint32_t n = 0;
  for (uint64_t i = start; i < map->capacity; i++) {
    const qv_core_map_entry_t &e = map->entries[i];
    if (e.key_tag == QV_NULL) continue;
    keys[n++] = rest_key_t{e.key, e.key_tag};
    qv_vm__retain(e.key, e.key_tag);
  }
  // `count` leaves the entries of the window not visited yet; the window
  // stays empty, so that the step always takes step_map_rest.
  l->count -= bit_count(l->from);
  l->from = l->skip = 0;
  l->rest = rest;
  return true;
}

// step_map past the entries of its window: the next window with a used
// entry, or the whole look again from the index after the entry visited
// last at a Map changed since the walk looked; the loop is left at the end
// of the table or of its limit.
__attribute__((noinline)) qv_for_do_result_t step_map_further(qv_machine_t *m, qv_loop_t *l) {
  if (l->rest != nullptr) return step_map_rest(m, l);
  const qv_core_map_t *map = reinterpret_cast<const qv_core_map_t *>(l->iterable);
  uint64_t used = l->from, base = l->to, looked = (uint64_t)l->position;
  // (The layout changes under a walk only after it kept its keys; the test
  // build's general paths look at the whole window again each time.)
  if (map->layout_changes != l->sampling || qv_general_paths_on()) {
    // The entries left in the window are looked at again.
    l->count -= bit_count(used);
    base = looked = map_position(l);
    used = l->count < (int64_t)l->limit ? used_entries(map, base) : 0;
    l->sampling = map->layout_changes;
    l->skip = l->from = 0;
    l->position = (int64_t)looked;
  }
  if (l->count >= (int64_t)l->limit) return map_done(m);
  while (used == 0) {
    base += kMapWindow;
    if (base >= map->capacity) return map_done(m);
    used = used_entries(map, base);
  }
  return take_map_entry(m, l, map, base, used, looked);
}

// The next used entry from the index after the one visited last, in index
// order: from the walk's window (step_map_in_window) where it has it, else
// by step_map_further. A walk whose Map the body changed goes on over the
// keys it kept (step_map_rest; its window is empty from then on).
inline qv_for_do_result_t step_map(qv_machine_t *m, qv_loop_t *l) {
  if (step_map_in_window(m, l)) return QV_FOR_DO_NEXT;
  return step_map_further(m, l);
}

// One entry of a window or queue: the entry numbered `position` (see
// start_ring), the one after the entry visited last. The body may change
// the ring (add, evict, dequeue, clear, grow): the entry's cell is found
// again from the oldest entry held, and entries that left before the walk
// got to them are passed over; entries the body adds are visited in turn.
template <class R>
qv_for_do_result_t step_ring(qv_machine_t *m, qv_loop_t *l) {
  const R *r = reinterpret_cast<const R *>(l->iterable);
  if ((uint64_t)l->position < r->departed) l->position = (int64_t)r->departed;
  const uint64_t from_head = (uint64_t)l->position - r->departed;
  if (l->count >= (int64_t)l->limit || from_head >= r->count || r->capacity == 0) return QV_FOR_DO_DONE;
  const uint64_t pos = (r->head + from_head) % r->capacity;
  const auto &cell = r->cells[pos];
  if constexpr (std::is_same<R, qv_util_time_window_t>::value)
    set_var(m, l->slot, (uint64_t)cell.time, QV_TIME);
  else
    set_var(m, l->slot, (uint64_t)l->count, QV_INT);
  set_var(m, l->slot + 1, cell.payload, cell.tag);
  l->count++;
  l->position++;
  return QV_FOR_DO_NEXT;
}

// step_ring of a window or queue walk that goes on: true with the loop
// advanced; false, nothing changed, at its end and for every other walk.
__attribute__((noinline)) bool step_ring_on(qv_machine_t *m, qv_loop_t *l) {
  qv_for_do_result_t r = QV_FOR_DO_DONE;
  if (l->kind == QV_LOOP_KIND_TIME_WINDOW) r = step_ring<qv_util_time_window_t>(m, l);
  if (l->kind == QV_LOOP_KIND_SLIDING_WINDOW) r = step_ring<qv_util_sliding_window_t>(m, l);
  if (l->kind == QV_LOOP_KIND_QUEUE) r = step_ring<qv_util_queue_t>(m, l);
  return r == QV_FOR_DO_NEXT;
}

// The entry in a collection's slot when it holds one value in place: a
// nodeTimeSingleton gives its time (biased) and value.
qv_sbi_entry_t inline_entry(const qv_machine_t *m, const qv_sbi_cursor_t *c) {
  const qv_block_t *b = c->stack[0];
  qv_sbi_entry_t e = b->payload[c->root_handle & 0xfff];
  if (e.tag == QV_OBJECT && e.value != 0) {
    const qv_object_t *o = reinterpret_cast<const qv_object_t *>(e.value);
    if (qv_core_nodeTimeSingleton != 0 && o->type == qv_core_nodeTimeSingleton) {
      qv_type_t tt = 0, vt = 0;
      e.key = qv_object__get_offset(o, 0, &tt, m->program) + kBias;
      e.value = qv_object__get_offset(o, 1, &vt, m->program);
      e.tag = vt;
    }
  }
  return e;
}

// A tree walk whose cursor stands on nothing: its end, or a block it could
// not read (the machine has halted with its error then), which is no end.
inline qv_for_do_result_t walk_end(const qv_sbi_cursor_t *c) {
  return c->status == QV_SBI_STATUS_LOAD_FAILED ? QV_FOR_DO_HALT : QV_FOR_DO_DONE;
}

void set_key(qv_machine_t *m, const qv_loop_t *l, uint32_t slot, uint64_t key) {
  set_var(m, slot, key - l->key_bias, l->key_type);
}

qv_for_do_result_t step_walk(qv_machine_t *m, qv_loop_t *l) {
  qv_sbi_cursor_t *c = m->cursors.cur;
  c->status = QV_SBI_STATUS_OK;
  if (c->inline_slot) {
    if (c->depth == 0) return QV_FOR_DO_DONE;
    qv_sbi_entry_t e = inline_entry(m, c);
    bool inside = l->limit != 0;
    if (l->kind == QV_LOOP_KIND_NODE) {
      const qv_sbi_op_foreach_t &f = c->op.foreach;
      inside = inside && (f.descending ? (e.key <= f.from && e.key >= f.to) : (e.key >= f.from && e.key <= f.to));
    }
    if (!inside) {
      qv_sbi_cursor__release_stack(c);
      return QV_FOR_DO_DONE;
    }
    // Written before the slot block is given back: an object value keeps
    // its block through the variable's reference.
    set_key(m, l, l->slot, e.key);
    set_var(m, l->slot + 1, e.value, e.tag);
    qv_sbi_cursor__release_stack(c);
    return QV_FOR_DO_NEXT;
  }
  c->done = 0;
  c->dispatch(c);
  if (c->need_load) return QV_FOR_DO_HALT;
  if (c->depth == 0) return walk_end(c);
  const qv_sbi_entry_t &e = l->kind == QV_LOOP_KIND_NODE ? c->op.foreach.result : c->op.skip.result;
  set_key(m, l, l->slot, e.key);
  set_var(m, l->slot + 1, e.value, e.tag);
  return QV_FOR_DO_NEXT;
}

qv_for_do_result_t step_sample(qv_machine_t *m, qv_loop_t *l) {
  qv_sbi_cursor_t *c = m->cursors.cur;
  qv_sbi_op_sample_t &s = c->op.sample;
  const uint32_t slot = l->slot;
  if (c->inline_slot) {
    // One value in place (or none): the step computes its row itself; state
    // 5 marks the last row given.
    if (s.state == 5) return QV_FOR_DO_DONE;
    const uint64_t u = s.from;
    const bool desc = s.descending != 0;
    if (desc ? u < s.to : u > s.to) return QV_FOR_DO_DONE;
    if (desc ? u - s.to < s.step : s.to - u < s.step)
      s.state = 5;
    else
      s.from = desc ? u - s.step : u + s.step;
    set_key(m, l, slot, u);
    if (c->depth == 0) {
      for (uint32_t k = 1; k < 5; k++) set_var(m, slot + k, 0, QV_NULL);
      return QV_FOR_DO_NEXT;
    }
    // Whichever way the walk goes, the first pair is the entry at or before
    // the sample key in key order and the second the entry at or after it.
    qv_sbi_entry_t e = inline_entry(m, c);
    if (e.key <= u) {
      set_key(m, l, slot + 1, e.key);
      set_var(m, slot + 2, e.value, e.tag);
    } else {
      set_var(m, slot + 1, 0, QV_NULL);
      set_var(m, slot + 2, 0, QV_NULL);
    }
    if (e.key >= u) {
      set_key(m, l, slot + 3, e.key);
      set_var(m, slot + 4, e.value, e.tag);
    } else {
      set_var(m, slot + 3, 0, QV_NULL);
      set_var(m, slot + 4, 0, QV_NULL);
    }
    return QV_FOR_DO_NEXT;
  }
  c->done = 0;
  c->dispatch(c);
  if (c->need_load) return QV_FOR_DO_HALT;
  if (c->depth == 0 && !c->done) return walk_end(c);
  set_key(m, l, slot, s.row_key);
  // The walk's neighbours come in walk order: a descending walk's left one
  // lies after the sample key, and is given second.
  const bool desc = s.descending != 0;
  const qv_sbi_entry_t &before = desc ? s.right : s.left;
  const qv_sbi_entry_t &after = desc ? s.left : s.right;
  const bool has_before = (desc ? s.right_kind : s.left_kind) != 0;
  const bool has_after = (desc ? s.left_kind : s.right_kind) != 0;
  if (has_before)
    set_key(m, l, slot + 1, before.key);
  else
    set_var(m, slot + 1, 0, QV_NULL);
  set_var(m, slot + 2, before.value, before.tag);
  if (has_after)
    set_key(m, l, slot + 3, after.key);
  else
    set_var(m, slot + 3, 0, QV_NULL);
  set_var(m, slot + 4, after.value, after.tag);
  return QV_FOR_DO_NEXT;
}

void write_pair(qv_machine_t *m, const qv_loop_t *l, const qv_object_t *tuple) {
  qv_type_t xt = 0, yt = 0;
  uint64_t x = qv_object__get_offset(tuple, 0, &xt, m->program);
  uint64_t y = qv_object__get_offset(tuple, 1, &yt, m->program);
  set_var(m, l->slot, x, xt);
  set_var(m, l->slot + 1, y, yt);
}

// Makes the ordered walk of a collection start again at `key`, that key
// included: its next step gives the entry now stored under it, or the next
// one after it.
void seek_again(qv_sbi_cursor_t *c, uint64_t key) {
  qv_sbi_cursor__from_root(c);
  c->done = 0;
  qv_sbi_op_foreach_t &f = c->op.foreach;
  f.from = key;
  f.phase = 0;
  f.pos = -1;
  // (nothing given yet, so that the entry at the key is given again)
  f.produced = 0;
}

qv_for_do_result_t step_index(qv_machine_t *m, qv_loop_t *l) {
  qv_sbi_cursor_t *c = m->cursors.cur;
  if (l->count >= (int64_t)l->limit) return QV_FOR_DO_DONE;
  bool sought = false;
  for (;;) {
    if (l->position >= 0 && c->depth > 0 && !l->resume_bucket) {
      // Inside a bucket: it is read again from the pinned leaf each step,
      // since the loop's body may change the index.
      const qv_block_t *leaf = c->stack[c->depth - 1];
      const int32_t at = c->op.foreach.pos;
      const qv_sbi_entry_t *e = at >= leaf->refs && at < leaf->entries ? &leaf->payload[at] : nullptr;
      if (e != nullptr && e->key == c->op.foreach.result.key && e->tag == QV_OBJECT && e->value != 0 &&
          qv_coll__is_bucket(reinterpret_cast<const qv_object_t *>(e->value))) {
        const qv_core_node_index_bucket_t *b = reinterpret_cast<const qv_core_node_index_bucket_t *>(e->value);
        // A body that removed the pair it was given has had the bucket's
        // last Tuple moved into that place: it is visited there.
        const int64_t given_at = l->position - 1;
        if (l->given != nullptr && b->count < l->given_count && given_at >= 0 && given_at < (int64_t)b->count &&
            b->items[given_at] != l->given)
          l->position = given_at;
        if (l->position < (int64_t)b->count) {
          const qv_object_t *t = b->items[l->position++];
          l->given = t;
          l->given_count = b->count;
          if (t != nullptr && qv_coll__is_tuple(t)) {
            write_pair(m, l, t);
            l->count++;
            return QV_FOR_DO_NEXT;
          }
          continue;
        }
        l->position = -1;
      } else if (!sought) {
        // The body moved the bucket's entry (it removed or added entries
        // of the leaf, or split it): the walk looks for it again from its
        // key and goes on in it where it was.
        seek_again(c, c->op.foreach.result.key);
        l->resume_bucket = 1;
        sought = true;
      } else {
        l->position = -1;
      }
    }
    c->done = 0;
    c->dispatch(c);
    if (c->need_load) return QV_FOR_DO_HALT;
    if (c->depth == 0) return walk_end(c);
    const qv_sbi_entry_t &e = c->op.foreach.result;
    const bool resumed = l->resume_bucket && e.key == c->op.foreach.from;
    l->resume_bucket = 0;
    if (e.tag != QV_OBJECT || e.value == 0) continue;
    const qv_object_t *o = reinterpret_cast<const qv_object_t *>(e.value);
    if (qv_coll__is_tuple(o)) {
      l->position = -1;
      write_pair(m, l, o);
      l->count++;
      return QV_FOR_DO_NEXT;
    }
    if (qv_coll__is_bucket(o)) {
      if (!resumed) {
        l->position = 0;
        l->given = nullptr;
      }
    } else {
      l->position = -1;
    }
  }
}

// A step of every walk but a Map's.
__attribute__((noinline)) qv_for_do_result_t step_other(qv_machine_t *m, qv_loop_t *l) {
  qv_for_do_result_t r = QV_FOR_DO_DONE;
  switch (l->kind) {
    case QV_LOOP_KIND_ARRAY:
      r = step_array(m, l);
      break;
    case QV_LOOP_KIND_NODE:
    case QV_LOOP_KIND_NODE_SKIP:
      r = step_walk(m, l);
      break;
    case QV_LOOP_KIND_NODE_SAMPLE:
      r = step_sample(m, l);
      break;
    case QV_LOOP_KIND_NODE_INDEX:
      r = step_index(m, l);
      break;
    case QV_LOOP_KIND_TIME_WINDOW:
      r = step_ring<qv_util_time_window_t>(m, l);
      break;
    case QV_LOOP_KIND_SLIDING_WINDOW:
      r = step_ring<qv_util_sliding_window_t>(m, l);
      break;
    case QV_LOOP_KIND_QUEUE:
      r = step_ring<qv_util_queue_t>(m, l);
      break;
    default:
      break;
  }
  if (r == QV_FOR_DO_DONE) leave(m);
  return r;
}


}  // namespace

extern "C" {

bool qv_op__for_st(qv_machine_t *m, uint32_t arg) {
  const uint32_t flags = arg & 0xffffu, v = arg >> 16;
  if (m->loops.cur >= m->loops.last) {
    qv_vm__fail(m, QV_ERROR_TOO_DEEP_ITERATOR, kTooManyLoops);
    return false;
  }
  operands_t ops;
  if (!read_operands(m, flags, &ops)) return false;
  qv_loop_t *l = m->loops.cur + 1;
  memset(l, 0, sizeof *l);
  l->from_type = ops.from.tag;
  l->to_type = ops.to.tag;
  l->skip_type = ops.skip.tag;
  l->limit_type = ops.limit.tag;
  l->sampling_type = ops.sampling.tag;
  l->limit = INT64_MAX;
  if (given(ops.limit)) {
    if (ops.limit.tag != QV_INT) {
      qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "limit requires an i64 param while ");
      qv_vm__msg_type_name(m, ops.limit.value, ops.limit.tag == QV_ANY ? (uint32_t)QV_NULL : ops.limit.tag);
      qv_vm__msg(m, " found");
      return false;
    }
    if ((int64_t)ops.limit.value < 0) {
      qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "limit requires a positive i64 param while ");
      qv_vm__msg_value(m, ops.limit.value, QV_INT);
      qv_vm__msg(m, " found");
      return false;
    }
    l->limit = ops.limit.value;
  }
  const uint32_t slot = ops.iterable_slot;
  l->slot = slot;
  l->iterable = m->stack.data[slot].u;
  l->iterable_type = m->stack.types[slot];
  if (l->iterable_type == QV_OBJECT && l->iterable == 0) l->iterable_type = QV_NULL;
  bool ok = true;
  switch (l->iterable_type) {
    case QV_NULL:
      if (flags & QV_LOOP_NULLABLE) {
        l->kind = QV_LOOP_KIND_DONE;
      } else {
        qv_vm__fail(m, QV_ERROR_WRONG_NULL, "a for-in loop cannot walk null (write in c? to walk nothing when c is null)");
        ok = false;
      }
      break;
    case QV_NODE_TIME:
    case QV_NODE_LIST:
    case QV_NODE_GEO:
      ok = start_node_walk(m, l, ops, flags, v);
      break;
    case QV_NODE_INDEX:
      ok = start_node_index(m, l, ops, v);
      break;
    case QV_OBJECT: {
      const uint32_t type = reinterpret_cast<const qv_object_t *>(l->iterable)->type;
      if (type == qv_core_Array && qv_core_Array != 0) {
        ok = start_array(m, l, ops, flags, v);
      } else if (type == qv_core_Map && qv_core_Map != 0) {
        ok = start_map(m, l, ops, v);
      } else if (type != 0 && type == qv_util_TimeWindow) {
        ok = start_ring(m, l, ops, v, QV_LOOP_KIND_TIME_WINDOW);
      } else if (type != 0 && type == qv_util_SlidingWindow) {
        ok = start_ring(m, l, ops, v, QV_LOOP_KIND_SLIDING_WINDOW);
      } else if (type != 0 && type == qv_util_Queue) {
        ok = start_ring(m, l, ops, v, QV_LOOP_KIND_QUEUE);
      } else {
        qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "can't iterate over type ");
        qv_vm__msg_type_name(m, l->iterable, QV_OBJECT);
        ok = false;
      }
      break;
    }
    default:
      qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "can't iterate over type ");
      qv_vm__msg_type_name(m, l->iterable, l->iterable_type);
      ok = false;
      break;
  }
  if (!ok) return false;
  // The record is complete: the operands and the iterable leave the stack;
  // an object iterable's reference moves to the record.
  for (uint32_t s = m->stack.size; s-- > slot + 1;) qv_vm__release(m, m->stack.data[s].u, m->stack.types[s]);
  m->stack.size = slot;
  if (l->kind == QV_LOOP_KIND_DONE && l->iterable_type == QV_OBJECT) {
    qv_vm__release(m, l->iterable, QV_OBJECT);
    l->iterable_type = QV_NULL;
  }
  m->loops.cur = l;
  if (m->frames.cur != nullptr) m->frames.cur->records = 1;
  return true;
}

qv_for_do_result_t qv_op__for_do(qv_machine_t *m) {
  qv_loop_t *l = current(m);
  if (l < m->loops.items) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "for-in step without its loop");
    return QV_FOR_DO_ERROR;
  }
  if (l->kind == QV_LOOP_KIND_MAP) return step_map(m, l);
  return step_other(m, l);
}

bool qv_op__for_next(qv_machine_t *m) {
  qv_loop_t *l = current(m);
  if (l < m->loops.items) return false;
  if (l->kind == QV_LOOP_KIND_MAP) return step_map_in_window(m, l);
  // (An Array, window or queue walk at its end is left unchanged by its
  // step: for_do ends it. A node walk's steps are for_do's alone.)
  if (qv_general_paths_on()) return false;
  if (l->kind == QV_LOOP_KIND_ARRAY) return step_array_next(m, l);
  return step_ring_on(m, l);
}

bool qv_vm__map_walks_changing(qv_machine_t *m, const qv_core_map_t *map) {
  for (qv_loop_t *l = m->loops.items; l <= m->loops.cur; l++) {
    if (l->kind != QV_LOOP_KIND_MAP || l->iterable != reinterpret_cast<uint64_t>(map) || l->rest != nullptr) continue;
    if (!keep_rest(l, map)) return false;
  }
  return true;
}

void qv_vm__loop_rest_free(qv_machine_t *m, qv_loop_t *l) {
  qv_loop_rest *const rest = l->rest;
  l->rest = nullptr;
  const rest_key_t *const keys = rest_keys(rest);
  for (uint32_t i = 0; i < rest->size; i++) qv_vm__release(m, keys[i].key, keys[i].tag);
  qv_free_tls(rest, rest_bytes(rest->size));
}

bool qv_op__break_for_in(qv_machine_t *m) {
  qv_loop_t *l = current(m);
  if (l < m->loops.items) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "break outside a for-in loop");
    return false;
  }
  while (m->try_pc != 0 && m->try_depth >= l->slot) qv_vm__untry_one(m);
  qv_vm__drop_to(m, l->slot);
  leave(m);
  return true;
}

bool qv_op__continue_for_in(qv_machine_t *m, uint32_t kept) {
  qv_loop_t *l = current(m);
  if (l < m->loops.items) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "continue outside a for-in loop");
    return false;
  }
  while (m->try_pc != 0 && m->try_depth >= l->slot) qv_vm__untry_one(m);
  qv_vm__drop_to(m, l->slot + kept);
  return true;
}

}  // extern "C"
