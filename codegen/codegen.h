/* The code generators: the C header and source of a native library, and the
   client SDKs of a program's exposed functions and types in Python, Java
   and TypeScript. Each generator builds its files in memory and writes them
   only when the whole program could be expressed in the target language. */
#ifndef QV_CODEGEN_CODEGEN_H
#define QV_CODEGEN_CODEGEN_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of the generators. */
enum {
  QV_CODEGEN_OK = 0,
  QV_CODEGEN_COMPILE_FAILED = 1, /* the library's sources do not compile */
  QV_CODEGEN_FAILED = 20,        /* a refused name or a failed write; the message is on standard error */
};

/* What an SDK generator works on. `lib` is the library symbol of the
   TypeScript SDK (0: the project's own library); `out_dir` the directory
   the files go under. */
typedef struct qv_codegen_context {
  const qv_program_t *program;
  uint32_t lib;
  const char *out_dir;
} qv_codegen_context_t;

/* One Python module per library under <out_dir>/quivane/. */
int qv_codegen__python(const qv_codegen_context_t *ctx, qv_buffer_t *buf);
/* One Java class per library under <out_dir>/<package root as directories>/. */
int qv_codegen__java(const qv_codegen_context_t *ctx, qv_buffer_t *buf);
/* <out_dir>/index.ts for the library `ctx->lib`. */
int qv_codegen__ts(const qv_codegen_context_t *ctx, qv_buffer_t *buf);

/* The Java package root of the generated classes and of the SDK run time. */
extern const char qv_codegen_java_root[];

/* Compiles the library `lib` from the .qvl files of `dir` (after the
   standard library; "std" compiles core.qvl of `dir` first) and writes
   <include_dir>/<lib>.h and <src_dir>/<lib>.c. With `lifecycle` every
   module's link function installs its start and stop hooks. 0; 1 when the
   directory cannot be listed or the sources do not compile (the error is
   printed); 20 when a name cannot be a C identifier or a file cannot be
   written (the message names it). */
int qv_genmod__generate_library(const char *dir, const char *lib, const char *include_dir, const char *src_dir,
                                bool lifecycle);

#ifdef __cplusplus
}
#endif

#endif
