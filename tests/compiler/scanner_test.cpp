// Scanner: blanks and comments, keywords, names, operator tokens, primitive
// type names, and backtracking that takes emitted work back exactly.
#include <gtest/gtest.h>

#include "tests/compiler/front_fixture.h"

using front_test::Scanner;

namespace {

// The expected outcome of one skip: `rest` is the text still unread afterwards and `line` is the
// line number reached, counted from 1.
struct BlankCase {
  const char *text;
  const char *rest;
  uint32_t line;
};

TEST(ScannerBlanks, SkipsBlanksAndComments) {
  const BlankCase cases[] = {
      {"/**/ x", "x", 1},
      {"/***/x", "x", 1},
      {"/*/ x", "", 1},  // the star of the opener does not close it
      {"/* never closed", "", 1},
      {"// line\nx", "x", 2},
      {" \t\r\n\nx", "x", 3},
      {"/* a\n b */ y", "y", 2},
      {"\xC2\xA0x", "x", 1},
      {"\xC3\xA9x", "\xC3\xA9x", 1},
      {"/ x", "/ x", 1},
      {"\fx", "\fx", 1},
      {"// a /* b\nc */", "c */", 2},
      // a carriage return alone ends a line (and a line comment) like a newline
      {"// line\rx", "x", 2},
      {"\r\r\n\rx", "x", 4},
      {"/* a\r b */ y", "y", 2},
  };
  for (const BlankCase &c : cases) {
    Scanner s(c.text);
    qv_compiler__skip_blanks(s.ctx()->states.top);
    EXPECT_EQ(s.rest(), c.rest) << c.text;
    EXPECT_EQ(s.ctx()->states.top->line, c.line) << c.text;
  }
}

TEST(ScannerBlanks, LineStartIsTheNewline) {
  Scanner s("a\n  b");
  // Steps over the 'a' by hand, because the skip starts at the cursor and would stop there at
  // once.
  s.ctx()->states.top->cursor++;
  qv_compiler__skip_blanks(s.ctx()->states.top);
  const qv_compiler_state_t *t = s.ctx()->states.top;
  EXPECT_EQ(*t->line_start, '\n');
  EXPECT_EQ(t->cursor - t->line_start, 3);  // the first byte of a later line has column 1
}

// Here the '\r' sits at offset 1 and the 'b' at offset 4, so the distance is 3, the same as with a
// newline.
TEST(ScannerBlanks, LoneCarriageReturnIsTheLineStart) {
  Scanner s("a\r  b");
  s.ctx()->states.top->cursor++;
  qv_compiler__skip_blanks(s.ctx()->states.top);
  const qv_compiler_state_t *t = s.ctx()->states.top;
  EXPECT_EQ(t->line, 2u);
  EXPECT_EQ(*t->line_start, '\r');
  EXPECT_EQ(t->cursor - t->line_start, 3);
}

// Blanks before the keyword are skipped. A letter, digit or underscore right after it makes it
// part of a longer word and prevents the match, while "(" or a blank ends the word. Text shorter
// than the keyword, even empty text, is a plain mismatch.
TEST(ScannerKeywords, MatchWholeWordsOnly) {
  struct Case {
    const char *text;
    uint32_t keyword;
    bool match;
  } cases[] = {
      {"iffy", QV_KW_IF, false}, {"if(", QV_KW_IF, true},      {"if x", QV_KW_IF, true},
      {"if_", QV_KW_IF, false},  {"  while", QV_KW_WHILE, true}, {"in2", QV_KW_IN, false},
      {"extends X", QV_KW_EXTENDS, true}, {"i", QV_KW_IF, false}, {"", QV_KW_USE, false},
  };
  for (const Case &c : cases) {
    Scanner s(c.text);
    EXPECT_EQ(qv_compiler__match_keyword(s.ctx(), c.keyword), c.match) << c.text;
  }
}

TEST(ScannerNames, ReservedWordsAreRefusedAsNames) {
  const char *reserved[] = {"use",   "alias", "type",   "enum",  "static", "native",   "fn",       "task",  "return",
                            "var",   "if",    "else",   "while", "do",     "for",      "break",    "continue",
                            "at",    "true",  "false",  "null",  "extern", "include",  "is",       "as",
                            "try",   "catch", "throw",  "abstract", "in",  "skip",     "limit",    "sampling",
                            "private"};
  // Ties the list to its length, so adding or dropping a word fails to compile until the number is
  // changed with it.
  static_assert(sizeof(reserved) / sizeof(reserved[0]) == 34, "all reserved words");
  // Both readers run on the same scanner, in this order: the refused read must leave the cursor at
  // the word, so that the symbol reader, which accepts reserved words, can still take it whole.
  for (const char *word : reserved) {
    Scanner s(word);
    EXPECT_FALSE(qv_compiler__read_name(s.ctx())) << word;
    EXPECT_EQ(s.rest(), word);
    EXPECT_TRUE(qv_compiler__read_symbol(s.ctx())) << word;
    EXPECT_EQ(s.last_name(), word);
  }
  // Words that merely contain a reserved word stay usable as names, and so does "extends",
  // although the keyword matcher recognises it.
  for (const char *word : {"without", "extends", "types", "_x", "inx", "int", "this"}) {
    Scanner s(word);
    EXPECT_TRUE(qv_compiler__read_name(s.ctx())) << word;
    EXPECT_EQ(s.last_name(), word);
  }
}

TEST(ScannerNames, IdentifiersAreAsciiOnly) {
  Scanner s("  abc_9\xC3\xA9 rest");
  ASSERT_TRUE(qv_compiler__read_name(s.ctx()));
  EXPECT_EQ(s.last_name(), "abc_9");
  EXPECT_EQ(s.rest(), "\xC3\xA9 rest");
  Scanner d("9a");
  EXPECT_FALSE(qv_compiler__read_symbol(d.ctx()));
}

// The variable reader accepts a lone underscore but reports symbol 0, whereas the plain name
// reader yields "_" like any other name.
TEST(ScannerNames, UnderscoreAloneBindsNothing) {
  Scanner s("_ , x");
  ASSERT_TRUE(qv_compiler__read_var_name(s.ctx()));
  EXPECT_EQ(s.ctx()->last_symbol, 0u);
  Scanner n("_");
  ASSERT_TRUE(qv_compiler__read_name(n.ctx()));
  EXPECT_EQ(n.last_name(), "_");
}

// The error is set by hand before the first read. Each reader must then return false without
// moving the cursor, even though "abc" is a valid name.
TEST(ScannerNames, ReadersStopOnceAnErrorIsSet) {
  Scanner s("abc");
  s.ctx()->error_code = QV_CERR_SYNTAX;
  EXPECT_FALSE(qv_compiler__read_symbol(s.ctx()));
  EXPECT_FALSE(qv_compiler__read_name(s.ctx()));
  EXPECT_FALSE(qv_compiler__read_var_name(s.ctx()));
  EXPECT_EQ(s.rest(), "abc");
}

// Symbol operators leave the blank after them unread, so "+ b" leaves " b". The word operators
// need a blank or comment after them and consume it, so "is T" leaves "T" while "as(" is no
// operator.
TEST(ScannerTokens, OperatorTable) {
  struct Case {
    const char *text;
    int code;  // -1: no operator
    const char *rest;
  } cases[] = {
      {"+ b", 3, " b"},   {"++b", -1, "++b"}, {"- b", 4, " b"},   {"--b", -1, "--b"}, {"/b", 5, "b"},
      {"*b", 6, "b"},     {"%b", 7, "b"},     {"^b", 8, "b"},     {"==b", 9, "b"},    {"=b", -1, "=b"},
      {"!=b", 10, "b"},   {"!b", -1, "!b"},   {"<b", 11, "b"},    {"<=b", 12, "b"},   {">b", 13, "b"},
      {">=b", 14, "b"},   {"||b", 15, "b"},   {"|b", -1, "|b"},   {"&&b", 16, "b"},   {"&b", -1, "&b"},
      {"is T", 17, "T"},  {"isValid", -1, "isValid"}, {"as int", 18, "int"}, {"as(", -1, "as("},
      {"is/*c*/T", 17, "T"}, {"  + +b", 3, " +b"}, {"as\n int", 18, "int"}, {"x", -1, "x"},
  };
  for (const Case &c : cases) {
    Scanner s(c.text);
    // 99 lies outside the codes in the table, so a scan that reports success without storing a
    // code fails the comparison below.
    uint32_t code = 99;
    const bool found = qv_compiler__scan_token(s.ctx(), &code);
    EXPECT_EQ(found, c.code >= 0) << c.text;
    if (found) {
      EXPECT_EQ((int)code, c.code) << c.text;
      EXPECT_EQ(s.rest(), c.rest) << c.text;
    }
  }
}

// A question mark followed by "=" or another "?" is refused, while one before "." or "[" matches,
// with leading blanks allowed.
TEST(ScannerTokens, QuestionMark) {
  struct Case {
    const char *text;
    bool match;
  } cases[] = {{"?.b", true}, {"?= 1", false}, {"?? 1", false}, {" ?[", true}, {"x", false}};
  for (const Case &c : cases) {
    Scanner s(c.text);
    EXPECT_EQ(qv_compiler__match_question(s.ctx()), c.match) << c.text;
  }
}

// A letter or digit right after the name prevents a match, but an underscore does not: "int_x"
// gives int and leaves "_x". Type arguments are consumed with the name, and an unclosed "<"
// refuses the whole.
TEST(ScannerTypes, PrimitiveTypeNames) {
  struct Case {
    const char *text;
    int tag;  // -1: none
    const char *rest;
  } cases[] = {
      {"nodeTime x", QV_NODE_TIME, "x"}, {"nodeGeo<T> x", QV_NODE_GEO, " x"}, {"intx", -1, ""},
      {"int2", -1, ""},                   {"int_x", QV_INT, "_x"},              {"ti10d", QV_TI10D, ""},
      {"node", QV_NODE, ""},              {"nodeIndex<String, int?>", QV_NODE_INDEX, ""},
      {"function", QV_FUNCTION, ""},      {"String", -1, ""},                   {"int<", -1, ""},
  };
  for (const Case &c : cases) {
    Scanner s(c.text);
    const bool found = qv_compiler__primitive_type(s.ctx());
    EXPECT_EQ(found, c.tag >= 0) << c.text;
    if (found) {
      EXPECT_EQ((int)s.ctx()->literal_tag, c.tag) << c.text;
      EXPECT_EQ(s.rest(), c.rest) << c.text;
    } else {
      // Failing rows ignore their `rest` column, since a refused name must leave the full text
      // unread.
      EXPECT_EQ(s.rest(), c.text);
    }
  }
}

// Bytes without a special meaning, such as 'q', come back unchanged.
TEST(ScannerEscapes, OneByteEach) {
  const std::pair<char, uint8_t> cases[] = {{'a', 7}, {'b', 8}, {'f', 12}, {'n', 10}, {'r', 13},  {'t', 9},
                                            {'v', 11}, {'\\', '\\'}, {'"', '"'}, {'\'', '\''}, {'$', '$'}, {'q', 'q'}};
  for (auto [in, out] : cases) EXPECT_EQ(qv_compiler__escape((uint8_t)in), out) << in;
}

TEST(ScannerStates, DiscardTakesBackOpsReferencesAndLambdas) {
  Scanner s("1 + f(fn() { g(); }) rest");
  qv_compiler_state_t *root = s.ctx()->states.top;
  qv_program_t *p = s.program();
  // Something committed before the attempt stays.
  ASSERT_TRUE(qv_compiler__constant(s.ctx()));
  // These sizes are taken after the constant "1" has been emitted, so they describe exactly what
  // the rollback must preserve.
  const uint32_t ops = p->ops.count;
  const uint32_t functions = p->functions.size;
  const uint32_t module_functions = p->modules.table.data[1].functions.table.size;

  // The new state records the current op count as its mark, and ops emitted from here on belong to
  // the attempt.
  qv_compiler__push_state(s.ctx());
  const uint32_t mark = s.ctx()->states.top->op_mark;
  uint32_t code = 0;
  ASSERT_TRUE(qv_compiler__scan_token(s.ctx(), &code));
  ASSERT_TRUE(qv_compiler__expression(s.ctx()));
  // Shows that the attempt really emitted ops, an unresolved reference and the lambda's function;
  // otherwise the equalities after the rollback would prove nothing.
  EXPECT_GT(p->ops.count, ops);
  EXPECT_GT(s.ctx()->unresolved.count, 0u);
  EXPECT_GT(p->functions.size, functions);
  qv_compiler__fail_state(s.ctx());

  EXPECT_EQ(p->ops.count, mark);
  EXPECT_EQ(p->ops.count, ops);
  EXPECT_EQ(s.ctx()->unresolved.count, 0u);
  // If no function existed before, `functions` is 0 and the maximum gives 1, which allows for the
  // reserved record.
  EXPECT_EQ(p->functions.size, std::max(functions, 1u));  // only the reserved record 0 may stay
  EXPECT_EQ(p->modules.table.data[1].functions.table.size, module_functions);
  EXPECT_EQ(s.ctx()->states.top, root);
  EXPECT_EQ(s.rest(), " + f(fn() { g(); }) rest");
}

// With only the root state on the stack there is no parent to commit into, so the call writes a
// message to stderr and leaves the top where it was.
TEST(ScannerStates, CommitAtTheRootIsReportedAndChangesNothing) {
  Scanner s("abc");
  qv_compiler_state_t *root = s.ctx()->states.top;
  testing::internal::CaptureStderr();
  qv_compiler_validate_scope(s.ctx());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "inconsistency error (qv_compiler_validate_scope)\n");
  EXPECT_EQ(s.ctx()->states.top, root);
}

TEST(ScannerStates, DeepNestingGrowsTheStack) {
  std::string text(300, ' ');
  text += "x";
  Scanner s(text.c_str());
  // A pushed state starts at its parent's cursor, so one step per level moves the deepest state
  // past all 300 spaces to the "x".
  for (int i = 0; i < 300; i++) {
    qv_compiler__push_state(s.ctx());
    s.ctx()->states.top->cursor++;
  }
  EXPECT_EQ(s.ctx()->states.last_pushed, s.ctx()->states.top);
  // Commits must equal pushes, as one more would reach the root. Each hands its cursor down to the
  // parent, which is why the base state ends at "x" rather than at the start.
  for (int i = 0; i < 300; i++) qv_compiler_validate_scope(s.ctx());
  EXPECT_EQ(s.ctx()->states.top, s.ctx()->states.base);
  EXPECT_EQ(s.rest(), "x");
}

}  // namespace
