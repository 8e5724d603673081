// Fixtures of the kernel tests: an operation over hand-built engine
// variables, each of its own element type, placed in one memory block, so
// that the table's slots can be called without an engine; a machine that
// receives the shape rules' errors; the reference runner that feeds cases
// to /usr/bin/python3.
#ifndef QV_TESTS_COMPUTE_KERNELS_A_KERNELS_FIXTURE_H
#define QV_TESTS_COMPUTE_KERNELS_A_KERNELS_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv/compute.h"
#include "qv/compute_ops.h"
#include "qv/machine.h"
#include "tests/support/compute_kernels.h"
#include "tests/support/python_reference.h"

namespace kernels_test {

using compute_support::F;
using compute_support::type_name;
using compute_support::count_of;
using compute_support::descriptor;
using compute_support::Machine;
using compute_support::load_values;
using compute_support::store_values;

// A variable of an operation call: shape, element type and values.
struct Var {
  std::vector<int32_t> shape;
  uint8_t type;
  std::vector<double> values = {};
};

// One operation over variables placed in one memory block (inputs first,
// then outputs); every variable has values and a gradient.
class Call {
 public:
  uint32_t opcode;
  std::vector<qv_compute_var_t> vars;
  std::vector<uint8_t> types;
  std::vector<uint64_t> consts;
  std::vector<uint64_t> memory;  // 8-byte words
  size_t n_in;

  Call(uint32_t op, const std::vector<Var> &inputs, const std::vector<Var> &outputs, std::vector<uint64_t> cells = {})
      : opcode(op), consts(std::move(cells)), n_in(inputs.size()) {
    qv_compute__configure();
    consts.resize(consts.size() + 2, 0);
    int64_t words = 0;
    auto place = [&](const Var &x) {
      qv_compute_var_t v{};
      v.desc = descriptor(x.shape, x.type);
      int64_t n = count_of(x.shape) * (x.type == QV_TENSOR_I32 || x.type == QV_TENSOR_F32 ? 4 : 8);
      int64_t w = (n + 7) / 8;
      v.value_offset = words * 8;
      words += w;
      v.grad_offset = words * 8;
      words += w;
      vars.push_back(v);
      types.push_back(x.type);
    };
    for (const Var &x : inputs) place(x);
    for (const Var &x : outputs) place(x);
    memory.assign((size_t)words + 1, 0);
    for (size_t i = 0; i < inputs.size(); i++) set(i, inputs[i].values);
    for (size_t i = 0; i < outputs.size(); i++) set(n_in + i, outputs[i].values);
  }

  void *value(size_t v) { return (uint8_t *)memory.data() + vars[v].value_offset; }
  void *grad(size_t v) { return (uint8_t *)memory.data() + vars[v].grad_offset; }
  int64_t size(size_t v) const { return count_of(std::vector<int32_t>(vars[v].desc.shape, vars[v].desc.shape + vars[v].desc.nb_dim)); }

  void set(size_t v, const std::vector<double> &values) { store_values(types[v], value(v), values); }
  void set_grad(size_t v, const std::vector<double> &values) { store_values(types[v], grad(v), values); }
  std::vector<double> get(size_t v) { return load_values(types[v], value(v), size(v)); }
  std::vector<double> get_grad(size_t v) { return load_values(types[v], grad(v), size(v)); }

  void forward() {
    void *in[QV_COMPUTE_MAX_ARGS] = {}, *out[QV_COMPUTE_MAX_ARGS] = {};
    qv_compute_var_t *in_d[QV_COMPUTE_MAX_ARGS] = {}, *out_d[QV_COMPUTE_MAX_ARGS] = {};
    gather(in, in_d, out, out_d);
    qv_compute_forward_t *k = ops[opcode].forward[vars[0].desc.type];
    ASSERT_NE(k, nullptr) << "no forward kernel for opcode " << opcode << " " << type_name(vars[0].desc.type);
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
    ASSERT_NE(k, nullptr) << "no backward kernel for opcode " << opcode << " " << type_name(vars[0].desc.type);
    k(nullptr, in, in_g, in_d, out, out_g, out_d, consts.data(), nullptr);
  }

  // Runs the forward pass with both inputs pointing at input 0 (an array
  // compared with itself).
  void forward_same_input() {
    void *in[QV_COMPUTE_MAX_ARGS] = {}, *out[QV_COMPUTE_MAX_ARGS] = {};
    qv_compute_var_t *in_d[QV_COMPUTE_MAX_ARGS] = {}, *out_d[QV_COMPUTE_MAX_ARGS] = {};
    gather(in, in_d, out, out_d);
    in[1] = in[0];
    in_d[1] = in_d[0];
    ops[opcode].forward[vars[0].desc.type](nullptr, in, in_d, out, out_d, consts.data(), nullptr);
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

inline bool reference_available() {
  return std::system("/usr/bin/python3 -c 'import torch, numpy' >/dev/null 2>&1") == 0;
}

// Writes the request text to a file, runs the reference script over it and
// returns its result blocks: each block starts with a line holding the
// number of lines that follow, one vector of numbers per line.
inline std::vector<std::vector<std::vector<double>>> run_reference(const std::string &request) {
  const std::vector<std::vector<std::string>> lines =
      python_reference::run("tests/compute_kernels_a/reference.py", request);
  std::vector<std::vector<std::vector<double>>> blocks;
  for (size_t at = 0; at < lines.size();) {
    const int count = lines[at].empty() ? 0 : std::atoi(lines[at][0].c_str());
    at++;
    std::vector<std::vector<double>> block;
    for (int i = 0; i < count && at < lines.size(); i++) block.push_back(python_reference::numbers(lines[at++]));
    blocks.push_back(block);
  }
  return blocks;
}

// Element-wise closeness relative to the reference value (at least 0.1 as
// the scale); NaN must meet NaN.
inline void expect_close(const std::vector<double> &got, const std::vector<double> &want, double tol,
                         const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " element " << i;
      continue;
    }
    double scale = std::max(std::fabs(want[i]), 0.1);
    EXPECT_LE(std::fabs(got[i] - want[i]), tol * scale)
        << what << " element " << i << ": " << got[i] << " vs " << want[i];
  }
}

}  // namespace kernels_test

#endif
