// The stored form of a block: a 16-byte header, the reference columns and
// the value columns, each column one compressor stream (or one value when
// all are equal), then the object values in the binary value format.
#ifndef QV_MACHINE_BLOCK_FORMAT_H
#define QV_MACHINE_BLOCK_FORMAT_H

#include <stdint.h>

#include "qv/block.h"
#include "qv/program.h"

// Column scratch of the codec, QV_BLOCK_ENTRIES_MAX entries each (the
// machine keeps one set).
struct qv_block_columns_t {
  uint64_t *keys;
  uint8_t *tags; /* levels of references, stored tags of values */
  uint64_t *values;
  uint64_t *counts;
};

// Flags byte of the value section.
inline constexpr uint8_t QV_BLOCK_VALUES_SAME_TAG = 0x01;
inline constexpr uint8_t QV_BLOCK_VALUES_SAME_PAYLOAD = 0x02;
inline constexpr uint8_t QV_BLOCK_VALUES_REGULAR_KEYS = 0x04;

inline constexpr uint32_t QV_BLOCK_HEADER_BYTES = 16;

// Appends the record of `block` at the cursor of `stream`. The block is
// reordered first when its tail is not empty (`scratch` holds the tail).
// A record that cannot be written whole (a value the reader would refuse, a
// stream that cannot grow for want of memory) marks the save failed
// (qv_codec__save_failed); its bytes are then meaningless.
void qv_block_format__save(qv_block_t *block, qv_buffer_t *stream, const qv_program_t *prog,
                           const qv_block_columns_t *cols, qv_sbi_entry_t *scratch);

// Reads one record at the cursor of `stream`, never past data + capacity, and
// returns a new clean block with the given id and reference count 0; objects
// are decoded against the program's ABI with `ctx` as the machine. Null when
// the record is short or damaged; *why then names the fault and nothing is
// left allocated.
qv_block_t *qv_block_format__load(qv_buffer_t *stream, const qv_program_t *prog, const qv_block_columns_t *cols,
                                  uint64_t id, qv_machine_t *ctx, const char **why);

#endif
