// JSON and text forms of every tag, plain objects and type names.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "json_check.h"
#include "qv/geohash.h"
#include "qv/morton.h"
#include "test_program.h"

namespace {

using qv_test::is_valid_json;
using qv_test::TestProgram;

// Values travel as 64 raw bits, so a double is passed by its bit pattern: F(1) is
// 0x3FF0000000000000, not 1.
uint64_t F(double x) {
  qv_slot_t s;
  s.f = x;
  return s.u;
}
uint64_t I(int64_t x) { return (uint64_t)x; }

uint32_t fbits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Runs one name function on an empty buffer and takes the text. The value matters for enums and
// objects, whose type is found through it; for the other tags tried here the tag decides.
std::string names(void (*fn)(qv_buffer_t *, uint64_t, uint32_t, const qv_program_t *), uint64_t v, uint32_t tag,
                  const qv_program_t *p) {
  qv_buffer_t b{};
  fn(&b, v, tag, p);
  return TestProgram::take(&b);
}

TEST(RenderNames, TypeNames) {
  TestProgram t;
  qv_buffer_t b{};
  qv_buffer__add_type_name_by_id(&b, t.t_Point, &t.p);
  EXPECT_EQ(TestProgram::take(&b), "app.Point");
  // Looked up by id, a type without a module reads core.any; the value-based calls further down
  // give its own name, $anon, for the same type.
  qv_buffer__add_type_name_by_id(&b, t.t_Anon, &t.p);
  EXPECT_EQ(TestProgram::take(&b), "core.any");
  qv_buffer__add_symbol(&b, t.sym("Point"), &t.p);
  qv_buffer__add_symbol(&b, 0, &t.p);       // no name
  qv_buffer__add_symbol(&b, 99999, &t.p);   // not a symbol of this program
  EXPECT_EQ(TestProgram::take(&b), "Point");

  EXPECT_EQ(names(qv_buffer__add_type_qname, 0, QV_NULL, &t.p), "null");
  EXPECT_EQ(names(qv_buffer__add_type_name, 0, QV_NULL, &t.p), "null");
  EXPECT_EQ(names(qv_buffer__add_type_qname, F(1), QV_FLOAT, &t.p), "core.float");
  EXPECT_EQ(names(qv_buffer__add_type_name, F(1), QV_FLOAT, &t.p), "float");
  EXPECT_EQ(names(qv_buffer__add_type_qname, 1, QV_NODE_TIME, &t.p), "core.nodeTime");
  EXPECT_EQ(names(qv_buffer__add_type_qname, 1, QV_TI10D, &t.p), "core.ti10d");
  EXPECT_EQ(names(qv_buffer__add_type_qname, TestProgram::enum_value(t.t_Color, 1), QV_ENUM, &t.p), "app.Color");
  EXPECT_EQ(names(qv_buffer__add_type_name, TestProgram::enum_value(t.t_Color, 1), QV_ENUM, &t.p), "Color");
  EXPECT_EQ(names(qv_buffer__add_type_qname, TestProgram::ptr(t.object(t.t_Point)), QV_OBJECT, &t.p), "app.Point");
  EXPECT_EQ(names(qv_buffer__add_type_name, TestProgram::ptr(t.object(t.t_Point)), QV_OBJECT, &t.p), "Point");
  // A type of no module is named by its own name, so that messages say which.
  EXPECT_EQ(names(qv_buffer__add_type_qname, TestProgram::ptr(t.object(t.t_Anon)), QV_OBJECT, &t.p), "$anon");
  EXPECT_EQ(names(qv_buffer__add_type_name, TestProgram::ptr(t.object(t.t_Anon)), QV_OBJECT, &t.p), "$anon");
  EXPECT_EQ(names(qv_buffer__add_type_qname, TestProgram::ptr(t.string("s")), QV_OBJECT, &t.p), "core.String");
}

// A lambda has no name; messages know it by where it is written.
TEST(RenderNames, FunctionNames) {
  TestProgram t;
  uint32_t lambda = 0;
  // The function is known only by its module and pos. Until the module has a path, the module name
  // plus .qvl stands for the file.
  qv_program__create_function(&t.p, t.app, 0, 0, &lambda);
  t.p.functions.data[lambda].pos = qv_program_pos_t{t.app, 3, 12};
  qv_buffer_t b{};
  qv_buffer__add_function_name(&b, t.f_main, &t.p);
  EXPECT_EQ(TestProgram::take(&b), "main");
  qv_buffer__add_function_name(&b, lambda, &t.p);
  EXPECT_EQ(TestProgram::take(&b), "lambda at app.qvl:3:12");
  // The offset must be read before the append, because add_str grows fragments.size; read later,
  // it would point past the path. The 11 is the byte length of src/app.qvl.
  const uint32_t off = t.p.fragments.size;
  qv_buffer__add_str(&t.p.fragments, "src/app.qvl", 11);
  t.p.modules.table.data[t.app].path_off = off;
  t.p.modules.table.data[t.app].path_len = 11;
  qv_buffer__add_function_name(&b, lambda, &t.p);
  EXPECT_EQ(TestProgram::take(&b), "lambda at src/app.qvl:3:12");
  qv_buffer__add_function_name(&b, 99999, &t.p);  // not a function of this program
  EXPECT_EQ(TestProgram::take(&b), "");
}

// With a null program there are no types or symbols to look up, yet the core names must still come
// out. The ref is the payload's bytes in hex, lowest byte first: 0x1000 is 00 10 followed by six
// zero bytes.
TEST(RenderNames, CoreNamesBeforeCoreIsBound) {
  qv_buffer_t b{};
  qv_slot_t nan;
  nan.f = NAN;
  qv_buffer__add(&b, nan.u, QV_FLOAT, nullptr);
  EXPECT_EQ(TestProgram::take(&b), "{\"_type\":\"core.float\",\"v\":\"NaN\"}");
  qv_buffer__add(&b, 0x1000, QV_NODE_LIST, nullptr);
  EXPECT_EQ(TestProgram::take(&b), "{\"_type\":\"core.nodeList\",\"ref\":\"0010000000000000\"}");
}

TEST(RenderJson, Scalars) {
  TestProgram t;
  // Many rows sit at the edge of a rule. A bool looks at its low byte, so 0x100 is false. Floats
  // are fixed for magnitudes from 1e-9 to 1e9 and scientific beyond: 1e9 is 1000000000.0, but
  // 1000000001.0 turns into 1.000000001E9. Times divide toward zero, so -1500000 gives epoch -1
  // and us -500000. NaN and the infinities have no JSON number and become objects. The tags of the
  // last four rows produce no text.
  struct Case {
    uint64_t v;
    uint32_t tag;
    const char *want;
  } cases[] = {
      {0, QV_NULL, "null"},
      {1, QV_BOOL, "true"},
      {0x100, QV_BOOL, "false"},
      {'A', QV_CHAR, "A"},
      {I(-42), QV_INT, "-42"},
      {F(1e9), QV_FLOAT, "1000000000.0"},
      {F(1000000001.0), QV_FLOAT, "1.000000001E9"},
      {F(1e-9), QV_FLOAT, "0.000000001"},
      {F(5e-10), QV_FLOAT, "5.0E-10"},
      {F(1.0157e-9), QV_FLOAT, "0.0000000010157"},
      {F(123456789012.75), QV_FLOAT, "1.2345678901275E11"},
      {F(DBL_MAX), QV_FLOAT, "1.7976931348623157E308"},
      {F(5e-324), QV_FLOAT, "5.0E-324"},
      {F(1.0 / 3), QV_FLOAT, "0.3333333333333333"},
      {F(2.5), QV_FLOAT, "2.5"},
      {F(-1.5e12), QV_FLOAT, "-1.5E12"},
      {F(0.0), QV_FLOAT, "0.0"},
      {F(-0.0), QV_FLOAT, "-0.0"},
      {F(0.1), QV_FLOAT, "0.1"},
      {F(NAN), QV_FLOAT, "{\"_type\":\"core.float\",\"v\":\"NaN\"}"},
      {F(INFINITY), QV_FLOAT, "{\"_type\":\"core.float\",\"v\":\"Infinity\"}"},
      {F(-INFINITY), QV_FLOAT, "{\"_type\":\"core.float\",\"v\":\"-Infinity\"}"},
      {I(-1), QV_TIME, "{\"_type\":\"core.time\",\"epoch\":0,\"us\":-1}"},
      {I(1500000), QV_TIME, "{\"_type\":\"core.time\",\"epoch\":1,\"us\":500000}"},
      {I(-1500000), QV_TIME, "{\"_type\":\"core.time\",\"epoch\":-1,\"us\":-500000}"},
      {I(90000000), QV_DURATION, "{\"_type\":\"core.duration\",\"s\":90,\"us\":0}"},
      {0x1000, QV_NODE, "{\"_type\":\"core.node\",\"ref\":\"0010000000000000\"}"},
      {0x0123456789abcdefull, QV_NODE_TIME, "{\"_type\":\"core.nodeTime\",\"ref\":\"efcdab8967452301\"}"},
      {1, QV_NODE_INDEX, "{\"_type\":\"core.nodeIndex\",\"ref\":\"0100000000000000\"}"},
      {2, QV_NODE_LIST, "{\"_type\":\"core.nodeList\",\"ref\":\"0200000000000000\"}"},
      {3, QV_NODE_GEO, "{\"_type\":\"core.nodeGeo\",\"ref\":\"0300000000000000\"}"},
      {qv_core_geohash__encode(0, 0), QV_GEO, "{\"_type\":\"core.geo\",\"lat\":0.000000019802509057335555,\"lng\":0.00000004190951585769653}"},
      {qv_core_geohash__encode(-85.05112878, -180), QV_GEO,  // the centre of the corner cell
       "{\"_type\":\"core.geo\",\"lat\":-85.05112876019749,\"lng\":-179.99999995809048}"},
      {TestProgram::enum_value(t.t_Color, 1), QV_ENUM, "{\"_type\":\"app.Color\",\"field\":\"green\"}"},
      {t.f_main, QV_FUNCTION, "{\"_type\":\"core.function\",\"name\":\"app::main\"}"},
      {5, QV_RAW, ""},
      {5, QV_BLOCK_REF, ""},
      {5, QV_ANY, ""},
      {5, QV_DECODE_FAILED, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(t.add(c.v, c.tag), c.want) << "tag " << c.tag;
}

// The two extra arguments are the decimal mark and the thousands mark; 0 for the second turns
// grouping off.
TEST(RenderJson, Separators) {
  TestProgram t;
  EXPECT_EQ(t.add(1234567, QV_INT, '.', ','), "1,234,567");
  EXPECT_EQ(t.add(F(1234567.5), QV_FLOAT, ',', '.'), "1.234.567,5");
  EXPECT_EQ(t.add(F(2.5e10), QV_FLOAT, ',', 0), "2,5E10");
  // times and the components of composites never take the separators
  EXPECT_EQ(t.add(I(1234567000000), QV_TIME, ',', '.'), "{\"_type\":\"core.time\",\"epoch\":1234567,\"us\":0}");
  // Integer lanes are stored with a bias of half their range, 2^31 for 32 bits: the first lane
  // holds 2147483648 + 1234567 and reads 1234567, the second holds the bare bias and reads 0.
  uint64_t lanes[2] = {(uint64_t)(1234567 + 2147483648ll), 2147483648ull};
  EXPECT_EQ(t.add(qv_morton__interleave64(lanes, 2, 32), QV_TI2D, ',', '.'),
            "{\"_type\":\"core.ti2d\",\"x0\":1234567,\"x1\":0}");
}

TEST(RenderJson, Tuples) {
  TestProgram t;
  // Lanes are interleaved from the top, so the two highest bits are the top bit of each 32-bit
  // lane. Both lanes are then 2^31, which is the bias, and read 0.
  EXPECT_EQ(t.add(0xC000000000000000ull, QV_TI2D), "{\"_type\":\"core.ti2d\",\"x0\":0,\"x1\":0}");
  uint64_t l3[3] = {1048576 - 1, 1048576 + 2, 2097151};
  EXPECT_EQ(t.add(qv_morton__interleave64(l3, 3, 21), QV_TI3D),
            "{\"_type\":\"core.ti3d\",\"x0\":-1,\"x1\":2,\"x2\":1048575}");
  EXPECT_EQ(t.add(0, QV_TI4D), "{\"_type\":\"core.ti4d\",\"x0\":-32768,\"x1\":-32768,\"x2\":-32768,\"x3\":-32768}");
  // Five lanes of 12 bits fill only 60 bits, and the top four stay clear. Bits 59 to 55 set the
  // top bit of each lane, 2048, which is the bias. The ti6d and ti10d values below follow the same
  // layout with lanes of 10 and 6 bits.
  EXPECT_EQ(t.add(0x0F80000000000000ull, QV_TI5D), "{\"_type\":\"core.ti5d\",\"x0\":0,\"x1\":0,\"x2\":0,\"x3\":0,\"x4\":0}");
  EXPECT_EQ(t.add(0x0FFFFFFFFFFFFFFFull, QV_TI6D),
            "{\"_type\":\"core.ti6d\",\"x0\":511,\"x1\":511,\"x2\":511,\"x3\":511,\"x4\":511,\"x5\":511}");
  EXPECT_EQ(t.add(0x0FFC000000000000ull, QV_TI10D),
            "{\"_type\":\"core.ti10d\",\"x0\":0,\"x1\":0,\"x2\":0,\"x3\":0,\"x4\":0,\"x5\":0,\"x6\":0,\"x7\":0,\"x8\":0,"
            "\"x9\":0}");
  // Float lanes add the same bias to the float's bits, which with 32-bit wraparound flips the sign
  // bit: -2.5f is 0xC0200000 and is stored as 0x40200000.
  uint64_t l2[2] = {(uint64_t)(fbits(0.1f) + 0x80000000u), (uint64_t)(fbits(-2.5f) + 0x80000000u)};
  EXPECT_EQ(t.add(qv_morton__interleave64(l2, 2, 32), QV_TF2D),
            "{\"_type\":\"core.tf2d\",\"x0\":0.1,\"x1\":-2.5}");  // the shortest digits of 0.1f
  // tf3d lanes keep 21 bits of the float32: 1.1 reads back as the f32
  // 1.099853515625, whose shortest digits are 1.0998535
  uint64_t l3f[3] = {((fbits(1.1f) >> 11) + 0x100000u) & 0x1FFFFF, ((fbits(1e-12f) >> 11) + 0x100000u) & 0x1FFFFF,
                     ((fbits(3e20f) >> 11) + 0x100000u) & 0x1FFFFF};
  std::string tf3 = t.add(qv_morton__interleave64(l3f, 3, 21), QV_TF3D);
  EXPECT_EQ(tf3.substr(0, 41), "{\"_type\":\"core.tf3d\",\"x0\":1.0998535,\"x1\":");
  // fixed notation, never scientific, and every digit that reads back
  const size_t x1 = tf3.find("\"x1\":0.000000000000") + 5;
  ASSERT_NE(x1, std::string::npos + 5) << tf3;
  EXPECT_EQ(tf3.find('E'), std::string::npos) << tf3;
  float x1_back = 0;
  // The lane dropped the low 11 bits of the float32, so the text must read back to the value with
  // those bits cleared, not to 1e-12f itself.
  const uint32_t x1_bits = (fbits(1e-12f) >> 11) << 11;
  EXPECT_EQ(sscanf(tf3.c_str() + x1, "%f", &x1_back), 1);
  EXPECT_EQ(fbits(x1_back), x1_bits) << tf3;
  EXPECT_TRUE(is_valid_json(tf3)) << tf3;                          // even beyond 2^64
  uint64_t l4[4];
  const float in4[4] = {1.1f, -65280.0f, 0.5f, 0.0f};
  // Here 16 bits of each float32 survive: 1.1f, 0x3F8CCCCD, becomes 0x3F8C0000, which is exactly
  // 1.09375. The other three inputs have nothing in their low 16 bits and come back unchanged.
  for (int k = 0; k < 4; k++) l4[k] = ((fbits(in4[k]) >> 16) + 0x8000u) & 0xFFFF;
  EXPECT_EQ(t.add(qv_morton__interleave64(l4, 4, 16), QV_TF4D),
            "{\"_type\":\"core.tf4d\",\"x0\":1.09375,\"x1\":-65280.0,\"x2\":0.5,\"x3\":0.0}");
  // a float lane holding NaN bits has no number text
  uint64_t nan2[2] = {(uint64_t)(fbits(std::numeric_limits<float>::quiet_NaN()) + 0x80000000u), 0x80000000u};
  EXPECT_EQ(t.add(qv_morton__interleave64(nan2, 2, 32), QV_TF2D), "{\"_type\":\"core.tf2d\",\"x0\":null,\"x1\":0.0}");
}

TEST(RenderJson, StringsCharsAndStrictJson) {
  TestProgram t;
  uint64_t s = TestProgram::ptr(t.string("say \"hi\"\\\x01\a\x1b"));
  EXPECT_EQ(t.add(s, QV_OBJECT), "say \"hi\"\\\x01\a\x1b");  // raw bytes
  EXPECT_EQ(t.json(s, QV_OBJECT), "\"say \\\"hi\\\"\\\\\\u0001\\u0007\\u001b\"");
  EXPECT_EQ(t.json('"', QV_CHAR), "\"\\\"\"");
  EXPECT_EQ(t.json('\\', QV_CHAR), "\"\\\\\"");
  EXPECT_EQ(t.json('x', QV_CHAR), "\"x\"");
  EXPECT_EQ(t.json('\t', QV_CHAR), "\"\\t\"");
  EXPECT_EQ(t.json(0x0b, QV_CHAR), "\"\\u000b\"");
  EXPECT_EQ(t.json(0, QV_OBJECT), "null");
  // Plain add writes nothing for these tags, which would leave a hole where JSON needs a value, so
  // the strict form gives null.
  EXPECT_EQ(t.json(7, QV_RAW), "null");
  EXPECT_EQ(t.json(7, QV_BLOCK_REF), "null");
  EXPECT_EQ(t.json(7, QV_ANY), "null");
  EXPECT_EQ(t.json(1234567, QV_INT), "1234567");
}

TEST(RenderJson, EveryTagGivesValidStrictJson) {
  TestProgram t;
  qv_object_t *p = t.object(t.t_Point);
  // The explicit length 6 keeps the bytes after the embedded zero; built from the literal alone,
  // the string would end at ctl.
  t.set(p, 1, TestProgram::ptr(t.string(std::string("ctl\0\x1f\x7f", 6))), QV_OBJECT);
  t.set(p, 2, 0x0b, QV_CHAR);
  const uint64_t payloads[] = {0, 1, 0x41, 0x0b, F(NAN), F(-1e-300), F(123.25), 0x1000, UINT64_MAX, I(-1),
                               TestProgram::enum_value(t.t_Color, 0), TestProgram::ptr(p)};
  for (uint32_t tag = 0; tag < 32; tag++) {
    for (uint64_t v : payloads) {
      // An object payload is followed as a pointer, so only the real object and null may pass. The
      // next two lines hold enums to a real enum value and function ids to 0 and 1.
      if (tag == QV_OBJECT && v != TestProgram::ptr(p) && v != 0) continue;
      if (tag == QV_ENUM && v != TestProgram::enum_value(t.t_Color, 0)) continue;
      if (tag == QV_FUNCTION && v > 1) continue;
      std::string j = t.json(v, tag);
      EXPECT_TRUE(is_valid_json(j)) << "tag " << tag << ": " << j;
    }
  }
}

TEST(RenderJson, PlainObjects) {
  TestProgram t;
  qv_object_t *p = t.object(t.t_Point);
  // Field slots start right after the object header, and x takes the first eight bytes, so base +
  // 8 is label. Filling it without t.set leaves bits that the renderer must ignore, since presence
  // and not content decides.
  uint8_t *base = (uint8_t *)(p + 1);
  t.set(p, 0, 3, QV_INT);
  memset(base + 8, 0x5A, 8);  // label: bits in the slot, presence bit clear
  t.set(p, 2, 3, QV_INT);     // extra (any) holds the int 3
  t.set(p, 4, F(0.5), QV_FLOAT);
  EXPECT_EQ(t.json(TestProgram::ptr(p), QV_OBJECT), "{\"_type\":\"app.Point\",\"x\":3,\"extra\":3,\"ratio\":0.5}");

  // x, extra and ratio are not set on q, yet appear with their defaults 0, null and 0.0. Label,
  // color, note and next, which p left out, appear because they are set here, and next renders p
  // whole in place.
  qv_object_t *q = t.object(t.t_Point);
  t.set(q, 1, TestProgram::ptr(t.string("a\"b\x01")), QV_OBJECT);
  t.set(q, 3, TestProgram::enum_value(t.t_Color, 1), QV_ENUM);
  t.set(q, 5, TestProgram::ptr(t.string("n")), QV_OBJECT);
  t.set(q, 6, TestProgram::ptr(p), QV_OBJECT);
  std::string j = t.json(TestProgram::ptr(q), QV_OBJECT);
  EXPECT_EQ(j,
            "{\"_type\":\"app.Point\",\"x\":0,\"label\":\"a\\\"b\\u0001\",\"extra\":null,"
            "\"color\":{\"_type\":\"app.Color\",\"field\":\"green\"},\"ratio\":0.0,\"note\":\"n\","
            "\"next\":{\"_type\":\"app.Point\",\"x\":3,\"extra\":3,\"ratio\":0.5}}");
  EXPECT_TRUE(is_valid_json(j));

  // an enum field whose type id is 0 is skipped even when present
  t.set(q, 3, 1ull << 32, QV_ENUM);
  EXPECT_EQ(t.json(TestProgram::ptr(q), QV_OBJECT).find("color"), std::string::npos);
  // the text form and the JSON form of a plain object are the same
  EXPECT_EQ(t.add(TestProgram::ptr(p), QV_OBJECT), t.json(TestProgram::ptr(p), QV_OBJECT));
}

TEST(RenderJson, ObjectsWithoutTypeMember) {
  TestProgram t;
  // This type has no module and t_Draft is a placeholder, so neither gets a _type member; the
  // unset v of the draft still renders as 0.
  qv_object_t *a = t.object(t.t_Anon);
  t.set(a, 0, 1, QV_INT);
  EXPECT_EQ(t.json(TestProgram::ptr(a), QV_OBJECT), "{\"v\":1}");
  qv_object_t *d = t.object(t.t_Draft);  // a placeholder type
  EXPECT_EQ(t.json(TestProgram::ptr(d), QV_OBJECT), "{\"v\":0}");
  qv_object_t *n = t.object(t.t_Anon);
  // The object is made as t_Anon and its type switched afterwards. That is enough here, because a
  // native type is not rendered field by field.
  n->type = t.t_Native;  // a native type without a to_json hook
  EXPECT_EQ(t.json(TestProgram::ptr(n), QV_OBJECT), "null");
}

void hook_to_json(const qv_object_t *, qv_buffer_t *buf, const qv_program_t *) { qv_buffer__add_cstr(buf, "{\"h\":1}"); }

TEST(RenderJson, ObjectsGoThroughTheirHook) {
  TestProgram t;
  // The hook sits in the type's header, so it must be in place before the renders. JSON, text and
  // object text all give its output unchanged.
  t.type(t.t_Native)->header.to_json = hook_to_json;
  qv_object_t *n = t.object(t.t_Anon);
  n->type = t.t_Native;
  EXPECT_EQ(t.json(TestProgram::ptr(n), QV_OBJECT), "{\"h\":1}");
  EXPECT_EQ(t.text(TestProgram::ptr(n), QV_OBJECT), "{\"h\":1}");
  qv_buffer_t b{};
  qv_buffer__add_object_text(&b, n, &t.p);
  EXPECT_EQ(TestProgram::take(&b), "{\"h\":1}");
  // A String is added here as raw bytes, with the quote unescaped, unlike t.text, which escapes
  // it.
  qv_buffer__add_object_text(&b, t.string("raw\""), &t.p);
  EXPECT_EQ(TestProgram::take(&b), "raw\"");
}

TEST(RenderText, Durations) {
  TestProgram t;
  // A duration is shown in the largest unit its magnitude reaches: 999 stays us, 1000 is 1ms, and
  // two days are short of a week and give 2day. A year is 365 days, 31536000 s, and a month is a
  // twelfth of it, 2628000 s, so 3942000 s is 1.5month. Zero gives 0us.
  struct Case {
    int64_t us;
    const char *want;
  } cases[] = {
      {90000000, "1.5min"},        {604800000000, "1week"},       {5400000000, "1.5hour"},
      {2 * 86400000000ll, "2day"}, {0, "0us"},                    {-3000000, "-3s"},
      {1500, "1.5ms"},             {999, "999us"},                {-1, "-1us"},
      {31536000000000, "1year"},   {2628000000000, "1month"},     {1000, "1ms"},
      {3942000000000, "1.5month"},
  };
  for (const Case &c : cases) EXPECT_EQ(t.text(I(c.us), QV_DURATION), c.want) << c.us;
  EXPECT_EQ(t.text(I(2000 * 31536000000000ll), QV_DURATION, '.', ','), "2,000year");
  EXPECT_EQ(t.text(I(5400000000), QV_DURATION, ',', 0), "1,5hour");
  // INT64_MIN has no positive counterpart in int64_t, so its magnitude cannot be had by negating
  // it in that type. 9223372036854775808 us over 31536000000000 is about 292471.2 years; only the
  // whole part and the unit are pinned.
  std::string smallest = t.text(I(INT64_MIN), QV_DURATION);
  EXPECT_EQ(smallest.substr(0, 8), "-292471.") << smallest;
  EXPECT_EQ(smallest.substr(smallest.size() - 4), "year");
}

TEST(RenderText, OtherTags) {
  TestProgram t;
  // In the text form NaN and the infinities are bare words, not the objects that the JSON form
  // uses.
  EXPECT_EQ(t.text(F(NAN), QV_FLOAT), "nan");
  EXPECT_EQ(t.text(F(INFINITY), QV_FLOAT), "Infinity");
  EXPECT_EQ(t.text(F(-INFINITY), QV_FLOAT), "-Infinity");
  EXPECT_EQ(t.text(F(2.5e-12), QV_FLOAT), "2.5E-12");
  EXPECT_EQ(t.text(F(1234.5), QV_FLOAT, ',', '.'), "1.234,5");
  EXPECT_EQ(t.text(TestProgram::enum_value(t.t_Color, 0), QV_ENUM), "Color::red");
  EXPECT_EQ(t.text(TestProgram::ptr(t.string("a\"b\tc")), QV_OBJECT), "a\\\"b\\tc");
  EXPECT_EQ(t.text(0x1000, QV_NODE), "core.node:4096");
  EXPECT_EQ(t.text(UINT64_MAX, QV_NODE_GEO), "core.nodeGeo:18446744073709551615");
  EXPECT_EQ(t.text('q', QV_CHAR), "q");
  EXPECT_EQ(t.text(1234567, QV_INT, '.', ','), "1,234,567");
  EXPECT_EQ(t.text(I(-1), QV_TIME), "{\"_type\":\"core.time\",\"epoch\":0,\"us\":-1}");
  EXPECT_EQ(t.text(0, QV_NULL), "null");
  EXPECT_EQ(t.text(7, QV_RAW), "");
  // geo: the cell centre, each coordinate as a float in JSON
  EXPECT_EQ(t.text(qv_core_geohash__encode(0, 0), QV_GEO), "0.000000019802509057335555:0.00000004190951585769653");
  EXPECT_EQ(t.text(qv_core_geohash__encode(-85.05112878, -180), QV_GEO, ',', 0),
            "-85,05112876019749:-179,99999995809048");
  EXPECT_EQ(t.text(F(-0.0), QV_FLOAT), "-0.0");
  EXPECT_EQ(t.text(F(1.0157e-9), QV_FLOAT), "0.0000000010157");
  EXPECT_EQ(t.text(F(DBL_MAX), QV_FLOAT, ',', '.'), "1,7976931348623157E308");
  // Grouping touches only the digits before the decimal mark, so 0625 stays in one piece.
  EXPECT_EQ(t.text(F(123456.0625), QV_FLOAT, ',', '.'), "123.456,0625");
}

}  // namespace

namespace {

// A chain of `length` Points linked through next, the first one returned;
// note holds a String so that every Point renders whole.
qv_object_t *point_chain(TestProgram &t, uint32_t length) {
  qv_object_t *note = t.string("n");
  qv_object_t *head = nullptr, *prev = nullptr;
  for (uint32_t i = 0; i < length; i++) {
    qv_object_t *o = t.object(t.t_Point);
    t.set(o, 0, i, QV_INT);
    t.set(o, 5, TestProgram::ptr(note), QV_OBJECT);
    // The previous Point can be linked only now that its successor exists; the last one keeps next
    // unset, which ends the output.
    if (prev != nullptr) t.set(prev, 6, TestProgram::ptr(o), QV_OBJECT);
    if (head == nullptr) head = o;
    prev = o;
  }
  return head;
}

// Builds the text by joining strings, independent of the renderer. Each next opens inside the
// Point before it, so the closing braces gather at the end: a length of 2 ends in two of them.
std::string expected_chain(uint32_t length) {
  std::string s;
  for (uint32_t i = 0; i < length; i++) {
    s += "{\"_type\":\"app.Point\",\"x\":" + std::to_string(i) + ",\"extra\":null,\"ratio\":0.0,\"note\":\"n\"";
    if (i + 1 < length) s += ",\"next\":";
  }
  for (uint32_t i = 0; i < length; i++) s += "}";
  return s;
}

}  // namespace

// Every renderer stops at a value that holds itself or nests deeper than the
// limit, keeps the reason until it is taken, and renders the next value as
// before.
TEST(RenderDepth, CyclesAndDeepValuesFailWithAReason) {
  // The failure reason is kept outside the program and the buffers, since qv_render__take_error
  // needs neither. The first take therefore drops whatever an earlier test may have left, so that
  // the checks below see only their own failures.
  TestProgram t;
  using render_fn = std::string (TestProgram::*)(uint64_t, uint32_t, uint8_t, uint8_t);
  (void)qv_render__take_error();

  // A chain of exactly the limit must still render whole, while the one a single Point longer in
  // the table below must fail; together they pin the boundary.
  qv_object_t *at_limit = point_chain(t, QV_RENDER_MAX_DEPTH);
  std::string whole = t.json(TestProgram::ptr(at_limit), QV_OBJECT);
  EXPECT_EQ(qv_render__take_error(), nullptr);
  EXPECT_EQ(whole, expected_chain(QV_RENDER_MAX_DEPTH));

  qv_object_t *self = t.object(t.t_Point);
  t.set(self, 6, TestProgram::ptr(self), QV_OBJECT);
  qv_object_t *loop[3] = {t.object(t.t_Point), t.object(t.t_Point), t.object(t.t_Point)};
  // Links 0 to 1, 1 to 2 and 2 back to 0, so the cycle closes after three steps and a check
  // against the direct parent alone would miss it.
  for (int i = 0; i < 3; i++) t.set(loop[i], 6, TestProgram::ptr(loop[(i + 1) % 3]), QV_OBJECT);
  qv_object_t *in_any = t.object(t.t_Point);
  t.set(in_any, 2, TestProgram::ptr(in_any), QV_OBJECT);  // through the any field

  struct Case {
    qv_object_t *value;
    const char *reason;
  };
  const Case cases[] = {
      {self, "holds itself"},
      {loop[0], "holds itself"},
      {in_any, "holds itself"},
      {point_chain(t, QV_RENDER_MAX_DEPTH + 1), "nested too deeply"},
      {point_chain(t, 200000), "nested too deeply"},  // far beyond what the stack could take
  };
  const render_fn renderers[] = {&TestProgram::add, &TestProgram::text};
  for (const Case &c : cases) {
    std::string j = t.json(TestProgram::ptr(c.value), QV_OBJECT);
    const char *why = qv_render__take_error();
    ASSERT_NE(why, nullptr) << c.reason;
    EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
    EXPECT_EQ(qv_render__take_error(), nullptr);  // taken
    // Default arguments do not apply through a member pointer, so the separators are spelled out.
    // The wording of the reason was compared above; here it is enough that one was recorded.
    for (render_fn r : renderers) {
      (void)(t.*r)(TestProgram::ptr(c.value), QV_OBJECT, '.', 0);
      EXPECT_NE(qv_render__take_error(), nullptr) << c.reason;
    }
    // The next render is whole and byte-identical.
    EXPECT_EQ(t.json(TestProgram::ptr(at_limit), QV_OBJECT), whole);
    EXPECT_EQ(qv_render__take_error(), nullptr);
  }

  // The same object twice side by side is no cycle.
  qv_object_t *shared = point_chain(t, 1);
  // A cycle check must look at the objects still open on the current path, not at all those seen
  // so far: shared is finished in extra before next reaches it again.
  qv_object_t *both = t.object(t.t_Point);
  t.set(both, 2, TestProgram::ptr(shared), QV_OBJECT);
  t.set(both, 6, TestProgram::ptr(shared), QV_OBJECT);
  std::string one = expected_chain(1);
  EXPECT_EQ(t.json(TestProgram::ptr(both), QV_OBJECT),
            "{\"_type\":\"app.Point\",\"x\":0,\"extra\":" + one + ",\"ratio\":0.0,\"next\":" + one + "}");
  EXPECT_EQ(qv_render__take_error(), nullptr);

  // A failure stays until taken, also across renders of other values.
  (void)t.json(TestProgram::ptr(self), QV_OBJECT);
  // This render succeeds in full, yet does not clear the reason left by self, so a caller may
  // render several values and ask once at the end.
  EXPECT_EQ(t.json(TestProgram::ptr(shared), QV_OBJECT), one);
  EXPECT_NE(qv_render__take_error(), nullptr);
}

// A String or an object whose form does not fit its buffer (here one that
// would pass 4 GiB) is not written: every renderer drops what does not fit
// and reports "out of memory" until taken, and the next render is whole.
// Scalars fail so inside an object; alone they are a few bytes, which a
// buffer that cannot grow ends the process for, as for other small texts.
namespace {

struct RenderedValue {
  uint64_t v;
  uint32_t tag;
};

}  // namespace

TEST(RenderMemory, AValueThatDoesNotFitIsReportedAsOutOfMemory) {
  TestProgram t;
  qv_object_t *point = t.object(t.t_Point);
  t.set(point, 2, TestProgram::ptr(t.string("a \"quoted\" text")), QV_OBJECT);
  qv_object_t *scalars[4];
  qv_slot_t f;
  f.f = 1.5;
  const RenderedValue inside[] = {{12345, QV_INT}, {f.u, QV_FLOAT}, {TestProgram::enum_value(t.t_Color, 1), QV_ENUM},
                          {qv_core_geohash__encode(1.25, 2.5), QV_GEO}};
  for (int i = 0; i < 4; i++) {
    scalars[i] = t.object(t.t_Point);
    t.set(scalars[i], 2, inside[i].v, inside[i].tag);  // through the any field
  }
  // Rendered before the failures and compared again at the very end, so that damage left behind by
  // a failing render would show.
  const std::string point_json = t.json(TestProgram::ptr(point), QV_OBJECT);
  const RenderedValue values[] = {
      {TestProgram::ptr(t.string("text\twith escapes")), QV_OBJECT},
      {TestProgram::ptr(point), QV_OBJECT},
      {TestProgram::ptr(scalars[0]), QV_OBJECT},
      {TestProgram::ptr(scalars[1]), QV_OBJECT},
      {TestProgram::ptr(scalars[2]), QV_OBJECT},
      {TestProgram::ptr(scalars[3]), QV_OBJECT},
  };
  using render_fn = void (*)(qv_buffer_t *, uint64_t, uint32_t, const qv_program_t *);
  // Captureless lambdas convert to plain function pointers, which gives the calls one signature.
  // The object-text one casts v without looking at the tag, so each entry in values has to be an
  // object. The last one ignores the value and writes its own three bytes.
  const render_fn renderers[] = {
      [](qv_buffer_t *b, uint64_t v, uint32_t tag, const qv_program_t *p) { qv_buffer__add_as_json(b, v, tag, p); },
      [](qv_buffer_t *b, uint64_t v, uint32_t tag, const qv_program_t *p) { qv_buffer__add(b, v, tag, p); },
      [](qv_buffer_t *b, uint64_t v, uint32_t tag, const qv_program_t *p) { qv_buffer__add_as_string(b, v, tag, p); },
      [](qv_buffer_t *b, uint64_t v, uint32_t tag, const qv_program_t *p) {
        qv_buffer__add_object_text(b, reinterpret_cast<const qv_object_t *>(v), p);
        (void)tag;
      },
      [](qv_buffer_t *b, uint64_t, uint32_t, const qv_program_t *) { qv_buffer__add_json_string(b, "x\ty", 3); },
  };
  (void)qv_render__take_error();
  for (const RenderedValue &value : values) {
    for (size_t r = 0; r < std::size(renderers); r++) {
      SCOPED_TRACE(testing::Message() << "tag " << value.tag << " renderer " << r);
      qv_buffer_t b{};
      // A size of 4294967292 makes the buffer look nearly full while data is still null. A form
      // longer than three bytes would pass what 32 bits can count, so it must be refused before a
      // byte is copied through the null pointer.
      b.size = UINT32_MAX - 3;
      renderers[r](&b, value.v, value.tag, &t.p);
      EXPECT_EQ(b.size, UINT32_MAX - 3);
      EXPECT_EQ(b.data, nullptr);
      const char *why = qv_render__take_error();
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, "out of memory");
      EXPECT_EQ(qv_render__take_error(), nullptr);  // taken
      // The same value into a buffer with room: whole, and no error.
      qv_buffer_t ok{};
      // Shows that the failure came from the full buffer and not from the value.
      renderers[r](&ok, value.v, value.tag, &t.p);
      EXPECT_GT(ok.size, 0u);
      (void)TestProgram::take(&ok);
      EXPECT_EQ(qv_render__take_error(), nullptr);
    }
  }
  EXPECT_EQ(t.json(TestProgram::ptr(point), QV_OBJECT), point_json);
}
