// The format record of CSV readers and writers, built from a CsvFormat.
#include <cstring>

#include "lib/core/native.h"
#include "lib/core/time_units.h"
#include "lib/io/csv_format.h"
#include "qv/array.h"
#include "qv/memory.h"
#include "qv/std_types.h"

namespace {

// Looks up the fields of a format object by name and keeps them in a flat record that the line
// parser consults. Init starts from the defaults, overrides those whose field has the expected
// tag, then walks the columns array twice: first to check offsets and size the table, then to fill
// it. The record owns the table, its texts and the scratch buffers, so a successful init needs a
// later clear.
constexpr uint32_t kUtc = 177;
constexpr int64_t kMilliseconds = 1000;

// A field of `obj` by name: its value and tag (0 when absent).
uint64_t field(const qv_object_t *obj, const char *name, qv_type_t *tag, qv_machine_t *m) {
  const uint32_t sym = qv_program__resolve_symbol(m->program, name, (uint32_t)strlen(name));
  // A name without a symbol counts as an absent field: the null tag makes callers keep their
  // default.
  if (sym == 0) {
    *tag = QV_NULL;
    return 0;
  }
  return qv_object__get(obj, sym, tag, m);
}

// Clears the record as well as setting the error, so init can return this result directly from any
// stage, even with a half-built table.
bool refuse(qv_csv_format_t *f, qv_machine_t *m, const char *what, int64_t value) {
  qv_native__fail(m, QV_ERROR_WRONG_PARAMS, what);
  qv_native__msg_int(m, value);
  qv_io_csv_format__clear(f);
  return false;
}

char *copy_text(const qv_core_string_t *s, uint32_t *len) {
  // The extra byte holds the NUL; whoever frees the text must pass length + 1 as its size.
  char *p = static_cast<char *>(qv_malloc_tls((size_t)s->length + 1));
  if (p == nullptr) return nullptr;
  memcpy(p, s->bytes, s->length);
  p[s->length] = '\0';
  *len = s->length;
  return p;
}

bool flag(const qv_object_t *obj, const char *name, qv_machine_t *m) {
  qv_type_t tag = 0;
  uint64_t v = field(obj, name, &tag, m);
  return tag == QV_BOOL && (v & 0xff) != 0;
}

}  // namespace

void qv_io_csv_format__defaults(qv_csv_format_t *f) {
  // Overwrites the pointers without freeing them, so a record that owns memory must go through
  // clear first.
  memset(f, 0, sizeof *f);
  f->separator = ',';
  f->delimiter = '"';
  f->thousands = ' ';
  f->decimal = '.';
  f->plain_numbers = 1;
}

bool qv_io_csv_format__init(qv_csv_format_t *f, const qv_object_t *format, qv_machine_t *m) {
  qv_io_csv_format__defaults(f);
  if (format == nullptr) return true;
  qv_type_t tag = 0;
  uint64_t v = field(format, "separator", &tag, m);
  if (tag == QV_CHAR) f->separator = (uint8_t)v;
  v = field(format, "string_delimiter", &tag, m);
  if (tag == QV_CHAR) f->delimiter = (uint8_t)v;
  v = field(format, "thousands_separator", &tag, m);
  if (tag == QV_CHAR) f->thousands = (uint8_t)v;
  v = field(format, "decimal_separator", &tag, m);
  if (tag == QV_CHAR) f->decimal = (uint8_t)v;
  // A digit as a separator changes where numbers end.
  auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  // The short number road reads a whole run of digits before it looks for a separator. With '0' as
  // separator, 1203 is the fields 12 and 3, but that road would read one number.
  f->plain_numbers = !digit(f->separator) && !digit(f->thousands) && !digit(f->decimal) && f->decimal != f->thousands;
  v = field(format, "header_lines", &tag, m);
  if (tag == QV_INT) {
    if ((int64_t)v < 0) return refuse(f, m, "incorrect header_lines: ", (int64_t)v);
    f->header_lines = v;
  }
  v = field(format, "columns_size", &tag, m);
  if (tag == QV_INT) {
    // The bound keeps the cast below from wrapping: 4294967296 would become 0, which means any
    // number of fields.
    if ((int64_t)v < 0 || (int64_t)v > 4294967295ll) return refuse(f, m, "incorrect columns_size: ", (int64_t)v);
    f->columns_size = (uint32_t)v;
  }
  v = field(format, "columns", &tag, m);
  const qv_object_t *list = qv_native__object_of(v, tag, qv_core_Array);
  if (list == nullptr) return true;
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(list);
  // Positions first: the table reaches the largest one.
  uint64_t count = 0;
  for (uint32_t i = 0; i < a->size; i++) {
    // A skipped cell still uses up its index, so the columns after it keep their positions.
    if (a->cells[i].tag != QV_OBJECT || a->cells[i].payload == 0) continue;
    const qv_object_t *c = reinterpret_cast<const qv_object_t *>(a->cells[i].payload);
    int64_t pos = i;
    uint64_t off = field(c, "offset", &tag, m);
    if (tag == QV_INT) {
      if ((int64_t)off < 0 || (int64_t)off > 4294967295ll)
        return refuse(f, m, "incorrect offset in column format: ", (int64_t)off);
      pos = (int64_t)off;
    }
    // Offsets 0 and 7 give a count of 8; entries 1 to 6 stay zeroed and their fields are read as
    // untyped.
    if ((uint64_t)pos + 1 > count) count = (uint64_t)pos + 1;
  }
  if (count == 0) return true;
  // Checked before allocating, as one large offset sizes the whole table: the largest accepted is
  // 1048575.
  if (count > (1u << 20)) return refuse(f, m, "incorrect offset in column format: ", (int64_t)count - 1);
  f->columns = static_cast<qv_csv_column_t *>(qv_calloc_tls(count * sizeof(qv_csv_column_t)));
  if (f->columns == nullptr) return refuse(f, m, "no memory for columns: ", (int64_t)count);
  // Set only once the table exists, because clear walks `count` entries and the refusal above runs
  // with a null table.
  f->count = (uint32_t)count;
  for (uint32_t i = 0; i < a->size; i++) {
    // Must skip the same cells as the first pass, which proved that each remaining position lies
    // inside the table.
    if (a->cells[i].tag != QV_OBJECT || a->cells[i].payload == 0) continue;
    const qv_object_t *c = reinterpret_cast<const qv_object_t *>(a->cells[i].payload);
    uint64_t off = field(c, "offset", &tag, m);
    const uint32_t pos = tag == QV_INT ? (uint32_t)off : i;
    qv_csv_column_t *col = &f->columns[pos];
    // A later column at the same position replaces the earlier one.
    if (col->format != nullptr) qv_free_tls(col->format, (size_t)col->format_len + 1);
    if (col->name != nullptr) qv_free_tls(col->name, (size_t)col->name_len + 1);
    memset(col, 0, sizeof *col);
    col->defined = 1;
    col->position = pos;
    col->kind = c->type;
    col->unit_us = kMilliseconds;
    col->zone = kUtc;
    const uint64_t name_value = field(c, "name", &tag, m);
    const qv_core_string_t *name = qv_native__string_of(name_value, tag);
    if (name != nullptr) col->name = copy_text(name, &col->name_len);
    col->mandatory = flag(c, "mandatory", m);
    if (c->type == qv_io_CsvColumnString) {
      uint64_t e = field(c, "encoder", &tag, m);
      // An enum value carries its ordinal in the upper 32 bits.
      if (tag == QV_ENUM) col->encoder = (uint32_t)(e >> 32);
      col->trim = flag(c, "trim", m);
      col->try_number = flag(c, "try_number", m);
      col->try_json = flag(c, "try_json", m);
    } else if (c->type == qv_io_CsvColumnTime || c->type == qv_io_CsvColumnDuration) {
      uint64_t u = field(c, "unit", &tag, m);
      if (tag == QV_ENUM) col->unit_us = qv_time__unit_length(m->program, u);
    } else if (c->type == qv_io_CsvColumnDate) {
      uint64_t z = field(c, "tz", &tag, m);
      if (tag == QV_ENUM) col->zone = (uint32_t)(z >> 32);
      col->as_time = flag(c, "as_time", m);
      const uint64_t fmt_value = field(c, "format", &tag, m);
      const qv_core_string_t *fmt = qv_native__string_of(fmt_value, tag);
      if (fmt != nullptr) col->format = copy_text(fmt, &col->format_len);
    }
    // Chosen last, since it depends on the options read above. Other kinds keep road 0 from the
    // memset and take the general way. The zone is not tested here because the short road checks
    // it against each text.
    if (c->type == qv_io_CsvColumnInteger)
      col->road = QV_CSV_ROAD_INT;
    else if (c->type == qv_io_CsvColumnFloat)
      col->road = QV_CSV_ROAD_FLOAT;
    else if (c->type == qv_io_CsvColumnDate && col->as_time && col->format == nullptr)
      col->road = QV_CSV_ROAD_UTC;
    else if (c->type == qv_io_CsvColumnString && col->encoder == 0 && !col->trim && !col->try_number && !col->try_json)
      col->road = QV_CSV_ROAD_STRING;
  }
  return true;
}

void qv_io_csv_format__clear(qv_csv_format_t *f) {
  for (uint32_t i = 0; i < f->count; i++) {
    qv_csv_column_t *c = &f->columns[i];
    if (c->format != nullptr) qv_free_tls(c->format, (size_t)c->format_len + 1);
    if (c->name != nullptr) qv_free_tls(c->name, (size_t)c->name_len + 1);
  }
  if (f->columns != nullptr) qv_free_tls(f->columns, (size_t)f->count * sizeof(qv_csv_column_t));
  for (qv_buffer_t &b : f->scratch)
    if (b.data != nullptr) qv_free_tls(b.data, b.capacity);
  // Resets the count and pointers too, so a second clear frees nothing and the record can be used
  // again.
  qv_io_csv_format__defaults(f);
}
