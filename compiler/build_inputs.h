/* The record of what a build read from outside the executable: every source
   file with the size and CRC-64 of its bytes, and every directory whose
   entries were compiled with the CRC-64 of its sorted entry names. A later
   command compares it with the file system to tell whether compiling again
   would give the same program.

   The record is a byte sequence of entries, each a kind byte ('F' file,
   'D' directory), the path's length (4 bytes, little-endian), the path, and
   two 8-byte little-endian numbers: for a file its size and CRC, for a
   directory its entry count and the CRC of the names, each followed by a
   NUL, in byte order ("." and ".." left out). */
#ifndef QV_COMPILER_BUILD_INPUTS_H
#define QV_COMPILER_BUILD_INPUTS_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends a file entry for `size` bytes read from `path`. */
void qv_build_inputs__add_file(qv_buffer_t *inputs, const char *path, const void *bytes, uint64_t size);

/* Appends a file entry with a size and CRC computed by the caller. */
void qv_build_inputs__add_file_digest(qv_buffer_t *inputs, const char *path, uint64_t size, uint64_t crc);

/* Appends a directory entry: `count` names, sorted, each NUL-terminated. */
void qv_build_inputs__add_dir(qv_buffer_t *inputs, const char *path, const char *const *names, uint32_t count);

/* True when every entry still holds: the files have the recorded bytes and
   the directories the recorded names. False for any difference, an
   unreadable path or a malformed record. */
bool qv_build_inputs__unchanged(const uint8_t *inputs, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
