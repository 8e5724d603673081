// Map calls run in place at their call sites by the dispatch loop, where
// the operands allow, with the result the direct native gives.
#include "machine/interpreter.h"
#include "qv/core_natives.h"
#include "qv/map.h"

// Map.set of an object value (or null) on the Map object in slot recv, its
// key and value in the two slots above, in place, as the direct native
// gives it where the key is an int or a String the Map holds, and the Map
// is of the heap and below its growth threshold: the entry takes the value
// with a reference of its own, the argument's reference goes with the
// value into slot recv (the call's value), and the old value, the key
// argument and the receiver's reference are given back; the stack ends at
// recv + 1. False, with nothing changed, for every other set.
bool qv_op__map_set_object(qv_machine_t *m, uint32_t recv) {
  qv_slot_t *const sd = m->stack.data;
  qv_type_t *const st = m->stack.types;
  auto *const map = reinterpret_cast<qv_core_map_t *>(sd[recv].u);
  if (map->header.type != qv_core_Map || map->header.owner != nullptr || map->capacity == 0 ||
      map->size >= map->threshold)
    return false;
  const uint64_t key = sd[recv + 1].u;
  const uint32_t key_tag = st[recv + 1];
  int64_t s;
  if (key_tag == QV_INT)
    s = qv_core_map__find_int_hinted(map, key);
  else if (qv_vm__is_string(key, key_tag))
    s = qv_core_map__find_string(map, reinterpret_cast<const qv_object_t *>(key));
  else
    return false;
  if (s < 0) return false;
  const uint64_t value = sd[recv + 2].u;
  uint32_t value_tag = QV_OBJECT;
  if (value == 0)
    value_tag = QV_NULL;
  else
    qv_object__mark(reinterpret_cast<qv_object_t *>(value));
  qv_core_map_entry_t &e = map->entries[s];
  const uint64_t old = e.value;
  const uint32_t old_tag = e.value_tag;
  e.value = value;
  e.value_tag = value_tag;
  m->stack.size = recv + 1;
  sd[recv].u = value;
  st[recv] = (qv_type_t)value_tag;
  qv_vm__release(m, old, old_tag);
  if (key_tag == QV_OBJECT) qv_vm__release(m, key, QV_OBJECT);
  qv_vm__release(m, reinterpret_cast<uint64_t>(map), QV_OBJECT);
  return true;
}
