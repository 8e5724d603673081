// The compute module's binder: the ids of its 129 types, the hooks of
// ComputeEngine and ComputeState and their natives, by position in the
// order of compute.qvl, and the module's start and stop hooks.
#include <cstdlib>

#include "lib/algebra/algebra.h"
#include "machine/binder_tables.h"
#include "qv/algebra_types.h"

extern "C" {
#define QV_COMPUTE_TYPE_ID_DEFINE(name) uint32_t qv_compute_##name = 0;
QV_COMPUTE_TYPES(QV_COMPUTE_TYPE_ID_DEFINE)
#undef QV_COMPUTE_TYPE_ID_DEFINE
}

#define QV_T_ComputeEngine(N, O)                                                                         \
  N(compute, ComputeEngine, new) N(compute, ComputeEngine, configure) N(compute, ComputeEngine, compile)  \
  N(compute, ComputeEngine, compileUsing) N(compute, ComputeEngine, memorySize)                          \
  N(compute, ComputeEngine, setSeed) N(compute, ComputeEngine, getSeed) N(compute, ComputeEngine, getVar) \
  N(compute, ComputeEngine, getGrad) N(compute, ComputeEngine, resize) N(compute, ComputeEngine, initialize) \
  N(compute, ComputeEngine, forward) N(compute, ComputeEngine, derive) N(compute, ComputeEngine, backward) \
  N(compute, ComputeEngine, optimize) N(compute, ComputeEngine, endEpoch)                                \
  N(compute, ComputeEngine, getCounters) N(compute, ComputeEngine, saveState)                            \
  N(compute, ComputeEngine, saveStateString) N(compute, ComputeEngine, loadState)                        \
  N(compute, ComputeEngine, loadStateString)
#define QV_T_ComputeState(N, O) N(compute, ComputeState, toString)

QV_T_ComputeEngine(QV_BIND_DECLARE, QV_BIND_SKIP)
QV_T_ComputeState(QV_BIND_DECLARE, QV_BIND_SKIP)
QV_BIND_DECLARE_HOOKS(compute, ComputeEngine)
QV_BIND_DECLARE_HOOKS(compute, ComputeState)

namespace {

const qv_binder_native_t ComputeEngine_natives[] = {QV_T_ComputeEngine(QV_BIND_NATIVE, QV_BIND_OTHER)};
const qv_binder_native_t ComputeState_natives[] = {QV_T_ComputeState(QV_BIND_NATIVE, QV_BIND_OTHER)};
static_assert(QV_BIND_COUNT(ComputeEngine_natives) == 21, "ComputeEngine binds 21 natives");
static_assert(QV_BIND_COUNT(ComputeState_natives) == 1, "ComputeState binds 1 native");

// The type table is made in code at the first use of the module's binder:
// as a constant, its 129 entries were 11 KB of addresses that the loader
// relocated, page by page, at every start of the executable, whether or not
// a program uses the module. Every type is plain except the last two, the
// native ones.
qv_binder_type_t compute_types[QV_COMPUTE_TYPE_COUNT];

#define QV_COMPUTE_COUNT_ONE(name) +1
static_assert(0 QV_COMPUTE_PLAIN_TYPES(QV_COMPUTE_COUNT_ONE) + 2 == QV_COMPUTE_TYPE_COUNT,
              "compute publishes 129 type ids");
#undef QV_COMPUTE_COUNT_ONE

// A plain type's entry. Not inlined: each call passes the addresses as
// arguments, where an inlined aggregate would become a relocated constant.
[[gnu::noinline]] void plain(qv_binder_type_t *e, const char *name, uint32_t *id) {
  *e = qv_binder_type_t{};
  e->name = name;
  e->id = id;
  e->hooks = QV_BINDER_HOOKS_NONE;
}

bool fill_types() {
  qv_binder_type_t *e = compute_types;
#define QV_COMPUTE_ENTRY(name) plain(e++, #name, &qv_compute_##name);
  QV_COMPUTE_PLAIN_TYPES(QV_COMPUTE_ENTRY)
#undef QV_COMPUTE_ENTRY
  *e++ = QV_BIND_TYPE_HOOKED(compute, ComputeEngine, ComputeEngine_natives);
  *e++ = QV_BIND_TYPE_HOOKED(compute, ComputeState, ComputeState_natives);
  return e == compute_types + QV_COMPUTE_TYPE_COUNT;
}

const qv_binder_module_t compute_binder = {
    "compute", compute_types, QV_COMPUTE_TYPE_COUNT, nullptr, 0, qv_compute__start, qv_compute__stop,
};

}  // namespace

extern "C" {

const qv_binder_module_t *qv_compute__binder(void) {
  static const bool filled = fill_types();
  if (!filled) abort();
  return &compute_binder;
}

bool qv_compute__link(qv_program_t *program) { return qv_binder__bind(program, qv_compute__binder()); }

}  // extern "C"
