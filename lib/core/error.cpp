// Error objects made by the machine when an error escapes or is caught. The
// type's hooks and natives are those of the core library's Error type.
#include "qv/error.h"

#include <cstring>

#include "qv/core_types.h"
#include "qv/memory.h"

namespace {

const char kOutOfMemory[] = "out of memory";

}  // namespace

extern "C" {

qv_core_error_t *qv_core_error__create_internal(qv_machine_t *machine) {
  const qv_program_t *prog = machine->program;
  uint32_t frames = 0;
  if (machine->frames.cur != nullptr)
    for (const qv_frame_t *f = machine->frames.data; f <= machine->frames.cur; f++)
      if (f->kind == QV_FRAME_BYTECODE) frames++;
  uint32_t length = machine->error_msg.size;
  uint64_t bytes = qv_core_error__alloc_size(frames, length);
  qv_core_error_t *e = static_cast<qv_core_error_t *>(qv_malloc_tls(bytes));
  if (e == nullptr) return nullptr;
  memset(e, 0, bytes);
  e->header.refcount = 1;
  e->header.type = qv_core_Error;
  e->code = machine->error_code;
  e->frame_count = frames;
  e->message_length = length;
  uint32_t k = 0;
  if (frames != 0) {
    for (const qv_frame_t *f = machine->frames.data; f <= machine->frames.cur; f++) {
      if (f->kind != QV_FRAME_BYTECODE) continue;
      qv_core_error_frame_t *r = &e->frames[k++];
      if (f->function != 0 && f->function < prog->functions.size) {
        const qv_program_function_t *fn = &prog->functions.data[f->function];
        r->function = fn->name;
        if (fn->module != 0 && fn->module < prog->modules.table.size) r->module = prog->modules.table.data[fn->module].name;
        if (fn->owner != 0 && fn->owner < prog->types.size) r->type = prog->types.data[fn->owner].name;
      }
      if (f->pc != nullptr && prog->ops.words != nullptr && f->pc >= prog->ops.words &&
          f->pc < prog->ops.words + prog->ops.count && prog->ops.positions != nullptr) {
        const qv_program_pos_t *pos = &prog->ops.positions[f->pc - prog->ops.words];
        r->line = pos->line;
        r->column = pos->column;
      }
    }
  }
  if (length != 0) memcpy(e->frames + frames, machine->error_msg.data, length);
  return e;
}

qv_core_error_t *qv_core_error__create_spare(void) {
  const uint32_t length = sizeof kOutOfMemory - 1;
  const uint64_t bytes = qv_core_error__alloc_size(0, length);
  qv_core_error_t *e = static_cast<qv_core_error_t *>(qv_malloc_tls(bytes));
  if (e == nullptr) return nullptr;
  memset(e, 0, bytes);
  e->header.refcount = 1;
  e->code = QV_ERROR_RUNTIME_ERROR;
  e->message_length = length;
  memcpy(e->frames, kOutOfMemory, length);
  return e;
}

void qv_core_error__free_spare(qv_core_error_t *spare) {
  if (spare != nullptr) qv_free_tls(spare, qv_core_error__alloc_size(spare->frame_count, spare->message_length));
}

qv_core_error_t *qv_core_error__create_for_failure(qv_machine_t *machine) {
  qv_core_error_t *e = qv_core_error__create_internal(machine);
  if (e != nullptr) return e;
  // The same without the frame records, which take most of the room of a
  // failure deep in nested calls.
  const uint32_t length = machine->error_msg.size;
  const uint64_t bytes = qv_core_error__alloc_size(0, length);
  e = static_cast<qv_core_error_t *>(qv_malloc_tls(bytes));
  if (e != nullptr) {
    memset(e, 0, bytes);
    e->header.refcount = 1;
    e->code = machine->error_code;
    e->message_length = length;
    if (length != 0) memcpy(e->frames, machine->error_msg.data, length);
  } else {
    e = machine->spare_error;
    machine->spare_error = nullptr;
    if (e == nullptr) return nullptr;
  }
  // The type is set when handed out: a spare may be made before the program
  // is linked.
  e->header.type = qv_core_Error;
  return e;
}

}  // extern "C"
