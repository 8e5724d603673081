// The math natives against Python's math module (math_table.inc, written by
// gen_math_table.py) and the integer, NaN-aware and rounding helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "tests/support/std_world.h"

extern "C" {
// Each native takes only the machine: arguments and results pass through it, so one pointer type,
// qv_native_fn, fits them all and they can sit in tables.
void qv_math__cos(qv_machine_t *);
void qv_math__sin(qv_machine_t *);
void qv_math__tan(qv_machine_t *);
void qv_math__sqrt(qv_machine_t *);
void qv_math__floor(qv_machine_t *);
void qv_math__ceil(qv_machine_t *);
void qv_math__cosh(qv_machine_t *);
void qv_math__sinh(qv_machine_t *);
void qv_math__tanh(qv_machine_t *);
void qv_math__acos(qv_machine_t *);
void qv_math__asin(qv_machine_t *);
void qv_math__atan(qv_machine_t *);
void qv_math__log(qv_machine_t *);
void qv_math__log2(qv_machine_t *);
void qv_math__log10(qv_machine_t *);
void qv_math__pow(qv_machine_t *);
void qv_math__trunc(qv_machine_t *);
void qv_math__round(qv_machine_t *);
void qv_math__abs(qv_machine_t *);
void qv_math__min(qv_machine_t *);
void qv_math__max(qv_machine_t *);
void qv_math__absf(qv_machine_t *);
void qv_math__minf(qv_machine_t *);
void qv_math__maxf(qv_machine_t *);
void qv_math__nan(qv_machine_t *);
void qv_math__infinite(qv_machine_t *);
void qv_math__isNaN(qv_machine_t *);
void qv_math__roundp(qv_machine_t *);
}

namespace {

using namespace qv_test;

// Compiled for the whole fixture, though only BoundInTheLanguage runs its functions. ints() gives
// each native its own decimal place: 7 + 30 + 400 = 437, while min and max bound the wrong way
// round would give 347.
const char kProject[] =
    "use math;\n"
    "fn through_language(): float { return roundp(pow(2.0, 10.0) + floor(-0.5) + MathConstants::pi, 3); }\n"
    "fn ints(): int { return abs(-7) + min(3, 4) * 10 + max(3, 4) * 100; }\n"
    "fn main() { }\n";

// One row of the table. The floats are kept as raw bits so that NaN, infinities and the sign of
// zero survive exactly; y is passed on only for pow.
struct Case {
  const char *fn;
  uint64_t x, y, expected;
};

const Case kCases[] = {
#include "tests/math/math_table.inc"
};

// Finds a native by the name used in the table. An unlisted name gives null, which the caller
// asserts against, so a new function in the table needs an entry here too.
qv_native_fn native_of(const std::string &name) {
  static const std::pair<const char *, qv_native_fn> table[] = {
      {"cos", qv_math__cos},     {"sin", qv_math__sin},     {"tan", qv_math__tan},     {"sqrt", qv_math__sqrt},
      {"floor", qv_math__floor}, {"ceil", qv_math__ceil},   {"cosh", qv_math__cosh},   {"sinh", qv_math__sinh},
      {"tanh", qv_math__tanh},   {"acos", qv_math__acos},   {"asin", qv_math__asin},   {"atan", qv_math__atan},
      {"log", qv_math__log},     {"log2", qv_math__log2},   {"log10", qv_math__log10}, {"pow", qv_math__pow},
      {"trunc", qv_math__trunc}, {"round", qv_math__round},
  };
  for (const auto &e : table)
    if (name == e.first) return e.second;
  return nullptr;
}

// Functions whose result is exact: the bits must match, signed zeros too.
bool exact(const std::string &name) {
  return name == "sqrt" || name == "floor" || name == "ceil" || name == "trunc" || name == "round";
}

// Maps float bits to integers in numeric order, so that neighbouring doubles differ by 1. Negative
// values become the negated magnitude: both zeros give 0 and the smallest negative subnormal gives
// -1. NaN has no place in this order and must be handled before.
int64_t ordered(uint64_t bits) { return (bits >> 63) != 0 ? -(int64_t)(bits & ~(1ull << 63)) : (int64_t)bits; }

class MathNatives : public ::testing::Test {
 protected:
  // Must stay above d, which is initialised from it.
  StdWorld &w = StdWorld::get(kProject);
  Direct d{w};
  // A fatal failure here makes gtest skip the test body, so no native runs on a program that did
  // not build.
  void SetUp() override { ASSERT_EQ(w.error, "") << "the test program did not build"; }

  // For natives that return a float. The checks are not fatal, so a value is returned even after a
  // failure; natives with an int or bool result go through d.call directly, since the tag check
  // here would fail.
  double call(qv_native_fn fn, std::initializer_list<Val> args) {
    d.call(fn, args);
    EXPECT_EQ(d.code, 0u);
    EXPECT_EQ(d.result.tag, QV_FLOAT);
    return d.f();
  }
};

TEST_F(MathNatives, FloatFunctionsMatchPython) {
  for (const Case &c : kCases) {
    // Names the function and arguments in any failure below. std::to_string prints six decimals,
    // so tiny arguments show as zero.
    SCOPED_TRACE(std::string(c.fn) + "(" + std::to_string(as_f64(c.x)) + ", " + std::to_string(as_f64(c.y)) + ")");
    qv_native_fn fn = native_of(c.fn);
    ASSERT_NE(fn, nullptr);
    const double got = strcmp(c.fn, "pow") == 0 ? call(fn, {Val{c.x, QV_FLOAT}, Val{c.y, QV_FLOAT}})
                                                : call(fn, {Val{c.x, QV_FLOAT}});
    const double want = as_f64(c.expected);
    // NaN comes first: it equals nothing, itself included, and has many bit patterns, so neither
    // branch below could judge it.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else if (exact(c.fn) || std::isinf(want) || want == 0.0) {
      // Bits are compared because == would accept -0.0 for 0.0.
      EXPECT_EQ(f64(got), c.expected) << got << " != " << want;
    } else {
      // One unit in the last place apart at most: libm and Python's math
      // may round the last bit differently.
      EXPECT_LE(std::llabs(ordered(f64(got)) - ordered(c.expected)), 1) << got << " != " << want;
    }
  }
}

TEST_F(MathNatives, Rounding) {
  EXPECT_EQ(call(qv_math__floor, {Float(-0.5)}), -1.0);
  // The result is -0.0, which compares equal to 0.0; only the sign bit tells them apart.
  EXPECT_TRUE(std::signbit(call(qv_math__ceil, {Float(-0.5)})));
  EXPECT_EQ(call(qv_math__trunc, {Float(-1.7)}), -1.0);
  // Halves go away from zero, unlike Python's round, which gives 2 for 2.5.
  EXPECT_EQ(call(qv_math__round, {Float(2.5)}), 3.0);
  EXPECT_EQ(call(qv_math__round, {Float(-2.5)}), -3.0);
  // roundp rounds down to p decimals.
  EXPECT_DOUBLE_EQ(call(qv_math__roundp, {Float(2.567), Int(2)}), 2.56);
  // Down means towards minus infinity, not zero: -256.1 becomes -257, hence -2.57.
  EXPECT_DOUBLE_EQ(call(qv_math__roundp, {Float(-2.561), Int(2)}), -2.57);
  EXPECT_EQ(call(qv_math__roundp, {Float(1.005), Int(2)}), 1.0);
  // A negative p rounds to tens, hundreds and so on: 12.345 becomes 12, hence 1200.
  EXPECT_EQ(call(qv_math__roundp, {Float(1234.5), Int(-2)}), 1200.0);
  EXPECT_EQ(call(qv_math__roundp, {Float(7.0), Int(0)}), 7.0);
}

// Large values, many decimals or very negative powers: no NaN and no
// overflow where the value is already rounded.
TEST_F(MathNatives, RoundpAtTheEdgesOfTheFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  // Scaling by a power of ten would overflow for 1e300 with 10 decimals, yet the value must come
  // back unchanged. With p = -400 the multiple below 1.5 is 0, but the one below -1.5 is beyond
  // the doubles, hence -inf. The last row is already whole, although ten times it has no exact
  // double.
  struct {
    double x;
    int64_t p;
    double want;
  } cases[] = {
      {1.0e300, 10, 1.0e300},    {-1.0e300, 10, -1.0e300}, {1.5, 400, 1.5},          {0.0, 400, 0.0},
      {1.5, -400, 0.0},          {-1.5, -400, -inf},       {5.0e-324, 323, 0.0},     {5.0e-324, 400, 5.0e-324},
      {1.5, 1000000000, 1.5},    {1.5, -1000000000, 0.0},  {inf, 2, inf},            {-inf, 2, -inf},
      {4503599627370497.0, 1, 4503599627370497.0},
  };
  for (const auto &c : cases) EXPECT_EQ(call(qv_math__roundp, {Float(c.x), Int(c.p)}), c.want) << c.x << " " << c.p;
  // Kept out of the table because EXPECT_EQ can't match NaN.
  EXPECT_TRUE(std::isnan(call(qv_math__roundp, {Float(std::nan("")), Int(2)})));
}

TEST_F(MathNatives, IntegerHelpers) {
  // INT64_MIN has no positive counterpart in 64 bits, so abs returns it unchanged.
  struct {
    qv_native_fn fn;
    int64_t x, y, want;
  } cases[] = {
      {qv_math__abs, -7, 0, 7},
      {qv_math__abs, 7, 0, 7},
      {qv_math__abs, INT64_MIN, 0, INT64_MIN},
      {qv_math__abs, INT64_MAX, 0, INT64_MAX},
      {qv_math__min, 3, 4, 3},
      {qv_math__min, 4, 3, 3},
      {qv_math__min, INT64_MIN, INT64_MAX, INT64_MIN},
      {qv_math__max, 3, 4, 4},
      {qv_math__max, -4, -3, -3},
      {qv_math__max, INT64_MIN, INT64_MAX, INT64_MAX},
  };
  for (const auto &c : cases) {
    // The abs rows pass a second argument of 0, which their wanted results do not depend on.
    d.call(c.fn, {Int(c.x), Int(c.y)});
    EXPECT_EQ(d.result.tag, QV_INT);
    EXPECT_EQ((int64_t)d.result.v, c.want) << c.x << ", " << c.y;
  }
}

TEST_F(MathNatives, NanAwareMinMaxAndAbsf) {
  // The results follow y < x ? y : x for minf and x > y ? x : y for maxf. Any comparison with NaN
  // is false, so minf then gives its first argument and maxf its second, whichever of them is NaN.
  const double nan = std::nan("");
  EXPECT_TRUE(std::isnan(call(qv_math__minf, {Float(nan), Float(1.0)})));
  EXPECT_EQ(call(qv_math__minf, {Float(1.0), Float(nan)}), 1.0);
  EXPECT_EQ(call(qv_math__maxf, {Float(nan), Float(1.0)}), 1.0);
  EXPECT_TRUE(std::isnan(call(qv_math__maxf, {Float(1.0), Float(nan)})));
  EXPECT_EQ(call(qv_math__minf, {Float(2.0), Float(-3.0)}), -3.0);
  EXPECT_EQ(call(qv_math__maxf, {Float(2.0), Float(-3.0)}), 2.0);
  // Equal arguments: minf gives the first, maxf the second.
  EXPECT_FALSE(std::signbit(call(qv_math__minf, {Float(0.0), Float(-0.0)})));
  EXPECT_FALSE(std::signbit(call(qv_math__maxf, {Float(-0.0), Float(0.0)})));

  EXPECT_EQ(f64(call(qv_math__absf, {Float(-0.0)})), 0u);
  EXPECT_EQ(call(qv_math__absf, {Float(-HUGE_VAL)}), HUGE_VAL);
  const double negative_nan = -std::nan("");
  // The sign is read from the top bit, as a NaN can't be compared by value.
  EXPECT_EQ(f64(call(qv_math__absf, {Float(negative_nan)})) >> 63, 0u);

  EXPECT_EQ(f64(call(qv_math__nan, {})), 0x7ff8000000000000ull);
  EXPECT_EQ(f64(call(qv_math__infinite, {})), 0x7ff0000000000000ull);
  d.call(qv_math__isNaN, {Float(nan)});
  EXPECT_EQ(d.result.tag, QV_BOOL);
  EXPECT_EQ(d.result.v, 1u);
  // Infinity shares the all-ones exponent of NaN but has a zero fraction, so it must not be taken
  // for one.
  d.call(qv_math__isNaN, {Float(HUGE_VAL)});
  EXPECT_EQ(d.result.v, 0u);
}

// Called as the machine's entry (frame base 0), a native's value becomes
// the machine's result.
TEST_F(MathNatives, ResultOfAnEntryNative) {
  qv_machine_t *m = d.m;
  qv_machine__reset_call(m);
  // The argument is pushed first, so it lies at stack position 0, where the frame's base is set
  // below.
  qv_machine__push(m, f64(0.0), QV_FLOAT);
  qv_frame_t *f = qv_machine__new_frame(m);
  f->kind = QV_FRAME_NATIVE;
  f->base = 0;
  qv_math__cos(m);
  EXPECT_EQ(m->result_type, QV_FLOAT);
  // Read from the machine itself, not from d.result, as this call bypasses d.call.
  EXPECT_EQ(as_f64(m->result), 1.0);
  qv_machine__reset_call(m);
}

// The natives bound by position through the math module's declarations.
TEST_F(MathNatives, BoundInTheLanguage) {
  TestStore st;
  Call c(w, st, "project::through_language");
  ASSERT_TRUE(c.ok()) << c.json;
  // 1024 - 1 + 3.14159... is 1026.14159..., rounded down to three decimals.
  EXPECT_DOUBLE_EQ(c.f(), 1026.141);
  Call i(w, st, "project::ints");
  ASSERT_TRUE(i.ok()) << i.json;
  EXPECT_EQ((int64_t)i.value, 7 + 30 + 400);
}

}  // namespace
