// Sorted-block index trees: the cursor stack of a machine, the set-ups of
// the tree operations and their resumable dispatch steps, and the small
// helpers every dispatch shares (descending, going up, merging a block's
// unsorted tail).
//
// A tree operation runs on one of the machine's 16 cursors: the caller
// takes a cursor, sets it up, calls its dispatch until the cursor has a
// result (`done`) or has ended (`depth` 0), and gives it back. Every block on
// the cursor's descent stack is pinned while it is there.
#ifndef QV_COLLECTIONS_TREE_H
#define QV_COLLECTIONS_TREE_H

#include <cstdint>

#include "qv/block.h"
#include "qv/cache.h"
#include "qv/machine.h"
#include "qv/sbi.h"

// Reference limit of each size class: a block never holds more references.
inline constexpr uint16_t qv_sbi_ref_limit[QV_BLOCK_CLASSES] = {4, 6, 8, 10, 12, 16, 32, 64};

// Key of a time or int in a tree: the value plus 2^63, so that unsigned
// order is signed order.
inline constexpr uint64_t QV_SBI_BIAS = 0x8000000000000000ull;

// Marker of the `positions` entry of a root that an insert replaced.
inline constexpr uint16_t QV_SBI_NEW_ROOT_POSITION = 0xffffu;

extern "C" {

// ---- the machine's cursor stack ----

// The next free cursor, its descent state cleared; null when all 16 are in
// use (the caller reports too_deep_workspace).
qv_sbi_cursor_t *qv_sbi_cursor__take(qv_machine_t *machine);
// Releases the top cursor's held object and descent stack and gives it back.
void qv_sbi_cursor__give(qv_machine_t *machine);
// Unpins every block of the cursor's descent stack, deepest first.
void qv_sbi_cursor__release_stack(qv_sbi_cursor_t *cursor);
// Unpins the descent stack and makes the cursor load its root again (the
// one its handle names now) at its next step.
void qv_sbi_cursor__from_root(qv_sbi_cursor_t *cursor);
// Gives back the object that a sampled walk holds (its `held` entry).
void qv_sbi_cursor__release_held(qv_sbi_cursor_t *cursor);

// ---- set-ups of the read operations (keys are biased tree keys) ----

void qv_sbi__resolve(qv_sbi_cursor_t *cursor, qv_block_t *root, uint64_t key);
void qv_sbi__resolve_rk(qv_sbi_cursor_t *cursor, uint64_t handle, uint64_t key);
void qv_sbi__foreach(qv_sbi_cursor_t *cursor, qv_block_t *root, uint64_t from, uint64_t to, uint64_t n);
void qv_sbi__foreach_rk(qv_sbi_cursor_t *cursor, uint64_t handle, uint64_t from, uint64_t to, uint64_t n);
void qv_sbi__foreach_sample(qv_sbi_cursor_t *cursor, qv_block_t *root, uint64_t from, uint64_t to, uint64_t step);
void qv_sbi__foreach_sample_rk(qv_sbi_cursor_t *cursor, uint64_t handle, uint64_t from, uint64_t to, uint64_t step,
                               uint64_t max_rows);
void qv_sbi__foreach_skip(qv_sbi_cursor_t *cursor, qv_block_t *root, uint64_t from, uint64_t to, uint64_t n,
                          uint64_t step);
void qv_sbi__foreach_skip_rk(qv_sbi_cursor_t *cursor, uint64_t handle, uint64_t from, uint64_t to, uint64_t rows,
                             uint64_t step, uint64_t count);

// ---- set-ups of the write operations and of the range count ----

// Status 2 (and nothing pinned) when the root is at the maximum height.
void qv_sbi__insert(qv_sbi_cursor_t *cursor, qv_block_t *root, uint64_t key, uint64_t value, uint32_t tag);
void qv_sbi__remove(qv_sbi_cursor_t *cursor, qv_block_t *root, uint64_t key);
void qv_sbi__size(qv_sbi_cursor_t *cursor, qv_block_t *root, uint64_t a, uint64_t b);

// ---- dispatch steps ----

void qv_sbi_resolve_dispatch(qv_sbi_cursor_t *cursor);
void qv_sbi_foreach_dispatch(qv_sbi_cursor_t *cursor);
void qv_sbi_foreach_skip_dispatch(qv_sbi_cursor_t *cursor);
void qv_sbi_foreach_sample_dispatch(qv_sbi_cursor_t *cursor);
void qv_sbi_insert_dispatch(qv_sbi_cursor_t *cursor);
void qv_sbi_remove_dispatch(qv_sbi_cursor_t *cursor);
void qv_sbi_size_dispatch(qv_sbi_cursor_t *cursor);

// ---- pieces of the insert ----

// Refreshes the parent's reference to the block on top of the stack: key,
// count, level, the parent's subtree count, level and dirty flag.
void qv_sbi_insert_step(qv_sbi_cursor_t *cursor, qv_block_t *parent);
// Computes the block's split plan.
void qv_sbi_insert_split(qv_block_t *block);
// Carries out the block's split plan; `parent` is null at the root.
void qv_sbi_insert_push_down(qv_sbi_cursor_t *cursor, qv_block_t *block, qv_block_t *parent);

// ---- checking a tree ----

// Walks the whole tree below `root_id` and checks what every search relies
// on: references first and in key order, sorted values, every key below a
// reference smaller than the block's values and than the next reference,
// reference keys, counts and levels equal to their child's, subtree counts.
// True when all hold; otherwise false with the first fault written into
// `why` (at most `why_size` bytes). `values` receives the number of values.
bool qv_sbi_tree__check(qv_machine_t *machine, uint64_t root_id, uint64_t *values, char *why, uint32_t why_size);

}  // extern "C"

// ---- helpers of the dispatch steps ----

inline qv_block_t *qv_sbi__top(const qv_sbi_cursor_t *c) { return c->stack[c->depth - 1]; }

inline bool qv_sbi__has_room(const qv_block_t *b) { return b->entries < QV_BLOCK_CAPACITY(b->size_class); }

// Takes one pin off a block of a cursor's stack (blocks outside the store,
// id 0, are not counted).
inline void qv_sbi__unpin(qv_sbi_cursor_t *c, qv_block_t *b) {
  if (b != nullptr) qv_block__unmarks(b, c);
}

// Drops the top block of the stack.
inline void qv_sbi__go_up(qv_sbi_cursor_t *c) {
  c->depth--;
  qv_block_t *b = c->stack[c->depth];
  c->stack[c->depth] = nullptr;
  qv_sbi__unpin(c, b);
}

// Descends into the child named by reference `index` of the top block. The
// child is on top afterwards unless the load is pending (`need_load`) or
// failed (depth 0, status 20).
inline void qv_sbi__descend(qv_sbi_cursor_t *c, int32_t index) {
  if (c->depth >= QV_SBI_MAX_DEPTH) {
    c->status = QV_SBI_STATUS_LOAD_FAILED;
    qv_sbi_cursor__release_stack(c);
    return;
  }
  c->need_load = 1;
  c->stack[c->depth] = nullptr;
  c->positions[c->depth] = (uint16_t)(index < 0 ? 0 : index);
  c->depth++;
  c->ops->load(c);
}

// Merges the block's unsorted tail into its sorted run.
inline void qv_sbi__merge(qv_sbi_cursor_t *c, qv_block_t *b) {
  if (b->tail != 0) qv_block__reorder(b, c->scratch);
}

// Ends an operation: every pinned block is given back.
inline void qv_sbi__end(qv_sbi_cursor_t *c) {
  qv_sbi_cursor__release_stack(c);
  c->need_load = 0;
  c->done = 0;
}

// The smallest key of a block (its first reference key, else its smallest
// value key, 0 when empty).
inline uint64_t qv_sbi__first_key(const qv_block_t *b) { return qv_block__first(b); }

#endif
