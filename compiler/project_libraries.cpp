// Directory trees of sources and the libraries a project declares: included
// directories, built-in libraries and libraries installed under the library
// root, whose shared objects are copied for the link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/build_inputs.h"
#include "compiler/project.h"
#include "foundation/crc64.h"
#include "foundation/file_write.h"
#include "qv/memory.h"

namespace {

// Paths of this length or longer cannot be opened.
constexpr uint32_t kPathMax = 4096;

// A text built in a counted buffer, NUL-terminated after every append.
class Path {
 public:
  Path() = default;
  // The destructor frees the buffer, so a copy sharing it would free the same block twice.
  Path(const Path &) = delete;
  Path &operator=(const Path &) = delete;
  ~Path() {
    if (buf_.data != nullptr) qv_free_tls(buf_.data, buf_.capacity);
  }
  Path &add(const void *bytes, uint32_t length) {
    qv_buffer__add_str(&buf_, bytes, length);
    terminate();
    return *this;
  }
  Path &add(const char *text) { return add(text, (uint32_t)strlen(text)); }
  Path &add_symbol(const qv_program_t *program, uint32_t symbol) {
    // The symbol's bytes are copied into this buffer at once, so the path stays valid when later
    // interning moves the symbols.
    const qv_program_symbol_t *s = qv_program__get_symbol(program, symbol);
    return add(s->bytes, s->length);
  }
  // The pointer holds until the next append, which may move the buffer. A path nothing was added
  // to reads as an empty text.
  const char *c_str() const { return buf_.data == nullptr ? "" : reinterpret_cast<const char *>(buf_.data); }
  uint32_t size() const { return buf_.size; }

 private:
  void terminate() {
    // The NUL is written past the counted size, so size() leaves it out and the next append
    // overwrites it. After adding "ab" the size is 2 and byte 2 holds the NUL.
    qv_buffer__prepare(&buf_, 1);
    buf_.data[buf_.size] = 0;
  }
  qv_buffer_t buf_ = {};
};

// The names of one directory's entries, in byte order.
class Listing {
 public:
  Listing() = default;
  Listing(const Listing &) = delete;
  Listing &operator=(const Listing &) = delete;
  ~Listing() {
    if (names_.data != nullptr) qv_free_tls(names_.data, names_.capacity);
    if (offsets_ != nullptr) qv_free_tls(offsets_, sizeof(uint32_t) * capacity_);
  }
  void add(const char *name) {
    if (count_ == capacity_) {
      // The capacity counts offsets, not bytes: 64 at the first name, then 128, 256 and so on. The
      // old block is freed with its old capacity, so capacity_ changes last.
      const uint32_t capacity = capacity_ == 0 ? 64u : capacity_ * 2u;
      auto *p = static_cast<uint32_t *>(qv_malloc_tls(sizeof(uint32_t) * capacity));
      if (p == nullptr) qv_memory__fatal("directory listing", sizeof(uint32_t) * capacity);
      if (count_ != 0) memcpy(p, offsets_, sizeof(uint32_t) * count_);
      if (offsets_ != nullptr) qv_free_tls(offsets_, sizeof(uint32_t) * capacity_);
      offsets_ = p;
      capacity_ = capacity;
    }
    // An offset is kept instead of a pointer because names_ may move as it grows. The NUL is
    // stored with each name, so every offset starts a complete C string: after "a.qvl" at 0 the
    // next name starts at 6.
    offsets_[count_++] = names_.size;
    qv_buffer__add_str(&names_, name, (uint32_t)strlen(name) + 1);
  }
  void sort() {
    const char *base = reinterpret_cast<const char *>(names_.data);
    // Sorting moves the offsets and leaves the name bytes in place, so the base pointer taken
    // above stays valid throughout.
    std::sort(offsets_, offsets_ + count_, [base](uint32_t a, uint32_t b) { return strcmp(base + a, base + b) < 0; });
  }
  uint32_t count() const { return count_; }
  const char *operator[](uint32_t i) const { return reinterpret_cast<const char *>(names_.data) + offsets_[i]; }

 private:
  qv_buffer_t names_ = {};
  uint32_t *offsets_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// "path: <path>, error: <system text of err>". Errors outside any module
// keep the module and position the context holds.
void fail_path(qv_program_compiler_context_t *ctx, uint32_t code, const char *path, int err) {
  // The first error is kept; a later one must not append its text to the detail of the first.
  if (ctx->error_code != 0) return;
  qv_buffer__add_cstr(&ctx->error_detail, "path: ");
  qv_buffer__add_cstr(&ctx->error_detail, path);
  qv_buffer__add_cstr(&ctx->error_detail, ", error: ");
  // The system text is taken from errno, which the appends above may have changed, so the caller's
  // saved value is put back just before it is used.
  errno = err;
  qv_buffer__add_syserr(&ctx->error_detail);
  ctx->error_code = code;
}

// An error about a declared library stands on the pragma that declares it
// (the record holds the position of its closing parenthesis).
void at_declaration(qv_program_compiler_context_t *ctx, const qv_program_library_t &lib) {
  // This overwrites the position without looking at the error code, so it is called only after the
  // caller has set its own error.
  ctx->error_module = lib.pos_module;
  ctx->error_line = lib.pos_line;
  ctx->error_column = lib.column;
}

bool is_directory(const char *path, int *err) {
  struct stat st;
  // stat follows links, so a link to a directory counts as one. The error number is written on
  // failure only.
  if (stat(path, &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *err = ENOTDIR;
    return false;
  }
  return true;
}

bool ends_with(const char *text, size_t length, const char *suffix) {
  const size_t n = strlen(suffix);
  // The length is compared first, since for a text shorter than the suffix the subtraction would
  // point before its start.
  return length >= n && memcmp(text + length - n, suffix, n) == 0;
}

// "<home>/targets/<target>/libs/<name>/<version>".
void library_dir(Path *dir, const char *home, const char *target, uint32_t target_len, const qv_program_t *program,
                 uint32_t name, const Path &version) {
  // The target comes with a length so that a caller can pass just the front part of it, as the
  // fallback for debug targets does.
  dir->add(home).add("/targets/").add(target, target_len).add("/libs/").add_symbol(program, name).add("/");
  dir->add(version.c_str(), version.size());
}

// Copies the library's shared object, when it has one, into the library
// output directory.
void copy_shared_object(qv_program_compiler_context_t *ctx, const char *lib_dir, uint32_t name) {
  const qv_program_t *program = ctx->program;
  Path so;
  so.add(lib_dir).add("/").add_symbol(program, name).add(".so");
  // The size leaves out the NUL, so 4095 bytes is the longest path accepted.
  if (so.size() >= kPathMax) {
    fail_path(ctx, QV_CERR_WRONG_PATH, so.c_str(), ENAMETOOLONG);
    return;
  }
  const int in = open(so.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;  // a library without a shared object
  // Without an output directory there is nothing to copy to; this is no error, but the opened
  // source still has to be closed.
  if (ctx->lib_output_dir == nullptr) {
    close(in);
    return;
  }
  Path target;
  target.add(ctx->lib_output_dir).add("/").add_symbol(program, name).add(".so");
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    close(in);
    fail_path(ctx, QV_CERR_FILE_READ, target.c_str(), err);
    return;
  }
  static constexpr size_t kChunk = 1u << 16;
  auto *chunk = static_cast<char *>(qv_malloc_tls(kChunk));
  if (chunk == nullptr) qv_memory__fatal("shared object copy", kChunk);
  int err = 0;
  uint64_t copied = 0, crc = 0;
  for (;;) {
    const ssize_t n = read(in, chunk, kChunk);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal has delivered no bytes, so it is simply tried again.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (!qv_common__write_all(out, chunk, (size_t)n)) {
      err = errno;
      break;
    }
    // Length and checksum are carried from chunk to chunk, so the digest of the whole object is
    // ready without reading it a second time.
    copied += (uint64_t)n;
    crc = qv_common__crc64(crc, chunk, (uint64_t)n);
  }
  qv_free_tls(chunk, kChunk);
  close(in);
  // Closing can report a write error that was delayed until then. An error from the loop came
  // first and is kept.
  if (close(out) != 0 && err == 0) err = errno;
  // The digest is recorded under the source path, and only after a complete copy; a failed copy
  // leaves no build input behind.
  if (err != 0)
    fail_path(ctx, QV_CERR_FILE_READ, target.c_str(), err);
  else if (ctx->inputs != nullptr)
    qv_build_inputs__add_file_digest(ctx->inputs, so.c_str(), copied, crc);
}

// A file of tests, compiled only for the test command: one named test.qvl
// or whose name ends in _test.qvl (latest.qvl and contest.qvl are none).
bool is_test_file(const char *name) {
  const size_t n = strlen(name);
  return strcmp(name, "test.qvl") == 0 || ends_with(name, n, "_test.qvl");
}

}  // namespace

extern "C" {

// Calls itself for subdirectories with the same library and flag. The flag is only ever raised,
// never cleared, so the caller sets it to false first and finds it true if any module in the tree
// has natives.
void qv_compiler__compile_dir(qv_program_compiler_context_t *ctx, const char *dir,
                              const qv_program_library_t *library, bool *natives) {
  if (ctx->error_code != 0) return;
  DIR *d = opendir(dir);
  if (d == nullptr) {
    fail_path(ctx, QV_CERR_WRONG_PATH, dir, errno);
    return;
  }
  // Entries are compiled in name order, so that a build does not depend on
  // the order in which the file system lists them.
  Listing listing;
  for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    listing.add(e->d_name);
  }
  // The names are all in memory by now, so the directory is closed before compiling and the
  // recursion does not hold one open per level.
  closedir(d);
  listing.sort();
  if (ctx->inputs != nullptr) {
    // These pointers lead into the listing, which gets no more names after the sort. The full
    // listing is recorded, including entries that are skipped below.
    std::vector<const char *> names(listing.count());
    for (uint32_t i = 0; i < listing.count(); i++) names[i] = listing[i];
    qv_build_inputs__add_dir(ctx->inputs, dir, names.data(), listing.count());
  }

  // Modules of an included directory belong to the project itself and get library 0; those of a
  // declared library carry its name symbol.
  const bool include = library == nullptr || library->version == QV_LIBRARY_INCLUDE;
  const uint32_t lib = include ? 0 : library->name;
  for (uint32_t i = 0; i < listing.count() && ctx->error_code == 0; i++) {
    Path path;
    path.add(dir).add("/").add(listing[i]);
    if (path.size() >= kPathMax) {
      fail_path(ctx, QV_CERR_WRONG_PATH, path.c_str(), ENAMETOOLONG);
      return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;  // vanished, or a dangling link
    if (S_ISREG(st.st_mode)) {
      const char *dot = strrchr(path.c_str(), '.');
      if (dot == nullptr || strncmp(dot, ".qvl", 4) != 0) continue;
      if (ctx->skip_tests && is_test_file(listing[i])) continue;
      const uint32_t module = qv_program__compile_file(ctx, path.c_str(), false, lib);
      if (ctx->error_code != 0) return;
      // The record is looked up by index after the compilation, because creating modules may move
      // the table.
      if (ctx->program->modules.table.data[module].has_natives) *natives = true;
    } else if (S_ISDIR(st.st_mode)) {
      qv_compiler__compile_dir(ctx, path.c_str(), library, natives);
    }
  }
}

void qv_compiler__resolve_libraries_with(qv_program_compiler_context_t *ctx, const char *project_dir,
                                         uint32_t length, const qv_project_options_t *options) {
  const qv_program_t *program = ctx->program;
  // Each option falls back to its default on its own, so a caller may set the target alone and
  // still take the home from the environment.
  const char *home = options != nullptr && options->home != nullptr ? options->home : getenv("QUIVANE_HOME");
  const char *target = options != nullptr && options->target != nullptr ? options->target : qv_target;
  const char *runtime_version = options != nullptr && options->version != nullptr ? options->version : qv_version;

  // The count is read again on each turn, so libraries declared by modules compiled in this loop
  // are handled by it too.
  for (uint32_t i = 0; i < ctx->libraries.count && ctx->error_code == 0; i++) {
    // A copy: compiling may grow the context's tables.
    const qv_program_library_t lib = ctx->libraries.data[i];
    // The name is copied: compiling interns symbols, which may move them.
    Path name;
    name.add_symbol(program, lib.name);
    bool natives = false;
    // The standard library was compiled before the project file, so a declaration of it needs no
    // work here.
    if (name.size() == 3 && memcmp(name.c_str(), "std", 3) == 0) continue;

    if (lib.version == QV_LIBRARY_INCLUDE) {
      Path dir;
      dir.add(project_dir, length).add("/").add_symbol(program, lib.name);
      int err = 0;
      if (!is_directory(dir.c_str(), &err)) {
        fail_path(ctx, QV_CERR_WRONG_PATH, dir.c_str(), err);
        at_declaration(ctx, lib);
        return;
      }
      qv_compiler__compile_dir(ctx, dir.c_str(), &lib, &natives);
      // The write goes to the table, since lib is a copy, and indexes it anew because compiling
      // may have moved it. The record then no longer reads as an include.
      ctx->libraries.data[i].version = 0;
      continue;
    }

    // The hook is asked only about libraries declared without a version. When it returns true the
    // library is done; otherwise the search goes on among the installed ones.
    if (lib.version == 0 && ctx->compile_hook != nullptr &&
        ctx->compile_hook(ctx, reinterpret_cast<const uint8_t *>(name.c_str()), name.size(), 0))
      continue;
    Path version;
    // Read from the table and not from the copy, so a version changed there during the hook call
    // is the one used.
    const uint32_t version_symbol = ctx->libraries.data[i].version;
    if (version_symbol == 0)
      version.add(runtime_version);
    else
      version.add_symbol(program, version_symbol);

    if (home == nullptr) {
      // The hook may have returned false with an error of its own set; that error stays, with its
      // own position.
      if (ctx->error_code != 0) return;
      qv_buffer_t *detail = &ctx->error_detail;
      qv_buffer__add_cstr(detail, "unresolved library ");
      qv_buffer__add_str(detail, name.c_str(), name.size());
      qv_buffer__add_cstr(detail, " with version ");
      qv_buffer__add_str(detail, version.c_str(), version.size());
      qv_buffer__add_cstr(detail, ": QUIVANE_HOME is not set");
      ctx->error_code = QV_CERR_WRONG_PATH;
      at_declaration(ctx, lib);
      return;
    }
    // A debug build falls back on the libraries of its release target.
    const uint32_t target_len = (uint32_t)strlen(target);
    Path primary, fallback;
    library_dir(&primary, home, target, target_len, program, lib.name, version);
    const Path *dir = &primary;
    int err = 0;
    if (!is_directory(primary.c_str(), &err) && ends_with(target, target_len, "-debug")) {
      // Six is the length of "-debug": for the target "linux-debug" the length 11 becomes 5, and
      // the path is built with "linux".
      library_dir(&fallback, home, target, target_len - 6, program, lib.name, version);
      dir = &fallback;
    }
    // Checks whichever directory was chosen. When there was no fallback this repeats the check of
    // the primary one, which then ends in the error below.
    if (!is_directory(dir->c_str(), &err)) {
      if (ctx->error_code != 0) return;
      qv_buffer_t *detail = &ctx->error_detail;
      qv_buffer__add_cstr(detail, "unresolved library ");
      qv_buffer__add_str(detail, name.c_str(), name.size());
      qv_buffer__add_cstr(detail, " with version ");
      qv_buffer__add_str(detail, version.c_str(), version.size());
      qv_buffer__add_cstr(detail, " using target ");
      qv_buffer__add_cstr(detail, target);
      ctx->error_code = QV_CERR_WRONG_PATH;
      at_declaration(ctx, lib);
      return;
    }
    qv_compiler__compile_dir(ctx, dir->c_str(), &lib, &natives);
    // The object is taken from the directory that was compiled, so sources found in the fallback
    // are paired with the fallback's object. A tree without natives needs none.
    if (ctx->error_code == 0 && natives) copy_shared_object(ctx, dir->c_str(), lib.name);
  }
}

void qv_compiler__resolve_libraries(qv_program_compiler_context_t *ctx, const char *project_dir, uint32_t length) {
  qv_compiler__resolve_libraries_with(ctx, project_dir, length, nullptr);
}

}  // extern "C"
