// Emitting ops and references at the scanner's position, and taking back
// what a discarded parsing step emitted.
#include <cstring>

#include "compiler/compiler.h"
#include "qv/memory.h"

extern "C" {

uint32_t qv_compiler__next_op(const qv_program_compiler_context_t *ctx) {
  const uint32_t count = ctx->program->ops.count;
  return count == 0 ? 1u : count;
}

qv_program_pos_t qv_compiler__position(const qv_program_compiler_context_t *ctx) {
  const qv_compiler_state_t *top = ctx->states.top;
  if (top == nullptr) return qv_program_pos_t{ctx->current_module, 0, 0};
  return qv_program_pos_t{ctx->current_module, top->line, qv_compiler__column(top)};
}

uint32_t qv_compiler__emit(qv_program_compiler_context_t *ctx, uint32_t opcode, uint32_t arg) {
  const qv_program_pos_t pos = qv_compiler__position(ctx);
  return qv_program__create_op(ctx->program, qv_program_op__make(opcode, arg),
                               qv_program_pos__head(pos.module, pos.line), pos.column);
}

uint32_t qv_compiler__emit_word(qv_program_compiler_context_t *ctx, uint64_t word) {
  const qv_program_pos_t pos = qv_compiler__position(ctx);
  const uint32_t index =
      qv_program__create_op(ctx->program, word, qv_program_pos__head(pos.module, pos.line), pos.column);
  ctx->last_op = index;
  return index;
}

void qv_compiler__truncate_ops(qv_program_compiler_context_t *ctx, uint32_t count) {
  if (count < 1) count = 1;
  auto &ops = ctx->program->ops;
  if (ops.count > count) ops.count = count;
  qv_program__ops_changed(ctx->program);
  // The last constant word is gone with the ops after `count`; a later op
  // at its index must not be taken for it.
  if (ctx->last_op >= count) ctx->last_op = 0;
}

qv_program_op_t *qv_compiler__op(qv_program_compiler_context_t *ctx, uint32_t index) {
  // the word is read or written through the pointer: taken as written
  qv_program__ops_changed(ctx->program);
  return &ctx->program->ops.words[index];
}

uint32_t qv_compiler__unresolved(qv_program_compiler_context_t *ctx, uint32_t kind, uint32_t op, uint32_t owner,
                                 uint32_t member, uint32_t module) {
  const qv_program_pos_t pos = qv_compiler__position(ctx);
  const uint32_t index =
      qv_program_unresolved__add(&ctx->unresolved, qv_program_pos__head(pos.module, pos.line), pos.column);
  qv_program_unresolved_t *u = &ctx->unresolved.data[index];
  u->kind = kind;
  u->op = op;
  u->owner = owner;
  u->member = member;
  u->module = module;
  return index;
}

// Takes back what was emitted since `state` was pushed: the ops, the
// references that name those ops or the functions that go, anonymous
// functions (lambdas) created since, and pending jumps into the cut ops.
// Type references and their references, field and parent references and
// named declarations stay, as the resolver settles them like any other.
void qv_compiler__take_back(qv_program_compiler_context_t *ctx, const qv_compiler_state_t *state) {
  qv_program_t *program = ctx->program;
  qv_compiler__truncate_ops(ctx, state->op_mark);

  auto &fns = program->functions;
  const uint32_t floor = state->function_mark > 1 ? state->function_mark : 1;
  while (fns.size > floor && fns.data[fns.size - 1].name == 0) {
    const uint32_t id = fns.size - 1;
    qv_program_function_t *f = &fns.data[id];
    qv_program_u32_table_t *list = f->owner != 0 ? &program->types.data[f->owner].functions.table
                                                 : &program->modules.table.data[f->module].functions.table;
    if (list->size != 0 && list->data[list->size - 1] == id) list->size--;
    memset(f, 0, sizeof(*f));
    fns.size--;
  }

  auto &un = ctx->unresolved;
  uint32_t w = state->unresolved_mark;
  for (uint32_t i = state->unresolved_mark; i < un.count; i++) {
    qv_program_unresolved_t *r = &un.data[i];
    bool keep = false;
    switch (r->kind) {
      case QV_UNRES_FIELD_TYPE:
      case QV_UNRES_PARENT:
      case QV_UNRES_S_TYPE:
        keep = true;
        break;
      case QV_UNRES_PARAM_TYPE:
      case QV_UNRES_RESULT_TYPE:
        keep = r->owner < fns.size;
        break;
      default:
        keep = false;
        break;
    }
    if (keep) {
      if (w != i) un.data[w] = *r;
      w++;
    } else if (r->bits != nullptr) {
      qv_free_tls(r->bits, r->bits_size);
      r->bits = nullptr;
    }
  }
  un.count = w;

  const uint32_t cut = state->op_mark;
  while (ctx->pending_jump_count != 0 && ctx->pending_jumps[ctx->pending_jump_count - 1].op >= cut)
    ctx->pending_jump_count--;
  while (ctx->null_jump_count != 0 && ctx->null_jumps[ctx->null_jump_count - 1] >= cut) ctx->null_jump_count--;
}

}  // extern "C"
