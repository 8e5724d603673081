// The natives of Table.
#include "lib/core/native.h"
#include "qv/table.h"

namespace {

// The receiver, or null with the error set.
qv_core_table_t *receiver(qv_machine_t *m) {
  qv_object_t *o = qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_core_Table);
  if (o == nullptr) qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Table expected");
  // With the error set, o is null and the cast keeps it null, so callers only need to test the
  // result and return.
  return reinterpret_cast<qv_core_table_t *>(o);
}

void fail_bounds(qv_machine_t *m) { qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of bounds"); }

// A column argument within the columns; else the range error.
bool column_arg(qv_machine_t *m, const qv_core_table_t *t, uint32_t arg, uint32_t *col) {
  // The index stays 64 bits wide until it has passed the range check; cut down first, 4294967296
  // would pass as column 0.
  int64_t c = qv_native__arg_i64(m, arg);
  if (c < 0 || c >= (int64_t)t->cols) {
    fail_bounds(m);
    return false;
  }
  *col = (uint32_t)c;
  return true;
}

}  // namespace

extern "C" {

void qv_core_Table__new(qv_machine_t *m) {
  int64_t cols = qv_native__arg_i64(m, 0);
  // The limit itself is refused, the same rule that qv_core_Table__load applies to stored tables.
  if (cols < 0 || cols >= (int64_t)QV_TABLE_MAX_COLS)
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "column count out of range");
  qv_object_t *t = qv_core_Table__create();
  if (t == nullptr || !qv_core_Table__init_cols(t, (uint32_t)cols)) {
    // The table exists but its columns do not. It is given up here because no result will carry
    // it.
    if (t != nullptr) qv_object__un_mark(t, m);
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  }
  qv_native__result_new(m, t);
}

void qv_core_Table__getMeta(qv_machine_t *m) {
  qv_core_table_t *t = receiver(m);
  if (t == nullptr) return;
  int64_t col = qv_native__arg_i64(m, 0);
  // A column outside the table answers null here, not the range error that get, set and sort
  // report.
  if (col < 0 || col >= (int64_t)t->cols) return qv_native__result_null(m);
  // The column's statistics are brought up to date first, because the meta object is created for
  // the column right after.
  qv_core_table__column_stats(t, (uint32_t)col, m->program);
  qv_native__result_new(m, qv_core_Table__create_meta(&t->header, (uint32_t)col, m));
}

void qv_core_Table__set(qv_machine_t *m) {
  qv_core_table_t *t = receiver(m);
  if (t == nullptr) return;
  int64_t row = qv_native__arg_i64(m, 0), col = qv_native__arg_i64(m, 1);
  // Unlike get, this puts no upper limit on row: one at or past rows is handed to set_internal as
  // it is.
  if (row < 0 || col < 0 || col >= (int64_t)t->cols) return fail_bounds(m);
  qv_core_Table__set_internal(m, &t->header, row, col, qv_native__arg(m, 2), qv_native__arg_tag(m, 2));
  qv_core__declare_dirty(&t->header);
}

void qv_core_Table__get(qv_machine_t *m) {
  qv_core_table_t *t = receiver(m);
  if (t == nullptr) return;
  int64_t row = qv_native__arg_i64(m, 0), col = qv_native__arg_i64(m, 1);
  if (row < 0 || col < 0 || row >= (int64_t)t->rows || col >= (int64_t)t->cols || t->cells == nullptr)
    return fail_bounds(m);
  const qv_core_array_cell_t &cell = *qv_core_table__cell(t, (uint32_t)row, (uint32_t)col);
  qv_native__result(m, cell.payload, cell.tag);
}

void qv_core_Table__cols(qv_machine_t *m) {
  qv_core_table_t *t = receiver(m);
  if (t != nullptr) qv_native__result_int(m, t->cols);
}

void qv_core_Table__rows(qv_machine_t *m) {
  qv_core_table_t *t = receiver(m);
  if (t != nullptr) qv_native__result_int(m, t->rows);
}

void qv_core_Table__sort(qv_machine_t *m) {
  qv_core_table_t *t = receiver(m);
  uint32_t col;
  if (t == nullptr || !column_arg(m, t, 0, &col)) return;
  // Only the low byte of the argument decides the order.
  bool asc = (uint8_t)qv_native__arg(m, 1) != 0;
  if (!qv_core_table__sort(&t->header, col, asc)) qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
}

void qv_core_Table__remove(qv_machine_t *m) {
  qv_core_table_t *t = receiver(m);
  if (t == nullptr) return;
  int64_t from = qv_native__arg_i64(m, 0), to = qv_native__arg_i64(m, 1);
  // to may equal rows, and from may equal to. With 5 rows, (2, 5) and (5, 5) pass, while (3, 2)
  // and (0, 6) are refused.
  if (from < 0 || to < 0 || to > (int64_t)t->rows || from > to) return fail_bounds(m);
  qv_core_table__remove(&t->header, (uint32_t)from, (uint32_t)to, m);
}

}  // extern "C"
