// Number literals with their unit suffixes, character literals, and the
// constants null, true and false, compiled to load_const op pairs.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/compiler.h"

namespace {

struct Suffix {
  const char *text;
  uint32_t length;
  uint8_t tag;
  uint64_t multiplier;
};

constexpr Suffix kSuffixes[] = {
    {"float", 5, QV_FLOAT, 1},
    {"time", 4, QV_TIME, 1},
    {"geo", 3, QV_GEO, 1},
    {"us", 2, QV_DURATION, 1},
    {"ms", 2, QV_DURATION, 1000},
    {"s", 1, QV_DURATION, 1000000},
    {"min", 3, QV_DURATION, 60000000},
    {"hour", 4, QV_DURATION, 3600000000ull},
    {"day", 3, QV_DURATION, 86400000000ull},
    {"week", 4, QV_DURATION, 604800000000ull},
    {"f", 1, QV_FLOAT, 1},
    {"ti2d", 4, QV_TI2D, 1},
    {"ti3d", 4, QV_TI3D, 1},
    {"ti4d", 4, QV_TI4D, 1},
    {"ti5d", 4, QV_TI5D, 1},
    {"ti6d", 4, QV_TI6D, 1},
    {"ti10d", 5, QV_TI10D, 1},
    {"tf2d", 4, QV_TF2D, 1},
    {"tf3d", 4, QV_TF3D, 1},
    {"tf4d", 4, QV_TF4D, 1},
};

inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(uint8_t c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 2^64 as a floating value: conversions to u64 are defined only below it.
constexpr long double kTwo64 = 18446744073709551616.0L;

long double pow10l_int(int64_t e) {
  long double r = 1.0L;
  long double b = 10.0L;
  uint64_t n = (uint64_t)(e < 0 ? -e : e);
  while (n != 0) {
    if (n & 1u) r *= b;
    b *= b;
    n >>= 1;
  }
  return e < 0 ? 1.0L / r : r;
}

uint64_t double_bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

// The double nearest to the decimal number written in [from, to): digits,
// '_' separators, an optional fraction and exponent. Read by the C
// library's correctly rounded conversion: scaling in extended precision
// rounds twice, and where long double is no wider than double (emulators)
// the largest doubles came out as infinity.
double nearest_double(const uint8_t *from, const uint8_t *to) {
  std::string text;
  text.reserve((size_t)(to - from));
  for (const uint8_t *q = from; q < to; q++) {
    if (*q != '_') text.push_back((char)*q);
  }
  return strtod(text.c_str(), nullptr);
}

// Why a text that looks like a number is none.
enum Refusal : uint32_t {
  kNoRefusal = 0,
  kBrokenFraction,   // "1." not followed by a digit: a syntax error of its own
  kIntegerTooLarge,  // integer digits beyond 64 bits
  kScaledTooLarge,   // an integer mantissa scaled by its exponent beyond 64 bits
  kUnitTooLarge,     // a fraction times its unit beyond 64 bits
  kFloatTooLarge,    // a float beyond the largest finite double
};

// The literal at `p`: tag and payload, the end in `end`; false when there
// is none, with the reason in `refusal` when it is one of the above.
bool scan_number(const uint8_t *p, const uint8_t **end, uint32_t *tag, uint64_t *value, Refusal *refusal) {
  bool negative = false;
  if (*p == '+') {
    p++;
  } else if (*p == '-') {
    negative = true;
    p++;
  }
  if (*p == '_') return false;
  const uint8_t *digits_start = p;

  uint64_t integer = 0;
  uint32_t int_digits = 0;
  bool overflow = false;
  while (is_digit(*p) || *p == '_') {
    if (*p == '_') {
      while (*p == '_') p++;
      if (!is_digit(*p)) break;
      continue;
    }
    const uint64_t d = (uint64_t)(*p - '0');
    if (integer > (UINT64_MAX - d) / 10u) overflow = true;
    integer = integer * 10u + d;
    int_digits++;
    p++;
  }

  bool is_float = false;
  long double fvalue = 0.0L;
  if (*p == '.' && p[1] != '.') {
    if (!is_digit(p[1])) {
      *refusal = kBrokenFraction;
      return false;
    }
    p++;
    long double fraction = 0.0L;
    int64_t frac_digits = 0;
    // Digits past the thirtieth significant one change nothing the float
    // can hold; taking them all would overflow the scale to infinity (and
    // the value to NaN) on a few thousand of them.
    while (is_digit(*p)) {
      if (fraction < 1e30L) {
        fraction = fraction * 10.0L + (long double)(*p - '0');
        frac_digits++;
      }
      p++;
    }
    is_float = true;
    fvalue = (long double)integer + fraction / pow10l_int(frac_digits);
  }
  if (int_digits == 0) return false;
  if (overflow) {
    *refusal = kIntegerTooLarge;
    return false;
  }

  while (*p == '_') p++;
  if (*p == 'e' || *p == 'E') {
    p++;
    bool exp_negative = false;
    if (*p == '+') {
      p++;
    } else if (*p == '-') {
      exp_negative = true;
      p++;
    }
    if (!is_digit(*p)) return false;
    int64_t exponent = 0;
    while (is_digit(*p)) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
      p++;
    }
    if (is_float) {
      // Zero stays zero under any exponent (an overflowing scale would
      // otherwise make it NaN).
      if (fvalue != 0.0L) fvalue = exp_negative ? fvalue / pow10l_int(exponent) : fvalue * pow10l_int(exponent);
    } else if (!exp_negative || exponent < (int64_t)int_digits) {
      const double scaled =
          integer == 0 ? 0.0 : (double)integer * pow(10.0, (double)(exp_negative ? -exponent : exponent));
      // A result beyond 64 bits is no literal, as an integer that does not fit.
      if (!(scaled < (double)kTwo64)) {
        *refusal = kScaledTooLarge;
        return false;
      }
      integer = (uint64_t)scaled;
    } else {
      is_float = true;
      fvalue = (long double)integer / pow10l_int(exponent);
    }
    while (*p == '_') p++;
  }

  uint32_t t = is_float ? QV_FLOAT : QV_INT;
  uint64_t v = 0;
  double f = is_float ? nearest_double(digits_start, p) : 0.0;
  const Suffix *suffix = nullptr;
  for (const Suffix &s : kSuffixes) {
    if (strncmp(reinterpret_cast<const char *>(p), s.text, s.length) == 0) {
      suffix = &s;
      break;
    }
  }
  if (suffix != nullptr) {
    p += suffix->length;
    // a duration or time is a signed 64-bit count of microseconds: its
    // magnitude is at most 2^63 - 1, or 2^63 below zero
    const bool signed_micros = suffix->tag == QV_DURATION || suffix->tag == QV_TIME;
    const uint64_t most = !signed_micros ? UINT64_MAX : negative ? 0x8000000000000000ull : 0x7fffffffffffffffull;
    if (is_float && suffix->tag == QV_FLOAT) {
      // f stays the nearest double: the float suffixes scale by 1.
    } else if (is_float) {
      const long double scaled = fvalue * (long double)suffix->multiplier + 0.5L;
      if (!(scaled < (signed_micros ? (long double)most + 1.0L : kTwo64))) {
        *refusal = kUnitTooLarge;
        return false;
      }
      v = (uint64_t)scaled;
    } else if (suffix->tag == QV_FLOAT) {
      f = (double)integer * (double)suffix->multiplier;
    } else {
      if (signed_micros && integer > most / suffix->multiplier) {
        *refusal = kUnitTooLarge;
        return false;
      }
      v = integer * suffix->multiplier;
    }
    t = suffix->tag;
  } else if (!is_float) {
    v = integer;
  }
  if (is_alnum(*p)) return false;

  if (t == QV_FLOAT && !(std::fabs(f) <= DBL_MAX)) {
    *refusal = kFloatTooLarge;
    return false;
  }
  if (t == QV_FLOAT) {
    if (negative) f = -f;
    v = double_bits(f);
  } else if (negative) {
    v = 0u - v;
  }
  *end = p;
  *tag = t;
  *value = v;
  return true;
}


// The bytes a refused literal spans: its sign, digits, '.', exponent and
// suffix, with where its '.' and its exponent stand (null when absent).
struct LiteralText {
  const uint8_t *begin;
  const uint8_t *end;
  const uint8_t *whole_end;  // after the last digit of the whole part
  const uint8_t *dot;
  const uint8_t *exponent;
};

LiteralText literal_text(const uint8_t *p) {
  LiteralText t = {p, p, p, nullptr, nullptr};
  if (*p == '+' || *p == '-') p++;
  while (is_digit(*p) || *p == '_') {
    if (is_digit(*p)) t.whole_end = p + 1;
    p++;
  }
  if (*p == '.' && is_digit(p[1])) {
    t.dot = p++;
    while (is_digit(*p)) p++;
  }
  while (*p == '_') p++;
  if ((*p == 'e' || *p == 'E') &&
      (is_digit(p[1]) || ((p[1] == '+' || p[1] == '-') && is_digit(p[2])))) {
    t.exponent = p;
    p += 2;
    while (is_digit(*p)) p++;
  }
  while (is_alnum(*p) || *p == '_') p++;
  t.end = p;
  return t;
}

// A literal's text for a message: long ones are cut short.
std::string quoted_literal(const LiteralText &t) {
  const size_t n = (size_t)(t.end - t.begin);
  const char *b = reinterpret_cast<const char *>(t.begin);
  return n <= 48 ? std::string(b, n) : std::string(b, 40) + "...";
}

// `better` when it is a literal of its own, spanning all of it and not too
// long to show; empty otherwise.
std::string if_literal(const std::string &better) {
  if (better.size() > 64) return std::string();
  const uint8_t *end = nullptr;
  uint32_t tag = 0;
  uint64_t value = 0;
  Refusal refusal = kNoRefusal;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(better.c_str());
  if (!scan_number(p, &end, &tag, &value, &refusal) || *end != 0) return std::string();
  return better;
}

// The float form of an integer literal with an exponent: ".0" after its
// whole part (1e300 as 1.0e300).
std::string with_fraction(const LiteralText &t) {
  if (t.dot != nullptr || t.exponent == nullptr) return std::string();
  const char *b = reinterpret_cast<const char *>(t.begin);
  std::string better(b, (size_t)(t.whole_end - t.begin));
  better += ".0";
  better.append(reinterpret_cast<const char *>(t.exponent), (size_t)(t.end - t.exponent));
  return if_literal(better);
}

// A number with a fraction written with one digit before its '.' and an
// exponent (123.5 as 1.235e2), so that its whole part fits.
std::string with_exponent(const LiteralText &t) {
  std::string better;
  std::string digits;
  const uint8_t *p = t.begin;
  if (*p == '+' || *p == '-') better += (char)*p++;
  int64_t whole = 0;
  for (; p < t.whole_end; p++) {
    if (!is_digit(*p)) continue;
    if (digits.empty() && *p == '0') continue;
    digits += (char)*p;
    whole++;
  }
  if (digits.empty()) return std::string();
  const uint8_t *q = t.dot + 1;
  while (is_digit(*q)) digits += (char)*q++;
  while (digits.size() > 2 && digits.back() == '0') digits.pop_back();
  better += digits[0];
  better += '.';
  better += digits.size() > 1 ? digits.substr(1) : std::string("0");
  better += 'e';
  better += std::to_string(whole - 1);
  while (*q == '_') q++;
  better.append(reinterpret_cast<const char *>(q), (size_t)(t.end - q));
  return if_literal(better);
}

}  // namespace

extern "C" {

bool qv_compiler__number_refusal(const uint8_t *p, qv_buffer_t *why) {
  const uint8_t *end = nullptr;
  uint32_t tag = 0;
  uint64_t value = 0;
  Refusal refusal = kNoRefusal;
  if (scan_number(p, &end, &tag, &value, &refusal)) return false;
  const LiteralText text = literal_text(p);
  const std::string shown = quoted_literal(text);
  std::string message;
  switch (refusal) {
    case kIntegerTooLarge:
      if (text.dot == nullptr && text.exponent == nullptr) {
        message = "integer literal out of the 64-bit range";
        break;
      }
      message = "the whole part of the number " + shown + " does not fit in 64 bits";
      if (text.dot != nullptr && text.exponent == nullptr) {
        const std::string better = with_exponent(text);
        if (!better.empty()) message += "; write it with an exponent: " + better;
      }
      break;
    case kScaledTooLarge: {
      message = "integer literal " + shown +
                " out of the 64-bit range: a number without a '.' stays an integer under its exponent";
      const std::string better = with_fraction(text);
      if (!better.empty()) message += "; write " + better + " for a float";
      break;
    }
    case kUnitTooLarge:
      message = "literal out of the 64-bit range of its unit";
      break;
    case kFloatTooLarge:
      message = "float literal " + shown + " out of the range of a float (at most about 1.8e308)";
      break;
    default:
      return false;
  }
  qv_buffer__add_cstr(why, message.c_str());
  return true;
}

bool qv_compiler__read_number(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = ctx->states.top;
  const uint8_t *end = nullptr;
  uint32_t tag = 0;
  uint64_t value = 0;
  Refusal refusal = kNoRefusal;
  if (!scan_number(s->cursor, &end, &tag, &value, &refusal)) {
    if (refusal == kBrokenFraction) {
      const uint8_t *p = s->cursor;
      if (*p == '+' || *p == '-') p++;
      qv_compiler__set_error_detail(ctx, QV_CERR_SYNTAX,
                                    *p >= '0' && *p <= '9' ? "a '.' in a number must be followed by a digit: 1.0, not 1."
                                                           : "a '.' stands where a value is expected");
    }
    qv_compiler__fail_state(ctx);
    return false;
  }
  s->cursor = end;
  ctx->literal_tag = tag;
  ctx->literal_value = value;
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__char_literal(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__push_state(ctx);
  qv_compiler_state_t *s = ctx->states.top;
  const uint8_t *p = s->cursor;
  if (p[0] != '\'' || p[1] == 0) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  uint8_t c = p[1];
  p += 2;
  if (c == '\\') {
    if (*p == 0) {
      qv_compiler__fail_state(ctx);
      return false;
    }
    c = qv_compiler__escape(*p);
    p++;
  }
  if (*p != '\'') {
    qv_compiler__fail_state(ctx);
    return false;
  }
  s->cursor = p + 1;
  ctx->literal_tag = QV_CHAR;
  ctx->literal_value = c;
  qv_compiler_validate_scope(ctx);
  return true;
}

bool qv_compiler__constant(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  uint32_t tag = 0;
  uint64_t value = 0;
  bool found = true;
  if (qv_compiler__match_keyword(ctx, QV_KW_NULL)) {
    tag = QV_NULL;
  } else if (qv_compiler__match_keyword(ctx, QV_KW_TRUE)) {
    tag = QV_BOOL;
    value = 1;
  } else if (qv_compiler__match_keyword(ctx, QV_KW_FALSE)) {
    tag = QV_BOOL;
  } else if (ctx->error_code == 0 && (qv_compiler__char_literal(ctx) || qv_compiler__read_number(ctx))) {
    tag = ctx->literal_tag;
    value = ctx->literal_value;
  } else {
    found = false;
  }
  if (!found) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  qv_compiler__emit(ctx, QV_OP_LOAD_CONST, tag);
  qv_compiler__emit_word(ctx, value);
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // extern "C"
