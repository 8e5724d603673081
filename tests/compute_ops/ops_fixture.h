// Fixtures of the operation tests: engine variables and a memory block
// built by hand, so that an operation's table slots can be called directly
// (no engine), a machine to receive the shape rules' errors, and the
// constant cells.
#ifndef QV_TESTS_COMPUTE_OPS_OPS_FIXTURE_H
#define QV_TESTS_COMPUTE_OPS_OPS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qv/compute.h"
#include "qv/compute_ops.h"
#include "qv/machine.h"
#include "tests/support/compute_kernels.h"

namespace ops_test {

using compute_support::F;
using compute_support::type_name;
using compute_support::count_of;
using compute_support::descriptor;
using compute_support::Machine;
using compute_support::load_values;
using compute_support::store_values;

// An enum cell: the value's index twice.
inline uint64_t E(int32_t v) { return (uint64_t)(uint32_t)v | (uint64_t)(uint32_t)v << 32; }

// A tensor described for an operation call: its shape, batch dimension and
// element values (converted to the element type when placed).
struct Tensor {
  std::vector<int32_t> shape;
  std::vector<double> values;
  int8_t batch = -1;
};

// One operation over engine variables placed in one memory block: inputs
// first, then outputs; every variable has values and a gradient.
class Call {
 public:
  uint32_t opcode;
  uint8_t type;
  std::vector<qv_compute_var_t> vars;
  std::vector<uint64_t> consts;
  std::vector<uint64_t> memory;  // 8-byte words
  size_t n_in;

  Call(uint32_t op, uint8_t t, const std::vector<Tensor> &inputs, const std::vector<Tensor> &outputs,
       std::vector<uint64_t> cells = {})
      : opcode(op), type(t), consts(std::move(cells)), n_in(inputs.size()) {
    qv_compute__configure();
    if (consts.empty()) consts.push_back(0);
    int64_t words = 0;
    auto place = [&](const Tensor &x) {
      qv_compute_var_t v{};
      v.desc = descriptor(x.shape, t, x.batch);
      int64_t n = count_of(x.shape);
      v.value_offset = words * 8;
      words += n;
      v.grad_offset = words * 8;
      words += n;
      vars.push_back(v);
    };
    for (const Tensor &x : inputs) place(x);
    for (const Tensor &x : outputs) place(x);
    memory.assign((size_t)words + 1, 0);
    for (size_t i = 0; i < inputs.size(); i++) set(i, inputs[i].values);
    for (size_t i = 0; i < outputs.size(); i++) set(n_in + i, outputs[i].values);
  }

  void *value(size_t v) { return (uint8_t *)memory.data() + vars[v].value_offset; }
  void *grad(size_t v) { return (uint8_t *)memory.data() + vars[v].grad_offset; }
  int64_t size(size_t v) const { return vars[v].desc.size; }

  void set(size_t v, const std::vector<double> &values) { store_values(type, value(v), values); }
  void set_grad(size_t v, const std::vector<double> &values) { store_values(type, grad(v), values); }
  std::vector<double> get(size_t v) { return load_values(type, value(v), size(v)); }
  std::vector<double> get_grad(size_t v) { return load_values(type, grad(v), size(v)); }

  void forward() {
    void *in[QV_COMPUTE_MAX_ARGS] = {}, *out[QV_COMPUTE_MAX_ARGS] = {};
    qv_compute_var_t *in_d[QV_COMPUTE_MAX_ARGS] = {}, *out_d[QV_COMPUTE_MAX_ARGS] = {};
    gather(in, in_d, out, out_d);
    qv_compute_forward_t *k = ops[opcode].forward[vars[0].desc.type];
    ASSERT_NE(k, nullptr) << "no forward kernel for opcode " << opcode << " " << type_name(type);
    k(nullptr, in, in_d, out, out_d, consts.data(), nullptr);
  }

  // with_grad[i]: whether input i takes a gradient (else its pointer is null).
  void backward(std::vector<bool> with_grad = {}) {
    void *in[QV_COMPUTE_MAX_ARGS] = {}, *out[QV_COMPUTE_MAX_ARGS] = {};
    void *in_g[QV_COMPUTE_MAX_ARGS] = {}, *out_g[QV_COMPUTE_MAX_ARGS] = {};
    qv_compute_var_t *in_d[QV_COMPUTE_MAX_ARGS] = {}, *out_d[QV_COMPUTE_MAX_ARGS] = {};
    gather(in, in_d, out, out_d);
    for (size_t i = 0; i < n_in; i++) in_g[i] = (with_grad.empty() || with_grad[i]) ? grad(i) : nullptr;
    for (size_t i = n_in; i < vars.size(); i++) out_g[i - n_in] = grad(i);
    qv_compute_backward_t *k = ops[opcode].backward[vars[0].desc.type];
    ASSERT_NE(k, nullptr) << "no backward kernel for opcode " << opcode << " " << type_name(type);
    k(nullptr, in, in_g, in_d, out, out_g, out_d, consts.data(), nullptr);
  }

 private:
  void gather(void **in, qv_compute_var_t **in_d, void **out, qv_compute_var_t **out_d) {
    for (size_t i = 0; i < n_in; i++) {
      in[i] = value(i);
      in_d[i] = &vars[i];
    }
    for (size_t i = n_in; i < vars.size(); i++) {
      out[i - n_in] = value(i);
      out_d[i - n_in] = &vars[i];
    }
  }
};

}  // namespace ops_test

#endif
