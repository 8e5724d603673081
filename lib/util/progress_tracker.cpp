// ProgressTracker.update: elapsed time, throughput, fraction done and the
// estimated remaining time of a long-running job from its processed count.
#include <cmath>

#include "foundation/os.h"
#include "lib/core/native.h"

namespace {

// Fields in declaration order.
constexpr uint32_t kStart = 0, kTotal = 1, kCounter = 2, kDuration = 3, kProgress = 4, kSpeed = 5, kRemaining = 6;

void set_null(qv_object_t *o, uint32_t field, qv_machine_t *m) { qv_object__set_at(o, field, 0, QV_NULL, m); }
void set_float(qv_object_t *o, uint32_t field, double v, qv_machine_t *m) {
  qv_object__set_at(o, field, qv_native__bits_of(v), QV_FLOAT, m);
}

}  // namespace

extern "C" {

// Start, duration and counter are written on each call; speed, progress and remaining time end up
// either computed from this call's numbers or null, so no value from an earlier call survives.
void qv_util_ProgressTracker__update(qv_machine_t *m) {
  qv_object_t *o = reinterpret_cast<qv_object_t *>(qv_native__self(m));
  const int64_t nb = qv_native__arg_i64(m, 0);
  const qv_program_t *p = m->program;

  qv_type_t tag = 0;
  int64_t start = (int64_t)qv_object__get_offset(o, kStart, &tag, p);
  // A start that is not yet a time marks the first update: the clock starts here, not when the
  // object was made.
  if (tag != QV_TIME) {
    start = qv_common__current_us();
    qv_object__set_at(o, kStart, (uint64_t)start, QV_TIME, m);
  }
  const int64_t elapsed = (int64_t)((uint64_t)qv_common__current_us() - (uint64_t)start);
  qv_object__set_at(o, kDuration, (uint64_t)elapsed, QV_DURATION, m);
  qv_object__set_at(o, kCounter, (uint64_t)nb, QV_INT, m);
  // No time has passed, so a rate would divide by zero.
  if (elapsed == 0) {
    set_null(o, kSpeed, m);
    set_null(o, kProgress, m);
    set_null(o, kRemaining, m);
    return;
  }
  const double per_us = (double)nb / (double)elapsed;
  // 500 items in 2,000,000 us are 0.00025 per us, stored as 250 per second.
  set_float(o, kSpeed, per_us * 1000000.0, m);

  int64_t total = (int64_t)qv_object__get_offset(o, kTotal, &tag, p);
  if (tag != QV_INT || total == 0) {
    set_null(o, kProgress, m);
    set_null(o, kRemaining, m);
    return;
  }
  // A count past the total raises the total, which keeps the fraction at 1: total 100 and count
  // 120 store total 120, progress 1.0, remaining 0.
  if (total < nb) {
    qv_object__set_at(o, kTotal, (uint64_t)nb, QV_INT, m);
    set_float(o, kProgress, 1.0, m);
    qv_object__set_at(o, kRemaining, 0, QV_DURATION, m);
    return;
  }
  set_float(o, kProgress, (double)nb / (double)total, m);
  // Nothing processed yet (or a rate that is no number of microseconds):
  // no estimate.
  const double remaining = nb > 0 ? (double)(total - nb) / per_us : NAN;
  // NaN fails both comparisons and so ends as null; the limits also keep the cast within int64,
  // whose largest value is about 9.22e18.
  if (remaining >= -9.2e18 && remaining <= 9.2e18)
    qv_object__set_at(o, kRemaining, (uint64_t)(int64_t)remaining, QV_DURATION, m);
  else
    set_null(o, kRemaining, m);
}

}  // extern "C"
