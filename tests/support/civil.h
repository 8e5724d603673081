// Broken-down fields of a calendar time, and the seconds since the epoch of
// a UTC calendar time.
#ifndef QV_TESTS_SUPPORT_CIVIL_H
#define QV_TESTS_SUPPORT_CIVIL_H

#include <cstdint>

#include "lib/core/calendar.h"

namespace qv_test {

// The fields as given (month from 1), the others zero.
inline qv_tm_t civil(int64_t year, int mon1, int mday, int hour = 0, int min = 0, int sec = 0) {
  qv_tm_t t{};
  t.year = (int32_t)(year - 1900);
  t.mon = mon1 - 1;
  t.mday = mday;
  t.hour = hour;
  t.min = min;
  t.sec = sec;
  return t;
}

// Seconds since the epoch of a UTC calendar time.
inline int64_t utc_seconds(int64_t year, int mon1, int mday, int hour = 0, int min = 0, int sec = 0) {
  qv_tm_t t = civil(year, mon1, mday, hour, min, sec);
  return qv_mktime_safe(&t);
}

}  // namespace qv_test

#endif
