/* Error: the core object that carries a failure of a running function, its
   ErrorCode, the bytecode frames at the point of failure, a message and an
   optional value. One counted block: the fixed part below, then
   `frame_count` records of five u32, then `message_length` bytes. */
#ifndef QV_ERROR_H
#define QV_ERROR_H

#include <stdint.h>

#include "qv/machine.h"
#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One frame record: where a bytecode frame stood. */
typedef struct qv_core_error_frame {
  uint32_t module;   /* module name symbol (0 when none) */
  uint32_t type;     /* owner type name symbol (0 for a module function) */
  uint32_t function; /* function name symbol */
  uint32_t line;
  uint32_t column;
} qv_core_error_frame_t;

typedef struct qv_core_error {
  qv_object_t header;
  uint32_t code;        /* ErrorCode */
  uint32_t frame_count; /* records, outermost first */
  uint64_t value;       /* attached value (the thrown one) */
  uint32_t value_tag;
  uint32_t message_length;
  qv_core_error_frame_t frames[];
  /* then the message bytes, no terminator */
} qv_core_error_t;

static inline const char *qv_core_error__message(const qv_core_error_t *e) {
  return (const char *)(e->frames + e->frame_count);
}

/* Counted size of an Error with that many frames and message bytes. */
static inline uint64_t qv_core_error__alloc_size(uint32_t frame_count, uint32_t message_length) {
  return sizeof(qv_core_error_t) + (uint64_t)frame_count * sizeof(qv_core_error_frame_t) + message_length;
}

/* A new Error (reference count 1, no owner) from the machine's state: its
   error code, one record per bytecode frame from the first frame to the
   current one, and the text of its error message. Changes nothing in the
   machine. Null when memory runs out. */
qv_core_error_t *qv_core_error__create_internal(qv_machine_t *machine);

/* The machine's spare Error (code runtime_error, message "out of memory",
   no frame records), made while memory is there for the moment it is not.
   Null when memory runs out. */
qv_core_error_t *qv_core_error__create_spare(void);
/* Gives back a spare Error that was never handed out. */
void qv_core_error__free_spare(qv_core_error_t *spare);

/* The Error of a failure for a catch or for the result of a run: as
   qv_core_error__create_internal; when memory runs out, an Error of the
   machine's error code and message without frame records; when even that
   cannot be had, the machine's spare Error, which it then no longer holds.
   Null only when the machine has no spare left. */
qv_core_error_t *qv_core_error__create_for_failure(qv_machine_t *machine);

#ifdef __cplusplus
}

static_assert(sizeof(qv_core_error_frame_t) == 20, "frame record");
static_assert(sizeof(qv_core_error_t) == 40, "Error header");
#endif

#endif
