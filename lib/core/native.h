// What the natives of the core value types share: reading the receiver and
// the arguments at the current frame's base, placing a result, reporting a
// failure, and the ownership steps that containers apply to the objects they
// take and give up.
#ifndef QV_LIB_CORE_NATIVE_H
#define QV_LIB_CORE_NATIVE_H

#include <cstdint>
#include <cstring>

#include "qv/core_types.h"
#include "qv/machine.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/string.h"
#include "qv/value.h"

// ---- receiver and arguments ----

static inline uint32_t qv_native__base(const qv_machine_t *m) { return m->frames.cur->base; }

// Argument i (0 = the slot at the frame base).
static inline uint64_t qv_native__arg(const qv_machine_t *m, uint32_t i) {
  return m->stack.data[qv_native__base(m) + i].u;
}
static inline qv_type_t qv_native__arg_tag(const qv_machine_t *m, uint32_t i) {
  return m->stack.types[qv_native__base(m) + i];
}

// The receiver of a method: the slot below the frame base.
static inline uint64_t qv_native__self(const qv_machine_t *m) { return m->stack.data[qv_native__base(m) - 1].u; }
static inline qv_type_t qv_native__self_tag(const qv_machine_t *m) {
  return m->stack.types[qv_native__base(m) - 1];
}

static inline double qv_native__f64_of(uint64_t v) {
  double d;
  memcpy(&d, &v, sizeof d);
  return d;
}
static inline uint64_t qv_native__bits_of(double d) {
  uint64_t v;
  memcpy(&v, &d, sizeof v);
  return v;
}

// A numeric argument as a double: floats as they are, other numbers by value.
static inline double qv_native__arg_f64(const qv_machine_t *m, uint32_t i) {
  return qslot__to_f64(qv_native__arg(m, i), qv_native__arg_tag(m, i));
}
// A numeric argument as a signed integer (floats truncated toward zero).
// A value (v, tag) read as an int: an int as it is, another number converted.
static inline int64_t qv_native__i64_of(uint64_t v, qv_type_t tag) {
  return tag == QV_INT ? (int64_t)v : qslot__to_i64(v, tag);
}
static inline int64_t qv_native__arg_i64(const qv_machine_t *m, uint32_t i) {
  return qv_native__i64_of(qv_native__arg(m, i), qv_native__arg_tag(m, i));
}

// The String held by a value, or null when it holds something else.
static inline qv_core_string_t *qv_native__string_of(uint64_t v, qv_type_t tag) {
  if (tag != QV_OBJECT || v == 0) return nullptr;
  qv_object_t *o = reinterpret_cast<qv_object_t *>(v);
  return o->type == qv_core_String && qv_core_String != 0 ? reinterpret_cast<qv_core_string_t *>(o) : nullptr;
}

// An object of type `type`, or null.
static inline qv_object_t *qv_native__object_of(uint64_t v, qv_type_t tag, uint32_t type) {
  if (tag != QV_OBJECT || v == 0 || type == 0) return nullptr;
  qv_object_t *o = reinterpret_cast<qv_object_t *>(v);
  return o->type == type ? o : nullptr;
}

// ---- results and failures ----

static inline void qv_native__result(qv_machine_t *m, uint64_t v, uint32_t tag) { qv_machine__place_result(m, v, tag); }
static inline void qv_native__result_null(qv_machine_t *m) { qv_machine__place_result(m, 0, QV_NULL); }
static inline void qv_native__result_bool(qv_machine_t *m, bool b) { qv_machine__place_result(m, b ? 1 : 0, QV_BOOL); }
static inline void qv_native__result_int(qv_machine_t *m, int64_t i) { qv_machine__place_result(m, (uint64_t)i, QV_INT); }
static inline void qv_native__result_float(qv_machine_t *m, double d) {
  qv_machine__place_result(m, qv_native__bits_of(d), QV_FLOAT);
}
// A new object (reference count 1) becomes the result; the result slot then
// holds its only reference. A null object gives null.
static inline void qv_native__result_new(qv_machine_t *m, qv_object_t *obj) {
  if (obj == nullptr) {
    qv_machine__set_result(m, 0, QV_NULL);
    return;
  }
  qv_machine__set_new_result(m, obj);
}

// Sets the error code and begins the message (none when null or empty),
// set apart by "; " from one the error text holds already.
static inline void qv_native__fail(qv_machine_t *m, uint32_t code, const char *message) {
  m->error_code = code;
  if (message == nullptr || *message == 0) return;
  qv_machine__begin_msg(m);
  qv_buffer__add_cstr(&m->error_msg, message);
}
static inline void qv_native__msg(qv_machine_t *m, const char *text) { qv_buffer__add_cstr(&m->error_msg, text); }
static inline void qv_native__msg_int(qv_machine_t *m, int64_t v) { qv_buffer__add_int(&m->error_msg, v, 0); }

// ---- ownership of objects held by containers ----

extern "C" {

// The type record of an object, or null when the program lacks it.
const qv_program_type_t *qv_core__type_record(const qv_machine_t *m, const qv_object_t *obj);

// Finalizes an object at once through its type (a member of a stored graph
// that is going away together with its owner).
void qv_core__finalize_object(qv_object_t *obj, qv_machine_t *m);

// Moves an unowned object's graph onto the stored block `owner`. False, with
// nothing changed, when the graph reaches an object of another block or one
// that can't be stored; why is then left for qv_object__take_store_error.
bool qv_core__attach(qv_block_t *owner, qv_object_t *obj, qv_machine_t *m);

// Gives up the reference that a container cell holds on `obj`: a member of
// a stored graph is taken off its block first (its outside references become
// ordinary ones), then one reference is released.
void qv_core__release_cell_object(qv_object_t *container, qv_object_t *obj, qv_machine_t *m);

// Frees the cells' objects of a container that is being finalized: members
// of the container's own stored graph are finalized at once (their count
// must be 0; "inconsistency error (<who>)" otherwise), program constants are
// left alone, anything else is released.
void qv_core__finalize_cell_object(qv_object_t *container, qv_object_t *obj, qv_machine_t *m, const char *who);

}  // extern "C"

// Marks the container's stored block dirty (nothing for no owner or the program).
static inline void qv_core__declare_dirty(qv_object_t *container) {
  if (qv_object__owned_by_block(container)) container->owner->flags |= QV_BLOCK_FLAG_DIRTY;
}

#endif
