// Array elements by int index on the interpreter's fast path: the reads of
// read_offset (and of its fused form with two locals) and the cell stores
// of store_offset, in the cases where they come to reading or writing the
// cell. They are inlined into the dispatch loop, so that the common
// element access calls nothing; every other operand, and every error, goes
// through qv_op__read_offset and qv_op__store_offset (op_values.cpp).
#ifndef QV_MACHINE_OP_ELEMENTS_H
#define QV_MACHINE_OP_ELEMENTS_H

#include "machine/interpreter.h"
#include "qv/array.h"
#include "qv/block.h"
#include "qv/object.h"

// Whether value (u, tag) is an Array and (index, itag) an int index within
// its size.
__attribute__((always_inline)) inline bool qv_op_elements__is_element(uint64_t u, uint32_t tag, uint64_t index,
                                                                      uint32_t itag) {
  return tag == QV_OBJECT && itag == QV_INT && u != 0 &&
         reinterpret_cast<const qv_core_array_t *>(u)->header.type == qv_core_Array && qv_core_Array != 0 &&
         index < reinterpret_cast<const qv_core_array_t *>(u)->size;
}

// Element i of Array a, with a reference of its own.
__attribute__((always_inline)) inline void qv_op_elements__read(const qv_core_array_t *a, uint64_t i, uint64_t *v,
                                                                qv_type_t *tag) {
  *v = a->cells[i].payload;
  *tag = (qv_type_t)a->cells[i].tag;
  qv_vm__retain(*v, *tag);
}

// The store of value (v, tag), whose reference the stack holds, into cell
// c of Array a, as qv_op__store_offset would make it, in the cases where
// that comes to writing the cell: into an Array of the heap, a value that
// is no object, null, an object of the heap (its reference moves from the
// stack to the cell) or a constant of the program, over a cell that holds
// no object, a constant or an object of the heap that keeps other
// references (it loses the cell's); into an Array of a stored block, a
// value that is neither an object nor a function over a cell that holds
// no object, the block marked changed. False, with nothing changed, for
// every other store.
__attribute__((always_inline)) inline bool qv_op_elements__store_plain(qv_core_array_t *a, qv_core_array_cell_t *c,
                                                                       uint64_t v, uint32_t tag) {
  const bool old_object = c->tag == QV_OBJECT && c->payload != 0;
  if (__builtin_expect(a->header.owner == nullptr, 1)) {
    if (tag == QV_OBJECT) {
      if (v == 0)
        tag = QV_NULL;
      else if (const qv_object_t *x = reinterpret_cast<const qv_object_t *>(v);
               x->owner != nullptr && !qv_object__owned_by_program(x))
        return false;
    }
    qv_object_t *old = nullptr;
    if (__builtin_expect(old_object, 0)) {
      old = reinterpret_cast<qv_object_t *>(c->payload);
      if (old->owner == nullptr) {
        if (old->refcount <= 1) return false;
      } else if (!qv_object__owned_by_program(old)) {
        return false;
      } else {
        old = nullptr;
      }
    }
    c->payload = v;
    c->tag = tag;
    if (old != nullptr) old->refcount--;
    return true;
  }
  if (tag == QV_OBJECT || tag == QV_FUNCTION || old_object || !qv_object__owned_by_block(&a->header)) return false;
  c->payload = v;
  c->tag = tag;
  a->header.owner->flags |= QV_BLOCK_FLAG_DIRTY;
  return true;
}

#endif
