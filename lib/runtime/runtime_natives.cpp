// Runtime: facts about the running system, a pause, and read access to
// module variables by name.
#include <errno.h>
#include <time.h>

#include <initializer_list>

#include "cli/globals.h"
#include "compiler/project.h"
#include "lib/core/native.h"
#include "lib/runtime/system_natives.h"
#include "qv/std_types.h"
#include "qv/store.h"

namespace {

// The longest step of a pause between two looks at the stop word (us).
constexpr int64_t kSleepStep = 10000;

// Sets a field of a plain object by name; an object value gives up the
// reference the caller held.
void set_field(qv_object_t *o, const char *name, uint64_t v, qv_type_t tag, qv_machine_t *m) {
  const uint32_t symbol = qv_program__resolve_symbol(m->program, name, (uint32_t)strlen(name));
  if (symbol != 0) qv_object__set(o, symbol, v, tag, m);
  if (tag == QV_OBJECT && v != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(v), m);
}

void set_string(qv_object_t *o, const char *name, const char *text, qv_machine_t *m) {
  set_field(o, name, (uint64_t)(uintptr_t)qv_core_string__create_from(text, strlen(text)), QV_OBJECT, m);
}

// The store's figures seen through the machine's transaction, or null.
qv_object_t *store_stats(qv_machine_t *m) {
  if (!qv_machine__need_store(m)) return nullptr;
  const qv_store_t *s = &m->store;
  if (s->env == nullptr || qv_runtime_StoreStat == 0) return nullptr;
  const bool write = s->write_txn != nullptr;
  MDBX_txn *txn = write ? s->write_txn : s->read_txn;
  if (txn == nullptr) return nullptr;
  qv_object_t *stat = qv_object__create_by_type_id(m->program, qv_runtime_StoreStat);
  if (stat == nullptr) return nullptr;
  // The figures count the pages listed in libmdbx's free-page table (0),
  // whichever transaction reads them; the data table holds blocks.
  const bool filled = qv_store_stat__fill(s->env, txn, 0, stat, m);
  if (filled && m->error_code == QV_ERROR_NONE) return stat;
  qv_object__un_mark(stat, m);
  m->error_code = QV_ERROR_NONE;
  m->error_msg.size = 0;
  return nullptr;
}

}  // namespace

extern "C" {

// The serving server's figures (io, background and foreground threads, cache
// bytes, machine contexts), given by the server when it is linked in.
void qv_server__runtime_figures(const void *server, int64_t figures[5]) __attribute__((weak));

// Outside serve mode (no server record) the thread and memory figures are 0.
void qv_runtime_Runtime__info(qv_machine_t *m) {
  if (qv_runtime_RuntimeInfo == 0) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "RuntimeInfo is not bound");
  qv_object_t *info = qv_object__create_by_type_id(m->program, qv_runtime_RuntimeInfo);
  if (info == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  set_string(info, "version", qv_version, m);
  if (m->program->version != 0)
    set_field(info, "program_version",
              (uint64_t)(uintptr_t)&qv_program__get_symbol(m->program, m->program->version)->header, QV_OBJECT, m);
  set_string(info, "arch", qv_target, m);
  set_field(info, "timezone", (uint64_t)(uint32_t)qv_global_tz << 32 | qv_core_TimeZone, QV_ENUM, m);
  int64_t figures[5] = {0, 0, 0, 0, 0};
  int64_t mem_worker = 0;
  if (m->server != nullptr && qv_server__runtime_figures != nullptr) {
    qv_server__runtime_figures(m->server, figures);
    mem_worker = (int64_t)m->cache.limit;
  }
  const char *const names[] = {"io_threads", "bg_threads", "fg_threads", "mem_total", "nb_ctx"};
  for (int i = 0; i < 5; i++) set_field(info, names[i], (uint64_t)figures[i], QV_INT, m);
  set_field(info, "mem_worker", (uint64_t)mem_worker, QV_INT, m);
  qv_object_t *stats = store_stats(m);
  if (stats != nullptr) set_field(info, "store_stats", (uint64_t)(uintptr_t)stats, QV_OBJECT, m);
  qv_native__result_new(m, info);
}

// Sleeps for the whole duration (no wrap at 2^32 microseconds), in steps of
// at most kSleepStep microseconds, each followed by a look at the stop word
// of the running call: a served call whose time ran out, a cancelled task
// or a stopping server ends its pause at once (the machine then ends the
// call), instead of holding its worker to the end of a long one. A signal
// sent to the thread (the server wakes its threads so when it stops) ends
// the pause as well.
void qv_runtime_Runtime__sleep(qv_machine_t *m) {
  const int64_t us = qv_native__arg_i64(m, 0);
  if (us <= 0) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t start = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
  const int64_t end = us > INT64_MAX - start ? INT64_MAX : start + us;
  for (int64_t at = start; at < end && !qv_machine__stop_requested(m);) {
    const int64_t until = end - at > kSleepStep ? at + kSleepStep : end;
    struct timespec t;
    t.tv_sec = (time_t)(until / 1000000);
    t.tv_nsec = (long)(until % 1000000) * 1000;
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    at = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
  }
}

// Answered by the server over HTTP; nothing to do on a machine.
void qv_runtime_Runtime__abi(qv_machine_t *) {}
void qv_runtime_Runtime__abi_headers(qv_machine_t *) {}

// The module variable named "module.variable", with its tag; null when the
// root has no such field.
void qv_runtime_Runtime__readModVar(qv_machine_t *m) {
  if (!qv_runtime__permitted(m, "read", "Runtime::readModVar")) return;
  const qv_core_string_t *s = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (s == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "can't resolve modvar: null");
  const qv_object_t *str = &s->header;
  uint32_t symbol =
      qv_object__owned_by_program(str) ? qv_core_string__symbol_id(str) : qv_program__resolve_symbol(m->program, s->bytes, s->length);
  if (symbol == 0) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "can't resolve modvar: ");
    qv_buffer__add_str(&m->error_msg, s->bytes, s->length);
    return;
  }
  if (m->root == nullptr && !qv_machine__need_store(m)) return;
  if (m->root == nullptr) return qv_native__result_null(m);
  qv_type_t tag = 0;
  const uint64_t v = qv_object__get(m->root, symbol, &tag, m);
  qv_native__result(m, v, tag);
}

}  // extern "C"
