// Compile errors: the code, module, line, column and detail of the first
// error of a source, and the printed form.
#include <gtest/gtest.h>

#include <cstring>

#include "qv/memory.h"
#include "tests/compiler/front_fixture.h"

using front_test::Compiled;

namespace {

// Compiles short source texts and compares what the compiler context recorded, and what it prints,
// with literal expectations. Tables of rows drive the position tests: each row gets its own
// Compiled, so an error from one text cannot reach the next, and a failed EXPECT names the row's
// text and lets the remaining rows run. The other tests build their text in a loop, or create a
// bare context over a zeroed program and set its error by hand. They cover the message table, the
// rule that the first error stays, nesting limits and the balance of allocated memory.
struct BadSource {
  const char *text;
  uint32_t code;
  // Lines and columns count from 1 for an error in a source; 0:0 is what a context without a parse
  // position reports.
  uint32_t line;
  uint32_t column;
  // An empty detail also changes the printed form: the parentheses after the position are left
  // out, as in the row with too many without names.
  const char *detail;
  // The whole printed text, including its final newline.
  const char *printed;
};

// The position is that of the offending token, which need not be where the scanner stopped. In "
// x = ;" the ';' is the seventh character, so the error is at 2:7. An unclosed string is reported
// at its opening quote, 2:3, although the fault shows only at the end of the file. A negative
// literal out of range is reported at its '-', column 22, not at its first digit.
TEST(CompileError, FirstErrorWithItsPosition) {
  // Several rows pin a limit. 18446744073709551615 is accepted, so that row fails only at the ';'
  // behind '+', column 40. Nine without names are too many, and the error stands at column 40,
  // just past the ninth name. Five nested templates fail at column 25, right behind the fifth
  // '${'. The module's var a does not clash with a local a: the row fails at the second local one,
  // column 25, not at the first, column 14.
  const BadSource cases[] = {
      {")", 1001, 1, 1, "expected a declaration (fn, type, enum, var or use), found ')'",
       "syntax error\n at project.qvl:1:1 (expected a declaration (fn, type, enum, var or use), found ')')\n"},
      {"\n)", 1001, 2, 1, "expected a declaration (fn, type, enum, var or use), found ')'",
       "syntax error\n at project.qvl:2:1 (expected a declaration (fn, type, enum, var or use), found ')')\n"},
      {"fn f() {\n  x = ;\n}", 1001, 2, 7, "expected a value after '=', found ';'",
       "syntax error\n at project.qvl:2:7 (expected a value after '=', found ';')\n"},
      {"fn f() {\n  if (x) {\n    y +;\n  }\n}", 1001, 3, 8, "expected a value after '+', found ';'",
       "syntax error\n at project.qvl:3:8 (expected a value after '+', found ';')\n"},
      {"fn f() { var x = 1.; }", 1001, 1, 18, "a '.' in a number must be followed by a digit: 1.0, not 1.",
       "syntax error\n at project.qvl:1:18 (a '.' in a number must be followed by a digit: 1.0, not 1.)\n"},
      {"fn f() {\n  \"abc", 1001, 2, 3, "this string is not closed: the file ends before its closing '\"'",
       "syntax error\n at project.qvl:2:3 (this string is not closed: the file ends before its closing '\"')\n"},
      {"fn f() { for (var i: float = 0; i < 3; i++) { } }", 1001, 1, 22,
       "the variable of a counted for is an int; write ': int' or no type",
       "syntax error\n at project.qvl:1:22 (the variable of a counted for is an int; write ': int' or no type)\n"},
      {"var a: int;\nfn f() { var a = 1; var a = 2; }", 1006, 2, 25, "var name: a",
       "already declared var\n at project.qvl:2:25 (var name: a)\n"},
      {"fn f(a: int, a: int) { }", 1007, 1, 14, "param name: a", "already declared param\n at project.qvl:1:14 (param name: a)\n"},
      {"type T { x: int; x: float; }", 1005, 1, 18, "field name: x",
       "field already declared\n at project.qvl:1:18 (field name: x)\n"},
      {"type T {\n  static s: String = \"a${x}\";\n}", 1013, 2, 24,
       "a constant string cannot hold '${...}': its value is fixed when the program is built (write \\${ for the two "
       "characters)",
       "bad_string literal\n at project.qvl:2:24 (a constant string cannot hold '${...}': its value is fixed when the "
       "program is built (write \\${ for the two characters))\n"},
      {"use m without a, b, c, d, e, f, g, h, i;", 1004, 1, 40, "",
       "too many without params\n at project.qvl:1:40\n"},
      {"@permission(\"a\") @permission(\"b\") fn f() { }", 1001, 1, 29, "double definition of permission",
       "syntax error\n at project.qvl:1:29 (double definition of permission)\n"},
      {"fn f() { \"${\"${\"${\"${\"${x}\"}\"}\"}\"}\"; }", 1002, 1, 25,
       "strings with '${...}' nest at most four deep inside one another",
       "too many template\n at project.qvl:1:25 (strings with '${...}' nest at most four deep inside one another)\n"},
      // an integer past 64 bits is no literal: the error says so where it stands
      {"fn f() { var x = 99999999999999999999; }", 1001, 1, 18, "integer literal out of the 64-bit range",
       "syntax error\n at project.qvl:1:18 (integer literal out of the 64-bit range)\n"},
      {"fn f() { var x = 1 + -18_446_744_073_709_551_616; }", 1001, 1, 22, "integer literal out of the 64-bit range",
       "syntax error\n at project.qvl:1:22 (integer literal out of the 64-bit range)\n"},
      {"fn f() { var x = 18446744073709551615 +; }", 1001, 1, 40, "expected a value after '+', found ';'",
       "syntax error\n at project.qvl:1:40 (expected a value after '+', found ';')\n"},
      // an integer mantissa keeps an exponent's result an integer: 1e300 does not fit, 1.0e300 is a float
      {"fn f() { var x = 1e300; }", 1001, 1, 18,
       "integer literal 1e300 out of the 64-bit range: a number without a '.' stays an integer under its exponent; "
       "write 1.0e300 for a float",
       "syntax error\n at project.qvl:1:18 (integer literal 1e300 out of the 64-bit range: a number without a '.' "
       "stays an integer under its exponent; write 1.0e300 for a float)\n"},
      {"fn f() { var d = 1.0e30s; }", 1001, 1, 18, "literal out of the 64-bit range of its unit",
       "syntax error\n at project.qvl:1:18 (literal out of the 64-bit range of its unit)\n"},
      {"fn f() { var d = 106751992day; }", 1001, 1, 18, "literal out of the 64-bit range of its unit",
       "syntax error\n at project.qvl:1:18 (literal out of the 64-bit range of its unit)\n"},
  };
  for (const BadSource &c : cases) {
    Compiled comp(c.text);
    EXPECT_FALSE(comp.ok()) << c.text;
    const qv_program_compiler_context_t *ctx = comp.ctx();
    EXPECT_EQ(ctx->error_code, c.code) << c.text;
    // The error must carry the id of the module being compiled, because the printed form takes its
    // file name from there.
    EXPECT_EQ(ctx->error_module, comp.module()) << c.text;
    EXPECT_EQ(ctx->error_line, c.line) << c.text;
    EXPECT_EQ(ctx->error_column, c.column) << c.text;
    // The detail is a counted buffer, so the string is built from data and size; stray bytes
    // behind the message would show up as a longer size.
    EXPECT_EQ(std::string((const char *)ctx->error_detail.data, ctx->error_detail.size), c.detail) << c.text;
    EXPECT_EQ(comp.error(), c.printed) << c.text;
  }
}

// A reserved word where a parameter or variable is named: the error stands
// on the word and names it, whatever the declaration around it.
TEST(CompileError, ReservedWordsAsNames) {
  const BadSource cases[] = {
      {"fn a(x: int, limit: int): int { return 1; }", 1001, 1, 14, "'limit' is a reserved word and cannot name a parameter",
       "syntax error\n at project.qvl:1:14 ('limit' is a reserved word and cannot name a parameter)\n"},
      {"@expose\nfn a(x: int,\n     skip: int): int { return 1; }", 1001, 3, 6,
       "'skip' is a reserved word and cannot name a parameter",
       "syntax error\n at project.qvl:3:6 ('skip' is a reserved word and cannot name a parameter)\n"},
      {"type T { fn m(at: int) { } }", 1001, 1, 15, "'at' is a reserved word and cannot name a parameter",
       "syntax error\n at project.qvl:1:15 ('at' is a reserved word and cannot name a parameter)\n"},
      {"fn f() { var g = fn(in: int) { }; }", 1001, 1, 21, "'in' is a reserved word and cannot name a parameter",
       "syntax error\n at project.qvl:1:21 ('in' is a reserved word and cannot name a parameter)\n"},
      {"fn f() { var at = 1; }", 1001, 1, 14, "'at' is a reserved word and cannot name a variable",
       "syntax error\n at project.qvl:1:14 ('at' is a reserved word and cannot name a variable)\n"},
      {"fn f() { try { } catch (skip) { } }", 1001, 1, 25, "'skip' is a reserved word and cannot name a variable",
       "syntax error\n at project.qvl:1:25 ('skip' is a reserved word and cannot name a variable)\n"},
      {"fn f() { for (var limit = 0; limit < 2; limit++) { } }", 1001, 1, 19,
       "'limit' is a reserved word and cannot name a variable",
       "syntax error\n at project.qvl:1:19 ('limit' is a reserved word and cannot name a variable)\n"},
      {"fn f() { for (sampling in [1]) { } }", 1001, 1, 15, "'sampling' is a reserved word and cannot name a variable",
       "syntax error\n at project.qvl:1:15 ('sampling' is a reserved word and cannot name a variable)\n"},
      {"fn f() { for (i, limit in [1]) { } }", 1001, 1, 18, "'limit' is a reserved word and cannot name a variable",
       "syntax error\n at project.qvl:1:18 ('limit' is a reserved word and cannot name a variable)\n"},
  };
  for (const BadSource &c : cases) {
    Compiled comp(c.text);
    EXPECT_FALSE(comp.ok()) << c.text;
    const qv_program_compiler_context_t *ctx = comp.ctx();
    EXPECT_EQ(ctx->error_code, c.code) << c.text;
    EXPECT_EQ(ctx->error_line, c.line) << c.text;
    EXPECT_EQ(ctx->error_column, c.column) << c.text;
    EXPECT_EQ(std::string((const char *)ctx->error_detail.data, ctx->error_detail.size), c.detail) << c.text;
    EXPECT_EQ(comp.error(), c.printed) << c.text;
  }
  // Member names and object-literal fields may be reserved words.
  Compiled ok("type T { limit: int?; }\nfn f(): int? { var t = T { limit: 1 }; return t.limit; }");
  // The source uses limit in three member positions: the field's declaration, the key in T {
  // limit: 1 } and the access after the '.'. Reserving a word must leave all three usable.
  EXPECT_TRUE(ok.ok()) << ok.error();
}

// A function whose signature is not followed by what must come next: the
// error stands right behind the signature, not at the declaration's start.
TEST(CompileError, SignatureWithoutItsEnd) {
  const BadSource cases[] = {
      {"native fn f(x: int): int\nfn g() { }", 1001, 1, 25,
       "a native function has no body: ';' must end its declaration",
       "syntax error\n at project.qvl:1:25 (a native function has no body: ';' must end its declaration)\n"},
      {"fn g() { }\nnative fn f(x: int)  \n\n", 1001, 2, 20,
       "a native function has no body: ';' must end its declaration",
       "syntax error\n at project.qvl:2:20 (a native function has no body: ';' must end its declaration)\n"},
      {"native fn f(): int { return 1; }", 1001, 1, 19,
       "a native function has no body: ';' must end its declaration",
       "syntax error\n at project.qvl:1:19 (a native function has no body: ';' must end its declaration)\n"},
      {"abstract type A {\n  abstract fn f(): int?\n}", 1001, 2, 24,
       "an abstract function has no body: ';' must end its declaration",
       "syntax error\n at project.qvl:2:24 (an abstract function has no body: ';' must end its declaration)\n"},
      {"fn f() int { }", 1001, 1, 7, "'{' must begin the function's body",
       "syntax error\n at project.qvl:1:7 ('{' must begin the function's body)\n"},
  };
  for (const BadSource &c : cases) {
    Compiled comp(c.text);
    EXPECT_FALSE(comp.ok()) << c.text;
    const qv_program_compiler_context_t *ctx = comp.ctx();
    EXPECT_EQ(ctx->error_code, c.code) << c.text;
    EXPECT_EQ(ctx->error_line, c.line) << c.text;
    EXPECT_EQ(ctx->error_column, c.column) << c.text;
    EXPECT_EQ(std::string((const char *)ctx->error_detail.data, ctx->error_detail.size), c.detail) << c.text;
    EXPECT_EQ(comp.error(), c.printed) << c.text;
  }
}

// The same mistakes in texts whose lines end in LF, CR LF, a lone CR or a mix
// of them: the error stands on the same line and column in every form.
TEST(CompileError, PositionsWhateverEndsTheLines) {
  struct Case {
    // Since each '|' becomes a line ending, a row cannot contain the operator '||' or any other
    // literal bar.
    const char *text;  // lines end in '|'
    uint32_t line;
    uint32_t column;
  };
  const Case cases[] = {
      {"// adds|fn f() {|  var x = 1;|  x +;|}|", 4, 6},
      {"fn f() {|\tvar s = \"a|b|c\";|\ts +;|}", 5, 5},
      {"fn f() {|\tvar s = \"a${1}|b\";|\ts +;|}", 4, 5},
      {"fn g() { }|native fn f(x: int)  ||", 2, 20},
      {"/* a|b */ fn f() {|  )|}", 3, 3},
  };
  // CR LF is two bytes but has to count as one line break, or the second form would report lines
  // too high.
  const char *ends[] = {"\n", "\r\n", "\r"};
  for (const Case &c : cases) {
    // Forms 0 to 2 use one ending throughout; form 3 mixes them.
    for (int mix = 0; mix < 4; mix++) {
      std::string text;
      // Counts the endings written in form 3, restarting for each text: LF, CR LF, CR, then LF
      // again. Take care with adjacent bars in a new row: if the first becomes CR and the second
      // LF, they merge into a single CR LF and the expected line is off by one. The "||" in the
      // fourth row is its second and third ending, so it stays two breaks.
      int n = 0;
      for (const char *p = c.text; *p != 0; p++) {
        // mix 3 cycles through the three forms line by line
        if (*p == '|') text += ends[mix < 3 ? mix : n++ % 3];
        else text += *p;
      }
      Compiled comp(text.c_str());
      EXPECT_FALSE(comp.ok()) << c.text << " form " << mix;
      EXPECT_EQ(comp.ctx()->error_line, c.line) << c.text << " form " << mix;
      EXPECT_EQ(comp.ctx()->error_column, c.column) << c.text << " form " << mix;
    }
  }
}

TEST(CompileError, SeventeenthParameter) {
  std::string text = "fn f(";
  // Yields "p0: int, p1: int" and so on up to p16, with distinct names so that the duplicate
  // parameter error 1007 cannot come first.
  for (int i = 0; i < 17; i++) text += (i ? ", p" : "p") + std::to_string(i) + ": int";
  text += ") { }";
  Compiled c(text.c_str());
  EXPECT_EQ(c.ctx()->error_code, 1003u);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // column open.
  EXPECT_EQ(c.error().rfind("too many params\n at project.qvl:1:", 0), 0u);
}

// Once an error is recorded, every further report must be a no-op, because later failures are
// often mere consequences of the first.
TEST(CompileError, TheFirstErrorStays) {
  Compiled c("fn f() { x = ; } fn f() { }");
  EXPECT_EQ(c.ctx()->error_code, 1001u);
  // Taken before the further reports, so the comparison below covers the position and detail as
  // well as the code.
  const std::string printed = c.error();
  // Each of the four ways to report an error is tried, since each has to respect an error already
  // set.
  qv_compiler__set_error(c.ctx(), 1005);
  qv_compiler__set_error_detail(c.ctx(), 1006, "ignored");
  qv_compiler__expected(c.ctx(), "ignored");
  qv_compiler__syntax_error_here(c.ctx(), "ignored");
  EXPECT_EQ(c.ctx()->error_code, 1001u);
  EXPECT_EQ(c.error(), printed);
  EXPECT_EQ(printed, "syntax error\n at project.qvl:1:14 (expected a value after '=', found ';')\n");
}

TEST(CompileError, ErrorsOutsideAnyModulePrintOnOneLine) {
  qv_program_t program{};
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&program, "out");
  // A new context already has one scope before anything is compiled.
  EXPECT_EQ(ctx->scopes.count, 1u);
  EXPECT_STREQ(ctx->lib_output_dir, "out");
  qv_compiler__set_error_detail(ctx, QV_CERR_WRONG_PATH, "path: x, error: No such file or directory");
  const std::string printed = front_test::capture([&](FILE *f) { qv_program_print_compile_error(ctx, f); });
  // Without a module the position follows the message on the same line; with one, it starts a new
  // line.
  EXPECT_EQ(printed, "wrong path at <unknown>.qvl:0:0 (path: x, error: No such file or directory)\n");
  // Assigned directly because the reporting functions would keep the first error.
  ctx->error_code = QV_CERR_FILE_NOT_FOUND;
  // A size of 0 is enough to drop the parenthesised detail from the output.
  ctx->error_detail.size = 0;
  EXPECT_EQ(front_test::capture([&](FILE *f) { qv_program_print_compile_error(ctx, f); }),
            "file not found at <unknown>.qvl:0:0\n");
  // The context goes before the program it was created over, the same order the build fixture
  // uses.
  qv_program_compiler_context__finalize(ctx);
  qv_program__finalize(&program);
}

// Taking the position before any source has been parsed must still record the current module and
// leave line and column at 0.
TEST(CompileError, NoStateNoPosition) {
  qv_program_t program{};
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&program, nullptr);
  ctx->current_module = 3;
  ctx->error_code = QV_CERR_SYNTAX;
  qv_compiler__take_error_position(ctx);
  EXPECT_EQ(ctx->error_module, 3u);
  EXPECT_EQ(ctx->error_line, 0u);
  EXPECT_EQ(ctx->error_column, 0u);
  qv_program_compiler_context__finalize(ctx);
}

TEST(CompileError, MessageTable) {
  const char *texts[] = {"syntax error",
                         "too many template",
                         "too many params",
                         "too many without params",
                         "field already declared",
                         "already declared var",
                         "already declared param",
                         "already declared module",
                         "unresolved var",
                         "file not found",
                         "file read error",
                         "wrong path",
                         "bad_string literal",
                         "unresolved field",
                         "unresolved type",
                         "unresolved function",
                         "unresolved module",
                         "unresolved import",
                         "type is abstract and can not be instantiated",
                         "import conflict function",
                         "conflicting type name",
                         "import conflict field",
                         "static call to none statically defined function",
                         "nullable field must be defined"};
  // The table is indexed by code - 1001, so its order is the numbering: 1013 reads entry 12,
  // "bad_string literal". A new code needs an entry here and a higher upper bound.
  for (uint32_t code = 1001; code <= 1024; code++) EXPECT_STREQ(qv_compile_error__text(code), texts[code - 1001]);
  EXPECT_STREQ(qv_compile_error__text(0), "none");
  // A code past the table gives a null pointer, not a placeholder text, so a caller has to be
  // ready for it.
  EXPECT_EQ(qv_compile_error__text(1025), nullptr);
}

// Comments and stray semicolons are valid at the top level and produce no ops, hence the empty
// listing.
TEST(CompileError, CleanSourcesLeaveNoError) {
  Compiled c("// nothing but a comment\n;;\n");
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.ctx()->error_code, 0u);
  EXPECT_EQ(c.listing(), "");
}

}  // namespace

namespace {

// Input nested too deeply must end in an ordinary syntax error instead of exhausting the stack of
// a recursive parser. Depth 2000 has to keep working, so the limit may not be lowered below that.
TEST(CompileError, DeepNestingStopsWithAnError) {
  const auto nested = [](int n) { return "fn f() { " + std::string(n, '(') + "1" + std::string(n, ')') + "; }"; };
  Compiled fine(nested(2000).c_str());
  EXPECT_TRUE(fine.ok()) << fine.error();
  Compiled deep(nested(100000).c_str());
  EXPECT_EQ(deep.ctx()->error_code, (uint32_t)QV_CERR_SYNTAX);
  EXPECT_NE(deep.error().find("(nesting too deep)"), std::string::npos);

  // A flat chain of 4000 operators is long but not nested in the source, and must compile without
  // hitting the depth limit.
  std::string chain = "fn f() { a";
  for (int i = 0; i < 4000; i++) chain += " || a";
  Compiled ors((chain + "; }").c_str());
  EXPECT_TRUE(ors.ok()) << ors.error();

  // The blocks are left open on purpose: the depth error has to come up before the parser reaches
  // the end and misses the closing braces.
  std::string blocks = "fn f() { ";
  for (int i = 0; i < 100000; i++) blocks += "if (x) { ";
  Compiled ifs(blocks.c_str());
  EXPECT_NE(ifs.error().find("(nesting too deep)"), std::string::npos);
}

}  // namespace

namespace {

TEST(CompilerContext, EveryBlockIsGivenBack) {
  // The balance is compared with this starting value, not with zero, because other live
  // allocations may already be counted.
  const int64_t before = qv_tls_malloc_counter;
  {
    // The text opens many kinds of nested state at once: a method, a function literal, a template
    // within a template, an object literal, a loop and a try with its catch.
    Compiled c(
        "type T { x: int; fn m() { var f = fn(a: Array<int>) { }; } }\n"
        "fn f() { \"a${\"b${x}\"}\"; {a: 1}; for (var i = 0; i < 3; i = i ?? 1) { } try { } catch (e) { } }\n");
    ASSERT_TRUE(c.ok()) << c.error();
    // A compile that stops halfway must release its partly built state too.
    Compiled bad("fn f() { x = ; }");
    ASSERT_FALSE(bad.ok());
  }
  EXPECT_EQ(qv_tls_malloc_counter, before);
  // A context that compiled nothing frees only itself.
  qv_program_t program{};
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&program, nullptr);
  // The counter is in bytes, and creating a context adds exactly its own size. A further block
  // allocated at creation would fail here even if it were freed later.
  EXPECT_EQ(qv_tls_malloc_counter, before + (int64_t)sizeof(qv_program_compiler_context_t));
  qv_program_compiler_context__finalize(ctx);
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

}  // namespace
