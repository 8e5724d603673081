// The fields of an object of a plain type: where a field's presence bit (a
// nullable field) and tag byte (a field declared any) are, the tag of the
// value a field holds, the instance test of the declared types, and the
// store into an object of the heap that needs no more than these. The
// objects' own code and the interpreter's fast paths share them.
#ifndef QV_FOUNDATION_OBJECT_FIELDS_H
#define QV_FOUNDATION_OBJECT_FIELDS_H

#include <cstdint>

#include "qv/object.h"
#include "qv/program.h"
#include "qv/sbi.h"

inline uint8_t *qv_object__body(qv_object_t *obj) { return reinterpret_cast<uint8_t *>(obj + 1); }
inline const uint8_t *qv_object__body(const qv_object_t *obj) { return reinterpret_cast<const uint8_t *>(obj + 1); }

// The presence bit of nullable field f in body b.
inline bool qv_object__present_bit(const qv_program_type_t *t, const uint8_t *b, const qv_program_field_t *f) {
  return (b[t->bitmap_offset + f->null_index / 8] >> (f->null_index % 8)) & 1u;
}
inline void qv_object__set_present_bit(const qv_program_type_t *t, uint8_t *b, const qv_program_field_t *f, bool on) {
  uint8_t *byte = &b[t->bitmap_offset + f->null_index / 8];
  const uint8_t mask = (uint8_t)(1u << (f->null_index % 8));
  *byte = on ? (uint8_t)(*byte | mask) : (uint8_t)(*byte & ~mask);
}

// The tag of the value held in field f: its declared tag, its tag byte for
// a field declared any, 0 when a nullable field's bit is clear.
inline qv_type_t qv_object__field_tag(const qv_program_type_t *t, const uint8_t *b, const qv_program_field_t *f) {
  if (f->nullable && !qv_object__present_bit(t, b, f)) return QV_NULL;
  if (f->tag == QV_ANY) return b[t->values_size + f->any_index];
  return (qv_type_t)f->tag;
}

// Whether a field value of tag `tag` whose word is 0 is null: no object
// and no handle of a node or collection has the word 0 (block ids start at
// 1); a field that is not nullable holds it when its stored value was left
// out.
inline bool qv_object__zero_is_null(uint32_t tag) {
  return tag == QV_OBJECT || (tag >= QV_NODE && tag <= QV_NODE_GEO);
}

// The tag of field i's value, 0 when absent (an object or collection field
// holding the word 0 is absent too).
inline qv_type_t qv_object__present_tag(const qv_program_type_t *t, const qv_object_t *obj, uint32_t i) {
  const qv_type_t tag = qv_object__field_tag(t, qv_object__body(obj), &t->fields.table.data[i]);
  if (qv_object__values(obj)[i] == 0 && qv_object__zero_is_null(tag)) return QV_NULL;
  return tag;
}

// The value of field i of `obj` (of type t) and its tag in *tag: 0 and null
// for an absent value or an index past the fields.
inline uint64_t qv_object__read_at(const qv_program_type_t *t, const qv_object_t *obj, uint32_t i, qv_type_t *tag) {
  const qv_type_t found = i < t->fields.table.size ? qv_object__present_tag(t, obj, i) : (qv_type_t)QV_NULL;
  *tag = found;
  return found == QV_NULL ? 0 : qv_object__values(obj)[i];
}

// Whether `value` is of type `declared` or of a type derived from it.
inline bool qv_object__is_instance(const qv_program_t *prog, const qv_object_t *value, uint32_t declared) {
  if (value->type == declared) return true;
  if (declared == 0 || value->type >= prog->types.size) return false;
  const uint32_t *a = prog->types.data[value->type].ancestors;
  return a[0] == declared || a[1] == declared || a[2] == declared || a[3] == declared;
}

// The store of scalar v of tag t into field i of `obj` (of type `type`)
// when the field is declared of that very kind (it then holds such a value
// or null, never an object): the word and the present bit, the object's
// block marked changed when the value changes. False, with nothing changed,
// for a field of another kind.
inline bool qv_object__set_scalar_of_kind(const qv_program_type_t *type, qv_object_t *obj, uint32_t i, uint64_t v,
                                          qv_type_t t) {
  const qv_program_field_t *f = &type->fields.table.data[i];
  if (f->tag != t) return false;
  uint8_t *b = qv_object__body(obj);
  uint64_t *values = qv_object__values(obj);
  const bool same = (!f->nullable || qv_object__present_bit(type, b, f)) && values[i] == v;
  if (obj->owner != nullptr && !same) obj->owner->flags |= QV_BLOCK_FLAG_DIRTY;
  values[i] = v;
  if (f->nullable) qv_object__set_present_bit(type, b, f, true);
  return true;
}

// Stores (v, t) into field i of `obj`, an object of the heap (no block, not
// a constant of the program), the field taking over a reference to the
// value that the caller gives up. The field's old value is left in *old
// and *old_tag, its reference now the caller's to give up. False, with
// nothing changed, where qv_object__set_at must decide: a value the field
// does not take, or an object of a block.
inline bool qv_object__move_into_heap_field(const qv_program_t *prog, qv_object_t *obj, uint32_t i, uint64_t v,
                                            uint32_t t, uint64_t *old, uint32_t *old_tag) {
  const qv_program_type_t *type = &prog->types.data[obj->type];
  const qv_program_field_t *f = &type->fields.table.data[i];
  if (t == QV_OBJECT && v == 0) t = QV_NULL;
  const auto *value = reinterpret_cast<const qv_object_t *>(v);
  if (t == QV_OBJECT && qv_object__owned_by_block(value)) return false;
  if (f->tag != QV_ANY) {
    if (t == QV_NULL) {
      if (!f->nullable) return false;
    } else if (t != f->tag) {
      return false;
    } else if (t == QV_OBJECT && !qv_object__is_instance(prog, value, f->type)) {
      return false;
    } else if (t == QV_ENUM && (uint32_t)v != f->type) {
      // An enum value names its enum in its low 32 bits.
      return false;
    }
  }
  uint8_t *b = qv_object__body(obj);
  *old_tag = qv_object__present_tag(type, obj, i);
  *old = qv_object__values(obj)[i];
  if (f->tag == QV_ANY) b[type->values_size + f->any_index] = (uint8_t)t;
  qv_object__values(obj)[i] = t == QV_NULL ? 0 : v;
  if (f->nullable) qv_object__set_present_bit(type, b, f, t != QV_NULL);
  return true;
}

#endif
