// What the interpreter's files share: the value stack primitives, retain
// and release of slots, error reporting, type tests of values, and the
// out-of-line opcode bodies that the dispatch loop calls. Every opcode body
// returns false after it has set the machine's error (the loop then
// raises); the stack arrays may have moved when it returns.
#ifndef QV_MACHINE_INTERPRETER_H
#define QV_MACHINE_INTERPRETER_H

#include <cstdint>
#include <cstring>

#include "compiler/opcodes.h"
#include "qv/array.h"
#include "qv/core_types.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/string.h"

// ---- natives run in place ----

// The natives that the method call op runs without a call when the
// receiver and the arguments allow it (anything else calls them).
enum qv_vm_inline_op : uint32_t {
  QV_INLINE_NONE = 0,
  QV_INLINE_ARRAY_GET = 1,   // Array.get(i): an int index in range
  QV_INLINE_ARRAY_SET = 2,   // Array.set(i, v): a heap Array, no stored object in or out, no last reference out
  QV_INLINE_ARRAY_SIZE = 3,  // Array.size()
  QV_INLINE_ARRAY_ADD = 4,   // Array.add(v): a heap Array with room, a value of the heap or no object
};

// ---- direct natives ----
//
// Some natives also have a direct form, which the method call ops run
// without pushing a frame: it gets the receiver and the native's arguments
// (as many as its parameters, values and tags side by side), and leaves its
// result, if it gives one, in *result (an object there holds a reference of
// its own). One that gives none leaves the receiver as the call's value, as
// the native does. It reports a failure on the machine as the native does
// (or finds the store unavailable and halts the machine) and then returns
// false, true otherwise; it neither pushes frames, nor calls code of the
// program, nor changes the value stack (the interpreter keeps the stack's
// size in a register across it). The native itself runs its direct form
// (qv_vm__run_direct), so both behave alike.
struct qv_vm_direct_result {
  uint64_t value;
  uint32_t tag;
  bool set;
};
typedef bool (*qv_vm_direct_fn)(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                const qv_type_t *tags, qv_vm_direct_result *result);

// In-place kinds from QV_INLINE_DIRECT on name the direct natives, in the
// order of their table.
constexpr uint32_t QV_INLINE_DIRECT = 16;

// The kinds of Map.get and Map.set, which the call sites also run in place
// on a heap Map (their places in the table of direct natives).
constexpr uint32_t QV_DIRECT_MAP_GET = QV_INLINE_DIRECT + 1;
constexpr uint32_t QV_DIRECT_MAP_SET = QV_INLINE_DIRECT + 2;
// The kinds of String.get and String.size, which the call sites on a local
// answer in place on a String.
constexpr uint32_t QV_DIRECT_STRING_GET = QV_INLINE_DIRECT + 5;
constexpr uint32_t QV_DIRECT_STRING_SIZE = QV_INLINE_DIRECT + 6;

// The entry of a fused call site whose direct native ran: the receiver's
// type, the key of the argument tags and the native's index among the
// direct natives (kind - QV_INLINE_DIRECT), one word.
constexpr uint64_t direct_entry(uint32_t type, uint32_t key, uint32_t kind) {
  return ((uint64_t)type << 32) | ((uint64_t)(key & 0xffff) << 16) | ((kind - QV_INLINE_DIRECT) & 0xffff);
}

// The direct kind of a native body (QV_INLINE_NONE when it has no direct
// form).
uint32_t qv_vm__direct_kind_of(qv_native_fn fn);

// The natives with a direct form, by kind - QV_INLINE_DIRECT (a kind that
// a binder gave is always in range).
struct qv_vm_direct_native {
  qv_native_fn native;
  qv_vm_direct_fn direct;
};
extern const qv_vm_direct_native qv_vm__direct_natives[];
extern const uint32_t qv_vm__direct_native_count;

// The in-place kind of a native body: an Array op, a direct native
// (QV_INLINE_DIRECT + its index), or QV_INLINE_NONE.
uint32_t qv_vm__inline_op_of(qv_native_fn fn);

// ---- references ----

inline void qv_vm__retain(uint64_t value, uint32_t tag) {
  if (tag == QV_OBJECT && value != 0) qv_object__mark(reinterpret_cast<qv_object_t *>(value));
}

// The release of a last reference, or of a stored or constant object: a
// String of the heap is freed here, the rest goes through
// qv_object__un_mark.
void qv_vm__release_last(qv_object_t *obj, qv_machine_t *m);

// A plain heap object that keeps other references only loses one here; the
// rest goes through qv_vm__release_last.
__attribute__((always_inline)) inline void qv_vm__release(qv_machine_t *m, uint64_t value, uint32_t tag) {
  if (tag != QV_OBJECT || value == 0) return;
  qv_object_t *obj = reinterpret_cast<qv_object_t *>(value);
  if (__builtin_expect(obj->owner == nullptr && obj->refcount > 1, 1))
    obj->refcount--;
  else
    qv_vm__release_last(obj, m);
}

// Whether the value in slot s of the stack goes from it by a count down
// alone: no object, null, or a plain heap object that keeps other references.
__attribute__((always_inline)) inline bool qv_vm__drops_plainly(const qv_slot_t *sd, const qv_type_t *st, uint32_t s) {
  if (st[s] != QV_OBJECT || sd[s].u == 0) return true;
  const qv_object_t *const obj = reinterpret_cast<const qv_object_t *>(sd[s].u);
  return obj->owner == nullptr && obj->refcount > 1;
}

// The count down of a value for which qv_vm__drops_plainly holds.
__attribute__((always_inline)) inline void qv_vm__drop_plainly(const qv_slot_t *sd, const qv_type_t *st, uint32_t s) {
  if (st[s] == QV_OBJECT && sd[s].u != 0) reinterpret_cast<qv_object_t *>(sd[s].u)->refcount--;
}

// A native body that runs its direct form on the receiver and arguments of
// the current frame, its result (if any) placed as a native places it.
template <qv_vm_direct_fn Direct>
void qv_vm__run_direct(qv_machine_t *m) {
  const uint32_t base = m->frames.cur->base;
  qv_vm_direct_result r{0, QV_NULL, false};
  // (A result is placed beside a failure too, as the natives place theirs.)
  (void)Direct(m, m->stack.data[base - 1].u, m->stack.types[base - 1], m->stack.data + base, m->stack.types + base,
               &r);
  if (!r.set) return;
  if (r.tag == QV_OBJECT && r.value != 0)
    qv_machine__set_new_result(m, reinterpret_cast<qv_object_t *>(r.value));
  else
    qv_machine__set_result(m, r.value, r.tag);
}

__attribute__((always_inline)) inline bool qv_vm__is_array(uint64_t value, uint32_t tag) {
  return tag == QV_OBJECT && value != 0 && reinterpret_cast<const qv_object_t *>(value)->type == qv_core_Array &&
         qv_core_Array != 0;
}

__attribute__((always_inline)) inline bool qv_vm__is_string(uint64_t value, uint32_t tag) {
  return tag == QV_OBJECT && value != 0 && reinterpret_cast<const qv_object_t *>(value)->type == qv_core_String &&
         qv_core_String != 0;
}

// Whether two Strings hold the same bytes, as == and != compare them (their
// cached hashes first, where both have one; none is computed).
inline bool qv_vm__strings_equal(const qv_object_t *a, const qv_object_t *b) {
  const auto *x = reinterpret_cast<const qv_core_string_t *>(a);
  const auto *y = reinterpret_cast<const qv_core_string_t *>(b);
  return x == y || (x->length == y->length && (x->hash == 0 || y->hash == 0 || x->hash == y->hash) &&
                    qv_core_string__same_bytes(x->bytes, y->bytes, x->length));
}

// ---- value stack ----

// Grows both stack arrays so that one more value fits. False when memory
// runs out (the stack is unchanged then).
bool qv_vm__grow_stack(qv_machine_t *m);

// Grows the stack, then pushes (the rare path of qv_vm__push).
bool qv_vm__grow_and_push(qv_machine_t *m, uint64_t value, uint32_t tag);

inline bool qv_vm__push(qv_machine_t *m, uint64_t value, uint32_t tag) {
  // The common path reads the size and both arrays once, before any write,
  // and joins no path that grew the stack, so the caller's own reads of
  // them serve here too.
  const uint32_t s = m->stack.size;
  if (__builtin_expect(s >= m->stack.capacity, 0)) return qv_vm__grow_and_push(m, value, tag);
  qv_slot_t *const data = m->stack.data;
  qv_type_t *const types = m->stack.types;
  data[s].u = value;
  types[s] = (qv_type_t)tag;
  m->stack.size = s + 1;
  return true;
}

// Releases and drops the values from the top down to slot `level`.
inline void qv_vm__drop_to(qv_machine_t *m, uint32_t level) {
  while (m->stack.size > level) {
    uint32_t s = --m->stack.size;
    if (m->stack.types[s] == QV_OBJECT) qv_vm__release(m, m->stack.data[s].u, QV_OBJECT);
  }
}

// ---- errors ----

// Sets the error code and begins the message (none when null or empty),
// set apart by "; " from one the error text holds already.
inline void qv_vm__fail(qv_machine_t *m, uint32_t code, const char *message = nullptr) {
  m->error_code = code;
  if (message == nullptr || *message == 0) return;
  qv_machine__begin_msg(m);
  qv_buffer__add_cstr(&m->error_msg, message);
}

// Appends to the error message.
inline void qv_vm__msg(qv_machine_t *m, const char *text) { qv_buffer__add_cstr(&m->error_msg, text); }
void qv_vm__msg_u64(qv_machine_t *m, uint64_t value);
void qv_vm__msg_i64(qv_machine_t *m, int64_t value);
void qv_vm__msg_symbol(qv_machine_t *m, uint32_t symbol);
// The bare type name of a value ("null" for tag 0).
void qv_vm__msg_type_name(qv_machine_t *m, uint64_t value, uint32_t tag);
// The qualified type name of a value.
void qv_vm__msg_type_qname(qv_machine_t *m, uint64_t value, uint32_t tag);
// The name of a type by id.
void qv_vm__msg_type_by_id(qv_machine_t *m, uint32_t type);
// A function's name, with its type in front ("Table::sort") for a function
// that belongs to a type.
void qv_vm__msg_function_name(qv_machine_t *m, const qv_program_function_t *fn);
// The text of a value ('.' as decimal separator, no grouping).
void qv_vm__msg_value(qv_machine_t *m, uint64_t value, uint32_t tag);
// The text of an object: a String's bytes, else its JSON form.
void qv_vm__msg_object(qv_machine_t *m, const qv_object_t *object);

// ---- types of values ----

// The type id of a value as `is` and the argument checks see it: an
// object's type, an enum's type (low 32 bits), else the type of the tag's
// primitive type (0 for null and the tags without one).
inline uint32_t qv_vm__type_of(uint64_t value, uint32_t tag) {
  if (tag == QV_OBJECT) return value != 0 ? reinterpret_cast<const qv_object_t *>(value)->type : 0;
  if (tag == QV_ENUM) return (uint32_t)value;
  uint32_t id = qv_core__type_of_tag(tag);
  return id == 0xffffffffu ? 0 : id;
}

// True when a non-null value is of type `type`: an object of that type or
// of a type that has it among its ancestors, an enum value of that enum, a
// primitive of that primitive type.
bool qv_vm__value_is(const qv_program_t *prog, uint64_t value, uint32_t tag, uint32_t type);

// The acceptance rule of parameters and return values: null needs
// `nullable` (or no declared type); otherwise the declared type must be 0,
// `any`, or match the value.
inline bool qv_vm__accepts(const qv_program_t *prog, uint64_t value, uint32_t tag, uint32_t type, bool nullable) {
  if (tag == QV_NULL) return nullable || type == 0;
  if (type == 0 || (qv_core_any != 0 && type == qv_core_any)) return true;
  return qv_vm__value_is(prog, value, tag, type);
}

// ---- number conversions (defined for every double) ----

// Truncation toward zero to a 64-bit pattern: NaN gives 0; values at or
// above 2^63 convert as unsigned numbers (saturating at 2^64 - 1); values
// below -2^63 give the most negative int.
inline int64_t qv_vm__f64_trunc(double x) {
  if (x != x) return 0;
  if (x >= 18446744073709551616.0) return (int64_t)UINT64_MAX;
  if (x >= 9223372036854775808.0) return (int64_t)(uint64_t)x;
  if (x < -9223372036854775808.0) return INT64_MIN;
  return (int64_t)x;
}
// The nearest int, halves rounded up (the operators' rounding of a float,
// and a float given for an int parameter): -2.5 gives -2 and -0.7 gives -1.
// The sum x + 0.5 is not formed, as it rounds itself: 0.49999999999999994
// would give 1, and 2^52 + 1 would give 2^52 + 2. From 2^52 on every float
// is an int already; below it, x minus its floor is exact.
inline int64_t qv_vm__f64_round(double x) {
  if (x != x) return 0;
  if (x >= 4503599627370496.0 || x <= -4503599627370496.0) return qv_vm__f64_trunc(x);
  const double below = __builtin_floor(x);
  return (int64_t)below + (x - below >= 0.5 ? 1 : 0);
}
// The nearest int, halves away from zero (the cast to int); as above, the
// rounding of x + 0.5 is kept out: 0.49999999999999994 gives 0.
inline int64_t qv_vm__f64_round_away(double x) {
  if (x != x) return 0;
  if (x >= 4503599627370496.0 || x <= -4503599627370496.0) return qv_vm__f64_trunc(x);
  const double whole = __builtin_trunc(x);
  const double rest = x - whole;
  return (int64_t)whole + (rest >= 0.5 ? 1 : rest <= -0.5 ? -1 : 0);
}

inline double qv_vm__as_f64(uint64_t v) {
  double d;
  memcpy(&d, &v, 8);
  return d;
}

// The tolerance of float equality: two floats closer than it are equal.
constexpr double qv_vm_float_tolerance = 1e-7;

// A comparison op (QV_OP_EQ .. QV_OP_GE) of two floats: equal when the
// absolute difference is below the tolerance, unequal when it is the
// tolerance or more (so a NaN is neither equal nor unequal to anything, nor
// is an infinity to itself), ordering in IEEE order (a NaN makes every
// ordering false).
// An ordering op (QV_OP_LT .. QV_OP_GE) of two values of one type.
template <typename T>
inline bool qv_vm__ordered(uint32_t op, T a, T b) {
  switch (op) {
    case QV_OP_LT:
      return a < b;
    case QV_OP_LE:
      return a <= b;
    case QV_OP_GT:
      return a > b;
    default:
      return a >= b;
  }
}

// A comparison op (QV_OP_EQ .. QV_OP_GE) of two chars (signed bytes): the
// test for equal directly (the most frequent, as a scanner looks for a
// separator), the others without branches: the outcome of a against b (0
// below, 1 equal, 2 above) picks one of the op's three bits in a table
// (below, equal, above from the lowest bit).
static_assert(QV_OP_NE == QV_OP_EQ + 1 && QV_OP_LT == QV_OP_EQ + 2 && QV_OP_LE == QV_OP_EQ + 3 &&
              QV_OP_GT == QV_OP_EQ + 4 && QV_OP_GE == QV_OP_EQ + 5);
inline bool qv_vm__compare_chars(uint32_t op, int8_t a, int8_t b) {
  if (op == QV_OP_EQ) return a == b;
  constexpr uint32_t table = 0b010u | 0b101u << 3 | 0b001u << 6 | 0b011u << 9 | 0b100u << 12 | 0b110u << 15;
  const uint32_t outcome = (uint32_t)(a >= b) + (uint32_t)(a > b);
  return (table >> ((op - QV_OP_EQ) * 3 + outcome)) & 1;
}

inline bool qv_vm__compare_f64(uint32_t op, double a, double b) {
  if (op == QV_OP_EQ) return __builtin_fabs(a - b) < qv_vm_float_tolerance;
  if (op == QV_OP_NE) return __builtin_fabs(a - b) >= qv_vm_float_tolerance;
  return qv_vm__ordered(op, a, b);
}
inline uint64_t qv_vm__f64_bits(double d) {
  uint64_t v;
  memcpy(&v, &d, 8);
  return v;
}

// ---- cursors and loop records ----

// Unpins every block of the top tree cursor, deepest level first, and pops
// the cursor.
void qv_vm__cursor_pop(qv_machine_t *m);
// Pops the loop records whose variable slot is at or above `level`; node
// walks pop their tree cursor, object iterables are released.
void qv_vm__loops_pop_to(qv_machine_t *m, uint32_t level);
// Gives up the keys Map walk l kept (l->rest, not null) and their references.
extern "C" void qv_vm__loop_rest_free(qv_machine_t *m, qv_loop_t *l);

// ---- opcode bodies (values, variables, fields, strings) ----

bool qv_op__load_mvar(qv_machine_t *m, uint32_t index);
bool qv_op__store_mvar(qv_machine_t *m, uint32_t index);
// The read of module variable `index` of the open root onto the top of the
// stack: false (nothing done) with no root or a full stack. `remembered`
// is the op's entry, which it reads and makes (see op_values.cpp).
bool qv_op__load_mvar_quick(qv_machine_t *m, uint32_t index, uint64_t *remembered);
// The store of the scalar on top of the stack into module variable `index`
// when it is of the variable's own declared kind in a call that may write:
// false (nothing done) otherwise. `remembered` as for qv_op__load_mvar_quick.
bool qv_op__store_mvar_scalar(qv_machine_t *m, uint32_t index, uint64_t *remembered);
bool qv_op__read_nfield(qv_machine_t *m, uint32_t name, bool keep);
// Map.set of an object value (or null) on the Map object in slot recv, its
// key and value in the two slots above, in place, as the direct native
// gives it where the key is an int or a String the Map holds and the Map is
// of the heap and below its growth threshold, with the op after the call,
// `next`, where that is a pop of the call's value (see machine/op_maps.cpp):
// the words of the ops run (2 or 3). 0, with nothing changed, for every
// other set.
uint32_t qv_op__map_set_object(qv_machine_t *m, uint32_t recv, const qv_program_op_t *next);
// Map.get on the Map object in slot recv with its key in the slot above,
// the stack ending there, in place, as the direct native gives it where the
// Map has a table and the key is an int or a String: the value (a reference
// of its own) or null takes slot recv, the key's and the receiver's
// references are given back and the stack ends at recv + 1. False, with
// nothing changed, for every other get.
bool qv_op__map_get(qv_machine_t *m, uint32_t recv);
// The statement m.set(k, (m.get(k) ?? c) + d); (or - d) whose 16 words
// start at `pc` (FUSED_MAP_COUNT), m and k locals of the frame at `fb`, run
// at once where the two call sites ran their direct natives on a heap Map
// and a key of that kind (their entries `get_site`, the method entry of the
// get's site, and `set_site`, the field entry of the set's call), the key
// is an int or a String the Map holds with an int or null value, and the
// Map is below its growth threshold: the entry's value becomes the sum (or
// difference, wrapped as the operator wraps it) as the ops give it. False,
// with nothing changed, for everything else.
bool qv_op__map_count(qv_machine_t *m, const qv_program_op_t *pc, uint32_t fb, const uint64_t *get_site,
                      const uint64_t *set_site);
bool qv_op__store_nfield(qv_machine_t *m, uint32_t name);
// store_nfield with the index of field `name` on the object's type known.
bool qv_op__store_nfield_at(qv_machine_t *m, uint32_t name, uint32_t index);
bool qv_op__store_ofield(qv_machine_t *m, uint32_t index);
bool qv_op__read_offset(qv_machine_t *m, bool keep);
bool qv_op__store_offset(qv_machine_t *m);
// inc_load_lvar and its three siblings; `delta` +1 or -1, `post` pushes the
// old value.
bool qv_op__step_lvar(qv_machine_t *m, uint32_t local, int delta, bool post);
// Fails the jump of a condition whose value (value, tag) is no bool.
[[gnu::cold]] void qv_op__fail_condition(qv_machine_t *m, uint64_t value, uint32_t tag);
// Whether the frame f (of base `base`), one whose `records` are set, is the
// first frame or still has a try record or a loop record of its own: a
// return from it takes the general path.
bool qv_op__frame_records_left(const qv_machine_t *m, const qv_frame_t *f, uint32_t base);
// Whether a call site (its first op at pc, the call op at call) has an
// argument computed modulo a constant.
bool qv_op__site_has_modulo(const qv_program_op_t *pc, const qv_program_op_t *call);
// The direct native of a fused call site (pc its first op, fb the frame's
// base, to_* the offsets of the site's entries) whose receiver is no heap
// Array, run when the site remembers it: 1 ran (value in *v, *tag), -1
// failed (error set), 0 or 2 nothing done, 3 + shape ran and the site may
// go on with its code for direct natives; *call the site's call op.
int qv_op__site_direct(qv_machine_t *m, const qv_program_t *prog, const qv_program_op_t *pc, uint32_t fb,
                       uintptr_t to_methods, uintptr_t to_fields, uintptr_t to_calls, uint64_t *v, uint32_t *tag,
                       const qv_program_op_t **call);
bool qv_op__store_frag(qv_machine_t *m, uint32_t buffer, uint64_t word);
bool qv_op__store_str(qv_machine_t *m, uint32_t buffer, uint64_t word);
bool qv_op__push_str(qv_machine_t *m, uint32_t buffer);
bool qv_op__push_arr(qv_machine_t *m, uint32_t n);
bool qv_op__push_obj(qv_machine_t *m, uint32_t type);

// ---- opcode bodies (operators, type tests, casts) ----

// Every binary operator (eq .. ge, add .. or) on the two top values.
bool qv_op__binary(qv_machine_t *m, uint32_t opcode);
// `^` on the two top values: two numbers (ints or floats) without the
// general operator dispatch, anything else as qv_op__binary.
bool qv_op__pow(qv_machine_t *m);
// `s + t` on the two top values (two Strings, the left one in slot `left`)
// whose sum goes back into local slot `local`: when that local holds the
// left String and nothing else does (its two references are the local's
// and the stack's), t's bytes are appended to it in place and t is
// dropped, as the operator would leave its value. False, nothing changed,
// otherwise.
bool qv_op__append_in_place(qv_machine_t *m, uint32_t left, uint32_t local);
bool qv_op__not(qv_machine_t *m);
bool qv_op__uminus(qv_machine_t *m);
bool qv_op__is(qv_machine_t *m, uint32_t type);
bool qv_op__cast(qv_machine_t *m, uint32_t target);

// ---- opcode bodies (calls, returns, try) ----

// Pushes the callee's frame of call_fn (n arguments) or call_met (n
// arguments, method `name`) and checks it; `call_pc` is the call op. False
// with the error set and no frame pushed.
bool qv_op__call_fn(qv_machine_t *m, uint32_t n, const qv_program_op_t *call_pc);
bool qv_op__call_met(qv_machine_t *m, uint32_t n, uint32_t name, const qv_program_op_t *call_pc);
// The call sites' remembered calls (see call_key in machine/op_sites.h),
// for a call the site's first entries did not match at once:
// - qv_op__call_check: whether a call of function `function` (record fn)
//   with the n arguments from stack slot `first` can be made by the fast
//   path, the site's other entries and the function's own entry looked at,
//   else the full checks (the call is remembered when it passes them);
//   `method` for a call_met op, `remembered` and `further` the op's call
//   and field entries;
// - qv_op__own_call_remembered: whether a function call site of at most
//   four arguments whose two entries hold other calls finds the call of
//   `function` whose key is `key` in the function's own entry;
// - qv_op__call_many_remembered: whether the call of `function` with its
//   five to eight arguments from slot `first` is the one the site
//   remembers in its two words, its checked arguments passing.
bool qv_op__call_check(const qv_program_t *prog, uint64_t *remembered, uint64_t *further, bool method,
                       uint32_t function, const qv_program_function_t *fn, const qv_machine_t *m, uint32_t first,
                       uint32_t n);
bool qv_op__own_call_remembered(const qv_program_t *prog, const uint64_t *further, uint32_t function, uint64_t key);
bool qv_op__call_many_remembered(const qv_machine_t *m, const uint64_t *remembered, const uint64_t *further,
                                 uint32_t function, uint32_t first, uint32_t n);
// ret's type check and placement of the value, then the unwinding of the
// frame's tries, values and loops. False with the error set (nothing
// unwound).
bool qv_op__ret(qv_machine_t *m);
// Whether a value of function `function` passes its return check by the
// quick checks alone, remembering it in the ret op's entries `seen` and
// `seen_object` when it does.
bool qv_op__ret_type_ok(const qv_program_t *prog, uint32_t function, uint64_t value, uint32_t tag, uint64_t *seen,
                        uint64_t *seen_object);
bool qv_op__try(qv_machine_t *m, uint32_t catch_pc);
void qv_op__untry(qv_machine_t *m);
void qv_op__throw(qv_machine_t *m);
void qv_op__catch(qv_machine_t *m, bool with_error);
// break and continue: unwinds the tries above and drops the values down to
// `stack.size - n`.
void qv_op__leave(qv_machine_t *m, uint32_t n);
// Restores the enclosing try record and time context from the two slots of
// the innermost try and drops them and everything above.
void qv_vm__untry_one(qv_machine_t *m);

// ---- for-in loops (the node collections' part of the interpreter) ----

// Outcome of one for_do step.
enum qv_for_do_result_t {
  QV_FOR_DO_NEXT = 0,  // the loop variables were written: the body runs
  QV_FOR_DO_DONE = 1,  // the loop is over: jump to the op after it
  QV_FOR_DO_ERROR = 2, // error set; raise
  QV_FOR_DO_HALT = 3,  // a block could not be loaded: the machine halts
};
// Provided by the for-in loop code when it is linked; the dispatch loop
// refuses the loop ops with a runtime error otherwise.
extern "C" {
bool qv_op__for_st(qv_machine_t *m, uint32_t arg) __attribute__((weak));
qv_for_do_result_t qv_op__for_do(qv_machine_t *m) __attribute__((weak));
// The for_do step of a Map walk whose next entry is at hand, or of an
// Array, window or queue walk that goes on, as for_do gives it: true with
// the loop variables written (the objects they gave up change neither the
// stack's size nor its place); false, nothing changed, for every other step
// (which for_do then takes).
bool qv_op__for_next(qv_machine_t *m) __attribute__((weak));
bool qv_op__break_for_in(qv_machine_t *m) __attribute__((weak));
bool qv_op__continue_for_in(qv_machine_t *m, uint32_t kept) __attribute__((weak));
}

// ---- node dereference and time context ----

// Outcome of one step of `unref`.
enum qv_unref_result_t {
  QV_UNREF_DONE = 0,  // the value replaced the node; continue at the next op
  QV_UNREF_ERROR = 1, // error set; raise
  QV_UNREF_HALT = 2,  // a block could not be loaded: the machine halts
};
qv_unref_result_t qv_op__unref(qv_machine_t *m);
bool qv_op__def_time(qv_machine_t *m, uint32_t local);
void qv_op__undef_time(qv_machine_t *m, uint32_t local);

#endif
