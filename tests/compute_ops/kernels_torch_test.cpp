// Forward and backward kernels of the operation table against PyTorch
// autograd (run as /usr/bin/python3): every case runs in f32 and f64 on
// random inputs, calling the table's slots on hand-built variables. The
// backward kernels must add into gradients that already hold values.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "tests/compute_ops/ops_fixture.h"
#include "tests/support/torch_reference.h"

namespace {

using namespace ops_test;
using torch_reference::expect_close;
using torch_reference::torch_available;

// Reaches both sides of the comparison: the table gets it as a cell through F(kNaN), the reference
// as a number printed into its input text.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  std::string op;  // the reference's name of the operation
  uint32_t opcode;
  std::vector<double> params;  // given to the reference
  // The same settings as params, encoded for the table's slot. The two lists are written by hand
  // and must agree. Losses differ: their second parameter has no cell and matches the batch field
  // instead.
  std::vector<uint64_t> cells;
  std::vector<std::vector<int32_t>> inputs;
  std::vector<int32_t> output;
  // The test gives this value to the output tensor as well. The reference never sees the field, so
  // the loss cases repeat it as their second parameter.
  int8_t batch = -1;            // of the inputs
  double low = -3, high = 3;    // input range
  bool away_from_zero = false;  // second input (a divisor) kept away from 0
};

std::vector<Case> cases() {
  std::vector<Case> c;
  // Input and output share one shape, which is 3 by 5 unless the case passes its own.
  auto unary = [&](std::string op, uint32_t code, std::vector<double> params, std::vector<uint64_t> cells,
                   std::vector<int32_t> shape = {3, 5}) {
    c.push_back({op, code, params, cells, {shape}, shape});
  };
  unary("relu", 58, {}, {});
  unary("leaky_relu", 39, {0.3, kNaN, 0.0}, {F(0.3), F(kNaN), F(0.0)});
  unary("leaky_relu", 39, {0.5, kNaN, 1.0}, {F(0.5), F(kNaN), F(1.0)});
  unary("leaky_relu", 39, {0.2, 1.5, -0.5}, {F(0.2), F(1.5), F(-0.5)});
  unary("leaky_relu", 39, {0.0, kNaN, 0.0}, {F(0.0), F(kNaN), F(0.0)});
  unary("elu", 26, {1.0}, {F(1.0)});
  unary("elu", 26, {0.7}, {F(0.7)});
  unary("celu", 17, {1.0}, {F(1.0)});
  unary("celu", 17, {1.3}, {F(1.3)});
  unary("selu", 61, {}, {});
  unary("sigmoid", 62, {}, {});
  unary("hard_sigmoid", 36, {0.2, 0.5}, {F(0.2), F(0.5)});
  unary("hard_sigmoid", 36, {0.3, 0.4}, {F(0.3), F(0.4)});
  unary("softmax", 66, {}, {}, {4, 6});
  unary("softmax", 66, {}, {}, {2, 3, 4});
  unary("softmax", 66, {}, {}, {7});
  unary("softplus", 67, {}, {});
  unary("softsign", 68, {}, {});
  unary("tanh", 77, {}, {});
  unary("lecun_tanh", 40, {}, {});
  unary("exp", 29, {}, {});
  unary("scale", 60, {0.1}, {F(0.1)});
  unary("scale", 60, {-2.5}, {F(-2.5)});
  // Only the first element spells out its type; the nested braces after it cannot be deduced on
  // their own and take the type from it.
  for (auto [op, code] : {std::pair<const char *, uint32_t>{"add", 5}, {"sub", 72}, {"mul", 52}, {"div", 23}}) {
    Case k{op, code, {}, {}, {{4, 3}, {4, 3}}, {4, 3}};
    // Converted to std::string because comparing two const char pointers would compare addresses,
    // not text.
    k.away_from_zero = std::string(op) == "div";
    c.push_back(k);
  }
  // The second input is as long as the last dimension of the first, so its 4 values are shared by
  // 6 rows and its gradient must sum over them.
  c.push_back({"add_bias", 6, {}, {}, {{2, 3, 4}, {4}}, {2, 3, 4}});
  c.push_back({"add_bias", 6, {}, {}, {{5}, {5}}, {5}});
  c.push_back({"add_bias", 6, {}, {}, {{6, 2}, {2}}, {6, 2}});
  for (auto [op, code] : {std::pair<const char *, uint32_t>{"loss_abstract", 42}, {"loss_square", 47}}) {
    // The output keeps the shape of the inputs under every reduction value.
    for (int reduction = 0; reduction <= 4; reduction++) {
      Case k{op, code, {(double)reduction, 0}, {E(reduction)}, {{4, 3}, {4, 3}}, {4, 3}};
      k.batch = 0;
      c.push_back(k);
    }
    Case flat{op, code, {3, -1}, {E(3)}, {{6}, {6}}, {6}};
    c.push_back(flat);
    Case column{op, code, {3, 0}, {E(3)}, {{8, 1}, {8, 1}}, {8, 1}};
    column.batch = 0;
    c.push_back(column);
    Case plain{op, code, {2, -1}, {E(2)}, {{5, 3}, {5, 3}}, {5, 3}};
    c.push_back(plain);
  }
  // Shapes are given as stored, before any transposition; out is the shape of the finished
  // product. The flags become cells of 0 or 1.
  auto matmul = [&](std::vector<int32_t> a, std::vector<int32_t> b, std::vector<int32_t> out, bool ta, bool tb,
                    double alpha, double beta) {
    c.push_back({"matmul", 49, {(double)ta, (double)tb, alpha, beta}, {ta, tb, F(alpha), F(beta)}, {a, b}, out});
  };
  matmul({3, 4}, {4, 5}, {3, 5}, false, false, 1, 0);
  // The first input is stored 4 by 3 and read as 3 by 4, which gives 3 by 5 with the second. A
  // nonzero beta makes the result depend on the output's initial values.
  matmul({4, 3}, {4, 5}, {3, 5}, true, false, 0.5, 1);
  matmul({3, 4}, {5, 4}, {3, 5}, false, true, 1, 0.25);
  matmul({4, 3}, {5, 4}, {3, 5}, true, true, -1.5, 0.5);
  matmul({2, 3}, {2, 4}, {3, 4}, true, false, 1, 0);
  matmul({4, 2, 3}, {3, 5}, {4, 2, 5}, false, false, 1, 0);
  matmul({6, 2, 3}, {6, 3, 4}, {6, 2, 4}, false, false, 2, 0);
  matmul({2, 3}, {5, 3, 4}, {5, 2, 4}, false, false, 1, 1);
  matmul({3, 4, 2}, {3, 5, 4}, {3, 2, 5}, true, true, 1, 0);
  matmul({2, 3, 4, 2}, {2, 3, 4, 5}, {2, 3, 2, 5}, true, false, 0.75, 0);
  // A stack of one matrix is shared by every product of the other stack.
  matmul({1, 2, 3}, {4, 3, 5}, {4, 2, 5}, false, false, 1, 0);
  matmul({4, 2, 3}, {1, 3, 5}, {4, 2, 5}, false, false, 1, 0.5);
  // Both transpositions meet sharing here: a single 2 by 3 matrix multiplies four matrices read as
  // 3 by 5, giving four products of 2 by 5.
  matmul({1, 1, 3, 2}, {2, 2, 5, 3}, {2, 2, 2, 5}, true, true, 1.5, 0);
  return c;
}

// One case in one precision: its inputs, output gradient, initial output
// and initial input gradients.
struct CaseRun {
  // Points into the test's case list, which must outlive the runs and must not grow while they
  // exist.
  const Case *c;
  uint8_t type;
  std::vector<std::vector<double>> inputs;
  std::vector<double> dy, c0;
  std::vector<std::vector<double>> grads0;
};

// Rounds f32 inputs up front, so that the kernel and the reference start from the same
// representable number.
double round_to(uint8_t type, double v) { return type == QV_TENSOR_F32 ? (double)(float)v : v; }

std::vector<double> random_values(std::mt19937_64 &rng, int64_t n, double low, double high, uint8_t type,
                                  bool away_from_zero = false) {
  std::uniform_real_distribution<double> u(low, high);
  std::vector<double> v((size_t)n);
  for (double &x : v) {
    x = u(rng);
    // Maps the range -3 to 3 onto -2 to -0.5 and 0.5 to 2, keeping the sign: -3 becomes -2, 0
    // becomes 0.5 and 1 stays 1. Rounding comes afterwards, so the final value is the one that
    // fits the type.
    if (away_from_zero) x = (x < 0 ? -0.5 : 0.5) + x / 2;
    x = round_to(type, x);
  }
  return v;
}

// Writes one line: the rank, the dimensions, then the values. A 2 by 3 tensor starts with "2 2 3"
// and six values follow.
void write_tensor(std::ostream &out, const std::vector<int32_t> &shape, const std::vector<double> &values) {
  out << shape.size();
  for (int32_t d : shape) out << " " << d;
  for (double v : values) out << " " << v;
  out << "\n";
}

// Runs the reference over every run; one vector per result line.
std::vector<std::vector<double>> reference(const std::vector<CaseRun> &runs) {
  // Each run is sent as a header line, one line per input and the output gradient. The reading
  // script relies on this order.
  return torch_reference::run("tests/compute_ops/torch_reference.py", [&](std::ostream &in) {
    for (const CaseRun &r : runs) {
      in << r.c->op << " " << type_name(r.type) << " " << r.c->params.size();
      for (double p : r.c->params) in << " " << p;
      in << "\n";
      for (size_t i = 0; i < r.inputs.size(); i++) write_tensor(in, r.c->inputs[i], r.inputs[i]);
      write_tensor(in, r.c->output, r.dy);
      // Only matmul has a beta that lets the initial output affect the result, so only it sends
      // that tensor.
      if (r.c->op == "matmul") write_tensor(in, r.c->output, r.c0);
    }
  });
}

TEST(KernelsAgainstTorch, ForwardAndBackwardInBothPrecisions) {
  if (!torch_available()) GTEST_SKIP() << "/usr/bin/python3 with torch is not installed: no reference results";
  // The fixed seed makes the inputs repeat from run to run; adding or moving a case changes the
  // values drawn for those after it.
  std::mt19937_64 rng(20261217);
  std::vector<Case> all = cases();
  std::vector<CaseRun> runs;
  // Must iterate by reference, because each run keeps the address of its case; a copy would be
  // gone after the iteration.
  for (const Case &c : all) {
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      CaseRun r{&c, type, {}, {}, {}, {}};
      for (size_t i = 0; i < c.inputs.size(); i++)
        r.inputs.push_back(random_values(rng, count_of(c.inputs[i]), c.low, c.high, type, i == 1 && c.away_from_zero));
      r.dy = random_values(rng, count_of(c.output), -1, 1, type);
      r.c0 = random_values(rng, count_of(c.output), -1, 1, type);
      for (size_t i = 0; i < c.inputs.size(); i++)
        r.grads0.push_back(random_values(rng, count_of(c.inputs[i]), -1, 1, type));
      runs.push_back(r);
    }
  }
  // All runs go to the reference in one call, so inputs are generated completely before any kernel
  // is tested.
  std::vector<std::vector<double>> ref = reference(runs);
  // Next unread result. Each run consumes one line for the forward output and one per input
  // gradient: two for a unary operation, three for a binary one.
  size_t line = 0;
  for (const CaseRun &r : runs) {
    const Case &c = *r.c;
    std::ostringstream name;
    name << c.op << " " << type_name(r.type) << " params";
    for (double p : c.params) name << " " << p;
    name << " shape";
    for (int32_t d : c.inputs[0]) name << " " << d;
    ASSERT_LT(line + c.inputs.size(), ref.size() + 1) << "reference results missing at " << name.str();
    const double tol = r.type == QV_TENSOR_F32 ? 1e-4 : 1e-10;

    std::vector<Tensor> inputs;
    for (size_t i = 0; i < c.inputs.size(); i++) inputs.push_back({c.inputs[i], r.inputs[i], c.batch});
    // The output starts with values that a forward without beta overwrites.
    Call call(c.opcode, r.type, inputs, {{c.output, r.c0, c.batch}}, c.cells);
    call.forward();
    // The call numbers its variables with the inputs first, so the index equal to the input count
    // is the output.
    expect_close(call.get(c.inputs.size()), ref[line++], tol, name.str() + " forward");

    // Gradients are filled before the backward pass with nonzero values, so a kernel that
    // overwrites instead of adding fails the comparison.
    for (size_t i = 0; i < c.inputs.size(); i++) call.set_grad(i, r.grads0[i]);
    call.set_grad(c.inputs.size(), r.dy);
    call.backward();
    for (size_t i = 0; i < c.inputs.size(); i++) {
      std::vector<double> want = ref[line++];
      // The reference returns the bare gradient, so the starting value is added here: 0.25 held
      // before and 1.5 computed must give 1.75. The double bound keeps the loop inside both
      // vectors if their lengths differ.
      for (size_t k = 0; k < want.size() && k < r.grads0[i].size(); k++) want[k] += r.grads0[i][k];
      expect_close(call.get_grad(i), want, tol, name.str() + " gradient of input " + std::to_string(i));
    }
  }
  // Leftover lines would mean that the runs and the reference results are out of step.
  EXPECT_EQ(line, ref.size());
}

}  // namespace
