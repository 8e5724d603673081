// The runtime library's PeriodicTask natives: the list of periodic tasks
// of the serving server, read and replaced (all of it with
// policy.all.write, else the caller's own part). Elsewhere (a run, a test,
// a task main under run) there is no list and they fail.
#include "lib/core/native.h"
#include "qv/array.h"
#include "qv/memory.h"
#include "server/periodic.h"
#include "server/server.h"

namespace {

const char kServeOnly[] = "periodic tasks can only be operated from a serve context: PeriodicTask.";

qv_periodic_kernel_t *kernel(qv_machine_t *m, const char *function) {
  qv_server_t *s = static_cast<qv_server_t *>(m->server);
  if (s != nullptr && s->tasks.periodic != nullptr) return s->tasks.periodic;
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kServeOnly);
  qv_native__msg(m, function);
  return nullptr;
}

}  // namespace

extern "C" {

void qv_runtime_PeriodicTask__all(qv_machine_t *m) {
  qv_periodic_kernel_t *k = kernel(m, "all");
  if (k == nullptr) return;
  qv_object_t *copy = qv_periodic__list(static_cast<qv_server_t *>(m->server), m);
  if (copy == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, copy);
}

void qv_runtime_PeriodicTask__set(qv_machine_t *m) {
  qv_periodic_kernel_t *k = kernel(m, "set");
  if (k == nullptr) return;
  qv_object_t *tasks = qv_native__object_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0), qv_core_Array);
  if (tasks == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "PeriodicTask.set needs an Array of PeriodicTask");
  if (qv_periodic__update(static_cast<qv_server_t *>(m->server), m, tasks, true)) qv_native__result_null(m);
}

}  // extern "C"
