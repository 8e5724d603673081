/* Dense linear algebra over f32 and f64 tensors, delegated to LAPACK and
   BLAS (OpenBLAS, 64-bit integers): a QR decomposition holder with its
   least-squares solve, the least-squares step of a polynomial fit, batched
   matrix products, and the 2-D utilities transpose, crop and diagonal.

   Every function takes the machine last and reports failures there (error
   code and appended message); a bad argument that reaches LAPACK or BLAS
   becomes a runtime error on the machine, it never ends the process. */
#ifndef QV_TENSOR_LINALG_H
#define QV_TENSOR_LINALG_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const char *const ERROR_DECOMPOSE_QR_WRONG_DIM_TYPE;      /* 4 */
extern const char *const ERROR_DECOMPOSE_QR_LAPACK;              /* 12 "Error in lapack" */
extern const char *const ERROR_DECOMPOSE_QR_WRONG_WORKSPACE_SIZE; /* 12 */
extern const char *const ERROR_DECOMPOSE_QR_LAPACK_DIM;          /* 12 */

/* The QR holder: one decomposition A = Q R of an m x n matrix (m >= n). */
typedef struct qv_qr {
  qv_core_tensor_t *factors; /* as LAPACK leaves it: column-major m x n, shape [n, m] */
  qv_core_tensor_t *q;       /* [m, n], orthonormal columns */
  qv_core_tensor_t *r;       /* [n, n], upper triangular */
  qv_core_tensor_t *tau;     /* [k], the reflector scalars */
  int64_t rows;              /* m, 0 until a decomposition */
  int64_t cols;              /* n */
  int64_t k;                 /* min(m, n) */
  uint8_t full_rank;         /* no diagonal element of R is exactly 0 */
} qv_qr_t;

/* A zero-filled holder with four empty tensors; null when memory runs out. */
qv_qr_t *qv_qr__create(qv_machine_t *m);
/* Releases the four tensors and the holder; null is ignored. */
void qv_qr__finalize(qv_qr_t *qr, qv_machine_t *m);

/* Factors the 2-D f32 or f64 tensor x (m rows, n columns, m >= n). */
void qv_qr__decompose(qv_qr_t *qr, const qv_core_tensor_t *x, qv_machine_t *m);
/* The same factors, R and full_rank without forming Q (q keeps what it
   held): all that a least-squares solve needs, in about half the work. */
void qv_qr__decompose_factors(qv_qr_t *qr, const qv_core_tensor_t *x, qv_machine_t *m);
/* Workspace bytes of a decomposition: max(m n, optimal) elements; 0 after
   "Error in lapack". *elements gets m n. */
int64_t qv_qr__decompose_workspace_f64(int64_t rows, int64_t cols, int64_t *elements, qv_machine_t *m);
int64_t qv_qr__decompose_workspace_f32(int64_t rows, int64_t cols, int64_t *elements, qv_machine_t *m);
/* The decomposition proper; q may be null (Q not formed); false after
   reporting. */
bool qv_qr__decompose_f64(int64_t rows, int64_t cols, const double *input, double *factors, double *q, double *r,
                          double *tau, uint8_t *full_rank, double *work, int64_t work_bytes, qv_machine_t *m);
bool qv_qr__decompose_f32(int64_t rows, int64_t cols, const float *input, float *factors, float *q, float *r,
                          float *tau, uint8_t *full_rank, float *work, int64_t work_bytes, qv_machine_t *m);

/* Least-squares solution x ([n, p]) of A x = b ([m, p]) for the decomposed A. */
void qv_qr__solve(const qv_qr_t *qr, const qv_core_tensor_t *b, qv_core_tensor_t *x, qv_machine_t *m);
int64_t qv_qr__solve_workspace_f64(int64_t rows, int64_t cols, int64_t k, int64_t p, int64_t *elements,
                                   qv_machine_t *m);
int64_t qv_qr__solve_workspace_f32(int64_t rows, int64_t cols, int64_t k, int64_t p, int64_t *elements,
                                   qv_machine_t *m);
/* On entry x holds room for max(m, n) x p elements; on success its first
   n x p elements are the solution, row-major. */
bool qv_qr__solve_f64(int64_t rows, int64_t cols, int64_t k, int64_t p, const double *factors, const double *tau,
                      const double *b, double *x, double *work, int64_t work_bytes, qv_machine_t *m);
bool qv_qr__solve_f32(int64_t rows, int64_t cols, int64_t k, int64_t p, const float *factors, const float *tau,
                      const float *b, float *x, float *work, int64_t work_bytes, qv_machine_t *m);

/* The least-squares system of a polynomial fit: an nrows x ncols design
   matrix (column-major, overwritten by the factorisation) and its buffers,
   sized by the fit. */
typedef struct qv_polynomial_work {
  void *design;
  int64_t design_bytes;
  void *work;
  int64_t work_bytes;
  void *tau;
  int64_t tau_bytes;
  void *rhs;
  int64_t rhs_bytes;
  int64_t ncols; /* degree + 1 */
  int64_t nrows; /* points */
  int64_t k;     /* reflectors, min(nrows, ncols) */
} qv_polynomial_work_t;

/* Solves the work record's system for the nrows values y and writes the
   ncols coefficients. False after reporting. */
bool qv_polynomial__solve_f64(qv_polynomial_work_t *w, double *coefficients, const double *y, qv_machine_t *m);
bool qv_polynomial__solve_f32(qv_polynomial_work_t *w, float *coefficients, const float *y, qv_machine_t *m);

/* c = a b with batching (a batch of matrices times a batch, or times one
   matrix used for every member); c is shaped and zeroed here. */
void qv_tensor__matmult(const qv_core_tensor_t *a, const qv_core_tensor_t *b, qv_core_tensor_t *c, qv_machine_t *m);
/* c = alpha op(a) op(b) + beta c with an existing c of the right shape. */
void qv_tensor__matmult_generic(const qv_core_tensor_t *a, bool trans_a, const qv_core_tensor_t *b, bool trans_b,
                                qv_core_tensor_t *c, qv_machine_t *m, double alpha, double beta);

/* dst = the transpose of the 2-D src. */
void qv_tensor__transpose(const qv_core_tensor_t *src, qv_core_tensor_t *dst, qv_machine_t *m);
/* dst = the rows x cols block of src at (row_offset, col_offset). */
void qv_tensor__crop(const qv_core_tensor_t *src, qv_core_tensor_t *dst, int64_t rows, int64_t cols,
                     int64_t row_offset, int64_t col_offset, qv_machine_t *m);
/* dst shaped rows x cols with src (1-D) on its diagonal; other elements keep
   what the storage held. */
void qv_tensor__get_diagonal(const qv_core_tensor_t *src, qv_core_tensor_t *dst, int64_t rows, int64_t cols,
                             qv_machine_t *m);
/* Releases one reference of a Tensor object. */
void qv_tensor__finalize(qv_core_tensor_t *t, qv_machine_t *m);

/* Raises 20 "Tensor assert failed" (after the type or shape message) unless
   a and b have the same type and shape and their largest element
   difference is at most the tolerance (any difference when it is negative). */
bool qv_tensor_assert_equal(const qv_core_tensor_t *a, const qv_core_tensor_t *b, qv_machine_t *m, double tolerance);

#ifdef __cplusplus
}
#endif

#endif
