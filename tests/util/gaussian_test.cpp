// Gaussian: its figures against Python's statistics module
// (gaussian_table.inc, written by gen_gaussian_table.py), its degenerate
// cases and the exported functions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qv/std_types.h"
#include "qv/util_gaussian.h"
#include "tests/support/std_world.h"

extern "C" {
// Feeds numbers to util.Gaussian objects and checks the mean, deviation, scalings, density and
// tail computed from them. The add native keeps a running sum, sum of squares, count, minimum and
// maximum in the object, and the other natives answer from those fields. The fixture supplies an
// empty object per test, read() calls one answering native, and fields() shows the stored state as
// JSON. The table test also accumulates the same figures in C++ and expects the exported functions
// to agree exactly with the natives.
void qv_util_Gaussian__add(qv_machine_t *);
void qv_util_Gaussian__std(qv_machine_t *);
void qv_util_Gaussian__avg(qv_machine_t *);
void qv_util_Gaussian__normalize(qv_machine_t *);
void qv_util_Gaussian__inverse_normalize(qv_machine_t *);
void qv_util_Gaussian__standardize(qv_machine_t *);
void qv_util_Gaussian__inverse_standardize(qv_machine_t *);
void qv_util_Gaussian__probability(qv_machine_t *);
void qv_util_Gaussian__confidence(qv_machine_t *);
}

namespace {

using namespace qv_test;

// The null between 2.0 and 4.0 must leave no trace: the count ends at 2.
const char kProject[] =
    "use util;\n"
    "fn profile(): Gaussian {\n"
    "  var g = Gaussian {};\n"
    "  g.add(2.0);\n"
    "  g.add(null);\n"
    "  g.add(4.0);\n"
    "  return g;\n"
    "}\n"
    "fn main() { }\n";

// One line of the reference table. Doubles are kept as their 64-bit patterns, so no digits are
// lost in decimal text, and as_f64 turns them back. The table fills the members by position, so
// their order must match it.
struct Row {
  std::vector<uint64_t> values;
  int64_t count;
  // probe is the argument given to the natives; the others are the expected answers for it or for
  // the values as a whole.
  uint64_t probe, mean, stdev, min_max, standard, density, tail;
};

const Row kRows[] = {
#include "tests/util/gaussian_table.inc"
};

class GaussianTest : public ::testing::Test {
 protected:
  StdWorld &w = StdWorld::get(kProject);
  Direct d{w};
  qv_object_t *g = nullptr;

  void SetUp() override {
    ASSERT_EQ(w.error, "") << "the test program did not build";
    g = qv_object__create_by_type_id(&w.p, qv_util_Gaussian);
  }
  void TearDown() override {
    d.release();
    qv_object__un_mark(g, d.m);
  }
  void add(Val v) { d.call(qv_util_Gaussian__add, {v}, Obj(g)); }
  // A reading native's result: NAN stands for null.
  double read(qv_native_fn fn, double x = 0) {
    // avg and std get an argument too, 0 by default, so that one helper serves all the answering
    // natives.
    d.call(fn, {Float(x)}, Obj(g));
    EXPECT_EQ(d.code, 0u);
    if (d.result.tag == QV_NULL) return NAN;
    EXPECT_EQ(d.result.tag, QV_FLOAT);
    return d.f();
  }
  std::string fields() { return d.json(Obj(g)); }
  // Field 2 is the count, the third after sum and sum_sq. Setting it directly reaches states that
  // adding values would not.
  void set_count(int64_t n) { EXPECT_TRUE(qv_object__set_at(g, 2, (uint64_t)n, QV_INT, d.m)); }
};

TEST_F(GaussianTest, AgreesWithPythonStatistics) {
  for (const Row &r : kRows) {
    SCOPED_TRACE(r.count);
    // Each row needs empty sums. The old object is released first, and g again owns the one that
    // TearDown will release.
    qv_object__un_mark(g, d.m);
    g = qv_object__create_by_type_id(&w.p, qv_util_Gaussian);
    for (uint64_t v : r.values) add(Val{v, QV_FLOAT});
    const double x = as_f64(r.probe);
    // The error may grow with the size of the mean; the small constant leaves room when the mean
    // is near zero.
    EXPECT_NEAR(read(qv_util_Gaussian__avg), as_f64(r.mean), 1e-12 * std::fabs(as_f64(r.mean)) + 1e-15);
    // The sums lose a little against Python's exact summation.
    const double sd = as_f64(r.stdev);
    EXPECT_NEAR(read(qv_util_Gaussian__std), sd, 1e-9 * sd);
    EXPECT_NEAR(read(qv_util_Gaussian__normalize, x), as_f64(r.min_max), 1e-12);
    EXPECT_NEAR(read(qv_util_Gaussian__standardize, x), as_f64(r.standard), 1e-8);
    EXPECT_NEAR(read(qv_util_Gaussian__probability, x), as_f64(r.density), 1e-9 * as_f64(r.density) + 1e-15);
    // The distribution function is an approximation good to 7.5e-8.
    EXPECT_NEAR(read(qv_util_Gaussian__confidence, x), as_f64(r.tail), 2e-7);
    // The inverses give the probe back.
    EXPECT_NEAR(read(qv_util_Gaussian__inverse_normalize, as_f64(r.min_max)), x, 1e-9 * std::fabs(x) + 1e-12);
    EXPECT_NEAR(read(qv_util_Gaussian__inverse_standardize, as_f64(r.standard)), x, 1e-8 * std::fabs(x) + 1e-9);

    // The exported functions answer the same.
    double sum = 0, sumsq = 0, lo = INFINITY, hi = -INFINITY;
    for (uint64_t b : r.values) {
      const double v = as_f64(b);
      sum += v;
      // fma rounds once per step where a product and a sum would round twice. The comparisons
      // below are exact, so these totals must match those of the native to the last bit.
      sumsq = std::fma(v, v, sumsq);
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
    // Equality also rules out null here: read() would give NAN, which equals nothing.
    EXPECT_EQ(qv_util_gaussian__std(r.count, sum, sumsq, lo, hi), read(qv_util_Gaussian__std));
    EXPECT_EQ(qv_util_gaussian__avg(r.count, sum), read(qv_util_Gaussian__avg));
    EXPECT_EQ(qv_util_gaussian__probability(r.count, sum, sumsq, x), read(qv_util_Gaussian__probability, x));
    EXPECT_EQ(qv_util_gaussian__confidence(r.count, sum, sumsq, x), read(qv_util_Gaussian__confidence, x));
    EXPECT_EQ(qv_util_gaussian__min_max_scale(r.count, lo, hi, x), read(qv_util_Gaussian__normalize, x));
    EXPECT_EQ(qv_util_gaussian__min_max_inv_scale(r.count, lo, hi, x), read(qv_util_Gaussian__inverse_normalize, x));
    EXPECT_EQ(qv_util_gaussian__avg_std_scale(r.count, sum, sumsq, lo, hi, x), read(qv_util_Gaussian__standardize, x));
    EXPECT_EQ(qv_util_gaussian__avg_std_inv_scale(r.count, sum, sumsq, lo, hi, x),
              read(qv_util_Gaussian__inverse_standardize, x));
  }
}

TEST_F(GaussianTest, NewProfileAnswersNull) {
  for (qv_native_fn fn : {qv_util_Gaussian__avg, qv_util_Gaussian__std, qv_util_Gaussian__normalize,
                          qv_util_Gaussian__inverse_normalize, qv_util_Gaussian__standardize,
                          qv_util_Gaussian__inverse_standardize, qv_util_Gaussian__probability,
                          qv_util_Gaussian__confidence})
    EXPECT_TRUE(std::isnan(read(fn, 1.0)));
  // Neither null nor NaN counts as a value, so the fields stay unset and the JSON shows only the
  // type.
  add(Null());
  add(Float(NAN));
  EXPECT_EQ(fields(), "{\"_type\":\"util.Gaussian\"}");
}

TEST_F(GaussianTest, TwoValues) {
  add(Float(2.0));
  add(Float(4.0));
  EXPECT_EQ(fields(), "{\"_type\":\"util.Gaussian\",\"sum\":6.0,\"sum_sq\":20.0,\"count\":2,\"min\":2.0,\"max\":4.0}");
  EXPECT_EQ(read(qv_util_Gaussian__avg), 3.0);
  // The variance divides by count - 1: (20 - 6 * 6 / 2) / 1 = 2.
  EXPECT_DOUBLE_EQ(read(qv_util_Gaussian__std), std::sqrt(2.0));
  EXPECT_EQ(read(qv_util_Gaussian__normalize, 3), 0.5);
  EXPECT_EQ(read(qv_util_Gaussian__inverse_normalize, 0.5), 3.0);
  // (4 - 3) / sqrt(2): the distance from the mean in deviations. The inverse below goes one
  // deviation up from 3.
  EXPECT_DOUBLE_EQ(read(qv_util_Gaussian__standardize, 4), 1 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(read(qv_util_Gaussian__inverse_standardize, 1), 3 + std::sqrt(2.0));
}

// A single value has neither width nor deviation to divide by. The scalings, density and tail then
// answer 0, and both inverses return the value itself, whatever their argument.
TEST_F(GaussianTest, OneValue) {
  add(Float(5.0));
  EXPECT_EQ(read(qv_util_Gaussian__std), 0.0);
  EXPECT_EQ(read(qv_util_Gaussian__normalize, 7), 0.0);
  EXPECT_EQ(read(qv_util_Gaussian__inverse_normalize, 0.3), 5.0);
  EXPECT_EQ(read(qv_util_Gaussian__standardize, 7), 0.0);
  EXPECT_EQ(read(qv_util_Gaussian__inverse_standardize, 2), 5.0);
  EXPECT_EQ(read(qv_util_Gaussian__probability, 5), 0.0);
  EXPECT_EQ(read(qv_util_Gaussian__confidence, 5), 0.0);
}

TEST_F(GaussianTest, DensityAndTailOfOneTwoThree) {
  for (double v : {1.0, 2.0, 3.0}) add(Float(v));
  // Mean 2 and variance (14 - 36 / 3) / 2 = 1 make this the standard normal density at its peak,
  // about 0.3989.
  EXPECT_NEAR(read(qv_util_Gaussian__probability, 2), 1 / std::sqrt(2 * M_PI), 1e-15);
  EXPECT_NEAR(read(qv_util_Gaussian__confidence, 2), 1.0, 1e-9);
  // The tail is two-sided: about 31.73% of a normal distribution lies more than one deviation from
  // the mean, and at the mean itself the answer is 1.
  EXPECT_NEAR(read(qv_util_Gaussian__confidence, 3), 0.3173, 1e-4);
}

TEST_F(GaussianTest, CountSetByHand) {
  add(Float(2.0));
  add(Float(4.0));
  set_count(0);
  // A count of 0 is not the same as no count: avg and normalize answer 0 instead of null, and the
  // inverse gives the minimum, 2.
  EXPECT_EQ(read(qv_util_Gaussian__avg), 0.0);
  EXPECT_EQ(read(qv_util_Gaussian__normalize, 3), 0.0);
  EXPECT_EQ(read(qv_util_Gaussian__inverse_normalize, 0.7), 2.0);
  // Without a count the next add starts the sums again.
  EXPECT_TRUE(qv_object__set_at(g, 2, 0, QV_NULL, d.m));
  add(Float(3.0));
  // Sum and squares begin again at 3 and 9, but the earlier minimum 2 and maximum 4 remain, since
  // 3 lies between them.
  EXPECT_EQ(fields(), "{\"_type\":\"util.Gaussian\",\"sum\":3.0,\"sum_sq\":9.0,\"count\":1,\"min\":2.0,\"max\":4.0}");
}

// A count set by hand to the ends of the int range: the next add keeps the
// largest count instead of wrapping to the smallest.
TEST_F(GaussianTest, CountAtTheEndsOfTheIntRange) {
  add(Float(1.0));
  set_count(INT64_MAX);
  add(Float(2.0));
  // Only the count stands still: the sums still take in the 2, giving 1 + 2 = 3 and 1 + 4 = 5.
  EXPECT_EQ(fields(), "{\"_type\":\"util.Gaussian\",\"sum\":3.0,\"sum_sq\":5.0,\"count\":9223372036854775807,"
                      "\"min\":1.0,\"max\":2.0}");
  set_count(INT64_MIN);
  add(Float(3.0));
  // At the lower end the count simply goes up by one. A negative count does not restart the sums,
  // which go on to 6 and 14.
  EXPECT_EQ(fields(), "{\"_type\":\"util.Gaussian\",\"sum\":6.0,\"sum_sq\":14.0,\"count\":-9223372036854775807,"
                      "\"min\":1.0,\"max\":3.0}");
}

TEST_F(GaussianTest, InTheLanguage) {
  TestStore st;
  Call c(w, st, "project::profile");
  ASSERT_TRUE(c.ok()) << c.json;
  // The same record as 2.0 and 4.0 give through direct calls, this time returned by compiled code.
  EXPECT_EQ(c.json, "{\"_type\":\"util.Gaussian\",\"sum\":6.0,\"sum_sq\":20.0,\"count\":2,\"min\":2.0,\"max\":4.0}");
}

}  // namespace
