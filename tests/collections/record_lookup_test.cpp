// resolveAt over series many times the size of a small cache, where leaves
// the cache does not hold are answered from their stored records: regular
// and irregular times; int, float and repeated values; leaves with a float or
// a String among their ints (whose records are loaded instead); before the
// first time, on and between stored times and after the last; then again
// after some values were replaced and committed while the cache kept what it
// knew. Write calls look up records too, and forget them when aborted.
#include <map>
#include <random>
#include <string>

#include "tests/collections/coll_fixture.h"

extern "C" {
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeTime__resolveAt(qv_machine_t *m);
}

namespace coll_test {
namespace {

enum class Times { regular, irregular };
enum class Values { counting, floats, repeated, mixed, some_strings };

struct series_case_t {
  const char *name;
  Times times;
  Values values;
  int points;
};

const series_case_t kCases[] = {
    {"regular times, counting ints", Times::regular, Values::counting, 100000},
    {"irregular times, random floats", Times::irregular, Values::floats, 100000},
    {"regular times, one repeated int", Times::regular, Values::repeated, 100000},
    {"irregular times, ints and some floats", Times::irregular, Values::mixed, 100000},
    {"regular times, ints and some Strings", Times::regular, Values::some_strings, 100000},
    // Some 300 leaves: more than the cache keeps indexes of.
    {"regular times, counting ints, many leaves", Times::regular, Values::counting, 600000},
};


V plain_value_of(Values kind, int i, int round, std::mt19937_64 &rng) {
  switch (kind) {
    case Values::counting:
      return Int(i + round * 1000000);
    case Values::floats:
      return Float((double)(rng() % 1000000) / 7.0);
    case Values::repeated:
      return Int(7 + round);
    case Values::mixed:
      // Leaves whose values differ in type are loaded rather than looked up.
      if (i % 997 == 0) return Float((double)(i + round) / 3.0);
      return Int(-i - round);
    case Values::some_strings:
      return Int(-i - round);
  }
  return Null();
}
constexpr int64_t kStart = 1700000000000000;

// A stored value: a String's text, else the value itself.
struct stored_t {
  V v;
  std::string text;
};

// The value stored at point i (or replacing it, with `round` 1); a String
// comes with one reference, the caller's.
stored_t value_of(Values kind, int i, int round, std::mt19937_64 &rng, Session *x) {
  if (kind == Values::some_strings && i % 997 == 0) {
    std::string text = "s" + std::to_string(i + round);
    return stored_t{Obj(x->str(text)), text};
  }
  return stored_t{plain_value_of(kind, i, round, rng), ""};
}

class RecordLookupTest : public ::testing::TestWithParam<series_case_t> {
 protected:
  World w;
  Store s{4ull << 30};
};

// Random resolveAt probes against the reference.
void check_probes(Session *x, V h, const std::map<int64_t, stored_t> &ref, std::mt19937_64 &rng, int probes) {
  const int64_t lo = ref.begin()->first - 50, hi = ref.rbegin()->first + 50;
  for (int p = 0; p < probes; p++) {
    int64_t t;
    if (p % 3 == 0) {
      auto it = ref.lower_bound(lo + (int64_t)(rng() % (uint64_t)(hi - lo)));
      t = it == ref.end() ? hi : it->first;  // a stored time
    } else {
      t = lo + (int64_t)(rng() % (uint64_t)(hi - lo + 1));
    }
    V r = x->callv(qv_core_nodeTime__resolveAt, h, {Time(t)});
    ASSERT_EQ(x->code, 0u) << x->message << " resolveAt " << t;
    auto it = ref.upper_bound(t);
    if (it == ref.begin()) {
      ASSERT_EQ(r, Null()) << "resolveAt " << t;
    } else {
      --it;
      if (it->second.text.empty()) {
        ASSERT_EQ(r, it->second.v) << "resolveAt " << t;
      } else {
        ASSERT_EQ(Session::text(r), it->second.text) << "resolveAt " << t;
      }
    }
    x->drop(r);
  }
}

TEST_P(RecordLookupTest, SmallCacheAnswersAsTheStoredSeries) {
  ASSERT_TRUE(w.ok) << w.error;
  const series_case_t &c = GetParam();
  Session *x = new Session(w, s);
  x->start();
  std::mt19937_64 rng(77);
  V h = x->callv(qv_core_nodeTime__new, Null(), {});
  std::map<int64_t, stored_t> ref;
  std::vector<int64_t> times;
  int64_t t = kStart;
  for (int i = 0; i < c.points; i++) {
    t += c.times == Times::regular ? 1000 : 1 + (int64_t)(rng() % 2000);
    stored_t v = value_of(c.values, i, 0, rng, x);
    x->drop(x->callv(qv_core_nodeTime__setAt, h, {Time(t), v.v}));
    ASSERT_EQ(x->code, 0u) << x->message;
    x->drop(v.v);
    ref[t] = v;
    times.push_back(t);
  }
  ASSERT_TRUE(x->stop());

  // A cache of some 12 leaves of the 50 or 300 of the series.
  qv_cache__empty(&x->m->cache, x->m);
  s.reopen();
  const uint64_t full_limit = x->m->cache.limit;
  x->m->cache.limit = (uint64_t)qv_tls_malloc_counter + (600u << 10);
  x->start(QV_MODE_READ);
  check_probes(x, h, ref, rng, 6000);
  ASSERT_TRUE(x->quiet());
  // The cache stayed small, and the records were looked up in.
  EXPECT_NE(x->m->cache.record_sets, nullptr);
  EXPECT_LT(x->m->cache.held, 1500u << 10);
  ASSERT_TRUE(x->stop());

  // Values replaced by a write call with the same small cache: what the cache
  // knew of the records written must not be used again.
  x->start(QV_MODE_WRITE);
  for (int k = 0; k < 300; k++) {
    int i = (int)(rng() % c.points);
    stored_t v = value_of(c.values, i, 1, rng, x);
    x->drop(x->callv(qv_core_nodeTime__setAt, h, {Time(times[i]), v.v}));
    ASSERT_EQ(x->code, 0u) << x->message;
    x->drop(v.v);
    ref[times[i]] = v;
  }
  ASSERT_TRUE(x->stop());
  x->start(QV_MODE_READ);
  check_probes(x, h, ref, rng, 6000);
  ASSERT_TRUE(x->stop());
  x->m->cache.limit = full_limit;
  delete x;
}

// Evicts every idle block of the cache, writing the changed ones.
void evict_all(qv_machine_t *m) {
  const uint64_t limit = m->cache.limit, floor = m->cache.floor;
  m->cache.limit = 0;
  m->cache.floor = 0;
  qv_machine__autosync(m);
  m->cache.limit = limit;
  m->cache.floor = floor;
}

// A write call looks up the records of leaves it does not hold as a read
// call does, and learns nothing that outlives its transaction: the records
// of leaves it changed and evicted are looked up within it, and once it is
// aborted what it learnt of them is not used again.
TEST(RecordLookupWriteTest, WriteCallLooksUpAndForgetsWhatItWroteWhenAborted) {
  World w;
  ASSERT_TRUE(w.ok) << w.error;
  Store s{4ull << 30};
  Session *x = new Session(w, s);
  x->start();
  std::mt19937_64 rng(91);
  V h = x->callv(qv_core_nodeTime__new, Null(), {});
  std::map<int64_t, stored_t> ref;
  std::vector<int64_t> times;
  const int points = 100000;
  for (int i = 0; i < points; i++) {
    int64_t t = kStart + (int64_t)i * 1000;
    x->drop(x->callv(qv_core_nodeTime__setAt, h, {Time(t), Int(i)}));
    ASSERT_EQ(x->code, 0u) << x->message;
    ref[t] = stored_t{Int(i), ""};
    times.push_back(t);
  }
  ASSERT_TRUE(x->stop());

  qv_cache__empty(&x->m->cache, x->m);
  s.reopen();
  const uint64_t full_limit = x->m->cache.limit;
  x->m->cache.limit = (uint64_t)qv_tls_malloc_counter + (600u << 10);
  x->start(QV_MODE_WRITE);
  // Some 12 leaves of 50 cached: loading each leaf probed would load three
  // in four probes.
  const int probes = 6000;
  uint64_t loads = x->m->cache.loads;
  check_probes(x, h, ref, rng, probes);
  EXPECT_LT(x->m->cache.loads - loads, (uint64_t)probes / 3);
  EXPECT_NE(x->m->cache.record_sets, nullptr);

  // Values replaced within the call; their leaves are written and looked up
  // again from the records the call wrote.
  std::map<int64_t, stored_t> changed = ref;
  for (int round = 0; round < 4; round++) {
    for (int k = 0; k < 200; k++) {
      int i = (int)(rng() % points);
      x->drop(x->callv(qv_core_nodeTime__setAt, h, {Time(times[i]), Int(-i - 1)}));
      ASSERT_EQ(x->code, 0u) << x->message;
      changed[times[i]] = stored_t{Int(-i - 1), ""};
    }
    // The changed leaves are written as they go; every block written was
    // evicted.
    const uint64_t writes = x->m->cache.writes, evictions = x->m->cache.evictions;
    evict_all(x->m);
    ASSERT_GT(x->m->cache.writes, writes);
    ASSERT_GE(x->m->cache.evictions - evictions, x->m->cache.writes - writes);
    check_probes(x, h, changed, rng, probes);
  }
  ASSERT_TRUE(x->quiet());
  // No block the call read stays behind: only what the cache learnt of the
  // records could still tell of the call.
  evict_all(x->m);
  ASSERT_EQ(x->m->cache.used, 0u);
  x->m->error_code = QV_ERROR_RUNTIME_ERROR;
  ASSERT_TRUE(x->stop());

  // The aborted call's records are gone: the committed values are answered,
  // in a read call and in a write call.
  x->start(QV_MODE_READ);
  check_probes(x, h, ref, rng, probes);
  ASSERT_TRUE(x->stop());
  x->start(QV_MODE_WRITE);
  check_probes(x, h, ref, rng, probes);
  ASSERT_TRUE(x->stop());
  x->m->cache.limit = full_limit;
  delete x;
}

INSTANTIATE_TEST_SUITE_P(Series, RecordLookupTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<series_case_t> &i) {
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace coll_test
