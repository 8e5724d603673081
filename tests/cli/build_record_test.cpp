// The build record: a run of a project whose sources did not change
// restores the stored program instead of compiling; any change of a source,
// an included directory, the stored image or the executable compiles again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "cli/cli.h"
#include "cli/options.h"
#include "cli_fixture.h"
#include "compiler/abi.h"

namespace {

using cli_test::TempDir;
using cli_test::read_file;
using cli_test::write_file;

// A command line's record for one in-process preparation.
struct Cli {
  Cli() {
    memset(&c, 0, sizeof c);
    c.lock_fd = -1;
    c.log_fd = -1;
    c.program.abi = &c.abi;
    qv_env__fill_default(&c.values);
  }
  ~Cli() {
    qv_cli__finish_log(&c);
    qv_cli__unlock_project(&c);
    qv_program__finalize(&c.program);
    qv_env__clear(&c.values);
    qv_abi__finalize(&c.abi);
    if (c.buffer.data != nullptr) qv_free_tls(c.buffer.data, c.buffer.capacity);
  }
  qv_cli_t c;
};

class BuildRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    write_file(dir_.file("project.qvl"), "@include(\"src\");\nuse helper;\nfn main(): int { return helper(); }\n");
    ASSERT_EQ(0, mkdir(dir_.file("src").c_str(), 0755));
    write_file(dir_.file("src/helper.qvl"), "fn helper(): int { return 2; }\n");
  }
  void TearDown() override { ASSERT_EQ(0, chdir(cwd_)); }

  // Prepares the program as run does; its status.
  static int prepare() {
    Cli cli;
    return qv_cli__prepare(&cli.c, true);
  }

  // What the next run would do: 0 when it restores the stored program, -1
  // when it compiles.
  static int reuse(bool exclude_tests = true) {
    Cli cli;
    const uint32_t read = qv_abi__read_types(&cli.c.abi, QV_ABI_PATH);
    EXPECT_TRUE(read == QV_ABI_READ_OK || read == QV_ABI_READ_MISSING);
    const int status = qv_cli__restore_built(&cli.c, "project.qvl", exclude_tests);
    if (status == 0) { EXPECT_NE(0u, qv_program__resolve_uri(&cli.c.program, "main", 4)); }
    return status;
  }

  TempDir dir_;
  char cwd_[PATH_MAX];
};

TEST_F(BuildRecord, UnchangedSourcesReuseTheStoredProgram) {
  EXPECT_EQ(-1, reuse());  // nothing built yet
  ASSERT_EQ(0, prepare());
  EXPECT_EQ(0, reuse());
  ASSERT_EQ(0, prepare());
  EXPECT_EQ(0, reuse());
  // A build with the tests is another program.
  EXPECT_EQ(-1, reuse(false));
}

TEST_F(BuildRecord, EveryChangeCompilesAgain) {
  const std::string image = dir_.file("qvdata/project.qvp");
  struct Case {
    const char *name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"project source", [&] { write_file(dir_.file("project.qvl"), read_file(dir_.file("project.qvl")) + "\n"); }},
      {"included file", [&] { write_file(dir_.file("src/helper.qvl"), "fn helper(): int { return 3; }\n"); }},
      {"file added to an included directory", [&] { write_file(dir_.file("src/more.qvl"), "fn more() { }\n"); }},
      {"file removed", [&] { ASSERT_EQ(0, unlink(dir_.file("src/more.qvl").c_str())); }},
      {"subdirectory added", [&] { ASSERT_EQ(0, mkdir(dir_.file("src/sub").c_str(), 0755)); }},
      {"tampered image",
       [&] {
         std::string bytes = read_file(image);
         bytes[bytes.size() / 2] ^= 0x5a;
         write_file(image, bytes);
       }},
      {"image removed", [&] { ASSERT_EQ(0, unlink(image.c_str())); }},
      {"truncated record",
       [&] {
         const std::string record = read_file(dir_.file("qvdata/project.sources"));
         write_file(dir_.file("qvdata/project.sources"), record.substr(0, record.size() - 1));
       }},
      {"damaged record",
       [&] {
         std::string record = read_file(dir_.file("qvdata/project.sources"));
         record[20] ^= 1;
         write_file(dir_.file("qvdata/project.sources"), record);
       }},
  };
  ASSERT_EQ(0, prepare());
  for (const Case &c : cases) {
    ASSERT_EQ(0, reuse()) << c.name;
    c.change();
    EXPECT_EQ(-1, reuse()) << c.name;
    ASSERT_EQ(0, prepare()) << c.name;
  }
  EXPECT_EQ(0, reuse());
}

// The program of a run and the stored image agree after every change.
TEST_F(BuildRecord, RunsFollowTheSources) {
  auto run = [&] { return cli_test::run_quivane(dir_.path(), {"run"}); };
  cli_test::Result r = run();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("2", r.out);
  // The record names the executable that built: another build compiles.
  EXPECT_EQ(-1, reuse());
  r = run();
  EXPECT_EQ("2", r.out);
  write_file(dir_.file("src/helper.qvl"), "fn helper(): int { return 7; }\n");
  r = run();
  EXPECT_EQ("7", r.out) << r.err;
  std::string bytes = read_file(dir_.file("qvdata/project.qvp"));
  bytes[bytes.size() / 3] ^= 0x21;
  write_file(dir_.file("qvdata/project.qvp"), bytes);
  r = run();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("7", r.out);
  EXPECT_EQ("", r.err);
  write_file(dir_.file("project.qvl"), "fn main(): int { return 5; }\n");
  r = run();
  EXPECT_EQ("5", r.out) << r.err;
}

// A run that restores the stored program has the project version a build
// gives, as the run that compiled it had.
TEST_F(BuildRecord, RestoredProgramKeepsTheProjectVersion) {
  const std::string git = "git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false ";
  write_file(dir_.file("project.qvl"), "use runtime;\nfn main(): String? { return Runtime::info().program_version; }\n");
  write_file(dir_.file("VERSION"), "3.4\n");
  cli_test::Result g = cli_test::run_shell(dir_.path(), git + "init -q . && " + git + "add VERSION && " + git +
                                                            "commit -q -m v && git rev-parse --short HEAD");
  ASSERT_EQ(0, g.status) << g.err;
  std::string hash = g.out;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  const std::string expected = "\"3.4.0-build+" + hash + "\"";
  auto run = [&] {
    return cli_test::run_shell(dir_.path(),
                               "CI_COMMIT_BRANCH=build " + cli_test::shell_quote(cli_test::quivane_path()) + " run");
  };
  cli_test::Result r = run();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(expected, r.out);
  // The sources did not change: this run restores the stored program.
  r = run();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(expected, r.out);
}

}  // namespace
