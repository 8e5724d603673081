/* Process-wide state of the command line that other parts of the runtime
   read: the stop word, the global time zone, whether the log goes to a
   terminal, and the names the data paths are built from. */
#ifndef QV_CLI_GLOBALS_H
#define QV_CLI_GLOBALS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 lets everything run; any other value asks every machine and worker loop
   to stop: the number of a signal that arrived, 15 when serve shuts down, 10
   when a task run of the command line has ended. Read and written only with
   atomic operations (__atomic_load_n / __atomic_exchange_n); machines get
   its address as their stop word. */
extern volatile uint32_t global_force_stop;

/* Ordinal of the default time zone in core's TimeZone enumeration (177,
   "UTC", until a program is prepared). */
extern int32_t qv_global_tz;

/* 1 when the log goes to standard output and that is a terminal. */
extern uint8_t qv_global_log_tty;

/* The data directory (relative to the working directory) and the names
   below it. */
extern const char qv_cli_state_dir[];       /* "qvdata" */
extern const char qv_cli_state_store_dir[]; /* "store" */
extern const char qv_cli_def_data[];        /* "data.bin" */
extern const char qv_cli_state_files_dir[]; /* "files" */

#define QV_CLI_TZ_UTC 177

#ifdef __cplusplus
}
#endif

#endif
