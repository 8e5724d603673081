// The double nearest to a decimal number in text, as the C library reads
// it, with the end it falls off when out of range: the readers of numbers
// (JSON, parseNumber) share it.
#ifndef QV_FOUNDATION_DECIMAL_READ_H
#define QV_FOUNDATION_DECIMAL_READ_H

#include <cstdint>

// The magnitude of a decimal number whose digits were checked by the
// caller: [int_start, text_end) is "digits[.digits][e[+-]digits]" (either
// part of the mantissa may be empty; both empty read as 0), the fraction
// digits are [frac_start, frac_end) (empty, at int_end, without a point).
// `exponent` is the scanned exponent (saturated); it decides overflow
// against underflow when the conversion reports a result out of range:
// beyond the finite range infinity, below the smallest subnormal number 0.
double qv_decimal__magnitude(const char *int_start, const char *int_end, const char *frac_start,
                             const char *frac_end, const char *text_end, int64_t exponent);

#endif
