// Statistics that scaling operations read from other engine variables: a
// constant cell names the variable, whose values lie at the engine memory
// base plus its value offset. A variable without storage (a proxy that no
// binding gave a variable) is never read through.
#ifndef QV_LIB_COMPUTE_OPS_STATS_REF_H
#define QV_LIB_COMPUTE_OPS_STATS_REF_H

#include <cstdio>

#include "lib/compute/ops/ops_internal.h"
#include "qv/machine.h"

namespace qv_ops {

// The variable a reference cell names, or null when out of the table.
inline const qv_compute_var_t *stats_var(const qv_compute_engine_t *e, const uint64_t *consts, int i) {
  uint32_t index = (uint32_t)consts[i];
  if (e == nullptr || e->vars == nullptr || index >= e->var_count) return nullptr;
  return &e->vars[index];
}

// Its values when it has storage of `type` holding at least `count`
// elements; else null.
template <typename T>
const T *stats_values(const qv_compute_engine_t *e, const uint64_t *consts, int i, uint8_t type, int64_t count) {
  const qv_compute_var_t *v = stats_var(e, consts, i);
  if (v == nullptr || e->memory == nullptr || v->value_offset < 0) return nullptr;
  if (v->desc.type != type || (int64_t)v->desc.size < count) return nullptr;
  return reinterpret_cast<const T *>(e->memory + v->value_offset);
}

// At compilation: the variable must exist, be described (a proxy is once a
// binding of the pass linked it), have the input's element type and hold
// at least `count` values. `what` names the operation in the message.
inline bool check_stats_ref(const qv_compute_engine_t *e, const uint64_t *consts, int i, uint8_t type, int64_t count,
                            const char *what, qv_machine_t *m) {
  if (e == nullptr) return true;  // a definition checked outside an engine
  const qv_compute_var_t *v = stats_var(e, consts, i);
  char text[200];
  if (v == nullptr || v->desc.size <= 0) {
    snprintf(text, sizeof text,
             "%s statistics variable %d has no storage: no layer binds it before the operation runs", what, i + 1);
    qv_machine__error(m, QV_ERROR_WRONG_STATE, text);
    return false;
  }
  if (v->desc.type != type) {
    qv_machine__error(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
    return false;
  }
  if ((int64_t)v->desc.size < count) {
    snprintf(text, sizeof text, "%s statistics variable %d holds %d values, the input's last dimension is %lld", what,
             i + 1, v->desc.size, (long long)count);
    qv_machine__error(m, QV_ERROR_DIMENSIONS_MISMATCH, text);
    return false;
  }
  return true;
}

}  // namespace qv_ops

#endif
