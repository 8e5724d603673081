// The serve command: the server is created, the program's main runs once,
// the threads start and the main thread waits for a stop signal.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "cli/cli.h"
#include "cli/run_support.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "server/openid.h"
#include "server/periodic.h"
#include "server/server.h"

namespace {

}  // namespace

// Turns the parsed option values into server options and takes a server from creation to shutdown.
// The command sets up the OpenID provider, creates the server, prepares the periodic tasks and
// runs the program's main if it has one; a failure in these steps ends the command before the
// server is started. Then the stop signals are blocked, the server starts and the thread sleeps in
// sigwait. A failed start, an early stop and a normal signal all lead to the same shutdown
// sequence at the end.
extern "C" qv_server_options_t qv_cli__server_options(const qv_cli_t *cli) {
  const qv_env_value_t *v = cli->values.slots;
  qv_server_options_t o{};
  o.cache_mb = v[QV_OPT_CACHE].i64;
  o.store_mb = v[QV_OPT_STORE].i64;
  o.io_workers = v[QV_OPT_IO_WORKERS].i64;
  o.front_workers = v[QV_OPT_FRONT_WORKERS].i64;
  o.task_workers = v[QV_OPT_TASK_WORKERS].i64;
  o.port = v[QV_OPT_PORT].i64;
  o.user = v[QV_OPT_USER].i64;
  o.validity = v[QV_OPT_VALIDITY].i64;
  o.request_pool_capacity = v[QV_OPT_REQUEST_POOL_CAPACITY].i64;
  o.task_pool_capacity = v[QV_OPT_TASK_POOL_CAPACITY].i64;
  o.log_level = cli->log_level;
  o.unsecure = v[QV_OPT_UNSECURE].flag;
  o.keep_alive = v[QV_OPT_KEEP_ALIVE].flag;
  o.webroot = v[QV_OPT_WEBROOT].str;
  o.oid_public_key = v[QV_OPT_OID_PUBLIC_KEY].str;
  o.oid_config_url = v[QV_OPT_OID_CONFIG_URL].str;
  o.oid_client_id = v[QV_OPT_OID_CLIENT_ID].str;
  return o;
}

namespace {

void block_stop_signals(sigset_t *set) {
  sigemptyset(set);
  for (int s : {SIGABRT, SIGINT, SIGTERM, SIGHUP}) {
    if (sigaddset(set, s) != 0) perror("sigaddset");
  }
  // SIGPIPE is blocked but kept out of the caller's set: sigwait does not return for it, and a
  // write to a closed connection fails with EPIPE instead of ending the process. Threads created
  // later inherit this mask.
  sigset_t all = *set;
  sigaddset(&all, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The buffer is scratch space shared with the caller: its content is dropped before the line is
// built and again after it is logged.
void log_line(qv_server_t *server, qv_buffer_t *b, const char *text, int64_t number, uint32_t level) {
  b->size = 0;
  qv_buffer__add_cstr(b, text);
  qv_buffer__add_int(b, number, 0);
  qv_log__server_log(server, b, level);
  b->size = 0;
}

}  // namespace

extern "C" {

// Runs one function in a transaction of its own on a temporary machine, using the store the server
// already has open. Returns QV_CLI_FAILURE when the machine, the start or the commit fails,
// otherwise the call's own error code.
int qv_cli__run_server_main(qv_server_t *server, uint32_t user, uint32_t function, const volatile uint32_t *stop) {
  qv_machine_t *m = static_cast<qv_machine_t *>(qv_calloc_tls(sizeof(qv_machine_t)));
  uint64_t budget = server->cache_bytes;
  if (budget < QV_SERVER_MIN_WORKER_CACHE) budget = QV_SERVER_MIN_WORKER_CACHE;
  if (m == nullptr || !qv_machine__init(m, budget)) {
    if (m != nullptr) qv_free_tls(m, sizeof(qv_machine_t));
    fputs("unhandled error!\n", stderr);
    return QV_CLI_FAILURE;
  }
  m->server = server;
  m->program = server->program;
  m->out_fd = server->log_fd;
  // The log descriptor belongs to the server, so this machine takes the server's lock for it too.
  m->out_lock = &server->log_lock;
  m->log_level = server->log_level;
  m->task_index = -1;
  m->mode = QV_MODE_WRITE;
  m->user_id = user;
  m->permissions = ~0ull;
  int status = QV_CLI_FAILURE;
  const bool pushed = qv_machine__push_call(m, function);
  if (!qv_machine__start(m, server->env, server->world.dbi)) {
    fputs("can't start cache storage qvdata/store/data.bin\n", stderr);
  } else {
    m->time = QV_TIME_LATEST;
    if (pushed) {
      qv_machine__exec(m, stop);
      qv_cli__explain_interrupt(m, function);
    } else {
      qv_cli__report_call_error(m);
    }
    qv_buffer_t text{};
    // Rendered before the stop, while the machine still holds the result, but shown only after it,
    // when the outcome of the commit is known.
    qv_cli__render_result(m, &text);
    qv_log__flush(m);
    if (!qv_machine__stop(m)) {
      text.size = 0;  // the call has not happened
      // The cause, when the stop has one, is all the operator needs to read.
      if (m->error_code != QV_ERROR_NONE && m->error_msg.size != 0)
        qv_cli__report_call_error(m);
      else
        fputs("unhandled error!\n", stderr);
    } else {
      // A stop that succeeds does not mean that main did: an error raised by the call is passed on
      // here, and the serve command then gives up before starting.
      status = (int)m->error_code;
    }
    qv_cli__show_result(&text);
  }
  qv_machine__clear(m);
  qv_free_tls(m, sizeof(qv_machine_t));
  return status;
}

int qv_cli__serve_command(qv_cli_t *cli) {
  const qv_server_options_t options = qv_cli__server_options(cli);
  // The provider's keys are loaded before the server listens.
  const qv_openid_options_t oid_options = {options.oid_public_key, options.oid_config_url, options.oid_client_id};
  qv_openid_t *oid = nullptr;
  if (!qv_openid__setup(&cli->program, &oid_options, &cli->buffer, &oid)) return QV_CLI_FAILURE;
  qv_server_t *server = qv_server__create(&cli->program, &cli->buffer, &options, cli->log_fd);
  if (server == nullptr) {
    // The server that would have held the provider does not exist, so it is released directly;
    // once it is attached below, it is released through the server.
    qv_openid__destroy(oid);
    return QV_CLI_FAILURE;
  }
  server->openid = oid;
  qv_program_t *program = &cli->program;
  int status = QV_CLI_OK;
  // The periodic tasks of the last run are there before main runs.
  if (!qv_periodic__init(server, &cli->buffer)) {
    fputs("unhandled error!\n", stderr);
    status = QV_CLI_FAILURE;
  }
  const uint32_t main = qv_program__resolve_uri(program, "main", 4);
  // A program without a main is served all the same: index 0 skips this block and the status stays
  // QV_CLI_OK.
  if (status == QV_CLI_OK && main != 0 && main < program->functions.size) {
    const qv_program_function_t *f = &program->functions.data[main];
    if (f->param_count != 0) {
      fputs("Main function cannot have parameters. ", stderr);
      if (f->module != 0 && f->module < program->modules.table.size) {
        qv_cli__put_symbol(stderr, program, program->modules.table.data[f->module].name);
        fputc('.', stderr);
      }
      qv_cli__put_symbol(stderr, program, f->name);
      fprintf(stderr, " has %u.\n", (unsigned)f->param_count);
      status = QV_CLI_FAILURE;
    } else if (f->is_task) {
      status = qv_cli__serve_task_main(server, main, &cli->buffer);
    } else {
      // Main runs as user 1 here, whatever the user option says.
      status = qv_cli__run_server_main(server, 1, main, &global_force_stop);
    }
  }
  if (status != QV_CLI_OK) {
    qv_server_openid__destroy(server);
    qv_server__destroy(server);
    return status;
  }
  // The stop signals are blocked before any thread starts, so that they
  // reach this thread's sigwait only.
  sigset_t set;
  block_stop_signals(&set);
  server->main_thread = pthread_self();
  server->has_main_thread = 1;
  // A stop word already set means that a stop was asked for during start-up: nothing is started,
  // and control goes straight to the shutdown with the status still QV_CLI_OK.
  if (__atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST) == 0) {
    // Tasks accepted by the last run and not finished by it go first.
    qv_task_pool__recover(server, &cli->buffer);
    if (!qv_server__start(server)) {
      perror("unable to start Quivane server");
      status = QV_CLI_FAILURE;
    } else {
      log_line(server, &cli->buffer, "Quivane is serving on port: ", cli->values.slots[QV_OPT_PORT].i64, QV_LOG_INFO);
      // A missing listening socket is only a warning: the server keeps running until a signal
      // comes.
      if (server->listen_fd < 0)
        log_line(server, &cli->buffer, "no socket is open, no connection is accepted: the port is ",
                 cli->values.slots[QV_OPT_PORT].i64, QV_LOG_WARN);
      if (server->security.default_user != 0)
        log_line(server, &cli->buffer, "Impersonate mode with user ", server->security.default_user, QV_LOG_WARN);
      int signal_number = 0;
      // A stop signal that arrived after the blocking above is still pending and is returned at
      // once, so none is lost while the server starts.
      if (sigwait(&set, &signal_number) != 0) perror("sigwait");
      // A store left unusable by a failed commit stops the server (its
      // cause is logged): the status says it did not end as asked.
      if (__atomic_load_n(&server->store_failure, __ATOMIC_SEQ_CST) != 0) status = QV_CLI_FAILURE;
    }
  }
  // Set before the stop, so that machines and worker loops still running see the word and end.
  __atomic_store_n(&global_force_stop, 15u, __ATOMIC_SEQ_CST);
  qv_server__stop(server);
  qv_server_openid__destroy(server);
  qv_server__destroy(server);
  return status;
}

}  // extern "C"
