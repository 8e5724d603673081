// A task-flagged function run from the command line: a server without a
// listening socket whose background workers run the task and every sub-task
// it spawns; and the task-flagged main of the serve command.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli.h"
#include "cli/run_support.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "server/server.h"

namespace {

uint32_t read_u32(const uint8_t *at) {
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

// The final status of a task in the history (newest records first); 0 when
// it has none (a quiet task that ended well).
int32_t history_status(int64_t task_id, uint32_t user) {
  const int fd = open("qvdata/store/history", O_RDONLY | O_CLOEXEC);
  struct stat st;
  int32_t status = 0;
  if (fd < 0) return 0;
  if (fstat(fd, &st) == 0 && st.st_size >= QV_TASK_HISTORY_RECORD) {
    const size_t length = (size_t)(st.st_size - st.st_size % QV_TASK_HISTORY_RECORD);
    void *map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      const uint8_t *base = static_cast<const uint8_t *>(map);
      for (size_t at = length; at >= QV_TASK_HISTORY_RECORD; at -= QV_TASK_HISTORY_RECORD) {
        const uint8_t *rec = base + at - QV_TASK_HISTORY_RECORD;
        if (read_u32(rec) == user && read_u32(rec + 4) == (uint32_t)task_id) {
          status = (int32_t)read_u32(rec + 28);
          break;
        }
      }
      munmap(map, length);
    }
  }
  close(fd);
  return status;
}

// "main failed: " and the failure text of a task main, on standard error.
void print_failure(const qv_buffer_t *failure) {
  fputs("main failed: ", stderr);
  if (failure->size != 0) fwrite(failure->data, 1, failure->size, stderr);
  fputc('\n', stderr);
}

// The failure text of a task test, where the test's line shows the error
// of any other failed test.
void print_test_failure(const qv_buffer_t *failure) {
  if (failure->size != 0) fwrite(failure->data, 1, failure->size, stdout);
}

}  // namespace

extern "C" {

int qv_cli__run_task(qv_cli_t *cli, uint32_t function, bool as_main) {
  qv_memory__close_region();
  __atomic_store_n(&global_force_stop, 0u, __ATOMIC_SEQ_CST);
  qv_server_options_t o = qv_cli__server_options(cli);
  o.port = -1;
  o.request_pool_capacity = 16;
  o.io_workers = 0;
  o.front_workers = 0;
  if (o.task_workers < 1) o.task_workers = 1;
  qv_server_t *s = qv_server__create(&cli->program, &cli->buffer, &o, cli->log_fd);
  if (s == nullptr) return QV_CLI_FAILURE;
  qv_task_pool_t *t = &s->tasks;
  int32_t index = -1;
  const uint32_t user = qv_cli__user(&cli->values);
  pthread_mutex_lock(&t->lock);
  const int64_t id = qv_server__new_task_id(s);
  s->main_task_id = id;
  s->main_task_user = user;
  const bool created = qv_server__new_task(s, -1, false, function, id, -1, true, &index, user, ~0ull);
  pthread_mutex_unlock(&t->lock);
  if (!created || !qv_server__start(s)) {
    __atomic_store_n(&global_force_stop, 10u, __ATOMIC_SEQ_CST);
    qv_server__stop(s);
    qv_server__destroy(s);
    __atomic_store_n(&global_force_stop, 0u, __ATOMIC_SEQ_CST);
    return QV_CLI_FAILURE;
  }
  for (;;) {
    usleep(100000);
    pthread_mutex_lock(&t->lock);
    const int32_t unfinished = __atomic_load_n(&t->unfinished, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&t->lock);
    if (unfinished == 0 || __atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST) != 0) break;
  }
  __atomic_store_n(&global_force_stop, 10u, __ATOMIC_SEQ_CST);
  qv_server__stop(s);
  const int32_t status = history_status(id, user);
  const bool failed = status == QV_TASK_ERROR || status == QV_TASK_CANCELLED;
  // The cause is told where the command is watched, not only in the task's
  // log.
  if (failed && as_main) print_failure(&s->main_failure);
  if (failed && !as_main) print_test_failure(&s->main_failure);
  qv_server__destroy(s);
  __atomic_store_n(&global_force_stop, 0u, __ATOMIC_SEQ_CST);
  return failed ? 1 : 0;
}

int qv_cli__serve_task_main(qv_server_t *s, uint32_t function, qv_buffer_t *buffer) {
  qv_task_pool_t *t = &s->tasks;
  int32_t index = -1;
  pthread_mutex_lock(&t->lock);
  const int64_t id = qv_server__new_task_id(s);
  const bool created = qv_server__new_task(s, -1, false, function, id, -1, false, &index, 1, ~0ull);
  pthread_mutex_unlock(&t->lock);
  if (!created) return QV_CLI_FAILURE;
  qv_machine_t *m = static_cast<qv_machine_t *>(qv_calloc_tls(sizeof(qv_machine_t)));
  uint64_t budget = s->cache_bytes;
  if (budget < QV_SERVER_MIN_WORKER_CACHE) budget = QV_SERVER_MIN_WORKER_CACHE;
  if (m == nullptr || !qv_machine__init(m, budget)) {
    if (m != nullptr) qv_free_tls(m, sizeof(qv_machine_t));
    return QV_CLI_FAILURE;
  }
  m->server = s;
  m->program = s->program;
  buffer->size = 0;
  qv_buffer__prepare(buffer, 4096);
  qv_buffer_t failure{};
  const uint32_t status = qv_worker_qv__task_run(s, m, buffer, index, &failure);
  buffer->size = 0;
  // The server does not start: the operator is told why, not only the
  // task's log.
  if (status != 0) print_failure(&failure);
  if (failure.data != nullptr) qv_free_tls(failure.data, failure.capacity);
  qv_machine__clear(m);
  qv_free_tls(m, sizeof(qv_machine_t));
  return (int)status;
}

}  // extern "C"
