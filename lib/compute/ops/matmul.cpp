// The matrix product C = alpha op(A) op(B) + beta C of row-major operands
// through BLAS's column-major xGEMM, which is handed the transposed
// problem C^T = op(B)^T op(A)^T: no operand is copied or transposed. A
// stack of matrices is a loop of products over pointer offsets, an operand
// of one matrix being shared (stride 0) by every product.
#include <initializer_list>

#include "lib/compute/lapack_traits.h"
#include "lib/compute/ops/blas_call.h"
#include "lib/compute/ops/ops_internal.h"
#include "qv/compute_vector.h"
#include "qv/machine.h"

using qv_ops::cell_bool;
using qv_ops::cell_f64;

namespace {

using desc_t = qv_core_tensor_descriptor_t;

using qv_ops::gemm;

// m x n is the size of C and k the extent that op(A) and op(B) share. lda, ldb and ldc are the
// stored row lengths in elements, whatever the flags say: A has rows of k elements when ta is
// false and of m when it is true.
template <typename T>
void matmul(bool ta, bool tb, int64_t m, int64_t n, int64_t k, T alpha, const T *a, int64_t lda, const T *b,
            int64_t ldb, T beta, T *c, int64_t ldc) {
  // A row-major matrix read by columns is already its own transpose. So the operands trade places,
  // n comes before m, and each flag still goes with its own operand unchanged. With m = 2, n = 3,
  // k = 4, BLAS sees a 3 x 4 matrix times a 4 x 2 one, giving the 3 x 2 transpose of C.
  gemm<T>(tb ? "T" : "N", ta ? "T" : "N", n, m, k, alpha, b, ldb, a, lda, beta, c, ldc);
}

// Adds the gradients of one product C = alpha op(A) op(B) into da and db.
template <typename T>
void matmul_back(bool ta, bool tb, int64_t m, int64_t n, int64_t k, T alpha, const T *a, int64_t lda, const T *b,
                 int64_t ldb, int64_t ldc, T *da, T *db, const T *dc) {
  // Passed as beta, it makes every product below add to the gradient already in da or db.
  const T one = 1;
  if (da != nullptr) {
    // Without ta, dA += alpha dC op(B)^T; with it, A is stored transposed and dA += alpha op(B)
    // dC^T. BLAS gets the transpose of each, hence the order of the operands. Since it reads B as
    // B^T, the "T" of the first case is what restores B itself. For 1 x 1 matrices with B = 3,
    // alpha = 1 and dC = 1, da grows by 3.
    if (!ta && !tb)
      gemm<T>("T", "N", k, m, n, alpha, b, ldb, dc, ldc, one, da, lda);
    else if (!ta && tb)
      gemm<T>("N", "N", k, m, n, alpha, b, ldb, dc, ldc, one, da, lda);
    else if (ta && !tb)
      gemm<T>("T", "N", m, k, n, alpha, dc, ldc, b, ldb, one, da, lda);
    else
      gemm<T>("T", "T", m, k, n, alpha, dc, ldc, b, ldb, one, da, lda);
  }
  if (db != nullptr) {
    // The mirror case: without tb, dB += alpha op(A)^T dC, and with it dB += alpha dC^T op(A),
    // again handed over transposed. tb decides which factor comes first and the sizes n, k or k,
    // n; ta decides only the flag on A.
    if (!ta && !tb)
      gemm<T>("N", "T", n, k, m, alpha, dc, ldc, a, lda, one, db, ldb);
    else if (!ta && tb)
      gemm<T>("N", "T", k, n, m, alpha, a, lda, dc, ldc, one, db, ldb);
    else if (ta && !tb)
      gemm<T>("N", "N", n, k, m, alpha, dc, ldc, a, lda, one, db, ldb);
    else
      gemm<T>("T", "T", k, n, m, alpha, a, lda, dc, ldc, one, db, ldb);
  }
}

// The sizes, strides and count of the products of a kernel call.
struct Plan {
  bool ta, tb;
  int64_t m, n, k, lda, ldb, ldc;
  // Strides count elements, not bytes, from one matrix of a stack to the next. A count of 0 tells
  // the callers that there is nothing to compute.
  int64_t stride_a, stride_b, stride_c, count;
};

// p starts zeroed, so the early return leaves count at 0, and the return for a single matrix
// leaves the strides at 0. Consts cells 0 and 1 are the transpose flags; the callers read cells 2
// and 3 as alpha and beta.
Plan plan_of(const desc_t &a, const desc_t &b, const desc_t &c, const uint64_t *consts) {
  Plan p{};
  p.ta = cell_bool(consts, 0);
  p.tb = cell_bool(consts, 1);
  int r = c.nb_dim, ra = a.nb_dim;
  if (r < 2 || ra < 2 || b.nb_dim < 2) return p;  // count 0: nothing to do
  p.m = c.shape[r - 2];
  p.n = c.shape[r - 1];
  // k is taken from A as stored: A of shape [4, 2] with ta set is used as 2 x 4, so k is its row
  // count 4.
  p.k = p.ta ? a.shape[ra - 2] : a.shape[ra - 1];
  p.lda = a.shape[ra - 1];
  p.ldb = b.shape[b.nb_dim - 1];
  p.ldc = p.n;
  if (r == 2) {
    p.count = 1;
    return p;
  }
  // An operand that holds one matrix (2-dimensional, or a stack of one) is
  // shared by every product, as the shape rules give the result the other
  // operand's stack; otherwise both stacks have the same count.
  const int64_t count_a = qv_core_tensor_descriptor__matrix_count(&a);
  const int64_t count_b = qv_core_tensor_descriptor__matrix_count(&b);
  // A matrix of A has k * m elements whether or not it is stored transposed, so the flag plays no
  // part; the matrices of a stack must lie back to back. Example: A [5, 2, 3] and B [3, 4] give C
  // [5, 2, 4], with m = 2, n = 4, k = 3, stride_a 6, stride_b 0, stride_c 8 and count 5.
  p.stride_a = count_a == 1 ? 0 : p.k * p.m;
  p.stride_b = count_b == 1 ? 0 : p.k * p.n;
  p.stride_c = p.m * p.n;
  // With one operand shared its count is 1, so the larger count is the length of the other
  // operand's stack.
  p.count = count_a > count_b ? count_a : count_b;
  return p;
}

template <typename T>
void forward(void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs,
             qv_compute_var_t *const *output_descs, const uint64_t *consts) {
  Plan p = plan_of(input_descs[0]->desc, input_descs[1]->desc, output_descs[0]->desc, consts);
  if (p.count < 1) return;
  const T *a = static_cast<const T *>(inputs[0]), *b = static_cast<const T *>(inputs[1]);
  T *c = static_cast<T *>(outputs[0]);
  // Both factors are stored as f64 and rounded to T. With a nonzero beta the old contents of the
  // output enter the result, so they must be set before the call.
  T alpha = (T)cell_f64(consts, 2), beta = (T)cell_f64(consts, 3);
  for (int64_t i = 0; i < p.count; i++)
    matmul<T>(p.ta, p.tb, p.m, p.n, p.k, alpha, a + i * p.stride_a, p.lda, b + i * p.stride_b, p.ldb, beta,
              c + i * p.stride_c, p.ldc);
}

template <typename T>
void backward(void *const *inputs, void *const *input_grads, qv_compute_var_t *const *input_descs,
              void *const *output_grads, qv_compute_var_t *const *output_descs, const uint64_t *consts) {
  Plan p = plan_of(input_descs[0]->desc, input_descs[1]->desc, output_descs[0]->desc, consts);
  if (p.count < 1) return;
  const T *a = static_cast<const T *>(inputs[0]), *b = static_cast<const T *>(inputs[1]);
  // A null entry means that operand needs no gradient.
  T *da = static_cast<T *>(input_grads[0]), *db = static_cast<T *>(input_grads[1]);
  const T *dc = static_cast<const T *>(output_grads[0]);
  // beta scales the old C and has no part in the slopes by A and B, so it is not read here.
  T alpha = (T)cell_f64(consts, 2);
  for (int64_t i = 0; i < p.count; i++) {
    // A gradient has the layout of its operand, so one offset serves both. For a shared operand
    // the offset stays 0 and the contributions of the whole stack add up in its one gradient
    // matrix.
    const int64_t sa = i * p.stride_a, sb = i * p.stride_b;
    // Null is tested before the offset is added: a null pointer moved by sa would no longer
    // compare equal to null, and matmul_back would write through it.
    matmul_back<T>(p.ta, p.tb, p.m, p.n, p.k, alpha, a + sa, p.lda, b + sb, p.ldb, p.ldc,
                   da != nullptr ? da + sa : nullptr, db != nullptr ? db + sb : nullptr, dc + i * p.stride_c);
  }
}

}  // namespace

extern "C" {

// The exported routines take sizes, strides and count from the caller without checking them. The
// backward ones accept beta and c but do not use them. row_to_col passes rows before cols to the
// transpose, the reverse of its own parameter order.
#define QV_OPS_MATMUL(t, T)                                                                                       \
  void qv_compute_blas__matmul_##t(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, T alpha,         \
                                   const T *a, int64_t lda, const T *b, int64_t ldb, T beta, T *c, int64_t ldc) { \
    matmul<T>(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);                                   \
  }                                                                                                              \
  void qv_compute_blas__matmul_tensor_##t(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, T alpha,  \
                                          const T *a, int64_t lda, const T *b, int64_t ldb, T beta, T *c,        \
                                          int64_t ldc, int64_t stride_a, int64_t stride_b, int64_t stride_c,     \
                                          int64_t count) {                                                       \
    for (int64_t i = 0; i < count; i++)                                                                          \
      matmul<T>(trans_a, trans_b, m, n, k, alpha, a + i * stride_a, lda, b + i * stride_b, ldb, beta,            \
                c + i * stride_c, ldc);                                                                          \
  }                                                                                                              \
  void qv_compute_ops_back__matmul_##t(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, T alpha,     \
                                       const T *a, int64_t lda, const T *b, int64_t ldb, T beta, const T *c,     \
                                       int64_t ldc, T *da, T *db, const T *dc) {                                 \
    matmul_back<T>(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, ldc, da, db, dc);                           \
  }                                                                                                              \
  void qv_compute_ops_back__matmul_tensor_##t(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k,       \
                                              T alpha, const T *a, int64_t lda, const T *b, int64_t ldb, T beta, \
                                              const T *c, int64_t ldc, int64_t stride_a, int64_t stride_b,       \
                                              int64_t stride_c, int64_t count, T *da, T *db, const T *dc) {      \
    for (int64_t i = 0; i < count; i++)                                                                          \
      matmul_back<T>(trans_a, trans_b, m, n, k, alpha, a + i * stride_a, lda, b + i * stride_b, ldb, ldc,        \
                     da != nullptr ? da + i * stride_a : nullptr, db != nullptr ? db + i * stride_b : nullptr,   \
                     dc + i * stride_c);                                                                         \
  }                                                                                                              \
  void qv_tensor__row_to_col_##t(T *destination, const T *source, int32_t cols, int32_t rows) {                  \
    qv_compute_ops__transpose_##t(source, destination, rows, cols);                                              \
  }                                                                                                              \
  void qv_compute_matmul__forward_##t(QV_OPS_FORWARD_ARGS) {                                                     \
    forward<T>(inputs, input_descs, outputs, output_descs, consts);                                              \
  }                                                                                                              \
  void qv_compute_matmul__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                   \
    backward<T>(inputs, input_grads, input_descs, output_grads, output_descs, consts);                           \
  }
QV_OPS_MATMUL(f64, double)
QV_OPS_MATMUL(f32, float)
#undef QV_OPS_MATMUL

bool qv_compute_matmul_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                 qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                 qv_machine_t *machine, const qv_compute_op_def_t *def) {
  // a and b are references, so the zero extents written below remain in the input descriptors
  // after the call, also when it fails. A batchDim of -1 falls outside the range test and leaves
  // the shape alone.
  desc_t &a = input_descs[0]->desc, &b = input_descs[1]->desc;
  // The batch dimension of an operand is the free extent of the shape rule.
  for (desc_t *d : {&a, &b})
    if (d->batchDim >= 0 && d->batchDim < QV_TENSOR_MAX_DIM) d->shape[d->batchDim] = 0;
  bool ta = cell_bool(consts, 0), tb = cell_bool(consts, 1);
  // The types are compared before the shape rule runs, so a mismatch returns with the output
  // descriptor untouched.
  if (a.type != b.type) {
    qv_machine__error(machine, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
    qv_machine__error(machine, QV_ERROR_WRONG_STATE, "type incompatible");
    return false;
  }
  qv_compute_var_t *out = output_descs[0];
  // The value_offset of the output picks the rule: at -1 its descriptor goes to the size rule,
  // otherwise to the check against the operands.
  bool ok = out->value_offset == -1
                ? qv_core_tensor_descriptor__tensor_mult_size(&a, ta, &b, tb, &out->desc, machine)
                : qv_core_tensor_descriptor__tensor_mult_check_result(&a, ta, &b, tb, &out->desc, machine);
  if (!ok) return false;
  // Cleared first, so a result without a zero extent ends with no batch dimension. The loop then
  // stores the index of a zero extent, the last one if there are several: a result of [0, 2, 4]
  // gets batchDim 0.
  out->desc.batchDim = -1;
  for (int k = 0; k < out->desc.nb_dim; k++)
    if (out->desc.shape[k] == 0) out->desc.batchDim = (int8_t)k;
  return true;
}

}  // extern "C"
