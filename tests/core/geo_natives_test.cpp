// The natives of geo and of the shapes GeoCircle, GeoBox and GeoPoly.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "qv/geohash.h"

using namespace core_test;

namespace {

// Calls the geo natives and the circle, box and polygon natives on points written as latitude and
// longitude. A point is a plain 64-bit geohash, so it needs no release, but strings and shapes are
// counted objects. Those go through keep(), which records them in held until the destructor drops
// them, so a test can pass them around without counting references.
class GeoNatives : public ::testing::Test {
 protected:
  Program P;
  VM vm{P};
  std::vector<qv_object_t *> held;

  // The body runs before the members are destroyed, so the machine is still there for the drops.
  ~GeoNatives() override {
    for (qv_object_t *o : held) vm.drop(o);
  }
  qv_object_t *keep(qv_object_t *o) {
    held.push_back(o);
    return o;
  }
  Val S(const std::string &s) { return Obj(keep(vm.str(s))); }
  // Encodes directly, without geo.new, so the tests of the other natives do not depend on that
  // constructor.
  static Val G(double lat, double lng) { return Tagged(qv_core_geohash__encode(lat, lng), QV_GEO); }
  double number(qv_native_fn fn, Val self, std::initializer_list<Val> args = {}) {
    Val r = vm.call(fn, self, args);
    EXPECT_EQ(r.tag, QV_FLOAT);
    return as_f64(r.v);
  }
  bool truth(qv_native_fn fn, Val self, std::initializer_list<Val> args) {
    Val r = vm.call(fn, self, args);
    EXPECT_EQ(vm.code, 0u) << vm.message;
    EXPECT_EQ(r.tag, QV_BOOL);
    return r.v != 0;
  }
  std::string text(qv_native_fn fn, Val self) {
    Val r = vm.call(fn, self, {});
    std::string t = VM::text(r);
    vm.drop(r);
    return t;
  }
  // A polygon with the given vertices (other values may be mixed in).
  qv_object_t *poly(std::initializer_list<Val> points) {
    qv_object_t *p = keep(qv_object__create(P.type(P.t_GeoPoly)));
    qv_object_t *a = vm.array(points);
    // The polygon holds its own reference to the array, so the one from vm.array is dropped right
    // after.
    EXPECT_TRUE(qv_object__set_at(p, 0, ptr(a), QV_OBJECT, vm.m));
    vm.drop(a);
    return p;
  }
  qv_object_t *shape(qv_native_fn ctor, Val a, Val b) {
    Val r = vm.call_static(ctor, {a, b});
    EXPECT_EQ(r.tag, QV_OBJECT);
    return keep((qv_object_t *)r.v);
  }
};

TEST_F(GeoNatives, NewLatLng) {
  Val r = vm.call_static(qv_core_geo__new, {Float(0), Float(0)});
  EXPECT_EQ(r.tag, QV_GEO);
  // Zero is the middle of both ranges, so latitude and longitude each have just their top bit set.
  // Interleaved, these are the two highest bits of the hash.
  EXPECT_EQ(r.v, 0xC000000000000000ull);
  // Each coordinate has 32 bits, and decoding gives the middle of a cell, so the error is at most
  // half a cell: about 2e-8 degrees of latitude and 4.2e-8 of longitude. The latitude range is
  // 170.1 degrees, not 180, as it ends near 85.05 on both sides.
  const double half_lat = 170.10225756 / 4294967296.0 / 2, half_lng = 360.0 / 4294967296.0 / 2;
  struct Case {
    double lat, lng;
  } cases[] = {{48.8566, 2.3522}, {-33.8688, 151.2093}, {0, 0}, {85, -179.999}, {-85, 179.999}};
  for (const Case &c : cases) {
    Val g = vm.call_static(qv_core_geo__new, {Float(c.lat), Float(c.lng)});
    EXPECT_NEAR(number(qv_core_geo__lat, g), c.lat, half_lat);
    EXPECT_NEAR(number(qv_core_geo__lng, g), c.lng, half_lng);
  }
  // an int argument is read as its value
  Val gi = vm.call_static(qv_core_geo__new, {Int(10), Int(20)});
  EXPECT_EQ(gi.v, qv_core_geohash__encode(10, 20));
}

TEST_F(GeoNatives, Distance) {
  EXPECT_EQ(number(qv_core_geo__distance, G(1, 2), {G(1, 2)}), 0.0);
  // One degree along the equator on a sphere of radius 6371000 m: 6371000 * pi / 180 is about
  // 111194.93.
  EXPECT_NEAR(number(qv_core_geo__distance, G(0, 0), {G(0, 1)}), 111194.92, 0.01);
  EXPECT_NEAR(number(qv_core_geo__distance, G(48.8566, 2.3522), {G(51.5074, -0.1278)}), 343556, 200);
}

TEST_F(GeoNatives, TextForms) {
  EXPECT_EQ(text(qv_core_geo__toGeohash, Tagged(0, QV_GEO)), "0");
  // The hash is printed as a signed number: with the two top bits set it is -2^62.
  EXPECT_EQ(text(qv_core_geo__toGeohash, Tagged(0xC000000000000000ull, QV_GEO)), "-4611686018427387904");
  EXPECT_EQ(text(qv_core_geo__toGeohash, Tagged(12345, QV_GEO)), "12345");
  Val g = G(1.5, -2.25);
  double lat, lng;
  // The expected text is built from the decoded point, because the middle of the cell is not
  // exactly 1.5 and -2.25.
  qv_core_geohash__decode(g.v, &lat, &lng);
  qv_buffer_t b{};
  qv_buffer__add_custom(&b, f64(lat), QV_FLOAT, '.', 0, &P.p);
  qv_buffer__add_char(&b, ',');
  qv_buffer__add_custom(&b, f64(lng), QV_FLOAT, '.', 0, &P.p);
  std::string expected((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  std::string t = text(qv_core_geo__toString, g);
  EXPECT_EQ(t, expected);
  EXPECT_EQ(t.find(' '), std::string::npos);
  EXPECT_EQ(t.substr(0, 4), "1.50");
}

TEST_F(GeoNatives, HooksReportInvalidState) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(qv_core_geo__create(), nullptr);
  EXPECT_TRUE(qv_core_geo__foreach_slots(nullptr, nullptr, nullptr, vm.m));
  qv_slot_t s;
  // Load adds no line of its own; the two lines expected below come from create and foreach_slots.
  EXPECT_EQ(qv_core_geo__load(&s, nullptr, nullptr, vm.m), QV_DECODE_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid state\ninvalid state\n");
}

TEST_F(GeoNatives, CircleContainsAndBounds) {
  qv_object_t *c = shape(qv_core_GeoCircle__new, G(45, 5), Float(1000));
  EXPECT_EQ(c->type, P.t_GeoCircle);
  EXPECT_EQ(vm.json(c).substr(0, 30), "{\"_type\":\"core.GeoCircle\",\"cen");
  EXPECT_TRUE(truth(qv_core_GeoCircle__contains, Obj(c), {G(45, 5)}));
  EXPECT_TRUE(truth(qv_core_GeoCircle__contains, Obj(c), {G(45.008, 5)}));   // ~890 m
  EXPECT_FALSE(truth(qv_core_GeoCircle__contains, Obj(c), {G(45.01, 5)}));  // ~1112 m
  Val sw = vm.call(qv_core_GeoCircle__sw, Obj(c), {});
  Val ne = vm.call(qv_core_GeoCircle__ne, Obj(c), {});
  EXPECT_EQ(sw.tag, QV_GEO);
  double swlat, swlng, nelat, nelng;
  qv_core_geohash__decode(sw.v, &swlat, &swlng);
  qv_core_geohash__decode(ne.v, &nelat, &nelng);
  // The radius as an angle: 1000 m is about 0.00899 degrees of latitude. In longitude it is
  // divided by the cosine of 45 degrees and becomes about 0.0127, since meridians lie closer
  // together away from the equator.
  double dlat = 1000.0 / 6371000.0 * 57.29577951308232;
  EXPECT_NEAR(swlat, 45 - dlat, 1e-6);
  EXPECT_NEAR(nelat, 45 + dlat, 1e-6);
  EXPECT_NEAR(nelng - 5, dlat / std::cos(45.0 / 180 * 3.141592653589793), 1e-6);
  EXPECT_NEAR(5 - swlng, nelng - 5, 1e-6);
  // a zero radius still holds its centre
  qv_object_t *dot = shape(qv_core_GeoCircle__new, G(10, 10), Float(0));
  // The distance from the centre is 0 and so is the radius, so the comparison has to include
  // equality.
  EXPECT_TRUE(truth(qv_core_GeoCircle__contains, Obj(dot), {G(10, 10)}));
  // corners beyond the band are clamped, not wrapped
  qv_object_t *huge = shape(qv_core_GeoCircle__new, G(80, 179), Float(2000000));
  uint64_t s, n;
  qv_core_geo__circle_bounds(qv_core_geohash__encode(80, 179), 2000000, &s, &n);
  Val hne = vm.call(qv_core_GeoCircle__ne, Obj(huge), {});
  EXPECT_EQ(hne.v, n);
  EXPECT_EQ(n, 0xffffffffffffffffull);
}

TEST_F(GeoNatives, BoxContainsItsEdges) {
  qv_object_t *b = shape(qv_core_GeoBox__new, G(10, 20), G(30, 40));
  EXPECT_EQ(b->type, P.t_GeoBox);
  EXPECT_TRUE(truth(qv_core_GeoBox__contains, Obj(b), {G(20, 30)}));
  EXPECT_TRUE(truth(qv_core_GeoBox__contains, Obj(b), {G(10, 20)}));
  EXPECT_TRUE(truth(qv_core_GeoBox__contains, Obj(b), {G(30, 40)}));
  EXPECT_FALSE(truth(qv_core_GeoBox__contains, Obj(b), {G(31, 30)}));
  EXPECT_FALSE(truth(qv_core_GeoBox__contains, Obj(b), {G(20, 19)}));
  // The west edge, 40, lies east of the east edge, 20. Such a box is not read as wrapping round
  // the globe: it holds no point, neither between the two edges nor outside them.
  qv_object_t *inverted = shape(qv_core_GeoBox__new, G(10, 40), G(30, 20));
  for (double lng : {15.0, 20.0, 30.0, 40.0, 45.0})
    EXPECT_FALSE(truth(qv_core_GeoBox__contains, Obj(inverted), {G(20, lng)})) << lng;
}

TEST_F(GeoNatives, PolygonContains) {
  qv_object_t *open = poly({G(0, 0), G(10, 0), G(0, 10)});
  qv_object_t *closed = poly({G(0, 0), G(10, 0), G(0, 10), G(0, 0)});
  // Entries that are not points are skipped, so this is the same triangle as the other two.
  // Repeating the first vertex, as closed does, must not change the answers either.
  qv_object_t *mixed = poly({Int(3), G(0, 0), Null(), G(10, 0), S("x"), G(0, 10)});
  // The slanted side is where latitude and longitude add up to 10: (4, 4) with 8 is inside, (6, 6)
  // with 12 is outside.
  struct Case {
    double lat, lng;
    bool inside;
  } cases[] = {{2, 2, true}, {4, 4, true}, {6, 6, false}, {-1, 2, false}, {2, -1, false}, {11, 1, false},
               {1, 8, true}};
  for (qv_object_t *p : {open, closed, mixed})
    for (const Case &c : cases)
      EXPECT_EQ(truth(qv_core_GeoPoly__contains, Obj(p), {G(c.lat, c.lng)}), c.inside) << c.lat << "," << c.lng;
  // a concave polygon (a U) leaves its notch outside
  qv_object_t *u = poly({G(0, 0), G(10, 0), G(10, 3), G(3, 3), G(3, 7), G(10, 7), G(10, 10), G(0, 10)});
  EXPECT_TRUE(truth(qv_core_GeoPoly__contains, Obj(u), {G(1, 5)}));
  EXPECT_FALSE(truth(qv_core_GeoPoly__contains, Obj(u), {G(6, 5)}));
  EXPECT_TRUE(truth(qv_core_GeoPoly__contains, Obj(u), {G(6, 1)}));
  // nothing to be inside of
  EXPECT_FALSE(truth(qv_core_GeoPoly__contains, Obj(poly({})), {G(0, 0)}));
  EXPECT_FALSE(truth(qv_core_GeoPoly__contains, Obj(poly({Int(1), S("a")})), {G(0, 0)}));
  // A single vertex encloses nothing, not even its own position.
  EXPECT_FALSE(truth(qv_core_GeoPoly__contains, Obj(poly({G(1, 1)})), {G(1, 1)}));
  // The list of points was never set here, which has to act like an empty list.
  qv_object_t *no_points = keep(qv_object__create(P.type(P.t_GeoPoly)));
  EXPECT_FALSE(truth(qv_core_GeoPoly__contains, Obj(no_points), {G(0, 0)}));
}

TEST_F(GeoNatives, PolygonBounds) {
  // The corners are taken per coordinate and need not be vertices: the south-west one joins
  // latitude -2 of one point with longitude -3 of another. The int is skipped.
  qv_object_t *p = poly({G(5, -3), Int(9), G(-2, 7), G(1, 1)});
  Val sw = vm.call(qv_core_GeoPoly__sw, Obj(p), {});
  Val ne = vm.call(qv_core_GeoPoly__ne, Obj(p), {});
  double lat, lng;
  qv_core_geohash__decode(sw.v, &lat, &lng);
  EXPECT_NEAR(lat, -2, 1e-7);
  EXPECT_NEAR(lng, -3, 1e-7);
  qv_core_geohash__decode(ne.v, &lat, &lng);
  EXPECT_NEAR(lat, 5, 1e-7);
  EXPECT_NEAR(lng, 7, 1e-7);
  qv_object_t *empty = poly({});
  // With no points the corners come out inverted, south-west at the highest hash and north-east at
  // the lowest, so they cannot be mistaken for the bounds of a real place.
  EXPECT_EQ(vm.call(qv_core_GeoPoly__sw, Obj(empty), {}).v, 0xffffffffffffffffull);
  EXPECT_EQ(vm.call(qv_core_GeoPoly__ne, Obj(empty), {}).v, 0u);
}

}  // namespace
