// Reading and building the objects of a security policy from C: fields by
// name, Map entries by String key, the runtime's policy types of a program.
#ifndef QV_LIB_RUNTIME_SECURITY_OBJECTS_H
#define QV_LIB_RUNTIME_SECURITY_OBJECTS_H

#include <cstdint>
#include <cstring>

#include "qv/array.h"
#include "qv/machine.h"
#include "qv/map.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/string.h"

namespace policy_objects {

// Gives C code typed access to policy objects, whose fields and Map entries hold a 64-bit payload
// with a type tag. A policy_names is built once for a program, and its numbers are passed to the
// field readers, which check the tag before using the payload. A missing or wrongly typed value
// comes back as null or false, so callers can chain lookups through a damaged policy without a
// separate test at each step.
inline qv_object_t *as_object(uint64_t v) { return reinterpret_cast<qv_object_t *>(static_cast<uintptr_t>(v)); }
inline uint64_t payload(const qv_object_t *o) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(o)); }

inline uint32_t symbol(const qv_program_t *p, const char *text) {
  return qv_program__resolve_symbol(p, text, static_cast<uint32_t>(strlen(text)));
}

// The runtime types and field names a policy is made of, in one program.
struct policy_names {
  // These numbers belong to the program they were resolved in and must not be used with objects of
  // another.
  uint32_t t_policy = 0, t_user = 0, t_role = 0, t_credential = 0;
  uint32_t entities = 0, credentials = 0, roles = 0;
  uint32_t id = 0, name = 0, activated = 0, role = 0, permissions_flags = 0, external = 0;
  uint32_t offset = 0, pass = 0, permissions = 0, tokens_since = 0, token_kept = 0;

  explicit policy_names(const qv_program_t *p) {
    t_policy = qv_program__resolve_type_qname(p, "runtime.SecurityPolicy");
    t_user = qv_program__resolve_type_qname(p, "runtime.User");
    t_role = qv_program__resolve_type_qname(p, "runtime.UserRole");
    t_credential = qv_program__resolve_type_qname(p, "runtime.UserCredential");
    entities = symbol(p, "entities");
    credentials = symbol(p, "credentials");
    roles = symbol(p, "roles");
    id = symbol(p, "id");
    name = symbol(p, "name");
    activated = symbol(p, "activated");
    role = symbol(p, "role");
    permissions_flags = symbol(p, "permissions_flags");
    external = symbol(p, "external");
    offset = symbol(p, "offset");
    pass = symbol(p, "pass");
    permissions = symbol(p, "permissions");
    tokens_since = symbol(p, "tokens_since");
    token_kept = symbol(p, "token_kept");
  }
  // Tests only the four types; a field name that did not resolve goes unnoticed here.
  bool complete() const { return t_policy != 0 && t_user != 0 && t_role != 0 && t_credential != 0; }
};

// A field that holds an object of `type` (any type when 0), else null.
inline qv_object_t *object_field(const qv_object_t *o, uint32_t name, const qv_machine_t *m, uint32_t type = 0) {
  qv_type_t tag = QV_NULL;
  const uint64_t v = qv_object__get(o, name, &tag, m);
  // The tag is tested before the payload is taken for a pointer; an int field would otherwise be
  // followed as an address.
  if (tag != QV_OBJECT || v == 0) return nullptr;
  qv_object_t *r = as_object(v);
  return type == 0 || r->type == type ? r : nullptr;
}

// On false `*out` is left as it was, so the caller sets its own default first, as
// fold_password_change does with 0.
inline bool int_field(const qv_object_t *o, uint32_t name, const qv_machine_t *m, int64_t *out) {
  qv_type_t tag = QV_NULL;
  const uint64_t v = qv_object__get(o, name, &tag, m);
  if (tag != QV_INT) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

inline bool bool_field(const qv_object_t *o, uint32_t name, const qv_machine_t *m) {
  qv_type_t tag = QV_NULL;
  const uint64_t v = qv_object__get(o, name, &tag, m);
  // A missing field or one of another type reads as false, so a user without `activated` counts as
  // inactive.
  return tag == QV_BOOL && v != 0;
}

// A String field, else null.
inline const qv_core_string_t *string_field(const qv_object_t *o, uint32_t name, const qv_machine_t *m) {
  qv_object_t *s = object_field(o, name, m);
  return s != nullptr && qv_core_string__is(s) ? reinterpret_cast<const qv_core_string_t *>(s) : nullptr;
}

// Accepts null, so the result of object_field can be passed straight in.
inline const qv_core_array_t *as_array(const qv_object_t *o) {
  return o != nullptr && o->type == qv_core_Array ? reinterpret_cast<const qv_core_array_t *>(o) : nullptr;
}

inline bool is_map(const qv_object_t *o) { return o != nullptr && o->type == qv_core_Map; }

// The object a Map holds under the String key bytes, else null.
inline qv_object_t *map_object(qv_object_t *map, const void *key, uint32_t length, qv_machine_t *m) {
  if (!is_map(map)) return nullptr;
  // The lookup needs a String object, so one is made from the bytes, which need no terminating
  // zero, and dropped right after the call.
  qv_object_t *k = qv_core_string__create_from(key, length);
  uint32_t tag = QV_NULL;
  const uint64_t v = qv_core_map__get_internal(map, payload(k), QV_OBJECT, &tag, m->program);
  qv_object__un_mark(k, m);
  return tag == QV_OBJECT && v != 0 ? as_object(v) : nullptr;
}

}  // namespace policy_objects

#endif
