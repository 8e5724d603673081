// run of a task-flagged main: it runs as a background task, and one that
// fails, or whose sub-task or final task fails, ends the command with status
// 1 and says why on standard error, as the task's log does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::Result;
using cli_test::run_quivane;
using cli_test::TempDir;
using cli_test::write_file;

TEST(RunTaskMain, AFailureIsToldOnStandardError) {
  struct Case {
    const char *what;
    const char *source;
    int status;
    const char *err;  // a part of standard error; null: it stays empty
  };
  const Case cases[] = {
      {"a throw",
       "task main() {\n"
       "  println(\"setting up\");\n"
       "  throw \"the setup failed\";\n"
       "}\n",
       1, "main failed: {\"_type\":\"core.Error\",\"code\":{\"_type\":\"core.ErrorCode\",\"field\":\"throw\"},"
          "\"value\":\"the setup failed\""},
      {"a change of stored data without @write",
       "use runtime;\n"
       "var runs: int?;\n"
       "task main() {\n"
       "  println(\"setting up\");\n"
       "  runs = (runs ?? 0) + 1;\n"
       "}\n",
       1, "main failed: {\"_type\":\"core.Error\",\"code\":{\"_type\":\"core.ErrorCode\",\"field\":\"runtime_error\"},"
          "\"msg\":\"stored data changed by a call without @write"},
      {"a sub-task that fails while main itself ends well",
       "use runtime;\n"
       "task main() {\n"
       "  println(\"setting up\");\n"
       "  Task::spawn(project::part, [1]);\n"
       "  Task::spawn(project::part, [2]);\n"
       "}\n"
       "task part(n: int) {\n"
       "  if (n == 2) {\n"
       "    throw \"part 2 failed\";\n"
       "  }\n"
       "}\n",
       1, "main failed: sub-task 2 failed: {\"_type\":\"core.Error\",\"code\":{\"_type\":\"core.ErrorCode\","
          "\"field\":\"throw\"},\"value\":\"part 2 failed\""},
      {"a final task that fails",
       "use runtime;\n"
       "task main() {\n"
       "  println(\"setting up\");\n"
       "  Task::spawnFinally(project::last, []);\n"
       "}\n"
       "task last() {\n"
       "  throw \"the last step failed\";\n"
       "}\n",
       1, "main failed: sub-task 1 failed: {\"_type\":\"core.Error\",\"code\":{\"_type\":\"core.ErrorCode\","
          "\"field\":\"throw\"},\"value\":\"the last step failed\""},
      {"a task that ends well",
       "task main() {\n"
       "  println(\"setting up\");\n"
       "}\n",
       0, nullptr},
  };
  for (const Case &c : cases) {
    TempDir d;
    write_file(d.file("project.qvl"), c.source);
    const Result r = run_quivane(d.path(), {"run"});
    EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
    if (c.err == nullptr) {
      EXPECT_EQ("", r.err) << c.what;
    } else {
      EXPECT_EQ(0u, r.err.find(c.err)) << c.what << ": " << r.err;
      EXPECT_EQ(1u, std::count(r.err.begin(), r.err.end(), '\n')) << c.what << ": one line: " << r.err;
    }
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("setting up")) << c.what << ": what main printed stays in its log";
  }
}

// A task test named alone runs on a server made for it, whose first start
// in a project writes a log line (the generated root password) while the
// test's line is open: the verdict still comes on a line that names the test.
TEST(RunTaskMain, ATaskTestsVerdictNamesItAfterTheServersLogLine) {
  TempDir d;
  write_file(d.file("project.qvl"), "@test\ntask quiet() { }\n");
  const Result r = run_quivane(d.path(), {"test", "project.qvl", "quiet"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("WARN")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\n\tquiet: ok (")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\nok (")) << r.out;
}

}  // namespace
