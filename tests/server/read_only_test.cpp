// Calls without @write run in a read-only transaction: one that changes
// stored data (a module variable, a stored object's field, or a collection
// inside the store) fails
// with a runtime error and keeps nothing, served or run from the command
// line; one that only reads succeeds.
#include "server_fixture.h"

using namespace server_test;

namespace {

const char kMessage[] = "stored data changed by a call without @write: add @write to project::";

const char kProject[] = R"(type Box {
  n: int;
}

var counter: int?;
var series: nodeTime<int>?;
var box: Box?;

@expose
@permission("public")
fn sneaky(): int {
  counter = (counter ?? 0) + 10;
  return counter!!;
}

@expose
@permission("public")
@write
fn bump(): int {
  counter = (counter ?? 0) + 1;
  var s = series;
  if (s == null) {
    s = nodeTime<int>::new();
    series = s;
    box = Box { n: 0 };
  }
  s.setAt(time::parse("2024-01-01T00:00:00Z"), counter!!);
  return counter!!;
}

@expose
@permission("public")
fn sneakySeries(): int {
  series!!.setAt(time::parse("2024-01-02T00:00:00Z"), 99);
  return 1;
}

@expose
@permission("public")
fn poke(): int {
  box!!.n = 5;
  return 5;
}

// Reads the store and works on values of its own, attached to nothing.
@expose
@permission("public")
fn look(): String {
  var sum = 0;
  var count = 0;
  for (t: time, v: int in series?) {
    sum = sum + v;
    count++;
  }
  var local = [1, 2, 3];
  local.add(sum);
  return "${counter} ${count} ${sum} ${local.size()} ${box?.n}";
}
)";

class ReadOnlyServed : public ::testing::Test {
 protected:
  Served s{kProject};

  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_EQ(s.run({"init", "--root_pass=secret"}), 0);
    ASSERT_TRUE(s.start()) << s.log();
  }
};

TEST_F(ReadOnlyServed, AChangeWithoutWriteAnswersTheErrorAndKeepsNothing) {
  EXPECT_EQ(s.call("/look", "").body, "\"null 0 0 4 null\"");
  // Twice: the first call's change is not there for the second either.
  for (int i = 0; i < 2; i++) {
    Response r = s.call("/sneaky", "");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("runtime_error"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(std::string(kMessage) + "sneaky\""), std::string::npos) << r.body;
    // Raised at the assignment: its position is in the stack.
    EXPECT_NE(r.body.find("\"stack\":[\"sneaky (project.qvl:12:"), std::string::npos) << r.body;
  }
  EXPECT_EQ(s.call("/look", "").body, "\"null 0 0 4 null\"");

  // A writing call is kept; a change inside the stored collection by a call
  // without @write is not.
  EXPECT_EQ(s.call("/bump", "").body, "1");
  Response r = s.call("/sneakySeries", "");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find(std::string(kMessage) + "sneakySeries\""), std::string::npos) << r.body;
  r = s.call("/poke", "");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find(std::string(kMessage) + "poke\""), std::string::npos) << r.body;
  EXPECT_EQ(s.call("/look", "").body, "\"1 1 1 4 0\"");
  EXPECT_EQ(s.call("/sneaky", "").status, 400);
  EXPECT_EQ(s.call("/bump", "").body, "2");
  // Reading calls, also after the failed ones, see exactly what was written.
  r = s.call("/look", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"2 1 2 4 0\"");
  EXPECT_EQ(s.stop(), 0) << s.log();
}

// A task-flagged main under `quivane run`: the task ends in error with the
// message in its log and the run exits with status 1; with @write the same
// change is kept.
TEST(ReadOnlyTaskRun, AChangeWithoutWriteEndsTheTaskInError) {
  struct Case {
    const char *what;
    const char *change;  // what main does to the stored data
    const char *kept;    // what main prints once a run with @write kept it
  };
  const Case cases[] = {
      {"a module variable", "  done = (done ?? 0) + 1;\n", "\"1 1\"\n"},
      {"a stored collection", "  series!!.setAt(time::parse(\"2024-01-02T00:00:00Z\"), 9);\n", "\"null 2\"\n"},
  };
  const std::string head = R"(use runtime;

var done: int?;
var series: nodeTime<int>?;

@write
fn setup() {
  var s = nodeTime<int>::new();
  s.setAt(time::parse("2024-01-01T00:00:00Z"), 1);
  series = s;
}

)";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string main = std::string("task main() {\n  println(\"${done} ${series?.size()}\");\n") + c.change + "}\n";
    Served s(head + main);
    ASSERT_EQ(s.run({"init", "--root_pass=secret"}), 0);
    ASSERT_EQ(s.run({"run", "project.qvl", "setup"}), 0) << read_file(s.dir() + "/run.err");
    // Twice: the first run kept nothing for the second.
    for (int task = 1; task <= 2; task++) {
      EXPECT_EQ(s.run({"run"}), 1);
      const std::string log = read_file(s.dir() + "/qvdata/files/0/tasks/" + std::to_string(task) + "/log");
      EXPECT_EQ(log.rfind("\"null 1\"\n", 0), 0u) << log;
      EXPECT_NE(log.find("runtime_error"), std::string::npos) << log;
      EXPECT_NE(log.find(std::string(kMessage) + "main"), std::string::npos) << log;
      EXPECT_NE(log.find(" project.main/result "), std::string::npos) << log;
      // The failure is the task's own, not a store failure on the side.
      EXPECT_EQ(read_file(s.dir() + "/run.err").find("unmanaged"), std::string::npos) << read_file(s.dir() + "/run.err");
    }

    std::ofstream(s.dir() + "/project.qvl", std::ios::trunc) << head + "@write\n" + main;
    EXPECT_EQ(s.run({"run"}), 0) << read_file(s.dir() + "/run.err");
    EXPECT_EQ(s.run({"run"}), 0) << read_file(s.dir() + "/run.err");
    EXPECT_EQ(read_file(s.dir() + "/qvdata/files/0/tasks/4/log"), c.kept);
  }
}

}  // namespace
