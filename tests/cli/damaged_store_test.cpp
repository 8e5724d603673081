// A store file that was cut short or damaged: a run either reads the data
// that is intact or refuses the file with a message naming it and leaves it
// as it was; it never crashes and never takes the file for a new, empty
// store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

  // Runs `peek` on the store as it is now: the counter or a refusal. The
  // store keeps the states of its last commits in three meta pages: when
  // the newest is damaged, the one before it is read (`earlier`).
  void expect_intact_or_refused(const std::string &what, bool earlier = false) {
    const std::string before = read_file(store);
    const Result r = run_quivane(d.path(), {"run", "peek"}, kSmall);
    if (r.status == 0) {
      if (earlier && r.out == "4") return;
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
    expect_intact_or_refused("damaged at " + std::to_string(at), at < 3 * page);
  }
  // A whole store again works as before.
  write_file(store, good);
  EXPECT_EQ("5", run_quivane(d.path(), {"run", "peek"}, kSmall).out);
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

}  // namespace
