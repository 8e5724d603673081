// The pieces of call sites that the dispatch loop shares with the
// out-of-line call paths of the op files: the second word of an op, the
// quick type checks of calls and returns (and the counted code a ret op
// takes when its check is first made), the keys of the calls that call
// sites remember, the method entries of call sites, the int division of the operators and the operands a fused call
// site computes. They are file-local: each file that includes this keeps
// its own copies, the out-of-line misses (method_miss) too, so that the dispatch loop calls functions of
// its own file, whose registers the compiler knows.
#ifndef QV_MACHINE_OP_SITES_H
#define QV_MACHINE_OP_SITES_H

#include <stdint.h>

#include "compiler/opcodes.h"
#include "machine/interpreter.h"
#include "qv/core_types.h"

namespace {

inline uint64_t second_word(const qv_program_op_t *pc) { return qv_program_op__raw(pc + 1); }

// The part of qv_vm__accepts that needs no call: true when the value is
// accepted; false when it is not, or when only the full check can tell.
__attribute__((always_inline)) inline bool surely_accepts(const qv_program_t *prog, uint64_t value, uint32_t tag,
                                                          uint32_t type, bool nullable) {
  if (type == 0) return true;
  if (tag == QV_NULL) return nullable;
  if (tag == QV_OBJECT) {
    if (value != 0) {
      // an object of the declared type or of a type derived from it
      const uint32_t own = reinterpret_cast<const qv_object_t *>(value)->type;
      if (own == type) return true;
      if (own < prog->types.size) {
        const qv_program_type_t *t = &prog->types.data[own];
        if (t->parent != 0 &&
            (t->ancestors[0] == type || t->ancestors[1] == type || t->ancestors[2] == type || t->ancestors[3] == type))
          return true;
      }
    }
  } else if (tag == QV_ENUM) {
    if ((uint32_t)value == type) return true;
  } else if (tag < QV_SBI_TYPE_COUNT && sbi_to_qv_types[tag] != nullptr && *sbi_to_qv_types[tag] == type) {
    return true;
  }
  return qv_core_any != 0 && type == qv_core_any;
}

// The word a ret op keeps in its field entry (which a ret op does not use
// otherwise): the function of the frame it returned from and the tag of a
// value that passed the return check by its tag alone. Never the entry's
// value before any return (kNoFieldEntry).
__attribute__((always_inline)) inline uint64_t ret_key(uint32_t function, uint32_t tag) {
  return ((uint64_t)function << 8) | (uint8_t)tag;
}

// The word a ret op keeps in its call entry (which a ret op does not use
// otherwise either): the function and the type of an object that passed
// the return check. Never 0, the entry's value before any return (a
// function's index is below 2^32 - 1).
__attribute__((always_inline)) inline uint64_t ret_object_key(uint32_t function, uint32_t type) {
  return (((uint64_t)function << 32) | type) + 1;
}

// The return checks of ret_fast_ok and ret_checked_ok before the full
// one, on their parameters m, base, value, tag, seen and seen_object:
// false when the frame has records left, true when the value passes by the
// entries `seen` and `seen_object`; else `function` names the frame's
// function for the full check that follows.
#define RET_SEEN_CHECKS()                                                                                    \
  const qv_frame_t *f = m->frames.cur;                                                                       \
  if (__builtin_expect(f->records != 0, 0) && qv_op__frame_records_left(m, f, base)) return false;           \
  const uint32_t function = f->function;                                                                     \
  if (__builtin_expect(__atomic_load_n(seen, __ATOMIC_RELAXED) == ret_key(function, tag), 1)) return true;   \
  if (tag == QV_OBJECT && value != 0 &&                                                                      \
      __atomic_load_n(seen_object, __ATOMIC_RELAXED) ==                                                      \
          ret_object_key(function, reinterpret_cast<const qv_object_t *>(value)->type))                      \
    return true

// Whether the current frame, a bytecode frame of base `base`, can return
// (value, tag) without qv_op__ret: a frame called by a bytecode frame, with
// a result slot and no try record or loop record of its own (tested only
// for a frame whose `records` are set: the first frame, one that a native
// or the host pushed, one that has had a record; see
// qv_op__frame_records_left), and a value that passes the return check
// (the kind of value, or the type of object, that the ret op's entries
// `seen` and `seen_object` hold for this function, else qv_op__ret_type_ok).
__attribute__((always_inline)) inline bool ret_fast_ok(const qv_machine_t *m, const qv_program_t *prog,
                                                       uint32_t base, uint64_t value, uint32_t tag, uint64_t *seen,
                                                       uint64_t *seen_object) {
  RET_SEEN_CHECKS();
  return qv_op__ret_type_ok(prog, function, value, tag, seen, seen_object);
}

// The return check of ret_fast_ok made for the first time by the ret op
// whose code entry is `code`, the value in slot `top`: when the value
// passes it by its kind and the frame (its `records` unset) holds
// one or two values below it, none an object, the op is given the code
// for that count (`counted[0]` for one, `counted[1]` for two; F_RET_N) in
// place of `plain`, its own.
__attribute__((noinline)) bool ret_type_ok_counted(const qv_machine_t *m, const qv_program_t *prog, uint32_t base,
                                                   uint32_t top, uint64_t value, uint32_t tag, uint64_t *seen,
                                                   uint64_t *seen_object, void **code, void *plain,
                                                   void *const counted[2]) {
  const qv_frame_t *const f = m->frames.cur;
  const uint32_t function = f->function;
  if (!qv_op__ret_type_ok(prog, function, value, tag, seen, seen_object)) return false;
  const qv_type_t *const types = m->stack.types;
  const uint32_t n = top - base;
  if (f->records == 0 && (n == 1 || n == 2) && types[base] != QV_OBJECT &&
      (n == 1 || types[base + 1] != QV_OBJECT) && __atomic_load_n(seen, __ATOMIC_RELAXED) == ret_key(function, tag) &&
      __atomic_load_n(code, __ATOMIC_RELAXED) == plain)
    __atomic_store_n(code, counted[n - 1], __ATOMIC_RELAXED);
  return true;
}

// ret_fast_ok for the ret op at pc (its entries seen and seen_object, its
// code entry `code`), the value in slot `top`: see ret_type_ok_counted.
__attribute__((always_inline)) inline bool ret_checked_ok(const qv_machine_t *m, const qv_program_t *prog,
                                                          uint32_t base, uint32_t top, uint64_t value, uint32_t tag,
                                                          uint64_t *seen, uint64_t *seen_object, void **code,
                                                          void *plain, void *one, void *two) {
  RET_SEEN_CHECKS();
  void *const counted[2] = {one, two};
  return ret_type_ok_counted(m, prog, base, top, value, tag, seen, seen_object, code, plain, counted);
}

// The call ops remember, per op, the function whose call they last made
// by the fast path and the tags of the arguments it took:
// (function << 32) | tags, a byte per argument, for at most four
// arguments. The same function with arguments of the same tags is then
// called without the checks: the entry is only made once the function was
// found callable there (its parameter count, a body) and every argument
// accepted. An object or an enum value is accepted by more than its tag:
// its byte has kCheckBit set, and such an argument is checked again at
// every call. (What a site remembers, and how a call that its first
// entries miss is found, is qv_op__call_check's, in op_calls.cpp.)
constexpr uint32_t kCallTagsMax = 4;
constexpr uint32_t kCheckBit = 0x80u;
constexpr uint64_t kCheckBits = 0x80808080u;

// The key of the tags of n arguments (n at most kCallTagsMax), read a byte
// at a time: they were just pushed that way, and a wider read would wait
// for those writes to reach the cache.
__attribute__((always_inline)) inline uint64_t call_key(uint32_t function, const qv_type_t *tags, uint32_t n) {
  uint32_t key = 0;
  for (uint32_t k = 0; k < n; k++) key |= (uint32_t)tags[k] << (8 * k);
  return ((uint64_t)function << 32) | key;
}

// call_key for a call op of n arguments, n at most kCallTagsMax: one
// argument, two and none, the most frequent, tested first.
__attribute__((always_inline)) inline uint64_t site_call_key(uint32_t function, const qv_type_t *tags, uint32_t n) {
  uint32_t key;
  if (__builtin_expect(n == 1, 1))
    key = tags[0];
  else if (n == 2) {
    // (the empty asm keeps the two byte reads apart: GCC would merge them
    // into one read of two bytes, which waits for both writes)
    uint32_t second = tags[1];
    __asm__("" : "+r"(second));
    key = (uint32_t)tags[0] | second << 8;
  } else if (n == 0)
    key = 0;
  else
    return call_key(function, tags, n);
  return ((uint64_t)function << 32) | key;
}

// The method calls remember in their entries (code_methods), per op, the
// receiver type they saw last and the function its name resolved to there:
// (type << 32) | function, one word, so that a run on another thread never
// sees the type of one entry with the function of another. The entry of
// the op's name word (which has no other use) keeps the first type the
// op's entry held before another replaced it, so that a site whose
// receivers take turns between two types
// (the subtypes of an abstract type) resolves neither of them again.

// Resolves and remembers method `name` of type `type` (not 0); 0 when the
// type has none (or names a function the program lacks). `remembered` is
// the entry of a call_met op; the one after it, of its name word, is its
// second entry.
__attribute__((noinline)) uint32_t method_miss(const qv_program_t *prog, uint64_t *remembered, uint32_t type,
                                               uint32_t name) {
  const uint64_t before = __atomic_load_n(remembered + 1, __ATOMIC_RELAXED);
  if ((uint32_t)(before >> 32) == type && type != 0) return (uint32_t)before;
  if (type >= prog->types.size) return 0;
  const uint32_t id = qv_program_type__resolve_function(&prog->types.data[type], name);
  if (id == 0 || id >= prog->functions.size) return 0;
  // The first type the op's entry held stays in the second one: a site that
  // takes turns among more types finds that one there at least.
  const uint64_t last = __atomic_load_n(remembered, __ATOMIC_RELAXED);
  if (before == 0 && last != 0) __atomic_store_n(remembered + 1, last, __ATOMIC_RELAXED);
  __atomic_store_n(remembered, ((uint64_t)type << 32) | id, __ATOMIC_RELAXED);
  return id;
}

// The function that method `name` resolves to on type `type` (not 0),
// through the op's remembered entry: a function of the program, or 0 when
// the type has none.
__attribute__((always_inline)) inline uint32_t method_of(const qv_program_t *prog, uint64_t *remembered,
                                                         uint32_t type, uint32_t name) {
  const uint64_t entry = __atomic_load_n(remembered, __ATOMIC_RELAXED);
  if (__builtin_expect((uint32_t)(entry >> 32) == type, 1)) return (uint32_t)entry;
  return method_miss(prog, remembered, type, name);
}

// The type whose methods a receiver has: an object's own (the common case,
// read here), else qv_vm__type_of; 0 for null.
__attribute__((always_inline)) inline uint32_t receiver_type(uint64_t value, uint32_t tag) {
  if (__builtin_expect(tag == QV_OBJECT, 1)) return value != 0 ? reinterpret_cast<const qv_object_t *>(value)->type : 0;
  return tag == QV_NULL ? 0 : qv_vm__type_of(value, tag);
}

// a / b and a % b of two ints (b neither 0 nor -1), truncated as C's are: a
// power of two divides by a shift and a mask, anything else by the divide.
// (For the remainder, the lowest int, a single bit too, takes the mask: a
// keeps its low 63 bits, less 2^63 for a negative a, as the divide gives;
// one test of the bits, without the sign's, serves.)
__attribute__((always_inline)) inline int64_t int_quotient(int64_t a, int64_t b) {
  if (b > 0 && (b & (b - 1)) == 0) return (a + ((a >> 63) & (b - 1))) >> __builtin_ctzll((uint64_t)b);
  return a / b;
}
__attribute__((always_inline)) inline int64_t int_remainder(int64_t a, int64_t b) {
  const uint64_t ub = (uint64_t)b;
  if ((ub & (ub - 1)) == 0) {
    const uint64_t r = (uint64_t)a & (ub - 1);
    return (int64_t)(a < 0 && r != 0 ? r - ub : r);
  }
  return a % b;
}

// A call site's argument computed from an int local `a` and an int
// constant `c` (call_at): a + c and a - c wrap around as the operators do;
// a % c has a constant neither 0 nor -1 (call_at took no other), computed
// in place.
__attribute__((always_inline)) inline uint64_t local_const_operand(uint32_t op, uint64_t a, uint64_t c) {
  if (op == QV_OP_ADD) return a + c;
  if (__builtin_expect(op == QV_OP_SUB, 1)) return a - c;
  return (uint64_t)int_remainder((int64_t)a, (int64_t)c);
}

// The mark of a site shape kept in the method entry of a fused call site's
// first op (a load_lvar, which has no method of its own).
constexpr uint64_t kSiteShape = (uint64_t)1 << 63;
// The mark, beside it, of a site with an argument modulo a constant.
constexpr uint64_t kSiteModulo = (uint64_t)1 << 62;

}  // namespace

#endif
