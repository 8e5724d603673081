#include "lib/io/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/sha256.h"
#include "qv/memory.h"

namespace {

constexpr uint64_t kCopyStep = 1ull << 30;
constexpr size_t kHashChunk = 1u << 20;

// Opens `rel` beneath `base` without following any symbolic link on the
// way (a link met is ELOOP, a way out EXDEV).
int open_no_links(int base, const char *rel, int flags) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = (uint64_t)(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, base, rel, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return (int)fd;
}

// Removes the entry at `rel` (a path below `base` made of the names read
// while walking, never a link's target). Each step opens what it works on
// from `base` again, so a tree of any depth that a path can name is removed
// with a few descriptors open at a time, not one per level.
bool remove_at(int base, const std::string &rel, const std::string &shown, bool top) {
  const size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  int parent = base;
  if (slash != std::string::npos) {
    parent = open_no_links(base, rel.substr(0, slash).c_str(), O_PATH | O_DIRECTORY);
    if (parent < 0) {
      perror(shown.c_str());
      return false;
    }
  }
  const auto done = [&](bool ok) {
    if (parent != base) close(parent);
    return ok;
  };
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!top) perror(shown.c_str());
    return done(false);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name.c_str(), 0) != 0) {
      perror(shown.c_str());
      return done(false);
    }
    return done(true);
  }
  // The names of the folder's entries, read before any goes.
  std::vector<std::string> names;
  {
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      if (fd >= 0) close(fd);
      perror(shown.c_str());
      return done(false);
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
      names.emplace_back(n);
    }
    closedir(dir);
    if (!ok) return done(false);
  }
  if (parent != base) close(parent);
  parent = base;
  for (const std::string &n : names) {
    if (!remove_at(base, rel + "/" + n, shown + "/" + n, false)) return false;
  }
  if (slash != std::string::npos) {
    parent = open_no_links(base, rel.substr(0, slash).c_str(), O_PATH | O_DIRECTORY);
    if (parent < 0) {
      perror(shown.c_str());
      return false;
    }
  }
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    perror(shown.c_str());
    return done(false);
  }
  return done(true);
}

}  // namespace

bool qv_io_file__remove_tree(int parent, const char *name, const std::string &shown) {
  return remove_at(parent, name, shown, true);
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
