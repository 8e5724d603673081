// The typed accessors of the C interface: get, set and add by 1, 2, 3 or n
// indexes for each element type, checking the element type, then the number
// of dimensions, then the position.
#include "lib/core/tensor_internal.h"

using namespace qv_tensor;

namespace {

// Generates the typed element accessors, one family for each of six element types. Each generated
// function hands an array of indexes to get_at, set_at or add_at, which go through checked and
// carry on only if it returns an address. A refused get or add returns Zero<T>::value(), a
// value-initialised T, and a refused set does nothing more. That zero looks the same as a stored
// zero, so a caller that must tell them apart has to look at the error reported through the
// machine.
template <typename T>
struct Zero {
  static T value() { return T{}; }
};

// The element at `pos` of an n-dimensional tensor of `type`, or null after
// reporting why not.
uint8_t *checked(qv_core_tensor_t *t, uint8_t type, int32_t n, const int64_t *pos, qv_machine_t *m) {
  // The tag must match exactly and nothing is converted. The callers copy sizeof(T) bytes, so an
  // f64 read from an f32 tensor would take 8 bytes where the element has 4.
  if (t->descriptor.type != type) {
    fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
    return nullptr;
  }
  // Comparing n with nb_dim makes sure that pos is meant to hold one index for each dimension
  // before it is used.
  if (t->descriptor.nb_dim != n) {
    fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
    return nullptr;
  }
  // The position is left to qv_core_tensor__get, whose null result is passed on as the refusal.
  return static_cast<uint8_t *>(qv_core_tensor__get(t, pos, m));
}

template <typename T>
T get_at(qv_core_tensor_t *t, uint8_t type, int32_t n, const int64_t *pos, qv_machine_t *m) {
  uint8_t *at = checked(t, type, n, pos, m);
  if (at == nullptr) return Zero<T>::value();
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}

// The address from checked serves only as a yes or no; the store goes through qv_core_tensor__set,
// which is given the position again.
template <typename T>
void set_at(qv_core_tensor_t *t, uint8_t type, int32_t n, const int64_t *pos, T value, qv_machine_t *m) {
  if (checked(t, type, n, pos, m) == nullptr) return;
  // value is handed over by address with no type beside it, so the earlier tag check is what makes
  // its size and the element's agree.
  qv_core_tensor__set(t, pos, &value, m);
}

// The result is read back from the address that qv_core_tensor__add returns, not worked out here.
template <typename T>
T add_at(qv_core_tensor_t *t, uint8_t type, int32_t n, const int64_t *pos, T value, qv_machine_t *m) {
  if (checked(t, type, n, pos, m) == nullptr) return Zero<T>::value();
  uint8_t *at = static_cast<uint8_t *>(qv_core_tensor__add(t, pos, &value, m));
  // The result of the add is tested as well, since the copy below would otherwise read through a
  // null pointer.
  if (at == nullptr) return Zero<T>::value();
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

// S is the name suffix, T the C++ type and TYPE the tag compared in checked; T and TYPE must
// describe the same element, as the copies use sizeof(T). For S = f32, the second function becomes
// qv_core_tensor__get_2d_f32, which packs {i, j} and calls get_at<float> with n = 2. The nd forms
// pass n and pos through, so the caller's array must hold n indexes. A line comment inside the
// body would swallow the lines after it, because the backslashes join them first.
#define QV_TENSOR_TYPED_DEFINE(S, T, TYPE)                                                                      \
  T qv_core_tensor__get_1d_##S(qv_core_tensor_t *t, int64_t i, qv_machine_t *m) {                                \
    const int64_t pos[1] = {i};                                                                                  \
    return get_at<T>(t, TYPE, 1, pos, m);                                                                        \
  }                                                                                                              \
  T qv_core_tensor__get_2d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, qv_machine_t *m) {                     \
    const int64_t pos[2] = {i, j};                                                                               \
    return get_at<T>(t, TYPE, 2, pos, m);                                                                        \
  }                                                                                                              \
  T qv_core_tensor__get_3d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, int64_t k, qv_machine_t *m) {          \
    const int64_t pos[3] = {i, j, k};                                                                            \
    return get_at<T>(t, TYPE, 3, pos, m);                                                                        \
  }                                                                                                              \
  T qv_core_tensor__get_nd_##S(qv_core_tensor_t *t, int32_t n, const int64_t *pos, qv_machine_t *m) {            \
    return get_at<T>(t, TYPE, n, pos, m);                                                                        \
  }                                                                                                              \
  void qv_core_tensor__set_1d_##S(qv_core_tensor_t *t, int64_t i, T value, qv_machine_t *m) {                    \
    const int64_t pos[1] = {i};                                                                                  \
    set_at<T>(t, TYPE, 1, pos, value, m);                                                                        \
  }                                                                                                              \
  void qv_core_tensor__set_2d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, T value, qv_machine_t *m) {         \
    const int64_t pos[2] = {i, j};                                                                               \
    set_at<T>(t, TYPE, 2, pos, value, m);                                                                        \
  }                                                                                                              \
  void qv_core_tensor__set_3d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, int64_t k, T value,                 \
                                  qv_machine_t *m) {                                                             \
    const int64_t pos[3] = {i, j, k};                                                                            \
    set_at<T>(t, TYPE, 3, pos, value, m);                                                                        \
  }                                                                                                              \
  void qv_core_tensor__set_nd_##S(qv_core_tensor_t *t, int32_t n, const int64_t *pos, T value, qv_machine_t *m) { \
    set_at<T>(t, TYPE, n, pos, value, m);                                                                        \
  }                                                                                                              \
  T qv_core_tensor__add_1d_##S(qv_core_tensor_t *t, int64_t i, T value, qv_machine_t *m) {                       \
    const int64_t pos[1] = {i};                                                                                  \
    return add_at<T>(t, TYPE, 1, pos, value, m);                                                                 \
  }                                                                                                              \
  T qv_core_tensor__add_2d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, T value, qv_machine_t *m) {            \
    const int64_t pos[2] = {i, j};                                                                               \
    return add_at<T>(t, TYPE, 2, pos, value, m);                                                                 \
  }                                                                                                              \
  T qv_core_tensor__add_3d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, int64_t k, T value, qv_machine_t *m) { \
    const int64_t pos[3] = {i, j, k};                                                                            \
    return add_at<T>(t, TYPE, 3, pos, value, m);                                                                 \
  }                                                                                                              \
  T qv_core_tensor__add_nd_##S(qv_core_tensor_t *t, int32_t n, const int64_t *pos, T value, qv_machine_t *m) {   \
    return add_at<T>(t, TYPE, n, pos, value, m);                                                                 \
  }

extern "C" {

// Each line expands to 12 functions: get, set and add, each by 1, 2, 3 or n indexes. Functions
// with C linkage cannot be overloaded, so the suffix keeps the element types apart. The templates
// stay outside this block because a template cannot have C linkage.
QV_TENSOR_TYPED_DEFINE(i64, int64_t, QV_TENSOR_I64)
QV_TENSOR_TYPED_DEFINE(i32, int32_t, QV_TENSOR_I32)
QV_TENSOR_TYPED_DEFINE(f32, float, QV_TENSOR_F32)
QV_TENSOR_TYPED_DEFINE(f64, double, QV_TENSOR_F64)
QV_TENSOR_TYPED_DEFINE(c64, qv_c64_t, QV_TENSOR_C64)
QV_TENSOR_TYPED_DEFINE(c128, qv_c128_t, QV_TENSOR_C128)

}  // extern "C"
