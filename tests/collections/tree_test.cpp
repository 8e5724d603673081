// Sorted-block index trees through their cursor operations: the worked
// examples of insert, walks, skips, samples, removal and range counts, and
// long random sequences checked against a std::map with the invariants of
// the tree verified after every step and again after the store is closed
// and reopened.
#include <algorithm>
#include <map>
#include <random>

#include "tests/collections/tree_harness.h"

namespace coll_test {
namespace {

// A block of this class holds 2048 entries. Keys 1 to 2048 fill the single leaf root, so key 2049
// finds no room: a new root takes the old one as its first child and holds 2049 itself as a value.
// In a root, the child references come first, counted by refs, and plain values follow.
TEST_F(TreeTest, FullClass7LeafRootGrowsANewRootAboveIt) {
  Tree t(m, true, 7);
  for (uint64_t k = 1; k <= 2048; k++) ASSERT_EQ(t.insert(k, k * 10), 0u);
  uint64_t old_root = t.root_id;
  EXPECT_EQ(t.height(), 1);
  ASSERT_EQ(t.insert(2049, 20490), 0u);
  ASSERT_NE(t.root_id, old_root) << "the insert reports the new root";
  qv_block_t *r = t.root();
  ASSERT_EQ(r->refs, 1);
  ASSERT_EQ(r->entries, 2);
  EXPECT_EQ(r->payload[0].value, old_root);
  // A reference sums up its child: the id as value, the number of values below it, the child's
  // level and its smallest key.
  EXPECT_EQ(r->payload[0].count, 2048u);
  EXPECT_EQ(r->payload[0].level, 1u);
  EXPECT_EQ(r->payload[0].key, 1u);
  EXPECT_EQ(r->payload[1].key, 2049u);
  EXPECT_EQ(r->payload[1].value, 20490u);
  EXPECT_EQ(r->level, 2);
  qv_cache__release(m, r);
  // A key below every stored key gets a sibling block of its own, before
  // the first child.
  ASSERT_EQ(t.insert(0, 7), 0u);
  r = t.root();
  ASSERT_EQ(r->refs, 2);
  EXPECT_EQ(r->payload[0].key, 0u);
  EXPECT_EQ(r->payload[0].count, 1u);
  EXPECT_EQ(r->payload[1].value, old_root);
  EXPECT_EQ(r->payload[2].key, 2049u);
  qv_cache__release(m, r);
  // Greater keys go into the new root as values until it is full.
  for (uint64_t k = 2050; k < 2048 + 2047; k++) ASSERT_EQ(t.insert(k, k), 0u);
  // The root held three entries, two references and 2049. The keys 2050 to 4094 add 2045 more,
  // which fills all 2048 slots, so the last one holds 4094. With key 0 the tree has 4095 keys in a
  // row.
  r = t.root();
  EXPECT_EQ(r->entries, 2048);
  EXPECT_EQ(r->refs, 2);
  EXPECT_EQ(r->payload[2047].key, 2048u + 2046u);
  qv_cache__release(m, r);
  EXPECT_EQ(t.check(), "");
  std::vector<uint64_t> keys = t.walk(0, UINT64_MAX);
  ASSERT_EQ(keys.size(), 4095u);
  for (uint64_t i = 0; i < keys.size(); i++) ASSERT_EQ(keys[i], i);
  std::string why;
  EXPECT_TRUE(session->quiet(&why)) << why;
}

TEST_F(TreeTest, InsertingAnExistingKeyReplacesItsValue) {
  Tree t(m, false);
  for (uint64_t k = 0; k < 300; k++) t.insert(k * 3, k);
  uint64_t n = 0;
  ASSERT_EQ(t.check(&n), "");
  EXPECT_EQ(n, 300u);
  // Key 150 is in the tree already, from k = 50 with the value 50, so this insert must change the
  // value and leave the count at 300.
  t.insert(150, 999);
  ASSERT_EQ(t.check(&n), "");
  EXPECT_EQ(n, 300u);
  EXPECT_EQ(t.resolve(150).value, 999u);
  EXPECT_EQ(t.size(0, UINT64_MAX), 300u);
}

TEST_F(TreeTest, WalksInBothDirectionsWithBoundsAndLimits) {
  Tree t(m, false);
  for (uint64_t k : {1, 3, 5, 7, 9, 11}) t.insert(k, k);
  struct Case {
    uint64_t from, to, limit;
    std::vector<uint64_t> want;
  };
  // Both bounds are inclusive and need not be stored keys: 4 to 10 yields 5, 7 and 9. When from is
  // greater than to, the walk goes downwards. The limit caps the keys returned, and 0 returns
  // none.
  const Case cases[] = {
      {5, 9, UINT64_MAX, {5, 7, 9}},
      {9, 5, UINT64_MAX, {9, 7, 5}},
      {5, 9, 2, {5, 7}},
      {4, 10, UINT64_MAX, {5, 7, 9}},
      {10, 4, UINT64_MAX, {9, 7, 5}},
      {0, 0, UINT64_MAX, {}},
      {12, 100, UINT64_MAX, {}},
      {100, 12, UINT64_MAX, {}},
      {6, 6, UINT64_MAX, {}},
      {7, 7, UINT64_MAX, {7}},
      {5, 9, 0, {}},
      {0, UINT64_MAX, UINT64_MAX, {1, 3, 5, 7, 9, 11}},
      {UINT64_MAX, 0, 3, {11, 9, 7}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(t.walk(c.from, c.to, c.limit), c.want) << c.from << ".." << c.to << " limit " << c.limit;
}

TEST_F(TreeTest, ResolveFindsTheValueAtOrBeforeAKey) {
  Tree t(m, false);
  for (uint64_t k : {10, 20, 30}) t.insert(k, k + 1);
  // A count of 0 is how a caller tells that no key lies at or below the one asked for; a hit on a
  // stored value has count 1.
  EXPECT_EQ(t.resolve(5).count, 0u) << "below every key: an all-zero result";
  EXPECT_EQ(t.resolve(5).tag, 0u);
  EXPECT_EQ(t.resolve(10).value, 11u);
  EXPECT_EQ(t.resolve(25).value, 21u);
  EXPECT_EQ(t.resolve(UINT64_MAX).value, 31u);
}

TEST_F(TreeTest, SkippingWalks) {
  Tree t(m, false);
  for (uint64_t k = 0; k < 10; k++) t.insert(k, k);
  // The stride counts stored values, starting from the first one in range, and the limit counts
  // the values returned, not those passed over: limit 2 with stride 3 gives 0 and 3.
  EXPECT_EQ(t.skip(0, 9, UINT64_MAX, 3), (std::vector<uint64_t>{0, 3, 6, 9}));
  EXPECT_EQ(t.skip(9, 0, UINT64_MAX, 3), (std::vector<uint64_t>{9, 6, 3, 0}));
  EXPECT_EQ(t.skip(0, 9, 2, 3), (std::vector<uint64_t>{0, 3}));
  Tree u(m, false);
  for (uint64_t k = 10; k < 20; k++) u.insert(k, k);
  EXPECT_EQ(u.skip(5, 0, UINT64_MAX, 2), std::vector<uint64_t>{}) << "descending from below every key";
  EXPECT_EQ(u.skip(5, 14, UINT64_MAX, 2), (std::vector<uint64_t>{10, 12, 14}));
}

TEST_F(TreeTest, SampledWalkGivesTheNeighboursOfEachRow) {
  Tree t(m, false);
  t.insert(2, 20);
  t.insert(7, 70);
  // Rows sit at fixed steps between the bounds, here 0, 5 and 10, whether or not a key is stored
  // there.
  std::vector<Row> rows = t.sample(0, 10, 5);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, 0u);
  EXPECT_FALSE(rows[0].has_left);
  EXPECT_TRUE(rows[0].has_right);
  EXPECT_EQ(rows[0].right, 2u);
  EXPECT_EQ(rows[1].key, 5u);
  EXPECT_EQ(rows[1].left, 2u);
  EXPECT_EQ(rows[1].right, 7u);
  EXPECT_EQ(rows[2].key, 10u);
  EXPECT_TRUE(rows[2].has_left);
  EXPECT_EQ(rows[2].left, 7u);
  EXPECT_FALSE(rows[2].has_right);
}

TEST_F(TreeTest, SampledWalkOverAnEmptyTreeFillsEveryRow) {
  Tree t(m, false);
  std::vector<Row> rows = t.sample(0, 20, 10);
  ASSERT_EQ(rows.size(), 3u);
  for (const Row &r : rows) {
    EXPECT_TRUE(r.has_left) << "an all-zero left entry";
    EXPECT_EQ(r.left, 0u);
    EXPECT_FALSE(r.has_right);
  }
  EXPECT_EQ(rows[2].key, 20u);
}

// Every row of a sampled walk against the keys: in walk order, left is the
// nearest stored key at or before the row's key and right the nearest at
// or after it.
void expect_rows(const std::map<uint64_t, uint64_t> &ref, const std::vector<Row> &rows, uint64_t from, uint64_t to,
                 uint64_t step) {
  const bool desc = to < from;
  // The starting row is always there, hence the added 1: 0 to 10 by 5 gives 10 / 5 + 1 = 3 rows.
  // The step must be at least 1, since it divides here.
  uint64_t expected = (desc ? from - to : to - from) / step + 1;
  ASSERT_EQ(rows.size(), expected) << from << ".." << to << " step " << step;
  for (uint64_t i = 0; i < rows.size(); i++) {
    uint64_t t = desc ? from - i * step : from + i * step;
    const Row &r = rows[i];
    ASSERT_EQ(r.key, t);
    // lower_bound gives the first key at or after t, and the entry before upper_bound is the last
    // at or before it. A key equal to t is both, so it must show up on both sides of its row.
    auto ge = ref.lower_bound(t);
    auto le = ref.upper_bound(t);
    bool has_le = le != ref.begin();
    uint64_t le_key = has_le ? std::prev(le)->first : 0;
    bool has_ge = ge != ref.end();
    uint64_t ge_key = has_ge ? ge->first : 0;
    // Left means met earlier on the walk, so a descending walk takes its left neighbour from the
    // greater keys and its right one from the smaller.
    bool want_left = desc ? has_ge : has_le, want_right = desc ? has_le : has_ge;
    uint64_t left = desc ? ge_key : le_key, right = desc ? le_key : ge_key;
    if (ref.empty()) {
      want_left = true;  // an empty tree fills with an all-zero left entry
      left = 0;
    }
    ASSERT_EQ(r.has_left, want_left) << "row " << t;
    if (want_left) {
      ASSERT_EQ(r.left, left) << "row " << t;
    }
    ASSERT_EQ(r.has_right, want_right) << "row " << t;
    if (want_right) {
      ASSERT_EQ(r.right, right) << "row " << t;
    }
  }
}

TEST_F(TreeTest, RemovingTheLastValueOfAChildDropsTheChild) {
  Tree t(m, true, 7);
  for (uint64_t k = 1; k <= 2049; k++) t.insert(k, k);  // one child 1..2048, 2049 in the root
  for (uint64_t k = 1; k <= 2048; k++) ASSERT_EQ(t.remove(k), 0u);
  qv_block_t *r = t.root();
  EXPECT_EQ(r->refs, 0);
  EXPECT_EQ(r->entries, 1);
  EXPECT_EQ(r->level, 1) << "the root's level drops with the child that defined it";
  qv_cache__release(m, r);
  EXPECT_EQ(t.check(), "");
}

TEST_F(TreeTest, RemovingAMissingKeyChangesNothing) {
  Tree t(m, false);
  for (uint64_t k = 0; k < 200; k += 2) t.insert(k, k);
  reopen();  // everything written: no block dirty
  // 51 is odd and only even keys were inserted. Since the reopened store starts with no dirty
  // block, a dirty flag found below can only come from this call.
  EXPECT_EQ(t.remove(51), (uint32_t)QV_SBI_STATUS_NOT_FOUND);
  const qv_cache_t &c = m->cache;
  ASSERT_NE(c.slots, nullptr);
  for (uint64_t i = 0; i < c.capacity; i++) {
    const qv_block_t *b = c.slots[i].block;
    if (b != nullptr) {
      EXPECT_EQ(b->flags & QV_BLOCK_FLAG_DIRTY, 0) << "block " << b->id;
    }
  }
  EXPECT_EQ(t.check(), "");
}

TEST_F(TreeTest, RemovingEveryValueLeavesAnEmptyRoot) {
  Tree t(m, false);
  std::vector<uint64_t> keys;
  // 1009 is prime, so the 500 products stay distinct after the remainder; k = 145 gives 1015 %
  // 1009 = 6.
  for (uint64_t k = 0; k < 500; k++) keys.push_back(k * 7 % 1009);
  for (uint64_t k : keys) t.insert(k, k);
  ASSERT_GT(t.height(), 2);
  std::mt19937_64 rng(3);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (uint64_t k : keys) ASSERT_EQ(t.remove(k), 0u);
  // Starting at 1 makes the test fail if check does not write the count.
  uint64_t n = 1;
  EXPECT_EQ(t.check(&n), "");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(t.size(0, UINT64_MAX), 0u);
  EXPECT_EQ(t.size(5, 3), 0u);
  EXPECT_EQ(t.walk(0, UINT64_MAX), std::vector<uint64_t>{});
  EXPECT_EQ(t.resolve(100).count, 0u);
  t.insert(42, 1);
  EXPECT_EQ(t.walk(0, UINT64_MAX), std::vector<uint64_t>{42});
  EXPECT_EQ(t.check(), "");
}

TEST_F(TreeTest, RangeCountsAreExact) {
  Tree t(m, false);
  std::map<uint64_t, uint64_t> ref;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 3000; i++) {
    uint64_t k = rng() % 20000;
    t.insert(k, k);
    ref[k] = k;
  }
  ASSERT_GT(t.height(), 3);
  auto count = [&](uint64_t a, uint64_t b) {
    uint64_t lo = std::min(a, b), hi = std::max(a, b);
    return (uint64_t)std::distance(ref.lower_bound(lo), ref.upper_bound(hi));
  };
  for (int i = 0; i < 2000; i++) {
    uint64_t a = rng() % 21000, b = rng() % 21000;
    ASSERT_EQ(t.size(a, b), count(a, b)) << a << " " << b;
    ASSERT_EQ(t.size(b, a), count(a, b));
  }
  for (auto &kv : ref) {
    ASSERT_EQ(t.size(kv.first, kv.first), 1u);
    break;
  }
  EXPECT_EQ(t.size(0, UINT64_MAX), ref.size());
}

// Keys arriving in order (appends), in reverse order (prepends) and from
// both ends at once fill full blocks in every way the insert knows.
struct OrderCase {
  const char *name;
  int pattern;  // 0 ascending, 1 descending, 2 from both ends, 3 strided
  bool grow;
  uint64_t n;
};

class OrderedInserts : public TreeTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderedInserts, KeepTheInvariants) {
  const OrderCase &oc = GetParam();
  Tree t(m, oc.grow);
  std::vector<uint64_t> keys;
  for (uint64_t i = 0; i < oc.n; i++) {
    switch (oc.pattern) {
      case 0:
        keys.push_back(i);
        break;
      case 1:
        keys.push_back(oc.n - i);
        break;
      case 2:
        // Moves outwards from n by turns: with n = 5000 the keys are 5000, 5001, 4998, 5003, 4996
        // and so on. Even i go down and odd i go up, so no key repeats.
        keys.push_back(i % 2 ? oc.n + i : oc.n - i);
        break;
      default:
        // 7919 shares no factor with 5000 or 20000, so this visits each key below n once in
        // scattered order: 0, 7919, 15838, 3757 for n = 20000. An n that is a multiple of 7919
        // would repeat keys and break the count check below.
        keys.push_back((i * 7919) % oc.n);
        break;
    }
  }
  for (uint64_t i = 0; i < keys.size(); i++) {
    ASSERT_EQ(t.insert(keys[i], keys[i]), 0u);
    if (i % 97 == 0 || i + 1 == keys.size()) {
      uint64_t n = 0;
      ASSERT_EQ(t.check(&n), "") << "after " << i + 1 << " keys";
      ASSERT_EQ(n, i + 1);
    }
  }
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(t.walk(0, UINT64_MAX), keys);
  std::reverse(keys.begin(), keys.end());
  ASSERT_EQ(t.walk(UINT64_MAX, 0), keys);
}

const OrderCase kOrderCases[] = {
    {"AscendingSmallBlocks", 0, false, 5000},  {"DescendingSmallBlocks", 1, false, 5000},
    {"BothEndsSmallBlocks", 2, false, 5000},   {"StridedSmallBlocks", 3, false, 5000},
    {"AscendingGrowing", 0, true, 20000},      {"DescendingGrowing", 1, true, 20000},
    {"BothEndsGrowing", 2, true, 20000},       {"StridedGrowing", 3, true, 20000},
};

INSTANTIATE_TEST_SUITE_P(Patterns, OrderedInserts, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

// ---- long random sequences against a std::map ----

struct RandomCase {
  const char *name;
  bool grow;        // a full leaf root grows its size class first
  uint64_t range;   // keys are drawn below this
  int steps;
  int check_every;  // invariants checked every n steps
  int reopen_every; // the store closed and opened again every n steps
};

class RandomTree : public TreeTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(RandomTree, AgreesWithAReferenceMap) {
  const RandomCase &rc = GetParam();
  Tree t(m, rc.grow);
  std::map<uint64_t, uint64_t> ref;
  // The seed comes from the case itself, 600 * 31 + 6000 = 24600 for the first one, so a failure
  // at some step comes back on the next run.
  std::mt19937_64 rng(rc.range * 31 + rc.steps);
  auto key = [&]() { return rng() % rc.range; };
  for (int step = 0; step < rc.steps; step++) {
    // One draw picks the operation by percentage: 35 insert, 10 insert a run, 25 remove, and the
    // other 30 read. Reads compare their result with the map and continue, which skips the end of
    // the loop, so a step due for a check or a reopen does it if it drew a change.
    uint32_t op = rng() % 100;
    std::string what;
    if (op < 35) {
      uint64_t k = key(), v = rng();
      ASSERT_EQ(t.insert(k, v), 0u);
      ref[k] = v;
      what = "insert " + std::to_string(k);
    } else if (op < 45) {
      // A run in key order, ascending or descending: appends and prepends.
      uint64_t k = key();
      bool down = rng() % 2;
      for (int i = 0; i < 40; i++) {
        // A descending run that passes zero wraps to a huge unsigned value, so the one test
        // against the range ends runs in both directions: from 7 the keys are 7, 4 and 1, then 7 -
        // 9 wraps and the loop stops.
        uint64_t kk = down ? k - (uint64_t)i * 3 : k + (uint64_t)i * 3;
        if (kk >= rc.range) break;
        ASSERT_EQ(t.insert(kk, kk), 0u);
        ref[kk] = kk;
      }
      what = "run at " + std::to_string(k);
    } else if (op < 70) {
      uint64_t k = key();
      // About two removals in three are moved to a stored key, the next one at or above k or else
      // the smallest, since random keys from a wide range would rarely hit.
      if (!ref.empty() && rng() % 3 != 0) {
        auto it = ref.lower_bound(k);
        if (it == ref.end()) it = ref.begin();
        k = it->first;
      }
      uint32_t status = t.remove(k);
      ASSERT_EQ(status, ref.count(k) ? 0u : (uint32_t)QV_SBI_STATUS_NOT_FOUND) << "remove " << k;
      ref.erase(k);
      what = "remove " + std::to_string(k);
    } else if (op < 80) {
      uint64_t k = key();
      qv_sbi_entry_t e = t.resolve(k);
      // The entry before upper_bound is the last key at or below k. If upper_bound is the first
      // entry there is none, and the tree must answer with count 0.
      auto it = ref.upper_bound(k);
      if (it == ref.begin()) {
        ASSERT_EQ(e.count, 0u) << "resolve " << k;
      } else {
        --it;
        ASSERT_EQ(e.count, 1u) << "resolve " << k;
        ASSERT_EQ(e.key, it->first);
        ASSERT_EQ(e.value, it->second);
      }
      continue;
    } else if (op < 88) {
      uint64_t a = key(), b = key(), limit = rng() % 4 == 0 ? rng() % 50 : UINT64_MAX;
      std::vector<uint64_t> want;
      if (a <= b) {
        for (auto it = ref.lower_bound(a); it != ref.end() && it->first <= b && want.size() < limit; ++it)
          want.push_back(it->first);
      } else {
        for (auto it = ref.upper_bound(a); it != ref.begin();) {
          --it;
          if (it->first < b || want.size() >= limit) break;
          want.push_back(it->first);
        }
      }
      ASSERT_EQ(t.walk(a, b, limit), want) << "walk " << a << ".." << b << " limit " << limit;
      continue;
    } else if (op < 94) {
      uint64_t a = key(), b = key(), stride = 1 + rng() % 9, limit = rng() % 3 == 0 ? rng() % 20 : UINT64_MAX;
      std::vector<uint64_t> in;
      if (a <= b) {
        for (auto it = ref.lower_bound(a); it != ref.end() && it->first <= b; ++it) in.push_back(it->first);
      } else {
        for (auto it = ref.upper_bound(a); it != ref.begin();) {
          --it;
          if (it->first < b) break;
          in.push_back(it->first);
        }
      }
      std::vector<uint64_t> want;
      for (uint64_t i = 0; i < in.size() && want.size() < limit; i += stride) want.push_back(in[i]);
      ASSERT_EQ(t.skip(a, b, limit, stride), want) << "skip " << a << ".." << b << " by " << stride;
      continue;
    } else if (op < 97) {
      uint64_t a = key(), b = key();
      uint64_t lo = std::min(a, b), hi = std::max(a, b);
      uint64_t want = (uint64_t)std::distance(ref.lower_bound(lo), ref.upper_bound(hi));
      ASSERT_EQ(t.size(a, b), want) << "size " << a << " " << b;
      continue;
    } else {
      uint64_t a = key(), b = key();
      uint64_t span = a > b ? a - b : b - a;
      // The added 1 keeps the stride above zero when a equals b, and it caps the rows at the
      // divisor, at most 30: a span of 100 with divisor 30 gives stride 4 and 26 rows.
      uint64_t stride = span / (1 + rng() % 30) + 1;
      expect_rows(ref, t.sample(a, b, stride), a, b, stride);
      // A failed ASSERT inside expect_rows returns from that function alone, so the loop has to be
      // left here.
      if (HasFatalFailure()) return;
      continue;
    }
    if (rc.check_every > 0 && step % rc.check_every == 0) {
      uint64_t n = 0;
      std::string why = t.check(&n);
      ASSERT_EQ(why, "") << "after " << what << " at step " << step;
      ASSERT_EQ(n, ref.size()) << "after " << what;
    }
    // Reopening falls on the last step of each stretch, 1499, 2999 and so on for 1500, and t is
    // used further on the reopened store.
    if (rc.reopen_every > 0 && step % rc.reopen_every == rc.reopen_every - 1) {
      reopen();
      ASSERT_EQ(t.check(), "") << "after reopening";
    }
  }
  std::string why;
  ASSERT_TRUE(session->quiet(&why)) << why;
  reopen();
  uint64_t n = 0;
  ASSERT_EQ(t.check(&n), "");
  ASSERT_EQ(n, ref.size());
  std::vector<uint64_t> all;
  for (auto &kv : ref) all.push_back(kv.first);
  ASSERT_EQ(t.walk(0, UINT64_MAX), all);
  for (auto &kv : ref) ASSERT_EQ(t.resolve(kv.first).value, kv.second);
}

// With 600 keys and 6000 steps the same keys are replaced and removed many times over, while
// random draws below 1 << 20 seldom hit a stored key.
const RandomCase kRandomCases[] = {
    {"SmallBlocksDenseKeys", false, 600, 6000, 1, 1500},
    {"SmallBlocksSparseKeys", false, 1u << 20, 8000, 1, 2000},
    {"SmallBlocksManyKeys", false, 40000, 20000, 25, 5000},
    {"GrowingRoot", true, 200000, 30000, 50, 7000},
};

INSTANTIATE_TEST_SUITE_P(Sequences, RandomTree, ::testing::ValuesIn(kRandomCases),
                         [](const ::testing::TestParamInfo<RandomCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace coll_test
