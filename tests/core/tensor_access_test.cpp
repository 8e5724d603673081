// The C access interface of tensors: initialisers and their limits,
// capacity growth, elements by position, the typed accessors, Array
// positions and shapes, the element-wise difference, clone and reset.
#include <cmath>

#include "tests/core/tensor_fixture.h"

namespace {

using namespace tensor_test;

// A copy of the code and the message, so that it outlasts the next error taken from the machine.
struct Reported {
  uint32_t code;
  std::string message;
};

// Fetches the pending error and leaves the machine without one. A test has to call it after an
// expected failure, because with an error pending the element functions refuse to work and the
// next check would see the old error.
Reported taken(Machine &M) {
  M.take_error();
  return {M.code, M.message};
}

TEST(TensorAccess, InitialiserLimits) {
  Machine M;
  {
    // The limit of 0x7fffffe elements passes the checks: a view (whose
    // storage cannot grow) gets as far as the storage without allocating.
    Tensor view(M.m);
    // Setting view_of is what makes the tensor a view; the empty Array merely stands for an owner.
    view->view_of = qv_core_array__create_with_capacity(0);
    // Without the view this call would go on to allocate 134217726 * 4 bytes, about 512 MiB. One
    // element more is refused by the limit before the storage is looked at, which the different
    // message shows.
    EXPECT_FALSE(qv_core_tensor__init_1d(view, 134217726, QV_TENSOR_I32, M.m));
    EXPECT_EQ(taken(M).message, "the storage of a tensor view cannot grow");
    EXPECT_FALSE(qv_core_tensor__init_1d(view, 134217727, QV_TENSOR_I32, M.m));
    EXPECT_EQ(taken(M).message, "Tensor size is too large, over the limit");
  }
  Tensor t(M.m);
  EXPECT_FALSE(qv_core_tensor__init_1d(t, 134217727, QV_TENSOR_I32, M.m));
  Reported r = taken(M);
  EXPECT_EQ(r.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(r.message, "Tensor size is too large, over the limit");
  // 65536 * 2048 is 134217728, two over the limit. 4294967296 squared is 2^64, which would wrap to
  // 0 and look like an empty tensor; the product with INT64_MAX twice would wrap to 2. Nine
  // dimensions are refused for their count, though they hold one element.
  struct Case {
    std::vector<int64_t> dims;
    uint32_t code;
  } cases[] = {
      {{2, -1}, QV_ERROR_WRONG_DIMENSION},
      {{65536, 2048}, QV_ERROR_RUNTIME_ERROR},
      // Products that overflow 64 bits are refused, not wrapped.
      {{INT64_MAX, INT64_MAX, 2}, QV_ERROR_RUNTIME_ERROR},
      {{4294967296, 4294967296}, QV_ERROR_RUNTIME_ERROR},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, QV_ERROR_WRONG_DIMENSION},
      // A dimension beyond 32 bits cannot be kept, even beside a 0.
      {{INT64_MAX / 2, 0, 7}, QV_ERROR_RUNTIME_ERROR},
      {{0, 2147483648}, QV_ERROR_RUNTIME_ERROR},
      {{4294967296, 0}, QV_ERROR_RUNTIME_ERROR},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(qv_core_tensor__init_xd(t, (int64_t)c.dims.size(), c.dims.data(), QV_TENSOR_F64, M.m));
    EXPECT_EQ(taken(M).code, c.code) << c.dims.size();
    // A refused initialiser leaves the tensor without dimensions, so the same t can serve the next
    // case.
    EXPECT_EQ(t->descriptor.nb_dim, 0);
  }
  // A zero anywhere gives an empty tensor, even after the largest dimension.
  const int64_t zero[3] = {INT32_MAX, 0, 7};
  // The product is 0 although its first factor alone is over the element limit, so the limit must
  // not be applied to partial products before the zero is seen.
  EXPECT_TRUE(qv_core_tensor__init_xd(t, 3, zero, QV_TENSOR_F64, M.m));
  EXPECT_EQ(t->descriptor.size, 0);
  EXPECT_EQ(t.shape(), (std::vector<int32_t>{INT32_MAX, 0, 7}));
  ASSERT_TRUE(qv_core_tensor__init_5d(t, 1, 2, 3, 4, 5, QV_TENSOR_I64, M.m));
  EXPECT_EQ(t.shape(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(t->descriptor.size, 120);
}

TEST(TensorAccess, CapacityGrowth) {
  Machine M;
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__increase_capacity(t, 5, M.m));
  // Storage is counted in bytes: 8 elements of 4 bytes, the first doubling that holds the 5 asked
  // for.
  EXPECT_EQ(t->descriptor.bytes, 8 * 4);  // 1, 2, 4, 8
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 10, QV_TENSOR_F64, M.m));
  for (int i = 0; i < 10; i++) ((double *)t->data)[i] = i;
  ASSERT_TRUE(qv_core_tensor__increase_capacity(t, 1, M.m));
  // All 10 places were in use, and one more was asked for: the capacity becomes 2 * 10 + 1 = 21
  // elements of 8 bytes. The old values are kept and the added places are zero.
  EXPECT_EQ(t->descriptor.bytes, 21 * 8);
  for (int i = 0; i < 10; i++) EXPECT_EQ(t.at<double>(i), i);
  EXPECT_EQ(t.at<double>(20), 0.0);
  EXPECT_FALSE(qv_core_tensor__increase_capacity(t, 0x7ffffff, M.m));
  EXPECT_EQ(taken(M).message, "Tensor size is too large, over the limit");
  // Unlike increase_capacity, this takes the total wanted and grows to just that. The capacity
  // changes but the number of elements stays 10.
  ASSERT_TRUE(qv_core_tensor__set_capacity(t, 40, M.m));
  EXPECT_EQ(t->descriptor.bytes, 40 * 8);
  EXPECT_EQ(t->descriptor.size, 10);
  EXPECT_EQ(t.at<double>(9), 9.0);
  EXPECT_TRUE(qv_core_tensor__set_capacity(t, 3, M.m));  // fits: nothing happens
  EXPECT_EQ(t->descriptor.bytes, 40 * 8);
  EXPECT_FALSE(qv_core_tensor__set_capacity(t, 0x8000000, M.m));
  EXPECT_EQ(taken(M).code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  // A descriptor written directly gets fresh storage.
  t->descriptor.size = 100;
  // The size of 100 asks for 800 bytes where 320 were kept.
  EXPECT_TRUE(qv_core_tensor__update_capacity(t));
  EXPECT_EQ(t->descriptor.bytes, 800);
}

TEST(TensorAccess, ElementsByPosition) {
  Machine M;
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(t, 2, 3, QV_TENSOR_I32, M.m));
  const int64_t p12[2] = {1, 2};
  int32_t v = 7;
  // Position 1, 2 in a shape of 2 by 3 is element 1 * 3 + 2 = 5.
  qv_core_tensor__set(t, p12, &v, M.m);
  EXPECT_EQ(t.at<int32_t>(5), 7);
  int32_t add = INT32_MAX;
  // The result points at the element itself, which now holds the sum: 7 + INT32_MAX passes the
  // largest value by 7 and continues from INT32_MIN.
  int32_t *at = (int32_t *)qv_core_tensor__add(t, p12, &add, M.m);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(*at, INT32_MIN + 6);  // wraps around
  // Each dimension has to be checked by itself. Position 0, 3 would give offset 3 and 1, -1 offset
  // 2, both inside the data but on another element.
  for (std::vector<int64_t> bad : std::vector<std::vector<int64_t>>{{-1, 0}, {2, 0}, {0, 3}, {1, -1}}) {
    EXPECT_EQ(qv_core_tensor__get(t, bad.data(), M.m), nullptr);
    Reported r = taken(M);
    EXPECT_EQ(r.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
    EXPECT_EQ(r.message, "Tensor position out of bound");
  }
  // With an error pending nothing is handed out and nothing is written:
  // the start of the data is never returned for a failed lookup.
  qv_machine__error(M.m, QV_ERROR_WRONG_STATE, "earlier");
  const int64_t p00[2] = {0, 0};
  // Position 0, 0 is valid, so the null here comes from the pending error alone. The element stays
  // 0, and the earlier error is still the one reported.
  EXPECT_EQ(qv_core_tensor__get(t, p00, M.m), nullptr);
  EXPECT_EQ(qv_core_tensor__add(t, p00, &v, M.m), nullptr);
  qv_core_tensor__set(t, p00, &v, M.m);
  EXPECT_EQ(t.at<int32_t>(0), 0);
  EXPECT_EQ(taken(M).code, (uint32_t)QV_ERROR_WRONG_STATE);
  // A tensor without dimensions has no valid position.
  Tensor s(M.m);
  ASSERT_TRUE(qv_core_tensor__init_xd(s, 0, nullptr, QV_TENSOR_F64, M.m));
  EXPECT_EQ(qv_core_tensor__get(s, p00, M.m), nullptr);
  EXPECT_EQ(taken(M).code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
}

TEST(TensorAccess, TypedAccessorsCheckTypeThenDimensionsThenPosition) {
  Machine M;
  Tensor f32(M.m), f64(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(f32, 2, 2, QV_TENSOR_F32, M.m));
  ASSERT_TRUE(qv_core_tensor__init_3d(f64, 2, 3, 4, QV_TENSOR_F64, M.m));
  // The shape fits and the type does not; in the next call it is the other way round. A failing
  // accessor returns 0.0, which is also a possible element, so the error is what tells them apart.
  EXPECT_EQ(qv_core_tensor__get_2d_f64(f32, 0, 0, M.m), 0.0);
  Reported r = taken(M);
  EXPECT_EQ(r.code, (uint32_t)QV_ERROR_WRONG_TYPE);
  EXPECT_EQ(r.message, "Incorrect type");
  EXPECT_EQ(qv_core_tensor__get_2d_f64(f64, 0, 0, M.m), 0.0);
  r = taken(M);
  EXPECT_EQ(r.code, (uint32_t)QV_ERROR_WRONG_DIMENSION);
  EXPECT_EQ(r.message, "Incorrect dimension");
  qv_core_tensor__set_3d_f64(f64, 1, 2, 3, 4.5, M.m);
  const int64_t pos[3] = {1, 2, 3};
  EXPECT_EQ(qv_core_tensor__get_nd_f64(f64, 3, pos, M.m), 4.5);
  EXPECT_EQ(qv_core_tensor__get_3d_f64(f64, 1, 2, 3, M.m), 4.5);
  EXPECT_EQ(qv_core_tensor__add_3d_f64(f64, 1, 2, 3, 0.25, M.m), 4.75);
  // The middle dimension has 3 entries, so index 3 is one past its end. Nothing is added, and 0.0
  // comes back in place of a sum.
  EXPECT_EQ(qv_core_tensor__add_3d_f64(f64, 1, 3, 3, 1.0, M.m), 0.0);
  EXPECT_EQ(taken(M).code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(qv_core_tensor__get_nd_f64(f64, 2, pos, M.m), 0.0);
  EXPECT_EQ(taken(M).code, (uint32_t)QV_ERROR_WRONG_DIMENSION);
  // Pins the number behind QV_ERROR_WRONG_DIMENSION, not just its name.
  EXPECT_EQ(M.code, 14u);

  Tensor c(M.m);
  ASSERT_TRUE(qv_core_tensor__init_1d(c, 3, QV_TENSOR_C64, M.m));
  qv_core_tensor__set_1d_c64(c, 2, qv_c64_t{3, 4}, M.m);
  // The add functions return the element after the addition, real and imaginary parts added
  // separately: 3 + 1 and 4 + 2.
  qv_c64_t sum = qv_core_tensor__add_1d_c64(c, 2, qv_c64_t{1, 2}, M.m);
  EXPECT_EQ(sum.re, 4.0f);
  EXPECT_EQ(sum.im, 6.0f);
  EXPECT_EQ(qv_core_tensor__get_1d_c64(c, 2, M.m).im, 6.0f);
  qv_c128_t none = qv_core_tensor__get_1d_c128(c, 2, M.m);
  EXPECT_EQ(none.re, 0.0);
  EXPECT_EQ(taken(M).code, (uint32_t)QV_ERROR_WRONG_TYPE);

  // Every type reads back what it stored, by every arity.
  Tensor i(M.m);
  ASSERT_TRUE(qv_core_tensor__init_1d(i, 2, QV_TENSOR_I64, M.m));
  qv_core_tensor__set_1d_i64(i, 1, INT64_MIN, M.m);
  EXPECT_EQ(qv_core_tensor__get_1d_i64(i, 1, M.m), INT64_MIN);
  // INT64_MIN - 1 wraps around to INT64_MAX.
  EXPECT_EQ(qv_core_tensor__add_1d_i64(i, 1, -1, M.m), INT64_MAX);
  Tensor j(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(j, 1, 1, QV_TENSOR_I32, M.m));
  qv_core_tensor__set_2d_i32(j, 0, 0, -5, M.m);
  EXPECT_EQ(qv_core_tensor__get_2d_i32(j, 0, 0, M.m), -5);
  Tensor k(M.m);
  ASSERT_TRUE(qv_core_tensor__init_3d(k, 1, 1, 2, QV_TENSOR_C128, M.m));
  const int64_t kp[3] = {0, 0, 1};
  qv_core_tensor__set_nd_c128(k, 3, kp, qv_c128_t{1.5, -2.5}, M.m);
  EXPECT_EQ(qv_core_tensor__get_3d_c128(k, 0, 0, 1, M.m).im, -2.5);
  EXPECT_EQ(qv_core_tensor__add_nd_c128(k, 3, kp, qv_c128_t{1, 1}, M.m).re, 2.5);
  EXPECT_EQ(qv_core_tensor__add_2d_f32(f32, 1, 1, 1.5f, M.m), 1.5f);
  // The errors provoked above were all taken, so one found here would come from the reads and
  // writes that should have succeeded.
  EXPECT_EQ(M.m->error_code, 0u);
}

TEST(TensorAccess, PositionsAndShapesGivenAsArrays) {
  Machine M;
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(t, 2, 3, QV_TENSOR_F32, M.m));
  uint32_t off = 99;
  {
    // The position 1, 2 gives the offset 1 * 3 + 2 = 5; the 99 set before shows that it was
    // written.
    Array ok(M.m, {1, 2});
    EXPECT_TRUE(qv_core_tensor__check_pos(t, ok.a, &off));
    EXPECT_EQ(off, 5u);
  }
  // Refused are an index at the end of its dimension, too few and too many indices, a float even
  // when it is whole, and a negative index.
  for (auto bad : {std::vector<V>{Int(2), Int(0)}, {Int(0)}, {Int(0), Int(0), Int(0)}, {Int(0), Float(1)},
                   {Int(-1), Int(0)}}) {
    qv_object_t *a = qv_core_array__create_with_capacity(4);
    for (const V &v : bad) qv_core_array__add_slot(a, v.v, v.tag, M.m);
    EXPECT_FALSE(qv_core_tensor__check_pos(t, a, &off));
    qv_object__un_mark(a, M.m);
  }
  EXPECT_EQ(M.m->error_code, 0u);  // reports nothing

  // With allow_zero a 0 is left out of the product when other dimensions are present: 0, 5 has
  // size 5, and size 0 without the flag. The empty shape has size 1, the product of no factors.
  // The size is meaningful when ok is true.
  struct Case {
    std::vector<int64_t> shape;
    bool allow_zero;
    bool ok;
    int32_t size;
  } cases[] = {
      {{0}, false, true, 0},        {{0}, true, true, 0},          {{0, 5}, true, true, 5},
      {{0, 5}, false, true, 0},     {{}, false, true, 1},          {{2, -1}, false, false, 0},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, false, false, 0},              {{65536, 2048}, false, false, 0},
      {{65536, 2048, 0}, false, true, 0}, {{134217726}, false, true, 134217726},
      {{134217727}, false, false, 0},
      // A dimension is kept in 32 bits, also beside a 0.
      {{0, 2147483647}, false, true, 0}, {{0, 2147483648}, false, false, 0},
      {{4294967296, 0}, false, false, 0}, {{4294967296, 0}, true, false, 0},
  };
  for (const Case &c : cases) {
    qv_object_t *a = qv_core_array__create_with_capacity(9);
    for (int64_t d : c.shape) qv_core_array__add_slot(a, (uint64_t)d, QV_INT, M.m);
    // Starts at a value that no case expects, so a size left unwritten is noticed.
    int32_t size = -7;
    EXPECT_EQ(qv_core_tensor__check_shape(a, &size, c.allow_zero), c.ok) << c.shape.size();
    if (c.ok) {
      EXPECT_EQ(size, c.size);
    }
    qv_object__un_mark(a, M.m);
  }
}

TEST(TensorAccess, StoringTaggedValues) {
  Machine M;
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 4, QV_TENSOR_I32, M.m));
  // Floats lose their fraction towards zero, 3.9 to 3 and -3.9 to -3. A float too large for 32
  // bits and NaN both become INT32_MIN, while an integer keeps its low 32 bits: 0x100000005
  // becomes 5.
  struct Case {
    V value;
    int32_t want;
  } cases[] = {{Float(3.9), 3}, {Float(-3.9), -3}, {Float(1e300), INT32_MIN}, {Float(NAN), INT32_MIN},
               {Int(0x100000005), 5}};
  for (const Case &c : cases) {
    // The payload is passed as raw bits, so the tag decides whether they are read as a float or as
    // an integer.
    ASSERT_TRUE(qv_core_tensor__unsafe_set(t, 1, (int32_t)c.value.tag, (int64_t)c.value.v, M.m));
    EXPECT_EQ(t.at<int32_t>(1), c.want);
  }
  EXPECT_FALSE(qv_core_tensor__unsafe_set(t, 2, QV_BOOL, 1, M.m));
  Reported r = taken(M);
  EXPECT_EQ(r.code, (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  EXPECT_EQ(r.message, "Tensors have different type");
  EXPECT_EQ(t.at<int32_t>(2), 0);
}

TEST(TensorAccess, Difference) {
  Machine M;
  Tensor a(M.m), b(M.m), c(M.m), d(M.m);
  ASSERT_TRUE(qv_core_tensor__init_1d(a, 3, QV_TENSOR_F64, M.m));
  ASSERT_TRUE(qv_core_tensor__init_1d(b, 3, QV_TENSOR_F64, M.m));
  ASSERT_TRUE(qv_core_tensor__init_1d(c, 3, QV_TENSOR_F32, M.m));
  ASSERT_TRUE(qv_core_tensor__init_2d(d, 3, 1, QV_TENSOR_F64, M.m));
  double x[3] = {1, 2, 3}, y[3] = {1, 5, 2};
  memcpy(a->data, x, sizeof x);
  memcpy(b->data, y, sizeof y);
  // The differences are 0, 3 and 1 in size, and the result is the largest of them, not their sum
  // of 4.
  EXPECT_EQ(qv_core_tensor__diff(a, b, M.m), 3.0);
  // A difference cannot be negative, so -1.0 marks a failure and the error gives the reason.
  EXPECT_EQ(qv_core_tensor__diff(a, c, M.m), -1.0);
  EXPECT_EQ(taken(M).code, (uint32_t)QV_ERROR_WRONG_TYPE);
  // Both hold 3 elements, but the shapes 3 and 3 by 1 do not match; an equal element count is not
  // enough.
  EXPECT_EQ(qv_core_tensor__diff(a, d, M.m), -1.0);
  EXPECT_EQ(taken(M).message, "Tensors dimension mismatch");
  Tensor p(M.m), q(M.m);
  ASSERT_TRUE(qv_core_tensor__init_1d(p, 1, QV_TENSOR_C128, M.m));
  ASSERT_TRUE(qv_core_tensor__init_1d(q, 1, QV_TENSOR_C128, M.m));
  qv_core_tensor__set_1d_c128(p, 0, qv_c128_t{3, 4}, M.m);
  // q was never written and is zero, so the difference is 3 + 4i with modulus 5.
  EXPECT_EQ(qv_core_tensor__diff(p, q, M.m), 5.0);  // modulus
}

TEST(TensorAccess, CloneAndReset) {
  Machine M;
  Tensor a(M.m), b(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(a, 2, 2, QV_TENSOR_F32, M.m));
  ((float *)a->data)[3] = 2.5f;
  a->descriptor.batchDim = 1;
  // The clone takes over the batch dimension and the values but has storage of its own, so
  // changing one tensor leaves the other as it was.
  ASSERT_TRUE(qv_core_tensor__clone_internal(b, a));
  EXPECT_EQ(b->descriptor.batchDim, 1);
  EXPECT_EQ(b->descriptor.bytes, 16);
  EXPECT_EQ(b.at<float>(3), 2.5f);
  EXPECT_NE(b->data, a->data);
  void *data = a->data;
  // Reset clears the shape and zeroes the elements but keeps the allocation. Element 3 can
  // therefore still be read below although the size is 0.
  qv_core_tensor__reset_internal(a);
  EXPECT_EQ(a->data, data);
  EXPECT_EQ(a->descriptor.bytes, 16);
  EXPECT_EQ(a->descriptor.size, 0);
  EXPECT_EQ(a->descriptor.nb_dim, 0);
  EXPECT_EQ(a.at<float>(3), 0.0f);
  int64_t before = qv_tls_malloc_counter;
  // Four 32-bit integers need the same 16 bytes as the four floats before, so the kept block is
  // used again, also for another element type.
  ASSERT_TRUE(qv_core_tensor__init_1d(a, 4, QV_TENSOR_I32, M.m));
  EXPECT_EQ(qv_tls_malloc_counter, before);  // within the kept storage
  EXPECT_EQ(a->data, data);
}

}  // namespace
