/*
 * Turns a caller's path into a root descriptor plus a relative name, and does the file system
 * steps on that pair. qv_io_path__take_text checks and normalises the text, then picks the root:
 * the working directory, or the user's own folder when the machine has a server and lacks the
 * wider permission. The opening functions go through open_beneath, so the kernel applies the
 * containment rule at each lookup. A path that was taken is released once, after its last use,
 * because the root may be an open descriptor.
 */
#include "lib/io/path.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/core/native.h"

namespace {

// Shared by the lookups that open something. openat2 fails with EINVAL when a mode is given
// without O_CREAT, hence the zero. EAGAIN means the kernel could not rule out an escape while
// something was being renamed, so the call is repeated, as it is after a signal.
// RESOLVE_NO_MAGICLINKS also blocks links such as those in /proc/self/fd.
int open_beneath(int root, const char *rel, int flags, mode_t mode) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = (uint64_t)(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, root, rel, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return (int)fd;
}

// A null text leaves the message as it is, which suits a path that can't be printed, such as one
// with a NUL byte.
void refuse(qv_machine_t *m, const char *why, const char *text, uint32_t len) {
  qv_native__fail(m, QV_ERROR_FORBIDDEN, why);
  if (text != nullptr) qv_buffer__add_str(&m->error_msg, text, len);
}

// The path without "." and empty components; false for "..".
bool normalise(const char *in, uint32_t len, char *out, uint32_t *out_len) {
  // "a//./b/" becomes "a/b". The output is no longer than the input, except that an empty result
  // becomes ".", so out needs room for len + 1 bytes and at least 2. On false, out has no
  // terminator and must not be read.
  uint32_t n = 0;
  uint32_t i = 0;
  while (i < len) {
    while (i < len && in[i] == '/') i++;
    uint32_t start = i;
    while (i < len && in[i] != '/') i++;
    uint32_t c = i - start;
    if (c == 0 || (c == 1 && in[start] == '.')) continue;
    if (c == 2 && in[start] == '.' && in[start + 1] == '.') return false;
    if (n > 0) out[n++] = '/';
    memcpy(out + n, in + start, c);
    n += c;
  }
  if (n == 0) out[n++] = '.';
  out[n] = '\0';
  *out_len = n;
  return true;
}

// Whether the path as given can only name a folder: it ends with '/' or
// its last component is "." ("a/", "a/.", "a/./"), which normalising drops.
bool names_a_folder(const char *text, uint32_t len) {
  if (len > 0 && text[len - 1] == '/') return true;
  // The character before the dot decides: "a/." names a folder, "a." does not.
  return len > 0 && text[len - 1] == '.' && (len == 1 || text[len - 2] == '/');
}

// Whether `norm` lies under `dir` (or is it).
bool under(const char *norm, uint32_t len, const char *dir) {
  const uint32_t n = (uint32_t)strlen(dir);
  // The check of the next character keeps "qvdata/filesystem" from counting as under
  // "qvdata/files".
  return len >= n && memcmp(norm, dir, n) == 0 && (len == n || norm[n] == '/');
}

// The runtime's own data below qvdata (the store, the security settings, the
// compiled program, libraries, logs, periodic tasks) is not reachable through
// paths: writing there breaks the project, reading the security folder would
// hand out the server key. The users' files are, and snapshots for reading.
bool reserved(const char *norm, uint32_t len, int access) {
  // "qvdata" itself is reserved too, while "qvdata/files" and what lies below it are not.
  // "qvdata/snapshots/x" passes for reading and is refused for writing.
  if (!under(norm, len, "qvdata")) return false;
  if (under(norm, len, "qvdata/files")) return false;
  return access == QV_IO_WRITE || !under(norm, len, "qvdata/snapshots");
}

}  // namespace

bool qv_io_path__take(qv_machine_t *m, uint64_t value, qv_type_t tag, int access, qv_io_path_t *out) {
  const qv_core_string_t *s = qv_native__string_of(value, tag);
  if (s == nullptr) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "a path must be a String");
    // Set even on this early exit, so that a caller may release the path after a failure, as
    // qv_io_out__open does.
    out->root = AT_FDCWD;
    return false;
  }
  return qv_io_path__take_text(m, s->bytes, s->length, access, out);
}

bool qv_io_path__take_text(qv_machine_t *m, const char *text, uint64_t length, int access, qv_io_path_t *out) {
  out->root = AT_FDCWD;
  out->rel = out->norm;
  // Leaves room for the terminator in both arrays of the struct; the copies below rely on it.
  if (length >= PATH_MAX) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "path too long");
    return false;
  }
  const uint32_t len = (uint32_t)length;
  if (memchr(text, '\0', len) != nullptr) {
    refuse(m, "path with a NUL byte refused", nullptr, 0);
    return false;
  }
  memcpy(out->given, text, len);
  out->given[len] = '\0';
  out->len = len;
  out->trailing = names_a_folder(text, len);
  if (len > 0 && text[0] == '/') {
    refuse(m, "absolute path refused: ", text, len);
    return false;
  }
  if (!normalise(text, len, out->norm, &out->rel_len)) {
    refuse(m, "path with a .. component refused: ", text, len);
    return false;
  }
  // Comes before the permission checks, so even a caller with access to all folders is refused
  // here.
  if (reserved(out->norm, out->rel_len, access)) {
    refuse(m, "path into the runtime's own data refused: ", text, len);
    return false;
  }
  if (m->server == nullptr) return true;

  // A machine of the server: the caller's own folder or, with the
  // permission for every folder, the whole project folder.
  const uint64_t own = access == QV_IO_WRITE ? QV_IO_PERM_FILES_WRITE : QV_IO_PERM_FILES_READ;
  const uint64_t all = access == QV_IO_WRITE ? QV_IO_PERM_FILES_ALL_WRITE : QV_IO_PERM_FILES_ALL_READ;
  if ((m->permissions & all) != 0) return true;
  char folder[64];
  int flen = snprintf(folder, sizeof folder, "%s%u", QV_IO_FILES_DIR, (unsigned)m->user_id);
  // For user 7 the folder is "qvdata/files/7". "qvdata/files/70/x" matches its first 14
  // characters, but the next one is '0', so it is refused. The length test comes first so that
  // memcmp reads only characters that were written.
  const bool inside = (m->permissions & own) != 0 && out->rel_len >= (uint32_t)flen &&
                      memcmp(out->norm, folder, (size_t)flen) == 0 &&
                      (out->norm[flen] == '\0' || out->norm[flen] == '/');
  if (!inside) {
    refuse(m, access == QV_IO_WRITE ? "no permission to write " : "no permission to read ", text, len);
    return false;
  }
  int root = open_beneath(AT_FDCWD, folder, O_PATH | O_DIRECTORY, 0);
  if (root < 0 && errno == ENOENT) {
    // The folder is made on first use.
    qv_io_path_t base;
    base.root = AT_FDCWD;
    // qv_io_path__make_dirs reads just root, rel and rel_len, so the other fields of base stay
    // unset.
    memcpy(base.norm, folder, (size_t)flen + 1);
    base.rel = base.norm;
    base.rel_len = (uint32_t)flen;
    if (qv_io_path__make_dirs(&base, true) == 0) root = open_beneath(AT_FDCWD, folder, O_PATH | O_DIRECTORY, 0);
  }
  if (root < 0) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "can't open the user folder ");
    qv_buffer__add_cstr(&m->error_msg, folder);
    qv_buffer__add_cstr(&m->error_msg, ": ");
    qv_buffer__add_syserr(&m->error_msg);
    return false;
  }
  out->root = root;
  // With user 7, "qvdata/files/7/a.txt" leaves "a.txt", and the folder itself leaves ".". From
  // here on lookups start at the user's folder, so a link into another user's folder is refused as
  // an escape.
  out->rel = out->norm[flen] == '\0' ? "." : out->norm + flen + 1;
  out->rel_len = (uint32_t)strlen(out->rel);
  return true;
}

void qv_io_path__release(qv_io_path_t *p) {
  // AT_FDCWD is negative, so the working directory is never closed, and a second release does
  // nothing.
  if (p->root >= 0) close(p->root);
  p->root = AT_FDCWD;
}

bool qv_io_path__is_root(const qv_io_path_t *p) { return p->rel_len == 1 && p->rel[0] == '.'; }

int qv_io_path__open(const qv_io_path_t *p, int flags, mode_t mode) {
  // "a/" and "a/." name a folder only, as they do for the kernel.
  if (p->trailing && !qv_io_path__is_root(p)) {
    if ((flags & O_CREAT) != 0) {
      errno = EISDIR;
      return -1;
    }
    flags |= O_DIRECTORY;
  }
  return open_beneath(p->root, p->rel, flags, mode);
}

// A symbolic link to a folder gives false with ENOTDIR, because the link itself is examined.
bool qv_io_path__is_folder_at(int parent, const char *name) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

// Walks the path one component at a time. For "a/b/c.txt" without last_too, it first probes "a/b";
// if that is missing, stop is 3 and the loop makes "a" at i = 1 and "b" at i = 3. mkdirat has no
// flag to stay beneath a folder, so each parent is opened through open_beneath and mkdirat gets a
// single name.
int qv_io_path__make_dirs(const qv_io_path_t *p, bool last_too) {
  if (qv_io_path__is_root(p)) return 0;
  char work[PATH_MAX];
  memcpy(work, p->rel, (size_t)p->rel_len + 1);
  const uint32_t n = p->rel_len;
  // Most of the time the folders are there already.
  const char *last_slash = strrchr(work, '/');
  if (!last_too) {
    if (last_slash == nullptr) return 0;
    work[last_slash - work] = '\0';
    int fd = open_beneath(p->root, work, O_PATH | O_DIRECTORY, 0);
    if (fd >= 0) {
      close(fd);
      return 0;
    }
    // Other errors, such as ENOTDIR or EXDEV, can't be cured by making folders.
    if (errno != ENOENT) return -1;
    work[last_slash - work] = '/';
  }
  const uint32_t stop = last_too ? n : (uint32_t)(last_slash - work);
  for (uint32_t i = 1; i <= stop; i++) {
    if (i < stop && work[i] != '/') continue;
    const char saved = work[i];
    work[i] = '\0';
    char *slash = strrchr(work, '/');
    int parent = p->root;
    const char *name = work;
    if (slash != nullptr) {
      *slash = '\0';
      parent = open_beneath(p->root, work, O_PATH | O_DIRECTORY, 0);
      *slash = '/';
      name = slash + 1;
      if (parent < 0) return -1;
    }
    int rc = mkdirat(parent, name, 0777);
    int err = errno;
    if (parent != p->root) close(parent);
    // EEXIST is expected for folders already there, or made meanwhile by another process. If the
    // entry is no folder, opening it as the next parent fails.
    if (rc != 0 && err != EEXIST) {
      errno = err;
      return -1;
    }
    work[i] = saved;
  }
  // An existing entry of that name must be a folder we may reach.
  if (last_too) {
    int fd = open_beneath(p->root, p->rel, O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return -1;
    close(fd);
  }
  return 0;
}

// Compare the result with -1, not with zero: for a path of one component it may be AT_FDCWD, which
// is negative yet valid. The name points into p->rel, so it lives only as long as p.
int qv_io_path__open_parent(const qv_io_path_t *p, const char **name) {
  if (qv_io_path__is_root(p)) {
    errno = EINVAL;
    return -1;
  }
  const char *slash = strrchr(p->rel, '/');
  if (slash == nullptr) {
    *name = p->rel;
    return p->root;
  }
  char work[PATH_MAX];
  const size_t n = (size_t)(slash - p->rel);
  memcpy(work, p->rel, n);
  work[n] = '\0';
  *name = slash + 1;
  return open_beneath(p->root, work, O_PATH | O_DIRECTORY, 0);
}

void qv_io_path__close_parent(const qv_io_path_t *p, int fd) {
  if (fd >= 0 && fd != p->root) close(fd);
}

// Call it before anything else can change errno, which selects the error code and supplies the
// text.
void qv_io_path__fail(qv_machine_t *m, const qv_io_path_t *p, const char *what) {
  if (errno == EXDEV) {
    refuse(m, "path leaves its folder: ", p->given, p->len);
    return;
  }
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, what);
  qv_buffer__add_char(&m->error_msg, ' ');
  qv_buffer__add_str(&m->error_msg, p->given, p->len);
  qv_buffer__add_cstr(&m->error_msg, ": ");
  qv_buffer__add_syserr(&m->error_msg);
}
