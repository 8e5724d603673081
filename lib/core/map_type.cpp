// The type hooks of Map: traversal, stored form, creation, release and the
// JSON form.
#include <cmath>
#include <cstring>

#include "lib/core/native.h"
#include "qv/codec.h"
#include "qv/core_natives.h"
#include "qv/map.h"
#include "qv/memory.h"
#include "qv/render.h"

namespace {

inline qv_core_map_t *as_map(qv_object_t *o) { return reinterpret_cast<qv_core_map_t *>(o); }

void free_record(qv_core_map_t *map) {
  if (map->entries != nullptr) qv_free_tls(map->entries, sizeof(qv_core_map_entry_t) * (uint64_t)map->capacity);
  qv_free_tls(map, sizeof *map);
}

// Undoes the visits of the used entries before slot `i`, nearest first.
void undo_before(qv_core_map_t *map, uint32_t i, qv_object_type_foreach_slots_action_t *rollback,
                 const qv_machine_t *ctx) {
  for (uint32_t j = i; j-- > 0;) {
    const qv_core_map_entry_t &e = map->entries[j];
    if (e.key_tag == QV_NULL) continue;
    qv_slot_t k, v;
    k.u = e.key;
    v.u = e.value;
    rollback(&map->header, k, (qv_type_t)e.key_tag, ctx);
    rollback(&map->header, v, (qv_type_t)e.value_tag, ctx);
  }
}

// Whether a decoded key can be a key of a Map: a primitive with a hash, or
// a String.
bool is_key(qv_slot_t k, qv_type_t tag) {
  if (tag == QV_OBJECT) return k.o != nullptr && qv_core_String != 0 && k.o->type == qv_core_String;
  return (tag >= QV_BOOL && tag <= QV_DURATION) || tag == QV_ENUM || (tag >= QV_TI2D && tag <= QV_TF4D);
}

// Gives up a decoded value that the Map does not keep.
void drop_loaded(qv_object_t *map, qv_slot_t v, qv_type_t tag, qv_machine_t *m) {
  if (tag != QV_OBJECT || v.o == nullptr || qv_object__owned_by_program(v.o)) return;
  if (v.o->owner == nullptr)
    qv_object__un_mark(v.o, m);
  else
    qv_core__finalize_cell_object(map, v.o, m, "qv_core_Map__load");
}

// Characters that JSON does not take unescaped inside a string, and bytes
// that may not be valid UTF-8.
inline bool needs_json_escape(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i] < 0x20 || p[i] >= 0x80 || p[i] == '"' || p[i] == '\\') return true;
  return false;
}

// A key as a JSON member name: its human text, escaped for JSON.
void add_key(qv_buffer_t *buf, const qv_core_map_entry_t &e, const qv_program_t *prog) {
  qv_buffer__add_char(buf, '"');
  const qv_core_string_t *s = e.key_tag == QV_OBJECT ? qv_native__string_of(e.key, QV_OBJECT) : nullptr;
  if (s != nullptr) {
    qv_buffer__add_str_json_escaped(buf, s->bytes, s->length);
  } else {
    // The text form of a primitive is written in place and escaped only when
    // it holds something JSON must not see raw.
    const uint32_t start = buf->size;
    qv_buffer__add_as_string_custom(buf, e.key, e.key_tag, '.', 0, prog);
    const uint32_t n = buf->size - start;
    if (needs_json_escape(buf->data + start, n)) {
      uint8_t *copy = static_cast<uint8_t *>(qv_malloc_tls(n));
      if (copy == nullptr) qv_memory__fatal("Map key text", n);
      memcpy(copy, buf->data + start, n);
      buf->size = start;
      qv_buffer__add_str_json_escaped(buf, copy, n);
      qv_free_tls(copy, n);
    }
  }
  qv_buffer__add_char(buf, '"');
}

}  // namespace

extern "C" {

bool qv_core_Map__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  qv_core_map_t *map = as_map(self_ptr);
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_core_map_entry_t &e = map->entries[i];
    if (e.key_tag == QV_NULL) continue;
    qv_slot_t k, v;
    k.u = e.key;
    v.u = e.value;
    if (!callback(self_ptr, k, (qv_type_t)e.key_tag, ctx)) {
      if (rollback != nullptr) undo_before(map, i, rollback, ctx);
      return false;
    }
    if (!callback(self_ptr, v, (qv_type_t)e.value_tag, ctx)) {
      if (rollback != nullptr) {
        rollback(self_ptr, k, (qv_type_t)e.key_tag, ctx);
        undo_before(map, i, rollback, ctx);
      }
      return false;
    }
  }
  return true;
}

// Stored form: varu32(size), then key and value of every used entry.
void qv_core_Map__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_core_map_t *map = as_map(self_ptr);
  qv_codec__write_varu32(buf, map->size);
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_core_map_entry_t &e = map->entries[i];
    if (e.key_tag == QV_NULL) continue;
    qv_slot__save(e.key, e.key_tag, buf, prog);
    qv_slot__save(e.value, e.value_tag, buf, prog);
  }
}

qv_type_t qv_core_Map__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  uint32_t count = 0;
  if (!qv_codec__read_varu32(buf, &count)) return QV_DECODE_FAILED;
  // A pair takes at least two tag bytes.
  if ((uint64_t)count * 2u > qv_codec__remaining(buf)) return QV_DECODE_FAILED;
  qv_object_t *obj = qv_core_map__create();
  if (obj == nullptr) return QV_DECODE_FAILED;
  qv_core_map_t *map = as_map(obj);
  obj->owner = owner;
  obj->refcount = owner == nullptr ? 1 : 0;
  qv_machine_t *m = const_cast<qv_machine_t *>(ctx);
  bool ok = true;
  if (count != 0) {
    double c = std::pow(2.0, std::ceil(std::log((double)count) / 0.6931471805599453));
    uint64_t capacity = c < 16.0 ? 16u : (uint64_t)c;
    while (count >= capacity * 9u / 10u) capacity *= 2u;
    qv_core_map_entry_t *entries = capacity <= 0x80000000ull ? static_cast<qv_core_map_entry_t *>(qv_calloc_tls(
                                                                   sizeof(qv_core_map_entry_t) * capacity))
                                                             : nullptr;
    ok = entries != nullptr;
    if (ok) {
      map->entries = entries;
      map->capacity = (uint32_t)capacity;
      map->mask = capacity - 1u;
      map->threshold = capacity * 9u / 10u;
    }
  }
  for (uint32_t i = 0; ok && i < count; i++) {
    qv_slot_t k, v;
    const bool function_key = qv_codec__remaining(buf) != 0 && *buf->cursor == QV_FUNCTION;
    qv_type_t kt = qv_slot__load(&k, owner, buf, ctx);
    if (kt == QV_DECODE_FAILED) {
      ok = false;
      break;
    }
    qv_type_t vt = qv_slot__load(&v, owner, buf, ctx);
    if (vt == QV_DECODE_FAILED) {
      drop_loaded(obj, k, kt, m);
      ok = false;
      break;
    }
    if (vt == QV_ANY || (vt == QV_OBJECT && v.o == nullptr)) {
      vt = QV_NULL;
      v.u = 0;
    }
    if (function_key && kt == QV_NULL) {
      // A function key whose function is gone: the pair has no key any more.
      drop_loaded(obj, v, vt, m);
      continue;
    }
    if (!is_key(k, kt) || !qv_core_map__put(obj, k.u, kt, v.u, vt, m)) {
      drop_loaded(obj, k, kt, m);
      drop_loaded(obj, v, vt, m);
      ok = false;
    }
  }
  if (!ok) {
    if (owner == nullptr)
      qv_object__un_mark(obj, m);
    else
      qv_core_Map__finalize(obj, m);
    return QV_DECODE_FAILED;
  }
  s->o = obj;
  return QV_OBJECT;
}

qv_object_t *qv_core_Map__create(void) { return qv_core_map__create(); }

void qv_core_Map__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) {
  qv_core_map_t *map = as_map(self_ptr);
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_core_map_entry_t &e = map->entries[i];
    if (e.key_tag == QV_NULL) continue;
    if (e.key_tag == QV_OBJECT && e.key != 0)
      qv_core__finalize_cell_object(self_ptr, reinterpret_cast<qv_object_t *>(e.key), ctx, "qv_core_Map__finalize");
    if (e.value_tag == QV_OBJECT && e.value != 0)
      qv_core__finalize_cell_object(self_ptr, reinterpret_cast<qv_object_t *>(e.value), ctx,
                                    "qv_core_Map__finalize");
  }
  free_record(map);
}

void qv_core_Map__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_core_map_t *map = reinterpret_cast<const qv_core_map_t *>(self_ptr);
  qv_buffer__add_char(buf, '{');
  bool first = true;
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_core_map_entry_t &e = map->entries[i];
    if (e.key_tag == QV_NULL) continue;
    if (!first) qv_buffer__add_char(buf, ',');
    first = false;
    add_key(buf, e, prog);
    qv_buffer__add_char(buf, ':');
    qv_buffer__add_as_json(buf, e.value, e.value_tag, prog);
  }
  qv_buffer__add_char(buf, '}');
}

}  // extern "C"
