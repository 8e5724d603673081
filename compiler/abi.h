// The ABI file's bytes in memory: encoding a record with the program's
// symbols, and decoding the types or the symbols of a file's bytes. The file
// operations of include/qv/abi.h map or write the file and call these.
#ifndef QV_COMPILER_ABI_H
#define QV_COMPILER_ABI_H

#include <cstdint>

#include "qv/abi.h"
#include "qv/buffer.h"
#include "qv/program.h"

extern "C" {

// Appends the whole file to `out` (text role, appended at `size`). False,
// with nothing meaningful appended, when the record is inconsistent (a type
// whose fields lie outside the field table, a function with more than 16
// parameters).
bool qv_abi__encode(const qv_abi_t *abi, const qv_program_t *program, qv_buffer_t *out);

// Decodes header, types and fields of a file's bytes into `abi` (any types
// and fields it held are freed first; its functions stay). Returns a
// QV_ABI_READ_* result; on any but QV_ABI_READ_OK the record is unchanged and
// `why` names the fault.
uint32_t qv_abi__decode_types(qv_abi_t *abi, const uint8_t *bytes, uint64_t size, const char **why);

// Interns the symbols of a file's bytes into `program`, in file order, after
// checking the whole section. Returns a QV_ABI_READ_* result.
uint32_t qv_abi__decode_symbols(qv_program_t *program, const uint8_t *bytes, uint64_t size, const char **why);

}  // extern "C"

#endif
