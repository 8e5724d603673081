// Encoding, decoding and distance of geo codes.
#include "qv/geohash.h"

#include <cmath>

#include "qv/morton.h"

namespace {

// trunc((v - lo) / span * 2^32) clamped to the 32-bit index range.
inline uint32_t axis_index(double v, double lo, double hi, double span) {
  if (std::isnan(v) || v < lo) return 0;
  if (v >= hi) return UINT32_MAX;
  double scaled = (v - lo) / span * 4294967296.0;
  if (!(scaled < 4294967296.0)) return UINT32_MAX;
  return scaled <= 0 ? 0 : (uint32_t)scaled;
}

// Centre of cell `index` of an axis: (index + 0.5) * 2^-32, then one fused
// multiply-add onto the axis.
inline double axis_centre(uint32_t index, double lo, double span) {
  double unit = ((double)index + 0.5) * 2.3283064365386963e-10;
  return std::fma(unit, span, lo);
}

}  // namespace

extern "C" {

uint64_t qv_core_geohash__encode(double lat, double lng) {
  uint32_t lat_index = axis_index(lat, -QV_GEO_LAT_MAX, QV_GEO_LAT_MAX, QV_GEO_LAT_SPAN);
  uint32_t lng_index = axis_index(lng, -180.0, 180.0, 360.0);
  return qv_morton__join2(lat_index, lng_index);
}

void qv_core_geohash__decode(uint64_t code, double *lat, double *lng) {
  uint32_t lat_index, lng_index;
  qv_morton__split2(code, &lat_index, &lng_index);
  *lat = axis_centre(lat_index, -QV_GEO_LAT_MAX, QV_GEO_LAT_SPAN);
  *lng = axis_centre(lng_index, -180.0, 360.0);
}

double qv_core_geohash__distance(uint64_t a, uint64_t b) {
  const double pi = 3.141592653589793;
  double lat1, lng1, lat2, lng2;
  qv_core_geohash__decode(a, &lat1, &lng1);
  qv_core_geohash__decode(b, &lat2, &lng2);
  double s1 = std::sin((lat2 - lat1) / 180 * pi * 0.5);
  double s2 = std::sin((lng2 - lng1) / 180 * pi * 0.5);
  double h = s1 * s1 + std::cos(lat1 / 180 * pi) * std::cos(lat2 / 180 * pi) * s2 * s2;
  // Rounding can lift h just above 1 for points on opposite sides of the
  // Earth, where 1 - h would have no square root.
  if (h > 1) h = 1;
  return 2 * std::atan2(std::sqrt(h), std::sqrt(1 - h)) * 6371000.0;
}

}  // extern "C"
