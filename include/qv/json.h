/* The JSON value reader: one recursive pass over JSON text that builds a
   tagged value. Scalars, Strings, Arrays and Maps, and through a leading
   "_type" member the program's own types (plain objects, enums, native
   types) and the special forms of the core types (node references, time,
   duration, geo, tuples, non-finite floats).

   The dialect is JSON plus: // and block comments, the no-break space
   (C2 A0) as a blank, a leading '+', trailing commas in arrays and objects,
   and the escapes \a \v of the language. Numbers are int (tag int) without
   fraction or exponent, float otherwise; integers beyond the signed 64-bit
   range are refused. \uXXXX escapes are decoded to UTF-8 (surrogate pairs
   joined, lone surrogates refused).

   The input is the byte range [start, end); it is never read past its end
   and need not be NUL-terminated. Nesting deeper than QV_JSON_MAX_DEPTH
   arrays and objects is refused. */
#ifndef QV_JSON_H
#define QV_JSON_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/machine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Arrays and objects nested deeper than this are refused. */
#define QV_JSON_MAX_DEPTH 1000u

/* One parse: on the caller's stack, or kept by a reader between values. */
typedef struct qv_json_state {
  qv_machine_t *machine;   /* receives the errors of the three typed failures */
  qv_program_t *program;   /* symbols and types */
  qv_buffer_t string;      /* decoded bytes of the last string read */
  const char *start;       /* the input: [start, end) */
  const char *cursor;
  const char *end;
  uint8_t ignore_types;    /* set: "_type" is an ordinary member, every object a Map */
  uint32_t tag;            /* result of the last successful qv_json__parse_value */
  uint64_t value;
  uint32_t depth;          /* arrays and objects open around the cursor */
  const char *failure_at;  /* where the furthest failure was seen (null: none) */
  const char *failure;     /* its reason */
} qv_json_state_t;

/* ---- state ---- */

/* A state over [text, text + length) with typed decoding on, nothing
   allocated yet. */
void qv_json__init(qv_json_state_t *state, qv_machine_t *machine, const char *text, uint64_t length);
/* Gives back the string buffer; the state can be initialised again. */
void qv_json__finish(qv_json_state_t *state);
/* Forgets the recorded failure (before a new value is read). */
void qv_json__clear_failure(qv_json_state_t *state);
/* Appends where and why the parse failed: "<reason> at line L, column C
   (byte B)"; "invalid JSON at ..." when no reason was recorded. Nothing when
   nothing failed. */
void qv_json__describe_failure(const qv_json_state_t *state, qv_buffer_t *out);

/* ---- entry points ---- */

/* Skips blanks and parses one value of [text, text + length) with typed
   decoding. True with the value (one reference for the caller on an object
   that is not a program constant) and its tag; false with value 0 and tag
   0, nothing left allocated. Only blanks and comments may follow the
   value: the text is one value or is refused. */
bool qv_io_json__parse_str(qv_machine_t *machine, uint64_t *value, uint32_t *tag, const char *text,
                           uint64_t length);
/* The same; on failure the position and reason are appended to `report`
   (may be null). `ignore_types` selects untyped mode. */
bool qv_io_json__parse_str_report(qv_machine_t *machine, uint64_t *value, uint32_t *tag, const char *text,
                                  uint64_t length, bool ignore_types, qv_buffer_t *report);
/* Reads the whole file `fd` (from its start) into `buffer`, which keeps the
   text for the caller, and parses it as qv_io_json__parse_str. False when
   the file cannot be read whole or is 4 GiB or larger. */
bool qv_io_json__parse_file(int fd, qv_machine_t *machine, uint64_t *value, uint32_t *tag, qv_buffer_t *buffer);

/* ---- steps ---- */

/* One value at the cursor (after blanks). True: state->value and
   state->tag hold it and the cursor is just after it. False: tag 0, the
   cursor back where the value began, nothing allocated left behind. */
bool qv_json__parse_value(qv_json_state_t *state);

/* Blanks: space, tab, CR, LF, the no-break space and comments. Stops at
   any other byte, at a NUL (also inside a comment) and at the end. */
void qv_json__skip_blanks(qv_json_state_t *state);
/* After blanks: the literal text (case-sensitive), not followed by a
   letter, a digit or '_'. The cursor moves past it only on a match. */
bool qv_json__match_literal(qv_json_state_t *state, const char *text, uint32_t length);
/* After blanks: a number into state->value and state->tag. */
bool qv_json__read_number(qv_json_state_t *state);
/* After blanks: a quoted string, decoded into state->string. */
bool qv_json__read_string(qv_json_state_t *state);
/* After blanks: a quoted string of 16 lower-case hex digits; digit pair k
   is byte k of the little-endian u64 put in state->value. */
bool qv_json__read_ref_hex(qv_json_state_t *state);
/* After blanks: ',' "first" ':' number ',' "second" ':' number, the two
   members in either order (names given with their quotes). */
bool qv_json__read_number_pair(qv_json_state_t *state, const char *first, const char *second, uint64_t *first_value,
                               uint32_t *first_tag, uint64_t *second_value, uint32_t *second_tag);

/* ---- typed decoding ---- */

/* Converts a Map read with a "_type" member that was not its first one into
   a value of type `type_id`. The Map is left to the caller. False when an
   entry does not fit the type. */
bool qv_json__convert_type_object(qv_machine_t *machine, qv_object_t *map, uint32_t type_id, uint64_t *value,
                                  uint32_t *tag);
/* Aligns a value to a field's declared tag: an int for a float field
   becomes a float; a float for an int field is rounded (x + 0.5, truncated
   toward zero); a one-byte String for a char field becomes that char (the
   String is released). Anything else is left as it is. */
void qv_json__align_number(uint32_t declared_tag, uint64_t *value, uint32_t *tag, qv_machine_t *machine);

#ifdef __cplusplus
}
#endif

#endif
