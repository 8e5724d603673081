// Fixtures of the engine tests: engines whose tables are filled by hand
// (variables, operations, paths), a machine that receives errors, and
// recording kernels put into the operation table for the length of a test.
#ifndef QV_TESTS_COMPUTE_ENGINE_FIXTURE_H
#define QV_TESTS_COMPUTE_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv/compute.h"
#include "qv/compute_engine.h"
#include "qv/machine.h"
#include "qv/memory.h"

namespace engine_test {

// A machine that only receives errors.
struct Machine {
  qv_machine_t *m;
  Machine() { m = qv_machine__create(16ull << 20); }
  ~Machine() { qv_machine__destroy(m); }
  std::string message() const { return std::string((const char *)m->error_msg.data, m->error_msg.size); }
  void clear() {
    m->error_code = 0;
    m->error_msg.size = 0;
  }
};

// An engine released at the end of the test.
struct Engine {
  qv_compute_engine_t *e;
  Engine() : e(qv_compute_engine__create(0)) {}
  ~Engine() { qv_compute_engine__destroy(e); }
  qv_compute_engine_t *operator->() const { return e; }

  // A plain variable of the given shape (batch dimension given by a 0).
  uint32_t var(uint32_t layer, uint32_t name, std::vector<int32_t> shape, uint8_t type = QV_TENSOR_F64,
               bool grad = false) {
    int64_t v = qv_compute_engine__compile_add_var(e, layer, name);
    EXPECT_GE(v, 0);
    qv_compute_var_t &r = e->vars[v];
    r.desc.nb_dim = (int8_t)shape.size();
    r.desc.type = type;
    int32_t size = 1;
    for (size_t k = 0; k < shape.size(); k++) {
      r.desc.shape[k] = shape[k];
      if (shape[k] == 0) r.desc.batchDim = (int8_t)k;
      else size *= shape[k];
    }
    r.desc.size = size;
    r.with_grad = grad ? 1 : 0;
    return (uint32_t)v;
  }

  uint32_t path(uint32_t name, uint32_t optimizer = 0, int32_t counter = -1) {
    int64_t p = qv_compute_engine__create_path_offset(e);
    EXPECT_GE(p, 0);
    qv_compute_path_t &r = e->paths[p];
    r.optimizer_index = -1;
    r.first_op = r.end_op = e->op_count;
    r.name = name;
    r.optimizer = optimizer;
    r.learning_rate = 0.5;
    r.counter = counter;
    EXPECT_TRUE(qv_compute_engine_map__put(&e->map, qv_compute_engine_map__hash_off(name), (uint64_t)p, name));
    return (uint32_t)p;
  }

  void end(uint32_t path) { e->paths[path].end_op = e->op_count; }

  uint32_t op(uint32_t opcode, std::vector<uint32_t> in, std::vector<uint32_t> out, std::vector<uint64_t> consts = {}) {
    int64_t k = qv_compute_engine__add_op(e, opcode, in.data(), (uint8_t)in.size(), out.data(), (uint8_t)out.size(),
                                          consts.data(), (uint8_t)consts.size());
    EXPECT_GE(k, 0);
    return (uint32_t)k;
  }

  template <typename T>
  T *values(uint32_t v) const {
    return reinterpret_cast<T *>(e->memory + e->vars[v].value_offset);
  }
  template <typename T>
  T *grads(uint32_t v) const {
    return reinterpret_cast<T *>(e->memory + e->vars[v].grad_offset);
  }
};

// An opcode tests lend to an operation of their own (with TableEntry).
const uint32_t kTouch = 22;

// A shape rule that gives an undefined output its input's descriptor.
inline bool same_shape(qv_compute_engine_t *, qv_compute_var_t *const *in, qv_compute_var_t *const *out,
                       const uint64_t *, qv_machine_t *, const qv_compute_op_def_t *) {
  if (out[0]->value_offset == -1) out[0]->desc = in[0]->desc;
  return true;
}
// A forward kernel that does nothing.
inline void nothing(qv_compute_engine_t *, void *const *, qv_compute_var_t *const *, void *const *,
                    qv_compute_var_t *const *, const uint64_t *, void *) {}

// An operation that keeps its input's shape and does nothing, for every
// element type: it gives the variables it touches a place in the plan.
inline qv_compute_op_def_t touch_def() {
  qv_compute_op_def_t d{};
  for (auto &f : d.forward) f = nothing;
  d.propagate = same_shape;
  return d;
}

// Replaces one entry of the operation table for the length of a scope.
struct TableEntry {
  uint32_t opcode;
  qv_compute_op_def_t saved;
  TableEntry(uint32_t op, const qv_compute_op_def_t &def) : opcode(op), saved(ops[op]) { ops[op] = def; }
  ~TableEntry() { ops[opcode] = saved; }
};

}  // namespace engine_test

#endif
