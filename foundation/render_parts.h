// Pieces shared by the JSON and the text renderers.
#ifndef QV_FOUNDATION_RENDER_PARTS_H
#define QV_FOUNDATION_RENDER_PARTS_H

#include <stdint.h>

#include "qv/buffer.h"
#include "qv/object.h"
#include "qv/program.h"

// A float by the JSON rule: fixed notation, scientific notation when the
// value is not 0 and its magnitude is above 1e9 or below 1e-9, and the
// non-finite values as {"_type":"core.float","v":...}.
void qv_render__float(qv_buffer_t *buf, double x, uint8_t dec_sep, uint8_t group_sep, const qv_program_t *prog);

// A float in fixed notation with "." and no grouping.
void qv_render__fixed(qv_buffer_t *buf, double x);
// The same for a value held in 32 bits: its shortest f32 digits.
void qv_render__fixed32(qv_buffer_t *buf, float x);

// `{"_type":"<qualified name of the value's type>"`, without closing brace.
void qv_render__open_typed(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog);

// The type record of an object, or null when the program does not have it.
const qv_program_type_t *qv_render__type_of(const qv_program_t *prog, uint32_t type_id);

// An object through its type's to_json hook (plain types without a hook
// get the plain form; anything else without one writes null).
void qv_render__object_json(qv_buffer_t *buf, const qv_object_t *obj, const qv_program_t *prog);

// True when the object is a util Buffer; its bytes then go to *data, *size.
bool qv_render__util_buffer_bytes(const qv_object_t *obj, const uint8_t **data, uint32_t *size);

#endif
