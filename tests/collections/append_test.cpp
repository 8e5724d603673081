// Appends to node collections (keys past the greatest one held) mixed with
// inserts in the middle, values set again, removals, emptied collections and
// collections given up for new ones, over many nodeTime and nodeList
// collections at once, checked against maps: with a cache that holds every
// block and with one that evicts down to its floor all the time, and again
// after a commit and a reopen of the store.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/collections/coll_fixture.h"

extern "C" {
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeTime__getAt(qv_machine_t *m);
void qv_core_nodeTime__removeAt(qv_machine_t *m);
void qv_core_nodeTime__removeAll(qv_machine_t *m);
void qv_core_nodeTime__size(qv_machine_t *m);
void qv_core_nodeTime__lastTime(qv_machine_t *m);
void qv_core_nodeList__new(qv_machine_t *m);
void qv_core_nodeList__add(qv_machine_t *m);
void qv_core_nodeList__set(qv_machine_t *m);
void qv_core_nodeList__get(qv_machine_t *m);
void qv_core_nodeList__remove(qv_machine_t *m);
void qv_core_nodeList__removeAll(qv_machine_t *m);
void qv_core_nodeList__size(qv_machine_t *m);
void qv_core_nodeList__lastIndex(qv_machine_t *m);
}

namespace coll_test {
namespace {

struct Case {
  const char *name;
  uint64_t cache;  // the machine's cache limit in bytes
  int collections;
  int steps;
};

// One collection and what it must hold.
struct Coll {
  bool time;  // a nodeTime, else a nodeList
  V handle;
  std::map<int64_t, V> model;
};

class AppendTest : public ::testing::TestWithParam<Case> {
 protected:
  World w;
  Store s;
  Session *x = nullptr;
  std::mt19937_64 rng{23};
  std::vector<Coll> live;     // the collections still written
  std::vector<Coll> retired;  // given up for new ones: they must stay as they were

  void SetUp() override {
    ASSERT_TRUE(w.ok) << w.error;
    x = new Session(w, s, GetParam().cache);
    x->start();
  }
  void TearDown() override { delete x; }

  uint64_t rnd(uint64_t n) { return rng() % n; }

  V call(qv_native_fn fn, V self, std::initializer_list<V> args = {}) {
    V r = x->callv(fn, self, args);
    x->drop(r);
    EXPECT_EQ(x->code, 0u) << x->message;
    return r;
  }

  Coll make(bool time) {
    Coll c;
    c.time = time;
    c.handle = x->callv(time ? qv_core_nodeTime__new : qv_core_nodeList__new, Null(), {});
    return c;
  }

  V value() {
    switch (rnd(8)) {
      case 0:
        return Null();
      case 1:
        return Float((double)rnd(1000) / 8);
      default:
        return Int((int64_t)rnd(1000000) - 500000);
    }
  }

  void set(Coll &c, int64_t key, V v) {
    V r = call(c.time ? qv_core_nodeTime__setAt : qv_core_nodeList__set, c.handle, {c.time ? Time(key) : Int(key), v});
    ASSERT_EQ(r, v);
    c.model[key] = v;
  }

  void remove(Coll &c, int64_t key) {
    call(c.time ? qv_core_nodeTime__removeAt : qv_core_nodeList__remove, c.handle, {c.time ? Time(key) : Int(key)});
    c.model.erase(key);
  }

  // One random step on collection c.
  void step(Coll &c) {
    const int64_t last = c.model.empty() ? 0 : c.model.rbegin()->first;
    const int64_t first = c.model.empty() ? 0 : c.model.begin()->first;
    const uint64_t op = rnd(10000);
    if (op < 7200) {
      // An append: a list adds after its last index, or either sets a key
      // past the last.
      if (!c.time && op < 3600) {
        V v = value();
        ASSERT_EQ(call(qv_core_nodeList__add, c.handle, {v}), v);
        c.model[c.model.empty() ? 0 : last + 1] = v;
        return;
      }
      set(c, last + 1 + (int64_t)rnd(c.time ? 1000 : 3), value());
    } else if (op < 8600) {
      // A key in the middle or before the first.
      set(c, first - 3 + (int64_t)rnd((uint64_t)(last - first) + 4), value());
    } else if (op < 9200) {
      if (!c.model.empty()) set(c, last, value());
    } else if (op < 9996) {
      if (c.model.empty()) return;
      if (rnd(2) == 0) return remove(c, last);
      auto it = c.model.lower_bound(first + (int64_t)rnd((uint64_t)(last - first) + 1));
      remove(c, it->first);
    } else if (op < 9998) {
      call(c.time ? qv_core_nodeTime__removeAll : qv_core_nodeList__removeAll, c.handle);
      c.model.clear();
    } else {
      retired.push_back(c);
      c = make(c.time);
    }
  }

  // The slot entry of a collection.
  qv_sbi_entry_t slot_of(const Coll &c) {
    EXPECT_TRUE(qv_machine_load(x->m, c.handle.v >> 12));
    const qv_sbi_entry_t slot = x->m->loaded_block->payload[c.handle.v & 0xfff];
    qv_cache__release(x->m, x->m->loaded_block);
    return slot;
  }

  // The blocks of a collection's tree that the cache does not hold (each is
  // looked at before its subtree is loaded).
  uint64_t uncached_blocks(const qv_sbi_entry_t &slot) {
    if (slot.tag != QV_BLOCK_REF) return 0;
    uint64_t gone = 0;
    std::vector<uint64_t> ids{slot.value};
    while (!ids.empty()) {
      uint64_t id = ids.back();
      ids.pop_back();
      if (qv_cache_map__get(&x->m->cache, id) == nullptr) gone++;
      EXPECT_TRUE(qv_machine_load(x->m, id));
      const qv_block_t *b = x->m->loaded_block;
      for (int i = 0; i < b->refs; i++) ids.push_back(b->payload[i].value);
      qv_cache__release(x->m, x->m->loaded_block);
    }
    return gone;
  }

  // Every key of every collection, the sizes, the last keys and the trees.
  void check(const char *when) {
    for (const std::vector<Coll> *all : {&live, &retired}) {
      for (const Coll &c : *all) {
        SCOPED_TRACE(std::string(when) + (c.time ? " nodeTime " : " nodeList ") + std::to_string(c.handle.v));
        ASSERT_EQ(call(c.time ? qv_core_nodeTime__size : qv_core_nodeList__size, c.handle), Int((int64_t)c.model.size()));
        V lastkey = call(c.time ? qv_core_nodeTime__lastTime : qv_core_nodeList__lastIndex, c.handle);
        if (c.model.empty())
          ASSERT_EQ(lastkey, Null());
        else
          ASSERT_EQ(lastkey, c.time ? Time(c.model.rbegin()->first) : Int(c.model.rbegin()->first));
        for (const auto &[k, v] : c.model)
          ASSERT_EQ(call(c.time ? qv_core_nodeTime__getAt : qv_core_nodeList__get, c.handle, {c.time ? Time(k) : Int(k)}),
                    v)
              << "key " << k;
        const qv_sbi_entry_t slot = slot_of(c);
        if (slot.tag != QV_BLOCK_REF) continue;
        char why[256] = {0};
        uint64_t n = 0;
        ASSERT_TRUE(qv_sbi_tree__check(x->m, slot.value, &n, why, sizeof why)) << why;
        ASSERT_EQ(n, c.model.size());
      }
    }
    std::string why;
    ASSERT_TRUE(x->quiet(&why)) << why;
  }
};

TEST_P(AppendTest, ManyCollectionsAgreeWithTheirMaps) {
  const Case &k = GetParam();
  for (int i = 0; i < k.collections; i++) live.push_back(make(i % 2 == 0));
  for (int i = 0; i < k.steps; i++) {
    // Runs on one collection, so that its blocks are the ones looked up last,
    // between steps spread over all of them.
    Coll &c = live[rnd(live.size())];
    int run = rnd(4) == 0 ? 1 + (int)rnd(200) : 1;
    for (int j = 0; j < run && i < k.steps; j++, i++) {
      step(c);
      if (HasFailure()) return;
    }
    if (i % 20000 < run) {
      check("during");
      if (HasFailure()) return;
    }
  }
  check("at the end");
  if (HasFailure()) return;
  if (k.cache < QV_MACHINE_CACHE_FLOOR) {
    // The cache let blocks of the trees go.
    uint64_t gone = 0;
    for (const Coll &c : live) gone += uncached_blocks(slot_of(c));
    ASSERT_GT(gone, 0u);
  }
  if (!store_keeps_tree_slots(x->m)) return;
  x->reopen();
  check("after a reopen");
  if (HasFailure()) return;
  // Appends go on from what the store holds.
  for (int i = 0; i < k.steps / 4; i++) step(live[rnd(live.size())]);
  check("after more steps");
}

INSTANTIATE_TEST_SUITE_P(Caches, AppendTest,
                         testing::Values(Case{"AllBlocksCached", 256ull << 20, 24, 100000},
                                         Case{"EvictingAllTheTime", 1, 24, 100000},
                                         Case{"OneCollection", 1, 1, 100000}),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace coll_test
