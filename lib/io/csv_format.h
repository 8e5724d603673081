// CSV: the format record that a CsvFormat value becomes, the field lexer,
// the NULL test, the number and boolean parsers and the line parser that
// turns one line into typed values of an Array or of an object's fields.
#ifndef QV_LIB_IO_CSV_FORMAT_H
#define QV_LIB_IO_CSV_FORMAT_H

#include <cstdint>

#include "qv/buffer.h"
#include "qv/machine.h"
#include "qv/object.h"

// One column description, by position; zero-filled where none is given.
typedef struct qv_csv_column {
  uint8_t defined;
  uint8_t mandatory;
  uint8_t trim;
  uint8_t try_number;
  uint8_t try_json;
  uint8_t as_time;
  uint8_t road;       // QV_CSV_ROAD_*: the short road its plain fields take
  uint32_t position;
  uint32_t kind;      // the type id of the CsvColumn subtype
  uint32_t encoder;   // TextEncoder ordinal (0 plain)
  int64_t unit_us;    // DurationUnit length in microseconds (default 1000)
  uint32_t zone;      // TimeZone ordinal (default 177, UTC)
  char *format;       // owned, NUL-terminated; null when none
  uint32_t format_len;
  char *name;         // owned, NUL-terminated; null when none
  uint32_t name_len;
  // The day last read on the UTC road: its "YYYY-MM-DD" text (the first
  // eight bytes and the two after them) and its days since 1970-01-01.
  uint8_t day_known;
  uint16_t day_end;
  uint64_t day_start;
  int64_t day_count;
} qv_csv_column_t;

// The short roads of plain (unquoted, unpadded) field text, set up with
// the format; any text they do not take goes the general way with the same
// result.
enum {
  QV_CSV_ROAD_NONE = 0,
  QV_CSV_ROAD_INT,     // Integer column
  QV_CSV_ROAD_FLOAT,   // Float column
  QV_CSV_ROAD_UTC,     // Date column read as a time, ISO 8601 in UTC
  QV_CSV_ROAD_STRING,  // String column that keeps its text as it is
};

typedef struct qv_csv_format {
  uint8_t separator;  // default ','
  uint8_t delimiter;  // string delimiter, default '"'
  uint8_t thousands;  // default ' '
  uint8_t decimal;    // default '.'
  uint8_t plain_numbers;  // no digit among the separators: numbers read in one pass
  uint64_t header_lines;
  uint32_t columns_size;  // 0: any number of fields
  uint32_t count;         // entries of `columns`
  qv_csv_column_t *columns;
  qv_buffer_t scratch[2]; // field text assembled from quoted or encoded text
} qv_csv_format_t;

// The defaults, no columns, nothing allocated.
void qv_io_csv_format__defaults(qv_csv_format_t *f);

// Builds the record from a CsvFormat object (null: the defaults). False,
// wrong_params set, for a refused value; the record is then cleared.
bool qv_io_csv_format__init(qv_csv_format_t *f, const qv_object_t *format, qv_machine_t *m);

// Frees the column table and the scratch buffers.
void qv_io_csv_format__clear(qv_csv_format_t *f);

// Parses the record at *cursor into `target`, an Array (values appended)
// or an object of a plain type (fields set by position). A record is a
// line: it ends at the first line feed outside quotes, or at `end`; a
// quoted field runs on to its closing delimiter across line feeds. The
// cursor stops on the record's end (the line feed is not consumed). False
// with the machine's error set ("column N: ..."), *failed_at (when given)
// on the start of the field that failed; the cursor is then also on the
// record's end (for a quote that is never closed, on the end of the line
// where it opened) and the values stored before the failing field stay.
bool qv_io_CsvFormat__read_line(const char **cursor, const char *end, qv_csv_format_t *f, bool infer,
                                qv_object_t *target, qv_machine_t *m, const char **failed_at = nullptr);

// Where the record at p ends (qv_io_CsvFormat__read_line's record):
//   QV_CSV_RECORD_LF    *at on the line feed that ends it;
//   QV_CSV_RECORD_CUT   it runs to `end` (*at), outside quotes;
//   QV_CSV_RECORD_OPEN  a quoted field is still open at `end`: *at on its
//                       opening delimiter.
// A line that holds a NUL byte runs to the line feed after it.
enum { QV_CSV_RECORD_LF, QV_CSV_RECORD_CUT, QV_CSV_RECORD_OPEN };
int qv_io_csv__record_end(const char *p, const char *end, uint8_t delimiter, uint8_t separator, const char **at);

// ---- lexical steps ----

// A NULL field (empty, or NULL in any case) at the cursor: true, the
// cursor past it.
bool qv_io_csv__read_null(const char **cursor, const char *end, uint8_t separator);

// The text of the field at the cursor, quoted or plain; the cursor stops
// on the byte after it (normally the separator). Quoted text, which may
// hold line feeds, may come from `scratch`. False for a quoted field whose
// closing delimiter is missing before `end` or a NUL byte.
bool qv_io_csv__read_string(qv_buffer_t *scratch, const char **cursor, const char *end, uint8_t delimiter,
                            uint8_t separator, const char **text, uint32_t *length);

// A number: an int (tag int) without fraction or exponent, else a float.
// False for anything else, and for an integer beyond the signed 64-bit
// range or a float beyond the finite range.
bool qv_io_csv__parse_number(const char *text, uint32_t length, uint64_t *value, uint32_t *tag, uint8_t decimal,
                             uint8_t thousands);

// 0/1, true/false in any case.
bool qv_io_csv__parse_bool(const char *text, uint32_t length, bool *value);

#endif
