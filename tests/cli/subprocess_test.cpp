// Child processes over posix_spawn.
#include "foundation/subprocess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "qv/memory.h"

namespace {

// Holds what one finished child left behind: the status returned by qv_subprocess__run and a copy
// of the bytes it wrote, so no test has to release a buffer itself.
struct Output {
  int status;
  std::string text;
};

// Appends the null pointer that ends argv, runs the child to its end and copies the captured bytes
// into a std::string. A null envp leaves the child without environment variables; limit, 1048576
// bytes by default, caps what is kept.
Output run(std::initializer_list<const char *> args, uint32_t options, const char *const *envp = nullptr,
           uint32_t limit = 1u << 20) {
  std::vector<const char *> argv(args);
  argv.push_back(nullptr);
  qv_buffer_t out = {};
  Output o;
  o.status = qv_subprocess__run(argv.data(), options, envp, &out, limit);
  o.text.assign(reinterpret_cast<const char *>(out.data), out.size);
  // Released by capacity, the allocated length, not by size. The text was copied above, so the
  // order matters.
  if (out.data != nullptr) qv_free_tls(out.data, out.capacity);
  return o;
}

TEST(Subprocess, ExitStatusAndOutput) {
  struct Case {
    const char *script;
    int status;
    const char *out;
  };
  // A script killed by a signal has no exit code of its own, and 1 is expected in its place.
  const Case cases[] = {
      {"echo hello", 0, "hello\n"},
      {"printf 'a\\nb'; exit 3", 3, "a\nb"},
      {"exit 255", 255, ""},
      {"kill -TERM $$", 1, ""},  // ended by a signal
      {"kill -KILL $$", 1, ""},
  };
  for (const Case &c : cases) {
    Output o = run({"/bin/sh", "-c", c.script}, 0);
    EXPECT_EQ(c.status, o.status) << c.script;
    EXPECT_EQ(c.out, o.text) << c.script;
  }
}

TEST(Subprocess, StandardErrorMergedOrLeftAlone) {
  Output merged = run({"/bin/sh", "-c", "echo out; echo err >&2"}, QV_SUBPROCESS_MERGE_STDERR);
  EXPECT_EQ(0, merged.status);
  EXPECT_EQ("out\nerr\n", merged.text);
  // The child inherits descriptor 2, so capturing it keeps "err" out of the test log.
  testing::internal::CaptureStderr();
  Output apart = run({"/bin/sh", "-c", "echo out; echo err >&2"}, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ("out\n", apart.text);
}

TEST(Subprocess, EnvironmentIsEmptyUnlessGiven) {
  setenv("QV_SUBPROCESS_PROBE", "inherited", 1);
  // The child's shell expands the variable; the brackets make an empty value visible as "[]".
  Output none = run({"/bin/sh", "-c", "echo \"[$QV_SUBPROCESS_PROBE]\""}, 0);
  EXPECT_EQ("[]\n", none.text);
  const char *env[] = {"QV_SUBPROCESS_PROBE=given", nullptr};
  Output given = run({"/bin/sh", "-c", "echo \"[$QV_SUBPROCESS_PROBE]\""}, 0, env);
  EXPECT_EQ("[given]\n", given.text);
  unsetenv("QV_SUBPROCESS_PROBE");
}

TEST(Subprocess, PathSearchOnlyWhenAsked) {
  Output searched = run({"sh", "-c", "echo found"}, QV_SUBPROCESS_SEARCH_PATH);
  EXPECT_EQ(0, searched.status);
  EXPECT_EQ("found\n", searched.text);
  qv_subprocess_t p;
  const char *argv[] = {"sh", "-c", "true", nullptr};
  // Without the search, "sh" names a file in the working directory.
  if (access("sh", F_OK) != 0) {
    EXPECT_NE(0, qv_subprocess__create(argv, 0, nullptr, &p));
    EXPECT_EQ(-1, p.stdin_fd);
    EXPECT_EQ(-1, p.stdout_fd);
  }
  const char *missing[] = {"/nonexistent/quivane-no-such-program", nullptr};
  EXPECT_NE(0, qv_subprocess__create(missing, QV_SUBPROCESS_SEARCH_PATH, nullptr, &p));
  EXPECT_EQ(-1, run({"/nonexistent/quivane-no-such-program"}, 0).status);
  const char *empty[] = {nullptr};
  EXPECT_NE(0, qv_subprocess__create(empty, 0, nullptr, &p));
}

TEST(Subprocess, OutputBeyondTheLimitIsDrainedNotKept) {
  // Far more than a pipe holds: the child must not block on a full pipe.
  Output o = run({"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x; exit 4"}, 0, nullptr, 10);
  // The exit follows the pipeline in the script, so status 4 shows the child got past writing all
  // 1000000 bytes although 10 were kept.
  EXPECT_EQ(4, o.status);
  EXPECT_EQ("xxxxxxxxxx", o.text);
}

TEST(Subprocess, InputIsAPipe) {
  const char *argv[] = {"/bin/cat", nullptr};
  qv_subprocess_t p;
  ASSERT_EQ(0, qv_subprocess__create(argv, 0, nullptr, &p));
  ASSERT_EQ(5, write(p.stdin_fd, "piped", 5));
  // cat stops only at end of input. With the write end still open, the read below would wait
  // forever.
  qv_subprocess__close_input(&p);
  EXPECT_EQ(-1, p.stdin_fd);
  qv_buffer_t out = {};
  EXPECT_TRUE(qv_subprocess__read_all(&p, &out, 100));
  EXPECT_EQ("piped", std::string(reinterpret_cast<const char *>(out.data), out.size));
  qv_free_tls(out.data, out.capacity);
  EXPECT_EQ(0, qv_subprocess__join(&p));
  EXPECT_EQ(0, p.pid);
  EXPECT_EQ(-1, qv_subprocess__join(&p));  // nothing left to wait for
}

}  // namespace
