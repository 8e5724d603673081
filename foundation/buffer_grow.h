// The inline capacity test shared by the buffer appenders.
#ifndef QV_FOUNDATION_BUFFER_GROW_H
#define QV_FOUNDATION_BUFFER_GROW_H

#include "qv/buffer.h"

extern "C" void qv_buffer__grow(qv_buffer_t *buf, uint32_t n);

// Makes room for n more bytes plus the byte a caller may use for a NUL.
static inline void qv_buffer__ensure(qv_buffer_t *buf, uint32_t n) {
  if ((uint64_t)buf->size + n + 1 < buf->capacity) return;
  qv_buffer__grow(buf, n);
}

#endif
