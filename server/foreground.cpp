// The foreground workers: each runs queued calls on its own machine, one at
// a time, and hands the answered slot back to the io threads. The world
// write lock (world.cpp) makes @write calls run one at a time.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cli/globals.h"
#include "qv/abi.h"
#include "qv/cache.h"
#include "qv/codec.h"
#include "qv/error.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/std_types.h"
#include "server/server.h"

namespace {

inline bool stopping() { return __atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST) != 0; }

qv_server_t *server_of(qv_machine_t *m) { return static_cast<qv_server_t *>(m->server); }

// Functions of the runtime's User type take and give secrets (passwords,
// tokens): their arguments and results never reach the log.
bool secret(const qv_program_t *p, const qv_program_function_t *f) {
  return qv_runtime_User != 0 && f->owner == qv_runtime_User;
}

void empty_cache(qv_machine_t *m) {
  if (m->cache.used != 0) qv_cache__empty(&m->cache, m);
}

// The answer: status, content type, CORS, connection, the length field.
// The offset of the field.
uint32_t answer_head(qv_request_t *r, bool failed) {
  qv_buffer_t *b = &r->buffer;
  b->size = 0;
  qv_buffer__add_cstr(b, failed ? "HTTP/1.0 400 Bad Request\r\n" : "HTTP/1.0 200 OK\r\n");
  qv_buffer__add_cstr(b, (r->flags & QV_REQ_BINARY_ANSWER) != 0 ? "Content-Type: application/octet-stream\r\n"
                                                                : "Content-Type: application/json\r\n");
  qv_buffer__add_cstr(b, "Access-Control-Allow-Origin: *\r\n");
  qv_http__add_connection(b, r->flags);
  const uint32_t field = b->size + 16;
  qv_buffer__add_cstr(b, "Content-Length:                 \r\n\r\n");
  return field;
}

// Returns why the value cannot be written whole (it holds itself, nests too
// deeply, holds a value without binary form, or memory ran out); null when
// it was written. The body then holds null in its place.
const char *write_binary(qv_request_t *r, const qv_program_t *p, uint64_t v, uint32_t tag) {
  static thread_local std::string reason;
  qv_buffer_t *b = &r->buffer;
  b->cursor = b->data + b->size;
  qv_abi__save_header(p->abi, b);
  // An offset: writing may move the buffer.
  const size_t start = (size_t)(b->cursor - b->data);
  const char *why = nullptr;
  if (!qv_slot__save(v, tag, b, p)) {
    if (qv_codec__too_deep()) {
      why = "value holds itself or nests too deeply to be sent";
    } else if (qv_codec__out_of_memory()) {
      why = "out of memory";
    } else {
      reason.assign("value cannot be sent in binary: ");
      reason.append(qv_codec__last_error());
      why = reason.c_str();
    }
    b->cursor = b->data + start;
    qv_slot__save(0, QV_NULL, b, p);
  }
  (void)qv_codec__save_failed();
  b->size = (uint32_t)(b->cursor - b->data);
  return why;
}

// The answer's head and body; returns the offset of the length field. *why
// is set when the result cannot be rendered.
uint32_t write_answer(qv_request_t *r, const qv_program_t *p, qv_machine_t *m, bool failed, bool binary,
                      const char **why) {
  const uint32_t field = answer_head(r, failed);
  (void)qv_render__take_error();
  if (binary) {
    *why = write_binary(r, p, m->result, m->result_type);
  } else {
    qv_buffer__add_as_json(&r->buffer, m->result, m->result_type, p);
    *why = qv_render__take_error();
  }
  return field;
}

// The call's result becomes an Error of the machine's error code and message.
void replace_result_by_error(qv_machine_t *m) {
  if (m->result_type == QV_OBJECT && m->result != 0)
    qv_object__un_mark(reinterpret_cast<qv_object_t *>(m->result), m);
  m->result = 0;
  m->result_type = QV_NULL;
  qv_core_error_t *e = qv_core_error__create_for_failure(m);
  if (e == nullptr) return;
  m->result = reinterpret_cast<uint64_t>(e);
  m->result_type = QV_OBJECT;
}

// The answer of a call whose changes could not be stored: it has not
// happened, and the Error says so (the machine's own error, when it has
// one) instead of the result.
void answer_unstored(const qv_program_t *p, qv_request_t *r, qv_machine_t *m) {
  if (m->error_code == QV_ERROR_NONE) qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "the call's changes could not be stored");
  replace_result_by_error(m);
  const char *why = nullptr;
  const uint32_t field = write_answer(r, p, m, true, (r->flags & QV_REQ_BINARY_ANSWER) != 0, &why);
  qv_http__fill_length(&r->buffer, field, r->buffer.size - field - 20);
  r->buffer.cursor = r->buffer.data;
  if (m->result_type == QV_OBJECT && m->result != 0)
    qv_object__un_mark(reinterpret_cast<qv_object_t *>(m->result), m);
  m->result = 0;
  m->result_type = QV_NULL;
}

void answer_unavailable(qv_server_t *s, qv_request_t *r) {
  qv_buffer_t *b = &r->buffer;
  b->size = 0;
  qv_buffer__add_cstr(b, "HTTP/1.0 503 Service Unavailable\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\n\r\n");
  b->cursor = b->data;
  r->flags &= ~(uint32_t)QV_REQ_KEEP_ALIVE;
  qv_server__arm_write(s, r);
}

qv_request_t *refuse_call(qv_server_t *s, qv_request_t *r, bool keep_next);

}  // namespace

extern "C" {

void *qv_worker_qv__fg_handle(void *arg) {
  qv_machine_t *m = static_cast<qv_machine_t *>(arg);
  qv_server_t *s = server_of(m);
  __atomic_add_fetch(&qv_server_threads_counter, 1, __ATOMIC_SEQ_CST);
  qv_server__thread_signals();
  const uint64_t workers = (uint64_t)s->fg_worker_count + (uint64_t)s->bg_worker_count;
  uint64_t budget = workers != 0 ? s->cache_bytes / workers : s->cache_bytes;
  // A budget under what the machine itself takes would drive every idle
  // block out on every release.
  if (budget < QV_SERVER_MIN_WORKER_CACHE) budget = QV_SERVER_MIN_WORKER_CACHE;
  qv_program_t *program = m->program;
  void *server = m->server;
  const bool ready = qv_machine__init(m, budget);
  m->program = program;
  m->server = server;
  for (;;) {
    pthread_mutex_lock(&s->fg_lock);
    while (__atomic_load_n(&s->fg_queue_count, __ATOMIC_SEQ_CST) == 0 && !stopping())
      pthread_cond_wait(&s->fg_cond, &s->fg_lock);
    if (stopping()) {
      pthread_mutex_unlock(&s->fg_lock);
      break;
    }
    const int32_t index = s->fg_queue_head;
    qv_request_t *r = &s->slots[index];
    s->fg_queue_head = r->next;
    r->next = -1;
    const int32_t left = __atomic_sub_fetch(&s->fg_queue_count, 1, __ATOMIC_SEQ_CST);
    if (left == 0) s->fg_queue_tail = -1;
    pthread_mutex_unlock(&s->fg_lock);
    // Every queued call signals once; a call still queued behind this one
    // may have had its signal taken by this worker, so the next worker is
    // woken for it. An empty queue wakes nobody.
    if (left != 0) pthread_cond_signal(&s->fg_cond);
    if (!ready)
      (void)refuse_call(s, r, false);
    else
      qv_worker_qv__process_req(s, r, m);
  }
  pthread_cond_signal(&s->fg_cond);
  if (ready) qv_machine__clear(m);
  __atomic_sub_fetch(&qv_server_threads_counter, 1, __ATOMIC_SEQ_CST);
  return nullptr;
}

}  // extern "C"

namespace {

// Runs one call and builds its answer in the slot; the caller hands the
// slot back. True when the call succeeded and its changes were committed
// (in a group: into the group). *trouble is set when the store could not
// be opened or the call's stop failed.
bool run_call(qv_server_t *s, qv_request_t *r, qv_machine_t *m, bool *trouble) {
  const qv_program_t *p = s->program;
  const qv_program_function_t *f = &p->functions.data[r->function];
  const bool writes = f->mode == QV_MODE_WRITE;
  qv_world_t *world = &s->world;

  // The cache is checked against the committed state the call's transaction
  // reads when the machine starts.
  qv_machine__reset_call(m);
  m->out_fd = s->log_fd;
  m->out_lock = &s->log_lock;
  m->log_level = s->log_level;
  m->request_id = r->index;
  m->task_index = -1;
  m->print_json = 0;
  m->mode = f->mode;
  m->user_id = r->token.user;
  m->permissions = r->token.flags;

  const bool pushed = qv_machine__push_call(m, r->function);
  const uint32_t length = r->buffer.size - r->header_length;
  if (pushed && length != 0) {
    if ((r->flags & QV_REQ_BINARY_BODY) != 0) {
      qv_buffer_t view = {};
      view.data = r->buffer.data + r->header_length;
      view.size = length;
      view.capacity = length;
      view.cursor = view.data;
      qv_machine__parse_bin_params(m, r->function, &view);
    } else {
      qv_machine__parse_json_params(m, r->function, r->buffer.data + r->header_length, length);
    }
  } else if (pushed && f->param_count != 0) {
    qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "wrong number of parameters for function ");
    qv_buffer__add_symbol(&m->error_msg, f->name, p);
    qv_buffer__add_cstr(&m->error_msg, " expected: ");
    qv_buffer__add_int(&m->error_msg, f->param_count, 0);
    qv_buffer__add_cstr(&m->error_msg, " got: 0");
  }

  const bool started = qv_machine__start(m, s->env, world->dbi);
  if (!started) {
    // The answer is the Error that says why, never an empty one.
    if (qv_server__check_store(s, m)) {
      m->error_msg.size = 0;
      qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, QV_SERVER_STORE_FAILED_MESSAGE);
    } else if (m->error_code == QV_ERROR_NONE) {
      qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "the store could not be opened for this call");
    }
    replace_result_by_error(m);
  }
  // An argument error set above becomes the call's Error result.
  if (started && pushed) {
    qv_machine__exec(m, &r->stop);
    // A call that its stop word ended says which limit it ran into.
    qv_server__explain_stop(m, r->function, __atomic_load_n(&r->stop, __ATOMIC_SEQ_CST));
    // A call without @write that changed stored data answers with the error.
    qv_machine__check_read_only(m, r->function);
  }
  qv_log__flush(m);

  bool failed = m->error_code != QV_ERROR_NONE || __atomic_load_n(&r->idle, __ATOMIC_SEQ_CST) == 0;
  const bool binary = (r->flags & QV_REQ_BINARY_ANSWER) != 0;
  const char *why = nullptr;
  uint32_t field = write_answer(r, p, m, failed, binary, &why);
  if (why != nullptr) {
    // A result that cannot be rendered (it holds itself, nests too deeply or,
    // in binary, holds a value without binary form) fails the call: its changes are not committed and the answer is the Error.
    m->error_msg.size = 0;
    qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, why);
    replace_result_by_error(m);
    failed = true;
    field = write_answer(r, p, m, failed, binary, &why);
  }
  const bool logged = s->log_level >= QV_LOG_TRACE || (m->error_code != QV_ERROR_NONE && s->log_level != QV_LOG_NONE);
  if (logged) {
    const uint32_t start = r->buffer.size;
    if (secret(p, f))
      qv_buffer__add_cstr(&r->buffer, "\"(not logged)\"");
    else
      qv_buffer__add_as_json(&r->buffer, m->result, m->result_type, p);
    qv_log__req_log(m, failed, r->buffer.data + start, r->buffer.size - start);
    r->buffer.size = start;
  }
  qv_http__fill_length(&r->buffer, field, r->buffer.size - field - 20);
  r->buffer.cursor = r->buffer.data;

  if (m->result_type == QV_OBJECT && m->result != 0)
    qv_object__un_mark(reinterpret_cast<qv_object_t *>(m->result), m);
  m->result = 0;
  m->result_type = QV_NULL;

  bool stopped_badly = false;
  if (started) {
    const bool stopped = qv_machine__stop(m);
    stopped_badly = !stopped;
    if (!stopped || (writes && m->error_code != QV_ERROR_NONE)) empty_cache(m);
    // A failed commit can leave the store unusable: the server then stops.
    if (!stopped && writes) (void)qv_server__check_store(s, m);
    // The call's changes could not be committed: it has not happened, and
    // the answer says so instead of the result.
    if (!stopped && !failed) answer_unstored(p, r, m);
  }
  *trouble = !started || stopped_badly;
  return started && !stopped_badly && !failed;
}

// Groups of @write calls.
//
// The worker that holds the write lock runs the write calls waiting for it
// in a group (when calls wait as it begins): first its own call, then, in
// the order they came, the parked calls that the lock would be handed to
// next, one after another on this machine. The group has one read-write
// transaction; each call runs in a transaction nested in it, so it sees
// the changes of the calls before it, and its stop commits its changes
// into the group, or, when it fails, aborts them and nothing else
// (autosync's writes included). Then one
// commit and one sync store the whole group, and only after that sync are
// the calls answered: nothing answered is lost, and a call whose group
// could not be stored is answered with the error instead of its result.
// Read calls read committed states only and never see a group before its
// commit. The calls that arrive while a group runs and syncs wait parked,
// and form the next group (they cannot run during the sync: libmdbx holds
// its writer lock while it syncs, so no write transaction begins until the
// sync returns). A group stops taking calls at kGroupCalls calls
// or once it has run for kGroupMicros (a long call ends its group), and at
// a write task waiting before the next call: tasks write alone, in their
// turn.
constexpr uint32_t kGroupCalls = 256;
constexpr int64_t kGroupMicros = 10000;

int64_t now_micros() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// Runs the group that the held write call `r` begins; returns the parked
// @write call that the lock was handed to at its end, for this worker to
// run next.
qv_request_t *run_writes(qv_server_t *s, qv_request_t *r, qv_machine_t *m) {
  qv_request_t *calls[kGroupCalls];
  bool succeeded[kGroupCalls];
  uint32_t n = 0;
  bool trouble = false;
  const int64_t began = now_micros();
  // A call that nobody waits behind runs on its own, as does one for which
  // the group's transaction cannot begin.
  const bool grouped = qv_world__calls_wait(s) && qv_machine__begin_group(m, s->env);
  for (;;) {
    bool t = false;
    succeeded[n] = run_call(s, r, m, &t);
    calls[n++] = r;
    trouble = trouble || t;
    if (!grouped || n == kGroupCalls || now_micros() - began >= kGroupMicros || stopping()) break;
    r = qv_world__join_group(s);
    // A call that timed out while it waited is answered at once.
    while (r != nullptr && __atomic_load_n(&r->stop, __ATOMIC_SEQ_CST) == QV_STOP_TIMEOUT) {
      answer_unavailable(s, r);
      r = qv_world__join_group(s);
    }
    if (r == nullptr) break;
  }
  if (grouped && !qv_machine__end_group(m, true)) {
    trouble = true;
    (void)qv_server__check_store(s, m);
    for (uint32_t i = 0; i < n; i++) {
      if (!succeeded[i]) continue;
      m->error_code = QV_ERROR_NONE;
      m->error_msg.size = 0;
      answer_unstored(s->program, calls[i], m);
    }
  }
  for (uint32_t i = 0; i < n; i++) qv_server__deliver(s, calls[i]);
  // The next writer is the one that has waited longest; this worker runs
  // it at once, unless the server stops.
  qv_request_t *next = qv_world__release(s, !stopping());
  if (trouble) qv_server__stop_if_store_failed(s);
  return next;
}

// A call that cannot run is answered 503; when a release had handed it the
// write lock it passes the lock on. Returns the call to run next, as above.
qv_request_t *refuse_call(qv_server_t *s, qv_request_t *r, bool keep_next) {
  const bool holds = qv_world__handed_to(s, r);
  answer_unavailable(s, r);
  return holds ? qv_world__release(s, keep_next && !stopping()) : nullptr;
}

}  // namespace

extern "C" {

void qv_worker_qv__process_req(qv_server_t *s, qv_request_t *r, qv_machine_t *m) {
  while (r != nullptr) {
    if (__atomic_load_n(&r->stop, __ATOMIC_SEQ_CST) == QV_STOP_TIMEOUT) {
      r = refuse_call(s, r, true);
      continue;
    }
    if (s->program->functions.data[r->function].mode != QV_MODE_WRITE) {
      bool trouble = false;
      (void)run_call(s, r, m, &trouble);
      qv_server__deliver(s, r);
      if (trouble) qv_server__stop_if_store_failed(s);
      return;
    }
    // A writer that finds the lock held waits parked on the world.
    if (!qv_world__take_for_request(s, r)) return;
    r = run_writes(s, r, m);
  }
}

}  // extern "C"
