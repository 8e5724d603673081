// The optimizer step of a sequence layer and the initialisation of every
// optimized variable from its initializer, over the engine memory.
#include <cmath>
#include <cstring>

#include "lib/compute/engine_internal.h"
#include "lib/compute/optim/step.h"
#include "qv/compute_ops.h"
#include "qv/compute_optim.h"
#include "qv/compute_random.h"

namespace {

template <typename T>
void fill_uniform(int32_t n, uint64_t seed, T *out, double min, double max) {
  if constexpr (sizeof(T) == sizeof(double))
    qv_compute_ops__random_uniform_f64(n, seed, out, min, max);
  else
    qv_compute_ops__random_uniform_f32(n, seed, out, (float)min, (float)max);
}
template <typename T>
void fill_normal(int32_t n, uint64_t seed, T *out, double mean, double std) {
  if constexpr (sizeof(T) == sizeof(double))
    qv_compute_ops__random_normal_f64(n, seed, out, mean, std);
  else
    qv_compute_ops__random_normal_f32(n, seed, out, (float)mean, (float)std);
}

// The weight vector of an LSTM layer: its layers, inputs, hidden units (the
// low 32 bits) and directions (1 when the recorded flag is 0.0, else 2).
template <typename T>
void fill_lstm(const qv_compute_varo_t &r, uint64_t seed, T *values, qv_machine_t *machine) {
  const int64_t hidden = (int64_t)(int32_t)(uint32_t)r.lstm_hidden, directions = r.init_a == 0.0 ? 1 : 2;
  if constexpr (sizeof(T) == sizeof(double))
    qv_compute_ops__lstm_init_f64(r.init_int, r.lstm_inputs, hidden, directions, seed, values, machine);
  else
    qv_compute_ops__lstm_init_f32(r.init_int, r.lstm_inputs, hidden, directions, seed, values, machine);
}

// The fill of one optimized variable in the precision of T (m fan-in, l
// fan-out); false when its code has no rule.
template <typename T>
bool init_values(qv_compute_engine_t *e, qv_compute_varo_t &r, T *values, int32_t n, T m, T l, qv_machine_t *machine) {
  uint64_t seed = (uint64_t)e->seed;
  T a = 0;
  bool uniform = true;
  switch (r.init) {
    case QV_COMPUTE_INIT_NONE: return true;
    case QV_COMPUTE_INIT_CONSTANT:
      for (int32_t k = 0; k < n; k++) values[k] = (T)r.init_a;
      return true;
    case QV_COMPUTE_INIT_IDENTITY: {
      // Each matrix of the last two dimensions gets 1 where its row and
      // column numbers are equal, 0 elsewhere; nothing is drawn.
      const int64_t rows = m >= 1 ? (int64_t)m : 1, cols = l >= 1 ? (int64_t)l : 1;
      for (int64_t k = 0; k < n; k++) values[k] = (k / cols) % rows == k % cols ? (T)1 : (T)0;
      return true;
    }
    case QV_COMPUTE_INIT_SIGMOID_UNIFORM: a = (T)4 * std::sqrt((T)6 / (m + l)); break;
    case QV_COMPUTE_INIT_NORMAL:
      if (r.init_a == 0 && r.init_b == 0) r.init_b = 1;
      fill_normal<T>(n, seed, values, r.init_a, r.init_b);
      uniform = false;
      break;
    case QV_COMPUTE_INIT_UNIFORM:
      if (r.init_a == 0 && r.init_b == 0) {
        r.init_a = -1;
        r.init_b = 1;
      }
      fill_uniform<T>(n, seed, values, r.init_a, r.init_b);
      uniform = false;
      break;
    case QV_COMPUTE_INIT_LECUN_UNIFORM: a = (T)3 * std::sqrt((T)1 / m); break;
    case QV_COMPUTE_INIT_XAVIER:
      fill_normal<T>(n, seed, values, 0, std::sqrt((T)2 / (m + l)));
      uniform = false;
      break;
    case QV_COMPUTE_INIT_XAVIER_UNIFORM:
    case QV_COMPUTE_INIT_GLOROT_UNIFORM: a = std::sqrt((T)6 / (m + l)); break;
    case QV_COMPUTE_INIT_RELU:
      fill_normal<T>(n, seed, values, 0, std::sqrt((T)2 / m));
      uniform = false;
      break;
    case QV_COMPUTE_INIT_RELU_UNIFORM: a = std::sqrt((T)6 / m); break;
    case QV_COMPUTE_INIT_NORMAL_IN:
      fill_normal<T>(n, seed, values, 0, std::sqrt((T)1 / m));
      uniform = false;
      break;
    case QV_COMPUTE_INIT_NORMAL_OUT:
      fill_normal<T>(n, seed, values, 0, std::sqrt((T)1 / l));
      uniform = false;
      break;
    case QV_COMPUTE_INIT_NORMAL_AVG:
      fill_normal<T>(n, seed, values, 0, std::sqrt((T)2 / (m + l)));
      uniform = false;
      break;
    case QV_COMPUTE_INIT_UNIFORM_IN: a = (T)3 / m; break;
    case QV_COMPUTE_INIT_UNIFORM_OUT: a = (T)3 / l; break;
    case QV_COMPUTE_INIT_UNIFORM_AVG: a = (T)6 / (m + l); break;
    case QV_COMPUTE_INIT_PYTORCH: a = std::sqrt((T)1 / m); break;
    case QV_COMPUTE_INIT_LSTM:
      fill_lstm<T>(r, seed, values, machine);
      uniform = false;
      break;
    default: return false;
  }
  if (uniform) fill_uniform<T>(n, seed, values, -(double)a, (double)a);
  e->seed = (int64_t)qv_ops__cpu__random_next_seed(n, seed);
  return true;
}

// One optimizer step over every optimized variable; with `clear`, each
// stepped variable's gradient is cleared as the step passes, and `cleared`
// tells whether every variable was stepped (the whole optimized-gradient
// region is then zero).
int32_t step_vars(qv_compute_engine_t *e, const qv_compute_path_t *path, qv_compute_path_counters_t *counters,
                  const double *params, int32_t index, bool clear, bool *cleared) {
  if (cleared != nullptr) *cleared = false;
  if (e->varo_count == 0) return 0;
  uint32_t kind = path->optimizer;
  uint32_t arrays = qv_compute_engine__optimizer_arrays(kind);
  bool all = true;
  for (uint32_t k = 0; k < e->varo_count; k++) {
    qv_compute_varo_t &r = e->varos[k];
    qv_compute_var_t &v = e->vars[r.var];
    if (kind == QV_COMPUTE_OPTIMIZER_NONE || (v.desc.type != QV_TENSOR_F32 && v.desc.type != QV_TENSOR_F64)) return -1;
    int64_t state = index >= 0 && index < (int32_t)QV_COMPUTE_MAX_OPTIMIZERS ? r.state[index] : -1;
    // A variable that this path does not reach has no state for it: a
    // stateful update cannot run on it, and it is left alone.
    if ((arrays > 0 && state < 0) || v.value_offset < 0 || v.grad_offset < 0 || v.desc.size <= 0) {
      all = false;
      continue;
    }
    int32_t n = v.desc.size;
    if (v.desc.type == QV_TENSOR_F64) {
      double *w = reinterpret_cast<double *>(e->memory + v.value_offset);
      double *g = reinterpret_cast<double *>(e->memory + v.grad_offset);
      double *s = state >= 0 ? reinterpret_cast<double *>(e->memory + state) : nullptr;
      qv_optim_step__run_f64(kind, n, w, g, s, counters, params, r.l1, r.l2, r.clip, clear);
    } else {
      float *w = reinterpret_cast<float *>(e->memory + v.value_offset);
      float *g = reinterpret_cast<float *>(e->memory + v.grad_offset);
      float *s = state >= 0 ? reinterpret_cast<float *>(e->memory + state) : nullptr;
      qv_optim_step__run_f32(kind, n, w, g, s, counters, params, (float)r.l1, (float)r.l2, (float)r.clip, clear);
    }
  }
  if (cleared != nullptr) *cleared = clear && all;
  return 0;
}

}  // namespace

extern "C" {

qv_compute_path_counters_t *qv_compute_engine__counters(qv_compute_engine_t *e, const qv_compute_path_t *path) {
  if (path->counter < 0 || e->memory == nullptr || e->forward_only) return nullptr;
  uint64_t at = e->counters_start + QV_COMPUTE_COUNTERS_BYTES * (uint64_t)path->counter;
  if (at + QV_COMPUTE_COUNTERS_BYTES > e->full_size || e->full_size > e->memory_size) return nullptr;
  return reinterpret_cast<qv_compute_path_counters_t *>(e->memory + at);
}

int32_t qv_compute_backend_cpu__optimize_vars(qv_compute_engine_t *e, qv_machine_t *machine,
                                              const qv_compute_path_t *path, qv_compute_path_counters_t *counters,
                                              const double *params, int32_t index) {
  return step_vars(e, path, counters, params, index, false, nullptr);
}

int32_t qv_compute_backend_cpu__optimize(qv_compute_engine_t *e, qv_machine_t *machine,
                                         const qv_compute_path_t *path) {
  qv_compute_path_counters_t *counters = qv_compute_engine__counters(e, path);
  if (counters == nullptr) return -1;
  bool cleared = false;
  int32_t status = step_vars(e, path, counters, &path->learning_rate, path->optimizer_index, true, &cleared);
  // The step has cleared the gradient of every optimized variable when it
  // stepped them all; the region holds nothing else.
  uint64_t end = cleared ? e->optimized_grads_start : e->optimizer_state_start;
  qv_compute_backend_cpu__zero(e->memory + e->grads_start, end - e->grads_start, machine);
  return status;
}

int32_t qv_compute_backend_cpu__initialize(qv_compute_engine_t *e, qv_machine_t *machine) {
  if (e->memory == nullptr) return e->varo_count == 0 ? 0 : -1;
  for (uint32_t k = 0; k < e->varo_count; k++) {
    qv_compute_varo_t &r = e->varos[k];
    qv_compute_var_t &v = e->vars[r.var];
    const qv_core_tensor_descriptor_t &d = v.desc;
    // A variable that no runnable path reaches has no values to fill.
    if (v.value_offset < 0 || d.size <= 0) continue;
    int32_t l = d.nb_dim >= 1 ? d.shape[d.nb_dim - 1] : d.shape[0];
    int32_t m = d.nb_dim >= 2 ? d.shape[d.nb_dim - 2] : 1;
    if (d.nb_dim <= 1) l = d.shape[0];
    void *values = e->memory + v.value_offset;
    if (r.init == QV_COMPUTE_INIT_NONE) continue;
    if (d.type == QV_TENSOR_F64) {
      if (!init_values<double>(e, r, static_cast<double *>(values), d.size, m, l, machine)) return -1;
    } else if (d.type == QV_TENSOR_F32) {
      if (!init_values<float>(e, r, static_cast<float *>(values), d.size, (float)m, (float)l, machine)) return -1;
    } else if (r.init == QV_COMPUTE_INIT_CONSTANT && d.type == QV_TENSOR_I64) {
      int64_t value = r.init_int;
      int64_t *out = static_cast<int64_t *>(values);
      for (int32_t i = 0; i < d.size; i++) out[i] = value;
    } else {
      return -1;
    }
  }
  return 0;
}

}  // extern "C"
