// time: microseconds since the epoch held in a value slot. The unit
// conversions shared with duration, the natives of time (toDate and
// toDateUTC live with Date) and the hooks that only catch misuse.
#include <sys/time.h>

#include <cstdio>

#include "lib/core/calendar.h"
#include "lib/core/native.h"
#include "lib/core/time_units.h"

namespace {

// Converts, reads and builds times that are signed 64-bit microsecond counts kept as raw bits in a
// slot. Each native takes its operands from the machine, computes in plain integers and hands back
// either a value tagged QV_TIME or an int, or fails with a runtime error. Nothing is allocated for
// a time, so the object hooks just print a message or report a failed decode.
void invalid_state() { fputs("invalid state\n", stdout); }

}  // namespace

extern "C" {

// Division truncates toward zero, so -1500 microseconds is -1 millisecond. Months and years come
// from the UTC calendar instead of a fixed length.
int64_t qv_time__conv(int64_t v, uint32_t unit) {
  switch (unit) {
    case QV_UNIT_MICROSECONDS: return v;
    case QV_UNIT_MILLISECONDS: return v / 1000;
    case QV_UNIT_SECONDS: return v / 1000000;
    case QV_UNIT_MINUTES: return v / 60000000;
    case QV_UNIT_HOURS: return v / 3600000000;
    case QV_UNIT_DAYS: return v / 86400000000;
    case QV_UNIT_WEEKS: return v / 604800000000;
    case QV_UNIT_MONTHS:
    case QV_UNIT_YEARS: {
      qv_tm_t f{};
      qv_gmtime_r_safe(v / 1000000, &f);
      const int64_t years = (int64_t)f.year - 70;
      return unit == QV_UNIT_YEARS ? years : 12 * years + f.mon;
    }
    // An unknown ordinal counts as microseconds, which matches the length of 1 that
    // qv_time__unit_length gives it.
    default: return v;
  }
}

double qv_time__convf(uint32_t unit, double f) {
  switch (unit) {
    case QV_UNIT_MICROSECONDS: return f;
    case QV_UNIT_MILLISECONDS: return f / 1000;
    case QV_UNIT_SECONDS: return f / 1e6;
    case QV_UNIT_MINUTES: return f / 1e6 / 60;
    case QV_UNIT_HOURS: return f / 1e6 / 3600;
    case QV_UNIT_DAYS: return f / 1e6 / 86400;
    case QV_UNIT_WEEKS: return f / 1e6 / 604800;
    case QV_UNIT_MONTHS:
    case QV_UNIT_YEARS: {
      qv_tm_t t{};
      // Adding 0.5 before truncation rounds 1.6 seconds to 2; saturating keeps NaN and huge values
      // from an undefined cast.
      qv_gmtime_r_safe(qv_time__saturate(f / 1e6 + 0.5), &t);
      const double years = (double)((int64_t)t.year - 70);
      // The fraction uses the day of the year over 365 days, not the month field: yday 73 adds 73
      // * 12 / 365 = 2.4 months.
      if (unit == QV_UNIT_MONTHS)
        return 12 * years + t.yday * 12.0 / 365 + t.hour / 730.0 + t.min / 43800.0 + t.sec / 2628000.0;
      return years + t.yday / 365.0 + t.hour / 8760.0 + t.min / 525600.0 + t.sec / 31536000.0;
    }
    default: return f;
  }
}

// ---- hooks: no object of a primitive type is ever made ----

bool qv_core_time__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                 qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  invalid_state();
  return true;
}

qv_type_t qv_core_time__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  return QV_DECODE_FAILED;
}

void qv_core_time__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) { invalid_state(); }

qv_object_t *qv_core_time__create(void) {
  invalid_state();
  return nullptr;
}

void qv_core_time__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) { invalid_state(); }

void qv_core_time__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  invalid_state();
}

// ---- natives ----

void qv_core_time__current(qv_machine_t *m) { qv_native__result(m, m->time - QV_TIME_BIAS, QV_TIME); }

void qv_core_time__now(qv_machine_t *m) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Widening tv_sec first keeps the product in 64 bits whatever the width of time_t.
  qv_native__result(m, (uint64_t)((int64_t)tv.tv_sec * 1000000 + tv.tv_usec), QV_TIME);
}

void qv_core_time__parse(qv_machine_t *m) {
  const qv_core_string_t *s = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  qv_tm_t f{};
  qv_tz_offset_t offset{0, 0, 0};
  if (s == nullptr || !qv_core_time__parse_iso(s->bytes, s->length, &f, &offset))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "bad time format");
  // The offset may push the hour out of range, such as 23 + 2 = 25; the carry is left to
  // qv_mktime_safe.
  if (offset.present) {
    f.hour += offset.hours;
    f.min += offset.minutes;
  }
  const int64_t seconds = qv_mktime_safe(&f);
  qv_native__result(m, (uint64_t)seconds * 1000000u + (uint64_t)(int64_t)f.us, QV_TIME);
}

void qv_core_time__new(qv_machine_t *m) {
  int64_t us;
  // With the built-in year length, 300000 years would be about 9.46e18, above the int64 limit of
  // about 9.22e18, and fails here.
  if (__builtin_mul_overflow((int64_t)qv_native__arg(m, 0), qv_time__unit_length(m->program, qv_native__arg(m, 1)),
                             &us))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "time out of the 64-bit range of microseconds");
  qv_native__result(m, (uint64_t)us, QV_TIME);
}

// Not an exact inverse of new: three built-in years are 1095 days, which end on 1972-12-31 because
// 1972 is a leap year, so they read back as 2.
void qv_core_time__to(qv_machine_t *m) {
  const int64_t v = (int64_t)qv_native__self(m);
  qv_native__result_int(m, qv_time__conv(v, qv_time__ordinal(qv_native__arg(m, 0))));
}

}  // extern "C"
