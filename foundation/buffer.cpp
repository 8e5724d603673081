// Growth and plain appends of qv_buffer_t, in the text and the stream role.
#include "qv/buffer.h"

#include <cerrno>
#include <cstring>

#include "foundation/buffer_grow.h"
#include "qv/memory.h"

namespace {

// The smallest power of two not below `need`, or the largest u32 when that
// power would not fit. `need` is at most 2^32 - 1 here.
inline uint64_t pow2_capacity(uint64_t need) {
  uint64_t c = 4;
  while (c < need) c <<= 1;
  return c > UINT32_MAX ? UINT32_MAX : c;
}

// Moves the bytes into a new allocation of `cap` bytes; false (the buffer
// unchanged) when it cannot be had.
bool move_to(qv_buffer_t *buf, uint64_t cap) {
  uint8_t *data = (uint8_t *)qv_malloc_tls(cap);
  if (data == nullptr) return false;
  uint32_t keep = buf->size < buf->capacity ? buf->size : buf->capacity;
  if (keep != 0) memcpy(data, buf->data, keep);
  if (buf->cursor != nullptr) buf->cursor = data + (buf->cursor - buf->data);
  qv_free_tls(buf->data, buf->capacity);
  buf->data = data;
  buf->capacity = (uint32_t)cap;
  return true;
}

// strerror_r comes in two forms; g++ on glibc gives the GNU one, which
// returns the text (possibly a static string, not the buffer passed in).
[[maybe_unused]] inline const char *strerror_text(char *r, char *) { return r; }
[[maybe_unused]] inline const char *strerror_text(int r, char *space) { return r == 0 ? space : "unknown error"; }

}  // namespace

extern "C" {

__thread uint32_t qv_buffer_failable_depth QV_RUNTIME_TLS = 0;
__thread bool qv_buffer_failed_here QV_RUNTIME_TLS = false;
__thread bool qv_buffer_lost QV_RUNTIME_TLS = false;

}  // extern "C"

namespace {

// The growth of a text buffer by the rule of qv_buffer__prepare; false, the
// buffer unchanged, when it cannot be had.
bool grow_text(qv_buffer_t *buf, uint64_t n) {
  uint64_t need = (uint64_t)buf->size + n + 3;
  return need <= UINT32_MAX && move_to(buf, pow2_capacity(need));
}

[[noreturn]] void end_growth(const qv_buffer_t *buf, uint64_t n) {
  uint64_t need = (uint64_t)buf->size + n + 3;
  if (need > UINT32_MAX) qv_memory__fatal("buffer beyond 4 GiB", need);
  qv_memory__fatal("buffer growth", pow2_capacity(need));
}

}  // namespace

extern "C" {

bool qv_buffer__grow(qv_buffer_t *buf, uint32_t n) {
  if (qv_buffer_failable_depth == 0) {
    if (!grow_text(buf, n)) end_growth(buf, n);
    return true;
  }
  // Once an append of this scope was dropped the value is lost whole: the
  // rest fails at once instead of trying ever larger blocks.
  if (!qv_buffer_failed_here && grow_text(buf, n)) return true;
  qv_buffer_failed_here = true;
  qv_buffer_lost = true;
  return false;
}

void qv_buffer__lost(const char *what, uint64_t size) {
  if (qv_buffer_failable_depth == 0) qv_memory__fatal(what, size);
  qv_buffer_failed_here = true;
  qv_buffer_lost = true;
}

void qv_buffer__prepare(qv_buffer_t *buf, uint32_t n) {
  if ((uint64_t)buf->size + n + 1 < buf->capacity) return;
  if (!grow_text(buf, n)) end_growth(buf, n);
}

bool qv_buffer__try_prepare(qv_buffer_t *buf, uint64_t n) {
  return (uint64_t)buf->size + n + 1 < buf->capacity || grow_text(buf, n);
}

void qv_buffer__clear(qv_buffer_t *buf) { buf->size = 0; }

void qv_buffer__clear_secure(qv_buffer_t *buf) {
  if (buf->data != nullptr) explicit_bzero(buf->data, buf->capacity);
  buf->size = 0;
}

void qv_buffer__add_char(qv_buffer_t *buf, uint8_t c) {
  if (!qv_buffer__ensure(buf, 1)) return;
  buf->data[buf->size++] = c;
}

void qv_buffer__add_str(qv_buffer_t *buf, const void *bytes, uint32_t len) {
  if (len == 0) return;
  if (!qv_buffer__ensure(buf, len)) return;
  memcpy(buf->data + buf->size, bytes, len);
  buf->size += len;
}

void qv_buffer__add_cstr(qv_buffer_t *buf, const char *text) {
  size_t len = strlen(text);
  if (len > UINT32_MAX) return qv_buffer__lost("buffer beyond 4 GiB", len);
  qv_buffer__add_str(buf, text, (uint32_t)len);
}

void qv_buffer__add_hex(qv_buffer_t *buf, const void *bytes, uint32_t count) {
  static const char digits[] = "0123456789abcdef";
  if (count == 0) return;
  if (count > UINT32_MAX / 2) return qv_buffer__lost("buffer beyond 4 GiB", (uint64_t)count * 2);
  if (!qv_buffer__ensure(buf, count * 2)) return;
  const uint8_t *in = (const uint8_t *)bytes;
  uint8_t *out = buf->data + buf->size;
  for (uint32_t i = 0; i < count; i++) {
    *out++ = (uint8_t)digits[in[i] >> 4];
    *out++ = (uint8_t)digits[in[i] & 15];
  }
  buf->size += count * 2;
}

void qv_buffer__add_syserr(qv_buffer_t *buf) {
  int err = errno;  // growing may touch errno
  if (!qv_buffer__ensure(buf, 1024)) {
    errno = err;
    return;
  }
  char *space = (char *)buf->data + buf->size;
  space[0] = 0;
  const char *text = strerror_text(strerror_r(err, space, 1024), space);
  size_t len = strnlen(text, 1024);
  if (text != space) memmove(space, text, len);
  buf->size += (uint32_t)len;
  errno = err;
}

bool qv_buffer__extends(qv_buffer_t *buf) {
  uint64_t cap = buf->capacity == 0 ? (1u << 20) : (uint64_t)buf->capacity * 2;
  while (cap < buf->size) cap *= 2;
  if (cap > UINT32_MAX) {
    if (buf->capacity == UINT32_MAX) return false;
    cap = UINT32_MAX;
  }
  uint8_t *data = (uint8_t *)qv_malloc_tls(cap);
  if (data == nullptr) return false;
  if (buf->data != nullptr) {
    memcpy(data, buf->data, buf->capacity);
    buf->cursor = data + (buf->cursor - buf->data);
    qv_free_tls(buf->data, buf->capacity);
  } else {
    buf->cursor = data;
  }
  buf->data = data;
  buf->capacity = (uint32_t)cap;
  return true;
}

bool qv_buffer__reserve(qv_buffer_t *buf, uint32_t n) {
  const uint64_t total = (uint64_t)buf->size + n;
  if (total >= UINT32_MAX) return false;
  const uint32_t before = buf->size;
  buf->size = (uint32_t)total;
  while (buf->size >= buf->capacity) {
    if (!qv_buffer__extends(buf)) {
      buf->size = before;
      return false;
    }
  }
  return true;
}

}  // extern "C"
