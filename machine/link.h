/* Linking a program: the layout and hooks of plain types, the binders of the
   standard library and of the built-in libraries, the native libraries'
   shared objects, the modules' start hooks, and the program's names turned
   into String constants. A program is linked once, by one thread, after its
   ABI is up to date and before any machine runs it. */
#ifndef QV_MACHINE_LINK_H
#define QV_MACHINE_LINK_H

#include <stdbool.h>
#include <stdint.h>

#include "compiler/project.h"
#include "qv/binder.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif


/* Binds the built-in libraries other than std; false fails the link. */
typedef bool (*qv_program_link_hook)(qv_program_t *program);

/* Links the program. `lib_dir` is the directory holding the shared objects
   `<lib>.so` of the native libraries (may be null when no module needs
   one); `hook` binds the built-in libraries (may be null). False when the
   hook, a start hook or a native library failed; what was bound before
   stays bound. A shared object that cannot be loaded, or that does not
   export its link function, ends the process with status 1 after a message
   on standard error. */
bool qv_program__link(qv_program_t *program, const char *lib_dir, qv_program_link_hook hook);

/* Calls the stop hook of every module that has one, in module order. */
void qv_program__unlink(qv_program_t *program);

/* Loads the shared object of module `module`'s library from `lib_dir` and
   calls its `qv_lib_<lib>__link`. False when the name is not a plain file
   name, the path does not fit, there is no directory, or the link function
   is null. */
bool qv_program__link_library(qv_program_t *program, uint32_t module, const char *lib_dir);

/* The standard library: compiled from its embedded sources before the
   project's files, bound by the five binders (runtime, io, math, util, then
   core, all of them whatever each returns; true when all five were). */
void qv_lib_std__compile(qv_program_compiler_context_t *ctx);
bool qv_lib_std__link(qv_program_t *program);

/* The five modules as sources for the project compiler, in compile order,
   and their registration with it (once, at start-up, before a build). */
#define QV_LIB_STD_MODULES 5u
extern const qv_program_source_t qv_lib_std_sources[QV_LIB_STD_MODULES];
void qv_lib_std__register(void);

/* The binders of the standard library: false, with nothing changed, when
   the program has no such module. */
bool qv_core__link(qv_program_t *program);
bool qv_runtime__link(qv_program_t *program);
bool qv_io__link(qv_program_t *program);
bool qv_math__link(qv_program_t *program);
bool qv_util__link(qv_program_t *program);

/* Their tables. */
extern const qv_binder_module_t qv_core_binder;
extern const qv_binder_module_t qv_runtime_binder;
extern const qv_binder_module_t qv_io_binder;
extern const qv_binder_module_t qv_math_binder;
extern const qv_binder_module_t qv_util_binder;

/* The embedded declaration sources of the standard library (NUL-terminated),
   their module names and name lengths. */
extern const char qv_core_src[];
extern const char qv_core_name[];
extern const uint32_t qv_core_name_len;
extern const char qv_runtime_src[];
extern const char qv_runtime_name[];
extern const uint32_t qv_runtime_name_len;
extern const char qv_io_src[];
extern const char qv_io_name[];
extern const uint32_t qv_io_name_len;
extern const char qv_math_src[];
extern const char qv_math_name[];
extern const uint32_t qv_math_name_len;
extern const char qv_util_src[];
extern const char qv_util_name[];
extern const uint32_t qv_util_name_len;

#ifdef __cplusplus
}
#endif

#endif
