// Entry point of the quivane executable.
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"

#ifdef QV_WITH_MIMALLOC
#include <mimalloc.h>

// The heap in 2 MiB pages where the system grants them (transparent huge
// pages on request): the first touch of fresh heap memory then costs one
// page fault per 2 MiB instead of one per 4 KiB. On virtual machines whose
// page faults are slow, the 4 KiB faults of loading the program and setting
// up the machine were most of a small program's run. It runs before the first
// allocation; MIMALLOC_LARGE_OS_PAGES in the environment still decides.
__attribute__((constructor(101))) static void allocator_setup() {
  if (getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr) mi_option_set(mi_option_large_os_pages, 1);
}
#endif

// The hooks of the built-in libraries ("algebra", "patterns"): one binds
// their natives after a program is linked, one compiles them when a project
// declares them. Named here, so that the executable always contains them.
extern "C" bool qv_external__link_ext(qv_program_t *program);
extern "C" bool qv_external__compile_ext(qv_program_compiler_context_t *ctx, const uint8_t *name, uint32_t length,
                                         uint32_t version);

int main(int argc, char **argv) {
  const uint32_t objects = qv_cli__loaded_objects();
  const int status = qv_cli__main(argc, argv, qv_external__link_ext, qv_external__compile_ext);
  fflush(stdout);
  qv_cli__exit(qv_cli__exit_status(status, stderr), objects);
}
