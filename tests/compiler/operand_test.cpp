// Operands and member chains: names, calls, static members, log calls,
// null-safe chains, the arrow, increments, "??" and array literals.
#include <gtest/gtest.h>

#include "tests/compiler/front_fixture.h"

using front_test::Compiled;
using front_test::Golden;
using front_test::Scanner;
using front_test::body_listing;
using front_test::expect_goldens;

namespace {

// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
// A listing, or an error of another kind, gives false.
bool is_syntax_error(const std::string &body) { return body_listing(body).rfind("ERROR syntax error", 0) == 0; }

TEST(Operand, MembersCallsAndChains) {
  // The number in front of an op is its word index, not a running count. load_const and call_met
  // take two words, so in the listing of `a.b.c(1);` the load at 3 is followed by the call at 5,
  // and that by the pop at 7.
  const Golden cases[] = {
      {"a.b.c(1);",
       "1 load_mvar @a\n2 read_nfield @b\n3 load_const(i64) 1\n5 call_met c(params: 1)\n7 pop 1\n8 call_end 0\n"},
      {"m::f(x);", "1 load_const(fn_ref)\n3 load_mvar @x\n4 call_fn (params: 1)\n5 pop 1\n6 call_end 0\n"},
      {"T<int>::f();", "1 load_const(fn_ref)\n3 call_fn (params: 0)\n4 pop 1\n5 call_end 0\n"},
      {"n->v;", "1 load_mvar @n\n2 unref 0\n3 read_nfield @v\n4 pop 1\n5 call_end 0\n"},
      {"(a).b;", "1 load_mvar @a\n2 read_nfield @b\n3 pop 1\n4 call_end 0\n"},
      {"a!!.b;", "1 load_mvar @a\n2 read_nfield @b\n3 pop 1\n4 call_end 0\n"},
      {"f(a!!);", "1 load_const(fn_ref)\n3 load_mvar @a\n4 call_fn (params: 1)\n5 pop 1\n6 call_end 0\n"},
      {"f(1,);", "1 load_const(fn_ref)\n3 load_const(i64) 1\n5 call_fn (params: 1)\n6 pop 1\n7 call_end 0\n"},
      {"a.m().n;",
       "1 load_mvar @a\n2 call_met m(params: 0)\n4 read_nfield @n\n5 pop 1\n6 call_end 0\n"},
      {"a[i][j];",
       "1 load_mvar @a\n2 load_mvar @i\n3 read_offset 0\n4 load_mvar @j\n5 read_offset 0\n6 pop 1\n"
       "7 call_end 0\n"},
      {"var g; g(1);",
       "1 push 0\n2 load_lvar 0\n3 load_const(i64) 1\n5 call_fn (params: 1)\n6 pop 1\n7 pop 1\n8 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(Operand, ArrayLiterals) {
  // push_arr takes its element count as argument: 2 for `[1, 2]`, still 2 with a trailing comma,
  // and 0 for `[]`, where nothing is loaded first.
  const Golden cases[] = {
      {"[1, 2][0];",
       "1 load_const(i64) 1\n3 load_const(i64) 2\n5 push_arr 2\n6 load_const(i64) 0\n8 read_offset 0\n9 pop 1\n"
       "10 call_end 0\n"},
      {"[1, 2,];", "1 load_const(i64) 1\n3 load_const(i64) 2\n5 push_arr 2\n6 pop 1\n7 call_end 0\n"},
      {"[];", "1 push_arr 0\n2 pop 1\n3 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(Operand, NullSafeChainsJumpToTheOperandsEnd) {
  const Golden cases[] = {
      // [a] jon L read_nfield b L: joa M pop 1 [0] M:
      {"a?.b ?? 0;",
       "1 load_mvar @a\n2 jon 4\n3 read_nfield @b\n4 joa 8\n5 pop 1\n6 load_const(i64) 0\n8 pop 1\n"
       "9 call_end 0\n"},
      {"a?.b.c(1)?.d;",
       "1 load_mvar @a\n2 jon 10\n3 read_nfield @b\n4 load_const(i64) 1\n6 call_met c(params: 1)\n8 jon 10\n"
       "9 read_nfield @d\n10 pop 1\n11 call_end 0\n"},
      {"a?[0];", "1 load_mvar @a\n2 jon 6\n3 load_const(i64) 0\n5 read_offset 0\n6 pop 1\n7 call_end 0\n"},
      {"n?->v;", "1 load_mvar @n\n2 jon 5\n3 unref 0\n4 read_nfield @v\n5 pop 1\n6 call_end 0\n"},
      {"a?.b++;",
       "1 load_mvar @a\n2 jon 12\n3 push_nfield @b\n4 load_const(i64) 1\n6 add 0\n7 store_nfield @b\n"
       "8 read_nfield @b\n9 load_const(i64) 1\n11 sub 0\n12 pop 1\n13 call_end 0\n"},
      {"a ?? b + c;",
       "1 load_mvar @a\n2 joa 5\n3 pop 1\n4 load_mvar @b\n5 load_mvar @c\n6 add 0\n7 pop 1\n8 call_end 0\n"},
      {"a ?? b ?? c;",
       "1 load_mvar @a\n2 joa 8\n3 pop 1\n4 load_mvar @b\n5 joa 8\n6 pop 1\n7 load_mvar @c\n8 pop 1\n"
       "9 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(Operand, AGivenBackQuestionMarkEmitsNothing) {
  Scanner s("a? x");
  // The '?' is followed by a space and so starts none of `?.`, `?[` or `?->`. The call still
  // succeeds with `a` as its operand and must put the scan position back in front of the '?'.
  ASSERT_TRUE(qv_compiler__expr_branch(s.ctx()));
  EXPECT_EQ(s.rest(), "? x");
  EXPECT_EQ(s.program()->ops.count, 2u);  // the load of a only
  EXPECT_EQ(s.ctx()->null_jump_count, 0u);
}

TEST(Operand, SixtyFourNullSafeStepsAndNoMore) {
  std::string ok = "a";
  // The loop ends with exactly 64 steps, the last accepted length. The second check appends one
  // more to the same string, which makes 65.
  for (int i = 0; i < 64; i++) ok += "?.b";
  EXPECT_FALSE(is_syntax_error(ok + ";"));
  EXPECT_TRUE(is_syntax_error(ok + "?.b;"));
}

TEST(Operand, Increments) {
  // A local needs a single op for the change and the load, while a member is read, changed, stored
  // and read again. The postfix form then undoes the step to get the old value: `a.b--;` stores
  // the value less 1 and adds 1 to what it reads back, where `++a.b;` stops after the read.
  const Golden cases[] = {
      {"var a; var b; var x; x++;", "1 push 0\n2 push 0\n3 push 0\n4 load_inc_lvar 2\n5 pop 1\n6 pop 3\n"
                                    "7 call_end 0\n"},
      {"var x; ++x; x--; --x;",
       "1 push 0\n2 inc_load_lvar 0\n3 pop 1\n4 load_dec_lvar 0\n5 pop 1\n6 dec_load_lvar 0\n7 pop 1\n8 pop 1\n"
       "9 call_end 0\n"},
      {"++a.b;",
       "1 load_mvar @a\n2 push_nfield @b\n3 load_const(i64) 1\n5 add 0\n6 store_nfield @b\n7 read_nfield @b\n"
       "8 pop 1\n9 call_end 0\n"},
      {"a.b--;",
       "1 load_mvar @a\n2 push_nfield @b\n3 load_const(i64) 1\n5 sub 0\n6 store_nfield @b\n7 read_nfield @b\n"
       "8 load_const(i64) 1\n10 add 0\n11 pop 1\n12 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
  // These operands are neither a declared local nor a member: an element, an undeclared name, a
  // call result and a number.
  for (const char *body : {"a[0]++;", "g++;", "--g;", "f()++;", "++1;"}) EXPECT_TRUE(is_syntax_error(body)) << body;
}

TEST(Operand, LogCallsSkipTheirArgumentsAndCall) {
  // load_const fn, jol level with the target word, arguments, call_fn, target:
  EXPECT_EQ(body_listing("info(\"x\");"),
            "1 load_const(fn_ref)\n3 jol \"7\"\n5 load_str \"x\"\n6 call_fn (params: 1)\n7 pop 1\n8 call_end 0\n");
  Compiled c("fn f() { error(1); warn(); debug(); trace(); }");
  ASSERT_TRUE(c.ok());
  const qv_program_op_t *w = c.program()->ops.words;
  EXPECT_EQ(w[3].opcode, (uint32_t)QV_OP_JOL);
  EXPECT_EQ(w[3].arg, 1u);
  uint32_t levels[4] = {};
  int n = 0;
  // The scan starts at 1 because word 0 is reserved. The extra `i++` steps over the word behind a
  // jol, which holds the jump target and must not be read as an opcode. The limit on n keeps the
  // writes inside levels.
  for (uint32_t i = 1; i < c.program()->ops.count && n < 4; i++)
    if (w[i].opcode == QV_OP_JOL) levels[n++] = w[i].arg, i++;
  EXPECT_EQ(n, 4);
  EXPECT_EQ(levels[1], 2u);
  EXPECT_EQ(levels[2], 4u);
  EXPECT_EQ(levels[3], 5u);
  // A local of a log level's name is a plain function value.
  EXPECT_EQ(body_listing("var info; info(1);"),
            "1 push 0\n2 load_lvar 0\n3 load_const(i64) 1\n5 call_fn (params: 1)\n6 pop 1\n7 pop 1\n8 call_end 0\n");
}

TEST(Operand, ThisOnlyInInstanceMethods) {
  // In a static method or a module function `this` is loaded like any other name, with load_mvar.
  // `thisValue` shows that the word is matched as a whole and not by its first four letters.
  Compiled c("type T { fn m() { this; thisValue; } static fn s() { this; } } fn g() { this; }");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.listing(),
            "1 load_this 0\n2 pop 1\n3 load_mvar @thisValue\n4 pop 1\n5 call_end 0\n"
            "6 load_mvar @this\n7 pop 1\n8 call_end 0\n"
            "9 load_mvar @this\n10 pop 1\n11 call_end 0\n");
}

TEST(Operand, ReferencesLeftForTheResolver) {
  Compiled c("enum Color { red; } fn f() { m::f(x); Color::red; g(); v; }");
  ASSERT_TRUE(c.ok());
  // kind 1 on the value word, kind 2 on the load_const, kind 3 on the value
  // word, kind 4 on the load_mvar.
  EXPECT_EQ(c.references(), "1:2:m:f\n4:3:0:x\n2:6:Color:red\n3:10:0:g\n4:13:0:v\n");
  const qv_program_op_t *w = c.program()->ops.words;
  // The load_const already carries the type tag of its constant while the reference for its value
  // is still open.
  EXPECT_EQ(w[1].arg, (uint32_t)QV_FUNCTION);
  EXPECT_EQ(w[6].arg, (uint32_t)QV_ENUM);
  EXPECT_EQ(w[9].arg, (uint32_t)QV_FUNCTION);
}

TEST(Operand, Malformed) {
  // `x<int>;` fails although `T<int>::f();` compiles: type arguments with no `::` behind them are
  // an error.
  for (const char *body : {"f(,1);", "a ?? b = c;", "x<int>;", "a.b<int>;", "5.x;", "f(1;", "m::;", "(a;", "a ?? ;"})
    EXPECT_TRUE(is_syntax_error(body)) << body;
  // Here the call fails without setting an error code and gives back all the text, the `a`
  // included.
  Scanner s("a. ");
  EXPECT_FALSE(qv_compiler__expr_branch(s.ctx()));
  EXPECT_EQ(s.ctx()->error_code, 0u);
  EXPECT_EQ(s.rest(), "a. ");
}

}  // namespace
