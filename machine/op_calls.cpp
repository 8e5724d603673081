// Calls with their argument checks, returns with the return-type check,
// and the try records that the error path lands in. Frame switching itself
// (continuing in the callee or the caller) is the dispatch loop's.
#include "machine/fused_table.h"
#include "machine/interpreter.h"
#include "machine/op_sites.h"
#include "qv/render.h"
#include "qv/error.h"

namespace {

inline const qv_program_function_t *function_of(const qv_machine_t *m, uint32_t id) {
  return &m->program->functions.data[id];
}

// Gives up the frame that a failing call pushed.
inline void pop_new_frame(qv_machine_t *m) { m->frames.cur--; }

// Appends the expectation of a parameter or return check: "none nullable"
// for a refused null, else the declared type's name.
void msg_expectation(qv_machine_t *m, uint32_t tag, uint32_t type) {
  if (tag == QV_NULL)
    qv_vm__msg(m, "none nullable");
  else
    qv_vm__msg_type_by_id(m, type);
}

// Fills the callee frame from its function record. False (error set) for a
// function that cannot run: an unknown id, an unbound native, or a function
// without code (abstract).
bool set_callee(qv_machine_t *m, qv_frame_t *f, uint32_t id, const qv_program_op_t *call_pc) {
  const qv_program_t *prog = m->program;
  if (id == 0 || id >= prog->functions.size) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "unknown function ");
    qv_vm__msg_u64(m, id);
    return false;
  }
  const qv_program_function_t *fn = &prog->functions.data[id];
  f->function = id;
  if (fn->is_native) {
    if (fn->body == nullptr) {
      qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "native function ");
      qv_vm__msg_function_name(m, fn);
      qv_vm__msg(m, " is not bound");
      return false;
    }
    f->native = fn->body;
    f->kind = QV_FRAME_NATIVE;
    // A native frame has no pc of its own: it keeps the call op, where a
    // failure of the native is reported in the caller.
    f->pc = call_pc;
    return true;
  }
  if (fn->entry == 0 || fn->entry >= prog->ops.count) {
    if (fn->is_abstract) {
      qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR);
      qv_vm__msg_symbol(m, fn->name);
      qv_vm__msg(m, " is abstract");
    } else {
      qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "function ");
      qv_vm__msg_symbol(m, fn->name);
      qv_vm__msg(m, " has no code");
    }
    return false;
  }
  f->native = nullptr;
  f->kind = QV_FRAME_BYTECODE;
  f->pc = prog->ops.words + fn->entry;
  return true;
}

// The argument checks of both calls.
bool check_args(qv_machine_t *m, const qv_frame_t *f, const qv_program_function_t *fn, uint32_t n) {
  const qv_program_t *prog = m->program;
  for (uint32_t k = 0; k < n; k++) {
    uint64_t v = m->stack.data[f->base + k].u;
    uint32_t tag = m->stack.types[f->base + k];
    uint32_t type = fn->param_types[k];
    if (qv_vm__accepts(prog, v, tag, type, fn->param_nullable[k] != 0)) continue;
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "wrong type found for parameter ");
    qv_vm__msg_symbol(m, fn->param_names[k]);
    qv_vm__msg(m, " of function ");
    qv_buffer__add_function_name(&m->error_msg, f->function, prog);
    qv_vm__msg(m, " ");
    msg_expectation(m, tag, type);
    qv_vm__msg(m, " expected");
    return false;
  }
  return true;
}

// Pushes the callee frame with its base n values below the top.
qv_frame_t *push_callee(qv_machine_t *m, uint32_t n) {
  if ((uint64_t)n + 1 > m->stack.size) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "call without its callee on the stack");
    return nullptr;
  }
  if (m->frames.cur != nullptr && m->frames.cur + 1 == m->frames.end &&
      (uint64_t)(m->frames.end - m->frames.data) >= qv_machine_max_depth) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "too many nested calls: more than ");
    qv_vm__msg_u64(m, qv_machine_max_depth);
    qv_vm__msg(m, " (the max_depth option)");
    return nullptr;
  }
  qv_frame_t *f = qv_machine__new_frame(m);
  if (f == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return nullptr;
  }
  f->base = m->stack.size - n;
  return f;
}

// The call entry of function `function`: the last call of it that passed
// the full checks, from any site. A site that calls more functions than it
// remembers finds each function's own call there. Null for a function that
// came after the table was made.
inline uint64_t *function_call_entry(const qv_program_t *prog, uint32_t function) {
  qv_fused::vm_code *c = static_cast<qv_fused::vm_code *>(__atomic_load_n(&prog->exec_code, __ATOMIC_ACQUIRE));
  if (c == nullptr || function >= c->functions) return nullptr;
  return qv_fused::code_calls(c) + c->count + 1 + function;
}

// The check of an argument that a remembered call checks again, its tag
// the one the call was remembered with (an object or an enum value whose
// parameter has a declared type other than any): true for an object of the
// parameter's type or of a type derived from it and for a value of the
// parameter's enum, where surely_accepts is true too; false sends the call
// to the full checks.
__attribute__((always_inline)) inline bool remembered_arg_ok(const qv_program_t *prog, uint64_t value, uint32_t tag,
                                                             uint32_t type) {
  if (tag == QV_ENUM) return (uint32_t)value == type;
  if (tag != QV_OBJECT || value == 0) return false;
  const uint32_t own = reinterpret_cast<const qv_object_t *>(value)->type;
  if (own == type) return true;
  if (own >= prog->types.size) return false;
  const qv_program_type_t *t = &prog->types.data[own];
  return t->parent != 0 &&
         (t->ancestors[0] == type || t->ancestors[1] == type || t->ancestors[2] == type || t->ancestors[3] == type);
}

// The further word of a remembered call of more than kCallTagsMax (and at
// most 2 * kCallTagsMax) arguments: the function again and the tags of the
// arguments past the first kCallTagsMax, with their check bits. (The field
// entry of a call op holds it: only a call of at most two arguments uses
// that entry.)
inline uint64_t further_key(uint32_t function, const qv_type_t *tags, uint32_t n) {
  uint32_t key = 0;
  for (uint32_t k = kCallTagsMax; k < n; k++) key |= (uint32_t)tags[k] << (8 * (k - kCallTagsMax));
  return ((uint64_t)function << 32) | key;
}

// Remembers the call of `function` (record fn) with n arguments (callable
// there, every argument accepted) when it can be. An object or enum
// argument is checked again only where its parameter has a type that not
// every value has (a declared type other than any).
inline void call_remember(uint64_t *remembered, uint64_t *further, uint64_t *second, uint64_t *third,
                          uint32_t function, const qv_program_function_t *fn, const qv_type_t *tags, uint32_t n) {
  if (n > 2 * kCallTagsMax) return;
  // The check bit of each argument checked again: an object or enum value
  // whose parameter has a type that not every value has.
  uint64_t checks = 0;
  for (uint32_t k = 0; k < n; k++) {
    if (tags[k] >= kCheckBit) return;
    const uint32_t type = fn->param_types[k];
    const bool any = type == 0 || (qv_core_any != 0 && type == qv_core_any);
    if ((tags[k] == QV_OBJECT || tags[k] == QV_ENUM) && !any) checks |= (uint64_t)kCheckBit << (8 * k);
  }
  if (n > kCallTagsMax) {
    // The first tags in the call's own word, the others in the further
    // word, written first (a run on another thread that meets one word of
    // another call of the same function with the same tags finds the same
    // check bits there; any other word differs in the function or a tag).
    __atomic_store_n(further, further_key(function, tags, n) | (checks >> (8 * kCallTagsMax)), __ATOMIC_RELAXED);
    __atomic_store_n(remembered, call_key(function, tags, kCallTagsMax) | (checks & kCheckBits), __ATOMIC_RELAXED);
    return;
  }
  // A site that remembers a call already keeps it and remembers this one
  // among its others, the older of those moving down (a site that calls
  // two or three functions, or one with kinds of arguments that change,
  // finds each).
  const uint64_t entry = call_key(function, tags, n) | checks;
  if (second == nullptr || __atomic_load_n(remembered, __ATOMIC_RELAXED) == 0) {
    __atomic_store_n(remembered, entry, __ATOMIC_RELAXED);
    return;
  }
  if (third != nullptr) __atomic_store_n(third, __atomic_load_n(second, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
  __atomic_store_n(second, entry, __ATOMIC_RELAXED);
}

// Whether the arguments marked in `check` (a check bit per argument, the
// arguments from kCallTagsMax on in the bits above 32) surely pass their
// parameters' checks.
inline bool checks_pass(const qv_program_t *prog, uint64_t check, const qv_program_function_t *fn,
                        const qv_slot_t *args, const qv_type_t *tags) {
  while (check != 0) {
    const uint32_t k = (uint32_t)__builtin_ctzll(check) >> 3;
    const uint32_t type = fn->param_types[k];
    if (!remembered_arg_ok(prog, args[k].u, tags[k], type) &&
        !surely_accepts(prog, args[k].u, tags[k], type, fn->param_nullable[k] != 0))
      return false;
    check &= check - 1;
  }
  return true;
}

// Whether the call of `function` with the n arguments from stack slot
// `first`, n more than kCallTagsMax and at most 2 * kCallTagsMax, is the
// one that the site remembers in its two words (`remembered`, `further`),
// its checked arguments passing.
inline bool many_args_remembered(const qv_program_t *prog, const uint64_t *remembered, const uint64_t *further,
                                 uint32_t function, const qv_program_function_t *fn, const qv_slot_t *args,
                                 const qv_type_t *tags, uint32_t n) {
  const uint64_t entry = __atomic_load_n(remembered, __ATOMIC_RELAXED);
  const uint64_t more = __atomic_load_n(further, __ATOMIC_RELAXED);
  if ((entry & ~kCheckBits) != call_key(function, tags, kCallTagsMax) ||
      (more & ~kCheckBits) != further_key(function, tags, n))
    return false;
  const uint64_t check = (entry & kCheckBits) | ((more & kCheckBits) << (8 * kCallTagsMax));
  return check == 0 || checks_pass(prog, check, fn, args, tags);
}

}  // namespace

bool qv_op__call_fn(qv_machine_t *m, uint32_t n, const qv_program_op_t *call_pc) {
  m->frames.cur->pc = call_pc + 1;
  qv_frame_t *f = push_callee(m, n);
  if (f == nullptr) return false;
  uint32_t callee = f->base - 1;
  if (m->stack.types[callee] != QV_FUNCTION) {
    pop_new_frame(m);
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "wrong variable type, function expected, got: ");
    qv_vm__msg_type_name(m, m->stack.data[callee].u, m->stack.types[callee]);
    return false;
  }
  // The function value's slot receives the result.
  m->stack.types[callee] = QV_NULL;
  uint32_t id = (uint32_t)m->stack.data[callee].u;
  m->stack.data[callee].u = 0;
  if (!set_callee(m, f, id, call_pc)) {
    pop_new_frame(m);
    return false;
  }
  const qv_program_function_t *fn = function_of(m, id);
  if (n != fn->param_count) {
    pop_new_frame(m);
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "wrong number of params for function ");
    qv_buffer__add_function_name(&m->error_msg, id, m->program);
    qv_vm__msg(m, " expected: ");
    qv_vm__msg_u64(m, fn->param_count);
    qv_vm__msg(m, " got: ");
    qv_vm__msg_u64(m, n);
    return false;
  }
  if (!check_args(m, f, fn, n)) {
    pop_new_frame(m);
    return false;
  }
  return true;
}

bool qv_op__call_met(qv_machine_t *m, uint32_t n, uint32_t name, const qv_program_op_t *call_pc) {
  m->frames.cur->pc = call_pc + 2;
  qv_frame_t *f = push_callee(m, n);
  if (f == nullptr) return false;
  const qv_program_t *prog = m->program;
  uint32_t recv = f->base - 1;
  uint64_t rv = m->stack.data[recv].u;
  uint32_t rtag = m->stack.types[recv];
  uint32_t type = rtag == QV_NULL ? 0 : qv_vm__type_of(rv, rtag);
  uint32_t id = 0;
  if (type != 0 && type < prog->types.size) id = qv_program_type__resolve_function(&prog->types.data[type], name);
  if (id == 0) {
    pop_new_frame(m);
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "type ");
    qv_vm__msg_type_name(m, rv, rtag);
    qv_vm__msg(m, " has no function named ");
    qv_vm__msg_symbol(m, name);
    return false;
  }
  if (id < prog->functions.size && function_of(m, id)->is_abstract) {
    pop_new_frame(m);
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR);
    qv_vm__msg_symbol(m, function_of(m, id)->name);
    qv_vm__msg(m, " is abstract");
    return false;
  }
  if (!set_callee(m, f, id, call_pc)) {
    pop_new_frame(m);
    return false;
  }
  const qv_program_function_t *fn = function_of(m, id);
  if (n != fn->param_count) {
    pop_new_frame(m);
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "wrong number of params for function ");
    qv_buffer__add_function_name(&m->error_msg, id, m->program);
    qv_vm__msg(m, " ");
    qv_vm__msg_u64(m, n);
    qv_vm__msg(m, " detected ");
    qv_vm__msg_u64(m, fn->param_count);
    qv_vm__msg(m, " expected");
    return false;
  }
  if (!check_args(m, f, fn, n)) {
    pop_new_frame(m);
    return false;
  }
  return true;
}

bool qv_op__ret(qv_machine_t *m) {
  qv_frame_t *f = m->frames.cur;
  const qv_program_function_t *fn = function_of(m, f->function);
  // The value returned is the frame's own: code that left none there has
  // nothing to return (the compiler always leaves one).
  if (m->stack.size <= f->base) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "return without a value");
    return false;
  }
  uint32_t top = m->stack.size - 1;
  uint64_t v = m->stack.data[top].u;
  uint32_t tag = m->stack.types[top];
  if (fn->ret_type != 0) {
    bool ok = tag == QV_NULL ? fn->ret_nullable != 0 : qv_vm__accepts(m->program, v, tag, fn->ret_type, true);
    if (!ok) {
      qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "wrong return type found for function ");
      qv_buffer__add_function_name(&m->error_msg, f->function, m->program);
      qv_vm__msg(m, " ");
      qv_vm__msg_type_name(m, v, tag);
      qv_vm__msg(m, " found while ");
      msg_expectation(m, tag, fn->ret_type);
      qv_vm__msg(m, " expected");
      return false;
    }
  }
  // The value's reference moves into the result slot.
  m->stack.size = top;
  if (f->base == 0) {
    qv_vm__release(m, m->result, m->result_type);
    m->result = v;
    m->result_type = tag;
  } else {
    uint32_t r = f->base - 1;
    qv_vm__release(m, m->stack.data[r].u, m->stack.types[r]);
    m->stack.data[r].u = v;
    m->stack.types[r] = (qv_type_t)tag;
  }
  while (m->try_pc != 0 && m->try_depth >= f->base) qv_vm__untry_one(m);
  qv_vm__drop_to(m, f->base);
  qv_vm__loops_pop_to(m, m->stack.size);
  return true;
}

void qv_vm__untry_one(qv_machine_t *m) {
  uint32_t depth = m->try_depth;
  qv_vm__drop_to(m, depth + 2);
  uint64_t record = m->stack.data[depth].u;
  m->time = m->stack.data[depth + 1].u;
  m->try_depth = (uint32_t)record;
  m->try_pc = (uint32_t)(record >> 32);
  m->stack.size = depth;
}

bool qv_op__try(qv_machine_t *m, uint32_t catch_pc) {
  uint64_t record = (uint64_t)m->try_depth | (uint64_t)m->try_pc << 32;
  uint32_t depth = m->stack.size;
  if (!qv_vm__push(m, record, QV_INT) || !qv_vm__push(m, m->time, QV_INT)) {
    m->stack.size = depth;
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  m->try_depth = depth;
  m->try_pc = catch_pc;
  if (m->frames.cur != nullptr) m->frames.cur->records = 1;
  return true;
}

void qv_op__untry(qv_machine_t *m) {
  if (m->try_pc != 0) qv_vm__untry_one(m);
}

void qv_op__throw(qv_machine_t *m) {
  uint32_t top = --m->stack.size;
  qv_vm__release(m, m->result, m->result_type);
  m->result = m->stack.data[top].u;
  m->result_type = m->stack.types[top];
  m->error_code = QV_ERROR_THROW;
}

void qv_op__catch(qv_machine_t *m, bool with_error) {
  uint32_t depth = m->try_depth;
  // The values of the failed work go first: what they held is there again
  // for the Error, which a failure for want of memory needs.
  qv_vm__drop_to(m, depth + 2);
  qv_vm__loops_pop_to(m, depth + 2);
  m->unref_state = 0;
  qv_core_error_t *e = nullptr;
  if (with_error) {
    // Built while the frames of the failure are still in place.
    e = qv_core_error__create_for_failure(m);
  }
  m->error_msg.size = 0;
  while (m->frames.cur > m->frames.data && depth < m->frames.cur->base) m->frames.cur--;
  if (m->spare_error == nullptr) m->spare_error = qv_core_error__create_spare();
  uint64_t record = m->stack.data[depth].u;
  m->time = m->stack.data[depth + 1].u;
  m->try_depth = (uint32_t)record;
  m->try_pc = (uint32_t)(record >> 32);
  if (with_error) {
    m->stack.size = depth + 1;
    m->stack.data[depth].u = reinterpret_cast<uint64_t>(e);
    m->stack.types[depth] = e != nullptr ? QV_OBJECT : QV_NULL;
    if (m->error_code == QV_ERROR_THROW && e != nullptr) {
      // The thrown value's reference moves into the Error.
      e->value = m->result;
      e->value_tag = m->result_type;
    } else {
      qv_vm__release(m, m->result, m->result_type);
    }
  } else {
    m->stack.size = depth;
    qv_vm__release(m, m->result, m->result_type);
  }
  m->result = 0;
  m->result_type = QV_NULL;
  m->error_code = QV_ERROR_NONE;
}

void qv_op__leave(qv_machine_t *m, uint32_t n) {
  uint32_t level = n > m->stack.size ? 0 : m->stack.size - n;
  while (m->try_pc != 0 && m->try_depth >= level) qv_vm__untry_one(m);
  qv_vm__drop_to(m, level);
}

// Whether a function call site of at most kCallTagsMax arguments whose
// two entries hold other calls (`remembered` not 0, `further` read here)
// finds the call of `function` whose call_key is `key` in the function's
// own entry, without checks: qv_op__call_check's first test.
bool qv_op__own_call_remembered(const qv_program_t *prog, const uint64_t *further, uint32_t function, uint64_t key) {
  if (__atomic_load_n(further, __ATOMIC_RELAXED) == 0) return false;
  const uint64_t *const entry = function_call_entry(prog, function);
  return entry != nullptr && __atomic_load_n(entry, __ATOMIC_RELAXED) == key;
}

// Whether the call of `function` with the n arguments from stack slot
// `first`, n more than kCallTagsMax and at most 2 * kCallTagsMax, is the
// one that the site remembers in its two words (`remembered`, `further`),
// its checked arguments passing: qv_op__call_check's first test for such a
// call, without the rest of it.
bool qv_op__call_many_remembered(const qv_machine_t *m, const uint64_t *remembered, const uint64_t *further,
                                 uint32_t function, uint32_t first, uint32_t n) {
  const qv_program_t *const prog = m->program;
  return many_args_remembered(prog, remembered, further, function, &prog->functions.data[function],
                              m->stack.data + first, m->stack.types + first, n);
}

// Whether a call of function `function` (record fn) with the n arguments
// from stack slot `first`, at a call op whose own entry (`remembered`) and
// further word (`further`) did not match at once, can be made by the fast
// path: the objects and enum values of a remembered call checked again,
// then the site's other remembered calls, else the full checks (the fast
// path serves the function and every argument surely passes; the call is
// remembered then). A method call op (`method`) of
// at most kCallTagsMax arguments keeps two more in the entries of its
// method name's word (`remembered + 1`, `further + 1`, which have no other
// use); a function call of at most kCallTagsMax arguments keeps one more
// in its further word, which it does not use.
bool qv_op__call_check(const qv_program_t *prog, uint64_t *remembered, uint64_t *further, bool method,
                       uint32_t function, const qv_program_function_t *fn, const qv_machine_t *m, uint32_t first,
                       uint32_t n) {
  uint64_t *const second = n > kCallTagsMax ? nullptr : method ? remembered + 1 : further;
  uint64_t *const third = n > kCallTagsMax || !method ? nullptr : further + 1;
  uint64_t *own = nullptr;
  const qv_slot_t *args = m->stack.data + first;
  const qv_type_t *tags = m->stack.types + first;
  // A function call site whose two entries are taken (it calls more
  // functions in turn) finds the call in the function's own entry first,
  // as below, without the checks before it.
  if (!method && n <= kCallTagsMax && __atomic_load_n(remembered, __ATOMIC_RELAXED) != 0 &&
      qv_op__own_call_remembered(prog, further, function, call_key(function, tags, n)))
    return true;
  if (n > kCallTagsMax) {
    if (n <= 2 * kCallTagsMax && many_args_remembered(prog, remembered, further, function, fn, args, tags, n))
      return true;
  } else {
    // Whether the remembered entry at `at` is this call, its checked
    // arguments passing.
    const uint64_t key = call_key(function, tags, n);
    // A site that calls two or three functions in turn (a function value,
    // an abstract method) finds the others here, without checks.
    if (second != nullptr && (__atomic_load_n(second, __ATOMIC_RELAXED) == key ||
                              (third != nullptr && __atomic_load_n(third, __ATOMIC_RELAXED) == key)))
      return true;
    auto holds = [&](const uint64_t *at) {
      const uint64_t e = __atomic_load_n(at, __ATOMIC_RELAXED);
      return (e & ~kCheckBits) == key && checks_pass(prog, e & kCheckBits, fn, args, tags);
    };
    if (holds(remembered)) return true;
    if (second != nullptr && (holds(second) || (third != nullptr && holds(third)))) return true;
    own = function_call_entry(prog, function);
    if (own != nullptr && holds(own)) {
      // The site takes the call where it has room; a site whose entries
      // are all taken keeps them and finds this call here again.
      const bool room = __atomic_load_n(remembered, __ATOMIC_RELAXED) == 0 ||
                        (second != nullptr && __atomic_load_n(second, __ATOMIC_RELAXED) == 0) ||
                        (third != nullptr && __atomic_load_n(third, __ATOMIC_RELAXED) == 0);
      if (room) call_remember(remembered, further, second, third, function, fn, tags, n);
      return true;
    }
  }
  bool fast = fn->param_count == n && !fn->is_abstract &&
              (fn->is_native ? fn->body != nullptr : fn->entry != 0 && fn->entry < prog->ops.count);
  for (uint32_t k = 0; fast && k < n; k++)
    fast = surely_accepts(prog, args[k].u, tags[k], fn->param_types[k], fn->param_nullable[k] != 0);
  if (fast) {
    call_remember(remembered, further, second, third, function, fn, tags, n);
    if (own != nullptr) call_remember(own, nullptr, nullptr, nullptr, function, fn, tags, n);
  }
  return fast;
}

extern "C" bool qv_machine__push_call(qv_machine_t *m, uint32_t function) {
  qv_frame_t *f = qv_machine__new_frame(m);
  if (f == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  f->base = m->stack.size;
  // (a frame that the host or a native pushes returns by qv_op__ret: see
  // qv_op__frame_records_left)
  f->records = 1;
  if (!set_callee(m, f, function, nullptr)) {
    m->frames.cur = f == m->frames.data ? nullptr : f - 1;
    return false;
  }
  return true;
}

// Whether the frame f (of base `base`), one whose `records` are set, is
// the first frame, a frame over a native frame (one that the host or a
// native pushed) or one without a result slot, or still has a try record
// or a loop record of its own.
bool qv_op__frame_records_left(const qv_machine_t *m, const qv_frame_t *f, uint32_t base) {
  if (f == m->frames.data || base == 0 || f[-1].kind == QV_FRAME_NATIVE) return true;
  if (m->try_pc != 0 && m->try_depth >= base) return true;
  return m->loops.cur >= m->loops.items && m->loops.cur->slot >= base;
}

// The return check of ret_fast_ok past the frame tests: whether a value of
// function `function` passes it without qv_op__ret. A value that passes by
// its tag alone (any value of a function without a declared type or of
// `any`, null, a primitive of the declared type) is remembered in the ret
// op's field entry `seen`, any other object that passes by its type in its
// call entry `seen_object`, where ret_fast_ok finds them.
bool qv_op__ret_type_ok(const qv_program_t *prog, uint32_t function, uint64_t value, uint32_t tag, uint64_t *seen,
                        uint64_t *seen_object) {
  const qv_program_function_t *fn = &prog->functions.data[function];
  const uint32_t type = fn->ret_type;
  const bool any = type == 0 || (qv_core_any != 0 && type == qv_core_any);
  bool ok;
  if (type == 0)
    ok = true;
  else if (tag == QV_NULL)
    ok = fn->ret_nullable != 0;
  else
    ok = surely_accepts(prog, value, tag, type, true);
  if (!ok) return false;
  if (any || (tag != QV_OBJECT && tag != QV_ENUM))
    __atomic_store_n(seen, ret_key(function, tag), __ATOMIC_RELAXED);
  else if (tag == QV_OBJECT && value != 0)
    __atomic_store_n(seen_object, ret_object_key(function, reinterpret_cast<const qv_object_t *>(value)->type),
                     __ATOMIC_RELAXED);
  return true;
}

namespace {

// The direct native of a fused call site of N arguments of kinds K0 and K1
// (0 a load_lvar, 1 a load_const, 2 a local plus, minus or modulo a
// constant, as call_at reads them) at pc, when the site remembers that
// native with the tags of these arguments: it runs on the receiver and the
// operands computed here (two ints: local_const_operand), as the call op
// would run it. 1 when it ran, its value in *v (a reference of its own; the
// receiver when the native gave none); -1 when it failed (the failure set);
// 0, nothing done, for anything else. *call is the site's call op.
// 3 in place of 1 when the receiver is an object and the call op's field
// entry (to_fields) now holds the direct_entry of this native, which the
// site's code for direct natives (F_DIRECT_A) runs on.
template <uint32_t N, uint32_t K0, uint32_t K1>
inline int site_direct(qv_machine_t *m, const qv_program_t *prog, const qv_program_op_t *pc, uint32_t fb,
                       uintptr_t to_methods, uintptr_t to_fields, uintptr_t to_calls, uint64_t *v, uint32_t *tag,
                       const qv_program_op_t **call_op) {
  const qv_slot_t *const sd = m->stack.data;
  const qv_type_t *const st = m->stack.types;
  const uint64_t rv = sd[fb + pc->arg].u;
  const uint32_t rt = st[fb + pc->arg];
  const uint32_t type = receiver_type(rv, rt);
  if (type == 0) return 0;
  qv_slot_t av[2];
  qv_type_t at[2] = {QV_NULL, QV_NULL};
  const qv_program_op_t *call = pc + 1;
  for (uint32_t k = 0; k < N; k++) {
    const uint32_t kind = k == 0 ? K0 : K1;
    if (kind == 1) {
      av[k].u = second_word(call);
      at[k] = (qv_type_t)call->arg;
      call += 2;
    } else if (kind == 2) {
      const uint32_t s = fb + call->arg;
      if (st[s] != QV_INT || call[1].arg != QV_INT) return 0;
      const uint64_t c = second_word(call + 1);
      av[k].u = local_const_operand(call[3].opcode, sd[s].u, c);
      at[k] = QV_INT;
      call += 4;
    } else {
      av[k] = sd[fb + call->arg];
      at[k] = st[fb + call->arg];
      call += 1;
    }
  }
  *call_op = call;
  uint64_t *const methods = reinterpret_cast<uint64_t *>(reinterpret_cast<uintptr_t>(call) + to_methods);
  const uint32_t id = method_of(prog, methods, type, (uint32_t)second_word(call));
  if (id == 0) return 0;
  const uint32_t kind = prog->functions.data[id].inline_op;
  const uint64_t *const calls = reinterpret_cast<const uint64_t *>(reinterpret_cast<uintptr_t>(call) + to_calls);
  const uint64_t key = ((uint64_t)id << 32) | at[0] | (N > 1 ? (uint32_t)at[1] << 8 : 0u);
  if (kind < QV_INLINE_DIRECT || __atomic_load_n(calls, __ATOMIC_RELAXED) != key) return 0;
  qv_vm_direct_result res;
  res.set = false;
  m->frames.cur->pc = call + 2;
  if (!qv_vm__direct_natives[kind - QV_INLINE_DIRECT].direct(m, rv, rt, av, at, &res)) {
    if (res.set) qv_vm__release(m, res.value, res.tag);
    return -1;
  }
  if (res.set) {
    *v = res.value;
    *tag = res.tag;
  } else {
    // the receiver as the value, with a reference of its own
    qv_vm__retain(rv, rt);
    *v = rv;
    *tag = rt;
  }
  if (rt != QV_OBJECT) return 1;
  uint64_t *const fields = reinterpret_cast<uint64_t *>(reinterpret_cast<uintptr_t>(call) + to_fields);
  __atomic_store_n(fields, direct_entry(type, (uint32_t)key, kind), __ATOMIC_RELAXED);
  return 3;
}

}  // namespace

// site_direct at a call site of the shapes FUSED_CALL_A .. FUSED_CALL_CA
// whose receiver is no heap Array. The site's shape, found by call_at the
// first time, is kept in the method entry of its first op. Out of the
// dispatch loop. 2, nothing done, at a site with an argument modulo a
// constant: such a site runs op by op from then on (the op by op run with
// its call op's own forms is the quicker one there). 3 + the site's shape
// - qv_fused::FUSED_CALL_A when it ran and the site may go on with its code for
// direct natives (see site_direct).
int qv_op__site_direct(qv_machine_t *m, const qv_program_t *prog, const qv_program_op_t *pc, uint32_t fb,
                       uintptr_t to_methods, uintptr_t to_fields, uintptr_t to_calls, uint64_t *v, uint32_t *tag,
                       const qv_program_op_t **call) {
  using namespace qv_fused;
  uint64_t *const entry = reinterpret_cast<uint64_t *>(reinterpret_cast<uintptr_t>(pc) + to_methods);
  uint64_t shape = __atomic_load_n(entry, __ATOMIC_RELAXED);
  if ((shape & kSiteShape) == 0) {
    const qv_program_op_t *const words = prog->ops.words;
    const uint32_t found = call_at(words, prog->ops.count, (uint32_t)(pc - words));
    // (the receiver's word, the arguments' words: a computed one has four)
    const uint32_t length = found == FUSED_CALL_A                                   ? 5
                            : found == FUSED_CALL_LA || found == FUSED_CALL_AL ? 6
                            : found == FUSED_CALL_CA || found == FUSED_CALL_AC ? 7
                                                                               : 0;
    shape = kSiteShape | (length != 0 && qv_op__site_has_modulo(pc, pc + length) ? kSiteModulo : 0) | found;
    __atomic_store_n(entry, shape, __ATOMIC_RELAXED);
  }
  if ((shape & kSiteModulo) != 0) return 2;
  int ran = 0;
  switch ((uint32_t)shape) {
    case FUSED_CALL_A: ran = site_direct<1, 2, 0>(m, prog, pc, fb, to_methods, to_fields, to_calls, v, tag, call); break;
    case FUSED_CALL_LA: ran = site_direct<2, 0, 2>(m, prog, pc, fb, to_methods, to_fields, to_calls, v, tag, call); break;
    case FUSED_CALL_CA: ran = site_direct<2, 1, 2>(m, prog, pc, fb, to_methods, to_fields, to_calls, v, tag, call); break;
    case FUSED_CALL_AL: ran = site_direct<2, 2, 0>(m, prog, pc, fb, to_methods, to_fields, to_calls, v, tag, call); break;
    case FUSED_CALL_AC: ran = site_direct<2, 2, 1>(m, prog, pc, fb, to_methods, to_fields, to_calls, v, tag, call); break;
    default: return 0;
  }
  return ran == 3 ? 3 + (int)((uint32_t)shape - FUSED_CALL_A) : ran;
}
