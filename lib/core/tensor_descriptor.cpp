// Descriptor checks and result shapes: same type, same shape, supported
// types, matrix-product and bias compatibility, and the index helpers.
#include "lib/core/tensor_internal.h"

using namespace qv_tensor;

namespace {

using desc_t = qv_core_tensor_descriptor_t;

// Reports the failure on the machine and returns false, so a check can report and leave in one
// return statement. The callers below rely on that false to stop before they read shapes that have
// just been refused.
bool refuse(qv_machine_t *m, uint32_t code, const char *message) {
  fail(m, code, message);
  return false;
}

// The dimension counts are compared first, so the loop reads only entries that both descriptors
// use.
bool same_shape(const desc_t *a, const desc_t *b) {
  if (a->nb_dim != b->nb_dim) return false;
  for (int k = 0; k < a->nb_dim; k++)
    if (a->shape[k] != b->shape[k]) return false;
  return true;
}

// The leading dimensions (all but the last two) of a and b are the same,
// as stored, with the same number of dimensions.
bool same_leading(const desc_t *a, const desc_t *b) {
  if (a->nb_dim != b->nb_dim) return false;
  // The bound k + 2 < nb_dim stops before the matrix part: for [5, 2, 3] only the 5 is compared,
  // and with two dimensions or fewer nothing is.
  for (int k = 0; k + 2 < a->nb_dim; k++)
    if (a->shape[k] != b->shape[k]) return false;
  return true;
}

// The i64 and complex element types can be stored in a tensor but are refused here, and so by the
// default check.
bool supported(uint8_t type) { return type == QV_TENSOR_I32 || type == QV_TENSOR_F32 || type == QV_TENSOR_F64; }

// The product of the dimensions of d, zeros skipped (the last zero's index
// recorded in batchDim), at most 0x7ffffff.
bool size_of_shape(desc_t *d, qv_machine_t *m) {
  // No dimensions means a size of 1, not 0; batchDim is left as it was.
  if (d->nb_dim == 0) {
    d->size = 1;
    return true;
  }
  int64_t product = 1;
  for (int k = 0; k < d->nb_dim; k++) {
    if (d->shape[k] < 0) return refuse(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
    // A zero counts as a factor of 1, so [0, 3, 4] gets size 12 and batchDim 0.
    if (d->shape[k] == 0) continue;
    product *= d->shape[k];
    // Testing after each factor keeps the product small enough that the next 32-bit factor cannot
    // overflow 64 bits, and lets the final cast to int32_t keep the value.
    if (product > QV_TENSOR_MAX_SIZE) return refuse(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
  }
  for (int k = 0; k < d->nb_dim; k++)
    if (d->shape[k] == 0) d->batchDim = (int8_t)k;
  d->size = (int32_t)product;
  return true;
}

// Rows and columns of op(X): X's last two dimensions, swapped when transposed.
int32_t op_rows(const desc_t *x, bool t) { return t ? x->shape[x->nb_dim - 1] : x->shape[x->nb_dim - 2]; }
// Both helpers read the last two entries, so callers must have made sure that x has at least two
// dimensions. For [5, 2, 3], op(X) has 2 rows and 3 columns, or 3 rows and 2 columns when
// transposed.
int32_t op_cols(const desc_t *x, bool t) { return t ? x->shape[x->nb_dim - 2] : x->shape[x->nb_dim - 1]; }

}  // namespace

extern "C" {

bool qv_core_tensor_descriptor__check_type(const desc_t *a, const desc_t *b, qv_machine_t *m) {
  if (a->type != b->type) return refuse(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
  return true;
}

bool qv_core_tensor_descriptor__check_dim(const desc_t *a, const desc_t *b, qv_machine_t *m) {
  // Sizes of 0 or less are refused before any comparison, so two tensors that were never shaped do
  // not pass as equal.
  if (a->size <= 0 || b->size <= 0) return refuse(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_INITIALIZE_FIRST);
  if (a->size != b->size) return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIFFERENT_SIZE);
  // Equal sizes do not imply equal shapes: [2, 3] and [3, 2] both hold 6 elements and are told
  // apart only here.
  if (!same_shape(a, b)) return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
  return true;
}

bool qv_core_tensor_descriptor__supported_types(const desc_t *d, qv_machine_t *m) {
  if (!supported(d->type)) return refuse(m, QV_ERROR_UNSUPPORTED_TYPE, ERROR_TENSOR_UNSUPPORTED_TYPE);
  return true;
}

// The order decides which error is reported when several apply: size and shape, then type, then
// support. Testing only a for support is enough, since b has the same type by then.
bool qv_core_tensor_descriptor__default_check(const desc_t *a, const desc_t *b, qv_machine_t *m) {
  if (!qv_core_tensor_descriptor__check_dim(a, b, m)) return false;
  if (!qv_core_tensor_descriptor__check_type(a, b, m)) return false;
  return qv_core_tensor_descriptor__supported_types(a, m);
}

bool qv_core_tensor_descriptor__update_size(desc_t *d, qv_machine_t *m) { return size_of_shape(d, m); }

bool qv_core_tensor_descriptor__sum_size(const desc_t *d, int64_t dim, desc_t *out) {
  int64_t product = 1;
  // Multiplies all dimensions except dim: summing [2, 3, 4] over dimension 1 gives a vector of 2 *
  // 4 = 8. A dim that matches no index leaves nothing out and gives 24. Unlike in the size
  // computation, a zero dimension makes the product 0.
  for (int k = 0; k < d->nb_dim; k++)
    if (k != dim) product *= d->shape[k];
  out->nb_dim = 1;
  out->shape[0] = (int32_t)product;
  out->size = (int32_t)product;
  out->type = d->type;
  out->bytes = (int32_t)(product * elem_bytes(d->type));
  return true;
}

bool qv_core_tensor_descriptor__sum_check_result(const desc_t *d, int64_t dim, const desc_t *result,
                                                 qv_machine_t *m) {
  int64_t product = 1;
  for (int k = 0; k < d->nb_dim; k++)
    if (k != dim) product *= d->shape[k];
  // Recomputes the length that the sum-size function would give and accepts only a vector of
  // exactly that length.
  if (result->nb_dim != 1 || result->shape[0] != product)
    return refuse(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  return true;
}

uint32_t qv_core_tensor_descriptor__matrix_count(const desc_t *d) {
  uint32_t count = 1;
  // Zero counts as 1, so [5, 0, 3, 4] holds 5 matrices; a plain matrix or a vector gives 1.
  for (int k = 0; k + 2 < d->nb_dim; k++) count *= d->shape[k] == 0 ? 1u : (uint32_t)d->shape[k];
  return count;
}

uint32_t qv_core_tensor_descriptor__nb_arrays(const desc_t *d) {
  uint32_t count = 1;
  // Counts the vectors along the last dimension: [2, 3, 4] holds 6 of length 4. Here a zero
  // dimension does give 0, unlike in the matrix count.
  for (int k = 0; k + 1 < d->nb_dim; k++) count *= (uint32_t)d->shape[k];
  return count;
}

int32_t qv_core_tensor_descriptor__leading_dim(const desc_t *d) { return d->shape[d->nb_dim - 1]; }

bool qv_core_tensor_descriptor__tensor_mult_check(const desc_t *a, bool ta, const desc_t *b, bool tb,
                                                  qv_machine_t *m) {
  if (a->type != b->type) return refuse(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
  // This must come before op_rows and op_cols, which index the last two dimensions.
  if (a->nb_dim < 2 || b->nb_dim < 2) return refuse(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_MATMUL);
  uint32_t ba = qv_core_tensor_descriptor__matrix_count(a);
  uint32_t bb = qv_core_tensor_descriptor__matrix_count(b);
  // A batch in a meets a b of more than two dimensions either matrix by matrix or with a single
  // matrix in b. With a [5, 2, 3], b may be [5, 3, 4] or [1, 3, 4], while [2, 3, 4] is refused.
  // When a holds one matrix, b may have any batch.
  if (ba != 1 && b->nb_dim > 2) {
    if (bb == ba ? !same_leading(a, b) : bb != 1)
      return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
  }
  // The inner dimensions are compared after transposition: [2, 3] times [4, 3] fits only when b is
  // transposed, giving 3 and 3.
  if (op_cols(a, ta) != op_rows(b, tb)) return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
  return true;
}

bool qv_core_tensor_descriptor__tensor_mult_check_result(const desc_t *a, bool ta, const desc_t *b, bool tb,
                                                         const desc_t *c, qv_machine_t *m) {
  if (a->type != b->type || a->type != c->type) return refuse(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
  if (a->nb_dim < 2 || b->nb_dim < 2 || c->nb_dim < 2)
    return refuse(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_MATMUL);
  uint32_t ba = qv_core_tensor_descriptor__matrix_count(a);
  uint32_t bb = qv_core_tensor_descriptor__matrix_count(b);
  uint32_t bc = qv_core_tensor_descriptor__matrix_count(c);
  // The result must hold as many matrices as the larger batch; its leading dimensions are then
  // compared with those of the operand that sets them.
  bool ok = bc == (ba > bb ? ba : bb);
  if (ok) {
    // Two equal batches are paired matrix by matrix, so a, b and c must agree in every leading
    // dimension, not just in the count.
    if (ba == bb && ba != 1) {
      ok = same_leading(a, b) && same_leading(a, c);
    } else if (ba == 1 || bb == 1) {
      const desc_t *from = (ba < bb || a->nb_dim < b->nb_dim) ? b : a;
      ok = same_leading(from, c);
    } else {
      ok = false;
    }
  }
  // The first failed condition stops the rest; c needs the rows of op(A) and the columns of op(B)
  // as its last two dimensions.
  ok = ok && op_cols(a, ta) == op_rows(b, tb) && c->shape[c->nb_dim - 2] == op_rows(a, ta) &&
       c->shape[c->nb_dim - 1] == op_cols(b, tb);
  if (!ok) return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
  return true;
}

bool qv_core_tensor_descriptor__tensor_mult_size(const desc_t *a, bool ta, const desc_t *b, bool tb, desc_t *out,
                                                 qv_machine_t *m) {
  if (!qv_core_tensor_descriptor__tensor_mult_check(a, ta, b, tb, m)) return false;
  uint32_t ba = qv_core_tensor_descriptor__matrix_count(a);
  uint32_t bb = qv_core_tensor_descriptor__matrix_count(b);
  int64_t rows = op_rows(a, ta), cols = op_cols(b, tb);
  int r = a->nb_dim > b->nb_dim ? a->nb_dim : b->nb_dim;
  out->type = a->type;
  // The 64-bit product is tested before the shape is written, but out->type is already set by
  // then, so out is partly changed on failure.
  if ((int64_t)(ba > bb ? ba : bb) * rows * cols > QV_TENSOR_MAX_SIZE)
    return refuse(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
  // The leading dimensions come from the operand that carries the batch;
  // when that operand has fewer dimensions than the result, its leading
  // dimensions are aligned to the right and the rest are 1.
  const desc_t *from = (b->nb_dim >= a->nb_dim && bb >= ba) ? b : a;
  // For a [5, 2, 3] and b [1, 1, 3, 4], lead is 2 and have is 1: k = 0 gives src = -1 and so 1, k
  // = 1 gives src = 0 and so 5. The result is [1, 5, 2, 4].
  int lead = r - 2, have = from->nb_dim - 2;
  for (int k = 0; k < lead; k++) {
    int src = k - (lead - have);
    out->shape[k] = src >= 0 ? from->shape[src] : 1;
  }
  out->nb_dim = (int8_t)r;
  out->shape[r - 2] = (int32_t)rows;
  out->shape[r - 1] = (int32_t)cols;
  // Fills in size, and batchDim if a dimension is 0; the bytes field is not written here.
  return size_of_shape(out, m);
}

bool qv_core_tensor_descriptor__add_bias_check_result(const desc_t *x, const desc_t *bias, const desc_t *r,
                                                      qv_machine_t *m) {
  if (x->size <= 0 || r->size <= 0) return refuse(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_INITIALIZE_FIRST);
  if (x->size != r->size) return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIFFERENT_SIZE);
  if (!same_shape(x, r)) return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
  // The bias is one vector added along the last dimension: for x [2, 3] it must have shape [3].
  if (bias->nb_dim != 1 || x->nb_dim < 1 || bias->shape[0] != x->shape[x->nb_dim - 1])
    return refuse(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  return true;
}

bool qv_core_tensor_descriptor__add_bias_size(const desc_t *x, const desc_t *bias, desc_t *out, qv_machine_t *m) {
  // Same fit as in the result check above, but reported as a dimension mismatch. The result then
  // takes over the whole descriptor of x.
  if (bias->nb_dim != 1 || x->nb_dim < 1 || bias->shape[0] != x->shape[x->nb_dim - 1])
    return refuse(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
  *out = *x;
  return true;
}

// Steps like an odometer, last index fastest. With shape [2, 3], [0, 2] wraps its last entry and
// becomes [1, 0], returning true; [1, 2] wraps entirely to [0, 0] and returns false, which ends a
// walk.
bool qv_core_tensor_descriptor__increment_index(int32_t n, const int32_t *shape, int32_t *index) {
  for (int32_t k = n - 1; k >= 0; k--) {
    if (index[k] + 1 < shape[k]) {
      index[k]++;
      return true;
    }
    index[k] = 0;
  }
  return false;
}

uint32_t qv_core_tensor_descriptor__index_to_offset(int32_t n, const int32_t *shape, const int32_t *index) {
  uint32_t off = 0;
  // Row-major: for shape [2, 3] and index [1, 2] the offset goes 0, 1, then 1 * 3 + 2 = 5. No
  // bounds are checked, so the index must already lie inside the shape.
  for (int32_t k = 0; k < n; k++) off = off * (uint32_t)shape[k] + (uint32_t)index[k];
  return off;
}

}  // extern "C"
