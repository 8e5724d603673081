// The CSV field lexer, the NULL test, the number and boolean parsers and the
// line parser.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "foundation/base64.h"
#include "foundation/decimal_read.h"
#include "foundation/bytes.h"
#include "lib/core/date.h"
#include "lib/core/native.h"
#include "lib/core/time_units.h"
#include "lib/core/tz_db.h"
#include "lib/io/csv_format.h"
#include "qv/array.h"
#include "qv/json.h"
#include "qv/std_types.h"

namespace {

constexpr uint32_t kUtc = 177;

inline bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; }
inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

void trim(const char **text, uint32_t *len) {
  const char *t = *text;
  uint32_t n = *len;
  while (n > 0 && is_blank((uint8_t)t[0])) {
    t++;
    n--;
  }
  while (n > 0 && is_blank((uint8_t)t[n - 1])) n--;
  *text = t;
  *len = n;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double nearest to (v + a fraction when `sticky`) * 2^exp2, v not 0,
// rounded half to even.
double round_to_double(unsigned __int128 v, bool sticky, int exp2) {
  const uint64_t hi = (uint64_t)(v >> 64);
  const int bits = hi != 0 ? 128 - __builtin_clzll(hi) : 64 - __builtin_clzll((uint64_t)v);
  if (bits <= 53 && !sticky) return std::ldexp((double)(uint64_t)v, exp2);
  // Keep 53 bits (more room below them when v is short), the rest decides.
  const int drop = bits - 53;
  uint64_t m;
  bool up;
  if (drop > 0) {
    const unsigned __int128 rest = v & (((unsigned __int128)1 << drop) - 1);
    const unsigned __int128 half = (unsigned __int128)1 << (drop - 1);
    m = (uint64_t)(v >> drop);
    up = rest > half || (rest == half && (sticky || (m & 1) != 0));
  } else {
    // Not reached with a fraction: quotients keep at least 62 bits.
    return std::ldexp((double)(uint64_t)v, exp2);
  }
  int e = exp2 + drop;
  if (up && ++m == (1ull << 53)) {
    m >>= 1;
    e++;
  }
  // m has 53 bits: a normal double is put together from its fields.
  const int biased = e + 52 + 1023;
  if (biased < 1 || biased > 2046) return std::ldexp((double)m, e);
  const uint64_t fields = ((uint64_t)biased << 52) | (m & ((1ull << 52) - 1));
  double d;
  memcpy(&d, &fields, sizeof d);
  return d;
}

constexpr uint64_t kPow10u[] = {1ull,
                                10ull,
                                100ull,
                                1000ull,
                                10000ull,
                                100000ull,
                                1000000ull,
                                10000000ull,
                                100000000ull,
                                1000000000ull,
                                10000000000ull,
                                100000000000ull,
                                1000000000000ull,
                                10000000000000ull,
                                100000000000000ull,
                                1000000000000000ull,
                                10000000000000000ull,
                                100000000000000000ull,
                                1000000000000000000ull,
                                10000000000000000000ull};

// mant * 10^e correctly rounded, for |e| <= 19 and mant not 0.
double scale_exact(uint64_t mant, int e) {
  if (e >= 0) return round_to_double((unsigned __int128)mant * kPow10u[e], false, 0);
  // The numerator shifted to 63 bits more than the divisor: its high word
  // is below the divisor, so one 128-by-64 division gives a quotient of 62
  // to 64 bits, and the remainder tells whether anything is left below it.
  const uint64_t d = kPow10u[-e];
  const int s = (64 - __builtin_clzll(d)) + 63 - (64 - __builtin_clzll(mant));
  const unsigned __int128 num = (unsigned __int128)mant << s;
  uint64_t q, r;
#if defined(__x86_64__)
  __asm__("divq %[d]" : "=a"(q), "=d"(r) : "a"((uint64_t)num), "d"((uint64_t)(num >> 64)), [d] "rm"(d));
#else
  q = (uint64_t)(num / d);
  r = (uint64_t)(num % d);
#endif
  return round_to_double(q, r != 0, -s);
}

// ---- short roads for plain field text ----

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte scans read words little-endian");

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of every byte of x that is zero; the lowest one marked is
// exact (a borrow only marks bytes above a zero byte).
inline uint64_t zero_bytes(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// The end of plain field text from p: the first separator, line feed or
// NUL, or `le`; eight bytes at a time.
inline const char *field_end(const char *p, const char *le, uint8_t sep) {
  const uint64_t s = kOnes * sep, lf = kOnes * '\n';
  while (le - p >= 8) {
    uint64_t x;
    memcpy(&x, p, 8);
    const uint64_t hit = zero_bytes(x ^ s) | zero_bytes(x ^ lf) | zero_bytes(x);
    if (hit != 0) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
  while (p < le && (uint8_t)*p != sep && *p != '\n' && *p != '\0') p++;
  return p;
}

inline bool ends_field(const char *p, const char *le, uint8_t sep) {
  return p == le || (uint8_t)*p == sep || *p == '\n' || *p == '\0';
}

// Whether the line ends at p, past the carriage returns of a CR LF line
// end: the end of the input, a line feed or a NUL follows them.
inline bool ends_line(const char *p, const char *le) {
  while (p < le && *p == '\r') p++;
  return p == le || *p == '\n' || *p == '\0';
}

// How many bytes at the start of the word are digits (0 to 8).
inline int leading_digits(uint64_t x) {
  // A digit is 0x3_ and stays 0x3_ when 6 is added; a carry out of a byte
  // only reaches bytes after a non-digit.
  const uint64_t f = 0xF0F0F0F0F0F0F0F0ull, z = 0x3030303030303030ull;
  const uint64_t other = ((x & f) ^ z) | (((x + 0x0606060606060606ull) & f) ^ z);
  return other == 0 ? 8 : __builtin_ctzll(other) >> 3;
}

// The value of the first n (1 to 8) bytes of the word, all digits.
inline uint64_t digits_value(uint64_t x, int n) {
  // The digits to the top bytes, zeros below them: the first digit is then
  // the most significant of eight; pairs, fours and eights are combined.
  uint64_t v = (x - 0x3030303030303030ull) << (8 * (8 - n));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
}

// Reads digits from *p into *digits (as *digits * 10^count + them), up to
// a non-digit, the line's end or `limit` digits read in all; the count.
// Past `limit` the value is no longer meaningful.
inline int read_digits(const char **p, const char *le, uint64_t *digits, int limit) {
  const char *q = *p;
  uint64_t d = *digits;
  int n = 0;
  while (le - q >= 8) {
    uint64_t x;
    memcpy(&x, q, 8);
    const int k = leading_digits(x);
    if (k == 0) break;
    d = d * kPow10u[k] + digits_value(x, k);
    q += k;
    n += k;
    if (k < 8 || n > limit) break;
  }
  if (le - q < 8)
    while (q < le && is_digit((uint8_t)*q) && n <= limit) {
      d = d * 10 + (uint8_t)(*q++ - '0');
      n++;
    }
  *p = q;
  *digits = d;
  return n;
}

// A plain number that ends its field: an optional sign, 1 to 18 integer
// digits and, for a float, the decimal separator and digits, 19 digits in
// all at most. Its value as qv_io_csv__parse_number gives it and the
// cursor after it; false, nothing moved, for any other text, which then
// takes the general road.
inline bool quick_number(const char **cursor, const char *le, uint8_t sep, uint8_t decimal, uint64_t *v,
                         uint32_t *tag) {
  const char *p = *cursor;
  bool neg = false;
  if (p < le && (*p == '-' || *p == '+')) neg = *p++ == '-';
  uint64_t digits = 0;
  const int int_n = read_digits(&p, le, &digits, 18);
  if (int_n == 0 || int_n > 18) return false;
  if (ends_field(p, le, sep)) {
    *v = neg ? (uint64_t)0 - digits : digits;
    *tag = QV_INT;
    *cursor = p;
    return true;
  }
  if ((uint8_t)*p != decimal) return false;
  p++;
  const int frac_n = read_digits(&p, le, &digits, 19 - int_n);
  if (frac_n == 0 || int_n + frac_n > 19 || !ends_field(p, le, sep)) return false;
  // The general road's steps for 19 digits and a negative exponent of 19
  // at most: a correctly rounded division when both operands are exact,
  // else the exact scaling.
  double d;
  if (digits <= (1ull << 53))
    d = (double)digits / kPow10[frac_n];
  else
    d = scale_exact(digits, -frac_n);
  if (neg) d = -d;
  memcpy(v, &d, sizeof d);
  *tag = QV_FLOAT;
  *cursor = p;
  return true;
}

// Where quoted text that starts at r stops: on its closing delimiter, or,
// when it is not closed, on a NUL byte or at `end`. Line feeds are part of
// the text. A doubled delimiter stands for one and a backslash takes the
// byte after it as it is: *escaped is set when either is met.
inline const char *quoted_end(const char *r, const char *end, uint8_t delimiter, bool *escaped) {
  const uint64_t d = kOnes * delimiter, bs = kOnes * '\\';
  for (;;) {
    // Eight bytes at a time up to a delimiter, a backslash or a NUL.
    for (; end - r >= 8; r += 8) {
      uint64_t x;
      memcpy(&x, r, 8);
      const uint64_t hit = zero_bytes(x ^ d) | zero_bytes(x ^ bs) | zero_bytes(x);
      if (hit != 0) {
        r += __builtin_ctzll(hit) >> 3;
        break;
      }
    }
    while (r < end && (uint8_t)*r != delimiter && *r != '\\' && *r != '\0') r++;
    if (r == end || *r == '\0') return r;
    if ((uint8_t)*r == delimiter) {
      if (r + 1 < end && (uint8_t)r[1] == delimiter) {
        *escaped = true;
        r += 2;
        continue;
      }
      return r;
    }
    *escaped = true;  // a backslash
    if (r + 1 == end || r[1] == '\0') return r + 1;
    r += 2;
  }
}

// The decoded escape of the writer's backslash escapes; other bytes stand
// for themselves.
uint8_t unescape(uint8_t c) {
  switch (c) {
    case 'a': return 0x07;
    case 'b': return 0x08;
    case 't': return 0x09;
    case 'n': return 0x0a;
    case 'v': return 0x0b;
    case 'f': return 0x0c;
    case 'r': return 0x0d;
    case 'e': return 0x1b;
    default: return c;
  }
}

// The float words of the text form, in any letter case: nan (the quiet
// NaN) and Infinity with an optional sign.
bool float_word(const char *text, uint32_t len, uint64_t *bits) {
  if (len == 3 && strncasecmp(text, "nan", 3) == 0) {
    *bits = 0x7FF8000000000000ull;
    return true;
  }
  const bool sign = len == 9 && (text[0] == '-' || text[0] == '+');
  if (!((len == 8 || sign) && strncasecmp(text + (sign ? 1 : 0), "infinity", 8) == 0)) return false;
  *bits = text[0] == '-' ? 0xFFF0000000000000ull : 0x7FF0000000000000ull;
  return true;
}

// How converting one field went.
enum field_status { FIELD_OK, FIELD_IGNORED, FIELD_FAILED };

constexpr char kMandatory[] = "no value in a mandatory column";

struct line_t {
  qv_csv_format_t *f;
  qv_machine_t *m;
  qv_object_t *target;
  const qv_program_type_t *type;  // null for an Array target
  uint32_t ignored;
  // The field being read, for messages: its index, its column (null when
  // untyped), where it starts and its text (none for a null field).
  uint32_t i;
  const qv_csv_column_t *col;
  const char *start;
  const char *text;
  uint32_t text_len;
  bool has_text;
};

// The field at p: index i, its column, no text yet.
inline void at_field(line_t &l, uint32_t i, const char *p) {
  const qv_csv_format_t *f = l.f;
  l.i = i;
  l.col = i < f->count && f->columns[i].defined ? &f->columns[i] : nullptr;
  l.start = p;
  l.has_text = false;
}

// A field's text in a message: quoted and escaped, cut after kShownText
// bytes (at the start of a character).
constexpr uint32_t kShownText = 60;

void add_shown_text(qv_buffer_t *b, const char *text, uint32_t len) {
  uint32_t n = len;
  if (n > kShownText) {
    n = kShownText;
    while (n > 0 && ((uint8_t)text[n] & 0xC0) == 0x80) n--;
  }
  qv_buffer__add_char(b, '"');
  qv_buffer__add_str_escaped_custom(b, text, n, '"');
  qv_buffer__add_cstr(b, n < len ? "...\"" : "\"");
}

// Starts the error of the field being read: the code and "column N: ",
// N counting from 1, with the column's name when it has one.
void field_error(const line_t &l, uint32_t code) {
  qv_buffer_t *b = &l.m->error_msg;
  qv_native__fail(l.m, code, "column ");
  qv_buffer__add_int(b, (int64_t)l.i + 1, 0);
  if (l.col != nullptr && l.col->name != nullptr) {
    qv_buffer__add_cstr(b, " (");
    qv_buffer__add_str(b, l.col->name, l.col->name_len);
    qv_buffer__add_char(b, ')');
  }
  qv_buffer__add_cstr(b, ": ");
}

// The field fails: "column N: <what>".
field_status fail(const line_t &l, const char *what) {
  field_error(l, QV_ERROR_RUNTIME_ERROR);
  qv_native__msg(l.m, what);
  return FIELD_FAILED;
}

// A failure that is no fault of the field (memory running out): the
// message leaves the field out.
field_status fail_unplaced(const line_t &l, const char *message) {
  qv_native__fail(l.m, QV_ERROR_RUNTIME_ERROR, message);
  return FIELD_FAILED;
}

// The field's text fails: "column N: \"<text>\" <what>".
field_status fail_text(const line_t &l, const char *what) {
  if (!l.has_text) return fail(l, what);
  field_error(l, QV_ERROR_RUNTIME_ERROR);
  add_shown_text(&l.m->error_msg, l.text, l.text_len);
  qv_native__msg(l.m, " ");
  qv_native__msg(l.m, what);
  return FIELD_FAILED;
}

// A String of the text; null when memory runs out.
qv_object_t *new_string(const char *text, uint32_t len) { return qv_core_string__try_create_from(text, len); }

// A String field; the runtime error when memory runs out.
field_status string_field(const line_t &l, const char *text, uint32_t len, uint64_t *v, uint32_t *tag) {
  qv_object_t *s = new_string(text, len);
  if (s == nullptr) return fail_unplaced(l, "out of memory");
  *v = reinterpret_cast<uint64_t>(s);
  *tag = QV_OBJECT;
  return FIELD_OK;
}

// A field without a description: its text trimmed, unless quotes bound it
// (a quoted text keeps its blanks), then a number or a boolean when it
// reads as one, else a String.
field_status untyped(const line_t &l, const char *text, uint32_t len, bool quoted, bool infer, uint64_t *v,
                     uint32_t *tag) {
  if (!quoted) trim(&text, &len);
  if (infer) {
    if (qv_io_csv__parse_number(text, len, v, tag, l.f->decimal, l.f->thousands)) return FIELD_OK;
    bool b;
    if (qv_io_csv__parse_bool(text, len, &b)) {
      *v = b ? 1 : 0;
      *tag = QV_BOOL;
      return FIELD_OK;
    }
  }
  return string_field(l, text, len, v, tag);
}

field_status string_column(const line_t &l, const qv_csv_column_t *c, const char *text, uint32_t len, uint64_t *v,
                           uint32_t *tag) {
  if (c->encoder != 0) {
    qv_buffer_t *out = &l.f->scratch[1];
    out->size = 0;
    if (!qv_buffer__try_prepare(out, (uint64_t)len + 4)) return fail_unplaced(l, "out of memory");
    uint64_t n = 0;
    if (c->encoder == 1)
      n = qv_crypto__base64_decode(text, len, out->data);
    else if (c->encoder == 2)
      n = qv_crypto__base64url_decode(text, len, out->data);
    else if (c->encoder == 3) {
      qv_common__hex2bin(out->data, text, len);
      n = len / 2;
    } else {
      n = len;
      memcpy(out->data, text, len);
    }
    text = reinterpret_cast<const char *>(out->data);
    len = (uint32_t)n;
  }
  if (c->trim) trim(&text, &len);
  if (c->try_number && qv_io_csv__parse_number(text, len, v, tag, l.f->decimal, l.f->thousands)) return FIELD_OK;
  if (c->try_json) {
    const uint32_t said = l.m->error_msg.size;
    if (qv_io_json__parse_str(l.m, v, tag, text, len)) return FIELD_OK;
    // A text that is no JSON stays a String; the reader's error is not ours.
    l.m->error_code = QV_ERROR_NONE;
    l.m->error_msg.size = said;
  }
  return string_field(l, text, len, v, tag);
}

// The instant of "YYYY-MM-DDTHH:MM:SS" with an optional "Z", read as UTC,
// in microseconds; false for any other text (which takes the general road).
// With `day`, a text of the same day as the last one reuses its day count.
bool plain_iso_utc(const char *t, uint32_t len, int64_t *us, qv_csv_column_t *day = nullptr) {
  if (len != 19 && !(len == 20 && t[19] == 'Z')) return false;
  // Three words: "YYYY-MM-", "DDTHH:MM" and "HH:MM:SS" (the last one
  // overlapping the second); digits where digits belong (as in
  // leading_digits), the punctuation byte for byte.
  uint64_t a, b, c;
  memcpy(&a, t, 8);
  memcpy(&b, t + 8, 8);
  memcpy(&c, t + 11, 8);
  const uint64_t f = 0xF0F0F0F0F0F0F0F0ull, z = 0x3030303030303030ull, six = 0x0606060606060606ull;
  auto other = [=](uint64_t x) { return ((x & f) ^ z) | (((x + six) & f) ^ z); };
  // The time of day: "THH:MM" of the second word, ":SS" of the third.
  if ((other(b) & 0xFFFF00FFFF000000ull) != 0 || (b & 0x0000FF0000FF0000ull) != 0x00003A0000540000ull ||
      (other(c) & 0xFFFF000000000000ull) != 0 || (c & 0x0000FF0000000000ull) != 0x00003A0000000000ull)
    return false;
  const uint64_t low = 0x0F0F0F0F0F0F0F0Full;  // the digits' values
  auto two = [](uint64_t x, int i) { return (int)((x >> (8 * i)) & 0xFF) * 10 + (int)((x >> (8 * i + 8)) & 0xFF); };
  const uint64_t bv = b & low, cv = c & low;
  const int h = two(bv, 3), mi = two(bv, 6), se = two(cv, 6);
  if (h > 23 || mi > 59 || se > 59) return false;
  int64_t days;
  if (day != nullptr && day->day_known && day->day_start == a && day->day_end == (uint16_t)b) {
    days = day->day_count;
  } else {
    // The day: "YYYY-MM-" and the two digits after it.
    if ((other(a) & 0x00FFFF00FFFFFFFFull) != 0 || (a & 0xFF0000FF00000000ull) != 0x2D00002D00000000ull ||
        (other(b) & 0xFFFFull) != 0)
      return false;
    const uint64_t av = a & low;
    const int64_t y = two(av, 0) * 100 + two(av, 2);
    const int mo = two(av, 5), d = two(bv, 0);
    static const uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
    // Days from the civil date (proleptic Gregorian).
    const int64_t yy = mo <= 2 ? y - 1 : y;
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const int64_t yoe = yy - era * 400;
    const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    days = era * 146097 + doe - 719468;
    if (day != nullptr) {
      day->day_known = 1;
      day->day_start = a;
      day->day_end = (uint16_t)b;
      day->day_count = days;
    }
  }
  *us = ((days * 24 + h) * 60 + mi) * 60000000ll + se * 1000000ll;
  return true;
}

field_status date_column(const line_t &l, const qv_csv_column_t *c, const char *text, uint32_t len, uint64_t *v,
                         uint32_t *tag) {
  int64_t plain;
  if (c->as_time && c->format == nullptr && (c->zone == kUtc || (len == 20 && text[19] == 'Z')) &&
      plain_iso_utc(text, len, &plain)) {
    *v = (uint64_t)plain;
    *tag = QV_TIME;
    return FIELD_OK;
  }
  qv_tm_t fields;
  memset(&fields, 0, sizeof fields);
  qv_tz_offset_t offset;
  memset(&offset, 0, sizeof offset);
  bool parsed;
  if (c->format != nullptr) {
    char copy[256];
    if (len >= sizeof copy) return fail_text(l, "is not a date");
    memcpy(copy, text, len);
    copy[len] = '\0';
    // A numeric offset read by the format has already moved the fields to
    // UTC: they then stand as ISO text with a zero offset does.
    bool offset_read = false;
    parsed = qv_date__parse_with_offset(copy, len, c->format, &fields, &offset_read) != nullptr;
    offset.present = offset_read ? 1 : 0;
  } else {
    parsed = qv_core_time__parse_iso(text, len, &fields, &offset) == 1;
  }
  if (!parsed) return fail_text(l, "is not a date");
  if (c->as_time) {
    int64_t seconds;
    if (offset.present) {
      fields.hour += offset.hours;
      fields.min += offset.minutes;
      seconds = qv_mktime_safe(&fields);
    } else {
      seconds = qv_mktime_safe(&fields);
      if (c->zone != kUtc) {
        int64_t utc = seconds;
        qv_dtz_time_zone_to_utc(c->zone, seconds, &utc, nullptr);
        seconds = utc;
      }
    }
    int64_t us;
    if (__builtin_mul_overflow(seconds, (int64_t)1000000, &us) || __builtin_add_overflow(us, fields.us, &us))
      return fail_text(l, "is a date out of the time range");
    *v = (uint64_t)us;
    *tag = QV_TIME;
    return FIELD_OK;
  }
  qv_object_t *date = nullptr;
  const int rc = qv_core_date__from_iso_fields(&fields, &offset, c->zone, &date);
  if (rc == QV_DATE_IN_GAP) return fail_text(l, "is not a date: a local time its zone skips");
  if (rc != QV_DATE_OK) return fail_text(l, "is not a date");
  *v = reinterpret_cast<uint64_t>(date);
  *tag = QV_OBJECT;
  return FIELD_OK;
}

// A decimal number of units as microseconds, truncated toward zero from
// the exact product (a float product would put 1.005 ms at 1004 µs). The
// text is a number qv_io_csv__parse_number took. False when it has more
// than 38 significant digits or 24 decimals, or the product leaves the
// range: the float steps then decide.
bool exact_units(const char *text, uint32_t len, uint8_t decimal, uint8_t thousands, int64_t unit, int64_t *us) {
  using u128 = unsigned __int128;
  uint32_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') neg = text[i++] == '-';
  u128 mant = 0;
  uint32_t sig = 0;
  int64_t scale = 0;  // the value is mant * 10^scale
  auto digit = [&](uint8_t c) {
    if (sig == 38) return false;
    mant = mant * 10 + (c - '0');
    if (mant != 0) sig++;
    return true;
  };
  for (; i < len; i++) {
    const uint8_t c = (uint8_t)text[i];
    if (is_digit(c)) {
      if (!digit(c)) return false;
    } else if (c != thousands) {
      break;
    }
  }
  if (i < len && (uint8_t)text[i] == decimal) {
    for (i++; i < len && is_digit((uint8_t)text[i]); i++) {
      if (!digit((uint8_t)text[i])) return false;
      scale--;
    }
  }
  if (i < len && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    bool eneg = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    int64_t e = 0;
    for (; i < len && is_digit((uint8_t)text[i]); i++)
      if (e < 100000) e = e * 10 + (text[i] - '0');
    scale += eneg ? -e : e;
  }
  const u128 limit = (u128)1 << 63;  // the magnitude of the most negative int
  const u128 most = limit / (uint64_t)unit;
  u128 v;
  if (mant == 0) {
    v = 0;
  } else if (scale >= 0) {
    for (; scale > 0; scale--) {
      if (mant > limit) return false;
      mant *= 10;
    }
    if (mant > most) return false;
    v = mant * (uint64_t)unit;
  } else {
    if (scale < -24) return false;
    u128 p = 1;
    for (; scale < 0; scale++) p *= 10;
    const u128 whole = mant / p, rest = mant % p;  // rest * unit < 10^24 * 2^45
    if (whole > most) return false;
    v = whole * (uint64_t)unit + rest * (uint64_t)unit / p;
  }
  if (v > (neg ? limit : limit - 1)) return false;
  *us = neg ? (int64_t)((uint64_t)0 - (uint64_t)v) : (int64_t)(uint64_t)v;
  return true;
}

// A number times a unit, as microseconds.
field_status scaled(const line_t &l, const char *text, uint32_t len, int64_t unit, uint32_t result_tag, uint64_t *v,
                    uint32_t *tag) {
  uint64_t n;
  uint32_t t;
  if (!qv_io_csv__parse_number(text, len, &n, &t, l.f->decimal, l.f->thousands)) return fail_text(l, "is not a number");
  int64_t us;
  if (t == QV_INT) {
    if (__builtin_mul_overflow((int64_t)n, unit, &us)) return fail_text(l, "is out of range for its column");
  } else if (!exact_units(text, len, l.f->decimal, l.f->thousands, unit, &us)) {
    double d;
    memcpy(&d, &n, sizeof d);
    d *= (double)unit;
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0))
      return fail_text(l, "is out of range for its column");
    us = (int64_t)d;
  }
  *v = (uint64_t)us;
  *tag = result_tag;
  return FIELD_OK;
}

field_status typed(const line_t &l, const qv_csv_column_t *c, const char *text, uint32_t len, uint64_t *v,
                   uint32_t *tag) {
  const uint32_t k = c->kind;
  if (k == qv_io_CsvColumnString) return string_column(l, c, text, len, v, tag);
  if (k == qv_io_CsvColumnIgnored) return FIELD_IGNORED;
  trim(&text, &len);
  if (len == 0) {
    if (k == qv_io_CsvColumnFloat) return fail_text(l, "is not a float");
    if (c->mandatory) return fail(l, kMandatory);
    *v = 0;
    *tag = QV_NULL;
    return FIELD_OK;
  }
  if (k == qv_io_CsvColumnInteger) {
    if (!qv_io_csv__parse_number(text, len, v, tag, l.f->decimal, l.f->thousands)) {
      // Tell an integer too large for the column from a text that is none.
      uint32_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
      bool digits = i < len;
      for (; i < len; i++) digits = digits && (is_digit((uint8_t)text[i]) || (uint8_t)text[i] == l.f->thousands);
      return fail_text(l, digits ? "is out of the int range" : "is not an int");
    }
    if (*tag != QV_INT) return fail_text(l, "is a float, not an int");
    return FIELD_OK;
  }
  if (k == qv_io_CsvColumnFloat) {
    if (float_word(text, len, v)) {
      *tag = QV_FLOAT;
      return FIELD_OK;
    }
    if (!qv_io_csv__parse_number(text, len, v, tag, l.f->decimal, l.f->thousands)) return fail_text(l, "is not a float");
    if (*tag == QV_INT) {
      const double d = (double)(int64_t)*v;
      memcpy(v, &d, sizeof d);
      *tag = QV_FLOAT;
    }
    return FIELD_OK;
  }
  if (k == qv_io_CsvColumnBoolean) {
    bool b;
    if (!qv_io_csv__parse_bool(text, len, &b)) return fail_text(l, "is not a boolean");
    *v = b ? 1 : 0;
    *tag = QV_BOOL;
    return FIELD_OK;
  }
  if (k == qv_io_CsvColumnTime) return scaled(l, text, len, c->unit_us, QV_TIME, v, tag);
  if (k == qv_io_CsvColumnDuration) return scaled(l, text, len, c->unit_us, QV_DURATION, v, tag);
  if (k == qv_io_CsvColumnDate) return date_column(l, c, text, len, v, tag);
  return fail(l, "wrong column csv type");
}

// A field beyond the format's columns_size.
void fail_columns_size(const line_t &l) {
  fail(l, "more fields than columns_size (");
  qv_native__msg_int(l.m, l.f->columns_size);
  qv_native__msg(l.m, ")");
}

// The text of a program symbol (a type's or a field's name).
void add_symbol(qv_buffer_t *b, const qv_program_t *prog, uint32_t id) {
  const qv_program_symbol_t *sym = qv_program__get_symbol(prog, id);
  if (sym != nullptr) qv_buffer__add_str(b, sym->bytes, (uint32_t)sym->length);
}

// Stores a value at field position i. The value's reference goes to the
// target (*kept set) when it can move there as it is, else stays the
// caller's.
bool store(line_t &l, uint32_t i, uint64_t v, uint32_t tag, bool *kept) {
  *kept = false;
  if (l.type == nullptr) {
    qv_core_array_t *a = reinterpret_cast<qv_core_array_t *>(l.target);
    // A plain Array with room takes a value, and a new object's only
    // reference, directly.
    if (a->header.owner == nullptr && a->size < a->capacity &&
        (tag != QV_OBJECT || reinterpret_cast<qv_object_t *>(v)->owner == nullptr)) {
      a->cells[a->size].payload = v;
      a->cells[a->size].tag = tag;
      a->cells[a->size].unused = 0;
      a->size++;
      *kept = true;
      return true;
    }
    if (qv_core_array__add_slot(l.target, v, tag, l.m)) return true;
    fail_unplaced(l, "can't append to the Array");
    return false;
  }
  const uint32_t field = i - l.ignored;
  if (field >= l.type->fields.table.size) {
    fail(l, "more fields than ");
    add_symbol(&l.m->error_msg, l.m->program, l.type->name);
    qv_native__msg(l.m, " has");
    return false;
  }
  // An int fits a float field.
  if (tag == QV_INT && l.type->fields.table.data[field].tag == QV_FLOAT) {
    const double d = (double)(int64_t)v;
    memcpy(&v, &d, sizeof d);
    tag = QV_FLOAT;
  }
  if (qv_object__set_at(l.target, field, v, (qv_type_t)tag, l.m)) return true;
  // The value is not of the field's type (a null: the field is not nullable).
  const bool none = tag == QV_NULL || (tag == QV_OBJECT && v == 0);
  if (none)
    fail(l, "no value for field ");
  else
    fail_text(l, "does not fit field ");
  add_symbol(&l.m->error_msg, l.m->program, l.type->fields.table.data[field].name);
  if (none) qv_native__msg(l.m, ", which takes no null");
  return false;
}

void release(qv_machine_t *m, uint64_t v, uint32_t tag) {
  if (tag == QV_OBJECT && v != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(v), m);
}

// The short road of plain field text at p (its first byte visible, neither
// the separator nor the string delimiter), by the field's column (none:
// untyped): true with the value and *end after the text, false when the
// text needs the general road.
inline bool short_road(const qv_csv_format_t *f, qv_csv_column_t *col, bool infer, const char *p, const char *le,
                       const char **end, uint64_t *v, uint32_t *tag) {
  const uint8_t sep = f->separator;
  const char *q = p;
  const uint8_t road = col != nullptr ? col->road : (uint8_t)(infer ? QV_CSV_ROAD_FLOAT : QV_CSV_ROAD_NONE);
  if (road == QV_CSV_ROAD_INT || road == QV_CSV_ROAD_FLOAT) {
    // Untyped text takes the number road and keeps what it reads.
    if (!f->plain_numbers || !quick_number(&q, le, sep, f->decimal, v, tag)) return false;
    if (col != nullptr && *tag == QV_INT && road == QV_CSV_ROAD_FLOAT) {
      const double d = (double)(int64_t)*v;
      memcpy(v, &d, sizeof d);
      *tag = QV_FLOAT;
    } else if (*tag != QV_INT && road == QV_CSV_ROAD_INT) {
      return false;
    }
  } else if (road == QV_CSV_ROAD_UTC) {
    int64_t us;
    const long left = le - p;
    if (left >= 20 && p[19] == 'Z' && ends_field(p + 20, le, sep) && plain_iso_utc(p, 20, &us, col))
      q = p + 20;
    else if (col->zone == kUtc && left >= 19 && ends_field(p + 19, le, sep) && plain_iso_utc(p, 19, &us, col))
      q = p + 19;
    else
      return false;
    *v = (uint64_t)us;
    *tag = QV_TIME;
  } else if (road == QV_CSV_ROAD_STRING) {
    q = field_end(p, le, sep);
    uint32_t len = (uint32_t)(q - p);
    while (len > 0 && p[len - 1] == '\r') len--;
    // Out of memory: the general road reports it.
    qv_object_t *s = new_string(p, len);
    if (s == nullptr) return false;
    *v = reinterpret_cast<uint64_t>(s);
    *tag = QV_OBJECT;
  } else {
    return false;
  }
  *end = q;
  return true;
}

// The empty field after a separator that ends the line (l at it): null,
// unless the line may have no such field or its column is mandatory.
bool last_empty_field(line_t &l) {
  const qv_csv_format_t *f = l.f;
  if (f->columns_size != 0 && l.i >= f->columns_size) {
    fail_columns_size(l);
    return false;
  }
  if (l.col != nullptr && l.col->mandatory) {
    field_error(l, QV_ERROR_WRONG_PARAMS);
    qv_native__msg(l.m, kMandatory);
    return false;
  }
  bool kept;
  return store(l, l.i, 0, QV_NULL, &kept);
}

// The fields of a line, from field *index at *cursor on, while each takes
// a short road into a plain Array with room: stored and stepped over.
// False, *cursor and *index on the field, at the first one that needs the
// general road. True at the line's end, *ok false when the line fails
// there (a separator that ends the line gives a last, empty, field as in
// the general road).
bool quick_fields(line_t &l, const char **cursor, const char *le, bool infer, qv_core_array_t *a, uint32_t *index,
                  bool *ok) {
  qv_csv_format_t *const f = l.f;
  const char *p = *cursor;
  uint32_t i = *index;
  const uint8_t sep = f->separator, delimiter = f->delimiter;
  const uint32_t count = f->count, limit = f->columns_size;
  qv_csv_column_t *const columns = f->columns;
  bool done = false;
  for (;;) {
    // At a field's start, before the line's end.
    if ((limit != 0 && i >= limit) || a->size >= a->capacity) break;
    const uint8_t first = (uint8_t)*p;
    if (first <= ' ' || first == sep || first == delimiter || (first | 0x20) == 'n') break;
    qv_csv_column_t *const col = i < count && columns[i].defined ? &columns[i] : nullptr;
    const char *q;
    uint64_t v;
    uint32_t tag;
    if (!short_road(f, col, infer, p, le, &q, &v, &tag)) break;
    // A value, or a new String's only reference, moves into the cell.
    qv_core_array_cell_t *cell = &a->cells[a->size++];
    cell->payload = v;
    cell->tag = tag;
    cell->unused = 0;
    p = q;  // on the separator, a line feed, a NUL or the line's end
    if (p >= le || *p == '\n' || *p == '\0') {
      done = true;
      break;
    }
    i++;
    p++;
    if (ends_line(p, le)) {
      // The separator ends the line: one more, empty, field.
      at_field(l, i, p);
      *ok = last_empty_field(l);
      while (p < le && *p == '\r') p++;
      done = true;
      break;
    }
  }
  *cursor = p;
  *index = i;
  return done;
}

}  // namespace

bool qv_io_csv__read_null(const char **cursor, const char *end, uint8_t separator) {
  const char *p = *cursor;
  if (end - p >= 4 && (p[0] | 0x20) == 'n' && (p[1] | 0x20) == 'u' && (p[2] | 0x20) == 'l' && (p[3] | 0x20) == 'l')
    p += 4;
  if (p < end && (uint8_t)*p != separator) {
    // The carriage returns of a CR LF line end belong to no field.
    while (p < end && *p == '\r') p++;
    if (p < end && *p != '\n' && *p != '\0') return false;
  }
  *cursor = p;
  return true;
}

bool qv_io_csv__read_string(qv_buffer_t *scratch, const char **cursor, const char *end, uint8_t delimiter,
                            uint8_t separator, const char **text, uint32_t *length) {
  const char *p = *cursor;
  const char *q = p;
  // Blanks before a quote, short of the separator (a tab may be one).
  while (q < end && is_blank((uint8_t)*q) && (uint8_t)*q != separator) q++;
  const char *t;
  uint32_t n;
  if (q < end && (uint8_t)*q == delimiter) {
    const char *s = q + 1;
    bool escaped = false;
    const char *r = quoted_end(s, end, delimiter, &escaped);
    if (r == end || *r == '\0') return false;  // no closing delimiter
    if (!escaped) {
      t = s;
      n = (uint32_t)(r - s);
    } else {
      scratch->size = 0;
      qv_buffer__prepare(scratch, (uint32_t)(r - s) + 1);
      uint8_t *o = scratch->data;
      for (const char *x = s; x < r; x++) {
        uint8_t c = (uint8_t)*x;
        if (c == delimiter) {
          x++;
        } else if (c == '\\') {
          c = unescape((uint8_t)*++x);
        }
        *o++ = c;
      }
      t = reinterpret_cast<const char *>(scratch->data);
      n = (uint32_t)(o - scratch->data);
    }
    r++;  // the closing delimiter
    while (r < end && is_blank((uint8_t)*r) && *r != separator) r++;
    *cursor = r;
  } else {
    const char *r = p;
    while (r < end && (uint8_t)*r != separator && *r != '\n' && *r != '\0') r++;
    t = p;
    n = (uint32_t)(r - p);
    *cursor = r;
    // The carriage return of a CR LF line end; a quoted text keeps its own.
    while (n > 0 && t[n - 1] == '\r') n--;
  }
  *text = t;
  *length = n;
  return true;
}

int qv_io_csv__record_end(const char *p, const char *end, uint8_t delimiter, uint8_t separator, const char **at) {
  // Field by field, the way the line parser goes: a field is quoted when
  // its first byte past blanks is the delimiter, else plain up to the
  // separator, a line feed or a NUL; text after a closing delimiter (past
  // blanks) that is not the separator starts a further field.
  const char *q = p;
  for (;;) {
    if (q == end) {
      *at = q;
      return QV_CSV_RECORD_CUT;
    }
    if (*q == '\n') {
      *at = q;
      return QV_CSV_RECORD_LF;
    }
    if (*q == '\0') break;
    if ((uint8_t)*q == separator) {
      q++;
      continue;
    }
    const char *s = q;
    while (s < end && is_blank((uint8_t)*s) && (uint8_t)*s != separator) s++;
    if (s < end && (uint8_t)*s == delimiter) {
      bool escaped = false;
      const char *r = quoted_end(s + 1, end, delimiter, &escaped);
      if (r == end) {
        *at = s;
        return QV_CSV_RECORD_OPEN;
      }
      if (*r == '\0') {
        q = r;
        break;
      }
      q = r + 1;
      while (q < end && is_blank((uint8_t)*q) && (uint8_t)*q != separator) q++;
      if (q < end && (uint8_t)*q == separator) q++;
      continue;
    }
    q = field_end(q, end, separator);
    if (q < end && (uint8_t)*q == separator) q++;
  }
  // A NUL byte ends the parser's line where it stands; the line it is on
  // fails as a whole: the record runs to the line feed after it.
  const char *lf = static_cast<const char *>(memchr(q, '\n', (size_t)(end - q)));
  *at = lf != nullptr ? lf : end;
  return lf != nullptr ? QV_CSV_RECORD_LF : QV_CSV_RECORD_CUT;
}

bool qv_io_csv__parse_number(const char *text, uint32_t length, uint64_t *value, uint32_t *tag, uint8_t decimal,
                             uint8_t thousands) {
  if (length == 0) return false;
  uint32_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    if (++i == length) return false;
  }
  if ((uint8_t)text[i] == thousands) return false;
  {
    // Short plain numbers, digits and at most one decimal separator: exact
    // without the general steps below.
    const char *t = text + i;
    const uint32_t n = length - i;
    if (n <= 18) {
      uint64_t digits = 0;
      uint32_t k = 0;
      while (k < n && is_digit((uint8_t)t[k])) digits = digits * 10 + (uint8_t)(t[k++] - '0');
      if (k == n) {
        *value = neg ? (uint64_t)0 - digits : digits;
        *tag = QV_INT;
        return true;
      }
      if (k > 0 && (uint8_t)t[k] == decimal && k + 1 < n) {
        uint32_t f = k + 1;
        while (f < n && is_digit((uint8_t)t[f])) digits = digits * 10 + (uint8_t)(t[f++] - '0');
        if (f == n && digits <= (1ull << 53)) {
          double d = (double)digits / kPow10[n - k - 1];
          if (neg) d = -d;
          memcpy(value, &d, sizeof d);
          *tag = QV_FLOAT;
          return true;
        }
      }
    }
  }
  uint64_t mant = 0;
  uint32_t sig = 0;        // significant digits in `mant`
  int32_t dropped = 0;     // integer digits beyond 19 significant ones
  bool int_overflow = false;
  bool lost = false;       // a digit other than 0 beyond the 19 significant ones
  uint32_t int_digits = 0;
  const uint32_t digits_start = i;
  for (; i < length; i++) {
    const uint8_t c = (uint8_t)text[i];
    if (is_digit(c)) {
      int_digits++;
      if (sig < 19) {
        mant = mant * 10 + (c - '0');
        if (mant != 0) sig++;
      } else {
        dropped++;
        int_overflow = true;
        lost = lost || c != '0';
      }
    } else if (c != thousands) {
      break;
    }
  }
  const uint32_t int_end = i;
  uint32_t frac_start = i, frac_end = i;
  int32_t frac_digits = 0;
  bool is_float = false;
  if (i < length && (uint8_t)text[i] == decimal) {
    is_float = true;
    i++;
    const uint32_t start = i;
    for (; i < length && is_digit((uint8_t)text[i]); i++) {
      if (sig < 19) {
        mant = mant * 10 + (uint8_t)(text[i] - '0');
        if (mant != 0) sig++;
        frac_digits++;
      } else {
        lost = lost || text[i] != '0';
      }
    }
    if (i == start) return false;
    frac_start = start;
    frac_end = i;
  } else if (int_digits == 0) {
    return false;
  }
  int64_t exp10 = 0;
  if (i < length && (text[i] == 'e' || text[i] == 'E') && i + 1 < length) {
    is_float = true;
    i++;
    bool eneg = false;
    if (text[i] == '+' || text[i] == '-') eneg = text[i++] == '-';
    if (i >= length || !is_digit((uint8_t)text[i])) return false;
    for (; i < length && is_digit((uint8_t)text[i]); i++)
      if (exp10 < 100000) exp10 = exp10 * 10 + (text[i] - '0');
    if (eneg) exp10 = -exp10;
  }
  // Anything after the number (2E4XYZ) makes the text no number.
  if (i != length) return false;
  if (!is_float) {
    // 19 digits may still pass the signed range.
    if (int_overflow || mant > (neg ? 9223372036854775808ull : 9223372036854775807ull)) return false;
    *value = neg ? (uint64_t)0 - mant : mant;
    *tag = QV_INT;
    return true;
  }
  const int64_t e = exp10 + dropped - frac_digits;
  double d;
  if (lost) {
    // More digits than 19 decide the rounding: the nearest double to all of
    // them, read from the digits without thousands separators.
    std::string plain;
    for (uint32_t k = digits_start; k < int_end; k++)
      if (is_digit((uint8_t)text[k])) plain += text[k];
    const size_t int_length = plain.size();
    plain += '.';
    plain.append(text + frac_start, frac_end - frac_start);
    plain += 'e';
    plain += std::to_string(exp10);
    const char *p = plain.data();
    d = qv_decimal__magnitude(p, p + int_length, p + int_length + 1, p + int_length + 1 + (frac_end - frac_start),
                              p + plain.size(), exp10);
  } else if (mant == 0) {
    d = 0.0;
  } else if (mant <= (1ull << 53) && e >= -22 && e <= 22) {
    // Both exact: one correctly rounded operation.
    d = e < 0 ? (double)mant / kPow10[-e] : (double)mant * kPow10[e];
  } else if (e >= -19 && e <= 19) {
    d = scale_exact(mant, (int)e);
  } else {
    // The general case through the C library, on a plain rendering.
    char buf[48];
    char *o = buf + sizeof buf;
    *--o = '\0';
    uint64_t x = e < 0 ? (uint64_t)-e : (uint64_t)e;
    do {
      *--o = (char)('0' + x % 10);
      x /= 10;
    } while (x != 0);
    if (e < 0) *--o = '-';
    *--o = 'e';
    x = mant;
    do {
      *--o = (char)('0' + x % 10);
      x /= 10;
    } while (x != 0);
    d = strtod(o, nullptr);
  }
  if (!std::isfinite(d)) return false;
  if (neg) d = -d;
  memcpy(value, &d, sizeof d);
  *tag = QV_FLOAT;
  return true;
}

bool qv_io_csv__parse_bool(const char *text, uint32_t length, bool *value) {
  if (length == 1 && (text[0] == '0' || text[0] == '1')) {
    *value = text[0] == '1';
    return true;
  }
  if (length == 4 && strncasecmp(text, "true", 4) == 0) {
    *value = true;
    return true;
  }
  if (length == 5 && strncasecmp(text, "false", 5) == 0) {
    *value = false;
    return true;
  }
  return false;
}

bool qv_io_CsvFormat__read_line(const char **cursor, const char *end, qv_csv_format_t *f, bool infer,
                                qv_object_t *target, qv_machine_t *m, const char **failed_at) {
  const char *p = *cursor;
  // Every step below stops at a line feed outside quotes: the record ends
  // there or at `end`.
  const char *const le = end;
  line_t l{f, m, target, nullptr, 0, 0, nullptr, p, nullptr, 0, false};
  if (target->type != qv_core_Array) l.type = &m->program->types.data[target->type];
  const uint8_t sep = f->separator;
  qv_core_array_t *const array = l.type == nullptr && target->owner == nullptr
                                     ? reinterpret_cast<qv_core_array_t *>(target)
                                     : nullptr;
  bool ok = true;
  uint32_t i = 0;
  bool done = false;
  // An empty line, also as the carriage return of a CR LF line end.
  if (ends_line(p, le))
    while (p < le && *p == '\r') p++;
  if (p < le && *p != '\0' && *p != '\n' && array != nullptr) done = quick_fields(l, &p, le, infer, array, &i, &ok);
  if (!done && p < le && *p != '\0' && *p != '\n') {
    for (;;) {
      qv_csv_column_t *col = i < f->count && f->columns[i].defined ? &f->columns[i] : nullptr;
      l.i = i;
      l.col = col;
      l.start = p;
      l.has_text = false;
      if (f->columns_size != 0 && i >= f->columns_size) {
        fail_columns_size(l);
        ok = false;
        break;
      }
      uint64_t v = 0;
      uint32_t tag = QV_NULL;
      field_status st = FIELD_OK;
      const uint8_t first = p < le ? (uint8_t)*p : 0;
      bool plain = first > ' ' && first != sep && first != f->delimiter;
      // NULL in any letter case takes the NULL test; other text starting
      // with n is plain.
      if (plain && (first | 0x20) == 'n')
        plain = !(le - p >= 4 && (p[1] | 0x20) == 'u' && (p[2] | 0x20) == 'l' && (p[3] | 0x20) == 'l');
      if (plain) {
        // The common field: plain text that starts with a visible byte.
        const char *q = p;
        if (short_road(f, col, infer, p, le, &q, &v, &tag)) {
          // Its text, should the value not fit an object's field.
          l.text = p;
          l.text_len = (uint32_t)(q - p);
          while (l.text_len > 0 && p[l.text_len - 1] == '\r') l.text_len--;
          l.has_text = true;
          p = q;
        } else {
          const char *text = p;
          p = field_end(p, le, sep);
          uint32_t len = (uint32_t)(p - text);
          while (len > 0 && text[len - 1] == '\r') len--;
          l.text = text;
          l.text_len = len;
          l.has_text = true;
          st = col == nullptr ? untyped(l, text, len, false, infer, &v, &tag) : typed(l, col, text, len, &v, &tag);
        }
      } else if (qv_io_csv__read_null(&p, le, sep)) {
        if (col != nullptr && col->mandatory) {
          st = fail(l, kMandatory);
        } else if (col != nullptr && col->kind == qv_io_CsvColumnIgnored) {
          st = FIELD_IGNORED;
        }
      } else {
        const char *text;
        uint32_t len;
        // Quoted when the first byte past the blanks is the delimiter.
        const char *b = p;
        while (b < le && is_blank((uint8_t)*b) && (uint8_t)*b != sep) b++;
        const bool quoted = b < le && (uint8_t)*b == f->delimiter;
        if (!qv_io_csv__read_string(&f->scratch[0], &p, le, f->delimiter, sep, &text, &len)) {
          st = fail(l, "the quote is never closed");
        } else {
          l.text = text;
          l.text_len = len;
          l.has_text = true;
          st = col == nullptr ? untyped(l, text, len, quoted, infer, &v, &tag) : typed(l, col, text, len, &v, &tag);
        }
      }
      if (st == FIELD_FAILED) {
        ok = false;
        break;
      }
      if (st == FIELD_IGNORED) {
        bool kept;
        if (l.type == nullptr && !store(l, i, 0, QV_NULL, &kept)) {
          ok = false;
          break;
        }
        l.ignored++;
      } else if (array != nullptr && array->size < array->capacity &&
                 (tag != QV_OBJECT || reinterpret_cast<qv_object_t *>(v)->owner == nullptr)) {
        // A plain Array with room takes the value, and a new object's only
        // reference, directly.
        qv_core_array_cell_t *cell = &array->cells[array->size++];
        cell->payload = v;
        cell->tag = tag;
        cell->unused = 0;
      } else {
        bool kept;
        const bool stored = store(l, i, v, tag, &kept);
        if (!kept) release(m, v, tag);
        if (!stored) {
          ok = false;
          break;
        }
      }
      if (p >= le) break;
      i++;
      if (*p == '\n' || *p == '\0') break;
      if ((uint8_t)*p != sep) continue;  // text after a closing delimiter
      p++;
      if (ends_line(p, le)) {
        // The separator ends the line: one more, empty, field.
        at_field(l, i, p);
        ok = last_empty_field(l);
        while (p < le && *p == '\r') p++;
        break;
      }
    }
  }
  if (!ok) {
    if (failed_at != nullptr) *failed_at = l.start;
    // Past the rest of the record; a quote that is never closed ends it
    // with the line where it opened.
    const char *at = le;
    if (qv_io_csv__record_end(p, le, f->delimiter, sep, &at) == QV_CSV_RECORD_OPEN) {
      const char *lf = static_cast<const char *>(memchr(at, '\n', (size_t)(le - at)));
      at = lf != nullptr ? lf : le;
    }
    p = at;
  }
  *cursor = p;
  return ok;
}
