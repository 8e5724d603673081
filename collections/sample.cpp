// Sampling collections into tables: the static `sample` natives of nodeTime,
// nodeList, nodeGeo and nodeIndex turn several collections of one kind into
// one Table. `fixed` and `fixed_reg` give one row per regular key step
// between two bounds, shared by all collections (sample and hold, or linear
// interpolation between the neighbours); `adaptative` thins each collection
// to about maxRows values spread evenly over the range; `dense` lists the
// stored values in order up to maxRows.
//
// Work is done on tree keys (times and list indexes biased by 2^63, geo
// codes as they are), whose unsigned order is the order of the keys. Every
// handle is opened and checked before its tree is walked: handles arrive
// from clients.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "collections/collection.h"
#include "qv/array.h"
#include "lib/core/time_units.h"
#include "qv/table.h"
#include "qv/time.h"

namespace {

enum mode_t : uint32_t { MODE_FIXED = 0, MODE_FIXED_REG = 1, MODE_ADAPTATIVE = 2, MODE_DENSE = 3 };

// What a kind of collection samples with.
struct sample_kind_t {
  const qv_coll_kind_t *coll;
  uint32_t key_tag;       // tag of the keys in the table
  uint64_t bias;          // tree key = key + bias
  uint32_t distance_tag;  // tag of maxDephasing; 0 for none
};

const sample_kind_t kTime = {&qv_coll_kind_time, QV_TIME, QV_SBI_BIAS, QV_DURATION};
const sample_kind_t kList = {&qv_coll_kind_list, QV_INT, QV_SBI_BIAS, QV_INT};
const sample_kind_t kGeo = {&qv_coll_kind_geo, QV_GEO, 0, 0};
const sample_kind_t kIndex = {&qv_coll_kind_index, 0, 0, 0};

// Rows reserved up front at most; tables grow past it as rows are written.
constexpr uint32_t kReserveRows = 1u << 16;

// One sampling run.
struct run_t {
  qv_machine_t *m;
  const sample_kind_t *kind;
  qv_object_t *table;
  const qv_core_array_t *refs;
  uint64_t from, to;  // tree keys
  uint64_t max_rows;
  uint32_t mode;
  uint64_t max_dephasing;  // largest key distance a held value reaches
};

inline qv_object_t *as_object(uint64_t v) { return reinterpret_cast<qv_object_t *>(v); }

inline double f64_of(uint64_t v) {
  double d;
  memcpy(&d, &v, sizeof d);
  return d;
}
inline uint64_t bits_of(double d) {
  uint64_t v;
  memcpy(&v, &d, sizeof v);
  return v;
}

// A stored value as a cell value: no value (27) and null objects are null.
inline void cell_value(uint64_t &v, uint32_t &tag) {
  if (tag == QV_ANY || tag == QV_BLOCK_REF || (tag == QV_OBJECT && v == 0)) {
    v = 0;
    tag = QV_NULL;
  }
}

// The one value of a one-value series: tree key, value and tag.
void single_of(const run_t &r, const qv_coll_view_t &view, uint64_t *key, uint64_t *v, uint32_t *tag) {
  qv_object_t *one = as_object(qv_coll__slot(&view)->value);
  qv_type_t tt = 0, vt = 0;
  *key = qv_object__get_offset(one, 0, &tt, r.m->program) + QV_SBI_BIAS;
  *v = qv_object__get_offset(one, 1, &vt, r.m->program);
  *tag = vt;
}

// Writes a key cell of the kind (the cell setters of the table).
bool set_key(const run_t &r, int64_t row, int64_t col, uint64_t key) {
  const uint64_t k = key - r.kind->bias;
  switch (r.kind->key_tag) {
    case QV_TIME:
      return qv_core_table__set_time_cell(r.m, r.table, row, col, (int64_t)k);
    case QV_INT:
      return qv_core_table__set_int(r.m, r.table, row, col, (int64_t)k);
    default:
      return qv_core_table__set_geo_cell(r.m, r.table, row, col, k);
  }
}

// A row of the adaptative and dense modes: the key and the value of ref i.
bool pair_row(const run_t &r, uint32_t i, int64_t row, uint64_t key, uint64_t v, uint32_t tag) {
  cell_value(v, tag);
  return set_key(r, row, 2 * (int64_t)i, key) &&
         qv_core_Table__set_internal(r.m, r.table, row, 2 * (int64_t)i + 1, v, tag);
}

// Runs a cursor's dispatch once; false when it has no result (the walk
// ended, or a load stays pending and the machine halts).
bool next_result(qv_machine_t *m, qv_sbi_cursor_t *c) {
  c->done = 0;
  c->dispatch(c);
  if (c->need_load) {
    m->halted = 1;
    return false;
  }
  return c->done != 0 && c->depth != 0;
}

// ---- fixed and fixed_reg ----

inline uint64_t key_distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The value cell of a row from its neighbours.
void fixed_cell(const run_t &r, uint64_t row_key, bool has_left, const qv_sbi_entry_t &left, bool has_right,
                const qv_sbi_entry_t &right, uint64_t *v, uint32_t *tag) {
  if (r.mode == MODE_FIXED_REG && has_left && has_right && left.tag == right.tag && left.key != right.key) {
    // The row lies between its neighbours in walk order: the share of the
    // way is taken on the unsigned distances, which do not wrap even when
    // the neighbours are more than half the key range apart.
    const double h = (double)key_distance(row_key, left.key) / (double)key_distance(right.key, left.key);
    switch (left.tag) {
      case QV_INT:
      case QV_TIME:
      case QV_DURATION: {
        const double x = std::fma(1.0 - h, (double)(int64_t)left.value, h * (double)(int64_t)right.value);
        *v = (uint64_t)(int64_t)x;
        *tag = left.tag;
        return;
      }
      case QV_FLOAT: {
        const double a = f64_of(left.value), b = f64_of(right.value);
        *v = bits_of(std::fma(1.0 - h, a, h * b));
        *tag = QV_FLOAT;
        return;
      }
      default:
        break;
    }
  }
  // The value a collection holds at a key is the stored value at or before
  // it in key order: the left neighbour of an ascending walk, the right one
  // of a descending walk. Past the last stored value it holds for
  // maxDephasing.
  const bool desc = r.to < r.from;
  const bool has_held = desc ? has_right : has_left, has_later = desc ? has_left : has_right;
  const qv_sbi_entry_t &held = desc ? right : left;
  if (!has_held || (!has_later && key_distance(row_key, held.key) >= r.max_dephasing)) {
    *v = 0;
    *tag = QV_NULL;
    return;
  }
  *v = held.value;
  *tag = held.tag;
  cell_value(*v, *tag);
}

// Writes row `row` of ref i: the key (ref 0) and the value cell.
bool fixed_row(const run_t &r, uint32_t i, int64_t row, uint64_t row_key, bool has_left,
               const qv_sbi_entry_t &left, bool has_right, const qv_sbi_entry_t &right) {
  if (i == 0) {
    uint64_t k = row_key - r.kind->bias;
    if (!qv_core_table__set_row_value(r.m, r.table, row, k, r.kind->key_tag)) return false;
  }
  uint64_t v;
  uint32_t tag;
  fixed_cell(r, row_key, has_left, left, has_right, right, &v, &tag);
  return qv_core_Table__set_internal(r.m, r.table, row, (int64_t)i + 1, v, tag);
}

uint64_t fixed_step(const run_t &r) {
  const double d = std::ceil((double)key_distance(r.to, r.from) / (double)r.max_rows);
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return d < 1.0 ? 1 : (uint64_t)d;
}

// One row per step of a collection without a tree: its single value, or
// nothing.
bool fixed_single(const run_t &r, uint32_t i, uint64_t step, bool present, const qv_sbi_entry_t &one) {
  const bool desc = r.to < r.from;
  uint64_t t = r.from;
  for (int64_t row = 0;; row++) {
    bool before = desc ? t > one.key : t < one.key;
    bool equal = t == one.key;
    bool ok = !present ? fixed_row(r, i, row, t, false, one, false, one)
              : equal  ? fixed_row(r, i, row, t, true, one, true, one)
              : before ? fixed_row(r, i, row, t, false, one, true, one)
                       : fixed_row(r, i, row, t, true, one, false, one);
    if (!ok) return false;
    if (key_distance(r.to, t) < step) return true;
    t = desc ? t - step : t + step;
  }
}

bool rows_fixed(const run_t &r, uint32_t i, const qv_coll_view_t &view, qv_coll_state_t st) {
  const uint64_t step = fixed_step(r);
  if (st != QV_COLL_TREE) {
    qv_sbi_entry_t one{};
    if (st == QV_COLL_SINGLE) {
      uint64_t v;
      uint32_t tag;
      single_of(r, view, &one.key, &v, &tag);
      one.value = v;
      one.tag = tag;
    }
    return fixed_single(r, i, step, st == QV_COLL_SINGLE, one);
  }
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(r.m);
  if (c == nullptr) {
    qv_coll__fail_no_cursor(r.m);
    return false;
  }
  qv_sbi__foreach_sample(c, view.root, r.from, r.to, step);
  c->op.sample.max_rows = r.max_rows;
  bool ok = true;
  for (int64_t row = 0; ok && next_result(r.m, c); row++) {
    const qv_sbi_op_sample_t &s = c->op.sample;
    ok = fixed_row(r, i, row, s.row_key, s.left_kind != 0, s.left, s.right_kind != 0, s.right);
  }
  qv_sbi_cursor__give(r.m);
  return ok && r.m->halted == 0;
}

// ---- dense and adaptative ----

// The rows of one stored value of a nodeIndex: a Tuple gives one (key,
// value) row, a bucket one row per Tuple. False on a failed write; *row
// advances; stops at the row limit.
bool index_rows(const run_t &r, uint32_t i, int64_t *row, const qv_sbi_entry_t &e) {
  if (e.tag != QV_OBJECT || e.value == 0) return true;
  const qv_object_t *o = as_object(e.value);
  const qv_object_t *const *items = &o;
  uint32_t n = 1;
  if (qv_coll__is_bucket(o)) {
    const auto *b = reinterpret_cast<const qv_core_node_index_bucket_t *>(o);
    items = b->items;
    n = b->count;
  } else if (!qv_coll__is_tuple(o)) {
    return true;
  }
  for (uint32_t k = 0; k < n && (uint64_t)*row < r.max_rows; k++) {
    qv_type_t xt = 0, yt = 0;
    uint64_t x = qv_object__get_offset(items[k], 0, &xt, r.m->program);
    uint64_t y = qv_object__get_offset(items[k], 1, &yt, r.m->program);
    uint32_t xtag = xt, ytag = yt;
    cell_value(x, xtag);
    cell_value(y, ytag);
    if (!qv_core_Table__set_internal(r.m, r.table, *row, 2 * (int64_t)i, x, xtag) ||
        !qv_core_Table__set_internal(r.m, r.table, *row, 2 * (int64_t)i + 1, y, ytag))
      return false;
    ++*row;
  }
  return true;
}

// Writes the rows of the values a walk yields.
bool walk_rows(const run_t &r, uint32_t i, qv_sbi_cursor_t *c, const qv_sbi_entry_t &(*result)(const qv_sbi_cursor_t *)) {
  int64_t row = 0;
  const bool index = r.kind == &kIndex;
  // An index entry that holds a bucket counts as its number of keys: a
  // skipping walk may yield it again for each of them, but its rows are
  // written once.
  bool any_index_entry = false;
  uint64_t last_index_key = 0;
  while (next_result(r.m, c)) {
    const qv_sbi_entry_t &e = result(c);
    if (index) {
      if (any_index_entry && e.key == last_index_key) continue;
      any_index_entry = true;
      last_index_key = e.key;
      if (!index_rows(r, i, &row, e)) return false;
      if ((uint64_t)row >= r.max_rows) break;
    } else {
      if (!pair_row(r, i, row++, e.key, e.value, e.tag)) return false;
    }
  }
  return r.m->halted == 0;
}

const qv_sbi_entry_t &foreach_result(const qv_sbi_cursor_t *c) { return c->op.foreach.result; }
const qv_sbi_entry_t &skip_result(const qv_sbi_cursor_t *c) { return c->op.skip.result; }

// The single value of a one-value series as a row; dense keeps it only
// within the range.
bool single_row(const run_t &r, uint32_t i, const qv_coll_view_t &view, bool in_range_only) {
  uint64_t key, v;
  uint32_t tag;
  single_of(r, view, &key, &v, &tag);
  const uint64_t lo = r.from < r.to ? r.from : r.to, hi = r.from < r.to ? r.to : r.from;
  if (in_range_only && (key < lo || key > hi)) return true;
  return pair_row(r, i, 0, key, v, tag);
}

bool rows_dense(const run_t &r, uint32_t i, const qv_coll_view_t &view, qv_coll_state_t st) {
  if (st == QV_COLL_SINGLE) return single_row(r, i, view, true);
  if (st != QV_COLL_TREE) return true;
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(r.m);
  if (c == nullptr) {
    qv_coll__fail_no_cursor(r.m);
    return false;
  }
  qv_sbi__foreach(c, view.root, r.from, r.to, r.max_rows);
  bool ok = walk_rows(r, i, c, foreach_result);
  qv_sbi_cursor__give(r.m);
  return ok;
}

bool rows_adaptative(const run_t &r, uint32_t i, const qv_coll_view_t &view, qv_coll_state_t st) {
  if (st == QV_COLL_SINGLE) return single_row(r, i, view, false);
  if (st != QV_COLL_TREE) return true;
  // The number of values in the range (the size operation gives the root's
  // pin back: it is taken again for the walk).
  qv_block__marks(view.root);
  uint64_t count = 0;
  if (!qv_coll__size(r.m, view.root, r.from, r.to, &count)) return false;
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(r.m);
  if (c == nullptr) {
    qv_coll__fail_no_cursor(r.m);
    return false;
  }
  uint64_t limit, step = 1, gap = 0;
  double rate = 0;
  if (r.max_rows < count) {
    gap = count / r.max_rows;
    step = gap + 1;
    rate = (double)r.max_rows / (double)count;
    limit = r.max_rows;
  } else {
    limit = count;
  }
  qv_sbi__foreach_skip(c, view.root, r.from, r.to, limit, step);
  c->op.skip.rate = rate;
  c->op.skip.gap = gap;
  bool ok = walk_rows(r, i, c, skip_result);
  qv_sbi_cursor__give(r.m);
  return ok;
}

// ---- the ref loop and the natives ----

// Samples every ref into the table by the mode's row producer.
bool sample_refs(run_t &r) {
  for (uint32_t i = 0; i < r.refs->size; i++) {
    qv_coll_view_t view;
    qv_coll_state_t st = qv_coll__open(r.m, r.refs->cells[i].payload, *r.kind->coll, false, &view);
    if (st == QV_COLL_FAILED) return false;
    bool ok;
    switch (r.mode) {
      case MODE_FIXED:
      case MODE_FIXED_REG:
        ok = rows_fixed(r, i, view, st);
        break;
      case MODE_ADAPTATIVE:
        ok = rows_adaptative(r, i, view, st);
        break;
      default:
        ok = rows_dense(r, i, view, st);
        break;
    }
    qv_coll__close(r.m, &view);
    if (!ok) return false;
  }
  return true;
}

// The first (or last) tree key of a collection; false when it is empty.
bool edge_key(qv_machine_t *m, uint64_t handle, const sample_kind_t &k, bool last, uint64_t *key, bool *failed) {
  *failed = false;
  qv_coll_view_t view;
  qv_coll_state_t st = qv_coll__open(m, handle, *k.coll, false, &view);
  bool found = false;
  switch (st) {
    case QV_COLL_FAILED:
      *failed = true;
      return false;
    case QV_COLL_EMPTY:
      break;
    case QV_COLL_SINGLE: {
      qv_type_t tt = 0;
      *key = qv_object__get_offset(as_object(qv_coll__slot(&view)->value), 0, &tt, m->program) + QV_SBI_BIAS;
      found = true;
      break;
    }
    case QV_COLL_TREE:
      if (!last) {
        found = view.root->entries != 0;
        if (found) *key = qv_block__first(view.root);
      } else if (!qv_coll__last_key(m, view.root, &found, key)) {
        *failed = true;
      }
      break;
  }
  qv_coll__close(m, &view);
  return found;
}

// A bound argument as a tree key; a null one is the smallest first key (or
// greatest last key) of the refs, 0 when they are all empty.
bool bound_arg(qv_machine_t *m, const sample_kind_t &k, const qv_core_array_t *refs, uint64_t v, uint32_t tag,
               bool last, uint64_t *out) {
  if (tag == k.key_tag) {
    *out = v + k.bias;
    return true;
  }
  bool any = false;
  *out = k.bias;
  for (uint32_t i = 0; i < refs->size; i++) {
    uint64_t key = 0;
    bool failed = false;
    if (!edge_key(m, refs->cells[i].payload, k, last, &key, &failed)) {
      if (failed) return false;
      continue;
    }
    if (!any || (last ? key > *out : key < *out)) *out = key;
    any = true;
  }
  return true;
}

// The refs argument: an Array whose every element carries the kind's tag.
const qv_core_array_t *refs_arg(qv_machine_t *m, const sample_kind_t &k) {
  qv_object_t *o = qv_coll__arg_tag(m, 0) == QV_OBJECT ? as_object(qv_coll__arg(m, 0)) : nullptr;
  if (o == nullptr || qv_core_Array == 0 || o->type != qv_core_Array) return nullptr;
  const auto *a = reinterpret_cast<const qv_core_array_t *>(o);
  for (uint32_t i = 0; i < a->size; i++)
    if (a->cells[i].tag != k.coll->handle_tag) return nullptr;
  return a;
}

// A new Table of the mode's layout, its rows reserved.
qv_object_t *new_table(qv_machine_t *m, uint32_t refs, uint32_t mode, uint64_t max_rows) {
  qv_object_t *t = qv_core_Table__create();
  if (t == nullptr) return nullptr;
  const bool fixed = mode == MODE_FIXED || mode == MODE_FIXED_REG;
  const uint64_t cols = refs == 0 ? 0 : fixed ? (uint64_t)refs + 1 : 2ull * refs;
  if (cols >= QV_TABLE_MAX_COLS || !qv_core_Table__init_cols(t, (uint32_t)cols)) {
    qv_object__un_mark(t, m);
    return nullptr;
  }
  for (uint32_t c = 0; c < cols; c += fixed ? (uint32_t)cols : 2) qv_core_Table__set_meta_col_index(t, c);
  const uint32_t reserve = max_rows < kReserveRows ? (uint32_t)max_rows : kReserveRows;
  if (cols != 0 && qv_core_Table__init_rows(t, reserve)) qv_core_Table__init_rows(t, 0);
  return t;
}

// Whether the rows of a fixed sample (one per step from `from` to `to`,
// whatever the collections hold) fit in a Table of `cols` columns whose
// cells stay below 4 GiB, as an Array's do; else the error says how many
// rows were asked for. Checked before anything is made, so that a huge
// maxRows over a long range is refused at once instead of filling memory.
bool fixed_rows_fit(qv_machine_t *m, const run_t &r, uint64_t cols) {
  const uint64_t steps = key_distance(r.to, r.from) / fixed_step(r);
  const uint64_t most = (uint64_t)QV_ARRAY_MAX_SIZE / cols;
  if (steps < most) return true;
  char text[200];
  snprintf(text, sizeof text,
           "fixed sampling would make %llu rows of %llu columns, more than a Table holds in 4 GiB; ask for "
           "fewer rows or a shorter range",
           steps == UINT64_MAX ? (unsigned long long)steps : (unsigned long long)(steps + 1),
           (unsigned long long)cols);
  qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, text);
  return false;
}

// The time keys of a nodeTime table as Dates in a zone.
void keys_to_dates(qv_machine_t *m, qv_object_t *table, bool fixed, uint32_t zone) {
  qv_core_table_t *t = reinterpret_cast<qv_core_table_t *>(table);
  if (t->cells == nullptr) return;
  for (uint32_t c = 0; c < t->cols; c += fixed ? t->cols : 2) {
    for (uint32_t row = 0; row < t->rows; row++) {
      const qv_core_array_cell_t &cell = *qv_core_table__cell(t, row, c);
      if (cell.tag != QV_TIME) continue;
      qv_object_t *d = qv_core_time__create_date_from_time(m->program, (int64_t)cell.payload, zone);
      if (d == nullptr) return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      qv_core_Table__set_internal(m, table, row, c, reinterpret_cast<uint64_t>(d), QV_OBJECT);
      qv_object__un_mark(d, m);
    }
  }
}

// The shared body of the sample natives. Arguments: refs, then (for every
// kind but nodeIndex) from and to, then maxRows and mode, then maxDephasing
// and tz where the kind has them.
void sample(qv_machine_t *m, const sample_kind_t &k) {
  const bool ranged = &k != &kIndex;
  const uint32_t a_rows = ranged ? 3 : 2, a_mode = a_rows + 1;
  const qv_core_array_t *refs = refs_arg(m, k);
  if (refs == nullptr) return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS, "every ref must be a collection of its kind");
  if (qv_coll__arg_tag(m, a_mode) != QV_ENUM) return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS, "sampling mode expected");
  const uint32_t mode = qv_time__ordinal(qv_coll__arg(m, a_mode));
  if (mode > MODE_DENSE) return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS, "unknown sampling mode");
  if (!ranged && mode != MODE_ADAPTATIVE && mode != MODE_DENSE)
    return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS, "an index samples in the adaptative or dense mode only");
  const int64_t max_rows = qslot__to_i64(qv_coll__arg(m, a_rows), qv_coll__arg_tag(m, a_rows));
  if (max_rows < 0) return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS, "maxRows must not be negative");

  run_t r{m, &k, nullptr, refs, 0, UINT64_MAX, (uint64_t)max_rows, mode, UINT64_MAX};
  if (ranged) {
    if (!bound_arg(m, k, refs, qv_coll__arg(m, 1), qv_coll__arg_tag(m, 1), false, &r.from) ||
        !bound_arg(m, k, refs, qv_coll__arg(m, 2), qv_coll__arg_tag(m, 2), true, &r.to))
      return;
    if (k.distance_tag != 0 && qv_coll__arg_tag(m, 5) == k.distance_tag) {
      const int64_t d = (int64_t)qv_coll__arg(m, 5);
      r.max_dephasing = d < 0 ? 0 : (uint64_t)d;
    }
  } else {
    r.from = qslot__hash(qv_coll__arg(m, 1), qv_coll__arg_tag(m, 1), m->program);
  }
  if ((mode == MODE_FIXED || mode == MODE_FIXED_REG) && r.max_rows != 0 && refs->size != 0 &&
      !fixed_rows_fit(m, r, refs->size + 1))
    return;
  r.table = new_table(m, refs->size, mode, r.max_rows);
  if (r.table == nullptr) return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  if (r.max_rows != 0 && !sample_refs(r)) {
    qv_object__un_mark(r.table, m);
    return;
  }
  if (&k == &kTime && qv_coll__arg_tag(m, 6) == QV_ENUM) {
    uint32_t zone = qv_time__ordinal(qv_coll__arg(m, 6));
    keys_to_dates(m, r.table, mode == MODE_FIXED || mode == MODE_FIXED_REG, zone);
  }
  qv_machine__set_result(m, reinterpret_cast<uint64_t>(r.table), QV_OBJECT);
  qv_object__un_mark(r.table, m);
}

}  // namespace

extern "C" {

void qv_core_nodeTime__sample(qv_machine_t *m) { sample(m, kTime); }
void qv_core_nodeList__sample(qv_machine_t *m) { sample(m, kList); }
void qv_core_nodeGeo__sample(qv_machine_t *m) { sample(m, kGeo); }
void qv_core_nodeIndex__sample(qv_machine_t *m) { sample(m, kIndex); }

}  // extern "C"
