// Element-type conversions: the numeric rules of every routine, the two
// names of each, the typed routines, the cast kernels and the cast's shape
// rule.
#include <limits>

#include "tests/compute_kernels_a/kernels_fixture.h"

namespace {

using namespace kernels_test;

// Checks conversions at two levels: routines called directly on plain arrays, and opcode 14 of the
// ops table, which reads its target type from a cell. A Call numbers its tensors inputs first, so
// index 0 is the input and 1 the output. Gradients must be set before backward, which adds to the
// input gradient already there. The shape rule is called straight from the table on hand-built
// variables, with a Machine that records errors.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CastRoutines, NumericRules) {
  double d[5] = {2.9, -2.9, kNaN, 3e9, -2147483648.0};
  int32_t i[5];
  qv_ops_cast__f64_to_i32(5, d, i);
  // NaN and 3e9, which is above INT32_MAX, both give INT32_MIN; the last input is exactly
  // INT32_MIN and converts normally.
  EXPECT_EQ(std::vector<int32_t>(i, i + 5), (std::vector<int32_t>{2, -2, INT32_MIN, INT32_MIN, INT32_MIN}));
  double big[3] = {1e19, -1e19, -123.7};
  int64_t l[3];
  qv_ops_cast__f64_to_i64(3, big, l);
  EXPECT_EQ(l[0], INT64_MIN);
  EXPECT_EQ(l[1], INT64_MIN);
  EXPECT_EQ(l[2], -123);
  float fb[2] = {9.3e18f, -7.5f};
  qv_ops_cast__f32_to_i64(2, fb, l);
  EXPECT_EQ(l[0], INT64_MIN);
  EXPECT_EQ(l[1], -7);
  float fs[2] = {2147483648.0f, -3.99f};
  qv_ops_cast__f32_to_i32(2, fs, i);
  EXPECT_EQ(i[0], INT32_MIN);
  EXPECT_EQ(i[1], -3);
  int64_t wide[2] = {4294967297LL, -1};
  // Integer narrowing keeps the low 32 bits instead of giving INT32_MIN: 4294967297 is 2^32 + 1,
  // so 1 remains.
  qv_ops_cast__i64_to_i32(2, wide, i);
  EXPECT_EQ(i[0], 1);
  EXPECT_EQ(i[1], -1);
  int32_t small[2] = {-5, 16777217};
  qv_ops_cast__i32_to_i64(2, small, l);
  EXPECT_EQ(l[0], -5);
  float f[2];
  qv_ops_cast__i32_to_f32(2, small, f);
  EXPECT_EQ(f[1], 16777216.0f);
  int64_t odd[1] = {(1LL << 53) + 1};
  double od[1];
  qv_ops_cast__i64_to_f64(1, odd, od);
  EXPECT_EQ(od[0], 9007199254740992.0);  // ties to even
  qv_ops_cast__i64_to_f32(1, odd, f);
  EXPECT_EQ(f[0], 9007199254740992.0f);
  double third[1] = {1.0 / 3.0};
  qv_ops_cast__f64_to_f32(1, third, f);
  EXPECT_EQ(f[0], (float)(1.0 / 3.0));
  qv_ops_cast__f32_to_f64(1, f, od);
  EXPECT_EQ(od[0], (double)(float)(1.0 / 3.0));
}

TEST(CastRoutines, CountsAndBlocks) {
  // Counts of zero or less must write nothing; the others lie around multiples of 4 and 8. Entries
  // from n on keep -1, which no source value k + 0.5 can produce, so a write past the count shows.
  for (int n : {-1, 0, 1, 3, 4, 7, 8, 9}) {
    double src[12];
    for (int k = 0; k < 12; k++) src[k] = k + 0.5;
    float dst[12];
    for (float &v : dst) v = -1;
    qv_compute_ops__f64_to_f32(n, src, dst);
    for (int k = 0; k < 12; k++) EXPECT_EQ(dst[k], k < n ? (float)(k + 0.5) : -1.0f) << "count " << n << " at " << k;
  }
}

TEST(CastRoutines, BackwardAddsConvertedGradients) {
  float g32[3] = {1.5f, -2.25f, 0.5f};
  double g64[3] = {1, 1, 1};
  qv_ops_cast_back__f64_to_f32(3, g32, g64);  // f32 gradient widened into f64
  EXPECT_EQ(g64[1], -1.25);
  qv_compute_ops_back__f64_to_f32(3, g32, g64);
  EXPECT_EQ(g64[1], -3.5);
  int32_t gi[3] = {1, 2, 3};
  // Truncating the gradients (1, -2, 0) or the sums (2.5, -0.25, 3.5) gives the same 2, 0, 3.
  // Flooring would leave -1 in the middle.
  qv_ops_cast_back__i32_to_f32(3, g32, gi);  // truncated into i32
  EXPECT_EQ(std::vector<int32_t>(gi, gi + 3), (std::vector<int32_t>{2, 0, 3}));
  double d[2] = {0.1, 0.2};
  float f[2] = {1, 1};
  qv_ops_cast_back__f32_to_f64(2, d, f);
  EXPECT_EQ(f[0], 1.0f + (float)0.1);
  // Typed forms: their types only.
  float out32[2] = {7, 7};
  qv_compute_ops__f64_to(2, d, out32, QV_TENSOR_F32);
  EXPECT_EQ(out32[1], (float)0.2);
  int64_t untouched[2] = {7, 7};
  qv_compute_ops__f32_to(2, f, untouched, QV_TENSOR_I64);
  qv_compute_ops__f32_to(2, f, untouched, QV_TENSOR_F32);
  EXPECT_EQ(untouched[0], 7);
  double wide[2];
  qv_compute_ops__f32_to(2, out32, wide, QV_TENSOR_F64);
  EXPECT_EQ(wide[1], (double)(float)0.2);
  double acc[2] = {1, 1};
  qv_compute_ops_back__f64_to(2, QV_TENSOR_F64, d, acc);  // its own type adds nothing
  EXPECT_EQ(acc[0], 1.0);
  int32_t gis[2] = {2, -3};
  qv_compute_ops_back__f64_to(2, QV_TENSOR_I32, gis, acc);
  // f[0] still holds 1.0f + (float)0.1 from the earlier call, so the expected value repeats the
  // float additions in that order.
  qv_ops_cast_back__f32_to(2, QV_TENSOR_I32, gis, f);
  EXPECT_EQ(acc[1], -2.0);
  EXPECT_EQ(f[0], 1.0f + (float)0.1 + 2.0f);
}

TEST(CastKernel, EveryInputTypeToEveryOther) {
  const uint8_t types[] = {QV_TENSOR_I32, QV_TENSOR_I64, QV_TENSOR_F32, QV_TENSOR_F64};
  // These values are exact in all four types, so one vector serves every pair, including a type to
  // itself.
  const std::vector<double> x = {-3, 0, 5, 1000};
  for (uint8_t from : types)
    for (uint8_t to : types) {
      Call c(14, {{{2, 2}, from, x}}, {{{2, 2}, to, {9, 9, 9, 9}}}, {to});
      c.forward();
      EXPECT_EQ(c.get(1), x) << type_name(from) << " to " << type_name(to);
    }
  Call trunc(14, {{{3}, QV_TENSOR_F64, {2.9, -2.9, kNaN}}}, {{{3}, QV_TENSOR_I32}}, {QV_TENSOR_I32});
  trunc.forward();
  EXPECT_EQ(trunc.get(1), (std::vector<double>{2, -2, -2147483648.0}));
}

TEST(CastKernel, GradientsFlowBackToFloatInputs) {
  struct Row {
    uint8_t from, to;
    double dy, want;
  };
  const Row rows[] = {
      {QV_TENSOR_F32, QV_TENSOR_F64, 0.1, (double)(1.0f + (float)0.1)},
      {QV_TENSOR_F64, QV_TENSOR_F32, 0.25, 1.25},
      {QV_TENSOR_F64, QV_TENSOR_I32, 3, 4},
      {QV_TENSOR_F32, QV_TENSOR_I32, -2, -1},
      {QV_TENSOR_F32, QV_TENSOR_I64, 5, 1},   // a cast to i64 passes nothing back
      {QV_TENSOR_F64, QV_TENSOR_I64, 5, 1},
      {QV_TENSOR_F64, QV_TENSOR_F64, 0.5, 1.5},  // to its own type: the identity
  };
  for (const Row &r : rows) {
    Call c(14, {{{1}, r.from, {1}}}, {{{1}, r.to}}, {r.to});
    // Starting from 1 rather than 0 tells adding from overwriting: 1 + 3 gives 4, and a cast that
    // passes nothing back leaves 1.
    c.set_grad(0, {1});
    c.set_grad(1, {r.dy});
    c.backward();
    EXPECT_EQ(c.get_grad(0)[0], r.want) << type_name(r.from) << " to " << type_name(r.to);
  }
  EXPECT_EQ(ops[14].backward[QV_TENSOR_I32], nullptr);
  EXPECT_EQ(ops[14].backward[QV_TENSOR_I64], nullptr);
}

TEST(CastShapeRule, DefinesAndChecks) {
  Machine m;
  qv_compute_var_t x{}, y{};
  x.desc = descriptor({0, 3}, QV_TENSOR_F64, 0);
  // An offset of -1 marks y as not yet defined, so the rule fills in its descriptor; with offset
  // 0, as below, it checks the descriptor instead.
  y.value_offset = -1;
  qv_compute_var_t *in[1] = {&x}, *out[1] = {&y};
  uint64_t cells[1] = {0x100 | QV_TENSOR_F32};  // the target is the low byte
  ASSERT_TRUE(ops[14].propagate(nullptr, in, out, cells, m.m, &ops[14]));
  EXPECT_EQ(y.desc.type, QV_TENSOR_F32);
  EXPECT_EQ(y.desc.shape[1], 3);
  EXPECT_EQ(y.desc.batchDim, 0);
  struct Bad {
    std::vector<int32_t> x, y;
    uint8_t type;
    uint32_t code;
    const char *message;
  };
  // The second and third rows differ in kind: 6 against 8 elements is a size error, while {2, 3}
  // against {3, 2} has equal sizes and fails on the dimensions. In the last row y is F64 but the
  // cell still asks for F32.
  const Bad bad[] = {
      {{0, 3}, {2, 3}, QV_TENSOR_F32, 20, "Initialize tensor first"},
      {{2, 3}, {2, 4}, QV_TENSOR_F32, 17, "Tensors have different size"},
      {{2, 3}, {3, 2}, QV_TENSOR_F32, 17, "Tensors dimension mismatch"},
      {{2, 3}, {2, 3}, QV_TENSOR_F64, 7, "type error"},
  };
  for (const Bad &b : bad) {
    m.clear();
    x.desc = descriptor(b.x, QV_TENSOR_F64);
    y.desc = descriptor(b.y, b.type);
    y.value_offset = 0;
    EXPECT_FALSE(ops[14].propagate(nullptr, in, out, cells, m.m, &ops[14])) << b.message;
    EXPECT_EQ(m.code(), b.code) << b.message;
    EXPECT_EQ(m.message(), b.message);
  }
  m.clear();
  x.desc = descriptor({2, 3}, QV_TENSOR_I64, 1);
  // y names no batch dimension here; even on the checking path the rule copies it from x.
  y.desc = descriptor({2, 3}, QV_TENSOR_F32);
  EXPECT_TRUE(ops[14].propagate(nullptr, in, out, cells, m.m, &ops[14]));
  EXPECT_EQ(y.desc.batchDim, 1);
}

}  // namespace
