// The bytecode interpreter: the value stack and frames, the threaded
// dispatch loop, the native calling convention, the stop word and the error
// path that turns an ErrorCode into a catch or into an Error result.
#include <cstdio>
#include <cstring>

#include "compiler/opcodes.h"
#include "machine/interpreter.h"
#include "qv/block.h"
#include "qv/cache.h"
#include "qv/error.h"
#include "qv/render.h"

// ---------------------------------------------------------------- stack

bool qv_vm__grow_stack(qv_machine_t *m) {
  uint64_t size = m->stack.size;
  uint64_t cap = size != 0 ? size * 2 : QV_MACHINE_STACK_INITIAL;
  while (cap <= size) cap *= 2;
  if (cap > UINT32_MAX) return false;
  qv_slot_t *data = static_cast<qv_slot_t *>(qv_malloc_tls(cap * sizeof(qv_slot_t)));
  qv_type_t *types = static_cast<qv_type_t *>(qv_malloc_tls(cap));
  if (data == nullptr || types == nullptr) {
    if (data != nullptr) qv_free_tls(data, cap * sizeof(qv_slot_t));
    if (types != nullptr) qv_free_tls(types, cap);
    return false;
  }
  if (size != 0) {
    memcpy(data, m->stack.data, size * sizeof(qv_slot_t));
    memcpy(types, m->stack.types, size);
  }
  if (m->stack.data != nullptr) qv_free_tls(m->stack.data, (size_t)m->stack.capacity * sizeof(qv_slot_t));
  if (m->stack.types != nullptr) qv_free_tls(m->stack.types, m->stack.capacity);
  m->stack.data = data;
  m->stack.types = types;
  m->stack.capacity = (uint32_t)cap;
  return true;
}

extern "C" {

void qv_machine__check_capacity(qv_machine_t *m) {
  if (m->stack.size >= m->stack.capacity && !qv_vm__grow_stack(m))
    qv_memory__fatal("value stack", (uint64_t)m->stack.size * 9 * 2);
}

void qv_machine__push(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_machine__check_capacity(m);
  qv_vm__push(m, value, tag);
}

void qv_machine__error(qv_machine_t *m, uint32_t code, const char *message) { qv_vm__fail(m, code, message); }

qv_frame_t *qv_machine__new_frame(qv_machine_t *m) {
  qv_frame_t *f;
  if (m->frames.cur == nullptr) {
    f = m->frames.data;
    if (f == nullptr) return nullptr;
    f->base = m->stack.size;
  } else {
    f = m->frames.cur + 1;
    if (f == m->frames.end) {
      size_t count = (size_t)(m->frames.end - m->frames.data);
      size_t grown = count * 2;
      qv_frame_t *data = static_cast<qv_frame_t *>(qv_malloc_tls(grown * sizeof(qv_frame_t)));
      if (data == nullptr) return nullptr;
      memset(data, 0, grown * sizeof(qv_frame_t));
      memcpy(data, m->frames.data, count * sizeof(qv_frame_t));
      qv_free_tls(m->frames.data, count * sizeof(qv_frame_t));
      m->frames.data = data;
      m->frames.end = data + grown;
      f = data + count;
    }
  }
  f->kind = QV_FRAME_BYTECODE;
  f->state = 0;
  m->frames.cur = f;
  return f;
}

void qv_machine__set_result(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_vm__retain(value, tag);
  const qv_frame_t *f = m->frames.cur;
  if (f == nullptr || f->base == 0) {
    qv_vm__release(m, m->result, m->result_type);
    m->result = value;
    m->result_type = tag;
    return;
  }
  uint32_t r = f->base - 1;
  qv_vm__release(m, m->stack.data[r].u, m->stack.types[r]);
  m->stack.data[r].u = value;
  m->stack.types[r] = (qv_type_t)tag;
}

}  // extern "C"

// ---------------------------------------------------------------- messages

void qv_vm__msg_u64(qv_machine_t *m, uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) qv_buffer__add_char(&m->error_msg, (uint8_t)digits[--n]);
}

void qv_vm__msg_i64(qv_machine_t *m, int64_t value) { qv_buffer__add_int(&m->error_msg, value, 0); }

void qv_vm__msg_symbol(qv_machine_t *m, uint32_t symbol) { qv_buffer__add_symbol(&m->error_msg, symbol, m->program); }

void qv_vm__msg_type_name(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_buffer__add_type_name(&m->error_msg, value, tag, m->program);
}

void qv_vm__msg_type_qname(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_buffer__add_type_qname(&m->error_msg, value, tag, m->program);
}

void qv_vm__msg_type_by_id(qv_machine_t *m, uint32_t type) {
  const qv_program_t *prog = m->program;
  if (type == 0 || type >= prog->types.size) {
    qv_vm__msg(m, "unknown");
    return;
  }
  qv_buffer__add_symbol(&m->error_msg, prog->types.data[type].name, prog);
}

void qv_vm__msg_value(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_buffer__add_custom(&m->error_msg, value, tag, '.', 0, m->program);
}

void qv_vm__msg_object(qv_machine_t *m, const qv_object_t *object) {
  qv_buffer__add_object_text(&m->error_msg, object, m->program);
}

// ---------------------------------------------------------------- cursors and loops

void qv_vm__cursor_pop(qv_machine_t *m) {
  qv_sbi_cursor_t *c = m->cursors.cur;
  if (c < m->cursors.items) return;
  while (c->depth > 0) {
    c->depth--;
    qv_block_t *b = c->stack[c->depth];
    c->stack[c->depth] = nullptr;
    if (b != nullptr) qv_block__unmarks(b, c);
  }
  c->need_load = 0;
  m->cursors.cur = c - 1;
}

void qv_vm__loops_pop_to(qv_machine_t *m, uint32_t level) {
  while (m->loops.cur >= m->loops.items && m->loops.cur->slot >= level) {
    qv_loop_t *l = m->loops.cur;
    switch (l->kind) {
      case QV_LOOP_KIND_NODE:
      case QV_LOOP_KIND_NODE_SKIP:
      case QV_LOOP_KIND_NODE_SAMPLE:
      case QV_LOOP_KIND_NODE_INDEX:
        qv_vm__cursor_pop(m);
        break;
      default:
        break;
    }
    if (l->iterable_type == QV_OBJECT) qv_vm__release(m, l->iterable, QV_OBJECT);
    l->iterable_type = QV_NULL;
    m->loops.cur--;
  }
}

// ---------------------------------------------------------------- the loop

namespace {

inline uint64_t second_word(const qv_program_op_t *pc) { return qv_program_op__raw(pc + 1); }

inline bool stop_set(const volatile uint32_t *stop) { return __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

// The op at a try's catch entry must be a catch; anything else is not a
// place to continue at.
inline bool is_catch_entry(const qv_program_t *prog, uint32_t pc) {
  if (pc == 0 || pc >= prog->ops.count) return false;
  uint32_t op = prog->ops.words[pc].opcode;
  return op == QV_OP_CATCH_A || op == QV_OP_CATCH_P;
}

}  // namespace

extern "C" void qv_machine__exec(qv_machine_t *m, const volatile uint32_t *stop) {
  static const uint32_t never = 0;
  if (stop == nullptr) stop = &never;

  static void *const handlers[QV_OP_COUNT] = {
      &&op_bad,            // 0 interrupt
      &&op_push,           // 1
      &&op_pop,            // 2
      &&op_jmp,            // 3
      &&op_pop_jof,        // 4
      &&op_pop_jot,        // 5
      &&op_jof,            // 6
      &&op_jot,            // 7
      &&op_jon,            // 8
      &&op_joa,            // 9
      &&op_load_const,     // 10
      &&op_load_lvar,      // 11
      &&op_load_mvar,      // 12
      &&op_read_nfield,    // 13
      &&op_push_nfield,    // 14
      &&op_read_offset,    // 15
      &&op_read_offset_push, // 16
      &&op_store_lvar,     // 17
      &&op_store_mvar,     // 18
      &&op_store_nfield,   // 19
      &&op_store_ofield,   // 20
      &&op_store_offset,   // 21
      &&op_is,             // 22
      &&op_cast,           // 23
      &&op_load_this,      // 24
      &&op_inc_load_lvar,  // 25
      &&op_load_inc_lvar,  // 26
      &&op_dec_load_lvar,  // 27
      &&op_load_dec_lvar,  // 28
      &&op_def_time,       // 29
      &&op_undef_time,     // 30
      &&op_load_str,       // 31
      &&op_store_str,      // 32
      &&op_store_frag,     // 33
      &&op_push_str,       // 34
      &&op_push_arr,       // 35
      &&op_push_obj,       // 36
      &&op_call_fn,        // 37
      &&op_call_met,       // 38
      &&op_call_end,       // 39
      &&op_ret,            // 40
      &&op_not,            // 41
      &&op_noop,           // 42
      &&op_try,            // 43
      &&op_untry,          // 44
      &&op_throw,          // 45
      &&op_catch_a,        // 46
      &&op_catch_p,        // 47
      &&op_eq,             // 48
      &&op_ne,             // 49
      &&op_lt,             // 50
      &&op_le,             // 51
      &&op_gt,             // 52
      &&op_ge,             // 53
      &&op_uminus,         // 54
      &&op_unref,          // 55
      &&op_add,            // 56
      &&op_sub,            // 57
      &&op_mul,            // 58
      &&op_div,            // 59
      &&op_mod,            // 60
      &&op_pow,            // 61
      &&op_and,            // 62
      &&op_or,             // 63
      &&op_for_st,         // 64
      &&op_for_do,         // 65
      &&op_break,          // 66
      &&op_break_for_in,   // 67
      &&op_continue,       // 68
      &&op_continue_for_in, // 69
      &&op_jol,            // 70
  };

  const qv_program_t *const prog = m->program;
  const qv_program_op_t *const ops = prog->ops.words;
  const qv_program_op_t *pc = nullptr;
  const qv_program_op_t *call_op = nullptr;

// Continue at the op `pc` points at; an opcode outside the table is op 0.
#define NEXT() goto *handlers[pc->opcode < (uint32_t)QV_OP_COUNT ? pc->opcode : 0]
// Raise the pending error at the op `pc` points at.
#define RAISE()              \
  do {                       \
    m->frames.cur->pc = pc;  \
    goto raise;              \
  } while (0)
#define OOM()                                                   \
  do {                                                          \
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");    \
    RAISE();                                                    \
  } while (0)
#define TOP (m->stack.size - 1)
#define SD m->stack.data
#define ST m->stack.types

  if (m->frames.cur == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "no function to run");
    goto escape;
  }
  if (m->halted != 0 || m->error_code != QV_ERROR_NONE) goto raise;

enter:
  // Continue with the current frame: a bytecode frame at its pc, a native
  // frame by calling it.
  if (m->frames.cur->kind == QV_FRAME_NATIVE) goto native;
  pc = m->frames.cur->pc;
  NEXT();

native : {
  qv_frame_t *nf = m->frames.cur;
  size_t index = (size_t)(nf - m->frames.data);
  if (nf->native == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "native function ");
    if (nf->function != 0 && nf->function < prog->functions.size)
      qv_vm__msg_symbol(m, prog->functions.data[nf->function].name);
    qv_vm__msg(m, " is not bound");
  } else {
    nf->native(m);
  }
  if (m->frames.cur != m->frames.data + index) {
    // The native pushed frames: they run, and the native is called again
    // with its state advanced when they have ended.
    m->frames.data[index].state++;
    call_op = nullptr;
  } else {
    nf = m->frames.cur;
    qv_vm__drop_to(m, nf->base);
    if (index == 0) {
      // A first native frame: its result is in place, or its error escapes.
      if (m->halted != 0 || m->error_code != QV_ERROR_NONE) goto raise;
      goto end_run;
    }
    call_op = nf->pc;
    m->frames.cur--;
  }
  if (m->halted != 0 || m->error_code != QV_ERROR_NONE) goto raise_after_native;
  if (stop_set(stop)) {
    m->error_code = QV_ERROR_TIMEOUT;
    goto raise_after_native;
  }
  goto enter;
}

raise_after_native:
  // A failure of a native is reported at its call op in the caller.
  if (call_op != nullptr && m->frames.cur->kind == QV_FRAME_BYTECODE) m->frames.cur->pc = call_op;
  goto raise;

op_bad:
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "unknown opcode ");
  qv_vm__msg_u64(m, pc->opcode);
  RAISE();

op_push:
  if (m->stack.size >= m->stack.capacity && !qv_vm__grow_stack(m)) OOM();
  SD[m->stack.size].u = 0;
  ST[m->stack.size] = QV_NULL;
  m->stack.size++;
  pc++;
  NEXT();

op_pop:
  qv_vm__drop_to(m, pc->arg > m->stack.size ? 0 : m->stack.size - pc->arg);
  pc++;
  NEXT();

op_jmp:
  if (stop_set(stop)) {
    m->error_code = QV_ERROR_TIMEOUT;
    RAISE();
  }
  pc = ops + pc->arg;
  NEXT();

op_pop_jof:
op_pop_jot: {
  if (stop_set(stop)) {
    m->error_code = QV_ERROR_TIMEOUT;
    RAISE();
  }
  uint32_t s = TOP;
  if (ST[s] != QV_BOOL) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR);
    RAISE();
  }
  bool value = (uint8_t)SD[s].u != 0;
  m->stack.size = s;
  bool jump_when = pc->opcode == QV_OP_POP_JOT;
  pc = value == jump_when ? ops + pc->arg : pc + 1;
  NEXT();
}

op_jof:
op_jot: {
  uint32_t s = TOP;
  if (ST[s] != QV_BOOL) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR);
    RAISE();
  }
  bool value = (uint8_t)SD[s].u != 0;
  bool jump_when = pc->opcode == QV_OP_JOT;
  pc = value == jump_when ? ops + pc->arg : pc + 1;
  NEXT();
}

op_jon:
  pc = ST[TOP] == QV_NULL ? ops + pc->arg : pc + 1;
  NEXT();

op_joa:
  pc = ST[TOP] != QV_NULL ? ops + pc->arg : pc + 1;
  NEXT();

op_jol:
  pc = m->log_level >= pc->arg ? pc + 2 : ops + (uint32_t)second_word(pc);
  NEXT();

op_load_const:
  if (!qv_vm__push(m, second_word(pc), pc->arg)) OOM();
  pc += 2;
  NEXT();

op_load_str:
  if (!qv_vm__push(m, reinterpret_cast<uint64_t>(qv_program__get_symbol(prog, pc->arg)), QV_OBJECT)) OOM();
  pc++;
  NEXT();

op_load_lvar : {
  uint32_t s = m->frames.cur->base + pc->arg;
  uint64_t v = SD[s].u;
  uint32_t tag = ST[s];
  if (!qv_vm__push(m, v, tag)) OOM();
  qv_vm__retain(v, tag);
  pc++;
  NEXT();
}

op_load_this : {
  uint32_t s = m->frames.cur->base - 1;
  uint64_t v = SD[s].u;
  uint32_t tag = ST[s];
  if (!qv_vm__push(m, v, tag)) OOM();
  qv_vm__retain(v, tag);
  pc++;
  NEXT();
}

op_store_lvar : {
  uint32_t top = TOP;
  uint32_t s = m->frames.cur->base + pc->arg;
  uint64_t old = SD[s].u;
  uint32_t old_tag = ST[s];
  SD[s].u = SD[top].u;
  ST[s] = ST[top];
  m->stack.size = top;
  if (s != top) qv_vm__release(m, old, old_tag);
  pc++;
  NEXT();
}

op_load_mvar:
  if (!qv_op__load_mvar(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_store_mvar:
  if (!qv_op__store_mvar(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_read_nfield:
  if (!qv_op__read_nfield(m, pc->arg, false)) RAISE();
  pc++;
  NEXT();

op_push_nfield:
  if (!qv_op__read_nfield(m, pc->arg, true)) RAISE();
  pc++;
  NEXT();

op_read_offset:
  if (!qv_op__read_offset(m, false)) RAISE();
  pc++;
  NEXT();

op_read_offset_push:
  if (!qv_op__read_offset(m, true)) RAISE();
  pc++;
  NEXT();

op_store_nfield:
  if (!qv_op__store_nfield(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_store_ofield:
  if (!qv_op__store_ofield(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_store_offset:
  if (!qv_op__store_offset(m)) RAISE();
  pc++;
  NEXT();

op_is:
  qv_op__is(m, pc->arg);
  pc++;
  NEXT();

op_cast:
  if (!qv_op__cast(m, pc->arg)) RAISE();
  pc++;
  NEXT();

// Counters: an int local with room on the stack is stepped here; every
// other case goes through the rules of the step ops.
#define STEP_LVAR(label, delta, post)                                    \
  label : {                                                              \
    uint32_t s = m->frames.cur->base + pc->arg;                          \
    uint32_t top = m->stack.size;                                        \
    if (ST[s] == QV_INT && top < m->stack.capacity) {                    \
      uint64_t old = SD[s].u;                                            \
      SD[s].u = old + (uint64_t)(int64_t)(delta);                        \
      SD[top].u = (post) ? old : SD[s].u;                                \
      ST[top] = QV_INT;                                                  \
      m->stack.size = top + 1;                                           \
    } else if (!qv_op__step_lvar(m, pc->arg, delta, post)) {             \
      RAISE();                                                           \
    }                                                                    \
    pc++;                                                                \
    NEXT();                                                              \
  }

  STEP_LVAR(op_inc_load_lvar, 1, false)
  STEP_LVAR(op_load_inc_lvar, 1, true)
  STEP_LVAR(op_dec_load_lvar, -1, false)
  STEP_LVAR(op_load_dec_lvar, -1, true)

op_def_time:
  if (!qv_op__def_time(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_undef_time:
  qv_op__undef_time(m, pc->arg);
  pc++;
  NEXT();

op_store_str:
  if (!qv_op__store_str(m, pc->arg, second_word(pc))) RAISE();
  pc += 2;
  NEXT();

op_store_frag:
  if (!qv_op__store_frag(m, pc->arg, second_word(pc))) RAISE();
  pc += 2;
  NEXT();

op_push_str:
  if (!qv_op__push_str(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_push_arr:
  if (!qv_op__push_arr(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_push_obj:
  if (!qv_op__push_obj(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_call_fn:
  if (!qv_op__call_fn(m, pc->arg, pc)) RAISE();
  goto enter;

op_call_met:
  if (!qv_op__call_met(m, pc->arg, (uint32_t)second_word(pc), pc)) RAISE();
  goto enter;

op_ret:
  if (!qv_op__ret(m)) RAISE();
  goto frame_end;

op_call_end:
frame_end:
  // The current frame has ended: the run ends with the first frame, else
  // the caller continues (a native caller is called again).
  if (m->frames.cur == m->frames.data) goto end_run;
  m->frames.cur--;
  goto enter;

op_not:
  if (!qv_op__not(m)) RAISE();
  pc++;
  NEXT();

op_noop:
  pc++;
  NEXT();

op_try:
  if (!qv_op__try(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_untry:
  qv_op__untry(m);
  pc++;
  NEXT();

op_throw:
  qv_op__throw(m);
  RAISE();

op_catch_a:
  qv_op__catch(m, false);
  pc++;
  NEXT();

op_catch_p:
  qv_op__catch(m, true);
  pc++;
  NEXT();

// Comparisons and arithmetic: two ints (and two floats for arithmetic) are
// handled here; every other pair goes through the operator rules.
#define INT_COMPARE(label, opcode, expr)                                 \
  label : {                                                              \
    uint32_t s = m->stack.size - 2;                                      \
    if (ST[s] == QV_INT && ST[s + 1] == QV_INT) {                        \
      int64_t a = SD[s].i, b = SD[s + 1].i;                              \
      SD[s].u = (expr) ? 1u : 0u;                                        \
      ST[s] = QV_BOOL;                                                   \
      m->stack.size = s + 1;                                             \
    } else if (!qv_op__binary(m, opcode)) {                              \
      RAISE();                                                           \
    }                                                                    \
    pc++;                                                                \
    NEXT();                                                              \
  }

  INT_COMPARE(op_eq, QV_OP_EQ, a == b)
  INT_COMPARE(op_ne, QV_OP_NE, a != b)
  INT_COMPARE(op_lt, QV_OP_LT, a < b)
  INT_COMPARE(op_le, QV_OP_LE, a <= b)
  INT_COMPARE(op_gt, QV_OP_GT, a > b)
  INT_COMPARE(op_ge, QV_OP_GE, a >= b)

#define ARITH(label, opcode, int_expr, float_expr)                       \
  label : {                                                              \
    uint32_t s = m->stack.size - 2;                                      \
    uint32_t ta = ST[s], tb = ST[s + 1];                                 \
    if (ta == QV_INT && tb == QV_INT) {                                  \
      uint64_t a = SD[s].u, b = SD[s + 1].u;                             \
      SD[s].u = (int_expr);                                              \
      m->stack.size = s + 1;                                             \
    } else if (ta == QV_FLOAT && tb == QV_FLOAT) {                       \
      double a = SD[s].f, b = SD[s + 1].f;                               \
      SD[s].f = (float_expr);                                            \
      m->stack.size = s + 1;                                             \
    } else if (!qv_op__binary(m, opcode)) {                              \
      RAISE();                                                           \
    }                                                                    \
    pc++;                                                                \
    NEXT();                                                              \
  }

  ARITH(op_add, QV_OP_ADD, a + b, a + b)
  ARITH(op_sub, QV_OP_SUB, a - b, a - b)
  ARITH(op_mul, QV_OP_MUL, a * b, a * b)

op_div:
op_mod:
op_pow:
op_and:
op_or:
  if (!qv_op__binary(m, pc->opcode)) RAISE();
  pc++;
  NEXT();

op_uminus:
  if (!qv_op__uminus(m)) RAISE();
  pc++;
  NEXT();

op_unref:
  switch (qv_op__unref(m)) {
    case QV_UNREF_DONE:
      pc++;
      NEXT();
    case QV_UNREF_ERROR:
      RAISE();
    case QV_UNREF_HALT:
      m->frames.cur->pc = pc;
      goto halt;
  }
  RAISE();

op_break:
op_continue:
  qv_op__leave(m, (uint32_t)second_word(pc));
  pc = ops + pc->arg;
  NEXT();

op_for_st:
  if (qv_op__for_st == nullptr) goto no_loops;
  if (!qv_op__for_st(m, pc->arg)) RAISE();
  pc++;
  NEXT();

op_for_do:
  if (qv_op__for_do == nullptr) goto no_loops;
  switch (qv_op__for_do(m)) {
    case QV_FOR_DO_NEXT:
      pc++;
      NEXT();
    case QV_FOR_DO_DONE:
      pc = ops + pc->arg;
      NEXT();
    case QV_FOR_DO_HALT:
      m->frames.cur->pc = pc;
      goto halt;
    default:
      RAISE();
  }

op_break_for_in:
  if (qv_op__break_for_in == nullptr) goto no_loops;
  if (!qv_op__break_for_in(m)) RAISE();
  pc = ops + pc->arg;
  NEXT();

op_continue_for_in:
  if (qv_op__continue_for_in == nullptr) goto no_loops;
  if (!qv_op__continue_for_in(m, (uint32_t)second_word(pc))) RAISE();
  pc = ops + pc->arg;
  NEXT();

no_loops:
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "for-in loops are not available in this build");
  RAISE();

halt:
  // A block of the store could not be had. The run ends with an error that
  // no try catches; the blocks a dereference still pins are given back.
  if (m->unref_state == 3) qv_vm__cursor_pop(m);
  m->unref_state = 0;
  m->halted = 1;
  goto raise;

raise:
  // The error path: a pending try's catch entry, unless the error is one
  // that always escapes.
  if (m->halted != 0 && m->error_code == QV_ERROR_NONE) m->error_code = QV_ERROR_WRONG_NULL;
  if (m->halted == 0 && m->try_pc != 0 && m->error_code != QV_ERROR_TIMEOUT &&
      m->error_code != QV_ERROR_INTERRUPTED && is_catch_entry(prog, m->try_pc)) {
    pc = ops + m->try_pc;
    NEXT();
  }
  goto escape;

escape : {
  qv_core_error_t *e = qv_core_error__create_internal(m);
  m->error_msg.size = 0;
  if (m->error_code == QV_ERROR_THROW && e != nullptr) {
    e->value = m->result;
    e->value_tag = m->result_type;
  } else {
    qv_vm__release(m, m->result, m->result_type);
  }
  m->result = reinterpret_cast<uint64_t>(e);
  m->result_type = e != nullptr ? QV_OBJECT : QV_NULL;
  qv_vm__drop_to(m, 0);
  qv_vm__loops_pop_to(m, 0);
  while (m->cursors.cur >= m->cursors.items) qv_vm__cursor_pop(m);
  m->unref_state = 0;
  goto end_run;
}

end_run:
  if (m->stack.size != 0) printf("remaining %u\n", m->stack.size);
  return;

#undef NEXT
#undef RAISE
#undef OOM
#undef TOP
#undef SD
#undef ST
#undef INT_COMPARE
#undef ARITH
#undef STEP_LVAR
}
