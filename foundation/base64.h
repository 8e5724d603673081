/* Base64 in its standard (padded) and URL-safe (unpadded) forms. The
   decoders never fail: characters outside the alphabet map to fixed values,
   so callers that need validation check the text themselves. */
#ifndef QV_FOUNDATION_BASE64_H
#define QV_FOUNDATION_BASE64_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for the padded text and its NUL: 4 * ceil(n / 3) + 1. */
uint64_t qv_crypto__base64_encode_len(uint64_t n);
/* Writes the padded text and a NUL; returns the characters written. */
uint64_t qv_crypto__base64_encode(const void *bytes, uint64_t n, char *out);
/* Room for the decoded bytes: floor(3n / 4). */
uint64_t qv_crypto__base64_decode_len(uint64_t n);
/* Decodes complete groups of four; "=" ends its group early, characters
   outside the alphabet read as 0, a final partial group is ignored. Returns
   the bytes written. */
uint64_t qv_crypto__base64_decode(const char *text, uint64_t n, uint8_t *out);

/* Upper bound of the unpadded text: 4 * ceil(n / 3). */
uint64_t qv_crypto__base64url_encode_len(uint64_t n);
/* Writes the unpadded text, no terminator; returns the characters written. */
uint64_t qv_crypto__base64url_encode(const void *bytes, uint64_t n, char *out);
/* Room for the decoded bytes: 3 * ceil(n / 4). */
uint64_t qv_crypto__base64url_decode_len(uint64_t n);
/* Decodes "-" and "_" (and "/" as "_"); a final group of 2, 3 or 4
   characters gives 1, 2 or 3 bytes. Returns the bytes written. */
uint64_t qv_crypto__base64url_decode(const char *text, uint64_t n, uint8_t *out);

#ifdef __cplusplus
}
#endif

#endif
