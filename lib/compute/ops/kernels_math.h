// The kernels of the mathematical functions, clip, fill, filter, the
// reductions and the cast, as the table file puts them into `ops`.
#ifndef QV_LIB_COMPUTE_OPS_KERNELS_MATH_H
#define QV_LIB_COMPUTE_OPS_KERNELS_MATH_H

#include "lib/compute/ops/ops_internal.h"

extern "C" {

// Builds a declaration from a function typedef, so the parameter list is kept in one place.
// Because of the C linkage around it, a definition of the same name with other parameters fails to
// compile where this header is included.
#define QV_OPS_MATH_FORWARD(op, t) qv_compute_forward_t qv_compute_##op##__forward_##t;
#define QV_OPS_MATH_BACKWARD(op, t) qv_compute_backward_t qv_compute_##op##__backward_##t;
// One use yields four declarations: clip gives qv_compute_clip__forward_f32, its f64 twin and the
// two backward names. No integer backward kernel is declared in this header.
#define QV_OPS_MATH_FLOATS(op)                                                                                    \
  QV_OPS_MATH_FORWARD(op, f32) QV_OPS_MATH_FORWARD(op, f64) QV_OPS_MATH_BACKWARD(op, f32)                        \
  QV_OPS_MATH_BACKWARD(op, f64)

// An op used only with the forward macro, such as ceil, floor, sign, fill or a reduction, has no
// backward declaration. The integer forms of abs, filter and cast come from separate lines beside
// their float set.
QV_OPS_MATH_FLOATS(abs)
QV_OPS_MATH_FORWARD(abs, i32)
QV_OPS_MATH_FORWARD(abs, i64)
QV_OPS_MATH_FLOATS(acos)
QV_OPS_MATH_FLOATS(acosh)
QV_OPS_MATH_FLOATS(asin)
QV_OPS_MATH_FLOATS(asinh)
QV_OPS_MATH_FLOATS(atan)
QV_OPS_MATH_FLOATS(atanh)
QV_OPS_MATH_FORWARD(ceil, f32)
QV_OPS_MATH_FORWARD(ceil, f64)
QV_OPS_MATH_FLOATS(cos)
QV_OPS_MATH_FLOATS(cosh)
QV_OPS_MATH_FORWARD(floor, f32)
QV_OPS_MATH_FORWARD(floor, f64)
QV_OPS_MATH_FLOATS(log)
QV_OPS_MATH_FLOATS(neg)
QV_OPS_MATH_FLOATS(pow)
QV_OPS_MATH_FLOATS(raise_to_power)
QV_OPS_MATH_FORWARD(sign, f32)
QV_OPS_MATH_FORWARD(sign, f64)
QV_OPS_MATH_FLOATS(sin)
QV_OPS_MATH_FLOATS(sinh)
QV_OPS_MATH_FLOATS(sqrt)
QV_OPS_MATH_FLOATS(tan)

QV_OPS_MATH_FLOATS(clip)
QV_OPS_MATH_FORWARD(fill, i32)
QV_OPS_MATH_FORWARD(fill, i64)
QV_OPS_MATH_FORWARD(fill, f32)
QV_OPS_MATH_FORWARD(fill, f64)
QV_OPS_MATH_FORWARD(filter, i32)
QV_OPS_MATH_FORWARD(filter, i64)
QV_OPS_MATH_FLOATS(filter)

QV_OPS_MATH_FORWARD(cast, i32)
QV_OPS_MATH_FORWARD(cast, i64)
QV_OPS_MATH_FLOATS(cast)

#define QV_OPS_MATH_REDUCTION(op) QV_OPS_MATH_FORWARD(op, f32) QV_OPS_MATH_FORWARD(op, f64)
QV_OPS_MATH_REDUCTION(avg)
QV_OPS_MATH_REDUCTION(arg_max)
QV_OPS_MATH_REDUCTION(arg_min)
QV_OPS_MATH_REDUCTION(euclidean)
QV_OPS_MATH_REDUCTION(sum)
QV_OPS_MATH_REDUCTION(sum_if)
QV_OPS_MATH_REDUCTION(sum_square)
#undef QV_OPS_MATH_REDUCTION

#undef QV_OPS_MATH_FLOATS
#undef QV_OPS_MATH_BACKWARD
#undef QV_OPS_MATH_FORWARD
}

#endif
