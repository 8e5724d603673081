// A run whose output cannot be written (standard output on a full device)
// is never a success: it says why on standard error, ends with a status
// other than 0 and, when what the program printed was lost, stores nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::Result;
using cli_test::run_quivane;
using cli_test::run_shell;
using cli_test::shell_quote;
using cli_test::TempDir;
using cli_test::write_file;

const char kPrinter[] =
    "var runs: int?;\n"
    "\n"
    "fn main(): int {\n"
    "  runs = (runs ?? 0) + 1;\n"
    "  for (var i = 0; i < 2000; i++) {\n"
    "    println(\"line ${i}\");\n"
    "  }\n"
    "  return runs!!;\n"
    "}\n"
    "\n"
    "fn quiet(): int {\n"
    "  runs = (runs ?? 0) + 1;\n"
    "  return runs!!;\n"
    "}\n"
    "\n"
    "fn peek(): int? {\n"
    "  return runs;\n"
    "}\n";

// The executable run in `dir` with its standard output on /dev/full.
Result run_on_full_device(const std::string &dir, const std::string &function) {
  std::string command = "{ env -i PATH=";
  command += shell_quote(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  command += " QUIVANE_STORE=64 QUIVANE_CACHE=64 " + shell_quote(cli_test::quivane_path()) + " run project.qvl " +
             function + " >/dev/full; }";
  return run_shell(dir, command);
}

// The number of lines of a text that hold `part`.
int lines_with(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

TEST(LostOutput, PrintedTextThatCannotBeWrittenFailsTheRun) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir d;
  write_file(d.file("project.qvl"), kPrinter);

  Result r = run_on_full_device(d.path(), "main");
  EXPECT_EQ(r.status, 20) << r.err;
  // Said once, with its cause, and the Error that ends the call is shown
  // where it can still be read.
  EXPECT_EQ(lines_with(r.err, "No space left on device"), 2) << r.err;
  EXPECT_NE(r.err.find("\"msg\":\"the output could not be written (No space left on device)\""), std::string::npos)
      << r.err;
  // Nothing of the call was stored.
  Result peek = run_quivane(d.path(), {"run", "project.qvl", "peek"});
  EXPECT_EQ(peek.status, 0) << peek.err;
  EXPECT_EQ(peek.out, "");

  // The same call with somewhere to write succeeds and is stored.
  Result ok = run_quivane(d.path(), {"run"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out.substr(ok.out.size() - 11), "line 1999\n1");
}

TEST(LostOutput, AResultThatCannotBeWrittenIsNotASuccess) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir d;
  write_file(d.file("project.qvl"), kPrinter);

  Result r = run_on_full_device(d.path(), "quiet");
  EXPECT_EQ(r.status, 20) << r.err;
  EXPECT_EQ(r.err, "the result could not be written (No space left on device)\n");
  // The call itself had ended and was stored before its result was shown.
  Result peek = run_quivane(d.path(), {"run", "project.qvl", "peek"});
  EXPECT_EQ(peek.status, 0) << peek.err;
  EXPECT_EQ(peek.out, "1");
}

}  // namespace
