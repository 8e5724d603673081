// The kernels at the edges that random inputs do not reach: signed zeros,
// NaN and infinities, the guarded divisor, integer wrap-around, the loss
// factors of every reduction, saturated activations, null gradients; and
// the array routines, which give exactly what the kernels give.
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "lib/compute/ops/vector.h"
#include "tests/compute_ops/ops_fixture.h"

namespace {

using namespace ops_test;

// Runs single operations, chosen by opcode, on inputs picked to sit on a boundary, and compares
// the results with values worked out by hand. Later tests take the kernels as the reference for
// the exported array routines, then compare wide loops with plain ones and joint gradients with
// separate ones. A Call owns the memory of one operation, with inputs numbered first and outputs
// after them, so the output is tensor 1 or 2. Gradients are set between forward and backward, and
// backward adds to what the input gradients hold. The plain_only flag is the one state shared
// between tests, and its user restores it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kMax = std::numeric_limits<double>::max();

// Forward of a one-input operation over values; the output.
std::vector<double> unary(uint32_t op, uint8_t type, std::vector<double> x, std::vector<uint64_t> cells = {},
                          std::vector<int32_t> shape = {}) {
  // With no shape given, the values form one dimension, which for softmax means a single row.
  if (shape.empty()) shape = {(int32_t)x.size()};
  Call c(op, type, {{shape, x}}, {{shape, {}}}, cells);
  c.forward();
  return c.get(1);
}

// Gradient of a one-input operation: dx starting at 0, dy given.
std::vector<double> unary_grad(uint32_t op, uint8_t type, std::vector<double> x, std::vector<double> dy,
                               std::vector<uint64_t> cells = {}) {
  std::vector<int32_t> shape = {(int32_t)x.size()};
  Call c(op, type, {{shape, x}}, {{shape, {}}}, cells);
  // Forward runs first because a backward kernel may work from the output as well as the input.
  c.forward();
  c.set_grad(1, dy);
  c.backward();
  return c.get_grad(0);
}

TEST(ActivationEdges, Relu) {
  for (uint8_t t : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    // Comparing -0.0 with 0.0 gives equal, so the value check cannot see the sign and signbit has
    // to.
    std::vector<double> y = unary(58, t, {-0.0, kNaN, -2, 3});
    EXPECT_EQ(y[0], 0.0);
    EXPECT_TRUE(std::signbit(y[0])) << "relu(-0.0) keeps the sign";
    // NaN fails any ordered comparison with the threshold, so it lands on the zero side instead of
    // spreading.
    EXPECT_EQ(y[1], 0.0) << "relu(NaN)";
    EXPECT_EQ(y[2], 0.0);
    EXPECT_EQ(y[3], 3.0);
    // An input of exactly 0 counts as active and passes its whole gradient of 5; only the negative
    // one is blocked.
    EXPECT_EQ(unary_grad(58, t, {0.0, -1, 2}, {5, 5, 5}), (std::vector<double>{5, 0, 5}));
  }
}

// The cells are alpha, maximum and threshold, in that order. A NaN maximum stands for no maximum,
// which is why 1e300 comes through unchanged in the first check.
TEST(ActivationEdges, LeakyReluForms) {
  // Defaults of an activation declaration: alpha 0.3, no maximum.
  EXPECT_EQ(unary(39, QV_TENSOR_F64, {-1, 1e300}, {F(0.3), F(kNaN), F(0)}), (std::vector<double>{-0.3, 1e300}));
  // Defaults of an operation declaration: the largest double as maximum.
  std::vector<uint64_t> op_defaults = {F(0.3), F(kMax), F(0)};
  // Infinity exceeds the largest double and is cut down to it, and an input beyond the maximum
  // passes no gradient.
  EXPECT_EQ(unary(39, QV_TENSOR_F64, {kInf}, op_defaults)[0], kMax);
  EXPECT_EQ(unary_grad(39, QV_TENSOR_F64, {kInf}, {1}, op_defaults)[0], 0.0);
  // The largest double does not fit a float and becomes infinity there, so the output stays
  // infinite. The input now equals the maximum instead of exceeding it, and its gradient is still
  // 0.
  EXPECT_EQ(unary(39, QV_TENSOR_F32, {kInf}, op_defaults)[0], kInf) << "the maximum is +inf in f32";
  EXPECT_EQ(unary_grad(39, QV_TENSOR_F32, {kInf}, {1}, op_defaults)[0], 0.0);
  // Threshold 1, alpha 0.5.
  std::vector<uint64_t> cells = {F(0.5), F(kNaN), F(1)};
  for (uint8_t t : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    // Below the threshold the result is alpha * (x - threshold): 0.5 * (0 - 1) = -0.5. An input
    // equal to the threshold takes the upper branch and returns itself, with the full gradient of
    // 2 against 0.5 * 2 = 1 below it.
    EXPECT_EQ(unary(39, t, {0, 1}, cells), (std::vector<double>{-0.5, 1}));
    EXPECT_EQ(unary_grad(39, t, {0, 1}, {2, 2}, cells), (std::vector<double>{1, 2}));
    // A NaN input gives NaN and takes alpha times the gradient.
    EXPECT_TRUE(std::isnan(unary(39, t, {kNaN}, cells)[0]));
    EXPECT_EQ(unary_grad(39, t, {kNaN}, {2}, cells)[0], 1.0);
  }
  // With a maximum: saturated above it, no gradient there.
  std::vector<uint64_t> capped = {F(0.1), F(6), F(0)};
  // The input 6 is equal to the maximum: its output is unchanged, yet the next check gives it a
  // gradient of 0, so reaching the cap already counts as saturated.
  EXPECT_EQ(unary(39, QV_TENSOR_F64, {7, 6, 3, -2}, capped), (std::vector<double>{6, 6, 3, 0.1 * -2}));
  EXPECT_EQ(unary_grad(39, QV_TENSOR_F64, {7, 6, 3, -2}, {1, 1, 1, 1}, capped), (std::vector<double>{0, 0, 1, 0.1}));
}

TEST(ActivationEdges, HardSigmoidSaturates) {
  // The cells are slope and offset. The inputs are chosen to land exactly on the bounds: 0.2 * 2.5
  // + 0.5 = 1 and 0.2 * -2.5 + 0.5 = 0.
  std::vector<uint64_t> cells = {F(0.2), F(0.5)};
  for (uint8_t t : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    EXPECT_EQ(unary(36, t, {2.5, -2.5, 0}, cells), (std::vector<double>{1, 0, 0.5}));
    std::vector<double> g = unary_grad(36, t, {2.5, -2.5, 0}, {1, 1, 1}, cells);
    // Both bounds count as saturated, so an input that just reaches one takes no gradient.
    EXPECT_EQ(g[0], 0.0);
    EXPECT_EQ(g[1], 0.0);
    // In f32 the slope is rounded to float before use, and widening it back does not give the
    // double 0.2.
    EXPECT_EQ(g[2], t == QV_TENSOR_F32 ? (double)0.2f : 0.2);
  }
}

TEST(ActivationEdges, SoftmaxBoundsAndNaN) {
  // The softmax of a single element is 1, which f64 limits to an upper bound just under it.
  EXPECT_EQ(unary(66, QV_TENSOR_F64, {3})[0], 0.999999999999999);
  // Floats near 1 are too coarse to hold that bound, so it rounds to 1.
  EXPECT_EQ(unary(66, QV_TENSOR_F32, {3})[0], 1.0);
  // With the largest input subtracted, the first element is e^-1000, which underflows to 0 and is
  // raised to the lower bound; the second is cut to the upper one.
  EXPECT_EQ(unary(66, QV_TENSOR_F64, {0, 1000}), (std::vector<double>{1e-15, 0.999999999999999}));
  // A NaN anywhere in a row: every element of that row at the upper bound.
  for (uint8_t t : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    double high = t == QV_TENSOR_F32 ? 1.0 : 0.999999999999999;
    // Two rows of three: the NaN sits in the first, and the second holds equal values, whose
    // softmax is a third each. Finding that third shows that the NaN did not cross into the next
    // row.
    std::vector<double> y = unary(66, t, {1, kNaN, 2, 0, 0, 0}, {}, {2, 3});
    EXPECT_EQ(std::vector<double>(y.begin(), y.begin() + 3), (std::vector<double>(3, high)));
    // A tolerance is needed because the loop runs in f32 too, where a third is rounded
    // differently.
    for (int k = 3; k < 6; k++) EXPECT_NEAR(y[k], 1.0 / 3, 1e-7);
  }
  // Rows of a [2, 3] tensor are normalised separately.
  std::vector<double> y = unary(66, QV_TENSOR_F64, {1, 2, 3, 1, 2, 3}, {}, {2, 3});
  EXPECT_EQ(std::vector<double>(y.begin(), y.begin() + 3), std::vector<double>(y.begin() + 3, y.end()));
  // A tensor without dimensions is one element.
  EXPECT_EQ(unary(66, QV_TENSOR_F64, {4}, {}, {}), (std::vector<double>{0.999999999999999}));
}

TEST(ActivationEdges, OverflowAndInfinities) {
  // The exponentials overflow or vanish at these inputs, yet the sigmoid must settle on exactly 0
  // and 1, not on NaN.
  EXPECT_EQ(unary(62, QV_TENSOR_F64, {-1000, 1000}), (std::vector<double>{0, 1}));
  EXPECT_EQ(unary(62, QV_TENSOR_F32, {-1000, 1000}), (std::vector<double>{0, 1}));
  // Softplus takes the logarithm of 1 + e^x; e^1000 overflows, so the result is infinity and not
  // 1000.
  EXPECT_EQ(unary(67, QV_TENSOR_F64, {1000})[0], kInf);
  // Elu tends to -alpha for very negative inputs: 0.7 * (e^-inf - 1) = -0.7.
  EXPECT_EQ(unary(26, QV_TENSOR_F64, {-kInf}, {F(0.7)})[0], -0.7);
  EXPECT_EQ(unary(61, QV_TENSOR_F64, {0})[0], 0.0);
  // Zero belongs to the linear side of selu, where the slope is the scale alone; the exponential
  // side would multiply in its alpha as well.
  EXPECT_EQ(unary_grad(61, QV_TENSOR_F64, {0}, {2})[0], 1.05070098 * 2);
}

TEST(ActivationEdges, NullInputGradientChangesNothing) {
  for (uint32_t op : {17u, 26u, 29u, 36u, 39u, 40u, 58u, 60u, 61u, 62u, 66u, 67u, 68u, 77u}) {
    // The same three cells serve the whole list. Opcode 39 reads them as alpha 0.2, maximum 0.5
    // and threshold 0, opcode 36 as slope 0.2 and offset 0.5, and operations with fewer parameters
    // need fewer of them.
    Call c(op, QV_TENSOR_F64, {{{2, 2}, {0.5, -1, 2, 0}}}, {{{2, 2}, {}}}, {F(0.2), F(0.5), F(0)});
    c.forward();
    c.set_grad(1, {1, 1, 1, 1});
    // The copy is taken after the output gradient is set, so backward is the only step that could
    // change anything. Comparing the whole memory also catches a write to the values.
    std::vector<uint64_t> before = c.memory;
    // The flag says whether the input's gradient is present; false hands the kernel a null
    // pointer.
    c.backward({false});
    EXPECT_EQ(c.memory, before) << "opcode " << op;
  }
}

TEST(ArithmeticEdges, GuardedDivisor) {
  auto div = [](uint8_t t, std::vector<double> a, std::vector<double> b) {
    std::vector<int32_t> s = {(int32_t)a.size()};
    Call c(23, t, {{s, a}, {s, b}}, {{s, {}}});
    c.forward();
    return c.get(2);
  };
  // A divisor closer to zero than 1e-7 is replaced by 1e-7 with its own sign, so -5e-8 acts as
  // -1e-7 and gives -1e7. Both zeros take the positive guard. A NaN divisor is not replaced and
  // reaches the result.
  std::vector<double> y = div(QV_TENSOR_F64, {1, 1, 1, 1, 1, 1}, {0, -0.0, -5e-8, 5e-8, -1e-7, kNaN});
  // The NaN element is left out here because NaN never equals itself, and one such element would
  // fail the whole vector.
  EXPECT_EQ(std::vector<double>(y.begin(), y.begin() + 5), (std::vector<double>{1e7, 1e7, -1e7, 1e7, -1e7}));
  EXPECT_TRUE(std::isnan(y[5]));
  // The expected quotient is computed in float, since guard and division are both rounded to that
  // precision.
  EXPECT_EQ(div(QV_TENSOR_F32, {1}, {0})[0], (double)(1.0f / 1e-7f));
  // Backward at b = 0: q is the guard squared.
  Call c(23, QV_TENSOR_F64, {{{1}, {3}}, {{1}, {0}}}, {{{1}, {}}});
  c.forward();
  c.set_grad(2, {1});
  c.backward();
  // The gradient of a is 1 / 1e-7, and that of b is -a / q = -3 / 1e-14.
  EXPECT_EQ(c.get_grad(0)[0], 1e7);
  EXPECT_EQ(c.get_grad(1)[0], -3 / (1e-7 * 1e-7));
}

TEST(ArithmeticEdges, IntegerKernelsAreExactAndWrap) {
  // Integer division truncates toward zero, so 7 / -2 is -3. A zero divisor gives half the type's
  // maximum, 1073741823 for i32, whatever the sign of the dividend. The smallest i32 divided by -1
  // returns itself, since its negation does not fit. Sums wrap around: 2147483647 + 1 is
  // -2147483648.
  struct Case {
    uint32_t op;
    uint8_t type;
    double a, b, out;
  } cases[] = {
      {23, QV_TENSOR_I32, 7, -2, -3},
      {23, QV_TENSOR_I32, -7, 2, -3},
      {23, QV_TENSOR_I32, 5, 0, 1073741823},
      {23, QV_TENSOR_I32, -5, 0, 1073741823},
      {23, QV_TENSOR_I32, -2147483648.0, -1, -2147483648.0},
      {23, QV_TENSOR_I64, 5, 0, 4611686018427387903.0},
      {23, QV_TENSOR_I64, -9, 4, -2},
      {5, QV_TENSOR_I32, 2147483647, 1, -2147483648.0},
      {5, QV_TENSOR_I32, -3, 5, 2},
      {5, QV_TENSOR_I64, -3, 5, 2},
  };
  for (const Case &k : cases) {
    Call c(k.op, k.type, {{{1}, {k.a}}, {{1}, {k.b}}}, {{{1}, {}}});
    c.forward();
    // Results are read as doubles, which hold each i32 exactly; the large i64 quotient is rounded
    // the same way on both sides.
    EXPECT_EQ(c.get(2)[0], k.out) << "opcode " << k.op << " " << type_name(k.type) << " " << k.a << ", " << k.b;
  }
  // i64 values beyond what a double holds exactly, and wrapping sums.
  Call c(5, QV_TENSOR_I64, {{{2}, {}}, {{2}, {}}}, {{{2}, {}}});
  // The values go in through typed pointers because the constructor takes doubles, and near 2^62
  // neighbouring doubles are 1024 apart, so 2^62 + 1 would be lost.
  int64_t *a = (int64_t *)c.value(0), *b = (int64_t *)c.value(1), *o = (int64_t *)c.value(2);
  a[0] = INT64_MAX;
  b[0] = 1;
  a[1] = 4611686018427387905;
  b[1] = 3;
  c.forward();
  // INT64_MAX + 1 wraps to the smallest value, while the second element gives 2^62 + 1 + 3
  // exactly, which shows that the sum does not pass through a double.
  EXPECT_EQ(o[0], INT64_MIN);
  EXPECT_EQ(o[1], 4611686018427387908);
  int64_t *ga = (int64_t *)c.grad(0), *gb = (int64_t *)c.grad(1), *g = (int64_t *)c.grad(2);
  // The input gradients start with values of their own, one of them the maximum, so that adding
  // the output gradient has to wrap: INT64_MAX + 2 is INT64_MIN + 1.
  ga[0] = INT64_MAX;
  ga[1] = 10;
  gb[0] = -4;
  gb[1] = 0;
  g[0] = 2;
  g[1] = 4611686018427387905;
  c.backward({true, true});
  EXPECT_EQ(ga[0], INT64_MIN + 1);
  EXPECT_EQ(ga[1], 4611686018427387915);
  EXPECT_EQ(gb[0], -2);
  EXPECT_EQ(gb[1], 4611686018427387905);
  Call i(5, QV_TENSOR_I32, {{{1}, {1}}, {{1}, {1}}}, {{{1}, {}}});
  i.set_grad(0, {2147483647});
  i.set_grad(2, {1});
  // No forward ran before this: the gradient of a sum does not depend on its output. The second
  // flag makes the gradient of input 1 null.
  i.backward({true, false});
  EXPECT_EQ(i.get_grad(0)[0], -2147483648.0);
  EXPECT_EQ(i.get_grad(1)[0], 0.0) << "a null gradient is skipped";
}

TEST(ArithmeticEdges, NullGradientsAndEmptyInputs) {
  // mul with only input 1 taking a gradient.
  Call c(52, QV_TENSOR_F64, {{{2}, {3, 4}}, {{2}, {5, 6}}}, {{{2}, {}}});
  // Input 0 gets a recognisable gradient although its pointer will be null, so any write to it
  // would show.
  c.set_grad(0, {100, 100});
  c.set_grad(1, {1, 1});
  c.set_grad(2, {2, 0.5});
  c.backward({false, true});
  EXPECT_EQ(c.get_grad(0), (std::vector<double>{100, 100}));
  // The product's gradient for one input is the other input times dy, added to the starting 1: 1 +
  // 3 * 2 = 7 and 1 + 4 * 0.5 = 3.
  EXPECT_EQ(c.get_grad(1), (std::vector<double>{1 + 3 * 2, 1 + 4 * 0.5}));
  // An input of size 0 leaves the output untouched.
  for (uint32_t op : {5u, 72u, 52u, 23u}) {
    // The output is filled with 9s so that a kernel that writes anything is noticed.
    Call e(op, QV_TENSOR_F64, {{{2}, {1, 2}}, {{2}, {3, 4}}}, {{{2}, {9, 9}}});
    // The size is set to 0 after the call has laid out its memory, so the storage is still there
    // and only the element count says empty.
    e.vars[0].desc.size = 0;
    e.forward();
    EXPECT_EQ(e.get(2), (std::vector<double>{9, 9})) << "opcode " << op;
  }
}

TEST(ArithmeticEdges, ScaleAndBias) {
  // The expected product is formed from floats, because 0.1 is rounded to f32 before the
  // multiplication.
  EXPECT_EQ(unary(60, QV_TENSOR_F32, {3}, {F(0.1)})[0], (double)(0.1f * 3.0f));
  Call c(6, QV_TENSOR_F64, {{{2, 3, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, {{2}, {100, 200}}},
         {{{2, 3, 2}, {}}});
  c.forward();
  // The bias runs along the last dimension and repeats over the other two: the first pair becomes
  // 1 + 100 and 2 + 200, and the next pair starts again at 100.
  EXPECT_EQ(c.get(2), (std::vector<double>{101, 202, 103, 204, 105, 206, 107, 208, 109, 210, 111, 212}));
  c.set_grad(2, {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2});
  c.backward({false, true});
  // Each bias element collects the gradients of the six rows that used it: 6 * 1 and 6 * 2.
  EXPECT_EQ(c.get_grad(1), (std::vector<double>{6, 12}));
  EXPECT_EQ(c.get_grad(0), std::vector<double>(12, 0.0));
}

// Loss forward and gradients of one element pair set, by reduction.
struct LossRun {
  std::vector<double> loss, grad_c, grad_x;
};
LossRun loss(uint32_t op, int32_t reduction, std::vector<int32_t> shape, int8_t batch, std::vector<double> c,
             std::vector<double> x) {
  // The single cell is the reduction. As the tests below show, 0 and 3 give the mean, 1 and 2 the
  // sum's factors, and 4 no factor at all.
  Call k(op, QV_TENSOR_F64, {{shape, c, batch}, {shape, x, batch}}, {{shape, {}, batch}}, {E(reduction)});
  k.forward();
  // An output gradient of ones makes the returned gradients equal to the loss's own derivative
  // times its reduction factor.
  k.set_grad(2, std::vector<double>(c.size(), 1.0));
  k.backward();
  return {k.get(2), k.get_grad(0), k.get_grad(1)};
}

TEST(RegressionLossEdges, FactorsByReduction) {
  std::vector<double> c(12), x(12, 0.0);
  // With x at zero the difference is c itself, so the expected values follow directly from the
  // numbers 1 to 12. They are all positive, which keeps the absolute difference on one branch.
  for (int i = 0; i < 12; i++) c[i] = i + 1;
  for (uint32_t op : {42u, 47u}) {
    // Shape [4, 3] keeps the factors apart: 12 elements, rows of 3 and a batch of 4 all differ, so
    // a mix-up of two of them would change a result.
    LossRun mean = loss(op, 3, {4, 3}, 0, c, x), sum = loss(op, 2, {4, 3}, 0, c, x);
    LossRun none = loss(op, 1, {4, 3}, 0, c, x), autor = loss(op, 0, {4, 3}, 0, c, x);
    LossRun off = loss(op, 4, {4, 3}, 0, c, x);
    // Asking for no reduction is treated like the sum, and the automatic choice like the mean.
    EXPECT_EQ(none.loss, sum.loss);
    EXPECT_EQ(none.grad_c, sum.grad_c);
    EXPECT_EQ(autor.loss, mean.loss);
    EXPECT_EQ(autor.grad_c, mean.grad_c);
    for (int i = 0; i < 12; i++) {
      // Opcode 42 is the absolute difference with slope 1, and opcode 47 the square with slope 2 *
      // c.
      double e = op == 42 ? c[i] : c[i] * c[i];
      double d = op == 42 ? 1.0 : 2 * c[i];
      EXPECT_DOUBLE_EQ(mean.loss[i], e / 12) << "mean divides by every element";
      EXPECT_DOUBLE_EQ(sum.loss[i], e / 3) << "sum divides by the row length";
      EXPECT_EQ(off.loss[i], e) << "disabled";
      // Backward multiplies by the batch size on top of the forward divisor, so mean becomes 4 /
      // 12. For c = 4 under the square, forward gives 16 / 12 and the gradient is 8 * 4 / 12.
      EXPECT_DOUBLE_EQ(mean.grad_c[i], d * 4 / 12);
      EXPECT_DOUBLE_EQ(sum.grad_c[i], d * 4 / 3);
      EXPECT_EQ(off.grad_c[i], d);
      // The loss depends only on the difference, so x receives the same gradient with its sign
      // turned.
      EXPECT_EQ(off.grad_x[i], -d);
    }
  }
  // Batch 8, mean, [8, 1]: forward 1/8, backward factor 1 (square: 2).
  LossRun b = loss(47, 3, {8, 1}, 0, std::vector<double>(8, 3), std::vector<double>(8, 1));
  // The square is (3 - 1)^2 = 4, divided by eight elements. In the gradient the batch of 8 cancels
  // that divisor and leaves 2 * 2 = 4.
  EXPECT_EQ(b.loss[0], 4.0 / 8);
  EXPECT_EQ(b.grad_c[0], 2 * 2.0);
  // A 1-D input: every reduction but disabled divides by n.
  for (int32_t r : {0, 1, 2, 3}) EXPECT_EQ(loss(42, r, {5}, -1, {2, 2, 2, 2, 2}, {0, 0, 0, 0, 0}).loss[0], 2.0 / 5);
  // The absolute difference at c = x counts as negative.
  LossRun z = loss(42, 4, {2}, -1, {1, 1}, {1, 1});
  EXPECT_EQ(z.grad_c, (std::vector<double>{-1, -1}));
  EXPECT_EQ(z.grad_x, (std::vector<double>{1, 1}));
}

TEST(RegressionLossEdges, WithoutABatchDimensionTheGradientStays) {
  // [5, 3] without a batch dimension: its first dimension is the batch.
  LossRun r = loss(47, 3, {5, 3}, -1, std::vector<double>(15, 2), std::vector<double>(15, 0));
  // The slope is 2 * 2 = 4, and the factor is 5 / 15 even though no batch dimension was declared.
  EXPECT_DOUBLE_EQ(r.grad_c[0], 2 * 2.0 * 5 / 15);
  LossRun flat = loss(42, 3, {4}, -1, {1, 1, 1, 1}, {0, 0, 0, 0});
  // With one dimension the factor stays 1 / 4; no batch size is multiplied back in.
  EXPECT_DOUBLE_EQ(flat.grad_c[0], 1.0 / 4);
}

TEST(RegressionLossEdges, ElementRoutines) {
  double a = 3, b = 1, out = 0;
  // The element routine returns half the square, 0.5 * (3 - 1)^2 = 2, unlike opcode 47 without
  // reduction, which would give 4.
  qv_compute_ops__loss_square_f64(1, &a, &b, &out);
  EXPECT_EQ(out, 2.0);
  double p = 0, y = 1;
  // A prediction of 0 is raised to 1e-7 before the logarithm, so the loss is about 16.118 and not
  // infinite.
  qv_compute_ops__loss_log_f64(1, &p, &y, &out);
  EXPECT_EQ(out, -std::log(1e-7));
  float pf = 0, yf = 1, outf = 0;
  qv_compute_ops__loss_log_f32(1, &pf, &yf, &outf);
  EXPECT_EQ(outf, 16.118095f);
  double p2 = 0.5, gp = 0, gy = 0, g = 1;
  // The loss is -y * log(p), so at p = 0.5 and y = 1 the gradients are -1 / 0.5 = -2 for p and
  // -log(0.5) for y. The null argument stands where the output would go; the gradients are found
  // without it.
  qv_compute_ops_back__loss_log_f64(1, &p2, &y, nullptr, &gp, &gy, &g);
  EXPECT_EQ(gp, -2.0);
  EXPECT_EQ(gy, -std::log(0.5));
  double ga = 1, gb = 1;
  // Gradients are added: the slope of half the square is the difference 2, giving 1 + 2 = 3 for
  // the first input and 1 - 2 = -1 for the second.
  qv_compute_ops_back__loss_square_f64(1, &a, &b, nullptr, &ga, &gb, &g);
  EXPECT_EQ(ga, 3.0);
  EXPECT_EQ(gb, -1.0);
  // The inputs are swapped, so the first is the smaller and the slope for the second is +1, taking
  // gb from -1 to 0. The null gradient of the first is skipped.
  qv_compute_ops_back__loss_abstract_f64(1, &b, &a, nullptr, nullptr, &gb, &g);
  EXPECT_EQ(gb, 0.0);
  qv_compute_ops__loss_abstract_f64(1, &b, &a, &out);
  EXPECT_EQ(out, 2.0);
  qv_compute_ops__loss_square_f64(0, &a, &b, nullptr);  // nothing for n = 0
}

TEST(MatmulEdges, BetaZeroOverwritesAndNullGradientsAreSkipped) {
  // C starts with a NaN because 0 * NaN is still NaN: a kernel that scaled C by beta 0 instead of
  // overwriting it would leave the NaN in place. The last two cells are alpha and beta.
  Call c(49, QV_TENSOR_F64, {{{2, 2}, {1, 2, 3, 4}}, {{2, 2}, {5, 6, 7, 8}}}, {{{2, 2}, {kNaN, 1e300, -1, 7}}},
         {0, 0, F(1), F(0)});
  c.forward();
  EXPECT_EQ(c.get(2), (std::vector<double>{19, 22, 43, 50}));
  // With the identity as dC the gradient of B is A transposed, {1, 3, 2, 4}, which is easy to tell
  // from an untransposed A.
  c.set_grad(2, {1, 0, 0, 1});
  c.backward({false, true});
  EXPECT_EQ(c.get_grad(0), std::vector<double>(4, 0.0)) << "dA null: untouched";
  EXPECT_EQ(c.get_grad(1), (std::vector<double>{1, 3, 2, 4})) << "dB = A^T dC";
  // beta 1 adds to C.
  Call d(49, QV_TENSOR_F32, {{{1, 1}, {2}}, {{1, 1}, {3}}}, {{{1, 1}, {10}}}, {0, 0, F(1), F(1)});
  d.forward();
  // The old content is kept and the product added: 10 + 2 * 3 = 16.
  EXPECT_EQ(d.get(2)[0], 16.0);
}

TEST(MatmulEdges, SharedOperandReceivesEveryProductsGradient) {
  // A [3, 1, 2] by B [2, 1]: three products share B.
  Call c(49, QV_TENSOR_F64, {{{3, 1, 2}, {1, 2, 3, 4, 5, 6}}, {{2, 1}, {1, 1}}}, {{{3, 1, 1}, {}}}, {0, 0, F(1), F(0)});
  c.forward();
  // Each row of A is summed, since B holds ones: 1 + 2, 3 + 4 and 5 + 6.
  EXPECT_EQ(c.get(2), (std::vector<double>{3, 7, 11}));
  c.set_grad(2, {1, 1, 1});
  c.backward();
  // B is used in three products, so its gradient is the sum over them: 1 + 3 + 5 = 9 and 2 + 4 + 6
  // = 12. Keeping just the last product would give 5 and 6.
  EXPECT_EQ(c.get_grad(1), (std::vector<double>{9, 12}));
  EXPECT_EQ(c.get_grad(0), (std::vector<double>{1, 1, 1, 1, 1, 1}));
}

TEST(MatmulEdges, RoutinesGiveWhatTheKernelGives) {
  std::vector<double> a = {1, -2, 3, 0.5, 4, -1, 2, 2, 7, -3, 1, 0}, b = {2, 1, 0, -1, 3, 1};
  // A [2, 2, 3], B [3, 2]: C [2, 2, 2].
  Call c(49, QV_TENSOR_F64, {{{2, 2, 3}, a}, {{3, 2}, b}}, {{{2, 2, 2}, {}}}, {0, 0, F(1.5), F(0)});
  c.forward();
  std::vector<double> out(8, 0.0);
  // After the sizes 2, 2, 3 come alpha and each matrix with its row length. The closing numbers
  // are the steps from one product to the next, 6 elements in A, 0 in B and 4 in C, and the count
  // of 2. The step of 0 makes both products use the same B.
  qv_compute_blas__matmul_tensor_f64(false, false, 2, 2, 3, 1.5, a.data(), 3, b.data(), 2, 0, out.data(), 2, 6, 0, 4,
                                     2);
  EXPECT_EQ(c.get(2), out);
  std::vector<double> dc = {1, 0, 2, -1, 0.5, 3, 1, 1}, da(12, 0.0), db(6, 0.0);
  c.set_grad(2, dc);
  c.backward();
  // C is passed as null, since the gradients need only A, B and dC. The results are added into da
  // and db, which therefore have to start at zero.
  qv_compute_ops_back__matmul_tensor_f64(false, false, 2, 2, 3, 1.5, a.data(), 3, b.data(), 2, 0, nullptr, 2, 6, 0, 4,
                                         2, da.data(), db.data(), dc.data());
  EXPECT_EQ(c.get_grad(0), da);
  EXPECT_EQ(c.get_grad(1), db);
  // Nothing for a count of 0.
  std::vector<double> untouched(8, 5.0);
  qv_compute_blas__matmul_tensor_f64(false, false, 2, 2, 3, 1, a.data(), 3, b.data(), 2, 0, untouched.data(), 2, 6, 0,
                                     4, 0);
  // With beta 0 a product that ran would have overwritten the 5s, so their survival shows that no
  // product was computed.
  EXPECT_EQ(untouched, std::vector<double>(8, 5.0));
}

TEST(MatmulEdges, RowToCol) {
  double src[] = {1, 2, 3, 4, 5, 6}, dst[6] = {};
  // The first size is the row length of the source and the second its number of rows: two rows of
  // three, {1, 2, 3} and {4, 5, 6}, come out column by column.
  qv_tensor__row_to_col_f64(dst, src, 3, 2);
  EXPECT_EQ(std::vector<double>(dst, dst + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  float fs[] = {1, 2, 3, 4, 5, 6}, fd[6] = {};
  // With the sizes exchanged the same numbers are three rows of two, and the first column read out
  // is 1, 3, 5.
  qv_tensor__row_to_col_f32(fd, fs, 2, 3);
  EXPECT_EQ(std::vector<float>(fd, fd + 6), (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

// The array routines compute exactly what the kernels compute (f32 selu
// and sigmoid forward aside: their routines round differently by design).
struct RoutineCase {
  // Untyped pointers let one table type serve both precisions. The lambdas cast back to the type
  // their table was made for, so the data passed in must be of that type.
  const char *name;
  uint32_t op;
  std::vector<uint64_t> cells;
  bool same_forward;
  std::function<void(int32_t, const void *, void *)> forward;
  std::function<void(int32_t, const void *, const void *, void *, const void *)> backward;
};

// Builds one table of cases for a type: t is the suffix of the routine names, T the element type
// and exact_f the same_forward value of selu and sigmoid. The parameters appear twice, as cells
// for the kernel and as arguments for the routine, and both must be changed together. Relu is the
// leaky routine with alpha 0, threshold 0 and no maximum. Softmax treats the n values as two rows,
// so n has to be even.
#define QV_TEST_ROUTINES(t, T, exact_f)                                                                               \
  std::vector<RoutineCase> routines_##t() {                                                                           \
    using CT = const T *;                                                                                             \
    const T nan = (T)NAN;                                                                                             \
    return {                                                                                                          \
        {"relu",                                                                                                      \
         58,                                                                                                          \
         {},                                                                                                          \
         true,                                                                                                        \
         [=](int32_t n, const void *x, void *y) { qv_compute_ops__relu_##t(n, (CT)x, (T *)y, 0, nan, 0); },           \
         [=](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                     \
           qv_compute_ops_back__relu_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy, 0, nan, 0);                                \
         }},                                                                                                          \
        {"leaky",                                                                                                     \
         39,                                                                                                          \
         {F(0.3), F(NAN), F(0.5)},                                                                                    \
         true,                                                                                                        \
         [=](int32_t n, const void *x, void *y) { qv_compute_ops__relu_##t(n, (CT)x, (T *)y, (T)0.3, nan, (T)0.5); }, \
         [=](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                     \
           qv_compute_ops_back__relu_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy, (T)0.3, nan, (T)0.5);                      \
         }},                                                                                                          \
        {"leaky capped",                                                                                              \
         39,                                                                                                          \
         {F(0.2), F(2), F(-1)},                                                                                       \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__relu_##t(n, (CT)x, (T *)y, (T)0.2, 2, -1); },        \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__relu_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy, (T)0.2, 2, -1);                            \
         }},                                                                                                          \
        {"elu",                                                                                                       \
         26,                                                                                                          \
         {F(0.7)},                                                                                                    \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__elu_##t(n, (CT)x, (T *)y, (T)0.7); },                \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__elu_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy, (T)0.7);                                    \
         }},                                                                                                          \
        {"celu",                                                                                                      \
         17,                                                                                                          \
         {F(1.3)},                                                                                                    \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__celu_##t(n, (CT)x, (T *)y, (T)1.3); },               \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__celu_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy, (T)1.3);                                   \
         }},                                                                                                          \
        {"hard_sigmoid",                                                                                              \
         36,                                                                                                          \
         {F(0.2), F(0.5)},                                                                                            \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) {                                                                      \
           qv_compute_ops__hard_sigmoid_##t(n, (CT)x, (T *)y, (T)0.2, (T)0.5);                                        \
         },                                                                                                           \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__hard_sigmoid_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy, (T)0.2);                           \
         }},                                                                                                          \
        {"selu",                                                                                                      \
         61,                                                                                                          \
         {},                                                                                                          \
         exact_f,                                                                                                     \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__selu_##t(n, (CT)x, (T *)y); },                       \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__selu_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy);                                           \
         }},                                                                                                          \
        {"sigmoid",                                                                                                   \
         62,                                                                                                          \
         {},                                                                                                          \
         exact_f,                                                                                                     \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__sigmoid_##t(n, (CT)x, (T *)y); },                    \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__sigmoid_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy);                                        \
         }},                                                                                                          \
        {"softplus",                                                                                                  \
         67,                                                                                                          \
         {},                                                                                                          \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__softplus_##t(n, (CT)x, (T *)y); },                   \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__softplus_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy);                                       \
         }},                                                                                                          \
        {"softsign",                                                                                                  \
         68,                                                                                                          \
         {},                                                                                                          \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__softsign_##t(n, (CT)x, (T *)y); },                   \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__softsign_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy);                                       \
         }},                                                                                                          \
        {"tanh",                                                                                                      \
         77,                                                                                                          \
         {},                                                                                                          \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__tanh_##t(n, (CT)x, (T *)y); },                       \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__tanh_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy);                                           \
         }},                                                                                                          \
        {"lecun_tanh",                                                                                                \
         40,                                                                                                          \
         {},                                                                                                          \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__lecun_tanh_##t(n, (CT)x, (T *)y); },                 \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__lecun_tanh_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy);                                     \
         }},                                                                                                          \
        {"exp",                                                                                                       \
         29,                                                                                                          \
         {},                                                                                                          \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__exp_##t(n, (CT)x, (T *)y); },                        \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__exp_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy);                                            \
         }},                                                                                                          \
        {"softmax",                                                                                                   \
         66,                                                                                                          \
         {},                                                                                                          \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__softmax_##t(2, n / 2, (CT)x, (T *)y); },             \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__softmax_##t(2, n / 2, (CT)x, (CT)y, (T *)dx, (CT)dy);                                 \
         }},                                                                                                          \
        {"scale",                                                                                                     \
         60,                                                                                                          \
         {F(-1.5)},                                                                                                   \
         true,                                                                                                        \
         [](int32_t n, const void *x, void *y) { qv_compute_ops__scale_##t(n, (CT)x, (T *)y, (T)-1.5); },             \
         [](int32_t n, const void *x, const void *y, void *dx, const void *dy) {                                      \
           qv_compute_ops_back__scale_##t(n, (CT)x, (CT)y, (T *)dx, (CT)dy, (T)-1.5);                                 \
         }},                                                                                                          \
    };                                                                                                                \
  }
// In f64 the selu and sigmoid forwards are held to equality as well; the f32 table below passes
// false for them.
QV_TEST_ROUTINES(f64, double, true)
QV_TEST_ROUTINES(f32, float, false)
#undef QV_TEST_ROUTINES

TEST(ArrayRoutines, GiveExactlyWhatTheKernelsGive) {
  // Several inputs sit on branch points: 0 for the relu family, 2 and -1 for the maximum and
  // threshold of the capped case, and -2.5 for the lower bound of the hard sigmoid.
  const std::vector<double> x = {-2.5, -1, -0.25, 0, 0.3, 1, 2, 4.5};
  const std::vector<double> dy = {0.5, -1, 2, 1, -0.75, 0.25, 1, -2};
  // Starting values that are mostly not zero tell adding to the gradient apart from overwriting
  // it.
  const std::vector<double> dx0 = {0.1, 0.2, -0.3, 0.4, 0, -1, 2, 3};
  const int32_t n = (int32_t)x.size();
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    // The conditional yields a temporary vector, which the range-based loop keeps alive until its
    // end, so references to its cases stay valid.
    for (const RoutineCase &r : type == QV_TENSOR_F64 ? routines_f64() : routines_f32()) {
      std::string what = std::string(r.name) + " " + type_name(type);
      // Softmax needs the two rows of four that its routine is told about; the other operations
      // take a flat vector.
      std::vector<int32_t> shape = r.op == 66 ? std::vector<int32_t>{2, n / 2} : std::vector<int32_t>{n};
      Call k(r.op, type, {{shape, x}}, {{shape, {}}}, r.cells);
      k.forward();
      k.set_grad(0, dx0);
      k.set_grad(1, dy);
      k.backward();
      // The routine on the same inputs: a copy of the call's memory.
      Call p(r.op, type, {{shape, x}}, {{shape, {}}}, r.cells);
      // The second call only supplies memory with the inputs already converted to the right type;
      // its kernels are not run.
      r.forward(n, p.value(0), p.value(1));
      if (r.same_forward) {
        EXPECT_EQ(p.get(1), k.get(1)) << what;
      }
      // The kernel's output replaces the routine's before backward. The gradients then start from
      // the same y, even where the two forwards round differently, and can be compared exactly.
      p.set(1, k.get(1));
      p.set_grad(0, dx0);
      p.set_grad(1, dy);
      r.backward(n, p.value(0), p.value(1), p.grad(0), p.grad(1));
      EXPECT_EQ(p.get_grad(0), k.get_grad(0)) << what;
    }
  }
  // The binary routines.
  std::vector<double> a = {1.5, -2, 3.25, 0.5}, b = {0.25, 4, -1, 2}, g = {1, -0.5, 2, 0.75}, g0 = {0.5, 0.5, -1, 2};
  struct Binary {
    uint32_t op;
    void (*forward)(int32_t, const double *, const double *, double *);
    void (*backward)(int32_t, const double *, const double *, const double *, double *, double *, const double *);
  } binaries[] = {{5, qv_compute_ops__add_f64, qv_compute_ops_back__add_f64},
                  {72, qv_compute_ops__sub_f64, qv_compute_ops_back__sub_f64},
                  {52, qv_compute_ops__mul_f64, qv_compute_ops_back__mul_f64}};
  for (const Binary &r : binaries) {
    Call k(r.op, QV_TENSOR_F64, {{{4}, a}, {{4}, b}}, {{{4}, {}}});
    k.forward();
    // Both gradients begin as copies of g0, the same start as in the call, because the routines
    // add.
    std::vector<double> out(4), ga = g0, gb = g0;
    r.forward(4, a.data(), b.data(), out.data());
    EXPECT_EQ(out, k.get(2)) << "opcode " << r.op;
    k.set_grad(0, g0);
    k.set_grad(1, g0);
    k.set_grad(2, g);
    k.backward();
    // The output pointer is null, as the gradients of a sum, a difference and a product can be had
    // from the inputs and g alone.
    r.backward(4, a.data(), b.data(), nullptr, ga.data(), gb.data(), g.data());
    EXPECT_EQ(ga, k.get_grad(0)) << "opcode " << r.op;
    EXPECT_EQ(gb, k.get_grad(1)) << "opcode " << r.op;
  }
  Call k(6, QV_TENSOR_F64, {{{2, 2}, a}, {{2}, {10, 20}}}, {{{2, 2}, {}}});
  k.forward();
  std::vector<double> out(4), bias = {10, 20};
  // Two rows of two share one bias of two elements, matching the call's shapes; here only the
  // forward is compared.
  qv_compute_ops__add_bias_f64(2, 2, a.data(), bias.data(), out.data());
  EXPECT_EQ(out, k.get(2));
}

}  // namespace

namespace {

// Every kernel of the table gives the same bits from its wide loops (AVX2
// with fused multiply-add, where the processor has them) and its plain ones.
TEST(WideLoops, GiveExactlyWhatThePlainLoopsGive) {
  // Without the wide loops both runs would take the same path and the comparison would show
  // nothing.
  if (!qv_ops::wide()) GTEST_SKIP() << "this processor runs the plain loops only";
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-3, 3);
  auto values = [&](int64_t n, bool integer) {
    std::vector<double> v((size_t)n);
    // Integer inputs are whole numbers between -3000 and 3000, so that the conversion from double
    // loses nothing.
    for (double &x : v) x = integer ? std::round(u(rng) * 1000) : u(rng);
    return v;
  };
  qv_compute__configure();
  // The size is uneven on purpose: a 256-bit register holds 8 floats or 4 doubles, and neither 13
  // nor 65 is a multiple of these. Both the vector loop and the handling of leftover elements are
  // therefore exercised.
  const std::vector<int32_t> shape = {5, 13};
  for (uint32_t op = 2; op < QV_COMPUTE_OP_COUNT; op++) {
    for (uint8_t type : {QV_TENSOR_I32, QV_TENSOR_I64, QV_TENSOR_F32, QV_TENSOR_F64}) {
      // An empty table entry means that the operation has no kernel for this type.
      if (ops[op].forward[type] == nullptr) continue;
      // Operations with several outputs or with statistics in other
      // variables have rules of their own and are compared in their own tests.
      const bool generic = ops[op].propagate == qv_compute_propagate_1in_1out_same_size ||
                           ops[op].propagate == qv_compute_propagate_2in_1out_same_size || op == 6 || op == 49;
      // The operations let through have one output and shapes that this test can build: those of
      // equal size by their shape rule, and opcodes 6 and 49 by the special cases below.
      if (!generic) continue;
      const bool integer = type == QV_TENSOR_I32 || type == QV_TENSOR_I64;
      const bool binary = ops[op].propagate == qv_compute_propagate_2in_1out_same_size || op == 6 || op == 49;
      std::vector<Tensor> inputs = {{shape, values(65, integer)}};
      std::vector<int32_t> out = shape;
      if (op == 6)
        inputs.push_back({{13}, values(13, integer)});
      else if (op == 49) {
        // The matrix product needs an inner size of 13: [5, 13] by [13, 4] gives [5, 4].
        inputs.push_back({{13, 4}, values(52, integer)});
        out = {5, 4};
      } else if (binary)
        inputs.push_back({shape, values(65, integer)});
      // One set of cells serves the operations with parameters. The losses and the matrix product
      // read their cells differently and get their own: reduction 3, or alpha 1.25 with beta 0.
      std::vector<uint64_t> cells = {F(0.3), F(1.5), F(-0.5), F(0)};
      if (op == 42 || op == 47) cells = {E(3)};
      if (op == 49) cells = {0, 0, F(1.25), F(0)};
      // Both calls are built from the same data, so any difference at the end comes from the
      // loops.
      Call wide(op, type, inputs, {{out, {}}}, cells), plain(op, type, inputs, {{out, {}}}, cells);
      std::vector<double> dy = values(count_of(out), integer), g0 = values(65, integer);
      for (Call *c : {&wide, &plain}) {
        qv_ops::plain_only = c == &plain;
        c->forward();
        // A type can have a forward kernel without a backward one; the gradients are then left out
        // in both calls.
        if (ops[op].backward[type] != nullptr) {
          c->set_grad(0, g0);
          // The output follows the inputs, so its index equals their number.
          c->set_grad(inputs.size(), dy);
          c->backward();
        }
      }
      // Cleared after each pair, so that a later test does not inherit the plain loops.
      qv_ops::plain_only = false;
      // The comparison covers values and gradients in one go, as raw words, so results that are
      // merely close would fail.
      EXPECT_EQ(wide.memory, plain.memory) << "opcode " << op << " " << type_name(type);
    }
  }
}

}  // namespace

namespace {

// A two-input backward with one gradient null adds to the other exactly
// what it adds when both are present, and touches nothing of the null one.
TEST(BinaryBackward, EachInputGradientAloneOrTogether) {
  // A case names the opcode with its three shapes, because the bias and the matrix product take
  // inputs of unequal shape.
  struct Op {
    uint32_t op;
    std::vector<int32_t> a, b, out;
    std::vector<uint64_t> cells;
  } cases[] = {
      {5, {2, 3}, {2, 3}, {2, 3}, {}},     {72, {2, 3}, {2, 3}, {2, 3}, {}},     {52, {2, 3}, {2, 3}, {2, 3}, {}},
      {23, {2, 3}, {2, 3}, {2, 3}, {}},    {6, {2, 3}, {3}, {2, 3}, {}},         {42, {2, 3}, {2, 3}, {2, 3}, {E(3)}},
      {47, {2, 3}, {2, 3}, {2, 3}, {E(2)}}, {49, {2, 3}, {3, 4}, {2, 4}, {0, 0, F(1.5), F(0)}},
  };
  std::mt19937_64 rng(11);
  // The range keeps away from zero, so the divisors stay clear of the division guard and no factor
  // cancels a gradient.
  std::uniform_real_distribution<double> u(0.5, 2);
  for (const Op &c : cases) {
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      auto values = [&](const std::vector<int32_t> &s) {
        std::vector<double> v((size_t)count_of(s));
        // For f32 the numbers are rounded first; otherwise an untouched gradient read back from
        // the call would differ from the one kept here.
        for (double &x : v) x = type == QV_TENSOR_F32 ? (double)(float)u(rng) : u(rng);
        return v;
      };
      std::vector<double> a = values(c.a), b = values(c.b), dy = values(c.out), ga = values(c.a), gb = values(c.b);
      // Each run builds a new call from the same data, so no run sees gradients left by another.
      // Both starting gradients are set even when one pointer will be null, which makes a stray
      // write to it visible.
      auto run = [&](std::vector<bool> with) {
        Call k(c.op, type, {{c.a, a}, {c.b, b}}, {{c.out, {}}}, c.cells);
        k.forward();
        k.set_grad(0, ga);
        k.set_grad(1, gb);
        k.set_grad(2, dy);
        k.backward(with);
        return std::pair{k.get_grad(0), k.get_grad(1)};
      };
      auto both = run({true, true}), first = run({true, false}), second = run({false, true});
      std::string what = "opcode " + std::to_string(c.op) + " " + type_name(type);
      EXPECT_EQ(first.first, both.first) << what;
      // The gradient whose pointer was null must still hold its starting values exactly.
      EXPECT_EQ(first.second, gb) << what;
      EXPECT_EQ(second.first, ga) << what;
      EXPECT_EQ(second.second, both.second) << what;
      // Without these two checks a backward that did nothing at all would pass the four
      // comparisons above.
      EXPECT_NE(both.first, ga) << what;
      EXPECT_NE(both.second, gb) << what;
    }
  }
}

}  // namespace
