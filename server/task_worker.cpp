// The background workers: each takes task entries from the background
// queue and runs them on its own machine; a finished task leaves its result,
// its information and its history record, and frees its entry once its
// sub-tasks and its final task have ended.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/globals.h"
#include "foundation/file_write.h"
#include "qv/abi.h"
#include "qv/cache.h"
#include "qv/codec.h"
#include "qv/error.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "server/server.h"

namespace {

inline bool stopping() { return __atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST) != 0; }

void empty_cache(qv_machine_t *m) {
  if (m->cache.used != 0) qv_cache__empty(&m->cache, m);
}

void close_fd(int32_t *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void sync_close(int32_t *fd) {
  if (*fd >= 0) fsync(*fd);
  close_fd(fd);
}

// Creates `<dir>/<name>` of a task; the directory text stays in `path`.
int32_t create_in(qv_server_t *s, qv_buffer_t *path, const char *name) {
  const uint32_t dir = path->size;
  qv_buffer__add_cstr(path, name);
  const int32_t fd = qv_task__create_file(s, path);
  path->size = dir;
  return fd;
}

// The value in the binary value format after the ABI header, written whole
// to `fd` (a short write is completed; a failure is reported). A value that
// cannot be written whole (it holds itself, nests too deeply or holds a
// value without binary form) is written as null; the result is then false.
bool save_value(qv_machine_t *m, int32_t fd, uint64_t v, uint32_t tag, const char *label) {
  qv_buffer_t *b = &m->text;
  const uint32_t start = b->size;
  qv_buffer__prepare(b, 1024);
  b->cursor = b->data + start;
  qv_abi__save_header(m->program->abi, b);
  // An offset: writing may move the buffer.
  const size_t value = (size_t)(b->cursor - b->data);
  const bool whole = qv_slot__save(v, tag, b, m->program);
  if (!whole) {
    b->cursor = b->data + value;
    qv_slot__save(0, QV_NULL, b, m->program);
  }
  const uint32_t end = (uint32_t)(b->cursor - b->data);
  if (fd < 0 || !qv_common__write_all(fd, b->data + start, end - start)) perror(label);
  b->size = start;
  b->cursor = b->data + start;
  return whole;
}

// The log line of a failed task: its error message and its result.
void log_failure(qv_machine_t *m, qv_buffer_t *scratch, qv_buffer_t *failure) {
  scratch->size = 0;
  if (m->error_msg.size != 0) {
    qv_buffer__add_str(scratch, m->error_msg.data, m->error_msg.size);
    qv_buffer__add_char(scratch, ' ');
  }
  const uint32_t before = scratch->size;
  (void)qv_render__take_error();
  qv_buffer__add_as_json(scratch, m->result, m->result_type, m->program);
  if (qv_render__take_error() != nullptr) {
    scratch->size = before;
    qv_buffer__add_cstr(scratch, "(the result cannot be shown: out of memory)");
  }
  qv_log__req_log(m, true, scratch->data, scratch->size);
  if (failure != nullptr) {
    failure->size = 0;
    qv_buffer__add_str(failure, scratch->data, scratch->size);
  }
  scratch->size = 0;
}

void drop_result(qv_machine_t *m) {
  if (m->result_type == QV_OBJECT && m->result != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(m->result), m);
  m->result = 0;
  m->result_type = QV_NULL;
}

// The machine's error becomes the task's result: logged, and written over
// whatever its result file held.
void write_failure(qv_machine_t *m, qv_task_t *e, qv_buffer_t *scratch, qv_buffer_t *failure) {
  qv_core_error_t *err = qv_core_error__create_for_failure(m);
  m->result = reinterpret_cast<uint64_t>(err);
  m->result_type = err != nullptr ? QV_OBJECT : QV_NULL;
  log_failure(m, scratch, failure);
  if (e->result_fd >= 0 && (lseek(e->result_fd, 0, SEEK_SET) != 0 || ftruncate(e->result_fd, 0) != 0))
    perror("qv_worker_qv__task_run__output");
  save_value(m, e->result_fd, m->result, m->result_type, "qv_worker_qv__task_run__output");
}

// Writes info.qvb of an entry (its file is then synced and closed).
void write_info(qv_server_t *s, qv_task_t *e, qv_machine_t *m) {
  qv_object_t *info = qv_server__task_to_object(s, e, qv_log__now_us(), m);
  save_value(m, e->info_fd, reinterpret_cast<uint64_t>(info), info != nullptr ? QV_OBJECT : QV_NULL,
             "qv_worker_qv__task_run__status");
  if (info != nullptr) qv_object__un_mark(info, m);
  sync_close(&e->info_fd);
}

void free_entry(qv_task_pool_t *t, int32_t index) {
  qv_task_t *e = &t->entries[index];
  e->log_fd = -1;
  __atomic_store_n(&e->status, (int32_t)QV_TASK_EMPTY, __ATOMIC_SEQ_CST);
  e->next = t->free_head;
  t->free_head = index;
}

bool is_quiet(const qv_server_t *s, const qv_task_t *e) {
  return e->function < s->program->functions.size && s->program->functions.data[e->function].is_quiet != 0;
}

// The end of an entry's work, its sub-tasks and final task included (task
// mutex held): information, history record, log, and the entry freed.
void finish(qv_server_t *s, int32_t index, qv_machine_t *m, qv_buffer_t *scratch) {
  qv_task_pool_t *t = &s->tasks;
  qv_task_t *e = &t->entries[index];
  const int64_t now = qv_log__now_us();
  if (e->start != 0) __atomic_store_n(&e->duration, now - e->start, __ATOMIC_SEQ_CST);
  const double one = 1.0;
  __atomic_store(&e->progress, const_cast<double *>(&one), __ATOMIC_SEQ_CST);
  const bool top = e->parent_entry < 0;
  if (is_quiet(s, e) && __atomic_load_n(&e->status, __ATOMIC_SEQ_CST) == QV_TASK_ENDED) {
    close_fd(&e->info_fd);
    if (top) close_fd(&e->log_fd);
    scratch->size = 0;
    if (top)
      qv_task__directory(scratch, e->user, e->task_id, -1);
    else
      qv_task__directory(scratch, e->user, t->entries[e->parent_entry].task_id, e->task_id);
    qv_hal_dir__delete(&t->files, reinterpret_cast<const char *>(scratch->data), scratch->size, scratch);
    scratch->size = 0;
  } else {
    // The history record first: a restart that finds it writes a missing
    // information file from it.
    if (top) {
      scratch->size = 0;
      qv_server__task_to_fixed_binary(scratch, e, s->program);
      if (t->history_fd < 0 || !qv_common__write_all(t->history_fd, scratch->data, scratch->size))
        perror("qv_worker_qv__task_run__history");
      scratch->size = 0;
    }
    write_info(s, e, m);
    if (top) sync_close(&e->log_fd);
  }
  if (top && e->accepted) qv_task__forget(s);
  free_entry(t, index);
}

// Status of an entry whose work is done: a failure or a cancellation ends in
// error, a run that went through in ended.
void settle(qv_task_t *e, bool failed) {
  int32_t expected = QV_TASK_RUNNING;
  if (!__atomic_compare_exchange_n(&e->status, &expected, failed ? QV_TASK_ERROR : QV_TASK_ENDED, false,
                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
      expected == QV_TASK_CANCELLED)
    __atomic_store_n(&e->status, (int32_t)QV_TASK_ERROR, __ATOMIC_SEQ_CST);
}

// The run of entry `index` has ended (task mutex held).
void complete(qv_server_t *s, int32_t index, bool failed, qv_machine_t *m, qv_buffer_t *scratch) {
  qv_task_pool_t *t = &s->tasks;
  qv_task_t *e = &t->entries[index];
  if (e->parent_entry < 0) {
    if (__atomic_sub_fetch(&e->pending, 1, __ATOMIC_SEQ_CST) > 0) {
      // Sub-tasks or a final task still to come; the entry stays.
      if (failed) __atomic_store_n(&e->status, (int32_t)QV_TASK_ERROR, __ATOMIC_SEQ_CST);
      __atomic_sub_fetch(&t->unfinished, 1, __ATOMIC_SEQ_CST);
      return;
    }
    // The task ends with its final task: until then it shows as running.
    if (e->final_task >= 0) {
      if (failed) __atomic_store_n(&e->status, (int32_t)QV_TASK_ERROR, __ATOMIC_SEQ_CST);
      qv_task_pool__queue(s, e->final_task);
      e->final_task = -1;
      __atomic_add_fetch(&e->pending, 1, __ATOMIC_SEQ_CST);
      __atomic_sub_fetch(&t->unfinished, 1, __ATOMIC_SEQ_CST);
      return;
    }
    settle(e, failed);
    finish(s, index, m, scratch);
    __atomic_sub_fetch(&t->unfinished, 1, __ATOMIC_SEQ_CST);
    return;
  }
  // A sub-task or the final task: its own information, then its parent.
  __atomic_sub_fetch(&e->pending, 1, __ATOMIC_SEQ_CST);
  settle(e, failed);
  const int64_t now = qv_log__now_us();
  if (e->start != 0) __atomic_store_n(&e->duration, now - e->start, __ATOMIC_SEQ_CST);
  const double one = 1.0;
  __atomic_store(&e->progress, const_cast<double *>(&one), __ATOMIC_SEQ_CST);
  if (is_quiet(s, e) && !failed) {
    close_fd(&e->info_fd);
    scratch->size = 0;
    qv_task__directory(scratch, e->user, t->entries[e->parent_entry].task_id, e->task_id);
    qv_hal_dir__delete(&t->files, reinterpret_cast<const char *>(scratch->data), scratch->size, scratch);
    scratch->size = 0;
  } else {
    write_info(s, e, m);
  }
  e->log_fd = -1;
  const int32_t parent = (int32_t)e->parent_entry;
  qv_task_t *p = &t->entries[parent];
  if (failed) __atomic_store_n(&p->status, (int32_t)QV_TASK_ERROR, __ATOMIC_SEQ_CST);
  if (__atomic_sub_fetch(&p->pending, 1, __ATOMIC_SEQ_CST) == 0) {
    if (p->final_task >= 0) {
      qv_task_pool__queue(s, p->final_task);
      p->final_task = -1;
      __atomic_add_fetch(&p->pending, 1, __ATOMIC_SEQ_CST);
    } else {
      settle(p, failed);
      finish(s, parent, m, scratch);
    }
  }
  free_entry(t, index);
  __atomic_sub_fetch(&t->unfinished, 1, __ATOMIC_SEQ_CST);
}

// Decodes the arguments of the parameters file onto the machine's frame.
void push_arguments(qv_machine_t *m, qv_task_t *e) {
  const qv_program_t *p = m->program;
  const qv_program_function_t *f = &p->functions.data[e->function];
  uint32_t count = 0;
  if (e->params_fd >= 0) {
    struct stat st;
    if (fstat(e->params_fd, &st) != 0) {
      qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, nullptr);
    } else if (st.st_size > 0) {
      void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, e->params_fd, 0);
      if (map == MAP_FAILED) {
        qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "the parameters of the task could not be read");
      } else {
        const uint32_t length = (uint32_t)st.st_size;
        if (e->params_binary) {
          qv_buffer_t view = {};
          view.data = static_cast<uint8_t *>(map);
          view.size = view.capacity = length;
          view.cursor = view.data;
          qv_machine__parse_bin_params(m, e->function, &view);
        } else {
          qv_machine__parse_json_params(m, e->function, static_cast<const uint8_t *>(map), length);
        }
        munmap(map, (size_t)st.st_size);
        count = f->param_count;
      }
    }
    close_fd(&e->params_fd);
  }
  if (m->error_code == QV_ERROR_NONE && count != f->param_count) {
    qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "wrong number of parameters for function ");
    qv_buffer__add_symbol(&m->error_msg, f->name, p);
    qv_buffer__add_cstr(&m->error_msg, " expected: ");
    qv_buffer__add_int(&m->error_msg, f->param_count, 0);
    qv_buffer__add_cstr(&m->error_msg, " got: ");
    qv_buffer__add_int(&m->error_msg, count, 0);
  }
}

}  // namespace

extern "C" {

void *qv_worker_qv__task_handle(void *arg) {
  qv_machine_t *m = static_cast<qv_machine_t *>(arg);
  qv_server_t *s = static_cast<qv_server_t *>(m->server);
  qv_task_pool_t *t = &s->tasks;
  __atomic_add_fetch(&qv_server_threads_counter, 1, __ATOMIC_SEQ_CST);
  qv_server__thread_signals();
  const uint64_t workers = (uint64_t)s->fg_worker_count + (uint64_t)t->worker_count;
  uint64_t budget = workers != 0 ? s->cache_bytes / workers : s->cache_bytes;
  if (budget < QV_SERVER_MIN_WORKER_CACHE) budget = QV_SERVER_MIN_WORKER_CACHE;
  qv_program_t *program = m->program;
  void *server = m->server;
  const bool ready = qv_machine__init(m, budget);
  m->program = program;
  m->server = server;
  qv_buffer_t scratch = {};
  qv_buffer__prepare(&scratch, 4096);
  for (;;) {
    pthread_mutex_lock(&t->lock);
    while (__atomic_load_n(&t->queue_count, __ATOMIC_SEQ_CST) == 0 && !stopping()) pthread_cond_wait(&t->cond, &t->lock);
    if (stopping()) {
      pthread_mutex_unlock(&t->lock);
      break;
    }
    const int32_t index = t->queue_head;
    qv_task_t *e = &t->entries[index];
    t->queue_head = e->next;
    e->next = -1;
    if (__atomic_sub_fetch(&t->queue_count, 1, __ATOMIC_SEQ_CST) == 0) t->queue_tail = -1;
    pthread_mutex_unlock(&t->lock);
    pthread_cond_signal(&t->cond);
    if (!ready) {
      // A task that was handed the write lock passes it on.
      if (qv_world__handed_to(s, e)) qv_worker_qv__unlock(s, &s->world);
      continue;
    }
    const bool writes = s->program->functions.data[e->function].mode == QV_MODE_WRITE;
    // Runs when the lock's holder hands it the lock.
    if (writes && !qv_world__take_for_task(s, index)) continue;
    const bool watched = s->main_task_id != 0 && e->parent_entry < 0 && e->user == s->main_task_user &&
                         e->task_id == s->main_task_id;
    // A sub-task or the final task of the watched main: the first of them
    // that fails tells why the main ended in error, when the main's own run
    // did not fail.
    const bool watched_sub = s->main_task_id != 0 && e->parent_entry >= 0 &&
                             e->user == s->main_task_user && e->parent_task_id == s->main_task_id;
    const int64_t sub_number = e->task_id;
    qv_buffer_t sub_failure{};
    qv_worker_qv__task_run(s, m, &scratch, index, watched ? &s->main_failure : watched_sub ? &sub_failure : nullptr);
    if (sub_failure.size != 0) {
      pthread_mutex_lock(&t->lock);
      if (s->main_failure.size == 0) {
        qv_buffer__add_cstr(&s->main_failure, "sub-task ");
        qv_buffer__add_int(&s->main_failure, sub_number, 0);
        qv_buffer__add_cstr(&s->main_failure, " failed: ");
        qv_buffer__add_str(&s->main_failure, sub_failure.data, sub_failure.size);
      }
      pthread_mutex_unlock(&t->lock);
    }
    if (sub_failure.data != nullptr) qv_free_tls(sub_failure.data, sub_failure.capacity);
    if (writes) qv_worker_qv__unlock(s, &s->world);
  }
  pthread_cond_signal(&t->cond);
  if (ready) qv_machine__clear(m);
  qv_free_tls(scratch.data, scratch.capacity);
  __atomic_sub_fetch(&qv_server_threads_counter, 1, __ATOMIC_SEQ_CST);
  return nullptr;
}

void qv_task_pool__resume_writer(qv_server_t *s, int32_t index) {
  pthread_mutex_lock(&s->tasks.lock);
  qv_task_pool__queue(s, index);
  pthread_mutex_unlock(&s->tasks.lock);
}

uint32_t qv_worker_qv__task_run(qv_server_t *s, qv_machine_t *m, qv_buffer_t *scratch, int32_t index,
                                qv_buffer_t *failure) {
  if (failure != nullptr) failure->size = 0;
  qv_task_pool_t *t = &s->tasks;
  qv_task_t *e = &t->entries[index];
  const qv_program_t *p = s->program;
  const qv_program_function_t *f = &p->functions.data[e->function];
  const bool top = e->parent_entry < 0;
  qv_task_t *parent = top ? nullptr : &t->entries[e->parent_entry];

  // The task's files.
  scratch->size = 0;
  if (top)
    qv_task__directory(scratch, e->user, e->task_id, -1);
  else
    qv_task__directory(scratch, e->user, parent->task_id, e->task_id);
  qv_buffer__add_char(scratch, '/');
  e->result_fd = create_in(s, scratch, "result.qvb");
  pthread_mutex_t *log_lock;
  if (top) {
    e->log_fd = create_in(s, scratch, "log");
    log_lock = &e->log_lock;
  } else {
    e->log_fd = parent->log_fd;
    log_lock = &parent->log_lock;
  }
  e->info_fd = create_in(s, scratch, "info.qvb");
  scratch->size = 0;

  qv_machine__reset_call(m);
  m->log_level = s->log_level;
  m->request_id = (uint32_t)index;
  m->task_index = index;
  m->print_json = 1;
  m->mode = f->mode;
  m->user_id = e->user;
  m->permissions = e->permissions;
  m->spawn_buf.size = 0;
  const bool pushed = qv_machine__push_call(m, e->function);
  if (pushed) push_arguments(m, e);
  close_fd(&e->params_fd);

  const bool started = qv_machine__start(m, s->env, s->world.dbi);
  if (!started && qv_server__check_store(s, m)) {
    m->error_msg.size = 0;
    qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, QV_SERVER_STORE_FAILED_MESSAGE);
  } else if (!started && m->error_code == QV_ERROR_NONE) {
    qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "the store could not be opened for this task");
  }
  // The log of the task receives what it prints.
  m->out_fd = e->log_fd >= 0 ? e->log_fd : s->log_fd;
  m->out_lock = log_lock;

  __atomic_store_n(&e->status, (int32_t)QV_TASK_RUNNING, __ATOMIC_SEQ_CST);
  __atomic_store_n(&e->start, qv_log__now_us(), __ATOMIC_SEQ_CST);
  __atomic_store_n(&e->pending, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&e->sub_counter, 1, __ATOMIC_SEQ_CST);
  // An argument error set above becomes the task's Error result.
  if (started && pushed) {
    qv_machine__exec(m, &e->stop);
    // A task that its stop word ended says why.
    qv_server__explain_stop(m, e->function, __atomic_load_n(&e->stop, __ATOMIC_SEQ_CST));
    // A task without @write that changed stored data ends in error.
    qv_machine__check_read_only(m, e->function);
  }

  bool failed = m->error_code != QV_ERROR_NONE;
  // Text printed without a newline ends its line: what is written to the
  // log next starts a line of its own.
  if (m->out.size != 0 && m->out.data[m->out.size - 1] != '\n') qv_buffer__add_char(&m->out, '\n');
  qv_log__flush(m);
  if (failed) log_failure(m, scratch, failure);
  // The result may hold objects of stored blocks: it is written and let go
  // while they live, before the machine stops.
  if (!save_value(m, e->result_fd, m->result, m->result_type, "qv_worker_qv__task_run__output") && !failed) {
    // A result that cannot be written whole fails the task, never ends it
    // with null: its changes are not kept and its result file holds the
    // Error that says why.
    qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "the task's result cannot be written: ");
    qv_buffer__add_cstr(&m->error_msg, qv_codec__too_deep() ? "value holds itself or nests too deeply"
                                                            : qv_codec__last_error());
    failed = true;
    drop_result(m);
    write_failure(m, e, scratch, failure);
  }
  drop_result(m);

  if (started) {
    const bool writes = f->mode == QV_MODE_WRITE;
    const bool stopped = qv_machine__stop(m);
    if (!stopped || (writes && failed)) empty_cache(m);
    // A failed commit can leave the store unusable: the server then stops.
    if (!stopped && writes) (void)qv_server__check_store(s, m);
    if (!stopped && !failed) {
      // The task's changes could not be committed: it has not happened. It
      // ends in error, and its result file holds the Error.
      if (m->error_code == QV_ERROR_NONE)
        qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "the task's changes could not be stored");
      failed = true;
      write_failure(m, e, scratch, failure);
      drop_result(m);
    }
  }
  sync_close(&e->result_fd);

  pthread_mutex_lock(&t->lock);
  complete(s, index, failed, m, scratch);
  // Tasks of an earlier run that waited for a free entry.
  if (t->recovered_next < t->recovered_count) qv_task_pool__admit_recovered(s, scratch);
  // Sub-tasks spawned by the run start now, in the order they were spawned.
  const uint32_t spawned = m->spawn_buf.size / (uint32_t)sizeof(int32_t);
  for (uint32_t i = 0; i < spawned; i++) {
    int32_t sub;
    memcpy(&sub, m->spawn_buf.data + i * sizeof(int32_t), sizeof sub);
    qv_task_pool__queue(s, sub);
  }
  m->spawn_buf.size = 0;
  pthread_mutex_unlock(&t->lock);
  if (spawned > 1) pthread_cond_broadcast(&t->cond);
  qv_server__stop_if_store_failed(s);
  const uint32_t code = m->error_code;
  m->task_index = -1;
  return code;
}

}  // extern "C"
