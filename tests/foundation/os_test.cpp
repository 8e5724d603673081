/*
 * Exercises the path, clock and file-limit helpers against the real operating system instead of a
 * stub. The path tests share a fixture that makes a fresh directory under /tmp for each test and
 * removes it afterwards, so files and links made by one test cannot disturb another. The clock
 * test holds two results between two readings of the system clock. The limit test compares the
 * process's own open-file limit before and after the call.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/os.h"

namespace fs = std::filesystem;

namespace {

class OsHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_os_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With the error_code overload a failed cleanup is not thrown out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(OsHelpers, MkpathCreatesEveryLevelAndAcceptsExisting) {
  std::string path = root_ + "/a/b/c";
  EXPECT_EQ(qv_common__mkpath(path.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
  EXPECT_EQ(qv_common__mkpath(path.c_str()), 0);
  std::string trailing = root_ + "/d/e/";
  EXPECT_EQ(qv_common__mkpath(trailing.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(root_ + "/d/e"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);  // never writable by others
}

TEST_F(OsHelpers, MkpathOverAFileFails) {
  std::ofstream(root_ + "/file") << "x";
  std::string path = root_ + "/file";
  // Cleared first so that ENOTDIR can only come from the call below, not from an earlier failure.
  errno = 0;
  EXPECT_EQ(qv_common__mkpath(path.c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  std::string below = root_ + "/file/sub";
  EXPECT_EQ(qv_common__mkpath(below.c_str()), -1);
}

TEST_F(OsHelpers, DeepDeleteAndDelete) {
  std::string missing = root_ + "/missing";
  EXPECT_EQ(qv_common__deep_delete(missing.c_str()), 0);
  EXPECT_EQ(qv_common__delete(missing.c_str()), 0);

  fs::create_directories(root_ + "/t/u/v");
  std::ofstream(root_ + "/t/u/v/f") << "x";
  std::ofstream(root_ + "/t/g") << "y";
  // A link out of the tree is removed, not followed.
  fs::create_directories(root_ + "/keep");
  std::ofstream(root_ + "/keep/k") << "z";
  fs::create_directory_symlink(root_ + "/keep", root_ + "/t/link");

  std::string tree = root_ + "/t";
  // The plain delete must refuse and leave the tree in place, so that the deep delete has all of
  // it to work on.
  EXPECT_EQ(qv_common__delete(tree.c_str()), -1);  // not empty
  EXPECT_EQ(qv_common__deep_delete(tree.c_str()), 0);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(root_ + "/keep/k"));

  std::string file = root_ + "/keep/k";
  EXPECT_EQ(qv_common__delete(file.c_str()), 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST(OsClock, CurrentTime) {
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  int64_t us = qv_common__current_us();
  uint32_t s = qv_common__current_s();
  gettimeofday(&after, nullptr);
  EXPECT_GE(us, (int64_t)before.tv_sec * 1000000 + before.tv_usec);
  EXPECT_LE(us, (int64_t)after.tv_sec * 1000000 + after.tv_usec);
  EXPECT_GE(s, (uint32_t)before.tv_sec);
  EXPECT_LE(s, (uint32_t)after.tv_sec);
}

TEST(OsLimits, RaiseFpLimit) {
  struct rlimit before, after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  int64_t r = qv_common__raise_fp_limit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  if (before.rlim_cur == before.rlim_max) {
    EXPECT_EQ(r, 0);
  } else {
    // A raise returns the new soft limit plus one: with 4096 reached, r is 4097. Zero is the
    // answer when the soft limit already equals the hard one.
    EXPECT_EQ(r, (int64_t)after.rlim_cur + 1);
    if (before.rlim_max != RLIM_INFINITY) {
      EXPECT_EQ(after.rlim_cur, before.rlim_max);
    }
  }
  // Once at the hard limit there is nothing left to do.
  if (after.rlim_cur == after.rlim_max) {
    EXPECT_EQ(qv_common__raise_fp_limit(), 0);
  }
}

}  // namespace
