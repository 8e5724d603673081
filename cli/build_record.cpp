// The build record qvdata/project.sources: what the stored program image
// qvdata/project.qvp was compiled from. When every source file, included
// directory and library it names is unchanged, the executable is the same
// build and the image is the one the ABI file was last brought up to date
// with, a run restores the stored image instead of compiling again.
//
// The file: "QVSRC1\n\0"; the image's CRC (8 bytes, little-endian); the
// build's test flag (1 byte: tests left out); four texts, each its length
// (4 bytes) and bytes: the executable's identity, the project path, the
// library home and the program version; the source record's length
// (4 bytes) and bytes (compiler/build_inputs.h); a CRC-64 of everything
// before it (8 bytes).
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cli/cli.h"
#include "cli/version.h"
#include "compiler/build_inputs.h"
#include "compiler/image.h"
#include "compiler/project.h"
#include "foundation/crc64.h"
#include "foundation/file_write.h"
#include "qv/abi.h"
#include "qv/memory.h"

namespace {

const char kRecordFile[] = "qvdata/project.sources";
const char kStoredImage[] = "qvdata/project.qvp";
const uint8_t kMagic[8] = {'Q', 'V', 'S', 'R', 'C', '1', '\n', 0};
constexpr uint32_t kRecordLimit = 64u << 20;

void free_buffer(qv_buffer_t *b) {
  if (b->data != nullptr) qv_free_tls(b->data, b->capacity);
  *b = qv_buffer_t{};
}

void add_u32(qv_buffer_t *b, uint32_t v) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; i++) bytes[i] = (uint8_t)(v >> (8 * i));
  qv_buffer__add_str(b, bytes, 4);
}

void add_u64(qv_buffer_t *b, uint64_t v) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = (uint8_t)(v >> (8 * i));
  qv_buffer__add_str(b, bytes, 8);
}

void add_text(qv_buffer_t *b, const void *text, uint32_t len) {
  add_u32(b, len);
  qv_buffer__add_str(b, text, len);
}

// The running executable's build: the runtime version and target, and the
// file's identity, size and modification time (a rebuilt executable is a
// new file). The file is the one the process was started from (the path
// given to exec), looked at once, when the process first asks: a record
// written after a long build still names the executable that built, even
// when a new build replaced it meanwhile. (Reading the link
// /proc/self/exe took more time than any other call of a run's start-up.)
// An executable that cannot be found matches no record.
void add_executable(qv_buffer_t *b) {
  static char text[256];
  static uint32_t len = 0;
  if (len == 0) {
    const char *exe = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    struct stat st = {};
    int n;
    if (exe == nullptr || stat(exe, &st) != 0 || !S_ISREG(st.st_mode))
      n = snprintf(text, sizeof text, "unknown executable %d", (int)getpid());
    else
      n = snprintf(text, sizeof text, "%s %s %llu %llu %lld %lld.%09ld", qv_version, qv_target,
                   (unsigned long long)st.st_dev, (unsigned long long)st.st_ino, (long long)st.st_size,
                   (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec);
    len = n < 0 ? 0 : n >= (int)sizeof text ? (uint32_t)sizeof text - 1 : (uint32_t)n;
  }
  add_text(b, text, len);
}

void add_cstr_text(qv_buffer_t *b, const char *text) {
  add_text(b, text == nullptr ? "" : text, text == nullptr ? 0 : (uint32_t)strlen(text));
}

// The record's part before the sources, for the comparison: all that a
// matching record holds up to its source record.
void add_header(qv_buffer_t *b, uint64_t image_crc, const char *path, bool exclude_tests) {
  qv_buffer__add_str(b, kMagic, 8);
  add_u64(b, image_crc);
  qv_buffer__add_char(b, exclude_tests ? 1 : 0);
  add_executable(b);
  add_cstr_text(b, path);
  add_cstr_text(b, getenv("QUIVANE_HOME"));
}

bool read_file(const char *path, qv_buffer_t *out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8 || (uint64_t)st.st_size > kRecordLimit) {
    close(fd);
    return false;
  }
  const uint32_t size = (uint32_t)st.st_size;
  qv_buffer__prepare(out, size);
  uint32_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, out->data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (uint32_t)n;
  }
  close(fd);
  out->size = got;
  return got == size;
}

// A regular file mapped for reading. The mapping stays until the process
// ends: the image is read once per command, and taking the mapping away
// again costs a flush of the processor's address translations, which on a
// virtual machine with slow page-table changes cost more than the rest of
// the image's reading (the process's end drops it with everything else).
struct mapped_file_t {
  const uint8_t *bytes = nullptr;
  uint64_t size = 0;
  bool map(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    void *p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (uint64_t)st.st_size < UINT32_MAX)
      // Every byte is read (the checksum covers all of them), so the pages
      // are mapped up front, in the one call: the faults of reading them
      // (one per 64 KiB, five for an empty main's 230 KB image) cost more
      // where page faults are slow, as on virtual machines.
      p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    bytes = static_cast<const uint8_t *>(p);
    size = (uint64_t)st.st_size;
    return true;
  }
};

uint32_t get_u32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// The version the program gets when compiled now: what qv_cli__build
// encodes, or nothing.
bool version_matches(qv_buffer_t *scratch, const uint8_t *recorded, uint32_t len) {
  const int fd = open("VERSION", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return len == 0;
  close(fd);
  scratch->size = 0;
  const bool filled = qv_version__fill(scratch, true);
  const bool same = filled ? scratch->size == len && memcmp(scratch->data, recorded, len) == 0 : len == 0;
  scratch->size = 0;
  return same;
}

// Whether the record at `rec` matches this command; true also checks every
// recorded source. The recorded program version goes to *version.
bool record_matches(qv_cli_t *cli, const qv_buffer_t *rec, const char *path, bool exclude_tests, qv_buffer_t *version_out) {
  if (rec->size < 16 || qv_common__crc64(0, rec->data, rec->size) != 0) return false;
  const uint32_t body = rec->size - 8;
  qv_buffer_t head = {};
  add_header(&head, cli->abi.image_crc, path, exclude_tests);
  const bool same_head = head.size <= body && memcmp(head.data, rec->data, head.size) == 0;
  const uint32_t at = head.size;
  free_buffer(&head);
  if (!same_head || cli->abi.image_crc == 0) return false;
  if (body - at < 4) return false;
  const uint32_t version_len = get_u32(rec->data + at);
  if (body - at - 4 < version_len) return false;
  const uint8_t *version = rec->data + at + 4;
  uint32_t next = at + 4 + version_len;
  if (body - next < 4) return false;
  const uint32_t inputs_len = get_u32(rec->data + next);
  next += 4;
  if (body - next != inputs_len) return false;
  if (!qv_build_inputs__unchanged(rec->data + next, inputs_len)) return false;
  if (!version_matches(&cli->buffer, version, version_len)) return false;
  version_out->size = 0;
  qv_buffer__add_str(version_out, version, version_len);
  return true;
}

// The search for temporary files left by killed commands (see
// qv_cli__clean_build_files) is made in a directory only when it changed
// since a search last left it without any: making such a file changes the
// directory's modification time. The lock file, which only the command that
// holds the project lock writes, keeps the mark of each directory: its
// device, inode and modification time when it was last left so. Reading the
// two directories took more time than any other step of a run that reuses
// the stored program.
const uint8_t kCleanMagic[8] = {'Q', 'V', 'C', 'L', 'N', '1', '\n', 0};

struct clean_mark_t {
  uint64_t dev, ino;
  int64_t sec, nsec;  // modification time; sec 0: no mark
};

struct clean_marks_t {
  uint8_t magic[8];
  clean_mark_t dirs[2];  // qvdata/store, qvdata
};

struct clean_dir_t {
  const char *path;
  const char *const *bases;
  unsigned count;
};

bool read_marks(int fd, clean_marks_t *marks) {
  return fd >= 0 && pread(fd, marks, sizeof *marks, 0) == (ssize_t)sizeof *marks &&
         memcmp(marks->magic, kCleanMagic, sizeof kCleanMagic) == 0;
}

clean_mark_t mark_of(const struct stat &st) {
  return clean_mark_t{(uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_mtim.tv_sec, (int64_t)st.st_mtim.tv_nsec};
}

bool mark_matches(const clean_mark_t &m, const struct stat &st) {
  const clean_mark_t now = mark_of(st);
  // sec 0 is no mark (a time at the epoch is never settled).
  return m.sec != 0 && m.dev == now.dev && m.ino == now.ino && m.sec == now.sec && m.nsec == now.nsec;
}

// Whether the directory's time is old enough that any later change of it
// gets another time: only then may an unchanged time stand for an unchanged
// directory. The system stamps changes with a clock that moves by ticks of
// a few milliseconds, and some file systems keep whole seconds (or two):
// a time of whole seconds must be 3 s old, another 100 ms.
bool settled(const struct stat &st) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || st.st_mtim.tv_sec <= 0) return false;
  const int64_t age_ms = ((int64_t)now.tv_sec - (int64_t)st.st_mtim.tv_sec) * 1000 +
                         ((int64_t)now.tv_nsec - (int64_t)st.st_mtim.tv_nsec) / 1000000;
  return age_ms >= (st.st_mtim.tv_nsec == 0 ? 3000 : 100);
}

}  // namespace

extern "C" {

int qv_cli__restore_built(qv_cli_t *cli, const char *path, bool exclude_tests) {
  qv_buffer_t rec = {};
  qv_buffer_t version = {};
  const bool matches = read_file(kRecordFile, &rec) && record_matches(cli, &rec, path, exclude_tests, &version);
  free_buffer(&rec);
  if (!matches) {
    free_buffer(&version);
    return -1;
  }
  // The image must be whole and the one the ABI file names; anything else
  // is compiled again. It is read where it lies, in the page cache: a copy
  // on the heap would be fresh memory to fault in and fill, only to be
  // dropped once the program is loaded. (The file is only ever replaced
  // whole, never rewritten in place.)
  mapped_file_t image;
  bool ok = image.map(kStoredImage) && image.size >= 8 && qv_common__crc64(0, image.bytes, image.size) == 0;
  uint64_t trailer = 0;
  if (ok) {
    for (int i = 7; i >= 0; i--) trailer = (trailer << 8) | image.bytes[image.size - 8 + i];
  }
  if (!ok || trailer != cli->abi.image_crc) {
    free_buffer(&version);
    return -1;
  }
  // An image that passes its checksum but cannot be loaded is not ours to
  // replace: the program record is filled in part.
  const bool loaded = qv_program__load(&cli->program, image.bytes, image.size - 8);
  // The image does not keep the project version: it is the recorded one,
  // which is the version a build would give now.
  if (loaded && version.size != 0)
    cli->program.version = qv_program__encode_symbol(&cli->program, version.data, version.size);
  free_buffer(&version);
  return loaded ? 0 : QV_IMAGE_MALFORMED;
}

void qv_cli__save_build_record(qv_cli_t *cli, const char *path, bool exclude_tests, const qv_buffer_t *inputs) {
  qv_buffer_t rec = {};
  add_header(&rec, cli->abi.image_crc, path, exclude_tests);
  const qv_program_t *program = &cli->program;
  const qv_program_symbol_t *v = program->version != 0 ? qv_program__get_symbol(program, program->version) : nullptr;
  if (v != nullptr)
    add_text(&rec, v->bytes, v->length);
  else
    add_text(&rec, "", 0);
  add_text(&rec, inputs->data, inputs->size);
  add_u64(&rec, qv_common__crc64(0, rec.data, rec.size));
  qv_common_replacement_t file;
  // A record that cannot be written only costs the next command a build.
  if (qv_common__replace_begin(&file, kRecordFile, "build record")) qv_common__replace_commit(&file, rec.data, rec.size);
  free_buffer(&rec);
}

void qv_cli__clean_build_files(int lock_fd) {
  // The image and the record share the data directory: one reading of it.
  constexpr size_t kDirPrefix = sizeof "qvdata/" - 1;
  const char *const data_files[] = {kStoredImage + kDirPrefix, kRecordFile + kDirPrefix};
  const char *const abi_file[] = {QV_ABI_PATH + sizeof "qvdata/store/" - 1};
  const clean_dir_t dirs[2] = {{"qvdata/store", abi_file, 1}, {"qvdata", data_files, 2}};
  clean_marks_t marks;
  const bool have_marks = read_marks(lock_fd, &marks);
  clean_marks_t next = {};
  memcpy(next.magic, kCleanMagic, sizeof next.magic);
  bool changed = false;
  for (int i = 0; i < 2; i++) {
    struct stat st;
    const bool seen = stat(dirs[i].path, &st) == 0;
    if (seen && have_marks && mark_matches(marks.dirs[i], st)) {
      next.dirs[i] = marks.dirs[i];
      continue;
    }
    unsigned kept = 0;
    const unsigned removed = qv_common__replace_clean_kept(dirs[i].path, dirs[i].bases, dirs[i].count, &kept);
    // The directory is marked when the search found no temporary file in
    // it, nothing changed it meanwhile and its time can tell a later change.
    struct stat after;
    if (seen && kept == 0 && removed == 0 && stat(dirs[i].path, &after) == 0 && mark_matches(mark_of(st), after) &&
        settled(after))
      next.dirs[i] = mark_of(after);
    changed = true;
  }
  if (changed && lock_fd >= 0 && (!have_marks || memcmp(&marks, &next, sizeof next) != 0))
    (void)!pwrite(lock_fd, &next, sizeof next, 0);
}

}  // extern "C"
