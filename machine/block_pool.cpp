// The block pool of a cache: block headers with the payload of their first
// size class, carved from 2 MiB chunks that are mapped from the system and
// backed by huge pages where the system allows it.
//
// Blocks come and go in large numbers and mostly in order: a call loads or
// creates blocks one after another, and eviction drops the least recently
// idle ones first. A chunk hands out its room from front to back, takes
// freed blocks back on a list of its own, and starts from the front again
// once all its blocks are back, so that blocks loaded together lie together
// in memory and the pages under them are few and already mapped.
//
// Every block is counted on the thread's allocation counter exactly as
// qv_malloc_tls counts it; the chunks themselves are not. A pool belongs to
// one cache and is used by that cache's thread only. Chunks stay with the
// pool while the cache lives; when the cache goes, empty chunks leave at once
// and the others when their last block is freed, for a process-wide reserve
// of a bounded number of chunks or, beyond it, back to the system.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "machine/huge_map.h"
#include "machine/sorted_block.h"
#include "qv/memory.h"

// Under the address sanitizer the room of a chunk that no block holds is
// poisoned, so that a block used after it was freed is still caught, and
// the chunks are roots of the leak checker, since blocks point at payloads
// and objects of the process heap.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define POOL_ROOT(p, n) __lsan_register_root_region((p), (n))
#define POOL_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#define POOL_ROOT(p, n) ((void)(p), (void)(n))
#define POOL_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr uintptr_t kChunkBytes = QV_HUGE_PAGE_BYTES;
// Every class comes from the pool: from 665 blocks a chunk at class 3 down
// to 42 at class 7. Large blocks are what long series and large indexes are
// made of, and from the process allocator each of their pages would fault
// in on its own and take an entry of the translation cache of its own.
constexpr uint8_t kPooledClasses = QV_BLOCK_CLASSES;
constexpr size_t kChunkHeader = 128;

struct pool_chunk;

struct free_slot {
  free_slot *next;
};

}  // namespace

struct qv_block_pool {
  pool_chunk *current[kPooledClasses];  // where blocks of each class come from
  pool_chunk *room[kPooledClasses];     // other chunks with free room, most recent first
  uint64_t live;                        // blocks handed out and not yet freed
  bool released;                        // the cache is gone
};

namespace {

struct pool_chunk {
  qv_block_pool *pool;
  pool_chunk *prev;  // links on the pool's room list of the class
  pool_chunk *next;
  uint8_t *bump;     // first byte never handed out since the chunk was last empty
  uint8_t *end;      // end of the last whole block
  free_slot *freed;  // blocks given back below `bump`
  uint32_t live;
  uint32_t block_bytes;
  uint8_t size_class;
  bool listed;  // on the room list
};
static_assert(sizeof(pool_chunk) <= kChunkHeader, "the chunk header fits in front of the first block");

inline size_t block_bytes_of(uint8_t size_class) { return sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(size_class); }

inline uint8_t *first_block(pool_chunk *k) { return reinterpret_cast<uint8_t *>(k) + kChunkHeader; }

inline pool_chunk *chunk_of(const qv_block_t *b) {
  return reinterpret_cast<pool_chunk *>(reinterpret_cast<uintptr_t>(b) & ~(kChunkBytes - 1));
}

// Chunks that no cache holds any more wait here for the next cache, so that
// a machine that follows another does not map and clear its memory afresh.
// Their pages are marked free: the system takes them back when it needs
// them, and a chunk taken from here again is written before it is read.
constexpr size_t kReserveChunks = 512;
std::mutex g_reserve_lock;
void *g_reserve[kReserveChunks];
size_t g_reserve_count = 0;

void *reserve_take() {
  std::lock_guard<std::mutex> hold(g_reserve_lock);
  return g_reserve_count > 0 ? g_reserve[--g_reserve_count] : nullptr;
}

bool reserve_put(void *chunk) {
  std::lock_guard<std::mutex> hold(g_reserve_lock);
  if (g_reserve_count == kReserveChunks) return false;
#ifdef MADV_FREE
  madvise(chunk, kChunkBytes, MADV_FREE);
#endif
  g_reserve[g_reserve_count++] = chunk;
  return true;
}

// A chunk from the reserve, else a new one aligned to its size so that huge
// pages can back it and a block finds its chunk by masking its address.
// Null when the system says no.
pool_chunk *map_chunk(qv_block_pool *pool, uint8_t size_class) {
  void *at = reserve_take();
  if (at == nullptr) at = qv_huge_map__create(kChunkBytes);
  if (at == nullptr) return nullptr;
  pool_chunk *k = reinterpret_cast<pool_chunk *>(at);
  k->pool = pool;
  k->prev = k->next = nullptr;
  k->block_bytes = (uint32_t)block_bytes_of(size_class);
  k->size_class = size_class;
  k->bump = first_block(k);
  k->end = first_block(k) + (kChunkBytes - kChunkHeader) / k->block_bytes * k->block_bytes;
  k->freed = nullptr;
  k->live = 0;
  k->listed = false;
  POOL_POISON(first_block(k), kChunkBytes - kChunkHeader);
  POOL_ROOT(k, kChunkBytes);
  return k;
}

// A chunk that no block holds any more leaves its cache: to the reserve, or
// back to the system when the reserve is full.
void unmap_chunk(pool_chunk *k) {
  POOL_UNROOT(k, kChunkBytes);
  if (reserve_put(k)) return;
  POOL_UNPOISON(first_block(k), kChunkBytes - kChunkHeader);
  qv_huge_map__destroy(k, kChunkBytes);
}

void list_add(qv_block_pool *pool, pool_chunk *k) {
  pool_chunk **head = &pool->room[k->size_class];
  k->prev = nullptr;
  k->next = *head;
  if (*head != nullptr) (*head)->prev = k;
  *head = k;
  k->listed = true;
}

void list_remove(qv_block_pool *pool, pool_chunk *k) {
  if (k->prev != nullptr)
    k->prev->next = k->next;
  else
    pool->room[k->size_class] = k->next;
  if (k->next != nullptr) k->next->prev = k->prev;
  k->prev = k->next = nullptr;
  k->listed = false;
}

inline void *take(pool_chunk *k) {
  if (k->freed != nullptr) {
    free_slot *s = k->freed;
    POOL_UNPOISON(s, sizeof(free_slot));
    k->freed = s->next;
    return s;
  }
  if (k->bump < k->end) {
    void *p = k->bump;
    k->bump += k->block_bytes;
    return p;
  }
  return nullptr;
}

}  // namespace

extern "C" {

qv_block_pool_t *qv_block_pool__create(void) {
  qv_block_pool_t *pool = (qv_block_pool_t *)calloc(1, sizeof(qv_block_pool_t));
  return pool;
}

void qv_block_pool__release(qv_block_pool_t *pool) {
  if (pool == nullptr) return;
  pool->released = true;
  for (uint8_t c = 0; c < kPooledClasses; c++) {
    pool_chunk *k = pool->current[c];
    pool->current[c] = nullptr;
    // The current chunk joins the others with room; chunks still holding
    // blocks wait there for their last one.
    if (k != nullptr && !k->listed) list_add(pool, k);
    for (k = pool->room[c]; k != nullptr;) {
      pool_chunk *next = k->next;
      if (k->live == 0) {
        list_remove(pool, k);
        unmap_chunk(k);
      }
      k = next;
    }
  }
  if (pool->live == 0) free(pool);
}

qv_block_t *qv_block__new_from(qv_block_pool_t *pool, uint8_t size_class) {
  if (pool == nullptr || size_class >= kPooledClasses || pool->released) return qv_block__new(size_class);
  pool_chunk *k = pool->current[size_class];
  void *p = k != nullptr ? take(k) : nullptr;
  while (p == nullptr) {
    // The current chunk is full: the most recent chunk with room follows,
    // else a new one.
    k = pool->room[size_class];
    if (k != nullptr) {
      list_remove(pool, k);
    } else {
      k = map_chunk(pool, size_class);
      if (k == nullptr) return qv_block__new(size_class);
    }
    pool->current[size_class] = k;
    p = take(k);
  }
  k->live++;
  pool->live++;
  size_t bytes = k->block_bytes;
  POOL_UNPOISON(p, bytes);
  qv_tls_malloc_counter += (int64_t)bytes;
  qv_block_t *b = (qv_block_t *)p;
  memset(b, 0, sizeof(qv_block_t));
  b->size_class = size_class;
  b->alloc_class = size_class;
  b->pooled = 1;
  b->level = 1;
  b->flags = QV_BLOCK_FLAG_DIRTY;
  b->payload = reinterpret_cast<qv_sbi_entry_t *>(b + 1);
  return b;
}

void qv_block_pool__free(qv_block_t *block) {
  pool_chunk *k = chunk_of(block);
  qv_block_pool_t *pool = k->pool;
  qv_tls_malloc_counter -= (int64_t)k->block_bytes;
  free_slot *s = reinterpret_cast<free_slot *>(block);
  s->next = k->freed;
  k->freed = s;
  POOL_POISON(block, k->block_bytes);
  k->live--;
  pool->live--;
  if (k->live == 0) {
    // All its blocks are back: hand out its room from the front again.
    k->freed = nullptr;
    k->bump = first_block(k);
    POOL_POISON(first_block(k), kChunkBytes - kChunkHeader);
    if (pool->released) {
      if (k->listed) list_remove(pool, k);
      unmap_chunk(k);
      if (pool->live == 0) free(pool);
      return;
    }
  }
  if (!k->listed && k != pool->current[k->size_class]) list_add(pool, k);
}

}  // extern "C"
