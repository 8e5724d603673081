// What the natives of the ml module share: tensors they create, copy and
// release, the receiver and tensor arguments of a native, the dirty rule of
// stored objects, and the saved form of the tensors an object holds.
#ifndef QV_LIB_ALGEBRA_ML_INTERNAL_H
#define QV_LIB_ALGEBRA_ML_INTERNAL_H

#include <cstring>

#include "lib/core/tensor_internal.h"
#include "qv/algebra_types.h"
#include "qv/codec.h"
#include "qv/ml.h"

namespace qv_ml {

using qv_tensor::as_tensor;
using qv_tensor::elem_bytes;
using qv_tensor::fail;

inline qv_core_tensor_t *new_tensor() {
  qv_object_t *o = qv_core_Tensor__create();
  return o == nullptr ? nullptr : as_tensor(o);
}

// Gives up a tensor an object holds. Held tensors are free objects with
// the holder's reference only, so the last one is finalized directly.
inline void release(qv_core_tensor_t *t, qv_machine_t *m) {
  if (t == nullptr) return;
  if (t->header.refcount <= 1 && t->header.owner == nullptr) qv_core_Tensor__finalize(&t->header, m);
  else qv_object__un_mark(&t->header, m);
}

inline bool is_float(uint8_t type) { return type == QV_TENSOR_F32 || type == QV_TENSOR_F64; }

// The receiver of a method, as the record of its native type.
template <typename T>
T *self(qv_machine_t *m) {
  return reinterpret_cast<T *>(qv_native__self(m));
}

// Tensor argument i, or null (with 4 "Tensor argument expected") when the
// argument holds something else.
inline qv_core_tensor_t *tensor_arg(qv_machine_t *m, uint32_t i) {
  qv_core_tensor_t *t = qv_tensor::tensor_of(qv_native__arg(m, i), qv_native__arg_tag(m, i));
  if (t == nullptr) fail(m, QV_ERROR_WRONG_PARAMS, "Tensor argument expected");
  return t;
}

// Makes dst a copy of src: its descriptor and elements; the storage grows
// only when too small. An empty src empties dst.
bool copy_into(qv_core_tensor_t *dst, const qv_core_tensor_t *src, qv_machine_t *m);

// A new tensor copying src, or null after reporting.
qv_core_tensor_t *copy_of(const qv_core_tensor_t *src, qv_machine_t *m);

// Sets a new tensor (reference handed over) as the native's result.
inline void result_tensor(qv_machine_t *m, qv_core_tensor_t *t) {
  qv_native__result_new(m, t == nullptr ? nullptr : &t->header);
}

// A stored object changed in place gets its block written back.
inline void declare_dirty(qv_object_t *o) { qv_object__declare_dirty(o); }

// Writes a held tensor as an object value (tag 15), or a null value.
void save_tensor(const qv_core_tensor_t *t, qv_buffer_t *buf, const qv_program_t *prog);

// Reads a held tensor: a free Tensor object (reference count 1, no owner);
// a null value gives a new empty tensor. False on bad input or a value of
// another type (nothing kept).
bool load_tensor(qv_core_tensor_t **out, qv_buffer_t *buf, const qv_machine_t *ctx);

// Whether a tensor is 1-D [n] (or 2-D [n, n] when square) of `type`.
inline bool is_vector(const qv_core_tensor_t *t, int64_t n, uint8_t type) {
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  return d.nb_dim == 1 && d.shape[0] == n && d.size == n && d.type == type && (n == 0 || t->data != nullptr);
}
inline bool is_square(const qv_core_tensor_t *t, int64_t n, uint8_t type) {
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  return d.nb_dim == 2 && d.shape[0] == n && d.shape[1] == n && d.size == n * n && d.type == type &&
         (n == 0 || t->data != nullptr);
}
inline bool is_empty(const qv_core_tensor_t *t) { return t->descriptor.size <= 0; }

// 8-byte little-endian fields of the saved forms.
inline void put_bytes(qv_buffer_t *buf, const void *p, uint32_t n) { qv_codec__write_bytes(buf, p, n); }

}  // namespace qv_ml

#endif
