// Memory mapped from the system in whole pages, aligned to 2 MiB and
// advised for huge pages: for the large arrays that lookups reach anywhere
// in (the block cache's map, the block pool's chunks), where small pages
// would make nearly every access miss the translation cache.
#ifndef QV_MACHINE_HUGE_MAP_H
#define QV_MACHINE_HUGE_MAP_H

#include <cstddef>
#include <cstdint>

constexpr size_t QV_HUGE_PAGE_BYTES = 2u << 20;

// `bytes` rounded up to whole small pages.
inline uint64_t qv_huge_map__span(uint64_t bytes) { return (bytes + 4095) & ~(uint64_t)4095; }

// Zeroed, unreserved memory of qv_huge_map__span(bytes) bytes whose start is
// a multiple of 2 MiB. Null when the system says no.
void *qv_huge_map__create(uint64_t bytes);

// Gives back what qv_huge_map__create(bytes) returned.
void qv_huge_map__destroy(void *p, uint64_t bytes);

#endif
