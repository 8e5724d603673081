// Operations called through the operation table on variables of a small
// hand-made engine: each variable has its own element type and shape, its
// values and gradient in the engine's memory block, so that constant cells
// naming variables resolve as in a compiled model. A reference script
// (/usr/bin/python3 with torch, numpy and scikit-learn) gives the expected
// results.
#ifndef QV_TESTS_COMPUTE_KERNELS_B_KERNEL_FIXTURE_H
#define QV_TESTS_COMPUTE_KERNELS_B_KERNEL_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv/compute.h"
#include "qv/compute_ops.h"
#include "qv/machine.h"
#include "tests/support/compute_kernels.h"
#include "tests/support/python_reference.h"

namespace kb {

using compute_support::F;
using compute_support::count_of;
using compute_support::descriptor;
using compute_support::Machine;
using compute_support::load_values;
using compute_support::store_values;

// The values are doubles whatever the element type, and store_values writes them as that type.
// There may be fewer of them than the shape holds, and the rest then stay zero. A batch of -1
// means no batch dimension.
struct Var {
  std::vector<int32_t> shape;
  uint8_t type;
  std::vector<double> values;
  int8_t batch;
  Var(std::vector<int32_t> s, uint8_t t, std::vector<double> v = {}, int8_t b = -1)
      : shape(std::move(s)), type(t), values(std::move(v)), batch(b) {}
};

// Add every variable first, then set what the call reads, then call forward, backward or
// propagate. Indexes from add stay good for the engine's life, while pointers into vars or memory
// last only until the next add.
class Engine {
 public:
  qv_compute_engine_t e{};
  std::vector<qv_compute_var_t> vars;
  // Kept as 64-bit words so that each variable starts on an 8-byte boundary, and one word is
  // reserved per element even for narrower types.
  std::vector<uint64_t> memory;
  std::vector<uint64_t> workspace;

  Engine() { qv_compute__configure(); }

  // A variable with values and a gradient; its index.
  uint32_t add(const Var &v) {
    qv_compute_var_t r{};
    r.desc = descriptor(v.shape, v.type, v.batch);
    int64_t n = count_of(v.shape);
    // Offsets are in bytes, counts in words. A first variable of 3 elements has its values at byte
    // 0 and its gradient at byte 24, and memory grows to 7 words, so the next variable starts at
    // byte 56. The spare word gives even an empty variable an offset of its own.
    int64_t words = (int64_t)memory.size();
    r.value_offset = words * 8;
    r.grad_offset = (words + n) * 8;
    // New words are zero, so a gradient that nobody sets starts at zero, which matters for
    // backward kernels that add into it.
    memory.resize((size_t)(words + 2 * n + 1), 0);
    vars.push_back(r);
    uint32_t i = (uint32_t)vars.size() - 1;
    // This check doesn't stop the test, so the next line also cuts the list to n elements to keep
    // the write inside the variable.
    EXPECT_LE((int64_t)v.values.size(), n) << "more values than the variable holds";
    set(i, std::vector<double>(v.values.begin(), v.values.begin() + std::min<int64_t>(n, (int64_t)v.values.size())));
    return i;
  }
  // A variable that names no storage (a proxy that nothing bound).
  uint32_t add_unbound() {
    qv_compute_var_t r{};
    // gather turns a negative offset into a null pointer, so the kernel gets a descriptor with no
    // values and no gradient.
    r.value_offset = -1;
    r.grad_offset = -1;
    r.proxy = 1;
    vars.push_back(r);
    return (uint32_t)vars.size() - 1;
  }

  // Adding a variable can move both vectors, so each call refreshes the engine's pointers before
  // it gathers arguments.
  void sync() {
    e.vars = vars.data();
    e.var_count = (uint32_t)vars.size();
    e.memory = (uint8_t *)memory.data();
  }

  uint8_t *at(int64_t offset) { return (uint8_t *)memory.data() + offset; }

  // Writes as many elements as the list holds with no check against the shape, so the caller must
  // not pass more than the variable has.
  void set(uint32_t v, const std::vector<double> &values) {
    store_values(vars[v].desc.type, at(vars[v].value_offset), values);
  }
  void set_grad(uint32_t v, const std::vector<double> &values) {
    store_values(vars[v].desc.type, at(vars[v].grad_offset), values);
  }
  // The count comes from the descriptor, not from the room that add reserved.
  std::vector<double> get(uint32_t v) { return load_values(vars[v].desc.type, at(vars[v].value_offset), vars[v].desc.size); }
  std::vector<double> get_grad(uint32_t v) {
    return load_values(vars[v].desc.type, at(vars[v].grad_offset), vars[v].desc.size);
  }

  // The operation's slot of input 0's element type, called with the
  // engine's memory; `no_grad` lists inputs passed without a gradient.
  void forward(uint32_t opcode, const std::vector<uint32_t> &in, const std::vector<uint32_t> &out,
               const std::vector<uint64_t> &consts) {
    sync();
    Args a = gather(in, out, {});
    // The slot is chosen by input 0 alone, so `in` must not be empty.
    qv_compute_forward_t *k = ops[opcode].forward[vars[in[0]].desc.type];
    ASSERT_NE(k, nullptr) << "no forward kernel for opcode " << opcode;
    k(&e, a.in, a.in_d, a.out, a.out_d, consts.data(), workspace_ptr(opcode, a, consts));
  }
  void backward(uint32_t opcode, const std::vector<uint32_t> &in, const std::vector<uint32_t> &out,
                const std::vector<uint64_t> &consts, const std::vector<uint32_t> &no_grad = {}) {
    // The caller sets the output gradients with set_grad beforehand, since they are what the
    // kernel propagates back to the inputs.
    sync();
    Args a = gather(in, out, no_grad);
    qv_compute_backward_t *k = ops[opcode].backward[vars[in[0]].desc.type];
    ASSERT_NE(k, nullptr) << "no backward kernel for opcode " << opcode;
    k(&e, a.in, a.in_g, a.in_d, a.out, a.out_g, a.out_d, consts.data(), workspace_ptr(opcode, a, consts));
  }
  bool propagate(uint32_t opcode, const std::vector<uint32_t> &in, const std::vector<uint32_t> &out,
                 const std::vector<uint64_t> &consts, Machine &m) {
    sync();
    Args a = gather(in, out, {});
    // Only descriptors are passed, no data pointers. The operation can write the output
    // descriptors in vars, where the caller reads them afterwards, and a refusal shows as false
    // with its code and message in m.
    return ops[opcode].propagate(&e, a.in_d, a.out_d, consts.data(), m.m, &ops[opcode]);
  }

 private:
  // Slots past the given arguments stay null. The lists must not be longer than
  // QV_COMPUTE_MAX_ARGS.
  struct Args {
    void *in[QV_COMPUTE_MAX_ARGS] = {}, *in_g[QV_COMPUTE_MAX_ARGS] = {};
    void *out[QV_COMPUTE_MAX_ARGS] = {}, *out_g[QV_COMPUTE_MAX_ARGS] = {};
    qv_compute_var_t *in_d[QV_COMPUTE_MAX_ARGS] = {}, *out_d[QV_COMPUTE_MAX_ARGS] = {};
  };
  Args gather(const std::vector<uint32_t> &in, const std::vector<uint32_t> &out, const std::vector<uint32_t> &no_grad) {
    Args a;
    for (size_t i = 0; i < in.size(); i++) {
      qv_compute_var_t &v = vars[in[i]];
      a.in_d[i] = &v;
      a.in[i] = v.value_offset >= 0 ? at(v.value_offset) : nullptr;
      bool skip = false;
      // The entries of no_grad are positions in `in`, not variable indexes: {1} drops the gradient
      // of the second input.
      for (uint32_t s : no_grad) skip = skip || s == i;
      a.in_g[i] = !skip && v.grad_offset >= 0 ? at(v.grad_offset) : nullptr;
    }
    for (size_t i = 0; i < out.size(); i++) {
      qv_compute_var_t &v = vars[out[i]];
      a.out_d[i] = &v;
      a.out[i] = v.value_offset >= 0 ? at(v.value_offset) : nullptr;
      a.out_g[i] = v.grad_offset >= 0 ? at(v.grad_offset) : nullptr;
    }
    return a;
  }
  // Scratch of the size the operation asks for (filled with garbage, as a
  // shared workspace would be).
  void *workspace_ptr(uint32_t opcode, Args &a, const std::vector<uint64_t> &consts) {
    qv_compute_estimate_workspace_t *est = ops[opcode].estimate_workspace;
    if (est == nullptr) return nullptr;
    int64_t bytes = est(&e, a.in_d, a.out_d, consts.data());
    // Rounds up to whole words, so 20 bytes take 3 words and 0 bytes still take one. Every call
    // refills the scratch, so a backward kernel can't find what the forward one left there.
    workspace.assign((size_t)(bytes / 8 + 1), 0x7ff4000000000001ull);
    return workspace.data();
  }
};

// ---- the reference script ----

struct RefCase {
  std::string header;  // "<op> <dtype> key=value..."
  std::vector<std::pair<std::string, std::vector<double>>> tensors;
};

using RefResult = std::map<std::string, std::vector<double>>;

inline bool reference_available() {
  // The exit status is zero only if all three imports work. Each call starts a Python process.
  return std::system("/usr/bin/python3 -c 'import torch, numpy, sklearn' >/dev/null 2>&1") == 0;
}

// Sends all cases in one run and returns one result per "end" line, in order. A tensor y holding 0
// and 1 is sent as "y 2 0 1".
inline std::vector<RefResult> reference(const std::vector<RefCase> &cases) {
  std::ostringstream in;
  // Seventeen significant digits bring a double back unchanged from text.
  in.precision(17);
  for (const RefCase &c : cases) {
    in << "case " << c.header << "\n";
    for (const auto &[name, values] : c.tensors) {
      in << name << " " << values.size();
      for (double v : values) in << " " << v;
      in << "\n";
    }
    in << "end\n";
  }
  std::vector<RefResult> out;
  RefResult cur;
  for (const std::vector<std::string> &words : python_reference::run("tests/compute_kernels_b/reference.py", in.str())) {
    const std::string name = words.empty() ? std::string() : words[0];
    if (name == "end") {
      out.push_back(cur);
      // Without this, a name that the next case doesn't return, such as "sum", would keep the
      // value of the case before.
      cur.clear();
      continue;
    }
    cur[name] = python_reference::numbers(words, 1);
  }
  return out;
}

inline void expect_close(const std::vector<double> &got, const std::vector<double> &want, double tol,
                         const std::string &what) {
  // Ends the comparison on a size mismatch, before the loop could index past the shorter list.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    // The tolerance is relative, but with a floor for small values: a wanted 0 with tol 1e-10
    // allows 1e-12. A tol of 0 asks for equality, and a NaN on either side fails.
    double scale = std::max(std::fabs(want[i]), 1e-2);
    EXPECT_LE(std::fabs(got[i] - want[i]), tol * scale) << what << " element " << i << ": " << got[i] << " vs "
                                                        << want[i];
  }
}

inline double tolerance(uint8_t type) { return type == QV_TENSOR_F32 ? 1e-4 : 1e-10; }

}  // namespace kb

#endif
