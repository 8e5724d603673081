// A store file that was cut short or damaged: a run either reads the data
// that is intact or refuses the file with a message naming it and leaves it
// as it was; it never crashes and never takes the file for a new, empty
// store. A block that cannot be read fails every call that needs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <mdbx.h>

#include "cli_fixture.h"

namespace {

using cli_test::read_file;
using cli_test::Result;
using cli_test::run_quivane;
using cli_test::TempDir;
using cli_test::write_file;

const char kCounter[] =
    "var c: int?;\n"
    "@write\n"
    "fn main(): int { if (c == null) { c = 0; } c = c + 1; return c; }\n"
    "fn peek(): int? { return c; }\n"
    "fn pure(): int { println(\"before\"); return 7; }\n"
    "fn guarded(): int { println(\"before\"); try { return c!!; } catch (e) { println(\"caught\"); } return -1; }\n";

// A small store, so that each case copies little.
const std::vector<std::string> kSmall = {"QUIVANE_STORE=1"};

struct DamagedStore : testing::Test {
  TempDir d;
  std::string store, good;

  void SetUp() override {
    write_file(d.file("project.qvl"), kCounter);
    for (int i = 0; i < 5; i++) ASSERT_EQ(0, run_quivane(d.path(), {"run"}, kSmall).status);
    store = d.file("qvdata/store/data.bin");
    good = read_file(store);
    ASSERT_GE(good.size(), 1u << 20);
  }

  // Runs `peek` on the store as it is now: the counter or a refusal, never
  // the state of an earlier commit.
  void expect_intact_or_refused(const std::string &what) {
    const std::string before = read_file(store);
    const Result r = run_quivane(d.path(), {"run", "peek"}, kSmall);
    if (r.status == 0) {
      EXPECT_EQ("5", r.out) << what << ": a store that opens holds its data";
    } else {
      EXPECT_EQ(20, r.status) << what << ": " << r.out << r.err;
      EXPECT_NE(std::string::npos, r.err.find("data.bin")) << what << ": " << r.err;
      EXPECT_EQ(before, read_file(store)) << what << ": a refused file is left as it was";
    }
  }
};

TEST_F(DamagedStore, CutAtAnyLength) {
  const long page = sysconf(_SC_PAGESIZE);
  for (uint64_t length : {0ul, 1ul, 100ul, 4095ul, 4096ul, 8192ul, 2ul * page + 17, 3ul * page, 3ul * page + 1,
                          4ul * page, 5ul * page - 3, 6ul * page, 16ul * page, 100000ul, 1000000ul}) {
    write_file(store, good.substr(0, length));
    expect_intact_or_refused("cut at " + std::to_string(length));
  }
  // The tiniest cuts are never a new store.
  write_file(store, "");
  EXPECT_EQ(20, run_quivane(d.path(), {"run", "peek"}, kSmall).status);
}

TEST_F(DamagedStore, DamagedBytesAtManyOffsets) {
  const long page = sysconf(_SC_PAGESIZE);
  for (long at = 0; at < 8 * page; at += page / 2 + 8) {
    std::string bad = good;
    for (int i = 0; i < 3; i++) bad[at + i] = (char)~bad[at + i];
    write_file(store, bad);
    expect_intact_or_refused("damaged at " + std::to_string(at));
  }
  // A whole store again works as before.
  write_file(store, good);
  EXPECT_EQ("5", run_quivane(d.path(), {"run", "peek"}, kSmall).out);
}

// The file of the store's type layouts lost while the store stays: every
// command that would make a new one from the program (and then read or
// write the data with layouts it was not written with) is refused with a
// message naming the file, and nothing is changed; with the file back the
// data is as it was.
TEST_F(DamagedStore, AMissingLayoutFileRefusesTheStore) {
  const std::string abi = d.file("qvdata/store/abi");
  const std::string layouts = read_file(abi);
  ASSERT_FALSE(layouts.empty());
  ASSERT_EQ(0, unlink(abi.c_str()));
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"run", "peek"}, {"run"}, {"test"}, {"run", "project.qvl", "peek"}}) {
    const Result r = run_quivane(d.path(), args, kSmall);
    EXPECT_EQ(20, r.status) << args.back() << ": " << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("can't read qvdata/store/abi, the store's type layouts are unknown: the "
                                            "file is missing or empty while qvdata/store/data.bin holds stored data"))
        << r.err;
    struct stat st;
    EXPECT_NE(0, stat(abi.c_str(), &st)) << args.back() << ": no layout file is made up";
    EXPECT_EQ(good, read_file(store));
  }
  // An empty file is no better.
  write_file(abi, "");
  const Result empty = run_quivane(d.path(), {"run", "peek"}, kSmall);
  EXPECT_EQ(20, empty.status) << empty.out << empty.err;
  EXPECT_EQ("", read_file(abi));
  write_file(abi, layouts);
  EXPECT_EQ("5", run_quivane(d.path(), {"run", "peek"}, kSmall).out);
}

// The store records its last commits in the three meta pages at its start.
// One of them overwritten, with zeros or with random bytes, refuses the
// store when it is opened, to a call that reads and to one that writes,
// also when another store size is asked (which would rewrite a meta page):
// no earlier commit is read in its place, no write is answered, nothing is
// written to the file, and no signal ends the run.
TEST_F(DamagedStore, ADamagedMetaPageRefusesTheStore) {
  const long page = sysconf(_SC_PAGESIZE);
  std::mt19937 random(7);
  const std::vector<std::string> bigger = {"QUIVANE_STORE=2"};
  struct Run {
    const char *what;
    std::vector<std::string> args;
    const std::vector<std::string> &env;
  };
  const Run runs[] = {{"read", {"run", "peek"}, kSmall},
                      {"write", {"run"}, kSmall},
                      {"write with another store size", {"run"}, bigger}};
  for (int meta = 0; meta < 3; meta++) {
    for (const bool zeros : {true, false}) {
      std::string bad = good;
      for (long i = 0; i < page; i++) bad[meta * page + i] = zeros ? 0 : (char)random();
      write_file(store, bad);
      for (const Run &run : runs) {
        const std::string what = "meta page " + std::to_string(meta) + (zeros ? " zeroed, " : " random, ") + run.what;
        const Result r = run_quivane(d.path(), run.args, run.env);
        EXPECT_EQ(20, r.status) << what << ": " << r.out << r.err;
        EXPECT_EQ("", r.out) << what;
        EXPECT_NE(std::string::npos, r.err.find("qvdata/store/data.bin is damaged")) << what << ": " << r.err;
        EXPECT_TRUE(bad == read_file(store)) << what << ": the refused file was changed";
      }
    }
  }
  write_file(store, good);
  EXPECT_EQ("5", run_quivane(d.path(), {"run", "peek"}, kSmall).out);
  EXPECT_EQ("6", run_quivane(d.path(), {"run"}, kSmall).out);
  EXPECT_EQ("6", run_quivane(d.path(), {"run", "peek"}, kSmall).out);
}

// The store is opened when a call first reads or writes stored data: a call
// that never does runs whatever the file holds and leaves it as it is; one
// that does is refused when it gets there, past any try.
TEST_F(DamagedStore, RefusedAtTheFirstUse) {
  const std::string cut = good.substr(0, 100000);
  write_file(store, cut);
  const Result pure = run_quivane(d.path(), {"run", "pure"}, kSmall);
  EXPECT_EQ(0, pure.status) << pure.err;
  EXPECT_EQ("before\n7", pure.out);
  const Result guarded = run_quivane(d.path(), {"run", "guarded"}, kSmall);
  EXPECT_EQ(20, guarded.status);
  EXPECT_EQ("before\n", guarded.out);
  EXPECT_NE(std::string::npos, guarded.err.find("data.bin is cut short")) << guarded.err;
  EXPECT_EQ(cut, read_file(store));
  write_file(store, good);
  EXPECT_EQ("before\n5", run_quivane(d.path(), {"run", "guarded"}, kSmall).out);
}

// Objects holding a value of every kind, in collections of every kind and
// in module variables, written by many runs.
const char kEveryKind[] =
    "enum Color { red; green; blue; }\n"
    "type Item {\n"
    "  n: int; f: float; b: bool; c: char; s: String; t: time; d: duration; g: geo; e: Color;\n"
    "  maybe: int?; list: Array<int>; names: Map<String, int>; next: Item?;\n"
    "}\n"
    "var items: nodeList<Item>?;\n"
    "var times: nodeTime<float>?;\n"
    "var index: nodeIndex<String, Item>?;\n"
    "var places: nodeGeo<int>?;\n"
    "var last: Item?;\n"
    "var steps: int?;\n"
    "fn t0(): time { return time::parse(\"2024-01-01T00:00:00Z\"); }\n"
    "fn make(i: int): Item {\n"
    "  var it = Item { n: i, f: i / 4.0, b: i % 2 == 0, c: 'q', s: \"item ${i}\",\n"
    "    t: t0() + duration::new(i, DurationUnit::minutes), d: duration::new(i, DurationUnit::seconds),\n"
    "    g: geo::new(10.0 + i / 1000.0, 20.0), e: Color::blue, maybe: null, list: [i, i + 1],\n"
    "    names: Map<String, int> {}, next: null };\n"
    "  if (i % 3 != 0) { it.maybe = i; }\n"
    "  it.names.set(\"k\", i);\n"
    "  return it;\n"
    "}\n"
    "fn add(count: int): int {\n"
    "  if (steps == null) {\n"
    "    steps = 0; items = nodeList<Item>::new(); times = nodeTime<float>::new();\n"
    "    index = nodeIndex<String, Item>::new(); places = nodeGeo<int>::new();\n"
    "  }\n"
    "  var s = steps!!;\n"
    "  for (var j = 0; j < count; j++) {\n"
    "    var i = s * 50 + j;\n"
    "    var it = make(i); it.next = make(i + 1); items!!.add(it);\n"
    "    times!!.setAt(t0() + duration::new(i, DurationUnit::seconds), i * 1.5);\n"
    "    index!!.set(\"k${i}\", make(i)); places!!.set(geo::new(i / 100.0, i / 200.0), i);\n"
    "  }\n"
    "  last = make(s);\n"
    "  steps = s + 1;\n"
    "  return steps!!;\n"
    "}\n"
    "@write\n"
    "fn step(): int { return add(50); }\n"
    "@write\n"
    "fn endless(): int { add(200); println(\"started\"); return add(100000000); }\n"
    "fn check(): String {\n"
    "  var n = 0; var sum = 0;\n"
    "  for (k: int, v: Item in items!!) { n++; sum = sum + v.n + v.list.get(1) + v.names.get(\"k\")!! + v.next!!.n; }\n"
    "  var tn = 0; for (k: time, v: float in times!!) { tn++; }\n"
    "  var xn = 0; for (k: String, v: Item in index!!) { xn++; }\n"
    "  var gn = 0; for (k: geo, v: int in places!!) { gn++; }\n"
    "  var l = last!!;\n"
    "  return \"${steps} ${n} ${sum} ${tn} ${xn} ${gn} ${l.n} ${l.f} ${l.b} ${l.c} ${l.s} ${l.maybe} ${l.e} \" +\n"
    "    \"${l.t == t0() + duration::new(l.n, DurationUnit::minutes)} ${l.d == duration::new(l.n, DurationUnit::seconds)} \" +\n"
    "    \"${l.g == geo::new(10.0 + l.n / 1000.0, 20.0)}\";\n"
    "}\n";

// The checks made when a store is opened accept every store this system
// writes: one written by many runs, as its map grows, and after a run was
// killed in the middle of a write.
TEST(HealthyStore, EveryStoreWrittenOpens) {
  TempDir d;
  write_file(d.file("project.qvl"), kEveryKind);
  auto expected = [](int steps) {
    const long n = 50L * steps;  // items 0..n-1, each adding 4i + 2 to the sum
    const int l = steps - 1;
    char quarter[32];  // l / 4.0 as the language shows it: 2.75, 2.5, 3.0
    snprintf(quarter, sizeof quarter, "%.2f", l / 4.0);
    std::string f = quarter;
    while (f.back() == '0' && f[f.size() - 2] != '.') f.pop_back();
    return "\"" + std::to_string(steps) + " " + std::to_string(n) + " " + std::to_string(2 * n * n) + " " +
           std::to_string(n) + " " + std::to_string(n) + " " + std::to_string(n) + " " + std::to_string(l) + " " +
           f + " " + (l % 2 == 0 ? "true" : "false") + " q item " +
           std::to_string(l) + " " + (l % 3 != 0 ? std::to_string(l) : "null") +
           " {\\\"_type\\\":\\\"project.Color\\\",\\\"field\\\":\\\"blue\\\"} true true true\"";
  };
  int steps = 0;
  for (const int mb : {2, 2, 4, 4, 8, 8, 16, 16}) {
    const std::vector<std::string> size = {"QUIVANE_STORE=" + std::to_string(mb), "QUIVANE_CACHE=1"};
    const Result r = run_quivane(d.path(), {"run", "step"}, size);
    ASSERT_EQ(0, r.status) << "step " << steps + 1 << " with " << mb << " MiB: " << r.out << r.err;
    EXPECT_EQ(std::to_string(++steps), r.out);
    const Result c = run_quivane(d.path(), {"run", "check"}, size);
    ASSERT_EQ(0, c.status) << c.out << c.err;
    EXPECT_EQ(expected(steps), c.out);
  }
  // A write killed while it runs: the store opens at its last commit.
  const Result killed = cli_test::run_shell(
      d.path(), "{ env -i QUIVANE_STORE=16 QUIVANE_CACHE=1 " + cli_test::shell_quote(cli_test::quivane_path()) +
                    " run endless >out.txt 2>&1 & pid=$!; n=0; "
                    "while ! grep -qs started out.txt && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; "
                    "kill -9 $pid; wait $pid; echo $?; }");
  EXPECT_EQ("137\n", killed.out) << "the write was killed in the middle";
  const std::vector<std::string> size = {"QUIVANE_STORE=16"};
  const Result after = run_quivane(d.path(), {"run", "check"}, size);
  EXPECT_EQ(0, after.status) << after.err;
  EXPECT_EQ(expected(steps), after.out);
  const Result more = run_quivane(d.path(), {"run", "step"}, size);
  EXPECT_EQ(0, more.status) << more.err;
  EXPECT_EQ(expected(++steps), run_quivane(d.path(), {"run", "check"}, size).out);
}

// Another program whose module variables share names with kEveryKind's but
// not their types.
const char kOtherProgram[] =
    "type Other { x: String; y: float; z: Array<String>; w: Other?; }\n"
    "var items: nodeList<Other>?;\n"
    "var steps: String?;\n"
    "var last: Other?;\n"
    "var index: nodeTime<String>?;\n"
    "@write\n"
    "fn step(): int {\n"
    "  if (items == null) { items = nodeList<Other>::new(); index = nodeTime<String>::new(); }\n"
    "  for (var i = 0; i < 300; i++) { items!!.add(Other { x: \"o${i}\", y: i * 0.5, z: [\"a\"], w: null }); }\n"
    "  steps = \"s\";\n"
    "  last = Other { x: \"last\", y: 1.0, z: [], w: Other { x: \"in\", y: 2.0, z: [\"q\"], w: null } };\n"
    "  return items!!.size();\n"
    "}\n"
    "fn check(): String { return \"${steps} ${items!!.size()} ${last!!.w!!.x}\"; }\n"
    "fn main(): int { return items!!.size(); }\n";

// A store file copied in from another project, its layout file left: the
// root record is refused with its cause, the file stays as it was, and the
// project's own file put back works as before.
TEST(ForeignStore, TheRootRecordIsRefusedWithItsCause) {
  TempDir mine, other;
  write_file(mine.file("project.qvl"), kEveryKind);
  write_file(other.file("project.qvl"), kOtherProgram);
  ASSERT_EQ("1", run_quivane(mine.path(), {"run", "step"}, kSmall).out);
  ASSERT_EQ("300", run_quivane(other.path(), {"run", "step"}, kSmall).out);
  const std::string mine_store = mine.file("qvdata/store/data.bin"), other_store = other.file("qvdata/store/data.bin");
  const std::string mine_bytes = read_file(mine_store), other_bytes = read_file(other_store);
  struct Case {
    TempDir *dir;
    const std::string *store;
    const std::string *foreign;
    const std::string *own;
  };
  for (const Case &c : {Case{&mine, &mine_store, &other_bytes, &mine_bytes},
                        Case{&other, &other_store, &mine_bytes, &other_bytes}}) {
    write_file(*c.store, *c.foreign);
    const Result r = run_quivane(c.dir->path(), {"run", "check"}, kSmall);
    EXPECT_EQ(20, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("root record: damaged (")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("damaged ()")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("can't start cache storage qvdata/store/data.bin")) << r.err;
    EXPECT_EQ(*c.foreign, read_file(*c.store));
    if (c.dir == &other && r.status == 20) {
      // serve runs main before it listens, and ends there.
      const Result s = run_quivane(c.dir->path(), {"serve"}, {"QUIVANE_STORE=1", "QUIVANE_PORT=0"});
      EXPECT_EQ(20, s.status) << s.out << s.err;
      EXPECT_NE(std::string::npos, s.err.find("root record: damaged (")) << s.err;
      EXPECT_NE(std::string::npos, s.err.find("can't start cache storage qvdata/store/data.bin")) << s.err;
      EXPECT_EQ(*c.foreign, read_file(*c.store));
    }
    write_file(*c.store, *c.own);
  }
  EXPECT_EQ(0, run_quivane(mine.path(), {"run", "check"}, kSmall).status);
  EXPECT_EQ("\"s 300 in\"", run_quivane(other.path(), {"run", "check"}, kSmall).out);
}

// Collections of every kind, large enough to take many blocks; the entry
// 2000 of each holds a text by which its block is found and damaged.
const char kCollections[] =
    "var t: nodeTime<String>?;\n"
    "var l: nodeList<String>?;\n"
    "var x: nodeIndex<String, String>?;\n"
    "var g: nodeGeo<String>?;\n"
    "var c: int?;\n"
    "fn mark(i: int, p: String): String { if (i == 2000) { return \"damaged-\" + p; } return p + \"${i}\"; }\n"
    "fn tm(i: int): time { return time::parse(\"2024-01-01T00:00:00Z\") + duration::new(i, DurationUnit::minutes); }\n"
    "fn place(i: int): geo { return geo::new(40.0 + i / 100.0, 2.0 + i / 100.0); }\n"
    "@write\n"
    "fn setup() {\n"
    "  var tt = nodeTime<String>::new(); t = tt;\n"
    "  var ll = nodeList<String>::new(); l = ll;\n"
    "  var xx = nodeIndex<String, String>::new(); x = xx;\n"
    "  var gg = nodeGeo<String>::new(); g = gg;\n"
    "  for (var i = 0; i < 3000; i++) {\n"
    "    tt.setAt(tm(i), mark(i, \"t\")); ll.add(mark(i, \"l\"));\n"
    "    xx.set(\"k${i}\", mark(i, \"x\")); gg.set(place(i), mark(i, \"g\"));\n"
    "  }\n"
    "  c = 0;\n"
    "}\n"
    "fn timeWalk(): int { var n = 0; for (k: time, v: String in t!!) { n++; } return n; }\n"
    "fn timeWalkBack(): int { var n = 0; for (k: time, v: String in t!![tm(2999)..tm(0)]) { n++; } return n; }\n"
    "fn timeWalkSkip(): int { var n = 0; for (k: time, v: String in t!! skip 1) { n++; } return n; }\n"
    "fn timeWalkSampled(): int { var n = 0; for (k: time, lk: time?, lv: String?, rk: time?, rv: String? in t!! sampling 1min) { n++; } return n; }\n"
    "fn timeSample(): int { return nodeTime::sample([t!!], null, null, 10000, SamplingMode::dense, null, null).rows(); }\n"
    "fn timeResolve(): String? { return t!!.resolveAt(tm(2000)); }\n"
    "fn timeGet(): String? { return t!!.getAt(tm(2000)); }\n"
    "fn timeNext(): time? { return t!!.next(tm(1999)); }\n"
    "fn timeCursor(): int { var cu = nodeTimeCursor<String>::new(); cu.init(t!!); cu.first(); var n = 0; while (cu.current() != null) { n++; cu.next(); } return n; }\n"
    "fn listWalk(): int { var n = 0; for (k: int, v: String in l!!) { n++; } return n; }\n"
    "fn listWalkBack(): int { var n = 0; for (k: int, v: String in l!![2999..0]) { n++; } return n; }\n"
    "fn listSample(): int { return nodeList::sample([l!!], null, null, 10000, SamplingMode::dense, null).rows(); }\n"
    "fn listGet(): String? { return l!!.get(2000); }\n"
    "fn indexWalk(): int { var n = 0; for (k: String, v: String in x!!) { n++; } return n; }\n"
    "fn indexGet(): String? { return x!!.get(\"k2000\"); }\n"
    "fn geoWalk(): int { var n = 0; for (k: geo, v: String in g!!) { n++; } return n; }\n"
    "fn geoSample(): int { return nodeGeo::sample([g!!], null, null, 10000, SamplingMode::dense).rows(); }\n"
    "fn geoGet(): String? { return g!!.get(place(2000)); }\n"
    "@write\n"
    "fn bumpWalk(): int { c = c!! + 1; return timeWalk(); }\n"
    "@write\n"
    "fn bumpSample(): int { c = c!! + 1; return listSample(); }\n"
    "fn peek(): int? { return c; }\n";

// Cuts every record of the store that holds `text` to half its length; the
// number of records cut.
int damage_records_holding(const std::string &store, const std::string &text) {
  MDBX_env *env = nullptr;
  if (mdbx_env_create(&env) != MDBX_SUCCESS) return -1;
  mdbx_env_set_geometry(env, -1, -1, -1, -1, -1, -1);
  int cut = -1;
  MDBX_txn *txn = nullptr;
  MDBX_dbi dbi = 0;
  MDBX_cursor *cursor = nullptr;
  if (mdbx_env_open(env, store.c_str(), MDBX_NOSUBDIR, 0664) == MDBX_SUCCESS &&
      mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn) == MDBX_SUCCESS &&
      mdbx_dbi_open(txn, nullptr, MDBX_INTEGERKEY, &dbi) == MDBX_SUCCESS &&
      mdbx_cursor_open(txn, dbi, &cursor) == MDBX_SUCCESS) {
    std::vector<std::pair<uint64_t, std::string>> found;
    MDBX_val k, v;
    for (int rc = mdbx_cursor_get(cursor, &k, &v, MDBX_FIRST); rc == MDBX_SUCCESS;
         rc = mdbx_cursor_get(cursor, &k, &v, MDBX_NEXT)) {
      uint64_t key = 0;
      memcpy(&key, k.iov_base, sizeof key);
      const std::string bytes(static_cast<const char *>(v.iov_base), v.iov_len);
      if (key != 0 && bytes.find(text) != std::string::npos) found.emplace_back(key, bytes);
    }
    mdbx_cursor_close(cursor);
    cut = 0;
    for (auto &[key, bytes] : found) {
      MDBX_val kv{&key, sizeof key}, half{bytes.data(), bytes.size() / 2};
      if (mdbx_put(txn, dbi, &kv, &half, MDBX_UPSERT) == MDBX_SUCCESS) cut++;
    }
    if (mdbx_txn_commit(txn) != MDBX_SUCCESS) cut = -1;
    txn = nullptr;
  }
  if (txn != nullptr) mdbx_txn_abort(txn);
  mdbx_env_close(env);
  return cut;
}

// Walking a collection, sampling it or looking up an entry in a block that
// cannot be read fails the call with the error of that block, never with a
// shorter walk or an empty error; a @write call that walks it commits
// nothing.
TEST(DamagedBlocks, EveryReadOfTheBlockFailsTheCall) {
  TempDir d;
  write_file(d.file("project.qvl"), kCollections);
  ASSERT_EQ(0, run_quivane(d.path(), {"run", "setup"}).status);
  ASSERT_EQ("3000", run_quivane(d.path(), {"run", "timeWalk"}).out);
  ASSERT_EQ(4, damage_records_holding(d.file("qvdata/store/data.bin"), "damaged-"));
  for (const char *f : {"timeWalk", "timeWalkBack", "timeWalkSkip", "timeWalkSampled", "timeSample", "timeResolve",
                        "timeGet", "timeNext", "timeCursor", "listWalk", "listWalkBack", "listSample", "listGet",
                        "indexWalk", "indexGet", "geoWalk", "geoSample", "geoGet", "bumpWalk", "bumpSample"}) {
    const Result r = run_quivane(d.path(), {"run", f});
    EXPECT_EQ(20, r.status) << f << ": " << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("\"field\":\"runtime_error\"},\"msg\":\"a block of the store could not be read\""))
        << f << ": " << r.out;
    EXPECT_NE(std::string::npos, r.err.find("damaged record")) << f << ": " << r.err;
  }
  EXPECT_EQ("0", run_quivane(d.path(), {"run", "peek"}).out) << "a call that failed committed its change";
}

}  // namespace
