// The thermal-comfort index of the climate module: the polynomial against
// the published table evaluated with numpy (/usr/bin/python3), the vapour
// pressure against tabulated saturation pressures, the published reference
// point, the validity bounds and the "invalid values" failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/algebra/climate_utci.h"
#include "lib/core/native.h"
#include "tests/support/command_output.h"

namespace {

using test_support::output_of;

TEST(Utci, PolynomialEqualsThePublishedTableOverTheWholeRange) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> ta(-50, 50), va(0.5, 17), dt(-30, 70), pa(0, 5);
  std::vector<std::array<double, 4>> points = {{25, 1, 0, 1.58}, {-50, 0.5, -30, 0}, {50, 17, 70, 5}};
  for (int i = 0; i < 200; i++) points.push_back({ta(rng), va(rng), dt(rng), pa(rng)});
  char path[] = "/tmp/qv_utci_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    std::ostringstream o;
    o.precision(17);
    for (const auto &p : points) o << p[0] << " " << p[1] << " " << p[2] << " " << p[3] << "\n";
    const std::string text = o.str();
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
  }
  const std::string out = output_of("/usr/bin/python3 " QV_SOURCE_DIR
                                    "/tests/powerflow/utci_reference.py " QV_SOURCE_DIR
                                    "/tests/powerflow/utci_polynomial.csv < " +
                                    std::string(path));
  remove(path);
  std::istringstream in(out);
  std::vector<double> expected;
  for (double v; in >> v;) expected.push_back(v);
  ASSERT_EQ(expected.size(), points.size());
  for (size_t i = 0; i < points.size(); i++) {
    double got = 0;
    ASSERT_TRUE(qv_climate__utci_approx(points[i][0], points[i][1], points[i][2], points[i][3], &got)) << i;
    EXPECT_NEAR(got, expected[i], 1e-9 * (1 + std::fabs(expected[i]))) << "point " << i;
  }
}

TEST(Utci, SaturationPressureMatchesTabulatedValues) {
  // Saturation pressure of water (ITS-90) in Pa.
  const struct {
    double t, pa;
  } table[] = {{0.01, 611.657}, {20, 2339.3}, {40, 7384.9}, {100, 101418}};
  for (const auto &row : table) EXPECT_NEAR(qv_climate__saturation_pa(row.t), row.pa, row.pa * 5e-4) << row.t;
}

TEST(Utci, ReferencePointAndMeanRadiantTemperature) {
  double u = 0;
  ASSERT_TRUE(qv_climate__utci_of(25, 1, 25, 50, &u));
  EXPECT_NEAR(u, 24.6, 0.05);
  // A globe at the air temperature radiates as the air, whatever the wind.
  for (double va : {0.5, 1.0, 4.2, 17.0})
    for (double t : {-20.0, 0.0, 31.5}) EXPECT_NEAR(qv_climate__mean_radiant(t, va, t), t, 1e-9) << t << " " << va;
  // A warmer globe in wind means a much warmer radiant field.
  EXPECT_GT(qv_climate__mean_radiant(20, 3, 30), 30);
}

TEST(Utci, BoundsAreIncludedAndAnythingBeyondIsRefused) {
  const struct {
    double ta, va, dtmrt;
    bool valid;
  } cases[] = {
      {50, 1, 0, true},       {-50, 1, 0, true},       {50.0001, 1, 0, false}, {-50.0001, 1, 0, false},
      {20, 17, 0, true},      {20, 0.5, 0, true},      {20, 17.0001, 0, false}, {20, 0.4, 0, false},
      {20, 1, 70, true},      {20, 1, -30, true},      {20, 1, 70.0001, false}, {20, 1, -30.0001, false},
      {50, 17, 70, true},
  };
  for (const auto &c : cases) {
    double u = 123;
    EXPECT_EQ(qv_climate__utci_approx(c.ta, c.va, c.dtmrt, 1.0, &u), c.valid) << c.ta << " " << c.va << " " << c.dtmrt;
    if (c.valid) {
      EXPECT_TRUE(std::isfinite(u));
    } else {
      EXPECT_EQ(u, 0.0);
    }
  }
  // NaN passes the range tests and gives NaN.
  double u = 0;
  EXPECT_TRUE(qv_climate__utci_of(std::numeric_limits<double>::quiet_NaN(), 1, 20, 50, &u));
  EXPECT_TRUE(std::isnan(u));
  // Through the globe: va 0.4 is refused, as is a globe 80 degrees above the air.
  EXPECT_FALSE(qv_climate__utci_of(20, 0.4, 20, 50, &u));
  EXPECT_FALSE(qv_climate__utci_of(20, 1, 100, 50, &u));
}

}  // namespace
