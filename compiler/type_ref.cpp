// Type references: a type name with up to two generic arguments; generic
// forms of declared field, parameter and result types are stored in the
// program's type-reference table for the resolver.
#include "compiler/compiler.h"

namespace {

// One generic argument: a nested type reference, then an optional "?".
// `value` is the nested entry's index (kind 1) or the name (kind 2).
bool type_argument(qv_program_compiler_context_t *ctx, uint32_t *value, uint32_t *kind, bool *nullable) {
  uint32_t name = 0;
  if (!qv_compiler__type_ref(ctx, &name)) return false;
  // type_ref hands back a second result in last_s_type: the index of the entry it stored, or 0 for
  // a plain name or when decl_flag is off.
  if (ctx->last_s_type != 0) {
    *value = ctx->last_s_type;
    *kind = QV_S_TYPE_KIND_S_TYPE;
  } else {
    *value = name;
    *kind = QV_S_TYPE_KIND_TYPE;
  }
  *nullable = qv_compiler__match_question(ctx);
  return true;
}

}  // namespace

extern "C" {

bool qv_compiler__type_ref(qv_program_compiler_context_t *ctx, uint32_t *name) {
  // Arguments recurse into this function through type_argument, so the nesting check is made again
  // at each level of "<".
  const qv_compiler_nesting nesting(ctx);
  if (!nesting.ok()) return false;
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  if (!qv_compiler__read_name(ctx)) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  // Kept in a local because reading the arguments overwrites last_symbol.
  const uint32_t base = ctx->last_symbol;
  ctx->last_s_type = 0;
  if (*qv_compiler__peek(ctx) == '<') {
    qv_compiler__match_char(ctx, '<');
    uint32_t arg1 = 0, arg2 = 0, kind1 = 0, kind2 = 0;
    bool null1 = false, null2 = false;
    if (!type_argument(ctx, &arg1, &kind1, &null1)) {
      qv_compiler__fail_state(ctx);
      return false;
    }
    if (ctx->error_code == 0 && qv_compiler__match_char(ctx, ',')) {
      if (!type_argument(ctx, &arg2, &kind2, &null2)) {
        qv_compiler__fail_state(ctx);
        return false;
      }
    }
    if (!qv_compiler__match_char(ctx, '>')) {
      qv_compiler__fail_state(ctx);
      return false;
    }
    ctx->last_s_type = 0;
    if (ctx->decl_flag) {
      qv_program_t *program = ctx->program;
      const uint32_t index = qv_program_s_type_table__add(&program->s_types);
      // Both arguments are complete by now, so no nested reference adds to the table while this
      // pointer is in use. It also means inner entries are stored before the outer one that holds
      // their index.
      qv_program_s_type_t *e = &program->s_types.data[index];
      e->base = base;
      e->arg1 = arg1;
      e->arg2 = arg2;
      // The first kind sits in the low bits and the second four bits higher. A name followed by a
      // nested generic gives 2 | (1 << 4) = 0x12 before the nullable bits; with a single argument
      // the second kind stays 0.
      e->flags = kind1 | (null1 ? QV_S_TYPE_ARG1_NULLABLE : 0u) | (kind2 << 4) |
                 (null2 ? QV_S_TYPE_ARG2_NULLABLE : 0u);
      ctx->last_s_type = index;
      qv_compiler__unresolved(ctx, QV_UNRES_S_TYPE, index, ctx->current_type, 0, ctx->current_module);
    }
  }
  *name = base;
  qv_compiler_validate_scope(ctx);
  return true;
}

// The flag stays set while arguments are read, so nested generics are stored as well. The old
// value comes back on failure too.
bool qv_compiler__declared_type_ref(qv_program_compiler_context_t *ctx, uint32_t *name) {
  const uint8_t saved = ctx->decl_flag;
  ctx->decl_flag = 1;
  const bool ok = qv_compiler__type_ref(ctx, name);
  ctx->decl_flag = saved;
  return ok;
}

// Parses one or two arguments only to move past them; a missing "<" counts as failure. The
// arguments still go through type_ref, so last_symbol and last_s_type change, and entries are
// stored if decl_flag is set.
bool qv_compiler__skip_type_args(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  uint32_t value = 0, kind = 0;
  bool nullable = false;
  bool ok = qv_compiler__match_char(ctx, '<') && type_argument(ctx, &value, &kind, &nullable);
  if (ok && ctx->error_code == 0 && qv_compiler__match_char(ctx, ','))
    ok = type_argument(ctx, &value, &kind, &nullable);
  ok = ok && qv_compiler__match_char(ctx, '>');
  if (!ok) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // extern "C"
