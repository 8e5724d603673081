/* Symbol alignment: renumbers a restored program so that every symbol of the
   ABI file gets its id from the file (1 to N in file order) and the
   program's other symbols follow; every symbol reference in the program is
   rewritten and every map keyed by a symbol is rebuilt. Runs before the ABI
   update and before the program is linked. */
#ifndef QV_COMPILER_SYMBOL_ALIGN_H
#define QV_COMPILER_SYMBOL_ALIGN_H

#include <stdbool.h>

#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Aligns to the ABI file "qvdata/store/abi". True when the program now
   follows the file's numbering (a missing file keeps the program's order).
   False, with nothing changed and the reason on standard error, when the
   program refers to a symbol id it does not have, or when the file exists
   but cannot be read or is damaged. A program without symbols is left as
   it is. */
bool qv_program__align_symbols(qv_program_t *program);
bool qv_program__align_symbols_to(qv_program_t *program, const char *abi_path);

#ifdef __cplusplus
}
#endif

#endif
