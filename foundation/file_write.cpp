#include "foundation/file_write.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Syncs the directory that holds `path`, so that a rename in it is durable.
void sync_parent(const char *path, const char *who) {
  char dir[PATH_MAX];
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else {
    size_t n = slash == path ? 1 : (size_t)(slash - path);
    if (n >= sizeof dir) return;
    memcpy(dir, path, n);
    dir[n] = 0;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0 && errno != EINVAL) fprintf(stderr, "%s: fsync of the directory: %s\n", who, strerror(errno));
  close(fd);
}

// perror with "<who>: <step>" as its prefix.
void report(const char *who, const char *step) { fprintf(stderr, "%s: %s: %s\n", who, step, strerror(errno)); }

// Whether the regular file at `path` holds exactly these bytes and, when
// `mode` is not 0, these permission bits (false when it cannot be read
// whole).
bool holds_exactly(const char *path, const void *data, size_t size, unsigned mode) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (mode == 0 || (st.st_mode & 07777) == mode) &&
              (uint64_t)st.st_size == (uint64_t)size;
  const uint8_t *want = static_cast<const uint8_t *>(data);
  uint8_t chunk[65536];
  size_t at = 0;
  while (same && at < size) {
    size_t n = size - at < sizeof chunk ? size - at : sizeof chunk;
    ssize_t r = read(fd, chunk, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || memcmp(chunk, want + at, (size_t)r) != 0) same = false;
    else at += (size_t)r;
  }
  close(fd);
  return same;
}

// The process id of a temporary file's name "<base>.tmp.<pid>.<tid>", or
// 0 when the name is not of that form.
long temporary_pid(const char *name, const char *base, size_t base_length) {
  if (strncmp(name, base, base_length) != 0 || strncmp(name + base_length, ".tmp.", 5) != 0) return 0;
  const char *at = name + base_length + 5;
  long pid = 0;
  size_t digits = 0;
  for (; *at >= '0' && *at <= '9' && digits < 10; at++, digits++) pid = pid * 10 + (*at - '0');
  if (digits == 0 || *at != '.') return 0;
  at++;
  size_t tid_digits = 0;
  for (; *at >= '0' && *at <= '9' && tid_digits < 10; at++) tid_digits++;
  return tid_digits > 0 && *at == '\0' ? pid : 0;
}

}  // namespace

extern "C" bool qv_common__write_all(int fd, const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (size > 0) {
    ssize_t w = write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    size -= (size_t)w;
  }
  return true;
}

extern "C" bool qv_common__replace_begin(qv_common_replacement_t *r, const char *path, const char *who) {
  r->path = path;
  r->who = who;
  r->mode = 0;
  // The temporary name is the process's and thread's own, so that two
  // processes replacing the same file never write or rename each other's.
  if (snprintf(r->tmp, sizeof r->tmp, "%s.tmp.%d.%d", path, (int)getpid(), (int)gettid()) >= (int)sizeof r->tmp) {
    errno = ENAMETOOLONG;
    perror(who);
    return false;
  }
  return true;
}

extern "C" bool qv_common__replace_commit(const qv_common_replacement_t *r, const void *data, size_t size) {
  // A file that already holds these bytes was put in place by an earlier
  // replacement: writing and syncing it again changes nothing.
  if (holds_exactly(r->path, data, size, r->mode)) return true;
  int fd = open(r->tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, r->mode != 0 ? r->mode : 0644);
  if (fd < 0) {
    perror(r->who);
    return false;
  }
  // A temporary file left by a crash keeps its old bits; the umask may have
  // taken some away.
  bool ok = r->mode == 0 || fchmod(fd, r->mode) == 0;
  if (!ok) report(r->who, "chmod");
  if (ok && !qv_common__write_all(fd, data, size)) {
    perror("disk write error");
    ok = false;
  }
  if (ok && fsync(fd) != 0) {
    report(r->who, "fsync");
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    report(r->who, "close");
    ok = false;
  }
  if (ok && rename(r->tmp, r->path) != 0) {
    report(r->who, "rename");
    ok = false;
  }
  if (!ok) {
    unlink(r->tmp);
    return false;
  }
  sync_parent(r->path, r->who);
  return true;
}

extern "C" unsigned qv_common__replace_clean(const char *path) {
  char dir[PATH_MAX];
  const char *slash = strrchr(path, '/');
  const char *base = slash != nullptr ? slash + 1 : path;
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else {
    const size_t n = slash == path ? 1 : (size_t)(slash - path);
    if (n >= sizeof dir) return 0;
    memcpy(dir, path, n);
    dir[n] = 0;
  }
  return qv_common__replace_clean_in(dir, &base, 1);
}

extern "C" unsigned qv_common__replace_clean_in(const char *dir, const char *const *bases, unsigned count) {
  return qv_common__replace_clean_kept(dir, bases, count, nullptr);
}

extern "C" unsigned qv_common__replace_clean_kept(const char *dir, const char *const *bases, unsigned count,
                                                  unsigned *kept) {
  if (kept != nullptr) *kept = 0;
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const long self = (long)getpid();
  unsigned removed = 0;
  // The entries are read a buffer at a time straight from the system:
  // opendir's stream would take a 32 KiB block of the heap for a directory
  // of a few names.
  alignas(struct dirent64) char listing[4096];
  for (;;) {
    const ssize_t got = getdents64(fd, listing, sizeof listing);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const struct dirent64 *e = reinterpret_cast<const struct dirent64 *>(listing + at);
      at += e->d_reclen;
      long pid = 0;
      for (unsigned i = 0; i < count && pid <= 0; i++) pid = temporary_pid(e->d_name, bases[i], strlen(bases[i]));
      if (pid <= 0) continue;
      // A running writer renames its file soon; a dead one never will.
      struct stat st;
      if ((pid != self && (kill((pid_t)pid, 0) == 0 || errno != ESRCH)) ||
          fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          unlinkat(fd, e->d_name, 0) != 0) {
        if (kept != nullptr) ++*kept;
        continue;
      }
      removed++;
    }
  }
  close(fd);
  return removed;
}
