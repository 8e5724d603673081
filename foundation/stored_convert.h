// Stored values whose field changed type between two builds: the changes
// that keep every value (int to float), those that keep the values that fit
// (float to int, String to int, float, bool or char), and the conversions
// themselves. Everything else is not converted: such values are dropped.
#ifndef QV_FOUNDATION_STORED_CONVERT_H
#define QV_FOUNDATION_STORED_CONVERT_H

#include <cstdint>

#include "qv/object.h"
#include "qv/program.h"
#include "qv/value.h"

// Whether values stored with tag `from` (a String when `from_string`) may be
// kept by a field now of tag `to` (declared String when `to_string`). Values
// of a field that was `any` may be of the new type already.
bool qv_stored__may_convert(uint32_t from, bool from_string, uint32_t to, bool to_string);

// Converts a decoded stored value of tag t for field f: int to float; an
// integral float in the range of int to int; an int, float, bool or char to
// the String of its text form (a new String of `owner`, as decoded Strings
// are); a String that is exactly the text form of an int, float, bool or
// char to that value. The result's tag, with the value in *out, or QV_NULL
// when the value does not convert; the value given is left as it was.
qv_type_t qv_stored__convert(uint64_t v, qv_type_t t, const qv_program_field_t *f, qv_block_t *owner,
                             const qv_program_t *prog, qv_slot_t *out);

#endif
