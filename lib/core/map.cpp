// The table of a Map: Robin Hood insertion with growth, lookup with the
// early exit of the probe distance, backward-shift removal, and the key
// equality that all three use.
#include <cmath>
#include <cstring>

#include "lib/core/native.h"
#include "qv/map.h"
#include "qv/memory.h"
#include "qv/string.h"

namespace {

constexpr uint32_t kInitialCapacity = 16;
static_assert(sizeof(qv_core_map_entry_t) == 32, "Map entry");
static_assert(sizeof(qv_core_map_t) == 56, "Map record");

inline qv_core_map_t *as_map(qv_object_t *o) { return reinterpret_cast<qv_core_map_t *>(o); }

inline uint64_t distance(uint64_t slot, uint64_t hash, uint64_t mask) { return (slot - (hash & mask)) & mask; }

// Tags that compare with a float by their numeric reading.
inline bool is_number_tag(uint32_t tag) {
  return (tag >= QV_BOOL && tag <= QV_DURATION) || (tag >= QV_TI2D && tag <= QV_TF4D);
}

// The String that key (key, tag) is, or null.
inline const qv_core_string_t *string_key(uint64_t key, uint32_t tag) {
  if (tag != QV_OBJECT || key == 0 || qv_core_String == 0) return nullptr;
  const auto *o = reinterpret_cast<const qv_object_t *>(key);
  return o->type == qv_core_String ? reinterpret_cast<const qv_core_string_t *>(o) : nullptr;
}

// A String key's hash in the table: its FNV-1 hash mixed once more, since
// FNV-1's low bits, which pick the home slot, are alike for Strings that
// differ in their last bytes.
inline uint64_t string_key_hash(uint64_t fnv) { return qslot__mix(fnv); }

// The hash of a key: an int's and a String's known one inline, the rest by
// the common rule.
inline uint64_t key_hash(uint64_t key, uint32_t tag, const qv_program_t *prog) {
  if (tag == QV_INT) return qslot__mix(key);
  const qv_core_string_t *str = string_key(key, tag);
  if (str != nullptr) return string_key_hash(str->hash != 0 ? str->hash : qslot__hash(key, tag, prog));
  return qslot__hash(key, tag, prog);
}
// Whether entry e (whose key is set) holds the key (key, tag) whose hash is
// h. Two keys of one kind other than float are equal only with equal hashes,
// and two ints only with equal words; floats (equal within a tolerance) and
// keys of two kinds take the full comparison.
inline bool entry_has_key(const qv_core_map_entry_t &e, uint64_t h, uint64_t key, uint32_t tag,
                          const qv_program_t *prog) {
  if (e.key_tag == tag && tag != QV_FLOAT) {
    if (e.hash != h) return false;
    if (tag == QV_INT) return e.key == key;
  }
  return qv_core_map__keys_equal(e.key, e.key_tag, key, tag, prog);
}

// A zeroed table of `capacity` entries; null when memory runs out.
qv_core_map_entry_t *new_table(uint32_t capacity) {
  return static_cast<qv_core_map_entry_t *>(qv_calloc_tls(sizeof(qv_core_map_entry_t) * (uint64_t)capacity));
}

void set_table(qv_core_map_t *map, qv_core_map_entry_t *entries, uint32_t capacity) {
  map->entries = entries;
  map->capacity = capacity;
  map->mask = capacity - 1u;
  map->threshold = (uint64_t)capacity * 9u / 10u;
  map->layout_changes++;
}

// Places an entry whose key is known not to be in the table (growth).
void place(qv_core_map_t *map, qv_core_map_entry_t carried) {
  const uint64_t mask = map->mask;
  uint64_t d = 0;
  for (uint64_t j = 0; j < map->capacity; j++) {
    qv_core_map_entry_t &e = map->entries[((carried.hash & mask) + d) & mask];
    if (e.key_tag == QV_NULL) {
      e = carried;
      map->size++;
      map->layout_changes++;
      return;
    }
    uint64_t n = distance(((carried.hash & mask) + d) & mask, e.hash, mask);
    if (n < d) {
      qv_core_map_entry_t t = e;
      e = carried;
      carried = t;
      d = n;
    }
    d++;
  }
}

// Doubles the table, placing every used entry again in its old order.
bool grow(qv_core_map_t *map, const qv_program_t *prog) {
  const uint32_t old_capacity = map->capacity;
  if (old_capacity >= 0x80000000u) return false;
  qv_core_map_entry_t *old = map->entries;
  qv_core_map_entry_t *entries = new_table(old_capacity * 2u);
  if (entries == nullptr) return false;
  set_table(map, entries, old_capacity * 2u);
  map->size = 0;
  for (uint32_t i = 0; i < old_capacity; i++) {
    if (old[i].key_tag == QV_NULL) continue;
    qv_core_map_entry_t e = old[i];
    e.hash = key_hash(e.key, e.key_tag, prog);
    place(map, e);
  }
  qv_free_tls(old, sizeof(qv_core_map_entry_t) * (uint64_t)old_capacity);
  return true;
}

// Gives up a key or value object of an entry.
inline void release_entry_value(qv_core_map_t *map, uint64_t v, uint32_t tag, qv_machine_t *m) {
  if (tag == QV_OBJECT && v != 0) qv_core__release_cell_object(&map->header, reinterpret_cast<qv_object_t *>(v), m);
}

// The slot of the entry whose key equals (key, tag) with hash h, or -1, by
// the full comparison.
inline int64_t find_compared(const qv_core_map_t *map, uint64_t h, uint64_t key, uint32_t tag,
                             const qv_program_t *prog) {
  const uint64_t mask = map->mask;
  for (uint64_t i = 0; i < map->capacity; i++) {
    const uint64_t s = ((h & mask) + i) & mask;
    const qv_core_map_entry_t &e = map->entries[s];
    if (e.key_tag == QV_NULL) return -1;
    if (distance(s, e.hash, mask) < i) return -1;
    if (entry_has_key(e, h, key, tag, prog)) return (int64_t)s;
  }
  return -1;
}

// What qv_core_map__find_int gives when an entry on the way holds a key of
// another kind, which only the full comparison decides.
constexpr int64_t kOtherKinds = -2;

// Whether entry e holds a String key equal to `key`, whose hash is h: the
// same hash and the same bytes (keys of other kinds never are equal to a
// String).
inline bool holds_string(const qv_core_map_entry_t &e, uint64_t h, const qv_core_string_t *key) {
  if (e.hash != h || e.key_tag != QV_OBJECT) return false;
  const auto *k = reinterpret_cast<const qv_core_string_t *>(e.key);
  return k == key || (k->header.type == qv_core_String && k->length == key->length &&
                      qv_core_string__same_bytes(k->bytes, key->bytes, key->length));
}

// The String object whose lookup left the hint, when a String lookup did
// (a count read and then set again looks up one String object twice in a
// row): a lookup of that same object tries the hinted entry first, and
// takes it only when the entry holds a String of its bytes. (The object
// may have been freed and its memory reused since: the bytes decide.)
__thread const qv_core_string_t *hint_string QV_RUNTIME_TLS = nullptr;

// Slot s of map, where String key `key` was found, kept as the hint.
inline int64_t string_found(const qv_core_map_t *map, uint64_t s, const qv_core_string_t *key) {
  hint_string = key;
  return qv_core_map__keep_hint(map->entries, s);
}

// The slot of the String key `key` (hash h) in map, or -1: every entry of
// the key's probe with an equal hash has its bytes compared.
__attribute__((noinline)) int64_t find_string_compared(const qv_core_map_t *map, uint64_t h,
                                                       const qv_core_string_t *key) {
  const uint64_t mask = map->mask;
  const qv_core_map_entry_t *const entries = map->entries;
  // A probe past every slot meets a resident nearer its home than the
  // probe is long, so the distance test also bounds the walk.
  uint64_t s = h & mask;
  for (uint64_t i = 0;; i++, s = (s + 1) & mask) {
    const qv_core_map_entry_t &e = entries[s];
    if (holds_string(e, h, key)) return string_found(map, s, key);
    if (e.key_tag == QV_NULL || distance(s, e.hash, mask) < i) return -1;
  }
}

// find_string past the first entry met whose hash is h, at slot s: mostly
// the key itself; else (another key of that hash, or a stale hint) the
// whole probe again. Keys of over 16 bytes are compared by memcmp, apart,
// so that the short keys' way keeps no values across a call.
__attribute__((noinline)) int64_t find_long_string_at(const qv_core_map_t *map, uint64_t s, uint64_t h,
                                                      const qv_core_string_t *key) {
  const auto *k = reinterpret_cast<const qv_core_string_t *>(map->entries[s].key);
  if (memcmp(k->bytes, key->bytes, key->length) != 0) return find_string_compared(map, h, key);
  return string_found(map, s, key);
}

__attribute__((noinline)) int64_t find_string_at(const qv_core_map_t *map, uint64_t s, uint64_t h,
                                                 const qv_core_string_t *key) {
  const qv_core_map_entry_t &e = map->entries[s];
  const auto *k = reinterpret_cast<const qv_core_string_t *>(e.key);
  const uint32_t n = key->length;
  if (e.key_tag != QV_OBJECT || k->header.type != qv_core_String || k->length != n)
    return find_string_compared(map, h, key);
  if (n > 16) return find_long_string_at(map, s, h, key);
  if (!qv_core_string__same_bytes(k->bytes, key->bytes, n)) return find_string_compared(map, h, key);
  return string_found(map, s, key);
}

// find_string_compared for a String whose hash is not computed yet.
__attribute__((noinline)) int64_t find_string_unhashed(const qv_core_map_t *map, const qv_core_string_t *key) {
  const uint64_t h =
      string_key_hash(qv_core_string__hash(reinterpret_cast<qv_object_t *>(const_cast<qv_core_string_t *>(key))));
  return find_string_compared(map, h, key);
}

// find_hashed for a String key. The probe compares hashes only and leaves
// the bytes to find_string_at: it keeps no values across a call. (Without
// kHint the hinted slot is not tried first.)
template <bool kHint = true>
__attribute__((always_inline)) inline int64_t find_string(const qv_core_map_t *map, uint64_t h,
                                                          const qv_core_string_t *key) {
  const uint64_t mask = map->mask;
  const qv_core_map_entry_t *const entries = map->entries;
  const uint64_t hint = qv_core_map__hint_slot;
  if (kHint && entries == qv_core_map__hint_table && hint <= mask && entries[hint].hash == h)
    return find_string_at(map, hint, h, key);
  // Most keys sit in their home slot, or within four slots of it: those
  // four hashes are compared at once, without a branch per slot.
  const uint64_t home = h & mask;
  if (entries[home].hash == h) return find_string_at(map, home, h, key);
  if (home + 4 <= mask + 1) {
    const qv_core_map_entry_t *const e = entries + home;
    const unsigned found = (unsigned)(e[0].hash == h) | ((unsigned)(e[1].hash == h) << 1) |
                           ((unsigned)(e[2].hash == h) << 2) | ((unsigned)(e[3].hash == h) << 3);
    if (found != 0) return find_string_at(map, home + (uint64_t)__builtin_ctz(found), h, key);
  }
  // (The probe's own distance is that of slot s from the key's home.)
  for (uint64_t s = home;; s = (s + 1) & mask) {
    const qv_core_map_entry_t &e = entries[s];
    if (e.hash == h) return find_string_at(map, s, h, key);
    if (e.key_tag == QV_NULL || distance(s, e.hash, mask) < distance(s, h, mask)) return -1;
  }
}

// The hinted slot when String k, which the hinted entry holds, has the
// bytes of String `key` (both of one length, over 16 bytes), else
// the probe. (Apart, so that the short keys' way makes no call.)
__attribute__((noinline)) int64_t find_long_string_hinted(const qv_core_map_t *map, uint64_t hint,
                                                          const qv_core_string_t *k, const qv_core_string_t *key);

// The low 32 bits of the table hash of String `key`, whose hash is
// computed: the ones it keeps, else computed and kept in it where it is no
// program constant (those are shared by all threads). (The table's masks
// take no more bits: a table has at most 2^31 entries.)
inline uint32_t low_key_hash(const qv_core_string_t *key) {
  const uint32_t kept = key->mixed;
  if (__builtin_expect(kept != 0, 1)) return kept;
  const uint32_t h = (uint32_t)string_key_hash(key->hash);
  if (!qv_object__owned_by_program(&key->header)) const_cast<qv_core_string_t *>(key)->mixed = h;
  return h;
}

// find_string for a String key whose hash is computed, the hint not taken
// (a call apart, so that the hinted way keeps no values across it), by the
// low halves of the hashes (those of Strings of other bytes may be equal:
// the bytes decide). The first entry of such a hash found, mostly the key
// itself, is compared here where the key has at most 16 bytes; the rest is
// find_string_at's, with the whole hash.
__attribute__((noinline)) int64_t find_string_probed(const qv_core_map_t *map, const qv_core_string_t *key) {
  const uint32_t h = low_key_hash(key);
  const uint64_t mask = map->mask;
  const qv_core_map_entry_t *const entries = map->entries;
  const uint64_t home = h & mask;
  uint64_t s = home;
  if ((uint32_t)entries[home].hash != h) {
    // Most keys sit within four slots of their home: those four hashes are
    // compared at once, without a branch per slot.
    unsigned found = 0;
    if (home + 4 <= mask + 1) {
      const qv_core_map_entry_t *const e = entries + home;
      found = (unsigned)((uint32_t)e[1].hash == h) << 1 | (unsigned)((uint32_t)e[2].hash == h) << 2 |
              (unsigned)((uint32_t)e[3].hash == h) << 3;
    }
    if (found != 0) {
      s = home + (uint64_t)__builtin_ctz(found);
    } else {
      // (The probe's own distance is that of slot s from the key's home.)
      for (s = home;; s = (s + 1) & mask) {
        const qv_core_map_entry_t &e = entries[s];
        if ((uint32_t)e.hash == h) break;
        if (e.key_tag == QV_NULL || distance(s, e.hash, mask) < distance(s, h, mask)) return -1;
      }
    }
  }
  const qv_core_map_entry_t &e = entries[s];
  const auto *k = reinterpret_cast<const qv_core_string_t *>(e.key);
  const uint32_t n = key->length;
  if (e.key_tag == QV_OBJECT && n <= 16 && k->length == n && k->header.type == qv_core_String &&
      qv_core_string__same_bytes(k->bytes, key->bytes, n))
    return string_found(map, s, key);
  return find_string_at(map, s, string_key_hash(key->hash), key);
}

int64_t find_long_string_hinted(const qv_core_map_t *map, uint64_t hint, const qv_core_string_t *k,
                                const qv_core_string_t *key) {
  if (memcmp(k->bytes, key->bytes, key->length) == 0) return (int64_t)hint;
  return find_string_probed(map, key);
}

// The slot of the entry whose key equals (key, tag) with hash h, or -1: an
// int or a String by its own loop, the rest by the full comparison.
inline int64_t find_hashed(const qv_core_map_t *map, uint64_t h, uint64_t key, uint32_t tag,
                           const qv_program_t *prog) {
  if (tag == QV_INT) {
    const int64_t s = qv_core_map__find_int(map, h, key);
    if (s != kOtherKinds) return s;
  } else if (const qv_core_string_t *str = string_key(key, tag)) {
    return find_string(map, h, str);
  }
  return find_compared(map, h, key, tag, prog);
}

// The slot of the entry whose key equals (key, tag), or -1.
inline int64_t find(const qv_core_map_t *map, uint64_t key, uint32_t tag, const qv_program_t *prog) {
  if (map->capacity == 0 || tag == QV_NULL) return -1;
  return find_hashed(map, key_hash(key, tag, prog), key, tag, prog);
}

// qv_core_map__get_internal by the full comparison.
__attribute__((noinline)) uint64_t get_compared(const qv_core_map_t *map, uint64_t key, uint32_t key_tag,
                                                uint32_t *value_tag, const qv_program_t *prog) {
  const int64_t s = find(map, key, key_tag, prog);
  if (s < 0) return 0;
  *value_tag = map->entries[s].value_tag;
  return map->entries[s].value;
}

// Gives up value v (an object) that an entry held; true.
__attribute__((noinline)) bool release_value_of(qv_core_map_t *map, uint64_t v, qv_machine_t *m) {
  release_entry_value(map, v, QV_OBJECT, m);
  return true;
}

// Whether a change of which entries the Map uses may be made: the for-in
// loops of machine m over the Map, where it runs some, first keep the keys
// they have still to visit (false when memory runs out for that).
inline bool layout_may_change(const qv_core_map_t *map, qv_machine_t *m) {
  return m->loops.cur < m->loops.items || qv_vm__map_walks_changing(m, map);
}

// qv_core_map__put by the full comparison (and with growth).
__attribute__((noinline)) bool put_compared(qv_core_map_t *map, uint64_t key, uint32_t key_tag, uint64_t value,
                                            uint32_t value_tag, qv_machine_t *m) {
  const qv_program_t *prog = m->program;
  if (map->capacity == 0) {
    qv_core_map_entry_t *entries = new_table(kInitialCapacity);
    if (entries == nullptr) return false;
    set_table(map, entries, kInitialCapacity);
    map->size = 0;
  }
  if (map->size >= map->threshold && (!layout_may_change(map, m) || !grow(map, prog))) return false;

  const uint64_t h = key_hash(key, key_tag, prog);
  const int64_t found = find_hashed(map, h, key, key_tag, prog);
  if (found >= 0) {
    // The new key and value take the entry (an equal key of another kind
    // replaces the stored one); the old ones are given up.
    qv_core_map_entry_t &e = map->entries[found];
    const qv_core_map_entry_t old = e;
    e = qv_core_map_entry_t{h, key, value, key_tag, value_tag};
    release_entry_value(map, old.key, old.key_tag, m);
    release_entry_value(map, old.value, old.value_tag, m);
    return true;
  }
  if (!layout_may_change(map, m)) return false;
  place(map, qv_core_map_entry_t{h, key, value, key_tag, value_tag});
  return true;
}

}  // namespace

extern "C" {

__thread const qv_core_map_entry_t *qv_core_map__hint_table = nullptr;
__thread uint64_t qv_core_map__hint_slot = 0;

bool qv_core_map__keys_equal(uint64_t a, uint32_t ta, uint64_t b, uint32_t tb, const qv_program_t *prog) {
  if (ta == tb) return qslot__equals(a, ta, b, tb, prog);
  // Keys of different kinds: only numbers can be equal.
  if (!is_number_tag(ta) || !is_number_tag(tb)) return false;
  if (ta == QV_FLOAT || tb == QV_FLOAT) return std::fabs(qslot__to_f64(a, ta) - qslot__to_f64(b, tb)) < 1e-7;
  return qslot__equals(a, ta, b, tb, prog);
}

int64_t qv_core_map__find_string(const qv_core_map_t *map, const qv_object_t *key) {
  if (map->capacity == 0) return -1;
  const auto *str = reinterpret_cast<const qv_core_string_t *>(key);
  // (A String made since at the address of the one that left the hint, as
  // a String made and dropped in each round of a loop mostly is, has no
  // hash yet: it is hashed before anything else.)
  if (__builtin_expect(str->hash == 0, 0)) return find_string_unhashed(map, str);
  // The String object whose lookup left the hint (its hash computed then):
  // the hinted entry is taken without a hash of the table's when it holds
  // a String of the same bytes, else the probe looks. (The object may have
  // been freed and its memory reused since: the bytes decide.)
  if (str == hint_string) {
    const qv_core_map_entry_t *const entries = map->entries;
    const uint64_t hint = qv_core_map__hint_slot;
    if (entries == qv_core_map__hint_table && hint <= map->mask && entries[hint].key_tag == QV_OBJECT) {
      const auto *k = reinterpret_cast<const qv_core_string_t *>(entries[hint].key);
      const uint32_t n = str->length;
      if (k->length == n && k->header.type == qv_core_String) {
        if (n > 16) return find_long_string_hinted(map, hint, k, str);
        if (qv_core_string__same_bytes(k->bytes, str->bytes, n)) return (int64_t)hint;
      }
    }
  }
  return find_string_probed(map, str);
}

int64_t qv_core_map__hinted_slot(const qv_core_map_t *map, uint64_t key, uint32_t key_tag) {
  const uint64_t hint = qv_core_map__hint_slot;
  if (map->entries != qv_core_map__hint_table || map->capacity == 0 || hint > map->mask) return -1;
  const qv_core_map_entry_t &e = map->entries[hint];
  if (key_tag == QV_INT) return e.key_tag == QV_INT && e.key == key ? (int64_t)hint : -1;
  if (key_tag != QV_OBJECT || e.key_tag != QV_OBJECT) return -1;
  const auto *str = reinterpret_cast<const qv_core_string_t *>(key);
  const auto *k = reinterpret_cast<const qv_core_string_t *>(e.key);
  if (str->hash == 0 || e.hash != string_key_hash(str->hash) || k->length != str->length) return -1;
  return memcmp(k->bytes, str->bytes, str->length) == 0 ? (int64_t)hint : -1;
}

int64_t qv_core_map__slot_of(const qv_core_map_t *map, uint64_t key, uint32_t key_tag, const qv_program_t *prog) {
  return find(map, key, key_tag, prog);
}

qv_object_t *qv_core_map__create(void) {
  qv_core_map_t *map = static_cast<qv_core_map_t *>(qv_calloc_tls(sizeof(qv_core_map_t)));
  if (map == nullptr) return nullptr;
  map->header.refcount = 1;
  map->header.type = qv_core_Map;
  return &map->header;
}

bool qv_core_map__put(qv_object_t *obj, uint64_t key, uint32_t key_tag, uint64_t value, uint32_t value_tag,
                      qv_machine_t *m) {
  qv_core_map_t *map = as_map(obj);
  // An int key already in the table below its growth threshold: the value
  // is replaced without calls (the key stays, the same word).
  if (key_tag == QV_INT && map->capacity != 0 && map->size < map->threshold) {
    const int64_t s = qv_core_map__find_int_hinted(map, key);
    if (s >= 0) {
      qv_core_map_entry_t &e = map->entries[s];
      const uint64_t old = e.value;
      const uint32_t old_tag = e.value_tag;
      e.value = value;
      e.value_tag = value_tag;
      if (old_tag == QV_OBJECT && old != 0) return release_value_of(map, old, m);
      return true;
    }
  }
  return put_compared(map, key, key_tag, value, value_tag, m);
}

bool qv_core_map__replace_value(qv_object_t *obj, uint64_t key, uint32_t key_tag, uint64_t value,
                                uint32_t value_tag, qv_machine_t *m) {
  qv_core_map_t *map = as_map(obj);
  if (map->capacity == 0 || map->size >= map->threshold) return false;
  const int64_t found = find(map, key, key_tag, m->program);
  if (found < 0) return false;
  qv_core_map_entry_t &e = map->entries[found];
  // an equal key of another kind takes the entry (put)
  if (e.key_tag != key_tag) return false;
  const uint64_t old = e.value;
  const uint32_t old_tag = e.value_tag;
  e.value = value;
  e.value_tag = value_tag;
  release_entry_value(map, old, old_tag, m);
  return true;
}

uint64_t qv_core_map__get_internal(qv_object_t *obj, uint64_t key, uint32_t key_tag, uint32_t *value_tag,
                                   const qv_program_t *prog) {
  const qv_core_map_t *map = as_map(obj);
  // (An int key is looked up without calls, so without saving registers.)
  if (key_tag == QV_INT && map->capacity != 0) {
    const int64_t s = qv_core_map__find_int_hinted(map, key);
    if (s >= 0) {
      *value_tag = map->entries[s].value_tag;
      return map->entries[s].value;
    }
    if (s == -1) return 0;
  }
  return get_compared(map, key, key_tag, value_tag, prog);
}

bool qv_core_map__remove(qv_object_t *obj, uint64_t key, uint32_t key_tag, qv_machine_t *m) {
  qv_core_map_t *map = as_map(obj);
  int64_t found = find(map, key, key_tag, m->program);
  if (found < 0) return false;
  if (!layout_may_change(map, m)) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  const qv_core_map_entry_t old = map->entries[found];
  const uint64_t mask = map->mask;
  uint64_t j = (uint64_t)found;
  if (map->capacity > 1) {
    for (uint64_t steps = 1; steps < map->capacity; steps++) {
      const uint64_t next = (j + 1) & mask;
      const qv_core_map_entry_t &e = map->entries[next];
      if (e.key_tag == QV_NULL || distance(next, e.hash, mask) == 0) break;
      map->entries[j & mask] = e;
      j = next;
    }
  }
  memset(&map->entries[j & mask], 0, sizeof(qv_core_map_entry_t));
  map->size--;
  map->layout_changes++;
  release_entry_value(map, old.key, old.key_tag, m);
  release_entry_value(map, old.value, old.value_tag, m);
  qv_core__declare_dirty(obj);
  return true;
}

}  // extern "C"
