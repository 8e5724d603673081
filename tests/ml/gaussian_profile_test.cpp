// The accumulation of GaussianND statistics: the blocked loop, wide or
// plain, gives bit for bit what one fused multiply-add per observation and
// product element in row order gives, for f32 and f64, any width and any
// split of the rows into calls.
#include <cmath>
#include <random>

#include "lib/compute/ops/vector.h"
#include "tests/ml/ml_fixture.h"

namespace {

// The statistics updated one observation at a time.
template <typename T>
struct Naive {
  int32_t d;
  std::vector<T> mn, mx, sum, p;
  int64_t count = 0;
  explicit Naive(int32_t width) : d(width), mn(d), mx(d), sum(d), p((size_t)d * d) {}
  void learn(const T *x, int32_t rows) {
    for (int32_t r = 0; r < rows; r++, count++) {
      const T *row = x + (size_t)r * d;
      for (int32_t i = 0; i < d; i++) {
        if (count == 0 || row[i] < mn[i]) mn[i] = row[i];
        if (count == 0 || row[i] > mx[i]) mx[i] = row[i];
        sum[i] += row[i];
        for (int32_t j = i; j < d; j++) p[(size_t)i * d + j] = std::fma(row[i], row[j], p[(size_t)i * d + j]);
      }
    }
    for (int32_t i = 0; i < d; i++)
      for (int32_t j = i + 1; j < d; j++) p[(size_t)j * d + i] = p[(size_t)i * d + j];
  }
};

template <typename T>
void profile(int32_t rows, int32_t d, const T *x, T *mn, T *mx, T *sum, T *p, int64_t *count) {
  if constexpr (sizeof(T) == 8) qv_gaussian__profile_nd_f64(rows, d, x, mn, mx, sum, p, count);
  else qv_gaussian__profile_nd_f32(rows, d, x, mn, mx, sum, p, count);
}

template <typename T>
void check_width(int32_t d, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(3.0, 10.0);
  const int32_t rows = 300;
  std::vector<T> x((size_t)rows * d);
  for (T &v : x) v = (T)normal(rng);
  x[5 * d % x.size()] = (T)NAN;  // a NaN never replaces a bound
  Naive<T> want(d);
  want.learn(x.data(), rows);
  const int32_t splits[][3] = {{rows, 0, 0}, {1, 64, rows - 65}, {130, 1, rows - 131}};
  for (bool plain : {false, true}) {
    qv_ops::plain_only = plain;
    for (const auto &split : splits) {
      Naive<T> got(d);
      int32_t at = 0;
      for (int32_t part : split) {
        if (part == 0) continue;
        profile<T>(part, d, x.data() + (size_t)at * d, got.mn.data(), got.mx.data(), got.sum.data(), got.p.data(),
                   &got.count);
        at += part;
      }
      EXPECT_EQ(got.count, rows);
      EXPECT_EQ(0, memcmp(got.p.data(), want.p.data(), want.p.size() * sizeof(T)))
          << "products, width " << d << (plain ? " plain" : " wide") << ", first part " << split[0];
      EXPECT_EQ(0, memcmp(got.sum.data(), want.sum.data(), want.sum.size() * sizeof(T))) << "sums, width " << d;
      EXPECT_EQ(0, memcmp(got.mn.data(), want.mn.data(), want.mn.size() * sizeof(T))) << "minimum, width " << d;
      EXPECT_EQ(0, memcmp(got.mx.data(), want.mx.data(), want.mx.size() * sizeof(T))) << "maximum, width " << d;
    }
  }
  qv_ops::plain_only = false;
}

TEST(GaussianProfile, BlockedLoopEqualsRowByRowUpdates) {
  for (int32_t d : {1, 2, 3, 4, 5, 7, 8, 9, 16, 20, 33}) {
    check_width<double>(d, 100 + d);
    check_width<float>(d, 200 + d);
  }
}

}  // namespace
