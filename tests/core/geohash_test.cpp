// Geo codes: encoding bounds, cell centres and distance.
#include <gtest/gtest.h>

#include <cmath>

#include "qv/geohash.h"
#include "qv/morton.h"

namespace {

// Undoes the interleaving and keeps the first half, the latitude's 32-bit cell number, so that a
// clamping check looks at one axis alone.
uint32_t lat_index(uint64_t code) {
  uint32_t a, b;
  qv_morton__split2(code, &a, &b);
  return a;
}
uint32_t lng_index(uint64_t code) {
  uint32_t a, b;
  qv_morton__split2(code, &a, &b);
  return b;
}

TEST(Geohash, OriginIsTheMiddleCell) {
  uint64_t c = qv_core_geohash__encode(0, 0);
  // 0 degrees is halfway along both ranges, so each index is 0x80000000; interleaved, their two
  // top bits become the top two bits of the code.
  EXPECT_EQ(c, 0xC000000000000000ull);
  double lat, lng;
  qv_core_geohash__decode(c, &lat, &lng);
  // The centre lies half a cell past the origin: 170.10225756 / 2^33 is about 1.98e-8, and 360 /
  // 2^33 about 4.19e-8.
  EXPECT_NEAR(lat, 1.98e-8, 0.01e-8);
  EXPECT_NEAR(lng, 4.19e-8, 0.01e-8);
  EXPECT_GT(lat, 0);
  EXPECT_GT(lng, 0);
}

TEST(Geohash, ClampsAtTheBandsWithoutWrapping) {
  EXPECT_EQ(lat_index(qv_core_geohash__encode(90, 0)), UINT32_MAX);
  EXPECT_EQ(lat_index(qv_core_geohash__encode(85.05112878, 0)), UINT32_MAX);
  // One double below the limit, the scaled position can round up to 2^32, which does not fit in 32
  // bits; it must still give the last cell, not wrap to 0.
  EXPECT_EQ(lat_index(qv_core_geohash__encode(std::nextafter(85.05112878, 0), 0)), UINT32_MAX);
  EXPECT_EQ(lat_index(qv_core_geohash__encode(-90, 0)), 0u);
  EXPECT_EQ(lng_index(qv_core_geohash__encode(10, 200)), UINT32_MAX);
  EXPECT_EQ(lng_index(qv_core_geohash__encode(10, -200)), 0u);
  // NaN compares false with everything, so ordinary range checks do not catch it; both indices are
  // expected to be 0.
  EXPECT_EQ(qv_core_geohash__encode(NAN, NAN), 0u);
}

TEST(Geohash, DecodeGivesTheCellCentre) {
  double lat, lng;
  qv_core_geohash__decode(0, &lat, &lng);
  EXPECT_DOUBLE_EQ(lat, std::fma(0.5 * std::ldexp(1.0, -32), 170.10225756, -85.05112878));
  EXPECT_DOUBLE_EQ(lng, std::fma(0.5 * std::ldexp(1.0, -32), 360.0, -180.0));
  qv_core_geohash__decode(~0ull, &lat, &lng);
  EXPECT_LT(lat, 85.05112878);
  EXPECT_GT(lat, 85.05112878 - 170.10225756 / 4294967296.0);
  EXPECT_LT(lng, 180.0);
  // A point is at most half a cell from its cell's centre; the factor 1.0000001 below leaves room
  // for floating-point rounding.
  const double half_lat = 170.10225756 / 4294967296.0 / 2, half_lng = 360.0 / 4294967296.0 / 2;
  const double points[][2] = {{48.8566, 2.3522}, {-33.8688, 151.2093}, {1.5, -2.25}, {-85, -179.99}};
  for (auto &p : points) {
    qv_core_geohash__decode(qv_core_geohash__encode(p[0], p[1]), &lat, &lng);
    EXPECT_LE(std::fabs(lat - p[0]), half_lat * 1.0000001);
    EXPECT_LE(std::fabs(lng - p[1]), half_lng * 1.0000001);
  }
}

TEST(Geohash, Distance) {
  uint64_t a = qv_core_geohash__encode(0, 0);
  EXPECT_EQ(qv_core_geohash__distance(a, a), 0.0);
  // One degree of arc is pi * 6371000 / 180, about 111194.93 m; snapping to cell centres shifts
  // each end by under 5 mm.
  EXPECT_NEAR(qv_core_geohash__distance(a, qv_core_geohash__encode(0, 1)), 111194.92, 0.05);
}

// Points on opposite sides of the Earth are half its circumference apart,
// also where rounding puts the haversine term a hair above 1.
TEST(Geohash, DistanceBetweenOppositePoints) {
  // Each pair negates the latitude and moves the longitude by 180 degrees.
  const double pairs[][4] = {{74.65535767234681, -111.38323721612176, -74.65535767234681, 68.61676278387824},
                             {-45.37564345621265, -138.44402252262284, 45.37564345621265, 41.555977477377155},
                             {45, 0, -45, 180}};
  const double half_circumference = 3.141592653589793 * 6371000.0;
  for (auto &p : pairs) {
    double d = qv_core_geohash__distance(qv_core_geohash__encode(p[0], p[1]), qv_core_geohash__encode(p[2], p[3]));
    // The arc sine of a value above 1 is NaN.
    EXPECT_FALSE(std::isnan(d)) << p[0] << "," << p[1];
    EXPECT_NEAR(d, half_circumference, 1.0) << p[0] << "," << p[1];
    // No tolerance here: no two points on a sphere are further apart.
    EXPECT_LE(d, half_circumference);
  }
}

}  // namespace
