/* Random bytes from the kernel, for keys, salts and passwords. */
#ifndef QV_FOUNDATION_RANDOM_KEY_H
#define QV_FOUNDATION_RANDOM_KEY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills n bytes with random bytes. True on success (also for n = 0). On
   failure the result is false and the bytes already filled are wiped to
   zero: the caller must not use `out` as a key then. */
__attribute__((warn_unused_result)) bool qv_crypto__gen_key(uint8_t *out, uint64_t n);

#ifdef __cplusplus
}
#endif

#endif
