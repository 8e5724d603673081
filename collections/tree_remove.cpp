// Removing the value of one key from a tree, and counting the values whose
// keys lie between two keys.
//
// A removal deletes the entry from its block and refreshes the references
// up to the root; a block left empty is dropped from its parent and marked
// deleted. Blocks are never merged.
//
// The range count is the number of values at or below the upper key less
// the number at or below the key just under the lower one. Each of the two
// is found on one descent: the counts kept with the references pass whole
// subtrees, so only the blocks of the two boundary paths are read.
#include "collections/tree.h"
#include "qv/object.h"

namespace {

inline bool settle(qv_sbi_cursor_t *c) {
  if (c->need_load) {
    c->ops->load(c);
    if (c->need_load) return false;
  }
  return c->depth != 0;
}

// The number of values of one block (not below its references) whose key is
// at or below k: a binary search of the sorted run and a scan of the tail.
// An entry that stands for several keys (a bucket of an index) counts them
// all: `weighted` when the block holds such an entry.
uint64_t values_at_or_below(const qv_block_t *b, uint64_t k, bool weighted) {
  const qv_sbi_entry_t *pl = b->payload;
  int32_t lo = b->refs, end = (int32_t)b->entries - b->tail, hi = end - 1;
  // First sorted index whose key is above k.
  int32_t first_above = end;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (pl[mid].key > k) {
      first_above = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  uint64_t n = 0;
  if (!weighted) {
    n = (uint64_t)(first_above - b->refs);
    for (int32_t i = end; i < b->entries; i++)
      if (pl[i].key <= k) n++;
    return n;
  }
  for (int32_t i = b->refs; i < first_above; i++) n += pl[i].count;
  for (int32_t i = end; i < b->entries; i++)
    if (pl[i].key <= k) n += pl[i].count;
  return n;
}

// Whether some value entry of the block stands for more than one key: its
// count then passes the number of its values.
bool holds_weighted_values(const qv_block_t *b, uint64_t ref_counts) {
  return b->count != ref_counts + (uint64_t)(b->entries - b->refs);
}

}  // namespace

extern "C" {

void qv_sbi_remove_dispatch(qv_sbi_cursor_t *c) {
  qv_sbi_op_remove_t &r = c->op.remove;
  for (;;) {
    if (!settle(c)) return;
    qv_block_t *b = qv_sbi__top(c);
    if (r.state == 0) {
      int32_t i = qv_block__previous_or_equals_refs(b, r.key);
      if (i != -2) {
        qv_sbi__descend(c, i);
        continue;
      }
      int32_t at = -1;
      if (!qv_sbi_block__exists(b, r.key, &at)) {
        c->status = QV_SBI_STATUS_NOT_FOUND;
        qv_sbi__end(c);
        return;
      }
      if (r.on_remove == nullptr || !r.on_remove(c, b, at)) {
        const qv_sbi_entry_t e = b->payload[at];
        qv_object_t *o = e.tag == QV_OBJECT && e.value != 0 ? reinterpret_cast<qv_object_t *>(e.value) : nullptr;
        if (o != nullptr && o->owner == b) qv_block__object_detach(b, o, c);
        qv_block__remove(b, at);
        b->flags |= QV_BLOCK_FLAG_DIRTY;
        if (o != nullptr && !qv_object__owned_by_program(o)) {
          o->refcount++;
          c->ops->release_object(o, c);
        }
      }
      r.state = 1;
      continue;
    }
    if (c->depth == 1) {
      qv_sbi__go_up(c);
      c->need_load = 0;
      return;
    }
    qv_block_t *p = c->stack[c->depth - 2];
    int32_t ri = c->positions[c->depth - 1];
    if (b->entries == 0 && ri < p->refs) {
      qv_block__remove(p, ri);
      b->flags |= QV_BLOCK_FLAG_DIRTY | QV_BLOCK_FLAG_DELETED;
      p->flags |= QV_BLOCK_FLAG_DIRTY;
    } else {
      qv_sbi_insert_step(c, p);
    }
    qv_sbi__go_up(c);
  }
}

void qv_sbi_size_dispatch(qv_sbi_cursor_t *c) {
  qv_sbi_op_size_t &s = c->op.size;
  for (;;) {
    if (!settle(c)) return;
    // Phase 0 counts the values at or below `to`; phase 1 takes away those
    // below `from`.
    const uint64_t k = s.phase == 0 ? s.to : s.from - 1;
    qv_block_t *b = qv_sbi__top(c);
    int32_t i = qv_block__previous_or_equals_refs(b, k);
    uint64_t n = 0;
    bool descend = false;
    if (i == -2) {
      for (int32_t j = 0; j < b->refs; j++) n += b->payload[j].count;
      n += values_at_or_below(b, k, holds_weighted_values(b, n));
    } else if (i >= 0) {
      for (int32_t j = 0; j < i; j++) n += b->payload[j].count;
      descend = true;
    }
    if (s.phase == 0)
      s.count += n;
    else
      s.count -= n < s.count ? n : s.count;
    if (descend) {
      qv_sbi__descend(c, i);
      continue;
    }
    if (s.phase == 0 && s.from > 0) {
      // Back to the root for the second descent.
      while (c->depth > 1) qv_sbi__go_up(c);
      s.phase = 1;
      s.turn_depth = 1;
      continue;
    }
    qv_sbi__end(c);
    return;
  }
}

}  // extern "C"
