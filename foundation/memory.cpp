// Counted allocation on top of the process allocator (mimalloc in the
// executable, which replaces malloc/free for the whole process).
#include "qv/memory.h"

#include <cstdio>
#include <cstdlib>

extern "C" {

__thread int64_t qv_tls_malloc_counter = 0;

void *qv_malloc_tls(size_t size) {
  void *p = malloc(size);
  if (p != nullptr)
    qv_tls_malloc_counter += (int64_t)size;
  return p;
}

void *qv_calloc_tls(size_t size) {
  void *p = calloc(1, size);
  if (p != nullptr)
    qv_tls_malloc_counter += (int64_t)size;
  return p;
}

void qv_free_tls(void *ptr, size_t size) {
  qv_tls_malloc_counter -= (int64_t)size;
  free(ptr);
}

void qv_memory__fatal(const char *what, uint64_t size) {
  fprintf(stderr, "out of memory: %s (%llu bytes)\n", what, (unsigned long long)size);
  fflush(stderr);
  abort();
}

}  // extern "C"
