// QR decomposition of a matrix held in a tensor and the least-squares solve
// with it: the holder, the workspace queries, and the proper steps, which
// convert between the row-major tensors and LAPACK's column-major layout.
#include <algorithm>

#include "lib/compute/lapack_traits.h"
#include "lib/core/tensor_internal.h"
#include "qv/tensor_linalg.h"

using qv_lapack::Routines;
using qv_tensor::fail;

extern "C" {
// Factors a matrix as Q times R and solves least-squares problems with the stored factors. A
// holder from qv_qr__create owns the tensors for factors, Q, R and tau; decomposing fills them
// together with the dimensions and the rank flag, and qv_qr__solve needs that done first. Holder
// calls pass through a tensor-level step that allocates the workspace, then reach the templates
// that call LAPACK. The f64 and f32 entry points offer the same templates on plain buffers with
// the caller's workspace. Factors stay column-major for LAPACK, while Q, R and the solution are
// row-major.
const char *const ERROR_DECOMPOSE_QR_WRONG_DIM_TYPE =
    "Decomposition can support only 2 dimensions, and only f32 and f64 types";
const char *const ERROR_DECOMPOSE_QR_LAPACK = "Error in lapack";
const char *const ERROR_DECOMPOSE_QR_WRONG_WORKSPACE_SIZE = "Error wrong workspace size";
const char *const ERROR_DECOMPOSE_QR_LAPACK_DIM = "Error in lapack less points than dimensions";
}

namespace {

constexpr const char *kFewerRows = "QR decomposition needs at least as many rows as columns";

// Joins two signs of failure: qv_lapack::check returning false, and a positive info, for which the
// error is raised here.
bool lapack_failed(lapack_int info, qv_machine_t *m) {
  if (!qv_lapack::check(m)) return true;
  if (info > 0) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_LAPACK);
    return true;
  }
  return false;
}

// The optimal workspace, in elements, that a query left in work[0].
template <typename T>
lapack_int optimal(T w) {
  // LAPACK returns the length as a floating value, such as 96.0 for 96 elements. Its work length
  // must be at least 1.
  lapack_int n = (lapack_int)w;
  return n < 1 ? 1 : n;
}

// Returns the workspace in bytes, or 0 when the query failed. The buffer must hold the larger of
// LAPACK's scratch space and rows * cols elements, since decompose also uses it to reorder Q. A 6
// x 2 f64 matrix with an optimal length of 64 needs 64 * 8 = 512 bytes.
template <typename T>
int64_t decompose_workspace(int64_t rows, int64_t cols, int64_t *elements, qv_machine_t *m) {
  lapack_int info = 0;
  T query = 0;
  qv_lapack::clear();
  // Null matrices are allowed because a length of -1 makes the call compute only the workspace
  // size.
  Routines<T>::geqrf(rows, cols, nullptr, std::max<int64_t>(rows, 1), nullptr, &query, -1, &info);
  if (elements != nullptr) *elements = rows * cols;
  if (lapack_failed(info, m)) return 0;
  return std::max<int64_t>(rows * cols, optimal(query)) * (int64_t)sizeof(T);
}

// Takes a row-major input and leaves factors column-major, with R on and above the diagonal and
// the reflectors below it. A null q skips forming Q. The outputs may be partly written when it
// returns false.
template <typename T>
bool decompose(int64_t rows, int64_t cols, const T *input, T *factors, T *q, T *r, T *tau, uint8_t *full_rank,
               T *work, int64_t work_bytes, qv_machine_t *m) {
  if (rows < cols) {
    fail(m, QV_ERROR_WRONG_PARAMS, kFewerRows);
    return false;
  }
  const int64_t mm = rows, n = cols, k = std::min(rows, cols);
  // Reorders rows into columns: in a 3 x 2 matrix, element (1, 0) moves from input[2] to
  // factors[1].
  for (int64_t i = 0; i < mm; i++)
    for (int64_t j = 0; j < n; j++) factors[i + j * mm] = input[i * n + j];
  lapack_int info = 0;
  T query = 0;
  qv_lapack::clear();
  Routines<T>::geqrf(mm, n, factors, mm, tau, &query, -1, &info);
  if (lapack_failed(info, m)) return false;
  lapack_int lwork = optimal(query);
  // Both needs are tested, the scratch space of LAPACK and the room for a whole copy of Q.
  if (work == nullptr || work_bytes < lwork * (int64_t)sizeof(T) || work_bytes < mm * n * (int64_t)sizeof(T)) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_WRONG_WORKSPACE_SIZE);
    return false;
  }
  Routines<T>::geqrf(mm, n, factors, mm, tau, work, lwork, &info);
  if (lapack_failed(info, m)) return false;
  if (q != nullptr) {
    // The next call replaces the reflectors by the explicit columns of Q, so it works on a copy;
    // solve still needs the reflectors in factors.
    memcpy(q, factors, (size_t)(mm * n) * sizeof(T));
    Routines<T>::orgqr(mm, n, k, q, mm, tau, work, lwork, &info);
    if (lapack_failed(info, m)) return false;
    // Q to row-major through the workspace.
    for (int64_t i = 0; i < mm; i++)
      for (int64_t j = 0; j < n; j++) work[i * n + j] = q[i + j * mm];
    memcpy(q, work, (size_t)(mm * n) * sizeof(T));
  }
  // The lower triangle of r is cleared and only the upper part copied, because factors holds
  // reflectors below the diagonal.
  std::fill(r, r + n * n, T(0));
  for (int64_t i = 0; i < n; i++)
    for (int64_t row = 0; row <= i; row++) r[row * n + i] = factors[row + i * mm];
  *full_rank = 1;
  // A zero on the diagonal of R would be a division by zero in the triangular solve. The test is
  // exact, so a tiny but nonzero value still counts as full rank.
  for (int64_t i = 0; i < n; i++) {
    if (factors[i + i * mm] == T(0)) {
      *full_rank = 0;
      break;
    }
  }
  return true;
}

// Returns bytes, or 0 when the query failed. The cols * p elements are the room solve needs to
// reorder the solution for p right-hand sides.
template <typename T>
int64_t solve_workspace(int64_t rows, int64_t cols, int64_t k, int64_t p, int64_t *elements, qv_machine_t *m) {
  lapack_int info = 0;
  T query = 0;
  qv_lapack::clear();
  lapack_int ld = std::max<int64_t>(rows, 1);
  Routines<T>::ormqr("L", "T", rows, p, k, nullptr, ld, nullptr, nullptr, ld, &query, -1, &info);
  if (elements != nullptr) *elements = cols * p;
  if (lapack_failed(info, m)) return 0;
  return std::max<int64_t>(cols * p, optimal(query)) * (int64_t)sizeof(T);
}

// The buffer x must hold rows * p elements, although the solution has only cols * p, because it
// begins as a full copy of b. The solution ends up packed row-major at its start.
template <typename T>
bool solve(int64_t rows, int64_t cols, int64_t k, int64_t p, const T *factors, const T *tau, const T *b, T *x,
           T *work, int64_t work_bytes, qv_machine_t *m) {
  const int64_t mm = rows, n = cols;
  for (int64_t i = 0; i < mm; i++)
    for (int64_t j = 0; j < p; j++) x[i + j * mm] = b[i * p + j];
  lapack_int info = 0;
  T query = 0;
  qv_lapack::clear();
  Routines<T>::ormqr("L", "T", mm, p, k, factors, mm, tau, x, mm, &query, -1, &info);
  if (lapack_failed(info, m)) return false;
  lapack_int lwork = optimal(query);
  if (work == nullptr || work_bytes < lwork * (int64_t)sizeof(T)) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_WRONG_WORKSPACE_SIZE);
    return false;
  }
  // Applies Q^T through the stored reflectors, so a decomposition without an explicit Q is enough.
  Routines<T>::ormqr("L", "T", mm, p, k, factors, mm, tau, x, mm, work, lwork, &info);
  if (lapack_failed(info, m)) return false;
  if (work_bytes < n * p * (int64_t)sizeof(T)) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_WRONG_WORKSPACE_SIZE);
    return false;
  }
  // With fewer rows than columns the factors hold no n x n triangle to solve with.
  if (mm < n) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_LAPACK_DIM);
    return false;
  }
  // Solves in the first n rows of each column of x; the rows below them are not part of the
  // solution.
  Routines<T>::trsm("L", "U", "N", "N", n, p, T(1), factors, mm, x, mm);
  if (!qv_lapack::check(m)) return false;
  std::fill(work, work + n * p, T(0));
  // The columns of x lie mm elements apart, so the packed copy is built in work first. With mm =
  // 3, n = 2 and p = 2, element (1, 1) goes from x[4] to work[3].
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < p; j++) work[i * p + j] = x[i + j * mm];
  memcpy(x, work, (size_t)(n * p) * sizeof(T));
  return true;
}

bool is_real(uint8_t type) { return type == QV_TENSOR_F32 || type == QV_TENSOR_F64; }

// Gets a workspace of the right size for decompose and releases it afterwards. The outcome reaches
// the caller through the machine's error, not through a return value.
template <typename T>
void decompose_tensor(qv_qr_t *qr, const qv_core_tensor_t *x, bool with_q, qv_machine_t *m) {
  int64_t rows = qr->rows, cols = qr->cols;
  int64_t bytes = decompose_workspace<T>(rows, cols, nullptr, m);
  // A failed query gives 0 bytes and a null workspace, with which decompose stops before it
  // factors anything.
  T *work = bytes > 0 ? static_cast<T *>(qv_malloc_tls((size_t)bytes)) : nullptr;
  if (bytes > 0 && work == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  decompose<T>(rows, cols, static_cast<const T *>(x->data), static_cast<T *>(qr->factors->data),
               with_q ? static_cast<T *>(qr->q->data) : nullptr, static_cast<T *>(qr->r->data),
               static_cast<T *>(qr->tau->data), &qr->full_rank, work, bytes, m);
  if (work != nullptr) qv_free_tls(work, (size_t)bytes);
}

template <typename T>
void solve_tensor(const qv_qr_t *qr, const qv_core_tensor_t *b, qv_core_tensor_t *x, int64_t p, qv_machine_t *m) {
  int64_t bytes = solve_workspace<T>(qr->rows, qr->cols, qr->k, p, nullptr, m);
  T *work = bytes > 0 ? static_cast<T *>(qv_malloc_tls((size_t)bytes)) : nullptr;
  if (bytes > 0 && work == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  bool ok = solve<T>(qr->rows, qr->cols, qr->k, p, static_cast<const T *>(qr->factors->data),
                     static_cast<const T *>(qr->tau->data), static_cast<const T *>(b->data),
                     static_cast<T *>(x->data), work, bytes, m);
  // The release takes the same byte count as the allocation, and runs before the result is tested
  // so that a failure does not keep the buffer.
  if (work != nullptr) qv_free_tls(work, (size_t)bytes);
  if (!ok) return;
  // The tensor was created with enough rows for all of b and is now cut to the solution: a 5 x 3
  // problem with p = 2 goes from 5 x 2 to 3 x 2, size 6.
  x->descriptor.shape[0] = (int32_t)qr->cols;
  x->descriptor.size = (int32_t)(qr->cols * p);
  qv_tensor::mark_dirty(x);
}

}  // namespace

extern "C" {

qv_qr_t *qv_qr__create(qv_machine_t *m) {
  auto *qr = static_cast<qv_qr_t *>(qv_malloc_tls(sizeof(qv_qr_t)));
  if (qr == nullptr) return nullptr;
  // Zeroed slots let qv_qr__finalize release a holder that is only partly built, and zero rows
  // mark it as not yet decomposed.
  memset(qr, 0, sizeof *qr);
  qv_core_tensor_t **slots[] = {&qr->factors, &qr->q, &qr->r, &qr->tau};
  for (qv_core_tensor_t **slot : slots) {
    qv_object_t *t = qv_core_Tensor__create();
    if (t == nullptr) {
      qv_qr__finalize(qr, m);
      return nullptr;
    }
    *slot = qv_tensor::as_tensor(t);
  }
  return qr;
}

// Releases the holder's reference to each tensor and then the holder itself. Null is accepted, and
// so are empty slots.
void qv_qr__finalize(qv_qr_t *qr, qv_machine_t *m) {
  if (qr == nullptr) return;
  for (qv_core_tensor_t *t : {qr->factors, qr->q, qr->r, qr->tau})
    if (t != nullptr) qv_object__un_mark(&t->header, m);
  qv_free_tls(qr, sizeof *qr);
}

int64_t qv_qr__decompose_workspace_f64(int64_t rows, int64_t cols, int64_t *elements, qv_machine_t *m) {
  return decompose_workspace<double>(rows, cols, elements, m);
}
int64_t qv_qr__decompose_workspace_f32(int64_t rows, int64_t cols, int64_t *elements, qv_machine_t *m) {
  return decompose_workspace<float>(rows, cols, elements, m);
}

bool qv_qr__decompose_f64(int64_t rows, int64_t cols, const double *input, double *factors, double *q, double *r,
                          double *tau, uint8_t *full_rank, double *work, int64_t work_bytes, qv_machine_t *m) {
  return decompose<double>(rows, cols, input, factors, q, r, tau, full_rank, work, work_bytes, m);
}
bool qv_qr__decompose_f32(int64_t rows, int64_t cols, const float *input, float *factors, float *q, float *r,
                          float *tau, uint8_t *full_rank, float *work, int64_t work_bytes, qv_machine_t *m) {
  return decompose<float>(rows, cols, input, factors, q, r, tau, full_rank, work, work_bytes, m);
}

}  // extern "C"

namespace {

// Validates the matrix before it touches the holder, so a refused input leaves the previous
// decomposition in place. Accepted dimensions are recorded, and the tensors are shaped to match
// before any LAPACK call.
void decompose_holder(qv_qr_t *qr, const qv_core_tensor_t *x, bool with_q, qv_machine_t *m) {
  const qv_core_tensor_descriptor_t &d = x->descriptor;
  if (d.nb_dim != 2 || !is_real(d.type)) return fail(m, QV_ERROR_WRONG_PARAMS, ERROR_DECOMPOSE_QR_WRONG_DIM_TYPE);
  int64_t rows = d.shape[0], cols = d.shape[1];
  if (rows < 1 || cols < 1 || x->data == nullptr)
    return fail(m, QV_ERROR_WRONG_PARAMS, ERROR_DECOMPOSE_QR_WRONG_DIM_TYPE);
  if (rows < cols) return fail(m, QV_ERROR_WRONG_PARAMS, kFewerRows);
  qr->rows = rows;
  qr->cols = cols;
  qr->k = std::min(rows, cols);
  // A column-major rows x cols matrix occupies memory like a row-major cols x rows one, so the
  // factors tensor is declared with its dimensions swapped.
  const int64_t factors_dims[2] = {cols, rows}, q_dims[2] = {rows, cols}, r_dims[2] = {cols, cols};
  const int64_t tau_dims[1] = {qr->k};
  // The chain stops at the first tensor that cannot be initialised. Without Q, the q tensor is
  // neither reshaped nor cleared.
  if (!qv_core_tensor__init_2d_internal(qr->factors, factors_dims, d.type, m) ||
      !qv_core_tensor__init_1d_internal(qr->tau, tau_dims, d.type, m) ||
      (with_q && !qv_core_tensor__init_2d_internal(qr->q, q_dims, d.type, m)) ||
      !qv_core_tensor__init_2d_internal(qr->r, r_dims, d.type, m))
    return;
  if (d.type == QV_TENSOR_F64)
    decompose_tensor<double>(qr, x, with_q, m);
  else
    decompose_tensor<float>(qr, x, with_q, m);
}

}  // namespace

extern "C" {

void qv_qr__decompose(qv_qr_t *qr, const qv_core_tensor_t *x, qv_machine_t *m) { decompose_holder(qr, x, true, m); }

// Skips Q, which saves work when only qv_qr__solve follows; the q tensor keeps whatever an earlier
// call left there.
void qv_qr__decompose_factors(qv_qr_t *qr, const qv_core_tensor_t *x, qv_machine_t *m) {
  decompose_holder(qr, x, false, m);
}

int64_t qv_qr__solve_workspace_f64(int64_t rows, int64_t cols, int64_t k, int64_t p, int64_t *elements,
                                   qv_machine_t *m) {
  return solve_workspace<double>(rows, cols, k, p, elements, m);
}
int64_t qv_qr__solve_workspace_f32(int64_t rows, int64_t cols, int64_t k, int64_t p, int64_t *elements,
                                   qv_machine_t *m) {
  return solve_workspace<float>(rows, cols, k, p, elements, m);
}

bool qv_qr__solve_f64(int64_t rows, int64_t cols, int64_t k, int64_t p, const double *factors, const double *tau,
                      const double *b, double *x, double *work, int64_t work_bytes, qv_machine_t *m) {
  return solve<double>(rows, cols, k, p, factors, tau, b, x, work, work_bytes, m);
}
bool qv_qr__solve_f32(int64_t rows, int64_t cols, int64_t k, int64_t p, const float *factors, const float *tau,
                      const float *b, float *x, float *work, int64_t work_bytes, qv_machine_t *m) {
  return solve<float>(rows, cols, k, p, factors, tau, b, x, work, work_bytes, m);
}

// Finds the x that minimises the distance between A x and b for each column of b, where A is the
// decomposed matrix. x is initialised before b is read, so they must be different tensors.
void qv_qr__solve(const qv_qr_t *qr, const qv_core_tensor_t *b, qv_core_tensor_t *x, qv_machine_t *m) {
  if (qr->rows < 1 || qr->cols < 1) return fail(m, QV_ERROR_WRONG_PARAMS, "Decompose qr first");
  // A zero on R's diagonal leaves no unique solution, so the solve is refused before x is changed.
  if (!qr->full_rank) return fail(m, QV_ERROR_WRONG_PARAMS, "QR is not full rank");
  const qv_core_tensor_descriptor_t &d = b->descriptor;
  if (d.nb_dim != 2) return fail(m, QV_ERROR_WRONG_PARAMS, "Tensor B should have 2 dims");
  if (d.shape[0] != qr->rows) return fail(m, QV_ERROR_WRONG_PARAMS, "A and B have same number of rows");
  if (d.type != qr->factors->descriptor.type) return fail(m, QV_ERROR_WRONG_PARAMS, "A and B should be the same tensor type");
  int64_t p = d.shape[1];
  if (p < 1 || b->data == nullptr) return fail(m, QV_ERROR_WRONG_PARAMS, "Tensor B should have 2 dims");
  // LAPACK transforms b in place over all its rows, so x starts with that many and is shortened
  // after the solve.
  const int64_t dims[2] = {std::max(qr->rows, qr->cols), p};
  if (!qv_core_tensor__init_2d_internal(x, dims, d.type, m)) return;
  if (d.type == QV_TENSOR_F64)
    solve_tensor<double>(qr, b, x, p, m);
  else
    solve_tensor<float>(qr, b, x, p, m);
}

}  // extern "C"
