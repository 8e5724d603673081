/*
 * Opens, creates, deletes and lists files and directories below a directory handle. Opening stores
 * a descriptor together with a counted copy of the path text. Lookups and listings then go through
 * the descriptor, while creation and deletion join the stored path and the name in a caller's
 * buffer and work on that text. Names given below a handle pass one check before they reach the
 * system. A handle must be initialized before its first use and closed at the end, because the
 * opening calls overwrite the descriptor and path without releasing old ones.
 */
#include "foundation/dir.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "foundation/os.h"
#include "qv/memory.h"

namespace {

// Neither mode gives group or others access. They apply only to what is newly created: a file that
// already exists keeps its bits when it is truncated.
constexpr mode_t k_dir_mode = 0700;
constexpr mode_t k_file_mode = 0600;
// Limits how many directories nftw holds open at once, not how deep a tree may be; deeper levels
// make it close and reopen directories.
constexpr int k_walk_descriptors = 64;
constexpr uint32_t k_exe_path_room = 4096;

// Callers keep len below INT32_MAX, so len + 1 cannot wrap. The result must be freed with the same
// len + 1 as its size.
char *copy_text(const char *text, uint32_t len) {
  char *p = static_cast<char *>(qv_malloc_tls(len + 1));
  if (p == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(p, text, len);
  p[len] = '\0';
  return p;
}

void free_path(qv_hal_dir_t *h) {
  // The free takes the allocation's size, so path_len must still be the length that was copied.
  if (h->path != nullptr) qv_free_tls(h->path, (size_t)h->path_len + 1);
  h->path = nullptr;
  h->path_len = 0;
}

// Appends handle-path "/" name at the end of `buf`, a NUL after it (not
// counted). Returns the offset where the joined path starts, or -1 when the
// buffer could not grow. `name` may point into the buffer, anywhere.
int64_t join_path(const qv_hal_dir_t *h, const char *name, uint32_t name_len, qv_buffer_t *buf) {
  uint32_t start = buf->size;
  // With path "/data" and name "a/b" this is 5 + 1 + 3 = 9, the length of "/data/a/b". The sum is
  // made in 64 bits so that the limit below is tested before anything can wrap.
  uint64_t joined = (uint64_t)h->path_len + 1 + name_len;
  if ((uint64_t)start + joined + 2 > UINT32_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  uintptr_t old_data = (uintptr_t)buf->data;
  uintptr_t at = (uintptr_t)name;
  // Growing the buffer may move its data and leave name dangling, so a name inside it is
  // remembered as an offset and turned back into a pointer afterwards. The addresses are compared
  // as integers because name may belong to an unrelated object.
  bool inside = old_data != 0 && at >= old_data && at < old_data + buf->capacity;
  uint64_t name_off = inside ? at - old_data : 0;
  qv_buffer__prepare(buf, (uint32_t)joined + 1);
  if (buf->data == nullptr || (uint64_t)buf->capacity < (uint64_t)start + joined + 1) {
    errno = ENOMEM;
    return -1;
  }
  if (inside) name = (const char *)buf->data + name_off;
  uint8_t *dst = buf->data + start;
  // The name first: it may sit where the handle's path is about to go.
  memmove(dst + h->path_len + 1, name, name_len);
  if (h->path_len > 0) memcpy(dst, h->path, h->path_len);
  dst[h->path_len] = '/';
  // The size changes only once the join has succeeded, so a failed call leaves the buffer's size
  // as it was.
  buf->size = start + (uint32_t)joined;
  buf->data[buf->size] = '\0';
  return start;
}

// Joins handle-path/name for a target name, as join_path does; -1 with
// errno EBADF for a handle without descriptor, EINVAL for an unsafe name.
int64_t target_path(const qv_hal_dir_t *h, const char *name, uint32_t name_len, qv_buffer_t *buf) {
  if (h->descriptor < 0) {
    errno = EBADF;
    return -1;
  }
  if (!qv_hal_dir__name_is_safe(name, name_len, QV_HAL_NAME_TARGET)) {
    errno = EINVAL;
    return -1;
  }
  return join_path(h, name, name_len, buf);
}

// The nanoseconds count forward from the second even before 1970: -1 s with 500000000 ns gives
// -500000.
int64_t time_us(const struct timespec &ts) { return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000; }

}  // namespace

// Walks the name one component at a time. "a/./b" and "a/b/" pass as lookup names but not as
// targets; "a//b" and "a/../b" fail for both kinds, while "..a" passes because only a component of
// exactly two dots is refused.
extern "C" bool qv_hal_dir__name_is_safe(const char *name, uint32_t len, int kind) {
  if (name == nullptr || len == 0 || name[0] == '/') return false;
  if (memchr(name, '\0', len) != nullptr) return false;
  uint32_t start = 0;
  while (start < len) {
    const char *slash = static_cast<const char *>(memchr(name + start, '/', len - start));
    uint32_t end = slash != nullptr ? (uint32_t)(slash - name) : len;
    uint32_t n = end - start;
    const char *c = name + start;
    if (n == 0) return false;  // "//"
    if (n == 2 && c[0] == '.' && c[1] == '.') return false;
    if (n == 1 && c[0] == '.' && kind == QV_HAL_NAME_TARGET) return false;
    if (slash == nullptr) return true;
    start = end + 1;
    if (start == len) return kind == QV_HAL_NAME_LOOKUP;  // one trailing "/"
  }
  return true;
}

extern "C" void qv_hal_dir__init(qv_hal_dir_t *h) {
  h->listing = nullptr;
  h->descriptor = -1;
  h->path_len = 0;
  h->path = nullptr;
}

// The listing field is not set here, so the handle must already be initialized. Lengths from
// INT32_MAX up are refused because the length is returned as an int32_t.
extern "C" int32_t qv_hal_dir__open(qv_hal_dir_t *h, const char *path) {
  h->descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h->descriptor < 0) return -1;
  size_t len = strlen(path);
  char *copy = len < INT32_MAX ? copy_text(path, (uint32_t)len) : nullptr;
  if (copy == nullptr) {
    // The error is saved first because close may overwrite errno.
    int err = len < INT32_MAX ? errno : ENAMETOOLONG;
    close(h->descriptor);
    h->descriptor = -1;
    errno = err;
    return -1;
  }
  h->path = copy;
  h->path_len = (uint32_t)len;
  return (int32_t)len;
}

extern "C" int32_t qv_hal_dir__open_dir_at(const qv_hal_dir_t *parent, qv_hal_dir_t *h, const char *name) {
  if (parent->descriptor < 0) {
    errno = EBADF;
    return -1;
  }
  size_t len = strlen(name);
  if (len >= INT32_MAX || !qv_hal_dir__name_is_safe(name, (uint32_t)len, QV_HAL_NAME_LOOKUP)) {
    h->descriptor = -1;
    errno = EINVAL;
    return -1;
  }
  h->descriptor = openat(parent->descriptor, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h->descriptor < 0) return -1;
  char *copy = copy_text(name, (uint32_t)len);
  if (copy == nullptr) {
    close(h->descriptor);
    h->descriptor = -1;
    errno = ENOMEM;
    return -1;
  }
  h->path = copy;
  h->path_len = (uint32_t)len;
  return (int32_t)len;
}

extern "C" int32_t qv_hal_dir__open_self(qv_hal_dir_t *h, qv_buffer_t *buf, const char *fallback) {
  qv_buffer__clear(buf);
  qv_buffer__prepare(buf, k_exe_path_room);
  if (buf->data == nullptr || buf->capacity <= k_exe_path_room) {
    errno = ENOMEM;
    return -1;
  }
  ssize_t n = readlink("/proc/self/exe", (char *)buf->data, k_exe_path_room);
  // readlink cuts a long path silently, so a result that fills the whole room counts as
  // unreadable.
  if (n < 0 || (size_t)n >= k_exe_path_room) {
    if (fallback == nullptr) {
      errno = ENOENT;
      return -1;
    }
    qv_buffer__add_cstr(buf, fallback);
    n = buf->size;
  }
  // readlink adds no NUL and does not touch the buffer's size; it is set here so that the next
  // prepare asks for room after the text.
  buf->size = (uint32_t)n;
  qv_buffer__prepare(buf, 2);  // room for "/" and the NUL
  if (buf->data == nullptr || buf->capacity < buf->size + 2) {
    errno = ENOMEM;
    return -1;
  }
  char *text = (char *)buf->data;
  buf->size = qv_hal_dir__install_dir(text, buf->size);
  text[buf->size] = '\0';
  return qv_hal_dir__open(h, text);
}

// "/opt/x/bin/tool" becomes "/opt/x" and "/opt/xbin/tool" becomes "/opt/xbin", since the slash is
// part of the match. "/bin/tool" and a bare "tool" both end as "/".
extern "C" uint32_t qv_hal_dir__install_dir(char *text, uint32_t len) {
  // The executable's own name goes, then a trailing "/bin".
  while (len > 0 && text[len - 1] != '/') len--;
  if (len > 0) len--;
  if (len >= 4 && memcmp(text + len - 4, "/bin", 4) == 0) len -= 4;
  if (len == 0) text[len++] = '/';
  return len;
}

extern "C" bool qv_hal_dir__is_empty(const qv_hal_dir_t *h) { return h->descriptor < 0; }

extern "C" void qv_hal_dir__close(qv_hal_dir_t *h) {
  // Once a listing has begun, closedir closes the descriptor as well; closing it here too could
  // hit an unrelated file that was given the same number.
  if (h->listing != nullptr) {
    closedir(h->listing);  // owns the descriptor
  } else if (h->descriptor >= 0) {
    close(h->descriptor);
  }
  h->listing = nullptr;
  h->descriptor = -1;
  free_path(h);
}

extern "C" bool qv_hal_dir__create(const qv_hal_dir_t *h, const char *name, uint32_t name_len, qv_buffer_t *buf,
                                   int *out_fd) {
  int64_t start = target_path(h, name, name_len, buf);
  if (start < 0) return false;
  char *path = (char *)buf->data + start;
  if (qv_common__make_parents(path, buf->size - (uint32_t)start, k_dir_mode) != 0) return false;
  // No symbolic link is followed at the last step: a link planted in the
  // directory must not redirect the write elsewhere.
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, k_file_mode);
  if (fd < 0) return false;
  struct stat st;
  int rc = fstat(fd, &st);
  // O_CREAT also opens something that already exists, such as a device, so the type is checked on
  // the opened descriptor. A wrong type sets no errno of its own, hence EINVAL.
  if (rc != 0 || !S_ISREG(st.st_mode)) {
    int err = rc != 0 ? errno : EINVAL;
    close(fd);
    errno = err;
    return false;
  }
  if (out_fd != nullptr) {
    *out_fd = fd;
  } else {
    close(fd);
  }
  return true;
}

// A nonzero result stops the walk, so the first entry that cannot be removed ends it.
extern "C" int qv_hal_dir__remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

extern "C" bool qv_hal_dir__delete(const qv_hal_dir_t *h, const char *name, uint32_t name_len, qv_buffer_t *buf) {
  int64_t start = target_path(h, name, name_len, buf);
  if (start < 0) return false;
  const char *path = (const char *)buf->data + start;
  // FTW_DEPTH visits a directory after its contents, when it is empty and can be removed; FTW_PHYS
  // reports links themselves. If the walk fails, one direct removal is still tried. A false result
  // may leave the tree partly deleted.
  bool ok = nftw(path, qv_hal_dir__remove_entry, k_walk_descriptors, FTW_DEPTH | FTW_PHYS) == 0 ||
            remove(path) == 0;
  buf->size = (uint32_t)start;
  return ok;
}

extern "C" void qv_hal_fs_handle__init(qv_hal_fs_handle_t *fh) {
  fh->fd = -1;
  qv_hal_dir__init(&fh->dir);
  memset(&fh->st, 0, sizeof fh->st);
}

extern "C" bool qv_hal_fs_handle__open_at(const qv_hal_dir_t *dir, qv_hal_fs_handle_t *fh, const char *path,
                                          bool keep_name) {
  if (dir->descriptor < 0) {
    errno = EBADF;
    return false;
  }
  size_t len = strlen(path);
  if (len >= INT32_MAX || !qv_hal_dir__name_is_safe(path, (uint32_t)len, QV_HAL_NAME_LOOKUP)) {
    errno = EINVAL;
    return false;
  }
  // Non-blocking so that a FIFO planted in the directory cannot hang us.
  int fd = openat(dir->descriptor, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  if (fstat(fd, &fh->st) != 0) {
    close(fd);
    return false;
  }
  if (S_ISREG(fh->st.st_mode)) {
    // Non-blocking mode was wanted only for the open; it is cleared while the other status flags
    // are kept.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      close(fd);
      return false;
    }
    fh->fd = fd;
    return true;
  }
  if (S_ISDIR(fh->st.st_mode)) {
    // Without keep_name the embedded handle has a descriptor but a null path and a path_len of 0.
    if (keep_name) {
      char *copy = copy_text(path, (uint32_t)len);
      if (copy == nullptr) {
        close(fd);
        return false;
      }
      fh->dir.path = copy;
      fh->dir.path_len = (uint32_t)len;
    }
    fh->dir.descriptor = fd;
    return true;
  }
  close(fd);
  errno = EINVAL;
  return false;
}

extern "C" void qv_hal_fs_handle__close(qv_hal_fs_handle_t *fh) {
  if (fh->fd >= 0) close(fh->fd);
  fh->fd = -1;
  qv_hal_dir__close(&fh->dir);
}

extern "C" bool qv_hal_fs_handle__next_at(qv_hal_dir_t *dir, qv_hal_dir_entry_t *entry) {
  // The first call turns the descriptor into a stream, which owns it from then on.
  if (dir->listing == nullptr) {
    if (dir->descriptor < 0) return false;
    dir->listing = fdopendir(dir->descriptor);
    if (dir->listing == nullptr) return false;
  }
  int dfd = dirfd(dir->listing);
  for (;;) {
    struct dirent *d = readdir(dir->listing);
    if (d == nullptr) break;
    const char *name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // Some file systems leave the type unknown; the status below decides then.
    if (d->d_type != DT_REG && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
    // Opening without following links drops a symbolic link whose type was reported as unknown.
    // Entries that cannot be opened for reading are skipped as well, not reported as errors.
    int fd = openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st;
    int rc = fstat(fd, &st);
    close(fd);
    if (rc != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
    entry->size = (uint64_t)st.st_size;
    entry->ctime_us = time_us(st.st_ctim);
    entry->mtime_us = time_us(st.st_mtim);
    // Points into the stream's own entry, so a caller that needs the name longer must copy it.
    entry->name = name;
    entry->is_dir = S_ISDIR(st.st_mode);
    return true;
  }
  closedir(dir->listing);  // releases the descriptor too
  dir->listing = nullptr;
  // With no descriptor left, later calls return false at once. The path copy stays until the
  // handle is closed.
  dir->descriptor = -1;
  return false;
}

extern "C" bool qv_hal_sock_set_nio(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
