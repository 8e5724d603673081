// Number text of the whole system: fixed and scientific notation of floats
// (the shortest digits that read back as the same double, or as the same
// f32 for the values held in 32 bits) and grouped decimal integers, written
// straight into prepared space.
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/buffer_grow.h"
#include "qv/buffer.h"

namespace {

// "00" to "99".
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The longest grouped text of a 64-bit magnitude: 20 digits, 6 separators.
constexpr uint32_t kGroupedMax = 26;

// Decimal digits of n, in groups of three from the right with `grp` between
// them when it is not 0, written backwards so that they end at `end`.
// Returns where they start.
inline uint8_t *write_grouped_back(uint8_t *end, uint64_t n, uint8_t grp) {
  uint8_t *p = end;
  if (grp == 0) {
    while (n >= 100) {
      const char *pair = kPairs + 2 * (n % 100);
      n /= 100;
      *--p = (uint8_t)pair[1];
      *--p = (uint8_t)pair[0];
    }
    if (n >= 10) {
      *--p = (uint8_t)kPairs[2 * n + 1];
      *--p = (uint8_t)kPairs[2 * n];
    } else {
      *--p = (uint8_t)('0' + n);
    }
    return p;
  }
  // Whole groups, then the leading one of one to three digits.
  while (n >= 1000) {
    const uint32_t g = (uint32_t)(n % 1000);
    n /= 1000;
    *--p = (uint8_t)('0' + g % 10);
    *--p = (uint8_t)kPairs[2 * (g / 10) + 1];
    *--p = (uint8_t)kPairs[2 * (g / 10)];
    *--p = grp;
  }
  if (n >= 100) {
    *--p = (uint8_t)('0' + n % 10);
    n /= 10;
  }
  if (n >= 10) {
    *--p = (uint8_t)kPairs[2 * n + 1];
    *--p = (uint8_t)kPairs[2 * n];
  } else {
    *--p = (uint8_t)('0' + n);
  }
  return p;
}

// Decimal digits of n, grouped as above. Returns the bytes written.
uint32_t write_grouped(uint8_t *out, uint64_t n, uint8_t grp) {
  uint8_t text[kGroupedMax];
  const uint8_t *p = write_grouped_back(text + kGroupedMax, n, grp);
  const uint32_t len = (uint32_t)(text + kGroupedMax - p);
  memcpy(out, p, len);
  return len;
}

inline uint32_t write_text(uint8_t *out, const char *text) {
  size_t len = strlen(text);
  memcpy(out, text, len);
  return (uint32_t)len;
}

// NaN and the infinities have no digits; callers normally handle them first.
inline bool write_non_finite(uint8_t *out, double x, uint32_t *len) {
  if (std::isnan(x)) {
    *len = write_text(out, "NaN");
    return true;
  }
  if (std::isinf(x)) {
    *len = write_text(out, x < 0 ? "-Infinity" : "Infinity");
    return true;
  }
  return false;
}

// The shortest decimal digits that read back as the same double: a finite
// a > 0 is 0.d1d2...dn times 10^(exp + 1), that is d1.d2...dn times 10^exp.
struct decimal_t {
  uint8_t digits[24];
  uint32_t n;
  int exp;
};

// `T` is double or float: the shortest digits that read back as the same
// value of that width.
template <typename T>
inline void shortest(T a, decimal_t *d) {
  char text[40];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, a, std::chars_format::scientific);
  // "d[.ddd]e(+|-)dd[d]"
  const char *p = text;
  uint32_t n = 0;
  d->digits[n++] = (uint8_t)*p++;
  if (*p == '.')
    for (p++; *p != 'e'; p++) d->digits[n++] = (uint8_t)*p;
  p++;
  const bool negative = *p++ == '-';
  int e = 0;
  for (; p < r.ptr; p++) e = e * 10 + (*p - '0');
  d->n = n;
  d->exp = negative ? -e : e;
}

// Fixed notation stays within the 64 bytes callers prepare for decimal
// exponents in this range (every float32 value among them): at most a sign,
// 39 integer digits and 12 separators, or a sign, "0.", 44 zeros and 17
// digits.
constexpr int kFixedExpMax = 38;
constexpr int kFixedExpMin = -45;

// d1.d2...dn E exp, the mantissa keeping one fraction digit at least.
uint32_t write_scientific(uint8_t *out, uint8_t dec, const decimal_t &d) {
  uint8_t *p = out;
  *p++ = d.digits[0];
  *p++ = dec;
  if (d.n > 1) {
    memcpy(p, d.digits + 1, d.n - 1);
    p += d.n - 1;
  } else {
    *p++ = '0';
  }
  *p++ = 'E';
  if (d.exp < 0) *p++ = '-';
  p += write_grouped(p, (uint64_t)(d.exp < 0 ? -d.exp : d.exp), 0);
  return (uint32_t)(p - out);
}

// The digits in fixed notation, kFixedExpMin <= exp <= kFixedExpMax.
uint32_t write_fixed(uint8_t *out, uint8_t dec, uint8_t grp, const decimal_t &d) {
  uint8_t *p = out;
  if (d.exp < 0) {
    *p++ = '0';
    *p++ = dec;
    const uint32_t zeros = (uint32_t)(-d.exp - 1);
    memset(p, '0', zeros);
    p += zeros;
    memcpy(p, d.digits, d.n);
    return (uint32_t)(p + d.n - out);
  }
  // Integer digits: the first exp + 1 digits, zeros past the last one.
  const uint32_t whole = (uint32_t)d.exp + 1;
  for (uint32_t k = 0; k < whole; k++) {
    if (grp != 0 && k > 0 && (whole - k) % 3 == 0) *p++ = grp;
    *p++ = k < d.n ? d.digits[k] : (uint8_t)'0';
  }
  *p++ = dec;
  if (d.n > whole) {
    memcpy(p, d.digits + whole, d.n - whole);
    p += d.n - whole;
  } else {
    *p++ = '0';
  }
  return (uint32_t)(p - out);
}

// Fixed notation of a double or an f32, scientific outside its range.
template <typename T>
uint32_t write_fixed_float(uint8_t *out, uint8_t dec, uint8_t grp, T x) {
  uint32_t len;
  if (write_non_finite(out, x, &len)) return len;
  uint8_t *p = out;
  if (std::signbit(x)) *p++ = '-';
  if (x == 0) {
    *p++ = '0';
    *p++ = dec;
    *p++ = '0';
    return (uint32_t)(p - out);
  }
  decimal_t d;
  shortest(std::fabs(x), &d);
  if (d.exp > kFixedExpMax || d.exp < kFixedExpMin) return (uint32_t)(p - out) + write_scientific(p, dec, d);
  return (uint32_t)(p - out) + write_fixed(p, dec, grp, d);
}

// Scientific notation of a double or an f32.
template <typename T>
uint32_t write_scientific_float(uint8_t *out, uint8_t dec, T x) {
  uint32_t len;
  if (write_non_finite(out, x, &len)) return len;
  uint8_t *p = out;
  if (std::signbit(x)) *p++ = '-';
  decimal_t d;
  if (x == 0) {
    d.digits[0] = '0';
    d.n = 1;
    d.exp = 0;
  } else {
    shortest(std::fabs(x), &d);
  }
  return (uint32_t)(p - out) + write_scientific(p, dec, d);
}

}  // namespace

extern "C" {

uint32_t qv_buffer__ftoa_custom(uint8_t *out, uint8_t dec, uint8_t grp, double x) {
  return write_fixed_float(out, dec, grp, x);
}

uint32_t qv_buffer__ftoa(uint8_t *out, double x) { return qv_buffer__ftoa_custom(out, '.', 0, x); }

uint32_t qv_buffer__etoa_custom(uint8_t *out, uint8_t dec, uint8_t grp, double x) {
  (void)grp;  // the mantissa has a single integer digit: nothing to group
  return write_scientific_float(out, dec, x);
}

uint32_t qv_buffer__etoa(uint8_t *out, double x) { return qv_buffer__etoa_custom(out, '.', 0, x); }

uint32_t qv_buffer__ftoa32_custom(uint8_t *out, uint8_t dec, uint8_t grp, float x) {
  return write_fixed_float(out, dec, grp, x);
}

uint32_t qv_buffer__etoa32_custom(uint8_t *out, uint8_t dec, uint8_t grp, float x) {
  (void)grp;
  return write_scientific_float(out, dec, x);
}

double qv_buffer__f32_as_decimal(float x) {
  if (!std::isfinite(x) || x == 0) return (double)x;
  char text[40];
  const std::to_chars_result w = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific);
  double d;
  const std::from_chars_result r = std::from_chars(text, w.ptr, d, std::chars_format::scientific);
  // Two roundings (to the double, then to the float) could in principle
  // miss the float: the widened value is the answer then.
  if (r.ec != std::errc() || (float)d != x) return (double)x;
  return d;
}

void qv_buffer__add_int(qv_buffer_t *buf, int64_t v, uint8_t grp) {
  uint8_t text[kGroupedMax + 1];
  uint8_t *p = write_grouped_back(text + sizeof text, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, grp);
  if (v < 0) *--p = '-';
  qv_buffer__add_str(buf, p, (uint32_t)(text + sizeof text - p));
}

}  // extern "C"
