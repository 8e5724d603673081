// node<T>: one boxed value in a slot of a node slot block. The slots of the
// values of one type are appended to one chain of node slot blocks; the
// machine's meta map holds the id of each chain's current block, keyed by
// the ABI index of the type. Handles arrive from clients too, so every
// handle is checked against its block before its slot is read.
#include <cstring>

#include "collections/collection.h"
#include "foundation/meta_map.h"
#include "machine/slot_kind.h"
#include "qv/array.h"
#include "qv/cache.h"
#include "qv/core_types.h"

namespace {

const char kAttached[] =
    "The object or one of its content is currently attached to another structure. Remove it first.";

// The message of a value refused for the reason `why` of its attach: the
// cause of a value refused for what it holds (a lambda, a type never
// stored, too deep a nesting), else that another structure holds it.
const char *refusal(const char *why) {
  return why == nullptr || strcmp(why, QV_OBJECT_HELD_ELSEWHERE) == 0 ? kAttached : why;
}

// The key of the chain that values of this type go to: the ABI index of
// their type (all ones for a type without one, and for tags without a type).
uint64_t chain_key(const qv_machine_t *m, uint64_t value, uint32_t tag) {
  const qv_program_t *prog = m->program;
  uint32_t type = 0;
  if (tag == QV_OBJECT && value != 0)
    type = reinterpret_cast<const qv_object_t *>(value)->type;
  else if (tag == QV_NULL || tag == QV_ANY || (tag == QV_OBJECT && value == 0))
    type = qv_core_any;
  else if (tag == QV_ENUM)
    type = (uint32_t)value;
  else
    type = qv_core__type_of_tag(tag);
  if (type == 0 || type >= prog->types.size) return 0xffffffffull;
  return (uint64_t)prog->types.data[type].abi_index;
}

// Pins the node slot block of a handle and checks the slot; null with the
// error set.
qv_block_t *node_slot(qv_machine_t *m, uint64_t handle, uint32_t *index) {
  if (!qv_machine_load(m, handle >> 12)) return nullptr;
  qv_block_t *b = m->loaded_block;
  if (b == nullptr) {
    qv_coll__fail(m, QV_ERROR_UNRESOLVED_REF);
    return nullptr;
  }
  *index = (uint32_t)(handle & 0xfff);
  if (!qv_slot__names_node(m, b, *index)) {
    qv_cache__release(m, b);
    qv_coll__fail(m, QV_ERROR_UNRESOLVED_REF, "the node handle names no node");
    return nullptr;
  }
  return b;
}

inline qv_object_t *object_of(uint64_t value, uint32_t tag) {
  return tag == QV_OBJECT && value != 0 ? reinterpret_cast<qv_object_t *>(value) : nullptr;
}

}  // namespace

extern "C" {

void qv_core_node__new(qv_machine_t *m) {
  // The meta map below is the root record's.
  if (!qv_machine__need_store(m)) return;
  const uint64_t value = qv_coll__arg(m, 0);
  uint32_t tag = qv_coll__arg_tag(m, 0);
  if (tag == QV_OBJECT && value == 0) tag = QV_NULL;
  const uint64_t key = chain_key(m, value, tag);
  const uint64_t hash = qv_meta_map__key_hash(key);
  uint64_t current = 0;
  bool known = qv_meta_map__get(&m->meta, key, hash, &current);
  const uint8_t size_class = tag == QV_OBJECT ? 4 : 7;
  qv_block_t *b = nullptr;
  if (known) {
    if (!qv_machine_load(m, current)) return;
    b = m->loaded_block;
    if (b->block_type == QV_BLOCK_TYPE_NONE && b->level == 1 && b->refs == 0) b->block_type = QV_BLOCK_TYPE_NODE_SLOTS;
    if (b->block_type != QV_BLOCK_TYPE_NODE_SLOTS) {
      qv_cache__release(m, b);
      b = nullptr;
    } else if (b->entries >= QV_BLOCK_CAPACITY(b->size_class)) {
      // The chain goes on in a new block of the same class.
      uint8_t cls = b->size_class;
      qv_cache__release(m, b);
      b = qv_cache__new_block(&m->cache, cls, QV_BLOCK_TYPE_NODE_SLOTS, m);
      if (b == nullptr) return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      qv_meta_map__update(&m->meta, key, hash, b->id);
    }
  }
  if (b == nullptr) {
    b = qv_cache__new_block(&m->cache, size_class, QV_BLOCK_TYPE_NODE_SLOTS, m);
    if (b == nullptr) return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    b->flags |= QV_BLOCK_FLAG_ABSOLUTE;
    if (known) {
      qv_meta_map__update(&m->meta, key, hash, b->id);
    } else if (!qv_meta_map__put(&m->meta, key, hash, b->id)) {
      qv_cache__release(m, b);
      return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    }
  }
  m->loaded_block = b;
  if (qv_object_t *o = object_of(value, tag)) {
    if (o->owner == nullptr) {
      if (!qv_block__object_attach(b, o, &m->cursors.items[0])) {
        qv_cache__release(m, b);
        return qv_coll__fail(m, QV_ERROR_ASSIGN_ERROR, refusal(qv_object__take_store_error()));
      }
      b->flags |= QV_BLOCK_FLAG_OBJECTS;
    } else if (qv_object__owned_by_block(o)) {
      qv_cache__release(m, b);
      return qv_coll__fail(m, QV_ERROR_ASSIGN_ERROR, kAttached);
    }
  }
  const uint32_t index = b->entries;
  qv_sbi_entry_t &slot = b->payload[index];
  slot = qv_sbi_entry_t{};
  slot.value = tag == QV_NULL ? 0 : value;
  slot.tag = tag;
  b->flags |= QV_BLOCK_FLAG_DIRTY;
  b->count++;
  qv_machine__set_result(m, b->id << 12 | index, QV_NODE);
  b->entries++;
  qv_cache__release(m, b);
}

void qv_core_node__resolve(qv_machine_t *m) {
  uint32_t index = 0;
  qv_block_t *b = node_slot(m, qv_coll__self(m), &index);
  if (b == nullptr) return;
  qv_coll__result_entry(m, b->payload[index]);
  qv_cache__release(m, b);
}

void qv_core_node__set(qv_machine_t *m) {
  const uint64_t value = qv_coll__arg(m, 0);
  uint32_t tag = qv_coll__arg_tag(m, 0);
  if (tag == QV_OBJECT && value == 0) tag = QV_NULL;
  uint32_t index = 0;
  qv_block_t *b = node_slot(m, qv_coll__self(m), &index);
  if (b == nullptr) return;
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
  if (c == nullptr) {
    qv_cache__release(m, b);
    return qv_coll__fail_no_cursor(m);
  }
  bool accepted = true;
  const char *why = nullptr;
  if (qv_object_t *o = object_of(value, tag)) {
    if (o->owner == nullptr) {
      accepted = qv_block__object_attach(b, o, c);
      if (!accepted) why = qv_object__take_store_error();
      if (accepted) b->flags |= QV_BLOCK_FLAG_OBJECTS;
    } else {
      accepted = !qv_object__owned_by_block(o);
    }
  }
  if (accepted) {
    qv_sbi_entry_t &slot = b->payload[index];
    qv_object_t *old = object_of(slot.value, slot.tag);
    slot.value = tag == QV_NULL ? 0 : value;
    slot.tag = tag;
    b->flags |= QV_BLOCK_FLAG_DIRTY;
    if (old != nullptr) qv_coll__release_stored(m, b, old);
  } else {
    qv_coll__fail(m, QV_ERROR_ASSIGN_ERROR, refusal(why));
  }
  qv_cache__release(m, b);
  qv_coll__result_arg(m, 0);
  qv_sbi_cursor__give(m);
}

// resolve_all runs as three kinds of frames: itself, a walk over the Array
// (its state counter is the element index) and one resolve per element.
void qv_core_node__resolve_all_step(qv_machine_t *m);

void qv_core_node__resolve_all_fill_result(qv_machine_t *m) {
  qv_frame_t *f = m->frames.cur;
  const qv_frame_t *owner = f - 1;
  qv_object_t *array = reinterpret_cast<qv_object_t *>(m->stack.data[owner->base].u);
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(array);
  for (;;) {
    uint64_t i = f->state;
    if (i >= a->size) return;
    const qv_core_array_cell_t &cell = a->cells[i];
    if (cell.tag == QV_NULL) {
      f->state++;
      continue;
    }
    uint64_t handle = cell.payload;
    if (!qv_machine__check_capacity(m)) return;  // the machine's error is set
    qv_frame_t *step = qv_machine__new_frame(m);
    if (step == nullptr) return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    qv_machine__push(m, handle, QV_NODE);
    step->kind = QV_FRAME_NATIVE;
    step->native = qv_core_node__resolve_all_step;
    step->function = 0;
    step->base = m->stack.size - 1;
    return;
  }
}

void qv_core_node__resolve_all_step(qv_machine_t *m) {
  qv_frame_t *f = m->frames.cur;
  if (f->state == 0) {
    qv_frame_t *r = qv_machine__new_frame(m);
    if (r == nullptr) return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    r->kind = QV_FRAME_NATIVE;
    r->native = qv_core_node__resolve;
    r->function = 0;
    r->base = m->stack.size;
    return;
  }
  // The resolved value replaced the handle; the fill frame below counts one
  // past the element it pushed this frame for.
  const qv_frame_t *fill = f - 1;
  const qv_frame_t *owner = f - 2;
  qv_object_t *array = reinterpret_cast<qv_object_t *>(m->stack.data[owner->base].u);
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(array);
  uint64_t index = fill->state - 1;
  uint32_t top = m->stack.size - 1;
  if (index < a->size) qv_core_array__set_slot(array, (uint32_t)index, m->stack.data[top].u, m->stack.types[top], m);
}

void qv_core_node__resolve_all(qv_machine_t *m) {
  qv_frame_t *f = m->frames.cur;
  const uint64_t v = qv_coll__arg(m, 0);
  const uint32_t tag = qv_coll__arg_tag(m, 0);
  if (f->state == 0) {
    if (tag != QV_OBJECT || v == 0 || reinterpret_cast<qv_object_t *>(v)->type != qv_core_Array)
      return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS);
    const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(v);
    for (uint32_t i = 0; i < a->size; i++)
      if (a->cells[i].tag != QV_NODE && a->cells[i].tag != QV_NULL) return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS);
    f->state = 1;
  }
  if (f->state == 1) {
    qv_frame_t *fill = qv_machine__new_frame(m);
    if (fill == nullptr) return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    fill->kind = QV_FRAME_NATIVE;
    fill->native = qv_core_node__resolve_all_fill_result;
    fill->function = 0;
    fill->base = m->stack.size;
    return;
  }
  qv_machine__set_result(m, v, QV_OBJECT);
}

}  // extern "C"
