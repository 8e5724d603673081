/* Date: the calendar type (an instant with its TimeZone, kept as the UTC
   instant and as the zone's local fields), its hooks and natives, the
   natives of time and duration, and the strptime- and strftime-style text
   engines over broken-down fields (C locale, no zone data). */
#ifndef QV_LIB_CORE_DATE_H
#define QV_LIB_CORE_DATE_H

#include <stddef.h>
#include <stdint.h>

#include "lib/core/calendar.h"
#include "qv/machine.h"
#include "qv/object.h"
#include "qv/time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Date hooks ---- */

bool qv_core_Date__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                 qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);
qv_type_t qv_core_Date__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);
void qv_core_Date__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);
qv_object_t *qv_core_Date__create(void);
void qv_core_Date__finalize(qv_object_t *self_ptr, qv_machine_t *ctx);
void qv_core_Date__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);

/* ---- natives, in the declaration order of core ---- */

#define QV_CORE_DURATION_NATIVES(X)                                                                            \
  X(qv_core_duration__new) X(qv_core_duration__newf) X(qv_core_duration__min) X(qv_core_duration__max)         \
  X(qv_core_duration__to) X(qv_core_duration__tof) X(qv_core_duration__add) X(qv_core_duration__substract)     \
  X(qv_core_duration__toString)

/* time's min and max are core natives of their own. */
#define QV_CORE_TIME_NATIVES(X)                                                                               \
  X(qv_core_time__current) X(qv_core_time__now) X(qv_core_time__parse) X(qv_core_time__new) X(qv_core_time__to) \
  X(qv_core_time__toDate) X(qv_core_time__toDateUTC)

#define QV_CORE_DATE_NATIVES(X)                                                                                \
  X(qv_core_Date__new) X(qv_core_Date__fromTime) X(qv_core_Date__fromEpoch) X(qv_core_Date__add)                \
  X(qv_core_Date__substract) X(qv_core_Date__floor) X(qv_core_Date__ceiling) X(qv_core_Date__startOfWeek)       \
  X(qv_core_Date__endOfWeek) X(qv_core_Date__clone) X(qv_core_Date__toTime) X(qv_core_Date__toString)           \
  X(qv_core_Date__get) X(qv_core_Date__year) X(qv_core_Date__month) X(qv_core_Date__weekOfYear)                 \
  X(qv_core_Date__day) X(qv_core_Date__hours) X(qv_core_Date__minutes) X(qv_core_Date__seconds)                 \
  X(qv_core_Date__microseconds) X(qv_core_Date__dayOfYear) X(qv_core_Date__dayOfWeek) X(qv_core_Date__leapYear) \
  X(qv_core_Date__daysInYear) X(qv_core_Date__daysInMonth) X(qv_core_Date__isLeap)                              \
  X(qv_core_Date__totalDaysInYear) X(qv_core_Date__totalDaysInMonth) X(qv_core_Date__set)                       \
  X(qv_core_Date__setTimeZone) X(qv_core_Date__shiftTimeZone) X(qv_core_Date__getTimeZone)                      \
  X(qv_core_Date__format) X(qv_core_Date__parse) X(qv_core_Date__diff) X(qv_core_Date__equals)                  \
  X(qv_core_Date__min) X(qv_core_Date__max)

#define QV_DATE_NATIVE_DECLARE(name) void name(qv_machine_t *machine);
QV_CORE_DURATION_NATIVES(QV_DATE_NATIVE_DECLARE)
QV_CORE_TIME_NATIVES(QV_DATE_NATIVE_DECLARE)
QV_CORE_DATE_NATIVES(QV_DATE_NATIVE_DECLARE)
#undef QV_DATE_NATIVE_DECLARE

/* The hooks of time and duration, which only report misuse. */
bool qv_core_time__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                 qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);
qv_type_t qv_core_time__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);
void qv_core_time__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);
qv_object_t *qv_core_time__create(void);
void qv_core_time__finalize(qv_object_t *self_ptr, qv_machine_t *ctx);
void qv_core_time__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);
bool qv_core_duration__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                     qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);
qv_type_t qv_core_duration__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);
void qv_core_duration__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);
qv_object_t *qv_core_duration__create(void);
void qv_core_duration__finalize(qv_object_t *self_ptr, qv_machine_t *ctx);
void qv_core_duration__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);

/* ---- Dates from ISO 8601 fields ---- */

#define QV_DATE_OK 0
#define QV_DATE_IN_GAP 1     /* the wall clock is skipped in the zone */
#define QV_DATE_NO_MEMORY 2

/* A new Date (one reference, the caller's) from the fields and offset that
   qv_core_time__parse_iso read, in a zone: with an offset, the instant the
   text names, shown in the zone; without, the text's wall clock in the
   zone (a time that occurs twice resolves as qv_dtz_time_zone_to_utc
   does). No Date when the result is not QV_DATE_OK. */
int qv_core_date__from_iso_fields(const qv_tm_t *fields, const qv_tz_offset_t *offset, uint32_t zone,
                                  qv_object_t **out);

/* ---- text engines ---- */

/* Reads text (followed by a NUL byte) by a strptime-style format into
   fields that the caller zeroed (microseconds are added to fields->us;
   numeric offsets shift the fields toward UTC without normalising them;
   a day of the month of 0 becomes 1, so that a format without a day
   reads the first day of its month; a day of the year read without a
   month or a day of the month becomes day yday + 1 of January, which
   normalises to that day).
   Returns the position after the consumed text, or null when the text
   does not match. */
const char *qv_date__parse_internal(const char *text, uint32_t length, const char *format, qv_tm_t *fields);
/* The same; *offset_read tells whether a %z read an offset (a numeric one,
   or a name of UTC: Z, GMT, UTC, UT), so that the fields are UTC rather than
   local time. */
const char *qv_date__parse_with_offset(const char *text, uint32_t length, const char *format, qv_tm_t *fields,
                                       bool *offset_read);

/* Writes the fields by a strftime-style format at *cursor, advancing it,
   never at or beyond `end`. 0 when the output (and the one spare byte it
   keeps free) does not fit or a weekday or month is outside its names;
   otherwise the number of bytes left between the final cursor and end. */
size_t qv_strftime_engine(const char *format, const qv_tm_t *fields, char **cursor, char *end);

/* The engine into a buffer of `capacity` bytes, followed by a NUL: the
   length written, 0 for a capacity of 0 or output that does not fit. */
size_t qv_strftime_safe(char *buffer, size_t capacity, const char *format, const qv_tm_t *fields);

/* The same for a wall clock `offset` seconds ahead of UTC: %z and %Z write
   that offset (+hhmm or -hhmm), %s the seconds since the epoch of the
   instant. The forms above are these with offset 0 (the fields as UTC). */
size_t qv_strftime_engine_at(const char *format, const qv_tm_t *fields, int64_t offset, char **cursor, char *end);
size_t qv_strftime_safe_at(char *buffer, size_t capacity, const char *format, const qv_tm_t *fields,
                           int64_t offset);

#ifdef __cplusplus
}
#endif

#endif
