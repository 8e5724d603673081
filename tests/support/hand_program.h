// Records of a program assembled by hand, as the compiler leaves them.
#ifndef QV_TESTS_SUPPORT_HAND_PROGRAM_H
#define QV_TESTS_SUPPORT_HAND_PROGRAM_H

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "qv/program.h"

namespace qv_test {

inline uint32_t intern(qv_program_t *p, const char *text) {
  return qv_program__encode_symbol(p, text, (uint32_t)strlen(text));
}

// A field of a plain type with its tag, declared type and nullability; an
// any field and a nullable field take the next index of their kind. Returns
// the field's index.
inline uint32_t add_field(qv_program_t *p, uint32_t type, const char *name, uint32_t tag, bool nullable,
                          uint32_t declared = 0) {
  uint32_t i = 0;
  qv_program__create_type_field(p, type, intern(p, name), &i);
  qv_program_type_t *t = &p->types.data[type];
  qv_program_field_t *f = &t->fields.table.data[i];
  f->tag = tag;
  f->type = declared;
  f->nullable = nullable;
  if (tag == QV_ANY) f->any_index = t->any_count++;
  if (nullable) f->null_index = t->nullable_count++;
  return i;
}

// An enum of `module` with its values in order.
inline uint32_t add_enum(qv_program_t *p, uint32_t module, const char *name,
                         std::initializer_list<const char *> values) {
  uint32_t id = 0, idx = 0;
  qv_program_module__create_type(p, module, intern(p, name), &id);
  p->types.data[id].is_enum = 1;
  p->types.data[id].is_abstract = 1;
  for (const char *v : values) qv_program__create_type_static_field(p, id, intern(p, v), &idx);
  return id;
}

}  // namespace qv_test

#endif
