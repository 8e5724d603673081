/* The binary value format: varints, zigzag integers, one tagged value per
   qv_slot__save / qv_slot__load, and the save and load of plain objects
   through the stored type layouts of the ABI. */
#ifndef QV_CODEC_H
#define QV_CODEC_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/object.h"
#include "qv/value.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qv_abi_type;

/* Objects nested deeper than this are refused: a reader fails with tag 29,
   a writer stops descending and reports the value as not written. */
#define QV_CODEC_MAX_DEPTH 1000u

/* ---- varints ---- */

/* Unsigned 64-bit: 7 bits a byte, lowest group first, bit 7 set when another
   byte follows; a ninth byte carries the top 8 bits whole. 1 to 9 bytes. */
uint32_t qv_pack_varu64(uint64_t value, uint8_t *out);
uint64_t qv_unpack_varu64(const uint8_t *in);
/* Unsigned 32-bit: the same, 1 to 5 bytes, the fifth holding the top 4 bits. */
uint32_t qv_pack_varu32(uint32_t value, uint8_t *out);
uint32_t qv_unpack_varu32(const uint8_t *in);

static inline uint64_t qv_zigzag_encode(int64_t x) { return ((uint64_t)x << 1) ^ (uint64_t)(x >> 63); }
static inline int64_t qv_zigzag_decode(uint64_t u) { return (int64_t)((u >> 1) ^ (0 - (u & 1))); }

/* ---- checked reads at a stream's cursor (bounded by data + capacity) ----
   Each returns false, leaving the cursor where it was, when the bytes run out
   or the varint is malformed. Load hooks of native types use them. */

static inline uint64_t qv_codec__remaining(const qv_buffer_t *buf) {
  if (buf->data == 0 || buf->cursor == 0) return 0;
  const uint8_t *end = buf->data + buf->capacity;
  return buf->cursor < end ? (uint64_t)(end - buf->cursor) : 0;
}
bool qv_codec__read_varu64(qv_buffer_t *buf, uint64_t *out);
bool qv_codec__read_varu32(qv_buffer_t *buf, uint32_t *out);
bool qv_codec__read_zigzag(qv_buffer_t *buf, int64_t *out);
bool qv_codec__read_bytes(qv_buffer_t *buf, void *out, uint32_t n);

/* ---- writes at a stream's cursor ----
   qv_codec__reserve adds n to the running reservation (`size`) and grows the
   stream until it is below the capacity; the writers reserve for themselves.
   Each returns false, writing nothing, when the stream cannot grow for want
   of memory (or past 4 GiB - 1 bytes); the save under way is then marked
   failed (qv_codec__save_failed, qv_slot__save) with qv_codec__out_of_memory
   true. A writer that writes through the cursor itself after
   qv_codec__reserve must stop when it returns false. */
bool qv_codec__reserve(qv_buffer_t *buf, uint32_t n);
bool qv_codec__write_varu64(qv_buffer_t *buf, uint64_t value);
bool qv_codec__write_varu32(qv_buffer_t *buf, uint32_t value);
bool qv_codec__write_zigzag(qv_buffer_t *buf, int64_t value);
bool qv_codec__write_bytes(qv_buffer_t *buf, const void *bytes, uint32_t n);

/* ---- values ---- */

/* Appends one tagged value at the cursor of `buf`. Returns false when the
   value could not be written whole (a graph nested deeper than
   QV_CODEC_MAX_DEPTH, which a cycle of free objects also gives, a null object
   in a field that is not nullable, an object whose type has no save hook, a
   stream that cannot grow for want of memory);
   the bytes written by this call are then meaningless and the caller drops
   them. */
bool qv_slot__save(uint64_t payload, uint32_t tag, qv_buffer_t *buf, const qv_program_t *prog);

/* Reads one tagged value at the cursor into *s. Returns the value's tag, 27
   when no value was read (tag byte 27, or a tag byte above 29 that counts as
   29) and 29 for bad or truncated input. Objects it creates belong to `owner`
   (reference count 0) or to nobody (reference count 1). `ctx` is the machine
   whose program and ABI describe the data. */
qv_type_t qv_slot__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);

/* Save hook of plain types: presence bitmap, then the present fields. */
void qv_object__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);

/* Decodes a plain object written with the stored layout `stored` (an entry
   of the ABI's type table) into an object of the current program type that
   the ABI matched it to. Returns 15, or 29 with nothing allocated. A
   nullable object field at QV_CODEC_MAX_DEPTH, which earlier writers left
   out without failing, is read as absent. */
qv_type_t qv_object__load(qv_slot_t *s, qv_block_t *owner, const struct qv_abi_type *stored, qv_buffer_t *buf,
                          const qv_machine_t *ctx);

/* Why the last failed load or save of this thread failed, as a short text
   (empty when nothing failed yet, or since qv_codec__clear_error). Load
   hooks of native types may fail without giving a reason. */
const char *qv_codec__last_error(void);

/* Forgets the reason of an earlier failure, so that the next one's reason
   (or its absence) is its own. */
void qv_codec__clear_error(void);

/* Whether that failure was a stream that could not grow for want of memory
   (its text is then "out of memory"). */
bool qv_codec__out_of_memory(void);

/* Whether that failure was a save of a graph nested deeper than
   QV_CODEC_MAX_DEPTH (which a cycle of free objects also gives). */
bool qv_codec__too_deep(void);

/* Whether anything this thread wrote since the last call could not be
   written whole (reasons as for qv_slot__save), for writers that call save
   hooks themselves; the mark is cleared. Such bytes are never stored: the
   reader would refuse them. */
bool qv_codec__save_failed(void);

#ifdef __cplusplus
}
#endif

#endif
