// Values of the JSON reader: Arrays and Maps with the dialect's trailing
// commas, untyped mode, failures reported with position and reason, the
// errors left on the machine, nesting depth, memory given back, files.
#include <fcntl.h>
#include <unistd.h>

#include "tests/io/json_fixture.h"

using namespace json_test;

namespace {

// ---- Arrays ----

struct ShapeCase {
  const char *text;
  // When this is false the tests do not compare the size, so the -1 of a failing case is only a
  // filler.
  bool ok;
  int64_t size;  // elements (Array) or entries (Map); -1 when not a container
};

// The texts share one Machine, so a failed parse must not disturb the next one. One comma after
// the last element is accepted and adds nothing: "[1,]" has size 1. A comma with no element before
// it fails, as in "[,1]" and "[1,,]".
TEST(JsonArrays, Shapes) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const ShapeCase cases[] = {
      {"[]", true, 0},          {"[ ]", true, 0},          {"[42]", true, 1},       {"[1,]", true, 1},
      {"[1,2,3]", true, 3},     {"[[],[[]],{}]", true, 3}, {"[1 , 2 , ]", true, 2}, {"[,1]", false, -1},
      {"[1 2]", false, -1},     {"[1,,]", false, -1},      {"[,]", false, -1},      {"[", false, -1},
      {"[1", false, -1},        {"[1,", false, -1},        {"]", false, -1},        {"[1e]", false, -1},
      {"[\"a\" \"b\"]", false, -1},
  };
  for (const ShapeCase &c : cases) {
    Parsed p(M.m, c.text);
    EXPECT_EQ(p.ok, c.ok) << c.text << " " << p.report;
    if (c.ok) {
      // An ASSERT, because the next line reads through this pointer.
      ASSERT_NE(p.array(), nullptr) << c.text;
      EXPECT_EQ((int64_t)p.array()->size, c.size) << c.text;
    } else {
      // A failed parse has to leave tag and value at 0, so that a caller cannot take a half-built
      // Array for a result.
      EXPECT_EQ(p.tag, 0u) << c.text;
      EXPECT_EQ(p.value, 0u) << c.text;
    }
  }
}

TEST(JsonArrays, ElementsKeepTheirTagsAndOrder) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The string must not be the text of a program symbol: the refcount check on cell 4 needs a
  // String made by the parser, and KeysAreTheMapsOwnStrings shows that a symbol's text yields the
  // program's own object.
  Parsed p(M.m, "[null, true, -3, 2.5, \"not a symbol\", [1], {\"k\": 1}]");
  ASSERT_TRUE(p.ok) << p.report;
  const qv_core_array_t *a = p.array();
  ASSERT_EQ(a->size, 7u);
  // String, Array and Map share the tag QV_OBJECT, so cells 5 and 6 also have their type pointer
  // compared below.
  const uint32_t tags[] = {QV_NULL, QV_BOOL, QV_INT, QV_FLOAT, QV_OBJECT, QV_OBJECT, QV_OBJECT};
  for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(a->cells[i].tag, tags[i]) << i;
  // The payload is a plain 64-bit word whose meaning comes from the tag, hence the cast to signed
  // before comparing with -3.
  EXPECT_EQ((int64_t)a->cells[2].payload, -3);
  EXPECT_EQ(as_f64(a->cells[3].payload), 2.5);
  EXPECT_EQ(((qv_object_t *)a->cells[5].payload)->type, qv_core_Array);
  EXPECT_EQ(((qv_object_t *)a->cells[6].payload)->type, qv_core_Map);
  // the Array holds the only reference of what the parser made
  EXPECT_EQ(((qv_object_t *)a->cells[4].payload)->refcount, 1u);
  EXPECT_EQ(((qv_object_t *)a->cells[5].payload)->refcount, 1u);
}

TEST(JsonArrays, AMissingBracketSetsWrongParamsWithoutMessage) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  Parsed p(M.m, "[1, 2");
  EXPECT_FALSE(p.ok);
  // The machine gets only the error code. The reason and position are in the report of Parsed,
  // which the JsonFailures tests check.
  EXPECT_EQ(M.m->error_code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  EXPECT_EQ(M.error_text(), "");
}

// ---- Maps ----

TEST(JsonMaps, Shapes) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // A repeated key counts once, so the text with "a" twice has size 1. A "_type" that names no
  // known type, or is not a string, does not fail the object: it stays as an ordinary entry of a
  // Map, which gives 2 for "no.Such" with "a" beside it.
  const ShapeCase cases[] = {
      {"{}", true, 0},
      {"{ }", true, 0},
      {"{\"a\":1}", true, 1},
      {"{\"a\":1,}", true, 1},
      {"{\"a\":1,\"b\":[2]}", true, 2},
      {"{\"a\":1,\"a\":2}", true, 1},
      {"{\"_type\":\"no.Such\",\"a\":1}", true, 2},
      {"{\"_type\":5}", true, 1},
      {"{\"_type\":\"Gone\\u0000junk\"}", true, 1},
      {"{,}", false, -1},
      {"{\"a\":1,,}", false, -1},
      {"{\"a\"}", false, -1},
      {"{\"a\" 1}", false, -1},
      {"{a:1}", false, -1},
      {"{\"a\":}", false, -1},
      {"{\"a\":1 \"b\":2}", false, -1},
      {"{\"a\":1", false, -1},
      {"{1:1}", false, -1},
      {"{\"_type\" \"x\"}", false, -1},  // a leading "_type" without ':' fails the object
  };
  for (const ShapeCase &c : cases) {
    Parsed p(M.m, c.text);
    EXPECT_EQ(p.ok, c.ok) << c.text << " " << p.report;
    if (c.ok) {
      ASSERT_NE(p.map(), nullptr) << c.text;
      EXPECT_EQ((int64_t)p.map()->size, c.size) << c.text;
    }
  }
}

TEST(JsonMaps, RepeatedKeysKeepTheLastValue) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The count is compared again after the Parsed is gone. The first value of "a" is a String on
  // the heap, so if replacing it by the Array did not release it, the final count would be higher
  // than this one.
  const int64_t before = M.live();
  {
    Parsed p(M.m, "{\"a\":\"first\",\"b\":1,\"a\":[2]}");
    ASSERT_TRUE(p.ok) << p.report;
    auto a = p.entry("a");
    ASSERT_EQ(a.second, (uint32_t)QV_OBJECT);
    EXPECT_EQ(((qv_object_t *)a.first)->type, qv_core_Array);
  }
  EXPECT_EQ(M.live(), before);
}

TEST(JsonMaps, KeysAreTheMapsOwnStrings) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // "Point" is a program symbol: the Map still holds its own copy as key
  Parsed p(M.m, "{\"Point\": \"Point\"}");
  ASSERT_TRUE(p.ok);
  const qv_core_map_t *m = p.map();
  ASSERT_NE(m, nullptr);
  // The walk goes over the slots up to capacity, not over size, because the used slots need not be
  // the first ones. An unused slot has QV_NULL as its key tag.
  for (uint32_t i = 0; i < m->capacity; i++) {
    if (m->entries[i].key_tag == QV_NULL) continue;
    const qv_object_t *key = (const qv_object_t *)m->entries[i].key;
    // No owner and a refcount of 1 mean that the key belongs to this Map alone, while the value
    // with the same text is the program's shared object.
    EXPECT_EQ(key->owner, nullptr);
    EXPECT_EQ(key->refcount, 1u);
    EXPECT_TRUE(qv_object__owned_by_program((const qv_object_t *)m->entries[i].value));
  }
}

TEST(JsonMaps, UntypedModeReadsEveryObjectAsAMap) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  Parsed p(M.m, "{\"_type\":\"core.duration\",\"s\":1,\"us\":2}", true);
  ASSERT_TRUE(p.ok) << p.report;
  ASSERT_NE(p.map(), nullptr);
  // The three entries are "_type", "s" and "us": in untyped mode the type name is kept as data.
  EXPECT_EQ(p.map()->size, 3u);
  EXPECT_EQ(string_text(p.entry("_type").first), "core.duration");
  // Here the object lies inside an Array and "_type" is not its first member, so the mode has to
  // reach nested values and also hold where the name turns up late.
  Parsed q(M.m, "[{\"a\":1,\"_type\":\"core.time\",\"epoch\":1,\"us\":2}]", true);
  ASSERT_TRUE(q.ok);
  const qv_object_t *inner = (const qv_object_t *)q.array()->cells[0].payload;
  EXPECT_EQ(inner->type, qv_core_Map);
}

// ---- what follows a value ----

TEST(JsonValues, TextAfterTheValueIsRefused) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // a text is one value: more after it is refused, with where it starts
  struct Case {
    const char *text;
    const char *report;
  } cases[] = {
      {"42 garbage", "text after the value at line 1, column 4 (byte 3)"},
      {"[1]junk", "text after the value at line 1, column 4 (byte 3)"},
      {"[1] ]", "text after the value at line 1, column 5 (byte 4)"},
      {"{} {", "text after the value at line 1, column 4 (byte 3)"},
      {"true false", "text after the value at line 1, column 6 (byte 5)"},
      {"\"a\"b", "text after the value at line 1, column 4 (byte 3)"},
      {"[1],[2]", "text after the value at line 1, column 4 (byte 3)"},
      {"{\"_type\":\"core.duration\",\"s\":1,\"us\":0}\n1", "text after the value at line 2, column 1 (byte 39)"},
  };
  for (const Case &c : cases) {
    Parsed p(M.m, c.text);
    EXPECT_FALSE(p.ok) << c.text;
    EXPECT_EQ(p.tag, 0u) << c.text;
    EXPECT_EQ(p.report, c.report) << c.text;
    // the value at the start of the same text is read
    Parsed start(M.m, c.text, Parsed::AtStart{});
    EXPECT_TRUE(start.ok) << c.text;
  }
  // blanks and comments may follow
  for (const char *text : {"42 ", "[1]\n", "{} // end", "true /* end */", "\"a\"\xc2\xa0"}) {
    // The last text ends in C2 A0, the UTF-8 form of a no-break space, so the blanks allowed here
    // go beyond ASCII.
    Parsed p(M.m, text);
    EXPECT_TRUE(p.ok) << text << " " << p.report;
  }
}

TEST(JsonValues, InputIsTheGivenRangeOnly) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const char text[] = "[1,2]";
  uint64_t v = 0;
  uint32_t t = 0;
  // the range ends before the closing bracket
  EXPECT_FALSE(qv_io_json__parse_str(M.m, &v, &t, text, 4));
  EXPECT_EQ(t, 0u);
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(qv_io_json__parse_str(M.m, &v, &t, text, 2 /* "[1" */) == false);
  // Only two of the five digits lie in the range, so the number is 12. A reader that ran on to the
  // end of the digits would give 12345.
  ASSERT_TRUE(qv_io_json__parse_str(M.m, &v, &t, "12345", 2));
  EXPECT_EQ(v, 12u);
}

// ---- failure reports ----

struct ReportCase {
  std::string text;
  std::string report;
};

TEST(JsonFailures, ReportedWithPositionAndReason) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // The position depends on the reason. An unterminated string or an integer out of range is
  // reported where it starts, while "[42x]" points at the x, byte 3, and the lone surrogate at its
  // escape, byte 1, not at the opening quote. 9223372036854775808 is 2 to the power 63, one more
  // than a signed 64-bit integer holds.
  const ReportCase cases[] = {
      {"[1, 2", "',' or ']' expected at line 1, column 6 (byte 5), at the end of the input"},
      {"{\"a\":1 \"b\":2}", "',' or '}' expected at line 1, column 8 (byte 7)"},
      {"[1,\n  2,\n  x]", "a value expected at line 3, column 3 (byte 11)"},
      {"\"\\ud800\"", "lone UTF-16 high surrogate at line 1, column 2 (byte 1)"},
      {"\"abc", "unterminated string at line 1, column 1 (byte 0)"},
      {"9223372036854775808", "integer out of the 64-bit range at line 1, column 1 (byte 0)"},
      {"[42x]", "unexpected character after a number at line 1, column 4 (byte 3)"},
      {"1e*5", "an exponent takes digits, after an optional '+' or '-' at line 1, column 3 (byte 2)"},
      {"", "a value expected at line 1, column 1 (byte 0), at the end of the input"},
      {"{\"a\":1, 2:3}", "a member name (a string) expected at line 1, column 9 (byte 8)"},
      {"{\"_type\":\"core.duration\",\"s\":1}",
       "',' expected at line 1, column 31 (byte 30)"},
      {"{\"_type\":\"project.Color\",\"field\":\"purple\"}",
       "no value of the enum has that name at line 1, column 34 (byte 33)"},
  };
  for (const ReportCase &c : cases) {
    Parsed p(M.m, c.text);
    EXPECT_FALSE(p.ok) << c.text;
    EXPECT_EQ(p.report, c.report) << c.text;
  }
}

TEST(JsonFailures, AMissingElementThatIsAllowedLeavesNoReport) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // "[1,]" is accepted; the failure inside the outer value is the real one
  Parsed p(M.m, "{\"a\":[1,], \"b\" 2}");
  EXPECT_FALSE(p.ok);
  // Byte 15 is the 2 that stands where ':' should be. The bracket that closes "[1,]" is byte 8, so
  // a report kept from looking for an element there would name that place instead.
  EXPECT_EQ(p.report, "':' expected after a member name at line 1, column 16 (byte 15)");
}

TEST(JsonFailures, NothingAllocatedIsLeftBehind) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // These texts fail after other values have been built: inside nested containers, in a typed
  // object, in one whose "_type" comes after another member, and in a Holder that already has a
  // complete Point. The parser has to release the finished parts on each of these ways out.
  const char *bad[] = {
      "[\"a\", [\"b\", {\"c\": [1, 2, \"d\"], \"e\": x}]]",
      "{\"a\": \"long string value\", \"b\": [1, 2, 3], \"c\": {\"d\": \"e\"}, \"f\": }",
      "{\"_type\":\"project.Point\",\"name\":\"n\",\"items\":[\"x\"],\"y\":\"not an int\"}",
      "{\"x\":\"v\",\"_type\":\"project.Point\",\"name\":\"n\",\"nope\":1}",
      "[{\"_type\":\"core.time\",\"epoch\":1,\"us\":2,\"tz\":\"x\"}]",
      "{\"_type\":\"project.Holder\",\"p\":{\"_type\":\"project.Point\",\"x\":1,\"y\":2,\"name\":\"q\"},\"size\":\"z\"}",
  };
  for (const char *text : bad) {
    // Counted anew for each text, so that a leak is blamed on the text that caused it. The inner
    // block ends the life of the Parsed before the second count.
    const int64_t before = M.live();
    {
      Parsed p(M.m, text);
      EXPECT_FALSE(p.ok) << text;
    }
    EXPECT_EQ(M.live(), before) << text;
  }
}

// ---- nesting ----

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A depth of 2 gives {"a":{"a":1}}.
std::string nested_objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; i++) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// Nests through a field of a typed object, so the limit is also tested where the parser fills
// objects of a program type instead of Maps.
std::string nested_typed(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; i++) s += "{\"_type\":\"project.Point\",\"x\":1,\"y\":2,\"extra\":";
  s += "null";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonNesting, DepthIsLimited) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const int64_t before = M.live();
  // The limit itself is still accepted and one level more is refused. The 1 or null in the
  // innermost object does not count as a level, or the first parse would fail for the two object
  // forms.
  for (auto make : {nested_arrays, nested_objects, nested_typed}) {
    {
      Parsed ok(M.m, make(QV_JSON_MAX_DEPTH));
      EXPECT_TRUE(ok.ok) << ok.report;
    }
    {
      Parsed deep(M.m, make(QV_JSON_MAX_DEPTH + 1));
      EXPECT_FALSE(deep.ok);
      EXPECT_NE(deep.report.find("nested too deep"), std::string::npos) << deep.report;
    }
  }
  // Covers the refused texts too: the levels opened before the limit was reached must have been
  // given back.
  EXPECT_EQ(M.live(), before);
}

TEST(JsonNesting, HostileDepthDoesNotExhaustTheStack) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  // Nothing is closed, so both texts would fail in any case. What counts is that the parse
  // returns: recursion without a limit would use up the native stack on two million levels.
  const std::string opens(2000000, '[');
  Parsed p(M.m, opens);
  EXPECT_FALSE(p.ok);
  std::string objects;
  for (int i = 0; i < 200000; i++) objects += "{\"a\":";
  Parsed q(M.m, objects);
  EXPECT_FALSE(q.ok);
}

// ---- files ----

class TempFile {
 public:
  std::string path;
  int fd = -1;
  // mkstemp replaces the X's of name in place, so path is copied only after the call. Writing
  // leaves the descriptor positioned at the end of the content, and the tests pass it on like
  // that.
  explicit TempFile(const std::string &content) {
    char name[] = "/tmp/qv_json_file_XXXXXX";
    fd = mkstemp(name);
    path = name;
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
  }
  ~TempFile() {
    close(fd);
    unlink(path.c_str());
  }
};

TEST(JsonFile, TheWholeFileIsReadAndKeptInTheBuffer) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  TempFile f("  // config\n{\"a\": [1, 2, 3]}\n");
  qv_buffer_t buf{};
  // The buffer starts with other text to show that parse_file replaces the contents and does not
  // append to them.
  qv_buffer__add_cstr(&buf, "old contents that go");
  uint64_t v = 0;
  uint32_t t = 0;
  ASSERT_TRUE(qv_io_json__parse_file(f.fd, M.m, &v, &t, &buf));
  EXPECT_EQ(t, (uint32_t)QV_OBJECT);
  EXPECT_EQ(((qv_object_t *)v)->type, qv_core_Map);
  EXPECT_EQ(std::string((const char *)buf.data, buf.size), "  // config\n{\"a\": [1, 2, 3]}\n");
  // The caller owns the parsed value and must give it back before v is used for the second result.
  qv_object__un_mark((qv_object_t *)v, M.m);
  // read again from the start, whatever the descriptor's position
  ASSERT_TRUE(qv_io_json__parse_file(f.fd, M.m, &v, &t, &buf));
  qv_object__un_mark((qv_object_t *)v, M.m);
  // The buffer belongs to the caller, and its memory is freed by capacity, not by size.
  qv_free_tls(buf.data, buf.capacity);
}

TEST(JsonFile, FailuresReportFalse) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  qv_buffer_t buf{};
  // Both start at 1, so the 0 found in t after the empty file was written by the failing call.
  uint64_t v = 1;
  uint32_t t = 1;
  {
    TempFile empty("");
    EXPECT_FALSE(qv_io_json__parse_file(empty.fd, M.m, &v, &t, &buf));
    EXPECT_EQ(t, 0u);
  }
  {
    TempFile bad("{\"a\":");
    EXPECT_FALSE(qv_io_json__parse_file(bad.fd, M.m, &v, &t, &buf));
  }
  qv_buffer__add_cstr(&buf, "kept from before");
  EXPECT_FALSE(qv_io_json__parse_file(-1, M.m, &v, &t, &buf));
  // Even with a descriptor that cannot be read, the old text is gone, so a caller never mistakes
  // it for the contents of the file.
  EXPECT_EQ(buf.size, 0u);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);  // not seekable
  // The write end is still open and nothing was written, so a blocking read would wait forever.
  // The call has to fail before it reads.
  EXPECT_FALSE(qv_io_json__parse_file(pipe_fds[0], M.m, &v, &t, &buf));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  qv_free_tls(buf.data, buf.capacity);
}

}  // namespace

namespace {

// ---- the machine's JSON call arguments go through this reader ----

TEST(JsonCallArguments, ArgumentsOfACallAreReadHere) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  const uint32_t main_fn = qv_program__resolve_uri(&M.w.p, "main", 4);
  ASSERT_NE(main_fn, 0u);
  qv_machine__reset_call(M.m);
  // The 16 bytes include the comment and the blank after the bracket, so this checks that call
  // arguments follow the dialect of the reader.
  qv_machine__parse_json_params(M.m, main_fn, (const uint8_t *)" [ /* none */ ] ", 16);
  EXPECT_EQ(M.m->error_code, 0u) << M.error_text();
  qv_machine__reset_call(M.m);
  // "[1]" is well-formed, so the refusal here concerns the arguments for main, while "[1," below
  // fails as text. Both end in the same error code.
  qv_machine__parse_json_params(M.m, main_fn, (const uint8_t *)"[1]", 3);
  EXPECT_EQ(M.m->error_code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  qv_machine__reset_call(M.m);
  qv_machine__parse_json_params(M.m, main_fn, (const uint8_t *)"[1,", 3);
  EXPECT_EQ(M.m->error_code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  qv_machine__reset_call(M.m);
}

}  // namespace
