// CSV: the number and boolean parsers, the line parser through CsvReader,
// CsvWriter's lines and headers, and round trips from writer to reader.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "lib/core/calendar.h"
#include "lib/core/native.h"
#include "lib/io/csv_format.h"
#include "tests/io/io_fixture.h"

namespace io_test {
namespace {

// Checks both the value and the kind of number: the expected text names the tag, so 1e3 must come
// back as a float although its value is whole, and 1 as an int.
TEST(CsvNumbers, ParsesThePartsFormsAndRefusesOverflow) {
  struct Case {
    const char *text;
    // The decimal and thousands separators given to the parser. With a comma as the decimal one,
    // 1,5 is a number; with a point, 1e3,5 is not.
    uint8_t dec, thousands;
    const char *expected;  // "int:N", "float:X" or "fail"
  };
  // A blank is the thousands separator in these rows, which is why "12 " parses while " 12" does
  // not: it may follow digits but not open the number. The int limits are tried on both sides.
  // Past them a text without point or exponent is refused, not turned into a float, while the same
  // kind of digits with .0 is one. Overflow to infinity fails, underflow gives 0.
  const Case cases[] = {
      {"1", '.', ' ', "int:1"},
      {"-42", '.', ' ', "int:-42"},
      {"+7", '.', ' ', "int:7"},
      {"1 000 000", '.', ' ', "int:1000000"},
      {"12 ", '.', ' ', "int:12"},
      {" 12", '.', ' ', "fail"},
      {"2.5", '.', ' ', "float:2.5"},
      {"1,5", ',', ' ', "float:1.5"},
      {".5", '.', ' ', "float:0.5"},
      {"5.", '.', ' ', "fail"},
      {"1e3", '.', ' ', "float:1000"},
      {"1E+3", '.', ' ', "float:1000"},
      {"2.5e-3", '.', ' ', "float:0.0025000000000000001"},
      {"1e", '.', ' ', "fail"},
      {"1ex", '.', ' ', "fail"},
      {"1e5abc", '.', ' ', "fail"},  // text after the exponent: no number
      {"2E4XYZ", '.', ' ', "fail"},
      {"1e-2x", '.', ' ', "fail"},
      {"1e3,5", '.', ' ', "fail"},
      {"1 000e3", '.', ' ', "float:1000000"},
      {"-", '.', ' ', "fail"},
      {"", '.', ' ', "fail"},
      {"abc", '.', ' ', "fail"},
      {"1.2.3", '.', ' ', "fail"},
      {"9223372036854775807", '.', ' ', "int:9223372036854775807"},
      {"-9223372036854775808", '.', ' ', "int:-9223372036854775808"},
      {"9223372036854775808", '.', ' ', "fail"},
      {"-9223372036854775809", '.', ' ', "fail"},
      {"99999999999999999999999", '.', ' ', "fail"},
      {"99999999999999999999999.0", '.', ' ', "float:9.9999999999999992e+22"},  // the double nearest 1e23
      {"1e400", '.', ' ', "fail"},
      {"1e-400", '.', ' ', "float:0"},
  };
  for (const Case &c : cases) {
    uint64_t v = 0;
    uint32_t tag = 0;
    // Stays as it is when the parser refuses the text, so a refusal compares equal to the rows
    // that expect one.
    std::string got = "fail";
    if (qv_io_csv__parse_number(c.text, (uint32_t)strlen(c.text), &v, &tag, c.dec, c.thousands)) {
      char buf[64];
      if (tag == QV_INT)
        snprintf(buf, sizeof buf, "int:%lld", (long long)(int64_t)v);
      else
        snprintf(buf, sizeof buf, "float:%.17g", as_f64(v));
      // Seventeen significant digits tell any two doubles apart, hence 0.0025000000000000001 for
      // 2.5e-3 in the table.
      got = buf;
    }
    EXPECT_EQ(got, c.expected) << "'" << c.text << "'";
  }
}

// Takes random bit patterns as doubles, which spreads them over the whole range of exponents,
// prints them with enough digits to name one double and expects that same double from the parser.
TEST(CsvNumbers, FloatsComeBackBitForBit) {
  std::mt19937_64 rnd(7);
  for (int i = 0; i < 20000; i++) {
    uint64_t bits = rnd();
    double d;
    memcpy(&d, &bits, sizeof d);
    // NaN and the infinities have no digits to print, so about one pattern in 2048 is passed over.
    if (!std::isfinite(d)) continue;
    char text[64];
    // Odd rounds may print without an exponent, even rounds have one, so both ways of writing a
    // number are read.
    const int n = snprintf(text, sizeof text, i % 2 ? "%.17g" : "%.17e", d);
    uint64_t v = 0;
    uint32_t tag = 0;
    ASSERT_TRUE(qv_io_csv__parse_number(text, (uint32_t)n, &v, &tag, '.', ' ')) << text;
    // %.17g writes a whole double of moderate size without point or exponent, such as 12345678,
    // and the parser makes that an int. It is then compared by value, as its bits are those of an
    // int64.
    if (tag == QV_INT) {
      EXPECT_EQ((double)(int64_t)v, d) << text;
    } else {
      // Compared as bits, so a wrong sign of zero or an error in the last place would show.
      EXPECT_EQ(v, bits) << text;
    }
  }
}

TEST(CsvNumbers, LongDecimalsRoundLikeTheCLibrary) {
  // Mantissas of 16 to 19 digits with exponents near zero, written plain
  // and with an exponent, against strtod.
  std::mt19937_64 rnd(11);
  for (int i = 0; i < 50000; i++) {
    // Gives 16 to 19 digits: more than a double's 53 bits can hold exactly in general, yet few
    // enough for a 64-bit integer.
    const int digits = 16 + (int)(rnd() % 4);
    std::string m;
    // The first digit is 1 to 9, so the mantissa really has that many significant digits.
    for (int k = 0; k < digits; k++) m += (char)('0' + (k == 0 ? 1 + rnd() % 9 : rnd() % 10));
    // Runs from -19 to 19.
    const int e = (int)(rnd() % 39) - 19;
    std::string text = m + "e" + std::to_string(e);
    // Moves the point into the mantissa in place of the exponent: 1234567890123456 with e = -3
    // becomes 1234567890123.456. The test on the length keeps at least one digit before the point.
    if (i % 2 == 0 && e < 0 && -e < digits) text = m.substr(0, digits + e) + "." + m.substr(digits + e);
    // The two arms choose the same way as the line above, so strtod reads the very text that the
    // parser gets.
    const double want = i % 2 == 0 && e < 0 && -e < digits ? strtod(text.c_str(), nullptr)
                                                             : strtod((m + "e" + std::to_string(e)).c_str(), nullptr);
    uint64_t v = 0;
    uint32_t tag = 0;
    ASSERT_TRUE(qv_io_csv__parse_number(text.data(), (uint32_t)text.size(), &v, &tag, '.', ' ')) << text;
    // The text has a point or an exponent, so even a whole value must come back as a float.
    ASSERT_EQ(tag, (uint32_t)QV_FLOAT) << text;
    EXPECT_EQ(as_f64(v), want) << text;
  }
}

// 9007199254740993 lies halfway between two doubles, and a tie goes to the even one, ...992. A 1
// far behind the point lifts it over the middle, so the right answer is ...994. A parser that
// drops the digits after the nineteenth would get the lower one.
TEST(CsvNumbers, DigitsPastNineteenRoundLikeTheCLibrary) {
  // Mantissas of 20 to 40 digits, whose digits after the nineteenth decide
  // the rounding, plain, with an exponent and with thousands separators.
  const char *fixed[] = {"9007199254740993.0000000000001", "9007199254740993.000000000000000000001",
                         "900719925474099300000001e-8", "1.00000000000000011102230246251565404236316680908203125000001",
                         "0.3000000000000000166533453693773481063544750213623046875000001"};
  for (const char *text : fixed) {
    uint64_t v = 0;
    uint32_t tag = 0;
    ASSERT_TRUE(qv_io_csv__parse_number(text, (uint32_t)strlen(text), &v, &tag, '.', ' ')) << text;
    ASSERT_EQ(tag, (uint32_t)QV_FLOAT) << text;
    EXPECT_EQ(as_f64(v), strtod(text, nullptr)) << text;
  }
  std::mt19937_64 rnd(13);
  for (int i = 0; i < 20000; i++) {
    // Gives 20 to 40 digits, so there are digits past the nineteenth in each text.
    const int digits = 20 + (int)(rnd() % 21);
    std::string m;
    for (int k = 0; k < digits; k++) m += (char)('0' + (k == 0 ? 1 + rnd() % 9 : rnd() % 10));
    // Lies between 1 and digits - 1, which leaves at least one digit on either side of the point.
    const int point = 1 + (int)(rnd() % (digits - 1));
    const int e = (int)(rnd() % 61) - 30;
    const std::string plain = m.substr(0, point) + "." + m.substr(point) + "e" + std::to_string(e);
    // Serves both spellings below, since grouping and another decimal separator do not change the
    // number.
    const double want = strtod(plain.c_str(), nullptr);
    std::string grouped;  // the integer digits in groups of three
    for (int k = 0; k < point; k++) {
      // Counts from the point leftwards: with 7 integer digits a blank goes in before k = 1 and k
      // = 4, as in 1 234 567. The test k > 0 keeps a blank from opening the number, which the
      // parser refuses.
      if (k > 0 && (point - k) % 3 == 0) grouped += ' ';
      grouped += m[k];
    }
    // The grouped spelling also swaps the point for a comma and e for E, so it is parsed with ','
    // as the decimal separator.
    grouped += "," + m.substr(point) + "E" + std::to_string(e);
    uint64_t v = 0;
    uint32_t tag = 0;
    ASSERT_TRUE(qv_io_csv__parse_number(plain.data(), (uint32_t)plain.size(), &v, &tag, '.', ' ')) << plain;
    EXPECT_EQ(as_f64(v), want) << plain;
    ASSERT_TRUE(qv_io_csv__parse_number(grouped.data(), (uint32_t)grouped.size(), &v, &tag, ',', ' ')) << grouped;
    EXPECT_EQ(as_f64(v), want) << grouped;
  }
}

TEST(CsvBooleans, Forms) {
  // -1 stands for a refusal. The words are taken in any mix of cases, but a blank after true is
  // enough to refuse the text: this parser does not trim.
  const std::pair<const char *, int> cases[] = {{"0", 0}, {"1", 1},     {"true", 1}, {"TrUe", 1}, {"false", 0},
                                                {"FALSE", 0}, {"2", -1}, {"yes", -1}, {"", -1},    {"true ", -1}};
  for (const auto &c : cases) {
    bool b = false;
    const bool ok = qv_io_csv__parse_bool(c.first, (uint32_t)strlen(c.first), &b);
    // The out value is looked at only when the parser accepted the text.
    EXPECT_EQ(ok ? (int)b : -1, c.second) << c.first;
  }
}

// rows_of() covers the usual path: it writes the text to in.csv, builds a format and lets rows()
// read the file back as JSON lines. Tests that write first, or that need the reader itself, build
// the format and make the calls on their own. After a call, code and message tell how it went.
class CsvTest : public IoTest {
 protected:
  // A CsvFormat (one reference, the caller's) from its JSON form.
  Val format(const std::string &fields) { return parse("{\"_type\":\"io.CsvFormat\"" + fields + "}"); }
  // Every row of a file as JSON, one per line; a failed line as "! message".
  std::string rows(const std::string &path, Val fmt) {
    // The reader gets its own say over fmt, but the caller's reference stays the caller's: it is
    // not dropped here, so one format can serve several files.
    Val r = call_static(qv_io_CsvReader__new, {S(path), fmt});
    if (r.tag != QV_OBJECT) return "open failed: " + message;
    std::string out;
    // The bound ends the loop even if a reader gave no null at the end. It also means that at most
    // 100 records are returned, so tests that compare whole files through here must stay within
    // that.
    for (int i = 0; i < 100; i++) {
      Val row = call(qv_io_CsvReader__read, r, {});
      // A failed record does not end the reading: the next call goes on with the record after it,
      // and tests rely on seeing both in the result.
      if (code != 0) {
        out += "! " + message + "\n";
        drop(row);  // no result: the slot still holds the receiver
        continue;
      }
      // Null is the end of the file. An empty line is not: it reads as an empty Array.
      if (row.tag == QV_NULL) break;
      out += json(row) + "\n";
      drop(row);
    }
    drop(r);
    return out;
  }
  std::string rows_of(const std::string &text, const std::string &fields = "") {
    put("in.csv", text);
    // This reference is dropped below, after rows() has let go of its reader.
    Val fmt = format(fields);
    std::string out = rows("in.csv", fmt);
    drop(fmt);
    return out;
  }
};

// With no columns given, the type follows from the text: number, boolean, null or String. A
// separator at the end of a line opens one more field, so a,b, has three.
TEST_F(CsvTest, UntypedFieldsAreInferred) {
  EXPECT_EQ(rows_of("1,2.5,abc,true,,NULL\n"), "[1,2.5,\"abc\",true,null,null]\n");
  // Being a null takes the whole field: nullable is text, and the field with a blank after Null
  // comes out as the trimmed String, not as a null.
  EXPECT_EQ(rows_of("nullable,null,NULL,Null ,  x  \n"), "[\"nullable\",null,null,\"Null\",\"x\"]\n");
  EXPECT_EQ(rows_of("\n\na\n"), "[]\n[]\n[\"a\"]\n");
  EXPECT_EQ(rows_of("a,b,\n"), "[\"a\",\"b\",null]\n");
  EXPECT_EQ(rows_of("x\r\ny\r\n"), "[\"x\"]\n[\"y\"]\n");
  // CR LF line ends read as line feeds do: an empty last field is null, an
  // empty line empty.
  EXPECT_EQ(rows_of("a,\r\n\r\n,b\r\nNULL\r\n"), "[\"a\",null]\n[]\n[null,\"b\"]\n[null]\n");
  EXPECT_EQ(rows_of("a,\n\n,b\nNULL\n"), "[\"a\",null]\n[]\n[null,\"b\"]\n[null]\n");
  // The blank in 3 000 is the default thousands separator, which still holds when the other two
  // separators are changed.
  EXPECT_EQ(rows_of("1;2,5;3 000\n", ",\"separator\":\";\",\"decimal_separator\":\",\""), "[1,2.5,3000]\n");
}

TEST_F(CsvTest, QuotedFields) {
  // Inside quotes both a doubled quote and a backslash escape stand for one quote. The last field
  // shows the difference that quotes make: "" is an empty String, where an empty plain field is
  // null.
  EXPECT_EQ(rows_of("\"a\"\"b\",\"c\\\"d\",\"e\\nf\",\"\"\n"), "[\"a\\\"b\",\"c\\\"d\",\"e\\nf\",\"\"]\n");
  // Blanks outside the quotes are dropped, and the comma inside them does not split the field.
  EXPECT_EQ(rows_of("  \"spaced, quoted\"  ,2\n"), "[\"spaced, quoted\",2]\n");
  // A quote that is not closed on its line is an error for that line only.
  EXPECT_EQ(rows_of("1,\"open\n2,3\n"), "! in.csv line 1, column 2: the quote is never closed\n[2,3]\n");
  // With another delimiter its doubling works the same way: it''s reads as it's.
  EXPECT_EQ(rows_of("'it''s',x\n", ",\"string_delimiter\":\"'\""), "[\"it's\",\"x\"]\n");
  // The blanks before a quote end at the separator, a tab or a space: a
  // field of blanks before a quoted one stays a field of its own (an empty
  // text, as blanks between separators are).
  EXPECT_EQ(rows_of("a\t \t\"x\"\tz\n", ",\"separator\":\"\\t\""), "[\"a\",\"\",\"x\",\"z\"]\n");
  EXPECT_EQ(rows_of("a\t \t\"x\ny\"\tz\n1\t2\t3\t4\n", ",\"separator\":\"\\t\""),
            "[\"a\",\"\",\"x\\ny\",\"z\"]\n[1,2,3,4]\n");
  EXPECT_EQ(rows_of("a \t \"x\" z\n", ",\"separator\":\" \""), "[\"a\",\"\",\"x\",\"z\"]\n");
  // The quotes bound the text: its own blanks stay, also in a field without
  // a description (plain text is trimmed).
  EXPECT_EQ(rows_of("\" lead\",\"trail \",\" \", plain ,\"\t\"\n"),
            "[\" lead\",\"trail \",\" \",\"plain\",\"\\t\"]\n");
}

TEST_F(CsvTest, QuotedFieldsHoldLineBreaks) {
  // A quoted field runs on to its closing quote across line feeds, CR LF
  // and LF kept as they are; the record then ends at the next line feed.
  EXPECT_EQ(rows_of("\"a\nb\",c\n\"x\r\ny\",\"z\"\r\nlast\n"),
            "[\"a\\nb\",\"c\"]\n[\"x\\r\\ny\",\"z\"]\n[\"last\"]\n");
  // Two line feeds in a row inside quotes are text, not an empty record.
  EXPECT_EQ(rows_of("1,\"\n\n\",2\n3\n"), "[1,\"\\n\\n\",2]\n[3]\n");
  // Doubled quotes and the writer's escapes keep their meaning inside.
  EXPECT_EQ(rows_of("\"say \"\"hi\"\"\nthere\",\"tab\\t\\\nend\"\n"),
            "[\"say \\\"hi\\\"\\nthere\",\"tab\\t\\nend\"]\n");
  // In another dialect, and in a header line that is skipped.
  EXPECT_EQ(rows_of("'a;\nb';2,5\n", ",\"separator\":\";\",\"string_delimiter\":\"'\",\"decimal_separator\":\",\""),
            "[\"a;\\nb\",2.5]\n");
  // A header line is counted as a record: the quoted name runs over two lines of the file, and
  // both are skipped as one.
  EXPECT_EQ(rows_of("\"long\nname\",b\n1,2\n", ",\"header_lines\":1"), "[1,2]\n");
  // A quote that is never closed fails with the line where it opened; the
  // next read goes on with the line after it.
  EXPECT_EQ(rows_of("\"a\nb\",1\nx,\"open\ny,2\n"),
            "[\"a\\nb\",1]\n! in.csv line 3, column 2: the quote is never closed\n[\"y\",2]\n");
  EXPECT_EQ(rows_of("\"a\nb\",\"c\nd\",\"open\n"),
            "! in.csv line 3, column 3: the quote is never closed\n");
}

// Reads one file three ways: row by row through rows(), into an Array and into an object. The
// messages must point at the same lines however the reader got there.
TEST_F(CsvTest, FailuresSayTheFileLineColumnAndText) {
  // Lines of the file from 1, header and line breaks inside quotes
  // included; columns from 1, with their names.
  const std::string format_fields =
      ",\"header_lines\":1,\"columns\":[{\"_type\":\"io.CsvColumnString\",\"name\":\"sensor\"},"
      "{\"_type\":\"io.CsvColumnFloat\",\"name\":\"value\"},{\"_type\":\"io.CsvColumnInteger\"}]";
  const std::string text =
      "sensor,value,n\n"
      "roof,1.5,1\n"
      "yard,oops,2\n"
      "\"two\nlines\",2.5,3\n"
      "gate,3.5,x\n"
      "\"long text \"\"quoted\"\", with \\\\ and a\nbreak, long enough to be cut short in a message\",0,4\n"
      "\"\n\nnote\",\"not\nnumber\",5\n";
  std::filesystem::create_directories("data");
  put("data/readings.csv", text);
  Val fmt = format(format_fields);
  EXPECT_EQ(rows("data/readings.csv", fmt),
            "[\"roof\",1.5,1]\n"
            "! data/readings.csv line 3, column 2 (value): \"oops\" is not a float\n"
            "[\"two\\nlines\",2.5,3]\n"
            "! data/readings.csv line 6, column 3: \"x\" is not an int\n"
            "[\"long text \\\"quoted\\\", with \\\\ and a\\nbreak, long enough to be cut short in a message\",0.0,4]\n"
            "! data/readings.csv line 11, column 2 (value): \"not\\nnumber\" is not a float\n");
  // The same from a position set by hand (lines counted afresh), into an
  // Array and into an object whose fields the values do not fit; the text
  // of a long field cut short.
  Val r = call_static(qv_io_CsvReader__new, {S("data/readings.csv"), fmt});
  drop(call(qv_io_CsvReader__read, r, {}));
  // Taken after the first record, so it is the position where the yard line starts.
  const std::string third = json_of_call(qv_io_CsvReader__get_pos, r, {});
  drop(call(qv_io_CsvReader__read, r, {}));
  drop(call(qv_io_CsvReader__read, r, {}));
  drop(call(qv_io_CsvReader__set_pos, r, {Int(std::stoll(third))}));
  qv_object_t *cells = qv_core_array__create_with_capacity(0);
  // A failure in read_to gives the message of the line itself, with a note on the failed call
  // behind it.
  drop(call(qv_io_CsvReader__read_to, r, {Obj(cells)}));
  EXPECT_EQ(message,
            "data/readings.csv line 3, column 2 (value): \"oops\" is not a float; failed to read line into parameter "
            "Object");
  qv_object__un_mark(cells, m);
  qv_object_t *row = object("project.Row");
  // Parsing succeeds here; it is storing the String in the first field of the Row that fails. The
  // message names that field, and the column with its name.
  drop(call(qv_io_CsvReader__read_to, r, {Obj(row)}));
  EXPECT_EQ(message, "data/readings.csv line 4, column 1 (sensor): \"two\\nlines\" does not fit field a; failed to read "
                     "line into parameter Object");
  // The refused record was passed over, so this call is at the gate line. Its first column fails
  // before the x in the third is reported.
  drop(call(qv_io_CsvReader__read_to, r, {Obj(row)}));
  EXPECT_EQ(message, "data/readings.csv line 6, column 1 (sensor): \"gate\" does not fit field a; failed to read line "
                     "into parameter Object");
  qv_object__un_mark(row, m);
  drop(r);
  drop(fmt);
  // Text in a message is cut at 60 bytes. In the second line the two-byte letter would be split
  // there, so the cut moves back to 59 bytes and the message stays valid UTF-8.
  put("long.csv", "1," + std::string(70, 'x') + "\xc3\xa9tail\n" + std::string(59, 'y') + "\xc3\xa9,2\n");
  Val floats = format(",\"columns\":[{\"_type\":\"io.CsvColumnFloat\"},{\"_type\":\"io.CsvColumnFloat\"}]");
  EXPECT_EQ(rows("long.csv", floats),
            "! long.csv line 1, column 2: \"" + std::string(60, 'x') + "...\" is not a float\n" +
                "! long.csv line 2, column 1: \"" + std::string(59, 'y') + "...\" is not a float\n");
  drop(floats);
}

// The Strings of a row read as an Array of Strings (null cells as "<null>").
std::vector<std::string> strings_of(Val row) {
  // A null row gives an empty list, and a cell that holds no String gives "<null>", so a mismatch
  // shows in the comparison and does not crash the test.
  std::vector<std::string> out;
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(row.obj());
  for (uint32_t i = 0; a != nullptr && i < a->size; i++) {
    const qv_core_string_t *s = qv_native__string_of(a->cells[i].payload, (qv_type_t)a->cells[i].tag);
    out.push_back(s != nullptr ? std::string(s->bytes, s->length) : "<null>");
  }
  return out;
}

// Writes the same rows with Python's csv module in three dialects and expects the reader to return
// them unchanged. The rows travel to the script as hex, so their quotes, blanks and line breaks
// cannot upset the file that carries them.
TEST_F(CsvTest, ReadsWhatPythonsCsvModuleWrites) {
  const char *python = "/usr/bin/python3";
  // Without the interpreter at this path the test is skipped, not failed.
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python << ": the Python csv files are left out";
  // Rows of four Strings made of pieces that need quotes: line breaks (LF
  // and CR LF), quotes and separators of both dialects, blanks, UTF-8.
  std::mt19937_64 rnd(13);
  const char *const pieces[] = {"a", "word", " ", ",", ";", "\"", "'", "\n", "\r\n", "\xc3\xa9", "x y", "12", "-", "\t"};
  std::vector<std::vector<std::string>> want;
  std::string hex_rows;
  for (int r = 0; r < 400; r++) {
    want.emplace_back();
    for (int c = 0; c < 4; c++) {
      std::string field;
      // At least one piece goes into each field. An empty one would have no hex digits, and
      // split() in the script would then lose a column.
      for (int k = 1 + (int)(rnd() % 6); k > 0; k--) field += pieces[rnd() % (sizeof pieces / sizeof *pieces)];
      want.back().push_back(field);
      // The byte is unsigned so that 0xc3 prints as c3; as a negative char it would be widened to
      // ffffffc3.
      for (unsigned char b : field) {
        char h[3];
        snprintf(h, sizeof h, "%02x", b);
        hex_rows += h;
      }
      hex_rows += c < 3 ? " " : "\n";
    }
  }
  put("rows.hex", hex_rows);
  // newline='' stops Python from translating line ends, so the file holds just the terminator
  // asked for and the breaks inside fields stay as they were.
  put("write.py",
      "import csv, sys\n"
      "src, out, delimiter, quote, end = sys.argv[1:6]\n"
      "with open(src) as f, open(out, 'w', newline='', encoding='utf-8') as o:\n"
      "    w = csv.writer(o, delimiter=delimiter, quotechar=quote, lineterminator='\\r\\n' if end == 'crlf' else '\\n')\n"
      "    w.writerow(['c1', 'c2', 'c3', 'c4'])\n"
      "    for line in f:\n"
      "        w.writerow([bytes.fromhex(h).decode('utf-8') for h in line.split()])\n");
  // The line end goes to the script as a word, lf or crlf, which spares the command line a raw
  // control character.
  struct Dialect {
    const char *separator, *quote, *end, *fields;
  };
  const Dialect dialects[] = {
      {",", "\"", "crlf", ""},
      {",", "\"", "lf", ""},
      {";", "'", "crlf", ",\"separator\":\";\",\"string_delimiter\":\"'\""},
  };
  for (const Dialect &d : dialects) {
    // The quote character is passed inside double quotes of the shell, so a double quote needs a
    // backslash and a single one does not. The file names are relative, so the script must run in
    // the directory where put() writes.
    const std::string cmd = std::string(python) + " write.py rows.hex py.csv '" + d.separator + "' \"" +
                            (d.quote[0] == '"' ? "\\\"" : d.quote) + "\" " + d.end;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const std::string written = get("py.csv");
    size_t lines = 0;
    for (char ch : written) lines += ch == '\n' ? 1 : 0;
    // One line feed per row and one for the header would make 401. More than 500 proves that many
    // breaks are inside fields and the test covers what it is for.
    ASSERT_GT(lines, want.size() + 100) << "fields with line breaks were written";
    // String columns are needed for an exact match: without them 12 would come back as an int and
    // plain text would lose the blanks at its ends.
    Val fmt = format(std::string(d.fields) +
                     ",\"header_lines\":1,\"columns\":[{\"_type\":\"io.CsvColumnString\"},{\"_type\":\"io."
                     "CsvColumnString\"},{\"_type\":\"io.CsvColumnString\"},{\"_type\":\"io.CsvColumnString\"}]");
    Val r = call_static(qv_io_CsvReader__new, {S("py.csv"), fmt});
    ASSERT_EQ(r.tag, QV_OBJECT) << message;
    for (size_t i = 0; i < want.size(); i++) {
      Val row = call(qv_io_CsvReader__read, r, {});
      // Stops at the first failure, since the rows after it could no longer be matched by index.
      ASSERT_EQ(code, 0u) << d.end << " " << d.separator << " row " << i << ": " << message;
      EXPECT_EQ(strings_of(row), want[i]) << d.end << " " << d.separator << " row " << i;
      drop(row);
    }
    // After the last row there must be nothing left, so no record was split in two.
    EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "null");
    drop(r);
    drop(fmt);
  }
}

// CsvReader has to find the records in a file by itself, while the line parser simply walks over
// one text. Both use the same format here, so a difference points at how the reader splits or
// joins.
TEST_F(CsvTest, ReaderSplitsRecordsAsTheLineParserDoes) {
  // Random files of quotes, separators, blanks, line breaks and text read
  // through CsvReader give, record by record, what the line parser gives
  // when it is run over the whole text one record after the other.
  std::mt19937_64 rnd(29);
  // The comma and the line feed are listed twice to get more fields and records, and x,"y makes
  // quotes that open after other text.
  const char *const pieces[] = {"a", "1", "2.5", "\"", "\"\"", "\\", ",", ",", " ", "\r", "\n", "\n", "\r\n", "NULL", "x,\"y"};
  for (const char *fields : {"", ",\"columns\":[{\"_type\":\"io.CsvColumnString\"},{\"_type\":\"io.CsvColumnInteger\"}]"}) {
    Val fmt = format(fields);
    // The line parser takes this record of the format, the reader takes the object. It is cleared
    // at the end of each round, before the object is dropped.
    qv_csv_format_t f{};
    ASSERT_TRUE(qv_io_csv_format__init(&f, fmt.obj(), m));
    int open = 0, crossed = 0;
    for (int file = 0; file < 100; file++) {
      std::string text;
      // A piece holds at most one line feed, so 60 pieces make no more than 61 records, within the
      // 100 that rows() returns.
      for (int k = 0; k < 60; k++) text += pieces[rnd() % (sizeof pieces / sizeof *pieces)];
      // The line parser, record after record.
      std::string want;
      const char *cursor = text.data(), *const end = text.data() + text.size();
      while (cursor < end) {
        qv_object_t *a = qv_core_array__create_with_capacity(0);
        // On success and on failure alike the cursor is left at the line feed or at the end of the
        // text, which is what lets the loop go on after a bad record.
        if (qv_io_CsvFormat__read_line(&cursor, end, &f, true, a, m))
          want += json(Obj(a)) + "\n";
        else
          want += "! " + std::string((const char *)m->error_msg.data, m->error_msg.size) + "\n";
        // Clears the error, so it must come after the message was copied and before the next
        // record is parsed.
        qv_machine__reset_call(m);
        qv_object__un_mark(a, m);
        // Steps over the line feed; without it the parser would meet the same one again and the
        // loop would not end.
        if (cursor < end) cursor++;  // the line feed
      }
      put("in.csv", text);
      // The reader's messages say the file and line before the column.
      std::string got;
      std::istringstream lines(rows("in.csv", fmt));
      for (std::string line; std::getline(lines, line);) {
        const size_t column = line.find("column ");
        got += (line.rfind("! in.csv line ", 0) == 0 && column != std::string::npos ? "! " + line.substr(column) : line) +
               "\n";
      }
      ASSERT_EQ(got, want) << fields << "\n" << text;
      // Counts the open quotes, and the next loop the escaped line feeds in the JSON. The two
      // totals checked below make sure that the random texts did contain both cases.
      for (size_t at = want.find("never closed"); at != std::string::npos; at = want.find("never closed", at + 1)) open++;
      for (size_t at = want.find("\\n"); at != std::string::npos; at = want.find("\\n", at + 1)) crossed++;
    }
    EXPECT_GT(open, 10) << fields;
    EXPECT_GT(crossed, 100) << fields;
    qv_io_csv_format__clear(&f);
    drop(fmt);
  }
}

TEST_F(CsvTest, RecordsLongerThanTheReadWindow) {
  // Quoted fields with line breaks, some longer than the bytes read at a
  // time, among short lines: each reads whole wherever the reads of the
  // file stop, and lines are still counted right after them.
  std::mt19937_64 rnd(21);
  std::string text;
  std::vector<std::string> want;
  // Number of the line in the file where the next record starts, kept by hand to check the number
  // in the last message.
  int64_t line = 1;
  for (int i = 0; i < 3000; i++) {
    std::string field = "r" + std::to_string(i);
    // True for records 5, 102, 199 and so on, which get a long field; the records between them
    // hold a few bytes.
    if (i % 97 == 5) {
      const size_t size = i == 1000 ? (3u << 20) : (size_t)(rnd() % 200000);
      // Puts a line feed after every 60 letters, so a long field covers many lines of the file.
      for (size_t k = 0; k < size; k++) field += k % 61 == 60 ? '\n' : (char)('a' + k % 26);
    }
    want.push_back(field);
    text += std::to_string(i) + ",\"" + field + "\"\n";
    // The breaks inside the field come first, then one for the end of the record.
    for (char c : field) line += c == '\n' ? 1 : 0;
    line++;
  }
  // A bad last record, there to make the reader report a line number after all the long fields.
  text += "oops,\"x\"\n";
  put("big.csv", text);
  Val fmt = format(",\"columns\":[{\"_type\":\"io.CsvColumnInteger\"},{\"_type\":\"io.CsvColumnString\"}]");
  Val r = call_static(qv_io_CsvReader__new, {S("big.csv"), fmt});
  for (size_t i = 0; i < want.size(); i++) {
    Val row = call(qv_io_CsvReader__read, r, {});
    ASSERT_EQ(code, 0u) << i << ": " << message;
    const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(row.obj());
    ASSERT_EQ(a->size, 2u);
    EXPECT_EQ((int64_t)a->cells[0].payload, (int64_t)i);
    // EXPECT_TRUE on purpose: EXPECT_EQ would print both fields in full, up to hundreds of
    // kilobytes, where the row and its size are enough.
    EXPECT_TRUE(strings_of(row)[1] == want[i]) << "row " << i << " of " << want[i].size() << " bytes";
    drop(row);
  }
  drop(call(qv_io_CsvReader__read, r, {}));
  // Fails if the reader missed a line break anywhere in the 3000 records before.
  EXPECT_EQ(message, "big.csv line " + std::to_string(line) + ", column 1: \"oops\" is not an int");
  drop(r);
  drop(fmt);
}

TEST_F(CsvTest, TypedColumns) {
  const std::string cols =
      ",\"columns\":[{\"_type\":\"io.CsvColumnInteger\"},{\"_type\":\"io.CsvColumnFloat\"},"
      "{\"_type\":\"io.CsvColumnBoolean\"},{\"_type\":\"io.CsvColumnTime\"},"
      "{\"_type\":\"io.CsvColumnDuration\",\"unit\":{\"_type\":\"core.DurationUnit\",\"field\":\"seconds\"}},"
      "{\"_type\":\"io.CsvColumnString\",\"encoder\":{\"_type\":\"io.TextEncoder\",\"field\":\"hexadecimal\"}},"
      "{\"_type\":\"io.CsvColumnString\",\"try_number\":true,\"trim\":true}]";
  // The Time column has no unit and reads milliseconds, so 1000 is epoch 1; the Duration column is
  // in seconds, so 1.5 is 1 s and 500000 µs. 6869 is hex for hi, and the last column trims its
  // text before trying it as a number.
  EXPECT_EQ(rows_of(" 12 ,3,TRUE,1000,1.5,6869, 42 \n", cols),
            "[12,3.0,true,{\"_type\":\"core.time\",\"epoch\":1,\"us\":0},{\"_type\":\"core.duration\",\"s\":1,"
            "\"us\":500000},\"hi\",42]\n");
  // NaN is accepted in any case in a Float column. Its JSON form is an object, and ten characters
  // are enough to see that one follows the int 1.
  EXPECT_EQ(rows_of("1,nAn,0,,,,\n", cols).substr(0, 10), "[1,{\"_type");
  struct Case {
    const char *line, *message;
  };
  // The fields before the bad one are valid, so the column number in the message is tested too.
  // Blanks alone are not a null but a text that is no float. The largest int64 parses as a number,
  // yet as milliseconds it overflows once turned into microseconds.
  const Case bad[] = {
      {"3.0,1,1,1,1,a,b", "column 1: \"3.0\" is a float, not an int"},
      {"x,1,1,1,1,a,b", "column 1: \"x\" is not an int"},
      {"99999999999999999999,1,1,1,1,a,b", "column 1: \"99999999999999999999\" is out of the int range"},
      {"1,   ,1,1,1,a,b", "column 2: \"   \" is not a float"},
      {"1,1e999,1,1,1,a,b", "column 2: \"1e999\" is not a float"},
      {"1,1,yes,1,1,a,b", "column 3: \"yes\" is not a boolean"},
      {"1,1,1,x,1,a,b", "column 4: \"x\" is not a number"},
      {"1,1,1,9223372036854775807,1,a,b", "column 4: \"9223372036854775807\" is out of range for its column"},
      {"1,1,1,1,1e300,a,b", "column 5: \"1e300\" is out of range for its column"},
  };
  for (const Case &c : bad)
    EXPECT_EQ(rows_of(std::string(c.line) + "\n", cols), std::string("! in.csv line 1, ") + c.message + "\n");
}

TEST_F(CsvTest, ColumnsSizeMandatoryAndIgnored) {
  // The third field fails its own line only; 4,5 is read after it.
  EXPECT_EQ(rows_of("1,2\n1,2,3\n4,5\n", ",\"columns_size\":2"),
            "[1,2]\n! in.csv line 2, column 3: more fields than columns_size (2)\n[4,5]\n");
  const std::string mandatory = ",\"columns\":[{\"_type\":\"io.CsvColumnString\"},"
                                "{\"_type\":\"io.CsvColumnInteger\",\"mandatory\":true}]";
  // An empty field fails a mandatory column in the middle of a line, and on the next check at its
  // end, where no character follows the separator.
  EXPECT_EQ(rows_of("a,,x\n", mandatory), "! in.csv line 1, column 2: no value in a mandatory column\n");
  EXPECT_EQ(rows_of("a,\n", mandatory), "! in.csv line 1, column 2: no value in a mandatory column\n");
  // The last read in rows() returned the null at the end of the file, which is no error, so the
  // earlier failure has not stuck.
  EXPECT_EQ(code, 0u);
  // The offset counts from 0, so 1 is the second column. In an Array the ignored column keeps its
  // place as a null.
  EXPECT_EQ(rows_of("a,b,c\n", ",\"columns\":[{\"_type\":\"io.CsvColumnIgnored\",\"offset\":1}]"),
            "[\"a\",null,\"c\"]\n");
  // Into an object, an ignored column takes no field.
  put("obj.csv", "a,skipped,c\nx,y,z,w,v\n");
  Val fmt = format(",\"columns\":[{\"_type\":\"io.CsvColumnIgnored\",\"offset\":1}]");
  Val r = call_static(qv_io_CsvReader__new, {S("obj.csv"), fmt});
  qv_object_t *three = object("project.Three");
  drop(call(qv_io_CsvReader__read_to, r, {Obj(three)}));
  EXPECT_EQ(json(Obj(three)), "{\"_type\":\"project.Three\",\"x\":\"a\",\"y\":\"c\"}");
  // The second column is skipped, so x, z and w take the three fields and v, in column 5, is one
  // too many.
  drop(call(qv_io_CsvReader__read_to, r, {Obj(three)}));
  EXPECT_EQ(message, "obj.csv line 2, column 5: more fields than Three has; failed to read line into parameter Object");
  qv_object__un_mark(three, m);
  drop(r);
  drop(fmt);
  // A negative size is refused when the reader is created, not at the first read.
  Val bad = format(",\"columns_size\":-1");
  EXPECT_EQ(call_static(qv_io_CsvReader__new, {S("obj.csv"), bad}).tag, QV_NULL);
  EXPECT_EQ(code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  EXPECT_EQ(message, "incorrect columns_size: -1");
  drop(bad);
}

TEST_F(CsvTest, DatesAndTimes) {
  const std::string cols =
      ",\"columns\":[{\"_type\":\"io.CsvColumnDate\"},"
      "{\"_type\":\"io.CsvColumnDate\",\"as_time\":true},"
      "{\"_type\":\"io.CsvColumnDate\",\"as_time\":true,\"tz\":{\"_type\":\"core.TimeZone\",\"field\":\"Europe_Paris\"}},"
      "{\"_type\":\"io.CsvColumnDate\",\"format\":\"%d/%m/%Y\"}]";
  // Noon at +01:00 is 11:00 UTC, epoch 1709290800. The third text has no offset and is taken in
  // the column's zone: noon in Paris in July is 10:00 UTC, 1719828000. With %d/%m/%Y, 01/02 is the
  // first of February.
  EXPECT_EQ(rows_of("2024-03-01T12:00:00Z,2024-03-01T12:00:00+01:00,2024-07-01T12:00:00,01/02/2024\n", cols),
            "[{\"_type\":\"core.Date\",\"iso\":\"2024-03-01T12:00:00Z\",\"tz\":{\"_type\":\"core.TimeZone\",\"field\":"
            "\"UTC\"}},{\"_type\":\"core.time\",\"epoch\":1709290800,\"us\":0},{\"_type\":\"core.time\",\"epoch\":"
            "1719828000,\"us\":0},{\"_type\":\"core.Date\",\"iso\":\"2024-02-01T00:00:00Z\",\"tz\":{\"_type\":\"core."
            "TimeZone\",\"field\":\"UTC\"}}]\n");
  EXPECT_EQ(rows_of("yesterday\n", cols), "! in.csv line 1, column 1: \"yesterday\" is not a date\n");
  // A numeric offset read by a format gives the instant, which a column in
  // another zone shows in its own zone, as for ISO text with an offset.
  const std::string paris = "\"tz\":{\"_type\":\"core.TimeZone\",\"field\":\"Europe_Paris\"},"
                            "\"format\":\"%Y-%m-%d %H:%M %z\"";
  const std::string zoned = ",\"columns\":[{\"_type\":\"io.CsvColumnDate\"," + paris +
                            "},{\"_type\":\"io.CsvColumnDate\",\"as_time\":true," + paris + "}]";
  // 12:00 at -0400 is 16:00 UTC, 1717257600: the offset in the text wins over the column's zone.
  EXPECT_EQ(rows_of("2024-06-01 12:00 +0200,2024-06-01 12:00 -0400\n", zoned),
            "[{\"_type\":\"core.Date\",\"iso\":\"2024-06-01T12:00:00.000000+02:00\",\"tz\":{\"_type\":\"core."
            "TimeZone\",\"field\":\"Europe_Paris\"}},{\"_type\":\"core.time\",\"epoch\":1717257600,\"us\":0}]\n");
  // Z (or GMT, UTC, UT) read by %z is UTC's offset: the same instant as +0000.
  EXPECT_EQ(rows_of("2024-06-01 12:00 Z,2024-06-01 12:00 GMT\n", zoned),
            rows_of("2024-06-01 12:00 +0000,2024-06-01 12:00 +0000\n", zoned));
  // Noon UTC is shown as 14:00+02:00 in the Paris column, and as epoch 1717243200 where the column
  // gives a time.
  EXPECT_EQ(rows_of("2024-06-01 12:00 Z,2024-06-01 12:00 UTC\n", zoned),
            "[{\"_type\":\"core.Date\",\"iso\":\"2024-06-01T14:00:00.000000+02:00\",\"tz\":{\"_type\":\"core."
            "TimeZone\",\"field\":\"Europe_Paris\"}},{\"_type\":\"core.time\",\"epoch\":1717243200,\"us\":0}]\n");
  // Plain UTC texts read the same as through the calendar, leap days and
  // ends of months included; impossible dates are refused.
  const std::string as_time = ",\"columns\":[{\"_type\":\"io.CsvColumnDate\",\"as_time\":true}]";
  for (const char *t : {"1970-01-01T00:00:00Z", "2024-02-29T23:59:59Z", "2000-03-01T00:00:00", "1969-12-31T23:59:59Z",
                        "1600-02-29T12:00:00Z", "2100-12-31T00:00:01", "0001-01-01T00:00:00Z"}) {
    // The first 19 characters are the date and time without a Z. With .0Z added the instant is the
    // same, but the text is no longer a plain one, so the two readings can check each other.
    const std::string with_fraction = std::string(t).substr(0, 19) + ".0Z";
    EXPECT_EQ(rows_of(std::string(t) + "\n", as_time), rows_of(with_fraction + "\n", as_time)) << t;
  }
  // Day 29 in a common year, month 13, hour 25 and an offset of 25 hours. The first date is tried
  // with a fraction as well, so both ways of reading must refuse it.
  for (const char *t : {"2023-02-29T00:00:00Z", "2023-02-29T00:00:00.0Z", "2024-13-01T00:00:00Z",
                        "2024-01-01T25:00:00Z", "2024-01-01T00:00:00+25:00"})
    EXPECT_EQ(rows_of(std::string(t) + "\n", as_time),
              "! in.csv line 1, column 1: \"" + std::string(t) + "\" is not a date\n");
}

TEST_F(CsvTest, ReaderPositionsLastLineAndErrors) {
  // The header takes bytes 0 to 5, the second line starts at 6, the third at 11, and the file is
  // 15 bytes long. The positions below follow from this.
  put("p.csv", "h1,h2\n  x\t\n1,2\n");
  Val fmt = format(",\"header_lines\":1");
  Val r = call_static(qv_io_CsvReader__new, {S("p.csv"), fmt});
  EXPECT_EQ(json_of_call(qv_io_CsvReader__get_pos, r, {}), "6");
  // The header was skipped when the reader was made, but it does not count as a last line.
  EXPECT_EQ(json_of_call(qv_io_CsvReader__lastLine, r, {}), "null");
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "[\"x\"]");
  EXPECT_EQ(json_of_call(qv_io_CsvReader__lastLine, r, {}), "\"x\"");
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "[1,2]");
  EXPECT_EQ(json_of_call(qv_io_CsvReader__available, r, {}), "0");
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "null");
  qv_object_t *row = object("project.Row");
  // At the end of the file read gives null, but read_to fails: it has no row to put into its
  // target.
  drop(call(qv_io_CsvReader__read_to, r, {Obj(row)}));
  EXPECT_EQ(message, "past end of CSV file");
  drop(call(qv_io_CsvReader__read_to, r, {Int(3)}));
  EXPECT_EQ(message, "read_to only accept Array or none native parameter Object");
  // The reader passes itself, a native object, which has no fields to fill. The value 3 just above
  // is no object at all and gets another message.
  drop(call(qv_io_CsvReader__read_to, r, {r}));
  EXPECT_EQ(message, "read_to only accepts Array or not native parameter Object");
  // Position 0 is before the header, and the header is not skipped again, so it comes back as a
  // row.
  drop(call(qv_io_CsvReader__set_pos, r, {Int(0)}));
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "[\"h1\",\"h2\"]");
  // The size of the file is itself a valid position, from which read gives null. One past it is
  // refused.
  drop(call(qv_io_CsvReader__set_pos, r, {Int(15)}));
  EXPECT_EQ(code, 0u) << message;
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "null");
  drop(call(qv_io_CsvReader__set_pos, r, {Int(16)}));
  EXPECT_EQ(message, "CSV file position 16 is outside [0, 15]");
  qv_object__un_mark(row, m);
  drop(r);
  put("empty.csv", "");
  // Asking for a header line in an empty file is no error. read then gives null, while read_to has
  // its own message for an empty file.
  r = call_static(qv_io_CsvReader__new, {S("empty.csv"), fmt});
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "null");
  qv_object_t *a = qv_core_array__create_with_capacity(0);
  drop(call(qv_io_CsvReader__read_to, r, {Obj(a)}));
  EXPECT_EQ(message, "CSV file empty");
  qv_object__un_mark(a, m);
  drop(r);
  drop(fmt);
  // The length is given because a std::string made from the bare literal would end at the NUL.
  EXPECT_EQ(rows_of(std::string("a,b\0c\nd\n", 8)), "! in.csv line 1: a NUL byte in the line\n[\"d\"]\n");
  // Wherever the NUL stands, and whatever else the line holds, the NUL is
  // what the line fails with.
  const std::string ints = ",\"columns\":[{\"_type\":\"io.CsvColumnInteger\"},{\"_type\":\"io.CsvColumnInteger\"}]";
  // The x in one of these would fail as an int in column 1, and a NUL stands inside quotes in
  // another. The message is the same for all five, and the next line reads normally.
  for (const std::string &line : {std::string("\0", 1), std::string("1,\"a\0b\"", 7), std::string("x,\0", 3),
                                  std::string("1,2\0", 4), std::string("1,2,\0", 5)}) {
    EXPECT_EQ(rows_of(line + "\n3,4\n", ints), "! in.csv line 1: a NUL byte in the line\n[3,4]\n") << line.size();
  }
  // read_to leaves its target untouched by such a line.
  put("nul.csv", std::string("1,2\0\n", 5));
  Val nul_fmt = format(ints);
  r = call_static(qv_io_CsvReader__new, {S("nul.csv"), nul_fmt});
  qv_object_t *into = qv_core_array__create_with_capacity(0);
  drop(call(qv_io_CsvReader__read_to, r, {Obj(into)}));
  EXPECT_EQ(message, "nul.csv line 1: a NUL byte in the line; failed to read line into parameter Object");
  // The 1 and 2 before the NUL were not added either.
  EXPECT_EQ(json(Obj(into)), "[]");
  qv_object__un_mark(into, m);
  drop(r);
  drop(nul_fmt);
}

TEST_F(CsvTest, ByteOrderMarkIsNoPartOfTheFirstField) {
  // Spreadsheets save UTF-8 CSV with a byte order mark before the text.
  const std::string bom = "\xEF\xBB\xBF";
  // With int columns a mark left in front of the 1 would make the field fail, so these checks
  // cannot pass by accident.
  const std::string ints = ",\"columns\":[{\"_type\":\"io.CsvColumnInteger\"},{\"_type\":\"io.CsvColumnInteger\"}]";
  EXPECT_EQ(rows_of(bom + "a,b\n1,2\n"), "[\"a\",\"b\"]\n[1,2]\n");
  EXPECT_EQ(rows_of(bom + "1,2\n", ints), "[1,2]\n");
  // The quote counts as the start of the field although three bytes stand before it in the file.
  EXPECT_EQ(rows_of(bom + "\"q\",2\n"), "[\"q\",2]\n");
  EXPECT_EQ(rows_of(bom + "id,n\n1,2\n", ",\"header_lines\":1"), "[1,2]\n");
  // A file of nothing but the mark has no records.
  EXPECT_EQ(rows_of(bom), "");
  EXPECT_EQ(rows_of(bom + "x,oops\n", ints), "! in.csv line 1, column 1: \"x\" is not an int\n");
  // Only at the start of the file; set_pos(0) goes back to after it.
  EXPECT_EQ(rows_of("a\n" + bom + "b\n"), "[\"a\"]\n[\"" + bom + "b\"]\n");
  put("bom.csv", bom + "h\n1\n");
  Val fmt = format(",\"header_lines\":1");
  Val r = call_static(qv_io_CsvReader__new, {S("bom.csv"), fmt});
  // The three bytes of the mark count in positions: 3 and then 2 for the header line make 5.
  EXPECT_EQ(json_of_call(qv_io_CsvReader__get_pos, r, {}), "5");
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "[1]");
  drop(call(qv_io_CsvReader__set_pos, r, {Int(0)}));
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "[\"h\"]");
  EXPECT_EQ(json_of_call(qv_io_CsvReader__get_pos, r, {}), "5");
  drop(r);
  drop(fmt);
}

TEST_F(CsvTest, WrittenTimesFollowTheCalendar) {
  // Whole seconds of four-digit years are written without the calendar's
  // general steps; every time reads as the calendar's fields say, and
  // other times (fractions, other years) keep their general form.
  std::mt19937_64 rnd(9);
  // The first four values are the seconds on either side of the years 1000 and 9999, where the
  // four-digit form begins and ends. The others are around the epoch and around leap days.
  std::vector<int64_t> seconds = {-30610224000ll, -30610224001ll, 253402300799ll, 253402300800ll, 0, -1,
                                  951782400ll,    951868800ll,    4107542400ll,   -62135596800ll};
  // Spreads from before year 0 to past the year 12000, so years of three and of five digits occur
  // as well.
  for (int i = 0; i < 3000; i++) seconds.push_back((int64_t)(rnd() % 400000000000ull) - 80000000000ll);
  Val fmt = format("");
  Val w = call_static(qv_io_CsvWriter__new, {S("times.csv"), fmt});
  ASSERT_EQ(w.tag, QV_OBJECT) << message;
  std::string want;
  for (size_t i = 0; i < seconds.size(); i++) {
    // One value in seven gets a quarter of a second, which sends it to the form with six decimals
    // and +00:00.
    const int64_t us = i % 7 == 3 ? 250000 : 0;
    drop(call(qv_io_CsvWriter__write, w, {Val{(uint64_t)(seconds[i] * 1000000 + us), QV_TIME}}));
    qv_tm_t t;
    // The expected text is built from these fields, separately from the writer.
    qv_gmtime_r_safe(seconds[i], &t);
    char line[96];
    // years of at least four digits, 0999 and -0044 included
    const long long year = (long long)t.year + 1900;
    // The width counts the minus sign, so a negative year needs 5 to get four digits: -44 becomes
    // -0044.
    snprintf(line, sizeof line, "%0*lld-%02d-%02dT%02d:%02d:%02d%s\n", year < 0 ? 5 : 4, year, t.mon + 1, t.mday,
             t.hour, t.min, t.sec, us != 0 ? ".250000+00:00" : "Z");
    want += line;
  }
  drop(w);
  drop(fmt);
  EXPECT_EQ(get("times.csv"), want);
  // and a time column reads them back, years of fewer than four digits and
  // before year 0 among the first hundred; years past the calendar's are
  // refused, not read as other times
  std::string first, back;
  // Takes the first hundred lines, the most that rows() returns.
  for (size_t i = 0, from = 0; i < 100; i++) {
    const size_t nl = want.find('\n', from);
    const std::string text = want.substr(from, nl - from);
    first += text + "\n";
    from = nl + 1;
    // A negative total with a fraction splits towards zero: -1 s and 250000 µs are -750000, which
    // gives epoch 0 and us -750000.
    const int64_t us = seconds[i] * 1000000 + (i % 7 == 3 ? 250000 : 0);
    qv_tm_t t;
    qv_gmtime_r_safe(seconds[i], &t);
    char row[128];
    // The field counts from 1900, so the lines expected to fail are those after the year 11900.
    if (t.year > 10000)
      snprintf(row, sizeof row, "! in.csv line %zu, column 1: \"%s\" is not a date\n", i + 1, text.c_str());
    else
      snprintf(row, sizeof row, "[{\"_type\":\"core.time\",\"epoch\":%lld,\"us\":%lld}]\n",
               (long long)(us / 1000000), (long long)(us % 1000000));
    back += row;
  }
  EXPECT_EQ(rows_of(first, ",\"columns\":[{\"_type\":\"io.CsvColumnDate\",\"as_time\":true}]"), back);
}

TEST_F(CsvTest, WrittenIntsQuotedWhenTheirBytesAreSeparators) {
  // An int whose text holds the separator, the string delimiter or a
  // backslash is quoted; read back with the same format it is the same int.
  struct Case {
    std::string fields, want;
  };
  // In the second case the minus sign is the separator, so -5 must be quoted. In the fourth the
  // delimiter is the digit 1: the text 1\1 2341 is an opening 1, an escaped 1, the rest of the
  // number and a closing 1. In the last the thousands separator is a backslash and is doubled
  // inside the quotes.
  const Case cases[] = {
      {"", "-5,1 234,0\n"},
      {",\"separator\":\"-\"", "\"-5\"-1 234-0\n"},
      {",\"separator\":\";\",\"thousands_separator\":\";\"", "-5;\"1;234\";0\n"},
      {",\"string_delimiter\":\"1\"", "-5,1\\1 2341,0\n"},
      {",\"thousands_separator\":\"\\\\\"", "-5,\"1\\\\234\",0\n"},
  };
  for (const Case &c : cases) {
    Val fmt = format(c.fields);
    Val w = call_static(qv_io_CsvWriter__new, {S("ints.csv"), fmt});
    ASSERT_EQ(w.tag, QV_OBJECT) << message;
    Val arr = parse("[-5,1234,0]");
    drop(call(qv_io_CsvWriter__write, w, {arr}));
    drop(arr);
    // The writer is dropped before the file is read, so the comparison sees what it leaves behind.
    drop(w);
    EXPECT_EQ(get("ints.csv"), c.want) << c.fields;
    drop(fmt);
  }
}

TEST_F(CsvTest, WriterLinesAndHeaders) {
  // Two header lines of three columns with two names: the first line ends in an empty name and the
  // second has nothing but separators.
  Val fmt = format(",\"header_lines\":2,\"columns_size\":3,\"columns\":[{\"_type\":\"io.CsvColumnString\",\"name\":"
                   "\"a\"},{\"_type\":\"io.CsvColumnString\",\"name\":\"b\"}]");
  Val w = call_static(qv_io_CsvWriter__new, {S("out/w.csv"), fmt});
  ASSERT_EQ(w.tag, QV_OBJECT) << message;
  // Five values under a columns_size of 3: the written line has all five.
  Val arr = parse("[1,\"a,b\",null,2.5,-1234567]");
  drop(call(qv_io_CsvWriter__write, w, {arr}));
  drop(arr);
  Str quote = S("say \"hi\"");
  // A value that is not an Array makes a line with one field.
  drop(call(qv_io_CsvWriter__write, w, {quote}));
  qv_object_t *row = object("project.Row");
  // Sets the first field; the other two are null and are written as empty fields, giving 5 and two
  // separators.
  ASSERT_TRUE(qv_object__set_at(row, 0, 5, QV_INT, m));
  drop(call(qv_io_CsvWriter__write, w, {Obj(row)}));
  qv_object__un_mark(row, m);
  drop(call(qv_io_CsvWriter__write, w, {Val{1709294400000000ull, QV_TIME}}));
  // Hands the writer to itself as a native object. The call must fail, and the file shows that
  // nothing of it was written.
  drop(call(qv_io_CsvWriter__write, w, {w}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  EXPECT_EQ(message, "native object is not supported");
  drop(w);
  EXPECT_EQ(get("out/w.csv"),
            "\"a\",\"b\",\n"
            ",,\n"
            "1,\"a,b\",,2.5,-1 234 567\n"
            "\"say \\\"hi\\\"\"\n"
            "5,,\n"
            "2024-03-01T12:00:00Z\n");
  // Appending writes no header.
  w = call_static(qv_io_CsvWriter__new_append, {S("out/w.csv"), fmt});
  drop(call(qv_io_CsvWriter__write, w, {Int(9)}));
  drop(w);
  // Looks at the end of the file only: a header written on appending would stand before the 9,
  // which the comparison allows, so the check is on the value.
  EXPECT_EQ(get("out/w.csv").substr(get("out/w.csv").size() - 2), "9\n");
  drop(fmt);
}

// Digits finer than a microsecond are cut towards zero: 1.5e-3 ms reads as 1 µs and -2.0000009 ms
// as -2000 µs.
TEST_F(CsvTest, WriterWritesValuesAsTheirColumnsReadThem) {
  // Durations and times in Time and Duration columns are numbers of the
  // column's unit that read back to the same microseconds, whatever the
  // unit and however many microseconds are left over.
  const char *units[] = {"microseconds", "milliseconds", "seconds", "minutes", "hours",
                         "days",         "weeks",        "months",  "years"};
  // The last two are 2^62 - 1 and its negative, where a detour over a double would lose digits.
  const int64_t micros[] = {0,          1,          -1,          999,         1005,       1500000,
                            -2345678,   59999999,   86400000000, 1709294400123456, -1709294400123457,
                            4611686018427387903ll, -4611686018427387903ll};
  for (const char *unit : units) {
    const std::string u = std::string("{\"_type\":\"core.DurationUnit\",\"field\":\"") + unit + "\"}";
    // The decimal comma comes with a semicolon, so that a fraction does not look like two fields.
    for (const std::string &sep : {std::string(""), std::string(",\"separator\":\";\",\"decimal_separator\":\",\"")}) {
      Val fmt = format(sep + ",\"columns\":[{\"_type\":\"io.CsvColumnDuration\",\"unit\":" + u +
                       "},{\"_type\":\"io.CsvColumnTime\",\"unit\":" + u + "}]");
      Val w = call_static(qv_io_CsvWriter__new, {S("units.csv"), fmt});
      ASSERT_EQ(w.tag, QV_OBJECT) << message;
      std::string want;
      for (int64_t us : micros) {
        qv_object_t *a = qv_core_array__create_with_capacity(2);
        // The same count is stored once as a duration and once as a time, one for each column.
        ASSERT_TRUE(qv_core_array__add_slot(a, (uint64_t)us, QV_DURATION, m));
        ASSERT_TRUE(qv_core_array__add_slot(a, (uint64_t)us, QV_TIME, m));
        drop(call(qv_io_CsvWriter__write, w, {Obj(a)}));
        EXPECT_EQ(code, 0u) << message;
        // The expected row is the JSON of the values before writing, so the comparison covers
        // writing and reading together.
        want += json(Obj(a)) + "\n";
        qv_object__un_mark(a, m);
      }
      drop(w);
      EXPECT_EQ(rows("units.csv", fmt), want) << unit << sep << "\n" << get("units.csv");
      drop(fmt);
    }
  }
  // A decimal text is read exactly: 1.005 ms is 1005 µs.
  EXPECT_EQ(rows_of("1.005,0.29,-2.0000009,1.5e-3,1 000.5\n",
                    ",\"columns\":[{\"_type\":\"io.CsvColumnDuration\"},{\"_type\":\"io.CsvColumnDuration\"},"
                    "{\"_type\":\"io.CsvColumnDuration\"},{\"_type\":\"io.CsvColumnDuration\"},"
                    "{\"_type\":\"io.CsvColumnDuration\"}]"),
            "[{\"_type\":\"core.duration\",\"s\":0,\"us\":1005},{\"_type\":\"core.duration\",\"s\":0,\"us\":290},"
            "{\"_type\":\"core.duration\",\"s\":0,\"us\":-2000},{\"_type\":\"core.duration\",\"s\":0,\"us\":1},"
            "{\"_type\":\"core.duration\",\"s\":1,\"us\":500}]\n");

  // Dates and times in Date columns: ISO text, or the column's format in
  // its zone; Strings in encoded columns: encoded.
  const std::string paris = "{\"_type\":\"core.TimeZone\",\"field\":\"Europe_Paris\"}";
  // The third column's format has no seconds, so its times must be whole minutes to survive the
  // round trip; 1709294400 and 1709294460 are.
  Val fmt = format(",\"columns\":[{\"_type\":\"io.CsvColumnDate\",\"tz\":" + paris +
                   "},{\"_type\":\"io.CsvColumnDate\",\"format\":\"%Y-%m-%d %H:%M:%S\",\"tz\":" + paris +
                   "},{\"_type\":\"io.CsvColumnDate\",\"as_time\":true,\"format\":\"%d/%m/%Y %H:%M\"}"
                   ",{\"_type\":\"io.CsvColumnDate\",\"as_time\":true,\"tz\":" + paris +
                   "},{\"_type\":\"io.CsvColumnString\",\"encoder\":{\"_type\":\"io.TextEncoder\",\"field\":\"base64\"}}"
                   ",{\"_type\":\"io.CsvColumnString\",\"encoder\":{\"_type\":\"io.TextEncoder\",\"field\":\"base64url\"}}"
                   ",{\"_type\":\"io.CsvColumnString\",\"encoder\":{\"_type\":\"io.TextEncoder\",\"field\":\"hexadecimal\"}}"
                   ",{\"_type\":\"io.CsvColumnDate\",\"format\":\"%d.%m.%Y %H:%M:%S %z\",\"tz\":" + paris + "}]");
  const std::string date = "{\"_type\":\"core.Date\",\"iso\":\"2024-07-01T12:34:56.000000+02:00\",\"tz\":" + paris + "}";
  // A date in UTC for columns set to Paris. Without a format it is written in its own zone, as
  // 08:00:00Z; with a format it is shown in the column's, as 09:00.
  const std::string utc_date = "{\"_type\":\"core.Date\",\"iso\":\"2024-01-15T08:00:00Z\",\"tz\":{\"_type\":"
                               "\"core.TimeZone\",\"field\":\"UTC\"}}";
  const std::string t = "{\"_type\":\"core.time\",\"epoch\":1709294400,\"us\":0}";
  const std::string t2 = "{\"_type\":\"core.time\",\"epoch\":1709294460,\"us\":0}";
  const std::string rows_in[] = {
      "[" + date + "," + date + "," + t + "," + t2 + ",\"hi, there\",\"\\u00ff?>\",\"a\\\"b\"," + date + "]",
      "[" + utc_date + "," + utc_date + "," + t2 + "," + t + ",\"\",\"x\",\"\\u0001\"," + utc_date + "]",
  };
  const std::string paris_date =
      "{\"_type\":\"core.Date\",\"iso\":\"2024-01-15T09:00:00.000000+01:00\",\"tz\":" + paris + "}";
  // Only the dates of the second row differ from what was written: they are the same instants, but
  // come back in the zone of the column.
  const std::string rows_back[] = {
      "[" + date + "," + date + "," + t + "," + t2 + ",\"hi, there\",\"\\u00ff?>\",\"a\\\"b\"," + date + "]",
      "[" + paris_date + "," + paris_date + "," + t2 + "," + t + ",\"\",\"x\",\"\\u0001\"," + paris_date + "]",
  };
  Val w = call_static(qv_io_CsvWriter__new, {S("dates.csv"), fmt});
  std::string want;
  for (int i = 0; i < 2; i++) {
    Val v = parse(rows_in[i]);
    drop(call(qv_io_CsvWriter__write, w, {v}));
    EXPECT_EQ(code, 0u) << message;
    drop(v);
    // Parsed and rendered again, so that the expected text has the form json() gives and not the
    // spelling used above.
    Val b = parse(rows_back[i]);
    want += json(b) + "\n";
    drop(b);
  }
  drop(w);
  // The empty String is written as two quotes, or it would read back as null. The base64url text
  // has _ and no padding.
  EXPECT_EQ(get("dates.csv"),
            "2024-07-01T12:34:56.000000+02:00,2024-07-01 12:34:56,01/03/2024 12:00,2024-03-01T12:01:00Z,"
            "\"aGksIHRoZXJl\",\"w78_Pg\",\"612262\",01.07.2024 12:34:56 +0200\n"
            "2024-01-15T08:00:00Z,2024-01-15 09:00:00,01/03/2024 12:01,2024-03-01T12:00:00Z,\"\",\"eA\",\"01\","
            "15.01.2024 09:00:00 +0100\n");
  EXPECT_EQ(rows("dates.csv", fmt), want);
  drop(fmt);
}

TEST_F(CsvTest, TryJsonTakesATextThatIsOneValue) {
  // a text that starts with a JSON value but goes on stays a String
  std::string columns = ",\"columns\":[";
  // One column for each of the seven fields in the line below.
  for (int i = 0; i < 7; i++)
    columns += std::string(i > 0 ? "," : "") + "{\"_type\":\"io.CsvColumnString\",\"try_json\":true}";
  columns += "]";
  // The four texts that only start like JSON stay Strings, brackets included. A comment after the
  // object, or blanks around the 7, do not count as further text.
  EXPECT_EQ(rows_of("true story,[1] list,null and void,42 apples,[1],\"{\"\"a\"\":1} // note\", 7 \n", columns),
            "[\"true story\",\"[1] list\",\"null and void\",\"42 apples\",[1],{\"a\":1},7]\n");
}

TEST_F(CsvTest, WriterToReaderRoundTrip) {
  // Each text could be misread if written carelessly: NULL as a null, 1234 as a number, the empty
  // one as a null, and a backslash at the end as an escape of the closing quote.
  const char *strings[] = {"plain",  "with,separator", "with \"quotes\"", "line\nfeed",     "tab\tand\rcr",
                           "back\\slash", "",           "  padded  ",      "NULL",          "1234",
                           "trailing\\"};
  // The last column holds Dates in a String column: they are written as JSON, and try_json turns
  // the text back into a Date.
  Val fmt = format(",\"header_lines\":1,\"columns\":[{\"_type\":\"io.CsvColumnString\",\"name\":\"s\"},"
                   "{\"_type\":\"io.CsvColumnInteger\",\"name\":\"i\"},{\"_type\":\"io.CsvColumnFloat\",\"name\":\"f\"},"
                   "{\"_type\":\"io.CsvColumnDate\",\"name\":\"t\",\"as_time\":true},"
                   "{\"_type\":\"io.CsvColumnString\",\"name\":\"d\",\"try_json\":true}]");
  Val w = call_static(qv_io_CsvWriter__new, {S("rt.csv"), fmt});
  std::vector<std::string> expected;
  int64_t k = 0;
  for (const char *s : strings) {
    k++;
    // The temporary String lives until the end of this statement, long enough for json() to read
    // it. Thirds have no exact decimal form, so the float column tests that doubles come back
    // exactly.
    const std::string row = "[" + json(Val{(uint64_t)(uintptr_t)S(s).o, QV_OBJECT}) + "," +
                            std::to_string(k * -1234567) + "," + json(Float(k / 3.0)) +
                            ",{\"_type\":\"core.time\",\"epoch\":" + std::to_string(1709294400 + k) +
                            ",\"us\":" + std::to_string(k * 1001) +
                            "},{\"_type\":\"core.Date\",\"iso\":\"2024-07-01T12:00:00+02:00\",\"tz\":{\"_type\":"
                            "\"core.TimeZone\",\"field\":\"Europe_Paris\"}}]";
    Val v = parse(row);
    drop(call(qv_io_CsvWriter__write, w, {v}));
    ASSERT_EQ(code, 0u) << message;
    // Keeps the JSON of the parsed value, not the text of the row, so both sides of the comparison
    // come from json().
    expected.push_back(json(v));
    drop(v);
  }
  drop(w);
  Val r = call_static(qv_io_CsvReader__new, {S("rt.csv"), fmt});
  for (const std::string &e : expected) EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), e);
  EXPECT_EQ(json_of_call(qv_io_CsvReader__read, r, {}), "null");
  drop(r);
  drop(fmt);
  // Nulls stay nulls and the empty String stays a String.
  Val untyped = format("");
  w = call_static(qv_io_CsvWriter__new, {S("nulls.csv"), untyped});
  // The two kinds of emptiness must stay apart in the file: a null is an empty field, an empty
  // String a pair of quotes.
  Val v = parse("[null,\"\",null]");
  drop(call(qv_io_CsvWriter__write, w, {v}));
  drop(v);
  drop(w);
  EXPECT_EQ(rows("nulls.csv", untyped), "[null,\"\",null]\n");
  // Strings with blanks at their ends come back whole without a description.
  w = call_static(qv_io_CsvWriter__new, {S("blanks.csv"), untyped});
  // Plain text is trimmed on reading, so these blanks survive only if the writer puts the fields
  // in quotes.
  v = parse("[\"  padded  \",\" \",\"tab\\t\",\"x\"]");
  drop(call(qv_io_CsvWriter__write, w, {v}));
  drop(w);
  EXPECT_EQ(rows("blanks.csv", untyped), json(v) + "\n");
  // Dropped later than the writer, because the expected text above is made from it.
  drop(v);
  drop(untyped);
}

}  // namespace
}  // namespace io_test
