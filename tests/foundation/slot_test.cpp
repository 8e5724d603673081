// Numeric readings, hashes and equality of tagged values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qv/value.h"
#include "test_program.h"

namespace {

using qv_test::TestProgram;

// Gives the bit pattern of a double as a slot payload by writing one union member and reading the
// other. A plain cast would convert the number instead: 2.5 would become 2.
uint64_t F(double x) {
  qv_slot_t s;
  s.f = x;
  return s.u;
}
// The cast wraps modulo 2^64, so -5 becomes 0xfffffffffffffffb, the two's complement payload of a
// signed value.
uint64_t I(int64_t x) { return (uint64_t)x; }

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tag alone decides how the payload is read. The same top bit means +2^63 for QV_NODE, QV_GEO
// and QV_TF4D, which read as unsigned, while QV_INT, QV_TIME and QV_DURATION read as signed. Tags
// with no numeric reading give 0.0 whatever the payload, hence the nonzero 7.
TEST(SlotNumbers, ToF64) {
  struct Case {
    uint64_t v;
    uint32_t tag;
    double want;
  } cases[] = {
      {1, QV_BOOL, 1.0},
      {0xff, QV_CHAR, -1.0},
      {0x141, QV_CHAR, 65.0},  // only the low byte counts
      {I(-5), QV_INT, -5.0},
      {I(-5), QV_TIME, -5.0},
      {I(-5), QV_DURATION, -5.0},
      {F(2.5), QV_FLOAT, 2.5},
      {0x8000000000000000ull, QV_NODE, 9223372036854775808.0},
      {0x8000000000000000ull, QV_GEO, 9223372036854775808.0},
      {0x8000000000000000ull, QV_TF4D, 9223372036854775808.0},
      {7, QV_RAW, 0.0},
      {7, QV_ENUM, 0.0},
      {7, QV_BLOCK_REF, 0.0},
      {7, QV_FUNCTION, 0.0},
      {7, QV_NULL, 0.0},
  };
  for (const Case &c : cases) EXPECT_EQ(qslot__to_f64(c.v, c.tag), c.want) << "tag " << c.tag;
}

// Floats truncate toward zero, and values outside the int64 range saturate, because a bare C++
// cast of them, or of NaN, is undefined. 2^63 is the first double too large and gives INT64_MAX;
// -2^63 fits exactly.
TEST(SlotNumbers, ToI64IsDefinedForEveryFloat) {
  struct Case {
    double x;
    int64_t want;
  } cases[] = {
      {3.9, 3},
      {-3.9, -3},
      {kNaN, 0},
      {INFINITY, INT64_MAX},
      {-INFINITY, INT64_MIN},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
  };
  for (const Case &c : cases) EXPECT_EQ(qslot__to_i64(F(c.x), QV_FLOAT), c.want) << c.x;
  EXPECT_EQ(qslot__to_i64(0xff, QV_CHAR), -1);
  EXPECT_EQ(qslot__to_i64(1, QV_BOOL), 1);
  EXPECT_EQ(qslot__to_i64(I(-7), QV_DURATION), -7);
  // The unsigned payload keeps its bits here, so all ones read back as -1.
  EXPECT_EQ(qslot__to_i64(0xffffffffffffffffull, QV_NODE_LIST), -1);
  EXPECT_EQ(qslot__to_i64(5, QV_ENUM), 0);
  EXPECT_EQ(qslot__to_i64(5, QV_OBJECT), 0);
}

// Signed values get 2^63 added, so that unsigned comparison of the keys follows signed order: -1
// becomes 0x7fffffffffffffff and 0 becomes 0x8000000000000000. Unsigned kinds such as QV_NODE keep
// their payload, so keys of different kinds need not be comparable.
TEST(SlotNumbers, OrderKeysSortLikeTheValues) {
  EXPECT_EQ(qslot__to_u64(I(-1), QV_INT), 0x7fffffffffffffffull);
  EXPECT_EQ(qslot__to_u64(0, QV_INT), 0x8000000000000000ull);
  EXPECT_EQ(qslot__to_u64(1, QV_BOOL), 1u);  // bool is not offset
  EXPECT_EQ(qslot__to_u64(0xff, QV_CHAR), 0x7fffffffffffffffull);
  // The float is first turned into an integer as in qslot__to_i64: -2.5 truncates to -2, and -2 +
  // 2^63 is 0x7ffffffffffffffe. NaN counts as 0, and huge values saturate to the two ends of the
  // key range.
  EXPECT_EQ(qslot__to_u64(F(-2.5), QV_FLOAT), 0x7ffffffffffffffeull);
  EXPECT_EQ(qslot__to_u64(F(kNaN), QV_FLOAT), 0x8000000000000000ull);
  EXPECT_EQ(qslot__to_u64(F(1e300), QV_FLOAT), UINT64_MAX);
  EXPECT_EQ(qslot__to_u64(F(-1e300), QV_FLOAT), 0u);
  EXPECT_EQ(qslot__to_u64(42, QV_NODE), 42u);
  EXPECT_EQ(qslot__to_u64(42, QV_FUNCTION), 0u);
  // Strict order between neighbours proves the order of the whole list. The two ends map to keys 0
  // and UINT64_MAX, so a wrapped offset would show up here.
  const int64_t sorted[] = {INT64_MIN, -1000, -1, 0, 1, 1000, INT64_MAX};
  for (size_t i = 1; i < sizeof sorted / sizeof *sorted; i++)
    EXPECT_LT(qslot__to_u64(I(sorted[i - 1]), QV_TIME), qslot__to_u64(I(sorted[i]), QV_TIME));
}

// Numbers that can compare equal across tags must hash alike. Since qslot__equals takes int 3 and
// float 3.5 as equal, a float hashes by its truncated integer, and 3, 3.0 and 3.7 share one hash.
TEST(SlotHash, Rules) {
  TestProgram t;
  EXPECT_EQ(qslot__hash(0, QV_NULL, &t.p), 0u);
  // Both bools hash to 1, so they collide and equality has to tell them apart.
  EXPECT_EQ(qslot__hash(0, QV_BOOL, &t.p), 1u);
  EXPECT_EQ(qslot__hash(1, QV_BOOL, &t.p), 1u);
  EXPECT_EQ(qslot__hash(1, QV_INT, &t.p), 0xb456bcfc34c2cb2cull);  // MurmurHash3 fmix64(1)
  EXPECT_EQ(qslot__hash(3, QV_INT, &t.p), qslot__hash(F(3.0), QV_FLOAT, &t.p));
  EXPECT_EQ(qslot__hash(3, QV_INT, &t.p), qslot__hash(F(3.7), QV_FLOAT, &t.p));
  EXPECT_EQ(qslot__hash(I(-3), QV_INT, &t.p), qslot__hash(F(-3.7), QV_FLOAT, &t.p));
  // The char is sign-extended before hashing, so byte 0xff hashes as the integer -1, not 255.
  EXPECT_EQ(qslot__hash(0xff, QV_CHAR, &t.p), qslot__hash(I(-1), QV_INT, &t.p));
  // The tag does not enter the hash; two integer-like kinds with the same payload collide.
  EXPECT_EQ(qslot__hash(77, QV_TIME, &t.p), qslot__hash(77, QV_NODE_GEO, &t.p));
  // from 2^63 up a float hashes as unsigned; beyond 2^64, NaN and the
  // infinities are saturated rather than undefined
  EXPECT_EQ(qslot__hash(F(9223372036854775808.0), QV_FLOAT, &t.p), qslot__hash(0x8000000000000000ull, QV_NODE, &t.p));
  EXPECT_EQ(qslot__hash(F(1e300), QV_FLOAT, &t.p), 0x64b5720b4b825f21ull);
  EXPECT_EQ(qslot__hash(F(INFINITY), QV_FLOAT, &t.p), 0x64b5720b4b825f21ull);
  EXPECT_EQ(qslot__hash(F(kNaN), QV_FLOAT, &t.p), qslot__hash(0, QV_INT, &t.p));
}

// Two separate objects with the same bytes must give one hash. The first call also stores the
// result in the string's hash field, so changing the bytes afterwards would leave a stale hash
// behind.
TEST(SlotHash, StringsHashByContentAndCache) {
  TestProgram t;
  qv_object_t *a = t.string("key");
  qv_object_t *b = t.string("key");
  uint64_t first = qslot__hash(TestProgram::ptr(a), QV_OBJECT, &t.p);
  EXPECT_EQ(((qv_core_string_t *)(void *)a)->hash, first);
  EXPECT_EQ(qslot__hash(TestProgram::ptr(a), QV_OBJECT, &t.p), first);
  EXPECT_EQ(qslot__hash(TestProgram::ptr(b), QV_OBJECT, &t.p), first);
  EXPECT_EQ(first, qv_program__hash_bytes("key", 3));  // unmixed FNV-1
}

// An enum hashes by its value index in the high 32 bits and its type's abi_index in the low 32,
// then mixed. Index 1 with abi_index 9 gives 0x100000009. The type id takes no part, so two types
// given the same abi_index collide on purpose here.
TEST(SlotHash, EnumsHashByAbiIndex) {
  TestProgram t;
  uint32_t other;
  qv_program_module__create_type(&t.p, t.app, t.sym("Shade"), &other);
  t.type(t.t_Color)->abi_index = 9;
  t.type(other)->abi_index = 9;
  uint64_t h = qslot__hash(TestProgram::enum_value(t.t_Color, 1), QV_ENUM, &t.p);
  EXPECT_EQ(h, qslot__mix((1ull << 32) | 9));
  EXPECT_EQ(h, qslot__hash(TestProgram::enum_value(other, 1), QV_ENUM, &t.p));
  EXPECT_NE(h, qslot__hash(TestProgram::enum_value(t.t_Color, 0), QV_ENUM, &t.p));
}

// A failed hash returns 0, which is also the hash of null, so the message on stderr is what tells
// the two apart.
TEST(SlotHash, UnhashableValuesReportAndGiveZero) {
  TestProgram t;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qslot__hash(t.f_main, QV_FUNCTION, &t.p), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "can't hash object\n{\"_type\":\"core.function\",\"name\":\"app::main\"}\n");

  // An object that is not a string reports its address, its type id and its fields as JSON. The
  // expected text is built at run time because the address changes between runs.
  qv_object_t *o = t.object(t.t_Anon);
  t.set(o, 0, 5, QV_INT);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qslot__hash(TestProgram::ptr(o), QV_OBJECT, &t.p), 0u);
  err = testing::internal::GetCapturedStderr();
  char head[96];
  snprintf(head, sizeof head, "can't hash object\n%p\n%d\n", (void *)o, (int)t.t_Anon);
  EXPECT_EQ(err, std::string(head) + "{\"v\":5}\n");

  // These tags have no description to print, so an empty line stands where the JSON would be.
  for (uint32_t tag : {QV_RAW, QV_BLOCK_REF, QV_ANY}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(qslot__hash(1, tag, &t.p), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "can't hash object\n\n") << tag;
  }
}

// The left operand picks the rule, so equality is not symmetric. A float on the left compares
// within a tolerance that accepts a difference of 5e-8 and rejects 2e-7. An int on the left
// compares order keys: 3 against 3.5 is true, since both keys are 3 + 2^63, yet 3.5 against 3 is
// false. Swapping operands can therefore change a result.
TEST(SlotEquals, LanguageEquality) {
  TestProgram t;
  struct Case {
    uint64_t a;
    uint32_t ta;
    uint64_t b;
    uint32_t tb;
    bool want;
  } cases[] = {
      {F(0.1 + 0.2), QV_FLOAT, F(0.3), QV_FLOAT, true},
      {F(1.0), QV_FLOAT, F(1.00000005), QV_FLOAT, true},
      {F(1.0), QV_FLOAT, F(1.0000002), QV_FLOAT, false},
      {F(kNaN), QV_FLOAT, F(kNaN), QV_FLOAT, false},
      {0, QV_NULL, 0, QV_NULL, true},
      {0, QV_NULL, 0, QV_INT, false},
      {0, QV_INT, 0, QV_NULL, false},
      {3, QV_INT, 3, QV_CHAR, true},
      {3, QV_INT, 3, QV_TIME, true},
      {1, QV_INT, 1, QV_BOOL, false},     // int keys are offset, bool keys are not
      {3, QV_INT, F(3.5), QV_FLOAT, true},  // the float's key is its truncation
      {F(3.5), QV_FLOAT, 3, QV_INT, false},  // tolerance test
      {F(3.0), QV_FLOAT, 3, QV_INT, true},
      {F(255.0), QV_FLOAT, 0xff, QV_CHAR, false},  // char reads signed: -1
      {0x101, QV_BOOL, 0x201, QV_BOOL, true},     // low bytes only
      {0x141, QV_CHAR, 0x41, QV_CHAR, true},
      {5, QV_NODE, 5, QV_NODE, true},
      {5, QV_NODE, 6, QV_NODE, false},
      {TestProgram::enum_value(t.t_Color, 1), QV_ENUM, TestProgram::enum_value(t.t_Color, 1), QV_ENUM, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(qslot__equals(c.a, c.ta, c.b, c.tb, &t.p), c.want) << c.ta << " vs " << c.tb;
}

// Strings compare by content and other objects by identity. "texT" has the same length as "text"
// and "tex" is a prefix of it, so neither a length check nor a prefix check alone would pass. An
// object against an int is false in both orders.
TEST(SlotEquals, Objects) {
  TestProgram t;
  uint64_t a = TestProgram::ptr(t.string("text")), b = TestProgram::ptr(t.string("text"));
  uint64_t c = TestProgram::ptr(t.string("texT")), d = TestProgram::ptr(t.string("tex"));
  uint64_t p1 = TestProgram::ptr(t.object(t.t_Anon)), p2 = TestProgram::ptr(t.object(t.t_Anon));
  EXPECT_TRUE(qslot__equals(a, QV_OBJECT, b, QV_OBJECT, &t.p));
  EXPECT_FALSE(qslot__equals(a, QV_OBJECT, c, QV_OBJECT, &t.p));
  EXPECT_FALSE(qslot__equals(a, QV_OBJECT, d, QV_OBJECT, &t.p));
  EXPECT_TRUE(qslot__equals(p1, QV_OBJECT, p1, QV_OBJECT, &t.p));
  EXPECT_FALSE(qslot__equals(p1, QV_OBJECT, p2, QV_OBJECT, &t.p));  // identity
  EXPECT_FALSE(qslot__equals(a, QV_OBJECT, p1, QV_OBJECT, &t.p));
  EXPECT_FALSE(qslot__equals(a, QV_OBJECT, 0, QV_INT, &t.p));
  EXPECT_FALSE(qslot__equals(0, QV_INT, a, QV_OBJECT, &t.p));
  EXPECT_NE(((qv_core_string_t *)(uintptr_t)a)->hash, 0u);  // hashes were cached on the way
}

// Both payloads are 1, so the false result comes from the tags and not from differing values. Even
// two equal functions count as an error here, unlike in qv_object__set_at_equals, which stays
// silent.
TEST(SlotEquals, NonsensicalComparisonsReport) {
  TestProgram t;
  struct Case {
    uint32_t ta, tb;
  } cases[] = {{QV_FUNCTION, QV_FUNCTION}, {QV_RAW, QV_RAW}, {QV_BLOCK_REF, QV_BLOCK_REF},
               {QV_ENUM, QV_INT},         {QV_RAW, QV_INT}, {QV_FUNCTION, QV_INT}};
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qslot__equals(1, c.ta, 1, c.tb, &t.p));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "inconsistency error (qslot__equals)\n") << c.ta << " " << c.tb;
  }
}

// Stricter than qslot__equals: the tags must match and floats get no tolerance, so int 3 differs
// from time 3 and 1.0 from 1.00000005. Floats still compare as numbers and not as bits, which
// makes 0.0 equal to -0.0 and NaN unequal to itself. Strings keep comparing by content.
TEST(SlotStrictEquals, Rules) {
  TestProgram t;
  uint64_t a = TestProgram::ptr(t.string("same")), b = TestProgram::ptr(t.string("same"));
  uint64_t p1 = TestProgram::ptr(t.object(t.t_Anon)), p2 = TestProgram::ptr(t.object(t.t_Anon));
  EXPECT_FALSE(qv_object__set_at_equals(F(kNaN), QV_FLOAT, F(kNaN), QV_FLOAT, &t.p));
  EXPECT_TRUE(qv_object__set_at_equals(F(0.0), QV_FLOAT, F(-0.0), QV_FLOAT, &t.p));
  EXPECT_FALSE(qv_object__set_at_equals(F(1.0), QV_FLOAT, F(1.00000005), QV_FLOAT, &t.p));
  EXPECT_TRUE(qv_object__set_at_equals(a, QV_OBJECT, b, QV_OBJECT, &t.p));
  EXPECT_FALSE(qv_object__set_at_equals(p1, QV_OBJECT, p2, QV_OBJECT, &t.p));
  EXPECT_TRUE(qv_object__set_at_equals(p1, QV_OBJECT, p1, QV_OBJECT, &t.p));
  EXPECT_FALSE(qv_object__set_at_equals(3, QV_INT, 3, QV_TIME, &t.p));
  EXPECT_FALSE(qv_object__set_at_equals(3, QV_INT, F(3.0), QV_FLOAT, &t.p));
  EXPECT_TRUE(qv_object__set_at_equals(0, QV_NULL, 0, QV_NULL, &t.p));
  EXPECT_FALSE(qv_object__set_at_equals(0, QV_NULL, 0, QV_INT, &t.p));
  EXPECT_TRUE(qv_object__set_at_equals(0x141, QV_CHAR, 0x41, QV_CHAR, &t.p));
  EXPECT_TRUE(qv_object__set_at_equals(9, QV_TF2D, 9, QV_TF2D, &t.p));
  // A function does not even equal itself, and the capture proves that this refusal prints
  // nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qv_object__set_at_equals(t.f_main, QV_FUNCTION, t.f_main, QV_FUNCTION, &t.p));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no message
}

}  // namespace
