// The tensor linear algebra: QR, least squares and solves checked against
// numpy.linalg (run as /usr/bin/python3), the shapes the routines refuse,
// LAPACK's complaints turned into errors, matrix products, the 2-D
// utilities, the polynomial solve and the tensor equality assertion.
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "lib/compute/lapack.h"
#include "qv/tensor_linalg.h"
#include "tests/core/tensor_fixture.h"
#include "tests/support/python_reference.h"

namespace {

using namespace tensor_test;

// ---- numpy reference ----

struct Case {
  // The name goes to the reference script as it stands, and the tests also branch on it.
  std::string op;  // qr, lstsq, solve
  uint8_t type;
  // a is m by n and b is m by p. A qr case has no right-hand side, so its p is 0 and b is empty.
  int64_t m, n, p;
  // Both are stored row by row, as double even for f32 cases.
  std::vector<double> a, b;
};

// Sends each case as three lines of text, a header, a and b, and returns one vector of numbers per
// output line. Results are matched to cases by position alone, which is why callers compare the
// two sizes before they index.
std::vector<std::vector<double>> numpy(const std::vector<Case> &cases) {
  std::ostringstream in;
  // Seventeen significant digits bring every double back unchanged when the text is read, so numpy
  // works on the same matrix as the code under test.
  in.precision(17);
  for (const Case &c : cases) {
    in << c.op << " " << (c.type == QV_TENSOR_F32 ? "f32" : "f64") << " " << c.m << " " << c.n << " " << c.p << "\n";
    for (double v : c.a) in << v << " ";
    in << "\n";
    for (double v : c.b) in << v << " ";
    in << "\n";
  }
  std::vector<std::vector<double>> out;
  for (const std::vector<std::string> &words : python_reference::run("tests/compute/numpy_reference.py", in.str()))
    out.push_back(python_reference::numbers(words));
  return out;
}

// Random values in [-1, 1), exact in the case's precision.
std::vector<double> random_values(std::mt19937_64 &rng, int64_t n, uint8_t type) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> v(n);
  // For f32 the value is rounded through float first. Otherwise numpy would get digits that fill()
  // drops from the tensor, and the two would solve slightly different problems.
  for (double &x : v) x = type == QV_TENSOR_F32 ? (double)(float)u(rng) : u(rng);
  return v;
}

// Shapes the tensor as rows by cols and copies v in row by row, converting to the tensor's type.
// It may be called again on a tensor already used; v must hold at least rows * cols numbers.
void fill(qv_core_tensor_t *t, int64_t rows, int64_t cols, const std::vector<double> &v, uint8_t type,
          qv_machine_t *m) {
  ASSERT_TRUE(qv_core_tensor__init_2d(t, rows, cols, type, m));
  for (int64_t i = 0; i < rows * cols; i++) {
    if (type == QV_TENSOR_F32)
      ((float *)t->data)[i] = (float)v[i];
    else
      ((double *)t->data)[i] = v[i];
  }
}

// Copies the elements out in storage order. Widening float to double is exact, so comparing two
// results with == compares the original elements.
std::vector<double> values(const qv_core_tensor_t *t) {
  std::vector<double> v(t->descriptor.size);
  for (int64_t i = 0; i < t->descriptor.size; i++)
    v[i] = t->descriptor.type == QV_TENSOR_F32 ? ((const float *)t->data)[i] : ((const double *)t->data)[i];
  return v;
}

// max |x - y| relative to the largest |y|.
double relative(const std::vector<double> &x, const std::vector<double> &y) {
  // A difference in length fails the test here, and the loop below stops at the shorter vector, so
  // nothing is read past an end.
  EXPECT_EQ(x.size(), y.size());
  double d = 0, scale = 0;
  for (size_t i = 0; i < x.size() && i < y.size(); i++) {
    d = std::max(d, std::fabs(x[i] - y[i]));
    scale = std::max(scale, std::fabs(y[i]));
  }
  // If the reference is all zeros the absolute difference is returned, which avoids dividing by 0.
  return d / (scale > 0 ? scale : 1);
}

// A little above the rounding error of each precision, and relative to the largest reference
// element rather than to each element.
double tolerance(uint8_t type) { return type == QV_TENSOR_F32 ? 1e-5 : 1e-12; }

// R and Q with the signs chosen so that R's diagonal is not negative.
void normalise(std::vector<double> &r, std::vector<double> &q, int64_t m, int64_t n) {
  // A QR factorisation of a full-rank matrix is fixed only up to a sign per diagonal element, and
  // LAPACK and numpy need not pick the same one. Negating row i of R together with column i of Q
  // leaves the product Q R unchanged and makes the two comparable.
  for (int64_t i = 0; i < n; i++) {
    if (!(r[i * n + i] < 0)) continue;
    for (int64_t j = 0; j < n; j++) r[i * n + j] = -r[i * n + j];
    for (int64_t row = 0; row < m; row++) q[row * n + i] = -q[row * n + i];
  }
}

// Holds the machine that errors are reported on and the random source. gtest builds a new fixture
// for each test, so neither carries over from one test to the next.
class Linalg : public ::testing::Test {
 protected:
  Machine M;
  // A fixed seed gives the same matrices on each run. Values are drawn in sequence, so adding a
  // case changes the matrices of those after it in the same test.
  std::mt19937_64 rng{20240611};
  // Collects the machine's pending error, then expects that there was none. Calling it after each
  // step names the step that failed, instead of letting its error surface later.
  void expect_no_error() {
    M.take_error();
    EXPECT_EQ(M.code, 0u) << M.message;
  }
};

// Each random matrix is used twice: once to compare Q and R themselves, once to compare the
// least-squares solution made from the same factors.
TEST_F(Linalg, QrAndLeastSquaresMatchNumpy) {
  std::vector<Case> cases;
  for (uint8_t type : {QV_TENSOR_F64, QV_TENSOR_F32}) {
    // Tall shapes and a square one; none has fewer rows than columns, which the decomposition
    // refuses.
    for (auto [m, n, p] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{{3, 2, 1}, {50, 10, 3}, {200, 20, 2}, {7, 7, 1}}) {
      Case qr{"qr", type, m, n, 0, random_values(rng, m * n, type), {}};
      cases.push_back(qr);
      cases.push_back(Case{"lstsq", type, m, n, p, qr.a, random_values(rng, m * p, type)});
    }
  }
  std::vector<std::vector<double>> ref = numpy(cases);
  ASSERT_EQ(ref.size(), cases.size());
  // One object serves all the cases, so it also has to cope with changes of shape and precision
  // between decompositions.
  qv_qr_t *qr = qv_qr__create(M.m);
  for (size_t i = 0; i < cases.size(); i++) {
    const Case &c = cases[i];
    Tensor a(M.m), b(M.m), x(M.m);
    fill(a, c.m, c.n, c.a, c.type, M.m);
    qv_qr__decompose(qr, a, M.m);
    expect_no_error();
    ASSERT_EQ(qr->full_rank, 1);
    if (c.op == "qr") {
      // Q is the reduced form, m by n and not m by m.
      EXPECT_EQ(qr->q->descriptor.shape[0], c.m);
      EXPECT_EQ(qr->q->descriptor.shape[1], c.n);
      std::vector<double> r = values(qr->r), q = values(qr->q);
      normalise(r, q, c.m, c.n);
      // The reference line holds R first and then Q: for a 3 by 2 matrix 4 numbers of R, then 6 of
      // Q.
      std::vector<double> ref_r(ref[i].begin(), ref[i].begin() + c.n * c.n);
      std::vector<double> ref_q(ref[i].begin() + c.n * c.n, ref[i].end());
      EXPECT_LE(relative(r, ref_r), tolerance(c.type)) << i;
      EXPECT_LE(relative(q, ref_q), tolerance(c.type)) << i;
    } else {
      fill(b, c.m, c.p, c.b, c.type, M.m);
      qv_qr__solve(qr, b, x, M.m);
      expect_no_error();
      // One row per unknown and one column per right-hand side.
      EXPECT_EQ(x.shape(), (std::vector<int32_t>{(int32_t)c.n, (int32_t)c.p}));
      // No signs to settle here: with full rank the least-squares solution is unique.
      EXPECT_LE(relative(values(x), ref[i]), tolerance(c.type)) << i;
    }
  }
  qv_qr__finalize(qr, M.m);
}

// A square system goes through the same decompose and solve pair; its least-squares solution is
// then the exact one.
TEST_F(Linalg, SquareSolvesMatchNumpy) {
  std::vector<Case> cases;
  for (uint8_t type : {QV_TENSOR_F64, QV_TENSOR_F32}) {
    for (int64_t n : {1, 4, 30}) {
      Case c{"solve", type, n, n, 2, random_values(rng, n * n, type), random_values(rng, n * 2, type)};
      // Makes the diagonal outweigh the rest of its row: for n = 4 it is at least 8 - 1 = 7, while
      // the other three elements sum to at most 3 in size. Such a matrix is never singular, so the
      // tolerance can stay tight.
      for (int64_t k = 0; k < n; k++) c.a[k * n + k] += 2.0 * (double)n;  // well conditioned
      cases.push_back(c);
    }
  }
  std::vector<std::vector<double>> ref = numpy(cases);
  ASSERT_EQ(ref.size(), cases.size());
  qv_qr_t *qr = qv_qr__create(M.m);
  for (size_t i = 0; i < cases.size(); i++) {
    const Case &c = cases[i];
    Tensor a(M.m), b(M.m), x(M.m);
    fill(a, c.m, c.n, c.a, c.type, M.m);
    fill(b, c.m, c.p, c.b, c.type, M.m);
    qv_qr__decompose(qr, a, M.m);
    qv_qr__solve(qr, b, x, M.m);
    expect_no_error();
    EXPECT_LE(relative(values(x), ref[i]), tolerance(c.type)) << i;
  }
  qv_qr__finalize(qr, M.m);
}

TEST_F(Linalg, RankDeficientMatrices) {
  // The last column depends on the others: R matches numpy's except its
  // last diagonal element, which is rounding noise in both; Q R is A.
  const int64_t m = 40, n = 5;
  std::vector<double> a = random_values(rng, m * n, QV_TENSOR_F64);
  // Last column = 2 * first - second, which leaves four independent columns out of five.
  for (int64_t i = 0; i < m; i++) a[i * n + n - 1] = 2 * a[i * n] - a[i * n + 1];
  std::vector<std::vector<double>> ref = numpy({Case{"qr", QV_TENSOR_F64, m, n, 0, a, {}}});
  ASSERT_EQ(ref.size(), 1u);
  qv_qr_t *qr = qv_qr__create(M.m);
  Tensor t(M.m);
  fill(t, m, n, a, QV_TENSOR_F64, M.m);
  qv_qr__decompose(qr, t, M.m);
  expect_no_error();
  std::vector<double> r = values(qr->r), q = values(qr->q);
  normalise(r, q, m, n);
  std::vector<double> ref_r(ref[0].begin(), ref[0].begin() + n * n);
  // Noise is judged against the first diagonal element, which carries the scale of the matrix.
  EXPECT_LE(std::fabs(r[n * n - 1]), 1e-12 * std::fabs(r[0]));
  EXPECT_LE(std::fabs(ref_r[n * n - 1]), 1e-12 * std::fabs(ref_r[0]));
  // Cleared on both sides, since the two noise values have nothing to do with each other and their
  // signs may differ. The rest of R must agree.
  r[n * n - 1] = ref_r[n * n - 1] = 0;
  EXPECT_LE(relative(r, ref_r), 1e-12);
  // Q is not compared with numpy's here: where the diagonal element is noise, the direction of the
  // last column is noise too. Its product with R is still determined.
  std::vector<double> qr_product(m * n, 0.0);
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < n; j++)
      for (int64_t k = 0; k < n; k++) qr_product[i * n + j] += q[i * n + k] * r[k * n + j];
  EXPECT_LE(relative(qr_product, a), 1e-12);

  // An exactly zero column makes a diagonal element exactly 0: no solve.
  std::vector<double> z = {1, 0, 2, 0, 3, 0};
  fill(t, 3, 2, z, QV_TENSOR_F64, M.m);
  qv_qr__decompose(qr, t, M.m);
  expect_no_error();
  // The decomposition itself succeeds and only lowers the flag. The solve is what refuses, with
  // code 4.
  EXPECT_EQ(qr->full_rank, 0);
  Tensor b(M.m), x(M.m);
  fill(b, 3, 1, {1, 2, 3}, QV_TENSOR_F64, M.m);
  qv_qr__solve(qr, b, x, M.m);
  M.take_error();
  EXPECT_EQ(M.code, 4u);
  EXPECT_EQ(M.message, "QR is not full rank");
  qv_qr__finalize(qr, M.m);
}

// The decomposition without Q leaves the factors, R and the rank flag of
// the full one, so the solve gives the same bits; it refuses what the full
// one refuses, with the same messages.
TEST_F(Linalg, FactorsWithoutQGiveTheSameSolve) {
  // Works on the same data with two objects, one decomposed in full and one without Q, and
  // compares what each leaves behind.
  for (uint8_t type : {QV_TENSOR_F64, QV_TENSOR_F32}) {
    for (auto [m, n, p] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
             {3, 2, 1}, {7, 7, 1}, {50, 10, 3}, {300, 40, 2}}) {
      std::vector<double> av = random_values(rng, m * n, type), bv = random_values(rng, m * p, type);
      Tensor a(M.m), b(M.m), x_full(M.m), x_factors(M.m);
      fill(a, m, n, av, type, M.m);
      fill(b, m, p, bv, type, M.m);
      qv_qr_t *full = qv_qr__create(M.m), *factors = qv_qr__create(M.m);
      qv_qr__decompose(full, a, M.m);
      qv_qr__solve(full, b, x_full, M.m);
      expect_no_error();
      qv_qr__decompose_factors(factors, a, M.m);
      expect_no_error();
      // The object is new, so an empty Q shows that this call did not build one.
      EXPECT_EQ(factors->q->descriptor.size, 0) << "Q is not formed";
      EXPECT_EQ(factors->full_rank, full->full_rank);
      // Compared with == and not within a tolerance, because both forms should run the same
      // factorisation on the same input.
      EXPECT_EQ(values(factors->factors), values(full->factors)) << m << "x" << n;
      EXPECT_EQ(values(factors->tau), values(full->tau)) << m << "x" << n;
      EXPECT_EQ(values(factors->r), values(full->r)) << m << "x" << n;
      // The solve has no Q to use here: it must work from the factors, tau and R.
      qv_qr__solve(factors, b, x_factors, M.m);
      expect_no_error();
      EXPECT_EQ(x_factors.shape(), x_full.shape());
      EXPECT_EQ(values(x_factors), values(x_full)) << m << "x" << n << " " << (int)type;
      qv_qr__finalize(full, M.m);
      qv_qr__finalize(factors, M.m);
    }
  }
  qv_qr_t *qr = qv_qr__create(M.m);
  Tensor a(M.m), b(M.m), x(M.m), i32(M.m);
  // An exactly zero column: not full rank, no solve.
  fill(a, 3, 2, {1, 0, 2, 0, 3, 0}, QV_TENSOR_F64, M.m);
  qv_qr__decompose_factors(qr, a, M.m);
  expect_no_error();
  EXPECT_EQ(qr->full_rank, 0);
  fill(b, 3, 1, {1, 2, 3}, QV_TENSOR_F64, M.m);
  qv_qr__solve(qr, b, x, M.m);
  M.take_error();
  EXPECT_EQ(M.message, "QR is not full rank");
  // A B of the other precision.
  fill(a, 3, 2, {1, 2, 3, 4, 5, 7}, QV_TENSOR_F64, M.m);
  qv_qr__decompose_factors(qr, a, M.m);
  expect_no_error();
  fill(b, 3, 1, {1, 2, 3}, QV_TENSOR_F32, M.m);
  qv_qr__solve(qr, b, x, M.m);
  M.take_error();
  EXPECT_EQ(M.message, "A and B should be the same tensor type");
  fill(a, 2, 3, {1, 2, 3, 4, 5, 6}, QV_TENSOR_F64, M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(i32, 3, 2, QV_TENSOR_I32, M.m));
  // Each row pairs a tensor with the message it must cause: a 2 by 3 matrix is wider than it is
  // tall, and the other has an integer type.
  struct Refused {
    qv_core_tensor_t *t;
    const char *message;
  } refused[] = {{a.t, "QR decomposition needs at least as many rows as columns"},
                 {i32.t, "Decomposition can support only 2 dimensions, and only f32 and f64 types"}};
  for (const Refused &c : refused) {
    qv_qr__decompose_factors(qr, c.t, M.m);
    M.take_error();
    EXPECT_EQ(M.code, 4u);
    EXPECT_EQ(M.message, c.message);
  }
  qv_qr__finalize(qr, M.m);
}

TEST_F(Linalg, RefusedShapesAndArguments) {
  qv_qr_t *qr = qv_qr__create(M.m);
  Tensor a(M.m), b(M.m), x(M.m), i32(M.m), three(M.m);
  fill(b, 3, 1, {1, 2, 3}, QV_TENSOR_F64, M.m);
  // The object is new, so the solve has no factors yet and must say so rather than read empty
  // tensors.
  qv_qr__solve(qr, b, x, M.m);
  M.take_error();
  EXPECT_EQ(M.message, "Decompose qr first");
  fill(a, 2, 3, {1, 2, 3, 4, 5, 6}, QV_TENSOR_F64, M.m);
  qv_qr__decompose(qr, a, M.m);
  M.take_error();
  EXPECT_EQ(M.code, 4u);
  EXPECT_EQ(M.message, "QR decomposition needs at least as many rows as columns");
  // A refused decomposition leaves the row count at 0, so the object still counts as not
  // decomposed.
  EXPECT_EQ(qr->rows, 0);
  ASSERT_TRUE(qv_core_tensor__init_2d(i32, 3, 2, QV_TENSOR_I32, M.m));
  ASSERT_TRUE(qv_core_tensor__init_3d(three, 3, 2, 1, QV_TENSOR_F64, M.m));
  for (qv_core_tensor_t *bad : {i32.t, three.t}) {
    qv_qr__decompose(qr, bad, M.m);
    M.take_error();
    EXPECT_EQ(M.code, 4u);
    EXPECT_EQ(M.message, "Decomposition can support only 2 dimensions, and only f32 and f64 types");
  }
  fill(a, 3, 2, {1, 2, 3, 4, 5, 7}, QV_TENSOR_F64, M.m);
  // A valid decomposition first, so that the refusals that follow come from B alone.
  qv_qr__decompose(qr, a, M.m);
  expect_no_error();
  // Each B breaks one rule against the 3 by 2 matrix of f64: a single dimension, 2 rows instead of
  // 3, or the other precision.
  struct Bad {
    std::vector<int64_t> dims;
    uint8_t type;
    const char *message;
  } bads[] = {{{3}, QV_TENSOR_F64, "Tensor B should have 2 dims"},
              {{2, 1}, QV_TENSOR_F64, "A and B have same number of rows"},
              {{3, 1}, QV_TENSOR_F32, "A and B should be the same tensor type"}};
  for (const Bad &c : bads) {
    ASSERT_TRUE(qv_core_tensor__init_xd(b, (int64_t)c.dims.size(), c.dims.data(), c.type, M.m));
    qv_qr__solve(qr, b, x, M.m);
    M.take_error();
    EXPECT_EQ(M.code, 4u);
    EXPECT_EQ(M.message, c.message);
  }
  // The proper solve refuses fewer rows than columns itself.
  double f[4] = {}, tau[2] = {}, bb[2] = {}, xx[4] = {};
  std::vector<double> w(8192);
  // The workspace of 8192 doubles is ample, so the refusal comes from the shape, 1 row for 2
  // columns, and not from the buffer.
  EXPECT_FALSE(qv_qr__solve_f64(1, 2, 1, 1, f, tau, bb, xx, w.data(), 8192 * 8, M.m));
  M.take_error();
  EXPECT_EQ(M.code, 12u);
  EXPECT_EQ(M.message, "Error in lapack less points than dimensions");
  // A too small workspace is refused before LAPACK writes into it.
  double in[6] = {1, 2, 3, 4, 5, 6}, fac[6], q[6], r[4], t2[2], tiny[1];
  uint8_t full = 0;
  // The workspace size is passed in bytes: tiny holds one double, so 8.
  EXPECT_FALSE(qv_qr__decompose_f64(3, 2, in, fac, q, r, t2, &full, tiny, sizeof tiny, M.m));
  M.take_error();
  EXPECT_EQ(M.message, "Error wrong workspace size");
  qv_qr__finalize(qr, M.m);
}

// The reference LAPACK error handler prints a message and stops the program. Here a complaint has
// to come back as a machine error with code 20 that names the routine and the argument.
TEST_F(Linalg, BadArgumentToLapackIsAnErrorNotAnExit) {
  int64_t elements = 0;
  // The row count is DGEQRF's first argument, hence the 1 in the message. A failed query returns
  // 0.
  EXPECT_EQ(qv_qr__decompose_workspace_f64(-1, 2, &elements, M.m), 0);
  M.take_error();
  EXPECT_EQ(M.code, 20u);
  EXPECT_EQ(M.message, "Error in lapack: argument 1 of DGEQRF has an illegal value");
  // SORMQR's fifth argument is the number of reflectors, which may not exceed the order of Q.
  EXPECT_EQ(qv_qr__solve_workspace_f32(3, 2, 5, 1, &elements, M.m), 0);
  M.take_error();
  EXPECT_EQ(M.message, "Error in lapack: argument 5 of SORMQR has an illegal value");
  // BLAS reports through the same handler.
  const lapack_int n = 2, bad = -3;
  double a[4] = {}, c[4] = {}, one = 1;
  // Drops any complaint recorded earlier, so that the check below sees only the one from dgemm.
  qv_lapack::clear();
  // The third argument of DGEMM is the row count, given as -3. The two trailing ones are the
  // hidden lengths that Fortran expects for the two character arguments.
  dgemm_("N", "N", &bad, &n, &n, &one, a, &n, a, &n, &one, c, &n, 1, 1);
  // Turns the recorded complaint into a machine error and forgets it, so the second check further
  // down succeeds.
  EXPECT_FALSE(qv_lapack::check(M.m));
  M.take_error();
  EXPECT_EQ(M.message, "Error in lapack: argument 3 of DGEMM has an illegal value");
  EXPECT_TRUE(qv_lapack::check(M.m));  // reported once
}

TEST_F(Linalg, MatrixProducts) {
  for (uint8_t type : {QV_TENSOR_F64, QV_TENSOR_F32}) {
    Tensor a(M.m), b(M.m), c(M.m);
    // A stack of two 3 by 4 matrices; the single 4 by 5 matrix b multiplies both, giving a stack
    // of two 3 by 5 results.
    const int64_t ad[3] = {2, 3, 4};
    ASSERT_TRUE(qv_core_tensor__init_xd(a, 3, ad, type, M.m));
    std::vector<double> av = random_values(rng, 24, type), bv = random_values(rng, 20, type);
    for (int i = 0; i < 24; i++) type == QV_TENSOR_F32 ? (void)(((float *)a->data)[i] = (float)av[i]) : (void)(((double *)a->data)[i] = av[i]);
    fill(b, 4, 5, bv, type, M.m);
    qv_tensor__matmult(a, b, c, M.m);
    expect_no_error();
    ASSERT_EQ(c.shape(), (std::vector<int32_t>{2, 3, 5}));
    // Plain triple loop as the reference. Matrix s starts at s * 12 in a (3 * 4 elements) and at s
    // * 15 in the result (3 * 5).
    std::vector<double> want(30, 0.0);
    for (int s = 0; s < 2; s++)
      for (int i = 0; i < 3; i++)
        for (int j = 0; j < 5; j++)
          for (int k = 0; k < 4; k++) want[s * 15 + i * 5 + j] += av[s * 12 + i * 4 + k] * bv[k * 5 + j];
    EXPECT_LE(relative(values(c), want), tolerance(type));
    // C = 2 A^T B^T + C on a square case.
    Tensor x(M.m), y(M.m), z(M.m);
    fill(x, 2, 2, {1, 2, 3, 4}, type, M.m);
    fill(y, 2, 2, {5, 6, 7, 8}, type, M.m);
    fill(z, 2, 2, {1, 1, 1, 1}, type, M.m);
    // The last two arguments scale the product and the old contents of z: 2 * 23 + 1 = 47, 2 * 31
    // + 1 = 63, 2 * 34 + 1 = 69 and 2 * 46 + 1 = 93. z therefore has to be filled beforehand.
    qv_tensor__matmult_generic(x, true, y, true, z, M.m, 2.0, 1.0);
    expect_no_error();
    // A^T B^T = [[1,3],[2,4]] [[5,7],[6,8]] = [[23,31],[34,46]]
    EXPECT_EQ(values(z), (std::vector<double>{47, 63, 69, 93}));
  }
  Tensor a(M.m), b(M.m), c(M.m);
  fill(a, 2, 3, {1, 2, 3, 4, 5, 6}, QV_TENSOR_F64, M.m);
  fill(b, 2, 3, {1, 2, 3, 4, 5, 6}, QV_TENSOR_F64, M.m);
  // Three columns against two rows: the inner dimensions differ.
  qv_tensor__matmult(a, b, c, M.m);
  M.take_error();
  EXPECT_EQ(M.code, 17u);
  EXPECT_EQ(M.message, "Tensors dimension mismatch");
}

// A stack of one matrix is used for every matrix of the other operand.
TEST_F(Linalg, StacksOfOneMatrixAreShared) {
  // The single matrix is once on the left and once on the right. The last case has two leading
  // dimensions, 1 by 1 against 2 by 2, so one matrix meets four.
  struct Case {
    std::vector<int64_t> a, b;
  } cases[] = {{{1, 2, 3}, {4, 3, 5}}, {{4, 2, 3}, {1, 3, 5}}, {{1, 1, 2, 3}, {2, 2, 3, 5}}};
  for (const Case &k : cases) {
    Tensor a(M.m), b(M.m), c(M.m);
    ASSERT_TRUE(qv_core_tensor__init_xd(a, (int32_t)k.a.size(), k.a.data(), QV_TENSOR_F64, M.m));
    ASSERT_TRUE(qv_core_tensor__init_xd(b, (int32_t)k.b.size(), k.b.data(), QV_TENSOR_F64, M.m));
    const int na = a->descriptor.size, nb = b->descriptor.size;
    std::vector<double> av = random_values(rng, na, QV_TENSOR_F64), bv = random_values(rng, nb, QV_TENSOR_F64);
    for (int i = 0; i < na; i++) ((double *)a->data)[i] = av[i];
    for (int i = 0; i < nb; i++) ((double *)b->data)[i] = bv[i];
    qv_tensor__matmult(a, b, c, M.m);
    expect_no_error();
    // Matrices of a have 2 * 3 = 6 elements and those of b 3 * 5 = 15. In the last case b has 60
    // elements, so 4 matrices, and the result holds 4 * 10 = 40.
    const int count_a = na / 6, count_b = nb / 15, count = count_a > count_b ? count_a : count_b;
    ASSERT_EQ(c->descriptor.size, count * 10);
    std::vector<double> want(count * 10, 0.0);
    for (int s = 0; s < count; s++) {
      // An operand with one matrix stays at its start for every s; the other moves on by one
      // matrix.
      const double *ma = av.data() + (count_a == 1 ? 0 : s * 6), *mb = bv.data() + (count_b == 1 ? 0 : s * 15);
      for (int i = 0; i < 2; i++)
        for (int j = 0; j < 5; j++)
          for (int q = 0; q < 3; q++) want[s * 10 + i * 5 + j] += ma[i * 3 + q] * mb[q * 5 + j];
    }
    EXPECT_LE(relative(values(c), want), tolerance(QV_TENSOR_F64)) << k.a.size() << " " << k.a[0] << " " << k.b[0];
  }
}

TEST_F(Linalg, TransposeCropDiagonal) {
  Tensor src(M.m), dst(M.m);
  fill(src, 2, 3, {1, 2, 3, 4, 5, 6}, QV_TENSOR_F64, M.m);
  qv_tensor__transpose(src, dst, M.m);
  EXPECT_EQ(dst.shape(), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(values(dst), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  Tensor sq(M.m);
  std::vector<double> v(16);
  for (int i = 0; i < 16; i++) v[i] = i;
  fill(sq, 4, 4, v, QV_TENSOR_F32, M.m);
  // Takes 2 rows and 2 columns from row 1 and column 2 on. Row 1 starts at element 4, so the first
  // one taken is 4 + 2 = 6.
  qv_tensor__crop(sq, dst, 2, 2, 1, 2, M.m);
  EXPECT_EQ(values(dst), (std::vector<double>{6, 7, 10, 11}));
  // Two rows from row 3 on would end at row 5 of 4, so the crop is refused.
  qv_tensor__crop(sq, dst, 2, 2, 3, 0, M.m);
  M.take_error();
  EXPECT_EQ(M.message, "dimensions mismatch");
  Tensor diag(M.m), out(M.m);
  ASSERT_TRUE(qv_core_tensor__init_1d(diag, 3, QV_TENSOR_F64, M.m));
  for (int i = 0; i < 3; i++) ((double *)diag->data)[i] = i + 1;
  // Spreads a vector over the diagonal of a 2 by 4 matrix. Only two diagonal places exist, so the
  // third value is left out and the remaining elements are 0.
  qv_tensor__get_diagonal(diag, out, 2, 4, M.m);
  EXPECT_EQ(values(out), (std::vector<double>{1, 0, 0, 0, 0, 2, 0, 0}));
  // The source has to be one-dimensional; src is a 2 by 3 matrix.
  qv_tensor__get_diagonal(src, out, 2, 2, M.m);
  M.take_error();
  EXPECT_EQ(M.message, "wrong dim");
  Tensor ints(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(ints, 2, 2, QV_TENSOR_I32, M.m));
  qv_tensor__transpose(ints, dst, M.m);
  M.take_error();
  EXPECT_EQ(M.message, "wrong type");
}

TEST_F(Linalg, PolynomialSolve) {
  // y = 1 + 2x + 3x^2 on 6 points: the work record a fit would size.
  const int64_t rows = 6, cols = 3;
  std::vector<double> design(rows * cols), y(rows), tau(cols), rhs(rows), work(8192), coef(cols);
  for (int64_t i = 0; i < rows; i++) {
    double x = (double)i - 2.5;
    // Stored column by column, as LAPACK expects: column j holds the j-th powers of x.
    for (int64_t j = 0; j < cols; j++) design[i + j * rows] = std::pow(x, (double)j);
    y[i] = 1 + 2 * x + 3 * x * x;
  }
  // The sizes of the buffers are given in bytes, 8 per double, so the design matrix of 6 * 3
  // elements takes 144.
  qv_polynomial_work_t w{design.data(), rows * cols * 8, work.data(), 8192 * 8, tau.data(), cols * 8,
                         rhs.data(),    rows * 8,        cols,        rows,    cols};
  // The six points lie exactly on the parabola, so the least-squares fit leaves no residual and
  // must return the coefficients 1, 2, 3, lowest power first.
  ASSERT_TRUE(qv_polynomial__solve_f64(&w, coef.data(), y.data(), M.m));
  EXPECT_LE(relative(coef, {1, 2, 3}), 1e-12);
  // A work buffer below LAPACK's optimum is refused, not overrun.
  w.work_bytes = cols * 8;
  EXPECT_FALSE(qv_polynomial__solve_f64(&w, coef.data(), y.data(), M.m));
  M.take_error();
  EXPECT_EQ(M.message, "Error wrong workspace size");
}

TEST_F(Linalg, TensorEquality) {
  Tensor a(M.m), b(M.m), c(M.m);
  fill(a, 1, 2, {1, 2}, QV_TENSOR_F64, M.m);
  fill(b, 1, 2, {1, 2.001}, QV_TENSOR_F64, M.m);
  fill(c, 1, 2, {1, 2}, QV_TENSOR_F32, M.m);
  // The elements differ by 0.001 at most, which is within 0.01.
  EXPECT_TRUE(qv_tensor_assert_equal(a, b, M.m, 0.01));
  // A tolerance of -1 lets the same difference pass, yet it still refuses tensors of different
  // types, as the last check shows.
  EXPECT_TRUE(qv_tensor_assert_equal(a, b, M.m, -1));
  // A tolerance of 0 accepts no difference.
  EXPECT_FALSE(qv_tensor_assert_equal(a, b, M.m, 0));
  M.take_error();
  EXPECT_EQ(M.code, 20u);
  EXPECT_EQ(M.message, "Tensor assert failed");
  EXPECT_FALSE(qv_tensor_assert_equal(a, c, M.m, -1));
  M.take_error();
  EXPECT_EQ(M.code, 20u);
  // The specific reason comes first, followed by the general message.
  EXPECT_EQ(M.message, "Tensors have different type; Tensor assert failed");
}

}  // namespace
