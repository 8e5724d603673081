/* HMAC-SHA256 (RFC 2104). */
#ifndef QV_FOUNDATION_HMAC_H
#define QV_FOUNDATION_HMAC_H

#include <stdint.h>

#include "foundation/sha256.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Working record supplied by the caller: a SHA-256 record and the key block.
   It holds key material after a call; callers that care wipe it. */
typedef struct qv_crypto_hmac_sha256 {
  qv_crypto_sha256_t sha;
  uint8_t key[QV_SHA256_BLOCK_SIZE];
} qv_crypto_hmac_sha256_t;

/* Writes the 32-byte HMAC of the message under the key. Keys longer than 64
   bytes are replaced by their digest first. `out` also serves as scratch for
   the inner digest. */
void qv_crypto_hmac_sha256(qv_crypto_hmac_sha256_t *work, uint8_t out[QV_SHA256_DIGEST_SIZE],
                           const void *key, uint64_t key_len, const void *message, uint64_t message_len);

#ifdef __cplusplus
}
#endif

#endif
