/* Child processes over posix_spawn: a program started with an argument
   vector and an explicit environment, its standard input and output on
   pipes, its standard error either merged into the output pipe or left on
   the parent's standard error. */
#ifndef QV_FOUNDATION_SUBPROCESS_H
#define QV_FOUNDATION_SUBPROCESS_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "qv/buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Options of qv_subprocess__create. */
enum {
  QV_SUBPROCESS_MERGE_STDERR = 0x01, /* the child's standard error goes into its output pipe */
  QV_SUBPROCESS_SEARCH_PATH = 0x10,  /* a program name without "/" is searched on the PATH */
};

typedef struct qv_subprocess {
  pid_t pid;       /* 0 when no child runs */
  int stdin_fd;    /* write end of the child's standard input, -1 when closed */
  int stdout_fd;   /* read end of the child's standard output, -1 when closed */
} qv_subprocess_t;

/* Starts argv[0] with the arguments argv (null-terminated) and the
   environment envp (null-terminated; null gives an empty environment). 0 on
   success; otherwise an errno value, with nothing left open and the record
   cleared. */
int qv_subprocess__create(const char *const *argv, uint32_t options, const char *const *envp,
                          qv_subprocess_t *process);

/* Closes the child's standard input (the child then reads end of file). */
void qv_subprocess__close_input(qv_subprocess_t *process);

/* Reads the child's output to its end, appending at most `limit` bytes to
   `out`; bytes beyond the limit are read and dropped, so the child never
   blocks on a full pipe. The output pipe is closed afterwards. False when a
   read fails. */
bool qv_subprocess__read_all(qv_subprocess_t *process, qv_buffer_t *out, uint32_t limit);

/* Waits for the child and closes whatever pipe is still open. The child's
   exit status, 1 when a signal ended it, -1 when the wait failed or
   reported another process. */
int qv_subprocess__join(qv_subprocess_t *process);

/* Runs a program to its end: input closed at once, output read (at most
   `limit` bytes kept), child waited for. The exit status as by
   qv_subprocess__join, or -1 when it could not be started. */
int qv_subprocess__run(const char *const *argv, uint32_t options, const char *const *envp, qv_buffer_t *out,
                       uint32_t limit);

#ifdef __cplusplus
}
#endif

#endif
