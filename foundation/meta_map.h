/* Meta map: a small open-addressing map from a u64 key to a nonzero u64
   value, Robin Hood probing, doubling at 90 % load. Callers hash the key
   with qv_meta_map__key_hash and pass the hash to every operation. */
#ifndef QV_FOUNDATION_META_MAP_H
#define QV_FOUNDATION_META_MAP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_meta_map_entry {
  uint64_t key;
  uint64_t hash;   /* as passed at insertion; reused when the table grows */
  uint64_t value;  /* 0 marks an empty slot */
} qv_meta_map_entry_t;

/* Embedded in its owner and zero-initialised by it. */
typedef struct qv_meta_map {
  qv_meta_map_entry_t *entries;
  uint32_t capacity;  /* 0 before first use, else a power of two >= 64 */
  uint32_t count;
  uint32_t grow_limit;  /* capacity * 90 / 100 */
  uint64_t mask;        /* capacity - 1 */
} qv_meta_map_t;

/* The MurmurHash3 64-bit finaliser. */
uint64_t qv_meta_map__key_hash(uint64_t key);

bool qv_meta_map__get(const qv_meta_map_t *map, uint64_t key, uint64_t hash, uint64_t *value);
/* Replaces the value of a present key; nothing when the key is absent. */
void qv_meta_map__update(qv_meta_map_t *map, uint64_t key, uint64_t hash, uint64_t value);
/* Inserts a new entry (value nonzero) without looking for the key: callers
   use qv_meta_map__get first and qv_meta_map__update for present keys.
   False, with the map unchanged, when the allocation for growth fails. */
bool qv_meta_map__put(qv_meta_map_t *map, uint64_t key, uint64_t hash, uint64_t value);
/* Empties the map with room for n entries. False, with the map left empty
   and unallocated, when the allocation fails. */
bool qv_meta_map__allocate(qv_meta_map_t *map, uint32_t n);
/* Frees the entries; the map is zeroed and may be used again. */
void qv_meta_map__destroy(qv_meta_map_t *map);

#ifdef __cplusplus
}
#endif

#endif
