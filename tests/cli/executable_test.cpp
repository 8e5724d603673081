// The built executable on small projects in temporary directories: exit
// statuses, standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "compiler/project.h"
#include "qv/abi.h"
#include "qv/memory.h"

namespace {

using cli_test::file_exists;
using cli_test::inode_of;
using cli_test::Result;
using cli_test::run_quivane;
using cli_test::TempDir;
using cli_test::write_file;

const char kCounter[] =
    "var counter: int?;\n"
    "\n"
    "fn main(): int {\n"
    "  if (counter == null) {\n"
    "    counter = 0;\n"
    "  }\n"
    "  counter = counter + 1;\n"
    "  return counter;\n"
    "}\n"
    "\n"
    "fn bump_then_fail(): int {\n"
    "  counter = counter + 100;\n"
    "  throw \"no\";\n"
    "}\n"
    "\n"
    "fn peek(): int? {\n"
    "  return counter;\n"
    "}\n"
    "\n"
    "@test\n"
    "fn bumps() {\n"
    "  counter = 1000;\n"
    "}\n";

// The text with every elapsed time "(<digits> us)" written as "(N us)".
std::string timeless(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '(') {
      size_t j = i + 1;
      while (j < text.size() && isdigit((unsigned char)text[j])) j++;
      if (j > i + 1 && text.compare(j, 4, " us)") == 0) {
        out += "(N us)";
        i = j + 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The text with the rest of every line that begins with `prefix` cut.
std::string cut_after(const std::string &text, const std::string &prefix) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.compare(0, prefix.size(), prefix) == 0) line = prefix + "...";
    out += line;
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

std::string usage_for_no_command() {
  return std::string("  Quivane ") + qv_version + " (" + qv_target +
         ")\n"
         "  Usage:\n"
         "    quivane <command> [options] (in_file)? (main_fn)? [short]?\n"
         "\n"
         "  Command:\n";
}

TEST(Executable, NoCommandPrintsTheUsageAndFails) {
  TempDir d;
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"frobnicate"}}) {
    const Result r = run_quivane(d.path(), args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.rfind(usage_for_no_command(), 0)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("    serve                  Serve current project as RPC enabled server\n"));
    EXPECT_EQ(args.empty() ? "" : "unknown command 'frobnicate'\n", r.err);
  }
}

// build, run, test and serve in a folder without a project say so, fail,
// and leave the folder as it was.
TEST(Executable, CommandsWithoutAProjectSaySo) {
  TempDir d;
  const std::vector<std::vector<std::string>> cases = {
      {"run"}, {"run", "setup"}, {"build"}, {"test"}, {"serve", "--port=0"}};
  for (const std::vector<std::string> &args : cases) {
    const Result r = run_quivane(d.path(), args);
    EXPECT_EQ(20, r.status) << args[0];
    EXPECT_EQ("no project.qvl in " + d.path() + ": start 'quivane " + args[0] +
                  "' in the folder of a project, or name its source file (quivane " + args[0] +
                  " path/to/project.qvl)\n",
              r.err);
    EXPECT_EQ("", r.out) << args[0];
    const Result listing = cli_test::run_shell(d.path(), "ls -A");
    EXPECT_EQ("", listing.out) << args[0];
  }
  // serve chosen by the mode, with no command word, likewise.
  EXPECT_EQ(20, run_quivane(d.path(), {"--port=0"}, {"QUIVANE_MODE=serve"}).status);
  // A stored program is a project to run: the one kept by an earlier run
  // in the folder.
  write_file(d.file("project.qvl"), "fn main(): int { return 7; }\n");
  ASSERT_EQ(0, run_quivane(d.path(), {"run"}).status);
  ASSERT_EQ(0, unlink(d.file("project.qvl").c_str()));
  const Result again = run_quivane(d.path(), {"run"});
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_EQ("7", again.out);
  // build has nothing to build from it.
  EXPECT_EQ(20, run_quivane(d.path(), {"build"}).status);
}

// A file named on the command line that is not there, or is a folder, is
// named with the cause before anything is made; codegen without any project
// writes no SDK. The folder is left as it was.
TEST(Executable, MissingFilesAndProjectsLeaveTheFolderAsItWas) {
  TempDir d;
  ASSERT_EQ(0, mkdir(d.file("dir.qvl").c_str(), 0755));
  ASSERT_EQ(0, mkdir(d.file("dir.qvp").c_str(), 0755));
  const std::string missing = "file not found\n at gone.qvl:0:0 (No such file or directory)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"run", "gone.qvl"}, missing},
      {{"test", "gone.qvl", "t"}, missing},
      {{"build", "gone.qvl"}, missing + "error code 1010 does not fit an exit status, exiting with 20\n"},
      {{"serve", "--port=0", "gone.qvl"}, missing},
      {{"codegen", "--target=ts", "gone.qvl", "sdk"}, missing},
      {{"run", "gone.qvp"}, "can't open the compiled program gone.qvp: No such file or directory\n"},
      {{"run", "dir.qvl"}, "file read error\n at dir.qvl:0:0 (Is a directory)\n"},
      {{"test", "dir.qvp"}, "can't open the compiled program dir.qvp: Is a directory\n"},
      {{"codegen", "--target=python", "sdk"},
       "no project.qvl in " + d.path() +
           ": start 'quivane codegen' in the folder of a project, or name its source file (quivane codegen "
           "--target=python path/to/project.qvl sdk)\n"},
  };
  for (const Case &c : cases) {
    const Result r = run_quivane(d.path(), c.args);
    EXPECT_EQ(20, r.status) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("dir.qvl\ndir.qvp\n", cli_test::run_shell(d.path(), "ls -A").out) << c.args[0] << " " << c.args.back();
  }
}

TEST(Executable, ShortForms) {
  TempDir d;
  const std::string version = qv_version;
  const std::string short_version = version.substr(0, version.find('+'));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-v"}, short_version + "\n"},
      {{"version"}, short_version + "\n"},
      {{"--version"}, short_version + "\n"},
      {{"-vv"}, version + " (" + qv_target + ")\n"},
      {{"run", "--version-full"}, version + " (" + qv_target + ")\n"},
      // After the file and the function, as the usage shows them.
      {{"run", "project.qvl", "main", "-v"}, short_version + "\n"},
      {{"test", "shapes", "--version"}, short_version + "\n"},
      // No VERSION file here.
      {{"build-version"}, "0.0.0\n"},
      {{"build-version-full"}, "0.0.0\n"},
  };
  for (const Case &c : cases) {
    const Result r = run_quivane(d.path(), c.args);
    EXPECT_EQ(0, r.status) << c.args[0];
    EXPECT_EQ(c.out, r.out) << c.args[0];
  }
  const Result help = run_quivane(d.path(), {"run", "--help"});
  EXPECT_EQ(0, help.status);
  const Result late_help = run_quivane(d.path(), {"run", "main", "-h"});
  EXPECT_EQ(0, late_help.status);
  EXPECT_EQ(help.out, late_help.out);
  EXPECT_EQ(std::string::npos, help.out.find("  Command:"));
  EXPECT_NE(std::string::npos, help.out.find("    --cache=<i64>                Size of cache in MB\n"));
  // The environment's value is shown.
  EXPECT_NE(std::string::npos, help.out.find("    QUIVANE_CACHE=64             Size of cache in MB\n"));
}

TEST(Executable, ProjectVersionFromGit) {
  TempDir d;
  const std::string git = "git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false ";
  write_file(d.file("VERSION"), "4.7\n");
  const Result setup = cli_test::run_shell(
      d.path(), git + "init -q && " + git + "add VERSION && " + git + "commit -q -m v && echo a > a && " + git +
                    "add a && " + git + "commit -q -m a && " + git + "checkout -q -b Topic/One");
  ASSERT_EQ(0, setup.status) << setup.err;
  const Result r = run_quivane(d.path(), {"build-version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("4.7.1-topic-one\n", r.out);
  const Result ci = run_quivane(d.path(), {"build-version"}, {"CI_COMMIT_BRANCH=Release/2.0"});
  EXPECT_EQ("4.7.1-release-2-0\n", ci.out);
  const Result full = run_quivane(d.path(), {"build-version-full"});
  const std::string prefix = "4.7.1-topic-one+";
  ASSERT_EQ(0u, full.out.rfind(prefix, 0)) << full.out;
  const std::string hash = full.out.substr(prefix.size());
  EXPECT_GE(hash.size(), 5u) << full.out;
  EXPECT_EQ('\n', hash.back());
  EXPECT_EQ(std::string::npos, hash.substr(0, hash.size() - 1).find_first_not_of("0123456789abcdef")) << full.out;
}

TEST(Executable, UsageErrors) {
  TempDir d;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"run", "--port=1"}, {}, "wrong command option: --port=1\n"},
      {{"--log=debug", "run"}, {}, "wrong command option: --log=debug\n"},
      {{"run", "main", "extra", "third"}, {}, "wrong number of arguments\n"},
      {{"generate", "onlyone"}, {}, "wrong number of arguments\n"},
      {{"test", "--logfile=maybe"}, {}, "wrong command option: --logfile=maybe\n"},
      {{"--port=9000"}, {"QUIVANE_MODE=run"}, "wrong command option: --port=9000\n"},
      // An option after the function or the file is named as the option,
      // not taken for a program file.
      {{"run", "main", "--log=debug"},
       {},
       "wrong command option: --log=debug (options come before the file and the function name)\n"},
      {{"test", "project.qvl", "--cache=5"},
       {},
       "wrong command option: --cache=5 (options come before the file and the function name)\n"},
  };
  for (const Case &c : cases) {
    const Result r = run_quivane(d.path(), c.args, c.env);
    EXPECT_EQ(1, r.status) << c.err;
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out) << c.err;
  }
}

// A command killed while it replaced the ABI file, the stored program, the
// build record or a built image leaves "<file>.tmp.<pid>.<tid>": the next
// command that owns the file removes those of processes that are gone and
// keeps those of a process that still runs.
TEST(Executable, CommandsRemoveTemporaryFilesOfKilledCommands) {
  TempDir d;
  write_file(d.file("project.qvl"), "fn main(): int { return 42; }\n");
  ASSERT_EQ(0, run_quivane(d.path(), {"run"}).status);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  const std::string dead = ".tmp." + std::to_string(child) + ".7";
  const std::string alive = ".tmp." + std::to_string(getpid()) + ".7";
  const std::vector<std::string> owned = {"qvdata/store/abi", "qvdata/project.qvp", "qvdata/project.sources"};
  for (const std::string &f : owned) {
    write_file(d.file(f + dead), "cut short");
    write_file(d.file(f + alive), "under way");
  }
  write_file(d.file("project.qvp" + dead), "cut short");
  Result r = run_quivane(d.path(), {"run"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("42", r.out);
  for (const std::string &f : owned) {
    EXPECT_FALSE(file_exists(d.file(f + dead))) << f;
    EXPECT_TRUE(file_exists(d.file(f + alive))) << f;
  }
  // The built image belongs to the build command.
  EXPECT_TRUE(file_exists(d.file("project.qvp" + dead)));
  r = run_quivane(d.path(), {"build"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_FALSE(file_exists(d.file("project.qvp" + dead)));
  EXPECT_TRUE(file_exists(d.file("project.qvp")));
}

// A run that reuses the stored program reads the data directories only
// when they changed since a run last left them without temporary files:
// such a file made after that is still removed, and one kept for a process
// that was still running is removed by the first run after that process is
// gone, although nothing else changed the directory meanwhile.
TEST(Executable, RunsRemoveTemporaryFilesOfDirectoriesLeftUnchanged) {
  TempDir d;
  write_file(d.file("project.qvl"), "fn main(): int { return 42; }\n");
  ASSERT_EQ(0, run_quivane(d.path(), {"run"}).status);
  const std::vector<std::string> dirs = {"qvdata/store", "qvdata"};
  // The directories as if last changed a minute ago: a run marks them.
  auto age_dirs = [&] {
    struct timespec past[2];
    clock_gettime(CLOCK_REALTIME, &past[0]);
    past[0].tv_sec -= 60;
    past[1] = past[0];
    for (const std::string &dir : dirs) ASSERT_EQ(0, utimensat(AT_FDCWD, d.file(dir).c_str(), past, 0)) << dir;
  };
  auto run = [&] {
    const Result r = run_quivane(d.path(), {"run"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("42", r.out);
  };
  auto ended_pid = [] {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    return child;
  };
  const std::vector<std::string> owned = {"qvdata/store/abi", "qvdata/project.qvp", "qvdata/project.sources"};

  age_dirs();
  run();
  const std::string dead = ".tmp." + std::to_string(ended_pid()) + ".7";
  for (const std::string &f : owned) write_file(d.file(f + dead), "cut short");
  run();
  for (const std::string &f : owned) EXPECT_FALSE(file_exists(d.file(f + dead))) << f;

  // A process that is still running: its files are kept, and the
  // directories are not marked as left without any.
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  const pid_t writer = fork();
  if (writer == 0) {
    char byte;
    close(gate[1]);
    (void)!read(gate[0], &byte, 1);
    _exit(0);
  }
  close(gate[0]);
  const std::string running = ".tmp." + std::to_string(writer) + ".7";
  for (const std::string &f : owned) write_file(d.file(f + running), "under way");
  age_dirs();
  run();
  for (const std::string &f : owned) EXPECT_TRUE(file_exists(d.file(f + running))) << f;
  close(gate[1]);
  int status = 0;
  ASSERT_EQ(writer, waitpid(writer, &status, 0));
  run();
  for (const std::string &f : owned) EXPECT_FALSE(file_exists(d.file(f + running))) << f;
}

TEST(Executable, RunPrintsMainsResultAsJson) {
  TempDir d;
  write_file(d.file("project.qvl"),
             "fn main(): int { return 42; }\n"
             "fn text(): String { return \"a\\\"b\"; }\n"
             "fn nothing() { }\n"
             "fn with(x: int): int { return x; }\n"
             "type T {\n"
             "  a: int;\n"
             "  fn m(): int { return 1; }\n"
             "  static fn s(): float { return 2.5; }\n"
             "}\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"run"}, 0, "42", ""},
      {{"run", "main"}, 0, "42", ""},
      {{"run", "project.qvl", "main"}, 0, "42", ""},
      {{"run", "text"}, 0, "\"a\\\"b\"", ""},
      {{"run", "project::text"}, 0, "\"a\\\"b\"", ""},
      {{"run", "nothing"}, 0, "", ""},
      {{"run", "project::T::s"}, 0, "2.5", ""},
      {{"run", "missing"}, 20, "", "unresolved main in program\n"},
      {{"run", "project::T::m"}, 20, "", "only static function or module function are accepted as main\n"},
      {{"run", "with"}, 20, "", "Main function cannot have parameters. project.with has 1.\n"},
  };
  for (const Case &c : cases) {
    const Result r = run_quivane(d.path(), c.args);
    EXPECT_EQ(c.status, r.status) << c.args.back();
    EXPECT_EQ(c.out, r.out) << c.args.back();
    EXPECT_EQ(c.err, r.err) << c.args.back();
  }
  // The option sets the run command's default from the environment or .env.
  const Result by_mode = run_quivane(d.path(), {}, {"QUIVANE_MODE=run"});
  EXPECT_EQ(0, by_mode.status);
  EXPECT_EQ("42", by_mode.out);
  const Result serve_as_name = run_quivane(d.path(), {"serve"}, {"QUIVANE_MODE=run"});
  EXPECT_EQ(20, serve_as_name.status);
  EXPECT_EQ("unresolved main in program\n", serve_as_name.err);
  write_file(d.file(".env"), "QUIVANE_MODE=run\n");
  const Result by_dotenv = run_quivane(d.path(), {});
  EXPECT_EQ(0, by_dotenv.status);
  EXPECT_EQ("42", by_dotenv.out);
}

TEST(Executable, DataPersistsBetweenRuns) {
  TempDir d;
  write_file(d.file("project.qvl"), kCounter);
  for (const char *expected : {"1", "2", "3"}) {
    const Result r = run_quivane(d.path(), {"run"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(expected, r.out);
  }
  // A failing main ends with the machine's error code and commits nothing.
  const Result failed = run_quivane(d.path(), {"run", "bump_then_fail"});
  EXPECT_EQ(12, failed.status);  // throw
  EXPECT_NE(std::string::npos, failed.out.find("core.Error")) << failed.out;
  EXPECT_EQ("3", run_quivane(d.path(), {"run", "peek"}).out);
  // Tests run together are never committed; a test named alone is.
  const Result all = run_quivane(d.path(), {"test"});
  EXPECT_EQ(0, all.status) << all.out << all.err;
  EXPECT_EQ("3", run_quivane(d.path(), {"run", "peek"}).out);
  const Result one = run_quivane(d.path(), {"test", "bumps"});
  EXPECT_EQ(0, one.status);
  EXPECT_EQ("1000", run_quivane(d.path(), {"run", "peek"}).out);
}

TEST(Executable, InterruptStopsARunningMain) {
  TempDir d;
  write_file(d.file("project.qvl"), "fn main(): int { var i = 0; while (true) { i = i + 1; } return i; }\n");
  const Result r = cli_test::run_shell(
      d.path(), std::string("{ QUIVANE_STORE=64 QUIVANE_CACHE=64 ").append(cli_test::shell_quote(cli_test::quivane_path())) +
                    " run & pid=$!; sleep 1; kill -INT $pid; wait $pid; }");
  EXPECT_EQ(18, r.status);  // timeout
  EXPECT_NE(std::string::npos, r.out.find("timeout")) << r.out;
  // The Error says what was stopped and why.
  EXPECT_NE(std::string::npos, r.out.find("\"msg\":\"the call of project::main was stopped: the process is stopping\""))
      << r.out;
}

// An interrupt during the tests ends the test that runs and the command:
// the tests after it are not run.
TEST(Executable, InterruptStopsTheTests) {
  TempDir d;
  write_file(d.file("project.qvl"),
             "@test\nfn spin() { var i = 0; while (true) { i = i + 1; } }\n"
             "@test\nfn after() { println(\"after ran\"); }\n");
  const Result r = cli_test::run_shell(
      d.path(), std::string("{ QUIVANE_STORE=64 QUIVANE_CACHE=64 ").append(cli_test::shell_quote(cli_test::quivane_path())) +
                    " test >out 2>&1 & pid=$!; for i in $(seq 600); do grep -q 'spin: ' out && break; sleep 0.05; done; "
                    "kill -INT $pid; wait $pid; echo \"[exit $?]\" >>out; cat out; }");
  EXPECT_EQ(std::string::npos, r.out.find("after")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\tspin: {\"_type\":\"core.Error\"")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"msg\":\"the call of project::spin was stopped: the process is stopping\""))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\ntests success: 0, failed: 1\n[exit 20]\n")) << r.out;
}

TEST(Executable, TestCommandOutput) {
  TempDir d;
  write_file(d.file("project.qvl"),
             "@test\n"
             "fn first() {\n"
             "  throw \"boom\";\n"
             "}\n"
             "\n"
             "@test\n"
             "fn second(): int {\n"
             "  return 7;\n"
             "}\n"
             "\n"
             "fn plain(): int { return 1; }\n"
             "\n"
             "type Box {\n"
             "  size: int;\n"
             "  @test\n"
             "  fn inside(): int { return this.size; }\n"
             "}\n");
  const Result all = run_quivane(d.path(), {"test"});
  EXPECT_EQ(20, all.status);
  EXPECT_NE(std::string::npos, all.out.find("\tfirst: {")) << all.out;
  EXPECT_NE(std::string::npos, all.out.find("\"boom\"")) << all.out;
  EXPECT_EQ(
      "project\n"
      "\tfirst: ...\n"
      "\tsecond: 7\n"
      "\tsecond: ok (N us)\n"
      "\n"
      "tests success: 1, failed: 1\n",
      cut_after(timeless(all.out), "\tfirst: "));
  const Result module = run_quivane(d.path(), {"test", "project"});
  EXPECT_EQ(all.status, module.status);
  EXPECT_EQ(timeless(all.out), timeless(module.out));

  const Result one = run_quivane(d.path(), {"test", "second"});
  EXPECT_EQ(0, one.status);
  EXPECT_EQ("project\n\tsecond: 7\n\tsecond: ok (N us)\n\ntests success: 1, failed: 0\n", timeless(one.out));
  const Result failing = run_quivane(d.path(), {"test", "project::first"});
  EXPECT_EQ(20, failing.status);
  EXPECT_EQ("project\n\tfirst: ...\n\ntests success: 0, failed: 1\n", cut_after(failing.out, "\tfirst: "));

  // A name that is no test says why on standard error.
  const std::pair<const char *, const char *> misnamed[] = {
      {"plain", "'plain' is not a @test function\n"},
      // A method has no object to run on.
      {"project::Box::inside", "'inside' is a method: only a static function or a module function can run as a test\n"},
      {"nothing", "no function or module named 'nothing' in the program\n"},
      {"no.such.module", "no function or module named 'no.such.module' in the program\n"},
  };
  for (const auto &[name, err] : misnamed) {
    const Result r = run_quivane(d.path(), {"test", name});
    EXPECT_EQ(20, r.status) << name;
    EXPECT_EQ("\ntests success: 0, failed: 1\n", r.out) << name;
    EXPECT_EQ(err, r.err) << name;
  }
}

TEST(Executable, TestWithoutTestsAndTestSources) {
  TempDir d;
  write_file(d.file("project.qvl"), "@include(\"src\");\nuse helper;\nfn main(): int { return helper(); }\n");
  ASSERT_EQ(0, mkdir(d.file("src").c_str(), 0755));
  write_file(d.file("src/helper.qvl"), "fn helper(): int { return 2; }\n");
  const Result none = run_quivane(d.path(), {"test"});
  EXPECT_EQ(0, none.status);
  EXPECT_EQ("\ntests success: 0, failed: 0\n", none.out);
  // Files ending in test.qvl are compiled for test only.
  write_file(d.file("src/helper_test.qvl"), "use helper;\n@test fn checks(): int { return helper(); }\n");
  const Result tests = run_quivane(d.path(), {"test"});
  EXPECT_EQ(0, tests.status);
  EXPECT_EQ("helper_test\n\tchecks: 2\n\tchecks: ok (N us)\n\ntests success: 1, failed: 0\n", timeless(tests.out));
  const Result run = run_quivane(d.path(), {"run", "helper_test::checks"});
  EXPECT_EQ(20, run.status);
  EXPECT_EQ("unresolved main in program\n", run.err);
}

TEST(Executable, CompileErrors) {
  TempDir d;
  write_file(d.file("project.qvl"), "fn main(): int { return x; }\n");
  const std::string message = "unresolved var\n at project.qvl:1:26 (var name: x)\n";
  const Result build = run_quivane(d.path(), {"build"});
  // 1009 does not fit an exit status: 20, with the code in the message.
  EXPECT_EQ(20, build.status);
  EXPECT_EQ(0u, build.err.rfind(message, 0)) << build.err;
  EXPECT_NE(std::string::npos, build.err.find("error code 1009")) << build.err;
  EXPECT_FALSE(file_exists(d.file("project.qvp")));
  const Result run = run_quivane(d.path(), {"run"});
  EXPECT_EQ(20, run.status);
  EXPECT_EQ(message, run.err);
  EXPECT_EQ("", run.out);
  write_file(d.file("project.qvl"), "fn main(): int { return 1 \n");
  const Result syntax = run_quivane(d.path(), {"build"});
  EXPECT_EQ(20, syntax.status);
  EXPECT_EQ(0u, syntax.err.rfind("syntax error\n", 0)) << syntax.err;
  EXPECT_NE(std::string::npos, syntax.err.find("error code 1001"));
  const Result missing = run_quivane(d.path(), {"build", "nowhere.qvl"});
  EXPECT_EQ(20, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("error code 1010")) << missing.err;
}

TEST(Executable, BuildPrintAndCleanup) {
  TempDir d;
  const Result nothing = run_quivane(d.path(), {"print"});
  EXPECT_EQ(20, nothing.status);
  EXPECT_EQ("program not found, please compile first\n", nothing.err);
  EXPECT_EQ(0, run_quivane(d.path(), {"cleanup"}).status);  // nothing to remove
  EXPECT_FALSE(file_exists(d.file("qvdata")));              // and nothing made
  // A built program alone is removed without leaving a data directory.
  write_file(d.file("project.qvp"), "a program");
  EXPECT_EQ(0, run_quivane(d.path(), {"cleanup"}).status);
  EXPECT_FALSE(file_exists(d.file("project.qvp")));
  EXPECT_FALSE(file_exists(d.file("qvdata")));

  write_file(d.file("project.qvl"), "fn main(): int { return 5; }\n");
  const Result build = run_quivane(d.path(), {"build"});
  EXPECT_EQ(0, build.status) << build.err;
  EXPECT_EQ("", build.out);
  EXPECT_TRUE(file_exists(d.file("project.qvp")));
  // build neither reads nor writes the ABI file.
  EXPECT_FALSE(file_exists(d.file("qvdata/store/abi")));
  const Result print = run_quivane(d.path(), {"print"});
  EXPECT_EQ(0, print.status);
  EXPECT_NE(std::string::npos, print.out.find(".call_end")) << print.out.substr(0, 200);

  write_file(d.file("project.qvp"), "not an image");
  const Result damaged = run_quivane(d.path(), {"print"});
  EXPECT_EQ(20, damaged.status);
  EXPECT_EQ("", damaged.out);

  ASSERT_EQ(0, run_quivane(d.path(), {"build"}).status);
  ASSERT_EQ(0, run_quivane(d.path(), {"run"}).status);
  // A main that touches no stored data makes no store; one that writes does.
  EXPECT_FALSE(file_exists(d.file("qvdata/store/data.bin")));
  write_file(d.file("project.qvl"), "var n: int?;\n@write\nfn main(): int { n = 5; return n!!; }\n");
  ASSERT_EQ(0, run_quivane(d.path(), {"run"}).status);
  EXPECT_TRUE(file_exists(d.file("qvdata/store/data.bin")));
  EXPECT_TRUE(file_exists(d.file("qvdata/project.qvp")));
  const Result cleanup = run_quivane(d.path(), {"cleanup"});
  EXPECT_EQ(0, cleanup.status) << cleanup.err;
  EXPECT_FALSE(file_exists(d.file("qvdata/store")));
  EXPECT_FALSE(file_exists(d.file("qvdata/project.qvp")));
  EXPECT_FALSE(file_exists(d.file("project.qvp")));
  EXPECT_TRUE(file_exists(d.file("project.qvl")));
}

// A file the command must write that cannot be written ends the command with
// status 20 and a message that names the file and the cause.
TEST(Executable, FilesThatCannotBeWrittenAreNamed) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *file_in_the_way;  // a plain file where a directory goes
    const char *dir_in_the_way;   // a directory where the file goes
    std::string err;
  };
  const Case cases[] = {
      {"build, qvdata a file", {"build"}, "qvdata", nullptr, "qvdata/store: Not a directory\n"},
      {"build, project.qvp a directory", {"build"}, nullptr, "project.qvp", "project.qvp: rename: Is a directory\n"},
      {"run, qvdata/project.qvp a directory",
       {"run"},
       nullptr,
       "qvdata/project.qvp",
       "qvdata/project.qvp: rename: Is a directory\n"},
  };
  for (const Case &c : cases) {
    TempDir d;
    write_file(d.file("project.qvl"), "fn main(): int { return 5; }\n");
    if (c.file_in_the_way != nullptr) write_file(d.file(c.file_in_the_way), "in the way");
    if (c.dir_in_the_way != nullptr) {
      ASSERT_EQ(0, qv_common__mkpath(d.file(c.dir_in_the_way).c_str()));
    }
    const Result r = run_quivane(d.path(), c.args);
    EXPECT_EQ(20, r.status) << c.what;
    EXPECT_EQ(c.err, r.err) << c.what;
    EXPECT_EQ("", r.out) << c.what;
  }
}

// A project.qvl that is there but cannot be opened (here a socket; also one
// without read permission) is reported as such by build, run and test,
// never compiled as no project at all.
TEST(Executable, ProjectFileThatCannotBeOpenedIsReported) {
  TempDir d;
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string path = d.file("project.qvl");
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr));
  close(s);
  const std::string err = "file not found\n at project.qvl:0:0 (No such device or address)\n";
  for (const char *command : {"build", "run", "test"}) {
    const Result r = run_quivane(d.path(), {command});
    EXPECT_EQ(20, r.status) << command;
    EXPECT_EQ(0u, r.err.find(err)) << command << ": " << r.err;
    EXPECT_EQ("", r.out) << command;
  }
  EXPECT_FALSE(file_exists(d.file("project.qvp")));
}

// The image CRC recorded in the ABI file.
uint64_t recorded_image_crc(const std::string &abi_path) {
  qv_abi_t abi = {};
  const uint32_t read = qv_abi__read_types(&abi, abi_path.c_str());
  const uint64_t crc = read == QV_ABI_READ_OK ? abi.image_crc : 0;
  qv_abi__finalize(&abi);
  return crc;
}

uint64_t trailer_of(const std::string &path) {
  const std::string bytes = cli_test::read_file(path);
  if (bytes.size() < 8) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | (uint8_t)bytes[bytes.size() - 8 + i];
  return v;
}

// A project built to project.qvp (its source removed), not yet run: `abi`
// and `stored` name the files the first run writes under qvdata.
class ExecutableImage : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(d.file("project.qvl"), kCounter);
    ASSERT_EQ(0, run_quivane(d.path(), {"build"}).status);
    ASSERT_EQ(0, unlink(d.file("project.qvl").c_str()));
  }
  TempDir d;
  const std::string abi = d.file("qvdata/store/abi");
  const std::string stored = d.file("qvdata/project.qvp");
};

TEST_F(ExecutableImage, ImagesAndTheAbiFile) {
  const uint64_t image = trailer_of(d.file("project.qvp"));
  ASSERT_NE(0u, image);

  // A fresh directory: the image is imported, stored and recorded.
  Result r = run_quivane(d.path(), {"run"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("1", r.out);
  ASSERT_TRUE(file_exists(stored));
  EXPECT_EQ(image, recorded_image_crc(abi));
  const ino_t abi_inode = inode_of(abi), stored_inode = inode_of(stored);

  // The same image again: qvdata/project.qvp is reused, nothing rewritten.
  r = run_quivane(d.path(), {"run", "project.qvp", "main"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("2", r.out);
  EXPECT_EQ(abi_inode, inode_of(abi));
  EXPECT_EQ(stored_inode, inode_of(stored));

  // Only qvdata left: the stored image runs and nothing is written.
  ASSERT_EQ(0, unlink(d.file("project.qvp").c_str()));
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("3", r.out);
  EXPECT_EQ(abi_inode, inode_of(abi));
  EXPECT_EQ(stored_inode, inode_of(stored));

  // A source input is compiled and stored on every run; a stored image
  // that holds the same bytes already is left in place.
  write_file(d.file("project.qvl"), kCounter);
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("4", r.out);
  const ino_t after_source = inode_of(stored);
  EXPECT_NE(stored_inode, after_source);
  EXPECT_EQ(trailer_of(stored), recorded_image_crc(abi));
  const std::string compiled = cli_test::read_file(stored);
  r = run_quivane(d.path(), {"run", "project.qvl", "peek"});
  EXPECT_EQ("4", r.out);
  EXPECT_EQ(after_source, inode_of(stored));
  EXPECT_EQ(compiled, cli_test::read_file(stored));
  EXPECT_EQ(trailer_of(stored), recorded_image_crc(abi));
  write_file(d.file("project.qvl"), std::string(kCounter) + "\nfn other(): int { return 7; }\n");
  r = run_quivane(d.path(), {"run", "project.qvl", "other"});
  EXPECT_EQ("7", r.out);
  EXPECT_NE(after_source, inode_of(stored));
  EXPECT_EQ(trailer_of(stored), recorded_image_crc(abi));

  // A damaged ABI file stops the command instead of being replaced.
  write_file(abi, std::string("\x01\x00\x00\x00garbage", 11));
  r = run_quivane(d.path(), {"run", "peek"});
  EXPECT_EQ(20, r.status);
  EXPECT_EQ(std::string("\x01\x00\x00\x00garbage", 11), cli_test::read_file(abi));
}

// The stored program lost or damaged on disk. Given the image it was made
// from, a run imports that image again and goes on with the stored data;
// without it, the run is refused with a message naming the stored file, and
// nothing is rewritten.
TEST_F(ExecutableImage, AStoredImageLostOrDamaged) {
  ASSERT_EQ("1", run_quivane(d.path(), {"run", "project.qvp", "main"}).out);
  const std::string intact = cli_test::read_file(stored);
  ASSERT_GT(intact.size(), 100u);
  const uint64_t image = recorded_image_crc(abi);
  ASSERT_EQ(trailer_of(d.file("project.qvp")), image);

  std::string flipped = intact;
  flipped[intact.size() / 2] = (char)~flipped[intact.size() / 2];
  struct Case {
    const char *what;
    bool remove;
    std::string bytes;
  };
  const Case cases[] = {{"missing", true, ""},
                        {"empty", false, ""},
                        {"cut short", false, intact.substr(0, intact.size() / 3)},
                        {"without its last byte", false, intact.substr(0, intact.size() - 1)},
                        {"a byte changed", false, flipped}};
  int counter = 1;
  for (const Case &c : cases) {
    if (c.remove)
      ASSERT_EQ(0, unlink(stored.c_str()));
    else
      write_file(stored, c.bytes);
    Result r = run_quivane(d.path(), {"run", "project.qvp", "main"});
    EXPECT_EQ(0, r.status) << c.what << ": " << r.err;
    EXPECT_EQ(std::to_string(++counter), r.out) << c.what;
    EXPECT_NE(std::string::npos, r.err.find("importing project.qvp again")) << c.what << ": " << r.err;
    EXPECT_EQ(image, recorded_image_crc(abi)) << c.what;
    // The stored image is whole again: nothing more to say.
    r = run_quivane(d.path(), {"run", "project.qvp", "peek"});
    EXPECT_EQ(std::to_string(counter), r.out) << c.what;
    EXPECT_EQ("", r.err) << c.what;
  }

  // No image given: the stored one is the only program there is.
  ASSERT_EQ(0, unlink(d.file("project.qvp").c_str()));
  const std::string whole = cli_test::read_file(stored);
  const std::string layouts = cli_test::read_file(abi);
  for (const Case &c : cases) {
    if (c.remove) continue;
    write_file(stored, c.bytes);
    const Result r = run_quivane(d.path(), {"run", "peek"});
    EXPECT_EQ(20, r.status) << c.what;
    EXPECT_EQ("", r.out) << c.what;
    EXPECT_NE(std::string::npos, r.err.find("can't load the compiled program qvdata/project.qvp")) << c.what << ": "
                                                                                                     << r.err;
    EXPECT_EQ(c.bytes, cli_test::read_file(stored)) << c.what;
    EXPECT_EQ(layouts, cli_test::read_file(abi)) << c.what;
  }
  write_file(stored, whole);
  EXPECT_EQ(std::to_string(counter), run_quivane(d.path(), {"run", "peek"}).out);
}

TEST(Executable, ImageInputThatCannotBeRead) {
  TempDir d;
  write_file(d.file("short.qvp"), "1234");
  Result r = run_quivane(d.path(), {"run", "short.qvp", "main"});
  EXPECT_EQ(20, r.status);
  EXPECT_EQ("", r.out);
  r = run_quivane(d.path(), {"run", "missing.qvp", "main"});
  EXPECT_EQ(20, r.status);
  write_file(d.file("bad.qvp"), "this is no program image at all");
  r = run_quivane(d.path(), {"run", "bad.qvp", "main"});
  EXPECT_NE(0, r.status);
  EXPECT_FALSE(file_exists(d.file("qvdata/project.qvp")));
  // A damaged image whose last eight bytes are zeros, where no image was
  // imported yet: it is the image given that is refused, as damaged, not a
  // stored program that was never there.
  write_file(d.file("zeros.qvp"), std::string("no program") + std::string(8, '\0'));
  r = run_quivane(d.path(), {"run", "zeros.qvp", "main"});
  EXPECT_EQ(20, r.status);
  EXPECT_NE(r.err.find("program image is damaged or truncated"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("qvdata/project.qvp"), std::string::npos) << r.err;
}

TEST(Executable, LogFileOption) {
  TempDir d;
  write_file(d.file("project.qvl"), "fn main(): int { return 3; }\n");
  const Result r = run_quivane(d.path(), {"run", "--logfile"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("3", r.out);
  EXPECT_TRUE(file_exists(d.file("qvdata/log/log")));
}

// A log file that cannot be opened stops the command before it runs
// anything, saying why.
TEST(Executable, LogFileThatCannotBeOpened) {
  TempDir d;
  write_file(d.file("project.qvl"), "fn main(): int { println(\"ran\"); return 3; }\n");
  ASSERT_EQ(0, run_quivane(d.path(), {"run"}).status);
  write_file(d.file("qvdata/log"), "a file where the log folder goes");
  for (const char *command : {"run", "test"}) {
    const Result r = run_quivane(d.path(), {command, "--logfile"});
    EXPECT_EQ(20, r.status) << command;
    EXPECT_EQ("can't open the log file qvdata/log/log: Not a directory\n", r.err) << command;
    EXPECT_EQ("", r.out) << command;
  }
}

TEST(Executable, BadEnvironmentValueIsReportedAndIgnored) {
  TempDir d;
  write_file(d.file("project.qvl"), "use runtime;\nfn main(): int { return User::current(); }\n");
  // The variables after the bad one still count.
  const Result r = run_quivane(d.path(), {"run"}, {"QUIVANE_LOGFILE=maybe", "QUIVANE_USER=9"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("9", r.out);
  EXPECT_EQ("wrong param for QUIVANE_LOGFILE, bool expected, instead: maybe\n", r.err);
  // The bad value alone is left out: its option keeps its default and the
  // variables after it still count.
  const Result cache = run_quivane(d.path(), {"run"}, {"QUIVANE_CACHE=abc", "QUIVANE_USER=9"});
  EXPECT_EQ(0, cache.status) << cache.err;
  EXPECT_EQ("9", cache.out);
  EXPECT_EQ("wrong param for QUIVANE_CACHE, i64 expected, instead: abc\n", cache.err);
  const Result later = run_quivane(d.path(), {"run"}, {"QUIVANE_LOGFILE=maybe", "QUIVANE_MAX_DEPTH=3"});
  EXPECT_EQ(1, later.status);
  EXPECT_EQ("", later.out);
  EXPECT_EQ("wrong param for QUIVANE_LOGFILE, bool expected, instead: maybe\n"
            "wrong value for option max_depth (QUIVANE_MAX_DEPTH): 3, it must be from 16 to 4294967295\n",
            later.err);
}

}  // namespace
