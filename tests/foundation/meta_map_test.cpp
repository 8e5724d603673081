/*
 * Tests a hash map from 64-bit keys to 64-bit values: when it grows, when it keeps its table,
 * where colliding keys land, and whether it gives its memory back. The caller computes the hash
 * and passes it beside the key, so most tests use the map's own hash function while the collision
 * test picks hashes that name the home slot directly. The last test runs random operations against
 * std::unordered_map as the reference.
 */
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "foundation/meta_map.h"
#include "qv/memory.h"

namespace {

// A zeroed map is a valid empty one. The destructor releases the table even when a failed ASSERT
// leaves the test early.
struct map_fixture_t {
  qv_meta_map_t map{};
  ~map_fixture_t() { qv_meta_map__destroy(&map); }
};

// Returns 0 for an absent key, so tests that tell present from absent store values other than 0.
uint64_t value_of(const qv_meta_map_t &map, uint64_t key) {
  uint64_t v = 0;
  return qv_meta_map__get(&map, key, qv_meta_map__key_hash(key), &v) ? v : 0;
}

TEST(MetaMap, KeyHash) {
  EXPECT_EQ(qv_meta_map__key_hash(1), 0xb456bcfc34c2cb2cULL);
  EXPECT_EQ(qv_meta_map__key_hash(0), 0u);
}

TEST(MetaMap, NeverUsedMapFindsNothing) {
  map_fixture_t f;
  uint64_t v = 99;
  EXPECT_FALSE(qv_meta_map__get(&f.map, 1, qv_meta_map__key_hash(1), &v));
  // A failed lookup leaves the output as it was.
  EXPECT_EQ(v, 99u);
  qv_meta_map__update(&f.map, 1, qv_meta_map__key_hash(1), 5);  // absent: nothing
  EXPECT_EQ(f.map.capacity, 0u);
}

TEST(MetaMap, GrowthPoints) {
  map_fixture_t f;
  ASSERT_TRUE(qv_meta_map__put(&f.map, 1000, qv_meta_map__key_hash(1000), 1));
  EXPECT_EQ(f.map.capacity, 64u);
  // The limit is nine tenths of the capacity, rounded down: 57 of 64, and 115 of 128 after the
  // growth.
  EXPECT_EQ(f.map.grow_limit, 57u);
  EXPECT_EQ(f.map.mask, 63u);
  // Keys 1 to 56 join key 1000, which makes 57 entries: exactly the limit, with no growth yet.
  for (uint64_t k = 1; k < 57; k++) ASSERT_TRUE(qv_meta_map__put(&f.map, k, qv_meta_map__key_hash(k), k + 1));
  EXPECT_EQ(f.map.count, 57u);
  EXPECT_EQ(f.map.capacity, 64u);
  // The 58th insertion doubles the table before inserting.
  ASSERT_TRUE(qv_meta_map__put(&f.map, 57, qv_meta_map__key_hash(57), 58));
  EXPECT_EQ(f.map.capacity, 128u);
  EXPECT_EQ(f.map.grow_limit, 115u);
  EXPECT_EQ(f.map.mask, 127u);
  EXPECT_EQ(f.map.count, 58u);
  EXPECT_EQ(value_of(f.map, 1000), 1u);
  for (uint64_t k = 1; k <= 57; k++) EXPECT_EQ(value_of(f.map, k), k + 1) << k;
}

TEST(MetaMap, Allocate) {
  map_fixture_t f;
  ASSERT_TRUE(qv_meta_map__allocate(&f.map, 100));
  EXPECT_EQ(f.map.capacity, 128u);
  EXPECT_EQ(f.map.grow_limit, 115u);
  qv_meta_map__put(&f.map, 7, qv_meta_map__key_hash(7), 70);
  // Kept to show that the next call reuses the same table instead of allocating one.
  qv_meta_map_entry_t *entries = f.map.entries;
  // Room enough: only the slots and the count are cleared.
  ASSERT_TRUE(qv_meta_map__allocate(&f.map, 10));
  EXPECT_EQ(f.map.capacity, 128u);
  EXPECT_EQ(f.map.entries, entries);
  EXPECT_EQ(f.map.count, 0u);
  EXPECT_EQ(value_of(f.map, 7), 0u);
  ASSERT_TRUE(qv_meta_map__allocate(&f.map, 129));
  EXPECT_EQ(f.map.capacity, 256u);
  ASSERT_TRUE(qv_meta_map__allocate(&f.map, 0));
  EXPECT_EQ(f.map.capacity, 256u);
}

TEST(MetaMap, SameHomeSlotAndRobinHoodOrder) {
  map_fixture_t f;
  // Hashes are the caller's: choose them to collide.
  qv_meta_map__put(&f.map, 100, 5, 1);
  qv_meta_map__put(&f.map, 200, 5, 2);
  EXPECT_EQ(f.map.entries[5].key, 100u);
  EXPECT_EQ(f.map.entries[6].key, 200u);
  // A key one slot from its home is displaced by one that is further from
  // its own.
  qv_meta_map__put(&f.map, 300, 6, 3);
  // Key 400 starts at slot 5 and ties with 100 there (distance 0) and with 200 in slot 6 (distance
  // 1). In slot 7 it is 2 from home while 300 is only 1 from its home 6, so 400 takes the slot and
  // 300 moves to 8.
  qv_meta_map__put(&f.map, 400, 5, 4);
  EXPECT_EQ(f.map.entries[7].key, 400u);
  EXPECT_EQ(f.map.entries[8].key, 300u);
  uint64_t v;
  struct {
    uint64_t key, hash, value;
  } present[] = {{100, 5, 1}, {200, 5, 2}, {300, 6, 3}, {400, 5, 4}};
  for (const auto &p : present) {
    ASSERT_TRUE(qv_meta_map__get(&f.map, p.key, p.hash, &v)) << p.key;
    EXPECT_EQ(v, p.value);
  }
  // Absent keys: one stopped by a resident nearer its home than the probe
  // has gone (slot 8), one by an empty slot.
  EXPECT_FALSE(qv_meta_map__get(&f.map, 500, 5, &v));
  EXPECT_FALSE(qv_meta_map__get(&f.map, 600, 9, &v));
  // Wrap-around at the end of the table.
  qv_meta_map__put(&f.map, 700, 63, 7);
  // Slot 63 is the last of 64 and already taken, so the probe goes on at (63 + 1) & 63 = 0.
  qv_meta_map__put(&f.map, 800, 63, 8);
  EXPECT_EQ(f.map.entries[0].key, 800u);
  ASSERT_TRUE(qv_meta_map__get(&f.map, 800, 63, &v));
  EXPECT_EQ(v, 8u);
}

TEST(MetaMap, UpdateOnlyPresentKeys) {
  map_fixture_t f;
  qv_meta_map__put(&f.map, 1, qv_meta_map__key_hash(1), 10);
  qv_meta_map__update(&f.map, 1, qv_meta_map__key_hash(1), 11);
  qv_meta_map__update(&f.map, 2, qv_meta_map__key_hash(2), 22);
  EXPECT_EQ(value_of(f.map, 1), 11u);
  EXPECT_EQ(value_of(f.map, 2), 0u);
  EXPECT_EQ(f.map.count, 1u);
}

TEST(MetaMap, ManyKeysAgainstStdMapAndCountedMemory) {
  // Read before the map exists; the inner block ends the map's life before the count is compared
  // again.
  int64_t before = qv_tls_malloc_counter;
  {
    map_fixture_t f;
    std::unordered_map<uint64_t, uint64_t> want;
    std::mt19937_64 rng(1);
    // A key drawn again takes the update branch and leaves the size as it is, so the loop runs
    // until there are 20000 distinct keys.
    while (want.size() < 20000) {
      // Setting the low bit keeps the value from being 0, which value_of returns for an absent
      // key.
      uint64_t k = rng() % 1000000, v = rng() | 1;
      uint64_t h = qv_meta_map__key_hash(k);
      uint64_t old;
      if (qv_meta_map__get(&f.map, k, h, &old)) {
        ASSERT_EQ(old, want[k]);
        qv_meta_map__update(&f.map, k, h, v);
      } else {
        ASSERT_TRUE(qv_meta_map__put(&f.map, k, h, v));
      }
      want[k] = v;
    }
    EXPECT_EQ(f.map.count, want.size());
    EXPECT_EQ(f.map.capacity, 32768u);  // 20000 > 16384 * 0.9
    for (auto [k, v] : want) ASSERT_EQ(value_of(f.map, k), v);
    // Inserted keys are below 1000000, so none of these can be present.
    for (uint64_t k = 1000000; k < 1010000; k++) ASSERT_EQ(value_of(f.map, k), 0u);
  }
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

}  // namespace
