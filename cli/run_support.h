/* Helpers shared by the run and test commands. */
#ifndef QV_CLI_RUN_SUPPORT_H
#define QV_CLI_RUN_SUPPORT_H

#include <stdint.h>
#include <stdio.h>

#include "cli/options.h"
#include "qv/machine.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates qvdata/store and opens the store environment qvdata/store/data.bin
   with a map of `store_bytes` and `readers` reader slots; null on failure. */
struct MDBX_env *qv_cli__open_store(uint64_t store_bytes, uint32_t readers);

/* Writes the machine's result, when it has one, as JSON on standard output
   (no newline) and releases it. */
void qv_cli__print_result(qv_machine_t *m);

/* Releases the machine's result without showing it. */
void qv_cli__drop_result(qv_machine_t *m);

/* Reports on standard error why a call could not even begin. */
void qv_cli__report_call_error(qv_machine_t *m);

/* Writes the text of a symbol. */
void qv_cli__put_symbol(FILE *out, const qv_program_t *program, uint32_t symbol);

/* Megabytes of an option as bytes: 0 for a value below 1, saturated at the
   largest byte count that fits. */
uint64_t qv_cli__megabytes(int64_t megabytes);

/* Reader slots of the store: front_workers + task_workers, at least 1. */
uint32_t qv_cli__readers(const qv_env_values_t *values);

/* The answer to a task-flagged function: tasks run on the server's
   background workers, which this executable does not have yet. 20. */
int qv_cli__run_task_unavailable(void);

#ifdef __cplusplus
}
#endif

#endif
