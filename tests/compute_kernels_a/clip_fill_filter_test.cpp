// clip, fill and filter: bounds in both precisions, fills by element type
// and value kind, the filter's row-by-row selection, its gradient and its
// shape rule.
#include <limits>

#include "tests/compute_kernels_a/kernels_fixture.h"

namespace {

using namespace kernels_test;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Clip, BoundsAndGradientsInBothPrecisions) {
  struct Row {
    double lo, hi;
    std::vector<double> x, y64, y32, grad;
  };
  const Row rows[] = {
      {-1, 1, {-5, 0.5, 1, -1, 3}, {-1, 0.5, 1, -1, 1}, {-1, 0.5, 1, -1, 1}, {0, 1, 1, 1, 0}},
      // min above max: everything is a bound, and nothing takes a gradient.
      {2, 1, {0, 3, 1.5, 1}, {2, 1, 1, 1}, {2, 1, 1, 2}, {0, 0, 0, 0}},
  };
  for (const Row &r : rows)
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      int32_t n = (int32_t)r.x.size();
      Call c(18, {{{n}, type, r.x}}, {{{n}, type}}, {F(r.lo), F(r.hi)});
      c.forward();
      EXPECT_EQ(c.get(1), type == QV_TENSOR_F64 ? r.y64 : r.y32) << type_name(type) << " min " << r.lo;
      c.set_grad(1, std::vector<double>((size_t)n, 1.0));
      c.backward();
      EXPECT_EQ(c.get_grad(0), r.grad) << type_name(type) << " min " << r.lo;
    }
  Call nan(18, {{{1}, QV_TENSOR_F64, {kNaN}}}, {{{1}, QV_TENSOR_F64}}, {F(-1), F(1)});
  nan.forward();
  EXPECT_TRUE(std::isnan(nan.get(1)[0]));
  nan.set_grad(1, {1});
  nan.backward();
  EXPECT_EQ(nan.get_grad(0)[0], 0.0);
}

TEST(Fill, EveryElementTypeAndValueKind) {
  struct Row {
    uint8_t type;
    uint64_t cell;
    double want;
  };
  const Row rows[] = {{QV_TENSOR_F64, F(2.5), 2.5}, {QV_TENSOR_F32, F(2.5), 2.5},      {QV_TENSOR_I32, 7, 7},
                      {QV_TENSOR_I64, (uint64_t)-1, -1}, {QV_TENSOR_F64, F(0.0), 0}, {QV_TENSOR_I64, 0, 0},
                      {QV_TENSOR_I32, 0, 0},          {QV_TENSOR_F32, F(0.0), 0}};
  for (const Row &r : rows)
    for (int n : {1, 3, 4, 8, 9, 17}) {
      Call c(31, {{{n}, r.type, std::vector<double>((size_t)n, 3.0)}}, {}, {r.cell});
      c.forward();
      EXPECT_EQ(c.get(0), std::vector<double>((size_t)n, r.want)) << type_name(r.type) << " n " << n;
    }
  // -0.0 clears to +0.0 in the kernel, but the routine stores -0.0.
  Call neg(31, {{{5}, QV_TENSOR_F64, {1, 2, 3, 4, 5}}}, {}, {F(-0.0)});
  neg.forward();
  for (double v : neg.get(0)) EXPECT_FALSE(std::signbit(v));
  double raw[3] = {1, 1, 1};
  qv_compute_ops__fill_f64(3, raw, -0.0);
  for (double v : raw) EXPECT_TRUE(std::signbit(v));
  int64_t wide[2] = {0, 0};
  qv_compute_ops__fill_i64(2, wide, -3);
  EXPECT_EQ(wide[1], -3);
  int32_t narrow[2] = {9, 9};
  qv_compute_ops__fill_i32(0, narrow, 1);
  EXPECT_EQ(narrow[0], 9);
  float f[9];
  qv_compute_ops__fill_f32(9, f, 1.5f);
  EXPECT_EQ(f[8], 1.5f);
  // A backward pass through fill changes no gradient.
  Call back(31, {{{2}, QV_TENSOR_F32, {1, 2}}}, {}, {F(4.0)});
  back.set_grad(0, {0.5, 0.5});
  back.backward();
  EXPECT_EQ(back.get_grad(0), (std::vector<double>{0.5, 0.5}));
}

TEST(Filter, SelectsColumnsRowByRow) {
  for (uint8_t type : {QV_TENSOR_I32, QV_TENSOR_I64, QV_TENSOR_F32, QV_TENSOR_F64}) {
    Call c(32, {{{2, 4}, type, {1, 2, 3, 4, 5, 6, 7, 8}}, {{4}, type, {1, 0, 1, 0}}}, {{{2, 2}, type}}, {2});
    c.forward();
    EXPECT_EQ(c.get(2), (std::vector<double>{1, 3, 5, 7})) << type_name(type);
    if (type == QV_TENSOR_F32 || type == QV_TENSOR_F64) {
      c.set_grad(2, {10, 20, 0, 0});
      c.backward();
      EXPECT_EQ(c.get_grad(0), (std::vector<double>{10, 0, 20, 0, 0, 0, 0, 0})) << type_name(type);
      EXPECT_EQ(c.get_grad(1), (std::vector<double>{0, 0, 0, 0})) << "the mask takes no gradient";
    }
  }
  // NaN selects, -0.0 does not.
  Call f32(32, {{{1, 3}, QV_TENSOR_F32, {4, 5, 6}}, {{3}, QV_TENSOR_F32, {0, kNaN, -0.0}}}, {{{1, 1}, QV_TENSOR_F32}},
           {1});
  f32.forward();
  EXPECT_EQ(f32.get(2), (std::vector<double>{5}));
  // Fewer selected columns than outputs: the rest of each row stays.
  Call few(32, {{{2, 3}, QV_TENSOR_F64, {1, 2, 3, 4, 5, 6}}, {{3}, QV_TENSOR_F64, {0, 1, 0}}},
           {{{2, 2}, QV_TENSOR_F64, {-1, -1, -1, -1}}}, {2});
  few.forward();
  EXPECT_EQ(few.get(2), (std::vector<double>{2, -1, 5, -1}));
}

// A mask that selects more columns than the output row holds: each row
// takes its first K selected values; nothing outside the output is written
// and nothing outside the gradient is read.
TEST(Filter, MaskSelectingTooManyColumnsStaysInsideTheRows) {
  Call c(32, {{{2, 3}, QV_TENSOR_F64, {1, 2, 3, 4, 5, 6}}, {{3}, QV_TENSOR_F64, {1, 1, 1}}},
         {{{2, 2}, QV_TENSOR_F64}}, {2});
  // A sentinel right after the output's values.
  double *after = (double *)c.value(2) + 4;
  double sentinel = *after = 99.0;
  c.forward();
  EXPECT_EQ(c.get(2), (std::vector<double>{1, 2, 4, 5}));
  EXPECT_EQ(*after, sentinel);
  c.set_grad(2, {1, 2, 3, 4});
  c.backward();
  EXPECT_EQ(c.get_grad(0), (std::vector<double>{1, 2, 0, 3, 4, 0}));
}

TEST(Filter, ShapeRuleDefinesOutputAndMask) {
  Machine m;
  qv_compute_var_t x{}, mask{}, y{};
  x.desc = descriptor({0, 5}, QV_TENSOR_F64, 0);
  mask.value_offset = y.value_offset = -1;
  qv_compute_var_t *in[2] = {&x, &mask}, *out[1] = {&y};
  uint64_t cells[1] = {3};
  ASSERT_TRUE(ops[32].propagate(nullptr, in, out, cells, m.m, &ops[32]));
  EXPECT_EQ(y.desc.nb_dim, 2);
  EXPECT_EQ(y.desc.shape[0], 0);
  EXPECT_EQ(y.desc.shape[1], 3);
  EXPECT_EQ(y.desc.batchDim, 0);
  EXPECT_EQ(y.desc.size, 3);
  EXPECT_EQ(y.desc.type, QV_TENSOR_F64);
  EXPECT_EQ(mask.desc.nb_dim, 1);
  EXPECT_EQ(mask.desc.shape[0], 5);
  EXPECT_EQ(mask.desc.size, 5);
  EXPECT_EQ(mask.desc.batchDim, -1);
  EXPECT_EQ(mask.desc.type, QV_TENSOR_F64);
  // Three dimensions, fixed sizes.
  x.desc = descriptor({2, 3, 4}, QV_TENSOR_F32);
  cells[0] = 2;
  ASSERT_TRUE(ops[32].propagate(nullptr, in, out, cells, m.m, &ops[32]));
  EXPECT_EQ(y.desc.shape[2], 2);
  EXPECT_EQ(y.desc.size, 12);
  EXPECT_EQ(y.desc.batchDim, -1);
  // A data tensor without dimensions has no rows to filter.
  x.desc = descriptor({}, QV_TENSOR_F32);
  EXPECT_FALSE(ops[32].propagate(nullptr, in, out, cells, m.m, &ops[32]));
  EXPECT_EQ(m.code(), (uint32_t)QV_ERROR_WRONG_DIMENSION);
  EXPECT_EQ(m.message(), "Incorrect dimension");
}

}  // namespace
