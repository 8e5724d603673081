/* Table: the two-dimensional result type of the core library. A grid of
   tagged cells, row-major, with a fixed number of columns and a growing
   number of rows, and per-column statistics (common type, count, minimum,
   maximum, mean, sample standard deviation) recomputed when read after a
   change.

   Cells follow the ownership of Array cells: a Table without owner holds
   one reference on every object in its cells; a Table owned by a stored
   block shares that owner with them.

   Other libraries make a Table through the Table type's create hook, give it
   its columns with qv_core_Table__init_cols, may reserve rows with
   qv_core_Table__init_rows and then fill it cell by cell. */
#ifndef QV_TABLE_H
#define QV_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/array.h"
#include "qv/buffer.h"
#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One column: its common tag and type and its statistics. */
typedef struct qv_core_table_column {
  uint8_t tag;    /* 0 all null, the shared tag, or 27 (mixed) */
  uint32_t type;  /* enum or object type id; 27 otherwise; 0 before the first refresh */
  uint32_t count; /* non-null cells */
  uint64_t shift; /* the first value (as min), which the running mean and deviation are taken from */
  double mean;    /* running mean of the values less `shift` (floats at a quarter) */
  double m2;      /* running sum of the squared deviations from that mean; its root, negated, beyond the doubles */
  double sum;     /* sum of the float values that are not finite: what the statistics are when not 0 */
  uint64_t min; /* int64 for int, time, duration and Date instants; f64 bits for float */
  uint64_t max;
  uint8_t index; /* a key column */
  int32_t zone;  /* TimeZone of the first Date of a Date column */
  uint8_t stale; /* statistics must be recomputed before use */
} qv_core_table_column_t;

typedef struct qv_core_table {
  qv_object_t header;
  qv_core_array_cell_t *cells; /* capacity cells, row-major; null until rows are added */
  qv_core_table_column_t *columns;
  uint32_t cols;
  uint32_t rows;
  uint32_t capacity;
} qv_core_table_t;

/* Columns of a Table at or above this count are refused. */
#define QV_TABLE_MAX_COLS (1u << 26)

/* A new Table without columns (reference count 1); null when memory runs out. */
qv_object_t *qv_core_Table__create(void);

/* Gives a Table that has no columns yet `cols` zeroed column records. False
   when memory runs out or cols is not below QV_TABLE_MAX_COLS. */
bool qv_core_Table__init_cols(qv_object_t *table, uint32_t cols);

/* Marks column `col` (below cols) as an index column. */
void qv_core_Table__set_meta_col_index(qv_object_t *table, uint32_t col);

/* Sets the row count, growing the cells when rows x cols exceeds the
   capacity; never shrinks them. False, nothing changed, when the cell count
   does not fit 32 bits or memory runs out. */
bool qv_core_Table__init_rows(qv_object_t *table, uint32_t rows);

/* Stores a value in cell (row, col) by the cell store rules, raising the
   row count to row + 1 when needed; every column becomes stale. Sets
   runtime_error "out of bounds" for a column beyond the table (or a negative
   position, or a row the cells cannot reach) and assign_error for a refused
   object. Does not mark the owner dirty. */
bool qv_core_Table__set_internal(qv_machine_t *machine, qv_object_t *table, int64_t row, int64_t col,
                                 uint64_t payload, uint32_t tag);

/* The same for column 0. */
bool qv_core_table__set_row_value(qv_machine_t *machine, qv_object_t *table, int64_t row, uint64_t payload,
                                  uint32_t tag);

/* Store a float, int, time or geo in cell (row, col), releasing an object
   the cell held. */
bool qv_core_table__set_float(qv_machine_t *machine, qv_object_t *table, int64_t row, int64_t col, double value);
bool qv_core_table__set_int(qv_machine_t *machine, qv_object_t *table, int64_t row, int64_t col, int64_t value);
bool qv_core_table__set_time_cell(qv_machine_t *machine, qv_object_t *table, int64_t row, int64_t col,
                                  int64_t time);
bool qv_core_table__set_geo_cell(qv_machine_t *machine, qv_object_t *table, int64_t row, int64_t col,
                                 uint64_t geo);

/* Recomputes the statistics of a column when they are stale. */
void qv_core_table__column_stats(qv_core_table_t *table, uint32_t col, const qv_program_t *program);

/* A new TableColumnMeta (one reference) of the column as its record stands;
   null when it cannot be made. */
qv_object_t *qv_core_Table__create_meta(qv_object_t *table, uint32_t col, qv_machine_t *machine);

/* Appends the JSON object of a column, its statistics refreshed first. */
void qv_core_Table__meta_to_json(qv_object_t *table, uint32_t col, qv_buffer_t *buf, const qv_program_t *program);

/* Reorders the rows by the values of column `col` (below cols) in the value
   order of Array sorting; not stable. False when memory runs out. */
bool qv_core_table__sort(qv_object_t *table, uint32_t col, bool asc);

/* Deletes the rows [from, to) (from <= to <= rows), releasing their objects. */
void qv_core_table__remove(qv_object_t *table, uint32_t from, uint32_t to, qv_machine_t *machine);

/* The cell (row, col); the caller keeps both within the table. */
static inline qv_core_array_cell_t *qv_core_table__cell(qv_core_table_t *t, uint32_t row, uint32_t col) {
  return &t->cells[(uint64_t)row * t->cols + col];
}

/* Hooks. */
bool qv_core_Table__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                  qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);
qv_type_t qv_core_Table__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);
void qv_core_Table__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);
void qv_core_Table__finalize(qv_object_t *self_ptr, qv_machine_t *ctx);
void qv_core_Table__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);

/* Natives, in declaration order. */
void qv_core_Table__new(qv_machine_t *machine);
void qv_core_Table__getMeta(qv_machine_t *machine);
void qv_core_Table__set(qv_machine_t *machine);
void qv_core_Table__get(qv_machine_t *machine);
void qv_core_Table__cols(qv_machine_t *machine);
void qv_core_Table__rows(qv_machine_t *machine);
void qv_core_Table__sort(qv_machine_t *machine);
void qv_core_Table__remove(qv_machine_t *machine);

#ifdef __cplusplus
}
#endif

#endif
