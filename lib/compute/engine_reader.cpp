// Reading the declared model objects of the compute module: their exact
// types, fields and statics, found by name in the running program.
#include <cstring>

#include "lib/compute/engine_internal.h"
#include "qv/array.h"
#include "qv/core_types.h"
#include "qv/string.h"

namespace {

// Callers in this namespace and below read a result of 0 as "the program has no such symbol".
uint32_t symbol(const qv_program_t *p, const char *text) {
  return qv_program__resolve_symbol(p, text, (uint32_t)strlen(text));
}

// Type id 0 and ids past the end of the type table give null, so callers can pass an object's type
// or a parent link unchecked.
const qv_program_type_t *type_record(const qv_program_t *p, uint32_t type) {
  return type != 0 && type < p->types.size ? &p->types.data[type] : nullptr;
}

}  // namespace

// A type is looked up by its name qualified with the module, so "Dense" becomes "compute.Dense".
// The buffer leaves room for 119 characters after the prefix.
uint32_t qv_compute_reader__type(const qv_compute_reader_t *r, const char *name) {
  char qname[128];
  snprintf(qname, sizeof qname, "compute.%s", name);
  return qv_program__resolve_type_qname(r->program, qname);
}

uint32_t qv_compute_reader__type_of(uint64_t v, qv_type_t tag) {
  if (tag != QV_OBJECT || v == 0) return 0;
  return reinterpret_cast<const qv_object_t *>(v)->type;
}

// The outputs are set to null before the lookup, so they are defined even when it fails. True
// means that the object's type declares the field, not that the field has a value.
bool qv_compute_reader__field(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name, uint64_t *v,
                              qv_type_t *tag) {
  *v = 0;
  *tag = QV_NULL;
  const qv_program_type_t *t = type_record(r->program, obj->type);
  uint32_t s = symbol(r->program, name);
  uint32_t index = 0;
  if (t == nullptr || s == 0 || !qv_program__resolve_field(t, s, &index)) return false;
  *v = qv_object__get_offset(obj, index, tag, r->program);
  // A null reference is retagged as QV_NULL, so a caller that sees QV_OBJECT can dereference the
  // value without a null test of its own.
  if (*tag == QV_OBJECT && *v == 0) *tag = QV_NULL;
  return true;
}

// Searches the type and then its ancestors, so the nearest declaration wins. On false the outputs
// are left unwritten, and callers must test the result before they read them.
bool qv_compute_reader__static(const qv_compute_reader_t *r, uint32_t type, const char *name, uint64_t *v,
                               qv_type_t *tag) {
  uint32_t s = symbol(r->program, name);
  if (s == 0) return false;
  const qv_program_type_t *t = type_record(r->program, type);
  // The depth limit ends the walk even if the parent links form a cycle.
  for (uint32_t depth = 0; t != nullptr && depth < 32; depth++) {
    uint32_t index = 0;
    if (qv_program__resolve_static_field(t, s, &index) && index < t->statics.table.size) {
      *v = t->statics.table.data[index].value;
      *tag = (qv_type_t)t->statics.table.data[index].tag;
      return true;
    }
    t = type_record(r->program, t->parent);
  }
  return false;
}

// Gives 0 for anything but a String object owned by the program, so 0 never stands for a text.
uint32_t qv_compute_reader__symbol_of(uint64_t v, qv_type_t tag) {
  if (tag != QV_OBJECT || v == 0) return 0;
  const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
  // The test of qv_core_String against 0 keeps an object of type 0 from matching when that id is
  // unset.
  if (o->type != qv_core_String || qv_core_String == 0 || !qv_object__owned_by_program(o)) return 0;
  return qv_core_string__symbol_id(o);
}

uint32_t qv_compute_reader__name(const qv_compute_reader_t *r, uint32_t type, const char *static_name,
                                 const char *text) {
  uint64_t v;
  qv_type_t tag;
  // A String static holds the symbol id of its text.
  if (qv_compute_reader__static(r, type, static_name, &v, &tag) && tag == QV_OBJECT && v != 0 && v <= UINT32_MAX)
    return (uint32_t)v;
  // Reached when the static is absent, is not an object, or holds a value that is zero or wider
  // than 32 bits.
  return symbol(r->program, text);
}

// There is no conversion: an integer field gives `def` just as a missing one does. The double's
// bits travel in the 64-bit value, hence the memcpy.
double qv_compute_reader__f64(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name, double def) {
  uint64_t v;
  qv_type_t tag;
  if (!qv_compute_reader__field(r, obj, name, &v, &tag) || tag != QV_FLOAT) return def;
  double d;
  memcpy(&d, &v, sizeof d);
  return d;
}

int64_t qv_compute_reader__i64(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name, int64_t def) {
  uint64_t v;
  qv_type_t tag;
  if (!qv_compute_reader__field(r, obj, name, &v, &tag) || tag != QV_INT) return def;
  return (int64_t)v;
}

bool qv_compute_reader__bool(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name, bool def) {
  uint64_t v;
  qv_type_t tag;
  if (!qv_compute_reader__field(r, obj, name, &v, &tag) || tag != QV_BOOL) return def;
  return v != 0;
}

int64_t qv_compute_reader__enum(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name,
                                int64_t def) {
  uint64_t v;
  qv_type_t tag;
  if (!qv_compute_reader__field(r, obj, name, &v, &tag) || tag != QV_ENUM) return def;
  // The result is the upper half of the value, so 0x0000000300000007 reads as 3.
  return (int64_t)(v >> 32);
}

// The object's own field comes first, then the static of its type or nearest ancestor, then `def`.
// A field that is null or not a float falls through to the static.
double qv_compute_reader__f64_or_static(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name,
                                        const char *static_name, double def) {
  uint64_t v;
  qv_type_t tag;
  if (qv_compute_reader__field(r, obj, name, &v, &tag) && tag == QV_FLOAT) {
    double d;
    memcpy(&d, &v, sizeof d);
    return d;
  }
  if (qv_compute_reader__static(r, obj->type, static_name, &v, &tag) && tag == QV_FLOAT) {
    double d;
    memcpy(&d, &v, sizeof d);
    return d;
  }
  return def;
}

qv_core_array *qv_compute_reader__array(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name) {
  uint64_t v;
  qv_type_t tag;
  if (!qv_compute_reader__field(r, obj, name, &v, &tag) || tag != QV_OBJECT) return nullptr;
  const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
  // The type must be exactly Array before the cast below; any other object gives null.
  if (o->type != qv_core_Array || qv_core_Array == 0) return nullptr;
  return reinterpret_cast<qv_core_array *>(v);
}
