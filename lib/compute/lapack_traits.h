// One name per LAPACK and BLAS routine for both precisions, so that the
// linear algebra is written once as templates over float and double.
#ifndef QV_LIB_COMPUTE_LAPACK_TRAITS_H
#define QV_LIB_COMPUTE_LAPACK_TRAITS_H

#include "lib/compute/lapack.h"
#include "qv/tensor.h"

namespace qv_lapack {

// Lets templates over float and double reach the LAPACK and BLAS routine of their precision as
// Routines<T>::name. The methods take sizes and factors by value, pass the addresses of these
// copies to the Fortran entry points, and add the lengths of the character arguments. Arrays and
// workspace belong to the caller, and where a routine has an info argument, errors come back
// through it unexamined. The general template has no definition, so any other element type fails
// to compile.
template <typename T>
struct Routines;

// Both specializations must keep the same method names and parameter order, because one template
// body is compiled against either.
template <>
struct Routines<double> {
  // Lets a template name the tensor element type that goes with T.
  static constexpr uint8_t type = QV_TENSOR_F64;
  static void geqrf(lapack_int m, lapack_int n, double *a, lapack_int lda, double *tau, double *work,
                    lapack_int lwork, lapack_int *info) {
    dgeqrf_(&m, &n, a, &lda, tau, work, &lwork, info);
  }
  // Works on what geqrf left behind: a holds the reflectors and tau their factors, and a is
  // overwritten with the columns of Q.
  static void orgqr(lapack_int m, lapack_int n, lapack_int k, double *a, lapack_int lda, const double *tau,
                    double *work, lapack_int lwork, lapack_int *info) {
    dorgqr_(&m, &n, &k, a, &lda, tau, work, &lwork, info);
  }
  // Applies Q straight from the reflectors, without forming it, and overwrites c. The closing 1, 1
  // are the lengths of side and trans, one letter each.
  static void ormqr(const char *side, const char *trans, lapack_int m, lapack_int n, lapack_int k, const double *a,
                    lapack_int lda, const double *tau, double *c, lapack_int ldc, double *work, lapack_int lwork,
                    lapack_int *info) {
    dormqr_(side, trans, &m, &n, &k, a, &lda, tau, c, &ldc, work, &lwork, info, 1, 1);
  }
  // The solution replaces b. There is no info argument, so a zero on the diagonal of the triangle
  // is not reported.
  static void trsm(const char *side, const char *uplo, const char *transa, const char *diag, lapack_int m,
                   lapack_int n, double alpha, const double *a, lapack_int lda, double *b, lapack_int ldb) {
    dtrsm_(side, uplo, transa, diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
  }
  static void gemm(const char *ta, const char *tb, lapack_int m, lapack_int n, lapack_int k, double alpha,
                   const double *a, lapack_int lda, const double *b, lapack_int ldb, double beta, double *c,
                   lapack_int ldc) {
    dgemm_(ta, tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
  }
  // Eigenvalues and eigenvectors of a symmetric matrix (its lower triangle).
  static void syev(lapack_int n, double *a, double *w, double *work, lapack_int lwork, lapack_int *info) {
    // n serves as both order and leading dimension, so a must be packed n by n. The eigenvectors
    // replace its contents.
    dsyev_("V", "L", &n, a, &n, w, work, &lwork, info, 1, 1);
  }
  // Eigenvalues and right eigenvectors of a general matrix.
  static void geev(lapack_int n, double *a, double *wr, double *wi, double *vr, double *work, lapack_int lwork,
                   lapack_int *info) {
    // "N" leaves out the left eigenvectors, so their array is not referenced and vr merely fills
    // its place. A complex pair takes two neighbouring columns of vr, the real part and then the
    // imaginary part.
    dgeev_("N", "V", &n, a, &n, wr, wi, vr, &n, vr, &n, work, &lwork, info, 1, 1);
  }
};

// Mirrors the double version call for call; a change to one belongs in the other too.
template <>
struct Routines<float> {
  static constexpr uint8_t type = QV_TENSOR_F32;
  static void geqrf(lapack_int m, lapack_int n, float *a, lapack_int lda, float *tau, float *work, lapack_int lwork,
                    lapack_int *info) {
    sgeqrf_(&m, &n, a, &lda, tau, work, &lwork, info);
  }
  static void orgqr(lapack_int m, lapack_int n, lapack_int k, float *a, lapack_int lda, const float *tau,
                    float *work, lapack_int lwork, lapack_int *info) {
    sorgqr_(&m, &n, &k, a, &lda, tau, work, &lwork, info);
  }
  static void ormqr(const char *side, const char *trans, lapack_int m, lapack_int n, lapack_int k, const float *a,
                    lapack_int lda, const float *tau, float *c, lapack_int ldc, float *work, lapack_int lwork,
                    lapack_int *info) {
    sormqr_(side, trans, &m, &n, &k, a, &lda, tau, c, &ldc, work, &lwork, info, 1, 1);
  }
  static void trsm(const char *side, const char *uplo, const char *transa, const char *diag, lapack_int m,
                   lapack_int n, float alpha, const float *a, lapack_int lda, float *b, lapack_int ldb) {
    strsm_(side, uplo, transa, diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
  }
  static void gemm(const char *ta, const char *tb, lapack_int m, lapack_int n, lapack_int k, float alpha,
                   const float *a, lapack_int lda, const float *b, lapack_int ldb, float beta, float *c,
                   lapack_int ldc) {
    sgemm_(ta, tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
  }
  // Eigenvalues and eigenvectors of a symmetric matrix (its lower triangle).
  static void syev(lapack_int n, float *a, float *w, float *work, lapack_int lwork, lapack_int *info) {
    ssyev_("V", "L", &n, a, &n, w, work, &lwork, info, 1, 1);
  }
  // Eigenvalues and right eigenvectors of a general matrix.
  static void geev(lapack_int n, float *a, float *wr, float *wi, float *vr, float *work, lapack_int lwork,
                   lapack_int *info) {
    sgeev_("N", "V", &n, a, &n, wr, wi, vr, &n, vr, &n, work, &lwork, info, 1, 1);
  }
};

}  // namespace qv_lapack

#endif
