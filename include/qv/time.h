/* time and duration: signed 64-bit microseconds (since the epoch for a
   time). Conversions between microseconds and DurationUnit amounts, and the
   constructors of core Dates from times, for the runtime and for native
   libraries. */
#ifndef QV_TIME_H
#define QV_TIME_H

#include <stdint.h>

#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* DurationUnit ordinals. */
enum {
  QV_UNIT_MICROSECONDS = 0,
  QV_UNIT_MILLISECONDS = 1,
  QV_UNIT_SECONDS = 2,
  QV_UNIT_MINUTES = 3,
  QV_UNIT_HOURS = 4,
  QV_UNIT_DAYS = 5,
  QV_UNIT_WEEKS = 6,
  QV_UNIT_MONTHS = 7,
  QV_UNIT_YEARS = 8,
};

/* The value as a whole number of units (C division; months and years count
   the calendar boundaries since 1970-01 in UTC). Other ordinals give the
   value unchanged. */
int64_t qv_time__conv(int64_t value, uint32_t unit);

/* The value as a fractional number of units (months are twelfths of a
   365-day year). */
double qv_time__convf(uint32_t unit, double value);

/* A new Date (one reference, the caller's) for a time in a zone (a
   TimeZone ordinal); null when memory runs out. */
qv_object_t *qv_core_time__create_date_from_time(const qv_program_t *program, int64_t time, uint32_t zone);

/* Refills a Date for a time in a zone. Does not mark a stored owner dirty. */
void qv_core_time__set_date_from_time(qv_object_t *date, int64_t time, uint32_t zone);

#ifdef __cplusplus
}
#endif

#endif
