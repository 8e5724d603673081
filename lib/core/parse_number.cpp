// The number reader of parseNumber: an int or a float from text.
#include <cmath>

#include "lib/core/native.h"
#include "qv/core_natives.h"

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" {

bool qv_core__parse_number(const char *text, uint64_t *value, qv_type_t *tag) {
  const char *p = text;
  bool consumed = false;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
    consumed = true;
  }
  // The integer part: digits, and '_' separators that each pair with the
  // digit after them. A '_' without a digit after it has no reading.
  if (*p == '_') return false;
  uint64_t n = 0;
  while (is_digit(*p) || *p == '_') {
    if (*p == '_') {
      if (!is_digit(p[1])) return false;
      p++;
    }
    n = n * 10u + (uint64_t)(*p - '0');
    p++;
    consumed = true;
  }
  bool is_float = false;
  double a = 0;
  if (*p == '.') {
    p++;
    consumed = true;
    double f = 0;
    int64_t digits = 0;
    while (is_digit(*p)) {
      f = f * 10 + (double)(*p - '0');
      digits++;
      p++;
    }
    a = f / std::pow(10.0, (double)digits) + (double)n;
    is_float = true;
  }
  if (!consumed) return false;

  if (*p == 'e' || *p == 'E') {
    p++;
    bool exp_negative = false;
    if (*p == '-') {
      exp_negative = true;
      p++;
    }
    if (!is_digit(*p)) return false;
    uint64_t e = 0;
    while (is_digit(*p)) {
      // Beyond any double's exponent the power is 0 or infinite already.
      if (e < 100000u) e = e * 10u + (uint64_t)(*p - '0');
      p++;
    }
    double base = is_float ? a : (double)n;
    double x = base * std::pow(10.0, exp_negative ? -(double)e : (double)e);
    *value = qv_native__bits_of(negative ? -x : x);
    *tag = QV_FLOAT;
  } else if (*p == 'd' || *p == 'D') {
    p++;
    double x = is_float ? a : (double)n;
    *value = qv_native__bits_of(negative ? -x : x);
    *tag = QV_FLOAT;
  } else if (is_float) {
    *value = qv_native__bits_of(negative ? -a : a);
    *tag = QV_FLOAT;
  } else {
    *value = negative ? 0u - n : n;
    *tag = QV_INT;
  }

  while (*p == ' ' || *p == '\t' || *p == '\r') p++;
  return *p == 0 || *p == '\n';
}

}  // extern "C"
