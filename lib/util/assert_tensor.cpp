// Assert.equalst: two tensors of one type and shape whose elements differ
// by at most epsilon (any amount when epsilon is negative).
#include "lib/core/tensor_internal.h"
#include "qv/tensor_linalg.h"

namespace {

constexpr char kFailed[] = "Tensor assert failed";

}  // namespace

extern "C" void qv_util_Assert__equalst(qv_machine_t *m) {
  const qv_core_tensor_t *a = qv_tensor::tensor_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  const qv_core_tensor_t *b = qv_tensor::tensor_of(qv_native__arg(m, 1), qv_native__arg_tag(m, 1));
  if (a == nullptr || b == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kFailed);
  // A failure gives its cause, when there is one, then "Tensor assert failed".
  qv_tensor_assert_equal(a, b, m, qv_native__arg_f64(m, 2));
}
