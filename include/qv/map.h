/* Map: the hash map of the core library, an open-addressing table with Robin
   Hood probing and backward-shift removal, keyed by primitive values and
   Strings (a String key is the Map's own copy) and hashed with the value
   hash of the runtime; a String's hash (FNV-1, whose low bits put many
   Strings on one home slot) is passed through the 64-bit finaliser first.
   A key tag of 0 marks a free entry. Values follow the ownership rules of
   Array cells. */
#ifndef QV_MAP_H
#define QV_MAP_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/memory.h"
#include "qv/object.h"
#include "qv/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_core_map_entry {
  uint64_t hash; /* qslot__hash of the key; of a String key, qslot__mix of it */
  uint64_t key;
  uint64_t value;
  uint32_t key_tag; /* 0: free entry */
  uint32_t value_tag;
} qv_core_map_entry_t;

typedef struct qv_core_map {
  qv_object_t header;
  qv_core_map_entry_t *entries; /* `capacity` entries, null until the first insertion */
  uint32_t size;
  uint32_t capacity;  /* 0 or a power of two from 16 */
  uint64_t threshold; /* floor(capacity * 9 / 10) */
  uint64_t mask;      /* capacity - 1 */
  /* Counts the changes of which entries are used: every insertion of a new
     key, removal and new table. (A walk that remembers which entries it
     found used tells by it that they may have moved.) */
  uint64_t layout_changes;
} qv_core_map_t;

/* The slot of the entry whose key is the int `key`, of hash `hash`
   (qslot__mix of the key), in a Map that has a table (capacity not 0): -1
   when there is none, -2 when an entry on the key's probe holds a key of
   another kind (a number of another kind may equal it: only the full
   comparison of qv_core_map__get_internal tells). Two int keys are equal
   only with equal words, so no call is made. */
static inline int64_t qv_core_map__find_int(const qv_core_map_t *map, uint64_t hash, uint64_t key) {
  const uint64_t mask = map->mask;
  const qv_core_map_entry_t *const entries = map->entries;
  uint64_t s = hash & mask;
  /* A probe past every slot meets a resident nearer its home than the probe
     is long, so the distance test also bounds the walk. */
  for (uint64_t i = 0;; i++, s = (s + 1) & mask) {
    const qv_core_map_entry_t *e = &entries[s];
    if (e->key_tag != QV_INT) return e->key_tag == QV_NULL ? -1 : -2;
    if (e->key == key) return (int64_t)s;
    if (((s - e->hash) & mask) < i) return -1;
  }
}

/* The entry table and slot where this thread last found a key (a count
   read and then set again looks its key up twice in a row): lookups try that
   slot first, and take it only when the entry there holds the key. Keys are
   unique in a table, so a hint left by another table, or by one changed
   since, is merely missed. */
extern __thread const qv_core_map_entry_t *qv_core_map__hint_table QV_RUNTIME_TLS;
extern __thread uint64_t qv_core_map__hint_slot QV_RUNTIME_TLS;

#if defined(QV_TEST_BUILD)
/* The test build's switch to the general paths (foundation/general_paths.h):
   no hint is kept and the home slot is not tried alone, so every lookup
   probes. */
extern bool qv_general_paths;
#endif

/* Slot s of `entries`, where a key was found, becomes the hint; returns s. */
static inline int64_t qv_core_map__keep_hint(const qv_core_map_entry_t *entries, uint64_t s) {
#if defined(QV_TEST_BUILD)
  if (qv_general_paths) return (int64_t)s;
#endif
  qv_core_map__hint_table = entries;
  qv_core_map__hint_slot = s;
  return (int64_t)s;
}

/* qv_core_map__find_int from this thread's hint on: the hinted slot, then
   the key's home slot, then that slot and the three after it compared at
   once, then the probe. A slot found becomes the hint. */
static inline int64_t qv_core_map__find_int_hinted(const qv_core_map_t *map, uint64_t key) {
  const qv_core_map_entry_t *const entries = map->entries;
  const uint64_t hint = qv_core_map__hint_slot;
  if (entries == qv_core_map__hint_table && hint <= map->mask && entries[hint].key_tag == QV_INT &&
      entries[hint].key == key)
    return (int64_t)hint;
  const uint64_t h = qslot__mix(key), home = h & map->mask;
#if defined(QV_TEST_BUILD)
  if (!qv_general_paths)
#endif
    if (entries[home].key == key && entries[home].key_tag == QV_INT) return qv_core_map__keep_hint(entries, home);
  int64_t s;
  if (home + 4 <= map->mask + 1) {
    const qv_core_map_entry_t *const e = entries + home;
    const unsigned found = (unsigned)(e[0].key == key) | ((unsigned)(e[1].key == key) << 1) |
                           ((unsigned)(e[2].key == key) << 2) | ((unsigned)(e[3].key == key) << 3);
    s = (int64_t)home + __builtin_ctz(found | 16u);
    if (found == 0 || entries[s].key_tag != QV_INT) s = qv_core_map__find_int(map, h, key);
  } else {
    s = qv_core_map__find_int(map, h, key);
  }
  return s >= 0 ? qv_core_map__keep_hint(entries, (uint64_t)s) : s;
}

/* What qv_core_map__find_string_kept gives where only
   qv_core_map__find_string tells, and, with `near`, where the key is not
   within its home slot and the three after it. */
#define QV_CORE_MAP_FIND_FULL (-3)
#define QV_CORE_MAP_FIND_FURTHER (-4)

/* Slot s, where the entry's hash has the low 32 bits of String `key`'s (of
   n bytes, at most 16), when the entry holds a String of the key's bytes,
   else QV_CORE_MAP_FIND_FULL. */
static inline __attribute__((always_inline)) int64_t qv_core_map__string_kept_at(const qv_core_map_t *map, uint64_t s,
                                                                                  const qv_core_string_t *key,
                                                                                  uint32_t n) {
  const qv_core_map_entry_t *e = &map->entries[s];
  const qv_core_string_t *k = (const qv_core_string_t *)e->key;
  if (e->key_tag == QV_OBJECT && k->length == n && k->header.type == qv_core_String &&
      qv_core_string__same_bytes(k->bytes, key->bytes, n))
    return (int64_t)s;
  return QV_CORE_MAP_FIND_FULL;
}

/* qv_core_map__find_string_kept for a String key that keeps the low bits
   of its table hash and has at most 16 bytes, from the entry `from` slots
   after its home on (1 to 4, not past the table's end): the probe's
   entries before it hold none of those bits. (Past the end of the key's
   probe, an entry that has those bits holds another key: its bytes
   tell.) */
static inline __attribute__((always_inline)) int64_t qv_core_map__find_string_kept_from(const qv_core_map_t *map,
                                                                                         const qv_core_string_t *key,
                                                                                         uint64_t from) {
  const uint32_t h = key->mixed;
  const uint64_t mask = map->mask;
  const qv_core_map_entry_t *const entries = map->entries;
  uint64_t s = ((h & mask) + from) & mask;
  /* (The probe's own distance is i.) */
  for (uint64_t i = from;; i++, s = (s + 1) & mask) {
    const qv_core_map_entry_t *f = &entries[s];
    if ((uint32_t)f->hash == h) return qv_core_map__string_kept_at(map, s, key, key->length);
    if (f->key_tag == QV_NULL || ((s - f->hash) & mask) < i) return -1;
  }
}

/* The slot of the entry whose key is a String holding the bytes of String
   `key` (of at most 16 bytes), or -1 when there is none, in a Map that has
   a table (capacity not 0), by the low 32 bits of the table hash that the
   String keeps (`mixed`): the first entry on the key's probe whose hash has
   those bits, where it holds a String of the key's bytes. Where the String
   keeps no such bits, where the key is longer, or where that entry holds
   another key, QV_CORE_MAP_FIND_FULL: qv_core_map__find_string tells.
   With `near`, QV_CORE_MAP_FIND_FURTHER where the key's home slot is used
   and none of it and the three slots after it has those bits. No call is
   made and no hint is kept. (By the test build's general paths, always
   QV_CORE_MAP_FIND_FULL.) */
static inline __attribute__((always_inline)) int64_t qv_core_map__find_string_kept(const qv_core_map_t *map,
                                                                                    const qv_core_string_t *key,
                                                                                    bool near) {
#if defined(QV_TEST_BUILD)
  if (qv_general_paths) return QV_CORE_MAP_FIND_FULL;
#endif
  const uint32_t h = key->mixed;
  const uint32_t n = key->length;
  if (h == 0 || n > 16) return QV_CORE_MAP_FIND_FULL;
  const uint64_t mask = map->mask;
  const qv_core_map_entry_t *const entries = map->entries;
  const uint64_t home = h & mask;
  const qv_core_map_entry_t *const e = &entries[home];
  /* (A free entry's hash is 0, and h is not.) */
  if ((uint32_t)e->hash == h) return qv_core_map__string_kept_at(map, home, key, n);
  if (e->key_tag == QV_NULL) return -1;
  /* Most keys sit within three slots after their home: those three hashes
     are compared at once. (An entry past the end of the key's probe that
     has those bits holds another key: its bytes tell.) */
  if (home + 4 <= mask + 1) {
    const unsigned found = (unsigned)((uint32_t)e[1].hash == h) << 1 | (unsigned)((uint32_t)e[2].hash == h) << 2 |
                           (unsigned)((uint32_t)e[3].hash == h) << 3;
    if (found != 0) return qv_core_map__string_kept_at(map, home + (uint64_t)__builtin_ctz(found), key, n);
  }
  if (near) return QV_CORE_MAP_FIND_FURTHER;
  return qv_core_map__find_string_kept_from(map, key, 1);
}

/* The slot of the entry whose key is a String holding the bytes of String
   `key`, or -1 (keys of other kinds never equal a String), from this
   thread's hint on; a slot found becomes the hint. */
int64_t qv_core_map__find_string(const qv_core_map_t *map, const qv_object_t *key);

/* This thread's hinted slot when the entry there has the int key `key`
   (key_tag QV_INT) or a String key with the bytes of String `key` (key_tag
   QV_OBJECT), else -1; nothing is looked up. */
int64_t qv_core_map__hinted_slot(const qv_core_map_t *map, uint64_t key, uint32_t key_tag);

/* Key equality of Maps: the value equality of the runtime made symmetric.
   Keys of the same tag compare by that equality; keys of different tags are
   equal only when both are numbers, a float on either side comparing with
   the other as floats (within 1e-7). So the entry a key finds does not
   depend on which of two keys was stored first. */
bool qv_core_map__keys_equal(uint64_t a, uint32_t tag_a, uint64_t b, uint32_t tag_b, const qv_program_t *prog);

/* The value stored under a key equal to (key, key_tag): its payload, with
   its tag through `value_tag`. When there is none, 0 is returned and
   `value_tag` is left as it was (callers preset it to 0). No reference is
   taken. The key must be a primitive or a String. */
uint64_t qv_core_map__get_internal(qv_object_t *map, uint64_t key, uint32_t key_tag, uint32_t *value_tag,
                                   const qv_program_t *prog);

/* The body of Map.set without its result: takes the value (one reference,
   or attached to the Map's stored block), copies a String key, inserts or
   replaces, marks the owner dirty. On failure it sets wrong_params on the
   machine ("map set error: value can't be attach", "only primitive object
   or string are allowed as Map key", "internal error! map attach string
   key") and inserts nothing. The key must not be null. The caller keeps its
   own reference on the value. False on failure. */
bool qv_core_Map__set_internal(qv_object_t *map, uint64_t key, uint32_t key_tag, uint64_t value, uint32_t value_tag,
                               qv_machine_t *machine);

/* Removes the entry of a key equal to (key, key_tag); true when one was
   removed. False too, nothing removed and runtime_error "out of memory"
   set on the machine, when a walk of the Map could not keep the keys it
   has still to visit (qv_vm__map_walks_changing). */
bool qv_core_map__remove(qv_object_t *map, uint64_t key, uint32_t key_tag, qv_machine_t *machine);

/* Inserts (key, value) as they are: no copy, no reference, no attach. An
   entry with an equal key gives up its key and value and takes the new
   ones. False only when memory runs out (the table cannot grow, or a walk
   of the Map could not keep the keys it has still to visit); nothing
   changes then. */
bool qv_core_map__put(qv_object_t *map, uint64_t key, uint32_t key_tag, uint64_t value, uint32_t value_tag,
                      qv_machine_t *machine);

/* Gives the entry whose key equals (key, key_tag), of that same kind, the
   value (value, value_tag) as it is, its old value given up; the stored key
   stays. False, and nothing changes, when there is no such entry or when
   the table is at its growth threshold (qv_core_map__put then grows it). */
bool qv_core_map__replace_value(qv_object_t *map, uint64_t key, uint32_t key_tag, uint64_t value,
                                uint32_t value_tag, qv_machine_t *machine);

/* The slot of the entry whose key equals (key, key_tag), or -1. */
int64_t qv_core_map__slot_of(const qv_core_map_t *map, uint64_t key, uint32_t key_tag, const qv_program_t *prog);

/* Called by the Map's code just before a change of which entries it uses
   (a new key, a removal, a new table) while machine m runs for-in loops:
   every walk of the Map on m that has not done so yet keeps the keys it has
   still to visit, and goes on over them (machine/op_loops.cpp). False when
   memory runs out; the change must not be made then. */
bool qv_vm__map_walks_changing(qv_machine_t *m, const qv_core_map_t *map);

/* A new empty Map (no entries), reference count 1; null when memory runs out. */
qv_object_t *qv_core_map__create(void);

#ifdef __cplusplus
}
#endif

#endif
