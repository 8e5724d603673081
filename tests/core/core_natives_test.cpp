// The module-level natives of core (valueOf, valueEnum, parseNumber, clone,
// sameType, setFrom), time's min and max, and Tuple.new.
#include <gtest/gtest.h>

#include "core_fixture.h"

using namespace core_test;

namespace {

// Fixture shared by the tests: it builds a program and a VM over it, and offers short helpers that
// make argument values. Objects made through S, item or keep stay alive until the test ends; a
// reference returned by a native is not recorded here, so the test drops it itself.
class CoreNatives : public ::testing::Test {
 protected:
  // Declared ahead of vm because members are initialised in declaration order and vm is built from
  // P.
  Program P;
  VM vm{P};
  // One reference per entry, given back by the destructor. A test must not also drop an object it
  // has put here, or that reference would be released twice.
  std::vector<qv_object_t *> held;

  // The body runs before the members are destroyed, so vm is still usable while the held objects
  // are dropped.
  ~CoreNatives() override {
    for (qv_object_t *o : held) vm.drop(o);
  }
  qv_object_t *keep(qv_object_t *o) {
    held.push_back(o);
    return o;
  }
  Val S(const std::string &s) { return Obj(keep(vm.str(s))); }
  Val E(uint32_t type, uint32_t index) { return Tagged(P.enum_value(type, index), QV_ENUM); }
  // Fills fields 0 and 1 only; field 2 stays as created until a test sets it. The checks are
  // EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns a pointer.
  qv_object_t *item(int64_t a, Val b) {
    qv_object_t *o = keep(qv_object__create(P.type(P.t_Item)));
    EXPECT_TRUE(qv_object__set_at(o, 0, (uint64_t)a, QV_INT, vm.m));
    EXPECT_TRUE(qv_object__set_at(o, 1, b.v, b.tag, vm.m));
    return o;
  }
};

TEST_F(CoreNatives, ParseNumberReadsIntsAndFloats) {
  // Only the field that matches tag is compared; the other is a zero filler. The rows also fix
  // what may follow the digits: blanks are passed over, a newline ends the number so "42\nrest" is
  // 42, and a d or D suffix makes a float of an integer text.
  struct Case {
    const char *text;
    qv_type_t tag;
    int64_t i;
    double f;
  } cases[] = {
      {"42", QV_INT, 42, 0},          {"-7", QV_INT, -7, 0},           {"+7", QV_INT, 7, 0},
      {"1_000_000", QV_INT, 1000000, 0}, {"3.25", QV_FLOAT, 0, 3.25},  {"5.", QV_FLOAT, 0, 5.0},
      {".5", QV_FLOAT, 0, 0.5},       {"2e3", QV_FLOAT, 0, 2000.0},    {"1.5E-2", QV_FLOAT, 0, 0.015},
      {"12d", QV_FLOAT, 0, 12.0},     {"-12D", QV_FLOAT, 0, -12.0},    {"42 \t\r", QV_INT, 42, 0},
      {"42\nrest", QV_INT, 42, 0},    {"-.5", QV_FLOAT, 0, -0.5},      {"+5.", QV_FLOAT, 0, 5.0},
      {".5e1", QV_FLOAT, 0, 5.0},     {"-2.5e1", QV_FLOAT, 0, -25.0},  {"0", QV_INT, 0, 0},
      {"9223372036854775807", QV_INT, INT64_MAX, 0}, {"-9223372036854775808", QV_INT, INT64_MIN, 0},
      {"9223372036854775808.0", QV_FLOAT, 0, 9223372036854775808.0},
      {"99999999999999999999d", QV_FLOAT, 0, 1e20},
      {"99999999999999999999e0", QV_FLOAT, 0, 1e20},
  };
  for (const Case &c : cases) {
    Val r = vm.call_static(qv_core__parseNumber, {S(c.text)});
    EXPECT_EQ(vm.code, 0u) << c.text << ": " << vm.message;
    ASSERT_EQ(r.tag, c.tag) << c.text;
    if (c.tag == QV_INT)
      EXPECT_EQ((int64_t)r.v, c.i) << c.text;
    else
      EXPECT_DOUBLE_EQ(as_f64(r.v), c.f) << c.text;
  }
}

TEST_F(CoreNatives, ParseNumberReadsFloatsExactly) {
  // The nearest double, bit for bit, as the C library reads the same text:
  // long fractions, the printed extremes, exponents out of range.
  struct Case {
    // text is what the native reads, as_c a spelling of the same value that strtod accepts. They
    // differ where strtod would stop early: "1_000.5e-2" has an underscore, so its partner is
    // "10.005".
    const char *text, *as_c;
  } cases[] = {
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.3333333333333333", "0.3333333333333333"},
      {"1.7976931348623157E308", "1.7976931348623157e308"},
      {"-1.7976931348623157E308", "-1.7976931348623157e308"},
      {"5.0E-324", "5e-324"},
      {"2.2250738585072014E-308", "2.2250738585072014e-308"},
      {"0.0000000010157", "1.0157e-9"},
      {"1.2345678901275E11", "123456789012.75"},
      {"18446744073709551616.5", "18446744073709551616.5"},
      {"9007199254740993.0", "9007199254740993"},
      {"-0.0", "-0.0"},
      {"0e999999999999999999999", "0"},
      {"1e999999999999999999999", "inf"},
      {"-1e400", "-inf"},
      {"1e-400", "0"},
      {"0.000001e-400", "0"},
      {"0.001e400", "inf"},
      {"-0.001e400", "-inf"},
      {"1000e-400", "0"},
      {"1_000.5e-2", "10.005"},
      {"1_0e400", "inf"},
      {"0_000.0001", "0.0001"},
  };
  for (const Case &c : cases) {
    Val r = vm.call_static(qv_core__parseNumber, {S(c.text)});
    EXPECT_EQ(vm.code, 0u) << c.text << ": " << vm.message;
    ASSERT_EQ(r.tag, QV_FLOAT) << c.text;
    // Comparing the raw bits is stricter than EXPECT_DOUBLE_EQ, which tolerates a few units in the
    // last place and treats -0.0 and 0.0 as equal.
    EXPECT_EQ(r.v, f64(strtod(c.as_c, nullptr))) << c.text << " read as " << as_f64(r.v);
  }
  // Many integer digits under a negative exponent still pass the largest
  // double; many zeros after the point under a positive one reach the
  // smallest.
  const std::string wide = "1" + std::string(320, '0');
  // wide is 10^320, so e-5 leaves 10^315 and .5e-10 about 10^310, both above the largest double of
  // about 1.8e308. The last text is 10^-331 times 10^10, which is 10^-321, a subnormal and not
  // zero.
  for (const auto &[text, as_c] : {std::pair<std::string, const char *>{wide + "e-5", "inf"},
                                   {wide + ".5e-10", "inf"},
                                   {"0." + std::string(330, '0') + "1e10", "1e-321"}}) {
    Val r = vm.call_static(qv_core__parseNumber, {S(text.c_str())});
    ASSERT_EQ(r.tag, QV_FLOAT) << text;
    EXPECT_EQ(r.v, f64(strtod(as_c, nullptr))) << text << " read as " << as_f64(r.v);
  }
  // Random doubles as the writers print them read back bit for bit.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  // A xorshift generator with a fixed nonzero seed: the sequence is the same on each run, so a
  // failure can be repeated, and the state cannot become zero.
  for (int i = 0; i < 5000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    memcpy(&d, &x, sizeof d);
    // Infinities and NaNs print as words, not digits, so they are left out.
    if (!std::isfinite(d)) continue;
    char text[40];
    // Seventeen significant digits are enough to identify any finite double, which is what lets
    // the bits be compared with x below.
    snprintf(text, sizeof text, "%.17g", d);
    std::string plain = text;  // without the '+' of a positive exponent
    // The reader refuses a plus sign in an exponent, as "1e+5" shows in ParseNumberRejects, so
    // "1e+20" becomes "1e20" first.
    if (plain.find("e+") != std::string::npos) plain.erase(plain.find("e+") + 1, 1);
    snprintf(text, sizeof text, "%s", plain.c_str());
    Val r = vm.call_static(qv_core__parseNumber, {S(text)});
    // %.17g prints some whole values without a point or exponent, and those read as ints. For them
    // only the tag is checked.
    ASSERT_EQ(r.tag, strpbrk(text, ".e") != nullptr ? QV_FLOAT : QV_INT) << text;
    if (r.tag == QV_FLOAT) {
      EXPECT_EQ(r.v, x) << text;
    }
  }
}

TEST_F(CoreNatives, ParseNumberRejects) {
  // An underscore must stand between two digits, and blanks are refused in front though allowed
  // behind. "-\n5" fails because the newline ends the number before any digit was read.
  for (const char *text : {"", " 42", "_1", "-_1", "1e", "1e-", "1e+5", "12abc", "0x10", "1_", "1__2", "1_.5",
                           "abc", "4 2", "1.2.3", "1e5d",
                           // a sign or a point without a digit holds no number
                           "-", "+", ".", "-.", "+.", "-e5", ".e5", "-d", ".D", "- 5", "-\n5"}) {
    vm.run(qv_core__parseNumber, Null(), {S(text)});
    EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << text;
    EXPECT_EQ(vm.message, "bad number format") << text;
  }
  vm.run(qv_core__parseNumber, Null(), {Null()});
  EXPECT_EQ(vm.message, "bad number format");
  // An integer text beyond the 64-bit range has no int reading: an error,
  // never a wrapped value (with a fraction or exponent it is a float).
  for (const char *text : {"9223372036854775808", "-9223372036854775809", "18446744073709551615",
                           "18446744073709551616", "99999999999999999999", "-99_999_999_999_999_999_999"}) {
    // Wrapping would turn these into plausible ints: 9223372036854775808 into INT64_MIN,
    // 18446744073709551615 into -1 and 18446744073709551616 into 0.
    Val r = vm.call_static(qv_core__parseNumber, {S(text)});
    EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << text << " gave " << (int64_t)r.v;
    EXPECT_EQ(vm.message, "integer out of the 64-bit range") << text;
  }
}

TEST_F(CoreNatives, ValueOfGivesTheDeclaredValue) {
  Val r = vm.call_static(qv_core__valueOf, {E(P.t_Color, 0)});
  ASSERT_EQ(r.tag, QV_OBJECT);
  EXPECT_EQ(r.v, ptr(P.constant("r")));  // the program's own String
  r = vm.call_static(qv_core__valueOf, {E(P.t_Color, 1)});
  EXPECT_EQ(r.tag, QV_INT);
  EXPECT_EQ(r.v, 2u);
  r = vm.call_static(qv_core__valueOf, {E(P.t_Color, 2)});
  EXPECT_EQ(r.tag, QV_FLOAT);
  EXPECT_EQ(as_f64(r.v), 2.5);
  // This enum value yields null, which is a normal result and not an error.
  r = vm.call_static(qv_core__valueOf, {E(P.t_Shade, 0)});
  EXPECT_EQ(r.tag, QV_NULL);
  vm.run(qv_core__valueOf, Null(), {Int(1)});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  EXPECT_EQ(vm.message, "valueOf takes an enum value, not int");
}

TEST_F(CoreNatives, ValueEnumSteps) {
  struct Case {
    uint32_t from;
    int64_t offset;
    int64_t expected;  // -1: null
  } cases[] = {{0, -1, -1}, {2, 1, -1}, {1, 0, 1}, {0, 2, 2}, {2, -2, 0}, {0, 3, -1}, {1, -5, -1},
               // offsets whose low 32 bits alone would land inside the enum
               {0, INT64_C(1) << 32, -1}, {0, (INT64_C(1) << 32) + 1, -1}, {1, INT64_MIN, -1},
               {2, -(INT64_C(1) << 32) - 2, -1}, {0, INT64_MAX, -1}};
  // The expected index is from + offset when that names a value of the enum: 2 - 2 gives 0, while
  // 2 + 1 gives null. With 2^32 + 1 from index 0, a sum cut to 32 bits would wrongly give index 1.
  for (const Case &c : cases) {
    Val r = vm.call_static(qv_core__valueEnum, {E(P.t_Color, c.from), Int(c.offset)});
    if (c.expected < 0) {
      EXPECT_EQ(r.tag, QV_NULL) << c.from << " " << c.offset;
    } else {
      EXPECT_EQ(r.tag, QV_ENUM);
      EXPECT_EQ(r.v, P.enum_value(P.t_Color, (uint32_t)c.expected));
    }
  }
  vm.run(qv_core__valueEnum, Null(), {Int(1), Int(0)});
  // The code differs from the one valueOf raises for the same mistake, so callers cannot test for
  // a single code.
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  EXPECT_EQ(vm.message, "valueEnum takes an enum value, not int");
}

TEST_F(CoreNatives, CloneCopiesObjectsOnly) {
  Val s = S("text");
  Val r = vm.call_static(qv_core__clone, {s});
  ASSERT_EQ(r.tag, QV_OBJECT);
  EXPECT_NE(r.v, s.v);
  EXPECT_EQ(VM::text(r), "text");
  // The copy carries one reference, owned by the caller, hence the drop that follows.
  EXPECT_EQ(((qv_object_t *)r.v)->refcount, 1u);
  vm.drop(r);
  r = vm.call_static(qv_core__clone, {Int(5)});
  EXPECT_EQ(r.tag, QV_INT);
  EXPECT_EQ(r.v, 5u);
  qv_object_t *it = item(3, S("inner"));
  r = vm.call_static(qv_core__clone, {Obj(it)});
  ASSERT_EQ(r.tag, QV_OBJECT);
  EXPECT_NE(r.v, ptr(it));
  // Equal JSON proves equal contents; it does not tell whether the inner string was copied or
  // shared.
  EXPECT_EQ(vm.json(r), vm.json(it));
  vm.drop(r);
}

TEST_F(CoreNatives, SameType) {
  auto same = [&](Val a, Val b) {
    Val r = vm.call_static(qv_core__sameType, {a, b});
    EXPECT_EQ(r.tag, QV_BOOL);
    return r.v != 0;
  };
  EXPECT_TRUE(same(Int(1), Int(2)));
  EXPECT_FALSE(same(Int(1), Float(1.0)));
  // Two enum values count as the same type even when their enums differ, whereas objects are told
  // apart by class: an Item and a String do not match.
  EXPECT_TRUE(same(E(P.t_Color, 0), E(P.t_Shade, 1)));
  EXPECT_FALSE(same(Obj(item(1, Null())), S("x")));
  EXPECT_TRUE(same(S("a"), S("b")));
  EXPECT_TRUE(same(Null(), Null()));
  EXPECT_FALSE(same(Null(), Int(0)));
}

TEST_F(CoreNatives, SetFromCopiesFieldsByName) {
  qv_object_t *src = item(7, Int(8));
  qv_object_t *text = vm.str("shared");
  ASSERT_TRUE(qv_object__set_at(src, 2, ptr(text), QV_OBJECT, vm.m));
  // Storing the string in src took a reference of its own, so after this drop src holds the only
  // one. That makes the count of 2 below mean src plus dst.
  vm.drop(text);
  qv_object_t *dst = keep(qv_object__create(P.type(P.t_Other)));
  ASSERT_TRUE(qv_object__set_at(dst, 2, 99, QV_INT, vm.m));  // Other.extra: Item has none
  vm.run(qv_core__setFrom, Null(), {Obj(dst), Obj(src), Bool(false)});
  EXPECT_EQ(vm.code, 0u) << vm.message;
  qv_type_t tag;
  EXPECT_EQ(qv_object__get_offset(dst, 0, &tag, &P.p), 7u);
  // The string sits in field 2 of Item but arrives in field 1 of Other, so fields are not matched
  // by position.
  EXPECT_EQ(qv_object__get_offset(dst, 1, &tag, &P.p), ptr(text));  // shared
  EXPECT_EQ(text->refcount, 2u);
  EXPECT_EQ(qv_object__get_offset(dst, 2, &tag, &P.p), 99u);
  // with clone, a copy of its own
  qv_object_t *dst2 = keep(qv_object__create(P.type(P.t_Other)));
  vm.run(qv_core__setFrom, Null(), {Obj(dst2), Obj(src), Bool(true)});
  uint64_t copied = qv_object__get_offset(dst2, 1, &tag, &P.p);
  ASSERT_EQ(tag, QV_OBJECT);
  EXPECT_NE(copied, ptr(text));
  EXPECT_EQ(VM::text(Obj((qv_object_t *)copied)), "shared");
  // Only dst2 refers to the copy, so the test has nothing to drop.
  EXPECT_EQ(((qv_object_t *)copied)->refcount, 1u);
  // an absent nullable field leaves the destination's field as it was
  qv_object_t *src2 = item(1, Null());
  vm.run(qv_core__setFrom, Null(), {Obj(dst), Obj(src2), Bool(false)});
  EXPECT_EQ(qv_object__get_offset(dst, 1, &tag, &P.p), ptr(text));
  EXPECT_EQ(qv_object__get_offset(dst, 0, &tag, &P.p), 1u);
}

TEST_F(CoreNatives, SetFromRefusesNativeTypes) {
  qv_object_t *it = item(1, Null());
  // Each call has one bad argument: first a String as dst, then an int as src. The trailing
  // newline is part of the expected message.
  vm.run(qv_core__setFrom, Null(), {S("x"), Obj(it), Bool(false)});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  EXPECT_EQ(vm.message, "wrong parameter type, dst must be a none native type\n");
  vm.run(qv_core__setFrom, Null(), {Obj(it), Int(3), Bool(false)});
  EXPECT_EQ(vm.message, "wrong parameter type, src must be a none native type\n");
}

TEST_F(CoreNatives, TimeMinMax) {
  struct Case {
    int64_t x, y, min, max;
  } cases[] = {{1, 2, 1, 2}, {5, 5, 5, 5}, {-3, 2, -3, 2}, {INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX}};
  for (const Case &c : cases) {
    // The times travel as unsigned payloads but must be ordered as signed: -3 taken as unsigned
    // would exceed 2. max gets its arguments swapped, so the larger value is passed first in one
    // call and second in the other.
    Val r = vm.call_static(qv_core_time__min, {Tagged((uint64_t)c.x, QV_TIME), Tagged((uint64_t)c.y, QV_TIME)});
    EXPECT_EQ(r.tag, QV_TIME);
    EXPECT_EQ((int64_t)r.v, c.min);
    r = vm.call_static(qv_core_time__max, {Tagged((uint64_t)c.y, QV_TIME), Tagged((uint64_t)c.x, QV_TIME)});
    EXPECT_EQ((int64_t)r.v, c.max);
  }
}

TEST_F(CoreNatives, TupleNew) {
  Val s = S("y");
  Val r = vm.call_static(qv_core_Tuple__new, {Int(4), s});
  ASSERT_EQ(r.tag, QV_OBJECT);
  qv_object_t *t = (qv_object_t *)r.v;
  EXPECT_EQ(t->type, P.t_Tuple);
  EXPECT_EQ(t->refcount, 1u);
  EXPECT_EQ(vm.json(t), "{\"_type\":\"core.Tuple\",\"x\":4,\"y\":\"y\"}");
  // The fixture holds one reference and the tuple the other, so the string is shared, not copied.
  EXPECT_EQ(((qv_object_t *)s.v)->refcount, 2u);
  std::vector<uint8_t> bytes = vm.save(r);
  Val back;
  ASSERT_EQ(vm.load(bytes, &back), QV_OBJECT);
  EXPECT_EQ(vm.json(back), vm.json(t));
  vm.drop(back);
  // t is the same object as r and must not be used after this drop.
  vm.drop(r);
  // Null arguments still make a tuple; its JSON simply leaves out x and y.
  r = vm.call_static(qv_core_Tuple__new, {Null(), Null()});
  EXPECT_EQ(vm.json(r), "{\"_type\":\"core.Tuple\"}");
  vm.drop(r);
}

}  // namespace
