// The task pool of the server: its entries, free list and background queue,
// the task-id generator file, the history file, the Task and TaskInfo
// objects made of an entry.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "cli/globals.h"
#include "foundation/file_write.h"
#include "foundation/os.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/std_types.h"
#include "server/periodic.h"
#include "server/server.h"

namespace {

// Hands out the slots in which background tasks live and keeps the task files on disk. Slots form
// a free list and a queue, both chained through each entry's next field, so an entry can be in
// only one of them at a time. A new task takes the free head, is filled in, and either joins the
// queue at once or is queued later by the worker code; freeing it puts it back at the head.
// Creation comes first, then start, stop and destroy in that order. The list and queue links are
// plain fields guarded by the pool's lock, while counters and status words are atomic.
const char kGenerator[] = "qvdata/store/generator";
const char kHistory[] = "qvdata/store/history";

// Field names in declaration order of TaskInfo (Task has the first seven).
const char *const kFieldNames[13] = {"user_id", "task_id",  "mod",       "type",     "fun",
                                     "creation", "status",  "start",     "progress", "remaining",
                                     "duration", "sub_waiting", "sub_tasks_all"};

// The least significant byte goes first, so 0x01020304 is stored as 04 03 02 01. The history
// reader puts the bytes back together in the same order.
void put_u32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; i++) at[i] = (uint8_t)(v >> (8 * i));
}
void put_u64(uint8_t *at, uint64_t v) {
  for (int i = 0; i < 8; i++) at[i] = (uint8_t)(v >> (8 * i));
}

uint64_t symbol_string(const qv_program_t *p, uint32_t id) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(qv_program__get_symbol(p, id)));
}

// A name of 0 is skipped, so a field whose name did not resolve is left unset.
void set(qv_object_t *o, uint32_t name, uint64_t v, qv_type_t tag, qv_machine_t *m) {
  if (name != 0) qv_object__set(o, name, v, tag, m);
}

// The seven fields that Task and TaskInfo share.
void fill_common(qv_server_t *s, qv_object_t *o, uint32_t user, int64_t task_id, uint32_t function, int64_t creation,
                 int32_t status, qv_machine_t *m) {
  const qv_program_t *p = s->program;
  const uint32_t *n = s->tasks.names;
  set(o, n[0], user, QV_INT, m);
  set(o, n[1], (uint64_t)task_id, QV_INT, m);
  // Function 0 or an id past the table leaves mod, type and fun unset, and the module and owner
  // ids are tested the same way before they index their tables.
  if (function != 0 && function < p->functions.size) {
    const qv_program_function_t *f = &p->functions.data[function];
    if (f->module != 0 && f->module < p->modules.table.size)
      set(o, n[2], symbol_string(p, p->modules.table.data[f->module].name), QV_OBJECT, m);
    if (f->owner != 0 && f->owner < p->types.size) set(o, n[3], symbol_string(p, p->types.data[f->owner].name), QV_OBJECT, m);
    set(o, n[4], symbol_string(p, f->name), QV_OBJECT, m);
  }
  set(o, n[5], (uint64_t)creation, QV_TIME, m);
  set(o, n[6], (uint64_t)(uint32_t)status << 32 | qv_runtime_TaskStatus, QV_ENUM, m);
}

}  // namespace

extern "C" {

// Builds the pool before any thread runs. It returns false when memory or the files directory
// cannot be had; a generator or history file that does not open is only reported, and its
// descriptor stays -1, which later users test for.
bool qv_task_pool__create(qv_server_t *s, int32_t capacity, int32_t workers) {
  qv_task_pool_t *t = &s->tasks;
  // Descriptor 0 is a valid one, so -1 has to mark a file that is not open; destroy closes
  // whatever is 0 or more.
  t->history_fd = t->generator_fd = t->accepted_fd = -1;
  qv_hal_dir__init(&t->files);
  pthread_mutex_init(&t->lock, nullptr);
  pthread_cond_init(&t->cond, nullptr);
  pthread_mutex_init(&t->accepted_lock, nullptr);
  pthread_cond_init(&t->accepted_synced_cond, nullptr);
  // Stop and destroy return at once while this is 0, so it is set only after the locks they use
  // exist.
  t->ready = 1;
  t->capacity = capacity > 0 ? capacity : 1;
  t->entries = static_cast<qv_task_t *>(qv_calloc_tls(sizeof(qv_task_t) * (size_t)t->capacity));
  t->worker_count = workers > 0 ? workers : 0;
  // The extra element keeps the size above zero with no workers. Destroy must free with the same
  // count plus one.
  t->workers = static_cast<qv_worker_t *>(qv_calloc_tls(sizeof(qv_worker_t) * (size_t)(t->worker_count + 1)));
  if (t->entries == nullptr || t->workers == nullptr) return false;
  for (int32_t i = 0; i < t->capacity; i++) {
    qv_task_t *e = &t->entries[i];
    // Chains the entries into the free list: a capacity of 3 gives 0, 1, 2 and then -1 as its end.
    e->next = i + 1 < t->capacity ? i + 1 : -1;
    e->status = QV_TASK_EMPTY;
    e->result_fd = e->log_fd = e->info_fd = e->params_fd = -1;
    // Entry 0 is a real index, so -1 stands for no final task.
    e->final_task = -1;
    pthread_mutex_init(&e->log_lock, nullptr);
  }
  t->free_head = 0;
  t->queue_head = t->queue_tail = -1;
  for (int32_t i = 0; i < t->worker_count; i++) {
    // A worker thread receives only its machine as argument and finds the program and the server
    // through it, so both are set before the threads start.
    t->workers[i].machine.program = s->program;
    t->workers[i].machine.server = s;
  }
  for (int k = 0; k < 13; k++)
    t->names[k] = qv_program__resolve_symbol(s->program, kFieldNames[k], (uint32_t)strlen(kFieldNames[k]));
  // The order must match the enum in server/task_reserved.cpp, which uses the position in this
  // array to choose the handler.
  static const char *const kReserved[4] = {"runtime::Task::running", "runtime::Task::info", "runtime::Task::cancel",
                                           "runtime::Task::history"};
  for (int k = 0; k < 4; k++)
    t->reserved[k] = qv_program__resolve_uri(s->program, kReserved[k], (uint32_t)strlen(kReserved[k]));

  if (qv_hal_dir__open(&t->files, "qvdata/files") < 0) {
    perror("can't open upload storage");
    return false;
  }
  t->generator_fd = open(kGenerator, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (t->generator_fd >= 0) {
    char text[32];
    const ssize_t n = pread(t->generator_fd, text, sizeof text - 1, 0);
    int64_t v = 0;
    // Reads the leading digits only: "41\n" gives 41, so the next id is 42. An empty file gives 0
    // and the first id is 1.
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) v = v * 10 + (text[i] - '0');
    t->id_counter = v;
  } else {
    perror(kGenerator);
  }
  t->history_fd = open(kHistory, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (t->history_fd < 0) {
    perror(kHistory);
  } else {
    // A record cut short by a crash would shift every later one.
    const off_t end = lseek(t->history_fd, 0, SEEK_END);
    if (end > 0 && end % QV_TASK_HISTORY_RECORD != 0 && ftruncate(t->history_fd, end - end % QV_TASK_HISTORY_RECORD) != 0)
      perror(kHistory);
    // The history call takes the descriptor's position as the length of the file, so it must stand
    // at the end even before the first record is appended; ftruncate does not move it.
    lseek(t->history_fd, 0, SEEK_END);
  }
  qv_task_pool__scan(s);
  return true;
}

// Starts the workers and then the periodic check. At the first thread that cannot be created it
// returns false; the ones already running carry the started mark, by which stop knows whom to
// join.
bool qv_task_pool__start(qv_server_t *s) {
  qv_server__wake_handler();
  qv_task_pool_t *t = &s->tasks;
  char name[32];
  for (int32_t i = 0; i < t->worker_count; i++) {
    qv_worker_t *w = &t->workers[i];
    if (pthread_create(&w->thread, nullptr, qv_worker_qv__task_handle, &w->machine) != 0) return false;
    w->started = 1;
    // Linux allows 15 characters in a thread name, so the six of the prefix leave nine for the
    // number.
    snprintf(name, sizeof name, "qv_bg_%d", i);
    pthread_setname_np(w->thread, name);
  }
  return qv_periodic__start(s);
}

// Ends the periodic check, tells running tasks to stop, and joins the workers. The worker loop
// ends only when global_force_stop is set, so the joins rely on that flag being set by then.
void qv_task_pool__stop(qv_server_t *s) {
  qv_task_pool_t *t = &s->tasks;
  if (!t->ready) return;
  // Nothing is queued by the periodic check from here on.
  qv_periodic__stop(s);
  // With the lock held, a worker is either already waiting and gets the broadcast, or has yet to
  // test its condition and sees the new state.
  pthread_mutex_lock(&t->lock);
  for (int32_t i = 0; i < t->capacity && t->entries != nullptr; i++)
    __atomic_store_n(&t->entries[i].stop, (uint32_t)QV_STOP_SERVER, __ATOMIC_SEQ_CST);
  pthread_cond_broadcast(&t->cond);
  pthread_mutex_unlock(&t->lock);
  for (int32_t i = 0; i < t->worker_count && t->workers != nullptr; i++) {
    if (!t->workers[i].started) continue;
    pthread_kill(t->workers[i].thread, SIGUSR1);
    pthread_join(t->workers[i].thread, nullptr);
    t->workers[i].started = 0;
  }
}

// Must follow stop, since the workers use the entries and the locks released here. Clearing ready
// at the end makes a second call return at once.
void qv_task_pool__destroy(qv_server_t *s) {
  qv_task_pool_t *t = &s->tasks;
  if (!t->ready) return;
  qv_periodic__destroy(s);
  if (t->entries != nullptr) {
    for (int32_t i = 0; i < t->capacity; i++) {
      qv_task_t *e = &t->entries[i];
      for (int32_t *fd : {&e->result_fd, &e->info_fd, &e->params_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
      }
      // A sub-task's log descriptor is a copy of its parent's, so only the top entry closes it;
      // otherwise the same number would be closed twice.
      if (e->parent_entry < 0 && e->status != QV_TASK_EMPTY && e->log_fd >= 0) close(e->log_fd);
      pthread_mutex_destroy(&e->log_lock);
    }
    qv_free_tls(t->entries, sizeof(qv_task_t) * (size_t)t->capacity);
  }
  if (t->workers != nullptr) qv_free_tls(t->workers, sizeof(qv_worker_t) * (size_t)(t->worker_count + 1));
  if (t->generator_fd >= 0) close(t->generator_fd);
  if (t->history_fd >= 0) close(t->history_fd);
  if (t->accepted_fd >= 0) close(t->accepted_fd);
  // The size is needed to free the block, so the capacity is reset only afterwards.
  if (t->recovered != nullptr) qv_free_tls(t->recovered, sizeof(qv_task_record_t) * (size_t)t->recovered_capacity);
  if (t->journal != nullptr) qv_free_tls(t->journal, t->journal_size);
  t->journal = nullptr;
  t->journal_size = 0;
  t->recovered = nullptr;
  t->recovered_count = t->recovered_next = t->recovered_capacity = 0;
  qv_hal_dir__close(&t->files);
  pthread_mutex_destroy(&t->lock);
  pthread_cond_destroy(&t->cond);
  pthread_mutex_destroy(&t->accepted_lock);
  pthread_cond_destroy(&t->accepted_synced_cond);
  t->ready = 0;
}

// Raises the counter and writes it to the generator file, synced before the id is returned, so
// that a restart goes on after it. A failed write is reported and the id is returned all the same.
// The HTTP call holds the pool's lock here, which keeps two writers from mixing their text.
int64_t qv_server__new_task_id(qv_server_t *s) {
  qv_task_pool_t *t = &s->tasks;
  const int64_t id = __atomic_add_fetch(&t->id_counter, 1, __ATOMIC_SEQ_CST);
  if (t->generator_fd >= 0) {
    char text[32];
    const int n = snprintf(text, sizeof text, "%li\n", (long)__atomic_load_n(&t->id_counter, __ATOMIC_SEQ_CST));
    ssize_t done = 0;
    while (done < n) {
      // Writing in place needs no truncation, because the counter only grows and its text never
      // gets shorter: "99\n" is fully covered by "100\n". A short write goes on at the offset
      // reached.
      const ssize_t w = pwrite(t->generator_fd, text + done, (size_t)(n - done), done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        perror("qv_server__sync");
        break;
      }
      done += w;
    }
    fsync(t->generator_fd);
  }
  return id;
}

// False leaves both outputs untouched. The entry's status is not looked at, and freeing an entry
// does not clear its ids, so the caller must know that the entry is in use.
bool qv_server__task_ids(void *server, int32_t entry, int64_t *task_id, int64_t *parent_task_id) {
  const qv_task_pool_t *t = &static_cast<qv_server_t *>(server)->tasks;
  if (t->entries == nullptr || entry < 0 || entry >= t->capacity) return false;
  const qv_task_t *e = &t->entries[entry];
  *task_id = e->task_id;
  *parent_task_id = e->parent_task_id;
  return true;
}

// Appends to whatever the path holds. User 7 and task 42 give "7/tasks/42", and with sub 3
// "7/tasks/42/subs/3"; a negative sub means the task itself.
void qv_task__directory(qv_buffer_t *path, uint32_t user, int64_t task_id, int64_t sub) {
  qv_buffer__add_int(path, user, 0);
  qv_buffer__add_cstr(path, "/tasks/");
  qv_buffer__add_int(path, task_id, 0);
  if (sub >= 0) {
    qv_buffer__add_cstr(path, "/subs/");
    qv_buffer__add_int(path, sub, 0);
  }
}

// Returns -1 on failure. The scratch buffer is emptied before and after, so nothing the caller
// kept in it survives.
int32_t qv_server__new_task_params_fd(qv_server_t *s, uint32_t user, int64_t task_id, int64_t sub, bool binary,
                                      qv_buffer_t *scratch) {
  scratch->size = 0;
  qv_task__directory(scratch, user, task_id, sub);
  qv_buffer__add_cstr(scratch, binary ? "/params.qvb" : "/params.json");
  const int32_t fd = qv_task__create_file(s, scratch);
  scratch->size = 0;
  return fd;
}

// The buffer is both the name and the work space of the call, so its size is put back afterwards;
// the worker code relies on this to cut the name back to its directory and add the next file name.
int32_t qv_task__create_file(qv_server_t *s, qv_buffer_t *name) {
  const uint32_t length = name->size;
  int fd = -1;
  if (!qv_hal_dir__create(&s->tasks.files, reinterpret_cast<const char *>(name->data), length, name, &fd)) fd = -1;
  name->size = length;
  return fd;
}

// Call it with the pool's lock held. False means that no entry was taken and params_fd still
// belongs to the caller; on success the entry owns it, and the worker closes it after reading the
// arguments.
bool qv_server__new_task(qv_server_t *s, int32_t params_fd, bool binary, uint32_t function, int64_t task_id,
                         int32_t parent, bool queue, int32_t *out_index, uint32_t user, uint64_t permissions) {
  qv_task_pool_t *t = &s->tasks;
  // Both tests count. A task whose run is over but whose sub-tasks are not has left the unfinished
  // count yet keeps its entry: with two entries, one such parent and its sub-task give a count of
  // 1 and no free entry.
  if (__atomic_load_n(&t->unfinished, __ATOMIC_SEQ_CST) >= t->capacity || t->free_head < 0) return false;
  const int32_t index = t->free_head;
  qv_task_t *e = &t->entries[index];
  t->free_head = e->next;
  e->next = -1;
  *out_index = index;
  __atomic_add_fetch(&t->unfinished, 1, __ATOMIC_SEQ_CST);
  e->params_binary = binary ? 1 : 0;
  e->accepted = 0;
  e->parent_task_id = parent >= 0 ? t->entries[parent].task_id : -1;
  e->parent_entry = parent;
  e->task_id = task_id;
  e->function = function;
  // Entries are reused, so a stop word left by the previous task would end the new one.
  __atomic_store_n(&e->stop, 0u, __ATOMIC_SEQ_CST);
  e->user = user;
  e->params_fd = params_fd;
  e->final_mark = 0;
  e->permissions = permissions;
  e->creation = qv_log__now_us();
  e->start = 0;
  e->progress = 0;
  e->remaining = 0;
  e->duration = 0;
  e->pending = 0;
  e->final_task = -1;
  e->sub_counter = 0;
  e->result_fd = e->info_fd = -1;
  e->log_fd = -1;
  // Stored after the other fields, because readers pass over an entry as long as its status is
  // empty.
  __atomic_store_n(&e->status, (int32_t)QV_TASK_WAITING, __ATOMIC_SEQ_CST);
  if (queue) qv_task_pool__queue(s, index);
  return true;
}

// Needs the pool's lock. The count, not the links, tells whether the queue is empty: queuing 4 on
// an empty queue makes it head and tail, and queuing 7 next links it behind 4 and moves the tail.
void qv_task_pool__queue(qv_server_t *s, int32_t index) {
  qv_task_pool_t *t = &s->tasks;
  t->entries[index].next = -1;
  if (__atomic_fetch_add(&t->queue_count, 1, __ATOMIC_SEQ_CST) == 0) {
    t->queue_head = t->queue_tail = index;
  } else {
    t->entries[t->queue_tail].next = index;
    t->queue_tail = index;
  }
  pthread_cond_signal(&t->cond);
}

// Can return null. The caller owns the object and lets it go after use.
qv_object_t *qv_server__task_object(qv_server_t *s, uint32_t user, int64_t task_id, uint32_t function,
                                    int64_t creation, int32_t status, qv_machine_t *m) {
  qv_object_t *o = qv_object__create_by_type_id(s->program, qv_runtime_Task);
  if (o != nullptr) fill_common(s, o, user, task_id, function, creation, status, m);
  return o;
}

// Makes a snapshot of an entry. Start, progress and remaining stay unset while they are zero. The
// sub-task total is the counter less one, since a run starts the counter at 1 for itself: 4 means
// three sub-tasks.
qv_object_t *qv_server__task_to_object(qv_server_t *s, const qv_task_t *e, int64_t now, qv_machine_t *m) {
  qv_object_t *o = qv_object__create_by_type_id(s->program, qv_runtime_TaskInfo);
  if (o == nullptr) return nullptr;
  const uint32_t *n = s->tasks.names;
  const int64_t start = __atomic_load_n(&e->start, __ATOMIC_SEQ_CST);
  const int32_t status = __atomic_load_n(&e->status, __ATOMIC_SEQ_CST);
  fill_common(s, o, e->user, e->task_id, e->function, e->creation, status, m);
  if (start != 0) set(o, n[7], (uint64_t)start, QV_TIME, m);
  double progress;
  __atomic_load(&e->progress, &progress, __ATOMIC_SEQ_CST);
  if (progress != 0.0) {
    uint64_t bits;
    // A float value travels as its bit pattern, so the bytes are copied; a cast would turn 0.5
    // into 0.
    memcpy(&bits, &progress, sizeof bits);
    set(o, n[8], bits, QV_FLOAT, m);
  }
  if (e->remaining != 0) set(o, n[9], (uint64_t)e->remaining, QV_DURATION, m);
  // A finished entry keeps the run time it was finished with.
  const bool finished = status == QV_TASK_ENDED || status == QV_TASK_ERROR;
  // A task started at 100 and seen at 350 shows 250, while an ended one shows its stored duration,
  // whatever the time is now.
  if (start != 0) set(o, n[10], (uint64_t)(finished && e->duration != 0 ? e->duration : now - start), QV_DURATION, m);
  set(o, n[11], (uint64_t)(int64_t)__atomic_load_n(&e->pending, __ATOMIC_SEQ_CST), QV_INT, m);
  set(o, n[12], (uint64_t)(int64_t)(__atomic_load_n(&e->sub_counter, __ATOMIC_SEQ_CST) - 1), QV_INT, m);
  return o;
}

// Appends one record: user at 0, task id at 4, module, type and function symbols at 8, 12 and 16,
// creation at 20, status at 28. The history reader uses the same offsets, so both must change
// together, and records already on disk keep the old layout.
void qv_server__task_to_fixed_binary(qv_buffer_t *stream, const qv_task_t *e, const qv_program_t *p) {
  qv_buffer__prepare(stream, QV_TASK_HISTORY_RECORD);
  // Taken after the prepare call, which may move the buffer.
  uint8_t *at = stream->data + stream->size;
  uint32_t mod = 0, type = 0, fun = 0;
  if (e->function != 0 && e->function < p->functions.size) {
    const qv_program_function_t *f = &p->functions.data[e->function];
    if (f->module != 0 && f->module < p->modules.table.size) mod = p->modules.table.data[f->module].name;
    if (f->owner != 0 && f->owner < p->types.size) type = p->types.data[f->owner].name;
    fun = f->name;
  }
  put_u32(at, e->user);
  put_u32(at + 4, (uint32_t)e->task_id);
  put_u32(at + 8, mod);
  put_u32(at + 12, type);
  put_u32(at + 16, fun);
  put_u64(at + 20, (uint64_t)e->creation);
  put_u32(at + 28, (uint32_t)__atomic_load_n(&e->status, __ATOMIC_SEQ_CST));
  stream->size += QV_TASK_HISTORY_RECORD;
}

}  // extern "C"
