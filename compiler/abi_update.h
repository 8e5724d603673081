/* The ABI update: brings the ABI record up to date with a compiled or
   restored program, so that the new program still reads everything older
   programs stored, and writes every change as one line of the upgrade
   journal "qvdata/store/updates/<version>". */
#ifndef QV_COMPILER_ABI_UPDATE_H
#define QV_COMPILER_ABI_UPDATE_H

#include <stdbool.h>

#include "qv/abi.h"
#include "qv/buffer.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_ABI_UPDATES_DIR "qvdata/store/updates"

/* Updates `abi` against `program`, which it may extend with the modules,
   types, fields and enum values of stored layouts the program no longer
   declares; `buffer` is scratch space for paths and messages. The ABI
   version goes up by one when the update writes a journal. True when the
   ABI now describes the program; false when an incompatible change or a
   failure stopped it (the reason was printed on standard output), with the
   record and the program partly updated: the caller then saves neither. */
bool qv_abi__update(qv_abi_t *abi, qv_program_t *program, qv_buffer_t *buffer);

/* The same, with the journal written into `updates_dir`. */
bool qv_abi__update_in(qv_abi_t *abi, qv_program_t *program, qv_buffer_t *buffer, const char *updates_dir);

/* Reports the stored values that readers left out since the last report (of
   a field the current type no longer has, or whose new type does not hold
   them; they stay in the store until what holds them is written again):
   one line per field, naming the type and the field, with the number of
   values, appended to the upgrade journal of the ABI's version in
   `updates_dir` unless it holds that line already, and printed on standard
   error when it did not (every line when there is no journal); with
   `end_open_line`, a report first ends the line left open on standard
   output. The number of lines printed. */
uint32_t qv_abi__report_drops(const qv_abi_t *abi, const qv_program_t *program, qv_buffer_t *buffer,
                              const char *updates_dir, bool end_open_line);

#ifdef __cplusplus
}
#endif

#endif
