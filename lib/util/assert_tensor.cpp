// Assert.equalst: two tensors of one type and shape whose elements differ
// by at most epsilon (any amount when epsilon is negative).
#include <cstring>
#include <string>

#include "lib/core/tensor_internal.h"
#include "qv/tensor_linalg.h"

namespace {

constexpr char kFailed[] = "Tensor assert failed";

// The equality check ends its message with kFailed, right after the cause
// when there is one (the types or shapes differ): the two are set apart.
void separate_cause(qv_machine_t *m, uint32_t start) {
  qv_buffer_t *msg = &m->error_msg;
  const uint32_t n = (uint32_t)strlen(kFailed);
  if (msg->size < start + n + 1) return;
  const char *text = reinterpret_cast<const char *>(msg->data);
  if (memcmp(text + msg->size - n, kFailed, n) != 0) return;
  const std::string cause(text + start, msg->size - n - start);
  msg->size = start;
  qv_buffer__add_str(msg, cause.data(), (uint32_t)cause.size());
  qv_buffer__add_cstr(msg, "; ");
  qv_buffer__add_cstr(msg, kFailed);
}

}  // namespace

extern "C" void qv_util_Assert__equalst(qv_machine_t *m) {
  const qv_core_tensor_t *a = qv_tensor::tensor_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  const qv_core_tensor_t *b = qv_tensor::tensor_of(qv_native__arg(m, 1), qv_native__arg_tag(m, 1));
  if (a == nullptr || b == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kFailed);
  const uint32_t start = m->error_msg.size;
  if (!qv_tensor_assert_equal(a, b, m, qv_native__arg_f64(m, 2))) separate_cause(m, start);
}
