// Reading the enum arguments of the time natives: a DurationUnit's ordinal
// and declared length, a DatePart's and a TimeZone's ordinal.
#ifndef QV_LIB_CORE_TIME_UNITS_H
#define QV_LIB_CORE_TIME_UNITS_H

#include <cmath>
#include <cstdint>

#include "qv/program.h"
#include "qv/time.h"

// The runtime error of a duration beyond the int64 microseconds.
inline constexpr char qv_time__duration_out_of_range[] = "duration out of the 64-bit range of microseconds";

// The lengths that core declares for DurationUnit, by ordinal.
inline constexpr int64_t qv_time_unit_lengths[9] = {
    1, 1000, 1000000, 60000000, 3600000000, 86400000000, 604800000000, 2628000000000, 31536000000000,
};

// An enum argument's ordinal: the upper half of its payload.
static inline uint32_t qv_time__ordinal(uint64_t payload) { return (uint32_t)(payload >> 32); }

// The declared length in microseconds of a DurationUnit value, read from the
// program's enum record (the type id is the payload's lower half); the
// built-in length when the record is not there, 1 for an ordinal the enum
// does not have.
static inline int64_t qv_time__unit_length(const qv_program_t *prog, uint64_t payload) {
  const uint32_t ordinal = qv_time__ordinal(payload);
  const uint32_t type = (uint32_t)payload;
  if (prog != nullptr && type != 0 && type < prog->types.size) {
    const qv_program_type_t *t = &prog->types.data[type];
    if (t->is_enum && ordinal < t->statics.table.size) return (int64_t)t->statics.table.data[ordinal].value;
  }
  return ordinal < 9 ? qv_time_unit_lengths[ordinal] : 1;
}

// A double as an int64, truncated toward zero and held to the type's range
// (NaN gives 0).
static inline int64_t qv_time__saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return (int64_t)d;
}

#endif
