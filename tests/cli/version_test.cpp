// The project version from VERSION and the git history of a temporary
// repository.
#include "cli/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::run_shell;
using cli_test::TempDir;
using cli_test::write_file;

// Runs each test inside a temporary directory with CI_COMMIT_BRANCH hidden. The working directory
// and the environment belong to the whole process, so SetUp saves both and TearDown puts them
// back.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    const char *ci = getenv("CI_COMMIT_BRANCH");
    if (ci != nullptr) saved_ci_ = ci, had_ci_ = true;
    unsetenv("CI_COMMIT_BRANCH");
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
  }
  void TearDown() override {
    if (had_ci_) setenv("CI_COMMIT_BRANCH", saved_ci_.c_str(), 1);
    ASSERT_EQ(0, chdir(cwd_));
  }

  // Identity and signing are given on the command line, so commits do not depend on the user's git
  // configuration. A failed ASSERT here returns from this helper only; the calling test goes on.
  void git(const std::string &args) {
    const cli_test::Result r =
        run_shell(dir_.path(), "git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false " + args);
    ASSERT_EQ(0, r.status) << args << ": " << r.err;
  }
  void commit(const std::string &file, const std::string &text) {
    write_file(dir_.file(file), text);
    git("add " + file);
    git("commit -q -m change");
  }
  std::string head(const std::string &args) {
    return run_shell(dir_.path(), "git " + args).out;
  }
  // The version text, or "<failed>".
  std::string version(bool full) {
    qv_buffer_t b = {};
    // Failure is an expected result in several tests, so what is written to standard error is
    // captured and dropped.
    testing::internal::CaptureStderr();
    const bool ok = qv_version__fill(&b, full);
    testing::internal::GetCapturedStderr();
    std::string s = ok ? std::string(reinterpret_cast<const char *>(b.data), b.size) : "<failed>";
    if (b.data != nullptr) qv_free_tls(b.data, b.capacity);
    return s;
  }
  bool inside_work_tree() { return run_shell(dir_.path(), "git rev-parse --is-inside-work-tree").status == 0; }

  TempDir dir_;
  char cwd_[PATH_MAX];
  std::string saved_ci_;
  bool had_ci_ = false;
};

TEST_F(VersionTest, CountsCommitsSinceVersionChanged) {
  git("init -q");
  commit("VERSION", "1.2\n");
  // Three commits that leave VERSION alone give the third number: "1.2" becomes "1.2.3".
  for (int i = 0; i < 3; i++) commit(std::string("f").append(std::to_string(i)), std::to_string(i));
  git("checkout -q -b feature/X_y");
  // The branch feature/X_y appears in lower case with '/' and '_' turned into '-'.
  EXPECT_EQ("1.2.3-feature-x-y", version(false));
  std::string hash = head("rev-parse --short HEAD");
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ("1.2.3-feature-x-y+" + hash, version(true));

  // A non-empty variable wins over the branch git reports, and goes through the same mapping.
  setenv("CI_COMMIT_BRANCH", "Release/2.0", 1);
  EXPECT_EQ("1.2.3-release-2-0", version(false));
  setenv("CI_COMMIT_BRANCH", "", 1);  // empty: git decides
  EXPECT_EQ("1.2.3-feature-x-y", version(false));
  unsetenv("CI_COMMIT_BRANCH");

  // A new VERSION starts the count again.
  commit("VERSION", "1.3\n");
  // The commit that changed VERSION counts as zero, so one more commit gives 1.3.1.
  commit("g", "g");
  EXPECT_EQ("1.3.1-feature-x-y", version(false));

  git("checkout -q --detach");
  // With a detached HEAD there is no branch name; "head" takes its place.
  EXPECT_EQ("1.3.1-head", version(false));
}

TEST_F(VersionTest, VersionFileShapes) {
  git("init -q");
  commit("VERSION", "1.2\n");
  git("checkout -q -b main2");
  struct Case {
    const char *text;
    const char *prefix;  // "" when the version fails
  };
  // Accepted text starts with digits, a dot and digits, and what follows is ignored: "12.345xyz"
  // yields "12.345.". A leading space or letter, or a missing number on either side, fails.
  const Case cases[] = {
      {"1.2.3\n", "1.2."}, {"12.345xyz", "12.345."}, {"7.0", "7.0."},   {"a1.2\n", ""}, {"1.\n", ""},
      {".5\n", ""},        {"1\n", ""},              {"", ""},          {"1,2\n", ""}, {" 1.2\n", ""},
  };
  for (const Case &c : cases) {
    // The working copy's VERSION is what is read; its history stays.
    write_file(dir_.file("VERSION"), c.text);
    const std::string v = version(false);
    if (c.prefix[0] == 0) {
      EXPECT_EQ("<failed>", v) << c.text;
    } else {
      // The count stays 0 because the rewritten file is never committed: the last commit that
      // touched VERSION is still HEAD.
      EXPECT_EQ(std::string(c.prefix) + "0-main2", v) << c.text;
    }
  }
  unlink(dir_.file("VERSION").c_str());
  EXPECT_EQ("<failed>", version(false));
}

TEST_F(VersionTest, OutsideAGitWorkTreeFails) {
  // A repository around the temporary directory would be found by git, and the expected failure
  // would not occur.
  if (inside_work_tree()) GTEST_SKIP() << "the temporary directory lies inside a git work tree";
  write_file(dir_.file("VERSION"), "1.2\n");
  EXPECT_EQ("<failed>", version(false));
  EXPECT_EQ("<failed>", version(true));
}

TEST(VersionBranch, CharacterMapping) {
  struct Case {
    const char *in;
    const char *out;
  };
  const Case cases[] = {{"feature/X_y", "feature-x-y"}, {"Release/2.0", "release-2-0"}, {"main", "main"},
                        {"HEAD", "head"},               {"a b\tc", "a-b-c"},            {"", ""}};
  for (const Case &c : cases) {
    qv_buffer_t b = {};
    qv_version__add_branch(&b, c.in, (uint32_t)strlen(c.in));
    EXPECT_EQ(c.out, std::string(reinterpret_cast<const char *>(b.data), b.size)) << c.in;
    if (b.data != nullptr) qv_free_tls(b.data, b.capacity);
  }
}

}  // namespace
