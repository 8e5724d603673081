// The optimizer step and the initialisation of optimized variables over
// hand-built engines: the gradient preprocessing, each optimizer kind wired
// to its update routine with the path's parameters and the counters, the
// variables a path does not reach, the clearing of gradients, and the
// initializer rules with the seed they advance.
#include <cmath>
#include <cstring>
#include <vector>

#include "qv/compute_optim.h"
#include "qv/compute_random.h"
#include "tests/compute/engine_fixture.h"

namespace {

using namespace engine_test;

// A sequence layer over optimized variables, each touched by one operation
// so that the plan gives it storage.
struct Model {
  // Declared before seq and vars, which are only indices into its tables. Tests reach storage
  // through e.values and e.grads once plan() has laid it out.
  Engine e;
  Machine machine;
  // Index of the one path in e->paths, kept as an index and looked up again at each use.
  uint32_t seq;
  // Engine variable indices in the order of the sizes given, so position k here is the k that
  // varo() takes.
  std::vector<uint32_t> vars;

  // Builds one path on layer 1 with the given optimizer kind and a variable per (size, type) pair,
  // named 100, 101 and so on. The numeric options of each variable are passed as 0. Tests that
  // need regularisation, clipping or another initializer write them into the record through varo()
  // afterwards.
  explicit Model(uint32_t kind, std::vector<std::pair<int64_t, uint8_t>> sizes, uint32_t init = 0) {
    seq = e.path(1, kind, 0);
    uint32_t name = 100;
    for (auto [size, type] : sizes) {
      int64_t v = qv_compute_engine__add_varo_1d(e.e, 1, name++, size, 0, 0, 0, 0, 0, 0, 0, type, init);
      // EXPECT and not ASSERT, because gtest's fatal macros return from the function and cannot be
      // used in a constructor.
      EXPECT_GE(v, 0);
      vars.push_back((uint32_t)v);
      // The variable is both input and output of its operation. Operations are recorded between
      // e.path and e.end, so they fall in the first_op to end_op range that plan() propagates.
      e.op(kTouch, {(uint32_t)v}, {(uint32_t)v});
    }
    e.end(seq);
  }
  // Propagates the path's operations first and lays out memory second. Values, gradients and
  // counters are used by the tests only after this call, while fields of the path and the variable
  // records may still be changed after it and before the step.
  void plan() {
    ASSERT_TRUE(qv_compute_engine__propagate_path(e.e, e->paths[seq].first_op, e->paths[seq].end_op, machine.m));
    ASSERT_TRUE(qv_compute_engine__layout(e.e, 1, machine.m, true)) << machine.message();
  }
  qv_compute_path_counters_t *counters() { return qv_compute_engine__counters(e.e, &e->paths[seq]); }
  // Two lookups: position k gives the engine variable, whose varo field gives the index of its
  // optimized record. The reference points into the engine's table, so writes through it are what
  // the next step or initialisation reads.
  qv_compute_varo_t &varo(size_t k) { return e->varos[e->vars[vars[k]].varo]; }
};

class Optimize : public ::testing::Test {
 protected:
  // Built with the fixture, which gtest creates anew for each test, so the kTouch entry is set up
  // before a test body records such operations.
  TableEntry entry{kTouch, touch_def()};
};

// With 4 samples the gradient 8 becomes 2, and a rate of 0.25 moves the weight from 1 to 0.5. The
// second weight was not set and starts at 0, so its gradient of -8 moves it to 0.5.
TEST_F(Optimize, SgdDividesBySamplesAndClearsEveryGradient) {
  Model m(QV_COMPUTE_OPTIMIZER_SGD, {{2, QV_TENSOR_F64}, {2, QV_TENSOR_F32}});
  m.plan();
  m.e->paths[m.seq].learning_rate = 0.25;
  m.e.values<double>(m.vars[0])[0] = 1;
  m.e.grads<double>(m.vars[0])[0] = 8;
  m.e.grads<double>(m.vars[0])[1] = -8;
  m.e.values<float>(m.vars[1])[0] = 1;
  m.e.grads<float>(m.vars[1])[0] = 8;
  m.counters()->samples = 4;
  ASSERT_EQ(qv_compute_backend_cpu__optimize(m.e.e, m.machine.m, &m.e->paths[m.seq]), 0);
  EXPECT_EQ(m.e.values<double>(m.vars[0])[0], 1 - 2 * 0.25);
  EXPECT_EQ(m.e.values<double>(m.vars[0])[1], 2 * 0.25);
  EXPECT_EQ(m.e.values<float>(m.vars[1])[0], 0.5f);
  // The gradient area is the byte range from grads_start up to optimizer_state_start. Checking it
  // bytewise covers both precisions and whatever lies between the variables.
  for (uint64_t b = m.e->grads_start; b < m.e->optimizer_state_start; b++) EXPECT_EQ(m.e->memory[b], 0) << b;
}

// Each row gives a weight, its gradient, the three settings and the expected move. L1 adds its
// factor with the sign of the weight and nothing at weight 0; L2 adds factor times weight, 0.25 *
// 2 = 0.5; a clip of 0.5 cuts 3 to 0.5 and -3 to -0.5; a clip of 0 means no clipping, so 3 passes
// whole.
TEST_F(Optimize, RegularisationAndClipping) {
  struct Case {
    double w, g, l1, l2, clip, moved;
  };
  // Samples 1, learning rate 1: the weight moves by the preprocessed gradient.
  for (Case c : {Case{2, 0, 0.5, 0, 0, 0.5}, Case{-2, 0, 0.5, 0, 0, -0.5}, Case{0, 0, 0.5, 0, 0, 0},
                 Case{2, 0, 0, 0.25, 0, 0.5}, Case{1, 3, 0, 0, 0.5, 0.5}, Case{1, -3, 0, 0, 0.5, -0.5},
                 Case{1, 3, 0, 0, 0, 3}}) {
    Model m(QV_COMPUTE_OPTIMIZER_SGD, {{1, QV_TENSOR_F64}});
    m.plan();
    m.e->paths[m.seq].learning_rate = 1;
    // Changed after the plan is made: the settings are read from the record when the step runs.
    qv_compute_varo_t &r = m.varo(0);
    r.l1 = c.l1;
    r.l2 = c.l2;
    r.clip = c.clip;
    m.e.values<double>(m.vars[0])[0] = c.w;
    m.e.grads<double>(m.vars[0])[0] = c.g;
    m.counters()->samples = 1;
    ASSERT_EQ(qv_compute_backend_cpu__optimize(m.e.e, m.machine.m, &m.e->paths[m.seq]), 0);
    EXPECT_DOUBLE_EQ(m.e.values<double>(m.vars[0])[0], c.w - c.moved) << c.w << " " << c.g;
  }
}

// Each kind runs its routine with the path's parameters, the step count and
// the variable's own state: the engine's step equals a direct call.
TEST_F(Optimize, EveryKindCallsItsRoutineWithThePathsParameters) {
  // Counts through the kinds from Adadelta to Nesterov, so it relies on their constants being
  // consecutive. A kind added to the range needs a case in the switch below, or the direct weights
  // stay where they were and the comparison fails.
  for (uint32_t kind = QV_COMPUTE_OPTIMIZER_ADADELTA; kind <= QV_COMPUTE_OPTIMIZER_NESTEROV; kind++) {
    Model m(kind, {{3, QV_TENSOR_F64}});
    m.plan();
    qv_compute_path_t &p = m.e->paths[m.seq];
    // The parameters all differ from one another, so that a routine handed the wrong one gives a
    // different result.
    p.learning_rate = 0.1;
    p.decay_rate = 0.8;
    p.adadelta_decay_rate = 0.7;
    p.ftrl_beta = 0.6;
    p.ftrl_lambda1 = 0.01;
    p.ftrl_lambda2 = 0.02;
    p.beta1 = 0.85;
    p.beta2 = 0.95;
    p.initial_accumulator = 0.2;
    p.smooth_epsilon = 1e-6;
    uint32_t arrays = qv_compute_engine__optimizer_arrays(kind);
    // A kind's state arrays lie one after another in a single buffer, three elements each. A kind
    // with no state still gets three elements, which keeps the pointer valid although Sgd is not
    // given it.
    std::vector<double> w = {0.5, -1.5, 2}, state(3 * (arrays ? arrays : 1), 0.0);
    // Counters of the direct calls, separate from the engine's. The loop raises steps, and the
    // Nadam routine receives the whole record because its schedule lives there.
    qv_compute_path_counters_t direct{};
    for (int step = 0; step < 3; step++) {
      std::vector<double> g = {0.3 * step + 0.1, -0.2, 0.05 * step};
      double *mw = m.e.values<double>(m.vars[0]);
      double *mg = m.e.grads<double>(m.vars[0]);
      for (int k = 0; k < 3; k++) {
        // Weights are written before the first step only; later steps must continue from what the
        // engine left.
        if (step == 0) mw[k] = w[k];
        // Doubled here and divided by 2 samples in the engine. Both operations are exact in
        // binary, so the engine's routine sees the very gradient that the direct call gets.
        mg[k] = g[k] * 2;
      }
      m.counters()->samples = 2;
      ASSERT_EQ(qv_compute_backend_cpu__optimize(m.e.e, m.machine.m, &p), 0);
      // The test raises the step count itself after the engine's call, and direct.steps after the
      // direct one, so both sides run with 0, 1 and 2.
      m.counters()->steps++;
      double *s = state.data();
      uint64_t t = direct.steps;
      // Rates are written as literals, matching the values put into the path above: Adadelta uses
      // 0.7 where RMSprop, Momentum and Nesterov use 0.8.
      switch (kind) {
        case QV_COMPUTE_OPTIMIZER_ADADELTA: qv_tensor_opt__adadelta_f64(3, w.data(), g.data(), s, 0.1, 0.7, 1e-6); break;
        case QV_COMPUTE_OPTIMIZER_ADAGRAD: qv_tensor_opt__adagrad_f64(3, w.data(), g.data(), s, 0.1, 0.2, 1e-6); break;
        case QV_COMPUTE_OPTIMIZER_ADAM: qv_tensor_opt__adam_f64(3, w.data(), g.data(), s, t, 0.1, 0.85, 0.95, 1e-6); break;
        case QV_COMPUTE_OPTIMIZER_ADAMAX: qv_tensor_opt__adamax_f64(3, w.data(), g.data(), s, t, 0.1, 0.85, 0.95, 1e-6); break;
        case QV_COMPUTE_OPTIMIZER_FTRL: qv_tensor_opt__ftrl_f64(3, w.data(), g.data(), s, t, 0.1, 0.01, 0.02, 0.6); break;
        case QV_COMPUTE_OPTIMIZER_NADAM:
          qv_tensor_opt__nadam_f64(3, w.data(), g.data(), s, &direct, 0.1, 0.85, 0.95, 1e-6);
          break;
        case QV_COMPUTE_OPTIMIZER_RMSPROP: qv_tensor_opt__rmsprop_f64(3, w.data(), g.data(), s, 0.1, 0.8, 1e-6); break;
        case QV_COMPUTE_OPTIMIZER_SGD: qv_tensor_opt__sgd_f64(3, w.data(), g.data(), 0.1); break;
        case QV_COMPUTE_OPTIMIZER_MOMENTUM: qv_tensor_opt__momentum_f64(3, w.data(), g.data(), s, 0.1, 0.8); break;
        case QV_COMPUTE_OPTIMIZER_NESTEROV: qv_tensor_opt__nesterov_f64(3, w.data(), g.data(), s, 0.1, 0.8); break;
      }
      direct.steps++;
      // Exact equality with no tolerance: both sides must do the same arithmetic on the same
      // inputs.
      for (int k = 0; k < 3; k++) EXPECT_EQ(mw[k], w[k]) << "kind " << kind << " step " << step << " element " << k;
    }
    if (kind == QV_COMPUTE_OPTIMIZER_NADAM) {
      EXPECT_EQ(m.counters()->nadam_step, 3u);
    }
  }
}

// The direct whole-array form of one step of an f64 or f32 variable:
// preprocess, then the kind's routine with the path's parameters.
template <typename T>
void direct_step(uint32_t kind, std::vector<T> &w, std::vector<T> &g, std::vector<T> &s,
                 qv_compute_path_counters_t *c, const qv_compute_path_t &p, double l1, double l2, double clip);

// One step over a whole variable. w and s are updated in place, and g is used up: the
// preprocessing works on it in place before the routine reads it, so callers pass a copy. s holds
// the kind's state arrays back to back.
template <>
void direct_step<double>(uint32_t kind, std::vector<double> &w, std::vector<double> &g, std::vector<double> &s,
                         qv_compute_path_counters_t *c, const qv_compute_path_t &p, double l1, double l2,
                         double clip) {
  int32_t n = (int32_t)w.size();
  qv_tensor_opt__preprocess_f64(n, w.data(), g.data(), c->samples, l1, l2, clip);
  // The count before this step. The caller raises it only after every variable has been stepped,
  // so they share one value of t.
  uint64_t t = c->steps;
  double *x = w.data(), *d = g.data(), *st = s.data();
  switch (kind) {
    case QV_COMPUTE_OPTIMIZER_ADADELTA:
      qv_tensor_opt__adadelta_f64(n, x, d, st, p.learning_rate, p.adadelta_decay_rate, p.smooth_epsilon);
      break;
    case QV_COMPUTE_OPTIMIZER_ADAGRAD:
      qv_tensor_opt__adagrad_f64(n, x, d, st, p.learning_rate, p.initial_accumulator, p.smooth_epsilon);
      break;
    case QV_COMPUTE_OPTIMIZER_ADAM:
      qv_tensor_opt__adam_f64(n, x, d, st, t, p.learning_rate, p.beta1, p.beta2, p.smooth_epsilon);
      break;
    case QV_COMPUTE_OPTIMIZER_ADAMAX:
      qv_tensor_opt__adamax_f64(n, x, d, st, t, p.learning_rate, p.beta1, p.beta2, p.smooth_epsilon);
      break;
    case QV_COMPUTE_OPTIMIZER_FTRL:
      qv_tensor_opt__ftrl_f64(n, x, d, st, t, p.learning_rate, p.ftrl_lambda1, p.ftrl_lambda2, p.ftrl_beta);
      break;
    case QV_COMPUTE_OPTIMIZER_NADAM:
      // Takes the counters and not t. Several variables pass the same record within one step, with
      // steps unchanged between them, and the schedule in it must still end equal to the engine's.
      qv_tensor_opt__nadam_f64(n, x, d, st, c, p.learning_rate, p.beta1, p.beta2, p.smooth_epsilon);
      break;
    case QV_COMPUTE_OPTIMIZER_RMSPROP:
      qv_tensor_opt__rmsprop_f64(n, x, d, st, p.learning_rate, p.decay_rate, p.smooth_epsilon);
      break;
    case QV_COMPUTE_OPTIMIZER_SGD: qv_tensor_opt__sgd_f64(n, x, d, p.learning_rate); break;
    case QV_COMPUTE_OPTIMIZER_MOMENTUM: qv_tensor_opt__momentum_f64(n, x, d, st, p.learning_rate, p.decay_rate); break;
    case QV_COMPUTE_OPTIMIZER_NESTEROV: qv_tensor_opt__nesterov_f64(n, x, d, st, p.learning_rate, p.decay_rate); break;
  }
}

// The f32 form of the same step. Parameters are narrowed from double to float before the call, and
// as the engine's floats are compared bit for bit with these, that narrowing is part of the
// expected result.
template <>
void direct_step<float>(uint32_t kind, std::vector<float> &w, std::vector<float> &g, std::vector<float> &s,
                        qv_compute_path_counters_t *c, const qv_compute_path_t &p, double l1, double l2,
                        double clip) {
  int32_t n = (int32_t)w.size();
  qv_tensor_opt__preprocess_f32(n, w.data(), g.data(), c->samples, (float)l1, (float)l2, (float)clip);
  uint64_t t = c->steps;
  float *x = w.data(), *d = g.data(), *st = s.data();
  float lr = (float)p.learning_rate, eps = (float)p.smooth_epsilon, b1 = (float)p.beta1, b2 = (float)p.beta2;
  switch (kind) {
    case QV_COMPUTE_OPTIMIZER_ADADELTA:
      qv_tensor_opt__adadelta_f32(n, x, d, st, lr, (float)p.adadelta_decay_rate, eps);
      break;
    case QV_COMPUTE_OPTIMIZER_ADAGRAD:
      qv_tensor_opt__adagrad_f32(n, x, d, st, lr, (float)p.initial_accumulator, eps);
      break;
    case QV_COMPUTE_OPTIMIZER_ADAM: qv_tensor_opt__adam_f32(n, x, d, st, t, lr, b1, b2, eps); break;
    case QV_COMPUTE_OPTIMIZER_ADAMAX: qv_tensor_opt__adamax_f32(n, x, d, st, t, lr, b1, b2, eps); break;
    case QV_COMPUTE_OPTIMIZER_FTRL:
      qv_tensor_opt__ftrl_f32(n, x, d, st, t, lr, (float)p.ftrl_lambda1, (float)p.ftrl_lambda2, (float)p.ftrl_beta);
      break;
    case QV_COMPUTE_OPTIMIZER_NADAM: qv_tensor_opt__nadam_f32(n, x, d, st, c, lr, b1, b2, eps); break;
    case QV_COMPUTE_OPTIMIZER_RMSPROP: qv_tensor_opt__rmsprop_f32(n, x, d, st, lr, (float)p.decay_rate, eps); break;
    case QV_COMPUTE_OPTIMIZER_SGD: qv_tensor_opt__sgd_f32(n, x, d, lr); break;
    case QV_COMPUTE_OPTIMIZER_MOMENTUM: qv_tensor_opt__momentum_f32(n, x, d, st, lr, (float)p.decay_rate); break;
    case QV_COMPUTE_OPTIMIZER_NESTEROV: qv_tensor_opt__nesterov_f32(n, x, d, st, lr, (float)p.decay_rate); break;
  }
}

// Variables of several thousand elements, stepped by the engine part by
// part, end bit for bit where the routines over whole arrays end: values,
// state arrays and the Nadam schedule, with regularisation and clipping, in
// both precisions, over sizes below, at and across the engine's blocks;
// every gradient byte is zero after each step.
template <typename T>
void check_large_steps(uint8_t type) {
  // 1024 with its two neighbours, a single element, and 4099 = 4 * 1024 + 3, which leaves a short
  // tail after whole runs of 1024.
  const std::vector<int64_t> sizes = {1, 1023, 1024, 1025, 4099};
  for (uint32_t kind = QV_COMPUTE_OPTIMIZER_ADADELTA; kind <= QV_COMPUTE_OPTIMIZER_NESTEROV; kind++) {
    std::vector<std::pair<int64_t, uint8_t>> vars;
    for (int64_t n : sizes) vars.push_back({n, type});
    Model m(kind, vars);
    m.plan();
    qv_compute_path_t &p = m.e->paths[m.seq];
    p.learning_rate = 0.05;
    p.decay_rate = 0.8;
    p.adadelta_decay_rate = 0.7;
    p.ftrl_beta = 0.6;
    p.ftrl_lambda1 = 0.001;
    p.ftrl_lambda2 = 0.02;
    p.beta1 = 0.85;
    p.beta2 = 0.95;
    p.initial_accumulator = 0.2;
    p.smooth_epsilon = 1e-6;
    uint32_t arrays = qv_compute_engine__optimizer_arrays(kind);
    std::vector<std::vector<T>> w, s;
    uint32_t seed = 12345;
    // A small linear congruential generator that wraps at 32 bits. The top 24 bits are scaled to
    // [-1, 1): seed 12345 steps to 3554416254, whose top bits are 13884438, giving about 0.655. A
    // value with so few bits is exact in float as well, so the casts to T lose nothing.
    auto next = [&seed]() {
      seed = seed * 1103515245u + 12345u;
      return (double)(seed >> 8) / 16777216.0 * 2 - 1;
    };
    for (size_t k = 0; k < sizes.size(); k++) {
      // The settings vary with the position: l1 grows from 0 to 0.004, and clipping is on for the
      // first, third and fifth variable only, so steps with and without it are both covered.
      m.varo(k).l1 = 0.001 * (double)k;
      m.varo(k).l2 = 0.01;
      m.varo(k).clip = k % 2 == 0 ? 0.3 : 0;
      w.emplace_back((size_t)sizes[k]);
      s.emplace_back((size_t)sizes[k] * (arrays ? arrays : 1), T(0));
      T *mw = m.e.values<T>(m.vars[k]);
      // The same value goes into the engine's memory and the local copy, so the two sides start
      // identical.
      for (int64_t i = 0; i < sizes[k]; i++) mw[i] = w[k][(size_t)i] = (T)next();
    }
    qv_compute_path_counters_t direct{};
    for (int step = 0; step < 3; step++) {
      // Three samples, because dividing by 3 can round, unlike the halving in the test above: the
      // engine has to divide just as the whole-array routine does.
      m.counters()->samples = direct.samples = 3;
      for (size_t k = 0; k < sizes.size(); k++) {
        std::vector<T> g((size_t)sizes[k]);
        T *mg = m.e.grads<T>(m.vars[k]);
        for (int64_t i = 0; i < sizes[k]; i++) mg[i] = g[(size_t)i] = (T)(next() * 2);
        // The direct step takes its settings from the engine's own record, so the two cannot drift
        // apart. It uses up g, while the engine's gradient in mg stays untouched until the
        // engine's call below.
        direct_step<T>(kind, w[k], g, s[k], &direct, p, m.varo(k).l1, m.varo(k).l2, m.varo(k).clip);
      }
      ASSERT_EQ(qv_compute_backend_cpu__optimize(m.e.e, m.machine.m, &p), 0);
      m.counters()->steps++;
      direct.steps++;
      uint64_t nonzero = 0;
      // Counted rather than asserted byte by byte, so that a failure gives one message instead of
      // thousands.
      for (uint64_t b = m.e->grads_start; b < m.e->optimizer_state_start; b++) nonzero += m.e->memory[b] != 0;
      EXPECT_EQ(nonzero, 0u) << "gradient bytes left after kind " << kind << " step " << step;
      for (size_t k = 0; k < sizes.size(); k++) {
        const T *mw = m.e.values<T>(m.vars[k]);
        int64_t wrong = 0;
        // Compares bits: unlike ==, memcmp tells -0 from 0 and treats identical NaNs as equal.
        for (int64_t i = 0; i < sizes[k]; i++) wrong += memcmp(&mw[i], &w[k][(size_t)i], sizeof(T)) != 0;
        EXPECT_EQ(wrong, 0) << "kind " << kind << " step " << step << " size " << sizes[k];
        if (arrays > 0) {
          // The state entry for this path's optimizer index is a byte offset into the engine's
          // memory. One comparison covers all the arrays of the kind, since they follow each other
          // there as they do in s[k].
          const T *ms = reinterpret_cast<const T *>(m.e->memory + m.varo(k).state[p.optimizer_index]);
          EXPECT_EQ(memcmp(ms, s[k].data(), s[k].size() * sizeof(T)), 0)
              << "state of kind " << kind << " step " << step << " size " << sizes[k];
        }
      }
    }
    // direct_step hands its counters to the Nadam routine alone, so for the other kinds these
    // fields are still 0 and the engine must not have touched its own.
    EXPECT_EQ(m.counters()->nadam_product, direct.nadam_product);
    EXPECT_EQ(m.counters()->nadam_step, direct.nadam_step);
  }
}

TEST_F(Optimize, LargeVariablesStepAsTheRoutinesOverWholeArrays) {
  check_large_steps<double>(QV_TENSOR_F64);
  check_large_steps<float>(QV_TENSOR_F32);
}

// Two variables of different precision are stepped, yet the schedule moves by one and not by one
// per variable.
TEST_F(Optimize, NadamAdvancesItsScheduleOncePerStep) {
  Model m(QV_COMPUTE_OPTIMIZER_NADAM, {{2, QV_TENSOR_F64}, {2, QV_TENSOR_F32}});
  m.plan();
  m.counters()->samples = 1;
  ASSERT_EQ(qv_compute_backend_cpu__optimize(m.e.e, m.machine.m, &m.e->paths[m.seq]), 0);
  EXPECT_EQ(m.counters()->nadam_step, 1u);
}

// A stateful optimizer never updates a variable that its path does not
// reach (it has no state there); Sgd, which keeps none, updates them all.
TEST_F(Optimize, VariablesWithoutStateForThePathAreLeftAlone) {
  // Adam stands for the kinds with state and Sgd for those without; the same two-path engine is
  // built for each.
  for (uint32_t kind : {QV_COMPUTE_OPTIMIZER_ADAM, QV_COMPUTE_OPTIMIZER_SGD}) {
    Engine e;
    Machine machine;
    uint32_t seq = e.path(1, kind, 0);
    int64_t reached = qv_compute_engine__add_varo_1d(e.e, 1, 100, 2, 0, 0, 0, 0, 0, 0, 0, QV_TENSOR_F64, 0);
    e.op(kTouch, {(uint32_t)reached}, {(uint32_t)reached});
    e.end(seq);
    uint32_t other = e.path(2);
    int64_t apart = qv_compute_engine__add_varo_1d(e.e, 2, 100, 2, 0, 0, 0, 0, 0, 0, 0, QV_TENSOR_F64, 0);
    e.op(kTouch, {(uint32_t)apart}, {(uint32_t)apart});
    e.end(other);
    // Both paths are propagated before the single layout, so that the variable of the second path
    // has storage as well.
    for (uint32_t p = 0; p < 2; p++)
      ASSERT_TRUE(qv_compute_engine__propagate_path(e.e, e->paths[p].first_op, e->paths[p].end_op, machine.m));
    ASSERT_TRUE(qv_compute_engine__layout(e.e, 1, machine.m, true));
    // -1 marks the absence of state. It holds under both kinds, so for Adam it is the reason to
    // skip the variable.
    EXPECT_EQ(e->varos[e->vars[apart].varo].state[0], -1);
    e.grads<double>((uint32_t)reached)[0] = 1;
    e.grads<double>((uint32_t)apart)[0] = 1;
    qv_compute_engine__counters(e.e, &e->paths[seq])->samples = 1;
    ASSERT_EQ(qv_compute_backend_cpu__optimize(e.e, machine.m, &e->paths[seq]), 0);
    EXPECT_NE(e.values<double>((uint32_t)reached)[0], 0.0);
    if (kind == QV_COMPUTE_OPTIMIZER_ADAM) {
      EXPECT_EQ(e.values<double>((uint32_t)apart)[0], 0.0);
    } else {
      EXPECT_NE(e.values<double>((uint32_t)apart)[0], 0.0);
    }
    // The gradient is cleared even where the variable was skipped, or it would leak into a later
    // step.
    EXPECT_EQ(e.grads<double>((uint32_t)apart)[0], 0.0);
  }
}

TEST_F(Optimize, WithoutOptimizedVariablesOnlyGradientsAreCleared) {
  Engine e;
  Machine machine;
  uint32_t seq = e.path(1, QV_COMPUTE_OPTIMIZER_ADAM, 0);
  uint32_t x = e.var(1, 10, {3}, QV_TENSOR_F64, true);
  uint32_t y = e.var(1, 11, {});
  // y is made empty and left to the propagation to size. The test relies on that below when it
  // uses element 2 of its gradient.
  e->vars[y].desc.size = 0;
  e.op(kTouch, {x}, {y});
  e.end(seq);
  ASSERT_TRUE(qv_compute_engine__propagate_path(e.e, 0, e->op_count, machine.m));
  ASSERT_TRUE(qv_compute_engine__layout(e.e, 1, machine.m, true));
  e.grads<double>(y)[2] = 4;
  EXPECT_EQ(qv_compute_backend_cpu__optimize(e.e, machine.m, &e->paths[seq]), 0);
  EXPECT_EQ(e.grads<double>(y)[2], 0.0);
  EXPECT_EQ(qv_compute_backend_cpu__initialize(e.e, machine.m), 0);
}

// Variables are stepped in order until the integer one ends the step with -1: the one before it
// has already moved, the one after it has not. A failed step is therefore not undone.
TEST_F(Optimize, IntegerVariablesHaveNoUpdateRule) {
  Model m(QV_COMPUTE_OPTIMIZER_SGD, {{2, QV_TENSOR_F64}, {2, QV_TENSOR_I64}, {2, QV_TENSOR_F64}});
  m.plan();
  for (size_t k : {0u, 2u}) m.e.grads<double>(m.vars[k])[0] = 1;
  m.counters()->samples = 1;
  EXPECT_EQ(qv_compute_backend_cpu__optimize(m.e.e, m.machine.m, &m.e->paths[m.seq]), -1);
  EXPECT_NE(m.e.values<double>(m.vars[0])[0], 0.0);
  EXPECT_EQ(m.e.values<double>(m.vars[2])[0], 0.0);
}

// ---- initialisation ----

TEST_F(Optimize, RandomInitializersAdvanceTheSeedPerFill) {
  // The seed moves by 53 for each started group of four elements: 5 elements take 2 * 53 = 106, 8
  // also take 106, and 9 take 3 * 53 = 159.
  Model m(QV_COMPUTE_OPTIMIZER_SGD, {{5, QV_TENSOR_F64}, {8, QV_TENSOR_F32}, {9, QV_TENSOR_F64}},
          QV_COMPUTE_INIT_GLOROT_UNIFORM);
  m.plan();
  m.e->seed = 1000;
  ASSERT_EQ(qv_compute_backend_cpu__initialize(m.e.e, m.machine.m), 0);
  EXPECT_EQ(m.e->seed, 1000 + 106 + 106 + 159);
  // One-dimensional variables: fan-in 1, fan-out their size.
  std::vector<double> expected(5);
  // The Glorot limit is sqrt(6 / (fan-in + fan-out)), here sqrt(6 / (1 + 5)) = 1.
  qv_compute_ops__random_uniform_f64(5, 1000, expected.data(), -std::sqrt(6.0 / 6), std::sqrt(6.0 / 6));
  for (int k = 0; k < 5; k++) EXPECT_EQ(m.e.values<double>(m.vars[0])[k], expected[k]);
  std::vector<float> expected32(8);
  float a = std::sqrt(6.0f / 9.0f);
  // The second fill starts where the first left the seed, 1000 + 106. Its limit, sqrt(6 / (1 +
  // 8)), is worked out in float, as exact equality with the engine's floats is expected.
  qv_compute_ops__random_uniform_f32(8, 1106, expected32.data(), -a, a);
  for (int k = 0; k < 8; k++) EXPECT_EQ(m.e.values<float>(m.vars[1])[k], expected32[k]);
  // A second run continues the sequence.
  ASSERT_EQ(qv_compute_backend_cpu__initialize(m.e.e, m.machine.m), 0);
  EXPECT_NE(m.e.values<double>(m.vars[0])[0], expected[0]);
}

TEST_F(Optimize, InitializerRules) {
  Model m(QV_COMPUTE_OPTIMIZER_SGD,
          {{4, QV_TENSOR_F64}, {4, QV_TENSOR_F64}, {3, QV_TENSOR_F64}, {2, QV_TENSOR_I64}, {2, QV_TENSOR_F64}});
  m.plan();
  // The constructor gives every variable the same initializer, so the records are changed one by
  // one here, before initialisation reads them.
  m.varo(0).init = QV_COMPUTE_INIT_NORMAL;
  m.varo(1).init = QV_COMPUTE_INIT_UNIFORM;
  m.varo(2).init = QV_COMPUTE_INIT_CONSTANT;
  m.varo(2).init_a = 2.5;
  m.varo(3).init = QV_COMPUTE_INIT_CONSTANT;
  // The value is 8589934590; cut to 32 bits it would read back as -2. Integer variables take their
  // constant from init_int, the floating ones from init_a.
  m.varo(3).init_int = (int64_t)0x1fffffffeLL;  // beyond 32 bits: kept whole
  m.varo(4).init = QV_COMPUTE_INIT_IDENTITY;
  m.e->seed = 7;
  EXPECT_EQ(qv_compute_backend_cpu__initialize(m.e.e, m.machine.m), 0);
  // The normal and uniform ranges were not set by the test: initialisation writes the ones it used
  // back into the record, a deviation of 1 and the interval from -1 to 1.
  EXPECT_EQ(m.varo(0).init_b, 1.0);
  EXPECT_EQ(m.varo(1).init_a, -1.0);
  EXPECT_EQ(m.varo(1).init_b, 1.0);
  std::vector<double> normal(4), uniform(4);
  qv_compute_ops__random_normal_f64(4, 7, normal.data(), 0, 1);
  // Seed 60 is 7 + 53, the seed after the normal fill of four elements.
  qv_compute_ops__random_uniform_f64(4, 60, uniform.data(), -1, 1);
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(m.e.values<double>(m.vars[0])[k], normal[k]);
    EXPECT_EQ(m.e.values<double>(m.vars[1])[k], uniform[k]);
  }
  for (int k = 0; k < 3; k++) EXPECT_EQ(m.e.values<double>(m.vars[2])[k], 2.5);
  for (int k = 0; k < 2; k++) EXPECT_EQ(m.e.values<int64_t>(m.vars[3])[k], (int64_t)0x1fffffffeLL);
  EXPECT_EQ(m.e->seed, 7 + 53 + 53) << "constants and the identity draw nothing";
  // A one-dimensional variable is one row: the identity sets its first element.
  EXPECT_EQ(m.e.values<double>(m.vars[4])[0], 1.0);
  EXPECT_EQ(m.e.values<double>(m.vars[4])[1], 0.0);
}

}  // namespace
