// A machine whose store is opened at its first use, as the run command
// leaves it: collections, nodes and module variables made or read first in
// a call see the stored root record (its block ids and meta map), so nothing
// stored is shadowed; a call that touches no stored data never opens the
// store; a store that cannot be opened halts the call past any try.
#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/meta_map.h"
#include "tests/collections/coll_fixture.h"

namespace {

using namespace coll_test;

const char kProject[] = R"(
type Profile {
  name: String;
}

var series: nodeTime<int>?;
var names: nodeList<String>?;
var me: node<Profile>?;
var runs: int?;

fn t(m: int): time {
  return time::parse("2024-01-01T00:00:00Z") + duration::new(m, DurationUnit::minutes);
}

@write
fn setup(): String {
  var s = nodeTime<int>::new();
  series = s;
  for (var m = 0; m < 50; m++) {
    s.setAt(t(m), m);
  }
  var l = nodeList<String>::new();
  names = l;
  l.add("ada");
  me = node<Profile>::new(Profile { name: "ada" });
  runs = 1;
  return "stored";
}

fn pure(): int {
  var total = 0;
  for (var i = 0; i < 100; i++) {
    total = total + i % 7;
  }
  return total;
}

@write
fn fresh(): int {
  var s = nodeTime<int>::new();
  for (var m = 0; m < 300; m++) {
    s.setAt(t(m), m);
  }
  var l = nodeList<String>::new();
  l.add("x");
  var n = node<Profile>::new(Profile { name: "temp" });
  return s.size() + l.size();
}

@write
fn guarded(): String {
  try {
    runs = 2;
  } catch (e) {
    return "caught";
  }
  return "stored";
}

fn check(): String {
  var total = 0;
  for (k: time, v: int in series!!) {
    total = total + v;
  }
  return "${series!!.size()} ${total} ${names!!.get(0)} ${(*me!!).name} ${runs}";
}
)";

struct Opener {
  Store *store;
  int calls = 0;
  bool fail = false;
};

bool open_now(qv_machine_t *m) {
  Opener *o = static_cast<Opener *>(m->open_store_arg);
  o->calls++;
  return !o->fail && qv_machine__start(m, o->store->env, o->store->dbi);
}

// What the root record holds besides the module variables.
struct RootIds {
  uint64_t time, list, index, geo;
  std::vector<std::pair<uint64_t, uint64_t>> meta;
  bool operator==(const RootIds &o) const {
    return time == o.time && list == o.list && index == o.index && geo == o.geo && meta == o.meta;
  }
};

RootIds root_ids(const qv_machine_t *m) {
  RootIds r{m->node_time_block, m->node_list_block, m->node_index_block, m->node_geo_block, {}};
  for (uint32_t i = 0; i < m->meta.capacity; i++)
    if (m->meta.entries[i].value != 0) r.meta.push_back({m->meta.entries[i].key, m->meta.entries[i].value});
  std::sort(r.meta.begin(), r.meta.end());
  return r;
}

struct FirstUse : testing::Test {
  World w{kProject};
  Store s;
  RootIds stored{};
  uint64_t stored_last = 0;

  void SetUp() override {
    ASSERT_TRUE(w.ok) << w.error;
    Session a(w, s);
    a.start();
    EXPECT_EQ("stored", Session::text(a.run("setup"))) << a.message;
    stored = root_ids(a.m);
    stored_last = a.m->last_block_id;
    ASSERT_TRUE(a.stop());
    ASSERT_NE(0u, stored.time);
    ASSERT_NE(0u, stored.list);
    ASSERT_FALSE(stored.meta.empty());
  }

  // A session left to open the store at its first use.
  static void defer(Session &b, Opener &o) {
    b.m->mode = QV_MODE_WRITE;
    b.m->open_store = open_now;
    b.m->open_store_arg = &o;
  }

  std::string check() {
    Session c(w, s);
    c.start(QV_MODE_READ);
    return Session::text(c.run("check"));
  }
};

TEST_F(FirstUse, NewCollectionsAndNodesTakeTheStoredIds) {
  Session b(w, s);
  Opener o{&s};
  defer(b, o);
  const V r = b.run("fresh");
  EXPECT_EQ(0u, b.code) << b.message;
  EXPECT_EQ(Int(301), r);
  EXPECT_EQ(1, o.calls);
  // The slot blocks and the node chain had room: the new collections and
  // the new node went into the stored ones, and new blocks got new ids.
  EXPECT_TRUE(root_ids(b.m) == stored);
  EXPECT_GT(b.m->last_block_id, stored_last);
  EXPECT_TRUE(qv_machine__stop(b.m));
  EXPECT_EQ("50 1225 ada ada 1", check());
}

TEST_F(FirstUse, CallWithoutStoredDataNeverOpensTheStore) {
  Session b(w, s);
  Opener o{&s};
  defer(b, o);
  EXPECT_EQ(Int(295), b.run("pure"));
  EXPECT_EQ(0u, b.code) << b.message;
  EXPECT_EQ(0, o.calls);
  EXPECT_TRUE(qv_machine__stop(b.m));
  EXPECT_EQ(0, o.calls);
  EXPECT_EQ(nullptr, b.m->store.write_txn);
  EXPECT_EQ("50 1225 ada ada 1", check());
}

TEST_F(FirstUse, StoreThatCannotBeOpenedHaltsTheCall) {
  Session b(w, s);
  Opener o{&s};
  o.fail = true;
  defer(b, o);
  const V r = b.run("guarded");
  EXPECT_EQ((uint32_t)QV_ERROR_RUNTIME_ERROR, b.code);
  EXPECT_NE("caught", Session::text(r)) << "a try caught the store's failure";
  EXPECT_EQ(1u, b.m->store_failed);
  EXPECT_FALSE(qv_machine__need_store(b.m));
  EXPECT_EQ(1, o.calls);
  EXPECT_FALSE(qv_machine__stop(b.m));
  EXPECT_EQ("50 1225 ada ada 1", check());
}

}  // namespace
