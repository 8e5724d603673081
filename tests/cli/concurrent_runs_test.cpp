// Several commands on one project at the same time: they take turns on the
// project, so no update is lost and no run rewrites the type layouts that
// another run's data is written with.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::Result;
using cli_test::run_quivane;
using cli_test::run_shell;
using cli_test::shell_quote;
using cli_test::TempDir;
using cli_test::write_file;

const char kCounter[] =
    "var counter: int?;\n"
    "@write\n"
    "fn main(): int {\n"
    "  if (counter == null) { counter = 0; }\n"
    "  counter = counter + 1;\n"
    "  return counter;\n"
    "}\n"
    "fn peek(): int? { return counter; }\n";

TEST(ConcurrentRuns, CopiesOfOneProgramLoseNoUpdate) {
  TempDir d;
  write_file(d.file("project.qvl"), kCounter);
  const int copies = 8, rounds = 12;
  // Each copy runs `rounds` times in a row; the copies run side by side. A
  // failed run prints its status on a line of its own.
  const std::string exe = "QUIVANE_STORE=64 QUIVANE_CACHE=64 " + shell_quote(cli_test::quivane_path());
  std::string script = "for c in $(seq " + std::to_string(copies) + "); do ( for r in $(seq " +
                       std::to_string(rounds) + "); do " + exe +
                       " run >/dev/null 2>err.$c.$r || echo \"failed $? $(cat err.$c.$r)\"; done ) & done; wait";
  const Result r = run_shell(d.path(), script);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(std::to_string(copies * rounds), run_quivane(d.path(), {"run", "peek"}).out);
}

// Version 1 of a type and version 2 that adds two fields; each adds elements
// to one list. Version 1 keeps only the fields it knows of an element it
// rewrites, so an element of version 2 may lose b and c, but no field may
// ever hold what another field or another run wrote.
const char kVersion1[] =
    "type T { a: int; }\n"
    "var items: nodeList<T>?;\n"
    "@write\n"
    "fn add(): int {\n"
    "  if (items == null) { items = nodeList<T>::new(); }\n"
    "  items!!.add(T { a: 1 });\n"
    "  return items!!.size();\n"
    "}\n";

const char kVersion2[] =
    "type T { a: int; b: String?; c: float?; }\n"
    "var items: nodeList<T>?;\n"
    "@write\n"
    "fn add(): int {\n"
    "  if (items == null) { items = nodeList<T>::new(); }\n"
    "  items!!.add(T { a: 2, b: \"bee\", c: 3.5 });\n"
    "  return items!!.size();\n"
    "}\n"
    "fn check(): String {\n"
    "  var all = 0;\n"
    "  var bad = 0;\n"
    "  for (i: int, t: T in items!!) {\n"
    "    all = all + 1;\n"
    "    if (t.a == 1 && t.b == null && t.c == null) { }\n"
    "    else if (t.a == 2 && t.b == \"bee\" && t.c == 3.5) { }\n"
    "    else if (t.a == 2 && t.b == null && t.c == null) { }\n"
    "    else { bad = bad + 1; }\n"
    "  }\n"
    "  return \"${all} ${bad}\";\n"
    "}\n";

TEST(ConcurrentRuns, TwoVersionsOfAProgramKeepEveryStoredValue) {
  TempDir d;
  // Both are the module "project" of the one project in the directory.
  ASSERT_EQ(0, mkdir(d.file("v1").c_str(), 0755));
  ASSERT_EQ(0, mkdir(d.file("v2").c_str(), 0755));
  // Version 1 also carries many small functions, so that it is still
  // compiling when version 2 starts and commits.
  std::string v1 = kVersion1;
  for (int i = 0; i < 10000; i++)
    v1 += "fn filler" + std::to_string(i) + "(): String { return \"filler" + std::to_string(i) + "\"; }\n";
  write_file(d.file("v1/project.qvl"), v1);
  write_file(d.file("v2/project.qvl"), kVersion2);
  ASSERT_EQ(0, run_quivane(d.path(), {"run", "v1/project.qvl", "add"}).status);
  const int rounds = 3;
  const std::string exe = "QUIVANE_STORE=64 QUIVANE_CACHE=64 " + shell_quote(cli_test::quivane_path());
  std::string script = "for r in $(seq " + std::to_string(rounds) + "); do { " + exe +
                       " run v1/project.qvl add >/dev/null 2>e1 || echo \"v1 failed $? $(cat e1)\"; } & sleep 0.2; " + exe +
                       " run v2/project.qvl add >/dev/null 2>e2 || echo \"v2 failed $? $(cat e2)\"; wait; done";
  const Result r = run_shell(d.path(), script);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  const Result check = run_quivane(d.path(), {"run", "v2/project.qvl", "check"});
  EXPECT_EQ(0, check.status) << check.err;
  EXPECT_EQ("\"" + std::to_string(2 * rounds + 1) + " 0\"", check.out) << check.err;
}

TEST(ConcurrentRuns, AWaitingRunSaysSoAndStopsOnInterrupt) {
  TempDir d;
  write_file(d.file("project.qvl"),
             "@write\nfn main(): int { var i = 0; while (true) { i = i + 1; } return i; }\nfn quick(): int { return 7; }\n");
  const std::string exe = "QUIVANE_STORE=64 QUIVANE_CACHE=64 " + shell_quote(cli_test::quivane_path());
  // The first run holds the project; the second waits, says so, and ends
  // when interrupted; then the first is interrupted too.
  const Result r = run_shell(d.path(), "{ " + exe + " run >/dev/null 2>&1 & first=$!; "
                                           "for i in $(seq 600); do [ -e qvdata/store/lock ] && ! flock -n qvdata/store/lock true && break; sleep 0.05; done; " + exe +
                                           " run quick 2>&1 & second=$!; sleep 2.5; kill -INT $second; wait $second; echo \" second $?\"; "
                                           "kill -INT $first; wait $first; echo \"first $?\"; }");
  EXPECT_NE(std::string::npos, r.out.find("waiting for the store")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("stopped while waiting for the store")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" second 20")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("7")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("first 18")) << r.out;
  // Afterwards the project is free again.
  EXPECT_EQ("7", run_quivane(d.path(), {"run", "quick"}).out);
}

// A cleanup removes the store, the lock file with it, while other commands
// wait for the project: the next one makes a new store and runs.
TEST(ConcurrentRuns, ARunWaitingWhileTheStoreIsRemovedMakesANewOne) {
  TempDir d;
  write_file(d.file("project.qvl"), "fn main() { println(\"ran\"); }\n");
  const std::string exe = "QUIVANE_STORE=64 QUIVANE_CACHE=64 " + shell_quote(cli_test::quivane_path());
  // The shell holds the project as a cleanup does, removes the store while
  // the run waits, then lets the run go.
  const Result r = run_shell(d.path(), "{ mkdir -p qvdata/store; exec 9>qvdata/store/lock; flock -x 9; " + exe +
                                           " run 9>&- >out 2>err & first=$!; "
                                           "for i in $(seq 600); do grep -q waiting err && break; sleep 0.05; done; "
                                           "rm -rf qvdata/store; exec 9>&-; wait $first; echo \"run $?\"; cat out err; }");
  EXPECT_NE(std::string::npos, r.out.find("run 0\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ran\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("No such file")) << r.out;
  EXPECT_TRUE(cli_test::file_exists(d.file("qvdata/store/lock")));
}

TEST(ConcurrentRuns, InitWaitsForTheCommandThatHoldsTheProject) {
  TempDir d;
  write_file(d.file("project.qvl"), "@write\nfn main(): int { var i = 0; while (true) { i = i + 1; } return i; }\n");
  const std::string exe = "QUIVANE_STORE=64 QUIVANE_CACHE=64 " + shell_quote(cli_test::quivane_path());
  ASSERT_EQ(0, run_quivane(d.path(), {"init", "--root_pass=old"}).status);
  const std::string before = cli_test::read_file(d.file("qvdata/security/private_key"));
  // While a run holds the project, init --force waits and changes nothing;
  // once the run has ended it goes ahead.
  const Result r = run_shell(d.path(), "{ cp qvdata/security/private_key key.before; " + exe +
                                           " run >/dev/null 2>&1 & first=$!; "
                                           "for i in $(seq 600); do [ -e qvdata/store/lock ] && ! flock -n qvdata/store/lock true && break; sleep 0.05; done; " + exe +
                                           " init --force --root_pass=new 2>&1 & second=$!; sleep 2.5; "
                                           "cmp -s qvdata/security/private_key key.before && echo unchanged; "
                                           "kill -INT $first; wait $first; wait $second; echo \" init $?\"; }");
  EXPECT_NE(std::string::npos, r.out.find("waiting for the store")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("unchanged")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" init 0")) << r.out;
  EXPECT_NE(before, cli_test::read_file(d.file("qvdata/security/private_key")));
}

}  // namespace
