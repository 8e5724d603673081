// Descriptor checks and result shapes.
#include "tests/core/tensor_fixture.h"

namespace {

using namespace tensor_test;
using desc_t = qv_core_tensor_descriptor_t;

// Builds descriptors by hand and runs the shape functions on them directly, without any tensor
// storage. D fills a descriptor whose size is the product of its dimensions, so D({}) has size 1,
// unless the caller passes a size to plant. The tests hand such descriptors to a check or a shape
// function, then call M.take_error() to move the machine's error into M.code and M.message before
// comparing them. That call has to come between the function under test and the expectations, and
// one Machine serves a whole test.
desc_t D(std::vector<int32_t> shape, uint8_t type = QV_TENSOR_F64, int32_t size = -1) {
  desc_t d{};
  d.batchDim = -1;
  d.type = type;
  d.nb_dim = (int8_t)shape.size();
  int64_t n = 1;
  for (size_t k = 0; k < shape.size(); k++) {
    d.shape[k] = shape[k];
    n *= shape[k];
  }
  d.size = size >= 0 ? size : (int32_t)n;
  return d;
}

std::vector<int32_t> dims(const desc_t &d) { return std::vector<int32_t>(d.shape, d.shape + d.nb_dim); }

TEST(TensorDescriptor, ShapeAndTypeChecks) {
  Machine M;
  struct Case {
    const char *what;
    desc_t a, b;
    // The three checks share this signature, which lets one table and one loop drive them all.
    bool (*check)(const desc_t *, const desc_t *, qv_machine_t *);
    uint32_t code;
    const char *message;
  } cases[] = {
      {"uninitialised", D({}, QV_TENSOR_F64, 0), D({3}), qv_core_tensor_descriptor__check_dim, 20,
       "Initialize tensor first"},
      {"same size, other shape", D({2, 3}), D({3, 2}), qv_core_tensor_descriptor__check_dim, 17,
       "Tensors dimension mismatch"},
      {"other size", D({2, 3}), D({4}), qv_core_tensor_descriptor__check_dim, 17, "Tensors have different size"},
      {"equal", D({2, 3}), D({2, 3}), qv_core_tensor_descriptor__check_dim, 0, ""},
      {"i64 unsupported", D({2}, QV_TENSOR_I64), D({2}, QV_TENSOR_I64), qv_core_tensor_descriptor__default_check, 16,
       "Unsupported type, only float and double are supported for now"},
      {"f32 and f64", D({2}, QV_TENSOR_F32), D({2}), qv_core_tensor_descriptor__default_check, 13,
       "Tensors have different type"},
      {"i32 supported", D({2}, QV_TENSOR_I32), D({2}, QV_TENSOR_I32), qv_core_tensor_descriptor__default_check, 0, ""},
      {"types", D({2}, QV_TENSOR_C64), D({2}), qv_core_tensor_descriptor__check_type, 13,
       "Tensors have different type"},
  };
  for (const Case &c : cases) {
    bool ok = c.check(&c.a, &c.b, M.m);
    // Taken on success as well: the "equal" row follows refused ones and still expects code 0 and
    // an empty message.
    M.take_error();
    EXPECT_EQ(ok, c.code == 0) << c.what;
    EXPECT_EQ(M.code, c.code) << c.what;
    EXPECT_EQ(M.message, c.message) << c.what;
  }
}

TEST(TensorDescriptor, UpdateSizeSkipsBatchDimensions) {
  Machine M;
  desc_t d = D({0, 3});
  ASSERT_TRUE(qv_core_tensor_descriptor__update_size(&d, M.m));
  EXPECT_EQ(d.size, 3);
  EXPECT_EQ(d.batchDim, 0);
  d = D({4, 0, 2, 0});
  // Dimensions of 0 are left out of the product, and the last of them becomes batchDim: {4, 0, 2,
  // 0} gives 4 * 2 = 8 and index 3.
  ASSERT_TRUE(qv_core_tensor_descriptor__update_size(&d, M.m));
  EXPECT_EQ(d.size, 8);
  EXPECT_EQ(d.batchDim, 3);
  // The planted size 5 shows that a refusal leaves the descriptor's size alone: 65536 * 2048 =
  // 134217728 elements are refused with 20.
  d = D({65536, 2048}, QV_TENSOR_F64, 5);
  EXPECT_FALSE(qv_core_tensor_descriptor__update_size(&d, M.m));
  M.take_error();
  EXPECT_EQ(M.code, 20u);
  EXPECT_EQ(d.size, 5);
  // Size starts at 0 so that the change to 1, the product of no dimensions, can be seen.
  d = D({}, QV_TENSOR_F64, 0);
  ASSERT_TRUE(qv_core_tensor_descriptor__update_size(&d, M.m));
  EXPECT_EQ(d.size, 1);
}

TEST(TensorDescriptor, MatrixProductShapes) {
  Machine M;
  // A transposed {3, 2} counts as {2, 3}. A batch dimension on either side carries over to the
  // result, but two batches must agree, so 5 against 4 is refused with 17. In the last row both
  // operands are small, yet the result would hold 16384 * 16384 elements.
  struct Case {
    desc_t a;
    bool ta;
    desc_t b;
    std::vector<int32_t> want;  // empty: refused
    uint32_t code;
  } cases[] = {
      {D({2, 3}), false, D({3, 4}), {2, 4}, 0},
      {D({3, 2}), true, D({3, 4}), {2, 4}, 0},
      {D({5, 2, 3}), false, D({3, 4}), {5, 2, 4}, 0},
      {D({5, 2, 3}), false, D({5, 3, 4}), {5, 2, 4}, 0},
      {D({2, 3}), false, D({5, 3, 4}), {5, 2, 4}, 0},
      {D({5, 2, 3}), false, D({4, 3, 4}), {}, 17},
      {D({2, 3}), false, D({4, 4}), {}, 17},
      {D({3}), false, D({3, 4}), {}, 14},
      {D({2, 3}, QV_TENSOR_F32), false, D({3, 4}), {}, 13},
      {D({16384, 2}), false, D({2, 16384}), {}, 20},
  };
  for (const Case &c : cases) {
    desc_t out{};
    // Zeroing alone would leave batchDim at 0, which names the first dimension as the batch; -1
    // means there is none.
    out.batchDim = -1;
    bool ok = qv_core_tensor_descriptor__tensor_mult_size(&c.a, c.ta, &c.b, false, &out, M.m);
    M.take_error();
    EXPECT_EQ(ok, !c.want.empty());
    EXPECT_EQ(M.code, c.code);
    if (!ok) continue;
    EXPECT_EQ(dims(out), c.want);
    EXPECT_EQ(out.type, c.a.type);
    // The result descriptor passes the result check.
    EXPECT_TRUE(qv_core_tensor_descriptor__tensor_mult_check_result(&c.a, c.ta, &c.b, false, &out, M.m));
  }
  // The product is {2, 4}, so only the last dimension of {2, 5} is wrong.
  desc_t a = D({2, 3}), b = D({3, 4}), wrong = D({2, 5});
  EXPECT_FALSE(qv_core_tensor_descriptor__tensor_mult_check_result(&a, false, &b, false, &wrong, M.m));
  M.take_error();
  EXPECT_EQ(M.message, "Tensors dimension mismatch");
  desc_t one = D({3});
  EXPECT_FALSE(qv_core_tensor_descriptor__tensor_mult_check(&one, false, &b, false, M.m));
  M.take_error();
  EXPECT_EQ(M.message, "MatMul can apply on at least 2 dimensions");
  EXPECT_EQ(M.code, 14u);
}

TEST(TensorDescriptor, SumsBiasesAndIndexes) {
  Machine M;
  desc_t d = D({2, 3, 4}), out{};
  // Summing over dimension 1 flattens the others into one: 2 * 4 = 8 elements, 64 bytes as f64.
  ASSERT_TRUE(qv_core_tensor_descriptor__sum_size(&d, 1, &out));
  EXPECT_EQ(dims(out), (std::vector<int32_t>{8}));
  EXPECT_EQ(out.bytes, 64);
  // The {2, 4} result also has 8 elements, but a sum result must have the single flattened
  // dimension.
  desc_t r8 = D({8}), r24 = D({2, 4});
  EXPECT_TRUE(qv_core_tensor_descriptor__sum_check_result(&d, 1, &r8, M.m));
  EXPECT_FALSE(qv_core_tensor_descriptor__sum_check_result(&d, 1, &r24, M.m));
  M.take_error();
  EXPECT_EQ(M.code, 14u);

  // A bias needs the length of the last dimension, here 3. For the same bad bias the size function
  // reports 17 and the result check 14.
  desc_t x = D({5, 3}), bias = D({3}), bad = D({4});
  EXPECT_TRUE(qv_core_tensor_descriptor__add_bias_size(&x, &bias, &out, M.m));
  EXPECT_EQ(dims(out), (std::vector<int32_t>{5, 3}));
  EXPECT_TRUE(qv_core_tensor_descriptor__add_bias_check_result(&x, &bias, &x, M.m));
  EXPECT_FALSE(qv_core_tensor_descriptor__add_bias_size(&x, &bad, &out, M.m));
  M.take_error();
  EXPECT_EQ(M.code, 17u);
  EXPECT_FALSE(qv_core_tensor_descriptor__add_bias_check_result(&x, &bad, &x, M.m));
  M.take_error();
  EXPECT_EQ(M.code, 14u);

  // The matrix count passes over the 0 dimension and gives 2, while the count of arrays becomes 0.
  desc_t batch = D({0, 2, 3, 4});
  EXPECT_EQ(qv_core_tensor_descriptor__matrix_count(&batch), 2u);
  EXPECT_EQ(qv_core_tensor_descriptor__nb_arrays(&batch), 0u);
  EXPECT_EQ(qv_core_tensor_descriptor__leading_dim(&batch), 4);
  const int32_t shape[2] = {2, 2};
  int32_t index[2] = {0, 0};
  std::vector<std::vector<int32_t>> seen;
  while (qv_core_tensor_descriptor__increment_index(2, shape, index)) seen.push_back({index[0], index[1]});
  // The last index moves fastest. The start {0, 0} is missing because each call advances before it
  // is recorded, and the failing fourth call wraps the index back to zeros.
  EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{0, 1}, {1, 0}, {1, 1}}));
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(index[1], 0);
  EXPECT_FALSE(qv_core_tensor_descriptor__increment_index(0, shape, index));
  const int32_t s3[3] = {2, 3, 4}, i3[3] = {1, 2, 3};
  // 1 * 12 + 2 * 4 + 3 = 23, the last of 24 elements.
  EXPECT_EQ(qv_core_tensor_descriptor__index_to_offset(3, s3, i3), 23u);
}

}  // namespace
