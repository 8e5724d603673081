// The natives of geo and its type hooks. geo is a primitive: its value is
// the code itself, so the object hooks only report that they were reached.
#include <cstdio>

#include "lib/core/native.h"
#include "qv/core_natives.h"
#include "qv/geohash.h"
#include "qv/render.h"

extern "C" {

bool qv_core_geo__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  fputs("invalid state\n", stdout);
  return true;
}

qv_type_t qv_core_geo__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  return QV_DECODE_FAILED;
}

void qv_core_geo__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  fputs("invalid state\n", stdout);
}

qv_object_t *qv_core_geo__create(void) {
  fputs("invalid state\n", stdout);
  return nullptr;
}

void qv_core_geo__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) { fputs("invalid state\n", stdout); }

void qv_core_geo__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  fputs("invalid state\n", stdout);
}

void qv_core_geo__new(qv_machine_t *m) {
  qv_native__result(m, qv_core_geohash__encode(qv_native__arg_f64(m, 0), qv_native__arg_f64(m, 1)), QV_GEO);
}

void qv_core_geo__lat(qv_machine_t *m) {
  double lat, lng;
  qv_core_geohash__decode(qv_native__self(m), &lat, &lng);
  qv_native__result_float(m, lat);
}

void qv_core_geo__lng(qv_machine_t *m) {
  double lat, lng;
  qv_core_geohash__decode(qv_native__self(m), &lat, &lng);
  qv_native__result_float(m, lng);
}

void qv_core_geo__distance(qv_machine_t *m) {
  qv_native__result_float(m, qv_core_geohash__distance(qv_native__self(m), qv_native__arg(m, 0)));
}

// "<lat>,<lng>" of the cell centre, each as the renderer writes a float.
void qv_core_geo__toString(qv_machine_t *m) {
  double lat, lng;
  qv_core_geohash__decode(qv_native__self(m), &lat, &lng);
  qv_buffer_t *text = &m->text;
  text->size = 0;
  qv_buffer__add_custom(text, qv_native__bits_of(lat), QV_FLOAT, '.', 0, m->program);
  qv_buffer__add_char(text, ',');
  qv_buffer__add_custom(text, qv_native__bits_of(lng), QV_FLOAT, '.', 0, m->program);
  qv_object_t *s = qv_core_string__create_from(text->data, text->size);
  text->size = 0;
  qv_native__result_new(m, s);
}

// The code as a signed decimal integer.
void qv_core_geo__toGeohash(qv_machine_t *m) {
  qv_buffer_t *text = &m->text;
  text->size = 0;
  qv_buffer__add_int(text, (int64_t)qv_native__self(m), 0);
  qv_object_t *s = qv_core_string__create_from(text->data, text->size);
  text->size = 0;
  qv_native__result_new(m, s);
}

}  // extern "C"
