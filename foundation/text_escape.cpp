// Escaped text: the language's backslash escapes for quoted text, and the
// escapes that JSON string contents need.
#include <array>

#include "foundation/buffer_grow.h"
#include "qv/buffer.h"

namespace {

// Letter written after a backslash for each byte, 0 when copied as it is.
constexpr std::array<uint8_t, 256> make_lang_table() {
  std::array<uint8_t, 256> t{};
  t[7] = 'a';
  t[8] = 'b';
  t[9] = 't';
  t[10] = 'n';
  t[11] = 'v';
  t[12] = 'f';
  t[13] = 'r';
  t[27] = 'e';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<uint8_t, 256> lang_escape = make_lang_table();

// JSON: the short escapes it knows; 'u' for the other control bytes; '8'
// for the bytes that begin or continue a multi-byte UTF-8 sequence.
constexpr std::array<uint8_t, 256> make_json_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; i++) t[i] = 'u';
  for (int i = 0x80; i < 0x100; i++) t[i] = '8';
  t[8] = 'b';
  t[9] = 't';
  t[10] = 'n';
  t[12] = 'f';
  t[13] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<uint8_t, 256> json_escape = make_json_table();

inline void copy_run(qv_buffer_t *buf, const uint8_t *from, const uint8_t *to) {
  if (to > from) qv_buffer__add_str(buf, from, (uint32_t)(to - from));
}

inline void add_two(qv_buffer_t *buf, uint8_t a, uint8_t b) {
  if (!qv_buffer__ensure(buf, 2)) return;
  buf->data[buf->size] = a;
  buf->data[buf->size + 1] = b;
  buf->size += 2;
}

// The first byte from `s` that is not copied as it is, or `end`.
inline const uint8_t *skip_plain_json(const uint8_t *s, const uint8_t *end) {
  while (s < end && json_escape[*s] == 0) s++;
  return s;
}

// The length of the well-formed UTF-8 sequence at `s` (a byte of 0x80 or
// above), or 0 with `*bad` set to the length of its maximal ill-formed
// prefix: the lead byte and the continuation bytes that could still have
// made a well-formed sequence (at least 1).
inline uint32_t utf8_sequence(const uint8_t *s, const uint8_t *end, uint32_t *bad) {
  const uint8_t c = s[0];
  uint32_t need = 0;
  uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) low = 0xa0;   // overlong below U+0800
    if (c == 0xed) high = 0x9f;  // UTF-16 surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) low = 0x90;   // overlong below U+10000
    if (c == 0xf4) high = 0x8f;  // past U+10FFFF
  }
  // 0x80-0xc1 (continuation bytes and overlong leads) and 0xf5-0xff.
  uint32_t n = 1;
  while (n <= need && s + n < end && s[n] >= low && s[n] <= high) {
    n++;
    low = 0x80;
    high = 0xbf;
  }
  if (need != 0 && n == need + 1) return n;
  *bad = n;
  return 0;
}

}  // namespace

extern "C" {

void qv_buffer__add_str_escaped_custom(qv_buffer_t *buf, const void *bytes, uint32_t len, uint8_t quote) {
  const uint8_t *s = (const uint8_t *)bytes;
  const uint8_t *end = s + len;
  const uint8_t *run = s;
  for (; s < end; s++) {
    uint8_t e = lang_escape[*s];
    if (e == 0 && *s == quote) e = quote;
    if (e == 0) continue;
    copy_run(buf, run, s);
    add_two(buf, '\\', e);
    run = s + 1;
  }
  copy_run(buf, run, end);
}

void qv_buffer__add_str_escaped(qv_buffer_t *buf, const void *bytes, uint32_t len) {
  qv_buffer__add_str_escaped_custom(buf, bytes, len, '"');
}

void qv_buffer__add_str_json_escaped(qv_buffer_t *buf, const void *bytes, uint32_t len) {
  static const char hex[] = "0123456789abcdef";
  const uint8_t *s = (const uint8_t *)bytes;
  const uint8_t *end = s + len;
  const uint8_t *run = s;
  for (;;) {
    s = skip_plain_json(s, end);
    if (s == end) break;
    const uint8_t e = json_escape[*s];
    if (e == '8') {
      uint32_t bad = 0;
      const uint32_t n = utf8_sequence(s, end, &bad);
      if (n != 0) {
        s += n;
        continue;
      }
      copy_run(buf, run, s);
      qv_buffer__add_str(buf, "\xef\xbf\xbd", 3);  // U+FFFD
      s += bad;
      run = s;
      continue;
    }
    copy_run(buf, run, s);
    if (e == 'u') {
      if (!qv_buffer__ensure(buf, 6)) return;
      uint8_t *o = buf->data + buf->size;
      o[0] = '\\';
      o[1] = 'u';
      o[2] = '0';
      o[3] = '0';
      o[4] = (uint8_t)hex[*s >> 4];
      o[5] = (uint8_t)hex[*s & 15];
      buf->size += 6;
    } else {
      add_two(buf, '\\', e);
    }
    s++;
    run = s;
  }
  copy_run(buf, run, end);
}

}  // extern "C"
