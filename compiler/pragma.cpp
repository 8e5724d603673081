// Pragmas ("@name" with optional arguments), string literals read as
// symbols, and the constants of declarations.
#include <cstring>

#include "compiler/compiler.h"

namespace {

inline bool is_pragma_char(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The name lies in the source text with no terminator of its own. Comparing lengths first keeps
// memcmp within the name and stops a prefix from matching: "test" does not match "tests".
bool name_is(const uint8_t *bytes, uint32_t length, const char *text) {
  return strlen(text) == length && memcmp(bytes, text, length) == 0;
}

// "(" name ["," version] ")" of a library, or "(" directory ")" of an
// include; the record is positioned at the closing parenthesis.
bool library_arguments(qv_program_compiler_context_t *ctx, bool include) {
  uint32_t name = 0;
  // The version slot also marks the kind of record: an include carries QV_LIBRARY_INCLUDE there, a
  // library its version symbol, or 0 when none is written.
  uint32_t version = include ? QV_LIBRARY_INCLUDE : 0;
  if (!qv_compiler__match_char(ctx, '(') || !qv_compiler__string_symbol(ctx, &name)) return false;
  if (!include && qv_compiler__match_char(ctx, ',') && !qv_compiler__string_symbol(ctx, &version)) return false;
  qv_compiler__peek(ctx);
  const qv_program_pos_t pos = qv_compiler__position(ctx);
  if (!qv_compiler__match_char(ctx, ')')) return false;
  // The record is added only after the closing parenthesis has matched, so a malformed argument
  // list adds no library.
  qv_program_library__add(&ctx->libraries, name, version, qv_program_pos__head(pos.module, pos.line), pos.column);
  return true;
}

bool permission_arguments(qv_program_compiler_context_t *ctx, qv_compiler_pragmas_t *pragmas) {
  if (pragmas->permissions != 0) {
    qv_compiler__set_error_detail(ctx, QV_CERR_SYNTAX, "double definition of permission");
    return false;
  }
  if (!qv_compiler__match_char(ctx, '(')) {
    qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
    return false;
  }
  uint32_t name = 0;
  while (qv_compiler__string_symbol(ctx, &name)) {
    // Creating a name that already exists returns its old id, so a name repeated in the list just
    // sets the same bit again.
    const uint32_t id = qv_program__create_permission(ctx->program, name);
    uint64_t bit = 0;
    if (!qv_program__permission_bit(id, &bit)) {
      // A mask has 64 bits; a further permission would share one.
      qv_compiler__set_error_detail(ctx, QV_CERR_SYNTAX, "too many permissions");
      return false;
    }
    pragmas->permissions |= bit;
    if (!qv_compiler__match_char(ctx, ',')) break;
  }
  // The loop ends both at the end of the list and at a string that failed, so error_code is tested
  // before the closing parenthesis is looked for.
  if (ctx->error_code != 0 || !qv_compiler__match_char(ctx, ')')) {
    qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
    return false;
  }
  return true;
}

// Arguments of a pragma this compiler does not interpret: "()" or a list
// of constants and strings.
bool other_arguments(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__match_char(ctx, '(')) return true;
  if (qv_compiler__match_char(ctx, ')')) return true;
  for (;;) {
    uint32_t symbol = 0;
    if (!qv_compiler__constant(ctx) && !qv_compiler__string_symbol(ctx, &symbol)) return false;
    if (!qv_compiler__match_char(ctx, ',')) break;
  }
  return qv_compiler__match_char(ctx, ')');
}

}  // namespace

extern "C" {

bool qv_compiler__pragma(qv_program_compiler_context_t *ctx, bool allow_libraries, qv_compiler_pragmas_t *pragmas) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  // Reading constants as arguments may emit ops; this mark lets the end of the function drop them
  // again.
  const uint32_t op_mark = qv_compiler__next_op(ctx);
  qv_compiler_state_t *s = ctx->states.top;
  const uint8_t *name = s->cursor + 1;
  const uint8_t *p = name;
  if (s->cursor[0] == '@')
    while (is_pragma_char(*p)) p++;
  const uint32_t length = (uint32_t)(p - name);
  // Without a leading '@' the scan never ran and length is 0; a lone '@' also has length 0 and is
  // refused here.
  if (s->cursor[0] != '@' || length == 0) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  // The cursor must pass the name before the argument readers run, since they continue from the
  // current state.
  s->cursor = p;
  qv_program__encode_symbol(ctx->program, name, length);
  bool ok = true;
  if (name_is(name, length, "library") || name_is(name, length, "include")) {
    // Only "library" and "include" reach this line, so the first letter tells them apart. When
    // libraries are not allowed, the arguments are not read and nothing is recorded.
    ok = allow_libraries && library_arguments(ctx, name[0] == 'i');
  } else if (name_is(name, length, "permission")) {
    ok = permission_arguments(ctx, pragmas);
  } else if (name_is(name, length, "unserializable")) {
    pragmas->unserializable = 1;
  } else if (name_is(name, length, "primitive")) {
    pragmas->primitive = 1;
  } else if (name_is(name, length, "test")) {
    pragmas->test = 1;
  } else if (name_is(name, length, "quiet")) {
    pragmas->quiet = 1;
  } else if (name_is(name, length, "expose")) {
    pragmas->expose = 1;
  } else if (name_is(name, length, "json_direct_param")) {
    pragmas->json_direct_param = 1;
  } else if (name_is(name, length, "reserved")) {
    pragmas->reserved = 1;
  } else if (name_is(name, length, "write")) {
    pragmas->mode = 1;
  } else if (name_is(name, length, "copy_on_write")) {
    pragmas->mode = 2;
  } else if (name_is(name, length, "volatile")) {
    pragmas->mode = 3;
  } else {
    ok = other_arguments(ctx);
  }
  if (!ok) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  // Literal arguments leave no ops.
  qv_compiler__truncate_ops(ctx, op_mark);
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__pragmas(qv_program_compiler_context_t *ctx, qv_compiler_pragmas_t *pragmas) {
  while (qv_compiler__pragma(ctx, false, pragmas)) {
  }
  return ctx->error_code == 0;
}

// Decodes a double-quoted literal into the scratch buffer and enters the result as a symbol.
// `*symbol` is written only on success.
bool qv_compiler__string_symbol(qv_program_compiler_context_t *ctx, uint32_t *symbol) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = ctx->states.top;
  if (s->cursor[0] != '"') {
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_compiler__scratch_reset(ctx);
  const uint8_t *p = s->cursor + 1;
  for (;;) {
    const uint8_t c = *p;
    if (c == '"') break;
    // A backslash just before the terminating zero is caught here, because the escape step of two
    // bytes would otherwise jump over the end of the text.
    if (c == 0 || (c == '\\' && p[1] == 0)) {
      qv_compiler__fail_state(ctx);
      return false;
    }
    // An escaped "\${" never gets here, as the escape branch consumes the backslash and the '$'
    // together. The cursor is moved first so that the error points at the "${" and not at the
    // opening quote.
    if (c == '$' && p[1] == '{') {
      s->cursor = p;
      qv_compiler__set_error_detail(ctx, QV_CERR_BAD_STRING,
                                    "a constant string cannot hold '${...}': its value is fixed when the program is "
                                    "built (write \\${ for the two characters)");
      qv_compiler__fail_state(ctx);
      return false;
    }
    if (c == '\\') {
      qv_compiler__scratch_add(ctx, qv_compiler__escape(p[1]));
      // A line end behind a backslash is skipped with the escape, so it has to be counted here or
      // later positions would be a line short.
      if (qv_compiler__line_end(p + 1)) {
        s->line++;
        s->line_start = p + 1;
      }
      p += 2;
      continue;
    }
    if (qv_compiler__line_end(p)) {
      s->line++;
      s->line_start = p;
    }
    qv_compiler__scratch_add(ctx, c);
    p++;
  }
  s->cursor = p + 1;
  *symbol = qv_program__encode_symbol(ctx->program, ctx->scratch.data, ctx->scratch.length);
  qv_compiler_validate_scope(ctx);
  return true;
}

// Tries each kind of constant in turn and writes tag and value only when one matches. For a string
// the value is its symbol id.
bool qv_compiler__decl_constant(qv_program_compiler_context_t *ctx, uint32_t *tag, uint64_t *value) {
  if (ctx->error_code != 0) return false;
  if (qv_compiler__match_keyword(ctx, QV_KW_NULL)) {
    *tag = QV_NULL;
    *value = 0;
    return true;
  }
  if (qv_compiler__match_keyword(ctx, QV_KW_TRUE)) {
    *tag = QV_BOOL;
    *value = 1;
    return true;
  }
  if (qv_compiler__match_keyword(ctx, QV_KW_FALSE)) {
    *tag = QV_BOOL;
    *value = 0;
    return true;
  }
  if (*qv_compiler__peek(ctx) == '\'' && qv_compiler__char_literal(ctx)) {
    *tag = ctx->literal_tag;
    *value = ctx->literal_value;
    return true;
  }
  // A bad character literal may have set an error, and then no number is tried.
  if (ctx->error_code == 0 && qv_compiler__read_number(ctx)) {
    *tag = ctx->literal_tag;
    *value = ctx->literal_value;
    return true;
  }
  uint32_t symbol = 0;
  if (qv_compiler__string_symbol(ctx, &symbol)) {
    *tag = QV_OBJECT;
    *value = symbol;
    return true;
  }
  return false;
}

}  // extern "C"
