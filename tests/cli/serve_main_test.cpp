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

}  // namespace
