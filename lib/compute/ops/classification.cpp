// Decisions from class scores and their count against expectations: the
// predicted class (and optionally the probabilities) of every row of
// scores, and the confusion matrix that adds one count per (expected,
// computed) pair, row = expected class, column = computed class.
#include "lib/compute/ops/class_rows.h"
#include "lib/compute/ops/ops_internal.h"
#include "qv/machine.h"

using qv_ops::cell_bool;
using qv_ops::exp_of;
using qv_ops::refuse;

namespace {

using desc_t = qv_core_tensor_descriptor_t;

// Turns rows of scores into class indices and, on request, probabilities, and counts pairs of
// class indices in a matrix. Scores of type f32 go with i32 classes and f64 with i64, so the
// predicted classes can serve directly as the computed input of the confusion matrix. The
// propagate rules define or check the output descriptors and must succeed before the kernels run,
// which rely on them for types and sizes. The matrix is only ever added to here, so it must be
// cleared elsewhere before a new count begins.
template <typename T, typename C>
void classify(QV_OPS_FORWARD_ARGS) {
  const desc_t &d = input_descs[0]->desc;
  int64_t k = d.nb_dim > 0 ? d.shape[d.nb_dim - 1] : 0;
  // Rules out a division by zero in the row count below and the read of z[0] from an empty array.
  if (k <= 0 || d.size <= 0) return;
  int64_t n = d.size / k;
  bool logits = cell_bool(consts, 0), with_probs = cell_bool(consts, 1);
  const T *z = static_cast<const T *>(inputs[0]);
  C *predicted = static_cast<C *>(outputs[0]);
  T *probs = with_probs ? static_cast<T *>(outputs[1]) : nullptr;
  // z moves on in the loop header, so the continue for a run without probabilities still reaches
  // the next row.
  for (int64_t i = 0; i < n; i++, z += k) {
    T m = z[0], s = z[0];
    int64_t c = 0;
    for (int64_t j = 1; j < k; j++) {
      s += z[j];
      // The strict comparison keeps the first of equal scores: {2, 5, 5} gives class 1. A NaN
      // after the first entry never wins, while a NaN in the first entry is never replaced and
      // gives class 0.
      if (z[j] > m) {
        m = z[j];
        c = j;
      }
    }
    predicted[i] = (C)c;
    if (probs == nullptr) continue;
    // Softmax with the row's maximum subtracted first, so the largest exponent is 0 and the
    // exponentials do not overflow. Scores {1000, 1000} give 0.5 each, where exp(1000) itself
    // would be infinite. The shift cancels in the quotient.
    if (logits) {
      T e = 0;
      for (int64_t j = 0; j < k; j++) e += exp_of(z[j] - m);
      for (int64_t j = 0; j < k; j++) probs[j] = exp_of(z[j] - m) / e;
    } else {
      // Scores that are not logits are divided by their sum: {1, 3} becomes {0.25, 0.75}.
      for (int64_t j = 0; j < k; j++) probs[j] = z[j] / s;
    }
    probs += k;
  }
}

// A pair with a class outside 0..nbClass-1 is not counted.
template <typename C>
void confusion(QV_OPS_FORWARD_ARGS) {
  int64_t classes = (int64_t)consts[0];
  const desc_t &out = output_descs[0]->desc;
  // The matrix the shape rule fixed bounds every write.
  if (classes <= 0 || out.nb_dim != 2 || (int64_t)out.shape[0] != classes || (int64_t)out.shape[1] != classes) return;
  const C *computed = static_cast<const C *>(inputs[0]);
  const C *expected = static_cast<const C *>(inputs[1]);
  C *matrix = static_cast<C *>(outputs[0]);
  // The count is taken from the computed classes and used for both arrays; the shape rule has made
  // sure that their shapes agree.
  int32_t n = input_descs[0]->desc.size;
  for (int32_t e = 0; e < n; e++) {
    int64_t row = (int64_t)expected[e], col = (int64_t)computed[e];
    if (row < 0 || row >= classes || col < 0 || col >= classes) continue;
    // Rows lie one after the other: with 3 classes, expected 2 and computed 1 raise cell 3 * 2 + 1
    // = 7.
    matrix[classes * row + col] += 1;
  }
}

}  // namespace

extern "C" {

void qv_compute_classification__forward_f32(QV_OPS_FORWARD_ARGS) {
  classify<float, int32_t>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);
}
void qv_compute_classification__forward_f64(QV_OPS_FORWARD_ARGS) {
  classify<double, int64_t>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);
}
void qv_compute_confusion_matrix__forward_i32(QV_OPS_FORWARD_ARGS) {
  confusion<int32_t>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);
}
void qv_compute_confusion_matrix__forward_i64(QV_OPS_FORWARD_ARGS) {
  confusion<int64_t>(engine, inputs, input_descs, outputs, output_descs, consts, workspace);
}

bool qv_compute_propagate_classification(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                         qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                         qv_machine_t *m, const qv_compute_op_def_t *def) {
  // The second output is looked at only if cell 1 asks for probabilities, so it may be null
  // otherwise.
  if (input_descs[0] == nullptr || output_descs[0] == nullptr || (cell_bool(consts, 1) && output_descs[1] == nullptr))
    return refuse(m, QV_ERROR_WRONG_STATE, "Classification is missing a variable");
  desc_t &in = input_descs[0]->desc;
  if (in.nb_dim < 1 || in.nb_dim > 8) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Classes have wrong dimension");
  // This changes the input's own descriptor, not a copy. It has to come before the uses below,
  // since define_row also sets the batch entry to 0 and row_shape compares the entries: {32, 10}
  // with batch dimension 0 becomes {0, 10}, and the classes get {0, 1}.
  if (in.batchDim >= 0 && in.batchDim < in.nb_dim) in.shape[in.batchDim] = 0;
  qv_compute_var_t *classes = output_descs[0];
  if (classes->value_offset == -1) {
    qv_ops::define_row(classes, in, qv_ops::class_type(in));
  } else {
    const desc_t &d = classes->desc;
    if ((in.type == QV_TENSOR_F32 && d.type != QV_TENSOR_I32) || (in.type == QV_TENSOR_F64 && d.type != QV_TENSOR_I64))
      return refuse(m, QV_ERROR_WRONG_TYPE, "Classes have wrong type");
    if (!qv_ops::row_shape(d, in)) return refuse(m, QV_ERROR_WRONG_DIMENSION, "Classes have wrong dimension");
  }
  if (cell_bool(consts, 1)) {
    qv_compute_var_t *probs = output_descs[1];
    // Probabilities have the shape and type of the scores, so a new output takes the input's
    // descriptor as it is and an existing one has to pass the check against it.
    if (probs->value_offset == -1)
      probs->desc = in;
    else if (!qv_core_tensor_descriptor__default_check(&in, &probs->desc, m))
      return false;
    probs->desc.batchDim = in.batchDim;
  }
  return true;
}

bool qv_compute_propagate_confusion_matrix(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                           qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                           qv_machine_t *m, const qv_compute_op_def_t *def) {
  const desc_t &c = input_descs[0]->desc, &e = input_descs[1]->desc;
  int64_t classes = (int64_t)consts[0];
  // The kernel reads both arrays with one element type, so mixed i32 and i64 classes are refused.
  if ((c.type == QV_TENSOR_I32 && e.type != QV_TENSOR_I32) || (c.type == QV_TENSOR_I64 && e.type != QV_TENSOR_I64))
    return refuse(m, QV_ERROR_WRONG_TYPE, "Expected and computed have wrong type");
  if (c.nb_dim != e.nb_dim)
    return refuse(m, QV_ERROR_WRONG_DIMENSION, "Computed and Expected do not have the same nb of dimensions");
  for (int k = 0; k < c.nb_dim && k < 8; k++)
    if (c.shape[k] != e.shape[k])
      return refuse(m, QV_ERROR_WRONG_DIMENSION, "Expected and computed have wrong dimensions");
  // A matrix that a variable could not hold is refused rather than sized
  // wrongly.
  if (classes < 0 || classes * classes > QV_TENSOR_MAX_SIZE)
    return refuse(m, QV_ERROR_WRONG_DIMENSION, "matrix have wrong dimension");
  qv_compute_var_t *matrix = output_descs[0];
  // A new matrix takes the element type of the classes and no batch dimension, because its size
  // depends on the class count alone: 3 classes give shape {3, 3} and size 9. A count of 0 is
  // accepted and gives an empty matrix, for which the kernel returns at once.
  if (matrix->value_offset == -1) {
    desc_t d{};
    d.type = c.type == QV_TENSOR_I32 ? (uint8_t)QV_TENSOR_I32 : (uint8_t)QV_TENSOR_I64;
    d.nb_dim = 2;
    d.batchDim = -1;
    d.shape[0] = d.shape[1] = (int32_t)classes;
    d.size = (int32_t)(classes * classes);
    matrix->desc = d;
    return true;
  }
  const desc_t &d = matrix->desc;
  if ((c.type == QV_TENSOR_I32 && d.type != QV_TENSOR_I32) || (c.type == QV_TENSOR_I64 && d.type != QV_TENSOR_I64))
    return refuse(m, QV_ERROR_WRONG_TYPE, "matrix have wrong type");
  if (d.nb_dim != 2) return refuse(m, QV_ERROR_WRONG_DIMENSION, "matrix has wrong nb of dimension");
  // An existing matrix must match exactly, as the kernel would otherwise return without counting
  // anything.
  if (d.shape[0] != classes || d.shape[1] != classes)
    return refuse(m, QV_ERROR_WRONG_DIMENSION, "matrix have wrong dimension");
  return true;
}

}  // extern "C"
