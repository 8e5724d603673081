// Memory that runs out under a limit on the process (ulimit -v; with the
// address sanitizer, whose shadow memory needs the whole address space, a
// bound on each allocation instead) is a runtime error that try/catch sees;
// uncaught, the run ends with exit status 20 and the message, never with a
// signal.
#include <gtest/gtest.h>

#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::kSanitized;
using cli_test::Result;
using cli_test::run_shell;
using cli_test::shell_quote;
using cli_test::TempDir;
using cli_test::write_file;

// The text of a runtime error up to its message, and of an out of memory one.
const std::string kRuntimeError =
    "{\"_type\":\"core.Error\",\"code\":{\"_type\":\"core.ErrorCode\",\"field\":\"runtime_error\"},\"msg\":\"";
const std::string kOutOfMemory = kRuntimeError + "out of memory\"";

// Two caught out of memory errors in a run's output, and "done" after them.
void expect_caught_twice_and_done(const Result &r) {
  const std::string caught = "caught: " + kOutOfMemory;
  const size_t first = r.out.find(caught);
  ASSERT_NE(first, std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find(caught, first + 1), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out.substr(0, 2000);
}

// Runs `quivane run` in `dir` with the memory limit.
Result run_limited(const std::string &dir, int megabytes) {
  std::string command;
  if (kSanitized)
    command = "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:max_allocation_size_mb=" +
              std::to_string(megabytes / 4) + " ";
  else
    command = "ulimit -v " + std::to_string(megabytes * 1024) + " && ";
  command += "env QUIVANE_STORE=64 QUIVANE_CACHE=16 " + shell_quote(cli_test::quivane_path()) + " run";
  return run_shell(dir, command);
}

// A project whose grow() never ends: caught once, then left to end the run.
std::string project(const std::string &uses, const std::string &grow) {
  return uses + "fn grow() {\n" + grow +
         "}\n"
         "fn main() {\n"
         "  try {\n"
         "    grow();\n"
         "  } catch (e) {\n"
         "    println(\"caught: ${e}\");\n"
         "  }\n"
         "  grow();\n"
         "}\n";
}

struct Case {
  const char *name;
  std::string uses;
  std::string grow;
  const char *message;
  bool many_blocks;  // runs out of memory by many blocks, none of them large
};

// A 16 MiB String `s` and an Array `all` to keep what is made of it.
const std::string kBigText =
    "  var s = \"a\";\n"
    "  var i = 0;\n"
    "  while (i < 24) { s = s + s; i = i + 1; }\n"
    "  var all: Array<String> = [];\n";

// kBigText and an Array of it 20 times over: its text takes 320 MiB.
const std::string kBigArray = kBigText +
                              "  var twenty: Array<String> = [];\n"
                              "  while (twenty.size() < 20) { twenty.add(s); }\n";

TEST(MemoryLimit, GrowthThatRunsOutIsARuntimeError) {
  const Case cases[] = {
      {"Array of ints", "", "  var a: Array<int> = [];\n  var i = 0;\n  while (true) { a.add(i); i = i + 1; }\n",
       "out of memory", false},
      {"Array of small Strings", "",
       "  var a: Array<String> = [];\n  var i = 0;\n  while (true) { a.add(\"s${i}\"); i = i + 1; }\n",
       "out of memory", false},
      {"Map", "", "  var m = Map<int, int> {};\n  var i = 0;\n  while (true) { m.set(i, i); i = i + 1; }\n",
       "out of memory", false},
      {"String", "", "  var s = \"x\";\n  while (true) { s = s + s; }\n", "out of memory", false},
      // Every read of the long line makes a String of it; the rows are kept.
      {"CSV line", "use io;\n",
       "  var csv = CsvReader::new(\"data/long.csv\", CsvFormat {});\n"
       "  var rows: Array<any> = [];\n"
       "  while (true) { csv.set_pos(0); rows.add(csv.read()); }\n",
       "out of memory", true},
      // Every read of the long line makes a String of it; the lines are kept.
      {"text line", "use io;\n",
       "  var r = TextReader::new(\"data/long.csv\");\n"
       "  var lines: Array<String?> = [];\n"
       "  while (true) { r.set_pos(0); lines.add(r.readLine()); }\n",
       "out of memory", true},
      // Every parse of the long text makes a String of its element.
      {"JSON text", "use io;\n",
       "  var s = \"a\";\n"
       "  var i = 0;\n"
       "  while (i < 24) { s = s + s; i = i + 1; }\n"
       "  var text = \"[\\\"\" + s + \"\\\"]\";\n"
       "  var rows: Array<any> = [];\n"
       "  while (true) { rows.add(JsonReader::parse(text)); }\n",
       "out of memory", true},
      // Each call makes a new String of the 16 MiB text; the copies are kept.
      {"String uppercase", "", kBigText + "  while (true) { all.add(s.uppercase()); }\n", "out of memory", true},
      {"String slice", "", kBigText + "  while (true) { all.add(s.slice(1, s.size())); }\n", "out of memory", true},
      {"String trim", "", kBigText + "  while (true) { all.add(s.trim()); }\n", "out of memory", true},
      {"String clone", "", kBigText + "  while (true) { all.add(s.clone()); }\n", "out of memory", true},
      {"clone of an Array of Strings", "",
       kBigText + "  var one: Array<String> = [s];\n  var copies: Array<any> = [];\n"
                  "  while (true) { copies.add(clone(one)); }\n",
       "out of memory", true},
      // Each Map keeps its own copy of its String key.
      {"Map String key", "",
       kBigText + "  var maps: Array<Map<String, int>> = [];\n"
                  "  while (true) { var k = Map<String, int> {};\n    k.set(s, 1);\n    maps.add(k);\n  }\n",
       "out of memory", true},
      {"Buffer added to itself", "use util;\n", "  var b = Buffer::new();\n  b.add(\"x\");\n  while (true) { b.add(b); }\n",
       "out of memory", false},
      {"Buffer padded", "use util;\n", "  var b = Buffer::new();\n  while (true) { b.addAndPad(\"x\", 67108864, ' '); }\n",
       "out of memory", false},
      {"Buffer toString", "use util;\n",
       kBigText + "  var b = Buffer::new();\n  b.add(s);\n  while (true) { all.add(b.toString()); }\n",
       "out of memory", true},
      // The text of a value that is not a String grows a buffer past the limit.
      {"template of an Array", "", kBigArray + "  all.add(\"<${twenty}>\");\n", "out of memory", false},
      {"println of an Array", "", kBigArray + "  println(twenty);\n", "out of memory", false},
      {"Buffer added an Array", "use util;\n", kBigArray + "  var b = Buffer::new();\n  b.add(twenty);\n",
       "out of memory", false},
      {"JsonWriter of an Array", "use io;\n",
       kBigArray + "  var w = JsonWriter::new(\"out.jsonl\");\n  w.writeln(twenty);\n", "out of memory", false},
      {"TextWriter of an Array", "use io;\n",
       kBigArray + "  var w = TextWriter::new(\"out.txt\");\n  w.writeln(twenty);\n", "out of memory", false},
      {"TextWriter raw of an Array", "use io;\n",
       kBigArray + "  var w = TextWriter::new(\"out.txt\");\n  w.write_raw(twenty);\n", "out of memory", false},
      // A row of twenty 16 MiB fields; and one field whose JSON text is 320 MiB.
      {"CsvWriter of String fields", "use io;\n",
       kBigArray + "  var w = CsvWriter::new(\"out.csv\", CsvFormat {});\n  w.write(twenty);\n", "out of memory",
       false},
      {"CsvWriter of an Array field", "use io;\n",
       kBigArray + "  var w = CsvWriter::new(\"out.csv\", CsvFormat {});\n  w.write([twenty]);\n", "out of memory",
       false},
      // 96 MiB of elements whose hex text takes 192 MiB.
      {"Tensor JSON", "",
       "  var t = Tensor {};\n  t.init(TensorType::f64, [12582912]);\n  var all: Array<String> = [];\n"
       "  all.add(\"${t}\");\n",
       "out of memory", false},
      // Each Map's String key is escaped anew.
      {"template of Map keys", "",
       kBigText + "  var k = Map<String, int> {};\n  k.set(s, 1);\n  var maps: Array<any> = [];\n"
                  "  while (maps.size() < 20) { maps.add(k); }\n  all.add(\"${maps}\");\n",
       "out of memory", false},
      // Objects without a type of their own, each holding an Array: the
      // memory runs out in many small blocks, none freed before the catch.
      {"anonymous objects holding Arrays", "",
       "  var all = [];\n  while (true) { all.add({x: 1, y: [1, 2]}); }\n", "out of memory", true},
      {"objects", "type Point {\n  x: int;\n  y: int;\n}\n",
       "  var all: Array<Point> = [];\n  var i = 0;\n  while (true) { all.add(Point { x: i, y: i }); i = i + 1; }\n",
       "out of memory", false},
      // A 128 MiB Tensor whose binary form needs a 256 MiB stream.
      {"QvbWriter of a Tensor", "use io;\n",
       "  var t = Tensor {};\n  t.init(TensorType::f64, [16777216]);\n"
       "  var w = QvbWriter::new(\"out.qvb\");\n  w.write(t);\n",
       "out of memory", false},
      // Twenty times the 16 MiB String: 320 MiB of binary form.
      {"QvbWriter of an Array", "use io;\n",
       kBigArray + "  var w = QvbWriter::new(\"out.qvb\");\n  w.write(twenty);\n", "out of memory", false},
      // The block holding the 128 MiB Tensor is written to the store when the
      // blocks set after it make it leave the cache: its record cannot be had.
      {"stored Tensor", "var stored: nodeIndex<int, any>?;\n",
       "  var t = Tensor {};\n  t.init(TensorType::f64, [16777216]);\n"
       "  var ix = nodeIndex<int, any>::new();\n  stored = ix;\n  ix.set(0, t);\n  t = Tensor {};\n"
       "  var i = 1;\n  while (true) { ix.set(i, i); i = i + 1; }\n",
       "out of memory", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The sanitizer's bound is on each allocation: these would never end.
    if (kSanitized && c.many_blocks) continue;
    TempDir d;
    write_file(d.file("project.qvl"), project(c.uses, c.grow));
    if (strcmp(c.name, "CSV line") == 0 || strcmp(c.name, "text line") == 0) {
      ASSERT_EQ(cli_test::run_shell(d.path(), "mkdir -p data").status, 0);
      write_file(d.file("data/long.csv"), std::string(20 << 20, 'a') + "\n");
    }
    const Result r = run_limited(d.path(), 300);
    EXPECT_EQ(r.status, 20) << r.out << r.err;
    const std::string caught = "caught: " + kRuntimeError;
    const size_t at = r.out.find(caught);
    if (at == std::string::npos) {
      ADD_FAILURE() << "not caught: " << r.out.substr(0, 2000) << r.err.substr(0, 2000);
      continue;
    }
    EXPECT_TRUE(r.out.compare(at + caught.size(), strlen(c.message), c.message) == 0) << r.out.substr(at, 300);
    // The uncaught one: printed with its message after the caught one.
    const std::string printed = r.out.substr(at + caught.size()) + r.err;
    EXPECT_NE(printed.find(std::string("\"msg\":\"") + c.message), std::string::npos) << printed.substr(0, 2000);
  }
}

// Memory used up in small blocks, none given back, by the first error of
// the run: where the last block runs out depends on the bound, so several
// bounds are tried. The error's message needs no memory of its own then.
TEST(MemoryLimit, TheFirstErrorOfARunMayBeThatMemoryRanOut) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's bound is on each allocation: the memory never fills";
  TempDir d;
  write_file(d.file("project.qvl"), project("type Pair {\n  a: any;\n  b: Array<int>?;\n}\n",
                                            "  var all: Array<Pair> = [];\n"
                                            "  while (true) { all.add(Pair { a: [1], b: [2] }); }\n"));
  for (int megabytes = 200; megabytes <= 350; megabytes += 25) {
    SCOPED_TRACE(megabytes);
    const Result r = run_limited(d.path(), megabytes);
    EXPECT_EQ(r.status, 20) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out.rfind("caught: " + kOutOfMemory, 0), 0u) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
  }
}

// Nested calls that each keep a String one byte longer than their caller's
// run out of memory deep down: the catch gets the Error with its code and
// message, and so does the run when nothing catches it.
TEST(MemoryLimit, DeepCallsThatRunOutGiveTheirErrorToTheCatch) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's bound is on each allocation: the calls reach their nesting limit";
  TempDir d;
  write_file(d.file("project.qvl"),
             "fn deeper(n: int, s: String): int {\n"
             "  var t = \"${s}x\";\n"
             "  return deeper(n + 1, t) + 1;\n"
             "}\n"
             "fn main() {\n"
             "  try {\n"
             "    deeper(0, \"\");\n"
             "  } catch (e) {\n"
             "    println(e.code() == ErrorCode::runtime_error);\n"
             "    println(\"caught: ${e}\");\n"
             "  }\n"
             "  deeper(0, \"\");\n"
             "}\n");
  // Under this bound the memory runs out at a String of a call some 30000
  // deep, too small a piece for an Error that lists all those calls.
  const Result r = run_limited(d.path(), 600);
  EXPECT_EQ(r.status, 20) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
  ASSERT_EQ(r.out.rfind("true\ncaught: " + kOutOfMemory + ",\"stack\":[\"deeper (project.qvl:2:", 0), 0u)
      << r.out.substr(0, 2000) << r.err.substr(0, 2000);
  // The uncaught one: printed after the caught one.
  const size_t uncaught = r.out.find("\n" + kOutOfMemory);
  EXPECT_NE(uncaught, std::string::npos) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
}

// An Array's cells stay below 4 GiB, as a String's bytes do: one size past
// the bound, and sizes past 32 bits, fail alike.
TEST(MemoryLimit, AnArrayPastItsBoundIsARuntimeError) {
  TempDir d;
  write_file(d.file("project.qvl"),
             "fn main() {\n"
             "  for (i: int, n: int in [268435456, 4294967295, 1099511627776]) {\n"
             "    try {\n"
             "      var a = Array<int>::new(n);\n"
             "      println(a.size());\n"
             "    } catch (e) {\n"
             "      println(e);\n"
             "    }\n"
             "  }\n"
             "}\n");
  const Result r = run_limited(d.path(), 8192);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line =
      kRuntimeError + "an Array cannot hold 4 GiB or more\",\"stack\":[\"main (project.qvl:4:33)\"]}\n";
  EXPECT_EQ(r.out, line + line + line);
}

}  // namespace

namespace {

// Takes memory in 16 MiB Strings until one more cannot be had; what is left
// is too little for a copy of `s`.
const char kFillMemory[] =
    "  var s = \"a\";\n"
    "  var i = 0;\n"
    "  while (i < 24) { s = s + s; i = i + 1; }\n"
    "  var all: Array<String> = [];\n"
    "  try {\n"
    "    while (true) { all.add(s.clone()); }\n"
    "  } catch (e) {\n"
    "    println(\"filled\");\n"
    "  }\n";

Result run_unlimited(const std::string &dir) {
  return run_shell(dir, "env QUIVANE_STORE=64 QUIVANE_CACHE=16 " + shell_quote(cli_test::quivane_path()) + " run");
}

}  // namespace

// The copy an index makes of a String key cannot be had: the set is a
// runtime error and the index is left as it was.
TEST(MemoryLimit, AnIndexKeyThatCannotBeCopiedLeavesTheIndexUnchanged) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's bound is on each allocation: the memory never fills";
  TempDir d;
  write_file(d.file("project.qvl"), std::string("var ages: nodeIndex<String, int>?;\n"
                                                "fn main() {\n"
                                                "  var ix = nodeIndex<String, int>::new();\n"
                                                "  ages = ix;\n"
                                                "  ix.set(\"small\", 1);\n") +
                                        kFillMemory +
                                        "  try {\n"
                                        "    ix.set(s, 2);\n"
                                        "  } catch (e) {\n"
                                        "    println(\"caught: ${e}\");\n"
                                        "  }\n"
                                        "  all = [];\n"
                                        "  println(ix.size());\n"
                                        "  println(ix.get(s));\n"
                                        "  ix.set(s, 2);\n"
                                        "  println(ix.size());\n"
                                        "  println(ix.get(s));\n"
                                        "}\n");
  const Result r = run_limited(d.path(), 300);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "filled\ncaught: " + kOutOfMemory +
                ",\"stack\":[\"main (project.qvl:16:17)\"]}\n"
            "1\nnull\n2\n2\n")
      << r.err;
}

// A stored String that cannot be allocated when its block is read fails the
// read with a runtime error; the stored data stays whole.
TEST(MemoryLimit, AStoredStringThatCannotBeReadIsARuntimeErrorAndStaysStored) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's bound is on each allocation: the memory never fills";
  TempDir d;
  const std::string vars = "var texts: nodeIndex<int, String>?;\nvar other: nodeIndex<int, int>?;\n";
  write_file(d.file("project.qvl"), vars +
                                        "fn main() {\n"
                                        "  var o = nodeIndex<int, int>::new();\n"
                                        "  other = o;\n"
                                        "  o.set(1, 10);\n"
                                        "  var ix = nodeIndex<int, String>::new();\n"
                                        "  texts = ix;\n"
                                        "  var s = \"a\";\n"
                                        "  var i = 0;\n"
                                        "  while (i < 24) { s = s + s; i = i + 1; }\n"
                                        "  ix.set(1, s);\n"
                                        "  ix.set(2, \"small\");\n"
                                        "  println(ix.size());\n"
                                        "}\n");
  Result r = run_unlimited(d.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.out, "2\n");
  // The store is open (another collection is read) before the memory fills.
  write_file(d.file("project.qvl"), vars +
                                        "fn main() {\n"
                                        "  println(other!!.get(1));\n" +
                                        kFillMemory +
                                        "  try {\n"
                                        "    println(texts!!.get(1)!!.size());\n"
                                        "  } catch (e) {\n"
                                        "    println(\"caught: ${e}\");\n"
                                        "  }\n"
                                        "}\n");
  r = run_limited(d.path(), 300);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("10\nfilled\ncaught: " + kRuntimeError, 0), 0u)
      << r.out << r.err;
  write_file(d.file("project.qvl"), vars +
                                        "fn main() {\n"
                                        "  println(texts!!.get(1)!!.size());\n"
                                        "  println(texts!!.get(2));\n"
                                        "}\n");
  r = run_unlimited(d.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "16777216\nsmall\n");
}

// The result of main whose text cannot be had: the run ends with the error
// in its place, never with a signal or a partial text.
TEST(MemoryLimit, AResultThatCannotBeShownIsAnError) {
  TempDir d;
  write_file(d.file("project.qvl"), "fn main(): Array<String> {\n" + kBigArray + "  return twenty;\n}\n");
  const Result r = run_limited(d.path(), 300);
  EXPECT_EQ(r.status, 20) << r.err;
  EXPECT_EQ(r.out.rfind(kOutOfMemory, 0), 0u)
      << r.out.substr(0, 300) << r.err;
}

// Rows whose text cannot be had are refused whole: the rows around them are
// written as they are and nothing of the refused ones reaches the file.
TEST(MemoryLimit, ACsvRowThatCannotBeWrittenLeavesNothingInTheFile) {
  TempDir d;
  write_file(d.file("project.qvl"), "use io;\nfn write_rows() {\n" + kBigArray +
                                        "  var w = CsvWriter::new(\"out.csv\", CsvFormat {});\n"
                                        "  w.write([\"before\", 1]);\n"
                                        "  try {\n"
                                        "    w.write([\"x\", twenty]);\n"
                                        "  } catch (e) {\n"
                                        "    println(\"caught: ${e}\");\n"
                                        "  }\n"
                                        "  try {\n"
                                        "    w.write(twenty);\n"
                                        "  } catch (e) {\n"
                                        "    println(\"caught: ${e}\");\n"
                                        "  }\n"
                                        "  w.write([\"after\", 2]);\n"
                                        "}\n"
                                        "fn main() {\n"
                                        "  write_rows();\n"
                                        "  println(\"done\");\n"
                                        "}\n");
  const Result r = run_limited(d.path(), 300);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
  ASSERT_NO_FATAL_FAILURE(expect_caught_twice_and_done(r));
  EXPECT_EQ(cli_test::read_file(d.file("out.csv")), "\"before\",1\n\"after\",2\n");
}

// A value whose binary form cannot be had is refused whole: the values
// written before and after it are read back as they were, and nothing of it
// reaches the file.
TEST(MemoryLimit, AValueThatCannotBeWrittenInBinaryLeavesNothingInTheFile) {
  TempDir d;
  // A 128 MiB Tensor (a 256 MiB stream), then twenty times a 16 MiB String.
  write_file(d.file("project.qvl"), "use io;\n"
                                    "fn write_tensor(w: QvbWriter) {\n"
                                    "  try {\n"
                                    "    var t = Tensor {};\n"
                                    "    t.init(TensorType::f64, [16777216]);\n"
                                    "    w.write(t);\n"
                                    "  } catch (e) {\n"
                                    "    println(\"caught: ${e}\");\n"
                                    "  }\n"
                                    "}\n"
                                    "fn write_array(w: QvbWriter) {\n" +
                                        kBigArray +
                                        "  try {\n"
                                        "    w.write(twenty);\n"
                                        "  } catch (e) {\n"
                                        "    println(\"caught: ${e}\");\n"
                                        "  }\n"
                                        "}\n"
                                        "fn main() {\n"
                                        "  var w = QvbWriter::new(\"out.qvb\");\n"
                                        "  w.write([\"before\", 1]);\n"
                                        "  write_tensor(w);\n"
                                        "  write_array(w);\n"
                                        "  w.write([\"after\", 2]);\n"
                                        "  w = null;\n"
                                        "  println(\"done\");\n"
                                        "}\n");
  Result r = run_limited(d.path(), 300);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
  ASSERT_NO_FATAL_FAILURE(expect_caught_twice_and_done(r));
  write_file(d.file("project.qvl"), "use io;\n"
                                    "fn main() {\n"
                                    "  var r = QvbReader::new(\"out.qvb\");\n"
                                    "  println(r.read());\n"
                                    "  println(r.read());\n"
                                    "  println(r.available());\n"
                                    "}\n");
  r = run_unlimited(d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[\"before\",1]\n[\"after\",2]\n0\n") << r.err;
}

// A changed block whose record cannot be had when it leaves the cache is a
// runtime error the call can catch; the call's changes are not stored and
// the store keeps what it held.
TEST(MemoryLimit, ABlockWhoseRecordCannotBeHadLeavesTheStoreAsItWas) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's bound is on each allocation: the Tensor is refused first";
  TempDir d;
  const std::string vars = "var stored: nodeIndex<int, any>?;\n";
  write_file(d.file("project.qvl"), vars +
                                        "fn main() {\n"
                                        "  var ix = nodeIndex<int, any>::new();\n"
                                        "  stored = ix;\n"
                                        "  var i = 1;\n"
                                        "  while (i < 1000) { ix.set(i, \"v${i}\"); i = i + 1; }\n"
                                        "  println(ix.size());\n"
                                        "}\n");
  Result r = run_unlimited(d.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.out, "999\n");
  write_file(d.file("project.qvl"), vars +
                                        "fn main() {\n"
                                        "  var ix = stored!!;\n"
                                        "  try {\n"
                                        "    var t = Tensor {};\n"
                                        "    t.init(TensorType::f64, [16777216]);\n"
                                        "    ix.set(0, t);\n"
                                        "    t = Tensor {};\n"
                                        "    var i = 1000;\n"
                                        "    while (true) { ix.set(i, i); i = i + 1; }\n"
                                        "  } catch (e) {\n"
                                        "    println(\"caught: ${e}\");\n"
                                        "  }\n"
                                        "}\n");
  r = run_limited(d.path(), 300);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_LT(r.status, 128) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("caught: " + kOutOfMemory, 0), 0u)
      << r.out << r.err;
  write_file(d.file("project.qvl"), vars +
                                        "fn main() {\n"
                                        "  var ix = stored!!;\n"
                                        "  println(ix.size());\n"
                                        "  println(ix.get(0));\n"
                                        "  println(ix.get(1));\n"
                                        "  println(ix.get(999));\n"
                                        "  println(ix.get(1000));\n"
                                        "}\n");
  r = run_unlimited(d.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "999\nnull\nv1\nv999\nnull\n");
}

// Module variables whose stored record cannot be had for want of memory:
// the run ends with status 20 and "out of memory", and the store keeps the
// values of the run before.
TEST(MemoryLimit, ModuleVariablesWhoseRecordCannotBeHadLeaveTheStoreAsItWas) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's bound is on each allocation: the Tensor is refused first";
  TempDir d;
  const std::string vars = "var big: Tensor?;\nvar name: String?;\n";
  write_file(d.file("project.qvl"), vars + "fn main() {\n  name = \"first\";\n}\n");
  Result r = run_unlimited(d.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A 128 MiB Tensor whose record needs a 256 MiB stream.
  write_file(d.file("project.qvl"), vars +
                                        "fn main() {\n"
                                        "  println(name);\n"
                                        "  name = \"second\";\n"
                                        "  var t = Tensor {};\n"
                                        "  t.init(TensorType::f64, [16777216]);\n"
                                        "  big = t;\n"
                                        "}\n");
  r = run_limited(d.path(), 300);
  EXPECT_EQ(r.status, 20) << r.out << r.err;
  EXPECT_EQ(r.out, "first\n") << r.err;
  EXPECT_EQ(r.err.rfind("out of memory\n", 0), 0u) << r.err;
  write_file(d.file("project.qvl"), vars + "fn main() {\n  println(name);\n  println(big);\n}\n");
  r = run_unlimited(d.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "first\nnull\n") << r.err;
}
