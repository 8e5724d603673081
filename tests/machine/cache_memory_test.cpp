// The block cache when memory runs out: a map that is full and cannot grow
// refuses a block and changes nothing, a new block is then not made (its id
// not taken), and a block read from the store is dropped with the runtime
// error "out of memory" while the store stays whole. Each case runs in a
// child process whose address space is full.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "machine/sorted_block.h"
#include "machine_fixture.h"
#include "tests/support/exhaust_memory.h"

namespace {

using test_support::kCanExhaustMemory;
using test_support::with_memory_exhausted;

// Blocks of every size the cache and the allocator hand out, largest first:
// after them not even the map's occupancy bits can be had.
const std::initializer_list<size_t> kAllSizes = {1u << 20, 64u << 10, 4096, 512, 64, 16};

qv_block_t *bare_block(uint64_t id) {
  qv_block_t *b = qv_block__new(0);
  b->id = id;
  return b;
}

// Whether `b` is the block make_block(id, n) gave.
bool has_content(const qv_block_t *b, uint64_t id, uint32_t n) {
  if (b == nullptr || b->id != id || b->entries != n) return false;
  std::mt19937_64 rng(id);
  for (uint32_t i = 0; i < n; i++)
    if (b->payload[i].key != 1000 + i * 3 || b->payload[i].value != rng()) return false;
  return true;
}

// Bare blocks made while memory lasts, to be put in a map after it ran out.
struct spare_blocks {
  std::vector<qv_block_t *> blocks;
  size_t taken = 0;
  spare_blocks(uint64_t first, size_t n) {
    for (size_t i = 0; i < n; i++) blocks.push_back(bare_block(first + i));
  }
  ~spare_blocks() {
    for (size_t i = taken; i < blocks.size(); i++) qv_block__free(blocks[i], nullptr);
  }
};

// Puts spare blocks until the map refuses one. Returns how many went in
// (the last of them in spare.blocks[n - 1]); fails the child with 90 when
// the map never fills (it could still grow) and 91 when the refusal changed
// the map.
size_t fill_map(qv_cache_t *c, spare_blocks &spare) {
  for (size_t i = 0; i < spare.blocks.size(); i++) {
    qv_block_t *b = spare.blocks[i];
    const uint64_t used = c->used, held = c->held, capacity = c->capacity;
    if (!qv_cache_map__put(c, b)) {
      if (c->used != used || c->held != held || c->capacity != capacity || used != capacity) _exit(91);
      if (qv_cache_map__get(c, b->id) != nullptr) _exit(91);
      spare.taken = i;
      return i;
    }
  }
  _exit(90);
}

TEST(CacheMemory, AFullMapThatCannotGrowRefusesABlockAndKeepsTheOthers) {
  if (!kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  qv_cache_t c;
  ASSERT_TRUE(qv_cache__create(&c, 0));  // one slot
  // The map is made at the first block put in it: one block goes in and out
  // first, so that the map is there when memory runs out.
  ASSERT_TRUE(qv_cache_map__put(&c, bare_block(1ull << 40)));
  qv_cache_map__remove(&c, 1ull << 40, nullptr);
  spare_blocks spare(1, 4096);
  const int status = with_memory_exhausted(kAllSizes, [&]() {
    const size_t n = fill_map(&c, spare);
    if (n == 0) return 10;
    for (size_t i = 0; i < n; i++)
      if (qv_cache_map__get(&c, spare.blocks[i]->id) != spare.blocks[i]) return 11;
    // A slot given back takes the refused block.
    qv_cache_map__remove(&c, spare.blocks[0]->id, nullptr);
    qv_block_t *refused = spare.blocks[n];
    if (!qv_cache_map__put(&c, refused)) return 12;
    if (qv_cache_map__get(&c, refused->id) != refused || qv_cache_map__get(&c, 1) != nullptr) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
  qv_cache__destroy(&c, nullptr, 1);
}

struct cache_memory_test : testing::Test {
  test_program p;
};

TEST_F(cache_memory_test, ANewBlockTheMapCannotTakeIsNotMadeAndTakesNoId) {
  if (!kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  test_machine tm(&p.prog, 0);
  qv_block_t *root_block = qv_block__new(0);
  root_block->id = UINT64_MAX;
  qv_object_t *root = qv_object__create(&p.prog.types.data[p.root]);
  root->owner = root_block;
  tm.m->root = root;
  tm.m->last_block_id = 41;
  // The first block maps the pool's chunk: the blocks after it need no new
  // memory, only room in the map.
  qv_block_t *first = qv_cache__new_block(&tm.m->cache, 0, 3, tm.m);
  ASSERT_NE(first, nullptr);
  std::vector<qv_block_t *> made{first};
  made.reserve(4096);
  const int status = with_memory_exhausted(kAllSizes, [&]() {
    qv_machine_t *m = tm.m;
    for (int i = 0; i < 4096; i++) {
      root_block->flags = 0;
      const uint64_t last = m->last_block_id, used = m->cache.used, held = m->cache.held;
      const int64_t counted = qv_tls_malloc_counter;
      qv_block_t *b = qv_cache__new_block(&m->cache, 0, 3, m);
      if (b != nullptr) {
        if (b->id != last + 1 || m->last_block_id != last + 1) return 10;
        made.push_back(b);
        continue;
      }
      // Refused: no id taken, the root record not marked, the block given
      // back, the map as it was.
      if (m->cache.used != m->cache.capacity) return 11;
      if (m->last_block_id != last || root_block->flags != 0) return 12;
      if (m->cache.used != used || m->cache.held != held || qv_tls_malloc_counter != counted) return 13;
      if (qv_cache_map__get(&m->cache, last + 1) != nullptr) return 14;
      for (qv_block_t *k : made)
        if (qv_cache_map__get(&m->cache, k->id) != k || k->refcount != 1) return 15;
      // With a slot free again the next block takes the id that was not taken.
      qv_cache_map__remove(&m->cache, made.back()->id, m->cursors.items);
      m->last_block_id = last;
      qv_block_t *again = qv_cache__new_block(&m->cache, 0, 3, m);
      if (again == nullptr || again->id != last + 1 || (root_block->flags & QV_BLOCK_FLAG_DIRTY) == 0) return 16;
      return 0;
    }
    return 17;
  });
  EXPECT_EQ(status, 0);
  tm.m->root = nullptr;
  qv_object__finalize(root, tm.m);
  qv_block__free(root_block, tm.m);
}

TEST_F(cache_memory_test, ABlockReadThatTheMapCannotTakeIsAnOutOfMemoryErrorAndTheStoreStaysWhole) {
  if (!kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  test_store st;
  {
    test_machine tm(&p.prog, 64u << 20);
    ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
    for (uint64_t id : {7u, 8u}) {
      qv_block_t *b = make_block(id, 12);
      ASSERT_TRUE(qv_store__put(&tm.m->store, b, tm.cursor()));
      qv_block__free(b, tm.m);
    }
    ASSERT_TRUE(qv_store__commit(&tm.m->store));
  }
  st.close();
  // The child opens the store for itself and reads block 8 once, so that
  // the reads after it need nothing but room in the map.
  std::unique_ptr<test_machine> tm;
  MDBX_env *env = nullptr;
  uint32_t dbi = 0;
  spare_blocks spare(1000, 4096);
  const auto prepare = [&]() {
    env = qv_store__create_env(st.file.c_str(), 64ull << 20, 4);
    if (env == nullptr || !qv_store__create_world(env, nullptr, &dbi)) return 80;
    tm = std::make_unique<test_machine>(&p.prog, 0);
    if (!qv_store__begin(&tm->m->store, env, dbi, false)) return 81;
    if (!qv_machine_load(tm->m, 8) || !has_content(tm->m->loaded_block, 8, 12)) return 82;
    qv_buffer__prepare(&tm->m->error_msg, 256);
    return 0;
  };
  const int status = with_memory_exhausted(kAllSizes, prepare, [&]() {
    qv_machine_t *m = tm->m;
    const size_t n = fill_map(&m->cache, spare);
    const uint64_t used = m->cache.used, held = m->cache.held, loads = m->cache.loads;
    // By id.
    if (qv_machine_load(m, 7)) return 10;
    if (m->error_code != QV_ERROR_RUNTIME_ERROR || tm->error() != "out of memory") return 11;
    if (qv_cache_map__get(&m->cache, 7) != nullptr || m->loaded_block != nullptr) return 12;
    if (m->cache.used != used || m->cache.held != held || m->cache.loads != loads) return 13;
    // Through a cursor.
    m->error_code = QV_ERROR_NONE;
    m->error_msg.size = 0;
    qv_sbi_cursor_t *c = tm->cursor();
    if (qv_store__get(&m->store, c, 7) != nullptr) return 14;
    if (c->status != QV_SBI_STATUS_LOAD_FAILED) return 15;
    if (m->error_code != QV_ERROR_RUNTIME_ERROR || tm->error() != "out of memory") return 16;
    if (qv_cache_map__get(&m->cache, 7) != nullptr || m->cache.used != used) return 17;
    // With a slot free again the block is read whole.
    m->error_code = QV_ERROR_NONE;
    m->error_msg.size = 0;
    m->halted = 0;
    qv_cache_map__remove(&m->cache, spare.blocks[n - 1]->id, c);
    if (!qv_machine_load(m, 7) || !has_content(m->loaded_block, 7, 12)) return 18;
    if (qv_cache_map__get(&m->cache, 7) != m->loaded_block || m->cache.loads != loads + 1) return 19;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The store holds both blocks as they were written.
  st.open(64ull << 20);
  test_machine check(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&check.m->store, st.env, st.dbi, false));
  for (uint64_t id : {7u, 8u}) {
    ASSERT_TRUE(qv_machine_load(check.m, id));
    EXPECT_TRUE(has_content(check.m->loaded_block, id, 12)) << id;
    qv_cache__release(check.m, check.m->loaded_block);
  }
  qv_store__abort(&check.m->store);
}

}  // namespace
