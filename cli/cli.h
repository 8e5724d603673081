/* The command line: start-up of the process, the argument grammar, the
   dispatch on the command word, the preparation of a program for run, test
   and serve, and the commands build, print, cleanup, run and test. */
#ifndef QV_CLI_CLI_H
#define QV_CLI_CLI_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "cli/globals.h"
#include "cli/options.h"
#include "compiler/context.h"
#include "foundation/dir.h"
#include "machine/link.h"
#include "qv/abi.h"
#include "qv/buffer.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exit statuses. Compile errors (1001 to 1024) and machine error codes are
   statuses too; qv_cli__exit_status maps what the process cannot return. */
enum {
  QV_CLI_OK = 0,
  QV_CLI_USAGE = 1,
  QV_CLI_FAILURE = 20,
};

/* What the positional words name. */
enum {
  QV_CLI_INPUT_NONE = 0,   /* no input word, or one that is neither kind */
  QV_CLI_INPUT_SOURCE = 1, /* extension beginning with ".qvl" */
  QV_CLI_INPUT_IMAGE = 2,  /* extension beginning with ".qvp" */
};

/* The command line after the arguments were read. */
typedef struct qv_cli_args {
  int32_t command;
  uint8_t lifecycle;
  uint32_t positional; /* number of positional words (0 to 2) */
  const char *input;   /* the input word, null when none */
  uint32_t input_kind;
  const char *name;    /* main function, output directory or library name; null when none */
} qv_cli_args_t;

/* Everything one run of the command line owns. */
typedef struct qv_cli {
  qv_buffer_t buffer;
  qv_env_values_t values;
  qv_program_t program;
  qv_abi_t abi;
  qv_cli_args_t args;
  qv_program_link_hook link_hook;
  qv_compiler_compile_hook compile_hook;
  int32_t log_fd;       /* -1 until the program is prepared */
  uint8_t log_is_file;  /* the log descriptor is qvdata/log/log */
  uint32_t log_level;
  int32_t lock_fd;      /* the project lock's descriptor, -1 while not held */
} qv_cli_t;

/* ---- entry ---- */

/* Runs one command line; the result is the command's status (compile error
   codes included). */
int qv_cli__main(int argc, char **argv, qv_program_link_hook link_hook, qv_compiler_compile_hook compile_hook);

/* The process exit status of a command status: statuses 0 to 255 as they
   are; anything else, which the system would truncate (1024 would read as
   success), becomes 20 after a line naming the status on `err`. */
int qv_cli__exit_status(int status, FILE *err);

/* The number of objects mapped into the process: the executable, its
   libraries and the shared objects loaded since. */
uint32_t qv_cli__loaded_objects(void);

/* Ends the process with `status` after flushing every output stream. It
   leaves at once, without running the exit handlers, when no store
   environment is open, the process has `objects_at_start` objects as it
   had at start-up and the build has no leak check at exit; otherwise it
   exits as usual. */
__attribute__((noreturn)) void qv_cli__exit(int status, uint32_t objects_at_start);

/* Signal handler: stores the signal number into global_force_stop. */
void qv_cli__trap_halt(int signal_number);

/* Whether the command line only prints the usage or the version: its first
   argument is one of the words that do, which qv_cli__parse_args takes
   before any option, mode or command word. No program is loaded then. */
bool qv_cli__prints_only(int argc, char *const *argv);

/* Reads argv[1..] into `args`. -1 to go on with the dispatch; otherwise the
   process status of a short form (its text printed on standard output) or
   of a usage error (its message printed on standard error). */
int qv_cli__parse_args(qv_env_values_t *values, int argc, char **argv, qv_cli_args_t *args);

/* The usage text for a command (the command list when it is none). */
void qv_cli__usage(const qv_env_values_t *values, int32_t command, qv_buffer_t *buffer);
void qv_cli__usage_to(FILE *out, const qv_env_values_t *values, int32_t command);

/* Raises the soft limit of open files by bisection towards the hard limit
   (2^20 when unlimited). The soft limit reached, -1 when it cannot be
   read. */
int64_t qv_cli__raise_fd_limit(void);

/* ---- program preparation ---- */

/* Compiles a project (path null: the standard library alone) into
   `program`, with qvdata/store as the output directory of native
   libraries. 0, 20 when qvdata/store cannot be created, or the compile
   error code (the error printed on standard error). */
int qv_cli__build(qv_program_t *program, qv_buffer_t *buffer, const char *path,
                  qv_compiler_compile_hook compile_hook, bool exclude_tests);

/* qv_cli__build that also records the files and directories it reads into
   `inputs` (compiler/build_inputs.h) when that is not null. */
int qv_cli__build_recorded(qv_program_t *program, qv_buffer_t *buffer, const char *path,
                           qv_compiler_compile_hook compile_hook, bool exclude_tests, qv_buffer_t *inputs);

/* Obtains, updates and links the program for run, test and serve, and sets
   the time zone and the log. 0, or the status that ends the command. */
int qv_cli__prepare(qv_cli_t *cli, bool exclude_tests);

/* Takes the project lock (qvdata/store/lock), waiting while another command
   holds it; says "waiting for the store" after a second and gives up when
   the stop word is set. False (with a message) when it cannot be taken. */
bool qv_cli__lock_project(qv_cli_t *cli);

/* The program compiled before from unchanged sources (build_record.cpp):
   restores qvdata/project.qvp into the empty program when the build record
   qvdata/project.sources shows that compiling `path` now (tests left out or
   not) with this executable gives the same program and the image is whole
   and the one the ABI names. 0 when restored; -1 when it must be compiled
   (the program untouched); an image status when the image does not load. */
int qv_cli__restore_built(qv_cli_t *cli, const char *path, bool exclude_tests);

/* Writes the build record for the program just compiled from `path`, whose
   image the ABI names, with the source record `inputs` of its build. */
void qv_cli__save_build_record(qv_cli_t *cli, const char *path, bool exclude_tests, const qv_buffer_t *inputs);

/* Removes the temporary files that replacements of the ABI file, the stored
   image and the build record left behind when a command was killed before
   it put them in place (those of a command still running are kept). A
   directory is read only when it changed since it was last left without
   such files, which the project lock's file `lock_fd` (-1: none) notes. */
void qv_cli__clean_build_files(int lock_fd);
void qv_cli__unlock_project(qv_cli_t *cli);

/* Flushes the log file to disk and closes it; a log on standard output is
   left as it is. */
void qv_cli__finish_log(qv_cli_t *cli);

/* Ordinal of the time zone named `name` in core's TimeZone enumeration of
   the program; QV_CLI_TZ_UTC when there is no such zone. */
int32_t qv_cli__find_time_zone(const qv_program_t *program, const char *name, uint32_t len);

/* Log level of a level word: none 0 to trace 5; 0 for anything else. */
uint32_t qv_cli__log_level(const char *word);

/* Opens /dev/null (read-only) on each of the descriptors 0, 1 and 2 that
   is closed, so that no file of the project takes its number. */
void qv_cli__hold_std_streams(void);

/* Reads the trailing 8-byte CRC of an image file. False when the file
   cannot be opened, is shorter than 8 bytes or cannot be read. */
bool qv_cli__image_trailer(const char *path, uint64_t *trailer);

/* ---- commands ---- */

int qv_cli__build_command(qv_cli_t *cli);
int qv_cli__print(qv_buffer_t *buffer);
/* cleanup under the project lock; a folder with neither qvdata/ nor
   project.qvp is left as it is (status 0). */
int qv_cli__cleanup_command(qv_cli_t *cli);
int qv_cli__cleanup(qv_buffer_t *buffer);
int qv_cli__run_command(qv_cli_t *cli);
/* Writes a new server key and the default security policy, unless both
   exist (status 0, nothing changed) or only one does (status 20) and
   `force` is off. The root password is `root_password`, or generated into
   qvdata/security/password when null. 0 or 20. */
int qv_cli__init(const char *root_password, bool force, qv_buffer_t *buffer);
/* Serves the prepared program over HTTP until a stop signal. 0 or 20. */
int qv_cli__serve_command(qv_cli_t *cli);
int qv_cli__test_command(qv_cli_t *cli);
/* generate: the C header and source of the native library `lib` from the
   sources of `dir`, into include/qv and src of the working directory. 0, 1
   when the sources do not compile, 20 on a bad directory or a failed
   write. */
int qv_cli__generate(const char *dir, const char *lib, bool lifecycle, qv_buffer_t *buffer);
/* codegen: the client SDK of option target ("java", "python" or "ts") into
   the output directory. 0; 1 without target or output directory; 20 when
   the program cannot be obtained, the target is unknown or the SDK cannot
   be written. */
int qv_cli__codegen_command(qv_cli_t *cli);
/* Whether the command has a program to work on: the file named on the
   command line (reported when it is missing or a folder), project.qvl or
   project.qvp of the working directory, or, but for build, the program
   kept in qvdata/. 0, or prints why not and gives the command's status:
   20, or for build a named source that is missing or a folder the
   compile error's code. */
int qv_cli__project_status(const qv_cli_t *cli);

/* Runs function `function` of a linked program once against the project's
   store (read-write) and prints its result as JSON on standard output. The
   machine's error code (0 on success), or 20 when the store cannot be
   opened, started or stopped. The call acts as `user` (option user). */
int qv_cli__run(qv_program_t *program, uint32_t function, qv_buffer_t *buffer, uint64_t cache_bytes,
                uint64_t store_bytes, uint32_t readers, int32_t log_fd, uint32_t log_level, uint32_t user);

#ifdef __cplusplus
}
#endif

#endif
