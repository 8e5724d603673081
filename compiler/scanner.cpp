// The scanner: blanks and comments, the state stack with its backtracking,
// keywords, identifiers, operator tokens, primitive type names and escapes.
#include <cstdio>
#include <cstring>

#include "compiler/compiler.h"
#include "qv/memory.h"

namespace {

// Capacity of the state stack when it is first allocated; qv_compiler__push_state doubles it each
// time it fills up.
constexpr uint32_t kFirstStates = 64;

struct Word {
  const char *text;
  uint32_t length;
};

// The position of a word is its keyword number, so the order must agree with the QV_KW_ constants,
// and each length must equal the length of its text because comparisons rely on it. The words
// numbered below QV_KW_RESERVED_COUNT enter the reserved table; a word from that number on still
// matches as a keyword but stays usable as a name.
constexpr Word kKeywords[QV_KW_COUNT] = {
    {"use", 3},     {"alias", 5},   {"type", 4},     {"enum", 4},     {"static", 6},   {"native", 6},
    {"fn", 2},      {"task", 4},    {"return", 6},   {"var", 3},      {"if", 2},       {"else", 4},
    {"while", 5},   {"do", 2},      {"for", 3},      {"break", 5},    {"continue", 8}, {"at", 2},
    {"true", 4},    {"false", 5},   {"null", 4},     {"extern", 6},   {"include", 7},  {"is", 2},
    {"as", 2},      {"try", 3},     {"catch", 5},    {"throw", 5},    {"abstract", 8}, {"in", 2},
    {"skip", 4},    {"limit", 5},   {"sampling", 8}, {"private", 7},  {"without", 7},  {"extends", 7},
};

struct Primitive {
  const char *text;
  uint32_t length;
  uint8_t tag;
};

// The order does not decide between names that share a beginning: "node" stands before "nodeTime",
// but the lookups compare either the full length or the character after the match.
constexpr Primitive kPrimitives[] = {
    {"bool", 4, QV_BOOL},       {"char", 4, QV_CHAR},           {"int", 3, QV_INT},
    {"float", 5, QV_FLOAT},     {"time", 4, QV_TIME},           {"duration", 8, QV_DURATION},
    {"geo", 3, QV_GEO},         {"node", 4, QV_NODE},           {"nodeTime", 8, QV_NODE_TIME},
    {"nodeIndex", 9, QV_NODE_INDEX}, {"nodeList", 8, QV_NODE_LIST}, {"nodeGeo", 7, QV_NODE_GEO},
    {"function", 8, QV_FUNCTION}, {"ti2d", 4, QV_TI2D},         {"ti3d", 4, QV_TI3D},
    {"ti4d", 4, QV_TI4D},       {"ti5d", 4, QV_TI5D},           {"ti6d", 4, QV_TI6D},
    {"ti10d", 5, QV_TI10D},     {"tf2d", 4, QV_TF2D},           {"tf3d", 4, QV_TF3D},
    {"tf4d", 4, QV_TF4D},
};

inline bool is_alpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool is_ident_start(uint8_t c) { return is_alpha(c) || c == '_'; }
inline bool is_ident(uint8_t c) { return is_alpha(c) || is_digit(c) || c == '_'; }

// The reserved-word table: 256 slots of keyword numbers (255 empty), keyed
// by h = h * 31 + byte over the word, finished with the 32-bit MurmurHash3
// finaliser; collisions probe the following slots.
uint32_t word_hash(const uint8_t *bytes, uint32_t length) {
  uint32_t h = 0;
  // Bytes from 0x80 up are sign-extended before they are added. The table and the lookups share
  // this function, so both sides get the same value for the same bytes.
  for (uint32_t i = 0; i < length; i++) h = h * 31u + (uint32_t)(int32_t)(int8_t)bytes[i];
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// The value 255 marks an empty slot, so a keyword number must stay below it. Probing ends because
// the words fill only part of the 256 slots.
struct ReservedTable {
  uint8_t slots[256];
  ReservedTable() {
    memset(slots, 255, sizeof(slots));
    for (uint8_t k = 0; k < QV_KW_RESERVED_COUNT; k++) {
      uint32_t i = word_hash(reinterpret_cast<const uint8_t *>(kKeywords[k].text), kKeywords[k].length) & 255u;
      while (slots[i] != 255) i = (i + 1) & 255u;
      slots[i] = k;
    }
  }
};

// The table is built on the first call and only read afterwards; the language makes the
// initialisation of a function's static happen once, also with several threads.
const ReservedTable &reserved_table() {
  static const ReservedTable table;
  return table;
}

qv_compiler_state_t *top(qv_program_compiler_context_t *ctx) { return ctx->states.top; }

// What a name may be: Symbol takes any identifier, reserved words included; Name refuses reserved
// words; VarName does so too, but treats a lone "_" as a variable without a name.
enum class Ident { Symbol, Name, VarName };

// On success the symbol is in ctx->last_symbol and the cursor stands after the name. On failure no
// error is set, so the caller may try another form; the blanks before the name stay consumed,
// since they were skipped in the state below the pushed one.
bool read_identifier(qv_program_compiler_context_t *ctx, Ident mode) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  // The top is fetched after the push, because a push can move the whole stack to new memory.
  qv_compiler_state_t *s = top(ctx);
  const uint8_t *start = s->cursor;
  if (!is_ident_start(*start)) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  const uint8_t *p = start + 1;
  while (is_ident(*p)) p++;
  const uint32_t length = (uint32_t)(p - start);
  // Symbol 0 means "no name": qv_compiler_var__push gives such a variable a slot but leaves it out
  // of the name index, so several "_" can be declared in one scope.
  if (mode == Ident::VarName && length == 1 && *start == '_') {
    s->cursor = p;
    ctx->last_symbol = 0;
    qv_compiler_validate_scope(ctx);
    return true;
  }
  if (mode != Ident::Symbol && qv_compiler__reserved_word(start, length) >= 0) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  s->cursor = p;
  ctx->last_symbol = qv_program__encode_symbol(ctx->program, start, length);
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // namespace

extern "C" {

// Changes only the state it is given, so it also works on a copy to look ahead. Line ends are
// tested before comments, which lets them end a line comment and keeps the line count right inside
// block comments.
void qv_compiler__skip_blanks(qv_compiler_state_t *state) {
  const uint8_t *p = state->cursor;
  bool line_comment = false;
  bool block_comment = false;
  uint8_t prev = ' ';
  for (;;) {
    const uint8_t c = *p;
    // The closing zero byte stops the scan inside a comment as well, so the cursor does not run
    // past the source.
    if (c == 0) break;
    if (qv_compiler__line_end(p)) {
      state->line++;
      // The line start is the line-end byte itself, not the byte after it: the first character of
      // a later line is at distance 1 from it, while on the first line that distance is 0.
      state->line_start = p;
      line_comment = false;
      p++;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      p++;
    } else if (c == 0xC2 && p[1] == 0xA0) {
      p += 2;
      prev = 0xA0;
      continue;
    } else if (c == '/') {
      if (line_comment) {
        p++;
      } else if (block_comment) {
        if (prev == '*') block_comment = false;
        p++;
      } else if (p[1] == '/') {
        line_comment = true;
        p += 2;
      } else if (p[1] == '*') {
        block_comment = true;
        p += 2;
        prev = 0;  // the star of the opener does not close the comment
        continue;
      } else {
        break;
      }
    } else if (line_comment || block_comment) {
      p++;
    } else {
      break;
    }
    prev = c;
  }
  state->cursor = p;
}

// Opens a trial state at the current position. It notes how many ops, unresolved references and
// functions exist, which tells qv_compiler__take_back what was there before the trial. Each push
// must be ended by one qv_compiler_validate_scope (keep) or one qv_compiler__fail_state (discard).
void qv_compiler__push_state(qv_program_compiler_context_t *ctx) {
  auto &st = ctx->states;
  const uint32_t ops = qv_compiler__next_op(ctx);
  if (st.top == nullptr) {
    if (st.base == nullptr) {
      st.base = static_cast<qv_compiler_state_t *>(qv_calloc_tls(kFirstStates * sizeof(qv_compiler_state_t)));
      if (st.base == nullptr) qv_memory__fatal("scanner states", kFirstStates * sizeof(qv_compiler_state_t));
      st.end = st.base + kFirstStates;
    }
    qv_compiler_state_t *s = st.base;
    s->cursor = ctx->source;
    s->line_start = ctx->source;
    s->line = 1;
    s->op_mark = ops;
    s->unresolved_mark = ctx->unresolved.count;
    s->function_mark = ctx->program->functions.size;
    st.top = s;
    st.last_pushed = s;
    return;
  }
  // A full stack moves to memory twice as large, 64 states becoming 128. A pointer to a state
  // taken before a push may therefore be stale after it; code that needs an old position keeps a
  // copy of the state.
  if (st.top + 1 == st.end) {
    const size_t used = (size_t)(st.end - st.base);
    const size_t cap = used * 2;
    auto *fresh = static_cast<qv_compiler_state_t *>(qv_calloc_tls(cap * sizeof(qv_compiler_state_t)));
    if (fresh == nullptr) qv_memory__fatal("scanner states", cap * sizeof(qv_compiler_state_t));
    memcpy(fresh, st.base, used * sizeof(qv_compiler_state_t));
    // Both pointers are carried over as offsets, while the old base is still there to measure
    // from.
    st.top = fresh + (st.top - st.base);
    st.last_pushed = fresh + (st.last_pushed - st.base);
    qv_free_tls(st.base, used * sizeof(qv_compiler_state_t));
    st.base = fresh;
    st.end = fresh + cap;
  }
  qv_compiler_state_t *s = st.top + 1;
  s->cursor = st.top->cursor;
  s->line_start = st.top->line_start;
  s->line = st.top->line;
  s->op_mark = ops;
  s->unresolved_mark = ctx->unresolved.count;
  s->function_mark = ctx->program->functions.size;
  st.top = s;
  // last_pushed is not moved back when a state is popped, so an error can still be placed where
  // the latest trial began.
  st.last_pushed = s;
}

// Accepts the top state: its position passes to the state below, which keeps its own marks. If the
// enclosing form fails later, it therefore takes back the ops of the accepted part too. The base
// state has nothing below it and is not popped.
void qv_compiler_validate_scope(qv_program_compiler_context_t *ctx) {
  auto &st = ctx->states;
  if (st.top == nullptr || st.top == st.base) {
    fputs("inconsistency error (qv_compiler_validate_scope)\n", stderr);
    return;
  }
  qv_compiler_state_t *below = st.top - 1;
  below->cursor = st.top->cursor;
  below->line_start = st.top->line_start;
  below->line = st.top->line;
  st.top = below;
}

void qv_compiler__fail_state(qv_program_compiler_context_t *ctx) {
  auto &st = ctx->states;
  if (st.top == nullptr) return;
  // The undo comes before the pop because it needs the marks of the failing state. The base state
  // is undone but stays on the stack.
  qv_compiler__take_back(ctx, st.top);
  if (st.top != st.base) st.top--;
}

// Skips blanks in the top state for good and returns a pointer into the source, without opening a
// state or consuming the character.
const uint8_t *qv_compiler__peek(qv_program_compiler_context_t *ctx) {
  qv_compiler__skip_blanks(ctx->states.top);
  return ctx->states.top->cursor;
}

// Returns the keyword number or -1. An empty slot proves absence, because insertion would have
// used it; the loop bound covers a table without one.
int qv_compiler__reserved_word(const uint8_t *bytes, uint32_t length) {
  const ReservedTable &t = reserved_table();
  uint32_t i = word_hash(bytes, length) & 255u;
  for (uint32_t n = 0; n < 256; n++) {
    const uint8_t k = t.slots[i];
    if (k == 255) return -1;
    if (kKeywords[k].length == length && memcmp(kKeywords[k].text, bytes, length) == 0) return k;
    i = (i + 1) & 255u;
  }
  return -1;
}

// A character without a special meaning stands for itself, which is how an escaped quote or
// backslash comes out right.
uint8_t qv_compiler__escape(uint8_t c) {
  switch (c) {
    case 'a':
      return 7;
    case 'b':
      return 8;
    case 'f':
      return 12;
    case 'n':
      return 10;
    case 'r':
      return 13;
    case 't':
      return 9;
    case 'v':
      return 11;
    default:
      return c;
  }
}

// Compares the complete word, so "nodeTime" does not match "node"; 0 means that the word is no
// primitive type.
uint8_t qv_compiler__primitive_tag(const uint8_t *bytes, uint32_t length) {
  for (const Primitive &p : kPrimitives)
    if (p.length == length && memcmp(p.text, bytes, length) == 0) return p.tag;
  return 0;
}

bool qv_compiler__match_keyword(qv_program_compiler_context_t *ctx, uint32_t k) {
  if (k >= QV_KW_COUNT) return false;
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = top(ctx);
  const Word &w = kKeywords[k];
  // The character after the word must not continue an identifier: "iffy" does not match "if". It
  // is read only after the whole word matched, so the read stays within the source and its closing
  // zero.
  if (strncmp(reinterpret_cast<const char *>(s->cursor), w.text, w.length) != 0 || is_ident(s->cursor[w.length])) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  s->cursor += w.length;
  qv_compiler_validate_scope(ctx);
  return true;
}

// On success one state stays open, and the caller must end it with qv_compiler_validate_scope or
// qv_compiler__fail_state. On failure nothing stays open, so a caller can simply return false.
bool qv_compiler__begin_keyword(qv_program_compiler_context_t *ctx, uint32_t k) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  // The match opens and accepts a state of its own, which moves the position of the state opened
  // above past the keyword.
  if (!qv_compiler__match_keyword(ctx, k)) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  return true;
}

bool qv_compiler__match_question(qv_program_compiler_context_t *ctx) {
  qv_compiler_state_t *s = top(ctx);
  qv_compiler__skip_blanks(s);
  if (s->cursor[0] == '?' && s->cursor[1] != '=' && s->cursor[1] != '?') {
    s->cursor++;
    return true;
  }
  return false;
}

// Compares only the given text and does not look at what follows: "ab" also matches the beginning
// of "abc".
bool qv_compiler__match_text(qv_program_compiler_context_t *ctx, const char *text) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = top(ctx);
  const size_t n = strlen(text);
  if (strncmp(reinterpret_cast<const char *>(s->cursor), text, n) != 0) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  s->cursor += n;
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__match_char(qv_program_compiler_context_t *ctx, uint8_t c) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = top(ctx);
  // A zero is refused, otherwise it would match the end of the source and move the cursor beyond
  // it.
  if (c == 0 || *s->cursor != c) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  s->cursor++;
  qv_compiler_validate_scope(ctx);
  return true;
}

// Matches c unless not_next follows directly, without consuming that second character: with '='
// and '=', "= 1" matches and "== 1" does not.
bool qv_compiler__match_char_not(qv_program_compiler_context_t *ctx, uint8_t c, uint8_t not_next) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = top(ctx);
  if (c == 0 || s->cursor[0] != c || s->cursor[1] == not_next) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  s->cursor++;
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__read_symbol(qv_program_compiler_context_t *ctx) { return read_identifier(ctx, Ident::Symbol); }

bool qv_compiler__read_name(qv_program_compiler_context_t *ctx) { return read_identifier(ctx, Ident::Name); }

bool qv_compiler__read_var_name(qv_program_compiler_context_t *ctx) { return read_identifier(ctx, Ident::VarName); }

// Meant for use after a name failed to match: it returns true only when it has set an error, as in
// "'while' is a reserved word and cannot name a variable". With false the caller still has to
// report something itself.
bool qv_compiler__refuse_reserved_name(qv_program_compiler_context_t *ctx, const char *what) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  const uint8_t *start = ctx->states.top->cursor;
  if (!is_ident_start(*start)) return false;
  const uint8_t *p = start + 1;
  while (is_ident(*p)) p++;
  const uint32_t length = (uint32_t)(p - start);
  if (qv_compiler__reserved_word(start, length) < 0) return false;
  // The error stands on the word: its position is the state pushed last.
  qv_compiler__push_state(ctx);
  qv_buffer__add_cstr(&ctx->error_detail, "'");
  qv_buffer__add_str(&ctx->error_detail, start, length);
  qv_buffer__add_cstr(&ctx->error_detail, "' is a reserved word and cannot name a ");
  qv_buffer__add_cstr(&ctx->error_detail, what);
  ctx->error_code = QV_CERR_SYNTAX;
  qv_compiler__fail_state(ctx);
  return true;
}

// Reads one binary operator and writes its code only on success. Two-character operators are
// tested before their one-character beginnings, so "<=" does not become "<".
bool qv_compiler__scan_token(qv_program_compiler_context_t *ctx, uint32_t *code) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = top(ctx);
  const uint8_t *p = s->cursor;
  uint32_t c = 0;
  uint32_t n = 0;
  switch (p[0]) {
    case '+':
      // "++" and "--" are refused as a whole instead of giving a first "+" or "-".
      if (p[1] != '+') c = QV_OPER_ADD, n = 1;
      break;
    case '-':
      if (p[1] != '-') c = QV_OPER_SUB, n = 1;
      break;
    case '/':
      // No check for a comment is needed, since the blanks skipped above include comments.
      c = QV_OPER_DIV, n = 1;
      break;
    case '*':
      c = QV_OPER_MUL, n = 1;
      break;
    case '%':
      c = QV_OPER_MOD, n = 1;
      break;
    case '^':
      c = QV_OPER_POW, n = 1;
      break;
    case '=':
      // A single "=" is no operator here; it leaves n at 0 and the match fails.
      if (p[1] == '=') c = QV_OPER_EQ, n = 2;
      break;
    case '!':
      if (p[1] == '=') c = QV_OPER_NE, n = 2;
      break;
    case '<':
      if (p[1] == '=') c = QV_OPER_LE, n = 2;
      else c = QV_OPER_LT, n = 1;
      break;
    case '>':
      if (p[1] == '=') c = QV_OPER_GE, n = 2;
      else c = QV_OPER_GT, n = 1;
      break;
    case '|':
      if (p[1] == '|') c = QV_OPER_OR, n = 2;
      break;
    case '&':
      if (p[1] == '&') c = QV_OPER_AND, n = 2;
      break;
    case 'i':
    case 'a':
      if (p[1] == 's') {
        // "is" and "as" need blanks after them; otherwise the letters start
        // a name ("isValid", "as(").
        qv_compiler_state_t after = *s;
        after.cursor = p + 2;
        qv_compiler__skip_blanks(&after);
        if (after.cursor != p + 2) {
          // The line fields move with the cursor, as the blanks may have crossed line ends.
          s->cursor = after.cursor;
          s->line = after.line;
          s->line_start = after.line_start;
          *code = p[0] == 'i' ? QV_OPER_IS : QV_OPER_AS;
          qv_compiler_validate_scope(ctx);
          return true;
        }
      }
      break;
    default:
      break;
  }
  if (n == 0) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  s->cursor += n;
  *code = c;
  qv_compiler_validate_scope(ctx);
  return true;
}

// Leaves the type's tag in ctx->literal_tag. Type arguments in "<...>" are passed over with
// qv_compiler__skip_type_args, and if that fails the whole match fails.
bool qv_compiler__primitive_type(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = top(ctx);
  const uint8_t *p = s->cursor;
  const Primitive *found = nullptr;
  for (const Primitive &prim : kPrimitives) {
    // A letter or digit after the match rejects it, so for "nodeTime" the entry "node" fails on
    // the "T" and the search goes on to the longer name.
    if (strncmp(reinterpret_cast<const char *>(p), prim.text, prim.length) == 0 && !is_alpha(p[prim.length]) &&
        !is_digit(p[prim.length])) {
      found = &prim;
      break;
    }
  }
  if (found == nullptr) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  s->cursor = p + found->length;
  ctx->literal_tag = found->tag;
  if (ctx->error_code == 0 && *qv_compiler__peek(ctx) == '<') {
    if (!qv_compiler__skip_type_args(ctx)) {
      qv_compiler__fail_state(ctx);
      return false;
    }
  }
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // extern "C"
