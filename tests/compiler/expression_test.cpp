// Operator expressions and assignments: precedence, associativity,
// short-circuit jumps, type tests and casts, stores and "?=".
#include <gtest/gtest.h>

#include "tests/compiler/front_fixture.h"

using front_test::Compiled;
using front_test::Golden;
using front_test::Scanner;
using front_test::body_listing;
using front_test::expect_goldens;

namespace {

TEST(Expression, PrecedenceAndAssociativity) {
  // Undeclared names compile to module variable loads, which keeps the listings short, and the
  // last pop drops the statement's value. Subtraction groups to the left, so its first sub comes
  // before c is loaded, while a ^ b ^ c loads all three first. Unary minus binds tighter than the
  // power: with a = 3, -a ^ 2 is 9. In 1 - -2 the sign becomes part of the constant.
  const Golden cases[] = {
      {"a + b * c;",
       "1 load_mvar @a\n2 load_mvar @b\n3 load_mvar @c\n4 mul 0\n5 add 0\n6 pop 1\n7 call_end 0\n"},
      {"a - b - c;",
       "1 load_mvar @a\n2 load_mvar @b\n3 sub 0\n4 load_mvar @c\n5 sub 0\n6 pop 1\n7 call_end 0\n"},
      {"-a ^ 2;",
       "1 load_mvar @a\n2 uminus 0\n3 load_const(i64) 2\n5 pow 0\n6 pop 1\n7 call_end 0\n"},
      {"a ^ b ^ c;",
       "1 load_mvar @a\n2 load_mvar @b\n3 load_mvar @c\n4 pow 0\n5 pow 0\n6 pop 1\n7 call_end 0\n"},
      {"a < b == c < d;",
       "1 load_mvar @a\n2 load_mvar @b\n3 lt 0\n4 load_mvar @c\n5 load_mvar @d\n6 lt 0\n7 eq 0\n8 pop 1\n"
       "9 call_end 0\n"},
      {"a % b / c != d;",
       "1 load_mvar @a\n2 load_mvar @b\n3 mod 0\n4 load_mvar @c\n5 div 0\n6 load_mvar @d\n7 ne 0\n8 pop 1\n"
       "9 call_end 0\n"},
      {"a <= b; a >= b; a > b;",
       "1 load_mvar @a\n2 load_mvar @b\n3 le 0\n4 pop 1\n5 load_mvar @a\n6 load_mvar @b\n7 ge 0\n8 pop 1\n"
       "9 load_mvar @a\n10 load_mvar @b\n11 gt 0\n12 pop 1\n13 call_end 0\n"},
      {"1 - -2;", "1 load_const(i64) 1\n3 load_const(i64) -2\n5 sub 0\n6 pop 1\n7 call_end 0\n"},
      {"*n + 1;", "1 load_mvar @n\n2 unref 0\n3 load_const(i64) 1\n5 add 0\n6 pop 1\n7 call_end 0\n"},
      {"x == 1;", "1 load_mvar @x\n2 load_const(i64) 1\n4 eq 0\n5 pop 1\n6 call_end 0\n"},
      {"(a + b) * c;",
       "1 load_mvar @a\n2 load_mvar @b\n3 add 0\n4 load_mvar @c\n5 mul 0\n6 pop 1\n7 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(Expression, ShortCircuitJumps) {
  // The tested value stays on the stack when a jump is taken and becomes the result, so the target
  // lies after the op that would have combined it. In a && b || c the jump at 2 goes to the jot at
  // 5, not to the end: a false a must still let c be evaluated.
  const Golden cases[] = {
      // [a] jot L [b] jof M [c] and M: or L:
      {"a || b && c;",
       "1 load_mvar @a\n2 jot 8\n3 load_mvar @b\n4 jof 7\n5 load_mvar @c\n6 and 0\n7 or 0\n8 pop 1\n"
       "9 call_end 0\n"},
      // [a] jof L [b] and jof L [c] and L:
      {"a && b && c;",
       "1 load_mvar @a\n2 jof 8\n3 load_mvar @b\n4 and 0\n5 jof 8\n6 load_mvar @c\n7 and 0\n8 pop 1\n"
       "9 call_end 0\n"},
      {"a && b || c;",
       "1 load_mvar @a\n2 jof 5\n3 load_mvar @b\n4 and 0\n5 jot 8\n6 load_mvar @c\n7 or 0\n8 pop 1\n"
       "9 call_end 0\n"},
      {"!a && !b;",
       "1 load_mvar @a\n2 not 0\n3 jof 7\n4 load_mvar @b\n5 not 0\n6 and 0\n7 pop 1\n8 call_end 0\n"},
      {"a == 1 && b < 2;",
       "1 load_mvar @a\n2 load_const(i64) 1\n4 eq 0\n5 jof 11\n6 load_mvar @b\n7 load_const(i64) 2\n9 lt 0\n"
       "10 and 0\n11 pop 1\n12 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(Expression, AndRunsAreLimited) {
  std::string body = "a";
  // Gives 129 operands joined by 128 operators, the longest run accepted; one more is refused.
  // Every && in a run leaves a jump to the same end, which stays open until the run is finished.
  for (int i = 0; i < 128; i++) body += " && a";
  EXPECT_EQ(body_listing(body + ";").rfind("ERROR", 0), std::string::npos);
  EXPECT_EQ(body_listing(body + " && a;").rfind("ERROR syntax error", 0), 0u);
}

TEST(Expression, TypeTestsAndCasts) {
  // A cast to int? jumps over the cast op for a null value, while a cast to float has no such
  // jump, and one to String? produces no op. The "is" test binds looser than + and !, so they come
  // first in the listing, but tighter than &&, so a && x is T tests x alone.
  const Golden cases[] = {
      {"x as int?;", "1 load_mvar @x\n2 jon 4\n3 cast 3\n4 pop 1\n5 call_end 0\n"},
      {"x as float;", "1 load_mvar @x\n2 cast 4\n3 pop 1\n4 call_end 0\n"},
      {"x as nodeIndex<String, int>;", "1 load_mvar @x\n2 cast 7\n3 pop 1\n4 call_end 0\n"},
      {"x as String?;", "1 load_mvar @x\n2 pop 1\n3 call_end 0\n"},
      {"x is Foo;", "1 load_mvar @x\n2 is 0\n3 pop 1\n4 call_end 0\n"},
      {"a + b is T;", "1 load_mvar @a\n2 load_mvar @b\n3 add 0\n4 is 0\n5 pop 1\n6 call_end 0\n"},
      {"!x is T;", "1 load_mvar @x\n2 not 0\n3 is 0\n4 pop 1\n5 call_end 0\n"},
      {"a && x is T;",
       "1 load_mvar @a\n2 jof 6\n3 load_mvar @x\n4 is 0\n5 and 0\n6 pop 1\n7 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(Expression, IsRecordsItsTypeForTheResolver) {
  Compiled c("fn f() { x is Foo; }");
  ASSERT_TRUE(c.ok());
  // The op is listed as "is 0", without its type. The kind 5 record ties the name Foo to op 2.
  EXPECT_EQ(c.references(), "4:1:0:x\n5:2:Foo:0\n");
}

TEST(Expression, OperatorNeedsBlanksAfterIsAndAs) {
  // Scanner is used because the cursor has to be inspected. The word after x begins with "as" but
  // goes on, so the expression ends at x and the cursor stays before the whole word, with the
  // blank already passed.
  Scanner s("x asValue");
  ASSERT_TRUE(qv_compiler__expression(s.ctx()));
  EXPECT_EQ(s.rest(), "asValue");
  Scanner n("x isValid");
  ASSERT_TRUE(qv_compiler__expression(n.ctx()));
  EXPECT_EQ(n.rest(), "isValid");
}

TEST(Expression, MalformedExpressions) {
  // Unary operators can't be stacked. "1 - - 2" fails because of the blank after the second minus,
  // while "1 - -2" compiles, since there the sign touches the digits and belongs to the literal.
  const char *bad[] = {"a + ;", "1 - - 2;", "!!x;", "- -x;", "-!x;", "x is ;", "x as ;", "a || ;", "a && ;"};
  for (const char *body : bad) EXPECT_EQ(body_listing(body).rfind("ERROR syntax error", 0), 0u) << body;
}

TEST(Assignment, StoresReplaceTheLoad) {
  // The target is not loaded first: g = 1 has no load of g. Stores to fields and elements leave
  // one value, dropped by the pop that follows, while stores to variables leave none. In the first
  // case the pop removes x itself at the end of the body.
  const Golden cases[] = {
      {"var x; x = 1;", "1 push 0\n2 load_const(i64) 1\n4 store_lvar 0\n5 pop 1\n6 call_end 0\n"},
      {"g = 1;", "1 load_const(i64) 1\n3 store_mvar @g\n4 call_end 0\n"},
      {"a.b = 1;", "1 load_mvar @a\n2 load_const(i64) 1\n4 store_nfield @b\n5 pop 1\n6 call_end 0\n"},
      {"a[0] = 1;",
       "1 load_mvar @a\n2 load_const(i64) 0\n4 load_const(i64) 1\n6 store_offset 0\n7 pop 1\n8 call_end 0\n"},
      {"(a) = b + 1;",
       "1 load_mvar @b\n2 load_const(i64) 1\n4 add 0\n5 store_mvar @a\n6 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(Assignment, ModuleVariableStoreKeepsOneReference) {
  Compiled c("fn f() { g = h; }");
  ASSERT_TRUE(c.ok());
  // Op 1 is now the load of h. A record kept from the replaced load of g would also point at op 1
  // and tie it to the wrong name.
  EXPECT_EQ(c.references(), "4:1:0:h\n4:2:0:g\n");
}

TEST(Assignment, NullCoalescingAssignment) {
  // The path for a value that is present must also drop what was kept for the store: one slot for
  // a variable, two for a field (object and value) and three for an element (object, index and
  // value). On the null path the first pop removes just the null, and the store uses the rest.
  const Golden cases[] = {
      // load, joa L, pop 1, [5], store, jmp M, L: pop 1, M:
      {"var x; x ?= 5;",
       "1 push 0\n2 load_lvar 0\n3 joa 9\n4 pop 1\n5 load_const(i64) 5\n7 store_lvar 0\n8 jmp 10\n9 pop 1\n"
       "10 pop 1\n11 call_end 0\n"},
      {"a.b ?= 5;",
       "1 load_mvar @a\n2 push_nfield @b\n3 joa 10\n4 pop 1\n5 load_const(i64) 5\n7 store_nfield @b\n8 pop 1\n"
       "9 jmp 11\n10 pop 2\n11 call_end 0\n"},
      {"a[0] ?= 5;",
       "1 load_mvar @a\n2 load_const(i64) 0\n4 read_offset_push 0\n5 joa 12\n6 pop 1\n7 load_const(i64) 5\n"
       "9 store_offset 0\n10 pop 1\n11 jmp 13\n12 pop 3\n13 call_end 0\n"},
      {"g ?= 1;",
       "1 load_mvar @g\n2 joa 8\n3 pop 1\n4 load_const(i64) 1\n6 store_mvar @g\n7 jmp 9\n8 pop 1\n"
       "9 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
  Compiled c("fn f() { g ?= 1; }");
  // Unlike a plain assignment, this one keeps the load as well as the store, so both ops need a
  // record.
  EXPECT_EQ(c.references(), "4:1:0:g\n4:6:0:g\n");
}

TEST(Assignment, OnlyPlacesCanBeAssigned) {
  // Results of calls and operators, and literals, are not places. The other cases lack a value or
  // the closing semicolon.
  const char *bad[] = {"f() = 1;", "1 = x;",  "a + b = c;", "\"s\" = 1;", "x ?= ;",   "1 ?= 2;",
                       "a.m() = 1;", "x = ;", "-a = 1;",    "a = b",     "f() ?= 1;"};
  for (const char *body : bad) EXPECT_EQ(body_listing(body).rfind("ERROR syntax error", 0), 0u) << body;
}

TEST(Assignment, ConstantsOfDiscardedWorkDoNotBlockAssignments) {
  // The pragma's literal argument leaves no ops; the field store that later
  // lands on the same op indexes is an ordinary assignment.
  Compiled c("@json_attr(1) fn f() { a.b = 2; }");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.listing(), "1 load_mvar @a\n2 load_const(i64) 2\n4 store_nfield @b\n5 pop 1\n6 call_end 0\n");
}

}  // namespace
