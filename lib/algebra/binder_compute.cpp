// The compute module's binder: the ids of its 129 types, the hooks of
// ComputeEngine and ComputeState and their natives, by position in the
// order of compute.qvl, and the module's start and stop hooks.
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

// Every type is plain except the last two, the native ones.
#define QV_COMPUTE_ENTRY(name) QV_BIND_TYPE_PLAIN(compute, name),
const qv_binder_type_t compute_types[] = {
    QV_COMPUTE_PLAIN_TYPES(QV_COMPUTE_ENTRY)
    QV_BIND_TYPE_HOOKED(compute, ComputeEngine, ComputeEngine_natives),
    QV_BIND_TYPE_HOOKED(compute, ComputeState, ComputeState_natives),
};
#undef QV_COMPUTE_ENTRY

static_assert(QV_BIND_COUNT(compute_types) == QV_COMPUTE_TYPE_COUNT, "compute publishes 129 type ids");

}  // namespace

extern "C" {

const qv_binder_module_t qv_compute_binder = {
    "compute", compute_types, QV_BIND_COUNT(compute_types), nullptr, 0, qv_compute__start, qv_compute__stop,
};

bool qv_compute__link(qv_program_t *program) { return qv_binder__bind(program, &qv_compute_binder); }

}  // extern "C"
