// System: child processes, snapshots of the store, explicit commits, the
// process time zone and environment variables.
#include "lib/runtime/system_natives.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli/globals.h"
#include "foundation/file_write.h"
#include "foundation/os.h"
#include "foundation/subprocess.h"
#include "lib/core/native.h"
#include "machine/store.h"
#include "machine/store_snapshot.h"
#include "qv/array.h"
#include "qv/log.h"
#include "qv/memory.h"

namespace {

constexpr uint32_t kLineMax = 8191;
// The longest wait for the child's output between two looks at the stop
// word (ms).
constexpr int kStopLookMs = 20;
const char kSnapshotDir[] = "qvdata/snapshots";
const char kExecFailed[] = "error during System::exec";

// Writes one piece of the child's output where the machine's output goes.
void copy_out(qv_machine_t *m, const uint8_t *data, uint32_t n) {
  if (n == 0) return;
  const int fd = m->out_fd >= 0 ? m->out_fd : STDOUT_FILENO;
  if (m->out_lock != nullptr) pthread_mutex_lock(m->out_lock);
  if (!qv_common__write_all(fd, data, n)) {
    // As for what the program prints: a serving machine says so at once,
    // the command line once at the end.
    if (m->server != nullptr)
      perror("qv_io_print_opt_ln");
    else
      qv_log__note_output_error(errno);
  }
  if (m->out_lock != nullptr) pthread_mutex_unlock(m->out_lock);
}

// Copies the child's combined output line by line (a line longer than
// kLineMax bytes goes in pieces) until its end, or until the stop word of
// the running call is set (false then).
bool relay_output(qv_machine_t *m, qv_subprocess_t *child) {
  uint8_t line[kLineMax];
  uint32_t used = 0;
  uint8_t chunk[4096];
  bool stopped = false;
  for (;;) {
    if (qv_machine__stop_requested(m)) {
      stopped = true;
      break;
    }
    struct pollfd p = {child->stdout_fd, POLLIN, 0};
    const int ready = poll(&p, 1, kStopLookMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = read(child->stdout_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      line[used++] = chunk[i];
      if (chunk[i] == '\n' || used == kLineMax) {
        copy_out(m, line, used);
        used = 0;
      }
    }
  }
  copy_out(m, line, used);
  return !stopped;
}

// The exec failure with its cause: "error during System::exec" (or the
// status form), ": ", the program and what went wrong.
void exec_fail(qv_machine_t *m, const char *head, const qv_core_string_t *path, const char *cause, int detail) {
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, head);
  qv_native__msg(m, ": ");
  if (path != nullptr) {
    qv_buffer__add_str(&m->error_msg, path->bytes, path->length);
    qv_native__msg(m, " ");
  }
  qv_native__msg(m, cause);
  if (detail >= 0) qv_buffer__add_int(&m->error_msg, detail, 0);
}

bool snapshot_fail(qv_machine_t *m, int fd, const char *temp) {
  if (fd >= 0) close(fd);
  if (temp != nullptr) unlink(temp);
  qv_native__fail(m, QV_ERROR_INTERRUPTED, "can't perform operation: createSnapshot");
  return false;
}

}  // namespace

extern "C" {

bool qv_runtime__permitted(qv_machine_t *m, const char *permission, const char *what) {
  uint32_t id = 0;
  const uint32_t name = qv_program__resolve_symbol(m->program, permission, (uint32_t)strlen(permission));
  if (name != 0 && qv_program__resolve_permission(m->program, name, &id) && id < 64 &&
      (m->permissions & (1ull << id)) != 0)
    return true;
  qv_native__fail(m, QV_ERROR_FORBIDDEN, what);
  qv_native__msg(m, " requires the permission ");
  qv_native__msg(m, permission);
  return false;
}

// Runs a program (searched on the PATH) with the arguments and an empty
// environment; its output and error output go where the machine's output
// goes. A status other than 0 is an error.
void qv_runtime_System__exec(qv_machine_t *m) {
  if (!qv_runtime__permitted(m, "sys.exe", "System::exec")) return;
  const qv_core_string_t *path = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (path == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kExecFailed);
  if (memchr(path->bytes, 0, path->length) != nullptr)
    return exec_fail(m, kExecFailed, nullptr, "a program name with a NUL byte is refused", -1);
  const qv_core_array_t *params = reinterpret_cast<const qv_core_array_t *>(
      qv_native__object_of(qv_native__arg(m, 1), qv_native__arg_tag(m, 1), qv_core_Array));

  // The argument vector ends at the first element that is not a String.
  // Every argument is passed: the system refuses a list too long for it.
  const uint32_t count = params != nullptr ? params->size : 0;
  const char **argv = static_cast<const char **>(qv_malloc_tls(sizeof(char *) * ((size_t)count + 2)));
  if (argv == nullptr) return exec_fail(m, kExecFailed, path, "not started: out of memory", -1);
  uint32_t argc = 0;
  argv[argc++] = path->bytes;
  for (uint32_t i = 0; i < count; i++) {
    const qv_core_string_t *s = qv_native__string_of(params->cells[i].payload, (qv_type_t)params->cells[i].tag);
    if (s == nullptr) break;
    // A NUL byte would cut the argument short without a word.
    if (memchr(s->bytes, 0, s->length) != nullptr) {
      qv_free_tls(argv, sizeof(char *) * ((size_t)count + 2));
      exec_fail(m, kExecFailed, path, "not started: the argument at index ", (int)i);
      qv_native__msg(m, " holds a NUL byte");
      return;
    }
    argv[argc++] = s->bytes;
  }
  argv[argc] = nullptr;

  // What the program printed before goes out first.
  qv_log__flush(m);
  qv_subprocess_t child;
  const int err = qv_subprocess__create(argv, QV_SUBPROCESS_MERGE_STDERR | QV_SUBPROCESS_SEARCH_PATH, nullptr, &child);
  qv_free_tls(argv, sizeof(char *) * ((size_t)count + 2));
  if (err != 0) {
    exec_fail(m, kExecFailed, path, "can't be started: ", -1);
    qv_native__msg(m, strerror(err));
    return;
  }
  qv_subprocess__close_input(&child);
  if (!relay_output(m, &child)) {
    // A cancelled task, a call whose time ran out or a stopping server does
    // not wait for the program: it is killed, and the call ends as stopped.
    kill(child.pid, SIGKILL);
    qv_subprocess__join(&child);
    m->error_code = QV_ERROR_TIMEOUT;
    return;
  }
  const int status = qv_subprocess__join(&child);
  if (status > 0)
    exec_fail(m, "error during System::exec __ res", path, "ended with status ", status);
  else if (status < 0)
    exec_fail(m, "error during System::exec __ res", path, "could not be waited for", -1);
}

// Copies the store into qvdata/snapshots/<microseconds since the epoch>,
// readable by the owner only, written under a temporary name and renamed
// when complete. Only a read-only call may take one.
void qv_runtime_System__snapshot(qv_machine_t *m) {
  if (!qv_runtime__permitted(m, "sys.snapshot", "System::snapshot")) return;
  qv_store_t *store = &m->store;
  if (m->mode != QV_MODE_READ || store->write_txn != nullptr || store->env == nullptr)
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "snapshot can only be done from read only context");
  if (qv_common__mkpath(kSnapshotDir) != 0) {
    snapshot_fail(m, -1, nullptr);
    return;
  }
  char path[64], temp[80];
  snprintf(path, sizeof path, "%s/%ld", kSnapshotDir, (long)qv_common__current_us());
  snprintf(temp, sizeof temp, "%s.tmp", path);
  const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    snapshot_fail(m, -1, nullptr);
    return;
  }

  struct MDBX_env *env = store->env;
  const uint32_t dbi = store->dbi_read;
  qv_store__abort(store);
  const int rc = qv_store__copy_to_fd(env, fd);
  const bool begun = qv_store__begin(store, env, dbi, false);
  if (rc != 0 || fsync(fd) != 0 || close(fd) != 0) {
    unlink(temp);
    if (begun) qv_native__fail(m, QV_ERROR_INTERRUPTED, "can't perform operation: createSnapshot");
  } else if (rename(temp, path) != 0) {
    unlink(temp);
    if (begun) qv_native__fail(m, QV_ERROR_INTERRUPTED, "can't perform operation: createSnapshot");
  } else if (begun) {
    qv_native__result_new(m, qv_core_string__create_from(path, strlen(path)));
  }
  if (!begun) m->error_code = QV_ERROR_RUNTIME_ERROR;
}

// Commits what the call wrote so far (or, read-only, moves to the latest
// committed state) and goes on in a new transaction.
void qv_runtime_System__sync(qv_machine_t *m) {
  qv_store_t *store = &m->store;
  if (store->env == nullptr) return;
  struct MDBX_env *env = store->env;
  const bool write = store->write_txn != nullptr;
  const uint32_t dbi = write ? store->dbi_write : store->dbi_read;
  if (write) {
    if (!qv_store__commit(store)) {
      m->error_code = QV_ERROR_RUNTIME_ERROR;
      return;
    }
  } else {
    qv_store__abort(store);
  }
  if (!qv_store__begin(store, env, dbi, write)) m->error_code = QV_ERROR_RUNTIME_ERROR;
}

void qv_runtime_System__tz(qv_machine_t *m) {
  qv_native__result(m, (uint64_t)(uint32_t)qv_global_tz << 32 | qv_core_TimeZone, QV_ENUM);
}

void qv_runtime_System__getEnv(qv_machine_t *m) {
  const qv_core_string_t *key = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  // No variable's name holds a NUL byte (nor would the lookup see past it).
  const char *value = key != nullptr && memchr(key->bytes, 0, key->length) == nullptr ? getenv(key->bytes) : nullptr;
  if (value == nullptr) return qv_native__result_null(m);
  qv_native__result_new(m, qv_core_string__create_from(value, strlen(value)));
}

}  // extern "C"
