// Sorted blocks in memory: entries kept in key order, references first, with
// an unsorted tail for values that arrive out of order; searching, adding,
// removing, reordering and growing one block; the descent stack of a cursor.
#include "machine/sorted_block.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv/memory.h"
#include "qv/object.h"

namespace {

constexpr size_t kEntry = sizeof(qv_sbi_entry_t);

// The first payload starts right behind the header, in the same allocation. Growing and freeing
// compare block->payload with this address to tell whether the payload has moved to an allocation
// of its own.
inline qv_sbi_entry_t *inline_payload(qv_block_t *b) { return reinterpret_cast<qv_sbi_entry_t *>(b + 1); }

// Greatest index in [lo, hi] whose key is <= key, or -1.
inline int32_t search_prev(const qv_sbi_entry_t *pl, int32_t lo, int32_t hi, uint64_t key) {
  // An empty range (hi below lo) leaves -1, which is how callers learn that the sorted part has no
  // candidate. After a match the search goes on to the right, so of several equal keys the last is
  // found.
  int32_t found = -1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (pl[mid].key <= key) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// Smallest index in [lo, hi] whose key is >= key, or -1.
inline int32_t search_next(const qv_sbi_entry_t *pl, int32_t lo, int32_t hi, uint64_t key) {
  // The mirror of search_prev: after a match the search goes on to the left, so of several equal
  // keys the first is found.
  int32_t found = -1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (pl[mid].key >= key) {
      found = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return found;
}

// Index in [lo, hi] whose key equals key, or -1.
inline int32_t search_equal(const qv_sbi_entry_t *pl, int32_t lo, int32_t hi, uint64_t key) {
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (pl[mid].key == key) return mid;
    if (pl[mid].key < key)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

// Quicksort by key over [lo, hi]: the last entry is the pivot, one pass moves
// every key <= the pivot's to the front; the left part recurses, the right
// part loops.
void sort_range(qv_sbi_entry_t *e, int32_t lo, int32_t hi) {
  while (lo < hi) {
    uint64_t pivot = e[hi].key;
    int32_t i = lo;
    // The pass includes hi itself, so the pivot is the last entry swapped forward and ends at i -
    // 1. With keys 5, 2, 9, 4 the pivot is 4 and the result is 2, 4, 9, 5 with i = 2.
    for (int32_t j = lo; j <= hi; j++) {
      if (e[j].key <= pivot) {
        qv_sbi_entry_t tmp = e[i];
        e[i] = e[j];
        e[j] = tmp;
        i++;
      }
    }
    // The pivot at i - 1 is already in its final place, so both parts leave it out. That makes
    // each round shorter even when all keys are equal.
    sort_range(e, lo, i - 2);
    lo = i;
  }
}

// Predecessor among the values for a new value key: the index after which
// the key belongs.
int32_t value_position(const qv_block_t *b, uint64_t key) {
  int32_t n = b->entries;
  if (n == 0) return -1;
  if (!qv_block__has_values(b)) return n - 1;
  const qv_sbi_entry_t *pl = b->payload;
  // A key below all values belongs after the last reference, or at -1 when there are no
  // references.
  if (key < pl[b->min_index].key) return (int32_t)b->refs - 1;
  if (key == pl[b->min_index].key) return b->min_index;
  if (key >= pl[b->max_index].key) return b->max_index;
  int32_t sorted_end = n - b->tail;
  int32_t cand = search_prev(pl, b->refs, sorted_end - 1, key);
  // The tail has no order, so all of it is scanned for a key that is closer to the wanted one than
  // the best of the sorted part.
  for (int32_t i = sorted_end; i < n; i++) {
    if (pl[i].key <= key && (cand < 0 || pl[i].key > pl[cand].key)) cand = i;
  }
  return cand < 0 ? (int32_t)b->refs - 1 : cand;
}

// Object values join the block's graph. False when the object is refused (an
// object of another stored block, or a failed attach walk); the cursor's
// status is then 1.
bool take_object(qv_sbi_cursor_t *cursor, qv_block_t *b, const qv_sbi_entry_t *e) {
  // A null object pointer needs no attaching and is stored like a plain value.
  if (e->tag != QV_OBJECT || e->value == 0) return true;
  qv_object_t *o = (qv_object_t *)(uintptr_t)e->value;
  if (o->owner != nullptr) {
    if (!qv_object__owned_by_block(o)) return true;  // a program constant is stored as it is
  } else if (qv_block__object_attach(b, o, cursor)) {
    // The flag makes qv_block__free finalize the objects of this block; without it they would be
    // skipped.
    b->flags |= QV_BLOCK_FLAG_OBJECTS;
    return true;
  }
  if (cursor != nullptr) cursor->status = QV_SBI_STATUS_ATTACHED;
  return false;
}

// Writes the entry at idx and does the bookkeeping every add shares.
uint64_t finish_add(qv_sbi_cursor_t *cursor, qv_block_t *b, const qv_sbi_entry_t *e, int32_t idx) {
  qv_sbi_entry_t *slot = &b->payload[idx];
  *slot = *e;
  // qv_sbi_block__add_value comes here even after take_object refused the object. The key and
  // count are kept, but the pointer must not be stored, since the object did not join this block.
  if (cursor != nullptr && cursor->status == QV_SBI_STATUS_ATTACHED) {
    slot->value = 0;
    slot->tag = QV_NULL;
  }
  // A plan made for the earlier entries no longer fits, and the block now differs from its stored
  // form.
  b->flags = (uint8_t)((b->flags & ~QV_BLOCK_FLAG_PLAN_VALID) | QV_BLOCK_FLAG_DIRTY);
  b->entries++;
  b->count += e->count;
  return e->count;
}

// Min and max index after a value entry was placed at idx (already written).
void track_extremes(qv_block_t *b, bool had_values, int32_t idx) {
  // Runs after the entry is written, because it reads the key back from the payload. The
  // comparisons are strict, so on equal keys the index stays with the entry that held it before.
  if (!had_values) {
    b->min_index = b->max_index = (uint16_t)idx;
    return;
  }
  const qv_sbi_entry_t *pl = b->payload;
  if (pl[idx].key < pl[b->min_index].key) b->min_index = (uint16_t)idx;
  if (pl[b->max_index].key < pl[idx].key) b->max_index = (uint16_t)idx;
}

// Reorders a block whose tail is full and tells whether a value of `key`
// placed at the end now starts a new tail.
void reorder_full_tail(qv_block_t *b, uint64_t key, qv_sbi_entry_t *scratch) {
  qv_block__reorder(b, scratch);
  int32_t n = b->entries;
  // After the reorder the whole block is sorted, so the coming entry starts a tail only if its key
  // is below the last one. An equal or greater key simply extends the sorted part.
  b->tail = (n > 0 && key < b->payload[n - 1].key) ? 1 : 0;
}

// Places an entry whose predecessor is at index p, or -1 for none. The payload must have room for
// one more entry, as nothing here grows it. References are inserted in order by shifting; values
// go to the end or to the end of the sorted part, so that no long move is needed.
uint64_t place_after(qv_sbi_cursor_t *cursor, qv_block_t *b, const qv_sbi_entry_t *e, int32_t p,
                     qv_sbi_entry_t *scratch) {
  if (p < -1) p = -1;
  int32_t n = b->entries;
  qv_sbi_entry_t *pl = b->payload;
  if (e->level > 0) {
    int32_t idx;
    if (p >= n - 1) {
      idx = n;
    } else {
      // References stay sorted in front, so everything behind p moves up by one, the values and
      // their tail included. The tail keeps its length, but the two value indexes must move along.
      memmove(&pl[p + 2], &pl[p + 1], (size_t)(n - p - 1) * kEntry);
      idx = p + 1;
      if (qv_block__has_values(b)) {
        b->min_index++;
        b->max_index++;
      }
    }
    b->refs++;
    // A block's level stays above that of each of its references: a leaf of level 1 that takes a
    // reference of level 1 becomes level 2.
    if (e->level >= b->level) b->level = (uint8_t)(e->level + 1);
    return finish_add(cursor, b, e, idx);
  }
  bool had_values = qv_block__has_values(b);
  int32_t t = b->tail;
  int32_t idx;
  if (t == 0) {
    idx = n;
    // The value always goes to the end, and only a predecessor in the last slot keeps the block
    // sorted. With keys 10, 20, 30, adding 25 gives p = 1, so 25 lands at index 3 as a tail of
    // one.
    if (p != n - 1) b->tail = 1;
  } else if (p == b->max_index && p == n - t - 1) {
    // The key follows the largest key, which ends the sorted part: the first
    // tail entry moves to the end and the sorted part grows by one.
    pl[n] = pl[n - t];
    // The tail entry just moved may have been the smallest value, so its index follows it. For
    // example, with sorted 10, 20, 30, tail 5, 15 and new key 40, the 5 moves from index 3 to 5,
    // 40 takes index 3, and the tail is 15, 5.
    if (b->min_index == n - t) b->min_index = (uint16_t)n;
    idx = n - t;
    b->max_index = (uint16_t)idx;
  } else {
    // The tail is kept within the limit of its size class because searches scan it entry by entry.
    // A reorder moves entries, so p is stale afterwards, but the entry count and with it the index
    // n still hold.
    if (t >= qv_block_tail_limit[b->size_class])
      reorder_full_tail(b, e->key, scratch);
    else
      b->tail = (uint16_t)(t + 1);
    idx = n;
  }
  uint64_t added = finish_add(cursor, b, e, idx);
  track_extremes(b, had_values, idx);
  return added;
}

}  // namespace

extern "C" {

const uint32_t qv_sbi_block_payload_max = QV_BLOCK_PAYLOAD_BYTES(QV_BLOCK_CLASS_MAX);

qv_block_t *qv_block__new(uint8_t size_class) {
  // Returns null for a class that is too large, as for a failed allocation.
  if (size_class > QV_BLOCK_CLASS_MAX) return nullptr;
  // The header and the payload of its first class come in one allocation:
  // half the allocator traffic of a block's life.
  size_t bytes = sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(size_class);
  qv_block_t *b = (qv_block_t *)qv_malloc_tls(bytes);
  if (b == nullptr) return nullptr;
  // Only the header is cleared. The payload stays uninitialized, which holds as long as readers
  // stop at the entry count.
  memset(b, 0, sizeof(qv_block_t));
  b->size_class = size_class;
  // size_class changes when the block grows, while alloc_class keeps the class of this first
  // allocation, which qv_block__free needs to give back the right number of bytes.
  b->alloc_class = size_class;
  b->level = 1;
  b->flags = QV_BLOCK_FLAG_DIRTY;
  b->payload = inline_payload(b);
  return b;
}

void qv_block__free(qv_block_t *block, qv_machine_t *machine) {
  if (block == nullptr) return;
  // The objects are finalized first, while the payload that points to them still exists.
  if (block->flags & QV_BLOCK_FLAG_OBJECTS) qv_block__finalize_objects(block, machine);
  if (block->payload != inline_payload(block)) qv_free_tls(block->payload, QV_BLOCK_PAYLOAD_BYTES(block->size_class));
  if (block->pooled)
    qv_block_pool__free(block);
  else
    qv_free_tls(block, sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(block->alloc_class));
}

bool qv_sbi_block__scale_up(qv_block_t *block) {
  // At the largest class nothing grows and the answer is still true, so true does not promise more
  // room.
  if (block->size_class >= QV_BLOCK_CLASS_MAX) return true;
  uint32_t old_bytes = QV_BLOCK_PAYLOAD_BYTES(block->size_class);
  // One class up must mean exactly twice the bytes, because the payload is later freed with the
  // size computed from its class.
  uint32_t new_bytes = old_bytes * 2;
  qv_sbi_entry_t *payload = (qv_sbi_entry_t *)qv_malloc_tls(new_bytes);
  if (payload == nullptr) return false;  // the block stays as it was
  memcpy(payload, block->payload, old_bytes);
  memset((uint8_t *)payload + old_bytes, 0, new_bytes - old_bytes);
  // The first payload lives with the header and goes with it.
  if (block->payload != inline_payload(block)) qv_free_tls(block->payload, old_bytes);
  // Indexes stay valid after growing, but pointers into the old payload do not.
  block->payload = payload;
  block->size_class++;
  return true;
}

void qv_block__marks(qv_block_t *block) { block->refcount++; }

// Gives back one pin. When the last one goes, the block is handed to the LRU list through the
// cursor's operations. A block with id 0 returns at once with its count unchanged.
void qv_block__unmarks(qv_block_t *block, qv_sbi_cursor_t *cursor) {
  if (block->id == 0) return;
  if (block->refcount == 0) {
    qv_object__broken_count(cursor->machine, "inconsistency error (qv_block__unmarks)\n",
                            "release of an unpinned block", nullptr);
    return;
  }
  if (--block->refcount == 0) cursor->ops->lru_add(cursor, block);
}

// For callers that already know the predecessor's index; a wrong position breaks the order, as it
// is not checked against the key. A refused object leaves the entries unchanged and gives 0, with
// the cursor's status telling why.
uint64_t qv_sbi_block__add_after(qv_sbi_cursor_t *cursor, qv_block_t *block, const qv_sbi_entry_t *entry,
                                 int32_t position, qv_sbi_entry_t *scratch) {
  if (!take_object(cursor, block, entry)) return 0;
  return place_after(cursor, block, entry, position, scratch);
}

uint64_t qv_sbi_block__add(qv_sbi_cursor_t *cursor, qv_block_t *block, const qv_sbi_entry_t *entry,
                           qv_sbi_entry_t *scratch) {
  if (!take_object(cursor, block, entry)) return 0;
  int32_t p;
  if (entry->level > 0) {
    // A block without references answers -2, which becomes -1 here, so its first reference goes to
    // index 0 ahead of any values.
    p = qv_block__previous_or_equals_refs(block, entry->key);
    if (p < 0) p = -1;
  } else {
    p = value_position(block, entry->key);
  }
  return place_after(cursor, block, entry, p, scratch);
}

// Adds a value without searching for its predecessor: comparing with the largest key is enough to
// choose between extending the sorted part and joining the tail. The entry must be a value, and
// the payload must have room for it.
uint64_t qv_sbi_block__add_value(qv_sbi_cursor_t *cursor, qv_block_t *block, const qv_sbi_entry_t *entry,
                                 qv_sbi_entry_t *scratch) {
  take_object(cursor, block, entry);  // a refused object still adds its key, with a null value
  int32_t n = block->entries;
  qv_sbi_entry_t *pl = block->payload;
  if (!qv_block__has_values(block)) {
    uint64_t added = finish_add(cursor, block, entry, n);
    block->min_index = block->max_index = (uint16_t)n;
    return added;
  }
  int32_t t = block->tail;
  if (entry->key > pl[block->max_index].key) {
    int32_t idx = qv_sbi_block__append_value(block, entry);
    // The append does not see the cursor, so a refused object is replaced by null here instead of
    // in finish_add.
    if (cursor != nullptr && cursor->status == QV_SBI_STATUS_ATTACHED) {
      pl[idx].value = 0;
      pl[idx].tag = QV_NULL;
    }
    return entry->count;
  }
  // The key is at or below the largest, so the entry joins the tail. Only the smallest index can
  // change below; the largest stays right, also after a reorder.
  if (t >= qv_block_tail_limit[block->size_class])
    reorder_full_tail(block, entry->key, scratch);
  else
    block->tail = (uint16_t)(t + 1);
  uint64_t added = finish_add(cursor, block, entry, n);
  if (pl[n].key < pl[block->min_index].key) block->min_index = (uint16_t)n;
  return added;
}

// Sorts the tail and merges it into the entries before it, leaving no tail. The scratch must hold
// as many entries as the tail. The merge compares references like other entries, so they stay in
// front only because value keys lie above reference keys.
void qv_block__reorder(qv_block_t *block, qv_sbi_entry_t *scratch) {
  int32_t t = block->tail;
  if (t == 0) return;
  int32_t n = block->entries;
  qv_sbi_entry_t *pl = block->payload;
  int32_t start = n - t;
  sort_range(pl, start, n - 1);
  if (start > 0) {
    // Merge from the back: the tail goes to the scratch, the entries before it
    // move up in place; on equal keys the tail entry ends up first.
    memcpy(scratch, &pl[start], (size_t)t * kEntry);
    // With 10, 20, 30 and the sorted tail 5, 25, the slots fill from the back: 30, 25, 20, 10, 5.
    // Once the tail entries are used up, whatever remains in front is already in place.
    int32_t i = start - 1, j = t - 1, k = n - 1;
    while (j >= 0) {
      if (i >= 0 && pl[i].key >= scratch[j].key)
        pl[k--] = pl[i--];
      else
        pl[k--] = scratch[j--];
    }
  }
  block->tail = 0;
  block->min_index = block->refs;
  block->max_index = (uint16_t)(n - 1);
}

// Drops one entry and repairs counts, level and the smallest and largest index. An index out of
// range is ignored. An object held by the entry is not finalized here.
void qv_block__remove(qv_block_t *block, int32_t index) {
  int32_t n = block->entries;
  if (index < 0 || index >= n) return;
  qv_sbi_entry_t *pl = block->payload;
  qv_sbi_entry_t removed = pl[index];
  block->flags &= (uint8_t)~QV_BLOCK_FLAG_PLAN_VALID;
  if (index < block->refs) {
    block->refs--;
    block->count -= removed.count;
    memmove(&pl[index], &pl[index + 1], (size_t)(n - index - 1) * kEntry);
    block->entries--;
    // Only losing a reference of the highest level can lower the block. With references of levels
    // 2 and 1 the block has level 3; without the first it drops to 2, and without any reference to
    // 1.
    if (removed.level + 1 == block->level) {
      uint8_t top = 0;
      for (int32_t i = 0; i < block->refs; i++)
        if (pl[i].level > top) top = (uint8_t)pl[i].level;
      block->level = block->refs == 0 ? 1 : (uint8_t)(top + 1);
    }
    if (qv_block__has_values(block)) {
      block->min_index--;
      block->max_index--;
    }
    return;
  }
  block->count -= removed.count;
  int32_t t = block->tail;
  int32_t sorted_end = n - t;
  if (index == n - 1) {
    if (t > 0) block->tail--;
  } else if (index < sorted_end) {
    // A gap in the sorted part is closed by shifting, which moves the tail down whole, so its
    // length stays the same.
    memmove(&pl[index], &pl[index + 1], (size_t)(n - index - 1) * kEntry);
  } else {
    // Order does not matter within the tail, so the last entry fills the gap.
    pl[index] = pl[n - 1];
    block->tail--;
  }
  block->entries--;
  n = block->entries;
  if (!qv_block__has_values(block)) {
    block->min_index = block->max_index = 0;
    return;
  }
  t = block->tail;
  if (t == 0) {
    block->min_index = block->refs;
    block->max_index = (uint16_t)(n - 1);
    return;
  }
  sorted_end = n - t;
  int32_t mn, mx;
  // The ends of the sorted part are its extremes, so only the tail needs a scan. If no sorted
  // values are left, the first tail entry starts the comparison.
  if (sorted_end > block->refs) {
    mn = block->refs;
    mx = sorted_end - 1;
  } else {
    mn = mx = sorted_end;
  }
  for (int32_t i = sorted_end; i < n; i++) {
    if (pl[i].key < pl[mn].key) mn = i;
    if (pl[i].key > pl[mx].key) mx = i;
  }
  block->min_index = (uint16_t)mn;
  block->max_index = (uint16_t)mx;
}

// Removes slot 0: the first reference or, without references, the first value slot, which need not
// hold the smallest key while there is a tail.
void qv_sbi_block__remove_first(qv_block_t *block) { qv_block__remove(block, 0); }

// Tells apart two ways of finding no reference: -1 when the key lies before the first one, -2 when
// there are none or the key reaches the values. With references 10, 20 and values from 30, key 5
// gives -1, 25 gives index 1 and 30 gives -2.
int32_t qv_block__previous_or_equals_refs(const qv_block_t *block, uint64_t key) {
  int32_t refs = block->refs;
  if (refs == 0) return -2;
  const qv_sbi_entry_t *pl = block->payload;
  if (key < pl[0].key) return -1;
  if (qv_block__has_values(block) && key >= pl[block->min_index].key) return -2;
  if (key >= pl[refs - 1].key) return refs - 1;
  return search_prev(pl, 0, refs - 1, key);
}

// The result may be the index of a reference: when no value is at or below the key, it is the last
// reference, or -1 if there is none.
int32_t qv_block__previous_or_equals_value(const qv_block_t *block, uint64_t key) {
  int32_t n = block->entries;
  if (n == 0) return -1;
  if (!qv_block__has_values(block)) return n - 1;
  const qv_sbi_entry_t *pl = block->payload;
  if (key < pl[block->min_index].key) return (int32_t)block->refs - 1;
  if (key == pl[block->min_index].key) return block->min_index;
  if (key >= pl[block->max_index].key) return block->max_index;
  int32_t sorted_end = n - block->tail;
  int32_t cand = search_prev(pl, block->refs, sorted_end - 1, key);
  if (cand >= 0 && pl[cand].key == key) return cand;
  // With sorted 10, 30, 50 and tail 40, 20, key 45 first finds 30 at index 1; then 40 at index 3
  // is closer and wins, while 20 is passed over.
  for (int32_t i = sorted_end; i < n; i++) {
    uint64_t k = pl[i].key;
    if (k == key) return i;
    if (k < key && (cand < 0 || k > pl[cand].key)) cand = i;
  }
  return cand;
}

// Unlike the search for the previous entry, this never answers with a reference; -1 means that no
// value is at or above the key.
int32_t qv_block__next_or_equals_value(const qv_block_t *block, uint64_t key) {
  if (!qv_block__has_values(block)) return -1;
  const qv_sbi_entry_t *pl = block->payload;
  if (key > pl[block->max_index].key) return -1;
  if (key == pl[block->max_index].key) return block->max_index;
  if (key <= pl[block->min_index].key) return block->min_index;
  int32_t n = block->entries;
  int32_t sorted_end = n - block->tail;
  int32_t cand = search_next(pl, block->refs, sorted_end - 1, key);
  if (cand >= 0 && pl[cand].key == key) return cand;
  for (int32_t i = sorted_end; i < n; i++) {
    uint64_t k = pl[i].key;
    if (k == key) return i;
    if (k > key && (cand < 0 || k < pl[cand].key)) cand = i;
  }
  return cand;
}

// Looks among the values only and sets the index only when the key is found. The smallest and
// largest key reject anything outside their range before a search starts.
bool qv_sbi_block__exists(const qv_block_t *block, uint64_t key, int32_t *index) {
  if (!qv_block__has_values(block)) return false;
  const qv_sbi_entry_t *pl = block->payload;
  if (key < pl[block->min_index].key || key > pl[block->max_index].key) return false;
  if (pl[block->min_index].key == key) {
    *index = block->min_index;
    return true;
  }
  if (pl[block->max_index].key == key) {
    *index = block->max_index;
    return true;
  }
  int32_t n = block->entries;
  int32_t refs = block->refs;
  int32_t sorted_end = n - block->tail;
  if (refs < sorted_end) {
    if (pl[refs].key == key) {
      *index = refs;
      return true;
    }
    int32_t i = search_equal(pl, refs + 1, sorted_end - 1, key);
    if (i >= 0) {
      *index = i;
      return true;
    }
  }
  int32_t i = sorted_end;
  // Tests eight keys at a time, joined with | so that there is one branch per group. A hit only
  // names the group; the loop below finds the exact slot from the group's start and also covers
  // the last entries, such as 3 of a tail of 19.
  for (; i + 8 <= n; i += 8) {
    const qv_sbi_entry_t *e = &pl[i];
    bool hit = (e[0].key == key) | (e[1].key == key) | (e[2].key == key) | (e[3].key == key) |
               (e[4].key == key) | (e[5].key == key) | (e[6].key == key) | (e[7].key == key);
    if (hit) break;
  }
  for (; i < n; i++) {
    if (pl[i].key == key) {
      *index = i;
      return true;
    }
  }
  return false;
}

// The lowest key of the block; the references come first as their keys lie below the values. An
// empty block gives 0, which looks the same as a key of 0.
uint64_t qv_block__first(const qv_block_t *block) {
  if (block->refs > 0) return block->payload[0].key;
  if (block->entries > 0) return block->payload[block->min_index].key;
  return 0;
}

// Gives an index, not a key as qv_block__first does; -1 for an empty block.
int32_t qv_block__last(const qv_block_t *block) {
  if (!qv_block__has_values(block)) return (int32_t)block->refs - 1;
  return block->max_index;
}

// In the output, K is references/entries, ds the sum of the counts and no the tail length. Entries
// appear in slot order, so the tail shows as it lies.
void qv_block__print_debug(const qv_block_t *block) {
  const qv_sbi_entry_t *pl = block->payload;
  uint64_t first = block->entries > 0 ? pl[0].key : 0;
  uint64_t last = block->entries > 0 ? pl[block->max_index].key : 0;
  printf("[Level: %u, key: %lu -> %lu, K: %u/%u, ds: %lu ,no: %u]:\t", (unsigned)block->level,
         (unsigned long)first, (unsigned long)last, (unsigned)block->refs, (unsigned)block->entries,
         (unsigned long)block->count, (unsigned)block->tail);
  for (int32_t i = 0; i < block->entries; i++) {
    if (i > 0) fputs(",", stdout);
    if (i < block->refs)
      printf("[key: %lu (%lu), lev: %u]", (unsigned long)pl[i].key, (unsigned long)pl[i].count,
             (unsigned)pl[i].level);
    else
      printf("(v: %lu)", (unsigned long)pl[i].key);
  }
  fputs("\n", stdout);
}

// False only for a wrong order or for an entry whose level does not fit its side of the reference
// boundary. The other mismatches are printed, and the result is still true.
bool qv_block__check(const qv_block_t *block) {
  const qv_sbi_entry_t *pl = block->payload;
  int32_t n = block->entries;
  int32_t sorted_end = n - block->tail;
  int32_t refs_seen = 0;
  int32_t smallest = -1, largest = -1;
  for (int32_t i = 0; i < n; i++) {
    // Equal neighbours count as an error too. The test also spans the boundary, so the first
    // sorted value must be above the last reference; the tail is exempt.
    if (i >= 1 && i < sorted_end && pl[i].key <= pl[i - 1].key) {
      fprintf(stderr, "order error!\n");
      return false;
    }
    bool is_ref = i < block->refs;
    if (is_ref != (pl[i].level != 0)) return false;
    if (pl[i].level >= block->level) fprintf(stderr, "level inconsistency!\n");
    if (is_ref) {
      refs_seen++;
    } else {
      if (smallest < 0 || pl[i].key < pl[smallest].key) smallest = i;
      if (largest < 0 || pl[i].key > pl[largest].key) largest = i;
    }
  }
  // Every slot below refs was counted above, so this falls short only when refs exceeds the number
  // of entries.
  if (refs_seen < block->refs) fprintf(stderr, "refs inconsistency!\n");
  if (smallest >= 0 && block->min_index != smallest) fprintf(stderr, "min inconsistency!\n");
  if (largest >= 0 && block->max_index != largest) {
    qv_block__print_debug(block);
    fprintf(stderr, "max inconsistency!\n");
  }
  return true;
}

void qv_sbi_stack__init(qv_sbi_cursor_t *stack, qv_block_t *root) {
  stack->depth = 1;
  stack->need_load = 0;
  stack->done = 0;
  stack->positions[0] = 0;
  stack->stack[0] = root;
  stack->root_id = root->id;
  // The stack holds a pin on the root, which the pop of the last level gives back.
  root->refcount++;
}

// Opens a level for a block that is not there yet. The empty slot and need_load mark it as still
// to be loaded, and a pop before that has nothing to release. On a full stack nothing changes.
void qv_sbi_stack__prepare(qv_sbi_cursor_t *stack, uint16_t position) {
  if (stack->depth >= QV_SBI_MAX_DEPTH) {
    fprintf(stderr, "inconsistency: descent stack full\n");
    return;
  }
  stack->stack[stack->depth] = nullptr;
  stack->positions[stack->depth] = position;
  stack->need_load = 1;
  stack->depth++;
}

// Leaves one level and releases the pin on its block. The cursor supplies the machine and the
// operations that the release needs. An empty stack is left alone.
void qv_sbi_stack__pop(qv_sbi_cursor_t *stack, qv_sbi_cursor_t *cursor) {
  if (stack->depth == 0) return;
  stack->depth--;
  qv_block_t *b = stack->stack[stack->depth];
  if (b != nullptr) qv_block__unmarks(b, cursor);
}

}  // extern "C"
