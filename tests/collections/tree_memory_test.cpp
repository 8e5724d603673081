// Tree inserts and the new blocks they take. The blocks are had before an
// insert changes anything: an insert refused for want of memory leaves the
// tree as it was, and a collection's set then fails with "out of memory";
// ids go only to blocks the trees hold, the blocks held ready are never
// stored; inserts stay within the blocks they reserve; and collections of
// every kind grown through splits, push-downs and new roots read back whole
// after a commit and a reopen of the store.
#include <mdbx.h>
#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "machine/sorted_block.h"
#include "tests/collections/tree_harness.h"
#include "tests/support/exhaust_memory.h"

extern "C" {
void qv_core_nodeList__new(qv_machine_t *m);
void qv_core_nodeList__set(qv_machine_t *m);
void qv_core_nodeList__get(qv_machine_t *m);
void qv_core_nodeList__size(qv_machine_t *m);
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeTime__getAt(qv_machine_t *m);
void qv_core_nodeTime__size(qv_machine_t *m);
void qv_core_nodeIndex__new(qv_machine_t *m);
void qv_core_nodeIndex__set(qv_machine_t *m);
void qv_core_nodeIndex__get(qv_machine_t *m);
void qv_core_nodeIndex__size(qv_machine_t *m);
void qv_core_nodeGeo__new(qv_machine_t *m);
void qv_core_nodeGeo__set(qv_machine_t *m);
void qv_core_nodeGeo__get(qv_machine_t *m);
void qv_core_nodeGeo__size(qv_machine_t *m);
}

namespace coll_test {
namespace {

// ---- walking the blocks of a tree ----

// Visits every block of the tree below `root_id` (pinned while visited).
template <typename Visit>
void each_block(qv_machine_t *m, uint64_t root_id, Visit visit) {
  std::vector<uint64_t> ids{root_id};
  while (!ids.empty()) {
    const uint64_t id = ids.back();
    ids.pop_back();
    ASSERT_TRUE(qv_machine_load(m, id));
    qv_block_t *b = m->loaded_block;
    for (int i = 0; i < b->refs; i++) ids.push_back(b->payload[i].value);
    visit(b);
    qv_cache__release(m, b);
  }
}

// The payload of every block of a tree.
struct Snapshot {
  uint64_t id;
  std::vector<qv_sbi_entry_t> payload;
};

std::vector<Snapshot> snapshot(qv_machine_t *m, uint64_t root_id) {
  std::vector<Snapshot> all;
  each_block(m, root_id, [&](const qv_block_t *b) {
    all.push_back(Snapshot{b->id, std::vector<qv_sbi_entry_t>(b->payload, b->payload + b->entries)});
  });
  return all;
}

// Whether every block still holds what it held (nothing is allocated).
bool unchanged(qv_machine_t *m, const std::vector<Snapshot> &all) {
  for (const Snapshot &x : all) {
    if (!qv_machine_load(m, x.id)) return false;
    qv_block_t *b = m->loaded_block;
    const bool same = b->entries == x.payload.size() &&
                      memcmp(b->payload, x.payload.data(), x.payload.size() * sizeof(qv_sbi_entry_t)) == 0;
    qv_cache__release(m, b);
    if (!same) return false;
  }
  return true;
}

// The new blocks `insert` takes, tried in a child process (the tree here
// stays as it is); -1 when it fails.
int blocks_taken(qv_machine_t *m, const std::function<bool()> &insert) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const uint64_t ids = m->last_block_id;
    _exit(insert() ? (int)std::min<uint64_t>(m->last_block_id - ids, 100) : 101);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 100) return -1;
  return WEXITSTATUS(status);
}

// ---- memory that runs out in a child process ----

// Address space set aside before the child fills the rest, and given back
// there to stand for memory the program frees.
class Ballast {
 public:
  static constexpr size_t kBytes = 64u << 20;
  Ballast() : at_(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~Ballast() { release(); }
  bool ok() const { return at_ != MAP_FAILED; }
  void release() {
    if (at_ != MAP_FAILED) munmap(at_, kBytes);
    at_ = MAP_FAILED;
  }

 private:
  void *at_;
};

// In the child, with its address space full: the cache holds `ready` blocks
// of `size_class` ready and the pool has no room left for more. The blocks
// taken from the pool come back in *taken.
bool starve_blocks(qv_cache_t *cache, uint8_t size_class, uint32_t ready, qv_block_t **taken) {
  for (uint8_t cls = 0; cls < QV_BLOCK_CLASSES; cls++) {
    while (cache->ready[cls] != nullptr) {
      qv_block_t *b = cache->ready[cls];
      cache->ready[cls] = b->next;
      qv_block__free(b, nullptr);
    }
    cache->ready_count[cls] = 0;
  }
  if (!qv_cache__hold_ready(cache, size_class, ready)) return false;
  *taken = nullptr;
  for (qv_block_t *b; (b = qv_block__new_from(cache->pool, size_class)) != nullptr;) {
    b->next = *taken;
    *taken = b;
  }
  return true;
}

void give_back(qv_block_t *taken) {
  while (taken != nullptr) {
    qv_block_t *b = taken;
    taken = b->next;
    qv_block__free(b, nullptr);
  }
}

class TreeMemoryTest : public TreeTest, public ::testing::WithParamInterface<uint32_t> {};

// The parameter: blocks held ready when memory runs out (none, one, all but
// one of what the insert reserves; or all of them while the block map has
// room for fewer and cannot grow).
TEST_P(TreeMemoryTest, AnInsertRefusedForWantOfBlocksLeavesTheTreeAsItWas) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  Tree t(m, false);
  std::vector<uint64_t> keys;
  const uint64_t n = 3000;
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t k = (i * 7919 % n) * 2;
    ASSERT_EQ(t.insert(k, k + 1), 0u);
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(t.walk(0, UINT64_MAX), keys);
  const uint8_t height = t.height();
  ASSERT_GE(height, 3) << "deep enough for splits on several levels";
  const uint32_t bound = height + 1u;
  const bool map_full = GetParam() == 3;
  const uint32_t ready = GetParam() == 2 ? bound - 1 : map_full ? bound : GetParam();
  // A key whose insert takes new blocks: pushes a run down, makes a sibling
  // or a new root after it changed blocks on its way.
  uint64_t key = 0;
  for (uint64_t i = 0; i < n && key == 0; i++) {
    const uint64_t k = (i * 104729 % n) * 2 + 1;
    if (blocks_taken(m, [&]() { return t.insert(k, 99) == 0; }) >= 1) key = k;
  }
  ASSERT_NE(key, 0u);
  const std::vector<Snapshot> before = snapshot(m, t.root_id);
  Ballast ballast;
  ASSERT_TRUE(ballast.ok());
  std::string words(64, 'x');
  qv_buffer__add_cstr(&m->error_msg, words.c_str());
  m->error_msg.size = 0;

  const int status = test_support::with_memory_exhausted({1u << 20, 64u << 10, 4096, 64, 32, 16}, [&]() {
    qv_block_t *taken = nullptr;
    if (!starve_blocks(&m->cache, 0, ready, &taken)) return 2;
    const uint64_t root = t.root_id;
    if (!qv_machine_load(m, root)) return 3;
    qv_cache__release(m, m->loaded_block);
    // A map that takes one block more, then is full: its growth cannot be had.
    const uint64_t really_used = m->cache.used;
    if (map_full) m->cache.used = m->cache.capacity - 1;
    const uint64_t last_id = m->last_block_id, cached = m->cache.used;
    if (!qv_machine_load(m, root)) return 3;
    qv_block_t *r = m->loaded_block;
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
    qv_sbi__insert(c, r, key, 99, QV_INT);
    qv_cache__release(m, r);
    c->dispatch(c);
    const uint32_t refused = c->status;
    const bool ended = c->depth == 0 && c->op.insert.root_after == root;
    qv_sbi_cursor__give(m);
    if (refused != QV_SBI_STATUS_NO_MEMORY) return 4;
    if (!ended) return 5;
    // No id handed out, no block added to the cache, the full block whole.
    if (m->last_block_id != last_id || m->cache.used != cached) return 6;
    if (!unchanged(m, before)) return 7;
    m->cache.used = really_used;
    // The memory comes back: the tree reads as before, and takes the key.
    give_back(taken);
    ballast.release();
    uint64_t values = 0;
    if (!t.check(&values).empty() || values != n) return 8;
    if (t.walk(0, UINT64_MAX) != keys) return 9;
    if (t.insert(key, 99) != QV_SBI_STATUS_OK) return 10;
    if (!t.check(&values).empty() || values != n + 1) return 11;
    std::vector<uint64_t> more = keys;
    more.insert(std::upper_bound(more.begin(), more.end(), key), key);
    if (t.walk(0, UINT64_MAX) != more) return 12;
    if (t.resolve(key).value != 99) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

std::string ready_name(const ::testing::TestParamInfo<uint32_t> &i) {
  const char *const names[] = {"NoneReady", "OneReady", "AllButOneReady", "AllReadyMapFull"};
  return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Ready, TreeMemoryTest, ::testing::Values(0u, 1u, 2u, 3u), ready_name);

class CollectionMemoryTest : public NativeTest {};

// A nodeTime set that needs new blocks it cannot have is a runtime error
// "out of memory"; the series keeps every value and takes the set later.
TEST_F(CollectionMemoryTest, ASetRefusedForWantOfBlocksIsOutOfMemory) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  V series = x->callv(qv_core_nodeTime__new, Null(), {});
  // String values keep the blocks small: the tree grows deep.
  const int64_t n = 3000;
  for (int64_t i = 0; i < n; i++) {
    qv_object_t *text = x->str("v" + std::to_string(i));
    ok(qv_core_nodeTime__setAt, series, {Time(i * 7919 % n * 2), Obj(text)});
    x->drop(Obj(text));
  }
  ASSERT_TRUE(qv_machine_load(x->m, series.v >> 12));
  const qv_sbi_entry_t slot = x->m->loaded_block->payload[series.v & 0xfff];
  qv_cache__release(x->m, x->m->loaded_block);
  ASSERT_EQ(slot.tag, (uint32_t)QV_BLOCK_REF);
  ASSERT_TRUE(qv_machine_load(x->m, slot.value));
  const uint8_t size_class = x->m->loaded_block->size_class;
  qv_cache__release(x->m, x->m->loaded_block);
  int64_t at = -1;
  for (int64_t i = 0; i < n && at < 0; i++) {
    const int64_t t = i * 104729 % n * 2 + 1;
    auto set = [&]() {
      call(qv_core_nodeTime__setAt, series, {Time(t), Int(7)});
      return x->code == 0;
    };
    if (blocks_taken(x->m, set) >= 1) at = t;
  }
  ASSERT_GE(at, 0);
  const std::vector<Snapshot> before = snapshot(x->m, slot.value);
  Ballast ballast;
  ASSERT_TRUE(ballast.ok());
  qv_buffer__add_cstr(&x->m->error_msg, std::string(64, 'x').c_str());
  x->m->error_msg.size = 0;
  qv_machine_t *m = x->m;

  const int status = test_support::with_memory_exhausted({1u << 20, 64u << 10, 4096, 64, 32, 16}, [&]() {
    qv_block_t *taken = nullptr;
    if (!starve_blocks(&m->cache, size_class, 0, &taken)) return 2;
    const uint64_t last_id = m->last_block_id;
    uint32_t tag = 0;
    x->call(qv_core_nodeTime__setAt, series.v, series.tag, {{(uint64_t)at, QV_TIME}, {7, QV_INT}}, &tag);
    if (x->code != QV_ERROR_RUNTIME_ERROR) return 3;
    if (x->message != "out of memory") return 4;
    if (m->last_block_id != last_id || !unchanged(m, before)) return 5;
    give_back(taken);
    ballast.release();
    if (call(qv_core_nodeTime__size, series) != Int(n) || x->code != 0) return 6;
    if (call(qv_core_nodeTime__getAt, series, {Time(at)}) != Null()) return 7;
    for (int64_t i = 0; i < n; i++) {
      V v = x->callv(qv_core_nodeTime__getAt, series, {Time(i * 7919 % n * 2)});
      const bool same = Session::text(v) == "v" + std::to_string(i);
      x->drop(v);
      if (!same) return 8;
    }
    call(qv_core_nodeTime__setAt, series, {Time(at), Int(7)});
    if (x->code != 0 || call(qv_core_nodeTime__getAt, series, {Time(at)}) != Int(7)) return 9;
    if (call(qv_core_nodeTime__size, series) != Int(n + 1)) return 10;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// ---- the blocks inserts take ----

using TreeBlocksTest = TreeTest;

// Long sequences of every kind of insert (in order, reversed, from both ends,
// scattered, between removals) on trees of several block sizes: no insert
// needs more new blocks than it reserved, and every id handed out names a
// block in the cache, none a block held ready.
TEST_F(TreeBlocksTest, InsertsStayWithinTheBlocksTheyReserve) {
  testing::internal::CaptureStderr();
  for (uint8_t cls : {0, 1, 3}) {
    for (bool grow : {false, true}) {
      for (int seed = 0; seed < 4; seed++) {
        SCOPED_TRACE("class " + std::to_string(cls) + (grow ? " growing" : "") + " seed " + std::to_string(seed));
        Tree t(m, grow, cls);
        std::mt19937_64 rng(seed * 31 + cls);
        std::map<uint64_t, uint64_t> ref;
        const uint64_t range = seed % 2 == 0 ? 20000 : UINT64_MAX / 2;
        for (int step = 0; step < 3000; step++) {
          const uint32_t op = rng() % 100;
          if (op < 15 && !ref.empty()) {
            auto it = ref.lower_bound(rng() % range);
            if (it == ref.end()) it = ref.begin();
            for (int k = (int)(rng() % 30); k > 0 && it != ref.end(); k--) {
              ASSERT_EQ(t.remove(it->first), 0u);
              it = ref.erase(it);
            }
            continue;
          }
          const int run = op < 50 ? 1 : 1 + (int)(rng() % 60);
          const uint64_t from = rng() % range, stride = 1 + rng() % 5;
          const int way = (int)(rng() % 3);
          for (int j = 0; j < run; j++) {
            const uint64_t d = (uint64_t)j * stride;
            const uint64_t k = way == 0 ? from + d : way == 1 ? from - d : (j % 2 ? from + d : from - d);
            const uint64_t ids = m->last_block_id, cached = m->cache.used;
            ASSERT_EQ(t.insert(k, k ^ 5), 0u);
            ASSERT_EQ(m->last_block_id - ids, m->cache.used - cached) << "insert " << k;
            ref[k] = k ^ 5;
          }
        }
        uint64_t values = 0;
        ASSERT_EQ(t.check(&values), "");
        ASSERT_EQ(values, ref.size());
        std::vector<uint64_t> keys;
        for (const auto &kv : ref) keys.push_back(kv.first);
        ASSERT_EQ(t.walk(0, UINT64_MAX), keys);
      }
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("inconsistency"), std::string::npos) << err.substr(0, 2000);
}

// ---- collections of every kind through a commit and a reopen ----

struct Kind {
  const char *name;
  qv_native_fn make, set, get, size;
  uint32_t key_tag;
};

const Kind kKinds[] = {
    {"nodeList", qv_core_nodeList__new, qv_core_nodeList__set, qv_core_nodeList__get, qv_core_nodeList__size, QV_INT},
    {"nodeTime", qv_core_nodeTime__new, qv_core_nodeTime__setAt, qv_core_nodeTime__getAt, qv_core_nodeTime__size,
     QV_TIME},
    {"nodeIndex", qv_core_nodeIndex__new, qv_core_nodeIndex__set, qv_core_nodeIndex__get, qv_core_nodeIndex__size,
     QV_INT},
    {"nodeGeo", qv_core_nodeGeo__new, qv_core_nodeGeo__set, qv_core_nodeGeo__get, qv_core_nodeGeo__size, QV_GEO},
};

class RoundTripTest : public NativeTest {
 protected:
  uint64_t stored_records() {
    MDBX_txn *txn = nullptr;
    EXPECT_EQ(mdbx_txn_begin(s.env, nullptr, MDBX_TXN_RDONLY, &txn), MDBX_SUCCESS);
    MDBX_stat st{};
    EXPECT_EQ(mdbx_dbi_stat(txn, s.dbi, &st, sizeof st), MDBX_SUCCESS);
    mdbx_txn_abort(txn);
    return st.ms_entries;
  }
  // The level of a collection's root block.
  uint8_t height(V c) {
    EXPECT_TRUE(qv_machine_load(x->m, c.v >> 12));
    const qv_sbi_entry_t slot = x->m->loaded_block->payload[c.v & 0xfff];
    qv_cache__release(x->m, x->m->loaded_block);
    if (slot.tag != QV_BLOCK_REF || !qv_machine_load(x->m, slot.value)) return 0;
    const uint8_t level = x->m->loaded_block->level;
    qv_cache__release(x->m, x->m->loaded_block);
    char why[256] = {0};
    uint64_t n = 0;
    EXPECT_TRUE(qv_sbi_tree__check(x->m, slot.value, &n, why, sizeof why)) << why;
    return level;
  }
};

TEST_F(RoundTripTest, CollectionsOfEveryKindReadBackAfterAReopen) {
  std::vector<V> colls;
  std::vector<std::map<uint64_t, int64_t>> models(std::size(kKinds));
  std::mt19937_64 rng(59);
  // A String among the values keeps a root of plain collections from
  // growing its block size: their trees grow deep with small blocks.
  const uint64_t text_key = 3000000;
  for (const Kind &k : kKinds) {
    colls.push_back(x->callv(k.make, Null(), {}));
    const uint64_t key = k.key_tag == QV_GEO ? (text_key << 20) | 5 : text_key;
    qv_object_t *text = x->str("kept as it is");
    ok(k.set, colls.back(), {V{key, k.key_tag}, Obj(text)});
    x->drop(Obj(text));
  }
  for (int i = 0; i < 30000; i++) {
    for (size_t c = 0; c < std::size(kKinds); c++) {
      // Keys scattered over a wide range, with runs that go up and down.
      uint64_t key = i % 50 < 40 ? rng() % 2000000 : 1000000 + (uint64_t)(i % 50) * ((i / 50) % 2 ? 1 : -1) * 7;
      if (kKinds[c].key_tag == QV_GEO) key = (key << 20) | 5;
      const int64_t value = (int64_t)(rng() % 1000000);
      ok(kKinds[c].set, colls[c], {V{key, kKinds[c].key_tag}, Int(value)});
      models[c][key] = value;
    }
  }
  for (size_t c = 0; c < std::size(kKinds); c++) EXPECT_GE(height(colls[c]), 4) << kKinds[c].name;
  if (!store_keeps_tree_slots(x->m)) GTEST_SKIP() << "the store does not keep tree slots";
  // Committed, the store holds a record for every id handed out and the
  // root record: no id went to a block held ready.
  const uint64_t last_id = x->m->last_block_id;
  ASSERT_TRUE(x->stop());
  EXPECT_EQ(stored_records(), last_id + 1);
  qv_cache__empty(&x->m->cache, x->m);
  s.reopen();
  x->start();
  EXPECT_EQ(x->m->last_block_id, last_id);
  for (size_t c = 0; c < std::size(kKinds); c++) {
    SCOPED_TRACE(kKinds[c].name);
    EXPECT_GE(height(colls[c]), 4);
    ASSERT_EQ(ok(kKinds[c].size, colls[c]), Int((int64_t)models[c].size() + 1));
    const uint64_t key = kKinds[c].key_tag == QV_GEO ? (text_key << 20) | 5 : text_key;
    V kept = x->callv(kKinds[c].get, colls[c], {V{key, kKinds[c].key_tag}});
    EXPECT_EQ(Session::text(kept), "kept as it is");
    x->drop(kept);
    for (const auto &[key, value] : models[c])
      ASSERT_EQ(ok(kKinds[c].get, colls[c], {V{key, kKinds[c].key_tag}}), Int(value)) << "key " << key;
  }
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

}  // namespace
}  // namespace coll_test
