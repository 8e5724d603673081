// Assert: the assertions of test functions. A failing assertion leaves the
// machine's error code set (runtime_error), which fails the running test or
// call once the native returns.
#include <cmath>

#include "lib/core/native.h"
#include "qv/render.h"

namespace {

void fail(qv_machine_t *m) { m->error_code = QV_ERROR_RUNTIME_ERROR; }

void add_text(qv_machine_t *m, uint64_t v, qv_type_t tag) {
  qv_buffer__add_custom(&m->error_msg, v, tag, '.', 0, m->program);
}

void add_float(qv_machine_t *m, double d) { add_text(m, qv_native__bits_of(d), QV_FLOAT); }

inline bool is_null(uint64_t v, qv_type_t tag) { return tag == QV_NULL || (tag == QV_OBJECT && v == 0); }

inline bool is_number(qv_type_t tag) {
  return tag == QV_BOOL || tag == QV_CHAR || tag == QV_INT || tag == QV_FLOAT || tag == QV_TIME ||
         tag == QV_DURATION;
}

// Two values are equal when they compare so as values. A float beside
// another number compares by value in either order, within 1e-7, and an
// infinity equals itself.
bool values_equal(uint64_t a, qv_type_t ta, uint64_t b, qv_type_t tb, const qv_program_t *p) {
  if ((ta == QV_FLOAT || tb == QV_FLOAT) && is_number(ta) && is_number(tb)) {
    const double x = qslot__to_f64(a, ta), y = qslot__to_f64(b, tb);
    return x == y || std::fabs(x - y) < 1e-7;
  }
  return qslot__equals(a, ta, b, tb, p);
}

}  // namespace

extern "C" {

void qv_util_Assert__equals(qv_machine_t *m) {
  const uint64_t a = qv_native__arg(m, 0), b = qv_native__arg(m, 1);
  const qv_type_t ta = qv_native__arg_tag(m, 0), tb = qv_native__arg_tag(m, 1);
  const bool a_null = is_null(a, ta), b_null = is_null(b, tb);
  if (a_null && b_null) return;
  if (a_null != b_null || !values_equal(a, ta, b, tb, m->program)) {
    fail(m);
    add_text(m, a, a_null ? (qv_type_t)QV_NULL : ta);
    qv_native__msg(m, " is not equal to ");
    add_text(m, b, b_null ? (qv_type_t)QV_NULL : tb);
  }
}

// Fails when a and b are further apart than epsilon; a NaN never fails.
void qv_util_Assert__equalsd(qv_machine_t *m) {
  const double a = qv_native__arg_f64(m, 0), b = qv_native__arg_f64(m, 1), epsilon = qv_native__arg_f64(m, 2);
  const bool apart = a < b ? epsilon < b - a : epsilon < a - b;
  if (!apart) return;
  fail(m);
  add_float(m, a);
  qv_native__msg(m, " is not equal to ");
  add_float(m, b);
  qv_native__msg(m, " within ");
  add_float(m, epsilon);
}

void qv_util_Assert__isTrue(qv_machine_t *m) {
  if ((uint8_t)qv_native__arg(m, 0) == 0) fail(m);
}

void qv_util_Assert__isFalse(qv_machine_t *m) {
  if ((uint8_t)qv_native__arg(m, 0) != 0) fail(m);
}

void qv_util_Assert__isNull(qv_machine_t *m) {
  if (!is_null(qv_native__arg(m, 0), qv_native__arg_tag(m, 0))) fail(m);
}

void qv_util_Assert__isNotNull(qv_machine_t *m) {
  if (is_null(qv_native__arg(m, 0), qv_native__arg_tag(m, 0))) fail(m);
}

}  // extern "C"
