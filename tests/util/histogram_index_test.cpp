// The counts index and bucket of a histogram value on the add path against
// the formulas written out plainly: the counts index by walking the
// power-of-two buckets, the bucket of a float by (v - lo) / (hi - lo) *
// resolution truncated toward zero, over tables of edge values (the ends of
// the range, powers of two, subnormals, both sides of bucket borders, widths
// past the largest double); an add and an addWithCount of 1 leave the same
// record; NaN and null are nulls, infinities are refused.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "lib/util/histogram_index.h"
#include "tests/util/util_fixture.h"

extern "C" {
void qv_util_HistogramFloat__setBounds(qv_machine_t *);
void qv_util_HistogramFloat__add(qv_machine_t *);
void qv_util_HistogramFloat__addWithCount(qv_machine_t *);
void qv_util_HistogramFloat__size(qv_machine_t *);
void qv_util_HistogramFloat__nbNull(qv_machine_t *);
void qv_util_HistogramInt__setBounds(qv_machine_t *);
void qv_util_HistogramInt__add(qv_machine_t *);
void qv_util_HistogramInt__addWithCount(qv_machine_t *);
}

namespace {

using namespace util_test;

// The counts index of a value: the first bucket holds sub_bucket_count
// sub-buckets of one unit, each next bucket doubles the unit and holds the
// upper half of its sub-buckets, so index = bucket × half count + sub-bucket.
int64_t plain_index(const qv_histogram_counts_t &c, int64_t value) {
  int32_t bucket = 0;
  while ((value >> (c.unit_magnitude + bucket)) >= c.sub_bucket_count) bucket++;
  return (int64_t)bucket * c.sub_bucket_half_count + (value >> (c.unit_magnitude + bucket));
}

TEST(HistogramIndex, LeadingZerosAgreeWithTheBucketWalk) {
  struct Config {
    int64_t lowest, highest;
    int32_t figures;
  } configs[] = {{1, 10000, 4}, {1, 1000000000, 4}, {1000, 1000000000000ll, 3}, {1, 1ll << 62, 2}, {3, 1ll << 40, 5}};
  for (const Config &cfg : configs) {
    qv_histogram_counts_t c{};
    ASSERT_EQ(hdr_init(cfg.lowest, cfg.highest, cfg.figures, &c), 0);
    std::vector<int64_t> values = {0, 1, 2, c.sub_bucket_mask - 1, c.sub_bucket_mask, c.sub_bucket_mask + 1,
                                   cfg.highest - 1, cfg.highest};
    for (int k = 0; k < 63; k++)
      for (int64_t d : {-1, 0, 1}) values.push_back((int64_t)(((uint64_t)1 << k) + (uint64_t)d));
    int checked = 0;
    for (int64_t v : values) {
      if (v < 0 || v > cfg.highest) continue;
      const int64_t expected = plain_index(c, v);
      ASSERT_LT(expected, c.counts_len) << v;
      EXPECT_EQ(qv_hist::counts_index(&c, v), expected) << "value " << v << " highest " << cfg.highest;
      EXPECT_EQ(counts_index_for(&c, v), expected) << v;
      checked++;
    }
    EXPECT_GT(checked, 40) << cfg.highest;
    // Recording lands on that counter; values outside the counts are refused.
    for (int64_t v : {(int64_t)0, std::min(c.sub_bucket_mask + 1, cfg.highest), cfg.highest}) {
      const int64_t before = c.counts[plain_index(c, v)];
      EXPECT_TRUE(qv_hist::record(&c, v, 2)) << v;
      EXPECT_EQ(c.counts[plain_index(c, v)], before + 2) << v;
    }
    EXPECT_FALSE(qv_hist::record(&c, -1, 1));
    EXPECT_EQ(c.total_count, 6);
    qv_histogram_counts__free(&c);
  }
}

// The bucket formula as written: truncated toward zero, 0 for a range
// without width or a quotient that is not a number. A width past the
// largest double is the same quotient over the halves of the values (an
// exact scaling).
int64_t plain_bucket(double v, double lo, double hi, int64_t resolution) {
  const double w = hi - lo;
  if (!(w > 0)) return 0;
  const double q = std::isinf(w) ? (v / 2 - lo / 2) / (hi / 2 - lo / 2) * (double)resolution
                                 : (v - lo) / w * (double)resolution;
  return std::isnan(q) ? 0 : (int64_t)std::trunc(q);
}

// Values of [lo, hi] where buckets turn: the ends and their neighbours,
// bucket borders and the doubles on both sides of them, powers of two, and
// the smallest subnormals.
std::vector<double> edge_values(double lo, double hi, int64_t resolution) {
  std::vector<double> out = {lo, hi, std::nextafter(lo, hi), std::nextafter(hi, lo), lo / 2 + hi / 2};
  for (int64_t k : {(int64_t)1, (int64_t)2, (int64_t)3, resolution / 3, resolution / 2, (int64_t)32767,
                    (int64_t)32768, resolution - 1}) {
    const double border = lo + (hi - lo) * (double)k / (double)resolution;
    for (double b : {border, std::nextafter(border, -INFINITY), std::nextafter(border, INFINITY)}) out.push_back(b);
  }
  for (int e = -1074; e <= 1023; e += 7) {
    const double p = std::ldexp(1.0, e);
    for (double v : {p, -p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)}) out.push_back(v);
  }
  for (double v : {4.9e-324, -4.9e-324, 2.2250738585072014e-308, 0.0, -0.0}) out.push_back(v);
  std::vector<double> inside;
  for (double v : out)
    if (std::isfinite(v) && v >= lo && v <= hi) inside.push_back(v);
  return inside;
}

class HistogramAddPath : public UtilTest {
 protected:
  const qv_util_histogram_float_t *hf(qv_object_t *o) { return (const qv_util_histogram_float_t *)o; }
  const qv_util_histogram_int_t *hi(qv_object_t *o) { return (const qv_util_histogram_int_t *)o; }
};

TEST_F(HistogramAddPath, FloatBucketsFollowTheFormulaAtEdgeValues) {
  struct Range {
    double lo, hi;
    int64_t resolution;
  } ranges[] = {
      {0, 100, 10000},         {-3.25, 1234.5, 10000},         {0, 5e9, 1000000000},       {-1e-307, 1e-307, 10000},
      {1e300, 1.5e300, 1000000000}, {-1.7e308, 1.7e308, 1000000000}, {7, 7, 10000},              {-1, 1, 10000},
      {0, 50000, 50000},       {-2.5e-320, 4e-320, 10000},
  };
  for (const Range &r : ranges) {
    qv_object_t *fast = make(qv_util_HistogramFloat);
    qv_object_t *general = make(qv_util_HistogramFloat);
    for (qv_object_t *h : {fast, general}) {
      ok(qv_util_HistogramFloat__setBounds, Obj(h), {Float(r.lo), Float(r.hi)});
      ASSERT_EQ(hf(h)->resolution, r.resolution) << r.lo << " " << r.hi;
    }
    const std::vector<double> values = edge_values(r.lo, r.hi, r.resolution);
    ASSERT_GT(values.size(), 6u);
    int64_t total = 0;
    for (double v : values) {
      const int64_t bucket = plain_bucket(v, r.lo, r.hi, r.resolution);
      ASSERT_GE(bucket, 0) << v;
      ASSERT_LE(bucket, r.resolution) << v;
      const int64_t index = plain_index(hf(fast)->counts, bucket);
      const int64_t before = hf(fast)->counts.counts[index];
      ok(qv_util_HistogramFloat__add, Obj(fast), {Float(v)});
      ok(qv_util_HistogramFloat__addWithCount, Obj(general), {Float(v), Int(1)});
      total++;
      EXPECT_EQ(hf(fast)->counts.counts[index], before + 1)
          << "value " << v << " bucket " << bucket << " range " << r.lo << " " << r.hi;
      EXPECT_EQ(hf(fast)->counts.total_count, total) << v;
    }
    // The range never moved, and both paths leave the same record.
    EXPECT_EQ(hf(fast)->lo, r.lo);
    EXPECT_EQ(hf(fast)->hi, r.hi);
    EXPECT_EQ(save(fast), save(general)) << r.lo << " " << r.hi;
  }
}

TEST_F(HistogramAddPath, IntBucketsFollowTheFormulaAtEdgeValues) {
  struct Range {
    int64_t lo, hi;
  } ranges[] = {{-10, 10}, {0, 123456789}, {INT64_MIN, INT64_MAX}, {5, 5}, {-(1ll << 53) - 1, 1ll << 53}};
  for (const Range &r : ranges) {
    qv_object_t *fast = make(qv_util_HistogramInt);
    qv_object_t *general = make(qv_util_HistogramInt);
    for (qv_object_t *h : {fast, general}) ok(qv_util_HistogramInt__setBounds, Obj(h), {Int(r.lo), Int(r.hi)});
    const int64_t resolution = hi(fast)->resolution;
    // The width and offsets as exact differences (no overflow), then the
    // formula in doubles.
    const double width = (double)((__int128)r.hi - r.lo);
    std::vector<int64_t> values = {r.lo, r.hi, r.lo / 2 + r.hi / 2};
    if (r.lo < r.hi) {
      values.push_back(r.lo + 1);
      values.push_back(r.hi - 1);
    }
    for (int k = 0; k < 63; k++)
      for (int64_t p : {(int64_t)1 << k, -((int64_t)1 << k)})
        if (p >= r.lo && p <= r.hi) values.push_back(p);
    for (int64_t v : values) {
      if (v < r.lo || v > r.hi) continue;  // a value outside moves the range
      const int64_t bucket =
          width > 0 ? (int64_t)std::trunc((double)((__int128)v - r.lo) / width * (double)resolution) : 0;
      const int64_t index = plain_index(hi(fast)->counts, bucket);
      const int64_t before = hi(fast)->counts.counts[index];
      ok(qv_util_HistogramInt__add, Obj(fast), {Int(v)});
      ok(qv_util_HistogramInt__addWithCount, Obj(general), {Int(v), Int(1)});
      EXPECT_EQ(hi(fast)->counts.counts[index], before + 1) << "value " << v << " bucket " << bucket;
    }
    EXPECT_EQ(save(fast), save(general)) << r.lo << " " << r.hi;
  }
}

TEST_F(HistogramAddPath, NullsNaNAndInfinitiesOnTheAddPath) {
  qv_object_t *h = make(qv_util_HistogramFloat);
  ok(qv_util_HistogramFloat__setBounds, Obj(h), {Float(0), Float(10)});
  ok(qv_util_HistogramFloat__add, Obj(h), {Float(5)});
  const std::vector<uint8_t> counted = save(h);
  // NaN of either sign and any payload, and null, count as nulls only.
  uint64_t quiet = f64(NAN), negative = f64(-NAN), payload = 0x7ff0000000000001ull;
  int64_t nulls = 0;
  for (V v : {V{quiet, QV_FLOAT}, V{negative, QV_FLOAT}, V{payload, QV_FLOAT}, Null()}) {
    ok(qv_util_HistogramFloat__add, Obj(h), {v});
    nulls++;
    EXPECT_EQ(ok(qv_util_HistogramFloat__nbNull, Obj(h)), Int(nulls));
    EXPECT_EQ(ok(qv_util_HistogramFloat__size, Obj(h)), Int(1 + nulls));
  }
  EXPECT_EQ(hf(h)->counts.total_count, 1);
  // Infinities are refused and change nothing.
  std::vector<uint8_t> before = save(h);
  for (double inf : {INFINITY, -INFINITY}) {
    call(qv_util_HistogramFloat__add, Obj(h), {Float(inf)});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
    EXPECT_EQ(x->message, "an infinite value can't be added to a histogram");
    EXPECT_EQ(save(h), before);
  }
  // An int argument counts as its float value.
  ok(qv_util_HistogramFloat__add, Obj(h), {Int(7)});
  EXPECT_EQ(hf(h)->counts.counts[plain_bucket(7.0, 0, 10, 10000)], 1);
  EXPECT_NE(save(h), counted);
}

TEST_F(HistogramAddPath, RangesThatOutgrowTheDoublesKeepFiniteBoundsAndLoad) {
  // Growing a range wider than half the doubles by half its width passes
  // the largest double: the bound stops there, the values stay counted,
  // and the stored form loads back with the same answers.
  struct Case {
    double bound, first, outside;
  } cases[] = {{1.2e308, 1, -1e300}, {-1.2e308, -1, 1e300}};
  for (const Case &c : cases) {
    qv_object_t *h = make(qv_util_HistogramFloat);
    ok(qv_util_HistogramFloat__setBounds, Obj(h), {Float(std::min(0.0, c.bound)), Float(std::max(0.0, c.bound))});
    ok(qv_util_HistogramFloat__add, Obj(h), {Float(c.first)});
    ok(qv_util_HistogramFloat__add, Obj(h), {Float(c.outside)});
    EXPECT_TRUE(std::isfinite(hf(h)->lo)) << c.bound;
    EXPECT_TRUE(std::isfinite(hf(h)->hi)) << c.bound;
    EXPECT_EQ(c.bound > 0 ? hf(h)->lo : hf(h)->hi, c.bound > 0 ? -DBL_MAX : DBL_MAX);
    EXPECT_EQ(hf(h)->counts.total_count, 2);
    // An infinity next to the largest double is still refused.
    call(qv_util_HistogramFloat__add, Obj(h), {Float(c.bound > 0 ? -INFINITY : INFINITY)});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
    EXPECT_EQ(hf(h)->counts.total_count, 2);
    qv_object_t *back = load(qv_util_HistogramFloat, save(h));
    ASSERT_NE(back, nullptr) << c.bound;
    EXPECT_EQ(save(back), save(h));
  }
}

}  // namespace
