// 10,000 random values (ints at their limits, floats of every magnitude,
// Strings of quotes, backslashes, line ends, control bytes and non-ASCII
// text) written by every JSON writer and by CsvWriter and read back: each
// comes back bit for bit. Then the same JSON through Python's json module
// (/usr/bin/python3) and back.
#include <cfloat>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "tests/io/io_fixture.h"

namespace io_test {
namespace {

constexpr int kValues = 10000;

// The values, as the generator makes them; Strings as bytes until they are
// made into objects.
struct Item {
  qv_type_t tag;
  uint64_t v;         // int, float bits, bool
  std::string bytes;  // a String's bytes
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rnd(seed) {}

  int64_t integer() {
    static const int64_t limits[] = {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, 0, 1, -1, 999, -1000};
    if (rnd() % 4 == 0) return limits[rnd() % (sizeof limits / sizeof limits[0])];
    return (int64_t)(rnd() >> (rnd() % 64));
  }

  // Every magnitude, the values writers get wrong and the non-finite ones
  // when `non_finite`.
  double floating(bool non_finite) {
    static const double named[] = {0.0,         -0.0,       5e-324,          -5e-324,      1.0157e-9,
                                   -1.0157e-9,  1e-9,       1.0000000001e-9, 9.99999e-10,  123456789012.75,
                                   DBL_MAX,     -DBL_MAX,   DBL_MIN,         DBL_MIN / 3,  1e9,
                                   1000000001.0, 999999999.5, 0.1,           0.3,          1.0 / 3,
                                   2.5,         1e16,       1e23,            9007199254740993.0, 18446744073709551616.0};
    switch (rnd() % (non_finite ? 7 : 6)) {
      case 0: return named[rnd() % (sizeof named / sizeof named[0])];
      case 1: {  // any bit pattern
        for (;;) {
          const uint64_t bits = rnd();
          double d;
          memcpy(&d, &bits, sizeof d);
          if (std::isfinite(d)) return d;
        }
      }
      case 2: {  // a short decimal
        const double d = (double)(int64_t)(rnd() % 2000001 - 1000000) / std::pow(10.0, (double)(rnd() % 12));
        return d;
      }
      case 3: {  // a float32 value
        const uint32_t bits = (uint32_t)rnd();
        float f;
        memcpy(&f, &bits, sizeof f);
        return std::isfinite(f) ? (double)f : 1.5f;
      }
      case 4: {  // near the notation thresholds
        const double base = rnd() % 2 ? 1e9 : 1e-9;
        return base * (1.0 + ((double)(rnd() % 2001) - 1000.0) * 1e-12) * (rnd() % 2 ? 1 : -1);
      }
      case 5: {  // mantissa times a power of ten, subnormal numbers included
        const double m = 1.0 + (double)(rnd() % 1000000) / 1e6;
        const int e = (int)(rnd() % 630) - 322;
        return m * std::pow(10.0, e) * (rnd() % 2 ? 1 : -1);
      }
      default: {
        static const double words[] = {NAN, INFINITY, -INFINITY};
        return words[rnd() % 3];
      }
    }
  }

  // Bytes that need escapes, both line ends, separators and quotes of the
  // CSV formats, and UTF-8 of two to four bytes; NUL only when `nul`.
  std::string string(bool nul) {
    static const char *const pieces[] = {"a",   "Z",  "7",    " ",    "\"",       "\\",       "\r",     "\n",
                                         "\t",  ",",  ";",    "'",    "\x01",     "\x07",     "\x08",   "\x0b",
                                         "\x0c", "\x1b", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "NULL",
                                         "1.5", "true", "\\n", "\r\n"};
    std::string s;
    const int n = (int)(rnd() % 12);
    for (int k = 0; k < n; k++) {
      if (nul && rnd() % 40 == 0)
        s += '\0';
      else
        s += pieces[rnd() % (sizeof pieces / sizeof pieces[0])];
    }
    return s;
  }

  Item any(bool non_finite, bool nul) {
    switch (rnd() % 10) {
      case 0: case 1: return {QV_INT, (uint64_t)integer(), {}};
      case 2: case 3: case 4: case 5: return {QV_FLOAT, f64(floating(non_finite)), {}};
      case 6: case 7: case 8: return {QV_OBJECT, 0, string(nul)};
      default: return rnd() % 2 ? Item{QV_BOOL, rnd() % 2, {}} : Item{QV_NULL, 0, {}};
    }
  }

  std::mt19937_64 rnd;
};

// What JSON gives back for a value: NaN as the quiet NaN, the infinities as
// the largest finite magnitudes (the reader's rule), anything else itself.
Item json_form(const Item &in) {
  if (in.tag != QV_FLOAT) return in;
  const double d = as_f64(in.v);
  if (std::isnan(d)) return {QV_FLOAT, 0x7ff8000000000000ull, {}};
  if (std::isinf(d)) return {QV_FLOAT, f64(d > 0 ? DBL_MAX : -DBL_MAX), {}};
  return in;
}

std::string describe(const Item &i) {
  char buf[64];
  switch (i.tag) {
    case QV_INT: snprintf(buf, sizeof buf, "int %lld", (long long)(int64_t)i.v); return buf;
    case QV_FLOAT: snprintf(buf, sizeof buf, "float %a (%016llx)", as_f64(i.v), (unsigned long long)i.v); return buf;
    case QV_BOOL: return i.v ? "true" : "false";
    case QV_NULL: return "null";
    default: {
      std::string out = "String \"";
      for (unsigned char c : i.bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
          out += (char)c;
        } else {
          snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
      }
      return out + "\"";
    }
  }
}

class ValueRoundTrip : public IoTest {
 protected:
  // A value of the item (one reference, the caller's, for a String).
  Val make(const Item &i) {
    if (i.tag != QV_OBJECT) return Val{i.v, i.tag};
    return Obj(qv_core_string__create_from(i.bytes.data(), i.bytes.size()));
  }

  // The item a value read back stands for; a String's bytes, the tag of
  // any other object.
  static Item item_of(Val v) {
    if (v.tag == QV_OBJECT && v.v != 0 && qv_core_string__is((const qv_object_t *)v.v)) return {QV_OBJECT, 0, text(v)};
    if (v.tag == QV_OBJECT) return {QV_OBJECT, v.v, "<not a String>"};
    if (v.tag == QV_BOOL) return {QV_BOOL, v.v & 1, {}};
    return {v.tag, v.v, {}};
  }

  // An Array of the items (one reference, the caller's).
  qv_object_t *array_of(const std::vector<Item> &items) {
    qv_object_t *a = qv_core_array__create_with_capacity((uint32_t)items.size());
    for (const Item &i : items) {
      Val v = make(i);
      EXPECT_TRUE(qv_core_array__add_slot(a, v.v, v.tag, m));
      drop(v);
    }
    return a;
  }

  static const qv_core_array_t *cells(Val v) {
    EXPECT_EQ(v.tag, QV_OBJECT);
    return reinterpret_cast<const qv_core_array_t *>(v.v);
  }

  // Compares what came back with what was written, item by item; counts
  // the differences and reports the first few.
  static void expect_same(const std::vector<Item> &want, const std::vector<Item> &got, const char *road) {
    ASSERT_EQ(got.size(), want.size()) << road;
    int wrong = 0;
    for (size_t k = 0; k < want.size(); k++) {
      const Item &w = want[k], &g = got[k];
      const bool same = w.tag == g.tag && (w.tag == QV_OBJECT ? w.bytes == g.bytes : w.v == g.v);
      if (!same && ++wrong <= 5) ADD_FAILURE() << road << " #" << k << ": wrote " << describe(w) << ", read " << describe(g);
    }
    EXPECT_EQ(wrong, 0) << road;
  }

  // The items read back from a JSON text, one value per line.
  std::vector<Item> read_json_lines(const std::string &path) {
    std::vector<Item> got;
    Val r = call_static(qv_io_JsonReader__new, {S(path)});
    EXPECT_EQ(r.tag, QV_OBJECT) << message;
    while (json_of_call(qv_io_JsonReader__available, r, {}) != "0") {
      Val v = call(qv_io_JsonReader__read, r, {});
      if (code != 0) {
        ADD_FAILURE() << path << " at value " << got.size() << ": " << message;
        break;
      }
      got.push_back(item_of(v));
      drop(v);
    }
    drop(r);
    return got;
  }

  void write_json_lines(const std::string &path, const std::vector<Item> &items) {
    Val w = call_static(qv_io_JsonWriter__new, {S(path)});
    ASSERT_EQ(w.tag, QV_OBJECT) << message;
    for (const Item &i : items) {
      Val v = make(i);
      drop(call(qv_io_JsonWriter__writeln, w, {v}));
      drop(v);
      ASSERT_EQ(code, 0u) << message;
    }
    drop(w);  // writes the pending bytes
  }
};

std::vector<Item> generate(uint64_t seed, bool non_finite, bool nul) {
  Generator g(seed);
  std::vector<Item> items;
  for (int k = 0; k < kValues; k++) items.push_back(g.any(non_finite, nul));
  return items;
}

TEST_F(ValueRoundTrip, JsonWritersAndReaders) {
  const std::vector<Item> items = generate(1, true, true);
  std::vector<Item> want;
  for (const Item &i : items) want.push_back(json_form(i));

  // The JSON of results and server answers: one Array, parsed back.
  qv_object_t *a = array_of(items);
  const std::string text = json(Obj(a));
  qv_object__un_mark(a, m);
  Val back = parse(text);
  std::vector<Item> got;
  for (uint32_t k = 0; k < cells(back)->size; k++)
    got.push_back(item_of(Val{cells(back)->cells[k].payload, (qv_type_t)cells(back)->cells[k].tag}));
  drop(back);
  expect_same(want, got, "qv_buffer__add_as_json");

  // JsonWriter, a value per line, and JsonReader.
  write_json_lines("values.jsonl", items);
  expect_same(want, read_json_lines("values.jsonl"), "JsonWriter/JsonReader");

  // The text form of numbers (what Buffer.add, println and string
  // templates write) is their JSON form.
  got.clear();
  want.clear();
  for (const Item &i : items) {
    if (i.tag == QV_OBJECT || (i.tag == QV_FLOAT && !std::isfinite(as_f64(i.v)))) continue;
    qv_buffer_t b{};
    qv_buffer__add_custom(&b, i.v, i.tag, '.', 0, m->program);
    Val v = parse(std::string((const char *)b.data, b.size));
    qv_free_tls(b.data, b.capacity);
    want.push_back(i);
    got.push_back(item_of(v));
    drop(v);
  }
  expect_same(want, got, "text form");
}

TEST_F(ValueRoundTrip, JsonOfTheLimits) {
  // The texts themselves, for the values that were lost before.
  struct Case {
    double x;
    const char *text;
  } cases[] = {
      {DBL_MAX, "1.7976931348623157E308"}, {-DBL_MAX, "-1.7976931348623157E308"},
      {5e-324, "5.0E-324"},                {1.0157e-9, "0.0000000010157"},
      {-0.0, "-0.0"},                      {123456789012.75, "1.2345678901275E11"},
      {2.5, "2.5"},                        {1e9, "1000000000.0"},
      {1000000001.0, "1.000000001E9"},     {1e-9, "0.000000001"},
      {5e-10, "5.0E-10"},                  {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(json(Float(c.x)), c.text);
    Val v = parse(c.text);
    EXPECT_EQ(v.v, f64(c.x)) << c.text;
  }
  // Other writers put a plus sign in exponents.
  Val v = parse("[1e+16,1E+16,2.5e+300]");
  EXPECT_EQ(json(v), "[1.0E16,1.0E16,2.5E300]");
  drop(v);
}

// A CSV file of the rows, read back with the same format.
class CsvRoundTrip : public ValueRoundTrip {
 protected:
  std::vector<std::vector<Item>> round_trip(const std::string &format_fields, const std::vector<std::vector<Item>> &rows,
                                            std::string *file = nullptr) {
    Val fmt = parse("{\"_type\":\"io.CsvFormat\"" + format_fields + "}");
    Val w = call_static(qv_io_CsvWriter__new, {S("rows.csv"), fmt});
    EXPECT_EQ(w.tag, QV_OBJECT) << message;
    for (const std::vector<Item> &row : rows) {
      qv_object_t *a = array_of(row);
      drop(call(qv_io_CsvWriter__write, w, {Obj(a)}));
      qv_object__un_mark(a, m);
      EXPECT_EQ(code, 0u) << message;
    }
    drop(w);
    if (file != nullptr) *file = get("rows.csv");
    std::vector<std::vector<Item>> out;
    Val r = call_static(qv_io_CsvReader__new, {S("rows.csv"), fmt});
    for (size_t k = 0; k <= rows.size(); k++) {
      Val row = call(qv_io_CsvReader__read, r, {});
      if (code != 0) {
        ADD_FAILURE() << "line " << k << ": " << message;
        out.emplace_back();
        continue;
      }
      if (row.tag == QV_NULL) break;
      std::vector<Item> items;
      for (uint32_t c = 0; c < cells(row)->size; c++)
        items.push_back(item_of(Val{cells(row)->cells[c].payload, (qv_type_t)cells(row)->cells[c].tag}));
      out.push_back(items);
      drop(row);
    }
    drop(r);
    drop(fmt);
    return out;
  }

  static std::vector<Item> flat(const std::vector<std::vector<Item>> &rows) {
    std::vector<Item> all;
    for (const std::vector<Item> &r : rows) all.insert(all.end(), r.begin(), r.end());
    return all;
  }
};

// CsvFormat fields: the default dialect and one with every separator changed.
const char *const kDialects[] = {
    "",
    ",\"separator\":\";\",\"decimal_separator\":\",\",\"thousands_separator\":\".\",\"string_delimiter\":\"'\"",
};

TEST_F(CsvRoundTrip, TypedColumnsGiveBackEveryValue) {
  // Integer, Float and String columns: ints at their limits, every float
  // the writer writes (NaN and the infinities included), any String but
  // one holding a NUL byte (which no CSV line may hold).
  Generator g(2);
  std::vector<std::vector<Item>> rows, want;
  for (int k = 0; k < kValues / 3; k++) {
    const double d = g.floating(true);
    rows.push_back({{QV_INT, (uint64_t)g.integer(), {}}, {QV_FLOAT, f64(d), {}}, {QV_OBJECT, 0, g.string(false)}});
    want.push_back(rows.back());
    if (std::isnan(d)) want.back()[1].v = 0x7ff8000000000000ull;  // the quiet NaN
  }
  for (const char *dialect : kDialects) {
    const std::string cols =
        std::string(dialect) +
        ",\"columns\":[{\"_type\":\"io.CsvColumnInteger\"},{\"_type\":\"io.CsvColumnFloat\"},"
        "{\"_type\":\"io.CsvColumnString\"}]";
    expect_same(flat(want), flat(round_trip(cols, rows)), dialect);
  }
}

TEST_F(CsvRoundTrip, UntypedFieldsGiveBackNumbersBooleansAndNulls) {
  // Fields without a column are inferred: ints, finite floats, booleans and
  // nulls come back as themselves, an empty last field too.
  Generator g(3);
  std::vector<std::vector<Item>> rows;
  for (int k = 0; k < kValues / 4; k++) {
    rows.push_back({{QV_INT, (uint64_t)g.integer(), {}},
                    {QV_FLOAT, f64(g.floating(false)), {}},
                    {QV_BOOL, g.rnd() % 2, {}},
                    {QV_NULL, 0, {}}});
    if (k % 2) std::swap(rows.back()[0], rows.back()[3]);
  }
  for (const char *dialect : kDialects) expect_same(flat(rows), flat(round_trip(dialect, rows)), dialect);
}

TEST_F(CsvRoundTrip, LineEndsAndCarriageReturns) {
  // A String ending in carriage returns keeps them; the writer's
  // line feed and a CR LF end read the same; an empty field before either
  // is null.
  const std::string cols =
      ",\"columns\":[{\"_type\":\"io.CsvColumnString\"},{\"_type\":\"io.CsvColumnString\"},{\"_type\":"
      "\"io.CsvColumnFloat\"}]";
  const std::vector<std::vector<Item>> rows = {
      {{QV_OBJECT, 0, "a\r"}, {QV_OBJECT, 0, "\r\r"}, {QV_FLOAT, f64(INFINITY), {}}},
      {{QV_OBJECT, 0, "b"}, {QV_OBJECT, 0, "\r\n"}, {QV_FLOAT, f64(-INFINITY), {}}},
      {{QV_OBJECT, 0, "c"}, {QV_NULL, 0, {}}, {QV_FLOAT, f64(DBL_MAX), {}}},
      {{QV_OBJECT, 0, ""}, {QV_OBJECT, 0, "x"}, {QV_NULL, 0, {}}},
  };
  std::string file;
  expect_same(flat(rows), flat(round_trip(cols, rows, &file)), "written");
  EXPECT_EQ(file,
            "\"a\\r\",\"\\r\\r\",Infinity\n"
            "\"b\",\"\\r\\n\",-Infinity\n"
            "\"c\",,1.7976931348623157E308\n"
            "\"\",\"x\",\n");
  // The same lines with CR LF ends, and a CR LF empty line.
  std::string crlf;
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  put("crlf.csv", crlf + "\r\n");
  Val fmt = parse("{\"_type\":\"io.CsvFormat\"" + cols + "}");
  Val r = call_static(qv_io_CsvReader__new, {S("crlf.csv"), fmt});
  std::vector<Item> got;
  for (int k = 0; k < 4; k++) {
    Val row = call(qv_io_CsvReader__read, r, {});
    ASSERT_EQ(code, 0u) << message;
    for (uint32_t c = 0; c < cells(row)->size; c++)
      got.push_back(item_of(Val{cells(row)->cells[c].payload, (qv_type_t)cells(row)->cells[c].tag}));
    drop(row);
  }
  expect_same(flat(rows), got, "CR LF");
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "[]");
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "null");
  drop(r);
  drop(fmt);
}

TEST_F(CsvRoundTrip, FloatColumnWords) {
  const std::string cols = ",\"columns\":[{\"_type\":\"io.CsvColumnFloat\"}]";
  put("words.csv", "Infinity\n-Infinity\n+infinity\nINFINITY\nnan\nNaN\n Infinity \n1.7976931348623157E308\n"
                   "1.7976931348623157E+308\n-0.0\n5.0E-324\n");
  Val fmt = parse("{\"_type\":\"io.CsvFormat\"" + cols + "}");
  Val r = call_static(qv_io_CsvReader__new, {S("words.csv"), fmt});
  const double want[] = {INFINITY, -INFINITY, INFINITY, INFINITY, NAN, NAN, INFINITY, DBL_MAX, DBL_MAX, -0.0, 5e-324};
  for (double d : want) {
    Val row = call(qv_io_CsvReader__read, r, {});
    ASSERT_EQ(code, 0u) << message;
    ASSERT_EQ(cells(row)->size, 1u);
    EXPECT_EQ(cells(row)->cells[0].tag, (uint32_t)QV_FLOAT);
    EXPECT_EQ(cells(row)->cells[0].payload, std::isnan(d) ? 0x7ff8000000000000ull : f64(d)) << d;
    drop(row);
  }
  drop(r);
  // Other words stay refused.
  for (const char *bad : {"Infinityx", "inf", "-nan", "++Infinity", "Infinit"}) {
    put("bad.csv", std::string(bad) + "\n");
    r = call_static(qv_io_CsvReader__new, {S("bad.csv"), fmt});
    drop(call(qv_io_CsvReader__read, r, {}));
    EXPECT_EQ(message, "bad.csv line 1, column 1: \"" + std::string(bad) + "\" is not a float");
    drop(r);
  }
  drop(fmt);
}

TEST_F(ValueRoundTrip, ThroughPythonJson) {
  const char *python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python << ": the Python json round trip is left out";
  const std::vector<Item> items = generate(4, true, true);
  write_json_lines("quivane.jsonl", items);
  // Python reads every line and writes it back as its json module does
  // (floats as repr gives them: 1e+16, 5e-324, -0.0; \u escapes).
  put("relay.py",
      "import json, sys\n"
      "with open(sys.argv[1], encoding='utf-8') as f, open(sys.argv[2], 'w', encoding='utf-8') as o:\n"
      "    for line in f:\n"
      "        o.write(json.dumps(json.loads(line)) + '\\n')\n");
  const std::string cmd = std::string(python) + " relay.py quivane.jsonl python.jsonl";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  const std::string relayed = get("python.jsonl");
  EXPECT_NE(relayed.find("e+"), std::string::npos);  // exponents with a plus sign were met
  std::vector<Item> want;
  for (const Item &i : items) want.push_back(json_form(i));
  expect_same(want, read_json_lines("python.jsonl"), "Python json");
}

}  // namespace
}  // namespace io_test
