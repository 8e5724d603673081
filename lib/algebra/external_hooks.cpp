// The hooks of the built-in libraries that the executable hands to the
// command line: one compiles a declared library by name before the build
// looks for it on disk, one binds both libraries once the standard library
// is bound.
#include <cstring>

#include "lib/algebra/algebra.h"

extern "C" {

bool qv_external__compile_ext(qv_program_compiler_context_t *ctx, const uint8_t *name, uint32_t length,
                              uint32_t) {
  if (name == nullptr) return false;
  if (length == 7 && memcmp(name, "algebra", 7) == 0) {
    qv_lib_algebra__compile(ctx);
    return true;
  }
  if (length == 8 && memcmp(name, "patterns", 8) == 0) {
    qv_lib_patterns__compile(ctx);
    return true;
  }
  return false;
}

const char *const qv_external_modules[] = {"compute", "climate",   "nn_layers_names", "nn",       "kmeans",
                                           "ml",      "powerflow", "pattern_detectors", "chocolate"};
const uint32_t qv_external_module_count = sizeof qv_external_modules / sizeof qv_external_modules[0];

bool qv_external__link_ext(qv_program_t *program) {
  // A project that declares neither library links normally: every binder
  // finds no module and changes nothing. Such a program has none of the
  // modules the libraries bind, and then their binders are not called at
  // all: their code lies in pages of the executable that each run would
  // read in for nothing.
  bool any = false;
  for (uint32_t i = 0; i < qv_external_module_count && !any; i++)
    any = qv_binder__module(program, qv_external_modules[i]) != 0;
  if (!any) return true;
  (void)qv_lib_algebra__link(program);
  (void)qv_lib_patterns__link(program);
  return true;
}

}  // extern "C"
