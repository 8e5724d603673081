// Tables that the util natives fill (histogram rows, profile statistics):
// made through the core Table's create hook and its C interface. The core
// library's Table functions are referred to weakly, so that a program linked
// without them reports a clear error instead of failing to link.
#ifndef QV_LIB_UTIL_TABLE_OUT_H
#define QV_LIB_UTIL_TABLE_OUT_H

#include "lib/core/native.h"

extern "C" {
void qv_core_Table__init_cols(qv_object_t *table, uint32_t cols) __attribute__((weak));
void qv_core_table__set_float(qv_machine_t *m, qv_object_t *table, int64_t row, int64_t col, double value)
    __attribute__((weak));
void qv_core_table__set_int(qv_machine_t *m, qv_object_t *table, int64_t row, int64_t col, int64_t value)
    __attribute__((weak));
}

// A new Table of `cols` columns and no rows (one reference, the caller's),
// or null with the machine's error set (`who` names the native).
inline qv_object_t *qv_util__new_table(qv_machine_t *m, uint32_t cols, const char *who) {
  qv_object_t *t = nullptr;
  if (qv_core_Table != 0 && qv_core_Table__init_cols != nullptr && qv_core_table__set_float != nullptr &&
      qv_core_table__set_int != nullptr)
    t = qv_object__create_by_type_id(m->program, qv_core_Table);
  if (t == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, who);
    qv_native__msg(m, ": the core Table type is not available");
    return nullptr;
  }
  qv_core_Table__init_cols(t, cols);
  return t;
}

inline void qv_util__table_float(qv_machine_t *m, qv_object_t *t, int64_t row, int64_t col, double v) {
  qv_core_table__set_float(m, t, row, col, v);
}
inline void qv_util__table_int(qv_machine_t *m, qv_object_t *t, int64_t row, int64_t col, int64_t v) {
  qv_core_table__set_int(m, t, row, col, v);
}

#endif
