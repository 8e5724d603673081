// What a node handle names, checked from what the store keeps: a block read
// from the store carries no block type, so node slots and collection slots
// are told apart by their shape, and a collection slot carries the kind of
// its collection in the upper half of its key (the value tag of its
// handles). Slots written before the kind was kept there carry 0 in that
// half; their kind is then judged by the machine's current collection slot
// block of each kind (each kind appends its slots to blocks of its own).
#ifndef QV_MACHINE_SLOT_KIND_H
#define QV_MACHINE_SLOT_KIND_H

#include <cstdint>

#include "qv/machine.h"
#include "qv/sbi.h"

// The key part that marks a new collection slot with its kind.
inline uint64_t qv_slot__kind_key(uint32_t handle_tag) { return (uint64_t)handle_tag << 32; }

// The kind (handle tag) a collection slot carries in its key; 0 for none.
inline uint32_t qv_slot__kind_of(const qv_sbi_entry_t &slot) { return (uint32_t)(slot.key >> 32); }

// The kind (handle tag) of the collections whose current slot block is the
// block `id`; 0 when it is the current slot block of no kind.
uint32_t qv_slot__current_kind(const qv_machine_t *m, uint64_t id);

// Whether slot `index` of block `b` is the slot of a collection whose
// handles carry `handle_tag`: a collection slot block, the index below its
// entry count, a slot tag a collection of the kind holds, and a kind that is
// the handle's (as the slot's key or, for a slot without one, its block
// says).
bool qv_slot__names_collection(const qv_machine_t *m, const qv_block_t *b, uint32_t index, uint32_t handle_tag);

// Whether slot `index` of block `b` is the slot of a node: a node slot
// block, the index below its entry count, and a slot that no collection
// holds (key 0, a value tag, not the one value of a time series), in no
// current collection slot block.
bool qv_slot__names_node(const qv_machine_t *m, const qv_block_t *b, uint32_t index);

#endif
