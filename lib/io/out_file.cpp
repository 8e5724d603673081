/*
 * Opens a checked path as an output file and moves buffered bytes to its descriptor. The open step
 * resolves the path, makes its parent folders and hands the descriptor to qv_io_out__adopt, which
 * sets up the buffer; writers then fill that buffer and drain it with qv_io_out__write_pending, or
 * go past it with qv_io_out__write_direct. The failed flag ties the steps together: fail_write
 * sets it, and both write functions skip their work while it is set. Closing returns the struct to
 * its initial state.
 */
#include "lib/io/out_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/file_write.h"
#include "lib/core/native.h"
#include "lib/io/path.h"
#include "qv/memory.h"

namespace {

// When the allocation fails the path stays null, which is no error: messages just leave the path
// out.
void keep_path(qv_io_out_t *o, const char *text, uint32_t len) {
  o->path = static_cast<char *>(qv_malloc_tls((size_t)len + 1));
  if (o->path == nullptr) return;
  memcpy(o->path, text, len);
  o->path[len] = '\0';
  o->path_len = len;
}

// Expects errno to still hold the error of the failed call, since the message ends with the
// system's text for it.
void fail_write(qv_io_out_t *o, qv_machine_t *m, const char *what) {
  o->failed = 1;
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, what);
  qv_buffer__add_char(&m->error_msg, ' ');
  if (o->path != nullptr) qv_buffer__add_str(&m->error_msg, o->path, o->path_len);
  qv_buffer__add_cstr(&m->error_msg, ": ");
  qv_buffer__add_syserr(&m->error_msg);
}

}  // namespace

void qv_io_out__init(qv_io_out_t *o) {
  memset(o, 0, sizeof *o);
  o->fd = -1;
}

bool qv_io_out__open(qv_io_out_t *o, qv_machine_t *m, uint64_t path, qv_type_t tag, bool append) {
  qv_io_path_t p;
  if (!qv_io_path__take(m, path, tag, QV_IO_WRITE, &p)) {
    qv_io_path__release(&p);
    return false;
  }
  bool ok = false;
  // An empty path, "." and "logs/" can't name a regular file, so they end here before any folder
  // is made.
  if (p.len == 0 || qv_io_path__is_root(&p) || p.trailing) {
    errno = EISDIR;
    qv_io_path__fail(m, &p, "can't open");
  } else if (qv_io_path__make_dirs(&p, false) != 0) {
    qv_io_path__fail(m, &p, "can't make the folders of");
  } else {
    // O_NONBLOCK keeps the open from waiting on something like a FIFO or a device before its type
    // is checked.
    const int flags = O_RDWR | O_CREAT | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
    // O_TRUNC waits until the file is known to be a regular one.
    int fd = qv_io_path__open(&p, flags & ~O_TRUNC, 0666);
    struct stat st {};
    if (fd < 0) {
      qv_io_path__fail(m, &p, "can't open");
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // st starts zeroed, so a failed fstat gives EINVAL here. errno is set after close, which
      // could change it.
      const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      close(fd);
      errno = err;
      qv_io_path__fail(m, &p, "can't write to");
    } else if (!append && ftruncate(fd, 0) != 0) {
      qv_io_path__fail(m, &p, "can't truncate");
      close(fd);
    } else {
      // Only the O_NONBLOCK bit is cleared; O_APPEND must survive for a file opened to append.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      qv_io_out__adopt(o, fd, p.given);
      ok = true;
    }
  }
  qv_io_path__release(&p);
  return ok;
}

void qv_io_out__adopt(qv_io_out_t *o, int fd, const char *name) {
  o->fd = fd;
  o->failed = 0;
  if (o->buf.data == nullptr) qv_buffer__prepare(&o->buf, QV_IO_OUT_CAPACITY);
  o->buf.size = 0;
  o->buf.cursor = o->buf.data;
  keep_path(o, name, (uint32_t)strlen(name));
}

bool qv_io_out__usable(qv_io_out_t *o, qv_machine_t *m) {
  if (o->fd >= 0 && o->failed == 0) return true;
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, o->fd < 0 ? "writer has no file" : "an earlier write failed on ");
  if (o->fd >= 0 && o->path != nullptr) qv_buffer__add_str(&m->error_msg, o->path, o->path_len);
  return false;
}

bool qv_io_out__write_pending(qv_io_out_t *o, uint32_t n, qv_machine_t *m) {
  bool ok = true;
  // Without a file, or after a failure, the pending bytes are dropped and the result is still
  // true, because no new write has failed.
  if (n > 0 && o->fd >= 0 && o->failed == 0 && !qv_common__write_all(o->fd, o->buf.data, n)) {
    fail_write(o, m, "can't write");
    ok = false;
  }
  o->buf.size = 0;
  o->buf.cursor = o->buf.data;
  return ok;
}

bool qv_io_out__write_direct(qv_io_out_t *o, const uint8_t *bytes, uint32_t n, qv_machine_t *m) {
  if (n == 0 || o->fd < 0 || o->failed != 0 || qv_common__write_all(o->fd, bytes, n)) return true;
  fail_write(o, m, "can't write");
  return false;
}

bool qv_io_out__close(qv_io_out_t *o, uint32_t n, qv_machine_t *m, const char *who) {
  bool ok = true;
  int err = 0;
  if (o->fd >= 0) {
    if (o->failed == 0 && n > 0 && !qv_common__write_all(o->fd, o->buf.data, n)) {
      ok = false;
      err = errno;
    }
    // A descriptor that cannot be synced (not a disk file) is no failure.
    if (ok && fsync(o->fd) != 0 && errno != EINVAL && errno != EROFS) {
      ok = false;
      err = errno;
    }
    // The descriptor is closed even after a failed write or sync, but err keeps the first error.
    if (close(o->fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    o->fd = -1;
  }
  if (!ok) {
    errno = err;
    fprintf(stderr, "%s %s: %s\n", who, o->path != nullptr ? o->path : "", strerror(err));
    if (m != nullptr && m->error_code == QV_ERROR_NONE) {
      errno = err;
      fail_write(o, m, "can't write");
    }
  }
  if (o->buf.data != nullptr) qv_free_tls(o->buf.data, o->buf.capacity);
  if (o->path != nullptr) qv_free_tls(o->path, (size_t)o->path_len + 1);
  qv_io_out__init(o);
  return ok;
}
