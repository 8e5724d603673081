// The HTTP call of a task function: its body becomes the task's parameters
// file, the task is queued and the client gets the waiting Task at once.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cli/globals.h"
#include "foundation/file_write.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/log.h"
#include "qv/render.h"
#include "server/server.h"

namespace {

// The folder of a task that was not created, with whatever it holds.
void remove_folder(qv_server_t *s, uint32_t user, int64_t id, qv_buffer_t *scratch) {
  scratch->size = 0;
  qv_task__directory(scratch, user, id, -1);
  qv_hal_dir__delete(&s->tasks.files, reinterpret_cast<const char *>(scratch->data), scratch->size, scratch);
  scratch->size = 0;
}

// A task call whose arguments could not be written: an error line in the
// server's log, and 503 with the reason as text.
void refuse_unrecorded(qv_server_t *s, qv_request_t *r, int64_t id, int32_t fd, int cause, qv_buffer_t *scratch) {
  if (fd >= 0) close(fd);
  remove_folder(s, r->token.user, id, scratch);
  qv_buffer__add_cstr(scratch, "task ");
  qv_buffer__add_int(scratch, id, 0);
  qv_buffer__add_cstr(scratch, " of ");
  const uint8_t *path = r->buffer.data + r->path_offset;
  const uint32_t skip = r->path_length > 0 && path[0] == '/' ? 1 : 0;
  qv_buffer__add_str(scratch, path + skip, r->path_length - skip);
  qv_buffer__add_cstr(scratch, " refused: its arguments could not be written (");
  errno = cause;
  qv_buffer__add_syserr(scratch);
  qv_buffer__add_char(scratch, ')');
  qv_log__server_log(s, scratch, QV_LOG_ERROR);
  scratch->size = 0;

  qv_http__gen_unavailable_because(r, "the task could not be recorded", cause);
}

}  // namespace

extern "C" {

void qv_request__task_ready(qv_server_t *s, qv_request_t *r, qv_buffer_t *scratch) {
  qv_task_pool_t *t = &s->tasks;
  const bool binary = (r->flags & QV_REQ_BINARY_BODY) != 0;
  r->io_state = QV_IO_WRITE_BUFFER;
  pthread_mutex_lock(&t->lock);
  const int64_t id = qv_server__new_task_id(s);
  pthread_mutex_unlock(&t->lock);

  // A task whose arguments cannot be kept could never run as asked (a full
  // disk, for one): it is refused and nothing of it is left.
  errno = 0;
  int32_t fd = qv_server__new_task_params_fd(s, r->token.user, id, -1, binary, scratch);
  int cause = fd < 0 ? errno : 0;
  const uint32_t length = (uint32_t)r->content_length;
  if (fd >= 0 && length != 0 && !qv_common__write_all(fd, r->buffer.data + r->header_length, length)) cause = errno;
  if (fd < 0 || cause != 0) {
    refuse_unrecorded(s, r, id, fd, cause != 0 ? cause : EIO, scratch);
    return;
  }
  if (s->log_level >= QV_LOG_TRACE) {
    qv_server__trace_head(scratch);
    qv_buffer__add_char(scratch, ' ');
    qv_buffer__add_int(scratch, r->token.user, 0);
    qv_buffer__add_cstr(scratch, " QV_TASK ");
    qv_server__trace_text(scratch, r->buffer.data + r->path_offset, r->path_length);
    if (qv_global_log_tty != 0) qv_buffer__add_cstr(scratch, "\033[0m");
    qv_buffer__add_char(scratch, '\n');
    qv_server__write_log(s, scratch);
    scratch->size = 0;
  }

  // Durable before the client hears of it.
  int64_t creation = 0;
  const bool created = qv_task__create_durable(s, fd, binary, r->function, id, r->token.user, r->token.flags,
                                               r->buffer.data + r->header_length, length, &creation, scratch);
  if (!created) {
    // No task is left behind: its files go with it.
    if (fd >= 0) close(fd);
    remove_folder(s, r->token.user, id, scratch);
    qv_http__gen_error_service_unavailable(r);
    return;
  }

  qv_object_t *task =
      qv_server__task_object(s, r->token.user, id, r->function, creation, QV_TASK_WAITING, s->machine);
  qv_server__send_value(r, s, reinterpret_cast<uint64_t>(task), task != nullptr ? QV_OBJECT : QV_NULL);
  if (task != nullptr) qv_object__un_mark(task, s->machine);
}

}  // extern "C"
