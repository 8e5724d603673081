// The Tables that histograms and profiles fill (all, interval, sample and
// percentiles of both histogram types, GaussianProfile.toTable) and the
// "samples" member of a histogram's JSON form, row by row against a model
// kept in the test: the values added, counted per counter with the plain
// bucket and counts-index formulas, and the rows derived from those counts.
// Empty histograms, a single value, and ranges whose high buckets share
// counters are among the cases.
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/util/table_out.h"
#include "tests/util/util_fixture.h"

extern "C" {
void qv_util_HistogramFloat__setBounds(qv_machine_t *);
void qv_util_HistogramFloat__add(qv_machine_t *);
void qv_util_HistogramFloat__all(qv_machine_t *);
void qv_util_HistogramFloat__interval(qv_machine_t *);
void qv_util_HistogramFloat__sample(qv_machine_t *);
void qv_util_HistogramFloat__percentiles(qv_machine_t *);
void qv_util_HistogramFloat__percentile(qv_machine_t *);
void qv_util_HistogramInt__setBounds(qv_machine_t *);
void qv_util_HistogramInt__add(qv_machine_t *);
void qv_util_HistogramInt__all(qv_machine_t *);
void qv_util_HistogramInt__interval(qv_machine_t *);
void qv_util_HistogramInt__sample(qv_machine_t *);
void qv_util_HistogramInt__percentiles(qv_machine_t *);
void qv_util_HistogramInt__percentile(qv_machine_t *);
void qv_util_HistogramFloat__getCount(qv_machine_t *);
void qv_util_HistogramInt__getCount(qv_machine_t *);
void qv_util_Quantizer__configure(qv_machine_t *);
void qv_util_GaussianProfile__new(qv_machine_t *);
void qv_util_GaussianProfile__add(qv_machine_t *);
void qv_util_GaussianProfile__toTable(qv_machine_t *);
}

namespace {

using namespace util_test;

using Row = std::vector<V>;

// A histogram as the test sees it: the values added (all inside [lo, hi],
// so the range never moves), counted per counter of the counts record
// (first bucket index of the counter -> count).
struct Model {
  bool is_int = false;
  double lo = 0, hi = 0;           // float range, or the int range as doubles when exact
  int64_t ilo = 0, ihi = 0;        // int range
  int64_t resolution = 10000;
  double smin = NAN, smax = NAN;   // seen range (float)
  int64_t ismin = 0, ismax = 0;    // seen range (int)
  std::map<int64_t, int64_t> counters;
  int64_t total = 0;

  // The bucket of a value by the plain formula. Without width, the bound's
  // value is in bucket 0, a lower one below every bucket and a higher one
  // above them all.
  int64_t bucket_f(double v) const {
    const double w = hi - lo;
    if (!(w > 0)) return v == lo ? 0 : v < lo ? -1 : resolution + 1;
    const double q = (v - lo) / w * (double)resolution;
    return std::isnan(q) ? 0 : (int64_t)std::trunc(q);
  }
  int64_t bucket_i(int64_t v) const {
    const double w = (double)((__int128)ihi - ilo);
    if (w == 0) return v == ilo ? 0 : v < ilo ? -1 : resolution + 1;
    return (int64_t)std::trunc((double)((__int128)v - ilo) / w * (double)resolution);
  }
  // The counter a bucket index falls into: buckets of 32,768 sub-buckets
  // (four figures), each doubling the unit; the counter's first index and
  // how many indexes share it.
  static int64_t counter_of(int64_t b, int64_t *width = nullptr) {
    int shift = 0;
    while ((b >> shift) >= 32768) shift++;
    if (width != nullptr) *width = (int64_t)1 << shift;
    return (b >> shift) << shift;
  }
  void add_f(double v) {
    smin = total == 0 ? v : std::min(smin, v);
    smax = total == 0 ? v : std::max(smax, v);
    counters[counter_of(bucket_f(v))]++;
    total++;
  }
  void add_i(int64_t v) {
    ismin = total == 0 ? v : std::min(ismin, v);
    ismax = total == 0 ? v : std::max(ismax, v);
    counters[counter_of(bucket_i(v))]++;
    total++;
  }
  // The value of a bucket index, held to the seen range, as a cell.
  V value_of(int64_t i) const {
    if (is_int) {
      int64_t x = ihi == ilo ? ismin
                             : (int64_t)std::trunc((double)((__int128)ihi - ilo) * (double)i / (double)resolution +
                                                   (double)ilo);
      x = x < ismin ? ismin : x < ismax ? x : ismax;
      return Int(x);
    }
    double x = (hi - lo) * (double)i / (double)resolution + lo;
    x = x < smin ? smin : x < smax ? x : smax;
    return Float(x);
  }
  V bound(double f, int64_t i) const { return is_int ? Int(i) : Float(f); }
  static double pct(int64_t count, int64_t total) { return total == 0 ? 0.0 : (double)count * 100.0 / (double)total; }

  std::vector<Row> all() const {
    std::vector<Row> rows;
    for (auto it = counters.begin(); it != counters.end(); ++it) {
      auto next = std::next(it);
      const V from = value_of(it->first), to = next == counters.end() ? from : value_of(next->first);
      rows.push_back({from, to, Int(it->second), Float(pct(it->second, total))});
    }
    return rows;
  }
  // Counters whose first index lies in [bucket(a), bucket(b)).
  int64_t interval_count(int64_t ia, int64_t ib) const {
    int64_t c = 0;
    for (auto [k, n] : counters)
      if (k >= ia && k < ib) c += n;
    return c;
  }
  // The last index of the counter that brings the running count to p % of
  // the total (at least the first value), as a value.
  V percentile(double p) const {
    const int64_t target = std::max<int64_t>(1, (int64_t)((std::min(p, 100.0) / 100.0) * (double)total + 0.5));
    int64_t running = 0;
    for (auto [k, n] : counters) {
      running += n;
      if (running >= target) {
        int64_t width;
        counter_of(k, &width);
        return value_of(k + width - 1);
      }
    }
    return value_of(0);
  }
  std::vector<Row> percentiles(int64_t n) const {
    std::vector<Row> rows;
    if (total == 0 || n <= 0) return rows;
    for (int64_t i = 0; i < n; i++) {
      const double a = (double)(i + 1) * 100.0 / (double)n;
      rows.push_back({percentile(0.0), percentile(a), Int((int64_t)((double)total * a / 100.0)), Float(a)});
    }
    return rows;
  }
  // Rows of `buckets` equal steps from `from`; each counter goes to the row
  // whose bucket interval holds its first index ([ia, ib); [ia, ib] for row
  // buckets - 1 and for the row that reaches `to`); a counter below the
  // first row's start is skipped, and rows continue while the step's upper
  // bound stays below `to`.
  std::vector<Row> sample_f(double from, double to, int64_t buckets) const {
    std::vector<Row> rows;
    if (total == 0) return rows;
    const double width = (to - from) / (double)buckets;
    double lower = from, upper = from + width;
    int64_t ia = bucket_f(from);
    auto it = counters.lower_bound(ia);
    for (int64_t row = 0;; row++) {
      const int64_t ib = bucket_f(upper);
      int64_t c = 0;
      for (; it != counters.end() && (row == buckets - 1 || !(to > upper) ? it->first <= ib : it->first < ib); ++it)
        if (it->first >= ia) c += it->second;
      rows.push_back({Float(lower), Float(upper), Int(c), Float(pct(c, total))});
      if (!(to > upper) || !(upper + width > upper)) break;
      lower = upper;
      upper = upper + width;
      ia = ib;
    }
    return rows;
  }
  std::vector<Row> sample_i(int64_t from, int64_t to, int64_t buckets) const {
    std::vector<Row> rows;
    if (total == 0) return rows;
    int64_t width = (int64_t)(((__int128)to - from) / buckets);
    if (width == 0) width = 1;
    int64_t lower = from, upper = from + width;
    int64_t ia = bucket_i(from);
    auto it = counters.lower_bound(ia);
    for (int64_t row = 0;; row++) {
      const int64_t ib = bucket_i(upper);
      int64_t c = 0;
      for (; it != counters.end() && (row == buckets - 1 || !(to > upper) ? it->first <= ib : it->first < ib); ++it)
        if (it->first >= ia) c += it->second;
      rows.push_back({Int(lower), Int(upper), Int(c), Float(pct(c, total))});
      if (!(to > upper)) break;
      lower = upper;
      upper = upper + width;
      ia = ib;
    }
    return rows;
  }
};

class HistogramTables : public UtilTest {
 protected:
  // A call of up to three arguments; the result keeps its reference.
  V call3(qv_native_fn fn, V self, std::initializer_list<V> args) {
    if (args.size() < 3) return x->callv(fn, self, args);
    const V *a = args.begin();
    uint32_t tag = 0;
    const qv_slot_t r =
        x->call(fn, self.v, self.tag, {{a[0].v, a[0].tag}, {a[1].v, a[1].tag}, {a[2].v, a[2].tag}}, &tag);
    return V{r.u, tag};
  }
  // A Table result, released at the end of the test.
  qv_object_t *table(qv_native_fn fn, V self, std::initializer_list<V> args = {}) {
    V r = call3(fn, self, args);
    EXPECT_EQ(x->code, 0u) << x->message;
    EXPECT_EQ(r.tag, (uint32_t)QV_OBJECT);
    if (r.tag != QV_OBJECT || r.v == 0) return nullptr;
    owned.push_back((qv_object_t *)r.v);
    return (qv_object_t *)r.v;
  }
  static std::vector<Row> rows_of(qv_object_t *o, uint32_t cols) {
    std::vector<Row> rows;
    if (o == nullptr) return rows;
    qv_core_table_t *t = (qv_core_table_t *)o;
    EXPECT_EQ(o->type, qv_core_Table);
    EXPECT_EQ(t->cols, cols);
    if (t->cols != cols) return rows;
    for (uint32_t r = 0; r < t->rows; r++) {
      Row row;
      for (uint32_t c = 0; c < cols; c++) {
        const qv_core_array_cell_t *cell = qv_core_table__cell(t, r, c);
        row.push_back(V{cell->payload, cell->tag});
      }
      rows.push_back(row);
    }
    return rows;
  }
  // Rows equal cell by cell (tag and bits), reported by row and column.
  static void expect_rows(const std::vector<Row> &got, const std::vector<Row> &expected, const std::string &what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t r = 0; r < got.size(); r++)
      for (size_t c = 0; c < got[r].size(); c++)
        EXPECT_EQ(got[r][c], expected[r][c]) << what << " row " << r << " column " << c;
  }
};

struct Natives {
  qv_native_fn add, all, interval, sample, percentiles, percentile;
};
const Natives kFloat = {qv_util_HistogramFloat__add,    qv_util_HistogramFloat__all,
                        qv_util_HistogramFloat__interval, qv_util_HistogramFloat__sample,
                        qv_util_HistogramFloat__percentiles, qv_util_HistogramFloat__percentile};
const Natives kInt = {qv_util_HistogramInt__add,    qv_util_HistogramInt__all,
                      qv_util_HistogramInt__interval, qv_util_HistogramInt__sample,
                      qv_util_HistogramInt__percentiles, qv_util_HistogramInt__percentile};

TEST_F(HistogramTables, FloatRowsFollowTheCounts) {
  struct Case {
    const char *name;
    double lo, hi;       // bounds set first; NaN for none
    int64_t resolution;  // what the bounds give
    int kind;            // 0 log-normal, 1 uniform, 2 one value
    int n;
  } cases[] = {
      {"lognormal in [0, 1000]", 0, 1000, 10000, 0, 5000},
      {"uniform in [-50, 1e6], shared counters", -50, 1e6, 1000050, 1, 20000},
      {"one value", NAN, NAN, 10000, 2, 1},
      {"one value three times", NAN, NAN, 10000, 2, 3},
  };
  for (const Case &c : cases) {
    qv_object_t *h = make(qv_util_HistogramFloat);
    Model m;
    if (!std::isnan(c.lo)) {
      ok(qv_util_HistogramFloat__setBounds, Obj(h), {Float(c.lo), Float(c.hi)});
      m.lo = c.lo, m.hi = c.hi;
    } else {
      m.lo = m.hi = 42.5;
    }
    m.resolution = c.resolution;
    std::mt19937_64 rng(11);
    std::lognormal_distribution<double> logn(3.0, 1.2);
    std::uniform_real_distribution<double> uni(c.lo, c.hi);
    for (int i = 0; i < c.n; i++) {
      double v = c.kind == 0 ? std::min(logn(rng), 1000.0) : c.kind == 1 ? uni(rng) : 42.5;
      if (c.kind == 0 && i % 10 == 0) v = 17.25;  // repeats
      m.add_f(v);
      ok(qv_util_HistogramFloat__add, Obj(h), {Float(v)});
    }
    ASSERT_EQ(((const qv_util_histogram_float_t *)h)->resolution, c.resolution) << c.name;
    ASSERT_EQ(((const qv_util_histogram_float_t *)h)->lo, m.lo) << c.name;
    const std::string name = c.name;

    expect_rows(rows_of(table(kFloat.all, Obj(h)), 4), m.all(), name + ": all");
    int64_t sum = 0;
    for (const Row &r : m.all()) sum += (int64_t)r[2].v;
    EXPECT_EQ(sum, c.n) << name;

    const double a = m.smin + (m.smax - m.smin) / 3, b = m.smax - (m.smax - m.smin) / 5;
    for (auto [from, to] : {std::pair{a, b}, std::pair{m.smin, m.smax}, std::pair{a, a}, std::pair{-1e9, 1e12}}) {
      const int64_t count = m.interval_count(m.bucket_f(from), m.bucket_f(to));
      expect_rows(rows_of(table(kFloat.interval, Obj(h), {Float(from), Float(to)}), 4),
                  {{Float(from), Float(to), Int(count), Float(Model::pct(count, m.total))}},
                  name + ": interval " + std::to_string(from) + " " + std::to_string(to));
    }

    for (int64_t n : {1, 4, 20, 7}) {
      const std::vector<Row> expected = m.sample_f(m.smin, m.smax, n);
      expect_rows(rows_of(table(kFloat.sample, Obj(h), {Float(m.smin), Float(m.smax), Int(n)}), 4), expected,
                  name + ": sample " + std::to_string(n));
      // Over the seen range every value falls in one row.
      int64_t in_rows = 0;
      for (const Row &r : expected) in_rows += (int64_t)r[2].v;
      EXPECT_EQ(in_rows, c.n) << name << " sample " << n;
    }
    expect_rows(rows_of(table(kFloat.sample, Obj(h), {Float(a), Float(b), Int(9)}), 4), m.sample_f(a, b, 9),
                name + ": sample inside");

    for (int64_t n : {0, 1, 4, 10}) {
      const std::vector<Row> expected = m.percentiles(n);
      expect_rows(rows_of(table(kFloat.percentiles, Obj(h), {Int(n)}), 4), expected,
                  name + ": percentiles " + std::to_string(n));
      for (const Row &r : expected)
        EXPECT_EQ(ok(kFloat.percentile, Obj(h), {V{r[3].v, QV_FLOAT}}), r[1]) << name << " percentile row";
    }
  }
}

TEST_F(HistogramTables, IntRowsFollowTheCounts) {
  struct Case {
    const char *name;
    bool bounds;
    int64_t lo, hi, resolution;
    int n;
  } cases[] = {
      {"ints in [-500, 2500]", true, -500, 2500, 10000, 4000},
      {"ints in [0, 3e6], shared counters", true, 0, 3000000, 3000000, 6000},
      {"one value", false, -7, -7, 10000, 1},
  };
  for (const Case &c : cases) {
    qv_object_t *h = make(qv_util_HistogramInt);
    Model m;
    m.is_int = true;
    if (c.bounds) ok(qv_util_HistogramInt__setBounds, Obj(h), {Int(c.lo), Int(c.hi)});
    m.ilo = c.lo, m.ihi = c.hi, m.resolution = c.resolution;
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int64_t> ints(c.lo, c.hi);
    for (int i = 0; i < c.n; i++) {
      const int64_t v = ints(rng);
      m.add_i(v);
      ok(qv_util_HistogramInt__add, Obj(h), {Int(v)});
    }
    ASSERT_EQ(((const qv_util_histogram_int_t *)h)->resolution, c.resolution) << c.name;
    const std::string name = c.name;
    expect_rows(rows_of(table(kInt.all, Obj(h)), 4), m.all(), name + ": all");
    const int64_t a = m.ismin + (m.ismax - m.ismin) / 3, b = m.ismax - (m.ismax - m.ismin) / 5;
    for (auto [from, to] : {std::pair{a, b}, std::pair{m.ismin, m.ismax}, std::pair{a, a}}) {
      const int64_t count = m.interval_count(m.bucket_i(from), m.bucket_i(to));
      expect_rows(rows_of(table(kInt.interval, Obj(h), {Int(from), Int(to)}), 4),
                  {{Int(from), Int(to), Int(count), Float(Model::pct(count, m.total))}}, name + ": interval");
    }
    for (int64_t n : {1, 3, 20}) {
      const std::vector<Row> expected = m.sample_i(m.ismin, m.ismax, n);
      expect_rows(rows_of(table(kInt.sample, Obj(h), {Int(m.ismin), Int(m.ismax), Int(n)}), 4), expected,
                  name + ": sample " + std::to_string(n));
      int64_t in_rows = 0;
      for (const Row &r : expected) in_rows += (int64_t)r[2].v;
      EXPECT_EQ(in_rows, c.n) << name << " sample " << n;
    }
    for (int64_t n : {0, 4, 9}) {
      const std::vector<Row> expected = m.percentiles(n);
      expect_rows(rows_of(table(kInt.percentiles, Obj(h), {Int(n)}), 4), expected,
                  name + ": percentiles " + std::to_string(n));
      for (const Row &r : expected)
        EXPECT_EQ(ok(kInt.percentile, Obj(h), {V{r[3].v, QV_FLOAT}}), r[1]) << name << " percentile row";
    }
  }
}

// A histogram that has counted one value only (its range has no width yet)
// counts it at that value alone: other values have no count, and an
// interval or a sample row holds it exactly when it covers the value.
TEST_F(HistogramTables, OneDistinctValueIsCountedAtThatValueOnly) {
  for (bool is_int : {false, true}) {
    const Natives &n = is_int ? kInt : kFloat;
    const qv_native_fn get_count = is_int ? qv_util_HistogramInt__getCount : qv_util_HistogramFloat__getCount;
    qv_object_t *h = make(is_int ? qv_util_HistogramInt : qv_util_HistogramFloat);
    auto num = [&](double d) { return is_int ? Int((int64_t)d) : Float(d); };
    const std::string kind = is_int ? "int" : "float";
    ok(n.add, Obj(h), {num(5)});
    ok(n.add, Obj(h), {num(5)});
    const std::pair<double, int64_t> counts[] = {{5, 2}, {1000, 0}, {-7, 0}, {6, 0}, {4, 0}};
    for (auto [v, want] : counts) EXPECT_EQ(ok(get_count, Obj(h), {num(v)}), Int(want)) << kind << " getCount " << v;
    struct Interval {
      double from, to;
      int64_t count;
    } intervals[] = {{0, 100, 2}, {-1e9, 1e12, 2}, {5, 6, 2}, {6, 100, 0}, {0, 5, 0}, {-10, 4, 0}, {5, 5, 0}};
    for (const Interval &i : intervals)
      expect_rows(rows_of(table(n.interval, Obj(h), {num(i.from), num(i.to)}), 4),
                  {{num(i.from), num(i.to), Int(i.count), Float(i.count == 0 ? 0.0 : 100.0)}},
                  kind + " interval " + std::to_string(i.from) + " " + std::to_string(i.to));
    struct Sample {
      double from, to;
      std::vector<int64_t> counts;
    } samples[] = {{0, 10, {0, 2}}, {6, 10, {0, 0}}, {5, 9, {2, 0}}, {0, 4, {0, 0}}};
    for (const Sample &sm : samples) {
      const std::vector<Row> rows = rows_of(table(n.sample, Obj(h), {num(sm.from), num(sm.to), Int(2)}), 4);
      ASSERT_EQ(rows.size(), sm.counts.size()) << kind;
      for (size_t r = 0; r < rows.size(); r++)
        EXPECT_EQ(rows[r][2], Int(sm.counts[r])) << kind << " sample " << sm.from << " " << sm.to << " row " << r;
    }
  }
}

// Many percentile rows over the largest counts record (resolution 10^9,
// 278,528 counters) are one walk, not one walk a row: 100,000 rows come in
// well under the seconds that 100,000 walks take, and each row holds what
// percentile gives for its percentage.
TEST_F(HistogramTables, ManyPercentileRowsTakeOneWalk) {
  qv_object_t *h = make(qv_util_HistogramInt);
  ok(qv_util_HistogramInt__setBounds, Obj(h), {Int(0), Int(1000000000)});
  std::mt19937_64 rng(8);
  for (int i = 0; i < 3000; i++) ok(kInt.add, Obj(h), {Int((int64_t)(rng() % 1000000000))});
  const int64_t n = 100000;
  const auto begin = std::chrono::steady_clock::now();
  const std::vector<Row> rows = rows_of(table(kInt.percentiles, Obj(h), {Int(n)}), 4);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(rows.size(), (size_t)n);
  EXPECT_LT(seconds, 3.0);
  for (size_t r = 0; r < rows.size(); r += 4999)
    EXPECT_EQ(ok(kInt.percentile, Obj(h), {V{rows[r][3].v, QV_FLOAT}}), rows[r][1]) << "row " << r;
  EXPECT_EQ(ok(kInt.percentile, Obj(h), {Float(100.0)}), rows.back()[1]);
}

TEST_F(HistogramTables, EmptyHistogramsGiveEmptyTablesAndOneIntervalRow) {
  for (bool is_int : {false, true}) {
    const Natives &n = is_int ? kInt : kFloat;
    qv_object_t *h = make(is_int ? qv_util_HistogramInt : qv_util_HistogramFloat);
    auto num = [&](double d) { return is_int ? Int((int64_t)d) : Float(d); };
    EXPECT_TRUE(rows_of(table(n.all, Obj(h)), 4).empty());
    expect_rows(rows_of(table(n.interval, Obj(h), {num(1), num(5)}), 4), {{num(1), num(5), Int(0), Float(0.0)}},
                "empty interval");
    EXPECT_TRUE(rows_of(table(n.sample, Obj(h), {num(0), num(10), Int(5)}), 4).empty());
    EXPECT_TRUE(rows_of(table(n.percentiles, Obj(h), {Int(4)}), 4).empty());
    // Bounds set, still nothing counted.
    ok(is_int ? qv_util_HistogramInt__setBounds : qv_util_HistogramFloat__setBounds, Obj(h), {num(0), num(100)});
    EXPECT_TRUE(rows_of(table(n.all, Obj(h)), 4).empty());
    EXPECT_TRUE(rows_of(table(n.sample, Obj(h), {num(0), num(100), Int(3)}), 4).empty());
    // Errors: from above to, and no bucket.
    call(n.interval, Obj(h), {num(5), num(1)});
    EXPECT_EQ(x->message, "min is higher than max");
    x->drop(call3(n.sample, Obj(h), {num(5), num(1), Int(3)}));
    EXPECT_EQ(x->message, "min is higher than max");
    x->drop(call3(n.sample, Obj(h), {num(1), num(5), Int(0)}));
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  }
}

TEST_F(HistogramTables, JsonSamplesAreTheSampleRowsOverTheSeenRange) {
  qv_object_t *h = make(qv_util_HistogramFloat);
  Model m;
  ok(qv_util_HistogramFloat__setBounds, Obj(h), {Float(-10), Float(90)});
  m.lo = -10, m.hi = 90;
  std::mt19937_64 rng(21);
  std::normal_distribution<double> nor(30, 12);
  for (int i = 0; i < 3000; i++) {
    const double v = std::clamp(nor(rng), -10.0, 90.0);
    m.add_f(v);
    ok(qv_util_HistogramFloat__add, Obj(h), {Float(v)});
  }
  // The reference Table: the model's 20 rows, rendered by the Table itself.
  const std::vector<Row> rows = m.sample_f(m.smin, m.smax, 20);
  ASSERT_GE(rows.size(), 20u);
  qv_object_t *expected = qv_util__new_table(x->m, 4, "reference");
  ASSERT_NE(expected, nullptr);
  owned.push_back(expected);
  for (size_t r = 0; r < rows.size(); r++) {
    qv_util__table_float(x->m, expected, (int64_t)r, 0, as_f64(rows[r][0].v));
    qv_util__table_float(x->m, expected, (int64_t)r, 1, as_f64(rows[r][1].v));
    qv_util__table_int(x->m, expected, (int64_t)r, 2, (int64_t)rows[r][2].v);
    qv_util__table_float(x->m, expected, (int64_t)r, 3, as_f64(rows[r][3].v));
  }
  const std::string j = json(h), samples = "\"samples\":" + json(expected) + "}";
  ASSERT_GE(j.size(), samples.size());
  EXPECT_EQ(j.substr(j.size() - samples.size()), samples) << j;
  // The percentiles in the same form agree with the model's.
  for (auto [name, p] : {std::pair{"percentile25", 25.0}, std::pair{"percentile50", 50.0},
                         std::pair{"percentile75", 75.0}}) {
    qv_buffer_t b{};
    qv_buffer__add_as_json(&b, m.percentile(p).v, QV_FLOAT, &w.p);
    const std::string member = std::string("\"") + name + "\":" + std::string((const char *)b.data, b.size) + ",";
    qv_free_tls(b.data, b.capacity);
    EXPECT_NE(j.find(member), std::string::npos) << member << " in " << j;
  }
  // A single value: 20 rows of width 0 that all end at it; the last holds it.
  qv_object_t *one = make(qv_util_HistogramFloat);
  ok(qv_util_HistogramFloat__add, Obj(one), {Float(3.5)});
  const std::string k = json(one);
  EXPECT_NE(k.find("\"min\":3.5,\"max\":3.5"), std::string::npos) << k;
  qv_object_t *row = qv_util__new_table(x->m, 4, "reference");
  ASSERT_NE(row, nullptr);
  owned.push_back(row);
  qv_util__table_float(x->m, row, 0, 0, 3.5);
  qv_util__table_float(x->m, row, 0, 1, 3.5);
  qv_util__table_int(x->m, row, 0, 2, 1);
  qv_util__table_float(x->m, row, 0, 3, 100.0);
  EXPECT_NE(k.find("\"samples\":" + json(row) + "}"), std::string::npos) << k;
}

TEST_F(HistogramTables, TheRowThatReachesTheEndHoldsItsValues) {
  // Int steps of 1 over a range narrower than the buckets asked for: two
  // rows, the second ends at 2 and takes it.
  qv_object_t *h = make(qv_util_HistogramInt);
  for (int64_t v : {0, 1, 2}) ok(qv_util_HistogramInt__add, Obj(h), {Int(v)});
  expect_rows(rows_of(table(kInt.sample, Obj(h), {Int(0), Int(2), Int(5)}), 4),
              {{Int(0), Int(1), Int(1), Float(100.0 / 3.0)}, {Int(1), Int(2), Int(2), Float(200.0 / 3.0)}},
              "int steps of 1");
  // A float range without width: one row that holds every value.
  qv_object_t *f = make(qv_util_HistogramFloat);
  for (int i = 0; i < 4; i++) ok(qv_util_HistogramFloat__add, Obj(f), {Float(-0.75)});
  expect_rows(rows_of(table(kFloat.sample, Obj(f), {Float(-0.75), Float(-0.75), Int(20)}), 4),
              {{Float(-0.75), Float(-0.75), Int(4), Float(100.0)}}, "no width");
}

TEST_F(HistogramTables, GaussianProfileTableHasOneRowPerSlot) {
  V p = x->callv(qv_util_GaussianProfile__new, Null(), {Int(4)});
  ASSERT_EQ(p.tag, (uint32_t)QV_OBJECT);
  owned.push_back((qv_object_t *)p.v);
  // Slot 0 random values, slot 1 one value, slot 2 nothing, slot 3 a NaN
  // and two values (the NaN counts in the size only).
  std::vector<std::vector<double>> values(4);
  std::mt19937_64 rng(8);
  std::normal_distribution<double> nor(-3, 2);
  for (int i = 0; i < 500; i++) values[0].push_back(nor(rng));
  values[1] = {6.25};
  values[3] = {NAN, 1.5, -2.5};
  for (int s = 0; s < 4; s++)
    for (double v : values[s]) ok(qv_util_GaussianProfile__add, p, {Int(s), Float(v)});
  std::vector<Row> expected;
  for (int s = 0; s < 4; s++) {
    double sum = 0, sumsq = 0, mn = 0, mx = 0;
    bool first = true;
    for (double v : values[s]) {
      if (std::isnan(v)) continue;
      mn = first ? v : std::min(mn, v);
      mx = first ? v : std::max(mx, v);
      first = false;
      sum += v;
      sumsq += v * v;
    }
    const double c = (double)values[s].size();
    const double avg = c == 0 ? 0.0 : sum / c;
    const double sd = c > 1 && sumsq > sum * sum / c ? std::sqrt((sumsq - sum * sum / c) / (c - 1)) : 0.0;
    expected.push_back({Int((int64_t)values[s].size()), Float(mn), Float(mx), Float(avg), Float(sd), Float(sum)});
  }
  expect_rows(rows_of(table(qv_util_GaussianProfile__toTable, p, {Null()}), 6), expected, "profile");
  // A Quantizer of as many slots names them; one of another count is refused.
  qv_object_t *q = make(qv_util_Quantizer);
  auto bounds = [&](std::initializer_list<int64_t> l) {
    qv_object_t *a = qv_core_array__create_with_capacity(0);
    for (int64_t i : l) qv_core_array__add_slot(a, (uint64_t)i, QV_INT, x->m);
    owned.push_back(a);
    return a;
  };
  qv_object_t *dims = qv_core_array__create_with_capacity(0);
  owned.push_back(dims);
  qv_core_array__add_slot(dims, (uint64_t)bounds({1, 2, 3, 4}), QV_OBJECT, x->m);
  ok(qv_util_Quantizer__configure, Obj(q), {Obj(dims)});
  expect_rows(rows_of(table(qv_util_GaussianProfile__toTable, p, {Obj(q)}), 6), expected, "profile by quantizer");
  ok(qv_util_Quantizer__configure, Obj(q), {Obj(dims)});
  qv_core_array__add_slot(dims, (uint64_t)bounds({10, 20}), QV_OBJECT, x->m);
  ok(qv_util_Quantizer__configure, Obj(q), {Obj(dims)});
  call(qv_util_GaussianProfile__toTable, p, {Obj(q)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  EXPECT_EQ(x->message, "GaussianProfile::toTable: the Quantizer has 8 slots, the profile 4");
  // A profile without slots gives a table without rows.
  V none = x->callv(qv_util_GaussianProfile__new, Null(), {Int(0)});
  ASSERT_EQ(none.tag, (uint32_t)QV_OBJECT);
  owned.push_back((qv_object_t *)none.v);
  EXPECT_TRUE(rows_of(table(qv_util_GaussianProfile__toTable, none, {Null()}), 6).empty());
}

}  // namespace
