// The project lock is taken in the store directory, which a command makes
// when it is missing (with the data directory above it); a store path that
// is not a directory ends the command with the system's reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::TempDir;

TEST(ProjectLock, StoreDirectoryIsMadeWhenMissingAndMustBeADirectory) {
  struct Case {
    const char *what;
    void (*arrange)(const TempDir &);
    int status;
    const char *err;
  };
  const Case cases[] = {
      {"no data directory", [](const TempDir &) {}, 0, ""},
      {"data directory without a store", [](const TempDir &d) { mkdir(d.file("qvdata").c_str(), 0755); }, 0, ""},
      {"store and lock file there",
       [](const TempDir &d) {
         mkdir(d.file("qvdata").c_str(), 0755);
         mkdir(d.file("qvdata/store").c_str(), 0755);
         cli_test::write_file(d.file("qvdata/store/lock"), "");
       },
       0, ""},
      {"store is a file",
       [](const TempDir &d) {
         mkdir(d.file("qvdata").c_str(), 0755);
         cli_test::write_file(d.file("qvdata/store"), "not a directory");
       },
       20, "qvdata/store: Not a directory\n"},
  };
  for (const Case &c : cases) {
    TempDir d;
    cli_test::write_file(d.file("project.qvl"), "fn main() {\n  println(\"ran\");\n}\n");
    c.arrange(d);
    const cli_test::Result r = cli_test::run_quivane(d.path(), {"run"});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, c.status == 0 ? "ran\n" : "") << c.what;
    if (c.status == 0) {
      struct stat st;
      EXPECT_EQ(stat(d.file("qvdata/store/lock").c_str(), &st), 0) << c.what;
    }
  }
}

}  // namespace
