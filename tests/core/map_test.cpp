// Map: Robin Hood insertion, growth, lookup across numeric key tags,
// backward-shift removal, key copies and value ownership, the natives'
// failures, and the stored and JSON forms.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "core_fixture.h"

using namespace core_test;

namespace {

class MapTest : public ::testing::Test {
 protected:
  Program P;
  VM vm{P};
  std::vector<qv_object_t *> held;

  ~MapTest() override {
    for (qv_object_t *o : held) vm.drop(o);
  }
  qv_object_t *keep(qv_object_t *o) {
    held.push_back(o);
    return o;
  }
  Val S(const std::string &s) { return Obj(keep(vm.str(s))); }
  qv_object_t *M() {
    Val r = vm.call_static(qv_core_Map__new, {});
    EXPECT_EQ(r.tag, QV_OBJECT);
    return keep((qv_object_t *)r.v);
  }
  void set(qv_object_t *m, Val k, Val v) {
    vm.run(qv_core_Map__set, Obj(m), {k, v});
    EXPECT_EQ(vm.code, 0u) << vm.message;
  }
  // The value under a key (Null() when none).
  Val get(qv_object_t *m, Val k) {
    Val r = vm.call(qv_core_Map__get, Obj(m), {k});
    EXPECT_EQ(vm.code, 0u) << vm.message;
    vm.drop(r);
    return r;
  }
  bool remove(qv_object_t *m, Val k) {
    Val r = vm.call(qv_core_Map__remove, Obj(m), {k});
    EXPECT_EQ(r.tag, QV_BOOL);
    vm.drop(r);
    return r.v != 0;
  }
  static qv_core_map_t *map(qv_object_t *o) { return VM::map_of(o); }
  void expect_error(uint32_t code, const std::string &message) {
    EXPECT_EQ(vm.code, code);
    EXPECT_EQ(vm.message, message);
  }
};

TEST_F(MapTest, GrowthAtTheThreshold) {
  qv_object_t *m = M();
  EXPECT_EQ(map(m)->entries, nullptr);
  EXPECT_EQ(map(m)->capacity, 0u);
  set(m, Int(0), Int(0));
  EXPECT_EQ(map(m)->capacity, 16u);
  EXPECT_EQ(map(m)->threshold, 14u);
  EXPECT_EQ(map(m)->mask, 15u);
  for (int i = 1; i < 14; i++) set(m, Int(i), Int(i));
  EXPECT_EQ(map(m)->size, 14u);
  EXPECT_EQ(map(m)->capacity, 16u);
  // replacing a key at the threshold still doubles; the size stays
  set(m, Int(3), Int(33));
  EXPECT_EQ(map(m)->capacity, 32u);
  EXPECT_EQ(map(m)->threshold, 28u);
  EXPECT_EQ(map(m)->size, 14u);
  for (int i = 14; i < 60; i++) set(m, Int(i), Int(i));
  EXPECT_EQ(map(m)->capacity, 128u);
  EXPECT_EQ(map(m)->threshold, 115u);
  for (int i = 0; i < 60; i++) EXPECT_EQ((int64_t)get(m, Int(i)).v, i == 3 ? 33 : i) << i;

  // The same when the key was just read (the lookup's slot is remembered)
  // and when it is a String.
  for (const bool strings : {false, true}) {
    qv_object_t *n = M();
    auto key = [&](int i) { return strings ? S("k" + std::to_string(i)) : Int(i); };
    for (int i = 0; i < 14; i++) set(n, key(i), Int(i));
    EXPECT_EQ(map(n)->capacity, 16u) << strings;
    EXPECT_EQ((int64_t)get(n, key(5)).v, 5) << strings;
    set(n, key(5), Int(55));
    EXPECT_EQ(map(n)->capacity, 32u) << strings;
    EXPECT_EQ(map(n)->size, 14u) << strings;
    EXPECT_EQ((int64_t)get(n, key(5)).v, 55) << strings;
  }
}

// A for-in over a Map remembers which entries it found used until the
// Map's count of layout changes moves: every change of which entries are
// used (a new key, a removal, a new table) must move it, and a set that
// only replaces what an entry holds leaves it.
TEST_F(MapTest, LayoutChangesCountEveryChangeOfTheUsedEntries) {
  qv_object_t *m = M();
  struct Step {
    const char *what;
    std::function<void()> run;
    bool changes;
  };
  const Step steps[] = {
      {"first key (new table)", [&] { set(m, Int(1), Int(10)); }, true},
      {"new int key", [&] { set(m, Int(2), Int(20)); }, true},
      {"int key held", [&] { set(m, Int(2), Int(21)); }, false},
      {"new String key", [&] { set(m, S("a"), Int(30)); }, true},
      {"String key held", [&] { set(m, S("a"), S("x")); }, false},
      {"equal key of another kind", [&] { set(m, Float(2.0), Int(22)); }, false},
      {"key read", [&] { get(m, Int(1)); }, false},
      {"absent key removed", [&] { EXPECT_FALSE(remove(m, Int(99))); }, false},
      {"key removed", [&] { EXPECT_TRUE(remove(m, Int(1))); }, true},
      {"fill to the threshold", [&] { for (int i = 100; i < 112; i++) set(m, Int(i), Int(i)); }, true},
      {"key held at the threshold (growth)", [&] { set(m, Int(100), Int(0)); }, true},
  };
  for (const Step &step : steps) {
    const uint64_t before = map(m)->layout_changes;
    step.run();
    EXPECT_EQ(map(m)->layout_changes != before, step.changes) << step.what;
  }
  EXPECT_EQ(map(m)->capacity, 32u);
}

TEST_F(MapTest, FifteenthKeyDoublesBeforeItIsInserted) {
  qv_object_t *m = M();
  for (int i = 0; i < 14; i++) set(m, Int(i * 7), Int(i));
  EXPECT_EQ(map(m)->capacity, 16u);
  set(m, Int(1000), Int(1));
  EXPECT_EQ(map(m)->capacity, 32u);
  EXPECT_EQ(map(m)->size, 15u);
}

TEST_F(MapTest, NumericKeysAcrossTags) {
  qv_object_t *m = M();
  set(m, Int(1), S("a"));
  EXPECT_EQ(VM::text(get(m, Float(1.0))), "a");
  EXPECT_EQ(VM::text(get(m, Char(1))), "a");
  EXPECT_EQ(VM::text(get(m, Tagged(1, QV_TIME))), "a");
  // a float that differs from the int key is another key, whichever is stored first
  EXPECT_EQ(get(m, Float(1.5)).tag, QV_NULL);
  set(m, Float(1.5), S("b"));
  EXPECT_EQ(map(m)->size, 2u);
  EXPECT_EQ(VM::text(get(m, Int(1))), "a");
  EXPECT_EQ(VM::text(get(m, Float(1.5))), "b");

  qv_object_t *m2 = M();
  set(m2, Float(1.5), S("b"));
  set(m2, Int(1), S("a"));
  EXPECT_EQ(map(m2)->size, 2u);
  EXPECT_EQ(VM::text(get(m2, Int(1))), "a");
  EXPECT_EQ(VM::text(get(m2, Float(1.5))), "b");

  // an equal float replaces the entry of the int key and takes its place
  set(m, Float(1.0), S("c"));
  EXPECT_EQ(map(m)->size, 2u);
  EXPECT_EQ(VM::text(get(m, Int(1))), "c");
  bool found_float_key = false;
  for (uint32_t i = 0; i < map(m)->capacity; i++)
    if (map(m)->entries[i].key_tag == QV_FLOAT && as_f64(map(m)->entries[i].key) == 1.0) found_float_key = true;
  EXPECT_TRUE(found_float_key);
  // bools are their own keys
  set(m, Bool(true), Int(9));
  EXPECT_EQ((int64_t)get(m, Bool(true)).v, 9);
  EXPECT_EQ(get(m, Bool(false)).tag, QV_NULL);
  EXPECT_EQ(VM::text(get(m, Int(1))), "c");
}

TEST_F(MapTest, KeyEqualityIsSymmetric) {
  const Val keys[] = {Int(1), Float(1.0), Float(1.5), Char(1), Bool(true), Tagged(1, QV_DURATION), Int(-1),
                      Float(-1.0), Float(0.99999999)};
  for (const Val &a : keys)
    for (const Val &b : keys)
      EXPECT_EQ(qv_core_map__keys_equal(a.v, a.tag, b.v, b.tag, &P.p), qv_core_map__keys_equal(b.v, b.tag, a.v, a.tag, &P.p))
          << (int)a.tag << " " << (int)b.tag;
  EXPECT_TRUE(qv_core_map__keys_equal(Int(1).v, QV_INT, Float(1.0).v, QV_FLOAT, &P.p));
  EXPECT_FALSE(qv_core_map__keys_equal(Int(1).v, QV_INT, Float(1.5).v, QV_FLOAT, &P.p));
}

TEST_F(MapTest, StringKeysAreCopies) {
  qv_object_t *m = M();
  qv_object_t *key = vm.str("k");
  set(m, Obj(key), Int(5));
  EXPECT_EQ(key->refcount, 1u);  // not held by the Map
  vm.drop(key);
  EXPECT_EQ((int64_t)get(m, S("k")).v, 5);
  EXPECT_EQ((int64_t)get(m, Obj(P.constant("k"))).v, 5);
  // a constant key is copied too
  set(m, Obj(P.constant("c")), Int(6));
  for (uint32_t i = 0; i < map(m)->capacity; i++) {
    const qv_core_map_entry_t &e = map(m)->entries[i];
    if (e.key_tag == QV_OBJECT) {
      EXPECT_EQ(((qv_object_t *)e.key)->owner, nullptr);
    }
  }
}

TEST_F(MapTest, NullAndObjectKeys) {
  qv_object_t *m = M();
  set(m, Int(1), Int(1));
  EXPECT_EQ(get(m, Null()).tag, QV_NULL);
  EXPECT_FALSE(remove(m, Null()));
  Val r = vm.call(qv_core_Map__set, Obj(m), {Null(), Int(1)});
  expect_error(QV_ERROR_RUNTIME_ERROR, "null is an invalid Map key");
  vm.drop(r);
  qv_object_t *item = keep(qv_object__create(P.type(P.t_Item)));
  // An object that is no String, and a value without hash or equality (a
  // function, whose entry nothing found again), are no keys.
  for (Val key : {Obj(item), Tagged(1, QV_FUNCTION), Tagged(1, QV_RAW)}) {
    r = vm.call(qv_core_Map__set, Obj(m), {key, Int(1)});
    expect_error(QV_ERROR_RUNTIME_ERROR, "only primitive object or string are allowed as Map key");
    vm.drop(r);
    for (qv_native_fn fn : {qv_core_Map__get, qv_core_Map__remove}) {
      vm.run(fn, Obj(m), {key});
      expect_error(QV_ERROR_WRONG_PARAMS, "only primitive object or string are allowed as Map key");
    }
    EXPECT_FALSE(qv_core_Map__set_internal(m, key.v, key.tag, 1, QV_INT, vm.m));
    EXPECT_EQ(vm.m->error_code, (uint32_t)QV_ERROR_WRONG_PARAMS);
    vm.m->error_code = 0;
    vm.m->error_msg.size = 0;
    EXPECT_EQ(map(m)->size, 1u);
  }
}

TEST_F(MapTest, RemovalKeepsEveryOtherKeyReachable) {
  qv_object_t *m = M();
  std::map<int64_t, int64_t> model;
  uint64_t x = 99;
  for (int step = 0; step < 4000; step++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    int64_t k = (int64_t)(x >> 33) % 300;
    if ((x >> 20) % 3 == 0) {
      EXPECT_EQ(remove(m, Int(k)), model.erase(k) == 1) << step;
    } else {
      set(m, Int(k), Int(step));
      model[k] = step;
    }
    ASSERT_EQ(map(m)->size, model.size());
  }
  for (int64_t k = 0; k < 300; k++) {
    Val v = get(m, Int(k));
    auto it = model.find(k);
    if (it == model.end())
      EXPECT_EQ(v.tag, QV_NULL) << k;
    else
      EXPECT_EQ((int64_t)v.v, it->second) << k;
  }
  // every used entry stays in Robin Hood order: probing finds it
  for (uint32_t i = 0; i < map(m)->capacity; i++) {
    const qv_core_map_entry_t &e = map(m)->entries[i];
    if (e.key_tag == QV_NULL) continue;
    uint32_t tag = 0;
    qv_core_map__get_internal(m, e.key, e.key_tag, &tag, &P.p);
    EXPECT_EQ(tag, QV_INT);
  }
}

// Keys of several kinds in one Map (ints, floats equal to some of them or
// not, Strings, chars, times), set, replaced, removed and looked up against
// a list searched with the key equality itself.
TEST_F(MapTest, KeysOfSeveralKindsAgainstALinearModel) {
  qv_object_t *m = M();
  std::vector<std::string> words;
  for (int i = 0; i < 40; i++) words.push_back("w" + std::to_string(i % 20));  // equal Strings, distinct objects
  std::vector<std::pair<Val, int64_t>> model;
  auto lookup = [&](Val k) {
    for (size_t i = 0; i < model.size(); i++)
      if (qv_core_map__keys_equal(model[i].first.v, model[i].first.tag, k.v, k.tag, &P.p)) return (int)i;
    return -1;
  };
  uint64_t x = 7;
  auto key = [&]() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const int64_t n = (int64_t)(x >> 40) % 60;
    switch ((x >> 20) % 5) {
      case 0: return Int(n);
      case 1: return Float(n % 2 == 0 ? (double)n : n + 0.5);
      case 2: return S(words[(size_t)n % words.size()]);
      case 3: return Char((uint8_t)n);
      default: return Tagged((uint64_t)n, QV_TIME);
    }
  };
  for (int step = 0; step < 3000; step++) {
    const Val k = key();
    const int i = lookup(k);
    if (step % 4 == 3) {
      EXPECT_EQ(remove(m, k), i >= 0) << step;
      if (i >= 0) model.erase(model.begin() + i);
    } else if (step % 4 == 2) {
      const Val v = get(m, k);
      if (i < 0)
        EXPECT_EQ(v.tag, QV_NULL) << step;
      else
        EXPECT_EQ((int64_t)v.v, model[(size_t)i].second) << step;
    } else {
      set(m, k, Int(step));
      if (i >= 0)
        model[(size_t)i] = {k, step};
      else
        model.push_back({k, step});
    }
    ASSERT_EQ(map(m)->size, model.size()) << step;
  }
  for (const auto &[k, v] : model) EXPECT_EQ((int64_t)get(m, k).v, v);
}

// Two Maps of String keys used in turn (a key read, then set again, then
// read in the other Map, removals shifting entries back, growth moving them
// all) agree with a model of each.
TEST_F(MapTest, StringKeysOfTwoMapsInTurnAgainstModels) {
  qv_object_t *maps[2] = {M(), M()};
  std::map<std::string, int64_t> models[2];
  uint64_t x = 11;
  for (int step = 0; step < 6000; step++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const int which = (int)((x >> 33) & 1);
    const std::string k = "k" + std::to_string((x >> 40) % 300);
    qv_object_t *m = maps[which];
    std::map<std::string, int64_t> &model = models[which];
    const auto found = model.find(k);
    const Val v = get(m, S(k));
    if (found == model.end()) {
      ASSERT_EQ(v.tag, QV_NULL) << step;
    } else {
      ASSERT_EQ((int64_t)v.v, found->second) << step;
    }
    if ((x >> 20) % 5 == 0) {
      EXPECT_EQ(remove(m, S(k)), found != model.end()) << step;
      model.erase(k);
    } else {
      const int64_t count = found == model.end() ? 1 : found->second + 1;
      set(m, S(k), Int(count));
      model[k] = count;
    }
    ASSERT_EQ(map(m)->size, model.size()) << step;
  }
  for (int which = 0; which < 2; which++)
    for (const auto &[k, v] : models[which]) EXPECT_EQ((int64_t)get(maps[which], S(k)).v, v) << k;
}

// Keys whose cached hashes are made equal are told apart by their bytes:
// every length up to past the word compares, a byte changed at each place,
// and a key one byte longer or shorter. The lookup that follows a hit tries
// that hit's slot first, so both the probe and the retried slot compare.
TEST_F(MapTest, StringKeysOfEqualHashAreToldApartByTheirBytes) {
  for (uint32_t n = 0; n <= 20; n++) {
    qv_object_t *m = M();
    std::string a;
    for (uint32_t i = 0; i < n; i++) a.push_back((char)('a' + i));
    const Val ka = S(a);
    set(m, ka, Int(n + 1));
    const uint64_t h = qv_core_string__hash(reinterpret_cast<qv_object_t *>(ka.v));
    std::vector<std::string> others;
    for (uint32_t p = 0; p < n; p++) {
      std::string b = a;
      b[p] = (char)(b[p] ^ 0x20);
      others.push_back(b);
    }
    others.push_back(a + "x");
    if (n > 0) others.push_back(a.substr(0, n - 1));
    for (const std::string &b : others) {
      ASSERT_EQ(get(m, S(a)).v, n + 1) << n;
      Val kb = S(b);
      reinterpret_cast<qv_core_string_t *>(kb.v)->hash = h;
      EXPECT_EQ(get(m, kb).tag, QV_NULL) << n << " '" << b << "'";
      EXPECT_EQ(qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(kb.v)), -1) << b;
    }
  }
}

// Two String keys whose cached hashes are equal sit on one probe: each is
// found past the other (the first entry of that hash is not always the
// key), also right after a lookup of the other one; a key whose hash is not
// computed yet is found too. Short, word-sized and long keys.
TEST_F(MapTest, StringKeysSharingAHashAreEachFound) {
  for (const std::string &a : {std::string("ab"), std::string("abcdefgh"), std::string("abcdefghijklmnopqrs")}) {
    qv_object_t *m = M();
    std::string b = a;
    b[1] = 'X';
    const Val ka = S(a), kb = S(b);
    const uint64_t h = qv_core_string__hash(reinterpret_cast<qv_object_t *>(ka.v));
    reinterpret_cast<qv_core_string_t *>(kb.v)->hash = h;
    for (const Val &k : {ka, kb}) {
      reinterpret_cast<qv_object_t *>(k.v)->refcount++;  // the Map's own reference
      ASSERT_TRUE(qv_core_map__put(m, k.v, QV_OBJECT, k.v == ka.v ? 1 : 2, QV_INT, vm.m)) << a;
    }
    const auto *table = map(m);
    const int64_t sa = qv_core_map__find_string(table, reinterpret_cast<qv_object_t *>(ka.v));
    const int64_t sb = qv_core_map__find_string(table, reinterpret_cast<qv_object_t *>(kb.v));
    ASSERT_GE(sa, 0) << a;
    ASSERT_GE(sb, 0) << a;
    EXPECT_EQ(table->entries[sa].value, 1u) << a;
    EXPECT_EQ(table->entries[sb].value, 2u) << a;
    EXPECT_EQ(qv_core_map__find_string(table, reinterpret_cast<qv_object_t *>(ka.v)), sa) << a;
    EXPECT_EQ((int64_t)get(m, kb).v, 2) << a;
    EXPECT_EQ((int64_t)get(m, ka).v, 1) << a;
    // equal bytes in another String, its hash not computed yet
    const Val fresh = S(a);
    ASSERT_EQ(reinterpret_cast<qv_core_string_t *>(fresh.v)->hash, 0u);
    EXPECT_EQ(qv_core_map__find_string(table, reinterpret_cast<qv_object_t *>(fresh.v)), sa) << a;
  }
}

// A String object looked up again tries the entry where its last lookup
// found it; when that entry has come to hold another key of the same
// length and hash since, the bytes tell them apart and the probe decides,
// also for a String made since at the address of the one looked up (its
// hash not computed yet): short, word-sized and long keys, with the
// difference at the start and at the end.
TEST_F(MapTest, AStringLookedUpAgainIsNotTakenForTheKeyNowInItsEntry) {
  for (const std::string &a : {std::string("abc"), std::string("abcdefgh"), std::string("abcdefghijklmnopqrs")}) {
    for (const size_t at : {size_t{0}, a.size() - 1}) {
      qv_object_t *m = M();
      std::string b = a;
      b[at] = 'X';
      const Val ka = S(a), kb = S(b), looked = S(a);
      const uint64_t h = qv_core_string__hash(reinterpret_cast<qv_object_t *>(ka.v));
      reinterpret_cast<qv_core_string_t *>(kb.v)->hash = h;
      set(m, ka, Int(1));
      const int64_t s = qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(looked.v));
      ASSERT_GE(s, 0) << a;
      // The entry takes the other key (of the same hash) and value in place,
      // with no lookup between that moves the hint.
      qv_core_map_entry_t &e = map(m)->entries[s];
      vm.drop(reinterpret_cast<qv_object_t *>(e.key));
      reinterpret_cast<qv_object_t *>(kb.v)->refcount++;  // the Map's own reference
      e.key = kb.v;
      e.value = 2;
      ASSERT_EQ(qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(looked.v)), -1) << a;
      EXPECT_EQ(qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(looked.v)), -1) << a;
      EXPECT_EQ(get(m, looked).tag, QV_NULL) << a;
      set(m, ka, Int(3));
      // as a String made since at the same address, its hash not computed
      reinterpret_cast<qv_core_string_t *>(looked.v)->hash = 0;
      const int64_t again = qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(looked.v));
      ASSERT_GE(again, 0) << a;
      EXPECT_EQ(map(m)->entries[again].value, 3u) << a;
      EXPECT_EQ(qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(looked.v)), again) << a;
      EXPECT_EQ((int64_t)get(m, kb).v, 2) << b;
    }
  }
}

// The cached String hashes, from `from` on, that put a String on slot
// `home` of a 64-slot table (a String's hash is mixed once more for its
// home).
std::vector<uint64_t> string_hashes_of_home(uint64_t home, size_t n, uint64_t from = 1) {
  std::vector<uint64_t> hashes;
  for (uint64_t h = from; hashes.size() < n; h++)
    if ((qslot__mix(h) & 63u) == home) hashes.push_back(h);
  return hashes;
}

// The cached String hash whose table hash (qslot__mix of it) is t.
uint64_t string_hash_of_table_hash(uint64_t t) {
  // (odd multipliers have inverses modulo 2^64: Newton's steps double the
  // bits found; x ^= x >> 33 undoes itself)
  auto inverse = [](uint64_t a) {
    uint64_t x = a;
    for (int i = 0; i < 6; i++) x *= 2 - a * x;
    return x;
  };
  t ^= t >> 33;
  t *= inverse(0xc4ceb9fe1a85ec53ULL);
  t ^= t >> 33;
  t *= inverse(0xff51afd7ed558ccdULL);
  t ^= t >> 33;
  return t;
}

// String keys whose table hashes share their low 32 bits (so their home
// slot too) and differ above them, looked up by the low halves a String
// keeps: each key is found, a String of other bytes with such a hash is
// not, also when the lookups run again on the halves kept. A low half of 0
// is not kept, and its key is found all the same.
TEST_F(MapTest, StringKeysWhoseTableHashesShareTheirLowHalf) {
  for (const uint64_t low : {uint64_t{0x9e3779b9u}, uint64_t{0}}) {
    qv_object_t *m = M();
    auto hashed = [&](const std::string &text, uint64_t high) {
      const Val k = S(text);
      reinterpret_cast<qv_core_string_t *>(k.v)->hash = string_hash_of_table_hash(high << 32 | low);
      return k;
    };
    const Val alpha = hashed("alpha", 1), gamma = hashed("gamma", 3), omega = hashed("a key longer than sixteen", 4);
    ASSERT_EQ(qslot__mix(reinterpret_cast<qv_core_string_t *>(gamma.v)->hash), 3ull << 32 | low);
    int value = 0;
    for (const Val &k : {alpha, gamma, omega}) {
      reinterpret_cast<qv_object_t *>(k.v)->refcount++;  // the Map's own reference
      ASSERT_TRUE(qv_core_map__put(m, k.v, QV_OBJECT, (uint64_t)++value, QV_INT, vm.m));
    }
    for (int round = 0; round < 2; round++) {
      // the same bytes in other Strings, and other bytes of one length
      const Val absent = hashed("delta", 2), longer = hashed("a key longer than sixteen!", 4);
      const std::vector<std::pair<Val, uint64_t>> found = {
          {alpha, 1}, {gamma, 2}, {omega, 3}, {hashed("gamma", 3), 2}, {hashed("a key longer than sixteen", 4), 3}};
      for (const auto &[k, v] : found) {
        const int64_t s = qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(k.v));
        ASSERT_GE(s, 0) << low << " " << round << " " << v;
        EXPECT_EQ(map(m)->entries[s].value, v) << low << " " << round;
        EXPECT_EQ(qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(absent.v)), -1) << low;
        EXPECT_EQ(qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(longer.v)), -1) << low;
      }
      EXPECT_EQ(reinterpret_cast<qv_core_string_t *>(gamma.v)->mixed, (uint32_t)low) << round;
    }
  }
}

// Int keys, from `from` on, whose home in a 64-slot table is `home`.
std::vector<int64_t> int_keys_of_home(uint64_t home, size_t n, int64_t from = 0) {
  std::vector<int64_t> keys;
  for (int64_t k = from; keys.size() < n; k++)
    if ((qslot__mix((uint64_t)k) & 63u) == home) keys.push_back(k);
  return keys;
}

// Forty String keys of one home slot (their cached hashes chosen so), at a
// home slot in the middle of the table and at one whose run wraps past its
// end: each is found wherever it sits in the run, a key of that home that
// is absent is not, nor one removed, and the others are found after the
// removal shifted them back.
TEST_F(MapTest, StringKeysOfOneHomeSlotAreFoundAlongTheirWholeRun) {
  for (const uint64_t home : {uint64_t{5}, uint64_t{60}}) {
    qv_object_t *m = M();
    std::vector<Val> keys;
    const std::vector<uint64_t> hashes = string_hashes_of_home(home, 100);
    auto hashed = [&](int j) {
      const Val k = S("key" + std::to_string(j));
      reinterpret_cast<qv_core_string_t *>(k.v)->hash = hashes[(size_t)j];
      return k;
    };
    for (int j = 0; j < 40; j++) {
      keys.push_back(hashed(j));
      reinterpret_cast<qv_object_t *>(keys.back().v)->refcount++;  // the Map's own reference
      ASSERT_TRUE(qv_core_map__put(m, keys.back().v, QV_OBJECT, (uint64_t)j, QV_INT, vm.m));
    }
    ASSERT_EQ(map(m)->capacity, 64u);
    for (int j = 0; j < 40; j++) {
      const int64_t s = qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(keys[j].v));
      ASSERT_GE(s, 0) << home << " " << j;
      EXPECT_EQ(map(m)->entries[s].value, (uint64_t)j) << home << " " << j;
    }
    EXPECT_EQ(qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(hashed(99).v)), -1) << home;
    EXPECT_TRUE(remove(m, keys[3]));
    EXPECT_EQ(qv_core_map__find_string(map(m), reinterpret_cast<qv_object_t *>(keys[3].v)), -1) << home;
    for (int j = 0; j < 40; j++) {
      if (j == 3) continue;
      EXPECT_EQ((int64_t)get(m, keys[j]).v, j) << home << " " << j;
    }
  }
}

// Int keys of one home slot sit at every distance from it, the first four
// compared at once and the rest by the probe: at home slots 0 (with the key
// 0, whose payload a free entry also has), 30 and 62 (whose first four
// slots wrap past the table's end). Each key is found in order, each twice
// in a row (the second time from the slot just found), an absent key of
// that home is not, nor a key removed right after it was found (its slot
// then holds the key shifted back into it), and the others are still
// found. A float key whose payload is an int key's bits, on that int's
// first slots, is not that int.
TEST_F(MapTest, IntKeysOfOneHomeSlotAreFoundAtEveryDistance) {
  qv_object_t *m = M();
  std::vector<int64_t> keys;
  for (const uint64_t home : {uint64_t{0}, uint64_t{30}, uint64_t{62}}) {
    const std::vector<int64_t> of_home = int_keys_of_home(home, 13);
    keys.insert(keys.end(), of_home.begin(), of_home.end() - 1);
  }
  ASSERT_EQ(keys[0], 0);
  for (int64_t k : keys) set(m, Int(k), Int(k + 1000));
  ASSERT_EQ(map(m)->capacity, 64u);
  std::set<uint64_t> distances;
  for (uint32_t i = 0; i < 64; i++)
    if (map(m)->entries[i].key_tag == QV_INT)
      distances.insert((i - (map(m)->entries[i].hash & 63u)) & 63u);
  EXPECT_GE(*distances.rbegin(), 8u);
  for (int64_t k : keys) {
    EXPECT_EQ((int64_t)get(m, Int(k)).v, k + 1000) << k;
    EXPECT_EQ((int64_t)get(m, Int(k)).v, k + 1000) << k;
  }
  for (size_t i = keys.size(); i-- > 0;) EXPECT_EQ((int64_t)get(m, Int(keys[i])).v, keys[i] + 1000) << keys[i];
  for (const uint64_t home : {uint64_t{0}, uint64_t{30}, uint64_t{62}}) {
    const int64_t absent = int_keys_of_home(home, 13).back();
    EXPECT_EQ(get(m, Int(absent)).tag, QV_NULL) << absent;
  }
  for (const size_t i : {size_t{0}, size_t{3}, size_t{16}, size_t{30}}) {
    EXPECT_EQ((int64_t)get(m, Int(keys[i])).v, keys[i] + 1000);
    EXPECT_TRUE(remove(m, Int(keys[i])));
    EXPECT_EQ(get(m, Int(keys[i])).tag, QV_NULL) << keys[i];
  }
  for (size_t i = 0; i < keys.size(); i++) {
    const bool removed = i == 0 || i == 3 || i == 16 || i == 30;
    const Val v = get(m, Int(keys[i]));
    if (removed)
      EXPECT_EQ(v.tag, QV_NULL) << keys[i];
    else
      EXPECT_EQ((int64_t)v.v, keys[i] + 1000) << keys[i];
  }

  // A float near 0 hashes as 0, to home slot 0: one with the bits of an int
  // key of that home takes the slot where that int was just found.
  qv_object_t *m2 = M();
  const int64_t k = int_keys_of_home(0, 2)[1];
  set(m2, Int(k), Int(2));
  EXPECT_EQ((int64_t)get(m2, Int(k)).v, 2);
  EXPECT_TRUE(remove(m2, Int(k)));
  set(m2, Tagged((uint64_t)k, QV_FLOAT), Int(1));
  EXPECT_EQ(get(m2, Int(k)).tag, QV_NULL);
  set(m2, Int(k), Int(2));
  EXPECT_EQ(map(m2)->size, 2u);
  EXPECT_EQ((int64_t)get(m2, Int(k)).v, 2);
  EXPECT_EQ((int64_t)get(m2, Tagged((uint64_t)k, QV_FLOAT)).v, 1);
  EXPECT_EQ((int64_t)get(m2, Int(k)).v, 2);
}

// Strings that differ only in their last bytes (whose FNV-1 hashes share
// their low bits) spread over the table: no long runs.
TEST_F(MapTest, StringsDifferingInTheirLastBytesSpreadOverTheTable) {
  qv_object_t *m = M();
  for (int i = 0; i < 1000; i++) set(m, S("w" + std::to_string(i)), Int(i));
  const qv_core_map_t *t = map(m);
  ASSERT_EQ(t->capacity, 2048u);
  uint64_t longest = 0;
  for (uint32_t i = 0; i < t->capacity; i++)
    if (t->entries[i].key_tag != QV_NULL) longest = std::max(longest, (i - (t->entries[i].hash & t->mask)) & t->mask);
  EXPECT_LT(longest, 24u);
  for (int i = 0; i < 1000; i++) EXPECT_EQ((int64_t)get(m, S("w" + std::to_string(i))).v, i) << i;
}

TEST_F(MapTest, RemovingInTheMiddleOfAClusterShiftsFollowersBack) {
  qv_object_t *m = M();
  // keys whose home slots collide: find 5 ints with one home slot of 16
  std::vector<int64_t> keys;
  uint64_t home = qslot__hash(0, QV_INT, &P.p) & 15;
  for (int64_t k = 0; keys.size() < 5; k++)
    if ((qslot__hash((uint64_t)k, QV_INT, &P.p) & 15) == home) keys.push_back(k);
  for (int64_t k : keys) set(m, Int(k), Int(k + 1));
  EXPECT_TRUE(remove(m, Int(keys[1])));
  for (size_t i = 0; i < keys.size(); i++) {
    Val v = get(m, Int(keys[i]));
    if (i == 1)
      EXPECT_EQ(v.tag, QV_NULL);
    else
      EXPECT_EQ((int64_t)v.v, keys[i] + 1);
  }
  // the slots after the cluster are free again
  uint32_t used = 0;
  for (uint32_t i = 0; i < 16; i++) used += map(m)->entries[i].key_tag != QV_NULL;
  EXPECT_EQ(used, 4u);
}

TEST_F(MapTest, ValuesInEntryOrder) {
  qv_object_t *m = M();
  Val empty = vm.call(qv_core_Map__values, Obj(m), {});
  EXPECT_EQ(vm.json(empty), "[]");
  vm.drop(empty);
  for (int i = 0; i < 10; i++) set(m, Int(i), Int(i * 10));
  Val values = vm.call(qv_core_Map__values, Obj(m), {});
  qv_core_array_t *a = VM::arr((qv_object_t *)values.v);
  ASSERT_EQ(a->size, 10u);
  EXPECT_EQ(a->capacity, 10u);
  uint32_t k = 0;
  for (uint32_t i = 0; i < map(m)->capacity; i++) {
    if (map(m)->entries[i].key_tag != QV_NULL) {
      EXPECT_EQ(a->cells[k++].payload, map(m)->entries[i].value);
    }
  }
  vm.drop(values);
  // object values gain a reference in the Array
  qv_object_t *m2 = M();
  qv_object_t *s = keep(vm.str("v"));
  set(m2, Int(1), Obj(s));
  EXPECT_EQ(s->refcount, 2u);
  values = vm.call(qv_core_Map__values, Obj(m2), {});
  EXPECT_EQ(s->refcount, 3u);
  EXPECT_EQ(((qv_object_t *)values.v)->refcount, 1u);
  vm.drop(values);
  EXPECT_EQ(s->refcount, 2u);
}

TEST_F(MapTest, ReferencesOfValuesAndKeys) {
  qv_object_t *constant = P.constant("constant");
  int64_t before = vm.live();
  {
    Val r = vm.call_static(qv_core_Map__new, {});
    qv_object_t *m = (qv_object_t *)r.v;
    qv_object_t *v1 = vm.str("one");
    qv_object_t *v2 = vm.str("two");
    set(m, S("k"), Obj(v1));
    EXPECT_EQ(v1->refcount, 2u);
    Val got = vm.call(qv_core_Map__set, Obj(m), {S("k"), Obj(v2)});  // replaces
    EXPECT_EQ(got.v, ptr(v2));
    vm.drop(got);
    EXPECT_EQ(v1->refcount, 1u);
    EXPECT_EQ(v2->refcount, 2u);
    EXPECT_EQ(map(m)->size, 1u);
    EXPECT_TRUE(remove(m, S("k")));
    EXPECT_EQ(v2->refcount, 1u);
    set(m, Int(1), Obj(v1));
    set(m, Int(1), Obj(v2));  // an int key's value replaced in place
    EXPECT_EQ(v1->refcount, 1u);
    EXPECT_EQ(v2->refcount, 2u);
    set(m, Int(1), Int(7));
    EXPECT_EQ(v2->refcount, 1u);
    set(m, Int(1), Obj(v1));
    set(m, Int(2), Obj(constant));
    vm.drop(v1);
    vm.drop(v2);
    vm.drop(r);  // the Map frees what it still holds
    for (qv_object_t *o : held) vm.drop(o);
    held.clear();
  }
  EXPECT_EQ(vm.live(), before + 0) << "Map entries, key copies or values leaked";
}

// A set right after a lookup that found its key (the call sites read a
// count or an object, then set it) replaces the value at the slot the
// lookup left as this thread's hint: the counts move as in any replace, a
// String key made anew finds the entry by its bytes, a hint left by another
// Map or by another key is not taken, and a float key equal to the int
// keeps its entry.
TEST_F(MapTest, SetAfterALookupReplacesTheValueFound) {
  int64_t before = vm.live();
  {
    qv_object_t *m = M();
    qv_object_t *other = M();
    qv_object_t *v1 = vm.str("one");
    qv_object_t *v2 = vm.str("two");
    set(m, Int(5), Obj(v1));
    set(other, Int(5), Int(50));
    set(m, S("name"), Obj(v1));
    EXPECT_EQ(v1->refcount, 3u);
    get(m, Int(5));
    set(m, Int(5), Obj(v2));
    EXPECT_EQ(v1->refcount, 2u);
    EXPECT_EQ(v2->refcount, 2u);
    EXPECT_EQ(get(m, Int(5)).v, ptr(v2));
    // the hint is m's slot of 5: a set of 5 into the other Map is its own
    get(m, Int(5));
    set(other, Int(5), Obj(v1));
    EXPECT_EQ(get(other, Int(5)).v, ptr(v1));
    EXPECT_EQ(get(m, Int(5)).v, ptr(v2));
    EXPECT_EQ(v1->refcount, 3u);
    // a hint on another key: the set inserts its own entry
    get(m, Int(5));
    set(m, Int(6), Obj(v2));
    EXPECT_EQ(map(m)->size, 3u);
    EXPECT_EQ(get(m, Int(5)).v, ptr(v2));
    EXPECT_EQ(v2->refcount, 3u);
    // a String key with the same bytes, then null over the object
    get(m, S("name"));
    set(m, S("name"), Obj(v2));
    EXPECT_EQ(v1->refcount, 2u);
    get(m, S("name"));
    set(m, S("name"), Null());
    EXPECT_EQ(get(m, S("name")).tag, QV_NULL);
    EXPECT_EQ(v2->refcount, 3u);
    EXPECT_EQ(map(m)->size, 3u);
    // 2.0 is the key 2: the int finds the float's entry, which keeps its key
    set(m, Float(2.0), Int(1));
    get(m, Int(2));
    set(m, Int(2), Obj(v1));
    EXPECT_EQ(map(m)->size, 4u);
    EXPECT_EQ(get(m, Float(2.0)).v, ptr(v1));
    // keys the lookup did not find are refused as anywhere else, with the
    // hint left on a String key: an object that is not a String, a null
    // object, null
    qv_object_t *item = keep(qv_object__create(P.type(P.t_Item)));
    const std::pair<Val, const char *> refused[] = {
        {Obj(item), "only primitive object or string are allowed as Map key"},
        {Obj(nullptr), "null is an invalid Map key"},
        {Null(), "null is an invalid Map key"}};
    for (const auto &[key, message] : refused) {
      get(m, S("name"));
      Val r = vm.call(qv_core_Map__set, Obj(m), {key, Obj(v1)});
      expect_error(QV_ERROR_RUNTIME_ERROR, message);
      vm.drop(r);
    }
    EXPECT_EQ(map(m)->size, 4u);
    EXPECT_EQ(get(m, S("name")).tag, QV_NULL);
    EXPECT_EQ(v1->refcount, 3u);
    vm.drop(v1);
    vm.drop(v2);
    for (qv_object_t *o : held) vm.drop(o);
    held.clear();
  }
  EXPECT_EQ(vm.live(), before) << "values leaked or given back twice";
}

// Setting a String key again replaces the value only: the stored copy of
// the key stays, nothing is allocated for the key, the old value is given
// back, and a stored Map keeps its block's counts and is marked dirty.
TEST_F(MapTest, StringKeySetAgainKeepsItsCopy) {
  qv_object_t *m = M();
  set(m, S("k"), S("v0"));
  set(m, Int(1), Int(1));
  const qv_object_t *copy = nullptr;
  for (uint32_t i = 0; i < map(m)->capacity; i++)
    if (map(m)->entries[i].key_tag == QV_OBJECT) copy = (const qv_object_t *)map(m)->entries[i].key;
  ASSERT_NE(copy, nullptr);
  for (int round = 1; round <= 5; round++) {
    qv_object_t *key = vm.str("k");
    qv_object_t *value = vm.str("v" + std::to_string(round));
    const int64_t before = vm.live();
    set(m, Obj(key), Obj(value));
    // (the first old value is also held by the test)
    if (round > 1) { EXPECT_EQ(vm.live(), before - (int64_t)(sizeof(qv_core_string_t) + 3)) << "the old value alone went (its bytes and terminator)"; }
    EXPECT_EQ(key->refcount, 1u);
    EXPECT_EQ(value->refcount, 2u);
    vm.drop(key);
    vm.drop(value);
  }
  EXPECT_EQ(map(m)->size, 2u);
  EXPECT_EQ(VM::text(get(m, S("k"))), "v5");
  for (uint32_t i = 0; i < map(m)->capacity; i++) {
    if (map(m)->entries[i].key_tag == QV_OBJECT) { EXPECT_EQ((const qv_object_t *)map(m)->entries[i].key, copy); }
  }
  // an equal key of another kind still takes the entry
  set(m, Float(1.0), Int(2));
  EXPECT_EQ(map(m)->size, 2u);
  EXPECT_EQ((int64_t)get(m, Int(1)).v, 2);

  Block block;
  Val r = vm.call_static(qv_core_Map__new, {});
  qv_object_t *stored = (qv_object_t *)r.v;
  stored->owner = block.b;
  block.b->refcount += stored->refcount;
  vm.drop(r);
  set(stored, S("key"), Int(1));
  const uint32_t pinned = block.b->refcount;
  block.clean();
  set(stored, S("key"), Int(2));
  EXPECT_TRUE(block.dirty());
  EXPECT_EQ(block.b->refcount, pinned);
  EXPECT_EQ((int64_t)get(stored, S("key")).v, 2);
  EXPECT_EQ(map(stored)->size, 1u);
  qv_core_Map__finalize(stored, vm.m);
}

TEST_F(MapTest, StoredMapAttachesValuesAndKeyCopies) {
  Block block;
  Val r = vm.call_static(qv_core_Map__new, {});
  qv_object_t *m = (qv_object_t *)r.v;
  m->owner = block.b;
  block.b->refcount += m->refcount;
  vm.drop(r);  // our reference, counted on the block too
  uint32_t pinned = block.b->refcount;

  qv_object_t *item = qv_object__create(P.type(P.t_Item));
  set(m, S("key"), Obj(item));
  EXPECT_TRUE(block.dirty());
  EXPECT_EQ(item->owner, block.b);
  EXPECT_EQ(item->refcount, 1u);
  EXPECT_EQ(block.b->refcount, pinned + 1);
  for (uint32_t i = 0; i < map(m)->capacity; i++) {
    const qv_core_map_entry_t &e = map(m)->entries[i];
    if (e.key_tag != QV_OBJECT) continue;
    EXPECT_EQ(((qv_object_t *)e.key)->owner, block.b);
    EXPECT_EQ(((qv_object_t *)e.key)->refcount, 0u);
  }
  vm.drop(item);
  EXPECT_EQ(block.b->refcount, pinned);

  // a value of a stored block is refused, saying which and why; the value is
  // the result all the same
  Val got = vm.call(qv_core_Map__set, Obj(m), {Int(2), Obj(item)});
  expect_error(QV_ERROR_WRONG_PARAMS,
               "map set error: value can't be attach; the Item value is already stored in another persistent "
               "structure: store a copy of it, clone(value), or remove it from there first");
  EXPECT_EQ(got.v, ptr(item));
  vm.drop(got);
  EXPECT_EQ(map(m)->size, 1u);
  EXPECT_EQ(block.b->refcount, pinned);

  block.clean();
  EXPECT_TRUE(remove(m, S("key")));
  EXPECT_TRUE(block.dirty());
  EXPECT_EQ(block.b->refcount, pinned);
  set(m, Int(3), Obj(P.constant("c")));
  qv_core_Map__finalize(m, vm.m);
}

TEST_F(MapTest, JsonFormEscapesKeys) {
  qv_object_t *m = M();
  EXPECT_EQ(vm.json(m), "{}");
  set(m, Int(1), S("one"));
  EXPECT_EQ(vm.json(m), "{\"1\":\"one\"}");
  qv_object_t *q = M();
  set(q, S("a\"b\\c\n"), Float(2.5));
  EXPECT_EQ(vm.json(q), "{\"a\\\"b\\\\c\\n\":2.5}");
  qv_object_t *t = M();
  set(t, Tagged(1500000, QV_TIME), Bool(true));
  std::string text = vm.json(t);
  EXPECT_EQ(text, "{\"{\\\"_type\\\":\\\"core.time\\\",\\\"epoch\\\":1,\\\"us\\\":500000}\":true}");
  qv_object_t *c = M();
  set(c, Char('"'), Null());
  EXPECT_EQ(vm.json(c), "{\"\\\"\":null}");
  // several keys come in entry order
  qv_object_t *two = M();
  set(two, Int(1), Int(1));
  set(two, S("x"), Int(2));
  std::string both = vm.json(two);
  EXPECT_TRUE(both == "{\"1\":1,\"x\":2}" || both == "{\"x\":2,\"1\":1}") << both;
  uint32_t first = 0;
  while (map(two)->entries[first].key_tag == QV_NULL) first++;
  EXPECT_EQ(both.substr(0, 4), map(two)->entries[first].key_tag == QV_INT ? "{\"1\"" : "{\"x\"");
}

TEST_F(MapTest, SavesAndLoadsBack) {
  qv_object_t *m = M();
  for (int i = 0; i < 40; i++) set(m, Int(i), Int(i * i));
  set(m, S("name"), S("value"));
  set(m, Float(0.5), Obj(keep(vm.array({Int(1), S("x")}))));
  set(m, Tagged(P.enum_value(P.t_Color, 1), QV_ENUM), Bool(false));
  std::vector<uint8_t> bytes = vm.save(Obj(m));
  Val back;
  ASSERT_EQ(vm.load(bytes, &back), QV_OBJECT);
  EXPECT_EQ(vm.consumed, bytes.size());
  qv_object_t *b = (qv_object_t *)back.v;
  EXPECT_EQ(map(b)->size, map(m)->size);
  EXPECT_EQ(map(b)->capacity, 64u);  // 43 entries: 64 holds them below 90 %
  for (int i = 0; i < 40; i++) EXPECT_EQ((int64_t)get(b, Int(i)).v, i * i);
  EXPECT_EQ(VM::text(get(b, S("name"))), "value");
  EXPECT_EQ(vm.json(get(b, Float(0.5))), "[1,\"x\"]");
  EXPECT_EQ(get(b, Tagged(P.enum_value(P.t_Color, 1), QV_ENUM)).tag, QV_BOOL);
  vm.drop(back);
}

TEST_F(MapTest, DamagedStoredFormsLoadAsFailureWithoutLeaks) {
  qv_object_t *m = M();
  set(m, S("a"), S("b"));
  set(m, Int(2), Obj(keep(vm.array({S("c")}))));
  std::vector<uint8_t> bytes = vm.save(Obj(m));
  int64_t before = vm.live();
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    Val v;
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
    EXPECT_EQ(vm.load(part, &v), QV_DECODE_FAILED) << cut;
  }
  uint8_t map_abi = (uint8_t)P.type(P.t_Map)->abi_index;
  // a count beyond the bytes, a null key, an object key that is no String
  std::vector<std::vector<uint8_t>> bad = {
      {QV_OBJECT, map_abi, 0xff, 0xff, 0xff, 0xff, 0x0f, QV_NULL, QV_NULL},
      {QV_OBJECT, map_abi, 1, QV_NULL, QV_INT, 2},
      {QV_OBJECT, map_abi, 1, QV_OBJECT, (uint8_t)P.type(P.t_Array)->abi_index, 0, QV_INT, 2},
  };
  for (const auto &b : bad) {
    Val v;
    EXPECT_EQ(vm.load(b, &v), QV_DECODE_FAILED);
  }
  EXPECT_EQ(vm.live(), before);
}

TEST_F(MapTest, LoadIntoAnOwner) {
  Block block;
  qv_object_t *m = M();
  set(m, S("k"), S("v"));
  std::vector<uint8_t> bytes = vm.save(Obj(m));
  Val key = S("k");
  int64_t before = vm.live();
  Val v;
  ASSERT_EQ(vm.load(bytes, &v, block.b), QV_OBJECT);
  qv_object_t *b = (qv_object_t *)v.v;
  EXPECT_EQ(b->owner, block.b);
  EXPECT_EQ(b->refcount, 0u);
  EXPECT_EQ(VM::text(get(b, key)), "v");
  qv_core_Map__finalize(b, vm.m);
  EXPECT_EQ(vm.live(), before);
}

TEST_F(MapTest, ForeachSlotsVisitsKeyThenValueAndUndoes) {
  qv_object_t *m = M();
  for (int i = 1; i <= 3; i++) set(m, Int(i * 100), Int(i));
  static std::vector<int64_t> visited, undone;
  visited.clear();
  undone.clear();
  auto visit = [](qv_object_t *, qv_slot_t s, qv_type_t, const qv_machine_t *) {
    visited.push_back(s.i);
    return visited.size() < 4;  // refuse the second entry's value
  };
  auto undo = [](qv_object_t *, qv_slot_t s, qv_type_t, const qv_machine_t *) {
    undone.push_back(s.i);
    return true;
  };
  EXPECT_FALSE(qv_core_Map__foreach_slots(m, visit, undo, vm.m));
  ASSERT_EQ(visited.size(), 4u);
  // the refused entry's key, then the first entry's key and value
  EXPECT_EQ(undone, (std::vector<int64_t>{visited[2], visited[0], visited[1]}));
}

}  // namespace
