/* JSON and text forms of values, and the appenders of type names and
   symbols. Composite values carry their type in a "_type" member holding
   the type's qualified name (module, ".", type). */
#ifndef QV_RENDER_H
#define QV_RENDER_H

#include <stdint.h>

#include "qv/buffer.h"
#include "qv/object.h"
#include "qv/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Objects nested deeper than this are not rendered. */
#define QV_RENDER_MAX_DEPTH 1000u

/* The reason the last renders failed, or null, and clears it. A value that
   holds itself or nests more than QV_RENDER_MAX_DEPTH objects deep is not
   rendered: the renderers stop writing it (the buffer then holds a partial
   form) and keep the reason until this is called. The same holds for a
   buffer that cannot grow while a value is rendered into it: the appends
   that do not fit write nothing and the reason is "out of memory". A caller
   that shows or sends the result takes the error before and after rendering
   and then keeps nothing of what was written. */
const char *qv_render__take_error(void);

/* "_type" */
extern const char qv_buffer_type_header[];

/* The bytes of a program symbol (nothing for an id the program lacks). */
void qv_buffer__add_symbol(qv_buffer_t *buf, uint32_t symbol, const qv_program_t *prog);

/* The name of a function of the program; for a lambda, which has none,
   "lambda at " and the place it is written (source path:line:column). */
void qv_buffer__add_function_name(qv_buffer_t *buf, uint32_t function, const qv_program_t *prog);

/* The name a function is found by: module::name, or module::Type::name
   for a function of a type. */
void qv_buffer__add_function_qname(qv_buffer_t *buf, uint32_t function, const qv_program_t *prog);

/* Module name, ".", type name; a type of no module is written as core.any. */
void qv_buffer__add_type_name_by_id(qv_buffer_t *buf, uint32_t type_id, const qv_program_t *prog);

/* Qualified name of a value's type: "null" for null, the object's type (a
   type of no module, that of an object literal without a type name, by its
   own name alone: <a,b>), an enum value's type, or the core type of the tag
   (core.float, core.nodeTime, ...). */
void qv_buffer__add_type_qname(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog);

/* The same without the module. */
void qv_buffer__add_type_name(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog);

/* The JSON form of a value with the separators applied to ints and floats,
   except that Strings and util Buffers are written as their raw bytes and a
   char as its byte; tags without a JSON form (13, 25, 27 and above) write
   nothing. A group separator of 0 means none. */
void qv_buffer__add_custom(qv_buffer_t *buf, uint64_t v, uint32_t tag, uint8_t dec_sep, uint8_t group_sep,
                           const qv_program_t *prog);
void qv_buffer__add(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog);
/* A value held in 32 bits (an f32 element) as add_custom writes a float,
   with the shortest digits that read back as the same f32. */
void qv_buffer__add_f32_custom(qv_buffer_t *buf, float x, uint8_t dec_sep, uint8_t group_sep,
                               const qv_program_t *prog);

/* Strict JSON: a char as a quoted string, objects through their to_json
   hook, tags without a JSON form as null. The output is always valid JSON. */
void qv_buffer__add_as_json(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog);

/* The text form: Strings escaped without quotes, durations in their largest
   unit, enum values as Type::value, NaN as nan. */
void qv_buffer__add_as_string_custom(qv_buffer_t *buf, uint64_t v, uint32_t tag, uint8_t dec_sep,
                                     uint8_t group_sep, const qv_program_t *prog);
void qv_buffer__add_as_string(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog);

/* A String's bytes, a util Buffer's bytes, or any other object's JSON. */
void qv_buffer__add_object_text(qv_buffer_t *buf, const qv_object_t *obj, const qv_program_t *prog);

/* A JSON string: the bytes escaped for JSON between double quotes. */
void qv_buffer__add_json_string(qv_buffer_t *buf, const void *bytes, uint32_t len);

/* The to_json hook of plain types. */
void qv_object__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);

#ifdef __cplusplus
}
#endif

#endif
