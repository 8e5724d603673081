// The standard library: its five modules are compiled from their embedded
// declaration sources before a project's own files, and bound by their
// binders when the program is linked.
#include "compiler/project.h"
#include "machine/link.h"

extern "C" {

// Compile order: core first, the others after it.
const qv_program_source_t qv_lib_std_sources[QV_LIB_STD_MODULES] = {
    QV_PROGRAM_EMBEDDED_SOURCE(core), QV_PROGRAM_EMBEDDED_SOURCE(runtime), QV_PROGRAM_EMBEDDED_SOURCE(io),
    QV_PROGRAM_EMBEDDED_SOURCE(math),  QV_PROGRAM_EMBEDDED_SOURCE(util),
};

void qv_lib_std__register(void) { qv_program__set_std_sources(qv_lib_std_sources, QV_LIB_STD_MODULES); }

void qv_lib_std__compile(qv_program_compiler_context_t *ctx) {
  uint32_t lib = qv_program__encode_symbol(ctx->program, "std", 3);
  for (const qv_program_source_t &m : qv_lib_std_sources) {
    qv_program__compile(ctx, m.text, m.path, m.name, m.name_len, false, lib);
    if (ctx->error_code != QV_CERR_NONE) return;
  }
}

bool qv_lib_std__link(qv_program_t *program) {
  // Core is compiled first and bound last.
  bool ok = qv_runtime__link(program);
  ok = qv_io__link(program) && ok;
  ok = qv_math__link(program) && ok;
  ok = qv_util__link(program) && ok;
  ok = qv_core__link(program) && ok;
  return ok;
}

}  // extern "C"
