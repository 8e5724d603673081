/* Session tokens: the signed, stateless record of who makes a request.

   Text form: base64url (no padding) of the payload "[user,expiry,flags,
   checksum]", a ".", and base64url of the HMAC-SHA256 of that first part's
   text under the 32-byte server key, or, for a user whose password was
   changed, under that user's key (qv_token__user_key). The payload numbers are decimal:
   user unsigned, expiry, flags and checksum as signed 64-bit values (so
   masks and checksums with the top bit set carry a minus sign).

   The record, its text form and the MAC check live here, below the server,
   because the runtime library issues tokens too (User.getToken). */
#ifndef QV_LIB_RUNTIME_TOKEN_H
#define QV_LIB_RUNTIME_TOKEN_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_TOKEN_KEY_SIZE 32u
/* The expiry of the anonymous token: long past. */
#define QV_TOKEN_ANONYMOUS_EXPIRY ((int64_t)INT32_MIN)
/* Characters of the MAC part: 32 bytes in unpadded base64url. */
#define QV_TOKEN_MAC_TEXT 43u

typedef struct qv_token {
  uint32_t user;     /* index of the user in the policy's entities; 0 is public */
  int64_t expiry;    /* end of validity, seconds since the epoch */
  uint64_t flags;    /* permission mask: bit n is the program's permission n */
  uint64_t checksum; /* policy checksum the flags were taken under; 0 when anonymous */
} qv_token_t;

/* Appends the payload text "[user,expiry,flags,checksum]". */
void qv_token__to_json(const qv_token_t *token, qv_buffer_t *buf);

/* Parses a payload into `token`; fields not present keep their values. One
   pass: "[" opens, "," ends the user, expiry and flags, "]" ends the
   checksum; digits build a number and a "-" in it makes it negative. Any
   other byte (a blank, letters, a second "[", a "]" elsewhere), a user past
   32 bits and a number past 64 bits fail. The end of the text ends the
   parse successfully, also before all four fields were read. */
bool qv_token__from_json(qv_token_t *token, const char *text, uint64_t length);

/* Bit `bit` of a mask; false for bits of 64 and above (no permission has
   such an index). */
bool qv_token__has_permission(uint64_t mask, uint32_t bit);

/* Appends the token's text under the key. The buffer's bytes before the
   call are kept. */
void qv_token__issue(const qv_token_t *token, const uint8_t key[QV_TOKEN_KEY_SIZE], qv_buffer_t *out);

/* Checks a token text: the split at its first ".", the MAC (compared in
   constant time), the payload and the expiry (refused when not later than
   `now`, seconds since the epoch). True with the payload's fields in
   `token`; false leaves `token` as it was. `scratch` is emptied and used
   for the decoded payload. */
bool qv_token__verify(qv_token_t *token, const char *text, uint64_t length, const uint8_t key[QV_TOKEN_KEY_SIZE],
                      qv_buffer_t *scratch, int64_t now);

/* Reads the payload of a token text without checking its MAC or expiry
   (to learn whose key must check it): the split, the MAC text's length and
   the payload as qv_token__verify reads them. True with the payload's
   fields in `token`; false leaves `token` as it was. */
bool qv_token__read(qv_token_t *token, const char *text, uint64_t length, qv_buffer_t *scratch);

/* The key that signs the tokens of `user` after a password change whose
   mark (a number that differs at every change of that user) is `mark`:
   HMAC-SHA256 under the server key of "session token key <user> <mark>".
   A change gives the user a new key, so every token signed before it
   stops matching, whatever its expiry. */
void qv_token__user_key(const uint8_t key[QV_TOKEN_KEY_SIZE], uint32_t user, int64_t mark,
                        uint8_t out[QV_TOKEN_KEY_SIZE]);

/* A 64-bit keyed fingerprint of a whole token text, by which the server
   recognises one given token (the token of a password change) without
   keeping the token itself. */
int64_t qv_token__fingerprint(const uint8_t key[QV_TOKEN_KEY_SIZE], const char *text, uint64_t length);

/* Whether two byte ranges of the same length are equal, in time that
   depends only on the length. */
bool qv_token__equal_secret(const void *a, const void *b, uint64_t length);

#ifdef __cplusplus
}
#endif

#endif
