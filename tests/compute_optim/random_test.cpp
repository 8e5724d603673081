// The random generator and fills of the compute engine, checked value for
// value against random_reference.py (Python integers and exact rational
// arithmetic, run as /usr/bin/python3), their block structure, the seed
// rule, the declaration of internal state variables and the tensor checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/compute/random/generator.h"
#include "qv/compute_random.h"
#include "tests/compute_optim/python_reference.h"

namespace {

using namespace optim_test;

constexpr uint64_t M = 5559060566555523ull;

// ---- generator ----

// (a * 2^53) mod M by shifting a left one bit at a time, reducing as it goes.
uint64_t shift_mod(uint64_t a) {
  uint64_t r = a % M;
  for (int i = 0; i < 53; i++) {
    r <<= 1;
    if (r >= M) r -= M;
  }
  return r;
}

TEST(RandomGenerator, Constants) {
  const unsigned __int128 two106 = (unsigned __int128)1 << 106;
  EXPECT_EQ(qv_random::kModulus, M);
  EXPECT_EQ((unsigned __int128)qv_random::kReciprocal, two106 / M);
  EXPECT_EQ(qv_random::kReciprocal, 14594127450724253ull);
  EXPECT_EQ((1ull << 53) - M, 3448138688185469ull);
  EXPECT_EQ(qv_random::step(0), 3448138688185469ull);
  // Seeds 0 and 1 start from the same state.
  EXPECT_EQ(qv_random::start(0), 3448138688185469ull);
  EXPECT_EQ(qv_random::start(1), 3448138688185469ull);
  EXPECT_EQ(qv_random::kScale, 1.0 / 5559060566555523.0);
  EXPECT_EQ(qv_random::kScaleF32, 1.798865e-16f);
}

// Every state other than 0 steps to (state * 2^53) mod M, computed here
// without 128-bit products.
TEST(RandomGenerator, StepIsShiftModulo) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> states = {1, 2, 3, M - 1, M - 2, M / 2, 1853020188851841ull, 3706040377703682ull,
                                  (1ull << 52) - 1, 1ull << 52};
  for (int i = 0; i < 20000; i++) states.push_back(1 + rng() % (M - 1));
  for (uint64_t s : states) {
    ASSERT_EQ(qv_random::step(s), shift_mod(s)) << s;
  }
}

TEST(RandomGenerator, MatchesPythonIntegers) {
  if (!python_has("numpy")) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";
  std::mt19937_64 rng(11);
  std::vector<uint64_t> inputs = {0,  1,  2,  M - 1, M, M + 1, 2 * M, 1ull << 53, (1ull << 53) - 1, 1ull << 63,
                                  ~0ull, ~0ull - 52, 1853020188851841ull, 3448138688185469ull};
  for (int i = 0; i < 300; i++) inputs.push_back(rng() % M);
  for (int i = 0; i < 300; i++) inputs.push_back(rng());
  std::string requests;
  for (uint64_t a : inputs) requests += "step " + std::to_string(a) + "\n";
  const auto out = run_reference("random_reference.py", requests);
  ASSERT_EQ(out.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    const uint64_t a = inputs[i];
    const uint64_t r = qv_random::step(a);
    EXPECT_EQ(std::to_string(r), out[i][0]) << "R(" << a << ")";
    EXPECT_LT(r, M) << a;
    // The rule of nonzero states, stated for states (below M).
    if (a != 0 && a < M) {
      EXPECT_EQ(std::to_string(r), out[i][1]) << a;
    }
  }
}

// ---- fills ----

// One fill request and what the runtime writes for it, as text.
struct Fill {
  std::string kind;
  int32_t count;
  uint64_t seed;
  double p1 = 0, p2 = 0;  // min/max or mean/std; i32 bounds as integers
};

std::string request(const Fill &f) {
  std::string r = "fill " + f.kind + " " + std::to_string(f.count) + " " + std::to_string(f.seed);
  if (f.kind == "uniform_i32") {
    r += " " + std::to_string((int32_t)f.p1) + " " + std::to_string((int32_t)f.p2);
  } else if (f.kind.rfind("uniform", 0) == 0 || f.kind.rfind("normal", 0) == 0) {
    r += " " + hex(f.p1) + " " + hex(f.p2);
  }
  return r + "\n";
}

// The values of a fill: floats as exact hexadecimal text, integers in decimal.
std::vector<std::string> run_fill(const Fill &f) {
  std::vector<std::string> out;
  const int32_t n = f.count > 0 ? f.count : 0;
  if (f.kind == "f64" || f.kind == "uniform_f64" || f.kind == "normal_f64") {
    std::vector<double> v(n);
    if (f.kind == "f64") qv_compute_ops__random_f64(f.count, f.seed, v.data());
    if (f.kind == "uniform_f64") qv_compute_ops__random_uniform_f64(f.count, f.seed, v.data(), f.p1, f.p2);
    if (f.kind == "normal_f64") qv_compute_ops__random_normal_f64(f.count, f.seed, v.data(), f.p1, f.p2);
    for (double x : v) out.push_back(hex(x));
  } else if (f.kind == "f32" || f.kind == "uniform_f32" || f.kind == "normal_f32") {
    std::vector<float> v(n);
    if (f.kind == "f32") qv_compute_ops__random_f32(f.count, f.seed, v.data());
    if (f.kind == "uniform_f32")
      qv_compute_ops__random_uniform_f32(f.count, f.seed, v.data(), (float)f.p1, (float)f.p2);
    if (f.kind == "normal_f32") qv_compute_ops__random_normal_f32(f.count, f.seed, v.data(), (float)f.p1, (float)f.p2);
    for (float x : v) out.push_back(hex(x));
  } else if (f.kind == "i64") {
    std::vector<int64_t> v(n);
    qv_compute_ops__random_i64(f.count, f.seed, v.data());
    for (int64_t x : v) out.push_back(std::to_string(x));
  } else {
    std::vector<int32_t> v(n);
    if (f.kind == "i32") qv_compute_ops__random_i32(f.count, f.seed, v.data());
    if (f.kind == "uniform_i32")
      qv_compute_ops__random_uniform_i32(f.count, f.seed, v.data(), (int32_t)f.p1, (int32_t)f.p2);
    for (int32_t x : v) out.push_back(std::to_string(x));
  }
  return out;
}

// Compares hexadecimal float text by value (so "0x1p+0" and "0x1.0p+0"
// agree) and integer text as it is.
bool same_value(const std::string &kind, const std::string &a, const std::string &b) {
  if (kind.find("i32") != std::string::npos || kind == "i64") return a == b;
  const double x = parse_double(a), y = parse_double(b);
  return std::memcmp(&x, &y, sizeof x) == 0;
}

TEST(RandomFills, MatchPythonReference) {
  if (!python_has("numpy")) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";
  const uint64_t seeds[] = {0, 1, 2, 53, 12345, 1ull << 53, ~0ull - 60, 0x9e3779b97f4a7c15ull};
  const int32_t counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 13};
  std::vector<Fill> fills;
  for (uint64_t seed : seeds) {
    for (int32_t count : counts) {
      fills.push_back({"f64", count, seed});
      fills.push_back({"f32", count, seed});
      fills.push_back({"i64", count, seed});
      fills.push_back({"i32", count, seed});
      fills.push_back({"uniform_f64", count, seed, -0.25, 3.5});
      fills.push_back({"uniform_f32", count, seed, -2.0, 0.75});
      fills.push_back({"uniform_i32", count, seed, -7, 20});
      fills.push_back({"normal_f64", count, seed, 0.0, 1.0});
      fills.push_back({"normal_f32", count, seed, 0.0, 1.0});
    }
  }
  // Larger fills, other parameters, and an i32 range whose difference wraps.
  fills.push_back({"normal_f64", 401, 99, 3.0, 0.125});
  fills.push_back({"normal_f32", 401, 99, -1.5, 2.0});
  fills.push_back({"uniform_f64", 257, 5, -1e6, 1e-3});
  fills.push_back({"uniform_f32", 257, 5, 10.0, 10.5});
  fills.push_back({"uniform_i32", 257, 5, -2147483647.0 - 1.0, 2147483647.0});
  fills.push_back({"uniform_i32", 257, 6, 100, -100});
  fills.push_back({"i32", 1000, 77});
  std::string requests;
  for (const Fill &f : fills) requests += request(f);
  const auto out = run_reference("random_reference.py", requests);
  ASSERT_EQ(out.size(), fills.size());
  for (size_t i = 0; i < fills.size(); i++) {
    const Fill &f = fills[i];
    const std::vector<std::string> got = run_fill(f);
    ASSERT_EQ(got.size(), out[i].size()) << request(f);
    for (size_t k = 0; k < got.size(); k++)
      ASSERT_TRUE(same_value(f.kind, got[k], out[i][k]))
          << request(f) << "value " << k << ": " << got[k] << " expected " << out[i][k];
  }
}

// Every fill kind, as one function of (count, seed) giving its values as text.
std::vector<Fill> every_kind(int32_t count, uint64_t seed) {
  return {{"f64", count, seed},
          {"f32", count, seed},
          {"i64", count, seed},
          {"i32", count, seed},
          {"uniform_f64", count, seed, -1, 2},
          {"uniform_f32", count, seed, -1, 2},
          {"uniform_i32", count, seed, -1000, 1000},
          {"normal_f64", count, seed, 0.5, 2},
          {"normal_f32", count, seed, 0.5, 2}};
}

TEST(RandomFills, BlocksOfFourFromSeedsFiftyThreeApart) {
  for (uint64_t seed : {0ull, 42ull, ~0ull - 100}) {
    const auto eight = every_kind(8, seed);
    const auto first = every_kind(4, seed);
    const auto second = every_kind(4, seed + 53);
    for (size_t k = 0; k < eight.size(); k++) {
      std::vector<std::string> joined = run_fill(first[k]);
      for (const std::string &v : run_fill(second[k])) joined.push_back(v);
      EXPECT_EQ(run_fill(eight[k]), joined) << eight[k].kind << " seed " << seed;
      // Any shorter fill is the start of a longer one, the last block
      // included (normal fills draw only the pairs they keep values of).
      const std::vector<std::string> all = run_fill(eight[k]);
      for (int32_t n = 1; n < 8; n++) {
        Fill shorter = eight[k];
        shorter.count = n;
        EXPECT_EQ(run_fill(shorter), std::vector<std::string>(all.begin(), all.begin() + n))
            << eight[k].kind << " count " << n;
      }
    }
  }
  // Count 6: the four values of the block at s, then two of the block at s + 53.
  int64_t six[6], a[4], b[4];
  qv_compute_ops__random_i64(6, 1000, six);
  qv_compute_ops__random_i64(4, 1000, a);
  qv_compute_ops__random_i64(4, 1053, b);
  EXPECT_EQ(std::vector<int64_t>(six, six + 6), (std::vector<int64_t>{a[0], a[1], a[2], a[3], b[0], b[1]}));
  // The block at s is its start state stepped one to four times.
  uint64_t s = qv_random::start(1000);
  for (int k = 0; k < 4; k++) {
    s = qv_random::step(s);
    EXPECT_EQ((uint64_t)a[k], s);
  }
}

// Seeds 0 and 1 share their start state, so their first blocks agree; the
// next blocks start from seeds 53 and 54, which do not.
TEST(RandomFills, SeedsZeroAndOneShareTheFirstBlock) {
  const auto zero = every_kind(8, 0);
  const auto one = every_kind(8, 1);
  for (size_t k = 0; k < zero.size(); k++) {
    const std::vector<std::string> a = run_fill(zero[k]), b = run_fill(one[k]);
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 4), std::vector<std::string>(b.begin(), b.begin() + 4))
        << zero[k].kind;
    EXPECT_NE(std::vector<std::string>(a.begin() + 4, a.end()), std::vector<std::string>(b.begin() + 4, b.end()))
        << zero[k].kind;
  }
  EXPECT_NE(run_fill(every_kind(4, 2)[0]), run_fill(every_kind(4, 0)[0]));
}

TEST(RandomFills, NothingWrittenForCountsBelowOne) {
  for (int32_t count : {0, -1, -2, -1000}) {
    double d[4] = {7, 7, 7, 7};
    float f[4] = {7, 7, 7, 7};
    int64_t l[4] = {7, 7, 7, 7};
    int32_t i[4] = {7, 7, 7, 7};
    qv_compute_ops__random_f64(count, 3, d);
    qv_compute_ops__random_uniform_f64(count, 3, d, 0, 1);
    qv_compute_ops__random_normal_f64(count, 3, d, 0, 1);
    qv_compute_ops__random_f32(count, 3, f);
    qv_compute_ops__random_uniform_f32(count, 3, f, 0, 1);
    qv_compute_ops__random_normal_f32(count, 3, f, 0, 1);
    qv_compute_ops__random_i64(count, 3, l);
    qv_compute_ops__random_i32(count, 3, i);
    qv_compute_ops__random_uniform_i32(count, 3, i, 0, 10);
    for (int k = 0; k < 4; k++) {
      EXPECT_EQ(d[k], 7);
      EXPECT_EQ(f[k], 7);
      EXPECT_EQ(l[k], 7);
      EXPECT_EQ(i[k], 7);
    }
  }
}

TEST(RandomFills, NextSeed) {
  const struct {
    int32_t count;
    uint64_t advance;
  } cases[] = {{-2, 53}, {-1, 53}, {0, 53},  {1, 53},  {2, 53},  {3, 53},   {4, 53},
               {5, 106}, {6, 106}, {8, 106}, {9, 159}, {12, 159}, {13, 212}, {1000, 53 * 250}};
  for (const auto &c : cases) {
    EXPECT_EQ(qv_ops__cpu__random_next_seed(c.count, 1000), 1000 + c.advance) << c.count;
    // 64-bit wrap-around.
    EXPECT_EQ(qv_ops__cpu__random_next_seed(c.count, ~0ull), c.advance - 1) << c.count;
  }
  // A fill of a multiple of four values followed by a fill at the next
  // seed is one longer fill.
  double whole[12], part[12];
  qv_compute_ops__random_normal_f64(12, 5, whole, 0, 1);
  qv_compute_ops__random_normal_f64(8, 5, part, 0, 1);
  qv_compute_ops__random_normal_f64(4, qv_ops__cpu__random_next_seed(8, 5), part + 8, 0, 1);
  EXPECT_EQ(0, std::memcmp(whole, part, sizeof whole));
}

TEST(RandomFills, RangesAndUnitScale) {
  const int32_t n = 20000;
  std::vector<double> d(n), u(n);
  std::vector<float> f(n), uf(n);
  std::vector<int64_t> l(n);
  std::vector<int32_t> i(n), ui(n);
  qv_compute_ops__random_f64(n, 9, d.data());
  qv_compute_ops__random_uniform_f64(n, 9, u.data(), 0, 1);
  // Uniform in [0, 1) is the plain fill.
  EXPECT_EQ(0, std::memcmp(d.data(), u.data(), n * sizeof(double)));
  qv_compute_ops__random_f32(n, 9, f.data());
  qv_compute_ops__random_uniform_f32(n, 9, uf.data(), 0, 1);
  EXPECT_EQ(0, std::memcmp(f.data(), uf.data(), n * sizeof(float)));
  qv_compute_ops__random_uniform_f64(n, 9, u.data(), -3, 5);
  qv_compute_ops__random_uniform_f32(n, 9, uf.data(), -3, 5);
  qv_compute_ops__random_i64(n, 9, l.data());
  qv_compute_ops__random_i32(n, 9, i.data());
  qv_compute_ops__random_uniform_i32(n, 9, ui.data(), -5, 5);
  int seen[10] = {};
  for (int32_t k = 0; k < n; k++) {
    EXPECT_TRUE(d[k] >= 0 && d[k] < 1) << k;
    EXPECT_TRUE(f[k] >= 0 && f[k] < 1) << k;
    EXPECT_TRUE(u[k] >= -3 && u[k] < 5) << k;
    EXPECT_TRUE(uf[k] >= -3 && uf[k] < 5) << k;
    EXPECT_TRUE(l[k] >= 0 && (uint64_t)l[k] < M) << k;
    EXPECT_GE(i[k], 0) << k;
    ASSERT_TRUE(ui[k] >= -5 && ui[k] < 5) << k;
    seen[ui[k] + 5]++;
    // The value is the state scaled by 1 / M.
    EXPECT_EQ(d[k], (double)l[k] * (1.0 / 5559060566555523.0));
  }
  for (int v = 0; v < 10; v++) EXPECT_GT(seen[v], n / 20) << v - 5;
  // The largest state stays below 1 in single precision too.
  EXPECT_LT((float)(M - 1) * qv_random::kScaleF32, 1.0f);
}

// The normal fills: the mean and deviation enter as one fused multiply-add
// on the standard value, and many values have the moments of a standard
// normal distribution (a sanity check beside the exact values above).
TEST(RandomFills, NormalMomentsAndParameters) {
  const int32_t n = 200000;
  std::vector<double> z(n), y(n);
  std::vector<float> zf(n), yf(n);
  qv_compute_ops__random_normal_f64(n, 2024, z.data(), 0, 1);
  qv_compute_ops__random_normal_f64(n, 2024, y.data(), 3, 0.5);
  qv_compute_ops__random_normal_f32(n, 2024, zf.data(), 0, 1);
  qv_compute_ops__random_normal_f32(n, 2024, yf.data(), 3, 0.5f);
  double sum = 0, sq = 0, sumf = 0, sqf = 0;
  for (int32_t k = 0; k < n; k++) {
    ASSERT_EQ(y[k], std::fma(z[k], 0.5, 3.0)) << k;
    ASSERT_EQ(yf[k], std::fma(zf[k], 0.5f, 3.0f)) << k;
    sum += z[k];
    sq += z[k] * z[k];
    sumf += zf[k];
    sqf += (double)zf[k] * zf[k];
  }
  EXPECT_NEAR(sum / n, 0, 0.01);
  EXPECT_NEAR(sq / n, 1, 0.02);
  EXPECT_NEAR(sumf / n, 0, 0.01);
  EXPECT_NEAR(sqf / n, 1, 0.02);
}

// ---- internal state variables ----

class StateVar : public ::testing::Test {
 protected:
  void SetUp() override {
    m = qv_machine__create(1 << 20);
    ASSERT_NE(m, nullptr);
    fresh();
  }
  void TearDown() override { qv_machine__destroy(m); }
  // A variable that no operation has defined yet.
  void fresh() {
    std::memset(&var, 0, sizeof var);
    var.value_offset = -1;
    var.grad_offset = -1;
    var.desc.batchDim = -1;
  }
  // The error reported so far, then cleared.
  std::string error() {
    std::string s((const char *)m->error_msg.data, m->error_msg.size);
    s = std::to_string(m->error_code) + " " + s;
    m->error_code = 0;
    m->error_msg.size = 0;
    return s;
  }
  std::vector<int32_t> shape() const { return {var.desc.shape, var.desc.shape + var.desc.nb_dim}; }

  qv_machine_t *m = nullptr;
  qv_compute_var_t var;
};

TEST_F(StateVar, DefinedThenChecked) {
  ASSERT_TRUE(qv_compute_ops__init_var_2d(&var, 0, 16, QV_TENSOR_F32, m));
  EXPECT_EQ(shape(), (std::vector<int32_t>{0, 16}));
  EXPECT_EQ(var.desc.nb_dim, 2);
  EXPECT_EQ(var.desc.batchDim, 0);
  EXPECT_EQ(var.desc.size, 16);
  EXPECT_EQ(var.desc.type, QV_TENSOR_F32);
  EXPECT_EQ(m->error_code, 0u);
  // Placed: from now on the declaration is checked.
  var.value_offset = 64;
  EXPECT_TRUE(qv_compute_ops__init_var_2d(&var, 0, 16, QV_TENSOR_F32, m));
  EXPECT_EQ(m->error_code, 0u);
  const char *mismatch = "7 One of internal state has incorrect dimensions";
  EXPECT_FALSE(qv_compute_ops__init_var_2d(&var, 0, 8, QV_TENSOR_F32, m));
  EXPECT_EQ(error(), mismatch);
  EXPECT_FALSE(qv_compute_ops__init_var_2d(&var, 0, 16, QV_TENSOR_F64, m));
  EXPECT_EQ(error(), mismatch);
  EXPECT_FALSE(qv_compute_ops__init_var_3d(&var, 0, 16, 1, QV_TENSOR_F32, m));
  EXPECT_EQ(error(), mismatch);
  EXPECT_FALSE(qv_compute_ops__init_var_2d(&var, 16, 0, QV_TENSOR_F32, m));
  EXPECT_EQ(error(), mismatch);
  // The check leaves the variable as it was.
  EXPECT_EQ(shape(), (std::vector<int32_t>{0, 16}));
  EXPECT_EQ(var.desc.size, 16);
  // Same count, other dimensions.
  fresh();
  ASSERT_TRUE(qv_compute_ops__init_var_2d(&var, 2, 8, QV_TENSOR_F64, m));
  var.value_offset = 0;
  EXPECT_FALSE(qv_compute_ops__init_var_2d(&var, 4, 4, QV_TENSOR_F64, m));
  EXPECT_EQ(error(), mismatch);
}

TEST_F(StateVar, BatchDimensionIsTheLastZero) {
  ASSERT_TRUE(qv_compute_ops__init_var_3d(&var, 0, 0, 5, QV_TENSOR_F64, m));
  EXPECT_EQ(shape(), (std::vector<int32_t>{0, 0, 5}));
  EXPECT_EQ(var.desc.batchDim, 1);
  EXPECT_EQ(var.desc.size, 5);
  fresh();
  ASSERT_TRUE(qv_compute_ops__init_var_2d(&var, 0, 0, QV_TENSOR_F64, m));
  EXPECT_EQ(var.desc.batchDim, 1);
  EXPECT_EQ(var.desc.size, 1);
  // Without a zero the batch dimension is left as it was.
  for (int8_t before : {(int8_t)-1, (int8_t)3}) {
    fresh();
    var.desc.batchDim = before;
    ASSERT_TRUE(qv_compute_ops__init_var_1d(&var, 9, QV_TENSOR_I32, m));
    EXPECT_EQ(var.desc.batchDim, before);
    EXPECT_EQ(var.desc.size, 9);
  }
  // Every arity.
  fresh();
  ASSERT_TRUE(qv_compute_ops__init_var_4d(&var, 2, 0, 3, 4, QV_TENSOR_F32, m));
  EXPECT_EQ(shape(), (std::vector<int32_t>{2, 0, 3, 4}));
  EXPECT_EQ(var.desc.size, 24);
  EXPECT_EQ(var.desc.batchDim, 1);
  fresh();
  ASSERT_TRUE(qv_compute_ops__init_var_5d(&var, 1, 2, 3, 4, 5, QV_TENSOR_F32, m));
  EXPECT_EQ(shape(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(var.desc.size, 120);
  fresh();
  ASSERT_TRUE(qv_compute_ops__init_var_6d(&var, 1, 2, 3, 4, 5, 0, QV_TENSOR_I64, m));
  EXPECT_EQ(shape(), (std::vector<int32_t>{1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(var.desc.size, 120);
  EXPECT_EQ(var.desc.batchDim, 5);
  EXPECT_EQ(var.desc.nb_dim, 6);
  EXPECT_EQ(var.desc.type, QV_TENSOR_I64);
}

TEST_F(StateVar, SizeLimit) {
  const char *overflow = "7 weights will overflow, please reduce size";
  // 134217727 = 511 * 262657 is the largest count.
  EXPECT_TRUE(qv_compute_ops__init_var_2d(&var, 511, 262657, QV_TENSOR_F32, m));
  EXPECT_EQ(var.desc.size, 134217727);
  fresh();
  EXPECT_TRUE(qv_compute_ops__init_var_1d(&var, 134217727, QV_TENSOR_F32, m));
  const struct {
    int64_t d0, d1, d2;
  } too_large[] = {
      {0, 8192, 16384},            // 134217728
      {134217728, 1, 0},           // one dimension alone
      {1ll << 32, 1ll << 32, 1},   // a product that wraps around to 0 in 64 bits
      {1ll << 62, 4, 1},           // likewise
      {3037000500, 3037000500, 1}  // a product past 2^63
  };
  for (const auto &c : too_large) {
    fresh();
    EXPECT_FALSE(qv_compute_ops__init_var_3d(&var, c.d0, c.d1, c.d2, QV_TENSOR_F32, m)) << c.d0 << " " << c.d1;
    EXPECT_EQ(error(), overflow);
    EXPECT_EQ(var.desc.nb_dim, 0) << "nothing defined";
  }
}

// A negative dimension is no shape: refused before anything is defined
// (its product would otherwise pass the size limit as a negative count).
TEST_F(StateVar, NegativeDimensionRefused) {
  EXPECT_FALSE(qv_compute_ops__init_var_2d(&var, -1, 16, QV_TENSOR_F32, m));
  EXPECT_EQ(error(), "7 One of internal state has incorrect dimensions");
  EXPECT_EQ(var.desc.nb_dim, 0);
  EXPECT_EQ(var.desc.size, 0);
  EXPECT_FALSE(qv_compute_ops__init_var_3d(&var, 4, 0, -3, QV_TENSOR_F32, m));
  EXPECT_EQ(error(), "7 One of internal state has incorrect dimensions");
}

// ---- tensor checks ----

TEST(TensorChecks, DimensionsAndType) {
  qv_core_tensor_t t;
  std::memset(&t, 0, sizeof t);
  const struct {
    int8_t nb_dim;
    uint8_t type;
    bool ok;
  } cases[] = {{2, QV_TENSOR_F32, true},  {2, QV_TENSOR_F64, true},  {2, QV_TENSOR_I32, false},
               {2, QV_TENSOR_I64, false}, {2, QV_TENSOR_C64, false}, {2, QV_TENSOR_C128, false},
               {1, QV_TENSOR_F64, false}, {3, QV_TENSOR_F32, false}, {0, QV_TENSOR_F64, false}};
  for (const auto &c : cases) {
    t.descriptor.nb_dim = c.nb_dim;
    t.descriptor.type = c.type;
    EXPECT_EQ(qv_tensor__check_dim_type(&t), c.ok) << (int)c.nb_dim << " " << (int)c.type;
  }
  EXPECT_FALSE(qv_tensor__check_dim_type(nullptr));
}

template <typename T>
void check_symmetry(bool (*is_symmetric)(const T *, int64_t)) {
  T m[9] = {1, 2, 3, 2, 5, 6, 3, 6, 9};
  EXPECT_TRUE(is_symmetric(m, 3));
  m[2] = 4;  // [0][2] differs from [2][0]; [0][1] still equals [1][0]
  EXPECT_FALSE(is_symmetric(m, 3));
  m[2] = 3;
  m[7] = 7;  // the last pair, [2][1] against [1][2]
  EXPECT_FALSE(is_symmetric(m, 3));
  m[7] = 6;
  m[4] = std::numeric_limits<T>::quiet_NaN();  // the diagonal is not compared
  EXPECT_TRUE(is_symmetric(m, 3));
  m[5] = m[7] = std::numeric_limits<T>::quiet_NaN();  // NaN never equals its mirror
  EXPECT_FALSE(is_symmetric(m, 3));
  T one = std::numeric_limits<T>::quiet_NaN();
  EXPECT_TRUE(is_symmetric(&one, 1));
  EXPECT_TRUE(is_symmetric(nullptr, 0));
  EXPECT_TRUE(is_symmetric(nullptr, -1));
  T neg[4] = {1, T(0.0), T(-0.0), 1};  // +0 equals -0
  EXPECT_TRUE(is_symmetric(neg, 2));
}

TEST(TensorChecks, Symmetry) {
  check_symmetry<double>(qv_tensor__check_is_symmetric_f64);
  check_symmetry<float>(qv_tensor__check_is_symmetric_f32);
}

}  // namespace
