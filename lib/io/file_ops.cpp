#include "lib/io/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/sha256.h"
#include "qv/memory.h"

namespace {

// Folders nested deeper than this are not removed (each level holds a
// descriptor while its entries go).
constexpr int kMaxDepth = 256;
constexpr uint64_t kCopyStep = 1ull << 30;
constexpr size_t kHashChunk = 1u << 20;

bool remove_at(int parent, const char *name, const std::string &shown, int depth) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (depth > 0) perror(shown.c_str());
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxDepth) {
      errno = ELOOP;
      perror(shown.c_str());
      return false;
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      if (fd >= 0) close(fd);
      perror(shown.c_str());
      return false;
    }
    bool ok = true;
    for (;;) {
      errno = 0;
      struct dirent *e = readdir(dir);
      if (e == nullptr) {
        if (errno != 0) {
          perror(shown.c_str());
          ok = false;
        }
        break;
      }
      const char *n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      if (!remove_at(dirfd(dir), n, shown + "/" + n, depth + 1)) {
        ok = false;
        break;
      }
    }
    closedir(dir);
    if (!ok) return false;
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0) {
      perror(shown.c_str());
      return false;
    }
    return true;
  }
  if (unlinkat(parent, name, 0) != 0) {
    perror(shown.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool qv_io_file__remove_tree(int parent, const char *name, const std::string &shown) {
  return remove_at(parent, name, shown, 0);
}

bool qv_io_file__copy_fd(int in, int out, uint64_t size) { return qv_io_file__copy_fd_by(in, out, size, kCopyStep); }

bool qv_io_file__copy_fd_by(int in, int out, uint64_t size, uint64_t step) {
  off_t offset = 0;
  while ((uint64_t)offset < size) {
    uint64_t left = size - (uint64_t)offset;
    ssize_t n = sendfile(out, in, &offset, (size_t)(left < step ? left : step));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // the source ended early
      return false;
    }
  }
  return true;
}

bool qv_io_file__sha256_fd(int fd, uint8_t digest[32]) {
  uint8_t *chunk = static_cast<uint8_t *>(qv_malloc_tls(kHashChunk));
  if (chunk == nullptr) {
    errno = ENOMEM;
    return false;
  }
  qv_crypto_sha256_t ctx;
  qv_crypto_sha256__init(&ctx);
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, chunk, kHashChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    qv_crypto_sha256__update(&ctx, chunk, (uint64_t)n);
  }
  qv_free_tls(chunk, kHashChunk);
  if (ok) qv_crypto_sha256__final(&ctx, digest);
  return ok;
}
