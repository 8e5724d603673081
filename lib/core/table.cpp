// The cells of a Table: creation, row growth, the cell store rules and the
// cell setters of the C interface, the lazily refreshed column statistics
// with the column metadata, sorting rows and removing them.
#include <cmath>
#include <cstring>

#include "lib/core/calendar.h"
#include "lib/core/date.h"
#include "lib/core/native.h"
#include "qv/block.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/table.h"
#include "qv/time.h"

namespace {

inline qv_core_table_t *as_table(qv_object_t *o) { return reinterpret_cast<qv_core_table_t *>(o); }

constexpr uint64_t kCellBytes = sizeof(qv_core_array_cell_t);
constexpr uint32_t kMixed = 27;

void mark_stale(qv_core_table_t *t) {
  for (uint32_t c = 0; c < t->cols; c++) t->columns[c].stale = 1;
}

void fail_bounds(qv_machine_t *m) { qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of bounds"); }

// Raises the row count to n, growing the cells to the larger of 8 x cols and
// 2^ceil(log2(n x cols + 3)) when they are too few. False, nothing changed,
// when the cell count does not fit 32 bits or memory runs out.
bool grow_rows(qv_core_table_t *t, uint64_t n) {
  const uint64_t need = n * t->cols;
  if (n > UINT32_MAX || need > UINT32_MAX) return false;
  if (need > t->capacity) {
    double c = std::pow(2.0, std::ceil(std::log((double)need + 3.0) / 0.6931471805599453));
    uint64_t capacity = c >= 4294967295.0 ? UINT32_MAX : (uint64_t)c;
    if (capacity < 8ull * t->cols) capacity = 8ull * t->cols;
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    auto *cells = static_cast<qv_core_array_cell_t *>(qv_calloc_tls(kCellBytes * capacity));
    if (cells == nullptr) return false;
    if (t->cells != nullptr) {
      memcpy(cells, t->cells, kCellBytes * t->capacity);
      qv_free_tls(t->cells, kCellBytes * t->capacity);
    }
    t->cells = cells;
    t->capacity = (uint32_t)capacity;
  }
  t->rows = (uint32_t)n;
  return true;
}

// Makes cell (row, col) exist: bounds and row growth. False with the error
// set.
bool reach(qv_machine_t *m, qv_core_table_t *t, int64_t row, int64_t col) {
  if (row < 0 || col < 0 || (uint64_t)col >= t->cols) {
    fail_bounds(m);
    return false;
  }
  if ((uint64_t)row >= t->rows && !grow_rows(t, (uint64_t)row + 1)) {
    // Past the cells a Table can count, or memory that ran out.
    if ((uint64_t)row + 1 > UINT32_MAX || ((uint64_t)row + 1) * t->cols > UINT32_MAX)
      fail_bounds(m);
    else
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  return true;
}

inline void release_cell(qv_core_table_t *t, const qv_core_array_cell_t &cell, qv_machine_t *m) {
  if (cell.tag == QV_OBJECT && cell.payload != 0)
    qv_core__release_cell_object(&t->header, reinterpret_cast<qv_object_t *>(cell.payload), m);
}

// The cell store rules of Array cells: an object gains the Table's
// reference, or is attached to the Table's stored block; the old object is
// given up. False when the store is refused.
bool store(qv_core_table_t *t, qv_core_array_cell_t *cell, uint64_t payload, uint32_t tag, qv_machine_t *m) {
  qv_object_t *table = &t->header;
  if (qv_object__owned_by_program(table)) return false;
  if (tag == QV_OBJECT && payload == 0) tag = QV_NULL;
  if (tag == QV_ANY) tag = QV_NULL;
  // A stored Table keeps what can be read back: no lambda.
  if (table->owner != nullptr && !qv_object__storable_value(m, payload, (qv_type_t)tag)) return false;
  if (tag == QV_OBJECT) {
    qv_object_t *x = reinterpret_cast<qv_object_t *>(payload);
    if (table->owner == nullptr) {
      qv_object__mark(x);
    } else if (qv_object__owned_by_block(x)) {
      return false;
    } else if (x->owner == nullptr) {
      if (!qv_core__attach(table->owner, x, m)) return false;
    }
  }
  const qv_core_array_cell_t old = *cell;
  cell->payload = tag == QV_NULL ? 0 : payload;
  cell->tag = tag;
  cell->unused = 0;
  release_cell(t, old, m);
  return true;
}

// A primitive into a cell: the old object is released.
bool set_primitive(qv_machine_t *m, qv_object_t *table, int64_t row, int64_t col, uint64_t v, uint32_t tag) {
  qv_core_table_t *t = as_table(table);
  if (!reach(m, t, row, col)) return false;
  qv_core_array_cell_t *cell = qv_core_table__cell(t, (uint32_t)row, (uint32_t)col);
  const qv_core_array_cell_t old = *cell;
  cell->payload = v;
  cell->tag = tag;
  cell->unused = 0;
  release_cell(t, old, m);
  mark_stale(t);
  return true;
}

inline bool is_date(uint64_t v) {
  const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
  return o != nullptr && qv_core_Date != 0 && o->type == qv_core_Date;
}

// One more value, less the column's shift, into the running mean and sum
// of squared deviations (the count already holds it): one pass, without the
// cancellation of a sum of squares far from zero. A sum of squares beyond
// the largest double is kept by its root instead, stored negated (the
// deviations of floats near the largest ones).
inline void step_deviation(qv_core_table_column_t &c, double d) {
  const double delta = d - c.mean;
  c.mean += delta / c.count;
  const double after = d - c.mean;  // of delta's sign
  if (c.m2 >= 0) {
    const double m2 = c.m2 + delta * after;
    if (__builtin_expect(!std::isinf(m2), 1) || std::isinf(delta)) {
      c.m2 = m2;
      return;
    }
    c.m2 = -std::sqrt(c.m2);
  }
  c.m2 = -std::hypot(c.m2, std::sqrt(std::fabs(delta)) * std::sqrt(std::fabs(after)));
}

// Floats enter the running mean and deviation at a quarter of their value
// (exact, as a power of two), so that neither the distance of a value from
// the shift nor from the mean leaves the doubles; the statistics scale back.
constexpr double kFloatScale = 0.25;

// The value step of int, time and duration columns.
void step_int(qv_core_table_column_t &c, int64_t x) {
  if (c.count == 1) {
    c.min = c.max = c.shift = (uint64_t)x;
  } else {
    if (x < (int64_t)c.min) c.min = (uint64_t)x;
    if (x > (int64_t)c.max) c.max = (uint64_t)x;
  }
  int64_t d;
  step_deviation(c, __builtin_sub_overflow(x, (int64_t)c.shift, &d) ? (double)x - (double)(int64_t)c.shift
                                                                     : (double)d);
}

void step_float(qv_core_table_column_t &c, double x) {
  if (c.count == 1) {
    c.min = c.max = qv_native__bits_of(x);
    c.shift = qv_native__bits_of(x);
  } else {
    if (qv_native__f64_of(c.min) > x) c.min = qv_native__bits_of(x);
    if (x > qv_native__f64_of(c.max)) c.max = qv_native__bits_of(x);
  }
  // Only the values that are not finite are summed: what the statistics
  // are when that sum is not 0.
  if (!std::isfinite(x)) c.sum += x;
  step_deviation(c, x * kFloatScale - qv_native__f64_of(c.shift) * kFloatScale);
}

void step_value(qv_core_table_column_t &c, uint64_t x, uint32_t tag) {
  if (tag == QV_INT || tag == QV_TIME || tag == QV_DURATION)
    step_int(c, (int64_t)x);
  else if (tag == QV_FLOAT)
    step_float(c, qv_native__f64_of(x));
}

void step_date(qv_core_table_column_t &c, uint64_t x) {
  if (!is_date(x)) return;
  const qv_core_date_t *d = reinterpret_cast<const qv_core_date_t *>(x);
  if (c.count == 1) c.zone = (int32_t)d->zone;
  step_int(c, d->utc);
}

// Mean and sample standard deviation of a column.
// A float column holding an infinity or a NaN: its mean is the sum's (an
// infinity, or NaN), its deviation 0 beside infinities of one sign, NaN
// otherwise.
double float_mean(const qv_core_table_column_t &c) {
  if (c.count == 0) return 0.0;
  if (c.sum != 0) return c.sum;
  return (qv_native__f64_of(c.shift) * kFloatScale + c.mean) / kFloatScale;
}
double std_of(const qv_core_table_column_t &c, bool floats) {
  if (c.count <= 1) return 0.0;
  if (floats ? qv_native__f64_of(c.min) == qv_native__f64_of(c.max) : c.min == c.max) return 0.0;
  if (floats && c.sum != 0) return std::isnan(c.sum) ? c.sum : 0.0;
  const double scale = floats ? kFloatScale : 1.0;
  if (c.m2 < 0) return -c.m2 / std::sqrt(c.count - 1.0) / scale;
  if (!(c.m2 > 0)) return 0.0;
  return std::sqrt(c.m2 / (c.count - 1.0)) / scale;
}
// v rounded to the nearest integer, halves away from zero.
inline int64_t rounded(double v) { return v < 0 ? -(int64_t)(-v + 0.5) : (int64_t)(v + 0.5); }
// The mean of an int, time, duration or Date column, rounded as rounded()
// rounds: its whole part is added to the shift in integers, so that no digit
// of a value far from zero is lost.
int64_t int_mean(const qv_core_table_column_t &c) {
  if (c.count == 0) return 0;
  const double whole = std::floor(c.mean);
  const double frac = c.mean - whole;  // in [0, 1)
  int64_t i;
  if (!(std::fabs(whole) < 9.0e18) || __builtin_add_overflow((int64_t)c.shift, (int64_t)whole, &i))
    return rounded((double)(int64_t)c.shift + c.mean);
  // The mean is i + frac, negative exactly when i is: a half goes up above
  // zero and down below it.
  return i + (int64_t)(i < 0 ? std::ceil(frac - 0.5) : std::floor(frac + 0.5));
}

inline bool has_stats(const qv_core_table_column_t &c) {
  return c.tag == QV_INT || c.tag == QV_TIME || c.tag == QV_DURATION || c.tag == QV_FLOAT;
}
inline bool is_date_column(const qv_core_table_column_t &c) {
  return c.tag == QV_OBJECT && qv_core_Date != 0 && c.type == qv_core_Date && c.count != 0;
}

// The type id of the column's type name; 0 for none.
uint32_t name_type(const qv_core_table_column_t &c) {
  if (c.tag == QV_ENUM || c.tag == QV_OBJECT) return c.type;
  if (c.tag == QV_NULL || c.tag == kMixed) return 0;
  uint32_t t = qv_core__type_of_tag(c.tag);
  return t == 0xffffffffu ? 0 : t;
}

// The four statistics (min, max, avg, std) of a column as values; false when
// the column has none. Date values are new Dates (one reference each).
bool stat_values(const qv_core_table_column_t &c, const qv_program_t *prog, uint64_t v[4], uint32_t tags[4]) {
  if (c.tag == QV_FLOAT) {
    v[0] = c.min;
    v[1] = c.max;
    v[2] = qv_native__bits_of(float_mean(c));
    v[3] = qv_native__bits_of(std_of(c, true));
    tags[0] = tags[1] = tags[2] = tags[3] = QV_FLOAT;
    return true;
  }
  if (has_stats(c)) {
    v[0] = c.min;
    v[1] = c.max;
    v[2] = (uint64_t)int_mean(c);
    v[3] = (uint64_t)rounded(std_of(c, false));
    tags[0] = tags[1] = tags[2] = c.tag;
    tags[3] = c.tag == QV_TIME ? (uint32_t)QV_DURATION : (uint32_t)c.tag;
    return true;
  }
  if (is_date_column(c)) {
    const int64_t instants[3] = {(int64_t)c.min, (int64_t)c.max, int_mean(c)};
    for (int k = 0; k < 3; k++) {
      qv_object_t *d = qv_core_time__create_date_from_time(prog, instants[k], (uint32_t)c.zone);
      v[k] = reinterpret_cast<uint64_t>(d);
      tags[k] = d == nullptr ? QV_NULL : QV_OBJECT;
    }
    v[3] = (uint64_t)rounded(std_of(c, false));
    tags[3] = QV_DURATION;
    return true;
  }
  return false;
}

void drop_stat_values(uint64_t v[4], uint32_t tags[4], qv_machine_t *m) {
  for (int k = 0; k < 4; k++)
    if (tags[k] == QV_OBJECT && v[k] != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(v[k]), m);
}

}  // namespace

extern "C" {

qv_object_t *qv_core_Table__create(void) {
  auto *t = static_cast<qv_core_table_t *>(qv_calloc_tls(sizeof(qv_core_table_t)));
  if (t == nullptr) return nullptr;
  t->header.refcount = 1;
  t->header.type = qv_core_Table;
  return &t->header;
}

bool qv_core_Table__init_cols(qv_object_t *table, uint32_t cols) {
  qv_core_table_t *t = as_table(table);
  if (cols >= QV_TABLE_MAX_COLS || t->columns != nullptr) return false;
  if (cols != 0) {
    t->columns = static_cast<qv_core_table_column_t *>(qv_calloc_tls(sizeof(qv_core_table_column_t) * cols));
    if (t->columns == nullptr) return false;
  }
  t->cols = cols;
  return true;
}

void qv_core_Table__set_meta_col_index(qv_object_t *table, uint32_t col) { as_table(table)->columns[col].index = 1; }

bool qv_core_Table__init_rows(qv_object_t *table, uint32_t rows) { return grow_rows(as_table(table), rows); }

bool qv_core_Table__set_internal(qv_machine_t *m, qv_object_t *table, int64_t row, int64_t col, uint64_t payload,
                                 uint32_t tag) {
  qv_core_table_t *t = as_table(table);
  if (!reach(m, t, row, col)) return false;
  (void)qv_object__take_store_error();
  bool ok = store(t, qv_core_table__cell(t, (uint32_t)row, (uint32_t)col), payload, tag, m);
  mark_stale(t);
  if (!ok) {
    // Why, as an Array says it: the value's type can't be stored, or the
    // value belongs to another stored structure.
    const char *why = qv_object__take_store_error();
    qv_native__fail(m, QV_ERROR_ASSIGN_ERROR, why);
    const qv_object_t *o = tag == QV_OBJECT ? reinterpret_cast<const qv_object_t *>(payload) : nullptr;
    if (why == nullptr && o != nullptr && qv_object__owned_by_block(o)) qv_machine__msg_attached(m, payload, tag);
  }
  return ok;
}

bool qv_core_table__set_row_value(qv_machine_t *m, qv_object_t *table, int64_t row, uint64_t payload,
                                  uint32_t tag) {
  return qv_core_Table__set_internal(m, table, row, 0, payload, tag);
}

bool qv_core_table__set_float(qv_machine_t *m, qv_object_t *table, int64_t row, int64_t col, double value) {
  return set_primitive(m, table, row, col, qv_native__bits_of(value), QV_FLOAT);
}

bool qv_core_table__set_int(qv_machine_t *m, qv_object_t *table, int64_t row, int64_t col, int64_t value) {
  return set_primitive(m, table, row, col, (uint64_t)value, QV_INT);
}

bool qv_core_table__set_time_cell(qv_machine_t *m, qv_object_t *table, int64_t row, int64_t col, int64_t time) {
  return set_primitive(m, table, row, col, (uint64_t)time, QV_TIME);
}

bool qv_core_table__set_geo_cell(qv_machine_t *m, qv_object_t *table, int64_t row, int64_t col, uint64_t geo) {
  return set_primitive(m, table, row, col, geo, QV_GEO);
}

void qv_core_table__column_stats(qv_core_table_t *t, uint32_t col, const qv_program_t *) {
  qv_core_table_column_t &c = t->columns[col];
  if (!c.stale) return;
  c.tag = 0;
  c.type = 0;
  c.count = 0;
  c.shift = 0;
  c.mean = c.m2 = c.sum = 0;
  c.zone = 0;
  c.min = c.max = 0;
  c.stale = 0;
  if (t->rows == 0 || t->cells == nullptr) return;
  for (uint32_t r = 0; r < t->rows; r++) {
    const qv_core_array_cell_t &cell = *qv_core_table__cell(t, r, col);
    const uint32_t tag = cell.tag;
    const uint64_t x = cell.payload;
    if (c.tag == 0 && c.type == 0) {
      if (tag == QV_NULL) {
        c.type = kMixed;
      } else if (tag == QV_ENUM) {
        c.tag = QV_ENUM;
        c.type = (uint32_t)x;
        c.count++;
      } else if (tag == QV_OBJECT) {
        c.tag = QV_OBJECT;
        c.type = reinterpret_cast<const qv_object_t *>(x)->type;
        c.count++;
        step_date(c, x);
      } else {
        c.tag = (uint8_t)tag;
        c.type = kMixed;
        c.count++;
        step_value(c, x, tag);
      }
    } else if (tag == c.tag) {
      if (tag == QV_NULL) continue;
      c.count++;
      if (c.tag == kMixed) continue;
      if (tag == QV_ENUM) {
        if ((uint32_t)x != c.type) c.tag = kMixed, c.type = kMixed;
      } else if (tag == QV_OBJECT) {
        if (reinterpret_cast<const qv_object_t *>(x)->type != c.type)
          c.tag = kMixed, c.type = kMixed;
        else
          step_date(c, x);
      } else {
        step_value(c, x, tag);
      }
    } else {
      c.tag = kMixed;
      c.type = kMixed;
      if (tag != QV_NULL) c.count++;
    }
  }
}

qv_object_t *qv_core_Table__create_meta(qv_object_t *table, uint32_t col, qv_machine_t *m) {
  const qv_program_t *prog = m->program;
  qv_object_t *meta = qv_object__create_by_type_id(prog, qv_core_TableColumnMeta);
  if (meta == nullptr) return nullptr;
  const qv_core_table_column_t &c = as_table(table)->columns[col];
  qv_object__set_at(meta, 1, c.count, QV_INT, m);
  qv_object__set_at(meta, 2, c.index ? 1 : 0, QV_BOOL, m);
  const uint32_t named = name_type(c);
  if (named != 0) {
    qv_buffer_t name{};
    qv_buffer__add_type_name_by_id(&name, named, prog);
    qv_object_t *s = qv_core_string__create_from(reinterpret_cast<const char *>(name.data), name.size);
    qv_free_tls(name.data, name.capacity);
    if (s != nullptr) {
      qv_object__set_at(meta, 0, reinterpret_cast<uint64_t>(s), QV_OBJECT, m);
      qv_object__un_mark(s, m);
    }
  }
  uint64_t v[4];
  uint32_t tags[4];
  if (stat_values(c, prog, v, tags)) {
    for (uint32_t k = 0; k < 4; k++) qv_object__set_at(meta, 3 + k, v[k], (qv_type_t)tags[k], m);
    drop_stat_values(v, tags, m);
  }
  return meta;
}

void qv_core_Table__meta_to_json(qv_object_t *table, uint32_t col, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_core_table_t *t = as_table(table);
  qv_core_table__column_stats(t, col, prog);
  const qv_core_table_column_t &c = t->columns[col];
  qv_buffer__add_cstr(buf, "{\"");
  qv_buffer__add_cstr(buf, qv_buffer_type_header);
  qv_buffer__add_cstr(buf, "\":\"");
  qv_buffer__add_type_name_by_id(buf, qv_core_TableColumnMeta, prog);
  qv_buffer__add_cstr(buf, "\",\"type\":");
  const uint32_t named = name_type(c);
  if (named != 0) {
    qv_buffer_t name{};
    qv_buffer__add_type_name_by_id(&name, named, prog);
    qv_buffer__add_json_string(buf, name.data, name.size);
    qv_free_tls(name.data, name.capacity);
  } else {
    qv_buffer__add_cstr(buf, "null");
  }
  qv_buffer__add_cstr(buf, ",\"size\":");
  qv_buffer__add_int(buf, c.count, 0);
  uint64_t v[4];
  uint32_t tags[4];
  if (stat_values(c, prog, v, tags)) {
    static const char *const names[4] = {",\"min\":", ",\"max\":", ",\"avg\":", ",\"std\":"};
    for (int k = 0; k < 4; k++) {
      qv_buffer__add_cstr(buf, names[k]);
      if (tags[k] == QV_NULL)
        qv_buffer__add_cstr(buf, "null");
      else
        qv_buffer__add_custom(buf, v[k], tags[k], '.', 0, prog);
    }
    // The Dates were made only to be written.
    for (int k = 0; k < 4; k++)
      if (tags[k] == QV_OBJECT && v[k] != 0) qv_core_Date__finalize(reinterpret_cast<qv_object_t *>(v[k]), nullptr);
  }
  qv_buffer__add_cstr(buf, ",\"index\":");
  qv_buffer__add_cstr(buf, c.index ? "true" : "false");
  qv_buffer__add_char(buf, '}');
}

bool qv_core_table__sort(qv_object_t *table, uint32_t col, bool asc) {
  qv_core_table_t *t = as_table(table);
  if (t->rows == 0 || t->cells == nullptr) return true;
  const uint64_t perm_bytes = 2 * sizeof(uint32_t) * (uint64_t)t->rows;
  auto *perm = static_cast<uint32_t *>(qv_malloc_tls(perm_bytes));
  if (perm == nullptr) return false;
  auto *cells = static_cast<qv_core_array_cell_t *>(qv_calloc_tls(kCellBytes * t->capacity));
  if (cells == nullptr) {
    qv_free_tls(perm, perm_bytes);
    return false;
  }
  for (uint32_t k = 0; k < t->rows; k++) perm[k] = k;
  qv_core_array__sort_indexes(t->cells + col, t->cols, perm, perm + t->rows, t->rows, asc);
  const uint64_t row_bytes = kCellBytes * t->cols;
  for (uint32_t k = 0; k < t->rows; k++)
    memcpy(cells + (uint64_t)k * t->cols, t->cells + (uint64_t)perm[k] * t->cols, row_bytes);
  qv_free_tls(t->cells, kCellBytes * t->capacity);
  qv_free_tls(perm, perm_bytes);
  t->cells = cells;
  qv_core__declare_dirty(table);
  return true;
}

void qv_core_table__remove(qv_object_t *table, uint32_t from, uint32_t to, qv_machine_t *m) {
  qv_core_table_t *t = as_table(table);
  if (from < to && t->cells != nullptr) {
    const uint64_t a = (uint64_t)from * t->cols, b = (uint64_t)to * t->cols, end = (uint64_t)t->rows * t->cols;
    for (uint64_t i = a; i < b; i++) {
      qv_core_array_cell_t old = t->cells[i];
      t->cells[i] = qv_core_array_cell_t{0, QV_NULL, 0};
      release_cell(t, old, m);
    }
    memmove(t->cells + a, t->cells + b, kCellBytes * (end - b));
    memset(static_cast<void *>(t->cells + end - (b - a)), 0, kCellBytes * (b - a));
    t->rows -= to - from;
  }
  mark_stale(t);
  qv_core__declare_dirty(table);
}

}  // extern "C"
