// Stored fields whose declared type changes between two builds: the values
// that convert without loss are read, the others are left in the store
// until what holds them is written again, and a run that leaves values out
// says so once per field, with their number, in the upgrade journal and, the
// first time, on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::read_file;
using cli_test::Result;
using cli_test::run_quivane;
using cli_test::run_shell;
using cli_test::shell_quote;
using cli_test::TempDir;
using cli_test::write_file;

const char kShow[] =
    "fn show(): String {\n"
    "  return \"${a!!.i} ${a!!.f} ${a!!.g} ${a!!.s} ${a!!.t} ${a!!.n} ${a!!.c} ${a!!.k}"
    " | ${b!!.i} ${b!!.f} ${b!!.g} ${b!!.s} ${b!!.t} ${b!!.n} ${b!!.c} ${b!!.k}\";\n"
    "}\n";

// The first declaration, and what it stores.
std::string first_project() {
  return std::string(
             "type P {\n"
             "  i: int;\n"
             "  f: float;\n"
             "  g: float;\n"
             "  s: String;\n"
             "  t: String?;\n"
             "  n: int;\n"
             "  c: bool;\n"
             "  k: String;\n"
             "  gone: int;\n"
             "}\n"
             "var a: P?;\n"
             "var b: P?;\n"
             "var count: int;\n"
             "@write\n"
             "fn main(): String {\n"
             "  a = P { i: 3, f: 4.0, g: 2.5, s: \"12\", t: \"abc\", n: 7, c: true, k: \"false\", gone: 1 };\n"
             "  b = P { i: -40, f: 1.5e20, g: -2.0, s: \"x\", t: \"-5\", n: 0, c: false, k: \"yes\", gone: 2 };\n"
             "  count = 5;\n"
             "  return show();\n"
             "}\n") +
         kShow;
}

// Every field changed; `gone` removed. `touch` writes both objects again,
// with the layout of this declaration.
const char kChanged[] =
    "type P {\n"
    "  i: float;\n"
    "  f: int;\n"
    "  g: int;\n"
    "  s: int;\n"
    "  t: int?;\n"
    "  n: String;\n"
    "  c: String;\n"
    "  k: bool;\n"
    "}\n"
    "var a: P?;\n"
    "var b: P?;\n"
    "var count: String?;\n"
    "fn main(): String {\n"
    "  return \"${a!!.i} ${a!!.f} ${a!!.g} ${a!!.s} ${a!!.t} ${a!!.n} ${a!!.c} ${a!!.k}"
    " | ${b!!.i} ${b!!.f} ${b!!.g} ${b!!.s} ${b!!.t} ${b!!.n} ${b!!.c} ${b!!.k} | ${count}\";\n"
    "}\n"
    "@write\n"
    "fn touch(): String {\n"
    "  a!!.g = a!!.g + 1;\n"
    "  b!!.g = b!!.g + 1;\n"
    "  return main();\n"
    "}\n";

// The first declaration again (the removed field back, nullable now).
std::string reverted_project() {
  return std::string(
             "type P {\n"
             "  i: int;\n"
             "  f: float;\n"
             "  g: float;\n"
             "  s: String;\n"
             "  t: String?;\n"
             "  n: int;\n"
             "  c: bool;\n"
             "  k: String;\n"
             "  gone: int?;\n"
             "}\n"
             "var a: P?;\n"
             "var b: P?;\n"
             "var count: int;\n"
             "fn main(): String { return \"${show()} | ${count} ${a!!.gone}\"; }\n") +
         kShow;
}

#define QV_KEPT " kept in the store, no longer read by this program ("
#define QV_ONE "); writing its object again drops it\n"
const char kNotRead[] =
    "1 stored value of field \"f\" of type \"project.P\" is" QV_KEPT "stored as float, now int" QV_ONE
    "1 stored value of field \"g\" of type \"project.P\" is" QV_KEPT "stored as float, now int" QV_ONE
    "1 stored value of field \"s\" of type \"project.P\" is" QV_KEPT "stored as String, now int" QV_ONE
    "1 stored value of field \"t\" of type \"project.P\" is" QV_KEPT "stored as String, now int" QV_ONE
    "1 stored value of field \"k\" of type \"project.P\" is" QV_KEPT "stored as String, now bool" QV_ONE
    "2 stored values of field \"gone\" of type \"project.P\" are" QV_KEPT
    "the field was removed); writing their objects again drops them\n";

std::string journal(const TempDir &d, int version) {
  return read_file(d.file("qvdata/store/updates/" + std::to_string(version)));
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

TEST(StoredTypeChange, ValuesThatConvertAreKeptAndDropsAreReported) {
  TempDir d;
  write_file(d.file("project.qvl"), first_project());
  Result r = run_quivane(d.path(), {"run"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("\"3 4.0 2.5 12 abc 7 true false | -40 1.5E20 -2.0 x -5 0 false yes\"", r.out);
  EXPECT_EQ("", r.err);

  // int to float always; an integral float in range to int; a value to the
  // String of its text; a String that is exactly a value's text back.
  write_file(d.file("project.qvl"), kChanged);
  const char kRead[] = "\"3.0 4 0 12 null 7 true false | -40.0 0 -2 0 -5 0 false false | 5\"";
  // Where the result and the report share a stream, the report starts on a
  // line of its own.
  r = run_shell(d.path(), "env -i QUIVANE_STORE=64 QUIVANE_CACHE=64 /bin/sh -c " +
                              shell_quote(shell_quote(cli_test::quivane_path()) + " run 2>&1"));
  EXPECT_EQ(std::string(kRead) + "\n" + kNotRead, r.out);
  const std::string j = journal(d, 2);
  EXPECT_NE(std::string::npos, j.find("UPDATE_TYPE \"project.P\" (")) << j;
  EXPECT_EQ(j.size() - strlen(kNotRead), j.find(kNotRead)) << "the report ends the journal: " << j;

  // The values are still stored as they were, and what was said of them
  // still holds: a run that reads them again says nothing more, and the
  // journal holds each line once.
  r = run_quivane(d.path(), {"run"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(kRead, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(j, journal(d, 2));

  // Written again with the new layout, the objects hold what was read.
  r = run_quivane(d.path(), {"run", "project.qvl", "touch"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("\"3.0 4 1 12 null 7 true false | -40.0 0 -1 0 -5 0 false false | 5\"", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(j, journal(d, 2));
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("\"3.0 4 1 12 null 7 true false | -40.0 0 -1 0 -5 0 false false | 5\"", r.out);
  EXPECT_EQ("", r.err) << "nothing older than the type is left to drop";

  // Back to the first declaration: what was kept converts back.
  write_file(d.file("project.qvl"), reverted_project());
  r = run_quivane(d.path(), {"run"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("\"3 4.0 1.0 12 null 7 true false | -40 0.0 -1.0 0 -5 0 false false | 5 null\"", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(std::string::npos, journal(d, 3).find("no longer read")) << journal(d, 3);
}

// Module variables are stored fields too.
TEST(StoredTypeChange, ModuleVariables) {
  TempDir d;
  write_file(d.file("project.qvl"),
             "var x: float;\nvar y: String?;\nvar z: int;\n"
             "@write\nfn main(): String { x = 6.0; y = \"-17\"; z = 4; return \"${x} ${y} ${z}\"; }\n");
  Result r = run_quivane(d.path(), {"run"});
  ASSERT_EQ("\"6.0 -17 4\"", r.out) << r.err;
  write_file(d.file("project.qvl"),
             "var x: int;\nvar y: int?;\n"
             "fn main(): String { return \"${x} ${y}\"; }\n");
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("\"6 -17\"", r.out);
  EXPECT_EQ("1 stored value of module variable \"project.z\" is" QV_KEPT
            "the variable was removed); writing the module variables again drops it\n",
            r.err);

  write_file(d.file("project.qvl"),
             "var x: int;\nvar y: float?;\n"
             "@write\nfn main(): String { y = 2.5; return \"${x} ${y}\"; }\n");
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("\"6 2.5\"", r.out) << r.err;
  write_file(d.file("project.qvl"),
             "var x: int;\nvar y: int?;\n"
             "fn main(): String { return \"${x} ${y}\"; }\n");
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("\"6 null\"", r.out);
  EXPECT_EQ("1 stored value of module variable \"project.y\" is" QV_KEPT
            "stored as float, now int); writing the module variables again drops it\n",
            r.err);
}

// A module variable removed with its type: its value stays in the store,
// and the report says so once. Declared again, the variable reads it; once
// the module variables were written without it, it is gone, as the report
// said.
TEST(StoredTypeChange, RemovedModuleVariableIsKeptUntilTheVariablesAreWritten) {
  const char kWith[] =
      "type Box { x: int; }\n"
      "var p: Box?;\n"
      "var n: int?;\n"
      "@write\nfn fill() { p = Box { x: 5 }; }\n"
      "fn main(): String { return \"${p?.x} ${n}\"; }\n";
  const char kWithout[] =
      "var n: int?;\n"
      "@write\nfn bump() { n = (n ?? 0) + 1; }\n"
      "fn main(): String { return \"${n}\"; }\n";
  const char kKept[] = "1 stored value of module variable \"project.p\" is" QV_KEPT
                       "the variable was removed); writing the module variables again drops it\n";
  TempDir d;
  write_file(d.file("project.qvl"), kWith);
  Result r = run_quivane(d.path(), {"run", "project.qvl", "fill"});
  ASSERT_EQ(0, r.status) << r.out << r.err;

  write_file(d.file("project.qvl"), kWithout);
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("\"null\"", r.out);
  EXPECT_EQ(kKept, r.err);
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("\"null\"", r.out);
  EXPECT_EQ("", r.err) << "said once";
  EXPECT_EQ(1u, count_of(journal(d, 2), kKept)) << journal(d, 2);

  write_file(d.file("project.qvl"), kWith);
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("\"5 null\"", r.out);
  EXPECT_EQ("", r.err);

  // Removed again, and the module variables written without it.
  write_file(d.file("project.qvl"), kWithout);
  r = run_quivane(d.path(), {"run", "project.qvl", "bump"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(kKept, r.err);
  write_file(d.file("project.qvl"), kWith);
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("\"null 1\"", r.out);
  EXPECT_EQ("", r.err);
}

// Values left out of a field whose declared type keeps its name: a type
// moved to another module is named with its module on both sides; values
// whose own type no longer extends the declared one (the subtype removed)
// are said to be so, not "stored as Shape, now Shape".
TEST(StoredTypeChange, TheReasonOfADropNamesWhatChanged) {
  struct Case {
    const char *what;
    std::string first, second;
    const char *report;
  };
  const Case cases[] = {
      {"moved",
       "type Rec { name: String; }\ntype Box { r: Rec?; }\nvar box: Box?;\n"
       "@write\nfn main() { box = Box { r: Rec { name: \"x\" } }; }\n",
       "@include(\"src\");\nuse other;\ntype Box { r: Rec?; }\nvar box: Box?;\n"
       "fn main(): String { return \"${box?.r?.name}\"; }\n",
       "1 stored value of field \"r\" of type \"project.Box\" is" QV_KEPT
       "stored as project.Rec, now other.Rec" QV_ONE},
      {"subtype removed",
       "abstract type Shape { name: String; }\ntype Square extends Shape { side: float; }\nvar best: Shape?;\n"
       "@write\nfn main() { best = Square { name: \"b\", side: 3.0 }; }\n",
       "abstract type Shape { name: String; }\nvar best: Shape?;\n"
       "fn main(): String { return \"${best?.name}\"; }\n",
       "1 stored value of module variable \"project.best\" is" QV_KEPT
       "its type no longer extends Shape); writing the module variables again drops it\n"},
  };
  for (const Case &c : cases) {
    TempDir d;
    write_file(d.file("project.qvl"), c.first);
    Result r = run_quivane(d.path(), {"run"});
    ASSERT_EQ(0, r.status) << c.what << ": " << r.out << r.err;
    write_file(d.file("project.qvl"), c.second);
    ASSERT_EQ(0, mkdir(d.file("src").c_str(), 0755));
    write_file(d.file("src/other.qvl"), "type Rec { name: String; }\n");
    r = run_quivane(d.path(), {"run"});
    EXPECT_EQ(0, r.status) << c.what << ": " << r.err;
    EXPECT_EQ("\"null\"", r.out) << c.what;
    EXPECT_EQ(c.report, r.err) << c.what;
  }
}

// A non-nullable collection field whose stored values were left out reads
// as null, as an object field does; an object that the program writes again
// with such a field still null is refused with that cause (not written with
// a handle of no collection), and one given collections is written.
TEST(StoredTypeChange, LeftOutCollectionFieldsReadAsNull) {
  TempDir d;
  write_file(d.file("project.qvl"),
             "type R { n: int; t: int; k: int; }\nvar r: R?;\n"
             "@write\nfn main() { r = R { n: 2, t: 3, k: 4 }; }\n");
  Result r = run_quivane(d.path(), {"run"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  write_file(d.file("project.qvl"),
             "type R { n: nodeList<int>; t: nodeTime<float>; k: int; }\nvar r: R?;\n"
             "fn main(): String {\n"
             "  var x = r!!;\n"
             "  return \"${x.n == null} ${x.t == null} ${x.n} ${x.t} ${x.k}\";\n"
             "}\n"
             "@write\nfn touch() { r!!.k = 5; }\n"
             "@write\nfn fill() {\n"
             "  var x = r!!;\n"
             "  x.n = nodeList<int>::new();\n"
             "  x.n.add(7);\n"
             "  x.t = nodeTime<float>::new();\n"
             "  x.k = 6;\n"
             "}\n"
             "fn show(): String { var x = r!!; return \"${x.n.size()} ${x.t.size()} ${x.k}\"; }\n"
             "fn render() { println(r); }\n");
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("\"true true null null 4\"", r.out);
  r = run_quivane(d.path(), {"run", "project.qvl", "render"});
  EXPECT_EQ("{\"_type\":\"project.R\",\"k\":4}\n", r.out) << "fields holding null are left out";

  r = run_quivane(d.path(), {"run", "project.qvl", "touch"});
  EXPECT_EQ(20, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("the call's changes are not stored: module variables hold null value in a "
                                          "field that is not nullable"))
      << r.err;
  r = run_quivane(d.path(), {"run"});
  EXPECT_EQ("\"true true null null 4\"", r.out) << "nothing of the refused call is stored";

  r = run_quivane(d.path(), {"run", "project.qvl", "fill"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  r = run_quivane(d.path(), {"run", "project.qvl", "show"});
  EXPECT_EQ("\"1 0 6\"", r.out) << r.err;
}

}  // namespace
