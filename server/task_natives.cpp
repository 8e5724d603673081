// The runtime library's Task natives, which a running task uses to report
// its progress, learn its ids and spawn sub-tasks and its final task; and
// the stubs of the task functions that the server answers itself.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "foundation/file_write.h"
#include "lib/core/native.h"
#include "qv/abi.h"
#include "qv/array.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "server/server.h"

namespace {

const char kNoServer[] = "tasks must be spawn from a serve context";
const char kNoTask[] = "tasks must be spawn from a task";

qv_server_t *server_of(qv_machine_t *m) { return static_cast<qv_server_t *>(m->server); }

// The entry of the running task, or null (error set) outside a task.
qv_task_t *current(qv_machine_t *m, const char *no_server) {
  qv_server_t *s = server_of(m);
  if (s == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, no_server);
    return nullptr;
  }
  if (m->task_index < 0 || m->task_index >= s->tasks.capacity) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kNoTask);
    return nullptr;
  }
  return &s->tasks.entries[m->task_index];
}

void function_name(qv_machine_t *m, const qv_program_function_t *f) {
  const qv_program_t *p = m->program;
  if (f->module != 0 && f->module < p->modules.table.size)
    qv_buffer__add_symbol(&m->error_msg, p->modules.table.data[f->module].name, p);
  qv_native__msg(m, "::");
  qv_buffer__add_symbol(&m->error_msg, f->name, p);
}

// The function argument and its permission check; null (error set) when it
// may not be spawned.
const qv_program_function_t *spawnable(qv_machine_t *m, uint32_t *index) {
  const qv_program_t *p = m->program;
  const uint32_t id = (uint32_t)qv_native__arg(m, 0);
  if (qv_native__arg_tag(m, 0) != QV_FUNCTION || id == 0 || id >= p->functions.size) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "a task needs a function");
    return nullptr;
  }
  const qv_program_function_t *f = &p->functions.data[id];
  if (f->permissions != 0 && (f->permissions & m->permissions) == 0) {
    qv_native__fail(m, QV_ERROR_FORBIDDEN, "current user does not have the permission to execute the function ");
    function_name(m, f);
    return nullptr;
  }
  *index = id;
  return f;
}

// Writes the parameters file of a sub-task: the ABI header, then each
// element of the params Array. False when a value could not be written
// whole (the file is then incomplete and the task is not created); *cause
// is then the system's error number when the file refused the bytes.
bool write_params(qv_machine_t *m, int32_t fd, const qv_core_array_t *params, int *cause) {
  qv_buffer_t *b = &m->text;
  const uint32_t start = b->size;
  bool ok = true;
  qv_buffer__prepare(b, 64);
  b->cursor = b->data + start;
  qv_abi__save_header(m->program->abi, b);
  for (uint32_t i = 0; params != nullptr && i < params->size && ok; i++)
    ok = qv_slot__save(params->cells[i].payload, params->cells[i].tag, b, m->program);
  const uint32_t end = (uint32_t)(b->cursor - b->data);
  if (ok && !qv_common__write_all(fd, b->data + start, end - start)) {
    *cause = errno;
    perror("io_error");
    ok = false;
  }
  b->size = start;
  b->cursor = b->data + start;
  if (ok) fsync(fd);
  return ok;
}

void spawn(qv_machine_t *m, bool final_task) {
  qv_task_t *cur = current(m, kNoServer);
  if (cur == nullptr) return;
  qv_server_t *s = server_of(m);
  qv_task_pool_t *t = &s->tasks;
  if (final_task && cur->parent_entry >= 0) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "only one level of sub tasks is allowed");
    return;
  }
  if (final_task && __atomic_load_n(&cur->final_task, __ATOMIC_SEQ_CST) != -1) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "final task already registered in this task context");
    return;
  }
  uint32_t function = 0;
  const qv_program_function_t *f = spawnable(m, &function);
  if (f == nullptr) return;
  const qv_core_array_t *params = nullptr;
  const uint64_t a = qv_native__arg(m, 1);
  if (qv_native__arg_tag(m, 1) == QV_OBJECT && a != 0)
    params = reinterpret_cast<const qv_core_array_t *>(a);
  // One value per parameter: the sub-task reads as many as it has
  // parameters, so values past them would be dropped without a word.
  const uint32_t given = params != nullptr ? params->size : 0;
  if (given != f->param_count) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "wrong number of params for function ");
    function_name(m, f);
    qv_native__msg(m, ": ");
    qv_native__msg_int(m, given);
    qv_native__msg(m, " given, ");
    qv_native__msg_int(m, f->param_count);
    qv_native__msg(m, " expected");
    return;
  }
  const int32_t owner_index = cur->parent_entry >= 0 ? (int32_t)cur->parent_entry : m->task_index;
  qv_task_t *owner = &t->entries[owner_index];

  pthread_mutex_lock(&t->lock);
  const int32_t n = __atomic_fetch_add(&owner->sub_counter, 1, __ATOMIC_SEQ_CST);
  if (!final_task) __atomic_add_fetch(&owner->pending, 1, __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&t->lock);

  qv_buffer_t path = {};
  errno = 0;
  const int32_t fd = qv_server__new_task_params_fd(s, m->user_id, owner->task_id, n, true, &path);
  int cause = fd < 0 ? errno : 0;
  qv_free_tls(path.data, path.capacity);
  const bool written = fd >= 0 && write_params(m, fd, params, &cause);

  int32_t index = -1;
  pthread_mutex_lock(&t->lock);
  bool created = written && qv_server__new_task(s, fd, true, function, n, owner_index, false, &index, m->user_id,
                                                m->permissions);
  if (created && !final_task) {
    // The run queues it when it returns.
    qv_buffer__add_str(&m->spawn_buf, &index, sizeof index);
    if (m->spawn_buf.data == nullptr) {
      // The list could not grow: the entry goes back to the pool.
      __atomic_store_n(&t->entries[index].status, (int32_t)QV_TASK_EMPTY, __ATOMIC_SEQ_CST);
      t->entries[index].params_fd = -1;
      t->entries[index].next = t->free_head;
      t->free_head = index;
      __atomic_sub_fetch(&t->unfinished, 1, __ATOMIC_SEQ_CST);
      created = false;
    }
  }
  if (created && final_task) {
    t->entries[index].final_mark = 1;
    __atomic_exchange_n(&cur->final_task, index, __ATOMIC_SEQ_CST);
  }
  // A sub-task that was not created no longer counts as pending.
  if (!created && !final_task) __atomic_sub_fetch(&owner->pending, 1, __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&t->lock);
  if (created) {
    qv_native__result_null(m);
    return;
  }
  if (fd >= 0) close(fd);
  if (!written) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "the parameters of the task could not be written for function ");
    function_name(m, f);
    if (cause != 0) {
      qv_native__msg(m, " (");
      errno = cause;
      qv_buffer__add_syserr(&m->error_msg);
      qv_native__msg(m, ")");
    }
    return;
  }
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "task could not be created while trying to spawn function ");
  function_name(m, f);
  qv_native__msg(m, ", increase the task pool size");
}

}  // namespace

extern "C" {

void qv_runtime_Task__progress(qv_machine_t *m) {
  qv_server_t *s = server_of(m);
  qv_native__result_null(m);
  if (s == nullptr || m->task_index < 0 || m->task_index >= s->tasks.capacity) return;
  qv_task_t *e = &s->tasks.entries[m->task_index];
  if (e->parent_entry >= 0) e = &s->tasks.entries[e->parent_entry];
  double v = qv_native__arg_f64(m, 0);
  double old;
  __atomic_exchange(&e->progress, &v, &old, __ATOMIC_SEQ_CST);
}

void qv_runtime_Task__id(qv_machine_t *m) {
  qv_task_t *e = current(m, kNoTask);
  if (e != nullptr) qv_native__result_int(m, e->task_id);
}

void qv_runtime_Task__parentId(qv_machine_t *m) {
  qv_task_t *e = current(m, kNoTask);
  if (e != nullptr) qv_native__result_int(m, e->parent_task_id);
}

void qv_runtime_Task__spawn(qv_machine_t *m) { spawn(m, false); }
void qv_runtime_Task__spawnFinally(qv_machine_t *m) { spawn(m, true); }

// Answered by the server over HTTP only: a program that calls them is told so.
void qv_runtime_Task__running(qv_machine_t *m) {
  qv_native__fail(m, QV_ERROR_WRONG_STATE, "runtime::Task::running is answered by the server to HTTP clients only");
}
void qv_runtime_Task__history(qv_machine_t *m) {
  qv_native__fail(m, QV_ERROR_WRONG_STATE, "runtime::Task::history is answered by the server to HTTP clients only");
}
void qv_runtime_Task__cancel(qv_machine_t *m) {
  qv_native__fail(m, QV_ERROR_WRONG_STATE, "runtime::Task::cancel is answered by the server to HTTP clients only");
}
void qv_runtime_Task__info(qv_machine_t *m) {
  qv_native__fail(m, QV_ERROR_WRONG_STATE, "runtime::Task::info is answered by the server to HTTP clients only");
}

}  // extern "C"
