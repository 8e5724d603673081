// Exact values of the element-wise functions where they differ from the
// plain maths library: guarded reciprocals, the bounds of log and tan, the
// square root of magnitudes, integer abs, sign, and the array routines'
// own rules. Also: the wide and the plain loops give the same bits.
#include <limits>

#include "lib/compute/ops/ops_internal.h"
#include "lib/compute/ops/vector.h"
#include "tests/compute_kernels_a/kernels_fixture.h"

namespace {

using namespace kernels_test;

// Feeds edge values to the element-wise functions by two routes: Calls that run an opcode's
// kernels, and direct calls to the array routines. The routes follow different rules for sqrt, log
// and powers, so those have separate expected values, while the functions that agree are compared
// with each other. Backward passes add to the input gradient, so its starting value is part of
// each expected result. The switch qv_ops::plain_only is shared by the whole process and has to be
// false again when a test ends.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Plain equality would fail for two NaNs and accept 0.0 for -0.0; this takes any two NaNs as equal
// and tells the zeros apart.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b)); }

// One element through a one-input op: its output, and its gradient for
// the output gradient dy added to an input gradient of 0.
struct Point {
  const char *what;
  uint32_t opcode;
  double x, y, dx, dy = 1.0;
  std::vector<uint64_t> cells = {};
};

TEST(FunctionKernels, ValuesAndGradientsAtTheirEdges) {
  // One double step above 1e14, where doubles lie 1/64 apart. The tan gradient stops here; 1/cos^2
  // at this x would be about 2.7e32.
  const double cap = 100000000000000.02;
  // The log rows follow from a bound of 1e-7: smaller inputs, negative ones included, give
  // log(1e-7), about -16.118, and the reciprocal is held to a magnitude of 1e7 with the sign of x.
  // So -1e-8 gives -1e7 rather than -1e8, while -3 keeps -1/3. Sqrt has no such guard: at 0 its
  // gradient is infinite, and infinity times a dy of 0 is NaN.
  const Point points[] = {
      {"abs of -0.0", 2, -0.0, 0.0, 0.0},
      {"abs at 0 passes no gradient", 2, 0.0, 0.0, 0.0},
      {"abs of -2", 2, -2.0, 2.0, -1.0},
      {"abs of NaN", 2, kNaN, kNaN, 0.0},
      {"neg of 0", 53, 0.0, -0.0, -1.0},
      {"sign of NaN", 63, kNaN, -1.0, 0.0},
      {"sign of -0.0", 63, -0.0, 0.0, 0.0},
      {"sign of 5", 63, 5.0, 1.0, 0.0},
      {"log of 0", 41, 0.0, -16.11809565095832, 10000000.0},
      {"log of -3", 41, -3.0, -16.11809565095832, -1.0 / 3.0},
      {"log of 1e-8", 41, 1e-8, -16.11809565095832, 10000000.0},
      {"log of -1e-8", 41, -1e-8, -16.11809565095832, -10000000.0},
      {"log of NaN", 41, kNaN, kNaN, kNaN},
      {"sqrt of -9", 69, -9.0, 3.0, kNaN},
      {"sqrt of -0.0", 69, -0.0, -0.0, kInf},
      {"sqrt at 0 with dy 0", 69, 0.0, 0.0, kNaN, 0.0},
      {"tan at pi/2", 76, 1.5707963267948966, std::tan(1.5707963267948966), cap},
      {"asin at 1", 9, 1.0, std::asin(1.0), 10000000.0},
      {"acos at 1", 3, 1.0, 0.0, -10000000.0},
      {"atanh at 1", 12, 1.0, kInf, 10000000.0},
      {"asin at 2", 9, 2.0, kNaN, kNaN},
      {"acosh at 0.5", 4, 0.5, kNaN, kNaN},
      {"asinh at 0", 10, 0.0, 0.0, 1.0},
      {"asinh at 0 with dy 0", 10, 0.0, 0.0, 0.0, 0.0},
      {"ceil of -0.5", 15, -0.5, -0.0, 0.0},
      {"floor of -0.5", 34, -0.5, -1.0, 0.0},
      {"x squared at 3", 57, 3.0, 9.0, 6.0, 1.0, {F(2.0)}},
      {"x to the 0 at 0", 57, 0.0, 1.0, kNaN, 1.0, {F(0.0)}},
      {"x to the 0 at 2", 57, 2.0, 1.0, 0.0, 1.0, {F(0.0)}},
  };
  for (const Point &p : points) {
    Call c(p.opcode, {{{1}, QV_TENSOR_F64, {p.x}}}, {{{1}, QV_TENSOR_F64}}, p.cells);
    c.forward();
    EXPECT_TRUE(same(c.get(1)[0], p.y)) << p.what << ": " << c.get(1)[0];
    // Without a backward kernel only the output is checked, and the row's dx is not read.
    if (ops[p.opcode].backward[QV_TENSOR_F64] == nullptr) continue;
    c.set_grad(1, {p.dy});
    c.backward();
    // Adding 0.0 turns -0.0 into 0.0, so the sign of a zero gradient does not count here, unlike
    // that of an output.
    EXPECT_TRUE(same(c.get_grad(0)[0] + 0.0, p.dx + 0.0)) << p.what << " gradient: " << c.get_grad(0)[0];
  }
}

TEST(FunctionKernels, SinglePrecisionBounds) {
  Call log(41, {{{2}, QV_TENSOR_F32, {0.0, 5e-8}}}, {{{2}, QV_TENSOR_F32}});
  log.forward();
  EXPECT_EQ(log.get(1), std::vector<double>(2, (double)(float)-16.11809565095832));
  Call tan(76, {{{1}, QV_TENSOR_F32, {(double)1.5707963267948966f}}}, {{{1}, QV_TENSOR_F32}});
  tan.set_grad(1, {1.0});
  tan.backward();
  // The bound is rounded to float: 1e14f is 100000000376832, so comparing with the double 1e14
  // would fail.
  EXPECT_EQ(tan.get_grad(0)[0], (double)1e14f);
}

TEST(FunctionKernels, IntegerAbsWrapsTheMostNegativeValue) {
  Call i32(2, {{{3}, QV_TENSOR_I32, {-2147483648.0, -7, 7}}}, {{{3}, QV_TENSOR_I32}});
  i32.forward();
  EXPECT_EQ(i32.get(1), (std::vector<double>{-2147483648.0, 7, 7}));
  // Nine elements leave one over after blocks of 2, 4 or 8, so y[8] checks the tail. INT64_MIN has
  // no positive counterpart and stays as it is.
  Call i64(2, {{{9}, QV_TENSOR_I64, {-5, 0, 3, -1, -2, -3, -4, -6, -7}}}, {{{9}, QV_TENSOR_I64}});
  int64_t *x = (int64_t *)i64.value(0);
  x[1] = INT64_MIN;
  i64.forward();
  const int64_t *y = (const int64_t *)i64.value(1);
  EXPECT_EQ(y[0], 5);
  EXPECT_EQ(y[1], INT64_MIN);
  EXPECT_EQ(y[8], 7);
}

TEST(FunctionKernels, PowGradientsServeEachInputThatHasOne) {
  Call c(56, {{{1}, QV_TENSOR_F64, {2}}, {{1}, QV_TENSOR_F64, {3}}}, {{{1}, QV_TENSOR_F64}});
  c.forward();
  EXPECT_EQ(c.get(2)[0], 8.0);
  c.set_grad(2, {0.5});
  c.backward();
  // The base gets dy * b * a^(b-1) = 0.5 * 3 * 4 = 6.
  EXPECT_EQ(c.get_grad(0)[0], 6.0);
  EXPECT_DOUBLE_EQ(c.get_grad(1)[0], std::log(2.0) * 8 * 0.5);
  c.set_grad(0, {0});
  c.set_grad(1, {0});
  // The flags say which inputs have a gradient. A missing base gradient must not stop the
  // exponent's; both were reset to 0 first because backward adds.
  c.backward({false, true});
  EXPECT_EQ(c.get_grad(0)[0], 0.0);
  EXPECT_DOUBLE_EQ(c.get_grad(1)[0], std::log(2.0) * 8 * 0.5);
}

TEST(FunctionKernels, NullInputGradientLeavesEverythingUnchanged) {
  for (uint32_t op : {2u, 3u, 9u, 41u, 53u, 57u, 64u, 69u, 76u, 18u}) {
    Call c(op, {{{3}, QV_TENSOR_F64, {0.5, -0.25, 0.75}}}, {{{3}, QV_TENSOR_F64}}, {F(2.0), F(3.0)});
    c.set_grad(1, {1, 1, 1});
    // Taken after the output gradient is set, so the comparison covers values and gradients alike.
    std::vector<uint64_t> before = c.memory;
    c.backward({false});
    EXPECT_EQ(c.memory, before) << "opcode " << op;
  }
}

TEST(FunctionRoutines, TheirOwnRulesForSqrtLogAndPower) {
  double x[3] = {-9, 0, 4}, y[3], dx[3] = {0, 0, 0}, dy[3] = {1, 1, 1};
  // The routine gives 0 for -9, where the kernel takes the root of the magnitude and gives 3.
  qv_compute_ops__sqrt_f64(3, x, y);
  EXPECT_EQ(y[0], 0.0);
  EXPECT_EQ(y[2], 2.0);
  qv_compute_ops_back__sqrt_f64(3, x, y, dx, dy);
  EXPECT_TRUE(std::isnan(dx[0]));
  EXPECT_EQ(dx[2], 0.25);
  double lx[3] = {0, -3, 2}, ly[3], ldx[3] = {0, 0, 0};
  qv_compute_ops__log_f64(3, lx, ly);
  EXPECT_EQ(ly[0], -kInf);
  EXPECT_TRUE(std::isnan(ly[1]));
  EXPECT_EQ(ly[2], std::log(2.0));
  // Here inputs at or below zero give +1e7, so -3 differs from the kernel's -1/3.
  qv_compute_ops_back__log_f64(3, lx, ly, ldx, dy);
  EXPECT_EQ(ldx[0], 10000000.0);
  EXPECT_EQ(ldx[1], 10000000.0);  // negative values too
  EXPECT_EQ(ldx[2], 0.5);
  double px[2] = {0, 3}, pdx[2] = {0.5, 0.5};
  qv_compute_ops_back__power_f64(2, px, px, pdx, dy, 0.0);
  EXPECT_EQ(pdx[0], 0.5);  // p = 0 adds nothing (the kernel would add NaN)
  // pdx keeps accumulating: 0.5 + 1 = 1.5 for p = 1, then 1.5 + 2 * 3 = 7.5 for p = 2.
  qv_compute_ops_back__power_f64(2, px, px, pdx, dy, 1.0);
  EXPECT_EQ(pdx[1], 1.5);
  qv_compute_ops_back__power_f64(2, px, px, pdx, dy, 2.0);
  EXPECT_EQ(pdx[1], 7.5);
  float fx[2] = {2, 3}, fy[2];
  qv_compute_ops__power_f32(2, fx, fy, 2.0f);
  EXPECT_EQ(fy[1], 9.0f);
  double a[2] = {2, 4}, b[2] = {3, 0.5}, out[2];
  qv_compute_ops__pow_f64(2, a, b, out);
  EXPECT_EQ(out[0], 8.0);
  EXPECT_EQ(out[1], 2.0);
  // A count of 0 or less writes nothing.
  double untouched[1] = {42};
  qv_compute_ops__sin_f64(0, x, untouched);
  qv_compute_ops__abs_f64(-1, x, untouched);
  EXPECT_EQ(untouched[0], 42);
}

// The routines of every function against the kernels of their table slot,
// where the two follow the same rule.
TEST(FunctionRoutines, AgreeWithTheKernels) {
  struct R {
    uint32_t op;
    void (*fwd)(int32_t, const double *, double *);
    void (*back)(int32_t, const double *, const double *, double *, const double *);
  };
  const R routines[] = {{64, qv_compute_ops__sin_f64, qv_compute_ops_back__sin_f64},
                        {20, qv_compute_ops__cos_f64, qv_compute_ops_back__cos_f64},
                        {76, qv_compute_ops__tan_f64, qv_compute_ops_back__tan_f64},
                        {9, qv_compute_ops__asin_f64, qv_compute_ops_back__asin_f64},
                        {3, qv_compute_ops__acos_f64, qv_compute_ops_back__acos_f64},
                        {11, qv_compute_ops__atan_f64, qv_compute_ops_back__atan_f64},
                        {65, qv_compute_ops__sinh_f64, qv_compute_ops_back__sinh_f64},
                        {21, qv_compute_ops__cosh_f64, qv_compute_ops_back__cosh_f64},
                        {10, qv_compute_ops__asinh_f64, qv_compute_ops_back__asinh_f64},
                        {4, qv_compute_ops__acosh_f64, qv_compute_ops_back__acosh_f64},
                        {12, qv_compute_ops__atanh_f64, qv_compute_ops_back__atanh_f64},
                        {2, qv_compute_ops__abs_f64, qv_compute_ops_back__abs_f64}};
  // Some values lie outside the domain of asin, acos, acosh or atanh, so NaN and infinite results
  // must agree too.
  const std::vector<double> xs = {-0.9, -0.3, 0.0, 0.4, 0.99, 1.0, 1.5, 2.5};
  const std::vector<double> dys = {0.5, -1, 2, 0.25, 1, -0.75, 1.5, 3};
  for (const R &r : routines) {
    Call c(r.op, {{{8}, QV_TENSOR_F64, xs}}, {{{8}, QV_TENSOR_F64}});
    c.forward();
    c.set_grad(1, dys);
    c.backward();
    // dx starts at zero because the routine adds to it, matching the Call's fresh input gradient.
    double y[8], dx[8] = {};
    r.fwd(8, xs.data(), y);
    r.back(8, xs.data(), y, dx, dys.data());
    for (int i = 0; i < 8; i++) {
      EXPECT_TRUE(same(y[i], c.get(1)[i])) << "opcode " << r.op << " element " << i;
      EXPECT_TRUE(same(dx[i], c.get_grad(0)[i])) << "opcode " << r.op << " gradient " << i;
    }
  }
}

// The wide loops (abs, neg, sign, clip, fill and the neg, abs and atan
// gradients) against the plain ones, over lengths around the vector width
// and over an output that overlaps its input.
TEST(FunctionKernels, WideAndPlainLoopsAgree) {
  std::vector<double> xs;
  for (int i = 0; i < 37; i++) xs.push_back((i % 7 - 3) * 0.625 + (i % 2 ? -0.0 : 0.0));
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    for (uint32_t op : {2u, 53u, 63u, 18u, 11u, 31u}) {
      for (int n : {1, 3, 4, 7, 8, 9, 37}) {
        std::vector<double> x(xs.begin(), xs.begin() + n);
        std::vector<std::vector<uint64_t>> memory;
        for (bool plain : {false, true}) {
          // Set before the Call runs, so both passes use the chosen loops. The memories are then
          // compared as raw 64-bit words, where even the sign of a zero counts.
          qv_ops::plain_only = plain;
          Call c(op, {{{n}, type, x}}, {{{n}, type}}, {F(-1.0), F(1.0)});
          c.forward();
          c.set_grad(1, x);
          c.set_grad(0, x);
          if (op != 63) c.backward();
          memory.push_back(c.memory);
        }
        // The checks are EXPECT, not ASSERT: an ASSERT failing inside the loop would return early
        // and leave the switch on for later tests.
        qv_ops::plain_only = false;
        EXPECT_EQ(memory[0], memory[1]) << "opcode " << op << " " << type_name(type) << " n " << n;
      }
    }
  }
  // In place, and shifted by one element: each element as one at a time.
  for (bool plain : {false, true}) {
    qv_ops::plain_only = plain;
    double v[10];
    for (int i = 0; i < 10; i++) v[i] = i - 5.0;
    // The output starts one element after the input, so each write is the next read: v[0] = -5
    // makes v[1] 5, and that 5 travels to the end. Loading a block before storing it would give 5,
    // 4, 3 instead.
    qv_compute_ops__abs_f64(9, v, v + 1);
    double want = 5.0;
    for (int i = 1; i < 10; i++) EXPECT_EQ(v[i], want) << "shifted abs element " << i << (plain ? " plain" : " wide");
    for (int i = 0; i < 10; i++) v[i] = i - 5.0;
    // Fully in place, each element is read only at its own position, so the results are the
    // ordinary magnitudes.
    qv_compute_ops__abs_f64(10, v, v);
    for (int i = 0; i < 10; i++) EXPECT_EQ(v[i], std::fabs(i - 5.0));
  }
  qv_ops::plain_only = false;
}

}  // namespace
