// Batched matrix products of tensors through BLAS's xGEMM: a row-major
// product is computed as the column-major product of the transposes.
#include "lib/compute/lapack_traits.h"
#include "lib/core/tensor_internal.h"
#include "qv/tensor_linalg.h"

using qv_lapack::Routines;
using qv_tensor::fail;

namespace {

using desc_t = qv_core_tensor_descriptor_t;

// The product of the leading dimensions (all but the last two, 0 counting
// as 1) of a descriptor with 3 or more dimensions; 1 otherwise.
int64_t batch_of(const desc_t &d) {
  int64_t b = 1;
  // A 2-dimensional tensor never enters the loop and counts as one matrix; a shape {2, 0, 4, 5}
  // counts as 2.
  for (int k = 0; k + 2 < d.nb_dim; k++) b *= d.shape[k] == 0 ? 1 : d.shape[k];
  return b;
}

// Computes c = alpha * op(a) * op(b) + beta * c for each matrix of the stack. Row-major data read
// as column-major is the transpose, and the transpose of a product swaps its factors: b is
// therefore passed first, and cols comes before rows. The transpose flags keep their meaning for
// their own operand. The shapes must have been checked by the caller.
template <typename T>
void gemm_batches(const qv_core_tensor_t *a, bool ta, const qv_core_tensor_t *b, bool tb, qv_core_tensor_t *c,
                  double alpha, double beta, qv_machine_t *m) {
  const desc_t &da = a->descriptor, &db = b->descriptor, &dc = c->descriptor;
  int64_t rows = dc.shape[dc.nb_dim - 2], cols = dc.shape[dc.nb_dim - 1];
  // The inner dimension of the product: 3 for an a of shape 2 x 3, and also for a transposed a of
  // shape 3 x 2.
  int64_t k = ta ? da.shape[da.nb_dim - 2] : da.shape[da.nb_dim - 1];
  // The leading dimension is the length of a stored row, so it does not depend on the transpose
  // flags.
  int64_t lda = da.shape[da.nb_dim - 1], ldb = db.shape[db.nb_dim - 1], ldc = cols;
  // An operand of one matrix (2-dimensional, or a stack of one) is shared
  // by every product; otherwise both stacks have the same count.
  const int64_t count_a = batch_of(da), count_b = batch_of(db);
  const int64_t batches = count_a > count_b ? count_a : count_b;
  if (batches < 1 || rows == 0 || cols == 0) return;
  // A step of 0 makes every product reuse the single matrix. The element count rows * k is the
  // same whether or not a is transposed.
  int64_t step_a = count_a > 1 ? rows * k : 0;
  int64_t step_b = count_b > 1 ? k * cols : 0;
  int64_t step_c = rows * cols;
  const T *pa = static_cast<const T *>(a->data);
  const T *pb = static_cast<const T *>(b->data);
  T *pc = static_cast<T *>(c->data);
  if (pa == nullptr || pb == nullptr || pc == nullptr) return;
  qv_lapack::clear();
  for (int64_t i = 0; i < batches; i++) {
    // BLAS rejects a leading dimension of 0, hence the minimum of 1 for empty operands.
    Routines<T>::gemm(tb ? "T" : "N", ta ? "T" : "N", cols, rows, k, (T)alpha, pb + i * step_b,
                      ldb < 1 ? 1 : ldb, pa + i * step_a, lda < 1 ? 1 : lda, (T)beta, pc + i * step_c,
                      ldc < 1 ? 1 : ldc);
    if (!qv_lapack::check(m)) return;
  }
  qv_tensor::mark_dirty(c);
}

}  // namespace

extern "C" {

// The result tensor must already have its final shape, from which the product takes its rows and
// columns. With a beta other than 0 its old contents enter the result.
void qv_tensor__matmult_generic(const qv_core_tensor_t *a, bool trans_a, const qv_core_tensor_t *b, bool trans_b,
                                qv_core_tensor_t *c, qv_machine_t *m, double alpha, double beta) {
  if (!qv_core_tensor_descriptor__tensor_mult_check_result(&a->descriptor, trans_a, &b->descriptor, trans_b,
                                                           &c->descriptor, m))
    return;
  if (a->descriptor.type == QV_TENSOR_F64)
    gemm_batches<double>(a, trans_a, b, trans_b, c, alpha, beta, m);
  else if (a->descriptor.type == QV_TENSOR_F32)
    gemm_batches<float>(a, trans_a, b, trans_b, c, alpha, beta, m);
}

void qv_tensor__matmult(const qv_core_tensor_t *a, const qv_core_tensor_t *b, qv_core_tensor_t *c, qv_machine_t *m) {
  const desc_t &da = a->descriptor, &db = b->descriptor;
  if (!qv_core_tensor_descriptor__tensor_mult_check(&da, false, &db, false, m)) return;
  int64_t rows = da.shape[da.nb_dim - 2], cols = db.shape[db.nb_dim - 1];
  int64_t ba = batch_of(da), bb = batch_of(db);
  int64_t batch = ba > bb ? ba : bb;
  int r = da.nb_dim > db.nb_dim ? da.nb_dim : db.nb_dim;
  // The leading dimensions come from the operand with the larger stack or more dimensions, and
  // from b when a leads in neither.
  const desc_t &from = (da.nb_dim > db.nb_dim || ba > bb) ? da : db;
  int64_t dims[QV_TENSOR_MAX_DIM] = {};
  int lead = r - 2, have = from.nb_dim - 2;
  for (int k = 0; k < lead; k++) {
    // Aligns the leading dimensions to the right and pads with 1: a of shape {5, 3, 4} times b of
    // shape {1, 1, 4, 6} gives {1, 5, 3, 6}.
    int src = k - (lead - have);
    dims[k] = src >= 0 ? from.shape[src] : 1;
  }
  dims[r - 2] = rows;
  dims[r - 1] = cols;
  int64_t count = 1;
  for (int k = 0; k < r; k++) count *= dims[k];
  // A leading dimension of 0 counts as 1 in batch but makes count 0, so both products are held to
  // the limit.
  if (batch * rows * cols > QV_TENSOR_MAX_SIZE || count > QV_TENSOR_MAX_SIZE)
    return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
  if (!qv_core_tensor__init_xd(c, r, dims, da.type, m)) return;
  // The product can return before writing anything, for instance when an operand has no data; the
  // result then holds zeros.
  if (c->data != nullptr && c->descriptor.bytes > 0) memset(c->data, 0, (size_t)c->descriptor.bytes);
  qv_tensor__matmult_generic(a, false, b, false, c, m, 1.0, 0.0);
}

}  // extern "C"
