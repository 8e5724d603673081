// Elements by position (get, set, add), values stored into and read from
// elements, positions and shapes given as Arrays, and the element-wise
// difference of two tensors.
#include <cmath>
#include <complex>

#include "lib/core/tensor_internal.h"
#include "qv/array.h"

using namespace qv_tensor;

namespace qv_tensor {

// Converts an int or float to the element's type and writes it at that place. False means nothing
// was written. For complex types only the real part is set and the imaginary part keeps its value.
bool store_value(uint8_t type, uint8_t *at, uint32_t tag, uint64_t payload) {
  if (tag != QV_INT && tag != QV_FLOAT) return false;
  bool is_int = tag == QV_INT;
  int64_t i = (int64_t)payload;
  double f = qv_native__f64_of(payload);
  switch (type) {
    case QV_TENSOR_I32: {
      // An int keeps its low 32 bits, so 4294967297 is stored as 1; a float goes through to_i32
      // instead.
      int32_t v = is_int ? (int32_t)(uint32_t)(uint64_t)i : to_i32(f);
      memcpy(at, &v, 4);
      return true;
    }
    case QV_TENSOR_I64: {
      int64_t v = is_int ? i : to_i64(f);
      memcpy(at, &v, 8);
      return true;
    }
    case QV_TENSOR_F32:
    case QV_TENSOR_C64: {
      // Ints beyond 24 bits may be rounded: 16777217 is stored as 16777216.
      float v = is_int ? (float)i : (float)f;
      memcpy(at, &v, 4);
      return true;
    }
    case QV_TENSOR_F64:
    case QV_TENSOR_C128: {
      double v = is_int ? (double)i : f;
      memcpy(at, &v, 8);
      return true;
    }
    default:
      return false;
  }
}

// The counterpart of store_value: each element comes back as a 64-bit int or a double. Complex
// elements give their real part only.
void load_value(uint8_t type, const uint8_t *at, uint64_t *payload, qv_type_t *tag) {
  switch (type) {
    case QV_TENSOR_I32: {
      int32_t v;
      memcpy(&v, at, 4);
      *payload = (uint64_t)(int64_t)v;
      *tag = QV_INT;
      return;
    }
    case QV_TENSOR_I64: {
      int64_t v;
      memcpy(&v, at, 8);
      *payload = (uint64_t)v;
      *tag = QV_INT;
      return;
    }
    case QV_TENSOR_F32:
    case QV_TENSOR_C64: {
      float v;
      memcpy(&v, at, 4);
      *payload = qv_native__bits_of((double)v);
      *tag = QV_FLOAT;
      return;
    }
    // Takes in F64 and C128, and reads 8 bytes for any type not named above.
    default: {
      double v;
      memcpy(&v, at, 8);
      *payload = qv_native__bits_of(v);
      *tag = QV_FLOAT;
      return;
    }
  }
}

}  // namespace qv_tensor

namespace {

// The element at pos after the position check; null when the position is
// refused (reported) or an error is pending.
uint8_t *element_at(qv_core_tensor_t *t, const int64_t *pos, qv_machine_t *m) {
  int64_t off = offset_of(t, pos);
  if (off < 0) {
    fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_OUT_OF_BOUND);
    return nullptr;
  }
  // No new error is set here, so callers must treat null as a refusal without expecting a position
  // error.
  if (m->error_code != 0 || t->data == nullptr) return nullptr;
  // The shape allowed the position; this also requires the element's end to lie within the bytes
  // held. With 4-byte elements, offset 9 needs 40 bytes.
  if ((uint64_t)(off + 1) * elem_bytes(t) > (uint64_t)(int64_t)t->descriptor.bytes) {
    fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_OUT_OF_BOUND);
    return nullptr;
  }
  return static_cast<uint8_t *>(t->data) + off * elem_bytes(t);
}

template <typename T>
void add_as(uint8_t *at, const void *value) {
  T a, b;
  memcpy(&a, at, sizeof a);
  memcpy(&b, value, sizeof b);
  a = (T)(a + b);
  memcpy(at, &a, sizeof a);
}

// Adds in the unsigned type because signed overflow is undefined: 2147483647 plus 1 becomes
// -2147483648 for int32_t.
template <typename T>
void add_wrapping(uint8_t *at, const void *value) {
  T a, b;
  memcpy(&a, at, sizeof a);
  memcpy(&b, value, sizeof b);
  using U = std::make_unsigned_t<T>;
  a = (T)((U)a + (U)b);
  memcpy(at, &a, sizeof a);
}

// The largest |a_i - b_i| over n elements of one type.
template <typename T>
double max_diff_real(const void *a, const void *b, int64_t n) {
  const T *x = static_cast<const T *>(a);
  const T *y = static_cast<const T *>(b);
  double d = 0;
  for (int64_t i = 0; i < n; i++) {
    double e = std::fabs((double)x[i] - (double)y[i]);
    // A NaN is taken over and then stays, as no comparison with it is true: differences of 1, NaN
    // and 5 give NaN.
    if (e > d || std::isnan(e)) d = e;
  }
  return d;
}

template <typename T>
double max_diff_int(const void *a, const void *b, int64_t n) {
  using U = std::make_unsigned_t<T>;
  const T *x = static_cast<const T *>(a);
  const T *y = static_cast<const T *>(b);
  double d = 0;
  for (int64_t i = 0; i < n; i++) {
    T e = (T)((U)x[i] - (U)y[i]);
    // The magnitude is taken as a double because the lowest value of T has no positive counterpart
    // in T.
    double ad = std::fabs((double)e);
    if (ad > d) d = ad;
  }
  return d;
}

template <typename T>
double max_diff_complex(const void *a, const void *b, int64_t n) {
  const T *x = static_cast<const T *>(a);
  const T *y = static_cast<const T *>(b);
  double d = 0;
  for (int64_t i = 0; i < n; i++) {
    // Real and imaginary parts alternate, so element i sits at 2i and 2i+1. Parts that differ by 3
    // and 4 count as a distance of 5.
    T re = x[2 * i] - y[2 * i], im = x[2 * i + 1] - y[2 * i + 1];
    double e = std::hypot((double)re, (double)im);
    if (e > d || std::isnan(e)) d = e;
  }
  return d;
}

}  // namespace

extern "C" {

// A refused position returns 0, which is also the offset of the first element; only the error on
// the machine tells them apart.
int64_t qv_core_tensor__pos_to_offset(const qv_core_tensor_t *t, const int64_t *pos, qv_machine_t *m) {
  int64_t off = offset_of(t, pos);
  if (off < 0) {
    fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_OUT_OF_BOUND);
    return 0;
  }
  return off;
}

// Points into the tensor's own data. Nothing is marked dirty here, unlike in set and add.
void *qv_core_tensor__get(qv_core_tensor_t *t, const int64_t *pos, qv_machine_t *m) { return element_at(t, pos, m); }

// value must point to a whole element of the tensor's own type, both parts for complex ones: the
// bytes are copied without conversion.
void qv_core_tensor__set(qv_core_tensor_t *t, const int64_t *pos, const void *value, qv_machine_t *m) {
  uint8_t *at = element_at(t, pos, m);
  if (at == nullptr) return;
  memcpy(at, value, elem_bytes(t));
  mark_dirty(t);
}

// Returns the place of the updated element, or null if the position was refused. value is read in
// the element's type, as in set.
void *qv_core_tensor__add(qv_core_tensor_t *t, const int64_t *pos, const void *value, qv_machine_t *m) {
  uint8_t *at = element_at(t, pos, m);
  if (at == nullptr) return nullptr;
  switch (t->descriptor.type) {
    case QV_TENSOR_I32:
      add_wrapping<int32_t>(at, value);
      break;
    case QV_TENSOR_I64:
      add_wrapping<int64_t>(at, value);
      break;
    case QV_TENSOR_F32:
      add_as<float>(at, value);
      break;
    case QV_TENSOR_F64:
      add_as<double>(at, value);
      break;
    case QV_TENSOR_C64:
      add_as<float>(at, value);
      add_as<float>(at + 4, static_cast<const uint8_t *>(value) + 4);
      break;
    case QV_TENSOR_C128:
      add_as<double>(at, value);
      add_as<double>(at + 8, static_cast<const uint8_t *>(value) + 8);
      break;
  }
  mark_dirty(t);
  return at;
}

// Tests a position given as an Array and sets no error itself; offset may be null and is written
// only on success.
bool qv_core_tensor__check_pos(const qv_core_tensor_t *t, const qv_object_t *pos, uint32_t *offset) {
  if (pos == nullptr || pos->type != qv_core_Array) return false;
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(pos);
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  if (d.nb_dim < 1 || a->size != (uint32_t)d.nb_dim) return false;
  int64_t off = 0;
  for (int k = 0; k < d.nb_dim; k++) {
    if (a->cells[k].tag != QV_INT) return false;
    int64_t p = (int64_t)a->cells[k].payload;
    if (p < 0 || p >= d.shape[k]) return false;
    // The last dimension varies fastest. In shape [3, 4], position [2, 1] goes from 2 to 2 * 4 + 1
    // = 9.
    off = off * d.shape[k] + p;
  }
  if (offset != nullptr) *offset = (uint32_t)off;
  return true;
}

// Checks neither the offset nor that data is present. The caller must have done both, for instance
// with qv_core_tensor__check_pos.
bool qv_core_tensor__unsafe_set(qv_core_tensor_t *t, uint32_t offset, int32_t tag, int64_t payload,
                                qv_machine_t *m) {
  uint8_t *at = static_cast<uint8_t *>(t->data) + (uint64_t)offset * elem_bytes(t);
  if (tag != QV_INT && tag != QV_FLOAT) {
    fail(m, QV_ERROR_WRONG_PARAM_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
    return false;
  }
  store_value(t->descriptor.type, at, (uint32_t)tag, (uint64_t)payload);
  mark_dirty(t);
  return true;
}

// The result is the largest difference between paired elements; -1 means the tensors could not be
// compared.
double qv_core_tensor__diff(const qv_core_tensor_t *a, const qv_core_tensor_t *b, qv_machine_t *m) {
  if (a->descriptor.type != b->descriptor.type) {
    fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
    return -1;
  }
  if (!qv_core_tensor_descriptor__check_dim(&a->descriptor, &b->descriptor, m)) return -1;
  int64_t n = a->descriptor.size;
  // Two empty tensors are equal even without data. Otherwise missing data gives -1, with no error
  // set at this point.
  if (a->data == nullptr || b->data == nullptr) return n == 0 ? 0 : -1;
  switch (a->descriptor.type) {
    case QV_TENSOR_I32:
      return max_diff_int<int32_t>(a->data, b->data, n);
    case QV_TENSOR_I64:
      return max_diff_int<int64_t>(a->data, b->data, n);
    case QV_TENSOR_F32:
      return max_diff_real<float>(a->data, b->data, n);
    case QV_TENSOR_F64:
      return max_diff_real<double>(a->data, b->data, n);
    case QV_TENSOR_C64:
      return max_diff_complex<float>(a->data, b->data, n);
    case QV_TENSOR_C128:
      return max_diff_complex<double>(a->data, b->data, n);
    default:
      return -1;
  }
}

// Works out the number of elements of a shape. An Array without dimensions passes with a count of
// 1, and size is written only on success.
bool qv_core_tensor__check_shape(const qv_object_t *shape, int32_t *size, bool allow_zero) {
  if (shape == nullptr || shape->type != qv_core_Array) return false;
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(shape);
  if (a->size > QV_TENSOR_MAX_DIM) return false;
  int64_t count = 1;
  bool zero = false;
  for (uint32_t k = 0; k < a->size; k++) {
    if (a->cells[k].tag != QV_INT) return false;
    int64_t d = (int64_t)a->cells[k].payload;
    // A dimension is kept in 32 bits: a larger one beside a 0 would be
    // kept as another number.
    if (d < 0 || d > INT32_MAX) return false;
    if (d == 0) {
      // With allow_zero the 0 is left out of the product, so [0, 3] counts 3; without it the count
      // becomes 0. Skipping it also keeps count at 1 or more for the division below.
      if (!allow_zero) zero = true;
      continue;
    }
    // Saturates at the limit, which is refused below unless a 0 follows.
    count = d > QV_TENSOR_MAX_SIZE / count ? QV_TENSOR_MAX_SIZE : count * d;
  }
  // A single dimension of 0 is an empty tensor in both modes.
  if (a->size == 1 && a->cells[0].payload == 0) zero = true;
  // Comes after the loop so that a 0 also clears a product that reached the limit.
  if (zero) count = 0;
  if (count >= QV_TENSOR_MAX_SIZE) return false;
  if (size != nullptr) *size = (int32_t)count;
  return true;
}

}  // extern "C"
