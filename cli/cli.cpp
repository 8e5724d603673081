// The command line's entry: start-up of the process, the argument grammar,
// the dispatch on the command word and the end of a command.
#include "cli/cli.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cli/run_support.h"
#include "cli/version.h"
#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "foundation/general_paths.h"
#include "qv/log.h"
#include "qv/memory.h"

// The shared TLS client configuration; the runtime library provides it when
// it is built in.
extern "C" bool qv_ssl_ca__start(void) __attribute__((weak));
extern "C" bool qv_ssl_ca__stop(void) __attribute__((weak));

namespace {

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Whether two descriptors write to the same file (a terminal, a pipe).
bool same_stream(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

uint32_t input_kind(const char *word) {
  const char *dot = strrchr(word, '.');
  if (dot == nullptr) return QV_CLI_INPUT_NONE;
  if (starts_with(dot, ".qvl")) return QV_CLI_INPUT_SOURCE;
  if (starts_with(dot, ".qvp")) return QV_CLI_INPUT_IMAGE;
  return QV_CLI_INPUT_NONE;
}

int print_project_version(bool full) {
  qv_buffer_t b = {};
  if (qv_version__fill(&b, full))
    printf("%.*s\n", (int)b.size, reinterpret_cast<const char *>(b.data));
  else
    fputs("0.0.0\n", stdout);
  if (b.data != nullptr) qv_free_tls(b.data, b.capacity);
  return QV_CLI_OK;
}

// The words that print what the executable itself knows, its usage or its
// version, and end the command line wherever they stand.
enum info_word_t { INFO_NONE, INFO_HELP, INFO_VERSION, INFO_VERSION_FULL };

info_word_t info_word(const char *a) {
  if (!strcmp(a, "help") || !strcmp(a, "-h") || !strcmp(a, "--help")) return INFO_HELP;
  if (!strcmp(a, "version") || !strcmp(a, "-v") || !strcmp(a, "--version")) return INFO_VERSION;
  if (!strcmp(a, "-vv") || !strcmp(a, "--version-full")) return INFO_VERSION_FULL;
  return INFO_NONE;
}

// Prints what a short form asks for.
int print_info(info_word_t info, const qv_env_values_t *values, int32_t command) {
  if (info == INFO_HELP) {
    qv_cli__usage_to(stdout, values, command);
    return QV_CLI_OK;
  }
  if (info == INFO_VERSION) {
    const char *plus = strchr(qv_version, '+');
    if (plus != nullptr)
      printf("%.*s\n", (int)(plus - qv_version), qv_version);
    else
      printf("%s\n", qv_version);
    return QV_CLI_OK;
  }
#if defined(QV_TEST_BUILD)
  // The test build says when it runs by the general paths.
  if (qv_general_paths) {
    printf("%s (%s) general paths\n", qv_version, qv_target);
    return QV_CLI_OK;
  }
#endif
  printf("%s (%s)\n", qv_version, qv_target);
  return QV_CLI_OK;
}

void install_signal_handlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = qv_cli__trap_halt;
  sigemptyset(&sa.sa_mask);
  static const int signals[] = {SIGABRT, SIGINT, SIGTERM, SIGHUP};
  for (int s : signals) sigaction(s, &sa, nullptr);
}

bool exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// A file named on the command line that is not there (or is a folder) is
// reported before anything is made: no qvdata/ in the working directory.
// build ends with the compile error's code, as when compiling it.
int input_status(const qv_cli_t *cli) {
  const char *input = cli->args.input;
  struct stat st;
  const bool found = stat(input, &st) == 0;
  if (found && !S_ISDIR(st.st_mode)) return QV_CLI_OK;
  const char *cause = found ? strerror(EISDIR) : strerror(errno);
  if (cli->args.input_kind == QV_CLI_INPUT_IMAGE) {
    fprintf(stderr, "can't open the compiled program %s: %s\n", input, cause);
    return QV_CLI_FAILURE;
  }
  fprintf(stderr, "%s\n at %s:0:0 (%s)\n", found ? "file read error" : "file not found", input, cause);
  if (cli->args.command != QV_CMD_BUILD) return QV_CLI_FAILURE;
  return found ? QV_CERR_FILE_READ : QV_CERR_FILE_NOT_FOUND;
}

}  // namespace

// build, run, test, serve and codegen work on a project: a source or image
// named on the command line, the sources of the working directory, its
// built program, or (except for build) the program stored by an earlier
// run. Without any, they say so and do nothing.
int qv_cli__project_status(const qv_cli_t *cli) {
  const int32_t command = cli->args.command;
  if (cli->args.input != nullptr) return input_status(cli);
  if (exists("project.qvl") || exists("project.qvp")) return QV_CLI_OK;
  if (command != QV_CMD_BUILD && exists("qvdata/project.qvp")) return QV_CLI_OK;
  const char *word = qv_cli_commands[command].word;
  char cwd[4096];
  const char *here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  if (command == QV_CMD_CODEGEN) {
    fprintf(stderr,
            "no project.qvl in %s: start 'quivane codegen' in the folder of a project, or name its source file "
            "(quivane codegen --target=%s path/to/project.qvl %s)\n",
            here, cli->values.slots[QV_OPT_TARGET].str, cli->args.name);
    return QV_CLI_FAILURE;
  }
  fprintf(stderr,
          "no project.qvl in %s: start 'quivane %s' in the folder of a project, or name its source file "
          "(quivane %s path/to/project.qvl)\n",
          here, word, word);
  return QV_CLI_FAILURE;
}

namespace {

void free_buffer(qv_buffer_t *b) {
  if (b->data != nullptr) qv_free_tls(b->data, b->capacity);
  *b = qv_buffer_t{};
}

// A run or test whose output could not all be written has failed: one
// message names the cause.
int output_status(int status) {
  if (fflush(stdout) != 0)
    qv_log__note_output_error(errno);
  else if (ferror(stdout))
    qv_log__note_output_error(EIO);
  if (qv_log__output_error() == 0) return status;
  qv_log__report_output_error();
  return status != 0 ? status : QV_CLI_FAILURE;
}

int dispatch(qv_cli_t *cli) {
  const int32_t command = cli->args.command;
  // An option after the file or the function would be taken for the
  // function's name (or the file for the program) and reported as such.
  if (cli->args.positional != 0) {
    const char *last = cli->args.name != nullptr ? cli->args.name : cli->args.input;
    if (last != nullptr && last[0] == '-' && (last[1] == '-' || info_word(last) != INFO_NONE)) {
      fprintf(stderr, "wrong command option: %s (options come before the file and the function name)\n", last);
      return QV_CLI_USAGE;
    }
  }
  // The word before the function (or the output folder) names the program
  // to use; any other word would be passed over without a word.
  if (command != QV_CMD_GENERATE && cli->args.input != nullptr && cli->args.input_kind == QV_CLI_INPUT_NONE) {
    fprintf(stderr, "'%s' is neither a source file (.qvl) nor a compiled program (.qvp)\n", cli->args.input);
    return QV_CLI_USAGE;
  }
  if (command == QV_CMD_BUILD || command == QV_CMD_RUN || command == QV_CMD_TEST || command == QV_CMD_SERVE) {
    const int status = qv_cli__project_status(cli);
    if (status != QV_CLI_OK) return status;
  }
  // The start-up region serves the set-up of a program for run, test and
  // serve; run closes it when the program starts (see qv_cli__run).
  if (command != QV_CMD_RUN && command != QV_CMD_TEST && command != QV_CMD_SERVE) qv_memory__close_region();
  switch (command) {
    case QV_CMD_BUILD:
      return qv_cli__build_command(cli);
    case QV_CMD_RUN: {
      int status = qv_cli__prepare(cli, true);
      return output_status(status != 0 ? status : qv_cli__run_command(cli));
    }
    case QV_CMD_TEST: {
      int status = qv_cli__prepare(cli, false);
      qv_memory__close_region();
      return output_status(status != 0 ? status : qv_cli__test_command(cli));
    }
    case QV_CMD_CLEANUP:
      return qv_cli__cleanup_command(cli);
    case QV_CMD_PRINT:
      return qv_cli__print(&cli->buffer);
    case QV_CMD_GENERATE:
      if (cli->args.positional != 2) {
        fputs("wrong number of arguments\n", stderr);
        return QV_CLI_USAGE;
      }
      return qv_cli__generate(cli->args.input, cli->args.name, cli->args.lifecycle != 0, &cli->buffer);
    case QV_CMD_CODEGEN:
      return qv_cli__codegen_command(cli);
    case QV_CMD_INIT:
      // A server holds the project while it runs: a new key or policy would
      // be overwritten by its own, and the tokens it made would still pass.
      if (!qv_cli__lock_project(cli)) return QV_CLI_FAILURE;
      return qv_cli__init(cli->values.slots[QV_OPT_ROOT_PASS].str, cli->values.slots[QV_OPT_FORCE].flag != 0,
                          &cli->buffer);
    case QV_CMD_SERVE: {
      int status = qv_cli__prepare(cli, true);
      qv_memory__close_region();
      return status != 0 ? status : qv_cli__serve_command(cli);
    }
    default:
      qv_cli__usage(&cli->values, QV_CMD_NONE, &cli->buffer);
      return QV_CLI_USAGE;
  }
}

}  // namespace

extern "C" {

void qv_cli__trap_halt(int signal_number) {
  __atomic_exchange_n(&global_force_stop, (uint32_t)signal_number, __ATOMIC_SEQ_CST);
}

int qv_cli__exit_status(int status, FILE *err) {
  if (status >= 0 && status <= 255) return status;
  fprintf(err, "error code %d does not fit an exit status, exiting with %d\n", status, QV_CLI_FAILURE);
  fflush(err);
  return QV_CLI_FAILURE;
}

bool qv_cli__prints_only(int argc, char *const *argv) {
  return argc >= 2 && argv != nullptr && argv[1] != nullptr && info_word(argv[1]) != INFO_NONE;
}

int qv_cli__parse_args(qv_env_values_t *values, int argc, char **argv, qv_cli_args_t *args) {
  memset(args, 0, sizeof *args);
  const char *mode = values->slots[QV_OPT_MODE].str;
  if (mode != nullptr && starts_with(mode, "serve"))
    args->command = QV_CMD_SERVE;
  else if (mode != nullptr && starts_with(mode, "run"))
    args->command = QV_CMD_RUN;

  int i = 1;
  for (; i < argc; i++) {
    const char *a = argv[i];
    if (starts_with(a, "build-version-full")) return print_project_version(true);
    if (starts_with(a, "build-version")) return print_project_version(false);
    const info_word_t info = info_word(a);
    if (info != INFO_NONE) return print_info(info, values, args->command);
    if (!strcmp(a, "--lifecycle")) {
      args->lifecycle = 1;
      continue;
    }
    if (starts_with(a, "--")) {
      if (!qv_env__parse_str(values, true, a + 2, args->command)) {
        fprintf(stderr, "wrong command option: %s\n", a);
        return QV_CLI_USAGE;
      }
      continue;
    }
    if (args->command == QV_CMD_NONE && qv_env__match_mode(a, &args->command)) continue;
    break;
  }

  const int rest = argc - i;
  if (args->command == QV_CMD_NONE && rest > 0) {
    // Not one of the command words: saying so before the list of them.
    fprintf(stderr, "unknown command '%s'\n", argv[i]);
    fflush(stderr);
    qv_cli__usage_to(stdout, values, QV_CMD_NONE);
    return QV_CLI_USAGE;
  }
  // A short form after the file and the function, as the usage shows it
  // (its dashed spelling: "help" or "version" there names a function).
  if (args->command != QV_CMD_NONE && rest > 0 && rest <= 3 && argv[argc - 1][0] == '-') {
    const info_word_t info = info_word(argv[argc - 1]);
    if (info != INFO_NONE) return print_info(info, values, args->command);
  }
  if (rest >= 3) {
    fputs("wrong number of arguments\n", stderr);
    return QV_CLI_USAGE;
  }
  args->positional = (uint32_t)rest;
  if (rest == 1) {
    const uint32_t kind = input_kind(argv[i]);
    if (kind != QV_CLI_INPUT_NONE) {
      args->input = argv[i];
      args->input_kind = kind;
    } else {
      args->name = argv[i];
    }
  } else if (rest == 2) {
    args->input = argv[i];
    args->input_kind = input_kind(argv[i]);
    args->name = argv[i + 1];
  }
  return -1;
}

int qv_cli__main(int argc, char **argv, qv_program_link_hook link_hook, qv_compiler_compile_hook compile_hook) {
  qv_cli__hold_std_streams();
  qv_cli_t *cli = static_cast<qv_cli_t *>(qv_calloc_tls(sizeof(qv_cli_t)));
  if (cli == nullptr) {
    perror("qv_cli__main");
    return QV_CLI_FAILURE;
  }
  cli->link_hook = link_hook;
  cli->compile_hook = compile_hook;
  cli->log_fd = -1;
  cli->lock_fd = -1;

  if (qv_ssl_ca__start != nullptr) qv_ssl_ca__start();
  qv_buffer__prepare(&cli->buffer, 4096);
  qv_cli__raise_fd_limit();
  __atomic_store_n(&global_force_stop, 0u, __ATOMIC_SEQ_CST);
  install_signal_handlers();
  qv_env__fill_default(&cli->values);
  const bool dotenv = qv_env__read_dotenv(&cli->values);
  qv_env__read_environment(&cli->values);
  cli->program.abi = &cli->abi;

  int status = dotenv ? qv_cli__parse_args(&cli->values, argc, argv, &cli->args) : QV_CLI_USAGE;
  if (status < 0 && !qv_env__check_ranges(&cli->values, cli->args.command, stderr)) status = QV_CLI_USAGE;
  if (status < 0) status = dispatch(cli);
  // Under the project lock still, as the journal is; on a line of its own
  // where the result shares the report's stream.
  qv_abi__report_drops(&cli->abi, &cli->program, &cli->buffer, QV_ABI_UPDATES_DIR,
                       qv_cli__result_line_open() && same_stream(STDOUT_FILENO, STDERR_FILENO));

  fflush(stdout);
  qv_cli__finish_log(cli);
  qv_cli__unlock_project(cli);
  qv_program__finalize(&cli->program);
  qv_env__clear(&cli->values);
  qv_abi__finalize(&cli->abi);
  free_buffer(&cli->buffer);
  if (qv_ssl_ca__stop != nullptr) qv_ssl_ca__stop();
  qv_free_tls(cli, sizeof(qv_cli_t));
  return status;
}

}  // extern "C"
