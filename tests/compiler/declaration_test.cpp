// Declarations and pragmas: types with fields and methods, enums, module
// variables, use declarations, function signatures and the records they
// write.
#include <gtest/gtest.h>

#include <climits>

#include "tests/compiler/front_fixture.h"

using front_test::Compiled;

namespace {

// Returns an empty string when the text compiles, so comparing with "" asserts success. Callers
// match a message prefix with rfind(text, 0) == 0: the search may match at position 0 alone, which
// makes it a starts-with test.
std::string error_of(const char *text) {
  Compiled c(text);
  return c.ok() ? "" : c.error();
}

TEST(Declaration, TypeWithFieldsStaticsAndMethods) {
  Compiled c(
      "type Box<T, U> extends Base {\n"
      "  static min: int = -9223372036854775808;\n"
      "  static s: String = \"a\";\n"
      "  static none: Foo;\n"
      "  x: int?;\n"
      "  y: any;\n"
      "  z: Foo;\n"
      "  m: Map<String, Array<int>?>;\n"
      "  type: int;\n"
      "  fn get(): T { return this.x; }\n"
      "  static fn mk() {};\n"
      "}");
  ASSERT_TRUE(c.ok()) << c.error();
  const qv_program_type_t *t = c.type("Box");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(c.name(t->generic_param1), "T");
  EXPECT_EQ(c.name(t->generic_param2), "U");
  EXPECT_EQ(c.name(t->parent), "Base");
  EXPECT_EQ(t->is_abstract, 0);

  ASSERT_EQ(t->statics.table.size, 3u);
  EXPECT_EQ(t->statics.table.data[0].tag, (uint32_t)QV_INT);
  // The literal's magnitude, 9223372036854775808, is one more than INT64_MAX, so the minus sign
  // has to be taken together with the digits. The table holds the bit pattern as unsigned, hence
  // the cast.
  EXPECT_EQ(t->statics.table.data[0].value, (uint64_t)INT64_MIN);
  EXPECT_EQ(t->statics.table.data[1].tag, (uint32_t)QV_OBJECT);
  // A string constant is stored as its symbol id, which name() turns back into text.
  EXPECT_EQ(c.name((uint32_t)t->statics.table.data[1].value), "a");
  // A static without an initializer gets the null tag, although its declared type is Foo.
  EXPECT_EQ(t->statics.table.data[2].tag, (uint32_t)QV_NULL);

  // Statics are kept in their own table and don't count here. The fifth field shows that the
  // keyword "type" is accepted as a field name.
  ASSERT_EQ(t->fields.table.size, 5u);
  const qv_program_field_t *f = t->fields.table.data;
  EXPECT_EQ(c.name(f[0].name), "x");
  EXPECT_EQ(f[0].tag, (uint32_t)QV_INT);
  EXPECT_EQ(f[0].nullable, 1);
  // Nullable fields and fields of type any are numbered by separate counters. x is the first of
  // one group and y the first of the other, so both have index 0, and the totals checked below are
  // 1 and 1.
  EXPECT_EQ(f[0].null_index, 0u);
  EXPECT_EQ(f[0].pos.line, 5u);
  EXPECT_EQ(f[0].pos.column, 3u);
  EXPECT_EQ(f[1].tag, (uint32_t)QV_ANY);
  EXPECT_EQ(f[1].any_index, 0u);
  EXPECT_EQ(f[2].tag, (uint32_t)QV_OBJECT);
  EXPECT_EQ(c.name(f[2].type), "Foo");
  // Zero means that the field's type has no type arguments. Entry 0 of s_types is therefore never
  // a real one, and two recorded types give a size of 3.
  EXPECT_EQ(f[2].s_type, 0u);
  EXPECT_EQ(c.name(f[3].type), "Map");
  EXPECT_EQ(c.name(f[4].name), "type");
  EXPECT_EQ(t->any_count, 1u);
  EXPECT_EQ(t->nullable_count, 1u);

  // Map<String, Array<int>?>: the inner entry first, then the outer one.
  const auto &st = c.program()->s_types;
  ASSERT_EQ(st.size, 3u);
  EXPECT_EQ(f[3].s_type, 2u);
  EXPECT_EQ(c.name(st.data[1].base), "Array");
  EXPECT_EQ(c.name(st.data[1].arg1), "int");
  EXPECT_EQ(st.data[1].flags, 2u);
  EXPECT_EQ(c.name(st.data[2].base), "Map");
  EXPECT_EQ(c.name(st.data[2].arg1), "String");
  EXPECT_EQ(st.data[2].arg2, 1u);
  // The low two bits describe arg1 and bits 4 and 5 describe arg2, where 2 stands for a type name
  // and 1 for the index of another entry. Bit 128 marks arg2 as nullable. Here arg1 is the name
  // String, and arg2 is entry 1, Array<int>, followed by "?".
  EXPECT_EQ(st.data[2].flags, 2u | 16u | 128u);

  const uint32_t id = t->id;
  const std::string idn = std::to_string(id);
  // The order of the records matters as much as their content: the two kind 11 lines, for entries
  // 1 and 2 of s_types, come between those of the third and fourth fields, because the type
  // arguments of m are recorded before m itself.
  EXPECT_EQ(c.references(), "7:0:" + idn + ":0\n6:0:" + idn + ":0\n6:0:" + idn + ":1\n6:0:" + idn + ":2\n11:1:" +
                                idn + ":0\n11:2:" + idn + ":0\n6:0:" + idn + ":3\n6:0:" + idn + ":4\n10:0:1:0\n");

  const qv_program_function_t &get = c.function("get");
  EXPECT_EQ(get.owner, id);
  EXPECT_EQ(c.name(get.ret_type), "T");
  EXPECT_EQ(get.is_static, 0);
  // Ops are numbered from 1, which leaves entry 0 free to mean that a function has no body.
  EXPECT_EQ(get.entry, 1u);
  EXPECT_EQ(c.function("mk").is_static, 1);
  EXPECT_EQ(t->functions.table.size, 2u);
}

// Mixes most constructs in one text to show that they work side by side and that the context's
// bookkeeping is balanced afterwards. The ops themselves are not compared here.
TEST(Declaration, AWholeModule) {
  Compiled c(
      "@permission(\"report\");\n"
      "use util;\n"
      "use math::sqrt as root\n"
      "private var count: int?;\n"
      "enum Level { low(1); high(2); }\n"
      "abstract type Shape { abstract fn area(): float; }\n"
      "type Circle extends Shape {\n"
      "  r: float;\n"
      "  static unit: float = 1f;\n"
      "  fn area(): float { return 3.14 * this.r ^ 2; }\n"
      "}\n"
      "@expose @write @permission(\"report\")\n"
      "fn main(names: Array<String>?, max: int): Map<String, int> {\n"
      "  var m = Map<String, int> {};\n"
      "  for (i, name in names? [0..max[) {\n"
      "    if (name == null || name.size() == 0) { continue; }\n"
      "    m.set(name, i);\n"
      "    info(\"name ${name} at ${i}\");\n"
      "  }\n"
      "  var total = 0;\n"
      "  for (var k = 0; k < 10; k++) { total = total + k; }\n"
      "  try { count ?= 0; count = count + 1; } catch (e) { error(e); throw e; }\n"
      "  at (now() - 1day) { var old = root(2.0); }\n"
      "  var f = fn(x: int): int { return x * 2; };\n"
      "  var p = {name: \"a\", level: Level::low};\n"
      "  return m;\n"
      "}\n");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.ctx()->states.top, c.ctx()->states.base);  // only the root state is left
  // The loops, continue, null tests, string template and nested blocks above use these counters
  // while they are compiled. A value other than zero would mean that a jump was left unpatched or
  // a scope left open.
  EXPECT_EQ(c.ctx()->pending_jump_count, 0u);
  EXPECT_EQ(c.ctx()->null_jump_count, 0u);
  EXPECT_EQ(c.ctx()->template_count, 0u);
  EXPECT_EQ(c.ctx()->block_depth, 0u);
  EXPECT_EQ(c.ctx()->loop_depth, 0u);
  const qv_program_function_t &main_fn = c.function("main");
  EXPECT_EQ(main_fn.is_exposed, 1);
  EXPECT_EQ(main_fn.param_count, 2);
  EXPECT_NE(main_fn.entry, 0u);
  // Enum values are stored as statics of the enum's type.
  EXPECT_EQ(c.type("Level")->statics.table.size, 2u);
}

TEST(Declaration, TypeFlagsFromModifiersAndPragmas) {
  // U follows on the same line without modifiers, to show that the flags gathered for T are
  // cleared before the next declaration.
  Compiled c("@unserializable @primitive private abstract native type T { } type U { }");
  ASSERT_TRUE(c.ok()) << c.error();
  const qv_program_type_t *t = c.type("T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->is_unserializable, 1);
  EXPECT_EQ(t->is_primitive, 1);
  EXPECT_EQ(t->is_private, 1);
  EXPECT_EQ(t->is_abstract, 1);
  EXPECT_EQ(t->is_native, 1);
  // A native type marks its whole module, just as a native function does.
  EXPECT_EQ(c.program()->modules.table.data[c.module()].has_natives, 1);
  const qv_program_type_t *u = c.type("U");
  EXPECT_EQ(u->is_native + u->is_abstract + u->is_private + u->is_primitive, 0);
}

TEST(Declaration, GenericTypeReferencesOfParameters) {
  Compiled c("fn f(a: Array<int>, b: Map<String, int?>, c: Array<Array<int>>, d: Person?): Array<int>? { }");
  ASSERT_TRUE(c.ok()) << c.error();
  const auto &st = c.program()->s_types;
  // Entry 0 is reserved and five types are recorded: one for a, one for b, two for c and one for
  // the result. Equal types are not shared, so Array<int> appears as entries 1, 3 and 5.
  ASSERT_EQ(st.size, 6u);
  const auto entry = [&](uint32_t i) {
    const qv_program_s_type_t &e = st.data[i];
    // An argument whose two kind bits equal 1 is the index of another entry and is shown as "#3".
    // Otherwise it is a symbol, with "-" for an absent one.
    const bool a1 = (e.flags & 3u) == 1u, a2 = ((e.flags >> 4) & 3u) == 1u;
    return c.name(e.base) + "<" + (a1 ? std::string("#").append(std::to_string(e.arg1)) : c.name(e.arg1)) + "," +
           (a2 ? std::string("#").append(std::to_string(e.arg2)) : c.name(e.arg2)) + ">" + std::to_string(e.flags);
  };
  EXPECT_EQ(entry(1), "Array<int,->2");
  // 162 is 2 + 32 + 128: both arguments are names, and the second is nullable.
  EXPECT_EQ(entry(2), "Map<String,int>162");
  EXPECT_EQ(entry(3), "Array<int,->2");
  // The inner Array<int> is recorded first as entry 3, so the outer one can refer to it by index.
  EXPECT_EQ(entry(4), "Array<#3,->1");
  EXPECT_EQ(entry(5), "Array<int,->2");
  const qv_program_function_t &f = c.function("f");
  EXPECT_EQ(f.param_count, 4);
  EXPECT_EQ(f.param_s_types[0], 1u);
  EXPECT_EQ(f.param_s_types[1], 2u);
  EXPECT_EQ(f.param_s_types[2], 4u);
  // Person has no type arguments, so there is no entry for it, and its "?" is kept in
  // param_nullable.
  EXPECT_EQ(f.param_s_types[3], 0u);
  EXPECT_EQ(f.param_nullable[3], 1);
  EXPECT_EQ(c.name(f.param_types[3]), "Person");
  EXPECT_EQ(c.name(f.param_names[2]), "c");
  EXPECT_EQ(f.ret_s_type, 5u);
  // The "?" after the whole result type is stored on the function. The flags of entry 5 are the
  // same as those of entry 1, which has no "?".
  EXPECT_EQ(f.ret_nullable, 1);
  // In order: three type arguments, an empty list, an unclosed list, a keyword as the type name, a
  // parameter without a type, and a colon without a result type.
  for (const char *bad : {"fn f(a: Map<A, B, C>) { }", "fn f(a: Array<>) { }", "fn f(a: Array<int) { }",
                          "fn f(a: type) { }", "fn f(a) { }", "fn f(): { }"})
    EXPECT_EQ(error_of(bad).rfind("syntax error", 0), 0u) << bad;
}

// A body whose declared result is not nullable ends with a null return, so
// that reaching its end is checked like a written return; a nullable result
// or none ends as any body does.
TEST(Declaration, BodiesWithAResultEndWithACheckedReturn) {
  Compiled c("fn a(): int { return 1; } fn b(x: int): int? { } fn c(x: int) { } fn d(): any { var y; }");
  ASSERT_TRUE(c.ok()) << c.error();
  // load_const fills two words, so the op after 1 is 3. In a, ops 4 and 5 are the added null
  // return, present even after a written return. In d, op 11 creates y, and 12 and 13 are the
  // added return, because any without "?" counts as not nullable.
  EXPECT_EQ(c.listing(),
            "1 load_const(i64) 1\n3 ret 0\n4 push 0\n5 ret 0\n6 call_end 0\n"
            "7 pop 1\n8 call_end 0\n"
            "9 pop 1\n10 call_end 0\n"
            "11 push 0\n12 push 0\n13 ret 0\n14 pop 1\n15 call_end 0\n");
  EXPECT_EQ(c.function("b").entry, 7u);
  EXPECT_EQ(c.function("d").entry, 11u);
}

TEST(Declaration, FunctionBodiesPopTheirVariables) {
  Compiled c("fn a() { } fn b(x: int, y: int) { } fn c(x: int) { var z; }");
  ASSERT_TRUE(c.ok());
  // The final pop covers parameters and locals together: c drops x and z with one pop 2. The push
  // 0 before it creates z, and a, which has neither, gets no pop.
  EXPECT_EQ(c.listing(), "1 call_end 0\n2 pop 2\n3 call_end 0\n4 push 0\n5 pop 2\n6 call_end 0\n");
  EXPECT_EQ(c.function("a").entry, 1u);
  EXPECT_EQ(c.function("b").entry, 2u);
  EXPECT_EQ(c.function("c").entry, 4u);
}

TEST(Declaration, ParameterLimitsAndDuplicates) {
  // The text is left without its closing parenthesis so that the same sixteen parameters can
  // either be closed, which is accepted, or be given a seventeenth, which is refused.
  std::string sixteen = "fn f(";
  for (int i = 0; i < 16; i++) sixteen += (i ? ", p" : "p") + std::to_string(i) + ": int";
  EXPECT_EQ(error_of((sixteen + ") { }").c_str()), "");
  EXPECT_EQ(error_of((sixteen + ", p16: int) { }").c_str()).rfind("too many params", 0), 0u);
  EXPECT_EQ(error_of("fn f(a: int, a: int) { }").rfind("already declared param", 0), 0u);
  // Parameters and the variables of the body's outer block share one scope, so a local can't reuse
  // a parameter's name.
  EXPECT_EQ(error_of("fn f(a: int) { var a; }").rfind("already declared var", 0), 0u);
}

TEST(Declaration, ModifiersOfFunctions) {
  // The modifiers are written in both orders, private native and native private, static native and
  // native static, to show that order doesn't matter.
  Compiled c(
      "private native fn p(): int;\n"
      "native private fn q();\n"
      "task t() { }\n"
      "private task u() { }\n"
      "type T { abstract fn a(); static native fn n(); native static fn m(); fn i() { } task k() { } }");
  ASSERT_TRUE(c.ok()) << c.error();
  const qv_program_function_t &p = c.function("p");
  EXPECT_EQ(p.is_private, 1);
  EXPECT_EQ(p.is_native, 1);
  // A native function has no body and so no first op; the abstract one below has entry 0 for the
  // same reason.
  EXPECT_EQ(p.entry, 0u);
  EXPECT_EQ(c.function("q").is_native, 1);
  const qv_program_function_t &t = c.function("t");
  EXPECT_EQ(t.is_task, 1);
  // A task at module level is static without the word being written.
  EXPECT_EQ(t.is_static, 1);
  EXPECT_EQ(c.function("u").is_private, 1);
  EXPECT_EQ(c.function("a").is_abstract, 1);
  EXPECT_EQ(c.function("a").entry, 0u);
  EXPECT_EQ(c.function("n").is_static, 1);
  EXPECT_EQ(c.function("n").is_native, 1);
  EXPECT_EQ(c.function("k").is_task, 1);
  EXPECT_EQ(c.program()->modules.table.data[c.module()].has_natives, 1);

  // These cover static outside a type, static or abstract on a task, abstract together with
  // native, a repeated name, a plain method without a body, a native function with one, a missing
  // brace and a missing name.
  for (const char *bad : {"static fn f() {}", "type T { static task t() {} }", "type T { abstract task t() {} }",
                          "type T { abstract native fn f(); }", "fn f() {} fn f() {}", "type T { fn f(); }",
                          "native fn f() {}", "fn f() {", "fn () {}"})
    EXPECT_EQ(error_of(bad).rfind("syntax error", 0), 0u) << bad;
}

TEST(Pragma, PermissionMasksAndModes) {
  Compiled c(
      "@permission(\"a\", \"b\") @write fn w() { }\n"
      "@write fn w2() { }\n"
      "fn r() { }\n"
      "@permission(\"b\") fn p() { }\n"
      "@copy_on_write @volatile fn v() { }\n"
      "@expose @quiet @reserved @json_direct_param @test fn flags() { }");
  ASSERT_TRUE(c.ok()) << c.error();
  uint32_t a = 0, b = 0;
  // The resolved value is a bit position, not a mask, so it has to be shifted before it is
  // compared. Using 1ull keeps positions above 30 valid.
  ASSERT_TRUE(qv_program__resolve_permission(c.program(), c.symbol("a"), &a));
  ASSERT_TRUE(qv_program__resolve_permission(c.program(), c.symbol("b"), &b));
  EXPECT_EQ(c.function("w").permissions, (1ull << a) | (1ull << b) | 8u);
  EXPECT_EQ(c.function("w").mode, 1u);
  EXPECT_EQ(c.function("w2").permissions, 8u);
  EXPECT_EQ(c.function("r").permissions, 4u);
  EXPECT_EQ(c.function("r").mode, 0u);
  EXPECT_EQ(c.function("p").permissions, 1ull << b);
  EXPECT_EQ(c.function("v").mode, 3u);
  const qv_program_function_t &f = c.function("flags");
  // Five flags of 1 add up to 5, so one missing flag fails the test.
  EXPECT_EQ(f.is_exposed + f.is_quiet + f.is_reserved + f.is_json_direct_param + f.is_test, 5);
}

TEST(Pragma, OtherPragmasAreReadAndLeaveNoOps) {
  // The arguments cover a string, an integer, a boolean, a character and a duration. The
  // parentheses may also be empty, as after iterable, or absent, as after deref.
  Compiled c("@json_attr(\"x\", 1, true, 'c', 2.5s) @iterable() @deref fn f() { }");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.listing(), "1 call_end 0\n");
  EXPECT_EQ(error_of("@json_attr(1 2) fn f() { }").rfind("syntax error", 0), 0u);
  EXPECT_EQ(error_of("@ fn f() { }").rfind("syntax error", 0), 0u);
}

TEST(Pragma, PermissionErrors) {
  EXPECT_EQ(error_of("@permission(\"a\") @permission(\"b\") fn f() { }"),
            "syntax error\n at project.qvl:1:29 (double definition of permission)\n");
  // The header form, ended by a semicolon, may not be repeated either.
  EXPECT_NE(error_of("@permission(\"a\"); @permission(\"b\"); fn f() { }").find("double definition of permission"),
            std::string::npos);
  EXPECT_EQ(error_of("@permission fn f() { }").rfind("syntax error", 0), 0u);
  EXPECT_EQ(error_of("@permission(\"a\" fn f() { }").rfind("syntax error", 0), 0u);
  // A header permission is registered without being attached to anything.
  Compiled h("@permission(\"h\"); fn f() { }");
  ASSERT_TRUE(h.ok()) << h.error();
  uint32_t id = 0;
  EXPECT_TRUE(qv_program__resolve_permission(h.program(), h.symbol("h"), &id));
  EXPECT_EQ(h.function("f").permissions, 4u);
}

TEST(Pragma, PermissionsBeyondTheMaskAreRefused) {
  std::string text = "@permission(";
  // Builds 65 different names, one more than 64 bits can hold, so the limit is reached however
  // many bits are already taken.
  for (int i = 0; i < 65; i++) text += (i ? ", \"p" : "\"p") + std::to_string(i) + "\"";
  text += ") fn f() { }";
  const std::string e = error_of(text.c_str());
  EXPECT_EQ(e.rfind("syntax error", 0), 0u);
  EXPECT_NE(e.find("(too many permissions)"), std::string::npos);
}

TEST(Pragma, TestPragmaRules) {
  // A native test function is accepted at module level; inside a type the same declaration is
  // refused.
  Compiled ok("@test native fn t();");
  EXPECT_TRUE(ok.ok()) << ok.error();
  // Column 23 is the "fn" after "native", the point where the combination is known.
  EXPECT_EQ(error_of("type T { @test native fn t(); }"),
            "syntax error\n at project.qvl:1:23 (test pragma cannot be used on native fn)\n");
  // Column 20 is the opening brace, so the check is made once the parameter list has been read.
  EXPECT_EQ(error_of("@test fn t(a: int) { }"), "syntax error\n at project.qvl:1:20 (test fn can't have parameters)\n");
}

TEST(Pragma, LibrariesOnlyInTheProjectHeader) {
  Compiled c("@library(\"algebra\");\n@library(\"x\", \"1.2\");\n@include(\"src\");\nfn f() { }");
  ASSERT_TRUE(c.ok()) << c.error();
  const auto &libs = c.ctx()->libraries;
  // Includes go into the same list as libraries, in the order they are written.
  ASSERT_EQ(libs.count, 3u);
  EXPECT_EQ(c.name(libs.data[0].name), "algebra");
  // Zero means that no version was given; otherwise the field holds the symbol of the version
  // text.
  EXPECT_EQ(libs.data[0].version, 0u);
  EXPECT_EQ(c.name(libs.data[1].version), "1.2");
  EXPECT_EQ(libs.data[1].pos_line, 2u);
  EXPECT_EQ(libs.data[1].column, 20u);  // the closing parenthesis (columns count from the newline)
  EXPECT_EQ(c.name(libs.data[2].name), "src");
  // An include has no version, so this field carries a marker that tells it from a library.
  EXPECT_EQ(libs.data[2].version, QV_LIBRARY_INCLUDE);

  Compiled lib("@library(\"x\"); fn f() { }", false);
  EXPECT_EQ(lib.error().rfind("syntax error", 0), 0u);
  EXPECT_EQ(error_of("fn f() { } @library(\"x\"); ").rfind("syntax error", 0), 0u);
}

TEST(Declaration, Enums) {
  Compiled c("enum E { a; b(2); c(\"s\"); d('x'); } private enum P { x; }");
  ASSERT_TRUE(c.ok()) << c.error();
  const qv_program_type_t *e = c.type("E");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->is_enum, 1);
  // An enum is a type marked abstract, although the word is not written.
  EXPECT_EQ(e->is_abstract, 1);
  EXPECT_EQ(e->is_private, 0);
  ASSERT_EQ(e->statics.table.size, 4u);
  // A value without parentheses has a null constant; its name and position are what identify it.
  EXPECT_EQ(e->statics.table.data[0].tag, (uint32_t)QV_NULL);
  EXPECT_EQ(e->statics.table.data[1].tag, (uint32_t)QV_INT);
  EXPECT_EQ(e->statics.table.data[1].value, 2u);
  EXPECT_EQ(e->statics.table.data[2].tag, (uint32_t)QV_OBJECT);
  EXPECT_EQ(c.name((uint32_t)e->statics.table.data[2].value), "s");
  EXPECT_EQ(e->statics.table.data[3].value, (uint64_t)'x');
  // Starts from a value that isn't a position in this enum, so the check below proves that the
  // lookup wrote the index.
  uint32_t index = 99;
  ASSERT_TRUE(qv_program__resolve_static_field(e, c.symbol("b"), &index));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(c.type("P")->is_private, 1);
  // A repeated value gives the message for fields, because enum values are statics. The cases
  // after it need the semicolon after the last value, a literal in the parentheses, and a type
  // name that isn't taken.
  EXPECT_EQ(error_of("enum E { a; a; }").rfind("field already declared", 0), 0u);
  EXPECT_EQ(error_of("enum E { a }").rfind("syntax error", 0), 0u);
  EXPECT_EQ(error_of("enum E { a(x); }").rfind("syntax error", 0), 0u);
  EXPECT_EQ(error_of("enum E { } enum E { }").rfind("syntax error", 0), 0u);
}

TEST(Declaration, FieldErrors) {
  EXPECT_EQ(error_of("type T { x: int; x: float; }").rfind("field already declared", 0), 0u);
  EXPECT_EQ(error_of("type T { static x: int; static x: int; }").rfind("field already declared", 0), 0u);
  // An initializer is allowed on statics but not on instance fields, and a type takes one or two
  // generic parameters, so both an empty list and a list of three are refused.
  for (const char *bad : {"type T { x: int }", "type T { x; }", "type T { x: ; }", "type T { static x: int = ; }",
                          "type T { x: int = 1; }", "type T { ", "type { }", "type T<> { }", "type T<A, B, C> { }",
                          "type T extends { }", "type T { } type T { }"})
    EXPECT_EQ(error_of(bad).rfind("syntax error", 0), 0u) << bad;
}

TEST(Declaration, ModuleVariables) {
  Compiled c("var v: int?;\n  private var w: Map<String, int>;");
  ASSERT_TRUE(c.ok()) << c.error();
  const auto &vars = c.program()->modules.table.data[c.module()].vars;
  ASSERT_EQ(vars.size, 2u);
  EXPECT_EQ(c.name(vars.data[0].name), "v");
  EXPECT_EQ(c.name(vars.data[0].type), "int");
  // Compares the whole flag word, so it also proves that v is not private. The check of w likewise
  // proves that it is not nullable.
  EXPECT_EQ(vars.data[0].flags, QV_MOD_VAR_NULLABLE);
  EXPECT_EQ(vars.data[0].name_pos.column, 5u);  // 1-based, as on every line
  EXPECT_EQ(vars.data[0].type_pos.column, 8u);
  EXPECT_EQ(vars.data[1].flags, QV_MOD_VAR_PRIVATE);
  EXPECT_EQ(vars.data[1].name_pos.line, 2u);
  EXPECT_EQ(c.name(vars.data[1].type), "Map");
  // For fields and parameters the same type would add entries here. For module variables, just the
  // base name Map is kept.
  EXPECT_EQ(c.program()->s_types.size, 0u);  // type arguments are read, not recorded
  for (const char *bad : {"var v int;", "var v: int", "var : int;"})
    EXPECT_EQ(error_of(bad).rfind("syntax error", 0), 0u) << bad;
}

TEST(Declaration, UseMappings) {
  // The semicolon may be left out after a mapping with "::", as between g and the next use, but
  // not after a plain module name. Stray semicolons are skipped.
  Compiled c("use m; use n without a, b; use o::f as g use p::T; ;;");
  ASSERT_TRUE(c.ok()) << c.error();
  const auto &maps = c.program()->modules.table.data[c.module()].mappings;
  ASSERT_EQ(maps.size, 4u);
  EXPECT_EQ(c.name(maps.data[0].module_name), "m");
  // A zero element means that the mapping is for the module as a whole.
  EXPECT_EQ(maps.data[0].element, 0u);
  EXPECT_EQ(c.name(maps.data[1].excluded[0]), "a");
  EXPECT_EQ(c.name(maps.data[1].excluded[1]), "b");
  // The excluded names are followed by a zero.
  EXPECT_EQ(maps.data[1].excluded[2], 0u);
  EXPECT_EQ(c.name(maps.data[2].element), "f");
  EXPECT_EQ(c.name(maps.data[2].alias), "g");
  EXPECT_EQ(c.name(maps.data[3].element), "T");
  EXPECT_EQ(maps.data[3].alias, 0u);
  // The column is that of the word "use", not of the module name.
  EXPECT_EQ(maps.data[1].column, 8u);
  // Eight excluded names fit; the ninth in the next case is refused with its own message rather
  // than a syntax error.
  EXPECT_EQ(error_of("use m without a, b, c, d, e, f, g, h;"), "");
  EXPECT_EQ(error_of("use m without a, b, c, d, e, f, g, h, i;").rfind("too many without params", 0), 0u);
  for (const char *bad : {"use;", "use m", "use m::;", "use m without;", "use m::f as;"})
    EXPECT_EQ(error_of(bad).rfind("syntax error", 0), 0u) << bad;
}

}  // namespace
