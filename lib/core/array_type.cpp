// The type hooks of Array: traversal, stored form, creation, release and the
// JSON form.
#include <cstring>

#include "lib/core/native.h"
#include "qv/array.h"
#include "qv/codec.h"
#include "qv/core_natives.h"
#include "qv/memory.h"
#include "qv/render.h"

namespace {

// Walks, stores, reads back, renders and frees an array kept as a record plus a separate block of
// tagged cells. The walks over existing elements stop at size, while the block is released by
// capacity. Loading sizes the record from the stored count and raises size cell by cell, so a load
// that fails midway can release a partly filled array. Finalizing deals with the object elements
// first, then frees the cells, then the record.
inline qv_core_array_t *as_array(qv_object_t *o) { return reinterpret_cast<qv_core_array_t *>(o); }

// The cells go first because their pointer and capacity are read from the record. The byte count
// comes from capacity, not size, since the block may hold unused cells.
void free_record(qv_core_array_t *a) {
  if (a->cells != nullptr) qv_free_tls(a->cells, sizeof(qv_core_array_cell_t) * (uint64_t)a->capacity);
  qv_free_tls(a, sizeof *a);
}

}  // namespace

extern "C" {

bool qv_core_Array__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                  qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  qv_core_array_t *a = as_array(self_ptr);
  for (uint32_t i = 0; i < a->size; i++) {
    qv_slot_t s;
    s.u = a->cells[i].payload;
    if (!callback(self_ptr, s, (qv_type_t)a->cells[i].tag, ctx)) {
      if (rollback != nullptr) {
        // Undoes in reverse the slots already accepted: a refusal at i = 3 rolls back 2, 1, 0. The
        // refused slot itself is not rolled back, and a refusal at 0 rolls back nothing.
        for (uint32_t j = i; j-- > 0;) {
          qv_slot_t r;
          r.u = a->cells[j].payload;
          rollback(self_ptr, r, (qv_type_t)a->cells[j].tag, ctx);
        }
      }
      return false;
    }
  }
  return true;
}

// Stored form: varu32(size), then every element as a tagged value.
void qv_core_Array__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_core_array_t *a = as_array(self_ptr);
  qv_codec__write_varu32(buf, a->size);
  for (uint32_t i = 0; i < a->size; i++) qv_slot__save(a->cells[i].payload, a->cells[i].tag, buf, prog);
}

qv_type_t qv_core_Array__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  // Cleared first, so a failed load leaves a zero payload in the caller's slot.
  s->u = 0;
  uint32_t count = 0;
  if (!qv_codec__read_varu32(buf, &count)) return QV_DECODE_FAILED;
  // Every element takes at least its tag byte: a count beyond the bytes
  // left cannot be honest, and must not size an allocation.
  if (count > qv_codec__remaining(buf)) return QV_DECODE_FAILED;
  qv_object_t *obj = qv_core_array__create_with_capacity(count);
  if (obj == nullptr) return QV_DECODE_FAILED;
  qv_core_array_t *a = as_array(obj);
  obj->owner = owner;
  // Without an owner the caller holds the one reference; an owned array starts at zero, which is
  // why the failure path below finalizes it directly instead of dropping a reference.
  obj->refcount = owner == nullptr ? 1 : 0;
  qv_machine_t *m = const_cast<qv_machine_t *>(ctx);
  for (uint32_t i = 0; i < count; i++) {
    qv_slot_t v;
    qv_type_t tag = qv_slot__load(&v, owner, buf, ctx);
    if (tag == QV_DECODE_FAILED) {
      if (owner == nullptr)
        qv_object__un_mark(obj, m);
      else
        qv_core_Array__finalize(obj, m);
      return QV_DECODE_FAILED;
    }
    // A null object is stored as a plain null, so loaded cells tagged as objects have a non-null
    // pointer.
    if (tag == QV_ANY || (tag == QV_OBJECT && v.o == nullptr)) {
      tag = QV_NULL;
      v.u = 0;
    }
    a->cells[i].payload = v.u;
    a->cells[i].tag = tag;
    a->cells[i].unused = 0;
    // Raised only once the cell is filled: if element 2 fails, size is 2 and cleanup visits cells
    // 0 and 1 alone.
    a->size = i + 1;
  }
  s->o = obj;
  return QV_OBJECT;
}

qv_object_t *qv_core_Array__create(void) { return qv_core_array__create_with_capacity(0); }

void qv_core_Array__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) {
  qv_core_array_t *a = as_array(self_ptr);
  for (uint32_t i = 0; i < a->size; i++) {
    if (a->cells[i].tag != QV_OBJECT || a->cells[i].payload == 0) continue;
    qv_core__finalize_cell_object(self_ptr, reinterpret_cast<qv_object_t *>(a->cells[i].payload), ctx,
                                  "qv_core_Array__finalize");
  }
  free_record(a);
}

void qv_core_Array__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(self_ptr);
  qv_buffer__add_char(buf, '[');
  for (uint32_t i = 0; i < a->size; i++) {
    if (i != 0) qv_buffer__add_char(buf, ',');
    qv_buffer__add_as_json(buf, a->cells[i].payload, a->cells[i].tag, prog);
  }
  qv_buffer__add_char(buf, ']');
}

}  // extern "C"
