/* String: an immutable byte string in one counted block: the object header,
   the length, the cached FNV-1 hash and the bytes with a terminating NUL.
   A String that is a program symbol also carries its symbol id right after
   the NUL; it is owned by the program and never freed. */
#ifndef QV_STRING_H
#define QV_STRING_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "qv/core_types.h"
#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_core_string {
  qv_object_t header;
  uint32_t length;
  /* 0, or the low 32 bits of the hash a Map gives the String as a key
     (qslot__mix of `hash`), kept by the Map lookups in a String that is no
     program constant; 0 again whenever `hash` is (a program symbol's stays
     0) */
  uint32_t mixed;
  uint64_t hash; /* 64-bit FNV-1 of the bytes, 0 while not computed */
  char bytes[];  /* length bytes, NUL, then (symbols only) the u32 symbol id */
} qv_core_string_t;

/* The most bytes a String holds. */
#define QV_STRING_MAX_LENGTH ((uint64_t)UINT32_MAX)

/* The runtime error of a String that would hold more. */
extern const char qv_core_string__too_long[];

/* Counted size of a heap String of `length` bytes (header, length, hash,
   bytes and the NUL). */
static inline uint64_t qv_core_string__alloc_size(uint64_t length) { return 33u + length; }

static inline bool qv_core_string__is(const qv_object_t *obj) { return obj->type == qv_core_String; }

/* Whether the n bytes at a and at b are the same. Strings are mostly short:
   up to 16 bytes are compared as two words that may overlap (read only
   within the n bytes), without a call. */
static inline bool qv_core_string__same_bytes(const char *a, const char *b, uint32_t n) {
  if (n > 16) return memcmp(a, b, n) == 0;
  if (n >= 8) {
    uint64_t a0, a1, b0, b1;
    memcpy(&a0, a, 8);
    memcpy(&b0, b, 8);
    memcpy(&a1, a + n - 8, 8);
    memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4) {
    uint32_t a0, a1, b0, b1;
    memcpy(&a0, a, 4);
    memcpy(&b0, b, 4);
    memcpy(&a1, a + n - 4, 4);
    memcpy(&b1, b + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  /* 1 to 3 bytes: the first, the middle and the last are all of them. */
  return n == 0 || ((a[0] ^ b[0]) | (a[n >> 1] ^ b[n >> 1]) | (a[n - 1] ^ b[n - 1])) == 0;
}

/* A new heap String (no owner, reference count 1, hash 0) holding a copy of
   the bytes. Never returns null: a length of 2^32 or more, or a failed
   allocation, ends the process with a message. */
qv_object_t *qv_core_string__create_from(const void *bytes, uint64_t length);

/* The same for the bytes of `a` followed by those of `b`. */
qv_object_t *qv_core_string__create_from2(const void *a, uint64_t length_a, const void *b, uint64_t length_b);

/* The same two, but null instead of the end of the process: when the
   String would hold more than QV_STRING_MAX_LENGTH bytes, or its memory
   cannot be had. For Strings whose length a program decides. */
qv_object_t *qv_core_string__try_create_from(const void *bytes, uint64_t length);
qv_object_t *qv_core_string__try_create_from2(const void *a, uint64_t length_a, const void *b, uint64_t length_b);

/* The String's hash, computed and cached on first use. */
uint64_t qv_core_string__hash(qv_object_t *str);

/* True when both Strings hold the same bytes (hashes compared first). */
bool qv_core_string__equals(qv_object_t *a, qv_object_t *b);

/* -1, 0 or 1 as the bytes of `a` sort before, equal to or after those of
   `b`, as unsigned bytes; a String that is the start of the other sorts
   first. Every byte counts, zero bytes included. */
int qv_core_string__compare(const qv_core_string_t *a, const qv_core_string_t *b);

/* The symbol id that a symbol String carries after its NUL. */
static inline uint32_t qv_core_string__symbol_id(const qv_object_t *str) {
  const qv_core_string_t *s = (const qv_core_string_t *)(const void *)str;
  const uint8_t *p = (const uint8_t *)s->bytes + s->length + 1;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#ifdef __cplusplus
}
#endif

#endif
