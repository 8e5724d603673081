// Operators by the tags of their operands: one table of tag pair and
// operator against the result or the error, then the unary operators, type
// tests, casts and the reference counts of object operands.
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "machine/interpreter.h"
#include "qv/memory.h"
#include "qv/string.h"
#include "tests/machine/vm_fixture.h"

using namespace vm_test;

namespace {

// An operand: a tagged constant, or a String constant.
struct V {
  uint64_t v;
  uint32_t tag;
  const char *str;
};
V I(int64_t x) { return {(uint64_t)x, QV_INT, nullptr}; }
V F(double x) { return {f64(x), QV_FLOAT, nullptr}; }
V S(const char *s) { return {0, QV_OBJECT, s}; }
V N() { return {0, QV_NULL, nullptr}; }
V B(bool b) { return {b ? 1u : 0u, QV_BOOL, nullptr}; }
V C(int8_t c) { return {(uint8_t)c, QV_CHAR, nullptr}; }
V T(int64_t us) { return {(uint64_t)us, QV_TIME, nullptr}; }
V D(int64_t us) { return {(uint64_t)us, QV_DURATION, nullptr}; }
V NODE(uint64_t h) { return {h, QV_NODE, nullptr}; }

// What a row expects: a value with its tag (floats compared as doubles,
// NaN matching NaN), or an error code with its message.
struct E {
  bool ok;
  uint64_t v;
  uint32_t tag;
  uint32_t code;
  const char *msg;
};
E R(V x) { return {true, x.v, x.tag, 0, ""}; }
E TRUE_ = {true, 1, QV_BOOL, 0, ""};
E FALSE_ = {true, 0, QV_BOOL, 0, ""};
E WRONG = {false, 0, 0, QV_ERROR_WRONG_OPERAND, ""};
E DIV0 = {false, 0, 0, QV_ERROR_RUNTIME_ERROR, "division by zero"};

struct Row {
  V a;
  uint32_t op;
  V b;
  E e;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const int64_t kMin = std::numeric_limits<int64_t>::min();
const int64_t kMax = std::numeric_limits<int64_t>::max();

const std::vector<Row> kRows = {
    // equality and order, same tags
    {N(), QV_OP_EQ, N(), TRUE_},
    {N(), QV_OP_NE, N(), FALSE_},
    {N(), QV_OP_LT, N(), FALSE_},
    {N(), QV_OP_LE, N(), TRUE_},
    {N(), QV_OP_GE, N(), TRUE_},
    {B(true), QV_OP_EQ, B(true), TRUE_},
    {B(true), QV_OP_GT, B(false), TRUE_},
    {C('a'), QV_OP_LT, C('b'), TRUE_},
    {C(-1), QV_OP_LT, C(1), TRUE_},  // chars are signed
    {I(-1), QV_OP_LT, I(1), TRUE_},
    {I(5), QV_OP_GE, I(5), TRUE_},
    {I(2), QV_OP_LT, F(2.5), TRUE_},
    {F(2.5), QV_OP_GT, I(3), FALSE_},
    {I(3), QV_OP_EQ, F(3.0), TRUE_},
    {F(3.00000001), QV_OP_EQ, I(3), TRUE_},
    {I(3), QV_OP_NE, F(3.5), TRUE_},
    {F(kNaN), QV_OP_LE, I(0), FALSE_},
    {I(kMax), QV_OP_GE, F(9.3e18), FALSE_},
    {T(10), QV_OP_GT, T(-10), TRUE_},
    {D(3), QV_OP_EQ, D(3), TRUE_},
    {NODE(1), QV_OP_LT, NODE(~0ull), TRUE_},  // node handles are unsigned
    {F(1.0), QV_OP_EQ, F(1.00000001), TRUE_},
    {F(1.0), QV_OP_EQ, F(1.0000002), FALSE_},
    {F(1.0), QV_OP_NE, F(1.0000002), TRUE_},
    {F(kNaN), QV_OP_EQ, F(kNaN), FALSE_},
    {F(kNaN), QV_OP_NE, F(kNaN), FALSE_},
    {F(kNaN), QV_OP_LT, F(1.0), FALSE_},
    {F(kNaN), QV_OP_GE, F(1.0), FALSE_},
    {S("ab"), QV_OP_EQ, S("ab"), TRUE_},
    {S("ab"), QV_OP_NE, S("cd"), TRUE_},
    {S("ab"), QV_OP_LT, S("cd"), WRONG},
    // mixed tags
    {I(3), QV_OP_EQ, F(3.0), TRUE_},
    {F(3.0), QV_OP_EQ, I(3), TRUE_},
    {I(3), QV_OP_LT, F(3.5), TRUE_},
    {I(1), QV_OP_EQ, B(true), FALSE_},
    {I(1), QV_OP_NE, B(true), TRUE_},
    {I(1), QV_OP_LT, B(true), WRONG},
    {S("ab"), QV_OP_EQ, N(), FALSE_},
    {N(), QV_OP_NE, S("ab"), TRUE_},
    {T(5), QV_OP_EQ, D(5), FALSE_},
    // arithmetic
    {I(kMax), QV_OP_ADD, I(1), R(I(kMin))},
    {I(3), QV_OP_ADD, F(0.5), R(F(3.5))},
    {F(0.5), QV_OP_ADD, I(-3), R(F(-2.5))},
    {I(3), QV_OP_SUB, F(0.5), R(F(2.5))},
    {F(0.5), QV_OP_SUB, I(3), R(F(-2.5))},
    {I(-4), QV_OP_MUL, F(0.25), R(F(-1.0))},
    {F(1e308), QV_OP_MUL, I(10), R(F(kInf))},
    {I(kMax), QV_OP_MUL, F(1.0), R(F(9223372036854775807.0))},
    {I(7), QV_OP_ADD, F(kNaN), R(F(kNaN))},
    {F(-kInf), QV_OP_SUB, I(kMin), R(F(-kInf))},
    {F(0.5), QV_OP_SUB, I(3), R(F(-2.5))},
    {I(6), QV_OP_MUL, I(7), R(I(42))},
    {I(-7), QV_OP_DIV, I(2), R(I(-3))},
    {I(-7), QV_OP_MOD, I(2), R(I(-1))},
    {I(1), QV_OP_DIV, I(0), DIV0},
    {I(1), QV_OP_MOD, I(0), DIV0},
    {F(1.0), QV_OP_DIV, F(0.0), DIV0},
    {I(1), QV_OP_DIV, F(0.0), DIV0},
    {F(1.0), QV_OP_DIV, F(-0.0), R(F(-kInf))},
    {F(7.0), QV_OP_DIV, I(2), R(F(3.5))},
    {F(7.5), QV_OP_DIV, F(2.5), R(F(3.0))},
    {F(-7.5), QV_OP_DIV, F(kInf), R(F(-0.0))},
    {F(kNaN), QV_OP_DIV, F(2.0), R(F(kNaN))},
    {I(7), QV_OP_DIV, F(2.0), R(F(3.5))},
    {F(1.0), QV_OP_DIV, I(0), DIV0},
    {I(7), QV_OP_MOD, F(2.5), R(I(1))},   // 2.5 rounds to 3
    {F(7.9), QV_OP_MOD, F(2.9), R(I(1))},  // both truncated
    {F(7.5), QV_OP_MOD, I(2), R(I(0))},   // 7.5 rounds to 8
    {I(7), QV_OP_MOD, F(-2.0), R(I(1))},  // a whole float below zero is that int
    {I(7), QV_OP_MOD, F(-1.0), R(I(0))},
    {F(-7.0), QV_OP_MOD, I(2), R(I(-1))},
    {F(-2.0), QV_OP_MOD, I(5), R(I(-2))},
    {F(-2.5), QV_OP_MOD, I(5), R(I(-2))},  // halves round up
    {F(-2.7), QV_OP_MOD, I(5), R(I(-3))},
    {I(7), QV_OP_MOD, F(-0.4), DIV0},  // the divisor rounds to 0
    {I(kMin), QV_OP_DIV, I(-1), R(I(kMin))},
    {I(kMin), QV_OP_MOD, I(-1), R(I(0))},
    {F(-9223372036854775808.0), QV_OP_MOD, F(-1.0), R(I(0))},
    {I(7), QV_OP_MOD, F(0.3), DIV0},  // the divisor rounds to 0
    {F(7.5), QV_OP_MOD, F(0.5), DIV0},  // the divisor truncates to 0
    {F(kNaN), QV_OP_MOD, F(2.0), R(I(0))},
    {F(1e300), QV_OP_MOD, I(7), R(I(-1 % 7))},
    {I(7), QV_OP_MOD, F(kInf), R(I(0))},
    {I(2), QV_OP_POW, I(10), R(F(1024.0))},
    {F(2.0), QV_OP_POW, F(0.5), R(F(std::sqrt(2.0)))},
    {I(2), QV_OP_POW, F(-1.0), R(F(0.5))},
    {F(-8.0), QV_OP_POW, I(2), R(F(64.0))},
    {F(-8.0), QV_OP_POW, F(0.5), R(F(kNaN))},
    {B(true), QV_OP_POW, I(2), WRONG},
    {T(100), QV_OP_ADD, D(5), R(T(105))},
    {D(5), QV_OP_ADD, T(100), R(T(105))},
    {T(100), QV_OP_SUB, D(5), R(T(95))},
    {T(100), QV_OP_SUB, T(40), R(D(60))},
    {T(100), QV_OP_ADD, T(1), WRONG},
    {T(3), QV_OP_MUL, T(4), R(T(12))},
    {D(3), QV_OP_ADD, D(4), R(D(7))},
    {D(3), QV_OP_MUL, I(4), WRONG},
    {D(3), QV_OP_DIV, I(4), WRONG},
    {D(3), QV_OP_DIV, I(0), DIV0},
    {T(3), QV_OP_DIV, T(1), WRONG},
    {NODE(3), QV_OP_ADD, NODE(4), R(NODE(7))},
    {S("ab"), QV_OP_ADD, I(1), WRONG},
    {S("ab"), QV_OP_SUB, S("cd"), WRONG},
    {N(), QV_OP_ADD, N(), WRONG},
    {B(true), QV_OP_ADD, B(true), WRONG},
    {C('a'), QV_OP_ADD, C('b'), WRONG},
    // logic
    {N(), QV_OP_AND, N(), FALSE_},
    {N(), QV_OP_OR, N(), FALSE_},
    {B(true), QV_OP_AND, B(false), FALSE_},
    {B(true), QV_OP_OR, B(false), TRUE_},
    {B(true), QV_OP_AND, B(true), TRUE_},
    {B(false), QV_OP_AND, B(true), FALSE_},
    {B(false), QV_OP_OR, B(false), FALSE_},
    {B(false), QV_OP_OR, B(true), TRUE_},
    {B(true), QV_OP_AND, N(), WRONG},
    {N(), QV_OP_OR, B(true), WRONG},
    {I(2), QV_OP_AND, I(1), TRUE_},
    {I(0), QV_OP_OR, I(0), FALSE_},
    {I(0), QV_OP_OR, I(4), TRUE_},
    {F(0.3), QV_OP_AND, B(true), WRONG},
    {F(0.3), QV_OP_AND, I(1), FALSE_},  // 0.3 rounds to 0
    {F(-0.3), QV_OP_AND, I(1), FALSE_},
    {F(-0.7), QV_OP_AND, I(1), TRUE_},  // -0.7 rounds to -1, as 0.7 to 1
    {F(0.3), QV_OP_AND, F(0.3), TRUE_},
    {F(kNaN), QV_OP_AND, F(1.0), TRUE_},
    {F(0.0), QV_OP_OR, F(0.0), FALSE_},
    {S("a"), QV_OP_AND, S("b"), TRUE_},
    {S("a"), QV_OP_OR, N(), WRONG},
    {I(1), QV_OP_AND, T(1), WRONG},
};

void emit(Program &P, const V &x) {
  if (x.str != nullptr)
    P.push_str(x.str);
  else
    P.push_const(x.v, x.tag);
}

std::string describe(const Row &r) {
  return std::string(qv_opcode__name(r.op)) + " of tags " + std::to_string(r.a.tag) + "," + std::to_string(r.b.tag) +
         " payloads " + std::to_string(r.a.v) + "," + std::to_string(r.b.v);
}

// Each row runs twice: as written, and with a noop before the operator so
// that the operator's own op runs (not a sequence fused with the loads).
TEST(Operators, TagPairTable) {
  Program P;
  std::vector<uint32_t> fns;
  for (size_t i = 0; i < 2 * kRows.size(); i++) {
    const Row &r = kRows[i % kRows.size()];
    fns.push_back(P.function(("row" + std::to_string(i)).c_str()));
    emit(P, r.a);
    emit(P, r.b);
    if (i >= kRows.size()) P.op(QV_OP_NOOP);
    P.op(r.op);
    P.op(QV_OP_RET);
  }
  Machine M(P);
  for (size_t i = 0; i < fns.size(); i++) {
    const Row &r = kRows[i % kRows.size()];
    M.call(fns[i]);
    if (!r.e.ok) {
      EXPECT_EQ(M.code(), r.e.code) << describe(r);
      if (r.e.code == QV_ERROR_WRONG_OPERAND)
        EXPECT_EQ(M.message().rfind("operator ", 0), 0u) << describe(r) << ": " << M.message();
      else
        EXPECT_EQ(M.message(), r.e.msg) << describe(r);
      continue;
    }
    ASSERT_EQ(M.code(), 0u) << describe(r) << ": " << M.message();
    EXPECT_EQ(M.m->result_type, r.e.tag) << describe(r);
    if (r.e.tag == QV_FLOAT) {
      double want = as_f64(r.e.v), got = as_f64(M.m->result);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << describe(r);
      else
        EXPECT_EQ(got, want) << describe(r);
    } else {
      EXPECT_EQ(M.m->result, r.e.v) << describe(r);
    }
  }
}

// The comparison of two chars that the fused comparison steps use agrees
// with the order of signed bytes, for every pair and each of the six
// comparisons.
TEST(Operators, CharComparisonAgreesWithSignedByteOrder) {
  for (int a = -128; a < 128; a++) {
    for (int b = -128; b < 128; b++) {
      const bool want[6] = {a == b, a != b, a < b, a <= b, a > b, a >= b};
      for (uint32_t k = 0; k < 6; k++)
        ASSERT_EQ(qv_vm__compare_chars(QV_OP_EQ + k, (int8_t)a, (int8_t)b), want[k])
            << qv_opcode__name(QV_OP_EQ + k) << " of " << a << ", " << b;
    }
  }
}

TEST(Operators, StringJoinMakesANewStringAndReleasesOperands) {
  Program P;
  uint32_t f = P.function("join");
  P.push_str("ab");
  P.push_str("cd");
  P.op(QV_OP_ADD);
  P.push_str("e");
  P.op(QV_OP_ADD);
  P.op(QV_OP_RET);
  uint32_t g = P.function("same");
  P.push_str("a");
  P.push_str("b");
  P.op(QV_OP_ADD);
  P.push_str("ab");
  P.op(QV_OP_EQ);
  P.op(QV_OP_RET);
  Machine M(P);
  int64_t before = M.live();
  M.call(f);
  ASSERT_EQ(M.code(), 0u);
  EXPECT_EQ(M.result_string(), "abcde");
  EXPECT_EQ(((qv_object_t *)M.m->result)->refcount, 1u);
  // Only the result String stays: the intermediate "abcd" was released.
  EXPECT_EQ(M.live() - before, (int64_t)qv_core_string__alloc_size(5));
  M.call(g);  // a heap String equals a constant with the same bytes
  EXPECT_EQ(M.m->result_type, QV_BOOL);
  EXPECT_EQ(M.m->result, 1u);
  EXPECT_EQ(M.live(), before);
}

// A String of the start-up region is never grown where it lies by an
// append: the region's blocks lie one after the other (growing one would
// write over the next) and are no blocks of the process allocator. The
// append is left to the general path, and both Strings stay as they were.
TEST(Operators, AppendInPlaceLeavesAStringOfTheStartupRegionAlone) {
  std::thread t([] {
    Program P;
    Machine M(P);
    if (!qv_memory__open_region(64 << 10, nullptr)) GTEST_SKIP() << "no start-up region in this build";
    qv_object_t *a = qv_core_string__create_from("ab", 2);
    qv_object_t *next = qv_core_string__create_from("cd", 2);
    qv_memory__close_region();
    ASSERT_TRUE(qv_memory__in_region(a));
    ASSERT_TRUE(qv_memory__in_region(next));
    qv_object_t *b = qv_core_string__create_from("xyz", 3);
    // A local variable and the left operand hold `a`, the right one `b`.
    a->refcount = 2;
    ASSERT_TRUE(qv_machine__push(M.m, ptr(a), QV_OBJECT));
    ASSERT_TRUE(qv_machine__push(M.m, ptr(a), QV_OBJECT));
    ASSERT_TRUE(qv_machine__push(M.m, ptr(b), QV_OBJECT));
    EXPECT_FALSE(qv_op__append_in_place(M.m, 1, 0));
    EXPECT_EQ(M.m->stack.size, 3u);
    const auto *sa = reinterpret_cast<const qv_core_string_t *>(a);
    const auto *sn = reinterpret_cast<const qv_core_string_t *>(next);
    EXPECT_EQ(std::string(sa->bytes, sa->length), "ab");
    EXPECT_EQ(std::string(sn->bytes, sn->length), "cd");
    qv_object__un_mark(next, M.m);
  });
  t.join();
}

TEST(Operators, ObjectsCompareByIdentityAndAreReleased) {
  Program P;
  // local 0 = new Other; local 0 == local 0; new Other == new Other
  uint32_t f = P.function("same");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_EQ);
  P.op(QV_OP_STORE_LVAR, 0);
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_RET);
  uint32_t g = P.function("different");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_NE);
  P.op(QV_OP_RET);
  uint32_t h = P.function("vs_null");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.push_const(0, QV_NULL);
  P.op(QV_OP_EQ);
  P.op(QV_OP_RET);
  Machine M(P);
  int64_t before = M.live();
  M.call(f);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.m->result, 1u);
  M.call(g);
  EXPECT_EQ(M.m->result, 1u);
  M.call(h);
  EXPECT_EQ(M.m->result_type, QV_BOOL);
  EXPECT_EQ(M.m->result, 0u);
  EXPECT_EQ(M.live(), before);
}

TEST(Operators, UnaryOperators) {
  Program P;
  struct U {
    V x;
    uint32_t op;
    E e;
  };
  std::vector<U> rows = {
      {I(5), QV_OP_UMINUS, R(I(-5))},
      {I(kMin), QV_OP_UMINUS, R(I(kMin))},
      {D(7), QV_OP_UMINUS, R(D(-7))},
      {F(0.0), QV_OP_UMINUS, R(F(-0.0))},
      {F(kNaN), QV_OP_UMINUS, R(F(kNaN))},
      {T(7), QV_OP_UMINUS, WRONG},
      {B(true), QV_OP_UMINUS, WRONG},
      {B(true), QV_OP_NOT, FALSE_},
      {B(false), QV_OP_NOT, TRUE_},
      {I(0), QV_OP_NOT, {false, 0, 0, QV_ERROR_RUNTIME_ERROR, ""}},
  };
  std::vector<uint32_t> fns;
  for (size_t i = 0; i < rows.size(); i++) {
    fns.push_back(P.function(std::string("u").append(std::to_string(i)).c_str()));
    emit(P, rows[i].x);
    P.op(rows[i].op);
    P.op(QV_OP_RET);
  }
  Machine M(P);
  for (size_t i = 0; i < rows.size(); i++) {
    M.call(fns[i]);
    if (!rows[i].e.ok) {
      EXPECT_EQ(M.code(), rows[i].e.code) << i;
      EXPECT_EQ(M.message().rfind("operator ", 0), 0u) << i << ": " << M.message();
      continue;
    }
    ASSERT_EQ(M.code(), 0u) << i;
    EXPECT_EQ(M.m->result_type, rows[i].e.tag) << i;
    if (rows[i].e.tag == QV_FLOAT && std::isnan(as_f64(rows[i].e.v)))
      EXPECT_TRUE(std::isnan(as_f64(M.m->result))) << i;
    else
      EXPECT_EQ(M.m->result, rows[i].e.v) << i;  // -0.0 differs from 0.0 by its bits
  }
}

TEST(Operators, Casts) {
  Program P;
  struct K {
    V x;
    uint32_t target;
    E e;
  };
  uint64_t green = enum_value(P.t_Color, 1);
  std::vector<K> rows = {
      {F(-2.5), QV_INT, R(I(-3))},
      {F(2.5), QV_INT, R(I(3))},
      {F(2.4), QV_INT, R(I(2))},
      // x + 0.5 rounds itself for these: the nearest int is kept exactly.
      {F(0.49999999999999994), QV_INT, R(I(0))},
      {F(-0.49999999999999994), QV_INT, R(I(0))},
      {F(4503599627370497.0), QV_INT, R(I(4503599627370497))},  // 2^52 + 1
      {F(-4503599627370497.0), QV_INT, R(I(-4503599627370497))},
      {F(4503599627370495.5), QV_INT, R(I(4503599627370496))},
      {F(-4503599627370495.5), QV_INT, R(I(-4503599627370496))},
      {F(kNaN), QV_INT, R(I(0))},
      // An int holds [-2^63, 2^63): a float outside it has no int.
      {F(-9223372036854775808.0), QV_INT, R(I(kMin))},
      {F(9223372036854774784.0), QV_INT, R(I(9223372036854774784))},  // the largest float below 2^63
      {F(9223372036854775808.0), QV_INT, {false, 0, 0, QV_ERROR_RUNTIME_ERROR,
                                          "cannot cast 9.223372036854776E18 to int: it is beyond the range of int"}},
      {F(-9.3e18), QV_INT, {false, 0, 0, QV_ERROR_RUNTIME_ERROR, "cannot cast -9.3E18 to int: it is beyond the range of int"}},
      {F(1e300), QV_INT, {false, 0, 0, QV_ERROR_RUNTIME_ERROR, "cannot cast 1.0E300 to int: it is beyond the range of int"}},
      {F(kInf), QV_INT, {false, 0, 0, QV_ERROR_RUNTIME_ERROR, "cannot cast Infinity to int: it is beyond the range of int"}},
      {F(-kInf), QV_INT, {false, 0, 0, QV_ERROR_RUNTIME_ERROR, "cannot cast -Infinity to int: it is beyond the range of int"}},
      {C('A'), QV_INT, R(I(65))},
      {C(-3), QV_INT, R(I(-3))},
      {{green, QV_ENUM, nullptr}, QV_INT, R(I(1))},
      {NODE(0xabc), QV_INT, R(I(0xabc))},
      {I(3), QV_FLOAT, R(F(3.0))},
      {I(3), QV_INT, R(I(3))},
      {F(1.5), QV_DURATION, {false, 0, 0, QV_ERROR_RUNTIME_ERROR, "cannot cast core.float to duration"}},
      {B(true), QV_INT, {false, 0, 0, QV_ERROR_RUNTIME_ERROR, "cannot cast core.bool to int"}},
  };
  std::vector<uint32_t> fns;
  for (size_t i = 0; i < rows.size(); i++) {
    fns.push_back(P.function(std::string("c").append(std::to_string(i)).c_str()));
    emit(P, rows[i].x);
    P.op(QV_OP_CAST, rows[i].target);
    P.op(QV_OP_RET);
  }
  Machine M(P);
  for (size_t i = 0; i < rows.size(); i++) {
    M.call(fns[i]);
    if (!rows[i].e.ok) {
      EXPECT_EQ(M.code(), rows[i].e.code) << i;
      EXPECT_EQ(M.message(), rows[i].e.msg) << i;
      continue;
    }
    ASSERT_EQ(M.code(), 0u) << i << " " << M.message();
    EXPECT_EQ(M.m->result_type, rows[i].e.tag) << i;
    EXPECT_EQ(M.m->result, rows[i].e.v) << i;
  }
  // The same rows by the cast rules alone (the conversions the op makes in
  // place among them included).
  Machine R(P);
  for (size_t i = 0; i < rows.size(); i++) {
    qv_machine__reset_call(R.m);
    qv_machine__push(R.m, rows[i].x.v, rows[i].x.tag);
    const bool ok = qv_op__cast(R.m, rows[i].target);
    EXPECT_EQ(ok, rows[i].e.ok) << i;
    if (!ok) continue;
    EXPECT_EQ(R.m->stack.types[0], rows[i].e.tag) << i;
    EXPECT_EQ(R.m->stack.data[0].u, rows[i].e.v) << i;
  }
}

// `^` of two numbers, which the op computes itself, agrees bit for bit with
// the operator rules for every pair of ints and floats (signs, zeros, NaN,
// infinities); other operands take the rules, their results and errors
// (a time to a time is a float, a bool no operand).
TEST(Operators, PowerOfTwoNumbersAgreesWithTheOperatorRules) {
  const std::vector<V> numbers = {I(2),      I(-3),   I(0),  I(kMax), F(0.5),  F(-2.0),
                                  F(-0.5),   F(0.0),  F(kNaN), F(kInf), F(-kInf), F(1e300)};
  // Each pair also as a program: the interpreter's own power op.
  Program P;
  std::vector<uint32_t> fns;
  for (const V &x : numbers)
    for (const V &y : numbers) {
      fns.push_back(P.function(("pow" + std::to_string(fns.size())).c_str()));
      emit(P, x);
      emit(P, y);
      P.op(QV_OP_POW);
      P.op(QV_OP_RET);
    }
  Machine Fast(P), Rules(P), Run(P);
  size_t i = 0;
  for (const V &x : numbers)
    for (const V &y : numbers) {
      for (Machine *M : {&Fast, &Rules}) {
        qv_machine__reset_call(M->m);
        qv_machine__push(M->m, x.v, x.tag);
        qv_machine__push(M->m, y.v, y.tag);
      }
      ASSERT_TRUE(qv_op__pow(Fast.m));
      ASSERT_TRUE(qv_op__binary(Rules.m, QV_OP_POW));
      ASSERT_EQ(Fast.m->stack.size, 1u);
      EXPECT_EQ(Fast.m->stack.types[0], (qv_type_t)QV_FLOAT);
      EXPECT_EQ(Fast.m->stack.types[0], Rules.m->stack.types[0]);
      Run.call(fns[i++]);
      ASSERT_EQ(Run.code(), 0u) << x.v << "^" << y.v << ": " << Run.message();
      EXPECT_EQ(Run.m->result_type, (uint32_t)QV_FLOAT) << x.v << "^" << y.v;
      const double a = as_f64(Fast.m->stack.data[0].u), b = as_f64(Rules.m->stack.data[0].u);
      const double c = as_f64(Run.m->result);
      if (std::isnan(b)) {
        EXPECT_TRUE(std::isnan(a)) << x.v << "^" << y.v;
        EXPECT_TRUE(std::isnan(c)) << x.v << "^" << y.v;
      } else {
        EXPECT_EQ(Fast.m->stack.data[0].u, Rules.m->stack.data[0].u) << x.v << "^" << y.v;
        EXPECT_EQ(Run.m->result, Rules.m->stack.data[0].u) << x.v << "^" << y.v;
      }
    }
  for (const std::pair<V, V> &p : std::vector<std::pair<V, V>>{{B(true), I(2)}, {I(2), N()}, {T(4), T(2)}}) {
    for (Machine *M : {&Fast, &Rules}) {
      qv_machine__reset_call(M->m);
      qv_machine__push(M->m, p.first.v, p.first.tag);
      qv_machine__push(M->m, p.second.v, p.second.tag);
    }
    const bool fast = qv_op__pow(Fast.m), rules = qv_op__binary(Rules.m, QV_OP_POW);
    EXPECT_EQ(fast, rules);
    EXPECT_EQ(Fast.m->error_code, Rules.m->error_code);
    EXPECT_EQ(Fast.m->stack.size, Rules.m->stack.size);
    EXPECT_EQ(Fast.m->stack.data[0].u, Rules.m->stack.data[0].u);
  }
}

TEST(Operators, TypeTests) {
  Program P;
  struct K {
    int kind;  // 0 constant, 1 new Derived, 2 new Other
    V x;
    uint32_t type;
    bool yes;
  };
  std::vector<K> rows = {
      {1, N(), P.t_Base, true},   // a subtype instance is its parent type
      {1, N(), P.t_Derived, true},
      {2, N(), P.t_Base, false},
      {0, I(3), qv_core_int, true},
      {0, I(3), qv_core_float, false},
      {0, N(), qv_core_any, false},
      // every value but null is an any
      {0, I(3), qv_core_any, true},
      {0, S("s"), qv_core_any, true},
      {1, N(), qv_core_any, true},
      {0, {enum_value(P.t_Color, 2), QV_ENUM, nullptr}, qv_core_any, true},
      {0, {enum_value(P.t_Color, 2), QV_ENUM, nullptr}, P.t_Color, true},
      {0, {enum_value(P.t_Color, 2), QV_ENUM, nullptr}, P.t_Shade, false},
      {0, S("s"), P.t_String, true},
  };
  std::vector<uint32_t> fns;
  for (size_t i = 0; i < rows.size(); i++) {
    fns.push_back(P.function(std::string("t").append(std::to_string(i)).c_str()));
    if (rows[i].kind == 1)
      P.op(QV_OP_PUSH_OBJ, P.t_Derived);
    else if (rows[i].kind == 2)
      P.op(QV_OP_PUSH_OBJ, P.t_Other);
    else
      emit(P, rows[i].x);
    P.op(QV_OP_IS, rows[i].type);
    P.op(QV_OP_RET);
  }
  Machine M(P);
  int64_t before = M.live();
  for (size_t i = 0; i < rows.size(); i++) {
    M.call(fns[i]);
    ASSERT_EQ(M.code(), 0u) << i;
    EXPECT_EQ(M.m->result_type, QV_BOOL) << i;
    EXPECT_EQ(M.m->result, rows[i].yes ? 1u : 0u) << i;
  }
  // The tested objects were released.
  EXPECT_EQ(M.live(), before);
}

TEST(Operators, FailedOperatorLeavesOperandsForTheErrorPath) {
  Program P;
  uint32_t f = P.function("f");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_LT);
  P.op(QV_OP_RET);
  Machine M(P);
  int64_t before = M.live();
  M.call(f);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_OPERAND);
  size_t error_bytes = qv_core_error__alloc_size(M.error()->frame_count, M.error()->message_length);
  // Both objects are gone; only the Error remains.
  EXPECT_EQ(M.live() - before, (int64_t)error_bytes);
}

}  // namespace
