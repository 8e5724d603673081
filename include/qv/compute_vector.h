/* Array routines over plain vectors and matrices for native libraries:
   scaled sums, in-place updates, transposes, dot products, sums of squares
   and cross products, a Pearson correlation matrix from accumulated sums
   and running profiles. Every routine has an f64 form and an f32 form with
   the same arguments (f32 arrays and scalars; counters stay unsigned
   64-bit); matrices are row-major; strides count elements. Accumulate
   flags: false starts the outputs from zero, true adds to them. None
   allocates, checks its pointers or reports an error. */
#ifndef QV_COMPUTE_VECTOR_H
#define QV_COMPUTE_VECTOR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_COMPUTE_VECTOR_DECLARE(t, T)                                                                           \
  /* out[i] = alpha a[i] + beta b[i] (one fused multiply-add when alpha is 1). */                                 \
  void qv_compute_ops__add_scale_##t(int32_t n, const T *a, const T *b, T *out, T alpha, T beta);                \
  void qv_compute_ops__add_in_place_##t(int32_t n, const T *src, T *dst);                                        \
  void qv_compute_ops__sub_in_place_##t(int32_t n, const T *src, T *dst);                                        \
  void qv_compute_ops__scale_in_place_##t(int32_t n, T *x, T alpha);                                             \
  /* grad[i] += alpha grad[i]; x is not read. */                                                                  \
  void qv_compute_ops_back__scale_in_place_##t(int32_t n, const T *x, T *grad, T alpha);                         \
  /* src rows x cols into dst cols x rows. */                                                                     \
  void qv_compute_ops__transpose_##t(const T *src, T *dst, int32_t rows, int32_t cols);                          \
  void qv_compute_ops__transpose_tensor_##t(const T *src, T *dst, int32_t rows, int32_t cols, int32_t count);    \
  void qv_compute_ops__dot_product_##t(int32_t n, const T *x, int32_t x_stride, const T *y, int32_t y_stride,    \
                                       T *out, bool accumulate);                                                 \
  /* Vectors are the rows (or columns) of x; mode 224: each one's sum of                                        \
     squares; mode 223: the packed upper triangle of their dot products. */                                       \
  void qv_compute_ops__sum_sq_##t(bool by_columns, int32_t rows, int32_t cols, const T *x, int32_t mode, T *out, \
                                  bool accumulate);                                                              \
  /* Correlations of nx x-variables with ny y-variables from n samples. */                                        \
  void qv_compute_ops__pearson_##t(uint64_t n, int32_t nx, const T *sum_x, const T *sum_x2, int32_t ny,          \
                                   const T *sum_y, const T *sum_y2, bool y_major, const T *sum_xy, T *out);      \
  void qv_compute_ops__profile_1d_##t(int32_t n, const T *x, T *min, T *max, T *sum, uint64_t *count, T *sum_sq, \
                                      bool accumulate);

QV_COMPUTE_VECTOR_DECLARE(f64, double)
QV_COMPUTE_VECTOR_DECLARE(f32, float)
#undef QV_COMPUTE_VECTOR_DECLARE

/* Profiles of rows of dims values: per column min, max, sum and count;
   dims x dims cross products and their counts. */
void qv_compute_ops__profile_nd_f64(int32_t rows, int32_t dims, const double *x, double *min, double *max,
                                    double *sum, uint64_t *counts, double *cross, uint64_t *cross_counts,
                                    bool accumulate);
/* workspace: (dims + 1) x dims doubles. */
void qv_compute_ops__profile_nd_f32(int32_t rows, int32_t dims, const float *x, float *min, float *max, float *sum,
                                    uint64_t *counts, float *cross, uint64_t *cross_counts, double *workspace,
                                    bool accumulate);

#ifdef __cplusplus
}
#endif

#endif
