// The built-in libraries "algebra" and "patterns": their embedded module
// sources, compile and link functions, binders and lifecycle hooks, and the
// two hooks through which the command line compiles and binds them.
#ifndef QV_LIB_ALGEBRA_ALGEBRA_H
#define QV_LIB_ALGEBRA_ALGEBRA_H

#include <stdbool.h>
#include <stdint.h>

#include "compiler/context.h"
#include "qv/binder.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

// The hooks handed to the command line. The compile hook compiles a
// built-in library declared without a version and returns true when the
// name is one ("algebra", "patterns"; a failed compilation leaves its error
// in the context); false for any other name. The link hook binds both
// libraries and always returns true.
bool qv_external__compile_ext(qv_program_compiler_context_t *ctx, const uint8_t *name, uint32_t length,
                              uint32_t version);
bool qv_external__link_ext(qv_program_t *program);

// "algebra": compiles its seven modules in order, stopping at the first
// error; binds them in the same order, all of them whatever each returns
// (true when all seven were bound).
void qv_lib_algebra__compile(qv_program_compiler_context_t *ctx);
bool qv_lib_algebra__link(qv_program_t *program);

// "patterns": compiles pattern_detectors, then chocolate when the first
// left no error; binds pattern_detectors and marks chocolate loaded (true
// when both modules exist and pattern_detectors was bound).
void qv_lib_patterns__compile(qv_program_compiler_context_t *ctx);
bool qv_lib_patterns__link(qv_program_t *program);

// Binders: false, with nothing changed, when the program lacks the module.
bool qv_compute__link(qv_program_t *program);
bool qv_climate__link(qv_program_t *program);
bool qv_nn_layers_names__link(qv_program_t *program);
bool qv_nn__link(qv_program_t *program);
bool qv_kmeans__link(qv_program_t *program);
bool qv_ml__link(qv_program_t *program);
bool qv_powerflow__link(qv_program_t *program);
bool qv_pattern_detectors__link(qv_program_t *program);
bool qv_chocolate__link(qv_program_t *program);

// The names of the modules the two libraries bind (their binders and
// chocolate's link): a program with none of them is not given to the
// libraries' link functions.
extern const char *const qv_external_modules[];
extern const uint32_t qv_external_module_count;

// Their tables. compute's is made at the first call (it is not a constant of
// the executable).
const qv_binder_module_t *qv_compute__binder(void);
extern const qv_binder_module_t qv_climate_binder;
extern const qv_binder_module_t qv_nn_layers_names_binder;
extern const qv_binder_module_t qv_nn_binder;
extern const qv_binder_module_t qv_kmeans_binder;
extern const qv_binder_module_t qv_ml_binder;
extern const qv_binder_module_t qv_powerflow_binder;
extern const qv_binder_module_t qv_pattern_detectors_binder;

// Lifecycle hooks of the algebra modules. compute's start hook fills the
// compute operation table; all the others do nothing. All return true.
bool qv_compute__start(qv_program_module_t *module);
bool qv_compute__stop(qv_program_module_t *module);
bool qv_climate__start(qv_program_module_t *module);
bool qv_climate__stop(qv_program_module_t *module);
bool qv_nn_layers_names__start(qv_program_module_t *module);
bool qv_nn_layers_names__stop(qv_program_module_t *module);
bool qv_nn__start(qv_program_module_t *module);
bool qv_nn__stop(qv_program_module_t *module);
bool qv_kmeans__start(qv_program_module_t *module);
bool qv_kmeans__stop(qv_program_module_t *module);
bool qv_ml__start(qv_program_module_t *module);
bool qv_ml__stop(qv_program_module_t *module);
bool qv_powerflow__start(qv_program_module_t *module);
bool qv_powerflow__stop(qv_program_module_t *module);

// The embedded declaration sources (NUL-terminated), module names and
// name lengths.
#define QV_ALGEBRA_SOURCE_DECLARE(m) \
  extern const char qv_##m##_src[];   \
  extern const char qv_##m##_name[];  \
  extern const uint32_t qv_##m##_name_len;
QV_ALGEBRA_SOURCE_DECLARE(compute)
QV_ALGEBRA_SOURCE_DECLARE(climate)
QV_ALGEBRA_SOURCE_DECLARE(nn_layers_names)
QV_ALGEBRA_SOURCE_DECLARE(nn)
QV_ALGEBRA_SOURCE_DECLARE(kmeans)
QV_ALGEBRA_SOURCE_DECLARE(ml)
QV_ALGEBRA_SOURCE_DECLARE(powerflow)
QV_ALGEBRA_SOURCE_DECLARE(pattern_detectors)
QV_ALGEBRA_SOURCE_DECLARE(chocolate)
#undef QV_ALGEBRA_SOURCE_DECLARE

#ifdef __cplusplus
}
#endif

#endif
