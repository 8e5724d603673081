/* Statistics and learning of the ml module: GaussianND (running
   multivariate statistics and scalings), PCA with its eigen decomposition,
   and polynomial least-squares fitting. Every function that can fail takes
   the machine last and reports there (error code and appended message). */
#ifndef QV_ML_H
#define QV_ML_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/tensor.h"
#include "qv/tensor_linalg.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const char *const ERROR_GAUSSIAN_ND_WRONG_TYPEF;   /* "Gaussian ND can support only f32 and f64 types" */
extern const char *const ERROR_GAUSSIAN_ND_WRONG_2DIM;    /* "Gaussian ND can support only 1 or 2 dim" */
extern const char *const ERROR_GAUSSIAN_ND_WRONG_DIM;     /* "... have different dimensions" */
extern const char *const ERROR_GAUSSIAN_ND_WRONG_TYPE;    /* "... have different types" */
extern const char *const ERROR_GAUSSIAN_ND_LEARN_FIRST;   /* "Call Gaussian ND learn first " */
extern const char *const ERROR_GAUSSIAN_ND_TWO_VALUES;    /* "At least 2 values are required" */
extern const char *const ERROR_GAUSSIAN_ND_TOO_MANY_DIMS; /* more dimensions than QV_GAUSSIAN_ND_MAX_DIM */

/* The most dimensions a GaussianND learns: its products matrix is d x d. */
#define QV_GAUSSIAN_ND_MAX_DIM 4096

typedef struct qv_gaussian_nd {
  qv_object_t header;
  int64_t count;
  qv_core_tensor_t *min;      /* [d] */
  qv_core_tensor_t *max;      /* [d] */
  qv_core_tensor_t *sum;      /* [d] */
  qv_core_tensor_t *products; /* [d, d], symmetric */
} qv_gaussian_nd_t;

void qv_gaussian_nd__learn(qv_gaussian_nd_t *g, const qv_core_tensor_t *input, qv_machine_t *m);
void qv_gaussian_nd__clear(qv_gaussian_nd_t *g);
void qv_gaussian_nd__get_avg(qv_gaussian_nd_t *g, qv_core_tensor_t *out, qv_machine_t *m);
void qv_gaussian_nd__get_std(qv_gaussian_nd_t *g, qv_core_tensor_t *out, qv_machine_t *m);
void qv_gaussian_nd__get_covariance(qv_gaussian_nd_t *g, qv_core_tensor_t *out, qv_machine_t *m);
void qv_gaussian_nd__get_correlation(qv_gaussian_nd_t *g, qv_core_tensor_t *out, qv_machine_t *m);
void qv_gaussian_nd__get_min(qv_gaussian_nd_t *g, qv_core_tensor_t *out, qv_machine_t *m);
void qv_gaussian_nd__get_max(qv_gaussian_nd_t *g, qv_core_tensor_t *out, qv_machine_t *m);
void qv_gaussian_nd__get_sum(qv_gaussian_nd_t *g, qv_core_tensor_t *out, qv_machine_t *m);
void qv_gaussian_nd__get_sumsq(qv_gaussian_nd_t *g, qv_core_tensor_t *out, qv_machine_t *m);
void qv_gaussian_nd__min_max_scaling(qv_gaussian_nd_t *g, const qv_core_tensor_t *in, qv_core_tensor_t *out,
                                     qv_machine_t *m);
void qv_gaussian_nd__inverse_min_max_scaling(qv_gaussian_nd_t *g, const qv_core_tensor_t *in,
                                             qv_core_tensor_t *out, qv_machine_t *m);
void qv_gaussian_nd__standard_scaling(qv_gaussian_nd_t *g, const qv_core_tensor_t *in, qv_core_tensor_t *out,
                                      qv_machine_t *m);
void qv_gaussian_nd__inverse_standard_scaling(qv_gaussian_nd_t *g, const qv_core_tensor_t *in,
                                              qv_core_tensor_t *out, qv_machine_t *m);
/* Adds `rows` observations of d values (row-major) to the statistics. */
void qv_gaussian__profile_nd_f32(int32_t rows, int32_t d, const float *x, float *min, float *max, float *sum,
                                 float *products, int64_t *count);
void qv_gaussian__profile_nd_f64(int32_t rows, int32_t d, const double *x, double *min, double *max, double *sum,
                                 double *products, int64_t *count);
void qv_gaussian_nd__finalize(qv_gaussian_nd_t *g, qv_machine_t *m);

/* The hex JSON form {"_type":"<module.Type>","data":"<hex>"} of an object:
   the program's ABI header and the object's saved form, two lowercase hex
   digits a byte. */
void qv_ml_GaussianND__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog);

/* ---- eigen decomposition ---- */

extern const char *const ERROR_DECOMPOSE_EVD_WRONG_DIM_TYPE;      /* 4 */
extern const char *const ERROR_DECOMPOSE_EVD_NOT_SQUARE;          /* 4 "Tensor should be square N=M" */
extern const char *const ERROR_DECOMPOSE_EVD_LAPACK;              /* 12 "Error in lapack" */
extern const char *const ERROR_DECOMPOSE_EVD_WRONG_WORKSPACE_SIZE; /* 12 "Error wrong workspace size" */

typedef struct qv_evd {
  qv_core_tensor_t *vectors; /* [n, n], eigenvector k in row k */
  qv_core_tensor_t *values;  /* [n], real parts */
} qv_evd_t;

qv_evd_t *qv_evd__create(qv_machine_t *m);
void qv_evd__decompose(qv_evd_t *evd, const qv_core_tensor_t *matrix, qv_machine_t *m);
int64_t qv_evd__decompose_workspace_f32(int64_t n, qv_machine_t *m);
int64_t qv_evd__decompose_workspace_f64(int64_t n, qv_machine_t *m);
bool qv_evd__decompose_f32(int64_t n, const float *matrix, float *values, float *vectors, void *work,
                           int64_t work_bytes, qv_machine_t *m);
bool qv_evd__decompose_f64(int64_t n, const double *matrix, double *values, double *vectors, void *work,
                           int64_t work_bytes, qv_machine_t *m);
void qv_evd__finalize(qv_evd_t *evd, qv_machine_t *m);

/* ---- PCA ---- */

extern const double PCA_DEFAULT_THRESHOLD; /* 0.95 */
extern const char *const ERROR_PCA_WRONG_DIM_TYPE;
extern const char *const ERROR_PCA_SQUARE;
extern const char *const ERROR_INIT_PCA;       /* "Init pca with correlation first" */
extern const char *const ERROR_PCA_WRONG_DIM;  /* "Selected dim can't exceed original dim" */
extern const char *const ERROR_SELECT_DIM_PCA; /* "Selected dim first before transforming" */

typedef struct qv_pca {
  qv_object_t header;
  qv_evd_t evd; /* eigenvectors, eigenvalues */
  qv_core_tensor_t *avg;
  qv_core_tensor_t *std;
  qv_core_tensor_t *correlation;
  qv_core_tensor_t *sorted_values; /* [n], descending for a symmetric matrix */
  qv_core_tensor_t *space;         /* [n, n], one component a row */
  qv_core_tensor_t *projection;    /* [dim, n] */
  qv_core_tensor_t *ratios;        /* [n + 1], cumulative explained variance */
  int32_t best_dim;
  int32_t selected_dim;
  double threshold;
} qv_pca_t;

void qv_pca__init(qv_pca_t *pca, const qv_core_tensor_t *correlation, const qv_core_tensor_t *avg,
                  const qv_core_tensor_t *std, qv_machine_t *m);
void qv_pca__set_dim(qv_pca_t *pca, int32_t dim, qv_machine_t *m);
int32_t qv_pca__get_best_dim(qv_pca_t *pca, qv_machine_t *m);
void qv_pca__transform(qv_pca_t *pca, const qv_core_tensor_t *input, qv_core_tensor_t *out, qv_machine_t *m);
void qv_pca__inverse_transform(qv_pca_t *pca, const qv_core_tensor_t *input, qv_core_tensor_t *out,
                               qv_machine_t *m);
void qv_pca__finalize(qv_pca_t *pca, qv_machine_t *m);

/* ---- Polynomial ---- */

typedef struct qv_polynomial {
  qv_object_t header;
  int8_t degree;
  void *coefficients; /* degree + 1 elements of `type`, or null */
  int64_t coefficient_bytes;
  double origin;
  double scale;
  uint8_t type; /* 2 f32, 3 f64, 0 before a fit */
  qv_polynomial_work_t *work;
} qv_polynomial_t;

double qv_polynomial_fit_f64(qv_polynomial_t *p, int64_t n, const double *x, const double *y, qv_machine_t *m);
float qv_polynomial_fit_f32(qv_polynomial_t *p, int64_t n, const float *x, const float *y, qv_machine_t *m);
void qv_polynomial__process_X_f64(qv_polynomial_t *p, const double *x);
void qv_polynomial__process_X_f32(qv_polynomial_t *p, const float *x);

#ifdef __cplusplus
}
#endif

#endif
