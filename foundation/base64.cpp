/*
 * Turns bytes into six-bit characters and back by table lookup. Both encoders share one routine
 * that handles full groups of three bytes first and then the remainder, differing only in alphabet
 * and padding. The two decoders are separate because they treat padding and a short last group
 * differently. The tables are built at compile time and nothing is kept between calls. Output room
 * is not checked, so callers size it with the matching length function.
 */
#include "foundation/base64.h"

#include <array>

namespace {

constexpr char k_std_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char k_url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// One more than the largest six-bit value, so it cannot be mistaken for a decoded character.
constexpr uint8_t k_pad = 64;

// Standard decoding: padding reads as 64, any other stranger as 0.
constexpr std::array<uint8_t, 256> make_std_values() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 64; i++) t[(uint8_t)k_std_alphabet[i]] = (uint8_t)i;
  t['='] = k_pad;
  return t;
}

// URL-safe decoding: "/" doubles for "_"; strangers, "+" and "=" read as 64.
constexpr std::array<uint8_t, 256> make_url_values() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; i++) t[i] = k_pad;
  for (int i = 0; i < 64; i++) t[(uint8_t)k_url_alphabet[i]] = (uint8_t)i;
  t['/'] = 63;
  return t;
}

constexpr std::array<uint8_t, 256> k_std_values = make_std_values();
constexpr std::array<uint8_t, 256> k_url_values = make_url_values();

// Writes the full groups of three bytes; returns the characters written.
inline uint64_t encode_groups(const uint8_t *p, uint64_t groups, const char *alphabet, char *out) {
  char *o = out;
  for (uint64_t g = 0; g < groups; g++, p += 3) {
    // "Man" becomes 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu". The first shift
    // needs no mask because v has only 24 bits.
    uint32_t v = ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
    o += 4;
  }
  return (uint64_t)(o - out);
}

// Encodes n bytes; a last group of one or two bytes is padded with "=" to
// four characters when `pad` is set, else cut short. Returns the characters
// written (no terminator).
uint64_t encode(const uint8_t *p, uint64_t n, const char *alphabet, bool pad, char *out) {
  uint64_t groups = n / 3;
  uint64_t len = encode_groups(p, groups, alphabet, out);
  p += groups * 3;
  uint64_t rest = n - groups * 3;
  // The absent bytes count as zero bits: "M" gives "TQ" and "Ma" gives "TWE", which padding
  // extends to "TQ==" and "TWE=".
  if (rest > 0) {
    uint32_t v = (uint32_t)p[0] << 16;
    if (rest == 2) v |= (uint32_t)p[1] << 8;
    out[len++] = alphabet[v >> 18];
    out[len++] = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      out[len++] = alphabet[(v >> 6) & 63];
    } else if (pad) {
      out[len++] = '=';
    }
    if (pad) out[len++] = '=';
  }
  return len;
}

}  // namespace

extern "C" uint64_t qv_crypto__base64_encode_len(uint64_t n) { return 4 * ((n + 2) / 3) + 1; }

extern "C" uint64_t qv_crypto__base64_encode(const void *bytes, uint64_t n, char *out) {
  uint64_t len = encode(static_cast<const uint8_t *>(bytes), n, k_std_alphabet, true, out);
  out[len] = '\0';
  return len;
}

// An upper bound, since padding yields no bytes: "TQ==" reserves 3 and writes 1.
extern "C" uint64_t qv_crypto__base64_decode_len(uint64_t n) { return 3 * n / 4; }

extern "C" uint64_t qv_crypto__base64_decode(const char *text, uint64_t n, uint8_t *out) {
  const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
  uint8_t *o = out;
  for (uint64_t i = 0; i + 4 <= n; i += 4) {
    uint32_t w = k_std_values[t[i]], x = k_std_values[t[i + 1]];
    uint32_t y = k_std_values[t[i + 2]], z = k_std_values[t[i + 3]];
    *o++ = (uint8_t)(w << 2 | x >> 4);
    // The first byte needs only w and x; each "=" then holds back one byte. The casts cut off bits
    // that belong to the previous byte.
    if (y != k_pad) *o++ = (uint8_t)(x << 4 | y >> 2);
    if (z != k_pad) *o++ = (uint8_t)(y << 6 | z);
  }
  return (uint64_t)(o - out);
}

extern "C" uint64_t qv_crypto__base64url_encode_len(uint64_t n) { return 4 * ((n + 2) / 3); }

extern "C" uint64_t qv_crypto__base64url_encode(const void *bytes, uint64_t n, char *out) {
  return encode(static_cast<const uint8_t *>(bytes), n, k_url_alphabet, false, out);
}

extern "C" uint64_t qv_crypto__base64url_decode_len(uint64_t n) { return 3 * ((n + 3) / 4); }

extern "C" uint64_t qv_crypto__base64url_decode(const char *text, uint64_t n, uint8_t *out) {
  const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
  uint8_t *o = out;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t a = k_url_values[t[i]], b = k_url_values[t[i + 1]];
    uint32_t c = k_url_values[t[i + 2]], d = k_url_values[t[i + 3]];
    // A full group gives three bytes here whatever its characters are, as the value 64 is not
    // tested.
    o[0] = (uint8_t)(a << 2 | b >> 4);
    o[1] = (uint8_t)(b << 4 | c >> 2);
    o[2] = (uint8_t)(c << 6 | d);
    o += 3;
  }
  uint64_t rest = n - i;
  // A single leftover character carries just six bits, too few for a byte, and is dropped. With
  // "TWE" the three values 19, 22 and 4 give back "Ma".
  if (rest >= 2) {
    uint32_t a = k_url_values[t[i]], b = k_url_values[t[i + 1]];
    *o++ = (uint8_t)(a << 2 | b >> 4);
    if (rest == 3) {
      uint32_t c = k_url_values[t[i + 2]];
      *o++ = (uint8_t)(b << 4 | c >> 2);
    }
  }
  return (uint64_t)(o - out);
}
