/*
 * Converts bytes to and from hexadecimal through constant tables, compares byte ranges, and trims
 * and parses text given as pointer and length. The caller supplies each output buffer, sized
 * beforehand with the matching _len function. The signed parser strips the sign and leaves the
 * digits to the unsigned one.
 */
#include "foundation/bytes.h"

#include <array>

namespace {

constexpr std::array<uint8_t, 256> make_hex_values() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; i++) t[i] = 255;
  for (int i = 0; i < 10; i++) t['0' + i] = (uint8_t)i;
  for (int i = 0; i < 6; i++) {
    t['a' + i] = (uint8_t)(10 + i);
    t['A' + i] = (uint8_t)(10 + i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> k_hex_values = make_hex_values();
constexpr char k_hex_digits[] = "0123456789abcdef";

}  // namespace

extern "C" int qv_common__consttime_memequal(const void *a, const void *b, uint64_t len) {
  const uint8_t *pa = static_cast<const uint8_t *>(a);
  const uint8_t *pb = static_cast<const uint8_t *>(b);
  uint8_t acc = 0;
  // There is no early exit, so the time does not show where the ranges first differ.
  for (uint64_t i = 0; i < len; i++) acc |= (uint8_t)(pa[i] ^ pb[i]);
  // acc = 0 gives 0xffff after the subtraction, so bit 8 is set exactly then.
  uint16_t wide = acc;
  return (int)((uint16_t)(wide - 1) >> 8) & 1;
}

extern "C" uint64_t qv_common__bin2hex_len(uint64_t n) { return 2 * n; }

extern "C" void qv_common__bin2hex(char *out, const void *bytes, uint64_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  for (uint64_t i = 0; i < n; i++) {
    out[2 * i] = k_hex_digits[p[i] >> 4];
    out[2 * i + 1] = k_hex_digits[p[i] & 0xf];
  }
}

extern "C" uint64_t qv_common__hex2bin_len(uint64_t n) { return n / 2; }

extern "C" int qv_common__hex2bin(uint8_t *out, const char *text, uint64_t n) {
  const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
  // Written as i + 1 < n because n - 1 would wrap for n = 0.
  for (uint64_t i = 0; i + 1 < n; i += 2)
    out[i / 2] = (uint8_t)((k_hex_values[t[i]] << 4) | k_hex_values[t[i + 1]]);
  return 1;
}

extern "C" void qv_common__str_trim(const char **text, uint32_t *len) {
  const char *p = *text;
  uint32_t n = *len;
  while (n > 0 && *p == ' ') {
    p++;
    n--;
  }
  while (n > 0 && p[n - 1] == ' ') n--;
  *text = p;
  *len = n;
}

extern "C" uint64_t qv_common__parse_number(const char *text, uint32_t *len) {
  uint64_t value = 0;
  uint32_t i = 0;
  for (; i < *len; i++) {
    // Characters below '0' wrap to huge unsigned values, so one comparison rejects both sides of
    // the digit range.
    unsigned d = (unsigned)(uint8_t)text[i] - '0';
    if (d > 9) break;
    value = value * 10 + d;
  }
  *len = i;
  return value;
}

extern "C" int64_t qv_common__parse_sign_number(const char *text, uint32_t *len) {
  if (*len == 0) return 0;
  bool negative = text[0] == '-';
  if (negative) {
    uint32_t rest = *len - 1;
    uint64_t v = qv_common__parse_number(text + 1, &rest);
    *len = rest;
    // Negating as unsigned also covers 2^63, which an int64_t cannot hold as a positive. For
    // "-12x", rest goes from 3 to 2 and the result is -12.
    return rest == 0 ? 0 : (int64_t)(0 - v);
  }
  return (int64_t)qv_common__parse_number(text, len);
}
