// Whole-file replacement: new files, changed contents, unchanged contents
// left alone, and failures that leave the old file and no temporary file.
#include "foundation/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qv_file_write_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string contents(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ino_t inode(const fs::path &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool replace(const fs::path &p, const std::string &data) {
  qv_common_replacement_t r;
  return qv_common__replace_begin(&r, p.c_str(), "test") && qv_common__replace_commit(&r, data.data(), data.size());
}

TEST(FileReplace, WritesNewAndChangedContentsAndLeavesEqualOnesAlone) {
  TempDir d;
  fs::path p = d.path / "image";
  ASSERT_TRUE(replace(p, "first version"));
  EXPECT_EQ(contents(p), "first version");
  ino_t before = inode(p);
  ASSERT_NE(before, 0u);

  // The same bytes: nothing is written, the file is the one already there.
  ASSERT_TRUE(replace(p, "first version"));
  EXPECT_EQ(inode(p), before);
  EXPECT_EQ(contents(p), "first version");

  struct Case {
    const char *name;
    std::string data;
  } cases[] = {
      {"same size, other bytes", "first versioN"},
      {"shorter", "first"},
      {"longer, past one read", std::string(200000, 'x') + "end"},
      {"a prefix of the old", std::string(200000, 'x')},
      {"empty", ""},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(replace(p, c.data)) << c.name;
    EXPECT_EQ(contents(p), c.data) << c.name;
    for (const auto &entry : fs::directory_iterator(d.path))
      EXPECT_EQ(entry.path().filename(), "image") << c.name << ": temporary file left";
  }
}

TEST(FileReplace, AFileInTheWayOfTheTemporaryNameFailsAndKeepsTheOld) {
  TempDir d;
  fs::path p = d.path / "abi";
  ASSERT_TRUE(replace(p, "old"));
  // This process's temporary name is taken: the temporary file cannot be created.
  fs::create_directory(d.path / ("abi.tmp." + std::to_string(getpid()) + "." + std::to_string(gettid())));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(replace(p, "new"));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(contents(p), "old");
  // The equal contents need no temporary file at all.
  EXPECT_TRUE(replace(p, "old"));
}

TEST(FileReplace, ADirectoryAtThePathIsNotTakenForEqualContents) {
  TempDir d;
  fs::path p = d.path / "dir";
  fs::create_directory(p);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(replace(p, ""));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(p));
}

// The id of a process that has ended (its id is not reused between the
// wait and the check in any practical run).
pid_t ended_process() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(FileReplace, TemporaryFilesOfKilledWritersAreRemoved) {
  TempDir d;
  fs::path p = d.path / "user_policy.json";
  ASSERT_TRUE(replace(p, "policy"));
  const std::string dead = std::to_string(ended_process());
  const std::string self = std::to_string(getpid());
  const std::string parent = std::to_string(getppid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"user_policy.json.tmp." + dead + ".17", true},
      {"user_policy.json.tmp." + self + ".4", true},       // this process has none under way
      {"user_policy.json.tmp." + parent + ".9", false},    // a running writer's
      {"user_policy.json.tmp." + dead, false},             // not a name replacements make
      {"user_policy.json.tmp." + dead + ".x", false},
      {"user_policy.json.tmp.." + dead, false},
      {"user_policy.jsonx.tmp." + dead + ".1", false},
      {"private_key.tmp." + dead + ".1", false},           // another file's
      {"user_policy.json", false},
  };
  for (const Case &c : cases)
    if (c.name != "user_policy.json") std::ofstream(d.path / c.name) << "left over";
  fs::create_directory(d.path / ("user_policy.json.tmp." + dead + ".99"));  // not a regular file
  EXPECT_EQ(qv_common__replace_clean(p.c_str()), 2u);
  for (const Case &c : cases) EXPECT_EQ(fs::exists(d.path / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(d.path / ("user_policy.json.tmp." + dead + ".99")));
  EXPECT_EQ(contents(p), "policy");
  // A directory that does not exist has nothing to remove.
  EXPECT_EQ(qv_common__replace_clean((d.path / "none" / "file").c_str()), 0u);
}

// Several files of one directory are cleaned in one reading of it; the
// directory holds enough other names that its listing takes several reads.
TEST(FileReplace, TemporaryFilesOfSeveralFilesAreRemovedInOneScan) {
  TempDir d;
  const std::string dead = std::to_string(ended_process());
  const std::string parent = std::to_string(getppid());
  for (int i = 0; i < 400; i++) std::ofstream(d.path / ("unrelated_file_with_a_long_name_" + std::to_string(i))) << "x";
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"project.qvp.tmp." + dead + ".3", true},
      {"project.sources.tmp." + dead + ".5", true},
      {"project.sources.tmp." + parent + ".5", false},  // a running writer's
      {"project.qvpx.tmp." + dead + ".3", false},
      {"other.tmp." + dead + ".1", false},  // a file not asked for
  };
  for (const Case &c : cases) std::ofstream(d.path / c.name) << "left over";
  const char *const bases[] = {"project.qvp", "project.sources"};
  EXPECT_EQ(qv_common__replace_clean_in(d.path.c_str(), bases, 2), 2u);
  for (const Case &c : cases) EXPECT_EQ(fs::exists(d.path / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(d.path / "unrelated_file_with_a_long_name_399"));
  EXPECT_EQ(qv_common__replace_clean_in((d.path / "none").c_str(), bases, 2), 0u);
}

}  // namespace
