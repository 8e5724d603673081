/* The util library's pseudo-random generator for native libraries: the
   operations of Random on a Random object, whose state is its `seed` field
   (a 64-bit xorshift word; 0 seeds from the clock at the next draw) and its
   `v` field (the spare normal deviate of the last polar draw, 0 for none).
   Field writes go through the machine; failures are reported on it with
   ErrorCode runtime_error. */
#ifndef QV_UTIL_RANDOM_H
#define QV_UTIL_RANDOM_H

#include <stdint.h>

#include "qv/machine.h"
#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "min is higher than max" */
extern const char *const QV_RANDOM_ERROR_MIN_MAX;

/* seed := the value, v := 0. */
void qv_util_random__set_seed(qv_object_t *random, int64_t seed, qv_machine_t *machine);
/* The next draw as an int from 0 to 2147483647. */
int32_t qv_util_random__i32(qv_object_t *random, qv_machine_t *machine);
/* The next draw as a double from 0 to 1, both included. */
double qv_util_random__f64(qv_object_t *random, qv_machine_t *machine);
/* A double in [min, max]; 0 with the machine's error set when max < min. */
double qv_util_random__uniform_f64(qv_object_t *random, qv_machine_t *machine, double min, double max);
/* An int in [min, max], over any range of int values; 0 with the machine's
   error set when max < min. */
int64_t qv_util_random__uniform_i64(qv_object_t *random, int64_t min, int64_t max, qv_machine_t *machine);
/* A normal deviate (polar method); avg when std is 0 (no draw); 0 with the
   machine's error set when std < 0. */
double qv_util_random__normal_f64(qv_object_t *random, qv_machine_t *machine, double avg, double std);

#ifdef __cplusplus
}
#endif

#endif
