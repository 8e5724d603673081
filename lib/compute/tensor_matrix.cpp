// The 2-D utilities of the linear algebra: transpose, crop and a diagonal
// matrix from a vector, element by element through the tensor accessors;
// and the release of a tensor reference.
#include <algorithm>

#include "lib/core/tensor_internal.h"
#include "qv/tensor_linalg.h"

using qv_tensor::fail;

namespace {

// Builds transposed, cropped and diagonal matrices, and compares or releases tensors. The three
// builders follow one order: check the source, initialise the destination with the result's shape
// and the source's type, then copy values through the index-based accessors. The destination is
// initialised before the source is read, so it must be a different tensor. The copying loops read
// m->error_code, so they need a machine, and a code that is already set stops them before the
// first element.
bool is_real(uint8_t type) { return type == QV_TENSOR_F32 || type == QV_TENSOR_F64; }

// The checks shared by the utilities: dimensions (4 "wrong dim"), then a
// float type (4 "wrong type").
bool check_source(const qv_core_tensor_t *src, int dims, qv_machine_t *m) {
  if (src->descriptor.nb_dim != dims) {
    fail(m, QV_ERROR_WRONG_PARAMS, "wrong dim");
    return false;
  }
  // A source without data is reported as a wrong type too.
  if (!is_real(src->descriptor.type) || src->data == nullptr) {
    fail(m, QV_ERROR_WRONG_PARAMS, "wrong type");
    return false;
  }
  return true;
}

// Copies element (si, sj) of src into (di, dj) of dst (same type).
void copy_element(qv_core_tensor_t *src, int64_t si, int64_t sj, qv_core_tensor_t *dst, int64_t di, int64_t dj,
                  qv_machine_t *m) {
  const int64_t from[2] = {si, sj}, to[2] = {di, dj};
  // The value travels as an untyped pointer, which is why both tensors must have the same type. A
  // null result skips the write.
  const void *v = qv_core_tensor__get(src, from, m);
  if (v != nullptr) qv_core_tensor__set(dst, to, v, m);
}

}  // namespace

extern "C" {

void qv_tensor__transpose(const qv_core_tensor_t *src, qv_core_tensor_t *dst, qv_machine_t *m) {
  if (!check_source(src, 2, m)) return;
  auto *s = const_cast<qv_core_tensor_t *>(src);
  int64_t rows = src->descriptor.shape[0], cols = src->descriptor.shape[1];
  // The destination has the dimensions swapped: a 2 x 3 source gives 3 x 2, and element (0, 2)
  // moves to (2, 0).
  if (!qv_core_tensor__init_2d(dst, cols, rows, src->descriptor.type, m)) return;
  // The error code is tested once per row, so the row in which an error occurs is still walked to
  // its end.
  for (int64_t i = 0; i < rows && m->error_code == 0; i++)
    for (int64_t j = 0; j < cols; j++) copy_element(s, i, j, dst, j, i, m);
}

void qv_tensor__crop(const qv_core_tensor_t *src, qv_core_tensor_t *dst, int64_t rows, int64_t cols,
                     int64_t row_offset, int64_t col_offset, qv_machine_t *m) {
  if (!check_source(src, 2, m)) return;
  auto *s = const_cast<qv_core_tensor_t *>(src);
  // The window must lie inside the source. With 4 source rows, 2 rows from offset 2 are accepted
  // and 2 rows from offset 3 are refused. An empty window passes this test.
  if (rows < 0 || cols < 0 || row_offset < 0 || col_offset < 0 || src->descriptor.shape[0] < rows + row_offset ||
      src->descriptor.shape[1] < cols + col_offset)
    return fail(m, QV_ERROR_WRONG_PARAMS, "dimensions mismatch");
  if (!qv_core_tensor__init_2d(dst, rows, cols, src->descriptor.type, m)) return;
  for (int64_t i = 0; i < rows && m->error_code == 0; i++)
    for (int64_t j = 0; j < cols; j++) copy_element(s, i + row_offset, j + col_offset, dst, i, j, m);
}

void qv_tensor__get_diagonal(const qv_core_tensor_t *src, qv_core_tensor_t *dst, int64_t rows, int64_t cols,
                             qv_machine_t *m) {
  if (!check_source(src, 1, m)) return;
  if (!qv_core_tensor__init_2d(dst, rows, cols, src->descriptor.type, m)) return;
  auto *s = const_cast<qv_core_tensor_t *>(src);
  // The shortest of the vector and the two sides sets the count: 4 values into a 3 x 5 matrix use
  // the first 3. The loop writes only the diagonal; the other elements stay as the initialisation
  // left them.
  int64_t n = std::min<int64_t>(src->descriptor.shape[0], std::min(rows, cols));
  for (int64_t i = 0; i < n && m->error_code == 0; i++) {
    const int64_t from[1] = {i}, to[2] = {i, i};
    const void *v = qv_core_tensor__get(s, from, m);
    if (v != nullptr) qv_core_tensor__set(dst, to, v, m);
  }
}

// Gives up one reference through the object header; null is accepted.
void qv_tensor__finalize(qv_core_tensor_t *t, qv_machine_t *m) {
  if (t != nullptr) qv_object__un_mark(&t->header, m);
}

bool qv_tensor_assert_equal(const qv_core_tensor_t *a, const qv_core_tensor_t *b, qv_machine_t *m, double tolerance) {
  // The value -1 stands for tensors that could not be compared. A type or shape mismatch leaves it
  // in place, so the general assert error is raised after the specific one.
  double d = -1;
  if (a->descriptor.type != b->descriptor.type) {
    fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
  } else if (qv_core_tensor_descriptor__check_dim(&a->descriptor, &b->descriptor, m)) {
    d = qv_core_tensor__diff(a, b, m);
  }
  // A negative tolerance accepts any difference, so only type and shape count. A NaN difference
  // fails, because its comparison with 0 is false.
  if (d >= 0 && (tolerance < 0 || d <= tolerance)) return true;
  fail(m, QV_ERROR_RUNTIME_ERROR, "Tensor assert failed");
  return false;
}

}  // extern "C"
