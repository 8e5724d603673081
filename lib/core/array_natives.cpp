// The natives of Array.
#include "lib/core/native.h"
#include "machine/interpreter.h"
#include "qv/array.h"
#include "qv/block.h"
#include "qv/core_natives.h"

namespace {

// Reports nothing itself when the receiver does not pass as an Array; receiver() turns the null
// into the error, so natives go through that one.
inline qv_core_array_t *self_array(const qv_machine_t *m) {
  qv_object_t *o = qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_core_Array);
  return reinterpret_cast<qv_core_array_t *>(o);
}

// The receiver, or null with the error set.
qv_core_array_t *receiver(qv_machine_t *m) {
  qv_core_array_t *a = self_array(m);
  if (a == nullptr) qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Array expected");
  return a;
}

// The receiver of a direct form, or null with the error set.
qv_core_array_t *direct_receiver(qv_machine_t *m, uint64_t self, uint32_t self_tag) {
  qv_object_t *o = qv_native__object_of(self, (qv_type_t)self_tag, qv_core_Array);
  if (o == nullptr) qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Array expected");
  return reinterpret_cast<qv_core_array_t *>(o);
}

// "index <i> is out of range (max: <size>)"
void fail_range(qv_machine_t *m, int64_t i, uint32_t size) {
  // The fail call sets the error and starts its text, and the msg calls extend it, so the fail
  // must come first. The number shown as max is the size, one above the last valid index: index 3
  // of a 3-element Array reads "index 3 is out of range (max: 3)".
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "index ");
  qv_native__msg_int(m, i);
  qv_native__msg(m, " is out of range (max: ");
  qv_native__msg_int(m, size);
  qv_native__msg(m, ")");
}

// The index `i` when it lies in [0, size); else the range error.
bool index_in_range(qv_machine_t *m, const qv_core_array_t *a, int64_t i, uint32_t *index) {
  // Tested as signed 64-bit before the cast below: 4294967296 would narrow to 0 and pass for a
  // valid index. On failure *index stays unset, so callers must stop on false.
  if (i < 0 || i >= (int64_t)a->size) {
    fail_range(m, i, a->size);
    return false;
  }
  *index = (uint32_t)i;
  return true;
}

// The index argument `arg` when it lies in [0, size); else the range error.
bool index_arg(qv_machine_t *m, const qv_core_array_t *a, uint32_t arg, uint32_t *index) {
  return index_in_range(m, a, qv_native__arg_i64(m, arg), index);
}

// A refused store: assign_error, with why when the attach walk said so or
// when the value belongs to another stored structure.
void fail_refused(qv_machine_t *m, uint64_t v, uint32_t tag) {
  const char *why = qv_object__take_store_error();
  qv_native__fail(m, QV_ERROR_ASSIGN_ERROR, why);
  const qv_object_t *o = tag == QV_OBJECT ? reinterpret_cast<const qv_object_t *>(v) : nullptr;
  // The value's own attachment is explained only when the store left no reason of its own, so the
  // message never carries both.
  if (why == nullptr && o != nullptr && qv_object__owned_by_block(o)) qv_machine__msg_attached(m, v, tag);
}

// Appends one value; false when it cannot be appended whole: a runtime
// error when the Array cannot grow, assign_error when the store is refused.
bool append(qv_machine_t *m, qv_core_array_t *a, uint64_t v, uint32_t tag) {
  // Growing here first separates the two failures: qv_core_array__add_slot answers a plain false
  // for both, and lack of room would then be reported as a refused store. A full Array of 8 cells
  // grows to 16, an empty one without cells to 8.
  if (a->size >= a->capacity) {
    const char *why = qv_core_array__reserve(&a->header, 1);
    if (why != nullptr) {
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, why);
      return false;
    }
  }
  (void)qv_object__take_store_error();
  // Any reason left by an earlier store has just been taken and dropped, so what fail_refused
  // finds belongs to this store.
  if (!qv_core_array__add_slot(&a->header, v, tag, m)) {
    fail_refused(m, v, tag);
    return false;
  }
  return true;
}

// Function values are equal when they are the same function, as `==` has
// it; the value equalities know no functions.
inline bool is_function_pair(uint32_t a_tag, uint32_t b_tag) { return a_tag == QV_FUNCTION || b_tag == QV_FUNCTION; }
// Compares the raw payloads; a function against a value of another kind is unequal through the
// tags alone.
inline bool same_function(uint64_t a, uint32_t a_tag, uint64_t b, uint32_t b_tag) {
  return a_tag == b_tag && a == b;
}

}  // namespace

extern "C" {

// A zero or negative count gives an empty Array with no cell block. The upper limit is tested
// before the count is narrowed to 32 bits.
void qv_core_Array__new(qv_machine_t *m) {
  int64_t n = qv_native__arg_i64(m, 0);
  if (n > (int64_t)QV_ARRAY_MAX_SIZE) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, qv_core_array__too_large);
  uint32_t size = n > 0 ? (uint32_t)n : 0;
  qv_object_t *obj = qv_core_array__create_with_capacity(size);
  if (obj == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_core_array_t *a = reinterpret_cast<qv_core_array_t *>(obj);
  // The new cell block is uninitialized memory, so each cell becomes null before the size makes it
  // visible.
  for (uint32_t i = 0; i < size; i++) a->cells[i] = qv_core_array_cell_t{0, QV_NULL, 0};
  a->size = size;
  qv_native__result_new(m, obj);
}

// The direct form takes receiver and arguments as parameters instead of fetching them from the
// machine; false means the error is already set. The plain native below runs this same body.
bool qv_core_Array__add_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                               const qv_type_t *tags, qv_vm_direct_result *) {
  qv_core_array_t *a = direct_receiver(m, self, self_tag);
  return a != nullptr && append(m, a, args[0].u, tags[0]);
}

void qv_core_Array__add(qv_machine_t *m) { qv_vm__run_direct<qv_core_Array__add_direct>(m); }

// A null argument adds nothing and is no error. Adding [1, 2] to itself gives [1, 2, 1, 2]. When
// an append fails midway, the elements added before it stay.
void qv_core_Array__addAll(qv_machine_t *m) {
  qv_core_array_t *a = receiver(m);
  if (a == nullptr) return;
  qv_object_t *src_obj = qv_native__object_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0), qv_core_Array);
  if (src_obj == nullptr) {
    if (qv_native__arg_tag(m, 0) == QV_NULL) return;
    return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Array expected");
  }
  const qv_core_array_t *src = reinterpret_cast<const qv_core_array_t *>(src_obj);
  // The elements present at the call; the cells are read anew after every
  // append, since appending to the source itself may move them.
  const uint32_t n = src->size;
  for (uint32_t k = 0; k < n; k++) {
    const qv_core_array_cell_t cell = src->cells[k];
    if (!append(m, a, cell.payload, cell.tag)) return;
  }
}

void qv_core_Array__get(qv_machine_t *m) {
  qv_core_array_t *a = receiver(m);
  uint32_t i;
  if (a == nullptr || !index_arg(m, a, 0, &i)) return;
  qv_native__result(m, a->cells[i].payload, a->cells[i].tag);
}

// Replaces an existing element only: an index equal to the size is a range error, not an append.
// On success the result is the value passed in.
void qv_core_Array__set(qv_machine_t *m) {
  qv_core_array_t *a = receiver(m);
  uint32_t i;
  if (a == nullptr || !index_arg(m, a, 0, &i)) return;
  uint64_t v = qv_native__arg(m, 1);
  qv_type_t tag = qv_native__arg_tag(m, 1);
  (void)qv_object__take_store_error();
  if (!qv_core_array__set_slot(&a->header, i, v, tag, m)) return fail_refused(m, v, tag);
  qv_native__result(m, v, tag);
}

bool qv_core_Array__swap_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                const qv_type_t *tags, qv_vm_direct_result *) {
  qv_core_array_t *a = direct_receiver(m, self, self_tag);
  if (a == nullptr) return false;
  const int64_t i = qv_native__i64_of(args[0].u, tags[0]);
  const int64_t j = qv_native__i64_of(args[1].u, tags[1]);
  // Checked here rather than through index_in_range so that one message names both indexes; it
  // also means the swap below cannot fail on its bounds.
  if (i < 0 || j < 0 || i >= (int64_t)a->size || j >= (int64_t)a->size) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "index swap i: ");
    qv_native__msg_int(m, i);
    qv_native__msg(m, " and j: ");
    qv_native__msg_int(m, j);
    qv_native__msg(m, " is out of range (max: ");
    qv_native__msg_int(m, a->size);
    qv_native__msg(m, ")");
    return false;
  }
  qv_core_array__swap(&a->header, (uint32_t)i, (uint32_t)j);
  // qv_core_array__swap only exchanges the cells, unlike set_slot and the sort, which declare the
  // change themselves.
  qv_core__declare_dirty(&a->header);
  return true;
}

void qv_core_Array__swap(qv_machine_t *m) { qv_vm__run_direct<qv_core_Array__swap_direct>(m); }

void qv_core_Array__sort(qv_machine_t *m) {
  qv_core_array_t *a = receiver(m);
  if (a == nullptr) return;
  bool asc = (uint8_t)qv_native__arg(m, 0) != 0;
  // The stop word is polled before each merge pass, so 40 elements poll twice (widths 16 and 32)
  // and 16 or fewer never do. A stopped sort has only rearranged a permutation, and the Array
  // keeps its old order.
  switch (qv_core_array__sort_until(&a->header, asc, m->stop)) {
    case QV_ARRAY_SORT_NO_MEMORY:
      return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    case QV_ARRAY_SORT_STOPPED:
      return qv_native__fail(m, QV_ERROR_TIMEOUT, nullptr);
    default:
      return;
  }
}

void qv_core_Array__size(qv_machine_t *m) {
  qv_core_array_t *a = receiver(m);
  if (a == nullptr) return;
  qv_native__result_int(m, a->size);
}

// A linear scan for the first equal element; -1 when there is none.
void qv_core_Array__indexOf(qv_machine_t *m) {
  qv_core_array_t *a = receiver(m);
  if (a == nullptr) return;
  uint64_t v = qv_native__arg(m, 0);
  qv_type_t tag = qv_native__arg_tag(m, 0);
  int64_t r = -1;
  for (uint32_t k = 0; k < a->size; k++) {
    const qv_core_array_cell_t &c = a->cells[k];
    if (is_function_pair(tag, c.tag) ? same_function(v, tag, c.payload, c.tag)
                                     : qslot__equals(v, tag, c.payload, c.tag, m->program)) {
      r = k;
      break;
    }
  }
  qv_native__result_int(m, r);
}

bool qv_core_Array__remove_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                  const qv_type_t *tags, qv_vm_direct_result *) {
  qv_core_array_t *a = direct_receiver(m, self, self_tag);
  uint32_t i;
  if (a == nullptr || !index_in_range(m, a, qv_native__i64_of(args[0].u, tags[0]), &i)) return false;
  // The cells are written directly below, bypassing the refusal in set_slot, so constants of the
  // program need this test here.
  if (qv_object__owned_by_program(&a->header)) {
    qv_native__fail(m, QV_ERROR_ASSIGN_ERROR, nullptr);
    return false;
  }
  // Saved because the shift overwrites it. Removing index 1 of [a, b, c, d] moves c and d down,
  // sets the size to 3 and clears cell 3; the capacity stays.
  const qv_core_array_cell_t old = a->cells[i];
  for (uint32_t k = i + 1; k < a->size; k++) a->cells[k - 1] = a->cells[k];
  a->size--;
  a->cells[a->size] = qv_core_array_cell_t{0, QV_NULL, 0};
  // Released only once cells and size are settled, so the Array no longer lists the object when it
  // is given up.
  if (old.tag == QV_OBJECT && old.payload != 0)
    qv_core__release_cell_object(&a->header, reinterpret_cast<qv_object_t *>(old.payload), m);
  qv_core__declare_dirty(&a->header);
  return true;
}

void qv_core_Array__remove(qv_machine_t *m) { qv_vm__run_direct<qv_core_Array__remove_direct>(m); }

// Tells whether every element in [start, end) equals the value.
void qv_core_Array__rangeEquals(qv_machine_t *m) {
  qv_core_array_t *a = receiver(m);
  if (a == nullptr) return;
  int64_t start = qv_native__arg_i64(m, 0);
  int64_t end = qv_native__arg_i64(m, 1);
  uint64_t v = qv_native__arg(m, 2);
  qv_type_t tag = qv_native__arg_tag(m, 2);
  // A negative end passes this test but is caught by the next one, since start is at least 0 by
  // then: 0 and -1 report "0 > -1".
  if (end > (int64_t)a->size || start < 0) {
    if (start < 0) {
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "requested start index ");
      qv_native__msg_int(m, start);
      qv_native__msg(m, " is out of bounds");
    } else {
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "requested end index ");
      qv_native__msg_int(m, end);
      qv_native__msg(m, " is out of range (max: ");
      qv_native__msg_int(m, a->size);
      qv_native__msg(m, ")");
    }
    return;
  }
  if (start > end) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "start of range is greater than end: ");
    qv_native__msg_int(m, start);
    qv_native__msg(m, " > ");
    qv_native__msg_int(m, end);
    return;
  }
  // An empty range answers false, not true; otherwise the loop ends at the first unequal element.
  bool r = start != end;
  for (int64_t k = start; r && k < end; k++) {
    const qv_core_array_cell_t &c = a->cells[k];
    r = is_function_pair(c.tag, tag) ? same_function(c.payload, c.tag, v, tag)
                                     : qv_object__set_at_equals(c.payload, c.tag, v, tag, m->program);
  }
  qv_native__result_bool(m, r);
}

}  // extern "C"
