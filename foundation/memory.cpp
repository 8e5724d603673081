// Counted allocation on top of the process allocator (mimalloc in the
// executable, which replaces malloc/free for the whole process).
//
// Small blocks given back are kept by the thread, a few per size, and handed
// out again before the process allocator is asked: a program that makes and
// drops a String or an object in a loop then reuses one block instead of
// emptying and retiring an allocator page at every turn. A kept block is put
// under its size rounded up to 8 bytes; the process allocator (mimalloc, and
// glibc's too) rounds every block up to a multiple of 8 bytes, so a block is
// at least that size. Sanitizer builds keep nothing, so that every use after
// a release is still caught.
//
// Blocks of more than 16 KiB and up to 128 KiB are asked of the process
// allocator in power-of-two sizes. mimalloc gives every size class of that
// range a 512 KiB page of its own, so a run that makes one or two blocks of
// many such sizes (the loaded program's tables, the machine's set-up, the
// store's buffers) spreads them over pages it hardly uses, and with the heap
// in 2 MiB pages each stretch of 2 MiB it touches is a page fault that clears
// 2 MiB: three classes instead of twelve kept an empty main in three huge
// pages instead of four. Counted sizes stay the sizes asked for. Sanitizer
// builds ask for the exact size, so that an access past it is still caught.
//
// The start-up region: while it is open, the thread that opened it takes
// its blocks from one block of the process allocator, one after the other,
// and a block of it given back is only uncounted. The program's tables, the
// machine's set-up and the buffers of the command line's start-up then lie
// side by side in the first 2 MiB page of the heap, which the allocator's
// own header has faulted in already, instead of over a dozen pages of the
// allocator's size classes that reach into the next one (a second 2 MiB
// page to clear). What a start-up frees is little; it stays in the region.
#include "qv/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define QV_MEMORY_KEEP 0
#define QV_MEMORY_ROUND 0
#else
#define QV_MEMORY_KEEP 1
#define QV_MEMORY_ROUND 1
#endif

namespace {

constexpr size_t kept_sizes = 16;    // 8, 16, ..., 128 bytes
constexpr uint32_t kept_depth = 64;  // blocks kept per size

struct kept_t {
  void *head[kept_sizes];  // each kept block's first word links the next
  uint32_t count[kept_sizes];
  bool armed;  // the thread's drain is registered
};

thread_local kept_t t_kept;

void drain_kept() {
  for (size_t c = 0; c < kept_sizes; c++) {
    void *p = t_kept.head[c];
    while (p != nullptr) {
      void *next = *static_cast<void **>(p);
      if (!qv_memory__in_region(p)) free(p);
      p = next;
    }
    t_kept.head[c] = nullptr;
    t_kept.count[c] = 0;
  }
}

// Gives the thread's kept blocks back when it ends.
struct kept_drain_t {
  ~kept_drain_t() { drain_kept(); }
};
thread_local kept_drain_t t_kept_drain;

inline size_t size_class(size_t size) { return (size - 1) >> 3; }

// The opening thread's free part of the start-up region; null when no
// region is open on this thread.
struct region_t {
  uint8_t *next;
  uint8_t *end;
};

thread_local region_t t_region;

inline void *take_region(size_t size) {
  uint8_t *p = t_region.next;
  if (__builtin_expect(p == nullptr, 1)) return nullptr;
  const size_t n = (size + 15) & ~(size_t)15;
  if (size == 0 || n > (size_t)(t_region.end - p)) return nullptr;
  t_region.next = p + n;
  return p;
}

// The size asked of the process allocator for a block of `size` bytes.
inline size_t request_size(size_t size) {
  constexpr size_t lowest = 16384, highest = 131072;
  if (!QV_MEMORY_ROUND || size <= lowest || size > highest) return size;
  return (size_t)1 << (64 - __builtin_clzll(size - 1));
}

inline void *take_kept(size_t size) {
  if (!QV_MEMORY_KEEP || size - 1 >= kept_sizes * 8) return nullptr;
  const size_t c = size_class(size);
  void *p = t_kept.head[c];
  if (p != nullptr) {
    t_kept.head[c] = *static_cast<void **>(p);
    t_kept.count[c]--;
  }
  return p;
}

inline void push_kept(void *ptr, size_t c) {
  *static_cast<void **>(ptr) = t_kept.head[c];
  t_kept.head[c] = ptr;
  t_kept.count[c]++;
}

// The thread's first kept block: registers its drain too.
[[gnu::noinline, gnu::cold]] void keep_first(void *ptr, size_t c) {
  (void)&t_kept_drain;  // constructs the drain, which registers it
  t_kept.armed = true;
  push_kept(ptr, c);
}

}  // namespace

extern "C" {

__thread int64_t qv_tls_malloc_counter = 0;
uintptr_t qv_memory_region_start = 0;
uintptr_t qv_memory_region_size = 0;

void *qv_malloc_tls(size_t size) {
  void *p = take_kept(size);
  if (p == nullptr) p = take_region(size);
  if (p == nullptr) p = malloc(request_size(size));
  if (p != nullptr)
    qv_tls_malloc_counter += (int64_t)size;
  return p;
}

// A block asked of the process allocator in a rounded-up size is cleared
// only as far as the size asked for: calloc would clear the whole block,
// nearly twice as much memory at worst, touched (faulted in) for nothing.
void *qv_calloc_tls(size_t size) {
  void *p = take_kept(size);
  if (p == nullptr && (p = take_region(size)) != nullptr) {
    memset(p, 0, size);
    qv_tls_malloc_counter += (int64_t)size;
    return p;
  }
  const size_t request = request_size(size);
  if (p == nullptr && request == size) {
    p = calloc(1, size);
  } else {
    if (p == nullptr) p = malloc(request);
    if (p != nullptr) memset(p, 0, size);
  }
  if (p != nullptr)
    qv_tls_malloc_counter += (int64_t)size;
  return p;
}

void qv_free_tls(void *ptr, size_t size) {
  qv_tls_malloc_counter -= (int64_t)size;
  if (ptr == nullptr) return;
  // A block of the start-up region may be kept and handed out again for
  // its size (it has room for every size of its class), but it is never
  // given to the process allocator.
  if (QV_MEMORY_KEEP && size - 1 < kept_sizes * 8) {
    const size_t c = size_class(size);
    if (t_kept.count[c] < kept_depth) {
      if (__builtin_expect(!t_kept.armed, 0)) return keep_first(ptr, c);
      return push_kept(ptr, c);
    }
  }
  if (qv_memory__in_region(ptr)) return;
  free(ptr);
}

bool qv_memory__open_region(size_t size, const void *limit) {
  if (!QV_MEMORY_KEEP || qv_memory_region_start != 0 || size < 16) return false;
  // Not zeroed as a whole: its blocks are, as they are asked for zeroed
  // (the allocator would clear all of it, most of which an empty main
  // never uses).
  auto *block = static_cast<uint8_t *>(malloc(size));
  if (block == nullptr) return false;
  uintptr_t end = (uintptr_t)block + size;
  if (limit != nullptr && (uintptr_t)limit < end) end = (uintptr_t)limit;
  // A block placed elsewhere than expected, of which little lies before
  // the limit, is not worth its bookkeeping.
  if (end < (uintptr_t)block + size / 4) {
    free(block);
    return false;
  }
  qv_memory_region_start = (uintptr_t)block;
  qv_memory_region_size = end - (uintptr_t)block;
  t_region.next = block;
  t_region.end = reinterpret_cast<uint8_t *>(end);
  return true;
}

void qv_memory__close_region(void) { t_region = region_t{}; }

void qv_memory__fatal(const char *what, uint64_t size) {
  fprintf(stderr, "out of memory: %s (%llu bytes)\n", what, (unsigned long long)size);
  fflush(stderr);
  abort();
}

}  // extern "C"
