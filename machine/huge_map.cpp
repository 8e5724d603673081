/*
 * Maps anonymous memory and cuts it to an aligned span, which destroy recomputes, so both calls
 * need the same byte count.
 */
#include "machine/huge_map.h"

#include <sys/mman.h>

void *qv_huge_map__create(uint64_t bytes) {
  const uint64_t span = qv_huge_map__span(bytes);
  // One huge page more than needed, trimmed to an aligned start.
  void *raw = mmap(nullptr, span + QV_HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = (uintptr_t)raw;
  // Rounds up: a start of 0x201000 gives 0x400000.
  const uintptr_t aligned = (start + QV_HUGE_PAGE_BYTES - 1) & ~(uintptr_t)(QV_HUGE_PAGE_BYTES - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t tail = aligned + span;
  // A start already aligned leaves the whole extra 2 MiB to unmap here.
  if (start + span + QV_HUGE_PAGE_BYTES > tail) munmap((void *)tail, start + span + QV_HUGE_PAGE_BYTES - tail);
#ifdef MADV_HUGEPAGE
  // Only a hint: on failure the mapping still works with small pages.
  madvise((void *)aligned, span, MADV_HUGEPAGE);
#endif
  return (void *)aligned;
}

void qv_huge_map__destroy(void *p, uint64_t bytes) {
  if (p != nullptr) munmap(p, qv_huge_map__span(bytes));
}
