// Entry point of the quivane executable.
#include <cstdio>

#include "cli/cli.h"

// The hooks of the built-in libraries ("algebra", "patterns"): one binds
// their natives after a program is linked, one compiles them when a project
// declares them. Executables built without them pass none.
extern "C" bool qv_external__link_ext(qv_program_t *program) __attribute__((weak));
extern "C" bool qv_external__compile_ext(qv_program_compiler_context_t *ctx, const uint8_t *name, uint32_t length,
                                         uint32_t version) __attribute__((weak));

int main(int argc, char **argv) {
  const int status = qv_cli__main(argc, argv, qv_external__link_ext, qv_external__compile_ext);
  fflush(stdout);
  return qv_cli__exit_status(status, stderr);
}
