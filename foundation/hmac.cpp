/*
 * Computes a keyed digest in two SHA-256 passes that share one record: the first hashes the padded
 * key and the message into out, the second hashes the differently padded key and that result over
 * it.
 */
#include "foundation/hmac.h"

#include <string.h>

extern "C" void qv_crypto_hmac_sha256(qv_crypto_hmac_sha256_t *work, uint8_t out[QV_SHA256_DIGEST_SIZE],
                                      const void *key, uint64_t key_len, const void *message,
                                      uint64_t message_len) {
  // The zero fill pads short keys: a 20-byte key leaves bytes 20 to 63 zero, a hashed one the last
  // 32.
  memset(work->key, 0, sizeof work->key);
  if (key_len > QV_SHA256_BLOCK_SIZE) {
    qv_crypto_sha256(work->key, key, key_len);
  } else if (key_len > 0) {
    memcpy(work->key, key, key_len);
  }

  uint8_t pad[QV_SHA256_BLOCK_SIZE];
  for (int i = 0; i < QV_SHA256_BLOCK_SIZE; i++) pad[i] = work->key[i] ^ 0x36;
  qv_crypto_sha256__init(&work->sha);
  qv_crypto_sha256__update(&work->sha, pad, sizeof pad);
  qv_crypto_sha256__update(&work->sha, message, message_len);
  qv_crypto_sha256__final(&work->sha, out);

  for (int i = 0; i < QV_SHA256_BLOCK_SIZE; i++) pad[i] = work->key[i] ^ 0x5c;
  qv_crypto_sha256__init(&work->sha);
  qv_crypto_sha256__update(&work->sha, pad, sizeof pad);
  qv_crypto_sha256__update(&work->sha, out, QV_SHA256_DIGEST_SIZE);
  qv_crypto_sha256__final(&work->sha, out);
  explicit_bzero(pad, sizeof pad);
}
