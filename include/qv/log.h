/* Log lines and console output. Every log line starts with a level tag and
   the current time in ISO 8601 form in the process's time zone; program
   lines then name the user, the request or task and the calling function,
   and end with the logged value as JSON. Lines are written to the machine's
   output (or the server's log output) in one write under its mutex. */
#ifndef QV_LOG_H
#define QV_LOG_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/machine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels, by option name; a line of level L is written when L is at
   most the configured level. */
typedef enum qv_log_level {
  QV_LOG_NONE = 0,
  QV_LOG_ERROR = 1,
  QV_LOG_WARN = 2,
  QV_LOG_INFO = 3,
  QV_LOG_DEBUG = 4,
  QV_LOG_TRACE = 5,
} qv_log_level_t;

#define QV_LOG_DEFAULT_LEVEL QV_LOG_INFO

/* Lines are coloured only while the command line's `qv_global_log_tty` is
   set (never those of background tasks); times are shown in the zone
   `qv_global_tz` (cli/globals.h). */

/* The server's answer for the log lines and the folder of a background
   task: the task id of task entry `entry` and, for a sub task, its parent
   task's id (-1 for a top-level task; a sub task's task id is its sub
   number). False when the entry is unknown. The server sets it when it is
   created; while it is null, task lines show the request id. */
typedef bool (*qv_log_task_ids_fn)(void *server, int32_t entry, int64_t *task_id, int64_t *parent_task_id);
extern qv_log_task_ids_fn qv_log__task_ids;

/* The ids of the background task the machine runs, through the hook above;
   false outside a task. */
bool qv_log__task_of(const qv_machine_t *machine, int64_t *task_id, int64_t *parent_task_id);

/* The level tag: six characters, or the coloured sequence. Level 1 and
   levels outside 2..5 take the error tag. */
void qv_log__add_level(qv_buffer_t *buf, uint32_t level, bool colour);

/* An instant (microseconds since the epoch, UTC) in ISO 8601 form in the
   zone `qv_global_tz`: YYYY-MM-DDThh:mm:ss, then "Z" when the microseconds
   and the offset are both zero, otherwise ".uuuuuu+hh:mm". */
void qv_log__add_timestamp(qv_buffer_t *buf, int64_t utc_us);

/* The current wall-clock time in microseconds since the epoch. */
int64_t qv_log__now_us(void);

/* One program log line of `level` with the value as JSON. */
void qv_core__log(qv_machine_t *machine, uint32_t level, uint64_t value, uint32_t tag);

/* The module functions error, warn, info, debug, trace (levels 1 to 5; the
   machine tests the level before calling them) and println, print. */
void qv_core__error(qv_machine_t *machine);
void qv_core__warn(qv_machine_t *machine);
void qv_core__info(qv_machine_t *machine);
void qv_core__debug(qv_machine_t *machine);
void qv_core__trace(qv_machine_t *machine);
void qv_core__println(qv_machine_t *machine);
void qv_core__print(qv_machine_t *machine);

/* Writes what print left in the machine's print buffer and empties it. */
void qv_log__flush(qv_machine_t *machine);

/* What the programs and the server's log lines wrote on standard output
   (print, println, log lines) since qv_log__stdout_forget: 0 nothing, 1 text that ends with a line end,
   2 text that does not. The command line asks it about the output of one
   call. */
int qv_log__stdout_written(void);
void qv_log__stdout_forget(void);

/* Output that could not be written. A machine that serves (it has a server)
   reports each failed write on standard error; a machine run by the command
   line (no server) reports none and keeps the errno of the first failure
   here, for the command to end with one message and a failure status. 0
   while everything went out. */
int qv_log__output_error(void);

/* Keeps `err` as such a failure unless one is kept already (output the
   command line writes itself). */
void qv_log__note_output_error(int err);

/* The message of a failure kept above, e.g. "can't write the program's
   output: No space left on device", and a line end, on standard error. */
void qv_log__report_output_error(void);

/* The request log line of a call's result (or of a failure, with `error`):
   built after the bytes the machine's text buffer holds, written, and
   removed again. Like a program line, it names the request, or the task
   in a background task. */
void qv_log__req_log(qv_machine_t *machine, bool error, const void *payload, uint32_t length);

/* A server log line: the message is the content of `stream`. Nothing is
   written (and the stream is left as it was) when `level` is above
   `server_level` or is 0. Otherwise "\n" is appended to the message, the
   header is built after it in the same stream, and header and message are
   written to `fd` as two writes under `lock` (which may be null). The
   stream keeps its bytes; the caller empties it. */
void qv_log__server_line(uint32_t server_level, int fd, pthread_mutex_t *lock, qv_buffer_t *stream,
                         uint32_t level);

#ifdef __cplusplus
}
#endif

#endif
