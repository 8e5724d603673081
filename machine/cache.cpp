// The block cache of a machine: a Robin Hood map from block id to block, in
// front of it the blocks looked up lately, the list of idle blocks, pinning
// and releasing, lookups without a pin, the count of the memory the cached
// blocks hold, eviction when the thread's counted memory passes the limit
// (down to a floor of cached blocks), new blocks, loads by id and by cursor,
// and the block-ops table of the cursors.
#include "qv/cache.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/huge_map.h"
#include "machine/sorted_block.h"
#include "machine/store.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"

namespace {

// The hash of a block id keeps its two low bits and mixes the others: four
// ids handed out one after another (blocks made or read in turn) have their
// home slots side by side in one line of the map, while the groups spread
// over the whole map. Longer runs would make long clusters of occupied
// slots, which inserts and removals then have to shift. Each step below is a bijection of 64-bit words (of
// the 58 high bits for the mixing), so equal hashes mean equal ids.
constexpr int kRunBits = 2;
constexpr uint64_t kHighMask = UINT64_MAX >> kRunBits;

inline uint64_t block_hash(uint64_t id) {
  uint64_t k = id >> kRunBits;
  k ^= k >> 29;
  k = (k * 0xff51afd7ed558ccdull) & kHighMask;
  k ^= k >> 31;
  k = (k * 0xc4ceb9fe1a85ec53ull) & kHighMask;
  k ^= k >> 29;
  return (k << kRunBits) | (id & ((1u << kRunBits) - 1));
}

// Zeroed memory counted like any allocation, for the slot map and the large
// scratch arrays of a flush. A large array (the map of a large cache is sized
// for the limit) is mapped from the system, so that the pages a run never
// touches cost nothing and the allocator does not hand out fresh small pages
// for it each time; it is aligned for huge pages, since lookups land anywhere
// in the map.
constexpr uint64_t kMappedSlots = 1u << 20;

void *big_alloc(uint64_t bytes) {
  if (bytes < kMappedSlots) return qv_calloc_tls(bytes);
  void *p = qv_huge_map__create(bytes);
  if (p != nullptr) qv_tls_malloc_counter += (int64_t)bytes;
  return p;
}

void big_free(void *p, uint64_t bytes) {
  if (bytes < kMappedSlots) {
    qv_free_tls(p, bytes);
    return;
  }
  if (p == nullptr) return;
  qv_tls_malloc_counter -= (int64_t)bytes;
  qv_huge_map__destroy(p, bytes);
}

inline qv_cache_slot_t *slots_alloc(uint64_t bytes) { return static_cast<qv_cache_slot_t *>(big_alloc(bytes)); }

inline uint64_t grow_at_of(uint64_t capacity) { return capacity * 90 / 4 / 25; }

inline uint64_t distance(const qv_cache_t *c, uint64_t slot, uint64_t hash) { return (slot - (hash & c->mask)) & c->mask; }

// The thread's counted memory is above `bytes`.
inline bool counter_above(uint64_t bytes) {
  int64_t used = qv_tls_malloc_counter;
  return used > 0 && (uint64_t)used > bytes;
}

// Blocks are to be evicted: the thread's counted memory is above `bytes` and
// the cached blocks hold more than the floor. Without the floor a limit below
// what the program and the machine take alone would evict every block the
// moment it became idle.
inline bool to_evict(const qv_cache_t *c, uint64_t bytes) { return c->held > c->floor && counter_above(bytes); }

// ---- the memory of the cached blocks ----
//
// A block holds its header with the payload of its first size class, and a
// payload of its own once it grew past that class; a block read from the
// store also holds the objects decoded with it. The count of a block is
// taken when it enters the map and again whenever it becomes idle (it may
// have grown while pinned), and exactly what was counted leaves with it.

constexpr uint64_t kObjectUnit = 64;
constexpr uint64_t kObjectUnitsMax = (1u << 24) - 1;

inline uint64_t block_bytes(uint8_t alloc_class, uint8_t size_class) {
  uint64_t bytes = sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(alloc_class);
  if (size_class != alloc_class) bytes += QV_BLOCK_PAYLOAD_BYTES(size_class);
  return bytes;
}

inline uint64_t counted_bytes(const qv_block_t *b) {
  return block_bytes(b->alloc_class, (uint8_t)b->held_class) + (uint64_t)b->held_objects * kObjectUnit;
}

inline void count_in(qv_cache_t *c, qv_block_t *b) {
  b->held_class = b->size_class;
  c->held += counted_bytes(b);
}

inline void count_out(qv_cache_t *c, const qv_block_t *b) {
  uint64_t bytes = counted_bytes(b);
  c->held = c->held > bytes ? c->held - bytes : 0;
}

inline void recount(qv_cache_t *c, qv_block_t *b) {
  if (b->held_class == b->size_class) return;
  count_out(c, b);
  count_in(c, b);
}

// The occupancy bits: a copy of which slots hold a block, small enough to
// stay in the processor's caches when the slots do not. A lookup whose home
// slot is empty ends without touching the slots, and an insert into an
// empty home slot writes it without reading it first.
inline uint64_t occupied_bytes(uint64_t capacity) { return (capacity + 63) / 64 * sizeof(uint64_t); }

inline bool is_occupied(const qv_cache_t *c, uint64_t pos) { return (c->occupied[pos >> 6] >> (pos & 63)) & 1; }
inline void set_occupied(qv_cache_t *c, uint64_t pos) { c->occupied[pos >> 6] |= 1ull << (pos & 63); }
inline void clear_occupied(qv_cache_t *c, uint64_t pos) { c->occupied[pos >> 6] &= ~(1ull << (pos & 63)); }

// The first slot at or after `pos` that holds a block, else the capacity:
// a walk over the map reads the occupancy bits, not the empty slots.
inline uint64_t next_occupied(const qv_cache_t *c, uint64_t pos) {
  if (pos >= c->capacity) return c->capacity;
  const uint64_t words = (c->capacity + 63) / 64;
  uint64_t w = pos >> 6;
  uint64_t bits = c->occupied[w] & (~0ull << (pos & 63));
  while (bits == 0) {
    if (++w >= words) return c->capacity;
    bits = c->occupied[w];
  }
  return (w << 6) + (uint64_t)__builtin_ctzll(bits);
}

// Robin Hood placement into slots known to have room.
void place(qv_cache_t *c, uint64_t hash, qv_block_t *block) {
  uint64_t pos = hash & c->mask;
  if (!is_occupied(c, pos)) {
    c->slots[pos].hash = hash;
    c->slots[pos].block = block;
    set_occupied(c, pos);
    return;
  }
  uint64_t dist = 0;
  for (uint64_t step = 0; step < c->capacity; step++) {
    qv_cache_slot_t *s = &c->slots[pos];
    if (s->block == nullptr) {
      s->hash = hash;
      s->block = block;
      set_occupied(c, pos);
      return;
    }
    uint64_t resident = distance(c, pos, s->hash);
    if (resident < dist) {
      qv_cache_slot_t carried = *s;
      s->hash = hash;
      s->block = block;
      hash = carried.hash;
      block = carried.block;
      dist = resident;
    }
    dist++;
    pos = (pos + 1) & c->mask;
  }
}

// Makes the map that qv_cache__create sized: a machine that never caches a
// block (an empty main, a call that touches no stored data) never asks the
// system for it. False (no map) when memory runs out.
bool make_map(qv_cache_t *c) {
  qv_cache_slot_t *slots = slots_alloc(c->slots_bytes);
  if (slots == nullptr) return false;
  uint64_t *occupied = (uint64_t *)qv_calloc_tls(occupied_bytes(c->capacity));
  if (occupied == nullptr) {
    big_free(slots, c->slots_bytes);
    return false;
  }
  c->slots = slots;
  c->occupied = occupied;
  return true;
}

// Doubles the map. False (map unchanged) when memory runs out.
bool grow(qv_cache_t *c) {
  if (c->slots == nullptr && !make_map(c)) return false;
  uint64_t capacity = c->capacity * 2;
  uint64_t bytes = capacity * sizeof(qv_cache_slot_t);
  qv_cache_slot_t *slots = slots_alloc(bytes);
  if (slots == nullptr) return false;
  uint64_t *occupied = (uint64_t *)qv_calloc_tls(occupied_bytes(capacity));
  if (occupied == nullptr) {
    big_free(slots, bytes);
    return false;
  }
  qv_cache_slot_t *old = c->slots;
  uint64_t *old_occupied = c->occupied;
  uint64_t old_capacity = c->capacity, old_bytes = c->slots_bytes;
  c->slots = slots;
  c->slots_bytes = bytes;
  c->occupied = occupied;
  c->capacity = capacity;
  c->mask = capacity - 1;
  c->grow_at = grow_at_of(capacity);
  for (uint64_t i = 0; i < old_capacity; i++)
    if (old[i].block != nullptr) place(c, old[i].hash, old[i].block);
  big_free(old, old_bytes);
  qv_free_tls(old_occupied, occupied_bytes(old_capacity));
  return true;
}

// Slot index of `id`, or -1. The mix is a bijection of 64-bit words, so equal
// hashes mean equal ids: a probe never reads the block it passes over.
int64_t find(const qv_cache_t *c, uint64_t id) {
  if (c->slots == nullptr) return -1;
  uint64_t hash = block_hash(id);
  uint64_t pos = hash & c->mask;
  if (!is_occupied(c, pos)) return -1;
  for (uint64_t step = 0; step < c->capacity; step++) {
    const qv_cache_slot_t *s = &c->slots[pos];
    if (s->block == nullptr) return -1;
    if (step > distance(c, pos, s->hash)) return -1;
    if (s->hash == hash) return (int64_t)pos;
    pos = (pos + 1) & c->mask;
  }
  return -1;
}

// ---- the blocks looked up lately ----

inline qv_cache_recent_t *recent_of(qv_cache_t *c, uint64_t id) { return &c->recent[id & (QV_CACHE_RECENT - 1)]; }

inline void recent_note(qv_cache_t *c, qv_block_t *b) {
  qv_cache_recent_t *r = recent_of(c, b->id);
  r->id = b->id;
  r->block = b;
}

inline void recent_forget(qv_cache_t *c, uint64_t id) {
  qv_cache_recent_t *r = recent_of(c, id);
  if (r->id == id) *r = qv_cache_recent_t{};
}

inline void recent_clear(qv_cache_t *c) { memset(c->recent, 0, sizeof c->recent); }

// The cached block of `id`, or null; a block found in the map is noted as
// looked up lately.
inline qv_block_t *lookup(qv_cache_t *c, uint64_t id) {
  const qv_cache_recent_t *r = recent_of(c, id);
  if (r->id == id && r->block != nullptr) return r->block;
  int64_t at = find(c, id);
  if (at < 0) return nullptr;
  qv_block_t *b = c->slots[at].block;
  recent_note(c, b);
  return b;
}

inline void unlink(qv_cache_t *c, qv_block_t *b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
  b->prev = b->next = nullptr;
  c->lru_length--;
}

// Takes a pin on a cached block, off the idle list when it was idle. A block
// that nobody pins but that is not on the list breaks the cache's invariant;
// it is reported and pinned all the same, so that its contents (perhaps
// dirty) are neither lost nor read a second time from the store.
void pin(qv_cache_t *c, qv_block_t *b, qv_machine_t *m) {
  if (b->refcount > 0) {
    b->refcount++;
    return;
  }
  if (b->prev == nullptr) {
    qv_object__broken_count(m, "lru inconsistency...\n", "lru inconsistency: an idle block off the list", nullptr);
  } else {
    unlink(c, b);
  }
  b->refcount = 1;
}

// Links an idle block at the most recent end of the list.
inline void link_first(qv_cache_t *c, qv_block_t *b) {
  qv_block_t *head = c->lru_head;
  b->prev = head;
  b->next = head->next;
  head->next->prev = b;
  head->next = b;
  c->lru_length++;
}

// Puts an idle block at the most recent end of the list, then evicts when
// memory is over the limit.
void make_idle(qv_machine_t *m, qv_block_t *b) {
  // The root's owner block (all ones) and blocks outside the store (id 0)
  // are not the cache's to evict.
  if (b->id == 0 || b->id == UINT64_MAX) return;
  if (b->prev != nullptr) {
    char line[64];
    char operation[64];
    snprintf(line, sizeof line, "lru inconsistency %lu\n", (unsigned long)b->id);
    snprintf(operation, sizeof operation, "lru inconsistency of block %lu", (unsigned long)b->id);
    qv_object__broken_count(m, line, operation, nullptr);
    return;
  }
  qv_cache_t *c = &m->cache;
  link_first(c, b);
  recount(c, b);
  if (to_evict(c, c->limit)) qv_machine__autosync(m);
}

// Pins block `id` from the cache or the store. Null with the store's outcome
// in *st when it is not to be had.
qv_block_t *pin_or_fetch(qv_machine_t *m, uint64_t id, qv_store_read_t *st) {
  qv_block_t *b = lookup(&m->cache, id);
  if (b != nullptr) {
    pin(&m->cache, b, m);
    *st = QV_STORE_FOUND;
    return b;
  }
  // A store left for its first use opens here; one that could not be
  // opened leaves no transaction to read from.
  if (m->store.read_txn == nullptr) qv_machine__need_store(m);
  if (m->store.read_txn == nullptr) {
    *st = QV_STORE_FAILED;
    return nullptr;
  }
  // The block will go in at or after its home slot: the slot's line comes
  // in while the store is read and the record decoded, rather than holding
  // up the stores behind it at the insert.
  if (m->cache.slots != nullptr) __builtin_prefetch(&m->cache.slots[block_hash(id) & m->cache.mask], 1);
  *st = qv_store__fetch(&m->store, m, id, &b);
  return b;
}

thread_local bool t_in_autosync = false;

// ---- writing the dirty blocks in id order ----

struct flush_item {
  uint64_t id;
  qv_block_t *block;
};

constexpr uint64_t kPutAhead = 4;

// The fields of a block header that a scan reads lie in its first 64 bytes;
// a header need not start a cache line.
inline void prefetch_header(const qv_block_t *b) {
  if (b == nullptr) return;
  __builtin_prefetch(b);
  __builtin_prefetch((const char *)b + 63);
}

// Sorts by id. The ids are distinct; when they lie close together each goes
// straight to its place in an array over their range, else least significant
// digit first over the bits in which they differ, 11 bits a pass. Without
// memory for the second array, a comparison sort.
void sort_by_id(flush_item *items, uint64_t n) {
  if (n < 2) return;
  uint64_t lo = UINT64_MAX, hi = 0;
  bool ascending = true;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t id = items[i].id;
    if (id < lo) lo = id;
    if (id > hi) hi = id;
    if (i > 0 && id < items[i - 1].id) ascending = false;
  }
  if (ascending || hi == lo) return;
  uint64_t span = hi - lo;
  if (span < 2 * n) {
    // Ids handed out one after another: each goes straight to its place.
    size_t place_bytes = (size_t)(span + 1) * sizeof(qv_block_t *);
    qv_block_t **at = (qv_block_t **)big_alloc(place_bytes);
    if (at != nullptr) {
      for (uint64_t i = 0; i < n; i++) at[items[i].id - lo] = items[i].block;
      uint64_t k = 0;
      for (uint64_t j = 0; j <= span; j++)
        if (at[j] != nullptr) items[k++] = flush_item{lo + j, at[j]};
      big_free(at, place_bytes);
      return;
    }
  }
  constexpr int kBits = 11;
  constexpr uint32_t kBuckets = 1u << kBits;
  int passes = (64 - __builtin_clzll(span) + kBits - 1) / kBits;
  size_t bytes = n * sizeof(flush_item);
  flush_item *other = n >= 256 ? (flush_item *)big_alloc(bytes) : nullptr;
  if (other == nullptr) {
    std::sort(items, items + n, [](const flush_item &a, const flush_item &b) { return a.id < b.id; });
    return;
  }
  size_t count_bytes = (size_t)passes * kBuckets * sizeof(uint32_t);
  uint32_t *counts = (uint32_t *)qv_calloc_tls(count_bytes);
  if (counts == nullptr) {
    big_free(other, bytes);
    std::sort(items, items + n, [](const flush_item &a, const flush_item &b) { return a.id < b.id; });
    return;
  }
  for (uint64_t i = 0; i < n; i++) {
    uint64_t key = items[i].id - lo;
    for (int p = 0; p < passes; p++) counts[p * kBuckets + ((key >> (p * kBits)) & (kBuckets - 1))]++;
  }
  flush_item *from = items, *to = other;
  for (int p = 0; p < passes; p++) {
    uint32_t *cnt = counts + p * kBuckets;
    uint32_t sum = 0;
    for (uint32_t d = 0; d < kBuckets; d++) {
      uint32_t k = cnt[d];
      cnt[d] = sum;
      sum += k;
    }
    int shift = p * kBits;
    for (uint64_t i = 0; i < n; i++) {
      uint32_t d = (uint32_t)(((from[i].id - lo) >> shift) & (kBuckets - 1));
      to[cnt[d]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != items) memcpy(items, from, bytes);
  qv_free_tls(counts, count_bytes);
  big_free(other, bytes);
}

// Gives a new block, not yet in the map, the machine's next id and a place
// in the map, pinned; false, with no id taken, when the map is full and
// cannot grow.
bool adopt(qv_cache_t *cache, qv_block_t *b, uint32_t block_type, qv_machine_t *machine) {
  const uint64_t id = machine->last_block_id + 1;
  b->id = id;
  b->block_type = block_type;
  b->refcount = 1;
  if (!qv_cache_map__put(cache, b)) return false;
  machine->last_block_id = id;
  // The root record carries the last id handed out; it must be written again.
  if (machine->root != nullptr && machine->root->owner != nullptr) machine->root->owner->flags |= QV_BLOCK_FLAG_DIRTY;
  // Blocks are often made several at a time: the home slot of the next id
  // is fetched while the caller fills this one.
  __builtin_prefetch(&cache->slots[block_hash(id + 1) & cache->mask], 1);
  return true;
}

// A cursor's release of an object whose count is already 0.
[[gnu::cold, gnu::noinline]] void released_past_zero(qv_object_t *object, qv_sbi_cursor_t *cursor) {
  char line[64];
  snprintf(line, sizeof line, "double unmark %p\n", (void *)object);
  qv_object__broken_count(cursor->machine, line, "double unmark", object);
}

}  // namespace

extern "C" {

bool qv_cache__create(qv_cache_t *cache, uint64_t limit) {
  memset(cache, 0, sizeof *cache);
  uint64_t n = limit / QV_BLOCK_PAYLOAD_BYTES(QV_BLOCK_CLASS_MAX);
  uint64_t m = n * 90 / 4 / 25 + 1;
  // The smallest power of two that holds m slots, worked out on the bits
  // (the maths library's log would be paged in for this alone at every
  // start-up).
  uint64_t capacity = m <= 1 ? 1 : m > (1ull << 62) ? 1ull << 63 : std::bit_ceil(m);
  uint64_t bytes = capacity * sizeof(qv_cache_slot_t);
  // The map itself is made at the first block put in it (make_map).
  qv_block_t *head = (qv_block_t *)qv_malloc_tls(sizeof(qv_block_t));
  qv_block_t *tail = (qv_block_t *)qv_malloc_tls(sizeof(qv_block_t));
  if (head == nullptr || tail == nullptr) {
    if (head != nullptr) qv_free_tls(head, sizeof(qv_block_t));
    if (tail != nullptr) qv_free_tls(tail, sizeof(qv_block_t));
    return false;
  }
  memset(head, 0, sizeof(qv_block_t));
  memset(tail, 0, sizeof(qv_block_t));
  head->next = tail;
  tail->prev = head;
  cache->capacity = capacity;
  cache->mask = capacity - 1;
  cache->grow_at = grow_at_of(capacity);
  cache->slots_bytes = bytes;
  cache->lru_head = head;
  cache->lru_tail = tail;
  cache->limit = limit;
  // Without a pool blocks come from the process allocator.
  cache->pool = qv_block_pool__create();
  return true;
}

bool qv_cache_map__put(qv_cache_t *cache, qv_block_t *block) {
  if (cache->slots == nullptr && !make_map(cache)) return false;
  // Without the larger map the block still fits while a slot is free.
  if (cache->used >= cache->grow_at && !grow(cache) && cache->used >= cache->capacity) return false;
  cache->used++;
  count_in(cache, block);
  place(cache, block_hash(block->id), block);
  recent_note(cache, block);
  return true;
}

void qv_cache__count_objects(qv_block_t *block, uint64_t load_bytes) {
  uint64_t own = block_bytes(block->alloc_class, block->size_class);
  uint64_t units = load_bytes > own ? (load_bytes - own + kObjectUnit - 1) / kObjectUnit : 0;
  block->held_objects = (uint32_t)(units < kObjectUnitsMax ? units : kObjectUnitsMax);
}

qv_block_t *qv_cache_map__get(const qv_cache_t *cache, uint64_t id) {
  const qv_cache_recent_t *r = &cache->recent[id & (QV_CACHE_RECENT - 1)];
  if (r->id == id && r->block != nullptr) return r->block;
  int64_t at = find(cache, id);
  return at < 0 ? nullptr : cache->slots[at].block;
}

void qv_cache_map__replace(qv_cache_t *cache, qv_block_t *block) {
  int64_t at = find(cache, block->id);
  if (at < 0) {
    printf("failed replace\n");
    return;
  }
  count_out(cache, cache->slots[at].block);
  count_in(cache, block);
  cache->slots[at].block = block;
  recent_forget(cache, block->id);
}

void qv_cache_map__remove(qv_cache_t *cache, uint64_t id, qv_sbi_cursor_t *cursor) {
  recent_forget(cache, id);
  int64_t at = find(cache, id);
  if (at < 0) return;
  uint64_t cur = (uint64_t)at;
  qv_block_t *b = cache->slots[cur].block;
  cache->slots[cur].hash = 0;
  cache->slots[cur].block = nullptr;
  count_out(cache, b);
  qv_block__free(b, cursor != nullptr ? cursor->machine : nullptr);
  for (uint64_t step = 0; step + 1 < cache->capacity; step++) {
    uint64_t next = (cur + 1) & cache->mask;
    qv_cache_slot_t *s = &cache->slots[next];
    if (s->block == nullptr || distance(cache, next, s->hash) == 0) {
      cache->slots[cur].block = nullptr;
      cache->slots[cur].hash = 0;
      break;
    }
    cache->slots[cur] = *s;
    s->block = nullptr;
    s->hash = 0;
    cur = next;
  }
  clear_occupied(cache, cur);
  cache->used--;
}

qv_block_t *qv_cache__acquire(qv_cache_t *cache, uint64_t id) {
  qv_block_t *b = lookup(cache, id);
  if (b == nullptr) return nullptr;
  pin(cache, b, nullptr);
  return b;
}

qv_block_t *qv_cache__peek_slow(qv_cache_t *cache, uint64_t id) {
  qv_block_t *b = lookup(cache, id);
  if (b == nullptr || b->refcount != 0 || b->prev == nullptr) return b;
  // Used again: an idle block moves to the most recent end of the list,
  // unless it is one of the two most recently idle already (two blocks used
  // in turn then stay where they are).
  qv_block_t *first = cache->lru_head->next;
  if (b != first && b != first->next) {
    unlink(cache, b);
    link_first(cache, b);
  }
  return b;
}

void qv_cache__pin(qv_cache_t *cache, qv_block_t *block) { pin(cache, block, nullptr); }

qv_block_t *qv_cache__new_block(qv_cache_t *cache, uint8_t size_class, uint32_t block_type, qv_machine_t *machine) {
  // The id comes from the root record.
  if (!qv_machine__need_store(machine)) return nullptr;
  qv_block_t *b = qv_block__new_from(cache->pool, size_class);
  if (b == nullptr) return nullptr;
  if (!adopt(cache, b, block_type, machine)) {
    qv_block__free(b, machine);
    return nullptr;
  }
  return b;
}

bool qv_cache__hold_ready(qv_cache_t *cache, uint8_t size_class, uint32_t count) {
  while (cache->ready_count[size_class] < count) {
    qv_block_t *b = qv_block__new_from(cache->pool, size_class);
    if (b == nullptr) return false;
    b->next = cache->ready[size_class];
    cache->ready[size_class] = b;
    cache->ready_count[size_class]++;
  }
  return true;
}

bool qv_cache__room_for(qv_cache_t *cache, uint64_t count) {
  while (cache->used + count > cache->capacity)
    if (!grow(cache)) return false;
  return true;
}

qv_block_t *qv_cache__take_ready(qv_cache_t *cache, uint8_t size_class, uint32_t block_type, qv_machine_t *machine) {
  qv_block_t *b = cache->ready[size_class];
  if (b == nullptr) return nullptr;
  cache->ready[size_class] = b->next;
  b->next = nullptr;
  if (!adopt(cache, b, block_type, machine)) {
    b->next = cache->ready[size_class];
    cache->ready[size_class] = b;
    return nullptr;
  }
  cache->ready_count[size_class]--;
  return b;
}

void qv_cache__lru_add(qv_machine_t *machine, qv_block_t *block) {
  if (block->refcount != 0) {
    qv_object__broken_count(machine, "Quivane Memory Error!\n", "idle listing of a pinned block", nullptr);
    return;
  }
  make_idle(machine, block);
}

void qv_cache__release(qv_machine_t *machine, qv_block_t *block) {
  if (block->refcount == 0) {
    // Decrementing would wrap the count and pin the block for good.
    qv_object__broken_count(machine, "inconsistency error (qv_cache__release)\n", "release of an unpinned block",
                            nullptr);
    return;
  }
  if (--block->refcount == 0) make_idle(machine, block);
}

void qv_machine__autosync(qv_machine_t *machine) {
  // Freeing an evicted block's objects must not start a second walk of the
  // list under this one.
  if (t_in_autosync) return;
  t_in_autosync = true;
  qv_cache_t *c = &machine->cache;
  uint64_t threshold = (uint64_t)((double)c->limit * 0.8);
  qv_sbi_cursor_t *cursor = &machine->cursors.items[0];
  qv_block_t *b = c->lru_tail->prev;
  while (b != c->lru_head && to_evict(c, threshold)) {
    qv_block_t *prev = b->prev;
    uint64_t id = b->id;
    // Evicted blocks are cold: fetch the next victims' headers and map slot
    // while this one is written and freed.
    if (prev != c->lru_head) {
      __builtin_prefetch(prev->prev);
      __builtin_prefetch(&c->slots[block_hash(prev->id) & c->mask]);
    }
    if (b->flags & QV_BLOCK_FLAG_DIRTY) {
      if (!qv_store__put(&machine->store, b, cursor)) {
        // A put that said why (a record that cannot be written whole) has
        // made its reason the error already.
        if (machine->error_code == QV_ERROR_NONE) {
          machine->error_code = QV_ERROR_RUNTIME_ERROR;
          qv_machine__begin_msg(machine);
          qv_buffer__add_cstr(&machine->error_msg, "a changed block could not be written to the store");
        }
        break;
      }
      b->flags &= (uint8_t)~QV_BLOCK_FLAG_DIRTY;
    }
    unlink(c, b);
    qv_cache_map__remove(c, id, cursor);
    c->evictions++;
    b = prev;
  }
  t_in_autosync = false;
}

bool qv_cache__flush(qv_machine_t *machine, qv_block_t **refused) { return qv_cache__flush_reporting(machine, refused, nullptr); }

bool qv_cache__flush_reporting(qv_machine_t *machine, qv_block_t **refused, qv_cache_pinned_fn *pinned) {
  qv_cache_t *c = &machine->cache;
  qv_sbi_cursor_t *cursor = &machine->cursors.items[0];
  *refused = nullptr;
  if (c->used == 0) return true;
  // In id order the store appends to its tree instead of touching pages all
  // over it; without memory for the order, map order serves.
  size_t bytes = c->used * sizeof(flush_item);
  flush_item *items = (flush_item *)big_alloc(bytes);
  uint64_t n = 0;
  const qv_cache_slot_t *slots = c->slots;
  for (uint64_t i = next_occupied(c, 0), next; i < c->capacity; i = next) {
    // The blocks lie anywhere in memory: fetch the header of the next one
    // while this one is looked at.
    next = next_occupied(c, i + 1);
    if (next < c->capacity) prefetch_header(slots[next].block);
    qv_block_t *b = slots[i].block;
    if (b == nullptr) continue;
    if (b->refcount != 0) {
      if (pinned != nullptr) pinned(machine, b);
      continue;
    }
    if (!(b->flags & QV_BLOCK_FLAG_DIRTY)) continue;
    if (items != nullptr) {
      items[n++] = flush_item{b->id, b};
    } else if (!qv_store__put(&machine->store, b, cursor)) {
      *refused = b;
      return false;
    }
  }
  if (items == nullptr) return true;
  sort_by_id(items, n);
  bool ok = true;
  for (uint64_t i = 0; i < n; i++) {
    if (i + kPutAhead < n) prefetch_header(items[i + kPutAhead].block);
    if (!qv_store__put(&machine->store, items[i].block, cursor)) {
      *refused = items[i].block;
      ok = false;
      break;
    }
  }
  big_free(items, bytes);
  return ok;
}

bool qv_machine_load(qv_machine_t *machine, uint64_t id) {
  if (id == 0) {
    machine->error_code = QV_ERROR_WRONG_NULL;
    return false;
  }
  machine->loaded_id = id;
  qv_store_read_t st;
  qv_block_t *b = pin_or_fetch(machine, id, &st);
  machine->loaded_block = b;
  if (b != nullptr) return true;
  if (st == QV_STORE_MISSING) {
    machine->error_code = QV_ERROR_WRONG_NULL;
  } else if (st == QV_STORE_NO_MEMORY) {
    // The fetch has made "out of memory" the error.
  } else {
    machine->error_code = QV_ERROR_RUNTIME_ERROR;
    qv_machine__begin_msg(machine);
    qv_buffer__add_cstr(&machine->error_msg, QV_STORE_UNREADABLE_BLOCK);
  }
  return false;
}

void qv_sbi_load(qv_sbi_cursor_t *cursor) {
  qv_machine_t *m = cursor->machine;
  uint16_t d = cursor->depth;
  qv_store_read_t st;
  if (d == 0) {
    cursor->need_load = 0;
    return;
  }
  if (d == 1) {
    if (cursor->stack[0] != nullptr && cursor->root_id != 0) {
      // The root is already in place.
      cursor->need_load = 0;
      return;
    }
    if (cursor->stack[0] == nullptr) {
      qv_block_t *b = pin_or_fetch(m, cursor->root_handle >> 12, &st);
      if (b == nullptr) return qv_store__fail_descent(cursor);
      cursor->stack[0] = b;
      if (cursor->root_id != 0) {
        // The handle names the tree's root block itself.
        cursor->need_load = 0;
        return;
      }
    }
    qv_block_t *slot_block = cursor->stack[0];
    uint32_t index = (uint32_t)(cursor->root_handle & 0xfff);
    if (index >= slot_block->entries) {
      fprintf(stderr, "inconsistency: qv_sbi_load\n");
      return qv_store__fail_descent(cursor);
    }
    const qv_sbi_entry_t slot = slot_block->payload[index];
    if (slot.tag == QV_BLOCK_REF) {
      cursor->root_id = slot.value;
      cursor->stack[0] = nullptr;
      qv_cache__release(m, slot_block);
      qv_block_t *root = pin_or_fetch(m, slot.value, &st);
      if (root == nullptr) return qv_store__fail_descent(cursor);
      cursor->stack[0] = root;
    } else if (slot.tag == QV_ANY) {
      cursor->stack[0] = nullptr;
      cursor->depth = 0;
      qv_cache__release(m, slot_block);
    } else {
      cursor->inline_slot = 1;
    }
    cursor->need_load = 0;
    return;
  }
  qv_block_t *parent = cursor->stack[d - 2];
  uint16_t pos = cursor->positions[d - 1];
  if (parent == nullptr || pos >= parent->entries) {
    fprintf(stderr, "inconsistency: qv_sbi_load\n");
    return qv_store__fail_descent(cursor);
  }
  const qv_sbi_entry_t *ref = &parent->payload[pos];
  if (ref->tag != QV_BLOCK_REF) fprintf(stderr, "inconsistency: qv_sbi_load\n");
  qv_block_t *b = pin_or_fetch(m, ref->value, &st);
  if (b == nullptr) return qv_store__fail_descent(cursor);
  cursor->stack[d - 1] = b;
  cursor->need_load = 0;
}

void qv_sbi_lru_add(qv_sbi_cursor_t *cursor, qv_block_t *block) { qv_cache__lru_add(cursor->machine, block); }

qv_block_t *qv_sbi_new_block(qv_sbi_cursor_t *cursor, uint8_t size_class, uint32_t block_type) {
  return qv_cache__new_block(&cursor->machine->cache, size_class, block_type, cursor->machine);
}

void qv_sbi_release_object(qv_object_t *object, qv_sbi_cursor_t *cursor) {
  if (object->refcount == 0) return released_past_zero(object, cursor);
  object->refcount--;
  if (qv_object__owned_by_block(object)) {
    qv_block_t *b = object->owner;
    if (b->refcount == 0) return released_past_zero(object, cursor);
    if (--b->refcount == 0) cursor->ops->lru_add(cursor, b);
    return;
  }
  if (object->owner == nullptr && object->refcount == 0) {
    qv_machine_t *m = cursor->machine;
    const qv_program_t *prog = m->program;
    if (prog != nullptr && object->type != 0 && object->type < prog->types.size) {
      const qv_program_type_t *t = &prog->types.data[object->type];
      if (t->header.finalize != nullptr)
        t->header.finalize(object, m);
      else if (!t->is_native)
        qv_object__finalize(object, m);
    }
  }
}

const qv_block_ops_t qv_cache_block_ops = {qv_sbi_load, qv_sbi_lru_add, qv_sbi_new_block, qv_sbi_release_object,
                                           qv_sbi_lookup_record};

bool qv_cache__any_dirty(const qv_cache_t *cache) {
  if (cache->used == 0) return false;
  for (uint64_t i = next_occupied(cache, 0); i < cache->capacity; i = next_occupied(cache, i + 1)) {
    const qv_block_t *b = cache->slots[i].block;
    if (b != nullptr && (b->flags & QV_BLOCK_FLAG_DIRTY) != 0) return true;
  }
  return false;
}

void qv_cache__empty(qv_cache_t *cache, qv_machine_t *machine) {
  if (cache->used != 0) {
    // Only the slots that hold a block are cleared: the pages of a large map
    // that no block ever reached stay untouched.
    for (uint64_t i = next_occupied(cache, 0); i < cache->capacity; i = next_occupied(cache, i + 1)) {
      if (cache->slots[i].block != nullptr) qv_block__free(cache->slots[i].block, machine);
      cache->slots[i] = qv_cache_slot_t{};
    }
    memset(cache->occupied, 0, occupied_bytes(cache->capacity));
  }
  cache->used = 0;
  cache->held = 0;
  recent_clear(cache);
  if (cache->lru_head != nullptr) {
    cache->lru_head->next = cache->lru_tail;
    cache->lru_head->prev = nullptr;
    cache->lru_tail->prev = cache->lru_head;
    cache->lru_tail->next = nullptr;
  }
  cache->lru_length = 0;
  qv_cache__forget_records(cache, false);
}

void qv_cache__destroy(qv_cache_t *cache, qv_sbi_cursor_t *cursor, uint32_t error) {
  qv_machine_t *m = cursor != nullptr ? cursor->machine : nullptr;
  if (cache->used != 0) {
    for (uint64_t i = next_occupied(cache, 0); i < cache->capacity; i = next_occupied(cache, i + 1)) {
      qv_block_t *b = cache->slots[i].block;
      if (b == nullptr) continue;
      if (error == 0 && (b->refcount != 0 || (b->flags & QV_BLOCK_FLAG_DIRTY))) {
        fprintf(stderr, "destroying stack page during stop phase\n");
        continue;
      }
      qv_block__free(b, m);
    }
  }
  if (cache->slots != nullptr) big_free(cache->slots, cache->slots_bytes);
  if (cache->occupied != nullptr) qv_free_tls(cache->occupied, occupied_bytes(cache->capacity));
  qv_free_tls(cache->lru_head, sizeof(qv_block_t));
  qv_free_tls(cache->lru_tail, sizeof(qv_block_t));
  for (qv_block_t *&ready : cache->ready)
    while (ready != nullptr) {
      qv_block_t *b = ready;
      ready = b->next;
      qv_block__free(b, m);
    }
  qv_block_pool__release(cache->pool);
  qv_cache__forget_records(cache, true);
  memset(cache, 0, sizeof *cache);
}

}  // extern "C"
