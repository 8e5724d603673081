// Binary element-wise arithmetic (add, sub, mul, div), the scale by a
// constant and the bias added to every row: array routines, kernels and
// the bias's shape rule. Operands have the same shape (the shape rules see
// to it), so nothing broadcasts but the bias. Integer sums wrap around.
#include <cmath>
#include <type_traits>

#include "lib/compute/ops/ops_internal.h"
#include "lib/compute/ops/vector.h"
#include "qv/machine.h"

using qv_ops::cell_f64;
using qv_ops::elements;
using qv_ops::in;
using qv_ops::out;
using qv_ops::refuse;

using qv_ops::plus;

namespace {

// Computes each operation forward and, in a matching backward loop, adds the chain-rule terms to
// the input gradients. The templates hold the arithmetic; thin wrappers hand the floating-point
// loops and the add loops to qv_ops::run, while integer division runs its own loop directly. The
// macros in the extern "C" part create the named routines and kernels on top of the same wrappers,
// so a change to one loop reaches both. Backward code accumulates and never clears, so the
// gradient arrays must hold zeros or earlier contributions beforehand. Kernels take their counts
// from the first input's descriptor, which the shape rules have to settle first.
template <typename T>
QV_OPS_LOOP void add_loop(int32_t n, const T *a, const T *b, T *o) {
  for (int32_t i = 0; i < n; i++) o[i] = plus(a[i], b[i]);
}
template <typename T>
void add(int32_t n, const T *a, const T *b, T *o) {
  // The loop is a template argument of run and the remaining arguments are passed on to it, so
  // their order here has to match the parameter list of the loop. The other wrappers below work
  // the same way.
  qv_ops::run<add_loop<T>>(n, a, b, o);
}
// Uses the plain operator rather than plus, since the code below instantiates it for float and
// double alone. An integer instantiation would bring signed overflow, which is undefined in C++.
template <typename T>
QV_OPS_LOOP void sub_loop(int32_t n, const T *a, const T *b, T *o) {
  for (int32_t i = 0; i < n; i++) o[i] = a[i] - b[i];
}
template <typename T>
void sub(int32_t n, const T *a, const T *b, T *o) {
  qv_ops::run<sub_loop<T>>(n, a, b, o);
}
// Instantiated for float and double only, like sub_loop, so the product needs no wrapping form.
template <typename T>
QV_OPS_LOOP void mul_loop(int32_t n, const T *a, const T *b, T *o) {
  for (int32_t i = 0; i < n; i++) o[i] = a[i] * b[i];
}
template <typename T>
void mul(int32_t n, const T *a, const T *b, T *o) {
  qv_ops::run<mul_loop<T>>(n, a, b, o);
}

// The derivative of a sum is 1 for both operands, so g is added unchanged to each gradient that is
// present. A null ga or gb means that operand needs no gradient. If both point to the same array,
// as for x + x, the two passes add up and the array gains 2 * g.
template <typename T>
QV_OPS_LOOP void add_back_loop(int32_t n, T *ga, T *gb, const T *g) {
  if (ga != nullptr)
    for (int32_t i = 0; i < n; i++) ga[i] = plus(ga[i], g[i]);
  if (gb != nullptr)
    for (int32_t i = 0; i < n; i++) gb[i] = plus(gb[i], g[i]);
}
template <typename T>
void add_back(int32_t n, T *ga, T *gb, const T *g) {
  qv_ops::run<add_back_loop<T>>(n, ga, gb, g);
}
// The second operand has derivative -1, so its gradient loses g: with g = 3, ga gains 3 and gb
// drops by 3. Either pointer may be null and is then skipped.
template <typename T>
QV_OPS_LOOP void sub_back_loop(int32_t n, T *ga, T *gb, const T *g) {
  if (ga != nullptr)
    for (int32_t i = 0; i < n; i++) ga[i] += g[i];
  if (gb != nullptr)
    for (int32_t i = 0; i < n; i++) gb[i] -= g[i];
}
template <typename T>
void sub_back(int32_t n, T *ga, T *gb, const T *g) {
  qv_ops::run<sub_back_loop<T>>(n, ga, gb, g);
}
// Each operand's gradient grows by g times the other operand: a = 3, b = 4, g = 2 adds 8 to ga and
// 6 to gb. The loops therefore read the input values, which must still be those of the forward
// run. std::fma rounds once per element instead of once for the product and again for the sum, so
// replacing it with separate operations can change the last bits of a result.
template <typename T>
QV_OPS_LOOP void mul_back_loop(int32_t n, const T *a, const T *b, T *ga, T *gb, const T *g) {
  if (ga != nullptr)
    for (int32_t i = 0; i < n; i++) ga[i] = std::fma(b[i], g[i], ga[i]);
  if (gb != nullptr)
    for (int32_t i = 0; i < n; i++) gb[i] = std::fma(a[i], g[i], gb[i]);
}
template <typename T>
void mul_back(int32_t n, const T *a, const T *b, T *ga, T *gb, const T *g) {
  qv_ops::run<mul_back_loop<T>>(n, a, b, ga, gb, g);
}

// A divisor whose magnitude is below 1e-7 becomes +-1e-7 (-0.0 counts as 0
// and becomes +1e-7); NaN stays.
template <typename T>
inline T guarded(T d) {
  // The bound is rounded to T, so the f32 and f64 kernels use slightly different values.
  const T g = T(1e-7);
  // -0.0 >= 0 is true in IEEE arithmetic, which is why negative zero takes this branch and gets
  // the positive bound.
  if (d >= 0 && d < g) return g;
  if (d < 0 && d > -g) return -g;
  // NaN fails both comparisons above and arrives here, so it carries on into the quotient instead
  // of being hidden by the bound.
  return d;
}

// A zero divisor gives a large finite quotient for ordinary dividends rather than an infinity: 2 /
// 0 becomes 2 / 1e-7, about 2e7, and 0 / 0 becomes 0. The backward loop has to use the same guard
// so that gradient and value belong to the same divisor.
template <typename T>
QV_OPS_LOOP void div_loop(int32_t n, const T *a, const T *b, T *o) {
  for (int32_t i = 0; i < n; i++) o[i] = a[i] / guarded(b[i]);
}
template <typename T>
void div(int32_t n, const T *a, const T *b, T *o) {
  qv_ops::run<div_loop<T>>(n, a, b, o);
}

// Integer quotients truncate toward zero; a zero divisor gives the type's
// fixed value, and the one quotient that does not fit (the most negative
// value by -1) wraps around to itself.
template <typename T>
void div_int(int32_t n, const T *a, const T *b, T *o, T by_zero) {
  using U = std::make_unsigned_t<T>;
  // The divisors 0 and -1 are sorted out before the division because both can make it undefined in
  // C++, and on some processors such a division traps. Negating in the unsigned type is well
  // defined: for int32_t, -2147483648 becomes 2147483648 unsigned, 0 minus that is 2147483648
  // again, and the cast back yields -2147483648. Other divisors use the built-in operator, so -7 /
  // 2 gives -3.
  for (int32_t i = 0; i < n; i++) {
    if (b[i] == 0)
      o[i] = by_zero;
    else if (b[i] == -1)
      o[i] = (T)(U)(U(0) - (U)a[i]);
    else
      o[i] = a[i] / b[i];
  }
}

template <typename T>
QV_OPS_LOOP void div_back_loop(int32_t n, const T *a, const T *b, T *ga, T *gb, const T *g) {
  if (ga != nullptr)
    for (int32_t i = 0; i < n; i++) ga[i] += g[i] / guarded(b[i]);
  if (gb != nullptr)
    for (int32_t i = 0; i < n; i++) {
      // The guarded divisor is squared, not b itself. Where the guard replaced b, the gradient is
      // therefore that of a division by the bound, not zero, although the forward value no longer
      // varies with b there.
      T d = guarded(b[i]);
      gb[i] = std::fma(-a[i] / (d * d), g[i], gb[i]);
    }
}
template <typename T>
void div_back(int32_t n, const T *a, const T *b, T *ga, T *gb, const T *g) {
  qv_ops::run<div_back_loop<T>>(n, a, b, ga, gb, g);
}

// alpha has already been converted to T by the caller, so the product is computed in the precision
// of the array.
template <typename T>
QV_OPS_LOOP void scale_loop(int32_t n, const T *x, T *o, T alpha) {
  for (int32_t i = 0; i < n; i++) o[i] = alpha * x[i];
}
template <typename T>
void scale(int32_t n, const T *x, T *o, T alpha) {
  qv_ops::run<scale_loop<T>>(n, x, o, alpha);
}
// Adds alpha * g: alpha = 0.5 and g = 4 raise gx by 2. Unlike the two-operand backward loops this
// one does not test for null, so gx must be a real array when n is positive; the scale kernel
// returns before the call if there is no gradient to fill.
template <typename T>
QV_OPS_LOOP void scale_back_loop(int32_t n, T *gx, const T *g, T alpha) {
  for (int32_t i = 0; i < n; i++) gx[i] = std::fma(alpha, g[i], gx[i]);
}
template <typename T>
void scale_back(int32_t n, T *gx, const T *g, T alpha) {
  qv_ops::run<scale_back_loop<T>>(n, gx, g, alpha);
}

// x is stored row after row without gaps, and the one bias array is added again to each row: x =
// {1, 2, 3, 4} with 2 columns and bias {10, 20} gives {11, 22, 13, 24}.
template <typename T>
QV_OPS_LOOP void add_bias_loop(int32_t rows, int32_t cols, const T *x, const T *bias, T *o) {
  if (rows <= 0 || cols <= 0) return;
  for (int32_t r = 0; r < rows; r++) {
    // The offset is formed in 64 bits because the product of two int32_t values may not fit: row
    // 70000 with 40000 columns starts at 2800000000, beyond the int32_t maximum of 2147483647.
    const T *xr = x + (int64_t)r * cols;
    T *orow = o + (int64_t)r * cols;
    for (int32_t c = 0; c < cols; c++) orow[c] = xr[c] + bias[c];
  }
}
template <typename T>
void add_bias(int32_t rows, int32_t cols, const T *x, const T *bias, T *o) {
  qv_ops::run<add_bias_loop<T>>(rows, cols, x, bias, o);
}
// x receives g element by element, while each bias entry was used once per row and so receives the
// sum of its column. With g = {1, 2, 3, 4} in 2 columns, gbias gains {4, 6}. Either gradient may
// be null.
template <typename T>
QV_OPS_LOOP void add_bias_back_loop(int32_t rows, int32_t cols, T *gx, T *gbias, const T *g) {
  // This test matters for the flat loop over gx: two negative arguments, such as -2 and -3, would
  // multiply to a positive count of 6 and start writing.
  if (rows <= 0 || cols <= 0) return;
  if (gx != nullptr) {
    int64_t n = (int64_t)rows * cols;
    for (int64_t k = 0; k < n; k++) gx[k] += g[k];
  }
  if (gbias != nullptr)
    for (int32_t r = 0; r < rows; r++) {
      const T *gr = g + (int64_t)r * cols;
      for (int32_t c = 0; c < cols; c++) gbias[c] += gr[c];
    }
}
template <typename T>
void add_bias_back(int32_t rows, int32_t cols, T *gx, T *gbias, const T *g) {
  qv_ops::run<add_bias_back_loop<T>>(rows, cols, gx, gbias, g);
}

// Rows and row length of the values of add_bias: the last dimension, and
// the product of the others.
void bias_shape(const qv_compute_var_t *v, int32_t *rows, int32_t *cols) {
  // A shape of {2, 3, 4} gives 6 rows of 4, and a 1-D shape gives a single row because the product
  // over no dimensions stays 1. A zero entry makes rows or columns 0, and the bias loops then
  // return at once.
  const qv_core_tensor_descriptor_t &d = v->desc;
  if (d.nb_dim < 1) {
    *rows = *cols = 0;
    // Without dimensions there is no last entry to read, so both counts become 0 and the kernels
    // do nothing.
    return;
  }
  *cols = d.shape[d.nb_dim - 1];
  int64_t r = 1;
  // The condition is k + 1 < nb_dim, which leaves the last dimension out of the product.
  for (int k = 0; k + 1 < d.nb_dim; k++) r *= d.shape[k];
  *rows = (int32_t)r;
}

// The bias is 1-D with the values' last dimension as its length.
bool bias_fits(const qv_core_tensor_descriptor_t &x, const qv_core_tensor_descriptor_t &bias) {
  // The test of x.nb_dim has to stand before the comparison of lengths, since it keeps the index
  // nb_dim - 1 from going below 0. For x of shape {32, 10}, a bias of shape {10} fits and one of
  // shape {1, 10} does not.
  return bias.nb_dim == 1 && x.nb_dim >= 1 && bias.shape[0] == x.shape[x.nb_dim - 1];
}

}  // namespace

extern "C" {

// ---- array routines ----

#define QV_OPS_ROUTINES(t, T)                                                                                    \
  void qv_compute_ops__add_##t(int32_t n, const T *a, const T *b, T *o) { add(n, a, b, o); }                     \
  void qv_compute_ops__sub_##t(int32_t n, const T *a, const T *b, T *o) { sub(n, a, b, o); }                     \
  void qv_compute_ops__mul_##t(int32_t n, const T *a, const T *b, T *o) { mul(n, a, b, o); }                     \
  void qv_compute_ops__add_bias_##t(int32_t rows, int32_t cols, const T *x, const T *bias, T *o) {               \
    add_bias(rows, cols, x, bias, o);                                                                            \
  }                                                                                                              \
  void qv_compute_ops__scale_##t(int32_t n, const T *x, T *o, T alpha) { scale(n, x, o, alpha); }                \
  void qv_compute_ops_back__add_##t(int32_t n, const T *a, const T *b, const T *o, T *ga, T *gb, const T *g) {   \
    add_back(n, ga, gb, g);                                                                                      \
  }                                                                                                              \
  void qv_compute_ops_back__sub_##t(int32_t n, const T *a, const T *b, const T *o, T *ga, T *gb, const T *g) {   \
    sub_back(n, ga, gb, g);                                                                                      \
  }                                                                                                              \
  void qv_compute_ops_back__mul_##t(int32_t n, const T *a, const T *b, const T *o, T *ga, T *gb, const T *g) {   \
    mul_back(n, a, b, ga, gb, g);                                                                                \
  }                                                                                                              \
  void qv_compute_ops_back__add_bias_##t(int32_t rows, int32_t cols, const T *x, const T *bias, const T *o,      \
                                         T *gx, T *gbias, const T *g) {                                          \
    add_bias_back(rows, cols, gx, gbias, g);                                                                     \
  }                                                                                                              \
  void qv_compute_ops_back__scale_##t(int32_t n, const T *x, const T *o, T *gx, const T *g, T alpha) {           \
    scale_back(n, gx, g, alpha);                                                                                 \
  }
// In the backward routines only mul reads the forward inputs a and b; add, sub, add_bias and scale
// ignore theirs, and none of them reads the forward output o.
QV_OPS_ROUTINES(f64, double)
QV_OPS_ROUTINES(f32, float)
#undef QV_OPS_ROUTINES

// ---- kernels: a = inputs[0], b = inputs[1], out = outputs[0] ----

#define QV_OPS_BINARY_FORWARD(op, t, T, BODY)                                                                     \
  void qv_compute_##op##__forward_##t(QV_OPS_FORWARD_ARGS) {                                                     \
    BODY(elements(input_descs[0]), in<T>(inputs, 0), in<T>(inputs, 1), out<T>(outputs, 0));                      \
  }

QV_OPS_BINARY_FORWARD(add, i32, int32_t, add)
QV_OPS_BINARY_FORWARD(add, i64, int64_t, add)
QV_OPS_BINARY_FORWARD(add, f32, float, add)
QV_OPS_BINARY_FORWARD(add, f64, double, add)
QV_OPS_BINARY_FORWARD(sub, f32, float, sub)
QV_OPS_BINARY_FORWARD(sub, f64, double, sub)
QV_OPS_BINARY_FORWARD(mul, f32, float, mul)
QV_OPS_BINARY_FORWARD(mul, f64, double, mul)
QV_OPS_BINARY_FORWARD(div, f32, float, div)
QV_OPS_BINARY_FORWARD(div, f64, double, div)
#undef QV_OPS_BINARY_FORWARD

void qv_compute_div__forward_i32(QV_OPS_FORWARD_ARGS) {
  // The quotient for a zero divisor does not depend on the dividend: 7 / 0, -7 / 0 and 0 / 0 all
  // give this value.
  div_int<int32_t>(elements(input_descs[0]), in<int32_t>(inputs, 0), in<int32_t>(inputs, 1),
                   out<int32_t>(outputs, 0), (int32_t)1073741823);
}
void qv_compute_div__forward_i64(QV_OPS_FORWARD_ARGS) {
  div_int<int64_t>(elements(input_descs[0]), in<int64_t>(inputs, 0), in<int64_t>(inputs, 1),
                   out<int64_t>(outputs, 0), (int64_t)4611686018427387903);
}

// CALL is pasted into the body and refers to the local names n, a, b, g, ga and gb, so renaming
// one of them breaks the instantiations below. The casts to void keep the compiler quiet where
// CALL, as for add and sub, does not use the input values.
#define QV_OPS_BINARY_BACKWARD(op, t, T, CALL)                                                                    \
  void qv_compute_##op##__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                   \
    const int32_t n = elements(input_descs[0]);                                                                  \
    const T *a = in<T>(inputs, 0), *b = in<T>(inputs, 1), *g = in<T>(output_grads, 0);                          \
    T *ga = out<T>(input_grads, 0), *gb = out<T>(input_grads, 1);                                                \
    (void)a;                                                                                                     \
    (void)b;                                                                                                     \
    CALL;                                                                                                        \
  }

// Add is the only operation here with backward kernels for integers; their gradients are
// accumulated through plus and wrap like the forward sums.
QV_OPS_BINARY_BACKWARD(add, i32, int32_t, add_back(n, ga, gb, g))
QV_OPS_BINARY_BACKWARD(add, i64, int64_t, add_back(n, ga, gb, g))
QV_OPS_BINARY_BACKWARD(add, f32, float, add_back(n, ga, gb, g))
QV_OPS_BINARY_BACKWARD(add, f64, double, add_back(n, ga, gb, g))
QV_OPS_BINARY_BACKWARD(sub, f32, float, sub_back(n, ga, gb, g))
QV_OPS_BINARY_BACKWARD(sub, f64, double, sub_back(n, ga, gb, g))
QV_OPS_BINARY_BACKWARD(mul, f32, float, mul_back(n, a, b, ga, gb, g))
QV_OPS_BINARY_BACKWARD(mul, f64, double, mul_back(n, a, b, ga, gb, g))
QV_OPS_BINARY_BACKWARD(div, f32, float, div_back(n, a, b, ga, gb, g))
QV_OPS_BINARY_BACKWARD(div, f64, double, div_back(n, a, b, ga, gb, g))
#undef QV_OPS_BINARY_BACKWARD

// scale: x = inputs[0], alpha = cell 0 (rounded to f32 by the f32 kernels).
#define QV_OPS_SCALE(t, T)                                                                                        \
  void qv_compute_scale__forward_##t(QV_OPS_FORWARD_ARGS) {                                                      \
    scale(elements(input_descs[0]), in<T>(inputs, 0), out<T>(outputs, 0), (T)cell_f64(consts, 0));               \
  }                                                                                                              \
  void qv_compute_scale__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                    \
    T *gx = out<T>(input_grads, 0);                                                                              \
    if (gx == nullptr) return;                                                                                   \
    scale_back(elements(input_descs[0]), gx, in<T>(output_grads, 0), (T)cell_f64(consts, 0));                    \
  }
QV_OPS_SCALE(f32, float)
QV_OPS_SCALE(f64, double)
#undef QV_OPS_SCALE

// add_bias: x = inputs[0] (rows x cols), bias = inputs[1] (cols).
#define QV_OPS_ADD_BIAS(t, T)                                                                                     \
  void qv_compute_add_bias__forward_##t(QV_OPS_FORWARD_ARGS) {                                                   \
    int32_t rows, cols;                                                                                          \
    bias_shape(input_descs[0], &rows, &cols);                                                                    \
    add_bias(rows, cols, in<T>(inputs, 0), in<T>(inputs, 1), out<T>(outputs, 0));                                \
  }                                                                                                              \
  void qv_compute_add_bias__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                 \
    int32_t rows, cols;                                                                                          \
    bias_shape(input_descs[0], &rows, &cols);                                                                    \
    add_bias_back(rows, cols, out<T>(input_grads, 0), out<T>(input_grads, 1), in<T>(output_grads, 0));           \
  }
QV_OPS_ADD_BIAS(f32, float)
QV_OPS_ADD_BIAS(f64, double)
#undef QV_OPS_ADD_BIAS

bool qv_compute_add_bias_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                   qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                   qv_machine_t *machine, const qv_compute_op_def_t *def) {
  const qv_core_tensor_descriptor_t &x = input_descs[0]->desc, &bias = input_descs[1]->desc;
  qv_compute_var_t *out = output_descs[0];
  // Types are compared before shapes and before the output is touched, so a refusal leaves the
  // output's descriptor as it was.
  if (bias.type != x.type) {
    qv_machine__error(machine, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
    return refuse(machine, QV_ERROR_WRONG_STATE, "Incompatible type");
  }
  // An offset of -1 marks an output whose descriptor this rule still has to fill in. It then takes
  // x's whole descriptor, type and batch dimension included. With another offset the descriptor is
  // checked instead of replaced.
  if (out->value_offset == -1) {
    if (!bias_fits(x, bias)) return refuse(machine, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
    out->desc = x;
    return true;
  }
  const qv_core_tensor_descriptor_t &o = out->desc;
  if (!qv_ops::output_matches(machine, x, o)) return false;
  // The same misfit is reported with a different error code and message than in the branch above,
  // so code that reacts to the error has to expect both.
  if (!bias_fits(x, bias)) return refuse(machine, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  // Only the batch dimension is carried over to an output that was already defined, and only after
  // the checks have passed.
  out->desc.batchDim = x.batchDim;
  return true;
}

}  // extern "C"
