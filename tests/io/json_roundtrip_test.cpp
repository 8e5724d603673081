// What the JSON writer (qv_buffer__add_as_json) emits is read back: every
// value tag, Strings with every escape the writer uses, containers and
// plain objects.
#include <cfloat>
#include <climits>

#include "qv/geohash.h"
#include "qv/morton.h"
#include "tests/io/json_fixture.h"

using namespace json_test;

namespace {

// A payload with its tag, the form in which values are written and read. For QV_OBJECT, v is the
// object's address cast to an integer.
struct Value {
  uint64_t v;
  uint32_t tag;
};

// Writes, reads back, and checks the value read and its own JSON text.
void expect_round_trip(Machine &M, Value in, Value want) {
  const std::string text = to_json(in.v, in.tag, &M.w.p);
  // Taken before parsing and compared after the inner block, whose end destroys the Parsed.
  // Comparing inside the block would count the value that it still holds.
  const int64_t before = M.live();
  {
    Parsed p(M.m, text);
    // A fatal check returns from this helper only; the calling test goes on with its next value.
    ASSERT_TRUE(p.ok) << text << " " << p.report;
    EXPECT_EQ(p.tag, want.tag) << text;
    EXPECT_EQ(p.value, want.v) << text;
  }
  EXPECT_EQ(M.live(), before) << text;
}

// For values that must come back with the same bits and tag; the longer form is for those that
// change on the way, such as the infinities.
void expect_round_trip(Machine &M, Value in) { expect_round_trip(M, in, in); }

// For objects: the value read back writes the same text.
void expect_same_text(Machine &M, Value in) {
  // Reading builds a new object at another address, so payloads cannot be compared and the two
  // texts stand in for them.
  const std::string text = to_json(in.v, in.tag, &M.w.p);
  Parsed p(M.m, text);
  ASSERT_TRUE(p.ok) << text << " " << p.report;
  EXPECT_EQ(p.json(), text);
}

TEST(JsonRoundTrip, Scalars) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  expect_round_trip(M, {0, QV_NULL});
  expect_round_trip(M, {1, QV_BOOL});
  expect_round_trip(M, {0, QV_BOOL});
  // The casts give the list one element type, which a braced list in a range-for needs. INT64_MIN
  // goes through uint64_t unchanged as a bit pattern.
  for (int64_t i : {(int64_t)0, (int64_t)1, (int64_t)-1, (int64_t)1234567890123, INT64_MAX, INT64_MIN})
    expect_round_trip(M, {(uint64_t)i, QV_INT});
}

TEST(JsonRoundTrip, FloatsComeBackBitForBit) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The list mixes edges (largest, smallest normal, smallest subnormal, both zeros) with values
  // that need many digits: 0.1 + 0.2 must be written as 0.30000000000000004, or it would come back
  // as a different double.
  for (double x : {0.0, -0.0, 1.5, -2.25, 1e-5, 123456.789, 1e20, -3.14159265358979, 2.5e-12, 6.02214076e23, 1e300,
                   DBL_MAX, -DBL_MAX, DBL_MIN, 5e-324, 1.0157e-9, 123456789012.75, 0.1 + 0.2})
    expect_round_trip(M, {f64(x), QV_FLOAT});
  // Works because payloads are compared as integers; a NaN is never equal to itself as a double.
  expect_round_trip(M, {0x7ff8000000000000ull, QV_FLOAT});
  // infinities come back as the largest finite magnitudes
  expect_round_trip(M, {f64(INFINITY), QV_FLOAT}, {f64(DBL_MAX), QV_FLOAT});
  // This holds for the tagged form the writer uses for infinities. A bare number that overflows,
  // such as -1e400, is read as a real infinity.
  expect_round_trip(M, {f64(-INFINITY), QV_FLOAT}, {f64(-DBL_MAX), QV_FLOAT});
}

TEST(JsonRoundTrip, NodeReferences) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // Counts through the node tags, so it relies on their values being consecutive from QV_NODE to
  // QV_NODE_GEO.
  for (uint32_t tag = QV_NODE; tag <= QV_NODE_GEO; tag++)
    for (uint64_t v : {(uint64_t)0, (uint64_t)0x1005, (uint64_t)0x0123456789abcdefull, UINT64_MAX})
      expect_round_trip(M, {v, tag});
}

TEST(JsonRoundTrip, TimesAndDurations) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The reader rebuilds the count as seconds times 1000000 plus the microseconds. The int64 edges
  // check that neither the product nor the sum is refused for a value that itself fits.
  for (uint32_t tag : {(uint32_t)QV_TIME, (uint32_t)QV_DURATION})
    for (int64_t v : {(int64_t)0, (int64_t)1000002, (int64_t)-1500000, (int64_t)-1, (int64_t)1700000000123456,
                      INT64_MAX, INT64_MIN})
      expect_round_trip(M, {(uint64_t)v, tag});
}

TEST(JsonRoundTrip, GeoPoints) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  for (auto ll : {std::make_pair(48.85, 2.35), std::make_pair(-33.9, 151.2), std::make_pair(0.0, 0.0),
                  std::make_pair(85.0, 179.9), std::make_pair(-85.0, -180.0)}) {
    // Encoding loses precision, so the code is the reference and not the coordinates: the latitude
    // and longitude written for a code must encode to that same code again.
    const uint64_t code = qv_core_geohash__encode(ll.first, ll.second);
    expect_round_trip(M, {code, QV_GEO});
  }
}

TEST(JsonRoundTrip, EnumValues) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const uint32_t color = M.w.type("project.Color");
  // An enum payload holds the value's index in the upper 32 bits and the type id in the lower 32;
  // << binds tighter than |, so no parentheses are needed.
  for (uint64_t i = 0; i < 3; i++) expect_round_trip(M, {i << 32 | color, QV_ENUM});
  expect_round_trip(M, {(uint64_t)177 << 32 | qv_core_TimeZone, QV_ENUM});
  expect_round_trip(M, {(uint64_t)4 << 32 | qv_core_ErrorCode, QV_ENUM});
}

TEST(JsonRoundTrip, Tuples) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  struct Case {
    uint32_t tag, lanes, width;
  } layouts[] = {{QV_TI2D, 2, 32}, {QV_TI3D, 3, 21}, {QV_TI4D, 4, 16}, {QV_TI5D, 5, 12}, {QV_TI6D, 6, 10},
                 {QV_TI10D, 10, 6}, {QV_TF2D, 2, 32}, {QV_TF3D, 3, 21}, {QV_TF4D, 4, 16}};
  for (const Case &c : layouts) {
    // Relies on the float tuple tags being numbered after all the integer ones.
    const bool is_float = c.tag >= QV_TF2D;
    // lanes with the extremes and a few values between
    uint64_t lanes[10];
    for (uint32_t k = 0; k < c.lanes; k++) {
      // Integer lanes are stored with an offset of half their range so that they are unsigned.
      // With 6 bits top is 32: stored 0 means -32, 63 means 31 and 32 means 0.
      const uint64_t top = 1ull << (c.width - 1);
      if (!is_float) {
        // As lane values these are the lowest, the highest, 0, 1 and -3. A two-lane tuple gets
        // only the two extremes.
        const uint64_t picks[] = {0, (1ull << c.width) - 1, top, top + 1, top - 3};
        lanes[k] = picks[k % 5];
      } else {
        const float picks[] = {1.5f, -2.25f, 0.0f, 100.0f, -0.5f};
        uint32_t bits;
        memcpy(&bits, &picks[k % 5], 4);
        // Takes the upper bits of the float's pattern, adds top and keeps the lane's width. With
        // 16 bits, 1.5f is 0x3FC0 + 0x8000 = 0xBFC0, and -2.25f is 0xC010 + 0x8000 = 0x14010, cut
        // to 0x4010. For 32 bits, 0 - 1 gives a mask of all ones; the carry is then dropped by the
        // uint32_t casts below.
        lanes[k] = (((uint64_t)bits >> (32 - c.width)) + top) & ((c.width == 32 ? 0 : (1ull << c.width)) - 1);
      }
    }
    const uint64_t code = c.lanes == 2 && c.width == 32 ? qv_morton__join2((uint32_t)lanes[0], (uint32_t)lanes[1])
                                                        : qv_morton__interleave64(lanes, c.lanes, c.width);
    expect_round_trip(M, {code, c.tag});
  }
}

TEST(JsonRoundTrip, Strings) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  std::string every_ascii;
  for (int c = 1; c < 128; c++) every_ascii += (char)c;
  // Bytes 0x80 to 0xFF in a row are no UTF-8: each is read back as U+FFFD.
  std::string every_byte = every_ascii, every_byte_read = every_ascii;
  for (int c = 128; c < 256; c++) {
    // No pair forms by accident: a lead byte such as 0xC3 is followed by 0xC4, which is no
    // continuation byte. So 128 bytes go in and 128 replacement characters of three bytes each
    // come out.
    every_byte += (char)c;
    every_byte_read += "\xef\xbf\xbd";
  }
  const struct {
    std::string text, read;
  } texts[] = {
      {"", ""},
      {"plain", "plain"},
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {"\b\f\n\r\t\a\v\x1b\x7f", "\b\f\n\r\t\a\v\x1b\x7f"},
      {std::string("nul \0 inside", 12), std::string("nul \0 inside", 12)},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {every_ascii, every_ascii},
      {every_byte, every_byte_read},
  };
  for (const auto &t : texts) {
    qv_object_t *str = qv_core_string__create_from(t.text.data(), t.text.size());
    const std::string text = to_json((uint64_t)str, QV_OBJECT, &M.w.p);
    Parsed p(M.m, text);
    ASSERT_TRUE(p.ok) << text << " " << p.report;
    EXPECT_EQ(p.str(), t.read) << text;
    qv_object__un_mark(str, M.m);
  }
  // a char is written as a one-character string and read as a String
  for (uint8_t c : {(uint8_t)'x', (uint8_t)'"', (uint8_t)'\\', (uint8_t)0x01}) {
    // JSON text has no form for a lone char; only a field declared as char turns the String back
    // into one.
    Parsed p(M.m, to_json(c, QV_CHAR, &M.w.p));
    EXPECT_EQ(p.str(), std::string(1, (char)c));
  }
}

// A Point with every field set.
qv_object_t *full_point(Machine &M) {
  const qv_program_type_t *t = &M.w.p.types.data[M.w.type("project.Point")];
  qv_object_t *o = qv_object__create(t);
  // Fields are found by symbol id, so each name used here must be a symbol of the program as well
  // as a field of Point.
  auto set = [&](const char *name, uint64_t v, uint32_t tag) {
    uint32_t field = 0;
    EXPECT_TRUE(qv_program__resolve_field(t, M.w.symbol(name), &field)) << name;
    EXPECT_TRUE(qv_object__set_at(o, field, v, (qv_type_t)tag, M.m)) << name;
  };
  set("x", f64(-1.25), QV_FLOAT);
  set("y", (uint64_t)-42, QV_INT);
  set("c", '"', QV_CHAR);
  // The quote and the newline force the writer to escape inside an object's member too.
  qv_object_t *name = qv_core_string__create_from("na\"me\n", 6);
  set("name", (uint64_t)name, QV_OBJECT);
  // The field keeps a reference of its own, so the one from creation is given up here; otherwise
  // the String would outlive the Point.
  qv_object__un_mark(name, M.m);
  set("color", (uint64_t)1 << 32 | M.w.type("project.Color"), QV_ENUM);
  set("extra", (uint64_t)0x2001, QV_NODE_LIST);
  set("at", (uint64_t)-1500000, QV_TIME);
  set("span", 2000005, QV_DURATION);
  set("where", qv_core_geohash__encode(10.5, -20.25), QV_GEO);
  qv_object_t *items = qv_core_array__create_with_capacity(0);
  qv_core_array__add_slot(items, 7, QV_INT, M.m);
  // A symbol String belongs to the program, so there is no creation reference to drop afterwards.
  qv_core_array__add_slot(items, (uint64_t)&qv_program__get_symbol(&M.w.p, M.w.symbol("red"))->header, QV_OBJECT,
                          M.m);
  qv_core_array__add_slot(items, 0, QV_NULL, M.m);
  set("items", (uint64_t)items, QV_OBJECT);
  qv_object__un_mark(items, M.m);
  // The caller receives the creation reference and has to release it.
  return o;
}

TEST(JsonRoundTrip, PlainObjects) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const int64_t before = M.live();
  {
    qv_object_t *point = full_point(M);
    expect_same_text(M, {(uint64_t)point, QV_OBJECT});
    Parsed p(M.m, to_json((uint64_t)point, QV_OBJECT, &M.w.p));
    ASSERT_TRUE(p.ok);
    // The field types bring back what the text alone loses: the one-character string is a char
    // again.
    EXPECT_EQ(p.field("c"), std::make_pair((uint64_t)'"', (uint32_t)QV_CHAR));
    EXPECT_EQ(p.field("extra"), std::make_pair((uint64_t)0x2001, (uint32_t)QV_NODE_LIST));
    // a Holder around it, with a node
    const qv_program_type_t *h = &M.w.p.types.data[M.w.type("project.Holder")];
    qv_object_t *holder = qv_object__create(h);
    uint32_t field = 0;
    ASSERT_TRUE(qv_program__resolve_field(h, M.w.symbol("p"), &field));
    // The holder now shares the point, so both releases at the end are needed, one for each
    // creation reference.
    ASSERT_TRUE(qv_object__set_at(holder, field, (uint64_t)point, QV_OBJECT, M.m));
    ASSERT_TRUE(qv_program__resolve_field(h, M.w.symbol("n"), &field));
    ASSERT_TRUE(qv_object__set_at(holder, field, 0xabc001, QV_NODE, M.m));
    expect_same_text(M, {(uint64_t)holder, QV_OBJECT});
    qv_object__un_mark(holder, M.m);
    qv_object__un_mark(point, M.m);
  }
  EXPECT_EQ(M.live(), before);
}

TEST(JsonRoundTrip, CoreTuplesAndShapes) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const qv_program_type_t *t = &M.w.p.types.data[qv_core_Tuple];
  qv_object_t *tuple = qv_object__create(t);
  uint32_t field = 0;
  ASSERT_TRUE(qv_program__resolve_field(t, M.w.symbol("x"), &field));
  ASSERT_TRUE(qv_object__set_at(tuple, field, 5, QV_INT, M.m));
  ASSERT_TRUE(qv_program__resolve_field(t, M.w.symbol("y"), &field));
  // The same type takes an int in one field and a duration in the next, so the tag has to come
  // from the text and not from the field.
  ASSERT_TRUE(qv_object__set_at(tuple, field, 1000000, QV_DURATION, M.m));
  expect_same_text(M, {(uint64_t)tuple, QV_OBJECT});
  qv_object__un_mark(tuple, M.m);
  Parsed circle(M.m, "{\"_type\":\"core.GeoCircle\",\"center\":{\"_type\":\"core.geo\",\"lat\":1,\"lng\":2},\"radius\":3}");
  ASSERT_TRUE(circle.ok) << circle.report;
  // Compares the text of the first read with that of a second one, so the short input forms 1, 2
  // and 3 need not survive. The circle is borrowed and has to stay in scope during the call.
  expect_same_text(M, {circle.value, circle.tag});
}

TEST(JsonRoundTrip, ArraysAndMaps) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const int64_t before = M.live();
  {
    qv_object_t *map = qv_core_map__create();
    qv_object_t *key = qv_core_string__create_from("k\"ey", 4);
    ASSERT_TRUE(qv_core_Map__set_internal(map, (uint64_t)key, QV_OBJECT, 5, QV_INT, M.m));
    qv_object__un_mark(key, M.m);
    qv_object_t *array = qv_core_array__create_with_capacity(0);
    qv_core_array__add_slot(array, (uint64_t)map, QV_OBJECT, M.m);
    qv_core_array__add_slot(array, 0x3002, QV_NODE_INDEX, M.m);
    qv_core_array__add_slot(array, f64(0.5), QV_FLOAT, M.m);
    qv_object_t *inner = qv_core_array__create_with_capacity(0);
    qv_core_array__add_slot(array, (uint64_t)inner, QV_OBJECT, M.m);
    // The inner Array is now reached from both the outer Array and the Map. It is written twice
    // and read back as two objects, which leaves the text the same.
    ASSERT_TRUE(qv_core_Map__set_internal(map, 12, QV_INT, (uint64_t)inner, QV_OBJECT, M.m));
    expect_same_text(M, {(uint64_t)array, QV_OBJECT});
    // an int key is written as text and comes back as a String key
    Parsed p(M.m, to_json((uint64_t)map, QV_OBJECT, &M.w.p));
    ASSERT_NE(p.map(), nullptr);
    // The entry is looked up by the text "12", although the Map was filled with the int 12.
    EXPECT_EQ(p.entry("12").second, (uint32_t)QV_OBJECT);
    qv_object__un_mark(inner, M.m);
    qv_object__un_mark(map, M.m);
    qv_object__un_mark(array, M.m);
  }
  EXPECT_EQ(M.live(), before);
}

TEST(JsonRoundTrip, FunctionsAreNotReadBack) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  uint32_t main_fn = qv_program__resolve_uri(&M.w.p, "main", 4);
  ASSERT_NE(main_fn, 0u);
  const std::string text = to_json(main_fn, QV_FUNCTION, &M.w.p);
  // Shows that the writer did emit a function form, so the failure below comes from the reader
  // refusing that type and not from empty text.
  EXPECT_NE(text.find("core.function"), std::string::npos);
  Parsed p(M.m, text);
  EXPECT_FALSE(p.ok);
}

}  // namespace
