// Output that cannot be written (standard output on a full device): run and
// test end with status 20 and one message naming the cause, and a run whose
// printed lines were lost commits nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using cli_test::Result;
using cli_test::run_quivane;
using cli_test::run_shell;
using cli_test::shell_quote;
using cli_test::TempDir;
using cli_test::write_file;

const char kProgram[] =
    "use runtime;\n"
    "var count: int?;\n"
    "@write\n"
    "fn main(): int {\n"
    "  count = (count ?? 0) + 1;\n"
    "  var i = 0;\n"
    "  while (i < 3) { println(\"line ${i}\"); i = i + 1; }\n"
    "  print(\"held back\");\n"
    "  return count!!;\n"
    "}\n"
    "fn peek(): int { return count ?? 0; }\n"
    "fn quiet(): int { return 7; }\n"
    "fn child() { System::exec(\"/bin/echo\", [\"from a child\"]); }\n"
    "@test\n"
    "fn prints() { println(\"from a test\"); }\n"
    "@test\n"
    "fn silent() { }\n";

const char kMessage[] = "can't write the program's output: No space left on device\n";

// The executable with its standard output on /dev/full.
Result run_into_full_device(const std::string &dir, const std::vector<std::string> &args) {
  std::string command = "{ env -i PATH=/usr/bin:/bin QUIVANE_STORE=64 QUIVANE_CACHE=64 ";
  command += shell_quote(cli_test::quivane_path());
  for (const std::string &a : args) command.append(" ").append(shell_quote(a));
  command += " >/dev/full; }";
  return run_shell(dir, command);
}

TEST(OutputFailure, RunAndTestFailWithOneMessage) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  TempDir d;
  write_file(d.file("project.qvl"), kProgram);
  ASSERT_EQ(0, run_quivane(d.path(), {"run"}).status);

  struct Case {
    std::vector<std::string> args;
    const char *what;
  };
  const Case cases[] = {
      {{"run"}, "printed lines and a result"},
      {{"run", "quiet"}, "only a result"},
      {{"run", "child"}, "a child process's lines"},
      {{"test"}, "the tests' lines"},
      {{"test", "prints"}, "one named test"},
      {{"test", "silent"}, "only the test command's own lines"},
  };
  for (const Case &c : cases) {
    const Result r = run_into_full_device(d.path(), c.args);
    EXPECT_EQ(20, r.status) << c.what << ": " << r.err;
    EXPECT_EQ(kMessage, r.err) << c.what;
  }
  // The run whose output was lost has not happened: the first run's count stays.
  const Result peek = run_quivane(d.path(), {"run", "peek"});
  EXPECT_EQ(0, peek.status) << peek.err;
  EXPECT_EQ("1", peek.out);
  // Output that goes out is no failure.
  const Result ok = run_quivane(d.path(), {"run"});
  EXPECT_EQ(0, ok.status) << ok.err;
  EXPECT_EQ("line 0\nline 1\nline 2\nheld back2", ok.out);
}

// A standard output (or input) closed by the caller is not the number of a
// file the command opens: the lines are not written into the project's
// files, and the run fails as with any output that cannot be written.
TEST(OutputFailure, ClosedStandardOutputWritesIntoNoFile) {
  TempDir d;
  write_file(d.file("project.qvl"), kProgram);
  ASSERT_EQ(0, run_quivane(d.path(), {"run"}).status);
  struct Case {
    const char *redirect;
    const char *what;
  };
  const Case cases[] = {{">&-", "standard output closed"}, {"<&- >&-", "standard input and output closed"}};
  for (const Case &c : cases) {
    const Result r = run_shell(d.path(), "{ env -i PATH=/usr/bin:/bin QUIVANE_STORE=64 QUIVANE_CACHE=64 " +
                                             shell_quote(cli_test::quivane_path()) + " run " + c.redirect + "; }");
    EXPECT_EQ(20, r.status) << c.what << ": " << r.err;
    EXPECT_EQ("can't write the program's output: Bad file descriptor\n", r.err) << c.what;
    const Result found = run_shell(d.path(), "grep -rl 'line 0' qvdata");
    EXPECT_EQ("", found.out) << c.what;
  }
  const Result peek = run_quivane(d.path(), {"run", "peek"});
  EXPECT_EQ(0, peek.status) << peek.err;
  EXPECT_EQ("1", peek.out);
}

}  // namespace
