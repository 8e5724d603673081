// String templates, object literals with named and anonymous types, and
// lambdas.
#include <gtest/gtest.h>

#include "tests/compiler/front_fixture.h"

using front_test::Compiled;
using front_test::Golden;
using front_test::Scanner;
using front_test::body_error;
using front_test::body_listing;

namespace {

// Each value is evaluated onto the stack first, then the pieces are stored in text order. The
// number after store_str counts down from the top of the stack: in "${x}${y}" x was pushed first,
// so it is 2 and y is 1. The listing's positions skip one after store_frag and store_str because
// these ops take two words.
TEST(Template, PlainAndInterpolatedStrings) {
  const Golden cases[] = {
      {"\"abc\";", "1 load_str \"abc\"\n2 pop 1\n3 call_end 0\n"},
      {"\"\";", "1 load_str \"\"\n2 pop 1\n3 call_end 0\n"},
      // [x] store_frag 0 {a}, store_str 0 1, store_frag 0 {b}, pop 1, push_str 0
      {"\"a${x}b\";",
       "1 load_mvar @x\n2 store_frag \"a\"\n4 store_str \"1\"\n6 store_frag \"b\"\n8 pop 1\n9 push_str 0\n"
       "10 pop 1\n11 call_end 0\n"},
      {"\"${x}${y}\";",
       "1 load_mvar @x\n2 load_mvar @y\n3 store_str \"2\"\n5 store_str \"1\"\n7 pop 2\n8 push_str 0\n9 pop 1\n"
       "10 call_end 0\n"},
      {"\"${a;}\";", "1 load_mvar @a\n2 store_str \"1\"\n4 pop 1\n5 push_str 0\n6 pop 1\n7 call_end 0\n"},
      {"\"${a + 1} \";",
       "1 load_mvar @a\n2 load_const(i64) 1\n4 add 0\n5 store_str \"1\"\n7 store_frag \" \"\n9 pop 1\n"
       "10 push_str 0\n11 pop 1\n12 call_end 0\n"},
      // the inner template stands between the outer's expression ops
      {"\"a${\"q${z}\"}\";",
       "1 load_mvar @z\n2 store_frag \"q\"\n4 store_str \"1\"\n6 pop 1\n7 push_str 1\n8 store_frag \"a\"\n"
       "10 store_str \"1\"\n12 pop 1\n13 push_str 0\n14 pop 1\n15 call_end 0\n"},
      {"\"a${\"xy\"}b\";",
       "1 load_str \"xy\"\n2 store_frag \"a\"\n4 store_str \"1\"\n6 store_frag \"b\"\n8 pop 1\n9 push_str 0\n"
       "10 pop 1\n11 call_end 0\n"},
  };
  for (const Golden &c : cases) EXPECT_EQ(body_listing(c.body), c.listing) << c.body;
}

// The listing shows no buffer number for store_frag and store_str, so the words are read directly.
// The inner template must fill buffer 1, or its text would mix with the outer's in buffer 0.
TEST(Template, NestedTemplatesUseTheirDepthsBuffer) {
  Compiled c("fn f() { \"a${\"q${z}\"}\"; }");
  ASSERT_TRUE(c.ok());
  const qv_program_op_t *w = c.program()->ops.words;
  EXPECT_EQ(w[2].arg, 1u);   // store_frag of the inner template
  EXPECT_EQ(w[4].arg, 1u);   // store_str
  EXPECT_EQ(w[7].arg, 1u);   // push_str
  EXPECT_EQ(w[8].arg, 0u);   // the outer's store_frag
  EXPECT_EQ(w[13].arg, 0u);  // the outer's push_str
}

TEST(Template, DollarAndEscapes) {
  Compiled c("fn f() { \"cost: 5$\" more\"; \"a\\tb\\\"c\\\\$d\\q\"; }");
  ASSERT_TRUE(c.ok()) << c.error();
  const qv_program_op_t *w = c.program()->ops.words;
  ASSERT_EQ(w[1].opcode, (uint32_t)QV_OP_LOAD_STR);
  EXPECT_EQ(c.name(w[1].arg), "cost: 5$\" more");
  EXPECT_EQ(c.name(w[3].arg), "a\tb\"c\\$dq");
}

// Whole strings are compared by symbol: words 1 and 3 are the two load_str ops, with a pop between
// them. The two templates use the same pieces in opposite order, so storage must not depend on
// position.
TEST(Template, EqualStringsShareOneSymbolAndFragment) {
  Compiled c("fn f() { \"abc\"; \"abc\"; \"x${a}yz\"; \"yz${a}x\"; }");
  ASSERT_TRUE(c.ok());
  const qv_program_op_t *w = c.program()->ops.words;
  EXPECT_EQ(w[1].arg, w[3].arg);
  // "x" and "yz" are stored once each.
  EXPECT_EQ(c.program()->fragments.size, 3u);
}

TEST(Template, NestingAndEntryLimits) {
  // Four templates with interpolations nest; a fifth level is refused.
  const std::string four = "\"a${\"b${\"c${\"d${x}\"}\"}\"}\";";
  EXPECT_EQ(body_error(four), "");
  const std::string five = "\"a${\"b${\"c${\"d${\"e${x}\"}\"}\"}\"}\";";
  EXPECT_EQ(body_error(five),
            "too many template\n at project.qvl:1:29 (strings with '${...}' nest at most four deep inside one "
            "another)\n");

  std::string entries = "\"";
  // Each round adds two entries, one value and the text "a", so 32 rounds reach 64 exactly.
  for (int i = 0; i < 32; i++) entries += "${x}a";
  EXPECT_EQ(body_error(entries + "\";"), "");                           // 64 entries
  const std::string e65 = body_error(entries + "${x}\";");  // a 65th
  // With 0 as its last position, rfind matches at the start or not at all, which makes this a
  // prefix test.
  EXPECT_EQ(e65.rfind("too many template", 0), 0u);
  EXPECT_NE(e65.find("(a string holds at most 64 pieces of text and '${...}' values, counting those of the strings it "
                     "holds; build it in parts)"),
            std::string::npos)
      << e65;
}

TEST(Template, BadInterpolations) {
  EXPECT_EQ(body_error("\"${a\";").rfind("syntax error", 0), 0u);
  EXPECT_EQ(body_error("\"${}\";").rfind("syntax error", 0), 0u);
  // Called directly, the scanner returns false with error code 0 for an open string: it reports no
  // match and leaves the error to its caller.
  Scanner s("\"never closed");
  EXPECT_FALSE(qv_compiler__template_literal(s.ctx()));
  EXPECT_EQ(s.ctx()->error_code, 0u);
  Scanner d("\"ends in $");
  EXPECT_FALSE(qv_compiler__template_literal(d.ctx()));
}

// The type's name is built from the field names in written order, so {a, b} and {b, a} give two
// types while the values play no part. The empty object has the name "<>".
TEST(ObjectLiteral, AnonymousTypesAreSharedByFieldNamesInOrder) {
  Compiled c("fn f() { {a: 1, b: 2}; {a: 3, b: 4}; {b: 1, a: 2}; {}; }");
  ASSERT_TRUE(c.ok());
  const uint32_t ab = qv_program__resolve_anonymous_type(c.program(), c.symbol("<a,b>"));
  const uint32_t ba = qv_program__resolve_anonymous_type(c.program(), c.symbol("<b,a>"));
  const uint32_t none = qv_program__resolve_anonymous_type(c.program(), c.symbol("<>"));
  ASSERT_NE(ab, 0u);
  ASSERT_NE(ba, 0u);
  ASSERT_NE(none, 0u);
  EXPECT_NE(ab, ba);
  const qv_program_type_t &t = c.program()->types.data[ab];
  EXPECT_EQ(t.module, 0u);
  ASSERT_EQ(t.fields.table.size, 2u);
  EXPECT_EQ(c.name(t.fields.table.data[0].name), "a");
  // Names alone identify the type, so a field can hold a value of another type in the next
  // literal; hence the any tag. any_index numbers these fields from 0, up to any_count.
  EXPECT_EQ(t.fields.table.data[0].tag, (uint32_t)QV_ANY);
  EXPECT_EQ(t.fields.table.data[0].any_index, 0u);
  EXPECT_EQ(t.fields.table.data[1].any_index, 1u);
  EXPECT_EQ(t.fields.table.data[1].nullable, 0);
  EXPECT_EQ(t.any_count, 2u);
  // Types of no module: the three anonymous ones only.
  EXPECT_EQ(c.program()->types_no_module.count, 3u);
}

TEST(ObjectLiteral, NamedTypeOpsAndReferences) {
  Compiled c("fn f() { Point {x: 1, y: 2,}; }");
  ASSERT_TRUE(c.ok());
  // Both stores show 0 although x and y differ: the field is told by the reference recorded for
  // the op's position, 4 for x and 7 for y.
  EXPECT_EQ(c.listing(),
            "1 push_obj @Point\n2 load_const(i64) 1\n4 store_ofield 0\n5 load_const(i64) 2\n7 store_ofield 0\n"
            "8 pop 1\n9 call_end 0\n");
  // kind 5 with the current function, kind 9 per field linked to it, kind 12.
  EXPECT_EQ(c.references(), "5:1:Point:1\n9:4:Point:x:L0\n9:7:Point:y:L0\n12:0:0:0:L0\n");
}

TEST(ObjectLiteral, AnonymousReferencesNameTheirType) {
  Compiled c("fn f() { {a: {b: 1}}; }");
  ASSERT_TRUE(c.ok());
  const auto &un = c.ctx()->unresolved;
  ASSERT_EQ(un.count, 8u);
  // The outer literal's push_obj and field store name <a>, the inner's <b>;
  // all of them are looked up among the types of no module.
  EXPECT_EQ(c.name(un.data[0].owner), "<a>");
  EXPECT_EQ(un.data[0].module, 0u);
  EXPECT_EQ(c.name(un.data[1].owner), "<b>");
  EXPECT_EQ(un.data[1].module, 0u);
  EXPECT_EQ(un.data[2].kind, 9u);
  EXPECT_EQ(c.name(un.data[2].owner), "<b>");
  // This is the index in the same list of the reference that opened the literal: 1 for the
  // push_obj of <b>, 0 for that of <a>. It keeps the fields of nested literals apart.
  EXPECT_EQ(un.data[2].literal, 1u);
  EXPECT_EQ(un.data[5].kind, 9u);
  EXPECT_EQ(c.name(un.data[5].owner), "<a>");
  EXPECT_EQ(un.data[5].module, 0u);
  EXPECT_EQ(un.data[5].literal, 0u);
  EXPECT_EQ(un.data[7].kind, 12u);
  EXPECT_EQ(un.data[7].literal, 0u);
}

// Without a type name the literal itself declares the fields, so a second a counts as a second
// declaration.
TEST(ObjectLiteral, RepeatedFieldOfANewType) {
  EXPECT_EQ(body_error("{a: 1, a: 2};").rfind("field already declared", 0), 0u);
  EXPECT_EQ(body_error("{a: };").rfind("syntax error", 0), 0u);
  EXPECT_EQ(body_error("{1: 2};").rfind("syntax error", 0), 0u);
}

// The jmp at 6 skips the lambda's code, 7 to 14, and lands on the load of its reference. Inside, x
// becomes load_mvar although f has a local x, because a lambda does not see it; slot 0 there is
// the parameter a.
TEST(Lambda, CompiledInPlaceBehindAJump) {
  Compiled c("fn f() { var x = 1; var g = fn(a: int): int { x; return a; }; }");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.listing(),
            "1 push 0\n2 load_const(i64) 1\n4 store_lvar 0\n5 push 0\n6 jmp 15\n"
            "7 load_mvar @x\n8 pop 1\n9 load_lvar 0\n10 ret 0\n11 push 0\n12 ret 0\n13 pop 1\n14 call_end 0\n"
            "15 load_const(fn_ref)\n17 store_lvar 1\n18 pop 2\n19 call_end 0\n");
  ASSERT_EQ(c.program()->functions.size, 3u);
  const qv_program_function_t &l = c.program()->functions.data[2];
  EXPECT_EQ(l.name, 0u);
  EXPECT_EQ(l.entry, 7u);
  EXPECT_EQ(l.is_private, 1);
  EXPECT_EQ(l.param_count, 1);
  EXPECT_EQ(c.name(l.param_names[0]), "a");
  EXPECT_EQ(c.name(l.ret_type), "int");
  EXPECT_EQ(l.pos.line, 1u);
  EXPECT_EQ(l.pos.column, 31u);  // just after "fn", 1-based
  // Word 16 is the second word of load_const(fn_ref) and holds the lambda's index in the program's
  // functions.
  EXPECT_EQ(qv_program_op__raw(&c.program()->ops.words[16]), 2u);
  // Only the named function is in the module's name map.
  EXPECT_EQ(c.program()->modules.table.data[c.module()].functions.map.count, 1u);
  EXPECT_EQ(c.program()->modules.table.data[c.module()].functions.table.size, 2u);
}

// Lambdas have no name, so a map by name could hold one at most. They go into the type's table
// alone: B has m and two lambdas, which makes three in the table and one in the map.
TEST(Lambda, AnonymousFunctionsOfDifferentTypesDoNotCollide) {
  Compiled c("type A { fn m() { var f = fn() {}; } } type B { fn m() { var g = fn() {}; var h = fn() {}; } }");
  ASSERT_TRUE(c.ok()) << c.error();
  const qv_program_type_t *a = c.type("A");
  const qv_program_type_t *b = c.type("B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->functions.table.size, 2u);
  EXPECT_EQ(b->functions.table.size, 3u);
  EXPECT_EQ(a->functions.map.count, 1u);
  EXPECT_EQ(b->functions.map.count, 1u);
}

// The loop state must be put aside while a lambda is compiled: its code runs in a call of its own,
// where a jump to the outer loop's end has no meaning. A loop inside the lambda takes break as
// usual.
TEST(Lambda, BreakInsideALambdaDoesNotLeaveTheEnclosingLoop) {
  EXPECT_EQ(body_error("while (x) { var g = fn() { break; }; }").rfind("syntax error", 0), 0u);
  EXPECT_EQ(body_error("while (x) { var g = fn() { while (y) { break; } }; }"), "");
}

// The parameter list fails at 1, after the lambda has begun. The branch must then undo what it
// added, since another branch may still try the same text.
TEST(Lambda, AFailedLambdaLeavesNoRecord) {
  Scanner s("fn(1) { }");
  const uint32_t functions = s.program()->functions.size;
  EXPECT_FALSE(qv_compiler__expr_branch(s.ctx()));
  EXPECT_EQ(s.ctx()->error_code, 0u);
  // The table may grow from empty to one entry, so the bound is at least 1.
  EXPECT_LE(s.program()->functions.size, std::max(functions, 1u));
  EXPECT_EQ(s.program()->modules.table.data[1].functions.table.size, 0u);
  EXPECT_EQ(s.ctx()->unresolved.count, 0u);
}

}  // namespace
