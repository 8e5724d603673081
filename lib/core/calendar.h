/* The calendar kernel: broken-down time fields, seconds since the epoch to
   fields and back (proleptic Gregorian, no leap seconds, no zone data), the
   ISO 8601 reader and the ISO 8601 writer of a Date, the leap rule and the
   ISO week number. Everything here is pure and may run on any thread. */
#ifndef QV_LIB_CORE_CALENDAR_H
#define QV_LIB_CORE_CALENDAR_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Broken-down time. The first eight fields have the meaning and order of
   the C library's struct tm; `us` is the system's own and is never touched
   by the conversions below. */
typedef struct qv_tm {
  int32_t sec;   /* 0..59 */
  int32_t min;   /* 0..59 */
  int32_t hour;  /* 0..23 */
  int32_t mday;  /* 1..31 */
  int32_t mon;   /* 0..11 */
  int32_t year;  /* year - 1900 */
  int32_t wday;  /* 0 = Sunday */
  int32_t yday;  /* 0 = 1 January */
  int32_t us;    /* 0..999999 */
} qv_tm_t;

/* A UTC offset read from ISO 8601 text, held as the correction that brings
   the text's local time to UTC: "+02:30" gives hours -2 and minutes -30. */
typedef struct qv_tz_offset {
  int32_t hours;
  int32_t minutes;
  uint8_t present; /* set when a "+" or "-" offset was read */
} qv_tz_offset_t;

/* A Date: an instant with its zone, kept both as the UTC instant and as
   the zone's local fields. */
typedef struct qv_core_date {
  qv_object_t header;
  uint32_t zone;      /* TimeZone ordinal */
  qv_tm_t fields;     /* local fields; fields.us = utc mod 10^6 */
  int64_t local;      /* local wall-clock seconds since 1970-01-01T00:00:00 */
  int64_t utc;        /* microseconds since the epoch */
} qv_core_date_t;

/* Fields of `seconds` since the epoch read as UTC (us untouched). Defined
   for every input. Returns `out`. */
qv_tm_t *qv_gmtime_r_safe(int64_t seconds, qv_tm_t *out);

/* Seconds since the epoch of the fields read as UTC. Normalises sec, min,
   hour, mday, mon and year in place and fills yday and wday; -1, with wday
   left as it was, when the normalised year lies outside 1900 +- 10000. */
int64_t qv_mktime_safe(qv_tm_t *fields);

/* Reads ISO 8601 text (a full date, optionally "T" and a time, a fraction
   and "Z" or a numeric offset) into fields that the caller zeroed. 1 on
   success, 0 on failure. Never reads beyond `length` bytes. A fraction is
   a fraction of a second, truncated to microseconds; "Z" is read as the
   offset +00:00 (present set). With offset->present set on entry an
   offset is required. */
uint8_t qv_core_time__parse_iso(const char *text, uint64_t length, qv_tm_t *fields, qv_tz_offset_t *offset);

/* Appends the ISO 8601 text of a Date: "2024-03-01T12:00:00Z", or with a
   fraction and offset "2024-07-01T12:00:00.000000+02:00". */
void qv_core_date__print_iso(qv_buffer_t *buf, const qv_core_date_t *date, const qv_program_t *prog);

/* Whether a calendar year (not the year - 1900 field) is a leap year. */
static inline bool qv_calendar__is_leap(int64_t year) {
  return (year & 3) == 0 && (year % 100 != 0 || year % 400 == 0);
}

/* Days of month `mon` (0..11) in a calendar year. */
int32_t qv_calendar__month_days(int32_t mon, int64_t year);

/* The ISO 8601 week number (1..53) of the fields' date (year, yday, wday). */
int32_t qv_calendar__iso_week(const qv_tm_t *fields);

/* Floor division and its non-negative remainder. */
static inline int64_t qv_calendar__floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
/* From the truncated remainder: the floored quotient times b may not fit
   in 64 bits (a near INT64_MIN). */
static inline int64_t qv_calendar__floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

/* Days in the calendar years [0, year), counted from 1 January of year 0
   (1 BC); differences give the days between two 1 Januaries. */
static inline int64_t qv_calendar__days_before_year(int64_t year) {
  return 365 * year + qv_calendar__floor_div(year + 3, 4) - qv_calendar__floor_div(year + 99, 100) +
         qv_calendar__floor_div(year + 399, 400);
}

#ifdef __cplusplus
}
#endif

#endif
