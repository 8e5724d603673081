// GaussianND, PCA, Polynomial and Solver against numpy and scikit-learn
// (run as /usr/bin/python3 on the same random data): statistics learnt in
// batches, principal components up to sign, projections and the choice of
// dimensions by retained variance, polynomial fits and least squares.
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/ml/ml_fixture.h"

namespace {

using namespace ml_test;

// Values lie in row-major order, so element (r, j) of a two-dimensional array is v[r * shape[1] +
// j]. Nothing ties shape to v.size(): whoever fills an Array keeps the two in step.
struct Array {
  std::vector<int64_t> shape;
  std::vector<double> v;
};

// Each array becomes two files: raw 8-byte doubles in the machine's byte order, and the dimensions
// as text. Both streams are closed by the time the function returns, so the files are complete
// before the Python script starts.
void write(const std::string &dir, const std::string &name, const Array &a) {
  std::ofstream(dir + "/" + name + ".bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(a.v.data()), (std::streamsize)(a.v.size() * 8));
  std::ofstream s(dir + "/" + name + ".shape");
  for (int64_t d : a.shape) s << d << " ";
}

std::vector<double> read(const std::string &dir, const std::string &name) {
  // Opening at the end makes tellg the file size: 48 bytes give 6 doubles. The seek back to 0 is
  // needed, or the read would start at the end and get nothing.
  std::ifstream f(dir + "/" + name + ".bin", std::ios::binary | std::ios::ate);
  std::vector<double> out((size_t)f.tellg() / 8);
  f.seekg(0);
  f.read(reinterpret_cast<char *>(out.data()), (std::streamsize)(out.size() * 8));
  return out;
}

// The margin is absolute near zero and relative for large values: with tol 1e-9, a wanted 60 may
// be off by 6.1e-8. A tol of 0 demands equal values. A size mismatch ends only this helper, and
// the calling test goes on.
void expect_close(const std::vector<double> &got, const std::vector<double> &want, double tol, const char *what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " [" << i << "]";
}

bool sklearn_available() {
  return std::system("/usr/bin/python3 -c 'import numpy, sklearn' >/dev/null 2>&1") == 0;
}

// Correlated data with offsets and scales of their own per column.
Array random_data(int64_t rows, int64_t d, uint64_t seed) {
  // The fixed seed repeats the same data on each run. The mixing matrix is drawn before the rows
  // from the same generator, so changing the order of draws changes every value.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> mix((size_t)(d * d));
  for (double &x : mix) x = normal(rng);
  Array a{{rows, d}, std::vector<double>((size_t)(rows * d))};
  std::vector<double> g((size_t)d);
  for (int64_t r = 0; r < rows; r++) {
    for (double &x : g) x = normal(rng);
    for (int64_t j = 0; j < d; j++) {
      double s = 0;
      // Stopping at k <= j makes column j a blend of the first j + 1 normals: column 0 uses g[0]
      // alone, and later columns share terms with it, which is what correlates them.
      for (int64_t k = 0; k <= j; k++) s += g[k] * mix[k * d + j];
      // Column 0 is centred on 10 and column 5 on 60, with its spread multiplied by 6.
      a.v[r * d + j] = 10.0 * (j + 1) + (j + 1) * s;
    }
  }
  return a;
}

// SetUp runs anew for each test: it generates the inputs, writes them to a private directory and
// runs the script there. The test bodies then read the script's answers from that directory by
// name.
class Reference : public testing::Test {
 protected:
  static constexpr int64_t kRows = 1500, kDims = 6, kKeep = 3;
  static constexpr double kThreshold = 0.9;
  std::string dir;
  Array x, px, py, a, b;

  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs, with dir empty.
    if (!sklearn_available()) GTEST_SKIP() << "/usr/bin/python3 with numpy and sklearn is not installed";
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char t[] = "/tmp/qv_ml_reference_XXXXXX";
    dir = mkdtemp(t);
    x = random_data(kRows, kDims, 42);
    write(dir, "X", x);
    write(dir, "k", {{1}, {(double)kKeep}});
    write(dir, "threshold", {{1}, {kThreshold}});
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    px = {{50}, {}};
    py = {{50}, {}};
    for (int i = 0; i < 50; i++) {
      // The abscissas run from 1.0 to 10.8. A noisy sine is no polynomial, so the degree 5 fit
      // keeps a residual and the two sides must agree on the least-squares choice itself.
      double xv = 0.2 * i + 1.0;
      px.v.push_back(xv);
      py.v.push_back(std::sin(xv) + noise(rng));
    }
    write(dir, "px", px);
    write(dir, "py", py);
    // This degree must match the one the polynomial test passes to learn.
    write(dir, "deg", {{1}, {5}});
    // One six-column table is cut in two: columns 0 to 3 become A and columns 4 and 5 become B.
    // With 30 equations for 4 unknowns, the system is overdetermined.
    Array ab = random_data(30, 6, 9);
    a = {{30, 4}, {}};
    b = {{30, 2}, {}};
    for (int r = 0; r < 30; r++) {
      for (int j = 0; j < 4; j++) a.v.push_back(ab.v[r * 6 + j]);
      for (int j = 4; j < 6; j++) b.v.push_back(ab.v[r * 6 + j]);
    }
    write(dir, "A", a);
    write(dir, "B", b);
    std::string cmd = "/usr/bin/python3 " QV_SOURCE_DIR "/tests/ml/ml_reference.py " + dir;
    // A failed assertion in SetUp keeps the test body from running, so no test reads results that
    // were not written.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "the numpy reference failed";
  }
  void TearDown() override {
    // dir is empty when SetUp skipped the test, and then there is nothing to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // A GaussianND that learnt x in batches: 2-D blocks and single rows.
  void learn_in_batches(Machine &M, Held &g) {
    // Neighbouring cuts bound one batch, giving 700, 1, 1, 1, 497 and 300 rows, 1500 in all. The
    // last cut must stay kRows, or the totals would not match the reference over all of x.
    const int64_t cuts[] = {0, 700, 701, 702, 703, 1200, kRows};
    for (size_t c = 0; c + 1 < sizeof cuts / sizeof cuts[0]; c++) {
      const int64_t from = cuts[c], rows = cuts[c + 1] - cuts[c];
      std::vector<double> part(x.v.begin() + from * kDims, x.v.begin() + (from + rows) * kDims);
      // A batch of one row is passed with shape {6}, not {1, 6}, so both input forms feed the same
      // statistics.
      Held t(&(rows == 1 ? tensor(M.m, {kDims}, part) : tensor(M.m, {rows, kDims}, part))->header, M.m);
      M.call(qv_ml_GaussianND__learn, g.val(), {t.val()});
      ASSERT_EQ(M.code, 0u) << M.message;
    }
  }

  // The values are copied out before the result is dropped, so the caller has nothing to release.
  // The check is an EXPECT because a fatal assertion cannot be used in a function that returns a
  // value.
  std::vector<double> stat(Machine &M, Held &g, qv_native_fn fn) {
    V r = M.call(fn, g.val());
    EXPECT_EQ(M.code, 0u) << M.message;
    std::vector<double> out = values_of(r);
    M.drop(r);
    return out;
  }
};

TEST_F(Reference, GaussianStatisticsEqualNumpy) {
  Machine M;
  Held g(qv_ml_GaussianND__create(), M.m);
  learn_in_batches(M, g);
  EXPECT_EQ(as_f64(Float(0)), 0.0);
  V total = M.call(qv_ml_GaussianND__total, g.val());
  EXPECT_EQ((int64_t)total.v, kRows);
  expect_close(stat(M, g, qv_ml_GaussianND__avg), read(dir, "mean"), 1e-12, "avg");
  expect_close(stat(M, g, qv_ml_GaussianND__std), read(dir, "std"), 1e-9, "std");
  expect_close(stat(M, g, qv_ml_GaussianND__covariance), read(dir, "cov"), 1e-9, "covariance");
  expect_close(stat(M, g, qv_ml_GaussianND__correlation), read(dir, "corr"), 1e-9, "correlation");
  auto *gnd = g.as<qv_gaussian_nd_t>();
  // Extremes are picked from the data, not computed, so the tolerance is 0. They are read straight
  // from the object's fields, and no result needs dropping.
  expect_close(values_of(gnd->min), read(dir, "min"), 0, "min");
  expect_close(values_of(gnd->max), read(dir, "max"), 0, "max");
}

TEST_F(Reference, PcaEqualsScikitLearnUpToSign) {
  Machine M;
  Held g(qv_ml_GaussianND__create(), M.m);
  learn_in_batches(M, g);
  V corr = M.call(qv_ml_GaussianND__correlation, g.val());
  V avg = M.call(qv_ml_GaussianND__avg, g.val());
  V sd = M.call(qv_ml_GaussianND__std, g.val());
  Held p(qv_ml_PCA__create(), M.m);
  M.call(qv_ml_PCA__learn, p.val(), {corr, avg, sd, Float(kThreshold)});
  ASSERT_EQ(M.code, 0u) << M.message;
  auto *pca = p.as<qv_pca_t>();

  // Cumulative explained variance: ratios[i] covers the first i components.
  std::vector<double> ratios = values_of(pca->ratios), want = read(dir, "ratio");
  // There is one entry more than there are components, 7 for 6 dimensions, because entry 0 stands
  // for keeping none. The reference has no such entry, hence the shift by one below.
  ASSERT_EQ(ratios.size(), (size_t)kDims + 1);
  EXPECT_EQ(ratios[0], 0.0);
  expect_close(std::vector<double>(ratios.begin() + 1, ratios.end()), want, 1e-9, "ratios");

  // Each component equals scikit-learn's or its negation.
  std::vector<double> space = values_of(pca->space), comps = read(dir, "components");
  // An eigenvector is defined only up to its sign. The dot product with the reference component
  // tells which way this one points, and the sign is kept because the projections further down
  // flip with it.
  std::vector<double> sign(kDims);
  for (int64_t k = 0; k < kDims; k++) {
    double dot = 0;
    for (int64_t j = 0; j < kDims; j++) dot += space[k * kDims + j] * comps[k * kDims + j];
    sign[k] = dot < 0 ? -1 : 1;
    for (int64_t j = 0; j < kDims; j++)
      EXPECT_NEAR(sign[k] * space[k * kDims + j], comps[k * kDims + j], 1e-7) << "component " << k;
  }

  V best = M.call(qv_ml_PCA__best_dim, p.val());
  EXPECT_EQ((int64_t)best.v, (int64_t)read(dir, "retained")[0]) << "dimensions retaining " << kThreshold;

  // This sets the width of the projections that follow: 7 rows give 7 * 3 = 21 values.
  M.call(qv_ml_PCA__set_dim, p.val(), {Int(kKeep)});
  ASSERT_EQ(M.code, 0u) << M.message;
  std::vector<double> rows(x.v.begin(), x.v.begin() + 7 * kDims);
  Held in(&tensor(M.m, {7, kDims}, rows)->header, M.m);
  V t = M.call(qv_ml_PCA__transform, p.val(), {in.val()});
  ASSERT_EQ(M.code, 0u) << M.message;
  std::vector<double> got = values_of(t), ref = read(dir, "transform");
  ASSERT_EQ(got.size(), (size_t)(7 * kKeep));
  for (int64_t r = 0; r < 7; r++)
    for (int64_t k = 0; k < kKeep; k++)
      EXPECT_NEAR(sign[k] * got[r * kKeep + k], ref[r * kKeep + k], 1e-8) << r << "," << k;
  // No sign correction is needed here: a flipped component also flips its scores, and the two
  // cancel in the product that rebuilds the row.
  V back = M.call(qv_ml_PCA__inverse_transform, p.val(), {t});
  ASSERT_EQ(M.code, 0u) << M.message;
  expect_close(values_of(back), read(dir, "inverse"), 1e-9, "inverse transform");

  // One row as a 1-D tensor gives the first row of the batch.
  Held one(&tensor(M.m, {kDims}, std::vector<double>(rows.begin(), rows.begin() + kDims))->header, M.m);
  V t1 = M.call(qv_ml_PCA__transform, p.val(), {one.val()});
  ASSERT_EQ(((qv_core_tensor_t *)t1.v)->descriptor.nb_dim, 1);
  expect_close(values_of(t1), std::vector<double>(got.begin(), got.begin() + kKeep), 1e-14, "1-D transform");
  for (V v : {corr, avg, sd, t, back, t1}) M.drop(v);
}

TEST_F(Reference, PolynomialAndSolverEqualNumpy) {
  Machine M;
  Held poly(qv_ml_Polynomial__create(), M.m);
  Held X(&tensor(M.m, {50}, px.v)->header, M.m), Y(&tensor(M.m, {50}, py.v)->header, M.m);
  M.call(qv_ml_Polynomial__learn, poly.val(), {Int(5), X.val(), Y.val()});
  ASSERT_EQ(M.code, 0u) << M.message;
  V pred = M.call(qv_ml_Polynomial__predict, poly.val(), {X.val()});
  // Predictions are compared, not coefficients, so the check does not depend on how the
  // coefficients are stored.
  expect_close(values_of(pred), read(dir, "polyval"), 1e-9, "polyfit");
  M.drop(pred);

  Held A(&tensor(M.m, {30, 4}, a.v)->header, M.m), B(&tensor(M.m, {30, 2}, b.v)->header, M.m);
  V sol = M.call(qv_ml_Solver__solve, Null(), {A.val(), B.val()});
  ASSERT_EQ(M.code, 0u) << M.message;
  auto *s = (qv_core_tensor_t *)sol.v;
  ASSERT_EQ(s->descriptor.nb_dim, 2);
  // The solution has one row per column of A and one column per column of B.
  EXPECT_EQ(s->descriptor.shape[0], 4);
  EXPECT_EQ(s->descriptor.shape[1], 2);
  expect_close(values_of(sol), read(dir, "lstsq"), 1e-10, "lstsq");
  M.drop(sol);
}

// Exact polynomial data of every degree up to 8 is fitted within 1e-9, in
// f64; f32 data gives the f32 fit.
TEST(Polynomial, ExactDataIsFittedExactly) {
  Machine M;
  for (int degree = 0; degree <= 8; degree++) {
    std::vector<double> xs, ys;
    // The number of points grows with the degree, from 5 for degree 0 to 29 for degree 8, so there
    // are always more points than coefficients.
    for (int i = 0; i < 3 * degree + 5; i++) {
      double xv = -2.0 + 0.25 * i, yv = 0, power = 1;
      // The coefficients are 1, -0.25, 1/3, -0.125 and so on. power is multiplied after each term,
      // so it equals xv to the k when term k is added.
      for (int k = 0; k <= degree; k++, power *= xv) yv += (k % 2 ? -0.5 : 1.0) / (k + 1) * power;
      xs.push_back(xv);
      ys.push_back(yv);
    }
    Held p(qv_ml_Polynomial__create(), M.m);
    Held X(&tensor(M.m, {(int64_t)xs.size()}, xs)->header, M.m), Y(&tensor(M.m, {(int64_t)ys.size()}, ys)->header, M.m);
    V err = M.call(qv_ml_Polynomial__learn, p.val(), {Int(degree), X.val(), Y.val()});
    ASSERT_EQ(M.code, 0u) << M.message;
    EXPECT_LT(as_f64(err), 1e-9) << "degree " << degree;
    V pred = M.call(qv_ml_Polynomial__predict, p.val(), {X.val()});
    expect_close(values_of(pred), ys, 1e-9, "exact polynomial");
    M.drop(pred);
  }
  Held p(qv_ml_Polynomial__create(), M.m);
  // The four points lie on y = 2x + 1. The error bound is looser than in f64, and the two
  // coefficients of 4 bytes each make the 8 bytes checked below.
  Held X(&tensor(M.m, {4}, {0, 1, 2, 3}, QV_TENSOR_F32)->header, M.m);
  Held Y(&tensor(M.m, {4}, {1, 3, 5, 7}, QV_TENSOR_F32)->header, M.m);
  V err = M.call(qv_ml_Polynomial__learn, p.val(), {Int(1), X.val(), Y.val()});
  ASSERT_EQ(M.code, 0u) << M.message;
  EXPECT_LT(as_f64(err), 1e-5);
  EXPECT_EQ(p.as<qv_polynomial_t>()->type, QV_TENSOR_F32);
  EXPECT_EQ(p.as<qv_polynomial_t>()->coefficient_bytes, 8);
}

// A rank-deficient system, an X that is not all finite numbers and
// mismatched inputs are refused with a message that names the cause.
TEST(Solver, RefusesDegenerateAndMismatchedInputs) {
  Machine M;
  // The second column is twice the first, so the rank is 1 instead of 2.
  Held A(&tensor(M.m, {3, 2}, {1, 2, 2, 4, 3, 6})->header, M.m);
  Held B(&tensor(M.m, {3, 1}, {1, 2, 3})->header, M.m);
  Held B2(&tensor(M.m, {2, 1}, {1, 2})->header, M.m);
  Held F(&tensor(M.m, {3, 1}, {1, 2, 3}, QV_TENSOR_F32)->header, M.m);
  Held V1(&tensor(M.m, {3}, {1, 2, 3})->header, M.m);
  Held N(&tensor(M.m, {3, 2}, {1, 1, 1, std::nan(""), 1, 3})->header, M.m);
  // -HUGE_VAL is negative infinity, so the finite check is tried with both an infinity and, in N,
  // a NaN.
  Held I(&tensor(M.m, {3, 2}, {1, 1, 1, 2, 1, -HUGE_VAL})->header, M.m);
  const struct {
    V x, y;
    uint32_t code;
    const char *message;
  } cases[] = {
      {A.val(), B.val(), 4, "X is rank deficient: the least-squares solution is not unique"},
      {A.val(), B2.val(), 4, "X and Y should have the same dimension 0 value"},
      {A.val(), F.val(), 4, "X and Y should be same type"},
      {A.val(), V1.val(), 4, "X and Y should have 2 dimensions"},
      {N.val(), B.val(), 4, "X holds a value that is not a finite number"},
      {I.val(), B.val(), 4, "X holds a value that is not a finite number"},
  };
  for (const auto &c : cases) {
    V r = M.call(qv_ml_Solver__solve, Null(), {c.x, c.y});
    EXPECT_EQ(M.code, c.code) << c.message;
    // The expected text only has to occur somewhere in the message, which may carry more around
    // it.
    EXPECT_NE(M.message.find(c.message), std::string::npos) << M.message;
    M.drop(r);
  }
}

}  // namespace
