/* The operations of the compute engine: the per-operation functions that
   fill one definition of the table `ops`, the shape rules, and the array
   routines that native libraries call on plain arrays.

   Array routines come in twins, `_f64` over doubles and `_f32` over floats
   (parameters included). Forward routines overwrite their result; backward
   routines (`qv_compute_ops_back__*`) take the forward arguments followed by
   the gradients and ADD into the input gradients, skipping a null one.
   Counts of 0 or less do nothing. None allocates or fails. */
#ifndef QV_COMPUTE_OPS_H
#define QV_COMPUTE_OPS_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/compute.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- filling one operation definition ----
   Each writes exactly the slots that qv_compute__configure writes for its
   opcode (nulls included) and leaves the other slots as they were.
   QV_COMPUTE_OPS_EACH lists every operation as X(name, opcode). */
/* clang-format off */
#define QV_COMPUTE_OPS_EACH(X)                                                                           \
  X(abs, 2) X(acos, 3) X(acosh, 4) X(add, 5) X(add_bias, 6) X(arg_max, 7) X(arg_min, 8) X(asin, 9)       \
  X(asinh, 10) X(atan, 11) X(atanh, 12) X(avg, 13) X(cast, 14) X(ceil, 15) X(classification, 16)         \
  X(celu, 17) X(clip, 18) X(confusion_matrix, 19) X(cos, 20) X(cosh, 21) X(det, 22) X(div, 23)           \
  X(dot, 24) X(elu, 26) X(erf, 27) X(euclidean, 28) X(exp, 29) X(expand, 30) X(fill, 31)                 \
  X(filter, 32) X(flatten, 33) X(floor, 34) X(gaussian, 35) X(hard_sigmoid, 36) X(hardmax, 37)           \
  X(inverse, 38) X(leaky_relu, 39) X(lecun_tanh, 40) X(log, 41) X(loss_abstract, 42)                     \
  X(loss_categorical_cross_entropy, 43) X(loss_categorical_cross_entropy_sparse, 44)                     \
  X(loss_log, 45) X(loss_log_sparse, 46) X(loss_square, 47) X(lstm, 48) X(matmul, 49)                    \
  X(min_max_scaler, 50) X(min_max_scaler_inv, 51) X(mul, 52) X(neg, 53) X(pca_scaler, 54)                \
  X(pca_scaler_inv, 55) X(pow, 56) X(raise_to_power, 57) X(relu, 58) X(reshape, 59) X(scale, 60)         \
  X(selu, 61) X(sigmoid, 62) X(sign, 63) X(sin, 64) X(sinh, 65) X(softmax, 66) X(softplus, 67)           \
  X(softsign, 68) X(sqrt, 69) X(standard_scaler, 70) X(standard_scaler_inv, 71) X(sub, 72)               \
  X(sum, 73) X(sum_if, 74) X(sum_square, 75) X(tan, 76) X(tanh, 77) X(transpose, 78)
/* clang-format on */

#define QV_COMPUTE_OPS_DECLARE_CONFIGURE(name, opcode) void qv_compute_##name##__configure(qv_compute_op_def_t *def);
QV_COMPUTE_OPS_EACH(QV_COMPUTE_OPS_DECLARE_CONFIGURE)
#undef QV_COMPUTE_OPS_DECLARE_CONFIGURE

/* ---- shape rules ---- */

/* One input, one output of the same shape and type (g1). */
bool qv_compute_propagate_1in_1out_same_size(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                             qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                             qv_machine_t *machine, const qv_compute_op_def_t *def);
/* Two inputs and one output, all of the same shape and type (g2). */
bool qv_compute_propagate_2in_1out_same_size(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                             qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                             qv_machine_t *machine, const qv_compute_op_def_t *def);
/* Accept anything and change nothing. */
qv_compute_propagate_t qv_compute_det_propagate;
qv_compute_propagate_t qv_compute_dot_propagate;
qv_compute_propagate_t qv_compute_expand_propagate;
qv_compute_propagate_t qv_compute_flatten_propagate;
qv_compute_propagate_t qv_compute_reshape_propagate;
qv_compute_propagate_t qv_compute_transpose_propagate;
qv_compute_propagate_t qv_compute_fill_propagate;
/* Values [.., C] and a bias [C]. */
qv_compute_propagate_t qv_compute_add_bias_propagate;
/* Matrix product of inputs 0 and 1 (cells: transpose A, transpose B). */
qv_compute_propagate_t qv_compute_matmul_propagate;

/* ---- binary arithmetic ---- */

void qv_compute_ops__add_f64(int32_t n, const double *a, const double *b, double *out);
void qv_compute_ops__add_f32(int32_t n, const float *a, const float *b, float *out);
void qv_compute_ops__sub_f64(int32_t n, const double *a, const double *b, double *out);
void qv_compute_ops__sub_f32(int32_t n, const float *a, const float *b, float *out);
void qv_compute_ops__mul_f64(int32_t n, const double *a, const double *b, double *out);
void qv_compute_ops__mul_f32(int32_t n, const float *a, const float *b, float *out);
void qv_compute_ops__add_bias_f64(int32_t rows, int32_t cols, const double *x, const double *bias, double *out);
void qv_compute_ops__add_bias_f32(int32_t rows, int32_t cols, const float *x, const float *bias, float *out);
void qv_compute_ops__scale_f64(int32_t n, const double *x, double *out, double alpha);
void qv_compute_ops__scale_f32(int32_t n, const float *x, float *out, float alpha);
void qv_compute_ops_back__add_f64(int32_t n, const double *a, const double *b, const double *out, double *grad_a,
                                  double *grad_b, const double *grad_out);
void qv_compute_ops_back__add_f32(int32_t n, const float *a, const float *b, const float *out, float *grad_a,
                                  float *grad_b, const float *grad_out);
void qv_compute_ops_back__sub_f64(int32_t n, const double *a, const double *b, const double *out, double *grad_a,
                                  double *grad_b, const double *grad_out);
void qv_compute_ops_back__sub_f32(int32_t n, const float *a, const float *b, const float *out, float *grad_a,
                                  float *grad_b, const float *grad_out);
void qv_compute_ops_back__mul_f64(int32_t n, const double *a, const double *b, const double *out, double *grad_a,
                                  double *grad_b, const double *grad_out);
void qv_compute_ops_back__mul_f32(int32_t n, const float *a, const float *b, const float *out, float *grad_a,
                                  float *grad_b, const float *grad_out);
void qv_compute_ops_back__add_bias_f64(int32_t rows, int32_t cols, const double *x, const double *bias,
                                       const double *out, double *grad_x, double *grad_bias, const double *grad_out);
void qv_compute_ops_back__add_bias_f32(int32_t rows, int32_t cols, const float *x, const float *bias, const float *out,
                                       float *grad_x, float *grad_bias, const float *grad_out);
/* grad_x must not be null. */
void qv_compute_ops_back__scale_f64(int32_t n, const double *x, const double *out, double *grad_x,
                                    const double *grad_out, double alpha);
void qv_compute_ops_back__scale_f32(int32_t n, const float *x, const float *out, float *grad_x, const float *grad_out,
                                    float alpha);

/* ---- activations ----
   Forward (count, x, y, parameters); backward (count, x, y, dx, dy,
   parameters). relu takes alpha, max_value (NaN: none) and threshold: the
   leaky forms, plain relu with 0, NaN, 0. */
void qv_compute_ops__relu_f64(int32_t count, const double *x, double *y, double alpha, double max_value,
                              double threshold);
void qv_compute_ops_back__relu_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy,
                                   double alpha, double max_value, double threshold);
void qv_compute_ops__relu_f32(int32_t count, const float *x, float *y, float alpha, float max_value, float threshold);
void qv_compute_ops_back__relu_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy,
                                   float alpha, float max_value, float threshold);
void qv_compute_ops__elu_f64(int32_t count, const double *x, double *y, double alpha);
void qv_compute_ops_back__elu_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy,
                                  double alpha);
void qv_compute_ops__elu_f32(int32_t count, const float *x, float *y, float alpha);
void qv_compute_ops_back__elu_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy,
                                  float alpha);
void qv_compute_ops__celu_f64(int32_t count, const double *x, double *y, double alpha);
void qv_compute_ops_back__celu_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy,
                                   double alpha);
void qv_compute_ops__celu_f32(int32_t count, const float *x, float *y, float alpha);
void qv_compute_ops_back__celu_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy,
                                   float alpha);
void qv_compute_ops__selu_f64(int32_t count, const double *x, double *y);
void qv_compute_ops_back__selu_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy);
void qv_compute_ops__selu_f32(int32_t count, const float *x, float *y);
void qv_compute_ops_back__selu_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy);
void qv_compute_ops__sigmoid_f64(int32_t count, const double *x, double *y);
void qv_compute_ops_back__sigmoid_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy);
void qv_compute_ops__sigmoid_f32(int32_t count, const float *x, float *y);
void qv_compute_ops_back__sigmoid_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy);
void qv_compute_ops__softplus_f64(int32_t count, const double *x, double *y);
void qv_compute_ops_back__softplus_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy);
void qv_compute_ops__softplus_f32(int32_t count, const float *x, float *y);
void qv_compute_ops_back__softplus_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy);
void qv_compute_ops__softsign_f64(int32_t count, const double *x, double *y);
void qv_compute_ops_back__softsign_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy);
void qv_compute_ops__softsign_f32(int32_t count, const float *x, float *y);
void qv_compute_ops_back__softsign_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy);
void qv_compute_ops__tanh_f64(int32_t count, const double *x, double *y);
void qv_compute_ops_back__tanh_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy);
void qv_compute_ops__tanh_f32(int32_t count, const float *x, float *y);
void qv_compute_ops_back__tanh_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy);
void qv_compute_ops__lecun_tanh_f64(int32_t count, const double *x, double *y);
void qv_compute_ops_back__lecun_tanh_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy);
void qv_compute_ops__lecun_tanh_f32(int32_t count, const float *x, float *y);
void qv_compute_ops_back__lecun_tanh_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy);
void qv_compute_ops__exp_f64(int32_t count, const double *x, double *y);
void qv_compute_ops_back__exp_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy);
void qv_compute_ops__exp_f32(int32_t count, const float *x, float *y);
void qv_compute_ops_back__exp_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy);
void qv_compute_ops__hard_sigmoid_f64(int32_t count, const double *x, double *y, double slope, double shift);
void qv_compute_ops__hard_sigmoid_f32(int32_t count, const float *x, float *y, float slope, float shift);
void qv_compute_ops_back__hard_sigmoid_f64(int32_t count, const double *x, const double *y, double *dx,
                                           const double *dy, double slope);
void qv_compute_ops_back__hard_sigmoid_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy,
                                           float slope);
/* Row by row over rows x cols elements. */
void qv_compute_ops__softmax_f64(int32_t rows, int32_t cols, const double *x, double *y);
void qv_compute_ops__softmax_f32(int32_t rows, int32_t cols, const float *x, float *y);
void qv_compute_ops_back__softmax_f64(int32_t rows, int32_t cols, const double *x, const double *y, double *dx,
                                      const double *dy);
void qv_compute_ops_back__softmax_f32(int32_t rows, int32_t cols, const float *x, const float *y, float *dx,
                                      const float *dy);

/* ---- element-wise losses (no reduction factor) ----
   square: 0.5 (a - b)^2; abstract: |a - b|; log: -y ln(max(p, 1e-7)). */
void qv_compute_ops__loss_square_f64(int32_t n, const double *a, const double *b, double *out);
void qv_compute_ops__loss_square_f32(int32_t n, const float *a, const float *b, float *out);
void qv_compute_ops__loss_abstract_f64(int32_t n, const double *a, const double *b, double *out);
void qv_compute_ops__loss_abstract_f32(int32_t n, const float *a, const float *b, float *out);
void qv_compute_ops__loss_log_f64(int32_t n, const double *p, const double *y, double *out);
void qv_compute_ops__loss_log_f32(int32_t n, const float *p, const float *y, float *out);
void qv_compute_ops_back__loss_square_f64(int32_t n, const double *a, const double *b, const double *out,
                                          double *grad_a, double *grad_b, const double *grad_out);
void qv_compute_ops_back__loss_square_f32(int32_t n, const float *a, const float *b, const float *out, float *grad_a,
                                          float *grad_b, const float *grad_out);
void qv_compute_ops_back__loss_abstract_f64(int32_t n, const double *a, const double *b, const double *out,
                                            double *grad_a, double *grad_b, const double *grad_out);
void qv_compute_ops_back__loss_abstract_f32(int32_t n, const float *a, const float *b, const float *out, float *grad_a,
                                            float *grad_b, const float *grad_out);
void qv_compute_ops_back__loss_log_f64(int32_t n, const double *p, const double *y, const double *out, double *grad_p,
                                       double *grad_y, const double *grad_out);
void qv_compute_ops_back__loss_log_f32(int32_t n, const float *p, const float *y, const float *out, float *grad_p,
                                       float *grad_y, const float *grad_out);

/* ---- matrix products (row-major, 64-bit sizes) ----
   C = alpha op(A) op(B) + beta C with op(A) M x K and op(B) K x N. */
void qv_compute_blas__matmul_f64(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, double alpha,
                                 const double *a, int64_t lda, const double *b, int64_t ldb, double beta, double *c,
                                 int64_t ldc);
void qv_compute_blas__matmul_f32(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                                 const float *a, int64_t lda, const float *b, int64_t ldb, float beta, float *c,
                                 int64_t ldc);
/* count products, A, B and C advancing by their strides (in elements). */
void qv_compute_blas__matmul_tensor_f64(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, double alpha,
                                        const double *a, int64_t lda, const double *b, int64_t ldb, double beta,
                                        double *c, int64_t ldc, int64_t stride_a, int64_t stride_b, int64_t stride_c,
                                        int64_t count);
void qv_compute_blas__matmul_tensor_f32(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                                        const float *a, int64_t lda, const float *b, int64_t ldb, float beta, float *c,
                                        int64_t ldc, int64_t stride_a, int64_t stride_b, int64_t stride_c,
                                        int64_t count);
/* Adds the gradients of one product into da and db (either may be null);
   c and beta are not read. */
void qv_compute_ops_back__matmul_f64(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, double alpha,
                                     const double *a, int64_t lda, const double *b, int64_t ldb, double beta,
                                     const double *c, int64_t ldc, double *da, double *db, const double *dc);
void qv_compute_ops_back__matmul_f32(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                                     const float *a, int64_t lda, const float *b, int64_t ldb, float beta,
                                     const float *c, int64_t ldc, float *da, float *db, const float *dc);
void qv_compute_ops_back__matmul_tensor_f64(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, double alpha,
                                            const double *a, int64_t lda, const double *b, int64_t ldb, double beta,
                                            const double *c, int64_t ldc, int64_t stride_a, int64_t stride_b,
                                            int64_t stride_c, int64_t count, double *da, double *db, const double *dc);
void qv_compute_ops_back__matmul_tensor_f32(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha,
                                            const float *a, int64_t lda, const float *b, int64_t ldb, float beta,
                                            const float *c, int64_t ldc, int64_t stride_a, int64_t stride_b,
                                            int64_t stride_c, int64_t count, float *da, float *db, const float *dc);
/* destination[i * rows + j] = source[j * cols + i]: the transpose of a
   row-major rows x cols matrix. */
void qv_tensor__row_to_col_f64(double *destination, const double *source, int32_t cols, int32_t rows);
void qv_tensor__row_to_col_f32(float *destination, const float *source, int32_t cols, int32_t rows);


/* ---- LSTM ----
   One step of one direction of one layer: I the width of x [B, I], H the
   hidden units, B the batch rows, dir the direction (0 or 1) among D.
   W_x [4H, I], W_h [4H, H], bias [4H] or null; gates [B, 4H] (blocks of H
   in the order input, forget, candidate, output); i, f, cp, o, c_prev, c,
   h_prev, h [B, H]; h is also written to columns dir H .. dir H + H - 1 of
   out [B, D H]. The backward step takes the same arguments followed by the
   gradients of x, W_x, W_h, bias, gates, i, f, cp, o, c_prev, c, h_prev, h
   and out, and adds into them; h and out are not read; dx, dW_x, dW_h,
   dc_prev and dh_prev may be null (skipped), dbias is used only with a
   bias. */
void qv_compute_ops__lstm_f64(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const double *x,
                              const double *W_x, const double *W_h, const double *bias, double *gates, double *i,
                              double *f, double *cp, double *o, const double *c_prev, double *c, const double *h_prev,
                              double *h, double *out);
void qv_compute_ops__lstm_f32(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const float *x,
                              const float *W_x, const float *W_h, const float *bias, float *gates, float *i, float *f,
                              float *cp, float *o, const float *c_prev, float *c, const float *h_prev, float *h,
                              float *out);
void qv_compute_ops_back__lstm_f64(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const double *x,
                                   const double *W_x, const double *W_h, const double *bias, const double *gates,
                                   const double *i, const double *f, const double *cp, const double *o,
                                   const double *c_prev, const double *c, const double *h_prev, const double *h,
                                   const double *out, double *dx, double *dW_x, double *dW_h, double *dbias,
                                   double *dgates, double *di, double *df, double *dcp, double *d_o, double *dc_prev,
                                   double *dc, double *dh_prev, double *dh, const double *dout);
void qv_compute_ops_back__lstm_f32(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const float *x,
                                   const float *W_x, const float *W_h, const float *bias, const float *gates,
                                   const float *i, const float *f, const float *cp, const float *o,
                                   const float *c_prev, const float *c, const float *h_prev, const float *h,
                                   const float *out, float *dx, float *dW_x, float *dW_h, float *dbias, float *dgates,
                                   float *di, float *df, float *dcp, float *d_o, float *dc_prev, float *dc,
                                   float *dh_prev, float *dh, const float *dout);
/* The weight vector of an LSTM of `layers` layers, `directions` directions
   (1 or 2), `inputs` inputs and `hidden` units: for each layer and
   direction, its input matrix [4H, In] (In = inputs for the first layer,
   directions x hidden after it) uniform in [-b, b) with
   b = sqrt(6 / (inputs + hidden)), then its recurrent matrix [4H, H] with
   orthonormal columns (the Q of a normally distributed matrix). Each fill
   starts at the seed plus the number of values the fills before it wrote.
   A failed factorisation is reported into the machine; the other matrices
   are still filled. */
void qv_compute_ops__lstm_init_f64(int64_t layers, int64_t inputs, int64_t hidden, int64_t directions, uint64_t seed,
                                   double *weights, qv_machine_t *machine);
void qv_compute_ops__lstm_init_f32(int64_t layers, int64_t inputs, int64_t hidden, int64_t directions, uint64_t seed,
                                   float *weights, qv_machine_t *machine);
/* The shape rule and the kernels of the operation. */
qv_compute_propagate_t qv_compute_propagate_lstm;
qv_compute_forward_t qv_compute_lstm__forward_f64;
qv_compute_forward_t qv_compute_lstm__forward_f32;
qv_compute_backward_t qv_compute_lstm__backward_f64;
qv_compute_backward_t qv_compute_lstm__backward_f32;

/* ---- element-wise mathematical functions ----
   Forward (count, x, y) sets y[i] = f(x[i]); backward (count, x, y, dx, dy)
   adds f'(x[i]) dy[i] into dx[i] (y is not read). sqrt gives 0 below 0;
   log has no lower bound; power raises to the fixed power p. */
#define QV_COMPUTE_OPS_MATH_DECLARE(name, t, T)                                                                   \
  void qv_compute_ops__##name##_##t(int32_t count, const T *x, T *y);                                            \
  void qv_compute_ops_back__##name##_##t(int32_t count, const T *x, const T *y, T *dx, const T *dy);
#define QV_COMPUTE_OPS_MATH_EACH(X, t, T)                                                                         \
  X(sin, t, T) X(cos, t, T) X(tan, t, T) X(asin, t, T) X(acos, t, T) X(atan, t, T) X(sinh, t, T) X(cosh, t, T)  \
  X(asinh, t, T) X(acosh, t, T) X(atanh, t, T) X(abs, t, T) X(sqrt, t, T) X(log, t, T)
QV_COMPUTE_OPS_MATH_EACH(QV_COMPUTE_OPS_MATH_DECLARE, f64, double)
QV_COMPUTE_OPS_MATH_EACH(QV_COMPUTE_OPS_MATH_DECLARE, f32, float)
#undef QV_COMPUTE_OPS_MATH_EACH
#undef QV_COMPUTE_OPS_MATH_DECLARE
void qv_compute_ops__pow_f64(int32_t count, const double *a, const double *b, double *y);
void qv_compute_ops__pow_f32(int32_t count, const float *a, const float *b, float *y);
void qv_compute_ops__power_f64(int32_t count, const double *x, double *y, double p);
void qv_compute_ops__power_f32(int32_t count, const float *x, float *y, float p);
void qv_compute_ops_back__power_f64(int32_t count, const double *x, const double *y, double *dx, const double *dy,
                                    double p);
void qv_compute_ops_back__power_f32(int32_t count, const float *x, const float *y, float *dx, const float *dy,
                                    float p);

/* ---- fill: values[0 .. count-1] = value (the i64 form widens a 32-bit value) ---- */
void qv_compute_ops__fill_f64(int32_t count, double *values, double value);
void qv_compute_ops__fill_f32(int32_t count, float *values, float value);
void qv_compute_ops__fill_i32(int32_t count, int32_t *values, int32_t value);
void qv_compute_ops__fill_i64(int32_t count, int64_t *values, int32_t value);

/* ---- reductions ---- */
#define QV_COMPUTE_OPS_REDUCTIONS_DECLARE(t, T)                                                                   \
  /* Rows of class k (0 <= k < classes) add into sums row k; counts[k] += 1. */                                   \
  void qv_compute_ops__sumif_##t(int32_t rows, int32_t row_len, int32_t classes, const T *x,                     \
                                 const int32_t *class_of_row, T *sums, uint64_t *counts);                        \
  /* out row r = sums row r / counts[r] for counts[r] >= 1; other rows untouched. */                              \
  void qv_compute_ops__avg_##t(int32_t rows, int32_t row_len, const T *sums, const int64_t *counts, T *out);     \
  /* Per row: the first smallest (largest) element and its position. */                                          \
  void qv_compute_ops__argmin_##t(int32_t rows, int32_t cols, const T *x, int32_t *index, T *value);            \
  void qv_compute_ops__argmax_##t(int32_t rows, int32_t cols, const T *x, int32_t *index, T *value);            \
  /* out[i * rows_b + j]: distance of row i of a to row j of b. */                                                \
  void qv_compute_ops__euclidean_##t(int32_t rows_a, int32_t features, int32_t rows_b, const T *a, const T *b,   \
                                     T *out);                                                                    \
  void qv_compute_ops__sum_##t(int32_t n, const T *x, int32_t stride, T *out, bool accumulate);                  \
  void qv_compute_ops__sum_tensor_##t(int32_t n, const T *x, int32_t stride, int32_t outer_stride, T *out,       \
                                      int32_t n_out, bool accumulate);                                           \
  void qv_compute_ops_back__sum_##t(int32_t n, const T *x, const T *out, T *grad_x, const T *grad_out);
QV_COMPUTE_OPS_REDUCTIONS_DECLARE(f64, double)
QV_COMPUTE_OPS_REDUCTIONS_DECLARE(f32, float)
#undef QV_COMPUTE_OPS_REDUCTIONS_DECLARE

qv_compute_propagate_t qv_compute_avg_propagate;
qv_compute_propagate_t qv_compute_arg_max_propagate;
qv_compute_propagate_t qv_compute_arg_min_propagate;
qv_compute_propagate_t qv_compute_euclidean_propagate;
qv_compute_propagate_t qv_compute_sum_propagate;
qv_compute_propagate_t qv_compute_sum_if_propagate;
qv_compute_propagate_t qv_compute_sum_square_propagate;
qv_compute_propagate_t qv_compute_filter_propagate;
qv_compute_propagate_t qv_compute_cast_propagate;

/* ---- element-type conversions ----
   Floats to integers truncate toward zero (NaN and out of range give the
   most negative value); to floats round to nearest; i64 to i32 keeps the
   low 32 bits. Forward (count, source, destination); backward (count,
   output gradient, input gradient) ADDS the converted gradient. */
#define QV_COMPUTE_OPS_CAST_DECLARE(a, A, b, B)                                                                   \
  void qv_ops_cast__##a##_to_##b(int32_t count, const A *source, B *destination);
#define QV_COMPUTE_OPS_CAST_BOTH_DECLARE(a, A, b, B)                                                              \
  QV_COMPUTE_OPS_CAST_DECLARE(a, A, b, B)                                                                         \
  void qv_compute_ops__##a##_to_##b(int32_t count, const A *source, B *destination);                             \
  void qv_ops_cast_back__##a##_to_##b(int32_t count, const B *source, A *destination);                           \
  void qv_compute_ops_back__##a##_to_##b(int32_t count, const B *source, A *destination);
QV_COMPUTE_OPS_CAST_BOTH_DECLARE(f64, double, f32, float)
QV_COMPUTE_OPS_CAST_BOTH_DECLARE(f32, float, f64, double)
QV_COMPUTE_OPS_CAST_BOTH_DECLARE(i32, int32_t, f32, float)
QV_COMPUTE_OPS_CAST_BOTH_DECLARE(f32, float, i32, int32_t)
QV_COMPUTE_OPS_CAST_BOTH_DECLARE(i32, int32_t, f64, double)
QV_COMPUTE_OPS_CAST_BOTH_DECLARE(f64, double, i32, int32_t)
QV_COMPUTE_OPS_CAST_DECLARE(f32, float, i64, int64_t)
QV_COMPUTE_OPS_CAST_DECLARE(f64, double, i64, int64_t)
QV_COMPUTE_OPS_CAST_DECLARE(i32, int32_t, i64, int64_t)
QV_COMPUTE_OPS_CAST_DECLARE(i64, int64_t, i32, int32_t)
QV_COMPUTE_OPS_CAST_DECLARE(i64, int64_t, f64, double)
QV_COMPUTE_OPS_CAST_DECLARE(i64, int64_t, f32, float)
#undef QV_COMPUTE_OPS_CAST_BOTH_DECLARE
#undef QV_COMPUTE_OPS_CAST_DECLARE
/* By a target type (QV_TENSOR_*): f64 to i32 or f32, f32 to i32 or f64;
   other targets write nothing. */
void qv_compute_ops__f64_to(int32_t count, const double *source, void *destination, uint8_t type);
void qv_compute_ops__f32_to(int32_t count, const float *source, void *destination, uint8_t type);
/* Adds a gradient of the given type (i32 or f64; i32 or f32) into an f32
   (f64) gradient; other types add nothing. */
void qv_compute_ops_back__f32_to(int32_t count, uint8_t type, const void *source, float *destination);
void qv_compute_ops_back__f64_to(int32_t count, uint8_t type, const void *source, double *destination);
void qv_ops_cast_back__f32_to(int32_t count, uint8_t type, const void *source, float *destination);
void qv_ops_cast_back__f64_to(int32_t count, uint8_t type, const void *source, double *destination);

/* ---- classification: losses, decisions, confusion; scalers; PCA scaler ---- */

/* Rows of K class scores against per-class targets (43, 45) or one class
   index per row (44, 46); the predicted classes of rows of scores (16);
   the confusion count of (expected, computed) pairs (19). */
qv_compute_propagate_t qv_compute_propagate_loss_categorical_cross_entropy;
qv_compute_propagate_t qv_compute_propagate_loss_categorical_cross_entropy_sparse;
qv_compute_propagate_t qv_compute_propagate_loss_log;
qv_compute_propagate_t qv_compute_propagate_loss_log_sparse;
qv_compute_propagate_t qv_compute_propagate_classification;
qv_compute_propagate_t qv_compute_propagate_confusion_matrix;
/* y like x, and the two statistics variables named by the cells described,
   of x's type and holding at least x's last dimension of values. */
qv_compute_propagate_t qv_compute_scaler_propagate;
/* [.., rows, cols] -> [.., rows, k] and back (cells: avg, std, space). */
qv_compute_propagate_t qv_compute_pca_scaler_propagate;
qv_compute_propagate_t qv_compute_pca_scaler_inv_propagate;
qv_compute_estimate_workspace_t qv_compute_pca_scaler__estimate_workspace;
qv_compute_estimate_workspace_t qv_compute_pca_scaler_inv__estimate_workspace;

/* Per column c of rows x cols values; a range (max - min) or deviation of
   0 counts as 1e-7. Backward routines read neither x nor y. */
void qv_compute_ops__min_max_scaler_f64(int32_t rows, int32_t cols, const double *x, const double *min,
                                        const double *max, double *y);
void qv_compute_ops__min_max_scaler_f32(int32_t rows, int32_t cols, const float *x, const float *min,
                                        const float *max, float *y);
void qv_compute_ops__min_max_scaler_inv_f64(int32_t rows, int32_t cols, const double *x, const double *min,
                                            const double *max, double *y);
void qv_compute_ops__min_max_scaler_inv_f32(int32_t rows, int32_t cols, const float *x, const float *min,
                                            const float *max, float *y);
void qv_compute_ops__standard_scaler_f64(int32_t rows, int32_t cols, const double *x, const double *avg,
                                         const double *std, double *y);
void qv_compute_ops__standard_scaler_f32(int32_t rows, int32_t cols, const float *x, const float *avg,
                                         const float *std, float *y);
void qv_compute_ops__standard_scaler_inv_f64(int32_t rows, int32_t cols, const double *x, const double *avg,
                                             const double *std, double *y);
void qv_compute_ops__standard_scaler_inv_f32(int32_t rows, int32_t cols, const float *x, const float *avg,
                                             const float *std, float *y);
void qv_compute_ops_back__min_max_scaler_f64(int32_t rows, int32_t cols, const double *x, const double *min,
                                             const double *max, const double *y, double *dx, const double *dy);
void qv_compute_ops_back__min_max_scaler_f32(int32_t rows, int32_t cols, const float *x, const float *min,
                                             const float *max, const float *y, float *dx, const float *dy);
void qv_compute_ops_back__min_max_scaler_inv_f64(int32_t rows, int32_t cols, const double *x, const double *min,
                                                 const double *max, const double *y, double *dx, const double *dy);
void qv_compute_ops_back__min_max_scaler_inv_f32(int32_t rows, int32_t cols, const float *x, const float *min,
                                                 const float *max, const float *y, float *dx, const float *dy);
void qv_compute_ops_back__standard_scaler_f64(int32_t rows, int32_t cols, const double *x, const double *avg,
                                              const double *std, const double *y, double *dx, const double *dy);
void qv_compute_ops_back__standard_scaler_f32(int32_t rows, int32_t cols, const float *x, const float *avg,
                                              const float *std, const float *y, float *dx, const float *dy);
void qv_compute_ops_back__standard_scaler_inv_f64(int32_t rows, int32_t cols, const double *x, const double *avg,
                                                  const double *std, const double *y, double *dx, const double *dy);
void qv_compute_ops_back__standard_scaler_inv_f32(int32_t rows, int32_t cols, const float *x, const float *avg,
                                                  const float *std, const float *y, float *dx, const float *dy);

/* One matrix: x rows x cols standardised and projected onto the k rows of
   space (k x cols) into y rows x k, and back. workspace holds 2 rows cols
   elements. A deviation of 0 counts as 1e-7. */
void qv_compute_ops__pca_scaler_f64(int32_t rows, int32_t cols, int32_t k, const double *x, const double *avg,
                                    const double *std, const double *space, double *y, double *workspace);
void qv_compute_ops__pca_scaler_f32(int32_t rows, int32_t cols, int32_t k, const float *x, const float *avg,
                                    const float *std, const float *space, float *y, float *workspace);
void qv_compute_ops__pca_scaler_inv_f64(int32_t rows, int32_t cols, int32_t k, const double *x, const double *avg,
                                        const double *std, const double *space, double *y, double *workspace);
void qv_compute_ops__pca_scaler_inv_f32(int32_t rows, int32_t cols, int32_t k, const float *x, const float *avg,
                                        const float *std, const float *space, float *y, float *workspace);
void qv_compute_ops_back__pca_scaler_f64(int32_t rows, int32_t cols, int32_t k, const double *x, const double *avg,
                                         const double *std, const double *space, const double *y, double *workspace,
                                         double *dx, const double *dy);
void qv_compute_ops_back__pca_scaler_f32(int32_t rows, int32_t cols, int32_t k, const float *x, const float *avg,
                                         const float *std, const float *space, const float *y, float *workspace,
                                         float *dx, const float *dy);
void qv_compute_ops_back__pca_scaler_inv_f64(int32_t rows, int32_t cols, int32_t k, const double *x,
                                             const double *avg, const double *std, const double *space,
                                             const double *y, double *workspace, double *dx, const double *dy);
void qv_compute_ops_back__pca_scaler_inv_f32(int32_t rows, int32_t cols, int32_t k, const float *x, const float *avg,
                                             const float *std, const float *space, const float *y, float *workspace,
                                             float *dx, const float *dy);

#ifdef __cplusplus
}
#endif

#endif
