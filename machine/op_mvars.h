// Module variables of a scalar kind on the interpreter's fast path: the
// reads and stores of load_mvar and store_mvar by the entry each op
// remembers for the root's type (see op_values.cpp for how it is made).
// They are inlined into the dispatch loop, so that the common read and
// store call nothing; everything else, and every error, goes through the
// op functions of op_values.cpp.
#ifndef QV_MACHINE_OP_MVARS_H
#define QV_MACHINE_OP_MVARS_H

#include "foundation/object_fields.h"
#include "qv/block.h"
#include "qv/object.h"

// The entry `kept` of a module variable op, remembered for the root's type
// as (type << 32) | (presence bit's byte << 16) | (bit's mask << 8) | tag,
// fits root `root` and names a variable of a scalar kind.
__attribute__((always_inline)) inline bool qv_op_mvars__fits(const qv_object_t *root, uint64_t kept) {
  return root != nullptr && (uint32_t)(kept >> 32) == root->type && (uint8_t)kept != 0;
}

// The presence bit's byte of the variable of entry `e` in `root`, and its
// mask (0 for a variable that is not nullable, which is always present).
__attribute__((always_inline)) inline uint8_t *qv_op_mvars__bit_byte(const qv_object_t *root, uint32_t e) {
  return const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(root)) + (e >> 16);
}
__attribute__((always_inline)) inline uint8_t qv_op_mvars__bit_mask(uint32_t e) { return (uint8_t)(e >> 8); }

// All ones when the variable of entry `e` in `root` holds a value, 0 when
// it is null.
__attribute__((always_inline)) inline uint64_t qv_op_mvars__present(const qv_object_t *root, uint32_t e) {
  const uint8_t mask = qv_op_mvars__bit_mask(e);
  return 0 - (uint64_t)((*qv_op_mvars__bit_byte(root, e) & mask) == mask);
}

// The store of qv_object__set_scalar_of_kind of scalar v into the
// variable of entry `e` (of v's kind) of `root`, a root of the heap or of a
// block: the word and the presence bit, the block marked changed when the
// value changes.
__attribute__((always_inline)) inline void qv_op_mvars__store(qv_object_t *root, uint32_t index, uint32_t e,
                                                              uint64_t v) {
  uint64_t *const word = &qv_object__values(root)[index];
  uint8_t *const byte = qv_op_mvars__bit_byte(root, e);
  const uint8_t mask = qv_op_mvars__bit_mask(e);
  if (root->owner != nullptr && ((*byte & mask) != mask || *word != v)) root->owner->flags |= QV_BLOCK_FLAG_DIRTY;
  *word = v;
  if (mask != 0) *byte |= mask;
}

#endif
