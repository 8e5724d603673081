// The number reader of parseNumber: an int or a float from text.
#include <charconv>
#include <cmath>
#include <string>

#include "lib/core/native.h"
#include "qv/core_natives.h"

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The double nearest to the decimal number "int.frac e exp" (the digits
// without separators, each part possibly empty, `exp` with its sign or
// empty), as the C library reads it: the text the writers write reads back
// as the same double. Beyond the finite range infinity, below the smallest
// subnormal number 0.
double decimal_value(const std::string &int_digits, const std::string &frac_digits, const std::string &exp) {
  std::string text = int_digits.empty() ? "0" : int_digits;
  if (!frac_digits.empty()) text += "." + frac_digits;
  if (!exp.empty()) text += "e" + exp;
  double d = 0;
  const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc()) return d;
  // Out of range: where the first significant digit stands against the
  // point, moved by the exponent, tells which end the value fell off.
  const size_t lead = int_digits.find_first_not_of('0');
  int64_t place = 0;
  if (lead != std::string::npos) {
    place = (int64_t)(int_digits.size() - lead);
  } else {
    const size_t first = frac_digits.find_first_not_of('0');
    if (first == std::string::npos) return 0.0;
    place = -(int64_t)first;
  }
  const bool exp_negative = !exp.empty() && exp[0] == '-';
  return place > 0 && !exp_negative ? HUGE_VAL : 0.0;
}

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
  std::string int_digits, frac_digits, exp;
  while (is_digit(*p) || *p == '_') {
    if (*p == '_') {
      if (!is_digit(p[1])) return false;
      p++;
    }
    n = n * 10u + (uint64_t)(*p - '0');
    int_digits += *p;
    p++;
    consumed = true;
  }
  bool is_float = false;
  if (*p == '.') {
    p++;
    consumed = true;
    while (is_digit(*p)) frac_digits += *p++;
    is_float = true;
  }
  if (!consumed) return false;

  if (*p == 'e' || *p == 'E') {
    p++;
    if (*p == '-') exp += *p++;
    if (!is_digit(*p)) return false;
    while (is_digit(*p)) exp += *p++;
    is_float = true;
  } else if (*p == 'd' || *p == 'D') {
    p++;
    is_float = true;
  }
  if (is_float) {
    const double x = decimal_value(int_digits, frac_digits, exp);
    *value = qv_native__bits_of(negative ? -x : x);
    *tag = QV_FLOAT;
  } else {
    *value = negative ? 0u - n : n;
    *tag = QV_INT;
  }

  while (*p == ' ' || *p == '\t' || *p == '\r') p++;
  return *p == 0 || *p == '\n';
}

}  // extern "C"
