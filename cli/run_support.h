/* Helpers shared by the run and test commands. */
#ifndef QV_CLI_RUN_SUPPORT_H
#define QV_CLI_RUN_SUPPORT_H

#include <stdint.h>
#include <stdio.h>

#include "cli/options.h"
#include "qv/machine.h"
#include "qv/program.h"
#include "server/server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates qvdata/store and opens the store environment qvdata/store/data.bin
   with a map of `store_bytes` and `readers` reader slots; null on failure. */
struct MDBX_env *qv_cli__open_store(uint64_t store_bytes, uint32_t readers);

/* Writes the machine's result, when it has one, as JSON on standard output
   (no newline) and releases it. */
void qv_cli__print_result(qv_machine_t *m);

/* Renders the machine's result, when it has one, as JSON into `out` and
   releases it. A result may hold objects that stored blocks own, so this goes
   before the machine stops; the text is shown (qv_cli__show_result) only once
   the call's changes are committed. A result that cannot be rendered leaves
   `out` empty, says why on standard error and fails the call. */
void qv_cli__render_result(qv_machine_t *m, qv_buffer_t *out);

/* Writes a rendered result on standard output and frees its text. */
void qv_cli__show_result(qv_buffer_t *text);

/* Whether the last result shown ended without a newline (a result is
   written without one). */
bool qv_cli__result_line_open(void);

/* Fails a call whose result cannot be rendered (it holds itself or nests
   too deeply): the result becomes an Error naming the cause, so that the
   call commits nothing. Goes before the machine stops. */
void qv_cli__check_result(qv_machine_t *m);

/* Releases the machine's result without showing it. */
void qv_cli__drop_result(qv_machine_t *m);

/* Reports on standard error why a call could not even begin. */
void qv_cli__report_call_error(qv_machine_t *m);
/* After a run of `function`: when a signal has ended it (the code timeout,
   an Error without a message), its Error says which function stopped and
   that the process is stopping. */
void qv_cli__explain_interrupt(qv_machine_t *m, uint32_t function);

/* Writes the text of a symbol. */
void qv_cli__put_symbol(FILE *out, const qv_program_t *program, uint32_t symbol);

/* Megabytes of an option as bytes: 0 for a value below 1, saturated at the
   largest byte count that fits. */
uint64_t qv_cli__megabytes(int64_t megabytes);

/* The user a run or a test acts as: option user (0, anonymous, by default). */
uint32_t qv_cli__user(const qv_env_values_t *values);

/* Reader slots of the store: front_workers + task_workers, at least 1. */
uint32_t qv_cli__readers(const qv_env_values_t *values);

/* Runs a task-flagged function on the background workers of a server
   without a listening socket, until it and its sub-tasks have ended (or a
   stop signal came): 1 when it ended in error, else 0; 20 when it could not
   be started. A failure also prints its text (the task's log line): with
   `as_main` after "main failed: " on standard error, else (a test) on
   standard output without a line end. */
int qv_cli__run_task(struct qv_cli *cli, uint32_t function, bool as_main);
/* The settings of a server from the command's option values. */
qv_server_options_t qv_cli__server_options(const struct qv_cli *cli);
/* Runs the task-flagged main of the serve command at once in this thread,
   as user 1 with every permission; the machine's error code. */
int qv_cli__serve_task_main(qv_server_t *server, uint32_t function, qv_buffer_t *buffer);

#ifdef __cplusplus
}
#endif

#endif
