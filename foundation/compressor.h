/* Integer sequence compressor: packs u64 values as XORs with their
   predecessor, keeping only the meaningful bits inside a reusable window.
   Streams carry no count; the reader must know how many values follow. */
#ifndef QV_FOUNDATION_COMPRESSOR_H
#define QV_FOUNDATION_COMPRESSOR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of qv_compressor__decode for a stream that is corrupt or runs past
   the bytes given. It is larger than any real byte count. */
#define QV_COMPRESSOR_BAD_INPUT UINT32_MAX

/* Bytes the encoder may touch for n values: 78 bits per value at worst, plus
   the byte it clears after a stream that ends on a byte boundary. */
static inline uint64_t qv_compressor__encode_bound(uint32_t n) {
  return (uint64_t)n * 78 / 8 + 1;
}

/* Writes the stream of n values to out (which must hold
   qv_compressor__encode_bound(n) bytes) and returns the bytes used: whole
   bytes plus one for a partly filled last byte; 0 for n = 0, which still
   clears out[0]. */
uint32_t qv_compressor__encode(const uint64_t *values, uint32_t n, uint8_t *out);

/* Reads n values from the stream at `in`, never reading past in + in_len.
   Returns the bytes read, counted as the encoder counts them (0 for n = 0),
   or QV_COMPRESSOR_BAD_INPUT when the stream is truncated or malformed; the
   values are then unspecified. */
uint32_t qv_compressor__decode(uint64_t *values, uint32_t n, const uint8_t *in, uint32_t in_len);

/* As qv_compressor__decode, placing value i at out[i * stride]: straight
   into a field of an array of records. */
uint32_t qv_compressor__decode_strided(uint64_t *out, uint32_t stride, uint32_t n, const uint8_t *in,
                                       uint32_t in_len);

/* The decoder's state before a value of a stream: the value before it, the
   bit of the stream where it starts and the window in use (count 0 before
   any window was opened). Decoding can resume at a mark. */
typedef struct qv_compressor_mark {
  uint64_t prev;
  uint32_t bit;
  uint8_t count;
  uint8_t shift;
  uint16_t unused;
} qv_compressor_mark_t;

/* As qv_compressor__decode, and records in marks[k / every] the state before
   value k for every k below n that is a multiple of `every` (which is not
   0): marks must hold (n + every - 1) / every marks. */
uint32_t qv_compressor__decode_marked(uint64_t *values, uint32_t n, const uint8_t *in, uint32_t in_len,
                                      uint32_t every, qv_compressor_mark_t *marks);

/* Reads n values of the stream at `in` starting at a mark recorded for that
   stream, never reading past in + in_len. False when the stream is
   truncated or malformed there, or the mark does not fit it. */
bool qv_compressor__decode_from(uint64_t *values, uint32_t n, const uint8_t *in, uint32_t in_len,
                                const qv_compressor_mark_t *mark);

#ifdef __cplusplus
}
#endif

#endif
