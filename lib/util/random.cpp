// Random: a 64-bit xorshift generator whose state is the object's `seed`
// field, with uniform ints, floats, letters and geo points, and normal
// deviates by the polar method (the second deviate of a pair kept in `v`).
#include "qv/util_random.h"

#include <cmath>

#include "foundation/os.h"
#include "lib/core/native.h"
#include "qv/geohash.h"
#include "qv/std_types.h"

namespace {

constexpr uint32_t kSeed = 0;  // field indexes in the declaration
constexpr uint32_t kSpare = 1;

// Gaussian's fields, in declaration order.
constexpr uint32_t kGaussSum = 0, kGaussSumSq = 1, kGaussCount = 2, kGaussMin = 3, kGaussMax = 4;

const char kNegativeStd[] = "negative std";

double spare(const qv_object_t *r, const qv_program_t *p) {
  qv_type_t tag = 0;
  const uint64_t v = qv_object__get_offset(r, kSpare, &tag, p);
  return tag == QV_FLOAT ? qv_native__f64_of(v) : 0.0;
}

void set_spare(qv_object_t *r, double v, qv_machine_t *m) {
  qv_object__set_at(r, kSpare, qv_native__bits_of(v), QV_FLOAT, m);
}

// One step of the generator: the new state, stored in the seed field.
uint64_t step(qv_object_t *r, qv_machine_t *m) {
  qv_type_t tag = 0;
  uint64_t x = qv_object__get_offset(r, kSeed, &tag, m->program);
  if (tag != QV_INT || x == 0) x = (uint64_t)qv_common__current_us();
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  qv_object__set_at(r, kSeed, x, QV_INT, m);
  return x;
}

// The draw of a state: |low 32 bits as int32|, the smallest int32 counting
// as the largest.
int32_t draw_of(uint64_t x) {
  const int32_t d = (int32_t)(uint32_t)x;
  return d == INT32_MIN ? INT32_MAX : (d < 0 ? -d : d);
}

double next_u(qv_object_t *r, qv_machine_t *m) { return (double)draw_of(step(r, m)) / 2147483647.0; }

double polar(qv_object_t *r, qv_machine_t *m, double avg, double std) {
  const double z = spare(r, m->program);
  if (z != 0.0) {  // a NaN counts as present too
    set_spare(r, 0.0, m);
    return std::fma(z, std, avg);
  }
  double x, y, s;
  do {
    x = 2.0 * next_u(r, m) - 1.0;
    y = 2.0 * next_u(r, m) - 1.0;
    s = std::fma(x, x, y * y);
  } while (!(s > 0.0 && s < 1.0));
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  set_spare(r, f * y, m);
  return std::fma(f * x, std, avg);
}

// min + floor(u * (max - min + 1)), u = 1 giving max: each of the
// max - min + 1 ints is drawn about equally often. The distance is taken
// unsigned, so the whole int range has no overflow.
int64_t uniform_i64(int64_t min, int64_t max, double u) {
  const uint64_t range = (uint64_t)max - (uint64_t)min;
  const double x = u * ((double)range + 1.0);
  uint64_t offset = u < 1.0 && x < 18446744073709551616.0 ? (uint64_t)x : range;
  if (offset > range) offset = range;
  return (int64_t)((uint64_t)min + offset);
}

qv_object_t *self(const qv_machine_t *m) { return reinterpret_cast<qv_object_t *>(qv_native__self(m)); }

void fail_min_max(qv_machine_t *m) { qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, QV_RANDOM_ERROR_MIN_MAX); }

double field_f(const qv_object_t *o, uint32_t i, const qv_program_t *p) {
  qv_type_t tag = 0;
  const uint64_t v = qv_object__get_offset(o, i, &tag, p);
  return tag == QV_FLOAT ? qv_native__f64_of(v) : 0.0;
}

}  // namespace

extern "C" {

const char *const QV_RANDOM_ERROR_MIN_MAX = "min is higher than max";

void qv_util_random__set_seed(qv_object_t *r, int64_t seed, qv_machine_t *m) {
  qv_object__set_at(r, kSeed, (uint64_t)seed, QV_INT, m);
  set_spare(r, 0.0, m);
}

int32_t qv_util_random__i32(qv_object_t *r, qv_machine_t *m) { return draw_of(step(r, m)); }

double qv_util_random__f64(qv_object_t *r, qv_machine_t *m) { return next_u(r, m); }

double qv_util_random__uniform_f64(qv_object_t *r, qv_machine_t *m, double min, double max) {
  if (max < min) {
    fail_min_max(m);
    return 0.0;
  }
  const double u = next_u(r, m);
  const double range = max - min;
  if (std::isinf(range) && std::isfinite(min) && std::isfinite(max)) {
    // Bounds of opposite signs whose distance is beyond the largest double:
    // the weighted mean of the bounds, held inside them.
    const double v = std::fma(u, max, (1.0 - u) * min);
    return v < min ? min : (v > max ? max : v);
  }
  return std::fma(range, u, min);
}

int64_t qv_util_random__uniform_i64(qv_object_t *r, int64_t min, int64_t max, qv_machine_t *m) {
  if (max < min) {
    fail_min_max(m);
    return 0;
  }
  return uniform_i64(min, max, next_u(r, m));
}

double qv_util_random__normal_f64(qv_object_t *r, qv_machine_t *m, double avg, double std) {
  if (std < 0.0) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kNegativeStd);
    return 0.0;
  }
  if (std == 0.0) return avg;
  return polar(r, m, avg, std);
}

// ---- natives ----

void qv_util_Random__new(qv_machine_t *m) {
  qv_object_t *r = qv_object__create_by_type_id(m->program, qv_util_Random);
  if (r == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_util_random__set_seed(r, qv_common__current_us(), m);
  qv_native__result_new(m, r);
}

void qv_util_Random__setSeed(qv_machine_t *m) { qv_util_random__set_seed(self(m), qv_native__arg_i64(m, 0), m); }

void qv_util_Random__char(qv_machine_t *m) {
  // One of the 26 letters, each about equally often (as uniform(0, 25)).
  const int64_t n = uniform_i64(0, 25, next_u(self(m), m));
  qv_native__result(m, (uint64_t)('a' + n), QV_CHAR);
}

void qv_util_Random__uniform(qv_machine_t *m) {
  const int64_t v = qv_util_random__uniform_i64(self(m), qv_native__arg_i64(m, 0), qv_native__arg_i64(m, 1), m);
  if (m->error_code == QV_ERROR_NONE) qv_native__result_int(m, v);
}

void qv_util_Random__uniformf(qv_machine_t *m) {
  const double v = qv_util_random__uniform_f64(self(m), m, qv_native__arg_f64(m, 0), qv_native__arg_f64(m, 1));
  if (m->error_code == QV_ERROR_NONE) qv_native__result_float(m, v);
}

void qv_util_Random__uniformGeo(qv_machine_t *m) {
  double lat0, lng0, lat1, lng1;
  qv_core_geohash__decode(qv_native__arg(m, 0), &lat0, &lng0);
  qv_core_geohash__decode(qv_native__arg(m, 1), &lat1, &lng1);
  qv_object_t *r = self(m);
  if (lat1 < lat0) return fail_min_max(m);
  const double lat = std::fma(lat1 - lat0, next_u(r, m), lat0);
  if (lng1 < lng0) return fail_min_max(m);
  const double lng = std::fma(lng1 - lng0, next_u(r, m), lng0);
  qv_native__result(m, qv_core_geohash__encode(lat, lng), QV_GEO);
}

void qv_util_Random__normal(qv_machine_t *m) {
  const double v = qv_util_random__normal_f64(self(m), m, qv_native__arg_f64(m, 0), qv_native__arg_f64(m, 1));
  if (m->error_code == QV_ERROR_NONE) qv_native__result_float(m, v);
}

// A draw from the normal distribution that a Gaussian profile describes;
// the profile's mean when its spread is not known.
void qv_util_Random__gaussian(qv_machine_t *m) {
  const qv_object_t *g =
      qv_native__object_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0), qv_util_Gaussian);
  const qv_program_t *p = m->program;
  int64_t count = 0;
  double sum = 0, sum_sq = 0, min = 0, max = 0;
  if (g != nullptr) {
    qv_type_t tag = 0;
    const uint64_t c = qv_object__get_offset(g, kGaussCount, &tag, p);
    count = tag == QV_INT ? (int64_t)c : 0;
    sum = field_f(g, kGaussSum, p);
    sum_sq = field_f(g, kGaussSumSq, p);
    min = field_f(g, kGaussMin, p);
    max = field_f(g, kGaussMax, p);
  }
  if (count == 0) return qv_native__result_float(m, 0.0);
  const double avg = sum / (double)count;
  const double q = sum * sum / (double)count;
  if (min == max || count == 1 || !(sum_sq > q)) return qv_native__result_float(m, avg);
  const double std = std::sqrt((sum_sq - q) / ((double)count - 1.0));
  qv_native__result_float(m, polar(self(m), m, avg, std));
}

}  // extern "C"
