// The histogram counts record (bucket configuration, equivalent ranges,
// recording), HistogramFloat and HistogramInt against numpy.percentile on
// the same data, their edge cases (the ends of the range, infinities, NaN),
// and their stored forms.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/util/util_fixture.h"

extern "C" {
// The natives share one signature: arguments and results travel through the machine, not through C
// parameters, so the tests reach them with the fixture's ok and call.
void qv_util_HistogramFloat__setBounds(qv_machine_t *);
void qv_util_HistogramFloat__clear(qv_machine_t *);
void qv_util_HistogramFloat__add(qv_machine_t *);
void qv_util_HistogramFloat__addWithCount(qv_machine_t *);
void qv_util_HistogramFloat__getCount(qv_machine_t *);
void qv_util_HistogramFloat__percentile(qv_machine_t *);
void qv_util_HistogramFloat__percentage(qv_machine_t *);
void qv_util_HistogramFloat__size(qv_machine_t *);
void qv_util_HistogramFloat__nbNull(qv_machine_t *);
void qv_util_HistogramFloat__min(qv_machine_t *);
void qv_util_HistogramFloat__max(qv_machine_t *);
void qv_util_HistogramFloat__avg(qv_machine_t *);
void qv_util_HistogramFloat__sum(qv_machine_t *);
void qv_util_HistogramFloat__std(qv_machine_t *);
void qv_util_HistogramInt__std(qv_machine_t *);
void qv_util_HistogramInt__setBounds(qv_machine_t *);
void qv_util_HistogramInt__addWithCount(qv_machine_t *);
void qv_util_HistogramInt__add(qv_machine_t *);
void qv_util_HistogramInt__percentile(qv_machine_t *);
void qv_util_HistogramInt__min(qv_machine_t *);
void qv_util_HistogramInt__max(qv_machine_t *);
void qv_util_HistogramInt__size(qv_machine_t *);
}

namespace {

using namespace util_test;

// With four figures a bucket has 32768 sub-buckets, and each further bucket doubles the reach but
// adds only its upper half of 16384 counters. So the length is (buckets + 1) * 16384. For 1000000,
// 32768 has to double five times to 1048576, which makes 6 buckets and 7 * 16384 = 114688
// counters.
TEST(HistogramCounts, ConfigurationsAndEquivalentRanges) {
  struct Case {
    int64_t highest;
    int32_t buckets, length;
  } cases[] = {{10000, 1, 32768},     {32767, 1, 32768},          {32768, 2, 49152},      {131071, 3, 65536},
               {1000000, 6, 114688}, {1000000000, 16, 278528}, {1ll << 62, 49, 819200}};
  for (const Case &c : cases) {
    qv_histogram_bucket_config_t cfg;
    ASSERT_EQ(hdr_calculate_bucket_config(1, c.highest, 4, &cfg), 0) << c.highest;
    EXPECT_EQ(cfg.bucket_count, c.buckets) << c.highest;
    EXPECT_EQ(cfg.counts_len, c.length) << c.highest;
    EXPECT_EQ(cfg.sub_bucket_half_count_magnitude, 14);
    EXPECT_EQ(cfg.sub_bucket_mask, 32767);
  }
  qv_histogram_bucket_config_t cfg;
  // 22 is EINVAL. The highest value must be at least twice the lowest, and the figures must lie
  // from 1 to 5, so 1 to 1, 0 figures and 6 figures are each turned away.
  EXPECT_EQ(hdr_calculate_bucket_config(1, 1, 4, &cfg), 22);
  EXPECT_EQ(hdr_calculate_bucket_config(1, 1000, 0, &cfg), 22);
  EXPECT_EQ(hdr_calculate_bucket_config(1, 1000, 6, &cfg), 22);

  qv_histogram_counts_t h{};
  ASSERT_EQ(hdr_init(1, 10000, 4, &h), 0);
  // Inside the first bucket an index equals its value. The record was asked for 10000 but holds
  // all of 0 to 32767, because a bucket is allocated whole.
  for (int64_t v : {0, 1, 17, 32767}) EXPECT_EQ(counts_index_for(&h, v), v);
  // From 32768 on the unit is 2, so an even value and the odd one after it share a counter. These
  // helpers work out the range from the value alone, which is why they answer here for values past
  // this record's single bucket.
  EXPECT_TRUE(hdr_values_are_equivalent(&h, 32768, 32769));
  EXPECT_EQ(hdr_size_of_equivalent_value_range(&h, 40000), 2);
  EXPECT_EQ(hdr_lowest_equivalent_value(&h, 40001), 40000);
  // On an empty record the percentile and the maximum are 0, while the mean is NaN, being a
  // division by a total of zero.
  EXPECT_EQ(hdr_value_at_percentile(&h, 50), 0);
  EXPECT_EQ(hdr_max(&h), 0);
  EXPECT_TRUE(std::isnan(hdr_mean(&h)));
  // A value below zero or past the last counter is refused by a false return and leaves the total
  // unchanged.
  EXPECT_FALSE(hdr_record_values(&h, -1, 1));
  EXPECT_FALSE(hdr_record_values(&h, 1ll << 40, 1));
  EXPECT_EQ(h.total_count, 0);
  EXPECT_TRUE(hdr_record_values(&h, 0, 1));
  // The minimum field follows values above zero only. Recording 0 is counted but leaves the field
  // at its initial INT64_MAX, so the field alone can't tell whether the record is empty.
  EXPECT_EQ(h.min_value, INT64_MAX);
  for (int64_t v = 1; v <= 100; v++) hdr_record_values(&h, v, 1);
  // The record now holds 0 to 100, 101 values. The target rank is the percentage of the total,
  // rounded, and at least 1: 50 % of 101 is 50.5, which gives the 51st value, 50. Percentages
  // above 100 are taken as 100.
  EXPECT_EQ(hdr_value_at_percentile(&h, 0), 0);
  EXPECT_EQ(hdr_value_at_percentile(&h, 50), 50);
  EXPECT_EQ(hdr_value_at_percentile(&h, 250), 100);
  // The version for several percentages fills its results in one pass through the counters, so the
  // percentages have to be in ascending order.
  const double ps[3] = {10, 50, 100};
  int64_t vs[3];
  ASSERT_EQ(hdr_value_at_percentiles(&h, ps, vs, 3), 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(vs[i], hdr_value_at_percentile(&h, ps[i])) << ps[i];
  EXPECT_EQ(vs[0], 9);  // 10 % of 101 values reaches the tenth, 9
  EXPECT_EQ(hdr_value_at_percentiles(&h, nullptr, vs, 3), 22);
  // The percentile walk ends with 100 and the classic print has its footer.
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  ASSERT_EQ(hdr_percentiles_print(&h, f, 5, 1.0, 0), 0);
  // The stream must be closed before text and size are read, as open_memstream brings them up to
  // date only on a flush or close. The buffer then belongs to the caller, hence the free below.
  fclose(f);
  std::string printed(text, size);
  free(text);
  EXPECT_NE(printed.find("     50.0000     0.500000"), std::string::npos) << printed;
  EXPECT_NE(printed.find("#[Buckets =            1, SubBuckets     =        32768]"), std::string::npos);
  qv_histogram_counts__free(&h);
}

class Histograms : public UtilTest {
 protected:
  // A plain cast without a type check. CountsStopAtTheLargestInt also uses it on a HistogramInt to
  // reach its counts, which relies on both records keeping that member at the same place.
  const qv_util_histogram_float_t *hf(qv_object_t *o) { return (const qv_util_histogram_float_t *)o; }
};

TEST_F(Histograms, EdgeCasesOfThePart) {
  qv_object_t *h = make(qv_util_HistogramFloat);
  ok(qv_util_HistogramFloat__add, Obj(h), {Float(5.0)});
  // The first value becomes both bounds. The range has no width then, and the value sits in
  // counter 0.
  EXPECT_EQ(hf(h)->lo, 5.0);
  EXPECT_EQ(hf(h)->hi, 5.0);
  EXPECT_EQ(hf(h)->counts.counts[0], 1);
  ok(qv_util_HistogramFloat__add, Obj(h), {Float(10.0)});
  EXPECT_EQ(hf(h)->hi, 10.0);
  EXPECT_EQ(hf(h)->resolution, 10000);
  // The index is (value - lo) / (hi - lo) * resolution, here (10 - 5) / 5 * 10000 = 10000. The
  // upper bound thus has an index equal to the resolution, one past the last full step, and the
  // counts must have room for it.
  EXPECT_EQ(hf(h)->counts.counts[10000], 1);

  // Setting bounds also drops what was counted before: the minimum below is 40, not the 5 added
  // earlier. The value 40 lands at 40 / 100 * 10000 = 4000.
  ok(qv_util_HistogramFloat__setBounds, Obj(h), {Float(0), Float(100)});
  ok(qv_util_HistogramFloat__add, Obj(h), {Float(40)});
  EXPECT_EQ(hf(h)->counts.counts[4000], 1);
  EXPECT_EQ(ok(qv_util_HistogramFloat__min, Obj(h)), Float(40));
  // 110 passes the bound by 10, yet the range grows to 150, half its old width further, so values
  // a little higher need no new move of the counters. A value far outside, such as 50000 below,
  // becomes the bound itself.
  ok(qv_util_HistogramFloat__add, Obj(h), {Float(110)});
  EXPECT_EQ(hf(h)->hi, 150.0);
  ok(qv_util_HistogramFloat__setBounds, Obj(h), {Float(0), Float(100)});
  ok(qv_util_HistogramFloat__add, Obj(h), {Float(50000)});
  EXPECT_EQ(hf(h)->hi, 50000.0);
  EXPECT_EQ(hf(h)->resolution, 80000);
  ok(qv_util_HistogramFloat__setBounds, Obj(h), {Float(0), Float(5e9)});
  // The resolution that setBounds picks is the whole part of the width, held between 10000 and
  // 1000000000: a width of 100 gives 10000, 123456.7 gives 123456, and 5e9 stops at the upper
  // limit.
  EXPECT_EQ(hf(h)->resolution, 1000000000);
  ok(qv_util_HistogramFloat__setBounds, Obj(h), {Float(0), Float(123456.7)});
  EXPECT_EQ(hf(h)->resolution, 123456);

  // Errors.
  call(qv_util_HistogramFloat__percentile, Obj(h), {Float(150)});
  EXPECT_EQ(x->message, "percentile should be between 0 and 100.0");
  call(qv_util_HistogramFloat__percentile, Obj(h), {Float(NAN)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  call(qv_util_HistogramFloat__setBounds, Obj(h), {Float(5), Float(1)});
  EXPECT_EQ(x->message, "min is higher than max");
  // A NaN bound is reported as null, in line with add, which counts NaN as a null.
  call(qv_util_HistogramFloat__setBounds, Obj(h), {Float(NAN), Float(1)});
  EXPECT_EQ(x->message, "min or max can't be null");
  call(qv_util_HistogramFloat__setBounds, Obj(h), {Float(0), Float(INFINITY)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);

  // Nulls, NaN and infinities.
  ok(qv_util_HistogramFloat__clear, Obj(h));
  for (V v : {Null(), Float(NAN), Null()}) ok(qv_util_HistogramFloat__add, Obj(h), {v});
  // Nulls are part of the size as well as of their own count. With nothing else added there is no
  // average or percentile to give, and the answer is null, not zero.
  EXPECT_EQ(ok(qv_util_HistogramFloat__size, Obj(h)), Int(3));
  EXPECT_EQ(ok(qv_util_HistogramFloat__nbNull, Obj(h)), Int(3));
  EXPECT_EQ(ok(qv_util_HistogramFloat__avg, Obj(h)), Null());
  EXPECT_EQ(ok(qv_util_HistogramFloat__percentile, Obj(h), {Float(50)}), Null());
  // An infinity is an error and not a null: it would leave the range without a finite width. The
  // refused value must not be counted, so the size is still 3 afterwards.
  for (double inf : {INFINITY, -INFINITY}) {
    call(qv_util_HistogramFloat__add, Obj(h), {Float(inf)});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  }
  EXPECT_EQ(ok(qv_util_HistogramFloat__size, Obj(h)), Int(3));
  // A count of zero changes nothing. A count of 3 adds three to the size, on top of the three
  // nulls, and 3 * 7 = 21 to the sum.
  ok(qv_util_HistogramFloat__addWithCount, Obj(h), {Float(7), Int(0)});
  EXPECT_EQ(ok(qv_util_HistogramFloat__size, Obj(h)), Int(3));
  ok(qv_util_HistogramFloat__addWithCount, Obj(h), {Float(7), Int(3)});
  EXPECT_EQ(ok(qv_util_HistogramFloat__size, Obj(h)), Int(6));
  EXPECT_EQ(ok(qv_util_HistogramFloat__sum, Obj(h)), Float(21));
  // The extremes of the float range widen the range without undefined
  // conversions (the sanitizer build checks them).
  for (double v : {1.7e308, -1.7e308, 0.0, 1e300}) ok(qv_util_HistogramFloat__add, Obj(h), {Float(v)});
  EXPECT_EQ(ok(qv_util_HistogramFloat__max, Obj(h)), Float(1.7e308));
  EXPECT_EQ(ok(qv_util_HistogramFloat__min, Obj(h)), Float(-1.7e308));
  // The results of these three calls are not compared; they run the index and value conversions
  // over that range.
  ok(qv_util_HistogramFloat__percentile, Obj(h), {Float(50)});
  ok(qv_util_HistogramFloat__getCount, Obj(h), {Float(3)});
  ok(qv_util_HistogramFloat__percentage, Obj(h), {Float(3)});
}

TEST_F(Histograms, HistogramIntAtTheEndsOfTheIntRange) {
  qv_object_t *h = make(qv_util_HistogramInt);
  ok(qv_util_HistogramInt__add, Obj(h), {Int(0)});
  ok(qv_util_HistogramInt__add, Obj(h), {Int(1)});
  // r points into the live record, so the reads below see each later add and setBounds without
  // fetching it again.
  const auto *r = (const qv_util_histogram_int_t *)h;
  EXPECT_EQ(r->lo, 0);
  EXPECT_EQ(r->hi, 1);
  // After these the width is 2^64 - 1, which does not fit a signed 64-bit int. INT64_MAX - 1 and
  // INT64_MIN + 1 come last, when the range already covers them.
  for (int64_t v : {INT64_MAX, INT64_MIN, (int64_t)0, INT64_MAX - 1, INT64_MIN + 1})
    ok(qv_util_HistogramInt__add, Obj(h), {Int(v)});
  EXPECT_EQ(ok(qv_util_HistogramInt__min, Obj(h)), Int(INT64_MIN));
  EXPECT_EQ(ok(qv_util_HistogramInt__max, Obj(h)), Int(INT64_MAX));
  EXPECT_EQ(r->lo, INT64_MIN);
  EXPECT_EQ(r->hi, INT64_MAX);
  // Both ends must come back exactly. INT64_MAX as a double rounds up to 2^63, which no int64_t
  // can hold, so a result taken straight from double arithmetic would not do.
  EXPECT_EQ(ok(qv_util_HistogramInt__percentile, Obj(h), {Float(100)}), Int(INT64_MAX));
  EXPECT_EQ(ok(qv_util_HistogramInt__percentile, Obj(h), {Float(0)}), Int(INT64_MIN));
  ok(qv_util_HistogramInt__setBounds, Obj(h), {Int(INT64_MIN), Int(INT64_MAX)});
  EXPECT_EQ(r->resolution, 1000000000);
  call(qv_util_HistogramInt__setBounds, Obj(h), {Int(2), Int(1)});
  EXPECT_EQ(x->message, "min is higher than max");
}

// numpy.percentile of the same values, under Debian's Python.
std::vector<double> numpy_percentiles(const std::vector<double> &values, const std::vector<double> &ps) {
  std::string dir = "/tmp/qv_hist_XXXXXX";
  // mkdtemp writes the unique name over the X's in place. On failure the function returns an empty
  // vector, as it does when Python or numpy can't run, and the caller notices by the number of
  // results.
  if (mkdtemp(dir.data()) == nullptr) return {};
  const std::string data = dir + "/values.txt";
  {
    // The braces close the stream, and so flush the file, before Python opens it. Seventeen digits
    // are enough for every double to be read back unchanged.
    std::ofstream out(data);
    out.precision(17);
    for (double v : values) out << v << "\n";
  }
  std::ostringstream cmd;
  cmd << "/usr/bin/python3 -c 'import numpy,sys; v=numpy.loadtxt(sys.argv[1]); "
         "print(\" \".join(repr(float(x)) for x in numpy.percentile(v, [float(p) for p in sys.argv[2:]])))' "
      << data;
  for (double p : ps) cmd << " " << p;
  FILE *pipe = popen(cmd.str().c_str(), "r");
  std::vector<double> out;
  if (pipe != nullptr) {
    double d;
    while (fscanf(pipe, "%lf", &d) == 1) out.push_back(d);
    pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST_F(Histograms, PercentilesAgreeWithNumpyWithinTheBucketPrecision) {
  const std::vector<double> ps = {0, 1, 5, 10, 25, 50, 75, 90, 95, 99, 99.9, 100};
  struct Case {
    const char *name;
    int kind;  // 0 uniform, 1 normal, 2 log-normal, 3 ints
  } cases[] = {{"uniform", 0}, {"normal", 1}, {"lognormal", 2}, {"ints", 3}};
  for (const Case &c : cases) {
    // Each kind has a fixed seed of its own, so a run repeats the same data. No bounds are set:
    // the range widens as the values arrive, and the counters are moved on the way.
    std::mt19937_64 rng(99 + c.kind);
    std::uniform_real_distribution<double> uni(-500.0, 1500.0);
    std::normal_distribution<double> nor(20.0, 5.0);
    std::lognormal_distribution<double> logn(0.0, 1.5);
    std::uniform_int_distribution<int64_t> ints(-1000000, 3000000);
    const bool is_int = c.kind == 3;
    qv_object_t *h = make(is_int ? qv_util_HistogramInt : qv_util_HistogramFloat);
    std::vector<double> values;
    for (int i = 0; i < 20000; i++) {
      if (is_int) {
        int64_t v = ints(rng);
        values.push_back((double)v);
        ok(qv_util_HistogramInt__add, Obj(h), {Int(v)});
      } else {
        double v = c.kind == 0 ? uni(rng) : c.kind == 1 ? nor(rng) : logn(rng);
        values.push_back(v);
        ok(qv_util_HistogramFloat__add, Obj(h), {Float(v)});
      }
    }
    const std::vector<double> expected = numpy_percentiles(values, ps);
    ASSERT_EQ(expected.size(), ps.size()) << "numpy under /usr/bin/python3";
    // The promised precision: a few widths of one bucket (each rescale
    // moves a counter to the low end of its bucket), and four significant
    // digits of the bucket index once indexes share counters.
    double lo, hi;
    int64_t res;
    if (is_int) {
      const auto *r = (const qv_util_histogram_int_t *)h;
      lo = (double)r->lo, hi = (double)r->hi, res = r->resolution;
    } else {
      lo = hf(h)->lo, hi = hf(h)->hi, res = hf(h)->resolution;
    }
    // Both terms come from the range the histogram ended with, not from the range of the data. A
    // width of 2000 at a resolution of 10000 allows 4 * 0.2 + 2000 / 8192, about 1.04.
    const double tolerance = 4.0 * (hi - lo) / (double)res + (hi - lo) / 8192.0;
    for (size_t i = 0; i < ps.size(); i++) {
      V got = ok(is_int ? qv_util_HistogramInt__percentile : qv_util_HistogramFloat__percentile, Obj(h),
                 {Float(ps[i])});
      const double g = is_int ? (double)(int64_t)got.v : as_f64(got.v);
      EXPECT_NEAR(g, expected[i], tolerance) << c.name << " p" << ps[i];
    }
    // The stored form brings back the same answers.
    qv_object_t *back = load(h->type, save(h));
    ASSERT_NE(back, nullptr);
    for (double p : ps) {
      auto fn = is_int ? qv_util_HistogramInt__percentile : qv_util_HistogramFloat__percentile;
      // Unlike the comparison with numpy this one is exact: the loaded histogram holds the same
      // bounds and counters, so there is no rounding to allow for.
      EXPECT_EQ(ok(fn, Obj(back), {Float(p)}), ok(fn, Obj(h), {Float(p)})) << c.name;
    }
  }
}

// The percentile of sorted values by nearest rank, and the precision a
// histogram promises for its range: a few bucket widths and four
// significant digits of the bucket index. The width is taken in long
// double, as it may pass the largest double or int.
struct Extremes {
  // Takes either histogram record, as both have lo, hi and resolution. It has to be called after
  // the last add, since widening changes all it reads. A width of 2 at a resolution of 10000
  // allows about 0.001, so ints such as 3 and 5 must then come back exactly.
  template <class R>
  static long double tolerance(const R *r) {
    const long double w = (long double)r->hi - (long double)r->lo;
    return 4.0L * w / (long double)r->resolution + w / 8192.0L;
  }
  // Whether got lies within tol of the value at the percentile's rank or of
  // a neighbour (the counts and the reference may round the rank apart).
  static bool near(const std::vector<long double> &sorted, double p, long double got, long double tol) {
    // The values must be sorted ascending. The rank counts from 1 and is held to 1..n, so p = 0
    // means the first value.
    const size_t n = sorted.size();
    const long double exact = (long double)p / 100.0L * (long double)n;
    const size_t rank = std::min(n, std::max<size_t>(1, (size_t)std::ceil((double)exact)));
    // k counts from 0, so the loop covers the ranks from rank - 1 to rank + 1, cut off at both
    // ends. With 4 values and p = 75 the rank is 3 and k runs from 1 to 3; with p = 0 it runs over
    // 0 and 1.
    for (size_t k = rank > 1 ? rank - 2 : 0; k < std::min(n, rank + 1); k++)
      if (std::fabs(got - sorted[k]) <= tol) return true;
    return false;
  }
};

TEST_F(Histograms, PercentilesAtTheEndsOfTheIntAndFloatRanges) {
  const std::vector<double> ps = {0, 25, 50, 75, 100};
  // Every order of each set: a range that widens upward, downward or both.
  const std::vector<std::vector<int64_t>> int_sets = {
      {-INT64_MAX, 0, INT64_MAX}, {INT64_MIN, 0, INT64_MAX}, {INT64_MIN, -1, 1, INT64_MAX},
      {0, INT64_MAX},           {INT64_MIN, 0},          {3, 5},
      {-4000000000000000000, 0, 4000000000000000000}};
  for (std::vector<int64_t> set : int_sets) {
    // next_permutation stops after the last order in ascending sequence, so it must start from the
    // sorted one to visit them all. The set is a copy for that reason, and the sorted values are
    // kept apart as the reference.
    std::sort(set.begin(), set.end());
    std::vector<long double> sorted(set.begin(), set.end());
    do {
      // Each order gets a new histogram without bounds, so the order of the adds alone decides how
      // the range widens.
      qv_object_t *h = make(qv_util_HistogramInt);
      std::string order;
      for (int64_t v : set) {
        ok(qv_util_HistogramInt__add, Obj(h), {Int(v)});
        order += std::to_string(v) + " ";
      }
      const long double tol = Extremes::tolerance((const qv_util_histogram_int_t *)h);
      for (double p : ps) {
        const int64_t got = (int64_t)ok(qv_util_HistogramInt__percentile, Obj(h), {Float(p)}).v;
        EXPECT_TRUE(Extremes::near(sorted, p, (long double)got, tol))
            << "ints " << order << "p" << p << " gives " << got << " (precision " << (double)tol << ")";
      }
    } while (std::next_permutation(set.begin(), set.end()));
  }
  const std::vector<std::vector<double>> float_sets = {
      {-1e308, 0, 1e308}, {-DBL_MAX, 0, DBL_MAX}, {-DBL_MAX, -1, 1, DBL_MAX}, {0, DBL_MAX}, {-DBL_MAX, 1e-300},
      {3, 5}};
  for (std::vector<double> set : float_sets) {
    std::sort(set.begin(), set.end());
    std::vector<long double> sorted(set.begin(), set.end());
    do {
      qv_object_t *h = make(qv_util_HistogramFloat);
      std::string order;
      for (double v : set) {
        ok(qv_util_HistogramFloat__add, Obj(h), {Float(v)});
        order += std::to_string(v) + " ";
      }
      const long double tol = Extremes::tolerance(hf(h));
      for (double p : ps) {
        const double got = as_f64(ok(qv_util_HistogramFloat__percentile, Obj(h), {Float(p)}).v);
        EXPECT_TRUE(Extremes::near(sorted, p, got, tol))
            << "floats " << order << "p" << p << " gives " << got << " (precision " << (double)tol << ")";
      }
    } while (std::next_permutation(set.begin(), set.end()));
  }
}

TEST_F(Histograms, PercentilesOverTheWholeIntAndFloatRanges) {
  const std::vector<double> ps = {0, 1, 10, 25, 50, 75, 90, 99, 100};
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int kind = 0; kind < 2; kind++) {
    const bool is_int = kind == 0;
    qv_object_t *h = make(is_int ? qv_util_HistogramInt : qv_util_HistogramFloat);
    std::vector<long double> values;
    for (int i = 0; i < 20000; i++) {
      if (is_int) {
        // Every 64-bit pattern from the generator is a valid int, so the values spread over the
        // whole range.
        const int64_t v = (int64_t)rng();
        values.push_back((long double)v);
        ok(qv_util_HistogramInt__add, Obj(h), {Int(v)});
      } else {
        // A distribution from -DBL_MAX to DBL_MAX is not allowed, because its width must itself be
        // a finite double. Drawing from -1 to 1 and scaling gets round that.
        const double v = unit(rng) * DBL_MAX;
        values.push_back(v);
        ok(qv_util_HistogramFloat__add, Obj(h), {Float(v)});
      }
    }
    // Extremes::near finds its candidates by rank, so the values have to be sorted first.
    std::sort(values.begin(), values.end());
    const long double tol = is_int ? Extremes::tolerance((const qv_util_histogram_int_t *)h)
                                   : Extremes::tolerance(hf(h));
    for (double p : ps) {
      V got = ok(is_int ? qv_util_HistogramInt__percentile : qv_util_HistogramFloat__percentile, Obj(h), {Float(p)});
      const long double g = is_int ? (long double)(int64_t)got.v : (long double)as_f64(got.v);
      EXPECT_TRUE(Extremes::near(values, p, g, tol))
          << (is_int ? "ints" : "floats") << " p" << p << " gives " << (double)g << " (precision " << (double)tol
          << ")";
    }
  }
}

// Counts that together pass the largest int stop there: the counters still
// add up to the total, the percentiles follow the counts, and the stored
// form loads again.
TEST_F(Histograms, CountsStopAtTheLargestInt) {
  struct Natives {
    uint32_t type;
    bool is_float;
    qv_native_fn set_bounds, add, add_with_count, size, percentile;
  } kinds[] = {{qv_util_HistogramFloat, true, qv_util_HistogramFloat__setBounds, qv_util_HistogramFloat__add,
                qv_util_HistogramFloat__addWithCount, qv_util_HistogramFloat__size, qv_util_HistogramFloat__percentile},
               {qv_util_HistogramInt, false, qv_util_HistogramInt__setBounds, qv_util_HistogramInt__add,
                qv_util_HistogramInt__addWithCount, qv_util_HistogramInt__size, qv_util_HistogramInt__percentile}};
  for (const Natives &k : kinds) {
    const auto num = [&](int64_t v) { return k.is_float ? Float((double)v) : Int(v); };
    qv_object_t *h = make(k.type);
    // A reference into the record, so the checks after the widening see the counters as they stand
    // then.
    const qv_histogram_counts_t &c = hf(h)->counts;
    ok(k.set_bounds, Obj(h), {num(0), num(100)});
    // This one call fills the total. The values 6, 7 and 200 that follow have no room left to be
    // counted, but 200 still widens the range and forces the counters to move.
    ok(k.add_with_count, Obj(h), {num(5), Int(INT64_MAX)});
    ok(k.add, Obj(h), {num(6)});
    ok(k.add_with_count, Obj(h), {num(7), Int(INT64_MAX)});
    ok(k.add, Obj(h), {num(200)});  // widens the range: the counters move
    EXPECT_EQ(c.total_count, INT64_MAX);
    int64_t sum = 0;
    for (int32_t i = 0; i < c.counts_len; i++) {
      ASSERT_GE(c.counts[i], 0);
      // The builtin returns true on overflow, so the sum is checked at each step and not just at
      // its end, where a wrapped sum could look right.
      ASSERT_FALSE(__builtin_add_overflow(sum, c.counts[i], &sum));
    }
    EXPECT_EQ(sum, INT64_MAX);
    EXPECT_EQ(ok(k.size, Obj(h)), Int(INT64_MAX));
    // Nearly all the weight was put on 5 first, so the median is 5 even after the counters moved.
    EXPECT_EQ(ok(k.percentile, Obj(h), {Float(50.0)}), num(5));
    qv_object_t *back = load(k.type, save(h));
    ASSERT_NE(back, nullptr) << (k.is_float ? "float" : "int");
    EXPECT_EQ(hf(back)->counts.total_count, INT64_MAX);
  }
}

TEST_F(Histograms, LoadRefusesTruncatedAndInconsistentRecords) {
  qv_object_t *h = make(qv_util_HistogramFloat);
  for (int i = 0; i < 100; i++) ok(qv_util_HistogramFloat__add, Obj(h), {Float(i * 0.5)});
  const std::vector<uint8_t> good = save(h);
  ASSERT_EQ(good.size(), QV_HISTOGRAM_SAVED_FIXED_BYTES + 8u * (uint64_t)hf(h)->counts.counts_len);
  // The total count is eight bytes at 72 + 56 and ends at byte 136. A cut at 135 goes through it,
  // a cut at 136 leaves the fixed fields whole but no counters, and the last cut lacks one byte of
  // the final counter.
  for (size_t cut : {(size_t)0, (size_t)50, (size_t)135, (size_t)136, good.size() - 1}) {
    qv_type_t tag = 0;
    EXPECT_EQ(load(qv_util_HistogramFloat, std::vector<uint8_t>(good.begin(), good.begin() + (long)cut), &tag),
              nullptr)
        << cut;
    EXPECT_EQ(tag, QV_DECODE_FAILED);
  }
  // Field offsets in the saved form.
  struct Case {
    size_t offset;
    int64_t value;
    const char *why;
  } cases[] = {
      {48, 5, "resolution below 10,000"},
      {32, -1, "negative size"},
      {40, 1000, "more nulls than values"},
      {72 + 24, 64, "bucket count that does not fit the resolution"},
      {72 + 52, 1 << 30, "counts length beyond the bytes"},
      {72 + 56, 99, "total count that differs from the counters"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bad = good;
    // These two fields are four bytes wide. Writing eight at 72 + 52 would run into the total
    // count at 72 + 56, and the load could then fail for a reason other than the one under test.
    if (c.offset == 72 + 24 || c.offset == 72 + 52)
      memcpy(&bad[c.offset], &c.value, 4);
    else
      memcpy(&bad[c.offset], &c.value, 8);
    EXPECT_EQ(load(qv_util_HistogramFloat, bad), nullptr) << c.why;
  }
  std::vector<uint8_t> negative = good;
  const int64_t minus_one = -1;
  // The counters start right after the fixed bytes, so this changes the first one.
  memcpy(&negative[QV_HISTOGRAM_SAVED_FIXED_BYTES], &minus_one, 8);
  EXPECT_EQ(load(qv_util_HistogramFloat, negative), nullptr) << "negative counter";
  // The untouched bytes load, which shows that the refusals above come from the changed field
  // alone.
  EXPECT_NE(load(qv_util_HistogramFloat, good), nullptr);
}

// Values all the same have no spread, whatever trace of rounding their
// sums keep (seven times 0.1, or 123456789, leave one of 1e-9 or 1.6).
TEST_F(Histograms, EqualValuesHaveNoSpread) {
  qv_object_t *f = make(qv_util_HistogramFloat);
  qv_object_t *i = make(qv_util_HistogramInt);
  // The square of 123456789 is about 1.5e16, beyond 2^53 (about 9.0e15), from where doubles no
  // longer hold every int. That is how a sum of squares picks up rounding even with int values.
  for (int k = 0; k < 7; k++) {
    ok(qv_util_HistogramFloat__add, Obj(f), {Float(0.1)});
    ok(qv_util_HistogramInt__add, Obj(i), {Int(123456789)});
  }
  EXPECT_EQ(ok(qv_util_HistogramFloat__std, Obj(f)), Float(0.0));
  EXPECT_EQ(ok(qv_util_HistogramInt__std, Obj(i)), Float(0.0));
  EXPECT_NE(json(i).find("\"std\":0.0,"), std::string::npos) << json(i);
}

TEST_F(Histograms, JsonForms) {
  qv_object_t *h = make(qv_util_HistogramFloat);
  // The whole text is compared, spacing included: without figures the first members have a space
  // after the colon, while the form with figures, checked further down, has none.
  EXPECT_EQ(json(h),
            "{\"_type\":\"util.HistogramFloat\",\"nbNull\": 0,\"size\": 0,\"sum\": null,\"sumsq\": null,\"avg\": "
            "null,\"std\": null,\"min\": null,\"max\":null,\"percentile25\":null,\"percentile50\":null,"
            "\"percentile75\":null,\"whiskerLow\":null,\"whiskerHigh\":null,\"countOutliersLow\":null,"
            "\"countOutliersHigh\":null,\"percentageOutliersLow\":null,\"percentageOutliersHigh\":null,"
            "\"samples\":null}");
  // Nulls alone: the figures stay null, the counts are the nulls'.
  ok(qv_util_HistogramFloat__add, Obj(h), {Null()});
  ok(qv_util_HistogramFloat__add, Obj(h), {Float(NAN)});
  EXPECT_EQ(json(h),
            "{\"_type\":\"util.HistogramFloat\",\"nbNull\": 2,\"size\": 2,\"sum\": null,\"sumsq\": null,\"avg\": "
            "null,\"std\": null,\"min\": null,\"max\":null,\"percentile25\":null,\"percentile50\":null,"
            "\"percentile75\":null,\"whiskerLow\":null,\"whiskerHigh\":null,\"countOutliersLow\":null,"
            "\"countOutliersHigh\":null,\"percentageOutliersLow\":null,\"percentageOutliersHigh\":null,"
            "\"samples\":null}");
  for (int i = 1; i <= 4; i++) ok(qv_util_HistogramFloat__add, Obj(h), {Float(i)});
  const std::string j = json(h);
  // rfind with position 0 matches only at the start, so this is a prefix test. The size of 6 is
  // the two nulls plus 1 to 4, whose sum is 10; whole floats keep their ".0".
  EXPECT_EQ(j.rfind("{\"_type\":\"util.HistogramFloat\",\"nbNull\":2,\"size\":6,\"sum\":10.0,", 0), 0u) << j;
  EXPECT_NE(j.find("\"min\":1.0,\"max\":4.0"), std::string::npos) << j;
}

}  // namespace
