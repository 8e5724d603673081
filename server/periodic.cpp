// The periodic-task kernel: the installed list and its entries, the
// configuration file, the one-second check that queues the runs that are
// due, and the thread that runs the check.
#include "server/periodic.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "foundation/file_write.h"
#include "foundation/os.h"
#include "lib/core/native.h"
#include "lib/runtime/security_objects.h"
#include "qv/json.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/std_types.h"
#include "server/server.h"

using namespace policy_objects;

namespace {

const int64_t kSecond = 1000000;

struct periodic_names {
  uint32_t name, user_id, args, start, every;
  explicit periodic_names(const qv_program_t *p)
      : name(symbol(p, "name")), user_id(symbol(p, "user_id")), args(symbol(p, "args")), start(symbol(p, "start")),
        every(symbol(p, "every")) {}
};

qv_periodic_kernel_t *kernel_of(qv_server_t *s) { return s->tasks.periodic; }

void free_buffer(qv_buffer_t *b) {
  if (b->data != nullptr) qv_free_tls(b->data, b->capacity);
  *b = qv_buffer_t{};
}

void free_entries(qv_periodic_entry_t *entries, uint32_t count) {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < count; i++)
    if (entries[i].args != nullptr) qv_free_tls(entries[i].args, entries[i].args_length + 1);
  qv_free_tls(entries, sizeof(qv_periodic_entry_t) * count);
}

// The PeriodicTask object of an Array cell, else null.
qv_object_t *element(const qv_core_array_t *a, uint32_t i) {
  const qv_core_array_cell_t *c = &a->cells[i];
  return qv_runtime_PeriodicTask != 0 && c->tag == QV_OBJECT && c->payload != 0 &&
                 as_object(c->payload)->type == qv_runtime_PeriodicTask
             ? as_object(c->payload)
             : nullptr;
}

uint32_t function_of(const qv_program_t *p, const periodic_names &n, const qv_object_t *o, const qv_machine_t *m) {
  const qv_core_string_t *name = string_field(o, n.name, m);
  return name != nullptr && name->length > 0 ? qv_program__resolve_uri(p, name->bytes, name->length) : 0;
}

void add_function_name(qv_buffer_t *b, const qv_program_t *p, const qv_program_function_t *f) {
  if (f->module != 0 && f->module < p->modules.table.size) qv_buffer__add_symbol(b, p->modules.table.data[f->module].name, p);
  qv_buffer__add_cstr(b, "::");
  qv_buffer__add_symbol(b, f->name, p);
}

// The entry of one element of the installed Array (null for an element
// that cannot run). False when memory ran out.
bool make_entry(qv_periodic_entry_t *e, const qv_program_t *p, const periodic_names &n, const qv_object_t *o,
                const qv_machine_t *m, int64_t now_us) {
  *e = qv_periodic_entry_t{};
  e->next = QV_PERIODIC_NEVER;
  e->period = 1;
  int64_t user = 0;
  const uint32_t function = o != nullptr ? function_of(p, n, o, m) : 0;
  if (function == 0 || !int_field(o, n.user_id, m, &user) || user < 0 || user > UINT32_MAX) return true;
  qv_type_t tag = QV_NULL;
  const int64_t start = (int64_t)qv_object__get(o, n.start, &tag, m);
  const int64_t start_us = tag == QV_TIME ? start : now_us;
  const int64_t every = (int64_t)qv_object__get(o, n.every, &tag, m);
  const int64_t every_us = tag == QV_DURATION ? every : kSecond;
  const qv_core_string_t *args = string_field(o, n.args, m);
  if (args != nullptr && args->length > 0) {
    e->args = static_cast<char *>(qv_malloc_tls(args->length + 1));
    if (e->args == nullptr) return false;
    memcpy(e->args, args->bytes, args->length);
    e->args[args->length] = '\0';
    e->args_length = args->length;
  }
  e->function = function;
  e->user = (uint32_t)user;
  e->next = qv_periodic__first_run(start_us, every_us, now_us);
  e->period = qv_periodic__period(every_us);
  return true;
}

// Refuses a list that is not made of PeriodicTasks, or whose element has a
// period of zero or less: nothing would ever run as asked. False with the
// machine's error set.
bool check_list(const qv_program_t *p, const periodic_names &n, const qv_core_array_t *given, qv_machine_t *m) {
  for (uint32_t i = 0; given != nullptr && i < given->size; i++) {
    const qv_object_t *o = element(given, i);
    if (o == nullptr) {
      qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "PeriodicTask.set: element ");
      qv_native__msg_int(m, i);
      qv_native__msg(m, " is not a PeriodicTask: ");
      qv_buffer__add_type_name(&m->error_msg, given->cells[i].payload, given->cells[i].tag, p);
      qv_native__msg(m, " found");
      return false;
    }
    qv_type_t tag = QV_NULL;
    const int64_t every = (int64_t)qv_object__get(o, n.every, &tag, m);
    if (tag == QV_DURATION && every <= 0) {
      qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "PeriodicTask.set: element ");
      qv_native__msg_int(m, i);
      qv_native__msg(m, " has a period (every) of ");
      qv_native__msg_int(m, every);
      qv_native__msg(m, " us: it must be positive");
      return false;
    }
  }
  return true;
}

// The current permission flags of a user in the live policy: an activated
// User with integer flags. False for anybody else.
bool user_flags(qv_server_t *s, uint32_t user, uint64_t *flags) {
  qv_security_t *sec = &s->security;
  if (sec->policy == nullptr) return false;
  const policy_names n(s->program);
  bool ok = false;
  pthread_mutex_lock(&sec->lock);
  const qv_core_array_t *entities = as_array(object_field(sec->policy, n.entities, sec->ctx));
  if (entities != nullptr && user < entities->size) {
    const qv_core_array_cell_t *c = &entities->cells[user];
    const qv_object_t *u = c->tag == QV_OBJECT && c->payload != 0 ? as_object(c->payload) : nullptr;
    int64_t value = 0;
    if (u != nullptr && u->type == n.t_user && bool_field(u, n.activated, sec->ctx) &&
        int_field(u, n.permissions_flags, sec->ctx, &value)) {
      *flags = (uint64_t)value;
      ok = true;
    }
  }
  pthread_mutex_unlock(&sec->lock);
  return ok;
}

void warn(qv_server_t *s, qv_buffer_t *b, const char *text, const qv_periodic_entry_t *e) {
  b->size = 0;
  qv_buffer__add_cstr(b, "periodic task ");
  add_function_name(b, s->program, &s->program->functions.data[e->function]);
  qv_buffer__add_cstr(b, " of user ");
  qv_buffer__add_int(b, e->user, 0);
  qv_buffer__add_cstr(b, text);
  qv_log__server_log(s, b, QV_LOG_WARN);
  b->size = 0;
}

// Starts one run of an entry as a queued task.
void run(qv_server_t *s, const qv_periodic_entry_t *e, qv_buffer_t *scratch) {
  const qv_program_function_t *f = &s->program->functions.data[e->function];
  uint64_t flags = 0;
  if (!user_flags(s, e->user, &flags)) {
    warn(s, scratch, " not started: the user is not an active user", e);
    return;
  }
  if (f->permissions != 0 && (f->permissions & flags) == 0) {
    warn(s, scratch, " not started: the user does not have the permission to execute the function", e);
    return;
  }
  qv_task_pool_t *t = &s->tasks;
  pthread_mutex_lock(&t->lock);
  const int64_t id = qv_server__new_task_id(s);
  pthread_mutex_unlock(&t->lock);

  // A run whose arguments cannot be kept (a full disk, for one) would run
  // without them: it is not started.
  errno = 0;
  const int32_t fd = qv_server__new_task_params_fd(s, e->user, id, -1, false, scratch);
  int cause = fd < 0 ? (errno != 0 ? errno : EIO) : 0;
  if (fd >= 0 && e->args_length > 0 && !qv_common__write_all(fd, e->args, e->args_length)) cause = errno;
  int64_t creation = 0;
  if (cause == 0 && qv_task__create_durable(s, fd, false, e->function, id, e->user, flags, e->args, e->args_length,
                                            &creation, scratch))
    return;
  // The run is lost; its files go with it.
  if (fd >= 0) close(fd);
  scratch->size = 0;
  qv_task__directory(scratch, e->user, id, -1);
  qv_hal_dir__delete(&t->files, reinterpret_cast<const char *>(scratch->data), scratch->size, scratch);
  if (cause == 0) return warn(s, scratch, " not started: the task pool is full", e);
  qv_buffer_t why = {};
  qv_buffer__add_cstr(&why, " not started: its arguments could not be written (");
  errno = cause;
  qv_buffer__add_syserr(&why);
  qv_buffer__add_char(&why, ')');
  qv_buffer__add_char(&why, 0);
  if (why.data != nullptr) warn(s, scratch, reinterpret_cast<const char *>(why.data), e);
  qv_free_tls(why.data, why.capacity);
}

void *check_thread(void *arg) {
  qv_server_t *s = static_cast<qv_server_t *>(arg);
  qv_periodic_kernel_t *k = kernel_of(s);
  qv_server__thread_signals();
  qv_buffer_t scratch = {};
  qv_buffer__prepare(&scratch, 4096);
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  pthread_mutex_lock(&k->wake_lock);
  while (!k->stopping) {
    at.tv_sec += 1;
    while (!k->stopping && pthread_cond_timedwait(&k->wake, &k->wake_lock, &at) != ETIMEDOUT) {
    }
    if (k->stopping) break;
    pthread_mutex_unlock(&k->wake_lock);
    qv_periodic__check(s, (int64_t)time(nullptr), &scratch);
    pthread_mutex_lock(&k->wake_lock);
    // After a long check the next one comes a second later, not at once.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > at.tv_sec) at = now;
  }
  pthread_mutex_unlock(&k->wake_lock);
  free_buffer(&scratch);
  return nullptr;
}

// Whether an element of a list is a PeriodicTask of `user`.
bool owned_by(const periodic_names &n, const qv_object_t *o, uint64_t user, const qv_machine_t *m) {
  int64_t u = 0;
  return o != nullptr && int_field(o, n.user_id, m, &u) && u >= 0 && (uint64_t)u == user;
}

// Appends a deep clone of a cell's value (the value itself when it is not
// an object). False when memory ran out.
bool append_clone(qv_object_t *list, const qv_core_array_cell_t *c, qv_machine_t *m) {
  if (c->tag != QV_OBJECT || c->payload == 0) return qv_core_array__add_slot(list, c->payload, c->tag, m);
  qv_object_t *clone = qv_object__deep_clone_object(as_object(c->payload), m);
  if (clone == nullptr) return false;
  const bool added = qv_core_array__add_slot(list, payload(clone), QV_OBJECT, m);
  qv_object__un_mark(clone, m);
  return added;
}

// A copy of an entry with its own copy of the arguments.
bool copy_entry(qv_periodic_entry_t *to, const qv_periodic_entry_t *from) {
  *to = *from;
  to->args = nullptr;
  if (from->args == nullptr) return true;
  to->args = static_cast<char *>(qv_malloc_tls(from->args_length + 1));
  if (to->args == nullptr) return false;
  memcpy(to->args, from->args, from->args_length + 1);
  return true;
}

// A list with its entries and its file text.
struct list_t {
  qv_object_t *list = nullptr;
  qv_periodic_entry_t *entries = nullptr;
  uint32_t count = 0;
  qv_buffer_t json = {};
};

void drop(list_t *l, qv_machine_t *m) {
  free_buffer(&l->json);
  free_entries(l->entries, l->count);
  if (l->list != nullptr) qv_object__un_mark(l->list, m);
  *l = list_t{};
}

// The list to install (kernel lock held): with `own_only`, the installed
// elements that are not the caller's (other users' schedules, and elements
// that name no user), kept as they are with their next runs, then the
// given ones; else the given ones alone. With `record`, every given
// element gets the caller's id as its user_id. Null, or the error.
const char *build(const qv_periodic_kernel_t *k, const qv_program_t *p, const periodic_names &n,
                  const qv_core_array_t *given, qv_machine_t *m, bool record, bool own_only, list_t *out) {
  const qv_core_array_t *installed = own_only ? as_array(k->tasks) : nullptr;
  uint32_t kept = 0;
  for (uint32_t i = 0; installed != nullptr && i < installed->size; i++)
    if (!owned_by(n, element(installed, i), m->user_id, m)) kept++;
  const uint64_t total = (uint64_t)kept + (given != nullptr ? given->size : 0);
  if (total > QV_ARRAY_MAX_SIZE) return qv_core_array__too_large;
  out->list = qv_core_array__create_with_capacity((uint32_t)total);
  if (out->list == nullptr) return "out of memory";
  if (total > 0) {
    out->entries = static_cast<qv_periodic_entry_t *>(qv_calloc_tls(sizeof(qv_periodic_entry_t) * total));
    if (out->entries == nullptr) return "out of memory";
    out->count = (uint32_t)total;
  }
  uint32_t at = 0;
  for (uint32_t i = 0; installed != nullptr && i < installed->size; i++) {
    if (owned_by(n, element(installed, i), m->user_id, m)) continue;
    if (!append_clone(out->list, &installed->cells[i], m) || !copy_entry(&out->entries[at], &k->entries[i]))
      return "out of memory";
    at++;
  }
  const int64_t now_us = qv_log__now_us();
  const qv_core_array_t *list = as_array(out->list);
  for (uint32_t i = 0; given != nullptr && i < given->size; i++, at++) {
    if (!append_clone(out->list, &given->cells[i], m)) return "the periodic tasks could not be copied";
    qv_object_t *o = element(list, at);
    if (record && o != nullptr) qv_object__set(o, n.user_id, m->user_id, QV_INT, m);
    if (!make_entry(&out->entries[at], p, n, o, m, now_us)) return "out of memory";
  }
  (void)qv_render__take_error();
  qv_buffer__add_as_json(&out->json, payload(out->list), QV_OBJECT, p);
  // Nothing changes when the tasks' file text cannot be had whole.
  if (qv_render__take_error() != nullptr) return "out of memory";
  return nullptr;
}

// Writes the JSON of the installed list (kernel lock held).
void save(const char *json, uint32_t length) {
  if (qv_common__mkpath(QV_PERIODIC_DIR) != 0 && errno != EEXIST) {
    perror(QV_PERIODIC_DIR);
    return;
  }
  qv_common_replacement_t r;
  if (qv_common__replace_begin(&r, QV_PERIODIC_CONFIG, "qv_periodic__update")) qv_common__replace_commit(&r, json, length);
}

}  // namespace

extern "C" {

int64_t qv_periodic__first_run(int64_t start_us, int64_t every_us, int64_t now_us) {
  if (every_us <= 0) every_us = kSecond;
  if (start_us >= now_us) return start_us / kSecond;
  // Whole periods from start up to now, rounded up; exact in 128 bits,
  // whatever the distance between the two times.
  const __int128 distance = (__int128)now_us - start_us;
  const __int128 periods = (distance + every_us - 1) / every_us;
  return (int64_t)(((__int128)start_us + periods * every_us) / kSecond);
}

int64_t qv_periodic__period(int64_t every_us) {
  const int64_t p = every_us / kSecond;
  return p > 0 ? p : 1;
}

bool qv_periodic__init(qv_server_t *s, qv_buffer_t *buffer) {
  qv_periodic_kernel_t *k = static_cast<qv_periodic_kernel_t *>(qv_calloc_tls(sizeof(qv_periodic_kernel_t)));
  if (k == nullptr) return false;
  k->ctx = static_cast<qv_machine_t *>(qv_calloc_tls(sizeof(qv_machine_t)));
  if (k->ctx == nullptr) {
    qv_free_tls(k, sizeof(qv_periodic_kernel_t));
    return false;
  }
  k->ctx->program = s->program;
  k->ctx->task_index = -1;
  pthread_mutex_init(&k->lock, nullptr);
  pthread_mutex_init(&k->wake_lock, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&k->wake, &attr);
  pthread_condattr_destroy(&attr);
  s->tasks.periodic = k;

  // Replacements of the file cut short by a kill leave their temporary files.
  qv_common__replace_clean(QV_PERIODIC_CONFIG);
  const int fd = open(QV_PERIODIC_CONFIG, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  uint64_t v = 0;
  uint32_t tag = 0;
  const bool parsed = qv_io_json__parse_file(fd, k->ctx, &v, &tag, buffer);
  close(fd);
  buffer->size = 0;
  if (!parsed || tag != QV_OBJECT || v == 0 || as_object(v)->type != qv_core_Array) {
    fprintf(stderr, "%s: not an Array of runtime.PeriodicTask, no periodic task is installed\n", QV_PERIODIC_CONFIG);
  } else {
    // The users were recorded when the list was set.
    qv_periodic__update(s, k->ctx, as_object(v), false);
  }
  if (tag == QV_OBJECT && v != 0) qv_object__un_mark(as_object(v), k->ctx);
  qv_buffer__clear(&k->ctx->error_msg);
  k->ctx->error_code = QV_ERROR_NONE;
  return true;
}

bool qv_periodic__start(qv_server_t *s) {
  qv_periodic_kernel_t *k = kernel_of(s);
  if (k == nullptr || k->started) return true;
  k->stopping = 0;
  if (pthread_create(&k->thread, nullptr, check_thread, s) != 0) return false;
  pthread_setname_np(k->thread, "qv_periodic");
  k->started = 1;
  return true;
}

void qv_periodic__stop(qv_server_t *s) {
  qv_periodic_kernel_t *k = kernel_of(s);
  if (k == nullptr || !k->started) return;
  pthread_mutex_lock(&k->wake_lock);
  k->stopping = 1;
  pthread_cond_signal(&k->wake);
  pthread_mutex_unlock(&k->wake_lock);
  pthread_join(k->thread, nullptr);
  k->started = 0;
}

void qv_periodic__destroy(qv_server_t *s) {
  qv_periodic_kernel_t *k = kernel_of(s);
  if (k == nullptr) return;
  qv_periodic__stop(s);
  free_entries(k->entries, k->count);
  if (k->tasks != nullptr) qv_object__un_mark(k->tasks, k->ctx);
  qv_buffer__clear(&k->ctx->error_msg);
  if (k->ctx->error_msg.data != nullptr) qv_free_tls(k->ctx->error_msg.data, k->ctx->error_msg.capacity);
  qv_free_tls(k->ctx, sizeof(qv_machine_t));
  pthread_mutex_destroy(&k->lock);
  pthread_mutex_destroy(&k->wake_lock);
  pthread_cond_destroy(&k->wake);
  qv_free_tls(k, sizeof(qv_periodic_kernel_t));
  s->tasks.periodic = nullptr;
}

bool qv_periodic__update(qv_server_t *s, qv_machine_t *m, qv_object_t *tasks, bool record_user) {
  qv_periodic_kernel_t *k = kernel_of(s);
  const qv_program_t *p = s->program;
  const periodic_names n(p);
  const qv_core_array_t *given = as_array(tasks);
  const uint32_t count = given != nullptr ? given->size : 0;
  if (record_user && !check_list(p, n, given, m)) return false;
  // The user must be allowed to call every function it schedules.
  for (uint32_t i = 0; record_user && i < count; i++) {
    const qv_object_t *o = element(given, i);
    const uint32_t function = o != nullptr ? function_of(p, n, o, m) : 0;
    if (function == 0) continue;
    const qv_program_function_t *f = &p->functions.data[function];
    if (f->permissions != 0 && (f->permissions & m->permissions) == 0) {
      qv_native__fail(m, QV_ERROR_FORBIDDEN, "current user does not have the permission to execute the function ");
      add_function_name(&m->error_msg, p, f);
      return false;
    }
  }
  const bool own_only = record_user && (m->permissions & QV_PERM_POLICY_ALL_WRITE) == 0;

  // Built under the lock: the other users' schedules that a caller keeps
  // are those installed at the moment it replaces its own.
  pthread_mutex_lock(&k->lock);
  list_t made;
  const char *failure = build(k, p, n, given, m, record_user, own_only, &made);
  if (failure != nullptr) {
    pthread_mutex_unlock(&k->lock);
    drop(&made, m);
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, failure);
    return false;
  }
  list_t old;
  old.list = k->tasks;
  old.entries = k->entries;
  old.count = k->count;
  k->entries = made.entries;
  k->count = made.count;
  k->tasks = made.list;
  if (record_user) save(reinterpret_cast<const char *>(made.json.data), made.json.size);
  pthread_mutex_unlock(&k->lock);

  free_buffer(&made.json);
  drop(&old, m);
  return true;
}

qv_object_t *qv_periodic__list(qv_server_t *s, qv_machine_t *m) {
  qv_periodic_kernel_t *k = kernel_of(s);
  const periodic_names n(s->program);
  const bool everyone = (m->permissions & (QV_PERM_POLICY_ALL_WRITE | QV_PERM_TASK_ALL_READ)) != 0;
  pthread_mutex_lock(&k->lock);
  const qv_core_array_t *installed = as_array(k->tasks);
  qv_object_t *copy = nullptr;
  if (everyone && k->tasks != nullptr) {
    copy = qv_object__deep_clone_object(k->tasks, m);
  } else {
    copy = qv_core_array__create_with_capacity(0);
    for (uint32_t i = 0; copy != nullptr && installed != nullptr && i < installed->size; i++) {
      if (!owned_by(n, element(installed, i), m->user_id, m)) continue;
      if (!append_clone(copy, &installed->cells[i], m)) {
        qv_object__un_mark(copy, m);
        copy = nullptr;
      }
    }
  }
  pthread_mutex_unlock(&k->lock);
  if (copy == nullptr && everyone) copy = qv_core_array__create_with_capacity(0);
  return copy;
}

void qv_periodic__check(qv_server_t *s, int64_t now, qv_buffer_t *scratch) {
  qv_periodic_kernel_t *k = kernel_of(s);
  if (k == nullptr) return;
  pthread_mutex_lock(&k->lock);
  for (uint32_t i = 0; i < k->count; i++) {
    qv_periodic_entry_t *e = &k->entries[i];
    if (e->function == 0 || e->next > now) continue;
    run(s, e, scratch);
    e->next += e->period;
  }
  pthread_mutex_unlock(&k->lock);
}

}  // extern "C"
