// The natives of Crypto: SHA-1 and SHA-256 digests, the RSASSA-PKCS1-v1_5
// signature of a SHA-256 digest with a key file, and the base64,
// base64url, hexadecimal and percent encodings. Every native takes Strings
// and returns a new String; binary results are Strings of bytes.
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>

#include <cstring>
#include <string>

#include "foundation/base64.h"
#include "foundation/sha256.h"
#include "lib/core/native.h"
#include "lib/io/http_client.h"
#include "lib/io/tls_client.h"

namespace {

const char kHex[] = "0123456789abcdef";

// String argument i, or null with wrong_param_type set.
const qv_core_string_t *text_arg(qv_machine_t *m, uint32_t i, const char *who) {
  const qv_core_string_t *s = qv_native__string_of(qv_native__arg(m, i), qv_native__arg_tag(m, i));
  if (s == nullptr) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, who);
    qv_native__msg(m, ": a String expected");
  }
  return s;
}

// Fails the native: its result of n bytes cannot be had.
void fail_room(qv_machine_t *m, const char *who, uint64_t n) {
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, who);
  qv_native__msg(m, ": ");
  qv_native__msg(m, n > QV_STRING_MAX_LENGTH ? qv_core_string__too_long : "out of memory");
}

// The machine's scratch text buffer, emptied, with room for n bytes (a
// result, or what it is made from); null with the error set when no String
// could hold a result of that size or memory runs out.
uint8_t *scratch(qv_machine_t *m, uint64_t n, const char *who) {
  m->text.size = 0;
  // The buffer keeps 3 bytes past its contents.
  if (n + 3 > UINT32_MAX) {
    fail_room(m, who, QV_STRING_MAX_LENGTH + 1);
    return nullptr;
  }
  if (!qv_buffer__try_prepare(&m->text, n + 1)) {
    fail_room(m, who, n);
    return nullptr;
  }
  return m->text.data;
}

void result_bytes(qv_machine_t *m, const void *bytes, uint64_t n) {
  qv_object_t *s = qv_core_string__try_create_from(bytes, n);
  if (s == nullptr) return fail_room(m, "Crypto", n);
  qv_native__result_new(m, s);
}

void result_hex(qv_machine_t *m, const uint8_t *bytes, uint64_t n, const char *who) {
  if (n * 2 > QV_STRING_MAX_LENGTH) return fail_room(m, who, n * 2);
  // The bytes may lie in the scratch buffer: written after them.
  std::string text(n * 2, '\0');
  for (uint64_t i = 0; i < n; i++) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 15];
  }
  result_bytes(m, text.data(), text.size());
}

bool sha1(const qv_core_string_t *s, uint8_t out[20]) {
  mbedtls_sha1_context ctx;
  mbedtls_sha1_init(&ctx);
  const bool ok = mbedtls_sha1_starts_ret(&ctx) == 0 &&
                  mbedtls_sha1_update_ret(&ctx, reinterpret_cast<const unsigned char *>(s->bytes), s->length) == 0 &&
                  mbedtls_sha1_finish_ret(&ctx, out) == 0;
  mbedtls_sha1_free(&ctx);
  mbedtls_platform_zeroize(&ctx, sizeof ctx);
  return ok;
}

void sha256(const qv_core_string_t *s, uint8_t out[QV_SHA256_DIGEST_SIZE]) {
  qv_crypto_sha256_t ctx;
  qv_crypto_sha256__init(&ctx);
  qv_crypto_sha256__update(&ctx, s->bytes, s->length);
  qv_crypto_sha256__final(&ctx, out);
}

struct local_rng_t {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  local_rng_t() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~local_rng_t() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  bool seed() { return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0; }
};

// The signature into the scratch buffer; its length, or -1 with the error set.
int64_t sign(qv_machine_t *m, const char *who) {
  const qv_core_string_t *input = text_arg(m, 0, who);
  if (input == nullptr) return -1;
  const qv_core_string_t *path = text_arg(m, 1, who);
  if (path == nullptr) return -1;
  uint8_t *out = scratch(m, 1024, who);
  if (out == nullptr) return -1;
  static_assert(MBEDTLS_PK_SIGNATURE_MAX_SIZE <= 1024, "room for any signature");

  // The path as given up to its first NUL.
  std::string file(path->bytes, strnlen(path->bytes, path->length));
  unsigned char *bytes = nullptr;
  size_t n = 0;
  if (mbedtls_pk_load_file(file.c_str(), &bytes, &n) != 0) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "unable to parse keyfile");
    return -1;
  }
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  const int parsed = mbedtls_pk_parse_key(&key, bytes, n, nullptr, 0);
  mbedtls_platform_zeroize(bytes, n);
  mbedtls_free(bytes);
  int64_t length = -1;
  if (parsed != 0) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "unable to parse keyfile");
  } else if (input->length != 32) {
    // The input is the SHA-256 digest to sign; the signer would read 32
    // bytes whatever its length.
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "unable to sign input");
  } else {
    // The process's generator; a generator of this call's own when the
    // process has none (a program run without the command line).
    local_rng_t local;
    const bool shared = qv_ssl_ca__ready();
    size_t written = 0;
    if ((!shared && !local.seed()) ||
        mbedtls_pk_sign(&key, MBEDTLS_MD_SHA256, reinterpret_cast<const unsigned char *>(input->bytes), 32, out,
                        &written, shared ? qv_ssl_ca__random : mbedtls_ctr_drbg_random,
                        shared ? nullptr : &local.drbg) != 0 ||
        written > 1024) {
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "unable to sign input");
    } else {
      length = (int64_t)written;
    }
  }
  mbedtls_pk_free(&key);
  mbedtls_platform_zeroize(&key, sizeof key);
  return length;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 255;
}

}  // namespace

extern "C" {

void qv_util_Crypto__sha1(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.sha1");
  uint8_t d[20];
  if (s == nullptr) return;
  if (!sha1(s, d)) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Crypto.sha1 failed");
  result_bytes(m, d, sizeof d);
}

void qv_util_Crypto__sha1hex(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.sha1hex");
  uint8_t d[20];
  if (s == nullptr) return;
  if (!sha1(s, d)) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Crypto.sha1hex failed");
  result_hex(m, d, sizeof d, "Crypto.sha1hex");
}

void qv_util_Crypto__sha256(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.sha256");
  if (s == nullptr) return;
  uint8_t d[QV_SHA256_DIGEST_SIZE];
  sha256(s, d);
  result_bytes(m, d, sizeof d);
}

void qv_util_Crypto__sha256hex(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.sha256hex");
  if (s == nullptr) return;
  uint8_t d[QV_SHA256_DIGEST_SIZE];
  sha256(s, d);
  result_hex(m, d, sizeof d, "Crypto.sha256hex");
}

void qv_util_Crypto__sha256_sign_pkcs1(qv_machine_t *m) {
  const int64_t n = sign(m, "Crypto.sha256_sign_pkcs1");
  if (n >= 0) result_bytes(m, m->text.data, (uint64_t)n);
}

void qv_util_Crypto__sha256_sign_pkcs1_hex(qv_machine_t *m) {
  const int64_t n = sign(m, "Crypto.sha256_sign_pkcs1_hex");
  if (n >= 0) result_hex(m, m->text.data, (uint64_t)n, "Crypto.sha256_sign_pkcs1_hex");
}

void qv_util_Crypto__base64_encode(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.base64_encode");
  if (s == nullptr) return;
  uint8_t *out = scratch(m, qv_crypto__base64_encode_len(s->length), "Crypto.base64_encode");
  if (out == nullptr) return;
  const uint64_t n = qv_crypto__base64_encode(s->bytes, s->length, reinterpret_cast<char *>(out));
  result_bytes(m, out, n);
}

void qv_util_Crypto__base64_decode(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.base64_decode");
  if (s == nullptr) return;
  // A last group written without its "=" padding is decoded as padded,
  // not dropped; a single character left over is ignored.
  const uint64_t rest = s->length % 4;
  const uint64_t whole = s->length - rest;
  uint8_t *out = scratch(m, qv_crypto__base64_decode_len(whole) + 3, "Crypto.base64_decode");
  if (out == nullptr) return;
  uint64_t n = qv_crypto__base64_decode(s->bytes, whole, out);
  if (rest >= 2) {
    char last[4] = {'=', '=', '=', '='};
    memcpy(last, s->bytes + whole, rest);
    n += qv_crypto__base64_decode(last, sizeof last, out + n);
  }
  result_bytes(m, out, n);
}

void qv_util_Crypto__base64url_encode(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.base64url_encode");
  if (s == nullptr) return;
  uint8_t *out = scratch(m, qv_crypto__base64url_encode_len(s->length), "Crypto.base64url_encode");
  if (out == nullptr) return;
  const uint64_t n = qv_crypto__base64url_encode(s->bytes, s->length, reinterpret_cast<char *>(out));
  result_bytes(m, out, n);
}

void qv_util_Crypto__base64url_decode(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.base64url_decode");
  if (s == nullptr) return;
  // The "=" padding that other encoders may put at the end is no data.
  uint64_t len = s->length;
  for (int k = 0; k < 2 && len > 0 && s->bytes[len - 1] == '='; k++) len--;
  uint8_t *out = scratch(m, qv_crypto__base64url_decode_len(len), "Crypto.base64url_decode");
  if (out == nullptr) return;
  const uint64_t n = qv_crypto__base64url_decode(s->bytes, len, out);
  result_bytes(m, out, n);
}

void qv_util_Crypto__hex_encode(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.hex_encode");
  if (s == nullptr) return;
  result_hex(m, reinterpret_cast<const uint8_t *>(s->bytes), s->length, "Crypto.hex_encode");
}

void qv_util_Crypto__hex_decode(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.hex_decode");
  if (s == nullptr) return;
  const uint32_t n = s->length / 2;
  uint8_t *out = scratch(m, n, "Crypto.hex_decode");
  if (out == nullptr) return;
  for (uint32_t i = 0; i < n; i++)
    out[i] = (uint8_t)(((hex_value(s->bytes[2 * i]) << 4) | hex_value(s->bytes[2 * i + 1])) & 0xFF);
  result_bytes(m, out, n);
}

void qv_util_Crypto__url_encode(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.url_encode");
  if (s == nullptr) return;
  // The exact length first: the room of three characters for every byte
  // may pass a String's limit while the text itself does not.
  const uint64_t length = qv_io_url__percent_encoded_length(s->bytes, s->length);
  uint8_t *out = scratch(m, length, "Crypto.url_encode");
  if (out == nullptr) return;
  const uint32_t n = qv_io_url__percent_encode(s->bytes, s->length, reinterpret_cast<char *>(out));
  result_bytes(m, out, n);
}

void qv_util_Crypto__url_decode(qv_machine_t *m) {
  const qv_core_string_t *s = text_arg(m, 0, "Crypto.url_decode");
  if (s == nullptr) return;
  uint8_t *out = scratch(m, s->length, "Crypto.url_decode");
  if (out == nullptr) return;
  if (s->length > 0) memcpy(out, s->bytes, s->length);
  const uint32_t n = qv_io_url__percent_decode(reinterpret_cast<char *>(out), s->length);
  result_bytes(m, out, n);
}

}  // extern "C"
