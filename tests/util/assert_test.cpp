// Assert: each assertion passes and fails as its comparison says, with its
// message; a failing assertion fails a test function.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/std_world.h"

extern "C" {
// Natives take only the machine: their operands lie on the value stack, and a failure is left in
// the machine's error code and message, which Direct::call copies out.
void qv_util_Assert__equals(qv_machine_t *);
void qv_util_Assert__equalsd(qv_machine_t *);
void qv_util_Assert__equalst(qv_machine_t *);
void qv_util_Assert__isTrue(qv_machine_t *);
void qv_util_Assert__isFalse(qv_machine_t *);
void qv_util_Assert__isNull(qv_machine_t *);
void qv_util_Assert__isNotNull(qv_machine_t *);
}

namespace {

using namespace qv_test;

// StdWorld::get keys its worlds by this pointer, not by the text, so passing the same array each
// time lets the tests share one built program. P supplies plain objects to compare; passes and
// fails are run through Call.
const char kProject[] =
    "use util;\n"
    "type P { a: int; }\n"
    "fn passes() { Assert::equals(\"ab\", \"ab\"); Assert::isTrue(1 < 2); Assert::isNull(null); }\n"
    "fn fails() { Assert::equalsd(1.0, 1.5, 0.4); }\n"
    "fn main() { }\n";

class AssertTest : public ::testing::Test {
 protected:
  // Must stay declared before d, whose initializer uses it. The world outlives the fixture, while
  // d is a new machine for each test.
  StdWorld &w = StdWorld::get(kProject);
  Direct d{w};
  // A world that failed to build is still returned, with its error set; the fatal assertion here
  // keeps the test body from running on it.
  void SetUp() override { ASSERT_EQ(w.error, "") << "the test program did not build"; }
  // "" when the assertion passes, else the code and message.
  std::string run(qv_native_fn fn, std::initializer_list<Val> args) {
    d.call(fn, args);
    if (d.code == 0) return "";
    // A failure with no message still differs from a pass: code 20 gives "20: ".
    return std::to_string(d.code) + ": " + d.message;
  }
};

TEST_F(AssertTest, Equals) {
  // Two objects with the same bytes, so a pass below shows that strings compare by content.
  qv_object_t *ab1 = qv_core_string__create_from("ab", 2), *ab2 = qv_core_string__create_from("ab", 2);
  qv_object_t *p1 = qv_object__create_by_type_id(&w.p, qv_program__resolve_type_qname(&w.p, "project.P"));
  qv_object_t *p2 = qv_object__create_by_type_id(&w.p, qv_program__resolve_type_qname(&w.p, "project.P"));
  EXPECT_EQ(run(qv_util_Assert__equals, {Int(1), Float(1.0)}), "");
  EXPECT_EQ(run(qv_util_Assert__equals, {Obj(ab1), Obj(ab2)}), "");
  // The operands differ by about 1e-8, which equals accepts.
  EXPECT_EQ(run(qv_util_Assert__equals, {Float(0.1), Float(0.10000001)}), "");
  EXPECT_EQ(run(qv_util_Assert__equals, {Null(), Null()}), "");
  EXPECT_EQ(run(qv_util_Assert__equals, {Obj(p1), Obj(p1)}), "");
  // Both sides render the same, yet they are unequal: P objects match by identity, not by fields.
  EXPECT_EQ(run(qv_util_Assert__equals, {Obj(p1), Obj(p2)}), "20: {\"_type\":\"project.P\",\"a\":0} is not equal to {\"_type\":\"project.P\",\"a\":0}");
  EXPECT_EQ(run(qv_util_Assert__equals, {Int(1), Int(2)}), "20: 1 is not equal to 2");
  EXPECT_EQ(run(qv_util_Assert__equals, {Obj(ab1), Null()}), "20: ab is not equal to null");
  EXPECT_EQ(run(qv_util_Assert__equals, {Null(), Float(0.5)}), "20: null is not equal to 0.5");
  // Direct::call leaves the caller's references in place, so the test gives up its own while d.m
  // still exists.
  for (qv_object_t *o : {ab1, ab2, p1, p2}) qv_object__un_mark(o, d.m);
}

// A float beside another number compares by value whichever side it is
// on; an infinity equals itself and not the other one.
TEST_F(AssertTest, EqualsNumbersAgainstFloats) {
  // Infinity minus itself is NaN, so a difference against a tolerance alone could not find equal
  // infinities equal.
  const double inf = INFINITY;
  struct Case {
    Val a, b;
    const char *want;
  } cases[] = {
      {Int(3), Float(3.5), "20: 3 is not equal to 3.5"},
      {Float(3.5), Int(3), "20: 3.5 is not equal to 3"},
      {Int(-3), Float(-3.9), "20: -3 is not equal to -3.9"},
      {Int(3), Float(3.00000001), ""},
      {Float(3.0), Int(3), ""},
      {Float(inf), Float(inf), ""},
      {Float(-inf), Float(-inf), ""},
      {Float(inf), Float(-inf), "20: {\"_type\":\"core.float\",\"v\":\"Infinity\"} is not equal to "
                                "{\"_type\":\"core.float\",\"v\":\"-Infinity\"}"},
      {Float(NAN), Float(NAN), "20: {\"_type\":\"core.float\",\"v\":\"NaN\"} is not equal to "
                               "{\"_type\":\"core.float\",\"v\":\"NaN\"}"},
      {Int(1), Int(1), ""},
      {Int(7), Int(8), "20: 7 is not equal to 8"},
  };
  // Cutting the float down to an int would make 3 and 3.5, or -3 and -3.9, equal; these cases rule
  // that out in both operand orders.
  for (const Case &c : cases) EXPECT_EQ(run(qv_util_Assert__equals, {c.a, c.b}), c.want);
}

TEST_F(AssertTest, EqualsWithin) {
  EXPECT_EQ(run(qv_util_Assert__equalsd, {Float(1.0), Float(1.5), Float(0.4)}),
            "20: 1.0 is not equal to 1.5 within 0.4");
  // Swapped operands turn the difference from -0.5 to 0.5; both exceed 0.4, so the sign must not
  // matter.
  EXPECT_EQ(run(qv_util_Assert__equalsd, {Float(1.5), Float(1.0), Float(0.4)}),
            "20: 1.5 is not equal to 1.0 within 0.4");
  // The bound is inclusive: a difference of exactly 0.5 passes at 0.5.
  EXPECT_EQ(run(qv_util_Assert__equalsd, {Float(1.0), Float(1.5), Float(0.5)}), "");
  EXPECT_EQ(run(qv_util_Assert__equalsd, {Float(NAN), Float(1.5), Float(0.0)}), "");
}

TEST_F(AssertTest, TruthAndNull) {
  EXPECT_EQ(run(qv_util_Assert__isTrue, {Bool(true)}), "");
  EXPECT_EQ(run(qv_util_Assert__isTrue, {Bool(false)}), "20: ");
  EXPECT_EQ(run(qv_util_Assert__isFalse, {Bool(false)}), "");
  EXPECT_EQ(run(qv_util_Assert__isFalse, {Bool(true)}), "20: ");
  EXPECT_EQ(run(qv_util_Assert__isNull, {Null()}), "");
  // Int(0) and Null() hold the same zero word, so only the tag tells them apart.
  EXPECT_EQ(run(qv_util_Assert__isNull, {Int(0)}), "20: ");
  EXPECT_EQ(run(qv_util_Assert__isNotNull, {Int(0)}), "");
  EXPECT_EQ(run(qv_util_Assert__isNotNull, {Null()}), "20: ");
}

TEST_F(AssertTest, FailsTheCall) {
  TestStore st;
  Call ok(w, st, "project::passes");
  EXPECT_TRUE(ok.ok()) << ok.json;
  Call bad(w, st, "project::fails");
  EXPECT_EQ(bad.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  // The error comes back as the call's result, so its message is looked up in the rendered JSON
  // without fixing the other fields.
  EXPECT_NE(bad.json.find("\"msg\":\"1.0 is not equal to 1.5 within 0.4\""), std::string::npos) << bad.json;
}

}  // namespace
