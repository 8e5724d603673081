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

bool qv_external__link_ext(qv_program_t *program) {
  // A project that declares neither library links normally: every binder
  // finds no module and changes nothing.
  (void)qv_lib_algebra__link(program);
  (void)qv_lib_patterns__link(program);
  return true;
}

}  // extern "C"
