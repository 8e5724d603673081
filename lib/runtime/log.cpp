// Log lines of programs, requests and the server, and the console output of
// print and println.
#include "qv/log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "cli/globals.h"
#include "foundation/file_write.h"
#include "lib/core/calendar.h"
#include "lib/core/native.h"
#include "qv/render.h"

extern "C" {

// Provided by the time-zone database when it is linked.
int qv_dtz_utc_to_time_zone(uint32_t zone, int64_t utc, int64_t *local) __attribute__((weak));

qv_log_task_ids_fn qv_log__task_ids = nullptr;

}  // extern "C"

namespace {

constexpr uint32_t kUtc = 177;
constexpr uint32_t kPrintLimit = 8192;

const char *const kPlainTags[6] = {"ERROR ", "ERROR ", "WARN  ", "INFO  ", "DEBUG ", "TRACE "};
const char *const kColourTags[6] = {
    "\033[1;31mERROR \033[1;37;2m", "\033[1;31mERROR \033[1;37;2m", "\033[1;33mWARN  \033[1;37;2m",
    "\033[1;32mINFO  \033[1;37;2m", "\033[1;34mDEBUG \033[1;37;2m", "\033[1;35mTRACE \033[1;37;2m",
};
constexpr char kAfterTime[] = "\033[1;36m";
constexpr char kReset[] = "\033[0m";

// One or more writes under a mutex (none when the mutex is absent).
struct locked_output {
  pthread_mutex_t *lock;
  explicit locked_output(pthread_mutex_t *l) : lock(l) {
    if (lock != nullptr) pthread_mutex_lock(lock);
  }
  ~locked_output() {
    if (lock != nullptr) pthread_mutex_unlock(lock);
  }
};

int g_output_errno = 0;
// What the programs wrote on standard output since it was last forgotten:
// nothing (0), text that ends with a line end (1), text that does not (2).
int g_stdout_written = 0;

// A failed write of a machine's output: reported at once when the machine
// serves, else kept (the first one) for the command to report.
void output_failed(const qv_machine_t *m, const char *what) {
  if (m->server != nullptr) {
    perror(what);
    return;
  }
  qv_log__note_output_error(errno);
}

void write_out(qv_machine_t *m, const uint8_t *data, uint32_t length, const char *what) {
  if (length == 0) return;
  locked_output guard(m->out_lock);
  if (!qv_common__write_all(m->out_fd, data, length)) output_failed(m, what);
  if (m->out_fd == STDOUT_FILENO) __atomic_store_n(&g_stdout_written, data[length - 1] != '\n' ? 2 : 1, __ATOMIC_RELAXED);
}

// Colours are for terminals, and never for the lines of background tasks.
inline bool machine_colours(const qv_machine_t *m) { return qv_global_log_tty != 0 && m->print_json == 0; }

// module "." [type "."] function, of a function record; a lambda, which has
// no name, is known by where it is written ("lambda at <path>:<line>:<column>").
void add_function_name(qv_buffer_t *buf, const qv_program_t *prog, uint32_t index) {
  if (prog == nullptr || index == 0 || index >= prog->functions.size) return;
  const qv_program_function_t *f = &prog->functions.data[index];
  if (f->module != 0 && f->module < prog->modules.table.size) {
    qv_buffer__add_symbol(buf, prog->modules.table.data[f->module].name, prog);
    qv_buffer__add_char(buf, '.');
  }
  if (f->owner != 0 && f->owner < prog->types.size) {
    qv_buffer__add_symbol(buf, prog->types.data[f->owner].name, prog);
    qv_buffer__add_char(buf, '.');
  }
  qv_buffer__add_function_name(buf, index, prog);
}

// The calling function: the innermost frame that is not native, or the
// current frame when every frame is.
void add_caller(qv_buffer_t *buf, const qv_machine_t *m) {
  const qv_frame_t *cur = m->frames.cur;
  if (cur == nullptr) return;
  const qv_frame_t *f = cur;
  while (f >= m->frames.data && f->kind == QV_FRAME_NATIVE) f--;
  if (f < m->frames.data) f = cur;
  add_function_name(buf, m->program, f->function);
}

// user "/" request id, or user "/" task id ".0", or user "/" parent id "." sub.
void add_origin(qv_buffer_t *buf, const qv_machine_t *m) {
  qv_buffer__add_int(buf, m->user_id, 0);
  qv_buffer__add_char(buf, '/');
  int64_t task_id = 0, parent_id = -1;
  if (qv_log__task_of(m, &task_id, &parent_id)) {
    if (parent_id < 0) {
      qv_buffer__add_int(buf, task_id, 0);
      qv_buffer__add_cstr(buf, ".0");
    } else {
      qv_buffer__add_int(buf, parent_id, 0);
      qv_buffer__add_char(buf, '.');
      qv_buffer__add_int(buf, task_id, 0);
    }
    return;
  }
  qv_buffer__add_int(buf, m->request_id, 0);
}

// The printed form of a value: JSON inside a background task, text otherwise.
// A value that cannot be rendered adds nothing and fails the call.
bool add_printed(qv_machine_t *m, uint64_t v, uint32_t tag) {
  const uint32_t start = m->out.size;
  (void)qv_render__take_error();
  if (m->print_json != 0)
    qv_buffer__add_as_json(&m->out, v, tag, m->program);
  else
    qv_buffer__add_custom(&m->out, v, tag, '.', 0, m->program);
  const char *why = qv_render__take_error();
  if (why == nullptr) return true;
  m->out.size = start;
  qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, why);
  return false;
}

void log_native(qv_machine_t *m, uint32_t level) {
  qv_core__log(m, level, qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
}

}  // namespace

extern "C" {

bool qv_log__task_of(const qv_machine_t *m, int64_t *task_id, int64_t *parent_task_id) {
  return m->task_index >= 0 && m->server != nullptr && qv_log__task_ids != nullptr &&
         qv_log__task_ids(m->server, m->task_index, task_id, parent_task_id);
}

void qv_log__add_level(qv_buffer_t *buf, uint32_t level, bool colour) {
  uint32_t i = level >= 2 && level <= 5 ? level : 1;
  qv_buffer__add_cstr(buf, colour ? kColourTags[i] : kPlainTags[i]);
}

void qv_log__add_timestamp(qv_buffer_t *buf, int64_t utc_us) {
  // The text of a Date at this instant in the global zone.
  qv_core_date_t d{};
  const int64_t seconds = qv_calendar__floor_div(utc_us, 1000000);
  d.zone = (uint32_t)qv_global_tz;
  d.local = seconds;
  if (d.zone != kUtc && qv_dtz_utc_to_time_zone != nullptr) qv_dtz_utc_to_time_zone(d.zone, seconds, &d.local);
  qv_gmtime_r_safe(d.local, &d.fields);
  d.fields.us = (int32_t)(utc_us - seconds * 1000000);
  d.utc = utc_us;
  qv_core_date__print_iso(buf, &d, nullptr);
}

int64_t qv_log__now_us(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

void qv_core__log(qv_machine_t *m, uint32_t level, uint64_t value, uint32_t tag) {
  qv_buffer_t *text = &m->text;
  const bool colour = machine_colours(m);
  text->size = 0;
  qv_log__add_level(text, level, colour);
  qv_log__add_timestamp(text, qv_log__now_us());
  if (colour) qv_buffer__add_cstr(text, kAfterTime);
  qv_buffer__add_char(text, ' ');
  add_origin(text, m);
  qv_buffer__add_char(text, ' ');
  add_caller(text, m);
  qv_buffer__add_char(text, ' ');
  if (colour) qv_buffer__add_cstr(text, kReset);
  (void)qv_render__take_error();
  qv_buffer__add_as_json(text, value, tag, m->program);
  if (const char *why = qv_render__take_error()) {
    text->size = 0;
    qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, why);
    return;
  }
  qv_buffer__add_char(text, '\n');
  {
    locked_output guard(m->out_lock);
    if (!qv_common__write_all(m->out_fd, text->data, text->size)) output_failed(m, "log error");
  }
  text->size = 0;
}

void qv_core__error(qv_machine_t *m) { log_native(m, QV_LOG_ERROR); }
void qv_core__warn(qv_machine_t *m) { log_native(m, QV_LOG_WARN); }
void qv_core__info(qv_machine_t *m) { log_native(m, QV_LOG_INFO); }
void qv_core__debug(qv_machine_t *m) { log_native(m, QV_LOG_DEBUG); }
void qv_core__trace(qv_machine_t *m) { log_native(m, QV_LOG_TRACE); }

void qv_core__println(qv_machine_t *m) {
  if (!add_printed(m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0))) return;
  qv_buffer__add_char(&m->out, '\n');
  write_out(m, m->out.data, m->out.size, "qv_io_print_opt_ln");
  m->out.size = 0;
}

void qv_core__print(qv_machine_t *m) {
  if (!add_printed(m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0))) return;
  if (m->out.size > kPrintLimit) {
    write_out(m, m->out.data, m->out.size, "qv_io_print_opt_ln");
    m->out.size = 0;
  }
}

void qv_log__flush(qv_machine_t *m) {
  write_out(m, m->out.data, m->out.size, "qv_io_print_opt_ln");
  m->out.size = 0;
}

int qv_log__stdout_written(void) { return __atomic_load_n(&g_stdout_written, __ATOMIC_RELAXED); }

void qv_log__stdout_forget(void) { __atomic_store_n(&g_stdout_written, 0, __ATOMIC_RELAXED); }

int qv_log__output_error(void) { return __atomic_load_n(&g_output_errno, __ATOMIC_SEQ_CST); }

void qv_log__note_output_error(int err) {
  int expected = 0;
  __atomic_compare_exchange_n(&g_output_errno, &expected, err != 0 ? err : EIO, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
}

void qv_log__report_output_error(void) {
  const int err = qv_log__output_error();
  if (err != 0) fprintf(stderr, "can't write the program's output: %s\n", strerror(err));
}

void qv_log__req_log(qv_machine_t *m, bool error, const void *payload, uint32_t length) {
  qv_buffer_t *text = &m->text;
  const uint32_t start = text->size;
  const bool colour = machine_colours(m);
  qv_log__add_level(text, error ? QV_LOG_ERROR : QV_LOG_TRACE, colour);
  qv_log__add_timestamp(text, qv_log__now_us());
  if (colour) qv_buffer__add_cstr(text, kAfterTime);
  qv_buffer__add_char(text, ' ');
  add_origin(text, m);
  qv_buffer__add_char(text, ' ');
  if (m->frames.data != nullptr && m->frames.cur != nullptr) add_function_name(text, m->program, m->frames.data->function);
  qv_buffer__add_cstr(text, "/result ");
  if (colour) qv_buffer__add_cstr(text, kReset);
  qv_buffer__add_str(text, payload, length);
  qv_buffer__add_char(text, '\n');
  {
    locked_output guard(m->out_lock);
    if (!qv_common__write_all(m->out_fd, text->data + start, text->size - start)) output_failed(m, "log error");
  }
  text->size = start;
}

void qv_log__server_line(uint32_t server_level, int fd, pthread_mutex_t *lock, qv_buffer_t *stream,
                         uint32_t level) {
  if (level > server_level || level == QV_LOG_NONE) return;
  qv_buffer__add_char(stream, '\n');
  const uint32_t message_length = stream->size;
  const bool colour = qv_global_log_tty != 0;
  qv_log__add_level(stream, level, colour);
  qv_log__add_timestamp(stream, qv_log__now_us());
  if (colour) qv_buffer__add_cstr(stream, kAfterTime);
  qv_buffer__add_char(stream, ' ');
  if (colour) qv_buffer__add_cstr(stream, kReset);
  locked_output guard(lock);
  if (!qv_common__write_all(fd, stream->data + message_length, stream->size - message_length)) perror("log error");
  if (!qv_common__write_all(fd, stream->data, message_length)) perror("log error");
  if (fd == STDOUT_FILENO) __atomic_store_n(&g_stdout_written, 1, __ATOMIC_RELAXED);
}

}  // extern "C"
