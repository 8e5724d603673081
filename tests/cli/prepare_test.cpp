// Pieces of the program preparation: compiling into a program, the time-zone
// lookup, log levels, image trailers and the open-file limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "cli_fixture.h"
#include "compiler/image.h"

namespace {

using cli_test::TempDir;
using cli_test::write_file;

// Gives each test a working directory of its own, so relative names such as "project.qvl" and
// "qvdata/store" resolve inside dir_. One program_ and one buffer_ serve all the builds of a test,
// and TearDown releases both whether or not a build took place.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    // TearDown finalizes program_ even in a test that builds nothing or whose build fails, so it
    // has to start as zero bytes rather than uninitialized memory.
    memset(&program_, 0, sizeof program_);
  }
  void TearDown() override {
    qv_program__finalize(&program_);
    if (buffer_.data != nullptr) qv_free_tls(buffer_.data, buffer_.capacity);
    // dir_ is destroyed only after TearDown, so the process has already left the directory by
    // then.
    ASSERT_EQ(0, chdir(cwd_));
  }

  TempDir dir_;
  char cwd_[PATH_MAX];
  qv_program_t program_;
  qv_buffer_t buffer_ = {};
};

TEST_F(InTempDir, BuildCompilesAndCreatesTheStoreDirectory) {
  write_file(dir_.file("project.qvl"), "fn main(): int { return 42; }\n");
  EXPECT_EQ(0, qv_cli__build(&program_, &buffer_, "project.qvl", nullptr, true));
  EXPECT_TRUE(cli_test::file_exists(dir_.file("qvdata/store")));
  // The lengths leave out the terminator: 4 for "main", 13 for "project::main" (7 + 2 + 4). The
  // function resolves both bare and qualified by its module.
  EXPECT_NE(0u, qv_program__resolve_uri(&program_, "main", 4));
  EXPECT_NE(0u, qv_program__resolve_uri(&program_, "project::main", 13));
}

TEST_F(InTempDir, BuildReturnsTheCompileErrorCode) {
  write_file(dir_.file("project.qvl"), "fn main(): int { return x; }\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(1009, qv_cli__build(&program_, &buffer_, "project.qvl", nullptr, true));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("unresolved var")) << err;
}

TEST_F(InTempDir, BuildFailsWhenTheStoreDirectoryCannotBeMade) {
  // A regular file takes the name qvdata, so no store directory can be made beneath it, and the
  // system's reason becomes the message expected below.
  write_file(dir_.file("qvdata"), "a file where the directory should be");
  write_file(dir_.file("project.qvl"), "fn main(): int { return 1; }\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(20, qv_cli__build(&program_, &buffer_, "project.qvl", nullptr, true));
  EXPECT_EQ("qvdata/store: Not a directory\n", testing::internal::GetCapturedStderr());
}

TEST_F(InTempDir, TestSourcesFollowTheExcludeFlag) {
  write_file(dir_.file("project.qvl"), "@include(\"src\");\nuse helper;\nfn main(): int { return helper(); }\n");
  ASSERT_EQ(0, mkdir(dir_.file("src").c_str(), 0755));
  write_file(dir_.file("src/helper.qvl"), "fn helper(): int { return 2; }\n");
  write_file(dir_.file("src/helper_test.qvl"), "@test fn checks() { }\n");
  ASSERT_EQ(0, qv_cli__build(&program_, &buffer_, "project.qvl", nullptr, true));
  const uint32_t helper_test = qv_program__resolve_symbol(&program_, "helper_test", 11);
  // The name may be unknown (symbol 0) or known without a module behind it; both count as the test
  // source being left out.
  EXPECT_EQ(0u, helper_test == 0 ? 0u : qv_program__resolve_module(&program_, helper_test));
  // The second build needs a finalized and zeroed program_ again, while buffer_ is carried over as
  // it is.
  qv_program__finalize(&program_);
  memset(&program_, 0, sizeof program_);
  ASSERT_EQ(0, qv_cli__build(&program_, &buffer_, "project.qvl", nullptr, false));
  const uint32_t sym = qv_program__resolve_symbol(&program_, "helper_test", 11);
  ASSERT_NE(0u, sym);
  EXPECT_NE(0u, qv_program__resolve_module(&program_, sym));
}

TEST_F(InTempDir, TimeZoneLookupUsesTheZoneTexts) {
  ASSERT_EQ(0, qv_cli__build(&program_, &buffer_, nullptr, nullptr, true));
  struct Case {
    const char *name;
    bool found;
  };
  // The misses are near ones: a wrong separator, one character too many, a bare prefix and an
  // empty name, so only a match of the whole name counts.
  const Case cases[] = {{"Europe/Luxembourg", true}, {"Africa/Accra", true}, {"UTC", true},
                        {"Europe_Luxembourg", false}, {"Europe/Luxembourgx", false}, {"Europe/Lux", false},
                        {"", false}};
  for (const Case &c : cases) {
    const int32_t z = qv_cli__find_time_zone(&program_, c.name, (uint32_t)strlen(c.name));
    if (!c.found) {
      EXPECT_EQ(QV_CLI_TZ_UTC, z) << c.name;
    } else {
      EXPECT_GE(z, 0) << c.name;
    }
  }
  EXPECT_EQ(QV_CLI_TZ_UTC, qv_cli__find_time_zone(&program_, "UTC", 3));
  EXPECT_EQ(0, qv_cli__find_time_zone(&program_, "Africa/Accra", 12));
  // A miss also returns QV_CLI_TZ_UTC, so a result of at least 0 does not prove that a zone was
  // found; this comparison does.
  EXPECT_NE(QV_CLI_TZ_UTC, qv_cli__find_time_zone(&program_, "Europe/Luxembourg", 17));
  // A program without the core library has no zones.
  qv_program_t empty;
  memset(&empty, 0, sizeof empty);
  EXPECT_EQ(QV_CLI_TZ_UTC, qv_cli__find_time_zone(&empty, "Europe/Luxembourg", 17));
}

TEST_F(InTempDir, ImageTrailer) {
  // The 1 is a marker: it must still be there after the failed reads below.
  uint64_t t = 1;
  EXPECT_FALSE(qv_cli__image_trailer("missing.qvp", &t));
  write_file(dir_.file("short.qvp"), "1234567");
  EXPECT_FALSE(qv_cli__image_trailer("short.qvp", &t));
  EXPECT_EQ(1u, t);
  // The bytes are read lowest first, so the leading 0x01 ends up as the last digits of the value.
  write_file(dir_.file("eight.qvp"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  ASSERT_TRUE(qv_cli__image_trailer("eight.qvp", &t));
  EXPECT_EQ(0x0807060504030201ull, t);
  // Only the last eight of these eleven bytes count: 0xff becomes the lowest byte and 0x80 the
  // highest. The explicit length keeps the zero bytes in the string.
  write_file(dir_.file("longer.qvp"), std::string("abc") + std::string("\xff\0\0\0\0\0\0\x80", 8));
  ASSERT_TRUE(qv_cli__image_trailer("longer.qvp", &t));
  EXPECT_EQ(0x80000000000000ffull, t);
  ASSERT_EQ(0, mkdir(dir_.file("dir.qvp").c_str(), 0755));
  EXPECT_FALSE(qv_cli__image_trailer("dir.qvp", &t));

  // The trailer of a stored program is the CRC the store hands back.
  ASSERT_EQ(0, qv_cli__build(&program_, &buffer_, nullptr, nullptr, true));
  qv_buffer_t stream = {};
  uint64_t crc = 0;
  ASSERT_TRUE(qv_program__store_to(&program_, "p.qvp", &crc, &stream));
  // The fixture releases only buffer_, so this local stream is freed here.
  qv_free_tls(stream.data, stream.capacity);
  ASSERT_TRUE(qv_cli__image_trailer("p.qvp", &t));
  EXPECT_EQ(crc, t);
}

TEST(LogLevel, Words) {
  struct Case {
    const char *word;
    uint32_t level;
  };
  // Matching is exact in case and spacing, and an unknown word gives the same 0 as "none".
  const Case cases[] = {{"none", 0},  {"error", 1}, {"warn", 2},  {"info", 3},    {"debug", 4},
                        {"trace", 5}, {"verbose", 0}, {"INFO", 0}, {"", 0},      {"info ", 0}};
  for (const Case &c : cases) EXPECT_EQ(c.level, qv_cli__log_level(c.word)) << c.word;
  EXPECT_EQ(0u, qv_cli__log_level(nullptr));
}

TEST(FdLimit, RaisedTowardsTheHardLimit) {
  struct rlimit before;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
  // Start from a lower soft limit so that there is something to raise.
  struct rlimit lowered = {before.rlim_cur > 64 ? 64 : before.rlim_cur, before.rlim_max};
  // Only the soft limit goes down, to 64 at most; an unprivileged process could not raise a
  // lowered hard limit again.
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
  const int64_t reached = qv_cli__raise_fd_limit();
  struct rlimit after;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &after));
  EXPECT_EQ((int64_t)after.rlim_cur, reached);
  EXPECT_EQ(before.rlim_max, after.rlim_max);
  // With a hard limit of 4096 the soft limit should end at 4095. If the soft limit already equals
  // a finite hard limit, there is nothing to raise and neither branch applies.
  if (before.rlim_max != RLIM_INFINITY && lowered.rlim_cur < before.rlim_max) {
    // At most one below the hard limit: the bound itself is never tried.
    EXPECT_EQ(before.rlim_max - 1, after.rlim_cur);
  } else if (before.rlim_max == RLIM_INFINITY) {
    EXPECT_GT(after.rlim_cur, lowered.rlim_cur);
    EXPECT_LE(after.rlim_cur, (rlim_t)1048575);
  }
  // The limit belongs to the whole process, so later tests would otherwise run with the changed
  // one.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
