// String templates: double-quoted text with "${expression}" interpolations.
// A plain string is a symbol; an interpolated one is built at run time in
// the text buffer of its nesting depth from fragments and values.
#include "compiler/compiler.h"

namespace {

// Appends one piece at the current depth. The entry list works as a stack shared with enclosing
// strings: an inner string puts its entries above theirs and drops them when it ends. Fragment
// text is copied out of the scratch text here, so the caller may reset that text only afterwards.
bool add_entry(qv_program_compiler_context_t *ctx, uint32_t op) {
  if (ctx->template_count == QV_COMPILER_TEMPLATE_ENTRIES) {
    qv_compiler__set_error_detail(ctx, QV_CERR_TOO_MANY_TEMPLATE,
                                  "a string holds at most 64 pieces of text and '${...}' values, counting those of "
                                  "the strings it holds; build it in parts");
    return false;
  }
  qv_compiler_template_entry_t &e = ctx->templates[ctx->template_count++];
  e.op = op;
  e.depth = ctx->template_depth;
  e.frag_offset = 0;
  e.frag_length = 0;
  if (op == QV_OP_STORE_FRAG) {
    e.frag_length = ctx->scratch.length;
    e.frag_offset = qv_program__encode_fragments(ctx, ctx->scratch.data, ctx->scratch.length);
  }
  return true;
}

// The text read so far becomes a fragment entry.
bool flush_text(qv_program_compiler_context_t *ctx) {
  if (ctx->scratch.length == 0) return true;
  if (!add_entry(ctx, QV_OP_STORE_FRAG)) return false;
  qv_compiler__scratch_reset(ctx);
  return true;
}

// "${" expression [";"] "}" with the cursor after "${".
bool interpolation(qv_program_compiler_context_t *ctx) {
  // Checked before the depth is raised, so stored entries stay below this limit. A string without
  // values is still accepted at the limit, since it needs no text buffer.
  if (ctx->template_depth >= QV_COMPILER_TEMPLATE_DEPTH) {
    qv_compiler__set_error_detail(ctx, QV_CERR_TOO_MANY_TEMPLATE,
                                  "strings with '${...}' nest at most four deep inside one another");
    return false;
  }
  if (!flush_text(ctx)) return false;
  // Strings inside the expression must build in another buffer, or they would overwrite this one.
  // The pending text is flushed first because they also reuse the scratch text.
  ctx->template_depth++;
  const bool ok = qv_compiler__expression(ctx);
  ctx->template_depth--;
  // Strings inside the expression used the scratch text; this template's
  // pending text was empty when it began.
  qv_compiler__scratch_reset(ctx);
  if (!ok) {
    qv_compiler__expected(ctx, "a value after '${' in the string");
    qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
    return false;
  }
  qv_compiler__match_char(ctx, ';');
  if (!qv_compiler__match_char(ctx, '}')) {
    if (*qv_compiler__peek(ctx) == '"')
      qv_compiler__syntax_error_here(ctx, "the string ends before the '}' that closes its '${'");
    qv_compiler__expected(ctx, "'}' to close the '${' of the string");
    return false;
  }
  return add_entry(ctx, QV_OP_STORE_STR);
}

// Runs once the code of every value has been emitted, so the values already lie on the stack in
// source order. The distance counts down to reach each one: for "a${x}b${y}" the stores are a, x
// at distance 2, b, y at distance 1.
void emit_template(qv_program_compiler_context_t *ctx, uint32_t first, uint32_t values) {
  uint32_t distance = values;
  for (uint32_t i = first; i < ctx->template_count; i++) {
    const qv_compiler_template_entry_t &e = ctx->templates[i];
    qv_compiler__emit(ctx, e.op, e.depth);
    if (e.op == QV_OP_STORE_FRAG)
      qv_compiler__emit_word(ctx, (uint64_t)e.frag_offset | ((uint64_t)e.frag_length << 32));
    else
      qv_compiler__emit_word(ctx, distance--);
  }
  // The values go only after the last store, because the distances rely on the stack staying as it
  // was.
  qv_compiler__emit(ctx, QV_OP_POP, values);
  qv_compiler__emit(ctx, QV_OP_PUSH_STR, ctx->template_depth);
}

}  // namespace

extern "C" {

bool qv_compiler__template_literal(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  if (*ctx->states.top->cursor != '"') {
    qv_compiler__fail_state(ctx);
    return false;
  }
  ctx->states.top->cursor++;
  // Not zero when this string sits inside another one's value. Going back to this mark, on success
  // and on failure, drops this string's entries and keeps the outer ones.
  const uint32_t first = ctx->template_count;
  uint32_t values = 0;
  qv_compiler__scratch_reset(ctx);
  bool ok = true;
  for (;;) {
    qv_compiler_state_t *s = ctx->states.top;
    const uint8_t *p = s->cursor;
    const uint8_t c = p[0];
    if (c == '"') {
      s->cursor = p + 1;
      break;
    }
    // Looking at the second byte too keeps the two-byte steps below from jumping over the
    // terminating zero.
    if (c == 0 || ((c == '\\' || c == '$') && p[1] == 0)) {
      ok = false;  // unterminated
      break;
    }
    if (c == '\\') {
      qv_compiler__scratch_add(ctx, qv_compiler__escape(p[1]));
      if (qv_compiler__line_end(p + 1)) {
        s->line++;
        s->line_start = p + 1;
      }
      s->cursor = p + 2;
    } else if (c == '$' && p[1] == '{') {
      s->cursor = p + 2;
      if (!interpolation(ctx)) {
        ok = false;
        break;
      }
      values++;
    } else if (c == '$') {
      // The byte after a lone "$" is taken as it is.
      qv_compiler__scratch_add(ctx, c);
      // Both bytes are used up, so the second "$" of "$${x}" cannot open an interpolation.
      qv_compiler__scratch_add(ctx, p[1]);
      if (qv_compiler__line_end(p + 1)) {
        s->line++;
        s->line_start = p + 1;
      }
      s->cursor = p + 2;
    } else {
      qv_compiler__scratch_add(ctx, c);
      if (qv_compiler__line_end(p)) {
        s->line++;
        s->line_start = p;
      }
      s->cursor = p + 1;
    }
  }
  // Without values the text stays in the scratch buffer, where the symbol is made from it.
  if (ok && values != 0) ok = flush_text(ctx);
  if (!ok) {
    ctx->template_count = first;
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (values == 0) {
    qv_compiler__emit(ctx, QV_OP_LOAD_STR,
                      qv_program__encode_symbol(ctx->program, ctx->scratch.data, ctx->scratch.length));
  } else {
    emit_template(ctx, first, values);
  }
  ctx->template_count = first;
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // extern "C"
