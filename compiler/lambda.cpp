// Lambdas: an anonymous function compiled in place, passed over by a jump,
// and left as a function constant.
#include <cstring>

#include "compiler/compiler.h"

extern "C" {

bool qv_compiler__lambda(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_FN)) return false;
  const qv_program_pos_t pos = qv_compiler__position(ctx);
  if (!qv_compiler__match_char(ctx, '(')) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_program_t *program = ctx->program;
  uint32_t id = 0;
  qv_program__create_function(program, ctx->current_module, ctx->current_type, 0, &id);
  {
    qv_program_function_t *f = &program->functions.data[id];
    f->is_private = 1;
    f->pos = pos;
  }

  // The body sees no variable of the enclosing function, and no loop of it
  // either: a break or continue there would jump into another function.
  const qv_compiler_var_table_t saved_scopes = ctx->scopes;
  const uint32_t saved_depth = ctx->block_depth;
  const uint32_t saved_function = ctx->current_function;
  const uint32_t saved_loops = ctx->loop_depth;
  const qv_compiler_enclosing_t enclosing = {&saved_scopes, saved_function, ctx->enclosing};
  ctx->enclosing = &enclosing;
  memset(&ctx->scopes, 0, sizeof(ctx->scopes));
  ctx->scopes.count = 1;
  ctx->block_depth = 0;
  ctx->loop_depth = 0;
  ctx->current_function = id;

  const uint32_t jmp = qv_compiler__emit(ctx, QV_OP_JMP, 0);
  bool ok = qv_compiler__params(ctx) && qv_compiler__match_char(ctx, '{');
  uint32_t entry = 0;
  if (ok) {
    entry = qv_compiler__next_op(ctx);
    ok = qv_compiler__statements(ctx) && qv_compiler__match_char(ctx, '}');
  }
  if (ok) {
    program->functions.data[id].entry = entry;
    qv_compiler__fn_epilogue(ctx, id);
    qv_compiler__op(ctx, jmp)->arg = qv_compiler__next_op(ctx);
    qv_compiler__emit(ctx, QV_OP_LOAD_CONST, QV_FUNCTION);
    qv_compiler__emit_word(ctx, id);
  }

  qv_compiler_var__free(&ctx->scopes);
  ctx->scopes = saved_scopes;
  ctx->block_depth = saved_depth;
  ctx->loop_depth = saved_loops;
  ctx->current_function = saved_function;
  ctx->enclosing = enclosing.outer;
  if (!ok) {
    // Discarding the state also removes the function record again.
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_compiler_validate_scope(ctx);
  return true;
}

uint32_t qv_compiler__hidden_name(const qv_program_compiler_context_t *ctx, uint32_t name) {
  const qv_program_t *program = ctx->program;
  const qv_program_symbol_t *s = qv_program__get_symbol(program, name);
  const bool this_name = s != nullptr && s->length == 4 && memcmp(s->bytes, "this", 4) == 0;
  for (const qv_compiler_enclosing_t *e = ctx->enclosing; e != nullptr; e = e->outer) {
    if (qv_compiler_var__lookup(e->scopes, name) != nullptr) return QV_HIDDEN_LOCAL;
    if (this_name && e->function != 0 && e->function < program->functions.size) {
      // The same test as for `this` itself: a method with a name, not static.
      const qv_program_function_t *f = &program->functions.data[e->function];
      if (f->owner != 0 && !f->is_static && f->name != 0) return QV_HIDDEN_THIS;
    }
  }
  return QV_HIDDEN_NONE;
}

}  // extern "C"
