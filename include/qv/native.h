/* The interface of a native library: a shared object `<lib>.so` that a
   project's library ships, loaded when the program is linked. It exports

     bool qv_lib_<lib>__link(qv_program_t *program);

   which binds the natives of the library's modules into the program: either
   through the program's records and lookups (qv/program.h:
   qv_program__resolve_symbol, qv_program__resolve_module,
   qv_program__resolve_type), or with a binder table (qv/binder.h), which
   checks every position before it binds. The link function must mark every
   module it binds as loaded (`is_loaded`, done by qv_binder__bind).

   A native is `void fn(qv_machine_t *ctx)`. It finds its arguments on the
   machine's value stack from the current frame's base (a method's receiver
   is the slot below the base), leaves its result with
   qv_machine__set_result (which takes its own reference of an object: the
   native releases the one it holds with qv_object__un_mark) and reports a
   failure with qv_machine__error and the code of core's ErrorCode (20 is
   runtime_error). The type ids of the standard libraries are published in
   the globals of qv/core_types.h and qv/std_types.h. Everything the native
   reads of the machine is the prefix below. */
#ifndef QV_NATIVE_H
#define QV_NATIVE_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/binder.h"
#include "qv/buffer.h"
#include "qv/core_types.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/std_types.h"
#include "qv/string.h"
#include "qv/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A call frame, as natives read it. */
typedef struct qv_native_frame {
  qv_native_fn native;
  const qv_program_op_t *pc;
  uint64_t state; /* a resumable native's step counter */
  uint32_t base;  /* stack slot of the first argument */
  uint32_t function;
  uint32_t kind;
} qv_native_frame_t;

/* The first members of the machine record, as natives read them. */
typedef struct qv_native_machine {
  qv_program_t *program;
  struct {
    uint32_t capacity;
    uint32_t size;
    qv_slot_t *data;
    qv_type_t *types;
  } stack;
  struct {
    qv_native_frame_t *data;
    qv_native_frame_t *end;
    qv_native_frame_t *cur;
  } frames;
} qv_native_machine_t;

static inline const qv_native_machine_t *qv_native__machine(const qv_machine_t *ctx) {
  return (const qv_native_machine_t *)(const void *)ctx;
}

static inline qv_program_t *qv_native__program(const qv_machine_t *ctx) { return qv_native__machine(ctx)->program; }

/* Argument i (from 0) of the current call and its tag. */
static inline qv_slot_t qv_native__arg(const qv_machine_t *ctx, uint32_t i) {
  const qv_native_machine_t *m = qv_native__machine(ctx);
  return m->stack.data[m->frames.cur->base + i];
}
static inline qv_type_t qv_native__arg_type(const qv_machine_t *ctx, uint32_t i) {
  const qv_native_machine_t *m = qv_native__machine(ctx);
  return m->stack.types[m->frames.cur->base + i];
}

/* The receiver of a method call and its tag. */
static inline qv_slot_t qv_native__receiver(const qv_machine_t *ctx) {
  const qv_native_machine_t *m = qv_native__machine(ctx);
  return m->stack.data[m->frames.cur->base - 1];
}
static inline qv_type_t qv_native__receiver_type(const qv_machine_t *ctx) {
  const qv_native_machine_t *m = qv_native__machine(ctx);
  return m->stack.types[m->frames.cur->base - 1];
}

/* The machine's operations (exported by the executable). */
void qv_machine__set_result(qv_machine_t *machine, uint64_t value, uint32_t tag);
void qv_machine__error(qv_machine_t *machine, uint32_t code, const char *message);

#ifdef __cplusplus
}
#endif

#endif
