// Calls without @write run in a read-only transaction of the store: what
// they change in stored data cannot be written. Such a change is an error of
// the call, raised when a module variable is assigned and, for changes inside
// stored objects and collections, when the call ends.
#include "machine/interpreter.h"
#include "qv/block.h"
#include "qv/cache.h"
#include "qv/error.h"

namespace {

// "module::function" (or "module::Type::function") of the called function.
void msg_qualified_name(qv_machine_t *m, uint32_t function) {
  const qv_program_t *prog = m->program;
  if (function == 0 || function >= prog->functions.size) return;
  const qv_program_function_t *fn = &prog->functions.data[function];
  if (fn->module != 0 && fn->module < prog->modules.table.size) {
    qv_vm__msg_symbol(m, prog->modules.table.data[fn->module].name);
    qv_vm__msg(m, "::");
  }
  qv_vm__msg_function_name(m, fn);
}

}  // namespace

extern "C" {

void qv_machine__fail_read_only(qv_machine_t *m, uint32_t function) {
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "stored data changed by a call without @write: add @write to ");
  msg_qualified_name(m, function);
}

bool qv_machine__check_read_only(qv_machine_t *m, uint32_t function) {
  if (m->mode == QV_MODE_WRITE || m->error_code != QV_ERROR_NONE || m->root == nullptr) return true;
  const qv_block_t *root_block = m->root->owner;
  const bool root_dirty = root_block != nullptr && (root_block->flags & QV_BLOCK_FLAG_DIRTY) != 0;
  if (!root_dirty && !qv_cache__any_dirty(&m->cache)) return true;
  // The call has ended: its result gives way to the Error, which names the
  // function but has no position of its own (the frames are kept for the
  // log line that names the call).
  qv_vm__release(m, m->result, m->result_type);
  m->result = 0;
  m->result_type = QV_NULL;
  qv_frame_t *const frame = m->frames.cur;
  m->frames.cur = nullptr;
  m->error_msg.size = 0;
  qv_machine__fail_read_only(m, function);
  qv_core_error_t *e = qv_core_error__create_for_failure(m);
  m->frames.cur = frame;
  m->error_msg.size = 0;
  m->result = reinterpret_cast<uint64_t>(e);
  m->result_type = e != nullptr ? QV_OBJECT : QV_NULL;
  return false;
}

}  // extern "C"
