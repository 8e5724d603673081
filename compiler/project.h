/* Module and project compilation: a source text or file becomes one module;
   a project (its entry file project.qvl, the directories it includes and the
   libraries it declares) becomes one resolved program, after the standard
   library's modules. Failures stay in the compiler context's error fields
   (code, module, line, column, detail); callers print them with
   qv_program_print_compile_error. */
#ifndef QV_COMPILER_PROJECT_H
#define QV_COMPILER_PROJECT_H

#include <stdbool.h>
#include <stdint.h>

#include "compiler/context.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The build target and the runtime version, constants of the executable. */
extern const char qv_target[];
extern const char qv_version[];

/* One module compiled from a text built into the executable. */
typedef struct qv_program_source {
  const char *name; /* module name, name_len bytes */
  uint32_t name_len;
  const char *path; /* the path recorded for the module, e.g. "core.qvl" */
  const char *text; /* NUL-terminated source */
} qv_program_source_t;

/* The entry of module `m`, embedded from a file m.qvl (qv_m_name, qv_m_src):
   its name's length taken from the word itself, so that a table of such
   entries is filled when the executable is loaded, with no code run at
   start-up to copy the lengths. */
#define QV_PROGRAM_EMBEDDED_SOURCE(m) {qv_##m##_name, (uint32_t)(sizeof #m - 1), #m ".qvl", qv_##m##_src}

/* What a build takes from outside the project. The standard sources are
   used as given (none when empty); null texts take the defaults: the
   environment variable QUIVANE_HOME, qv_target and qv_version. */
typedef struct qv_project_options {
  const qv_program_source_t *std_sources;
  uint32_t std_count;
  const char *home;    /* the installation that holds declared libraries */
  const char *target;  /* build target of the library directories */
  const char *version; /* version of libraries declared without one */
} qv_project_options_t;

/* Registers the standard library's modules (compiled in this order, as
   library "std"); the table must outlive every build. Without a
   registration the standard library is empty. Called once at start-up. */
void qv_program__set_std_sources(const qv_program_source_t *sources, uint32_t count);

/* The whole build: permissions, the standard library, the project file
   (when `project_path` is not null), its included directories and
   libraries, then the resolver. The result is the context's error code.
   Without options, the registered standard sources and the defaults. */
void qv_program__compile_project(qv_program_compiler_context_t *ctx, const char *project_path);
void qv_program__compile_project_with(qv_program_compiler_context_t *ctx, const char *project_path,
                                      const qv_project_options_t *options);

/* Compiles the standard sources as library "std", stopping at the first
   module with an error. */
void qv_program__compile_sources(qv_program_compiler_context_t *ctx, const qv_program_source_t *sources,
                                 uint32_t count);

/* Reads one file and compiles it as one module named after the file;
   returns the module's index (also when the compilation failed). */
uint32_t qv_program__compile_file(qv_program_compiler_context_t *ctx, const char *path, bool is_project,
                                  uint32_t lib);

/* Compiles one NUL-terminated source text as one module. */
void qv_program__compile(qv_program_compiler_context_t *ctx, const char *text, const char *path,
                         const char *name, uint32_t name_len, bool is_project, uint32_t lib);

/* Compiles every .qvl file of a directory tree, in name order; `natives`
   is set when a compiled module declares natives. */
void qv_compiler__compile_dir(qv_program_compiler_context_t *ctx, const char *dir,
                              const qv_program_library_t *library, bool *natives);

/* Handles every library record of the context: included directories,
   built-in libraries through the compile hook, and libraries installed
   under the library root. */
void qv_compiler__resolve_libraries(qv_program_compiler_context_t *ctx, const char *project_dir, uint32_t length);
void qv_compiler__resolve_libraries_with(qv_program_compiler_context_t *ctx, const char *project_dir,
                                         uint32_t length, const qv_project_options_t *options);

/* The module name of a path: its base name up to the last "." of the base
   name. */
void qv_program__module_name(const char *path, const char **name, uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif
