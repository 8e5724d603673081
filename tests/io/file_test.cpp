// File natives and FileWalker: results, failures and the confinement of
// paths to the folder they resolve against.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "lib/io/file_ops.h"
#include "lib/io/path.h"
#include "tests/io/io_fixture.h"

namespace io_test {
namespace {

// Values that open returns belong to the test, which drops each File once its fields are read. The
// fixture's code and message describe the latest native call, so they must be checked before
// another call is made.
class FileTest : public IoTest {
 protected:
  // A File value of a path (as File.open gives it), or null.
  Val open(const std::string &path) { return call_static(qv_io_File__open, {S(path)}); }
  // A field of a File as JSON.
  std::string field(Val file, const char *name) {
    // The getter reports the type through tag, and value and tag together form the Val that json
    // prints. Tests therefore compare JSON text: a path of d/ reads as "d/" with its quotes, and a
    // missing size as null.
    qv_type_t tag = 0;
    uint64_t v = qv_object__get(file.obj(), w.symbol(name), &tag, m);
    return json(Val{v, tag});
  }
};

TEST_F(FileTest, OpenGivesDirectoriesTheirSlashAndFilesTheirSize) {
  put("d/f.txt", "0123456789");
  for (const char *p : {"d", "d/"}) {
    Val f = open(p);
    ASSERT_EQ(f.tag, QV_OBJECT) << p;
    EXPECT_EQ(field(f, "path"), "\"d/\"");
    EXPECT_EQ(field(f, "size"), "null");
    EXPECT_NE(field(f, "last_modification"), "null");
    drop(f);
  }
  Val f = open("d/f.txt");
  EXPECT_EQ(field(f, "path"), "\"d/f.txt\"");
  EXPECT_EQ(field(f, "size"), "10");
  // Times count microseconds, with the nanoseconds cut off rather than rounded: 5 s and 1999 ns
  // become 5000001.
  struct stat st;
  ASSERT_EQ(stat("d/f.txt", &st), 0);
  EXPECT_EQ(field(f, "last_modification"),
            json(Val{(uint64_t)(st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000), QV_TIME}));
  drop(f);
  // A FIFO exists but is neither folder nor regular file, so it must give null like a missing
  // path. An ordinary blocking open for reading would wait here for a writer.
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  for (const char *p : {"missing", "", "fifo"}) {
    EXPECT_EQ(open(p).tag, QV_NULL) << p;
    // Finding nothing is an answer, not an error: the result is null and the error code stays 0.
    EXPECT_EQ(code, 0u) << p;
  }
}

TEST_F(FileTest, PathsStayInsideTheirFolder) {
  struct Case {
    std::string path;
    const char *message;
  };
  // A .. component is refused by its spelling alone, even in a/.. which would not leave the
  // folder. The NUL case passes its length of 3, because a string built from the bare literal
  // would end after the a.
  const Case refused[] = {
      {"/etc/passwd", "absolute path refused: /etc/passwd"},
      {"..", "path with a .. component refused: .."},
      {"a/../../b", "path with a .. component refused: a/../../b"},
      {"a/..", "path with a .. component refused: a/.."},
      {std::string("a\0b", 3), "path with a NUL byte refused"},
  };
  for (const Case &c : refused) {
    drop(open(c.path));
    EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN) << c.path;
    EXPECT_EQ(message, c.message);
  }
  // Links that leave the folder are refused, links inside it followed.
  put("in/f", "x");
  ASSERT_EQ(symlink("/etc", "abs"), 0);
  // A link's target resolves from the folder holding the link, so in/up leads back to the test
  // folder itself, whereas in/../.. from the top ends one level above it.
  ASSERT_EQ(symlink("..", "in/up"), 0);
  ASSERT_EQ(symlink("in", "inner"), 0);
  ASSERT_EQ(symlink("in/../..", "parent"), 0);
  // The last path is the indirect one: in/up returns to the test folder, and only the following
  // parent link steps out of it. Checking the first link alone would miss that.
  for (const char *p : {"abs/passwd", "abs", "parent", "in/up/parent/x"}) {
    drop(open(p));
    EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN) << p;
    EXPECT_EQ(message, std::string("path leaves its folder: ") + p);
  }
  // The steps are in/up to the test folder, inner to in, then f, which is the one-byte in/f.
  Val f = open("in/up/inner/f");  // ".." inside a link stays inside the folder
  EXPECT_EQ(code, 0u) << message;
  EXPECT_EQ(field(f, "size"), "1");
  drop(f);
  // Writers, copies and deletions are confined the same way.
  drop(call_static(qv_io_TextWriter__new, {S("abs/x")}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN);
  // The source is a permitted file, so the refusal must come from the destination.
  drop(call_static(qv_io_File__copy, {S("in/f"), S("abs/f")}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN);
  drop(call_static(qv_io_File__delete, {S("abs/passwd")}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN);
  // This path stays inside the folder but names the folder itself, and deleting it would take
  // everything along. The surviving in/f shows that the refusal came before any removal.
  drop(call_static(qv_io_File__delete, {S("./")}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN);
  EXPECT_TRUE(std::filesystem::exists("in/f"));
}

TEST_F(FileTest, TheRuntimesOwnDataIsOutOfReach) {
  put("qvdata/store/data.bin", "store");
  put("qvdata/security/key", "secret");
  put("qvdata/snapshots/1/data.bin", "snap");
  put("qvdata/files/1/mine.txt", "m");
  // Neither read nor written, however the path is spelled.
  for (const char *p : {"qvdata/store/data.bin", "./qvdata//security/key", "qvdata", "qvdata/", "qvdata/abi",
                        "qvdata/filesx/y"}) {
    // The list holds a doubled slash, a leading ./ and the bare folder, and also qvdata/filesx,
    // which begins with the same letters as the permitted qvdata/files. Matching must therefore go
    // by whole components, not by string prefix.
    drop(open(p));
    EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN) << p;
    EXPECT_EQ(message, std::string("path into the runtime's own data refused: ") + p);
    drop(call_static(qv_io_TextWriter__new, {S(p)}));
    EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN) << p;
  }
  // Deleting the parent would remove the protected folders below it, so the parent is refused too.
  drop(call_static(qv_io_File__delete, {S("qvdata")}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN);
  // Each of these two calls has one permitted end and one protected end: first the destination is
  // protected, then the source. Both ends need the check.
  drop(call_static(qv_io_File__copy, {S("qvdata/files/1/mine.txt"), S("qvdata/store/data.bin")}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN);
  drop(call_static(qv_io_File__rename, {S("qvdata/store/data.bin"), S("moved.bin")}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN);
  EXPECT_EQ(get("qvdata/store/data.bin"), "store");
  EXPECT_EQ(get("qvdata/security/key"), "secret");
  // The users' files are there, and snapshots can be read (not written).
  Val f = open("qvdata/files/1/mine.txt");
  EXPECT_EQ(code, 0u) << message;
  EXPECT_EQ(field(f, "size"), "1");
  drop(f);
  f = open("qvdata/snapshots/1/data.bin");
  EXPECT_EQ(code, 0u) << message;
  EXPECT_EQ(field(f, "size"), "4");
  drop(f);
  drop(call_static(qv_io_File__delete, {S("qvdata/snapshots/1")}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN);
}

TEST_F(FileTest, ServerMachinesNeedTheFilesPermissions) {
  put("qvdata/files/3/mine.txt", "m");
  put("qvdata/files/4/theirs.txt", "t");
  put("other.txt", "o");
  // Seen from qvdata/files/3, the target ../4 is the folder of user 4, so peek looks like an own
  // path but leads to another user's file.
  ASSERT_EQ(symlink("../4", "qvdata/files/3/peek"), 0);
  int server = 0;
  m->server = &server;  // any non-null server: only the permissions are read
  // The user id decides which folder counts as the own one, here qvdata/files/3.
  m->user_id = 3;
  struct Case {
    uint64_t permissions;
    const char *path;
    bool allowed;
  };
  const Case cases[] = {
      {QV_IO_PERM_FILES_READ, "qvdata/files/3/mine.txt", true},
      {QV_IO_PERM_FILES_READ, "qvdata/files/4/theirs.txt", false},
      {QV_IO_PERM_FILES_READ, "other.txt", false},
      {QV_IO_PERM_FILES_READ, "qvdata/files/3/peek/theirs.txt", false},  // a link out of the own folder
      {QV_IO_PERM_FILES_WRITE, "qvdata/files/3/mine.txt", false},        // writing is not reading
      {QV_IO_PERM_FILES_ALL_READ, "qvdata/files/4/theirs.txt", true},
      {QV_IO_PERM_FILES_ALL_READ, "other.txt", true},
      {0, "qvdata/files/3/mine.txt", false},
  };
  for (const Case &c : cases) {
    m->permissions = c.permissions;
    Val f = open(c.path);
    // A refusal must be told apart from a missing file: every path in the table exists, so a null
    // without the FORBIDDEN code would also fail the test.
    EXPECT_EQ(f.tag == QV_OBJECT, c.allowed) << c.path << " " << c.permissions;
    EXPECT_EQ(code, c.allowed ? 0u : (uint32_t)QV_ERROR_FORBIDDEN) << c.path << " " << message;
    drop(f);
  }
  // The same mkdir runs under the read and then the write permission, so the permission alone
  // explains the different results. The first attempt must create nothing.
  m->permissions = QV_IO_PERM_FILES_READ;
  EXPECT_EQ(json_of_call(qv_io_File__mkdir, Null(), {S("qvdata/files/3/new")}), "null");
  EXPECT_EQ(message, "no permission to write qvdata/files/3/new");
  m->permissions = QV_IO_PERM_FILES_WRITE;
  EXPECT_EQ(json_of_call(qv_io_File__mkdir, Null(), {S("qvdata/files/3/new")}), "true");
  EXPECT_TRUE(std::filesystem::is_directory("qvdata/files/3/new"));
  // The pointer refers to a local variable of this test, while the machine outlives the test body,
  // so it is cleared before it can dangle.
  m->server = nullptr;
}

TEST_F(FileTest, NameAndExtension) {
  struct Case {
    const char *path, *name, *extension;
  };
  // Some results differ by position: .profile alone has no extension, but a/.profile has
  // "profile". A trailing dot gives an empty extension, not null, and a/ keeps its slash in the
  // name while a/b/ yields b.
  const Case cases[] = {
      {"a/b/c", "\"c\"", "null"},      {"a/b/", "\"b\"", "null"},          {"abc", "\"abc\"", "null"},
      {"/abc", "\"/abc\"", "null"},    {"a/", "\"a/\"", "null"},           {"/", "\"/\"", "null"},
      {"a.tar.gz", "\"a.tar.gz\"", "\"gz\""}, {"dir.d/file", "\"file\"", "null"}, {".profile", "\".profile\"", "null"},
      {"a/.profile", "\".profile\"", "\"profile\""}, {"a.", "\"a.\"", "\"\""},
  };
  for (const Case &c : cases) {
    // The File is built by hand with its path in slot 0, because open would refuse /abc and find
    // nothing for the others.
    qv_object_t *f = object("io.File");
    Str p = S(c.path);
    ASSERT_TRUE(qv_object__set_at(f, 0, (uint64_t)(uintptr_t)p.o, QV_OBJECT, m));
    EXPECT_EQ(json_of_call(qv_io_File__name, Obj(f), {}), c.name) << c.path;
    EXPECT_EQ(json_of_call(qv_io_File__extension, Obj(f), {}), c.extension) << c.path;
    // Nothing from the table was created on disk, so isDir has to answer from the trailing slash
    // of the path.
    EXPECT_EQ(json_of_call(qv_io_File__isDir, Obj(f), {}), c.path[strlen(c.path) - 1] == '/' ? "true" : "false");
    qv_object__un_mark(f, m);
  }
}

TEST_F(FileTest, Sha256OfRegularFilesOnly) {
  put("empty", "");
  put("abc", "abc");
  std::filesystem::create_directory("dir");
  const std::pair<const char *, const char *> cases[] = {
      {"empty", "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\""},
      {"abc", "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\""},
      {"dir/", "null"},
      {"missing", "null"},
  };
  // The expected values are the standard SHA-256 digests of no bytes and of abc. An empty file
  // thus has a digest, while a folder or a missing file gives null.
  for (const auto &c : cases) {
    qv_object_t *f = object("io.File");
    Str p = S(c.first);
    ASSERT_TRUE(qv_object__set_at(f, 0, (uint64_t)(uintptr_t)p.o, QV_OBJECT, m));
    EXPECT_EQ(json_of_call(qv_io_File__sha256, Obj(f), {}), c.second) << c.first;
    qv_object__un_mark(f, m);
  }
}

TEST_F(FileTest, CopyMovesEveryByteAndNeverEatsItsSource) {
  put("ten", "0123456789");
  put("empty", "");
  EXPECT_EQ(json_of_call(qv_io_File__copy, Null(), {S("ten"), S("ten.copy")}), "true");
  EXPECT_EQ(get("ten.copy"), "0123456789");
  struct stat st;
  ASSERT_EQ(stat("ten.copy", &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0660 & ~022 = 0640.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask);
  // Copying an empty file over ten bytes shows that the old content is cut off, not merely
  // overwritten from the start.
  EXPECT_EQ(json_of_call(qv_io_File__copy, Null(), {S("empty"), S("ten.copy")}), "true");
  EXPECT_EQ(get("ten.copy"), "");
  // A copy onto itself would truncate the source first.
  EXPECT_EQ(json_of_call(qv_io_File__copy, Null(), {S("ten"), S("ten")}), "false");
  EXPECT_EQ(get("ten"), "0123456789");
  // A failed copy must not leave an empty destination behind, so the source has to be opened
  // before the target is created.
  EXPECT_EQ(json_of_call(qv_io_File__copy, Null(), {S("missing"), S("x")}), "false");
  EXPECT_FALSE(std::filesystem::exists("x"));

  // Transfers that move less than asked go on until every byte is there.
  std::string big(100000, 'x');
  // The pattern repeats every 26 bytes, which does not divide 4096, so a block lost, repeated or
  // swapped would show in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
  put("big", big);
  int in = ::open("big", O_RDONLY);
  int out = ::open("big.copy", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // At most 4096 bytes per transfer means 24 full ones, or 98304 bytes, and a last one of 1696.
  EXPECT_TRUE(qv_io_file__copy_fd_by(in, out, big.size(), 4096));
  close(out);
  EXPECT_EQ(get("big.copy"), big);
  // A source shorter than announced is a failure, not a short copy.
  out = ::open("big.copy", O_WRONLY | O_TRUNC);
  // The source is not rewound. Read from its start it has 100000 of the 100010 bytes asked for,
  // and from its end none, so the copy must fail either way.
  EXPECT_FALSE(qv_io_file__copy_fd_by(in, out, big.size() + 10, 4096));
  close(out);
  close(in);
}

TEST_F(FileTest, DeleteRemovesTreesWithoutFollowingLinks) {
  put("keep/precious", "p");
  put("t/a/b/c.txt", "c");
  put("t/d.txt", "d");
  // The target resolves from t, so the link reaches keep. Deleting t must remove the link itself
  // and leave keep/precious alone.
  ASSERT_EQ(symlink("../keep", "t/link"), 0);
  EXPECT_EQ(json_of_call(qv_io_File__delete, Null(), {S("t")}), "true");
  EXPECT_FALSE(std::filesystem::exists("t"));
  EXPECT_EQ(get("keep/precious"), "p");
  EXPECT_EQ(json_of_call(qv_io_File__delete, Null(), {S("t")}), "false");
  EXPECT_EQ(json_of_call(qv_io_File__delete, Null(), {S("keep/precious")}), "true");
  EXPECT_EQ(code, 0u);
  // A deep tree goes too, with more levels than descriptors may be open.
  std::string deep = "deep";
  for (int i = 0; i < 300; i++) deep += "/d";
  put(deep + "/leaf", "l");
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit few = before;
  // The tree has 301 nested folders, so a deletion holding one descriptor open per level would run
  // out at 128.
  few.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  // The result is stored and checked only after the limit is restored, so that the checks and
  // later tests do not run under the low limit.
  const std::string removed = json_of_call(qv_io_File__delete, Null(), {S("deep")});
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(removed, "true");
  EXPECT_FALSE(std::filesystem::exists("deep"));
}

TEST_F(FileTest, MkdirRenameAndFolderHelpers) {
  EXPECT_EQ(json_of_call(qv_io_File__mkdir, Null(), {S("a/b/c")}), "true");
  // Repeating the call succeeds, since a folder that already exists is what the caller wanted.
  // Below, a regular file in the middle of the path makes it false.
  EXPECT_EQ(json_of_call(qv_io_File__mkdir, Null(), {S("a/b/c")}), "true");
  EXPECT_TRUE(std::filesystem::is_directory("a/b/c"));
  put("a/file", "f");
  EXPECT_EQ(json_of_call(qv_io_File__mkdir, Null(), {S("a/file/x")}), "false");
  EXPECT_EQ(json_of_call(qv_io_File__rename, Null(), {S("a/file"), S("a/b/moved")}), "true");
  EXPECT_EQ(get("a/b/moved"), "f");
  // The file was moved away by the rename above, so its old name is now a missing source.
  EXPECT_EQ(json_of_call(qv_io_File__rename, Null(), {S("a/file"), S("a/x")}), "false");
  EXPECT_EQ(json_of_call(qv_io_File__baseDir, Null(), {}), "\"qvdata/files/\"");
  m->user_id = 7;
  EXPECT_EQ(json_of_call(qv_io_File__userDir, Null(), {}), "\"qvdata/files/7/\"");
  drop(call_static(qv_io_File__taskDir, {}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(message, "Path::task function can only be called within a Task context");
}

// "f/" and "f/." name a folder, as they do for the kernel: for a regular
// file f they find nothing, make nothing and remove nothing.
TEST_F(FileTest, PathsThatNameAFolderNeverReachAFile) {
  put("f", "data");
  put("d/inside", "i");
  for (const char *p : {"f/", "f/.", "f/./", "d/inside/"}) {
    EXPECT_EQ(open(p).tag, QV_NULL) << p;
    EXPECT_EQ(call_static(qv_io_FileWalker__new, {S(p)}).tag, QV_NULL) << p;
    // Readers and writers report an error where open and the walker give null. The message quotes
    // the path as spelled, followed by the system's reason.
    drop(call_static(qv_io_TextReader__new, {S(p)}));
    EXPECT_EQ(code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << p;
    EXPECT_EQ(message, std::string("can't open ") + p + ": Not a directory");
    drop(call_static(qv_io_TextWriter__new, {S(p)}));
    EXPECT_EQ(code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << p;
    EXPECT_EQ(json_of_call(qv_io_File__copy, Null(), {S(p), S("copy")}), "false") << p;
    EXPECT_EQ(json_of_call(qv_io_File__copy, Null(), {S("d/inside"), S(p)}), "false") << p;
    EXPECT_EQ(json_of_call(qv_io_File__rename, Null(), {S(p), S("moved")}), "false") << p;
    // Here the source is a real file and the target ends as a folder would, for example newf/. The
    // rename must fail rather than drop the slash and create newf.
    EXPECT_EQ(json_of_call(qv_io_File__rename, Null(), {S("f"), S(std::string("new") + p)}), "false") << p;
    EXPECT_EQ(json_of_call(qv_io_File__delete, Null(), {S(p)}), "false") << p;
    EXPECT_EQ(code, 0u) << p;
  }
  // The loop tried to copy, move and delete through each spelling, so unchanged contents show that
  // none of those calls acted on the file.
  EXPECT_EQ(get("f"), "data");
  EXPECT_EQ(get("d/inside"), "i");
  EXPECT_FALSE(std::filesystem::exists("copy"));
  EXPECT_FALSE(std::filesystem::exists("moved"));
  EXPECT_FALSE(std::filesystem::exists("newf"));
  // A folder is reached by every spelling.
  const std::pair<const char *, const char *> folders[] = {{"d", "\"d/\""}, {"d/", "\"d/\""}, {"d/.", "\"d/./\""}};
  // The spelling is kept apart from the added slash: d/. becomes d/./ and is not shortened to d/.
  for (const auto &c : folders) {
    Val f = open(c.first);
    EXPECT_EQ(field(f, "path"), c.second) << c.first;
    drop(f);
  }
  EXPECT_EQ(json_of_call(qv_io_File__rename, Null(), {S("d/"), S("e/")}), "true");
  EXPECT_EQ(get("e/inside"), "i");
  // The kernel's rmdir rejects a path whose last component is a dot, so the native cannot simply
  // pass this spelling on.
  EXPECT_EQ(json_of_call(qv_io_File__delete, Null(), {S("e/.")}), "true");
  EXPECT_FALSE(std::filesystem::exists("e"));
}

TEST_F(FileTest, WalkerListsOneLevelThenEnds) {
  put("w/one", "1");
  put("w/two", "22");
  put("w/sub/deeper", "3");
  Val walker = call_static(qv_io_FileWalker__new, {S("w")});
  ASSERT_EQ(walker.tag, QV_OBJECT) << message;
  EXPECT_EQ(json_of_call(qv_io_FileWalker__isEmpty, walker, {}), "false");
  // Folder entries come in no fixed order, so the results are gathered in a set. Its three members
  // also rule out duplicates and the nested w/sub/deeper.
  std::set<std::string> seen;
  for (int i = 0; i < 3; i++) {
    Val f = call(qv_io_FileWalker__next, walker, {});
    ASSERT_EQ(f.tag, QV_OBJECT);
    seen.insert(field(f, "path") + " " + field(f, "size"));
    drop(f);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"\"w/one\" 1", "\"w/two\" 2", "\"w/sub/\" null"}));
  // The end is lasting: a further call after the first null gives null again instead of restarting
  // or failing.
  EXPECT_EQ(call(qv_io_FileWalker__next, walker, {}).tag, QV_NULL);
  EXPECT_EQ(json_of_call(qv_io_FileWalker__isEmpty, walker, {}), "true");
  EXPECT_EQ(call(qv_io_FileWalker__next, walker, {}).tag, QV_NULL);
  EXPECT_EQ(json(walker), "{\"_type\":\"io.FileWalker\"}");
  drop(walker);
  // A regular file cannot be walked and gives null, just as a missing path does.
  EXPECT_EQ(call_static(qv_io_FileWalker__new, {S("w/one")}).tag, QV_NULL);
  EXPECT_EQ(call_static(qv_io_FileWalker__new, {S("nothing")}).tag, QV_NULL);
}

}  // namespace
}  // namespace io_test
