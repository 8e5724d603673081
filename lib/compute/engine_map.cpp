// The engine's name map: Robin Hood open addressing over 64-bit keys (a
// layer's name symbol, or a variable's name symbol above its layer's).
#include <cstring>

#include "qv/compute_engine.h"
#include "qv/memory.h"
#include "qv/value.h"

namespace {

// Steps from the home slot of the hash to the position, going forward round the table. The final
// mask undoes the unsigned wrap: with 64 slots, home 62 and position 1, (1 - 62) & 63 is 3.
uint64_t distance(const qv_compute_engine_map_t *map, uint64_t position, uint64_t hash) {
  return (position - (hash & map->mask)) & map->mask;
}

}  // namespace

extern "C" {

uint64_t qv_compute_engine_map__hash_off(uint64_t x) { return qslot__mix(x); }

// Does not look for an equal key, so a key put twice takes two slots. The caller must pass a
// non-zero key, since 0 marks an empty slot, and must leave at least one slot free.
void qv_compute_engine_map__insert(qv_compute_engine_map_t *map, uint64_t hash, uint64_t value, uint64_t key) {
  map->count++;
  qv_compute_engine_map_slot_t entry{hash, value, key};
  uint64_t position = hash & map->mask;
  uint64_t own = 0;
  for (uint32_t i = 0; i < map->capacity; i++) {
    qv_compute_engine_map_slot_t &slot = map->slots[position];
    if (slot.key == 0) {
      slot = entry;
      return;
    }
    uint64_t resident = distance(map, position, slot.hash);
    // A resident nearer its home than the carried entry gives up the slot and is carried on from
    // its own distance. This keeps the order that lets a lookup stop early.
    if (resident < own) {
      qv_compute_engine_map_slot_t displaced = slot;
      slot = entry;
      entry = displaced;
      own = resident;
    }
    own++;
    position = (position + 1) & map->mask;
  }
}

bool qv_compute_engine_map__put(qv_compute_engine_map_t *map, uint64_t hash, uint64_t value, uint64_t key) {
  // A zeroed map has count and grow_at both 0, so its first put allocates 64 slots, with growth
  // due at 57 entries.
  if (map->count >= map->grow_at) {
    if (map->capacity >= (1u << 30)) return false;
    const uint32_t capacity = map->capacity == 0 ? 64 : map->capacity * 2;
    auto *slots = static_cast<qv_compute_engine_map_slot_t *>(
        qv_calloc_tls((size_t)capacity * sizeof(qv_compute_engine_map_slot_t)));
    // The old table is still in place here, so a failed allocation leaves the map usable.
    if (slots == nullptr) return false;
    qv_compute_engine_map_slot_t *old = map->slots;
    const uint32_t old_capacity = map->capacity;
    map->slots = slots;
    map->capacity = capacity;
    // The reinsertion below counts every entry again.
    map->count = 0;
    map->grow_at = (uint32_t)((uint64_t)capacity * 90 / 100);
    // Works as a modulo only because the capacity is a power of two.
    map->mask = capacity - 1;
    for (uint32_t i = 0; i < old_capacity; i++) {
      if (old[i].key != 0) qv_compute_engine_map__insert(map, old[i].hash, old[i].value, old[i].key);
    }
    if (old != nullptr) qv_free_tls(old, (size_t)old_capacity * sizeof(qv_compute_engine_map_slot_t));
  }
  qv_compute_engine_map__insert(map, hash, value, key);
  return true;
}

bool qv_compute_engine_map__get_key(const qv_compute_engine_map_t *map, uint64_t key, uint64_t hash, uint32_t *out) {
  if (map->capacity == 0 || key == 0) return false;
  for (uint64_t i = 0; i < map->capacity; i++) {
    uint64_t p = ((hash & map->mask) + i) & map->mask;
    const qv_compute_engine_map_slot_t &slot = map->slots[p];
    if (slot.key == 0) return false;
    // Insertion would have displaced a resident closer to its home than i steps, so the key cannot
    // lie further on.
    if (distance(map, p, slot.hash) < i) return false;
    if (slot.key == key) {
      *out = (uint32_t)slot.value;
      return true;
    }
  }
  return false;
}

int32_t qv_compute_engine_map_fill_distance_to_init_index(const qv_compute_engine_map_t *map, uint32_t slot,
                                                          uint64_t *out) {
  if (slot >= map->capacity || map->slots[slot].key == 0) return -1;
  *out = distance(map, slot, map->slots[slot].hash);
  return 0;
}

void qv_compute_engine_map__clear(qv_compute_engine_map_t *map) {
  if (map->slots != nullptr) memset(map->slots, 0, (size_t)map->capacity * sizeof(qv_compute_engine_map_slot_t));
  // Capacity and grow_at stay, so the emptied table is filled again without a new allocation.
  map->count = 0;
}

void qv_compute_engine_map__free(qv_compute_engine_map_t *map) {
  if (map->slots != nullptr) qv_free_tls(map->slots, (size_t)map->capacity * sizeof(qv_compute_engine_map_slot_t));
  // With all fields zero, the next put allocates afresh.
  memset(map, 0, sizeof *map);
}

}  // extern "C"
