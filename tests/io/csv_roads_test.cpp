// CSV line parser: the short roads that plain fields take (numbers read in
// one pass, UTC times, plain Strings) give exactly what the general road
// gives. The same text quoted always takes the general road, so every case
// is read both ways and compared bit for bit, error messages included.
#include <cmath>
#include <cstdio>
#include <random>

#include "lib/io/csv_format.h"
#include "tests/io/io_fixture.h"

namespace io_test {
namespace {

class CsvRoadTest : public IoTest {
 protected:
  qv_csv_format_t f{};

  void TearDown() override {
    qv_io_csv_format__clear(&f);
    IoTest::TearDown();
  }

  // The format record of a CsvFormat given by its JSON fields.
  void use(const std::string &fields) {
    qv_io_csv_format__clear(&f);
    Val fmt = parse("{\"_type\":\"io.CsvFormat\"" + fields + "}");
    ASSERT_TRUE(qv_io_csv_format__init(&f, (qv_object_t *)fmt.v, m)) << fields;
    drop(fmt);
  }

  // The cells of one line: "int:N", "float:<bits in hex>", "time:N", "null"
  // or the JSON of an object, separated by '|'; "! message" on failure.
  std::string line(const std::string &text) {
    qv_object_t *a = qv_core_array__create_with_capacity(0);
    const char *cursor = text.data();
    const bool ok = qv_io_CsvFormat__read_line(&cursor, text.data() + text.size(), &f, true, a, m);
    std::string out;
    if (!ok) {
      out = "! " + std::string((const char *)m->error_msg.data, m->error_msg.size);
    } else {
      const qv_core_array_t *arr = reinterpret_cast<const qv_core_array_t *>(a);
      for (uint32_t i = 0; i < arr->size; i++) {
        const uint64_t v = arr->cells[i].payload;
        char buf[64];
        switch (arr->cells[i].tag) {
          case QV_INT: snprintf(buf, sizeof buf, "int:%lld", (long long)(int64_t)v); break;
          case QV_FLOAT: snprintf(buf, sizeof buf, "float:%016llx", (unsigned long long)v); break;
          case QV_TIME: snprintf(buf, sizeof buf, "time:%lld", (long long)(int64_t)v); break;
          case QV_NULL: snprintf(buf, sizeof buf, "null"); break;
          default: snprintf(buf, sizeof buf, "%s", json(Val{v, (qv_type_t)arr->cells[i].tag}).c_str());
        }
        out += (i > 0 ? "|" : "") + std::string(buf);
      }
    }
    qv_machine__reset_call(m);
    qv_object__un_mark(a, m);
    return out;
  }

  // `text` as the only field, as the first of three and as the last of
  // three (the end of a line reads byte by byte), plain and quoted: all
  // six readings agree. The plain single field's reading.
  std::string agreed(const std::string &text) {
    const std::string quoted = "\"" + text + "\"";
    const std::string alone = line(text);
    EXPECT_EQ(alone, line(quoted)) << "'" << text << "'";
    const std::string first = line(text + ",abcdefghij,k"), first_q = line(quoted + ",abcdefghij,k");
    EXPECT_EQ(first, first_q) << "'" << text << "' first";
    const std::string last = line("k,abcdefghij," + text), last_q = line("k,abcdefghij," + quoted);
    EXPECT_EQ(last, last_q) << "'" << text << "' last";
    return alone;
  }

  static std::string float_bits(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    char buf[32];
    snprintf(buf, sizeof buf, "float:%016llx", (unsigned long long)b);
    return buf;
  }
};

const char *const kColumns[] = {
    "",  // untyped: inferred
    ",\"columns\":[{\"_type\":\"io.CsvColumnInteger\"}]",
    ",\"columns\":[{\"_type\":\"io.CsvColumnFloat\"}]",
};

TEST_F(CsvRoadTest, NumbersAgreeWithTheGeneralRoad) {
  const char *const texts[] = {
      // ints: signs, zeros, lengths around 8 and 16 digits, the 64-bit limits
      "0", "-0", "+0", "7", "+7", "-42", "00012", "12345678", "123456789", "1234567890123456",
      "12345678901234567", "123456789012345678", "999999999999999999", "-999999999999999999",
      "1234567890123456789", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
      "-9223372036854775809", "99999999999999999999",
      // plain decimals: short, long, around 2^53, up to 19 digits and past
      "0.0", "-0.0", "+1.5", "0.1", "0.5", "2.675", "1234.56", "0.30000000000000004", "0.8444218515250481",
      "0.12345678901234567", "0.123456789012345678", "0.1234567890123456789", "1.2345678901234567890",
      "9007199254740992.0", "9007199254740993.0", "9007199254740993", "9007199254740992.5", "900719925474099.35",
      "123456789.123456789", "0.000000000000000001", "0.0000000000000000001", "0.00000000000000000001",
      "9999999999999999999.5", "0.5000000000000000000001", "18446744073709551615.0", "-18446744073709551616.5",
      // exponents, subnormals and the ends of the range
      "1e5", "1E+3", "1.5e-3", "-2.5E-3", "1.7976931348623157e308", "1.7976931348623159e308", "2.2250738585072014e-308",
      "2.2250738585072011e-308", "4.9406564584124654e-324", "5e-324", "2e-324", "1e-400", "1e400",
      // not plain numbers: thousands, padding, stray bytes, lone signs
      "1 000", "12 ", "1.", ".5", "-.5", "1.5x", "1x", "--1", "+-1", "+", "-", "1_000", "1..2", "0x10", "nan", "NaN",
      "1e", "1.5e", "12345678.1234567x", "123456781234567812345678x"};
  for (const char *columns : kColumns) {
    use(columns);
    for (const char *t : texts) agreed(t);
  }
  // A few readings spelled out: signs of zero, ties to even, the limits.
  use(kColumns[2]);
  EXPECT_EQ(agreed("-0.0"), float_bits(-0.0));
  EXPECT_EQ(agreed("-0"), float_bits(0.0));  // the int 0 made a float
  EXPECT_EQ(agreed("9007199254740993.0"), float_bits(9007199254740992.0));
  EXPECT_EQ(agreed("0.8444218515250481"), float_bits(0.8444218515250481));
  EXPECT_EQ(agreed("0.12345678901234567"), float_bits(0.12345678901234567));
  EXPECT_EQ(agreed("4.9406564584124654e-324"), float_bits(4.9406564584124654e-324));
  EXPECT_EQ(agreed("1e400"), "! column 1: \"1e400\" is not a float");
  use(kColumns[1]);
  EXPECT_EQ(agreed("-9223372036854775808"), "int:-9223372036854775808");
  EXPECT_EQ(agreed("+7"), "int:7");
  EXPECT_EQ(agreed("9223372036854775808"), "! column 1: \"9223372036854775808\" is out of the int range");
  EXPECT_EQ(agreed("1.5"), "! column 1: \"1.5\" is a float, not an int");
  use(kColumns[0]);
  EXPECT_EQ(agreed("123456789012345678"), "int:123456789012345678");
  EXPECT_EQ(agreed("1x"), "\"1x\"");
}

TEST_F(CsvRoadTest, RandomNumbersAgreeWithTheGeneralRoad) {
  std::mt19937_64 rnd(5);
  for (const char *columns : {kColumns[0], kColumns[2]}) {
    use(columns);
    for (int i = 0; i < 4000; i++) {
      char text[64];
      const int kind = i % 4;
      if (kind == 0) {
        snprintf(text, sizeof text, "%lld", (long long)(int64_t)(rnd() >> (rnd() % 64)));
      } else if (kind == 1) {
        // 1 to 19 digits after the point, some beyond what converts exactly
        snprintf(text, sizeof text, "%.*f", (int)(rnd() % 19) + 1, (double)(rnd() % 100000000) / 1000.0);
      } else {
        uint64_t bits = rnd() >> 2;  // positive, below 2^62: moderate exponents
        double d;
        memcpy(&d, &bits, sizeof d);
        snprintf(text, sizeof text, kind == 2 ? "%.17g" : "%.16g", d);
      }
      const std::string got = agreed(text);
      // Plain decimals that parse are the C library's reading.
      if (kind == 1 && columns == kColumns[2]) {
        EXPECT_EQ(got, float_bits(strtod(text, nullptr))) << text;
      }
    }
  }
}

TEST_F(CsvRoadTest, TimesAndStringsAgreeWithTheGeneralRoad) {
  use(",\"columns\":[{\"_type\":\"io.CsvColumnDate\",\"as_time\":true},{\"_type\":\"io.CsvColumnString\"}]");
  // Each field plain and quoted.
  auto both = [this](const std::string &t, const std::string &s) {
    const std::string plain = line(t + "," + s);
    EXPECT_EQ(plain, line("\"" + t + "\",\"" + s + "\"")) << t << "," << s;
    return plain;
  };
  const char *const times[] = {"2024-01-01T00:00:00Z", "2024-02-29T23:59:59", "1970-01-01T00:00:00",
                               "0001-01-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                               "2024-01-01T24:00:00Z", "2024-01-01T00:00:00+01:00", "2024-01-01T00:00:00.5Z",
                               "2024-01-01 00:00:00Z", "2024-01-01T00:00:00ZZ", "2024-01-01T00:00:0Z"};
  for (const char *t : times) both(t, "abc");
  const char *const strings[] = {"abc", "nullable", "n", "nu", "NULLx", "abcdefgh", "abcdefghi", "x\ty", "\xc3\xa9"};
  for (const char *s : strings) both("2024-01-01T00:00:00Z", s);
  EXPECT_EQ(both("2024-01-01T00:00:00Z", "abc"), "time:1704067200000000|\"abc\"");
  EXPECT_EQ(both("1970-01-01T00:00:01", "nullable"), "time:1000000|\"nullable\"");
  // Carriage returns end no text of their own; NULL is a null in any case.
  EXPECT_EQ(line("2024-01-01T00:00:00Z,abc\r"), "time:1704067200000000|\"abc\"");
  EXPECT_EQ(line("2024-01-01T00:00:00Z\r"), "time:1704067200000000");
  EXPECT_EQ(line("2024-01-01T00:00:00Z,nUlL"), "time:1704067200000000|null");
  // A time zone other than UTC reads texts without Z through the calendar.
  use(",\"columns\":[{\"_type\":\"io.CsvColumnDate\",\"as_time\":true,"
      "\"tz\":{\"_type\":\"core.TimeZone\",\"field\":\"Europe_Paris\"}}]");
  EXPECT_EQ(agreed("2024-07-01T12:00:00"), "time:1719828000000000");
  EXPECT_EQ(agreed("2024-07-01T12:00:00Z"), "time:1719835200000000");
}

TEST_F(CsvRoadTest, RandomUtcTimesReadAsWithAFraction) {
  // A fraction sends a text the calendar's way: with ".0" added, valid and
  // impossible dates (month 13, day 31 of short months, 29 February of
  // common years, hour 24) and stray bytes read the same.
  use(",\"columns\":[{\"_type\":\"io.CsvColumnDate\",\"as_time\":true}]");
  std::mt19937_64 rnd(3);
  const char strays[] = {'0', '9', '-', ':', 'T', 'Z', ' ', '/', 'a', '\x2f', '\x3a', '\xfa', '\xff'};
  int accepted = 0;
  char day[16] = "2024-02-29";
  for (int i = 0; i < 20000; i++) {
    // Runs of texts of one day (the day of the last text is remembered)
    // with times of day, valid or not.
    char t[32];
    if (i % 4 == 0) snprintf(day, sizeof day, "%04d-%02d-%02d", (int)(rnd() % 10000), (int)(rnd() % 14), (int)(rnd() % 33));
    snprintf(t, sizeof t, "%sT%02d:%02d:%02d", day, (int)(rnd() % 25), (int)(rnd() % 61), (int)(rnd() % 61));
    std::string text = t;
    if (i % 5 == 0) {
      // A sign or Z in the time of day would start a zone offset, which a
      // fraction cannot follow: none there.
      const size_t at = rnd() % 19;
      const char c = strays[rnd() % sizeof strays];
      text[at] = at >= 11 && (c == '-' || c == 'Z') ? '/' : c;
    }
    const bool z = i % 2 == 0;
    const std::string got = line(text + (z ? "Z" : ""));
    // A refusal shows the text it refused: the same but for the fraction.
    std::string with_fraction = line(text + ".0" + (z ? "Z" : ""));
    const size_t shown = with_fraction.find(text + ".0");
    if (with_fraction.rfind("! ", 0) == 0 && shown != std::string::npos) with_fraction.erase(shown + text.size(), 2);
    EXPECT_EQ(got, with_fraction) << text;
    accepted += got.rfind("time:", 0) == 0 ? 1 : 0;
  }
  EXPECT_GT(accepted, 5000);  // most texts are valid dates
}

TEST_F(CsvRoadTest, LinesThatEndOnTheShortRoads) {
  // A separator that ends the line, limits on the number of fields,
  // mandatory columns and fields that need the general road, after fields
  // read on the short roads and after the same fields quoted (read the
  // general way).
  struct Case {
    std::string fields, line, quoted, want;
  };
  const std::string ints = ",\"columns\":[{\"_type\":\"io.CsvColumnInteger\"},{\"_type\":\"io.CsvColumnInteger\"}]";
  const std::string mandatory =
      ",\"columns\":[{\"_type\":\"io.CsvColumnInteger\"},{\"_type\":\"io.CsvColumnInteger\",\"mandatory\":true}]";
  const Case cases[] = {
      {"", "1,2,", "\"1\",\"2\",", "int:1|int:2|null"},
      {"", "1,2,3", "\"1\",\"2\",\"3\"", "int:1|int:2|int:3"},
      {",\"columns_size\":2", "1,2,", "\"1\",\"2\",", "! column 3: more fields than columns_size (2)"},
      {",\"columns_size\":2", "1,2,3", "\"1\",\"2\",3", "! column 3: more fields than columns_size (2)"},
      {",\"columns_size\":3", "1,2,", "\"1\",\"2\",", "int:1|int:2|null"},
      {mandatory, "1,", "\"1\",", "! column 2: no value in a mandatory column"},
      {mandatory, "1,,2", "\"1\",,2", "! column 2: no value in a mandatory column"},
      {ints, "1,x,3", "\"1\",x,3", "! column 2: \"x\" is not an int"},
      {ints, "1,2,abc,4", "\"1\",\"2\",abc,4", "int:1|int:2|\"abc\"|int:4"},
      {ints, "1,2,null,4", "\"1\",\"2\",null,4", "int:1|int:2|null|int:4"},
      {ints, "1,2, 3 ,nan", "\"1\",\"2\", 3 ,nan", "int:1|int:2|int:3|\"nan\""},
  };
  for (const Case &c : cases) {
    use(c.fields);
    const std::string got = line(c.line);
    EXPECT_EQ(got, line(c.quoted)) << c.fields << " " << c.line;
    EXPECT_EQ(got, c.want) << c.fields << " " << c.line;
  }
}

TEST_F(CsvRoadTest, RecordEndsWhereTheLineParserStops) {
  // The readers find where a record ends before parsing it; on random text
  // of quotes, separators, blanks, line breaks and backslashes the record's
  // end is where the line parser stops, and a quote still open at the end
  // of the input is the one the parser finds never closed.
  std::mt19937_64 rnd(17);
  const char *const pieces[] = {"a", "1", "\"", "\"\"", "'", "\\", ",", ";", " ", "\t", "\r", "\n", "\r\n", "NULL"};
  for (const char *dialect : {"", ",\"separator\":\";\",\"string_delimiter\":\"'\""}) {
    use(dialect);
    int open = 0, crossed = 0;
    for (int i = 0; i < 20000; i++) {
      std::string text;
      for (int k = 1 + (int)(rnd() % 12); k > 0; k--) text += pieces[rnd() % (sizeof pieces / sizeof *pieces)];
      const char *const begin = text.data(), *const end = begin + text.size();
      const char *at = nullptr;
      const int kind = qv_io_csv__record_end(begin, end, f.delimiter, f.separator, &at);
      qv_object_t *a = qv_core_array__create_with_capacity(0);
      const char *cursor = begin;
      const bool ok = qv_io_CsvFormat__read_line(&cursor, end, &f, true, a, m);
      const std::string said((const char *)m->error_msg.data, m->error_msg.size);
      qv_machine__reset_call(m);
      qv_object__un_mark(a, m);
      if (kind == QV_CSV_RECORD_OPEN) {
        open++;
        EXPECT_FALSE(ok) << text;
        EXPECT_NE(said.find("the quote is never closed"), std::string::npos) << said;
        const char *lf = static_cast<const char *>(memchr(at, '\n', (size_t)(end - at)));
        EXPECT_EQ(cursor, lf != nullptr ? lf : end) << text;
      } else {
        EXPECT_TRUE(ok) << text << ": " << said;
        EXPECT_EQ(cursor - begin, at - begin) << text;
        EXPECT_EQ(kind, at < end ? QV_CSV_RECORD_LF : QV_CSV_RECORD_CUT) << text;
        crossed += memchr(begin, '\n', (size_t)(at - begin)) != nullptr ? 1 : 0;
      }
    }
    EXPECT_GT(open, 1000) << dialect;
    EXPECT_GT(crossed, 100) << dialect;
  }
}

TEST_F(CsvRoadTest, SeparatorsOtherThanTheDefault) {
  // Decimal comma with semicolons; thousands separators take the general road.
  use(",\"separator\":\";\",\"decimal_separator\":\",\",\"columns\":[{\"_type\":\"io.CsvColumnFloat\"},"
      "{\"_type\":\"io.CsvColumnInteger\"}]");
  EXPECT_EQ(line("1,5;1 000"), float_bits(1.5) + "|int:1000");
  const std::pair<const char *, const char *> pairs[] = {
      {"1,5", "2"}, {"-0,25", "-3"}, {"1 234,5", "1 000"}, {"0,12345678901234567", "12"}, {"1.5", "1,5"}};
  for (const auto &p : pairs) {
    EXPECT_EQ(line(std::string(p.first) + ";" + p.second),
              line("\"" + std::string(p.first) + "\";\"" + p.second + "\""))
        << p.first << ";" << p.second;
  }
  // A digit as the separator: fields end at it, numbers are not read past it.
  use(",\"separator\":\"5\"");
  EXPECT_EQ(line("152"), "int:1|int:2");
  // A digit as the thousands separator refuses numbers that start with it.
  use(",\"thousands_separator\":\"1\"");
  EXPECT_EQ(line("12,21"), "\"12\"|int:21");
}

}  // namespace
}  // namespace io_test
