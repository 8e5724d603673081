// Operator expressions (operator precedence with short-circuit jumps, type
// tests and casts) and the expression statement with its assignments.
#include <cstdio>
#include <cstring>

#include "compiler/compiler.h"
#include "qv/memory.h"

namespace {

constexpr uint32_t kMaxAndJumps = 128;

// How the binary operators are written, by code (for messages).
constexpr const char *kOperatorText[19] = {"!",  "-",  "*",  "+",  "-",  "/",  "*",  "%",  "^", "==",
                                           "!=", "<",  "<=", ">",  ">=", "||", "&&", "is", "as"};

constexpr uint8_t kPrecedence[19] = {14, 14, 14, 11, 11, 12, 12, 12, 13, 8, 8, 9, 9, 9, 9, 3, 4, 5, 5};

constexpr uint32_t kOperatorOp[17] = {
    QV_OP_NOT, QV_OP_UMINUS, QV_OP_UNREF, QV_OP_ADD, QV_OP_SUB, QV_OP_DIV, QV_OP_MUL, QV_OP_MOD, QV_OP_POW,
    QV_OP_EQ,  QV_OP_NE,     QV_OP_LT,    QV_OP_LE,  QV_OP_GT,  QV_OP_GE,  QV_OP_OR,  QV_OP_AND,
};

// The operator stack of one expression: codes as bytes, 32 in place, then
// doubling on the heap.
class OpStack {
 public:
  OpStack() = default;
  OpStack(const OpStack &) = delete;
  OpStack &operator=(const OpStack &) = delete;
  ~OpStack() {
    if (data_ != inline_) qv_free_tls(data_, capacity_);
  }
  bool empty() const { return size_ == 0; }
  uint8_t top() const { return data_[size_ - 1]; }
  void pop() { size_--; }
  void push(uint8_t code) {
    if (size_ == capacity_) {
      const uint32_t capacity = capacity_ * 2u;
      auto *p = static_cast<uint8_t *>(qv_malloc_tls(capacity));
      if (p == nullptr) qv_memory__fatal("operator stack", capacity);
      memcpy(p, data_, size_);
      if (data_ != inline_) qv_free_tls(data_, capacity_);
      data_ = p;
      capacity_ = capacity;
    }
    data_[size_++] = code;
  }

 private:
  uint8_t inline_[32];
  uint8_t *data_ = inline_;
  uint32_t size_ = 0;
  uint32_t capacity_ = 32;
};

// The jof ops of one run of "&&", patched together when the run ends.
struct AndRun {
  uint32_t jumps[kMaxAndJumps];
  uint32_t count = 0;
};

void emit_top(qv_program_compiler_context_t *ctx, OpStack &st) {
  qv_compiler__emit_operator(ctx, st.top());
  st.pop();
}

void unary_prefix(qv_program_compiler_context_t *ctx, OpStack &st) {
  if (ctx->error_code != 0) return;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = ctx->states.top;
  uint32_t code = UINT32_MAX;
  switch (*s->cursor) {
    case '*':
      code = QV_OPER_DEREF;
      break;
    case '!':
      code = QV_OPER_NOT;
      break;
    case '-': {
      // "-5" is a negative literal and "--x" a decrement: the operand
      // reader takes the "-" then.
      qv_compiler_state_t after = *s;
      after.cursor++;
      qv_compiler__skip_blanks(&after);
      const uint8_t next = *after.cursor;
      if (!(next >= '0' && next <= '9') && next != '-') code = QV_OPER_NEG;
      break;
    }
    default:
      break;
  }
  if (code == UINT32_MAX) {
    qv_compiler__fail_state(ctx);
    return;
  }
  s->cursor++;
  while (!st.empty() && kPrecedence[st.top()] > 13) emit_top(ctx, st);
  st.push((uint8_t)code);
  qv_compiler_validate_scope(ctx);
}

// Emits and pops what binds at least as tight as `code` ("^" groups to the
// right, so before it only prefix operators go).
void reduce(qv_program_compiler_context_t *ctx, OpStack &st, uint32_t code) {
  if (code == QV_OPER_POW) {
    while (!st.empty() && kPrecedence[st.top()] > 13) emit_top(ctx, st);
  } else {
    while (!st.empty() && kPrecedence[st.top()] >= kPrecedence[code]) emit_top(ctx, st);
  }
}

// "expected a value after '<operator>'".
bool value_expected(qv_program_compiler_context_t *ctx, uint32_t code) {
  char what[32];
  snprintf(what, sizeof(what), "a value after '%s'", code < 19 ? kOperatorText[code] : "?");
  qv_compiler__expected(ctx, what);
  qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
  return false;
}

bool operand_after_operator(qv_program_compiler_context_t *ctx, OpStack &st, uint32_t code) {
  unary_prefix(ctx, st);
  if (!qv_compiler__expr_branch(ctx)) return value_expected(ctx, code);
  return true;
}

bool add_and_jump(qv_program_compiler_context_t *ctx, AndRun &run) {
  if (run.count == kMaxAndJumps) {
    qv_compiler__syntax_error_here(ctx, "more than 128 '&&' in a row; split the condition");
    return false;
  }
  run.jumps[run.count++] = qv_compiler__emit(ctx, QV_OP_JOF, 0);
  return true;
}

// Refuses what follows the type name of an `is`: `why` and the test to
// write instead.
bool type_test_refused(qv_program_compiler_context_t *ctx, const char *why, uint32_t name) {
  const qv_program_symbol_t *s = qv_program__get_symbol(ctx->program, name);
  qv_buffer_t detail = {};
  qv_buffer__add_cstr(&detail, why);
  qv_buffer__add_cstr(&detail, ": write 'is ");
  qv_buffer__add_str(&detail, s->bytes, s->length);
  qv_buffer__add_cstr(&detail, "'");
  qv_buffer__add_char(&detail, 0);
  qv_compiler__syntax_error_here(ctx, reinterpret_cast<const char *>(detail.data));
  qv_free_tls(detail.data, detail.capacity);
  return false;
}

bool type_test(qv_program_compiler_context_t *ctx) {
  if (!qv_compiler__read_symbol(ctx)) {
    qv_compiler__expected(ctx, "a type name after 'is'");
    return false;
  }
  const uint32_t name = ctx->last_symbol;
  // The test sees the type alone: generic arguments are not kept with
  // values, so `is Box<int>` could not tell a Box of Strings from it.
  if (*qv_compiler__peek(ctx) == '<') {
    qv_compiler__push_state(ctx);
    const bool generic = qv_compiler__skip_type_args(ctx);
    qv_compiler__fail_state(ctx);
    if (generic) return type_test_refused(ctx, "'is' tests the type without its generic arguments", name);
  }
  // A "?" after the name asks for nothing: a null is of no type.
  const uint8_t *q = qv_compiler__peek(ctx);
  if (q[0] == '?' && q[1] != '?' && q[1] != '.' && q[1] != '=' && q[1] != '[')
    return type_test_refused(ctx, "'is' tests the type without '?' (a null is of no type)", name);
  const uint32_t op = qv_compiler__emit(ctx, QV_OP_IS, 0);
  qv_compiler__unresolved(ctx, QV_UNRES_OP_TYPE, op, name, 0, ctx->current_module);
  return true;
}

bool type_cast(qv_program_compiler_context_t *ctx) {
  if (qv_compiler__primitive_type(ctx)) {
    const uint32_t tag = ctx->literal_tag;
    if (qv_compiler__match_question(ctx)) {
      const uint32_t jon = qv_compiler__emit(ctx, QV_OP_JON, 0);
      qv_compiler__emit(ctx, QV_OP_CAST, tag);
      qv_compiler__op(ctx, jon)->arg = qv_compiler__next_op(ctx);
    } else {
      qv_compiler__emit(ctx, QV_OP_CAST, tag);
    }
    return true;
  }
  // A cast to a declared type only informs the reader.
  uint32_t name = 0;
  if (!qv_compiler__type_ref(ctx, &name)) {
    qv_compiler__expected(ctx, "a type after 'as'");
    qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
    return false;
  }
  qv_compiler__match_question(ctx);
  return true;
}

bool and_run(qv_program_compiler_context_t *ctx, OpStack &st);

bool code_is_arithmetic(uint8_t c) { return c != 0 && strchr("+-*/%^", c) != nullptr; }

// Steps 2 to 4 of an expression: operators and their right sides until no
// operator follows. Inside a run of "&&" (`run` set) a "||" is put back and
// ends the loop.
bool operator_loop(qv_program_compiler_context_t *ctx, OpStack &st, AndRun *run) {
  for (;;) {
    if (ctx->error_code != 0) return false;
    qv_compiler__skip_blanks(ctx->states.top);
    qv_compiler__push_state(ctx);
    uint32_t code = 0;
    // "+=" and its kin are no operators: the expression ends before them
    // and the statement says what to write instead.
    const bool compound = code_is_arithmetic(*ctx->states.top->cursor) && ctx->states.top->cursor[1] == '=';
    if (compound || !qv_compiler__scan_token(ctx, &code) || (run != nullptr && code == QV_OPER_OR)) {
      qv_compiler__fail_state(ctx);
      return true;
    }
    qv_compiler_validate_scope(ctx);
    reduce(ctx, st, code);
    switch (code) {
      case QV_OPER_OR: {
        st.push((uint8_t)code);
        const uint32_t jot = qv_compiler__emit(ctx, QV_OP_JOT, 0);
        if (!qv_compiler__expression(ctx)) return value_expected(ctx, code);
        // The or op that the stack emits next is at the next index.
        qv_compiler__op(ctx, jot)->arg = qv_compiler__next_op(ctx) + 1;
        break;
      }
      case QV_OPER_AND:
        st.push((uint8_t)code);
        if (run != nullptr) {
          if (!add_and_jump(ctx, *run) || !operand_after_operator(ctx, st, code)) return false;
        } else if (!and_run(ctx, st)) {
          return false;
        }
        break;
      case QV_OPER_IS:
        if (!type_test(ctx)) return false;
        break;
      case QV_OPER_AS:
        if (!type_cast(ctx)) return false;
        break;
      default:
        st.push((uint8_t)code);
        if (!operand_after_operator(ctx, st, code)) return false;
        break;
    }
  }
}

// A run of "&&" whose first operator is on top of the stack: every jof of
// the run jumps past the and op that stays on the stack.
bool and_run(qv_program_compiler_context_t *ctx, OpStack &st) {
  AndRun run;
  if (!add_and_jump(ctx, run) || !operand_after_operator(ctx, st, QV_OPER_AND)) return false;
  if (!operator_loop(ctx, st, &run)) return false;
  while (!st.empty() && st.top() != QV_OPER_AND) emit_top(ctx, st);
  const uint32_t target = qv_compiler__next_op(ctx) + 1;
  for (uint32_t i = 0; i < run.count; i++) qv_compiler__op(ctx, run.jumps[i])->arg = target;
  return true;
}

bool is_place(uint32_t opcode) {
  return opcode == QV_OP_LOAD_LVAR || opcode == QV_OP_LOAD_MVAR || opcode == QV_OP_READ_NFIELD ||
         opcode == QV_OP_READ_OFFSET;
}

// The store of a place after its new value: the value is popped; the
// container of a field or element is dropped after it.
void emit_store(qv_program_compiler_context_t *ctx, qv_program_op_t load) {
  switch (load.opcode) {
    case QV_OP_LOAD_LVAR:
      qv_compiler__emit(ctx, QV_OP_STORE_LVAR, load.arg);
      break;
    case QV_OP_LOAD_MVAR: {
      const uint32_t op = qv_compiler__emit(ctx, QV_OP_STORE_MVAR, load.arg);
      const uint32_t ref = qv_compiler__unresolved(ctx, QV_UNRES_MODULE_VAR, op, 0, load.arg, ctx->current_module);
      ctx->unresolved.data[ref].hidden_name = qv_compiler__hidden_name(ctx, load.arg);
      break;
    }
    case QV_OP_READ_NFIELD:
      qv_compiler__emit(ctx, QV_OP_STORE_NFIELD, load.arg);
      qv_compiler__emit(ctx, QV_OP_POP, 1);
      break;
    default:
      qv_compiler__emit(ctx, QV_OP_STORE_OFFSET, load.arg);
      qv_compiler__emit(ctx, QV_OP_POP, 1);
      break;
  }
}

// Drops the module-variable reference recorded for the load at `op`.
void drop_load_reference(qv_program_compiler_context_t *ctx, uint32_t op) {
  auto &un = ctx->unresolved;
  for (uint32_t i = un.count; i-- > 0;) {
    if (un.data[i].kind == QV_UNRES_MODULE_VAR && un.data[i].op == op) {
      memmove(&un.data[i], &un.data[i + 1], sizeof(un.data[0]) * (un.count - i - 1));
      un.count--;
      return;
    }
  }
}

// The null-safe steps of a place's chain (`a?.b`, `a?[i]`): their jumps on
// null lead to the op after the place's load. A chain that meets a null
// leaves only that null on the stack, not the container and the index a
// store takes.
struct ChainNulls {
  uint32_t ops[64];
  uint32_t count = 0;

  ChainNulls(qv_program_compiler_context_t *ctx, uint32_t start, uint32_t final_op) {
    for (uint32_t i = start; i < final_op; i += qv_opcode__words(qv_compiler__op(ctx, i)->opcode)) {
      const qv_program_op_t *op = qv_compiler__op(ctx, i);
      if (op->opcode == QV_OP_JON && op->arg == final_op + 1 && count < 64) ops[count++] = i;
    }
  }

  // After the store: the path of a met null drops it and stores nothing.
  void emit_tail(qv_program_compiler_context_t *ctx) const {
    if (count == 0) return;
    const uint32_t over = qv_compiler__emit(ctx, QV_OP_JMP, 0);
    const uint32_t null_pop = qv_compiler__emit(ctx, QV_OP_POP, 1);
    for (uint32_t k = 0; k < count; k++) qv_compiler__op(ctx, ops[k])->arg = null_pop;
    qv_compiler__op(ctx, over)->arg = qv_compiler__next_op(ctx);
  }
};

// `(a ?? b.f)`: the place is the right side of a "??", which a non-null
// left side jumps over with its own value, so there is no place to store
// into.
bool coalesced_place(qv_program_compiler_context_t *ctx, uint32_t start, uint32_t final_op) {
  for (uint32_t i = start; i < final_op; i += qv_opcode__words(qv_compiler__op(ctx, i)->opcode)) {
    const qv_program_op_t *op = qv_compiler__op(ctx, i);
    if (op->opcode == QV_OP_JOA && op->arg == final_op + 1) return true;
  }
  return false;
}

// "place ?= value": keeps a non-null place, stores the value into a null one.
// A place whose null-safe steps meet a null stores nothing.
bool null_assignment(qv_program_compiler_context_t *ctx, uint32_t start, uint32_t final_op) {
  const ChainNulls nulls(ctx, start, final_op);
  qv_program_op_t *load = qv_compiler__op(ctx, final_op);
  uint32_t drop = 1;
  if (load->opcode == QV_OP_READ_NFIELD) {
    load->opcode = QV_OP_PUSH_NFIELD;
    drop = 2;
  } else if (load->opcode == QV_OP_READ_OFFSET) {
    load->opcode = QV_OP_READ_OFFSET_PUSH;
    drop = 3;
  }
  qv_program_op_t place = *load;
  if (place.opcode == QV_OP_PUSH_NFIELD) place.opcode = QV_OP_READ_NFIELD;
  if (place.opcode == QV_OP_READ_OFFSET_PUSH) place.opcode = QV_OP_READ_OFFSET;
  const uint32_t joa = qv_compiler__emit(ctx, QV_OP_JOA, 0);
  qv_compiler__emit(ctx, QV_OP_POP, 1);
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__expected(ctx, "a value after '?='");
    return false;
  }
  emit_store(ctx, place);
  const uint32_t jmp = qv_compiler__emit(ctx, QV_OP_JMP, 0);
  const uint32_t pop = qv_compiler__emit(ctx, QV_OP_POP, drop);
  qv_compiler__op(ctx, joa)->arg = pop;
  nulls.emit_tail(ctx);
  qv_compiler__op(ctx, jmp)->arg = qv_compiler__next_op(ctx);
  return true;
}

// "x += v" and its kin, which the language does not have: the error says
// what to write instead, "x = x + v" with the text of both sides.
void compound_assignment(qv_program_compiler_context_t *ctx, bool place) {
  const qv_compiler_state_t at = *ctx->states.top;  // on the operator
  const uint8_t *left_begin = ctx->states.top[-1].cursor;
  const uint8_t *left_end = at.cursor;
  while (left_end > left_begin && (left_end[-1] == ' ' || left_end[-1] == '\t')) left_end--;
  // The right side, read on a state that is discarded, gives its text.
  qv_compiler__push_state(ctx);
  ctx->states.top->cursor += 2;
  const uint8_t *right_begin = qv_compiler__peek(ctx);
  const uint8_t *right_end = right_begin;
  if (qv_compiler__expression(ctx)) right_end = ctx->states.top->cursor;
  qv_compiler__fail_state(ctx);
  const uint32_t left_len = (uint32_t)(left_end - left_begin);
  const uint32_t right_len = (uint32_t)(right_end - right_begin);
  bool simple = true;
  for (const uint8_t *q = right_begin; q < right_end; q++)
    if (!((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || (*q >= '0' && *q <= '9') || *q == '_' || *q == '.'))
      simple = false;
  qv_buffer_t detail = {};
  qv_buffer__add_char(&detail, '\'');
  qv_buffer__add_str(&detail, at.cursor, 2);
  qv_buffer__add_cstr(&detail, "' is not an operator of the language");
  const bool shown = place && left_len != 0 && left_len <= 40 && right_len != 0 && right_len <= 40 &&
                     memchr(left_begin, '\n', left_len) == nullptr && memchr(right_begin, '\n', right_len) == nullptr;
  if (shown) {
    qv_buffer__add_cstr(&detail, "; write ");
    qv_buffer__add_str(&detail, left_begin, left_len);
    qv_buffer__add_cstr(&detail, " = ");
    qv_buffer__add_str(&detail, left_begin, left_len);
    qv_buffer__add_char(&detail, ' ');
    qv_buffer__add_char(&detail, at.cursor[0]);
    qv_buffer__add_cstr(&detail, simple ? " " : " (");
    qv_buffer__add_str(&detail, right_begin, right_len);
    if (!simple) qv_buffer__add_char(&detail, ')');
  } else {
    qv_buffer__add_cstr(&detail, "; write x = x ");
    qv_buffer__add_char(&detail, at.cursor[0]);
    qv_buffer__add_cstr(&detail, " value");
  }
  qv_buffer__add_char(&detail, 0);
  qv_compiler__syntax_error_at(ctx, &at, reinterpret_cast<const char *>(detail.data));
  qv_free_tls(detail.data, detail.capacity);
}

// "place = value": the load of the place is replaced by its store. A place
// whose null-safe steps meet a null stores nothing, and the value is not
// computed.
bool assignment(qv_program_compiler_context_t *ctx, uint32_t start, uint32_t final_op) {
  const ChainNulls nulls(ctx, start, final_op);
  const qv_program_op_t load = *qv_compiler__op(ctx, final_op);
  if (load.opcode == QV_OP_LOAD_MVAR) drop_load_reference(ctx, final_op);
  qv_compiler__truncate_ops(ctx, final_op);
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__expected(ctx, "a value after '='");
    return false;
  }
  emit_store(ctx, load);
  nulls.emit_tail(ctx);
  return true;
}

}  // namespace

extern "C" {

void qv_compiler__emit_operator(qv_program_compiler_context_t *ctx, uint32_t code) {
  if (code < sizeof(kOperatorOp) / sizeof(kOperatorOp[0])) qv_compiler__emit(ctx, kOperatorOp[code], 0);
}

bool qv_compiler__expression(qv_program_compiler_context_t *ctx) {
  const qv_compiler_nesting nesting(ctx);
  if (!nesting.ok()) return false;
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  OpStack st;
  unary_prefix(ctx, st);
  if (!qv_compiler__expr_branch(ctx) || !operator_loop(ctx, st, nullptr)) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  while (!st.empty()) emit_top(ctx, st);
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__expression_statement(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  const uint32_t start = qv_compiler__next_op(ctx);
  if (!qv_compiler__expression(ctx)) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (ctx->error_code != 0) {
    qv_compiler__emit(ctx, QV_OP_POP, 1);
    qv_compiler_validate_scope(ctx);
    return false;
  }
  const uint32_t final_op = qv_compiler__next_op(ctx) - 1;
  bool ok = true;
  const bool place = final_op != ctx->last_op && is_place(qv_compiler__op(ctx, final_op)->opcode);
  const uint8_t *p = qv_compiler__peek(ctx);
  if (place && ((p[0] == '=' && p[1] != '=') || (p[0] == '?' && p[1] == '=')) &&
      coalesced_place(ctx, start, final_op)) {
    qv_compiler__syntax_error_here(ctx, "a value with '\?\?' cannot be assigned to");
    ok = false;
  } else if (code_is_arithmetic(p[0]) && p[1] == '=') {
    compound_assignment(ctx, place);
    ok = false;
  } else if (p[0] == '?' && p[1] == '=' && !place) {
    qv_compiler__syntax_error_here(ctx, "the left side of '?=' is not a variable, a field or an element");
    ok = false;
  } else if (p[0] == '=' && p[1] != '=' && !place) {
    qv_compiler__syntax_error_here(ctx, "the left side of '=' is not a variable, a field or an element");
    ok = false;
  } else if (qv_compiler__match_text(ctx, "?=")) {
    ok = null_assignment(ctx, start, final_op);
  } else if (qv_compiler__match_char_not(ctx, '=', '=')) {
    ok = assignment(ctx, start, final_op);
  } else {
    qv_compiler__emit(ctx, QV_OP_POP, 1);
  }
  if (!ok) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__expr_stmt_semi(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  if (!qv_compiler__expression_statement(ctx)) return false;
  if (!qv_compiler__match_char(ctx, ';')) {
    qv_compiler__missing_semicolon(ctx, "at the end of the statement");
    return false;
  }
  return true;
}

}  // extern "C"
