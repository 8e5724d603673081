// The input side shared by the readers: a file opened once beneath the
// project folder, whose size is taken when it is opened, read through a
// window of its bytes that slides and grows as the cursor needs. Nothing is
// mapped, so a file that shrinks while it is read gives a clear error
// instead of a bus error, and the bytes a reader sees never change under it.
#ifndef QV_LIB_IO_IN_WINDOW_H
#define QV_LIB_IO_IN_WINDOW_H

#include <cstdint>

#include "qv/machine.h"

// The window starts at this size and doubles while one value or line does
// not fit.
#define QV_IO_WINDOW_MIN (1u << 20)

// A JSON or binary value that still fails to decode from this many bytes is
// bad input, not a value cut by the window.
#define QV_IO_VALUE_MAX (256u << 20)

typedef struct qv_io_window {
  int fd;           // -1 when there is no file
  int64_t size;     // the file's size when it was opened
  int64_t pos;      // the cursor: an offset in the file
  int64_t base;     // file offset of data[0]
  uint8_t *data;    // bytes [base, base + length) of the file
  uint32_t capacity;
  uint32_t length;
  uint8_t shrunk;   // the file ended before `size` bytes
} qv_io_window_t;

// A reader without a file.
void qv_io_window__init(qv_io_window_t *w);

// Opens the path argument for reading (a regular file). False with the
// machine's error set.
bool qv_io_window__open(qv_io_window_t *w, qv_machine_t *m, uint64_t path, qv_type_t tag);

// The same on a descriptor the caller opened; the window owns it. False
// (errno set) when it cannot be examined.
bool qv_io_window__adopt(qv_io_window_t *w, int fd);

// Makes at least min(want, size - pos) bytes from the cursor readable and
// returns them, *avail being how many are (up to the end of the window,
// which may hold more). Null with the machine's error set when the file
// could not be read or had shrunk.
const uint8_t *qv_io_window__view(qv_io_window_t *w, uint64_t want, uint64_t *avail, qv_machine_t *m);

// Bytes after the cursor (by the size taken at opening).
static inline int64_t qv_io_window__left(const qv_io_window_t *w) { return w->size - w->pos; }

// Closes the file and frees the window.
void qv_io_window__close(qv_io_window_t *w);

#endif
