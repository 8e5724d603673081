// Map calls run in place at their call sites by the dispatch loop, where
// the operands allow, with the result the direct native gives.
#include <cstddef>
#include <cstring>

#include "compiler/opcodes.h"
#include "machine/interpreter.h"
#include "qv/core_natives.h"
#include "qv/map.h"

namespace {

// Whether giving up a reference to (value, tag) only counts it down: no
// object, or a plain heap object that keeps other references.
inline bool drops_plainly(uint64_t value, uint32_t tag) {
  if (tag != QV_OBJECT || value == 0) return true;
  const qv_object_t *const obj = reinterpret_cast<const qv_object_t *>(value);
  return obj->owner == nullptr && obj->refcount > 1;
}

// The references an in-place set gives up, in this order: the old value's,
// the key argument's (`key_obj`, 0 for a key that is no object) and the
// receiver's. Returns `words`.
__attribute__((noinline)) uint32_t give_up_set(qv_machine_t *m, uint64_t old, uint32_t old_tag, uint64_t key_obj,
                                               qv_core_map_t *map, uint32_t words) {
  qv_vm__release(m, old, old_tag);
  qv_vm__release(m, key_obj, QV_OBJECT);
  qv_vm__release(m, reinterpret_cast<uint64_t>(map), QV_OBJECT);
  return words;
}

// Whether the op after the call, `next`, is a pop of its value alone (the
// op word {QV_OP_POP, 1} read whole). (A call is never the last op of the
// code: the op after it is the one the machine runs next, and every
// function's code ends with its return.)
inline bool value_dropped(const qv_program_op_t *next) {
  uint64_t word;
  static_assert(sizeof(qv_program_op_t) == 8 && offsetof(qv_program_op_t, arg) == 4);
  memcpy(&word, next, sizeof word);
  return word == ((uint64_t)1 << 32 | QV_OP_POP);
}

// The set of qv_op__map_set_object at entry e of the Map, where
// its key is (`key_obj` the key argument when it is an object, else 0): the
// words of the ops it ran. (Its slow parts are calls in tail position, so
// that the way without them saves no registers.)
__attribute__((always_inline)) inline uint32_t set_at(qv_machine_t *m, uint32_t recv, qv_core_map_t *map,
                                                      qv_core_map_entry_t &e, uint64_t key_obj,
                                                      const qv_program_op_t *next) {
  qv_slot_t *const sd = m->stack.data;
  const uint64_t value = sd[recv + 2].u;
  qv_object_t *const obj = reinterpret_cast<qv_object_t *>(value);
  const uint32_t value_tag = value == 0 ? (uint32_t)QV_NULL : (uint32_t)QV_OBJECT;
  uint32_t words;
  if (value_dropped(next) && (value == 0 || obj->owner == nullptr)) {
    // The pop after the call runs with it: the argument's reference goes
    // to the entry (the value's reference the call gives, which the pop
    // would count down again, is not taken).
    m->stack.size = recv;
    words = 3;
  } else {
    if (value != 0) qv_object__mark(obj);
    m->stack.size = recv + 1;
    sd[recv].u = value;
    m->stack.types[recv] = (qv_type_t)value_tag;
    words = 2;
  }
  const uint64_t old = e.value;
  const uint32_t old_tag = e.value_tag;
  e.value = value;
  e.value_tag = value_tag;
  // (Where none of them is the last or a stored object's, they are counted
  // down here, without a call.)
  if (__builtin_expect(drops_plainly(old, old_tag) && drops_plainly(key_obj, QV_OBJECT) && map->header.refcount > 1,
                       1)) {
    if (old_tag == QV_OBJECT && old != 0) reinterpret_cast<qv_object_t *>(old)->refcount--;
    if (key_obj != 0) reinterpret_cast<qv_object_t *>(key_obj)->refcount--;
    map->header.refcount--;
    return words;
  }
  return give_up_set(m, old, old_tag, key_obj, map, words);
}

// set_at for an int key found in its home slot, entry e. (Apart, so that
// the tests and the lookup before it save no registers.)
__attribute__((noinline)) uint32_t set_int_key_at(qv_machine_t *m, uint32_t recv, qv_core_map_t *map,
                                                  qv_core_map_entry_t *e, const qv_program_op_t *next) {
  return set_at(m, recv, map, *e, 0, next);
}

// qv_op__map_set_object with an int key (of hash h) that is not in its
// home slot: the three slots after it compared at once, then the probe.
// (The hint is not tried: a key set again is mostly not the one looked up
// last.)
__attribute__((noinline)) uint32_t set_int_key_away(qv_machine_t *m, uint32_t recv, qv_core_map_t *map,
                                                    uint64_t key, uint64_t h, const qv_program_op_t *next) {
  const qv_core_map_entry_t *const entries = map->entries;
  const uint64_t mask = map->mask, home = h & mask;
  int64_t s = -1;
  if (home + 4 <= mask + 1) {
    const qv_core_map_entry_t *const e = entries + home;
    const unsigned found =
        (unsigned)(e[1].key == key) << 1 | (unsigned)(e[2].key == key) << 2 | (unsigned)(e[3].key == key) << 3;
    if (found != 0 && e[__builtin_ctz(found)].key_tag == QV_INT) s = (int64_t)home + __builtin_ctz(found);
  }
  if (s < 0) {
    s = qv_core_map__find_int(map, h, key);
    if (s < 0) return 0;
  }
  return set_at(m, recv, map, map->entries[qv_core_map__keep_hint(entries, (uint64_t)s)], 0, next);
}

// qv_op__map_set_object with a key that is no int.
__attribute__((noinline)) uint32_t set_object_key(qv_machine_t *m, uint32_t recv, qv_core_map_t *map, uint64_t key,
                                                  uint32_t key_tag, const qv_program_op_t *next) {
  if (!qv_vm__is_string(key, key_tag)) return 0;
  const int64_t s = qv_core_map__find_string(map, reinterpret_cast<const qv_object_t *>(key));
  if (s < 0) return 0;
  return set_at(m, recv, map, map->entries[s], key, next);
}

// The references qv_op__map_get gives up, the key argument's (key, tag)
// and then the receiver's, where one of them is the last or a stored
// object's.
__attribute__((noinline)) void give_up_get(qv_machine_t *m, uint64_t key, uint32_t tag, qv_core_map_t *map) {
  qv_vm__release(m, key, tag);
  qv_vm__release(m, reinterpret_cast<uint64_t>(map), QV_OBJECT);
}

// The end of qv_op__map_get where the key's lookup gave slot s (-1 for a
// key the Map does not hold): `key_obj` is the key argument where it is an
// object, else 0.
__attribute__((always_inline)) inline bool get_at(qv_machine_t *m, uint32_t recv, qv_core_map_t *map, int64_t s,
                                                  uint64_t key_obj) {
  uint64_t v = 0;
  uint32_t tag = QV_NULL;
  if (s >= 0) {
    const qv_core_map_entry_t &e = map->entries[s];
    v = e.value;
    tag = e.value_tag;
    qv_vm__retain(v, tag);
  } else if (s != -1) {
    return false;
  }
  m->stack.data[recv].u = v;
  m->stack.types[recv] = (qv_type_t)tag;
  m->stack.size = recv + 1;
  // (Where neither is the last or a stored object's, they are counted
  // down here, without a call.)
  if (__builtin_expect(drops_plainly(key_obj, QV_OBJECT) && map->header.owner == nullptr && map->header.refcount > 1,
                       1)) {
    if (key_obj != 0) reinterpret_cast<qv_object_t *>(key_obj)->refcount--;
    map->header.refcount--;
    return true;
  }
  give_up_get(m, key_obj, QV_OBJECT, map);
  return true;
}

// qv_op__map_get with an int key. (Apart, as the other keys' way, so that
// the test of the key's kind saves no registers.)
__attribute__((noinline)) bool get_int_key(qv_machine_t *m, uint32_t recv, qv_core_map_t *map, uint64_t key) {
  return get_at(m, recv, map, qv_core_map__find_int_hinted(map, key), 0);
}

// qv_op__map_get with a String key of at most 16 bytes that keeps the low
// bits of its table hash, where qv_core_map__find_string_kept gave `s`:
// QV_CORE_MAP_FIND_FURTHER (the probe goes on after the slots it compared)
// or QV_CORE_MAP_FIND_FULL.
__attribute__((noinline)) bool get_string_key_further(qv_machine_t *m, uint32_t recv, qv_core_map_t *map,
                                                      uint64_t key, int64_t s) {
  const auto *const str = reinterpret_cast<const qv_core_string_t *>(key);
  if (s == QV_CORE_MAP_FIND_FURTHER)
    s = qv_core_map__find_string_kept_from(map, str, (str->mixed & map->mask) + 4 <= map->mask + 1 ? 4 : 1);
  if (s == QV_CORE_MAP_FIND_FULL) s = qv_core_map__find_string(map, &str->header);
  return get_at(m, recv, map, s, key);
}

// qv_op__map_get with a String key of at most 16 bytes that keeps the low
// bits of its table hash: where it is near its home slot, found without a
// call, so that no registers are saved.
__attribute__((noinline)) bool get_string_key_kept(qv_machine_t *m, uint32_t recv, qv_core_map_t *map,
                                                   uint64_t key) {
  const int64_t s = qv_core_map__find_string_kept(map, reinterpret_cast<const qv_core_string_t *>(key), true);
  if (s < -1) return get_string_key_further(m, recv, map, key, s);
  return get_at(m, recv, map, s, key);
}

// qv_op__map_get with any other String key.
__attribute__((noinline)) bool get_string_key(qv_machine_t *m, uint32_t recv, qv_core_map_t *map, uint64_t key) {
  return get_at(m, recv, map, qv_core_map__find_string(map, reinterpret_cast<const qv_object_t *>(key)), key);
}

// The slot of String key `key` in the Map's table (not empty), or -1: by
// qv_core_map__find_string_kept where it can tell, else by
// qv_core_map__find_string. (Apart, and with the byte comparison inlined,
// so that the callers' other ways keep their registers.)
__attribute__((noinline, flatten)) int64_t find_string_key(const qv_core_map_t *map, uint64_t key) {
  const int64_t s = qv_core_map__find_string_kept(map, reinterpret_cast<const qv_core_string_t *>(key), false);
  if (__builtin_expect(s != QV_CORE_MAP_FIND_FULL, 1)) return s;
  return qv_core_map__find_string(map, reinterpret_cast<const qv_object_t *>(key));
}

}  // namespace

// Map.set of an object value (or null) on the Map object in slot recv, its
// key and value in the two slots above, in place, as the direct native
// gives it where the key is an int or a String the Map holds, and the Map
// is of the heap and below its growth threshold: the entry takes the value
// with a reference of its own, the argument's reference goes with the
// value into slot recv (the call's value), and the old value, the key
// argument and the receiver's reference are given back; the stack ends at
// recv + 1. Where the op after the call (`next`) is a pop of one value and
// the value is null or of the heap, that pop runs too: the entry takes the
// argument's reference and the stack ends at recv. Returns the words of the
// ops run: 2 for the call's, 3 with the pop's; 0, with nothing changed, for
// every other set.
uint32_t qv_op__map_set_object(qv_machine_t *m, uint32_t recv, const qv_program_op_t *next) {
  const qv_slot_t *const sd = m->stack.data;
  auto *const map = reinterpret_cast<qv_core_map_t *>(sd[recv].u);
  // (A Map without a table has a threshold of 0.)
  if (map->header.type != qv_core_Map || map->header.owner != nullptr || map->size >= map->threshold) return 0;
  const uint64_t key = sd[recv + 1].u;
  const uint32_t key_tag = m->stack.types[recv + 1];
  if (key_tag != QV_INT) return set_object_key(m, recv, map, key, key_tag, next);
  // Most int keys sit in their home slot: that slot is tried first, the
  // hint and the probe apart.
  qv_core_map_entry_t *const entries = map->entries;
  const uint64_t h = qslot__mix(key), home = h & map->mask;
  qv_core_map_entry_t &e = entries[home];
  if (e.key != key || e.key_tag != QV_INT) return set_int_key_away(m, recv, map, key, h, next);
  qv_core_map__keep_hint(entries, home);
  return set_int_key_at(m, recv, map, &e, next);
}

// Map.get on the Map object in slot recv with its key in the slot above
// (the stack ending there), in place, as map_inline of the dispatch loop
// and the call's frame give it: where the Map is a heap or stored Map with
// a table and the key an int or a String, the value under the key (a
// reference of its own) or null takes slot recv, the key argument's and the
// receiver's references are given back, and the stack ends at recv + 1.
// False, with nothing changed, for every other get.
bool qv_op__map_get(qv_machine_t *m, uint32_t recv) {
  auto *const map = reinterpret_cast<qv_core_map_t *>(m->stack.data[recv].u);
  if (map->header.type != qv_core_Map || map->capacity == 0) return false;
  const uint64_t key = m->stack.data[recv + 1].u;
  const uint32_t key_tag = m->stack.types[recv + 1];
  if (key_tag == QV_INT) return get_int_key(m, recv, map, key);
  // (qv_vm__is_string, its tests one by one)
  if (key_tag != QV_OBJECT || key == 0) return false;
  const auto *const str = reinterpret_cast<const qv_core_string_t *>(key);
  const uint32_t string_type = qv_core_String;
  if (__builtin_expect(str->header.type != string_type, 0)) return false;
  if (__builtin_expect(string_type == 0, 0)) return false;
  if (str->mixed != 0 && str->length <= 16) return get_string_key_kept(m, recv, map, key);
  return get_string_key(m, recv, map, key);
}

bool qv_op__map_count(qv_machine_t *m, const qv_program_op_t *pc, uint32_t fb, const uint64_t *get_site,
                      const uint64_t *set_site) {
  const qv_slot_t *const sd = m->stack.data;
  const qv_type_t *const st = m->stack.types;
  const uint32_t r = fb + pc[0].arg, k = fb + pc[1].arg;
  // (The ops would push four values and call two natives: room for them
  // is left to the ops themselves where there is none.)
  if (st[r] != QV_OBJECT || sd[r].u == 0 || m->stack.size + 4 > m->stack.capacity ||
      m->frames.cur + 1 == m->frames.end)
    return false;
  auto *const map = reinterpret_cast<qv_core_map_t *>(sd[r].u);
  // (A Map without a table has a threshold of 0.)
  const uint32_t type = map->header.type;
  if (type != qv_core_Map || type == 0 || map->header.owner != nullptr || map->size >= map->threshold) return false;
  // Both sites ran their direct natives on a Map and a key of this kind
  // (the set with an int value), so the methods are Map.get and Map.set.
  // (The two entries differ from one word only in the set's value tag and
  // the natives' places.)
  const uint32_t key_tag = st[k];
  const uint64_t entry = direct_entry(type, key_tag, QV_INLINE_DIRECT);
  static_assert(direct_entry(1, 2, QV_DIRECT_MAP_GET) == (direct_entry(1, 2, QV_INLINE_DIRECT) | 1) &&
                direct_entry(1, 2 | QV_INT << 8, QV_DIRECT_MAP_SET) ==
                    (direct_entry(1, 2, QV_INLINE_DIRECT) | (uint64_t)QV_INT << 24 | 2));
  if (__atomic_load_n(get_site, __ATOMIC_RELAXED) != (entry | (QV_DIRECT_MAP_GET - QV_INLINE_DIRECT)) ||
      __atomic_load_n(set_site, __ATOMIC_RELAXED) !=
          (entry | (uint64_t)QV_INT << 24 | (QV_DIRECT_MAP_SET - QV_INLINE_DIRECT)))
    return false;
  const uint64_t key = sd[k].u;
  int64_t s;
  if (key_tag == QV_INT)
    s = qv_core_map__find_int_hinted(map, key);
  else if (qv_vm__is_string(key, key_tag))
    s = find_string_key(map, key);
  else
    return false;
  // (A key the Map does not hold is inserted by the set: the ops do it.)
  if (s < 0) return false;
  qv_core_map_entry_t &e = map->entries[s];
  uint64_t v;
  if (e.value_tag == QV_INT)
    v = e.value;
  else if (e.value_tag == QV_NULL)
    v = qv_program_op__raw(pc + 9);  // the value of ?? when the get gives null
  else
    return false;
  const uint64_t d = qv_program_op__raw(pc + 11);
  e.value = pc[12].opcode == QV_OP_ADD ? v + d : v - d;
  e.value_tag = QV_INT;
  return true;
}
