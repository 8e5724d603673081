// The LAPACK and BLAS routines the tensor linear algebra calls, in their
// standard Fortran interface with 64-bit integers (every argument by
// address, the lengths of character arguments last), and the guard that
// turns a routine's complaint about an argument into a machine error.
#ifndef QV_LIB_COMPUTE_LAPACK_H
#define QV_LIB_COMPUTE_LAPACK_H

#include <cstddef>
#include <cstdint>

#include "qv/machine.h"

using lapack_int = int64_t;

extern "C" {

void sgeqrf_(const lapack_int *m, const lapack_int *n, float *a, const lapack_int *lda, float *tau, float *work,
             const lapack_int *lwork, lapack_int *info);
void dgeqrf_(const lapack_int *m, const lapack_int *n, double *a, const lapack_int *lda, double *tau, double *work,
             const lapack_int *lwork, lapack_int *info);
void sorgqr_(const lapack_int *m, const lapack_int *n, const lapack_int *k, float *a, const lapack_int *lda,
             const float *tau, float *work, const lapack_int *lwork, lapack_int *info);
void dorgqr_(const lapack_int *m, const lapack_int *n, const lapack_int *k, double *a, const lapack_int *lda,
             const double *tau, double *work, const lapack_int *lwork, lapack_int *info);
void sormqr_(const char *side, const char *trans, const lapack_int *m, const lapack_int *n, const lapack_int *k,
             const float *a, const lapack_int *lda, const float *tau, float *c, const lapack_int *ldc, float *work,
             const lapack_int *lwork, lapack_int *info, size_t side_len, size_t trans_len);
void dormqr_(const char *side, const char *trans, const lapack_int *m, const lapack_int *n, const lapack_int *k,
             const double *a, const lapack_int *lda, const double *tau, double *c, const lapack_int *ldc,
             double *work, const lapack_int *lwork, lapack_int *info, size_t side_len, size_t trans_len);
void strsm_(const char *side, const char *uplo, const char *transa, const char *diag, const lapack_int *m,
            const lapack_int *n, const float *alpha, const float *a, const lapack_int *lda, float *b,
            const lapack_int *ldb, size_t, size_t, size_t, size_t);
void dtrsm_(const char *side, const char *uplo, const char *transa, const char *diag, const lapack_int *m,
            const lapack_int *n, const double *alpha, const double *a, const lapack_int *lda, double *b,
            const lapack_int *ldb, size_t, size_t, size_t, size_t);
void sgemm_(const char *transa, const char *transb, const lapack_int *m, const lapack_int *n, const lapack_int *k,
            const float *alpha, const float *a, const lapack_int *lda, const float *b, const lapack_int *ldb,
            const float *beta, float *c, const lapack_int *ldc, size_t, size_t);
void dgemm_(const char *transa, const char *transb, const lapack_int *m, const lapack_int *n, const lapack_int *k,
            const double *alpha, const double *a, const lapack_int *lda, const double *b, const lapack_int *ldb,
            const double *beta, double *c, const lapack_int *ldc, size_t, size_t);

void dgesv_(const lapack_int *n, const lapack_int *nrhs, double *a, const lapack_int *lda, lapack_int *ipiv,
            double *b, const lapack_int *ldb, lapack_int *info);
void ssyev_(const char *jobz, const char *uplo, const lapack_int *n, float *a, const lapack_int *lda, float *w,
            float *work, const lapack_int *lwork, lapack_int *info, size_t, size_t);
void dsyev_(const char *jobz, const char *uplo, const lapack_int *n, double *a, const lapack_int *lda, double *w,
            double *work, const lapack_int *lwork, lapack_int *info, size_t, size_t);
void sgeev_(const char *jobvl, const char *jobvr, const lapack_int *n, float *a, const lapack_int *lda, float *wr,
            float *wi, float *vl, const lapack_int *ldvl, float *vr, const lapack_int *ldvr, float *work,
            const lapack_int *lwork, lapack_int *info, size_t, size_t);
void dgeev_(const char *jobvl, const char *jobvr, const lapack_int *n, double *a, const lapack_int *lda, double *wr,
            double *wi, double *vl, const lapack_int *ldvl, double *vr, const lapack_int *ldvr, double *work,
            const lapack_int *lwork, lapack_int *info, size_t, size_t);

// Called by LAPACK and BLAS when a routine rejects an argument. Ours only
// records the routine and the argument's number for the calling thread;
// the library's own would print, or end the process.
void xerbla_(const char *name, const lapack_int *info, size_t name_len);

}  // extern "C"

namespace qv_lapack {

// Forgets a rejected argument recorded earlier on this thread.
void clear();

// Reports a rejected argument recorded since clear() as runtime_error on
// the machine ("Error in lapack: argument 4 of DGEQRF has an illegal
// value"); false when there was one.
bool check(qv_machine_t *m);

}  // namespace qv_lapack

#endif
