/*
 * Keeps 64-bit keys in one flat zeroed table, each entry at or after the slot its hash picks,
 * wrapping at the end. Lookups and updates share one probe, which can stop early because insertion
 * keeps entries ordered by their distance from home. Insertion grows the table first when needed
 * and does not check for the key, so a second insert of a present key would leave two entries.
 * Entries are removed only all together.
 */
#include "foundation/meta_map.h"

#include <string.h>

#include "qv/memory.h"
#include "qv/value.h"

namespace {

constexpr uint32_t k_min_capacity = 64;

// Steps from the entry's home slot to this one, wrapping: with mask 63, home 62 and slot 1 give (1
// - 62) & 63 = 3.
inline uint64_t distance(const qv_meta_map_entry_t &e, uint64_t slot, uint64_t mask) {
  return (slot - (e.hash & mask)) & mask;
}

qv_meta_map_entry_t *alloc_entries(uint32_t capacity) {
  return static_cast<qv_meta_map_entry_t *>(qv_calloc_tls((size_t)capacity * sizeof(qv_meta_map_entry_t)));
}

void set_capacity(qv_meta_map_t *map, qv_meta_map_entry_t *entries, uint32_t capacity) {
  map->entries = entries;
  map->capacity = capacity;
  // 64 slots give a limit of 57, so a free slot remains, which place needs to end its loop.
  map->grow_limit = (uint32_t)((uint64_t)capacity * 90 / 100);
  map->mask = capacity - 1;
}

// Robin Hood insertion of an entry known to be absent into a table with a
// free slot.
void place(qv_meta_map_entry_t *entries, uint64_t mask, qv_meta_map_entry_t carried) {
  uint64_t slot = carried.hash & mask;
  uint64_t d = 0;
  for (;;) {
    qv_meta_map_entry_t &resident = entries[slot];
    if (resident.value == 0) {
      resident = carried;
      return;
    }
    uint64_t rd = distance(resident, slot, mask);
    // The entry further from home takes the slot, and the displaced one travels on, counting from
    // its own distance.
    if (rd < d) {
      qv_meta_map_entry_t t = resident;
      resident = carried;
      carried = t;
      d = rd;
    }
    d++;
    slot = (slot + 1) & mask;
  }
}

qv_meta_map_entry_t *find(const qv_meta_map_t *map, uint64_t key, uint64_t hash) {
  if (map->capacity == 0) return nullptr;
  uint64_t mask = map->mask;
  uint64_t home = hash & mask;
  for (uint64_t i = 0; i < map->capacity; i++) {
    uint64_t slot = (home + i) & mask;
    qv_meta_map_entry_t *e = &map->entries[slot];
    if (e->value == 0) return nullptr;
    // A resident nearer its home than i steps proves the key absent: place would have put the key
    // here instead.
    if (distance(*e, slot, mask) < i) return nullptr;
    if (e->key == key) return e;
  }
  return nullptr;
}

}  // namespace

extern "C" uint64_t qv_meta_map__key_hash(uint64_t k) { return qslot__mix(k); }

extern "C" bool qv_meta_map__get(const qv_meta_map_t *map, uint64_t key, uint64_t hash, uint64_t *value) {
  const qv_meta_map_entry_t *e = find(map, key, hash);
  if (e == nullptr) return false;
  *value = e->value;
  return true;
}

extern "C" void qv_meta_map__update(qv_meta_map_t *map, uint64_t key, uint64_t hash, uint64_t value) {
  qv_meta_map_entry_t *e = find(map, key, hash);
  if (e != nullptr) e->value = value;
}

extern "C" bool qv_meta_map__put(qv_meta_map_t *map, uint64_t key, uint64_t hash, uint64_t value) {
  if (map->capacity == 0) {
    qv_meta_map_entry_t *entries = alloc_entries(k_min_capacity);
    if (entries == nullptr) return false;
    set_capacity(map, entries, k_min_capacity);
    map->count = 0;
  } else if (map->count >= map->grow_limit) {
    uint32_t old_capacity = map->capacity;
    if (old_capacity >= 0x80000000u) return false;  // u32 capacity exhausted
    qv_meta_map_entry_t *old = map->entries;
    qv_meta_map_entry_t *entries = alloc_entries(old_capacity * 2);
    if (entries == nullptr) return false;
    set_capacity(map, entries, old_capacity * 2);
    for (uint32_t i = 0; i < old_capacity; i++)
      if (old[i].value != 0) place(entries, map->mask, old[i]);
    // The old table goes only after its entries are copied, with its old size, since the thread's
    // byte counter drops by the size given.
    qv_free_tls(old, (size_t)old_capacity * sizeof(qv_meta_map_entry_t));
  }
  map->count++;
  place(map->entries, map->mask, qv_meta_map_entry_t{key, hash, value});
  return true;
}

extern "C" bool qv_meta_map__allocate(qv_meta_map_t *map, uint32_t n) {
  map->count = 0;
  if (map->capacity >= n) {
    if (map->entries != nullptr) memset(map->entries, 0, (size_t)map->capacity * sizeof(qv_meta_map_entry_t));
    return true;
  }
  qv_meta_map__destroy(map);
  // Rounds up to a power of two, as the mask requires: n = 100 gives 128. Counting in 64 bits lets
  // the loop end for n above 2^31, which is then refused.
  uint64_t capacity = k_min_capacity;
  while (capacity < n) capacity <<= 1;
  qv_meta_map_entry_t *entries = capacity <= 0x80000000ULL ? alloc_entries((uint32_t)capacity) : nullptr;
  if (entries == nullptr) return false;
  set_capacity(map, entries, (uint32_t)capacity);
  return true;
}

extern "C" void qv_meta_map__destroy(qv_meta_map_t *map) {
  if (map->entries != nullptr) qv_free_tls(map->entries, (size_t)map->capacity * sizeof(qv_meta_map_entry_t));
  memset(map, 0, sizeof *map);
}
