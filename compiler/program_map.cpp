// The program map: a u32 key -> u32 value hash map with Robin Hood probing,
// used for every lookup by name in the program.
#include "compiler/program_alloc.h"
#include "qv/program.h"
#include "qv/value.h"

namespace {

// A map's first slots: most maps of a type or a module hold a few names,
// and a restored program prepares every map it loads.
constexpr uint32_t kInitialCapacity = 16;
constexpr uint32_t kInitialLimit = 14;

inline uint64_t distance(const qv_program_map_t *map, uint64_t slot, uint64_t hash) {
  return (slot - (hash & map->mask)) & map->mask;
}

// Places an entry, starting at slot `i` at distance `d` from its home slot
// (every slot before it on its chain holds an entry at least as far from
// its own).
void place_from(qv_program_map_t *map, qv_program_map_entry_t carried, uint64_t i, uint64_t d) {
  for (uint32_t step = 0; step < map->capacity; step++) {
    qv_program_map_entry_t *slot = &map->entries[i];
    if (slot->key == 0) {
      *slot = carried;
      return;
    }
    uint64_t resident = distance(map, i, slot->hash);
    if (resident < d) {
      qv_program_map_entry_t tmp = *slot;
      *slot = carried;
      carried = tmp;
      d = resident + 1;
    } else {
      d++;
    }
    i = (i + 1) & map->mask;
  }
}

void place(qv_program_map_t *map, qv_program_map_entry_t carried) { place_from(map, carried, carried.hash & map->mask, 0); }

void allocate(qv_program_map_t *map, uint32_t capacity, uint32_t limit) {
  map->entries = static_cast<qv_program_map_entry_t *>(
      qv_program_alloc::zeroed(sizeof(qv_program_map_entry_t) * capacity));
  map->capacity = capacity;
  map->grow_limit = limit;
  map->mask = capacity - 1;
  map->count = 0;
}

}  // namespace

extern "C" {

uint64_t qv_program_map__hash_off(uint32_t key) { return qslot__mix(key); }

void qv_program_map__prepare(qv_program_map_t *map, uint32_t n) {
  qv_program_map__free(map);
  if (n < kInitialLimit) {
    allocate(map, kInitialCapacity, kInitialLimit);
    return;
  }
  uint64_t h = kInitialCapacity;
  while ((uint64_t)n >= h * 180 / 100) h *= 2;
  allocate(map, (uint32_t)(2 * h), (uint32_t)(h * 180 / 100));
}

void qv_program_map__put(qv_program_map_t *map, uint64_t hash, uint32_t value, uint32_t key) {
  // Key 0 marks an empty slot: such an entry could never be found again and
  // would break the probe chains of others.
  if (key == 0) return;
  if (map->count < map->grow_limit) {
    map->count++;
  } else if (map->capacity == 0) {
    allocate(map, kInitialCapacity, kInitialLimit);
    map->count = 1;
  } else {
    qv_program_map_entry_t *old = map->entries;
    uint32_t old_capacity = map->capacity;
    uint32_t capacity = old_capacity * 2;
    allocate(map, capacity, (uint32_t)((uint64_t)capacity * 90 / 100));
    for (uint32_t i = 0; i < old_capacity; i++) {
      if (old[i].key != 0) {
        place(map, old[i]);
        map->count++;
      }
    }
    qv_free_tls(old, sizeof(qv_program_map_entry_t) * old_capacity);
    map->count++;
  }
  place(map, qv_program_map_entry_t{hash, value, key});
}

bool qv_program_map__put_at(qv_program_map_t *map, uint64_t slot, uint32_t distance, uint64_t hash, uint32_t value,
                            uint32_t key) {
  if (key == 0 || map->count >= map->grow_limit || slot >= map->capacity) return false;
  map->count++;
  place_from(map, qv_program_map_entry_t{hash, value, key}, slot, distance);
  return true;
}

bool qv_program_map__get_key(const qv_program_map_t *map, uint32_t key, uint64_t hash, uint32_t *value) {
  if (map->capacity == 0 || key == 0) return false;
  uint64_t slot = hash & map->mask;
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_program_map_entry_t *e = &map->entries[slot];
    if (e->key == 0) return false;
    if (distance(map, slot, e->hash) < i) return false;
    if (e->key == key) {
      if (value != nullptr) *value = e->value;
      return true;
    }
    slot = (slot + 1) & map->mask;
  }
  return false;
}

uint32_t qv_program_map__get(const qv_program_map_t *map, uint32_t key) {
  uint32_t value = 0;
  if (!qv_program_map__get_key(map, key, qv_program_map__hash_off(key), &value)) return 0;
  return value;
}

bool qv_program_map__put_new(qv_program_map_t *map, uint32_t value, uint32_t key) {
  uint64_t hash = qv_program_map__hash_off(key);
  if (key == 0 || qv_program_map__get_key(map, key, hash, nullptr)) return false;
  qv_program_map__put(map, hash, value, key);
  return true;
}

void qv_program_map__clear(qv_program_map_t *map) {
  if (map->entries != nullptr) memset(map->entries, 0, sizeof(qv_program_map_entry_t) * map->capacity);
  map->count = 0;
}

void qv_program_map__free(qv_program_map_t *map) {
  if (map->entries != nullptr) qv_free_tls(map->entries, sizeof(qv_program_map_entry_t) * map->capacity);
  map->entries = nullptr;
  map->capacity = 0;
  map->count = 0;
  map->grow_limit = 0;
  map->mask = 0;
}

}  // extern "C"
