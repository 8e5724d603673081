// The least-squares step of a polynomial fit: QR factorisation of the
// design matrix, Q^T y, and the triangular solve for the coefficients.
#include "lib/compute/lapack_traits.h"
#include "lib/core/tensor_internal.h"
#include "qv/tensor_linalg.h"

using qv_lapack::Routines;
using qv_tensor::fail;

namespace {

// Solves a least-squares fit for its coefficients inside buffers the caller supplies. The values y
// are copied to rhs, the design matrix is factored in place into R and its reflectors, rhs becomes
// Q^T y, and the triangular solve leaves the coefficients in its first cols entries. The design
// must be column-major with rows as its leading dimension, and must be filled again before another
// solve because the factors overwrite it. A failure returns false with the coefficients untouched.
template <typename T>
bool solve(qv_polynomial_work_t *w, T *coefficients, const T *y, qv_machine_t *m) {
  const int64_t rows = w->nrows, cols = w->ncols, k = w->k;
  const int64_t e = (int64_t)sizeof(T);
  // The sizes are in bytes, and rhs needs rows elements, not cols, because it first holds all of
  // y. With 5 points and 3 columns in f64, the design takes 120 bytes and rhs 40.
  if (rows < 1 || cols < 1 || w->design_bytes < rows * cols * e || w->rhs_bytes < rows * e ||
      w->tau_bytes < k * e || w->work_bytes < e) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_WRONG_WORKSPACE_SIZE);
    return false;
  }
  T *a = static_cast<T *>(w->design), *tau = static_cast<T *>(w->tau), *rhs = static_cast<T *>(w->rhs);
  T *work = static_cast<T *>(w->work);
  memcpy(rhs, y, (size_t)(rows * e));
  lapack_int info = 0;
  qv_lapack::clear();
  Routines<T>::geqrf(rows, cols, a, rows, tau, work, w->work_bytes / e, &info);
  if (!qv_lapack::check(m)) return false;
  T query = 0;
  // A work length of -1 only asks for the best size, which comes back in query; rhs is not changed
  // yet.
  Routines<T>::ormqr("L", "T", rows, 1, k, a, rows, tau, rhs, rows, &query, -1, &info);
  if (!qv_lapack::check(m)) return false;
  if (info > 0) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_LAPACK);
    return false;
  }
  lapack_int lwork = (lapack_int)query < 1 ? 1 : (lapack_int)query;
  if (w->work_bytes < lwork * e) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_WRONG_WORKSPACE_SIZE);
    return false;
  }
  Routines<T>::ormqr("L", "T", rows, 1, k, a, rows, tau, rhs, rows, work, lwork, &info);
  if (!qv_lapack::check(m)) return false;
  if (info > 0) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_LAPACK);
    return false;
  }
  if (rows < cols) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_LAPACK_DIM);
    return false;
  }
  // Only the upper triangle of a is read, so the reflectors stored below the diagonal do not
  // disturb the solve.
  Routines<T>::trsm("L", "U", "N", "N", cols, 1, T(1), a, rows, rhs, rows);
  if (!qv_lapack::check(m)) return false;
  memcpy(coefficients, rhs, (size_t)(cols * e));
  return true;
}

}  // namespace

extern "C" {

bool qv_polynomial__solve_f64(qv_polynomial_work_t *w, double *coefficients, const double *y, qv_machine_t *m) {
  return solve<double>(w, coefficients, y, m);
}

bool qv_polynomial__solve_f32(qv_polynomial_work_t *w, float *coefficients, const float *y, qv_machine_t *m) {
  return solve<float>(w, coefficients, y, m);
}

}  // extern "C"
