// The fused op sequences of the dispatch table and the fast call, return
// and field paths: every program runs twice, once as written and once with
// a noop after each op (which keeps any sequence from being fused), and both
// runs must end alike: same error code, message, result and stack.
#include <cmath>

#include "tests/machine/vm_fixture.h"

using namespace vm_test;

namespace {

// Comparison `cmp` (eq..ge) of a and b as C++ reads it.
template <typename T>
bool holds(uint32_t cmp, T a, T b) {
  return cmp == QV_OP_EQ ? a == b : cmp == QV_OP_NE ? a != b : cmp == QV_OP_LT ? a < b
       : cmp == QV_OP_LE ? a <= b : cmp == QV_OP_GT ? a > b : a >= b;
}

// Emits ops into a Program, with a noop after each one when `split`.
struct Asm {
  Program &P;
  bool split;

  uint32_t op(uint32_t opcode, uint32_t arg = 0) {
    uint32_t at = P.op(opcode, arg);
    if (split) P.op(QV_OP_NOOP);
    return at;
  }
  uint32_t op2(uint32_t opcode, uint32_t arg, uint64_t second) {
    uint32_t at = P.op(opcode, arg);
    P.word(second);
    if (split) P.op(QV_OP_NOOP);
    return at;
  }
  uint32_t push_int(int64_t v) { return op2(QV_OP_LOAD_CONST, QV_INT, (uint64_t)v); }
  uint32_t push_float(double d) { return op2(QV_OP_LOAD_CONST, QV_FLOAT, f64(d)); }
  uint32_t push_fn(uint32_t f) { return op2(QV_OP_LOAD_CONST, QV_FUNCTION, f); }
  uint32_t here() const { return P.here(); }
  void patch(uint32_t at, uint32_t target) { P.patch(at, target); }
};

// A conditional jump (`jump`: pop_jof or pop_jot) on the value on top, then
// a return of constant `fell` (of tag `tag`) where it does not jump and of
// `jumped` where it does.
void return_by_jump(Asm &A, uint32_t jump, uint32_t tag, uint64_t fell, uint64_t jumped) {
  const uint32_t j = A.op(jump, 0);
  A.op2(QV_OP_LOAD_CONST, tag, fell);
  A.op(QV_OP_RET);
  A.patch(j, A.here());
  A.op2(QV_OP_LOAD_CONST, tag, jumped);
  A.op(QV_OP_RET);
}

struct Outcome {
  uint32_t code;
  std::string message;
  uint32_t tag;
  uint64_t value;
  uint32_t stack;
};

Outcome outcome(Machine &M) {
  Outcome o{M.code(), M.message(), M.m->result_type, M.m->result, M.m->stack.size};
  if (o.tag == QV_OBJECT) o.value = 0;
  return o;
}

// Builds `build` into a fresh program both ways, runs function `main` of
// each with `args` and checks the two outcomes agree; returns the fused one.
template <typename Build>
Outcome both_ways(Build build, std::initializer_list<std::pair<uint64_t, uint32_t>> args = {}) {
  Outcome result[2];
  for (int split = 0; split < 2; split++) {
    Program P;
    Asm A{P, split != 0};
    uint32_t main = build(A);
    Machine M(P);
    int64_t before = M.live();
    M.call(main, args);
    result[split] = outcome(M);
    qv_machine__reset_call(M.m);
    EXPECT_EQ(M.live(), before) << (split ? "split" : "fused");
  }
  EXPECT_EQ(result[0].code, result[1].code);
  EXPECT_EQ(result[0].message, result[1].message);
  EXPECT_EQ(result[0].tag, result[1].tag);
  EXPECT_EQ(result[0].value, result[1].value);
  EXPECT_EQ(result[0].stack, result[1].stack);
  return result[0];
}

// sum = 0; for (i = from; i <cmp> limit; i += step) sum = sum <op> i;
// return sum. Locals: 0 sum, 1 i.
uint32_t counted_loop(Asm &A, uint32_t cmp, int64_t from, int64_t limit, bool inc, uint32_t op,
                      bool float_sum = false) {
  uint32_t f = A.P.function("main");
  A.op(QV_OP_PUSH);
  if (float_sum)
    A.push_float(0.5);
  else
    A.push_int(0);
  A.op(QV_OP_STORE_LVAR, 0);
  A.op(QV_OP_PUSH);
  A.push_int(from);
  A.op(QV_OP_STORE_LVAR, 1);
  uint32_t cond = A.op(QV_OP_LOAD_LVAR, 1);
  A.push_int(limit);
  A.op(cmp);
  uint32_t exit = A.op(QV_OP_POP_JOF, 0);
  A.op(QV_OP_LOAD_LVAR, 0);
  A.op(QV_OP_LOAD_LVAR, 1);
  A.op(op);
  A.op(QV_OP_STORE_LVAR, 0);
  A.op(inc ? QV_OP_LOAD_INC_LVAR : QV_OP_DEC_LOAD_LVAR, 1);
  A.op(QV_OP_POP, 1);
  A.op(QV_OP_JMP, cond);
  A.patch(exit, A.here());
  A.op(QV_OP_POP, 1);
  A.op(QV_OP_LOAD_LVAR, 0);
  A.op(QV_OP_RET);
  return f;
}

TEST(Fused, CountedLoopsAgreeWithPlainOps) {
  Outcome o = both_ways([](Asm &A) { return counted_loop(A, QV_OP_LT, 0, 1000, true, QV_OP_ADD); });
  EXPECT_EQ(o.code, 0u);
  EXPECT_EQ((int64_t)o.value, 499500);
  o = both_ways([](Asm &A) { return counted_loop(A, QV_OP_GE, 10, 0, false, QV_OP_SUB); });
  EXPECT_EQ((int64_t)o.value, -55);
  o = both_ways([](Asm &A) { return counted_loop(A, QV_OP_NE, 1, 6, true, QV_OP_MUL); });
  EXPECT_EQ((int64_t)o.value, 0);
  for (uint32_t cmp : {QV_OP_EQ, QV_OP_NE, QV_OP_LT, QV_OP_LE, QV_OP_GT})
    both_ways([cmp](Asm &A) { return counted_loop(A, cmp, 3, 3, true, QV_OP_ADD); });
}

TEST(Fused, OperandsTheSequencesDoNotHandleGoOpByOp) {
  // A float accumulator plus int counters: int + float is left to the
  // operator rules (the sum becomes and stays a float).
  Outcome o = both_ways([](Asm &A) { return counted_loop(A, QV_OP_LT, 0, 10, true, QV_OP_ADD, true); });
  EXPECT_EQ(o.code, 0u);
  EXPECT_EQ(o.tag, (uint32_t)QV_FLOAT);
  EXPECT_EQ(as_f64(o.value), 45.5);
  // A null counter fails in the comparison, at the same op both ways.
  o = both_ways([](Asm &A) {
    uint32_t f = A.P.function("main");
    A.op(QV_OP_PUSH);
    uint32_t cond = A.op(QV_OP_LOAD_LVAR, 0);
    A.push_int(5);
    A.op(QV_OP_LT);
    uint32_t exit = A.op(QV_OP_POP_JOF, 0);
    A.op(QV_OP_LOAD_INC_LVAR, 0);
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_JMP, cond);
    A.patch(exit, A.here());
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_RET);
    return f;
  });
  EXPECT_NE(o.code, 0u);
}

TEST(Fused, FloatLocalsAndTwoLocalComparisons) {
  // x = a * b; y = x - a; if (a < b) return y; (floats, then ints)
  for (uint32_t tag : {(uint32_t)QV_FLOAT, (uint32_t)QV_INT}) {
    uint64_t a = tag == QV_FLOAT ? f64(1.5) : 3, b = tag == QV_FLOAT ? f64(4.0) : 5;
    Outcome o = both_ways(
        [](Asm &A) {
          uint32_t f = A.P.function("main", {{"a", 0, false}, {"b", 0, false}});
          A.op(QV_OP_PUSH);
          A.op(QV_OP_PUSH);
          A.op(QV_OP_LOAD_LVAR, 0);
          A.op(QV_OP_LOAD_LVAR, 1);
          A.op(QV_OP_MUL);
          A.op(QV_OP_STORE_LVAR, 2);
          A.op(QV_OP_LOAD_LVAR, 2);
          A.op(QV_OP_LOAD_LVAR, 0);
          A.op(QV_OP_SUB);
          A.op(QV_OP_STORE_LVAR, 3);
          A.op(QV_OP_LOAD_LVAR, 0);
          A.op(QV_OP_LOAD_LVAR, 1);
          A.op(QV_OP_GE);
          uint32_t skip = A.op(QV_OP_POP_JOT, 0);
          A.op(QV_OP_LOAD_LVAR, 3);
          A.op(QV_OP_RET);
          A.patch(skip, A.here());
          A.op(QV_OP_LOAD_LVAR, 0);
          A.op(QV_OP_LOAD_LVAR, 1);
          A.op(QV_OP_ADD);
          A.op(QV_OP_RET);
          return f;
        },
        {{a, tag}, {b, tag}});
    EXPECT_EQ(o.code, 0u) << o.message;
    EXPECT_EQ(o.tag, tag);
    if (tag == QV_FLOAT)
      EXPECT_EQ(as_f64(o.value), 4.5);
    else
      EXPECT_EQ((int64_t)o.value, 12);
  }
}

TEST(Fused, JumpIntoTheMiddleOfASequence) {
  // The loop's back jump lands on the load_const of `i < 10`, with i pushed
  // before the loop and again at the end of each pass.
  Outcome o = both_ways([](Asm &A) {
    uint32_t f = A.P.function("main");
    A.op(QV_OP_PUSH);
    A.push_int(0);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_LOAD_LVAR, 0);
    uint32_t mid = A.push_int(10);
    A.op(QV_OP_LT);
    uint32_t exit = A.op(QV_OP_POP_JOF, 0);
    A.op(QV_OP_INC_LOAD_LVAR, 0);
    A.op(QV_OP_JMP, mid);
    A.patch(exit, A.here());
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_RET);
    return f;
  });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ((int64_t)o.value, 10);
}

TEST(Fused, StopWordEndsAFusedLoop) {
  for (int split = 0; split < 2; split++) {
    Program P;
    Asm A{P, split != 0};
    uint32_t f = counted_loop(A, QV_OP_GE, 0, 0, true, QV_OP_ADD);  // i >= 0 forever
    Machine M(P);
    M.stop = 1;
    M.call(f);
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_TIMEOUT);
    EXPECT_EQ(M.m->stack.size, 0u);
  }
}

TEST(Fused, BackJumpRetargetedBetweenRuns) {
  Program P;
  Asm A{P, false};
  uint32_t f = P.function("main");
  A.op(QV_OP_PUSH);
  A.push_int(0);
  A.op(QV_OP_STORE_LVAR, 0);
  uint32_t cond = A.op(QV_OP_LOAD_LVAR, 0);
  A.push_int(5);
  A.op(QV_OP_LT);
  uint32_t exit = A.op(QV_OP_POP_JOF, 0);
  uint32_t step = A.op(QV_OP_LOAD_INC_LVAR, 0);
  A.op(QV_OP_POP, 1);
  uint32_t back = A.op(QV_OP_JMP, cond);
  A.patch(exit, A.here());
  A.op(QV_OP_LOAD_LVAR, 0);
  A.op(QV_OP_RET);
  uint32_t other = A.op(QV_OP_LOAD_LVAR, 0);  // a second exit: return i * 100
  A.push_int(100);
  A.op(QV_OP_MUL);
  A.op(QV_OP_RET);
  Machine M(P);
  M.call(f);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 5);
  // The step now jumps to the second exit instead of the condition.
  P.patch(back, other);
  M.call(f);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 100);
  (void)step;
}

// i = 0; k = 0; t = "te" + "xt"; { var a = 7; var b = 7; var c = 7; }
// while (i <cmp> limit) { var s = t; var x = k + 3; var y = x; k = y; i++; }
// return k + i * 100; with the body's locals popped by `pop body_pop`
// before the step (x and y, or s too). Locals: 0 i, 1 k, 2 t, 3 s (and a),
// 4 x (b), 5 y (c). The indices of the ops a test changes are set in `at`:
// the condition's load_lvar, its load_const, the body's pop and the
// load_lvar of k in x's declaration.
struct LoopOps {
  uint32_t cond_local, cond_const, body_pop, decl_local;
};
uint32_t loop_with_locals(Asm &A, uint32_t cmp, int64_t limit, uint32_t body_pop, LoopOps *at) {
  uint32_t f = A.P.function("main");
  for (uint32_t local = 0; local < 2; local++) {
    A.op(QV_OP_PUSH);
    A.push_int(0);
    A.op(QV_OP_STORE_LVAR, local);
  }
  A.op(QV_OP_PUSH);
  A.op(QV_OP_LOAD_STR, A.P.sym("te"));
  A.op(QV_OP_LOAD_STR, A.P.sym("xt"));
  A.op(QV_OP_ADD);
  A.op(QV_OP_STORE_LVAR, 2);
  // the slots of the body's locals hold ints before the loop
  for (uint32_t local = 3; local < 6; local++) {
    A.op(QV_OP_PUSH);
    A.push_int(7);
    A.op(QV_OP_STORE_LVAR, local);
  }
  A.op(QV_OP_POP, 3);
  const uint32_t cond = A.op(QV_OP_LOAD_LVAR, 0);
  const uint32_t limit_at = A.push_int(limit);
  A.op(cmp);
  const uint32_t exit = A.op(QV_OP_POP_JOF, 0);
  A.op(QV_OP_PUSH);
  A.op(QV_OP_LOAD_LVAR, 2);
  A.op(QV_OP_STORE_LVAR, 3);
  A.op(QV_OP_PUSH);
  const uint32_t decl_local = A.op(QV_OP_LOAD_LVAR, 1);
  A.push_int(3);
  A.op(QV_OP_ADD);
  A.op(QV_OP_STORE_LVAR, 4);
  A.op(QV_OP_PUSH);
  A.op(QV_OP_LOAD_LVAR, 4);
  A.op(QV_OP_STORE_LVAR, 5);
  A.op(QV_OP_LOAD_LVAR, 5);
  A.op(QV_OP_STORE_LVAR, 1);
  const uint32_t pop = A.op(QV_OP_POP, body_pop);
  A.op(QV_OP_LOAD_INC_LVAR, 0);
  A.op(QV_OP_POP, 1);
  A.op(QV_OP_JMP, cond);
  A.patch(exit, A.here());
  A.op(QV_OP_LOAD_LVAR, 1);
  A.op(QV_OP_LOAD_LVAR, 0);
  A.push_int(100);
  A.op(QV_OP_MUL);
  A.op(QV_OP_ADD);
  A.op(QV_OP_RET);
  if (at != nullptr) *at = {cond, limit_at, pop, decl_local};
  return f;
}

TEST(Fused, LoopOperandsChangedBetweenRuns) {
  // A program run, then changed in place and run again, ends as the changed
  // program run from the start: the condition's local (k instead of i),
  // its constant's tag (a float), the count of the body's pop (three
  // values, the String below the two ints, instead of two) and the local a
  // declaration reads (x itself, not yet made: a null).
  struct Case {
    const char *name;
    uint32_t LoopOps::*op;
    uint32_t before, after;
  };
  const Case cases[] = {
      {"condition's local", &LoopOps::cond_local, 0, 1},
      {"condition's constant", &LoopOps::cond_const, QV_INT, QV_FLOAT},
      {"body's pop", &LoopOps::body_pop, 2, 3},
      {"declaration's local", &LoopOps::decl_local, 1, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome result[2];
    int64_t leaked[2];
    for (int changed_first = 0; changed_first < 2; changed_first++) {
      Program P;
      Asm A{P, false};
      LoopOps at{};
      const uint32_t f = loop_with_locals(A, QV_OP_LT, 10, 3, &at);
      P.patch(at.cond_local, 0);
      P.patch(at.cond_const, QV_INT);
      P.patch(at.body_pop, 3);
      P.patch(at.decl_local, 1);
      P.patch(at.*c.op, c.before);
      Machine M(P);
      const int64_t before = M.live();
      if (!changed_first) {
        M.call(f);
        ASSERT_EQ(M.code(), 0u) << M.message();
        qv_machine__reset_call(M.m);
      }
      P.patch(at.*c.op, c.after);
      M.call(f);
      result[changed_first] = outcome(M);
      qv_machine__reset_call(M.m);
      leaked[changed_first] = M.live() - before;
    }
    EXPECT_EQ(result[0].code, result[1].code);
    EXPECT_EQ(result[0].message, result[1].message);
    EXPECT_EQ(result[0].tag, result[1].tag);
    EXPECT_EQ(result[0].value, result[1].value);
    EXPECT_EQ(result[0].stack, result[1].stack);
    EXPECT_EQ(leaked[0], leaked[1]);
  }
}

TEST(Fused, LoopBodyLocalsPoppedWithTheStep) {
  // The body's locals dropped with the loop's step: two ints, or the
  // String below them too (which goes op by op); every comparison, and a
  // bound at the end of the ints.
  for (uint32_t body_pop : {2u, 3u}) {
    Outcome o = both_ways([body_pop](Asm &A) { return loop_with_locals(A, QV_OP_LT, 10, body_pop, nullptr); });
    EXPECT_EQ(o.code, 0u) << o.message;
    EXPECT_EQ((int64_t)o.value, 10 * 100 + 30);
    for (uint32_t cmp : {QV_OP_EQ, QV_OP_NE, QV_OP_LT, QV_OP_LE, QV_OP_GT, QV_OP_GE})
      both_ways([cmp, body_pop](Asm &A) { return loop_with_locals(A, cmp, 7, body_pop, nullptr); });
  }
  // A counter at the end of the ints: i from INT64_MAX - 2 while
  // i != INT64_MIN runs three times, the last step wrapping i round.
  Outcome o = both_ways([](Asm &A) {
    uint32_t f = A.P.function("main");
    A.op(QV_OP_PUSH);
    A.push_int(INT64_MAX - 2);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_PUSH);
    A.push_int(0);
    A.op(QV_OP_STORE_LVAR, 1);
    const uint32_t cond = A.op(QV_OP_LOAD_LVAR, 0);
    A.push_int(INT64_MIN);
    A.op(QV_OP_NE);
    const uint32_t exit = A.op(QV_OP_POP_JOF, 0);
    A.op(QV_OP_PUSH);
    A.op(QV_OP_LOAD_LVAR, 1);
    A.push_int(1);
    A.op(QV_OP_ADD);
    A.op(QV_OP_STORE_LVAR, 2);
    A.op(QV_OP_LOAD_LVAR, 2);
    A.op(QV_OP_STORE_LVAR, 1);
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_LOAD_INC_LVAR, 0);
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_JMP, cond);
    A.patch(exit, A.here());
    A.op(QV_OP_LOAD_LVAR, 1);
    A.op(QV_OP_RET);
    return f;
  });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ((int64_t)o.value, 3);
}

TEST(Fused, CallsAndReturns) {
  // fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), with an int parameter and
  // an int result; then a refused argument and a refused result.
  auto fib = [](Asm &A, uint32_t ret_type, bool bad_result) {
    uint32_t f = A.P.function("fib", {{"n", qv_core_int, false}}, ret_type);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.push_int(2);
    A.op(QV_OP_LT);
    uint32_t rec = A.op(QV_OP_POP_JOF, 0);
    if (bad_result) {
      A.push_float(1.0);
      A.op(QV_OP_RET);
    } else {
      A.op(QV_OP_LOAD_LVAR, 0);
      A.op(QV_OP_RET);
    }
    A.patch(rec, A.here());
    A.push_fn(f);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.push_int(1);
    A.op(QV_OP_SUB);
    A.op(QV_OP_CALL_FN, 1);
    A.push_fn(f);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.push_int(2);
    A.op(QV_OP_SUB);
    A.op(QV_OP_CALL_FN, 1);
    A.op(QV_OP_ADD);
    A.op(QV_OP_RET);
    return f;
  };
  Outcome o = both_ways(
      [&](Asm &A) {
        uint32_t f = fib(A, qv_core_int, false);
        uint32_t main = A.P.function("main");
        A.push_fn(f);
        A.push_int(15);
        A.op(QV_OP_CALL_FN, 1);
        A.op(QV_OP_RET);
        return main;
      });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ((int64_t)o.value, 610);
  o = both_ways([&](Asm &A) {
    uint32_t f = fib(A, qv_core_int, false);
    uint32_t main = A.P.function("main");
    A.push_fn(f);
    A.push_float(3.0);
    A.op(QV_OP_CALL_FN, 1);
    A.op(QV_OP_RET);
    return main;
  });
  EXPECT_EQ(o.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  o = both_ways([&](Asm &A) {
    uint32_t f = fib(A, qv_core_int, true);
    uint32_t main = A.P.function("main");
    A.push_fn(f);
    A.push_int(4);
    A.op(QV_OP_CALL_FN, 1);
    A.op(QV_OP_RET);
    return main;
  });
  EXPECT_EQ(o.code, (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
}

TEST(Fused, ReturnOfAnObjectLocalGivesEveryReferenceBack) {
  Outcome o = both_ways([](Asm &A) {
    uint32_t make = A.P.function("make", {}, A.P.t_Other);
    A.op(QV_OP_PUSH);
    A.op(QV_OP_PUSH_OBJ, A.P.t_Other);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_PUSH);
    A.op(QV_OP_PUSH_OBJ, A.P.t_Other);  // a second object, dropped on return
    A.op(QV_OP_STORE_LVAR, 1);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_RET);
    uint32_t main = A.P.function("main");
    A.push_fn(make);
    A.op(QV_OP_CALL_FN, 0);
    A.op(QV_OP_RET);
    return main;
  });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ(o.tag, (uint32_t)QV_OBJECT);
}

// Declarations with their value (push, a constant, a local or an operator
// on locals and constants, store_lvar into the pushed slot), and the same
// ops storing elsewhere or reading the slot being declared. Each program
// returns one of its locals, or the value pushed after them (which is
// local 11 only where every declaration made its slot).
TEST(Fused, DeclarationsWithTheirValue) {
  for (uint32_t local = 0; local < 13; local++) {
    SCOPED_TRACE(local);
    Outcome o = both_ways([local](Asm &A) {
      uint32_t f = A.P.function("main");
      A.op(QV_OP_PUSH);  // 0 = 5
      A.push_int(5);
      A.op(QV_OP_STORE_LVAR, 0);
      A.op(QV_OP_PUSH);  // 1 = 0
      A.op(QV_OP_LOAD_LVAR, 0);
      A.op(QV_OP_STORE_LVAR, 1);
      A.op(QV_OP_PUSH);  // 2 stays null, 0 = 2.5
      A.push_float(2.5);
      A.op(QV_OP_STORE_LVAR, 0);
      A.op(QV_OP_PUSH);  // 3 = 3: null
      A.op(QV_OP_LOAD_LVAR, 3);
      A.op(QV_OP_STORE_LVAR, 3);
      A.op(QV_OP_PUSH);  // 4 = a new object
      A.op(QV_OP_PUSH_OBJ, A.P.t_Other);
      A.op(QV_OP_STORE_LVAR, 4);
      A.op(QV_OP_PUSH);  // 5 = 4: a second reference
      A.op(QV_OP_LOAD_LVAR, 4);
      A.op(QV_OP_STORE_LVAR, 5);
      A.op(QV_OP_PUSH);  // 6 = 1 * 1 (25)
      A.op(QV_OP_LOAD_LVAR, 1);
      A.op(QV_OP_LOAD_LVAR, 1);
      A.op(QV_OP_MUL);
      A.op(QV_OP_STORE_LVAR, 6);
      A.op(QV_OP_PUSH);  // 7 = 0 - 0.25 (2.25)
      A.op(QV_OP_LOAD_LVAR, 0);
      A.push_float(0.25);
      A.op(QV_OP_SUB);
      A.op(QV_OP_STORE_LVAR, 7);
      A.op(QV_OP_PUSH);  // 8 = 6 + -30 (-5)
      A.op(QV_OP_LOAD_LVAR, 6);
      A.push_int(-30);
      A.op(QV_OP_ADD);
      A.op(QV_OP_STORE_LVAR, 8);
      A.op(QV_OP_PUSH);  // 9 stays null, 8 = 8 - 6 (-30)
      A.op(QV_OP_LOAD_LVAR, 8);
      A.op(QV_OP_LOAD_LVAR, 6);
      A.op(QV_OP_SUB);
      A.op(QV_OP_STORE_LVAR, 8);
      A.op(QV_OP_PUSH);  // 10 = 0 + 1: a float and an int (7.5)
      A.op(QV_OP_LOAD_LVAR, 0);
      A.op(QV_OP_LOAD_LVAR, 1);
      A.op(QV_OP_ADD);
      A.op(QV_OP_STORE_LVAR, 10);
      if (local == 12) {
        A.op(QV_OP_PUSH);  // 11 = 11 * 2: the slot being declared, null
        A.op(QV_OP_LOAD_LVAR, 11);
        A.push_int(2);
        A.op(QV_OP_MUL);
        A.op(QV_OP_STORE_LVAR, 11);
      }
      A.push_int(99);
      A.op(QV_OP_LOAD_LVAR, local);
      A.op(QV_OP_RET);
      return f;
    });
    if (local == 12) {
      EXPECT_NE(o.code, 0u) << "null * 2 fails";
      continue;
    }
    EXPECT_EQ(o.code, 0u) << o.message;
    const uint32_t tags[] = {QV_FLOAT, QV_INT,   QV_NULL, QV_NULL, QV_OBJECT, QV_OBJECT,
                             QV_INT,   QV_FLOAT, QV_INT,  QV_NULL, QV_FLOAT,  QV_INT};
    EXPECT_EQ(o.tag, tags[local]);
    const std::pair<uint32_t, uint64_t> values[] = {{0, f64(2.5)}, {1, 5u},          {6, 25u},
                                                    {7, f64(2.25)}, {8, (uint64_t)-30}, {10, f64(7.5)},
                                                    {11, 99u}};
    for (const auto &[at, value] : values)
      if (local == at) { EXPECT_EQ(o.value, value); }
  }
}

// `a = b` between locals (load_lvar, store_lvar): ints, null and objects
// over each other, an object over itself and over another reference to
// it; the references each local holds at the end are checked by the leak
// count and by identity.
TEST(Fused, LocalCopiedIntoAnotherLocal) {
  for (uint32_t check = 0; check < 6; check++) {
    SCOPED_TRACE(check);
    Outcome o = both_ways([check](Asm &A) {
      uint32_t f = A.P.function("main");
      A.op(QV_OP_PUSH);  // 0 = 7
      A.push_int(7);
      A.op(QV_OP_STORE_LVAR, 0);
      A.op(QV_OP_PUSH);  // 1 = object a
      A.op(QV_OP_PUSH_OBJ, A.P.t_Other);
      A.op(QV_OP_STORE_LVAR, 1);
      A.op(QV_OP_PUSH);  // 2 = object b
      A.op(QV_OP_PUSH_OBJ, A.P.t_Other);
      A.op(QV_OP_STORE_LVAR, 2);
      A.op(QV_OP_PUSH);  // 3 stays null
      const uint32_t moves[][2] = {{3, 1}, {1, 0}, {2, 2}, {0, 3}, {3, 2}, {3, 3}};
      for (const auto &mv : moves) {
        A.op(QV_OP_LOAD_LVAR, mv[1]);  // local mv[0] = local mv[1]
        A.op(QV_OP_STORE_LVAR, mv[0]);
      }
      if (check < 4) {
        A.op(QV_OP_LOAD_LVAR, check);
      } else {
        A.op(QV_OP_LOAD_LVAR, check == 4 ? 3 : 0);  // 3 is b; 0 is a, not b
        A.op(QV_OP_LOAD_LVAR, 2);
        A.op(QV_OP_EQ);
      }
      A.op(QV_OP_RET);
      return f;
    });
    EXPECT_EQ(o.code, 0u) << o.message;
    const uint32_t tags[] = {QV_OBJECT, QV_INT, QV_OBJECT, QV_OBJECT, QV_BOOL, QV_BOOL};
    EXPECT_EQ(o.tag, tags[check]);
    if (check == 1) { EXPECT_EQ(o.value, 7u); }
    if (check >= 4) { EXPECT_EQ(o.value, check == 4 ? 1u : 0u); }
  }
}

// A type with the fields b and a, in the other order than Derived's.
uint32_t swapped_type(Program &P) {
  uint32_t id = 0, i = 0;
  qv_program_module__create_type(&P.p, P.app, P.sym("Swapped"), &id);
  for (const char *name : {"b", "a"}) {
    qv_program__create_type_field(&P.p, id, P.sym(name), &i);
    qv_program_field_t *f = &P.type(id)->fields.table.data[i];
    f->tag = QV_INT;
    f->type = qv_core_int;
  }
  qv_object__link(P.type(id));
  return id;
}

TEST(Fused, FieldsByNameOnObjectsOfTypesWithOtherLayouts) {
  // get(p): p.a = 10; p.a = p.a + 1; return p.a + p.a; called on a Derived
  // (a first), a Swapped (a second) and an Other, through the same sites.
  Outcome o = both_ways([](Asm &A) {
    Program &P = A.P;
    uint32_t swapped = swapped_type(P);
    uint32_t a = P.sym("a");
    uint32_t get = P.function("get", {{"p", 0, false}});
    A.op(QV_OP_LOAD_LVAR, 0);
    A.push_int(10);
    A.op(QV_OP_STORE_NFIELD, a);
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_PUSH_NFIELD, a);
    A.push_int(1);
    A.op(QV_OP_ADD);
    A.op(QV_OP_STORE_NFIELD, a);
    A.op(QV_OP_READ_NFIELD, a);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_READ_NFIELD, a);
    A.op(QV_OP_ADD);
    A.op(QV_OP_RET);
    uint32_t main = P.function("main");
    A.push_fn(get);
    A.op(QV_OP_PUSH_OBJ, P.t_Derived);
    A.op(QV_OP_CALL_FN, 1);
    A.push_fn(get);
    A.op(QV_OP_PUSH_OBJ, swapped);
    A.op(QV_OP_CALL_FN, 1);
    A.op(QV_OP_ADD);
    A.push_fn(get);
    A.op(QV_OP_PUSH_OBJ, P.t_Other);
    A.op(QV_OP_CALL_FN, 1);
    A.op(QV_OP_ADD);
    A.op(QV_OP_RET);
    return main;
  });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ((int64_t)o.value, 66);
}

TEST(Fused, FieldOfALocalObject) {
  Outcome o = both_ways([](Asm &A) {
    Program &P = A.P;
    uint32_t swapped = swapped_type(P);
    uint32_t a = P.sym("a"), b = P.sym("b");
    uint32_t main = P.function("main");
    A.op(QV_OP_PUSH);
    A.op(QV_OP_PUSH_OBJ, swapped);
    A.push_int(4);
    A.op(QV_OP_STORE_NFIELD, a);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_PUSH);
    A.op(QV_OP_PUSH_OBJ, P.t_Derived);
    A.push_int(3);
    A.op(QV_OP_STORE_NFIELD, a);
    A.op(QV_OP_STORE_LVAR, 1);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_READ_NFIELD, a);  // 4
    A.op(QV_OP_LOAD_LVAR, 1);
    A.op(QV_OP_READ_NFIELD, a);  // 3
    A.op(QV_OP_MUL);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_READ_NFIELD, b);  // 0
    A.op(QV_OP_ADD);
    A.op(QV_OP_LOAD_LVAR, 1);
    A.op(QV_OP_READ_NFIELD, P.sym("missing"));  // null
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_RET);
    return main;
  });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ((int64_t)o.value, 12);
}

// An operator with a constant or a local as its right operand and the
// value on top of the stack as its left one: ints are computed by the
// fused code, everything else (floats, null, a divisor of 0 or -1) by the
// operator rules, alike both ways.
TEST(Fused, RightOperandIsAConstantOrALocal) {
  struct Case {
    int64_t a, b;
  };
  // Powers of two among the divisors: divided by a shift and a mask.
  const Case cases[] = {{17, 5},         {-17, 5},      {17, -5},        {3, 3},           {17, -1},
                        {INT64_MIN, -1}, {INT64_MAX, 1}, {5, 0},         {17, 4},          {-17, 4},
                        {-16, 4},        {-1, 2},        {0, 8},         {-9, 8},          {9, -8},
                        {INT64_MIN, 2},  {INT64_MIN, 1}, {INT64_MAX, 2}, {INT64_MIN, 1LL << 62},
                        {INT64_MAX, 1LL << 62}, {-5, 1LL << 62}};
  const uint32_t ops[] = {QV_OP_EQ, QV_OP_NE,  QV_OP_LT,  QV_OP_LE,  QV_OP_GT, QV_OP_GE,
                          QV_OP_ADD, QV_OP_SUB, QV_OP_MUL, QV_OP_DIV, QV_OP_MOD};
  for (bool local : {false, true}) {
    for (uint32_t op : ops) {
      for (const Case &c : cases) {
        // main(): var b = c.b; return c.a <op> (b or the constant c.b).
        Outcome o = both_ways([&](Asm &A) {
          uint32_t f = A.P.function("main");
          A.op(QV_OP_PUSH);
          A.push_int(c.b);
          A.op(QV_OP_STORE_LVAR, 0);
          A.push_int(c.a);
          if (local)
            A.op(QV_OP_LOAD_LVAR, 0);
          else
            A.push_int(c.b);
          A.op(op);
          A.op(QV_OP_RET);
          return f;
        });
        const std::string what = std::to_string(c.a) + " op " + std::to_string(op) + " " + std::to_string(c.b);
        if ((op == QV_OP_DIV || op == QV_OP_MOD) && c.b == 0) {
          EXPECT_NE(o.code, 0u) << what;
          continue;
        }
        ASSERT_EQ(o.code, 0u) << what << ": " << o.message;
        if (op == QV_OP_MOD) { EXPECT_EQ((int64_t)o.value, c.b == -1 ? 0 : c.a % c.b) << what; }
        if (op == QV_OP_DIV && c.b != -1) { EXPECT_EQ((int64_t)o.value, c.a / c.b) << what; }
        if (op == QV_OP_LT) { EXPECT_EQ(o.value, c.a < c.b ? 1u : 0u) << what; }
      }
    }
  }
  // A float or a null on the left goes to the operator rules.
  for (uint32_t op : ops) {
    both_ways([op](Asm &A) {
      uint32_t f = A.P.function("main");
      A.push_float(7.5);
      A.push_int(2);
      A.op(op);
      A.op(QV_OP_RET);
      return f;
    });
    Outcome o = both_ways([op](Asm &A) {
      uint32_t f = A.P.function("main");
      A.op(QV_OP_PUSH);
      A.push_int(2);
      A.op(QV_OP_STORE_LVAR, 0);
      A.op(QV_OP_PUSH);
      A.op(QV_OP_LOAD_LVAR, 0);
      A.op(op);
      A.op(QV_OP_RET);
      return f;
    });
    if (op != QV_OP_EQ && op != QV_OP_NE) { EXPECT_NE(o.code, 0u) << op; }
  }
}

// Methods of two types called through the same call sites, each reading a
// field of `this`: the remembered method of one type never serves the
// other; a refused argument and a wrong argument count fail alike.
TEST(Fused, MethodCallsOnObjectsOfSeveralTypes) {
  auto build = [](Asm &A, int64_t last_arg, bool extra_arg) {
    Program &P = A.P;
    uint32_t swapped = swapped_type(P);
    uint32_t a = P.sym("a"), get = P.sym("get");
    // Swapped.get(k) = this.a + k; Other.get(k) = this.a * k.
    for (uint32_t owner : {swapped, P.t_Other}) {
      P.function("get", {{"k", qv_core_int, false}}, qv_core_int, false, owner);
      A.op(QV_OP_LOAD_THIS);
      A.op(QV_OP_READ_NFIELD, a);
      A.op(QV_OP_LOAD_LVAR, 0);
      A.op(owner == swapped ? QV_OP_ADD : QV_OP_MUL);
      A.op(QV_OP_RET);
    }
    // Locals: 0 sum, 1 i, 2 a Swapped (a = 4), 3 an Other (a = 3).
    uint32_t main = P.function("main");
    A.op(QV_OP_PUSH);
    A.push_int(0);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_PUSH);
    A.push_int(0);
    A.op(QV_OP_STORE_LVAR, 1);
    for (uint32_t t : {swapped, P.t_Other}) {
      A.op(QV_OP_PUSH);
      A.op(QV_OP_PUSH_OBJ, t);
      A.push_int(t == swapped ? 4 : 3);
      A.op(QV_OP_STORE_NFIELD, a);
      A.op(QV_OP_STORE_LVAR, t == swapped ? 2 : 3);
    }
    uint32_t cond = A.op(QV_OP_LOAD_LVAR, 1);
    A.push_int(10);
    A.op(QV_OP_LT);
    uint32_t exit = A.op(QV_OP_POP_JOF, 0);
    // sum = sum + (i odd ? Other : Swapped).get(i), one call site.
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_LOAD_LVAR, 1);
    A.push_int(2);
    A.op(QV_OP_MOD);
    A.push_int(0);
    A.op(QV_OP_EQ);
    uint32_t odd = A.op(QV_OP_POP_JOF, 0);
    A.op(QV_OP_LOAD_LVAR, 2);
    uint32_t join = A.op(QV_OP_JMP, 0);
    A.patch(odd, A.here());
    A.op(QV_OP_LOAD_LVAR, 3);
    A.patch(join, A.here());
    A.op(QV_OP_LOAD_LVAR, 1);
    A.op2(QV_OP_CALL_MET, 1, get);
    A.op(QV_OP_ADD);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_LOAD_INC_LVAR, 1);
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_JMP, cond);
    A.patch(exit, A.here());
    // A last call with an argument of another type, or one too many.
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_LOAD_LVAR, 2);
    if (last_arg >= 0)
      A.push_int(last_arg);
    else
      A.push_float(1.5);
    if (extra_arg) A.push_int(1);
    A.op2(QV_OP_CALL_MET, extra_arg ? 2 : 1, get);
    A.op(QV_OP_ADD);
    A.op(QV_OP_RET);
    return main;
  };
  // Even i: 4 + i (20 + 20); odd i: 3 * i (75); then 4 + 100.
  Outcome o = both_ways([&](Asm &A) { return build(A, 100, false); });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ((int64_t)o.value, 40 + 75 + 104);
  o = both_ways([&](Asm &A) { return build(A, -1, false); });
  EXPECT_EQ(o.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(o.message, "wrong type found for parameter k of function get int expected");
  o = both_ways([&](Asm &A) { return build(A, 1, true); });
  EXPECT_EQ(o.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_NE(o.message.find("wrong number of params"), std::string::npos) << o.message;
}

// A method call on a local that holds null, an int or an object without
// the method: the call op's own errors, whichever way the call runs.
TEST(Fused, MethodCallOnALocalWithoutTheMethod) {
  for (int receiver = 0; receiver < 3; receiver++) {
    Outcome o = both_ways([receiver](Asm &A) {
      Program &P = A.P;
      uint32_t get = P.sym("get");
      uint32_t main = P.function("main");
      A.op(QV_OP_PUSH);
      if (receiver == 0)
        A.op2(QV_OP_LOAD_CONST, QV_NULL, 0);
      else if (receiver == 1)
        A.push_int(5);
      else
        A.op(QV_OP_PUSH_OBJ, P.t_Other);
      A.op(QV_OP_STORE_LVAR, 0);
      A.op(QV_OP_LOAD_LVAR, 0);
      A.push_int(1);
      A.op2(QV_OP_CALL_MET, 1, get);
      A.op(QV_OP_RET);
      return main;
    });
    EXPECT_NE(o.code, 0u) << receiver;
    EXPECT_FALSE(o.message.empty()) << receiver;
  }
}

}  // namespace

namespace {

// A type with the one field v.
uint32_t one_field_type(Program &P, const char *name, uint32_t tag, bool nullable, uint32_t declared) {
  uint32_t id = 0;
  qv_program_module__create_type(&P.p, P.app, P.sym(name), &id);
  qv_test::add_field(&P.p, id, "v", tag, nullable, declared);
  qv_object__link(P.type(id));
  return id;
}

// Three types whose one field v is an int (Fixed), a nullable int (Maybe)
// and a field of any value (Loose).
struct FieldKinds {
  uint32_t fixed, maybe, loose;
};
FieldKinds field_kinds(Program &P) {
  return {one_field_type(P, "Fixed", QV_INT, false, qv_core_int), one_field_type(P, "Maybe", QV_INT, true, qv_core_int),
          one_field_type(P, "Loose", QV_ANY, false, 0)};
}

// Declares local `local`: a new object of `type` whose field 0 holds the
// constant (value, tag) (left unset for a null tag), or null without an
// object.
void declare_object(Asm &A, uint32_t local, bool object, uint32_t type, uint32_t tag, uint64_t value) {
  A.op(QV_OP_PUSH);
  if (!object) {
    A.op(QV_OP_PUSH);  // null
  } else {
    A.op(QV_OP_PUSH_OBJ, type);
    if (tag != QV_NULL) {
      A.op2(QV_OP_LOAD_CONST, tag, value);
      A.op(QV_OP_STORE_OFIELD, 0);
    }
  }
  A.op(QV_OP_STORE_LVAR, local);
}

}  // namespace

// The field sites remember the layout of the last type they saw: an int
// field is read and written as a plain word, a nullable or `any` field and
// an object field through the object rules, at the same sites in turn.
TEST(Fused, FieldSitesOverFieldsOfEveryKind) {
  Outcome o = both_ways([](Asm &A) {
    Program &P = A.P;
    const auto [fixed, maybe, loose] = field_kinds(P);
    const uint32_t v = P.sym("v");
    // bump(p): p.v = p.v + 1; return p.v.
    const uint32_t bump = P.function("bump", {{"p", 0, false}});
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_READ_NFIELD, v);
    A.push_int(1);
    A.op(QV_OP_ADD);
    A.op(QV_OP_STORE_NFIELD, v);
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_READ_NFIELD, v);
    A.op(QV_OP_RET);
    // bump(Fixed{}) + bump(Maybe{v: 5}) + bump(Loose{v: 10}) + bump(Fixed{v: 20})
    const uint32_t main = P.function("main");
    A.push_fn(bump);
    A.op(QV_OP_PUSH_OBJ, fixed);
    A.op(QV_OP_CALL_FN, 1);
    const std::pair<uint32_t, int64_t> made[] = {{maybe, 5}, {loose, 10}, {fixed, 20}};
    for (const auto &[type, value] : made) {
      A.push_fn(bump);
      A.op(QV_OP_PUSH_OBJ, type);
      A.push_int(value);
      A.op(QV_OP_STORE_OFIELD, 0);
      A.op(QV_OP_CALL_FN, 1);
      A.op(QV_OP_ADD);
    }
    A.op(QV_OP_RET);
    return main;
  });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ((int64_t)o.value, 1 + 6 + 11 + 21);
}

// o?.v on a local o, at one site warmed on an object of one type: the
// field of objects of every kind of field (a nullable field holding null,
// a field of any value), null for a null o, and the errors of a value with
// no fields, alike both ways.
TEST(Fused, NullSafeFieldOfALocal) {
  enum Arg { FIXED, MAYBE_NULL, MAYBE, LOOSE, NUL, INT };
  struct Case {
    Arg arg;
    uint32_t code, tag;
    int64_t value;
  };
  const Case cases[] = {
      {FIXED, 0, QV_INT, 7},     {MAYBE_NULL, 0, QV_NULL, 0}, {MAYBE, 0, QV_INT, 5},
      {LOOSE, 0, QV_INT, 10},    {NUL, 0, QV_NULL, 0},        {INT, QV_ERROR_RUNTIME_ERROR, 0, 0},
  };
  for (const Case &c : cases) {
    Outcome o = both_ways([&](Asm &A) {
      Program &P = A.P;
      const auto [fixed, maybe, loose] = field_kinds(P);
      const uint32_t v = P.sym("v");
      // get(p) = p?.v
      const uint32_t get = P.function("get", {{"p", 0, true}});
      A.op(QV_OP_LOAD_LVAR, 0);
      const uint32_t skip = A.op(QV_OP_JON, 0);
      A.op(QV_OP_READ_NFIELD, v);
      A.patch(skip, A.here());
      A.op(QV_OP_RET);
      auto made = [&](uint32_t type, int64_t value, bool set) {
        A.op(QV_OP_PUSH_OBJ, type);
        if (!set) return;
        A.push_int(value);
        A.op(QV_OP_STORE_OFIELD, 0);
      };
      const uint32_t main = P.function("main");
      A.push_fn(get);
      made(fixed, 7, true);
      A.op(QV_OP_CALL_FN, 1);
      A.op(QV_OP_POP, 1);
      A.push_fn(get);
      switch (c.arg) {
        case FIXED: made(fixed, 7, true); break;
        case MAYBE_NULL: made(maybe, 0, false); break;
        case MAYBE: made(maybe, 5, true); break;
        case LOOSE: made(loose, 10, true); break;
        case NUL: A.op(QV_OP_PUSH); break;
        case INT: A.push_int(3); break;
      }
      A.op(QV_OP_CALL_FN, 1);
      A.op(QV_OP_RET);
      return main;
    });
    EXPECT_EQ(o.code, c.code) << c.arg << ": " << o.message;
    if (c.code != 0) continue;
    EXPECT_EQ(o.tag, c.tag) << c.arg;
    if (c.tag == QV_INT) {
      EXPECT_EQ((int64_t)o.value, c.value) << c.arg;
    }
  }
}

// o?.n?.v read from a local o, and o = o?.n; then o?.v: the link n a field
// of declared type or of any value, null at each link, a link that holds
// no object (an error), and an object whose type has no field n (null), as
// the ops end.
TEST(Fused, NullSafeChainsOfALocal) {
  enum Arg { FULL, NEXT_NULL, VALUE_NULL, NUL, LOOSE_FULL, LOOSE_INT, BARE };
  struct Case {
    Arg arg;
    bool walk;  // o = o?.n; o?.v rather than o?.n?.v
    uint32_t code, tag;
    int64_t value;
  };
  const Case cases[] = {
      {FULL, false, 0, QV_INT, 9},       {FULL, true, 0, QV_INT, 9},       {NEXT_NULL, false, 0, QV_NULL, 0},
      {NEXT_NULL, true, 0, QV_NULL, 0},  {VALUE_NULL, false, 0, QV_NULL, 0}, {VALUE_NULL, true, 0, QV_NULL, 0},
      {NUL, false, 0, QV_NULL, 0},       {NUL, true, 0, QV_NULL, 0},       {LOOSE_FULL, false, 0, QV_INT, 9},
      {LOOSE_FULL, true, 0, QV_INT, 9},  {LOOSE_INT, false, QV_ERROR_RUNTIME_ERROR, 0, 0},
      {LOOSE_INT, true, QV_ERROR_RUNTIME_ERROR, 0, 0}, {BARE, false, 0, QV_NULL, 0},
      {BARE, true, 0, QV_NULL, 0},
  };
  for (const Case &c : cases) {
    Outcome o = both_ways([&](Asm &A) {
      Program &P = A.P;
      uint32_t link = 0, loose = 0;
      qv_program_module__create_type(&P.p, P.app, P.sym("Link"), &link);
      qv_test::add_field(&P.p, link, "v", QV_ANY, false, 0);
      qv_test::add_field(&P.p, link, "n", QV_OBJECT, true, link);
      qv_object__link(P.type(link));
      qv_program_module__create_type(&P.p, P.app, P.sym("LooseLink"), &loose);
      qv_test::add_field(&P.p, loose, "v", QV_ANY, false, 0);
      qv_test::add_field(&P.p, loose, "n", QV_ANY, false, 0);
      qv_object__link(P.type(loose));
      const uint32_t bare = one_field_type(P, "Bare", QV_ANY, false, 0);
      const uint32_t v = P.sym("v"), n = P.sym("n");
      const uint32_t get = P.function("get", {{"p", 0, true}});
      if (!c.walk) {
        // p?.n?.v
        A.op(QV_OP_LOAD_LVAR, 0);
        const uint32_t a = A.op(QV_OP_JON, 0);
        A.op(QV_OP_READ_NFIELD, n);
        const uint32_t b = A.op(QV_OP_JON, 0);
        A.op(QV_OP_READ_NFIELD, v);
        A.patch(a, A.here());
        A.patch(b, A.here());
        A.op(QV_OP_RET);
      } else {
        // p = p?.n; p?.v
        A.op(QV_OP_LOAD_LVAR, 0);
        const uint32_t a = A.op(QV_OP_JON, 0);
        A.op(QV_OP_READ_NFIELD, n);
        A.patch(a, A.here());
        A.op(QV_OP_STORE_LVAR, 0);
        A.op(QV_OP_LOAD_LVAR, 0);
        const uint32_t b = A.op(QV_OP_JON, 0);
        A.op(QV_OP_READ_NFIELD, v);
        A.patch(b, A.here());
        A.op(QV_OP_RET);
      }
      const uint32_t main = P.function("main");
      A.push_fn(get);
      // an outer object whose field 1 (n) holds an inner one whose field 0
      // (v) holds 9, either left unset where null
      auto outer = [&](uint32_t type, bool inner, bool value) {
        A.op(QV_OP_PUSH_OBJ, type);
        A.push_int(1);
        A.op(QV_OP_STORE_OFIELD, 0);
        if (!inner) return;
        A.op(QV_OP_PUSH_OBJ, type);
        if (value) {
          A.push_int(9);
          A.op(QV_OP_STORE_OFIELD, 0);
        }
        A.op(QV_OP_STORE_OFIELD, 1);
      };
      switch (c.arg) {
        case FULL: outer(link, true, true); break;
        case NEXT_NULL: outer(link, false, false); break;
        case VALUE_NULL: outer(link, true, false); break;
        case NUL: A.op(QV_OP_PUSH); break;
        case LOOSE_FULL: outer(loose, true, true); break;
        case LOOSE_INT:
          outer(loose, false, false);
          A.push_int(4);
          A.op(QV_OP_STORE_OFIELD, 1);
          break;
        case BARE:
          A.op(QV_OP_PUSH_OBJ, bare);
          A.push_int(1);
          A.op(QV_OP_STORE_OFIELD, 0);
          break;
      }
      A.op(QV_OP_CALL_FN, 1);
      A.op(QV_OP_RET);
      return main;
    });
    EXPECT_EQ(o.code, c.code) << c.arg << " " << c.walk << ": " << o.message;
    if (c.code != 0) continue;
    EXPECT_EQ(o.tag, c.tag) << c.arg << " " << c.walk;
    if (c.tag == QV_INT) {
      EXPECT_EQ((int64_t)o.value, c.value) << c.arg << " " << c.walk;
    }
  }
}

// `o.f = o.f <op> x;` with o a local or `this` and x a local or a
// constant: int and float fields updated in place, and every case the step
// leaves to the ops (an int field with a float, a field of any value, null,
// a null receiver) ending as the ops end; ints wrap round.
TEST(Fused, FieldUpdatedInPlace) {
  struct Case {
    const char *name;
    uint32_t field_tag;  // QV_INT, QV_FLOAT or QV_ANY
    uint64_t start;
    uint32_t start_tag;  // QV_NULL: no object at all
    uint64_t x;
    uint32_t x_tag;
  };
  const Case cases[] = {
      {"ints", QV_INT, 5, QV_INT, 7, QV_INT},
      {"int wraps", QV_INT, (uint64_t)INT64_MAX, QV_INT, 1, QV_INT},
      {"floats", QV_FLOAT, f64(1.5), QV_FLOAT, f64(0.25), QV_FLOAT},
      {"int field, float x", QV_INT, 5, QV_INT, f64(0.5), QV_FLOAT},
      {"float field, int x", QV_FLOAT, f64(1.5), QV_FLOAT, 2, QV_INT},
      {"any field", QV_ANY, 4, QV_INT, 3, QV_INT},
      {"null x", QV_INT, 5, QV_INT, 0, QV_NULL},
      {"null receiver", QV_INT, 0, QV_NULL, 1, QV_INT},
  };
  for (const Case &c : cases) {
    for (uint32_t opcode : {QV_OP_ADD, QV_OP_SUB, QV_OP_MUL}) {
      for (bool self : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(opcode) + (self ? " this" : " local"));
        Outcome o = both_ways([&](Asm &A) {
          Program &P = A.P;
          const uint32_t type = one_field_type(P, "Box", c.field_tag, false, c.field_tag == QV_INT     ? qv_core_int
                                                                              : c.field_tag == QV_FLOAT ? qv_core_float
                                                                                                        : 0);
          const uint32_t v = P.sym("v");
          // (receiver).v = (receiver).v <op> x; then again with the
          // constant 3; the value of v. Local 0 is the Box (or `this`),
          // local 1 is x.
          auto body = [&](uint32_t receiver, uint32_t x_local) {
            for (int round = 0; round < 2; round++) {
              A.op(receiver, 0);
              A.op(receiver, 0);
              A.op(QV_OP_READ_NFIELD, v);
              if (round == 0)
                A.op(QV_OP_LOAD_LVAR, x_local);
              else
                A.push_int(3);
              A.op(opcode);
              A.op(QV_OP_STORE_NFIELD, v);
              A.op(QV_OP_POP, 1);
            }
            A.op(receiver, 0);
            A.op(QV_OP_READ_NFIELD, v);
            A.op(QV_OP_RET);
          };
          if (self) {
            P.function("step", {{"x", 0, true}}, 0, true, type);
            body(QV_OP_LOAD_THIS, 0);
          }
          const uint32_t main = P.function("main");
          declare_object(A, 0, c.start_tag != QV_NULL, type, c.start_tag, c.start);
          A.op(QV_OP_PUSH);
          A.op2(QV_OP_LOAD_CONST, c.x_tag, c.x);
          A.op(QV_OP_STORE_LVAR, 1);
          if (self) {
            A.op(QV_OP_LOAD_LVAR, 0);
            A.op(QV_OP_LOAD_LVAR, 1);
            A.op2(QV_OP_CALL_MET, 1, P.sym("step"));
            A.op(QV_OP_RET);
          } else {
            body(QV_OP_LOAD_LVAR, 1);
          }
          return main;
        });
        if (std::string(c.name) == "ints") {
          EXPECT_EQ(o.code, 0u) << o.message;
          const int64_t once = opcode == QV_OP_ADD ? 5 + 7 : opcode == QV_OP_SUB ? 5 - 7 : 5 * 7;
          EXPECT_EQ((int64_t)o.value, opcode == QV_OP_ADD ? once + 3 : opcode == QV_OP_SUB ? once - 3 : once * 3);
        }
        if (std::string(c.name) == "int wraps" && opcode == QV_OP_ADD) {
          EXPECT_EQ(o.value, (uint64_t)INT64_MIN + 3);
        }
        if (std::string(c.name) == "floats" && opcode == QV_OP_MUL) {
          EXPECT_EQ(o.tag, (uint32_t)QV_FLOAT);
          EXPECT_EQ(o.value, f64(1.5 * 0.25 * 3));
        }
        if (std::string(c.name) == "null receiver") { EXPECT_NE(o.code, 0u); }
      }
    }
  }
}

// ++o.f; o.f++; --o.f; o.f--; as statements, o a local or `this`: an
// int field stepped in place; a float field, a nullable one, a null
// receiver and a field holding null end as the ops end; ints wrap round.
TEST(Fused, FieldIncrementStatements) {
  struct Case {
    const char *name;
    uint32_t field_tag;
    bool nullable;
    uint64_t start;
    uint32_t start_tag;  // QV_NULL with no field value set; no object for "null receiver"
  };
  const Case cases[] = {
      {"int", QV_INT, false, 41, QV_INT},
      {"int wraps", QV_INT, false, (uint64_t)INT64_MAX, QV_INT},
      {"float", QV_FLOAT, false, f64(1.5), QV_FLOAT},
      {"nullable int", QV_INT, true, 9, QV_INT},
      {"nullable int holding null", QV_INT, true, 0, QV_NULL},
      {"null receiver", QV_INT, false, 0, QV_NULL},
  };
  for (const Case &c : cases) {
    for (bool post : {false, true}) {
      for (uint32_t opcode : {QV_OP_ADD, QV_OP_SUB}) {
        for (bool self : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + (post ? " post" : " pre") + (opcode == QV_OP_ADD ? " ++" : " --") +
                       (self ? " this" : " local"));
          const bool no_object = std::string(c.name) == "null receiver";
          Outcome o = both_ways([&](Asm &A) {
            Program &P = A.P;
            const uint32_t declared = c.field_tag == QV_INT ? qv_core_int : qv_core_float;
            const uint32_t type = one_field_type(P, "Box", c.field_tag, c.nullable, declared);
            const uint32_t v = P.sym("v");
            // The statement twice, then the value of v.
            auto body = [&](uint32_t receiver) {
              for (int round = 0; round < 2; round++) {
                A.op(receiver, 0);
                A.op(QV_OP_PUSH_NFIELD, v);
                A.push_int(1);
                A.op(opcode);
                A.op(QV_OP_STORE_NFIELD, v);
                A.op(QV_OP_READ_NFIELD, v);
                if (post) {
                  A.push_int(1);
                  A.op(opcode == QV_OP_ADD ? QV_OP_SUB : QV_OP_ADD);
                }
                A.op(QV_OP_POP, 1);
              }
              A.op(receiver, 0);
              A.op(QV_OP_READ_NFIELD, v);
              A.op(QV_OP_RET);
            };
            if (self) {
              P.function("step", {}, 0, true, type);
              body(QV_OP_LOAD_THIS);
            }
            const uint32_t main = P.function("main");
            declare_object(A, 0, !no_object, type, c.start_tag, c.start);
            if (self) {
              A.op(QV_OP_LOAD_LVAR, 0);
              A.op2(QV_OP_CALL_MET, 0, P.sym("step"));
              A.op(QV_OP_RET);
            } else {
              body(QV_OP_LOAD_LVAR);
            }
            return main;
          });
          if (std::string(c.name) == "int") {
            EXPECT_EQ(o.code, 0u) << o.message;
            EXPECT_EQ((int64_t)o.value, opcode == QV_OP_ADD ? 43 : 39);
          }
          if (std::string(c.name) == "int wraps" && opcode == QV_OP_ADD) {
            EXPECT_EQ(o.value, (uint64_t)INT64_MIN + 1);
          }
          if (std::string(c.name) == "float") {
            EXPECT_EQ(o.code, 0u) << o.message;
            EXPECT_EQ(o.value, f64(opcode == QV_OP_ADD ? 3.5 : -0.5));
          }
          if (no_object) { EXPECT_NE(o.code, 0u); }
        }
      }
    }
  }
}

TEST(Fused, ObjectFieldsAndRefusedStores) {
  // h = Holder{}; h.v is null; h.v = Other{a: 7}; return h.v.a (the object
  // comes and goes through the reads without a reference left over).
  auto holder = [](Asm &A, bool fill) {
    Program &P = A.P;
    const uint32_t type = one_field_type(P, "Holder", QV_OBJECT, false, P.t_Other);
    const uint32_t v = P.sym("v");
    const uint32_t main = P.function("main");
    A.op(QV_OP_PUSH);
    A.op(QV_OP_PUSH_OBJ, type);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_READ_NFIELD, v);
    if (!fill) {
      A.op(QV_OP_RET);
      return main;
    }
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_PUSH_OBJ, P.t_Other);
    A.push_int(7);
    A.op(QV_OP_STORE_NFIELD, P.sym("a"));
    A.op(QV_OP_STORE_NFIELD, v);
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_READ_NFIELD, v);
    A.op(QV_OP_READ_NFIELD, P.sym("a"));
    A.op(QV_OP_RET);
    return main;
  };
  Outcome o = both_ways([&](Asm &A) { return holder(A, false); });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ(o.tag, (uint32_t)QV_NULL);
  o = both_ways([&](Asm &A) { return holder(A, true); });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ((int64_t)o.value, 7);

  // A float field takes a float by the plain write, refuses an int (by
  // name and by index) and takes null only when nullable.
  struct Case {
    uint32_t opcode;
    bool nullable;
    uint32_t tag;
    uint64_t value;
    uint32_t code;
  };
  const Case cases[] = {
      {QV_OP_STORE_NFIELD, false, QV_FLOAT, f64(2.5), 0},
      {QV_OP_STORE_OFIELD, false, QV_FLOAT, f64(2.5), 0},
      {QV_OP_STORE_NFIELD, false, QV_INT, 2, QV_ERROR_ASSIGN_ERROR},
      {QV_OP_STORE_OFIELD, false, QV_INT, 2, QV_ERROR_ASSIGN_ERROR},
      {QV_OP_STORE_NFIELD, false, QV_NULL, 0, QV_ERROR_ASSIGN_ERROR},
      {QV_OP_STORE_NFIELD, true, QV_NULL, 0, 0},
      {QV_OP_STORE_NFIELD, true, QV_FLOAT, f64(2.5), 0},
  };
  for (const Case &c : cases) {
    o = both_ways([&](Asm &A) {
      Program &P = A.P;
      const uint32_t type = one_field_type(P, "Real", QV_FLOAT, c.nullable, qv_core_float);
      const uint32_t main = P.function("main");
      // Twice through the same sites: a first object, then a second one.
      for (int k = 0; k < 2; k++) {
        if (k == 1) A.op(QV_OP_POP, 1);
        A.op(QV_OP_PUSH_OBJ, type);
        A.op2(QV_OP_LOAD_CONST, c.tag, c.value);
        A.op(c.opcode, c.opcode == QV_OP_STORE_NFIELD ? P.sym("v") : 0);
      }
      A.op(QV_OP_READ_NFIELD, P.sym("v"));
      A.op(QV_OP_RET);
      return main;
    });
    EXPECT_EQ(o.code, c.code) << o.message;
    if (c.code == 0) {
      EXPECT_EQ(o.tag, c.tag);
      EXPECT_EQ(o.value, c.value);
    } else {
      EXPECT_NE(o.message.find("can't assign"), std::string::npos) << o.message;
    }
  }
}

// Objects and nulls stored by index and by name into a field declared as
// Base (nullable or not) of a heap object, twice at each site, the second
// value replacing the first: an object of a type derived from Base and one
// from a local (which keeps its own reference) go in, an Other or a null
// where the field takes none is refused, and no reference is left over.
TEST(Fused, ObjectsStoredIntoAnObjectFieldKeepTheirReferences) {
  enum Value { DERIVED, LOCAL, OTHER, NUL };
  struct Case {
    uint32_t opcode;
    bool nullable;
    Value first, second;
    uint32_t code;
  };
  const Case cases[] = {
      {QV_OP_STORE_OFIELD, false, DERIVED, DERIVED, 0},
      {QV_OP_STORE_NFIELD, false, DERIVED, DERIVED, 0},
      {QV_OP_STORE_OFIELD, false, LOCAL, DERIVED, 0},
      {QV_OP_STORE_OFIELD, false, DERIVED, LOCAL, 0},
      {QV_OP_STORE_OFIELD, true, LOCAL, NUL, 0},
      {QV_OP_STORE_OFIELD, true, NUL, LOCAL, 0},
      {QV_OP_STORE_OFIELD, false, DERIVED, NUL, QV_ERROR_ASSIGN_ERROR},
      {QV_OP_STORE_OFIELD, false, LOCAL, OTHER, QV_ERROR_ASSIGN_ERROR},
      {QV_OP_STORE_NFIELD, true, DERIVED, OTHER, QV_ERROR_ASSIGN_ERROR},
  };
  for (const Case &c : cases) {
    Outcome o = both_ways([&](Asm &A) {
      Program &P = A.P;
      const uint32_t type = one_field_type(P, "Holder", QV_OBJECT, c.nullable, P.t_Base);
      const uint32_t v = P.sym("v");
      const uint32_t main = P.function("main");
      // Locals: 0 the holder, 1 a Derived whose a is 5.
      A.op(QV_OP_PUSH);
      A.op(QV_OP_PUSH_OBJ, type);
      A.op(QV_OP_STORE_LVAR, 0);
      A.op(QV_OP_PUSH);
      A.op(QV_OP_PUSH_OBJ, P.t_Derived);
      A.push_int(5);
      A.op(QV_OP_STORE_NFIELD, P.sym("a"));
      A.op(QV_OP_STORE_LVAR, 1);
      for (Value value : {c.first, c.second}) {
        A.op(QV_OP_LOAD_LVAR, 0);
        switch (value) {
          case DERIVED:
            A.op(QV_OP_PUSH_OBJ, P.t_Derived);
            A.push_int(9);
            A.op(QV_OP_STORE_NFIELD, P.sym("a"));
            break;
          case LOCAL: A.op(QV_OP_LOAD_LVAR, 1); break;
          case OTHER: A.op(QV_OP_PUSH_OBJ, P.t_Other); break;
          case NUL: A.op(QV_OP_PUSH); break;
        }
        A.op(c.opcode, c.opcode == QV_OP_STORE_NFIELD ? v : 0);
        A.op(QV_OP_POP, 1);
      }
      // The local's own a, then the field's object's a (null for none).
      A.op(QV_OP_LOAD_LVAR, 1);
      A.op(QV_OP_READ_NFIELD, P.sym("a"));
      A.op(QV_OP_POP, 1);
      A.op(QV_OP_LOAD_LVAR, 0);
      A.op(QV_OP_READ_NFIELD, v);
      if (c.second != NUL) A.op(QV_OP_READ_NFIELD, P.sym("a"));
      A.op(QV_OP_RET);
      return main;
    });
    EXPECT_EQ(o.code, c.code) << o.message;
    if (c.code != 0) {
      EXPECT_NE(o.message.find("can't assign"), std::string::npos) << o.message;
    } else if (c.second == NUL) {
      EXPECT_EQ(o.tag, (uint32_t)QV_NULL);
    } else {
      EXPECT_EQ(o.tag, (uint32_t)QV_INT);
      EXPECT_EQ((int64_t)o.value, c.second == LOCAL ? 5 : 9);
    }
  }
}

// takes[0](k: int?), takes[1](k: float) and takes[2](k: int), each
// returning k, with a second parameter o: Other? when `with_object`.
void declare_takes(Asm &A, uint32_t takes[3], bool with_object) {
  Program &P = A.P;
  for (int t = 0; t < 3; t++) {
    const char *name = t == 0 ? "takes_int" : t == 1 ? "takes_float" : "takes_strict";
    const uint32_t k_type = t == 1 ? qv_core_float : qv_core_int;
    takes[t] = with_object ? P.function(name, {{"k", k_type, t == 0}, {"o", P.t_Other, true}})
                           : P.function(name, {{"k", k_type, t == 0}});
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_RET);
  }
}

// relay(f, k, o) = f(k, o): the one call site of the tests that call the
// `takes` functions through it.
uint32_t declare_relay(Asm &A) {
  const uint32_t relay = A.P.function("relay", {{"f", 0, false}, {"k", 0, true}, {"o", 0, true}});
  for (uint32_t k = 0; k < 3; k++) A.op(QV_OP_LOAD_LVAR, k);
  A.op(QV_OP_CALL_FN, 2);
  A.op(QV_OP_RET);
  return relay;
}

// The kinds of the arguments given to relay, in the order of the tests' Arg.
enum RelayArg { RELAY_INT, RELAY_FLOAT, RELAY_NUL, RELAY_DERIVED, RELAY_OTHER };

// relay(f, k, obj) with arguments of those kinds: 3, 2.5, null, a new
// Derived, a new Other.
void call_relay(Asm &A, uint32_t relay, uint32_t f, int k, int obj) {
  A.push_fn(relay);
  A.push_fn(f);
  for (int a : {k, obj}) {
    switch (a) {
      case RELAY_INT: A.push_int(3); break;
      case RELAY_FLOAT: A.push_float(2.5); break;
      case RELAY_NUL: A.op(QV_OP_PUSH); break;
      case RELAY_DERIVED: A.op(QV_OP_PUSH_OBJ, A.P.t_Derived); break;
      case RELAY_OTHER: A.op(QV_OP_PUSH_OBJ, A.P.t_Other); break;
    }
  }
  A.op(QV_OP_CALL_FN, 3);
}

// A call site remembers the function it called and the tags of the
// arguments that passed; another function, other tags, an object of
// another type or null where the parameter takes none are checked again.
TEST(Fused, CallSitesCheckArgumentsTheyHaveNotSeen) {
  enum Arg { INT, FLOAT, NUL, DERIVED, OTHER };
  // takes[0](k: int?, o: Other?), takes[1](k: float, o: Other?) and
  // takes[2](k: int, o: Other?) return k. A first call takes[first](3,
  // first_o) (remembered), then takes[second](k, o) at the same site.
  struct Case {
    int first, second;
    Arg first_o, k, o;
    uint32_t code;
  };
  const Case cases[] = {
      {0, 0, NUL, INT, NUL, 0},
      {0, 0, NUL, NUL, NUL, 0},
      {0, 0, NUL, INT, OTHER, 0},
      {0, 0, NUL, FLOAT, NUL, QV_ERROR_RUNTIME_ERROR},
      {0, 0, NUL, INT, DERIVED, QV_ERROR_RUNTIME_ERROR},
      {0, 0, OTHER, INT, OTHER, 0},
      {0, 0, OTHER, INT, NUL, 0},
      {0, 0, OTHER, INT, DERIVED, QV_ERROR_RUNTIME_ERROR},
      {0, 1, NUL, FLOAT, NUL, 0},
      {0, 1, NUL, INT, NUL, QV_ERROR_RUNTIME_ERROR},
      {2, 2, NUL, NUL, NUL, QV_ERROR_RUNTIME_ERROR},
      {2, 0, NUL, NUL, NUL, 0},
  };
  for (const Case &c : cases) {
    Outcome o = both_ways([&](Asm &A) {
      Program &P = A.P;
      uint32_t takes[3];
      declare_takes(A, takes, true);
      const uint32_t relay = declare_relay(A);
      const uint32_t main = P.function("main");
      call_relay(A, relay, takes[c.first], INT, c.first_o);
      A.op(QV_OP_POP, 1);
      call_relay(A, relay, takes[c.second], c.k, c.o);
      A.op(QV_OP_RET);
      return main;
    });
    EXPECT_EQ(o.code, c.code) << c.first << " " << c.second << " " << c.k << " " << c.o << ": " << o.message;
  }
}

// A site remembers two calls: one that alternates between two functions,
// or between two kinds of arguments, runs both without the full checks; a
// third function or kind of argument at the same site, and an argument one
// of the two functions does not take, are checked as at a first call.
TEST(Fused, CallSitesRememberTwoCalls) {
  enum Arg { INT, FLOAT, NUL };
  struct Call {
    int f;
    Arg k;
  };
  struct Case {
    std::vector<Call> before;  // calls that succeed first
    Call last;
    uint32_t code;
    double value;
  };
  // takes[0](k: int?) = k, takes[1](k: float) = k, takes[2](k: int) = k
  const Case cases[] = {
      {{{0, INT}, {1, FLOAT}, {0, INT}, {1, FLOAT}}, {0, INT}, 0, 3},
      {{{0, INT}, {1, FLOAT}, {0, INT}, {1, FLOAT}}, {1, FLOAT}, 0, 2.5},
      {{{0, INT}, {1, FLOAT}}, {0, FLOAT}, QV_ERROR_RUNTIME_ERROR, 0},
      {{{0, INT}, {1, FLOAT}}, {1, INT}, QV_ERROR_RUNTIME_ERROR, 0},
      {{{0, INT}, {1, FLOAT}}, {1, NUL}, QV_ERROR_RUNTIME_ERROR, 0},
      {{{0, INT}, {0, NUL}, {0, INT}}, {0, NUL}, 0, 0},
      {{{2, INT}, {0, NUL}}, {2, NUL}, QV_ERROR_RUNTIME_ERROR, 0},
      {{{0, INT}, {1, FLOAT}, {2, INT}, {0, INT}, {1, FLOAT}}, {2, INT}, 0, 3},
      {{{0, INT}, {1, FLOAT}, {2, INT}, {0, INT}, {1, FLOAT}}, {2, NUL}, QV_ERROR_RUNTIME_ERROR, 0},
  };
  for (const Case &c : cases) {
    Outcome o = both_ways([&](Asm &A) {
      Program &P = A.P;
      uint32_t takes[3];
      declare_takes(A, takes, false);
      // relay(f, k) = f(k): the one call site.
      const uint32_t relay = P.function("relay", {{"f", 0, false}, {"k", 0, true}});
      for (uint32_t k = 0; k < 2; k++) A.op(QV_OP_LOAD_LVAR, k);
      A.op(QV_OP_CALL_FN, 1);
      A.op(QV_OP_RET);
      const uint32_t main = P.function("main");
      auto call = [&](const Call &x) {
        A.push_fn(relay);
        A.push_fn(takes[x.f]);
        if (x.k == INT) A.push_int(3);
        if (x.k == FLOAT) A.push_float(2.5);
        if (x.k == NUL) A.op(QV_OP_PUSH);
        A.op(QV_OP_CALL_FN, 2);
      };
      for (const Call &x : c.before) {
        call(x);
        A.op(QV_OP_POP, 1);
      }
      call(c.last);
      A.op(QV_OP_RET);
      return main;
    });
    EXPECT_EQ(o.code, c.code) << c.last.f << " " << c.last.k << ": " << o.message;
    if (c.code != 0) continue;
    if (c.last.k == INT) {
      EXPECT_EQ((int64_t)o.value, (int64_t)c.value);
    } else if (c.last.k == FLOAT) {
      EXPECT_EQ(o.value, f64(c.value));
    } else {
      EXPECT_EQ(o.tag, (uint32_t)QV_NULL);
    }
  }
}

// A site that calls more functions than it remembers finds each function's
// own last call: a call of the same function with the same kinds of
// arguments runs without the full checks, its object argument checked
// again; anything else is checked in full. takes[f](k, o: Other?) return
// k; the site calls takes 0, 1, 2 in turn (its own entries then hold the
// last two), then `last`.
TEST(Fused, CallSitesOfManyFunctionsFindEachFunctionsCall) {
  enum Arg { INT, FLOAT, NUL, DERIVED, OTHER };
  struct Case {
    int f;
    Arg k, o;
    uint32_t code;
  };
  const Case cases[] = {
      {0, INT, OTHER, 0},
      {0, INT, NUL, 0},
      {0, NUL, OTHER, 0},
      {0, INT, DERIVED, QV_ERROR_RUNTIME_ERROR},
      {0, FLOAT, OTHER, QV_ERROR_RUNTIME_ERROR},
      {1, FLOAT, DERIVED, QV_ERROR_RUNTIME_ERROR},
      {2, INT, OTHER, 0},
      {2, NUL, OTHER, QV_ERROR_RUNTIME_ERROR},
  };
  for (const Case &c : cases) {
    Outcome o = both_ways([&](Asm &A) {
      Program &P = A.P;
      uint32_t takes[3];
      declare_takes(A, takes, true);
      const uint32_t relay = declare_relay(A);
      const uint32_t main = P.function("main");
      auto call = [&](int f, Arg k, Arg obj) { call_relay(A, relay, takes[f], k, obj); };
      for (int round = 0; round < 2; round++) {
        call(0, INT, OTHER);
        A.op(QV_OP_POP, 1);
        call(1, FLOAT, OTHER);
        A.op(QV_OP_POP, 1);
        call(2, INT, OTHER);
        A.op(QV_OP_POP, 1);
      }
      call(c.f, c.k, c.o);
      A.op(QV_OP_RET);
      return main;
    });
    EXPECT_EQ(o.code, c.code) << c.f << " " << c.k << " " << c.o << ": " << o.message;
    if (c.code != 0) continue;
    if (c.k == INT) {
      EXPECT_EQ((int64_t)o.value, 3);
    } else {
      EXPECT_EQ(o.tag, (uint32_t)QV_NULL);
    }
  }
}

// A call remembered with an object or enum argument checks that argument
// again at every call: the parameter's own type or enum passes at once, a
// derived type by the full check, anything else fails as the full check
// says. takes(x: T) returns x; the site first takes `first`, then `then`.
TEST(Fused, CallSitesCheckObjectAndEnumArgumentsAgain) {
  enum Arg { RED, GREEN, DARK, INT, OTHER, DERIVED, NUL };
  struct Case {
    int param;  // 0 Color, 1 Other, 2 Base
    Arg first, then;
    uint32_t code;
  };
  const Case cases[] = {
      {0, RED, GREEN, 0},     {0, RED, RED, 0},       {0, RED, DARK, QV_ERROR_RUNTIME_ERROR},
      {0, RED, INT, QV_ERROR_RUNTIME_ERROR},          {0, RED, NUL, QV_ERROR_RUNTIME_ERROR},
      {1, OTHER, OTHER, 0},   {1, OTHER, DERIVED, QV_ERROR_RUNTIME_ERROR},
      {2, DERIVED, DERIVED, 0},
  };
  for (const Case &c : cases) {
    Outcome o = both_ways([&](Asm &A) {
      Program &P = A.P;
      const uint32_t type = c.param == 0 ? P.t_Color : c.param == 1 ? P.t_Other : P.t_Base;
      const uint32_t takes = P.function("takes", {{"x", type, false}});
      A.op(QV_OP_LOAD_LVAR, 0);
      A.op(QV_OP_RET);
      // relay(x) = takes(x): the one call site.
      const uint32_t relay = P.function("relay", {{"x", 0, true}});
      A.push_fn(takes);
      A.op(QV_OP_LOAD_LVAR, 0);
      A.op(QV_OP_CALL_FN, 1);
      A.op(QV_OP_RET);
      const uint32_t main = P.function("main");
      for (int call = 0; call < 2; call++) {
        const Arg a = call == 0 ? c.first : c.then;
        A.push_fn(relay);
        switch (a) {
          case RED: A.op2(QV_OP_LOAD_CONST, QV_ENUM, enum_value(P.t_Color, 0)); break;
          case GREEN: A.op2(QV_OP_LOAD_CONST, QV_ENUM, enum_value(P.t_Color, 1)); break;
          case DARK: A.op2(QV_OP_LOAD_CONST, QV_ENUM, enum_value(P.t_Shade, 0)); break;
          case INT: A.push_int(3); break;
          case OTHER: A.op(QV_OP_PUSH_OBJ, P.t_Other); break;
          case DERIVED: A.op(QV_OP_PUSH_OBJ, P.t_Derived); break;
          case NUL: A.op(QV_OP_PUSH); break;
        }
        A.op(QV_OP_CALL_FN, 1);
        if (call == 0) A.op(QV_OP_POP, 1);
      }
      A.op(QV_OP_RET);
      return main;
    });
    EXPECT_EQ(o.code, c.code) << c.param << " " << c.first << " " << c.then << ": " << o.message;
    if (c.code == 0 && c.then == GREEN) {
      EXPECT_EQ(o.tag, (uint32_t)QV_ENUM);
      EXPECT_EQ(o.value >> 32, 1u) << "green comes back";
    }
  }
}

// A call of five to nine arguments from one site, the site's call
// remembered by a first call: a second call whose argument kinds differ at
// any place (an int parameter given a float, a null, a String) ends as the
// same call from a fresh site does; one with the same kinds runs.
TEST(Fused, CallsOfManyArgumentsAreCheckedWhenTheirKindsChange) {
  enum Change { SAME, FLOAT_AT, NULL_AT, STRING_AT };
  for (uint32_t n : {5u, 6u, 8u, 9u}) {
    for (Change change : {SAME, FLOAT_AT, NULL_AT, STRING_AT}) {
      for (uint32_t at : {0u, 3u, 4u, n - 1}) {
        if (change == SAME && at != 0) continue;
        Outcome o[2];
        for (int remembered = 0; remembered < 2; remembered++) {
          o[remembered] = both_ways([&](Asm &A) {
            Program &P = A.P;
            static const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
            // n parameters of one type (int, or any), none nullable
            auto params = [&](uint32_t f, uint32_t type) {
              qv_program_function_t *r = P.fn(f);
              for (uint32_t k = 0; k < n; k++) {
                r->param_names[k] = P.sym(names[k]);
                r->param_types[k] = type;
                r->param_nullable[k] = type == 0;
              }
              r->param_count = (uint8_t)n;
            };
            // takes(a, ...: int) = its last argument
            const uint32_t takes = P.function("takes");
            params(takes, qv_core_int);
            A.op(QV_OP_LOAD_LVAR, n - 1);
            A.op(QV_OP_RET);
            // relay(a, ...: any) = takes(a, ...): the one call site
            const uint32_t relay = P.function("relay");
            params(relay, 0);
            A.push_fn(takes);
            for (uint32_t k = 0; k < n; k++) A.op(QV_OP_LOAD_LVAR, k);
            A.op(QV_OP_CALL_FN, n);
            A.op(QV_OP_RET);
            const uint32_t main = P.function("main");
            for (int call = remembered ? 0 : 1; call < 2; call++) {
              A.push_fn(relay);
              for (uint32_t k = 0; k < n; k++) {
                if (call == 0 || k != at || change == SAME)
                  A.push_int(10 + k);
                else if (change == FLOAT_AT)
                  A.push_float(2.5);
                else if (change == NULL_AT)
                  A.op(QV_OP_PUSH);
                else
                  A.op(QV_OP_LOAD_STR, P.sym("text"));
              }
              A.op(QV_OP_CALL_FN, n);
              if (call == 0) A.op(QV_OP_POP, 1);
            }
            A.op(QV_OP_RET);
            return main;
          });
        }
        const std::string what = "n " + std::to_string(n) + " change " + std::to_string(change) + " at " +
                                 std::to_string(at);
        EXPECT_EQ(o[1].code, o[0].code) << what << ": " << o[1].message;
        EXPECT_EQ(o[1].message, o[0].message) << what;
        EXPECT_EQ(o[1].tag, o[0].tag) << what;
        EXPECT_EQ(o[1].value, o[0].value) << what;
        if (change == SAME) {
          EXPECT_EQ(o[1].code, 0u) << what << ": " << o[1].message;
          EXPECT_EQ(o[1].value, 10u + n - 1) << what;
        } else if (change != FLOAT_AT) {
          EXPECT_NE(o[1].code, 0u) << what;
        }
      }
    }
  }
}

// sum = sum <outer> (i <inner> k) over a counted loop, k a constant: the
// inner operator is an int local with a constant (division and remainder
// too), the outer one works on the two values on top of the stack and
// stores into the local. Ints, a float sum, and the divisors 0 and -1 (left
// to the operator rules) alike both ways.
TEST(Fused, OperatorStoredIntoALocal) {
  const uint32_t ops[] = {QV_OP_ADD, QV_OP_SUB, QV_OP_MUL, QV_OP_DIV, QV_OP_MOD};
  auto build = [](Asm &A, uint32_t outer, uint32_t inner, int64_t k, bool float_sum) {
    uint32_t f = A.P.function("main");
    A.op(QV_OP_PUSH);
    if (float_sum)
      A.push_float(1.5);
    else
      A.push_int(1);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_PUSH);
    A.push_int(1);
    A.op(QV_OP_STORE_LVAR, 1);
    uint32_t cond = A.op(QV_OP_LOAD_LVAR, 1);
    A.push_int(12);
    A.op(QV_OP_LT);
    uint32_t exit = A.op(QV_OP_POP_JOF, 0);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_LOAD_LVAR, 1);
    A.push_int(k);
    A.op(inner);
    A.op(outer);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_LOAD_INC_LVAR, 1);
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_JMP, cond);
    A.patch(exit, A.here());
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.op(QV_OP_RET);
    return f;
  };
  for (uint32_t outer : ops) {
    for (uint32_t inner : ops) {
      for (int64_t k : {3, -3, 7, 0, -1}) {
        both_ways([&](Asm &A) { return build(A, outer, inner, k, false); });
        both_ways([&](Asm &A) { return build(A, outer, inner, k, true); });
      }
    }
  }
  // The sum of i % 7 over 1..11 plus the start, 1.
  Outcome o = both_ways([&](Asm &A) { return build(A, QV_OP_ADD, QV_OP_MOD, 7, false); });
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_EQ((int64_t)o.value, 1 + (1 + 2 + 3 + 4 + 5 + 6 + 0 + 1 + 2 + 3 + 4));
  // 1 - the sum of i / 3 over 1..11.
  o = both_ways([&](Asm &A) { return build(A, QV_OP_SUB, QV_OP_DIV, 3, false); });
  EXPECT_EQ((int64_t)o.value, 1 - (0 + 0 + 1 + 1 + 1 + 2 + 2 + 2 + 3 + 3 + 3));
  // 1.5 + the sum of i * 3.
  o = both_ways([&](Asm &A) { return build(A, QV_OP_ADD, QV_OP_MUL, 3, true); });
  EXPECT_EQ(o.tag, (uint32_t)QV_FLOAT);
  EXPECT_EQ(o.value, f64(1.5 + 3 * 66));
  // A divisor of 0 fails alike both ways (i % 0 at once, sum / (i % 1)).
  o = both_ways([&](Asm &A) { return build(A, QV_OP_ADD, QV_OP_MOD, 0, false); });
  EXPECT_NE(o.code, 0u);
  o = both_ways([&](Asm &A) { return build(A, QV_OP_DIV, QV_OP_MOD, 1, false); });
  EXPECT_NE(o.code, 0u);
}

// == and != with null on either side: equal only to null, the other
// operand (an object too) given back.
TEST(Fused, EqualityWithNull) {
  enum Operand { NUL, INT, OBJ, FLT };
  struct Case {
    Operand a, b;
    bool equal;
  };
  const Case cases[] = {
      {NUL, NUL, true}, {NUL, INT, false}, {INT, NUL, false}, {OBJ, NUL, false}, {NUL, OBJ, false}, {NUL, FLT, false},
  };
  // The comparison's value returned, or a conditional jump on it (with the
  // right operand pushed, or a null constant); the objects among the
  // operands are given back either way (both_ways counts them).
  for (const Case &c : cases) {
    for (uint32_t opcode : {QV_OP_EQ, QV_OP_NE}) {
      for (int form = 0; form < 3; form++) {
        if (form == 2 && c.b != NUL) continue;
        Outcome o = both_ways([&](Asm &A) {
          const uint32_t main = A.P.function("main");
          for (Operand x : {c.a, c.b}) {
            if (form == 2 && x == c.b) {
              A.op2(QV_OP_LOAD_CONST, QV_NULL, 0);
              continue;
            }
            switch (x) {
              case NUL: A.op(QV_OP_PUSH); break;
              case INT: A.push_int(0); break;
              case OBJ: A.op(QV_OP_PUSH_OBJ, A.P.t_Other); break;
              case FLT: A.push_float(0.0); break;
            }
          }
          A.op(opcode);
          if (form > 0)
            return_by_jump(A, QV_OP_POP_JOF, QV_BOOL, 1, 0);
          else
            A.op(QV_OP_RET);
          return main;
        });
        EXPECT_EQ(o.code, 0u) << o.message;
        EXPECT_EQ(o.tag, (uint32_t)QV_BOOL);
        EXPECT_EQ(o.value, (uint64_t)(c.equal == (opcode == QV_OP_EQ))) << c.a << " " << c.b << " " << opcode << " form " << form;
        EXPECT_EQ(o.stack, 0u);
      }
    }
  }
}

// After a left operand on the stack, the rest of `left && right` (jump
// jof: jof L, right, and, L:) or `left || right` (jump jot: jot L, right,
// or, L:) as the compiler writes them; `right` emits the right operand.
template <typename Right>
void short_circuit(Asm &A, uint32_t jump, Right right) {
  const uint32_t j = A.op(jump, 0);
  right();
  A.op(jump == QV_OP_JOF ? QV_OP_AND : QV_OP_OR);
  A.patch(j, A.here());
}

// `&&` and `||` in a condition, as the compiler writes them ([a] jof L, [b]
// and, L: pop_jof; jot and or for ||), alone and nested, over bools and over
// operands the ops refuse: the fused pairs agree with the ops one by one.
TEST(Fused, ShortCircuitConditions) {
  enum Shape { AND, OR, AND_OF_OR, OR_OF_AND, AND_AFTER_AND, AND_NOT, OR_NOT, NOT_AND, NOT_OR };
  struct Operand {
    uint64_t v;
    uint32_t tag;
  };
  const Operand operands[] = {{1, QV_BOOL}, {0, QV_BOOL}, {1, QV_INT}, {0, QV_NULL}};
  auto truth = [](const Operand &o) { return o.tag == QV_BOOL && o.v != 0; };
  for (Shape shape : {AND, OR, AND_OF_OR, OR_OF_AND, AND_AFTER_AND, AND_NOT, OR_NOT, NOT_AND, NOT_OR}) {
    for (const Operand &a : operands) {
      for (const Operand &b : operands) {
        for (const Operand &c : operands) {
          const bool three = shape != AND && shape != OR && shape != AND_NOT && shape != OR_NOT && shape != NOT_AND &&
                             shape != NOT_OR;
          if (!three && &c != &operands[0]) continue;
          Outcome o = both_ways(
              [&](Asm &A) {
                const uint32_t f = A.P.function("main", {{"a", 0, false}, {"b", 0, false}, {"c", 0, false}});
                A.op(QV_OP_LOAD_LVAR, 0);
                if (shape == NOT_AND || shape == NOT_OR) A.op(QV_OP_NOT);
                auto local = [&](uint32_t k) { return [&A, k] { A.op(QV_OP_LOAD_LVAR, k); }; };
                switch (shape) {
                  case AND:  // a && b
                    short_circuit(A, QV_OP_JOF, local(1));
                    break;
                  case OR:  // a || b
                    short_circuit(A, QV_OP_JOT, local(1));
                    break;
                  case AND_OF_OR:  // a && (b || c)
                    short_circuit(A, QV_OP_JOF, [&] {
                      A.op(QV_OP_LOAD_LVAR, 1);
                      short_circuit(A, QV_OP_JOT, local(2));
                    });
                    break;
                  case OR_OF_AND:  // (a && b) || c
                    short_circuit(A, QV_OP_JOF, local(1));
                    short_circuit(A, QV_OP_JOT, local(2));
                    break;
                  case AND_AFTER_AND:  // (a && b) && c
                    short_circuit(A, QV_OP_JOF, local(1));
                    short_circuit(A, QV_OP_JOF, local(2));
                    break;
                  case NOT_AND:  // !a && b
                    short_circuit(A, QV_OP_JOF, local(1));
                    break;
                  case NOT_OR:  // !a || b
                    short_circuit(A, QV_OP_JOT, local(1));
                    break;
                  case AND_NOT:  // a && !b
                  case OR_NOT:   // a || !b
                    short_circuit(A, shape == AND_NOT ? QV_OP_JOF : QV_OP_JOT, [&] {
                      A.op(QV_OP_LOAD_LVAR, 1);
                      A.op(QV_OP_NOT);
                    });
                    break;
                }
                return_by_jump(A, QV_OP_POP_JOF, QV_INT, 1, 0);
                return f;
              },
              {{a.v, a.tag}, {b.v, b.tag}, {c.v, c.tag}});
          const std::string what = "shape " + std::to_string(shape) + " operands " + std::to_string(a.tag) + "/" +
                                   std::to_string(a.v) + " " + std::to_string(b.tag) + "/" + std::to_string(b.v) +
                                   " " + std::to_string(c.tag) + "/" + std::to_string(c.v);
          EXPECT_EQ(o.stack, 0u) << what;
          // with bools only, the condition as C++ reads it
          const bool bools = a.tag == QV_BOOL && b.tag == QV_BOOL && (!three || c.tag == QV_BOOL);
          if (!bools) continue;
          const bool x = truth(a), y = truth(b), z = truth(c);
          const bool want = shape == AND         ? x && y
                            : shape == OR        ? x || y
                            : shape == AND_OF_OR ? x && (y || z)
                            : shape == OR_OF_AND ? (x && y) || z
                            : shape == AND_NOT   ? x && !y
                            : shape == OR_NOT    ? x || !y
                            : shape == NOT_AND   ? !x && y
                            : shape == NOT_OR    ? !x || y
                                                 : (x && y) && z;
          ASSERT_EQ(o.code, 0u) << what << ": " << o.message;
          EXPECT_EQ(o.value, want ? 1u : 0u) << what;
        }
      }
    }
  }
}

// Comparisons as the operands of `&&` and `||` in a condition: a local or
// a computed value with a constant or with a local before the jof (jot),
// and the top value with a constant or a local before the and (or). Ints, floats, an int
// with a float and operands the comparison refuses; with two numbers of
// one kind the jump is the one C++ takes.
TEST(Fused, ComparisonsAsShortCircuitOperands) {
  struct Operand {
    uint64_t v;
    uint32_t tag;
    double number;
  };
  auto f64 = [](double d) {
    uint64_t v;
    memcpy(&v, &d, 8);
    return v;
  };
  const Operand operands[] = {{2, QV_INT, 2},          {5, QV_INT, 5},           {(uint64_t)-3, QV_INT, -3},
                              {f64(2.5), QV_FLOAT, 2.5}, {f64(5.0), QV_FLOAT, 5}, {0, QV_NULL, 0},
                              {1, QV_BOOL, 0}};
  const uint32_t compares[] = {QV_OP_EQ, QV_OP_NE, QV_OP_LT, QV_OP_LE, QV_OP_GT, QV_OP_GE};
  // side 0: (x <cmp> y) as the first operand, b the second; side 1: a bool
  // b first, (x <cmp> y) second; side 2: as side 0 with x a computed value
  // (a noop after its load). y is a constant (form 0) or a local.
  for (int side = 0; side < 3; side++) {
    for (int form = 0; form < 2; form++) {
      for (uint32_t jump : {QV_OP_JOF, QV_OP_JOT}) {
        for (uint32_t cmp : compares) {
          for (const Operand &x : operands) {
            for (const Operand &y : operands) {
              if (form == 0 && y.tag == QV_NULL) continue;
              for (uint64_t b : {0u, 1u}) {
                Outcome o = both_ways(
                    [&](Asm &A) {
                      const uint32_t f =
                          A.P.function("main", {{"x", 0, true}, {"y", 0, true}, {"b", 0, false}});
                      auto comparison = [&] {
                        A.op(QV_OP_LOAD_LVAR, 0);
                        if (side == 2) A.P.op(QV_OP_NOOP);
                        if (form == 0)
                          A.op2(QV_OP_LOAD_CONST, y.tag, y.v);
                        else
                          A.op(QV_OP_LOAD_LVAR, 1);
                        A.op(cmp);
                      };
                      if (side != 1) {
                        comparison();
                        short_circuit(A, jump, [&] { A.op(QV_OP_LOAD_LVAR, 2); });
                      } else {
                        A.op(QV_OP_LOAD_LVAR, 2);
                        short_circuit(A, jump, comparison);
                      }
                      return_by_jump(A, QV_OP_POP_JOF, QV_INT, 1, 0);
                      return f;
                    },
                    {{x.v, x.tag}, {y.v, y.tag}, {b, QV_BOOL}});
                const std::string what = "side " + std::to_string(side) + " form " + std::to_string(form) +
                                         " jump " + std::to_string(jump) + " cmp " + std::to_string(cmp) + " " +
                                         std::to_string(x.tag) + "/" + std::to_string(x.number) + " " +
                                         std::to_string(y.tag) + "/" + std::to_string(y.number) + " b " +
                                         std::to_string(b);
                EXPECT_EQ(o.stack, 0u) << what;
                const bool numbers = (x.tag == QV_INT || x.tag == QV_FLOAT) && x.tag == y.tag;
                if (!numbers) continue;
                ASSERT_EQ(o.code, 0u) << what << ": " << o.message;
                const bool c = holds(cmp, x.number, y.number);
                const bool want = jump == QV_OP_JOF ? c && b != 0 : c || b != 0;
                EXPECT_EQ(o.value, want ? 1u : 0u) << what;
              }
            }
          }
        }
      }
    }
  }
}

// A char local against a char literal before a conditional jump, alone or
// as an operand of `&&` / `||`: compared as signed bytes (a byte of 0x80 and
// above orders below '0'), both ways; against an int literal the operator
// code decides, alike both ways.
TEST(Fused, CharsComparedWithACharLiteral) {
  const uint8_t chars[] = {'0', '5', '9', 'a', ' ', 0xE9};
  const uint32_t compares[] = {QV_OP_EQ, QV_OP_NE, QV_OP_LT, QV_OP_LE, QV_OP_GT, QV_OP_GE};
  for (uint32_t jump : {QV_OP_POP_JOF, QV_OP_POP_JOT, QV_OP_JOF, QV_OP_JOT}) {
    for (uint32_t cmp : compares) {
      for (uint8_t x : chars) {
        for (uint8_t y : {(uint8_t)'0', (uint8_t)'9', (uint8_t)0xE9}) {
          for (uint32_t literal : {(uint32_t)QV_CHAR, (uint32_t)QV_INT}) {
            Outcome o = both_ways(
                [&](Asm &A) {
                  const uint32_t f = A.P.function("main", {{"x", 0, true}, {"b", 0, false}});
                  A.op(QV_OP_LOAD_LVAR, 0);
                  A.op2(QV_OP_LOAD_CONST, literal, y);
                  A.op(cmp);
                  if (jump == QV_OP_POP_JOF || jump == QV_OP_POP_JOT) {
                    return_by_jump(A, jump, QV_INT, 0, 1);
                  } else {
                    short_circuit(A, jump, [&] { A.op(QV_OP_LOAD_LVAR, 1); });
                    return_by_jump(A, QV_OP_POP_JOF, QV_INT, 1, 0);
                  }
                  return f;
                },
                {{x, QV_CHAR}, {jump == QV_OP_JOT ? 0u : 1u, QV_BOOL}});
            const std::string what = "jump " + std::to_string(jump) + " cmp " + std::to_string(cmp) + " x " +
                                     std::to_string(x) + " y " + std::to_string(y) + " literal " +
                                     std::to_string(literal);
            EXPECT_EQ(o.stack, 0u) << what;
            if (literal != QV_CHAR) continue;
            ASSERT_EQ(o.code, 0u) << what << ": " << o.message;
            const int a = (int8_t)x, c = (int8_t)y;
            const bool r = holds(cmp, a, c);
            // pop_jof / pop_jot: 1 when the jump was taken; a pair's second
            // operand (true after &&, false after ||) leaves the condition r,
            // 1 when it holds
            const bool one = jump == QV_OP_POP_JOF ? !r : r;
            EXPECT_EQ(o.value, one ? 1u : 0u) << what;
          }
        }
      }
    }
  }
}

// A loop on `i < n && go` (go a bool local) ends by the stop word while the
// condition holds, both ways, with nothing left on the stack.
TEST(Fused, StopWordEndsALoopOnAShortCircuitCondition) {
  for (int split = 0; split < 2; split++) {
    Program P;
    Asm A{P, split != 0};
    const uint32_t f = A.P.function("main");
    A.op(QV_OP_PUSH);
    A.push_int(0);
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_PUSH);
    A.op2(QV_OP_LOAD_CONST, QV_BOOL, 1);
    A.op(QV_OP_STORE_LVAR, 1);
    const uint32_t cond = A.here();
    A.op(QV_OP_LOAD_LVAR, 0);
    A.push_int(1000000000);
    A.op(QV_OP_LT);
    short_circuit(A, QV_OP_JOF, [&] { A.op(QV_OP_LOAD_LVAR, 1); });
    const uint32_t exit = A.op(QV_OP_POP_JOF, 0);
    A.op(QV_OP_INC_LOAD_LVAR, 0);
    A.op(QV_OP_POP, 1);
    A.op(QV_OP_JMP, cond);
    A.patch(exit, A.here());
    A.op(QV_OP_POP, 2);
    A.push_int(7);
    A.op(QV_OP_RET);
    Machine M(P);
    M.stop = 1;
    M.call(f);
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_TIMEOUT) << split;
    EXPECT_EQ(M.m->stack.size, 0u) << split;
  }
}

// do { i++; } while (<condition>); with the condition's pop_jot jumping
// back: a comparison of i with a constant, with a local, with a local plus
// a constant and with a local plus a local. The loop would run 100,000,000
// times; with the stop word set it ends at its first jump back, both ways.
TEST(Fused, StopWordEndsADoWhileLoopWhoseConditionJumpsBack) {
  for (int shape = 0; shape < 4; shape++) {
    for (int split = 0; split < 2; split++) {
      Program P;
      Asm A{P, split != 0};
      const uint32_t f = A.P.function("main");
      A.op(QV_OP_PUSH);
      A.push_int(0);
      A.op(QV_OP_STORE_LVAR, 0);
      A.op(QV_OP_PUSH);
      A.push_int(100000000);
      A.op(QV_OP_STORE_LVAR, 1);
      A.op(QV_OP_PUSH);
      A.push_int(0);
      A.op(QV_OP_STORE_LVAR, 2);
      const uint32_t start = A.here();
      A.op(QV_OP_INC_LOAD_LVAR, 0);
      A.op(QV_OP_POP, 1);
      if (shape == 0) {
        A.op(QV_OP_LOAD_LVAR, 0);
        A.push_int(100000000);
        A.op(QV_OP_LT);
      } else if (shape == 1) {
        A.op(QV_OP_LOAD_LVAR, 0);
        A.op(QV_OP_LOAD_LVAR, 1);
        A.op(QV_OP_LT);
      } else if (shape == 2) {
        A.op(QV_OP_LOAD_LVAR, 0);
        A.op(QV_OP_LOAD_LVAR, 1);
        A.push_int(0);
        A.op(QV_OP_ADD);
        A.op(QV_OP_LT);
      } else {
        A.op(QV_OP_LOAD_LVAR, 0);
        A.op(QV_OP_LOAD_LVAR, 1);
        A.op(QV_OP_LOAD_LVAR, 2);
        A.op(QV_OP_ADD);
        A.op(QV_OP_LT);
      }
      A.op(QV_OP_POP_JOT, start);
      A.op(QV_OP_POP, 3);
      A.push_int(7);
      A.op(QV_OP_RET);
      Machine M(P);
      M.stop = 1;
      M.call(f);
      EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_TIMEOUT) << shape << " " << split;
      EXPECT_EQ(M.m->stack.size, 0u) << shape << " " << split;
    }
  }
}

// x = (c ? 5 : 5 + k), with the true branch jumping straight onto the
// store_lvar of the `add; store_lvar` pair; then x / d and x % d with an
// int local and a constant divisor, and INT64_MIN / -1 into a local. Every
// entry into the pair and every divisor ends alike both ways.
TEST(Fused, JumpOntoTheStoreOfAnOperatorPairAndDivisorEdges) {
  auto build = [](Asm &A, bool c, int64_t k, int64_t d, uint32_t div) {
    uint32_t f = A.P.function("main");
    A.op(QV_OP_PUSH);
    A.push_int(5);
    A.op2(QV_OP_LOAD_CONST, QV_BOOL, c ? 1 : 0);
    uint32_t skip = A.op(QV_OP_POP_JOT, 0);
    A.push_int(k);
    A.op(QV_OP_ADD);
    A.patch(skip, A.here());
    A.op(QV_OP_STORE_LVAR, 0);
    A.op(QV_OP_LOAD_LVAR, 0);
    A.push_int(d);
    A.op(div);
    A.op(QV_OP_RET);
    return f;
  };
  struct Case {
    bool c;
    int64_t k, d;
    uint32_t div;
    uint32_t code;
    int64_t value;
  };
  const Case cases[] = {
      {true, 3, 2, QV_OP_DIV, 0, 2},   {false, 3, 2, QV_OP_DIV, 0, 4},  {false, 3, -3, QV_OP_MOD, 0, 2},
      {false, -12, 4, QV_OP_MOD, 0, -3}, {true, 0, -1, QV_OP_DIV, 0, -5}, {true, 0, -1, QV_OP_MOD, 0, 0},
      {false, INT64_MAX - 4, -1, QV_OP_DIV, 0, INT64_MIN}, {false, INT64_MAX - 4, -1, QV_OP_MOD, 0, 0},
      {true, 0, 0, QV_OP_DIV, QV_ERROR_RUNTIME_ERROR, 0},     {false, 1, 0, QV_OP_MOD, QV_ERROR_RUNTIME_ERROR, 0},
  };
  for (const Case &c : cases) {
    Outcome o = both_ways([&](Asm &A) { return build(A, c.c, c.k, c.d, c.div); });
    EXPECT_EQ(o.code, c.code) << c.c << " " << c.k << " " << c.d << ": " << o.message;
    if (c.code == 0) {
      EXPECT_EQ(o.tag, (uint32_t)QV_INT);
      EXPECT_EQ((int64_t)o.value, c.value) << c.c << " " << c.k << " " << c.d;
    }
  }
  // INT64_MIN / -1 and % -1 on two values on top of the stack into a local.
  for (uint32_t div : {QV_OP_DIV, QV_OP_MOD}) {
    Outcome o = both_ways([&](Asm &A) {
      uint32_t f = A.P.function("main");
      A.op(QV_OP_PUSH);
      A.push_int(INT64_MIN);
      A.push_int(-1);
      A.op(div);
      A.op(QV_OP_STORE_LVAR, 0);
      A.op(QV_OP_LOAD_LVAR, 0);
      A.op(QV_OP_RET);
      return f;
    });
    EXPECT_EQ(o.code, 0u) << o.message;
    EXPECT_EQ((int64_t)o.value, div == QV_OP_DIV ? INT64_MIN : 0);
  }
}

TEST(Fused, FloatComparisonsInEveryShape) {
  // a <cmp> b as a local against a constant and against a local, each as a
  // conditional jump and as a value: equal below the tolerance of 1e-7,
  // unequal at it or above, so that a NaN (or an infinity against itself)
  // is neither; NaN orders false.
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  const std::pair<double, double> pairs[] = {{1.0, 2.0},      {2.0, 1.0},  {1.5, 1.5},   {1.0, 1.0 + 5e-8},
                                             {1.0, 1.0 + 2e-7}, {-0.0, 0.0}, {nan, 1.0},  {1.0, nan},
                                             {nan, nan},        {inf, 1e308}, {-inf, inf}, {-3.25, -3.5}, {inf, inf}, {-inf, -inf}};
  auto expected = [](uint32_t cmp, double a, double b) {
    switch (cmp) {
      case QV_OP_EQ: return std::fabs(a - b) < 1e-7;
      case QV_OP_NE: return std::fabs(a - b) >= 1e-7;
      case QV_OP_LT: return a < b;
      case QV_OP_LE: return a <= b;
      case QV_OP_GT: return a > b;
      default: return a >= b;
    }
  };
  for (uint32_t cmp : {QV_OP_EQ, QV_OP_NE, QV_OP_LT, QV_OP_LE, QV_OP_GT, QV_OP_GE}) {
    for (const auto &[a, b] : pairs) {
      for (int shape = 0; shape < 4; shape++) {
        Outcome o = both_ways(
            [&](Asm &A) {
              uint32_t f = A.P.function("main", {{"a", 0, false}, {"b", 0, false}});
              A.op(QV_OP_LOAD_LVAR, 0);
              if (shape % 2 == 0)
                A.push_float(b);
              else
                A.op(QV_OP_LOAD_LVAR, 1);
              A.op(cmp);
              if (shape < 2)
                return_by_jump(A, QV_OP_POP_JOF, QV_INT, 1, 0);
              else
                A.op(QV_OP_RET);
              return f;
            },
            {{f64(a), QV_FLOAT}, {f64(b), QV_FLOAT}});
        ASSERT_EQ(o.code, 0u) << o.message;
        const bool want = expected(cmp, a, b);
        EXPECT_EQ(o.value, want ? 1u : 0u) << "op " << cmp << " shape " << shape << ": " << a << " vs " << b;
        EXPECT_EQ(o.tag, shape < 2 ? (uint32_t)QV_INT : (uint32_t)QV_BOOL);
      }
    }
  }
}

// A comparison whose left operand was computed (on the stack) and whose
// right one is a constant, a local or computed too, followed by a
// conditional jump either way: ints, floats (NaN included) and operands
// the int and float rules do not cover (mixed kinds, null), which the
// comparison's own rules take.
TEST(Fused, ComputedLeftOperandComparedThenAJump) {
  const double nan = std::nan("");
  struct Case {
    uint64_t a;
    uint32_t a_tag;
    uint64_t b;
    uint32_t b_tag;
  };
  const Case cases[] = {
      {(uint64_t)3, QV_INT, (uint64_t)5, QV_INT},
      {(uint64_t)5, QV_INT, (uint64_t)5, QV_INT},
      {(uint64_t)(int64_t)-7, QV_INT, (uint64_t)(int64_t)-8, QV_INT},
      {(uint64_t)INT64_MIN, QV_INT, (uint64_t)INT64_MAX, QV_INT},
      {f64(1.5), QV_FLOAT, f64(2.5), QV_FLOAT},
      {f64(1.0), QV_FLOAT, f64(1.0 + 5e-8), QV_FLOAT},
      {f64(nan), QV_FLOAT, f64(1.0), QV_FLOAT},
      {(uint64_t)3, QV_INT, f64(3.0), QV_FLOAT},
      {f64(2.0), QV_FLOAT, (uint64_t)1, QV_INT},
      {0, QV_NULL, (uint64_t)1, QV_INT},
      {(uint64_t)4, QV_INT, 0, QV_NULL},
  };
  for (uint32_t cmp : {QV_OP_EQ, QV_OP_NE, QV_OP_LT, QV_OP_LE, QV_OP_GT, QV_OP_GE}) {
    for (uint32_t jump : {QV_OP_POP_JOF, QV_OP_POP_JOT}) {
      for (int right = 0; right < 3; right++) {
        for (const Case &c : cases) {
          // main(a, b): if (a <cmp> b) jumps or not; returns 1 on the jump,
          // 0 otherwise. The right operand: b as a constant, the local b,
          // or b computed (pushed, then a noop ends any sequence).
          Outcome o = both_ways(
              [&](Asm &A) {
                uint32_t f = A.P.function("main", {{"a", 0, true}, {"b", 0, true}});
                A.op(QV_OP_LOAD_LVAR, 0);
                A.P.op(QV_OP_NOOP);
                if (right == 0)
                  A.op2(QV_OP_LOAD_CONST, c.b_tag, c.b);
                else if (right == 1)
                  A.op(QV_OP_LOAD_LVAR, 1);
                else {
                  A.op(QV_OP_LOAD_LVAR, 1);
                  A.P.op(QV_OP_NOOP);
                }
                A.op(cmp);
                return_by_jump(A, jump, QV_INT, 0, 1);
                return f;
              },
              {{c.a, c.a_tag}, {c.b, c.b_tag}});
          const std::string what = "op " + std::to_string(cmp) + " jump " + std::to_string(jump) + " right " +
                                   std::to_string(right) + " tags " + std::to_string(c.a_tag) + "/" +
                                   std::to_string(c.b_tag);
          if (c.a_tag == QV_NULL || c.b_tag == QV_NULL) {
            if (cmp != QV_OP_EQ && cmp != QV_OP_NE) continue;  // the operator rules decide; both ways agree
          }
          ASSERT_EQ(o.code, 0u) << what << ": " << o.message;
          EXPECT_EQ(o.stack, 0u) << what;
          if (c.a_tag == QV_INT && c.b_tag == QV_INT) {
            const int64_t a = (int64_t)c.a, b = (int64_t)c.b;
            const bool r = holds(cmp, a, b);
            EXPECT_EQ(o.value, r == (jump == QV_OP_POP_JOT) ? 1u : 0u) << what;
          }
        }
      }
    }
  }
}

// a <cmp> b + c and a <cmp> b - c with three locals (the two loads, then c
// joined with b and compared at once), then pop_jof or pop_jot: ints on
// both sides of the largest and smallest int (the sum wraps), floats, an
// int with a float, null and a bool, each way alike; three ints give what
// C++ gives for the wrapped sum.
TEST(Fused, ComparisonWithASumOrDifferenceOfALocal) {
  struct Case {
    uint64_t v[3];
    uint32_t tag[3];
  };
  const uint64_t min = (uint64_t)INT64_MIN, max = (uint64_t)INT64_MAX;
  const Case cases[] = {
      {{5, 3, 2}, {QV_INT, QV_INT, QV_INT}},
      {{1, 3, 2}, {QV_INT, QV_INT, QV_INT}},
      {{(uint64_t)-4, (uint64_t)-1, 3}, {QV_INT, QV_INT, QV_INT}},
      {{min, max, 1}, {QV_INT, QV_INT, QV_INT}},
      {{max, min, 1}, {QV_INT, QV_INT, QV_INT}},
      {{1, f64(2.5), 1}, {QV_INT, QV_FLOAT, QV_INT}},
      {{f64(4.0), f64(2.5), f64(1.5)}, {QV_FLOAT, QV_FLOAT, QV_FLOAT}},
      {{2, 1, f64(0.5)}, {QV_INT, QV_INT, QV_FLOAT}},
      {{0, 1, 2}, {QV_NULL, QV_INT, QV_INT}},
      {{3, 1, 0}, {QV_INT, QV_INT, QV_NULL}},
      {{3, 1, 1}, {QV_INT, QV_BOOL, QV_INT}},
  };
  for (uint32_t arith : {QV_OP_ADD, QV_OP_SUB}) {
    for (uint32_t cmp : {QV_OP_EQ, QV_OP_NE, QV_OP_LT, QV_OP_LE, QV_OP_GT, QV_OP_GE}) {
      for (uint32_t jump : {QV_OP_POP_JOF, QV_OP_POP_JOT}) {
        for (const Case &c : cases) {
          Outcome o = both_ways(
              [&](Asm &A) {
                uint32_t f = A.P.function("main", {{"a", 0, true}, {"b", 0, true}, {"c", 0, true}});
                A.op(QV_OP_LOAD_LVAR, 0);
                A.op(QV_OP_LOAD_LVAR, 1);
                A.op(QV_OP_LOAD_LVAR, 2);
                A.op(arith);
                A.op(cmp);
                return_by_jump(A, jump, QV_INT, 0, 1);
                return f;
              },
              {{c.v[0], c.tag[0]}, {c.v[1], c.tag[1]}, {c.v[2], c.tag[2]}});
          const std::string what = "op " + std::to_string(arith) + " cmp " + std::to_string(cmp) + " jump " +
                                   std::to_string(jump) + " tags " + std::to_string(c.tag[0]) + "/" +
                                   std::to_string(c.tag[1]) + "/" + std::to_string(c.tag[2]);
          if (c.tag[0] == QV_INT && c.tag[1] == QV_INT && c.tag[2] == QV_INT) {
            ASSERT_EQ(o.code, 0u) << what << ": " << o.message;
            EXPECT_EQ(o.stack, 0u) << what;
            const uint64_t joined = arith == QV_OP_ADD ? c.v[1] + c.v[2] : c.v[1] - c.v[2];
            const bool r = holds(cmp, (int64_t)c.v[0], (int64_t)joined);
            EXPECT_EQ(o.value, r == (jump == QV_OP_POP_JOT) ? 1u : 0u) << what;
          }
        }
      }
    }
  }
}

// a - (b <op> c) with three locals: a pushed, then b and c joined (one
// fused sequence), then the sub: ints (products and sums that wrap),
// floats, an int with a float, null, and a String as a (pushed and given
// back, the sub failing), each way alike; three ints give what C++ gives.
TEST(Fused, LocalPushedBeforeAnOperatorOnTwoLocals) {
  struct Case {
    uint64_t v[3];
    uint32_t tag[3];
  };
  const uint64_t max = (uint64_t)INT64_MAX;
  const Case cases[] = {
      {{10, 3, 4}, {QV_INT, QV_INT, QV_INT}},
      {{0, max, 2}, {QV_INT, QV_INT, QV_INT}},
      {{(uint64_t)-1, max, max}, {QV_INT, QV_INT, QV_INT}},
      {{f64(1.0), f64(2.5), f64(0.5)}, {QV_FLOAT, QV_FLOAT, QV_FLOAT}},
      {{1, f64(2.5), 2}, {QV_INT, QV_FLOAT, QV_INT}},
      {{1, 2, 0}, {QV_INT, QV_INT, QV_NULL}},
      {{0, 2, 3}, {QV_NULL, QV_INT, QV_INT}},
      {{0, 2, 3}, {QV_OBJECT, QV_INT, QV_INT}},
  };
  for (uint32_t arith : {QV_OP_ADD, QV_OP_SUB, QV_OP_MUL}) {
    for (const Case &c : cases) {
      Outcome o = both_ways(
          [&](Asm &A) {
            uint32_t f = A.P.function("main", {{"a", 0, true}, {"b", 0, true}, {"c", 0, true}});
            if (c.tag[0] == QV_OBJECT) {
              A.op(QV_OP_LOAD_STR, A.P.sym("text"));
              A.op(QV_OP_STORE_LVAR, 0);
            }
            A.op(QV_OP_LOAD_LVAR, 0);
            A.op(QV_OP_LOAD_LVAR, 1);
            A.op(QV_OP_LOAD_LVAR, 2);
            A.op(arith);
            A.op(QV_OP_SUB);
            A.op(QV_OP_RET);
            return f;
          },
          {{c.v[0], c.tag[0] == QV_OBJECT ? (uint32_t)QV_NULL : c.tag[0]}, {c.v[1], c.tag[1]}, {c.v[2], c.tag[2]}});
      const std::string what = "op " + std::to_string(arith) + " tags " + std::to_string(c.tag[0]) + "/" +
                               std::to_string(c.tag[1]) + "/" + std::to_string(c.tag[2]);
      if (c.tag[0] == QV_INT && c.tag[1] == QV_INT && c.tag[2] == QV_INT) {
        ASSERT_EQ(o.code, 0u) << what << ": " << o.message;
        const uint64_t joined = arith == QV_OP_ADD ? c.v[1] + c.v[2] : arith == QV_OP_SUB ? c.v[1] - c.v[2]
                                                                                        : c.v[1] * c.v[2];
        EXPECT_EQ(o.value, c.v[0] - joined) << what;
      } else if (c.tag[0] == QV_OBJECT) {
        EXPECT_NE(o.code, 0u) << what;
      }
    }
  }
}

// == and != of enum values (an enum type's id in the low word, the value's
// index in the high one) in every shape of the comparison: equal only with
// the same type and index; an enum against an int or null, and an order
// between enum values, left to the operator rules alike both ways.
TEST(Fused, EnumEquality) {
  const uint64_t red = 7, green = (1ull << 32) | 7, other_red = 8;
  struct Case {
    uint64_t b;
    uint32_t b_tag;
  };
  const Case cases[] = {{red, QV_ENUM}, {green, QV_ENUM}, {other_red, QV_ENUM}, {7, QV_INT}, {0, QV_NULL}};
  for (uint32_t cmp : {QV_OP_EQ, QV_OP_NE, QV_OP_LT}) {
    for (int shape = 0; shape < 5; shape++) {
      for (const Case &c : cases) {
        // main(a, b) with a = red: the comparison's value returned (shape
        // 0), or 1 when it jumps on pop_jof: a and b locals, a local and a
        // constant, a computed left operand and a constant, both computed.
        Outcome o = both_ways(
            [&](Asm &A) {
              uint32_t f = A.P.function("main", {{"a", 0, true}, {"b", 0, true}});
              A.op(QV_OP_LOAD_LVAR, 0);
              if (shape >= 3) A.P.op(QV_OP_NOOP);
              if (shape == 2 || shape == 3)
                A.op2(QV_OP_LOAD_CONST, c.b_tag, c.b);
              else
                A.op(QV_OP_LOAD_LVAR, 1);
              if (shape == 4) A.P.op(QV_OP_NOOP);
              A.op(cmp);
              if (shape == 0)
                A.op(QV_OP_RET);
              else
                return_by_jump(A, QV_OP_POP_JOF, QV_INT, 0, 1);
              return f;
            },
            {{red, QV_ENUM}, {c.b, c.b_tag}});
        const std::string what = "op " + std::to_string(cmp) + " shape " + std::to_string(shape) + " b " +
                                 std::to_string(c.b) + "/" + std::to_string(c.b_tag);
        if (c.b_tag != QV_ENUM || cmp == QV_OP_LT) continue;
        ASSERT_EQ(o.code, 0u) << what << ": " << o.message;
        EXPECT_EQ(o.stack, 0u) << what;
        const bool r = (c.b == red) == (cmp == QV_OP_EQ);
        if (shape == 0)
          EXPECT_EQ(o.value, r ? 1u : 0u) << what;
        else
          EXPECT_EQ(o.value, r ? 0u : 1u) << what;
      }
    }
  }
}

// == and != of Strings before a conditional jump compare their bytes, with
// the right operand pushed or a local; a String against an object or an
// int is left to the operator rules, alike both ways.
TEST(Fused, StringEqualityThenAJump) {
  enum Right { GAMMA, GAMME, GAM, OBJ, INT, NUL };
  for (uint32_t cmp : {QV_OP_EQ, QV_OP_NE}) {
    // local 0: the literal pushed first, the local's value pushed; 1: the
    // local as the right operand; 2: the local first, then the literal
    // (compared where they are, with pop_jof or pop_jot).
    for (int local = 0; local < 4; local++) {
      for (Right right : {GAMMA, GAMME, GAM, OBJ, INT, NUL}) {
        const uint32_t jump = local == 3 ? QV_OP_POP_JOT : QV_OP_POP_JOF;
        Outcome o = both_ways([&](Asm &A) {
          Program &P = A.P;
          uint32_t f = P.function("main");
          // local 0: the right operand when it is read from a local
          A.op(QV_OP_PUSH);
          switch (right) {
            case GAMMA: A.op(QV_OP_LOAD_STR, P.sym("gamma")); break;
            case GAMME: A.op(QV_OP_LOAD_STR, P.sym("gamme")); break;
            case GAM: A.op(QV_OP_LOAD_STR, P.sym("gam")); break;
            case OBJ: A.op(QV_OP_PUSH_OBJ, P.t_Other); break;
            case INT: A.push_int(5); break;
            case NUL: A.op(QV_OP_PUSH); break;
          }
          A.op(QV_OP_STORE_LVAR, 0);
          if (local >= 2) {
            A.op(QV_OP_LOAD_LVAR, 0);
            A.op(QV_OP_LOAD_STR, P.sym("gamma"));
          } else {
            A.op(QV_OP_LOAD_STR, P.sym("gamma"));
            A.P.op(QV_OP_NOOP);
            A.op(QV_OP_LOAD_LVAR, 0);
            if (!local) A.P.op(QV_OP_NOOP);
          }
          A.op(cmp);
          return_by_jump(A, jump, QV_INT, 0, 1);
          return f;
        });
        if (right == OBJ || right == INT || right == NUL) continue;
        ASSERT_EQ(o.code, 0u) << o.message;
        EXPECT_EQ(o.stack, 0u);
        const bool r = (right == GAMMA) == (cmp == QV_OP_EQ);
        EXPECT_EQ(o.value, r == (jump == QV_OP_POP_JOT) ? 1u : 0u) << cmp << " " << local << " " << right;
      }
    }
  }
}

// `!` before a conditional jump, and a bool local before one: tested at
// once; any other value fails as the ops fail, alike both ways.
TEST(Fused, NegationThenAJump) {
  // shape 0: a local negated and tested; 1: a value on the stack negated
  // and tested; 2: a local tested without negation.
  for (int shape = 0; shape < 3; shape++) {
  for (uint32_t jump : {QV_OP_POP_JOF, QV_OP_POP_JOT}) {
    for (const std::pair<uint64_t, uint32_t> &arg :
         std::initializer_list<std::pair<uint64_t, uint32_t>>{{1, QV_BOOL}, {0, QV_BOOL}, {3, QV_INT}, {0, QV_NULL}}) {
      Outcome o = both_ways(
          [&](Asm &A) {
            uint32_t f = A.P.function("main", {{"a", 0, true}});
            A.op(QV_OP_LOAD_LVAR, 0);
            if (shape == 1) A.P.op(QV_OP_NOOP);
            if (shape != 2) A.op(QV_OP_NOT);
            return_by_jump(A, jump, QV_INT, 0, 1);
            return f;
          },
          {arg});
      if (arg.second != QV_BOOL) {
        EXPECT_NE(o.code, 0u);
        continue;
      }
      ASSERT_EQ(o.code, 0u) << o.message;
      EXPECT_EQ(o.stack, 0u);
      const bool tested = shape == 2 ? arg.first != 0 : arg.first == 0;
      EXPECT_EQ(o.value, tested == (jump == QV_OP_POP_JOT) ? 1u : 0u) << shape << " " << jump << " " << arg.first;
    }
  }
  }
}

TEST(Fused, FloatOperandsOfTheRightOperandAndConstantSequences) {
  // a <op> b with b a constant or a local, a on the stack (right-operand
  // sequences), and a local with a constant (local-constant sequences),
  // pushed or stored: two floats agree with the plain operator rules, the
  // division by +0.0 fails alike, -0.0 divides, mod goes by its own rule.
  const double nan = std::nan("");
  const std::pair<double, double> pairs[] = {{7.5, 2.0}, {-3.0, 0.0}, {1.0, -0.0}, {nan, 2.0}, {2.0, 2.0 + 5e-8},
                                             {1e308, 1e308}, {-2.5, 4.0}};
  const uint32_t ops[] = {QV_OP_ADD, QV_OP_SUB, QV_OP_MUL, QV_OP_DIV, QV_OP_MOD, QV_OP_EQ,
                          QV_OP_NE,  QV_OP_LT,  QV_OP_LE,  QV_OP_GT,  QV_OP_GE};
  for (uint32_t op : ops) {
    for (const auto &[a, b] : pairs) {
      for (int shape = 0; shape < 4; shape++) {
        Outcome o = both_ways(
            [&](Asm &A) {
              uint32_t f = A.P.function("main", {{"a", 0, false}, {"b", 0, false}});
              A.op(QV_OP_PUSH);
              if (shape == 0) {  // load a; load_const b; op
                A.op(QV_OP_LOAD_LVAR, 0);
                A.push_float(b);
                A.op(op);
              } else if (shape == 1) {  // load a; load_lvar b; op (after another value)
                A.push_int(1);
                A.op(QV_OP_POP, 1);
                A.op(QV_OP_LOAD_LVAR, 0);
                A.op(QV_OP_LOAD_LVAR, 1);
                A.op(op);
              } else {  // load_lvar a; load_const b; op [store]
                A.op(QV_OP_LOAD_LVAR, 0);
                A.push_float(b);
                A.op(op);
                if (shape == 3) {
                  A.op(QV_OP_STORE_LVAR, 2);
                  A.op(QV_OP_LOAD_LVAR, 2);
                }
              }
              A.op(QV_OP_RET);
              return f;
            },
            {{f64(a), QV_FLOAT}, {f64(b), QV_FLOAT}});
        if ((op == QV_OP_DIV && f64(b) == 0) || (op == QV_OP_MOD && std::trunc(b) == 0)) {
          EXPECT_NE(o.code, 0u) << "op " << op << " shape " << shape;
          continue;
        }
        ASSERT_EQ(o.code, 0u) << "op " << op << " shape " << shape << ": " << o.message;
        if (op == QV_OP_ADD || op == QV_OP_SUB || op == QV_OP_MUL || op == QV_OP_DIV) {
          const double want = op == QV_OP_ADD ? a + b : op == QV_OP_SUB ? a - b : op == QV_OP_MUL ? a * b : a / b;
          ASSERT_EQ(o.tag, (uint32_t)QV_FLOAT);
          if (std::isnan(want))
            EXPECT_TRUE(std::isnan(as_f64(o.value)));
          else
            EXPECT_EQ(as_f64(o.value), want) << "op " << op << " shape " << shape;
        }
      }
    }
  }
}

// An int with a float, either way round, in the right-operand sequences
// (the right operand a constant or a local, the left one computed) and in
// the local-constant sequences: the fused code agrees with the operator
// rules (the int read as a float; an int 0 or a +0.0 divisor fails alike;
// mod by its own rule).
TEST(Fused, IntWithFloatInTheOperandSequences) {
  struct Operand {
    uint64_t bits;
    uint32_t tag;
  };
  const Operand lefts[] = {{7, QV_INT}, {(uint64_t)-3, QV_INT}, {f64(7.5), QV_FLOAT}, {f64(-0.0), QV_FLOAT}};
  const Operand rights[] = {{f64(2.0), QV_FLOAT}, {f64(0.0), QV_FLOAT}, {f64(-0.0), QV_FLOAT},
                            {2, QV_INT},          {0, QV_INT},          {(uint64_t)-4, QV_INT}};
  const uint32_t ops[] = {QV_OP_ADD, QV_OP_SUB, QV_OP_MUL, QV_OP_DIV, QV_OP_MOD, QV_OP_EQ,
                          QV_OP_NE,  QV_OP_LT,  QV_OP_LE,  QV_OP_GT,  QV_OP_GE};
  for (uint32_t op : ops) {
    for (const Operand &a : lefts) {
      for (const Operand &b : rights) {
        if ((a.tag == QV_INT) == (b.tag == QV_INT)) continue;  // one int, one float
        for (int shape = 0; shape < 3; shape++) {
          Outcome o = both_ways(
              [&](Asm &A) {
                uint32_t f = A.P.function("main", {{"a", 0, false}, {"b", 0, false}});
                A.op(QV_OP_LOAD_LVAR, 0);
                if (shape == 0) {  // a computed (a + 0 keeps its kind); b a constant
                  A.push_int(0);
                  A.op(QV_OP_ADD);
                  A.op2(QV_OP_LOAD_CONST, b.tag, b.bits);
                } else if (shape == 1) {  // a computed, b a local
                  A.push_int(0);
                  A.op(QV_OP_ADD);
                  A.op(QV_OP_LOAD_LVAR, 1);
                } else {  // load_lvar a, load_const b
                  A.op2(QV_OP_LOAD_CONST, b.tag, b.bits);
                }
                A.op(op);
                A.op(QV_OP_RET);
                return f;
              },
              {{a.bits, a.tag}, {b.bits, b.tag}});
          const bool zero_divisor = (op == QV_OP_DIV || op == QV_OP_MOD) && b.bits == 0;
          if (zero_divisor) { EXPECT_NE(o.code, 0u) << "op " << op << " shape " << shape; }
          if (o.code == 0 && (op == QV_OP_ADD || op == QV_OP_SUB || op == QV_OP_MUL || op == QV_OP_DIV)) {
            // add, sub, mul, div: a float, the int read as one
            const double x = a.tag == QV_INT ? (double)(int64_t)a.bits : as_f64(a.bits);
            const double y = b.tag == QV_INT ? (double)(int64_t)b.bits : as_f64(b.bits);
            const double want = op == QV_OP_ADD ? x + y : op == QV_OP_SUB ? x - y : op == QV_OP_MUL ? x * y : x / y;
            EXPECT_EQ(o.tag, (uint32_t)QV_FLOAT) << "op " << op << " shape " << shape;
            EXPECT_EQ(as_f64(o.value), want) << "op " << op << " shape " << shape;
          }
        }
      }
    }
  }
}

TEST(Fused, FieldOfALocalAsTheRightOperand) {
  // left <op> o.v with o a local, the result returned or stored into a
  // local: fields of a fixed int or float tag are read in place; a nullable or untyped field, a left operand of another
  // tag, a null local and a missing field go op by op, alike both ways.
  struct Field {
    const char *type;
    uint32_t tag;
    bool nullable;
    uint32_t declared;
  };
  const Field fields[] = {{"FixedInt", QV_INT, false, qv_core_int},
                          {"FixedFloat", QV_FLOAT, false, qv_core_float},
                          {"MaybeInt", QV_INT, true, qv_core_int},
                          {"Loose", QV_ANY, false, 0}};
  const std::pair<uint64_t, uint32_t> stored[] = {{7, QV_INT}, {f64(2.5), QV_FLOAT}, {0, QV_NULL}};
  const std::pair<uint64_t, uint32_t> lefts[] = {{3, QV_INT}, {f64(-1.5), QV_FLOAT}, {0, QV_NULL}, {1, QV_BOOL}};
  const uint32_t ops[] = {QV_OP_ADD, QV_OP_SUB, QV_OP_MUL, QV_OP_EQ, QV_OP_NE,
                          QV_OP_LT,  QV_OP_LE,  QV_OP_GT,  QV_OP_GE};
  int fused_ok = 0;
  for (const Field &f : fields) {
    for (const auto &value : stored) {
      if (f.tag != QV_ANY && !f.nullable && value.second != f.tag) continue;
      if (f.tag != QV_ANY && f.nullable && value.second != f.tag && value.second != QV_NULL) continue;
      for (const auto &left : lefts) {
        for (uint32_t op : ops) {
          // The result returned, stored into a local that holds a scalar,
          // or stored into the local that holds the object (given back).
          for (int store = 0; store < 3; store++) {
          for (bool missing : {false, true}) {
            Outcome o = both_ways(
                [&](Asm &A) {
                  Program &P = A.P;
                  const uint32_t type = one_field_type(P, f.type, f.tag, f.nullable, f.declared);
                  const uint32_t main = P.function("main", {{"left", 0, false}, {"value", 0, false}});
                  A.op(QV_OP_PUSH);
                  A.op(QV_OP_PUSH_OBJ, type);
                  A.op(QV_OP_LOAD_LVAR, 1);
                  A.op(QV_OP_STORE_OFIELD, 0);
                  A.op(QV_OP_STORE_LVAR, 2);
                  A.op(QV_OP_LOAD_LVAR, 0);
                  A.op(QV_OP_LOAD_LVAR, 2);
                  A.op(QV_OP_READ_NFIELD, P.sym(missing ? "w" : "v"));
                  A.op(op);
                  if (store != 0) {
                    A.op(QV_OP_STORE_LVAR, store == 1 ? 0 : 2);
                    A.op(QV_OP_LOAD_LVAR, store == 1 ? 0 : 2);
                  }
                  A.op(QV_OP_RET);
                  return main;
                },
                {left, value});
            if (o.code == 0 && !missing) fused_ok++;
            const bool ints = left.second == QV_INT && value.second == QV_INT;
            const bool floats = left.second == QV_FLOAT && value.second == QV_FLOAT;
            if (!missing && (ints || floats) && (op == QV_OP_ADD || op == QV_OP_MUL || op == QV_OP_LT)) {
              ASSERT_EQ(o.code, 0u) << o.message;
              if (op == QV_OP_LT)
                EXPECT_EQ(o.value, 1u) << f.type;  // 3 < 7, -1.5 < 2.5
              else if (ints)
                EXPECT_EQ((int64_t)o.value, op == QV_OP_ADD ? 10 : 21) << f.type;
              else
                EXPECT_EQ(as_f64(o.value), op == QV_OP_ADD ? 1.0 : -3.75) << f.type;
            }
          }
          }
        }
      }
    }
  }
  EXPECT_GT(fused_ok, 0);
}

namespace {

// main(a, b) whose local 2 is a new object.
uint32_t main_with_an_object(Asm &A) {
  const uint32_t f = A.P.function("main", {{"a", 0, false}, {"b", 0, false}});
  A.op(QV_OP_PUSH);
  A.op(QV_OP_PUSH_OBJ, A.P.t_Other);
  A.op(QV_OP_STORE_LVAR, 2);
  return f;
}

}  // namespace

// A computed value with a constant or a local operator into a local that
// holds an object (given back), a local int with a constant divisor stored
// and declared, and a store into the slot of the result itself, for each
// operator over ints, floats and an int with a float, with the divisors
// that the sequences leave to the plain ops (0 and -1).
TEST(Fused, OperatorResultIntoALocalOrADeclaration) {
  const uint32_t ops[] = {QV_OP_ADD, QV_OP_SUB, QV_OP_MUL, QV_OP_DIV, QV_OP_MOD};
  struct Operand {
    uint64_t bits;
    uint32_t tag;
  };
  const Operand lefts[] = {
      {17, QV_INT}, {(uint64_t)-17, QV_INT}, {(uint64_t)INT64_MIN, QV_INT}, {(uint64_t)-16, QV_INT}, {f64(7.5), QV_FLOAT}};
  const Operand rights[] = {{4, QV_INT},  {(uint64_t)-4, QV_INT}, {0, QV_INT},          {(uint64_t)-1, QV_INT},
                            {1, QV_INT},  {7, QV_INT},            {1ull << 62, QV_INT}, {f64(2.0), QV_FLOAT}};
  for (uint32_t op : ops) {
    for (const Operand &a : lefts) {
      for (const Operand &b : rights) {
        for (int shape = 0; shape < 5; shape++) {
          SCOPED_TRACE(testing::Message() << "op " << op << " a " << (int64_t)a.bits << " b " << (int64_t)b.bits
                                          << " shape " << shape);
          Outcome o = both_ways(
              [&](Asm &A) {
                const uint32_t f = main_with_an_object(A);
                if (shape <= 1 || shape == 4) {
                  A.op(QV_OP_LOAD_LVAR, 0);  // a + 0, computed
                  A.push_int(0);
                  A.op(QV_OP_ADD);
                  if (shape == 1)
                    A.op(QV_OP_LOAD_LVAR, 1);
                  else
                    A.op2(QV_OP_LOAD_CONST, b.tag, b.bits);
                  A.op(op);
                  A.op(QV_OP_STORE_LVAR, shape == 4 ? 3 : 2);  // 3: the result's own slot
                  A.op(QV_OP_LOAD_LVAR, 2);
                } else {
                  if (shape == 3) A.op(QV_OP_PUSH);  // 3 declared with its value
                  A.op(QV_OP_LOAD_LVAR, 0);
                  A.op2(QV_OP_LOAD_CONST, b.tag, b.bits);
                  A.op(op);
                  A.op(QV_OP_STORE_LVAR, shape == 3 ? 3 : 2);
                  A.op(QV_OP_LOAD_LVAR, shape == 3 ? 3 : 2);
                }
                A.op(QV_OP_RET);
                return f;
              },
              {{a.bits, a.tag}, {b.bits, b.tag}});
          const bool zero = (op == QV_OP_DIV || op == QV_OP_MOD) && b.bits == 0;
          if (zero) {
            EXPECT_NE(o.code, 0u);
            continue;
          }
          EXPECT_EQ(o.code, 0u) << o.message;
          if (shape == 4) {
            EXPECT_EQ(o.tag, (uint32_t)QV_OBJECT);
          } else if (a.tag == QV_INT && b.tag == QV_INT) {
            const int64_t x = (int64_t)a.bits, y = (int64_t)b.bits;
            // (sums and products wrap round, as the machine's do)
            const int64_t want = op == QV_OP_ADD   ? (int64_t)((uint64_t)x + (uint64_t)y)
                                 : op == QV_OP_SUB ? (int64_t)((uint64_t)x - (uint64_t)y)
                                 : op == QV_OP_MUL ? (int64_t)((uint64_t)x * (uint64_t)y)
                                 : y == -1         ? (op == QV_OP_DIV ? (int64_t)(0 - (uint64_t)x) : 0)
                                 : op == QV_OP_DIV ? x / y
                                                   : x % y;
            EXPECT_EQ(o.tag, (uint32_t)QV_INT);
            EXPECT_EQ((int64_t)o.value, want);
          }
        }
      }
    }
  }
}

// Two locals pushed by one step (objects among them take a reference each),
// a local pushed by the step of the operator on a local and a constant that
// follows it, and two pops of one value dropped by one (objects given
// back), beside the shapes that stay op by op: pop counts other than one
// and one, and a jump onto the second pop.
TEST(Fused, TwoLoadsAndTwoPops) {
  for (int shape = 0; shape < 6; shape++) {
    for (bool jump : {false, true}) {
      SCOPED_TRACE(testing::Message() << "shape " << shape << " jump " << jump);
      Outcome o = both_ways(
          [&](Asm &A) {
            const uint32_t f = main_with_an_object(A);
            const uint32_t first = shape == 1 ? 0 : 2, second = shape == 0 ? 0 : shape == 2 || shape == 3 ? 1 : 2;
            A.op(QV_OP_LOAD_LVAR, first);
            A.op(QV_OP_LOAD_LVAR, second);
            if (shape == 3) {  // an object, then b + 1
              A.push_int(1);
              A.op(QV_OP_ADD);
            }
            uint32_t skip = 0;
            if (jump) {
              A.op2(QV_OP_LOAD_CONST, QV_BOOL, 1);
              skip = A.op(QV_OP_POP_JOT, 0);
            }
            A.op(QV_OP_POP, shape == 4 ? 2 : 1);
            if (jump) A.patch(skip, A.here());
            A.op(QV_OP_POP, shape == 5 ? 0 : 1);
            A.op(QV_OP_LOAD_LVAR, 0);
            A.op(QV_OP_LOAD_LVAR, 1);
            A.op(QV_OP_ADD);
            A.op(QV_OP_RET);
            return f;
          },
          {{20, QV_INT}, {22, QV_INT}});
      EXPECT_EQ(o.code, 0u) << o.message;
      EXPECT_EQ(o.tag, (uint32_t)QV_INT);
      EXPECT_EQ((int64_t)o.value, 42);
    }
  }
}
