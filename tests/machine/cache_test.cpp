// The block cache: map sizing, the Robin Hood map against a reference map,
// pinning and the idle list, new blocks, loads by id and by cursor, and
// eviction that writes dirty blocks and reads them back intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "machine/sorted_block.h"
#include "qv/codec.h"
#include "machine_fixture.h"

namespace {

uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

qv_block_t *bare_block(uint64_t id) {
  qv_block_t *b = qv_block__new(0);
  b->id = id;
  return b;
}

// Writes n entries derived from the block's id.
void fill(qv_block_t *b, uint32_t n) {
  qv_sbi_entry_t scratch[QV_BLOCK_ENTRIES_MAX];
  std::mt19937_64 rng(b->id);
  for (uint32_t i = 0; i < n; i++) {
    qv_sbi_entry_t e{};
    e.key = 10 + i;
    e.value = rng();
    e.count = 1;
    e.tag = QV_INT;
    qv_sbi_block__add_value(nullptr, b, &e, scratch);
  }
}

void expect_filled(const qv_block_t *b, uint64_t id, uint32_t n) {
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->id, id);
  ASSERT_EQ(b->entries, n);
  std::mt19937_64 rng(id);
  for (uint32_t i = 0; i < n; i++) {
    EXPECT_EQ(b->payload[i].key, 10 + i);
    EXPECT_EQ(b->payload[i].value, rng());
  }
}

struct cache_sizes {
  uint64_t limit, capacity;
};

class CacheCapacity : public testing::TestWithParam<cache_sizes> {};

TEST_P(CacheCapacity, FollowsTheLimit) {
  qv_cache_t c;
  ASSERT_TRUE(qv_cache__create(&c, GetParam().limit));
  EXPECT_EQ(c.capacity, GetParam().capacity);
  EXPECT_EQ(c.mask, c.capacity - 1);
  EXPECT_EQ(c.grow_at, c.capacity * 45 / 50);
  EXPECT_EQ(c.slots_bytes, c.capacity * 16);
  EXPECT_EQ(c.lru_head->next, c.lru_tail);
  EXPECT_EQ(c.lru_tail->prev, c.lru_head);
  EXPECT_EQ(c.limit, GetParam().limit);
  qv_cache__destroy(&c, nullptr, 1);
}

// The map holds the smallest power of two of slots that is not below 90%
// of the number of the largest blocks (49152 bytes) that fit the limit,
// plus one: the cases need exactly a power of two of slots, or one more.
INSTANTIATE_TEST_SUITE_P(Limits, CacheCapacity,
                         testing::Values(cache_sizes{0, 1}, cache_sizes{49151, 1}, cache_sizes{1 << 20, 32},
                                         cache_sizes{1ull << 30, 32768}, cache_sizes{49152ull * 2, 2},
                                         cache_sizes{49152ull * 3, 4}, cache_sizes{49152ull * 14, 16},
                                         cache_sizes{49152ull * 17, 16}, cache_sizes{49152ull * 18, 32},
                                         cache_sizes{49152ull * 1165084, 1ull << 20},
                                         cache_sizes{49152ull * 1165085, 1ull << 21},
                                         cache_sizes{49152ull * 596523235, 1ull << 29},
                                         cache_sizes{49152ull * 596523236, 1ull << 30},
                                         cache_sizes{(1ull << 27) << 20, 1ull << 32}));

TEST(CacheMap, OneSlotMapGrowsToTwoAtTheFirstInsert) {
  qv_cache_t c;
  ASSERT_TRUE(qv_cache__create(&c, 1000));
  ASSERT_EQ(c.capacity, 1u);
  qv_block_t *b = bare_block(5);
  qv_cache_map__put(&c, b);
  EXPECT_EQ(c.capacity, 2u);
  EXPECT_EQ(c.used, 1u);
  EXPECT_EQ(qv_cache_map__get(&c, 5), b);
  qv_cache__destroy(&c, nullptr, 1);
}

TEST(CacheMap, CollidingIdsStayReachableThroughRemovals) {
  qv_cache_t c;
  ASSERT_TRUE(qv_cache__create(&c, 1 << 20));  // 32 slots
  std::vector<uint64_t> same_home;
  for (uint64_t id = 1; same_home.size() < 6; id++)
    if ((fmix64(id) & c.mask) == 7) same_home.push_back(id);
  for (uint64_t id : same_home) qv_cache_map__put(&c, bare_block(id));
  for (size_t gone = 0; gone < same_home.size(); gone++) {
    for (size_t i = gone; i < same_home.size(); i++) {
      qv_block_t *b = qv_cache_map__get(&c, same_home[i]);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->id, same_home[i]);
    }
    // Remove from the middle of the run first.
    size_t victim = gone + (same_home.size() - gone) / 2;
    qv_cache_map__remove(&c, same_home[victim], nullptr);
    EXPECT_EQ(qv_cache_map__get(&c, same_home[victim]), nullptr);
    std::swap(same_home[victim], same_home[gone]);
  }
  EXPECT_EQ(c.used, 0u);
  for (uint64_t i = 0; i < c.capacity; i++) EXPECT_EQ(c.slots[i].block, nullptr);
  qv_cache__destroy(&c, nullptr, 1);
}

TEST(CacheMap, MatchesAReferenceMapUnderRandomOperations) {
  std::mt19937_64 rng(3);
  qv_cache_t c;
  ASSERT_TRUE(qv_cache__create(&c, 100000));
  std::unordered_map<uint64_t, qv_block_t *> ref;
  for (int step = 0; step < 50000; step++) {
    uint64_t id = 1 + rng() % 600;
    switch (rng() % 4) {
      case 0:
      case 1:
        if (!ref.count(id)) {
          qv_block_t *b = bare_block(id);
          qv_cache_map__put(&c, b);
          ref[id] = b;
        }
        break;
      case 2:
        qv_cache_map__remove(&c, id, nullptr);
        ref.erase(id);
        break;
      case 3:
        if (ref.count(id)) {
          qv_block_t *b = bare_block(id);
          qv_cache_map__replace(&c, b);
          qv_block__free(ref[id], nullptr);
          ref[id] = b;
        }
        break;
    }
    ASSERT_EQ(c.used, ref.size());
    ASSERT_LT(c.used, c.capacity);
    uint64_t probe = 1 + rng() % 700;
    auto it = ref.find(probe);
    ASSERT_EQ(qv_cache_map__get(&c, probe), it == ref.end() ? nullptr : it->second) << "step " << step;
  }
  for (auto &[id, b] : ref) ASSERT_EQ(qv_cache_map__get(&c, id), b);
  testing::internal::CaptureStdout();
  qv_block_t *stray = bare_block(100000);
  qv_cache_map__replace(&c, stray);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed replace\n");
  qv_block__free(stray, nullptr);
  qv_cache__destroy(&c, nullptr, 1);
}

// What a broken reference count writes on standard error: the shipped
// line, or in the test build "broken reference count: " and the operation,
// which also fails the machine's call (its error is cleared again here).
void expect_broken(qv_machine_t *m, const std::string &err, const char *shipped, const char *operation) {
#if defined(QV_TEST_BUILD)
  (void)shipped;
  const std::string why = std::string("broken reference count: ") + operation;
  EXPECT_EQ(err, why + "\n");
  EXPECT_EQ(m->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(std::string((const char *)m->error_msg.data, m->error_msg.size), why);
  EXPECT_EQ(m->halted, 1u);
  m->error_code = QV_ERROR_NONE;
  m->error_msg.size = 0;
  m->halted = 0;
#else
  (void)operation;
  EXPECT_EQ(err, shipped);
  EXPECT_EQ(m->error_code, (uint32_t)QV_ERROR_NONE);
#endif
}

struct cache_test : testing::Test {
  test_program p;
};

TEST_F(cache_test, PinningAndReleasingMovesBlocksOnAndOffTheIdleList) {
  test_machine tm(&p.prog, 1ull << 30);
  qv_cache_t *c = &tm.m->cache;
  qv_block_t *a = qv_cache__new_block(c, 0, QV_BLOCK_TYPE_NODE_TIME, tm.m);
  qv_block_t *b = qv_cache__new_block(c, 1, QV_BLOCK_TYPE_NODE_LIST, tm.m);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(a->refcount, 1u);
  EXPECT_EQ(b->block_type, (uint32_t)QV_BLOCK_TYPE_NODE_LIST);
  EXPECT_TRUE(a->flags & QV_BLOCK_FLAG_DIRTY);
  qv_cache__release(tm.m, a);
  qv_cache__release(tm.m, b);
  EXPECT_EQ(c->lru_length, 2u);
  EXPECT_EQ(c->lru_head->next, b);  // most recently idle first
  EXPECT_EQ(c->lru_tail->prev, a);

  EXPECT_EQ(qv_cache__acquire(c, 1), a);
  EXPECT_EQ(a->refcount, 1u);
  EXPECT_EQ(a->prev, nullptr);
  EXPECT_EQ(c->lru_length, 1u);
  EXPECT_EQ(qv_cache__acquire(c, 1), a);
  EXPECT_EQ(a->refcount, 2u);
  EXPECT_EQ(qv_cache__acquire(c, 77), nullptr);

  testing::internal::CaptureStderr();
  qv_cache__lru_add(tm.m, a);  // pinned: refused
  expect_broken(tm.m, testing::internal::GetCapturedStderr(), "Quivane Memory Error!\n",
                "idle listing of a pinned block");
  qv_cache__release(tm.m, a);
  qv_cache__release(tm.m, a);
  testing::internal::CaptureStderr();
  qv_cache__release(tm.m, a);  // past zero
  expect_broken(tm.m, testing::internal::GetCapturedStderr(), "inconsistency error (qv_cache__release)\n",
                "release of an unpinned block");
  EXPECT_EQ(a->refcount, 0u);
  EXPECT_EQ(c->lru_length, 2u);
  testing::internal::CaptureStderr();
  qv_cache__lru_add(tm.m, a);  // already listed
  expect_broken(tm.m, testing::internal::GetCapturedStderr(), "lru inconsistency 1\n",
                "lru inconsistency of block 1");
  EXPECT_EQ(c->lru_length, 2u);
}

TEST_F(cache_test, PeekingTakesNoPinAndCountsAsAUse) {
  test_machine tm(&p.prog, 1ull << 30);
  qv_cache_t *c = &tm.m->cache;
  qv_block_t *b[4];
  for (qv_block_t *&x : b) x = qv_cache__new_block(c, 0, QV_BLOCK_TYPE_NODE_TIME, tm.m);
  for (qv_block_t *x : b) qv_cache__release(tm.m, x);
  // Idle from the most recent: 4 3 2 1.
  auto order = [&] {
    std::vector<uint64_t> ids;
    for (qv_block_t *x = c->lru_head->next; x != c->lru_tail; x = x->next) ids.push_back(x->id);
    return ids;
  };
  ASSERT_EQ(order(), (std::vector<uint64_t>{4, 3, 2, 1}));
  // The two most recent stay where they are; an older one comes first.
  EXPECT_EQ(qv_cache__peek(c, 3), b[2]);
  EXPECT_EQ(order(), (std::vector<uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(qv_cache__peek(c, 1), b[0]);
  EXPECT_EQ(order(), (std::vector<uint64_t>{1, 4, 3, 2}));
  EXPECT_EQ(b[0]->refcount, 0u);
  EXPECT_EQ(c->lru_length, 4u);
  // A pinned block is left off the list; a block not cached is not there.
  qv_cache__pin(c, b[1]);
  EXPECT_EQ(b[1]->refcount, 1u);
  EXPECT_EQ(order(), (std::vector<uint64_t>{1, 4, 3}));
  EXPECT_EQ(qv_cache__peek(c, 2), b[1]);
  EXPECT_EQ(b[1]->refcount, 1u);
  EXPECT_EQ(order(), (std::vector<uint64_t>{1, 4, 3}));
  EXPECT_EQ(qv_cache__peek(c, 99), nullptr);
  qv_cache__release(tm.m, b[1]);
  EXPECT_EQ(order(), (std::vector<uint64_t>{2, 1, 4, 3}));
  // A block removed from the map, or replaced in it, is not found again
  // through the ids looked up lately.
  ASSERT_EQ(qv_cache__acquire(c, 4), b[3]);  // off the list, then out of the map
  qv_cache_map__remove(c, 4, &tm.m->cursors.items[0]);
  EXPECT_EQ(qv_cache__peek(c, 4), nullptr);
  EXPECT_EQ(qv_cache_map__get(c, 4), nullptr);
  qv_block_t *old = qv_cache__acquire(c, 3);  // pinned: off the list
  qv_block_t *other = qv_block__new(0);
  other->id = 3;
  qv_cache_map__replace(c, other);
  EXPECT_EQ(qv_cache__peek(c, 3), other);
  EXPECT_EQ(qv_cache_map__get(c, 3), other);
  qv_block__free(old, nullptr);
  qv_cache__lru_add(tm.m, other);
  EXPECT_EQ(order(), (std::vector<uint64_t>{3, 2, 1}));
}

TEST_F(cache_test, AnIdleBlockMissingFromTheListIsReportedAndStillPinned) {
  test_machine tm(&p.prog, 1ull << 30);
  qv_block_t *b = qv_cache__new_block(&tm.m->cache, 0, 3, tm.m);
  b->refcount = 0;  // idle, but never listed
#if defined(QV_TEST_BUILD)
  // No call to fail: the test build stops there.
  EXPECT_DEATH(qv_cache__acquire(&tm.m->cache, b->id),
               "broken reference count: lru inconsistency: an idle block off the list");
#else
  testing::internal::CaptureStderr();
  EXPECT_EQ(qv_cache__acquire(&tm.m->cache, b->id), b);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lru inconsistency...\n");
  EXPECT_EQ(b->refcount, 1u);
  b->refcount = 0;
#endif
  testing::internal::CaptureStderr();
  EXPECT_TRUE(qv_machine_load(tm.m, b->id));  // no store: the cached block it must be
  expect_broken(tm.m, testing::internal::GetCapturedStderr(), "lru inconsistency...\n",
                "lru inconsistency: an idle block off the list");
  EXPECT_EQ(tm.m->loaded_block, b);
  EXPECT_EQ(tm.m->cache.used, 1u);
}

TEST_F(cache_test, FlushWritesIdleDirtyBlocksAndLeavesPinnedOnes) {
  test_store st;
  test_machine tm(&p.prog, 1ull << 30);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  std::vector<qv_block_t *> blocks;
  for (int i = 0; i < 50; i++) {
    qv_block_t *b = qv_cache__new_block(&tm.m->cache, 0, 3, tm.m);
    fill(b, 3);
    blocks.push_back(b);
    if (i % 5 != 0) qv_cache__release(tm.m, b);
  }
  qv_block_t *refused = blocks[0];
  EXPECT_TRUE(qv_cache__flush(tm.m, &refused));
  EXPECT_EQ(refused, nullptr);
  for (int i = 0; i < 50; i++) {
    qv_buffer_t view{};
    bool pinned = i % 5 == 0;
    EXPECT_EQ((blocks[i]->flags & QV_BLOCK_FLAG_DIRTY) != 0, pinned);
    EXPECT_EQ(qv_store__read(&tm.m->store, blocks[i]->id, &view), pinned ? QV_STORE_MISSING : QV_STORE_FOUND);
  }
  qv_store__abort(&tm.m->store);

  // Without a write transaction the first dirty block is refused.
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  qv_cache__release(tm.m, blocks[0]);
  EXPECT_FALSE(qv_cache__flush(tm.m, &refused));
  EXPECT_EQ(refused, blocks[0]);
  qv_store__abort(&tm.m->store);
}

// Blocks made with gaps between their ids, released in a shuffled order: the
// first one a read-only flush offers the store is the one with the lowest id.
void expect_lowest_id_refused_first(test_program &p, uint64_t gap) {
  test_store st;
  test_machine tm(&p.prog, 1ull << 30);
  std::vector<qv_block_t *> blocks;
  for (int i = 0; i < 3000; i++) {
    tm.m->last_block_id += gap - 1;
    blocks.push_back(qv_cache__new_block(&tm.m->cache, 0, 3, tm.m));
  }
  std::mt19937_64 rng(9);
  std::vector<qv_block_t *> order = blocks;
  std::shuffle(order.begin(), order.end(), rng);
  for (qv_block_t *b : order)
    if (b != blocks[0]) qv_cache__release(tm.m, b);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  qv_block_t *refused = nullptr;
  EXPECT_FALSE(qv_cache__flush(tm.m, &refused));
  EXPECT_EQ(refused, blocks[1]);  // blocks[0] is pinned
  qv_cache__release(tm.m, blocks[0]);
  EXPECT_FALSE(qv_cache__flush(tm.m, &refused));
  EXPECT_EQ(refused, blocks[0]);
  qv_store__abort(&tm.m->store);
}

TEST_F(cache_test, FlushOffersBlocksInIdOrderWhetherIdsAreCloseOrFarApart) {
  expect_lowest_id_refused_first(p, 1);
  expect_lowest_id_refused_first(p, 1000);
}

TEST_F(cache_test, FlushWritesEveryBlockInIdOrderAndReportsPinnedOnes) {
  test_store st;
  test_machine tm(&p.prog, 1ull << 30);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  std::vector<qv_block_t *> blocks;
  for (int i = 0; i < 2000; i++) {
    if (i % 7 == 3) tm.m->last_block_id += 5000;  // a sparse stretch of ids
    qv_block_t *b = qv_cache__new_block(&tm.m->cache, 0, 3, tm.m);
    fill(b, 4);
    blocks.push_back(b);
    if (i % 100 != 0) qv_cache__release(tm.m, b);
  }
  static std::vector<uint64_t> reported;
  reported.clear();
  qv_block_t *refused = nullptr;
  EXPECT_TRUE(qv_cache__flush_reporting(tm.m, &refused, [](qv_machine_t *, qv_block_t *b) { reported.push_back(b->id); }));
  EXPECT_EQ(refused, nullptr);
  std::sort(reported.begin(), reported.end());
  std::vector<uint64_t> pinned;
  for (int i = 0; i < 2000; i += 100) pinned.push_back(blocks[i]->id);
  EXPECT_EQ(reported, pinned);
  for (int i = 0; i < 2000; i++) {
    qv_buffer_t view{};
    bool is_pinned = i % 100 == 0;
    EXPECT_EQ(qv_store__read(&tm.m->store, blocks[i]->id, &view), is_pinned ? QV_STORE_MISSING : QV_STORE_FOUND);
  }
  qv_store__abort(&tm.m->store);
}

TEST_F(cache_test, PooledBlocksComeBackAsNewWhenTheirRoomIsReused) {
  test_machine tm(&p.prog, 1ull << 30);
  qv_cache_t *c = &tm.m->cache;
  ASSERT_NE(c->pool, nullptr);
  // More than one chunk of the smallest class each round.
  for (int round = 0; round < 3; round++) {
    std::vector<qv_block_t *> blocks;
    for (int i = 0; i < 10000; i++) blocks.push_back(qv_cache__new_block(c, 0, 3, tm.m));
    for (qv_block_t *b : blocks) {
      ASSERT_EQ(b->pooled, 1u);
      ASSERT_EQ(b->payload, (qv_sbi_entry_t *)(b + 1));
      ASSERT_EQ(b->entries, 0u);
      ASSERT_EQ(b->flags, QV_BLOCK_FLAG_DIRTY);
      ASSERT_EQ(b->refcount, 1u);
      ASSERT_EQ(b->prev, nullptr);
    }
    // Grow some past their first payload, which then lies outside the pool.
    for (int i = 0; i < 10000; i += 97) {
      if (i % 2 == 0) {
        qv_sbi_block__scale_up(blocks[i]);
        qv_sbi_block__scale_up(blocks[i]);
      }
      fill(blocks[i], i % 2 ? 5 : 40);
    }
    for (int i = 0; i < 10000; i += 97) expect_filled(blocks[i], blocks[i]->id, i % 2 ? 5 : 40);
    // Half go one by one, the rest with the cache.
    for (int i = 0; i < 10000; i += 2) qv_cache_map__remove(c, blocks[i]->id, &tm.m->cursors.items[0]);
    qv_cache__empty(c, tm.m);
  }
}

TEST_F(cache_test, BlocksFromTheCacheAreCountedExactly) {
  test_machine tm(&p.prog, 1ull << 30);
  qv_cache_t *c = &tm.m->cache;
  // The map, made with the first block, is large enough for every block
  // below: besides it only blocks are counted, and it stays when the cache
  // is emptied.
  int64_t before = qv_tls_malloc_counter;
  std::vector<qv_block_t *> blocks;
  // Every size class comes from the pool.
  for (int i = 0; i < 10000; i++) blocks.push_back(qv_cache__new_block(c, (uint8_t)(i % 8), 3, tm.m));
  const int64_t map = (int64_t)(c->slots_bytes + (c->capacity + 63) / 64 * 8);
  int64_t expected = 0;
  for (int i = 0; i < 10000; i++) expected += (int64_t)(sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(i % 8));
  EXPECT_EQ(qv_tls_malloc_counter - before, map + expected);
  for (int i = 0; i < 10000; i++) EXPECT_EQ(blocks[i]->pooled, 1u) << "class " << i % 8;
  qv_cache__empty(c, tm.m);
  EXPECT_EQ(qv_tls_malloc_counter - before, map);
  // The same again from the room the first ones left.
  for (int i = 0; i < 10000; i++) blocks[i] = qv_cache__new_block(c, (uint8_t)(i % 8), 3, tm.m);
  EXPECT_EQ(qv_tls_malloc_counter - before, map + expected);
  qv_cache__empty(c, tm.m);
  EXPECT_EQ(qv_tls_malloc_counter - before, map);
}

// A machine that caches no block (an empty main) never makes the map, large
// as its limit may make it; whatever the machine made is given back.
TEST_F(cache_test, TheMapIsMadeAtTheFirstBlockOnly) {
  for (uint64_t limit : {1ull << 20, 1ull << 30}) {
    SCOPED_TRACE(limit);
    const int64_t start = qv_tls_malloc_counter;
    {
      test_machine tm(&p.prog, limit);
      qv_cache_t *c = &tm.m->cache;
      EXPECT_EQ(c->slots, nullptr);
      EXPECT_EQ(c->occupied, nullptr);
      EXPECT_EQ(qv_cache_map__get(c, 7), nullptr);
      EXPECT_TRUE(qv_cache__room_for(c, 1));
      EXPECT_FALSE(qv_cache__any_dirty(c));
      qv_block_t *refused = nullptr;
      EXPECT_TRUE(qv_cache__flush(tm.m, &refused));
      qv_cache__empty(c, tm.m);
      EXPECT_EQ(c->slots, nullptr);
      const int64_t before = qv_tls_malloc_counter;
      qv_block_t *b = qv_cache__new_block(c, 1, 3, tm.m);
      ASSERT_NE(b, nullptr);
      ASSERT_NE(c->slots, nullptr);
      EXPECT_EQ(qv_tls_malloc_counter - before, (int64_t)(c->slots_bytes + (c->capacity + 63) / 64 * 8 +
                                                          sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(1)));
      EXPECT_EQ(qv_cache_map__get(c, b->id), b);
      qv_cache__release(tm.m, b);
      qv_cache__empty(c, tm.m);
    }
    qv_machine_t *idle = qv_machine__create(limit);
    ASSERT_NE(idle, nullptr);
    qv_machine__destroy(idle);
    EXPECT_EQ(qv_tls_malloc_counter, start);
  }
}

TEST_F(cache_test, DestroyWithoutAnErrorKeepsPinnedAndDirtyBlocks) {
  qv_machine_t m{};
  m.program = &p.prog;
  ASSERT_TRUE(qv_cache__create(&m.cache, 1ull << 30));
  qv_block_t *pinned = qv_cache__new_block(&m.cache, 0, 3, &m);
  qv_block_t *dirty = qv_cache__new_block(&m.cache, 0, 3, &m);
  qv_block_t *clean = qv_cache__new_block(&m.cache, 0, 3, &m);
  qv_cache__release(&m, dirty);
  qv_cache__release(&m, clean);
  clean->flags = 0;
  int64_t before = qv_tls_malloc_counter;
  testing::internal::CaptureStderr();
  qv_cache__destroy(&m.cache, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "destroying stack page during stop phase\ndestroying stack page during stop phase\n");
  // Only the clean block, the slots with their occupancy bits and the two
  // list ends were given back.
  EXPECT_EQ(before - qv_tls_malloc_counter, (int64_t)(sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(0) + 32768 * 16 +
                                                      32768 / 8 + 2 * sizeof(qv_block_t)));
  qv_block__free(pinned, &m);
  qv_block__free(dirty, &m);
}

TEST_F(cache_test, NewBlockRaisesTheLastIdByOneAndMarksTheRootDirty) {
  test_machine tm(&p.prog, 1ull << 30);
  qv_block_t *root_block = qv_block__new(0);
  root_block->id = UINT64_MAX;
  root_block->flags = 0;
  qv_object_t *root = qv_object__create(&p.prog.types.data[p.root]);
  root->owner = root_block;
  tm.m->root = root;
  tm.m->last_block_id = 41;
  qv_block_t *b = qv_cache__new_block(&tm.m->cache, 2, QV_BLOCK_TYPE_NODE_GEO, tm.m);
  EXPECT_EQ(b->id, 42u);
  EXPECT_EQ(tm.m->last_block_id, 42u);
  EXPECT_EQ(b->level, 1);
  EXPECT_EQ(b->size_class, 2);
  EXPECT_TRUE(root_block->flags & QV_BLOCK_FLAG_DIRTY);
  EXPECT_EQ(qv_cache_map__get(&tm.m->cache, 42), b);
  tm.m->root = nullptr;
  qv_object__finalize(root, tm.m);
  qv_block__free(root_block, tm.m);
}

TEST_F(cache_test, LoadOfIdZeroFailsWithoutAStore) {
  test_machine tm(&p.prog, 1ull << 30);
  EXPECT_FALSE(qv_machine_load(tm.m, 0));
  EXPECT_EQ(tm.m->error_code, (uint32_t)QV_ERROR_WRONG_NULL);
}

TEST_F(cache_test, ACachedBlockIsTakenFromTheCacheNotTheStore) {
  test_machine tm(&p.prog, 1ull << 30);
  qv_block_t *b = qv_cache__new_block(&tm.m->cache, 0, 3, tm.m);
  qv_cache__release(tm.m, b);
  ASSERT_TRUE(qv_machine_load(tm.m, b->id));  // no transaction is open
  EXPECT_EQ(tm.m->loaded_block, b);
  EXPECT_EQ(tm.m->loaded_id, b->id);
  EXPECT_EQ(b->refcount, 1u);
  EXPECT_EQ(tm.m->cache.lru_length, 0u);
}

TEST_F(cache_test, WithALimitOfZeroAnIdleBlockIsWrittenAndEvictedAtOnce) {
  test_store st;
  test_machine tm(&p.prog, 0);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  qv_block_t *b = qv_cache__new_block(&tm.m->cache, 0, 3, tm.m);
  uint64_t id = b->id;
  fill(b, 12);
  qv_cache__release(tm.m, b);
  EXPECT_EQ(qv_cache_map__get(&tm.m->cache, id), nullptr);
  EXPECT_EQ(tm.m->cache.lru_length, 0u);
  EXPECT_EQ(tm.m->cache.used, 0u);
  ASSERT_TRUE(qv_machine_load(tm.m, id));
  expect_filled(tm.m->loaded_block, id, 12);
  EXPECT_FALSE(tm.m->loaded_block->flags & QV_BLOCK_FLAG_DIRTY);
  qv_cache__release(tm.m, tm.m->loaded_block);
  qv_store__abort(&tm.m->store);
}

TEST_F(cache_test, EvictionUnderATinyLimitWritesDirtyBlocksAndLoadsThemBackIntact) {
  test_store st;
  const int n = 300;
  {
    test_machine tm(&p.prog, 0);
    // The write buffer takes its first megabyte now, so that the limit leaves
    // room for about 256 KB of blocks.
    qv_codec__reserve(&tm.m->block_buf, 1);
    tm.m->cache.limit = (uint64_t)qv_tls_malloc_counter + (256u << 10);
    ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
    std::vector<uint64_t> ids;
    for (int i = 0; i < n; i++) {
      qv_block_t *b = qv_cache__new_block(&tm.m->cache, 3, 3, tm.m);
      ids.push_back(b->id);
      fill(b, 20 + i % 100);
      qv_cache__release(tm.m, b);
      int64_t used = qv_tls_malloc_counter;
      // After an eviction the counter is back under the limit, or nothing
      // idle is left to evict.
      EXPECT_TRUE(used <= (int64_t)tm.m->cache.limit || tm.m->cache.lru_length == 0);
    }
    EXPECT_LT(tm.m->cache.used, (uint64_t)n);
    EXPECT_EQ(tm.m->error_code, 0u);
    // Every block comes back with its content, from the cache or the store;
    // loading them again keeps evicting.
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(qv_machine_load(tm.m, ids[i]));
      expect_filled(tm.m->loaded_block, ids[i], 20 + i % 100);
      qv_cache__release(tm.m, tm.m->loaded_block);
    }
    // The blocks still cached are written at the end of the call.
    for (uint64_t s = 0; s < tm.m->cache.capacity; s++) {
      qv_block_t *b = tm.m->cache.slots[s].block;
      if (b != nullptr && (b->flags & QV_BLOCK_FLAG_DIRTY)) {
        ASSERT_TRUE(qv_store__put(&tm.m->store, b, tm.cursor()));
      }
    }
    ASSERT_TRUE(qv_store__commit(&tm.m->store));
  }
  test_machine tm(&p.prog, 1ull << 30);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(qv_machine_load(tm.m, (uint64_t)i + 1));
    expect_filled(tm.m->loaded_block, (uint64_t)i + 1, 20 + i % 100);
  }
  qv_store__abort(&tm.m->store);
}

// The bytes the cache counts for its blocks, summed over the map.
uint64_t held_in_map(const qv_cache_t *c) {
  uint64_t sum = 0;
  for (uint64_t s = 0; c->slots != nullptr && s < c->capacity; s++) {
    const qv_block_t *b = c->slots[s].block;
    if (b == nullptr) continue;
    sum += sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(b->alloc_class);
    if (b->size_class != b->alloc_class) sum += QV_BLOCK_PAYLOAD_BYTES(b->size_class);
  }
  return sum;
}

TEST_F(cache_test, BelowWhatTheThreadHoldsTheFloorOfBlocksStaysCached) {
  test_store st;
  const int n = 120;
  const uint64_t block = sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(3);
  test_machine tm(&p.prog, 0);
  tm.m->cache.floor = 64u << 10;
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  std::vector<uint64_t> ids;
  for (int i = 0; i < n; i++) {
    qv_block_t *b = qv_cache__new_block(&tm.m->cache, 3, 3, tm.m);
    ids.push_back(b->id);
    fill(b, 20 + i % 100);
    qv_cache__release(tm.m, b);
    // Every release meets a limit of 0 by evicting down to the floor, and
    // no further.
    ASSERT_EQ(tm.m->cache.held, held_in_map(&tm.m->cache));
    ASSERT_LE(tm.m->cache.held, tm.m->cache.floor);
    if ((uint64_t)(i + 1) * block > tm.m->cache.floor) { ASSERT_GT(tm.m->cache.held + block, tm.m->cache.floor); }
  }
  EXPECT_EQ(tm.m->cache.used, tm.m->cache.floor / block);
  // A block that grew while pinned is counted at its new size once idle.
  qv_block_t *grown = qv_cache__new_block(&tm.m->cache, 0, 3, tm.m);
  qv_sbi_block__scale_up(grown);
  qv_sbi_block__scale_up(grown);
  fill(grown, 40);
  qv_cache__release(tm.m, grown);
  EXPECT_EQ(tm.m->cache.held, held_in_map(&tm.m->cache));
  // Every block comes back intact, from the cache or the store.
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(qv_machine_load(tm.m, ids[i]));
    expect_filled(tm.m->loaded_block, ids[i], 20 + i % 100);
    qv_cache__release(tm.m, tm.m->loaded_block);
    ASSERT_EQ(tm.m->cache.held, held_in_map(&tm.m->cache));
  }
  EXPECT_EQ(tm.m->error_code, 0u);
  qv_cache__empty(&tm.m->cache, tm.m);
  EXPECT_EQ(tm.m->cache.held, 0u);
  qv_store__abort(&tm.m->store);
}

TEST_F(cache_test, ADirtyBlockOfAReadOnlyCallStaysCachedAndFailsTheCall) {
  test_store st;
  test_machine tm(&p.prog, 0);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  qv_block_t *b = qv_cache__new_block(&tm.m->cache, 0, 3, tm.m);
  qv_cache__release(tm.m, b);
  EXPECT_EQ(tm.m->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(qv_cache_map__get(&tm.m->cache, b->id), b);
  EXPECT_EQ(tm.m->cache.lru_length, 1u);
  EXPECT_TRUE(b->flags & QV_BLOCK_FLAG_DIRTY);
  qv_store__abort(&tm.m->store);
}

// A slot block with a tree root, an empty slot and a value in place, and the
// root with one child reference.
struct slot_fixture {
  test_machine &tm;
  qv_block_t *slots, *root, *child;
  explicit slot_fixture(test_machine &t) : tm(t) {
    qv_cache_t *c = &tm.m->cache;
    slots = qv_cache__new_block(c, 0, QV_BLOCK_TYPE_NODE_SLOTS, tm.m);
    root = qv_cache__new_block(c, 0, QV_BLOCK_TYPE_NODE_TIME, tm.m);
    child = qv_cache__new_block(c, 0, QV_BLOCK_TYPE_NODE_TIME, tm.m);
    qv_sbi_entry_t scratch[16];
    qv_sbi_entry_t e{};
    e.count = 1;
    e.key = 0, e.tag = QV_BLOCK_REF, e.value = root->id;
    qv_sbi_block__add_value(nullptr, slots, &e, scratch);
    e.key = 1, e.tag = QV_ANY, e.value = 0;
    qv_sbi_block__add_value(nullptr, slots, &e, scratch);
    e.key = 2, e.tag = QV_INT, e.value = 5;
    qv_sbi_block__add_value(nullptr, slots, &e, scratch);
    qv_sbi_entry_t r{};
    r.key = 100, r.value = child->id, r.count = 1, r.level = 1, r.tag = QV_BLOCK_REF;
    qv_sbi_block__add(nullptr, root, &r, scratch);
    for (qv_block_t *b : {slots, root, child}) qv_cache__release(tm.m, b);
  }
  qv_sbi_cursor_t *cursor(uint64_t slot) {
    qv_sbi_cursor_t *cur = tm.cursor();
    cur->status = 0;
    cur->root_handle = slots->id << 12 | slot;
    cur->root_id = 0;
    cur->stack[0] = nullptr;
    cur->depth = 1;
    cur->need_load = 1;
    cur->inline_slot = 0;
    return cur;
  }
};

TEST_F(cache_test, CursorLoadResolvesTheSlotToTheTreeRoot) {
  test_machine tm(&p.prog, 1ull << 30);
  slot_fixture f(tm);
  qv_sbi_cursor_t *cur = f.cursor(0);
  tm.m->cursors.cur = cur;
  cur->ops->load(cur);
  EXPECT_EQ(cur->need_load, 0);
  EXPECT_EQ(cur->depth, 1);
  EXPECT_EQ(cur->stack[0], f.root);
  EXPECT_EQ(cur->root_id, f.root->id);
  EXPECT_EQ(f.root->refcount, 1u);
  EXPECT_EQ(f.slots->refcount, 0u);  // released again
  EXPECT_NE(f.slots->prev, nullptr);

  // One level down through the root's reference.
  qv_sbi_stack__prepare(cur, 0);
  cur->ops->load(cur);
  EXPECT_EQ(cur->stack[1], f.child);
  EXPECT_EQ(f.child->refcount, 1u);
  qv_sbi_stack__pop(cur, cur);
  qv_sbi_stack__pop(cur, cur);
  EXPECT_EQ(f.root->refcount, 0u);
  EXPECT_EQ(f.child->refcount, 0u);
}

TEST_F(cache_test, CursorLoadOfAnEmptySlotOrAValueInPlace) {
  test_machine tm(&p.prog, 1ull << 30);
  slot_fixture f(tm);
  qv_sbi_cursor_t *cur = f.cursor(1);
  cur->ops->load(cur);
  EXPECT_EQ(cur->depth, 0);
  EXPECT_EQ(f.slots->refcount, 0u);

  cur = f.cursor(2);
  cur->ops->load(cur);
  EXPECT_EQ(cur->depth, 1);
  EXPECT_EQ(cur->inline_slot, 1);
  EXPECT_EQ(cur->stack[0], f.slots);
  EXPECT_EQ(f.slots->refcount, 1u);
}

TEST_F(cache_test, CursorLoadOfADirectRoot) {
  test_machine tm(&p.prog, 1ull << 30);
  slot_fixture f(tm);
  qv_sbi_cursor_t *cur = f.cursor(0);
  cur->root_handle = f.root->id << 12;
  cur->root_id = f.root->id;
  cur->ops->load(cur);
  EXPECT_EQ(cur->stack[0], f.root);
  EXPECT_EQ(cur->depth, 1);
  EXPECT_EQ(f.slots->refcount, 0u);
}

TEST_F(cache_test, CursorLoadOfAMissingBlockEndsTheCursor) {
  test_store st;
  test_machine tm(&p.prog, 1ull << 30);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  slot_fixture f(tm);
  // A second reference of the root names a block that was never stored.
  qv_sbi_entry_t scratch[16];
  qv_sbi_entry_t r{};
  r.key = 200, r.value = 9999, r.count = 1, r.level = 1, r.tag = QV_BLOCK_REF;
  qv_sbi_block__add(nullptr, f.root, &r, scratch);
  qv_sbi_cursor_t *cur = f.cursor(0);
  cur->ops->load(cur);
  ASSERT_EQ(cur->stack[0], f.root);
  qv_sbi_stack__prepare(cur, 1);
  cur->ops->load(cur);
  EXPECT_EQ(cur->status, (uint32_t)QV_SBI_STATUS_LOAD_FAILED);
  EXPECT_EQ(cur->depth, 0);
  EXPECT_EQ(cur->need_load, 0);
  EXPECT_EQ(f.root->refcount, 0u);
  EXPECT_NE(f.root->prev, nullptr);
  qv_store__abort(&tm.m->store);
}

TEST_F(cache_test, EmptyDropsEveryBlockWithoutWriting) {
  test_machine tm(&p.prog, 1ull << 30);
  for (int i = 0; i < 40; i++) {
    qv_block_t *b = qv_cache__new_block(&tm.m->cache, 1, 3, tm.m);
    if (i % 2) qv_cache__release(tm.m, b);
  }
  int64_t before = qv_tls_malloc_counter;
  qv_cache__empty(&tm.m->cache, tm.m);
  EXPECT_EQ(tm.m->cache.used, 0u);
  EXPECT_EQ(tm.m->cache.lru_length, 0u);
  EXPECT_EQ(tm.m->cache.lru_head->next, tm.m->cache.lru_tail);
  EXPECT_EQ(before - qv_tls_malloc_counter, (int64_t)(40 * (sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(1))));
  EXPECT_EQ(qv_cache_map__get(&tm.m->cache, 1), nullptr);
}

TEST_F(cache_test, ReleasingAnObjectOfACursorHandsItsBlockToTheIdleList) {
  test_machine tm(&p.prog, 1ull << 30);
  qv_block_t *b = qv_cache__new_block(&tm.m->cache, 0, 3, tm.m);
  qv_object_t *o = p.new_item(1);
  qv_sbi_entry_t e{};
  e.key = 1, e.value = (uint64_t)(uintptr_t)o, e.count = 1, e.tag = QV_OBJECT;
  qv_sbi_block__add(tm.cursor(), b, &e, tm.cursor()->scratch);
  ASSERT_EQ(b->refcount, 2u);
  qv_cache__release(tm.m, b);
  tm.cursor()->ops->release_object(o, tm.cursor());
  EXPECT_EQ(o->refcount, 0u);
  EXPECT_EQ(b->refcount, 0u);
  EXPECT_EQ(tm.m->cache.lru_length, 1u);
  testing::internal::CaptureStderr();
  tm.cursor()->ops->release_object(o, tm.cursor());
  const std::string err = testing::internal::GetCapturedStderr();
#if defined(QV_TEST_BUILD)
  EXPECT_EQ(err.rfind("broken reference count: double unmark of ", 0), 0u) << err;
  EXPECT_EQ(tm.m->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
#else
  EXPECT_EQ(err.rfind("double unmark ", 0), 0u) << err;
  EXPECT_EQ(tm.m->error_code, (uint32_t)QV_ERROR_NONE);
#endif

  // An object without owner is finalized when its last reference goes.
  qv_object_t *free_one = p.new_item(2);
  tm.cursor()->ops->release_object(free_one, tm.cursor());  // the sanitizer sees it freed
}

}  // namespace
