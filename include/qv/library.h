/* What the generated C source of a native library uses besides qv/native.h:
   the compiler entry through which its compile function compiles the
   library's embedded declaration sources into a program, and the two
   readings of the compiler context that function needs. */
#ifndef QV_LIBRARY_H
#define QV_LIBRARY_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/native.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Compiles one NUL-terminated source text as module `name` of library
   `lib` (a symbol of the context's program). */
void qv_program__compile(qv_program_compiler_context_t *ctx, const char *text, const char *path,
                         const char *name, uint32_t name_len, bool is_project, uint32_t lib);

/* The program a compiler context compiles into. */
qv_program_t *qv_program_compiler_context__program(qv_program_compiler_context_t *ctx);

/* The context's compile error code: 0 while every compilation succeeded. */
uint32_t qv_program_compiler_context__error_code(const qv_program_compiler_context_t *ctx);

#ifdef __cplusplus
}
#endif

#endif
