// Element-type conversions: the cast operation and the conversion routines
// that native libraries call. Floats become integers by truncation toward
// zero, NaN and values out of range giving the type's most negative value;
// conversions to floats round to nearest; i64 to i32 keeps the low 32 bits.
// Backward conversions add the converted gradient into the input gradient.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "lib/compute/ops/kernels_math.h"
#include "lib/core/tensor_internal.h"
#include "qv/machine.h"

using qv_ops::refuse;

using qv_ops::plus;

namespace {

// Converts arrays between i32, i64, f32 and f64, with one function, convert, deciding how a single
// element changes type. The loops cast and cast_back are typed on both sides; cast_to and
// cast_back_from choose the second type at run time from a type code and then enter those loops.
// The exported routines are fixed pairs or take such a code, while the kernels read it from the
// output's descriptor. The propagate rule must therefore have set the output type from cell 0
// before a kernel runs.
template <typename To, typename From>
inline To convert(From v) {
  if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    // Both helpers take a double. Widening a float to double is exact, so f32 and f64 sources
    // follow the same rules: -2.7 gives -2, while 3e9 or NaN as i32 gives -2147483648.
    if constexpr (sizeof(To) == 4)
      return qv_tensor::to_i32((double)v);
    else
      return qv_tensor::to_i64((double)v);
  } else if constexpr (std::is_integral_v<To> && std::is_integral_v<From>) {
    using U = std::make_unsigned_t<To>;
    // Conversion to an unsigned type is defined modulo a power of two, which yields the wrap when
    // narrowing: 4294967301 becomes 5 as i32. Widening keeps the sign, since -1 turns into the
    // largest uint64_t and then back into -1.
    return (To)(U)v;
  } else {
    // Handles targets of floating type. An integer with more digits than the target can hold is
    // rounded: 16777217 becomes 16777216 as f32.
    return (To)v;
  }
}

template <typename From, typename To>
void cast(int32_t count, const From *src, To *dst) {
  // A count of zero or less converts nothing, so the routines need no test of their own.
  for (int32_t i = 0; i < count; i++) dst[i] = convert<To>(src[i]);
}
// dst is of the input's type A, src (the output gradient) of type B.
template <typename A, typename B>
void cast_back(int32_t count, const B *src, A *dst) {
  // The gradient is converted to the destination's type first and then added there, so the
  // addition happens in the precision of A. With an f32 gradient of 2.9 and an i32 destination
  // holding 1, the result is 3, because 2.9 is cut to 2 before the sum.
  for (int32_t i = 0; i < count; i++) dst[i] = plus(dst[i], convert<A>(src[i]));
}

// Converts count elements of the typed array src into dst of type `to`.
template <typename From>
void cast_to(int32_t count, const From *src, void *dst, uint8_t to) {
  // The type code selects the static type of dst, so it must describe the array really passed in.
  // A code outside these four writes nothing and reports nothing.
  switch (to) {
    case QV_TENSOR_I32: cast(count, src, static_cast<int32_t *>(dst)); break;
    case QV_TENSOR_I64: cast(count, src, static_cast<int64_t *>(dst)); break;
    case QV_TENSOR_F32: cast(count, src, static_cast<float *>(dst)); break;
    case QV_TENSOR_F64: cast(count, src, static_cast<double *>(dst)); break;
    default: break;
  }
}
// The mirror of cast_to: here the code describes the source and the destination is typed.
template <typename A>
void cast_back_from(int32_t count, uint8_t from, const void *src, A *dst) {
  switch (from) {
    case QV_TENSOR_I32: cast_back(count, static_cast<const int32_t *>(src), dst); break;
    case QV_TENSOR_I64: cast_back(count, static_cast<const int64_t *>(src), dst); break;
    case QV_TENSOR_F32: cast_back(count, static_cast<const float *>(src), dst); break;
    case QV_TENSOR_F64: cast_back(count, static_cast<const double *>(src), dst); break;
    default: break;
  }
}

// A cast to the input's own type copies the values and passes the gradient
// back unchanged.
template <typename T>
void cast_forward_kernel(void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs,
                         qv_compute_var_t *const *output_descs) {
  // The count comes from the input and the target type from the output, so the output array must
  // hold at least as many elements as the input. The propagate rule sees to this by giving the
  // output the input's shape.
  const int32_t n = input_descs[0]->desc.size;
  if (n <= 0) return;
  cast_to<T>(n, static_cast<const T *>(inputs[0]), outputs[0], output_descs[0]->desc.type);
}
template <typename T>
void cast_backward_kernel(void *const *input_grads, qv_compute_var_t *const *input_descs, void *const *output_grads,
                          qv_compute_var_t *const *output_descs) {
  T *dx = static_cast<T *>(input_grads[0]);
  const int32_t n = input_descs[0]->desc.size;
  const uint8_t to = output_descs[0]->desc.type;
  // Nothing is added when the input wants no gradient, when it is empty, or when the output is
  // i64. An i32 output does pass its gradient back, read as int32_t values.
  if (dx == nullptr || n <= 0 || to == QV_TENSOR_I64) return;
  cast_back_from<T>(n, to, output_grads[0], dx);
}

}  // namespace

extern "C" {

// ---- routines: qv_ops_cast__ and their second names ----

#define QV_OPS_CAST(a, A, b, B)                                                                                   \
  void qv_ops_cast__##a##_to_##b(int32_t count, const A *source, B *destination) {                               \
    cast(count, source, destination);                                                                             \
  }
// The backward names keep the forward direction, so data flows against the name:
// qv_ops_cast_back__f64_to_f32 reads float gradients and adds them into a double array. Pairs that
// involve i64 use QV_OPS_CAST alone and get neither a backward routine nor a second name.
#define QV_OPS_CAST_BOTH(a, A, b, B)                                                                              \
  QV_OPS_CAST(a, A, b, B)                                                                                         \
  void qv_compute_ops__##a##_to_##b(int32_t count, const A *source, B *destination) {                            \
    cast(count, source, destination);                                                                             \
  }                                                                                                              \
  void qv_ops_cast_back__##a##_to_##b(int32_t count, const B *source, A *destination) {                          \
    cast_back(count, source, destination);                                                                        \
  }                                                                                                              \
  void qv_compute_ops_back__##a##_to_##b(int32_t count, const B *source, A *destination) {                       \
    cast_back(count, source, destination);                                                                        \
  }
QV_OPS_CAST_BOTH(f64, double, f32, float)
QV_OPS_CAST_BOTH(f32, float, f64, double)
QV_OPS_CAST_BOTH(i32, int32_t, f32, float)
QV_OPS_CAST_BOTH(f32, float, i32, int32_t)
QV_OPS_CAST_BOTH(i32, int32_t, f64, double)
QV_OPS_CAST_BOTH(f64, double, i32, int32_t)
QV_OPS_CAST(f32, float, i64, int64_t)
QV_OPS_CAST(f64, double, i64, int64_t)
QV_OPS_CAST(i32, int32_t, i64, int64_t)
QV_OPS_CAST(i64, int64_t, i32, int32_t)
QV_OPS_CAST(i64, int64_t, f64, double)
QV_OPS_CAST(i64, int64_t, f32, float)
#undef QV_OPS_CAST_BOTH
#undef QV_OPS_CAST

void qv_compute_ops__f64_to(int32_t count, const double *source, void *destination, uint8_t type) {
  // Only these two targets are accepted. For another code, including i64 and the source's own
  // type, the destination stays unchanged and no error is raised.
  if (type == QV_TENSOR_I32 || type == QV_TENSOR_F32) cast_to(count, source, destination, type);
}
void qv_compute_ops__f32_to(int32_t count, const float *source, void *destination, uint8_t type) {
  if (type == QV_TENSOR_I32 || type == QV_TENSOR_F64) cast_to(count, source, destination, type);
}
void qv_compute_ops_back__f32_to(int32_t count, uint8_t type, const void *source, float *destination) {
  // Here type names the element type of source, the gradient of the converted array, and not that
  // of destination.
  if (type == QV_TENSOR_I32 || type == QV_TENSOR_F64) cast_back_from(count, type, source, destination);
}
void qv_compute_ops_back__f64_to(int32_t count, uint8_t type, const void *source, double *destination) {
  if (type == QV_TENSOR_I32 || type == QV_TENSOR_F32) cast_back_from(count, type, source, destination);
}
void qv_ops_cast_back__f32_to(int32_t count, uint8_t type, const void *source, float *destination) {
  qv_compute_ops_back__f32_to(count, type, source, destination);
}
void qv_ops_cast_back__f64_to(int32_t count, uint8_t type, const void *source, double *destination) {
  qv_compute_ops_back__f64_to(count, type, source, destination);
}

// ---- kernels: the target type is the output's ----

#define QV_OPS_CAST_FORWARD(t, T)                                                                                 \
  void qv_compute_cast__forward_##t(QV_OPS_FORWARD_ARGS) {                                                       \
    cast_forward_kernel<T>(inputs, input_descs, outputs, output_descs);                                           \
  }
// Forward kernels exist for the four input types, backward kernels only for f32 and f64 inputs.
QV_OPS_CAST_FORWARD(i32, int32_t)
QV_OPS_CAST_FORWARD(i64, int64_t)
QV_OPS_CAST_FORWARD(f32, float)
QV_OPS_CAST_FORWARD(f64, double)
#undef QV_OPS_CAST_FORWARD

void qv_compute_cast__backward_f32(QV_OPS_BACKWARD_ARGS) {
  cast_backward_kernel<float>(input_grads, input_descs, output_grads, output_descs);
}
void qv_compute_cast__backward_f64(QV_OPS_BACKWARD_ARGS) {
  cast_backward_kernel<double>(input_grads, input_descs, output_grads, output_descs);
}

// The output takes the input's shape and the target type of cell 0.
bool qv_compute_cast_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                               qv_compute_var_t *const *output_descs, const uint64_t *consts, qv_machine_t *machine,
                               const qv_compute_op_def_t *def) {
  const qv_core_tensor_descriptor_t &x = input_descs[0]->desc;
  qv_compute_var_t *o = output_descs[0];
  // Only the low 8 bits of the cell count: a cell of 0x102 selects type code 2.
  const uint8_t target = (uint8_t)(consts[0] & 0xffu);
  if (o->value_offset == -1) {
    // The whole descriptor is copied first and its type replaced afterwards; in the other order
    // the copy would overwrite the target type.
    o->desc = x;
    o->desc.type = target;
    o->desc.batchDim = x.batchDim;
    return true;
  }
  const qv_core_tensor_descriptor_t &y = o->desc;
  if (!qv_ops::output_matches(machine, x, y)) return false;
  // The type of an existing output is compared with the target in the cell, not with the input's
  // type, because the kernel will later choose its conversion from this descriptor.
  if (y.type != target) return refuse(machine, QV_ERROR_WRONG_STATE, "type error");
  o->desc.batchDim = x.batchDim;
  return true;
}

}  // extern "C"
