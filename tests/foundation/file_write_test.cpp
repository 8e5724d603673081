// Whole-file replacement: new files, changed contents, unchanged contents
// left alone, and failures that leave the old file and no temporary file.
#include "foundation/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

}  // namespace
