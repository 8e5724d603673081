// PowerNetwork: the natives that build a network of buses, loads, lines and
// external grids, run its load flow and read the results, and the type's
// create, finalize and to_json hooks. The network is never stored.
#include "lib/algebra/powerflow_network.h"

#include <cstddef>
#include <cstring>

#include "lib/core/native.h"
#include "qv/algebra_types.h"
#include "qv/array.h"
#include "qv/memory.h"

namespace {

using qv_powerflow::reshape;

// new sets all of these. configure resets only the frequency and the two bases, so a tolerance or
// iteration limit set earlier survives it.
constexpr double kFrequency = 50.0;
constexpr double kBase = 1.0;
constexpr double kTolerance = 1e-8;
constexpr int32_t kMaxIterations = 10;

qv_power_network_t *self(qv_machine_t *m) {
  return reinterpret_cast<qv_power_network_t *>(
      qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_powerflow_PowerNetwork));
}

// The receiver when it was made by new (it then holds its tensors); else
// the call fails.
qv_power_network_t *network(qv_machine_t *m) {
  // A network made by the create hook alone has null tensors and no work area. Stopping it here
  // lets the natives use their tensors without further null checks.
  qv_power_network_t *net = self(m);
  if (net == nullptr || net->vnKv == nullptr || net->work == nullptr) {
    qv_native__fail(m, QV_ERROR_WRONG_STATE, "PowerNetwork: create the network with PowerNetwork::new()");
    return nullptr;
  }
  return net;
}

// Clearing `computed` makes the result getters refuse to answer until compute has run again, so
// results of the old elements are not read as current.
void changed(qv_power_network_t *net) {
  net->computed = 0;
  qv_object__declare_dirty(&net->header);
}

// Hands out six neighbouring pointer fields as an array, so that new and finalize can loop over
// them. The assertion stops the build if a field is added or removed between vnKv and extGrids.
qv_core_tensor_t **element_tensors(qv_power_network_t *net, size_t *count) {
  static_assert(offsetof(qv_power_network_t, extGrids) - offsetof(qv_power_network_t, vnKv) ==
                    5 * sizeof(qv_core_tensor_t *),
                "six element tensors in a row");
  *count = 6;
  return &net->vnKv;
}

// The same view for the result fields, from ybus to lineResults.
qv_core_tensor_t **result_tensors(qv_power_network_t *net, size_t *count) {
  static_assert(offsetof(qv_power_network_t, lineResults) - offsetof(qv_power_network_t, ybus) ==
                    5 * sizeof(qv_core_tensor_t *),
                "six result tensors in a row");
  *count = 6;
  return &net->ybus;
}

// Takes the field by reference so that the network's own pointer becomes null. A null tensor is
// skipped, which lets finalize run on a network that was only partly built.
void release(qv_core_tensor_t *&t, qv_machine_t *m) {
  if (t != nullptr) qv_object__un_mark(&t->header, m);
  t = nullptr;
}

}  // namespace

// Counts three n by n and two L by n matrices at 16 bytes an element, and one 2m by 2m matrix at
// 8. For n = 100, L = 150 and m = 99 that is 480000 + 480000 + 313632 = 1273632 bytes.
uint64_t qv_powerflow__dense_bytes(int64_t n, int64_t L, int64_t m) {
  const uint64_t un = (uint64_t)n, ul = (uint64_t)L, um = (uint64_t)m;
  return 3 * 16 * un * un + 2 * 16 * ul * un + 8 * (2 * um) * (2 * um);
}

extern "C" {

// ---- type hooks ----

qv_object_t *qv_powerflow_PowerNetwork__create(void) {
  // The zeroed block leaves every tensor pointer null; only new fills them in.
  qv_power_network_t *net = static_cast<qv_power_network_t *>(qv_calloc_tls(sizeof(qv_power_network_t)));
  if (net == nullptr) return nullptr;
  net->header.refcount = 1;
  net->header.type = qv_powerflow_PowerNetwork;
  return &net->header;
}

void qv_powerflow_PowerNetwork__finalize(qv_object_t *obj, qv_machine_t *m) {
  qv_power_network_t *net = reinterpret_cast<qv_power_network_t *>(obj);
  // Runs first, while the network still has its tensors attached.
  qv_powerflow__power_network_finalize_extra(net, m);
  size_t count = 0;
  qv_core_tensor_t **elements = element_tensors(net, &count);
  for (size_t i = 0; i < count; i++) release(elements[i], m);
  qv_core_tensor_t **results = result_tensors(net, &count);
  for (size_t i = 0; i < count; i++) release(results[i], m);
  qv_free_tls(net, sizeof(qv_power_network_t));
}

void qv_powerflow_PowerNetwork__to_json(const qv_object_t *, qv_buffer_t *, const qv_program_t *) {}

// ---- natives ----

void qv_powerflow_PowerNetwork__new(qv_machine_t *m) {
  qv_power_network_t *net = reinterpret_cast<qv_power_network_t *>(qv_powerflow_PowerNetwork__create());
  if (net == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "PowerNetwork::new: out of memory");
    return;
  }
  net->frequency = kFrequency;
  net->impedanceBase = kBase;
  net->powerBase = kBase;
  net->tolerance = kTolerance;
  net->maxIterations = kMaxIterations;
  bool ok = true;
  size_t count = 0;
  qv_core_tensor_t **elements = element_tensors(net, &count);
  // The first failure stops further creation through the short circuit. The remaining pointers
  // keep the null from the zeroed block, so finalize can tell which tensors exist.
  for (size_t i = 0; i < count; i++) ok = ok && (elements[i] = reinterpret_cast<qv_core_tensor_t *>(qv_core_Tensor__create())) != nullptr;
  qv_core_tensor_t **results = result_tensors(net, &count);
  for (size_t i = 0; i < count; i++) ok = ok && (results[i] = reinterpret_cast<qv_core_tensor_t *>(qv_core_Tensor__create())) != nullptr;
  if (!ok || !qv_powerflow__power_network_create_extra(net, m)) {
    // finalize copes with whatever part was built. The out of memory message is added only when no
    // error is set yet, so a more exact one from the step before is kept.
    qv_powerflow_PowerNetwork__finalize(&net->header, m);
    if (m->error_code == 0) qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "PowerNetwork::new: out of memory");
    return;
  }
  qv_native__result_new(m, &net->header);
}

void qv_powerflow_PowerNetwork__setTolerance(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  const double tolerance = qv_native__arg_f64(m, 0);
  // Negating the whole condition refuses a NaN as well. 0 is excluded and 0.1 is allowed.
  if (!(tolerance > 0 && tolerance <= 0.1)) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Tolerance should be between 0 and 0.1");
    return;
  }
  net->tolerance = tolerance;
  qv_object__declare_dirty(&net->header);
}

void qv_powerflow_PowerNetwork__setMaxIterations(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  const int64_t iterations = qv_native__arg_i64(m, 0);
  // The range is checked on the 64-bit value, before the cast to int32_t could turn a large number
  // into a small valid one.
  if (iterations < 1 || iterations > 1000) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Iteration should be between 1 and 1000");
    return;
  }
  net->maxIterations = (int32_t)iterations;
  qv_object__declare_dirty(&net->header);
}

// Sets the dimensions and gives each tensor the shape that goes with them, so it has to come
// before the calls that create buses, loads, lines and grids.
void qv_powerflow_PowerNetwork__configure(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  const int64_t n = qv_native__arg_i64(m, 0);
  const int64_t lines = qv_native__arg_i64(m, 1);
  const int64_t grids = qv_native__arg_i64(m, 2);
  // Refusing more grids than buses keeps n - grids from going negative below. The INT32_MAX limits
  // are there because the counts are stored as int32_t and the line ends in i32 tensors.
  if (n < 0 || lines < 0 || grids < 0 || grids > n || n > INT32_MAX || lines > INT32_MAX) {
    qv_native__fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
    return;
  }
  // The solver's matrices are dense: their size grows with the square of
  // the bus count, so it is bounded before anything is allocated.
  const uint64_t dense = qv_powerflow__dense_bytes(n, lines, n - grids);
  if (dense > kPowerNetworkDenseLimit) {
    // fail starts the message and the calls after it append to it, so their order is the order of
    // the text.
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "PowerNetwork.configure: a network of ");
    qv_native__msg_int(m, n);
    qv_native__msg(m, " buses and ");
    qv_native__msg_int(m, lines);
    qv_native__msg(m, " lines needs ");
    qv_native__msg_int(m, (int64_t)dense);
    qv_native__msg(m, " bytes of dense matrices, over the limit of ");
    qv_native__msg_int(m, (int64_t)kPowerNetworkDenseLimit);
    return;
  }
  net->nbBus = (int32_t)n;
  net->nbLines = (int32_t)lines;
  net->nbExtGrids = (int32_t)grids;
  net->frequency = kFrequency;
  net->impedanceBase = kBase;
  net->powerBase = kBase;
  // Cleared before the reshaping, so that even if a reshape fails, results from the earlier
  // configuration can no longer be read.
  net->vmSum = 0;
  net->extGridCount = 0;
  net->computed = 0;
  // The chain stops at the first reshape that fails. extGrids has one row per bus, not per grid,
  // because createExtGrid addresses it by bus number.
  const bool ok = reshape(net->vnKv, {n}, QV_TENSOR_F64, m) && reshape(net->loads, {n, 2}, QV_TENSOR_F64, m) &&
                  reshape(net->fromBus, {lines}, QV_TENSOR_I32, m) &&
                  reshape(net->toBus, {lines}, QV_TENSOR_I32, m) &&
                  reshape(net->lineParams, {lines, 5}, QV_TENSOR_F64, m) &&
                  reshape(net->extGrids, {n, 2}, QV_TENSOR_F64, m) &&
                  reshape(net->ybus, {n, n}, QV_TENSOR_C128, m) && reshape(net->v, {n}, QV_TENSOR_C128, m) &&
                  reshape(net->vm, {n}, QV_TENSOR_F64, m) && reshape(net->va, {n}, QV_TENSOR_F64, m) &&
                  reshape(net->ibus, {n}, QV_TENSOR_C128, m) &&
                  reshape(net->lineResults, {lines, kPowerLineResultColumns}, QV_TENSOR_F64, m);
  // The solver's own storage is set up only once every tensor has its new shape.
  if (ok) qv_powerflow__power_network_configure_extra(net, m);
  qv_object__declare_dirty(&net->header);
}

void qv_powerflow_PowerNetwork__nbBus(qv_machine_t *m) {
  // When network returns null it has already reported the failure, so there is nothing left to do.
  if (qv_power_network_t *net = network(m)) qv_native__result_int(m, net->nbBus);
}
void qv_powerflow_PowerNetwork__nbLines(qv_machine_t *m) {
  if (qv_power_network_t *net = network(m)) qv_native__result_int(m, net->nbLines);
}
void qv_powerflow_PowerNetwork__nbExtGrids(qv_machine_t *m) {
  if (qv_power_network_t *net = network(m)) qv_native__result_int(m, net->nbExtGrids);
}

void qv_powerflow_PowerNetwork__createBus(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  // Sets the value, so creating the same bus again replaces it, whereas loads add up.
  qv_core_tensor__set_1d_f64(net->vnKv, qv_native__arg_i64(m, 0), qv_native__arg_f64(m, 1), m);
  changed(net);
}

void qv_powerflow_PowerNetwork__createLoad(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  const int64_t bus = qv_native__arg_i64(m, 0);
  // Loads on one bus accumulate: (10, 2) followed by (5, 1) on the same bus adds 15 to column 0
  // and 3 to column 1.
  qv_core_tensor__add_2d_f64(net->loads, bus, 0, qv_native__arg_f64(m, 1), m);
  if (m->error_code == 0) qv_core_tensor__add_2d_f64(net->loads, bus, 1, qv_native__arg_f64(m, 2), m);
  // Runs even if the second write failed, because the first column may already have changed.
  changed(net);
}

void qv_powerflow_PowerNetwork__createLine(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  const int64_t line = qv_native__arg_i64(m, 0);
  const int64_t from = qv_native__arg_i64(m, 1);
  const int64_t to = qv_native__arg_i64(m, 2);
  // Tested before the ends are written, so a tensor of the wrong type leaves the line untouched.
  if (net->lineParams->descriptor.type != QV_TENSOR_F64) {
    qv_native__fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
    return;
  }
  // An end at or past the bus count is left as it was; a negative one is
  // kept and refused by the next load flow.
  if (from < net->nbBus) qv_core_tensor__set_1d_i32(net->fromBus, line, (int32_t)(from < INT32_MIN ? INT32_MIN : from), m);
  if (to < net->nbBus && m->error_code == 0)
    qv_core_tensor__set_1d_i32(net->toBus, line, (int32_t)(to < INT32_MIN ? INT32_MIN : to), m);
  // Arguments 3 to 7 go to columns 0 to 4 of the line's row. The loop ends at the first error,
  // including one left by the writes above.
  for (int64_t k = 0; k < 5 && m->error_code == 0; k++)
    qv_core_tensor__set_2d_f64(net->lineParams, line, k, qv_native__arg_f64(m, 3 + (uint32_t)k), m);
  changed(net);
}

void qv_powerflow_PowerNetwork__createExtGrid(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  const int64_t bus = qv_native__arg_i64(m, 0);
  const double vm = qv_native__arg_f64(m, 1);
  qv_core_tensor__set_2d_f64(net->extGrids, bus, 0, vm, m);
  // Leaving here keeps the grid count and the voltage sum unchanged when the first write is
  // refused.
  if (m->error_code != 0) return;
  qv_core_tensor__set_2d_f64(net->extGrids, bus, 1, 1.0, m);
  net->extGridCount++;
  net->vmSum += vm;
  changed(net);
}

void qv_powerflow_PowerNetwork__compute(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  // A network already computed returns at once, so calling compute again without a change costs
  // nothing.
  if (net == nullptr || net->computed != 0) return;
  qv_powerflow__power_network_run_powerflow_o(net, m);
  net->computed = 1;
  qv_object__declare_dirty(&net->header);
}

void qv_powerflow_PowerNetwork__getBusResult(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  if (net->computed == 0) {
    m->error_code = QV_ERROR_UNSUPPORTED_OPERATION;
    return;
  }
  const int64_t bus = qv_native__arg_i64(m, 0);
  // The four reads share one error check. If any of them fails, the values are dropped before a
  // result object is created.
  const double vm = qv_core_tensor__get_1d_f64(net->vm, bus, m);
  const double va = qv_core_tensor__get_1d_f64(net->va, bus, m);
  const qv_c128_t v = qv_core_tensor__get_1d_c128(net->v, bus, m);
  const qv_c128_t i = qv_core_tensor__get_1d_c128(net->ibus, bus, m);
  if (m->error_code != 0) return;
  qv_object_t *result = qv_object__create_by_type_id(m->program, qv_powerflow_PowerBusResult);
  if (result == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "PowerNetwork.getBusResult: out of memory");
    return;
  }
  const double fields[] = {vm, va, v.re, v.im, i.re, i.im};
  // Values are stored by position, so the order of the array must match the field order of
  // PowerBusResult. Each double goes in as its raw bits, with the float tag telling how to read
  // them.
  for (uint32_t k = 0; k < 6; k++) qv_object__set_at(result, k, qv_native__bits_of(fields[k]), QV_FLOAT, m);
  qv_native__result_new(m, result);
}

void qv_powerflow_PowerNetwork__getLineResult(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  if (net->computed == 0) {
    m->error_code = QV_ERROR_UNSUPPORTED_OPERATION;
    return;
  }
  const int64_t line = qv_native__arg_i64(m, 0);
  double fields[kPowerLineResultColumns];
  // All columns are read before the object is created, so a bad line number leaves nothing to
  // release.
  for (int64_t k = 0; k < kPowerLineResultColumns; k++) fields[k] = qv_core_tensor__get_2d_f64(net->lineResults, line, k, m);
  if (m->error_code != 0) return;
  qv_object_t *result = qv_object__create_by_type_id(m->program, qv_powerflow_PowerLineResult);
  if (result == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "PowerNetwork.getLineResult: out of memory");
    return;
  }
  // Column k becomes field k, which ties the column order of lineResults to the field order of
  // PowerLineResult.
  for (uint32_t k = 0; k < kPowerLineResultColumns; k++)
    qv_object__set_at(result, k, qv_native__bits_of(fields[k]), QV_FLOAT, m);
  qv_native__result_new(m, result);
}

// Adds up each result column over all lines and returns the sums in column order. Two lines
// holding 1.5 and -0.5 in a column give 1.0 for it; a network without lines gives zeros.
void qv_powerflow_PowerNetwork__getCheckSum(qv_machine_t *m) {
  qv_power_network_t *net = network(m);
  if (net == nullptr) return;
  if (net->computed == 0) {
    m->error_code = QV_ERROR_UNSUPPORTED_OPERATION;
    return;
  }
  double sums[kPowerLineResultColumns];
  for (int64_t k = 0; k < kPowerLineResultColumns; k++) {
    sums[k] = 0.0;
    for (int64_t l = 0; l < net->nbLines; l++) sums[k] += qv_core_tensor__get_2d_f64(net->lineResults, l, k, m);
  }
  // One check after both loops is enough, since the sums are not used before it.
  if (m->error_code != 0) return;
  qv_object_t *array = qv_object__create_by_type_id(m->program, qv_core_Array);
  if (array == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "PowerNetwork.getCheckSum: out of memory");
    return;
  }
  for (double s : sums) qv_core_array__add_slot(array, qv_native__bits_of(s), QV_FLOAT, m);
  qv_native__result_new(m, array);
}

}  // extern "C"
