// The readings of a compiler context that native libraries make through
// qv/library.h, which does not show the context's layout.
#include "compiler/context.h"
#include "qv/library.h"

extern "C" {

qv_program_t *qv_program_compiler_context__program(qv_program_compiler_context_t *ctx) { return ctx->program; }

uint32_t qv_program_compiler_context__error_code(const qv_program_compiler_context_t *ctx) { return ctx->error_code; }

}  // extern "C"
