// Enums whose values change between two builds over the same store: stored
// values keep their meaning, and so do the stored keys of an index keyed by
// the enum (its tree is ordered by the keys' hashes).
#include <gtest/gtest.h>

#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::Result;
using cli_test::run_quivane;
using cli_test::TempDir;
using cli_test::write_file;

const char kBody[] =
    "var idx: nodeIndex<Color, String>?;\n"
    "var held: Color?;\n"
    "fn main(): String {\n"
    "  if (idx == null) {\n"
    "    var i = nodeIndex<Color, String>::new();\n"
    "    i.set(Color::red, \"R\"); i.set(Color::green, \"G\"); i.set(Color::blue, \"B\");\n"
    "    idx = i;\n"
    "    held = Color::green;\n"
    "  }\n"
    "  var i = idx!!;\n"
    "  return \"${i.get(Color::red)} ${i.get(Color::green)} ${i.get(Color::blue)} ${i.size()} ${held == "
    "Color::green}\";\n"
    "}\n"
    "fn setGreen() { idx!!.set(Color::green, \"G2\"); }\n";

std::string project(const std::string &colors) { return "enum Color { " + colors + " }\n" + kBody; }

TEST(StoredEnumChange, IndexKeysOfAnEnumAreFoundAfterItsValuesChange) {
  struct Case {
    const char *name;
    const char *colors;
  };
  const Case cases[] = {
      {"a value added at the end", "red; gray; green; blue; pink;"},
      {"a value added in the middle", "red; gray; yellow; green; blue;"},
      {"values reordered", "blue; red; gray; green;"},
      {"a value removed", "red; green; blue;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_file(d.file("project.qvl"), project("red; gray; green; blue;"));
    Result r = run_quivane(d.path(), {"run"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("\"R G B 3 true\"", r.out);

    write_file(d.file("project.qvl"), project(c.colors));
    r = run_quivane(d.path(), {"run"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("\"R G B 3 true\"", r.out);

    // Setting a stored key replaces its value instead of adding the key again.
    r = run_quivane(d.path(), {"run", "project.qvl", "setGreen"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = run_quivane(d.path(), {"run"});
    EXPECT_EQ("\"R G2 B 3 true\"", r.out);

    // And the first declaration again finds every key.
    write_file(d.file("project.qvl"), project("red; gray; green; blue;"));
    r = run_quivane(d.path(), {"run"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("\"R G2 B 3 true\"", r.out);
  }
}

}  // namespace
