// The geographic shapes GeoCircle, GeoBox and GeoPoly: plain objects whose
// natives test points against them and give their bounding corners.
#include <cmath>

#include "lib/core/native.h"
#include "qv/array.h"
#include "qv/core_natives.h"
#include "qv/geohash.h"

namespace {

// Decodes geo codes into degrees to tell whether a point lies in a shape and where the shape's
// corners are. The constructors store two fields through new_shape; the other natives fetch the
// receiver, read its fields by index and hand the answer to the machine, or fail when the receiver
// is no object. The box, polygon and corner arithmetic sits in qv_core_geo__ functions that take
// bare codes or a points array and need no machine. Field order ties constructors to readers:
// centre then radius, south-west then north-east.
constexpr double kEarthRadius = 6371000.0;
constexpr double kPi = 3.141592653589793;
constexpr double kDegreesPerRadian = 57.29577951308232;

// In degrees. The values are the centre of a code's cell, not the exact coordinates that were
// encoded.
struct point {
  double lat, lng;
};

inline point decode(uint64_t code) {
  point p;
  qv_core_geohash__decode(code, &p.lat, &p.lng);
  return p;
}

// A field of the receiver (absent: 0).
inline uint64_t field(const qv_machine_t *m, const qv_object_t *obj, uint32_t index) {
  // A null field reads as 0, which is a radius of 0.0 or, as a code, the cell at the low end of
  // both axes.
  qv_type_t tag = QV_NULL;
  uint64_t v = qv_object__get_offset(obj, index, &tag, m->program);
  return tag == QV_NULL ? 0 : v;
}

inline qv_object_t *self_object(const qv_machine_t *m) {
  if (qv_native__self_tag(m) != QV_OBJECT) return nullptr;
  return reinterpret_cast<qv_object_t *>(qv_native__self(m));
}

// The points Array of a GeoPoly receiver, or null.
const qv_object_t *poly_points(const qv_machine_t *m) {
  // Null is no failure for the callers: poly_contains then answers false and poly_bounds skips its
  // loop.
  const qv_object_t *poly = self_object(m);
  if (poly == nullptr) return nullptr;
  qv_type_t tag = QV_NULL;
  uint64_t v = qv_object__get_offset(poly, 0, &tag, m->program);
  return qv_native__object_of(v, tag, qv_core_Array);
}

// A new shape with two fields (radius through the float store).
void new_shape(qv_machine_t *m, uint32_t type, qv_type_t second_tag) {
  qv_object_t *o = qv_object__create_by_type_id(m->program, type);
  if (o == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "shape cannot be created");
  o->type = type;
  uint64_t second = qv_native__arg(m, 1);
  // The radius is stored as the bits of a double, which the GeoCircle natives turn back with
  // qv_native__f64_of. A GeoBox corner is already a code and is stored unchanged.
  if (second_tag == QV_FLOAT) second = qv_native__bits_of(qv_native__arg_f64(m, 1));
  qv_object__set_at(o, 0, qv_native__arg(m, 0), QV_GEO, m);
  qv_object__set_at(o, 1, second, second_tag, m);
  qv_native__result_new(m, o);
}

// One edge of the even-odd crossing test.
inline bool crosses(const point &prev, const point &cur, const point &p) {
  // Counts edges met going from p towards greater latitude along its meridian. The longitude range
  // leaves out its lower end and includes its upper one, so a vertex shared by two edges that run
  // on eastward is counted once, not twice. Edges along a meridian never count, which also keeps
  // the division below from a zero divisor.
  if (!(p.lng > std::fmin(prev.lng, cur.lng) && p.lng <= std::fmax(prev.lng, cur.lng) &&
        p.lat <= std::fmax(prev.lat, cur.lat) && prev.lng != cur.lng))
    return false;
  // The test above has already placed p at or below this level edge.
  if (prev.lat == cur.lat) return true;
  // Latitude of the edge at p's longitude. From (0,0) to (10,10) with p at latitude 4, longitude
  // 5, x is 5 and the edge counts.
  double x = (p.lng - prev.lng) * (cur.lat - prev.lat) / (cur.lng - prev.lng) + prev.lat;
  return p.lat <= x;
}

}  // namespace

extern "C" {

void qv_core_geo__circle_bounds(uint64_t center, double radius, uint64_t *sw, uint64_t *ne) {
  point c = decode(center);
  // The radius as an angle in radians, on the same 6371000 m sphere as qv_core_geohash__distance,
  // so corners and containment share one scale.
  double a = radius / kEarthRadius;
  // Meridians draw together away from the equator, so the same distance spans more longitude:
  // about 111195 m is 1 degree of latitude, but 2 degrees of longitude at latitude 60. The encoder
  // clamps corners that pass the end of an axis.
  double dlng = kDegreesPerRadian * a / std::cos(c.lat / 180 * kPi);
  *sw = qv_core_geohash__encode(c.lat - a * kDegreesPerRadian, c.lng - dlng);
  *ne = qv_core_geohash__encode(c.lat + a * kDegreesPerRadian, c.lng + dlng);
}

bool qv_core_geo__box_contains(uint64_t sw, uint64_t ne, uint64_t code) {
  // All three are cell centres, so a point with the same code as a corner compares equal and is
  // inside.
  point a = decode(sw), b = decode(ne), p = decode(code);
  return a.lat <= p.lat && p.lat <= b.lat && a.lng <= p.lng && p.lng <= b.lng;
}

bool qv_core_geo__poly_contains(const qv_object_t *points, uint64_t code) {
  if (points == nullptr) return false;
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(points);
  // Signed and wider than the index, so that -1 can mean that no geo cell was found.
  int64_t first = -1, last = -1;
  for (uint32_t i = 0; i < a->size; i++) {
    // Cells of other tags are passed over, here and in the edge loop, so edges join neighbouring
    // geo points across them.
    if (a->cells[i].tag != QV_GEO) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0) return false;
  const point p = decode(code);
  const uint64_t v0 = a->cells[first].payload;
  point prev = decode(v0);
  uint64_t count = 0;
  for (uint32_t i = (uint32_t)first + 1; i < a->size; i++) {
    if (a->cells[i].tag != QV_GEO) continue;
    point cur = decode(a->cells[i].payload);
    if (crosses(prev, cur, p)) count++;
    prev = cur;
  }
  // An open ring is closed by an edge back to the first point.
  if (a->cells[last].payload != v0 && crosses(prev, decode(v0), p)) count++;
  // Odd means inside. For the square (0,0), (0,10), (10,10), (10,0) and p at (5,5), only the edge
  // at latitude 10 counts, giving 1. A single point has no edges and gives false.
  return (count & 1u) != 0;
}

void qv_core_geo__poly_bounds(const qv_object_t *points, uint64_t *sw, uint64_t *ne) {
  // Starts inside out so that the first point replaces all four limits. With no geo points they
  // stay that way, and the corners come back swapped: sw at the top of both axes, ne at the
  // bottom.
  double min_lat = QV_GEO_LAT_MAX, min_lng = 180, max_lat = -QV_GEO_LAT_MAX, max_lng = -180;
  if (points != nullptr) {
    const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(points);
    for (uint32_t i = 0; i < a->size; i++) {
      if (a->cells[i].tag != QV_GEO) continue;
      point q = decode(a->cells[i].payload);
      min_lat = std::fmin(min_lat, q.lat);
      min_lng = std::fmin(min_lng, q.lng);
      max_lat = std::fmax(max_lat, q.lat);
      max_lng = std::fmax(max_lng, q.lng);
    }
  }
  *sw = qv_core_geohash__encode(min_lat, min_lng);
  *ne = qv_core_geohash__encode(max_lat, max_lng);
}

void qv_core_GeoCircle__new(qv_machine_t *m) { new_shape(m, qv_core_GeoCircle, QV_FLOAT); }

void qv_core_GeoCircle__contains(qv_machine_t *m) {
  const qv_object_t *c = self_object(m);
  if (c == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "GeoCircle expected");
  double radius = qv_native__f64_of(field(m, c, 1));
  // The rim is inside. A NaN or negative radius contains nothing.
  qv_native__result_bool(m, radius >= qv_core_geohash__distance(field(m, c, 0), qv_native__arg(m, 0)));
}

void qv_core_GeoCircle__sw(qv_machine_t *m) {
  const qv_object_t *c = self_object(m);
  if (c == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "GeoCircle expected");
  uint64_t sw, ne;
  qv_core_geo__circle_bounds(field(m, c, 0), qv_native__f64_of(field(m, c, 1)), &sw, &ne);
  qv_native__result(m, sw, QV_GEO);
}

void qv_core_GeoCircle__ne(qv_machine_t *m) {
  const qv_object_t *c = self_object(m);
  if (c == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "GeoCircle expected");
  uint64_t sw, ne;
  qv_core_geo__circle_bounds(field(m, c, 0), qv_native__f64_of(field(m, c, 1)), &sw, &ne);
  qv_native__result(m, ne, QV_GEO);
}

void qv_core_GeoPoly__contains(qv_machine_t *m) {
  if (self_object(m) == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "GeoPoly expected");
  qv_native__result_bool(m, qv_core_geo__poly_contains(poly_points(m), qv_native__arg(m, 0)));
}

void qv_core_GeoPoly__sw(qv_machine_t *m) {
  if (self_object(m) == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "GeoPoly expected");
  uint64_t sw, ne;
  qv_core_geo__poly_bounds(poly_points(m), &sw, &ne);
  qv_native__result(m, sw, QV_GEO);
}

void qv_core_GeoPoly__ne(qv_machine_t *m) {
  if (self_object(m) == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "GeoPoly expected");
  uint64_t sw, ne;
  qv_core_geo__poly_bounds(poly_points(m), &sw, &ne);
  qv_native__result(m, ne, QV_GEO);
}

void qv_core_GeoBox__new(qv_machine_t *m) { new_shape(m, qv_core_GeoBox, QV_GEO); }

void qv_core_GeoBox__contains(qv_machine_t *m) {
  const qv_object_t *b = self_object(m);
  if (b == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "GeoBox expected");
  qv_native__result_bool(m, qv_core_geo__box_contains(field(m, b, 0), field(m, b, 1), qv_native__arg(m, 0)));
}

}  // extern "C"
