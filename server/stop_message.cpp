// Calls and tasks that their stop word ended. The machine gives them the
// code timeout and no message of its own; the server knows why the word
// was set and says so, with the function that was stopped.
#include "qv/core_types.h"
#include "qv/error.h"
#include "qv/object.h"
#include "qv/render.h"
#include "server/server.h"

extern "C" {

void qv_server__add_stop_message(qv_buffer_t *b, const qv_program_t *p, uint32_t function, uint32_t stop, bool task) {
  qv_buffer__add_cstr(b, task ? "the task " : "the call of ");
  if (function != 0) qv_buffer__add_function_qname(b, function, p);
  qv_buffer__add_cstr(b, " was stopped: ");
  if (stop == QV_STOP_TIMEOUT && task) {
    qv_buffer__add_cstr(b, "it was cancelled");
  } else if (stop == QV_STOP_TIMEOUT) {
    qv_buffer__add_cstr(b, "its request ran past the time limit of ");
    qv_buffer__add_int(b, QV_SERVER_REQUEST_SECONDS, 0);
    qv_buffer__add_cstr(b, " seconds");
  } else {
    qv_buffer__add_cstr(b, "the process is stopping");
  }
}

void qv_server__explain_stop(qv_machine_t *m, uint32_t function, uint32_t stop) {
  if (m->error_code != QV_ERROR_TIMEOUT || m->result_type != QV_OBJECT || m->result == 0) return;
  qv_core_error_t *e = reinterpret_cast<qv_core_error_t *>(m->result);
  if (e->header.type != qv_core_Error || e->message_length != 0) return;
  // The Error is made again, with the frames where the call stopped (they
  // stay in place after the run) and the message.
  m->error_msg.size = 0;
  qv_server__add_stop_message(&m->error_msg, m->program, function, stop, m->task_index >= 0);
  qv_core_error_t *told = qv_core_error__create_for_failure(m);
  m->error_msg.size = 0;
  if (told == nullptr) return;  // the Error without a message stays
  qv_object__un_mark(&e->header, m);
  m->result = reinterpret_cast<uint64_t>(told);
}

}  // extern "C"
