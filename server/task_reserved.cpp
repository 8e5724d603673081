// The task functions answered by the io thread itself: the running tasks,
// the information of one task, its cancellation and the history of
// finished tasks.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv/abi.h"
#include "qv/array.h"
#include "qv/codec.h"
#include "qv/log.h"
#include "qv/object.h"
#include "qv/render.h"
#include "qv/std_types.h"
#include "server/server.h"

namespace {

// Answers four built-in task calls directly from the pool's entries and the files that finished
// tasks leave. The entry point matches the called function against the ids resolved at pool
// creation and passes the request to one handler, which reads its integer arguments if it has any,
// checks permissions and sends a value or an HTTP error. Entries are walked under the pool's lock,
// because workers finish and free them under it. Callers without the wider permission reach only
// tasks of their own user.
enum { kRunning, kInfo, kCancel, kHistory };

uint64_t payload(const qv_object_t *o) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(o)); }

// The mask of a permission of the program by name; 0 when it has none.
uint64_t permission_mask(const qv_program_t *p, const char *name) {
  // An unknown name or a permission without a bit ends in 0, a mask that no token can match, so
  // the right is then held by nobody.
  const uint32_t symbol = qv_program__resolve_symbol(p, name, (uint32_t)strlen(name));
  uint32_t id = 0;
  uint64_t bit = 0;
  if (symbol == 0 || !qv_program__resolve_permission(p, symbol, &id) || !qv_program__permission_bit(id, &bit)) return 0;
  return bit;
}

bool may(const qv_request_t *r, const qv_program_t *p, const char *permission) {
  const uint64_t mask = permission_mask(p, permission);
  return mask != 0 && (r->token.flags & mask) != 0;
}

// A new Array that the answer owns; its elements are given to it.
void send_list(qv_request_t *r, qv_server_t *s, qv_object_t *list) {
  qv_server__send_value(r, s, payload(list), list != nullptr ? QV_OBJECT : QV_NULL);
  if (list != nullptr) qv_object__un_mark(list, s->machine);
}

void add_object(qv_object_t *list, qv_object_t *o, qv_machine_t *m) {
  // An object that could not be made is left out and the list goes on. Otherwise the reference
  // held here is let go only after the list has the object.
  if (o == nullptr) return;
  qv_core_array__add_slot(list, payload(o), QV_OBJECT, m);
  qv_object__un_mark(o, m);
}

bool blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The integer arguments of a call: a JSON array of `count` unsigned
// decimal numbers (blanks allowed around them), or in binary the ABI header
// and `count` int values.
bool read_ints(const qv_request_t *r, const qv_server_t *s, int64_t *out, uint32_t count) {
  const uint8_t *b = r->buffer.data + r->header_length;
  uint32_t n = (uint32_t)r->content_length;
  if ((r->flags & QV_REQ_BINARY_BODY) != 0) {
    qv_buffer_t view = {};
    // The view lies over the request body without copying it, and its cursor moves on with the
    // header and each value.
    view.data = const_cast<uint8_t *>(b);
    view.size = view.capacity = n;
    view.cursor = view.data;
    if (qv_abi__check_header(s->program->abi, &view) != QV_ABI_HEADER_OK) return false;
    for (uint32_t i = 0; i < count; i++) {
      qv_slot_t v;
      v.u = 0;
      const qv_type_t tag = qv_slot__load(&v, nullptr, &view, s->machine);
      if (tag != QV_INT) {
        // A value of another type (a String, an Array) was made for
        // nothing: it goes at once.
        if (tag == QV_OBJECT && v.u != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(v.u), s->machine);
        return false;
      }
      // A binary argument can be negative, while the text form has no sign; callers that need a
      // range test it themselves.
      out[i] = (int64_t)v.u;
    }
    return true;
  }
  while (n > 0 && blank(*b)) {
    b++;
    n--;
  }
  while (n > 0 && blank(b[n - 1])) n--;
  // After trimming, the shortest text that passes is "[]". From here n - 1 is the index of the
  // closing bracket, and the scans stop there, so reading b[at] stays inside the body.
  if (n < 2 || b[0] != '[' || b[n - 1] != ']') return false;
  uint32_t at = 1;
  for (uint32_t i = 0; i < count; i++) {
    while (at < n - 1 && blank(b[at])) at++;
    if (i > 0) {
      if (b[at] != ',') return false;
      at++;
      while (at < n - 1 && blank(b[at])) at++;
    }
    const uint32_t digits = at;
    int64_t v = 0;
    while (at < n - 1 && b[at] >= '0' && b[at] <= '9') {
      const int64_t digit = b[at++] - '0';
      // Tests before multiplying. With v at 922337203685477580 a digit 7 still fits and gives
      // INT64_MAX, while for 8 the limit drops to 922337203685477579 and the number is refused.
      if (v > (INT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
    }
    // No digit was read, as in "[]" or "[1,]" where a number is due.
    if (at == digits) return false;
    out[i] = v;
  }
  while (at < n - 1 && blank(b[at])) at++;
  // Only the closing bracket may be left: "[1,2,3]" read for two numbers stops at index 4 while
  // the bracket is at 6, so it is refused.
  return at == n - 1;
}

// Lists the top-level tasks that still hold an entry, sub-tasks left out. One time is taken for
// the whole list, so the durations in it compare with each other.
void running(qv_request_t *r, qv_server_t *s) {
  qv_task_pool_t *t = &s->tasks;
  qv_machine_t *m = s->machine;
  const bool all = may(r, s->program, "task.all.read");
  qv_object_t *list = qv_core_array__create_with_capacity(0);
  const int64_t now = qv_log__now_us();
  pthread_mutex_lock(&t->lock);
  for (int32_t i = 0; i < t->capacity && list != nullptr; i++) {
    qv_task_t *e = &t->entries[i];
    if (e->parent_entry >= 0 || __atomic_load_n(&e->status, __ATOMIC_SEQ_CST) == QV_TASK_EMPTY) continue;
    if (!all && e->user != r->token.user) continue;
    add_object(list, qv_server__task_to_object(s, e, now, m), m);
  }
  pthread_mutex_unlock(&t->lock);
  send_list(r, s, list);
}

// Looks for the task among the entries first and then in its information file. The worker writes
// that file before it frees the entry, under the same lock, so a finishing task is not missed
// between the two steps.
void info(qv_request_t *r, qv_server_t *s) {
  int64_t a[2];
  if (!read_ints(r, s, a, 2)) {
    qv_http__gen_error_bad_request(r);
    return;
  }
  const int64_t user = a[0], id = a[1];
  if (user != (int64_t)r->token.user && !may(r, s->program, "task.all.read")) {
    qv_http__gen_error_forbidden(r);
    return;
  }
  qv_task_pool_t *t = &s->tasks;
  qv_machine_t *m = s->machine;
  pthread_mutex_lock(&t->lock);
  for (int32_t i = 0; i < t->capacity; i++) {
    qv_task_t *e = &t->entries[i];
    // Sub-tasks are skipped because their task_id is a number within their parent and could equal
    // the id asked for. The user must match too, as the permission was checked for that user.
    if (e->parent_entry >= 0 || e->task_id != id || (int64_t)e->user != user ||
        __atomic_load_n(&e->status, __ATOMIC_SEQ_CST) == QV_TASK_EMPTY)
      continue;
    const int32_t subs = __atomic_load_n(&e->sub_counter, __ATOMIC_SEQ_CST);
    // The closed result file shows that the run itself is over. The counter includes that run, so
    // with 4 counted and 1 pending the progress is 1 - 1/4 = 0.75.
    if (e->result_fd < 0 && e->start != 0 && subs > 1) {
      // The task's own run has ended: its progress is that of its sub-tasks.
      const double progress = 1.0 - (double)__atomic_load_n(&e->pending, __ATOMIC_SEQ_CST) / (double)subs;
      __atomic_store(&e->progress, const_cast<double *>(&progress), __ATOMIC_SEQ_CST);
    }
    qv_object_t *o = qv_server__task_to_object(s, e, qv_log__now_us(), m);
    qv_server__send_value(r, s, payload(o), o != nullptr ? QV_OBJECT : QV_NULL);
    pthread_mutex_unlock(&t->lock);
    if (o != nullptr) qv_object__un_mark(o, m);
    return;
  }
  pthread_mutex_unlock(&t->lock);

  char path[96];
  // Both parts are printed from parsed integers. Even with two numbers of 20 characters the path
  // takes 69 characters and its ending zero, which fits in 96.
  snprintf(path, sizeof path, "qvdata/files/%ld/tasks/%ld/info.qvb", (long)user, (long)id);
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  // The worker creates this file when the run begins and fills it at the end, so an empty one has
  // no information yet; mmap would also refuse a length of 0.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    if (fd >= 0) close(fd);
    qv_http__gen_error_not_found(r);
    return;
  }
  void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) {
    qv_http__gen_error_not_found(r);
    return;
  }
  qv_buffer_t view = {};
  view.data = static_cast<uint8_t *>(map);
  view.size = view.capacity = (uint32_t)st.st_size;
  view.cursor = view.data;
  qv_slot_t v;
  v.u = 0;
  // Starts as a failure, so a header that does not match ends in not found like a value that
  // cannot be read.
  qv_type_t tag = QV_DECODE_FAILED;
  if (qv_abi__check_header(s->program->abi, &view) == QV_ABI_HEADER_OK) tag = qv_slot__load(&v, nullptr, &view, m);
  munmap(map, (size_t)st.st_size);
  // The worker writes null when the information could not be saved whole, and that too is answered
  // as not found.
  if (tag != QV_OBJECT || v.u == 0) {
    if (tag == QV_OBJECT && v.u != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(v.u), m);
    qv_http__gen_error_not_found(r);
    return;
  }
  qv_server__send_value(r, s, v.u, QV_OBJECT);
  qv_object__un_mark(reinterpret_cast<qv_object_t *>(v.u), m);
}

// Marks the task and its sub-tasks as cancelled and sets their stop words; it does not wait for
// them to end. The answer is false both for an unknown id and for a task the caller may not
// cancel.
void cancel(qv_request_t *r, qv_server_t *s) {
  int64_t id = 0;
  if (!read_ints(r, s, &id, 1)) {
    qv_http__gen_error_bad_request(r);
    return;
  }
  const bool all = may(r, s->program, "task.all.cancel");
  qv_task_pool_t *t = &s->tasks;
  bool matched = false;
  pthread_mutex_lock(&t->lock);
  for (int32_t i = 0; i < t->capacity; i++) {
    qv_task_t *e = &t->entries[i];
    if (__atomic_load_n(&e->status, __ATOMIC_SEQ_CST) == QV_TASK_EMPTY || e->final_mark != 0) continue;
    // A sub-task is matched by its parent's id, not its own number: cancelling 5 leaves sub-task 5
    // of task 9 alone.
    const bool mine = (e->parent_entry < 0 && e->task_id == id) || (e->parent_entry >= 0 && e->parent_task_id == id);
    if (!mine || (!all && e->user != r->token.user)) continue;
    matched = true;
    // Only a running or waiting entry changes status, so one that has ended or failed keeps its
    // outcome. The worker later turns cancelled into error.
    int32_t expected = QV_TASK_RUNNING;
    if (!__atomic_compare_exchange_n(&e->status, &expected, QV_TASK_CANCELLED, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
      expected = QV_TASK_WAITING;
      __atomic_compare_exchange_n(&e->status, &expected, QV_TASK_CANCELLED, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST);
    }
    // Set whatever the exchanges did: a task that began to run between them still finds the stop
    // word, which its execution is given to watch.
    __atomic_exchange_n(&e->stop, (uint32_t)QV_TASK_STOP_CANCEL, __ATOMIC_SEQ_CST);
  }
  pthread_mutex_unlock(&t->lock);
  qv_server__send_value(r, s, matched ? 1 : 0, QV_BOOL);
}

uint32_t read_u32(const uint8_t *at) {
  // The casts come before the shifts, since a byte would otherwise be widened to a signed int and
  // a high bit shifted by 24 would reach its sign.
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

// Goes from the newest record to the oldest, skipping a[0] of them and returning at most a[1].
// With five records, a skip of 1 and a limit of 2 give records 3 and 2, counted from 0.
void history(qv_request_t *r, qv_server_t *s) {
  int64_t a[2];
  if (!read_ints(r, s, a, 2) || a[0] < 0 || a[1] < 0) {
    qv_http__gen_error_bad_request(r);
    return;
  }
  int64_t skip = a[0], left = a[1];
  qv_task_pool_t *t = &s->tasks;
  qv_machine_t *m = s->machine;
  const qv_program_t *p = s->program;
  const bool all = may(r, p, "task.all.read");
  pthread_mutex_lock(&t->lock);
  // Appending leaves the position at the end of the file, so it serves as the length. Records are
  // written under this lock, so none is half written when it is read.
  const off_t length = t->history_fd >= 0 ? lseek(t->history_fd, 0, SEEK_CUR) : 0;
  pthread_mutex_unlock(&t->lock);
  const int64_t records = length > 0 ? length / QV_TASK_HISTORY_RECORD : 0;
  qv_object_t *list = qv_core_array__create_with_capacity(0);
  const int fd = records > 0 ? open("qvdata/store/history", O_RDONLY | O_CLOEXEC) : -1;
  // Maps only the records counted above; those appended meanwhile are left for a later call.
  void *map = fd >= 0 ? mmap(nullptr, (size_t)(records * QV_TASK_HISTORY_RECORD), PROT_READ, MAP_PRIVATE, fd, 0)
                      : MAP_FAILED;
  if (fd >= 0) close(fd);
  if (map != MAP_FAILED) {
    const uint8_t *base = static_cast<const uint8_t *>(map);
    for (int64_t i = records - 1; i >= 0 && left > 0 && list != nullptr; i--) {
      const uint8_t *rec = base + i * QV_TASK_HISTORY_RECORD;
      const uint32_t user = read_u32(rec);
      // Records of other users are dropped before the skip is counted, so pages are made of what
      // the caller may see.
      if (!all && user != r->token.user) continue;
      if (skip > 0) {
        skip--;
        continue;
      }
      left--;
      qv_object_t *o = qv_object__create_by_type_id(p, qv_runtime_Task);
      if (o == nullptr) break;
      const uint32_t *n = t->names;
      qv_object__set(o, n[0], user, QV_INT, m);
      qv_object__set(o, n[1], read_u32(rec + 4), QV_INT, m);
      for (int k = 0; k < 3; k++) {
        const uint32_t symbol = read_u32(rec + 8 + 4 * k);
        // The symbol comes from a file, so it is checked against the table before use;
        // offsets.size is in bytes, hence the division. A 0 means the record has no such name.
        if (symbol != 0 && symbol < p->symbols.offsets.size / sizeof(uint32_t))
          qv_object__set(o, n[2 + k], payload(reinterpret_cast<const qv_object_t *>(qv_program__get_symbol(p, symbol))),
                         QV_OBJECT, m);
      }
      const uint64_t creation = (uint64_t)read_u32(rec + 20) | (uint64_t)read_u32(rec + 24) << 32;
      qv_object__set(o, n[5], creation, QV_TIME, m);
      qv_object__set(o, n[6], (uint64_t)read_u32(rec + 28) << 32 | qv_runtime_TaskStatus, QV_ENUM, m);
      add_object(list, o, m);
    }
    // The list needs nothing from the mapping any more: its numbers were copied and its names are
    // the program's own symbols.
    munmap(map, (size_t)(records * QV_TASK_HISTORY_RECORD));
  }
  send_list(r, s, list);
}

}  // namespace

extern "C" {

// False means that f is none of the four and no answer was made, although io_state has been set by
// then. f must point into the program's function table, since its index is found by pointer
// subtraction.
bool qv_worker_io__handle_task(qv_request_t *r, qv_server_t *s, const qv_program_function_t *f, qv_buffer_t *) {
  const uint32_t index = (uint32_t)(f - s->program->functions.data);
  int which = -1;
  for (int k = 0; k < 4; k++)
    if (s->tasks.reserved[k] != 0 && s->tasks.reserved[k] == index) which = k;
  r->io_state = QV_IO_WRITE_BUFFER;
  switch (which) {
    case kRunning:
      running(r, s);
      return true;
    case kInfo:
      info(r, s);
      return true;
    case kCancel:
      cancel(r, s);
      return true;
    case kHistory:
      history(r, s);
      return true;
    default:
      return false;
  }
}

}  // extern "C"
