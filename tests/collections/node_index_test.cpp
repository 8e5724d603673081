// nodeIndex natives: String keys held as the index's own copies, keys
// sharing one hash in a bucket, null keys, refused keys, the bucket's
// stored form, and a long random sequence against a std::map.
#include <map>
#include <random>

#include "qv/codec.h"
#include "tests/collections/coll_fixture.h"
#include "tests/support/exhaust_memory.h"

extern "C" {
void qv_core_nodeIndex__new(qv_machine_t *m);
void qv_core_nodeIndex__size(qv_machine_t *m);
void qv_core_nodeIndex__set(qv_machine_t *m);
void qv_core_nodeIndex__get(qv_machine_t *m);
void qv_core_nodeIndex__remove(qv_machine_t *m);
void qv_core_nodeIndex__removeAll(qv_machine_t *m);
bool qv_core_nodeIndexBucket__add(qv_object_t *bucket, qv_object_t *tuple);
qv_object_t *qv_core_nodeIndexBucket__create(void);
void qv_core_nodeIndexBucket__save(qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog);
qv_type_t qv_core_nodeIndexBucket__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);
void qv_core_nodeIndexBucket__to_json(const qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog);
void qv_core_nodeIndexBucket__finalize(qv_object_t *self, qv_machine_t *ctx);
}

namespace coll_test {
namespace {

struct Bucket {
  qv_object_t header;
  qv_object_t **items;
  uint32_t count;
  uint32_t capacity;
};

class NodeIndexTest : public NativeTest {
 protected:
  V index() { return x->callv(qv_core_nodeIndex__new, Null(), {}); }
  // set with a String key made at run time (our reference dropped after).
  void set_s(V ix, const std::string &k, V v) {
    qv_object_t *key = x->str(k);
    ok(qv_core_nodeIndex__set, ix, {Obj(key), v});
    x->drop(Obj(key));
  }
  V get_s(V ix, const std::string &k) {
    qv_object_t *key = x->str(k);
    V r = ok(qv_core_nodeIndex__get, ix, {Obj(key)});
    x->drop(Obj(key));
    return r;
  }
  // The object stored in the tree entry of a hash (null when none).
  qv_object_t *entry_object(V ix, uint64_t hash) {
    EXPECT_TRUE(qv_machine_load(x->m, ix.v >> 12));
    qv_block_t *slots = x->m->loaded_block;
    uint64_t root = slots->payload[ix.v & 0xfff].value;
    qv_cache__release(x->m, slots);
    EXPECT_TRUE(qv_machine_load(x->m, root));
    qv_block_t *r = x->m->loaded_block;
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(x->m);
    qv_sbi__resolve(c, r, hash);
    qv_cache__release(x->m, r);
    c->dispatch(c);
    qv_sbi_entry_t e = c->op.resolve.result;
    qv_sbi_cursor__give(x->m);
    if (e.key != hash || e.tag != QV_OBJECT) return nullptr;
    return (qv_object_t *)e.value;
  }
};

TEST_F(NodeIndexTest, StringKeys) {
  V ix = index();
  set_s(ix, "alpha", Int(1));
  EXPECT_EQ(get_s(ix, "alpha"), Int(1));
  set_s(ix, "alpha", Int(2));
  EXPECT_EQ(get_s(ix, "alpha"), Int(2)) << "an equal String replaces";
  EXPECT_EQ(ok(qv_core_nodeIndex__size, ix), Int(1));
  EXPECT_EQ(get_s(ix, "beta"), Null());
  // The index keeps its own copy of a String made at run time.
  qv_object_t *k = x->str("gamma");
  ok(qv_core_nodeIndex__set, ix, {Obj(k), Int(3)});
  EXPECT_EQ(k->owner, nullptr);
  EXPECT_EQ(k->refcount, 1u);
  x->drop(Obj(k));
  EXPECT_EQ(get_s(ix, "gamma"), Int(3));
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeIndexTest, KeysSharingAHashShareABucket) {
  V ix = index();
  ok(qv_core_nodeIndex__set, ix, {Bool(true), Int(1)});
  ok(qv_core_nodeIndex__set, ix, {Bool(false), Int(2)});
  EXPECT_EQ(ok(qv_core_nodeIndex__size, ix), Int(2)) << "every bool hashes to 1; the size counts keys";
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Bool(true)}), Int(1));
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Bool(false)}), Int(2));
  qv_object_t *o = entry_object(ix, 1);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->type, qv_core_nodeIndexBucket);
  ok(qv_core_nodeIndex__remove, ix, {Bool(true)});
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Bool(true)}), Null());
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Bool(false)}), Int(2));
  EXPECT_EQ(ok(qv_core_nodeIndex__size, ix), Int(1)) << "a bucket of one stays, one key";
  EXPECT_EQ(entry_object(ix, 1)->type, qv_core_nodeIndexBucket);
  ok(qv_core_nodeIndex__remove, ix, {Bool(false)});
  EXPECT_EQ(ok(qv_core_nodeIndex__size, ix), Int(0));
  // Floats hash as their truncated value: 1.25 and 1.75 are two keys of one
  // bucket.
  ok(qv_core_nodeIndex__set, ix, {Float(1.25), Int(5)});
  ok(qv_core_nodeIndex__set, ix, {Float(1.75), Int(6)});
  EXPECT_EQ(ok(qv_core_nodeIndex__size, ix), Int(2));
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Float(1.25)}), Int(5));
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Float(1.75)}), Int(6));
  ok(qv_core_nodeIndex__set, ix, {Float(1.75), Int(7)});
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Float(1.75)}), Int(7)) << "a stored key of a bucket is replaced";
  EXPECT_EQ(ok(qv_core_nodeIndex__size, ix), Int(2)) << "an overwrite adds no key";
  // A key that is absent but shares the hash removes nothing.
  ok(qv_core_nodeIndex__remove, ix, {Float(1.5)});
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Float(1.25)}), Int(5));
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Float(1.75)}), Int(7));
  V one = index();
  ok(qv_core_nodeIndex__set, one, {Float(2.25), Int(1)});
  ok(qv_core_nodeIndex__remove, one, {Float(2.5)});
  EXPECT_EQ(ok(qv_core_nodeIndex__get, one, {Float(2.25)}), Int(1)) << "a Tuple of another key stays";
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeIndexTest, NullKeysAndRefusedKeys) {
  V ix = index();
  qv_object_t *a = qv_core_array__create_with_capacity(0);
  a->type = qv_core_Array;
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Obj(a)}), Null()) << "an empty index does not look at the key";
  ok(qv_core_nodeIndex__remove, ix, {Obj(a)});
  call(qv_core_nodeIndex__set, ix, {Obj(a), Int(1)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  EXPECT_EQ(x->message, "Unsupported key type. Must be native type or String.");
  ok(qv_core_nodeIndex__set, ix, {Null(), Int(9)});
  EXPECT_EQ(ok(qv_core_nodeIndex__size, ix), Int(1));
  EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Null()}), Null()) << "get of a null key answers null";
  call(qv_core_nodeIndex__get, ix, {Obj(a)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  call(qv_core_nodeIndex__remove, ix, {Obj(a)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  ok(qv_core_nodeIndex__remove, ix, {Null()});
  EXPECT_EQ(ok(qv_core_nodeIndex__size, ix), Int(0));
  x->drop(Obj(a));
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeIndexTest, BucketStoredFormAndCapacity) {
  // Three keys with one hash (floats of one integer part).
  V ix = index();
  for (double d : {3.1, 3.2, 3.3}) ok(qv_core_nodeIndex__set, ix, {Float(d), Float(d * 10)});
  const bool reopens = store_keeps_tree_slots(x->m);
  if (reopens) x->reopen();
  uint64_t hash = qslot__hash(f64(3.1), QV_FLOAT, &w.p);
  Bucket *b = (Bucket *)entry_object(ix, hash);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->header.type, qv_core_nodeIndexBucket);
  EXPECT_EQ(b->count, 3u);
  if (reopens) {
    EXPECT_EQ(b->capacity, 3u) << "loaded with room for exactly its Tuples";
  }
  ok(qv_core_nodeIndex__set, ix, {Float(3.4), Int(4)});
  b = (Bucket *)entry_object(ix, hash);
  EXPECT_EQ(b->count, 4u);
  if (reopens) {
    EXPECT_EQ(b->capacity, 6u) << "a full bucket doubles";
  }
  for (double d : {3.1, 3.2, 3.3})
    EXPECT_EQ(ok(qv_core_nodeIndex__get, ix, {Float(d)}), Float(d * 10)) << d;
  // The JSON form names the type only.
  qv_buffer_t buf{};
  qv_core_nodeIndexBucket__to_json(&b->header, &buf, &w.p);
  EXPECT_EQ(std::string((const char *)buf.data, buf.size), "{\"_type\":\"core.nodeIndexBucket\"}");
  qv_free_tls(buf.data, buf.capacity);
}

// A full bucket whose larger array cannot be allocated refuses the Tuple
// and keeps its own.
TEST_F(NodeIndexTest, BucketThatCannotGrowRefusesTheTupleUnchanged) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer needs the whole address space";
  qv_object_t *bo = qv_core_nodeIndexBucket__create();
  qv_object_t *tuples[3];
  for (int i = 0; i < 3; i++) {
    tuples[i] = qv_object__create_by_type_id(&w.p, qv_core_Tuple);
    qv_object__set_at(tuples[i], 0, (uint64_t)i, QV_INT, x->m);
  }
  ASSERT_TRUE(qv_core_nodeIndexBucket__add(bo, tuples[0]));
  ASSERT_TRUE(qv_core_nodeIndexBucket__add(bo, tuples[1]));
  Bucket *b = (Bucket *)bo;
  ASSERT_EQ(b->capacity, 2u);
  const int status =
      test_support::with_memory_exhausted({1u << 20, 64u << 10, 4096, 64, 32, 16}, [b, bo, &tuples]() {
        qv_object_t **items = b->items;
        if (qv_core_nodeIndexBucket__add(bo, tuples[2])) return 10;
        if (b->count != 2 || b->capacity != 2 || b->items != items) return 11;
        if (b->items[0] != tuples[0] || b->items[1] != tuples[1]) return 12;
        return 0;
      });
  EXPECT_EQ(status, 0);
  // With the memory the bucket doubles and takes it.
  ASSERT_TRUE(qv_core_nodeIndexBucket__add(bo, tuples[2]));
  EXPECT_EQ(b->count, 3u);
  EXPECT_EQ(b->capacity, 4u);
  qv_object__un_mark(bo, x->m);
}

TEST_F(NodeIndexTest, BucketLoadRefusesADamagedStream) {
  // A free bucket of two Tuples, saved and read back whole and cut short.
  qv_object_t *bo = qv_core_nodeIndexBucket__create();
  for (int i = 0; i < 2; i++) {
    qv_object_t *t = qv_object__create_by_type_id(&w.p, qv_core_Tuple);
    qv_object__set_at(t, 0, (uint64_t)i, QV_INT, x->m);
    qv_object__set_at(t, 1, (uint64_t)i * 2, QV_INT, x->m);
    qv_core_nodeIndexBucket__add(bo, t);
  }
  qv_buffer_t out{};
  qv_core_nodeIndexBucket__save(bo, &out, &w.p);
  uint32_t n = (uint32_t)(out.cursor - out.data);
  for (uint32_t cut : {n, n - 1, 5u, 3u, 0u}) {
    qv_buffer_t in{};
    in.data = in.cursor = out.data;
    in.capacity = cut;
    qv_slot_t s;
    qv_type_t tag = qv_core_nodeIndexBucket__load(&s, nullptr, &in, x->m);
    if (cut == n) {
      ASSERT_EQ(tag, (qv_type_t)QV_OBJECT);
      EXPECT_EQ(((Bucket *)s.o)->count, 2u);
      qv_object__un_mark(s.o, x->m);
    } else {
      EXPECT_EQ(tag, (qv_type_t)QV_DECODE_FAILED) << "cut at " << cut;
    }
  }
  qv_free_tls(out.data, out.capacity);
  qv_object__un_mark(bo, x->m);
}

TEST_F(NodeIndexTest, BucketLoadRefusesAnythingButTuplesSilently) {
  // One element that is an int, then one that is a String: neither is a
  // Tuple, so the bucket is refused whole, without a word on stderr.
  for (int kind = 0; kind < 2; kind++) {
    qv_buffer_t out{};
    const uint8_t count[4] = {1, 0, 0, 0};
    qv_codec__write_bytes(&out, count, 4);
    qv_object_t *str = x->str("not a tuple");
    if (kind == 0)
      qv_slot__save(7, QV_INT, &out, &w.p);
    else
      qv_slot__save(reinterpret_cast<uint64_t>(str), QV_OBJECT, &out, &w.p);
    qv_object__un_mark(str, x->m);
    qv_buffer_t in{};
    in.data = in.cursor = out.data;
    in.capacity = (uint32_t)(out.cursor - out.data);
    qv_slot_t s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qv_core_nodeIndexBucket__load(&s, nullptr, &in, x->m), (qv_type_t)QV_DECODE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    qv_free_tls(out.data, out.capacity);
  }
}

TEST_F(NodeIndexTest, RandomSequenceAgreesWithAMap) {
  const bool reopens = store_keeps_tree_slots(x->m);
  V ix = index();
  // Keys: Strings, and floats whose integer parts collide in threes.
  std::map<std::string, int64_t> ref;
  std::mt19937_64 rng(77);
  struct Key {
    std::string name;
    V v;
    qv_object_t *s;
  };
  auto make = [&]() {
    Key k{};
    if (rng() % 2) {
      int n = (int)(rng() % 2000);
      k.name = "s" + std::to_string(n);
      k.s = x->str(k.name);
      k.v = Obj(k.s);
    } else {
      int n = (int)(rng() % 600);
      double d = n / 3 + (n % 3 + 1) * 0.25;
      k.name = "f" + std::to_string(n);
      k.v = Float(d);
    }
    return k;
  };
  for (int step = 0; step < 20000; step++) {
    Key k = make();
    uint32_t op = rng() % 100;
    if (op < 45) {
      int64_t v = (int64_t)(rng() % 1000000);
      ok(qv_core_nodeIndex__set, ix, {k.v, Int(v)});
      ref[k.name] = v;
    } else if (op < 70) {
      ok(qv_core_nodeIndex__remove, ix, {k.v});
      ref.erase(k.name);
    } else {
      auto it = ref.find(k.name);
      ASSERT_EQ(ok(qv_core_nodeIndex__get, ix, {k.v}), it == ref.end() ? Null() : Int(it->second)) << k.name;
    }
    if (k.s != nullptr) x->drop(Obj(k.s));
    if (reopens && step % 5000 == 4999) x->reopen();
  }
  std::string why;
  ASSERT_TRUE(x->quiet(&why)) << why;
  for (auto &kv : ref) {
    V key;
    qv_object_t *s = nullptr;
    if (kv.first[0] == 's') {
      s = x->str(kv.first);
      key = Obj(s);
    } else {
      int n = std::stoi(kv.first.substr(1));
      key = Float(n / 3 + (n % 3 + 1) * 0.25);
    }
    ASSERT_EQ(ok(qv_core_nodeIndex__get, ix, {key}), Int(kv.second)) << kv.first;
    if (s != nullptr) x->drop(Obj(s));
  }
}

// size() and the range count give the number of keys, the keys sharing a
// hash's bucket included, through sets of new keys, overwrites and removals,
// splits of a tree of several levels and reopens of the store; the tree's
// counts stay those its blocks hold.
TEST_F(NodeIndexTest, SizeAndRangeCountsCountKeys) {
  const bool reopens = store_keeps_tree_slots(x->m);
  V ix = index();
  // Float keys whose integer parts collide in threes: 1.25, 1.5, 1.75, ...
  auto key = [](int n) { return Float(n / 3 + (n % 3 + 1) * 0.25); };
  std::map<int, uint64_t> ref;  // key number -> tree key (the hash)
  std::mt19937_64 rng(5);
  auto root_of = [&]() {
    EXPECT_TRUE(qv_machine_load(x->m, ix.v >> 12));
    qv_block_t *slots = x->m->loaded_block;
    uint64_t root = slots->payload[ix.v & 0xfff].value;
    qv_cache__release(x->m, slots);
    return root;
  };
  auto check = [&](const char *when) {
    if (!ref.empty()) {
      char why[200] = "";
      uint64_t values = 0;
      ASSERT_TRUE(qv_sbi_tree__check(x->m, root_of(), &values, why, sizeof why)) << when << ": " << why;
      EXPECT_EQ(values, ref.size()) << when;
    }
    ASSERT_EQ(ok(qv_core_nodeIndex__size, ix), Int((int64_t)ref.size())) << when;
    if (ref.empty()) return;
    const uint64_t root = root_of();
    for (int k = 0; k < 20; k++) {
      uint64_t a = rng(), b = rng();
      if (k % 2 == 0) {  // bounds on stored hashes, the buckets at the ends included
        auto it = ref.begin();
        std::advance(it, (long)(rng() % ref.size()));
        a = it->second;
        it = ref.begin();
        std::advance(it, (long)(rng() % ref.size()));
        b = it->second;
      }
      const uint64_t lo = a < b ? a : b, hi = a < b ? b : a;
      uint64_t want = 0;
      for (auto &kv : ref) want += kv.second >= lo && kv.second <= hi;
      ASSERT_TRUE(qv_machine_load(x->m, root));
      uint64_t got = 0;
      ASSERT_TRUE(qv_coll__size(x->m, x->m->loaded_block, a, b, &got));
      ASSERT_EQ(got, want) << when << ": keys between " << lo << " and " << hi;
    }
  };
  for (int round = 0; round < 4; round++) {
    for (int step = 0; step < 6000; step++) {
      const int n = (int)(rng() % 9000);
      const V k = key(n);
      if (rng() % 100 < (round == 3 ? 80u : 30u)) {
        ok(qv_core_nodeIndex__remove, ix, {k});
        ref.erase(n);
      } else {
        ok(qv_core_nodeIndex__set, ix, {k, Int(n)});
        ref[n] = qslot__hash(k.v, k.tag, &w.p);
      }
    }
    check("after the changes");
    if (reopens) {
      x->reopen();
      check("after a reopen");
    }
  }
  // Two bool keys share one hash and count twice.
  V bools = index();
  ok(qv_core_nodeIndex__set, bools, {Bool(true), Int(1)});
  ok(qv_core_nodeIndex__set, bools, {Bool(false), Int(0)});
  ok(qv_core_nodeIndex__set, bools, {Bool(false), Int(2)});
  EXPECT_EQ(ok(qv_core_nodeIndex__size, bools), Int(2));
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

// A leaf read from the store counts the keys of its buckets, also when it
// was written with one per entry (as the store held them before buckets'
// keys were counted): its count is that of its entries.
TEST_F(NodeIndexTest, ALoadedLeafCountsTheKeysOfItsBuckets) {
  V ix = index();
  ok(qv_core_nodeIndex__set, ix, {Bool(true), Int(1)});
  ok(qv_core_nodeIndex__set, ix, {Bool(false), Int(0)});
  ok(qv_core_nodeIndex__set, ix, {Float(2.5), Int(2)});
  ASSERT_TRUE(qv_machine_load(x->m, ix.v >> 12));
  qv_block_t *slots = x->m->loaded_block;
  const uint64_t root = slots->payload[ix.v & 0xfff].value;
  qv_cache__release(x->m, slots);
  ASSERT_TRUE(qv_machine_load(x->m, root));
  qv_block_t *leaf = x->m->loaded_block;
  ASSERT_EQ(leaf->level, 1u);
  EXPECT_EQ(leaf->count, 3u);
  qv_buffer_t buf{};
  qv_block__save(leaf, &buf, &x->m->cursors.items[0]);
  qv_cache__release(x->m, leaf);
  for (uint64_t stored : {3u, 2u}) {
    const uint64_t count = stored;
    memcpy(buf.data + 8, &count, 8);  // the header's count
    qv_buffer_t view{};
    view.data = view.cursor = buf.data;
    view.capacity = (uint32_t)(buf.cursor - buf.data);
    qv_block_t *back = qv_block__load(&view, x->m, root);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count, 3u) << "stored as " << stored;
    uint64_t bucket_keys = 0;
    for (uint32_t i = back->refs; i < back->entries; i++)
      if (qv_coll__is_bucket((qv_object_t *)back->payload[i].value)) bucket_keys = back->payload[i].count;
    EXPECT_EQ(bucket_keys, 2u);
    qv_block__free(back, x->m);
  }
  qv_free_tls(buf.data, buf.capacity);
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeIndexTest, ScalarKeysAndValuesSurviveTheStore) {
  // Leaves of Tuples with scalar keys and values of several kinds, nulls
  // among them, written to the store and read back after each reopen.
  const bool reopens = store_keeps_tree_slots(x->m);
  V ix = index();
  std::mt19937_64 rng(31);
  // Numeric keys of different kinds with one value are one key.
  std::map<uint64_t, std::pair<V, V>> ref;
  auto key_of = [&](uint32_t kind) {
    switch (kind) {
      case 0: return Int((int64_t)rng());
      case 1: return Int((int64_t)(rng() % 1000) - 500);
      case 2: return Time((int64_t)(rng() % 100000));
      default: return Dur((int64_t)(rng() % 100000) + 1);
    }
  };
  auto value_of = [&]() {
    switch (rng() % 5) {
      case 0: return Null();
      case 1: return Bool(rng() % 2);
      case 2: return Float((double)(rng() % 1000) / 8);
      default: return Int((int64_t)(rng() % 2000000) - 1000000);
    }
  };
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 6000; i++) {
      uint32_t kind = rng() % 10 < 8 ? (uint32_t)(rng() % 2) : 2 + (uint32_t)(rng() % 2);
      V k = key_of(kind), v = value_of();
      ok(qv_core_nodeIndex__set, ix, {k, v});
      ref[k.v] = {k, v};
    }
    if (reopens) x->reopen();
    for (auto &kv : ref) ASSERT_EQ(ok(qv_core_nodeIndex__get, ix, {kv.second.first}), kv.second.second) << kv.second.first;
  }
}

}  // namespace
}  // namespace coll_test

namespace coll_test {
namespace {

// A stored leaf damaged by one flipped bit (its size class out of range): a
// set that must descend into it fails with a runtime error, and the Tuple
// it made is given up once, whatever the tree did with it.
TEST_F(NodeIndexTest, SetIntoADamagedLeafFailsAndGivesItsTupleUpOnce) {
  if (!store_keeps_tree_slots(x->m)) GTEST_SKIP() << "trees are not kept across a reopen";
  V ix = index();
  const int n = 3000;
  for (int i = 0; i < n; i++) {
    qv_object_t *value = x->str("value " + std::to_string(i));
    ok(qv_core_nodeIndex__set, ix, {Int(i), Obj(value)});
    x->drop(Obj(value));
  }
  x->reopen();
  // The first leaf under the root.
  ASSERT_TRUE(qv_machine_load(x->m, ix.v >> 12));
  qv_block_t *slots = x->m->loaded_block;
  uint64_t id = slots->payload[ix.v & 0xfff].value;
  qv_cache__release(x->m, slots);
  for (;;) {
    ASSERT_TRUE(qv_machine_load(x->m, id));
    qv_block_t *b = x->m->loaded_block;
    bool leaf = b->refs == 0;
    uint64_t child = leaf ? 0 : b->payload[0].value;
    qv_cache__release(x->m, b);
    if (leaf) break;
    id = child;
  }
  ASSERT_NE(id, (ix.v >> 12));
  x->reopen();
  qv_buffer_t view{};
  ASSERT_EQ(qv_store__read(&x->m->store, id, &view), QV_STORE_FOUND);
  std::vector<uint8_t> record(view.data, view.data + view.capacity);
  record[0] ^= 0x80;
  ASSERT_EQ(qv_store__write(&x->m->store, id, record.data(), record.size()), 0);

  // Keys are set again until a few sets have met the damaged leaf (each
  // refusal names the block on standard error).
  int refused = 0, i = 0;
  for (; i < n && refused < 3; i++) {
    qv_object_t *value = x->str("new value " + std::to_string(i));
    call(qv_core_nodeIndex__set, ix, {Int(i), Obj(value)});
    if (x->code != 0) refused++;
    // Our reference is the only one left: the failed set holds none.
    EXPECT_EQ(value->refcount, 1u) << i;
    x->drop(Obj(value));
  }
  EXPECT_EQ(refused, 3);
  EXPECT_GT(i, 3);
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

}  // namespace
}  // namespace coll_test
