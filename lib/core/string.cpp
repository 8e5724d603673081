// Creation, hashing and comparison of core Strings.
#include "qv/string.h"

#include <cstring>

#include "qv/memory.h"
#include "qv/program.h"

namespace {

// A String of `length` bytes to fill; null when it cannot be had.
qv_core_string_t *try_allocate(uint64_t length) {
  if (length > QV_STRING_MAX_LENGTH) return nullptr;
  qv_core_string_t *s = (qv_core_string_t *)qv_malloc_tls(qv_core_string__alloc_size(length));
  if (s == nullptr) return nullptr;
  s->header.owner = nullptr;
  s->header.refcount = 1;
  s->header.type = qv_core_String;
  s->length = (uint32_t)length;
  s->mixed = 0;
  s->hash = 0;
  s->bytes[length] = 0;
  return s;
}

// The n bytes at `from` copied to `to`. Most Strings a program makes are
// short: up to 16 bytes are copied as two words that may overlap (read and
// written only within the n bytes), without a call.
inline void copy_bytes(char *to, const char *from, uint64_t n) {
  if (n > 16) {
    memcpy(to, from, n);
  } else if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, from, 8);
    memcpy(&b, from + n - 8, 8);
    memcpy(to, &a, 8);
    memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, from, 4);
    memcpy(&b, from + n - 4, 4);
    memcpy(to, &a, 4);
    memcpy(to + n - 4, &b, 4);
  } else if (n != 0) {
    // 1 to 3 bytes: the first, the middle and the last are all of them.
    const char x = from[0], y = from[n >> 1], z = from[n - 1];
    to[0] = x;
    to[n >> 1] = y;
    to[n - 1] = z;
  }
}

qv_core_string_t *allocate(uint64_t length) {
  if (length > QV_STRING_MAX_LENGTH) qv_memory__fatal("String of 4 GiB or more", length);
  qv_core_string_t *s = try_allocate(length);
  if (s == nullptr) qv_memory__fatal("String", qv_core_string__alloc_size(length));
  return s;
}

}  // namespace

extern "C" {

const char qv_core_string__too_long[] = "a String cannot hold 4 GiB or more";

qv_object_t *qv_core_string__create_from(const void *bytes, uint64_t length) {
  qv_core_string_t *s = allocate(length);
  copy_bytes(s->bytes, static_cast<const char *>(bytes), length);
  return &s->header;
}

qv_object_t *qv_core_string__create_from2(const void *a, uint64_t length_a, const void *b, uint64_t length_b) {
  if (length_a > UINT32_MAX || length_b > UINT32_MAX) qv_memory__fatal("String of 4 GiB or more", length_a + length_b);
  qv_core_string_t *s = allocate(length_a + length_b);
  if (length_a != 0) memcpy(s->bytes, a, length_a);
  if (length_b != 0) memcpy(s->bytes + length_a, b, length_b);
  return &s->header;
}

qv_object_t *qv_core_string__try_create_from(const void *bytes, uint64_t length) {
  qv_core_string_t *s = try_allocate(length);
  if (s == nullptr) return nullptr;
  copy_bytes(s->bytes, static_cast<const char *>(bytes), length);
  return &s->header;
}

qv_object_t *qv_core_string__try_create_from2(const void *a, uint64_t length_a, const void *b, uint64_t length_b) {
  if (length_a > QV_STRING_MAX_LENGTH || length_b > QV_STRING_MAX_LENGTH) return nullptr;
  qv_core_string_t *s = try_allocate(length_a + length_b);
  if (s == nullptr) return nullptr;
  if (length_a != 0) memcpy(s->bytes, a, length_a);
  if (length_b != 0) memcpy(s->bytes + length_a, b, length_b);
  return &s->header;
}

uint64_t qv_core_string__hash(qv_object_t *str) {
  qv_core_string_t *s = (qv_core_string_t *)(void *)str;
  if (s->hash != 0) return s->hash;
  uint64_t h = qv_program__hash_bytes(s->bytes, s->length);
  // Program Strings are shared by all threads and get their hash when interned.
  if (!qv_object__owned_by_program(str)) s->hash = h;
  return h;
}

int qv_core_string__compare(const qv_core_string_t *a, const qv_core_string_t *b) {
  const uint32_t n = a->length < b->length ? a->length : b->length;
  const int c = n == 0 ? 0 : memcmp(a->bytes, b->bytes, n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a->length < b->length ? -1 : (a->length > b->length ? 1 : 0);
}

bool qv_core_string__equals(qv_object_t *a, qv_object_t *b) {
  if (a == b) return true;
  const qv_core_string_t *sa = (const qv_core_string_t *)(const void *)a;
  const qv_core_string_t *sb = (const qv_core_string_t *)(const void *)b;
  if (sa->length != sb->length) return false;
  if (qv_core_string__hash(a) != qv_core_string__hash(b)) return false;
  return memcmp(sa->bytes, sb->bytes, sa->length) == 0;
}

}  // extern "C"
