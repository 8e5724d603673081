// Typed decoding of the JSON reader: the special forms of the core types,
// enum values, plain objects with field alignment, the conversion of Maps
// whose "_type" came later, native data, and the types it refuses.
#include <cfloat>

#include "cli/globals.h"
#include "qv/codec.h"
#include "qv/geohash.h"
#include "qv/morton.h"
#include "tests/io/json_fixture.h"
#include "tests/support/civil.h"

using namespace json_test;
using qv_test::utc_seconds;

namespace {

// One input with the exact result expected. Refused rows expect QV_NULL with 0, so a value that
// was half decoded before the error must not show through.
struct TypedCase {
  std::string text;
  bool ok;
  uint32_t tag;
  uint64_t value;
};

uint64_t enum_of(const char *qname, uint32_t index) {
  // Builds the payload of an enum value: index 2 of a type with id 9 is 0x0000000200000009. The
  // cast comes before the shift because shifting a 32-bit index by 32 is undefined.
  return (uint64_t)index << 32 | World::get().type(qname);
}

void run(Machine &M, const std::vector<TypedCase> &cases) {
  for (const TypedCase &c : cases) {
    // Counted anew for each row, so that a leak is reported with the text that caused it. Refused
    // rows are measured as well: Strings, Arrays or objects built before the error must have been
    // released.
    const int64_t before = M.live();
    {
      Parsed p(M.m, c.text);
      EXPECT_EQ(p.ok, c.ok) << c.text << " " << p.report;
      EXPECT_EQ(p.tag, c.tag) << c.text;
      // Compares raw bits, so the same check serves ints, doubles (NaN included), enum values and
      // packed tuples.
      EXPECT_EQ(p.value, c.value) << c.text;
    }
    EXPECT_EQ(M.live(), before) << c.text;
  }
}

TypedCase Ok(const std::string &t, uint32_t tag, uint64_t v) { return {t, true, tag, v}; }
TypedCase No(const std::string &t) { return {t, false, QV_NULL, 0}; }

TEST(JsonTyped, Durations) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The strictest of the number forms: "s" and "us" must both be there, once each, in either
  // order, with no other member and no trailing comma. Each is cut toward zero before they are
  // joined, so 1.9 s and 0.9 us give 1 * 1000000 + 0. Seconds whose product with 1000000 leaves
  // int64 are refused.
  run(M, {
             Ok("{\"_type\":\"core.duration\",\"us\":5,\"s\":2}", QV_DURATION, 2000005),
             Ok("{\"_type\":\"core.duration\",\"s\":2,\"us\":5}", QV_DURATION, 2000005),
             Ok("{ \"_type\" : \"core.duration\" , /* c */ \"s\" : -1 , \"us\" : -500000 }", QV_DURATION,
                (uint64_t)-1500000),
             Ok("{\"_type\":\"core.duration\",\"s\":1.9,\"us\":0.9}", QV_DURATION, 1000000),
             No("{\"_type\":\"core.duration\",\"s\":2}"),
             No("{\"_type\":\"core.duration\",\"s\":2,\"s\":3}"),
             No("{\"_type\":\"core.duration\",\"s\":2,\"us\":5,}"),
             No("{\"_type\":\"core.duration\",\"s\":2,\"us\":5,\"x\":1}"),
             No("{\"_type\":\"core.duration\",\"s\":\"2\",\"us\":5}"),
             No("{\"_type\":\"core.duration\",\"s\":9223372036854775807,\"us\":0}"),
             No("{\"_type\":\"core.duration\",\"s\":1e300,\"us\":0}"),
             No("{\"_type\":\"core.duration\" \"s\":2,\"us\":5}"),
         });
}

TEST(JsonTyped, NonFiniteFloats) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // "v" takes just three words, spelled exactly so; "inf" and even an ordinary number are refused,
  // since finite floats are written bare. The infinities become the largest finite doubles, while
  // NaN keeps its quiet bit pattern.
  run(M, {
             Ok("{\"_type\":\"core.float\",\"v\":\"NaN\"}", QV_FLOAT, 0x7ff8000000000000ull),
             Ok("{\"_type\":\"core.float\",\"v\":\"Infinity\"}", QV_FLOAT, f64(DBL_MAX)),
             Ok("{\"_type\":\"core.float\",\"v\":\"-Infinity\"}", QV_FLOAT, f64(-DBL_MAX)),
             No("{\"_type\":\"core.float\",\"v\":\"inf\"}"),
             No("{\"_type\":\"core.float\",\"v\":1.5}"),
             No("{\"_type\":\"core.float\",\"v\":\"NaN\",\"w\":1}"),
             No("{\"_type\":\"core.float\"}"),
         });
}

TEST(JsonTyped, NodeReferences) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // "ref" is the 64-bit value as bytes with the lowest first: 00 10 00 00 00 00 00 ff is
  // 0xff00000000001000. The members "block" and "off" are refused here, where "_type" leads; they
  // are accepted only when a Map is converted through a later "_type".
  run(M, {
             Ok("{\"_type\":\"core.node\",\"ref\":\"0100000000000000\"}", QV_NODE, 1),
             Ok("{\"_type\":\"core.nodeTime\",\"ref\":\"00100000000000ff\"}", QV_NODE_TIME, 0xff00000000001000ull),
             Ok("{\"_type\":\"core.nodeIndex\",\"ref\":\"0300000000000000\"}", QV_NODE_INDEX, 3),
             Ok("{ \"_type\" : \"core.nodeList\" , // c\n \"ref\" : \"0200000000000000\" }", QV_NODE_LIST, 2),
             Ok("{\"_type\":\"core.nodeGeo\",\"ref\":\"0400000000000000\"}", QV_NODE_GEO, 4),
             No("{\"_type\":\"core.node\",\"ref\":\"0100000000000000\",\"x\":1}"),
             No("{\"_type\":\"core.node\",\"ref\":\"01\"}"),
             No("{\"_type\":\"core.node\",\"ref\":1}"),
             No("{\"_type\":\"core.node\"}"),
             No("{\"_type\":\"core.node\",\"block\":1,\"off\":2}"),
         });
}

TEST(JsonTyped, GeoPoints) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // Both coordinates are required in either order, and an int is as good as a float. The expected
  // value is the code of the same pair, so the test does not depend on the layout of the code.
  run(M, {
             Ok("{\"_type\":\"core.geo\",\"lat\":48.85,\"lng\":2.35}", QV_GEO, qv_core_geohash__encode(48.85, 2.35)),
             Ok("{\"_type\":\"core.geo\",\"lng\":2,\"lat\":-1}", QV_GEO, qv_core_geohash__encode(-1.0, 2.0)),
             No("{\"_type\":\"core.geo\",\"lat\":1}"),
             No("{\"_type\":\"core.geo\",\"lat\":1,\"lng\":null}"),
         });
}

TEST(JsonTyped, Times) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const std::string utc = "{\"_type\":\"core.TimeZone\",\"field\":\"UTC\"}";
  // Looser than durations: a trailing comma and unknown members, even nested ones, are let
  // through, but "epoch" and "us" stay required. A "tz" is checked although the epoch already
  // fixes the instant: it must be a value of core.TimeZone, not a String or a value of another
  // enum. Negative parts add up: -1 s and -500000 us are -1500000.
  run(M, {
             Ok("{\"_type\":\"core.time\",\"epoch\":1,\"us\":2}", QV_TIME, 1000002),
             Ok("{\"_type\":\"core.time\",\"us\":2,\"epoch\":1,}", QV_TIME, 1000002),
             Ok("{\"_type\":\"core.time\",\"epoch\":-1,\"us\":-500000}", QV_TIME, (uint64_t)-1500000),
             Ok("{\"_type\":\"core.time\",\"epoch\":1.9,\"us\":0}", QV_TIME, 1000000),
             Ok("{\"_type\":\"core.time\",\"epoch\":1,\"note\":[1,{\"a\":\"b\"}],\"us\":2}", QV_TIME, 1000002),
             Ok("{\"_type\":\"core.time\",\"epoch\":1,\"us\":0,\"tz\":" + utc + "}", QV_TIME, 1000000),
             No("{\"_type\":\"core.time\",\"epoch\":1,\"us\":0,\"tz\":\"UTC\"}"),
             No("{\"_type\":\"core.time\",\"epoch\":1,\"us\":0,\"tz\":{\"_type\":\"project.Color\",\"field\":\"red\"}}"),
             No("{\"_type\":\"core.time\",\"epoch\":1}"),
             No("{\"_type\":\"core.time\"}"),
             No("{\"_type\":\"core.time\",}"),
             No("{\"_type\":\"core.time\",\"epoch\":\"1\",\"us\":0}"),
             No("{\"_type\":\"core.time\",\"epoch\":1 \"us\":0}"),
             No("{\"_type\":\"core.time\",\"epoch\":9223372036854775807,\"us\":0}"),
             No("{\"_type\":\"core.time\",epoch:1,\"us\":0}"),
         });
}

// Zones are named by the enum's value, with an underscore. The form "Europe/Paris" given as a
// plain String is refused in the Dates test.
const char kParis[] = "{\"_type\":\"core.TimeZone\",\"field\":\"Europe_Paris\"}";

TEST(JsonTyped, IsoTimes) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const std::string paris = kParis;
  // An offset is subtracted to get UTC: midnight at +01:00 is 23:00 the day before. Digits after
  // the sixth are cut, so .123456789 gives 123456 us. 02:30 on 2024-03-31 does not exist in Paris,
  // where clocks jump from 02:00 to 03:00; the expected instant is 02:30 less the summer offset of
  // two hours, plus one second. Text with neither offset nor zone is refused.
  run(M, {
             // the text's offset names the instant
             Ok("{\"_type\":\"core.time\",\"iso\":\"2020-01-01T00:00:00+01:00\"}", QV_TIME,
                (uint64_t)(utc_seconds(2019, 12, 31, 23) * 1000000)),
             Ok("{\"_type\":\"core.time\",\"iso\":\"2020-01-01T00:00:00.25-02\"}", QV_TIME,
                (uint64_t)(utc_seconds(2020, 1, 1, 2) * 1000000 + 250000)),
             Ok("{\"_type\":\"core.time\",\"iso\":\"2020-01-01T00:00:00.5+00:00\"}", QV_TIME,
                (uint64_t)(utc_seconds(2020, 1, 1) * 1000000 + 500000)),
             Ok("{\"_type\":\"core.time\",\"iso\":\"2020-01-01T00:00:00.123456789+00:00\"}", QV_TIME,
                (uint64_t)(utc_seconds(2020, 1, 1) * 1000000 + 123456)),
             // "Z" is UTC, with or without a zone
             Ok("{\"_type\":\"core.time\",\"iso\":\"2020-01-01T00:00:00Z\"}", QV_TIME,
                (uint64_t)(utc_seconds(2020, 1, 1) * 1000000)),
             Ok("{\"_type\":\"core.time\",\"iso\":\"2020-01-01T10:00:00.25Z\",\"tz\":" + paris + "}", QV_TIME,
                (uint64_t)(utc_seconds(2020, 1, 1, 10) * 1000000 + 250000)),
             // without one, the wall clock in "tz", which may come first
             Ok("{\"_type\":\"core.time\",\"iso\":\"2020-01-01T00:00:00\",\"tz\":" + paris + "}", QV_TIME,
                (uint64_t)(utc_seconds(2019, 12, 31, 23) * 1000000)),
             Ok("{\"_type\":\"core.time\",\"tz\":" + paris + ",\"iso\":\"2020-07-01\",}", QV_TIME,
                (uint64_t)(utc_seconds(2020, 6, 30, 22) * 1000000)),
             // "epoch" and "us" give way to "iso"; other members are dropped
             Ok("{\"_type\":\"core.time\",\"epoch\":5,\"iso\":\"1970-01-01T00:00:01+00:00\",\"us\":7,\"x\":[1]}",
                QV_TIME, 1000000),
             // a wall clock that the zone skips is not an error here
             Ok("{\"_type\":\"core.time\",\"iso\":\"2024-03-31T02:30:00\",\"tz\":" + paris + "}", QV_TIME,
                (uint64_t)((utc_seconds(2024, 3, 31, 0, 30) + 1) * 1000000)),
             No("{\"_type\":\"core.time\",\"iso\":\"2020-01-01\"}"),
             No("{\"_type\":\"core.time\",\"iso\":\"2020-01\",\"tz\":" + paris + "}"),
             No("{\"_type\":\"core.time\",\"iso\":20200101,\"tz\":" + paris + "}"),
             No("{\"_type\":\"core.time\",\"iso\":\"2020-01-01T00:00:00+01:00\",\"tz\":1}"),
         });
}

TEST(JsonTyped, Dates) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const std::string paris = kParis;
  // what the writer emits reads back the same
  const char *written[] = {
      "{\"_type\":\"core.Date\",\"iso\":\"2024-07-01T12:00:00.000000+02:00\",\"tz\":{\"_type\":\"core.TimeZone\","
      "\"field\":\"Europe_Paris\"}}",
      "{\"_type\":\"core.Date\",\"iso\":\"2024-01-01T12:00:00.000250-05:00\",\"tz\":{\"_type\":\"core.TimeZone\","
      "\"field\":\"America_New_York\"}}",
      "{\"_type\":\"core.Date\",\"iso\":\"2024-10-27T01:30:00Z\",\"tz\":{\"_type\":\"core.TimeZone\",\"field\":"
      "\"Europe_London\"}}",
      "{\"_type\":\"core.Date\",\"iso\":\"1969-12-31T23:59:59.999999+00:00\",\"tz\":{\"_type\":\"core.TimeZone\","
      "\"field\":\"UTC\"}}",
  };
  // The London row falls in the hour that occurs twice when summer time ends. Its "Z" picks the
  // later 01:30, the one at offset zero, which the wall clock alone could not.
  for (const char *text : written) {
    const int64_t before = M.live();
    {
      Parsed p(M.m, text);
      ASSERT_TRUE(p.ok) << text << " " << p.report;
      EXPECT_EQ(p.tag, (uint32_t)QV_OBJECT);
      EXPECT_EQ(p.obj()->type, qv_core_Date);
      // The whole text is compared, so the offset, the six-digit fraction and the zone must all be
      // restored, not just the instant.
      EXPECT_EQ(p.json(), text);
    }
    EXPECT_EQ(M.live(), before) << text;
  }
  {
    // an offset that is not the zone's: the instant it names, shown in the zone
    Parsed p(M.m, "{\"_type\":\"core.Date\",\"iso\":\"2024-07-01T12:00:00+05:00\",\"tz\":" + paris + "}");
    ASSERT_TRUE(p.ok) << p.report;
    const qv_core_date_t *d = (const qv_core_date_t *)(const void *)p.obj();
    // 12:00 at +05:00 is 07:00 UTC, which Paris shows as 09:00 in July. The wall clock in the text
    // is therefore not the one kept in the fields.
    EXPECT_EQ(d->utc, utc_seconds(2024, 7, 1, 7) * 1000000);
    EXPECT_EQ(d->fields.hour, 9);
    EXPECT_EQ(d->zone, 506u);
  }
  {
    // "Z" is UTC whatever the zone: the instant it names, shown in the zone
    Parsed p(M.m, "{\"_type\":\"core.Date\",\"iso\":\"2024-07-01T12:00:00.5Z\",\"tz\":" + paris + "}");
    ASSERT_TRUE(p.ok) << p.report;
    const qv_core_date_t *d = (const qv_core_date_t *)(const void *)p.obj();
    // utc counts microseconds in all, the half second included, whereas fields.us holds only the
    // part below one second.
    EXPECT_EQ(d->utc, utc_seconds(2024, 7, 1, 12) * 1000000 + 500000);
    EXPECT_EQ(d->fields.hour, 14);
    EXPECT_EQ(d->fields.us, 500000);
  }
  {
    // no zone: the process zone
    Parsed p(M.m, "{\"_type\":\"core.Date\",\"iso\":\"2024-07-01T12:00:00\",\"other\":{}}");
    ASSERT_TRUE(p.ok) << p.report;
    const qv_core_date_t *d = (const qv_core_date_t *)(const void *)p.obj();
    // Unlike core.time, a Date with neither offset nor zone is accepted. Its instant depends on
    // the setting of the process, so only the zone and the wall clock are checked.
    EXPECT_EQ(d->zone, (uint32_t)qv_global_tz);
    EXPECT_EQ(d->fields.hour, 12);
  }
  // failures leave nothing behind; a skipped wall clock is "illegal date"
  const std::string fails[] = {
      "{\"_type\":\"core.Date\",\"iso\":\"2024-03-31T02:30:00\",\"tz\":" + paris + "}",
      "{\"_type\":\"core.Date\",\"tz\":" + paris + "}",
      "{\"_type\":\"core.Date\",\"iso\":\"yesterday\"}",
      "{\"_type\":\"core.Date\",\"iso\":\"2024-07-01\",\"tz\":\"Europe/Paris\"}",
      "{\"iso\":\"2020-01-01T00:00:00\",\"_type\":\"core.Date\"}",
  };
  for (const std::string &text : fails) {
    // The first row leaves an error on the Machine; without clearing it, the next rows would fail
    // the check for error code 0.
    M.clear_error();
    const int64_t before = M.live();
    {
      Parsed p(M.m, text);
      EXPECT_FALSE(p.ok) << text;
    }
    EXPECT_EQ(M.live(), before) << text;
    // Rows are references into the array, so comparing addresses picks out the first one, the only
    // failure that raises an error on the Machine. The others are plain parse failures, among them
    // a Date whose "_type" is not the first member.
    if (&text == &fails[0]) {
      EXPECT_EQ(M.m->error_code, (uint32_t)QV_ERROR_WRONG_PARAMS);
      EXPECT_EQ(M.error_text(), "illegal date");
    } else {
      EXPECT_EQ(M.m->error_code, 0u) << text;
    }
  }
}

TEST(JsonTyped, EnumValues) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The payload carries the value's index in its enum, so the name is looked up among that type's
  // own values: red is 0 and blue is 2. "field" must be a String and the only member besides
  // "_type".
  run(M, {
             Ok("{\"_type\":\"project.Color\",\"field\":\"red\"}", QV_ENUM, enum_of("project.Color", 0)),
             Ok("{\"_type\":\"project.Color\",\"field\":\"blue\"}", QV_ENUM, enum_of("project.Color", 2)),
             Ok("{\"_type\":\"core.TimeZone\",\"field\":\"UTC\"}", QV_ENUM, enum_of("core.TimeZone", 177)),
             No("{\"_type\":\"project.Color\",\"field\":\"purple\"}"),
             No("{\"_type\":\"project.Color\",\"field\":\"Point\"}"),  // a symbol, but no value of the enum
             No("{\"_type\":\"project.Color\",\"field\":0}"),
             No("{\"_type\":\"project.Color\",\"field\":\"red\",\"x\":1}"),
             No("{\"_type\":\"project.Color\"}"),
         });
}

TEST(JsonTyped, Tuples) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // Lanes are stored with half their range added, 2^20 for 21 bits: -5 becomes 1048571, 0 becomes
  // 1048576 and 7 becomes 1048583. They are listed in lane order, although the text names x2
  // first.
  const uint64_t ti3[3] = {(uint64_t)(-5 + (1 << 20)), (uint64_t)(0 + (1 << 20)), (uint64_t)(7 + (1 << 20))};
  // With 6 bits the offset is 32, so -32 is stored as 0 and 31 as 63. The row below that starts
  // with -33 is refused for being one under the range.
  const uint64_t ti10[10] = {0, 63, 32, 33, 34, 35, 36, 37, 38, 39};  // lanes of -32, 31, 0..7
  // Each lane must be given once, with no lane beyond the type's count, and must be a number that
  // fits: 2147483648 is one too many for a signed 32-bit lane.
  run(M, {
             Ok("{\"_type\":\"core.ti2d\",\"x0\":-1,\"x1\":2}", QV_TI2D,
                qv_morton__join2((uint32_t)(-1 + (1ll << 31)), (uint32_t)(2 + (1ll << 31)))),
             Ok("{\"_type\":\"core.ti3d\",\"x2\":7,\"x0\":-5,\"x1\":0}", QV_TI3D, qv_morton__interleave64(ti3, 3, 21)),
             Ok("{\"_type\":\"core.ti10d\",\"x0\":-32,\"x1\":31,\"x2\":0,\"x3\":1,\"x4\":2,\"x5\":3,\"x6\":4,\"x7\":5,"
                "\"x8\":6,\"x9\":7}",
                QV_TI10D, qv_morton__interleave64(ti10, 10, 6)),
             No("{\"_type\":\"core.ti10d\",\"x0\":-33,\"x1\":31,\"x2\":0,\"x3\":1,\"x4\":2,\"x5\":3,\"x6\":4,\"x7\":5,"
                "\"x8\":6,\"x9\":7}"),
             No("{\"_type\":\"core.ti2d\",\"x0\":1}"),
             No("{\"_type\":\"core.ti2d\",\"x0\":1,\"x1\":2,\"x2\":3}"),
             No("{\"_type\":\"core.ti2d\",\"x0\":1,\"x0\":2}"),
             No("{\"_type\":\"core.ti2d\",\"x0\":2147483648,\"x1\":0}"),
             No("{\"_type\":\"core.tf4d\",\"x0\":70000,\"x1\":0,\"x2\":0,\"x3\":0}"),
             No("{\"_type\":\"core.tf2d\",\"x0\":null,\"x1\":0}"),
         });
  // float lanes: the read value gives the lane text back
  Parsed f(M.m, "{\"_type\":\"core.tf2d\",\"x0\":1.5,\"x1\":-2.25}");
  ASSERT_TRUE(f.ok) << f.report;
  EXPECT_EQ(f.tag, (uint32_t)QV_TF2D);
  // 1.5 and -2.25 are exact in binary, so the text can be compared letter for letter without
  // rounding getting in the way.
  EXPECT_EQ(f.json(), "{\"_type\":\"core.tf2d\",\"x0\":1.5,\"x1\":-2.25}");
  // The largest floats are written with their shortest digits, which read
  // as a double lie just above them: they read back all the same, while a
  // number that rounds past them does not.
  const char *largest = "{\"_type\":\"core.tf2d\",\"x0\":340282350000000000000000000000000000000.0,\"x1\":-3.4028235E38}";
  // The largest float is about 3.40282347e38, and doubles up to about 3.40282357e38 still round
  // down to it. 3.4028235E38 lies below that limit and 3.4028236E38 above it, which is why the
  // first is read and the second refused.
  Parsed big(M.m, largest);
  ASSERT_TRUE(big.ok) << big.report;
  // Both lanes come out in the long form, whatever notation the input used.
  EXPECT_EQ(big.json(), "{\"_type\":\"core.tf2d\",\"x0\":340282350000000000000000000000000000000.0,\"x1\":"
                        "-340282350000000000000000000000000000000.0}");
  Parsed past(M.m, "{\"_type\":\"core.tf2d\",\"x0\":3.4028236E38,\"x1\":0}");
  EXPECT_FALSE(past.ok);
}

TEST(JsonTyped, TypesThatAreNotRead) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // These names are known, yet a value cannot be built from them, so the whole parse fails rather
  // than falling back to a Map as it does for unknown names. The place of "_type" makes no
  // difference, and core.float is read only when "_type" comes first.
  run(M, {
             No("{\"_type\":\"core.int\",\"v\":1}"),
             No("{\"_type\":\"core.bool\"}"),
             No("{\"_type\":\"core.function\",\"name\":\"project::main\"}"),
             No("{\"_type\":\"core.any\"}"),
             No("{\"_type\":\"project.Shape\"}"),
             No("{\"a\":1,\"_type\":\"project.Shape\"}"),
             No("{\"a\":1,\"_type\":\"core.int\"}"),
             No("{\"v\":\"NaN\",\"_type\":\"core.float\"}"),
         });
}

TEST(JsonTyped, UnknownOrRemovedTypesReadAsMaps) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  {
    Parsed p(M.m, "{\"_type\":\"no.Such\",\"a\":1}");
    ASSERT_NE(p.map(), nullptr) << p.report;
    // The "_type" member stays in the Map as an ordinary entry, hence two entries and not one.
    EXPECT_EQ(p.map()->size, 2u);
    EXPECT_EQ(string_text(p.entry("_type").first), "no.Such");
    EXPECT_EQ(p.entry("a").first, 1u);
  }
  const char text[] = "{\"_type\":\"project.Gone\",\"a\":1}";
  {
    Parsed p(M.m, text);
    ASSERT_TRUE(p.ok);
    // The control case: as long as the type is present, the same text gives an object of that
    // type.
    EXPECT_EQ(p.obj()->type, M.w.type("project.Gone"));
  }
  qv_abi_type_t &entry = M.w.abi.types[M.w.p.types.data[M.w.type("project.Gone")].abi_index];
  // Changes the world that the Machine reads with, so it has to be undone below. The checks in
  // between are EXPECT and not ASSERT, because a fatal one would return before the flag is put
  // back.
  entry.is_removed = 1;
  {
    Parsed p(M.m, text);
    EXPECT_NE(p.map(), nullptr);
    // The same holds when "_type" comes later: the Map already built is kept instead of being
    // converted.
    Parsed q(M.m, "{\"a\":1,\"_type\":\"project.Gone\"}");
    EXPECT_NE(q.map(), nullptr);
  }
  entry.is_removed = 0;
}

// ---- plain objects ----

TEST(JsonPlain, FieldsAreAlignedAndUnknownMembersDropped) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const int64_t before = M.live();
  {
    // The declared field types decide the result: the int 1 becomes a float for "x", 2.5 is
    // rounded for "y", and the one-byte String becomes a char for "c". The unknown member is
    // parsed in full and then dropped, and the trailing comma is allowed.
    Parsed p(M.m,
             "{\"_type\":\"project.Point\",\"x\":1,\"y\":2.5,\"c\":\"x\",\"name\":\"n\","
             "\"color\":{\"_type\":\"project.Color\",\"field\":\"blue\"},\"unknown\":[1,{\"a\":2}],"
             "\"at\":{\"_type\":\"core.time\",\"epoch\":3,\"us\":0},\"items\":[1,\"two\"],}");
    ASSERT_TRUE(p.ok) << p.report;
    ASSERT_EQ(p.tag, (uint32_t)QV_OBJECT);
    EXPECT_EQ(p.obj()->type, M.w.type("project.Point"));
    EXPECT_EQ(p.field("x"), std::make_pair(f64(1.0), (uint32_t)QV_FLOAT));
    EXPECT_EQ(p.field("y"), std::make_pair((uint64_t)3, (uint32_t)QV_INT));
    EXPECT_EQ(p.field("c"), std::make_pair((uint64_t)'x', (uint32_t)QV_CHAR));
    EXPECT_EQ(string_text(p.field("name").first), "n");
    EXPECT_EQ(p.field("color"), std::make_pair(enum_of("project.Color", 2), (uint32_t)QV_ENUM));
    EXPECT_EQ(p.field("at"), std::make_pair((uint64_t)3000000, (uint32_t)QV_TIME));
    // A field that the text does not mention stays unset, with tag 0; missing members are no error
    // for plain objects.
    EXPECT_EQ(p.field("span").second, 0u);
    EXPECT_EQ(p.field("items").second, (uint32_t)QV_OBJECT);
  }
  // Covers the dropped array with its inner Map as well as the Point, its name and its items.
  EXPECT_EQ(M.live(), before);
}

TEST(JsonPlain, RoundingOfFloatsForIntFields) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The expected values follow from adding 0.5 and cutting toward zero: 2.5 becomes 3.0 and gives
  // 3, -2.5 becomes -2.0 and gives -2, -2.7 becomes -2.2 and gives -2, and 0.49 becomes 0.99 and
  // gives 0.
  const std::pair<const char *, int64_t> cases[] = {
      {"2.5", 3}, {"-2.7", -2}, {"-2.5", -2}, {"0.49", 0}, {"7", 7}, {"1e3", 1000},
  };
  for (const auto &c : cases) {
    Parsed p(M.m, std::string("{\"_type\":\"project.Point\",\"x\":0,\"y\":") + c.first + "}");
    ASSERT_TRUE(p.ok) << c.first << " " << p.report;
    // The payload is unsigned; the cast back makes -2 compare as -2.
    EXPECT_EQ((int64_t)p.field("y").first, c.second) << c.first;
  }
}

TEST(JsonPlain, ARefusedFieldFailsTheObject) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // Alignment changes only what it can, and the field then refuses the rest: "xy" is no char and
  // 1e300 fits no int. A null is refused for a float field, although leaving the member out is
  // fine. The object half built by then, with the fields already set, must be released, which run
  // checks through the live count.
  run(M, {
             No("{\"_type\":\"project.Point\",\"x\":\"s\"}"),
             No("{\"_type\":\"project.Point\",\"c\":\"xy\"}"),
             No("{\"_type\":\"project.Point\",\"y\":1e300}"),
             No("{\"_type\":\"project.Point\",\"x\":null}"),
             No("{\"_type\":\"project.Point\",\"color\":{\"_type\":\"core.TimeZone\",\"field\":\"UTC\"},\"name\":5}"),
             No("{\"_type\":\"project.Holder\",\"p\":{\"_type\":\"project.Holder\"}}"),
             No("{\"_type\":\"project.Point\",x:1}"),
             No("{\"_type\":\"project.Point\",\"x\":1"),
         });
}

TEST(JsonPlain, NestedObjectsAndNodes) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  Parsed p(M.m,
           "{\"_type\":\"project.Holder\",\"p\":{\"_type\":\"project.Point\",\"x\":1.5,\"y\":2},"
           "\"n\":{\"_type\":\"core.node\",\"ref\":\"0510000000000000\"},\"size\":3}");
  ASSERT_TRUE(p.ok) << p.report;
  // A borrowed look at the field: the inner object belongs to the holder, which p keeps alive
  // until the end of the test.
  auto inner = p.field("p");
  ASSERT_EQ(inner.second, (uint32_t)QV_OBJECT);
  EXPECT_EQ(((qv_object_t *)inner.first)->refcount, 1u);  // held by the field only
  // The bytes 05 10 with the lowest first are 0x1005.
  EXPECT_EQ(p.field("n"), std::make_pair((uint64_t)0x1005, (uint32_t)QV_NODE));
  EXPECT_EQ(p.field("size").first, 3u);
}

// ---- Maps converted through a later "_type" ----

TEST(JsonConvert, MapsWithALaterType) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // A member before "_type" means that a Map is built first and converted afterwards, under other
  // rules than the direct forms. "us" may be missing from a time and "s" from a duration, each
  // counting as 0, but "us" is required for a duration. Unknown members are refused, even for a
  // time or a Point. Nodes take "block" and "off", joined as block << 12 | off: 3 and 7 give
  // 12295, and 4096 is too large for the 12 bits of "off".
  run(M, {
             Ok("{\"epoch\":1,\"_type\":\"core.time\",\"us\":2}", QV_TIME, 1000002),
             Ok("{\"epoch\":1.7,\"_type\":\"core.time\"}", QV_TIME, 1000000),
             No("{\"epoch\":1,\"_type\":\"core.time\",\"us\":2,\"x\":0}"),
             Ok("{\"us\":5,\"_type\":\"core.duration\"}", QV_DURATION, 5),
             No("{\"s\":5,\"_type\":\"core.duration\"}"),
             Ok("{\"block\":3,\"_type\":\"core.nodeList\",\"off\":7}", QV_NODE_LIST, (3 << 12) | 7),
             Ok("{\"block\":3,\"_type\":\"core.node\"}", QV_NODE, 3 << 12),
             No("{\"block\":-1,\"_type\":\"core.node\"}"),
             No("{\"block\":1,\"off\":4096,\"_type\":\"core.node\"}"),
             No("{\"block\":\"1\",\"_type\":\"core.node\"}"),
             Ok("{\"lat\":1,\"_type\":\"core.geo\",\"lng\":2}", QV_GEO, qv_core_geohash__encode(1.0, 2.0)),
             Ok("{\"field\":\"green\",\"_type\":\"project.Color\"}", QV_ENUM, enum_of("project.Color", 1)),
             No("{\"field\":\"nope\",\"_type\":\"project.Color\"}"),
             No("{\"x\":1,\"_type\":\"project.Color\"}"),
             No("{\"field\":1,\"_type\":\"project.Color\"}"),
             Ok("{\"x0\":1,\"_type\":\"core.ti2d\",\"x1\":2}", QV_TI2D,
                qv_morton__join2((uint32_t)(1 + (1ll << 31)), (uint32_t)(2 + (1ll << 31)))),
             No("{\"x0\":1,\"_type\":\"core.ti2d\"}"),
             No("{\"x\":1,\"_type\":\"project.Point\",\"nope\":1}"),
             No("{\"x\":1,\"_type\":\"project.Point\",\"y\":\"s\"}"),
         });
}

TEST(JsonConvert, PlainObjectsAreAlignedWithoutTakingTheMapsStrings) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const int64_t before = M.live();
  {
    // "x" comes before "_type", so the values pass through a Map, where 1 is an int and "z" a
    // String. The conversion has to align them to the fields just as the direct path does.
    Parsed p(M.m, "{\"x\":1,\"_type\":\"project.Point\",\"y\":2.5,\"c\":\"z\",\"name\":\"a name\"}");
    ASSERT_TRUE(p.ok) << p.report;
    EXPECT_EQ(p.obj()->type, M.w.type("project.Point"));
    // Compared as double bits: an int 1 stored without alignment would have payload 1 and another
    // tag.
    EXPECT_EQ(p.field("x"), std::make_pair(f64(1.0), (uint32_t)QV_FLOAT));
    EXPECT_EQ(p.field("y"), std::make_pair((uint64_t)3, (uint32_t)QV_INT));
    EXPECT_EQ(p.field("c"), std::make_pair((uint64_t)'z', (uint32_t)QV_CHAR));
    const qv_object_t *name = (const qv_object_t *)p.field("name").first;
    EXPECT_EQ(name->refcount, 1u);  // the Map's reference went with the Map
    EXPECT_EQ(string_text((uint64_t)name), "a name");
  }
  EXPECT_EQ(M.live(), before);
}

TEST(JsonConvert, OnlyTheFirstLaterTypeMemberIsExamined) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // the first later "_type" names no type; the second is an ordinary entry
  Parsed p(M.m, "{\"a\":1,\"_type\":\"no.Such\",\"_type\":\"core.time\"}");
  ASSERT_NE(p.map(), nullptr) << p.report;
  // With a repeated key the last value wins, so the entry shows the second "_type" although that
  // one was never tried as a type.
  EXPECT_EQ(string_text(p.entry("_type").first), "core.time");
  Parsed q(M.m, "{\"a\":1,\"_type\":5}");
  // A "_type" that is not a String cannot name a type and stays an entry like any other.
  ASSERT_NE(q.map(), nullptr);
  // a leading "_type" that names nothing is not looked at again
  Parsed r(M.m, "{\"_type\":\"no.Such\",\"_type\":\"core.duration\",\"us\":1}");
  // If the second "_type" were examined, this would be a valid duration of one microsecond and not
  // a Map.
  ASSERT_NE(r.map(), nullptr) << r.report;
}

TEST(JsonConvert, DirectCallsLeaveTheMapToTheCaller) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  Parsed map(M.m, "{\"epoch\":2,\"us\":3}");
  ASSERT_NE(map.map(), nullptr);
  uint64_t v = 0;
  uint32_t t = 0;
  // Called as the parser does after building a Map, but with one the test owns, so the effect on
  // its reference count can be seen.
  ASSERT_TRUE(qv_json__convert_type_object(M.m, map.obj(), qv_core_time, &v, &t));
  EXPECT_EQ(t, (uint32_t)QV_TIME);
  EXPECT_EQ(v, 2000003u);
  // The conversion only borrows the Map: the count is still 1, and releasing it is left to whoever
  // passed it in.
  EXPECT_EQ(map.obj()->refcount, 1u);
  // A type id of 0 or 0xffffff makes the call return false.
  EXPECT_FALSE(qv_json__convert_type_object(M.m, map.obj(), 0, &v, &t));
  EXPECT_FALSE(qv_json__convert_type_object(M.m, map.obj(), 0xffffff, &v, &t));
}

// ---- alignment ----

TEST(JsonAlign, Table) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  struct Case {
    // The type of the field that the value is meant for; in and in_tag are what the parser read,
    // out and out_tag what the field is offered.
    uint32_t declared;
    uint64_t in;
    uint32_t in_tag;
    uint64_t out;
    uint32_t out_tag;
  } cases[] = {
      {QV_FLOAT, 3, QV_INT, f64(3.0), QV_FLOAT},
      {QV_FLOAT, (uint64_t)-4, QV_INT, f64(-4.0), QV_FLOAT},
      {QV_INT, f64(2.5), QV_FLOAT, 3, QV_INT},
      {QV_INT, f64(-2.7), QV_FLOAT, (uint64_t)-2, QV_INT},
      {QV_INT, f64(NAN), QV_FLOAT, f64(NAN), QV_FLOAT},
      {QV_INT, f64(1e300), QV_FLOAT, f64(1e300), QV_FLOAT},
      {QV_FLOAT, f64(2.5), QV_FLOAT, f64(2.5), QV_FLOAT},
      {QV_ANY, 5, QV_INT, 5, QV_INT},
      {QV_CHAR, 5, QV_INT, 5, QV_INT},
      {QV_TIME, 5, QV_INT, 5, QV_INT},
  };
  for (const auto &c : cases) {
    uint64_t v = c.in;
    uint32_t t = c.in_tag;
    // Changes the value and tag in place and returns no verdict. What cannot be aligned, such as
    // NaN or 1e300 for an int field, keeps its own tag, and it is the later store into the field
    // that refuses it.
    qv_json__align_number(c.declared, &v, &t, M.m);
    EXPECT_EQ(t, c.out_tag) << c.declared << " " << c.in_tag;
    // The comparison is on bits, so the NaN row can match itself.
    EXPECT_EQ(v, c.out) << c.declared << " " << c.in_tag;
  }
}

TEST(JsonAlign, OneByteStringsBecomeCharsAndAreReleased) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  qv_object_t *s = qv_core_string__create_from("q", 1);
  // Creation gives one reference and this adds a second. The call releases one when it replaces
  // the String by a char, and without the extra one the refcount check below would read a freed
  // object.
  qv_object__mark(s);  // the test's own reference
  uint64_t v = (uint64_t)s;
  uint32_t t = QV_OBJECT;
  qv_json__align_number(QV_CHAR, &v, &t, M.m);
  EXPECT_EQ(t, (uint32_t)QV_CHAR);
  EXPECT_EQ(v, (uint64_t)'q');
  // Down from 2 to 1: the reference carried by the value was given up, since a char payload holds
  // none.
  EXPECT_EQ(s->refcount, 1u);
  qv_object__un_mark(s, M.m);
  qv_object_t *two = qv_core_string__create_from("qq", 2);
  v = (uint64_t)two;
  t = QV_OBJECT;
  qv_json__align_number(QV_CHAR, &v, &t, M.m);
  EXPECT_EQ(t, (uint32_t)QV_OBJECT);
  // Two bytes are no char, so value, tag and reference stay with the caller, who still has to
  // release the String.
  EXPECT_EQ(two->refcount, 1u);
  qv_object__un_mark(two, M.m);
}

// ---- native data ----

TEST(JsonNative, DataIsLoadedByTheTypesLoadHook) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The hex comes from the fixture's own native form of a Map with the one entry "k": 1; the
  // second argument is the major version put into it.
  const std::string hex = native_map_hex(M, 1);
  // Runs once with the digits as given and once in upper case. Native data takes both, while the
  // "ref" of a node is read in lower case only.
  for (const std::string &data : {hex, [&] {
         std::string upper = hex;
         for (char &c : upper) c = (char)toupper(c);
         return upper;
       }()}) {
    Parsed p(M.m, "{\"_type\":\"core.Map\",\"data\":\"" + data + "\"}");
    ASSERT_NE(p.map(), nullptr) << p.report;
    EXPECT_EQ(p.map()->size, 1u);
    EXPECT_EQ(p.entry("k"), std::make_pair((uint64_t)1, (uint32_t)QV_INT));
    // The loaded Map is a normal new object: one reference and no owner, like one read from plain
    // members.
    EXPECT_EQ(p.obj()->refcount, 1u);
    EXPECT_EQ(p.obj()->owner, nullptr);
  }
}

TEST(JsonNative, DataThatCannotBeLoadedFailsWithTheTypesName) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const std::string good = native_map_hex(M, 1);
  // Each row breaks one thing in data that is otherwise good. The "zz" row replaces two digits and
  // keeps the length, so only the check of the digits themselves can refuse it. The empty text has
  // not even a header.
  const std::string bad[] = {
      native_map_hex(M, 2),                      // another major version
      good.substr(0, good.size() - 1),     // odd number of digits
      good.substr(0, 16),                  // the header alone
      good.substr(0, good.size() - 2),     // truncated payload
      good.substr(0, 20) + "zz" + good.substr(22),  // not hex
      "",
  };
  for (const std::string &data : bad) {
    // Each row must raise the error itself; one left from the row before would let a silent
    // failure pass.
    M.clear_error();
    const int64_t before = M.live();
    {
      Parsed p(M.m, "{\"_type\":\"core.Map\",\"data\":\"" + data + "\"}");
      EXPECT_FALSE(p.ok) << data;
    }
    // A load may fail after part of the Map has been built, so the live count must return to where
    // it was.
    EXPECT_EQ(M.live(), before) << data;
    EXPECT_EQ(M.m->error_code, (uint32_t)QV_ERROR_WRONG_PARAMS) << data;
    // The message is compared in full, so any change to its wording has to be made here too. It
    // ends in the bare type name, "Map", without the "core." prefix.
    EXPECT_EQ(M.error_text(),
              "native type can't be loaded, this JSON has probably not be issued with JsonWriter configured with "
              "native_binary as true, type:Map")
        << data;
  }
  // the form itself: "data" and nothing else
  for (const char *text : {"{\"_type\":\"core.Map\"}", "{\"_type\":\"core.Map\",\"data\":1}",
                           "{\"_type\":\"core.Map\",\"k\":1}"}) {
    // Members such as "k" are not taken as entries: a Map with plain members is written without
    // "_type", so once core.Map is named, "data" with a String is the one accepted form.
    Parsed p(M.m, text);
    EXPECT_FALSE(p.ok) << text;
  }
}

}  // namespace
