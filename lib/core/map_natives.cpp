// The natives of Map, and the set operation that other libraries call.
#include "lib/core/native.h"
#include "machine/interpreter.h"
#include "qv/array.h"
#include "qv/block.h"
#include "qv/core_natives.h"
#include "qv/map.h"

namespace {

constexpr const char kBadKey[] = "only primitive object or string are allowed as Map key";
constexpr const char kValueNotAttached[] = "map set error: value can't be attach";
constexpr const char kKeyNotAttached[] = "internal error! map attach string key";

inline qv_core_map_t *self_map(const qv_machine_t *m) {
  qv_object_t *o = qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_core_Map);
  return reinterpret_cast<qv_core_map_t *>(o);
}

// The receiver of a direct form, or null with the error set.
qv_object_t *direct_receiver(qv_machine_t *m, uint64_t self, uint32_t self_tag) {
  qv_object_t *map = qv_native__object_of(self, (qv_type_t)self_tag, qv_core_Map);
  if (map == nullptr) qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Map expected");
  return map;
}

qv_core_map_t *receiver(qv_machine_t *m) {
  qv_core_map_t *map = self_map(m);
  if (map == nullptr) qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Map expected");
  return map;
}

// An object key must be a String; a value that has no hash and no
// equality (a function) would be an entry nothing finds again.
inline bool key_accepted(uint64_t key, uint32_t tag) {
  if (tag == QV_RAW || tag >= QV_BLOCK_REF) return false;
  return tag != QV_OBJECT || qv_native__string_of(key, QV_OBJECT) != nullptr;
}

// The receiver and key of a direct get or remove (a null object key is
// null); false, with the error set, for a receiver that is not a Map or a
// key a Map cannot hold.
bool lookup_operands(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                     const qv_type_t *tags, qv_object_t **map, uint64_t *key, qv_type_t *key_tag) {
  *map = direct_receiver(m, self, self_tag);
  if (*map == nullptr) return false;
  *key = args[0].u;
  *key_tag = tags[0];
  if (*key_tag == QV_OBJECT && *key == 0) *key_tag = QV_NULL;
  if (key_accepted(*key, *key_tag)) return true;
  qv_native__fail(m, QV_ERROR_WRONG_PARAMS, kBadKey);
  return false;
}

// Takes the value for the Map: one reference, or attached to the Map's
// stored block. False when it cannot be attached.
bool take_value(qv_object_t *map, uint64_t value, uint32_t tag, qv_machine_t *m) {
  if (map->owner != nullptr && !qv_object__storable_value(m, value, (qv_type_t)tag)) return false;
  if (tag != QV_OBJECT || value == 0) return true;
  qv_object_t *x = reinterpret_cast<qv_object_t *>(value);
  if (map->owner == nullptr) {
    qv_object__mark(x);
    return true;
  }
  if (qv_object__owned_by_block(x)) return false;
  if (x->owner == nullptr) return qv_core__attach(map->owner, x, m);
  return true;  // a program constant
}

// Gives back what take_value took.
void untake_value(qv_object_t *map, uint64_t value, uint32_t tag, qv_machine_t *m) {
  if (tag != QV_OBJECT || value == 0) return;
  qv_object_t *x = reinterpret_cast<qv_object_t *>(value);
  if (qv_object__owned_by_program(x)) return;
  if (map->owner == nullptr) {
    qv_object__un_mark(x, m);
    return;
  }
  qv_core__release_cell_object(map, x, m);
}

// Map.set into a heap Map that holds the key (an int, or a String with the
// same bytes): the value takes the entry's place with a reference for the
// entry and one for the call's value (the result), and the old value's
// reference is given back, as set_checked would. A key found in the Map
// needs none of the key checks. False, with nothing done, for any other set
// (not a Map, a stored Map, a Map at its growth threshold, a key not found).
bool replace_held(uint64_t self, uint32_t self_tag, const qv_slot_t *args, const qv_type_t *tags, qv_machine_t *m,
                  qv_vm_direct_result *result) {
  if (self_tag != QV_OBJECT || self == 0) return false;
  auto *const map = reinterpret_cast<qv_core_map_t *>(self);
  // A Map at its growth threshold grows on any set, a replacing one too.
  if (map->header.type != qv_core_Map || map->header.owner != nullptr || map->capacity == 0 ||
      map->size >= map->threshold)
    return false;
  const uint64_t key = args[0].u;
  const uint32_t key_tag = tags[0];
  if (key_tag == QV_OBJECT && (key == 0 || reinterpret_cast<const qv_object_t *>(key)->type != qv_core_String))
    return false;
  // A String key is looked up whole only beside an object value, which the
  // call site leaves to this native without a lookup of its own; otherwise
  // the site's lookup left the key at the hint, or did not find it.
  const int64_t s = key_tag == QV_INT ? qv_core_map__find_int_hinted(map, key)
                    : key_tag == QV_OBJECT && tags[1] == QV_OBJECT
                        ? qv_core_map__find_string(map, reinterpret_cast<const qv_object_t *>(key))
                        : qv_core_map__hinted_slot(map, key, key_tag);
  if (s < 0) return false;
  uint64_t value = args[1].u;
  uint32_t value_tag = tags[1];
  if (value_tag == QV_OBJECT) {
    if (value == 0) {
      value_tag = QV_NULL;
    } else {
      qv_object__mark(reinterpret_cast<qv_object_t *>(value));
      qv_object__mark(reinterpret_cast<qv_object_t *>(value));
    }
  }
  qv_core_map_entry_t &e = map->entries[s];
  const uint64_t old = e.value;
  const uint32_t old_tag = e.value_tag;
  e.value = value;
  e.value_tag = value_tag;
  qv_vm__release(m, old, old_tag);
  *result = qv_vm_direct_result{value, value_tag, true};
  return true;
}

// The body shared by the native and the C interface; `code` is the error
// code of its failures. The key is neither null nor a non-String object.
bool set_checked(qv_object_t *map, uint64_t key, uint32_t key_tag, uint64_t value, uint32_t value_tag,
                 qv_machine_t *m, uint32_t code) {
  if (qv_object__owned_by_program(map)) {
    qv_native__fail(m, code, kValueNotAttached);
    return false;
  }
  if (value_tag == QV_OBJECT && value == 0) value_tag = QV_NULL;
  // Only a stored Map's attach records why it failed.
  if (map->owner != nullptr) (void)qv_object__take_store_error();
  if (!take_value(map, value, value_tag, m)) {
    const char *why = qv_object__take_store_error();
    const qv_object_t *o = value_tag == QV_OBJECT ? reinterpret_cast<const qv_object_t *>(value) : nullptr;
    if (why == nullptr && o != nullptr && qv_object__owned_by_block(o)) {
      // Which value, and how to store it all the same, as an Array says it.
      qv_native__fail(m, code, kValueNotAttached);
      qv_native__msg(m, "; ");
      qv_machine__msg_attached(m, value, value_tag);
      return false;
    }
    qv_native__fail(m, code, why != nullptr ? why : kValueNotAttached);
    return false;
  }
  if (key_tag == QV_OBJECT) {
    // A String key already in the Map keeps its stored copy.
    if (qv_core_map__replace_value(map, key, key_tag, value, value_tag, m)) {
      qv_core__declare_dirty(map);
      return true;
    }
    const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(key);
    qv_object_t *copy = qv_core_string__try_create_from(s->bytes, s->length);
    if (copy == nullptr) {
      untake_value(map, value, value_tag, m);
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return false;
    }
    if (map->owner != nullptr) {
      if (!qv_core__attach(map->owner, copy, m)) {
        qv_object__un_mark(copy, m);
        untake_value(map, value, value_tag, m);
        qv_native__fail(m, code, kKeyNotAttached);
        return false;
      }
      qv_object__un_mark(copy, m);
    }
    key = reinterpret_cast<uint64_t>(copy);
  }
  if (!qv_core_map__put(map, key, key_tag, value, value_tag, m)) {
    if (key_tag == QV_OBJECT) {
      qv_core__release_cell_object(map, reinterpret_cast<qv_object_t *>(key), m);
    }
    untake_value(map, value, value_tag, m);
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  qv_core__declare_dirty(map);
  return true;
}

}  // namespace

extern "C" {

bool qv_core_Map__set_internal(qv_object_t *map, uint64_t key, uint32_t key_tag, uint64_t value, uint32_t value_tag,
                               qv_machine_t *machine) {
  if (key_tag == QV_NULL || !key_accepted(key, key_tag)) {
    qv_native__fail(machine, QV_ERROR_WRONG_PARAMS, kBadKey);
    return false;
  }
  return set_checked(map, key, key_tag, value, value_tag, machine, QV_ERROR_WRONG_PARAMS);
}

void qv_core_Map__new(qv_machine_t *m) {
  qv_object_t *map = qv_core_map__create();
  if (map == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, map);
}

bool qv_core_Map__set_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                             const qv_type_t *tags, qv_vm_direct_result *result) {
  if (replace_held(self, self_tag, args, tags, m, result)) return true;
  qv_object_t *map = direct_receiver(m, self, self_tag);
  if (map == nullptr) return false;
  uint64_t key = args[0].u;
  qv_type_t key_tag = tags[0];
  const uint64_t value = args[1].u;
  const qv_type_t value_tag = tags[1];
  if (key_tag == QV_OBJECT && key == 0) key_tag = QV_NULL;
  if (key_tag == QV_NULL) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "null is an invalid Map key");
    return false;
  }
  if (!key_accepted(key, key_tag)) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kBadKey);
    return false;
  }
  const bool ok = set_checked(map, key, key_tag, value, value_tag, m, QV_ERROR_WRONG_PARAMS);
  // The value is the result, also beside an error.
  qv_vm__retain(value, value_tag);
  *result = qv_vm_direct_result{value, value_tag, true};
  return ok && m->error_code == QV_ERROR_NONE;
}

bool qv_core_Map__get_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                             const qv_type_t *tags, qv_vm_direct_result *result) {
  qv_object_t *map;
  uint64_t key;
  qv_type_t key_tag;
  if (!lookup_operands(m, self, self_tag, args, tags, &map, &key, &key_tag)) return false;
  uint32_t tag = QV_NULL;
  const uint64_t v = qv_core_map__get_internal(map, key, key_tag, &tag, m->program);
  qv_vm__retain(v, tag);
  *result = qv_vm_direct_result{v, tag, true};
  return true;
}

void qv_core_Map__set(qv_machine_t *m) { qv_vm__run_direct<qv_core_Map__set_direct>(m); }

void qv_core_Map__get(qv_machine_t *m) { qv_vm__run_direct<qv_core_Map__get_direct>(m); }

bool qv_core_Map__remove_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                const qv_type_t *tags, qv_vm_direct_result *result) {
  qv_object_t *map;
  uint64_t key;
  qv_type_t key_tag;
  if (!lookup_operands(m, self, self_tag, args, tags, &map, &key, &key_tag)) return false;
  const bool removed = !qv_object__owned_by_program(map) && qv_core_map__remove(map, key, key_tag, m);
  // (memory ran out for a walk of the Map: the removal failed)
  if (!removed && m->error_code != QV_ERROR_NONE) return false;
  *result = qv_vm_direct_result{removed, QV_BOOL, true};
  return true;
}

void qv_core_Map__remove(qv_machine_t *m) { qv_vm__run_direct<qv_core_Map__remove_direct>(m); }

bool qv_core_Map__size_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *,
                              const qv_type_t *, qv_vm_direct_result *result) {
  qv_object_t *map = direct_receiver(m, self, self_tag);
  if (map == nullptr) return false;
  *result = qv_vm_direct_result{reinterpret_cast<qv_core_map_t *>(map)->size, QV_INT, true};
  return true;
}

void qv_core_Map__size(qv_machine_t *m) { qv_vm__run_direct<qv_core_Map__size_direct>(m); }

void qv_core_Map__values(qv_machine_t *m) {
  qv_core_map_t *map = receiver(m);
  if (map == nullptr) return;
  qv_object_t *array = qv_core_array__create_with_capacity(map->size);
  if (array == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_core_map_entry_t &e = map->entries[i];
    if (e.key_tag == QV_NULL) continue;
    qv_core_array__add_slot(array, e.value, e.value_tag, m);
  }
  qv_native__result_new(m, array);
}

}  // extern "C"
