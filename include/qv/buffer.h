/* The byte container of the system: a text builder that appends at `size`
   and a binary stream that reads and writes at `cursor`.

   Sizes are u32. A text buffer that would have to grow beyond 4 GiB - 1
   bytes, or whose growth cannot be allocated, ends the process with a
   message on standard error ("out of memory: ..."): the append operations
   have no way to report a failure, and a truncated text would be worse. The
   stream role reports such a growth as a return value instead.
   Inside the renderers of values (qv/render.h) the appends fail instead:
   such an append writes nothing and the renderer reports "out of memory"
   through qv_render__take_error; qv_buffer__prepare always ends the
   process, since its caller writes into the room it asked for. */
#ifndef QV_BUFFER_H
#define QV_BUFFER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_buffer {
  uint8_t *data;
  uint32_t capacity;
  uint32_t size;
  uint8_t *cursor;
} qv_buffer_t;

/* Text role. After every growth at least one byte beyond `size` is
   allocated, so a NUL may be written just past the last byte. */
void qv_buffer__prepare(qv_buffer_t *buf, uint32_t n);
/* Makes room for `n` more bytes as prepare does, but fails instead: false,
   the buffer unchanged, when it would grow beyond 4 GiB - 1 bytes or the
   growth cannot be allocated. */
bool qv_buffer__try_prepare(qv_buffer_t *buf, uint64_t n);
void qv_buffer__clear(qv_buffer_t *buf);
void qv_buffer__clear_secure(qv_buffer_t *buf);
void qv_buffer__add_char(qv_buffer_t *buf, uint8_t c);
void qv_buffer__add_str(qv_buffer_t *buf, const void *bytes, uint32_t len);
void qv_buffer__add_cstr(qv_buffer_t *buf, const char *text);
void qv_buffer__add_hex(qv_buffer_t *buf, const void *bytes, uint32_t count);
/* Appends the text of the current errno (at most 1024 bytes). */
void qv_buffer__add_syserr(qv_buffer_t *buf);
void qv_buffer__add_int(qv_buffer_t *buf, int64_t v, uint8_t group_sep);

/* Backslash escapes of the language's quoted text (\a \b \t \n \v \f \r \e,
   \" and \\, and the quote byte); other bytes are copied. This is not JSON. */
void qv_buffer__add_str_escaped_custom(qv_buffer_t *buf, const void *bytes, uint32_t len, uint8_t quote);
void qv_buffer__add_str_escaped(qv_buffer_t *buf, const void *bytes, uint32_t len);

/* JSON string contents (no surrounding quotes): \" \\ \b \t \n \f \r, every
   other byte below 0x20 as \u00xx; other ASCII bytes and well-formed UTF-8
   sequences are copied. The output is always valid UTF-8: each byte that
   begins no sequence, and each sequence cut short (its lead byte and the
   continuation bytes that could still have completed it), is written as
   U+FFFD. Overlong forms, UTF-16 surrogates and code points past U+10FFFF
   are not well-formed. */
void qv_buffer__add_str_json_escaped(qv_buffer_t *buf, const void *bytes, uint32_t len);

/* Number text: written at `out` (the caller prepared 64 bytes); returns the
   number of bytes written (nothing is NUL-terminated). A group separator of 0
   means no grouping. The digits are the shortest that read back as the same
   double (at least one after the decimal separator: 2.5, 1.0, 1.0E10), and
   negative zero keeps its sign. Fixed notation of magnitudes of 1e39 and
   above or below 1e-45 falls back to scientific notation; NaN and the
   infinities are written as "NaN", "Infinity" and "-Infinity". */
uint32_t qv_buffer__ftoa_custom(uint8_t *out, uint8_t dec_sep, uint8_t group_sep, double x);
uint32_t qv_buffer__ftoa(uint8_t *out, double x);
uint32_t qv_buffer__etoa_custom(uint8_t *out, uint8_t dec_sep, uint8_t group_sep, double x);
uint32_t qv_buffer__etoa(uint8_t *out, double x);

/* The same for a value held in 32 bits (f32 tensors, float tuples): the
   shortest digits that read back as the same f32 (0.1, not the digits of
   its widened double). */
uint32_t qv_buffer__ftoa32_custom(uint8_t *out, uint8_t dec_sep, uint8_t group_sep, float x);
uint32_t qv_buffer__etoa32_custom(uint8_t *out, uint8_t dec_sep, uint8_t group_sep, float x);

/* The double that those shortest f32 digits read as (0.1 for the f32 0.1):
   the f32 again when narrowed, written as the f32 is. */
double qv_buffer__f32_as_decimal(float x);

/* Stream role: grows so that capacity >= size, keeping the cursor offset.
   False, the buffer unchanged, when the growth cannot be allocated or the
   buffer already holds 4 GiB - 1 bytes. */
bool qv_buffer__extends(qv_buffer_t *buf);

/* Stream role: adds a writer's worst case `n` to the running reservation
   (`size`) and grows while the reservation is not below the capacity, as
   the value writers do inline. False, the reservation unchanged and the
   bytes kept where they are, when the growth cannot be had or the
   reservation would pass 4 GiB - 1 bytes: the writer then writes nothing
   and fails. */
bool qv_buffer__reserve(qv_buffer_t *buf, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
