// The "patterns" library: written in the language, compiled from its two
// embedded sources when a project declares it. Its binder publishes the
// type ids of pattern_detectors and binds its native module functions:
// the Euclidean and SAX engines' whole-series scoring (euclidean_scores.cpp,
// sax_scores.cpp) and the ranking of scores (score_ranking.cpp);
// chocolate is only marked loaded. No hook is bound.
#include "compiler/project.h"
#include "lib/algebra/algebra.h"
#include "machine/binder_tables.h"
#include "qv/algebra_types.h"

extern "C" {
#define QV_PATTERN_DETECTORS_TYPE_ID_DEFINE(name) uint32_t qv_pattern_detectors_##name = 0;
QV_PATTERN_DETECTORS_TYPES(QV_PATTERN_DETECTORS_TYPE_ID_DEFINE)
#undef QV_PATTERN_DETECTORS_TYPE_ID_DEFINE
}

QV_BIND_DECLARE_FN(pattern_detectors, euclidean_scores)
QV_BIND_DECLARE_FN(pattern_detectors, rank_scores)
QV_BIND_DECLARE_FN(pattern_detectors, sax_scores)

namespace {

#define QV_PATTERN_DETECTORS_ENTRY(name) QV_BIND_TYPE_PLAIN(pattern_detectors, name),
const qv_binder_type_t pattern_detectors_types[] = {QV_PATTERN_DETECTORS_TYPES(QV_PATTERN_DETECTORS_ENTRY)};
#undef QV_PATTERN_DETECTORS_ENTRY

static_assert(QV_BIND_COUNT(pattern_detectors_types) == QV_PATTERN_DETECTORS_TYPE_COUNT,
              "pattern_detectors publishes 18 type ids");

// The module functions of pattern_detectors, in declaration order: the
// natives come first.
const qv_binder_native_t pattern_detectors_functions[] = {
    QV_BIND_FN(pattern_detectors, euclidean_scores) QV_BIND_FN(pattern_detectors, sax_scores)
        QV_BIND_FN(pattern_detectors, rank_scores)};

const qv_program_source_t kModules[] = {
    QV_PROGRAM_EMBEDDED_SOURCE(pattern_detectors),
    QV_PROGRAM_EMBEDDED_SOURCE(chocolate),
};

}  // namespace

extern "C" {

const qv_binder_module_t qv_pattern_detectors_binder = {
    "pattern_detectors", pattern_detectors_types, QV_PATTERN_DETECTORS_TYPE_COUNT, pattern_detectors_functions,
    QV_BIND_COUNT(pattern_detectors_functions), nullptr, nullptr,
};

bool qv_pattern_detectors__link(qv_program_t *program) {
  return qv_binder__bind(program, &qv_pattern_detectors_binder);
}

bool qv_chocolate__link(qv_program_t *program) {
  const uint32_t id = qv_binder__module(program, "chocolate");
  if (id == 0) return false;
  program->modules.table.data[id].is_loaded = 1;
  return true;
}

void qv_lib_patterns__compile(qv_program_compiler_context_t *ctx) {
  const uint32_t lib = qv_program__encode_symbol(ctx->program, "patterns", 8);
  for (const qv_program_source_t &m : kModules) {
    qv_program__compile(ctx, m.text, m.path, m.name, m.name_len, false, lib);
    if (ctx->error_code != QV_CERR_NONE) return;
  }
}

bool qv_lib_patterns__link(qv_program_t *program) {
  const bool bound = qv_pattern_detectors__link(program);
  return qv_chocolate__link(program) && bound;
}

}  // extern "C"
