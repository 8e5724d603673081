/* Counted allocation: every block the runtime allocates is added to the
   allocating thread's counter, and subtracted again when it is freed. */
#ifndef QV_MEMORY_H
#define QV_MEMORY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The runtime's own code reaches its thread-locals at their fixed offsets
   from the thread pointer (the runtime is linked into executables only);
   code built apart from it (a native library, a test) the general way. */
#if defined(QV_RUNTIME_INTERNAL) && defined(__GNUC__)
#define QV_RUNTIME_TLS __attribute__((tls_model("local-exec")))
#else
#define QV_RUNTIME_TLS
#endif

/* Bytes allocated by this thread minus bytes it gave back; may go negative
   when blocks are freed by another thread than the one that allocated them. */
extern __thread int64_t qv_tls_malloc_counter QV_RUNTIME_TLS;

/* Allocates `size` bytes and counts them. Returns null when the process
   allocator fails; the counter is then left unchanged. */
void *qv_malloc_tls(size_t size);

/* As qv_malloc_tls, with the block zeroed. */
void *qv_calloc_tls(size_t size);

/* Gives a block back: subtracts `size` (also for a null pointer), then frees
   the block. `size` must be the size it was allocated with. */
void qv_free_tls(void *ptr, size_t size);

/* The start-up region (sanitizer builds have none). Opening it takes one
   block of `size` bytes of the process allocator, of which the part
   before `limit` (when not null) is used: from then until it is closed, the
   calling thread's qv_malloc_tls and qv_calloc_tls take their blocks from
   it, one after the other, while it has room; other threads are not
   concerned. A block of the region given back with qv_free_tls is uncounted
   and stays where it is. Its blocks must go to nothing else than
   qv_free_tls (no free, realloc or malloc_usable_size). False when no
   region was opened (one is open already, the allocation failed, or the
   block lies beyond `limit`). Closing makes the thread take its blocks
   from the process allocator again; the region's blocks stay valid. */
bool qv_memory__open_region(size_t size, const void *limit);
void qv_memory__close_region(void);

/* Where the region lies: start and size, 0 when none was opened. */
extern uintptr_t qv_memory_region_start;
extern uintptr_t qv_memory_region_size;

/* Whether `ptr` is a block of the start-up region. */
static inline bool qv_memory__in_region(const void *ptr) {
  return (uintptr_t)ptr - qv_memory_region_start < qv_memory_region_size;
}

/* Reports an allocation that cannot be satisfied and ends the process.
   For callers that have no way to report a failure to their own caller. */
[[noreturn]] void qv_memory__fatal(const char *what, uint64_t size);

static inline uint32_t qv_round8_u32(uint32_t x) { return (x + 7u) & ~7u; }

#ifdef __cplusplus
}
#endif

#endif
