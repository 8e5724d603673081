// The shared model of the SDK generators.
#include "codegen/sdk_model.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "codegen/codegen.h"
#include "qv/geohash.h"
#include "qv/morton.h"
#include "qv/value.h"

namespace qv_codegen {

namespace {

// Turns a compiled program into the pieces of text that the SDK generators put together. Free
// functions walk the module and type tables and look up the core types by name, while an Sdk
// object binds one program to one target language and writes identifiers, tag names and literals
// into an Out. The reserved word tables feed that escaping. A name the language cannot hold does
// not stop the run: it is kept as an error in the Sdk while text is still produced. For that
// reason finish comes last, since it reads the error before it writes the files.
constexpr const char *kPythonReserved[] = {
    "False", "None",   "True",    "and",      "as",       "assert", "async",  "await", "break",
    "class", "continue", "def",   "del",      "elif",     "else",   "except", "finally", "for",
    "from",  "global", "if",      "import",   "in",       "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",   "return",   "try",      "while",  "with",   "yield",
};
constexpr const char *kJavaReserved[] = {
    "abstract", "assert",    "boolean",  "break",     "byte",      "case",       "catch",    "char",
    "class",    "const",     "continue", "default",   "do",        "double",     "else",     "enum",
    "extends",  "false",     "final",    "finally",   "float",     "for",        "goto",     "if",
    "implements", "import",  "instanceof", "int",     "interface", "long",       "native",   "new",
    "null",     "package",   "private",  "protected", "public",    "return",     "short",    "static",
    "strictfp", "super",     "switch",   "synchronized", "this",   "throw",      "throws",   "transient",
    "true",     "try",       "void",     "volatile",  "while",
};
constexpr const char *kTsReserved[] = {
    "arguments", "as",       "async",      "await",     "break",   "case",    "catch",   "class",   "const",
    "continue",  "debugger", "default",    "delete",    "do",      "else",    "enum",    "eval",    "export",
    "extends",   "false",    "finally",    "for",       "function", "if",     "implements", "import", "in",
    "instanceof", "interface", "let",      "new",       "null",    "of",      "package", "private", "protected",
    "public",    "return",   "static",     "super",     "switch",  "this",    "throw",   "true",    "try",
    "typeof",    "var",      "void",       "while",     "with",    "yield",
};
// The counts catch a word dropped or added by accident. A deliberate change to a table has to
// change its number here, and the length bounds in is_reserved if the word is shorter or longer
// than the rest.
static_assert(sizeof kPythonReserved / sizeof *kPythonReserved == 35);
static_assert(sizeof kJavaReserved / sizeof *kJavaReserved == 53);
static_assert(sizeof kTsReserved / sizeof *kTsReserved == 51);

// Taking the array by reference lets the compiler deduce N, so the tables need no end marker. The
// comparison is exact and case sensitive: "None" is listed for Python, "none" is not.
template <size_t N>
bool listed(const char *const (&words)[N], std::string_view name) {
  for (const char *w : words)
    if (name == w) return true;
  return false;
}

// Types written with the std.core prefix.
constexpr const char *kStdCoreNames[] = {"node", "nodeTime", "nodeList", "nodeIndex", "nodeGeo", "geo",
                                         "time", "duration", "ti2d",     "ti3d",      "ti4d",    "ti5d",
                                         "ti6d", "ti10d",    "tf2d",     "tf3d",      "tf4d"};

// Id 0 means "not found" at each stage. An unknown name or a module of 0 gives 0 without a type
// lookup, so core_ids can call this for a program that has no core module.
uint32_t find_type(const qv_program_t *program, uint32_t module, const char *name) {
  const uint32_t s = qv_program__resolve_symbol(program, name, (uint32_t)strlen(name));
  return s == 0 || module == 0 ? 0 : qv_program__resolve_type(program, module, s);
}

const char *null_word(Lang lang) { return lang == Lang::python ? "None" : "null"; }

}  // namespace

CoreIds core_ids(const qv_program_t *program) {
  CoreIds c;
  const uint32_t core_sym = qv_program__resolve_symbol(program, "core", 4);
  const uint32_t core = core_sym == 0 ? 0 : qv_program__resolve_module(program, core_sym);
  c.any = find_type(program, core, "any");
  c.bool_ = find_type(program, core, "bool");
  c.char_ = find_type(program, core, "char");
  c.int_ = find_type(program, core, "int");
  c.float_ = find_type(program, core, "float");
  c.function = find_type(program, core, "function");
  c.String = find_type(program, core, "String");
  c.Array = find_type(program, core, "Array");
  c.Map = find_type(program, core, "Map");
  // One flag per type id, all clear at first, which makes is_std_core a plain index instead of a
  // name search. Names the program lacks resolve to 0 and set no flag.
  c.std_core.assign(program->types.size, 0);
  for (const char *name : kStdCoreNames) {
    const uint32_t id = find_type(program, core, name);
    if (id != 0 && id < c.std_core.size()) c.std_core[id] = 1;
  }
  return c;
}

// Joins only neighbours, so the modules have to be grouped by library for each library to get a
// single run. With libs 7, 7, 9, 7 for modules 1 to 4 the result is {1, 3, 7}, {3, 4, 9}, {4, 5,
// 7}. Index 0 is skipped, and a table of size 0 or 1 gives no runs.
std::vector<LibraryRun> library_runs(const qv_program_t *program) {
  std::vector<LibraryRun> runs;
  const uint32_t n = program->modules.table.size;
  for (uint32_t m = 1; m < n;) {
    const uint32_t lib = program->modules.table.data[m].lib;
    uint32_t end = m + 1;
    while (end < n && program->modules.table.data[end].lib == lib) end++;
    runs.push_back({m, end, lib});
    m = end;
  }
  return runs;
}

// Slot order is the order of the map's entries array, neither by name nor by id. The module index
// is used unchecked, so it must lie within the module table.
std::vector<uint32_t> types_in_slot_order(const qv_program_t *program, uint32_t module) {
  std::vector<uint32_t> out;
  const qv_program_map_t &map = program->modules.table.data[module].types;
  for (uint32_t i = 0; i < map.capacity && map.entries != nullptr; i++) {
    const qv_program_map_entry_t &e = map.entries[i];
    // A zero key or value marks a slot without a usable type, and the last test keeps out ids that
    // Sdk::type could not index.
    if (e.key != 0 && e.value != 0 && e.value < program->types.size) out.push_back(e.value);
  }
  return out;
}

// Only the pointer to the program is kept, so the program must outlive the Sdk. The core ids are
// resolved once, here, and are not refreshed later.
Sdk::Sdk(const qv_program_t *program, Lang lang) : program_(program), core_(core_ids(program)), lang_(lang) {}

bool Sdk::gets_class(uint32_t id) const {
  const qv_program_type_t &t = type(id);
  if (t.is_unserializable) return false;
  // Placeholders get no class, with one exception: TypeScript keeps those that are also native.
  if (t.is_placeholder && !(lang_ == Lang::ts && t.is_native)) return false;
  // These types map to built-in values of the target languages. A core type missing from the
  // program has id 0 and so can match nothing but id 0, which types_in_slot_order never returns.
  if (id == core_.any || id == core_.bool_ || id == core_.char_ || id == core_.int_ || id == core_.float_) return false;
  if (lang_ == Lang::ts && id == core_.function) return false;
  return true;
}

bool Sdk::is_reserved(std::string_view name) const {
  switch (lang_) {
    case Lang::python:
      // The bounds are the lengths of the shortest and longest words in each table and spare the
      // scan for other names. A longer word added to a table would never match until its bound is
      // raised too.
      return name.size() >= 2 && name.size() <= 8 && listed(kPythonReserved, name);
    case Lang::java:
      return name.size() >= 2 && name.size() <= 12 && listed(kJavaReserved, name);
    case Lang::ts:
      return name.size() >= 2 && name.size() <= 10 && listed(kTsReserved, name);
    case Lang::c:
      return false;
  }
  return false;
}

void Sdk::ident(Out &out, std::string_view name) {
  // "_" alone is a keyword of Java; nothing can be appended to make it the
  // same name on the server.
  if (!is_plain_identifier(name) || (lang_ == Lang::java && name == "_")) {
    refuse(std::string("cannot generate the ") + lang_name(lang_) + " SDK: the name '" + std::string(name) +
           "' cannot be a " + lang_name(lang_) + " identifier");
    out << "_";
    return;
  }
  out << name;
  // For example "class" becomes "class_" in Python, Java and TypeScript. For C is_reserved is
  // false for any name, so nothing is appended.
  if (is_reserved(name)) out << '_';
}

void Sdk::param(Out &out, uint32_t symbol_id) {
  ident(out, symbol_id);
  // "quivane" is in none of the reserved tables, so ident has not escaped it already and it gets
  // exactly one underscore.
  if ((lang_ == Lang::python || lang_ == Lang::java) && sym(symbol_id) == "quivane") out << '_';
}

void Sdk::member(Out &out, uint32_t symbol_id) {
  ident(out, symbol_id);
  const std::string_view name = sym(symbol_id);
  // None of these names is in the reserved table of the language concerned, so the underscore from
  // ident and this one never add up to two.
  if (name == "create" ||
      (lang_ == Lang::ts && (name == "createFrom" || name == "constructor" || name == "prototype")))
    out << '_';
}

void Sdk::tag_name(Out &out, uint32_t tag) const {
  static const char *const kTuples[] = {"tu2d", "tu3d", "tu4d", "tu5d", "tu6d", "tu10d", "tuf2d", "tuf3d", "tuf4d"};
  // Java names the classes that exist.
  static const char *const kJavaTuples[] = {"ti2d", "ti3d", "ti4d", "ti5d", "ti6d", "ti10d", "tf2d", "tf3d", "tf4d"};
  const bool py = lang_ == Lang::python, java = lang_ == Lang::java;
  const std::string core = java ? std::string(qv_codegen_java_root) + ".std.core." : std::string("std.core.");
  switch (tag) {
    case QV_NULL:
      out << (py ? "None" : java ? "java.lang.Object" : "null");
      return;
    case QV_BOOL:
      out << (py ? "bool" : java ? "java.lang.Boolean" : "boolean");
      return;
    case QV_CHAR:
      out << (py ? "c_char" : java ? "java.lang.Character" : "string");
      return;
    case QV_INT:
      out << (py ? "int" : java ? "java.lang.Long" : "bigint");
      return;
    case QV_FLOAT:
      out << (py ? "float" : java ? "java.lang.Double" : "number");
      return;
    case QV_GEO:
      out << core << "geo";
      return;
    case QV_TIME:
      out << core << "time";
      return;
    case QV_DURATION:
      out << core << "duration";
      return;
    case QV_RAW:
      // The temporary string lives until the end of the whole statement, so the pointer from c_str
      // is still valid while it is written.
      out << (java ? "java.lang.Object" : (core + "cubic").c_str());
      return;
    case QV_OBJECT:
      out << (py ? "str" : java ? "java.lang.String" : "string");
      return;
    default:
      break;
  }
  if (tag >= QV_TI2D && tag <= QV_TF4D && lang_ != Lang::ts) {
    // Both tables are indexed by distance from QV_TI2D, so their order must follow the tag values,
    // with the float tuples directly after the integer ones.
    out << core << (java ? kJavaTuples : kTuples)[tag - QV_TI2D];
    return;
  }
  if (tag > QV_DECODE_FAILED && lang_ == Lang::python) return;
  out << (java ? "java.lang.Object" : "not_implemented");
}

void Sdk::literal(Out &out, uint64_t payload, uint32_t tag) {
  const bool py = lang_ == Lang::python, java = lang_ == Lang::java;
  const char *maker = py ? "quivane.create_" : java ? "quivane.create" : "abi.create";
  const char *sep = py ? ", " : ",";
  qv_slot_t v;
  // The same 64 bits are read back as v.i for integers, times and durations and as v.f for floats.
  // No numeric conversion takes place.
  v.u = payload;
  switch (tag) {
    case QV_NULL:
      out << null_word(lang_);
      return;
    case QV_BOOL:
      out << (payload != 0 ? (py ? "True" : "true") : (py ? "False" : "false"));
      return;
    case QV_CHAR: {
      const char c = (char)(uint8_t)payload;
      // Printable ASCII is written as it is, except the quote and the backslash, which would end
      // or alter the literal. Other bytes are escaped by number.
      const bool plain = (uint8_t)c >= 0x20 && (uint8_t)c < 0x7F && c != '\'' && c != '\\';
      if (py) {
        if (plain) {
          out << "c_char('" << c << "'.encode())";
        } else {
          static const char hex[] = "0123456789abcdef";
          out << "c_char(b'\\x" << hex[(uint8_t)c >> 4] << hex[(uint8_t)c & 15] << "')";
        }
      } else if (java) {
        if (plain) {
          out << '\'' << c << '\'';
        } else {
          const uint8_t b = (uint8_t)c;
          // Java has no \x escape, so the byte is written as three octal digits: 10 gives '\012'
          // and 255 gives '\377', the largest octal escape Java accepts.
          out << "'\\" << (char)('0' + (b >> 6)) << (char)('0' + ((b >> 3) & 7)) << (char)('0' + (b & 7)) << '\'';
        }
      } else {
        out << '\'';
        if (plain) {
          out << c;
        } else {
          static const char hex[] = "0123456789abcdef";
          out << "\\x" << hex[(uint8_t)c >> 4] << hex[(uint8_t)c & 15];
        }
        out << '\'';
      }
      return;
    }
    case QV_INT:
      // TypeScript reads an int as a bigint: a number literal would lose
      // the digits past 2^53 and be no bigint at all.
      out.num(v.i);
      // Without the suffix Java reads an int literal, and a value beyond 32 bits would not
      // compile.
      if (java) out << 'L';
      if (lang_ == Lang::ts) out << 'n';
      return;
    case QV_FLOAT:
      // NaN and the infinities have no digits to print, so they are spelled by name before
      // add_float is reached.
      if (std::isnan(v.f)) {
        out << (py ? "float('NaN')" : java ? "java.lang.Double.NaN" : "NaN");
      } else if (std::isinf(v.f) && v.f < 0) {
        out << (py ? "-float('Inf')" : java ? "java.lang.Double.NEGATIVE_INFINITY" : "-Infinity");
      } else if (std::isinf(v.f)) {
        out << (py ? "float('Inf')" : java ? "java.lang.Double.POSITIVE_INFINITY" : "+Infinity");
      } else {
        add_float(out, v.f);
      }
      return;
    case QV_GEO: {
      double lat = 0, lng = 0;
      qv_core_geohash__decode(payload, &lat, &lng);
      out << maker << (py ? "geo(" : "Geo(");
      add_float(out, lat);
      out << sep;
      add_float(out, lng);
      out << ')';
      return;
    }
    case QV_TIME:
    case QV_DURATION:
      out << maker << (tag == QV_TIME ? (py ? "time(" : "Time(") : (py ? "duration(" : "Duration("));
      out.num(v.i);
      out << (py ? ")" : java ? "L)" : "n)");
      return;
    case QV_OBJECT:
      out << '"';
      // Here the payload is a symbol id, not the text itself. The quote passed to add_quoted must
      // match the delimiters written around it.
      add_quoted(out, lang_, sym((uint32_t)payload), '"');
      out << '"';
      return;
    default:
      break;
  }
  if (tag >= QV_TI2D && tag <= QV_TI10D) {
    static const char *const kNames[] = {"2d(", "3d(", "4d(", "5d(", "6d(", "10d("};
    // Lanes of 32, 16 or 8 bits are widened to one signed type so that a single loop prints them
    // all. Each local array must have the element type and length its decoder fills.
    int64_t lanes[10] = {};
    uint32_t n = 0;
    switch (tag) {
      case QV_TI2D: {
        int32_t l[2];
        qv_morton__deinterleave64_2di(payload, l);
        for (int32_t x : l) lanes[n++] = x;
        break;
      }
      case QV_TI3D: {
        int32_t l[3];
        qv_morton__deinterleave64_3di(payload, l);
        for (int32_t x : l) lanes[n++] = x;
        break;
      }
      case QV_TI4D: {
        int16_t l[4];
        qv_morton__deinterleave64_4di(payload, l);
        for (int16_t x : l) lanes[n++] = x;
        break;
      }
      case QV_TI5D: {
        int16_t l[5];
        qv_morton__deinterleave64_5di(payload, l);
        for (int16_t x : l) lanes[n++] = x;
        break;
      }
      case QV_TI6D: {
        int16_t l[6];
        qv_morton__deinterleave64_6di(payload, l);
        for (int16_t x : l) lanes[n++] = x;
        break;
      }
      default: {
        int8_t l[10];
        qv_morton__deinterleave64_10di(payload, l);
        for (int8_t x : l) lanes[n++] = x;
        break;
      }
    }
    // Lanes 1, -2, 3 of a QV_TI3D become quivane.create_tu3d(1, -2, 3) in Python,
    // quivane.createTu3d(1,-2,3) in Java and abi.createTu3d(1,-2,3) in TypeScript. Unlike plain
    // integers, the lanes carry no L or n suffix.
    out << maker << (py ? "tu" : "Tu") << kNames[tag - QV_TI2D];
    for (uint32_t k = 0; k < n; k++) {
      if (k != 0) out << sep;
      out.num(lanes[k]);
    }
    out << ')';
    return;
  }
  if (tag >= QV_TF2D && tag <= QV_TF4D) {
    float lanes[4] = {};
    // Relies on the three float tuple tags being consecutive: QV_TF3D gives 1 + 2 = 3 lanes and
    // the name part "tuf3d(".
    const uint32_t n = tag - QV_TF2D + 2;
    if (tag == QV_TF2D)
      qv_morton__deinterleave64_2df(payload, lanes);
    else if (tag == QV_TF3D)
      qv_morton__deinterleave64_3df(payload, lanes);
    else
      qv_morton__deinterleave64_4df(payload, lanes);
    out << maker << (py ? "tuf" : "Tuf") << (char)('0' + n) << "d(";
    for (uint32_t k = 0; k < n; k++) {
      if (k != 0) out << sep;
      add_float(out, lanes[k]);
    }
    out << ')';
    return;
  }
  out << null_word(lang_);
}

// Call this once all text has been generated, since a refusal recorded later would go unnoticed.
// Files are written in list order, and the first failed write ends the run with the earlier files
// left in place.
int finish(const Sdk &sdk, const std::vector<File> &files) {
  if (!sdk.error().empty()) {
    report(sdk.error());
    return QV_CODEGEN_FAILED;
  }
  for (const File &f : files) {
    if (!write_file(f)) return QV_CODEGEN_FAILED;
    printf("gen: %s\n", f.path.c_str());
    // Flushing per file keeps the printed list in step with the files written, even when standard
    // output is a buffered pipe.
    fflush(stdout);
  }
  return QV_CODEGEN_OK;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string p(dir);
  // The empty test must come first, because back() on an empty string is undefined. Both "out" and
  // "out/" with "a.py" give "out/a.py", while an empty dir gives "/a.py".
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace qv_codegen
