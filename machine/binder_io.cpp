// The io library's binder: the ids of its 28 types, the hooks of its
// reader, writer and walker types (which can never be stored) and its
// natives, by position in the order of io.qvl.
#include "machine/binder_tables.h"
#include "machine/link.h"
#include "qv/std_types.h"

extern "C" {
// Defines one id variable per io type, then declares the native bodies, builds the entry tables
// from the same lists and hands them to qv_binder__bind through qv_io__link. The ids start at 0,
// which is also what qv_binder__type returns for a type it can't find, so 0 reads as no type both
// before linking and after a failed lookup. They are global to the process: linking another
// program that has an io module overwrites them.
#define QV_IO_TYPE_ID_DEFINE(name) uint32_t qv_io_##name = 0;
QV_IO_TYPES(QV_IO_TYPE_ID_DEFINE)
#undef QV_IO_TYPE_ID_DEFINE
}

#define QV_T_QvbWriter(N, O) N(io, QvbWriter, new) N(io, QvbWriter, new_append) N(io, QvbWriter, write)
#define QV_T_QvbReader(N, O)                                                                                \
  N(io, QvbReader, new) N(io, QvbReader, read) N(io, QvbReader, available) N(io, QvbReader, get_pos)        \
  N(io, QvbReader, set_pos)
// writeln is at position 3 and write_raw at 4. The names mix two styles, as in readLine and
// get_pos, and have to be kept as they are because they are compared byte for byte.
#define QV_T_TextWriter(N, O)                                                                               \
  N(io, TextWriter, new) N(io, TextWriter, new_append) N(io, TextWriter, write) N(io, TextWriter, writeln)   \
  N(io, TextWriter, write_raw)
#define QV_T_TextReader(N, O)                                                                               \
  N(io, TextReader, new) N(io, TextReader, readLine) N(io, TextReader, available) N(io, TextReader, get_pos) \
  N(io, TextReader, set_pos)
#define QV_T_JsonWriter(N, O) \
  N(io, JsonWriter, new) N(io, JsonWriter, new_append) N(io, JsonWriter, write) N(io, JsonWriter, writeln)
// available is at position 5 here, but at 2 in QvbReader and at 3 in CsvReader, so a place can't
// be carried over from one reader to another.
#define QV_T_JsonReader(N, O)                                                                               \
  N(io, JsonReader, new) N(io, JsonReader, ignore_types) N(io, JsonReader, parse)                           \
  N(io, JsonReader, parse_untyped) N(io, JsonReader, read) N(io, JsonReader, available)                     \
  N(io, JsonReader, skipUntil) N(io, JsonReader, readComma) N(io, JsonReader, get_pos)                      \
  N(io, JsonReader, set_pos)
#define QV_T_CsvWriter(N, O) N(io, CsvWriter, new) N(io, CsvWriter, new_append) N(io, CsvWriter, write)
#define QV_T_CsvReader(N, O)                                                                                \
  N(io, CsvReader, new) N(io, CsvReader, read) N(io, CsvReader, read_to) N(io, CsvReader, available)        \
  N(io, CsvReader, lastLine) N(io, CsvReader, get_pos) N(io, CsvReader, set_pos)
// delete, like new in other lists, is a C++ keyword. It works as a macro argument because the
// preprocessor sees plain tokens, but an expansion must join it into a longer name or quote it,
// not leave it bare.
#define QV_T_File(N, O)                                                                                     \
  N(io, File, baseDir) N(io, File, userDir) N(io, File, taskDir) N(io, File, open) N(io, File, delete)      \
  N(io, File, rename) N(io, File, copy) N(io, File, mkdir) N(io, File, isDir) N(io, File, name)             \
  N(io, File, extension) N(io, File, sha256)
#define QV_T_FileWalker(N, O) N(io, FileWalker, new) N(io, FileWalker, isEmpty) N(io, FileWalker, next)
#define QV_T_Url(N, O) N(io, Url, parse)
#define QV_T_Http(N, O) N(io, Http, get) N(io, Http, getFile) N(io, Http, post) N(io, Http, put)
#define QV_T_Smtp(N, O) N(io, Smtp, send)

#define QV_IO_NATIVE_TYPES(X)                                                                               \
  X(QvbWriter) X(QvbReader) X(TextWriter) X(TextReader) X(JsonWriter) X(JsonReader) X(CsvWriter)            \
  X(CsvReader) X(File) X(FileWalker) X(Url) X(Http) X(Smtp)

// The types that can never be stored.
#define QV_IO_UNSERIALIZABLE_TYPES(X)                                                                       \
  X(QvbWriter) X(QvbReader) X(TextWriter) X(TextReader) X(JsonWriter) X(JsonReader) X(CsvWriter)            \
  X(CsvReader) X(FileWalker)

#define QV_DECLARE_TYPE_NATIVES(type) QV_T_##type(QV_BIND_DECLARE, QV_BIND_SKIP)
// None of the io lists has an O entry; the skip argument is passed because each list takes two
// parameters.
QV_IO_NATIVE_TYPES(QV_DECLARE_TYPE_NATIVES)
#undef QV_DECLARE_TYPE_NATIVES

#define QV_DECLARE_TYPE_HOOKS(type) QV_BIND_DECLARE_OWN3(io, type)
QV_IO_UNSERIALIZABLE_TYPES(QV_DECLARE_TYPE_HOOKS)
#undef QV_DECLARE_TYPE_HOOKS

namespace {

// Row k of each array stands for position k in the program's table: File_natives has 12 rows, with
// sha256 at 11.
#define QV_TYPE_ENTRIES(type) const qv_binder_native_t type##_natives[] = {QV_T_##type(QV_BIND_NATIVE, QV_BIND_OTHER)};
QV_IO_NATIVE_TYPES(QV_TYPE_ENTRIES)
#undef QV_TYPE_ENTRIES

const qv_binder_type_t io_types[] = {
    QV_BIND_TYPE_UNSERIALIZABLE(io, QvbWriter, QvbWriter_natives),
    QV_BIND_TYPE_UNSERIALIZABLE(io, QvbReader, QvbReader_natives),
    QV_BIND_TYPE_UNSERIALIZABLE(io, TextWriter, TextWriter_natives),
    QV_BIND_TYPE_UNSERIALIZABLE(io, TextReader, TextReader_natives),
    QV_BIND_TYPE_UNSERIALIZABLE(io, JsonWriter, JsonWriter_natives),
    QV_BIND_TYPE_UNSERIALIZABLE(io, JsonReader, JsonReader_natives),
    QV_BIND_TYPE_UNSERIALIZABLE(io, CsvWriter, CsvWriter_natives),
    QV_BIND_TYPE_UNSERIALIZABLE(io, CsvReader, CsvReader_natives),
    QV_BIND_TYPE_PLAIN(io, TextEncoder),
    QV_BIND_TYPE_PLAIN(io, CsvColumn),
    QV_BIND_TYPE_PLAIN(io, CsvColumnString),
    QV_BIND_TYPE_PLAIN(io, CsvColumnInteger),
    QV_BIND_TYPE_PLAIN(io, CsvColumnFloat),
    QV_BIND_TYPE_PLAIN(io, CsvColumnBoolean),
    QV_BIND_TYPE_PLAIN(io, CsvColumnTime),
    QV_BIND_TYPE_PLAIN(io, CsvColumnDuration),
    QV_BIND_TYPE_PLAIN(io, CsvColumnDate),
    QV_BIND_TYPE_PLAIN(io, CsvColumnIgnored),
    QV_BIND_TYPE_PLAIN(io, CsvFormat),
    QV_BIND_TYPE_NATIVES(io, File, File_natives),
    QV_BIND_TYPE_UNSERIALIZABLE(io, FileWalker, FileWalker_natives),
    QV_BIND_TYPE_NATIVES(io, Url, Url_natives),
    QV_BIND_TYPE_PLAIN(io, HttpHeader),
    QV_BIND_TYPE_NATIVES(io, Http, Http_natives),
    QV_BIND_TYPE_PLAIN(io, Email),
    QV_BIND_TYPE_PLAIN(io, SmtpMode),
    QV_BIND_TYPE_PLAIN(io, SmtpAuth),
    QV_BIND_TYPE_NATIVES(io, Smtp, Smtp_natives),
};

// A new type needs its row in io_types and a higher QV_IO_TYPE_COUNT together, or the build stops
// here.
static_assert(QV_BIND_COUNT(io_types) == QV_IO_TYPE_COUNT, "io publishes 28 type ids");

}  // namespace

extern "C" {

// The null and 0 in the middle mean that no module functions are bound: with a count of 0 the loop
// in bind_module_natives never runs, so the null is not read. The last two nulls leave the
// module's start and stop as they were.
const qv_binder_module_t qv_io_binder = {
    "io", io_types, QV_BIND_COUNT(io_types), nullptr, 0, nullptr, nullptr,
};

// Fills the id variables above, so code that compares against them has to run after this call.
bool qv_io__link(qv_program_t *program) { return qv_binder__bind(program, &qv_io_binder); }

}  // extern "C"
