// Looking up one key in the stored record of a block without loading the
// block: for a record that holds only values with plain payloads (ints,
// floats, times and the like: no references, objects, enums or symbols) an
// index of a few hundred bytes says where its streams lie and where decoding
// can resume, so that a lookup decodes a few hundred keys and payloads at
// most.
#ifndef QV_MACHINE_RECORD_INDEX_H
#define QV_MACHINE_RECORD_INDEX_H

#include <stdint.h>

#include "foundation/compressor.h"
#include "machine/block_format.h"

// Marks every 128 entries of the payload stream when the keys are regular;
// else every 256 entries of both the key and the payload stream.
inline constexpr uint32_t QV_RECORD_MARKS = 16;
inline constexpr uint32_t QV_RECORD_EVERY_REGULAR = QV_BLOCK_ENTRIES_MAX / QV_RECORD_MARKS;
inline constexpr uint32_t QV_RECORD_EVERY = 2 * QV_BLOCK_ENTRIES_MAX / QV_RECORD_MARKS;
static_assert(QV_BLOCK_CAPACITY(QV_BLOCK_CLASS_MAX) <= QV_BLOCK_ENTRIES_MAX, "the marks cover every entry of a block");

struct qv_record_index_t {
  uint32_t record_bytes; /* length of the record the index was made from */
  uint32_t keys_at;      /* offset of the key stream in the record (not regular) */
  uint32_t values_at;    /* offset of the payload stream (not same_payload) */
  uint16_t entries;
  uint8_t tag;
  uint8_t regular;       /* keys first + i * step */
  uint8_t same_payload;  /* every payload is `one` */
  uint8_t marked;        /* the marks are set (else payloads are read from the start) */
  uint64_t first, step, one;
  /* Regular keys: the payload marks. Else the key marks, then the payload
     marks, and the key of each entry with a key mark. */
  qv_compressor_mark_t marks[QV_RECORD_MARKS];
  uint64_t mark_keys[QV_RECORD_MARKS / 2];
};

// Makes the index of the record `rec` of `len` bytes, decoding its streams
// once into `cols`. Without `marked`, a record with regular keys gets an
// index without marks, made without decoding its payloads, for one lookup.
// False when the record is not of the kind described above or does not read
// cleanly (loading it then tells why).
bool qv_record_index__make(const uint8_t *rec, uint32_t len, const qv_block_columns_t *cols, bool marked,
                           qv_record_index_t *ix);

// The value entry with the greatest key at or below `key` of the record the
// index was made from, as loading the block would hold it; a zero entry when
// every key is above `key`. `scratch` holds QV_BLOCK_ENTRIES_MAX values.
// False when the record does not read cleanly.
bool qv_record_index__at_or_before(const uint8_t *rec, uint32_t len, const qv_record_index_t *ix, uint64_t key,
                                   uint64_t *scratch, qv_sbi_entry_t *out);

#endif
