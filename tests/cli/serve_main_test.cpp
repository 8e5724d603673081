// serve runs main before it serves: a task-flagged main that fails ends the
// command with the error's code and says why on standard error, as the
// task's log does.
#include <gtest/gtest.h>

#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::Result;
using cli_test::run_quivane;
using cli_test::TempDir;
using cli_test::write_file;

TEST(ServeMain, AFailingTaskMainSaysWhyOnStandardError) {
  TempDir d;
  write_file(d.file("project.qvl"),
             "task main() {\n"
             "  println(\"setting up\");\n"
             "  throw \"the setup failed\";\n"
             "}\n");
  // main fails before anything listens.
  const Result r = run_quivane(d.path(), {"serve"}, {"QUIVANE_PORT=0"});
  EXPECT_EQ(12, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("main failed: {\"_type\":\"core.Error\"")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("\"value\":\"the setup failed\"")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("setting up")) << "what main printed stays in its log: " << r.err;
}

// A main whose changes cannot be stored (a value nested too deeply to save,
// made so in place) ends serve with the cause alone, said once: no
// follow-on lines about the stop or the block.
TEST(ServeMain, AMainWhoseChangesCannotBeStoredSaysTheCauseOnce) {
  const std::string common =
      "type N {\n  next: N?;\n  v: int;\n}\n"
      "var keep: N?;\n"
      "var list: nodeList<N>?;\n"
      "fn chain(n: int): N {\n"
      "  var head = N{v: 0};\n  var cur = head;\n"
      "  for (var i = 1; i < n; i++) { var x = N{v: i}; cur.next = x; cur = x; }\n"
      "  return head;\n}\n"
      "fn grow(n: N) {\n  var c = n;\n  while (c.next != null) { c = c.next!!; }\n  c.next = chain(5);\n}\n";
  const struct {
    const char *main;
    const char *cause;
  } cases[] = {
      {"fn main() {\n  keep = chain(1000);\n  grow(keep!!);\n}\n",
       "the call's changes are not stored: module variables hold objects nested too deeply to save\n"},
      {"fn main() {\n  var l = nodeList<N>::new();\n  list = l;\n  var n = chain(1000);\n  l.add(n);\n"
       "  grow(l.get(0)!!);\n}\n",
       "the call's changes are not stored: a collection holds objects nested too deeply to save\n"},
  };
  for (const auto &c : cases) {
    TempDir d;
    write_file(d.file("project.qvl"), common + c.main);
    const Result r = run_quivane(d.path(), {"serve"}, {"QUIVANE_PORT=0"});
    EXPECT_EQ(20, r.status) << c.main << r.out << r.err;
    const size_t at = r.err.find(c.cause);
    EXPECT_NE(std::string::npos, at) << c.main << r.err;
    if (at != std::string::npos) {
      EXPECT_EQ(std::string::npos, r.err.find(c.cause, at + 1)) << r.err;
    }
    EXPECT_EQ(std::string::npos, r.err.find("unhandled error")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("mode error")) << r.err;
  }
}

}  // namespace
