// Map keys read from JSON: a JSON object's member names are texts, so a Map
// read from one has String keys. Where the field that receives it declares
// the keys of another type (Map<int, String>, Map<time, float>, ...), the
// keys are read back in that type, also in the Maps nested in declared
// Arrays and Maps.
#include <utility>

#include "lib/core/native.h"
#include "lib/io/json_reader.h"
#include "qv/array.h"
#include "qv/core_types.h"
#include "qv/map.h"
#include "qv/memory.h"
#include "qv/string.h"

namespace {

// The value tag of a type id, for the types whose values are no objects;
// 0 for the others.
uint32_t tag_of_type(uint32_t type_id) {
  if (type_id == 0) return 0;
  for (uint32_t tag = 1; tag < QV_SBI_TYPE_COUNT; tag++)
    if (tag != QV_OBJECT && qv_core__type_of_tag(tag) == type_id) return tag;
  return 0;
}

// One argument of a type reference: a nested reference's index (*nested
// true) or a type id; 0 for a generic parameter or none.
uint32_t argument(const qv_program_s_type_t &ref, bool second, bool *nested) {
  const uint32_t kind = second ? (ref.flags & QV_S_TYPE_ARG2_KIND_MASK) >> 4 : ref.flags & QV_S_TYPE_ARG1_KIND_MASK;
  const uint32_t generic = second ? QV_S_TYPE_ARG2_GENERIC : QV_S_TYPE_ARG1_GENERIC;
  *nested = kind == QV_S_TYPE_KIND_S_TYPE;
  if (kind == 0 || (ref.flags & generic) != 0) return 0;
  return second ? ref.arg2 : ref.arg1;
}

// The key of tag `key_tag` that the text of a member name stands for: a
// char is its one byte; other keys are read as the JSON value the text
// holds (an int, a float, true or false, the form of a time, ...), which
// must take the whole text and have that tag (an int stands for a float
// key). False leaves the key a String.
bool typed_key(qv_machine_t *machine, const qv_core_string_t *text, uint32_t key_tag, uint64_t *key) {
  if (key_tag == QV_CHAR) {
    if (text->length != 1) return false;
    *key = (uint8_t)text->bytes[0];
    return true;
  }
  // A text that is no value of the key's type leaves no error behind.
  const uint32_t code = machine->error_code;
  const uint32_t said = machine->error_msg.size;
  qv_json_state_t s;
  qv_json__init(&s, machine, text->bytes, text->length);
  bool ok = qv_json__parse_value(&s);
  uint64_t v = s.value;
  uint32_t t = s.tag;
  if (ok) {
    qv_json__skip_blanks(&s);
    if (s.cursor != s.end || t == QV_OBJECT) {
      qv_json__release(machine, v, t);
      ok = false;
    }
  }
  qv_json__finish(&s);
  machine->error_code = code;
  machine->error_msg.size = said;
  if (!ok) return false;
  if (t == QV_INT && key_tag == QV_FLOAT) {
    v = qv_native__bits_of((double)(int64_t)v);
    t = QV_FLOAT;
  }
  if (t != key_tag) return false;
  *key = v;
  return true;
}

void align_value(qv_machine_t *machine, uint64_t value, uint32_t tag, uint32_t ref);

// The Map's String keys as keys of tag `key_tag` where they read as such;
// the Map object stays the same, its entries are made anew.
void align_map_keys(qv_machine_t *machine, qv_core_map_t *map, uint32_t key_tag) {
  bool any = false;
  for (uint32_t i = 0; i < map->capacity && !any; i++) {
    const qv_core_map_entry_t &e = map->entries[i];
    any = e.key_tag == QV_OBJECT && qv_core_string__is((const qv_object_t *)(uintptr_t)e.key);
  }
  if (!any) return;
  qv_object_t *fresh = qv_core_map__create();
  if (fresh == nullptr) return;
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_core_map_entry_t &e = map->entries[i];
    if (e.key_tag == QV_NULL) continue;
    uint64_t key = e.key;
    uint32_t key_tag_now = e.key_tag;
    if (e.key_tag == QV_OBJECT && qv_core_string__is((const qv_object_t *)(uintptr_t)e.key) &&
        typed_key(machine, (const qv_core_string_t *)(uintptr_t)e.key, key_tag, &key))
      key_tag_now = key_tag;
    else
      key = e.key;
    if (!qv_core_Map__set_internal(fresh, key, key_tag_now, e.value, e.value_tag, machine)) {
      // Memory ran out: the Map stays as it was read.
      qv_object__un_mark(fresh, machine);
      return;
    }
  }
  // The Map takes the new entries and the fresh one the old, which go with it.
  qv_core_map_t *n = (qv_core_map_t *)(void *)fresh;
  std::swap(map->entries, n->entries);
  std::swap(map->size, n->size);
  std::swap(map->capacity, n->capacity);
  std::swap(map->threshold, n->threshold);
  std::swap(map->mask, n->mask);
  map->layout_changes++;
  n->layout_changes++;
  qv_object__un_mark(fresh, machine);
}

// Aligns the Maps in a value declared by the type reference `ref`.
void align_value(qv_machine_t *machine, uint64_t value, uint32_t tag, uint32_t ref) {
  const qv_program_t *program = machine->program;
  if (tag != QV_OBJECT || value == 0 || ref == 0 || ref >= program->s_types.size) return;
  const qv_program_s_type_t &s = program->s_types.data[ref];
  qv_object_t *o = (qv_object_t *)(uintptr_t)value;
  bool nested = false;
  if (s.base == qv_core_Map && o->type == qv_core_Map) {
    qv_core_map_t *map = (qv_core_map_t *)(void *)o;
    const uint32_t key = argument(s, false, &nested);
    const uint32_t key_tag = nested ? 0 : tag_of_type(key);
    if (key_tag != 0) align_map_keys(machine, map, key_tag);
    const uint32_t inner = argument(s, true, &nested);
    if (!nested || inner == 0) return;
    for (uint32_t i = 0; i < map->capacity; i++)
      if (map->entries[i].key_tag != QV_NULL)
        align_value(machine, map->entries[i].value, map->entries[i].value_tag, inner);
  } else if (s.base == qv_core_Array && o->type == qv_core_Array) {
    const uint32_t inner = argument(s, false, &nested);
    if (!nested || inner == 0) return;
    const qv_core_array_t *a = (const qv_core_array_t *)(const void *)o;
    for (uint32_t i = 0; i < a->size; i++) align_value(machine, a->cells[i].payload, a->cells[i].tag, inner);
  }
}

}  // namespace

void qv_json__align_keys(qv_machine_t *machine, uint64_t value, uint32_t tag, uint32_t s_type) {
  align_value(machine, value, tag, s_type);
}
