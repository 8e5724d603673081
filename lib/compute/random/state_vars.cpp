// Internal state variables of operations: the shape an operation declares
// for one of its variables, defined at the first declaration and checked at
// the next ones.
#include <cstdint>

#include "qv/compute_random.h"

namespace {

// Records the shape and type of a state variable, or compares a new declaration with the recorded
// one. The entry points for 1 to 6 dimensions pack their arguments into an array and pass it to
// init_var. There the dimensions are validated first, and value_offset then decides between
// writing the descriptor and checking it. The size limit also keeps each dimension and the product
// within the descriptor's 32-bit fields.
constexpr int64_t kMaxStateSize = 0x7ffffff;
const char *const kOverflow = "weights will overflow, please reduce size";
const char *const kMismatch = "One of internal state has incorrect dimensions";

// Returns false after reporting an error, and in that case the descriptor is unchanged, since all
// dimensions are validated before the first write.
bool init_var(qv_compute_var_t *var, int n, const int64_t *dims, uint8_t type, qv_machine_t *m) {
  // The element count leaves out the batch dimensions (0); a factor is
  // checked before it multiplies, so the product cannot wrap around.
  int64_t size = 1;
  // For dims {0, 20, 30} the size is 600, the count for one batch entry.
  for (int k = 0; k < n; k++) {
    if (dims[k] < 0) {
      qv_machine__error(m, QV_ERROR_WRONG_STATE, kMismatch);
      return false;
    }
    if (dims[k] == 0) continue;
    // Both factors are at most 2^27 - 1 here, so their product stays below 2^54 and fits in 64
    // bits.
    if (dims[k] > kMaxStateSize || size * dims[k] > kMaxStateSize) {
      qv_machine__error(m, QV_ERROR_WRONG_STATE, kOverflow);
      return false;
    }
    size *= dims[k];
  }
  qv_core_tensor_descriptor_t *d = &var->desc;
  // An offset of -1 means the variable is still open to definition. This function does not change
  // the offset, so declarations keep rewriting the descriptor until the offset is set elsewhere.
  if (var->value_offset == -1) {
    d->type = type;
    d->nb_dim = (int8_t)n;
    for (int k = 0; k < n; k++) {
      d->shape[k] = (int32_t)dims[k];
      // With several zero dimensions the last one is recorded; with none, batchDim keeps its
      // value.
      if (dims[k] == 0) d->batchDim = (int8_t)k;
    }
    d->size = (int32_t)size;
    return true;
  }
  bool same = d->type == type && d->nb_dim == n && d->size == size;
  // A batch dimension is stored as 0 and must be declared as 0 again to match.
  for (int k = 0; same && k < n; k++) same = d->shape[k] == dims[k];
  if (!same) qv_machine__error(m, QV_ERROR_WRONG_STATE, kMismatch);
  return same;
}

}  // namespace

extern "C" {

bool qv_compute_ops__init_var_1d(qv_compute_var_t *var, int64_t d0, uint8_t type, qv_machine_t *machine) {
  const int64_t dims[] = {d0};
  return init_var(var, 1, dims, type, machine);
}

bool qv_compute_ops__init_var_2d(qv_compute_var_t *var, int64_t d0, int64_t d1, uint8_t type,
                                 qv_machine_t *machine) {
  const int64_t dims[] = {d0, d1};
  return init_var(var, 2, dims, type, machine);
}

bool qv_compute_ops__init_var_3d(qv_compute_var_t *var, int64_t d0, int64_t d1, int64_t d2, uint8_t type,
                                 qv_machine_t *machine) {
  const int64_t dims[] = {d0, d1, d2};
  return init_var(var, 3, dims, type, machine);
}

bool qv_compute_ops__init_var_4d(qv_compute_var_t *var, int64_t d0, int64_t d1, int64_t d2, int64_t d3,
                                 uint8_t type, qv_machine_t *machine) {
  const int64_t dims[] = {d0, d1, d2, d3};
  return init_var(var, 4, dims, type, machine);
}

bool qv_compute_ops__init_var_5d(qv_compute_var_t *var, int64_t d0, int64_t d1, int64_t d2, int64_t d3, int64_t d4,
                                 uint8_t type, qv_machine_t *machine) {
  const int64_t dims[] = {d0, d1, d2, d3, d4};
  return init_var(var, 5, dims, type, machine);
}

bool qv_compute_ops__init_var_6d(qv_compute_var_t *var, int64_t d0, int64_t d1, int64_t d2, int64_t d3, int64_t d4,
                                 int64_t d5, uint8_t type, qv_machine_t *machine) {
  const int64_t dims[] = {d0, d1, d2, d3, d4, d5};
  return init_var(var, 6, dims, type, machine);
}

}  // extern "C"
