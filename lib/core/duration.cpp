// duration: a signed number of microseconds held in a value slot. Its
// natives and the hooks that only catch misuse.
#include <cmath>
#include <cstdio>

#include "lib/core/native.h"
#include "lib/core/time_units.h"
#include "qv/render.h"

namespace {

// Only prints: the hooks that call it carry on and return normally.
void invalid_state() { fputs("invalid state\n", stdout); }

// The steps of add and substract: months are 31 days here, not the
// declared length of DurationUnit::months.
constexpr int64_t kSteps[9] = {
    1, 1000, 1000000, 60000000, 3600000000, 86400000000, 604800000000, 2678400000000, 31536000000000,
};

// Moves the duration by argument 0 times the step of the unit in argument 1. An amount of 2 with
// ordinal 1 moves it by 2000 microseconds.
void step(qv_machine_t *m, bool forward) {
  const int64_t self = (int64_t)qv_native__self(m);
  const uint32_t unit = qv_time__ordinal(qv_native__arg(m, 1));
  // This check guards the index into kSteps; an ordinal outside the table returns the duration
  // unchanged.
  if (unit >= 9) return qv_native__result(m, (uint64_t)self, QV_DURATION);
  int64_t delta, sum;
  // Both the product and the sum are checked, so an overflow raises an error instead of wrapping.
  // Subtraction has its own builtin because negating delta would itself overflow for the lowest
  // int64.
  if (__builtin_mul_overflow((int64_t)qv_native__arg(m, 0), kSteps[unit], &delta) ||
      (forward ? __builtin_add_overflow(self, delta, &sum) : __builtin_sub_overflow(self, delta, &sum)))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, qv_time__duration_out_of_range);
  qv_native__result(m, (uint64_t)sum, QV_DURATION);
}

void bound(qv_machine_t *m, bool smaller) {
  // Slots carry the bits unsigned; without the signed casts a negative duration would compare as
  // larger than any positive one.
  const int64_t x = (int64_t)qv_native__arg(m, 0), y = (int64_t)qv_native__arg(m, 1);
  qv_native__result(m, (uint64_t)(smaller ? (x <= y ? x : y) : (x >= y ? x : y)), QV_DURATION);
}

}  // namespace

extern "C" {

// Neither callback is run, and the walk is reported as successful.
bool qv_core_duration__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                     qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  invalid_state();
  return true;
}

// Reads nothing from the buffer and, unlike the other hooks, prints nothing: the failure code is
// its whole answer.
qv_type_t qv_core_duration__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  return QV_DECODE_FAILED;
}

void qv_core_duration__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) { invalid_state(); }

qv_object_t *qv_core_duration__create(void) {
  invalid_state();
  return nullptr;
}

void qv_core_duration__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) { invalid_state(); }

void qv_core_duration__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  invalid_state();
}

// The unit's length is looked up through the program rather than in kSteps, so a month here need
// not equal the month that step() uses.
void qv_core_duration__new(qv_machine_t *m) {
  int64_t us;
  if (__builtin_mul_overflow((int64_t)qv_native__arg(m, 0), qv_time__unit_length(m->program, qv_native__arg(m, 1)),
                             &us))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, qv_time__duration_out_of_range);
  qv_native__result(m, (uint64_t)us, QV_DURATION);
}

void qv_core_duration__newf(qv_machine_t *m) {
  const double v = qv_native__f64_of(qv_native__arg(m, 0));
  const double length = (double)qv_time__unit_length(m->program, qv_native__arg(m, 1));
  // to the nearest microsecond, a half away from zero as a literal rounds,
  // so that a negative amount rounds as its positive counterpart does
  const double us = std::round(length * v);
  // NaN is the one value unequal to itself. It has to be caught before the range test, where both
  // comparisons would be false for it and let it through.
  if (us != us) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "NaN is not a duration");
  // Below -2^63 or from 2^63 on (an infinity included) no int64 holds it.
  if (us < -9223372036854775808.0 || us >= 9223372036854775808.0)
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, qv_time__duration_out_of_range);
  qv_native__result(m, (uint64_t)qv_time__saturate(us), QV_DURATION);
}

void qv_core_duration__min(qv_machine_t *m) { bound(m, true); }

void qv_core_duration__max(qv_machine_t *m) { bound(m, false); }

void qv_core_duration__to(qv_machine_t *m) {
  const int64_t v = (int64_t)qv_native__self(m);
  qv_native__result_int(m, qv_time__conv(v, qv_time__ordinal(qv_native__arg(m, 0))));
}

// The microseconds become a double before the division into units, so beyond 2^53 the lowest
// digits may be lost. qv_time__convf takes the unit first, while qv_time__conv takes it second.
void qv_core_duration__tof(qv_machine_t *m) {
  const double v = (double)(int64_t)qv_native__self(m);
  qv_native__result_float(m, qv_time__convf(qv_time__ordinal(qv_native__arg(m, 0)), v));
}

void qv_core_duration__add(qv_machine_t *m) { step(m, true); }

void qv_core_duration__substract(qv_machine_t *m) { step(m, false); }

void qv_core_duration__toString(qv_machine_t *m) {
  // This buffer belongs to the machine and is shared, so it is emptied first to keep earlier text
  // out of the result. It is emptied again only after the string object has been made from its
  // data and size.
  qv_buffer_t *text = &m->text;
  text->size = 0;
  qv_buffer__add_as_string_custom(text, qv_native__self(m), QV_DURATION, '.', 0, m->program);
  qv_object_t *s = qv_core_string__create_from(text->data, text->size);
  text->size = 0;
  qv_native__result_new(m, s);
}

}  // extern "C"
