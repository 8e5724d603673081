// What the kernel test fixtures share: constant cells, element type names,
// tensor descriptors built from a shape, element values in and out of
// typed arrays, and a machine that only receives
// the shape rules' errors.
#ifndef QV_TESTS_SUPPORT_COMPUTE_KERNELS_H
#define QV_TESTS_SUPPORT_COMPUTE_KERNELS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qv/compute.h"
#include "qv/compute_ops.h"
#include "qv/machine.h"

namespace compute_support {

// A float cell: the f64 value's bits.
inline uint64_t F(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline const char *type_name(uint8_t t) {
  static const char *const names[] = {"i32", "i64", "f32", "f64", "c64", "c128"};
  return t < 6 ? names[t] : "?";
}

inline int64_t count_of(const std::vector<int32_t> &shape) {
  int64_t n = 1;
  for (int32_t d : shape) n *= d;
  return n;
}

inline qv_core_tensor_descriptor_t descriptor(const std::vector<int32_t> &shape, uint8_t type, int8_t batch = -1) {
  qv_core_tensor_descriptor_t d{};
  d.nb_dim = (int8_t)shape.size();
  for (size_t k = 0; k < shape.size(); k++) d.shape[k] = shape[k];
  d.type = type;
  d.batchDim = batch;
  d.size = (int32_t)count_of(shape);
  return d;
}

// Element values as doubles, stored into and loaded from an array of the
// element type (integers through int64).
inline void store_values(uint8_t type, void *at, const std::vector<double> &values) {
  for (size_t i = 0; i < values.size(); i++) {
    switch (type) {
      case QV_TENSOR_I32: ((int32_t *)at)[i] = (int32_t)(int64_t)values[i]; break;
      case QV_TENSOR_I64: ((int64_t *)at)[i] = (int64_t)values[i]; break;
      case QV_TENSOR_F32: ((float *)at)[i] = (float)values[i]; break;
      default: ((double *)at)[i] = values[i]; break;
    }
  }
}
inline std::vector<double> load_values(uint8_t type, const void *at, int64_t n) {
  std::vector<double> out((size_t)n);
  for (int64_t i = 0; i < n; i++) {
    switch (type) {
      case QV_TENSOR_I32: out[i] = ((const int32_t *)at)[i]; break;
      case QV_TENSOR_I64: out[i] = (double)((const int64_t *)at)[i]; break;
      case QV_TENSOR_F32: out[i] = ((const float *)at)[i]; break;
      default: out[i] = ((const double *)at)[i]; break;
    }
  }
  return out;
}

// A machine that only receives errors.
class Machine {
 public:
  qv_machine_t *m;
  Machine() {
    m = qv_machine__create(16ull << 20);
    qv_compute__configure();
  }
  ~Machine() { qv_machine__destroy(m); }
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
  uint32_t code() const { return m->error_code; }
  std::string message() const { return std::string((const char *)m->error_msg.data, m->error_msg.size); }
  void clear() {
    m->error_code = 0;
    m->error_msg.size = 0;
  }
};

}  // namespace compute_support

#endif
