// A UTF-8 checker for tests: decodes every sequence to its code point and
// refuses bytes that begin nothing, sequences cut short, longer forms than
// a code point needs, UTF-16 surrogates and code points past U+10FFFF.
#ifndef QV_TESTS_SUPPORT_UTF8_CHECK_H
#define QV_TESTS_SUPPORT_UTF8_CHECK_H

#include <cstdint>
#include <string>

namespace qv_test {

inline bool is_valid_utf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = (uint8_t)s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; k++) {
      const uint8_t t = (uint8_t)s[i + k];
      if ((t & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3f);
    }
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace qv_test

#endif
