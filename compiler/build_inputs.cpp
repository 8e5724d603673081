// The record of a build's source files and directories, and its comparison
// with the file system.
#include "compiler/build_inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/crc64.h"
#include "qv/memory.h"

namespace {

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

uint64_t get_u64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

void add_entry(qv_buffer_t *b, uint8_t kind, const char *path, uint64_t first, uint64_t second) {
  const uint32_t len = (uint32_t)strlen(path);
  qv_buffer__add_char(b, kind);
  add_u32(b, len);
  qv_buffer__add_str(b, path, len);
  add_u64(b, first);
  add_u64(b, second);
}

uint64_t names_crc(const char *const *names, uint32_t count) {
  uint64_t crc = 0;
  for (uint32_t i = 0; i < count; i++) crc = qv_common__crc64(crc, names[i], strlen(names[i]) + 1);
  return crc;
}

// The size and CRC of a regular file's bytes; false when it cannot be read.
bool file_digest(const char *path, uint64_t *size, uint64_t *crc) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // A file is read in chunks of up to 64 KiB; one smaller than that in one
  // read into a block of its size: most sources are, and a block of 64 KiB
  // made and given back here would leave its allocator page dirty for the
  // zeroed tables the load makes next. A read that gives less than asked
  // once the size the file had is read is its end (no further read to
  // find it).
  static constexpr size_t kChunkMax = 1u << 16;
  const size_t chunk_size = st.st_size >= 0 && (uint64_t)st.st_size < kChunkMax ? (size_t)st.st_size + 1 : kChunkMax;
  auto *chunk = static_cast<uint8_t *>(qv_malloc_tls(chunk_size));
  if (chunk == nullptr) qv_memory__fatal("source digest", chunk_size);
  uint64_t total = 0, c = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, chunk, chunk_size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    c = qv_common__crc64(c, chunk, (uint64_t)n);
    total += (uint64_t)n;
    if ((size_t)n < chunk_size && total == (uint64_t)st.st_size) break;
  }
  qv_free_tls(chunk, chunk_size);
  close(fd);
  *size = total;
  *crc = c;
  return ok;
}

// The entry count and names CRC of a directory, as the build records them.
bool dir_digest(const char *path, uint64_t *count, uint64_t *crc) {
  DIR *d = opendir(path);
  if (d == nullptr) return false;
  std::vector<std::string> names;
  for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end(),
            [](const std::string &a, const std::string &b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  uint64_t c = 0;
  for (const std::string &n : names) c = qv_common__crc64(c, n.c_str(), n.size() + 1);
  *count = names.size();
  *crc = c;
  return true;
}

}  // namespace

extern "C" {

void qv_build_inputs__add_file(qv_buffer_t *inputs, const char *path, const void *bytes, uint64_t size) {
  add_entry(inputs, 'F', path, size, qv_common__crc64(0, bytes, size));
}

void qv_build_inputs__add_file_digest(qv_buffer_t *inputs, const char *path, uint64_t size, uint64_t crc) {
  add_entry(inputs, 'F', path, size, crc);
}

void qv_build_inputs__add_dir(qv_buffer_t *inputs, const char *path, const char *const *names, uint32_t count) {
  add_entry(inputs, 'D', path, count, names_crc(names, count));
}

bool qv_build_inputs__unchanged(const uint8_t *inputs, uint32_t size) {
  uint32_t at = 0;
  std::string path;
  while (at < size) {
    if (size - at < 5) return false;
    const uint8_t kind = inputs[at];
    uint32_t len = 0;
    for (int i = 3; i >= 0; i--) len = (len << 8) | inputs[at + 1 + i];
    at += 5;
    if (len == 0 || size - at < len || size - at - len < 16) return false;
    path.assign(reinterpret_cast<const char *>(inputs + at), len);
    if (path.find('\0') != std::string::npos) return false;
    at += len;
    const uint64_t first = get_u64(inputs + at), second = get_u64(inputs + at + 8);
    at += 16;
    uint64_t a = 0, b = 0;
    if (kind == 'F') {
      if (!file_digest(path.c_str(), &a, &b)) return false;
    } else if (kind == 'D') {
      if (!dir_digest(path.c_str(), &a, &b)) return false;
    } else {
      return false;
    }
    if (a != first || b != second) return false;
  }
  return true;
}

}  // extern "C"
