// The test command: the program's @test functions, all of them, those of
// one module, or one named function, with a line per test and a summary.
#include <sys/time.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "cli/cli.h"
#include "cli/run_support.h"
#include "qv/log.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/store.h"

namespace {

struct tally {
  int success = 0;
  int failed = 0;
};

// Sends the lines written so far; a write that fails is noted with its
// cause, which the command reports once at its end.
void flush_out() {
  if (fflush(stdout) != 0) qv_log__note_output_error(errno);
}

int64_t wall_clock_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

int summary(const tally &t) {
  printf("\ntests success: %d, failed: %d\n", t.success, t.failed);
  flush_out();
  return t.failed == 0 ? QV_CLI_OK : QV_CLI_FAILURE;
}

void print_module_name(const qv_program_t *program, uint32_t module) {
  if (module != 0 && module < program->modules.table.size)
    qv_cli__put_symbol(stdout, program, program->modules.table.data[module].name);
  fputc('\n', stdout);
}

void print_test_name(const qv_program_t *program, const qv_program_function_t *f) {
  fputc('\t', stdout);
  qv_cli__put_symbol(stdout, program, f->name);
  fputs(": ", stdout);
  flush_out();
}

// What a test wrote on its line: nothing, whole lines, or text that left
// the line open (a result is written without a line end).
enum written_t { WRITTEN_NOTHING = 0, WRITTEN_LINES = 1, WRITTEN_OPEN = 2 };

// The verdict of a test. After what the test printed, or its result, the
// verdict goes on a line of its own that names the test again.
void judge(tally *t, const qv_program_t *program, const qv_program_function_t *f, int written, bool ok,
           int64_t elapsed) {
  if (ok) {
    if (written == WRITTEN_OPEN) fputc('\n', stdout);
    if (written != WRITTEN_NOTHING) print_test_name(program, f);
    printf("ok (%" PRId64 " us)\n", elapsed);
    t->success++;
  } else {
    fputc('\n', stdout);
    t->failed++;
  }
  flush_out();
}

// One named test, run like main: what it writes is committed.
int run_one(qv_cli_t *cli, uint32_t index) {
  qv_program_t *program = &cli->program;
  const qv_program_function_t *f = &program->functions.data[index];
  tally t;
  // Not a test, or a method (which needs an object to run on, and a test
  // has none of): refused by name, counted as one failed test.
  const char *refusal = !f->is_test ? "' is not a @test function\n"
                        : f->owner != 0 && !f->is_static
                            ? "' is a method: only a static function or a module function can run as a test\n"
                            : nullptr;
  if (refusal != nullptr) {
    fputs("'", stderr);
    qv_cli__put_symbol(stderr, program, f->name);
    fputs(refusal, stderr);
    t.failed = 1;
    summary(t);
    return QV_CLI_FAILURE;
  }
  print_module_name(program, f->module);
  print_test_name(program, f);
  qv_log__stdout_forget();
  const int64_t start = wall_clock_us();
  int status;
  if (f->is_task)
    status = qv_cli__run_task(cli, index, false);
  else
    status = qv_cli__run(program, index, &cli->buffer, qv_cli__megabytes(cli->values.slots[QV_OPT_CACHE].i64),
                         qv_cli__megabytes(cli->values.slots[QV_OPT_STORE].i64), qv_cli__readers(&cli->values),
                         cli->log_fd, cli->log_level, qv_cli__user(&cli->values));
  const int64_t elapsed = wall_clock_us() - start;
  judge(&t, program, f, qv_cli__result_line_open() ? WRITTEN_OPEN : qv_log__stdout_written(), status == 0, elapsed);
  return summary(t);
}

// The tests of modules first..last on one machine. Each test runs in a
// transaction of its own that is never committed, so that every test starts
// from the stored state the command found, whichever tests ran before it.
int run_modules(qv_cli_t *cli, uint32_t first, uint32_t last) {
  qv_program_t *program = &cli->program;
  qv_machine_t *m = qv_machine__create(qv_cli__megabytes(cli->values.slots[QV_OPT_CACHE].i64));
  if (m == nullptr) {
    fputs("can't open cache storage\n", stderr);
    return QV_CLI_FAILURE;
  }
  m->program = program;
  m->out_fd = cli->log_fd;
  m->out_lock = nullptr;
  m->log_level = cli->log_level;
  m->task_index = -1;
  m->user_id = qv_cli__user(&cli->values);
  // The command line runs on behalf of the project's operator: every permission.
  m->permissions = UINT64_MAX;

  struct MDBX_env *env = qv_cli__open_store(qv_cli__megabytes(cli->values.slots[QV_OPT_STORE].i64), 1);
  if (env == nullptr) {
    fputs("can't open cache storage\n", stderr);
    qv_machine__destroy(m);
    return QV_CLI_FAILURE;
  }
  uint32_t dbi = 0;
  m->mode = QV_MODE_WRITE;
  if (!qv_store__create_world(env, nullptr, &dbi)) {
    fputs("can't start cache storage qvdata/store/data.bin\n", stderr);
    qv_store__close_env(env, dbi);
    qv_machine__destroy(m);
    return QV_CLI_FAILURE;
  }
  m->time = QV_TIME_LATEST;

  tally t;
  bool stopped = false;
  for (uint32_t mod = first; mod <= last && mod < program->modules.table.size && !stopped; mod++) {
    const qv_program_u32_table_t *fns = &program->modules.table.data[mod].functions.table;
    bool named = false;
    for (uint32_t k = 0; k < fns->size; k++) {
      const uint32_t index = fns->data[k];
      if (index == 0 || index >= program->functions.size) continue;
      const qv_program_function_t *f = &program->functions.data[index];
      if (!f->is_test) continue;
      if (!named) {
        print_module_name(program, mod);
        named = true;
      }
      print_test_name(program, f);
      // Each test is judged on its own: nothing of the one before stays.
      qv_machine__reset_call(m);
      // A task test runs as the task would: read-only without @write.
      m->mode = f->is_task && f->mode != QV_MODE_WRITE ? QV_MODE_READ : QV_MODE_WRITE;
      qv_log__stdout_forget();
      const int64_t start = wall_clock_us();
      if (!qv_machine__start(m, env, dbi)) {
        fputs("can't start cache storage qvdata/store/data.bin\n", stderr);
        judge(&t, program, f, WRITTEN_NOTHING, false, 0);
        stopped = true;
        break;
      }
      if (qv_machine__push_call(m, index)) {
        qv_machine__exec(m, &global_force_stop);
        qv_cli__explain_interrupt(m, index);
        if (f->is_task) qv_machine__check_read_only(m, index);
      } else {
        qv_cli__report_call_error(m);
      }
      qv_log__flush(m);
      // A result is written without a line end.
      qv_buffer_t result{};
      qv_cli__render_result(m, &result);
      const int written = result.size != 0 ? WRITTEN_OPEN : qv_log__stdout_written();
      qv_cli__show_result(&result);
      const bool ok = m->error_code == 0;
      // Nothing the test wrote is committed.
      qv_machine__reset_call(m);
      m->error_code = QV_ERROR_RUNTIME_ERROR;
      const bool ended = qv_machine__stop(m);
      judge(&t, program, f, written, ok && ended, wall_clock_us() - start);
      if (!ended) {
        fputs("can't stop cache storage\n", stderr);
        stopped = true;
        break;
      }
      // An interrupt ends the test that runs and the command: the tests
      // after it are not started.
      if (__atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST) != 0) {
        stopped = true;
        break;
      }
    }
  }

  qv_store__close_env(env, dbi);
  qv_machine__destroy(m);
  return summary(t);
}

}  // namespace

extern "C" int qv_cli__test_command(qv_cli_t *cli) {
  qv_program_t *program = &cli->program;
  const uint32_t modules = program->modules.table.size;
  const char *name = cli->args.name;
  if (name == nullptr) return modules > 1 ? run_modules(cli, 1, modules - 1) : summary(tally{});

  const uint32_t len = (uint32_t)strlen(name);
  const uint32_t index = qv_program__resolve_uri(program, name, len);
  if (index != 0 && index < program->functions.size) return run_one(cli, index);
  if (strchr(name, '.') == nullptr) {
    const uint32_t symbol = qv_program__resolve_symbol(program, name, len);
    const uint32_t module = symbol != 0 ? qv_program__resolve_module(program, symbol) : 0;
    if (module != 0 && module < modules) return run_modules(cli, module, module);
  }
  fprintf(stderr, "no function or module named '%s' in the program", name);
  // A bare name finds the functions of the project's own module only: a
  // test of that name in another module is named with its module.
  const uint32_t symbol = strchr(name, ':') == nullptr ? qv_program__resolve_symbol(program, name, len) : 0;
  for (uint32_t i = 1; symbol != 0 && i < program->functions.size; i++) {
    const qv_program_function_t *f = &program->functions.data[i];
    if (f->name != symbol || !f->is_test || f->owner != 0 || f->module == 0 || f->module >= modules) continue;
    fputs("; did you mean '", stderr);
    qv_cli__put_symbol(stderr, program, program->modules.table.data[f->module].name);
    fprintf(stderr, "::%s'?", name);
    break;
  }
  fputc('\n', stderr);
  tally t;
  t.failed = 1;
  return summary(t);
}
