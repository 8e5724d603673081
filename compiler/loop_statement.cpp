// Loops: while, do, the counted for (whose step is moved behind the body)
// and the for-in loop with its bounds and selection; break and continue
// statements are patched when their loop ends.
#include <cstring>

#include "compiler/compiler.h"
#include "qv/memory.h"

namespace {

// Compiles each loop in one pass over the text: ops are emitted as the head and body are read, and
// a forward jump is emitted with target 0 and filled in once its target is known. A statement
// opens with begin_keyword and must end in qv_compiler_validate_scope on success or
// qv_compiler__fail_state on failure. Bodies go through loop_body; the break and continue ops met
// there wait in ctx->pending_jumps, and each loop notes that list's count beforehand so that
// patch_pending settles its own jumps and leaves those of enclosing loops alone.
bool syntax_error(qv_program_compiler_context_t *ctx) {
  qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
  return false;
}

// Common failure exit of both for loops once their head has opened a scope: puts back the depths,
// drops the variables declared since scope_mark and discards the state. Returns false so that
// callers can return the call itself.
bool give_up(qv_program_compiler_context_t *ctx, uint32_t scope_mark, uint32_t depth, uint32_t loop_depth) {
  ctx->block_depth = depth;
  ctx->loop_depth = loop_depth;
  qv_compiler__leave_scope(ctx, scope_mark);
  qv_compiler__fail_state(ctx);
  return false;
}

// Gives every break and continue recorded since `mark` its target and slot
// count (newest first) and takes them back.
template <typename Patch>
void patch_pending(qv_program_compiler_context_t *ctx, uint32_t mark, Patch patch) {
  while (ctx->pending_jump_count > mark) {
    // The count goes down as each jump is taken, so only jumps of enclosing loops remain
    // afterwards. A jump takes two words: the op with its target and, right behind it, the word
    // whose opcode field holds the slot count.
    const qv_compiler_pending_jump_t jump = ctx->pending_jumps[--ctx->pending_jump_count];
    patch(qv_compiler__op(ctx, jump.op), qv_compiler__op(ctx, jump.op + 1), jump.kind == QV_PENDING_BREAK);
  }
}

// Moves the step of a counted for: its words, saved aside, are appended at
// the end, and every op index that points into the step is moved with it.
class StepCopy {
 public:
  StepCopy() = default;
  StepCopy(const StepCopy &) = delete;
  StepCopy &operator=(const StepCopy &) = delete;
  ~StepCopy() {
    // The sizes passed back must equal those allocated in take. The destructor also covers a for
    // that is given up between take and put; after an empty step both pointers are still null.
    if (words_ != nullptr) qv_free_tls(words_, (size_t)count_ * sizeof(qv_program_op_t));
    if (positions_ != nullptr) qv_free_tls(positions_, (size_t)count_ * sizeof(qv_program_pos_t));
  }

  // Saves the words from `from` to the end and cuts them off. The step's
  // references are those recorded since `unresolved_mark`, its lambdas
  // those created since `function_mark`; what the body adds later stays.
  void take(qv_program_compiler_context_t *ctx, uint32_t from, uint32_t unresolved_mark, uint32_t function_mark) {
    qv_program_t *program = ctx->program;
    from_ = from;
    // The body is compiled at the indices the step gives up, so an op index alone cannot tell the
    // two apart. These ranges of references and function ids are therefore fixed now, before the
    // body adds its own.
    unresolved_begin_ = unresolved_mark;
    unresolved_end_ = ctx->unresolved.count;
    function_begin_ = function_mark > 1 ? function_mark : 1;
    function_end_ = program->functions.size;
    count_ = qv_compiler__next_op(ctx) - from;
    if (count_ != 0) {
      words_ = static_cast<qv_program_op_t *>(qv_malloc_tls((size_t)count_ * sizeof(qv_program_op_t)));
      positions_ = static_cast<qv_program_pos_t *>(qv_malloc_tls((size_t)count_ * sizeof(qv_program_pos_t)));
      if (words_ == nullptr || positions_ == nullptr) qv_memory__fatal("loop step", count_);
      // Both copies must be made before the truncation below, because the body will take over
      // these entries.
      memcpy(words_, program->ops.words + from, (size_t)count_ * sizeof(qv_program_op_t));
      memcpy(positions_, program->ops.positions + from, (size_t)count_ * sizeof(qv_program_pos_t));
    }
    qv_compiler__truncate_ops(ctx, from);
  }

  // Appends the step at the end; its references and lambdas move with it.
  void put(qv_program_compiler_context_t *ctx) {
    qv_program_t *program = ctx->program;
    const uint32_t at = qv_compiler__next_op(ctx);
    // The distance each op moves. A step of 3 words saved from 20 and put back at 35 moves by 15;
    // a jump to 23, just past the step, becomes 38, where the caller emits the jump back to the
    // condition.
    const uint32_t delta = at - from_;
    qv_program__prepare_ops(program, count_);
    for (uint32_t i = 0; i < count_; i++) {
      qv_program_op_t w = words_[i];
      const uint32_t words = qv_opcode__words(w.opcode);
      if (qv_opcode__arg_is_target(w.opcode) && w.arg >= from_) w.arg += delta;
      append(program, w, positions_[i]);
      if (words == 2 && i + 1 < count_) {
        i++;
        qv_program_op_t second = words_[i];
        // The log skip carries its target in its second word.
        if (w.opcode == QV_OP_JOL && second.opcode >= from_) second.opcode += delta;
        append(program, second, positions_[i]);
      }
    }
    auto &un = ctx->unresolved;
    for (uint32_t i = unresolved_begin_; i < unresolved_end_ && i < un.count; i++) {
      qv_program_unresolved_t &r = un.data[i];
      // These kinds keep an op index in r.op. A new kind that does so must be listed too, or its
      // reference would still name the step's old place, which now belongs to the body.
      switch (r.kind) {
        case QV_UNRES_STATIC_CALL:
        case QV_UNRES_STATIC_VALUE:
        case QV_UNRES_CALL:
        case QV_UNRES_MODULE_VAR:
        case QV_UNRES_OP_TYPE:
        case QV_UNRES_LITERAL_FIELD:
          if (r.op >= from_) r.op += delta;
          break;
        default:
          break;  // no op index (a type-reference index for kind 11)
      }
    }
    auto &fns = program->functions;
    // The code of a lambda written in the step lies inside the saved words, so its entry moves by
    // the same distance.
    for (uint32_t id = function_begin_; id < function_end_ && id < fns.size; id++)
      if (fns.data[id].entry >= from_) fns.data[id].entry += delta;
  }

 private:
  static void append(qv_program_t *program, qv_program_op_t w, const qv_program_pos_t &pos) {
    qv_program__create_op(program, qv_program_op__raw(&w), qv_program_pos__head(pos.module, pos.line), pos.column);
  }

  qv_program_op_t *words_ = nullptr;
  qv_program_pos_t *positions_ = nullptr;
  uint32_t count_ = 0;
  uint32_t from_ = 0;
  uint32_t unresolved_begin_ = 0;
  uint32_t unresolved_end_ = 0;
  uint32_t function_begin_ = 0;
  uint32_t function_end_ = 0;
};

// A loop body: a block inside one more loop level. Its break and continue
// leave the slots declared from the body's scope mark on.
bool loop_body(qv_program_compiler_context_t *ctx) {
  const uint32_t outer_mark = ctx->loop_scope_mark;
  ctx->loop_depth++;
  ctx->loop_scope_mark = ctx->scopes.count;
  const bool ok = qv_compiler__block(ctx);
  ctx->loop_scope_mark = outer_mark;
  ctx->loop_depth--;
  return ok;
}

// Used after a keyword such as 'skip' has been consumed: from there on a missing value is a syntax
// error, not an absent option. The error calls run only when no expression was compiled.
bool expression_or_error(qv_program_compiler_context_t *ctx, const char *what) {
  return qv_compiler__expression(ctx) || qv_compiler__expected(ctx, what) || syntax_error(ctx);
}

}  // namespace

extern "C" {

bool qv_compiler__while_statement(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_WHILE)) return false;
  // Slots in use outside the loop. Subtracting them turns the count recorded with a jump into the
  // number of slots to drop: with 3 slots here, a break recorded at 5 drops 2.
  const uint32_t slots = ctx->scopes.count;
  const uint32_t pending = ctx->pending_jump_count;
  if (!qv_compiler__match_char(ctx, '(')) {
    qv_compiler__expected(ctx, "'(' after 'while'");
    qv_compiler__fail_state(ctx);
    return false;
  }
  const uint32_t start = qv_compiler__next_op(ctx);
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__expected(ctx, "a condition after 'while ('");
    qv_compiler__fail_state(ctx);
    return false;
  }
  const uint32_t jof = qv_compiler__emit(ctx, QV_OP_POP_JOF, 0);
  if (!qv_compiler__match_char(ctx, ')')) {
    qv_compiler__close_condition(ctx, "')' after the condition of the while");
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (!loop_body(ctx)) {
    qv_compiler__expected(ctx, "'{' to begin the body of the while");
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_compiler__emit(ctx, QV_OP_JMP, start);
  // Taken after the jump back is emitted, so that leaving the loop lands behind it. With the
  // condition at 10, its test at 12 and the jump back at 20, end is 21: the test and break go to
  // 21, continue to 10.
  const uint32_t end = qv_compiler__next_op(ctx);
  qv_compiler__op(ctx, jof)->arg = end;
  patch_pending(ctx, pending, [&](qv_program_op_t *op, qv_program_op_t *word, bool is_break) {
    op->arg = is_break ? end : start;
    word->opcode -= slots;
  });
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__do_statement(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_DO)) return false;
  const uint32_t slots = ctx->scopes.count;
  const uint32_t pending = ctx->pending_jump_count;
  const uint32_t start = qv_compiler__next_op(ctx);
  if (!loop_body(ctx)) {
    qv_compiler__expected(ctx, "'{' to begin the body of 'do'");
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (!qv_compiler__match_keyword(ctx, QV_KW_WHILE)) {
    qv_compiler__expected(ctx, "'while' after the body of 'do'");
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (!qv_compiler__match_char(ctx, '(')) {
    qv_compiler__expected(ctx, "'(' after 'while'");
    qv_compiler__fail_state(ctx);
    return false;
  }
  // continue goes here and not to the start of the body, so the condition is still tested before
  // another pass.
  const uint32_t condition = qv_compiler__next_op(ctx);
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__expected(ctx, "a condition after 'while ('");
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (!qv_compiler__match_char(ctx, ')')) {
    qv_compiler__close_condition(ctx, "')' after the condition of the while");
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (!qv_compiler__match_char(ctx, ';')) {
    qv_compiler__missing_semicolon(ctx, "after the condition of 'do ... while'");
    qv_compiler__fail_state(ctx);
    return false;
  }
  // This jump needs no patch, as start is already known. When the condition is false, execution
  // falls through to jot + 1, which is also the target of break.
  const uint32_t jot = qv_compiler__emit(ctx, QV_OP_POP_JOT, start);
  patch_pending(ctx, pending, [&](qv_program_op_t *op, qv_program_op_t *word, bool is_break) {
    op->arg = is_break ? jot + 1 : condition;
    word->opcode -= slots;
  });
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__counted_for(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_FOR)) return false;
  // A head that does not begin with 'var' is no error here: the state is discarded without a
  // message, so that the for-in form can still be tried on the same text. After 'var' each failure
  // is reported.
  if (!qv_compiler__match_char(ctx, '(') || !qv_compiler__match_keyword(ctx, QV_KW_VAR)) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  const uint32_t mark = ctx->scopes.count;
  const uint32_t depth = ctx->block_depth;
  const uint32_t loops = ctx->loop_depth;
  ctx->block_depth++;
  if (!qv_compiler__read_name(ctx)) {
    qv_compiler__refuse_reserved_name(ctx, "variable");
    qv_compiler__expected(ctx, "the name of the loop variable after 'var'");
    return give_up(ctx, mark, depth, loops);
  }
  const uint32_t name = ctx->last_symbol;
  qv_compiler__emit(ctx, QV_OP_PUSH, 0);
  const uint32_t slot = qv_compiler__declare(ctx, name);
  if (qv_compiler__match_char(ctx, ':')) {
    qv_compiler__peek(ctx);
    const qv_compiler_state_t at = *ctx->states.top;
    if (!qv_compiler__read_symbol(ctx)) {
      qv_compiler__expected(ctx, "the type int after ':'");
      return give_up(ctx, mark, depth, loops);
    }
    const qv_program_symbol_t *type = qv_program__get_symbol(ctx->program, ctx->last_symbol);
    if (type->length != 3 || memcmp(type->bytes, "int", 3) != 0) {
      qv_compiler__syntax_error_at(ctx, &at, "the variable of a counted for is an int; write ': int' or no type");
      return give_up(ctx, mark, depth, loops);
    }
  }
  if (!qv_compiler__match_char_not(ctx, '=', '=')) {
    qv_compiler__expected(ctx, "'=' and the first value of the loop variable");
    return give_up(ctx, mark, depth, loops);
  }
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__expected(ctx, "the first value of the loop variable after '='");
    return give_up(ctx, mark, depth, loops);
  }
  qv_compiler__emit(ctx, QV_OP_STORE_LVAR, slot);
  if (!qv_compiler__match_char(ctx, ';')) {
    qv_compiler__expected(ctx, "';' after the first value of the loop variable");
    return give_up(ctx, mark, depth, loops);
  }
  const uint32_t condition = qv_compiler__next_op(ctx);
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__expected(ctx, "the condition of the for");
    return give_up(ctx, mark, depth, loops);
  }
  const uint32_t jof = qv_compiler__emit(ctx, QV_OP_POP_JOF, 0);
  if (!qv_compiler__match_char(ctx, ';')) {
    qv_compiler__close_condition(ctx, "';' after the condition of the for");
    return give_up(ctx, mark, depth, loops);
  }
  // The step is read here but must run after the body. These three marks record where its ops,
  // references and lambdas begin, so that take can lift out exactly those.
  const uint32_t step_start = qv_compiler__next_op(ctx);
  const uint32_t unresolved_mark = ctx->unresolved.count;
  const uint32_t function_mark = ctx->program->functions.size;
  if (!qv_compiler__expression_statement(ctx)) {
    qv_compiler__expected(ctx, "the step of the for after its second ';'");
    return give_up(ctx, mark, depth, loops);
  }
  StepCopy step;
  step.take(ctx, step_start, unresolved_mark, function_mark);
  const uint32_t pending = ctx->pending_jump_count;
  if (!qv_compiler__match_char(ctx, ')')) {
    qv_compiler__expected(ctx, "')' after the step of the for");
    return give_up(ctx, mark, depth, loops);
  }
  if (!loop_body(ctx)) {
    qv_compiler__expected(ctx, "'{' to begin the body of the for");
    return give_up(ctx, mark, depth, loops);
  }
  // The step's new place and the target of continue; jumping straight to the condition would skip
  // the step.
  const uint32_t moved = qv_compiler__next_op(ctx);
  step.put(ctx);
  qv_compiler__emit(ctx, QV_OP_JMP, condition);
  // Reached when the condition fails, to drop the loop variable. break goes one op further, since
  // it drops the variable itself.
  const uint32_t exit = qv_compiler__emit(ctx, QV_OP_POP, 1);
  qv_compiler__op(ctx, jof)->arg = exit;
  qv_compiler__leave_scope(ctx, mark);
  ctx->block_depth = depth;
  const uint32_t outer = mark;
  patch_pending(ctx, pending, [&](qv_program_op_t *op, qv_program_op_t *word, bool is_break) {
    // mark counts the slots outside the loop, and the loop variable is one more. With mark 2 and a
    // recorded count of 5, break drops 3, the variable included, while continue drops 2 and keeps
    // it for the step.
    if (is_break) {
      op->arg = exit + 1;
      word->opcode -= outer;
    } else {
      op->arg = moved;
      word->opcode -= outer + 1;
    }
  });
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__for_in(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_FOR)) return false;
  if (!qv_compiler__match_char(ctx, '(')) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  const uint32_t mark = ctx->scopes.count;
  const uint32_t depth = ctx->block_depth;
  const uint32_t loops = ctx->loop_depth;
  ctx->block_depth++;
  uint32_t count = 0;
  for (;;) {
    if (!qv_compiler__read_var_name(ctx)) {
      // No other statement begins with "for (": a reserved word here is
      // a loop variable that cannot be.
      qv_compiler__refuse_reserved_name(ctx, "variable");
      qv_compiler__expected(ctx, count == 0 ? "'var' or the name of a loop variable after 'for ('"
                                            : "the name of a loop variable after ','");
      return give_up(ctx, mark, depth, loops);
    }
    const uint32_t name = ctx->last_symbol;
    const qv_compiler_var_t *v = name != 0 ? qv_compiler_var__lookup(&ctx->scopes, name) : nullptr;
    // Only a name from this same head clashes, as in 'for (a, a in'. A variable of an outer block
    // has another depth and may be hidden.
    if (v != nullptr && v->depth == ctx->block_depth) {
      qv_compiler_state_t at = *ctx->states.top;
      // The cursor already stands behind the name; going back by its length puts the error at the
      // first character.
      at.cursor -= qv_program__get_symbol(ctx->program, name)->length;
      qv_compiler__declared_twice(ctx, QV_CERR_VAR_DECLARED, &at, "var name: ", name);
      return give_up(ctx, mark, depth, loops);
    }
    qv_compiler__declare(ctx, name);
    count++;
    if (qv_compiler__match_char(ctx, ':')) {
      uint32_t type = 0;
      if (!qv_compiler__type_ref(ctx, &type)) {
        qv_compiler__type_expected(ctx, "a type after ':'");
        return give_up(ctx, mark, depth, loops);
      }
      qv_compiler__match_question(ctx);
    }
    if (!qv_compiler__match_char(ctx, ',')) break;
  }
  if (!qv_compiler__match_keyword(ctx, QV_KW_IN)) {
    const uint8_t *p = qv_compiler__peek(ctx);
    if (count == 1 && p[0] == '=' && p[1] != '=')
      qv_compiler__syntax_error_here(ctx, "expected 'in' after the loop variable, found '='; a counted for declares "
                                          "its variable with 'var': for (var i = 0; ...)");
    qv_compiler__expected(ctx, "'in' after the loop variables");
    return give_up(ctx, mark, depth, loops);
  }
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__expected(ctx, "what to walk after 'in'");
    return give_up(ctx, mark, depth, loops);
  }
  uint32_t flags = 0;
  if (qv_compiler__match_question(ctx)) flags |= QV_LOOP_NULLABLE;

  // The brackets tell whether a bound belongs to the range, and one that faces away from it
  // excludes the bound: ']a..b[' sets both exclusive flags, '[a..b]' neither.
  const uint8_t open = *qv_compiler__peek(ctx);
  if (open == '[' || open == ']') {
    qv_compiler__match_char(ctx, open);
    if (open == ']') flags |= QV_LOOP_FROM_EXCLUSIVE;
    if (qv_compiler__expression(ctx)) flags |= QV_LOOP_FROM;
    // Either bound may be left out, so a false result alone is no error; error_code tells a broken
    // expression from an absent one.
    if (ctx->error_code != 0 || !qv_compiler__match_text(ctx, "..")) {
      qv_compiler__expected(ctx, "'..' in the range");
      return give_up(ctx, mark, depth, loops);
    }
    if (qv_compiler__expression(ctx)) flags |= QV_LOOP_TO;
    if (ctx->error_code != 0) return give_up(ctx, mark, depth, loops);
    if (qv_compiler__match_char(ctx, '[')) {
      flags |= QV_LOOP_TO_EXCLUSIVE;
    } else if (!qv_compiler__match_char(ctx, ']')) {
      qv_compiler__expected(ctx, "']' or '[' to end the range");
      return give_up(ctx, mark, depth, loops);
    }
  }

  // sampling excludes the other two, and limit may follow skip but not precede it. The values are
  // compiled in the order of the text, and the flags record which of them are present.
  if (qv_compiler__match_keyword(ctx, QV_KW_SAMPLING)) {
    if (!expression_or_error(ctx, "a value after 'sampling'")) return give_up(ctx, mark, depth, loops);
    flags |= QV_LOOP_SAMPLING;
  } else if (qv_compiler__match_keyword(ctx, QV_KW_SKIP)) {
    if (!expression_or_error(ctx, "a value after 'skip'")) return give_up(ctx, mark, depth, loops);
    flags |= QV_LOOP_SKIP;
    if (qv_compiler__match_keyword(ctx, QV_KW_LIMIT)) {
      if (!expression_or_error(ctx, "a value after 'limit'")) return give_up(ctx, mark, depth, loops);
      flags |= QV_LOOP_LIMIT;
    }
  } else if (qv_compiler__match_keyword(ctx, QV_KW_LIMIT)) {
    if (!expression_or_error(ctx, "a value after 'limit'")) return give_up(ctx, mark, depth, loops);
    flags |= QV_LOOP_LIMIT;
  }
  if (!qv_compiler__match_char(ctx, ')')) {
    qv_compiler__expected(ctx, "')' to end the head of the for");
    return give_up(ctx, mark, depth, loops);
  }
  // Flags take the low 16 bits and the number of variables the bits above: two variables without
  // flags give 0x20000. The op must follow the source, bounds and selection values, which are
  // compiled first.
  qv_compiler__emit(ctx, QV_OP_FOR_ST, flags | (count << 16));
  for (uint32_t i = 0; i < count; i++) qv_compiler__emit(ctx, QV_OP_PUSH, 0);
  const uint32_t next = qv_compiler__emit(ctx, QV_OP_FOR_DO, 0);
  const uint32_t pending = ctx->pending_jump_count;
  if (!loop_body(ctx)) {
    qv_compiler__expected(ctx, "'{' to begin the body of the for");
    return give_up(ctx, mark, depth, loops);
  }
  qv_compiler__emit(ctx, QV_OP_JMP, next);
  // FOR_DO leaves the loop through this op, which drops the loop variables; break goes to pop + 1,
  // past it.
  const uint32_t pop = qv_compiler__emit(ctx, QV_OP_POP, count);
  qv_compiler__op(ctx, next)->arg = pop;
  qv_compiler__leave_scope(ctx, mark);
  ctx->block_depth = depth;
  patch_pending(ctx, pending, [&](qv_program_op_t *op, qv_program_op_t *word, bool is_break) {
    if (is_break) {
      // Leaving or continuing a for-in has ops of its own, so the opcode is exchanged along with
      // the target. The word of continue is replaced by the number of loop variables; that of
      // break keeps what was recorded.
      op->opcode = QV_OP_BREAK_FOR_IN;
      op->arg = pop + 1;
    } else {
      op->opcode = QV_OP_CONTINUE_FOR_IN;
      op->arg = next;
      word->opcode = count;
    }
  });
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // extern "C"
