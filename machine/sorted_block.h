// Sorted blocks: the operations of one block (declared in qv/block.h) and
// the per-class limits they share with the stored format and the cache.
#ifndef QV_MACHINE_SORTED_BLOCK_H
#define QV_MACHINE_SORTED_BLOCK_H

#include <stdint.h>

#include "qv/block.h"

// Largest unsorted tail of each size class before the block is reordered.
inline constexpr uint16_t qv_block_tail_limit[QV_BLOCK_CLASSES] = {4, 8, 16, 16, 32, 64, 128, 128};

// True when the block holds value entries.
static inline bool qv_block__has_values(const qv_block_t *block) { return block->entries > block->refs; }

// Adds a value entry whose key is above every value of a block that holds
// values and has room, where qv_sbi_block__add_value puts it: at the end of
// the sorted values (the tail's first entry moves to the end to make way).
// An object value must have joined the block already. Returns the entry's
// index.
static inline int32_t qv_sbi_block__append_value(qv_block_t *block, const qv_sbi_entry_t *entry) {
  qv_sbi_entry_t *pl = block->payload;
  const int32_t n = block->entries, t = block->tail;
  int32_t idx = n;
  if (t > 0) {
    pl[n] = pl[n - t];
    if (block->min_index == n - t) block->min_index = (uint16_t)n;
    idx = n - t;
  }
  pl[idx] = *entry;
  block->flags = (uint8_t)((block->flags & ~QV_BLOCK_FLAG_PLAN_VALID) | QV_BLOCK_FLAG_DIRTY);
  block->entries = (uint16_t)(n + 1);
  block->count += entry->count;
  block->max_index = (uint16_t)idx;
  return idx;
}

// Finalizes the object values that the block owns (flag QV_BLOCK_FLAG_OBJECTS);
// called by qv_block__free before the payload goes.
extern "C" void qv_block__finalize_objects(qv_block_t *block, qv_machine_t *machine);

// The block pool of a cache (block_pool.cpp). Blocks of the small size
// classes come from it, counted like any allocation; qv_block__free gives
// them back. A cache creates its pool with itself and releases it when it
// is destroyed; blocks still out then keep their memory until they are freed.
typedef struct qv_block_pool qv_block_pool_t;
extern "C" {
qv_block_pool_t *qv_block_pool__create(void);
void qv_block_pool__release(qv_block_pool_t *pool);
// As qv_block__new, from the pool when there is one (and memory to map).
qv_block_t *qv_block__new_from(qv_block_pool_t *pool, uint8_t size_class);
// Gives back a block whose `pooled` flag is set; used by qv_block__free.
void qv_block_pool__free(qv_block_t *block);
}

#endif
