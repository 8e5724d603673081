// The natives of Tensor called on a machine: shaping, element access and
// conversions, append, fill, positions, copies, sums and conversions.
#include <cmath>

#include "tests/core/tensor_fixture.h"

namespace {

using namespace tensor_test;

// Calls the Tensor natives as the machine would, with the tensor as receiver and the arguments on
// the value stack, and checks results, errors and raw storage. Every call goes through M, which
// keeps the outcome in M.code and M.message until the next call, so an error must be checked
// before anything else is called. Tensors and Arrays made in a test body give back their
// references through M's machine; as M is a fixture member, it outlives them. Objects that a
// native returns belong to the test, which hands them back with M.drop.
class TensorNatives : public ::testing::Test {
 protected:
  Machine M;
  V call(qv_native_fn fn, const Tensor &t, std::initializer_list<V> args = {}) { return M.call(fn, t.val(), args); }
  void expect_error(uint32_t code, const std::string &message) {
    EXPECT_EQ(M.code, code);
    EXPECT_EQ(M.message, message);
  }
  // Shapes the tensor through the init native rather than by writing the descriptor, so each test
  // starts from a state that a program can reach.
  void init(const Tensor &t, uint8_t type, std::initializer_list<int64_t> shape) {
    Array a(M.m, shape);
    call(qv_core_Tensor__init, t, {Type(type), a.val()});
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(M.code, 0u) << M.message;
  }
  V get(const Tensor &t, std::initializer_list<int64_t> pos) {
    Array a(M.m, pos);
    return call(qv_core_Tensor__get, t, {a.val()});
  }
  // The native is a parameter because setImag and add take the same position and value arguments
  // as set.
  void set(const Tensor &t, std::initializer_list<int64_t> pos, V v, qv_native_fn fn = qv_core_Tensor__set) {
    Array a(M.m, pos);
    call(fn, t, {a.val(), v});
  }
};

TEST_F(TensorNatives, InitShapes) {
  Tensor t(M.m);
  init(t, QV_TENSOR_F64, {});
  // With no dimensions the size is the empty product, 1, yet reading at the empty position is
  // refused.
  EXPECT_EQ(t->descriptor.size, 1);
  EXPECT_EQ(call(qv_core_Tensor__dim, t).v, 0u);
  get(t, {});
  expect_error(20, "Tensor position out of bound");
  // A negative dimension, too many elements (65536 * 2048 = 134217728) and too many dimensions are
  // all reported alike.
  for (auto bad : {std::initializer_list<int64_t>{2, -1}, {65536, 2048}, {1, 1, 1, 1, 1, 1, 1, 1, 1}}) {
    Array a(M.m, bad);
    call(qv_core_Tensor__init, t, {Type(QV_TENSOR_I32), a.val()});
    expect_error(4, "Incorrect shape");
  }
  init(t, QV_TENSOR_I32, {0, 5});
  // On a tensor a dimension of 0 makes the size 0, whereas the descriptor's update_size leaves
  // such a dimension out of the product.
  EXPECT_EQ(call(qv_core_Tensor__size, t).v, 0u);
  init(t, QV_TENSOR_C128, {2, 3, 4});
  V shape = call(qv_core_Tensor__shape, t);
  EXPECT_EQ(array_ints(shape), (std::vector<int64_t>{2, 3, 4}));
  M.drop(shape);
  V type = call(qv_core_Tensor__type, t);
  EXPECT_EQ(type.tag, (uint32_t)QV_ENUM);
  // An enum value carries its field in the high 32 bits and the id of its type in the low 32.
  EXPECT_EQ(type.v, (uint64_t)QV_TENSOR_C128 << 32 | qv_core_TensorType);
}

TEST_F(TensorNatives, SetGetAndConversions) {
  Tensor t(M.m);
  init(t, QV_TENSOR_I32, {2, 3});
  // Floats are cut toward zero, so -3.9 becomes -3 and not -4; a float beyond the range of i32 is
  // stored as INT32_MIN.
  struct Case {
    V value;
    int64_t want;
  } cases[] = {{Float(3.9), 3}, {Float(-3.9), -3}, {Float(1e300), INT32_MIN}, {Int(-7), -7}};
  for (const Case &c : cases) {
    set(t, {1, 2}, c.value);
    // An i32 element comes back as a 64-bit Int with its sign kept, hence the signed comparison
    // below.
    V v = get(t, {1, 2});
    EXPECT_EQ(v.tag, (uint32_t)QV_INT);
    EXPECT_EQ((int64_t)v.v, c.want);
  }
  set(t, {2, 0}, Int(1));
  // Row 2 lies outside {2, 3}. For the same position set reports 14 and get reports 20.
  expect_error(14, "Incorrect dimension");
  get(t, {2, 0});
  expect_error(20, "Tensor position out of bound");
  set(t, {0, 0}, Bool(true));
  expect_error(5, "Tensors have different type");

  Tensor f(M.m);
  init(f, QV_TENSOR_F32, {1});
  set(f, {0}, Int(16777217));  // nearest binary32
  // 16777217 is 2^24 + 1, halfway between two binary32 values, and rounds to the even one,
  // 16777216.
  EXPECT_EQ(as_f64(get(f, {0}).v), 16777216.0);
}

TEST_F(TensorNatives, ImaginaryPartsAndAdd) {
  Tensor f(M.m), i(M.m), c(M.m), c64(M.m);
  init(f, QV_TENSOR_F64, {1});
  set(f, {0}, Int(1), qv_core_Tensor__setImag);
  expect_error(13, "Incorrect type");
  init(i, QV_TENSOR_I64, {1});
  set(i, {0}, Int(1), qv_core_Tensor__setImag);
  // On an i64 tensor setImag succeeds and writes the element itself, as the read below shows; on
  // f64 it was refused.
  EXPECT_EQ(M.code, 0u);
  EXPECT_EQ(get(i, {0}).v, 1u);
  init(c, QV_TENSOR_C128, {1});
  set(c, {0}, Float(2));
  set(c, {0}, Float(3), qv_core_Tensor__setImag);
  set(c, {0}, Float(1.5), qv_core_Tensor__add);
  // Real and imaginary parts lie side by side in storage. The add changes only the real part, 2 +
  // 1.5, and leaves the 3 next to it.
  EXPECT_EQ(c.at<double>(0), 3.5);
  EXPECT_EQ(c.at<double>(1), 3.0);
  Array p(M.m, {0});
  EXPECT_EQ(as_f64(call(qv_core_Tensor__getImag, c, {p.val()}).v), 3.0);
  EXPECT_EQ(as_f64(get(c, {0}).v), 3.5);
  set(i, {0}, Float(1), qv_core_Tensor__add);
  // Unlike set, which converts a Float for an i32 element, add refuses one on an integer tensor
  // and leaves the element as it was.
  expect_error(13, "Incorrect type");
  set(i, {0}, Int(INT64_MAX), qv_core_Tensor__add);
  // The element still holds the 1 written by setImag, so the total is one past INT64_MAX.
  EXPECT_EQ((int64_t)get(i, {0}).v, INT64_MIN);  // wraps
  init(c64, QV_TENSOR_C64, {3});
  Array seven(M.m, {Float(7)});
  call(qv_core_Tensor__fill, c64, {Float(7)});
  // Floats 4 and 5 are the two parts of the third element: fill with a real number gives an
  // imaginary part of 0.
  EXPECT_EQ(c64.at<float>(4), 7.0f);
  EXPECT_EQ(c64.at<float>(5), 0.0f);
}

TEST_F(TensorNatives, AppendValuesArraysAndTensors) {
  Tensor fresh(M.m);
  // A tensor that was never shaped cannot grow; it needs at least a shape such as {0}.
  call(qv_core_Tensor__append, fresh, {Int(1)});
  expect_error(14, "Incorrect dimension");

  Tensor t(M.m);
  init(t, QV_TENSOR_I64, {0});
  for (int k = 0; k < 3; k++) call(qv_core_Tensor__append, t, {Int(k + 1)});
  EXPECT_EQ(t.shape(), (std::vector<int32_t>{3}));
  EXPECT_EQ(t.at<int64_t>(2), 3);
  {
    Array a(M.m, {Int(4), Bool(true), Float(6.5)});
    call(qv_core_Tensor__append, t, {a.val()});
    expect_error(5, "Tensors have different type");
  }
  // The refused Bool does not undo the append: the tensor grew by all three slots, and the values
  // on both sides of the Bool were stored, 6.5 as 6.
  EXPECT_EQ(t.shape(), (std::vector<int32_t>{6}));
  EXPECT_EQ(t.at<int64_t>(3), 4);
  EXPECT_EQ(t.at<int64_t>(5), 6);

  Tensor stack(M.m);
  init(stack, QV_TENSOR_F64, {0});
  for (int k = 0; k < 3; k++) {
    // Each row is released at the end of its round, so the stack has to hold copies of the
    // elements for the read of element 11 to work.
    Tensor row(M.m);
    init(row, QV_TENSOR_F64, {4});
    call(qv_core_Tensor__fill, row, {Float(k)});
    call(qv_core_Tensor__append, stack, {row.val()});
    ASSERT_EQ(M.code, 0u) << M.message;
  }
  // The first row turns {0} into {1, 4}; each later one adds a slice.
  EXPECT_EQ(stack.shape(), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(stack.at<double>(11), 2.0);
  Tensor five(M.m), two(M.m), other(M.m);
  init(five, QV_TENSOR_F64, {5});
  call(qv_core_Tensor__append, stack, {five.val()});
  expect_error(14, "Tensors dimension mismatch");
  init(two, QV_TENSOR_F64, {2, 4});
  call(qv_core_Tensor__append, stack, {two.val()});
  // A tensor of the stack's own rank is taken as several slices, so {2, 4} adds two rows to three.
  EXPECT_EQ(stack.shape(), (std::vector<int32_t>{5, 4}));
  init(other, QV_TENSOR_F32, {4});
  call(qv_core_Tensor__append, stack, {other.val()});
  expect_error(13, "Incorrect type");
  // Appending a tensor to itself doubles it.
  call(qv_core_Tensor__append, stack, {stack.val()});
  EXPECT_EQ(stack.shape(), (std::vector<int32_t>{10, 4}));
  // The old contents fill elements 0 to 19 and the copy starts at 20, so index 31 is the
  // counterpart of element 11.
  EXPECT_EQ(stack.at<double>(4 * 5 + 11), 2.0);
  {
    Array row(M.m, {Int(1), Int(2), Int(3), Int(4)});
    call(qv_core_Tensor__append, stack, {row.val()});
  }
  EXPECT_EQ(stack.shape(), (std::vector<int32_t>{11, 4}));
  // The four Ints form one row, converted to f64; 11 rows of 4 end at index 43.
  EXPECT_EQ(stack.at<double>(43), 4.0);
}

TEST_F(TensorNatives, Fill) {
  Tensor t(M.m);
  call(qv_core_Tensor__fill, t, {Int(1)});
  expect_error(20, "Initialize tensor first");
  init(t, QV_TENSOR_I32, {5});
  {
    Array a(M.m, {Int(1), Int(2)});
    call(qv_core_Tensor__fill, t, {a.val()});
  }
  // A shorter Array is repeated over the tensor: 1, 2, 1, 2, 1.
  for (int i = 0; i < 5; i++) EXPECT_EQ(t.at<int32_t>(i), i % 2 == 0 ? 1 : 2);
  {
    Array a(M.m, {Int(9), Null()});
    call(qv_core_Tensor__fill, t, {a.val()});
    expect_error(5, "Tensors have different type");
    // Values are written as they are converted, so the 9 before the Null stays and element 1 keeps
    // its earlier 2.
    EXPECT_EQ(t.at<int32_t>(0), 9);
    EXPECT_EQ(t.at<int32_t>(1), 2);
  }
  Tensor f(M.m), g(M.m), c(M.m);
  init(f, QV_TENSOR_F64, {5});
  call(qv_core_Tensor__fill, f, {Float(-2.5)});
  call(qv_core_Tensor__fill, t, {f.val()});  // truncated
  EXPECT_EQ(t.at<int32_t>(4), -2);
  init(g, QV_TENSOR_F64, {1, 5});
  call(qv_core_Tensor__fill, t, {g.val()});
  // Both hold 5 elements, but fill from a tensor compares shapes and not just sizes.
  expect_error(17, "Tensors dimension mismatch");
  init(c, QV_TENSOR_C64, {5});
  call(qv_core_Tensor__fill, t, {c.val()});
  // Real types are converted into each other, as f64 to i32 above, but a complex source is not
  // reduced to its real part.
  expect_error(5, "Tensors have different type");
}

// An empty stack whose slices have a shape grows as one that holds slices
// already: by one slice, or by a stack of them, and refuses another shape.
// It became a stack of the appended tensor, one dimension more.
TEST_F(TensorNatives, AppendToAnEmptyStackKeepsItsSliceShape) {
  // With slices of shape {3}, block counts as two slices, row as one and none as zero; wide has a
  // slice of 4 and cannot fit.
  Tensor block(M.m), row(M.m), wide(M.m), none(M.m);
  init(block, QV_TENSOR_F64, {2, 3});
  init(row, QV_TENSOR_F64, {3});
  init(wide, QV_TENSOR_F64, {4});
  init(none, QV_TENSOR_F64, {0, 3});
  {
    Array a(M.m, {Int(1), Int(2), Int(3), Int(4), Int(5), Int(6)});
    call(qv_core_Tensor__fill, block, {a.val()});
  }
  struct Case {
    const Tensor *appended;
    std::vector<int32_t> shape;  // empty: refused with 14
  } cases[] = {
      {&block, {2, 3}}, {&row, {1, 3}}, {&none, {0, 3}}, {&wide, {}},
  };
  for (const Case &c : cases) {
    Tensor t(M.m);
    init(t, QV_TENSOR_F64, {0, 3});
    call(qv_core_Tensor__append, t, {c.appended->val()});
    if (c.shape.empty()) {
      expect_error(14, "Tensors dimension mismatch");
      // A refused append leaves the tensor the empty stack it was.
      EXPECT_EQ(t.shape(), (std::vector<int32_t>{0, 3}));
      continue;
    }
    EXPECT_EQ(M.code, 0u) << M.message;
    EXPECT_EQ(t.shape(), c.shape);
    // The size must follow the new shape: 2 * 3 for block, 1 * 3 for row and 0 for none.
    EXPECT_EQ(t->descriptor.size, c.shape[0] * 3);
  }
  Tensor t(M.m);
  init(t, QV_TENSOR_F64, {0, 3});
  call(qv_core_Tensor__append, t, {block.val()});
  call(qv_core_Tensor__append, t, {row.val()});
  EXPECT_EQ(t.shape(), (std::vector<int32_t>{3, 3}));
  // The two slices of block come first, so element 5 is the last of its values; row follows from
  // element 6.
  EXPECT_EQ(t.at<double>(5), 6.0);
  // A tensor without slice shape still becomes a stack of what it is given.
  for (auto shape : {std::initializer_list<int64_t>{0}, {0, 0}}) {
    Tensor s(M.m);
    init(s, QV_TENSOR_F64, shape);
    call(qv_core_Tensor__append, s, {block.val()});
    // Neither {0} nor {0, 0} gives a slice any elements, so the whole {2, 3} block becomes a
    // single slice.
    EXPECT_EQ(s.shape(), (std::vector<int32_t>{1, 2, 3}));
  }
}

// A tensor shaped with a dimension of 0 is initialised: filling it writes
// nothing and succeeds, from a number, an Array or a tensor of its shape.
// Only a tensor never shaped, or reset, must be initialised first.
TEST_F(TensorNatives, FillOfAnEmptyShapedTensorSucceeds) {
  for (auto shape : {std::initializer_list<int64_t>{0}, {0, 3}, {3, 0}}) {
    Tensor t(M.m), same(M.m);
    init(t, QV_TENSOR_F64, shape);
    // The source differs in type on purpose: real types are converted, so only its shape has to
    // match.
    init(same, QV_TENSOR_I32, shape);
    call(qv_core_Tensor__fill, t, {Float(1.5)});
    EXPECT_EQ(M.code, 0u) << M.message;
    Array a(M.m, {Int(1), Int(2)});
    call(qv_core_Tensor__fill, t, {a.val()});
    EXPECT_EQ(M.code, 0u) << M.message;
    call(qv_core_Tensor__fill, t, {same.val()});
    EXPECT_EQ(M.code, 0u) << M.message;
    EXPECT_EQ(t->descriptor.size, 0);
  }
  Tensor empty(M.m), fresh(M.m), other(M.m), full(M.m), complex(M.m);
  init(empty, QV_TENSOR_F64, {0, 3});
  // The source has to be initialised as well, even though nothing would be copied.
  call(qv_core_Tensor__fill, empty, {fresh.val()});
  expect_error(20, "Initialize tensor first");
  init(other, QV_TENSOR_F64, {3, 0});
  // {3, 0} and {0, 3} both hold 0 elements, so the shapes tell them apart; {1, 3} below already
  // fails on its size of 3.
  call(qv_core_Tensor__fill, empty, {other.val()});
  expect_error(17, "Tensors dimension mismatch");
  init(full, QV_TENSOR_F64, {1, 3});
  call(qv_core_Tensor__fill, empty, {full.val()});
  expect_error(17, "Tensors have different size");
  init(complex, QV_TENSOR_C64, {0, 3});
  call(qv_core_Tensor__fill, empty, {complex.val()});
  expect_error(5, "Tensors have different type");
  // The type of the value is checked even when there is no element to write it to.
  call(qv_core_Tensor__fill, empty, {Bool(true)});
  expect_error(5, "Tensors have different type");
  call(qv_core_Tensor__fill, fresh, {Float(1.5)});
  expect_error(20, "Initialize tensor first");
  init(fresh, QV_TENSOR_I32, {2});
  // Reset takes the shape away, so the fill that follows is refused just as on a tensor never
  // shaped.
  call(qv_core_Tensor__reset, fresh);
  call(qv_core_Tensor__fill, fresh, {Int(1)});
  expect_error(20, "Initialize tensor first");
}

// The sum of integer elements is the float nearest to their exact total,
// never a total that wrapped around in 64 bits.
TEST_F(TensorNatives, IntegerSumsAreExact) {
  struct Case {
    uint8_t type;
    std::vector<int64_t> values;
    double sum;
  };
  // In 64 bits the first total would wrap to -2 and the third to INT64_MAX. The i32 rows have
  // totals that do not fit 32 bits.
  const Case cases[] = {
      {QV_TENSOR_I64, {INT64_MAX, INT64_MAX}, 18446744073709551614.0},
      {QV_TENSOR_I64, {INT64_MIN, INT64_MIN, INT64_MIN}, -27670116110564327424.0},
      {QV_TENSOR_I64, {INT64_MIN, -1}, -9223372036854775809.0},
      {QV_TENSOR_I32, {INT32_MAX, INT32_MAX}, 4294967294.0},
      {QV_TENSOR_I32, {INT32_MIN, INT32_MIN, 7}, -4294967289.0},
  };
  for (const Case &c : cases) {
    Tensor t(M.m);
    init(t, c.type, {(int64_t)c.values.size()});
    for (size_t i = 0; i < c.values.size(); i++) set(t, {(int64_t)i}, Int(c.values[i]));
    // Exact equality works because the expected literals are rounded to the nearest double too:
    // the first one becomes 2^64.
    EXPECT_EQ(as_f64(call(qv_core_Tensor__sum, t).v), c.sum) << c.values[0];
    EXPECT_EQ(M.code, 0u) << M.message;
  }
}

// A tensor with a dimension of 0 has no position: its walk ends at once.
TEST_F(TensorNatives, WalkOverAnEmptyTensorEndsAtOnce) {
  // The 0 stands first, last and in the middle, since a walk that looked only at the dimension it
  // is moving would find positions in some of these.
  for (auto shape : {std::initializer_list<int64_t>{0}, {0, 3}, {3, 0}, {2, 0, 2}}) {
    Tensor t(M.m);
    init(t, QV_TENSOR_I32, shape);
    V pos = call(qv_core_Tensor__initPos, t);
    EXPECT_EQ(call(qv_core_Tensor__incPos, t, {pos}).v, 0u) << shape.size();
    EXPECT_EQ(M.code, 0u) << M.message;
    // The position has one entry per dimension, all still 0 after the refused step.
    EXPECT_EQ(array_ints(pos), std::vector<int64_t>(shape.size(), 0));
    M.drop(pos);
  }
  Tensor t(M.m);
  init(t, QV_TENSOR_I32, {0, 3});
  // A position that is not at the start is also set back to zeros when the walk ends.
  Array a(M.m, {0, 2});
  EXPECT_EQ(call(qv_core_Tensor__incPos, t, {a.val()}).v, 0u);
  EXPECT_EQ(a.ints(), (std::vector<int64_t>{0, 0}));
}

// init again: storage that holds the new shape is kept with its bytes, read
// under the new type; storage that has to grow comes zeroed.
TEST_F(TensorNatives, InitAgainKeepsStorageThatFitsAndZeroesStorageThatGrows) {
  Tensor t(M.m);
  init(t, QV_TENSOR_F64, {2});
  call(qv_core_Tensor__fill, t, {Int(1)});
  // Kept to show that the next init reuses the block: two f64 take 16 bytes and three i32 need
  // only 12.
  const void *storage = t->data;
  init(t, QV_TENSOR_I32, {3});
  EXPECT_EQ(t->data, storage);
  // The bits of 1.0 are 0x3ff0000000000000. With the low half first in memory, the two doubles
  // read as 0, 0x3ff00000, 0, 0x3ff00000.
  EXPECT_EQ(t.at<int32_t>(0), 0);
  EXPECT_EQ(t.at<int32_t>(1), 0x3ff00000);  // the high half of 1.0
  EXPECT_EQ(t.at<int32_t>(2), 0);
  // Five f64 need 40 bytes, more than the 16 there are, so the old values must not show up in the
  // new storage.
  init(t, QV_TENSOR_F64, {5});
  for (int i = 0; i < 5; i++) EXPECT_EQ(t.at<double>(i), 0.0) << i;
}

TEST_F(TensorNatives, PositionsCopiesAndSums) {
  Tensor t(M.m);
  init(t, QV_TENSOR_I32, {2, 3});
  V pos = call(qv_core_Tensor__initPos, t);
  int steps = 0;
  while (call(qv_core_Tensor__incPos, t, {pos}).v == 1) steps++;
  // A {2, 3} tensor has 6 positions; initPos already stands on the first, which leaves 5 steps
  // before the walk ends and the position returns to zeros.
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(array_ints(pos), (std::vector<int64_t>{0, 0}));
  M.drop(pos);
  {
    Array last(M.m, {1, 2});
    EXPECT_EQ(call(qv_core_Tensor__incPos, t, {last.val()}).v, 0u);
    EXPECT_EQ(last.ints(), (std::vector<int64_t>{0, 0}));
    Array shorter(M.m, {1});
    // A position must have as many entries as the tensor has dimensions.
    call(qv_core_Tensor__incPos, t, {shorter.val()});
    expect_error(17, "Tensors dimension mismatch");
  }
  Tensor big(M.m);
  init(big, QV_TENSOR_I32, {2});
  {
    Array a(M.m, {Int(2147483647), Int(2147483647)});
    call(qv_core_Tensor__fill, big, {a.val()});
  }
  // The total is twice INT32_MAX, so it cannot be gathered in the element type.
  EXPECT_EQ(as_f64(call(qv_core_Tensor__sum, big).v), 4294967294.0);
  Tensor c(M.m);
  init(c, QV_TENSOR_C64, {2});
  call(qv_core_Tensor__sum, c);
  expect_error(15, "Unsupported type, only float and double are supported for now");

  Tensor src(M.m), dst(M.m);
  init(src, QV_TENSOR_I32, {4});
  init(dst, QV_TENSOR_I32, {6});
  {
    Array a(M.m, {Int(1), Int(2), Int(3), Int(4)});
    call(qv_core_Tensor__fill, src, {a.val()});
  }
  // The arguments after the source are its first element, the count and the first element written:
  // 2, 3, 4 go to places 3 to 5.
  call(qv_core_Tensor__copyElementsFrom, dst, {src.val(), Int(1), Int(3), Int(3)});
  EXPECT_EQ(dst.at<int32_t>(3), 2);
  EXPECT_EQ(dst.at<int32_t>(5), 4);
  // Reading 3 elements from place 2 runs past the 4 of src. Writing 3 from place 4, the next call,
  // runs past the 6 of dst; the code is the same but the message differs.
  call(qv_core_Tensor__copyElementsFrom, dst, {src.val(), Int(2), Int(3), Int(0)});
  expect_error(20, "Incorrect shape");
  call(qv_core_Tensor__copyElementsFrom, dst, {src.val(), Int(0), Int(3), Int(4)});
  expect_error(20, "Tensor position out of bound");
  call(qv_core_Tensor__copyElementsFrom, src, {src.val(), Int(0), Int(3), Int(1)});  // overlapping
  // The copy behaves as if the source were read in full first: 1, 2, 3, 4 becomes 1, 1, 2, 3.
  // Copying upward one by one would spread the first 1 over everything.
  EXPECT_EQ(src.at<int32_t>(3), 3);
  EXPECT_EQ(src.at<int32_t>(1), 1);
  call(qv_core_Tensor__copyElementsFrom, dst, {big.val(), Int(0), Int(1), Int(0)});
  EXPECT_EQ(M.code, 0u);
  Tensor f(M.m);
  init(f, QV_TENSOR_F32, {1});
  // Unlike fill, this copy does not convert between types, so f32 into i32 is refused.
  call(qv_core_Tensor__copyElementsFrom, dst, {f.val(), Int(0), Int(1), Int(0)});
  expect_error(20, "Tensors have different type");
}

TEST_F(TensorNatives, CloneResetCapacityAndText) {
  Tensor t(M.m);
  init(t, QV_TENSOR_F64, {2});
  call(qv_core_Tensor__fill, t, {Float(1.25)});
  V copy = call(qv_core_Tensor__clone, t);
  // Points into the object that copy refers to, so every read through it has to come before
  // M.drop.
  const qv_core_tensor_t *c = (const qv_core_tensor_t *)(uintptr_t)copy.v;
  EXPECT_EQ(c->header.refcount, 1u);
  EXPECT_EQ(c->descriptor.bytes, 16);
  EXPECT_EQ(((const double *)c->data)[1], 1.25);
  EXPECT_NE(c->data, t->data);
  M.drop(copy);
  call(qv_core_Tensor__setCapacity, t, {Int(100)});
  // Capacity is counted in elements, 100 * 8 = 800 bytes; the size and the values stay as they
  // were.
  EXPECT_EQ(t->descriptor.bytes, 800);
  EXPECT_EQ(t->descriptor.size, 2);
  EXPECT_EQ(t.at<double>(1), 1.25);
  call(qv_core_Tensor__setCapacity, t, {Int(0x8000000)});
  expect_error(20, "Tensor size is too large, over the limit");
  call(qv_core_Tensor__setCapacity, t, {Int(-1)});
  EXPECT_EQ(M.code, 0u);
  V s = call(qv_core_Tensor__toString, t);
  EXPECT_EQ(string_of(s), R"({"dim":1,"shape":[2],"type":{"_type":"core.TensorType","field":"f64"},"data":[1.25,1.25]})");
  M.drop(s);
  // toString has to leave the machine's text buffer empty.
  EXPECT_EQ(M.m->text.size, 0u);
  void *data = t->data;
  call(qv_core_Tensor__reset, t);
  // Reset drops the shape but keeps the block, which the next init can then use.
  EXPECT_EQ(t->data, data);
  EXPECT_EQ(t->descriptor.size, 0);
  // Three i64 fit in the 800 bytes kept, so the counter must read the same once the helper's own
  // Array is released.
  int64_t before = qv_tls_malloc_counter;
  init(t, QV_TENSOR_I64, {3});
  EXPECT_EQ(qv_tls_malloc_counter, before);
  // This element held 1.25 before the reset. A plain second init would keep such bytes, so reading
  // 0 depends on the reset in between.
  EXPECT_EQ(t.at<int64_t>(0), 0);
}

// The Table natives that read the converted tensor.
extern "C" {
void qv_core_Table__cols(qv_machine_t *);
void qv_core_Table__rows(qv_machine_t *);
void qv_core_Table__get(qv_machine_t *);
}

TEST_F(TensorNatives, ToTable) {
  Tensor t(M.m);
  init(t, QV_TENSOR_F64, {2, 2, 2});
  call(qv_core_Tensor__toTable, t);
  expect_error(14, "Can convert only 1D or 2D tensors to a table");
  init(t, QV_TENSOR_C64, {2});
  call(qv_core_Tensor__toTable, t);
  expect_error(13, "Unsupported type, only float and double are supported for now");
  init(t, QV_TENSOR_I32, {2, 3});
  // Written straight into the storage, row after row, so that the cell at row 1, column 2 is
  // element 1 * 3 + 2 = 5, with the value 50.
  for (int i = 0; i < 6; i++) ((int32_t *)t->data)[i] = 10 * i;
  V table = call(qv_core_Tensor__toTable, t);
  ASSERT_EQ(M.code, 0u) << M.message;
  ASSERT_EQ(table.tag, (uint32_t)QV_OBJECT);
  EXPECT_EQ(M.call(qv_core_Table__cols, table).v, 3u);
  EXPECT_EQ(M.call(qv_core_Table__rows, table).v, 2u);
  V cell = M.call(qv_core_Table__get, table, {Int(1), Int(2)});
  // An i32 element becomes an Int cell, not a Float.
  EXPECT_EQ(cell.tag, (uint32_t)QV_INT);
  EXPECT_EQ(cell.v, 50u);
  M.drop(table);
}

// f32 elements are written with the shortest digits that read back as the
// same f32, not with those of their widened double; an f32 Table column
// holds the values those digits read as.
TEST_F(TensorNatives, F32ElementsWithTheirOwnDigits) {
  Tensor t(M.m);
  init(t, QV_TENSOR_F32, {4});
  // Widened to double, 0.1f would print as 0.10000000149011612, so a conversion through double
  // shows up at once in the text.
  const float values[4] = {0.1f, 0.3f, -1e-20f, 16777216.0f};
  for (int i = 0; i < 4; i++) ((float *)t->data)[i] = values[i];
  V s = call(qv_core_Tensor__toString, t);
  EXPECT_EQ(string_of(s),
            R"({"dim":1,"shape":[4],"type":{"_type":"core.TensorType","field":"f32"},"data":[0.1,0.3,-1.0E-20,16777216.0]})");
  M.drop(s);
  init(t, QV_TENSOR_C64, {1});
  ((float *)t->data)[0] = 0.1f;
  ((float *)t->data)[1] = -0.3f;
  s = call(qv_core_Tensor__toString, t);
  // A complex element is written as one quoted string, each part with its own f32 digits.
  EXPECT_EQ(string_of(s), R"({"dim":1,"shape":[1],"type":{"_type":"core.TensorType","field":"c64"},"data":["0.1-0.3i"]})");
  M.drop(s);
  init(t, QV_TENSOR_F32, {4});
  // The c64 element above overwrote the first two floats, so the values have to be stored again.
  for (int i = 0; i < 4; i++) ((float *)t->data)[i] = values[i];
  V table = call(qv_core_Tensor__toTable, t);
  ASSERT_EQ(M.code, 0u) << M.message;
  // These are the doubles nearest to the printed digits: 0.1 itself, not 0.1f widened. Narrowing
  // them must still give back the f32 elements.
  const double want[4] = {0.1, 0.3, -1e-20, 16777216.0};
  for (int i = 0; i < 4; i++) {
    // A tensor of one dimension becomes a single column, so the element index is the row and the
    // column is 0.
    V cell = M.call(qv_core_Table__get, table, {Int(i), Int(0)});
    ASSERT_EQ(cell.tag, (uint32_t)QV_FLOAT);
    EXPECT_EQ(as_f64(cell.v), want[i]) << i;
    EXPECT_EQ((float)as_f64(cell.v), values[i]) << i;
  }
  M.drop(table);
}

}  // namespace
