// CsvReader and CsvWriter: CSV files read one line at a time into Arrays or
// objects, and written from Arrays, Strings, objects and single values.
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "foundation/base64.h"
#include "foundation/buffer_grow.h"
#include "foundation/bytes.h"
#include "foundation/render_parts.h"
#include "lib/core/calendar.h"
#include "lib/core/date.h"
#include "lib/core/tz_db.h"
#include "lib/io/csv_format.h"
#include "lib/io/in_window.h"
#include "lib/io/io_native.h"
#include "lib/io/out_file.h"
#include "qv/array.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/std_types.h"

namespace {

constexpr uint64_t kFirstView = 64u << 10;
constexpr uint32_t kUtc = 177;
// 1000-01-01T00:00:00Z and 10000-01-01T00:00:00Z in seconds.
constexpr int64_t kYear1000 = -30610224000ll;
constexpr int64_t kYear10000 = 253402300800ll;

struct reader_t {
  qv_object_t header;
  qv_io_window_t in;
  int64_t last_start;  // the last line read: [last_start, last_end)
  int64_t last_end;
  qv_csv_format_t format;
  char *path;          // the path as given, for messages (owned; null when none)
  uint32_t path_len;
  // The byte at file offset line_pos is on line line_no (from 1). Kept at
  // the cursor while lines are read in turn; messages count from it.
  int64_t line_pos;
  int64_t line_no;
  int64_t first;  // where the data starts: 3 after a UTF-8 byte order mark, else 0
};

struct writer_t {
  qv_object_t header;
  qv_io_out_t out;
  qv_csv_format_t format;
  bool ints_plain;  // no byte of an int's text needs quotes
};

reader_t *self_reader(qv_machine_t *m) { return qv_io__self<reader_t>(m, qv_io_CsvReader, "CsvReader"); }

// The line feeds among n bytes.
int64_t line_feeds(const uint8_t *p, uint64_t n) {
  int64_t count = 0;
  for (const uint8_t *e = p + n; (p = static_cast<const uint8_t *>(memchr(p, '\n', (size_t)(e - p)))) != nullptr; p++)
    count++;
  return count;
}

// The first line feed in [p, e), null when there is none; *quoted tells
// whether the byte d comes before it. One pass, sixteen bytes at a time.
const uint8_t *line_feed(const uint8_t *p, const uint8_t *e, uint8_t d, bool *quoted) {
#if defined(__x86_64__)
  const __m128i lf = _mm_set1_epi8('\n'), dq = _mm_set1_epi8((char)d);
  unsigned seen = 0;
  for (; e - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const unsigned at_lf = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(x, lf));
    const unsigned at_d = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(x, dq));
    if (at_lf != 0) {
      *quoted = seen != 0 || (at_d & ((at_lf & -at_lf) - 1)) != 0;
      return p + __builtin_ctz(at_lf);
    }
    seen |= at_d;
  }
  for (; p < e && *p != '\n'; p++) seen |= *p == d ? 1u : 0u;
  *quoted = seen != 0;
  return p < e ? p : nullptr;
#else
  const uint8_t *nl = static_cast<const uint8_t *>(memchr(p, '\n', (size_t)(e - p)));
  *quoted = memchr(p, d, (size_t)((nl != nullptr ? nl : e) - p)) != nullptr;
  return nl;
#endif
}

// The record at the cursor: its bytes [p, p + *n), *lf telling whether a
// line feed follows them, *first the length of its first line. A record is
// a line, or more when a quoted field in it holds line feeds; a quote that
// is never closed (up to the end of the file, or for QV_IO_VALUE_MAX bytes)
// ends it with the line where the quote opened. Null with
// the error set when the file cannot be read.
const uint8_t *record_at(reader_t *r, qv_machine_t *m, uint64_t *n, bool *lf, uint64_t *first) {
  const qv_csv_format_t &f = r->format;
  uint64_t want = kFirstView;
  for (;;) {
    uint64_t avail = 0;
    const uint8_t *p = qv_io_window__view(&r->in, want, &avail, m);
    if (p == nullptr) return nullptr;
    const bool whole = (int64_t)avail >= qv_io_window__left(&r->in);  // up to the end of the file
    bool quoted = false;
    const uint8_t *nl = line_feed(p, p + avail, f.delimiter, &quoted);
    if (nl == nullptr && !whole) {
      want = avail * 2;
      continue;
    }
    *first = nl != nullptr ? (uint64_t)(nl - p) : avail;
    *n = *first;
    *lf = nl != nullptr;
    // Only a line with a delimiter in it may go on past its line feed. The
    // fields before the first delimiter are plain: the record is looked at
    // from the start of the field that holds it.
    if (nl == nullptr || !quoted) return p;
    const uint8_t *quote = static_cast<const uint8_t *>(memchr(p, f.delimiter, *first));
    while (quote > p && quote[-1] != f.separator) quote--;
    const char *const s = reinterpret_cast<const char *>(p);
    const char *const e = s + avail;
    const char *at = e;
    const int kind = qv_io_csv__record_end(reinterpret_cast<const char *>(quote), e, f.delimiter, f.separator, &at);
    // A quote still open after QV_IO_VALUE_MAX bytes counts as never closed.
    if ((kind == QV_CSV_RECORD_CUT || (kind == QV_CSV_RECORD_OPEN && avail < QV_IO_VALUE_MAX)) && !whole) {
      want = avail * 2;
      continue;
    }
    if (kind == QV_CSV_RECORD_OPEN) {
      const char *eol = static_cast<const char *>(memchr(at, '\n', (size_t)(e - at)));
      at = eol != nullptr ? eol : e;
    }
    // A NUL byte ends the parser's line where it stands: a line holding one
    // before its first delimiter fails alone.
    if (at != s + *first && memchr(p, '\0', (size_t)(quote - p)) != nullptr) at = s + *first;
    *n = (uint64_t)(at - s);
    *lf = at < e;
    return p;
  }
}

// Steps the cursor over a record read from it: n bytes and a line feed
// (lf), line feeds among the bytes after the first line's `first`.
void step_over(reader_t *r, const uint8_t *p, uint64_t n, bool lf, uint64_t first) {
  const bool tracked = r->line_pos == r->in.pos;
  r->in.pos += (int64_t)n + (lf ? 1 : 0);
  if (!tracked) return;
  r->line_no += (lf ? 1 : 0) + (n > first ? line_feeds(p + first, n - first) : 0);
  r->line_pos = r->in.pos;
}

// The line of file offset `off`, counted from the remembered line when it
// is before `off`, else from the start of the file; it is then the one
// remembered. Reads through the window (the views of the cursor are gone).
int64_t line_of(reader_t *r, qv_machine_t *m, int64_t off) {
  int64_t from = 0, line = 1;
  if (off >= r->line_pos) {
    from = r->line_pos;
    line = r->line_no;
  }
  const int64_t keep = r->in.pos;
  const uint32_t said = m->error_msg.size;
  const uint32_t code = m->error_code;
  while (from < off) {
    r->in.pos = from;
    uint64_t avail = 0;
    const uint64_t want = (uint64_t)(off - from) < QV_IO_WINDOW_MIN ? (uint64_t)(off - from) : QV_IO_WINDOW_MIN;
    const uint8_t *p = qv_io_window__view(&r->in, want, &avail, m);
    if (p == nullptr || avail == 0) {
      // The file cannot be read again: the message goes without its line.
      m->error_msg.size = said;
      m->error_code = code;
      r->in.pos = keep;
      return 0;
    }
    const uint64_t k = avail < (uint64_t)(off - from) ? avail : (uint64_t)(off - from);
    line += line_feeds(p, k);
    from += (int64_t)k;
  }
  r->in.pos = keep;
  r->line_pos = off;
  r->line_no = line;
  return line;
}

// Whether the error message that starts at `said` names a column (the line
// parser's failures of a field).
bool names_column(const qv_machine_t *m, uint32_t said) {
  return m->error_msg.size - said >= 7 && memcmp(m->error_msg.data + said, "column ", 7) == 0;
}

// Puts "<path> line N, " before the error message that starts at `said`
// when it names a column, else "<path> line N: ".
void place_message(reader_t *r, qv_machine_t *m, uint32_t said, int64_t line) {
  qv_buffer_t *b = &m->error_msg;
  const bool column = names_column(m, said);
  qv_buffer_t *rest = &r->format.scratch[1];
  rest->size = 0;
  qv_buffer__add_str(rest, b->data + said, b->size - said);
  b->size = said;
  if (r->path != nullptr) {
    qv_buffer__add_str(b, r->path, r->path_len);
    qv_buffer__add_char(b, ' ');
  }
  if (line > 0) {
    qv_buffer__add_cstr(b, "line ");
    qv_buffer__add_int(b, line, 0);
    qv_buffer__add_cstr(b, column ? ", " : ": ");
  }
  qv_buffer__add_str(b, rest->data, rest->size);
}

// Parses the record at the cursor into `target` and steps over it. A
// record holding a NUL byte fails as a whole. A `fresh` target (a new Array
// that is dropped on failure) is filled first and the record looked at for
// a NUL only when it did not read to its end. A failure's message says
// where: the file, the line (lines of the file, from 1) and the column.
bool read_line_into(reader_t *r, qv_machine_t *m, qv_object_t *target, bool fresh) {
  uint64_t n = 0, first = 0;
  bool lf = false;
  const uint8_t *p = record_at(r, m, &n, &lf, &first);
  if (p == nullptr) return false;
  const int64_t start = r->in.pos;
  r->last_start = start;
  r->last_end = start + (int64_t)n;
  const char *cursor = reinterpret_cast<const char *>(p);
  const char *const line_end = cursor + n;
  const uint32_t said = m->error_msg.size;
  const char *failed_at = cursor;
  bool whole = false;  // the record fails as a whole
  bool ok = !fresh && memchr(p, '\0', n) != nullptr
                ? false
                : qv_io_CsvFormat__read_line(&cursor, line_end, &r->format, true, target, m, &failed_at);
  if (!ok || cursor != line_end) {
    const char *nul = static_cast<const char *>(memchr(p, '\0', n));
    if (nul != nullptr) {
      m->error_code = QV_ERROR_NONE;
      m->error_msg.size = said;
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "a NUL byte in the line");
      failed_at = nul;
      whole = true;
      ok = false;
    }
  }
  if (ok) {
    step_over(r, p, n, lf, first);
    return true;
  }
  // Failures of the data say where; memory running out does not.
  if (!whole && !names_column(m, said)) {
    step_over(r, p, n, lf, first);
    return false;
  }
  const bool tracked = r->line_pos == start;
  const int64_t at_start = r->line_no;
  const int64_t before = line_feeds(p, (uint64_t)(failed_at - reinterpret_cast<const char *>(p)));
  const int64_t spanned = (lf ? 1 : 0) + (n > first ? line_feeds(p + first, n - first) : 0);
  step_over(r, p, n, lf, first);
  int64_t line = at_start + before;
  if (!tracked) {
    // After set_pos: the line of the record's start, counted in the file;
    // lines are then counted along from the cursor again.
    const int64_t start_line = line_of(r, m, start);
    line = start_line > 0 ? start_line + before : 0;
    if (start_line > 0) {
      r->line_pos = r->in.pos;
      r->line_no = start_line + spanned;
    }
  }
  place_message(r, m, said, line);
  return false;
}

// ---- writing ----

// One byte, without a call while the buffer has room (and keeps the byte
// after it that a NUL may take).
inline void put_byte(qv_buffer_t *buf, uint8_t c) {
  if ((uint64_t)buf->size + 2 < buf->capacity)
    buf->data[buf->size++] = c;
  else
    qv_buffer__add_char(buf, c);
}

// Appends the bytes as a quoted field.
void add_quoted(qv_buffer_t *buf, const void *bytes, uint32_t len, uint8_t delimiter) {
  put_byte(buf, delimiter);
  qv_buffer__add_str_escaped_custom(buf, bytes, len, delimiter);
  put_byte(buf, delimiter);
}

// The ISO 8601 text of a time, in UTC.
void add_time(qv_buffer_t *buf, int64_t us, const qv_program_t *prog) {
  qv_core_date_t d;
  memset(&d, 0, sizeof d);
  int64_t seconds = us / 1000000;
  int64_t rest = us % 1000000;
  if (rest < 0) {
    rest += 1000000;
    seconds--;
  }
  if (rest == 0 && seconds >= kYear1000 && seconds < kYear10000) {
    // Whole seconds of four-digit years: YYYY-MM-DDTHH:MM:SSZ at once.
    int64_t days = seconds / 86400, second_of_day = seconds % 86400;
    if (second_of_day < 0) {
      second_of_day += 86400;
      days--;
    }
    // The civil date of a day count (proleptic Gregorian, eras of 400 years).
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;  // z > 0 from year 1000 on
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    uint8_t text[20];
    auto two = [&text](int at, int64_t v) {
      text[at] = (uint8_t)('0' + v / 10);
      text[at + 1] = (uint8_t)('0' + v % 10);
    };
    two(0, year / 100);
    two(2, year % 100);
    text[4] = '-';
    two(5, month);
    text[7] = '-';
    two(8, day);
    text[10] = 'T';
    two(11, second_of_day / 3600);
    text[13] = ':';
    two(14, second_of_day / 60 % 60);
    text[16] = ':';
    two(17, second_of_day % 60);
    text[19] = 'Z';
    return qv_buffer__add_str(buf, text, sizeof text);
  }
  qv_gmtime_r_safe(seconds, &d.fields);
  d.fields.us = (int32_t)rest;
  d.zone = kUtc;
  d.local = seconds;
  d.utc = us;
  qv_core_date__print_iso(buf, &d, prog);
}

// A byte that would not read back inside a plain field.
inline bool needs_quotes(const qv_csv_format_t &f, uint8_t c) {
  return c == f.separator || c == f.delimiter || c == '\\' || c < 0x20;
}

// Goes back over the text written from `start`: in quotes when it would
// not read back as one field.
void quote_if_needed(writer_t *w, uint32_t start) {
  qv_buffer_t *buf = &w->out.buf;
  const qv_csv_format_t &f = w->format;
  bool quote = false;
  for (uint32_t i = start; i < buf->size && !quote; i++) quote = needs_quotes(f, buf->data[i]);
  if (!quote) return;
  qv_buffer_t *text = &w->format.scratch[0];
  text->size = 0;
  qv_buffer__add_str(text, buf->data + start, buf->size - start);
  buf->size = start;
  add_quoted(buf, text->data, text->size, f.delimiter);
}

// Microseconds as a number of `unit`s that a Time or Duration column reads
// back to the same microseconds: the whole units, then as many decimals as
// the unit has digits (fewer when they end in zeros), rounded away from
// zero so that the reader's truncation lands on the value.
void add_units(qv_buffer_t *buf, int64_t us, int64_t unit, uint8_t decimal) {
  const uint64_t mag = us < 0 ? (uint64_t)0 - (uint64_t)us : (uint64_t)us;
  const uint64_t whole = mag / (uint64_t)unit, rest = mag % (uint64_t)unit;
  char text[48];
  int n = 0;
  if (us < 0) text[n++] = '-';
  n += snprintf(text + n, sizeof text - (size_t)n, "%llu", (unsigned long long)whole);
  if (rest != 0) {
    int digits = 0;
    unsigned __int128 scale = 1;
    while (scale < (unsigned __int128)unit) {
      scale *= 10;
      digits++;
    }
    unsigned __int128 frac = ((unsigned __int128)rest * scale + (uint64_t)unit - 1) / (uint64_t)unit;
    while (digits > 0 && frac % 10 == 0) {
      frac /= 10;
      digits--;
    }
    text[n++] = (char)decimal;
    for (int i = digits - 1; i >= 0; i--) {
      text[n + i] = (char)('0' + (int)(frac % 10));
      frac /= 10;
    }
    n += digits;
  }
  qv_buffer__add_str(buf, text, (uint32_t)n);
}

// The instant `us` as a Date column with a format reads it: the wall clock
// of the column's zone written by the format. False when the text does not
// fit.
bool add_formatted(qv_buffer_t *buf, int64_t us, const qv_csv_column_t &c) {
  int64_t seconds = us / 1000000, rest = us % 1000000;
  if (rest < 0) {
    rest += 1000000;
    seconds--;
  }
  int64_t local = seconds;
  if (c.zone != kUtc) qv_dtz_utc_to_time_zone(c.zone, seconds, &local);
  qv_tm_t fields;
  memset(&fields, 0, sizeof fields);
  qv_gmtime_r_safe(local, &fields);
  fields.us = (int32_t)rest;
  char text[256];
  const size_t n = qv_strftime_safe_at(text, sizeof text, c.format, &fields, local - seconds);
  if (n == 0) return false;
  qv_buffer__add_str(buf, text, (uint32_t)n);
  return true;
}

// A String column with an encoder reads its text through it: the bytes
// are written encoded.
void add_encoded(writer_t *w, const qv_core_string_t *s, uint32_t encoder) {
  qv_buffer_t *text = &w->format.scratch[0];
  text->size = 0;
  uint64_t room = encoder == 3 ? qv_common__bin2hex_len(s->length)
                  : encoder == 1 ? qv_crypto__base64_encode_len(s->length)
                                 : qv_crypto__base64url_encode_len(s->length);
  qv_buffer__prepare(text, (uint32_t)room + 1);
  uint64_t n = 0;
  if (encoder == 3) {
    qv_common__bin2hex(reinterpret_cast<char *>(text->data), s->bytes, s->length);
    n = 2ull * s->length;
  } else if (encoder == 1) {
    n = qv_crypto__base64_encode(s->bytes, s->length, reinterpret_cast<char *>(text->data));
  } else {
    n = qv_crypto__base64url_encode(s->bytes, s->length, reinterpret_cast<char *>(text->data));
  }
  text->size = (uint32_t)n;
  add_quoted(&w->out.buf, text->data, text->size, w->format.delimiter);
}

// A value in a described column, in the form that column reads: false
// when the column takes the value in its general text form.
bool add_column_field(writer_t *w, qv_machine_t *m, const qv_csv_column_t &c, uint64_t v, uint32_t tag) {
  qv_buffer_t *buf = &w->out.buf;
  const uint32_t start = buf->size;
  if ((c.kind == qv_io_CsvColumnTime || c.kind == qv_io_CsvColumnDuration) && (tag == QV_TIME || tag == QV_DURATION) &&
      c.unit_us > 0) {
    add_units(buf, (int64_t)v, c.unit_us, w->format.decimal);
  } else if (c.kind == qv_io_CsvColumnDate && (tag == QV_TIME || (tag == QV_OBJECT && qv_core_Date != 0 &&
                                                                  reinterpret_cast<const qv_object_t *>(v)->type ==
                                                                      qv_core_Date))) {
    const qv_core_date_t *d = tag == QV_OBJECT ? reinterpret_cast<const qv_core_date_t *>(v) : nullptr;
    if (c.format != nullptr) {
      if (!add_formatted(buf, d != nullptr ? d->utc : (int64_t)v, c)) return false;
    } else if (d != nullptr) {
      qv_core_date__print_iso(buf, d, m->program);
    } else {
      add_time(buf, (int64_t)v, m->program);
    }
  } else if (c.kind == qv_io_CsvColumnString && c.encoder >= 1 && c.encoder <= 3 && tag == QV_OBJECT &&
             qv_core_string__is(reinterpret_cast<const qv_object_t *>(v))) {
    add_encoded(w, reinterpret_cast<const qv_core_string_t *>(v), c.encoder);
    return true;
  } else {
    return false;
  }
  quote_if_needed(w, start);
  return true;
}

void add_field(writer_t *w, qv_machine_t *m, uint64_t v, uint32_t tag, uint32_t position) {
  qv_buffer_t *buf = &w->out.buf;
  const qv_csv_format_t &f = w->format;
  if (tag == QV_NULL || (tag == QV_OBJECT && v == 0)) return;
  if (position < f.count && f.columns[position].defined && add_column_field(w, m, f.columns[position], v, tag))
    return;
  if (tag == QV_OBJECT) {
    const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
    if (qv_core_string__is(o)) {
      const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(o);
      return add_quoted(buf, s->bytes, s->length, f.delimiter);
    }
    qv_buffer_t *text = &w->format.scratch[0];
    text->size = 0;
    qv_render__object_json(text, o, m->program);
    return add_quoted(buf, text->data, text->size, f.delimiter);
  }
  // An int's text (digits, a sign, thousands separators) is written as it
  // is when none of its bytes can need quotes.
  if (tag == QV_INT && w->ints_plain) return qv_buffer__add_int(buf, (int64_t)v, f.thousands);
  const uint32_t start = buf->size;
  if (tag == QV_TIME)
    add_time(buf, (int64_t)v, m->program);
  else
    qv_buffer__add_as_string_custom(buf, v, tag, f.decimal, f.thousands, m->program);
  // A text that would not read back as one field goes in quotes.
  quote_if_needed(w, start);
}

void write_headers(writer_t *w) {
  const qv_csv_format_t &f = w->format;
  if (f.header_lines == 0 || f.count == 0) return;
  bool named = false;
  for (uint32_t i = 0; i < f.count; i++) named = named || (f.columns[i].defined && f.columns[i].name != nullptr);
  if (!named) return;
  qv_buffer_t *buf = &w->out.buf;
  for (uint32_t i = 0; i < f.count; i++) {
    if (i > 0) qv_buffer__add_char(buf, f.separator);
    const qv_csv_column_t &c = f.columns[i];
    if (c.defined && c.name != nullptr) add_quoted(buf, c.name, c.name_len, f.delimiter);
  }
  for (uint32_t i = f.count; i < f.columns_size; i++) qv_buffer__add_char(buf, f.separator);
  qv_buffer__add_char(buf, '\n');
  const uint32_t n = f.count > f.columns_size ? f.count : f.columns_size;
  for (uint64_t k = 1; k < f.header_lines; k++) {
    for (uint32_t i = 1; i < n; i++) qv_buffer__add_char(buf, f.separator);
    qv_buffer__add_char(buf, '\n');
  }
}

void open_writer(qv_machine_t *m, bool append) {
  qv_object_t *o = qv_io__new_object(sizeof(writer_t), qv_io_CsvWriter);
  if (o == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  writer_t *w = reinterpret_cast<writer_t *>(o);
  qv_io_out__init(&w->out);
  qv_io_csv_format__defaults(&w->format);
  const qv_object_t *format = qv_native__object_of(qv_native__arg(m, 1), qv_native__arg_tag(m, 1), qv_io_CsvFormat);
  if (!qv_io_out__open(&w->out, m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), append))
    return qv_io__free_object(o, sizeof(writer_t));
  if (!qv_io_csv_format__init(&w->format, format, m)) {
    qv_io_out__close(&w->out, 0, m, "CsvWriter");
    return qv_io__free_object(o, sizeof(writer_t));
  }
  const qv_csv_format_t &f = w->format;
  w->ints_plain = !needs_quotes(f, f.thousands) && !needs_quotes(f, '-');
  for (uint8_t digit = '0'; digit <= '9'; digit++) w->ints_plain = w->ints_plain && !needs_quotes(f, digit);
  if (!append) write_headers(w);
  qv_native__result_new(m, o);
}

}  // namespace

extern "C" {

// ---- CsvWriter ----

qv_object_t *qv_io_CsvWriter__create(void) {
  qv_object_t *o = qv_io__new_object(sizeof(writer_t), qv_io_CsvWriter);
  if (o != nullptr) {
    qv_io_out__init(&reinterpret_cast<writer_t *>(o)->out);
    qv_io_csv_format__defaults(&reinterpret_cast<writer_t *>(o)->format);
  }
  return o;
}

void qv_io_CsvWriter__finalize(qv_object_t *self_ptr, qv_machine_t *m) {
  writer_t *w = reinterpret_cast<writer_t *>(self_ptr);
  qv_io_out__close(&w->out, w->out.buf.size, m, "CsvWriter");
  qv_io_csv_format__clear(&w->format);
  qv_io__free_object(self_ptr, sizeof(writer_t));
}

void qv_io_CsvWriter__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_io__type_header_json(self_ptr, buf, prog);
}

void qv_io_CsvWriter__new(qv_machine_t *m) { open_writer(m, false); }
void qv_io_CsvWriter__new_append(qv_machine_t *m) { open_writer(m, true); }

// A row that cannot be written whole (a value whose text cannot be made or
// does not fit in memory, a native object) leaves nothing in the file.
void qv_io_CsvWriter__write(qv_machine_t *m) {
  writer_t *w = qv_io__self<writer_t>(m, qv_io_CsvWriter, "CsvWriter");
  if (w == nullptr || !qv_io_out__usable(&w->out, m)) return;
  const uint64_t v = qv_native__arg(m, 0);
  const qv_type_t tag = qv_native__arg_tag(m, 0);
  const uint8_t sep = w->format.separator;
  const qv_object_t *o = tag == QV_OBJECT ? reinterpret_cast<const qv_object_t *>(v) : nullptr;
  const qv_program_type_t *t = o != nullptr && o->type != qv_core_Array && !qv_core_string__is(o)
                                   ? &m->program->types.data[o->type]
                                   : nullptr;
  if (t != nullptr && t->is_native)
    return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "native object is not supported");
  const uint32_t row_start = w->out.buf.size;
  (void)qv_render__take_error();
  {
    qv_buffer_failable_t failable;
    if (o != nullptr && o->type == qv_core_Array) {
      const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(o);
      for (uint32_t i = 0; i < a->size; i++) {
        if (i > 0) put_byte(&w->out.buf, sep);
        add_field(w, m, a->cells[i].payload, a->cells[i].tag, i);
      }
    } else if (t != nullptr) {
      for (uint32_t i = 0; i < t->fields.table.size; i++) {
        if (i > 0) put_byte(&w->out.buf, sep);
        qv_type_t ft = 0;
        const uint64_t fv = qv_object__get_offset(o, i, &ft, m->program);
        add_field(w, m, fv, ft, i);
      }
    } else {
      add_field(w, m, v, tag, 0);
    }
    put_byte(&w->out.buf, '\n');
  }
  if (const char *why = qv_render__take_error()) {
    w->out.buf.size = row_start;  // nothing of the row is written
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, why);
  }
  qv_io_out__maybe_flush(&w->out, m);
}

// ---- CsvReader ----

qv_object_t *qv_io_CsvReader__create(void) {
  qv_object_t *o = qv_io__new_object(sizeof(reader_t), qv_io_CsvReader);
  if (o != nullptr) {
    reader_t *r = reinterpret_cast<reader_t *>(o);
    qv_io_window__init(&r->in);
    qv_io_csv_format__defaults(&r->format);
    r->line_no = 1;
  }
  return o;
}

void qv_io_CsvReader__finalize(qv_object_t *self_ptr, qv_machine_t *) {
  reader_t *r = reinterpret_cast<reader_t *>(self_ptr);
  qv_io_window__close(&r->in);
  if (r->path != nullptr) qv_free_tls(r->path, (size_t)r->path_len + 1);
  qv_io_csv_format__clear(&r->format);
  qv_io__free_object(self_ptr, sizeof(reader_t));
}

void qv_io_CsvReader__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_io__type_header_json(self_ptr, buf, prog);
}

void qv_io_CsvReader__new(qv_machine_t *m) {
  qv_object_t *o = qv_io_CsvReader__create();
  if (o == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  reader_t *r = reinterpret_cast<reader_t *>(o);
  const qv_object_t *format = qv_native__object_of(qv_native__arg(m, 1), qv_native__arg_tag(m, 1), qv_io_CsvFormat);
  if (!qv_io_window__open(&r->in, m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0)) ||
      !qv_io_csv_format__init(&r->format, format, m))
    return qv_io_CsvReader__finalize(o, m);
  const qv_core_string_t *path = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (path != nullptr) {
    r->path = static_cast<char *>(qv_malloc_tls((size_t)path->length + 1));
    if (r->path == nullptr) {
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return qv_io_CsvReader__finalize(o, m);
    }
    memcpy(r->path, path->bytes, path->length);
    r->path[path->length] = '\0';
    r->path_len = path->length;
  }
  // A UTF-8 byte order mark, as spreadsheets put before their text, is no
  // part of the first field.
  if (r->in.size >= 3) {
    uint64_t avail = 0;
    const uint8_t *p = qv_io_window__view(&r->in, 3, &avail, m);
    if (p == nullptr) return qv_io_CsvReader__finalize(o, m);
    if (avail >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
      r->first = 3;
      r->in.pos = 3;
      r->line_pos = 3;
    }
  }
  // Header lines, each up to and including its line feed (a quoted field
  // may hold line feeds, as in any record); a NUL stops.
  for (uint64_t k = 0; k < r->format.header_lines && qv_io_window__left(&r->in) > 0; k++) {
    uint64_t n = 0, first = 0;
    bool lf = false;
    const uint8_t *p = record_at(r, m, &n, &lf, &first);
    if (p == nullptr) return qv_io_CsvReader__finalize(o, m);
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, '\0', n));
    if (nul != nullptr) {
      r->in.pos += nul - p;
      r->line_no += line_feeds(p, (uint64_t)(nul - p));
      r->line_pos = r->in.pos;
      break;
    }
    step_over(r, p, n, lf, first);
  }
  qv_native__result_new(m, o);
}

void qv_io_CsvReader__read(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  if (qv_io_window__left(&r->in) <= 0) return qv_native__result_null(m);
  qv_object_t *array = qv_core_array__create_with_capacity(r->format.count > 8 ? r->format.count : 8);
  if (array == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  if (read_line_into(r, m, array, true))
    qv_native__result_new(m, array);
  else
    qv_object__un_mark(array, m);
}

void qv_io_CsvReader__read_to(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  const uint64_t v = qv_native__arg(m, 0);
  if (qv_native__arg_tag(m, 0) != QV_OBJECT || v == 0)
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "read_to only accept Array or none native parameter Object");
  qv_object_t *target = reinterpret_cast<qv_object_t *>(v);
  if (target->type != qv_core_Array && m->program->types.data[target->type].is_native)
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "read_to only accepts Array or not native parameter Object");
  if (r->in.size == 0) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "CSV file empty");
  if (qv_io_window__left(&r->in) <= 0) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "past end of CSV file");
  if (!read_line_into(r, m, target, false)) {
    m->error_code = QV_ERROR_RUNTIME_ERROR;
    qv_native__msg(m, "; failed to read line into parameter Object");
  }
}

void qv_io_CsvReader__available(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r != nullptr) qv_native__result_int(m, qv_io_window__left(&r->in));
}

void qv_io_CsvReader__lastLine(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  if (r->last_end <= r->last_start) return qv_native__result_null(m);
  const int64_t keep = r->in.pos;
  r->in.pos = r->last_start;
  uint64_t avail = 0;
  const uint8_t *p = qv_io_window__view(&r->in, (uint64_t)(r->last_end - r->last_start), &avail, m);
  r->in.pos = keep;
  if (p == nullptr) return;
  uint64_t a = 0, b = (uint64_t)(r->last_end - r->last_start);
  auto blank = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (a < b && blank(p[a])) a++;
  while (b > a && blank(p[b - 1])) b--;
  const int64_t start = r->last_start;
  r->last_start = start + (int64_t)a;
  r->last_end = start + (int64_t)b;
  qv_object_t *line = qv_core_string__try_create_from(p + a, b - a);
  if (line == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, line);
}

void qv_io_CsvReader__get_pos(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r != nullptr) qv_native__result_int(m, r->in.pos);
}

void qv_io_CsvReader__set_pos(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  const int64_t pos = qv_native__arg_i64(m, 0);
  // The end of the file is a position get_pos gives too.
  if (pos < 0 || pos > r->in.size) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "CSV file position ");
    qv_native__msg_int(m, pos);
    qv_native__msg(m, " is outside [0, ");
    qv_native__msg_int(m, r->in.size);
    qv_native__msg(m, "]");
    return;
  }
  // Back at the start: after the byte order mark, lines counted along again.
  if (pos <= r->first) {
    r->in.pos = r->first;
    r->line_pos = r->first;
    r->line_no = 1;
    return;
  }
  r->in.pos = pos;
}

}  // extern "C"
