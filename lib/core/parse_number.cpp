// The number reader of parseNumber: an int or a float from text.
#include <string>

#include "foundation/decimal_read.h"
#include "lib/core/native.h"
#include "qv/core_natives.h"

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" {

const char qv_core__integer_out_of_range[] = "integer out of the 64-bit range";

bool qv_core__parse_number(const char *text, uint64_t *value, qv_type_t *tag, const char **why) {
  *why = nullptr;
  const char *p = text;
  bool digits = false;  // a digit read, in the integer part or the fraction
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
  }
  // The integer part: digits, and '_' separators that each pair with the
  // digit after them. A '_' without a digit after it has no reading.
  if (*p == '_') return false;
  uint64_t n = 0;
  bool wide = false;  // the integer part passed 2^64 - 1
  const char *const int_start = p;
  uint32_t separators = 0;
  while (is_digit(*p) || *p == '_') {
    if (*p == '_') {
      if (!is_digit(p[1])) return false;
      separators++;
      p++;
    }
    const uint64_t d = (uint64_t)(*p - '0');
    if (n > (UINT64_MAX - d) / 10)
      wide = true;
    else
      n = n * 10u + d;
    p++;
    digits = true;
  }
  const char *const int_end = p;
  const char *frac_start = p, *frac_end = p;
  bool is_float = false;
  if (*p == '.') {
    p++;
    frac_start = p;
    while (is_digit(*p)) p++;
    frac_end = p;
    digits = digits || frac_end > frac_start;
    is_float = true;
  }
  // A sign or a point alone ("-", ".", "-e5") holds no number.
  if (!digits) return false;

  int64_t exponent = 0;
  const bool scientific = *p == 'e' || *p == 'E';
  if (scientific) {
    p++;
    const bool exp_negative = *p == '-';
    if (exp_negative) p++;
    if (!is_digit(*p)) return false;
    for (; is_digit(*p); p++)
      if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }
  const char *const text_end = p;
  if (!scientific && (*p == 'd' || *p == 'D')) {
    p++;
    is_float = true;
  }
  if (is_float) {
    double x;
    if (separators == 0) {
      x = qv_decimal__magnitude(int_start, int_end, frac_start, frac_end, text_end, exponent);
    } else {
      // The text without its separators, the parts at the same places.
      std::string plain;
      for (const char *q = int_start; q < text_end; q++)
        if (*q != '_') plain += *q;
      const char *d = plain.data();
      const ptrdiff_t cut = (ptrdiff_t)separators;  // all in the integer part
      x = qv_decimal__magnitude(d, d + (int_end - int_start - cut), d + (frac_start - int_start - cut),
                                d + (frac_end - int_start - cut), d + plain.size(), exponent);
    }
    *value = qv_native__bits_of(negative ? -x : x);
    *tag = QV_FLOAT;
  } else {
    // An integer text (no fraction, exponent or suffix) is an int: one
    // beyond the 64-bit range has no reading as one.
    if (wide || n > (negative ? 0x8000000000000000ull : 0x7fffffffffffffffull)) {
      *why = qv_core__integer_out_of_range;
      return false;
    }
    *value = negative ? 0u - n : n;
    *tag = QV_INT;
  }

  while (*p == ' ' || *p == '\t' || *p == '\r') p++;
  return *p == 0 || *p == '\n';
}

}  // extern "C"
