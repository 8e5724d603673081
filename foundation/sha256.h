/* SHA-256 (FIPS 180-4). */
#ifndef QV_FOUNDATION_SHA256_H
#define QV_FOUNDATION_SHA256_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_SHA256_DIGEST_SIZE 32
#define QV_SHA256_BLOCK_SIZE 64

/* Working record. `count` is the number of bytes hashed so far; it is set to
   all ones once the digest has been written. */
typedef struct qv_crypto_sha256 {
  uint32_t state[8];
  uint8_t block[QV_SHA256_BLOCK_SIZE];
  uint64_t count;
} qv_crypto_sha256_t;

/* Sets the standard initial hash values and an empty block. */
void qv_crypto_sha256__init(qv_crypto_sha256_t *ctx);
void qv_crypto_sha256__update(qv_crypto_sha256_t *ctx, const void *bytes, uint64_t len);
/* Pads, writes the 32-byte digest and marks the record finished. */
void qv_crypto_sha256__final(qv_crypto_sha256_t *ctx, uint8_t out[QV_SHA256_DIGEST_SIZE]);
/* Compresses the 64-byte block buffer into the state. */
void qv_crypto_sha256__transform(qv_crypto_sha256_t *ctx);
/* One-shot digest. */
void qv_crypto_sha256(uint8_t out[QV_SHA256_DIGEST_SIZE], const void *bytes, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif
