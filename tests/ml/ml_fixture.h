// Fixtures of the ml tests: a program that declares the algebra library,
// compiled, given an ABI and linked once per process (so the ml types carry
// their ids and hooks), a machine over it, native calls with a receiver and
// arguments on the value stack, and tensors released when they go.
#ifndef QV_TESTS_ML_ML_FIXTURE_H
#define QV_TESTS_ML_ML_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/algebra/algebra.h"
#include "qv/abi.h"
#include "qv/algebra_types.h"
#include "qv/codec.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/ml.h"
#include "qv/program.h"
#include "qv/tensor.h"
#include "tests/core/tensor_fixture.h"
#include "tests/support/native_calls.h"

extern "C" {
#define QV_ML_DECLARE(type, name) void qv_ml_##type##__##name(qv_machine_t *m);
QV_ML_DECLARE(GaussianND, learn)
QV_ML_DECLARE(GaussianND, avg)
QV_ML_DECLARE(GaussianND, std)
QV_ML_DECLARE(GaussianND, covariance)
QV_ML_DECLARE(GaussianND, correlation)
QV_ML_DECLARE(GaussianND, total)
QV_ML_DECLARE(PCA, learn)
QV_ML_DECLARE(PCA, set_dim)
QV_ML_DECLARE(PCA, transform)
QV_ML_DECLARE(PCA, inverse_transform)
QV_ML_DECLARE(PCA, best_dim)
QV_ML_DECLARE(Polynomial, learn)
QV_ML_DECLARE(Polynomial, predict)
QV_ML_DECLARE(Solver, solve)
#undef QV_ML_DECLARE
#define QV_ML_DECLARE_HOOKS(type)                                                                            \
  qv_object_t *qv_ml_##type##__create(void);                                                                 \
  void qv_ml_##type##__finalize(qv_object_t *, qv_machine_t *);                                              \
  void qv_ml_##type##__save(qv_object_t *, qv_buffer_t *, const qv_program_t *);                             \
  qv_type_t qv_ml_##type##__load(qv_slot_t *, qv_block_t *, qv_buffer_t *, const qv_machine_t *);            \
  void qv_ml_##type##__to_json(const qv_object_t *, qv_buffer_t *, const qv_program_t *);
QV_ML_DECLARE_HOOKS(GaussianND)
QV_ML_DECLARE_HOOKS(PCA)
QV_ML_DECLARE_HOOKS(Polynomial)
#undef QV_ML_DECLARE_HOOKS
}

namespace ml_test {

using World = tensor_test::World;

// The program of every test: algebra declared, ABI made, linked.
inline World &world() {
  static World *w = [] {
    World *x = new World("@library(\"algebra\");\nuse ml;\nfn main() { }\n", qv_external__compile_ext);
    x->link(nullptr, qv_external__link_ext);
    return World::kept(x);
  }();
  return *w;
}

using native_calls::Float;
using native_calls::Int;
using native_calls::Null;
using native_calls::Obj;
using native_calls::V;

inline double as_f64(V x) {
  double d;
  memcpy(&d, &x.v, 8);
  return d;
}

// A machine over the world's program, with native calls.
class Machine : public native_calls::NativeCaller {
 public:
  World &w;

  Machine() : NativeCaller(&world().p), w(world()) {}
};

// An object held by a test and released when it goes.
class Held {
 public:
  qv_object_t *o;
  qv_machine_t *m;
  Held(qv_object_t *obj, qv_machine_t *machine) : o(obj), m(machine) {}
  ~Held() {
    if (o != nullptr) qv_object__un_mark(o, m);
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  V val() const { return Obj(o); }
  template <typename T>
  T *as() const {
    return reinterpret_cast<T *>(o);
  }
};

// A new f64 (or f32) tensor of the shape holding the values.
inline qv_core_tensor_t *tensor(qv_machine_t *m, std::vector<int64_t> shape, const std::vector<double> &values,
                                uint8_t type = QV_TENSOR_F64) {
  auto *t = (qv_core_tensor_t *)qv_core_Tensor__create();
  EXPECT_TRUE(qv_core_tensor__init_xd(t, (int64_t)shape.size(), shape.data(), type, m));
  for (size_t i = 0; i < values.size() && i < (size_t)t->descriptor.size; i++) {
    if (type == QV_TENSOR_F64) ((double *)t->data)[i] = values[i];
    else ((float *)t->data)[i] = (float)values[i];
  }
  return t;
}

inline std::vector<double> values_of(const qv_core_tensor_t *t) {
  std::vector<double> out;
  for (int32_t i = 0; i < t->descriptor.size; i++)
    out.push_back(t->descriptor.type == QV_TENSOR_F64 ? ((const double *)t->data)[i]
                                                      : (double)((const float *)t->data)[i]);
  return out;
}

inline std::vector<double> values_of(V x) { return values_of((const qv_core_tensor_t *)(uintptr_t)x.v); }

}  // namespace ml_test

#endif
