/* The ABI: every type layout that stored data may use, the symbols in the
   order that fixes their ids and the signatures of the exposed functions;
   kept in the file "qvdata/store/abi". Every binary value payload starts with
   the 8-byte ABI header. */
#ifndef QV_ABI_H
#define QV_ABI_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_ABI_MAJOR 1u
#define QV_ABI_PATH "qvdata/store/abi"
/* The value of `current` and `previous` that means none. */
#define QV_ABI_NONE 0xffffffffu

/* 8 bytes, little-endian, before every binary value payload. */
typedef struct qv_abi_header {
  uint16_t major;
  uint16_t stamp;
  uint32_t version;
} qv_abi_header_t;

/* One stored layout of a type. */
typedef struct qv_abi_type {
  uint32_t module;       /* module name symbol, 0 for a type of no module */
  uint32_t name;         /* type name symbol */
  uint32_t reserved;     /* always 0 */
  uint32_t field_count;  /* fields, or values of an enum */
  uint32_t first_field;  /* index in `fields` of the first field */
  uint32_t program_type; /* current program type id (set by the update) */
  uint32_t current;      /* ABI index the program type writes with now */
  uint32_t previous;     /* ABI index the type had before this entry claimed it */
  uint32_t bitmap_size;  /* bytes of the presence bitmap */
  uint8_t is_native;
  uint8_t is_abstract;
  uint8_t is_enum;
  uint8_t is_removed;
} qv_abi_type_t;

/* One field of a stored layout, or one value of a stored enum. */
typedef struct qv_abi_field {
  uint32_t name;         /* field or value name symbol */
  uint32_t type;         /* ABI index of the declared type */
  uint32_t program_type; /* program type id of the declared type */
  uint32_t any_index;    /* tag byte position among the any fields */
  uint32_t index;        /* index of the matching field (or value) now */
  uint8_t tag;           /* qv_type_t of the stored value */
  uint8_t nullable;
  uint8_t present; /* 0: the current type has no such field; skip its values */
} qv_abi_field_t;

/* Signature of one exposed function of the current program. */
typedef struct qv_abi_function {
  uint32_t module;
  uint32_t type;
  uint32_t name;
  uint32_t reserved;
  uint32_t param_count;
  uint8_t param_nullable[16];
  uint32_t param_types[16];
  uint32_t param_names[16];
  uint32_t ret_type;
  uint8_t ret_nullable;
  uint8_t is_task;
} qv_abi_function_t;

typedef struct qv_abi {
  qv_abi_field_t *fields;
  qv_abi_type_t *types;
  qv_abi_function_t *functions;
  uint32_t field_count;
  uint32_t type_count;
  uint32_t function_count;
  uint32_t version;
  uint16_t stamp;
  uint64_t image_crc;
} qv_abi_t;

/* Results of qv_abi__check_header. */
enum {
  QV_ABI_HEADER_OK = 0,
  QV_ABI_HEADER_BAD_MAJOR = 1,
  QV_ABI_HEADER_BAD_STAMP = 2,
  QV_ABI_HEADER_TOO_NEW = 3,
  QV_ABI_HEADER_SHORT = 4, /* fewer than 8 bytes left; the cursor stays */
};

/* Results of qv_abi__read_types. */
enum {
  QV_ABI_READ_OK = 0,
  QV_ABI_READ_MISSING = 1, /* no file, or an empty one: a new store */
  QV_ABI_READ_FOREIGN = 2, /* major version is not 1 */
  QV_ABI_READ_CORRUPT = 3, /* sizes, counts, indexes or symbol ids out of range */
  QV_ABI_READ_ERROR = 4,   /* the file could not be examined, mapped or allocated */
};

/* ---- header ---- */

/* Appends the record's 8-byte header at the cursor of a stream. False,
   nothing written, when the stream cannot grow for it (see qv_codec__reserve). */
bool qv_abi__save_header(const qv_abi_t *abi, qv_buffer_t *stream);
/* Reads a header at the cursor and judges it against the record: 0
   compatible; 1 major is not 1 (cursor +2); 2 other stamp (cursor +4); 3
   version above the record's (cursor +8); 4 fewer than 8 bytes left. */
uint32_t qv_abi__check_header(const qv_abi_t *abi, qv_buffer_t *stream);

/* ---- file ---- */

/* Writes the ABI file, symbols taken from `program` in id order. The bytes go
   to "<path>.tmp", which is synced and renamed over the file, so an old file
   stays whole when writing fails. False (after perror) on any failure. */
bool qv_abi__save(const qv_abi_t *abi, const qv_program_t *program);
bool qv_abi__save_to(const qv_abi_t *abi, const qv_program_t *program, const char *path);

/* Reads header, types and fields (not the functions) into the record, which
   must be empty (zeroed). On any result but QV_ABI_READ_OK the record is left
   as it was; a corrupt file is reported on standard error. */
bool qv_abi__load_types(qv_abi_t *abi);
uint32_t qv_abi__read_types(qv_abi_t *abi, const char *path);

/* Interns the file's symbols, in file order, into `program`. False when the
   file is missing, empty, foreign or corrupt (then nothing is interned). */
bool qv_abi__load_symbols(qv_program_t *program);
bool qv_abi__load_symbols_from(qv_program_t *program, const char *path);

/* ---- record ---- */

/* Grows the type and field arrays by the given counts, new entries zeroed.
   False (nothing changed) when memory runs out. */
bool qv_abi__append(qv_abi_t *abi, uint32_t types, uint32_t fields);
/* Replaces the function array by `count` zeroed entries. False (nothing
   changed) when memory runs out. */
bool qv_abi__reset_functions(qv_abi_t *abi, uint32_t count);
/* Frees the three arrays; arrays and counts are zero afterwards. */
void qv_abi__finalize(qv_abi_t *abi);

#ifdef __cplusplus
}

static_assert(sizeof(qv_abi_header_t) == 8, "abi header");
static_assert(sizeof(qv_abi_type_t) == 40, "abi type entry");
static_assert(sizeof(qv_abi_field_t) == 24, "abi field entry");
static_assert(sizeof(qv_abi_function_t) == 172, "abi function entry");
#endif

#endif
