// The output side shared by the writers: a file opened once beneath the
// project folder (missing parent folders made), output gathered in a buffer
// and written in chunks of a little over 4 KiB, and a close that writes the
// rest, syncs and closes. Every failed write, sync or close is reported to
// the program; after one the writer refuses further output.
#ifndef QV_LIB_IO_OUT_FILE_H
#define QV_LIB_IO_OUT_FILE_H

#include <cstdint>

#include "qv/buffer.h"
#include "qv/machine.h"

// Output is written once more than this many bytes are pending.
#define QV_IO_FLUSH_THRESHOLD 4096u
#define QV_IO_OUT_CAPACITY 8192u

typedef struct qv_io_out {
  qv_buffer_t buf;  // pending bytes [data, data + size) (a binary writer keeps them before its cursor)
  int fd;           // -1 when there is no file
  uint8_t failed;   // a write failed: nothing more is written
  char *path;       // the path as given, for messages (counted allocation of path_len + 1)
  uint32_t path_len;
} qv_io_out_t;

// A writer without a file.
void qv_io_out__init(qv_io_out_t *o);

// The writers' opening step: the path argument is checked for writing, its
// parent folders are made and the file opened (created; truncated, or
// appended to with `append`), mode 0666 before the umask; it must be a
// regular file. False with the machine's error set.
bool qv_io_out__open(qv_io_out_t *o, qv_machine_t *m, uint64_t path, qv_type_t tag, bool append);

// The same on a descriptor the caller opened (tests); the writer owns it.
void qv_io_out__adopt(qv_io_out_t *o, int fd, const char *name);

// Refuses output after a failure: false with runtime_error set.
bool qv_io_out__usable(qv_io_out_t *o, qv_machine_t *m);

// Writes the first `n` pending bytes and empties the buffer (size and
// cursor back to the start). False, runtime_error set and the writer
// failed, when the bytes could not all be written.
bool qv_io_out__write_pending(qv_io_out_t *o, uint32_t n, qv_machine_t *m);

// Writes bytes that are not in the buffer, at once (nothing may be pending).
bool qv_io_out__write_direct(qv_io_out_t *o, const uint8_t *bytes, uint32_t n, qv_machine_t *m);

// Writes the pending text when more than the threshold is pending.
static inline bool qv_io_out__maybe_flush(qv_io_out_t *o, qv_machine_t *m) {
  return o->buf.size <= QV_IO_FLUSH_THRESHOLD || qv_io_out__write_pending(o, o->buf.size, m);
}

// Writes `n` pending bytes, syncs and closes. A failure is reported on
// standard error ("<who> <path>: <reason>") and as runtime_error on the
// machine when it has no error yet; false then. Frees the buffer and path.
bool qv_io_out__close(qv_io_out_t *o, uint32_t n, qv_machine_t *m, const char *who);

#endif
