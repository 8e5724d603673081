// The classification losses (cross entropy of logits, log loss of
// probabilities; per-class targets and class indexes; with and without
// class weights and stored probabilities; every reduction) against torch's
// CrossEntropyLoss, NLLLoss, BCEWithLogitsLoss and autograd, in f32 and
// f64. Backward kernels must add into gradients that already hold values.
#include <random>

#include "tests/compute_kernels_b/kernel_fixture.h"

namespace {

using namespace kb;

// One configuration, run in f32 and again in f64. `op` names the computation in the script and
// `opcode` the operation called here, and the two need not pair one to one.
struct LossCase {
  std::string op;  // cce, cce_sparse, log, log_sparse, bce
  uint32_t opcode;
  std::vector<int32_t> shape;  // of the computed input
  int8_t batch;
  int32_t reduction;
  bool weights;
  bool probabilities;
};

// Five reductions, with and without weights, for four operations make 40 cases. Eight special ones
// bring it to 48, so the test does 96 runs.
std::vector<LossCase> loss_cases() {
  std::vector<LossCase> c;
  for (int32_t reduction = 0; reduction <= 4; reduction++)
    for (bool weights : {false, true}) {
      // Stored probabilities alternate with the reduction: here with 0, 2 and 4, and in the sparse
      // form with 1 and 3. Both ways are covered without doubling the cases.
      c.push_back({"cce", 43, {6, 4}, 0, reduction, weights, reduction % 2 == 0});
      c.push_back({"cce_sparse", 44, {6, 4}, 0, reduction, weights, reduction % 2 == 1});
      c.push_back({"log", 45, {6, 4}, 0, reduction, weights, false});
      c.push_back({"log_sparse", 46, {6, 4}, 0, reduction, weights, false});
    }
  // Rows in a sequence batch, no batch dimension, one row.
  c.push_back({"cce", 43, {3, 2, 5}, 1, 3, true, true});
  c.push_back({"cce_sparse", 44, {3, 2, 5}, 1, 0, false, false});
  c.push_back({"cce", 43, {4, 3}, -1, 0, false, false});
  // A single dimension is one row: 7 classes, with outputs of shape {1}.
  c.push_back({"cce_sparse", 44, {7}, -1, 2, true, true});
  c.push_back({"log", 45, {2, 3, 3}, -1, 1, true, false});
  c.push_back({"log_sparse", 46, {5}, -1, 3, false, false});
  // Two classes whose first logit is 0: the logistic loss.
  c.push_back({"bce", 44, {8, 2}, 0, 4, false, false});
  c.push_back({"bce", 44, {8, 2}, 0, 4, true, false});
  return c;
}

struct LossRun {
  // Points into the case list, which must outlive the runs and not grow meanwhile.
  const LossCase *c;
  uint8_t type;
  // r is the gradient given to the loss, while gx0 and gy0 are what the input gradients hold
  // before the backward pass.
  std::vector<double> x, y, w, r, gx0, gy0;
};

bool sparse(const LossCase &c) { return c.opcode == 44 || c.opcode == 46; }

TEST(ClassificationLossesAgainstTorch, ForwardAndBackwardInBothPrecisions) {
  if (!reference_available()) GTEST_SKIP() << "/usr/bin/python3 with torch, numpy and sklearn is not installed";
  // A fixed seed repeats the same draws. All cases share the generator, so a new case in the
  // middle changes the inputs of those after it.
  std::mt19937_64 rng(56002);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<LossCase> all = loss_cases();
  std::vector<LossRun> runs;
  std::vector<RefCase> refs;
  for (const LossCase &c : all)
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      auto rnd = [&](double lo, double hi) {
        double v = lo + (hi - lo) * u(rng);
        // Rounded to f32 here, so that the script and the kernel start from the same number and
        // the input adds no error of its own.
        return type == QV_TENSOR_F32 ? (double)(float)v : v;
      };
      int64_t n = count_of(c.shape);
      int32_t k = c.shape.back();
      int64_t rows = n / k;
      LossRun r{&c, type, {}, {}, {}, {}, {}, {}};
      bool logits = c.opcode == 43 || c.opcode == 44;
      // Probabilities start at 0.05, well above the clipping limit, and their rows don't sum to 1,
      // so the division by the sum is tested too.
      for (int64_t i = 0; i < n; i++) r.x.push_back(logits ? rnd(-3, 3) : rnd(0.05, 1));
      if (c.op == "bce")
        for (int64_t i = 0; i < rows; i++) r.x[i * 2] = 0;
      if (sparse(c)) {
        for (int64_t i = 0; i < rows; i++) r.y.push_back((double)(rng() % (uint64_t)k));
      } else {
        // Rows that sum to 1 (a distribution), as the gradients assume.
        for (int64_t i = 0; i < rows; i++) {
          std::vector<double> row;
          double s = 0;
          for (int32_t j = 0; j < k; j++) s += row.emplace_back(rnd(0, 1));
          for (double v : row) r.y.push_back(type == QV_TENSOR_F32 ? (double)(float)(v / s) : v / s);
        }
      }
      if (c.weights)
        for (int32_t j = 0; j < k; j++) r.w.push_back(rnd(0.2, 2));
      for (int64_t i = 0; i < rows; i++) r.r.push_back(rnd(0.5, 1.5));
      for (int64_t i = 0; i < n; i++) r.gx0.push_back(rnd(-1, 1));
      for (int64_t i = 0; i < n; i++) r.gy0.push_back(rnd(-1, 1));
      // {3, 2, 5} with batch dimension 1 gives 2. Without a batch dimension, a matrix such as {4,
      // 3} counts its 4 rows, and other shapes give 1.
      int32_t batch = c.batch >= 0 ? c.shape[c.batch] : (c.shape.size() == 2 ? c.shape[0] : 1);
      RefCase ref;
      ref.header = c.op + (type == QV_TENSOR_F32 ? " f32" : " f64") + " k=" + std::to_string(k) +
                   " reduction=" + std::to_string(c.reduction) + " batch=" + std::to_string(batch);
      ref.tensors = {{"x", r.x}, {"y", r.y}, {"r", r.r}};
      if (c.weights) ref.tensors.push_back({"w", r.w});
      refs.push_back(ref);
      runs.push_back(r);
    }
  // The script runs once for all cases, which is why the inputs are built in one loop and compared
  // in another. runs, refs and want share the same index.
  std::vector<RefResult> want = reference(refs);
  ASSERT_EQ(want.size(), runs.size());
  for (size_t i = 0; i < runs.size(); i++) {
    const LossRun &r = runs[i];
    const LossCase &c = *r.c;
    // Not const because it is read with [], which gives an empty list for a missing name. A result
    // the script didn't return then fails on its size.
    RefResult &ref = want[i];
    std::string name = refs[i].header + (c.weights ? " weighted" : "") + (c.probabilities ? " probabilities" : "");
    double tol = tolerance(r.type);
    uint8_t cls = r.type == QV_TENSOR_F32 ? QV_TENSOR_I32 : QV_TENSOR_I64;
    std::vector<int32_t> row_shape = c.shape;
    row_shape.back() = 1;
    int64_t rows = (int64_t)r.r.size();

    Engine e;
    uint32_t x = e.add({c.shape, r.type, r.x, c.batch});
    uint32_t y = sparse(c) ? e.add({row_shape, cls, r.y, c.batch}) : e.add({c.shape, r.type, r.y, c.batch});
    // The 0 without weights is only a filler, and also the index of x, so w must be used only when
    // the case has weights.
    uint32_t w = c.weights ? e.add({{c.shape.back()}, r.type, r.w}) : 0;
    // Outputs start with garbage that the forward pass must overwrite.
    std::vector<double> junk((size_t)count_of(c.shape), 7.5), row_junk((size_t)rows, 7.5);
    uint32_t loss = e.add({row_shape, r.type, row_junk});
    uint32_t pred = e.add({row_shape, cls, row_junk});
    uint32_t sum = e.add({row_shape, r.type, row_junk});
    // Always created, but passed to the operation only when the case asks for probabilities.
    uint32_t probs = e.add({c.shape, r.type, junk, c.batch});
    std::vector<uint32_t> in = {x, y};
    if (c.weights) in.push_back(w);
    std::vector<uint32_t> out = {loss, pred, sum};
    if (c.probabilities) out.push_back(probs);
    std::vector<uint64_t> consts = {(uint64_t)c.reduction, c.weights ? 1u : 0u, c.probabilities ? 1u : 0u};

    e.forward(c.opcode, in, out, consts);
    expect_close(e.get(loss), ref["loss"], tol, name + " loss");
    // Class indexes must match exactly, hence the tolerance of 0.
    expect_close(e.get(pred), ref["pred"], 0, name + " predicted classes");
    if (ref.count("sum")) expect_close(e.get(sum), ref["sum"], tol, name + " sum");
    if (c.probabilities) expect_close(e.get(probs), ref["probs"], tol, name + " probabilities");

    // Starting from nonzero gradients tells adding from overwriting. The expected values below are
    // the script's gradient plus these.
    e.set_grad(x, r.gx0);
    if (!sparse(c)) e.set_grad(y, r.gy0);
    e.set_grad(loss, r.r);
    e.backward(c.opcode, in, out, consts);
    std::vector<double> gx = ref["gx"];
    for (size_t k = 0; k < gx.size(); k++) gx[k] += r.gx0[k];
    // Takes the script's value from ref, not from gx, where gx0 has already been added. The two
    // are opposite because the softmax shares and the targets each sum to 1.
    if (c.op == "bce")  // the first logit's gradient is the opposite of the second's
      for (int64_t k = 0; k < rows; k++) gx[k * 2] = r.gx0[k * 2] - ref["gx"][k * 2 + 1];
    expect_close(e.get_grad(x), gx, tol, name + " gradient of the computed input");
    if (!sparse(c)) {
      std::vector<double> gy = ref["gy"];
      for (size_t k = 0; k < gy.size(); k++) gy[k] += r.gy0[k];
      expect_close(e.get_grad(y), gy, tol, name + " gradient of the expected input");
    }
  }
}

}  // namespace
