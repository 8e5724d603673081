// The LSTM operation's kernels against torch.nn.LSTM (run as
// /usr/bin/python3) with the same weights copied in: outputs, final states
// and every input gradient, in f32 and f64, over one and two layers, one and
// two directions, several sequence lengths and batch sizes, with and
// without the bias and the whole sequence as output. The backward kernel
// must add into input gradients that already hold values.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/compute_ops/ops_fixture.h"
#include "tests/support/torch_reference.h"

namespace {

using namespace ops_test;
using torch_reference::expect_close;
using torch_reference::torch_available;

// Compares the LSTM kernels with PyTorch over a table of sizes, in both precisions. The test first
// draws the random inputs and gradients of all runs, then writes them as text for one call of the
// reference script, and finally replays each run through the kernels. Results come back as
// unlabelled rows, so the order is a contract with the script: output, hy, cy, then one gradient
// per input. A single row counter walks through them across all runs, which makes any mismatch in
// order or number affect the runs after it.
struct Sizes {
  int32_t L, I, H, D, S, B;
  bool bias, sequences;
};

// The numbers in a row are L, I, H, D, S, B. Among the rows are a single step, a batch of one and
// three layers.
const Sizes kCases[] = {
    {1, 3, 4, 1, 5, 2, true, true},  {1, 3, 4, 1, 5, 2, true, false}, {2, 3, 4, 1, 4, 3, true, true},
    {2, 3, 4, 1, 4, 3, false, false}, {1, 2, 3, 2, 4, 2, true, true},  {1, 2, 3, 2, 4, 2, true, false},
    {2, 3, 2, 2, 3, 2, true, false}, {2, 3, 2, 2, 5, 3, false, true}, {1, 4, 3, 1, 1, 2, false, false},
    {1, 3, 2, 2, 1, 2, true, true},  {2, 2, 3, 1, 7, 1, true, false}, {3, 2, 2, 2, 2, 2, true, true},
};

int32_t weights_of(const Sizes &z) {
  const int32_t E = z.D * z.H;
  return 4 * z.D * z.H * (z.I + z.H) + (z.L - 1) * 4 * z.D * z.H * (E + z.H);
}

// The last-step form drops the step dimension: with S 5, B 2, H 4 and one direction, {5, 2, 4}
// becomes {2, 4}.
std::vector<int32_t> output_shape(const Sizes &z) {
  return z.sequences ? std::vector<int32_t>{z.S, z.B, z.D * z.H} : std::vector<int32_t>{z.B, z.D * z.H};
}

// The op's inputs and outputs: shapes and cells.
struct Op {
  std::vector<std::vector<int32_t>> in, out;
  std::vector<uint64_t> cells;
};

Op op_of(const Sizes &z) {
  Op op;
  const int32_t E = z.D * z.H;
  op.in = {{z.S, z.B, z.I}, {z.L, z.D, z.B, z.H}, {z.L, z.D, z.B, z.H}, {weights_of(z)}};
  // Without the bias the operation has four inputs, so its outputs start at index 4 instead of 5.
  // Callers must index outputs from in.size().
  if (z.bias) op.in.push_back({z.L, z.D, 4 * z.H});
  std::vector<int32_t> unit{z.L, z.S, z.D, z.B, z.H};
  op.out = {output_shape(z), {z.L, z.D, z.B, z.H}, {z.L, z.D, z.B, z.H}, unit, unit, unit, unit, unit, unit,
            {z.L, z.S, z.D, z.B, 4 * z.H}, {z.L, z.S, z.B, E}};
  op.cells = {z.bias, z.sequences, 1, (uint64_t)z.L, (uint64_t)z.I, (uint64_t)E, (uint64_t)z.S, (uint64_t)z.D};
  return op;
}

struct CaseRun {
  Sizes z;
  uint8_t type;
  // The second member holds what the input gradients contain before backward runs.
  std::vector<std::vector<double>> inputs, grads0;
  std::vector<double> dy, dhy, dcy;
};

std::vector<double> random_values(std::mt19937_64 &rng, int64_t n, double range, uint8_t type) {
  std::uniform_real_distribution<double> u(-range, range);
  std::vector<double> v((size_t)n);
  // For f32 the draw is rounded to float first, so the script, the kernel and the expected sums
  // all start from the same number.
  for (double &x : v) x = type == QV_TENSOR_F32 ? (double)(float)u(rng) : u(rng);
  return v;
}

void write_line(std::ostream &out, const std::vector<double> &values) {
  for (size_t k = 0; k < values.size(); k++) out << (k ? " " : "") << values[k];
  out << "\n";
}

// A run is one header row with six sizes, two flags written as 0 or 1 and the type name, then one
// row per input and the three output gradients. The bias flag tells how many input rows follow:
// five or four.
std::vector<std::vector<double>> reference(const std::vector<CaseRun> &runs) {
  return torch_reference::run("tests/compute_lstm/torch_lstm.py", [&](std::ostream &in) {
    for (const CaseRun &r : runs) {
      const Sizes &z = r.z;
      in << z.L << " " << z.I << " " << z.H << " " << z.D << " " << z.S << " " << z.B << " " << z.bias << " "
         << z.sequences << " " << type_name(r.type) << "\n";
      for (const auto &v : r.inputs) write_line(in, v);
      write_line(in, r.dy);
      write_line(in, r.dhy);
      write_line(in, r.dcy);
    }
  });
}

std::string name_of(const CaseRun &r) {
  const Sizes &z = r.z;
  std::ostringstream s;
  s << type_name(r.type) << " L" << z.L << " I" << z.I << " H" << z.H << " D" << z.D << " S" << z.S << " B" << z.B
    << (z.bias ? " bias" : " no bias") << (z.sequences ? " sequences" : " last step");
  return s.str();
}

TEST(LstmAgainstTorch, ForwardAndBackward) {
  if (!torch_available()) GTEST_SKIP() << "/usr/bin/python3 with torch is not installed: no reference results";
  std::mt19937_64 rng(143);
  std::vector<CaseRun> runs;
  for (const Sizes &z : kCases) {
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      CaseRun r{z, type, {}, {}, {}, {}, {}};
      Op op = op_of(z);
      // One range per input, in the order of op.in; the fifth is used only when there is a bias.
      const double ranges[] = {1.0, 0.8, 0.8, 0.6, 0.5};
      for (size_t i = 0; i < op.in.size(); i++) {
        r.inputs.push_back(random_values(rng, count_of(op.in[i]), ranges[i], type));
        r.grads0.push_back(random_values(rng, count_of(op.in[i]), 1.0, type));
      }
      r.dy = random_values(rng, count_of(op.out[0]), 1.0, type);
      r.dhy = random_values(rng, count_of(op.out[1]), 1.0, type);
      r.dcy = random_values(rng, count_of(op.out[2]), 1.0, type);
      runs.push_back(r);
    }
  }
  std::vector<std::vector<double>> ref = reference(runs);
  size_t line = 0;
  for (const CaseRun &r : runs) {
    const Op op = op_of(r.z);
    const std::string name = name_of(r);
    const size_t n_in = op.in.size();
    // A run takes eight rows with the bias and seven without. Stopping here keeps the reads below
    // from running past the end when the script returned too little.
    ASSERT_LE(line + 3 + n_in, ref.size()) << "reference results missing at " << name;
    const double tol = r.type == QV_TENSOR_F32 ? 1e-4 : 1e-10;
    std::vector<Tensor> inputs, outputs;
    for (size_t i = 0; i < n_in; i++) inputs.push_back({op.in[i], r.inputs[i]});
    for (const auto &shape : op.out) outputs.push_back({shape, {}});
    Call call(48, r.type, inputs, outputs, op.cells);
    call.forward();
    expect_close(call.get(n_in), ref[line++], tol, name + " output");
    expect_close(call.get(n_in + 1), ref[line++], tol, name + " hy");
    expect_close(call.get(n_in + 2), ref[line++], tol, name + " cy");

    // Filling the input gradients beforehand is what shows that backward adds to them instead of
    // overwriting.
    for (size_t i = 0; i < n_in; i++) call.set_grad(i, r.grads0[i]);
    call.set_grad(n_in, r.dy);
    call.set_grad(n_in + 1, r.dhy);
    call.set_grad(n_in + 2, r.dcy);
    call.backward();
    const char *const names[] = {"input", "hx", "cx", "weight", "bias"};
    for (size_t i = 0; i < n_in; i++) {
      std::vector<double> want = ref[line++];
      // The reference holds the bare gradient, so the starting values are added to it. The double
      // bound keeps a row of unexpected length from being indexed out of range.
      for (size_t k = 0; k < want.size() && k < r.grads0[i].size(); k++) want[k] += r.grads0[i][k];
      expect_close(call.get_grad(i), want, tol, name + " gradient of " + names[i]);
    }
  }
  // Rows left over would mean that the script and this loop disagree on what a run returns.
  EXPECT_EQ(line, ref.size());
}

}  // namespace
