// Accepted tasks outlive the process that accepted them. Before a task call
// is answered, a record of the task is appended to the journal
// qvdata/store/accepted and synced: its id, creation, permissions, user,
// function (by name, module::[type::]name, so that a rebuilt program finds
// it again) and its arguments. The journal is emptied whenever no task it
// holds is left unfinished.
//
// At start-up the journal's records are matched with what the tasks left: a
// task with a history record is finished; a task that had started (result
// or log there) was cut short and is ended in error, its result, log line,
// information and history record saying so; any other task is queued again
// under its own id, its arguments written again from the record. The
// task-id counter never falls below an id already used by a task folder,
// the history or the journal, whatever the generator file says.
//
// A record, little-endian: "QVTA", total length (u32), task id (i64),
// creation (i64), permissions (u64), user (u32), name length (u32),
// arguments length (u32), binary flag (u8), three zero bytes, the name, the
// arguments, then an FNV-1a checksum (u32) of everything before it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/file_write.h"
#include "foundation/os.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/render.h"
#include "qv/string.h"
#include "server/server.h"

namespace {

const char kAccepted[] = "qvdata/store/accepted";
const char kInterrupted[] = "the task was ended by a restart of the server";
const char kMissing[] = "the task was ended by a restart of the server: its function is no longer a task of the program";
const uint32_t kMagic = 0x41545651u;  // "QVTA"
const uint32_t kHead = 48;
// The journal is emptied when no task of it is left and it holds this much.
const uint64_t kEmptyAt = 1u << 20;

// A task id as a file or folder name: decimal digits only, no sign.
bool parse_id(const char *name, int64_t *out) {
  int64_t v = 0;
  size_t n = 0;
  for (; name[n] != '\0'; n++) {
    if (name[n] < '0' || name[n] > '9' || n >= 18) return false;
    v = v * 10 + (name[n] - '0');
  }
  // Ids are written without leading zeros.
  if (n == 0 || (n > 1 && name[0] == '0')) return false;
  *out = v;
  return true;
}

void put_u32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; i++) at[i] = (uint8_t)(v >> (8 * i));
}
void put_u64(uint8_t *at, uint64_t v) {
  for (int i = 0; i < 8; i++) at[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get_u32(const uint8_t *at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | at[i];
  return v;
}
uint64_t get_u64(const uint8_t *at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | at[i];
  return v;
}

uint32_t checksum(const uint8_t *data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
  return h;
}

// The record at `at` when it is whole and intact; its length, else 0.
uint32_t read_record(qv_server_t *s, const uint8_t *data, uint64_t at, uint64_t size, qv_task_record_t *r) {
  if (size - at < kHead + 4) return 0;
  const uint8_t *p = data + at;
  const uint32_t length = get_u32(p + 4);
  if (get_u32(p) != kMagic || length < kHead + 4 || length > size - at) return 0;
  if (checksum(p, length - 4) != get_u32(p + length - 4)) return 0;
  const uint32_t name = get_u32(p + 36), params = get_u32(p + 40);
  if ((uint64_t)kHead + name + params + 4 != length) return 0;
  *r = qv_task_record_t{};
  r->task_id = (int64_t)get_u64(p + 8);
  r->creation = (int64_t)get_u64(p + 16);
  r->permissions = get_u64(p + 24);
  r->user = get_u32(p + 32);
  r->binary = p[44] != 0 ? 1 : 0;
  r->offset = at;
  r->length = length;
  r->params = kHead + name;
  r->params_length = params;
  const uint32_t function =
      qv_program__resolve_uri(s->program, reinterpret_cast<const char *>(p + kHead), name);
  // A function that is gone, or no longer a task, cannot run again.
  if (function != 0 && function < s->program->functions.size && s->program->functions.data[function].is_task)
    r->function = function;
  return length;
}

// "<user>/tasks/<id>/" + `file`, NUL-terminated, into `path`.
const char *task_path(qv_buffer_t *path, uint32_t user, int64_t id, const char *file) {
  path->size = 0;
  qv_task__directory(path, user, id, -1);
  qv_buffer__add_char(path, '/');
  qv_buffer__add_cstr(path, file);
  qv_buffer__add_char(path, '\0');
  path->size--;
  return reinterpret_cast<const char *>(path->data);
}

bool task_file(qv_server_t *s, qv_buffer_t *path, const qv_task_record_t *r, const char *file, struct stat *st) {
  return fstatat(s->tasks.files.descriptor, task_path(path, r->user, r->task_id, file), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The information file is made empty when the run starts and written when
// the task is finished.
bool has_info(qv_server_t *s, qv_buffer_t *path, const qv_task_record_t *r) {
  struct stat st;
  return task_file(s, path, r, "info.qvb", &st) && st.st_size > 0;
}

// Writes a new task file whole (its folders are made when missing).
void write_task_file(qv_server_t *s, qv_buffer_t *path, const qv_task_record_t *r, const char *file,
                     const void *data, size_t size, const char *label) {
  task_path(path, r->user, r->task_id, file);
  const int32_t fd = qv_task__create_file(s, path);
  if (fd < 0 || !qv_common__write_all(fd, data, size)) perror(label);
  if (fd >= 0) {
    if (fsync(fd) != 0) perror(label);
    close(fd);
  }
}

// A value after the ABI header, written whole to a new task file.
void write_value_file(qv_server_t *s, qv_buffer_t *path, const qv_task_record_t *r, const char *file, uint64_t v,
                      uint32_t tag, const char *label) {
  qv_buffer_t b = {};
  qv_buffer__prepare(&b, 1024);
  b.cursor = b.data;
  qv_abi__save_header(s->program->abi, &b);
  const size_t value = (size_t)(b.cursor - b.data);
  if (!qv_slot__save(v, tag, &b, s->program)) {
    b.cursor = b.data + value;
    qv_slot__save(0, QV_NULL, &b, s->program);
  }
  write_task_file(s, path, r, file, b.data, (size_t)(b.cursor - b.data), label);
  qv_free_tls(b.data, b.capacity);
}

// The entry a record stands for, with a final status.
qv_task_t entry_of(const qv_task_record_t *r, int32_t status) {
  qv_task_t e = {};
  e.task_id = r->task_id;
  e.parent_task_id = e.parent_entry = -1;
  e.creation = r->creation;
  e.function = r->function;
  e.status = status;
  e.progress = 1.0;
  e.final_task = -1;
  e.user = r->user;
  e.permissions = r->permissions;
  e.result_fd = e.log_fd = e.info_fd = e.params_fd = -1;
  return e;
}

void write_info(qv_server_t *s, qv_buffer_t *path, const qv_task_record_t *r, const qv_task_t *e) {
  qv_object_t *info = qv_server__task_to_object(s, e, qv_log__now_us(), s->machine);
  write_value_file(s, path, r, "info.qvb", reinterpret_cast<uint64_t>(info), info != nullptr ? QV_OBJECT : QV_NULL,
                   "qv_worker_qv__task_run__status");
  if (info != nullptr) qv_object__un_mark(info, s->machine);
}

// A task that cannot run again ends in error: its result and its log say
// why, its information and its history record show it.
void end_by_restart(qv_server_t *s, qv_buffer_t *path, const qv_task_record_t *r, const char *message) {
  qv_object_t *text = qv_core_string__create_from(message, strlen(message));
  write_value_file(s, path, r, "result.qvb", reinterpret_cast<uint64_t>(text), QV_OBJECT,
                   "qv_worker_qv__task_run__output");
  qv_object__un_mark(text, s->machine);

  const int log = openat(s->tasks.files.descriptor, task_path(path, r->user, r->task_id, "log"),
                         O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (log >= 0) {
    // Text the task printed without a newline ends its line first.
    struct stat st;
    char last = '\n';
    if (fstat(log, &st) == 0 && st.st_size > 0 && pread(log, &last, 1, st.st_size - 1) == 1 && last != '\n' &&
        !qv_common__write_all(log, "\n", 1))
      perror("log error");
    path->size = 0;
    qv_buffer__add_cstr(path, message);
    qv_log__server_line(QV_LOG_ERROR, log, nullptr, path, QV_LOG_ERROR);
    fsync(log);
    close(log);
  }

  const qv_task_t e = entry_of(r, QV_TASK_ERROR);
  write_info(s, path, r, &e);
  path->size = 0;
  qv_server__task_to_fixed_binary(path, &e, s->program);
  if (s->tasks.history_fd < 0 || !qv_common__write_all(s->tasks.history_fd, path->data, path->size))
    perror("qv_worker_qv__task_run__history");
  path->size = 0;
}

bool is_quiet(const qv_server_t *s, uint32_t function) {
  return function != 0 && s->program->functions.data[function].is_quiet != 0;
}

// Appends the record of a task to the journal and syncs it.
bool append_record(qv_server_t *s, uint32_t user, int64_t task_id, uint32_t function, uint64_t permissions,
                   int64_t creation, bool binary, const void *params, uint32_t params_length, qv_buffer_t *scratch) {
  qv_task_pool_t *t = &s->tasks;
  scratch->size = 0;
  qv_buffer__prepare(scratch, kHead);
  scratch->size = kHead;
  qv_buffer__add_function_qname(scratch, function, s->program);
  const uint32_t name = scratch->size - kHead;
  qv_buffer__add_str(scratch, params, params_length);
  qv_buffer__prepare(scratch, 4);
  if (scratch->data == nullptr || scratch->size != kHead + name + params_length) {
    scratch->size = 0;
    errno = ENOMEM;
    perror("qv_task__accept");
    return false;
  }
  uint8_t *p = scratch->data;
  memset(p, 0, kHead);
  put_u32(p, kMagic);
  put_u32(p + 4, scratch->size + 4);
  put_u64(p + 8, (uint64_t)task_id);
  put_u64(p + 16, (uint64_t)creation);
  put_u64(p + 24, permissions);
  put_u32(p + 32, user);
  put_u32(p + 36, name);
  put_u32(p + 40, params_length);
  p[44] = binary ? 1 : 0;
  put_u32(p + scratch->size, checksum(p, scratch->size));
  scratch->size += 4;

  pthread_mutex_lock(&t->accepted_lock);
  const off_t end = t->accepted_fd >= 0 ? lseek(t->accepted_fd, 0, SEEK_END) : -1;
  const bool written = end >= 0 && qv_common__write_all(t->accepted_fd, scratch->data, scratch->size);
  bool ok = written;
  if (written) {
    t->accepted_live++;
    t->accepted_bytes += scratch->size;
    t->accepted_written += scratch->size;
  } else if (end >= 0 && ftruncate(t->accepted_fd, end) != 0) {
    // A record cut short would hide the ones written after it.
    perror("qv_task__accept");
  }
  // Calls accepted at the same time share one sync: whoever finds none
  // under way syncs everything written so far, the others wait for it.
  const uint64_t mine = t->accepted_written;
  while (ok && t->accepted_synced < mine) {
    if (t->accepted_syncing) {
      pthread_cond_wait(&t->accepted_synced_cond, &t->accepted_lock);
      continue;
    }
    t->accepted_syncing = 1;
    const uint64_t target = t->accepted_written;
    const int fd = t->accepted_fd;
    pthread_mutex_unlock(&t->accepted_lock);
    const bool synced = fdatasync(fd) == 0;
    pthread_mutex_lock(&t->accepted_lock);
    t->accepted_syncing = 0;
    if (synced && target > t->accepted_synced) t->accepted_synced = target;
    pthread_cond_broadcast(&t->accepted_synced_cond);
    if (!synced) ok = false;
  }
  pthread_mutex_unlock(&t->accepted_lock);
  scratch->size = 0;
  if (!ok) {
    perror("qv_task__accept");
    if (written) qv_task__forget(s);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

bool qv_task__create_durable(qv_server_t *s, int32_t params_fd, bool binary, uint32_t function, int64_t task_id,
                             uint32_t user, uint64_t permissions, const void *params, uint32_t params_length,
                             int64_t *out_creation, qv_buffer_t *scratch) {
  qv_task_pool_t *t = &s->tasks;
  int32_t index = -1;
  pthread_mutex_lock(&t->lock);
  // Held back from the queue until its record is on disk.
  const bool created =
      qv_server__new_task(s, params_fd, binary, function, task_id, -1, false, &index, user, permissions);
  const int64_t creation = created ? t->entries[index].creation : 0;
  pthread_mutex_unlock(&t->lock);
  if (!created) return false;
  const bool written =
      append_record(s, user, task_id, function, permissions, creation, binary, params, params_length, scratch);
  pthread_mutex_lock(&t->lock);
  qv_task_t *e = &t->entries[index];
  if (written) {
    e->accepted = 1;
    qv_task_pool__queue(s, index);
  } else {
    // Refused after all: the entry goes back to the pool.
    e->params_fd = -1;
    __atomic_store_n(&e->status, (int32_t)QV_TASK_EMPTY, __ATOMIC_SEQ_CST);
    e->next = t->free_head;
    t->free_head = index;
    __atomic_sub_fetch(&t->unfinished, 1, __ATOMIC_SEQ_CST);
  }
  pthread_mutex_unlock(&t->lock);
  *out_creation = creation;
  return written;
}

void qv_task__forget(qv_server_t *s) {
  qv_task_pool_t *t = &s->tasks;
  pthread_mutex_lock(&t->accepted_lock);
  // Emptied once it has grown: a truncation waits for the disk, and the
  // caller holds the task mutex.
  if (t->accepted_live > 0 && --t->accepted_live == 0 && t->accepted_bytes >= kEmptyAt && t->accepted_fd >= 0) {
    if (ftruncate(t->accepted_fd, 0) != 0)
      perror("qv_task__forget");
    else
      t->accepted_bytes = 0;
  }
  pthread_mutex_unlock(&t->accepted_lock);
}

void qv_task_pool__scan(qv_server_t *s) {
  qv_task_pool_t *t = &s->tasks;
  int64_t top = t->id_counter;
  int64_t id;

  // Every task folder of every user.
  const int users_fd = t->files.descriptor >= 0 ? openat(t->files.descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR *users = users_fd >= 0 ? fdopendir(users_fd) : nullptr;
  if (users == nullptr && users_fd >= 0) close(users_fd);
  for (struct dirent *u; users != nullptr && (u = readdir(users)) != nullptr;) {
    if (!parse_id(u->d_name, &id)) continue;
    char sub[40];
    snprintf(sub, sizeof sub, "%lld/tasks", (long long)id);
    const int tasks_fd = openat(t->files.descriptor, sub, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    DIR *tasks = tasks_fd >= 0 ? fdopendir(tasks_fd) : nullptr;
    if (tasks == nullptr && tasks_fd >= 0) close(tasks_fd);
    for (struct dirent *d; tasks != nullptr && (d = readdir(tasks)) != nullptr;)
      if (parse_id(d->d_name, &id) && id > top) top = id;
    if (tasks != nullptr) closedir(tasks);
  }
  if (users != nullptr) closedir(users);

  // The journal, up to its first record that is not whole (the end of a
  // write the process did not finish, which nobody was answered for). A
  // rewrite of it that a kill cut short left its temporary copy.
  qv_common__replace_clean(kAccepted);
  t->accepted_fd = open(kAccepted, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (t->accepted_fd < 0) perror(kAccepted);
  struct stat st;
  std::vector<qv_task_record_t> records;
  if (t->accepted_fd >= 0 && fstat(t->accepted_fd, &st) == 0 && st.st_size > 0) {
    t->journal_size = (uint64_t)st.st_size;
    t->journal = static_cast<uint8_t *>(qv_malloc_tls(t->journal_size));
    uint64_t got = 0;
    while (t->journal != nullptr && got < t->journal_size) {
      const ssize_t n = pread(t->accepted_fd, t->journal + got, t->journal_size - got, (off_t)got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += (uint64_t)n;
    }
    uint64_t at = 0;
    qv_task_record_t r;
    for (uint32_t n; t->journal != nullptr && (n = read_record(s, t->journal, at, got, &r)) != 0; at += n) {
      records.push_back(r);
      if (r.task_id > top) top = r.task_id;
    }
    if (at < t->journal_size && ftruncate(t->accepted_fd, (off_t)at) != 0) perror(kAccepted);
  }
  std::sort(records.begin(), records.end(), [](const qv_task_record_t &a, const qv_task_record_t &b) {
    return (uint32_t)a.task_id < (uint32_t)b.task_id;
  });

  // The history: its ids, and which of the journal's tasks it holds.
  if (t->history_fd >= 0) {
    uint8_t chunk[QV_TASK_HISTORY_RECORD * 256];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(t->history_fd, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < QV_TASK_HISTORY_RECORD) break;
      const ssize_t whole = n - n % QV_TASK_HISTORY_RECORD;
      for (ssize_t i = 0; i < whole; i += QV_TASK_HISTORY_RECORD) {
        const uint32_t user = get_u32(chunk + i), low = get_u32(chunk + i + 4), status = get_u32(chunk + i + 28);
        if ((int64_t)low > top) top = low;
        auto r = std::lower_bound(records.begin(), records.end(), low,
                                  [](const qv_task_record_t &a, uint32_t v) { return (uint32_t)a.task_id < v; });
        for (; r != records.end() && (uint32_t)r->task_id == low; ++r)
          if (r->user == user && status != 0) r->history_status = status;
      }
      at += whole;
    }
  }
  __atomic_store_n(&t->id_counter, top, __ATOMIC_SEQ_CST);

  std::sort(records.begin(), records.end(),
            [](const qv_task_record_t &a, const qv_task_record_t &b) { return a.task_id < b.task_id; });
  if (!records.empty()) {
    t->recovered = static_cast<qv_task_record_t *>(qv_malloc_tls(sizeof(qv_task_record_t) * records.size()));
    if (t->recovered != nullptr) {
      memcpy(t->recovered, records.data(), sizeof(qv_task_record_t) * records.size());
      t->recovered_count = t->recovered_capacity = (int32_t)records.size();
    }
  }
  // Nothing is queued again unless the server recovers them.
  t->recovered_next = t->recovered_count;
}

void qv_task_pool__recover(qv_server_t *s, qv_buffer_t *scratch) {
  qv_task_pool_t *t = &s->tasks;
  int32_t kept = 0;
  uint64_t kept_bytes = 0;
  bool ended = false;
  struct stat st;
  for (int32_t i = 0; i < t->recovered_count; i++) {
    qv_task_record_t *r = &t->recovered[i];
    const uint8_t *params = t->journal + r->offset + r->params;
    if (r->history_status != 0) {
      // Finished: its history record is there, its information may not be.
      if (!has_info(s, scratch, r)) {
        const qv_task_t e = entry_of(r, (int32_t)r->history_status);
        write_info(s, scratch, r, &e);
      }
    } else if (is_quiet(s, r->function) && !task_file(s, scratch, r, r->binary ? "params.qvb" : "params.json", &st)) {
      // A quiet task that ended well takes its folder with it.
    } else if (has_info(s, scratch, r)) {
      // Finished, its history record lost with the machine (the
      // information file is synced, the history is not).
    } else if (task_file(s, scratch, r, "result.qvb", &st) || task_file(s, scratch, r, "log", &st)) {
      end_by_restart(s, scratch, r, kInterrupted);
      ended = true;
    } else if (r->function == 0) {
      end_by_restart(s, scratch, r, kMissing);
      ended = true;
    } else {
      // Not started: it runs from the arguments of its record.
      write_task_file(s, scratch, r, r->binary ? "params.qvb" : "params.json", params, r->params_length,
                      "qv_task_pool__recover");
      kept_bytes += r->length;
      t->recovered[kept++] = *r;
    }
  }
  scratch->size = 0;
  if (ended && t->history_fd >= 0) fsync(t->history_fd);

  // The journal keeps the records of the tasks still to run, and only them.
  if (t->journal_size != 0 && t->accepted_fd >= 0) {
    uint8_t *kept_records = kept_bytes != 0 ? static_cast<uint8_t *>(qv_malloc_tls(kept_bytes)) : nullptr;
    uint64_t at = 0;
    for (int32_t i = 0; kept_records != nullptr && i < kept; i++) {
      memcpy(kept_records + at, t->journal + t->recovered[i].offset, t->recovered[i].length);
      at += t->recovered[i].length;
    }
    qv_common_replacement_t replacement;
    if (kept_bytes != 0 && kept_records == nullptr) {
      perror(kAccepted);
    } else if (qv_common__replace_begin(&replacement, kAccepted, kAccepted) &&
               qv_common__replace_commit(&replacement, kept_records, at)) {
      close(t->accepted_fd);
      t->accepted_fd = open(kAccepted, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (t->accepted_fd < 0) perror(kAccepted);
    }
    if (kept_records != nullptr) qv_free_tls(kept_records, kept_bytes);
  }
  if (t->journal != nullptr) qv_free_tls(t->journal, t->journal_size);
  t->journal = nullptr;
  t->journal_size = 0;
  pthread_mutex_lock(&t->accepted_lock);
  t->accepted_live = kept;
  t->accepted_bytes = kept_bytes;
  pthread_mutex_unlock(&t->accepted_lock);

  t->recovered_count = kept;
  t->recovered_next = 0;
  pthread_mutex_lock(&t->lock);
  qv_task_pool__admit_recovered(s, scratch);
  pthread_mutex_unlock(&t->lock);
}

void qv_task_pool__admit_recovered(qv_server_t *s, qv_buffer_t *scratch) {
  qv_task_pool_t *t = &s->tasks;
  while (t->recovered_next < t->recovered_count) {
    const qv_task_record_t *r = &t->recovered[t->recovered_next];
    const int32_t fd = openat(t->files.descriptor,
                              task_path(scratch, r->user, r->task_id, r->binary ? "params.qvb" : "params.json"),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    scratch->size = 0;
    int32_t index = -1;
    if (!qv_server__new_task(s, fd, r->binary != 0, r->function, r->task_id, -1, true, &index, r->user,
                             r->permissions)) {
      // Waits for an entry to be freed.
      if (fd >= 0) close(fd);
      return;
    }
    t->entries[index].creation = r->creation;
    t->entries[index].accepted = 1;
    t->recovered_next++;
  }
}

}  // extern "C"
