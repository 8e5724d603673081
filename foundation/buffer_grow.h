// The inline capacity test shared by the buffer appenders, and the scope in
// which a growth that cannot be had drops the append instead of ending the
// process.
#ifndef QV_FOUNDATION_BUFFER_GROW_H
#define QV_FOUNDATION_BUFFER_GROW_H

#include "qv/buffer.h"
#include "qv/memory.h"

extern "C" {

// The slow path of qv_buffer__ensure. Outside a failable scope it grows or
// ends the process; inside one it returns false, the buffer unchanged, when
// the growth cannot be allocated or would pass 4 GiB - 1 bytes, and marks
// the scope as failed.
bool qv_buffer__grow(qv_buffer_t *buf, uint32_t n);

// An append that cannot be made at all (its length passes 4 GiB - 1 bytes):
// ends the process outside a failable scope, marks the scope failed inside.
void qv_buffer__lost(const char *what, uint64_t size);

// Open failable scopes on this thread; whether an append was dropped since
// the outermost of them opened (later growths then fail at once); whether
// one was dropped since the last qv_buffer__take_lost.
extern __thread uint32_t qv_buffer_failable_depth QV_RUNTIME_TLS;
extern __thread bool qv_buffer_failed_here QV_RUNTIME_TLS;
extern __thread bool qv_buffer_lost QV_RUNTIME_TLS;
}

// True when an append was dropped since the last call, and clears that.
static inline bool qv_buffer__take_lost(void) {
  const bool lost = qv_buffer_lost;
  qv_buffer_lost = false;
  return lost;
}

// Makes room for n more bytes plus the byte a caller may use for a NUL;
// false (inside a failable scope only) when the room cannot be had, and the
// caller then writes nothing.
static inline bool qv_buffer__ensure(qv_buffer_t *buf, uint32_t n) {
  if (__builtin_expect((uint64_t)buf->size + n + 1 < buf->capacity, 1)) return true;
  return qv_buffer__grow(buf, n);
}

// While one lives, growth failures of every buffer of this thread are
// recorded (qv_buffer__take_lost) instead of ending the process. The
// renderers open one around each String and object they write; a scalar
// alone takes a few bytes and is not failable.
struct qv_buffer_failable_t {
  qv_buffer_failable_t() {
    if (qv_buffer_failable_depth++ == 0) qv_buffer_failed_here = false;
  }
  ~qv_buffer_failable_t() { qv_buffer_failable_depth--; }
  qv_buffer_failable_t(const qv_buffer_failable_t &) = delete;
  qv_buffer_failable_t &operator=(const qv_buffer_failable_t &) = delete;
};

#endif
