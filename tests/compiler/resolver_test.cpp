// The resolver: scopes and imports, inheritance and layouts, module
// variables, generics and every reference kind with its error and position.
#include <gtest/gtest.h>

#include "qv/memory.h"
#include "tests/compiler/build_fixture.h"

namespace {

using build_test::Resolved;
using Modules = std::vector<std::pair<std::string, std::string>>;

// Builds small programs from source text and compares what the resolver leaves behind: the printed
// error, or the types, fields, functions and ops of the finished program. Table tests pass rows of
// this struct to check_errors, which builds the modules of a row in a Resolved of their own. The
// other tests build a Resolved directly, stop at an ASSERT if it is not ok, and then look up ids
// by qualified name and read the program's tables through them. Ids are compared with other ids of
// the same build, so the tests do not depend on their values.
struct ErrorCase {
  // Printed when the comparison fails. The rows of a table share one EXPECT, so this text is what
  // tells them apart.
  const char *what;
  // Pairs of module name and source text. The name reappears in expected positions, as in
  // m.qvl:1:4 for module m. A module may be listed before one it uses: one row puts m, with "use
  // n;", ahead of n.
  Modules modules;
  const char *error;  // the printed error, "" for none
};

// Builds and compares the rows one by one. It uses EXPECT, so a failing row does not keep the
// later ones from running. The whole text has to match, including line, column and the detail in
// parentheses, so rewording a message means editing its rows here.
void check_errors(const std::vector<ErrorCase> &cases) {
  for (const ErrorCase &c : cases) {
    // Built inside the loop, so the modules and the error of one row are gone before the next row
    // starts.
    Resolved r(c.modules);
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Covers both forms of import, "use m::f;" for one element and "use m;" for a module, against
// names declared in the project, names of core and names already imported. In a clash between two
// imports, the later use carries the position and the earlier declaration is named as the other
// side: with "use a;" and "use b;" it is b::f that clashes with a::f, at 2:1.
TEST(ResolverImports, ErrorsAndPositions) {
  // Lines and columns count from 1, and a declared function or variable is placed at its name: f
  // in "fn f() { }" is 1:4 and v in "var v: int;" is 1:5. An import error points at the word use.
  // The heading depends on the form of import: a variable clash prints "conflicting type name" for
  // "use m::v;" but "import conflict function" for "use m;". The println rows also fix its place
  // in the core source at 9:11, so moving that declaration changes them.
  check_errors({
      {"unknown module", {{"project", "use nowhere;"}}, "unresolved module\n at project.qvl:1:1 (module name: nowhere)"},
      {"unknown element", {{"m", "fn a() { }"}, {"project", "\nuse m::b;"}}, "unresolved import\n at project.qvl:2:1 (import name: m::b)"},
      {"element type clash", {{"m", "type T { }"}, {"project", "type T { }\nuse m::T;"}},
       "conflicting type name\n at project.qvl:2:1 (T: type m::T clashes with type project::T)"},
      {"element function clash", {{"m", "fn f() { }"}, {"project", "fn f() { }\nuse m::f;"}},
       "import conflict function\n at project.qvl:2:1 (f: function m::f declared at m.qvl:1:4 clashes with function "
       "project::f declared at project.qvl:1:4)"},
      {"element function clash under an alias", {{"m", "\n  fn f() { }"}, {"project", "fn g() { }\nuse m::f as g;"}},
       "import conflict function\n at project.qvl:2:1 (g: function m::f declared at m.qvl:2:6 clashes with function "
       "project::g declared at project.qvl:1:4)"},
      {"element variable clash", {{"m", "var v: int;"}, {"project", "var v: int;\nuse m::v;"}},
       "conflicting type name\n at project.qvl:2:1 (v: variable m::v declared at m.qvl:1:5 clashes with variable "
       "project::v declared at project.qvl:1:5)"},
      {"module type clash", {{"m", "type T { }"}, {"project", "type T { }\nuse m;"}},
       "conflicting type name\n at project.qvl:2:1 (T: type m::T clashes with type project::T)"},
      {"module function clash", {{"m", "fn f() { }"}, {"project", "fn f() { }\nuse m;"}},
       "import conflict function\n at project.qvl:2:1 (f: function m::f declared at m.qvl:1:4 clashes with function "
       "project::f declared at project.qvl:1:4)"},
      {"two imported modules", {{"a", "fn f() { }"}, {"b", "\nfn f() { }"}, {"project", "use a;\nuse b;"}},
       "import conflict function\n at project.qvl:2:1 (f: function b::f declared at b.qvl:2:4 clashes with function "
       "a::f declared at a.qvl:1:4)"},
      {"module variable clash", {{"m", "var v: int;"}, {"project", "var v: int;\nuse m;"}},
       "import conflict function\n at project.qvl:2:1 (v: variable m::v declared at m.qvl:1:5 clashes with variable "
       "project::v declared at project.qvl:1:5)"},
      {"a module imported twice", {{"m", "type T { }"}, {"project", "use m;\nuse m;"}},
       "conflicting type name\n at project.qvl:2:1 (T: type m::T is imported twice: keep one use of it)"},
      {"a function imported by the module and by its name", {{"m", "fn f() { }"}, {"project", "use m;\nuse m::f;"}},
       "import conflict function\n at project.qvl:2:1 (f: function m::f declared at m.qvl:1:4 is imported twice: keep "
       "one use of it)"},
      {"a variable imported twice by its name", {{"m", "fn f() { }\nvar v: int;"}, {"project", "use m::v;\nuse m::v;"}},
       "conflicting type name\n at project.qvl:2:1 (v: variable m::v declared at m.qvl:2:5 is imported twice: keep one "
       "use of it)"},
      {"a name of core taken by the project", {{"project", "type String { }"}},
       "conflicting type name\n at project.qvl:1:0 (String: type core::String clashes with type project::String)"},
      {"a function of core taken by the project", {{"project", "fn println() { }"}},
       "import conflict function\n at project.qvl:1:4 (println: function core::println declared at core.qvl:9:11 "
       "clashes with function project::println declared at project.qvl:1:4)"},
      {"a function of core taken further down", {{"project", "fn main() { }\n\n  fn println() { }"}},
       "import conflict function\n at project.qvl:3:6 (println: function core::println declared at core.qvl:9:11 "
       "clashes with function project::println declared at project.qvl:3:6)"},
      {"alias avoids the clash", {{"m", "fn f() { }"}, {"project", "fn f() { }\nuse m::f as g;\nfn h() { g(); }"}},
       ""},
      {"private names stay out of a module import",
       {{"m", "private fn p() { }"}, {"project", "use m;\nfn h() { p(); }"}},
       "unresolved function\n at project.qvl:2:12 (function name: p)"},
      {"an element import takes a private name", {{"m", "private fn p() { }"}, {"project", "use m::p;\nfn h() { p(); }"}},
       ""},
      {"without keeps the rest", {{"m", "fn a() { }\nfn b() { }\nfn c() { }"}, {"project", "use m without a, b;\nfn h() { c(); }"}},
       ""},
      {"without leaves the excluded out",
       {{"m", "fn a() { }\nfn b() { }\nfn c() { }"}, {"project", "use m without a, b;\nfn h() { c(); b(); }"}},
       "unresolved function\n at project.qvl:2:17 (function name: b)"},
      {"private type stays out", {{"m", "private type T { }"}, {"project", "use m;\nfn h() { T { }; }"}},
       "unresolved type\n at project.qvl:2:13 (type name: T)"},
      {"private variable stays out", {{"m", "private var v: int;"}, {"project", "use m;\nfn h() { return v; }"}},
       "unresolved var\n at project.qvl:2:18 (var name: v)"},
  });
}

// Types, functions and variables may share a name within a module, and one element import brings
// in all three. The body of h uses x in each role: "x { }" needs the type, "x()" the function and
// "return x" the variable.
TEST(ResolverImports, ElementImportTakesTypeFunctionAndVariable) {
  // Module m declares x three times without an error, because the three declarations are of
  // different kinds.
  Resolved r(Modules{{"m", "type x { }\nfn x() { }\nvar x: int;"},
              {"project", "use m::x;\nfn h() { x { }; x(); return x; }"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string listing = r.listing();
  EXPECT_NE(listing.find("push_obj @x"), std::string::npos) << listing;
  EXPECT_NE(listing.find("load_const(fn_ref) x"), std::string::npos) << listing;
  // The variable is listed under the module that declares it, m, although project reaches it by
  // its bare name.
  EXPECT_NE(listing.find("load_mvar @m.x"), std::string::npos) << listing;
}

// Both modules have a function f, so a match on the name alone could not tell which one g() calls.
// The test therefore reads the function ids out of the ops of h.
TEST(ResolverImports, AliasNamesTheImportedFunction) {
  Resolved r(Modules{{"m", "fn f() { }"}, {"project", "fn f() { }\nuse m::f as g;\nfn h() { g(); f(); }"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const uint32_t h = r.function("project::h");
  const qv_program_op_t *ops = r.program()->ops.words;
  // The entry is an index into the program's shared array of op words, so the offsets below count
  // words and not instructions.
  const uint32_t entry = r.program()->functions.data[h].entry;
  // load_const, its word, call_fn, twice
  ASSERT_EQ(ops[entry].opcode, QV_OP_LOAD_CONST);
  // A load_const takes two words, and the second is raw data. For a function reference it holds
  // the function's id in the place where an instruction has its opcode, which is why opcode is
  // compared with an id.
  EXPECT_EQ(ops[entry + 1].opcode, r.function("m::f"));
  // after the first call's call_fn and the pop of its result
  ASSERT_EQ(ops[entry + 4].opcode, QV_OP_LOAD_CONST);
  // The first call fills four words: load_const at 0, its data word at 1, call_fn at 2 and the pop
  // at 3. The second call starts at 4, so its function id is at 5. The plain name f still means
  // the project's own function, since the alias took the imported one out of its way.
  EXPECT_EQ(ops[entry + 5].opcode, r.function("project::f"));
}

// The mappings of a module serve name lookup while references are resolved. After a successful
// build they must be gone from the modules, and no reference may still be waiting.
TEST(ResolverImports, MappingsAreReleased) {
  Resolved r(Modules{{"m", "fn f() { }"}, {"project", "use m;"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Starts at 1 because index 0 is not one of the named modules; it is the module value that the
  // root type carries.
  for (uint32_t m = 1; m < r.program()->modules.table.size; m++) {
    EXPECT_EQ(r.program()->modules.table.data[m].mappings.size, 0u);
    // The size alone would also be 0 for an array that was emptied but kept its block, so the
    // pointer is checked as well.
    EXPECT_EQ(r.program()->modules.table.data[m].mappings.data, nullptr);
  }
  EXPECT_EQ(r.ctx()->unresolved.count, 0u);
}

// An import that fails stops the resolver early, and this path has to clear the mappings too.
TEST(ResolverImports, MappingsAreReleasedAfterAnError) {
  Resolved r(Modules{{"project", "use nowhere;"}});
  // The same source is the first row of ErrorsAndPositions, where this failure is printed as
  // "unresolved module". The code is asserted first so that the check below is known to run after
  // that error.
  ASSERT_EQ(r.code(), 1017u);
  EXPECT_EQ(r.program()->modules.table.data[r.module("project")].mappings.size, 0u);
}

// The resolver gathers the module variables into the fields of a single root type, and the code of
// functions reaches them through load_mvar and store_mvar. The test follows five variables from
// their declarations to field order, tags, slot numbers, object size and ops.
TEST(ResolverModuleVars, RootTypeHoldsEveryVariable) {
  // The private variable p is not imported by project, yet it needs a field like the others.
  // Privacy limits who can name a variable and not whether it has storage.
  Resolved r(Modules{{"m", "var w: int;\nprivate var p: float?;"},
              {"project", "use m::w;\nvar x: any;\nvar y: any;\nvar z: int;\nfn f() { z = w; return x; }"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const qv_program_type_t *root = r.root();
  ASSERT_NE(root, nullptr);
  // Module 0 keeps the root type out of the modules that have a name, since it holds variables
  // from several of them.
  EXPECT_EQ(root->module, 0u);
  EXPECT_TRUE(root->is_abstract);
  EXPECT_TRUE(root->is_private);
  // The root has no create and no load function, but it does have a save function, so the three
  // hooks cannot be treated as one set.
  EXPECT_EQ(root->header.create, nullptr);
  EXPECT_EQ(root->header.load, nullptr);
  EXPECT_NE(root->header.save, nullptr);
  // Every module variable is nullable.
  EXPECT_EQ(r.fields(root), "m.w? m.p? project.x? project.y? project.z?");
  // Equal to the number of fields, although four of the five were declared without a question
  // mark. The variables m.w and project.z are plain int in the source and nullable here.
  EXPECT_EQ(root->nullable_count, 5u);
  EXPECT_EQ(root->any_count, 2u);
  const qv_program_field_t *f = root->fields.table.data;
  EXPECT_EQ(f[2].tag, (uint32_t)QV_ANY);
  EXPECT_EQ(f[3].tag, (uint32_t)QV_ANY);
  // The any_index counts any fields alone, so x at field 2 gets 0 and y at field 3 gets 1. The
  // null_index counts nullable fields, and as all five are nullable it equals the field's
  // position.
  EXPECT_EQ(f[2].any_index, 0u);
  EXPECT_EQ(f[3].any_index, 1u);
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(f[i].null_index, i);
  // Being nullable does not alter the declared type: w still has the id of int and p that of
  // float.
  EXPECT_EQ(f[0].type, r.type_id("core", "int"));
  EXPECT_EQ(f[1].type, r.type_id("core", "float"));
  EXPECT_EQ(f[2].type, r.type_id("core", "any"));
  // The sum is 59. The 5 * 8 goes with the five fields and the 2 with the two any fields counted
  // above, so adding a variable to the sources changes this line along with the counts.
  EXPECT_EQ(root->object_size, 16u + 5 * 8 + 2 + 1);

  const qv_program_module_t &mm = r.program()->modules.table.data[r.module("m")];
  // The link from a module's own variable to the shared object: vars is indexed by declaration
  // order in the module, and root_field gives the index in the root type. Both start at 0 here
  // because the variables of m come first.
  EXPECT_EQ(mm.vars.data[0].root_field, 0u);
  EXPECT_EQ(mm.vars.data[1].root_field, 1u);
  EXPECT_EQ(mm.vars.data[0].type, r.type_id("core", "int"));
  // The statement "z = w" reads m.w and writes project.z. An op names the declaring module and not
  // the one that contains the code, so an imported w is still m.w.
  EXPECT_NE(r.listing().find("store_mvar @project.z"), std::string::npos) << r.listing();
  EXPECT_NE(r.listing().find("load_mvar @m.w"), std::string::npos) << r.listing();
  EXPECT_NE(r.listing().find("load_mvar @project.x"), std::string::npos) << r.listing();
}

TEST(ResolverModuleVars, Errors) {
  check_errors({
      {"two variables of one name", {{"project", "var x: int;\nvar x: int;"}}, "already declared var\n at project.qvl:2:5 (var name: x)"},
      {"unknown variable", {{"project", "fn f() { return y; }"}}, "unresolved var\n at project.qvl:1:18 (var name: y)"},
      {"unknown variable type", {{"project", "var x: Nope;"}}, "unresolved type\n at project.qvl:1:8 (type name: Nope)"},
      {"enum variable", {{"project", "enum E { a; }\nvar e: E;"}}, ""},
  });
}

// The tag says what sort of value the field holds and the type says which enum it belongs to. Both
// are needed, as QV_ENUM is the same for every enum.
TEST(ResolverModuleVars, EnumVariableHasEnumTag) {
  Resolved r(Modules{{"project", "enum E { a; }\nvar e: E;"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.root()->fields.table.data[0].tag, (uint32_t)QV_ENUM);
  EXPECT_EQ(r.root()->fields.table.data[0].type, r.type_id("project", "E"));
}

// A type's layout is the fields of its farthest ancestor, then those of each nearer one, then its
// own. A field thus keeps its index in all descendants: b is field 1 in B, C and D.
TEST(ResolverInheritance, ThreeAncestorsLayOut) {
  Resolved r(Modules{{"project",
               "abstract type A { a: int; fn fa() { } }\n"
               "abstract type B extends A { b: int?; abstract fn g(); }\n"
               "abstract type C extends B { c: any; fn g() { } }\n"
               "type D extends C { d: int?; e: any; }\n"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const qv_program_type_t *a = r.type("project", "A");
  const qv_program_type_t *b = r.type("project", "B");
  const qv_program_type_t *c = r.type("project", "C");
  const qv_program_type_t *d = r.type("project", "D");
  EXPECT_EQ(r.fields(a), "a");
  EXPECT_EQ(r.fields(b), "a b?");
  EXPECT_EQ(r.fields(c), "a b? c");
  // The question mark is how the fixture prints a nullable field. The any fields c and e have
  // none, as any alone does not make a field nullable.
  EXPECT_EQ(r.fields(d), "a b? c d? e");
  // Ancestors run from the nearest to the farthest, the opposite of the field order. A type has at
  // most three, so the fourth slot stays 0 and ends the list even for D, which uses the other
  // three.
  EXPECT_EQ(d->ancestors[0], c->id);
  EXPECT_EQ(d->ancestors[1], b->id);
  EXPECT_EQ(d->ancestors[2], a->id);
  EXPECT_EQ(d->ancestors[3], 0u);
  EXPECT_EQ(d->parent, c->id);
  EXPECT_EQ(d->nullable_count, 2u);
  EXPECT_EQ(d->any_count, 2u);
  // Slot numbers run on through inherited and own fields. The nullable b and d, at fields 1 and 3,
  // get 0 and 1, and the any fields c and e, at 2 and 4, get 0 and 1 in their own count.
  EXPECT_EQ(d->fields.table.data[1].null_index, 0u);
  EXPECT_EQ(d->fields.table.data[3].null_index, 1u);
  EXPECT_EQ(d->fields.table.data[2].any_index, 0u);
  EXPECT_EQ(d->fields.table.data[4].any_index, 1u);
  uint32_t index = 0;
  // The index comes back through the pointer and the return value says whether the field exists,
  // so the ASSERT has to pass before index means anything.
  ASSERT_TRUE(qv_program__resolve_field(d, r.symbol("e"), &index));
  EXPECT_EQ(index, 4u);
  // fa of A, the abstract g of B, the g of C; the map finds C's g.
  ASSERT_EQ(d->functions.table.size, 3u);
  // The function table keeps ancestor order as the fields do, and the abstract g stays in it
  // beside the g that implements it. That makes three entries for two names, so code that walks
  // the table can meet a name twice.
  EXPECT_EQ(d->functions.table.data[0], r.function("project::A::fa"));
  EXPECT_EQ(d->functions.table.data[2], r.function("project::C::g"));
  // D declares neither function. Looking them up under D gives the same ids as under the declaring
  // type, which shows that inheriting a function shares it and makes no copy.
  EXPECT_EQ(r.function("project::D::g"), r.function("project::C::g"));
  EXPECT_EQ(r.function("project::D::fa"), r.function("project::A::fa"));
  // A type without a parent is left as it is.
  EXPECT_EQ(a->ancestors[0], 0u);
}

// The order of declaration must not change a layout. If D copied the finished fields of C and also
// those of B, b would turn up twice; each ancestor must add just the fields it declares itself,
// which gives "b c d".
TEST(ResolverInheritance, ChildLowerThanAncestorsTakesTheirOwnParts) {
  // Declared before its ancestors: they are laid out after it.
  Resolved r(Modules{{"project",
               "type D extends C { d: int; }\n"
               "abstract type C extends B { c: int; }\n"
               "abstract type B { b: int; fn fb() { } }\n"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.fields(r.type("project", "D")), "b c d");
  EXPECT_EQ(r.fields(r.type("project", "C")), "b c");
  // The function passes through C, which does not mention it, and is still found under D with the
  // id it has in B.
  EXPECT_EQ(r.function("project::D::fb"), r.function("project::B::fb"));
}

// Covers the limits on parents, the clashes with inherited members and the duty to write abstract
// functions. That duty falls on the first type not declared abstract: an abstract type may leave a
// function open, and a nearer parent may supply it.
TEST(ResolverInheritance, Errors) {
  // Errors about the parent itself are placed just past its name: in "abstract type A extends B {
  // }" column 27 is the opening brace. For the type below a cycle the place is that of E, where
  // the walk began, while the text names B, whose parent A was already met. A wrong parameter
  // count is placed at the function that was written, which may be in a parent of the type that is
  // not abstract, as in the row with 2:32. Static functions may be redeclared, while concrete
  // methods and fields may not.
  check_errors({
      {"four ancestors",
       {{"project",
         "abstract type Z { }\nabstract type A extends Z { }\nabstract type B extends A { }\n"
         "abstract type C extends B { }\ntype D extends C { }"}},
       "syntax error\n at project.qvl:5:18 (type D has more than three ancestors: a type extends at most three levels "
       "of parents)"},
      {"a cycle", {{"project", "abstract type A extends B { }\nabstract type B extends A { }"}},
       "syntax error\n at project.qvl:1:27 (type A extends itself through its parents)"},
      {"a type extending itself", {{"project", "abstract type A extends A { }"}},
       "syntax error\n at project.qvl:1:27 (type A extends itself through its parents)"},
      {"a type below a cycle of its parents",
       {{"project", "type E extends A { }\nabstract type A extends B { }\nabstract type B extends A { }"}},
       "syntax error\n at project.qvl:1:18 (type B extends itself through its parents)"},
      {"inherited field redeclared", {{"project", "abstract type A { x: int; }\ntype B extends A { x: int; }"}},
       "import conflict field\n at project.qvl:2:20 (x: field declared at project.qvl:2:20 clashes with inherited field "
       "declared at project.qvl:1:19)"},
      {"inherited concrete function redeclared",
       {{"project", "abstract type A { fn f() { } }\ntype B extends A { fn f() { } }"}},
       "import conflict function\n at project.qvl:2:23 (f: function declared at project.qvl:2:23 clashes with inherited "
       "function declared at project.qvl:1:22)"},
      {"abstract function implemented", {{"project", "abstract type A { abstract fn f(); }\ntype B extends A { fn f() { } }"}},
       ""},
      {"abstract function not written",
       {{"project", "abstract type A { abstract fn f(); fn g() { } }\ntype B extends A { fn h() { } }"}},
       "syntax error\n at project.qvl:2:18 (type B does not write the abstract function f of A: write it, or declare "
       "the type abstract)"},
      {"abstract function written by a nearer parent",
       {{"project", "abstract type A { abstract fn f(); }\nabstract type B extends A { fn f() { } }\n"
                    "type C extends B { }"}},
       ""},
      {"abstract function left to a grandchild",
       {{"project", "abstract type A { abstract fn f(); }\nabstract type B extends A { }\ntype C extends B { }"}},
       "syntax error\n at project.qvl:3:18 (type C does not write the abstract function f of A: write it, or declare "
       "the type abstract)"},
      {"abstract function written with another parameter count",
       {{"project", "abstract type A { abstract fn f(x: int): int; }\ntype B extends A {\n  fn f(): int { return 1; }\n}"}},
       "syntax error\n at project.qvl:3:6 (type B writes the function f with 0 parameters, but A declares it with 1: "
       "a call through A would pass 1 argument)"},
      {"abstract function written by a nearer parent with another parameter count",
       {{"project", "abstract type A { abstract fn f(); }\nabstract type B extends A { fn f(a: int, b: int) { } }\n"
                    "type C extends B { }"}},
       "syntax error\n at project.qvl:2:32 (type B writes the function f with 2 parameters, but A declares it with 0: "
       "a call through A would pass 0 arguments)"},
      {"abstract function written as a static function with its parameters",
       {{"project", "abstract type A { abstract fn f(k: float): float; }\n"
                    "type B extends A { static fn f(k: float): float { return k; } }"}},
       ""},
      {"abstract function in a type that is not abstract", {{"project", "type A { x: int; abstract fn f(); }"}},
       "syntax error\n at project.qvl:1:30 (type A is not abstract and cannot declare the abstract function f: "
       "declare the type abstract or give the function a body)"},
      {"static function redeclared", {{"project", "abstract type A { static fn s() { } }\ntype B extends A { static fn s() { } }"}},
       ""},
      {"native parent", {{"project", "type X extends String { }"}},
       "syntax error\n at project.qvl:1:23 (native type cannot be inherited)"},
      {"parent not abstract", {{"project", "type A { }\ntype B extends A { }"}},
       "syntax error\n at project.qvl:2:18 (only abstract type can be inherited)"},
      {"unknown parent", {{"project", "type B extends Q { }"}}, "unresolved type\n at project.qvl:1:18 (type name: Q)"},
  });
}

// Completes the row "static function redeclared", which shows that this is accepted, by showing
// which function each name then means.
TEST(ResolverInheritance, RedeclaredStaticIsTheChildsOwn) {
  Resolved r(Modules{{"project",
               "abstract type A { static fn s() { } }\ntype B extends A { static fn s() { } }\n"
               "fn f() { B::s(); A::s(); }"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // B::s and A::s are two functions with ids of their own. The child's does not replace the
  // parent's, and A::s stays callable.
  EXPECT_NE(r.function("project::B::s"), r.function("project::A::s"));
  const qv_program_type_t *b = r.type("project", "B");
  // The inherited s and B's own s both stay in the table, as an abstract function and its
  // implementation do in ThreeAncestorsLayOut.
  EXPECT_EQ(b->functions.table.size, 2u);
}

// A generic parameter has no type of its own at run time, so T is stored as any. The name is kept
// aside in an s_types entry, and the test checks both halves for fields, parameters and a result.
TEST(ResolverGenerics, ParametersOfTheEnclosingType) {
  Resolved r(Modules{{"project",
               "type Box<T> { v: T; w: T?; n: int;\n"
               "  fn get(): T { return this.v; }\n"
               "  fn put(x: T, y: int) { }\n"
               "  fn arr(a: Array<T>) { } }\n"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const qv_program_t *p = r.program();
  const qv_program_type_t *box = r.type("project", "Box");
  const uint32_t any = r.type_id("core", "any");
  const qv_program_field_t *v = &box->fields.table.data[0];
  const qv_program_field_t *w = &box->fields.table.data[1];
  EXPECT_EQ(v->type, any);
  EXPECT_EQ(v->tag, (uint32_t)QV_ANY);
  // A field of type T is not nullable unless it is written T?, although its storage is any. The
  // next field, w, is the written case.
  EXPECT_EQ(v->nullable, 0);
  EXPECT_EQ(w->tag, (uint32_t)QV_ANY);
  EXPECT_EQ(w->nullable, 1);
  // Each any field needs a slot of its own. Here v and w take the two that any_count reports, and
  // n, an int, takes none.
  EXPECT_NE(v->any_index, w->any_index);
  EXPECT_EQ(box->any_count, 2u);
  // Index 0 stands for no entry, so it must be ruled out before the value is used to index
  // s_types.
  ASSERT_NE(v->s_type, 0u);
  // For a bare parameter the base is the symbol T and not a type id. The flags are 0 as T carries
  // no arguments that would need describing.
  EXPECT_EQ(p->s_types.data[v->s_type].base, r.symbol("T"));
  EXPECT_EQ(p->s_types.data[v->s_type].flags, 0u);
  EXPECT_EQ(box->fields.table.data[2].type, r.type_id("core", "int"));

  const qv_program_function_t &get = p->functions.data[r.function("project::Box::get")];
  EXPECT_EQ(get.ret_type, any);
  const qv_program_function_t &put = p->functions.data[r.function("project::Box::put")];
  EXPECT_EQ(put.param_types[0], any);
  // A parameter declared as plain T is marked nullable, unlike the field v above, while the int
  // parameter beside it is not. Fields and parameters follow different rules here.
  EXPECT_EQ(put.param_nullable[0], 1);
  EXPECT_EQ(put.param_types[1], r.type_id("core", "int"));
  EXPECT_EQ(put.param_nullable[1], 0);
  const qv_program_function_t &arr = p->functions.data[r.function("project::Box::arr")];
  EXPECT_EQ(arr.param_types[0], r.type_id("core", "Array"));
  // The plain type of the parameter is Array alone. What stands between the angle brackets is
  // found through param_s_types, which holds an index into s_types.
  const qv_program_s_type_t &s = p->s_types.data[arr.param_s_types[0]];
  EXPECT_EQ(s.base, r.type_id("core", "Array"));
  EXPECT_EQ(s.arg1, r.symbol("T"));
  // The flags tell how to read arg1. With QV_S_TYPE_ARG1_GENERIC set it is the symbol of a
  // parameter, as on the line above, and must not be looked up as a type id.
  EXPECT_EQ(s.flags, QV_S_TYPE_KIND_TYPE | QV_S_TYPE_ARG1_GENERIC);
}

// A generic parameter named like a type of the module stands for the
// parameter in the fields, parameters and results of its type, as it does
// in the type's generic arguments.
TEST(ResolverGenerics, ParametersHideTypesOfTheSameName) {
  // Value is both a type of the module and the second parameter of Cache. The type Plain is
  // declared after Cache and uses the name once more, so one build shows both meanings and shows
  // that the parameter's ends with its type.
  Resolved r(Modules{{"project",
               "type Value { n: int; }\n"
               "type Cache<Key, Value> { last: Value?; m: Map<Key, Value>;\n"
               "  fn put(v: Value) { }\n"
               "  fn get(): Value { return this.last; } }\n"
               "type Plain { v: Value; }\n"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const qv_program_t *p = r.program();
  const uint32_t any = r.type_id("core", "any");
  const qv_program_type_t *cache = r.type("project", "Cache");
  // Had the name resolved to the module's type, this would be the id of project::Value, and the
  // field could hold nothing but those objects.
  EXPECT_EQ(cache->fields.table.data[0].type, any);
  EXPECT_EQ(cache->fields.table.data[0].tag, (uint32_t)QV_ANY);
  EXPECT_EQ(p->functions.data[r.function("project::Cache::put")].param_types[0], any);
  EXPECT_EQ(p->functions.data[r.function("project::Cache::get")].ret_type, any);
  // Outside the generic type the name is the type's.
  EXPECT_EQ(r.type("project", "Plain")->fields.table.data[0].type, r.type_id("project", "Value"));
}

// Leaving arguments out is allowed, so Map<String> passes, while more arguments than parameters is
// an error, and so is giving one to String, which has none. A parameter name has no meaning
// outside its own type: T of Box is unknown to the function f declared next to it.
TEST(ResolverGenerics, SpecialisationsAreChecked) {
  // An error inside a specialisation is placed after the closing bracket and not at the bad name.
  // In "fn f(a: Array<Nope>) { }" Nope begins at column 15, but the error is at 20, right after
  // the bracket. The type of a module variable is placed at its first letter instead, as in the
  // 1:8 of the ResolverModuleVars errors.
  check_errors({
      {"one argument for two parameters", {{"project", "fn f(m: Map<String>) { }"}}, ""},
      {"two arguments", {{"project", "fn f(m: Map<String, Array<int>?>) { }"}}, ""},
      {"not generic", {{"project", "fn f(s: String<int>) { }"}},
       "unresolved type\n at project.qvl:1:20 (invalid generic type specialization)"},
      {"too many arguments", {{"project", "fn f(a: Array<int, int>) { }"}},
       "unresolved type\n at project.qvl:1:24 (invalid generic type specialization)"},
      {"unknown argument", {{"project", "fn f(a: Array<Nope>) { }"}}, "unresolved type\n at project.qvl:1:20 (type name: Nope)"},
      {"unknown base", {{"project", "fn f(a: Nope<int>) { }"}}, "unresolved type\n at project.qvl:1:18 (type name: Nope)"},
      {"parameter name outside its type", {{"project", "type Box<T> { }\nfn f(a: Array<T>) { }"}},
       "unresolved type\n at project.qvl:2:17 (type name: T)"},
      {"unknown parameter type", {{"project", "fn f(a: Nope) { }"}}, "unresolved type\n at project.qvl:1:13 (type name: Nope)"},
      {"unknown result type", {{"project", "fn f(): Nope { }"}}, "unresolved type\n at project.qvl:1:14 (type name: Nope)"},
      {"unknown field type", {{"project", "type T { x: Nope; }"}}, "unresolved type\n at project.qvl:1:18 (type name: Nope)"},
  });
}

// Each level of a nested type has its own s_types entry, and the outer one refers to the inner one
// by index. Here Map<String, Array<int>?> gives an entry for Map and one for Array.
TEST(ResolverGenerics, NestedSpecialisationResolvesEveryLevel) {
  Resolved r(Modules{{"project", "fn f(m: Map<String, Array<int>?>) { }"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const qv_program_t *p = r.program();
  const qv_program_function_t &f = p->functions.data[r.function("project::f")];
  const qv_program_s_type_t &outer = p->s_types.data[f.param_s_types[0]];
  EXPECT_EQ(outer.base, r.type_id("core", "Map"));
  EXPECT_EQ(outer.arg1, r.type_id("core", "String"));
  // The kind of the first argument sits in the low bits and that of the second is shifted left by
  // 4. String is a plain type, Array<int> is another entry, and the question mark after it sets
  // the nullable flag of the second argument.
  EXPECT_EQ(outer.flags, QV_S_TYPE_KIND_TYPE | (QV_S_TYPE_KIND_S_TYPE << 4) | QV_S_TYPE_ARG2_NULLABLE);
  // As the kind of the second argument is QV_S_TYPE_KIND_S_TYPE, arg2 is an index into s_types.
  // Comparing it with a type id would be meaningless.
  const qv_program_s_type_t &inner = p->s_types.data[outer.arg2];
  EXPECT_EQ(inner.base, r.type_id("core", "Array"));
  EXPECT_EQ(inner.arg1, r.type_id("core", "int"));
}

// Walks through calls, qualified names, type tests and object literals. In a name such as
// String::pad a type is looked for before a module, so a module that shares its name with a
// visible type cannot be reached by qualification; importing the function by name still works, as
// one row shows.
TEST(ResolverReferences, ErrorsByKind) {
  // A call is placed just after its opening parenthesis: in "fn f() { nope(); }" that is column
  // 15. The number of arguments is checked where the name leads to a known function, native ones
  // included, but not for a function held by a local. An abstract type can be tested with "is" but
  // not built. A literal may leave out nullable fields alone: with x: int and y: int?, "P { x: 1
  // }" passes and "P { y: 1 }" fails on x, and inherited fields count as well.
  check_errors({
      {"static call", {{"project", "type T { static fn s() { } }\nfn f() { T::s(); }"}}, ""},
      {"static call of a method", {{"project", "type T { fn m() { } }\nfn f() { T::m(); }"}},
       "static call to none statically defined function\n at project.qvl:2:15 (static function name: T::m)"},
      {"static call of an abstract static function",
       {{"project", "abstract type S { static abstract fn make(): int; }\nfn f() { S::make(); }"}},
       "unresolved function\n at project.qvl:2:18 (static function name: S::make; it is abstract and has no body: call "
       "it through a type that writes it)"},
      {"static call of the function that writes it",
       {{"project", "abstract type S { static abstract fn make(): int; }\n"
                    "type C extends S { static fn make(): int { return 1; } }\nfn f() { C::make(); }"}},
       ""},
      {"static call of nothing", {{"project", "type T { }\nfn f() { T::zz(); }"}},
       "unresolved function\n at project.qvl:2:16 (static function name: T::zz)"},
      {"static call on no type", {{"project", "fn f() { Q::s(); }"}},
       "unresolved function\n at project.qvl:1:15 (static function name: Q::s)"},
      {"qualified method", {{"project", "type K { fn m() { } }\nfn f() { K::m; }"}},
       "unresolved field\n at project.qvl:2:14 (static name: K::m; it is a method, called on an object of the "
       "type)"},
      {"qualified nothing", {{"project", "type K { }\nfn f() { K::q; }"}}, "unresolved field\n at project.qvl:2:14 (static name: K::q)"},
      {"qualified unknown name", {{"project", "fn f() { Q::x; }"}}, "unresolved type\n at project.qvl:1:14 (type name: Q)"},
      {"unknown function", {{"project", "fn f() { nope(); }"}},
       "unresolved function\n at project.qvl:1:15 (function name: nope)"},
      {"module-qualified call", {{"m", "fn g(a: int): int { return a; }"}, {"project", "fn f() { m::g(1); }"}}, ""},
      {"module-qualified call of what the module imports",
       {{"m", "use n;"}, {"n", "fn g() { }"}, {"project", "fn f() { m::g(); project::f(); }"}}, ""},
      {"module-qualified call of nothing", {{"m", "fn g() { }"}, {"project", "fn f() { m::h(); }"}},
       "unresolved function\n at project.qvl:1:15 (static function name: m::h)"},
      {"module-qualified value of nothing", {{"m", "fn g() { }"}, {"project", "fn f() { m::h; }"}},
       "unresolved function\n at project.qvl:1:14 (function name: m::h)"},
      {"module-qualified call where a type of core has the module's name",
       {{"String", "fn pad() { }"}, {"project", "fn f() { String::pad(); }"}},
       "unresolved function\n at project.qvl:1:22 (static function name: String::pad; here String names the type "
       "core::String, which comes before the module String: import the function (use String::pad;) and write its "
       "name alone, or give the module's file another name)"},
      {"module-qualified value where a type of the project has the module's name",
       {{"shapes", "fn unit() { }"}, {"project", "type shapes { }\nfn f() { var u = shapes::unit; }"}},
       "unresolved field\n at project.qvl:2:30 (static name: shapes::unit; here shapes names the type "
       "project::shapes, which comes before the module shapes: import the function (use shapes::unit;) and write "
       "its name alone, or give the module's file another name)"},
      {"the same function imported by its name",
       {{"String", "fn pad() { }"}, {"project", "use String::pad;\nfn f() { pad(); }"}}, ""},
      {"too many arguments", {{"project", "fn g(a: int) { }\nfn f() { g(1, 2); }"}},
       "unresolved function\n at project.qvl:2:12 (function name: g; it takes 1 argument and the call passes 2)"},
      {"too few arguments to a module-qualified call",
       {{"m", "fn g(a: int, b: int) { }"}, {"project", "fn f() {\n  m::g(1);\n}"}},
       "unresolved function\n at project.qvl:2:8 (static function name: m::g; it takes 2 arguments and the call "
       "passes 1)"},
      {"arguments to a static function without parameters", {{"project", "type T { static fn s() { } }\nfn f() { T::s(3); }"}},
       "unresolved function\n at project.qvl:2:15 (static function name: T::s; it takes 0 arguments and the call "
       "passes 1)"},
      {"a native function", {{"m", "native fn n(a: int): int;"}, {"project", "fn f() { m::n(); }"}},
       "unresolved function\n at project.qvl:1:15 (static function name: m::n; it takes 1 argument and the call "
       "passes 0)"},
      {"a native module function", {{"project", "fn f() { println(1, 2); }"}},
       "unresolved function\n at project.qvl:1:18 (function name: println; it takes 1 argument and the call passes "
       "2)"},
      {"a function held by a local is not checked", {{"project", "fn f(g: int) { g(1, 2, 3); }"}}, ""},
      {"abstract type built", {{"project", "abstract type A { }\nfn f() { A { }; }"}},
       "type is abstract and can not be instantiated\n at project.qvl:2:13 (type name: A)"},
      {"enum built", {{"project", "enum E { a; }\nfn f() { E { }; }"}},
       "type is abstract and can not be instantiated\n at project.qvl:2:13 (type name: E; it is an enum, whose values "
       "are written with '::' after its name)"},
      {"abstract type tested", {{"project", "abstract type A { }\nfn f() { 1 is A; }"}}, ""},
      {"unknown type tested", {{"project", "fn f() { 1 is Nope; }"}}, "unresolved type\n at project.qvl:1:19 (type name: Nope)"},
      {"unknown type built", {{"project", "fn f() { Nope { }; }"}}, "unresolved type\n at project.qvl:1:16 (type name: Nope)"},
      {"unknown literal field", {{"project", "type P { x: int?; }\nfn f() { P { y: 1 }; }"}},
       "unresolved field\n at project.qvl:2:19 (field name: y in type: P)"},
      {"missing field", {{"project", "type P { x: int; y: int?; }\nfn f() { P { y: 1 }; }"}},
       "nullable field must be defined\n at project.qvl:2:20 (field: x in type: P)"},
      {"nullable field left out", {{"project", "type P { x: int; y: int?; }\nfn f() { P { x: 1 }; }"}}, ""},
      {"inherited field missing",
       {{"project", "abstract type A { x: int; }\ntype B extends A { y: int; }\nfn f() { B { y: 1 }; }"}},
       "nullable field must be defined\n at project.qvl:3:20 (field: x in type: B)"},
      {"primitive built", {{"project", "fn f() { int { }; }"}},
       "syntax error\n at project.qvl:1:17 (primitive object should initialized using literals or static new "
       "functions)"},
      {"anonymous literal", {{"project", "fn g() { }\nfn f() { {a: 1, b: g()}; { }; }"}}, ""},
  });
}

// A name such as E::b is not known to be an enum value, a static constant or a function until the
// resolver runs, so its op is completed afterwards. The body of f has one expression for each of
// these outcomes.
TEST(ResolverReferences, QualifiedValuesArePatched) {
  Resolved r(Modules{{"project",
               "enum E { a; b(2); }\n"
               "type K { static s: String = \"hey\"; static n: int = 7; static fn sf() { } }\n"
               "fn f() { E::b; K::s; K::n; K::sf; }"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string listing = r.listing();
  // The searched texts end with a line break so that the whole operand has to match; without it
  // "load_const(i64) 7" would also be found in a line ending in 70.
  EXPECT_NE(listing.find("load_const(enum) E::b\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("load_str \"hey\"\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("load_const(i64) 7\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("load_const(fn_ref) K::sf\n"), std::string::npos) << listing;
  // The String constant's second word became an op of its own.
  const uint32_t f = r.function("project::f");
  const qv_program_op_t *ops = r.program()->ops.words;
  const uint32_t entry = r.program()->functions.data[f].entry;
  EXPECT_EQ(ops[entry].opcode, QV_OP_LOAD_CONST);
  EXPECT_EQ(ops[entry].arg, (uint32_t)QV_ENUM);
  // The data word of an enum constant holds two values: the enum's type id in opcode and the
  // value's position in arg. For b that position is 1, as it is declared second; the 2 in b(2) is
  // not what is stored here.
  EXPECT_EQ(ops[entry + 1].opcode, r.type_id("project", "E"));
  EXPECT_EQ(ops[entry + 1].arg, 1u);
  // The first expression takes words 0 to 2, so K::s starts at 3. A load_str carries its symbol in
  // arg and needs a single word.
  EXPECT_EQ(ops[entry + 3].opcode, QV_OP_LOAD_STR);
  EXPECT_EQ(ops[entry + 3].arg, r.symbol("hey"));
  // The place was laid out for two words. Filling the second with a no-op leaves the words after
  // it where they were.
  EXPECT_EQ(ops[entry + 4].opcode, QV_OP_NOOP);
}

// Module m declares nothing and only imports g from n. Writing m::g in project still works,
// because the lookup uses the names visible in m and not just those it declares.
TEST(ResolverReferences, ModuleQualifiedFunctionSeesThatModulesImports) {
  Resolved r(Modules{{"n", "fn g() { }"}, {"m", "use n::g;"}, {"project", "fn f() { m::g; }"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r.listing().find("load_const(fn_ref) g\n"), std::string::npos) << r.listing();
  const uint32_t f = r.function("project::f");
  const qv_program_op_t *ops = r.program()->ops.words;
  // The listing prints the bare name g, which does not say where it came from. The id in the data
  // word settles that it is the function of n.
  EXPECT_EQ(ops[r.program()->functions.data[f].entry + 1].opcode, r.function("n::g"));
}

// Fields of a literal are stored in the order they are written, but under the index they have in
// the layout. B lays out the inherited x at 0 and its own y at 1, and the literal names y first so
// that the two orders differ.
TEST(ResolverReferences, ObjectLiteralFieldsGetTheirIndexes) {
  Resolved r(Modules{{"project", "abstract type A { x: int; }\ntype B extends A { y: int; }\nfn f() { B { y: 1, x: 2 }; }"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const uint32_t f = r.function("project::f");
  const qv_program_op_t *ops = r.program()->ops.words;
  const uint32_t e = r.program()->functions.data[f].entry;
  ASSERT_EQ(ops[e].opcode, QV_OP_PUSH_OBJ);
  EXPECT_EQ(ops[e].arg, r.type_id("project", "B"));
  // After push_obj at 0, the constant 1 takes words 1 and 2, and the store to y follows at 3 with
  // index 1. The constant 2 takes words 4 and 5, which puts the store to x at 6 with index 0.
  ASSERT_EQ(ops[e + 3].opcode, QV_OP_STORE_OFIELD);
  EXPECT_EQ(ops[e + 3].arg, 1u);
  ASSERT_EQ(ops[e + 6].opcode, QV_OP_STORE_OFIELD);
  EXPECT_EQ(ops[e + 6].arg, 0u);
}

// A literal without a type name gets a type made from its field names. Its fields have no declared
// type, so they must accept an int as well as the result of a call.
TEST(ResolverReferences, AnonymousLiteralFieldsHoldAnyValue) {
  Resolved r(Modules{{"project", "fn g() { }\nfn f() { {a: 1, b: g()}; }"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // The type is found by a symbol spelled from the field names, "<a,b>". An id of 0 means that
  // there is none, so it is ruled out before indexing types.
  const uint32_t id = qv_program__resolve_anonymous_type(r.program(), r.symbol("<a,b>"));
  ASSERT_NE(id, 0u);
  const qv_program_type_t *t = &r.program()->types.data[id];
  EXPECT_EQ(t->fields.table.data[0].tag, (uint32_t)QV_ANY);
  // A type id of 0 stands for no declared type. It goes with the any tag checked for the other
  // field above.
  EXPECT_EQ(t->fields.table.data[1].type, 0u);
  EXPECT_NE(r.listing().find("push_obj @<a,b>"), std::string::npos) << r.listing();
  EXPECT_NE(r.listing().find("load_const(fn_ref) g"), std::string::npos) << r.listing();
}

// Runs compile and resolve as separate steps, where the other tests let Resolved do both. The root
// type has to be created between them, so that the resolver finds one already there.
TEST(ResolverRoot, AnExistingRootTypeIsEmptiedAndReused) {
  build_test::Program p;
  qv_program__compile_sources(p.ctx(), build_test::kCoreSources, 1);
  const char text[] = "var x: int;";
  qv_program__compile(p.ctx(), text, "project.qvl", "project", 7, true, 0);
  ASSERT_TRUE(p.ok()) << p.error();
  // The number is the length of the name. It has to be right, since a shorter or longer name would
  // be another symbol and the resolver would not recognise the type as its root.
  const uint32_t name = qv_program__encode_symbol(p.program(), QV_ROOT_TYPE_NAME, 7);
  const uint32_t root = qv_program__create_anonymous_type(p.program(), name);
  uint32_t junk = 0;
  // A leftover field that belongs to no module variable. If the resolver added to the existing
  // type without emptying it first, this field would still be listed at the end.
  qv_program__create_type_field(p.program(), root, qv_program__encode_symbol(p.program(), "junk", 4), &junk);
  // Taken after the root type was created and before resolving, so an unchanged count means that
  // no second root was added.
  const uint32_t types = p.program()->types.size;
  qv_program__resolve(p.ctx());
  ASSERT_TRUE(p.ok()) << p.error();
  // The id must be the one created by hand, which shows that the type was reused and not replaced.
  EXPECT_EQ(p.root()->id, root);
  EXPECT_EQ(p.program()->types.size, types);
  EXPECT_EQ(p.fields(p.root()), "project.x?");
}

// Compares the allocation counter before a program is built and after it is destroyed. One case
// uses imports, inheritance, a generic type and an anonymous literal together, and the others stop
// on an error at different points, where cleaning up is easiest to miss.
TEST(ResolverMemory, EveryBlockIsGivenBack) {
  const Modules cases[] = {
      {{"m", "var w: int;\nfn g() { }"},
       {"project",
        "use m;\nabstract type A { a: int; fn fa() { } }\ntype B<T> extends A { b: T?; }\nvar x: any;\n"
        "fn f() { B { a: 1 }; {p: g()}; return w; }"}},
      // an error while a literal's field bitmap is still open
      {{"project", "type P { x: int; y: int; }\nfn f() { P { x: 1, y: nope() }; }"}},
      {{"project", "abstract type A { x: int; }\ntype B extends A { x: int; }"}},
      {{"project", "use nowhere;"}},
  };
  for (const Modules &m : cases) {
    // Read anew for each case, so a block lost in one does not make the cases after it fail too.
    const int64_t before = qv_tls_malloc_counter;
    { Resolved r(m); }
    // Resolved must already be destroyed here, which is why it lives in a block of its own. The
    // project is the last module of each case, so back().second prints its source to show which
    // case failed.
    EXPECT_EQ(qv_tls_malloc_counter, before) << m.back().second;
  }
}

}  // namespace
