// The strftime-style formatter over broken-down fields, in the C locale.
// It writes into the caller's memory and never allocates.
#include <cstring>

#include "lib/core/date.h"
#include "lib/core/date_names.h"

namespace {

// Output position and limit; every byte is checked before it is written.
struct out_t {
  char *cursor;
  char *end;

  bool put(char c) {
    if (cursor >= end) return false;
    *cursor++ = c;
    return true;
  }
  // A name is copied with its terminating NUL, which must fit but is not
  // counted: the cursor stays on it.
  bool name(const char *s) {
    // With 3 bytes left, "Mon" is refused because it needs 4. The next write lands on the NUL, so
    // text after a name follows it without a gap.
    const size_t n = strlen(s);
    if ((size_t)(end - cursor) < n + 1) return false;
    memcpy(cursor, s, n + 1);
    cursor += n;
    return true;
  }
  // A number, at least `width` characters, filled on the left.
  bool number(int64_t v, int width, char fill) {
    // Digits come out lowest first and are written back in reverse. The array has room for the 20
    // digits of the largest uint64 and a sign.
    char digits[24];
    int n = 0;
    // The negation is done unsigned, so that the lowest int64, which has no positive counterpart,
    // still gives its magnitude.
    uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    do {
      digits[n++] = (char)('0' + mag % 10);
      mag /= 10;
    } while (mag != 0);
    if (v < 0) digits[n++] = '-';
    for (int k = n; k < width; k++)
      if (!put(fill)) return false;
    while (n > 0)
      if (!put(digits[--n])) return false;
    return true;
  }
  bool text(const char *s) {
    for (; *s != '\0'; s++)
      if (!put(*s)) return false;
    return true;
  }
};

// A year in at least four digits, after a '-' before year 0: -0044 is not
// year 0.
bool year_number(out_t *o, int64_t year) {
  // The sign is written apart from the padded magnitude because number() puts its fill before a
  // '-': passing -44 straight through would give 0-44.
  if (year >= 0) return o->number(year, 4, '0');
  return o->put('-') && o->number(-year, 4, '0');
}

// The ISO 8601 week-based year and week of the fields.
void iso_year_week(const qv_tm_t *f, int64_t *year_out, int64_t *week_out) {
  int64_t year = (int64_t)f->year + 1900;
  int64_t d = f->yday;
  const int64_t w = f->wday;
  // fields far before their year: step back whole 400-year cycles first
  if (d < -146097) {
    const int64_t cycles = -d / 146097;
    d += cycles * 146097;
    year -= 400 * cycles;
  }
  for (;;) {
    const int64_t len = qv_calendar__is_leap(year) ? 366 : 365;
    // The day of the year, -3 to 3, on which the Monday of week 1 falls. If 1 January is a
    // Thursday (d 0, w 4) it is -3, which is 29 December.
    const int64_t bot = ((d + 11 - w) % 7) - 3;
    // The same Monday for the following year, still counted in days of this one. A 365-day year
    // with bot -3 gives -4, wrapped to 3, then 368: 371 days from bot, so that year has 53 weeks.
    int64_t top = bot - (len % 7);
    if (top < -3) top += 7;
    top += len;
    if (d >= top) {
      *year_out = year + 1;
      *week_out = 1;
      return;
    }
    if (d >= bot) {
      *year_out = year;
      *week_out = 1 + (d - bot) / 7;
      return;
    }
    // Days before week 1 belong to the previous year's last week, so the day is recounted from
    // that year's 1 January. Friday 1 January 2021 has d 0 and bot 3; it becomes day 366 of 2020
    // with bot -2, which is week 53.
    year -= 1;
    d += qv_calendar__is_leap(year) ? 366 : 365;
  }
}

// The UTC offset in seconds as "+hhmm" or "-hhmm".
bool offset_text(out_t *o, int64_t offset) {
  if (!o->put(offset < 0 ? '-' : '+')) return false;
  // Splitting the magnitude keeps the quotients and remainders positive: -12600 gives 3 and 30,
  // written -0330.
  const int64_t mag = offset < 0 ? -offset : offset;
  if (!o->number(mag / 3600, 2, '0') || !o->number(mag / 60 % 60, 2, '0')) return false;
  // a local mean time's offset keeps its seconds, +hhmmss
  return mag % 60 == 0 || o->number(mag % 60, 2, '0');
}

// `offset`: the seconds the fields' wall clock is ahead of UTC.
bool format(const char *fmt, const qv_tm_t *f, int64_t offset, out_t *o, int depth) {
  const int64_t year = (int64_t)f->year + 1900;
  for (const char *p = fmt; *p != '\0'; p++) {
    if (*p != '%') {
      if (!o->put(*p)) return false;
      continue;
    }
    p++;
    // A lone '%' at the end is written as it is. Without this return the loop would step past the
    // NUL.
    if (*p == '\0') return o->put('%');
    // The E and O modifiers are skipped and change nothing; a format that ends right after one
    // ends here quietly.
    if (*p == 'E' || *p == 'O') {
      p++;
      if (*p == '\0') return true;
    }
    const char *expansion = nullptr;
    bool ok = true;
    switch (*p) {
      case 'a':
        // The field indexes the name table directly, so a value outside it fails the whole format
        // instead of reading past the array. Months are checked the same way.
        if (f->wday < 0 || f->wday > 6) return false;
        ok = o->name(qv_date_names.weekdays_abbr[f->wday]);
        break;
      case 'A':
        if (f->wday < 0 || f->wday > 6) return false;
        ok = o->name(qv_date_names.weekdays[f->wday]);
        break;
      case 'b':
      case 'h':
        if (f->mon < 0 || f->mon > 11) return false;
        ok = o->name(qv_date_names.months_abbr[f->mon]);
        break;
      case 'B':
        if (f->mon < 0 || f->mon > 11) return false;
        ok = o->name(qv_date_names.months[f->mon]);
        break;
      case 'C': ok = year < 100 ? o->text("00") : o->number(year / 100, 2, '0'); break;
      case 'd': ok = o->number(f->mday, 2, '0'); break;
      case 'e': ok = o->number(f->mday, 2, ' '); break;
      case 'G':
      case 'g': {
        int64_t y, w;
        iso_year_week(f, &y, &w);
        if (*p == 'G')
          ok = year_number(o, y);
        else
          ok = y % 100 < 0 ? o->text("00") : o->number(y % 100, 2, '0');
        break;
      }
      case 'H': ok = o->number(f->hour, 2, '0'); break;
      // Hours 0 and 12 both show as 12, and 15 shows as 3.
      case 'I': ok = o->number(f->hour % 12 == 0 ? 12 : f->hour % 12, 2, '0'); break;
      case 'j': ok = o->number((int64_t)f->yday + 1, 3, '0'); break;
      case 'k': ok = o->number(f->hour, 2, ' '); break;
      case 'l': ok = o->number(f->hour % 12 == 0 ? 12 : f->hour % 12, 2, ' '); break;
      case 'm': ok = o->number((int64_t)f->mon + 1, 2, '0'); break;
      case 'M': ok = o->number(f->min, 2, '0'); break;
      case 'n': ok = o->put('\n'); break;
      case 'p': ok = o->name(qv_date_names.meridian[f->hour <= 11 ? 0 : 1]); break;
      case 's': {
        // qv_mktime_safe writes into the record it is given, and the caller's fields must stay
        // unchanged.
        qv_tm_t copy = *f;
        ok = o->number(qv_mktime_safe(&copy) - offset, 1, '0');
        break;
      }
      case 'S': ok = o->number(f->sec, 2, '0'); break;
      case 't': ok = o->put('\t'); break;
      case 'u': ok = o->number(f->wday == 0 ? 7 : f->wday, 1, '0'); break;
      // Days before the first Sunday are week 0: a 1 January on Saturday gives 1 / 7 = 0, one on
      // Sunday 7 / 7 = 1. %W below does the same with the weekday counted from Monday.
      case 'U': ok = o->number(((int64_t)f->yday + 7 - f->wday) / 7, 2, '0'); break;
      case 'V': {
        int64_t y, w;
        iso_year_week(f, &y, &w);
        ok = o->number(w, 2, '0');
        break;
      }
      case 'w': ok = o->number(f->wday, 1, '0'); break;
      case 'W': ok = o->number(((int64_t)f->yday + 7 - (f->wday == 0 ? 6 : f->wday - 1)) / 7, 2, '0'); break;
      case 'y': ok = year % 100 < 0 ? o->text("00") : o->number(year % 100, 2, '0'); break;
      case 'Y': ok = year_number(o, year); break;
      case 'z':
      case 'Z': ok = offset_text(o, offset); break;
      case 'c': expansion = "%a %b %d %X %Y"; break;
      case 'D':
      case 'x': expansion = "%m/%d/%y"; break;
      case 'F': expansion = "%Y-%m-%d"; break;
      case 'r': expansion = "%I:%M:%S %p"; break;
      case 'R': expansion = "%H:%M"; break;
      case 'T':
      case 'X': expansion = "%H:%M:%S"; break;
      // This also serves "%%"; an unknown letter is written without its '%'.
      default: ok = o->put(*p); break;
    }
    // Composite formats run through format() again with the same output and offset. The deepest
    // here is %c, which uses %X, two levels down; the limit bounds the recursion.
    if (expansion != nullptr) ok = depth < 4 && format(expansion, f, offset, o, depth + 1);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" {

size_t qv_strftime_engine(const char *fmt, const qv_tm_t *fields, char **cursor, char *end) {
  return qv_strftime_engine_at(fmt, fields, 0, cursor, end);
}

// Returns the bytes left from the new cursor to end, or 0 on failure. The cursor is moved in both
// cases, and no NUL is added after the last byte.
size_t qv_strftime_engine_at(const char *fmt, const qv_tm_t *fields, int64_t offset, char **cursor, char *end) {
  out_t o{*cursor, end};
  const bool ok = fmt != nullptr && format(fmt, fields, offset, &o, 0);
  *cursor = o.cursor;
  // Output that exactly fills the space counts as failure, so a nonzero result promises room for a
  // terminating NUL.
  if (!ok || o.cursor >= end) return 0;
  return (size_t)(end - o.cursor);
}

size_t qv_strftime_safe(char *buffer, size_t capacity, const char *fmt, const qv_tm_t *fields) {
  return qv_strftime_safe_at(buffer, capacity, fmt, fields, 0);
}

// Returns the length without the NUL. 0 can mean failure, when the buffer may hold unterminated
// partial output, or an empty result, which is terminated.
size_t qv_strftime_safe_at(char *buffer, size_t capacity, const char *fmt, const qv_tm_t *fields, int64_t offset) {
  if (capacity == 0) return 0;
  char *cursor = buffer;
  if (qv_strftime_engine_at(fmt, fields, offset, &cursor, buffer + capacity) == 0) return 0;
  *cursor = '\0';
  return (size_t)(cursor - buffer);
}

}  // extern "C"
