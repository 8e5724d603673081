// Reductions: their kernels on the cases where ties, NaN, running totals,
// skipped classes and counts matter; their routines; and their shape rules
// with codes and messages.
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/compute/ops/vector.h"
#include "tests/compute_kernels_a/kernels_fixture.h"

namespace {

using namespace kernels_test;

// The tests reach the reductions in three ways: through the kernel slots with Call, through the
// routines on plain arrays, and through the propagate slots with hand-made descriptors. Small
// cases have results worked out by hand, while larger random ones are compared bit for bit with
// simple loops on both the plain and the wide path. The path is chosen by the global
// qv_ops::plain_only, which is set just before a call and put back to false right after, so that
// other tests are not affected. The shape rules are tested once for what they refuse and once for
// the outputs they define.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pins down which element wins when several are equal or one is NaN; opcode 7 is arg_max and 8 is
// arg_min.
TEST(ReductionKernels, ArgMinAndArgMaxTiesAndNaN) {
  struct Row {
    uint32_t op;
    std::vector<double> x;
    double index, value;
  };
  // The first row has its minimum 1 twice and must report index 1, not 2. A leading NaN stays the
  // result because no comparison with it is true, so 7 cannot replace it; a later NaN is passed
  // over for the same reason, which leaves 1 at index 0 in the third row, ahead of the equal 1 at
  // the end.
  const Row rows[] = {{8, {3, 1, 1, 2}, 1, 1}, {7, {kNaN, 5, 7, 0}, 0, kNaN}, {7, {1, kNaN, 0, 1}, 0, 1},
                      {7, {2, 9, 9, -1}, 1, 9}};
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64})
    for (const Row &r : rows) {
      Call c(r.op, {{{1, 4}, type, r.x}}, {{{1}, QV_TENSOR_I32}, {{1}, type}});
      c.forward();
      EXPECT_EQ(c.get(1)[0], r.index) << "opcode " << r.op << " " << type_name(type);
      // NaN is not equal to itself, so an equality check could not accept it.
      if (std::isnan(r.value))
        EXPECT_TRUE(std::isnan(c.get(2)[0]));
      else
        EXPECT_EQ(c.get(2)[0], r.value);
    }
}

// Opcode 28 computes the distance from each row of the first input to each row of the second.
TEST(ReductionKernels, EuclideanOfAnArrayWithItself) {
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    Call c(28, {{{3, 2}, type, {0, 0, 3, 4, 6, 8}}, {{3, 2}, type, {0, 0, 3, 4, 6, 8}}}, {{{3, 3}, type}});
    // Both input pointers are made equal, which the ordinary forward never does. The points (0,0),
    // (3,4) and (6,8) lie 5 apart in a line, so the table is symmetric with zeros on its diagonal.
    c.forward_same_input();
    EXPECT_EQ(c.get(2), (std::vector<double>{0, 5, 10, 5, 0, 5, 10, 5, 0})) << type_name(type);
    Call two(28, {{{4, 3}, type, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}}, {{2, 3}, type, {0, 0, 0, 1, 0, 0}}},
             {{{4, 2}, type}});
    two.forward();
    EXPECT_EQ(two.get(2)[0], 1.0);
    EXPECT_EQ(two.get(2)[1], 0.0);
    // Element 7 is the last row (1,1,1) against (1,0,0), where two features differ by 1. The root
    // of 2 is not exact, hence the tolerance, which leaves room for f32.
    EXPECT_NEAR(two.get(2)[7], std::sqrt(2.0), 1e-6);
  }
}

// The sum kernel adds to what the output already holds, so a caller who wants a fresh total has to
// clear the output first.
TEST(ReductionKernels, SumAddsIntoItsOutput) {
  struct Row {
    std::vector<int32_t> shape;
    uint32_t axis;
    std::vector<double> x, once;
  };
  // A 1-D input along axis 1 is a column: each row holds one element.
  const Row rows[] = {{{2, 2}, 0, {1, 2, 3, 4}, {4, 6}},
                      {{2, 2}, 1, {1, 2, 3, 4}, {3, 7}},
                      {{3}, 0, {1, 2, 3}, {6}},
                      {{3}, 1, {1, 2, 3}, {1, 2, 3}}};
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64})
    for (const Row &r : rows) {
      // The output has as many elements as the expected result, which depends on both shape and
      // axis.
      int32_t m = (int32_t)r.once.size();
      Call c(73, {{r.shape, type, r.x}}, {{{m}, type}}, {r.axis});
      c.forward();
      EXPECT_EQ(c.get(1), r.once) << type_name(type) << " axis " << r.axis;
      // Running again without clearing must double each result: the column sums 4 and 6 become 8
      // and 12.
      c.forward();
      std::vector<double> twice = r.once;
      for (double &v : twice) v *= 2;
      EXPECT_EQ(c.get(1), twice) << "running totals";
    }
  // The f32 kernel sums in double: 1e8 + 1 - 1e8 loses nothing.
  Call f32(73, {{{3}, QV_TENSOR_F32, {1e8, 1, -1e8}}}, {{{1}, QV_TENSOR_F32}}, {0});
  // Neighbouring f32 values are 8 apart near 1e8, so a running total kept in f32 would lose the 1
  // and end at 0.
  f32.forward();
  EXPECT_EQ(f32.get(1)[0], 1.0);
}

// The constants of sum_square are the axis and a flag saying whether to add to the output.
// Starting the output at 100 makes the two modes differ visibly.
TEST(ReductionKernels, SumSquareByAxisAndFlag) {
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    // Down the columns, 1 + 9 gives 10 and 4 + 16 gives 20; the 100 must not show up in the
    // result.
    Call cols(75, {{{2, 2}, type, {1, 2, 3, 4}}}, {{{2}, type, {100, 100}}}, {0, 0});
    cols.forward();
    EXPECT_EQ(cols.get(1), (std::vector<double>{10, 20})) << "without the flag the output starts from 0";
    // Along the rows, 1 + 4 and 9 + 16 are added to 100, giving 105 and 125.
    Call rows(75, {{{2, 2}, type, {1, 2, 3, 4}}}, {{{2}, type, {100, 100}}}, {1, 1});
    rows.forward();
    EXPECT_EQ(rows.get(1), (std::vector<double>{105, 125})) << "with the flag it adds";
  }
}

// Rows whose class lies outside the range add nothing in sum_if, and avg leaves a row alone when
// its count is zero.
TEST(ReductionKernels, SumIfSkipsOtherClassesAndAvgSkipsEmptyRows) {
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    // Rows 1 and 4 belong to class 2 and add up to 2 + 5 = 7. Rows 2 and 3 carry the labels 5 and
    // -1 and are skipped, and class 1 has no rows, so its sums and count stay 0.
    Call c(74, {{{5, 2}, type, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5}}, {{5}, QV_TENSOR_I32, {0, 2, 5, -1, 2}}},
           {{{3, 2}, type}, {{3}, QV_TENSOR_I64}}, {3});
    c.forward();
    EXPECT_EQ(c.get(2), (std::vector<double>{1, 1, 0, 0, 7, 7}));
    EXPECT_EQ(c.get(3), (std::vector<double>{1, 0, 2}));
    c.forward();
    EXPECT_EQ(c.get(3), (std::vector<double>{2, 0, 4})) << "counts carry over";
    // The first row is halved to 2 and 3. The second has count 0, so it is not divided and its
    // output keeps the -1 it started with.
    Call a(13, {{{2, 2}, type, {4, 6, 8, 8}}, {{2}, QV_TENSOR_I64, {2, 0}}}, {{{2, 2}, type, {-1, -1, -1, -1}}});
    a.forward();
    EXPECT_EQ(a.get(2), (std::vector<double>{2, 3, -1, -1}));
  }
}

// sum_if adds each row into its class's sums in row order, and arg_min and
// arg_max keep the first best element (NaN never wins after the first):
// the kernels give exactly what the plain loops give, on the plain and the
// wide path, for row lengths with a loop of their own and for others.
template <typename T>
void check_sum_if_and_arg(uint8_t type) {
  // A small shift-and-xor generator with a fixed seed. It must not start from 0, since shifts and
  // xors would then give 0 for ever. Its state runs on across both paths, so the plain and the
  // wide pass see different data, and each is compared with the loops over its own data.
  uint64_t seed = 2463534242ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const int rows = 37, classes = 5;
  for (bool plain : {false, true})
    for (int len : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 17}) {
      std::vector<double> x((size_t)rows * len), cls(rows);
      // About a third of the values are scaled down by 1e-7. Mixing magnitudes makes the rounding
      // of a sum depend on the order of its additions, so a kernel that reorders them is likely to
      // be caught.
      for (double &v : x) v = (double)(T)((double)(next() % 2000001) / 997.0 - 1000.0) * (next() % 3 == 0 ? 1e-7 : 1.0);
      for (int r = 0; r < rows; r++) {
        // Seven labels from -1 to 5 are drawn for five classes, so both out-of-range sides occur.
        cls[r] = (double)((int)(next() % (classes + 2)) - 1);  // -1 and classes are skipped
        // Copies the row's first element to a random column; when column 0 is drawn, nothing
        // changes.
        if (r % 5 == 0) x[(size_t)r * len + next() % len] = x[(size_t)r * len];  // a tie
        // The random column may be the first one, so a NaN can come at the start of a row, where
        // it wins, or later, where it must lose.
        if (r % 7 == 3) x[(size_t)r * len + next() % len] = kNaN;
      }
      Call c(74, {{{rows, len}, type, x}, {{rows}, QV_TENSOR_I32, cls}},
             {{{classes, len}, type}, {{classes}, QV_TENSOR_I64}}, {(uint64_t)classes});
      // The sums start from nonzero values, so the kernel has to add to them rather than overwrite
      // them.
      std::vector<double> start((size_t)classes * len);
      // Rounding to T here lets the kernel and the expected sums begin from identical bits.
      for (double &v : start) v = (double)(T)((double)(next() % 1001) / 7.0);
      c.set(2, start);
      // The inputs are read back from the call, so the loops below work on the values as stored in
      // T and not on the doubles they were made from.
      const std::vector<double> xs = c.get(0);
      std::vector<T> want(start.begin(), start.end());
      std::vector<double> counts(classes, 0);
      for (int r = 0; r < rows; r++) {
        const int k = (int)cls[r];
        if (k < 0 || k >= classes) continue;
        // Additions follow row order and are rounded to T each time. Floating-point addition is
        // not associative, so this order is part of the expected result.
        for (int j = 0; j < len; j++) want[(size_t)k * len + j] += (T)xs[(size_t)r * len + j];
        counts[k] += 1;
      }
      qv_ops::plain_only = plain;
      c.forward();
      qv_ops::plain_only = false;
      const std::vector<double> got = c.get(2);
      for (size_t i = 0; i < want.size(); i++) {
        // Comparing bytes is stricter than equality: it tells 0 from -0, and it can also match a
        // NaN that came in from the data.
        const T g = (T)got[i];
        ASSERT_EQ(std::memcmp(&g, &want[i], sizeof(T)), 0)
            << g << " instead of " << want[i] << ", " << (plain ? "plain " : "wide ") << type_name(type)
            << " sum_if, length " << len << " at " << i;
      }
      EXPECT_EQ(c.get(3), counts) << type_name(type) << " length " << len;
      // The same inputs, with their ties and NaNs, serve for both arg operations.
      for (uint32_t op : {7u, 8u}) {  // arg_max, arg_min
        Call a(op, {{{rows, len}, type, x}}, {{{rows}, QV_TENSOR_I32}, {{rows}, type}});
        qv_ops::plain_only = plain;
        a.forward();
        qv_ops::plain_only = false;
        const std::vector<double> index = a.get(1), value = a.get(2);
        for (int r = 0; r < rows; r++) {
          const double *row = xs.data() + (size_t)r * len;
          int at = 0;
          // The comparison is strict, so an equal element further on does not replace the first,
          // and one involving NaN is false and changes nothing. Starting at column 0 lets a NaN
          // there remain the answer.
          for (int j = 1; j < len; j++)
            if (op == 7 ? row[j] > row[at] : row[j] < row[at]) at = j;
          ASSERT_EQ(index[r], at) << "opcode " << op << " " << type_name(type) << " length " << len << " row " << r;
          // Bytes again, because the expected value may be NaN.
          ASSERT_EQ(std::memcmp(&value[r], &row[at], sizeof(double)), 0) << "opcode " << op << " row " << r;
        }
      }
    }
}

TEST(ReductionKernels, SumIfAndArgAreThePlainLoopsBitForBit) {
  // The template argument and the type code must name the same element type, since the expected
  // sums are rounded in T.
  check_sum_if_and_arg<double>(QV_TENSOR_F64);
  check_sum_if_and_arg<float>(QV_TENSOR_F32);
}

// Calls the routines directly, without variables or descriptors. Some steps use results of earlier
// ones, so their order matters.
TEST(ReductionRoutines, OnPlainArrays) {
  double x[6] = {1, 2, 3, 4, 5, 6}, sums[4] = {}, avg[4] = {9, 9, 9, 9};
  int32_t cls[3] = {1, 1, 7};
  uint64_t counts[2] = {};
  // Reads x as three rows of two. Rows (1,2) and (3,4) go to class 1 and make 4 and 6; the third
  // row has label 7, outside the two classes, and is skipped.
  qv_compute_ops__sumif_f64(3, 2, 2, x, cls, sums, counts);
  EXPECT_EQ(std::vector<double>(sums, sums + 4), (std::vector<double>{0, 0, 4, 6}));
  EXPECT_EQ(counts[1], 2u);
  int64_t c64[2] = {0, 2};
  // Takes the sums just computed. Class 0 has count 0 and keeps its 9s, while 4 and 6 are divided
  // by 2.
  qv_compute_ops__avg_f64(2, 2, sums, c64, avg);
  EXPECT_EQ(std::vector<double>(avg, avg + 4), (std::vector<double>{9, 9, 2, 3}));
  int32_t idx[2];
  double val[2];
  // Now x is read as two rows of three, and the largest element of (4,5,6) is at index 2.
  qv_compute_ops__argmax_f64(2, 3, x, idx, val);
  EXPECT_EQ(idx[1], 2);
  EXPECT_EQ(val[1], 6);
  float fx[4] = {3, 1, 1, 2}, fv[1];
  qv_compute_ops__argmin_f32(1, 4, fx, idx, fv);
  EXPECT_EQ(idx[0], 1);
  double d[2];
  double a[2] = {0, 0}, b[4] = {3, 4, 0, 1};
  // From the origin, (3,4) is at distance 5 and (0,1) at distance 1.
  qv_compute_ops__euclidean_f64(1, 2, 2, a, b, d);
  EXPECT_EQ(d[0], 5);
  EXPECT_EQ(d[1], 1);
  double total = 10;
  qv_compute_ops__sum_f64(3, x, 2, &total, true);
  EXPECT_EQ(total, 19);  // 10 + 1 + 3 + 5
  // With the last argument false the earlier 19 is dropped, leaving 1 + 3 + 5.
  qv_compute_ops__sum_f64(3, x, 2, &total, false);
  EXPECT_EQ(total, 9);
  double per[2] = {1, 1};
  // Two totals of three neighbouring elements, the second starting three elements on. Each adds to
  // the 1 already there: 1 + 6 and 1 + 15.
  qv_compute_ops__sum_tensor_f64(3, x, 1, 3, per, 2, true);
  EXPECT_EQ(per[0], 7);
  EXPECT_EQ(per[1], 16);
  float fsum = 0.5f, f[3] = {1e8f, 1, -1e8f};
  // The 0.5 already in the output and the 1 survive only if the total is held in more than f32
  // while 1e8 is in it.
  qv_compute_ops__sum_f32(3, f, 1, &fsum, true);
  EXPECT_EQ(fsum, 1.5f);
  double g[3] = {1, 1, 1}, go = 2;
  // Backward, each element's gradient grows by the output's gradient: 1 + 2 = 3.
  qv_compute_ops_back__sum_f64(3, x, &go, g, &go);
  EXPECT_EQ(g[2], 3);
}

// Distances add the squared differences of each pair in feature order with
// one rounding each (fused multiply-add), then take the square root: the
// routine gives exactly that, on the plain and on the wide path, for shapes
// that fill its blocks partly, wholly and over several blocks.
template <typename T>
T distance_by_definition(const T *x, const T *y, int f) {
  // With no features the loop does not run and the distance is 0.
  T s = 0;
  for (int k = 0; k < f; k++) {
    const T d = x[k] - y[k];
    // Writing d * d + s instead would allow two roundings and could differ in the last bit, which
    // the byte comparison in check_distances would report.
    s = std::fma(d, d, s);
  }
  return std::sqrt(s);
}

// Runs one routine over shapes of various sizes on both paths and compares each distance with
// distance_by_definition.
template <typename T>
void check_distances(void (*routine)(int32_t, int32_t, int32_t, const T *, const T *, T *)) {
  struct Shape {
    int ra, f, rb;
  };
  // Row and feature counts lie on both sides of multiples of 8, and 300 and 513 features make long
  // rows. The last shape has no features at all, so its distances must be written as 0.
  const Shape shapes[] = {{1, 1, 1}, {3, 2, 5}, {4, 8, 5}, {9, 3, 8}, {7, 5, 9}, {13, 300, 11}, {5, 513, 3},
                          {17, 8, 17}, {2, 0, 3}};
  uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    // Multiplying by 1.37 gives values that are rarely short binary fractions, so squares and sums
    // really are rounded.
    return (T)((double)(seed % 2000001) / 1000.0 - 1000.0) * (T)1.37;
  };
  for (bool plain : {false, true})
    for (const Shape &s : shapes) {
      // A distance cannot be negative, so a -1 left in the output means the routine never wrote
      // that element.
      std::vector<T> a((size_t)s.ra * s.f), b((size_t)s.rb * s.f), o((size_t)s.ra * s.rb, T(-1));
      for (T &v : a) v = next();
      for (T &v : b) v = next();
      // An infinite feature against finite ones must give an infinite distance. It sits at the
      // start of row 2, so the shape needs at least three rows and one feature.
      if (s.f > 0 && s.ra > 2) a[(size_t)2 * s.f] = std::numeric_limits<T>::infinity();
      qv_ops::plain_only = plain;
      routine(s.ra, s.f, s.rb, a.data(), b.data(), o.data());
      qv_ops::plain_only = false;
      for (int i = 0; i < s.ra; i++)
        for (int j = 0; j < s.rb; j++) {
          const T want = distance_by_definition(a.data() + (size_t)i * s.f, b.data() + (size_t)j * s.f, s.f);
          ASSERT_EQ(std::memcmp(&want, &o[(size_t)i * s.rb + j], sizeof(T)), 0)
              << (plain ? "plain " : "wide ") << s.ra << "x" << s.f << " against " << s.rb << " at " << i << ","
              << j << ": " << o[(size_t)i * s.rb + j] << " instead of " << want;
        }
    }
}

TEST(ReductionRoutines, DistancesAreTheDefinitionsBitForBit) {
  check_distances<double>(qv_compute_ops__euclidean_f64);
  check_distances<float>(qv_compute_ops__euclidean_f32);
}

// One call that a shape rule must turn down, with the error code and the message expected from it.
struct Refusal {
  const char *what;
  uint32_t opcode;
  std::vector<qv_core_tensor_descriptor_t> inputs, outputs;  // outputs defined (value offset 0)
  std::vector<uint64_t> cells;
  uint32_t code;
  const char *message;
};

qv_core_tensor_descriptor_t D(std::vector<int32_t> shape, uint8_t type = QV_TENSOR_F64) {
  return descriptor(shape, type);
}

// Each row is wrong in one respect, so that a particular check answers it.
TEST(ReductionShapeRules, RefuseWithCodesAndMessages) {
  // Some rows sit at the edge between two checks. Sums of 2x3 against an output of 3x2 have equal
  // sizes and so must fail on shape, not size. The axis 2^32 would become the valid axis 0 if the
  // constant were cut to 32 bits before the check. Classes of 4x2 have the right number of rows
  // but two labels in each.
  const Refusal refusals[] = {
      {"avg of uninitialised sums", 13, {D({0, 2}), D({0}, QV_TENSOR_I64)}, {D({2, 2})}, {}, 20,
       "Initialize tensor first"},
      {"avg of other size", 13, {D({2, 2}), D({2}, QV_TENSOR_I64)}, {D({2, 3})}, {}, 17, "Tensors have different size"},
      {"avg of other shape", 13, {D({2, 3}), D({2}, QV_TENSOR_I64)}, {D({3, 2})}, {}, 17, "Tensors dimension mismatch"},
      {"avg of other type", 13, {D({2, 2}), D({2}, QV_TENSOR_I64)}, {D({2, 2}, QV_TENSOR_F32)}, {}, 13,
       "Tensors have different type"},
      {"avg of i64", 13, {D({2, 2}, QV_TENSOR_I64), D({2}, QV_TENSOR_I64)}, {D({2, 2}, QV_TENSOR_I64)}, {}, 16,
       "Unsupported type, only float and double are supported for now"},
      {"arg_max index of other length", 7, {D({4, 3})}, {D({3}, QV_TENSOR_I32), D({4})}, {}, 7,
       "Inputs and outputs are incompatibles in arg functions"},
      {"arg_min value of other length", 8, {D({4, 3})}, {D({4}, QV_TENSOR_I32), D({5})}, {}, 7,
       "Inputs and outputs are incompatibles in arg functions"},
      {"arg_max of 3-D", 7, {D({1, 2, 3})}, {D({1}, QV_TENSOR_I32), D({1})}, {}, 14, "Incorrect dimension"},
      {"arg_min of 0-D", 8, {D({})}, {D({1}, QV_TENSOR_I32), D({1})}, {}, 14, "Incorrect dimension"},
      {"euclidean of mixed types", 28, {D({4, 3}, QV_TENSOR_F32), D({2, 3})}, {D({4, 2})}, {}, 7,
       "Tensors have different type; type incompatible"},
      {"euclidean of 1-D", 28, {D({4}), D({2, 4})}, {D({4, 2})}, {}, 14, "Incorrect dimension"},
      {"euclidean of other features", 28, {D({4, 3}), D({2, 2})}, {D({4, 2})}, {}, 7,
       "Euclidean features and centroids don't have same number of features"},
      {"euclidean into other shape", 28, {D({4, 3}), D({2, 3})}, {D({2, 4})}, {}, 7,
       "Inputs and outputs are incompatibles in euclidean"},
      {"sum with axis -1", 73, {D({2, 2})}, {D({2})}, {(uint64_t)-1}, 7, "Only dim 0 or dim 1 are supported for now"},
      {"sum with axis 2^32", 73, {D({2, 2})}, {D({2})}, {(uint64_t)1 << 32}, 7,
       "Only dim 0 or dim 1 are supported for now"},
      {"sum of 3-D", 73, {D({2, 2, 2})}, {D({2})}, {0}, 7, "Only 1 or 2 dimensions are supported for sum and sumsq"},
      {"sum into other length", 73, {D({2, 3})}, {D({2})}, {0}, 14, "Incorrect dimension"},
      {"sum into 2-D", 73, {D({2, 3})}, {D({1, 3})}, {0}, 14, "Incorrect dimension"},
      {"sum_square with axis 2", 75, {D({2, 2})}, {D({2})}, {2, 0}, 7, "Only dim 0 or dim 1 are supported for now"},
      {"sum_if with f64 classes", 74, {D({4, 2}), D({4})}, {D({2, 2}), D({2}, QV_TENSOR_I64)}, {2}, 7,
       "The classes of sumIf must be i32, one per row of the input"},
      {"sum_if with fewer classes than rows", 74, {D({4, 2}), D({1}, QV_TENSOR_I32)},
       {D({2, 2}), D({2}, QV_TENSOR_I64)}, {2}, 7, "The classes of sumIf must be i32, one per row of the input"},
      {"sum_if with two classes per row", 74, {D({4, 2}), D({4, 2}, QV_TENSOR_I32)},
       {D({2, 2}), D({2}, QV_TENSOR_I64)}, {2}, 7, "The classes of sumIf must be i32, one per row of the input"},
      {"avg with f64 counts", 13, {D({2, 2}), D({2})}, {D({2, 2})}, {}, 7,
       "The counts of avg must be i64, one per row of the sums"},
      {"avg with fewer counts than rows", 13, {D({3, 2}), D({1}, QV_TENSOR_I64)}, {D({3, 2})}, {}, 7,
       "The counts of avg must be i64, one per row of the sums"},
      {"sum_if with too many classes", 74, {D({4, 2}), D({4}, QV_TENSOR_I32)}, {D({2, 2}), D({2}, QV_TENSOR_I64)},
       {2147483647}, 7, "Too many classes"},
      {"sum_if with negative classes", 74, {D({4, 2}), D({4}, QV_TENSOR_I32)}, {D({2, 2}), D({2}, QV_TENSOR_I64)},
       {(uint64_t)-2}, 7, "Number of classes must not be negative"},
      {"sum_if sums of other classes", 74, {D({4, 2}), D({4}, QV_TENSOR_I32)}, {D({3, 2}), D({2}, QV_TENSOR_I64)},
       {2}, 7, "Inputs and outputs are incompatibles in sumIf"},
      {"sum_if sums of other row", 74, {D({4, 2}), D({4}, QV_TENSOR_I32)}, {D({2, 3}), D({2}, QV_TENSOR_I64)}, {2}, 7,
       "Inputs and outputs are incompatibles in sumIf"},
      {"sum_if counts of f64", 74, {D({4, 2}), D({4}, QV_TENSOR_I32)}, {D({2, 2}), D({2})}, {2}, 7,
       "Inputs and outputs are incompatibles in sumIf"},
  };
  for (const Refusal &r : refusals) {
    // A new machine for each row, so that an error left by one refusal cannot satisfy the next.
    Machine m;
    // Both vectors get their full length before addresses are taken; growing them later could move
    // the elements and leave the pointer lists dangling.
    std::vector<qv_compute_var_t> in(r.inputs.size()), out(r.outputs.size());
    std::vector<qv_compute_var_t *> in_p, out_p;
    for (size_t i = 0; i < in.size(); i++) {
      in[i].desc = r.inputs[i];
      in_p.push_back(&in[i]);
    }
    for (size_t i = 0; i < out.size(); i++) {
      out[i].desc = r.outputs[i];
      out_p.push_back(&out[i]);
    }
    std::vector<uint64_t> cells = r.cells;
    // Rows list only the constants that matter to them; the rest are zeros, so a rule has four
    // cells to read even where the row gives none.
    cells.resize(4, 0);
    EXPECT_FALSE(ops[r.opcode].propagate(nullptr, in_p.data(), out_p.data(), cells.data(), m.m, &ops[r.opcode]))
        << r.what;
    EXPECT_EQ(m.code(), r.code) << r.what;
    EXPECT_EQ(m.message(), r.message) << r.what;
  }
}

// Outputs without a descriptor are defined; batch-sized ones follow the batch.
TEST(ReductionShapeRules, DefineOutputs) {
  Machine m;
  // A value offset of -1 marks an output as not yet defined. A zeroed variable has offset 0 and
  // would count as defined, so its empty descriptor would be checked instead of filled in.
  auto undefined = []() {
    qv_compute_var_t v{};
    v.value_offset = -1;
    return v;
  };
  {
    qv_compute_var_t x{}, index = undefined(), value = undefined();
    // The last argument makes dimension 0 the batch dimension, and the output descriptors are
    // expected to inherit it.
    x.desc = descriptor({0, 4}, QV_TENSOR_F32, 0);
    qv_compute_var_t *in[1] = {&x}, *out[2] = {&index, &value};
    uint64_t cells[2] = {};
    ASSERT_TRUE(ops[8].propagate(nullptr, in, out, cells, m.m, &ops[8]));
    EXPECT_EQ(index.desc.type, QV_TENSOR_I32);
    EXPECT_EQ(value.desc.type, QV_TENSOR_F32);
    EXPECT_EQ(index.desc.batchDim, 0);
    EXPECT_EQ(value.desc.nb_dim, 1);
    // The same variable now has a fixed length and no batch, so the outputs must end up with batch
    // dimension -1 and size 5.
    x.desc = descriptor({5, 4}, QV_TENSOR_F32);
    index = undefined();
    ASSERT_TRUE(ops[7].propagate(nullptr, in, out, cells, m.m, &ops[7]));
    EXPECT_EQ(index.desc.batchDim, -1);
    EXPECT_EQ(index.desc.size, 5);
    EXPECT_EQ(value.desc.batchDim, -1);  // defined before: its batch is set again
  }
  {
    qv_compute_var_t a{}, b{}, o = undefined();
    // The first input has a batch of 7. The rule changes this input's own descriptor as well,
    // writing 0 in place of 7, and the output takes the same 0 for its rows and 2 from the second
    // input.
    a.desc = descriptor({7, 3}, QV_TENSOR_F64, 0);
    b.desc = descriptor({2, 3}, QV_TENSOR_F64);
    qv_compute_var_t *in[2] = {&a, &b}, *out[1] = {&o};
    uint64_t cells[2] = {};
    ASSERT_TRUE(ops[28].propagate(nullptr, in, out, cells, m.m, &ops[28]));
    EXPECT_EQ(a.desc.shape[0], 0) << "the batch dimension is written as 0";
    EXPECT_EQ(o.desc.shape[0], 0);
    EXPECT_EQ(o.desc.shape[1], 2);
    EXPECT_EQ(o.desc.batchDim, 0);
  }
  // Sum and sum_square share their rule for outputs. Along axis 1 there is one result per row, so
  // the output follows the batch; along axis 0 there is one per column, so its length is the fixed
  // 3 and no batch remains.
  for (uint32_t op : {73u, 75u}) {
    qv_compute_var_t x{}, o = undefined();
    x.desc = descriptor({6, 3}, QV_TENSOR_F64, 0);
    qv_compute_var_t *in[1] = {&x}, *out[1] = {&o};
    uint64_t cells[2] = {1, 0};
    ASSERT_TRUE(ops[op].propagate(nullptr, in, out, cells, m.m, &ops[op]));
    EXPECT_EQ(o.desc.nb_dim, 1);
    EXPECT_EQ(o.desc.shape[0], 0);
    EXPECT_EQ(o.desc.batchDim, 0);
    cells[0] = 0;
    // The output is made undefined again; otherwise it would be checked against the descriptor
    // from axis 1.
    o = undefined();
    ASSERT_TRUE(ops[op].propagate(nullptr, in, out, cells, m.m, &ops[op]));
    EXPECT_EQ(o.desc.shape[0], 3);
    EXPECT_EQ(o.desc.batchDim, -1);
  }
  {
    qv_compute_var_t x{}, cls{}, sums = undefined(), counts = undefined();
    // Rows here are 2x3 blocks. The sums take the class count in place of the batch, 4x2x3 = 24
    // elements, so neither output depends on the batch size.
    x.desc = descriptor({0, 2, 3}, QV_TENSOR_F32, 0);
    cls.desc = descriptor({0}, QV_TENSOR_I32, 0);
    qv_compute_var_t *in[2] = {&x, &cls}, *out[2] = {&sums, &counts};
    uint64_t cells[2] = {4, 0};
    ASSERT_TRUE(ops[74].propagate(nullptr, in, out, cells, m.m, &ops[74]));
    EXPECT_EQ(sums.desc.shape[0], 4);
    EXPECT_EQ(sums.desc.shape[2], 3);
    EXPECT_EQ(sums.desc.size, 24);
    EXPECT_EQ(sums.desc.batchDim, -1);
    EXPECT_EQ(counts.desc.type, QV_TENSOR_I64);
    EXPECT_EQ(counts.desc.size, 4);
    EXPECT_EQ(counts.desc.batchDim, -1);
    // Defined this way, they pass the checks of a second op.
    ASSERT_TRUE(ops[74].propagate(nullptr, in, out, cells, m.m, &ops[74]));
  }
  {
    qv_compute_var_t s{}, c{}, o = undefined();
    s.desc = descriptor({3, 2}, QV_TENSOR_F64);
    c.desc = descriptor({3}, QV_TENSOR_I64);
    qv_compute_var_t *in[2] = {&s, &c}, *out[1] = {&o};
    uint64_t cells[1] = {};
    ASSERT_TRUE(ops[13].propagate(nullptr, in, out, cells, m.m, &ops[13]));
    EXPECT_EQ(o.desc.size, 6);
    // Offset 0 turns the output into a defined one, so the second call checks the descriptor that
    // the first call filled in.
    o.value_offset = 0;
    ASSERT_TRUE(ops[13].propagate(nullptr, in, out, cells, m.m, &ops[13]));
  }
}

}  // namespace
