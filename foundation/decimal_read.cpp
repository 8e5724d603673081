// The double nearest to a decimal number in text.
#include "foundation/decimal_read.h"

#include <charconv>

double qv_decimal__magnitude(const char *int_start, const char *int_end, const char *frac_start,
                             const char *frac_end, const char *text_end, int64_t exponent) {
  if (int_start == int_end && frac_start == frac_end) return 0.0;
  double d = 0.0;
  std::from_chars_result r = std::from_chars(int_start, text_end, d, std::chars_format::general);
  if (r.ec == std::errc()) return d;
  // Out of range: the position of the first significant digit against the
  // decimal point, moved by the exponent, tells which end it fell off.
  int64_t lead = 0;
  const char *p = int_start;
  while (p < int_end && *p == '0') p++;
  if (p < int_end) {
    lead = int_end - p;
  } else {
    const char *q = frac_start;
    while (q < frac_end && *q == '0') q++;
    if (q == frac_end) return 0.0;
    lead = -(q - frac_start);
  }
  return lead + exponent > 0 ? __builtin_inf() : 0.0;
}
