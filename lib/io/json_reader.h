// What the two halves of the JSON reader share: the lexical reader and
// value parser (json_reader.cpp) and the typed forms behind "_type"
// (json_typed.cpp).
#ifndef QV_LIB_IO_JSON_READER_H
#define QV_LIB_IO_JSON_READER_H

#include <cstdint>

#include "qv/json.h"
#include "qv/machine.h"
#include "qv/object.h"
#include "qv/program.h"

// Strings longer than this are refused (a String holds at most 2^32 - 1
// bytes, and the string buffer must keep room for its NUL).
#define QV_JSON_MAX_STRING 0xfffff000u

// Records a failure at `at` when it lies beyond every failure recorded so
// far (the first reason seen at a position stays). Always false.
bool qv_json__fail(qv_json_state_t *state, const char *at, const char *reason);

// Skips blanks; true, and the byte consumed, when it is `c`.
bool qv_json__expect(qv_json_state_t *state, char c);

// Gives up one reference of a parsed value (objects only).
void qv_json__release(qv_machine_t *machine, uint64_t value, uint32_t tag);

// The type named by a qualified name ("module.Type"; NUL-terminated after
// `length` bytes): its id, or 0 when it names none, holds a NUL, or its
// stored layout is marked as no longer resolvable.
uint32_t qv_json__resolve_type(const qv_program_t *program, const char *text, uint32_t length);

// A number value as a signed integer, a float truncated toward zero. False
// for anything else, and for a float outside the signed 64-bit range.
bool qv_json__to_i64(uint64_t value, uint32_t tag, int64_t *out);

// The rest of a typed object, the cursor just after the "_type" member's
// string: the members of the type's form and the closing '}'. True with
// state->value and state->tag set; false leaves the cursor anywhere (the
// caller puts it back) with nothing allocated.
bool qv_json__parse_typed(qv_json_state_t *state, uint32_t type_id);

// A value read for a field declared by the type reference `s_type`: the
// String keys of the Maps in it (the Map itself, or Maps in declared Arrays
// and Maps) become keys of the declared key type where their text reads as
// one. The objects stay the same.
void qv_json__align_keys(qv_machine_t *machine, uint64_t value, uint32_t tag, uint32_t s_type);

// As qv_io_json__parse_str_report, with the text after the value left
// unexamined: the value at the start of the text.
bool qv_io_json__parse_start_report(qv_machine_t *machine, uint64_t *value, uint32_t *tag, const char *text,
                                    uint64_t length, bool ignore_types, qv_buffer_t *report);

#endif
