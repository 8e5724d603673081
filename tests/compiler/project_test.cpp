// Project builds: the project file, included directories, declared
// libraries under the library root (with the debug-target fallback),
// built-in libraries through the compile hook, shared objects, the file
// and path errors, and reproducible module order.
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qv/memory.h"
#include "tests/compiler/build_fixture.h"

namespace {

using build_test::Program;

// Removes entry `name` of directory `at` with everything below it, through
// descriptors, so that trees deeper than a path can name go too.
void remove_tree(int at, const char *name) {
  // This settles files and symbolic links. For a directory the call fails without AT_REMOVEDIR,
  // and the code goes on to empty it.
  if (unlinkat(at, name, 0) == 0) return;
  // O_NOFOLLOW keeps the removal inside the tree: a symbolic link is not opened as the directory
  // it points to.
  const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds, and closedir then closes it. On
    // failure it has to be closed here.
    close(fd);
    return;
  }
  while (const dirent *e = readdir(d)) {
    // Without skipping these two names the recursion would enter the same directory again or climb
    // out of the tree. The descriptor of the open directory serves as the base, so no full path is
    // ever built.
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) remove_tree(dirfd(d), e->d_name);
  }
  closedir(d);
  // A directory can be removed only when it is empty, so this comes after the loop.
  unlinkat(at, name, AT_REMOVEDIR);
}

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place. If it fails, path_
    // stays empty and the destructor removes nothing.
    char tmpl[] = "/tmp/qv_project_XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) remove_tree(AT_FDCWD, path_.c_str());
  }
  // A copy would share the path, and the first of the two destroyed would delete the directory
  // under the other.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string at(const std::string &rel) const { return path_ + "/" + rel; }
  // Writes a file, creating its directories.
  void write(const std::string &rel, const std::string &content) const {
    // `src/model/user.qvl` gives the directory `src/model`. A name without a slash gives the empty
    // string, for which mkdirs does nothing.
    mkdirs(rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/')));
    std::ofstream out(at(rel), std::ios::binary);
    out << content;
  }
  void mkdirs(const std::string &rel) const {
    std::string p = path_;
    size_t start = 0;
    while (start < rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      p += '/';
      p.append(rel, start, slash - start);
      // The path is built up part by part, since mkdir creates one level at a time: `src/sub`
      // makes `src` first and then `src/sub`. The result is ignored because a level often exists
      // already.
      mkdir(p.c_str(), 0777);
      start = slash + 1;
    }
  }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty string, so compare with expected content that is not
// empty.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char kTarget[] = "x86_64-test-linux";
// The release target with `-debug` appended; the library tests rely on this pair for the fallback
// from one to the other.
const char kDebugTarget[] = "x86_64-test-linux-debug";

// The options hold bare pointers, so the strings passed in must outlive the build. One standard
// source is set, which is why the module lists below begin with `core(std)`. A null home leaves
// the library root to the QUIVANE_HOME variable.
qv_project_options_t options(const char *home, const char *target = kTarget, const char *version = "0.9.0") {
  qv_project_options_t o = {};
  o.std_sources = build_test::kCoreSources;
  o.std_count = 1;
  o.home = home;
  o.target = target;
  o.version = version;
  return o;
}

// A build of `project_path` into a fresh program.
class Build : public Program {
 public:
  explicit Build(const std::string &project_path, const qv_project_options_t &opts, const char *lib_out = nullptr,
                 bool skip_tests = false, qv_compiler_compile_hook hook = nullptr) {
    // The settings have to be in the context before the compile call, which runs right here in the
    // constructor. A failed build does not throw; tests read it from ok() and error().
    ctx()->lib_output_dir = lib_out;
    ctx()->skip_tests = skip_tests ? 1 : 0;
    ctx()->compile_hook = hook;
    // An empty path becomes a null pointer, which stands for a build without a project file.
    qv_program__compile_project_with(ctx(), project_path.empty() ? nullptr : project_path.c_str(), &opts);
  }
  // Module names in index order, with the library of each: "core(std) a b(mylib)".
  std::string modules() const {
    std::string out;
    const auto &table = program()->modules.table;
    // Index 0 is reserved and names no module.
    for (uint32_t m = 1; m < table.size; m++) {
      if (!out.empty()) out += " ";
      out += name(table.data[m].name);
      if (table.data[m].lib != 0) {
        out += '(';
        out += name(table.data[m].lib);
        out += ')';
      }
    }
    return out;
  }
  std::string path_of(const std::string &module_name) const {
    const qv_program_module_t &m = program()->modules.table.data[module(module_name)];
    // A module keeps its path as offset and length into the shared fragments buffer, so the text
    // is cut out by length rather than read up to a NUL.
    return std::string(reinterpret_cast<const char *>(program()->fragments.data) + m.path_off, m.path_len);
  }
};

TEST(ProjectBuild, ProjectFileAndIncludedDirectories) {
  TempDir d;
  d.write("project.qvl", "@include(\"src\");\n@include(\"more\");\nuse user;\nuse helpers;\nfn main() { hello(); helper(); }\n");
  d.write("src/model/user.qvl", "fn hello() { }\n");
  d.write("src/helpers.qvl", "fn helper() { }\n");
  d.write("src/readme.txt", "not a source");
  d.write("more/notes.qvlx", "fn notes() { }\n");
  d.write("more/x.v2/plain", "not a source either");
  const qv_project_options_t o = options(nullptr);
  Build b(d.at("project.qvl"), o);
  ASSERT_TRUE(b.ok()) << b.error();
  // The project file comes first after the standard library, then the includes in the order they
  // are written. Within src, `helpers.qvl` sorts before `model/user.qvl`. The .qvlx file is
  // compiled as well, while `readme.txt` and `plain` are passed over.
  EXPECT_EQ(b.modules(), "core(std) project helpers user notes");
  EXPECT_EQ(b.program()->project_module, b.module("project"));
  EXPECT_EQ(b.path_of("project"), d.at("project.qvl"));
  EXPECT_EQ(b.path_of("user"), d.at("src/model/user.qvl"));
  EXPECT_EQ(b.path_of("core"), "core.qvl");
  EXPECT_NE(b.function("project::main"), 0u);
  // An include is done once its directory is compiled.
  ASSERT_EQ(b.ctx()->libraries.count, 2u);
  EXPECT_EQ(b.ctx()->libraries.data[0].version, 0u);
  // The log levels are looked up after the standard library.
  EXPECT_EQ(b.ctx()->log_symbols[0], b.symbol("error"));
}

TEST(ProjectBuild, PermissionsAreRegisteredFirstAndOnce) {
  const qv_project_options_t o = options(nullptr);
  Build b("", o);
  ASSERT_TRUE(b.ok()) << b.error();
  const char *const names[] = {"public", "abi", "read", "write", "web", "task.all.read", "task.all.cancel",
                               "policy.write", "policy.all.read", "policy.all.write", "files.read", "files.write",
                               "files.all.read", "files.all.write", "sys.exe", "sys.snapshot"};
  for (uint32_t i = 0; i < 16; i++) {
    // Starts outside the expected range, so a lookup that reports success without writing the id
    // would be noticed.
    uint32_t id = 99;
    ASSERT_TRUE(qv_program__resolve_permission(b.program(), b.symbol(names[i]), &id)) << names[i];
    EXPECT_EQ(id, i) << names[i];
  }
  // Without a project file only the standard library compiles, and it is
  // resolved: the root type exists.
  EXPECT_EQ(b.modules(), "core(std)");
  EXPECT_EQ(b.program()->project_module, 0u);
  EXPECT_NE(b.root(), nullptr);
}

TEST(ProjectBuild, ProgramWithPermissionsKeepsItsIds) {
  Program p;
  // The program has a permission before the build starts. The build must then leave out its
  // default ones, since a mask that already uses bit 0 for `x` would otherwise change its meaning.
  const uint32_t custom = qv_program__create_permission(p.program(), qv_program__encode_symbol(p.program(), "x", 1));
  const qv_project_options_t o = options(nullptr);
  qv_program__compile_project_with(p.ctx(), nullptr, &o);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(custom, 0u);
  uint32_t id = 0;
  EXPECT_FALSE(qv_program__resolve_permission(p.program(), p.symbol("public"), &id));
}

TEST(ProjectBuild, SkipTests) {
  TempDir d;
  d.write("project.qvl", "@include(\"src\");\n");
  d.write("src/user_test.qvl", "fn a() { }");
  d.write("src/test.qvl", "fn b() { }");
  d.write("src/tests.qvl", "fn c() { }");
  // Names that only end in the letters of "test" are no test files.
  d.write("src/latest.qvl", "fn e() { }");
  d.write("src/contest.qvl", "fn f() { }");
  const qv_project_options_t o = options(nullptr);
  // A file counts as a test when its module name is `test` or ends in `_test`. The same directory
  // is built once with and once without the setting, and only those two files make the difference.
  Build skipping(d.at("project.qvl"), o, nullptr, true);
  ASSERT_TRUE(skipping.ok()) << skipping.error();
  EXPECT_EQ(skipping.modules(), "core(std) project contest latest tests");
  Build all(d.at("project.qvl"), o);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all.modules(), "core(std) project contest latest test tests user_test");
}

// One broken project: the files to write, as pairs of path and content, and the full error text
// that the build must give.
struct FileErrorCase {
  const char *what;
  std::vector<std::pair<std::string, std::string>> files;
  const char *error;  // with "$" for the temporary directory
};

// With the directory `/tmp/d`, `$/project.qvl` becomes `/tmp/d/project.qvl`. Each '$' is replaced,
// so an expected text cannot contain one of its own.
std::string expand(const std::string &text, const std::string &dir) {
  std::string out;
  for (char c : text) out += c == '$' ? dir : std::string(1, c);
  return out;
}

TEST(ProjectBuild, FileAndPathErrors) {
  // Errors about a whole file stand at 0:0. A wrong include is reported at the closing
  // parenthesis: in `@include("nope");` the quoted name takes columns 10 to 15, which gives 1:16.
  // The source with the NUL byte is built with its length of 19, as the string would otherwise end
  // at the NUL.
  const std::vector<FileErrorCase> cases = {
      {"no project file", {{"other.qvl", ""}}, "file not found\n at $/project.qvl:0:0"},
      {"included project file", {{"project.qvl", "@include(\"src\");"}, {"src/project.qvl", ""}},
       "already declared module\n at $/src/project.qvl:0:0 ($/src/project.qvl has the name of $/project.qvl)"},
      {"source named like a standard module", {{"project.qvl", "@include(\"src\");"}, {"src/core.qvl", ""}},
       "already declared module\n at $/src/core.qvl:0:0 ($/src/core.qvl is named like a module of the standard "
       "library)"},
      {"missing include", {{"project.qvl", "@include(\"nope\");"}},
       "wrong path\n at $/project.qvl:1:16 (path: $/nope, error: No such file or directory)"},
      {"include of a file", {{"project.qvl", "@include(\"f.qvl\");"}, {"f.qvl", ""}},
       "wrong path\n at $/project.qvl:1:17 (path: $/f.qvl, error: Not a directory)"},
      {"syntax error in an included file", {{"project.qvl", "@include(\"src\");"}, {"src/bad.qvl", "\nfn ("}},
       "syntax error\n at $/src/bad.qvl:2:4 (expected the name of the function after 'fn', found '(')"},
      {"syntax error in a .qvlx file", {{"project.qvl", "@include(\"src\");"}, {"src/notes.qvlx", "fn ("}},
       "syntax error\n at $/src/notes.qvlx:1:4 (expected the name of the function after 'fn', found '(')"},
      {"NUL byte in a source", {{"project.qvl", std::string("fn f() { }\0 garbage", 19)}},
       "file read error\n at $/project.qvl:0:0 (NUL byte in source text)"},
      // a byte order mark in front of a text is skipped; positions count from after it
      {"byte order mark in front of an included file",
       {{"project.qvl", "\xEF\xBB\xBF@include(\"src\");"}, {"src/bad.qvl", "\xEF\xBB\xBF)"}},
       "syntax error\n at $/src/bad.qvl:1:1 (expected a declaration (fn, type, enum, var or use), found ')')"},
      {"byte order mark in front of a later line", {{"project.qvl", "fn f() { }\n\xEF\xBB\xBF"}},
       "syntax error\n at $/project.qvl:2:1 (expected a declaration (fn, type, enum, var or use), found "
       "'U+FEFF' (an invisible character))"},
      {"library outside the header", {{"project.qvl", "fn f() { }\n@library(\"x\");"}},
       "syntax error\n at $/project.qvl:2:1 (@library and @include belong in the header of project.qvl, before every "
       "declaration)"},
      {"include without its ';'", {{"project.qvl", "@include(\"src\")\nfn main() { }"}, {"src/m.qvl", ""}},
       "syntax error\n at $/project.qvl:2:1 (expected ';' after @include(...), found 'fn')"},
      {"library without its ';'", {{"project.qvl", "@include(\"src\");\n@library(\"x\")\nuse m;"}, {"src/m.qvl", ""}},
       "syntax error\n at $/project.qvl:3:1 (expected ';' after @library(...), found 'use')"},
  };
  for (const FileErrorCase &c : cases) {
    // A directory of its own for each case, so that files of an earlier case cannot be picked up.
    TempDir d;
    for (const auto &f : c.files) d.write(f.first, f.second);
    const qv_project_options_t o = options(nullptr);
    Build b(d.at("project.qvl"), o);
    EXPECT_EQ(b.error(), expand(c.error, d.path())) << c.what;
  }
}

// Which of two files of one name comes second follows the directory
// listing; the error names both either way.
TEST(ProjectBuild, TwoFilesOfOneNameAreBothNamed) {
  TempDir d;
  d.write("project.qvl", "@include(\"src\");");
  d.write("src/a/m.qvl", "");
  d.write("src/b/m.qvl", "");
  const qv_project_options_t o = options(nullptr);
  Build b(d.at("project.qvl"), o);
  const std::string a = d.at("src/a/m.qvl"), other = d.at("src/b/m.qvl");
  const std::string head = "already declared module\n at ";
  EXPECT_TRUE(b.error() == head + a + ":0:0 (" + a + " has the name of " + other + ")" ||
              b.error() == head + other + ":0:0 (" + other + " has the name of " + a + ")")
      << b.error();
}

// A project file that is there but cannot be read or opened says why.
TEST(ProjectBuild, ProjectFileThatCannotBeReadSaysWhy) {
  {
    TempDir d;
    // A directory by the name of the project file can be opened but not read as a file, which
    // leads to a read error instead of "file not found".
    d.mkdirs("project.qvl");
    const qv_project_options_t o = options(nullptr);
    Build b(d.at("project.qvl"), o);
    EXPECT_EQ(b.error(), "file read error\n at " + d.at("project.qvl") + ":0:0 (Is a directory)");
  }
  {
    TempDir d;
    // A link that points to itself exists but can never be opened. The error keeps the usual "file
    // not found" and adds the system's reason.
    ASSERT_EQ(0, symlink("project.qvl", d.at("project.qvl").c_str()));
    const qv_project_options_t o = options(nullptr);
    Build b(d.at("project.qvl"), o);
    EXPECT_EQ(b.error(), "file not found\n at " + d.at("project.qvl") + ":0:0 (Too many levels of symbolic links)");
  }
}

TEST(ProjectBuild, CompileDirOfMissingDirectory) {
  Program p;
  // The directory is compiled directly with a hand-made include record, without a project file.
  // There is no module to report a position in, so the error names `<unknown>.qvl` at 0:0.
  qv_program_library_t include = {0, QV_LIBRARY_INCLUDE, 0, 0, 0};
  bool natives = false;
  qv_compiler__compile_dir(p.ctx(), "/nonexistent/qv_dir", &include, &natives);
  EXPECT_EQ(p.error(), "wrong path at <unknown>.qvl:0:0 (path: /nonexistent/qv_dir, error: No such file or directory)");
  EXPECT_FALSE(natives);
}

TEST(ProjectBuild, ModuleNames) {
  // The name is what follows the last slash, less the source suffix. Dots in a directory do not
  // matter, and an inner dot stays: `a/b.c.qvl` gives `b.c`. A path that ends in a slash gives an
  // empty name.
  struct Case {
    const char *path;
    const char *name;
  } cases[] = {
      {"src/model/user.qvl", "user"}, {"user.qvl", "user"},       {"a.b/c", "c"},     {"a/b.c.qvl", "b.c"},
      {"noext", "noext"},             {"dir.v2/file.qvl", "file"}, {".qvl", ""},       {"x/", ""},
  };
  for (const Case &c : cases) {
    const char *name = nullptr;
    uint32_t length = 0;
    // The result is a start and a length, so the text need not end with a NUL after the name.
    qv_program__module_name(c.path, &name, &length);
    EXPECT_EQ(std::string(name, length), c.name) << c.path;
  }
}

// ---- declared libraries ----

class Libraries : public ::testing::Test {
 protected:
  // A library's directory under the root for a target.
  void library(const std::string &target, const std::string &name, const std::string &version,
               const std::string &file, const std::string &text) {
    // For example `targets/x86_64-test-linux/libs/mylib/1.2/lib_a.qvl` below the temporary root.
    // The lookup has to build the same path from target, name and version.
    home.write("targets/" + target + "/libs/" + name + "/" + version + "/" + file, text);
  }
  TempDir home;
  TempDir project;
};

TEST_F(Libraries, FoundUnderTheRootWithItsVersion) {
  library(kTarget, "mylib", "1.2", "lib_a.qvl", "fn fromLib() { }");
  // A second version beside the wanted one: if the version were ignored, lib_b would turn up in
  // the module list.
  library(kTarget, "mylib", "1.3", "lib_b.qvl", "fn other() { }");
  project.write("project.qvl", "@library(\"mylib\", \"1.2\");\nuse lib_a;\nfn f() { fromLib(); }");
  const qv_project_options_t o = options(home.path().c_str());
  Build b(project.at("project.qvl"), o);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.modules(), "core(std) project lib_a(mylib)");
  EXPECT_EQ(b.path_of("lib_a"), home.at(std::string("targets/") + kTarget + "/libs/mylib/1.2/lib_a.qvl"));
}

TEST_F(Libraries, DebugTargetFallsBackOnTheReleaseTarget) {
  library(kTarget, "mylib", "1.2", "release_a.qvl", "");
  project.write("project.qvl", "@library(\"mylib\", \"1.2\");");
  // The library exists only for the release target at first, while the build asks for the debug
  // one.
  const qv_project_options_t debug = options(home.path().c_str(), kDebugTarget);
  {
    Build b(project.at("project.qvl"), debug);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b.modules(), "core(std) project release_a(mylib)");
  }
  // The debug target's own library comes first.
  library(kDebugTarget, "mylib", "1.2", "debug_a.qvl", "");
  {
    Build b(project.at("project.qvl"), debug);
    ASSERT_TRUE(b.ok()) << b.error();
    // Only debug_a is compiled now. The fallback replaces an absent directory and does not add to
    // one that was found.
    EXPECT_EQ(b.modules(), "core(std) project debug_a(mylib)");
  }
}

TEST_F(Libraries, WithoutVersionTheRuntimeVersionIsUsed) {
  // Stored under the version that options() passes as the runtime's own, because the declaration
  // names none.
  library(kTarget, "mylib", "0.9.0", "lib_a.qvl", "");
  project.write("project.qvl", "@library(\"mylib\");");
  const qv_project_options_t o = options(home.path().c_str());
  Build b(project.at("project.qvl"), o);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.modules(), "core(std) project lib_a(mylib)");
}

// The hook is a plain function without a data argument of the test's own, so it records its calls
// in a global. A test that uses it has to clear the list first.
std::vector<std::string> g_hook_calls;

bool builtin_hook(qv_program_compiler_context_t *ctx, const uint8_t *name, uint32_t length, uint32_t version) {
  const std::string n(reinterpret_cast<const char *>(name), length);
  g_hook_calls.push_back(n + "/" + std::to_string(version));
  // Returning false tells the build that the library is not built in, and it goes on to search the
  // library root, as `mylib` shows.
  if (n != "builtin") return false;
  const uint32_t lib = qv_program__encode_symbol(ctx->program, "builtin", 7);
  // The hook compiles the module itself and passes the library's symbol along, which is why the
  // module list shows `builtin_mod(builtin)`. The numbers 7 and 11 are the lengths of the names in
  // front of them.
  qv_program__compile(ctx, "fn fromBuiltin() { }", "builtin_mod.qvl", "builtin_mod", 11, false, lib);
  return true;
}

TEST_F(Libraries, BuiltInLibrariesComeFromTheHook) {
  library(kTarget, "mylib", "0.9.0", "lib_a.qvl", "");
  // A library on disk with the same name as the built-in one. The declaration with version 2.0
  // must find this one, although the hook knows the name.
  library(kTarget, "builtin", "2.0", "disk.qvl", "");
  project.write("project.qvl",
                "@library(\"builtin\");\n@library(\"mylib\");\n@library(\"builtin\", \"2.0\");\n@library(\"std\");\n");
  const qv_project_options_t o = options(home.path().c_str());
  g_hook_calls.clear();
  Build b(project.at("project.qvl"), o, nullptr, false, builtin_hook);
  ASSERT_TRUE(b.ok()) << b.error();
  // A versioned library is never offered to the hook; "std" is skipped.
  EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"builtin/0", "mylib/0"}));
  EXPECT_EQ(b.modules(), "core(std) project builtin_mod(builtin) lib_a(mylib) disk(builtin)");
}

TEST_F(Libraries, Errors) {
  // The error stands on the declaration that asks for the library.
  project.write("project.qvl", "// libraries\n@library(\"mylib\", \"1.2\");");
  {
    const qv_project_options_t o = options(home.path().c_str(), kDebugTarget);
    Build b(project.at("project.qvl"), o);
    // Neither target has the library. The message names the target that was asked for, not the one
    // tried as a fallback.
    EXPECT_EQ(b.error(),
              "wrong path\n at " + project.at("project.qvl") +
                  ":2:24 (unresolved library mylib with version 1.2 using target " + kDebugTarget + ")");
  }
  {
    const char *saved = getenv("QUIVANE_HOME");
    // The value is copied before the variable is removed, because the pointer from getenv need not
    // stay valid after that.
    const std::string keep = saved == nullptr ? "" : saved;
    unsetenv("QUIVANE_HOME");
    const qv_project_options_t o = options(nullptr);
    Build b(project.at("project.qvl"), o);
    EXPECT_EQ(b.error(), "wrong path\n at " + project.at("project.qvl") +
                             ":2:24 (unresolved library mylib with version 1.2: QUIVANE_HOME is not set)");
    if (saved != nullptr) setenv("QUIVANE_HOME", keep.c_str(), 1);
  }
}

TEST_F(Libraries, RootComesFromTheEnvironment) {
  // With a null target in the options the build uses qv_target, so the library has to be stored
  // under that name instead of the fixed test target.
  library(qv_target, "mylib", "1.2", "lib_a.qvl", "");
  project.write("project.qvl", "@library(\"mylib\", \"1.2\");");
  const char *saved = getenv("QUIVANE_HOME");
  const std::string keep = saved == nullptr ? "" : saved;
  setenv("QUIVANE_HOME", home.path().c_str(), 1);
  qv_project_options_t o = options(nullptr, nullptr, nullptr);
  Build b(project.at("project.qvl"), o);
  // The environment is put back before the first ASSERT. A failed one leaves the test at once and
  // would hand the changed variable to later tests.
  if (saved != nullptr)
    setenv("QUIVANE_HOME", keep.c_str(), 1);
  else
    unsetenv("QUIVANE_HOME");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.modules(), "core(std) project lib_a(mylib)");
}

TEST_F(Libraries, SharedObjectOfANativeLibraryIsCopied) {
  library(kTarget, "nat", "1.0", "nat_a.qvl", "native fn f();");
  // The literal is split after `\x7f` because 'E' is a hexadecimal digit and would be read as part
  // of the escape. The content is 70007 bytes long and ends in its own mark, so a copy that stops
  // after a first 64 KiB would differ.
  const std::string so = std::string("\x7f" "ELF") + std::string(70000, 'x') + "end";
  home.write(std::string("targets/") + kTarget + "/libs/nat/1.0/nat.so", so);
  library(kTarget, "plain", "1.0", "plain_a.qvl", "fn g() { }");
  home.write(std::string("targets/") + kTarget + "/libs/plain/1.0/plain.so", "unused");
  library(kTarget, "noso", "1.0", "noso_a.qvl", "native fn h();");
  // Three cases in one build: a library with a native function and a shared object, one with a
  // shared object but no natives, and one with a native function but no shared object.
  project.write("project.qvl", "@library(\"nat\", \"1.0\");\n@library(\"plain\", \"1.0\");\n@library(\"noso\", \"1.0\");");
  TempDir out;
  const qv_project_options_t o = options(home.path().c_str());
  Build b(project.at("project.qvl"), o, out.path().c_str());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(read_file(out.at("nat.so")), so);
  // Modules without natives copy nothing; a missing shared object is fine.
  EXPECT_NE(access(out.at("plain.so").c_str(), F_OK), 0);
  EXPECT_NE(access(out.at("noso.so").c_str(), F_OK), 0);
}

TEST_F(Libraries, SharedObjectThatCannotBeWritten) {
  library(kTarget, "nat", "1.0", "nat_a.qvl", "native fn f();");
  home.write(std::string("targets/") + kTarget + "/libs/nat/1.0/nat.so", "so");
  project.write("project.qvl", "@library(\"nat\", \"1.0\");");
  // The output directory does not exist and is not created by the build, so the copy fails on
  // opening its target.
  const std::string missing = project.at("no/such/dir");
  const qv_project_options_t o = options(home.path().c_str());
  Build b(project.at("project.qvl"), o, missing.c_str());
  EXPECT_EQ(b.error(),
            "file read error at <unknown>.qvl:0:0 (path: " + missing + "/nat.so, error: No such file or directory)");
}

// A directory of `length` characters below `base`, made of short parts.
std::string long_directory(const std::string &base, size_t length) {
  std::string path = base;
  // Adds parts of 201 characters, slash included, while the result stays below the wanted length;
  // the last part fills up the rest exactly. From a base of 22 characters to 4000, 19 rounds reach
  // 3841 and the last name gets 158 characters. Splitting is needed because a single file name is
  // limited to 255 bytes on common Linux file systems.
  while (path.size() + 201 < length) {
    path += "/" + std::string(200, 'd');
    mkdir(path.c_str(), 0777);
  }
  path += "/" + std::string(length - path.size() - 1, 'e');
  mkdir(path.c_str(), 0777);
  return path;
}

TEST_F(Libraries, SharedObjectPathTooLongIsAnError) {
  // The library's sources fit the path limit, its shared object does not.
  const std::string lib = std::string(60, 'n');
  const std::string tail = std::string("/targets/") + kTarget + "/libs/" + lib + "/1.0";
  // Chosen so that root and tail together make 4076 characters. `/a.qvl` brings that to 4082,
  // which still fits below 4096, but the slash, the 60-letter name and `.so` add 64 and make 4140.
  const std::string root = long_directory(home.path(), 4096 - 20 - tail.size());
  TempDir scratch;
  const std::string dir = root + tail;
  std::string p = root;
  // mkdir does not create parents, so the levels are made one after the other. Only the last
  // result is checked, as it fails when one of the earlier levels is absent.
  for (const char *part : {"/targets", "/x86_64-test-linux", "/libs"}) {
    p += part;
    mkdir(p.c_str(), 0777);
  }
  p += "/" + lib;
  mkdir(p.c_str(), 0777);
  p += "/1.0";
  ASSERT_EQ(mkdir(p.c_str(), 0777), 0) << strerror(errno);
  ASSERT_EQ(p, dir);
  {
    std::ofstream src(dir + "/a.qvl");
    src << "native fn f();";
  }
  project.write("project.qvl", "@library(\"" + lib + "\", \"1.0\");");
  const qv_project_options_t o = options(root.c_str());
  Build b(project.at("project.qvl"), o, scratch.path().c_str());
  EXPECT_EQ(b.code(), 1012u) << b.error();
  EXPECT_NE(b.error().find("(path: " + dir + "/" + lib + ".so, error: File name too long)"), std::string::npos)
      << b.error();
}

TEST(ProjectBuild, SourcePathTooLongIsAnError) {
  TempDir d;
  const std::string dir = long_directory(d.path(), 4000);
  const std::string name = std::string(150, 'f') + ".qvl";
  // The directory of 4000 characters and the file name of 154 make a path beyond 4096, which open
  // would refuse. The file is therefore created relative to a descriptor of its directory.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0) << strerror(errno);
  close(file);
  close(fd);
  Program p;
  qv_program_library_t include = {0, QV_LIBRARY_INCLUDE, 0, 0, 0};
  bool natives = false;
  qv_compiler__compile_dir(p.ctx(), dir.c_str(), &include, &natives);
  EXPECT_EQ(p.code(), 1012u);
  EXPECT_NE(p.error().find("error: File name too long)"), std::string::npos) << p.error();
}

// ---- reproducible builds ----

// Writes the files of one project in the given order.
void write_project(const TempDir &d, const std::vector<std::string> &order) {
  d.write("project.qvl", "@include(\"src\");\nuse a;\nuse b;\nuse c;\nfn main() { a(); b(); c(); }\n");
  d.mkdirs("src/sub");
  // `sub/b` gives the function name `b`. For a name without a slash, rfind returns npos, and
  // adding 1 wraps around to 0, so the whole name is used.
  for (const std::string &f : order) d.write("src/" + f + ".qvl", "fn " + f.substr(f.rfind('/') + 1) + "() { }\n");
}

TEST(ProjectBuild, ModuleOrderDoesNotFollowTheDirectoryListing) {
  TempDir one, two;
  // The same files are written in opposite orders, which may give the two directories different
  // listings. The builds must not show it.
  write_project(one, {"c", "sub/b", "a", "z"});
  write_project(two, {"z", "a", "sub/b", "c"});
  const qv_project_options_t o = options(nullptr);
  Build x(one.at("project.qvl"), o);
  Build y(two.at("project.qvl"), o);
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_TRUE(y.ok()) << y.error();
  // Files are ordered by path and not by module name: `sub/b` comes after `c` and before `z`.
  EXPECT_EQ(x.modules(), "core(std) project a c b z");
  EXPECT_EQ(x.modules(), y.modules());
  // Same symbols in the same order, same ops.
  const qv_program_t *px = x.program();
  const qv_program_t *py = y.program();
  // The sizes are asserted first, so the byte comparison cannot run past the shorter of the two
  // arrays. The temporary paths differ between the projects, which is why symbols and ops are
  // compared and not the source paths.
  ASSERT_EQ(px->symbols.arena.size, py->symbols.arena.size);
  EXPECT_EQ(memcmp(px->symbols.arena.data, py->symbols.arena.data, px->symbols.arena.size), 0);
  ASSERT_EQ(px->ops.count, py->ops.count);
  EXPECT_EQ(memcmp(px->ops.words, py->ops.words, sizeof(qv_program_op_t) * px->ops.count), 0);
  EXPECT_EQ(x.listing(), y.listing());
}

TEST_F(Libraries, EveryBlockIsGivenBack) {
  library(kTarget, "nat", "1.0", "nat_a.qvl", "native fn f();");
  home.write(std::string("targets/") + kTarget + "/libs/nat/1.0/nat.so", "so");
  project.write("project.qvl", "@library(\"nat\", \"1.0\");\n@include(\"src\");\nuse nat_a;\nfn g() { f(); }");
  project.write("src/a.qvl", "fn a() { }");
  TempDir out;
  const qv_project_options_t o = options(home.path().c_str());
  // The first output directory takes the shared object; the second does not exist, so the build
  // stops with an error while copying. Memory has to be given back on both ways out.
  for (const char *lib_out : {out.path().c_str(), "/nonexistent/qv_out"}) {
    // Read anew in each round. The Build lives in a block of its own and is destroyed before the
    // counter is compared.
    const int64_t before = qv_tls_malloc_counter;
    { Build b(project.at("project.qvl"), o, lib_out); }
    EXPECT_EQ(qv_tls_malloc_counter, before) << lib_out;
  }
}

}  // namespace
