// A store on a file system that fills up: the call that cannot be written
// fails with a message and exit status 20, nothing of it is committed, the
// data committed before stays, and once there is room again runs go on.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_fixture.h"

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

}  // namespace
