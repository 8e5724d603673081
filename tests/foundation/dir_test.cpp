/*
 * Runs the qv_hal_dir and qv_hal_fs_handle functions against real files under /tmp. The DirHandles
 * fixture opens root_ inside a fresh outer_ directory; files placed in outer_ show whether a name
 * or a link can reach beyond the opened directory. The fixture's creates and deletes go through
 * one shared buffer, to which a successful create appends its joined path, so the order of calls
 * within a test affects what the buffer holds. The DirHandle tests need no tree and cover closed
 * handles, path text, the running program and a pipe.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "foundation/dir.h"
#include "qv/memory.h"

namespace fs = std::filesystem;

namespace {

// Frees the buffer even when a failed ASSERT leaves the test early.
struct buffer_guard_t {
  qv_buffer_t buf{};
  ~buffer_guard_t() { qv_free_tls(buf.data, buf.capacity); }
};

class DirHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/qv_dir_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    outer_ = tmpl;
    root_ = outer_ + "/root";
    fs::create_directory(root_);
    qv_hal_dir__init(&dir_);
    ASSERT_EQ(qv_hal_dir__open(&dir_, root_.c_str()), (int32_t)root_.size());
  }
  void TearDown() override {
    qv_hal_dir__close(&dir_);
    std::error_code ec;
    fs::remove_all(outer_, ec);
  }
  // Passing fd hands the open descriptor to the caller, who must close it; with null none is
  // returned.
  bool create(const std::string &name, int *fd = nullptr) {
    return qv_hal_dir__create(&dir_, name.data(), (uint32_t)name.size(), &b_.buf, fd);
  }
  bool remove_name(const std::string &name) {
    return qv_hal_dir__delete(&dir_, name.data(), (uint32_t)name.size(), &b_.buf);
  }
  std::string outer_, root_;
  qv_hal_dir_t dir_;
  buffer_guard_t b_;
};

TEST(DirHandle, MissingDirectory) {
  qv_hal_dir_t h;
  qv_hal_dir__init(&h);
  EXPECT_EQ(qv_hal_dir__open(&h, "/nonexistent/qv/dir"), -1);
  EXPECT_TRUE(qv_hal_dir__is_empty(&h));
  qv_buffer_t buf{};
  EXPECT_FALSE(qv_hal_dir__create(&h, "x", 1, &buf, nullptr));
  EXPECT_FALSE(qv_hal_dir__delete(&h, "x", 1, &buf));
  qv_hal_dir_entry_t e;
  EXPECT_FALSE(qv_hal_fs_handle__next_at(&h, &e));
  qv_hal_dir__close(&h);
  qv_hal_dir__close(&h);
  EXPECT_EQ(h.descriptor, -1);
  // Create and delete both failed before joining a path, so nothing was allocated.
  EXPECT_EQ(buf.data, nullptr);
}

TEST_F(DirHandles, CreateMakesParentsTruncatesAndRefusesDirectories) {
  int fd = -1;
  ASSERT_TRUE(create("a/b/c.txt", &fd));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b"));
  EXPECT_EQ(fs::file_size(root_ + "/a/b/c.txt"), 5u);
  // The joined path is left in the buffer, counted in its size.
  std::string joined = root_ + "/a/b/c.txt";
  // Equal only because this is the buffer's first use; later creates add to the text already
  // there.
  ASSERT_EQ(b_.buf.size, joined.size());
  EXPECT_EQ(std::string((char *)b_.buf.data, b_.buf.size), joined);
  EXPECT_EQ(b_.buf.data[b_.buf.size], '\0');

  EXPECT_TRUE(create("a/b/c.txt"));  // again: truncated
  EXPECT_EQ(fs::file_size(root_ + "/a/b/c.txt"), 0u);
  EXPECT_FALSE(create("a/b"));  // a directory

  struct stat st;
  ASSERT_EQ(stat((root_ + "/a").c_str(), &st), 0);
  // Neither the parents made on the way nor the file give any access to group or others.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(stat((root_ + "/a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(DirHandles, CreateDoesNotFollowALinkAtTheEnd) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the create. Had the link been followed, the truncation would have emptied the file.
  std::ofstream(outer_ + "/victim") << "keep";
  fs::create_symlink(outer_ + "/victim", root_ + "/link");
  EXPECT_FALSE(create("link"));
  std::ifstream in(outer_ + "/victim");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "keep");
}

TEST_F(DirHandles, NamesThatWouldEscapeAreRefused) {
  std::ofstream(outer_ + "/secret") << "s";
  // Names are judged by their form: empty, absolute, or with an empty, "." or ".." part. "a/./b"
  // would stay inside the directory and is refused all the same.
  const std::string bad[] = {"",      "/etc/passwd", "..",   "../secret", "a/../../secret", "a/..",
                             "a//b",  "a/",          ".",    "./",        "a/./b",          "x/../secret"};
  for (const auto &name : bad) {
    errno = 0;
    EXPECT_FALSE(create(name)) << "'" << name << "'";
    EXPECT_EQ(errno, EINVAL) << "'" << name << "'";
    EXPECT_FALSE(remove_name(name)) << "'" << name << "'";
  }
  // The explicit length keeps the NUL inside the name. Code that stopped at it would see only "ok"
  // and create that file, which is checked below.
  std::string with_nul("ok\0/../../secret", 16);
  EXPECT_FALSE(create(with_nul));
  EXPECT_FALSE(remove_name(with_nul));
  EXPECT_TRUE(fs::exists(outer_ + "/secret"));
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_FALSE(fs::exists(root_ + "/ok"));
  EXPECT_FALSE(fs::exists(outer_ + "/x"));

  qv_hal_fs_handle_t fh;
  // Opening is less strict than creating: a trailing "/" and a lone "." are refused by create but
  // accepted by open_at, so neither is in this list.
  for (const char *name : {"../secret", "/etc/passwd", "", "a//b", "..", "sub/../../secret"}) {
    qv_hal_fs_handle__init(&fh);
    EXPECT_FALSE(qv_hal_fs_handle__open_at(&dir_, &fh, name, true)) << name;
    EXPECT_EQ(fh.fd, -1);
    EXPECT_EQ(fh.dir.descriptor, -1);
  }
  qv_hal_dir_t sub;
  qv_hal_dir__init(&sub);
  EXPECT_EQ(qv_hal_dir__open_dir_at(&dir_, &sub, ".."), -1);
  EXPECT_TRUE(qv_hal_dir__is_empty(&sub));
}

TEST_F(DirHandles, NameInsideTheBuffer) {
  // The name is taken from the buffer that receives the joined path, and the
  // buffer must grow while joining.
  const char name[] = "in/buf.txt";
  qv_buffer__add_str(&b_.buf, name, sizeof name - 1);
  // The finished text takes 10 bytes of name, the root, a "/", 10 bytes again and a terminator,
  // which is root_.size() + 22. A smaller capacity forces the buffer to grow, which can move the
  // very bytes the name points to.
  ASSERT_LT(b_.buf.capacity, root_.size() + 2 * sizeof name);
  ASSERT_TRUE(qv_hal_dir__create(&dir_, (const char *)b_.buf.data, sizeof name - 1, &b_.buf, nullptr));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/in/buf.txt"));
  EXPECT_EQ(std::string((char *)b_.buf.data, b_.buf.size), std::string(name) + root_ + "/in/buf.txt");

  // Delete leaves the joined text beyond the size; a name taken from there
  // overlaps where the next join writes.
  uint32_t size = b_.buf.size;
  std::string del = "in";
  ASSERT_TRUE(qv_hal_dir__delete(&dir_, del.data(), 2, &b_.buf));
  EXPECT_EQ(b_.buf.size, size);
  EXPECT_FALSE(fs::exists(root_ + "/in"));
  // Computed after the delete, which may have moved the buffer. With the 28-character root and
  // size 49, the old join starts at 49 and its name at 49 + 28 + 1 = 78, just where the next join
  // puts its copy.
  const char *beyond = (const char *)b_.buf.data + size + root_.size() + 1;  // "in" of the joined text
  ASSERT_EQ(std::string(beyond, 2), "in");
  ASSERT_TRUE(qv_hal_dir__create(&dir_, beyond, 2, &b_.buf, nullptr));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/in"));
}

TEST_F(DirHandles, DeleteFilesAndTrees) {
  EXPECT_FALSE(remove_name("nothing"));
  fs::create_directories(root_ + "/t/u");
  std::ofstream(root_ + "/t/u/f") << "x";
  std::ofstream(outer_ + "/outside") << "o";
  fs::create_symlink(outer_ + "/outside", root_ + "/t/link");
  uint32_t size_before = b_.buf.size;
  EXPECT_TRUE(remove_name("t"));
  EXPECT_EQ(b_.buf.size, size_before);
  EXPECT_FALSE(fs::exists(root_ + "/t"));
  EXPECT_TRUE(fs::exists(outer_ + "/outside"));  // the link went, not its target
  std::ofstream(root_ + "/single") << "x";
  EXPECT_TRUE(remove_name("single"));
  EXPECT_FALSE(fs::exists(root_ + "/single"));
}

TEST_F(DirHandles, ListingShowsFilesAndDirectoriesOnly) {
  std::ofstream(root_ + "/file") << "12345";
  fs::create_directory(root_ + "/sub");
  fs::create_symlink(root_ + "/file", root_ + "/link");
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);

  std::map<std::string, qv_hal_dir_entry_t> seen;
  qv_hal_dir_entry_t e;
  // Despite its name the call takes a directory handle. The link, the FIFO and the "." and ".."
  // entries are passed over, which the count of 2 below confirms.
  while (qv_hal_fs_handle__next_at(&dir_, &e)) {
    EXPECT_TRUE(seen.emplace(e.name, e).second) << "twice: " << e.name;
  }
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen.count("file"));
  ASSERT_TRUE(seen.count("sub"));
  EXPECT_FALSE(seen["file"].is_dir);
  EXPECT_EQ(seen["file"].size, 5u);
  EXPECT_TRUE(seen["sub"].is_dir);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/file").c_str(), &st), 0);
  // Times are whole microseconds with the rest cut off: 1 s and 2500 ns give 1000002.
  EXPECT_EQ(seen["file"].mtime_us, (int64_t)st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000);
  EXPECT_EQ(seen["file"].ctime_us, (int64_t)st.st_ctim.tv_sec * 1000000 + st.st_ctim.tv_nsec / 1000);
  // The listing released the descriptor and stays ended.
  EXPECT_EQ(dir_.descriptor, -1);
  EXPECT_EQ(dir_.listing, nullptr);
  EXPECT_FALSE(qv_hal_fs_handle__next_at(&dir_, &e));
}

TEST_F(DirHandles, OpenAtFilesDirectoriesAndOthers) {
  std::ofstream(root_ + "/f.txt") << "abc";
  fs::create_directories(root_ + "/d/e");
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);

  qv_hal_fs_handle_t fh;
  qv_hal_fs_handle__init(&fh);
  // Success fills one side of the handle: a file sets fd and leaves dir.descriptor at -1, a
  // directory does the reverse. The file's stat data comes along in st.
  ASSERT_TRUE(qv_hal_fs_handle__open_at(&dir_, &fh, "f.txt", true));
  ASSERT_GE(fh.fd, 0);
  EXPECT_EQ(fh.st.st_size, 3);
  EXPECT_EQ(fh.dir.descriptor, -1);
  char c[3];
  EXPECT_EQ(read(fh.fd, c, 3), 3);
  EXPECT_EQ(fcntl(fh.fd, F_GETFL) & O_NONBLOCK, 0);
  qv_hal_fs_handle__close(&fh);
  EXPECT_EQ(fh.fd, -1);

  // A directory, named with a trailing "/" as listings ask for it.
  qv_hal_fs_handle__init(&fh);
  ASSERT_TRUE(qv_hal_fs_handle__open_at(&dir_, &fh, "d/", true));
  EXPECT_EQ(fh.fd, -1);
  ASSERT_GE(fh.dir.descriptor, 0);
  ASSERT_NE(fh.dir.path, nullptr);
  EXPECT_STREQ(fh.dir.path, "d/");
  EXPECT_EQ(fh.dir.path_len, 2u);
  qv_hal_dir_entry_t e;
  ASSERT_TRUE(qv_hal_fs_handle__next_at(&fh.dir, &e));
  EXPECT_STREQ(e.name, "e");
  qv_hal_fs_handle__close(&fh);

  // The directory itself, and a directory without its name kept.
  qv_hal_fs_handle__init(&fh);
  ASSERT_TRUE(qv_hal_fs_handle__open_at(&dir_, &fh, ".", false));
  EXPECT_GE(fh.dir.descriptor, 0);
  EXPECT_EQ(fh.dir.path, nullptr);
  qv_hal_fs_handle__close(&fh);

  // A FIFO is neither: refused at once rather than blocking.
  qv_hal_fs_handle__init(&fh);
  EXPECT_FALSE(qv_hal_fs_handle__open_at(&dir_, &fh, "fifo", true));
  EXPECT_FALSE(qv_hal_fs_handle__open_at(&dir_, &fh, "missing", true));
  EXPECT_EQ(fh.fd, -1);
  EXPECT_EQ(fh.dir.descriptor, -1);

  qv_hal_dir_t closed;
  qv_hal_dir__init(&closed);
  EXPECT_FALSE(qv_hal_fs_handle__open_at(&closed, &fh, "f.txt", false));
}

TEST_F(DirHandles, OpenDirAtKeepsTheName) {
  fs::create_directories(root_ + "/x/y");
  qv_hal_dir_t sub;
  qv_hal_dir__init(&sub);
  EXPECT_EQ(qv_hal_dir__open_dir_at(&dir_, &sub, "x/y"), 3);
  EXPECT_FALSE(qv_hal_dir__is_empty(&sub));
  EXPECT_STREQ(sub.path, "x/y");
  qv_hal_dir__close(&sub);
  EXPECT_EQ(sub.path, nullptr);

  qv_hal_dir_t closed, untouched;
  qv_hal_dir__init(&closed);
  qv_hal_dir__init(&untouched);
  // A made-up value that shows the target is not written when the parent is closed. It is no real
  // descriptor, so untouched is not closed afterwards.
  untouched.descriptor = -7;  // left as it is
  EXPECT_EQ(qv_hal_dir__open_dir_at(&closed, &untouched, "x"), -1);
  EXPECT_EQ(untouched.descriptor, -7);
}

TEST(DirHandle, InstallDirectoryText) {
  // The last part is dropped, then a final part that is exactly "bin": "/opt/app/bin/prog" becomes
  // "/opt/app/bin" and then "/opt/app", while "sbin" stays. An empty result becomes "/".
  struct {
    const char *exe, *dir;
  } cases[] = {
      {"/opt/app/bin/prog", "/opt/app"}, {"/usr/local/lib/prog", "/usr/local/lib"}, {"/bin/prog", "/"},
      {"/prog", "/"},  {"prog", "/"},  {"/opt/sbin/prog", "/opt/sbin"}, {"rel/bin/prog", "rel"},
  };
  for (const auto &c : cases) {
    char text[64] = {};
    strcpy(text, c.exe);
    uint32_t len = qv_hal_dir__install_dir(text, (uint32_t)strlen(text));
    EXPECT_EQ(std::string(text, len), c.dir) << c.exe;
  }
}

TEST(DirHandle, OpenSelf) {
  qv_hal_dir_t h;
  qv_hal_dir__init(&h);
  buffer_guard_t b;
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string want = fs::path(exe).parent_path().string();
  if (want.size() >= 4 && want.compare(want.size() - 4, 4, "/bin") == 0) want.resize(want.size() - 4);
  if (want.empty()) want = "/";
  // The path passed in does not exist, so the expected result can only come from the running
  // program's own link.
  ASSERT_EQ(qv_hal_dir__open_self(&h, &b.buf, "/nonexistent/prog"), (int32_t)want.size());
  EXPECT_STREQ(h.path, want.c_str());
  EXPECT_FALSE(qv_hal_dir__is_empty(&h));
  qv_hal_dir__close(&h);
}

TEST(DirHandle, SocketNonBlocking) {
  int p[2];
  // A pipe end will do, since O_NONBLOCK is a status flag that pipes have as well as sockets.
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(qv_hal_sock_set_nio(p[0]));
  EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
  close(p[0]);
  close(p[1]);
  // The descriptor is closed by now, so the flag cannot be set.
  EXPECT_FALSE(qv_hal_sock_set_nio(p[0]));
}

}  // namespace
