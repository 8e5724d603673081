// The powerflow module's binder: the ids of its three types, the hooks of
// PowerNetwork (never stored) and its natives, by position in the order of
// powerflow.qvl, and the module's start and stop hooks.
#include "lib/algebra/algebra.h"
#include "machine/binder_tables.h"
#include "qv/algebra_types.h"

extern "C" {
#define QV_POWERFLOW_TYPE_ID_DEFINE(name) uint32_t qv_powerflow_##name = 0;
QV_POWERFLOW_TYPES(QV_POWERFLOW_TYPE_ID_DEFINE)
#undef QV_POWERFLOW_TYPE_ID_DEFINE
}

// Positions count from 0: new is 0, compute is 11 and getCheckSum is 14. There is no O row, since
// each method listed has a native.
#define QV_T_PowerNetwork(N, O)                                                                          \
  N(powerflow, PowerNetwork, new) N(powerflow, PowerNetwork, setTolerance)                              \
  N(powerflow, PowerNetwork, setMaxIterations) N(powerflow, PowerNetwork, configure)                    \
  N(powerflow, PowerNetwork, nbBus) N(powerflow, PowerNetwork, nbLines) N(powerflow, PowerNetwork, nbExtGrids) \
  N(powerflow, PowerNetwork, createBus) N(powerflow, PowerNetwork, createLoad)                          \
  N(powerflow, PowerNetwork, createLine) N(powerflow, PowerNetwork, createExtGrid)                      \
  N(powerflow, PowerNetwork, compute) N(powerflow, PowerNetwork, getBusResult)                          \
  N(powerflow, PowerNetwork, getLineResult) N(powerflow, PowerNetwork, getCheckSum)

// The first expansion of the list declares the natives, which has to come before the table below
// that refers to them.
QV_T_PowerNetwork(QV_BIND_DECLARE, QV_BIND_SKIP)
QV_BIND_DECLARE_OWN3(powerflow, PowerNetwork)

namespace {

const qv_binder_native_t PowerNetwork_natives[] = {QV_T_PowerNetwork(QV_BIND_NATIVE, QV_BIND_OTHER)};
// This catches a dropped or extra row but not an exchange: with createLoad and createLine swapped
// the count is still 15, and each call would reach the other's native.
static_assert(QV_BIND_COUNT(PowerNetwork_natives) == 15, "PowerNetwork binds 15 natives");

// The two result types have neither natives nor hooks. PowerNetwork takes the unserializable form,
// which goes with the smaller hook set declared above; the hooked form used in the ml binder
// relies on a different hook declaration.
const qv_binder_type_t powerflow_types[] = {
    QV_BIND_TYPE_PLAIN(powerflow, PowerBusResult),
    QV_BIND_TYPE_PLAIN(powerflow, PowerLineResult),
    QV_BIND_TYPE_UNSERIALIZABLE(powerflow, PowerNetwork, PowerNetwork_natives),
};

static_assert(QV_BIND_COUNT(powerflow_types) == QV_POWERFLOW_TYPE_COUNT, "powerflow publishes 3 type ids");

}  // namespace

extern "C" {

const qv_binder_module_t qv_powerflow_binder = {
    "powerflow", powerflow_types, QV_BIND_COUNT(powerflow_types), nullptr, 0, qv_powerflow__start,
    qv_powerflow__stop,
};

// The table is a constant, so it can be passed directly, whereas compute's has to be filled at its
// first use.
bool qv_powerflow__link(qv_program_t *program) { return qv_binder__bind(program, &qv_powerflow_binder); }

}  // extern "C"
