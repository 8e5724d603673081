// Entry point of the quivane executable.
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "qv/memory.h"

#ifdef QV_WITH_MIMALLOC
#include <mimalloc.h>
#include <sys/mman.h>

#include <cstdint>

// The heap in 2 MiB pages where the system grants them (transparent huge
// pages on request): the first touch of fresh heap memory then costs one
// page fault per 2 MiB instead of one per 4 KiB. On virtual machines whose
// page faults are slow, the 4 KiB faults of loading the program and setting
// up the machine were most of a small program's run. It runs before the first
// allocation; MIMALLOC_LARGE_OS_PAGES in the environment still decides.
//
// The first 32 MiB of heap are mapped here and given to the allocator as
// fresh, zeroed memory: asked of the system by the allocator itself, with
// large pages on, they would come only after four tries of reserved huge
// pages (hugetlbfs), which fail on most machines at ~12 us each, and the
// allocator would clear blocks that the system already gave zeroed.
constexpr size_t kFirstArena = (size_t)32 << 20;
constexpr size_t kHugePage = (size_t)2 << 20;

// The start-up region (qv_memory__open_region): 1 MiB of the first 2 MiB
// page of the arena, placed by the allocator after its header (64 KiB) and
// the 512 KiB page of libstdc++'s exception pool. That leaves room there for
// seven of the allocator's 64 KiB pages, where the blocks that code outside
// the region asks for (the interpreter's table of the ops, a result) fall;
// after a block of more than 1 MiB the allocator starts its next pages past
// the 2 MiB page. An empty main's start-up takes some 800 KiB of the region.
constexpr size_t kStartupRegion = (size_t)1 << 20;

uint8_t *first_arena;

void give_first_arena() {
  const size_t span = 2 * kFirstArena;
  void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return;
  // The allocator's segments are aligned to their size.
  const uintptr_t start = (uintptr_t)raw;
  const uintptr_t aligned = (start + kFirstArena - 1) & ~(uintptr_t)(kFirstArena - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (start + span > aligned + kFirstArena) munmap((void *)(aligned + kFirstArena), start + span - aligned - kFirstArena);
  void *arena = (void *)aligned;
#ifdef MADV_HUGEPAGE
  madvise(arena, kFirstArena, MADV_HUGEPAGE);
#endif
  if (!mi_manage_os_memory(arena, kFirstArena, true, false, true, -1))
    munmap(arena, kFirstArena);
  else
    first_arena = static_cast<uint8_t *>(arena);
}

// A command line that only prints the usage or the version (quivane --version,
// quivane help) loads no program and allocates little: the allocator keeps
// its own set-up and small pages, and the process does not clear a 2 MiB
// page it would hardly use. (The C library passes the process's arguments
// to the executable's constructors.)
__attribute__((constructor(101))) static void allocator_setup(int argc, char **argv, char **) {
  if (qv_cli__prints_only(argc, argv)) return;
  if (getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr) mi_option_set(mi_option_large_os_pages, 1);
  if (mi_option_is_enabled(mi_option_large_os_pages)) give_first_arena();
}
#endif

// The hooks of the built-in libraries ("algebra", "patterns"): one binds
// their natives after a program is linked, one compiles them when a project
// declares them. Named here, so that the executable always contains them.
extern "C" bool qv_external__link_ext(qv_program_t *program);
extern "C" bool qv_external__compile_ext(qv_program_compiler_context_t *ctx, const uint8_t *name, uint32_t length,
                                         uint32_t version);

int main(int argc, char **argv) {
#ifdef QV_WITH_MIMALLOC
  if (first_arena != nullptr) qv_memory__open_region(kStartupRegion, first_arena + kHugePage);
#endif
  const uint32_t objects = qv_cli__loaded_objects();
  const int status = qv_cli__main(argc, argv, qv_external__link_ext, qv_external__compile_ext);
  fflush(stdout);
  qv_cli__exit(qv_cli__exit_status(status, stderr), objects);
}
