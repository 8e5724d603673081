// Operands: constants, parenthesised expressions, literals, lambdas and
// names with their member chains, null-safe steps, increments and "??".
#include <cstring>

#include "compiler/compiler.h"

namespace {

enum Increment { kNone = 0, kPreInc, kPreDec, kPostInc, kPostDec };

const uint8_t *cursor(qv_program_compiler_context_t *ctx) { return ctx->states.top->cursor; }

// A jon whose target is the end of the operand.
bool add_null_jump(qv_program_compiler_context_t *ctx) {
  // Tested before the emit, so a refused step leaves neither a jon nor an entry behind.
  if (ctx->null_jump_count == QV_COMPILER_NULL_JUMPS) {
    qv_compiler__syntax_error_here(ctx, "more than 64 null-safe steps ('?') in one value");
    return false;
  }
  // The target stays 0 until qv_compiler__expr_branch knows where the operand ends; the op's index
  // is queued for that.
  ctx->null_jumps[ctx->null_jump_count++] = qv_compiler__emit(ctx, QV_OP_JON, 0);
  return true;
}

// One index step: optional "!!" or null-safe "?", then "[" expression "]".
// Fails without an error when no complete index follows, so that a range
// ("[1..5]") after an operand stays for its reader.
bool index_step(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  // Operands inside the brackets put their own jumps above this mark and take them off again, so
  // going back to it drops just the jon of this step.
  const uint32_t pending = ctx->null_jump_count;
  bool ok = true;
  if (cursor(ctx)[0] == '!' && cursor(ctx)[1] == '!') {
    ctx->states.top->cursor += 2;
  } else if (qv_compiler__match_question(ctx)) {
    // The jon goes out before the index is compiled, so a null base skips the index too: a?[f()]
    // emits a, jon, the call of f, read_offset.
    ok = add_null_jump(ctx);
  }
  ok = ok && qv_compiler__match_char(ctx, '[') && qv_compiler__expression(ctx) && qv_compiler__match_char(ctx, ']');
  if (!ok) {
    qv_compiler__fail_state(ctx);
    ctx->null_jump_count = pending;
    return false;
  }
  qv_compiler__emit(ctx, QV_OP_READ_OFFSET, 0);
  qv_compiler_validate_scope(ctx);
  return true;
}

// A member after "." or "->": a field read or a method call.
bool member(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__read_symbol(ctx)) return false;
  const uint32_t name = ctx->last_symbol;
  // A '<' alone proves nothing, as in a.b < c; it is refused only when a whole list of type
  // arguments can be read.
  if (*qv_compiler__peek(ctx) == '<' && qv_compiler__skip_type_args(ctx)) {
    qv_compiler__syntax_error_here(ctx, "type arguments cannot follow the name of a member");
    return false;
  }
  if (qv_compiler__match_char(ctx, '(')) {
    if (!qv_compiler__call_args(ctx)) {
      // After a name and '(' nothing but a call is possible, so a failed argument list becomes an
      // error instead of a silent retreat.
      qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
      return false;
    }
    qv_compiler__emit(ctx, QV_OP_CALL_MET, ctx->call_arg_count);
    // The argument already holds the count, so the method's name takes the second word.
    qv_compiler__emit_word(ctx, name);
  } else {
    qv_compiler__emit(ctx, QV_OP_READ_NFIELD, name);
  }
  return true;
}

// Index steps and members after an operand; false makes the operand fail.
bool chain(qv_program_compiler_context_t *ctx) {
  for (;;) {
    while (index_step(ctx)) {
    }
    // index_step returns false both when no index follows and after an error; only the first lets
    // the chain go on.
    if (ctx->error_code != 0) return false;
    const uint8_t *p = qv_compiler__peek(ctx);
    const bool bang = p[0] == '!' && p[1] == '!';
    // Moved before the state below is pushed, so failing that state does not give the "!!" back.
    if (bang) ctx->states.top->cursor += 2;  // a non-null assertion stays read and emits nothing
    qv_compiler__skip_blanks(ctx->states.top);
    qv_compiler__push_state(ctx);
    const uint32_t pending = ctx->null_jump_count;
    if (!bang && qv_compiler__match_question(ctx) && !add_null_jump(ctx)) {
      qv_compiler__fail_state(ctx);
      return false;
    }
    p = qv_compiler__peek(ctx);
    bool ok;
    // Two dots belong to a range, as in a..b, and are left for its reader.
    if (p[0] == '.' && p[1] != '.') {
      ctx->states.top->cursor++;
      ok = member(ctx);
    } else if (p[0] == '-' && p[1] == '>') {
      ctx->states.top->cursor += 2;
      // The unref comes between the base and the member: p->x emits p, unref, read_nfield x.
      qv_compiler__emit(ctx, QV_OP_UNREF, 0);
      ok = member(ctx);
    } else {
      // No member: a "?" read here is given back with its jon.
      qv_compiler__fail_state(ctx);
      ctx->null_jump_count = pending;
      // Running out of steps is the normal end of a chain, so a plain operand succeeds with none.
      return true;
    }
    if (!ok) {
      qv_compiler__fail_state(ctx);
      ctx->null_jump_count = pending;
      return false;
    }
    qv_compiler_validate_scope(ctx);
  }
}

// When this returns false, the name "this" is compiled like any other module variable.
bool is_this(qv_program_compiler_context_t *ctx, uint32_t name) {
  const qv_program_symbol_t *s = qv_program__get_symbol(ctx->program, name);
  if (s->length != 4 || memcmp(s->bytes, "this", 4) != 0) return false;
  const uint32_t fn = ctx->current_function;
  // Outside a function, or with an index beyond the table, there is no owner to ask for.
  if (fn == 0 || fn >= ctx->program->functions.size) return false;
  const qv_program_function_t *f = &ctx->program->functions.data[fn];
  // A lambda (a function without a name) is called without a receiver, even
  // when a method writes it: it sees no `this`.
  return f->owner != 0 && !f->is_static && f->name != 0;
}

// The level is the position in log_symbols plus one, 1 to 5; 0 means the name is no log function.
// Zero entries are skipped so that they match no name.
uint32_t log_level(const qv_program_compiler_context_t *ctx, uint32_t name) {
  for (uint32_t i = 0; i < 5; i++)
    if (ctx->log_symbols[i] != 0 && ctx->log_symbols[i] == name) return i + 1;
  return 0;
}

// A name with what may follow it directly: a static call or value, a call,
// or a variable.
bool name_operand(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__read_name(ctx)) return false;
  const uint32_t name = ctx->last_symbol;
  const uint32_t module = ctx->current_module;
  // Remembered because type arguments are accepted only before "::"; without one, the check
  // further down refuses them.
  const bool generic = *qv_compiler__peek(ctx) == '<' && qv_compiler__skip_type_args(ctx);
  if (qv_compiler__match_text(ctx, "::")) {
    if (!qv_compiler__read_symbol(ctx)) {
      qv_compiler__expected(ctx, "a name after '::'");
      return false;
    }
    const uint32_t item = ctx->last_symbol;
    if (qv_compiler__match_char(ctx, '(')) {
      // The callee is loaded ahead of its arguments with a payload of 0, and the reference on that
      // word lets it be resolved later.
      qv_compiler__emit(ctx, QV_OP_LOAD_CONST, QV_FUNCTION);
      const uint32_t word = qv_compiler__emit_word(ctx, 0);
      const uint32_t ref = qv_compiler__unresolved(ctx, QV_UNRES_STATIC_CALL, word, name, item, module);
      if (!qv_compiler__call_args(ctx)) {
        qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
        return false;
      }
      // The resolver holds the count against the function's parameters.
      ctx->unresolved.data[ref].call_args = ctx->call_arg_count + 1;
      qv_compiler__emit(ctx, QV_OP_CALL_FN, ctx->call_arg_count);
    } else {
      const uint32_t op = qv_compiler__emit(ctx, QV_OP_LOAD_CONST, QV_ENUM);
      qv_compiler__emit_word(ctx, 0);
      // The reference names the load_const op itself, whereas the static call above names its
      // payload word.
      qv_compiler__unresolved(ctx, QV_UNRES_STATIC_VALUE, op, name, item, module);
    }
    return true;
  }
  if (generic) {
    qv_compiler__expected(ctx, "'::' after the type arguments");
    return false;
  }
  // Looked up before the '(' is tested, so a local variable hides a function or log name for calls
  // and for plain reads alike.
  const qv_compiler_var_t *var = qv_compiler_var__lookup(&ctx->scopes, name);
  if (qv_compiler__match_char(ctx, '(')) {
    uint32_t level = 0;
    uint32_t target_word = 0;
    uint32_t ref = UINT32_MAX;
    if (var != nullptr) {
      qv_compiler__emit(ctx, QV_OP_LOAD_LVAR, var->slot);
    } else {
      qv_compiler__emit(ctx, QV_OP_LOAD_CONST, QV_FUNCTION);
      const uint32_t word = qv_compiler__emit_word(ctx, 0);
      ref = qv_compiler__unresolved(ctx, QV_UNRES_CALL, word, 0, name, module);
      level = log_level(ctx, name);
      if (level != 0) {
        // Placed before the arguments, the jump skips their evaluation too. The level fills its
        // argument, so the target goes into the opcode field of the second word, written once the
        // end of the call is known.
        qv_compiler__emit(ctx, QV_OP_JOL, level);
        target_word = qv_compiler__emit_word(ctx, 0);
      }
    }
    if (!qv_compiler__call_args(ctx)) {
      qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
      return false;
    }
    // Stored one above the count: two arguments give 3, and a call without arguments gives 1, not
    // 0. ref is an index because compiling the arguments can add references of their own.
    if (ref != UINT32_MAX) ctx->unresolved.data[ref].call_args = ctx->call_arg_count + 1;
    qv_compiler__emit(ctx, QV_OP_CALL_FN, ctx->call_arg_count);
    // A log call below the machine's level is skipped whole.
    if (level != 0) qv_compiler__op(ctx, target_word)->opcode = qv_compiler__next_op(ctx);
    return true;
  }
  if (var != nullptr) {
    qv_compiler__emit(ctx, QV_OP_LOAD_LVAR, var->slot);
  } else if (is_this(ctx, name)) {
    qv_compiler__emit(ctx, QV_OP_LOAD_THIS, 0);
  } else {
    const uint32_t op = qv_compiler__emit(ctx, QV_OP_LOAD_MVAR, name);
    const uint32_t ref = qv_compiler__unresolved(ctx, QV_UNRES_MODULE_VAR, op, 0, name, module);
    ctx->unresolved.data[ref].hidden_name = qv_compiler__hidden_name(ctx, name);
  }
  return true;
}

bool array_literal(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  if (!qv_compiler__match_char(ctx, '[')) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  uint32_t count = 0;
  // Testing for ']' before each element allows both an empty array and a trailing comma: [1, 2,]
  // counts 2.
  while (*qv_compiler__peek(ctx) != ']' && qv_compiler__expression(ctx)) {
    count++;
    if (!qv_compiler__match_char(ctx, ',')) break;
  }
  if (!qv_compiler__match_char(ctx, ']')) {
    // Elements that end in anything but "]" (or the ".." of a range, which
    // its own reader takes) are a literal left open.
    const uint8_t *p = qv_compiler__peek(ctx);
    // With no element read the failure stays silent, so other readers may try the same text.
    if (count != 0 && !(p[0] == '.' && p[1] == '.'))
      qv_compiler__expected(ctx, "',' or ']' after an element of the array");
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_compiler__emit(ctx, QV_OP_PUSH_ARR, count);
  qv_compiler_validate_scope(ctx);
  return true;
}

// Rewrites the op emitted last into its increment or decrement. Inside
// parentheses the jumps of the expression may lead just past that op: a
// null-safe step's jump then passes over the increment too, with its null
// as the value; the value of a "??" has no place to increment.
bool increment(qv_program_compiler_context_t *ctx, uint32_t start, Increment inc) {
  const uint32_t last = qv_compiler__next_op(ctx) - 1;
  if (last == ctx->last_op) return false;
  uint32_t nulls[64];
  uint32_t null_count = 0;
  // Stepping by word count keeps payload words from being taken for jumps.
  for (uint32_t i = start; i < last; i += qv_opcode__words(qv_compiler__op(ctx, i)->opcode)) {
    const qv_program_op_t *jump = qv_compiler__op(ctx, i);
    // In (a?.b)++ with the load of a at word 10, the jon at 11 targets 13 and read_nfield is at
    // 12. The target equals last + 1, so the jon is noted; the rewritten code ends at 21, and the
    // jon is moved there.
    if (jump->arg != last + 1) continue;
    if (jump->opcode == QV_OP_JOA) {
      qv_compiler__syntax_error_here(ctx, "a value with '\?\?' cannot be incremented or decremented");
      return false;
    }
    if (jump->opcode == QV_OP_JON && null_count < 64) nulls[null_count++] = i;
  }
  // The destructor runs on each return below, after the new ops are out, so next_op is then the
  // end of the increment. When nothing was rewritten, it writes back the target the jumps already
  // had.
  struct NullsPastTheIncrement {
    qv_program_compiler_context_t *ctx;
    const uint32_t *ops;
    const uint32_t &count;
    ~NullsPastTheIncrement() {
      for (uint32_t k = 0; k < count; k++) qv_compiler__op(ctx, ops[k])->arg = qv_compiler__next_op(ctx);
    }
  } past{ctx, nulls, null_count};
  // A copy, since truncating and emitting overwrite this word while its argument is still needed.
  const qv_program_op_t op = *qv_compiler__op(ctx, last);
  const bool up = inc == kPreInc || inc == kPostInc;
  const bool post = inc == kPostInc || inc == kPostDec;
  if (op.opcode == QV_OP_LOAD_LVAR) {
    // Indexed by Increment, so the order must match that enum; the first entry only fills the
    // place of kNone, which callers do not pass.
    static constexpr uint32_t kLvarOps[] = {0, QV_OP_INC_LOAD_LVAR, QV_OP_DEC_LOAD_LVAR, QV_OP_LOAD_INC_LVAR,
                                            QV_OP_LOAD_DEC_LVAR};
    qv_compiler__truncate_ops(ctx, last);
    qv_compiler__emit(ctx, kLvarOps[inc], op.arg);
    return true;
  }
  if (op.opcode == QV_OP_READ_NFIELD) {
    qv_compiler__truncate_ops(ctx, last);
    qv_compiler__emit(ctx, QV_OP_PUSH_NFIELD, op.arg);
    qv_compiler__emit(ctx, QV_OP_LOAD_CONST, QV_INT);
    qv_compiler__emit_word(ctx, 1);
    qv_compiler__emit(ctx, up ? QV_OP_ADD : QV_OP_SUB, 0);
    qv_compiler__emit(ctx, QV_OP_STORE_NFIELD, op.arg);
    qv_compiler__emit(ctx, QV_OP_READ_NFIELD, op.arg);
    // The field has already changed when it is read back, so the old value is worked out again:
    // with n = 5, x.n++ stores 6, reads 6 and subtracts 1 to yield 5.
    if (post) {
      qv_compiler__emit(ctx, QV_OP_LOAD_CONST, QV_INT);
      qv_compiler__emit_word(ctx, 1);
      qv_compiler__emit(ctx, up ? QV_OP_SUB : QV_OP_ADD, 0);
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

bool qv_compiler__expr_branch(qv_program_compiler_context_t *ctx) {
  const qv_compiler_nesting nesting(ctx);
  // Leaves before a state is pushed, so there is none to fail here.
  if (!nesting.ok()) return false;
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  // Entries from this mark up belong to this operand; those below belong to operands still open
  // around it.
  const uint32_t null_mark = ctx->null_jump_count;

  if (qv_compiler__constant(ctx)) {
    // A constant takes no member, index, increment or "??".
    qv_compiler_validate_scope(ctx);
    return true;
  }

  const uint32_t start = qv_compiler__next_op(ctx);
  Increment inc = kNone;
  // Where the '++' or '--' stands, for the error that refuses it.
  qv_compiler_state_t inc_at = *ctx->states.top;
  bool ok = false;
  // The constant reader can fail with an error set, as for "1." without a digit; no other reading
  // is tried then.
  if (ctx->error_code != 0) {
    ok = false;
  } else if (qv_compiler__match_char(ctx, '(')) {
    ok = qv_compiler__expression(ctx);
    if (!ok) qv_compiler__expected(ctx, "a value after '('");
    ok = ok && qv_compiler__match_char(ctx, ')');
    if (!ok) qv_compiler__expected(ctx, "')' to close the '('");
  } else if (qv_compiler__template_literal(ctx) || array_literal(ctx) || qv_compiler__object_literal(ctx) ||
             qv_compiler__lambda(ctx)) {
    // These readers give their text back when they fail, so a bare name first tried as an object's
    // type still reaches name_operand when no '{' follows.
    ok = true;
  } else if (ctx->error_code == 0) {
    inc_at = *ctx->states.top;
    if (qv_compiler__match_text(ctx, "++"))
      inc = kPreInc;
    else if (qv_compiler__match_text(ctx, "--"))
      inc = kPreDec;
    // Only a name may follow a prefix sign, not a parenthesis. The chain is read before the
    // rewrite, so ++a.b changes the field b and not the variable a.
    ok = name_operand(ctx);
  }
  ok = ok && chain(ctx);

  if (ok && inc == kNone) {
    const uint8_t *p = qv_compiler__peek(ctx);
    inc_at = *ctx->states.top;
    if (p[0] == '+' && p[1] == '+') {
      ctx->states.top->cursor += 2;
      inc = kPostInc;
    } else if (p[0] == '-' && p[1] == '-') {
      ctx->states.top->cursor += 2;
      inc = kPostDec;
    }
  }
  if (ok && inc != kNone && !increment(ctx, start, inc)) {
    if (ctx->error_code == 0)
      qv_compiler__syntax_error_at(ctx, &inc_at, "'++' and '--' apply to local variables and fields only");
    ok = false;
  }
  if (!ok) {
    qv_compiler__fail_state(ctx);
    // The ops of these jumps have been given back; keeping the entries would let an outer operand
    // patch words that now hold other code.
    ctx->null_jump_count = null_mark;
    return false;
  }

  // A null anywhere in a null-safe chain ends the operand with that null.
  const uint32_t end = qv_compiler__next_op(ctx);
  for (uint32_t i = null_mark; i < ctx->null_jump_count; i++) qv_compiler__op(ctx, ctx->null_jumps[i])->arg = end;
  ctx->null_jump_count = null_mark;

  if (ctx->error_code == 0 && qv_compiler__match_text(ctx, "??")) {
    const uint32_t joa = qv_compiler__emit(ctx, QV_OP_JOA, 0);
    qv_compiler__emit(ctx, QV_OP_POP, 1);
    if (!qv_compiler__expr_branch(ctx)) {
      qv_compiler__expected(ctx, "a value after '\?\?'");
      qv_compiler__fail_state(ctx);
      return false;
    }
    const uint8_t *p = qv_compiler__peek(ctx);
    // A following "==" is let through, since it compares and does not assign.
    if (p[0] == '=' && p[1] != '=') {
      qv_compiler__syntax_error_here(ctx, "a value with '\?\?' cannot be assigned to");
      qv_compiler__fail_state(ctx);
      return false;
    }
    qv_compiler__op(ctx, joa)->arg = qv_compiler__next_op(ctx);
  }
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__expr_offset(qv_program_compiler_context_t *ctx) { return index_step(ctx); }

// Expects the '(' to be read already and reads through the ')'. On success the count is in
// call_arg_count, which callers must use before compiling another call.
bool qv_compiler__call_args(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  uint32_t count = 0;
  for (;;) {
    const uint8_t c = *qv_compiler__peek(ctx);
    // The end of the text also stops the loop; the check after it then reports the missing ')'.
    if (c == ')' || c == 0 || ctx->error_code != 0) break;
    if (!qv_compiler__expression(ctx)) {
      qv_compiler__expected(ctx, "an argument");
      break;
    }
    count++;
    if (!qv_compiler__match_char(ctx, ',')) break;
  }
  if (ctx->error_code == 0 && *qv_compiler__peek(ctx) != ')')
    qv_compiler__expected(ctx, count == 0 ? "an argument or ')'" : "',' or ')' after the argument");
  if (ctx->error_code != 0 || !qv_compiler__match_char(ctx, ')')) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  // Stored last because calls among the arguments set the same field: in f(g(1, 2, 3), 4) the
  // inner call leaves 3 before the outer one stores 2.
  ctx->call_arg_count = count;
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // extern "C"
