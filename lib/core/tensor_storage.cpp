// Shaping tensors and managing their storage: the initialisers of the C
// interface, capacity growth, reset and clone.
#include "lib/core/tensor_internal.h"

namespace qv_tensor {

// Gives a tensor its shape and looks after the byte buffer behind it. The initialisers pass an
// array of dimensions to init_checked, and shape then writes the descriptor, taking a new buffer
// from replace_storage only when the present one is too small. descriptor.bytes is the capacity
// and descriptor.size the element count, so a buffer may be larger than its elements need. New
// memory is obtained before the old is freed, and a failed call leaves the tensor's data and
// descriptor as they were.
void *alloc_zeroed(uint64_t bytes, qv_machine_t *m) {
  void *p = qv_calloc_tls(bytes == 0 ? 0 : bytes);
  if (p == nullptr && m != nullptr) fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  return p;
}

// Copies the first keep bytes into a zeroed block and frees the old one: growing from 12 to 20
// bytes with keep 12 leaves bytes 12 to 19 zero. keep must not exceed the old capacity.
bool replace_storage(qv_core_tensor_t *t, uint64_t bytes, uint64_t keep, qv_machine_t *m) {
  if (t->view_of != nullptr) {
    if (m != nullptr) fail(m, QV_ERROR_RUNTIME_ERROR, "the storage of a tensor view cannot grow");
    return false;
  }
  // The capacity is stored in an int32_t, so a larger one would not survive the cast below.
  if (bytes > INT32_MAX) {
    if (m != nullptr) fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
    return false;
  }
  void *p = alloc_zeroed(bytes, m);
  if (p == nullptr) return false;
  if (keep > bytes) keep = bytes;
  if (keep != 0 && t->data != nullptr) memcpy(p, t->data, keep);
  // qv_free_tls is given the old capacity, so this must run before descriptor.bytes is
  // overwritten.
  if (t->data != nullptr) qv_free_tls(t->data, (size_t)t->descriptor.bytes);
  t->data = p;
  t->descriptor.bytes = (int32_t)bytes;
  return true;
}

// The caller must pass dimensions that fit 32 bits and count as their product, since they are only
// cast here. A buffer that is large enough keeps its old bytes; a new one starts as zeros.
bool shape(qv_core_tensor_t *t, uint8_t type, int32_t n, const int64_t *dims, int64_t count, qv_machine_t *m) {
  uint64_t needed = (uint64_t)count * elem_bytes(type);
  if ((uint64_t)(int64_t)t->descriptor.bytes < needed || (t->data == nullptr && needed != 0)) {
    if (!replace_storage(t, needed, 0, m)) return false;
  }
  qv_core_tensor_descriptor_t &d = t->descriptor;
  d.size = (int32_t)count;
  d.type = type;
  d.nb_dim = (int8_t)n;
  for (int k = 0; k < n; k++) d.shape[k] = (int32_t)dims[k];
  mark_dirty(t);
  return true;
}

}  // namespace qv_tensor

using namespace qv_tensor;

namespace {

// The checks of the C initialisers: n from 0 to 8, dimensions >= 0 (14),
// product at most 0x7fffffe without overflow (20).
bool init_checked(qv_core_tensor_t *t, int64_t n, const int64_t *dims, uint8_t type, qv_machine_t *m) {
  if (type >= QV_TENSOR_TYPE_COUNT) {
    fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
    return false;
  }
  if (n < 0 || n > QV_TENSOR_MAX_DIM) {
    fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
    return false;
  }
  for (int64_t k = 0; k < n; k++) {
    if (dims[k] < 0) {
      fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
      return false;
    }
  }
  // A dimension is kept in 32 bits, also beside a 0 that empties the tensor.
  for (int64_t k = 0; k < n; k++) {
    if (dims[k] > INT32_MAX) {
      fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
      return false;
    }
  }
  // The limit is divided by count instead of multiplying first, so the product cannot overflow.
  // count stays at least 1, which keeps the division defined; with no dimensions it remains 1, a
  // single element.
  int64_t count = 1;
  bool zero = false;
  for (int64_t k = 0; k < n; k++) {
    if (dims[k] == 0) zero = true;
    // Past the limit the product can only stay there or fall to 0.
    if (!zero && dims[k] > QV_TENSOR_MAX_INIT_SIZE / count) {
      count = (int64_t)QV_TENSOR_MAX_INIT_SIZE + 1;
      continue;
    }
    if (!zero) count *= dims[k];
  }
  // A zero dimension wins over an excess: {INT32_MAX, 2, 0} gives 0 elements and is accepted.
  if (zero) count = 0;
  if (count > QV_TENSOR_MAX_INIT_SIZE) {
    fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
    return false;
  }
  return shape(t, type, (int32_t)n, dims, count, m);
}

}  // namespace

extern "C" {

bool qv_core_tensor__init_xd(qv_core_tensor_t *t, int64_t n, const int64_t *dims, uint8_t type, qv_machine_t *m) {
  return init_checked(t, n, dims, type, m);
}

bool qv_core_tensor__init_1d_internal(qv_core_tensor_t *t, const int64_t *dims, uint8_t type, qv_machine_t *m) {
  return init_checked(t, 1, dims, type, m);
}

bool qv_core_tensor__init_2d_internal(qv_core_tensor_t *t, const int64_t *dims, uint8_t type, qv_machine_t *m) {
  return init_checked(t, 2, dims, type, m);
}

bool qv_core_tensor__init_1d(qv_core_tensor_t *t, int64_t d0, uint8_t type, qv_machine_t *m) {
  const int64_t dims[1] = {d0};
  return qv_core_tensor__init_1d_internal(t, dims, type, m);
}

bool qv_core_tensor__init_2d(qv_core_tensor_t *t, int64_t d0, int64_t d1, uint8_t type, qv_machine_t *m) {
  const int64_t dims[2] = {d0, d1};
  return qv_core_tensor__init_2d_internal(t, dims, type, m);
}

bool qv_core_tensor__init_3d(qv_core_tensor_t *t, int64_t d0, int64_t d1, int64_t d2, uint8_t type,
                             qv_machine_t *m) {
  const int64_t dims[3] = {d0, d1, d2};
  return init_checked(t, 3, dims, type, m);
}

bool qv_core_tensor__init_4d(qv_core_tensor_t *t, int64_t d0, int64_t d1, int64_t d2, int64_t d3, uint8_t type,
                             qv_machine_t *m) {
  const int64_t dims[4] = {d0, d1, d2, d3};
  return init_checked(t, 4, dims, type, m);
}

bool qv_core_tensor__init_5d(qv_core_tensor_t *t, int64_t d0, int64_t d1, int64_t d2, int64_t d3, int64_t d4,
                             uint8_t type, qv_machine_t *m) {
  const int64_t dims[5] = {d0, d1, d2, d3, d4};
  return init_checked(t, 5, dims, type, m);
}

// n counts elements, not bytes, and the buffer never shrinks: with 24 bytes of 4-byte elements, n
// = 5 needs 20 and returns at once, while n = 8 allocates 32. size does not change.
bool qv_core_tensor__set_capacity(qv_core_tensor_t *t, int32_t n, qv_machine_t *m) {
  uint32_t eb = elem_bytes(t);
  if (n < 0 || (int64_t)t->descriptor.bytes >= (int64_t)n * eb) return true;
  if (n > QV_TENSOR_MAX_SIZE) {
    fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
    return false;
  }
  uint64_t keep = t->descriptor.size > 0 ? (uint64_t)t->descriptor.size * eb : 0;
  if (!replace_storage(t, (uint64_t)n * eb, keep, m)) return false;
  mark_dirty(t);
  return true;
}

bool qv_core_tensor__increase_capacity(qv_core_tensor_t *t, int32_t n, qv_machine_t *m) {
  uint32_t eb = elem_bytes(t);
  int64_t size = t->descriptor.size > 0 ? t->descriptor.size : 0;
  int64_t want = size + (n > 0 ? n : 0);
  if ((int64_t)t->descriptor.bytes >= want * eb && (t->data != nullptr || want == 0)) return true;
  // Doubling spreads the cost of repeated appends, and the + 1 gives an empty tensor a nonzero
  // start. With size 5 and n 20, want is 25 and c goes 11, 22, 44.
  int64_t c = 2 * size + 1;
  while (c < want) c *= 2;
  if (c > QV_TENSOR_MAX_SIZE) {
    fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
    return false;
  }
  if (!replace_storage(t, (uint64_t)c * eb, (uint64_t)size * eb, m)) return false;
  mark_dirty(t);
  return true;
}

// Fits the buffer to a size already set in the descriptor. Growth keeps none of the old contents,
// and with a null machine a failure shows only in the result.
bool qv_core_tensor__update_capacity(qv_core_tensor_t *t) {
  uint64_t needed = t->descriptor.size > 0 ? (uint64_t)t->descriptor.size * elem_bytes(t) : 0;
  if ((uint64_t)(int64_t)t->descriptor.bytes >= needed) return true;
  return replace_storage(t, needed, 0, nullptr);
}

// The buffer and its capacity stay for reuse, and the whole capacity is cleared, not just the
// elements in use.
void qv_core_tensor__reset_internal(qv_core_tensor_t *t) {
  if (t->data != nullptr && t->descriptor.bytes > 0) memset(t->data, 0, (size_t)t->descriptor.bytes);
  qv_core_tensor_descriptor_t &d = t->descriptor;
  d.type = QV_TENSOR_I32;
  d.size = 0;
  d.nb_dim = 0;
  d.batchDim = -1;
  for (int k = 0; k < QV_TENSOR_MAX_DIM; k++) d.shape[k] = 0;
}

bool qv_core_tensor__clone_internal(qv_core_tensor_t *dst, const qv_core_tensor_t *src) {
  uint64_t n = src->descriptor.size > 0 && src->data != nullptr ? (uint64_t)src->descriptor.size * elem_bytes(src) : 0;
  if ((uint64_t)(int64_t)dst->descriptor.bytes < n) {
    if (dst->view_of != nullptr) return false;
    void *p = qv_malloc_tls(n);
    if (p == nullptr) return false;
    if (dst->data != nullptr) qv_free_tls(dst->data, (size_t)dst->descriptor.bytes);
    dst->data = p;
    dst->descriptor.bytes = (int32_t)n;
  }
  // The descriptor is copied whole, so dst's own capacity is saved and put back; otherwise a later
  // free would be given the capacity of src.
  int32_t bytes = dst->descriptor.bytes;
  dst->descriptor = src->descriptor;
  dst->descriptor.bytes = bytes;
  if (n != 0) memcpy(dst->data, src->data, n);
  dst->header.refcount = 1;
  dst->header.owner = nullptr;
  return true;
}

}  // extern "C"
