// The causes of syntax errors: what was expected and what stands in the
// text instead, positioned on the token at fault (or right behind the last
// token read when something is missing there), and the hint for a word
// that is a misspelt keyword.
#include <cstdio>
#include <cstring>

#include "compiler/compiler.h"
#include "qv/memory.h"

namespace {

// These tests cover ASCII only and don't depend on the locale. A byte of 0x80 or more belongs to
// none of the classes, which is why add_token has a branch of its own for UTF-8.
inline bool is_alpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool is_ident(uint8_t c) { return is_alpha(c) || is_digit(c) || c == '_'; }
// strchr also finds the terminating NUL of its string, so without the test for 0 the end of the
// text would count as an operator and a scan could run past it.
inline bool is_operator(uint8_t c) { return c != 0 && strchr("+-*/%^=!<>&|?:.", c) != nullptr; }

// Counted in bytes: a name of 30 letters is shown as its first 24 and "...".
constexpr uint32_t kMaxShown = 24;

// Appends how the token at `p` reads: 'word', '42', a string, the end of
// the file, or its punctuation.
void add_token(qv_buffer_t *b, const uint8_t *p) {
  // The text ends in a NUL byte. No class accepts it, so the lookaheads below stop there at the
  // latest.
  if (*p == 0) {
    qv_buffer__add_cstr(b, "the end of the file");
    return;
  }
  if (*p == '"') {
    qv_buffer__add_cstr(b, "a string");
    return;
  }
  // The token's length in bytes. A byte that fits no branch, such as '(', stays at one. In a
  // number a dot counts only with a digit behind it: "3.14" is taken whole, "3.x" gives "3".
  // Operators run to three bytes at most and stop before a '!' or before a '-' that follows
  // another operator, so "=-1" reads as '='.
  uint32_t n = 1;
  if (is_ident(*p)) {
    while (is_ident(p[n]) || (is_digit(*p) && p[n] == '.' && is_digit(p[n + 1]))) n++;
  } else if (is_operator(*p)) {
    while (n < 3 && is_operator(p[n]) && !(p[n] == '-' && *p != '-') && p[n] != '!') n++;
  } else if (*p >= 0x80) {
    while (n < 4 && (p[n] & 0xC0) == 0x80) n++;
    // A character that shows nothing (a byte order mark, a zero-width
    // space or joiner) is named by its code point.
    const uint32_t c = n == 3 && (*p & 0xF0) == 0xE0 ? (*p & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu) : 0;
    // Only a sequence of three bytes is decoded; for other lengths c is 0 and matches nothing
    // here. The bytes EF BB BF give 0xF000 | 0xEC0 | 0x3F = 0xFEFF.
    if (c == 0xFEFF || (c >= 0x200B && c <= 0x200F) || c == 0x2060) {
      char name[40];
      snprintf(name, sizeof name, "'U+%04X' (an invisible character)", (unsigned)c);
      qv_buffer__add_cstr(b, name);
      return;
    }
  }
  qv_buffer__add_char(b, '\'');
  // The cut can't split a UTF-8 character: only words and numbers, which are pure ASCII, grow
  // longer than four bytes.
  qv_buffer__add_str(b, p, n > kMaxShown ? kMaxShown : n);
  if (n > kMaxShown) qv_buffer__add_cstr(b, "...");
  qv_buffer__add_char(b, '\'');
}

// Sets the error with the detail and the position of a state at `at`.
void set_at(qv_program_compiler_context_t *ctx, const qv_compiler_state_t &at, const char *detail) {
  // The position goes into a newly pushed state, so the caller's own state keeps its cursor. This
  // function doesn't look at an error already set; the callers test error_code first.
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = ctx->states.top;
  s->cursor = at.cursor;
  s->line_start = at.line_start;
  s->line = at.line;
  // The text is appended, so the size is reset first. That lets misspelt_keyword replace the
  // detail of an earlier error.
  ctx->error_detail.size = 0;
  qv_buffer__add_cstr(&ctx->error_detail, detail);
  ctx->error_code = QV_CERR_SYNTAX;
  qv_compiler__fail_state(ctx);
}

// The top state moved back over the blanks before its cursor: right behind
// the last token read.
qv_compiler_state_t behind(const qv_program_compiler_context_t *ctx) {
  // Works on a copy; the parser's own cursor and line stay where they are.
  qv_compiler_state_t s = *ctx->states.top;
  const uint8_t *p = s.cursor;
  while (p > ctx->source && (p[-1] == ' ' || p[-1] == '\t' || p[-1] == '\r' || p[-1] == '\n')) {
    p--;
    if (qv_compiler__line_end(p) && s.line > 1) {
      s.line--;
      const uint8_t *q = p;
      while (q > ctx->source && !qv_compiler__line_end(q - 1)) q--;
      s.line_start = s.line == 1 ? ctx->source : q - 1;
    }
  }
  s.cursor = p;
  return s;
}

// Optimal string alignment distance of two short words (transpositions
// count one).
uint32_t distance(const uint8_t *a, uint32_t n, const char *b) {
  const uint32_t m = (uint32_t)strlen(b);
  if (n > 16 || m > 16) return 99;
  // Row i and column j stand for the first i bytes of `a` and the first j of `b`, so 16 letters
  // need 17 entries. Longer words return 99 above, which is over every limit used here.
  uint32_t d[17][17];
  for (uint32_t i = 0; i <= n; i++) d[i][0] = i;
  for (uint32_t j = 0; j <= m; j++) d[0][j] = j;
  for (uint32_t i = 1; i <= n; i++) {
    for (uint32_t j = 1; j <= m; j++) {
      const uint32_t cost = a[i - 1] == (uint8_t)b[j - 1] ? 0 : 1;
      // The cheapest of dropping a letter, adding one, or replacing one (free when both are
      // equal). "whle" against "while" comes to 1.
      uint32_t v = d[i - 1][j] + 1;
      if (d[i][j - 1] + 1 < v) v = d[i][j - 1] + 1;
      if (d[i - 1][j - 1] + cost < v) v = d[i - 1][j - 1] + cost;
      // Two neighbouring letters swapped cost one edit instead of two replacements: "retrun" is at
      // distance 1 from "return".
      if (i > 1 && j > 1 && a[i - 1] == (uint8_t)b[j - 2] && a[i - 2] == (uint8_t)b[j - 1] && d[i - 2][j - 2] + 1 < v)
        v = d[i - 2][j - 2] + 1;
      d[i][j] = v;
    }
  }
  return d[n][m];
}

// `word` must match in full; `ours` is the text put into the hint and may be more than one word,
// as in "else if".
struct Foreign {
  const char *word;
  const char *ours;
};

// Words of other languages that users write for ours.
constexpr Foreign kForeignStatement[] = {
    {"elif", "else if"}, {"elsif", "else if"}, {"elseif", "else if"}, {"let", "var"},
    {"const", "var"},    {"val", "var"},       {"foreach", "for"},
};
// Kept apart from the statement table because the place decides which words make sense: "class" is
// looked up only where a declaration is expected, "foreach" only where a statement is.
constexpr Foreign kForeignDeclaration[] = {
    {"fun", "fn"},   {"func", "fn"},    {"function", "fn"}, {"def", "fn"},    {"let", "var"},
    {"const", "var"}, {"val", "var"},   {"struct", "type"}, {"class", "type"}, {"import", "use"},
    {"interface", "abstract type"},
};
// The order counts: the first word within the limit is taken, even if a later one is nearer. A
// two-letter word in these lists would claim many ordinary names, as "fan" is one edit from "fn".
constexpr const char *kStatementWords[] = {"var", "return", "while", "for", "try", "throw",
                                           "break", "continue", "else", "catch"};
constexpr const char *kDeclarationWords[] = {"type", "enum", "var", "use", "private", "native", "abstract", "task"};

// The keyword a word of `length` bytes at `p` is likely a misspelling of,
// or null.
const char *likely_keyword(const uint8_t *p, uint32_t length, bool declaration) {
  // The length test also turns down the 0 that word_length returns when no word stands there. A
  // real keyword is not a misspelling, so it gets no hint.
  if (length < 3 || qv_compiler__reserved_word(p, length) >= 0) return nullptr;
  const Foreign *foreign = declaration ? kForeignDeclaration : kForeignStatement;
  const size_t foreign_count = declaration ? sizeof(kForeignDeclaration) / sizeof(kForeignDeclaration[0])
                                           : sizeof(kForeignStatement) / sizeof(kForeignStatement[0]);
  // Exact matches come first, since these words can be too far off for the distance test:
  // "foreach" is four edits from "for".
  for (size_t i = 0; i < foreign_count; i++)
    if (strlen(foreign[i].word) == length && memcmp(foreign[i].word, p, length) == 0) return foreign[i].ours;
  const char *const *words = declaration ? kDeclarationWords : kStatementWords;
  const size_t count = declaration ? sizeof(kDeclarationWords) / sizeof(kDeclarationWords[0])
                                   : sizeof(kStatementWords) / sizeof(kStatementWords[0]);
  // Up to five letters one edit is allowed, beyond that two. Even so, an ordinary name such as
  // "form" is one edit from "for", which is why misspelt_keyword makes further tests before it
  // trusts the answer.
  const uint32_t limit = length <= 5 ? 1 : 2;
  for (size_t i = 0; i < count; i++)
    if (distance(p, length, words[i]) <= limit) return words[i];
  return nullptr;
}

// Length of the word at `p`, or 0 when the byte there can't begin one; a digit can't.
uint32_t word_length(const uint8_t *p) {
  if (!(is_alpha(*p) || *p == '_')) return 0;
  uint32_t n = 1;
  while (is_ident(p[n])) n++;
  return n;
}

// The block is given back with its capacity, not its size. A buffer that nothing was added to has
// no data and is skipped. The fields aren't reset, so the buffer must not be used afterwards.
void release(qv_buffer_t *b) {
  if (b->data != nullptr) qv_free_tls(b->data, b->capacity);
}

// The compiler's function works on a whole state, so a temporary one is made; its line count is
// dropped and only the cursor is kept.
void skip_blanks(const uint8_t **p) {
  qv_compiler_state_t s = {};
  s.cursor = *p;
  s.line_start = *p;
  qv_compiler__skip_blanks(&s);
  *p = s.cursor;
}

// Past a balanced "(...)" at `p`, or `p` when none stands there.
const uint8_t *past_parentheses(const uint8_t *p) {
  if (*p != '(') return p;
  uint32_t depth = 0;
  for (; *p != 0; p++) {
    // For "(a (b) c)" the depth goes 1, 2, 1, 0, and the result points behind the last ')'. If the
    // group is never closed, the result is the NUL at the end of the text.
    if (*p == '(') depth++;
    if (*p == ')' && --depth == 0) return p + 1;
  }
  return p;
}

// Whether the string that begins at `p` (on its quote) ends before the
// end of the text. A "$" takes the byte after it as it is (a quote there
// does not end the string), unless that byte opens an interpolation;
// `dollar_quote` tells whether such a quote was passed.
bool string_closed(const uint8_t *p, bool *dollar_quote) {
  *dollar_quote = false;
  for (p++; *p != 0; p++) {
    if (*p == '\\' || (*p == '$' && p[1] != '{')) {
      // Skipping the next byte here would step onto the final NUL, and the loop would then go on
      // beyond the text.
      if (p[1] == 0) return false;
      // In "cost 5$" the closing quote is passed over this way. The flag may be set for a string
      // that does end later, so it has a meaning only when the result is false.
      if (*p == '$' && p[1] == '"') *dollar_quote = true;
      p++;
    } else if (*p == '"') {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

// Returns false in every case, so a parse function can return the call directly. An error already
// set is kept: the first one reported wins.
bool qv_compiler__expected(qv_program_compiler_context_t *ctx, const char *what) {
  if (ctx->error_code != 0) return false;
  // This moves the top state itself, so the error is placed on the token and not on the blanks
  // before it.
  qv_compiler__skip_blanks(ctx->states.top);
  const uint8_t *found = ctx->states.top->cursor;
  // What stands there is no token at all: say why.
  qv_buffer_t refusal = {};
  // The buffer holds no terminator of its own, so a NUL is added before its data is passed on as a
  // C string.
  if (qv_compiler__number_refusal(found, &refusal)) {
    qv_buffer__add_char(&refusal, 0);
    qv_compiler__syntax_error_here(ctx, reinterpret_cast<const char *>(refusal.data));
    release(&refusal);
    return false;
  }
  release(&refusal);
  // The tests run left to right, so found[2] is read only once found[1] is known not to be the
  // end. A plain 'a' and an escape fall through to the general message.
  if (*found == '\'' && found[1] != 0 && found[1] != '\\' && found[2] != '\'') {
    // One letter outside ASCII is several bytes of UTF-8, a char only one.
    const uint32_t n = found[1] >= 0xf0 ? 4 : found[1] >= 0xe0 ? 3 : found[1] >= 0xc0 ? 2 : 1;
    bool whole = n > 1;
    // Stops at the first byte that doesn't continue the character, the final NUL included, so a
    // cut-off sequence isn't read past its end. For C3 A9 between quotes n is 2, found[2] is
    // checked, and the closing quote must be found[3].
    for (uint32_t k = 2; whole && k <= n; k++) whole = (found[k] & 0xc0) == 0x80;
    if (whole && found[1 + n] == '\'')
      return qv_compiler__syntax_error_here(
          ctx, "a char holds one byte and this letter takes several in UTF-8; write it in a string, in double quotes");
    return qv_compiler__syntax_error_here(ctx,
                                          "single quotes hold one character; a string is written in double quotes");
  }
  bool dollar_quote = false;
  if (*found == '"' && !string_closed(found, &dollar_quote))
    return qv_compiler__syntax_error_here(
        ctx, dollar_quote ? "this string is not closed: a '\"' right after '$' does not end a string (write \\$ for a "
                            "'$' at its end)"
                          : "this string is not closed: the file ends before its closing '\"'");
  qv_buffer_t detail = {};
  qv_buffer__add_cstr(&detail, "expected ");
  qv_buffer__add_cstr(&detail, what);
  qv_buffer__add_cstr(&detail, ", found ");
  add_token(&detail, ctx->states.top->cursor);
  // A letter with an accent in a name, a typographic quote, a non-breaking
  // space pasted from elsewhere: all look fine and none is part of the
  // language.
  if (*ctx->states.top->cursor >= 0x80)
    qv_buffer__add_cstr(&detail, "; outside strings and comments a program is written in ASCII only");
  qv_buffer__add_char(&detail, 0);
  set_at(ctx, *ctx->states.top, reinterpret_cast<const char *>(detail.data));
  // set_at has added the text to ctx->error_detail by now, so the local buffer can go.
  release(&detail);
  return false;
}

bool qv_compiler__type_expected(qv_program_compiler_context_t *ctx, const char *what) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  const uint8_t *p = ctx->states.top->cursor;
  const uint8_t *q = p;
  if (is_alpha(*q) || *q == '_')
    while (is_ident(*q)) q++;
  while (q != p && (*q == ' ' || *q == '\t')) q++;
  // No word at `p`, or no '<' behind it, means that type arguments are not the trouble, and the
  // general message is used. Blanks are passed only behind a word, so "Map <" counts as well.
  if (q == p || *q != '<') return qv_compiler__expected(ctx, what);
  qv_buffer_t detail = {};
  qv_buffer__add_cstr(&detail, "expected ");
  qv_buffer__add_cstr(&detail, what);
  qv_buffer__add_cstr(&detail, ", found ");
  add_token(&detail, p);
  qv_buffer__add_cstr(&detail,
                      " with type arguments that do not read: one or two types between '<' and '>', as in "
                      "Map<String, int>");
  qv_buffer__add_char(&detail, 0);
  set_at(ctx, *ctx->states.top, reinterpret_cast<const char *>(detail.data));
  release(&detail);
  return false;
}

bool qv_compiler__close_condition(qv_program_compiler_context_t *ctx, const char *what) {
  if (ctx->error_code != 0) return false;
  const uint8_t *p = qv_compiler__peek(ctx);
  // A single '=' only; "==" goes to the general message.
  if (!(p[0] == '=' && p[1] != '=')) return qv_compiler__expected(ctx, what);
  qv_buffer_t detail = {};
  qv_buffer__add_cstr(&detail, "expected ");
  qv_buffer__add_cstr(&detail, what);
  qv_buffer__add_cstr(&detail, ", found '='; a condition compares with '=='");
  qv_buffer__add_char(&detail, 0);
  set_at(ctx, *ctx->states.top, reinterpret_cast<const char *>(detail.data));
  release(&detail);
  return false;
}

bool qv_compiler__syntax_error_here(qv_program_compiler_context_t *ctx, const char *detail) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  set_at(ctx, *ctx->states.top, detail);
  return false;
}

// Unlike syntax_error_here, this uses the position as given and skips no blanks.
bool qv_compiler__syntax_error_at(qv_program_compiler_context_t *ctx, const qv_compiler_state_t *at,
                                  const char *detail) {
  if (ctx->error_code != 0) return false;
  set_at(ctx, *at, detail);
  return false;
}

bool qv_compiler__missing_semicolon(qv_program_compiler_context_t *ctx, const char *after) {
  if (ctx->error_code != 0) return false;
  const uint8_t *found = qv_compiler__peek(ctx);
  qv_buffer_t detail = {};
  qv_buffer__add_cstr(&detail, "expected ';' ");
  qv_buffer__add_cstr(&detail, after);
  qv_buffer__add_cstr(&detail, ", found ");
  add_token(&detail, found);
  qv_buffer__add_char(&detail, 0);
  // The message names the token that was found, but the position is where the ';' belongs. With "x
  // = 1" on one line and "y = 2;" on the next, it reads "found 'y'" and points right behind the 1.
  set_at(ctx, behind(ctx), reinterpret_cast<const char *>(detail.data));
  release(&detail);
  return false;
}

// Here true means that the error was set, the reverse of what the functions above return. False
// with no error set means the text goes on, and the caller has to deal with what stands there.
bool qv_compiler__unclosed(qv_program_compiler_context_t *ctx, const char *what, const qv_compiler_state_t *open) {
  if (ctx->error_code != 0) return false;
  if (*qv_compiler__peek(ctx) != 0) return false;
  qv_buffer_t detail = {};
  qv_buffer__add_cstr(&detail, "the file ends before the '}' that closes ");
  qv_buffer__add_cstr(&detail, what);
  qv_buffer__add_cstr(&detail, " opened at line ");
  qv_buffer__add_int(&detail, open->line, 0);
  qv_buffer__add_char(&detail, 0);
  set_at(ctx, *ctx->states.top, reinterpret_cast<const char *>(detail.data));
  release(&detail);
  return true;
}

void qv_compiler__add_token(qv_buffer_t *buffer, const uint8_t *p) { add_token(buffer, p); }

bool qv_compiler__declared_twice(qv_program_compiler_context_t *ctx, uint32_t code, const qv_compiler_state_t *at,
                                 const char *prefix, uint32_t name) {
  if (ctx->error_code != 0) return false;
  // A copy, since `at` belongs to the caller and must not move when the blanks before the name are
  // skipped.
  qv_compiler_state_t word = *at;
  qv_compiler__skip_blanks(&word);
  qv_buffer_t detail = {};
  qv_buffer__add_cstr(&detail, prefix);
  // `name` must be an id the program has: the lookup doesn't check its range.
  const qv_program_symbol_t *s = qv_program__get_symbol(ctx->program, name);
  qv_buffer__add_str(&detail, s->bytes, s->length);
  qv_buffer__add_char(&detail, 0);
  set_at(ctx, word, reinterpret_cast<const char *>(detail.data));
  // Has to come after set_at, which stores QV_CERR_SYNTAX. With another code in place,
  // misspelt_keyword leaves this error alone.
  ctx->error_code = code;
  release(&detail);
  return false;
}

bool qv_compiler__no_statement(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  const uint8_t *p = qv_compiler__peek(ctx);
  const uint32_t length = word_length(p);
  // When no word stands here the result is -1, which leads to the default case and the general
  // message.
  const int keyword = length == 0 ? -1 : qv_compiler__reserved_word(p, length);
  switch (keyword) {
    case QV_KW_ELSE:
      return qv_compiler__syntax_error_here(ctx, "'else' must follow the block of an 'if'");
    case QV_KW_CATCH:
      return qv_compiler__syntax_error_here(ctx, "'catch' must follow the block of a 'try'");
    case QV_KW_FN:
    case QV_KW_TYPE:
    case QV_KW_ENUM:
    case QV_KW_USE:
    case QV_KW_TASK:
    case QV_KW_NATIVE:
    case QV_KW_PRIVATE:
    case QV_KW_ABSTRACT:
    case QV_KW_STATIC: {
      qv_buffer_t detail = {};
      qv_buffer__add_cstr(&detail, "expected a statement, found ");
      add_token(&detail, p);
      qv_buffer__add_cstr(&detail, "; a declaration cannot stand in a function's body: is the '}' that ends the "
                                   "function before it missing?");
      qv_buffer__add_char(&detail, 0);
      qv_compiler__syntax_error_here(ctx, reinterpret_cast<const char *>(detail.data));
      release(&detail);
      return false;
    }
    default:
      return qv_compiler__expected(ctx, "a statement");
  }
}

bool qv_compiler__no_declaration(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  const uint8_t *p = qv_compiler__peek(ctx);
  if (*p == '}') return qv_compiler__syntax_error_here(ctx, "this '}' closes no block: one '}' too many before it");
  // Both names are 8 bytes long, so p[8] is the byte right behind them; a longer name such as
  // "@libraryx" is not taken for either.
  if (*p == '@' && (strncmp(reinterpret_cast<const char *>(p), "@library", 8) == 0 ||
                    strncmp(reinterpret_cast<const char *>(p), "@include", 8) == 0) &&
      !is_ident(p[8]))
    return qv_compiler__syntax_error_here(
        ctx, "@library and @include belong in the header of project.qvl, before every declaration");
  const uint32_t length = word_length(p);
  const char *keyword = likely_keyword(p, length, true);
  qv_buffer_t detail = {};
  if (keyword != nullptr) {
    qv_buffer__add_char(&detail, '\'');
    qv_buffer__add_str(&detail, p, length);
    qv_buffer__add_cstr(&detail, "' is not a keyword; did you mean '");
    qv_buffer__add_cstr(&detail, keyword);
    qv_buffer__add_cstr(&detail, "'?");
  } else {
    qv_buffer__add_cstr(&detail, "expected a declaration (fn, type, enum, var or use), found ");
    add_token(&detail, p);
    // Added for an ordinary word, as in "x = 1;" outside a function. A reserved word such as
    // "else" doesn't get it.
    if (length != 0 && qv_compiler__reserved_word(p, length) < 0)
      qv_buffer__add_cstr(&detail, "; statements belong in the body of a function");
  }
  qv_buffer__add_char(&detail, 0);
  qv_compiler__syntax_error_here(ctx, reinterpret_cast<const char *>(detail.data));
  release(&detail);
  return false;
}

// Runs after a syntax error has been set and may replace it, while the others refuse to touch one.
// `start` is where the statement or declaration began. True means that the hint took the place of
// the old error.
bool qv_compiler__misspelt_keyword(qv_program_compiler_context_t *ctx, const qv_compiler_state_t *start,
                                   bool declaration) {
  if (ctx->error_code != QV_CERR_SYNTAX) return false;
  const uint8_t *p = start->cursor;
  const uint32_t length = word_length(p);
  const char *keyword = likely_keyword(p, length, declaration);
  if (keyword == nullptr) return false;
  // A variable of that name is what the statement means.
  const uint32_t symbol = qv_program__resolve_symbol(ctx->program, p, length);
  // Id 0 means the name was never interned, so no variable can bear it and the lookup is skipped.
  if (symbol != 0 && qv_compiler_var__lookup(&ctx->scopes, symbol) != nullptr) return false;
  // Only when the text stopped making sense right after the word, or after
  // the parentheses that follow it ("whle (i < 3) {").
  const qv_compiler_state_t *err = ctx->states.last_pushed;
  if (err == nullptr) return false;
  const uint8_t *after = p + length;
  skip_blanks(&after);
  const uint8_t *after_group = past_parentheses(after);
  skip_blanks(&after_group);
  const uint8_t *stop = err->cursor;
  // missing_semicolon places its error before the blanks, so all three positions are moved past
  // blanks before they are compared.
  skip_blanks(&stop);
  // In "whle (i < 3) {" `after` is the '(' and `after_group` the '{'; an error at either, or on
  // the word itself, fits a misspelt keyword. An error further on has another cause, and its
  // message stays.
  if (stop != after && stop != after_group && stop != p) return false;
  qv_buffer_t detail = {};
  qv_buffer__add_char(&detail, '\'');
  qv_buffer__add_str(&detail, p, length);
  qv_buffer__add_cstr(&detail, "' is not a keyword; did you mean '");
  qv_buffer__add_cstr(&detail, keyword);
  qv_buffer__add_cstr(&detail, "'?");
  qv_buffer__add_char(&detail, 0);
  ctx->error_code = 0;
  // The error moves from where parsing stopped back to the word itself.
  set_at(ctx, *start, reinterpret_cast<const char *>(detail.data));
  release(&detail);
  return true;
}

}  // extern "C"
