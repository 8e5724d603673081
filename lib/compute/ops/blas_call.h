// One matrix product through BLAS for the kernels: an empty result calls
// nothing, and leading dimensions below 1 are raised to 1, which BLAS
// requires even for an empty matrix.
#ifndef QV_COMPUTE_OPS_BLAS_CALL_H
#define QV_COMPUTE_OPS_BLAS_CALL_H

#include <cstdint>

#include "lib/compute/lapack_traits.h"

namespace qv_ops {

inline int64_t ld(int64_t v) { return v < 1 ? 1 : v; }

template <typename T>
void gemm(const char *ta, const char *tb, int64_t m, int64_t n, int64_t k, T alpha, const T *a, int64_t lda,
          const T *b, int64_t ldb, T beta, T *c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  qv_lapack::Routines<T>::gemm(ta, tb, m, n, k, alpha, a, ld(lda), b, ld(ldb), beta, c, ld(ldc));
}

}  // namespace qv_ops

#endif
