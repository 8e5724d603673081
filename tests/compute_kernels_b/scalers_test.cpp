// The min-max and standard scalers and the PCA scaler, forward and
// backward, against numpy formulas; statistics live in other engine
// variables named by the constant cells. A statistics variable without
// storage is refused when the model is compiled and never read by a
// kernel.
#include <random>

#include "lib/compute/ops/vector.h"
#include "tests/compute_kernels_b/kernel_fixture.h"

namespace {

using namespace kb;

// One operator and input shape to try. The last entry of shape is the row width, and the
// statistics have one value per column; the dimensions before it only multiply the number of rows.
struct ScalerCase {
  std::string op;
  uint32_t opcode;
  std::vector<int32_t> shape;
  // Needs at least two columns, because column 1 is the one whose range or deviation is set to
  // zero.
  bool zero_range;  // one column with max = min (std = 0)
};

// Builds 32 runs (4 operators, 4 shapes, 2 types), asks the reference for all of them in one call,
// then replays each on a fresh engine. runs, refs and want share one index, so a run and its
// reference case must be pushed together.
TEST(ScalersAgainstNumpy, ForwardAndBackwardInBothPrecisions) {
  if (!reference_available()) GTEST_SKIP() << "/usr/bin/python3 with torch, numpy and sklearn is not installed";
  std::vector<ScalerCase> cases;
  for (auto [op, code] : std::vector<std::pair<std::string, uint32_t>>{
           {"min_max", 50}, {"min_max_inv", 51}, {"standard", 70}, {"standard_inv", 71}}) {
    cases.push_back({op, code, {6, 4}, false});
    cases.push_back({op, code, {3, 2, 5}, true});  // a sequence batch: 6 rows of 5
    cases.push_back({op, code, {7}, true});        // one row of 7
    cases.push_back({op, code, {2, 300}, false});  // more columns than one block
  }
  std::mt19937_64 rng(70);
  std::uniform_real_distribution<double> u(-2, 2);
  // Holds a pointer into cases, so cases must be complete before the first Run is made; a later
  // push_back could move its elements.
  struct Run {
    const ScalerCase *c;
    uint8_t type;
    // dx0 is a gradient already present in x before the backward pass. It shows whether the kernel
    // adds to that gradient or overwrites it.
    std::vector<double> x, a, b, dy, dx0;
  };
  std::vector<Run> runs;
  std::vector<RefCase> refs;
  for (const ScalerCase &c : cases)
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      // Maps a draw from [-2, 2) to [lo, hi): a draw of 0 with bounds -3 and 3 gives 0, a draw of
      // 1 gives 1.5. For F32 the value is rounded to float first, so the double formulas start
      // from the number the kernel can actually hold.
      auto rnd = [&](double lo, double hi) {
        double v = lo + (hi - lo) * (u(rng) + 2) / 4;
        return type == QV_TENSOR_F32 ? (double)(float)v : v;
      };
      int32_t cols = c.shape.back();
      Run r{&c, type, {}, {}, {}, {}, {}};
      for (int64_t i = 0; i < count_of(c.shape); i++) {
        r.x.push_back(rnd(-3, 3));
        r.dy.push_back(rnd(-1, 1));
        r.dx0.push_back(rnd(-1, 1));
      }
      bool minmax = c.opcode == 50 || c.opcode == 51;
      for (int32_t j = 0; j < cols; j++) {
        r.a.push_back(rnd(-1, 1));
        // The second statistic is a maximum for opcodes 50 and 51 and a deviation for 70 and 71.
        // Adding at least 0.5 to the minimum keeps the range well away from zero, so only the
        // column changed below meets the replacement divisor.
        r.b.push_back(minmax ? r.a.back() + rnd(0.5, 2) : rnd(0.5, 2));
      }
      if (c.zero_range) r.b[1] = minmax ? r.a[1] : 0;
      refs.push_back({c.op + (type == QV_TENSOR_F32 ? " f32" : " f64") + " cols=" + std::to_string(cols),
                      {{"x", r.x}, {"a", r.a}, {"b", r.b}, {"dy", r.dy}}});
      runs.push_back(r);
    }
  std::vector<RefResult> want = reference(refs);
  // Stops here on a short answer, since the loop below indexes want by run.
  ASSERT_EQ(want.size(), runs.size());
  for (size_t i = 0; i < runs.size(); i++) {
    const Run &r = runs[i];
    const ScalerCase &c = *r.c;
    int32_t cols = c.shape.back();
    Engine e;
    uint32_t x = e.add({c.shape, r.type, r.x});
    // The output starts at 5, so elements the kernel fails to write stand out against the expected
    // values.
    uint32_t y = e.add({c.shape, r.type, std::vector<double>(r.x.size(), 5)});
    uint32_t a = e.add({{cols}, r.type, r.a});
    uint32_t b = e.add({{cols}, r.type, r.b});
    // The constant cells carry the variables' indices, not the statistics themselves, and their
    // order matters: minimum or mean first, maximum or deviation second.
    std::vector<uint64_t> consts = {a, b};
    e.forward(c.opcode, {x}, {y}, consts);
    double tol = tolerance(r.type);
    // A zero range divides by 1e-7: values near 1e7 keep f32's relative
    // precision only.
    expect_close(e.get(y), want[i]["y"], tol, refs[i].header + " forward");
    e.set_grad(x, r.dx0);
    e.set_grad(y, r.dy);
    e.backward(c.opcode, {x}, {y}, consts);
    std::vector<double> dx = want[i]["dx"];
    // The reference gives only this operation's own contribution, so the gradient that was in x
    // beforehand is added to it.
    for (size_t k = 0; k < dx.size(); k++) dx[k] += r.dx0[k];
    expect_close(e.get_grad(x), dx, tol, refs[i].header + " backward");
    // The statistics take no gradient.
    EXPECT_EQ(e.get_grad(a), std::vector<double>((size_t)cols, 0));
  }
}

// One pair of statistics serves both scalers. For the first value, min-max gives (1 + 2) / (8 + 2)
// = 0.3 and back 0.3 * 10 - 2 = 1; standard gives (1 + 2) / 8 = 0.375 and back 0.375 * 8 - 2 = 1.
// Neither column has a zero range or deviation.
TEST(Scalers, InverseUndoesTheScaling) {
  Engine e;
  std::vector<double> values = {1, -2, 3.5, 0.25, 8, -1};
  uint32_t x = e.add({{3, 2}, QV_TENSOR_F64, values});
  uint32_t y = e.add({{3, 2}, QV_TENSOR_F64});
  uint32_t back = e.add({{3, 2}, QV_TENSOR_F64});
  uint32_t a = e.add({{2}, QV_TENSOR_F64, {-2, -1}});
  uint32_t b = e.add({{2}, QV_TENSOR_F64, {8, 0.5}});
  for (auto [fwd, inv] : {std::pair<uint32_t, uint32_t>{50, 51}, {70, 71}}) {
    e.forward(fwd, {x}, {y}, {a, b});
    e.forward(inv, {y}, {back}, {a, b});
    std::vector<double> got = e.get(back);
    for (size_t i = 0; i < values.size(); i++) EXPECT_NEAR(got[i], values[i], 1e-14) << fwd;
  }
}

// Calls the routines directly on plain arrays, without an engine. Column 1 has lo = hi = 1, so its
// difference of 2 - 1 is divided by 1e-7, while column 0 gives (1 - 0) / 2 = 0.5.
TEST(Scalers, RoutinesMatchTheKernelsAndSkipEmptyShapes) {
  double x[6] = {1, 2, 3, 4, 5, 6}, lo[3] = {0, 1, 2}, hi[3] = {2, 1, 4}, y[6], dx[6] = {}, dy[6] = {1, 1, 1, 1, 1, 1};
  qv_compute_ops__min_max_scaler_f64(2, 3, x, lo, hi, y);
  EXPECT_EQ(y[0], 0.5);
  EXPECT_EQ(y[1], (2 - 1) / 1e-7);
  EXPECT_EQ(y[2], 0.5);
  // x and y are null because the slope is 1 / (hi - lo): the backward pass depends on the
  // statistics and dy alone.
  qv_compute_ops_back__min_max_scaler_f64(2, 3, nullptr, lo, hi, nullptr, dx, dy);
  EXPECT_EQ(dx[1], 1 / 1e-7);
  float xf[2] = {3, 4}, avg[2] = {1, 1}, sd[2] = {0, 2}, yf[2] = {9, 9};
  qv_compute_ops__standard_scaler_inv_f32(1, 2, xf, avg, sd, yf);
  // The inverse also takes 1e-7 for a zero deviation. The expected value uses fma because the
  // comparison is exact, and rounding the product separately could change the last bit.
  EXPECT_EQ(yf[0], std::fma(3.0f, 1e-7f, 1.0f));
  EXPECT_EQ(yf[1], 9.0f);
  yf[0] = yf[1] = 9;
  // First no rows, then no columns: neither call may touch yf, which was reset to 9 just before.
  qv_compute_ops__standard_scaler_f32(0, 2, xf, avg, sd, yf);
  qv_compute_ops__standard_scaler_f32(1, 0, xf, avg, sd, yf);
  EXPECT_EQ(yf[0], 9.0f);
}

// The wide loops (AVX2 with fused multiply-add) and the plain ones write
// exactly the same bits.
TEST(Scalers, WideAndPlainLoopsAgree) {
  std::mt19937_64 rng(71);
  std::uniform_real_distribution<double> u(-3, 3);
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64})
    for (uint32_t op : {50u, 51u, 70u, 71u}) {
      // 37 columns do not divide evenly into AVX2 vectors: 4 doubles at a time leave 1 column
      // over, 8 floats leave 5. The leftover columns are therefore compared too.
      std::vector<double> x(5 * 37), a(37), b(37), dy(5 * 37);
      for (double &v : x) v = u(rng);
      for (double &v : dy) v = u(rng);
      for (size_t j = 0; j < a.size(); j++) {
        a[j] = u(rng);
        // Columns 0, 9, 18, 27 and 36 get a zero range or zero deviation. The others may even come
        // out negative, which does no harm here because the two builds are compared only with each
        // other.
        b[j] = j % 9 == 0 ? (op < 70 ? a[j] : 0) : a[j] + 1 + u(rng) * u(rng);
      }
      std::vector<uint64_t> memory[2];
      // Each pass builds a new engine and adds the same variables in the same order, so the two
      // memory images can be compared word by word. As the words are integers, even 0 and -0 count
      // as different.
      for (int plain = 0; plain < 2; plain++) {
        qv_ops::plain_only = plain == 1;
        Engine e;
        uint32_t vx = e.add({{5, 37}, type, x}), vy = e.add({{5, 37}, type});
        uint32_t va = e.add({{37}, type, a}), vb = e.add({{37}, type, b});
        e.forward(op, {vx}, {vy}, {va, vb});
        e.set_grad(vy, dy);
        e.backward(op, {vx}, {vy}, {va, vb});
        memory[plain] = e.memory;
      }
      // plain_only is shared by the whole program, so it is put back before other tests run.
      qv_ops::plain_only = false;
      EXPECT_EQ(memory[0], memory[1]) << "opcode " << op << " type " << (int)type;
    }
}

// A model whose statistics proxy no sequence bound: refused when compiled,
// and the kernels read nothing through it.
TEST(Scalers, StatisticsWithoutStorageAreRefused) {
  // The number in the messages is the position among the constant cells, counted from 1, not the
  // engine's variable index. The machine is cleared after each refusal so that the next check
  // reads its own error.
  for (uint32_t op : {50u, 51u, 70u, 71u}) {
    Engine e;
    Machine m;
    uint32_t x = e.add({{4, 3}, QV_TENSOR_F64, std::vector<double>(12, 1)});
    uint32_t y = e.add({{4, 3}, QV_TENSOR_F64, std::vector<double>(12, 5)});
    uint32_t a = e.add({{3}, QV_TENSOR_F64, {0, 0, 0}});
    uint32_t unbound = e.add_unbound();
    EXPECT_FALSE(e.propagate(op, {x}, {y}, {a, unbound}, m));
    EXPECT_EQ(m.code(), QV_ERROR_WRONG_STATE);
    EXPECT_EQ(m.message(),
              "Scaler statistics variable 2 has no storage: no layer binds it before the operation runs");
    m.clear();
    // A reference past the variable table.
    EXPECT_FALSE(e.propagate(op, {x}, {y}, {999, a}, m));
    EXPECT_EQ(m.code(), QV_ERROR_WRONG_STATE);
    m.clear();
    // Statistics shorter than a row, or of another type.
    uint32_t shorter = e.add({{2}, QV_TENSOR_F64, {1, 1}});
    EXPECT_FALSE(e.propagate(op, {x}, {y}, {a, shorter}, m));
    EXPECT_EQ(m.code(), QV_ERROR_DIMENSIONS_MISMATCH);
    EXPECT_EQ(m.message(), "Scaler statistics variable 2 holds 2 values, the input's last dimension is 3");
    m.clear();
    uint32_t other = e.add({{3}, QV_TENSOR_F32, {1, 1, 1}});
    EXPECT_FALSE(e.propagate(op, {x}, {y}, {other, a}, m));
    EXPECT_EQ(m.code(), QV_ERROR_WRONG_TYPE);
    m.clear();
    // The kernels leave everything as it was.
    e.vars[unbound].desc = descriptor({3}, QV_TENSOR_F64);
    e.forward(op, {x}, {y}, {a, unbound});
    // y still holds its initial 5s, so forward wrote nothing; below, x's gradient stays 0 although
    // every element of dy is 1.
    EXPECT_EQ(e.get(y), std::vector<double>(12, 5));
    e.set_grad(y, std::vector<double>(12, 1));
    e.backward(op, {x}, {y}, {a, unbound});
    EXPECT_EQ(e.get_grad(x), std::vector<double>(12, 0));
    // Bound statistics pass.
    uint32_t b = e.add({{3}, QV_TENSOR_F64, {1, 2, 3}});
    EXPECT_TRUE(e.propagate(op, {x}, {y}, {a, b}, m)) << m.message();
  }
}

// ---- PCA scaler ----

struct PcaCase {
  bool inverse;
  std::vector<int32_t> shape;  // of the input
  int32_t k, cols;
};

// Follows the same plan as the scaler comparison: 6 cases in 2 types make 12 runs, sent to the
// reference together and matched by index.
TEST(PcaScalerAgainstNumpy, ForwardAndBackwardInBothPrecisions) {
  if (!reference_available()) GTEST_SKIP() << "/usr/bin/python3 with torch, numpy and sklearn is not installed";
  std::vector<PcaCase> cases = {
      {false, {5, 4}, 2, 4}, {false, {3, 5, 4}, 2, 4}, {false, {6, 3}, 3, 3},
      {true, {5, 2}, 2, 4},  {true, {3, 5, 2}, 2, 4},  {true, {4, 3}, 3, 3},
  };
  std::mt19937_64 rng(54);
  std::uniform_real_distribution<double> u(-1, 1);
  struct Run {
    const PcaCase *c;
    uint8_t type;
    std::vector<double> x, avg, std, space, dy, dx0;
    std::vector<int32_t> out_shape;
  };
  std::vector<Run> runs;
  std::vector<RefCase> refs;
  for (const PcaCase &c : cases)
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      auto rnd = [&](double lo, double hi) {
        double v = lo + (hi - lo) * (u(rng) + 1) / 2;
        return type == QV_TENSOR_F32 ? (double)(float)v : v;
      };
      Run r{&c, type, {}, {}, {}, {}, {}, {}, c.shape};
      // Only the last dimension changes: {3, 5, 4} projected with k = 2 gives {3, 5, 2}, and the
      // inverse leads back to {3, 5, 4}.
      r.out_shape.back() = c.inverse ? c.cols : c.k;
      for (int64_t i = 0; i < count_of(c.shape); i++) r.x.push_back(rnd(-3, 3));
      for (int64_t i = 0; i < count_of(r.out_shape); i++) r.dy.push_back(rnd(-1, 1));
      for (int64_t i = 0; i < count_of(c.shape); i++) r.dx0.push_back(rnd(-1, 1));
      for (int32_t j = 0; j < c.cols; j++) {
        r.avg.push_back(rnd(-1, 1));
        // Column 1 has zero deviation in each run, so both directions meet the replacement
        // divisor.
        r.std.push_back(j == 1 ? 0 : rnd(0.5, 2));
      }
      // The space is random and not orthonormal, so the inverse is checked here against its
      // formula, not as a way back to the input.
      for (int32_t j = 0; j < c.k * c.cols; j++) r.space.push_back(rnd(-1, 1));
      refs.push_back({std::string(c.inverse ? "pca_inv" : "pca") + (type == QV_TENSOR_F32 ? " f32" : " f64") +
                          " k=" + std::to_string(c.k) + " cols=" + std::to_string(c.cols),
                      {{"x", r.x}, {"avg", r.avg}, {"std", r.std}, {"space", r.space}, {"dy", r.dy}}});
      runs.push_back(r);
    }
  std::vector<RefResult> want = reference(refs);
  ASSERT_EQ(want.size(), runs.size());
  for (size_t i = 0; i < runs.size(); i++) {
    const Run &r = runs[i];
    const PcaCase &c = *r.c;
    uint32_t opcode = c.inverse ? 55 : 54;
    Engine e;
    uint32_t x = e.add({c.shape, r.type, r.x});
    uint32_t y = e.add({r.out_shape, r.type, std::vector<double>((size_t)count_of(r.out_shape), 5)});
    uint32_t avg = e.add({{c.cols}, r.type, r.avg});
    uint32_t sd = e.add({{c.cols}, r.type, r.std});
    uint32_t space = e.add({{c.k, c.cols}, r.type, r.space});
    std::vector<uint64_t> consts = {avg, sd, space};
    e.forward(opcode, {x}, {y}, consts);
    // The zero deviation makes values of order 1e7 on the forward pass.
    double tol = tolerance(r.type);
    expect_close(e.get(y), want[i]["y"], tol, refs[i].header + " forward");
    e.set_grad(x, r.dx0);
    e.set_grad(y, r.dy);
    e.backward(opcode, {x}, {y}, consts);
    std::vector<double> dx = want[i]["dx"];
    for (size_t k = 0; k < dx.size(); k++) dx[k] += r.dx0[k];
    expect_close(e.get_grad(x), dx, tol, refs[i].header + " backward");
  }
}

// The round trip works only because the space is square with orthonormal rows, so its transpose
// undoes it; with k below cols part of the input would be lost. The first row (1, 2, -1) is scaled
// to (0.25, 6, -3), rotated in its first two columns, rotated back, and 0.25 * 2 + 0.5 gives 1
// again.
TEST(PcaScaler, InverseAfterProjectionWithAnOrthonormalSpaceGivesTheInputBack) {
  Engine e;
  std::vector<double> values = {1, 2, -1, 0.5, 3, -2, 4, 0, 1};
  double c = std::cos(0.3), s = std::sin(0.3);
  uint32_t x = e.add({{3, 3}, QV_TENSOR_F64, values});
  uint32_t y = e.add({{3, 3}, QV_TENSOR_F64});
  uint32_t back = e.add({{3, 3}, QV_TENSOR_F64});
  uint32_t avg = e.add({{3}, QV_TENSOR_F64, {0.5, -1, 2}});
  uint32_t sd = e.add({{3}, QV_TENSOR_F64, {2, 0.5, 1}});
  uint32_t space = e.add({{3, 3}, QV_TENSOR_F64, {c, -s, 0, s, c, 0, 0, 0, 1}});
  e.forward(54, {x}, {y}, {avg, sd, space});
  e.forward(55, {y}, {back}, {avg, sd, space});
  std::vector<double> got = e.get(back);
  for (size_t i = 0; i < values.size(); i++) EXPECT_NEAR(got[i], values[i], 1e-14);
}

TEST(PcaScaler, ShapeRuleAndWorkspace) {
  Machine m;
  {
    Engine e;
    uint32_t x = e.add({{0, 4}, QV_TENSOR_F64, {}, 0});
    e.vars[x].desc.shape[0] = 5;
    e.vars[x].desc.size = 20;
    // y starts with a placeholder shape of one element, so the shape checked below must have been
    // written by propagate.
    uint32_t y = e.add({{1}, QV_TENSOR_F64});
    uint32_t avg = e.add({{4}, QV_TENSOR_F64}), sd = e.add({{4}, QV_TENSOR_F64});
    uint32_t space = e.add({{2, 4}, QV_TENSOR_F64});
    e.vars[x].desc.shape[0] = 0;
    ASSERT_TRUE(e.propagate(54, {x}, {y}, {avg, sd, space}, m)) << m.message();
    const qv_core_tensor_descriptor_t &d = e.vars[y].desc;
    EXPECT_EQ(d.nb_dim, 2);
    EXPECT_EQ(d.shape[0], 0);
    EXPECT_EQ(d.shape[1], 2);
    // The open batch dimension stays 0 in the shape but counts as one row in size: 1 * 2 = 2.
    EXPECT_EQ(d.size, 2);
    EXPECT_EQ(d.batchDim, 0);
    // 2 rows cols elements of the type.
    e.vars[x].desc.shape[0] = 5;
    e.sync();
    qv_compute_var_t *in[1] = {&e.vars[x]}, *out[1] = {&e.vars[y]};
    uint64_t consts[3] = {avg, sd, space};
    EXPECT_EQ(ops[54].estimate_workspace(&e.e, in, out, consts), 2 * 5 * 4 * 8);
    EXPECT_EQ(ops[55].estimate_workspace(&e.e, in, out, consts), 2 * 5 * 4 * 8);
  }
  {
    Engine e;
    uint32_t x = e.add({{3, 5, 4}, QV_TENSOR_F32});
    uint32_t y = e.add({{1}, QV_TENSOR_F32});
    uint32_t avg = e.add({{4}, QV_TENSOR_F32}), sd = e.add({{4}, QV_TENSOR_F32});
    uint32_t space = e.add({{2, 4}, QV_TENSOR_F32});
    // Three dimensions are accepted as well: {3, 5, 4} becomes {3, 5, 2} with 30 elements.
    ASSERT_TRUE(e.propagate(54, {x}, {y}, {avg, sd, space}, m));
    EXPECT_EQ(e.vars[y].desc.nb_dim, 3);
    EXPECT_EQ(e.vars[y].desc.shape[2], 2);
    EXPECT_EQ(e.vars[y].desc.size, 30);
    EXPECT_EQ(e.vars[y].desc.batchDim, -1);
    e.sync();
    qv_compute_var_t *in[1] = {&e.vars[x]}, *out[1] = {&e.vars[y]};
    uint64_t consts[3] = {avg, sd, space};
    // The rows are those of one matrix, 5, not all 3 * 5, so the estimate is 160 bytes for F32.
    EXPECT_EQ(ops[54].estimate_workspace(&e.e, in, out, consts), 2 * 5 * 4 * 4);
  }
  struct Bad {
    uint32_t opcode;
    Var x, avg, sd, space;
    std::string message;
  };
  const uint8_t F32 = QV_TENSOR_F32, F64 = QV_TENSOR_F64;
  // In order: a type mismatch, a one-dimensional input, a one-dimensional space, a mean of the
  // wrong length, and an inverse whose input has 4 columns where the space has k = 2. The shapes
  // of the last case would suit the projection.
  std::vector<Bad> cases = {
      {54, {{5, 4}, F32}, {{4}, F64}, {{4}, F64}, {{2, 4}, F64}, "Tensors are of different types in PCA"},
      {54, {{4}, F64}, {{4}, F64}, {{4}, F64}, {{2, 4}, F64}, "Only 2 dimensions tensors are supported for PCA"},
      {54, {{5, 4}, F64}, {{4}, F64}, {{4}, F64}, {{8}, F64}, "Only 2 dimensions tensors are supported for PCA"},
      {54, {{5, 4}, F64}, {{3}, F64}, {{4}, F64}, {{2, 4}, F64},
       "Input tensor and avg,std, space tensor are not compatible"},
      {55, {{5, 4}, F64}, {{4}, F64}, {{4}, F64}, {{2, 4}, F64},
       "Input tensor and avg,std, space tensor are not compatible"},
  };
  for (const Bad &b : cases) {
    Engine e;
    m.clear();
    // y takes the type of x, so a type mismatch can only come from the statistics.
    uint32_t x = e.add(b.x), y = e.add({{1}, b.x.type});
    uint32_t avg = e.add(b.avg), sd = e.add(b.sd), space = e.add(b.space);
    EXPECT_FALSE(e.propagate(b.opcode, {x}, {y}, {avg, sd, space}, m));
    EXPECT_EQ(m.code(), QV_ERROR_WRONG_PARAMS);
    EXPECT_EQ(m.message(), b.message);
  }
  // Unbound statistics.
  Engine e;
  m.clear();
  uint32_t x = e.add({{5, 4}, F64}), y = e.add({{1}, F64});
  // The space is the third constant cell, hence variable 3 in the message; the error is a wrong
  // state, not wrong parameters as above.
  uint32_t avg = e.add({{4}, F64}), sd = e.add({{4}, F64}), unbound = e.add_unbound();
  EXPECT_FALSE(e.propagate(54, {x}, {y}, {avg, sd, unbound}, m));
  EXPECT_EQ(m.code(), QV_ERROR_WRONG_STATE);
  EXPECT_EQ(m.message(), "PCA statistics variable 3 has no storage: no layer binds it before the operation runs");
}

}  // namespace
