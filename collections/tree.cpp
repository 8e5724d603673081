// The cursor stack of a machine and the set-ups of the tree operations.
#include "collections/tree.h"

#include <cstring>

#include "qv/object.h"

namespace {

// Clears what every set-up clears and leaves one level to resolve from a
// node handle: the first load reads the collection's slot.
void from_handle(qv_sbi_cursor_t *c, uint64_t handle) {
  // The fields below are overwritten without unpinning anything, so a set-up needs a cursor whose
  // stack is already empty, as after qv_sbi_cursor__take. A block still on the stack would keep
  // its pin for good.
  c->status = QV_SBI_STATUS_OK;
  c->root_handle = handle;
  c->root_id = 0;
  // The level counts in `depth` before its block has arrived. Releasing the stack at this point
  // still works, because qv_sbi__unpin skips a null block.
  c->stack[0] = nullptr;
  c->positions[0] = 0;
  c->depth = 1;
  c->need_load = 1;
  c->done = 0;
  c->inline_slot = 0;
}

// One level holding the pinned root block.
void from_root(qv_sbi_cursor_t *c, qv_block_t *root) {
  c->status = QV_SBI_STATUS_OK;
  // The handle is the block id shifted up by 12 bits, the low bits left 0: id 5 gives 0x5000.
  c->root_handle = root->id << 12;
  c->root_id = root->id;
  c->stack[0] = root;
  c->positions[0] = 0;
  c->depth = 1;
  c->need_load = 0;
  c->done = 0;
  c->inline_slot = 0;
  // This pin is the one that qv_sbi__go_up takes off when the level leaves the stack.
  qv_block__marks(root);
}

void foreach_fields(qv_sbi_cursor_t *c, uint64_t from, uint64_t to, uint64_t n) {
  qv_sbi_op_foreach_t &f = c->op.foreach;
  f.from = from;
  f.to = to;
  f.limit = n;
  f.pos = -1;
  f.phase = 0;
  f.produced = 0;
  f.result = qv_sbi_entry_t{};
  // The order of the bounds picks the direction: from 10 to 3 descends, while equal bounds count
  // as ascending.
  f.descending = to < from ? 1 : 0;
}

void sample_fields(qv_sbi_cursor_t *c, uint64_t from, uint64_t to, uint64_t step, uint64_t max_rows) {
  qv_sbi_op_sample_t &s = c->op.sample;
  s.from = from;
  s.to = to;
  // A step of 0 is raised to 1, so the stored step is never 0.
  s.step = step == 0 ? 1 : step;
  s.max_rows = max_rows;
  s.produced = 0;
  s.pos = -1;
  s.state = 0;
  s.target = from;
  s.held = qv_sbi_entry_t{};
  s.left = qv_sbi_entry_t{};
  s.right = qv_sbi_entry_t{};
  s.row_key = 0;
  s.descending = to < from ? 1 : 0;
  s.has_held = 0;
  s.left_kind = 0;
  s.right_kind = 0;
}

void skip_fields(qv_sbi_cursor_t *c, uint64_t from, uint64_t to, uint64_t n, uint64_t step) {
  qv_sbi_op_skip_t &k = c->op.skip;
  k.from = from;
  k.to = to;
  k.limit = n;
  k.step = step == 0 ? 1 : step;
  k.pos = -2;
  k.phase = 0;
  k.remaining = 0;
  k.rate = 0;
  k.gap = 0;
  k.skipped = 0;
  k.produced = 0;
  k.result = qv_sbi_entry_t{};
  k.descending = to < from ? 1 : 0;
}

}  // namespace

extern "C" {

qv_sbi_cursor_t *qv_sbi_cursor__take(qv_machine_t *m) {
  // `cur` points at the cursor taken last, not at the next free one, and stands one before `items`
  // when none is out. Hence the increment comes before the use.
  if (m->cursors.cur >= m->cursors.last) return nullptr;
  qv_sbi_cursor_t *c = ++m->cursors.cur;
  c->depth = 0;
  c->need_load = 0;
  c->done = 0;
  c->inline_slot = 0;
  c->status = QV_SBI_STATUS_OK;
  // Every set-up fills the fields of its operation; until one has, the
  // record is no sampled walk holding a value.
  c->dispatch = nullptr;
  return c;
}

void qv_sbi_cursor__from_root(qv_sbi_cursor_t *c) {
  // Must run before `depth` is set to 1, or the deeper blocks would stay pinned. The operation's
  // fields, `dispatch` and `root_handle` are kept, so the same operation goes on from the root.
  qv_sbi_cursor__release_stack(c);
  c->stack[0] = nullptr;
  c->root_id = 0;
  c->positions[0] = 0;
  c->depth = 1;
  c->need_load = 1;
}

void qv_sbi_cursor__release_stack(qv_sbi_cursor_t *c) {
  while (c->depth > 0) qv_sbi__go_up(c);
}

void qv_sbi_cursor__release_held(qv_sbi_cursor_t *c) {
  qv_sbi_op_sample_t &s = c->op.sample;
  // `dispatch` tells whether the sample fields are meaningful, so it is tested before `has_held`
  // is read. Objects owned by the program are not released here.
  if (c->dispatch == qv_sbi_foreach_sample_dispatch && s.has_held && s.held.tag == QV_OBJECT && s.held.value != 0) {
    qv_object_t *o = reinterpret_cast<qv_object_t *>(s.held.value);
    if (!qv_object__owned_by_program(o)) c->ops->release_object(o, c);
  }
  if (c->dispatch == qv_sbi_foreach_sample_dispatch) {
    // Clearing the entry makes a second call harmless: the object can't be released twice.
    s.held = qv_sbi_entry_t{};
    s.has_held = 0;
  }
}

void qv_sbi_cursor__give(qv_machine_t *m) {
  qv_sbi_cursor_t *c = m->cursors.cur;
  // With no cursor out, `cur` lies below `items` and the call does nothing.
  if (c < m->cursors.items) return;
  // Has to come before `dispatch` is cleared, since it recognises a sampled walk by that pointer.
  qv_sbi_cursor__release_held(c);
  qv_sbi_cursor__release_stack(c);
  c->need_load = 0;
  c->done = 0;
  c->inline_slot = 0;
  c->dispatch = nullptr;
  m->cursors.cur = c - 1;
}

void qv_sbi__resolve(qv_sbi_cursor_t *c, qv_block_t *root, uint64_t key) {
  from_root(c, root);
  c->op.resolve.key = key;
  c->op.resolve.result = qv_sbi_entry_t{};
  c->dispatch = qv_sbi_resolve_dispatch;
}

void qv_sbi__resolve_rk(qv_sbi_cursor_t *c, uint64_t handle, uint64_t key) {
  from_handle(c, handle);
  c->op.resolve.key = key;
  c->op.resolve.result = qv_sbi_entry_t{};
  c->dispatch = qv_sbi_resolve_dispatch;
}

void qv_sbi__foreach(qv_sbi_cursor_t *c, qv_block_t *root, uint64_t from, uint64_t to, uint64_t n) {
  from_root(c, root);
  foreach_fields(c, from, to, n);
  c->dispatch = qv_sbi_foreach_dispatch;
}

void qv_sbi__foreach_rk(qv_sbi_cursor_t *c, uint64_t handle, uint64_t from, uint64_t to, uint64_t n) {
  from_handle(c, handle);
  foreach_fields(c, from, to, n);
  c->dispatch = qv_sbi_foreach_dispatch;
}

void qv_sbi__foreach_sample(qv_sbi_cursor_t *c, qv_block_t *root, uint64_t from, uint64_t to, uint64_t step) {
  from_root(c, root);
  // The form that starts from a block has no row limit of its own, so it passes the largest value.
  sample_fields(c, from, to, step, UINT64_MAX);
  c->dispatch = qv_sbi_foreach_sample_dispatch;
}

void qv_sbi__foreach_sample_rk(qv_sbi_cursor_t *c, uint64_t handle, uint64_t from, uint64_t to, uint64_t step,
                               uint64_t max_rows) {
  from_handle(c, handle);
  sample_fields(c, from, to, step, max_rows);
  c->dispatch = qv_sbi_foreach_sample_dispatch;
}

void qv_sbi__foreach_skip(qv_sbi_cursor_t *c, qv_block_t *root, uint64_t from, uint64_t to, uint64_t n,
                          uint64_t step) {
  from_root(c, root);
  skip_fields(c, from, to, n, step);
  c->dispatch = qv_sbi_foreach_skip_dispatch;
}

void qv_sbi__foreach_skip_rk(qv_sbi_cursor_t *c, uint64_t handle, uint64_t from, uint64_t to, uint64_t rows,
                             uint64_t step, uint64_t count) {
  from_handle(c, handle);
  uint64_t limit;
  double rate = 0;
  uint64_t gap = 0;
  // A given step is used as it is and `count` is ignored. With step 0 the step is derived from how
  // many rows are wanted out of `count`: 10 rows of 25 give gap 2, step 3, rate 0.4 and limit 10.
  // When `rows` is at least `count`, step 1 takes every value.
  if (step != 0) {
    limit = rows;
  } else if (rows < count) {
    gap = count / rows;
    step = gap + 1;
    rate = (double)rows / (double)count;
    limit = rows;
  } else {
    step = 1;
    limit = count;
  }
  skip_fields(c, from, to, limit, step);
  // Set after skip_fields, which zeroes both.
  c->op.skip.rate = rate;
  c->op.skip.gap = gap;
  c->dispatch = qv_sbi_foreach_skip_dispatch;
}

void qv_sbi__insert(qv_sbi_cursor_t *c, qv_block_t *root, uint64_t key, uint64_t value, uint32_t tag) {
  qv_sbi_op_insert_t &in = c->op.insert;
  // A null object is stored as QV_NULL, so an entry tagged QV_OBJECT always has a nonzero value
  // here.
  if (tag == QV_OBJECT && value == 0) tag = QV_NULL;
  in.entry = qv_sbi_entry_t{};
  in.entry.key = key;
  in.entry.value = tag == QV_NULL ? 0 : value;
  in.entry.count = 1;
  in.entry.level = 0;
  in.entry.tag = tag;
  in.state = 0;
  in.root_before = root->id;
  in.root_after = root->id;
  // The set-up clears the hook, so a caller that wants one must assign it afterwards.
  in.on_equal = nullptr;
  in.reserved = 0;
  in.taken = 0;
  c->dispatch = qv_sbi_insert_dispatch;
  from_root(c, root);
  // Tested after from_root, which resets the status to OK. Releasing the stack drops the pin just
  // taken and leaves `depth` 0, so the operation has ended before its first step. A root of level
  // 254 is still accepted.
  if (root->level == 255) {
    c->status = QV_SBI_STATUS_MAX_HEIGHT;
    qv_sbi_cursor__release_stack(c);
  }
}

void qv_sbi__remove(qv_sbi_cursor_t *c, qv_block_t *root, uint64_t key) {
  qv_sbi_op_remove_t &r = c->op.remove;
  r.key = key;
  r.state = 0;
  r.on_remove = nullptr;
  c->dispatch = qv_sbi_remove_dispatch;
  from_root(c, root);
  // The same height limit as for an insert, and again the status has to be written after
  // from_root.
  if (root->level == 255) {
    c->status = QV_SBI_STATUS_MAX_HEIGHT;
    qv_sbi_cursor__release_stack(c);
  }
}

void qv_sbi__size(qv_sbi_cursor_t *c, qv_block_t *root, uint64_t a, uint64_t b) {
  qv_sbi_op_size_t &s = c->op.size;
  // The bounds may come in either order: 9 and 4 are stored as from 4, to 9, so this operation
  // needs no direction flag.
  s.from = a < b ? a : b;
  s.to = a < b ? b : a;
  s.count = 0;
  s.phase = 0;
  s.turn_depth = 0;
  c->dispatch = qv_sbi_size_dispatch;
  from_root(c, root);
}

}  // extern "C"
