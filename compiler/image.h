/* The program image: the program record's tables written one after the
   other, followed by the CRC-64 of everything before it (little-endian, so
   the CRC of a whole intact image is 0). Run-time state (hooks, handles,
   native function pointers, object layouts, name mappings) is not kept. */
#ifndef QV_COMPILER_IMAGE_H
#define QV_COMPILER_IMAGE_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "qv/buffer.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of qv_program__restore. */
enum {
  QV_IMAGE_OK = 0,
  QV_IMAGE_READ_ERROR = 1, /* the file could not be read whole */
  QV_IMAGE_DAMAGED = 2,    /* shorter than its trailer, or the CRC does not match */
  QV_IMAGE_MALFORMED = 3,  /* intact CRC, but the contents do not hold together */
};

/* Appends the image without its trailer at the stream's cursor (the stream
   grows by doubling, from 1 MiB). */
void qv_program__save(const qv_program_t *program, qv_buffer_t *stream);

/* Rebuilds the program from image bytes without the trailer. The record
   should be empty: its module, type, function, type-reference, op and
   fragment tables are freed and replaced; the image's symbols must come out
   with ids 1 to N. False, with the reason on standard error, when the bytes
   are malformed; the record is then only fit for qv_program__finalize. */
bool qv_program__load(qv_program_t *program, const uint8_t *bytes, uint64_t size);

/* A map: u32 count, then {u32 key, u32 value} per used slot in slot order. */
void qv_program__save_map(const qv_program_map_t *map, qv_buffer_t *stream);
/* Reads a map at the stream's cursor (bounded by data + capacity) into an
   empty map; false when the bytes run out or a key is 0. */
bool qv_program__load_map(qv_program_map_t *map, qv_buffer_t *stream);

/* Empties the stream, saves the program into it, appends the CRC-64 of the
   bytes, writes everything to the open file, flushes and syncs it. The CRC
   (the image's trailer) goes to *crc. False, after perror, when writing
   fails. */
bool qv_program__store(const qv_program_t *program, FILE *file, uint64_t *crc, qv_buffer_t *stream);

/* As qv_program__store, into "<path>.tmp", which is synced and renamed over
   `path`: an earlier image stays whole when writing fails. */
bool qv_program__store_to(const qv_program_t *program, const char *path, uint64_t *crc, qv_buffer_t *stream);

/* Reads the whole open file (from its start) and restores the program from
   it. *crc receives the CRC-64 over all bytes, trailer included: 0 for an
   intact image. A damaged or truncated image (CRC not 0) is refused before
   anything of it is parsed. Returns a QV_IMAGE_* result; every failure is
   reported on standard error ("error while reading program" when the file
   cannot be read). */
int qv_program__restore(qv_program_t *program, FILE *file, uint64_t *crc);

#ifdef __cplusplus
}
#endif

#endif
