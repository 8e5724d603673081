// The run command: one function of the prepared program, by default main,
// executed once against the project's store, its result printed as JSON.
#include <unistd.h>

#include <cstring>

#include "cli/cli.h"
#include "cli/run_support.h"
#include "foundation/os.h"
#include "qv/log.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/store.h"

namespace {

// The store of a run: opened (made, in a new project) at the call's first
// use of it, so that a call that never reads or writes stored data neither
// pays for opening it nor maps its address range.
struct run_store_t {
  uint64_t bytes;
  uint32_t readers;
  struct MDBX_env *env;
  uint32_t dbi;
};

bool open_run_store(qv_machine_t *m) {
  run_store_t *s = static_cast<run_store_t *>(m->open_store_arg);
  s->env = qv_cli__open_store(s->bytes, s->readers);
  if (s->env == nullptr) {
    fputs("can't open cache storage\n", stderr);
    return false;
  }
  if (!qv_store__create_world(s->env, nullptr, &s->dbi) || !qv_machine__start(m, s->env, s->dbi)) {
    fputs("can't start cache storage qvdata/store/data.bin\n", stderr);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int qv_cli__run(qv_program_t *program, uint32_t function, qv_buffer_t *buffer, uint64_t cache_bytes,
                uint64_t store_bytes, uint32_t readers, int32_t log_fd, uint32_t log_level, uint32_t user) {
  (void)buffer;
  qv_machine_t *m = static_cast<qv_machine_t *>(qv_calloc_tls(sizeof(qv_machine_t)));
  if (m == nullptr || !qv_machine__init(m, cache_bytes)) {
    if (m != nullptr) qv_free_tls(m, sizeof(qv_machine_t));
    fputs("can't open cache storage\n", stderr);
    return QV_CLI_FAILURE;
  }
  m->program = program;
  m->out_fd = log_fd;
  m->out_lock = nullptr;
  m->log_level = log_level;
  m->task_index = -1;
  m->user_id = user;
  // The command line runs on behalf of the project's operator: every permission.
  m->permissions = UINT64_MAX;
  m->mode = QV_MODE_WRITE;

  int status = QV_CLI_FAILURE;
  run_store_t store = {store_bytes, readers, nullptr, 0};
  m->open_store_arg = &store;
  m->open_store = open_run_store;
  // The program's own code allocates as the rest of the runtime does.
  qv_memory__close_region();
  const bool pushed = qv_machine__push_call(m, function);
  m->time = QV_TIME_LATEST;
  if (pushed) {
    qv_machine__exec(m, &global_force_stop);
    qv_cli__explain_interrupt(m, function);
  } else {
    qv_cli__report_call_error(m);
  }
  // Text printed without a line end is still held: it goes out before the
  // result or the error.
  qv_log__flush(m);
  // The result is rendered while the blocks it may hold objects of are
  // alive, and shown only once the call's changes are committed: a call
  // whose commit fails has not happened.
  qv_cli__check_result(m);
  // A call whose output could not be written has failed: nothing it
  // changed is committed.
  if (qv_log__output_error() != 0 && m->error_code == QV_ERROR_NONE) m->error_code = QV_ERROR_RUNTIME_ERROR;
  qv_buffer_t text{};
  qv_cli__render_result(m, &text);
  const bool store_failed = m->store_failed != 0;
  if (!qv_machine__stop(m)) {
    text.size = 0;
    if (!store_failed) {
      // The cause, when the stop has one, is all the user needs to read.
      if (m->error_code != QV_ERROR_NONE && m->error_msg.size != 0)
        qv_cli__report_call_error(m);
      else
        fputs("can't stop cache storage\n", stderr);
    }
  } else {
    status = (int)m->error_code;
  }
  qv_cli__show_result(&text);
  m->open_store = nullptr;
  if (store.env != nullptr) qv_store__close_env(store.env, store.dbi);
  qv_machine__clear(m);
  qv_free_tls(m, sizeof(qv_machine_t));
  return status;
}

int qv_cli__run_command(qv_cli_t *cli) {
  qv_program_t *program = &cli->program;
  const char *name = cli->args.name != nullptr ? cli->args.name : "main";
  const uint32_t index = qv_program__resolve_uri(program, name, (uint32_t)strlen(name));
  if (index == 0 || index >= program->functions.size) {
    fputs("unresolved main in program\n", stderr);
    return QV_CLI_FAILURE;
  }
  const qv_program_function_t *f = &program->functions.data[index];
  if (f->owner != 0 && !f->is_static) {
    fputs("only static function or module function are accepted as main\n", stderr);
    return QV_CLI_FAILURE;
  }
  if (f->param_count != 0) {
    fputs("Main function cannot have parameters. ", stderr);
    if (f->module != 0 && f->module < program->modules.table.size) {
      qv_cli__put_symbol(stderr, program, program->modules.table.data[f->module].name);
      fputc('.', stderr);
    }
    qv_cli__put_symbol(stderr, program, f->name);
    fprintf(stderr, " has %u.\n", (unsigned)f->param_count);
    return QV_CLI_FAILURE;
  }
  if (f->is_task) return qv_cli__run_task(cli, index, true);
  return qv_cli__run(program, index, &cli->buffer, qv_cli__megabytes(cli->values.slots[QV_OPT_CACHE].i64),
                     qv_cli__megabytes(cli->values.slots[QV_OPT_STORE].i64), qv_cli__readers(&cli->values),
                     cli->log_fd, cli->log_level, qv_cli__user(&cli->values));
}

}  // extern "C"
