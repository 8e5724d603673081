// Assert.equalst: tensors of one type and shape within a tolerance.
#include "tests/core/tensor_fixture.h"

extern "C" void qv_util_Assert__equalst(qv_machine_t *m);

namespace {

using namespace tensor_test;

TEST(AssertTensor, EqualWithinTolerance) {
  Machine M;
  Tensor a(M.m), b(M.m), c(M.m), d(M.m), e(M.m);
  ASSERT_TRUE(qv_core_tensor__init_1d(a, 2, QV_TENSOR_F64, M.m));
  ASSERT_TRUE(qv_core_tensor__init_1d(b, 2, QV_TENSOR_F64, M.m));
  ASSERT_TRUE(qv_core_tensor__init_1d(c, 2, QV_TENSOR_I32, M.m));
  ASSERT_TRUE(qv_core_tensor__init_2d(d, 1, 2, QV_TENSOR_F64, M.m));
  ASSERT_TRUE(qv_core_tensor__init_1d(e, 3, QV_TENSOR_F64, M.m));
  ((double *)b->data)[1] = 0.001;
  struct Case {
    const Tensor &x, &y;
    double epsilon;
    uint32_t code;
    const char *message;
  } cases[] = {
      {a, b, 0.01, 0, ""},
      {a, b, -1, 0, ""},
      {a, b, 0, 20, "Tensor assert failed"},
      // the cause and the failure are two messages, set apart
      {a, c, -1, 20, "Tensors have different type; Tensor assert failed"},
      {a, d, -1, 20, "Tensors dimension mismatch; Tensor assert failed"},
      {a, e, -1, 20, "Tensors have different size; Tensor assert failed"},
  };
  for (const Case &k : cases) {
    // A static native: its arguments start at the frame base.
    M.call(qv_util_Assert__equalst, Null(), {k.x.val(), k.y.val(), Float(k.epsilon)});
    EXPECT_EQ(M.code, k.code) << k.epsilon;
    EXPECT_EQ(M.message, k.message) << k.epsilon;
  }
}

}  // namespace
