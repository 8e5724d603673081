// A store on a file system that fills up: the call that cannot be written
// fails with a message and exit status 20, nothing of it is committed, the
// data committed before stays, and once there is room again runs go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_fixture.h"
#include "tests/support/fill_up.h"

namespace {

using cli_test::Result;
using cli_test::run_quivane;
using cli_test::TempDir;
using cli_test::write_file;

const char kFill[] =
    "var s: nodeList<String>?;\n"
    "@write\n"
    "fn main(): int {\n"
    "  if (s == null) { s = nodeList<String>::new(); }\n"
    "  var i = 0;\n"
    "  while (i < 20000) { s!!.add(\"some text that takes room ${i} ${i * 7}\"); i = i + 1; }\n"
    "  return s!!.size();\n"
    "}\n"
    "fn peek(): int { return s!!.size(); }\n";

// The same as a task-flagged main: its changes are written when it ends.
const char kFillTask[] =
    "var s: nodeList<String>?;\n"
    "@write\n"
    "task main(): int {\n"
    "  if (s == null) { s = nodeList<String>::new(); }\n"
    "  var i = 0;\n"
    "  while (i < 20000) { s!!.add(\"some text that takes room ${i} ${i * 7}\"); i = i + 1; }\n"
    "  return s!!.size();\n"
    "}\n"
    "fn peek(): int { return s!!.size(); }\n";

// A small file system of its own, where the machine lets the test mount one.
struct SmallFileSystem {
  TempDir d;
  bool mounted = false;
  SmallFileSystem() { mounted = mount("tmpfs", d.path().c_str(), "tmpfs", 0, "size=4m") == 0; }
  ~SmallFileSystem() {
    if (mounted) umount2(d.path().c_str(), MNT_DETACH);
  }
};

TEST(FullDisk, TheCallFailsCleanlyAndTheStoreStaysUsable) {
  SmallFileSystem fs;
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string dir = fs.d.path();
  write_file(dir + "/project.qvl", kFill);
  // Ballast that is removed later to make room again.
  write_file(dir + "/ballast", std::string(1 << 20, 'x'));
  const std::vector<std::string> env = {"QUIVANE_STORE=64"};
  int committed = 0;
  Result r;
  for (int i = 0; i < 10; i++) {
    r = run_quivane(dir, {"run"}, env);
    if (r.status != 0) break;
    committed += 20000;
    ASSERT_EQ(std::to_string(committed), r.out);
  }
  ASSERT_GT(committed, 0);
  EXPECT_EQ(20, r.status) << "a full disk is an error, never a crash: " << r.out << r.err;
  EXPECT_EQ("", r.out) << "nothing is shown of a call that was not committed";
  EXPECT_NE("", r.err);
  EXPECT_EQ(std::to_string(committed), run_quivane(dir, {"run", "peek"}, env).out);
  ASSERT_EQ(0, unlink((dir + "/ballast").c_str()));
  r = run_quivane(dir, {"run"}, env);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::to_string(committed + 20000), r.out);
}

// A task whose changes cannot be written has not happened: it ends in error
// (its run exits 1) and the store keeps what was committed before.
TEST(FullDisk, ATaskWhoseChangesCannotBeStoredEndsInError) {
  SmallFileSystem fs;
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string dir = fs.d.path();
  write_file(dir + "/project.qvl", kFillTask);
  const std::vector<std::string> env = {"QUIVANE_STORE=64"};
  int committed = 0;
  Result r;
  for (int i = 0; i < 10; i++) {
    r = run_quivane(dir, {"run"}, env);
    if (r.status != 0) break;
    committed += 20000;
    ASSERT_EQ(std::to_string(committed), run_quivane(dir, {"run", "peek"}, env).out)
        << "a task that ended well has its changes stored";
  }
  ASSERT_GT(committed, 0);
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_EQ(std::to_string(committed), run_quivane(dir, {"run", "peek"}, env).out);
}

using test_support::fill_up;

const char kCounter[] =
    "var c: int?;\n"
    "@write\n"
    "fn main(): int { if (c == null) { c = 0; } c = c + 1; return c; }\n"
    "fn peek(): int? { return c; }\n";

// Opening the store needs room for its lock file (libmdbx sizes it anew at
// every open): on a full disk every command that opens the store, reads
// included, ends with status 20 and a message naming the lock file, never
// with a signal; the store's data is there again once there is room.
TEST(FullDisk, OpeningTheStoreOnAFullDiskIsAnError) {
  SmallFileSystem fs;
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string dir = fs.d.path();
  write_file(dir + "/project.qvl", kCounter);
  ASSERT_EQ("1", run_quivane(dir, {"run"}).out);
  const std::string lock = dir + "/qvdata/store/data.bin-lck";
  fill_up(dir + "/ballast");
  struct Case {
    const char *what;
    bool remove_lock;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"read", false, {"run", "peek"}, {}},
      {"write", false, {"run"}, {}},
      // A store size other than the file's has the file checked first.
      {"read with another store size", false, {"run", "peek"}, {"QUIVANE_STORE=32"}},
      {"read without a lock file", true, {"run", "peek"}, {}},
      {"write without a lock file", true, {"run"}, {}},
  };
  for (const Case &c : cases) {
    if (c.remove_lock) unlink(lock.c_str());
    const Result r = run_quivane(dir, c.args, c.env);
    EXPECT_EQ(20, r.status) << c.what << ": " << r.out << r.err;
    EXPECT_EQ("", r.out) << c.what;
    EXPECT_NE(std::string::npos, r.err.find("data.bin-lck: cannot open the store: No space left on device"))
        << c.what << ": " << r.err;
  }
  ASSERT_EQ(0, unlink((dir + "/ballast").c_str()));
  EXPECT_EQ("1", run_quivane(dir, {"run", "peek"}).out) << "the refused opens left the store as it was";
  // A new store on a full disk: its files cannot be made either.
  ASSERT_EQ(0, unlink((dir + "/qvdata/store/data.bin").c_str()));
  unlink(lock.c_str());
  fill_up(dir + "/ballast");
  const Result fresh = run_quivane(dir, {"run"});
  EXPECT_EQ(20, fresh.status) << fresh.out << fresh.err;
  EXPECT_EQ("", fresh.out);
  EXPECT_NE("", fresh.err);
  ASSERT_EQ(0, unlink((dir + "/ballast").c_str()));
  EXPECT_EQ("1", run_quivane(dir, {"run"}).out);
  EXPECT_EQ("1", run_quivane(dir, {"run", "peek"}).out);
}

// A task whose changes cannot be committed (here its store is full) has
// not happened: it ends in error, its log says why, and `run` says so with
// its status.
TEST(FullDisk, ATaskOverItsStoreSizeEndsInErrorAndItsLogSaysWhy) {
  TempDir d;
  write_file(d.file("project.qvl"),
             "var s: nodeList<String>?;\n"
             "@write\n"
             "task main() {\n"
             "  var l = nodeList<String>::new();\n"
             "  s = l;\n"
             "  for (var i = 0; i < 40000; i++) { l.add(\"some text that takes room ${i} ${i * 7}\"); }\n"
             "}\n"
             "fn peek(): int? { if (s == null) { return null; } return s!!.size(); }\n");
  const std::vector<std::string> small = {"QUIVANE_STORE=1"};
  const Result r = run_quivane(d.path(), {"run"}, small);
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos,
            cli_test::read_file(d.file("qvdata/files/0/tasks/1/log"))
                .find("the call's changes are not stored: a changed block could not be written to the store"));
  EXPECT_EQ("", run_quivane(d.path(), {"run", "peek"}, small).out);
}

}  // namespace
