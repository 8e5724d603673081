// Calendar arithmetic on broken-down fields and the ISO 8601 text of times
// and Dates. Proleptic Gregorian throughout, seconds without leap seconds.
#include "lib/core/calendar.h"

namespace {

constexpr int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int32_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int64_t kDaysPer400Years = 146097;
constexpr int64_t kYearLimit = 10000;  // bound of the year - 1900 field

inline int64_t fdiv(int64_t a, int64_t b) { return qv_calendar__floor_div(a, b); }
inline int64_t fmod_(int64_t a, int64_t b) { return qv_calendar__floor_mod(a, b); }

inline int64_t month_length(int64_t mon, int64_t year) {
  return mon == 1 && qv_calendar__is_leap(year) ? 29 : kMonthDays[mon];
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

void add_two_digits(qv_buffer_t *buf, int64_t v) {
  if (v >= 0 && v < 10) {
    qv_buffer__add_char(buf, '0');
    qv_buffer__add_char(buf, (uint8_t)('0' + v));
  } else {
    qv_buffer__add_int(buf, v, 0);
  }
}

// The ISO 8601 reader over text[0, length).
struct iso_reader {
  const char *text;
  uint64_t length;
  qv_tm_t *fields;
  qv_tz_offset_t *offset;
  bool required;  // an offset must be read
  int32_t us = 0;
  int32_t sec = 0;  // the seconds as written (an offset's seconds move the field)

  bool digits(uint64_t at, int n, int32_t *value) const {
    int32_t v = 0;
    for (int k = 0; k < n; k++) {
      if (at + k >= length || !is_digit(text[at + k])) return false;
      v = v * 10 + (text[at + k] - '0');
    }
    *value = v;
    return true;
  }

  // Every field within its range: a year of the calendar's range, a month
  // of the year, a day of that month, a time from 00:00:00 to 23:59:60 (a
  // leap second), or 24:00:00 for the end of the day.
  bool in_range() const {
    if (fields->year < -kYearLimit || fields->year > kYearLimit) return false;
    if (fields->mon < 0 || fields->mon > 11) return false;
    if (fields->mday < 1 || fields->mday > month_length(fields->mon, (int64_t)fields->year + 1900)) return false;
    if (fields->hour == 24) return fields->min == 0 && sec == 0 && us == 0;
    return fields->hour <= 23 && fields->min <= 59 && sec <= 60;
  }

  uint8_t succeed() {
    if (!in_range()) return 0;
    fields->us = us;
    return 1;
  }

  // The text ended where an offset could have followed.
  uint8_t at_end() {
    if (required) {
      offset->hours = 0;
      return 0;
    }
    return succeed();
  }

  // Only blanks from `at` to the end of the text (a NUL byte ends it): text
  // the reader does not read, an offset after a space say, is refused
  // rather than left out of the instant.
  bool rest_is_blank(uint64_t at) const {
    for (; at < length && text[at] != '\0'; at++)
      if (text[at] != ' ' && text[at] != '\t' && text[at] != '\r' && text[at] != '\n') return false;
    return true;
  }

  // The reader stops at byte `at`, which is not part of what it reads.
  uint8_t stop_at(uint64_t at) {
    if (required) return read_offset(at, true);
    return rest_is_blank(at) ? succeed() : 0;
  }

  // hh[:][mm] from `at`, a sign already taken.
  uint8_t read_offset(uint64_t at, bool plus) {
    int32_t hh = 0, mm = 0;
    if (!digits(at, 2, &hh) || hh > 23) return 0;
    at += 2;
    if (at < length && text[at] == ':') at++;
    bool have_minutes = false;
    if (at < length) {
      if (!digits(at, 2, &mm) || mm > 59) return 0;
      have_minutes = true;
      at += 2;
      // seconds of an offset (a local mean time's), hh:mm:ss or hhmmss: the
      // record holds hours and minutes, so they move the seconds read
      int32_t ss = 0;
      const uint64_t s_at = at < length && text[at] == ':' ? at + 1 : at;
      if (s_at < length && digits(s_at, 2, &ss)) {
        if (ss > 59) return 0;
        fields->sec += plus ? -ss : ss;
        at = s_at + 2;
      }
    }
    if (!rest_is_blank(at)) return 0;
    offset->hours = plus ? -hh : hh;
    if (have_minutes) offset->minutes = plus ? -mm : mm;
    return succeed();
  }

  uint8_t run() {
    int32_t v = 0;
    // date: YYYY-MM-DD; a year may take a sign and up to six digits
    // (-0044, 10000), as a Date's text writes it
    uint64_t i = 0;
    const bool negative = length > 0 && text[0] == '-';
    if (length > 0 && (text[0] == '-' || text[0] == '+')) i++;
    if (!digits(i, 4, &v)) return 0;
    i += 4;
    int32_t year = v;
    for (int k = 0; k < 2 && i < length && is_digit(text[i]); k++, i++) year = year * 10 + (text[i] - '0');
    if (i < length && is_digit(text[i])) return 0;
    fields->year = (negative ? -year : year) - 1900;
    if (length <= i || text[i] != '-' || !digits(i + 1, 2, &v)) return 0;
    fields->mon = v - 1;
    if (length <= i + 3 || text[i + 3] != '-' || !digits(i + 4, 2, &v)) return 0;
    fields->mday = v;
    i += 6;
    if (i == length) return at_end();
    // The time follows a "T", or a space as RFC 3339 allows (a space
    // followed by anything but two digits is no time: only blanks may
    // follow it).
    int32_t hour_digits = 0;
    const bool spaced = text[i] == ' ' && digits(i + 1, 2, &hour_digits);
    if (text[i] != 'T' && text[i] != 't' && !spaced) return stop_at(i);
    i++;
    // hour
    if (!digits(i, 2, &v)) return 0;
    fields->hour = v;
    i += 2;
    if (i == length) return at_end();
    if (text[i] == ':') {
      // minutes, then optional seconds
      if (!digits(i + 1, 2, &v)) return 0;
      fields->min = v;
      i += 3;
      if (i < length && text[i] == ':') {
        if (!digits(i + 1, 2, &v)) return 0;
        fields->sec = v;
        sec = v;
        i += 3;
      }
    } else if (required) {
      return stop_at(i);
    } else if (is_digit(text[i])) {
      // the basic form: hhmm or hhmmss
      if (!digits(i, 2, &v)) return 0;
      fields->min = v;
      i += 2;
      if (i < length && is_digit(text[i])) {
        if (!digits(i, 2, &v)) return 0;
        fields->sec = v;
        sec = v;
        i += 2;
      }
    } else {
      // an offset or "Z" may follow the hour alone
      return zone(i);
    }
    // fraction: a fraction of a second (".5" is half a second), truncated
    // to microseconds; digits past the sixth are read and dropped
    if (i < length && (text[i] == '.' || text[i] == ',')) {
      i++;
      int32_t value = 0;
      int count = 0;
      for (; i < length && is_digit(text[i]); i++, count++)
        if (count < 6) value = value * 10 + (text[i] - '0');
      for (int k = count; k < 6; k++) value *= 10;
      us = count == 0 ? 0 : value;
    }
    return zone(i);
  }

  // What follows the time from `at`: the end, "Z", an offset, or text that
  // is not read.
  uint8_t zone(uint64_t i) {
    if (i == length) return at_end();
    const char c = text[i];
    if (c == 'Z' || c == 'z') {
      if (required) {
        offset->hours = 0;
        return 0;
      }
      if (!rest_is_blank(i + 1)) return 0;
      // "Z" names UTC: an offset of zero, read like "+00:00"
      offset->present = 1;
      offset->hours = 0;
      offset->minutes = 0;
      return succeed();
    }
    if (c == '+' || c == '-') {
      offset->present = 1;
      if (i + 1 == length) return 0;
      return read_offset(i + 1, c == '+');
    }
    return stop_at(i);
  }
};

}  // namespace

extern "C" {

int32_t qv_calendar__month_days(int32_t mon, int64_t year) {
  if (mon < 0 || mon > 11) return 0;
  return (int32_t)month_length(mon, year);
}

qv_tm_t *qv_gmtime_r_safe(int64_t seconds, qv_tm_t *out) {
  int64_t days = seconds / 86400;
  int64_t r = seconds % 86400;
  if (r < 0) {
    r += 86400;
    days -= 1;
  }
  out->hour = (int32_t)(r / 3600);
  out->min = (int32_t)(r % 3600 / 60);
  out->sec = (int32_t)(r % 60);
  const int64_t z = days + 719468;  // days since 0000-03-01
  out->wday = (int32_t)fmod_(z + 3, 7);
  const int64_t era = fdiv(z, kDaysPer400Years);
  const int64_t doe = z - era * kDaysPer400Years;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // from 1 March
  const int64_t mp = (5 * doy + 2) / 153;
  out->mday = (int32_t)(doy - (153 * mp + 2) / 5 + 1);
  const int64_t mon = mp < 10 ? mp + 2 : mp - 10;
  out->mon = (int32_t)mon;
  const int64_t y = yoe + 400 * era + (mon <= 1 ? 1 : 0);
  out->year = (int32_t)(y - 1900);
  out->yday = (int32_t)(doy >= 306 ? doy - 306 : doy + 59 + (qv_calendar__is_leap(y) ? 1 : 0));
  return out;
}

int64_t qv_mktime_safe(qv_tm_t *t) {
  int64_t sec = t->sec, min = t->min, hour = t->hour, mday = t->mday, mon = t->mon, year = t->year;
  if (sec < 0 || sec > 59) {
    min += fdiv(sec, 60);
    sec = fmod_(sec, 60);
  }
  if (min < 0 || min > 59) {
    hour += fdiv(min, 60);
    min = fmod_(min, 60);
  }
  if (hour < 0 || hour > 23) {
    mday += fdiv(hour, 24);
    hour = fmod_(hour, 24);
  }
  if (mon < 0 || mon > 11) {
    year += fdiv(mon, 12);
    mon = fmod_(mon, 12);
  }
  // Whole 400-year cycles first (each is 146097 days from any month), so
  // that the month walk below stays short for large day counts.
  if (mday > kDaysPer400Years) {
    const int64_t cycles = (mday - 1) / kDaysPer400Years;
    mday -= cycles * kDaysPer400Years;
    year += 400 * cycles;
  } else if (mday < -kDaysPer400Years) {
    const int64_t cycles = -mday / kDaysPer400Years;
    mday += cycles * kDaysPer400Years;
    year -= 400 * cycles;
  }
  for (int64_t len = month_length(mon, year + 1900); mday > len; len = month_length(mon, year + 1900)) {
    mday -= len;
    if (++mon == 12) {
      mon = 0;
      year++;
    }
  }
  while (mday <= 0) {
    if (--mon < 0) {
      mon = 11;
      year--;
    }
    mday += month_length(mon, year + 1900);
  }
  const int64_t yday = mday - 1 + kDaysBefore[mon] + (mon > 1 && qv_calendar__is_leap(year + 1900) ? 1 : 0);
  t->sec = (int32_t)sec;
  t->min = (int32_t)min;
  t->hour = (int32_t)hour;
  t->mday = (int32_t)mday;
  t->mon = (int32_t)mon;
  t->year = (int32_t)year;
  t->yday = (int32_t)yday;
  if (year < -kYearLimit || year > kYearLimit) return -1;
  const int64_t days = qv_calendar__days_before_year(year + 1900) - qv_calendar__days_before_year(1970) + yday;
  t->wday = (int32_t)fmod_(days + 4, 7);
  return days * 86400 + hour * 3600 + min * 60 + sec;
}

uint8_t qv_core_time__parse_iso(const char *text, uint64_t length, qv_tm_t *fields, qv_tz_offset_t *offset) {
  if (text == nullptr || fields == nullptr) return 0;
  qv_tz_offset_t scratch{0, 0, 0};
  if (offset == nullptr) offset = &scratch;
  iso_reader r{text, length, fields, offset, offset->present != 0};
  return r.run();
}

void qv_core_date__print_iso(qv_buffer_t *buf, const qv_core_date_t *date, const qv_program_t *prog) {
  const qv_tm_t *f = &date->fields;
  // at least four digits, as the reader takes them: 0999, -0044
  const int64_t year = (int64_t)f->year + 1900;
  if (year < 0) qv_buffer__add_char(buf, '-');
  const int64_t digits = year < 0 ? -year : year;
  for (int64_t below = 1000; below > 1 && digits < below; below /= 10) qv_buffer__add_char(buf, '0');
  qv_buffer__add_int(buf, digits, 0);
  qv_buffer__add_char(buf, '-');
  add_two_digits(buf, (int64_t)f->mon + 1);
  qv_buffer__add_char(buf, '-');
  add_two_digits(buf, f->mday);
  qv_buffer__add_char(buf, 'T');
  add_two_digits(buf, f->hour);
  qv_buffer__add_char(buf, ':');
  add_two_digits(buf, f->min);
  qv_buffer__add_char(buf, ':');
  add_two_digits(buf, f->sec);
  // The offset in force, whole minutes; it fits 32 bits for every zone. The
  // whole seconds are taken in 128 bits: near the ends of the time range the
  // instant less its microseconds leaves 64 bits.
  const int64_t utc_sec = (int64_t)(((__int128)date->utc - f->us) / 1000000);
  const int32_t off = (int32_t)(date->local - utc_sec);
  const uint32_t a = off < 0 ? 0u - (uint32_t)off : (uint32_t)off;
  const uint32_t hh = a / 3600, mm = a % 3600 / 60, ss = a % 60;
  if (f->us == 0 && a == 0) {
    qv_buffer__add_char(buf, 'Z');
    return;
  }
  qv_buffer__add_char(buf, '.');
  if (f->us >= 0 && f->us <= 999999) {
    char digits[6];
    int32_t us = f->us;
    for (int k = 5; k >= 0; k--, us /= 10) digits[k] = (char)('0' + us % 10);
    qv_buffer__add_str(buf, digits, 6);
  } else {
    qv_buffer__add_int(buf, f->us, 0);
  }
  qv_buffer__add_char(buf, off < 0 ? '-' : '+');
  add_two_digits(buf, hh);
  qv_buffer__add_char(buf, ':');
  add_two_digits(buf, mm);
  if (ss != 0) {
    // a local mean time's offset keeps its seconds, so that the text reads
    // back as the same instant
    qv_buffer__add_char(buf, ':');
    add_two_digits(buf, ss);
  }
}

int32_t qv_calendar__iso_week(const qv_tm_t *f) {
  const int64_t year = (int64_t)f->year + 1900;
  const int64_t weekday = f->wday == 0 ? 7 : f->wday;
  const int64_t n = f->yday - weekday + 11;
  const int64_t w = fdiv(n, 7);
  auto p = [](int64_t y) { return fmod_(y + fdiv(y, 4) - fdiv(y, 100) + fdiv(y, 400), 7); };
  auto weeks = [&](int64_t y) -> int64_t { return p(y) == 4 || p(y - 1) == 3 ? 53 : 52; };
  if (n < 7) return (int32_t)weeks(year - 1);
  if (w > weeks(year)) return 1;
  return (int32_t)w;
}

}  // extern "C"
