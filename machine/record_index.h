// Looking up one key in the stored record of a block without loading the
// block: for a record that holds only values with plain payloads (ints,
// floats, times and the like: no references, objects, enums or symbols) an
// index of a few hundred bytes says where its streams lie and where decoding
// can resume every QV_RECORD_MARK_EVERY entries, so that a lookup decodes at
// most that many keys and payloads.
#ifndef QV_MACHINE_RECORD_INDEX_H
#define QV_MACHINE_RECORD_INDEX_H

#include <stdint.h>

#include "foundation/compressor.h"
#include "machine/block_format.h"

inline constexpr uint32_t QV_RECORD_MARK_EVERY = 128;
inline constexpr uint32_t QV_RECORD_MARKS = QV_BLOCK_ENTRIES_MAX / QV_RECORD_MARK_EVERY;

struct qv_record_index_t {
  uint32_t record_bytes; /* length of the record the index was made from */
  uint32_t keys_at;      /* offset of the key stream in the record (not regular) */
  uint32_t values_at;    /* offset of the payload stream (not same_payload) */
  uint16_t entries;
  uint8_t tag;
  uint8_t regular;       /* keys first + i * step */
  uint8_t same_payload;  /* every payload is `one` */
  uint64_t first, step, one;
  uint64_t mark_keys[QV_RECORD_MARKS]; /* key of entry k * QV_RECORD_MARK_EVERY (not regular) */
  qv_compressor_mark_t key_marks[QV_RECORD_MARKS];
  qv_compressor_mark_t value_marks[QV_RECORD_MARKS];
};

// Makes the index of the record `rec` of `len` bytes, decoding its streams
// once into `cols`. False when the record is not of the kind described above
// or does not read cleanly (loading it then tells why).
bool qv_record_index__make(const uint8_t *rec, uint32_t len, const qv_block_columns_t *cols,
                           qv_record_index_t *ix);

// The value entry with the greatest key at or below `key` of the record the
// index was made from, as loading the block would hold it; a zero entry when
// every key is above `key`. False when the record does not read cleanly.
bool qv_record_index__at_or_before(const uint8_t *rec, uint32_t len, const qv_record_index_t *ix, uint64_t key,
                                   qv_sbi_entry_t *out);

#endif
