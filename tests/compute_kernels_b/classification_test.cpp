// Predicted classes and probabilities of rows of scores, and the confusion
// matrix (against scikit-learn's confusion_matrix), with their shape rules.
#include <cmath>
#include <random>

#include "tests/compute_kernels_b/kernel_fixture.h"

namespace {

using namespace kb;

// Holds both outputs as doubles, whatever element type the operation wrote, so that one set of
// expectations serves f32 and f64.
struct Classified {
  std::vector<double> classes, probabilities;
};

// Runs operation 16 once on scores whose last dimension is the number of classes. Both outputs
// start filled with 9, so a value that was never written can be seen. The probabilities variable
// is always created, but it is passed to the operation only when probs is set.
Classified classify(std::vector<int32_t> shape, uint8_t type, std::vector<double> scores, bool logits, bool probs) {
  Engine e;
  std::vector<int32_t> rows = shape;
  rows.back() = 1;
  uint32_t in = e.add({shape, type, scores});
  // The class type goes with the score type: i32 for f32 scores and i64 for f64 scores.
  uint8_t cls = type == QV_TENSOR_F32 ? QV_TENSOR_I32 : QV_TENSOR_I64;
  uint32_t pred = e.add({rows, cls, std::vector<double>((size_t)count_of(rows), 9)});
  uint32_t p = e.add({shape, type, std::vector<double>(scores.size(), 9)});
  std::vector<uint32_t> out = {pred};
  if (probs) out.push_back(p);
  e.forward(16, {in}, out, {logits ? 1u : 0u, probs ? 1u : 0u});
  return {e.get(pred), e.get(p)};
}

TEST(Classification, PredictsTheFirstMaximumAndProbabilities) {
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    // Classes 1 and 2 tie at 3, and the lower index wins.
    EXPECT_EQ(classify({1, 3}, type, {1, 3, 3}, true, false).classes, (std::vector<double>{1}));
    Classified c = classify({2, 2}, type, {0, 0, 1, 3}, true, true);
    EXPECT_EQ(c.classes, (std::vector<double>{0, 1}));
    EXPECT_EQ(c.probabilities[0], 0.5);
    EXPECT_EQ(c.probabilities[1], 0.5);
    // For scores {1, 3} the softmax of the second class is e^3 / (e + e^3), which is 1 / (1 +
    // e^-2).
    EXPECT_NEAR(c.probabilities[3], 1 / (1 + std::exp(-2.0)), 1e-7);
    // Without logits each score is divided by the sum of its row: 1/4 and 3/4. A row of zeros has
    // the sum 0 and yields NaN.
    c = classify({2, 2}, type, {1, 3, 0, 0}, false, true);
    EXPECT_EQ(c.probabilities[0], 0.25);
    EXPECT_EQ(c.probabilities[1], 0.75);
    EXPECT_TRUE(std::isnan(c.probabilities[2]));  // 0 / 0
    // Without probabilities the probabilities variable is not touched.
    c = classify({2, 2}, type, {1, 3, 0, 0}, true, false);
    EXPECT_EQ(c.probabilities, (std::vector<double>(4, 9)));
  }
}

TEST(Classification, ProbabilitiesFromLogitsMatchASoftmax) {
  std::mt19937_64 rng(16);
  std::uniform_real_distribution<double> u(-20, 20);
  std::vector<double> z(5 * 7);
  for (double &v : z) v = u(rng);
  Classified c = classify({5, 7}, QV_TENSOR_F64, z, true, true);
  for (int i = 0; i < 5; i++) {
    // Subtracting the row maximum before exp keeps each term at or below 1 and cancels out in the
    // quotient. The strict comparison below also keeps the first maximum, matching the tie rule of
    // the operation.
    double m = z[i * 7], s = 0;
    int best = 0;
    for (int j = 1; j < 7; j++)
      if (z[i * 7 + j] > m) m = z[i * 7 + j], best = j;
    for (int j = 0; j < 7; j++) s += std::exp(z[i * 7 + j] - m);
    EXPECT_EQ(c.classes[i], best);
    for (int j = 0; j < 7; j++) EXPECT_NEAR(c.probabilities[i * 7 + j], std::exp(z[i * 7 + j] - m) / s, 1e-15);
  }
}

TEST(Classification, ShapeRule) {
  Machine m;
  for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
    Engine e;
    uint32_t in = e.add({{0, 10}, type, {}, 0});
    // The batch dimension is declared as 0 and then made to look like 32 loaded rows. The
    // predicted shape must still come out with 0 there, so the current number of rows must not
    // leak into the output descriptor.
    e.vars[in].desc.shape[0] = 32;
    // An output without a descriptor, marked by the offset -1, which the shape rule has to fill in
    // itself.
    qv_compute_var_t undefined{};
    undefined.value_offset = -1;
    e.vars.push_back(undefined);
    e.vars.push_back(undefined);
    uint32_t pred = (uint32_t)e.vars.size() - 2, probs = pred + 1;
    ASSERT_TRUE(e.propagate(16, {in}, {pred, probs}, {1, 1}, m)) << m.message();
    const qv_core_tensor_descriptor_t &d = e.vars[pred].desc;
    EXPECT_EQ(d.type, type == QV_TENSOR_F32 ? QV_TENSOR_I32 : QV_TENSOR_I64);
    EXPECT_EQ(d.nb_dim, 2);
    EXPECT_EQ(d.shape[0], 0);
    EXPECT_EQ(d.shape[1], 1);
    EXPECT_EQ(d.batchDim, 0);
    EXPECT_EQ(e.vars[probs].desc.shape[1], 10);
    EXPECT_EQ(e.vars[probs].desc.batchDim, 0);
  }
  // A predefined output that the rule must refuse, with the message and code it should report.
  struct Bad {
    Var pred;
    std::string message;
    uint32_t code;
  };
  // The second case has the wrong last dimension, which must be 1; the third has 3 rows where the
  // scores have 4.
  for (const Bad &b : std::vector<Bad>{{{{4, 1}, QV_TENSOR_I32}, "Classes have wrong type", 13},
                                       {{{4, 2}, QV_TENSOR_I64}, "Classes have wrong dimension", 14},
                                       {{{3, 1}, QV_TENSOR_I64}, "Classes have wrong dimension", 14}}) {
    Engine e;
    // The machine is shared by all cases, so it is cleared to keep an earlier message from being
    // read as this one's.
    m.clear();
    uint32_t in = e.add({{4, 3}, QV_TENSOR_F64});
    uint32_t pred = e.add(b.pred);
    EXPECT_FALSE(e.propagate(16, {in}, {pred}, {1, 0}, m));
    EXPECT_EQ(m.message(), b.message);
    EXPECT_EQ(m.code(), b.code);
  }
}

// Builds the matrix by running operation 19 the given number of times on the same variables, so
// counts add up across passes. The closing backward call must leave them unchanged. An empty
// matrix_shape means classes by classes; the case with no classes passes its own shape to have a
// cell to inspect.
std::vector<double> confusion(uint8_t type, std::vector<double> computed, std::vector<double> expected,
                              int64_t classes, int passes, std::vector<int32_t> matrix_shape = {}) {
  Engine e;
  std::vector<int32_t> shape = {(int32_t)computed.size()};
  uint32_t c = e.add({shape, type, computed});
  uint32_t x = e.add({shape, type, expected});
  if (matrix_shape.empty()) matrix_shape = {(int32_t)classes, (int32_t)classes};
  uint32_t m = e.add({matrix_shape, type});
  for (int i = 0; i < passes; i++) e.forward(19, {c, x}, {m}, {(uint64_t)classes});
  e.backward(19, {c, x}, {m}, {(uint64_t)classes});  // does nothing
  return e.get(m);
}

TEST(ConfusionMatrix, CountsExpectedRowsAgainstComputedColumnsAndAccumulates) {
  // A pair counts in cell expected*classes + computed. The pairs here land in cells 0, 3 and 1, so
  // one pass gives {1, 1, 0, 1} and two passes double it. Swapping the inputs would fill cell 2
  // instead of cell 1.
  for (uint8_t type : {QV_TENSOR_I32, QV_TENSOR_I64})
    EXPECT_EQ(confusion(type, {0, 1, 1}, {0, 1, 0}, 2, 2), (std::vector<double>{2, 2, 0, 2}));
}

TEST(ConfusionMatrix, PairsOutsideTheClassesAreNotCounted) {
  // Only the first and last pairs are inside 0 to 2 on both sides, and they land in cells 0 and 8.
  // The 5 and the -1 are bad computed classes, and the -3 is a bad expected one.
  EXPECT_EQ(confusion(QV_TENSOR_I32, {0, 5, -1, 1, 2}, {0, 1, 1, -3, 2}, 3, 1),
            (std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
  // No classes: nothing is written anywhere.
  EXPECT_EQ(confusion(QV_TENSOR_I64, {0, 0}, {0, 0}, 0, 1, {1}), (std::vector<double>{0}));
}

TEST(ConfusionMatrix, AgreesWithScikitLearn) {
  // The reference values come from a Python process, so without it the comparison is skipped
  // rather than failed.
  if (!reference_available()) GTEST_SKIP() << "/usr/bin/python3 with torch, numpy and sklearn is not installed";
  std::mt19937_64 rng(19);
  std::vector<RefCase> refs;
  std::vector<std::vector<double>> got;
  for (int64_t classes : {2, 3, 7}) {
    for (uint8_t type : {QV_TENSOR_I32, QV_TENSOR_I64}) {
      std::vector<double> c, x;
      for (int i = 0; i < 200; i++) {
        x.push_back((double)(rng() % (uint64_t)classes));
        // Mostly right, sometimes another class.
        c.push_back(rng() % 4 == 0 ? (double)(rng() % (uint64_t)classes) : x.back());
      }
      got.push_back(confusion(type, c, x, classes, 1));
      // The header says i64 for both element types: the reference depends only on the class
      // values, so i32 and i64 results are held to the same counts.
      refs.push_back({"confusion i64 classes=" + std::to_string(classes), {{"computed", c}, {"expected", x}}});
    }
  }
  std::vector<RefResult> want = reference(refs);
  // Stops the test here if a result is missing, since the loop indexes want by the positions in
  // got.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]["matrix"]) << refs[i].header;
}

TEST(ConfusionMatrix, ShapeRule) {
  Machine m;
  {
    Engine e;
    uint32_t c = e.add({{0, 1}, QV_TENSOR_I32, {}, 0}), x = e.add({{0, 1}, QV_TENSOR_I32, {}, 0});
    qv_compute_var_t undefined{};
    undefined.value_offset = -1;
    e.vars.push_back(undefined);
    uint32_t mat = (uint32_t)e.vars.size() - 1;
    ASSERT_TRUE(e.propagate(19, {c, x}, {mat}, {4}, m));
    const qv_core_tensor_descriptor_t &d = e.vars[mat].desc;
    EXPECT_EQ(d.type, QV_TENSOR_I32);
    EXPECT_EQ(d.nb_dim, 2);
    EXPECT_EQ(d.shape[0], 4);
    EXPECT_EQ(d.shape[1], 4);
    EXPECT_EQ(d.size, 16);
    // The inputs have a batch dimension but the matrix does not: its size is fixed by the class
    // count alone, 4*4 = 16 cells.
    EXPECT_EQ(d.batchDim, -1);
  }
  // Three variables and a class count that the rule must refuse. Unlike the valid case above, the
  // matrix is already defined, so it is checked instead of filled in.
  struct Bad {
    Var c, x, mat;
    int64_t classes;
    std::string message;
    uint32_t code;
  };
  const uint8_t I32 = QV_TENSOR_I32, I64 = QV_TENSOR_I64;
  // The cases go from the types of the inputs to their dimensions and then to the matrix. In the
  // last one the square of the class count is 2^40, which does not fit in 32 bits, and it must
  // still be reported as a wrong dimension.
  std::vector<Bad> cases = {
      {{{5}, I32}, {{5}, I64}, {{3, 3}, I32}, 3, "Expected and computed have wrong type", 13},
      {{{5}, I64}, {{5, 1}, I64}, {{3, 3}, I64}, 3, "Computed and Expected do not have the same nb of dimensions", 14},
      {{{5}, I64}, {{4}, I64}, {{3, 3}, I64}, 3, "Expected and computed have wrong dimensions", 14},
      {{{5}, I64}, {{5}, I64}, {{3, 3}, I32}, 3, "matrix have wrong type", 13},
      {{{5}, I64}, {{5}, I64}, {{9}, I64}, 3, "matrix has wrong nb of dimension", 14},
      {{{5}, I64}, {{5}, I64}, {{3, 3}, I64}, 4, "matrix have wrong dimension", 14},
      {{{5}, I64}, {{5}, I64}, {{3, 3}, I64}, 1 << 20, "matrix have wrong dimension", 14},
  };
  for (const Bad &b : cases) {
    Engine e;
    m.clear();
    uint32_t c = e.add(b.c), x = e.add(b.x), mat = e.add(b.mat);
    // The class count travels as the only attribute, in unsigned 64-bit form.
    EXPECT_FALSE(e.propagate(19, {c, x}, {mat}, {(uint64_t)b.classes}, m)) << b.message;
    EXPECT_EQ(m.message(), b.message);
    EXPECT_EQ(m.code(), b.code);
  }
}

}  // namespace
