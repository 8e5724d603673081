// The store of a new project is made at the first use of stored data, as an
// existing one is opened then: a main that touches no stored data runs
// without mapping the store (so under an address-space limit below the
// store's size too) and makes no store file; one that reads or writes
// module variables makes it there and commits as before.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "cli_fixture.h"

namespace {

using cli_test::file_exists;
using cli_test::kSanitized;
using cli_test::Result;
using cli_test::run_quivane;
using cli_test::run_shell;
using cli_test::shell_quote;
using cli_test::TempDir;
using cli_test::write_file;

const char kProject[] =
    "var n: int?;\n"
    "fn main() {\n"
    "}\n"
    "fn hello(): String { println(\"hello\"); return \"done\"; }\n"
    "@write\n"
    "fn count(): int { println(\"before\"); n = (n ?? 0) + 1; return n!!; }\n"
    "fn peek(): int? { return n; }\n";

// `quivane run [name]` in `dir` under `ulimit -v` of about 1 GB, with the
// default store size (10 GiB of address space once mapped).
Result run_limited(const std::string &dir, const std::string &name) {
  std::string command = "ulimit -v 1000000 && env -i PATH=/usr/bin:/bin " + shell_quote(cli_test::quivane_path()) +
                        " run";
  if (!name.empty()) command += " " + shell_quote(name);
  return run_shell(dir, command);
}

TEST(NewStore, MainWithoutStoredDataRunsUnderAnAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's shadow memory needs the whole address space";
  TempDir d;
  write_file(d.file("project.qvl"), kProject);
  struct Case {
    const char *name;
    const char *out;
  };
  const Case cases[] = {{"", ""}, {"main", ""}, {"hello", "hello\n\"done\""}};
  for (const Case &c : cases) {
    const Result r = run_limited(d.path(), c.name);
    EXPECT_EQ(0, r.status) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(c.out, r.out) << c.name;
    EXPECT_EQ("", r.err) << c.name;
  }
  EXPECT_FALSE(file_exists(d.file("qvdata/store/data.bin")));
  // The first use of stored data still needs the whole map: the call ends
  // there, with what it printed before, and stores nothing.
  const Result count = run_limited(d.path(), "count");
  EXPECT_EQ(20, count.status) << count.out << count.err;
  EXPECT_EQ(0u, count.out.rfind("before\n", 0)) << count.out;
  EXPECT_NE(std::string::npos, count.err.find("can't open cache storage")) << count.err;
}

TEST(NewStore, MadeAtTheFirstUseAndCommittedAsBefore) {
  TempDir d;
  write_file(d.file("project.qvl"), kProject);
  EXPECT_EQ("", run_quivane(d.path(), {"run"}).out);
  EXPECT_FALSE(file_exists(d.file("qvdata/store/data.bin")));
  // A read in a project without a store finds nothing (no result is shown),
  // and makes the store.
  const Result peek = run_quivane(d.path(), {"run", "peek"});
  EXPECT_EQ(0, peek.status) << peek.err;
  EXPECT_EQ("", peek.out);
  EXPECT_TRUE(file_exists(d.file("qvdata/store/data.bin")));
  // A write made at the first use in a new project is committed; the runs
  // after it see it.
  TempDir w;
  write_file(w.file("project.qvl"), kProject);
  for (const char *expected : {"before\n1", "before\n2"}) {
    const Result r = run_quivane(w.path(), {"run", "count"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(expected, r.out);
  }
  EXPECT_EQ("2", run_quivane(w.path(), {"run", "peek"}).out);
  EXPECT_EQ("", run_quivane(w.path(), {"run"}).out);
  EXPECT_EQ("2", run_quivane(w.path(), {"run", "peek"}).out);
}

// A run that ends while the new store is being made (here: killed by the
// file size limit, 16 blocks of 512 bytes, once the store's first two pages
// are written) leaves no store behind, so the next run makes it and commits
// as if nothing had happened; a half-made file would be refused as damaged
// at every run after it. The store is made anew after its file was deleted,
// beside the layouts kept from the first run, which the limit would not let
// be written.
TEST(NewStore, ARunEndedWhileTheStoreIsMadeLeavesNoHalfMadeStore) {
  TempDir d;
  write_file(d.file("project.qvl"), kProject);
  ASSERT_EQ("before\n1", run_quivane(d.path(), {"run", "count"}).out);
  for (const char *name : {"data.bin", "data.bin-lck"})
    ASSERT_EQ(0, unlink(d.file(std::string("qvdata/store/") + name).c_str()));
  const Result cut = run_shell(d.path(), "ulimit -f 16 && exec env -i PATH=/usr/bin:/bin " +
                                             shell_quote(cli_test::quivane_path()) + " run count");
  EXPECT_NE(0, cut.status) << cut.out << cut.err;
  for (const char *expected : {"before\n1", "before\n2"}) {
    const Result r = run_quivane(d.path(), {"run", "count"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(expected, r.out);
  }
  EXPECT_TRUE(file_exists(d.file("qvdata/store/data.bin")));
  EXPECT_FALSE(file_exists(d.file("qvdata/store/data.bin.new")));

  // So does a first run whose store cannot be made at the size asked for.
  TempDir w;
  write_file(w.file("project.qvl"), kProject);
  const Result huge = run_quivane(w.path(), {"run", "--store=134217727", "count"});
  EXPECT_EQ(20, huge.status) << huge.out << huge.err;
  EXPECT_FALSE(file_exists(w.file("qvdata/store/data.bin")));
  const Result r = run_quivane(w.path(), {"run", "count"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("before\n1", r.out);
}

}  // namespace
