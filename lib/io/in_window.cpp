/*
 * Reads a regular file through one heap buffer that follows a cursor. Opening checks the path and
 * file type, then adopting the descriptor records the size that bounds all later reads. A view
 * serves bytes already buffered when they suffice, otherwise it slides the unread tail to the
 * front, enlarges the buffer if needed and refills it. It leaves the cursor where it is, and a
 * later view or a close can invalidate the pointer it returned.
 */
#include "lib/io/in_window.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib/core/native.h"
#include "lib/io/path.h"
#include "qv/memory.h"

namespace {

// The window never grows beyond what a buffer of the system can hold.
constexpr uint64_t kMaxWindow = 0x80000000ull;

void fail_read(qv_machine_t *m, const char *what) {
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, what);
  if (errno != 0) {
    qv_buffer__add_cstr(&m->error_msg, ": ");
    qv_buffer__add_syserr(&m->error_msg);
  }
}

}  // namespace

void qv_io_window__init(qv_io_window_t *w) {
  memset(w, 0, sizeof *w);
  w->fd = -1;
}

bool qv_io_window__open(qv_io_window_t *w, qv_machine_t *m, uint64_t path, qv_type_t tag) {
  qv_io_path_t p;
  if (!qv_io_path__take(m, path, tag, QV_IO_READ, &p)) {
    qv_io_path__release(&p);
    return false;
  }
  bool ok = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before the check for a
  // regular file can reject it.
  int fd = p.len == 0 ? (errno = ENOENT, -1) : qv_io_path__open(&p, O_RDONLY | O_NONBLOCK, 0);
  struct stat st {};
  if (fd < 0) {
    qv_io_path__fail(m, &p, "can't open");
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The code is chosen before close, which may overwrite errno.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = err;
    qv_io_path__fail(m, &p, "can't read");
  } else {
    ok = qv_io_window__adopt(w, fd);
    // A failed adoption leaves the descriptor with this function, so it is closed here, after the
    // message has used errno.
    if (!ok) {
      qv_io_path__fail(m, &p, "can't read");
      close(fd);
    }
  }
  qv_io_path__release(&p);
  return ok;
}

bool qv_io_window__adopt(qv_io_window_t *w, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // Releases any earlier file, so the window must have been initialized: a merely zeroed one would
  // close descriptor 0.
  qv_io_window__close(w);
  w->fd = fd;
  w->size = st.st_size;
  return true;
}

const uint8_t *qv_io_window__view(qv_io_window_t *w, uint64_t want, uint64_t *avail, qv_machine_t *m) {
  const int64_t left = w->size - w->pos;
  if (left <= 0 || w->fd < 0) {
    *avail = 0;
    // At the end the pointer is still non-null, so null means failure only.
    return w->data != nullptr ? w->data : reinterpret_cast<const uint8_t *>("");
  }
  uint64_t need = want < (uint64_t)left ? want : (uint64_t)left;
  if (need > kMaxWindow) need = kMaxWindow;
  const int64_t end = w->base + w->length;
  if (w->pos >= w->base && w->pos <= end && (uint64_t)(end - w->pos) >= need) {
    *avail = (uint64_t)(end - w->pos);
    return w->data + (w->pos - w->base);
  }
  // Keep the bytes from the cursor on, at the window's start.
  uint32_t kept = 0;
  if (w->pos >= w->base && w->pos < end) {
    kept = (uint32_t)(end - w->pos);
    memmove(w->data, w->data + (w->pos - w->base), kept);
  }
  uint64_t room = need < QV_IO_WINDOW_MIN ? QV_IO_WINDOW_MIN : need;
  if (room > w->capacity) {
    // Doubling from 1 MiB: a need of 3 MiB gives 4 MiB. The limit on need stops this at 2 GiB,
    // which fits the 32-bit capacity.
    uint64_t cap = w->capacity == 0 ? QV_IO_WINDOW_MIN : w->capacity;
    while (cap < room) cap *= 2;
    uint8_t *grown = static_cast<uint8_t *>(qv_malloc_tls(cap));
    if (grown == nullptr) {
      errno = ENOMEM;
      fail_read(m, "can't read the file");
      return nullptr;
    }
    if (kept > 0) memcpy(grown, w->data, kept);
    if (w->data != nullptr) qv_free_tls(w->data, w->capacity);
    w->data = grown;
    w->capacity = (uint32_t)cap;
  }
  w->base = w->pos;
  w->length = kept;
  // Fill the window, as far as the file goes.
  uint64_t target = (uint64_t)left < w->capacity ? (uint64_t)left : w->capacity;
  while (w->length < target) {
    ssize_t n = pread(w->fd, w->data + w->length, target - w->length, w->base + w->length);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_read(m, "can't read the file");
      return nullptr;
    }
    // End of file before the recorded size means truncation; errno is cleared so no stale system
    // error joins the message.
    if (n == 0) {
      w->shrunk = 1;
      errno = 0;
      fail_read(m, "the file shrank while it was read");
      return nullptr;
    }
    w->length += (uint32_t)n;
  }
  *avail = w->length;
  return w->data;
}

void qv_io_window__close(qv_io_window_t *w) {
  if (w->fd >= 0) close(w->fd);
  if (w->data != nullptr) qv_free_tls(w->data, w->capacity);
  qv_io_window__init(w);
}
