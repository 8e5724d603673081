// Conversions of stored values whose field changed type: which changes may
// keep values, and which values each keeps.
#include "foundation/stored_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "qv/core_types.h"
#include "qv/memory.h"
#include "qv/string.h"

namespace {

// Stands in for the String type id during these tests; kStringType + 1 then serves as an object
// type that is not String.
constexpr uint32_t kStringType = 22;

// Copies the bits of a double into a slot payload; a cast would convert the value instead.
uint64_t bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

// Each test runs with the global qv_core_String set to a known id, because the conversions
// recognise a String by comparing type ids. The global is shared by the whole process, so TearDown
// must put it back for other tests.
class StoredConvert : public ::testing::Test {
 protected:
  // Initialised when the fixture is constructed, before SetUp overwrites the global, so it holds
  // the value to restore.
  uint32_t saved_ = qv_core_String;
  qv_program_t prog_{};
  void SetUp() override { qv_core_String = kStringType; }
  void TearDown() override { qv_core_String = saved_; }

  // Fields other than tag and type stay zero. The type matters for QV_OBJECT targets, where it
  // says whether the field takes a String.
  static qv_program_field_t field(uint32_t tag, uint32_t type = 0) {
    qv_program_field_t f{};
    f.tag = tag;
    f.type = type;
    return f;
  }

  // The converted value described: "null" when it does not convert,
  // otherwise "<tag>:<value>", a String as its bytes.
  std::string convert(uint64_t v, qv_type_t t, const qv_program_field_t &f) {
    // Left uninitialised, so it may be read only when the returned tag is not QV_NULL.
    qv_slot_t out;
    const qv_type_t r = qv_stored__convert(v, t, &f, nullptr, &prog_, &out);
    switch (r) {
      case QV_NULL:
        return "null";
      case QV_INT:
        return "int:" + std::to_string((int64_t)out.u);
      case QV_BOOL:
        return out.u ? "bool:true" : "bool:false";
      case QV_CHAR:
        return std::string("char:") + (char)out.u;
      case QV_FLOAT: {
        double d;
        memcpy(&d, &out.u, 8);
        char text[64];
        // Seventeen significant digits tell any two doubles apart, so a result that is off by one
        // bit still fails the comparison.
        snprintf(text, sizeof text, "float:%.17g", d);
        return text;
      }
      case QV_OBJECT: {
        // A new String comes back with one reference and no owner, so the caller has to free it.
        // The text is copied out first, and the size passed to the free call is computed from the
        // string's own length.
        EXPECT_EQ(out.o->type, kStringType);
        EXPECT_EQ(out.o->owner, nullptr);
        EXPECT_EQ(out.o->refcount, 1u);
        const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(out.o);
        std::string text = "String:" + std::string(s->bytes, s->length);
        qv_free_tls(out.o, qv_core_string__alloc_size(s->length));
        return text;
      }
      default:
        return "tag " + std::to_string(r);
    }
  }

  // Converts a temporary String to a field with the given tag. The source is freed here after the
  // conversion, so the converter must neither free it nor keep a pointer to it.
  std::string from_text(const std::string &text, uint32_t to) {
    qv_object_t *s = qv_core_string__create_from(text.data(), text.size());
    const std::string r = convert((uint64_t)(uintptr_t)s, QV_OBJECT, field(to));
    qv_free_tls(s, qv_core_string__alloc_size(text.size()));
    return r;
  }
};

// Tests the decision made from the types alone. A true answer means that some values may survive,
// not that each one does: float to int is allowed, yet 2.5 converts to null. The two flags
// separate String from other objects, as both carry QV_OBJECT.
TEST_F(StoredConvert, WhichChangesMayKeepValues) {
  struct Case {
    uint32_t from;
    bool from_string;
    uint32_t to;
    bool to_string;
    bool may;
  };
  // Int and float convert both ways, and String converts to and from int, float, bool and char.
  // From QV_ANY the answer is yes even for a non-String object, as the declared type does not tell
  // what the value holds.
  const Case cases[] = {
      {QV_INT, false, QV_FLOAT, false, true},       {QV_FLOAT, false, QV_INT, false, true},
      {QV_INT, false, QV_OBJECT, true, true},       {QV_FLOAT, false, QV_OBJECT, true, true},
      {QV_BOOL, false, QV_OBJECT, true, true},      {QV_CHAR, false, QV_OBJECT, true, true},
      {QV_OBJECT, true, QV_INT, false, true},       {QV_OBJECT, true, QV_FLOAT, false, true},
      {QV_OBJECT, true, QV_BOOL, false, true},      {QV_OBJECT, true, QV_CHAR, false, true},
      {QV_INT, false, QV_BOOL, false, false},       {QV_BOOL, false, QV_INT, false, false},
      {QV_INT, false, QV_OBJECT, false, false},     {QV_OBJECT, false, QV_INT, false, false},
      {QV_TIME, false, QV_OBJECT, true, false},     {QV_DURATION, false, QV_INT, false, false},
      {QV_OBJECT, true, QV_TIME, false, false},     {QV_ENUM, false, QV_OBJECT, true, false},
      {QV_INT, false, QV_DURATION, false, false},   {QV_FLOAT, false, QV_CHAR, false, false},
      {QV_ANY, false, QV_INT, false, true},         {QV_ANY, false, QV_OBJECT, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + (c.from_string ? "S" : "") + " to " + std::to_string(c.to) +
                 (c.to_string ? "S" : ""));
    EXPECT_EQ(c.may, qv_stored__may_convert(c.from, c.from_string, c.to, c.to_string));
  }
}

// Int to float may round, but float to int must be exact: the value has to be whole and within the
// int64 range. So -1e-300 is refused instead of becoming 0, while -0.0 is accepted as 0.
TEST_F(StoredConvert, NumbersBetweenIntAndFloat) {
  const qv_program_field_t to_float = field(QV_FLOAT), to_int = field(QV_INT);
  EXPECT_EQ("float:3", convert(3, QV_INT, to_float));
  EXPECT_EQ("float:-40", convert((uint64_t)-40, QV_INT, to_float));
  // Every int converts; beyond 2^53 to the nearest float.
  EXPECT_EQ("float:9007199254740992", convert((uint64_t)((INT64_C(1) << 53) + 1), QV_INT, to_float));

  struct Case {
    double from;
    const char *to;
  };
  // The range is lopsided: -2^63 is an int but 2^63 is not. Doubles just below 2^63 are 1024
  // apart, which makes 2^63 - 1024 the largest one that converts.
  const Case cases[] = {
      {4.0, "int:4"},
      {-2.0, "int:-2"},
      {-0.0, "int:0"},
      {2.5, "null"},
      {-1e-300, "null"},
      {9223372036854775807.0, "null"},  // 2^63, one past the largest int
      {-9223372036854775808.0, "int:-9223372036854775808"},
      {9223372036854774784.0, "int:9223372036854774784"},  // the largest float below 2^63
      {1e300, "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(c.to, convert(bits(c.from), QV_FLOAT, to_int));
  }
}

// The text forms here are the ones the reverse conversion accepts. A whole float keeps its ".0",
// and an exponent is written as E20, with a capital letter and no plus sign.
TEST_F(StoredConvert, ValuesToTheirText) {
  const qv_program_field_t to_string = field(QV_OBJECT, kStringType);
  EXPECT_EQ("String:12", convert(12, QV_INT, to_string));
  EXPECT_EQ("String:-9223372036854775808", convert((uint64_t)INT64_MIN, QV_INT, to_string));
  EXPECT_EQ("String:2.5", convert(bits(2.5), QV_FLOAT, to_string));
  EXPECT_EQ("String:4.0", convert(bits(4.0), QV_FLOAT, to_string));
  EXPECT_EQ("String:1.5E20", convert(bits(1.5e20), QV_FLOAT, to_string));
  EXPECT_EQ("String:true", convert(1, QV_BOOL, to_string));
  EXPECT_EQ("String:false", convert(0, QV_BOOL, to_string));
  EXPECT_EQ("String:x", convert('x', QV_CHAR, to_string));
  // A field declared with an object type other than String takes no text.
  EXPECT_EQ("null", convert(12, QV_INT, field(QV_OBJECT, kStringType + 1)));
}

// Text converts only if it is the form the value itself would be written in, so "012", "+12" and
// "2.50" are refused even though a lenient parser would take them. Float targets also accept plain
// integer text such as "2", provided the double holds it exactly: 9007199254740993 is 2^53 + 1,
// which would round to 9007199254740992, so it is refused.
TEST_F(StoredConvert, TextBackToValuesOnlyWhenExact) {
  struct Case {
    const char *text;
    uint32_t to;
    const char *value;
  };
  const Case cases[] = {
      {"12", QV_INT, "int:12"},
      {"-5", QV_INT, "int:-5"},
      {"0", QV_INT, "int:0"},
      {"9223372036854775807", QV_INT, "int:9223372036854775807"},
      {"-9223372036854775808", QV_INT, "int:-9223372036854775808"},
      {"9223372036854775808", QV_INT, "null"},
      {"012", QV_INT, "null"},
      {"+12", QV_INT, "null"},
      {" 12", QV_INT, "null"},
      {"12 ", QV_INT, "null"},
      {"-0", QV_INT, "null"},
      {"1e3", QV_INT, "null"},
      {"12.0", QV_INT, "null"},
      {"", QV_INT, "null"},
      {"abc", QV_INT, "null"},
      {"2.5", QV_FLOAT, "float:2.5"},
      {"4.0", QV_FLOAT, "float:4"},
      {"2", QV_FLOAT, "float:2"},
      {"-40", QV_FLOAT, "float:-40"},
      {"1.5E20", QV_FLOAT, "float:1.5e+20"},
      {"9007199254740992", QV_FLOAT, "float:9007199254740992"},
      {"9007199254740993", QV_FLOAT, "null"},
      {"2.50", QV_FLOAT, "null"},
      {"1e20", QV_FLOAT, "null"},
      {".5", QV_FLOAT, "null"},
      {"0x10", QV_FLOAT, "null"},
      {"", QV_FLOAT, "null"},
      {"true", QV_BOOL, "bool:true"},
      {"false", QV_BOOL, "bool:false"},
      {"True", QV_BOOL, "null"},
      {"1", QV_BOOL, "null"},
      {"a", QV_CHAR, "char:a"},
      {"ab", QV_CHAR, "null"},
      {"", QV_CHAR, "null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" to " + std::to_string(c.to));
    EXPECT_EQ(c.value, from_text(c.text, c.to));
  }
  // Bytes after a NUL are part of the text.
  EXPECT_EQ("null", from_text(std::string("12\0" "3", 4), QV_INT));
  // The length of 4 includes the NUL, where a parser of C strings would stop and accept 2.5. The
  // literal in the case above is split in two so that \0 and 3 are not read as one octal escape.
  EXPECT_EQ("null", from_text(std::string("2.5\0", 4), QV_FLOAT));
}

// The type id decides, not the contents: the bytes "12" would convert to an int if the object were
// still a String. A null object pointer gives null without being followed, and bool to int or time
// to String is refused for the value just as it is for the types.
TEST_F(StoredConvert, OnlyStringsConvertToValues) {
  qv_object_t *s = qv_core_string__create_from("12", 2);
  s->type = kStringType + 1;  // an object of another type
  EXPECT_EQ("null", convert((uint64_t)(uintptr_t)s, QV_OBJECT, field(QV_INT)));
  qv_free_tls(s, qv_core_string__alloc_size(2));
  EXPECT_EQ("null", convert(0, QV_OBJECT, field(QV_INT)));
  EXPECT_EQ("null", convert(7, QV_BOOL, field(QV_INT)));
  EXPECT_EQ("null", convert(7, QV_TIME, field(QV_OBJECT, kStringType)));
}

}  // namespace
