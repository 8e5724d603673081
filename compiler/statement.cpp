// Statements of function bodies: the statement list, at-blocks, try and
// catch, var, break and continue, return, throw and if. The loops are in
// loop_statement.cpp.
#include "compiler/compiler.h"
#include "qv/memory.h"

namespace {

bool syntax_error(qv_program_compiler_context_t *ctx) {
  qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
  return false;
}

// Ends a form that failed: its scope entries and depth are given back and
// its state discarded.
bool give_up(qv_program_compiler_context_t *ctx, uint32_t scope_mark, uint32_t depth) {
  ctx->block_depth = depth;
  qv_compiler__leave_scope(ctx, scope_mark);
  qv_compiler__fail_state(ctx);
  return false;
}

// "{" statements "}" of a construct that manages its own scope; `what`
// names the block in the messages ("the block of 'try'").
bool braced_statements(qv_program_compiler_context_t *ctx, const char *what) {
  qv_compiler__peek(ctx);
  // The blanks are skipped first, so this copy stands on the brace and a missing "}" can be
  // reported with the place where the block began.
  const qv_compiler_state_t open = *ctx->states.top;
  if (!qv_compiler__match_char(ctx, '{')) {
    qv_buffer_t text = {};
    qv_buffer__add_cstr(&text, "'{' to begin ");
    qv_buffer__add_cstr(&text, what);
    // The buffer does not end its text by itself, and the message is passed on as a C string.
    qv_buffer__add_char(&text, 0);
    qv_compiler__expected(ctx, reinterpret_cast<const char *>(text.data));
    qv_free_tls(text.data, text.capacity);
    return false;
  }
  if (!qv_compiler__statements(ctx)) return false;
  if (qv_compiler__match_char(ctx, '}')) return true;
  qv_compiler__unclosed(ctx, what, &open);
  return false;
}

// The variable name of a declaration, refused when the same depth already
// declares it.
bool declared_name(qv_program_compiler_context_t *ctx, uint32_t *name) {
  qv_compiler__peek(ctx);
  const qv_compiler_state_t at = *ctx->states.top;
  if (!qv_compiler__read_name(ctx)) {
    qv_compiler__refuse_reserved_name(ctx, "variable");
    qv_compiler__expected(ctx, "a variable name");
    return false;
  }
  *name = ctx->last_symbol;
  const qv_compiler_var_t *v = qv_compiler_var__lookup(&ctx->scopes, *name);
  if (v != nullptr && v->depth == ctx->block_depth) {
    qv_compiler__declared_twice(ctx, QV_CERR_VAR_DECLARED, &at, "var name: ", *name);
    return false;
  }
  return true;
}

// The slots an exit leaves (those declared from scope entry `from` on) that
// matter for the time context: the outermost at-block's saved context and the
// outermost try record inside that block.
struct TimedExit {
  bool at = false;
  uint32_t at_slot = 0;
  bool inner_try = false;
  uint32_t try_slot = 0;
};

// Walks from the oldest entry to the newest, so the first saved context found is the outermost.
// For the entries try, at, try it reports the at-block and the second try, since the first one
// lies outside the block.
TimedExit timed_exit(const qv_program_compiler_context_t *ctx, uint32_t from) {
  TimedExit exit;
  for (uint32_t e = from < 1 ? 1 : from; e < ctx->scopes.count; e++) {
    const qv_compiler_var_t &v = ctx->scopes.vars[e];
    // In a named entry `shadowed` is an entry number, which could happen to equal one of the role
    // values.
    if (v.symbol != 0) continue;
    if (!exit.at && v.shadowed == QV_SLOT_SAVED_TIME) {
      exit.at = true;
      exit.at_slot = v.slot;
    } else if (exit.at && v.shadowed == QV_SLOT_TRY) {
      exit.inner_try = true;
      exit.try_slot = v.slot;
      break;
    }
  }
  return exit;
}

// Before a return, break or continue that leaves at-blocks (the slots
// declared from scope entry `from` on): the context in force before the
// outermost of them comes back. The exit op ends the try records it leaves,
// each putting back the context of its start, the outermost last; so when a
// try inside the block is left, the context to come back becomes the one
// that try puts back. A return's value is on top, computed in the block's
// context. (A return whose value the function refuses fails after this: a
// try inside the block that catches that failure runs its handler in the
// context from before the block.)
void restore_time_before_exit(qv_program_compiler_context_t *ctx, uint32_t from) {
  const TimedExit exit = timed_exit(ctx, from);
  if (!exit.at) return;
  if (exit.inner_try) {
    qv_compiler__emit(ctx, QV_OP_LOAD_LVAR, exit.at_slot);
    // A try declares two slots in a row, the one with the role and the one after it; the context
    // it puts back is in the second.
    qv_compiler__emit(ctx, QV_OP_STORE_LVAR, exit.try_slot + 1);
  } else {
    qv_compiler__emit(ctx, QV_OP_UNDEF_TIME, exit.at_slot);
  }
}

// The block keeps the previous time context in a hidden slot, sets the new one with QV_OP_DEF_TIME
// and returns to the old one with QV_OP_UNDEF_TIME. Each failure after the keyword goes through
// give_up, which restores scope entries and depth.
bool at_statement(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_AT)) return false;
  const uint32_t mark = ctx->scopes.count;
  const uint32_t depth = ctx->block_depth;
  ctx->block_depth++;
  // The role lets timed_exit find this slot when a return, break or continue leaves the block
  // early.
  const uint32_t slot = qv_compiler__declare_hidden(ctx, QV_SLOT_SAVED_TIME);
  // The push gives the hidden slot its place at run time before the time expression puts its value
  // on top.
  qv_compiler__emit(ctx, QV_OP_PUSH, 0);
  if (!qv_compiler__match_char(ctx, '(')) {
    qv_compiler__expected(ctx, "'(' after 'at'");
    return give_up(ctx, mark, depth);
  }
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__expected(ctx, "a time after 'at ('");
    return give_up(ctx, mark, depth);
  }
  if (!qv_compiler__match_char(ctx, ')')) {
    qv_compiler__expected(ctx, "')' after the time of 'at'");
    return give_up(ctx, mark, depth);
  }
  qv_compiler__peek(ctx);
  const qv_compiler_state_t open = *ctx->states.top;
  if (!qv_compiler__match_char(ctx, '{')) {
    qv_compiler__expected(ctx, "'{' to begin the block of 'at'");
    return give_up(ctx, mark, depth);
  }
  // Emitted after the time expression, so the time itself is still computed in the outer context.
  qv_compiler__emit(ctx, QV_OP_DEF_TIME, slot);
  if (!qv_compiler__statements(ctx) || !qv_compiler__match_char(ctx, '}')) {
    qv_compiler__unclosed(ctx, "the block of 'at'", &open);
    syntax_error(ctx);
    return give_up(ctx, mark, depth);
  }
  ctx->block_depth = depth;
  // The old context must be restored before the pop, because the slot that holds it is among those
  // popped.
  qv_compiler__emit(ctx, QV_OP_UNDEF_TIME, slot);
  qv_compiler__emit(ctx, QV_OP_POP, ctx->scopes.count - mark);
  qv_compiler__leave_scope(ctx, mark);
  qv_compiler_validate_scope(ctx);
  return true;
}

// Layout of the ops: TRY at 10, body 11 to 13, UNTRY 14, JMP 15, CATCH_P 16, handler 17 to 19, POP
// 20. TRY then gets the operand 16, where a failure continues, and JMP gets 21, which skips the
// handler after a body without failure.
bool try_statement(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_TRY)) return false;
  const uint32_t mark = ctx->scopes.count;
  const uint32_t depth = ctx->block_depth;
  ctx->block_depth++;
  // The try record takes two slots, both declared so that variables of the body get the slot
  // numbers above them. No push is emitted for them, as QV_OP_TRY stands for the record.
  qv_compiler__declare_hidden(ctx, QV_SLOT_TRY);
  qv_compiler__declare(ctx, 0);
  const uint32_t try_op = qv_compiler__emit(ctx, QV_OP_TRY, 0);
  if (!braced_statements(ctx, "the block of 'try'")) {
    syntax_error(ctx);
    return give_up(ctx, mark, depth);
  }
  // Only the variables of the body are popped here; the two slots of the record are left to
  // QV_OP_UNTRY.
  const uint32_t body = ctx->scopes.count - mark - 2;
  if (body != 0) qv_compiler__emit(ctx, QV_OP_POP, body);
  qv_compiler__emit(ctx, QV_OP_UNTRY, 0);
  const uint32_t jmp = qv_compiler__emit(ctx, QV_OP_JMP, 0);
  // The names of the body end before the handler is parsed, so the handler cannot see them and its
  // slots start again at the mark.
  qv_compiler__leave_scope(ctx, mark);
  if (!qv_compiler__match_keyword(ctx, QV_KW_CATCH)) {
    qv_compiler__expected(ctx, "'catch' after the block of 'try'");
    return give_up(ctx, mark, depth);
  }
  uint32_t catch_op = 0;
  if (qv_compiler__match_char(ctx, '(')) {
    uint32_t name = 0;
    if (!declared_name(ctx, &name)) return give_up(ctx, mark, depth);
    // The caught error has the same depth as the handler's own variables, because the braces of
    // the handler add none: "catch (e) { var e; }" is refused.
    qv_compiler__declare(ctx, name);
    if (!qv_compiler__match_char(ctx, ')')) {
      qv_compiler__expected(ctx, "')' after the name of the caught error");
      return give_up(ctx, mark, depth);
    }
    catch_op = qv_compiler__emit(ctx, QV_OP_CATCH_P, 0);
  } else {
    catch_op = qv_compiler__emit(ctx, QV_OP_CATCH_A, 0);
  }
  // The operand was left at 0 because the position of the handler was not known when the op was
  // emitted.
  qv_compiler__op(ctx, try_op)->arg = catch_op;
  if (!braced_statements(ctx, "the block of 'catch'")) {
    syntax_error(ctx);
    return give_up(ctx, mark, depth);
  }
  ctx->block_depth = depth;
  // Includes the slot of the caught error when it has a name.
  const uint32_t handler = ctx->scopes.count - mark;
  if (handler != 0) qv_compiler__emit(ctx, QV_OP_POP, handler);
  qv_compiler__leave_scope(ctx, mark);
  qv_compiler__op(ctx, jmp)->arg = qv_compiler__next_op(ctx);
  qv_compiler_validate_scope(ctx);
  return true;
}

bool var_statement(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_VAR)) return false;
  const uint32_t mark = ctx->scopes.count;
  const uint32_t depth = ctx->block_depth;
  uint32_t name = 0;
  if (!declared_name(ctx, &name)) return give_up(ctx, mark, depth);
  // Declared before the value is parsed, so from here on a lookup of the name gives the new
  // variable, also within its own value.
  const uint32_t slot = qv_compiler__declare(ctx, name);
  if (qv_compiler__match_char(ctx, ':')) {
    uint32_t type = 0;
    if (!qv_compiler__type_ref(ctx, &type)) {
      qv_compiler__type_expected(ctx, "a type after ':'");
      return give_up(ctx, mark, depth);
    }
    qv_compiler__match_question(ctx);
  }
  // Creates the slot first; the value is then computed above it and moved down by
  // QV_OP_STORE_LVAR. Without "=" the slot keeps what the push put there.
  qv_compiler__emit(ctx, QV_OP_PUSH, 0);
  // "==" is not accepted as "=", so "var x == 1;" ends in the message about '=' or ';'.
  if (qv_compiler__match_char_not(ctx, '=', '=')) {
    if (!qv_compiler__expression(ctx)) {
      qv_compiler__expected(ctx, "a value after '='");
      return give_up(ctx, mark, depth);
    }
    if (!qv_compiler__match_char(ctx, ';')) {
      qv_compiler__missing_semicolon(ctx, "after the value of the variable");
      return give_up(ctx, mark, depth);
    }
    qv_compiler__emit(ctx, QV_OP_STORE_LVAR, slot);
  } else if (!qv_compiler__match_char(ctx, ';')) {
    qv_compiler__expected(ctx, "'=' or ';' after the variable");
    return give_up(ctx, mark, depth);
  }
  qv_compiler_validate_scope(ctx);
  return true;
}

// Shared by break and continue. The target is unknown until the loop ends, so the op gets a 0 and
// its position goes into pending_jumps with its kind. The scope table stays as it is, because
// statements after the jump are still parsed in the same block.
bool jump_statement(qv_program_compiler_context_t *ctx, uint32_t keyword) {
  const qv_compiler_state_t at = *ctx->states.top;
  if (!qv_compiler__begin_keyword(ctx, keyword)) return false;
  const bool is_break = keyword == QV_KW_BREAK;
  // Checked before anything is emitted: there must be a loop around the jump, and room left in the
  // fixed array of pending jumps.
  if (ctx->loop_depth == 0 || ctx->pending_jump_count == QV_COMPILER_PENDING_JUMPS) {
    qv_compiler_state_t word = at;
    qv_compiler__skip_blanks(&word);
    qv_compiler__syntax_error_at(ctx, &word,
                                 ctx->loop_depth == 0
                                     ? (is_break ? "'break' stands outside any loop" : "'continue' stands outside any loop")
                                     : "more than 16 'break' and 'continue' wait for the loops around them to end");
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (!qv_compiler__match_char(ctx, ';')) {
    qv_compiler__missing_semicolon(ctx, is_break ? "after 'break'" : "after 'continue'");
    qv_compiler__fail_state(ctx);
    return false;
  }
  // Counts only at-blocks opened since the loop's mark; one that surrounds the whole loop stays in
  // force. It must come before the jump op, since nothing after that op runs on this path.
  restore_time_before_exit(ctx, ctx->loop_scope_mark);
  const uint32_t op = qv_compiler__emit(ctx, is_break ? QV_OP_BREAK : QV_OP_CONTINUE, 0);
  qv_compiler__emit_word(ctx, ctx->scopes.count);
  ctx->pending_jumps[ctx->pending_jump_count++] =
      qv_compiler_pending_jump_t{op, is_break ? (uint32_t)QV_PENDING_BREAK : (uint32_t)QV_PENDING_CONTINUE};
  qv_compiler_validate_scope(ctx);
  return true;
}

bool break_statement(qv_program_compiler_context_t *ctx) { return jump_statement(ctx, QV_KW_BREAK); }

bool continue_statement(qv_program_compiler_context_t *ctx) { return jump_statement(ctx, QV_KW_CONTINUE); }

bool return_statement(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_RETURN)) return false;
  const bool value = qv_compiler__expression(ctx);
  // No expression and no error means a plain "return;", which returns null. With an error set,
  // nothing more is emitted.
  if (!value && ctx->error_code == 0) {
    qv_compiler__emit(ctx, QV_OP_LOAD_CONST, QV_NULL);
    qv_compiler__emit_word(ctx, 0);
  }
  if (ctx->error_code != 0 || !qv_compiler__match_char(ctx, ';')) {
    if (value)
      qv_compiler__missing_semicolon(ctx, "after the value of 'return'");
    else
      qv_compiler__expected(ctx, "a value or ';' after 'return'");
    syntax_error(ctx);
    qv_compiler__fail_state(ctx);
    return false;
  }
  // Starting at entry 1 covers the whole scope table, since a return leaves each at-block that is
  // open there, not just those of a loop.
  restore_time_before_exit(ctx, 1);
  qv_compiler__emit(ctx, QV_OP_RET, 0);
  qv_compiler_validate_scope(ctx);
  return true;
}

// Unlike return, break and continue, it emits no restore of the time context before its op.
bool throw_statement(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_THROW)) return false;
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__expected(ctx, "a value after 'throw'");
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (!qv_compiler__match_char(ctx, ';')) {
    qv_compiler__missing_semicolon(ctx, "after the value of 'throw'");
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_compiler__emit(ctx, QV_OP_THROW, 0);
  qv_compiler_validate_scope(ctx);
  return true;
}

// Only handles the keyword and the state; the condition and blocks are in
// qv_compiler__if_statement, which an "else if" calls again directly.
bool if_statement(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__begin_keyword(ctx, QV_KW_IF)) return false;
  if (!qv_compiler__if_statement(ctx)) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_compiler_validate_scope(ctx);
  return true;
}

bool expression_statement(qv_program_compiler_context_t *ctx) { return qv_compiler__expr_stmt_semi(ctx); }

using Form = bool (*)(qv_program_compiler_context_t *);

// Tried in this order for each statement. A form that does not apply must return false without an
// error and without leaving a state open, so the next one starts at the same place; this is how
// both kinds of for loop get their turn. Expressions come last, after the forms that begin with a
// keyword.
constexpr Form kForms[] = {
    at_statement,     try_statement,   var_statement,          break_statement,           continue_statement,
    return_statement, throw_statement, if_statement,           qv_compiler__while_statement, qv_compiler__do_statement,
    qv_compiler__counted_for,          qv_compiler__for_in,    expression_statement,
};

}  // namespace

extern "C" {

// Stops in front of "}" or the end of the source and returns true for both; the caller has to
// match the brace and report a missing one. Declared variables stay in the scope table for the
// caller to pop.
bool qv_compiler__statements(qv_program_compiler_context_t *ctx) {
  // Statements contain blocks that contain statements, so this function recurses with the source;
  // the guard can refuse to go deeper.
  const qv_compiler_nesting nesting(ctx);
  if (!nesting.ok()) return false;
  for (;;) {
    if (ctx->error_code != 0) return false;
    const uint8_t c = *qv_compiler__peek(ctx);
    if (c == '}' || c == 0) return true;
    // A copy from before the forms run, so a message about a misspelt keyword can point at the
    // start of the statement.
    const qv_compiler_state_t start = *ctx->states.top;
    bool matched = false;
    for (Form form : kForms) {
      if (form(ctx)) {
        matched = true;
        break;
      }
      // An error means that a form recognised its beginning and then failed, so the remaining
      // forms must not be tried.
      if (ctx->error_code != 0) {
        qv_compiler__misspelt_keyword(ctx, &start, false);
        return false;
      }
    }
    if (matched) continue;
    // A lone ";" is an empty statement.
    if (qv_compiler__match_char(ctx, ';')) continue;
    qv_compiler__no_statement(ctx);
    return syntax_error(ctx);
  }
}

// Begins after the keyword. With POP_JOF at 5, the block at 6 to 8, JMP at 9 and an else part at
// 10 to 12, the false branch goes to 10 and the JMP to 13. Without an else part both go to 10.
bool qv_compiler__if_statement(qv_program_compiler_context_t *ctx) {
  const qv_compiler_nesting nesting(ctx);
  if (!nesting.ok()) return false;
  if (!qv_compiler__match_char(ctx, '(')) return qv_compiler__expected(ctx, "'(' after 'if'");
  if (!qv_compiler__expression(ctx)) return qv_compiler__expected(ctx, "a condition after 'if ('");
  const uint32_t jof = qv_compiler__emit(ctx, QV_OP_POP_JOF, 0);
  if (!qv_compiler__match_char(ctx, ')')) return qv_compiler__close_condition(ctx, "')' after the condition of the if");
  if (!qv_compiler__block(ctx)) return qv_compiler__expected(ctx, "'{' to begin the block of the if");
  const uint32_t jmp = qv_compiler__emit(ctx, QV_OP_JMP, 0);
  // Set after the JMP was emitted, so a false condition lands behind it, at the else part or at
  // the end.
  qv_compiler__op(ctx, jof)->arg = qv_compiler__next_op(ctx);
  if (qv_compiler__match_keyword(ctx, QV_KW_ELSE)) {
    // "else if" recurses without opening another block, so a long chain nests one level per link
    // and each link passes the nesting guard.
    if (qv_compiler__match_keyword(ctx, QV_KW_IF)) {
      if (!qv_compiler__if_statement(ctx)) return syntax_error(ctx);
    } else if (!qv_compiler__block(ctx)) {
      return qv_compiler__expected(ctx, "'{' or 'if' after 'else'");
    }
  }
  qv_compiler__op(ctx, jmp)->arg = qv_compiler__next_op(ctx);
  return true;
}

}  // extern "C"
