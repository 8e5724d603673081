// Session tokens: payload text, signing and checking.
#include "lib/runtime/token.h"

#include <string.h>

#include "foundation/base64.h"
#include "foundation/hmac.h"

namespace {

// The MAC of `text` under the key, as unpadded base64url (43 characters
// and a spare byte for the encoder).
void mac_text(const uint8_t key[QV_TOKEN_KEY_SIZE], const char *text, uint64_t length,
              char out[QV_TOKEN_MAC_TEXT + 1]) {
  qv_crypto_hmac_sha256_t work;
  uint8_t mac[QV_SHA256_DIGEST_SIZE];
  qv_crypto_hmac_sha256(&work, mac, key, QV_TOKEN_KEY_SIZE, text, length);
  qv_crypto__base64url_encode(mac, sizeof mac, out);
  explicit_bzero(&work, sizeof work);
}

// A key of its own for one use of the server key: the MAC of a label.
void derive(const uint8_t key[QV_TOKEN_KEY_SIZE], const char *label, uint64_t length, uint8_t out[QV_TOKEN_KEY_SIZE]) {
  qv_crypto_hmac_sha256_t work;
  qv_crypto_hmac_sha256(&work, out, key, QV_TOKEN_KEY_SIZE, label, length);
  explicit_bzero(&work, sizeof work);
}

}  // namespace

extern "C" {

void qv_token__to_json(const qv_token_t *token, qv_buffer_t *buf) {
  qv_buffer__add_char(buf, '[');
  qv_buffer__add_int(buf, (int64_t)token->user, 0);
  qv_buffer__add_char(buf, ',');
  qv_buffer__add_int(buf, token->expiry, 0);
  qv_buffer__add_char(buf, ',');
  qv_buffer__add_int(buf, (int64_t)token->flags, 0);
  qv_buffer__add_char(buf, ',');
  qv_buffer__add_int(buf, (int64_t)token->checksum, 0);
  qv_buffer__add_char(buf, ']');
}

bool qv_token__from_json(qv_token_t *token, const char *text, uint64_t length) {
  qv_token_t t = *token;
  uint32_t field = 0;  // 0 before "[", 1 to 4 inside, 5 after "]"
  uint64_t magnitude = 0;
  bool negative = false;
  // Stores the number read so far into field `field`; false when it does
  // not fit.
  auto store = [&]() -> bool {
    switch (field) {
      case 1:
        if (magnitude > UINT32_MAX) return false;
        t.user = (uint32_t)magnitude;  // the sign of a user id is ignored
        break;
      case 2:
        if (magnitude > (negative ? 0x8000000000000000ull : 0x7fffffffffffffffull)) return false;
        t.expiry = (int64_t)(negative ? 0 - magnitude : magnitude);
        break;
      case 3:
        t.flags = negative ? 0 - magnitude : magnitude;
        break;
      case 4:
        t.checksum = negative ? 0 - magnitude : magnitude;
        break;
      default:
        break;
    }
    magnitude = 0;
    negative = false;
    return true;
  };
  for (uint64_t i = 0; i < length; i++) {
    const char c = text[i];
    if (field == 0) {
      if (c != '[') return false;
      field = 1;
    } else if (field >= 5) {
      return false;  // nothing may follow the closing bracket
    } else if (c >= '0' && c <= '9') {
      const uint64_t digit = (uint64_t)(c - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    } else if (c == '-') {
      negative = true;
    } else if (c == ',') {
      if (!store()) return false;
      field++;
    } else if (c == ']' && field == 4) {
      if (!store()) return false;
      field++;
    } else {
      return false;
    }
  }
  *token = t;
  return true;
}

bool qv_token__has_permission(uint64_t mask, uint32_t bit) { return bit < 64 && ((mask >> bit) & 1u) != 0; }

bool qv_token__equal_secret(const void *a, const void *b, uint64_t length) {
  const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
  const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
  uint8_t diff = 0;
  for (uint64_t i = 0; i < length; i++) diff |= (uint8_t)(x[i] ^ y[i]);
  return diff == 0;
}

void qv_token__issue(const qv_token_t *token, const uint8_t key[QV_TOKEN_KEY_SIZE], qv_buffer_t *out) {
  char payload[128];
  qv_buffer_t p = {reinterpret_cast<uint8_t *>(payload), sizeof payload, 0, nullptr};
  // Four numbers of at most 20 characters and their punctuation: the
  // payload always fits, so the buffer never grows out of the stack array.
  qv_token__to_json(token, &p);
  const uint64_t start = out->size;
  const uint32_t first = (uint32_t)qv_crypto__base64url_encode_len(p.size);
  // Room for the first part, the dot and the MAC text with the encoder's spare byte.
  qv_buffer__prepare(out, first + 1 + QV_TOKEN_MAC_TEXT + 1);
  char *at = reinterpret_cast<char *>(out->data + start);
  const uint64_t n = qv_crypto__base64url_encode(p.data, p.size, at);
  at[n] = '.';
  char mac[QV_TOKEN_MAC_TEXT + 1];
  mac_text(key, at, n, mac);
  memcpy(at + n + 1, mac, QV_TOKEN_MAC_TEXT);
  out->size = (uint32_t)(start + n + 1 + QV_TOKEN_MAC_TEXT);
}

bool qv_token__read(qv_token_t *token, const char *text, uint64_t length, qv_buffer_t *scratch) {
  const char *dot = static_cast<const char *>(memchr(text, '.', length));
  if (dot == nullptr) return false;
  const uint64_t first = (uint64_t)(dot - text);
  // A payload is one this server wrote: short.
  if (length - first - 1 != QV_TOKEN_MAC_TEXT || first > 1024) return false;
  scratch->size = 0;
  qv_buffer__prepare(scratch, (uint32_t)qv_crypto__base64url_decode_len(first));
  const uint64_t n = qv_crypto__base64url_decode(text, first, scratch->data);
  qv_token_t t = *token;
  if (!qv_token__from_json(&t, reinterpret_cast<const char *>(scratch->data), n)) return false;
  *token = t;
  return true;
}

bool qv_token__verify(qv_token_t *token, const char *text, uint64_t length, const uint8_t key[QV_TOKEN_KEY_SIZE],
                      qv_buffer_t *scratch, int64_t now) {
  const char *dot = static_cast<const char *>(memchr(text, '.', length));
  if (dot == nullptr) return false;
  const uint64_t first = (uint64_t)(dot - text);
  const uint64_t second = length - first - 1;
  if (second != QV_TOKEN_MAC_TEXT) return false;
  char mac[QV_TOKEN_MAC_TEXT + 1];
  mac_text(key, text, first, mac);
  if (!qv_token__equal_secret(mac, dot + 1, QV_TOKEN_MAC_TEXT)) return false;
  qv_token_t t = *token;
  if (!qv_token__read(&t, text, length, scratch)) return false;
  if (t.expiry <= now) return false;
  *token = t;
  return true;
}

void qv_token__user_key(const uint8_t key[QV_TOKEN_KEY_SIZE], uint32_t user, int64_t mark,
                        uint8_t out[QV_TOKEN_KEY_SIZE]) {
  char label[96];
  qv_buffer_t b = {reinterpret_cast<uint8_t *>(label), sizeof label, 0, nullptr};
  // At most 18 + 10 + 1 + 20 characters: the text never leaves the array.
  qv_buffer__add_cstr(&b, "session token key ");
  qv_buffer__add_int(&b, (int64_t)user, 0);
  qv_buffer__add_char(&b, ' ');
  qv_buffer__add_int(&b, mark, 0);
  derive(key, label, b.size, out);
}

int64_t qv_token__fingerprint(const uint8_t key[QV_TOKEN_KEY_SIZE], const char *text, uint64_t length) {
  // The MAC of the text under a key of its own, so that the value tells
  // nothing of the token's own MAC.
  static const char kLabel[] = "kept session token";
  uint8_t own[QV_TOKEN_KEY_SIZE];
  derive(key, kLabel, sizeof kLabel - 1, own);
  qv_crypto_hmac_sha256_t work;
  uint8_t mac[QV_SHA256_DIGEST_SIZE];
  qv_crypto_hmac_sha256(&work, mac, own, sizeof own, text, length);
  explicit_bzero(&work, sizeof work);
  explicit_bzero(own, sizeof own);
  uint64_t value = 0;
  for (int i = 0; i < 8; i++) value |= (uint64_t)mac[i] << (8 * i);
  return (int64_t)value;
}

}  // extern "C"
