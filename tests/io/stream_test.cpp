// The binary, text and JSON readers and writers: round trips, positions,
// bad input, files that shrink while they are read and failed writes.
#include <fcntl.h>
#include <unistd.h>

#include "lib/io/in_window.h"
#include "lib/io/out_file.h"
#include "tests/io/io_fixture.h"

namespace io_test {
namespace {

// Values of every tag that the value formats carry, as JSON text.
const char *const kValues[] = {
    "null",
    "true",
    "false",
    "-42",
    "9223372036854775807",
    "2.5",
    "-0.125",
    "\"text with \\\"quotes\\\", a\\nnewline and \\\\\"",
    "\"\"",
    "[1,\"two\",[3.5,null],{\"k\":false}]",
    "{\"a\":[1,true]}",
    "{\"_type\":\"core.time\",\"epoch\":1709294400,\"us\":250}",
    "{\"_type\":\"core.duration\",\"s\":90,\"us\":5}",
    "{\"_type\":\"core.geo\",\"lat\":48.85,\"lng\":2.35}",
    "{\"_type\":\"project.Color\",\"field\":\"green\"}",
    "{\"_type\":\"core.node\",\"ref\":\"0100000000000000\"}",
    "{\"_type\":\"project.Point\",\"x\":1.5,\"y\":2,\"name\":\"p\",\"color\":{\"_type\":\"project.Color\",\"field\":\"blue\"},\"extra\":[1]}",
    "{\"_type\":\"core.Date\",\"iso\":\"2024-07-01T12:00:00+02:00\",\"tz\":{\"_type\":\"core.TimeZone\",\"field\":\"Europe_Paris\"}}",
};

// Fixture for the stream tests. Its two helpers take a format's open and write or read functions
// as pointers, so QVB and JSON go through the same list of 18 values. Both walk kValues in the
// same order, which is why write_all must have let its writer go before read_all opens the path.
class StreamTest : public IoTest {
 protected:
  // Writes every value with `write` of a writer made by `open`, then lets
  // the writer go (which writes the rest and closes).
  void write_all(qv_native_fn open, qv_native_fn write, const char *path) {
    Val writer = call_static(open, {S(path)});
    // A failed ASSERT leaves only this helper, not the test that called it, so read_all still runs
    // afterwards and reports failures of its own.
    ASSERT_EQ(writer.tag, QV_OBJECT) << message;
    for (const char *text : kValues) {
      Val v = parse(text);
      drop(call(write, writer, {v}));
      // The source text is printed with the error because one loop covers every tag; without it a
      // failure would not tell which value was refused.
      EXPECT_EQ(code, 0u) << text << ": " << message;
      drop(v);
    }
    drop(writer);
  }
  // Reads as many values as were written; each must come back as it went.
  void read_all(qv_native_fn open, qv_native_fn read, const char *path) {
    // Opening by path again, not through the writer, makes the values come from what reached the
    // file.
    Val reader = call_static(open, {S(path)});
    ASSERT_EQ(reader.tag, QV_OBJECT) << message;
    for (const char *text : kValues) {
      Val v = parse(text);
      // Both sides are turned into JSON by the fixture, so the comparison is between two printed
      // values and not with the literal in kValues. The expected value is parsed afresh from the
      // same text that write_all used.
      EXPECT_EQ(json_of_call(read, reader, {}), json(v)) << text;
      drop(v);
    }
    EXPECT_EQ(code, 0u) << message;
    drop(reader);
  }
};

// Writes and rereads the whole list, then appends one value to the same file and reads past it to
// the end.
TEST_F(StreamTest, QvbRoundTripOfEveryTag) {
  write_all(qv_io_QvbWriter__new, qv_io_QvbWriter__write, "out/values.qvb");
  read_all(qv_io_QvbReader__new, qv_io_QvbReader__read, "out/values.qvb");
  // Appending adds values after the existing ones, without a header.
  Val w = call_static(qv_io_QvbWriter__new_append, {S("out/values.qvb")});
  drop(call(qv_io_QvbWriter__write, w, {Int(7)}));
  drop(w);
  Val r = call_static(qv_io_QvbReader__new, {S("out/values.qvb")});
  // Steps over the 18 values already there (the array size divided by the size of one pointer), so
  // the next read must meet the appended one.
  for (size_t i = 0; i < sizeof kValues / sizeof kValues[0]; i++) drop(call(qv_io_QvbReader__read, r, {}));
  // This is the 19th value. Had the append put a second header in front of it, the read would meet
  // header bytes here and not 7.
  EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), "7");
  EXPECT_EQ(json_of_call(qv_io_QvbReader__available, r, {}), "0");
  // Reading past the last value is an error in this format. The text and JSON readers give null
  // there instead; here null is also the first stored value, and the error keeps the two apart.
  drop(call(qv_io_QvbReader__read, r, {}));
  EXPECT_EQ(message, "can't load from binary");
  drop(r);
}

// Appending to a file that is not there yet, or is empty, starts it with
// the header: the file reads back like one that `new` began.
TEST_F(StreamTest, QvbAppendingStartsANewFileWithItsHeader) {
  put("empty.qvb", "");
  // The first path does not exist when the loop reaches it, the second exists with zero bytes;
  // both must end up with the same contents.
  for (const char *path : {"fresh/log.qvb", "empty.qvb"}) {
    // The first round meets a file without a header and has to write one; the second meets a file
    // that has one and must not repeat it. Reading back 1, 2 and then nothing covers both.
    for (int64_t i : {1, 2}) {
      Val w = call_static(qv_io_QvbWriter__new_append, {S(path)});
      ASSERT_EQ(w.tag, QV_OBJECT) << message;
      drop(call(qv_io_QvbWriter__write, w, {Int(i)}));
      // The writer has to go before the next round opens the same path, since pending output is
      // written when it is let go.
      drop(w);
    }
    Val r = call_static(qv_io_QvbReader__new, {S(path)});
    ASSERT_EQ(r.tag, QV_OBJECT) << path << ": " << message;
    EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), "1") << path;
    EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), "2") << path;
    EXPECT_EQ(json_of_call(qv_io_QvbReader__available, r, {}), "0") << path;
    drop(r);
  }
}

// Positions count from the end of the 8-byte header, not from the start of the file, and the end
// itself is a valid position. The test checks a reread, the upper bound, and the end both after
// values and in a file without any.
TEST_F(StreamTest, QvbPositionsRereadTheSameValue) {
  Val w = call_static(qv_io_QvbWriter__new, {S("p.qvb")});
  for (int64_t i : {10, 2000, 300000}) drop(call(qv_io_QvbWriter__write, w, {Int(i)}));
  drop(w);
  Val r = call_static(qv_io_QvbReader__new, {S("p.qvb")});
  EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), "10");
  // Taken between the first and second value, so going back to it must give 2000 again and not 10.
  Val pos = call(qv_io_QvbReader__get_pos, r, {});
  EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), "2000");
  drop(call(qv_io_QvbReader__set_pos, r, {pos}));
  EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), "2000");
  drop(r);
  // A 20-byte file: positions 0 to 12, the end included.
  std::string bytes = get("p.qvb").substr(0, 8) + std::string(12, '\x03');
  // The header is copied from a real file so that opening succeeds. The 12 filler bytes are never
  // read as values; they only set the upper bound, 20 - 8 = 12.
  put("twenty.qvb", bytes);
  r = call_static(qv_io_QvbReader__new, {S("twenty.qvb")});
  drop(call(qv_io_QvbReader__set_pos, r, {Int(11)}));
  EXPECT_EQ(code, 0u);
  drop(call(qv_io_QvbReader__set_pos, r, {Int(12)}));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(json_of_call(qv_io_QvbReader__available, r, {}), "0");
  // One past the end: 11 and 12 were accepted, 13 is refused, and the message gives the range with
  // both ends included.
  drop(call(qv_io_QvbReader__set_pos, r, {Int(13)}));
  EXPECT_EQ(message, "QVB file position 13 is outside [0, 12]");
  drop(r);
  // The end that get_pos gives after the last value is a place to go back
  // to, also in a file without values.
  r = call_static(qv_io_QvbReader__new, {S("p.qvb")});
  for (const char *v : {"10", "2000", "300000"}) EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), v);
  Val end = call(qv_io_QvbReader__get_pos, r, {});
  // Moving to the start first makes the next set_pos a real move; otherwise the reader would
  // already stand at the end.
  drop(call(qv_io_QvbReader__set_pos, r, {Int(0)}));
  drop(call(qv_io_QvbReader__set_pos, r, {end}));
  EXPECT_EQ(code, 0u) << message;
  EXPECT_EQ(json_of_call(qv_io_QvbReader__available, r, {}), "0");
  drop(r);
  // Only the 8 header bytes are left, so the range shrinks to [0, 0] and position 0 is start and
  // end at once.
  put("empty.qvb", get("p.qvb").substr(0, 8));
  r = call_static(qv_io_QvbReader__new, {S("empty.qvb")});
  drop(call(qv_io_QvbReader__set_pos, r, {Int(0)}));
  EXPECT_EQ(code, 0u) << message;
  EXPECT_EQ(json_of_call(qv_io_QvbReader__available, r, {}), "0");
  drop(r);
}

// A reader or writer has no binary form: writing one, alone or inside an
// Array, fails and leaves nothing in the file, so the values around it
// still read back.
TEST_F(StreamTest, QvbRefusesValuesWithoutABinaryForm) {
  put("some.txt", "x\n");
  Val reader = call_static(qv_io_TextReader__new, {S("some.txt")});
  ASSERT_EQ(reader.tag, QV_OBJECT) << message;
  qv_object_t *holder = qv_core_array__create_with_capacity(2);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(qv_core_array__set_slot(holder, qv_core_array__ensure_index(holder), 5, QV_INT, m));
  // The reader goes in after the plain 5, so the writer meets a value it can write before the one
  // it must refuse. Anything already produced for the Array and the 5 then has to be taken back.
  ASSERT_TRUE(qv_core_array__set_slot(holder, qv_core_array__ensure_index(holder), reader.v, QV_OBJECT, m));
  Val w = call_static(qv_io_QvbWriter__new, {S("mixed.qvb")});
  drop(call(qv_io_QvbWriter__write, w, {Int(1)}));
  // The same message is expected for the bare reader and for the Array around it: the error names
  // the inner value that can't be written, not its container.
  for (Val bad : {reader, Obj(holder)}) {
    drop(call(qv_io_QvbWriter__write, w, {bad}));
    EXPECT_EQ(code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
    EXPECT_EQ(message, "value can't be written in binary: a TextReader has no binary form");
  }
  // A refused value does not spoil the writer; the next write goes through. This differs from a
  // failed write to the device, after which the output stays unusable.
  drop(call(qv_io_QvbWriter__write, w, {Int(2)}));
  drop(w);
  qv_object__un_mark(holder, m);
  drop(reader);
  Val r = call_static(qv_io_QvbReader__new, {S("mixed.qvb")});
  EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), "1");
  EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), "2");
  EXPECT_EQ(code, 0u) << message;
  // Together with the reads of 1 and 2, this shows that neither refused value left bytes between
  // them or after them.
  EXPECT_EQ(json_of_call(qv_io_QvbReader__available, r, {}), "0");
  drop(r);
}

// Damages a good file in two ways: a cut in the last value, which shows only when that value is
// read, and a broken header, which already makes the open fail.
TEST_F(StreamTest, QvbBadInput) {
  Val w = call_static(qv_io_QvbWriter__new, {S("good.qvb")});
  Val s = parse("\"a string long enough to be cut\"");
  drop(call(qv_io_QvbWriter__write, w, {Int(1)}));
  drop(call(qv_io_QvbWriter__write, w, {s}));
  drop(s);
  drop(w);
  const std::string good = get("good.qvb");
  // Truncated: the whole values before the cut are read, then an error.
  put("cut.qvb", good.substr(0, good.size() - 5));
  // The open succeeds because the header is whole. The five missing bytes belong to the string, so
  // the Int before it still reads.
  Val r = call_static(qv_io_QvbReader__new, {S("cut.qvb")});
  EXPECT_EQ(json_of_call(qv_io_QvbReader__read, r, {}), "1");
  drop(call(qv_io_QvbReader__read, r, {}));
  EXPECT_EQ(message, "can't load from binary");
  drop(r);
  struct Case {
    std::string bytes;
    const char *message;
  };
  std::string magic = good;
  // XOR with a nonzero number changes the byte whatever it held. Each of the three copies differs
  // from the good file in a single header byte: 2, 0 or 4.
  magic[2] ^= 0x5a;
  std::string major = good;
  major[0] = 2;
  std::string newer = good;
  newer[4] = (char)(newer[4] + 1);
  const Case cases[] = {
      {"", "empty abi header"},
      {good.substr(0, 7), "empty abi header"},
      {magic, "wrong abi magic"},
      {major, "wrong abi major"},
      {newer, "abi version can't be greater than local abi"},
  };
  // The header is checked while opening, so a bad one gives null and no reader, and there is
  // nothing to drop. Seven bytes, one short of the header, count the same as none.
  for (const Case &c : cases) {
    put("bad.qvb", c.bytes);
    EXPECT_EQ(call_static(qv_io_QvbReader__new, {S("bad.qvb")}).tag, QV_NULL);
    EXPECT_EQ(code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
    EXPECT_EQ(message, c.message);
  }
}

// Covers how the writer joins its output, how the reader splits lines, and which positions it
// accepts.
TEST_F(StreamTest, TextLinesAndPositions) {
  Val w = call_static(qv_io_TextWriter__new, {S("sub/dir/t.txt")});
  ASSERT_EQ(w.tag, QV_OBJECT) << message;
  Str raw = S("raw \"bytes\"\n");
  drop(call(qv_io_TextWriter__writeln, w, {Float(1.5)}));
  drop(call(qv_io_TextWriter__write, w, {Int(-3)}));
  drop(call(qv_io_TextWriter__write_raw, w, {raw}));
  drop(call(qv_io_TextWriter__write_raw, w, {Int(4)}));
  drop(w);
  // Only writeln adds a newline: 1.5 ends its line, while -3 and the raw text share the next one.
  // write_raw puts a String down without quotes or escapes and also takes an Int.
  EXPECT_EQ(get("sub/dir/t.txt"), "1.5\n-3raw \"bytes\"\n4");
  w = call_static(qv_io_TextWriter__new_append, {S("sub/dir/t.txt")});
  drop(call(qv_io_TextWriter__writeln, w, {Null()}));
  drop(w);
  // Appending starts right after the last byte. The file ended in 4 without a newline, so null
  // joins that line.
  EXPECT_EQ(get("sub/dir/t.txt"), "1.5\n-3raw \"bytes\"\n4null\n");
  // A folder is no file to write.
  EXPECT_EQ(call_static(qv_io_TextWriter__new, {S("sub/dir")}).tag, QV_NULL);
  EXPECT_EQ(message, "can't open sub/dir: Is a directory");
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // stop. The file is 6 bytes: a, CR, LF, b, NUL, c.
  put("crlf.txt", std::string("a\r\nb\0c", 6));
  Val r = call_static(qv_io_TextReader__new, {S("crlf.txt")});
  // A line ends at LF and the CR before it stays in the text. The reads below show that NUL ends a
  // line too, and that the last line needs no ending.
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, r, {}), "\"a\\r\"");
  Val pos = call(qv_io_TextReader__get_pos, r, {});
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, r, {}), "\"b\"");
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, r, {}), "\"c\"");
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, r, {}), "null");
  drop(call(qv_io_TextReader__set_pos, r, {pos}));
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, r, {}), "\"b\"");
  drop(call(qv_io_TextReader__set_pos, r, {Int(6)}));
  EXPECT_EQ(code, 0u) << message;
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, r, {}), "null");
  drop(call(qv_io_TextReader__set_pos, r, {Int(7)}));
  EXPECT_EQ(message, "Text file position 7 is outside [0, 6]");
  // A refused position does not disable the reader; a valid one is accepted right after it.
  drop(call(qv_io_TextReader__set_pos, r, {Int(5)}));
  EXPECT_EQ(code, 0u);
  drop(r);
  EXPECT_EQ(call_static(qv_io_TextReader__new, {S("missing.txt")}).tag, QV_NULL);
  EXPECT_EQ(message, "can't open missing.txt: No such file or directory");
}

TEST_F(StreamTest, TextByteOrderMarkIsNoPartOfTheFirstLine) {
  // Editors on some systems save UTF-8 text with a byte order mark first;
  // the first line is the text after it, as the JSON and CSV readers read it.
  const std::string bom = "\xEF\xBB\xBF";
  // The lines field holds the JSON text of each expected line followed by a comma, so no lines at
  // all ("") and one empty line ("\"\",") stay different.
  struct Case {
    std::string bytes, lines;
  };
  const Case cases[] = {
      {bom + "hello\nworld\n", "\"hello\",\"world\","},
      {bom, ""},
      {bom + "\n", "\"\","},
      {bom + bom + "x", "\"" + bom + "x\","},  // only the first one
      {"a\n" + bom + "b", "\"a\",\"" + bom + "b\","},  // only at the start
      {"\xEF\xBB", "\"\xEF\xBF\xBD\","},  // a cut mark is text (shown as U+FFFD in JSON)
  };
  for (const Case &c : cases) {
    put("bom.txt", c.bytes);
    Val r = call_static(qv_io_TextReader__new, {S("bom.txt")});
    ASSERT_EQ(r.tag, QV_OBJECT) << message;
    std::string lines;
    // No case has more than two lines, so four tries are enough to reach the end, and a line too
    // many would show up in the comparison.
    for (int i = 0; i < 4; i++) {
      const std::string line = json_of_call(qv_io_TextReader__readLine, r, {});
      // This can't be mistaken for a line of text: a String comes back in quotes, and only the
      // null at the end is bare.
      if (line == "null") break;
      lines += line + ",";
    }
    EXPECT_EQ(lines, c.lines) << c.bytes;
    EXPECT_EQ(json_of_call(qv_io_TextReader__available, r, {}), "0") << c.bytes;
    drop(r);
  }
  // Back at the start, the mark is stepped over again; positions count it.
  put("bom.txt", bom + "one\ntwo\n");
  Val r = call_static(qv_io_TextReader__new, {S("bom.txt")});
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, r, {}), "\"one\"");
  // Three bytes of the mark, three of the word and one newline make 7.
  EXPECT_EQ(json_of_call(qv_io_TextReader__get_pos, r, {}), "7");
  drop(call(qv_io_TextReader__set_pos, r, {Int(0)}));
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, r, {}), "\"one\"");
  drop(r);
}

TEST_F(StreamTest, JsonRoundTripOfEveryTag) {
  // Uses writeln so that each value ends its line; write adds no separator, as the char.json check
  // at the end of this test shows.
  write_all(qv_io_JsonWriter__new, qv_io_JsonWriter__writeln, "values.jsonl");
  read_all(qv_io_JsonReader__new, qv_io_JsonReader__read, "values.jsonl");
  put("two.json", "1 2");
  Val r = call_static(qv_io_JsonReader__new, {S("two.json")});
  EXPECT_EQ(json_of_call(qv_io_JsonReader__read, r, {}), "1");
  EXPECT_EQ(json_of_call(qv_io_JsonReader__read, r, {}), "2");
  // At the end read gives null without an error, the same text as a stored null, so the code alone
  // does not mark the end.
  EXPECT_EQ(json_of_call(qv_io_JsonReader__read, r, {}), "null");
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(json_of_call(qv_io_JsonReader__available, r, {}), "0");
  drop(r);
  // Untyped reading keeps objects as Maps with their "_type" entry.
  put("typed.json", "{\"_type\":\"project.Row\",\"a\":1}");
  r = call_static(qv_io_JsonReader__new, {S("typed.json")});
  drop(call(qv_io_JsonReader__ignore_types, r, {}));
  Val untyped = call(qv_io_JsonReader__read, r, {});
  // The type is checked on the object itself because the JSON text would be the same for a Map and
  // a typed object.
  EXPECT_EQ(untyped.obj()->type, qv_core_Map);
  drop(untyped);
  drop(r);
  Val w = call_static(qv_io_JsonWriter__new, {S("char.json")});
  drop(call(qv_io_JsonWriter__write, w, {Char('"')}));
  drop(w);
  // A Char is written as a one-character JSON string. The quote is escaped, which makes four bytes
  // with no newline after them.
  EXPECT_EQ(get("char.json"), "\"\\\"\"");
}

// The lines start at bytes 0, 8 and 18 and the file is 23 bytes long. A syntax error must leave
// the reader at the start of the bad value, so that the caller decides where to go on.
TEST_F(StreamTest, JsonBadLinesLeaveTheCursor) {
  put("bad.jsonl", "{\"a\":1}\n{\"a\":tru}\n[1,2\n");
  Val r = call_static(qv_io_JsonReader__new, {S("bad.jsonl")});
  EXPECT_EQ(json_of_call(qv_io_JsonReader__read, r, {}), "{\"a\":1}");
  // The value takes bytes 0 to 6, and the newline after it is already passed.
  EXPECT_EQ(json_of_call(qv_io_JsonReader__get_pos, r, {}), "8");
  drop(call(qv_io_JsonReader__read, r, {}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(message.rfind("json syntax error", 0), 0u) << message;
  // Byte 13 is the t of tru, counted from the start of the file: the line starts at 8 and five
  // characters come before it.
  EXPECT_NE(message.find("at byte 13"), std::string::npos) << message;
  EXPECT_EQ(json_of_call(qv_io_JsonReader__get_pos, r, {}), "8");
  // The cursor did not move by itself, so the test skips the bad line by going to the next one at
  // 8 + 10 = 18.
  drop(call(qv_io_JsonReader__set_pos, r, {Int(18)}));
  drop(call(qv_io_JsonReader__read, r, {}));
  EXPECT_EQ(message.rfind("json syntax error", 0), 0u) << message;
  drop(call(qv_io_JsonReader__set_pos, r, {Int(23)}));
  EXPECT_EQ(code, 0u) << message;
  EXPECT_EQ(json_of_call(qv_io_JsonReader__read, r, {}), "null");
  drop(call(qv_io_JsonReader__set_pos, r, {Int(24)}));
  EXPECT_EQ(message, "Json file position 24 is outside [0, 23]");
  drop(r);
  Str bad = S("[1,");
  drop(call_static(qv_io_JsonReader__parse, {bad}));
  // Bad text given to parse is reported as a wrong parameter, while the same kind of error in a
  // file is a runtime error.
  EXPECT_EQ(code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  EXPECT_EQ(message.rfind("json syntax error", 0), 0u) << message;
  Str typed = S("{\"_type\":\"project.Row\",\"a\":1}");
  EXPECT_EQ(json_of_call(qv_io_JsonReader__parse, Null(), {typed}), "{\"_type\":\"project.Row\",\"a\":1}");
  EXPECT_EQ(json_of_call(qv_io_JsonReader__parse_untyped, Null(), {typed}), "{\"_type\":\"project.Row\",\"a\":1}");
  Val untyped = call_static(qv_io_JsonReader__parse_untyped, {typed});
  EXPECT_EQ(untyped.obj()->type, qv_core_Map);
  drop(untyped);
}

// Blanks and comments with no value after them, up to the end of the file,
// are its end: read() gives null there, also past the first window. A byte
// order mark at the start of the file is no value either.
TEST_F(StreamTest, JsonBlanksUpToTheEndAreTheEnd) {
  const std::string wide(3u << 20, ' ');
  const struct {
    const char *name;
    std::string text;
    const char *values;
  } cases[] = {
      {"blank.json", "\n\n  \t\r\n", ""},
      {"comments.json", "// nothing here\n/* nor here */ ", ""},
      {"open_comment.json", "1 /* never closed", "1;"},
      {"wide.json", wide, ""},
      {"wide_then_value.json", wide + "7\n" + wide, "7;"},
      // A UTF-8 byte order mark before the first value.
      {"bom.json", "\xEF\xBB\xBF{\"a\":1}\n2\n", "{\"a\":1};2;"},
      {"bom_blank.json", "\xEF\xBB\xBF\n", ""},
  };
  for (const auto &c : cases) {
    put(c.name, c.text);
    Val r = call_static(qv_io_JsonReader__new, {S(c.name)});
    std::string values;
    // The cases hold at most two values and none of them is null, so three reads reach the end and
    // the text null can only mean the end.
    for (int i = 0; i < 3; i++) {
      std::string v = json_of_call(qv_io_JsonReader__read, r, {});
      EXPECT_EQ(code, 0u) << c.name << ": " << message;
      if (v == "null") break;
      values += v + ";";
    }
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(json_of_call(qv_io_JsonReader__available, r, {}), "0") << c.name;
    // The end is stable: another read after it gives null again.
    EXPECT_EQ(json_of_call(qv_io_JsonReader__read, r, {}), "null") << c.name;
    drop(r);
  }
}

// Shows the calls for walking an array without loading it whole: skipUntil to the opening bracket,
// then read and readComma in turn until readComma is no longer true.
TEST_F(StreamTest, JsonArraysStreamElementByElement) {
  put("array.json", "// numbers\n[ 1, \"two\" ,{\"x\":3} ]");
  Val r = call_static(qv_io_JsonReader__new, {S("array.json")});
  drop(call(qv_io_JsonReader__skipUntil, r, {Null(), Char('{')}));
  EXPECT_EQ(message, "Wrong token: {");
  // The failed search for { did not pass the bracket, so it can still be found here, after the
  // comment line.
  drop(call(qv_io_JsonReader__skipUntil, r, {Null(), Char('[')}));
  std::string items;
  // An element is read before the first comma is asked for, so this loop suits an array known to
  // hold at least one.
  do {
    items += json_of_call(qv_io_JsonReader__read, r, {}) + ";";
  } while (json_of_call(qv_io_JsonReader__readComma, r, {Null()}) == "true");
  EXPECT_EQ(items, "1;\"two\";{\"x\":3};");
  drop(call(qv_io_JsonReader__skipUntil, r, {Null(), Char(',')}));
  // End of file, not a wrong token, shows that the last readComma also went past the closing
  // bracket.
  EXPECT_EQ(message, "Unexpected end of file");
  drop(r);
}

TEST_F(StreamTest, ValuesLargerThanTheWindowAndCutByIt) {
  // Lines of numbers across several window fills, one value far larger
  // than the first window, and a number that ends the file.
  std::string text;
  int64_t expected = 0;
  // The numbers grow from one digit to seven, so line lengths change and window edges fall at
  // varying places within values.
  for (int i = 0; i < 150000; i++) {
    text += std::to_string(i * 7) + "\n";
    expected += i * 7;
  }
  const std::string big(3u << 20, 'z');
  text += "\"" + big + "\"\n12345";
  put("many.json", text);
  Val r = call_static(qv_io_JsonReader__new, {S("many.json")});
  int64_t sum = 0;
  for (int i = 0; i < 150000; i++) {
    Val v = call(qv_io_JsonReader__read, r, {});
    ASSERT_EQ(v.tag, QV_INT) << i << " " << message;
    sum += (int64_t)v.v;
  }
  // The sum is 78749475000, too large for 32 bits, hence the int64_t on both sides.
  EXPECT_EQ(sum, expected);
  Val s = call(qv_io_JsonReader__read, r, {});
  ASSERT_EQ(code, 0u) << message;
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two strings of 3 MiB.
  EXPECT_TRUE(text_of(s) == big) << "a String of " << text_of(s).size() << " bytes";
  drop(s);
  EXPECT_EQ(json_of_call(qv_io_JsonReader__read, r, {}), "12345");
  drop(r);

  // The same lines through TextReader.
  Val t = call_static(qv_io_TextReader__new, {S("many.json")});
  for (int i = 0; i < 150000; i++) drop(call(qv_io_TextReader__readLine, t, {}));
  s = call(qv_io_TextReader__readLine, t, {});
  ASSERT_EQ(code, 0u) << message;
  // TextReader does not interpret the line, so the two quotes around the string count as well.
  EXPECT_EQ(text_of(s).size(), big.size() + 2);
  drop(s);
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, t, {}), "\"12345\"");
  drop(t);
}

TEST_F(StreamTest, AFileThatShrinksGivesAnErrorNotASignal) {
  std::string text;
  while (text.size() < (3u << 20)) text += "a line of the file that will shrink\n";
  put("shrink.txt", text);
  Val t = call_static(qv_io_TextReader__new, {S("shrink.txt")});
  Val j = call_static(qv_io_JsonReader__new, {S("shrink.txt")});
  EXPECT_EQ(json_of_call(qv_io_TextReader__readLine, t, {}), "\"a line of the file that will shrink\"");
  // Both readers were opened at the full size, over 3 MiB, and now only 100 bytes are left under
  // them.
  ASSERT_EQ(truncate("shrink.txt", 100), 0);
  std::string failure;
  // Lines fetched before the cut may still come, so the error can be late. The file had about
  // 87,400 lines of 36 bytes, so the limit is more than enough; a reader that simply ended with
  // null would leave failure empty.
  for (int i = 0; i < 200000 && failure.empty(); i++) {
    Val v = call(qv_io_TextReader__readLine, t, {});
    if (code != 0) failure = message;
    drop(v);
  }
  EXPECT_EQ(failure, "the file shrank while it was read");
  // 2 MiB lies within the old size but far beyond the 100 bytes left, so this read needs data that
  // is gone.
  drop(call(qv_io_JsonReader__set_pos, j, {Int(2u << 20)}));
  drop(call(qv_io_JsonReader__read, j, {}));
  EXPECT_EQ(message, "the file shrank while it was read");
  drop(t);
  drop(j);
}

// Drives the output layer directly, without a writer object. On Linux every write to /dev/full
// fails with "No space left on device", which gives a full disk on demand.
TEST_F(StreamTest, WriteFailuresReachTheProgram) {
  qv_io_out_t out;
  qv_io_out__init(&out);
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  qv_io_out__adopt(&out, fd, "/dev/full");
  qv_buffer__add_str(&out.buf, std::string(5000, 'x').data(), 5000);
  // 5000 pending bytes are enough for maybe_flush to try a write, so the error appears here and
  // not only at close.
  EXPECT_FALSE(qv_io_out__maybe_flush(&out, m));
  EXPECT_EQ(m->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(std::string((const char *)m->error_msg.data, m->error_msg.size),
            "can't write /dev/full: No space left on device");
  // Later output is refused rather than lost without a word.
  m->error_code = 0;
  // Clearing the message as well makes sure that the next check sees a new one. The output
  // remembers the failure itself, so clearing m does not make it usable again.
  m->error_msg.size = 0;
  EXPECT_FALSE(qv_io_out__usable(&out, m));
  EXPECT_EQ(std::string((const char *)m->error_msg.data, m->error_msg.size),
            "an earlier write failed on /dev/full");
  qv_io_out__close(&out, 0, nullptr, "test");

  // What is still pending when a writer goes fails there, and says so.
  qv_io_out__init(&out);
  qv_io_out__adopt(&out, ::open("/dev/full", O_WRONLY), "/dev/full");
  // Seven bytes that nothing flushes before the close, so the close makes the first write and
  // meets the error.
  qv_buffer__add_str(&out.buf, "pending", 7);
  m->error_code = 0;
  m->error_msg.size = 0;
  std::string said = qv_test::capture([&](FILE *) {});
  testing::internal::CaptureStderr();
  // The failure is reported in three ways: the false result, a line on stderr that starts with the
  // name passed in, and the error code in m.
  EXPECT_FALSE(qv_io_out__close(&out, out.buf.size, m, "TextWriter"));
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "TextWriter /dev/full: No space left on device\n");
  EXPECT_EQ(m->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
}

}  // namespace
}  // namespace io_test
