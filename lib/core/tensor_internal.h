// What the tensor code of the core library shares: element sizes, the
// receiver of the natives, counted storage, the owner dirty rule, failures
// and the row-major element number of a position.
#ifndef QV_LIB_CORE_TENSOR_INTERNAL_H
#define QV_LIB_CORE_TENSOR_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "lib/core/native.h"
#include "qv/memory.h"
#include "qv/tensor.h"

namespace qv_tensor {

constexpr uint8_t kElementBytes[QV_TENSOR_TYPE_COUNT] = {4, 8, 4, 8, 8, 16};

inline uint32_t elem_bytes(uint8_t type) { return type < QV_TENSOR_TYPE_COUNT ? kElementBytes[type] : 0; }
inline uint32_t elem_bytes(const qv_core_tensor_t *t) { return elem_bytes(t->descriptor.type); }

inline qv_core_tensor_t *as_tensor(qv_object_t *o) { return reinterpret_cast<qv_core_tensor_t *>(o); }
inline const qv_core_tensor_t *as_tensor(const qv_object_t *o) {
  return reinterpret_cast<const qv_core_tensor_t *>(o);
}

// The Tensor held by a value, or null.
inline qv_core_tensor_t *tensor_of(uint64_t v, qv_type_t tag) {
  return as_tensor(qv_native__object_of(v, tag, qv_core_Tensor));
}

inline void fail(qv_machine_t *m, uint32_t code, const char *message) { qv_native__fail(m, code, message); }

// The owner dirty rule: a tensor held by a stored block marks that block.
inline void mark_dirty(qv_core_tensor_t *t) { qv_core__declare_dirty(&t->header); }

// Counted zeroed storage of `bytes` bytes; null with 20 "out of memory"
// on the machine when it cannot be had (a null machine reports nothing).
void *alloc_zeroed(uint64_t bytes, qv_machine_t *m);

// Replaces the storage of an owning tensor by `bytes` zeroed bytes that
// start with a copy of its first `keep` bytes. A view cannot be given new
// storage: 20 with a message, false.
bool replace_storage(qv_core_tensor_t *t, uint64_t bytes, uint64_t keep, qv_machine_t *m);

// The storage rule shared by every initialiser: n dimensions (checked by
// the caller), element count `count`; the storage grows (zeroed) only when
// it must; the owner is marked dirty.
bool shape(qv_core_tensor_t *t, uint8_t type, int32_t n, const int64_t *dims, int64_t count, qv_machine_t *m);

// Element number of a valid position, or -1.
inline int64_t offset_of(const qv_core_tensor_t *t, const int64_t *pos) {
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  if (d.nb_dim < 1 || pos == nullptr) return -1;
  int64_t off = 0;
  for (int k = 0; k < d.nb_dim; k++) {
    if (pos[k] < 0 || pos[k] >= d.shape[k]) return -1;
    off = off * d.shape[k] + pos[k];
  }
  return off;
}

// A value (int or float) converted into the element bytes at `at`; a
// complex element gets the real part only. False for other tags.
bool store_value(uint8_t type, uint8_t *at, uint32_t tag, uint64_t payload);

// An element read as a value: int for i32 and i64, float (the real part of
// a complex) for the others.
void load_value(uint8_t type, const uint8_t *at, uint64_t *payload, qv_type_t *tag);

// Float to integer by truncation; out of range or NaN gives the smallest value.
inline int32_t to_i32(double x) {
  return (x >= -2147483648.0 && x < 2147483648.0) ? (int32_t)x : INT32_MIN;
}
inline int64_t to_i64(double x) {
  return (x >= -9223372036854775808.0 && x < 9223372036854775808.0) ? (int64_t)x : INT64_MIN;
}

}  // namespace qv_tensor

extern "C" {
// Element number of a valid position; 20 "Tensor position out of bound"
// and 0 otherwise.
int64_t qv_core_tensor__pos_to_offset(const qv_core_tensor_t *t, const int64_t *pos, qv_machine_t *m);
}

#endif
