// Checking the invariants of a whole tree: the diagnostics behind the tests
// and the tools that look at a damaged store.
#include <cstdarg>
#include <cstdio>

#include "collections/tree.h"
#include "machine/sorted_block.h"
#include "qv/index_bucket.h"

namespace {

// Depth-first walk over a tree in which block() loads one block and check_block() tests it,
// calling block() again for each reference. The range passed down comes from the parent's keys,
// while level, count and first key come back up to be compared with the reference. The first
// broken rule ends the whole walk.
struct checker_t {
  qv_machine_t *m;
  char *why;
  uint32_t why_size;
  bool ok = true;
  // Stays 0 until a block with a nonzero type is met; that type then binds the blocks visited
  // after it.
  uint32_t block_type = 0;

  // Keeps only the first message, cut to why_size, and always returns false so that a caller can
  // report and leave in one statement. The format is argument 2 because the implicit this counts
  // as argument 1.
  bool fail(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (ok && why != nullptr && why_size > 0) {
      va_list ap;
      va_start(ap, format);
      vsnprintf(why, why_size, format, ap);
      va_end(ap);
    }
    ok = false;
    return false;
  }

  // Checks the subtree of block `id`, whose keys must lie in [lo, hi) (hi
  // exclusive unless `open_end`). Fills its level, count and first key.
  bool block(uint64_t id, uint64_t lo, uint64_t hi, bool open_end, bool is_root, uint32_t depth, uint8_t *level,
             uint64_t *count, uint64_t *first) {
    // The depth limit also ends the recursion when damaged references form a cycle.
    if (depth > QV_SBI_MAX_DEPTH) return fail("block %lu: deeper than %u levels", (unsigned long)id, QV_SBI_MAX_DEPTH);
    if (!qv_machine_load(m, id)) return fail("block %lu: cannot be loaded", (unsigned long)id);
    // Kept in a local because loading the children goes through m->loaded_block again; the release
    // waits until the whole subtree is done.
    qv_block_t *b = m->loaded_block;
    bool good = check_block(b, lo, hi, open_end, is_root, depth, level, count, first);
    qv_cache__release(m, b);
    return good;
  }

  bool check_block(qv_block_t *b, uint64_t lo, uint64_t hi, bool open_end, bool is_root, uint32_t depth,
                   uint8_t *level, uint64_t *count, uint64_t *first) {
    const unsigned long id = (unsigned long)b->id;
    const qv_sbi_entry_t *pl = b->payload;
    const int32_t n = b->entries, refs = b->refs;
    // Blocks read from the store carry no type (0): they may sit in a tree
    // of any type, beside blocks made since.
    if (block_type == 0) block_type = b->block_type;
    if (b->block_type != block_type && b->block_type != QV_BLOCK_TYPE_NONE)
      return fail("block %lu: type %u in a tree of type %u", id, b->block_type, block_type);
    if (b->flags & QV_BLOCK_FLAG_DELETED) return fail("block %lu: reachable but deleted", id);
    if (n > (int32_t)QV_BLOCK_CAPACITY(b->size_class)) return fail("block %lu: %d entries over capacity", id, n);
    if (refs > n) return fail("block %lu: %d references of %d entries", id, refs, n);
    if (refs > qv_sbi_ref_limit[b->size_class]) return fail("block %lu: %d references over the limit", id, refs);
    if (n == 0 && !is_root) return fail("block %lu: empty below the root", id);
    // Since refs <= n already holds, n - refs cannot be negative, and passing this test keeps
    // sorted_end at or above refs.
    if (b->tail > n - refs) return fail("block %lu: tail %u longer than the values", id, b->tail);
    auto in_range = [&](uint64_t k) { return k >= lo && (open_end || k < hi); };
    // Values: in range, sorted run sorted, all distinct, extremes right.
    int32_t sorted_end = n - b->tail;
    // -1 means that no value has been seen yet.
    int32_t mn = -1, mx = -1;
    uint64_t total = 0;
    for (int32_t i = refs; i < n; i++) {
      // A value counts its keys: 1, or the Tuples of an index's bucket.
      if (pl[i].level != 0 || pl[i].count != qv_index_bucket__keys(pl[i].value, pl[i].tag) ||
          pl[i].tag == QV_BLOCK_REF)
        return fail("block %lu: value entry %d malformed", id, i);
      total += pl[i].count;
      if (!in_range(pl[i].key)) return fail("block %lu: value %lu outside its range", id, (unsigned long)pl[i].key);
      if (i > refs && i < sorted_end && pl[i].key <= pl[i - 1].key)
        return fail("block %lu: sorted run out of order at %d", id, i);
      if (mn < 0 || pl[i].key < pl[mn].key) mn = i;
      if (mx < 0 || pl[i].key > pl[mx].key) mx = i;
    }
    // The sorted run is already strictly ascending, so only pairs with a tail entry can hide a
    // duplicate. With refs 2, n 10 and tail 3, entries 7 to 9 are each compared with entries 2 to
    // 9.
    for (int32_t i = sorted_end; i < n; i++)
      for (int32_t j = refs; j < n; j++)
        if (j != i && pl[j].key == pl[i].key) return fail("block %lu: key %lu twice", id, (unsigned long)pl[i].key);
    if (n > refs) {
      if (b->min_index != mn || b->max_index != mx)
        return fail("block %lu: extremes %u/%u, expected %d/%d", id, b->min_index, b->max_index, mn, mx);
    }
    // References: in order, each child within its bounds.
    uint8_t top = 0;
    for (int32_t i = 0; i < refs; i++) {
      const qv_sbi_entry_t &r = pl[i];
      if (r.tag != QV_BLOCK_REF || r.level == 0) return fail("block %lu: reference %d malformed", id, i);
      if (i > 0 && r.key <= pl[i - 1].key) return fail("block %lu: references out of order at %d", id, i);
      if (!in_range(r.key)) return fail("block %lu: reference key %lu outside its range", id, (unsigned long)r.key);
      bool child_open;
      uint64_t child_hi;
      // A child ends where its right neighbour begins: at the next reference, else at the smallest
      // value, else at the block's own bound. References 10 and 40 with smallest value 70 give the
      // children [10, 40) and [40, 70). A last reference at or above the smallest value gets an
      // empty range, which no child can satisfy.
      if (i + 1 < refs) {
        child_hi = pl[i + 1].key;
        child_open = false;
      } else if (n > refs) {
        child_hi = pl[mn].key;
        child_open = false;
      } else {
        child_hi = hi;
        child_open = open_end;
      }
      uint8_t cl = 0;
      uint64_t cc = 0, cf = 0;
      if (!block(r.value, r.key, child_hi, child_open, false, depth + 1, &cl, &cc, &cf)) return false;
      if (cl != r.level) return fail("block %lu: reference %d level %u, child level %u", id, i, (unsigned)r.level, cl);
      if (cc != r.count)
        return fail("block %lu: reference %d count %lu, child count %lu", id, i, (unsigned long)r.count,
                    (unsigned long)cc);
      // The range only proves that the child's keys are not below r.key; the reference must equal
      // the smallest of them exactly.
      if (cf != r.key)
        return fail("block %lu: reference %d key %lu, child's first key %lu", id, i, (unsigned long)r.key,
                    (unsigned long)cf);
      if (r.level > top) top = (uint8_t)r.level;
      total += r.count;
    }
    // Children may differ in level, and the highest decides: references of levels 1 and 2 make a
    // block of level 3, and a block without references has level 1.
    uint8_t expected = (uint8_t)(refs == 0 ? 1 : top + 1);
    if (b->level != expected) return fail("block %lu: level %u, expected %u", id, b->level, expected);
    if (b->count != total)
      return fail("block %lu: count %lu, expected %lu", id, (unsigned long)b->count, (unsigned long)total);
    *level = b->level;
    *count = b->count;
    *first = refs > 0 ? pl[0].key : (n > 0 ? pl[mn].key : 0);
    return true;
  }
};

}  // namespace

extern "C" bool qv_sbi_tree__check(qv_machine_t *m, uint64_t root_id, uint64_t *values, char *why,
                                   uint32_t why_size) {
  checker_t ck{m, why, why_size};
  uint8_t level = 0;
  uint64_t count = 0, first = 0;
  uint32_t code = m->error_code;
  // The open end lets the key UINT64_MAX itself pass, which an exclusive bound would reject.
  bool ok = ck.block(root_id, 0, UINT64_MAX, true, true, 1, &level, &count, &first);
  // A failed check leaves no error behind on a machine that had none before.
  if (!ok && code == QV_ERROR_NONE) m->error_code = QV_ERROR_NONE;
  // The count is written only once the root has passed, so a failed check reports 0 here.
  if (values != nullptr) *values = count;
  return ok && ck.ok;
}
