// The bytecode interpreter: the value stack and frames, the threaded
// dispatch loop, the native calling convention, the stop word and the error
// path that turns an ErrorCode into a catch or into an Error result.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collections/tree.h"
#include "compiler/opcodes.h"
#include "foundation/general_paths.h"
#include "foundation/object_fields.h"
#include "machine/fused_table.h"
#include "machine/interpreter.h"
#include "machine/op_elements.h"
#include "machine/op_mvars.h"
#include "machine/op_loop_steps.h"
#include "machine/op_site_paths.h"
#include "machine/op_sites.h"
#include "qv/block.h"
#include "qv/cache.h"
#include "qv/core_natives.h"
#include "qv/error.h"
#include "qv/map.h"
#include "qv/render.h"
#include "qv/string.h"

// ---------------------------------------------------------------- stack

bool qv_vm__grow_stack(qv_machine_t *m) {
  uint64_t size = m->stack.size;
  uint64_t cap = size != 0 ? size * 2 : QV_MACHINE_STACK_INITIAL;
  while (cap <= size) cap *= 2;
  if (cap > UINT32_MAX) return false;
  qv_slot_t *data = static_cast<qv_slot_t *>(qv_malloc_tls(cap * sizeof(qv_slot_t)));
  qv_type_t *types = static_cast<qv_type_t *>(qv_malloc_tls(cap));
  if (data == nullptr || types == nullptr) {
    if (data != nullptr) qv_free_tls(data, cap * sizeof(qv_slot_t));
    if (types != nullptr) qv_free_tls(types, cap);
    return false;
  }
  if (size != 0) {
    memcpy(data, m->stack.data, size * sizeof(qv_slot_t));
    memcpy(types, m->stack.types, size);
  }
  if (m->stack.data != nullptr) qv_free_tls(m->stack.data, (size_t)m->stack.capacity * sizeof(qv_slot_t));
  if (m->stack.types != nullptr) qv_free_tls(m->stack.types, m->stack.capacity);
  m->stack.data = data;
  m->stack.types = types;
  m->stack.capacity = (uint32_t)cap;
  return true;
}

bool qv_vm__grow_and_push(qv_machine_t *m, uint64_t value, uint32_t tag) {
  return qv_vm__grow_stack(m) && qv_vm__push(m, value, tag);
}

extern "C" {

bool qv_machine__check_capacity(qv_machine_t *m) {
  if (m->stack.size < m->stack.capacity || qv_vm__grow_stack(m)) return true;
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  return false;
}

bool qv_machine__push(qv_machine_t *m, uint64_t value, uint32_t tag) {
  if (qv_machine__check_capacity(m)) return qv_vm__push(m, value, tag);
  // The reference the stack would have taken is given up.
  if (tag == QV_OBJECT && value != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(value), m);
  return false;
}

void qv_machine__error(qv_machine_t *m, uint32_t code, const char *message) { qv_vm__fail(m, code, message); }

uint32_t qv_machine_max_depth = 200000;

qv_frame_t *qv_machine__new_frame(qv_machine_t *m) {
  qv_frame_t *f;
  if (m->frames.cur == nullptr) {
    f = m->frames.data;
    if (f == nullptr) return nullptr;
    f->base = m->stack.size;
  } else {
    f = m->frames.cur + 1;
    if (f == m->frames.end) {
      size_t count = (size_t)(m->frames.end - m->frames.data);
      // The frame array never grows past the deepest nesting allowed.
      size_t grown = count * 2;
      if (grown > qv_machine_max_depth) grown = count + 1 > qv_machine_max_depth ? count + 1 : qv_machine_max_depth;
      qv_frame_t *data = static_cast<qv_frame_t *>(qv_malloc_tls(grown * sizeof(qv_frame_t)));
      if (data == nullptr) return nullptr;
      memset(data, 0, grown * sizeof(qv_frame_t));
      memcpy(data, m->frames.data, count * sizeof(qv_frame_t));
      qv_free_tls(m->frames.data, count * sizeof(qv_frame_t));
      m->frames.data = data;
      m->frames.end = data + grown;
      f = data + count;
    }
  }
  f->kind = QV_FRAME_BYTECODE;
  f->state = 0;
  // (a frame over a native one returns by qv_op__ret: see
  // qv_op__frame_records_left)
  f->records = f == m->frames.data || f[-1].kind == QV_FRAME_NATIVE ? 1u : 0u;
  m->frames.cur = f;
  return f;
}

// Puts a value whose reference is already counted into the result slot of
// the call (a method's receiver, a function's value; the machine's result
// outside a call): the new value goes in before the old one is given back.
static void place_counted_result(qv_machine_t *m, uint64_t value, uint32_t tag) {
  const qv_frame_t *f = m->frames.cur;
  uint64_t old;
  uint32_t old_tag;
  if (__builtin_expect(f != nullptr && f->base != 0, 1)) {
    const uint32_t r = f->base - 1;
    old = m->stack.data[r].u;
    old_tag = m->stack.types[r];
    m->stack.data[r].u = value;
    m->stack.types[r] = (qv_type_t)tag;
  } else {
    old = m->result;
    old_tag = m->result_type;
    m->result = value;
    m->result_type = tag;
  }
  qv_vm__release(m, old, old_tag);
}

void qv_machine__set_result(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_vm__retain(value, tag);
  place_counted_result(m, value, tag);
}

void qv_machine__set_new_result(qv_machine_t *m, qv_object_t *obj) {
  place_counted_result(m, reinterpret_cast<uint64_t>(obj), QV_OBJECT);
}

}  // extern "C"

uint32_t qv_vm__inline_op_of(qv_native_fn fn) {
#if defined(QV_TEST_BUILD)
  // The general paths: every native is called with its frame.
  if (qv_general_paths) return QV_INLINE_NONE;
#endif
  if (fn == qv_core_Array__get) return QV_INLINE_ARRAY_GET;
  if (fn == qv_core_Array__set) return QV_INLINE_ARRAY_SET;
  if (fn == qv_core_Array__size) return QV_INLINE_ARRAY_SIZE;
  if (fn == qv_core_Array__add) return QV_INLINE_ARRAY_ADD;
  return qv_vm__direct_kind_of(fn);
}

// ---------------------------------------------------------------- messages

void qv_vm__msg_u64(qv_machine_t *m, uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) qv_buffer__add_char(&m->error_msg, (uint8_t)digits[--n]);
}

void qv_vm__msg_i64(qv_machine_t *m, int64_t value) { qv_buffer__add_int(&m->error_msg, value, 0); }

void qv_vm__msg_symbol(qv_machine_t *m, uint32_t symbol) { qv_buffer__add_symbol(&m->error_msg, symbol, m->program); }

void qv_vm__msg_type_name(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_buffer__add_type_name(&m->error_msg, value, tag, m->program);
}

void qv_vm__msg_type_qname(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_buffer__add_type_qname(&m->error_msg, value, tag, m->program);
}

void qv_vm__msg_type_by_id(qv_machine_t *m, uint32_t type) {
  const qv_program_t *prog = m->program;
  if (type == 0 || type >= prog->types.size) {
    qv_vm__msg(m, "unknown");
    return;
  }
  qv_buffer__add_symbol(&m->error_msg, prog->types.data[type].name, prog);
}

void qv_vm__msg_function_name(qv_machine_t *m, const qv_program_function_t *fn) {
  if (fn->owner != 0 && fn->owner < m->program->types.size) {
    qv_vm__msg_type_by_id(m, fn->owner);
    qv_vm__msg(m, "::");
  }
  qv_vm__msg_symbol(m, fn->name);
}

void qv_vm__msg_value(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_buffer__add_custom(&m->error_msg, value, tag, '.', 0, m->program);
}

void qv_vm__msg_object(qv_machine_t *m, const qv_object_t *object) {
  qv_buffer__add_object_text(&m->error_msg, object, m->program);
}

// ---------------------------------------------------------------- cursors and loops

// Gives the top cursor back: the value a sampled walk holds, then its
// pinned blocks.
void qv_vm__cursor_pop(qv_machine_t *m) { qv_sbi_cursor__give(m); }

void qv_vm__loops_pop_to(qv_machine_t *m, uint32_t level) {
  while (m->loops.cur >= m->loops.items && m->loops.cur->slot >= level) {
    qv_loop_t *l = m->loops.cur;
    switch (l->kind) {
      case QV_LOOP_KIND_NODE:
      case QV_LOOP_KIND_NODE_SKIP:
      case QV_LOOP_KIND_NODE_SAMPLE:
      case QV_LOOP_KIND_NODE_INDEX:
        qv_vm__cursor_pop(m);
        break;
      default:
        break;
    }
    if (l->rest != nullptr) qv_vm__loop_rest_free(m, l);
    if (l->iterable_type == QV_OBJECT) qv_vm__release(m, l->iterable, QV_OBJECT);
    l->iterable_type = QV_NULL;
    m->loops.cur--;
  }
}

// ---------------------------------------------------------------- the loop

namespace {


// Whether an equality test `cmp` (eq or ne) followed by the jump `jump`
// (pop_jof or pop_jot) jumps when its operands are equal: eq then pop_jot,
// or ne then pop_jof. (eq and pop_jof are even, ne and pop_jot odd.)
static_assert(QV_OP_EQ % 2 == 0 && QV_OP_NE == QV_OP_EQ + 1 && QV_OP_POP_JOF % 2 == 0 &&
                  QV_OP_POP_JOT == QV_OP_POP_JOF + 1,
              "the parities jump_when_equal reads");
inline bool jump_when_equal(uint32_t cmp, uint32_t jump) { return ((cmp ^ jump) & 1u) != 0; }

// The word of the op `pop 1`, to test an op for it at once.
constexpr uint64_t kPopOne = (uint64_t)QV_OP_POP | ((uint64_t)1 << 32);

// Whether the stop word is set. On x86-64 the word is compared in memory
// (one instruction, the flags read by the branch): a plain read of it would
// take a load and a test. The asm is volatile, so that each test reads the
// word again.
inline bool stop_set(const volatile uint32_t *stop) {
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
  bool set;
  __asm__ volatile("cmpl $0, %1" : "=@ccne"(set) : "m"(*stop));
  return set;
#else
  return __atomic_load_n(stop, __ATOMIC_RELAXED) != 0;
#endif
}

// The op at a try's catch entry must be a catch; anything else is not a
// place to continue at.
inline bool is_catch_entry(const qv_program_t *prog, uint32_t pc) {
  if (pc == 0 || pc >= prog->ops.count) return false;
  uint32_t op = prog->ops.words[pc].opcode;
  return op == QV_OP_CATCH_A || op == QV_OP_CATCH_P;
}

// Whether one of the tags of slots [s, end) is QV_OBJECT, read a byte at a
// time: the tags were mostly written a byte at a time just before, and a
// wider read of them waits for those writes to reach the cache.
__attribute__((always_inline)) inline bool has_object_tag_in(const qv_type_t *types, uint32_t s, uint32_t end) {
  for (; s < end; s++)
    if (types[s] == QV_OBJECT) return true;
  return false;
}

// Gives back the values of a returning frame above `base` on a stack of
// `size` values, leaving `base` values (qv_vm__drop_to with the common
// case, no object among them, done without calls).
__attribute__((always_inline)) inline void drop_frame(qv_machine_t *m, uint32_t size, uint32_t base) {
  if (has_object_tag_in(m->stack.types, base, size))
    qv_vm__drop_to(m, base);
  else
    m->stack.size = base;
}

// Array.set(i, v) in place on the heap Array receiver at slot recv (not
// its last reference) with an object going into or out of the cell (see
// array_inline); the set value's slot is dropped by the caller, and the
// call's value (v itself) replaces the receiver. The old value must be an
// object of the heap that keeps other references (it loses the cell's) or
// a constant of the program (it counts none); the new one an object of the
// heap (its slot's reference goes to the call's value, and the cell takes
// one of its own) or a constant. False, with nothing changed, for anything
// else, where the native is needed.
__attribute__((noinline)) bool set_object_in_place(qv_machine_t *m, uint32_t recv) {
  qv_slot_t *const sd = m->stack.data;
  qv_type_t *const st = m->stack.types;
  auto *const a = reinterpret_cast<qv_core_array_t *>(sd[recv].u);
  const uint64_t i = sd[recv + 1].u, x = sd[recv + 2].u;
  const uint32_t x_tag = st[recv + 2];
  if (st[recv + 1] != QV_INT || i >= a->size) return false;
  qv_core_array_cell_t *const c = &a->cells[i];
  qv_object_t *const old = c->tag == QV_OBJECT ? reinterpret_cast<qv_object_t *>(c->payload) : nullptr;
  if (old != nullptr && (old->owner == nullptr ? old->refcount <= 1 : !qv_object__owned_by_program(old)))
    return false;
  uint32_t tag = x_tag;
  if (x_tag == QV_OBJECT) {
    qv_object_t *const o = reinterpret_cast<qv_object_t *>(x);
    if (o == nullptr)
      tag = QV_NULL;
    else if (o->owner == nullptr)
      o->refcount++;
    else if (!qv_object__owned_by_program(o))
      return false;
  }
  if (old != nullptr && old->owner == nullptr) old->refcount--;
  c->payload = x;
  c->tag = (qv_type_t)tag;
  a->header.refcount--;
  sd[recv].u = x;
  st[recv] = (qv_type_t)tag;
  return true;
}

// The in-place native `op` (qv_vm_inline_op) on the heap Array `a` with
// the n arguments (v0, t0) and (v1, t1), those past n unused: the result
// in *v and *tag. False, with nothing changed, where the operands need the
// native itself (an index out of range, an object going into or out of a
// cell, a count the op does not take).
__attribute__((always_inline)) inline bool array_inline(qv_core_array_t *a, uint32_t op, uint32_t n, uint64_t v0,
                                                        uint32_t t0, uint64_t v1, uint32_t t1, uint64_t *v,
                                                        uint32_t *tag) {
  switch (op) {
    case QV_INLINE_ARRAY_GET: {
      if (n != 1) return false;
      if (t0 != QV_INT || v0 >= a->size) return false;
      const qv_core_array_cell_t *c = &a->cells[v0];
      if (c->tag == QV_OBJECT && c->payload != 0) {
        // A heap object gains a reference; a constant of the program (a
        // String literal put into the Array) counts none.
        qv_object_t *o = reinterpret_cast<qv_object_t *>(c->payload);
        if (o->owner == nullptr)
          o->refcount++;
        else if (!qv_object__owned_by_program(o))
          return false;
      }
      *v = c->payload;
      *tag = c->tag;
      return true;
    }
    case QV_INLINE_ARRAY_SET: {
      if (n != 2) return false;
      if (t0 != QV_INT || v0 >= a->size) return false;
      qv_core_array_cell_t *c = &a->cells[v0];
      if (t1 == QV_OBJECT || c->tag == QV_OBJECT) return false;
      c->payload = v1;
      c->tag = t1;
      *v = v1;
      *tag = t1;
      return true;
    }
    case QV_INLINE_ARRAY_SIZE:
      if (n != 0) return false;
      *v = a->size;
      *tag = QV_INT;
      return true;
    case QV_INLINE_ARRAY_ADD: {
      // The value goes into the next cell (an object of the heap gains a
      // reference, a constant of the program counts none); the call's value
      // is the Array, which gains one too.
      if (n != 1 || a->size >= a->capacity) return false;
      uint32_t t = t0;
      if (t == QV_OBJECT) {
        qv_object_t *o = reinterpret_cast<qv_object_t *>(v0);
        if (o == nullptr)
          t = QV_NULL;
        else if (o->owner == nullptr)
          o->refcount++;
        else if (!qv_object__owned_by_program(o))
          return false;
      }
      a->cells[a->size] = qv_core_array_cell_t{v0, t, 0};
      a->size++;
      a->header.refcount++;
      *v = reinterpret_cast<uint64_t>(a);
      *tag = QV_OBJECT;
      return true;
    }
    default:
      return false;
  }
}

// The String of symbol `id` (qv_program__get_symbol, in place).
inline uint64_t symbol_string(const qv_program_t *prog, uint32_t id) {
  const uint32_t offset = reinterpret_cast<const uint32_t *>(prog->symbols.offsets.data)[id];
  return reinterpret_cast<uint64_t>(prog->symbols.arena.data + offset);
}

// == and != of two Strings (qv_vm__strings_equal): true, with *equal set,
// when both objects are Strings; other objects are left to the operator
// rules.
__attribute__((noinline)) bool string_equality(uint64_t a, uint64_t b, bool *equal) {
  if (a == 0 || b == 0 || qv_core_String == 0) return false;
  const auto *x = reinterpret_cast<const qv_object_t *>(a);
  const auto *y = reinterpret_cast<const qv_object_t *>(b);
  if (x->type != qv_core_String || y->type != qv_core_String) return false;
  *equal = qv_vm__strings_equal(x, y);
  return true;
}

// Map.get or Map.set (`kind`) on the Map object at rv with the arguments
// (args, tags), in place: a key that is an int or a String is looked up
// without the native. Get gives the value (a reference of its own) or
// null; set gives a key the Map already holds its new value (also the
// call's value) when neither the old nor the new value is an object and the
// Map is neither stored nor a constant. False, with nothing changed, for
// everything else, which the direct native does.
__attribute__((always_inline)) inline bool map_inline(uint32_t kind, uint64_t rv, const qv_slot_t *args,
                                                      const qv_type_t *tags, uint64_t *v, uint32_t *tag) {
  auto *const map = reinterpret_cast<qv_core_map_t *>(rv);
  // (A type derived from Map would have another layout behind its natives.)
  if (map->header.type != qv_core_Map || map->capacity == 0) return false;
  int64_t s;
  if (tags[0] == QV_INT)
    s = qv_core_map__find_int_hinted(map, args[0].u);
  else if (qv_vm__is_string(args[0].u, tags[0]))
    s = qv_core_map__find_string(map, reinterpret_cast<const qv_object_t *>(args[0].u));
  else
    return false;
  if (kind == QV_DIRECT_MAP_GET) {
    if (s == -1) {
      *v = 0;
      *tag = QV_NULL;
      return true;
    }
    if (s < 0) return false;
    const qv_core_map_entry_t &e = map->entries[s];
    qv_vm__retain(e.value, e.value_tag);
    *v = e.value;
    *tag = e.value_tag;
    return true;
  }
  // (At its growth threshold a Map grows on any set, a replacing one too.
  // The call sites already leave object values to the native; the test of
  // the value's tag stays here as well: without it the compiler allocates
  // the dispatch loop's registers worse, 1-3% more instructions on most
  // programs.)
  if (s < 0 || map->header.owner != nullptr || tags[1] == QV_OBJECT || map->size >= map->threshold) return false;
  qv_core_map_entry_t &e = map->entries[s];
  if (e.value_tag == QV_OBJECT) return false;
  e.value = args[1].u;
  e.value_tag = tags[1];
  *v = args[1].u;
  *tag = tags[1];
  return true;
}

// Runs the in-place native `op` (qv_vm_inline_op) of the method call whose
// receiver is in slot `recv` with its n arguments above: the result takes
// the receiver's slot and the arguments are dropped (the caller sets the
// stack's size to recv + 1), as after the call. A set that moves an object
// into or out of a cell goes through set_object_in_place. False, with
// nothing changed, where the operands need the native itself (a stored or
// constant Array, the receiver's last reference, or as array_inline and
// set_object_in_place).
// The receiver's type (`type`, not 0) is known, and the call's argument
// count is its function's.
// sd and st are the stack's arrays (the copies the caller keeps).
__attribute__((always_inline)) inline bool run_inline(qv_machine_t *m, qv_slot_t *sd, qv_type_t *st, uint32_t op,
                                                      uint32_t recv, uint32_t n, uint32_t type) {
  // Only an Array object has the Array type (a type derived from it would
  // have another layout behind the same natives).
  if (type != qv_core_Array) return false;
  auto *const a = reinterpret_cast<qv_core_array_t *>(sd[recv].u);
  qv_object_t *const held = &a->header;
  if (held->owner != nullptr || held->refcount <= 1) return false;
  uint64_t v;
  uint32_t tag;
  const uint64_t v0 = n > 0 ? sd[recv + 1].u : 0, v1 = n > 1 ? sd[recv + 2].u : 0;
  const uint32_t t0 = n > 0 ? st[recv + 1] : 0, t1 = n > 1 ? st[recv + 2] : 0;
  if (!array_inline(a, op, n, v0, t0, v1, t1, &v, &tag))
    return op == QV_INLINE_ARRAY_SET && n == 2 && set_object_in_place(m, recv);
  // An added object's reference moves from its slot, which is dropped, to
  // the cell, which took one of its own.
  if (op == QV_INLINE_ARRAY_ADD && t0 == QV_OBJECT && v0 != 0) {
    qv_object_t *const added = reinterpret_cast<qv_object_t *>(v0);
    if (added->owner == nullptr) added->refcount--;
  }
  held->refcount--;
  sd[recv].u = v;
  st[recv] = (qv_type_t)tag;
  return true;
}

#ifndef NDEBUG
// Ends the process when the interpreter's copies of the stack's size and
// arrays differ from the stack's own before op `pc` (a build with
// assertions checks this before every op).
__attribute__((noinline)) void check_stack_copies(const qv_machine_t *m, uint32_t sp, const qv_slot_t *sd,
                                                  const qv_type_t *st, const qv_program_op_t *pc) {
  if (sp == m->stack.size && sd == m->stack.data && st == m->stack.types) return;
  fprintf(stderr, "interpreter: stack copies out of date before op %u (size %u, copy %u)\n", pc->opcode,
          m->stack.size, sp);
  abort();
}
#endif

// A push onto the stack whose size and arrays the caller keeps in sp, sd
// and st (see qv_machine__exec): the copies follow a grown stack.
__attribute__((always_inline)) inline bool push_mirrored(qv_machine_t *m, uint32_t &sp, qv_slot_t *&sd,
                                                         qv_type_t *&st, uint64_t value, uint32_t tag) {
  if (__builtin_expect(sp >= m->stack.capacity, 0)) {
    const bool ok = qv_vm__grow_and_push(m, value, tag);
    sp = m->stack.size;
    sd = m->stack.data;
    st = m->stack.types;
    return ok;
  }
  sd[sp].u = value;
  st[sp] = (qv_type_t)tag;
  m->stack.size = ++sp;
  return true;
}

}  // namespace

// A String holds no other object: its last reference frees it without the
// finalization of a graph (which orders the releases of an object's
// children). A constant of the program is left as it is.
__attribute__((noinline)) void qv_vm__release_last(qv_object_t *obj, qv_machine_t *m) {
  if (obj->owner == nullptr) {
    if (obj->type == qv_core_String && obj->refcount == 1 && qv_core_String != 0) {
      qv_free_tls(obj, qv_core_string__alloc_size(reinterpret_cast<const qv_core_string_t *>(obj)->length));
      return;
    }
  } else if (qv_object__owned_by_program(obj)) {
    return;  // a constant of the program (a literal) counts no references
  }
  qv_object__un_mark(obj, m);
}

namespace {

// Gives back two values that left the stack, the first first.
__attribute__((noinline)) void release_two(qv_machine_t *m, uint64_t v1, uint32_t t1, uint64_t v2, uint32_t t2) {
  qv_vm__release(m, v1, t1);
  qv_vm__release(m, v2, t2);
}

// drop_frame for a native's frame, which mostly holds two arguments, one
// or none: those are given back without a loop. sd and st are the stack's
// arrays (the copies the caller keeps).
__attribute__((always_inline)) inline void drop_native_frame(qv_machine_t *m, const qv_slot_t *sd, const qv_type_t *st,
                                                             uint32_t size, uint32_t base) {
  if (size == base + 2) {
    m->stack.size = base;
    if (st[base] == QV_OBJECT || st[base + 1] == QV_OBJECT)
      release_two(m, sd[base + 1].u, st[base + 1], sd[base].u, st[base]);
    return;
  }
  if (size <= base + 1) {
    if (size == base + 1 && st[base] == QV_OBJECT) {
      m->stack.size = base;
      qv_vm__release(m, sd[base].u, QV_OBJECT);
      return;
    }
    m->stack.size = base;
    return;
  }
  drop_frame(m, size, base);
}

// An operator on two floats as the operator rules give it, for the fused
// sequences: a comparison (a bool), add, sub, mul and div (a float). False,
// nothing computed, for mod and for a division by +0.0 (raw divisor bits 0,
// an error the op's own code reports).
__attribute__((always_inline)) inline bool float_op(uint32_t op, double a, double b, uint64_t b_bits, uint64_t *out,
                                                    uint32_t *tag) {
  switch (op) {
    case QV_OP_ADD:
      *out = qv_vm__f64_bits(a + b);
      break;
    case QV_OP_SUB:
      *out = qv_vm__f64_bits(a - b);
      break;
    case QV_OP_MUL:
      *out = qv_vm__f64_bits(a * b);
      break;
    case QV_OP_DIV:
      if (b_bits == 0) return false;
      *out = qv_vm__f64_bits(a / b);
      break;
    case QV_OP_EQ:
    case QV_OP_NE:
    case QV_OP_LT:
    case QV_OP_LE:
    case QV_OP_GT:
    case QV_OP_GE:
      *out = qv_vm__compare_f64(op, a, b) ? 1u : 0u;
      *tag = QV_BOOL;
      return true;
    default:
      return false;
  }
  *tag = QV_FLOAT;
  return true;
}

// ---- the dispatch table (its layout and maker: fused_table.h) ----

using qv_fused::code_at;
using qv_fused::code_calls;
using qv_fused::code_fields;
using qv_fused::code_methods;
using qv_fused::kNoFieldEntry;
using qv_fused::vm_code;

// The field ops remember in their entries (code_fields; kNoFieldEntry
// when none), per op, the type of the last object they saw, the index of
// their field on it and, when every value of that field has one tag
// (qv_object__fixed_tag), that tag: (type << 32) | (index << 8) | tag, one
// word, so that a run on another thread never sees the type of one entry
// with the index of another. The entry serves every object of that type.
// (A method call op, which has no field, keeps the entry of its
// direct native there: see f_met_direct.)

// A field op's field on an object's type: (index << 8) | its fixed tag (0
// when it has none), or kNoField when the type has no such field. Values,
// not out-parameters, so that they stay in registers.
constexpr uint64_t kNoField = UINT64_MAX;

// Resolves and remembers the entry of a field op for the type of `obj`:
// field `name` (by_name) or field number `name`.
__attribute__((noinline)) uint64_t field_entry_miss(const qv_program_t *prog, uint64_t *remembered,
                                                    const qv_object_t *obj, uint32_t name, bool by_name) {
  const qv_program_type_t *t = &prog->types.data[obj->type];
  uint32_t i = name;
  if (by_name ? !qv_program__resolve_field(t, name, &i) : i >= t->fields.table.size) return kNoField;
  const uint32_t fixed = qv_object__fixed_tag(t, i);
  // Runs on other threads may store theirs at the same time; any of them
  // is right for its own type.
  if (i < (1u << 24)) __atomic_store_n(remembered, ((uint64_t)obj->type << 32) | ((uint64_t)i << 8) | fixed, __ATOMIC_RELAXED);
  return ((uint64_t)i << 8) | fixed;
}

// The field of the op on the type of `obj` (see kNoField), through the
// op's remembered entry.
__attribute__((always_inline)) inline uint64_t field_entry(const qv_program_t *prog, uint64_t *remembered,
                                                           const qv_object_t *obj, uint32_t name, bool by_name) {
  const uint64_t e = __atomic_load_n(remembered, __ATOMIC_RELAXED);
  if (__builtin_expect((uint32_t)(e >> 32) == obj->type, 1)) return (uint32_t)e;
  return field_entry_miss(prog, remembered, obj, name, by_name);
}

// Whether the value of a call whose op ends at `next` goes into a local or
// is dropped there (see PLACE_CALL_VALUE in qv_machine__exec) rather than pushed.
inline bool call_value_placed(const qv_program_op_t *next) {
  return next->opcode == QV_OP_STORE_LVAR || (next->opcode == QV_OP_POP && next->arg == 1);
}

inline uint32_t field_index(uint64_t field) { return (uint32_t)(field >> 8); }
inline uint32_t field_fixed(uint64_t field) { return (uint8_t)field; }

struct field_value {
  uint64_t value;
  uint32_t tag;
};

__attribute__((noinline)) field_value field_read_offset(const qv_program_t *prog, const qv_object_t *obj,
                                                        uint32_t index) {
  qv_type_t tag = QV_NULL;
  const uint64_t v = qv_object__read_at(&prog->types.data[obj->type], obj, index, &tag);
  return {v, tag};
}

// The value of `field` of `obj` and its tag: read here for a field with a
// fixed tag, else by qv_object__get_offset.
__attribute__((always_inline)) inline field_value field_read(const qv_program_t *prog, const qv_object_t *obj,
                                                             uint64_t field) {
  const uint32_t fixed = field_fixed(field);
  if (__builtin_expect(fixed != 0, 1)) {
    const uint64_t v = qv_object__values(obj)[field_index(field)];
    return {v, fixed == QV_OBJECT && v == 0 ? (uint32_t)QV_NULL : fixed};
  }
  return field_read_offset(prog, obj, field_index(field));
}

// Pushes field `name` of the object in stack slot `s` without taking a
// reference to the object; false (nothing done) when the slot holds no
// object, the stack is full or the object's type has no such field.
// The stack's size and arrays are the caller's copies (as push_mirrored's).
__attribute__((always_inline)) inline bool push_field_of_slot(qv_machine_t *m, uint32_t &sp, qv_slot_t *sd,
                                                              qv_type_t *st, const qv_program_t *prog,
                                                              uint64_t *remembered, uint32_t s, uint32_t name) {
  const uint32_t top = sp;
  if (st[s] != QV_OBJECT || sd[s].u == 0 || top >= m->stack.capacity) return false;
  const auto *obj = reinterpret_cast<const qv_object_t *>(sd[s].u);
  const uint64_t field = field_entry(prog, remembered, obj, name, true);
  if (field == kNoField) return false;
  const field_value r = field_read(prog, obj, field);
  // (only an object has a reference to take: no call for the others)
  if (r.tag == QV_OBJECT) qv_vm__retain(r.value, r.tag);
  sd[top].u = r.value;
  st[top] = (qv_type_t)r.tag;
  m->stack.size = sp = top + 1;
  return true;
}

// Whether a value of tag `tag` goes into field `index` of `obj` as a plain
// word write: a heap object of its own (no block, not a program constant)
// and a field of that fixed tag that holds no objects. An enum value is
// accepted by its enum, not by its tag alone. Every other store goes
// through qv_object__set_at.
__attribute__((always_inline)) inline bool field_store_plain(const qv_object_t *obj, uint32_t fixed, uint32_t tag) {
  return fixed == tag && tag != QV_NULL && tag != QV_OBJECT && tag != QV_ENUM && obj->owner == nullptr;
}

// Whether the one argument of a call of `function`, a direct native of kind
// `kind` whose parameter has a declared type, is surely a value of that type.
__attribute__((noinline)) bool direct_arg_accepted(const qv_program_t *prog, uint32_t function, uint32_t kind,
                                                   const qv_slot_t *args, const qv_type_t *tags) {
  const qv_program_function_t *fn = &prog->functions.data[function];
  return fn->inline_op == kind && fn->param_count == 1 &&
         surely_accepts(prog, args[0].u, tags[0], fn->param_types[0], true);
}

// Whether a remembered function call whose entry's tags are those of the
// call's arguments (`tags`; `entry` the entry's low word) has one object or
// enum argument checked again, and that argument passes: an object of the
// parameter's own type or of a type derived from it, or an enum value of
// that enum.
__attribute__((noinline)) bool one_check_passes(const qv_program_t *prog, uint32_t entry,
                                                const qv_program_function_t *fn, const qv_slot_t *args,
                                                const qv_type_t *tags) {
  const uint32_t check = entry & (uint32_t)kCheckBits;
  if (check == 0 || (check & (check - 1)) != 0) return false;
  const uint32_t k = (uint32_t)__builtin_ctz(check) >> 3;
  return surely_accepts(prog, args[k].u, tags[k], fn->param_types[k], true);
}

using namespace qv_fused;



}  // namespace

extern "C" void qv_machine__exec(qv_machine_t *m, const volatile uint32_t *stop) {
  static const uint32_t never = 0;
  if (stop == nullptr) stop = &never;
  m->stop = stop;

  static void *const handlers[] = {
      &&op_bad,            // 0 interrupt
      &&op_push,           // 1
      &&op_pop,            // 2
      &&op_jmp,            // 3
      &&op_pop_jof,        // 4
      &&op_pop_jot,        // 5
      &&op_jof,            // 6
      &&op_jot,            // 7
      &&op_jon,            // 8
      &&op_joa,            // 9
      &&op_load_const,     // 10
      &&op_load_lvar,      // 11
      &&op_load_mvar,      // 12
      &&op_read_nfield,    // 13
      &&op_push_nfield,    // 14
      &&op_read_offset,    // 15
      &&op_read_offset_push, // 16
      &&op_store_lvar,     // 17
      &&op_store_mvar,     // 18
      &&op_store_nfield,   // 19
      &&op_store_ofield,   // 20
      &&op_store_offset,   // 21
      &&op_is,             // 22
      &&op_cast,           // 23
      &&op_load_this,      // 24
      &&op_inc_load_lvar,  // 25
      &&op_load_inc_lvar,  // 26
      &&op_dec_load_lvar,  // 27
      &&op_load_dec_lvar,  // 28
      &&op_def_time,       // 29
      &&op_undef_time,     // 30
      &&op_load_str,       // 31
      &&op_store_str,      // 32
      &&op_store_frag,     // 33
      &&op_push_str,       // 34
      &&op_push_arr,       // 35
      &&op_push_obj,       // 36
      &&op_call_fn,        // 37
      &&op_call_met,       // 38
      &&op_call_end,       // 39
      &&op_ret,            // 40
      &&op_not,            // 41
      &&op_noop,           // 42
      &&op_try,            // 43
      &&op_untry,          // 44
      &&op_throw,          // 45
      &&op_catch_a,        // 46
      &&op_catch_p,        // 47
      &&op_eq,             // 48
      &&op_ne,             // 49
      &&op_lt,             // 50
      &&op_le,             // 51
      &&op_gt,             // 52
      &&op_ge,             // 53
      &&op_uminus,         // 54
      &&op_unref,          // 55
      &&op_add,            // 56
      &&op_sub,            // 57
      &&op_mul,            // 58
      &&op_div,            // 59
      &&op_mod,            // 60
      &&op_pow,            // 61
      &&op_and,            // 62
      &&op_or,             // 63
      &&op_for_st,         // 64
      &&op_for_do,         // 65
      &&op_break,          // 66
      &&op_break_for_in,   // 67
      &&op_continue,       // 68
      &&op_continue_for_in, // 69
      &&op_jol,            // 70
  };

  // The fused sequences, by kind (see fused_at).
  static void *const fused[] = {
      &&op_bad,
      &&f_lc_eq_jf, &&f_lc_ne_jf, &&f_lc_lt_jf, &&f_lc_le_jf, &&f_lc_gt_jf, &&f_lc_ge_jf,
      &&f_lc_eq_jt, &&f_lc_ne_jt, &&f_lc_lt_jt, &&f_lc_le_jt, &&f_lc_gt_jt, &&f_lc_ge_jt,
      &&f_ll_eq_jf, &&f_ll_ne_jf, &&f_ll_lt_jf, &&f_ll_le_jf, &&f_ll_gt_jf, &&f_ll_ge_jf,
      &&f_ll_eq_jt, &&f_ll_ne_jt, &&f_ll_lt_jt, &&f_ll_le_jt, &&f_ll_gt_jt, &&f_ll_ge_jt,
      &&f_ll_add_st, &&f_ll_sub_st, &&f_ll_mul_st,
      &&f_lc_add_st, &&f_lc_sub_st, &&f_lc_mul_st,
      &&f_ll_add, &&f_ll_sub, &&f_ll_mul,
      &&f_lc_add, &&f_lc_sub, &&f_lc_mul,
      &&f_inc_pop, &&f_dec_pop,
      &&f_inc_pop_jmp, &&f_dec_pop_jmp,
      &&f_inc_lc_eq, &&f_inc_lc_ne, &&f_inc_lc_lt, &&f_inc_lc_le, &&f_inc_lc_gt, &&f_inc_lc_ge,
      &&f_inc_ll_eq, &&f_inc_ll_ne, &&f_inc_ll_lt, &&f_inc_ll_le, &&f_inc_ll_gt, &&f_inc_ll_ge,
      &&f_dec_lc_eq, &&f_dec_lc_ne, &&f_dec_lc_lt, &&f_dec_lc_le, &&f_dec_lc_gt, &&f_dec_lc_ge,
      &&f_dec_ll_eq, &&f_dec_ll_ne, &&f_dec_ll_lt, &&f_dec_ll_le, &&f_dec_ll_gt, &&f_dec_ll_ge,
      &&f_l_nfield, &&f_l_ret, &&f_t_nfield,
      &&f_c_eq, &&f_c_ne, &&f_c_lt, &&f_c_le, &&f_c_gt, &&f_c_ge,
      &&f_c_add, &&f_c_sub, &&f_c_mul, &&f_c_div, &&f_c_mod,
      &&f_l_eq, &&f_l_ne, &&f_l_lt, &&f_l_le, &&f_l_gt, &&f_l_ge,
      &&f_l_add, &&f_l_sub, &&f_l_mul, &&f_l_div, &&f_l_mod,
      &&f_add_st, &&f_sub_st, &&f_mul_st, &&f_div_st, &&f_mod_st,
      &&f_lc_div, &&f_lc_mod,
      &&f_lf_eq, &&f_lf_ne, &&f_lf_lt, &&f_lf_le, &&f_lf_gt, &&f_lf_ge,
      &&f_lf_add, &&f_lf_sub, &&f_lf_mul,
      &&f_call_0, &&f_call_l, &&f_call_c, &&f_call_ll, &&f_call_lc, &&f_call_cl, &&f_call_cc,
      &&f_lf_add_st, &&f_lf_sub_st, &&f_lf_mul_st,
      &&f_c_eq_jf, &&f_c_ne_jf, &&f_c_lt_jf, &&f_c_le_jf, &&f_c_gt_jf, &&f_c_ge_jf,
      &&f_c_eq_jt, &&f_c_ne_jt, &&f_c_lt_jt, &&f_c_le_jt, &&f_c_gt_jt, &&f_c_ge_jt,
      &&f_l_eq_jf, &&f_l_ne_jf, &&f_l_lt_jf, &&f_l_le_jf, &&f_l_gt_jf, &&f_l_ge_jf,
      &&f_l_eq_jt, &&f_l_ne_jt, &&f_l_lt_jt, &&f_l_le_jt, &&f_l_gt_jt, &&f_l_ge_jt,
      &&f_eq_jf, &&f_ne_jf, &&f_lt_jf, &&f_le_jf, &&f_gt_jf, &&f_ge_jf,
      &&f_eq_jt, &&f_ne_jt, &&f_lt_jt, &&f_le_jt, &&f_gt_jt, &&f_ge_jt,
      &&f_call_a, &&f_call_al, &&f_call_ac, &&f_call_la, &&f_call_ca,
      &&f_jmp_fwd, &&f_jof_and, &&f_and_tail, &&f_jot_or, &&f_or_tail,
      &&f_decl_c, &&f_decl_l,
      &&f_decl_ll_add, &&f_decl_ll_sub, &&f_decl_ll_mul, &&f_decl_lc_add, &&f_decl_lc_sub, &&f_decl_lc_mul,
      &&f_lc_div_st, &&f_lc_mod_st, &&f_decl_lc_div, &&f_decl_lc_mod,
      &&f_c_add_st, &&f_c_sub_st, &&f_c_mul_st, &&f_c_div_st, &&f_c_mod_st,
      &&f_l_add_st, &&f_l_sub_st, &&f_l_mul_st, &&f_l_div_st, &&f_l_mod_st,
      &&f_ll_load, &&f_pop_pop, &&f_decl_site,
      &&f_l_lc_add, &&f_l_lc_sub, &&f_l_lc_mul,
      &&f_not_jf, &&f_not_jt,
      &&f_ls_eq_jf, &&f_ls_ne_jf, &&f_ls_eq_jt, &&f_ls_ne_jt,
      &&f_l_jf, &&f_l_jt, &&f_l_not_jf, &&f_l_not_jt,
      &&f_lc_eq_pair, &&f_lc_ne_pair, &&f_lc_lt_pair, &&f_lc_le_pair, &&f_lc_gt_pair, &&f_lc_ge_pair,
      &&f_ll_eq_pair, &&f_ll_ne_pair, &&f_ll_lt_pair, &&f_ll_le_pair, &&f_ll_gt_pair, &&f_ll_ge_pair,
      &&f_c_eq_tail, &&f_c_ne_tail, &&f_c_lt_tail, &&f_c_le_tail, &&f_c_gt_tail, &&f_c_ge_tail,
      &&f_l_eq_tail, &&f_l_ne_tail, &&f_l_lt_tail, &&f_l_le_tail, &&f_l_gt_tail, &&f_l_ge_tail,
      &&f_c_eq_pair, &&f_c_ne_pair, &&f_c_lt_pair, &&f_c_le_pair, &&f_c_gt_pair, &&f_c_ge_pair,
      &&f_l_eq_pair, &&f_l_ne_pair, &&f_l_lt_pair, &&f_l_le_pair, &&f_l_gt_pair, &&f_l_ge_pair,
      &&f_bool_pair, &&f_not_tail, &&f_not_bool_pair, &&f_l_st,
      &&f_field_lc_add, &&f_field_lc_sub, &&f_field_lc_mul, &&f_field_ll_add, &&f_field_ll_sub, &&f_field_ll_mul,
      &&f_field_tc_add, &&f_field_tc_sub, &&f_field_tc_mul, &&f_field_tl_add, &&f_field_tl_sub, &&f_field_tl_mul,
      &&f_field_inc_l, &&f_field_inc_t, &&f_field_inc_l_post, &&f_field_inc_t_post,
      &&f_l_jon_nfield,
      &&f_ll_read_offset,
      &&f_store_nfield_pop,
      &&f_pop_inc_lc_eq, &&f_pop_inc_lc_ne, &&f_pop_inc_lc_lt, &&f_pop_inc_lc_le, &&f_pop_inc_lc_gt, &&f_pop_inc_lc_ge,
      &&f_s_eq_jf, &&f_s_ne_jf, &&f_s_eq_jt, &&f_s_ne_jt,
      &&f_jmp_for_do,
      &&f_lfc_eq_j,
      &&f_mvar_or_c,
      &&f_joa_or_c,
      &&f_map_count,
      &&f_arith_field_add, &&f_arith_field_sub, &&f_arith_field_mul,
      &&f_l_null_j,
      &&f_l_jon_nfield_jon,
      &&f_pop_inc_pop_jmp,
      &&f_l_jon_nfield_st,
      &&f_c_null_j,
      &&f_acc_array_get_add, &&f_acc_array_get_sub, &&f_acc_array_get_mul,
      &&f_l_add_eq_j, &&f_l_add_ne_j, &&f_l_add_lt_j, &&f_l_add_le_j, &&f_l_add_gt_j, &&f_l_add_ge_j,
      &&f_l_sub_eq_j, &&f_l_sub_ne_j, &&f_l_sub_lt_j, &&f_l_sub_le_j, &&f_l_sub_gt_j, &&f_l_sub_ge_j,
      &&f_l_ll_add, &&f_l_ll_sub, &&f_l_ll_mul,
      &&f_ll_mul_add, &&f_ll_mul_sub,
      &&f_fn_site_ll, &&f_fn_site_cll,
      &&f_not_jof_pop, &&f_not_and, &&f_not_and_jof_pop,
      &&f_fn_site_cl, &&f_fn_site_ca, &&f_fn_site_cla, &&f_fn_site_cal,
      &&f_ll_add_loop_lc, &&f_ll_sub_loop_lc, &&f_ll_add_loop_ll, &&f_ll_sub_loop_ll,
      &&f_lc_add_loop_lc, &&f_lc_sub_loop_lc, &&f_lc_add_loop_ll, &&f_lc_sub_loop_ll,
      &&f_ll_add_l_add_st,
  };

  // The comparison of a loop's condition after its step (F_ARITH_LOOP), by
  // the condition's shape (l c, l l) and its comparison.
  static void *const loop_tests_lc[] = {
      &&loop_lc_eq, &&loop_lc_ne, &&loop_lc_lt, &&loop_lc_le, &&loop_lc_gt, &&loop_lc_ge,
  };
  static void *const loop_tests_ll[] = {
      &&loop_ll_eq, &&loop_ll_ne, &&loop_ll_lt, &&loop_ll_le, &&loop_ll_gt, &&loop_ll_ge,
  };

  // The code of a fused call site whose direct native ran, by its shape.
  static void *const direct_site[] = {
      &&f_direct_0, &&f_direct_l, &&f_direct_c, &&f_direct_ll, &&f_direct_lc, &&f_direct_cl, &&f_direct_cc,
  };
  // (by the shapes FUSED_CALL_A .. FUSED_CALL_CA, in their order)
  static void *const direct_a_site[] = {
      &&f_direct_a, &&f_direct_al, &&f_direct_ac, &&f_direct_la, &&f_direct_ca,
  };
  static_assert(FUSED_CALL_AL == FUSED_CALL_A + 1 && FUSED_CALL_AC == FUSED_CALL_A + 2 &&
                    FUSED_CALL_LA == FUSED_CALL_A + 3 && FUSED_CALL_CA == FUSED_CALL_A + 4,
                "the computed-argument call shapes side by side");
  static_assert(sizeof handlers / sizeof handlers[0] == QV_OP_COUNT, "a handler per opcode");
  static_assert(sizeof fused / sizeof fused[0] == FUSED_COUNT, "a handler per fused kind");
  const qv_program_t *const prog = m->program;
  const qv_program_op_t *const ops = prog->ops.words;
  const qv_program_op_t *pc = nullptr;
  const qv_program_op_t *call_op = nullptr;
  // The base of the current bytecode frame, set wherever the frame changes
  // (enter, the calls and returns done here, catch).
  uint32_t fb = 0;
  // The value a fast return hands to ret_fast, and a call site's value to
  // push_call_value (call_op the op after the call).
  uint64_t ret_value = 0;
  uint32_t ret_tag = 0;
  // A native's frame pushed by a fast call and the size of the call op, for
  // native_fast.
  qv_frame_t *native_frame = nullptr;
  uint32_t native_words = 0;
  // The receiver's type and the method found for a method call, for
  // call_met_found.
  uint32_t met_type = 0;
  uint32_t met_id = 0;
  // The base of a frame that push_frame pushes (its function met_id).
  uint32_t frame_base = 0;
  // The direct native of a method call (its place in
  // qv_vm__direct_natives), for met_direct_run.
  uint32_t direct_index = 0;
  // The arguments computed at a call site for f_direct_a_run (call_op its
  // call op).
  qv_slot_t site_args[2];
  qv_type_t site_tags[2];
  uint32_t sp = m->stack.size;
  qv_slot_t *sd = m->stack.data;
  qv_type_t *st = m->stack.types;
#if defined(QV_TEST_BUILD)
  // The test build's general paths (QUIVANE_GENERAL_PATHS=1, see
  // foundation/general_paths.h): the table holds no fused sequence and no
  // pair of a short-circuit condition, and the ops below run by their
  // general rules (the op functions) instead of their code here. What that
  // leaves out:
  // - every fused sequence (fused_at, short_circuits), with the call sites
  //   on locals and their in-place Array, Map and String forms, the
  //   declarations by a call site's value, the in-place field steps and
  //   o?.f, the jump-and-compare steps, the forward jmp and the forward
  //   conditional jumps of those sequences without the stop word, the jmp
  //   back to a for_do with a walk's step, the calls of function values
  //   with their pushes (F_FN_SITE);
  // - the remembered calls of call_fn and call_met (qv_op__call_check: the
  //   site's one to three entries, the further word, each function's own
  //   entry) and the frames pushed here: every call goes through
  //   qv_op__call_fn / qv_op__call_met, which resolve and check it whole;
  // - the method entries of call_met (one or two receiver types);
  // - the in-place Array ops (run_inline, f_met_array_*) and the direct
  //   natives at a call site (MET_DIRECT, map_inline, f_met_direct and
  //   its Map get and set, f_met_map_get and f_met_map_set): no
  //   native gets an in-place kind (qv_vm__inline_op_of), and natives run
  //   with their frame;
  // - the field entries of read_nfield, push_nfield, store_nfield and
  //   store_ofield and their reads and plain word stores here;
  // - the element reads of read_offset and read_offset_push and the cell
  //   stores of store_offset (with the pop after it) here;
  // - ret_fast and the kinds and object types that ret ops remember
  //   (qv_op__ret checks and unwinds every return);
  // - the int, float, bool, enum, null and String cases of the comparison,
  //   arithmetic, division, logic, power and minus ops and the in-place
  //   String append of s = s + t (all by qv_op__binary, qv_op__uminus);
  //   the bool not; the object test of is; the int-float and char-int casts;
  //   the int counter steps; the pop of one, two or up to eight values;
  //   the reads of module variables and their scalar stores and the
  //   entries they remember (qv_op__load_mvar_quick, qv_op__store_mvar_scalar);
  // - outside the loop: the comparisons of two chars, bools, times or
  //   durations at the entry of qv_op__binary, the scalar stores of
  //   store_mvar and of a stored object's field and the reference moved into
  //   a heap object's field (op_values.cpp), and the Map lookup hint
  //   (qv_core_map__keep_hint keeps none).
  void *general[QV_OP_COUNT];
  if (qv_general_paths) {
    memcpy(general, handlers, sizeof general);
    for (uint32_t op = QV_OP_EQ; op <= QV_OP_GE; op++) general[op] = &&g_binary;
    for (uint32_t op = QV_OP_ADD; op <= QV_OP_OR; op++) general[op] = &&g_binary;
    general[QV_OP_POW] = &&g_pow;
    general[QV_OP_UMINUS] = &&g_uminus;
    general[QV_OP_NOT] = &&g_not;
    general[QV_OP_IS] = &&g_is;
    general[QV_OP_CAST] = &&g_cast;
    general[QV_OP_READ_NFIELD] = &&g_read_nfield;
    general[QV_OP_PUSH_NFIELD] = &&g_read_nfield;
    general[QV_OP_STORE_NFIELD] = &&g_store_nfield;
    general[QV_OP_STORE_OFIELD] = &&g_store_ofield;
    general[QV_OP_READ_OFFSET] = &&g_read_offset;
    general[QV_OP_READ_OFFSET_PUSH] = &&g_read_offset;
    general[QV_OP_STORE_OFFSET] = &&g_store_offset;
    general[QV_OP_INC_LOAD_LVAR] = &&g_step_lvar;
    general[QV_OP_LOAD_INC_LVAR] = &&g_step_lvar;
    general[QV_OP_DEC_LOAD_LVAR] = &&g_step_lvar;
    general[QV_OP_LOAD_DEC_LVAR] = &&g_step_lvar;
    general[QV_OP_POP] = &&g_pop;
    general[QV_OP_LOAD_MVAR] = &&g_load_mvar;
    general[QV_OP_STORE_MVAR] = &&g_store_mvar;
    general[QV_OP_CALL_FN] = &&g_call_fn;
    general[QV_OP_CALL_MET] = &&call_met_slow;
    general[QV_OP_RET] = &&g_ret;
  }
  const vm_code *const code = qv_general_paths ? code_of(m->program, general, nullptr)
                                               : code_of(m->program, handlers, fused);
#else
  const vm_code *const code = code_of(m->program, handlers, fused);
#endif
  // From an op's address to its entry in the table, and to its method,
  // field and call entries (arrays of the table's length, one word per op
  // like the ops themselves, that follow it).
  const uintptr_t to_code = code != nullptr ? reinterpret_cast<uintptr_t>(code_at(const_cast<vm_code *>(code))) -
                                                  reinterpret_cast<uintptr_t>(ops)
                                            : 0;
  // The method, field and call entries follow the table, each array as
  // long as it (code_methods, code_fields, code_calls): their offsets from
  // an op's address are the table's plus one, two and three array lengths.
  const uintptr_t side_stride = code != nullptr ? ((uintptr_t)code->count + 1) * sizeof(uint64_t) : 0;
  const uintptr_t to_fields = to_code + 2 * side_stride;
#define to_methods (to_code + side_stride)
#define to_calls (to_fields + side_stride)

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
// Continue at the op `pc` points at (checking, in a build with assertions,
// that the stack's copies match the stack).
#ifdef NDEBUG
#define NEXT() goto **CODE_OF(pc)
#else
#define NEXT()                             \
  do {                                     \
    check_stack_copies(m, sp, sd, st, pc); \
    goto **CODE_OF(pc);                    \
  } while (0)
#endif
// The method, field or call entry (to_methods, to_fields, to_calls) of the
// op at `at`.
#define SITE(to, at) reinterpret_cast<uint64_t *>(reinterpret_cast<uintptr_t>(at) + (to))
// The table entry of the op at `at`: the code that runs it. A site that
// changes its own code writes it whole (one word), so a run on another
// thread sees the old code or the new one; both are right.
#define CODE_OF(at) reinterpret_cast<void **>(reinterpret_cast<uintptr_t>(at) + to_code)
#define SET_CODE(at, code) __atomic_store_n(CODE_OF(at), (code), __ATOMIC_RELAXED)
// Run the op at `pc` by its own code (a fused sequence whose operands it
// does not handle).
#define PLAIN() goto *handlers[pc->opcode]
// Raise the pending error at the op `pc` points at.
#define RAISE()              \
  do {                       \
    m->frames.cur->pc = pc;  \
    goto raise;              \
  } while (0)
#define OOM()                                                   \
  do {                                                          \
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");    \
    RAISE();                                                    \
  } while (0)
// Whether the current frame can return value (v, tag) by ret_fast.
#define RET_FAST_OK(v, tag, at) ret_fast_ok(m, prog, fb, (v), (tag), SITE(to_fields, (at)), SITE(to_calls, (at)))
// The stack's size and arrays as the ops see them: copies of m->stack's,
// kept in registers. Every change of the size writes both; whatever may
// change the stack out of line (the op functions, natives, drops, a grown
// stack) is followed by RESYNC before the copies are read again.
#define RESYNC() (sp = m->stack.size, sd = m->stack.data, st = m->stack.types)
// Runs `call`, an op function (which may change the stack): its failure is
// raised, else the copies are taken again.
#define RUN_OR_RAISE(call) \
  do {                     \
    if (!(call)) RAISE();  \
    RESYNC();              \
  } while (0)
// Gives back the value a store replaced when it was an object. The empty
// asm keeps the kind test first and alone on the common path: without it
// GCC may merge it with the release's own test of the payload and test the
// payload first, two more instructions for every store of a non-object.
#define RELEASE_OLD(old, old_tag)                 \
  do {                                            \
    if (UNLIKELY((old_tag) == QV_OBJECT)) {       \
      __asm__ volatile("");                       \
      qv_vm__release(m, (old), QV_OBJECT);        \
    }                                             \
  } while (0)
#define SET_SIZE(n) (m->stack.size = sp = (n))
#define PUSH(v, tag) push_mirrored(m, sp, sd, st, (v), (tag))
#define TOP (sp - 1)
#define SD sd
#define ST st

  if (code == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    goto escape;
  }
  if (m->frames.cur == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "no function to run");
    goto escape;
  }
  if (m->halted != 0 || m->error_code != QV_ERROR_NONE) goto raise;

enter:
  // Continue with the current frame: a bytecode frame at its pc, a native
  // frame by calling it.
  if (m->frames.cur->kind == QV_FRAME_NATIVE) goto native;
  pc = m->frames.cur->pc;
  fb = m->frames.cur->base;
  RESYNC();
  NEXT();

native : {
  qv_frame_t *nf = m->frames.cur;
  size_t index = (size_t)(nf - m->frames.data);
  if (nf->native == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "native function ");
    if (nf->function != 0 && nf->function < prog->functions.size)
      qv_vm__msg_function_name(m, &prog->functions.data[nf->function]);
    qv_vm__msg(m, " is not bound");
  } else {
    nf->native(m);
  }
  if (m->frames.cur != m->frames.data + index) {
    // The native pushed frames: they run, and the native is called again
    // with its state advanced when they have ended.
    m->frames.data[index].state++;
    call_op = nullptr;
  } else {
    nf = m->frames.cur;
    qv_vm__drop_to(m, nf->base);
    if (index == 0) {
      // A first native frame: its result is in place, or its error escapes.
      if (m->halted != 0 || m->error_code != QV_ERROR_NONE) goto raise;
      goto end_run;
    }
    call_op = nf->pc;
    m->frames.cur--;
  }
  if (m->halted != 0 || m->error_code != QV_ERROR_NONE) goto raise_after_native;
  if (stop_set(stop)) {
    m->error_code = QV_ERROR_TIMEOUT;
    goto raise_after_native;
  }
  goto enter;
}

raise_after_native:
  // A failure of a native is reported at its call op in the caller.
  if (call_op != nullptr && m->frames.cur->kind == QV_FRAME_BYTECODE) m->frames.cur->pc = call_op;
  goto raise;

op_bad:
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "unknown opcode ");
  qv_vm__msg_u64(m, pc->opcode);
  RAISE();

op_push:
  if (!PUSH(0, QV_NULL)) OOM();
  pc++;
  NEXT();

// push, load_const c, store_lvar into the pushed slot: c pushed.
f_decl_c:
  if (UNLIKELY(fb + pc[3].arg != sp)) PLAIN();
  if (!PUSH(second_word(pc + 1), pc[1].arg)) OOM();
  pc += 4;
  NEXT();

// push, load_lvar a, store_lvar into the pushed slot: a's value pushed.
f_decl_l : {
  const uint32_t a = fb + pc[1].arg;
  if (UNLIKELY(fb + pc[2].arg != sp || a >= sp)) PLAIN();
  const uint64_t v = SD[a].u;
  const uint32_t tag = ST[a];
  if (!PUSH(v, tag)) OOM();
  qv_vm__retain(v, tag);
  pc += 3;
  NEXT();
}

op_pop : {
  const uint32_t size = sp;
  const uint32_t n = pc->arg;
  if (LIKELY(n == 1 && size != 0)) {
    const uint32_t s = size - 1;
    SET_SIZE(s);
    if (ST[s] == QV_OBJECT) qv_vm__release(m, SD[s].u, QV_OBJECT);
  } else if (n == 2 && size >= 2 && ST[size - 1] != QV_OBJECT && ST[size - 2] != QV_OBJECT) {
    SET_SIZE(size - 2);
  } else if (n == 2 && size >= 2) {
    // (Two locals of a block, mostly, an object among them: given back
    // without the loop of qv_vm__drop_to.)
    SET_SIZE(size - 2);
    pc++;
    goto two_popped;
  } else if (n <= 8 && n <= size) {
    // Up to eight values (mostly the locals of a block) go at once; the
    // objects among them are given back from the top down (as by
    // qv_vm__drop_to).
    SET_SIZE(size - n);
    if (has_object_tag_in(ST, size - n, size))
      for (uint32_t s = size; s-- > size - n;)
        if (ST[s] == QV_OBJECT) qv_vm__release(m, SD[s].u, QV_OBJECT);
  } else {
    qv_vm__drop_to(m, n > size ? 0 : size - n);
    RESYNC();
  }
  pc++;
  NEXT();
}

// pop 1, pop 1: the top two values dropped (other counts run op by op).
f_pop_pop : {
  const uint32_t size = sp;
  if (UNLIKELY(pc->arg + pc[1].arg != 2 || size < 2)) PLAIN();
  SET_SIZE(size - 2);
  pc += 2;
  if (UNLIKELY(ST[size - 1] == QV_OBJECT || ST[size - 2] == QV_OBJECT))
    release_two(m, SD[size - 1].u, ST[size - 1], SD[size - 2].u, ST[size - 2]);
  NEXT();
}

// The two values just above the top of the stack, which a pop took off,
// given back.
two_popped:
  release_two(m, SD[sp + 1].u, ST[sp + 1], SD[sp].u, ST[sp]);
  NEXT();

op_jmp:
  if (stop_set(stop)) {
    m->error_code = QV_ERROR_TIMEOUT;
    RAISE();
  }
  pc = ops + pc->arg;
  NEXT();

f_jmp_fwd:
  pc = ops + pc->arg;
  NEXT();

f_jmp_for_do:
  pc = ops + pc->arg;
  {
    // A Map walk's next entry where its window has it (qv_op__for_next's
    // first case), when the entry's key and value and the values of the
    // loop variables are all of kinds below QV_OBJECT (no reference to
    // count; tested four at once: a tag t is below QV_OBJECT when t + 1 has
    // no bit above the lowest four).
    qv_loop_t *const l = m->loops.cur;
    if (l >= m->loops.items && l->kind == QV_LOOP_KIND_MAP && l->from != 0) {
      const uint64_t used = l->from;
      const qv_core_map_t *const map = reinterpret_cast<const qv_core_map_t *>(l->iterable);
      const qv_core_map_entry_t *const e = &map->entries[l->to + (uint32_t)__builtin_ctzll(used)];
      const uint32_t slot = l->slot;
      static_assert(QV_OBJECT == 15 && offsetof(qv_core_map_entry_t, value_tag) == 28 && sizeof(qv_type_t) == 1);
      uint64_t tags;
      // (two objects' tags, which fail the test, unless the entry passes;
      // the variables' tags are read only then: read first, they were kept
      // on the stack across the other tests)
      uint16_t vars = (uint16_t)(QV_OBJECT | QV_OBJECT << 8);
      memcpy(&tags, &e->key_tag, sizeof tags);
      if (map->layout_changes == l->sampling && ((tags + 0x0000000100000001ull) & 0xfffffff0fffffff0ull) == 0)
        memcpy(&vars, ST + slot, sizeof vars);
      if ((((uint32_t)vars + 0x0101u) & 0xf0f0u) == 0) {
        l->from = used & (used - 1);
        SD[slot].u = e->key;
        SD[slot + 1].u = e->value;
        const uint16_t kinds = (uint16_t)(tags | tags >> 24);
        memcpy(ST + slot, &kinds, sizeof kinds);
        pc++;
        NEXT();
      }
    }
  }
  // (The stop is looked at here: at the latest when a window is used up.
  // The jmp is fused only where the loop code is linked.)
  if (stop_set(stop)) {
    m->error_code = QV_ERROR_TIMEOUT;
    RAISE();
  }
  if (qv_op__for_next(m)) pc++;
  NEXT();

// m.set(k, (m.get(k) ?? c) + d); with m and k locals (see
// qv_op__map_count): the count in the entry stepped where it is, else the
// ops one by one from the first load_lvar.
f_map_count:
  if (UNLIKELY(!qv_op__map_count(m, pc, fb, SITE(to_methods, pc + 2), SITE(to_fields, pc + 13)))) goto op_load_lvar;
  pc += 16;
  NEXT();

// The jof (jot) of `a && b` (`a || b`) in a condition (see short_circuits):
// where the op would go on to b, a is dropped; where it jumps, it jumps as
// the op does, to the pop_jof that takes a. Anything but a bool fails as the
// op does.
f_jof_and:
f_jot_or: {
  const uint32_t s = TOP;
  if (UNLIKELY(ST[s] != QV_BOOL)) PLAIN();
  if (((uint8_t)SD[s].u != 0) == (pc->opcode == QV_OP_JOT)) {
    pc = ops + pc->arg;
  } else {
    SET_SIZE(s);
    pc++;
  }
  NEXT();
}

// The and (or) of such a pair, with the pop_jof after it: b alone decides.
// A b that is no bool gets a back under it, and the op runs as it is.
f_and_tail:
f_or_tail: {
  const uint32_t s = TOP;
  if (LIKELY(ST[s] == QV_BOOL)) {
    SET_SIZE(s);
    pc = (uint8_t)SD[s].u != 0 ? pc + 2 : ops + pc[1].arg;
    NEXT();
  }
  if (!PUSH(SD[s].u, ST[s])) OOM();
  SD[s].u = pc->opcode == QV_OP_AND ? 1u : 0u;
  ST[s] = QV_BOOL;
  PLAIN();
}


op_pop_jof:
op_pop_jot: {
  if (stop_set(stop)) {
    m->error_code = QV_ERROR_TIMEOUT;
    RAISE();
  }
  uint32_t s = TOP;
  if (ST[s] != QV_BOOL) {
    qv_op__fail_condition(m, SD[s].u, ST[s]);
    RAISE();
  }
  bool value = (uint8_t)SD[s].u != 0;
  SET_SIZE(s);
  bool jump_when = pc->opcode == QV_OP_POP_JOT;
  pc = value == jump_when ? ops + pc->arg : pc + 1;
  NEXT();
}

// not, pop_jof / pop_jot: a bool negated and tested at once.
f_not_jf:
f_not_jt: {
  if (UNLIKELY(sp == 0 || ST[sp - 1] != QV_BOOL)) PLAIN();
  const bool value = (uint8_t)SD[sp - 1].u == 0;
  SET_SIZE(sp - 1);
  pc = value == (pc[1].opcode == QV_OP_POP_JOT) ? ops + pc[1].arg : pc + 2;
  NEXT();
}

// not, jof L, where L holds a pop_jof E further on (see FUSED_NOT_JOF_POP):
// a bool negated; a false goes where the pop_jof would take it (dropped,
// to E), a true stays for what follows. Anything else runs op by op.
f_not_jof_pop: {
  const uint32_t s = sp - 1;
  if (UNLIKELY(sp == 0 || ST[s] != QV_BOOL)) PLAIN();
  if ((uint8_t)SD[s].u != 0) {
    SET_SIZE(s);
    pc = ops + ops[pc[1].arg].arg;
  } else {
    SD[s].u = 1u;
    pc += 2;
  }
  NEXT();
}

// not, and: `a && !b` of two bools; anything else runs op by op. With the
// jof after it (FUSED_NOT_AND_JOF_POP), a false goes on as at
// f_not_jof_pop.
#define F_NOT_AND(label, with_jof)                                                 \
  label : {                                                                        \
    const uint32_t size = sp;                                                      \
    if (UNLIKELY(size < 2 || ST[size - 2] != QV_BOOL || ST[size - 1] != QV_BOOL)) \
      PLAIN();                                                                     \
    const bool r = (uint8_t)SD[size - 2].u != 0 && (uint8_t)SD[size - 1].u == 0;   \
    if ((with_jof) && !r) {                                                        \
      SET_SIZE(size - 2);                                                          \
      pc = ops + ops[pc[2].arg].arg;                                               \
      NEXT();                                                                      \
    }                                                                              \
    SD[size - 2].u = r ? 1u : 0u;                                                  \
    SET_SIZE(size - 1);                                                            \
    pc += (with_jof) ? 3 : 2;                                                      \
    NEXT();                                                                        \
  }

  F_NOT_AND(f_not_and, false)
  F_NOT_AND(f_not_and_jof_pop, true)

// load_lvar a, pop_jof / pop_jot (and with a not between them): a bool
// local tested where it is.
f_l_jf:
f_l_jt: {
  const uint32_t s = fb + pc->arg;
  if (UNLIKELY(ST[s] != QV_BOOL)) PLAIN();
  pc = ((uint8_t)SD[s].u != 0) == (pc[1].opcode == QV_OP_POP_JOT) ? ops + pc[1].arg : pc + 2;
  NEXT();
}

f_l_not_jf:
f_l_not_jt: {
  const uint32_t s = fb + pc->arg;
  if (UNLIKELY(ST[s] != QV_BOOL)) PLAIN();
  pc = ((uint8_t)SD[s].u == 0) == (pc[2].opcode == QV_OP_POP_JOT) ? ops + pc[2].arg : pc + 3;
  NEXT();
}

// load_lvar a, load_str s, eq or ne, pop_jof or pop_jot: a String local
// against a literal, compared where they are (no reference taken or given
// back); any other local runs the ops one by one.
f_ls_eq_jf:
f_ls_ne_jf:
f_ls_eq_jt:
f_ls_ne_jt: {
  const uint32_t s = fb + pc->arg;
  if (UNLIKELY(ST[s] != QV_OBJECT)) PLAIN();
  const auto *const x = reinterpret_cast<const qv_object_t *>(SD[s].u);
  if (UNLIKELY(x == nullptr || x->type != qv_core_String || qv_core_String == 0)) PLAIN();
  const bool equal = qv_vm__strings_equal(x, reinterpret_cast<const qv_object_t *>(symbol_string(prog, pc[1].arg)));
  pc = equal == jump_when_equal(pc[2].opcode, pc[3].opcode) ? ops + pc[3].arg : pc + 4;
  NEXT();
}

// load_str s, eq or ne, pop_jof or pop_jot: a String on the stack (a
// call's value, a slice) against a literal: compared where it is, then
// popped and given back; any other value runs the ops one by one.
f_s_eq_jf:
f_s_ne_jf:
f_s_eq_jt:
f_s_ne_jt: {
  if (UNLIKELY(sp <= fb)) PLAIN();
  const uint32_t left = sp - 1;
  const uint64_t lv = SD[left].u;
  if (UNLIKELY(ST[left] != QV_OBJECT || lv == 0)) PLAIN();
  const auto *const x = reinterpret_cast<const qv_object_t *>(lv);
  if (UNLIKELY(x->type != qv_core_String || qv_core_String == 0)) PLAIN();
  const bool equal = qv_vm__strings_equal(x, reinterpret_cast<const qv_object_t *>(symbol_string(prog, pc->arg)));
  SET_SIZE(left);
  pc = equal == jump_when_equal(pc[1].opcode, pc[2].opcode) ? ops + pc[2].arg : pc + 3;
  // (the release after the jump is chosen: the answer is not kept across it)
  qv_vm__release(m, lv, QV_OBJECT);
  NEXT();
}

op_jof:
op_jot: {
  uint32_t s = TOP;
  if (ST[s] != QV_BOOL) {
    qv_op__fail_condition(m, SD[s].u, ST[s]);
    RAISE();
  }
  bool value = (uint8_t)SD[s].u != 0;
  bool jump_when = pc->opcode == QV_OP_JOT;
  pc = value == jump_when ? ops + pc->arg : pc + 1;
  NEXT();
}

op_jon:
  pc = ST[TOP] == QV_NULL ? ops + pc->arg : pc + 1;
  NEXT();

op_joa:
  pc = ST[TOP] != QV_NULL ? ops + pc->arg : pc + 1;
  NEXT();

// joa, pop 1, load_const c: the value on top, replaced by c where it is
// null (a null holds no reference).
f_joa_or_c:
  if (ST[TOP] == QV_NULL) {
    SD[TOP].u = second_word(pc + 2);
    ST[TOP] = (qv_type_t)pc[2].arg;
  }
  pc += 4;
  NEXT();

op_jol:
  pc = m->log_level >= pc->arg ? pc + 2 : ops + (uint32_t)second_word(pc);
  NEXT();

op_load_const:
  if (!PUSH(second_word(pc), pc->arg)) OOM();
  pc += 2;
  NEXT();

op_load_str:
  // A constant of the program: no reference.
  if (!PUSH(symbol_string(prog, pc->arg), QV_OBJECT)) OOM();
  pc++;
  NEXT();

op_load_lvar : {
  uint32_t s = fb + pc->arg;
  uint64_t v = SD[s].u;
  uint32_t tag = ST[s];
  if (!PUSH(v, tag)) OOM();
  qv_vm__retain(v, tag);
  pc++;
  NEXT();
}

// load_lvar a, load_lvar b: both values pushed.
f_ll_load : {
  const uint32_t a = fb + pc->arg, b = fb + pc[1].arg, top = sp;
  if (UNLIKELY(top + 2 > m->stack.capacity)) PLAIN();
  const uint64_t va = SD[a].u, vb = SD[b].u;
  const uint32_t ta = ST[a], tb = ST[b];
  SD[top].u = va;
  ST[top] = (qv_type_t)ta;
  SD[top + 1].u = vb;
  ST[top + 1] = (qv_type_t)tb;
  SET_SIZE(top + 2);
  qv_vm__retain(va, ta);
  qv_vm__retain(vb, tb);
  pc += 2;
  NEXT();
}

op_load_this : {
  uint32_t s = fb - 1;
  uint64_t v = SD[s].u;
  uint32_t tag = ST[s];
  if (!PUSH(v, tag)) OOM();
  qv_vm__retain(v, tag);
  pc++;
  NEXT();
}

// load_lvar a, store_lvar d into a local below the top: a's value copied
// into d (one more reference to it), d's old value given back.
f_l_st : {
  const uint32_t a = fb + pc->arg, d = fb + pc[1].arg;
  if (UNLIKELY(d >= sp)) PLAIN();
  const uint64_t v = SD[a].u, old = SD[d].u;
  const uint32_t tag = ST[a], old_tag = ST[d];
  qv_vm__retain(v, tag);
  SD[d].u = v;
  ST[d] = (qv_type_t)tag;
  if (old_tag == QV_OBJECT) {
    // (the old word tested only for an object: not before its tag)
    uint64_t o = old;
    __asm__("" : "+r"(o));
    qv_vm__release(m, o, QV_OBJECT);
  }
  pc += 2;
  NEXT();
}

op_store_lvar : {
  uint32_t top = TOP;
  uint32_t s = fb + pc->arg;
  uint64_t old = SD[s].u;
  uint32_t old_tag = ST[s];
  SD[s].u = SD[top].u;
  ST[s] = ST[top];
  SET_SIZE(top);
  if (s != top) qv_vm__release(m, old, old_tag);
  pc++;
  NEXT();
}

op_load_mvar : {
  // A variable of a scalar kind by the op's entry for the root's type;
  // anything else by qv_op__load_mvar_quick (no root yet, a full stack:
  // through the op function).
  const qv_object_t *const root = m->root;
  const uint64_t kept = __atomic_load_n(SITE(to_fields, pc), __ATOMIC_RELAXED);
  if (LIKELY(qv_op_mvars__fits(root, kept) && sp < m->stack.capacity)) {
    const uint64_t keep = qv_op_mvars__present(root, (uint32_t)kept);
    SD[sp].u = qv_object__values(root)[pc->arg] & keep;
    ST[sp] = (qv_type_t)((uint8_t)kept & (uint8_t)keep);
    SET_SIZE(sp + 1);
    pc++;
    NEXT();
  }
  if (qv_op__load_mvar_quick(m, pc->arg, SITE(to_fields, pc))) {
    sp++;
    pc++;
    NEXT();
  }
  RUN_OR_RAISE(qv_op__load_mvar(m, pc->arg));
  pc++;
  NEXT();
}

// load_mvar, joa, pop 1, load_const c: a variable of a scalar kind read by
// the op's entry, replaced by c when it is null; anything else (a variable
// of another kind, an entry still to make) runs op by op.
f_mvar_or_c : {
  const qv_object_t *const root = m->root;
  const uint64_t kept = __atomic_load_n(SITE(to_fields, pc), __ATOMIC_RELAXED);
  if (LIKELY(qv_op_mvars__fits(root, kept) && sp < m->stack.capacity)) {
    if (qv_op_mvars__present(root, (uint32_t)kept) != 0) {
      SD[sp].u = qv_object__values(root)[pc->arg];
      ST[sp] = (qv_type_t)(uint8_t)kept;
    } else {
      SD[sp].u = second_word(pc + 3);
      ST[sp] = (qv_type_t)pc[3].arg;
    }
    SET_SIZE(sp + 1);
    pc += 5;
    NEXT();
  }
  PLAIN();
}

op_store_mvar : {
  // A scalar of the variable's own kind into a root of a block, by the op's
  // entry for the root's type; a new type, a root of the heap by
  // qv_op__store_mvar_scalar; anything else, and the errors, through the op
  // function.
  qv_object_t *const root = m->root;
  const uint64_t kept = __atomic_load_n(SITE(to_fields, pc), __ATOMIC_RELAXED);
  if (LIKELY(qv_op_mvars__fits(root, kept) && st[TOP] == (uint8_t)kept && m->mode == QV_MODE_WRITE &&
             qv_object__owned_by_block(root))) {
    qv_op_mvars__store(root, pc->arg, (uint32_t)kept, sd[TOP].u);
    SET_SIZE(TOP);
    pc++;
    NEXT();
  }
  if (qv_op__store_mvar_scalar(m, pc->arg, SITE(to_fields, pc))) {
    sp--;
    pc++;
    NEXT();
  }
  RUN_OR_RAISE(qv_op__store_mvar(m, pc->arg));
  pc++;
  NEXT();
}

op_read_nfield:
op_push_nfield : {
  // An object with the field: read here; everything else (and the errors)
  // goes through qv_op__read_nfield.
  const bool keep = pc->opcode == QV_OP_PUSH_NFIELD;
  const uint32_t top = sp - 1;
  uint64_t field = kNoField;
  if (sp != 0 && ST[top] == QV_OBJECT && SD[top].u != 0 &&
      (field = field_entry(prog, SITE(to_fields, pc), reinterpret_cast<const qv_object_t *>(SD[top].u), pc->arg,
                           true)) != kNoField) {
    qv_object_t *obj = reinterpret_cast<qv_object_t *>(SD[top].u);
    const field_value r = field_read(prog, obj, field);
    const uint64_t v = r.value;
    const qv_type_t tag = (qv_type_t)r.tag;
    qv_vm__retain(v, tag);
    if (keep) {
      if (!PUSH(v, tag)) {
        qv_vm__release(m, v, tag);
        OOM();
      }
    } else {
      SD[top].u = v;
      ST[top] = tag;
      qv_vm__release(m, reinterpret_cast<uint64_t>(obj), QV_OBJECT);
    }
    pc++;
    NEXT();
  }
  RUN_OR_RAISE(qv_op__read_nfield(m, pc->arg, keep));
  pc++;
  NEXT();
}

op_read_offset : {
  // An element of an Array at an int index within its size: read here, in
  // place of Array and index; every other operand (and the errors) goes
  // through qv_op__read_offset.
  const uint32_t size = sp;
  if (LIKELY(size >= 2 && qv_op_elements__is_element(SD[size - 2].u, ST[size - 2], SD[size - 1].u, ST[size - 1]))) {
    {
      const qv_core_array_t *const a = reinterpret_cast<const qv_core_array_t *>(SD[size - 2].u);
      uint64_t v;
      qv_type_t tag;
      qv_op_elements__read(a, SD[size - 1].u, &v, &tag);
      // (The index is no object.)
      SET_SIZE(size - 1);
      SD[size - 2].u = v;
      ST[size - 2] = tag;
      qv_vm__release(m, reinterpret_cast<uint64_t>(a), QV_OBJECT);
      pc++;
      NEXT();
    }
  }
  RUN_OR_RAISE(qv_op__read_offset(m, false));
  pc++;
  NEXT();
}

op_read_offset_push:
  RUN_OR_RAISE(qv_op__read_offset(m, true));
  pc++;
  NEXT();

op_store_nfield:
op_store_ofield : {
  // A value of a field's fixed tag that is no object, stored into a heap
  // object: written here. Every other store (and the errors) goes through
  // the store ops. A pop of the object right after the store (the
  // statement `o.f = v;`) is done here too.
  const bool by_name = pc->opcode == QV_OP_STORE_NFIELD;
  const uint32_t size = sp;
  if (LIKELY(size >= 2 && ST[size - 2] == QV_OBJECT && SD[size - 2].u != 0)) {
    qv_object_t *obj = reinterpret_cast<qv_object_t *>(SD[size - 2].u);
    const uint64_t field = field_entry(prog, SITE(to_fields, pc), obj, pc->arg, by_name);
    if (LIKELY(field != kNoField)) {
      const uint32_t index = field_index(field), fixed = field_fixed(field);
      if (LIKELY(field_store_plain(obj, fixed, ST[size - 1]))) {
        qv_object__values(obj)[index] = SD[size - 1].u;
        if (pc + 1 < ops + prog->ops.count && pc[1].opcode == QV_OP_POP && pc[1].arg == 1) {
          SET_SIZE(size - 2);
          qv_vm__release(m, reinterpret_cast<uint64_t>(obj), QV_OBJECT);
          pc += 2;
          NEXT();
        }
        SET_SIZE(size - 1);
        pc++;
        NEXT();
      }
      if (by_name) {
        RUN_OR_RAISE(qv_op__store_nfield_at(m, pc->arg, index));
        pc++;
        NEXT();
      }
    }
  }
  RUN_OR_RAISE(by_name ? qv_op__store_nfield(m, pc->arg) : qv_op__store_ofield(m, pc->arg));
  pc++;
  NEXT();
}

op_store_offset : {
  // A store into an element of an Array at an int index within its size,
  // where the Array's store rules come to writing the cell: done here, with
  // the pop of the Array right after it (the statement `a[i] = v;`). Every
  // other store (and the errors) goes through qv_op__store_offset.
  const uint32_t size = sp;
  if (LIKELY(size >= 3 && qv_op_elements__is_element(SD[size - 3].u, ST[size - 3], SD[size - 2].u, ST[size - 2]))) {
    qv_core_array_t *const a = reinterpret_cast<qv_core_array_t *>(SD[size - 3].u);
    if (LIKELY(qv_op_elements__store_plain(a, &a->cells[SD[size - 2].u], SD[size - 1].u, ST[size - 1]))) {
      if (pc + 1 < ops + prog->ops.count && pc[1].opcode == QV_OP_POP && pc[1].arg == 1) {
        SET_SIZE(size - 3);
        qv_vm__release(m, reinterpret_cast<uint64_t>(a), QV_OBJECT);
        pc += 2;
        NEXT();
      }
      SET_SIZE(size - 2);
      pc++;
      NEXT();
    }
  }
  RUN_OR_RAISE(qv_op__store_offset(m));
  pc++;
  NEXT();
}

// An object's type or one of its ancestors tested here; other values by the
// op's own rules.
op_is : {
  const uint32_t s = sp - 1;
  if (LIKELY(sp != 0 && ST[s] == QV_OBJECT && SD[s].u != 0)) {
    qv_object_t *const o = reinterpret_cast<qv_object_t *>(SD[s].u);
    SD[s].u = qv_object__is_instance(prog, o, pc->arg) || (pc->arg == qv_core_any && qv_core_any != 0) ? 1u : 0u;
    ST[s] = QV_BOOL;
    qv_vm__release(m, reinterpret_cast<uint64_t>(o), QV_OBJECT);
    pc++;
    NEXT();
  }
  qv_op__is(m, pc->arg);
  RESYNC();
  pc++;
  NEXT();
}

// An int as a float and a char as an int here; every other conversion (and
// its errors) by the cast rules.
op_cast : {
  const uint32_t s = sp - 1;
  if (pc->arg == QV_FLOAT && ST[s] == QV_INT) {
    SD[s].u = qv_vm__f64_bits((double)SD[s].i);
    ST[s] = QV_FLOAT;
  } else if (pc->arg == QV_INT && ST[s] == QV_CHAR) {
    SD[s].i = (int8_t)(uint8_t)SD[s].u;
    ST[s] = QV_INT;
  } else {
    RUN_OR_RAISE(qv_op__cast(m, pc->arg));
  }
  pc++;
  NEXT();
}

// Counters: an int local with room on the stack is stepped here; every
// other case goes through the rules of the step ops.
#define STEP_LVAR(label, delta, post)                                    \
  label : {                                                              \
    uint32_t s = fb + pc->arg;                                           \
    uint32_t top = sp;                                                   \
    if (ST[s] == QV_INT && top < m->stack.capacity) {                    \
      uint64_t old = SD[s].u;                                            \
      SD[s].u = old + (uint64_t)(int64_t)(delta);                        \
      SD[top].u = (post) ? old : SD[s].u;                                \
      ST[top] = QV_INT;                                                  \
      SET_SIZE(top + 1);                                                 \
    } else {                                                             \
      RUN_OR_RAISE(qv_op__step_lvar(m, pc->arg, delta, post));           \
    }                                                                    \
    pc++;                                                                \
    NEXT();                                                              \
  }

  STEP_LVAR(op_inc_load_lvar, 1, false)
  STEP_LVAR(op_load_inc_lvar, 1, true)
  STEP_LVAR(op_dec_load_lvar, -1, false)
  STEP_LVAR(op_load_dec_lvar, -1, true)

op_def_time:
  RUN_OR_RAISE(qv_op__def_time(m, pc->arg));
  pc++;
  NEXT();

op_undef_time:
  qv_op__undef_time(m, pc->arg);
  RESYNC();
  pc++;
  NEXT();

op_store_str:
  RUN_OR_RAISE(qv_op__store_str(m, pc->arg, second_word(pc)));
  pc += 2;
  NEXT();

op_store_frag:
  RUN_OR_RAISE(qv_op__store_frag(m, pc->arg, second_word(pc)));
  pc += 2;
  NEXT();

op_push_str:
  RUN_OR_RAISE(qv_op__push_str(m, pc->arg));
  pc++;
  NEXT();

op_push_arr:
  RUN_OR_RAISE(qv_op__push_arr(m, pc->arg));
  pc++;
  NEXT();

op_push_obj:
  RUN_OR_RAISE(qv_op__push_obj(m, pc->arg));
  pc++;
  NEXT();

// The frame of a call op at pc whose function value's slot is `callee`
// (function `id`): the slot cleared for the result, then push_frame.
#define PUSH_CALLEE(callee, id)                                                                         \
  do {                                                                                                 \
    SD[callee].u = 0;                                                                                  \
    ST[callee] = QV_NULL;                                                                              \
    frame_base = (callee) + 1;                                                                         \
    met_id = (id);                                                                                     \
    native_words = 1;                                                                                  \
    goto push_frame;                                                                                   \
  } while (0)

// The frame of the bytecode function `id` (record `fn`) with its first
// slot at `slot`, over the current frame `cur_frame` (not the last), which goes
// on at `resume` after the call; the callee's first op next.
#define PUSH_BYTECODE_FRAME(cur_frame, resume, slot, id, fn)                                           \
  do {                                                                                                 \
    (cur_frame)->pc = (resume);                                                                        \
    qv_frame_t *const f_ = (cur_frame) + 1;                                                            \
    f_->base = (slot);                                                                                 \
    f_->function = (id);                                                                               \
    f_->kind = QV_FRAME_BYTECODE;                                                                      \
    f_->records = 0;                                                                                   \
    pc = ops + (fn)->entry;                                                                            \
    f_->pc = pc;                                                                                       \
    m->frames.cur = f_;                                                                                \
    fb = (slot);                                                                                       \
    NEXT();                                                                                            \
  } while (0)

// The frame of a call op at pc whose function value's slot is `callee`
// (function `id`, record `fn`), the current frame not the last: a bytecode
// function's frame pushed here (push_frame's work), a native's at
// call_fn_push.
#define CALLEE_FRAME(callee, id, fn)                                                                    \
  do {                                                                                                 \
    if (UNLIKELY((fn)->is_native)) goto call_fn_push;                                                  \
    qv_frame_t *const cur_ = m->frames.cur;                                                            \
    SD[callee].u = 0;                                                                                  \
    ST[callee] = QV_NULL;                                                                              \
    PUSH_BYTECODE_FRAME(cur_, pc + 1, (callee) + 1, id, fn);                                           \
  } while (0)

// CALLEE_FRAME where the slot is taken again from the new base: no pointer
// to the callee's slot is kept from the checks before it (which would be
// spilled to the stack).
#define CALLEE_FRAME_AT_BASE(callee, id, fn)                                                            \
  do {                                                                                                 \
    if (UNLIKELY((fn)->is_native)) goto call_fn_push;                                                  \
    qv_frame_t *const cur_ = m->frames.cur;                                                            \
    uint32_t slot_ = (callee) + 1;                                                                     \
    __asm__("" : "+r"(slot_));                                                                         \
    SD[slot_ - 1].u = 0;                                                                               \
    ST[slot_ - 1] = QV_NULL;                                                                           \
    PUSH_BYTECODE_FRAME(cur_, pc + 1, slot_, id, fn);                                                  \
  } while (0)

op_call_fn : {
  // A function value and arguments whose call the site remembers: the
  // callee's frame is pushed here. Any other call of a function of the
  // program is checked at call_fn_check; everything else (errors, a full
  // frame array) goes through qv_op__call_fn. (A site's entries hold only
  // functions of the program, found callable there: one that matches needs
  // no test of the function's index.)
  const uint32_t n = pc->arg;
  const uint32_t size = sp;
  if (n < size && m->frames.cur + 1 != m->frames.end) {
    const uint32_t callee = size - n - 1;
    const uint32_t id = (uint32_t)SD[callee].u;
    if (ST[callee] == QV_FUNCTION && id != 0) {
      if (LIKELY(n <= kCallTagsMax)) {
        const uint64_t key = site_call_key(id, ST + callee + 1, n);
        const uint64_t entry = __atomic_load_n(SITE(to_calls, pc), __ATOMIC_RELAXED);
        if (LIKELY(entry == key) || __atomic_load_n(SITE(to_fields, pc), __ATOMIC_RELAXED) == key) {
          const qv_program_function_t *const fn = &prog->functions.data[id];
          CALLEE_FRAME_AT_BASE(callee, id, fn);
        }
        // A remembered call whose one object or enum argument is checked
        // again (call_fn_one_check).
        if ((entry & ~kCheckBits) == key) goto call_fn_one_check;
        if (id >= prog->functions.size) goto call_fn_slow;
        // A site that calls more functions in turn than it remembers.
        if (entry != 0 && qv_op__own_call_remembered(prog, SITE(to_fields, pc), id, key)) goto call_fn_known;
        goto call_fn_check;
      }
      if (n <= 2 * kCallTagsMax && qv_op__call_many_remembered(m, SITE(to_calls, pc), SITE(to_fields, pc), id, callee + 1, n))
        goto call_fn_known;
      if (id < prog->functions.size) goto call_fn_check;
    }
  }
  goto call_fn_slow;
}

call_fn_push : {
  // The frame of the call op at pc, its function value and arguments on the
  // stack, the current frame not the last.
  const uint32_t callee = sp - pc->arg - 1;
  const uint32_t id = (uint32_t)SD[callee].u;
  PUSH_CALLEE(callee, id);
}

call_fn_one_check : {
  // The call op at pc of at most kCallTagsMax arguments, a function value
  // and its arguments on the stack, the current frame not the last, whose
  // first entry is this call with check bits: an object of the parameter's
  // own type passes here, the rest at one_check_passes, else call_fn_check.
  const uint32_t n = pc->arg;
  const uint32_t callee = sp - n - 1;
  const uint32_t id = (uint32_t)SD[callee].u;
  if (id >= prog->functions.size) goto call_fn_slow;
  const qv_program_function_t *const fn = &prog->functions.data[id];
  const uint32_t entry = (uint32_t)__atomic_load_n(SITE(to_calls, pc), __ATOMIC_RELAXED);
  const uint32_t check = entry & (uint32_t)kCheckBits;
  const uint32_t k = (uint32_t)__builtin_ctz(check | 0x80000000u) >> 3;
  const uint32_t s = callee + 1 + k;
  if (check != 0 && (check & (check - 1)) == 0 && ST[s] == QV_OBJECT && SD[s].u != 0 &&
      reinterpret_cast<const qv_object_t *>(SD[s].u)->type == fn->param_types[k])
    CALLEE_FRAME(callee, id, fn);
  if (one_check_passes(prog, entry, fn, SD + callee + 1, ST + callee + 1)) goto call_fn_known;
  goto call_fn_check;
}

call_fn_check : {
  // The call op at pc, a function of the program and its arguments on the
  // stack, the current frame not the last: pushed when the arguments pass
  // call_check.
  const uint32_t n = pc->arg;
  const uint32_t callee = sp - n - 1;
  const uint32_t id = (uint32_t)SD[callee].u;
  const qv_program_function_t *fn = &prog->functions.data[id];
  if (!qv_op__call_check(prog, SITE(to_calls, pc), SITE(to_fields, pc), false, id, fn, m, callee + 1, n))
    goto call_fn_slow;
  goto call_fn_known;
}

call_fn_known : {
  // The call op at pc, a function of the program and its arguments on the
  // stack that the fast path serves, the current frame not the last.
  const uint32_t callee = sp - pc->arg - 1;
  const uint32_t id = (uint32_t)SD[callee].u;
  const qv_program_function_t *const fn = &prog->functions.data[id];
  CALLEE_FRAME(callee, id, fn);
}

call_fn_slow:
  if (!qv_op__call_fn(m, pc->arg, pc)) RAISE();
  goto enter;

// A method call op whose direct native ran (see call_met_found) keeps, in
// its field entry (which a call op does not use), the direct_entry of that
// receiver's type, those argument tags and the native: while the receiver
// on the stack is an object of that type and the arguments have those
// tags, the native runs again on them where they are; anything else runs
// the op's own code.
f_met_direct : {
  const uint32_t n = pc->arg;
  if (UNLIKELY(n > 2 || sp < n + 1 || m->frames.cur + 1 == m->frames.end)) goto op_call_met;
  const uint32_t recv = sp - n - 1;
  const uint64_t rv = SD[recv].u;
  if (UNLIKELY(ST[recv] != QV_OBJECT || rv == 0)) goto op_call_met;
  const uint32_t key = (uint32_t)call_key(0, ST + recv + 1, n);
  const uint64_t entry = __atomic_load_n(SITE(to_fields, pc), __ATOMIC_RELAXED);
  if (UNLIKELY((entry & ~(uint64_t)0xffff) !=
               direct_entry(reinterpret_cast<const qv_object_t *>(rv)->type, key, QV_INLINE_DIRECT)))
    goto op_call_met;
  direct_index = (uint32_t)(entry & 0xffff);
  goto met_direct_run;
}

// The direct native direct_index of the method call at pc on the receiver
// below its arguments (MET_DIRECT).
met_direct_run : {
  const uint32_t recv = sp - pc->arg - 1;
  MET_DIRECT(direct_index, recv);
}

// A site of f_met_direct whose native is Map.get (a get with its key
// above the receiver): the get in place (qv_op__map_get) while the
// receiver is an object of the remembered type and the key of the
// remembered kind, as f_met_direct runs it; anything else runs f_met_direct.
f_met_map_get : {
  if (UNLIKELY(sp < 2)) goto f_met_direct;
  const uint32_t recv = sp - 2;
  const uint64_t rv = SD[recv].u;
  if (UNLIKELY(ST[recv] != QV_OBJECT || rv == 0 || m->frames.cur + 1 == m->frames.end ||
               __atomic_load_n(SITE(to_fields, pc), __ATOMIC_RELAXED) !=
                   direct_entry(reinterpret_cast<const qv_object_t *>(rv)->type, ST[recv + 1], QV_DIRECT_MAP_GET) ||
               !qv_op__map_get(m, recv)))
    goto f_met_direct;
  sp = recv + 1;
  pc += 2;
  NEXT();
}

// The same for a site whose native is Map.set of an object value: the set
// in place (qv_op__map_set_object), with the pop after it where there is
// one.
f_met_map_set : {
  if (UNLIKELY(sp < 3)) goto f_met_direct;
  const uint32_t recv = sp - 3;
  const uint64_t rv = SD[recv].u;
  uint16_t tags;
  memcpy(&tags, ST + recv + 1, sizeof tags);
  if (UNLIKELY(ST[recv] != QV_OBJECT || rv == 0 || m->frames.cur + 1 == m->frames.end ||
               __atomic_load_n(SITE(to_fields, pc), __ATOMIC_RELAXED) !=
                   direct_entry(reinterpret_cast<const qv_object_t *>(rv)->type, tags, QV_DIRECT_MAP_SET)))
    goto f_met_direct;
  const uint32_t words = qv_op__map_set_object(m, recv, pc + 2);
  if (UNLIKELY(words == 0)) goto f_met_direct;
  sp = recv + 3 - words;
  pc += words;
  NEXT();
}

op_call_met : {
  // A method of an object's type, bound (native) or with code, whose
  // arguments pass the checks: its frame is pushed at call_met_found, the
  // receiver staying below the arguments as `this`. Everything else (other
  // receivers, errors, a full frame array) goes through qv_op__call_met.
  const uint32_t n = pc->arg;
  const uint32_t size = sp;
  if (n < size) {
    const uint32_t recv = size - n - 1;
    met_type = receiver_type(SD[recv].u, ST[recv]);
    if (met_type != 0) {
      met_id = method_of(prog, SITE(to_methods, pc), met_type, (uint32_t)second_word(pc));
      if (met_id != 0) goto call_met_found;
    }
  }
  goto call_met_slow;
}

call_met_found : {
  // The call op at pc, its receiver (of type met_type) and arguments on the
  // stack, its method met_id.
  const uint32_t n = pc->arg;
  const uint32_t recv = sp - n - 1;
  if (UNLIKELY(m->frames.cur + 1 == m->frames.end)) goto call_met_slow;
  // A call that the site remembers (its first or second entry, or its first
  // entry with one object or enum argument checked again, the method's
  // record read only where needed), else qv_op__call_check.
  const qv_program_function_t *fn;
  if (LIKELY(n <= kCallTagsMax)) {
    const uint64_t key = site_call_key(met_id, ST + recv + 1, n);
    const uint64_t *const remembered = SITE(to_calls, pc);
    const uint64_t entry = __atomic_load_n(remembered, __ATOMIC_RELAXED);
    if (LIKELY(entry == key) || __atomic_load_n(remembered + 1, __ATOMIC_RELAXED) == key) {
      const qv_program_function_t *const met = &prog->functions.data[met_id];
      if (UNLIKELY(met->inline_op != QV_INLINE_NONE)) goto call_met_inline;
      if (UNLIKELY(met->is_native)) goto call_met_push;
      // (call_met_push's work, with the method's record read once)
      qv_frame_t *const cur = m->frames.cur;
      PUSH_BYTECODE_FRAME(cur, pc + 2, recv + 1, met_id, met);
    }
    fn = &prog->functions.data[met_id];
    const uint32_t check = (uint32_t)entry & kCheckBits;
    if ((entry & ~kCheckBits) == key && (check & (check - 1)) == 0) {
      const uint32_t k = (uint32_t)__builtin_ctz(check) >> 3;
      if (surely_accepts(prog, SD[recv + 1 + k].u, ST[recv + 1 + k], fn->param_types[k], true)) goto call_met_ready;
    }
  } else {
    fn = &prog->functions.data[met_id];
  }
  if (!qv_op__call_check(prog, SITE(to_calls, pc), SITE(to_fields, pc), true, met_id, fn, m, recv + 1, n))
    goto call_met_slow;
call_met_ready:
  if (UNLIKELY(fn->inline_op != QV_INLINE_NONE)) goto call_met_inline;
  goto call_met_push;
}

call_met_inline : {
  // call_met_found for a method with an in-place or direct form: that form
  // where it serves, else the method's frame.
  const uint32_t n = pc->arg;
  const uint32_t recv = sp - n - 1;
  const qv_program_function_t *fn = &prog->functions.data[met_id];
  const uint32_t kind = fn->inline_op;
  {
    if (kind >= QV_INLINE_DIRECT) {
      // A direct native. A site whose call is remembered without checks
      // goes on with the code for this native (f_met_direct).
      if (n <= 2 && ST[recv] == QV_OBJECT) {
        const uint64_t key = call_key(met_id, ST + recv + 1, n);
        if (__atomic_load_n(SITE(to_calls, pc), __ATOMIC_RELAXED) == key) {
          __atomic_store_n(SITE(to_fields, pc), direct_entry(met_type, (uint32_t)key, kind), __ATOMIC_RELAXED);
          // (A Map get, and a Map set of an object value, have code of
          // their own.)
          SET_CODE(pc, kind == QV_DIRECT_MAP_GET && n == 1 ? &&f_met_map_get
                       : kind == QV_DIRECT_MAP_SET && n == 2 && (uint32_t)key >> 8 == QV_OBJECT ? &&f_met_map_set
                                                                                                 : &&f_met_direct);
        }
      }
      direct_index = kind - QV_INLINE_DIRECT;
      goto met_direct_run;
    }
    if (kind != QV_INLINE_NONE && run_inline(m, SD, ST, kind, recv, n, met_type)) {
      SET_SIZE(recv + 1);
      // The site goes on with the code for this op on an Array.
      void *spec = nullptr;
      if (kind == QV_INLINE_ARRAY_GET && n == 1) spec = &&f_met_array_get;
      if (kind == QV_INLINE_ARRAY_SET && n == 2) spec = &&f_met_array_set;
      if (kind == QV_INLINE_ARRAY_SIZE && n == 0) spec = &&f_met_array_size;
      if (kind == QV_INLINE_ARRAY_ADD && n == 1) spec = &&f_met_array_add;
      if (spec != nullptr)
        SET_CODE(pc, spec);
      pc += 2;
      NEXT();
    }
  }
  goto call_met_push;
}

call_met_push : {
  // The frame of the method met_id of the call op at pc, its receiver and
  // arguments on the stack, the current frame not the last (push_frame's
  // work, done here for a method of bytecode).
  const qv_program_function_t *const fn = &prog->functions.data[met_id];
  if (UNLIKELY(fn->is_native)) {
    frame_base = sp - pc->arg;
    native_words = 2;
    goto push_frame;
  }
  const uint32_t recv = sp - pc->arg - 1;
  qv_frame_t *const cur = m->frames.cur;
  PUSH_BYTECODE_FRAME(cur, pc + 2, recv + 1, met_id, fn);
}

push_frame : {
  // The frame of function met_id for the call op at pc (of native_words
  // words: 1 for call_fn, 2 for call_met), its arguments from slot
  // frame_base on, the current frame not the last of the frame array: a
  // bytecode function's frame, continued here, or a native's, called at
  // native_fast. (Only a native's frame has its resume counter read: a
  // bytecode frame leaves it as it was.)
  qv_frame_t *const cur = m->frames.cur;
  const qv_program_function_t *const fn = &prog->functions.data[met_id];
  cur->pc = pc + native_words;
  qv_frame_t *const f = cur + 1;
  f->base = frame_base;
  f->function = met_id;
  f->records = 0;
  m->frames.cur = f;
  if (UNLIKELY(fn->is_native)) {
    f->native = fn->body;
    f->state = 0;
    f->kind = QV_FRAME_NATIVE;
    f->pc = pc;
    native_frame = f;
    goto native_fast;
  }
  f->kind = QV_FRAME_BYTECODE;
  f->pc = ops + fn->entry;
  pc = f->pc;
  fb = frame_base;
  NEXT();
}

call_met_slow:
  if (!qv_op__call_met(m, pc->arg, (uint32_t)second_word(pc), pc)) RAISE();
  goto enter;

// The method call op at a site whose in-place Array op ran (see
// call_met_found): run_inline on the receiver and operands on the stack,
// else the call op's own code.
#define F_MET_ARRAY(label, kind, N)                                                                    \
  label : {                                                                                            \
    const uint32_t size = sp;                                                                          \
    if (UNLIKELY(size < (N) + 1)) goto op_call_met;                                                    \
    const uint32_t recv = size - (N) - 1;                                                              \
    if (UNLIKELY(!run_inline(m, SD, ST, (kind), recv, (N),                                             \
                             receiver_type(SD[recv].u, ST[recv]))))                                    \
      goto op_call_met;                                                                                \
    if ((N) == 2 && qv_program_op__raw(pc + 2) == kPopOne) {                                           \
      /* a set's value dropped at once by a pop 1 after it (an object given */                          \
      /* back as the pop gives it back) */                                                             \
      SET_SIZE(recv);                                                                                  \
      if (ST[recv] == QV_OBJECT) qv_vm__release(m, SD[recv].u, QV_OBJECT);                             \
      pc += 3;                                                                                         \
      NEXT();                                                                                          \
    }                                                                                                  \
    SET_SIZE(recv + 1);                                                                                \
    pc += 2;                                                                                           \
    NEXT();                                                                                            \
  }

  F_MET_ARRAY(f_met_array_get, QV_INLINE_ARRAY_GET, 1)
  F_MET_ARRAY(f_met_array_set, QV_INLINE_ARRAY_SET, 2)
  F_MET_ARRAY(f_met_array_size, QV_INLINE_ARRAY_SIZE, 0)
  F_MET_ARRAY(f_met_array_add, QV_INLINE_ARRAY_ADD, 1)


// A method call site on a local whose in-place Array op ran is given the
// code for that op on an Array (f_array_*): it checks only that the
// receiver is still a heap Array and its operands what the op takes, and
// otherwise runs the call site's own code. The entry is one word of the
// table, written whole, so a run on another thread sees one code or the
// other; both are right.
#define SPECIALIZE_ARRAY_SITE(kind, N, K0, K1)                                                         \
  do {                                                                                                 \
    void *spec_ = nullptr;                                                                             \
    if ((kind) == QV_INLINE_ARRAY_GET && (N) == 1)                                                     \
      spec_ = (K0) == 0 ? (call_value_placed(call + 2) ? &&f_array_get_l : &&f_array_getp_l)           \
              : (K0) == 1 ? &&f_array_get_c                                                            \
              : call_value_placed(call + 2) ? &&f_array_get_a                                          \
                                            : &&f_array_getp_a;                                        \
    if ((kind) == QV_INLINE_ARRAY_SET && (N) == 2)                                                     \
      spec_ = (K0) == 0   ? ((K1) == 0 ? &&f_array_set_ll : (K1) == 1 ? &&f_array_set_lc : &&f_array_set_la) \
              : (K0) == 1 ? ((K1) == 0 ? &&f_array_set_cl : (K1) == 1 ? &&f_array_set_cc : &&f_array_set_ca) \
                          : ((K1) == 0 ? &&f_array_set_al : &&f_array_set_ac);                         \
    if ((kind) == QV_INLINE_ARRAY_SIZE && (N) == 0) spec_ = &&f_array_size;                            \
    if (spec_ != nullptr) SET_CODE(pc, spec_);                                                         \
  } while (0)

  F_FN_SITE(f_fn_site_ll, 0, 1, 0, 0, f_ll_load)
  F_FN_SITE(f_fn_site_cll, 1, 2, 0, 0, fn_site_plain)
  F_FN_SITE(f_fn_site_cl, 1, 1, 0, 0, fn_site_plain)
  F_FN_SITE(f_fn_site_ca, 1, 1, 2, 0, fn_site_plain)
  F_FN_SITE(f_fn_site_cla, 1, 2, 0, 2, fn_site_plain)
  F_FN_SITE(f_fn_site_cal, 1, 2, 2, 0, fn_site_plain)

fn_site_plain:
  PLAIN();

  FN_SITE_FRAME(fn_site_frame_1, 1)
  FN_SITE_FRAME(fn_site_frame_2, 2)

// A call of a fused function site (see F_FN_SITE) that the call op's two
// entries do not hold, its values pushed, pc at the call op: as op_call_fn
// goes on with it.
fn_site_check : {
  const uint32_t callee = sp - pc->arg - 1;
  const uint32_t id = (uint32_t)SD[callee].u;
  if (id >= prog->functions.size || m->frames.cur + 1 == m->frames.end) goto call_fn_slow;
  // (one argument or two)
  const uint64_t key = ((uint64_t)id << 32) | ST[callee + 1] | (pc->arg > 1 ? (uint32_t)ST[callee + 2] << 8 : 0);
  if (__atomic_load_n(SITE(to_calls, pc), __ATOMIC_RELAXED) != 0 &&
      qv_op__own_call_remembered(prog, SITE(to_fields, pc), id, key))
    goto call_fn_known;
  goto call_fn_check;
}

// The receiver of a specialized Array site: a heap Array in local pc->arg,
// else the site's own code (`generic`).
#define ARRAY_RECEIVER(a, generic)                                                                     \
  const uint32_t ar_r_ = fb + pc->arg;                                                                 \
  if (UNLIKELY(ST[ar_r_] != QV_OBJECT || SD[ar_r_].u == 0)) goto generic;                              \
  auto *const a = reinterpret_cast<qv_core_array_t *>(SD[ar_r_].u);                                    \
  if (UNLIKELY(a->header.type != qv_core_Array || qv_core_Array == 0 || a->header.owner != nullptr))   \
    goto generic;

// The arguments of a direct native at a fused call site, side by side: a
// lone local where it is, else copied; and the key of their tags.
#define DIRECT_ARGS(N, C0, C1)                                                                           \
  qv_slot_t av[2];                                                                                       \
  qv_type_t at[2];                                                                                       \
  const qv_slot_t *args = av;                                                                            \
  const qv_type_t *tags = at;                                                                            \
  if ((N) == 1 && !(C0)) {                                                                               \
    args = SD + fb + a0->arg;                                                                            \
    tags = ST + fb + a0->arg;                                                                            \
  } else {                                                                                               \
    if ((N) > 0) OPERAND(C0, a0, av[0].u, at[0], (void)0);                                               \
    if ((N) > 1) OPERAND(C1, a1, av[1].u, at[1], (void)0);                                               \
  }                                                                                                      \
  const uint32_t key = ((N) > 0 ? (uint32_t)tags[0] : 0u) | ((N) > 1 ? (uint32_t)tags[1] << 8 : 0u);

// Runs direct native `kind` of call op `call` on the receiver (rv, rt) and
// the arguments, then places its value (the receiver's when it gave none)
// as the call's; a failure is raised at the call op.
#define DIRECT_CALL(kind, call, rv, rt, args, tags)                                                      \
  do {                                                                                                   \
    qv_vm_direct_result res;                                                                             \
    res.set = false;                                                                                     \
    m->frames.cur->pc = (call) + 2;                                                                      \
    const bool ok = qv_vm__direct_natives[(kind) - QV_INLINE_DIRECT].direct(m, (rv), (rt), (args), (tags), &res); \
    if (UNLIKELY(!ok)) {                                                                                 \
      pc = (call);                                                                                       \
      if (res.set && res.tag == QV_OBJECT) {                                                             \
        ret_value = res.value;                                                                           \
        goto release_raise;                                                                              \
      }                                                                                                  \
      RAISE();                                                                                           \
    }                                                                                                    \
    const qv_program_op_t *const next = (call) + 2;                                                      \
    if (!res.set) {                                                                                      \
      /* the receiver as the value: a reference of its own unless dropped */                             \
      if (next->opcode == QV_OP_POP && next->arg == 1) {                                                 \
        pc = next + 1;                                                                                   \
        NEXT();                                                                                          \
      }                                                                                                  \
      qv_vm__retain((rv), (rt));                                                                         \
      res.value = (rv);                                                                                  \
      res.tag = (rt);                                                                                    \
    }                                                                                                    \
    PLACE_CALL_VALUE(next, res.value, res.tag);                                                          \
  } while (0)

// The index of a fused call site's shape among f_call_0 .. f_call_cc (its
// arguments locals or constants).
#define F_SITE_INDEX(N, C0, C1) ((N) == 0 ? 0 : (N) == 1 ? 1 + (C0) : 3 + 2 * (C0) + (C1))

// load_lvar r, n arguments (each a load_lvar or a load_const), call_met n:
// a method call on a value a local holds. An in-place native on a heap
// Array runs on the operands where they are, without pushing them, when
// the call site has seen arguments of these tags before; its result goes
// on the stack, or into the local of a store_lvar that follows, or nowhere
// when a pop 1 follows. Every other call pushes the receiver and the
// arguments as their ops would and goes on as the call op, its method
// already found.
#define F_CALL(label, N, C0, C1)                                                                         \
  label : {                                                                                              \
    SITE_OPERANDS(N, C0, C1)                                                                             \
    const uint32_t r = fb + pc->arg;                                                                     \
    const uint64_t rv = SD[r].u;                                                                         \
    const uint32_t rt = ST[r];                                                                           \
    const uint32_t type = receiver_type(rv, rt);                                                         \
    if (UNLIKELY(type == 0)) PLAIN();                                                                    \
    const uint32_t id = method_of(prog, SITE(to_methods, call), type, (uint32_t)second_word(call));      \
    if (UNLIKELY(id == 0)) PLAIN();                                                                      \
    const uint32_t kind = prog->functions.data[id].inline_op;                                            \
    if (kind != QV_INLINE_NONE) {                                                                        \
      uint64_t v = 0;                                                                                    \
      uint32_t tag = QV_NULL;                                                                            \
      /* done: v is the call's value, with a reference of its own */                                     \
      bool done = false;                                                                                 \
      if (kind < QV_INLINE_DIRECT) {                                                                     \
        /* an Array op in place */                                                                       \
        uint64_t v0 = 0, v1 = 0;                                                                         \
        uint32_t t0 = 0, t1 = 0;                                                                         \
        if ((N) > 0) OPERAND(C0, a0, v0, t0, (void)0);                                                   \
        if ((N) > 1) OPERAND(C1, a1, v1, t1, (void)0);                                                   \
        auto *const a = reinterpret_cast<qv_core_array_t *>(rv);                                         \
        done = type == qv_core_Array &&                                                                  \
               __atomic_load_n(SITE(to_calls, call), __ATOMIC_RELAXED) == (((uint64_t)id << 32) | t0 | t1 << 8) && \
               a->header.owner == nullptr && array_inline(a, kind, (N), v0, t0, v1, t1, &v, &tag);       \
        /* the site goes on with the code for this op on an Array */                                     \
        if (done) SPECIALIZE_ARRAY_SITE(kind, (N), (C0), (C1));                                          \
      } else {                                                                                           \
        /* a direct native on the arguments side by side: a lone local                                   \
           where it is, else copied */                                                                   \
        DIRECT_ARGS(N, C0, C1)                                                                           \
        const uint64_t seen_ = __atomic_load_n(SITE(to_calls, call), __ATOMIC_RELAXED);                  \
        const uint64_t call_ = ((uint64_t)id << 32) | key;                                               \
        /* (a remembered call whose one argument is checked again runs here) */                          \
        if (seen_ == call_ || ((N) == 1 && seen_ == (call_ | kCheckBit) &&                               \
                               direct_arg_accepted(prog, id, kind, args, tags))) {                       \
          if (seen_ == call_) {                                                                          \
            /* the site goes on with the code for a direct native (F_DIRECT) */                          \
            __atomic_store_n(SITE(to_methods, pc), direct_entry(type, key, kind), __ATOMIC_RELAXED);     \
            SET_CODE(pc, direct_site[F_SITE_INDEX(N, C0, C1)]);                                          \
          }                                                                                              \
          DIRECT_CALL(kind, call, rv, rt, args, tags);                                                   \
        }                                                                                                \
      }                                                                                                  \
      if (done) PLACE_CALL_VALUE(call + 2, v, tag);                                                      \
    }                                                                                                    \
    /* Any other call: the receiver and the arguments pushed as their ops                                \
       would push them, then the call op with its method found. */                                       \
    const uint32_t size = sp;                                                                            \
    if (UNLIKELY(size + (N) + 1 > m->stack.capacity)) PLAIN();                                           \
    sd[size].u = rv;                                                                                     \
    st[size] = (qv_type_t)rt;                                                                            \
    qv_vm__retain(rv, rt);                                                                               \
    if ((N) > 0) {                                                                                       \
      const uint64_t v0 = (C0) ? second_word(a0) : sd[fb + a0->arg].u;                                   \
      const uint32_t t0 = (C0) ? a0->arg : st[fb + a0->arg];                                             \
      sd[size + 1].u = v0;                                                                               \
      st[size + 1] = (qv_type_t)t0;                                                                      \
      if (!(C0)) qv_vm__retain(v0, t0);                                                                  \
    }                                                                                                    \
    if ((N) > 1) {                                                                                       \
      const uint64_t v1 = (C1) ? second_word(a1) : sd[fb + a1->arg].u;                                   \
      const uint32_t t1 = (C1) ? a1->arg : st[fb + a1->arg];                                             \
      sd[size + 2].u = v1;                                                                               \
      st[size + 2] = (qv_type_t)t1;                                                                      \
      if (!(C1)) qv_vm__retain(v1, t1);                                                                  \
    }                                                                                                    \
    SET_SIZE(size + (N) + 1);                                                                            \
    met_type = type;                                                                                     \
    met_id = id;                                                                                         \
    pc = call;                                                                                           \
    goto call_met_found;                                                                                 \
  }

// The same with an argument computed as a local plus, minus or modulo a
// constant (two ints: local_const_operand): an in-place
// Array op runs here, on a heap Array; another receiver goes on at
// f_call_a_direct; every other call goes op by op.
#define F_CALL_ARRAY(label, N, K0, K1)                                                                   \
  label : {                                                                                              \
    SITE_OPERANDS(N, K0, K1)                                                                             \
    ARRAY_RECEIVER(a, f_call_a_direct)                                                                   \
    const uint32_t id = method_of(prog, SITE(to_methods, call), qv_core_Array, (uint32_t)second_word(call)); \
    const uint32_t kind = id != 0 ? prog->functions.data[id].inline_op : QV_INLINE_NONE;                 \
    if (kind == QV_INLINE_NONE || kind >= QV_INLINE_DIRECT) PLAIN();                                     \
    uint64_t v0 = 0, v1 = 0, v = 0;                                                                      \
    uint32_t t0 = 0, t1 = 0, tag = QV_NULL;                                                              \
    OPERAND(K0, a0, v0, t0, PLAIN());                                                                    \
    if ((N) > 1) OPERAND(K1, a1, v1, t1, PLAIN());                                                       \
    if (__atomic_load_n(SITE(to_calls, call), __ATOMIC_RELAXED) == (((uint64_t)id << 32) | t0 | t1 << 8) && \
        array_inline(a, kind, (N), v0, t0, v1, t1, &v, &tag)) {                                          \
      /* the site goes on with the code for this op on an Array */                                       \
      SPECIALIZE_ARRAY_SITE(kind, (N), (K0), (K1));                                                      \
      PLACE_CALL_VALUE(call + 2, v, tag);                                                                \
    }                                                                                                    \
    PLAIN();                                                                                             \
  }

  F_CALL(f_call_0, 0, false, false)
  F_CALL(f_call_l, 1, false, false)
  F_CALL(f_call_c, 1, true, false)
  F_CALL(f_call_ll, 2, false, false)
  F_CALL(f_call_lc, 2, false, true)
  F_CALL(f_call_cl, 2, true, false)
  F_CALL(f_call_cc, 2, true, true)
  F_CALL_ARRAY(f_call_a, 1, 2, 0)
  F_CALL_ARRAY(f_call_la, 2, 0, 2)
  F_CALL_ARRAY(f_call_ca, 2, 1, 2)
  F_CALL_ARRAY(f_call_al, 2, 2, 0)
  F_CALL_ARRAY(f_call_ac, 2, 2, 1)

// A call site of F_CALL_ARRAY's shapes on a receiver that is no heap Array
// (a String's slice at i + 1, say): a direct native that the site
// remembers runs at qv_op__site_direct, its value pushed and its failure raised
// at the call op; every other call goes op by op. A site whose native ran
// on an object goes on with the code for direct natives (F_DIRECT_A).
f_call_a_direct : {
  uint64_t v = 0;
  uint32_t tag = QV_NULL;
  const qv_program_op_t *call = nullptr;
  const int ran = qv_op__site_direct(m, prog, pc, fb, to_methods, to_fields, to_calls, &v, &tag, &call);
  if (UNLIKELY(ran != 1)) {
    if (ran >= 3) {
      SET_CODE(pc, direct_a_site[ran - 3]);
    } else {
      if (ran == 2) SET_CODE(pc, handlers[QV_OP_LOAD_LVAR]);
      if (ran >= 0) PLAIN();
      pc = call;
      RAISE();
    }
  }
  if (UNLIKELY(!PUSH(v, tag))) {
    qv_vm__release(m, v, tag);
    OOM();
  }
  pc = call + 2;
  NEXT();
}

// An Array op at a specialized site (see SPECIALIZE_ARRAY_SITE): the
// operands as array_inline takes them, else the site's own code. A get
// whose value no store_lvar or pop 1 takes (`pushed`) pushes it without
// testing for them.
#define F_ARRAY_OP(label, kind, N, K0, K1, generic, pushed)                                              \
  label : {                                                                                              \
    ARRAY_RECEIVER(a, generic)                                                                           \
    SITE_OPERANDS(N, K0, K1)                                                                             \
    uint64_t v0 = 0, v1 = 0, v;                                                                          \
    uint32_t t0 = 0, t1 = 0, tag;                                                                        \
    if ((N) > 0) OPERAND(K0, a0, v0, t0, goto generic);                                                  \
    if ((N) > 1) OPERAND(K1, a1, v1, t1, goto generic);                                                  \
    if (UNLIKELY(!array_inline(a, (kind), (N), v0, t0, v1, t1, &v, &tag))) goto generic;                 \
    if ((kind) == QV_INLINE_ARRAY_SET) {                                                                 \
      /* a set's value (no object) dropped by the pop 1 of its statement */                              \
      if (LIKELY(qv_program_op__raw(call + 2) == kPopOne)) {                                             \
        pc = call + 3;                                                                                   \
        NEXT();                                                                                          \
      }                                                                                                  \
      ret_value = v;                                                                                     \
      ret_tag = tag;                                                                                     \
      call_op = call + 2;                                                                                \
      goto array_set_kept;                                                                               \
    }                                                                                                    \
    if (pushed) PUSH_CALL_VALUE(call + 2, v, tag);                                                       \
    PLACE_CALL_VALUE(call + 2, v, tag);                                                                  \
  }

// The value of an Array set at a specialized site that its statement
// keeps (ret_value and ret_tag, no object; call_op the op after the call).
array_set_kept : {
  const qv_program_op_t *const next = call_op;
  const uint64_t v = ret_value;
  const uint32_t tag = ret_tag;
  PLACE_CALL_VALUE(next, v, tag);
}

  F_ARRAY_OP(f_array_get_l, QV_INLINE_ARRAY_GET, 1, 0, 0, f_call_l, false)
  F_ARRAY_OP(f_array_get_c, QV_INLINE_ARRAY_GET, 1, 1, 0, f_call_c, false)
  F_ARRAY_OP(f_array_get_a, QV_INLINE_ARRAY_GET, 1, 2, 0, f_call_a, false)
  F_ARRAY_OP(f_array_set_ll, QV_INLINE_ARRAY_SET, 2, 0, 0, f_call_ll, false)
  F_ARRAY_OP(f_array_set_lc, QV_INLINE_ARRAY_SET, 2, 0, 1, f_call_lc, false)
  F_ARRAY_OP(f_array_set_la, QV_INLINE_ARRAY_SET, 2, 0, 2, f_call_la, false)
  F_ARRAY_OP(f_array_set_cl, QV_INLINE_ARRAY_SET, 2, 1, 0, f_call_cl, false)
  F_ARRAY_OP(f_array_set_cc, QV_INLINE_ARRAY_SET, 2, 1, 1, f_call_cc, false)
  F_ARRAY_OP(f_array_set_ca, QV_INLINE_ARRAY_SET, 2, 1, 2, f_call_ca, false)
  F_ARRAY_OP(f_array_set_al, QV_INLINE_ARRAY_SET, 2, 2, 0, f_call_al, false)
  F_ARRAY_OP(f_array_set_ac, QV_INLINE_ARRAY_SET, 2, 2, 1, f_call_ac, false)
  F_ARRAY_OP(f_array_size, QV_INLINE_ARRAY_SIZE, 0, 0, 0, f_call_0, false)
  F_ARRAY_OP(f_array_getp_l, QV_INLINE_ARRAY_GET, 1, 0, 0, f_call_l, true)
  F_ARRAY_OP(f_array_getp_a, QV_INLINE_ARRAY_GET, 1, 2, 0, f_call_a, true)

// push, then a call site of one argument whose value a store_lvar puts into
// the slot the push makes: where the site runs an Array get in place, the
// get runs here and its value is pushed as the new local; anything else
// makes the push alone and goes on at the site. The declaration then takes
// the code of that get for its own (which checks all it takes, and makes
// the push alone otherwise), so that it runs without this test again.
f_decl_site : {
  void *const site_code = *CODE_OF(pc + 1);
  void *const decl_code = site_code == &&f_array_get_l   ? &&f_decl_array_get_l
                          : site_code == &&f_array_get_a ? &&f_decl_array_get_a
                          : site_code == &&f_array_get_c ? &&f_decl_array_get_c
                          : site_code == &&f_direct_l    ? &&f_decl_map_get_l
                                                         : nullptr;
  if (decl_code == nullptr) {
    // (a site that runs op by op from now on: the push too)
    if (site_code == handlers[QV_OP_LOAD_LVAR]) SET_CODE(pc, handlers[QV_OP_PUSH]);
    goto f_decl_push;
  }
  SET_CODE(pc, decl_code);
  goto *decl_code;
}

#define F_DECL_ARRAY_GET(label, K0)                                                                      \
  label : {                                                                                              \
    const qv_program_op_t *const site = pc + 1;                                                          \
    const qv_program_op_t *const a0 = site + 1;                                                          \
    const qv_program_op_t *const call = a0 + OPERAND_WORDS(K0);                                          \
    const uint32_t r = fb + site->arg, top = sp;                                                         \
    if (UNLIKELY(fb + call[2].arg != top || top >= m->stack.capacity || ST[r] != QV_OBJECT ||            \
                 SD[r].u == 0))                                                                          \
      goto f_decl_push;                                                                                  \
    /* (the site runs Array gets, so the core types are there) */                                        \
    auto *const a = reinterpret_cast<qv_core_array_t *>(SD[r].u);                                        \
    if (UNLIKELY(a->header.type != qv_core_Array || a->header.owner != nullptr)) goto f_decl_push;       \
    uint64_t v0 = 0, v;                                                                                  \
    uint32_t t0 = 0, tag;                                                                                \
    OPERAND(K0, a0, v0, t0, goto f_decl_push);                                                           \
    if (UNLIKELY(!array_inline(a, QV_INLINE_ARRAY_GET, 1, v0, t0, 0, 0, &v, &tag))) goto f_decl_push;    \
    SD[top].u = v;                                                                                       \
    ST[top] = (qv_type_t)tag;                                                                            \
    SET_SIZE(top + 1);                                                                                   \
    pc = call + 3;                                                                                       \
    NEXT();                                                                                              \
  }

  F_DECL_ARRAY_GET(f_decl_array_get_l, 0)
  F_DECL_ARRAY_GET(f_decl_array_get_c, 1)
  F_DECL_ARRAY_GET(f_decl_array_get_a, 2)

// load_lvar x, then a call site a.get(i) of locals a and i, an operator
// and store_lvar x (x = x <op> a.get(i);): where the site runs Array gets
// in place, an int or float element of a heap Array combined with x of
// its kind, in x; anything else runs the load alone.
#define F_ACC_ARRAY_GET(label, int_expr, float_expr)                                                     \
  label : {                                                                                              \
    if (UNLIKELY(*CODE_OF(pc + 1) != &&f_array_getp_l)) PLAIN();                                         \
    const uint32_t base = fb;                                                                            \
    const uint32_t x = base + pc->arg, r = base + pc[1].arg, i = base + pc[2].arg;                       \
    if (UNLIKELY(x >= sp || ST[r] != QV_OBJECT || SD[r].u == 0 || ST[i] != QV_INT)) PLAIN();             \
    /* (the site runs Array gets, so the core types are there) */                                        \
    const auto *const a = reinterpret_cast<const qv_core_array_t *>(SD[r].u);                            \
    if (UNLIKELY(a->header.type != qv_core_Array || a->header.owner != nullptr || SD[i].u >= a->size))   \
      PLAIN();                                                                                           \
    const qv_core_array_cell_t *const c = &a->cells[SD[i].u];                                            \
    if (LIKELY(ST[x] == QV_INT && c->tag == QV_INT)) {                                                   \
      const uint64_t a_ = SD[x].u, b_ = c->payload;                                                      \
      SD[x].u = (int_expr);                                                                              \
    } else if (ST[x] == QV_FLOAT && c->tag == QV_FLOAT) {                                                \
      const double a_ = SD[x].f, b_ = qv_vm__as_f64(c->payload);                                         \
      SD[x].f = (float_expr);                                                                            \
    } else {                                                                                             \
      PLAIN();                                                                                           \
    }                                                                                                    \
    pc += 7;                                                                                             \
    NEXT();                                                                                              \
  }

  F_ACC_ARRAY_GET(f_acc_array_get_add, a_ + b_, a_ + b_)
  F_ACC_ARRAY_GET(f_acc_array_get_sub, a_ - b_, a_ - b_)
  F_ACC_ARRAY_GET(f_acc_array_get_mul, a_ * b_, a_ * b_)

// The same for a site whose direct native ran (F_DIRECT), with a local
// argument: a Map get in place (map_inline).
f_decl_map_get_l : {
  const qv_program_op_t *const site = pc + 1;
  const qv_program_op_t *const call = site + 2;
  const uint32_t r = fb + site->arg, k = fb + site[1].arg, top = sp;
  const uint64_t rv = SD[r].u;
  if (UNLIKELY(fb + call[2].arg != top || top >= m->stack.capacity || ST[r] != QV_OBJECT || rv == 0))
    goto f_decl_push;
  const uint64_t entry = __atomic_load_n(SITE(to_methods, site), __ATOMIC_RELAXED);
  if (UNLIKELY(entry != direct_entry(reinterpret_cast<const qv_object_t *>(rv)->type, ST[k], QV_DIRECT_MAP_GET)))
    goto f_decl_string_get_l;
  uint64_t v;
  uint32_t tag;
  if (UNLIKELY(!map_inline(QV_DIRECT_MAP_GET, rv, SD + k, ST + k, &v, &tag))) goto f_decl_push;
  SD[top].u = v;
  ST[top] = (qv_type_t)tag;
  SET_SIZE(top + 1);
  pc = call + 3;
  NEXT();
}

// The same for a site whose direct native reads a String's byte at the
// index a local holds (String.get; reached from f_decl_map_get_l, whose
// entry names another native): the char pushed as the new local.
f_decl_string_get_l : {
  const qv_program_op_t *const site = pc + 1;
  const qv_program_op_t *const call = site + 2;
  const uint32_t r = fb + site->arg, k = fb + site[1].arg, top = sp;
  const uint64_t rv = SD[r].u;
  if (UNLIKELY(fb + call[2].arg != top || top >= m->stack.capacity || ST[r] != QV_OBJECT || rv == 0 ||
               ST[k] != QV_INT))
    goto f_decl_push;
  const auto *const str = reinterpret_cast<const qv_core_string_t *>(rv);
  const uint64_t entry = __atomic_load_n(SITE(to_methods, site), __ATOMIC_RELAXED);
  if (UNLIKELY(entry != direct_entry(qv_core_String, QV_INT, QV_DIRECT_STRING_GET) ||
               str->header.type != qv_core_String || qv_core_String == 0 || SD[k].u >= str->length))
    goto f_decl_push;
  SD[top].u = (uint8_t)str->bytes[SD[k].u];
  ST[top] = QV_CHAR;
  SET_SIZE(top + 1);
  pc = call + 3;
  NEXT();
}

f_decl_push:
  if (!PUSH(0, QV_NULL)) OOM();
  pc++;
  NEXT();

// A fused call site whose direct native ran (see F_CALL) keeps, in the
// method entry of its first op (which a load_lvar does not use), the type
// of that receiver, the key of those argument tags and the native
// (direct_entry): while the receiver is an object of that type and the
// arguments have those tags, the native runs again; anything else runs the
// site's own code. The method a type resolves to at a site never changes,
// so the word holds for whichever thread wrote it last. Like the Array
// sites, the table entry is one word written whole.
#define F_DIRECT(label, N, C0, C1, generic)                                                              \
  label : {                                                                                              \
    SITE_OPERANDS(N, C0, C1)                                                                             \
    const uint32_t r = fb + pc->arg;                                                                     \
    const uint64_t rv = SD[r].u;                                                                         \
    if (UNLIKELY(ST[r] != QV_OBJECT || rv == 0)) goto generic;                                           \
    const uint64_t entry = __atomic_load_n(SITE(to_methods, pc), __ATOMIC_RELAXED);                      \
    DIRECT_ARGS(N, C0, C1)                                                                               \
    if (UNLIKELY((entry & ~(uint64_t)0xffff) !=                                                          \
                 direct_entry(reinterpret_cast<const qv_object_t *>(rv)->type, key, QV_INLINE_DIRECT)))  \
      goto generic;                                                                                      \
    const uint32_t kind = QV_INLINE_DIRECT + (uint32_t)(entry & 0xffff);                                 \
    if ((N) == 1 ? kind == QV_DIRECT_MAP_GET                                                             \
                 : (N) == 2 && kind == QV_DIRECT_MAP_SET && tags[1] != QV_OBJECT) {                      \
      uint64_t v;                                                                                        \
      uint32_t tag;                                                                                      \
      if (map_inline(kind, rv, args, tags, &v, &tag)) PLACE_CALL_VALUE(call + 2, v, tag);                \
    }                                                                                                    \
    if (((N) == 0 ? kind == QV_DIRECT_STRING_SIZE : (N) == 1 && kind == QV_DIRECT_STRING_GET) &&         \
        reinterpret_cast<const qv_object_t *>(rv)->type == qv_core_String && qv_core_String != 0) {      \
      /* a String's size, or its byte at an index within it, as the natives give                         \
         them; a size site goes on with the code for a String's size */                                  \
      const auto *str = reinterpret_cast<const qv_core_string_t *>(rv);                                  \
      if ((N) == 0) {                                                                                    \
        SET_CODE(pc, &&f_string_size);                                                                   \
        PLACE_CALL_VALUE(call + 2, str->length, QV_INT);                                                 \
      }                                                                                                  \
      if ((N) == 1 && tags[0] == QV_INT && (uint64_t)args[0].i < str->length)                            \
        PLACE_CALL_VALUE(call + 2, (uint8_t)str->bytes[args[0].i], QV_CHAR);                             \
    }                                                                                                    \
    DIRECT_CALL(kind, call, rv, QV_OBJECT, args, tags);                                                  \
  }

  F_DIRECT(f_direct_0, 0, false, false, f_call_0)
  F_DIRECT(f_direct_l, 1, false, false, f_call_l)
  F_DIRECT(f_direct_c, 1, true, false, f_call_c)
  F_DIRECT(f_direct_ll, 2, false, false, f_call_ll)
  F_DIRECT(f_direct_lc, 2, false, true, f_call_lc)
  F_DIRECT(f_direct_cl, 2, true, false, f_call_cl)
  F_DIRECT(f_direct_cc, 2, true, true, f_call_cc)

// The same for a site of F_CALL_ARRAY's shapes (an argument computed from
// an int local and an int constant, see OPERAND) whose direct native ran
// on an object (f_call_a_direct): the entry is the call op's field entry,
// as f_met_direct keeps it. The arguments computed here, f_direct_a_run
// runs the native again on them while the receiver is an object of that
// type and they have those tags; anything else runs the site's own code
// (that of its shape, which the method entry of its first op keeps).
#define F_DIRECT_A(label, N, K0, K1)                                                                     \
  label : {                                                                                              \
    SITE_OPERANDS(N, K0, K1)                                                                             \
    uint32_t t0 = 0, t1 = 0;                                                                             \
    OPERAND(K0, a0, site_args[0].u, t0, goto f_direct_a_generic);                                        \
    if ((N) > 1) OPERAND(K1, a1, site_args[1].u, t1, goto f_direct_a_generic);                           \
    site_tags[0] = (qv_type_t)t0;                                                                        \
    site_tags[1] = (qv_type_t)t1;                                                                        \
    call_op = call;                                                                                      \
    goto f_direct_a_run;                                                                                 \
  }

  F_DIRECT_A(f_direct_a, 1, 2, 0)
  F_DIRECT_A(f_direct_al, 2, 2, 0)
  F_DIRECT_A(f_direct_ac, 2, 2, 1)
  F_DIRECT_A(f_direct_la, 2, 0, 2)
  F_DIRECT_A(f_direct_ca, 2, 1, 2)

f_direct_a_run : {
  const qv_program_op_t *const call = call_op;
  const uint32_t r = fb + pc->arg;
  const uint64_t rv = SD[r].u;
  if (UNLIKELY(ST[r] != QV_OBJECT || rv == 0)) goto f_direct_a_generic;
  const uint32_t key = (uint32_t)site_tags[0] | (uint32_t)site_tags[1] << 8;
  const uint64_t entry = __atomic_load_n(SITE(to_fields, call), __ATOMIC_RELAXED);
  if (UNLIKELY((entry & ~(uint64_t)0xffff) !=
               direct_entry(reinterpret_cast<const qv_object_t *>(rv)->type, key, QV_INLINE_DIRECT)))
    goto f_direct_a_generic;
  qv_vm_direct_result res;
  res.set = false;
  m->frames.cur->pc = call + 2;
  if (UNLIKELY(!qv_vm__direct_natives[entry & 0xffff].direct(m, rv, QV_OBJECT, site_args, site_tags, &res))) {
    if (res.set) qv_vm__release(m, res.value, res.tag);
    pc = call;
    RAISE();
  }
  if (!res.set) {
    // the receiver as the value, with a reference of its own
    qv_vm__retain(rv, QV_OBJECT);
    res.value = rv;
    res.tag = QV_OBJECT;
  }
  PLACE_CALL_VALUE(call + 2, res.value, res.tag);
}

f_direct_a_generic:
  goto *fused[(uint32_t)__atomic_load_n(SITE(to_methods, pc), __ATOMIC_RELAXED)];

// A String size site (see F_DIRECT): the size of a String in the
// receiver's local; anything else runs the site's own code. (The site
// answered on a String before, so the core types are there, and the method
// this site finds on a String stays that native.)
f_string_size : {
  const qv_program_op_t *const call = pc + 1;
  const uint32_t r = fb + pc->arg;
  const uint64_t rv = SD[r].u;
  if (UNLIKELY(ST[r] != QV_OBJECT || rv == 0 || reinterpret_cast<const qv_object_t *>(rv)->type != qv_core_String))
    goto f_direct_0;
  PLACE_CALL_VALUE(call + 2, reinterpret_cast<const qv_core_string_t *>(rv)->length, QV_INT);
}


// The object (ret_value) in a local that a call site's value replaced (see
// PLACE_CALL_VALUE), or in the result slot of a return (RET_QUICK), given
// back, then on at pc.
release_next:
  qv_vm__release(m, ret_value, QV_OBJECT);
  NEXT();

// The object (ret_value) that a failing direct native placed as its value,
// given back, then the failure raised at pc.
release_raise:
  qv_vm__release(m, ret_value, QV_OBJECT);
  RAISE();

// The value (ret_value, ret_tag) of a call site pushed onto a full stack
// (the last case of PLACE_CALL_VALUE, one copy for all sites), then on at
// call_op, the op after the call; out of memory is raised at the site.
push_call_value:
  if (UNLIKELY(!PUSH(ret_value, ret_tag))) {
    qv_vm__release(m, ret_value, ret_tag);
    OOM();
  }
  pc = call_op;
  NEXT();

native_fast : {
  // A native called from its call op: it returns there, its frame's values
  // given back and its caller current again. One that pushes frames of its
  // own continues as at `native`; a failure or the stop word is reported at
  // the call op.
  qv_frame_t *const f = native_frame;
  f->native(m);
  RESYNC();
  if (UNLIKELY(m->frames.cur != f)) {
    f->state++;
    call_op = nullptr;
    if (m->halted != 0 || m->error_code != QV_ERROR_NONE) goto raise_after_native;
    goto enter;
  }
  drop_native_frame(m, m->stack.data, m->stack.types, sp, f->base);
  sp = f->base;
  m->frames.cur = f - 1;
  if (UNLIKELY((m->halted | m->error_code) != 0)) {
    call_op = pc;
    goto raise_after_native;
  }
  if (UNLIKELY(stop_set(stop))) {
    m->error_code = QV_ERROR_TIMEOUT;
    call_op = pc;
    goto raise_after_native;
  }
  pc += native_words;
  NEXT();
}

op_ret : {
  // The return of a called frame that has no try or loop record left and
  // whose value passes the return check is done here (RET_QUICK, else
  // ret_fast); the rest (and the errors) go through qv_op__ret.
  if (LIKELY(sp > fb)) {
    const uint32_t top = sp - 1;
    RET_QUICK(SD[top].u, ST[top], pc, top, top);
  }
  goto ret_checked;
}

ret_checked : {
  // (op_ret's other cases, apart: the values they keep aside for ret_fast
  // are not kept on the common path above)
  if (LIKELY(sp > fb)) {
    const uint32_t top = sp - 1;
    ret_value = SD[top].u;
    ret_tag = ST[top];
    if (ret_checked_ok(m, prog, fb, top, ret_value, ret_tag, SITE(to_fields, pc), SITE(to_calls, pc), CODE_OF(pc),
                       &&op_ret, &&f_ret_1, &&f_ret_2)) {
      // (the machine's own size is set at ret_fast)
      sp = top;
      goto ret_fast;
    }
  }
  RUN_OR_RAISE(qv_op__ret(m));
  goto frame_end;
}

  F_RET_N(f_ret_1, 1)
  F_RET_N(f_ret_2, 2)

// load_lvar a, ret.
f_l_ret : {
  const uint32_t s = fb + pc->arg;
  // (a value that is no object: no reference to take)
  if (LIKELY(sp >= fb && ST[s] != QV_OBJECT)) RET_QUICK(SD[s].u, ST[s], pc + 1, sp, sp);
  ret_value = SD[s].u;
  ret_tag = ST[s];
  if (UNLIKELY(sp < fb || !RET_FAST_OK(ret_value, ret_tag, pc + 1))) PLAIN();
  qv_vm__retain(ret_value, ret_tag);
  goto ret_fast;
}

ret_fast : {
  // The value's reference moves into the result slot; the result slot's
  // old value and then the frame's values are given back, top first. The
  // stack's size is sp (the machine's own copy of it may still count the
  // returned value's slot, and is set here, once); the frame's base is fb.
  qv_frame_t *const f = m->frames.cur;
  const uint32_t r = fb - 1;
  const uint64_t old = SD[r].u;
  const uint32_t old_tag = ST[r];
  SD[r].u = ret_value;
  ST[r] = (qv_type_t)ret_tag;
  m->stack.size = fb;
  if (old_tag == QV_OBJECT) qv_vm__release(m, old, QV_OBJECT);
  for (uint32_t s = sp; s != fb;) {
    s--;
    if (UNLIKELY(ST[s] == QV_OBJECT)) qv_vm__release(m, SD[s].u, QV_OBJECT);
  }
  sp = fb;
  // (a bytecode caller: a frame over a native one has its records set)
  qv_frame_t *const caller = f - 1;
  m->frames.cur = caller;
  pc = caller->pc;
  fb = caller->base;
  NEXT();
}

op_call_end : {
  // The end of a function that gives no value (its values already off the
  // stack, the stack's copies in step): as at frame_end, with the caller's
  // pc and base read here.
  qv_frame_t *const f = m->frames.cur;
  if (UNLIKELY(f == m->frames.data)) goto end_run;
  qv_frame_t *const caller = f - 1;
  m->frames.cur = caller;
  if (UNLIKELY(caller->kind == QV_FRAME_NATIVE)) goto native;
  pc = caller->pc;
  fb = caller->base;
  NEXT();
}

frame_end:
  // The current frame has ended: the run ends with the first frame, else
  // the caller continues (a native caller is called again).
  if (m->frames.cur == m->frames.data) goto end_run;
  m->frames.cur--;
  goto enter;

op_not:
  if (LIKELY(sp != 0 && ST[sp - 1] == QV_BOOL))
    SD[sp - 1].u = (uint8_t)SD[sp - 1].u == 0 ? 1u : 0u;
  else
    RUN_OR_RAISE(qv_op__not(m));
  pc++;
  NEXT();

op_noop:
  pc++;
  NEXT();

op_try:
  RUN_OR_RAISE(qv_op__try(m, pc->arg));
  pc++;
  NEXT();

op_untry:
  qv_op__untry(m);
  RESYNC();
  pc++;
  NEXT();

op_throw:
  qv_op__throw(m);
  RAISE();

op_catch_a:
  qv_op__catch(m, false);
  RESYNC();
  fb = m->frames.cur->base;
  pc++;
  NEXT();

op_catch_p:
  qv_op__catch(m, true);
  RESYNC();
  fb = m->frames.cur->base;
  pc++;
  NEXT();

// Comparisons and arithmetic: two ints (and two floats for arithmetic) are
// handled here; every other pair goes through the operator rules.
// An equality test with null is decided by the tags alone: equal when
// both are null.
// An equality test of two enum values: equal when the words are (the same
// enum type and value index).
#define ENUM_EQUALITY(opcode, ta, tb) \
  (((opcode) == QV_OP_EQ || (opcode) == QV_OP_NE) && (ta) == QV_ENUM && (tb) == QV_ENUM)

#define INT_COMPARE(label, opcode, expr)                                 \
  label : {                                                              \
    uint32_t s = sp - 2;                                                 \
    if (ST[s] == QV_INT && ST[s + 1] == QV_INT) {                        \
      int64_t a = SD[s].i, b = SD[s + 1].i;                              \
      SD[s].u = (expr) ? 1u : 0u;                                        \
      ST[s] = QV_BOOL;                                                   \
      SET_SIZE(s + 1);                                                   \
    } else if (ST[s] == QV_FLOAT && ST[s + 1] == QV_FLOAT) {             \
      SD[s].u = qv_vm__compare_f64(opcode, SD[s].f, SD[s + 1].f) ? 1u : 0u; \
      ST[s] = QV_BOOL;                                                   \
      SET_SIZE(s + 1);                                                   \
    } else if ((ST[s] == QV_INT && ST[s + 1] == QV_FLOAT) || (ST[s] == QV_FLOAT && ST[s + 1] == QV_INT)) { \
      /* an int with a float: the int as a float */                      \
      const double a = ST[s] == QV_INT ? (double)SD[s].i : SD[s].f;      \
      const double b = ST[s + 1] == QV_INT ? (double)SD[s + 1].i : SD[s + 1].f; \
      SD[s].u = qv_vm__compare_f64(opcode, a, b) ? 1u : 0u;              \
      ST[s] = QV_BOOL;                                                   \
      SET_SIZE(s + 1);                                                   \
    } else if (ENUM_EQUALITY(opcode, ST[s], ST[s + 1])) {                \
      SD[s].u = (SD[s].u == SD[s + 1].u) == (opcode == QV_OP_EQ) ? 1u : 0u; \
      ST[s] = QV_BOOL;                                                   \
      SET_SIZE(s + 1);                                                   \
    } else if ((opcode == QV_OP_EQ || opcode == QV_OP_NE) && sp >= 2 &&  \
               (ST[s] == QV_NULL || ST[s + 1] == QV_NULL)) {             \
      const uint64_t a = SD[s].u, b = SD[s + 1].u;                       \
      const uint32_t ta = ST[s], tb = ST[s + 1];                         \
      SD[s].u = (ta == tb) == (opcode == QV_OP_EQ) ? 1u : 0u;            \
      ST[s] = QV_BOOL;                                                   \
      ST[s + 1] = QV_NULL;                                               \
      SET_SIZE(s + 1);                                                   \
      qv_vm__release(m, a, ta);                                          \
      qv_vm__release(m, b, tb);                                          \
    } else {                                                             \
      RUN_OR_RAISE(qv_op__binary(m, opcode));                            \
    }                                                                    \
    pc++;                                                                \
    NEXT();                                                              \
  }

  INT_COMPARE(op_eq, QV_OP_EQ, a == b)
  INT_COMPARE(op_ne, QV_OP_NE, a != b)
  INT_COMPARE(op_lt, QV_OP_LT, a < b)
  INT_COMPARE(op_le, QV_OP_LE, a <= b)
  INT_COMPARE(op_gt, QV_OP_GT, a > b)
  INT_COMPARE(op_ge, QV_OP_GE, a >= b)

#define ARITH(label, op_code, int_expr, float_expr)                      \
  label : {                                                              \
    uint32_t s = sp - 2;                                                 \
    uint32_t ta = ST[s], tb = ST[s + 1];                                 \
    /* both tags in one word: each case is one comparison */             \
    const uint32_t pair = ta << 8 | tb;                                  \
    if (LIKELY(pair == (QV_INT << 8 | QV_INT))) {                        \
      uint64_t a = SD[s].u, b = SD[s + 1].u;                             \
      SD[s].u = (int_expr);                                              \
      SET_SIZE(s + 1);                                                   \
    } else if (pair == (QV_FLOAT << 8 | QV_FLOAT)) {                     \
      double a = SD[s].f, b = SD[s + 1].f;                               \
      SD[s].f = (float_expr);                                            \
      SET_SIZE(s + 1);                                                   \
    } else if (pair == (QV_INT << 8 | QV_FLOAT) || pair == (QV_FLOAT << 8 | QV_INT)) { \
      /* an int with a float: the int as a float */                      \
      double a = ta == QV_INT ? (double)SD[s].i : SD[s].f;               \
      double b = tb == QV_INT ? (double)SD[s + 1].i : SD[s + 1].f;       \
      SD[s].f = (float_expr);                                            \
      ST[s] = QV_FLOAT;                                                  \
      SET_SIZE(s + 1);                                                   \
    } else if ((op_code) == QV_OP_ADD && pair == (QV_OBJECT << 8 | QV_OBJECT) && \
               pc[1].opcode == QV_OP_STORE_LVAR &&                       \
               qv_op__append_in_place(m, s, fb + pc[1].arg)) {           \
      /* s = s + t: t appended to the String the local alone holds */    \
      RESYNC();                                                          \
    } else {                                                             \
      RUN_OR_RAISE(qv_op__binary(m, op_code));                           \
    }                                                                    \
    pc++;                                                                \
    NEXT();                                                              \
  }

  ARITH(op_add, QV_OP_ADD, a + b, a + b)
  ARITH(op_sub, QV_OP_SUB, a - b, a - b)
  ARITH(op_mul, QV_OP_MUL, a * b, a * b)

// load_lvar a, read_nfield n: a field of an object held by a local, read
// without taking and giving back a reference to the object.
f_l_nfield : {
  if (!push_field_of_slot(m, sp, sd, st, prog, SITE(to_fields, pc + 1), fb + pc->arg, pc[1].arg)) PLAIN();
  pc += 2;
  NEXT();
}

// load_lvar a, load_lvar i, read_offset: the element of the Array in local
// a at the int index in local i, within its size, pushed (with its
// reference; a's, taken and given back, is left alone). Anything else runs
// the ops.
f_ll_read_offset : {
  const uint32_t la = fb + pc->arg, li = fb + pc[1].arg;
  if (LIKELY(la < sp && li < sp && sp < m->stack.capacity &&
             qv_op_elements__is_element(SD[la].u, ST[la], SD[li].u, ST[li]))) {
    {
      uint64_t v;
      qv_type_t tag;
      qv_op_elements__read(reinterpret_cast<const qv_core_array_t *>(SD[la].u), SD[li].u, &v, &tag);
      SD[sp].u = v;
      ST[sp] = tag;
      SET_SIZE(sp + 1);
      pc += 3;
      NEXT();
    }
  }
  PLAIN();
}

// load_lvar o, jon, read_nfield n (o?.n): an object's field pushed without
// a reference to the object; a null (or anything else) runs the ops.
f_l_jon_nfield : {
  if (!push_field_of_slot(m, sp, sd, st, prog, SITE(to_fields, pc + 2), fb + pc->arg, pc[2].arg)) PLAIN();
  pc += 3;
  NEXT();
}

// load_lvar o, jon, read_nfield a, jon (o?.a?...): field a of the object
// pushed, without a reference to the object, and the second jon's jump
// taken where it is null; with read_nfield b next (o?.a?.b), field b of
// that object pushed in its place, the object in between neither taken
// nor given back (o's field holds it). A null o (or anything else) runs
// the ops.
f_l_jon_nfield_jon : {
  const uint32_t s = fb + pc->arg, top = sp;
  if (UNLIKELY(ST[s] != QV_OBJECT || SD[s].u == 0 || top >= m->stack.capacity)) PLAIN();
  const auto *obj = reinterpret_cast<const qv_object_t *>(SD[s].u);
  const uint64_t field = field_entry(prog, SITE(to_fields, pc + 2), obj, pc[2].arg, true);
  if (UNLIKELY(field == kNoField)) PLAIN();
  field_value r = field_read(prog, obj, field);
  const qv_program_op_t *next = pc + 4;
  if (r.tag == QV_NULL) {
    next = ops + pc[3].arg;
  } else if (pc[4].opcode == QV_OP_READ_NFIELD && r.tag == QV_OBJECT && r.value != 0) {
    const auto *inner = reinterpret_cast<const qv_object_t *>(r.value);
    const uint64_t second = field_entry(prog, SITE(to_fields, pc + 4), inner, pc[4].arg, true);
    if (second != kNoField) {
      r = field_read(prog, inner, second);
      next = pc + 5;
    }
  }
  if (r.tag == QV_OBJECT) qv_vm__retain(r.value, r.tag);
  SD[top].u = r.value;
  ST[top] = (qv_type_t)r.tag;
  SET_SIZE(top + 1);
  pc = next;
  NEXT();
}

// load_lvar o, jon, read_nfield f, store_lvar x (x = o?.f;) with x below
// the top: field f of the object into x, without the stack; a null o (or
// anything else) runs the ops.
f_l_jon_nfield_st : {
  const uint32_t s = fb + pc->arg, d = fb + pc[3].arg;
  if (UNLIKELY(ST[s] != QV_OBJECT || SD[s].u == 0 || d >= sp)) PLAIN();
  const auto *obj = reinterpret_cast<const qv_object_t *>(SD[s].u);
  const uint64_t field = field_entry(prog, SITE(to_fields, pc + 2), obj, pc[2].arg, true);
  if (UNLIKELY(field == kNoField)) PLAIN();
  const field_value r = field_read(prog, obj, field);
  if (r.tag == QV_OBJECT) qv_vm__retain(r.value, r.tag);
  const uint64_t old = SD[d].u;
  const uint32_t old_tag = ST[d];
  SD[d].u = r.value;
  ST[d] = (qv_type_t)r.tag;
  RELEASE_OLD(old, old_tag);
  pc += 4;
  NEXT();
}

// load_lvar o, read_nfield n, operator: the left operand on top of the
// stack, the right one field n of the object a local holds, read in place
// when the field's values all have one tag; two ints or two floats are
// computed here and the result replaces the left operand. Anything else
// reads the field as f_l_nfield does and goes on with the operator's own
// code. With `store`, the result goes into the local of the store_lvar that
// follows when that local is below it and holds no object (whose release
// the store_lvar makes); else it replaces the left operand.
#define F_LF_OP(label, opcode, int_expr, result_tag, store)                                   \
  label : {                                                                                   \
    const uint32_t top = sp - 1;                                                              \
    const uint32_t s = fb + pc->arg;                                                          \
    if (UNLIKELY(sp <= fb || ST[s] != QV_OBJECT || SD[s].u == 0)) goto f_l_nfield;            \
    const auto *obj = reinterpret_cast<const qv_object_t *>(SD[s].u);                         \
    const uint64_t field = field_entry(prog, SITE(to_fields, pc + 1), obj, pc[1].arg, true);  \
    if (UNLIKELY(field == kNoField)) goto f_l_nfield;                                         \
    const uint32_t b_tag = field_fixed(field);                                                \
    const uint64_t b_bits = qv_object__values(obj)[field_index(field)];                       \
    uint64_t r;                                                                               \
    uint32_t r_tag;                                                                           \
    if (LIKELY(ST[top] == QV_INT && b_tag == QV_INT)) {                                       \
      const int64_t a = SD[top].i, b = (int64_t)b_bits;                                       \
      r = (int_expr);                                                                         \
      r_tag = (result_tag);                                                                   \
    } else if (ST[top] == QV_FLOAT && b_tag == QV_FLOAT) {                                    \
      if (!float_op(opcode, SD[top].f, qv_vm__as_f64(b_bits), b_bits, &r, &r_tag)) goto f_l_nfield; \
    } else {                                                                                  \
      goto f_l_nfield;                                                                        \
    }                                                                                         \
    if (store) {                                                                              \
      /* the store_lvar that follows: the result goes into its local */                       \
      const uint32_t d = fb + pc[3].arg;                                                      \
      if (LIKELY(d < top && ST[d] != QV_OBJECT)) {                                            \
        SD[d].u = r;                                                                          \
        ST[d] = (qv_type_t)r_tag;                                                             \
        SET_SIZE(top);                                                                        \
        pc += 4;                                                                              \
        NEXT();                                                                               \
      }                                                                                       \
    }                                                                                         \
    SD[top].u = r;                                                                            \
    ST[top] = (qv_type_t)r_tag;                                                               \
    pc += 3;                                                                                  \
    NEXT();                                                                                   \
  }

  F_LF_OP(f_lf_eq, QV_OP_EQ, a == b ? 1u : 0u, QV_BOOL, false)
  F_LF_OP(f_lf_ne, QV_OP_NE, a != b ? 1u : 0u, QV_BOOL, false)
  F_LF_OP(f_lf_lt, QV_OP_LT, a < b ? 1u : 0u, QV_BOOL, false)
  F_LF_OP(f_lf_le, QV_OP_LE, a <= b ? 1u : 0u, QV_BOOL, false)
  F_LF_OP(f_lf_gt, QV_OP_GT, a > b ? 1u : 0u, QV_BOOL, false)
  F_LF_OP(f_lf_ge, QV_OP_GE, a >= b ? 1u : 0u, QV_BOOL, false)
  F_LF_OP(f_lf_add, QV_OP_ADD, (uint64_t)a + (uint64_t)b, QV_INT, false)
  F_LF_OP(f_lf_sub, QV_OP_SUB, (uint64_t)a - (uint64_t)b, QV_INT, false)
  F_LF_OP(f_lf_mul, QV_OP_MUL, (uint64_t)a * (uint64_t)b, QV_INT, false)
  F_LF_OP(f_lf_add_st, QV_OP_ADD, (uint64_t)a + (uint64_t)b, QV_INT, true)
  F_LF_OP(f_lf_sub_st, QV_OP_SUB, (uint64_t)a - (uint64_t)b, QV_INT, true)
  F_LF_OP(f_lf_mul_st, QV_OP_MUL, (uint64_t)a * (uint64_t)b, QV_INT, true)


// store_nfield n, pop 1: the statement o.f = v; with o a heap object and v
// of the field's fixed tag, no object: written in place, then o dropped.
// Anything else runs the store alone.
f_store_nfield_pop : {
  const uint32_t size = sp;
  if (LIKELY(size >= 2 && ST[size - 2] == QV_OBJECT && SD[size - 2].u != 0)) {
    qv_object_t *const obj = reinterpret_cast<qv_object_t *>(SD[size - 2].u);
    const uint64_t field = field_entry(prog, SITE(to_fields, pc), obj, pc->arg, true);
    if (LIKELY(field != kNoField && field_store_plain(obj, field_fixed(field), ST[size - 1]))) {
      qv_object__values(obj)[field_index(field)] = SD[size - 1].u;
      SET_SIZE(size - 2);
      qv_vm__release(m, reinterpret_cast<uint64_t>(obj), QV_OBJECT);
      pc += 2;
      NEXT();
    }
  }
  PLAIN();
}

// <add,sub,mul> store_nfield n, pop 1: the statement o.f = a <op> b; with
// o a heap object, a and b two floats and f a float field: computed and
// written in place, then o dropped. Anything else (a stored object, other
// tags, another kind of field) runs the operator alone.
#define F_ARITH_FIELD(label, expr)                                                               \
  label : {                                                                                       \
    const uint32_t size = sp;                                                                     \
    if (UNLIKELY(size < fb + 3 || ST[size - 3] != QV_OBJECT || SD[size - 3].u == 0 ||             \
                 ST[size - 2] != QV_FLOAT || ST[size - 1] != QV_FLOAT))                           \
      PLAIN();                                                                                    \
    qv_object_t *const obj = reinterpret_cast<qv_object_t *>(SD[size - 3].u);                      \
    const uint64_t field = field_entry(prog, SITE(to_fields, pc + 1), obj, pc[1].arg, true);      \
    if (UNLIKELY(field == kNoField || field_fixed(field) != QV_FLOAT || obj->owner != nullptr))   \
      PLAIN();                                                                                    \
    const double a = SD[size - 2].f, b = SD[size - 1].f;                                          \
    qv_object__values(obj)[field_index(field)] = qv_vm__f64_bits(expr);                           \
    SET_SIZE(size - 3);                                                                           \
    qv_vm__release(m, reinterpret_cast<uint64_t>(obj), QV_OBJECT);                                \
    pc += 3;                                                                                      \
    NEXT();                                                                                       \
  }

  F_ARITH_FIELD(f_arith_field_add, a + b)
  F_ARITH_FIELD(f_arith_field_sub, a - b)
  F_ARITH_FIELD(f_arith_field_mul, a * b)

// load_this, read_nfield n: a field of `this`, read without taking and
// giving back a reference to the object.
f_t_nfield : {
  if (fb == 0 || !push_field_of_slot(m, sp, sd, st, prog, SITE(to_fields, pc + 1), fb - 1, pc[1].arg)) PLAIN();
  pc += 2;
  NEXT();
}

// o.f = o.f <op> x; (see field_step_at), o a heap object whose field f
// holds ints or floats only: an int field with an int x, or a float field
// with a float x, is computed and written in place, the stack untouched.
// Anything else (a stored object, other tags, a float operator that gives
// no float) runs the ops one by one.
#define F_FIELD_STEP(label, slot, operand, words, opcode, int_expr)                               \
  label : {                                                                                       \
    const uint32_t s = (slot);                                                                    \
    if (UNLIKELY(s >= sp || ST[s] != QV_OBJECT || SD[s].u == 0)) PLAIN();                         \
    qv_object_t *const obj = reinterpret_cast<qv_object_t *>(SD[s].u);                            \
    const uint64_t field = field_entry(prog, SITE(to_fields, pc + 2), obj, pc[2].arg, true);      \
    if (UNLIKELY(field == kNoField || obj->owner != nullptr)) PLAIN();                            \
    uint64_t b_bits;                                                                              \
    uint32_t b_tag;                                                                               \
    operand;                                                                                      \
    uint64_t *const cell = &qv_object__values(obj)[field_index(field)];                           \
    const uint32_t fixed = field_fixed(field);                                                    \
    if (LIKELY(fixed == QV_INT && b_tag == QV_INT)) {                                             \
      const int64_t a = (int64_t)*cell, b = (int64_t)b_bits;                                      \
      *cell = (int_expr);                                                                         \
    } else if (fixed == QV_FLOAT && b_tag == QV_FLOAT) {                                          \
      uint64_t r;                                                                                 \
      uint32_t r_tag = QV_FLOAT;                                                                  \
      if (!float_op(opcode, qv_vm__as_f64(*cell), qv_vm__as_f64(b_bits), b_bits, &r, &r_tag) ||   \
          r_tag != QV_FLOAT)                                                                      \
        PLAIN();                                                                                  \
      *cell = r;                                                                                  \
    } else {                                                                                      \
      PLAIN();                                                                                    \
    }                                                                                             \
    pc += (words);                                                                                \
    NEXT();                                                                                       \
  }
#define FIELD_X_CONST   \
  b_tag = pc[3].arg;    \
  b_bits = second_word(pc + 3)
#define FIELD_X_LOCAL                            \
  const uint32_t x_ = fb + pc[3].arg;            \
  b_tag = ST[x_];                                \
  b_bits = SD[x_].u
#define F_FIELD_STEPS(prefix, slot, operand, words)                                                   \
  F_FIELD_STEP(prefix##add, slot, operand, words, QV_OP_ADD, (uint64_t)a + (uint64_t)b)              \
  F_FIELD_STEP(prefix##sub, slot, operand, words, QV_OP_SUB, (uint64_t)a - (uint64_t)b)              \
  F_FIELD_STEP(prefix##mul, slot, operand, words, QV_OP_MUL, (uint64_t)a * (uint64_t)b)

  F_FIELD_STEPS(f_field_lc_, fb + pc->arg, FIELD_X_CONST, 8)
  F_FIELD_STEPS(f_field_ll_, fb + pc->arg, FIELD_X_LOCAL, 7)
  F_FIELD_STEPS(f_field_tc_, fb - 1, FIELD_X_CONST, 8)
  F_FIELD_STEPS(f_field_tl_, fb - 1, FIELD_X_LOCAL, 7)

// ++o.f; o.f++; and the same with -- (see field_inc_at) on a heap object
// whose field f holds ints only: the field stepped in place by the
// constant, the stack untouched. Anything else runs the ops one by one.
#define F_FIELD_INC(label, slot, words)                                                              \
  label : {                                                                                          \
    const uint32_t s = (slot);                                                                       \
    if (UNLIKELY(s >= sp || ST[s] != QV_OBJECT || SD[s].u == 0)) PLAIN();                            \
    qv_object_t *const obj = reinterpret_cast<qv_object_t *>(SD[s].u);                               \
    const uint64_t field = field_entry(prog, SITE(to_fields, pc + 1), obj, pc[1].arg, true);         \
    if (UNLIKELY(field == kNoField || field_fixed(field) != QV_INT || obj->owner != nullptr)) PLAIN(); \
    const uint64_t c = second_word(pc + 2);                                                          \
    qv_object__values(obj)[field_index(field)] += pc[4].opcode == QV_OP_ADD ? c : 0 - c;              \
    pc += (words);                                                                                   \
    NEXT();                                                                                          \
  }

  F_FIELD_INC(f_field_inc_l, fb + pc->arg, 8)
  F_FIELD_INC(f_field_inc_t, fb - 1, 8)
  F_FIELD_INC(f_field_inc_l_post, fb + pc->arg, 11)
  F_FIELD_INC(f_field_inc_t_post, fb - 1, 11)

// An operator whose right operand is a constant (load_const c, op) or a
// local (load_lvar b, op) and whose left operand is on top of the stack:
// two ints (`ok` tells which the int rule covers here: the division's
// divisor) or two floats (float_op); the result replaces the left operand
// (with `store`, it goes into the local of the store_lvar that follows when
// that local is below it and holds no object: the store_lvar gives an
// object back). Any other case runs the load alone.
#define F_RIGHT_OP(label, opcode, operand, words, ok, expr, result_tag, store)   \
  label : {                                                                      \
    const uint32_t top = sp - 1;                                                 \
    uint64_t b_bits;                                                             \
    uint32_t b_tag;                                                              \
    operand;                                                                     \
    if (UNLIKELY(sp <= fb)) PLAIN();                                             \
    if (LIKELY(ST[top] == QV_INT && b_tag == QV_INT)) {                          \
      const int64_t a = SD[top].i, b = (int64_t)b_bits;                          \
      if (UNLIKELY(!(ok))) PLAIN();                                              \
      SD[top].u = (expr);                                                        \
      if ((result_tag) != QV_INT) ST[top] = (result_tag);                        \
    } else if (ST[top] == QV_FLOAT && b_tag == QV_FLOAT) {                       \
      uint64_t r;                                                                \
      uint32_t r_tag;                                                            \
      if (!float_op(opcode, SD[top].f, qv_vm__as_f64(b_bits), b_bits, &r, &r_tag)) PLAIN(); \
      SD[top].u = r;                                                             \
      ST[top] = (qv_type_t)r_tag;                                                \
    } else if ((ST[top] == QV_INT && b_tag == QV_FLOAT) || (ST[top] == QV_FLOAT && b_tag == QV_INT)) { \
      /* an int with a float: the int as a float */                              \
      const double a = ST[top] == QV_INT ? (double)SD[top].i : SD[top].f;        \
      const double b = b_tag == QV_INT ? (double)(int64_t)b_bits : qv_vm__as_f64(b_bits); \
      uint64_t r;                                                                \
      uint32_t r_tag;                                                            \
      if (!float_op(opcode, a, b, b_bits, &r, &r_tag)) PLAIN();                  \
      SD[top].u = r;                                                             \
      ST[top] = (qv_type_t)r_tag;                                                \
    } else {                                                                     \
      PLAIN();                                                                   \
    }                                                                            \
    if (store) {                                                                 \
      /* the store_lvar that follows, into a local below the top */              \
      const qv_program_op_t *const st_op = pc + (words);                         \
      const uint32_t d = fb + st_op->arg;                                        \
      if (LIKELY(d < top && ST[d] != QV_OBJECT)) {                               \
        SD[d].u = SD[top].u;                                                     \
        ST[d] = ST[top];                                                         \
        SET_SIZE(top);                                                           \
        pc = st_op + 1;                                                          \
        NEXT();                                                                  \
      }                                                                          \
    }                                                                            \
    pc += (words);                                                               \
    NEXT();                                                                      \
  }
#define RIGHT_CONST \
  b_tag = pc->arg;  \
  b_bits = second_word(pc)
#define RIGHT_LOCAL                \
  const uint32_t t = fb + pc->arg; \
  b_tag = ST[t];                   \
  b_bits = SD[t].u
#define F_RIGHT_OPS(prefix, operand, words)                                                                    \
  F_RIGHT_OP(prefix##eq, QV_OP_EQ, operand, words, true, a == b ? 1u : 0u, QV_BOOL, false)                     \
  F_RIGHT_OP(prefix##ne, QV_OP_NE, operand, words, true, a != b ? 1u : 0u, QV_BOOL, false)                     \
  F_RIGHT_OP(prefix##lt, QV_OP_LT, operand, words, true, a < b ? 1u : 0u, QV_BOOL, false)                      \
  F_RIGHT_OP(prefix##le, QV_OP_LE, operand, words, true, a <= b ? 1u : 0u, QV_BOOL, false)                     \
  F_RIGHT_OP(prefix##gt, QV_OP_GT, operand, words, true, a > b ? 1u : 0u, QV_BOOL, false)                      \
  F_RIGHT_OP(prefix##ge, QV_OP_GE, operand, words, true, a >= b ? 1u : 0u, QV_BOOL, false)                     \
  F_RIGHT_OP(prefix##add, QV_OP_ADD, operand, words, true, (uint64_t)a + (uint64_t)b, QV_INT, false)           \
  F_RIGHT_OP(prefix##sub, QV_OP_SUB, operand, words, true, (uint64_t)a - (uint64_t)b, QV_INT, false)           \
  F_RIGHT_OP(prefix##mul, QV_OP_MUL, operand, words, true, (uint64_t)a * (uint64_t)b, QV_INT, false)           \
  F_RIGHT_OP(prefix##div, QV_OP_DIV, operand, words, b != 0 && b != -1, (uint64_t)int_quotient(a, b), QV_INT,  \
             false)                                                                                            \
  F_RIGHT_OP(prefix##mod, QV_OP_MOD, operand, words, b != 0 && b != -1, (uint64_t)int_remainder(a, b), QV_INT, \
             false)

// The operators of F_RIGHT_OPS whose result goes into the local of the
// store_lvar that follows.
#define F_RIGHT_ARITH_ST(prefix, operand, words)                                                              \
  F_RIGHT_OP(prefix##add_st, QV_OP_ADD, operand, words, true, (uint64_t)a + (uint64_t)b, QV_INT, true)        \
  F_RIGHT_OP(prefix##sub_st, QV_OP_SUB, operand, words, true, (uint64_t)a - (uint64_t)b, QV_INT, true)        \
  F_RIGHT_OP(prefix##mul_st, QV_OP_MUL, operand, words, true, (uint64_t)a * (uint64_t)b, QV_INT, true)        \
  F_RIGHT_OP(prefix##div_st, QV_OP_DIV, operand, words, b != 0 && b != -1, (uint64_t)int_quotient(a, b),      \
             QV_INT, true)                                                                                    \
  F_RIGHT_OP(prefix##mod_st, QV_OP_MOD, operand, words, b != 0 && b != -1, (uint64_t)int_remainder(a, b),     \
             QV_INT, true)

  F_RIGHT_OPS(f_c_, RIGHT_CONST, 3)
  F_RIGHT_OPS(f_l_, RIGHT_LOCAL, 2)
  F_RIGHT_ARITH_ST(f_c_, RIGHT_CONST, 3)
  F_RIGHT_ARITH_ST(f_l_, RIGHT_LOCAL, 2)

// The jump of a comparison r whose sequence is `words` long and ends with
// pop_jof / pop_jot: taken when r is jump_when.
#define JUMP_IF(words, jump_when) pc = (r == (jump_when)) ? ops + pc[(words) - 1].arg : pc + (words)
// The jump of a comparison r whose sequence ends with the jof (jot) of a
// short-circuit pair: when r decides the pair (false for jof, true for
// jot), where the pair's pop_jof would take that value; else on to the
// pair's second operand.
#define JUMP_PAIR(words)                                                         \
  do {                                                                           \
    const qv_program_op_t *const j_ = pc + (words) - 1;                          \
    const bool or_ = j_->opcode == QV_OP_JOT;                                    \
    pc = r != or_ ? pc + (words) : or_ ? ops + j_->arg + 1 : ops + ops[j_->arg].arg; \
  } while (0)
// The six comparisons of a step macro M(label, opcode, expr, jump), labels
// prefix<op>suffix.
#define CMP_SIX(M, prefix, suffix, jump)              \
  M(prefix##eq##suffix, QV_OP_EQ, a == b, jump)       \
  M(prefix##ne##suffix, QV_OP_NE, a != b, jump)       \
  M(prefix##lt##suffix, QV_OP_LT, a < b, jump)        \
  M(prefix##le##suffix, QV_OP_LE, a <= b, jump)       \
  M(prefix##gt##suffix, QV_OP_GT, a > b, jump)        \
  M(prefix##ge##suffix, QV_OP_GE, a >= b, jump)

// A comparison whose left operand is on the stack (below the top value when
// `left_below`) and whose right operand is a constant, a local or the top
// value, then pop_jof / pop_jot `jump` words on: two ints or two floats are
// compared here, the operands popped and the jump taken or not (two chars,
// equality tests with null and of two Strings at f_top_cmp_other). Anything
// else runs the first op alone.
#define F_TOP_CMP_J(label, opcode, left_below, operand, jump, expr, jump_when)   \
  label : {                                                                      \
    if (UNLIKELY(sp < fb + 1 + (left_below))) PLAIN();                           \
    const uint32_t left = sp - 1 - (left_below);                                 \
    uint64_t b_bits;                                                             \
    uint32_t b_tag;                                                              \
    operand;                                                                     \
    bool r;                                                                      \
    if (LIKELY(ST[left] == QV_INT && b_tag == QV_INT)) {                         \
      const int64_t a = SD[left].i, b = (int64_t)b_bits;                         \
      r = (expr);                                                                \
    } else if (ST[left] == QV_FLOAT && b_tag == QV_FLOAT) {                      \
      r = qv_vm__compare_f64(opcode, SD[left].f, qv_vm__as_f64(b_bits));         \
    } else if (ENUM_EQUALITY(opcode, ST[left], b_tag)) {                         \
      r = (SD[left].u == b_bits) == ((opcode) == QV_OP_EQ);                      \
    } else {                                                                     \
      goto f_top_cmp_other;                                                      \
    }                                                                            \
    SET_SIZE(left);                                                              \
    JUMP_IF((jump) + 1, jump_when);                                           \
    NEXT();                                                                      \
  }
#define RIGHT_TOP                            \
  const uint32_t t = sp - 1;                 \
  b_tag = ST[t];                             \
  b_bits = SD[t].u
#define F_TOP_CMP_JS(prefix, left_below, operand, jump, when, suffix)                         \
  F_TOP_CMP_J(prefix##eq##suffix, QV_OP_EQ, left_below, operand, jump, a == b, when)          \
  F_TOP_CMP_J(prefix##ne##suffix, QV_OP_NE, left_below, operand, jump, a != b, when)          \
  F_TOP_CMP_J(prefix##lt##suffix, QV_OP_LT, left_below, operand, jump, a < b, when)           \
  F_TOP_CMP_J(prefix##le##suffix, QV_OP_LE, left_below, operand, jump, a <= b, when)          \
  F_TOP_CMP_J(prefix##gt##suffix, QV_OP_GT, left_below, operand, jump, a > b, when)           \
  F_TOP_CMP_J(prefix##ge##suffix, QV_OP_GE, left_below, operand, jump, a >= b, when)

  F_TOP_CMP_JS(f_c_, 0, RIGHT_CONST, 3, false, _jf)
  F_TOP_CMP_JS(f_c_, 0, RIGHT_CONST, 3, true, _jt)
  F_TOP_CMP_JS(f_l_, 0, RIGHT_LOCAL, 2, false, _jf)
  F_TOP_CMP_JS(f_l_, 0, RIGHT_LOCAL, 2, true, _jt)
  // The second operand of a short-circuit pair, before its and (or) and
  // pop_jof: it alone decides the jump.
  F_TOP_CMP_JS(f_c_, 0, RIGHT_CONST, 4, false, _tail)
  F_TOP_CMP_JS(f_l_, 0, RIGHT_LOCAL, 3, false, _tail)
  F_TOP_CMP_JS(f_, 1, RIGHT_TOP, 1, false, _jf)
  F_TOP_CMP_JS(f_, 1, RIGHT_TOP, 1, true, _jt)

// load_lvar c, <add,sub>, <eq..ge>, pop_jof / pop_jot: the value on top
// joined with the local c, the value below compared with that (`j < n - 1 -
// i`), both popped and the jump taken or not (pop_jot read from the ops):
// three ints; anything else runs the load alone.
#define F_L_ARITH_CMP_J(label, arith_expr, expr)                                                       \
  label : {                                                                                            \
    const uint32_t size = sp, t = fb + pc->arg;                                                        \
    if (UNLIKELY(size < fb + 2 || ST[size - 1] != QV_INT || ST[size - 2] != QV_INT || ST[t] != QV_INT)) \
      PLAIN();                                                                                         \
    const uint64_t x = SD[size - 1].u, y = SD[t].u;                                                    \
    const int64_t a = SD[size - 2].i, b = (int64_t)(arith_expr);                                       \
    const bool r = (expr);                                                                             \
    SET_SIZE(size - 2);                                                                                \
    JUMP_IF(4, pc[3].opcode == QV_OP_POP_JOT);                                                         \
    NEXT();                                                                                            \
  }
#define F_L_ARITH_CMP_JS(prefix, arith_expr)                  \
  F_L_ARITH_CMP_J(prefix##eq_j, arith_expr, a == b)           \
  F_L_ARITH_CMP_J(prefix##ne_j, arith_expr, a != b)           \
  F_L_ARITH_CMP_J(prefix##lt_j, arith_expr, a < b)            \
  F_L_ARITH_CMP_J(prefix##le_j, arith_expr, a <= b)           \
  F_L_ARITH_CMP_J(prefix##gt_j, arith_expr, a > b)            \
  F_L_ARITH_CMP_J(prefix##ge_j, arith_expr, a >= b)

  F_L_ARITH_CMP_JS(f_l_add_, x + y)
  F_L_ARITH_CMP_JS(f_l_sub_, x - y)

// load_lvar o, read_nfield n, load_const c, eq or ne, pop_jof / pop_jot:
// field n of the object a local holds, read in place when the field's
// values all have one tag, tested for equality with the constant, the
// jump taken or not, the stack untouched. Two ints or two enum values are
// equal when their words are (an enum value's word names its enum and the
// value); a test with null is decided by the tags (an object field holding
// none is null). Anything else reads the field as f_l_nfield does and goes
// on with the comparison's own code.
f_lfc_eq_j : {
  const uint32_t s = fb + pc->arg;
  if (UNLIKELY(s >= sp || ST[s] != QV_OBJECT || SD[s].u == 0)) goto f_l_nfield;
  const auto *obj = reinterpret_cast<const qv_object_t *>(SD[s].u);
  const uint64_t field = field_entry(prog, SITE(to_fields, pc + 1), obj, pc[1].arg, true);
  const uint32_t fixed = field_fixed(field);
  if (UNLIKELY(field == kNoField || fixed == 0)) goto f_l_nfield;
  const uint64_t a_bits = qv_object__values(obj)[field_index(field)];
  const uint32_t a_tag = fixed == QV_OBJECT && a_bits == 0 ? (uint32_t)QV_NULL : fixed;
  const uint32_t b_tag = pc[2].arg;
  bool equal;
  if (a_tag == b_tag && (a_tag == QV_ENUM || a_tag == QV_INT))
    equal = a_bits == second_word(pc + 2);
  else if (a_tag == QV_NULL || b_tag == QV_NULL)
    equal = a_tag == b_tag;
  else
    goto f_l_nfield;
  pc = equal == jump_when_equal(pc[4].opcode, pc[5].opcode) ? ops + pc[5].arg : pc + 6;
  NEXT();
}

// ---- fused sequences ----
//
// Each one checks the operands first and runs the first op alone (PLAIN)
// when they are not what it handles. A jmp in the sequence leaves the stop
// test to the plain ops; a conditional jump of a sequence goes forward (see
// fused_at and short_circuits) and skips it, as no loop goes round through
// it.

// The top value compared with a constant (load_const c, compare) or a local
// (load_lvar b, compare) as the first operand of a short-circuit pair, its
// jof (jot) after it: two ints or two floats are compared here and the top
// popped (two chars at f_top_cmp_other); anything else runs the first op
// alone.
#define F_TOP_PAIR(label, opcode, operand, words, expr)                         \
  label : {                                                                      \
    if (UNLIKELY(sp <= fb)) PLAIN();                                             \
    const uint32_t left = sp - 1;                                                \
    uint64_t b_bits;                                                             \
    uint32_t b_tag;                                                              \
    operand;                                                                     \
    bool r;                                                                      \
    if (LIKELY(ST[left] == QV_INT && b_tag == QV_INT)) {                         \
      const int64_t a = SD[left].i, b = (int64_t)b_bits;                         \
      r = (expr);                                                                \
    } else if (ST[left] == QV_FLOAT && b_tag == QV_FLOAT) {                      \
      r = qv_vm__compare_f64(opcode, SD[left].f, qv_vm__as_f64(b_bits));         \
    } else {                                                                     \
      goto f_top_cmp_other;                                                      \
    }                                                                            \
    SET_SIZE(left);                                                              \
    JUMP_PAIR(words);                                                            \
    NEXT();                                                                      \
  }
#define F_TOP_PAIRS(prefix, operand, words)                                      \
  F_TOP_PAIR(prefix##eq_pair, QV_OP_EQ, operand, words, a == b)                  \
  F_TOP_PAIR(prefix##ne_pair, QV_OP_NE, operand, words, a != b)                  \
  F_TOP_PAIR(prefix##lt_pair, QV_OP_LT, operand, words, a < b)                   \
  F_TOP_PAIR(prefix##le_pair, QV_OP_LE, operand, words, a <= b)                  \
  F_TOP_PAIR(prefix##gt_pair, QV_OP_GT, operand, words, a > b)                   \
  F_TOP_PAIR(prefix##ge_pair, QV_OP_GE, operand, words, a >= b)

  F_TOP_PAIRS(f_c_, RIGHT_CONST, 4)
  F_TOP_PAIRS(f_l_, RIGHT_LOCAL, 3)

// load_lvar a, load_const c, compare, pop_jof / pop_jot: an int local with
// an int constant, or two enum values in an equality test (the other kinds
// at f_lc_cmp_other).
#define F_LC_CMP_J(label, opcode, expr, jump)                                    \
  label : {                                                                      \
    uint32_t s = fb + pc->arg;                                                   \
    bool r;                                                                      \
    if (LIKELY(ST[s] == QV_INT && pc[1].arg == QV_INT)) {                        \
      int64_t a = SD[s].i, b = (int64_t)second_word(pc + 1);                     \
      r = (expr);                                                                \
    } else if (ENUM_EQUALITY(opcode, ST[s], pc[1].arg)) {                        \
      r = (SD[s].u == second_word(pc + 1)) == ((opcode) == QV_OP_EQ);            \
    } else {                                                                     \
      goto f_lc_cmp_other;                                                       \
    }                                                                            \
    jump;                                                                        \
    NEXT();                                                                      \
  }

  CMP_SIX(F_LC_CMP_J, f_lc_, _jf, JUMP_IF(5, false))
  CMP_SIX(F_LC_CMP_J, f_lc_, _jt, JUMP_IF(5, true))
  CMP_SIX(F_LC_CMP_J, f_lc_, _pair, JUMP_PAIR(5))

// load_lvar a, load_lvar b, compare, pop_jof / pop_jot: two int locals, or
// two enum values in an equality test (the other kinds at f_ll_cmp_other).
#define F_LL_CMP_J(label, opcode, expr, jump)                                    \
  label : {                                                                      \
    uint32_t base = fb;                                                          \
    uint32_t s = base + pc->arg, t = base + pc[1].arg;                           \
    bool r;                                                                      \
    if (LIKELY(ST[s] == QV_INT && ST[t] == QV_INT)) {                            \
      int64_t a = SD[s].i, b = SD[t].i;                                          \
      r = (expr);                                                                \
    } else if (ENUM_EQUALITY(opcode, ST[s], ST[t])) {                            \
      r = (SD[s].u == SD[t].u) == ((opcode) == QV_OP_EQ);                        \
    } else {                                                                     \
      goto f_ll_cmp_other;                                                       \
    }                                                                            \
    jump;                                                                        \
    NEXT();                                                                      \
  }

  CMP_SIX(F_LL_CMP_J, f_ll_, _jf, JUMP_IF(4, false))
  CMP_SIX(F_LL_CMP_J, f_ll_, _jt, JUMP_IF(4, true))
  CMP_SIX(F_LL_CMP_J, f_ll_, _pair, JUMP_PAIR(4))

// A bool local as the first operand of such a pair (load_lvar, then the jof
// or jot), negated or not (a not between them: one word more): it jumps
// where the pair would go, or goes on to b. Any other value runs the load
// as it is.
#define F_BOOL_PAIR(label, negated)                       \
  label : {                                               \
    const uint32_t s = fb + pc->arg;                      \
    if (UNLIKELY(ST[s] != QV_BOOL)) PLAIN();              \
    const bool r = ((uint8_t)SD[s].u != 0) != (negated);  \
    JUMP_PAIR((negated) ? 3 : 2);                         \
    NEXT();                                               \
  }

  F_BOOL_PAIR(f_bool_pair, false)
  F_BOOL_PAIR(f_not_bool_pair, true)

// A bool local negated as the second operand (load_lvar, not, then the and
// or or with its pop_jof): it decides alone, as at f_and_tail.
f_not_tail: {
  const uint32_t s = fb + pc->arg;
  if (UNLIKELY(ST[s] != QV_BOOL)) PLAIN();
  pc = (uint8_t)SD[s].u == 0 ? pc + 4 : ops + pc[3].arg;
  NEXT();
}

// load_lvar a, load_const null, eq or ne, pop_jof or pop_jot: equal when
// the local is null too, by its tag alone (as the operator decides).
f_l_null_j : {
  const uint32_t s = fb + pc->arg;
  pc = (ST[s] == QV_NULL) == jump_when_equal(pc[3].opcode, pc[4].opcode) ? ops + pc[4].arg : pc + 5;
  NEXT();
}

// load_const null, eq or ne, pop_jof or pop_jot: the value on top equal
// when it is null too, by its tag alone, and popped (an object given back).
f_c_null_j : {
  if (UNLIKELY(sp < fb + 1)) PLAIN();
  const uint32_t top = sp - 1, tag = ST[top];
  const uint64_t v = SD[top].u;
  SET_SIZE(top);
  pc = (tag == QV_NULL) == jump_when_equal(pc[2].opcode, pc[3].opcode) ? ops + pc[3].arg : pc + 4;
  RELEASE_OLD(v, tag);
  NEXT();
}

// The operands of a local-constant comparison and jump (F_LC_CMP_J) that
// are neither two ints nor enum values, with the comparison and the jump
// read from the ops: two floats; two chars (a local against a char
// literal, as a scanner tests characters) compare here as signed bytes,
// and an equality test with null (`o != null`) is decided by the tags,
// equal only when both are null; anything else runs the first op alone.
f_lc_cmp_other: {
  const uint32_t s = fb + pc->arg;
  const uint32_t cmp = pc[3].opcode;
  bool r;
  if (ST[s] == QV_FLOAT && pc[1].arg == QV_FLOAT) {
    r = qv_vm__compare_f64(cmp, SD[s].f, qv_vm__as_f64(second_word(pc + 1)));
  } else if (ST[s] == QV_CHAR && pc[1].arg == QV_CHAR) {
    const int8_t a = (int8_t)(uint8_t)SD[s].u, b = (int8_t)(uint8_t)second_word(pc + 1);
    r = qv_vm__compare_chars(cmp, a, b);
  } else if ((cmp == QV_OP_EQ || cmp == QV_OP_NE) && (ST[s] == QV_NULL || pc[1].arg == QV_NULL)) {
    r = (ST[s] == pc[1].arg) == (cmp == QV_OP_EQ);
  } else {
    PLAIN();
  }
  const uint32_t jump = pc[4].opcode;
  if (jump == QV_OP_POP_JOF || jump == QV_OP_POP_JOT)
    JUMP_IF(5, jump == QV_OP_POP_JOT);
  else
    JUMP_PAIR(5);
  NEXT();
}

// The operands of a local-local comparison and jump (F_LL_CMP_J) that are
// neither two ints nor enum values: two floats compare here as at
// f_lc_cmp_other, two chars as signed bytes; anything else runs the first
// op alone.
f_ll_cmp_other: {
  const uint32_t s = fb + pc->arg, t = fb + pc[1].arg;
  const uint32_t cmp = pc[2].opcode;
  bool r;
  if (ST[s] == QV_FLOAT && ST[t] == QV_FLOAT) {
    r = qv_vm__compare_f64(cmp, SD[s].f, SD[t].f);
  } else if (ST[s] == QV_CHAR && ST[t] == QV_CHAR) {
    const int8_t a = (int8_t)(uint8_t)SD[s].u, b = (int8_t)(uint8_t)SD[t].u;
    r = qv_vm__compare_chars(cmp, a, b);
  } else {
    PLAIN();
  }
  const uint32_t jump = pc[3].opcode;
  if (jump == QV_OP_POP_JOF || jump == QV_OP_POP_JOT)
    JUMP_IF(4, jump == QV_OP_POP_JOT);
  else
    JUMP_PAIR(4);
  NEXT();
}

// The operands of a comparison of the value on the stack (F_TOP_CMP_J,
// F_TOP_PAIR) that are none of the kinds those compare: two chars (a char
// read from a String against a char literal or local, as a scanner tests
// characters) compare here as signed bytes, and an equality test with null
// is decided by the tags (equal only when both are null, the operands on
// the stack given back), the shape read from the ops: the right operand a
// load_const, a load_lvar or the top value, then the comparison, then
// pop_jof / pop_jot, or and / or with its pop_jof (the second operand of a
// short-circuit pair), or jof / jot (the first). Anything else runs the
// first op alone. An equality test of two Strings (string_equality) is
// decided here too, the operands on the stack given back.
f_top_cmp_other: {
  const uint32_t first = pc->opcode;
  const qv_program_op_t *const cmp_op = first == QV_OP_LOAD_CONST ? pc + 2 : first == QV_OP_LOAD_LVAR ? pc + 1 : pc;
  const uint32_t left = cmp_op == pc ? sp - 2 : sp - 1;
  const uint32_t b_tag = first == QV_OP_LOAD_CONST ? pc->arg : first == QV_OP_LOAD_LVAR ? ST[fb + pc->arg] : ST[sp - 1];
  const uint64_t b_bits =
      first == QV_OP_LOAD_CONST ? second_word(pc) : first == QV_OP_LOAD_LVAR ? SD[fb + pc->arg].u : SD[sp - 1].u;
  const uint32_t cmp = cmp_op->opcode;
  bool r, string_equal = false;
  if (ST[left] == QV_CHAR && b_tag == QV_CHAR) {
    const int8_t a = (int8_t)(uint8_t)SD[left].u, b = (int8_t)(uint8_t)b_bits;
    r = qv_vm__compare_chars(cmp, a, b);
    SET_SIZE(left);
  } else if ((cmp == QV_OP_EQ || cmp == QV_OP_NE) && ST[left] == QV_OBJECT && b_tag == QV_OBJECT &&
             string_equality(SD[left].u, b_bits, &string_equal)) {
    // two Strings: the operands on the stack are given back
    r = string_equal == (cmp == QV_OP_EQ);
    const uint64_t lv = SD[left].u;
    SET_SIZE(left);
    if (cmp_op == pc)
      release_two(m, lv, QV_OBJECT, b_bits, QV_OBJECT);
    else
      qv_vm__release(m, lv, QV_OBJECT);
  } else if ((cmp == QV_OP_EQ || cmp == QV_OP_NE) && (ST[left] == QV_NULL || b_tag == QV_NULL)) {
    // equality with null: equal only to null; the operands on the stack
    // are given back
    r = (ST[left] == b_tag) == (cmp == QV_OP_EQ);
    const uint64_t lv = SD[left].u;
    const uint32_t lt = ST[left];
    SET_SIZE(left);
    qv_vm__release(m, lv, lt);
    if (cmp_op == pc) qv_vm__release(m, b_bits, b_tag);
  } else {
    PLAIN();
  }
  const uint32_t words = (uint32_t)(cmp_op - pc) + 1;
  const uint32_t jump = cmp_op[1].opcode;
  if (jump == QV_OP_POP_JOF || jump == QV_OP_POP_JOT)
    JUMP_IF(words + 1, jump == QV_OP_POP_JOT);
  else if (jump == QV_OP_AND || jump == QV_OP_OR)
    JUMP_IF(words + 2, false);
  else
    JUMP_PAIR(words + 1);
  NEXT();
}

// load_lvar a, load_lvar b, operator, store_lvar d: two ints or two floats
// into a local below the top that holds no object (or, after a push,
// `decl`, into the slot the push makes). A local that holds an object runs
// the ops one by one: the store_lvar gives the object back.
#define F_LL_ARITH_ST(label, decl, int_expr, float_expr)                         \
  label : {                                                                      \
    const qv_program_op_t *const q = pc + (decl);                                \
    uint32_t base = fb;                                                          \
    uint32_t s = base + q->arg, t = base + q[1].arg, d = base + q[3].arg;        \
    if (decl) {                                                                  \
      /* (the locals read are below the declared one: see fused_at) */          \
      if (UNLIKELY(d != sp || sp >= m->stack.capacity)) PLAIN();                 \
    } else if (UNLIKELY(d >= sp || ST[d] == QV_OBJECT)) {                        \
      PLAIN();                                                                   \
    }                                                                            \
    uint32_t ta = ST[s], tb = ST[t];                                             \
    if (LIKELY(ta == QV_INT && tb == QV_INT)) {                                  \
      uint64_t a = SD[s].u, b = SD[t].u;                                         \
      SD[d].u = (int_expr);                                                      \
      ST[d] = QV_INT;                                                            \
    } else if (ta == QV_FLOAT && tb == QV_FLOAT) {                               \
      double a = SD[s].f, b = SD[t].f;                                           \
      SD[d].f = (float_expr);                                                    \
      ST[d] = QV_FLOAT;                                                          \
    } else {                                                                     \
      PLAIN();                                                                   \
    }                                                                            \
    if (decl) SET_SIZE(d + 1);                                                   \
    pc += 4 + (decl);                                                            \
    NEXT();                                                                      \
  }

  F_LL_ADD_L_ADD_ST(f_ll_add_l_add_st)

  F_LL_ARITH_ST(f_ll_add_st, 0, a + b, a + b)
  F_LL_ARITH_ST(f_ll_sub_st, 0, a - b, a - b)
  F_LL_ARITH_ST(f_ll_mul_st, 0, a * b, a * b)
  F_LL_ARITH_ST(f_decl_ll_add, 1, a + b, a + b)
  F_LL_ARITH_ST(f_decl_ll_sub, 1, a - b, a - b)
  F_LL_ARITH_ST(f_decl_ll_mul, 1, a * b, a * b)

// load_lvar a, load_const c, operator, store_lvar d: an int local and an
// int constant into a local below the top that holds no object (or, after a
// push, `decl`, into the slot the push makes).
#define F_LC_ARITH_ST(label, decl, expr)                                         \
  label : {                                                                      \
    const qv_program_op_t *const q = pc + (decl);                                \
    uint32_t base = fb;                                                          \
    uint32_t s = base + q->arg, d = base + q[4].arg;                             \
    if (decl) {                                                                  \
      /* (the local read is below the declared one: see fused_at) */            \
      if (UNLIKELY(d != sp || sp >= m->stack.capacity)) PLAIN();                 \
    } else if (UNLIKELY(d >= sp || ST[d] == QV_OBJECT)) {                        \
      PLAIN();                                                                   \
    }                                                                            \
    if (LIKELY(ST[s] == QV_INT && q[1].arg == QV_INT)) {                         \
      uint64_t a = SD[s].u, b = second_word(q + 1);                              \
      SD[d].u = (expr);                                                          \
      ST[d] = QV_INT;                                                            \
    } else if (ST[s] == QV_FLOAT && q[1].arg == QV_FLOAT) {                      \
      double a = SD[s].f, b = qv_vm__as_f64(second_word(q + 1));                 \
      SD[d].f = (expr);                                                          \
      ST[d] = QV_FLOAT;                                                          \
    } else {                                                                     \
      PLAIN();                                                                   \
    }                                                                            \
    if (decl) SET_SIZE(d + 1);                                                   \
    pc += 5 + (decl);                                                            \
    NEXT();                                                                      \
  }

  F_LC_ARITH_ST(f_lc_add_st, 0, a + b)
  F_LC_ARITH_ST(f_lc_sub_st, 0, a - b)
  F_LC_ARITH_ST(f_lc_mul_st, 0, a * b)
  F_LC_ARITH_ST(f_decl_lc_add, 1, a + b)
  F_LC_ARITH_ST(f_decl_lc_sub, 1, a - b)
  F_LC_ARITH_ST(f_decl_lc_mul, 1, a * b)

// The local of the load_lvar at pc (of the frame at `base`) copied to
// stack slot `at` with a reference of its own: the lead local of the
// sequences below.
#define PUSH_LEAD_LOCAL(at, base)                                                \
  do {                                                                           \
    const uint32_t l = (base) + pc->arg;                                         \
    SD[at].u = SD[l].u;                                                          \
    ST[at] = ST[l];                                                              \
    qv_vm__retain(SD[l].u, ST[l]);                                               \
  } while (0)

// load_lvar a, load_lvar b, operator: two ints or two floats, the result
// pushed.
// With `lead`, a load_lvar before them: that local pushed first.
#define F_LL_ARITH(label, lead, int_expr, float_expr)                            \
  label : {                                                                      \
    const qv_program_op_t *const q = pc + (lead);                                \
    uint32_t base = fb;                                                          \
    uint32_t s = base + q->arg, t = base + q[1].arg, top = sp + (lead);          \
    uint32_t ta = ST[s], tb = ST[t];                                             \
    if (UNLIKELY(top >= m->stack.capacity)) PLAIN();                             \
    if (LIKELY(ta == QV_INT && tb == QV_INT)) {                                  \
      uint64_t a = SD[s].u, b = SD[t].u;                                         \
      SD[top].u = (int_expr);                                                    \
      ST[top] = QV_INT;                                                          \
    } else if (ta == QV_FLOAT && tb == QV_FLOAT) {                               \
      double a = SD[s].f, b = SD[t].f;                                           \
      SD[top].f = (float_expr);                                                  \
      ST[top] = QV_FLOAT;                                                        \
    } else {                                                                     \
      PLAIN();                                                                   \
    }                                                                            \
    if (lead) PUSH_LEAD_LOCAL(top - 1, base);                                    \
    SET_SIZE(top + 1);                                                           \
    pc += 3 + (lead);                                                            \
    NEXT();                                                                      \
  }

  F_LL_ARITH(f_ll_add, 0, a + b, a + b)
  F_LL_ARITH(f_ll_sub, 0, a - b, a - b)
  F_LL_ARITH(f_ll_mul, 0, a * b, a * b)
  F_LL_ARITH(f_l_ll_add, 1, a + b, a + b)
  F_LL_ARITH(f_l_ll_sub, 1, a - b, a - b)
  F_LL_ARITH(f_l_ll_mul, 1, a * b, a * b)

// load_lvar a, load_lvar b, mul, add / sub: the value c on top of the
// stack plus or minus a * b, when all three are ints or all three floats;
// the result replaces c. Anything else runs the first load alone.
#define F_LL_MUL_TOP(label, expr)                                                \
  label : {                                                                      \
    const uint32_t base = fb;                                                    \
    if (UNLIKELY(sp <= base)) PLAIN();                                           \
    const uint32_t s = base + pc->arg, t = base + pc[1].arg, top = sp - 1;       \
    const uint32_t ta = ST[s], tb = ST[t], tc = ST[top];                         \
    if (LIKELY(ta == QV_INT && tb == QV_INT && tc == QV_INT)) {                  \
      const uint64_t a = SD[s].u, b = SD[t].u, c = SD[top].u;                    \
      SD[top].u = (expr);                                                        \
    } else if (ta == QV_FLOAT && tb == QV_FLOAT && tc == QV_FLOAT) {             \
      const double a = SD[s].f, b = SD[t].f, c = SD[top].f;                      \
      SD[top].f = (expr);                                                        \
    } else {                                                                     \
      PLAIN();                                                                   \
    }                                                                            \
    pc += 4;                                                                     \
    NEXT();                                                                      \
  }

  F_LL_MUL_TOP(f_ll_mul_add, c + a * b)
  F_LL_MUL_TOP(f_ll_mul_sub, c - a * b)

// load_lvar a, load_const c, operator: an int local and an int constant,
// the result pushed.
// With `lead`, a load_lvar before them: that local pushed first.
#define F_LC_ARITH(label, lead, expr)                                            \
  label : {                                                                      \
    const qv_program_op_t *const q = pc + (lead);                                \
    uint32_t s = fb + q->arg, top = sp + (lead);                                 \
    if (UNLIKELY(top >= m->stack.capacity)) PLAIN();                             \
    if (LIKELY(ST[s] == QV_INT && q[1].arg == QV_INT)) {                         \
      uint64_t a = SD[s].u, b = second_word(q + 1);                              \
      SD[top].u = (expr);                                                        \
      ST[top] = QV_INT;                                                          \
    } else if (ST[s] == QV_FLOAT && q[1].arg == QV_FLOAT) {                      \
      double a = SD[s].f, b = qv_vm__as_f64(second_word(q + 1));                 \
      SD[top].f = (expr);                                                        \
      ST[top] = QV_FLOAT;                                                        \
    } else {                                                                     \
      PLAIN();                                                                   \
    }                                                                            \
    if (lead) PUSH_LEAD_LOCAL(top - 1, fb);                                      \
    SET_SIZE(top + 1);                                                           \
    pc += 4 + (lead);                                                            \
    NEXT();                                                                      \
  }

  F_LC_ARITH(f_lc_add, 0, a + b)
  F_LC_ARITH(f_lc_sub, 0, a - b)
  F_LC_ARITH(f_lc_mul, 0, a * b)
  F_LC_ARITH(f_l_lc_add, 1, a + b)
  F_LC_ARITH(f_l_lc_sub, 1, a - b)
  F_LC_ARITH(f_l_lc_mul, 1, a * b)

// load_lvar a, load_const c, div / mod: an int local and an int constant
// other than 0 and -1 (see fused_at), the result pushed; with `store`, stored by the
// store_lvar that follows into a local below the top that holds no object
// (or, after a push, `decl`, into the slot the push makes).
#define F_LC_DIVIDE(label, decl, store, expr)                                    \
  label : {                                                                      \
    const qv_program_op_t *const q = pc + (decl);                                \
    const uint32_t s = fb + q->arg;                                              \
    /* the result goes into a new slot on top, or into a local below it */     \
    constexpr bool pushes = (decl) || !(store);                                  \
    const uint32_t d = (store) ? fb + q[4].arg : sp;                             \
    if (pushes) {                                                                \
      /* (a declaration's local is below the slot it makes: see fused_at) */    \
      if (UNLIKELY(d != sp || (!(decl) && s >= sp) || sp >= m->stack.capacity))  \
        PLAIN();                                                                 \
    } else if (UNLIKELY(d >= sp || ST[d] == QV_OBJECT)) {                        \
      PLAIN();                                                                   \
    }                                                                            \
    if (UNLIKELY(ST[s] != QV_INT)) PLAIN();                                      \
    const int64_t a = SD[s].i, b = (int64_t)second_word(q + 1);                  \
    SD[d].u = (uint64_t)(expr);                                                  \
    ST[d] = QV_INT;                                                              \
    if (pushes) SET_SIZE(d + 1);                                                 \
    pc += 4 + ((store) ? 1 : 0) + (decl);                                        \
    NEXT();                                                                      \
  }

  F_LC_DIVIDE(f_lc_div, 0, false, int_quotient(a, b))
  F_LC_DIVIDE(f_lc_mod, 0, false, int_remainder(a, b))
  F_LC_DIVIDE(f_lc_div_st, 0, true, int_quotient(a, b))
  F_LC_DIVIDE(f_lc_mod_st, 0, true, int_remainder(a, b))
  F_LC_DIVIDE(f_decl_lc_div, 1, true, int_quotient(a, b))
  F_LC_DIVIDE(f_decl_lc_mod, 1, true, int_remainder(a, b))

// An operator on the two values on top of the stack and store_lvar d: two
// ints (two floats for add, sub and mul) into a local below them that holds
// no object; `ok` tells which int operands the rule covers here (the
// divisor).
#define F_ARITH_ST(label, ok, int_expr, float_ok, float_expr)                    \
  label : {                                                                      \
    const uint32_t size = sp;                                                    \
    const uint32_t s = size - 2, d = fb + pc[1].arg;                             \
    /* (d below both values, which are then there) */                            \
    if (UNLIKELY(d + 2 >= size || ST[d] == QV_OBJECT)) PLAIN();                  \
    const uint32_t ta = ST[s], tb = ST[s + 1];                                   \
    if (LIKELY(ta == QV_INT && tb == QV_INT)) {                                  \
      const int64_t a = SD[s].i, b = SD[s + 1].i;                                \
      if (UNLIKELY(!(ok))) PLAIN();                                              \
      SD[d].u = (int_expr);                                                      \
      ST[d] = QV_INT;                                                            \
    } else if ((float_ok) && ta == QV_FLOAT && tb == QV_FLOAT) {                 \
      const double a = SD[s].f, b = SD[s + 1].f;                                 \
      SD[d].f = (float_expr);                                                    \
      ST[d] = QV_FLOAT;                                                          \
    } else {                                                                     \
      PLAIN();                                                                   \
    }                                                                            \
    SET_SIZE(s);                                                                 \
    pc += 2;                                                                     \
    NEXT();                                                                      \
  }

  F_ARITH_ST(f_add_st, true, (uint64_t)a + (uint64_t)b, true, a + b)
  F_ARITH_ST(f_sub_st, true, (uint64_t)a - (uint64_t)b, true, a - b)
  F_ARITH_ST(f_mul_st, true, (uint64_t)a * (uint64_t)b, true, a * b)
  F_ARITH_ST(f_div_st, b != 0 && b != -1, (uint64_t)int_quotient(a, b), false, ((void)a, (void)b, 0.0))
  F_ARITH_ST(f_mod_st, b != 0 && b != -1, (uint64_t)int_remainder(a, b), false, ((void)a, (void)b, 0.0))

// A counter statement: an int local stepped, its value popped again (pop 1,
// as the table was made for); with a jmp after it (the step of a counted
// for), the jump too.
#define F_STEP_POP(label, delta, then_jump)                                      \
  label : {                                                                      \
    uint32_t s = fb + pc->arg;                                                   \
    if (UNLIKELY(ST[s] != QV_INT || ((then_jump) && stop_set(stop)))) PLAIN();   \
    SD[s].u += (uint64_t)(int64_t)(delta);                                       \
    pc = (then_jump) ? ops + pc[2].arg : pc + 2;                                 \
    NEXT();                                                                      \
  }

  F_STEP_POP(f_inc_pop, 1, false)
  F_STEP_POP(f_dec_pop, -1, false)
  F_STEP_POP(f_inc_pop_jmp, 1, true)
  F_STEP_POP(f_dec_pop_jmp, -1, true)

// pop n (one or two values, the locals of a loop's body, above the stepped
// local: objects among them go at pop_step_objects), then an int local
// stepped up, pop 1 and the jmp back.
f_pop_inc_pop_jmp : {
  const uint32_t size = sp, n = pc->arg, s = fb + pc[1].arg;
  if (UNLIKELY(s + n >= size || ST[size - 1] == QV_OBJECT || (n == 2 && ST[size - 2] == QV_OBJECT)))
    goto pop_step_objects;
  if (UNLIKELY(ST[s] != QV_INT || stop_set(stop))) PLAIN();
  SET_SIZE(size - n);
  SD[s].u += 1;
  pc = ops + pc[3].arg;
  NEXT();
}

  POP_STEP_OBJECTS(pop_step_objects)

// The step of a loop (an int local stepped, pop 1), its jump back and the
// loop's condition there, which tests the stepped local: l c <eq..ge>
// pop_jof with an int constant, or l l ... (fused_at and loop_steps_checked
// made sure of those operands when the table was made). With `popped`, a
// pop of one or two values before the step (the locals of the loop's body,
// above the stepped local: objects among them go at pop_step_objects).
#define F_STEP_LOOP(label, delta, operand_b, cond_words, expr) \
  F_STEP_LOOP_AFTER(label, 0, delta, operand_b, cond_words, expr)
#define F_STEP_LOOP_AFTER(label, popped, delta, operand_b, cond_words, expr)     \
  label : {                                                                      \
    const uint32_t base = fb;                                                    \
    const qv_program_op_t *const q = pc + (popped);                              \
    const uint32_t s = base + q->arg;                                            \
    if (popped) {                                                                \
      const uint32_t size = sp, n = pc->arg;                                     \
      if (UNLIKELY(s + n >= size || ST[size - 1] == QV_OBJECT ||                 \
                   (n == 2 && ST[size - 2] == QV_OBJECT)))                       \
        goto pop_step_objects;                                                   \
    }                                                                            \
    if (UNLIKELY(ST[s] != QV_INT || stop_set(stop))) PLAIN();                    \
    if (popped) SET_SIZE(sp - pc->arg);                                          \
    const int64_t a = (int64_t)(SD[s].u + (uint64_t)(int64_t)(delta));           \
    SD[s].i = a;                                                                 \
    pc = ops + q[2].arg;                                                         \
    int64_t b;                                                                   \
    operand_b;                                                                   \
    pc = (expr) ? pc + (cond_words) : ops + pc[(cond_words) - 1].arg;            \
    NEXT();                                                                      \
  }
#define F_LOOP_LC(label, delta, expr) F_STEP_LOOP(label, delta, b = (int64_t)second_word(pc + 1), 5, expr)
#define F_POP_LOOP_LC(label, expr) F_STEP_LOOP_AFTER(label, 1, 1, b = (int64_t)second_word(pc + 1), 5, expr)
#define F_LOOP_LL(label, delta, expr)                                            \
  F_STEP_LOOP(label, delta, const uint32_t t = base + pc[1].arg; if (UNLIKELY(ST[t] != QV_INT)) NEXT(); \
              b = SD[t].i, 4, expr)
  F_LOOP_LC(f_inc_lc_eq, 1, a == b)
  F_LOOP_LC(f_inc_lc_ne, 1, a != b)
  F_LOOP_LC(f_inc_lc_lt, 1, a < b)
  F_LOOP_LC(f_inc_lc_le, 1, a <= b)
  F_LOOP_LC(f_inc_lc_gt, 1, a > b)
  F_LOOP_LC(f_inc_lc_ge, 1, a >= b)
  F_LOOP_LL(f_inc_ll_eq, 1, a == b)
  F_LOOP_LL(f_inc_ll_ne, 1, a != b)
  F_LOOP_LL(f_inc_ll_lt, 1, a < b)
  F_LOOP_LL(f_inc_ll_le, 1, a <= b)
  F_LOOP_LL(f_inc_ll_gt, 1, a > b)
  F_LOOP_LL(f_inc_ll_ge, 1, a >= b)
  F_LOOP_LC(f_dec_lc_eq, -1, a == b)
  F_LOOP_LC(f_dec_lc_ne, -1, a != b)
  F_LOOP_LC(f_dec_lc_lt, -1, a < b)
  F_LOOP_LC(f_dec_lc_le, -1, a <= b)
  F_LOOP_LC(f_dec_lc_gt, -1, a > b)
  F_LOOP_LC(f_dec_lc_ge, -1, a >= b)
  F_LOOP_LL(f_dec_ll_eq, -1, a == b)
  F_LOOP_LL(f_dec_ll_ne, -1, a != b)
  F_LOOP_LL(f_dec_ll_lt, -1, a < b)
  F_LOOP_LL(f_dec_ll_le, -1, a <= b)
  F_LOOP_LL(f_dec_ll_gt, -1, a > b)
  F_LOOP_LL(f_dec_ll_ge, -1, a >= b)
  F_POP_LOOP_LC(f_pop_inc_lc_eq, a == b)
  F_POP_LOOP_LC(f_pop_inc_lc_ne, a != b)
  F_POP_LOOP_LC(f_pop_inc_lc_lt, a < b)
  F_POP_LOOP_LC(f_pop_inc_lc_le, a <= b)
  F_POP_LOOP_LC(f_pop_inc_lc_gt, a > b)
  F_POP_LOOP_LC(f_pop_inc_lc_ge, a >= b)

// Arithmetic loop steps and their conditions (machine/op_loop_steps.h).
  F_ARITH_LOOP(f_ll_add_loop_lc, true, false, false)
  F_ARITH_LOOP(f_ll_sub_loop_lc, true, true, false)
  F_ARITH_LOOP(f_ll_add_loop_ll, true, false, true)
  F_ARITH_LOOP(f_ll_sub_loop_ll, true, true, true)
  F_ARITH_LOOP(f_lc_add_loop_lc, false, false, false)
  F_ARITH_LOOP(f_lc_sub_loop_lc, false, true, false)
  F_ARITH_LOOP(f_lc_add_loop_ll, false, false, true)
  F_ARITH_LOOP(f_lc_sub_loop_ll, false, true, true)

  LOOP_TEST(loop_lc_eq, false, a == b)
  LOOP_TEST(loop_lc_ne, false, a != b)
  LOOP_TEST(loop_lc_lt, false, a < b)
  LOOP_TEST(loop_lc_le, false, a <= b)
  LOOP_TEST(loop_lc_gt, false, a > b)
  LOOP_TEST(loop_lc_ge, false, a >= b)
  LOOP_TEST(loop_ll_eq, true, a == b)
  LOOP_TEST(loop_ll_ne, true, a != b)
  LOOP_TEST(loop_ll_lt, true, a < b)
  LOOP_TEST(loop_ll_le, true, a <= b)
  LOOP_TEST(loop_ll_gt, true, a > b)
  LOOP_TEST(loop_ll_ge, true, a >= b)

// Two ints with a divisor other than 0 and -1 are divided here; the rest
// (floats, the errors) goes through the operator rules.
#define INT_DIVIDE(label, opcode, expr)                                  \
  label : {                                                              \
    uint32_t s = sp - 2;                                                 \
    if (ST[s] == QV_INT && ST[s + 1] == QV_INT && SD[s + 1].i != 0 &&    \
        SD[s + 1].i != -1) {                                             \
      int64_t a = SD[s].i, b = SD[s + 1].i;                              \
      SD[s].u = (uint64_t)(expr);                                        \
      SET_SIZE(s + 1);                                                   \
    } else if ((opcode) == QV_OP_DIV && (ST[s] == QV_FLOAT || ST[s + 1] == QV_FLOAT) && \
               (ST[s] == QV_FLOAT || ST[s] == QV_INT) &&                 \
               (ST[s + 1] == QV_FLOAT || ST[s + 1] == QV_INT) && SD[s + 1].u != 0) { \
      /* a float with a float or an int (the int as a float), the divisor  \
         not 0 or +0.0 (which the operator refuses) */                   \
      const double a = ST[s] == QV_INT ? (double)SD[s].i : SD[s].f;      \
      const double b = ST[s + 1] == QV_INT ? (double)SD[s + 1].i : SD[s + 1].f; \
      SD[s].f = a / b;                                                   \
      ST[s] = QV_FLOAT;                                                  \
      SET_SIZE(s + 1);                                                   \
    } else {                                                             \
      RUN_OR_RAISE(qv_op__binary(m, opcode));                            \
    }                                                                    \
    pc++;                                                                \
    NEXT();                                                              \
  }

  INT_DIVIDE(op_div, QV_OP_DIV, int_quotient(a, b))
  INT_DIVIDE(op_mod, QV_OP_MOD, int_remainder(a, b))

// Two bools are joined here; anything else goes through the operator rules.
#define LOGIC(label, expr)                                                          \
  label : {                                                                         \
    const uint32_t size = sp;                                                       \
    if (LIKELY(size >= 2 && ST[size - 2] == QV_BOOL && ST[size - 1] == QV_BOOL)) {  \
      const bool x = (uint8_t)SD[size - 2].u != 0, y = (uint8_t)SD[size - 1].u != 0; \
      SD[size - 2].u = (expr) ? 1u : 0u;                                            \
      SET_SIZE(size - 1);                                                           \
    } else {                                                                        \
      RUN_OR_RAISE(qv_op__binary(m, pc->opcode));                                   \
    }                                                                               \
    pc++;                                                                           \
    NEXT();                                                                         \
  }

  LOGIC(op_and, x && y)
  LOGIC(op_or, x || y)

op_pow : {
  // Two numbers: their power as a float here; anything else through the
  // operator's own rules.
  const uint32_t s = sp - 2;
  const uint32_t ta = ST[s], tb = ST[s + 1];
  if (LIKELY((ta == QV_FLOAT || ta == QV_INT) && (tb == QV_FLOAT || tb == QV_INT))) {
    const double a = ta == QV_INT ? (double)SD[s].i : SD[s].f;
    const double b = tb == QV_INT ? (double)SD[s + 1].i : SD[s + 1].f;
    SD[s].f = std::pow(a, b);
    ST[s] = QV_FLOAT;
    SET_SIZE(s + 1);
  } else {
    RUN_OR_RAISE(qv_op__pow(m));
  }
  pc++;
  NEXT();
}

op_uminus : {
  // An int or a float negated here; anything else through the operator.
  const uint32_t s = sp - 1;
  const uint32_t t = ST[s];
  if (LIKELY(t == QV_INT))
    SD[s].u = 0 - SD[s].u;
  else if (t == QV_FLOAT)
    SD[s].u ^= 0x8000000000000000ull;
  else
    RUN_OR_RAISE(qv_op__uminus(m));
  pc++;
  NEXT();
}

op_unref:
  switch (qv_op__unref(m)) {
    case QV_UNREF_DONE:
      RESYNC();
      pc++;
      NEXT();
    case QV_UNREF_ERROR:
      RAISE();
    case QV_UNREF_HALT:
      m->frames.cur->pc = pc;
      goto halt;
  }
  RAISE();

op_break:
op_continue:
  qv_op__leave(m, (uint32_t)second_word(pc));
  RESYNC();
  pc = ops + pc->arg;
  NEXT();

op_for_st:
  if (qv_op__for_st == nullptr) goto no_loops;
  RUN_OR_RAISE(qv_op__for_st(m, pc->arg));
  pc++;
  NEXT();

op_for_do:
  if (qv_op__for_do == nullptr) goto no_loops;
  switch (qv_op__for_do(m)) {
    case QV_FOR_DO_NEXT:
      RESYNC();
      pc++;
      NEXT();
    case QV_FOR_DO_DONE:
      RESYNC();
      pc = ops + pc->arg;
      NEXT();
    case QV_FOR_DO_HALT:
      m->frames.cur->pc = pc;
      goto halt;
    default:
      RAISE();
  }

op_break_for_in:
  if (qv_op__break_for_in == nullptr) goto no_loops;
  RUN_OR_RAISE(qv_op__break_for_in(m));
  pc = ops + pc->arg;
  NEXT();

op_continue_for_in:
  if (qv_op__continue_for_in == nullptr) goto no_loops;
  RUN_OR_RAISE(qv_op__continue_for_in(m, (uint32_t)second_word(pc)));
  pc = ops + pc->arg;
  NEXT();

no_loops:
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "for-in loops are not available in this build");
  RAISE();

#if defined(QV_TEST_BUILD)
// The general paths of the ops (see the table made above).
g_binary:
  RUN_OR_RAISE(qv_op__binary(m, pc->opcode));
  pc++;
  NEXT();

g_pow:
  RUN_OR_RAISE(qv_op__binary(m, QV_OP_POW));
  pc++;
  NEXT();

g_uminus:
  RUN_OR_RAISE(qv_op__uminus(m));
  pc++;
  NEXT();

g_not:
  RUN_OR_RAISE(qv_op__not(m));
  pc++;
  NEXT();

g_is:
  qv_op__is(m, pc->arg);
  RESYNC();
  pc++;
  NEXT();

g_cast:
  RUN_OR_RAISE(qv_op__cast(m, pc->arg));
  pc++;
  NEXT();

g_read_nfield:
  RUN_OR_RAISE(qv_op__read_nfield(m, pc->arg, pc->opcode == QV_OP_PUSH_NFIELD));
  pc++;
  NEXT();

g_store_nfield:
  RUN_OR_RAISE(qv_op__store_nfield(m, pc->arg));
  pc++;
  NEXT();

g_store_ofield:
  RUN_OR_RAISE(qv_op__store_ofield(m, pc->arg));
  pc++;
  NEXT();

g_read_offset:
  RUN_OR_RAISE(qv_op__read_offset(m, pc->opcode == QV_OP_READ_OFFSET_PUSH));
  pc++;
  NEXT();

g_store_offset:
  RUN_OR_RAISE(qv_op__store_offset(m));
  pc++;
  NEXT();

g_step_lvar : {
  const uint32_t op = pc->opcode;
  RUN_OR_RAISE(qv_op__step_lvar(m, pc->arg, op == QV_OP_INC_LOAD_LVAR || op == QV_OP_LOAD_INC_LVAR ? 1 : -1,
                                op == QV_OP_LOAD_INC_LVAR || op == QV_OP_LOAD_DEC_LVAR));
  pc++;
  NEXT();
}

g_load_mvar:
  RUN_OR_RAISE(qv_op__load_mvar(m, pc->arg));
  pc++;
  NEXT();

g_store_mvar:
  RUN_OR_RAISE(qv_op__store_mvar(m, pc->arg));
  pc++;
  NEXT();

g_pop:
  qv_vm__drop_to(m, pc->arg > sp ? 0 : sp - pc->arg);
  RESYNC();
  pc++;
  NEXT();

g_call_fn:
  if (!qv_op__call_fn(m, pc->arg, pc)) RAISE();
  goto enter;

g_ret:
  RUN_OR_RAISE(qv_op__ret(m));
  goto frame_end;
#endif

halt:
  // A block of the store could not be had. The run ends with an error that
  // no try catches; the blocks a dereference still pins are given back.
  if (m->unref_state == 3) qv_vm__cursor_pop(m);
  m->unref_state = 0;
  m->halted = 1;
  goto raise;

raise:
  // The error path: a pending try's catch entry, unless the error is one
  // that always escapes.
  if (m->halted != 0 && m->error_code == QV_ERROR_NONE) m->error_code = QV_ERROR_WRONG_NULL;
  if (m->halted == 0 && m->try_pc != 0 && m->error_code != QV_ERROR_TIMEOUT &&
      m->error_code != QV_ERROR_INTERRUPTED && is_catch_entry(prog, m->try_pc)) {
    pc = ops + m->try_pc;
    RESYNC();
    NEXT();
  }
  goto escape;

escape : {
  // The values go first: what they held is there again for the Error. The
  // frames stay in place.
  qv_vm__drop_to(m, 0);
  qv_vm__loops_pop_to(m, 0);
  while (m->cursors.cur >= m->cursors.items) qv_vm__cursor_pop(m);
  m->unref_state = 0;
  // A thrown value goes into the Error; any other result is given up.
  if (m->error_code != QV_ERROR_THROW) {
    qv_vm__release(m, m->result, m->result_type);
    m->result = 0;
    m->result_type = QV_NULL;
  }
  qv_core_error_t *e = qv_core_error__create_for_failure(m);
  m->error_msg.size = 0;
  if (m->error_code == QV_ERROR_THROW && e != nullptr) {
    e->value = m->result;
    e->value_tag = m->result_type;
  } else {
    qv_vm__release(m, m->result, m->result_type);
  }
  m->result = reinterpret_cast<uint64_t>(e);
  m->result_type = e != nullptr ? QV_OBJECT : QV_NULL;
  goto end_run;
}

end_run:
  if (m->stack.size != 0) printf("remaining %u\n", m->stack.size);
  return;

#undef to_methods
#undef to_calls
#undef NEXT
#undef CODE_OF
#undef SET_CODE
#undef RAISE
#undef OOM
#undef TOP
#undef RET_FAST_OK
#undef SD
#undef ST
#undef RESYNC
#undef RUN_OR_RAISE
#undef SET_SIZE
#undef PUSH
#undef INT_COMPARE
#undef ARITH
#undef STEP_LVAR
#undef PLAIN
#undef LIKELY
#undef UNLIKELY
#undef F_LC_CMP_J
#undef JUMP_IF
#undef JUMP_PAIR
#undef CMP_SIX
#undef F_TOP_PAIR
#undef F_TOP_PAIRS
#undef F_LL_CMP_J
#undef F_LL_ARITH_ST
#undef F_LC_ARITH_ST
#undef F_LL_ARITH
#undef F_LC_ARITH
#undef PUSH_LEAD_LOCAL
#undef F_LC_DIVIDE
#undef F_ARITH_ST
#undef F_RIGHT_OP
#undef F_RIGHT_OPS
#undef F_RIGHT_ARITH_ST
#undef F_STEP_POP
#undef F_STEP_LOOP
#undef F_STEP_LOOP_AFTER
#undef F_POP_LOOP_LC
#undef F_LOOP_LC
#undef F_LOOP_LL
#undef F_CALL
#undef F_CALL_ARRAY
#undef SPECIALIZE_ARRAY_SITE
#undef PLACE_CALL_VALUE
#undef PUSH_CALL_VALUE
#undef OPERAND
#undef OPERAND_WORDS
#undef ARRAY_RECEIVER
#undef F_ARRAY_OP
#undef F_DECL_ARRAY_GET
#undef F_MET_ARRAY
#undef MET_DIRECT
#undef PUSH_CALLEE
#undef CALLEE_FRAME
}
