// Sampling collections into Tables: each kind in each of its modes against
// a reference computed in the test from the same points (a std::map walked
// by a plain loop), over trees of several levels, empty collections, ranges
// without a point, more rows than points and bounds at the ends of time;
// the edge cases of the layout and the refused arguments.
#include <cmath>
#include <map>
#include <set>
#include <random>
#include <vector>

#include "qv/table.h"
#include "tests/collections/coll_fixture.h"

extern "C" {
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeList__new(qv_machine_t *m);
void qv_core_nodeList__add(qv_machine_t *m);
void qv_core_nodeList__remove(qv_machine_t *m);
void qv_core_nodeGeo__new(qv_machine_t *m);
void qv_core_nodeGeo__set(qv_machine_t *m);
void qv_core_nodeIndex__new(qv_machine_t *m);
void qv_core_nodeIndex__set(qv_machine_t *m);
void qv_core_nodeTime__sample(qv_machine_t *m);
}

namespace coll_test {
namespace {

const char kProgram[] = R"(
fn sampleTime(s: nodeTime<int>, from: time?, to: time?, rows: int, mode: SamplingMode, d: duration?): Table {
  return nodeTime::sample([s], from, to, rows, mode, d, null);
}
fn sampleTwo(a: nodeTime<int>, b: nodeTime<int>, from: time?, to: time?, rows: int, mode: SamplingMode): Table {
  return nodeTime::sample([a, b], from, to, rows, mode, null, null);
}
fn sampleList(s: nodeList<int>, from: int?, to: int?, rows: int, mode: SamplingMode, d: int?): Table {
  return nodeList::sample([s], from, to, rows, mode, d);
}
fn sampleGeo(s: nodeGeo<int>, from: geo?, to: geo?, rows: int, mode: SamplingMode): Table {
  return nodeGeo::sample([s], from, to, rows, mode);
}
fn sampleIndex(s: nodeIndex<int, int>, from: any?, rows: int, mode: SamplingMode): Table {
  return nodeIndex::sample([s], from, rows, mode);
}
// Keys that share one hash (a whole part of 1) make one entry of the index.
fn sampleBuckets(rows: int, mode: SamplingMode): Table {
  var a = nodeIndex<float, int>::new();
  a.set(1.25, 1); a.set(1.5, 2); a.set(1.75, 3); a.set(1.875, 4);
  a.set(7.0, 70); a.set(9.5, 90);
  return nodeIndex::sample([a], null, rows, mode);
}
fn badRefs(): Table {
  var a: Array<any> = [nodeTime<int>::new(), null];
  return nodeTime::sample(a, null, null, 5, SamplingMode::dense, null, null);
}
fn indexFixed(): Table {
  return nodeIndex::sample([nodeIndex<int, int>::new()], null, 5, SamplingMode::fixed);
}
fn zeroRows(): Table {
  return nodeTime::sample([nodeTime<int>::new(), nodeTime<int>::new()], null, null, 0, SamplingMode::dense, null, null);
}
fn noRefs(): Table {
  return nodeTime::sample([], null, null, 4, SamplingMode::fixed, null, null);
}
fn zoned(s: nodeTime<int>): Table {
  return nodeTime::sample([s], null, null, 3, SamplingMode::dense, null, TimeZone::Asia_Tokyo);
}
)";

enum Mode : uint32_t { kFixed = 0, kFixedReg = 1, kAdaptative = 2, kDense = 3 };

// The points of a collection by tree key (times and list indexes biased).
using Points = std::map<uint64_t, int64_t>;

struct Cell {
  uint64_t v;
  uint32_t tag;
  bool operator==(const Cell &o) const { return v == o.v && tag == o.tag; }
};
std::ostream &operator<<(std::ostream &os, const Cell &c) { return os << (int64_t)c.v << "/" << c.tag; }

constexpr uint64_t kBias = 0x8000000000000000ull;

// ---- references ----

struct FixedRow {
  uint64_t key;
  Cell value;
};

// Every row of a fixed sampling, one per step from `from` to `to`, without
// the row limit: the value held by the stored value at or before the row's
// key, in either walk direction (interpolated with `reg`), null past the
// distance limit.
std::vector<FixedRow> ref_fixed(const Points &p, uint64_t from, uint64_t to, uint64_t max_rows, bool reg,
                                uint64_t max_deph) {
  const bool desc = to < from;
  const uint64_t dist = desc ? from - to : to - from;
  double d = std::ceil((double)dist / (double)max_rows);
  uint64_t step = d < 1 ? 1 : d >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)d;
  std::vector<FixedRow> rows;
  for (uint64_t t = from;;) {
    const std::pair<const uint64_t, int64_t> *left = nullptr, *right = nullptr;
    auto ge = p.lower_bound(t);
    if (ge != p.end() && ge->first == t) {
      left = right = &*ge;
    } else {
      const std::pair<const uint64_t, int64_t> *below = ge == p.begin() ? nullptr : &*std::prev(ge);
      const std::pair<const uint64_t, int64_t> *above = ge == p.end() ? nullptr : &*ge;
      left = desc ? above : below;
      right = desc ? below : above;
    }
    Cell c{0, QV_NULL};
    if (reg && left && right && left->first != right->first) {
      const uint64_t done = desc ? left->first - t : t - left->first;
      const uint64_t span = desc ? left->first - right->first : right->first - left->first;
      double h = (double)done / (double)span;
      c = Cell{(uint64_t)(int64_t)std::fma(1.0 - h, (double)left->second, h * (double)right->second), QV_INT};
    } else {
      // The value held at t: the stored value at or before t in key order.
      const std::pair<const uint64_t, int64_t> *held = desc ? right : left, *later = desc ? left : right;
      if (held && (later || (held->first > t ? held->first - t : t - held->first) < max_deph))
        c = Cell{(uint64_t)held->second, QV_INT};
    }
    rows.push_back(FixedRow{t, c});
    if ((desc ? t - to : to - t) < step) break;
    t = desc ? t - step : t + step;
  }
  return rows;
}

// The keys in the range in walk order.
std::vector<uint64_t> in_range(const Points &p, uint64_t from, uint64_t to) {
  std::vector<uint64_t> keys;
  const uint64_t lo = std::min(from, to), hi = std::max(from, to);
  for (auto it = p.lower_bound(lo); it != p.end() && it->first <= hi; ++it) keys.push_back(it->first);
  if (to < from) std::reverse(keys.begin(), keys.end());
  return keys;
}

std::vector<uint64_t> ref_dense(const Points &p, uint64_t from, uint64_t to, uint64_t max_rows) {
  std::vector<uint64_t> keys = in_range(p, from, to);
  if (keys.size() > max_rows) keys.resize(max_rows);
  return keys;
}

// The skipping walk over the keys in range: every (count / rows + 1)-th
// value, the gap shortened while the share of yielded values stays below
// rows / count.
std::vector<uint64_t> ref_adaptative(const Points &p, uint64_t from, uint64_t to, uint64_t rows) {
  std::vector<uint64_t> keys = in_range(p, from, to);
  const uint64_t count = keys.size();
  std::vector<uint64_t> out;
  if (count == 0) return out;
  uint64_t step = 1, gap = 0, limit = count;
  double rate = 0;
  if (rows < count) {
    gap = count / rows;
    step = gap + 1;
    rate = (double)rows / (double)count;
    limit = rows;
  }
  uint64_t skipped = 0, produced = 0, pos = 0, remaining;
  auto yield = [&](uint64_t at) {
    out.push_back(keys[at]);
    produced++;
    double ratio = (double)produced / ((double)produced + (double)gap + (double)skipped + 1.0);
    if (rate == 0) {
      remaining = step + 1;
    } else if (rate > ratio) {
      remaining = step;
      gap = step - 2;
      skipped += step - 2;
    } else {
      remaining = step + 1;
      gap = step - 1;
      skipped += step - 1;
    }
  };
  if (keys[0] == from) {
    out.push_back(keys[0]);
    produced = 1;
    remaining = step + 1;
    skipped += step - 1;
  } else {
    remaining = 1;
    if (produced < limit) yield(0);
  }
  while (produced < limit) {
    pos += remaining - 1;
    if (pos >= count) break;
    yield(pos);
  }
  return out;
}

// ---- the test case ----

class SampleTest : public ::testing::Test {
 protected:
  static World *w;
  Store s;
  Session *x = nullptr;

  static void SetUpTestSuite() { w = new World(kProgram); }
  static void TearDownTestSuite() {
    delete w;
    w = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(w->ok) << w->error;
    x = new Session(*w, s);
    x->start();
  }
  void TearDown() override { delete x; }

  static V mode(uint32_t m) { return V{(uint64_t)m << 32 | qv_core_SamplingMode, QV_ENUM}; }

  void call_ok(qv_native_fn fn, V self, std::initializer_list<V> args) {
    V r = x->callv(fn, self, args);
    x->drop(r);
    ASSERT_EQ(x->code, 0u) << x->message;
  }

  // A series of n points at irregular times around 0 (so that the keys go
  // below and above the bias), values derived from the time.
  V series(uint32_t n, Points *p, uint32_t seed) {
    V h = x->callv(qv_core_nodeTime__new, Null(), {});
    std::mt19937_64 rnd(seed);
    int64_t t = -(int64_t)n * 20;
    for (uint32_t i = 0; i < n; i++) {
      t += 1 + (int64_t)(rnd() % 60);
      int64_t v = (t * 7) % 1000003;
      call_ok(qv_core_nodeTime__setAt, h, {Time(t), Int(v)});
      (*p)[(uint64_t)t + kBias] = v;
    }
    return h;
  }

  // Runs a sampling function; the Table stays the machine's result.
  const qv_core_table_t *table(const char *fn, std::initializer_list<V> args) {
    V r = x->run(fn, args);
    EXPECT_EQ(x->code, 0u) << fn << ": " << x->message;
    EXPECT_EQ(r.tag, (uint32_t)QV_OBJECT);
    if (r.tag != QV_OBJECT || r.v == 0) return nullptr;
    const auto *t = (const qv_core_table_t *)r.v;
    EXPECT_EQ(t->header.type, qv_core_Table);
    std::string why;
    EXPECT_TRUE(x->quiet(&why)) << why;
    return t;
  }
  static Cell cell(const qv_core_table_t *t, uint32_t r, uint32_t c) {
    const qv_core_array_cell_t &e = t->cells[(uint64_t)r * t->cols + c];
    return Cell{e.payload, e.tag};
  }

  // A fixed sampling of column `col` against its reference.
  void expect_fixed(const qv_core_table_t *t, uint32_t col, const std::vector<FixedRow> &ref, uint64_t max_rows,
                    uint32_t key_tag, uint64_t bias) {
    ASSERT_NE(t, nullptr);
    // The walk tests its row limit only when it passes a stored value: the
    // rows stop at the limit or run to the last step.
    EXPECT_LE(t->rows, ref.size());
    EXPECT_GE(t->rows, std::min<uint64_t>(ref.size(), max_rows));
    for (uint32_t r = 0; r < t->rows && r < ref.size(); r++) {
      EXPECT_EQ(cell(t, r, 0), (Cell{ref[r].key - bias, key_tag})) << "row " << r;
      EXPECT_EQ(cell(t, r, col), ref[r].value) << "row " << r << " key " << (int64_t)(ref[r].key - bias);
    }
  }
  // Pairs (key, value) of ref i against the reference keys.
  void expect_pairs(const qv_core_table_t *t, uint32_t i, const std::vector<uint64_t> &keys, const Points &p,
                    uint32_t key_tag, uint64_t bias) {
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->cols % 2, 0u);
    uint32_t rows = 0;
    for (uint32_t r = 0; r < t->rows; r++)
      if (cell(t, r, 2 * i).tag != QV_NULL) rows = r + 1;
    ASSERT_EQ(rows, keys.size());
    for (uint32_t r = 0; r < keys.size(); r++) {
      EXPECT_EQ(cell(t, r, 2 * i), (Cell{keys[r] - bias, key_tag})) << "row " << r;
      EXPECT_EQ(cell(t, r, 2 * i + 1), (Cell{(uint64_t)p.at(keys[r]), QV_INT})) << "row " << r;
    }
  }
};

World *SampleTest::w = nullptr;

V TimeArg(uint64_t key) { return Time((int64_t)(key - kBias)); }

TEST_F(SampleTest, TimeSeriesInEveryModeAgainstThePlainWalk) {
  Points p;
  V h = series(20000, &p, 1);
  const uint64_t first = p.begin()->first, last = p.rbegin()->first;
  struct Range {
    uint64_t from, to;
    uint64_t rows;
  };
  const uint64_t mid = first + (last - first) / 2;
  const Range ranges[] = {
      {first, last, 1000},             // the whole series
      {first - 500, last + 700, 37},   // bounds beyond both ends
      {mid, mid + 5000, 400},          // more rows than points
      {last, first, 250},              // descending
      {mid + 3, mid - 9000, 999},      // descending, inside
      {0, UINT64_MAX, 16},             // the ends of time
      {UINT64_MAX, 0, 16},
      {first - 100, first - 10, 7},    // a range with no point
      {mid, mid, 5},                   // one key
  };
  for (const Range &g : ranges) {
    SCOPED_TRACE(testing::Message() << "from " << (int64_t)(g.from - kBias) << " to " << (int64_t)(g.to - kBias)
                                    << " rows " << g.rows);
    for (bool reg : {false, true}) {
      const qv_core_table_t *t =
          table("sampleTime", {h, TimeArg(g.from), TimeArg(g.to), Int(g.rows), mode(reg ? kFixedReg : kFixed), Null()});
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->cols, 2u);
      EXPECT_EQ(t->columns[0].index, 1);
      EXPECT_EQ(t->columns[1].index, 0);
      expect_fixed(t, 1, ref_fixed(p, g.from, g.to, g.rows, reg, UINT64_MAX), g.rows, QV_TIME, kBias);
    }
    const qv_core_table_t *t = table("sampleTime", {h, TimeArg(g.from), TimeArg(g.to), Int(g.rows), mode(kDense), Null()});
    expect_pairs(t, 0, ref_dense(p, g.from, g.to, g.rows), p, QV_TIME, kBias);
    if (g.from <= g.to) {
      t = table("sampleTime", {h, TimeArg(g.from), TimeArg(g.to), Int(g.rows), mode(kAdaptative), Null()});
      expect_pairs(t, 0, ref_adaptative(p, g.from, g.to, g.rows), p, QV_TIME, kBias);
    }
  }
}

TEST_F(SampleTest, NullBoundsAreTheFirstAndLastTimes) {
  Points p;
  V h = series(3000, &p, 2);
  const uint64_t first = p.begin()->first, last = p.rbegin()->first;
  const qv_core_table_t *t = table("sampleTime", {h, Null(), Null(), Int(100), mode(kFixed), Null()});
  expect_fixed(t, 1, ref_fixed(p, first, last, 100, false, UINT64_MAX), 100, QV_TIME, kBias);
  t = table("sampleTime", {h, Null(), Null(), Int(5000), mode(kDense), Null()});
  expect_pairs(t, 0, ref_dense(p, first, last, 5000), p, QV_TIME, kBias);
  t = table("sampleTime", {h, Null(), Null(), Int(77), mode(kAdaptative), Null()});
  expect_pairs(t, 0, ref_adaptative(p, first, last, 77), p, QV_TIME, kBias);
}

TEST_F(SampleTest, ADistanceLimitEndsTheHeldValue) {
  Points p;
  V h = series(2000, &p, 3);
  const uint64_t first = p.begin()->first, last = p.rbegin()->first;
  for (int64_t limit : {1, 20, 45}) {
    const qv_core_table_t *t =
        table("sampleTime", {h, TimeArg(first - 50), TimeArg(last + 400), Int(3000), mode(kFixed), Dur(limit)});
    expect_fixed(t, 1, ref_fixed(p, first - 50, last + 400, 3000, false, (uint64_t)limit), 3000, QV_TIME, kBias);
  }
}

// Neighbours more than half the range of time apart: the share of the way
// from one to the other still lies between 0 and 1.
TEST_F(SampleTest, InterpolationBetweenTheEndsOfTime) {
  V h = x->callv(qv_core_nodeTime__new, Null(), {});
  call_ok(qv_core_nodeTime__setAt, h, {Time(INT64_MIN), Int(0)});
  call_ok(qv_core_nodeTime__setAt, h, {Time(INT64_MAX), Int(100)});
  const Points p = {{0, 0}, {UINT64_MAX, 100}};
  const int64_t quarter = INT64_C(1) << 62;
  const int64_t up[][2] = {{INT64_MIN, 0}, {-quarter, 25}, {0, 50}, {quarter, 75}};
  const int64_t down[][2] = {{INT64_MAX, 100}, {INT64_MAX - quarter, 75}, {-1, 50}, {-quarter - 1, 25}};
  for (bool desc : {false, true}) {
    const auto &want = desc ? down : up;
    const uint64_t from = desc ? UINT64_MAX : 0, to = desc ? 0 : UINT64_MAX;
    const qv_core_table_t *t = table("sampleTime", {h, TimeArg(from), TimeArg(to), Int(4), mode(kFixedReg), Null()});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows, 4u) << desc;
    for (uint32_t r = 0; r < 4; r++) {
      EXPECT_EQ(cell(t, r, 0), (Cell{(uint64_t)want[r][0], QV_TIME})) << desc << " row " << r;
      EXPECT_EQ(cell(t, r, 1), (Cell{(uint64_t)want[r][1], QV_INT})) << desc << " row " << r;
    }
    expect_fixed(t, 1, ref_fixed(p, from, to, 4, true, UINT64_MAX), 4, QV_TIME, kBias);
  }
}

// Rows walked from a later time to an earlier one hold, like ascending
// rows, the value stored at or before their time, and the distance limit
// counts from that value.
TEST_F(SampleTest, DescendingRowsHoldTheEarlierValue) {
  V h = x->callv(qv_core_nodeTime__new, Null(), {});
  call_ok(qv_core_nodeTime__setAt, h, {Time(0), Int(0)});
  call_ok(qv_core_nodeTime__setAt, h, {Time(10), Int(10)});
  struct Case {
    int64_t from, to, rows, limit;
    std::vector<std::pair<int64_t, V>> want;  // row time, value
  };
  const Case cases[] = {
      {10, 0, 2, INT64_MAX, {{10, Int(10)}, {5, Int(0)}, {0, Int(0)}}},
      {20, -10, 6, INT64_MAX,
       {{20, Int(10)}, {15, Int(10)}, {10, Int(10)}, {5, Int(0)}, {0, Int(0)}, {-5, Null()}, {-10, Null()}}},
      {20, -10, 6, 6,
       {{20, Null()}, {15, Int(10)}, {10, Int(10)}, {5, Int(0)}, {0, Int(0)}, {-5, Null()}, {-10, Null()}}},
  };
  for (const Case &k : cases) {
    const qv_core_table_t *t = table("sampleTime", {h, Time(k.from), Time(k.to), Int(k.rows), mode(kFixed),
                                                    k.limit == INT64_MAX ? Null() : Dur(k.limit)});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows, k.want.size()) << k.from << " " << k.limit;
    for (uint32_t r = 0; r < t->rows; r++) {
      EXPECT_EQ(cell(t, r, 0), (Cell{(uint64_t)k.want[r].first, QV_TIME})) << "row " << r;
      EXPECT_EQ(cell(t, r, 1), (Cell{k.want[r].second.v, k.want[r].second.tag})) << "row " << r << " limit " << k.limit;
    }
  }
}

TEST_F(SampleTest, EmptyAndOneValueSeries) {
  Points none;
  V e = x->callv(qv_core_nodeTime__new, Null(), {});
  for (uint32_t m : {kFixed, kFixedReg}) {
    const qv_core_table_t *t = table("sampleTime", {e, Time(0), Time(100), Int(4), mode(m), Null()});
    expect_fixed(t, 1, ref_fixed(none, kBias, kBias + 100, 4, false, UINT64_MAX), 4, QV_TIME, kBias);
  }
  for (uint32_t m : {kDense, kAdaptative}) EXPECT_EQ(table("sampleTime", {e, Null(), Null(), Int(4), mode(m), Null()})->rows, 0u);
  // Both bounds null over an empty series: 0 is used, one row.
  EXPECT_EQ(table("sampleTime", {e, Null(), Null(), Int(4), mode(kFixed), Null()})->rows, 1u);

  Points one;
  V s = x->callv(qv_core_nodeTime__new, Null(), {});
  call_ok(qv_core_nodeTime__setAt, s, {Time(50), Int(9)});
  one[kBias + 50] = 9;
  for (uint32_t m : {kFixed, kFixedReg}) {
    const qv_core_table_t *t = table("sampleTime", {s, Time(0), Time(100), Int(10), mode(m), Null()});
    expect_fixed(t, 1, ref_fixed(one, kBias, kBias + 100, 10, false, UINT64_MAX), 10, QV_TIME, kBias);
    t = table("sampleTime", {s, Time(100), Time(0), Int(10), mode(m), Dur(30)});
    expect_fixed(t, 1, ref_fixed(one, kBias + 100, kBias, 10, false, 30), 10, QV_TIME, kBias);
  }
  expect_pairs(table("sampleTime", {s, Time(0), Time(100), Int(10), mode(kDense), Null()}), 0, {kBias + 50}, one,
               QV_TIME, kBias);
  expect_pairs(table("sampleTime", {s, Time(60), Time(100), Int(10), mode(kDense), Null()}), 0, {}, one, QV_TIME,
               kBias);
  // The adaptative mode keeps the single value whatever the range.
  expect_pairs(table("sampleTime", {s, Time(60), Time(100), Int(10), mode(kAdaptative), Null()}), 0, {kBias + 50},
               one, QV_TIME, kBias);
}

TEST_F(SampleTest, SeveralSeriesShareTheRowsOfTheFixedModes) {
  Points a, b;
  V ha = series(4000, &a, 4), hb = series(1500, &b, 5);
  const uint64_t from = std::min(a.begin()->first, b.begin()->first);
  const uint64_t to = std::max(a.rbegin()->first, b.rbegin()->first);
  const qv_core_table_t *t = table("sampleTwo", {ha, hb, Null(), Null(), Int(300), mode(kFixedReg)});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cols, 3u);
  expect_fixed(t, 1, ref_fixed(a, from, to, 300, true, UINT64_MAX), 300, QV_TIME, kBias);
  expect_fixed(t, 2, ref_fixed(b, from, to, 300, true, UINT64_MAX), 300, QV_TIME, kBias);
  t = table("sampleTwo", {ha, hb, Null(), Null(), Int(50), mode(kDense)});
  ASSERT_EQ(t->cols, 4u);
  EXPECT_EQ(t->columns[0].index + t->columns[2].index, 2);
  EXPECT_EQ(t->columns[1].index + t->columns[3].index, 0);
  expect_pairs(t, 0, ref_dense(a, from, to, 50), a, QV_TIME, kBias);
  expect_pairs(t, 1, ref_dense(b, from, to, 50), b, QV_TIME, kBias);
}

TEST_F(SampleTest, ListsAndGeographicIndexes) {
  // A list with gaps: every third index removed.
  Points lp;
  V l = x->callv(qv_core_nodeList__new, Null(), {});
  for (int64_t i = 0; i < 9000; i++) call_ok(qv_core_nodeList__add, l, {Int(i * 3 + 1)});
  for (int64_t i = 0; i < 9000; i++) {
    if (i % 3 == 0)
      call_ok(qv_core_nodeList__remove, l, {Int(i)});
    else
      lp[(uint64_t)i + kBias] = i * 3 + 1;
  }
  const uint64_t lf = lp.begin()->first, ll = lp.rbegin()->first;
  for (uint32_t m : {kFixed, kFixedReg})
    expect_fixed(table("sampleList", {l, Null(), Null(), Int(700), mode(m), Int(2)}), 1,
                 ref_fixed(lp, lf, ll, 700, m == kFixedReg, 2), 700, QV_INT, kBias);
  expect_pairs(table("sampleList", {l, Int(100), Int(-5), Int(40), mode(kDense), Null()}), 0,
               ref_dense(lp, kBias + 100, kBias - 5, 40), lp, QV_INT, kBias);
  expect_pairs(table("sampleList", {l, Int(10), Int(8000), Int(333), mode(kAdaptative), Null()}), 0,
               ref_adaptative(lp, kBias + 10, kBias + 8000, 333), lp, QV_INT, kBias);

  // Geo codes are unsigned keys without a bias.
  Points gp;
  V g = x->callv(qv_core_nodeGeo__new, Null(), {});
  std::mt19937_64 rnd(6);
  for (int i = 0; i < 8000; i++) {
    uint64_t code = rnd();
    call_ok(qv_core_nodeGeo__set, g, {Geo(code), Int(i)});
    gp[code] = i;
  }
  const uint64_t gf = gp.begin()->first, gl = gp.rbegin()->first;
  for (uint32_t m : {kFixed, kFixedReg})
    expect_fixed(table("sampleGeo", {g, Null(), Null(), Int(500), mode(m)}), 1, ref_fixed(gp, gf, gl, 500, m == kFixedReg, UINT64_MAX),
                 500, QV_GEO, 0);
  expect_pairs(table("sampleGeo", {g, Geo(UINT64_MAX), Geo(0), Int(60), mode(kDense)}), 0,
               ref_dense(gp, UINT64_MAX, 0, 60), gp, QV_GEO, 0);
  expect_pairs(table("sampleGeo", {g, Null(), Null(), Int(123), mode(kAdaptative)}), 0,
               ref_adaptative(gp, gf, gl, 123), gp, QV_GEO, 0);
}

TEST_F(SampleTest, IndexesInHashOrder) {
  V ix = x->callv(qv_core_nodeIndex__new, Null(), {});
  // Keys by hash, as the index orders them.
  Points byHash;
  std::map<uint64_t, int64_t> keyOf;
  for (int64_t k = 0; k < 6000; k++) {
    call_ok(qv_core_nodeIndex__set, ix, {Int(k * 13), Int(k)});
    uint64_t hsh = qslot__hash((uint64_t)(k * 13), QV_INT, &w->p);
    byHash[hsh] = k;
    keyOf[hsh] = k * 13;
  }
  auto expect_index = [&](const qv_core_table_t *t, const std::vector<uint64_t> &hashes) {
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows, hashes.size());
    for (uint32_t r = 0; r < hashes.size(); r++) {
      EXPECT_EQ(cell(t, r, 0), (Cell{(uint64_t)keyOf[hashes[r]], QV_INT})) << r;
      EXPECT_EQ(cell(t, r, 1), (Cell{(uint64_t)byHash[hashes[r]], QV_INT})) << r;
    }
  };
  expect_index(table("sampleIndex", {ix, Null(), Int(100), mode(kDense)}), ref_dense(byHash, 0, UINT64_MAX, 100));
  const uint64_t from = qslot__hash(13 * 777, QV_INT, &w->p);
  expect_index(table("sampleIndex", {ix, Int(13 * 777), Int(10000), mode(kDense)}),
               ref_dense(byHash, from, UINT64_MAX, 10000));
  expect_index(table("sampleIndex", {ix, Int(13 * 777), Int(250), mode(kAdaptative)}),
               ref_adaptative(byHash, from, UINT64_MAX, 250));
  expect_index(table("sampleIndex", {ix, Null(), Int(100000), mode(kAdaptative)}),
               ref_adaptative(byHash, 0, UINT64_MAX, 100000));

  // An entry of several keys gives each of them one row, however often the
  // thinning walk stands on it.
  for (uint32_t m : {kDense, kAdaptative}) {
    for (int64_t rows : {100, 6, 5, 3, 1}) {
      const qv_core_table_t *t = table("sampleBuckets", {Int(rows), mode(m)});
      ASSERT_NE(t, nullptr);
      // Every key when there is room; a thinned walk gives at most maxRows.
      if (m == kDense || rows >= 6)
        EXPECT_EQ(t->rows, (uint32_t)std::min<int64_t>(rows, 6)) << m << " " << rows;
      else
        EXPECT_LE(t->rows, (uint32_t)rows) << m << " " << rows;
      std::set<uint64_t> keys;
      for (uint32_t r = 0; r < t->rows; r++) {
        Cell k = cell(t, r, 0);
        EXPECT_EQ(k.tag, (uint32_t)QV_FLOAT);
        EXPECT_TRUE(keys.insert(k.v).second) << m << " " << rows << ": a key given twice, row " << r;
      }
    }
  }
}

TEST_F(SampleTest, TheLayoutEdges) {
  const qv_core_table_t *t = table("zeroRows", {});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cols, 4u);
  EXPECT_EQ(t->rows, 0u);
  t = table("noRefs", {});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cols, 0u);
  EXPECT_EQ(t->rows, 0u);

  Points p;
  V h = series(10, &p, 7);
  t = table("zoned", {h});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows, 3u);
  for (uint32_t r = 0; r < 3; r++) {
    Cell k = cell(t, r, 0);
    ASSERT_EQ(k.tag, (uint32_t)QV_OBJECT);
    const qv_object_t *d = (const qv_object_t *)k.v;
    EXPECT_EQ(d->type, qv_core_Date);
  }
}

TEST_F(SampleTest, RefusedArguments) {
  x->run("badRefs");
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  x->run("indexFixed");
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  // A handle that names no series is refused before any tree is walked.
  Points p;
  V h = series(10, &p, 8);
  V forged{(h.v & ~0xfffull) | 0xffe, QV_NODE_TIME};
  x->run("sampleTime", {forged, Null(), Null(), Int(5), mode(kDense), Null()});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_UNRESOLVED_REF);
  x->run("sampleTime", {h, Null(), Null(), Int(-1), mode(kDense), Null()});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

// A fixed sample makes one row per step whatever the collections hold: a
// huge maxRows over a long range is refused before anything is made,
// instead of filling memory; the modes that list stored values are bounded
// by them.
TEST_F(SampleTest, FixedRowsBeyondWhatATableHoldsAreRefused) {
  Points p;
  V h = series(10, &p, 9);
  const int64_t far = (int64_t)1 << 40;
  for (uint32_t m : {kFixed, kFixedReg}) {
    x->run("sampleTime", {h, Time(0), Time(far), Int(far), mode(m), Null()});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << m;
    EXPECT_EQ(x->message,
              "fixed sampling would make 1099511627777 rows of 2 columns, more than a Table holds in 4 GiB; ask "
              "for fewer rows or a shorter range")
        << m;
    x->run("sampleTime", {h, Time(far), Time(0), Int(INT64_MAX), mode(m), Null()});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << m;
  }
  // The whole key range, one row per key.
  x->run("sampleTime", {h, Time(INT64_MIN), Time(INT64_MAX), Int(INT64_MAX), mode(kFixed), Null()});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  // Just below the limit the rows are counted, not refused: a short range.
  const qv_core_table_t *t = table("sampleTime", {h, Time(0), Time(99), Int(INT64_MAX), mode(kFixed), Null()});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows, 100u);
  for (uint32_t m : {kDense, kAdaptative}) {
    t = table("sampleTime", {h, Null(), Null(), Int(INT64_MAX), mode(m), Null()});
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rows, 10u) << m;
  }
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

}  // namespace
}  // namespace coll_test
