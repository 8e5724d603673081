// The power network of the powerflow module: its buses, loads, lines and
// external grids, its load-flow results and the solver's work record, with
// the steps of the Newton-Raphson load flow that compute runs.
#ifndef QV_LIB_ALGEBRA_POWERFLOW_NETWORK_H
#define QV_LIB_ALGEBRA_POWERFLOW_NETWORK_H

#include <cstdint>
#include <initializer_list>

#include "qv/machine.h"
#include "qv/object.h"
#include "qv/tensor.h"

// The solver's work tensors, shaped from the network's counts (n buses, L
// lines, m = n - nbExtGrids PQ buses).
struct qv_power_network_work_t {
  qv_core_tensor_t *slackIds;  // i32 [nbExtGrids]
  qv_core_tensor_t *pqIds;     // i32 [m]
  qv_core_tensor_t *vInit;     // c128 [n]
  qv_core_tensor_t *yf;        // c128 [L, n]
  qv_core_tensor_t *yt;        // c128 [L, n]
  qv_core_tensor_t *jacobian;  // f64 [2m, 2m]
  qv_core_tensor_t *mismatch;  // f64 [2m]
  qv_core_tensor_t *solution;  // f64 [2m]
  qv_core_tensor_t *pivots;    // i64 [2m]
  qv_core_tensor_t *dSdVm;     // c128 [n, n]
  qv_core_tensor_t *dSdVa;     // c128 [n, n]
};

struct qv_power_network_t {
  qv_object_t header;
  int32_t nbBus;
  int32_t nbLines;
  int32_t nbExtGrids;
  int32_t extGridCount;
  double frequency;       // Hz
  double impedanceBase;   // MVA
  double vmSum;           // of the external grids' set-points
  qv_core_tensor_t *vnKv;        // f64 [n]: nominal voltage, kV
  qv_core_tensor_t *loads;       // f64 [n, 2]: P MW, Q Mvar
  qv_core_tensor_t *fromBus;     // i32 [L]
  qv_core_tensor_t *toBus;       // i32 [L]
  qv_core_tensor_t *lineParams;  // f64 [L, 5]: km, ohm/km, ohm/km, nF/km, kA
  qv_core_tensor_t *extGrids;    // f64 [n, 2]: set-point pu, slack flag
  double powerBase;       // MVA
  double tolerance;
  int32_t maxIterations;
  uint32_t computed;
  qv_core_tensor_t *ybus;         // c128 [n, n]
  qv_core_tensor_t *v;            // c128 [n]
  qv_core_tensor_t *vm;           // f64 [n]
  qv_core_tensor_t *va;           // f64 [n]
  qv_core_tensor_t *ibus;         // c128 [n]
  qv_core_tensor_t *lineResults;  // f64 [L, 14]
  qv_power_network_work_t *work;
};

// Columns of a line-results row, in the order of PowerLineResult's fields.
constexpr int kPowerLineResultColumns = 14;

// The largest number of bytes that the dense matrices of one network (bus
// admittances, the two power derivatives, the branch rows and the Jacobian)
// may take; configure refuses a network that would need more.
constexpr uint64_t kPowerNetworkDenseLimit = 512ull << 20;

namespace qv_powerflow {

// Empties the tensor and gives it a shape of `type`, storage zero-filled.
inline bool reshape(qv_core_tensor_t *t, std::initializer_list<int64_t> dims, uint8_t type, qv_machine_t *m) {
  qv_core_tensor__reset_internal(t);
  return qv_core_tensor__init_xd(t, (int64_t)dims.size(), dims.begin(), type, m);
}

}  // namespace qv_powerflow

// Bytes of the dense matrices of a network of n buses, L lines and m PQ buses.
uint64_t qv_powerflow__dense_bytes(int64_t n, int64_t L, int64_t m);

extern "C" {

// The work record: created with the network's tensors, reshaped by
// configure, released with the network. Create and configure return false
// with the machine's error set when a tensor cannot be shaped.
bool qv_powerflow__power_network_create_extra(qv_power_network_t *net, qv_machine_t *m);
bool qv_powerflow__power_network_configure_extra(qv_power_network_t *net, qv_machine_t *m);
void qv_powerflow__power_network_finalize_extra(qv_power_network_t *net, qv_machine_t *m);

// The load flow over the network's elements: writes ybus, v, vm, va, ibus
// and lineResults, or leaves an error on the machine.
void qv_powerflow__power_network_run_powerflow_o(qv_power_network_t *net, qv_machine_t *m);
// The power mismatch of the PQ buses at the current voltages; its largest
// magnitude.
double qv_powerflow__power_network_mismatch(qv_power_network_t *net, qv_machine_t *m);
// The line-results table at the current voltages.
void qv_powerflow__power_network_line_flows(qv_power_network_t *net, qv_machine_t *m);

}  // extern "C"

#endif
