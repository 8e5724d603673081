// The strptime-style reader of date text into broken-down fields, in the C
// locale. It works in place on the caller's record and never allocates;
// numeric zone offsets shift the fields toward UTC without normalising.
#include <cstring>

#include "lib/core/date.h"
#include "lib/core/date_names.h"

namespace {

enum modifier_t { NONE = 0, MOD_E = 1, MOD_O = 2 };

inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

struct reader_t {
  const char *end;  // one past the text's last byte
  qv_tm_t *tm;
  bool century_seen = false;  // a %C was read
  bool yy_seen = false;       // a %y was read
  bool offset_read = false;   // a %z read an offset: a numeric one (which moved the fields) or UTC's name
  int32_t offset_seconds = 0;  // that offset, east of UTC positive
  bool day_of_year = false;   // a %j was read
  bool month_or_day = false;  // a month or a day of the month was read
  bool pm = false;            // a %p read PM
  int32_t hour_read = -1;     // the last hour read, before any offset
  bool year_read = false;     // a year was read (%Y, %y or %C)
  bool weekday_read = false;  // a day of the week was read
  bool iso_year_read = false;  // a %G was read
  int32_t iso_year = 0;        // the ISO week-based year of %G
  int32_t iso_week = -1;      // %V
  int32_t week_sunday = -1;   // %U
  int32_t week_monday = -1;   // %W

  void skip_space(const char *&p) const {
    while (p < end && is_space(*p)) p++;
  }
  // The spaces the formatter pads %e, %k and %l with, before their digits.
  void padding(const char *&p) const {
    while (p < end && *p == ' ') p++;
  }

  // The next byte must be a digit; digits are taken while the value times
  // ten stays within `max` and fewer than `n` have been read.
  bool number(const char *&p, int n, int64_t max, int64_t *out) const {
    if (p >= end || !is_digit(*p)) return false;
    int64_t v = 0;
    int count = 0;
    do {
      v = v * 10 + (*p++ - '0');
      count++;
    } while (p < end && is_digit(*p) && count < n && v * 10 <= max);
    if (v > max) return false;
    *out = v;
    return true;
  }
  // A year of up to four digits, with the "-" the formatter writes before a
  // year before year 0.
  bool year(const char *&p, int64_t *out) const {
    const bool negative = p < end && *p == '-';
    const char *q = p + (negative ? 1 : 0);
    if (!number(q, 4, 9999, out)) return false;
    if (negative) *out = -*out;
    p = q;
    return true;
  }
  bool number_in(const char *&p, int n, int64_t min, int64_t max, int64_t *out) const {
    return number(p, n, max, out) && *out >= min;
  }

  // Case-insensitive match of a name at p.
  bool match(const char *&p, const char *name) const {
    const size_t n = strlen(name);
    if ((size_t)(end - p) < n) return false;
    for (size_t k = 0; k < n; k++)
      if (lower(p[k]) != lower(name[k])) return false;
    p += n;
    return true;
  }
  bool match_exact(const char *&p, const char *name) const {
    const size_t n = strlen(name);
    if ((size_t)(end - p) < n || memcmp(p, name, n) != 0) return false;
    p += n;
    return true;
  }
  // A full name, else an abbreviated one, over the table in order.
  int name_index(const char *&p, const char *const *full, const char *const *abbr, int count) const {
    for (int i = 0; i < count; i++)
      if (match(p, full[i]) || match(p, abbr[i])) return i;
    return -1;
  }

  bool zone_offset(const char *&p) {
    skip_space(p);
    if (p >= end) return false;
    const char c = *p;
    if (c == '+' || c == '-') {
      const char *q = p + 1;
      if (end - q < 2 || !is_digit(q[0]) || !is_digit(q[1])) return false;
      const int hh = (q[0] - '0') * 10 + (q[1] - '0');
      if (hh > 23) return false;
      q += 2;
      int mm = 0, ss = 0;
      if (q < end && *q == ':') {
        if (end - q < 3 || !is_digit(q[1]) || !is_digit(q[2])) return false;
        mm = (q[1] - '0') * 10 + (q[2] - '0');
        if (mm > 59) return false;
        q += 3;
        // seconds, hh:mm:ss, of a local mean time's offset
        if (end - q >= 3 && q[0] == ':' && is_digit(q[1]) && is_digit(q[2])) {
          ss = (q[1] - '0') * 10 + (q[2] - '0');
          if (ss > 59) return false;
          q += 3;
        }
      } else if (q < end && is_digit(*q)) {
        if (end - q < 2 || !is_digit(q[1])) return false;  // three digits
        mm = (q[0] - '0') * 10 + (q[1] - '0');
        if (mm > 59) return false;
        q += 2;
        // seconds, hhmmss, as the formatter writes a local mean time's
        if (end - q >= 2 && is_digit(q[0]) && is_digit(q[1])) {
          ss = (q[0] - '0') * 10 + (q[1] - '0');
          if (ss > 59) return false;
          q += 2;
        }
      }
      // A second offset (%z and %Z both in the format) names the same
      // instant only when it is the same offset: the fields move once.
      const int32_t seconds = (c == '+' ? 1 : -1) * (hh * 3600 + mm * 60 + ss);
      if (offset_read) {
        if (seconds != offset_seconds) return false;
        p = q;
        return true;
      }
      offset_seconds = seconds;
      if (c == '+') {
        tm->hour -= hh;
        tm->min -= mm;
        tm->sec -= ss;
      } else {
        tm->hour += hh;
        tm->min += mm;
        tm->sec += ss;
      }
      offset_read = true;
      p = q;
      return true;
    }
    // The names of UTC are its offset: they fix the instant as "+0000" does.
    if (match_exact(p, "GMT") || match_exact(p, "UTC") || match_exact(p, "UT") || match_exact(p, "Z")) {
      if (offset_read) return offset_seconds == 0;
      offset_seconds = 0;
      offset_read = true;
      return true;
    }
    static const char *const kUsZones[] = {"EST", "CST", "MST", "PST", "EDT", "CDT", "MDT", "PDT"};
    for (const char *z : kUsZones)
      if (match(p, z)) return true;
    if (((c >= 'A' && c <= 'I') || (c >= 'L' && c <= 'Y')) && c != 'G' && c != 'U') {
      p++;
      return true;
    }
    return false;
  }

  const char *run(const char *p, const char *fmt, int depth);
};

const char *reader_t::run(const char *p, const char *fmt, int depth) {
  const qv_date_names_t &names = qv_date_names;
  for (; *fmt != '\0'; fmt++) {
    if (p >= end) return nullptr;
    if (is_space(*fmt)) {
      skip_space(p);
      continue;
    }
    if (*fmt != '%') {
      if (*p != *fmt) return nullptr;
      p++;
      continue;
    }
    fmt++;
    int mod = NONE;
    if (*fmt == 'E' || *fmt == 'O') {
      mod = *fmt == 'E' ? MOD_E : MOD_O;
      fmt++;
      if (*fmt == 'E' || *fmt == 'O') return nullptr;
    }
    int64_t v = 0;
    const char *expansion = nullptr;
    // modifier rules: none allowed, E refused, O refused, any allowed
    const bool any_mod = mod != NONE, e_mod = mod == MOD_E, o_mod = mod == MOD_O;
    switch (*fmt) {
      case '%':
        if (any_mod || *p != '%') return nullptr;
        p++;
        break;
      case 'a':
      case 'A': {
        if (any_mod) return nullptr;
        const int i = name_index(p, names.weekdays, names.weekdays_abbr, 7);
        if (i < 0) return nullptr;
        tm->wday = i;
        weekday_read = true;
        break;
      }
      case 'b':
      case 'B':
      case 'h': {
        if (any_mod) return nullptr;
        const int i = name_index(p, names.months, names.months_abbr, 12);
        if (i < 0) return nullptr;
        tm->mon = i;
        month_or_day = true;
        break;
      }
      case 'C':
        if (o_mod || !number(p, 2, 99, &v)) return nullptr;
        tm->year = (int32_t)(v * 100 - 1900 + (yy_seen ? tm->year % 100 : 0));
        century_seen = true;
        year_read = true;
        break;
      case 'd':
      case 'e':
        if (*fmt == 'e') padding(p);
        if (e_mod || !number_in(p, 2, 1, 31, &v)) return nullptr;
        tm->mday = (int32_t)v;
        month_or_day = true;
        break;
      case 'D': expansion = "%m/%d/%y"; break;
      case 'F': expansion = "%Y-%m-%d"; break;
      case 'R': expansion = "%H:%M"; break;
      case 'T': expansion = "%H:%M:%S"; break;
      case 'r': expansion = "%I:%M:%S %p"; break;
      case 'c': expansion = "%a %b %d %H:%M:%S %Y"; break;  // what the formatter writes
      case 'x': expansion = "%m/%d/%y"; break;
      case 'X': expansion = "%H:%M:%S"; break;
      case 'G':
        if (!year(p, &v)) return nullptr;
        iso_year = (int32_t)v;
        iso_year_read = true;
        break;
      case 'g':
        if (!number(p, 2, 99, &v)) return nullptr;
        break;
      case 'H':
      case 'k':
        if (*fmt == 'k') padding(p);
        if ((*fmt == 'H' ? e_mod : any_mod) || !number(p, 2, 23, &v)) return nullptr;
        tm->hour = hour_read = (int32_t)v;
        break;
      case 'I':
      case 'l':
        if (*fmt == 'l') padding(p);
        if ((*fmt == 'I' ? e_mod : any_mod) || !number_in(p, 2, 1, 12, &v)) return nullptr;
        tm->hour = hour_read = v == 12 ? 0 : (int32_t)v;
        break;
      case 'j':
        if (any_mod || !number_in(p, 3, 1, 366, &v)) {
          tm->yday = 0;
          return nullptr;
        }
        tm->yday = (int32_t)v - 1;
        day_of_year = true;
        break;
      case 'm':
        if (e_mod || !number_in(p, 2, 1, 12, &v)) {
          tm->mon = 0;
          return nullptr;
        }
        tm->mon = (int32_t)v - 1;
        month_or_day = true;
        break;
      case 'M':
        if (e_mod || !number(p, 2, 59, &v)) return nullptr;
        tm->min = (int32_t)v;
        break;
      case 'n':
      case 't':
        if (any_mod) return nullptr;
        skip_space(p);
        break;
      case 'o':
        if (!number(p, 7, 1000000, &v)) return nullptr;
        tm->us += (int32_t)v;
        break;
      case 'p': {
        if (any_mod || hour_read > 11) return nullptr;
        // PM moves a 12-hour clock's hour once the text is read, so that
        // the hour may come before or after it
        if (match(p, names.meridian[1]))
          pm = true;
        else if (!match(p, names.meridian[0]))
          return nullptr;
        break;
      }
      case 's':
        if (!number(p, 4, 1000, &v)) return nullptr;
        tm->us += (int32_t)v * 1000;
        break;
      case 'S':
        // at most 60, a leap second
        if (e_mod || !number(p, 2, 60, &v)) return nullptr;
        tm->sec = (int32_t)v;
        if (p < end && *p == '.' && fmt[1] != '.') {
          p++;
          if (p >= end || !is_digit(*p)) return nullptr;
          // the fraction truncated to microseconds: its first six digits
          int32_t us = 0;
          int count = 0;
          for (; p < end && is_digit(*p); p++, count++)
            if (count < 6) us = us * 10 + (*p - '0');
          for (; count < 6; count++) us *= 10;
          tm->us += us;
        }
        break;
      case 'U':
      case 'W':
      case 'V':
        if ((*fmt != 'V' && e_mod) || !number(p, 2, 53, &v)) return nullptr;
        (*fmt == 'U' ? week_sunday : *fmt == 'W' ? week_monday : iso_week) = (int32_t)v;
        break;
      case 'u':
        if (e_mod || *p < '1' || *p > '7') {
          tm->wday = 0;
          return nullptr;
        }
        tm->wday = (*p++ - '0') % 7;
        weekday_read = true;
        break;
      case 'w':
        if (e_mod || *p < '0' || *p > '6') return nullptr;
        tm->wday = *p++ - '0';
        weekday_read = true;
        break;
      case 'y':
        if (!number(p, 2, 99, &v)) return nullptr;
        if (century_seen)
          tm->year = tm->year / 100 * 100 + (int32_t)v;
        else
          tm->year = v <= 68 ? (int32_t)v + 100 : (int32_t)v;
        yy_seen = true;
        year_read = true;
        break;
      case 'Y':
        if (o_mod || !year(p, &v)) {
          tm->year = 0;
          return nullptr;
        }
        tm->year = (int32_t)v - 1900;
        year_read = true;
        break;
      case 'Z': {
        // a zone as %z reads it (the formatter writes the numeric offset
        // here), else nothing
        const char *q = p;
        if (zone_offset(q)) p = q;
        break;
      }
      case 'z':
        if (!zone_offset(p)) return nullptr;
        break;
      default: return nullptr;
    }
    if (expansion != nullptr) {
      const bool refused = (*fmt == 'c' || *fmt == 'x' || *fmt == 'X') ? o_mod : any_mod;
      if (refused || depth >= 4) return nullptr;
      p = run(p, expansion, depth + 1);
      if (p == nullptr) return nullptr;
    }
  }
  return p;
}

}  // namespace

extern "C" {

const char *qv_date__parse_internal(const char *text, uint32_t length, const char *format, qv_tm_t *fields) {
  return qv_date__parse_with_offset(text, length, format, fields, nullptr);
}

const char *qv_date__parse_with_offset(const char *text, uint32_t length, const char *format, qv_tm_t *fields,
                                       bool *offset_read) {
  if (offset_read != nullptr) *offset_read = false;
  if (text == nullptr || format == nullptr || fields == nullptr) return nullptr;
  // Zeroed fields hold day 0, the last day of the month before: a format
  // without a day of the month ("%Y-%m", "%H:%M") reads the first day.
  if (fields->mday == 0) fields->mday = 1;
  reader_t r{text + length, fields};
  const char *p = r.run(text, format, 0);
  if (p == nullptr) return nullptr;
  for (const char *q = p; q < r.end; q++)
    if (!is_space(*q)) return nullptr;
  if (offset_read != nullptr) *offset_read = r.offset_read;
  if (r.pm) {
    if (r.hour_read > 11) return nullptr;  // already past noon
    fields->hour += 12;
  }
  // The day must be one of its month (of a leap year when no year is read),
  // a day of the year one of its year.
  const int64_t year = (int64_t)fields->year + 1900;
  if (r.month_or_day) {
    if (fields->mon < 0 || fields->mon > 11 || fields->mday < 1 ||
        fields->mday > qv_calendar__month_days(fields->mon, r.year_read ? year : 2000))
      return nullptr;
  } else if (r.day_of_year && r.year_read && fields->yday >= (qv_calendar__is_leap(year) ? 366 : 365)) {
    return nullptr;
  }
  // A day of the year without a month or a day of the month: the day it
  // names, counted from 1 January (the calendar's normalisation carries it
  // into its month).
  if (r.day_of_year && !r.month_or_day) {
    fields->mon = 0;
    fields->mday = fields->yday + 1;
  } else if (!r.day_of_year && !r.month_or_day) {
    // A week and a day of the week name a day: an ISO 8601 week of the
    // week-based year (its Monday first, the week of 4 January first;
    // Monday without a day), or a week of %U (from the first Sunday) or %W
    // (from the first Monday) of the year with the day. The calendar's
    // normalisation carries the day into its month and year.
    const int32_t iso_day = r.weekday_read ? (fields->wday + 6) % 7 : 0;  // 0 = Monday
    if (r.iso_year_read && r.iso_week >= 0) {
      qv_tm_t jan4{};
      jan4.year = r.iso_year - 1900;
      jan4.mday = 4;
      qv_mktime_safe(&jan4);
      fields->year = jan4.year;
      fields->mon = 0;
      fields->mday = 4 - (jan4.wday + 6) % 7 + (r.iso_week - 1) * 7 + iso_day;
    } else if (r.year_read && r.weekday_read && (r.week_sunday >= 0 || r.week_monday >= 0)) {
      qv_tm_t jan1{};
      jan1.year = fields->year;
      jan1.mday = 1;
      qv_mktime_safe(&jan1);
      fields->mon = 0;
      if (r.week_sunday >= 0)
        fields->mday = 1 + (7 - jan1.wday) % 7 + (r.week_sunday - 1) * 7 + fields->wday;
      else
        fields->mday = 1 + (8 - jan1.wday) % 7 + (r.week_monday - 1) * 7 + iso_day;
    }
  }
  return p;
}

}  // extern "C"
