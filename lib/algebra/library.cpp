// The "algebra" library: its seven modules compiled from their embedded
// sources when a project declares the library, and bound by their binders.
#include "compiler/project.h"
#include "lib/algebra/algebra.h"

namespace {

// Compile and bind order.
const qv_program_source_t kModules[] = {
    QV_PROGRAM_EMBEDDED_SOURCE(compute), QV_PROGRAM_EMBEDDED_SOURCE(climate),
    QV_PROGRAM_EMBEDDED_SOURCE(nn_layers_names), QV_PROGRAM_EMBEDDED_SOURCE(nn),
    QV_PROGRAM_EMBEDDED_SOURCE(kmeans), QV_PROGRAM_EMBEDDED_SOURCE(ml),
    QV_PROGRAM_EMBEDDED_SOURCE(powerflow),
};

}  // namespace

extern "C" {

void qv_lib_algebra__compile(qv_program_compiler_context_t *ctx) {
  const uint32_t lib = qv_program__encode_symbol(ctx->program, "algebra", 7);
  for (const qv_program_source_t &m : kModules) {
    qv_program__compile(ctx, m.text, m.path, m.name, m.name_len, false, lib);
    if (ctx->error_code != QV_CERR_NONE) return;
  }
}

bool qv_lib_algebra__link(qv_program_t *program) {
  bool ok = qv_compute__link(program);
  ok = qv_climate__link(program) && ok;
  ok = qv_nn_layers_names__link(program) && ok;
  ok = qv_nn__link(program) && ok;
  ok = qv_kmeans__link(program) && ok;
  ok = qv_ml__link(program) && ok;
  ok = qv_powerflow__link(program) && ok;
  return ok;
}

}  // extern "C"
