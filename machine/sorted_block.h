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

// Finalizes the object values that the block owns (flag QV_BLOCK_FLAG_OBJECTS);
// called by qv_block__free before the payload goes.
extern "C" void qv_block__finalize_objects(qv_block_t *block, qv_machine_t *machine);

#endif
