// The optimizer update routines: several steps of every kind in both
// precisions against torch.optim, or against the rule written with numpy
// where torch has no such rule or places epsilon elsewhere (both run by
// optim_reference.py under /usr/bin/python3); the vectorised routines
// against the same rules compiled plainly here; and the edge cases of the
// rules, computed by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/compute/optim/update_rules.h"
#include "qv/compute_optim.h"
#include "tests/compute_optim/python_reference.h"

namespace {

using namespace optim_test;

// State arrays of each kind (each `count` long).
int state_arrays(const std::string &kind) {
  if (kind == "adadelta") return 3;
  if (kind == "adam" || kind == "adamax" || kind == "ftrl" || kind == "nadam") return 2;
  if (kind == "adagrad" || kind == "rmsprop" || kind == "momentum" || kind == "nesterov") return 1;
  return 0;
}

// One step of `kind` through the exported routines. `h` holds the
// hyperparameters in the routine's order (for preprocess: samples, l1, l2,
// clip), converted to the precision. Nadam reads t from the counter block.
#define QV_OPTIM_DISPATCH(T, SFX)                                                                          \
  void exported(const std::string &kind, int32_t n, T *w, T *g, T *s, qv_compute_path_counters_t *c,         \
                uint64_t t, const std::vector<double> &h) {                                                \
    if (kind == "preprocess")                                                                              \
      qv_tensor_opt__preprocess_##SFX(n, w, g, (uint64_t)h[0], (T)h[1], (T)h[2], (T)h[3]);                 \
    else if (kind == "adadelta")                                                                           \
      qv_tensor_opt__adadelta_##SFX(n, w, g, s, (T)h[0], (T)h[1], (T)h[2]);                                \
    else if (kind == "adagrad")                                                                            \
      qv_tensor_opt__adagrad_##SFX(n, w, g, s, (T)h[0], (T)h[1], (T)h[2]);                                 \
    else if (kind == "adam")                                                                               \
      qv_tensor_opt__adam_##SFX(n, w, g, s, t, (T)h[0], (T)h[1], (T)h[2], (T)h[3]);                        \
    else if (kind == "adamax")                                                                             \
      qv_tensor_opt__adamax_##SFX(n, w, g, s, t, (T)h[0], (T)h[1], (T)h[2], (T)h[3]);                      \
    else if (kind == "ftrl")                                                                               \
      qv_tensor_opt__ftrl_##SFX(n, w, g, s, t, (T)h[0], (T)h[1], (T)h[2], (T)h[3]);                        \
    else if (kind == "nadam")                                                                              \
      qv_tensor_opt__nadam_##SFX(n, w, g, s, c, (T)h[0], (T)h[1], (T)h[2], (T)h[3]);                       \
    else if (kind == "rmsprop")                                                                            \
      qv_tensor_opt__rmsprop_##SFX(n, w, g, s, (T)h[0], (T)h[1], (T)h[2]);                                 \
    else if (kind == "sgd")                                                                                \
      qv_tensor_opt__sgd_##SFX(n, w, g, (T)h[0]);                                                          \
    else if (kind == "momentum")                                                                           \
      qv_tensor_opt__momentum_##SFX(n, w, g, s, (T)h[0], (T)h[1]);                                         \
    else if (kind == "nesterov")                                                                           \
      qv_tensor_opt__nesterov_##SFX(n, w, g, s, (T)h[0], (T)h[1]);                                         \
    else                                                                                                   \
      ADD_FAILURE() << "unknown kind " << kind;                                                            \
  }
QV_OPTIM_DISPATCH(double, f64)
QV_OPTIM_DISPATCH(float, f32)
#undef QV_OPTIM_DISPATCH

// The same step through the rules themselves, compiled here without the
// processor-specific builds of the exported routines.
template <typename T>
void plain(const std::string &kind, int32_t n, T *w, T *g, T *s, qv_compute_path_counters_t *c, uint64_t t,
           const std::vector<double> &h) {
  using namespace qv_optim;
  if (kind == "preprocess") preprocess<T>(n, w, g, (uint64_t)h[0], (T)h[1], (T)h[2], (T)h[3]);
  if (kind == "adadelta") adadelta<T>(n, w, g, s, (size_t)n, (T)h[0], (T)h[1], (T)h[2]);
  if (kind == "adagrad") adagrad<T>(n, w, g, s, (T)h[0], (T)h[1], (T)h[2]);
  if (kind == "adam") adam<T>(n, w, g, s, (size_t)n, t, (T)h[0], (T)h[1], (T)h[2], (T)h[3]);
  if (kind == "adamax") adamax<T>(n, w, g, s, (size_t)n, t, (T)h[0], (T)h[1], (T)h[2], (T)h[3]);
  if (kind == "ftrl") ftrl<T>(n, w, g, s, (size_t)n, t, (T)h[0], (T)h[1], (T)h[2], (T)h[3]);
  if (kind == "nadam") nadam<T>(n, w, g, s, (size_t)n, c, (T)h[0], (T)h[1], (T)h[2], (T)h[3]);
  if (kind == "rmsprop") rmsprop<T>(n, w, g, s, (T)h[0], (T)h[1], (T)h[2]);
  if (kind == "sgd") sgd<T>(n, w, g, (T)h[0]);
  if (kind == "momentum") momentum<T>(n, w, g, s, (T)h[0], (T)h[1]);
  if (kind == "nesterov") nesterov<T>(n, w, g, s, (T)h[0], (T)h[1]);
}

// Weights of magnitude 0.5 to 2 with either sign (every seventh exactly 0),
// gradients of magnitude 0.1 to 2 times `scale`, exact in the precision.
template <typename T>
std::vector<T> weights(std::mt19937_64 &rng, int32_t n) {
  std::uniform_real_distribution<double> mag(0.5, 2);
  std::vector<T> w(n);
  for (int32_t i = 0; i < n; i++) w[i] = i % 7 == 3 ? T(0) : (T)((rng() & 1 ? 1 : -1) * mag(rng));
  return w;
}

template <typename T>
std::vector<T> gradients(std::mt19937_64 &rng, int32_t n, double scale) {
  std::uniform_real_distribution<double> mag(0.1, 2);
  std::vector<T> g(n);
  for (int32_t i = 0; i < n; i++) g[i] = (T)((rng() & 1 ? 1 : -1) * mag(rng) * scale);
  return g;
}

template <typename T>
std::string hex_line(const std::vector<T> &v) {
  std::string s;
  for (T x : v) s += hex((double)x) + " ";
  return s + "\n";
}

// ---- against torch.optim and the numpy rules ----

struct OptCase {
  const char *kind;
  const char *ref;  // torch or rule
  std::vector<double> h;
  double grad_scale = 1;
};

const std::vector<OptCase> &cases() {
  static const std::vector<OptCase> list = {
      // The rules torch.optim has as they are.
      {"adadelta", "torch", {1.0, 0.9, 1e-6}},
      {"adadelta", "torch", {0.5, 0.95, 1e-3}},
      {"sgd", "torch", {0.05}},
      // torch's SGD keeps buf = d * buf + g and steps lr * buf: the same
      // velocity as lr * buf here.
      {"momentum", "torch", {0.05, 0.9}},
      // torch's Nesterov steps lr * (g + d * buf); the velocity here is
      // -lr * buf and the look-ahead d^2 * vel.
      {"nesterov", "torch", {0.05, 0.9}},
      // These place epsilon apart from torch (inside the square root, scaled
      // by the bias correction, added to u): with epsilon 0 the rules agree
      // with torch, with another epsilon they are checked against the rule.
      {"adagrad", "torch", {0.05, 0.1, 0.0}},
      {"adam", "torch", {0.01, 0.9, 0.999, 0.0}},
      {"adamax", "torch", {0.02, 0.9, 0.999, 0.0}},
      {"rmsprop", "torch", {0.01, 0.9, 0.0}},
      {"adagrad", "rule", {0.05, 0.1, 0.01}},
      {"adam", "rule", {0.01, 0.9, 0.999, 0.01}},
      {"adamax", "rule", {0.02, 0.9, 0.999, 0.01}},
      {"rmsprop", "rule", {0.01, 0.9, 0.01}},
      // torch 1.13's NAdam (the one Debian ships) takes P * mu * mu_next as
      // the next schedule product; the rule takes P * mu_next, as later
      // torch releases do: checked against the rule.
      {"nadam", "rule", {0.01, 0.9, 0.999, 1e-8}},
      {"nadam", "rule", {0.002, 0.8, 0.99, 1e-3}},
      // Ftrl has no torch counterpart: its rule only.
      {"ftrl", "rule", {0.1, 0.5, 0.01, 1.0}},
      {"ftrl", "rule", {0.05, 0.0, 0.0, 0.5}},
      {"ftrl", "rule", {0.2, 0.05, 0.1, 0.0}, 0.2},
      // The preprocess (samples, l1, l2, clip), each step from the same weights.
      {"preprocess", "rule", {4, 0.01, 0.001, 0}, 10},
      {"preprocess", "rule", {3, 0.05, 0.01, 0.3}, 10},
      {"preprocess", "rule", {1, 0, 0, 0}, 10},
      {"preprocess", "rule", {0, 0.2, 0, 1.5}, 10},
  };
  return list;
}

// Relative difference, values below 1 in magnitude compared absolutely.
bool near(double got, double want, double tol) { return std::fabs(got - want) <= tol * std::max(std::fabs(want), 1.0); }

template <typename T>
void check_against_reference(const char *dtype, double tol) {
  if (!python_has("numpy torch")) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch is missing";
  const int32_t n = 37;
  const int steps = 6;
  std::mt19937_64 rng(2718);
  struct Run {
    OptCase c;
    std::vector<double> h;  // in the precision
    std::vector<T> w0;
    std::vector<std::vector<T>> grads;
  };
  std::vector<Run> runs;
  std::string requests;
  for (const OptCase &c : cases()) {
    Run r{c, {}, weights<T>(rng, n), {}};
    for (double x : c.h) r.h.push_back((double)(T)x);
    for (int k = 0; k < steps; k++) r.grads.push_back(gradients<T>(rng, n, c.grad_scale));
    requests += std::string("case ") + c.kind + " " + dtype + " " + c.ref + " " + std::to_string(n) + " " +
                std::to_string(steps);
    for (double x : r.h) requests += " " + hex(x);
    requests += "\n" + hex_line(r.w0);
    for (const auto &g : r.grads) requests += hex_line(g);
    runs.push_back(r);
  }
  const auto out = run_reference("optim_reference.py", requests);
  ASSERT_EQ(out.size(), runs.size() * steps);
  size_t line = 0;
  for (const Run &r : runs) {
    const std::string kind = r.c.kind;
    std::string what = kind + " " + r.c.ref + " " + dtype;
    for (double x : r.h) what += " " + std::to_string(x);
    std::vector<T> w = r.w0;
    std::vector<T> state((size_t)n * state_arrays(kind), T(0));
    qv_compute_path_counters_t counters{};
    for (int k = 0; k < steps; k++) {
      std::vector<T> g = r.grads[k];
      counters.steps = (uint64_t)k;
      if (kind == "preprocess") {
        std::vector<T> w0 = r.w0;
        exported(kind, n, w0.data(), g.data(), nullptr, nullptr, 0, r.h);
      } else {
        exported(kind, n, w.data(), g.data(), state.data(), &counters, (uint64_t)k, r.h);
      }
      const std::vector<T> &got = kind == "preprocess" ? g : w;
      const std::vector<std::string> &want = out[line++];
      ASSERT_EQ(want.size(), (size_t)n) << what;
      for (int32_t i = 0; i < n; i++)
        ASSERT_TRUE(near(got[i], parse_double(want[i]), tol))
            << what << ", step " << k << ", element " << i << ": " << got[i] << " expected " << want[i];
    }
  }
}

TEST(OptimizerUpdates, MatchReferenceF64) { check_against_reference<double>("f64", 1e-12); }

TEST(OptimizerUpdates, MatchReferenceF32) { check_against_reference<float>("f32", 1e-5); }

// ---- the exported routines against the plain rules ----

template <typename T>
void check_same_as_plain() {
  std::mt19937_64 rng(99);
  const char *kinds[] = {"preprocess", "adadelta", "adagrad", "adam", "adamax", "ftrl",
                         "nadam",      "rmsprop",  "sgd",     "momentum", "nesterov"};
  const std::vector<double> params[] = {{3, 0.01, 0.02, 0.7},     {0.7, 0.9, 1e-6},           {0.05, 0.1, 1e-7},
                                        {0.01, 0.9, 0.999, 1e-7}, {0.02, 0.9, 0.999, 1e-7},   {0.1, 0.3, 0.01, 1},
                                        {0.01, 0.9, 0.999, 1e-7}, {0.01, 0.9, 1e-7},          {0.05},
                                        {0.05, 0.9},              {0.05, 0.9}};
  for (int32_t n : {1, 3, 8, 17, 37, 1000}) {
    for (size_t k = 0; k < std::size(kinds); k++) {
      const std::string kind = kinds[k];
      std::vector<T> wa = weights<T>(rng, n), wb = wa;
      std::vector<T> sa((size_t)n * state_arrays(kind), T(0)), sb = sa;
      qv_compute_path_counters_t ca{}, cb{};
      for (uint64_t t = 0; t < 4; t++) {
        std::vector<T> ga = gradients<T>(rng, n, 1), gb;
        if (n > 2) ga[2] = T(0);  // a zero gradient (AdaGrad seeding, AdaMax, signs)
        gb = ga;
        ca.steps = cb.steps = t;
        exported(kind, n, wa.data(), ga.data(), sa.data(), &ca, t, params[k]);
        plain<T>(kind, n, wb.data(), gb.data(), sb.data(), &cb, t, params[k]);
        ASSERT_EQ(0, std::memcmp(wa.data(), wb.data(), n * sizeof(T))) << kind << " n " << n << " t " << t;
        ASSERT_EQ(0, std::memcmp(ga.data(), gb.data(), n * sizeof(T))) << kind << " n " << n << " t " << t;
        if (!sa.empty()) {
          ASSERT_EQ(0, std::memcmp(sa.data(), sb.data(), sa.size() * sizeof(T))) << kind << " n " << n << " t " << t;
        }
        ASSERT_EQ(0, std::memcmp(&ca, &cb, sizeof ca)) << kind << " n " << n << " t " << t;
      }
    }
  }
}

TEST(OptimizerUpdates, VectorisedRoutinesEqualPlainRules) {
  check_same_as_plain<double>();
  check_same_as_plain<float>();
}

// ---- edge cases ----

TEST(OptimizerUpdates, NothingHappensForCountsBelowOne) {
  for (int32_t n : {0, -1}) {
    double w = 1, g = 2, s[3] = {3, 4, 5};
    float wf = 1, gf = 2, sf[3] = {3, 4, 5};
    qv_compute_path_counters_t c{};
    c.steps = 0;
    const std::vector<double> h = {1, 0.5, 0.5, 0.5};
    for (const char *kind : {"preprocess", "adadelta", "adagrad", "adam", "adamax", "ftrl", "nadam", "rmsprop", "sgd",
                             "momentum", "nesterov"}) {
      exported(kind, n, &w, &g, s, &c, 0, h);
      exported(kind, n, &wf, &gf, sf, &c, 0, h);
    }
    EXPECT_EQ(w, 1);
    EXPECT_EQ(g, 2);
    EXPECT_EQ(s[0] + s[1] + s[2], 12);
    EXPECT_EQ(wf, 1);
    EXPECT_EQ(gf, 2);
    EXPECT_EQ(sf[0] + sf[1] + sf[2], 12);
    EXPECT_EQ(c.nadam_step, 0u);
    EXPECT_EQ(c.nadam_product, 0.0);
  }
}

TEST(OptimizerUpdates, Preprocess) {
  // Sample averaging, l1 by the sign of the weight (none at 0), l2.
  const double w[] = {2, -2, 0, -0.0, 5};
  double g[] = {8, 8, 8, 8, 8};
  qv_tensor_opt__preprocess_f64(5, w, g, 4, 0.25, 0, 0);
  EXPECT_EQ(std::vector<double>(g, g + 5), (std::vector<double>{2.25, 1.75, 2, 2, 2.25}));
  double g2[] = {8, 8, 8, 8, 8};
  qv_tensor_opt__preprocess_f64(5, w, g2, 4, 0, 0.5, 0);
  EXPECT_EQ(std::vector<double>(g2, g2 + 5), (std::vector<double>{3, 1, 2, 2, 4.5}));
  // A zero l1 contributes nothing, also for negative weights.
  double g3[] = {-3, -3};
  const double wn[] = {-1, -7};
  qv_tensor_opt__preprocess_f64(2, wn, g3, 1, 0, 0, 0);
  EXPECT_EQ(g3[0], -3);
  EXPECT_EQ(g3[1], -3);
  // Clipping: 0 (or below) disables it, otherwise the bounds are +-clip.
  const double w0[] = {0, 0, 0, 0};
  for (double clip : {0.0, -1.0}) {
    double big[] = {1e30, -1e30, 3, -3};
    qv_tensor_opt__preprocess_f64(4, w0, big, 1, 0, 0, clip);
    EXPECT_EQ(std::vector<double>(big, big + 4), (std::vector<double>{1e30, -1e30, 3, -3})) << clip;
  }
  double big[] = {1e30, -1e30, 3, -3, 0.25, -0.5};
  const double w6[] = {0, 0, 0, 0, 0, 0};
  qv_tensor_opt__preprocess_f64(6, w6, big, 1, 0, 0, 0.5);
  EXPECT_EQ(std::vector<double>(big, big + 6), (std::vector<double>{0.5, -0.5, 0.5, -0.5, 0.25, -0.5}));
  float bf[] = {1e30f, -1e30f, 0.75f, -0.75f};
  const float wf[] = {0, 0, 0, 0};
  qv_tensor_opt__preprocess_f32(4, wf, bf, 1, 0, 0, 1);
  EXPECT_EQ(std::vector<float>(bf, bf + 4), (std::vector<float>{1, -1, 0.75f, -0.75f}));
  // NaN weights take the sign +1.
  EXPECT_EQ(qv_optim::sign(std::numeric_limits<double>::quiet_NaN()), 1.0);
  EXPECT_EQ(qv_optim::sign(-0.0), 0.0);
  EXPECT_EQ(qv_optim::sign(-1e-300), -1.0);
  EXPECT_EQ(qv_optim::sign(1e-30f), 1.0f);
}

// A step with no samples since the last one leaves the gradient unscaled
// instead of dividing it by zero into NaN and infinities.
TEST(OptimizerUpdates, PreprocessWithoutSamples) {
  const double w[] = {1, -1, 0};
  double g[] = {0, 3, -3};
  qv_tensor_opt__preprocess_f64(3, w, g, 0, 0.5, 0, 0);
  EXPECT_EQ(std::vector<double>(g, g + 3), (std::vector<double>{0.5, 2.5, -3}));
  const float wf[] = {1, -1, 0};
  float gf[] = {0, 3, -3};
  qv_tensor_opt__preprocess_f32(3, wf, gf, 0, 0, 0, 0);
  EXPECT_EQ(std::vector<float>(gf, gf + 3), (std::vector<float>{0, 3, -3}));
}

TEST(OptimizerUpdates, Sgd) {
  double w = 1, g = 2;
  qv_tensor_opt__sgd_f64(1, &w, &g, 0.01);
  EXPECT_EQ(w, 0.98);
  float wf = 1, gf = 2;
  qv_tensor_opt__sgd_f32(1, &wf, &gf, 0.01f);
  EXPECT_EQ(wf, 0.98f);
  // A sample count of 4 and a gradient of 8 move the weight by 2 * lr.
  double w2 = 1, g2 = 8;
  qv_tensor_opt__preprocess_f64(1, &w2, &g2, 4, 0, 0, 0);
  qv_tensor_opt__sgd_f64(1, &w2, &g2, 0.125);
  EXPECT_EQ(w2, 0.75);
}

TEST(OptimizerUpdates, AdamFirstStep) {
  const double lr = 0.001, eps = 1e-7;
  double w[] = {1, 1, 1}, g[] = {100, -100, 1e-3}, s[6] = {};
  qv_tensor_opt__adam_f64(3, w, g, s, 0, lr, 0.9, 0.999, eps);
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(s[i], 0.1 * g[i], 1e-14 * std::fabs(g[i])) << "m";
    EXPECT_NEAR(s[3 + i], 0.001 * g[i] * g[i], 1e-14 * g[i] * g[i]) << "v";
    const double expected = lr * std::sqrt(0.001) / 0.1 * s[i] / (std::sqrt(s[3 + i]) + eps);
    EXPECT_NEAR(1 - w[i], expected, 1e-15);
  }
  // |g| much larger than eps: a step of lr in the gradient's direction.
  EXPECT_NEAR(w[0], 1 - lr, 1e-10);
  EXPECT_NEAR(w[1], 1 + lr, 1e-10);
  float wf = 1, gf = 100, sf[2] = {};
  qv_tensor_opt__adam_f32(1, &wf, &gf, sf, 0, 0.001f, 0.9f, 0.999f, 1e-7f);
  EXPECT_NEAR(wf, 0.999f, 1e-6f);
}

TEST(OptimizerUpdates, AdagradSeedsItsAccumulator) {
  // An accumulator of exactly 0 takes the initial value first.
  double w[] = {1, 1, 1}, g[] = {2, 0, 2}, acc[] = {0, 0, 5};
  qv_tensor_opt__adagrad_f64(3, w, g, acc, 0.5, 0.25, 0);
  EXPECT_EQ(acc[0], 4.25);
  EXPECT_EQ(acc[1], 0.25);
  EXPECT_EQ(acc[2], 9);
  EXPECT_EQ(w[0], 1 - 0.5 * 2 / std::sqrt(4.25));
  EXPECT_EQ(w[1], 1);
  EXPECT_EQ(w[2], 1 - 0.5 * 2 / 3.0);
  // Initial accumulator 0 and zero gradients: nothing moves, the
  // accumulator stays 0 and is seeded again at the next step.
  double wz[] = {1, -2}, gz[] = {0, 0}, az[] = {0, 0};
  qv_tensor_opt__adagrad_f64(2, wz, gz, az, 0.5, 0, 1e-7);
  EXPECT_EQ(wz[0], 1);
  EXPECT_EQ(wz[1], -2);
  EXPECT_EQ(az[0], 0);
  EXPECT_EQ(az[1], 0);
  float wf = 1, gf = 0, af = 0;
  qv_tensor_opt__adagrad_f32(1, &wf, &gf, &af, 0.5f, 0.1f, 1e-7f);
  EXPECT_EQ(af, 0.1f);
  EXPECT_EQ(wf, 1);
}

TEST(OptimizerUpdates, AdadeltaStateLayout) {
  const double lr = 1, rho = 0.9, eps = 1e-6;
  double w[] = {1, -1}, g[] = {0.5, -2}, s[6] = {};
  qv_tensor_opt__adadelta_f64(2, w, g, s, lr, rho, eps);
  for (int i = 0; i < 2; i++) {
    const double a = (1 - rho) * g[i] * g[i];
    const double d = std::sqrt(eps) / std::sqrt(a + eps) * g[i];
    EXPECT_DOUBLE_EQ(s[i], a) << "accumulated squared gradient";
    EXPECT_DOUBLE_EQ(s[2 + i], d) << "last update";
    EXPECT_DOUBLE_EQ(s[4 + i], (1 - rho) * d * d) << "accumulated squared update";
  }
  EXPECT_DOUBLE_EQ(w[0], 1 - s[2]);
  EXPECT_DOUBLE_EQ(w[1], -1 - s[3]);
}

TEST(OptimizerUpdates, AdamaxMaximumAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double w[] = {1, 1, 1}, g[] = {2, -3, 0.5}, s[] = {0, 0, 0, nan, 10, 1};
  qv_tensor_opt__adamax_f64(3, w, g, s, 5, 0.01, 0.9, 0.5, 1e-7);
  EXPECT_EQ(s[3], 2) << "a NaN u gives |g|";
  EXPECT_EQ(s[4], 5) << "beta2 * u when larger";
  EXPECT_EQ(s[5], 0.5) << "|g| when larger";
  for (int i = 0; i < 3; i++) EXPECT_TRUE(std::isfinite(w[i])) << i;
}

TEST(OptimizerUpdates, FtrlFirstStepAndLargeL1) {
  // The first step (t = 0) seeds n with 0.1 before adding g^2; later steps
  // do not reset it.
  double w[] = {0.5, -0.5}, g[] = {1, -2}, s[] = {0, 0, 7, 7};
  qv_tensor_opt__ftrl_f64(2, w, g, s, 0, 0.1, 0, 0, 1);
  EXPECT_EQ(s[2], std::fma(1.0, 1.0, 0.1));
  EXPECT_EQ(s[3], std::fma(-2.0, -2.0, 0.1));
  const double n0 = s[2];
  qv_tensor_opt__ftrl_f64(2, w, g, s, 1, 0.1, 0, 0, 1);
  EXPECT_EQ(s[2], n0 + 1);
  // An l1 above every |z| sets every weight to 0.
  double w2[] = {0.5, -0.5, 2}, g2[] = {1, -2, 0.25}, s2[6] = {};
  qv_tensor_opt__ftrl_f64(3, w2, g2, s2, 0, 0.1, 1e6, 0, 1);
  EXPECT_EQ(std::vector<double>(w2, w2 + 3), (std::vector<double>{0, 0, 0}));
  float wf[] = {0.5f, -0.5f}, gf[] = {1, -2}, sf[4] = {};
  qv_tensor_opt__ftrl_f32(2, wf, gf, sf, 0, 0.1f, 1e6f, 0, 1);
  EXPECT_EQ(wf[0], 0);
  EXPECT_EQ(wf[1], 0);
  EXPECT_EQ(sf[2], 1.1f);
}

TEST(OptimizerUpdates, MomentumVelocities) {
  double w[] = {1}, g[] = {2}, v[] = {0};
  qv_tensor_opt__momentum_f64(1, w, g, v, 0.25, 0.5);
  EXPECT_EQ(v[0], 0.5);
  EXPECT_EQ(w[0], 0.5);
  qv_tensor_opt__momentum_f64(1, w, g, v, 0.25, 0.5);
  EXPECT_EQ(v[0], 0.75);
  EXPECT_EQ(w[0], -0.25);
  // Nesterov: the look-ahead with the previous velocity, the gradient step
  // lr (1 + d) g, then the new velocity d v - lr g.
  double wn[] = {1}, gn[] = {2}, vn[] = {0};
  qv_tensor_opt__nesterov_f64(1, wn, gn, vn, 0.25, 0.5);
  EXPECT_EQ(wn[0], 1 - 0.75);
  EXPECT_EQ(vn[0], -0.5);
  qv_tensor_opt__nesterov_f64(1, wn, gn, vn, 0.25, 0.5);
  EXPECT_EQ(wn[0], 0.25 + 0.25 * -0.5 - 0.75);
  EXPECT_EQ(vn[0], -0.75);
}

// The Nadam schedule advances once per step, by whichever variable comes
// first, so splitting the variables differently changes nothing.
TEST(OptimizerUpdates, NadamScheduleOncePerStep) {
  const double beta1 = 0.9;
  auto mu = [&](double t) { return beta1 * (1 - 0.5 * std::pow(0.96, 0.004 * t)); };
  const int32_t n = 10;
  std::mt19937_64 rng(5);
  std::vector<double> w_one = weights<double>(rng, n), w_two = w_one;
  std::vector<double> s_one(2 * n, 0), s_a(2 * 4, 0), s_b(2 * 6, 0);
  qv_compute_path_counters_t one{}, two{};
  for (uint64_t t = 0; t < 3; t++) {
    std::vector<double> g = gradients<double>(rng, n, 1);
    one.steps = two.steps = t;
    qv_tensor_opt__nadam_f64(n, w_one.data(), g.data(), s_one.data(), &one, 0.01, beta1, 0.999, 1e-7);
    // The same elements as two variables of 4 and 6.
    qv_tensor_opt__nadam_f64(4, w_two.data(), g.data(), s_a.data(), &two, 0.01, beta1, 0.999, 1e-7);
    qv_tensor_opt__nadam_f64(6, w_two.data() + 4, g.data() + 4, s_b.data(), &two, 0.01, beta1, 0.999, 1e-7);
    EXPECT_EQ(w_one, w_two) << t;
    EXPECT_EQ(0, std::memcmp(&one, &two, sizeof one)) << t;
    EXPECT_EQ(two.nadam_step, t + 1);
  }
  const double p = mu(1) * mu(2) * mu(3);
  EXPECT_NEAR(two.nadam_product, p, 1e-15);
  EXPECT_NEAR(two.nadam_product_next, p * mu(4), 1e-15);
  EXPECT_EQ(two.steps, 2u) << "the step count is the engine's to advance";
  // The f32 routine keeps the products in double precision as well.
  qv_compute_path_counters_t c32{};
  float wf = 1, gf = 1, sf[2] = {};
  qv_tensor_opt__nadam_f32(1, &wf, &gf, sf, &c32, 0.01f, 0.9f, 0.999f, 1e-7f);
  EXPECT_EQ(c32.nadam_step, 1u);
  EXPECT_NEAR(c32.nadam_product, mu(1), 1e-7);
  EXPECT_NEAR(c32.nadam_product_next, mu(1) * mu(2), 1e-7);
}

}  // namespace
