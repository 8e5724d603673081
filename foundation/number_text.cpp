// Number text of the whole system: fixed and scientific notation of floats
// and grouped decimal integers, written straight into prepared space.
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

}  // namespace

extern "C" {

uint32_t qv_buffer__ftoa_custom(uint8_t *out, uint8_t dec, uint8_t grp, double x) {
  uint32_t len;
  if (write_non_finite(out, x, &len)) return len;
  uint8_t *p = out;
  if (x < 0) {
    *p++ = '-';
    x = -x;
  }
  x += 0.00000000005;
  if (x >= 18446744073709551616.0)  // the integer part would not fit 64 bits
    return (uint32_t)(p - out) + qv_buffer__etoa_custom(p, dec, grp, x);
  uint64_t n = (uint64_t)x;
  double d = (double)n;
  p += write_grouped(p, n, grp);
  *p++ = dec;
  uint8_t *frac = p;
  double f = (x - d) * 10;
  for (int i = 0; i < 10; i++) {
    int digit = (int)f;
    if (digit > 9) digit = 9;
    if (digit < 0) digit = 0;
    *p++ = (uint8_t)('0' + digit);
    f = (f - digit) * 10;
  }
  while (p > frac + 1 && p[-1] == '0') p--;
  return (uint32_t)(p - out);
}

uint32_t qv_buffer__ftoa(uint8_t *out, double x) { return qv_buffer__ftoa_custom(out, '.', 0, x); }

uint32_t qv_buffer__etoa_custom(uint8_t *out, uint8_t dec, uint8_t grp, double x) {
  uint32_t len;
  if (write_non_finite(out, x, &len)) return len;
  uint8_t *p = out;
  double a = std::fabs(x);
  int E = 0;
  double mantissa = a;
  if (a != 0) {
    // Decimal exponent estimated from the binary one (ilogb and the scaled
    // value equal the exponent field and the 1..2 mantissa for normal
    // numbers, and stay right for subnormal ones).
    int e2 = std::ilogb(a);
    double m = std::ldexp(a, -e2);
    double t = std::fma((double)e2, 0.301029995663981, 0.1760912590558);
    t = std::fma(m - 1.5, 0.289529654602168, t);
    E = (int)t;
    // 10^E = 2^b * frac without a power function. The value is compared and
    // divided in units of 2^b, which gives the quotient a / (2^b * frac)
    // exactly as rounded, without 2^b * frac going subnormal.
    int b = (int)std::fma((double)E, 3.321928094887362, 0.5);
    double z = std::fma((double)E, 2.302585092994046, -((double)b * 0.6931471805599453));
    double z2 = z * z;
    double frac = 1 + 2 * z / (2 - z + z2 / (6 + z2 / (10 + z2 / 14)));
    double scaled = std::ldexp(a, -b);
    if (scaled < frac) {
      E--;
      frac /= 10;
    }
    if (E != 0) mantissa = scaled / frac;
  }
  if (x < 0) *p++ = '-';
  p += qv_buffer__ftoa_custom(p, dec, grp, mantissa);
  *p++ = 'E';
  if (E < 0) *p++ = '-';
  p += write_grouped(p, (uint64_t)(E < 0 ? -(int64_t)E : (int64_t)E), 0);
  return (uint32_t)(p - out);
}

uint32_t qv_buffer__etoa(uint8_t *out, double x) { return qv_buffer__etoa_custom(out, '.', 0, x); }

void qv_buffer__add_int(qv_buffer_t *buf, int64_t v, uint8_t grp) {
  uint8_t text[kGroupedMax + 1];
  uint8_t *p = write_grouped_back(text + sizeof text, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, grp);
  if (v < 0) *--p = '-';
  qv_buffer__add_str(buf, p, (uint32_t)(text + sizeof text - p));
}

}  // extern "C"
