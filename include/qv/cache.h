/* The block cache of a machine: a map from block id to the block in memory,
   and the list of blocks that nobody pins, in the order they became idle.
   When the thread's counted memory passes the limit, the least recently idle
   blocks are written back if dirty and dropped, though never below a floor
   of memory held by cached blocks. */
#ifndef QV_CACHE_H
#define QV_CACHE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qv/sbi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One map slot; a null block marks an empty slot. */
typedef struct qv_cache_slot {
  uint64_t hash;
  qv_block_t *block;
} qv_cache_slot_t;

/* The blocks looked up or put in the map lately, by the low bits of their
   ids: a lookup that finds its id here skips the map. An entry leaves with
   its block (removed, replaced, the cache emptied); a null block marks an
   empty entry. */
#define QV_CACHE_RECENT 32u
typedef struct qv_cache_recent {
  uint64_t id;
  qv_block_t *block;
} qv_cache_recent_t;

typedef struct qv_cache {
  uint64_t capacity; /* map slots, a power of two */
  uint64_t used;     /* blocks in the map */
  uint64_t grow_at;  /* capacity * 45 / 50: the map doubles before an insert at this count */
  uint64_t mask;     /* capacity - 1 */
  qv_cache_slot_t *slots;
  uint64_t slots_bytes;
  qv_block_t *lru_head; /* sentinel at the most recently idle end */
  qv_block_t *lru_tail; /* sentinel at the least recently idle end */
  uint64_t lru_length;
  uint64_t limit; /* memory limit in bytes */
  struct qv_block_pool *pool; /* where the cache's blocks come from; null: the process allocator */
  uint64_t *occupied;         /* one bit per slot, set while the slot holds a block (counted) */
  uint64_t held;              /* bytes of the blocks in the map: headers, payloads, objects loaded with them */
  uint64_t floor;             /* eviction stops when `held` is at or below it, whatever the limit */
  /* Lookups in stored records of blocks not loaded (cache_records.cpp): the
     indexes of such records in sets of four, and the ids looked up that way
     lately; made at the first such lookup, counted, null before. */
  void *record_sets;
  void *record_indexes;
  uint64_t record_set_mask;
  uint64_t *lately;
  uint64_t lately_mask;
  /* The read-write transaction (its number among the store's) in which
     records were last looked up; 0: none since the tables were cleared. */
  uint64_t record_write;
  qv_cache_recent_t recent[QV_CACHE_RECENT];
  /* Running counts since the cache was made: blocks read from the store,
     blocks written to it (or removed from it), blocks evicted. */
  uint64_t loads;
  uint64_t writes;
  uint64_t evictions;
  /* `writes` when the current call began: a call whose changes are not
     kept and that wrote blocks may have read them back, so its cache goes. */
  uint64_t writes_at_start;
  /* Blocks of the pool held ready for tree inserts, by size class, linked
     through `next`: outside the map, without ids, never stored; freed with
     the cache. */
  qv_block_t *ready[QV_BLOCK_CLASSES];
  uint32_t ready_count[QV_BLOCK_CLASSES];
} qv_cache_t;

/* The block-ops table every cursor points to. */
extern const qv_block_ops_t qv_cache_block_ops;
/* Its lookup: answers from the stored record of a block the cache does not
   hold, once the cache is full (cache_records.cpp), in read-only and
   read-write transactions alike. */
bool qv_sbi_lookup_record(qv_sbi_cursor_t *cursor, uint64_t id, uint64_t key, qv_sbi_entry_t *out);

/* Sizes the map from the limit and links the empty list; the floor is 0
   (a machine sets its own). False when memory runs out (the cache is then
   zero). */
bool qv_cache__create(qv_cache_t *cache, uint64_t limit);
void qv_cache__destroy(qv_cache_t *cache, qv_sbi_cursor_t *cursor, uint32_t error);
/* Drops every cached block without writing dirty ones. */
void qv_cache__empty(qv_cache_t *cache, qv_machine_t *machine);
/* Whether a block in the cache is marked dirty. */
bool qv_cache__any_dirty(const qv_cache_t *cache);

/* Enters a block in the map. False, nothing changed, when the map is full
   and cannot grow for want of memory: the caller still owns the block. */
bool qv_cache_map__put(qv_cache_t *cache, qv_block_t *block);
/* Notes on a block not yet in the map that loading it took `load_bytes` of
   counted memory: what the block's own memory leaves of them are objects
   decoded with it, which the cache counts with the block. */
void qv_cache__count_objects(qv_block_t *block, uint64_t load_bytes);
qv_block_t *qv_cache_map__get(const qv_cache_t *cache, uint64_t id);
void qv_cache_map__replace(qv_cache_t *cache, qv_block_t *block);
void qv_cache_map__remove(qv_cache_t *cache, uint64_t id, qv_sbi_cursor_t *cursor);

/* Forgets what the cache knows of the stored record of block `id` without
   holding the block: to be called whenever that record is written or
   removed. */
void qv_cache__forget_record(qv_cache_t *cache, uint64_t id);
/* Forgets it of every record; with `release` the memory goes too. */
void qv_cache__forget_records(qv_cache_t *cache, bool release);

/* Pins a cached block; null when it is not cached. */
qv_block_t *qv_cache__acquire(qv_cache_t *cache, uint64_t id);
/* The cached block of `id` without a pin, null when it is not cached; an
   idle block counts as used now (it moves towards the most recent end of
   the list). The block stays valid only until the next release, eviction,
   flush or load: the caller reads or changes it at once, or pins it. A
   change to an idle block must not make it larger, and a changed block is
   marked dirty. qv_cache__peek_slow is its part through the map and the
   list. */
qv_block_t *qv_cache__peek_slow(qv_cache_t *cache, uint64_t id);
static inline qv_block_t *qv_cache__peek(qv_cache_t *cache, uint64_t id) {
  /* A block looked up lately that stays where it is on the list is
     answered here; the rest takes the map and the list. */
  const qv_cache_recent_t *r = &cache->recent[id & (QV_CACHE_RECENT - 1)];
  qv_block_t *b = r->block;
  if (r->id == id && b != NULL) {
    if (b->refcount != 0 || b->prev == NULL) return b;
    const qv_block_t *first = cache->lru_head->next;
    if (b == first || b == first->next) return b;
  }
  return qv_cache__peek_slow(cache, id);
}
/* Takes one more pin on a block of the cache (one looked up by peek). */
void qv_cache__pin(qv_cache_t *cache, qv_block_t *block);
/* A new pinned, dirty block with the machine's next id; null when memory
   runs out (for the block, or for the map to hold it: the id is then not
   taken and the root record not marked). */
qv_block_t *qv_cache__new_block(qv_cache_t *cache, uint8_t size_class, uint32_t block_type, qv_machine_t *machine);
/* Holds at least `count` blocks of `size_class` ready: made now from the
   cache's pool where fewer are. False when memory for them cannot be had
   (those made stay ready). */
bool qv_cache__hold_ready(qv_cache_t *cache, uint8_t size_class, uint32_t count);
/* Makes sure the block map takes `count` more blocks without growing on the
   way; false when the larger map cannot be had (the map is unchanged). */
bool qv_cache__room_for(qv_cache_t *cache, uint64_t count);
/* As qv_cache__new_block, from the blocks held ready; null when none of
   `size_class` is. The machine's store must be usable
   (qv_machine__need_store). */
qv_block_t *qv_cache__take_ready(qv_cache_t *cache, uint8_t size_class, uint32_t block_type, qv_machine_t *machine);
/* Puts an idle block (reference count 0) on the list; may run autosync. */
void qv_cache__lru_add(qv_machine_t *machine, qv_block_t *block);
/* Gives back one pin; at 0 the block goes on the list; may run autosync. */
void qv_cache__release(qv_machine_t *machine, qv_block_t *block);

/* Writes every idle dirty block to the store, in id order, and clears its
   dirty flag; pinned blocks are left to the caller. False at the first block
   the store refuses, which *refused then names. */
bool qv_cache__flush(qv_machine_t *machine, qv_block_t **refused);
/* As qv_cache__flush; `pinned`, when not null, is called for every pinned
   block met in the map, in map order. */
typedef void qv_cache_pinned_fn(qv_machine_t *machine, qv_block_t *block);
bool qv_cache__flush_reporting(qv_machine_t *machine, qv_block_t **refused, qv_cache_pinned_fn *pinned);

/* Evicts idle blocks, least recently idle first, writing dirty ones, until
   the thread's counted memory is at or below 0.8 of the limit or the cached
   blocks hold no more than the floor. */
void qv_machine__autosync(qv_machine_t *machine);
/* Pins block `id` from the cache or the store into the machine's
   `loaded_block`. False with `error_code` wrong_null (8) for id 0 or a block
   the store does not have, runtime_error (20) for a damaged record or, with
   the message "out of memory", a block the cache map cannot take. */
bool qv_machine_load(qv_machine_t *machine, uint64_t id);

/* The members of the block-ops table. */
void qv_sbi_load(qv_sbi_cursor_t *cursor);
void qv_sbi_lru_add(qv_sbi_cursor_t *cursor, qv_block_t *block);
qv_block_t *qv_sbi_new_block(qv_sbi_cursor_t *cursor, uint8_t size_class, uint32_t block_type);
void qv_sbi_release_object(qv_object_t *object, qv_sbi_cursor_t *cursor);

#ifdef __cplusplus
}
#endif

#endif
