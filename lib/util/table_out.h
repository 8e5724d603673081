// Tables that the util natives fill (histogram rows, profile statistics):
// made through the core Table's create hook and its C interface.
#ifndef QV_LIB_UTIL_TABLE_OUT_H
#define QV_LIB_UTIL_TABLE_OUT_H

#include "lib/core/native.h"
#include "qv/table.h"

// A new Table of `cols` columns and no rows (one reference, the caller's),
// or null with the machine's error set (`who` names the native).
inline qv_object_t *qv_util__new_table(qv_machine_t *m, uint32_t cols, const char *who) {
  qv_object_t *t = nullptr;
  if (qv_core_Table != 0) t = qv_object__create_by_type_id(m->program, qv_core_Table);
  if (t == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, who);
    qv_native__msg(m, ": the core Table type is not available");
    return nullptr;
  }
  if (!qv_core_Table__init_cols(t, cols)) {
    qv_object__un_mark(t, m);
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, who);
    qv_native__msg(m, ": out of memory");
    return nullptr;
  }
  return t;
}

inline void qv_util__table_float(qv_machine_t *m, qv_object_t *t, int64_t row, int64_t col, double v) {
  qv_core_table__set_float(m, t, row, col, v);
}
inline void qv_util__table_int(qv_machine_t *m, qv_object_t *t, int64_t row, int64_t col, int64_t v) {
  qv_core_table__set_int(m, t, row, col, v);
}

#endif
