// A store environment that a failed commit left unusable: libmdbx refuses
// every transaction after a write that failed in the middle (a full disk),
// and only closing and opening the environment again helps. The server does
// not go on answering every call with an error: it logs the cause once and
// stops, with a failure status, for a supervisor to start it again.
#include <signal.h>
#include <string.h>
#include <sys/statvfs.h>

#include "qv/log.h"
#include "qv/memory.h"
#include "qv/store.h"
#include "server/server.h"

namespace {
const char kStoreDirectory[] = "qvdata/store";
}

extern "C" {

bool qv_server__check_store(qv_server_t *s, const qv_machine_t *m) {
  if (__atomic_load_n(&s->store_failure, __ATOMIC_SEQ_CST) != 0) return true;
  const int code = qv_store__env_failure(s->env);
  if (code == 0) return false;
  int32_t none = 0;
  if (!__atomic_compare_exchange_n(&s->store_failure, &none, (int32_t)code, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return true;
  const int cause = m != nullptr && m->store.commit_error != 0 ? m->store.commit_error : code;
  qv_buffer_t line = {};
  qv_buffer__add_cstr(&line, "the store cannot be written after a failed commit (");
  qv_buffer__add_cstr(&line, qv_store__strerror(cause));
  // libmdbx names the failed write, not why it failed: a full disk is the
  // usual cause and the one to tell.
  struct statvfs fs;
  if (statvfs(kStoreDirectory, &fs) == 0 && fs.f_bavail == 0)
    qv_buffer__add_cstr(&line, "; no space is left on the device of the store");
  qv_buffer__add_cstr(&line, "): the server stops; start it again once the cause is removed");
  qv_log__server_log(s, &line, QV_LOG_ERROR);
  if (line.data != nullptr) qv_free_tls(line.data, line.capacity);
  return true;
}

void qv_server__stop_if_store_failed(qv_server_t *s) {
  if (__atomic_load_n(&s->store_failure, __ATOMIC_SEQ_CST) == 0 || !s->has_main_thread) return;
  if (__atomic_exchange_n(&s->store_stop_asked, (uint8_t)1, __ATOMIC_SEQ_CST) != 0) return;
  pthread_kill(s->main_thread, SIGTERM);
}

}  // extern "C"
