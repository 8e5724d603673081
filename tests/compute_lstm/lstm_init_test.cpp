// The starting weights of an LSTM: input matrices from the uniform fill of
// the seed, recurrent matrices with orthonormal columns spanning the
// normally distributed matrix drawn right after, the seeds of each fill,
// the same weights from the same seed, and the engine's initialisation
// calling it for an LSTM weight and advancing its seed past the variable.
#include <cmath>
#include <vector>

#include "qv/compute_ops.h"
#include "qv/compute_random.h"
#include "tests/compute/engine_fixture.h"
#include "tests/core/tensor_fixture.h"

namespace {

struct Sizes {
  int64_t L, I, H, D;
  int64_t weights() const { return 4 * D * H * (I + H) + (L - 1) * 4 * D * H * (D * H + H); }
};

template <typename T>
std::vector<T> init(const Sizes &z, uint64_t seed, qv_machine_t *m) {
  std::vector<T> w((size_t)z.weights(), T(-99));
  if constexpr (sizeof(T) == 8)
    qv_compute_ops__lstm_init_f64(z.L, z.I, z.H, z.D, seed, w.data(), m);
  else
    qv_compute_ops__lstm_init_f32(z.L, z.I, z.H, z.D, seed, w.data(), m);
  return w;
}

template <typename T>
std::vector<T> uniform(int64_t n, uint64_t seed, T b) {
  std::vector<T> v((size_t)n);
  if constexpr (sizeof(T) == 8)
    qv_compute_ops__random_uniform_f64((int32_t)n, seed, v.data(), -b, b);
  else
    qv_compute_ops__random_uniform_f32((int32_t)n, seed, v.data(), -b, b);
  return v;
}

template <typename T>
std::vector<T> normal(int64_t n, uint64_t seed) {
  std::vector<T> v((size_t)n);
  if constexpr (sizeof(T) == 8)
    qv_compute_ops__random_normal_f64((int32_t)n, seed, v.data(), 0, 1);
  else
    qv_compute_ops__random_normal_f32((int32_t)n, seed, v.data(), 0, 1);
  return v;
}

// Checks every matrix of the weight vector: the input matrix equals the
// uniform fill at its seed and lies in [-b, b); the recurrent matrix Q
// [4H, H] has Q^T Q = I and is the orthonormal factor of the normal draws N
// that follow: Q^T N is upper triangular and Q Q^T N = N.
template <typename T>
void check(const Sizes &z, uint64_t seed, const std::vector<T> &w, double tol) {
  const int64_t H4 = 4 * z.H, H = z.H;
  T b;
  if constexpr (sizeof(T) == 8)
    b = std::sqrt(6.0 / (double)(z.I + z.H));
  else
    b = std::sqrt(6.0f / (float)(z.I + z.H));
  uint64_t s = seed;
  int64_t p = 0;
  for (int64_t l = 0; l < z.L; l++) {
    const int64_t n_x = H4 * (l == 0 ? z.I : z.D * H);
    for (int64_t d = 0; d < z.D; d++) {
      SCOPED_TRACE("layer " + std::to_string(l) + " direction " + std::to_string(d));
      std::vector<T> want = uniform<T>(n_x, s, b);
      for (int64_t k = 0; k < n_x; k++) {
        ASSERT_EQ(w[p + k], want[k]) << "input weight " << k;
        EXPECT_TRUE(w[p + k] >= -b && w[p + k] < b);
      }
      const T *q = w.data() + p + n_x;
      std::vector<T> n = normal<T>(H4 * H, s + (uint64_t)n_x);
      for (int64_t a = 0; a < H; a++) {
        for (int64_t c = 0; c < H; c++) {
          double dot = 0, qn = 0;
          for (int64_t r = 0; r < H4; r++) {
            dot += (double)q[r * H + a] * q[r * H + c];
            qn += (double)q[r * H + a] * n[r * H + c];
          }
          EXPECT_NEAR(dot, a == c ? 1.0 : 0.0, tol) << "Q^T Q at " << a << ", " << c;
          if (a > c) {
            EXPECT_NEAR(qn, 0.0, tol * 10) << "Q^T N below the diagonal at " << a << ", " << c;
          }
        }
      }
      for (int64_t r = 0; r < H4; r++)
        for (int64_t c = 0; c < H; c++) {
          double back = 0;
          for (int64_t a = 0; a < H; a++) {
            double qn = 0;
            for (int64_t k = 0; k < H4; k++) qn += (double)q[k * H + a] * n[k * H + c];
            back += (double)q[r * H + a] * qn;
          }
          EXPECT_NEAR(back, n[r * H + c], tol * 10) << "Q Q^T N at " << r << ", " << c;
        }
      s += (uint64_t)(n_x + H4 * H);
      p += n_x + H4 * H;
    }
  }
  EXPECT_EQ(p, (int64_t)w.size());
}

TEST(LstmInit, MatricesInBothPrecisions) {
  tensor_test::Machine machine;
  const Sizes cases[] = {{1, 3, 2, 1}, {1, 3, 4, 2}, {2, 3, 4, 1}, {2, 5, 3, 2}, {3, 2, 6, 1}};
  for (const Sizes &z : cases) {
    SCOPED_TRACE("L" + std::to_string(z.L) + " I" + std::to_string(z.I) + " H" + std::to_string(z.H) + " D" +
                 std::to_string(z.D));
    check<double>(z, 1234, init<double>(z, 1234, machine.m), 1e-12);
    check<float>(z, 99, init<float>(z, 99, machine.m), 2e-5);
    EXPECT_EQ(machine.m->error_code, 0u);
  }
}

TEST(LstmInit, SameSeedSameWeights) {
  tensor_test::Machine machine;
  const Sizes z{2, 4, 5, 2};
  EXPECT_EQ(init<double>(z, 77, machine.m), init<double>(z, 77, machine.m));
  EXPECT_EQ(init<float>(z, 77, machine.m), init<float>(z, 77, machine.m));
  std::vector<double> a = init<double>(z, 77, machine.m), b = init<double>(z, 78 + 53, machine.m);
  size_t differ = 0;
  for (size_t k = 0; k < a.size(); k++) differ += a[k] != b[k];
  EXPECT_EQ(differ, a.size());
}

TEST(LstmInit, SmallestCase) {
  // One layer, one direction, 3 inputs, 2 units: 24 uniform values in
  // [-sqrt(6/5), sqrt(6/5)) then the 8 x 2 orthonormal matrix.
  tensor_test::Machine machine;
  std::vector<double> w = init<double>({1, 3, 2, 1}, 5, machine.m);
  ASSERT_EQ(w.size(), 40u);
  EXPECT_EQ(std::vector<double>(w.begin(), w.begin() + 24), uniform<double>(24, 5, std::sqrt(6.0 / 5)));
  double norm0 = 0, norm1 = 0, cross = 0;
  for (int r = 0; r < 8; r++) {
    norm0 += w[24 + r * 2] * w[24 + r * 2];
    norm1 += w[25 + r * 2] * w[25 + r * 2];
    cross += w[24 + r * 2] * w[25 + r * 2];
  }
  EXPECT_NEAR(norm0, 1, 1e-12);
  EXPECT_NEAR(norm1, 1, 1e-12);
  EXPECT_NEAR(cross, 0, 1e-12);
}

// The engine's initialisation: an LSTM weight between two uniform
// variables, in both precisions.
TEST(LstmInit, EngineInitialisesTheWeightAndAdvancesItsSeed) {
  engine_test::TableEntry entry(engine_test::kTouch, engine_test::touch_def());
  for (uint8_t type : {QV_TENSOR_F64, QV_TENSOR_F32}) {
    for (double bidirectional : {0.0, 1.0}) {
      const Sizes z{2, 3, 4, bidirectional == 0.0 ? 1 : 2};
      engine_test::Engine e;
      tensor_test::Machine machine;
      uint32_t seq = e.path(1, QV_COMPUTE_OPTIMIZER_SGD, 0);
      std::vector<uint32_t> vars;
      auto add = [&](int64_t size, uint32_t init, double init_a, int64_t L, int64_t I, int64_t H) {
        int64_t v = qv_compute_engine__add_varo_1d(e.e, 1, 100 + (uint32_t)vars.size(), size, 0, 0, init_a, 0, L, I,
                                                   H, type, init);
        ASSERT_GE(v, 0);
        vars.push_back((uint32_t)v);
        e.op(engine_test::kTouch, {(uint32_t)v}, {(uint32_t)v});
      };
      add(5, QV_COMPUTE_INIT_GLOROT_UNIFORM, 0, 0, 0, 0);
      // The hidden size is read from its low 32 bits.
      add(z.weights(), QV_COMPUTE_INIT_LSTM, bidirectional, z.L, z.I, z.H | (int64_t)1 << 40);
      add(3, QV_COMPUTE_INIT_GLOROT_UNIFORM, 0, 0, 0, 0);
      e.end(seq);
      ASSERT_TRUE(qv_compute_engine__propagate_path(e.e, e->paths[seq].first_op, e->paths[seq].end_op, machine.m));
      ASSERT_TRUE(qv_compute_engine__layout(e.e, 1, machine.m, true)) << std::string((const char *)machine.m->error_msg.data, machine.m->error_msg.size);
      e->seed = 500;
      ASSERT_EQ(qv_compute_backend_cpu__initialize(e.e, machine.m), 0) << std::string((const char *)machine.m->error_msg.data, machine.m->error_msg.size);
      const uint64_t lstm_seed = 500 + 106;
      const uint64_t after = qv_ops__cpu__random_next_seed((int32_t)z.weights(), lstm_seed);
      EXPECT_EQ((uint64_t)e->seed, qv_ops__cpu__random_next_seed(3, after));
      const int64_t n = z.weights();
      if (type == QV_TENSOR_F64) {
        std::vector<double> got(e.values<double>(vars[1]), e.values<double>(vars[1]) + n);
        EXPECT_EQ(got, init<double>(z, lstm_seed, machine.m));
      } else {
        std::vector<float> got(e.values<float>(vars[1]), e.values<float>(vars[1]) + n);
        EXPECT_EQ(got, init<float>(z, lstm_seed, machine.m));
      }
    }
  }
}

}  // namespace
