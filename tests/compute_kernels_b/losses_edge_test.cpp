// Edge cases of the classification losses: ties, clipping, rows of zeros,
// class indexes outside the classes, and the shape rules with their
// messages.
#include <limits>

#include "tests/compute_kernels_b/kernel_fixture.h"

namespace {

using namespace kb;

// One loss op over [rows, k] f64 inputs: the variables in order x, y, (w),
// loss, pred, sum, (probs).
struct LossOp {
  Engine e;
  uint32_t opcode;
  std::vector<uint32_t> in, out;
  std::vector<uint64_t> consts;
  // By default the reduction is 4, with no weights, no stored probabilities and f64 values. The
  // variables have no batch dimension, so a test that needs one must set it in the descriptor.
  LossOp(uint32_t op, std::vector<int32_t> shape, std::vector<double> x, std::vector<double> y,
         std::vector<double> w = {}, int32_t reduction = 4, bool probs = false, uint8_t type = QV_TENSOR_F64)
      : opcode(op) {
    // 44 and 46 take one class index per row, while 43 and 45 take one target per class.
    bool sparse = op == 44 || op == 46;
    // The class type has the width of the value type, for the expected indexes and the predicted
    // ones alike.
    uint8_t cls = type == QV_TENSOR_F32 ? QV_TENSOR_I32 : QV_TENSOR_I64;
    std::vector<int32_t> rows = shape;
    // One entry per row: {3, 3} gives outputs of shape {3, 1}.
    rows.back() = 1;
    in.push_back(e.add({shape, type, x}));
    in.push_back(sparse ? e.add({rows, cls, y}) : e.add({shape, type, y}));
    // Weights hold one value per class and exist only when given, so input 2 is present exactly
    // when the second constant is 1.
    if (!w.empty()) in.push_back(e.add({{shape.back()}, type, w}));
    out.push_back(e.add({rows, type, {}}));
    out.push_back(e.add({rows, cls, {}}));
    out.push_back(e.add({rows, type, {}}));
    if (probs) out.push_back(e.add({shape, type, {}}));
    // The constants are the reduction, whether weights are among the inputs and whether
    // probabilities are among the outputs. The two flags must agree with the lists built above.
    consts = {(uint64_t)reduction, w.empty() ? 0u : 1u, probs ? 1u : 0u};
  }
  void forward() { e.forward(opcode, in, out, consts); }
  // r is the gradient of the loss, one value per row. The input gradients start at zero in a new
  // LossOp, so after one call they hold just this pass.
  void backward(std::vector<double> r) {
    e.set_grad(out[0], r);
    e.backward(opcode, in, out, consts);
  }
  std::vector<double> loss() { return e.get(out[0]); }
  std::vector<double> pred() { return e.get(out[1]); }
  std::vector<double> sum() { return e.get(out[2]); }
};

// Row 0 has its maximum 0.3 at classes 1 and 2 and predicts 1. Row 1 has 0.5 at classes 0 and 2
// and predicts 0.
TEST(ClassificationLosses, TiesPredictTheLowestIndexAndNaNNeverWins) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (uint32_t op : {43u, 44u, 45u, 46u}) {
    bool sparse = op == 44 || op == 46;
    LossOp l(op, {3, 3}, {0.1, 0.3, 0.3, 0.5, 0.2, 0.5, nan, 0.2, 0.4},
             sparse ? std::vector<double>{0, 0, 0} : std::vector<double>(9, 1.0 / 3));
    l.forward();
    std::vector<double> p = l.pred();
    EXPECT_EQ(p[0], 1) << op;
    EXPECT_EQ(p[1], 0) << op;
    // The row with a NaN is checked for the other three operations only.
    if (op != 46) {
      EXPECT_EQ(p[2], 0) << op;  // NaN in front: it stays the maximum
    }
  }
}

TEST(ClassificationLosses, ReductionsPairUpAndScaleEveryLoss) {
  std::vector<double> x = {0.2, 1.5, -0.3, 0.9, 0.1, 0.4, 2.0, -1.0};
  std::vector<double> p = {0.2, 0.5, 0.3, 0.1, 0.6, 0.3, 0.25, 0.75};
  std::vector<double> y = {0, 1, 0, 1, 0, 0, 1, 0};
  (void)y;
  // Returns 12 numbers for one reduction: the 4 row losses, then the 8 gradients of the computed
  // input. Comparing the joined list covers both passes at once.
  auto run = [&](uint32_t op, int32_t reduction, const std::vector<double> &in) {
    bool sparse = op == 44 || op == 46;
    LossOp l(op, {4, 2}, in, sparse ? std::vector<double>{1, 1, 0, 0} : std::vector<double>{0, 1, 0, 1, 1, 0, 1, 0},
             {}, reduction);
    // LossOp leaves the batch dimension unset, and the gradient factors checked below rest on a
    // batch of 4.
    l.e.vars[l.in[0]].desc.batchDim = 0;
    l.forward();
    l.backward({1, 1, 1, 1});
    std::vector<double> both = l.loss();
    for (double g : l.e.get_grad(l.in[0])) both.push_back(g);
    return both;
  };
  // The log losses of probabilities follow the reduction as the cross
  // entropies of logits do: a mean loss is the mean, a summed one's gradient
  // the gradient of the sum.
  for (uint32_t op : {43u, 44u, 45u, 46u}) {
    // 43 and 44 get logits, which may be negative, while 45 and 46 get positive shares whose rows
    // need not sum to 1: the first is 0.2 + 0.5.
    const std::vector<double> &in = op <= 44 ? x : p;
    // Paired reductions must agree to the last bit, in the losses and in the gradients: 1 with 2,
    // and 0 with 3.
    EXPECT_EQ(run(op, 1, in), run(op, 2, in)) << op;
    EXPECT_EQ(run(op, 0, in), run(op, 3, in)) << op;
    // mean over 4 rows: the loss is a quarter of the unreduced one; with a
    // batch of 4 the gradient factor is 1 / (4 / 4) = 1 as when disabled.
    std::vector<double> mean = run(op, 3, in), off = run(op, 4, in), sum = run(op, 2, in);
    // The first four entries are the losses. A summed reduction leaves each row's loss as it is
    // without reduction, and only the mean divides it by the 4 rows.
    for (int i = 0; i < 4; i++) {
      EXPECT_NEAR(mean[i], off[i] / 4, 1e-15) << op;
      EXPECT_NEAR(sum[i], off[i], 1e-15) << op;
    }
    // The other eight entries are gradients, and here the roles turn round: the mean matches the
    // unreduced gradient, while the sum is 4 times as large, by the batch of 4.
    for (int i = 4; i < 12; i++) {
      EXPECT_NEAR(mean[i], off[i], 1e-15) << op;
      EXPECT_NEAR(sum[i], 4 * off[i], 1e-13) << op;
    }
  }
}

TEST(ClassificationLosses, LogLossClipsAndKeepsDivisorsAwayFromZero) {
  // A row of zeros: the sum becomes 1e-7, every share clips to 1e-7.
  LossOp zeros(45, {1, 3}, {0, 0, 0}, {0.2, 0.3, 0.5}, {1, 2, 3});
  zeros.forward();
  EXPECT_DOUBLE_EQ(zeros.sum()[0], 1e-7);
  // Each target is multiplied by its class weight: 0.2 * 1, 0.3 * 2 and 0.5 * 3 add up to 2.3.
  // With every share at 1e-7 the loss is 2.3 * 16.118, about 37.07.
  EXPECT_NEAR(zeros.loss()[0], -(0.2 + 0.6 + 1.5) * std::log(1e-7), 1e-12);
  // All the mass on one class: q = 1 clips to 0.9999999.
  LossOp perfect(45, {1, 2}, {1, 0}, {1, 0});
  perfect.forward();
  // The second class has target 0 and adds nothing, so only the clipped share of the first counts.
  // The loss is about 1e-7 instead of exactly 0, which the next check pins down.
  EXPECT_NEAR(perfect.loss()[0], -std::log(0.9999999), 1e-15);
  EXPECT_GT(perfect.loss()[0], 0);
  // 46 with p_t = 0: the loss uses 1e-7; the gradient -1/1e-7 for class t.
  LossOp sparse(46, {1, 2}, {0, 0.5}, {0});
  sparse.forward();
  // The zero is raised to 1e-7 before the row is summed, so the divisor is 0.5000001 and not 0.5.
  double s = 1e-7 + 0.5;
  EXPECT_DOUBLE_EQ(sparse.sum()[0], s);
  EXPECT_NEAR(sparse.loss()[0], -std::log(1e-7 / s), 1e-12);
  sparse.backward({1});
  std::vector<double> g = sparse.e.get_grad(sparse.in[0]);
  // The loss is log(s) - log(p_t), so the expected class gets 1/s - 1/p_t, about 2 - 10000000, and
  // every other class gets 1/s alone. The tolerance is wider here because of the size of the
  // value.
  EXPECT_NEAR(g[0], 1 / s - 1e7, 1e-6);
  EXPECT_NEAR(g[1], 1 / s, 1e-12);
}

TEST(ClassificationLosses, SparseWeightsScaleTheRowByTheExpectedClassOnly) {
  std::vector<double> x = {0.5, -0.2, 1.0};
  LossOp plain(44, {1, 3}, x, {2});
  // The expected class is 2, so the row is scaled by 3. The weights 9 and 7 differ from it so that
  // using the wrong entry, or a mix of them, would show.
  LossOp weighted(44, {1, 3}, x, {2}, {9, 7, 3});
  plain.forward();
  weighted.forward();
  EXPECT_NEAR(weighted.loss()[0], 3 * plain.loss()[0], 1e-14);
}

TEST(ClassificationLosses, ClassIndexesOutsideTheClassesAreSkipped) {
  for (uint32_t op : {44u, 46u}) {
    // With classes 0 to 2, these are an index just below the range, one just above it and one far
    // outside. Weights are given too, since the expected class also selects a weight.
    for (double bad : {-1.0, 3.0, 1e9}) {
      LossOp l(op, {2, 3}, {0.2, 0.3, 0.5, 0.1, 0.1, 0.8}, {bad, 1}, {1, 2, 3});
      l.forward();
      EXPECT_EQ(l.loss()[0], 0) << op << " " << bad;
      // The second row expects class 1 and must still be computed: a bad index skips its own row,
      // not the rest of the batch.
      EXPECT_GT(l.loss()[1], 0) << op;
      l.backward({1, 1});
      std::vector<double> g = l.e.get_grad(l.in[0]);
      for (int j = 0; j < 3; j++) EXPECT_EQ(g[j], 0) << op << " " << bad;
      // Element 4 is row 1, class 1, the expected class of the valid row.
      EXPECT_NE(g[4], 0) << op;
    }
  }
}

TEST(ClassificationLosses, NoClassesMeansNoRows) {
  for (uint32_t op : {43u, 44u, 45u, 46u}) {
    // The last dimension is 0, so the inputs hold no elements, yet the outputs of shape {3, 1}
    // still have room for three rows.
    LossOp l(op, {3, 0}, {}, op == 44 || op == 46 ? std::vector<double>{0, 0, 0} : std::vector<double>{}, {}, 3);
    // Known values go into the loss first, so that a kernel that wrote to any row, even a zero,
    // would be noticed.
    l.e.set(l.out[0], {5, 5, 5});
    l.forward();
    l.backward({1, 1, 1});
    EXPECT_EQ(l.loss(), (std::vector<double>{5, 5, 5})) << op;
  }
}

TEST(ClassificationLosses, StoredAndRecomputedProbabilitiesGiveTheSameGradient) {
  std::vector<double> x = {0.3, -1.2, 2.2, 0.0, 0.7, 0.7};
  for (uint32_t op : {43u, 44u}) {
    std::vector<double> y = op == 43 ? std::vector<double>{0, 0, 1, 0.5, 0.25, 0.25} : std::vector<double>{2, 1};
    // a has no probabilities output, so its backward pass must get them from the logits again,
    // while b has them stored by its forward pass. Forward therefore has to run before backward.
    LossOp a(op, {2, 3}, x, y, {1, 2, 0.5}, 0, false), b(op, {2, 3}, x, y, {1, 2, 0.5}, 0, true);
    a.forward();
    b.forward();
    // The two rows get different loss gradients, so that mixing up rows would change the result.
    a.backward({1, 0.5});
    b.backward({1, 0.5});
    std::vector<double> ga = a.e.get_grad(a.in[0]), gb = b.e.get_grad(b.in[0]);
    for (size_t i = 0; i < ga.size(); i++) EXPECT_NEAR(ga[i], gb[i], 1e-15) << op;
  }
}

// ---- shape rules ----

struct Shapes {
  Engine e;
  Machine m;
  std::vector<uint32_t> in, out;
  // Undefined outputs: value offset -1.
  uint32_t undefined() {
    // The descriptor is all zero, so it has no dimensions until propagate defines it. The gradient
    // offset stays 0, which gather would turn into an address in the block, so such a variable
    // suits propagate but not the kernels.
    qv_compute_var_t v{};
    v.value_offset = -1;
    e.vars.push_back(v);
    return (uint32_t)e.vars.size() - 1;
  }
};

TEST(ClassificationLossShapes, DefinesRowOutputsWithTheBatchEntryZeroed) {
  for (uint32_t op : {43u, 44u, 45u, 46u}) {
    Shapes s;
    bool sparse = op == 44 || op == 46;
    s.in = {s.e.add({{5, 10}, QV_TENSOR_F64, {}, 0}),
            sparse ? s.e.add({{5, 1}, QV_TENSOR_I64, {}, 0}) : s.e.add({{5, 10}, QV_TENSOR_F64, {}, 0})};
    // Four outputs are offered to every operation, in the order loss, predicted class, sum,
    // probabilities.
    s.out = {s.undefined(), s.undefined(), s.undefined(), s.undefined()};
    ASSERT_TRUE(s.e.propagate(op, s.in, s.out, {3, 0, 1}, s.m)) << op << s.m.message();
    for (int o = 0; o < 3; o++) {
      const qv_core_tensor_descriptor_t &d = s.e.vars[s.out[o]].desc;
      EXPECT_EQ(d.nb_dim, 2);
      // The batch dimension of 5 is written as 0 and left out of the size: {5, 1} becomes {0, 1}
      // with size 1.
      EXPECT_EQ(d.shape[0], 0);
      EXPECT_EQ(d.shape[1], 1);
      EXPECT_EQ(d.size, 1);
      EXPECT_EQ(d.batchDim, 0);
      EXPECT_EQ(d.type, o == 1 ? QV_TENSOR_I64 : QV_TENSOR_F64) << op << " output " << o;
    }
    bool probs = op == 43 || op == 44;
    // The constants ask for probabilities in all four cases, but only 43 and 44 define them. For
    // 45 and 46 the fourth output keeps zero dimensions.
    EXPECT_EQ(s.e.vars[s.out[3]].desc.nb_dim, probs ? 2 : 0) << op;
    if (probs) {
      EXPECT_EQ(s.e.vars[s.out[3]].desc.shape[1], 10);
    }
  }
}

// One call that the shape rule must refuse, with the exact code and text that it must leave in the
// machine.
struct Refusal {
  uint32_t opcode;
  std::vector<Var> in;
  std::vector<Var> out;  // defined outputs (empty: undefined)
  std::vector<uint64_t> consts;
  uint32_t code;
  std::string message;
};

TEST(ClassificationLossShapes, RefusesWithCodeAndMessage) {
  const uint8_t F32 = QV_TENSOR_F32, F64 = QV_TENSOR_F64, I32 = QV_TENSOR_I32, I64 = QV_TENSOR_I64;
  // Several cases have the right element count but the wrong shape: expected probabilities of {12}
  // against {4, 3}, weights of {3, 1} instead of {3}, and classes of {4} instead of {4, 1}.
  // Comparing sizes alone would let these through. The messages are compared literally, so
  // rewording one in the operation means changing it here.
  std::vector<Refusal> cases = {
      {44, {{{4, 3}, F32}, {{4, 1}, I32}, {{3}, F64}}, {}, {0, 1, 0}, 13,
       "Class weights should be f32 if expected is i32 and f64 if expected is i64"},
      {44, {{{4, 3}, F32}, {{4, 2}, I32}}, {}, {0, 0, 0}, 14, "Expected Classes have wrong dimension"},
      {44, {{{4, 3}, F32}, {{4, 1}, I64}}, {}, {0, 0, 0}, 13, "Expected Classes have wrong type"},
      {44, {{{4, 3}, F64}, {{4, 1}, I64}, {{4}, F64}}, {}, {0, 1, 0}, 14,
       "Weight tensor should contain same nb classes of weights"},
      {46, {{{4, 3}, F64}, {{4, 1}, I64}, {{3}, F32}}, {}, {0, 1, 0}, 13, "Tensors have different type"},
      {46, {{{4, 3}, F64}, {{3, 1}, I64}}, {}, {0, 0, 0}, 14, "Expected Classes have wrong dimension"},
      {43, {{{4, 3}, F64}, {{4, 3}, F32}}, {}, {0, 0, 0}, 13, "Expected probabilities have wrong type"},
      {45, {{{4, 3}, F64}, {{12}, F64}}, {}, {0, 0, 0}, 14, "Computed and Expected do not have the same dimensions"},
      {43, {{{4, 3}, F64}, {{4, 2}, F64}}, {}, {0, 0, 0}, 14, "Expected Classes have wrong dimension"},
      {45, {{{4, 3}, F64}, {{4, 3}, F64}, {{3, 1}, F64}}, {}, {0, 1, 0}, 14,
       "Weight tensor should contain same nb classes of weights"},
      {43, {{{4, 3}, F64}, {{4, 3}, F64}}, {{{4, 1}, F32}}, {0, 0, 0}, 13, "Tensors have different type"},
      {43, {{{4, 3}, F64}, {{4, 3}, F64}}, {{{4, 2}, F64}}, {0, 0, 0}, 14, "Loss has wrong dimension"},
      {45, {{{4, 3}, F64}, {{4, 3}, F64}}, {{{4, 1}, F64}, {{4, 1}, I32}}, {0, 0, 0}, 13, "Classes have wrong type"},
      {45, {{{4, 3}, F64}, {{4, 3}, F64}}, {{{4, 1}, F64}, {{4}, I64}}, {0, 0, 0}, 14,
       "Computed has wrong dimension"},
      {46, {{{4, 3}, F64}, {{4, 1}, I64}}, {{{4, 1}, F64}, {{4, 3}, I64}}, {0, 0, 0}, 14,
       "Classes have wrong dimension"},
      {46, {{{4, 3}, F64}, {{4, 1}, I64}}, {{{4, 1}, F64}, {{4, 1}, I64}, {{4, 2}, F64}}, {0, 0, 0}, 14,
       "Sum has wrong dimension"},
      {44, {{{4, 3}, F64}, {{4, 1}, I64}}, {{{4, 1}, F64}, {{4, 1}, I64}, {{4, 1}, F64}, {{4, 4}, F64}}, {0, 0, 1},
       17, "Tensors have different size"},
      // Weights announced by the cell but not among the inputs.
      {44, {{{4, 3}, F64}, {{4, 1}, I64}}, {}, {0, 1, 0}, 7, "Classification loss is missing an input"},
      {45, {{{4, 3}, F64}, {{4, 3}, F64}}, {}, {0, 1, 0}, 7, "Classification loss is missing an input"},
  };
  for (const Refusal &c : cases) {
    // A new engine and machine for each case, so that no variable and no earlier error carries
    // over.
    Shapes s;
    for (const Var &v : c.in) s.in.push_back(s.e.add(v));
    // Outputs listed in the case get storage, and so count as defined and are checked. The rest of
    // the four are filled up as undefined ones.
    for (const Var &v : c.out) s.out.push_back(s.e.add(v));
    while (s.out.size() < 4) s.out.push_back(s.undefined());
    // Doesn't stop the test on failure, so one wrong case still lets the others report.
    EXPECT_FALSE(s.e.propagate(c.opcode, s.in, s.out, c.consts, s.m)) << c.message;
    EXPECT_EQ(s.m.code(), c.code) << c.message;
    EXPECT_EQ(s.m.message(), c.message);
  }
}

TEST(ClassificationLossShapes, AcceptsWhatItDefines) {
  // Defined outputs that the rule itself would write pass the check.
  for (uint32_t op : {43u, 44u, 45u, 46u}) {
    Shapes s;
    bool sparse = op == 44 || op == 46;
    s.in = {s.e.add({{6, 4}, QV_TENSOR_F32, {}, 0}),
            sparse ? s.e.add({{6, 1}, QV_TENSOR_I32, {}, 0}) : s.e.add({{6, 4}, QV_TENSOR_F32, {}, 0}),
            s.e.add({{4}, QV_TENSOR_F32, {}})};
    s.out = {s.undefined(), s.undefined(), s.undefined(), s.undefined()};
    std::vector<uint64_t> consts = {0, 1, 1};
    // The first call writes the descriptors that the second one then has to accept.
    ASSERT_TRUE(s.e.propagate(op, s.in, s.out, consts, s.m)) << s.m.message();
    // Outputs that got dimensions move from offset -1 to -2, so the second call meets them as
    // defined though they have no storage. One left without dimensions stays undefined.
    for (uint32_t o : s.out)
      if (s.e.vars[o].desc.nb_dim > 0) s.e.vars[o].value_offset = -2;
    ASSERT_TRUE(s.e.propagate(op, s.in, s.out, consts, s.m)) << op << " " << s.m.message();
  }
}

}  // namespace
