// Opcodes that move values between the stack and module variables, object
// fields and Array elements, step local counters, and build interpolated
// strings, arrays and objects. The trivial ones (push, pop, constants,
// locals) live in the dispatch loop itself.
#include <cstring>

#include "foundation/general_paths.h"
#include "foundation/object_fields.h"
#include "machine/interpreter.h"
#include "machine/op_mvars.h"
#include "qv/array.h"
#include "qv/block.h"
#include "qv/render.h"
#include "qv/string.h"

namespace {

inline qv_slot_t *slot(qv_machine_t *m, uint32_t depth) { return &m->stack.data[m->stack.size - depth]; }
inline qv_type_t &tag_at(qv_machine_t *m, uint32_t depth) { return m->stack.types[m->stack.size - depth]; }

// The module variable ops (load_mvar, store_mvar) remember, per op, the
// type of the root object they saw last and, when their variable is
// declared of a scalar kind (qv_object__is_scalar_tag), where its presence
// bit is: (type << 32) | (bit's byte << 16) | (bit's mask << 8) | tag, one
// word, so that a run on another thread never sees the type of one entry
// with the place of another. The byte is counted from the start of the
// object; a variable that is not nullable has mask 0 (and byte 0). The
// variable's index is the op's argument. A variable of another kind (any,
// a reference, an enum), one past the type's fields or one whose bit lies
// beyond the reach of the entry is remembered with tag 0.
__attribute__((noinline)) uint32_t mvar_entry_miss(const qv_machine_t *m, uint64_t *remembered,
                                                   const qv_object_t *root, uint32_t index) {
  const qv_program_type_t *t = &m->program->types.data[root->type];
  uint32_t entry = 0;
  if (index < t->fields.table.size) {
    const qv_program_field_t *f = &t->fields.table.data[index];
    const uint64_t at = sizeof(qv_object_t) + (uint64_t)t->bitmap_offset + f->null_index / 8;
    if (qv_object__is_scalar_tag((qv_type_t)f->tag) && (!f->nullable || at < (1u << 16)))
      entry = (f->nullable ? ((uint32_t)at << 16) | ((1u << (f->null_index % 8)) << 8) : 0) | f->tag;
  }
  __atomic_store_n(remembered, ((uint64_t)root->type << 32) | entry, __ATOMIC_RELAXED);
  return entry;
}

// The read of a variable of a scalar kind by its entry: its word, or null.
inline void mvar_push_scalar(qv_machine_t *m, const qv_object_t *root, uint32_t index, uint32_t e, uint32_t top) {
  const bool present = qv_op_mvars__present(root, e) != 0;
  m->stack.data[top].u = present ? qv_object__values(root)[index] : 0;
  m->stack.types[top] = present ? (qv_type_t)(uint8_t)e : (qv_type_t)QV_NULL;
  m->stack.size = top + 1;
}

// The entry of a module variable op for `root`: the op's remembered one, or
// one made now.
inline uint32_t mvar_entry(const qv_machine_t *m, uint64_t *remembered, const qv_object_t *root, uint32_t index) {
  const uint64_t kept = __atomic_load_n(remembered, __ATOMIC_RELAXED);
  return (uint32_t)(kept >> 32) == root->type ? (uint32_t)kept : mvar_entry_miss(m, remembered, root, index);
}

// The read of module variable `index` of the open root onto the top of the
// stack, by the variable's field: false (nothing done) with no root or a
// full stack.
bool load_mvar_read(qv_machine_t *m, uint32_t index) {
  const qv_object_t *const root = m->root;
  const uint32_t top = m->stack.size;
  if (root == nullptr || top >= m->stack.capacity) return false;
  qv_type_t tag = QV_NULL;
  const uint64_t v = qv_object__read_at(&m->program->types.data[root->type], root, index, &tag);
  qv_vm__retain(v, tag);
  m->stack.data[top].u = v;
  m->stack.types[top] = tag;
  m->stack.size = top + 1;
  return true;
}

// The store of the scalar on top of the stack into module variable `index`
// by the variable's field, when it is of the variable's own declared kind
// in a call that may write: false (nothing done) otherwise.
bool store_mvar_by_field(qv_machine_t *m, uint32_t index) {
  qv_object_t *const root = m->root;
  const uint32_t size = m->stack.size;
  if (root == nullptr || size == 0 || m->mode != QV_MODE_WRITE || qv_object__owned_by_program(root)) return false;
  const qv_type_t tag = m->stack.types[size - 1];
  const qv_program_type_t *const type = &m->program->types.data[root->type];
  if (!qv_object__is_scalar_tag(tag) || index >= type->fields.table.size ||
      !qv_object__set_scalar_of_kind(type, root, index, m->stack.data[size - 1].u, tag))
    return false;
  m->stack.size = size - 1;
  return true;
}

// qv_op__load_mvar_quick past the op's entry: the entry made anew for a
// root of another type, a variable of another kind read by its field.
__attribute__((noinline)) bool load_mvar_other(qv_machine_t *m, uint32_t index, uint64_t *remembered) {
  const uint32_t e = mvar_entry(m, remembered, m->root, index);
  if (e == 0) return load_mvar_read(m, index);
  mvar_push_scalar(m, m->root, index, e, m->stack.size);
  return true;
}

// qv_op__store_mvar_scalar past the op's entry (as for load_mvar_other).
__attribute__((noinline)) bool store_mvar_other(qv_machine_t *m, uint32_t index, uint64_t *remembered) {
  qv_object_t *const root = m->root;
  const uint32_t size = m->stack.size;
  if (qv_object__owned_by_program(root)) return false;
  const uint32_t e = mvar_entry(m, remembered, root, index);
  if (e == 0 || m->stack.types[size - 1] != (uint8_t)e) return false;
  qv_op_mvars__store(root, index, e, m->stack.data[size - 1].u);
  m->stack.size = size - 1;
  return true;
}

}  // namespace

bool qv_op__load_mvar_quick(qv_machine_t *m, uint32_t index, uint64_t *remembered) {
  const qv_object_t *const root = m->root;
  if (root == nullptr) return false;
  const uint64_t kept = __atomic_load_n(remembered, __ATOMIC_RELAXED);
  const uint32_t top = m->stack.size;
  if (__builtin_expect((uint32_t)(kept >> 32) != root->type || (uint8_t)kept == 0 || top >= m->stack.capacity, 0)) {
    if (top >= m->stack.capacity) return false;
    return load_mvar_other(m, index, remembered);
  }
  // The word and the tag, or 0 and null (without a branch: the word is
  // read either way).
  const uint32_t e = (uint32_t)kept;
  const uint64_t keep = qv_op_mvars__present(root, e);
  m->stack.data[top].u = qv_object__values(root)[index] & keep;
  m->stack.types[top] = (qv_type_t)((uint8_t)e & (uint8_t)keep);
  m->stack.size = top + 1;
  return true;
}

bool qv_op__store_mvar_scalar(qv_machine_t *m, uint32_t index, uint64_t *remembered) {
  qv_object_t *const root = m->root;
  const uint32_t size = m->stack.size;
  if (root == nullptr || size == 0 || m->mode != QV_MODE_WRITE) return false;
  const uint64_t kept = __atomic_load_n(remembered, __ATOMIC_RELAXED);
  // (A root of a block, the common case, is no program constant: its
  // block's id is never 0.)
  if (__builtin_expect((uint32_t)(kept >> 32) == root->type && (uint8_t)kept != 0 &&
                           m->stack.types[size - 1] == (uint8_t)kept && root->owner != nullptr &&
                           qv_object__owner_prefix(root)->id != 0,
                       1)) {
    qv_op_mvars__store(root, index, (uint32_t)kept, m->stack.data[size - 1].u);
    m->stack.size = size - 1;
    return true;
  }
  return store_mvar_other(m, index, remembered);
}

bool qv_op__load_mvar(qv_machine_t *m, uint32_t index) {
  if (m->root == nullptr) {
    // A store left for its first use opens now.
    if (!qv_machine__need_store(m)) return false;
    if (m->root == nullptr) {
      qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "module variables are not available outside a started call");
      return false;
    }
  }
  if (load_mvar_read(m, index)) return true;
  // The stack is full: it grows.
  qv_type_t tag = QV_NULL;
  const uint64_t v = qv_object__read_at(&m->program->types.data[m->root->type], m->root, index, &tag);
  qv_vm__retain(v, tag);
  if (!qv_vm__push(m, v, tag)) {
    qv_vm__release(m, v, tag);
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  return true;
}

bool qv_op__store_mvar(qv_machine_t *m, uint32_t index) {
  if (m->root == nullptr && !qv_machine__need_store(m)) return false;
  if (!qv_general_paths_on() && store_mvar_by_field(m, index)) return true;
  uint64_t v = slot(m, 1)->u;
  qv_type_t tag = tag_at(m, 1);
  if (m->root != nullptr && m->mode != QV_MODE_WRITE) {
    // A call without @write could not store the change.
    qv_machine__fail_read_only(m, m->frames.data[0].function);
    return false;
  }
  // A scalar over a scalar changes the root's word alone.
  if (m->root != nullptr && qv_object__is_scalar_tag(tag) && !qv_general_paths_on() &&
      qv_object__set_scalar_at(m->root, index, v, tag, m->program)) {
    m->stack.size--;
    return true;
  }
  (void)qv_object__take_store_error();
  if (m->root == nullptr || !qv_object__set_at(m->root, index, v, tag, m)) {
    qv_vm__fail(m, QV_ERROR_ASSIGN_ERROR, "can't assign to var module ");
    if (m->root == nullptr) return false;
    const qv_program_type_t *t = &m->program->types.data[m->root->type];
    if (index < t->fields.table.size) qv_vm__msg_symbol(m, t->fields.table.data[index].name);
    const char *why = qv_object__take_store_error();
    if (why != nullptr) {
      qv_vm__msg(m, ": ");
      qv_vm__msg(m, why);
    } else if (tag == QV_OBJECT && v != 0 && qv_object__owned_by_block(reinterpret_cast<const qv_object_t *>(v))) {
      qv_vm__msg(m, ": ");
      qv_machine__msg_attached(m, v, tag);
    }
    return false;
  }
  // The root took its own reference; the stack's goes.
  m->stack.size--;
  qv_vm__release(m, v, tag);
  return true;
}

bool qv_op__read_nfield(qv_machine_t *m, uint32_t name, bool keep) {
  uint64_t recv = slot(m, 1)->u;
  qv_type_t rtag = tag_at(m, 1);
  if (rtag != QV_OBJECT || recv == 0) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "property ");
    qv_vm__msg_symbol(m, name);
    qv_vm__msg(m, " can not be read on type ");
    qv_vm__msg_type_name(m, recv, rtag);
    return false;
  }
  qv_type_t tag = 0;
  uint64_t v = qv_object__get(reinterpret_cast<qv_object_t *>(recv), name, &tag, m);
  qv_vm__retain(v, tag);
  if (keep) {
    if (!qv_vm__push(m, v, tag)) {
      qv_vm__release(m, v, tag);
      qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return false;
    }
    return true;
  }
  slot(m, 1)->u = v;
  tag_at(m, 1) = tag;
  qv_vm__release(m, recv, QV_OBJECT);
  return true;
}

namespace {

// The stores into a field of the object below the value: by name or by
// index; on refusal the value stays and the message names the field.
__attribute__((noinline)) bool store_field(qv_machine_t *m, uint32_t key, bool by_name, uint32_t index = UINT32_MAX) {
  uint64_t v = slot(m, 1)->u;
  qv_type_t tag = tag_at(m, 1);
  if (m->stack.size < 2) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "set property invalid on type null");
    return false;
  }
  uint64_t recv = slot(m, 2)->u;
  qv_type_t rtag = tag_at(m, 2);
  if (rtag != QV_OBJECT || recv == 0) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "set property invalid on type ");
    qv_vm__msg_type_name(m, recv, rtag);
    return false;
  }
  qv_object_t *obj = reinterpret_cast<qv_object_t *>(recv);
  // A scalar over a scalar in a stored object: the word written, the block
  // marked changed.
  const uint32_t at = !by_name ? key : index;
  if (obj->owner != nullptr && qv_object__is_scalar_tag(tag) && at != UINT32_MAX && !qv_general_paths_on() &&
      qv_object__set_scalar_at(obj, at, v, tag, m->program)) {
    m->stack.size--;
    return true;
  }
  (void)qv_object__take_store_error();
  bool ok = !by_name ? qv_object__set_at(obj, key, v, tag, m)
             : index != UINT32_MAX ? qv_object__set_at(obj, index, v, tag, m)
                                   : qv_object__set(obj, key, v, tag, m);
  if (!ok) {
    if (const char *why = qv_object__take_store_error()) {
      // The value itself is not rendered: it may be what cannot be (a
      // value too deep, or one that holds itself).
      qv_vm__fail(m, QV_ERROR_ASSIGN_ERROR, "can't store the value");
      if (by_name) {
        qv_vm__msg(m, " in property ");
        qv_vm__msg_symbol(m, key);
      } else {
        qv_vm__msg(m, " at offset ");
        qv_vm__msg_u64(m, key);
      }
      qv_vm__msg(m, ": ");
      qv_vm__msg(m, why);
      return false;
    }
    qv_vm__fail(m, QV_ERROR_ASSIGN_ERROR, "can't assign ");
    qv_vm__msg_value(m, v, tag);
    qv_vm__msg(m, " to ");
    qv_vm__msg_object(m, obj);
    if (by_name) {
      qv_vm__msg(m, " and property ");
      qv_vm__msg_symbol(m, key);
    } else {
      qv_vm__msg(m, " and offset ");
      qv_vm__msg_u64(m, key);
    }
    return false;
  }
  m->stack.size--;
  qv_vm__release(m, v, tag);
  return true;
}

// The index of read_offset: an int, or an enum value's index. False with the
// error set for any other tag.
bool offset_index(qv_machine_t *m, uint64_t idx, qv_type_t itag, int64_t *out) {
  if (itag == QV_INT) {
    *out = (int64_t)idx;
    return true;
  }
  if (itag == QV_ENUM) {
    *out = (int64_t)(idx >> 32);
    return true;
  }
  qv_vm__fail(m, QV_ERROR_WRONG_NUMERIC, "type ");
  qv_vm__msg_type_name(m, idx, itag);
  qv_vm__msg(m, " is not a valid offset");
  return false;
}

// A value that field `index` takes, stored into an object of the heap on the
// stack below it: the reference of the value's slot moves into the field
// and the old value's is given back. False, with nothing changed, for any
// other store (which goes through the object's rules).
bool move_into_heap_object(qv_machine_t *m, uint32_t index) {
  if (qv_general_paths_on()) return false;
  const uint32_t size = m->stack.size;
  if (size < 2 || m->stack.types[size - 2] != QV_OBJECT || m->stack.data[size - 2].u == 0) return false;
  qv_object_t *obj = reinterpret_cast<qv_object_t *>(m->stack.data[size - 2].u);
  if (obj->owner != nullptr || index >= m->program->types.data[obj->type].fields.table.size) return false;
  uint64_t old;
  uint32_t old_tag;
  if (!qv_object__move_into_heap_field(m->program, obj, index, m->stack.data[size - 1].u, m->stack.types[size - 1],
                                       &old, &old_tag))
    return false;
  m->stack.size = size - 1;
  qv_vm__release(m, old, old_tag);
  return true;
}

}  // namespace

bool qv_op__store_nfield(qv_machine_t *m, uint32_t name) { return store_field(m, name, true); }

bool qv_op__store_nfield_at(qv_machine_t *m, uint32_t name, uint32_t index) {
  return move_into_heap_object(m, index) || store_field(m, name, true, index);
}

bool qv_op__store_ofield(qv_machine_t *m, uint32_t index) {
  return move_into_heap_object(m, index) || store_field(m, index, false);
}

bool qv_op__read_offset(qv_machine_t *m, bool keep) {
  uint64_t arr = slot(m, 2)->u;
  qv_type_t atag = tag_at(m, 2);
  uint64_t idx = slot(m, 1)->u;
  qv_type_t itag = tag_at(m, 1);
  if (!qv_vm__is_array(arr, atag)) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "offset read is invalid on type ");
    qv_vm__msg_type_name(m, arr, atag);
    return false;
  }
  int64_t i = 0;
  if (!offset_index(m, idx, itag, &i)) return false;
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(arr);
  if (i < 0 || (uint64_t)i >= a->size) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR);
    qv_vm__msg_i64(m, i);
    qv_vm__msg(m, " is out of bounds, array size is ");
    qv_vm__msg_u64(m, a->size);
    return false;
  }
  uint64_t v = a->cells[i].payload;
  uint32_t tag = a->cells[i].tag;
  qv_vm__retain(v, tag);
  if (keep) {
    if (!qv_vm__push(m, v, tag)) {
      qv_vm__release(m, v, tag);
      qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return false;
    }
    return true;
  }
  // The element replaces container and index (the index is not an object).
  m->stack.size -= 1;
  slot(m, 1)->u = v;
  tag_at(m, 1) = (qv_type_t)tag;
  qv_vm__release(m, arr, QV_OBJECT);
  return true;
}

bool qv_op__store_offset(qv_machine_t *m) {
  uint64_t arr = slot(m, 3)->u;
  qv_type_t atag = tag_at(m, 3);
  uint64_t idx = slot(m, 2)->u;
  qv_type_t itag = tag_at(m, 2);
  uint64_t v = slot(m, 1)->u;
  qv_type_t tag = tag_at(m, 1);
  if (itag != QV_INT) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "type ");
    qv_vm__msg_type_name(m, idx, itag);
    qv_vm__msg(m, " is not a valid offset");
    return false;
  }
  if (!qv_vm__is_array(arr, atag)) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "offset write is invalid on type ");
    qv_vm__msg_type_name(m, arr, atag);
    return false;
  }
  // A negative index or one beyond the u32 range is refused here, before
  // it could wrap into a huge element position.
  int64_t i = (int64_t)idx;
  (void)qv_object__take_store_error();
  bool ok = i >= 0 && i <= (int64_t)UINT32_MAX &&
            qv_core_array__set_slot(reinterpret_cast<qv_object_t *>(arr), (uint32_t)i, v, tag, m);
  if (!ok) {
    if (const char *why = qv_object__take_store_error()) {
      qv_vm__fail(m, QV_ERROR_ASSIGN_ERROR, "can't store the value at index ");
      qv_vm__msg_i64(m, i);
      qv_vm__msg(m, ": ");
      qv_vm__msg(m, why);
      return false;
    }
    qv_vm__fail(m, QV_ERROR_ASSIGN_ERROR, "can't assign ");
    qv_vm__msg_value(m, v, tag);
    qv_vm__msg(m, " to ");
    qv_vm__msg_object(m, reinterpret_cast<const qv_object_t *>(arr));
    qv_vm__msg(m, " on off ");
    qv_vm__msg_i64(m, i);
    if (tag == QV_OBJECT && v != 0 && qv_object__owned_by_block(reinterpret_cast<const qv_object_t *>(v))) {
      qv_vm__msg(m, ": ");
      qv_machine__msg_attached(m, v, tag);
    }
    return false;
  }
  m->stack.size -= 2;
  qv_vm__release(m, v, tag);
  return true;
}

bool qv_op__step_lvar(qv_machine_t *m, uint32_t local, int delta, bool post) {
  uint32_t s = m->frames.cur->base + local;
  qv_slot_t *p = &m->stack.data[s];
  qv_type_t tag = m->stack.types[s];
  uint64_t old = p->u;
  switch (tag) {
    case QV_INT:
    case QV_TIME:
    case QV_DURATION:
      p->u = old + (uint64_t)(int64_t)delta;
      break;
    case QV_FLOAT:
      p->f = p->f + (double)delta;
      break;
    default:
      qv_vm__fail(m, QV_ERROR_WRONG_NUMERIC, delta > 0 ? "operator ++ can't take " : "operator -- can't take ");
      qv_vm__msg_type_name(m, old, tag);
      return false;
  }
  uint64_t pushed = post ? old : p->u;
  if (!qv_vm__push(m, pushed, tag)) {
    m->stack.data[s].u = old;
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  return true;
}

namespace {

bool frag_buffer(qv_machine_t *m, uint32_t buffer) {
  if (buffer < QV_MACHINE_FRAGS) return true;
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "text buffer ");
  qv_vm__msg_u64(m, buffer);
  qv_vm__msg(m, " does not exist");
  return false;
}

// Room for `n` more bytes in a template's text. A template whose String
// would pass the limit, or whose text cannot grow, fails; its text and the
// memory it took are given up.
inline bool room_in_text(qv_machine_t *m, qv_buffer_t *b, uint64_t n) {
  if ((uint64_t)b->size + n + 1 < b->capacity || qv_buffer__try_prepare(b, n)) return true;
  bool too_long = (uint64_t)b->size + n + 3 > QV_STRING_MAX_LENGTH;
  qv_free_tls(b->data, b->capacity);
  *b = qv_buffer_t{};
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, too_long ? qv_core_string__too_long : "out of memory");
  return false;
}

}  // namespace

bool qv_op__store_frag(qv_machine_t *m, uint32_t buffer, uint64_t word) {
  if (!frag_buffer(m, buffer)) return false;
  uint32_t offset = (uint32_t)word;
  uint32_t length = (uint32_t)(word >> 32);
  const qv_buffer_t *frags = &m->program->fragments;
  if ((uint64_t)offset + length > frags->size) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "string fragment out of range");
    return false;
  }
  if (!room_in_text(m, &m->frags[buffer], length)) return false;
  qv_buffer__add_str(&m->frags[buffer], frags->data + offset, length);
  return true;
}

bool qv_op__store_str(qv_machine_t *m, uint32_t buffer, uint64_t word) {
  if (!frag_buffer(m, buffer)) return false;
  uint32_t d = (uint32_t)word;
  if (d == 0 || d > m->stack.size) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "string template value out of range");
    return false;
  }
  uint32_t s = m->stack.size - d;
  // A String's length is known; other values but Objects take a few bytes.
  uint64_t v = m->stack.data[s].u;
  uint32_t tag = m->stack.types[s];
  uint64_t length = qv_vm__is_string(v, tag) ? reinterpret_cast<const qv_core_string_t *>(v)->length : 64;
  if (!room_in_text(m, &m->frags[buffer], length)) return false;
  (void)qv_render__take_error();
  qv_buffer__add_custom(&m->frags[buffer], m->stack.data[s].u, m->stack.types[s], '.', 0, m->program);
  if (const char *why = qv_render__take_error()) {
    m->frags[buffer].size = 0;  // the template is given up whole
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, why);
    return false;
  }
  return true;
}

bool qv_op__push_str(qv_machine_t *m, uint32_t buffer) {
  if (!frag_buffer(m, buffer)) return false;
  qv_buffer_t *b = &m->frags[buffer];
  qv_object_t *s = qv_core_string__try_create_from(b->data, b->size);
  b->size = 0;
  if (s == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  if (!qv_vm__push(m, reinterpret_cast<uint64_t>(s), QV_OBJECT)) {
    qv_object__un_mark(s, m);
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  return true;
}

bool qv_op__push_arr(qv_machine_t *m, uint32_t n) {
  if (n > m->stack.size) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "array literal larger than the stack");
    return false;
  }
  const qv_program_t *prog = m->program;
  if (qv_core_Array == 0 || qv_core_Array >= prog->types.size) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "arrays are not available: the core library is not linked");
    return false;
  }
  qv_core_array_t *a = reinterpret_cast<qv_core_array_t *>(qv_core_array__create_with_capacity(n));
  if (a == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  // The values' references move into the cells; the deepest is element 0.
  uint32_t first = m->stack.size - n;
  for (uint32_t i = 0; i < n; i++) {
    a->cells[i].payload = m->stack.data[first + i].u;
    a->cells[i].tag = m->stack.types[first + i];
    a->cells[i].unused = 0;
  }
  a->size = n;
  m->stack.size = first;
  // Room for the Array exists: n values were just dropped, or the push grows.
  if (!qv_vm__push(m, reinterpret_cast<uint64_t>(a), QV_OBJECT)) {
    qv_object__un_mark(&a->header, m);
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  return true;
}

bool qv_op__push_obj(qv_machine_t *m, uint32_t type) {
  const qv_program_t *prog = m->program;
  if (type == 0 || type >= prog->types.size) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "unknown type ");
    qv_vm__msg_u64(m, type);
    return false;
  }
  if (type == qv_core_Error) {
    // Its create hook makes nothing: an Error comes from a failure or from Error::new.
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR,
                "an Error is not made with a literal: throw a value, or make one with Error::new(value)");
    return false;
  }
  qv_object_t *obj = qv_object__create_by_type_id(prog, type);
  if (obj == nullptr) {
    // A type that can be created and was not: its memory could not be had.
    const qv_program_type_t *t = &prog->types.data[type];
    if (!t->is_native || t->header.create != nullptr) {
      qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return false;
    }
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "cannot create an object of type ");
    qv_vm__msg_type_by_id(m, type);
    return false;
  }
  if (!qv_vm__push(m, reinterpret_cast<uint64_t>(obj), QV_OBJECT)) {
    qv_object__un_mark(obj, m);
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  return true;
}
