// The codegen command: the Python, Java and TypeScript SDKs of a project
// compile (and the Python one runs its operations) against the smallest
// stand-ins of the SDK run times; names that are keywords are renamed; the
// output is the same for the same program; failures end with status 20.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "codegen_support.h"

namespace {

using namespace codegen_test;

// The root module has a function but no types, while the types live in the included
// src/shapes.qvl. The two modules together show that a module is written out even when it has only
// exposed functions.
const char kProject[] =
    "@include(\"src\");\n"
    "use shapes;\n"
    "\n"
    "@expose\n"
    "fn ping(): String {\n"
    "  return \"pong\";\n"
    "}\n";

// Nested types, enums, nullables, arrays, maps, generics, tuples, statics
// and every kind of exposed function; names that are keywords of the
// targets.
const char kShapes[] =
    "enum Kind {\n"
    "  circle;\n"
    "  square(\"sq \\\"quoted\\\" // kept\");\n"
    "  class;\n"
    "}\n"
    "\n"
    "type Box<T> {\n"
    "  value: T;\n"
    "  items: Array<T>?;\n"
    "}\n"
    "\n"
    "type Pair<A, B> {\n"
    "  first: A;\n"
    "  second: B?;\n"
    "}\n"
    "\n"
    "abstract type Shape {\n"
    "  kind: Kind;\n"
    "  name: String?;\n"
    "}\n"
    "\n"
    "type Circle extends Shape {\n"
    "  radius: float;\n"
    "  center: tf2d;\n"
    "  cell: ti2d;\n"
    "  from: int;\n"
    "  async: bool;\n"
    "  of: char;\n"
    "  int: float?;\n"
    "  tags: Map<String, Array<int>>;\n"
    "  boxes: Array<Box<Circle?>>;\n"
    "  pair: Pair<String, Kind>;\n"
    "  when: time?;\n"
    "  span: duration;\n"
    "  where: geo;\n"
    "  home: node<Circle>;\n"
    "  series: nodeTime<float>;\n"
    "  static unit: float = 1.5;\n"
    "  static label: String = \"unit \\\"circle\\\"\\n\";\n"
    "  static count: int = -3;\n"
    "  @expose\n"
    "  fn area(): float {\n"
    "    return this.radius;\n"
    "  }\n"
    "  @expose\n"
    "  static fn make(r: float, k: Kind?): Circle? {\n"
    "    return null;\n"
    "  }\n"
    "}\n"
    "\n"
    "@expose\n"
    "fn shapes(filter: Kind?, most: int): Array<Shape> {\n"
    "  return Array<Shape> {};\n"
    "}\n"
    "\n"
    "@expose\n"
    "fn lookup(m: Map<String, Circle>, key: String): Circle? {\n"
    "  return m.get(key);\n"
    "}\n"
    "\n"
    "@expose\n"
    "fn pairs(t: Tuple<int, String>, c: char, any_v: any): Tuple<float, Kind>? {\n"
    "  return null;\n"
    "}\n"
    "\n"
    "@expose\n"
    "fn echo(v: any): any {\n"
    "  return v;\n"
    "}\n"
    "\n"
    "@expose\n"
    "task rebuild(n: int) {\n"
    "}\n"
    "\n"
    "@expose\n"
    "fn nothing() {\n"
    "}\n"
    "\n"
    "fn hidden(x: int): int {\n"
    "  return x;\n"
    "}\n";

// A project on disk in its own temporary directory, ready as soon as it is constructed. Tests that
// need another set of files add to it with put before they call codegen.
struct Project {
  TempDir dir;
  Project() {
    put(dir.file("project.qvl"), kProject);
    put(dir.file("src/shapes.qvl"), kShapes);
  }
  // Runs in the project's directory, so out is relative to it. env carries extra settings in the
  // form NAME=value.
  Result codegen(const std::string &target, const std::string &out, const std::vector<std::string> &env = {}) {
    return run_quivane(dir.path(), {"codegen", "--target=" + target, out}, env);
  }
};

// ---- Python ----

const char kPyRuntime[] = R"PY(
from collections import defaultdict

class Quivane:
    class Library:
        pass

    class Type:
        def __init__(self):
            self.generated_offsets = []
            self.enum_values = []
            self.static_values = []
            self.names = []

        def resolve_generated_offsets(self, *names):
            self.names = list(names)
            self.generated_offsets = list(range(len(names)))

        def resolve_generated_offset_with_values(self, *pairs):
            self.names = list(pairs[0::2])
            self.enum_values = list(pairs[1::2])
            self.generated_offsets = list(range(len(self.names)))

    class Loader:
        pass

    class Factory:
        pass

    class Object:
        def __init__(self, type, attributes=[]):
            self.type_ = type
            self.attrs = list(attributes)

        def _get(self, i):
            return self.attrs[i]

        def _set(self, i, v):
            self.attrs[i] = v

    class Enum(Object):
        pass

    def __init__(self):
        self.libs_by_name = {}
        self.types_by_name = defaultdict(Quivane.Type)

    @staticmethod
    def call(quivane, path, args=None):
        return (path, args)

    def create_geo(self, lat, lng): return ("geo", lat, lng)
    def create_time(self, us): return ("time", us)
    def create_duration(self, us): return ("duration", us)
)PY";

// The companion module: one class per native type the generated std module
// extends, generic when it is extended with type parameters.
std::string python_companion(const std::string &std_py) {
  // T1 and T2 are declared once at the top and serve all generic classes, as a type variable has
  // no meaning outside the class that uses it.
  std::string out = "from typing import *\nT1 = TypeVar('T1')\nT2 = TypeVar('T2')\n\nclass std_n:\n";
  std::string current;
  auto modules = qualified_after(std_py, "std_n.");
  // Sorting the pairs brings the classes of one module together, so that the loop can open each
  // module's class once, when the name changes. Python would otherwise let a second class of the
  // same name replace the first.
  std::sort(modules.begin(), modules.end());
  for (const auto &[mod, cls] : modules) {
    if (mod != current) {
      out += "    class " + mod + ":\n";
      current = mod;
    }
    // Looks for a use of the class with type arguments. None means a plain class; otherwise a
    // comma before the closing bracket means two parameters, so "C[A, B]" gets Generic[T1, T2] and
    // "C[A]" gets Generic[T1].
    const size_t at = std_py.find("std_n." + mod + "." + cls + "[");
    const bool two = at != std::string::npos && std_py.find(',', at) < std_py.find(']', at);
    out += "        class " + cls + (at == std::string::npos ? "" : two ? "(Generic[T1, T2])" : "(Generic[T1])") +
           ":\n"
           "            def __init__(self, type): self.type_ = type\n"
           "            @staticmethod\n"
           "            def load(type, stream): return None\n";
  }
  return out;
}

// Puts the stand-in run time into the generated Python package `pkg` and
// runs `check` in `root` with the package's parent directory `out` as its
// argument, after the shell command `before` (empty, or one ending in "&& ").
Result run_python_check(const std::string &root, const std::string &pkg, const std::string &out, const char *check,
                        const std::string &before = "") {
  put(pkg + "/quivane.py", kPyRuntime);
  // std.py must already be generated, because the list of classes to supply is read from it. The
  // run time files go into the package itself, beside the generated modules, since these are
  // imported from there.
  put(pkg + "/std_n.py", python_companion(read_file(pkg + "/std.py")));
  put(pkg + "/__init__.py", "from quivane.quivane import Quivane\nfrom quivane.std import std\n");
  put(root + "/check.py", check);
  // before runs in the same shell line and ends in "&& ", so when it fails the check is not
  // started and its status becomes the result.
  return run_shell(root, before + "/usr/bin/python3 check.py " + shell_quote(out));
}

// Runs `check` over the generated Python package (see run_python_check),
// which prints "ok" when all its assertions hold; says so when there is no
// /usr/bin/python3 to run it.
void expect_python_check(const std::string &root, const std::string &pkg, const std::string &out, const char *check,
                         const std::string &before = "") {
  // Prints and returns instead of using GTEST_SKIP: callers have text checks that hold without
  // Python, and a skip would mark the whole test as skipped.
  if (!file_exists("/usr/bin/python3")) {
    std::printf("skipped: no /usr/bin/python3, the Python module was not run\n");
    return;
  }
  Result py = run_python_check(root, pkg, out, check, before);
  // A failed Python assert ends the script with a traceback and a status other than 0. The
  // generated module is added to the message, so that the line the traceback names can be read.
  EXPECT_EQ(py.status, 0) << py.err << read_file(pkg + "/project_lib.py");
  EXPECT_EQ(py.out, "ok\n") << py.err;
}

// Circle's names begin with the inherited kind and name, then radius, center and cell, so the four
// keyword-like fields are at 5 to 8, the slice [5:9]. create takes the run time and then one value
// per field in that order. Quivane.call here returns its path and arguments as a tuple, which lets
// the script compare what would be sent; a function without parameters passes None.
const char kPyCheck[] = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
from quivane import Quivane, std
from quivane.project_lib import project_lib

q = Quivane()
for lib in (std(), project_lib()):
    loaders, factories = {}, {}
    lib.configure(loaders, factories)
    lib.init(q)
    q.libs_by_name[lib.name()] = lib

s = project_lib.shapes
lib = q.libs_by_name["project_lib"]
circle_type = q.types_by_name["shapes::Circle"]
assert circle_type.names[5:9] == ["from", "async", "of", "int"], circle_type.names
assert circle_type.static_values == [1.5, "unit \"circle\"\n", -3], circle_type.static_values
kind = q.types_by_name["shapes::Kind"]
assert kind.names == ["circle", "square", "class"], kind.names
assert kind.enum_values == [None, "sq \"quoted\" // kept", None], kind.enum_values
assert s.Kind.class_(q) is None
c = s.Circle.create(q, None, "c", 2.0, None, None, 7, True, b"x", None, {}, [], None, None, None, None, None, None)
assert c.radius() == 2.0 and c.from_() == 7 and c.async_() is True
c.set_from(8)
assert c.from_() == 8
assert s.Circle.count(q) == -3
assert s.Circle.make(q, 1.0, None) == ("shapes::Circle::make", [1.0, None])
assert s.lookup(q, {}, "k") == ("shapes::lookup", [{}, "k"])
assert s.nothing(q) == ("shapes::nothing", None)
assert project_lib.project.ping(q) == ("project::ping", None)
print("ok")
)PY";

TEST(Sdk, PythonImportsAndRunsItsOperations) {
  const std::string python = "/usr/bin/python3";
  // The generated text could be checked without Python, but the point of the test is running it,
  // so the whole test is skipped.
  if (!file_exists(python)) GTEST_SKIP() << "no /usr/bin/python3";
  Project p;
  Result r = p.codegen("python", "out");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pkg = p.dir.file("out/quivane");
  const std::string lib = read_file(pkg + "/project_lib.py");
  // from is a Python keyword, so the getter becomes from_. The setter's name is built from the
  // original one, and set_from is no keyword, so it needs no underscore.
  EXPECT_NE(lib.find("            def from_(self) -> int:\n"), std::string::npos);
  EXPECT_NE(lib.find("            def set_from(self, v: int) -> None:\n"), std::string::npos);
  EXPECT_NE(lib.find("            def async_(self) -> bool:\n"), std::string::npos);
  EXPECT_NE(lib.find("            def of(self) -> c_char:\n"), std::string::npos) << "of is no Python keyword";
  // A task has no declared result; its function is typed as returning the Task object of the
  // standard library's runtime module.
  EXPECT_NE(lib.find("        def rebuild(quivane: Quivane, n: int) -> std.runtime.Task:\n"), std::string::npos);
  // Searching the whole file also rules out a mention of the name in a table or a path.
  EXPECT_EQ(lib.find("hidden"), std::string::npos) << "not exposed";
  EXPECT_NE(lib.find("    class project:\n        @staticmethod\n        def ping(quivane: Quivane) -> str:\n"),
            std::string::npos)
      << "a module without types keeps its exposed functions";
  // Both generated files are compiled first, so a syntax error is reported even in a part that the
  // script does not reach.
  expect_python_check(p.dir.path(), pkg, p.dir.file("out"), kPyCheck,
                      python + " -m py_compile out/quivane/project_lib.py out/quivane/std.py && ");
}

// ---- Java ----

const char kJavaRuntime[] = R"JAVA(
package org.quivane.sdk;
public class Quivane {
  public java.util.Map<java.lang.String, Library> libs_by_name = new java.util.HashMap<>();
  public java.util.Map<java.lang.String, Type> types_by_name = new java.util.HashMap<>();
  public static abstract class Library {
    public Type[] mapped;
    public abstract java.lang.String name();
    public abstract void configure(java.util.Map<java.lang.String, Loader> loaders,
                                   java.util.Map<java.lang.String, Factory> factories);
    public abstract void init(Quivane quivane);
  }
  public static class Type {
    public int[] generated_offsets;
    public java.lang.Object[] enum_values;
    public java.lang.Object[] static_values;
    public void resolveGeneratedOffsets(java.lang.String... names) { }
    public void resolveGeneratedOffsetWithValues(java.lang.Object... namesAndValues) { }
  }
  public interface Loader { java.lang.Object load(Type type, java.io.InputStream in); }
  public interface Factory { java.lang.Object create(Type type, java.lang.Object... attributes); }
  public static class Object {
    protected final Type type;
    protected Object(Type type, java.lang.Object... attributes) { this.type = type; }
    protected java.lang.Object get(int offset) { return null; }
    protected void set(int offset, java.lang.Object v) { }
  }
  public static class Enum extends Object {
    protected Enum(Type type, java.lang.Object... attributes) { super(type, attributes); }
  }
  public static java.lang.Object call(Quivane quivane, java.lang.String path, java.lang.Object... args)
      throws java.io.IOException { return null; }
  public java.lang.Object createGeo(double lat, double lng) { return null; }
  public java.lang.Object createTime(long us) { return null; }
  public java.lang.Object createDuration(long us) { return null; }
}
)JAVA";

// Writes the Java class std_n that the generated std.java extends from: one nested class per
// module, and in it one class per native type. The generated file is the only source for the list,
// so a type added to the standard library needs no change here.
std::string java_companion(const std::string &std_java) {
  std::string out = "package org.quivane.sdk;\npublic final class std_n {\n";
  std::string current;
  auto classes = qualified_after(std_java, "org.quivane.sdk.std_n.");
  std::sort(classes.begin(), classes.end());
  for (const auto &[mod, cls] : classes) {
    // As the pairs are sorted, a changed module name ends the previous nested class and opens the
    // next. The first module has nothing to close, hence the test for empty, and the last one is
    // closed after the loop.
    if (mod != current) {
      if (!current.empty()) out += "  }\n";
      out += "  public static final class " + mod + " {\n";
      current = mod;
    }
    std::string params;
    const std::string head = "org.quivane.sdk.std_n." + mod + "." + cls + "<";
    const size_t at = std_java.find(head);
    // Copies the type parameters with their angle brackets. head ends in '<', so the copy starts
    // at its last character. With "C<K,V>", the '>' lies four characters after the '<', and the
    // length works out as 5, the text "<K,V>".
    if (at != std::string::npos) params = std_java.substr(at + head.size() - 1, std_java.find('>', at) - at - head.size() + 2);
    out += "    public static class " + cls + params + " {\n      protected " + cls +
           "(org.quivane.sdk.Quivane.Type type) { }\n      public static java.lang.Object load(org.quivane.sdk.Quivane.Type type, "
           "java.io.InputStream in) { return null; }\n    }\n";
  }
  if (!current.empty()) out += "  }\n";
  return out + "}\n";
}

// Puts the stand-in run time beside the generated Java sources in `pkg` and
// compiles them in `root` (`sources`: their directory from there).
Result compile_java(const std::string &root, const std::string &pkg, const std::string &sources) {
  // The run time classes go into the directory of the generated sources, because they share its
  // package and the *.java pattern below then takes them in. std.java must exist by now, since the
  // companion class is derived from it.
  put(pkg + "/Quivane.java", kJavaRuntime);
  put(pkg + "/std_n.java", java_companion(read_file(pkg + "/std.java")));
  // The pattern stays outside any quoting so that the shell expands it; sources must therefore be
  // a path without special characters.
  return run_shell(root, "javac -encoding UTF-8 -d classes " + sources + "/*.java");
}

// tsc over the TypeScript SDK generated into DIR/web/sdk/project, with a
// small stand-in for the client's run time, into DIR/web/build.
Result compile_ts_sdk(TempDir &dir) {
  // The base class keeps the constructor's attributes in $attrs, so that objects made by the
  // generated factories can give their fields back in the scripts.
  put(dir.file("web/runtime/index.ts"),
      "export class QVObject {\n  $attrs: any[];\n"
      "  constructor(public $type: any, ...attributes: any[]) { this.$attrs = attributes; }\n}\n"
      "export class QVEnum { constructor(type: any, offset: number, key: string, value: any) { } }\n");
  put(dir.file("web/project_n/index.ts"), "export const none = 0;\n");
  // Makes node treat the emitted .js files below web as ES modules; without it their import
  // statements would be rejected.
  put(dir.file("web/package.json"), "{\"type\": \"module\"}\n");
  // --rootDir . keeps the directory layout under build, so the scripts can import
  // ./build/sdk/project/index.js and the relative imports between the three parts still hold
  // there.
  return run_shell(dir.file("web"),
                   "tsc --target es2020 --module es2020 --moduleResolution node --outDir build --rootDir . "
                   "sdk/project/index.ts runtime/index.ts project_n/index.ts");
}

// Compiles the generated Java sources (see compile_java) when javac is
// installed.
void expect_java_compiles(const std::string &root, const std::string &pkg, const std::string &sources) {
  // Returns without marking the test as skipped, since the caller may have other targets left to
  // check.
  if (!have("javac")) {
    std::printf("skipped: javac is not installed, the Java classes were not compiled\n");
    return;
  }
  Result javac = compile_java(root, pkg, sources);
  EXPECT_EQ(javac.status, 0) << javac.out << javac.err;
}

// Compiles the TypeScript SDK of `dir` (see compile_ts_sdk) and runs
// `script`, an ES module beside it, with node, expecting `expected` on its
// output; says so when tsc or node is not installed.
void expect_ts_sdk_prints(TempDir &dir, const std::string &script, const std::string &expected) {
  // Both tools are needed: tsc turns the SDK into JavaScript and node runs it. With one of them
  // missing, nothing is compiled either.
  if (!have("tsc") || !have("node")) {
    std::printf("skipped: tsc or node is not installed, the TypeScript module was not run\n");
    return;
  }
  Result tsc = compile_ts_sdk(dir);
  // An ASSERT in this helper ends the helper alone. It is enough here, because running the script
  // without compiled modules would only add a second, misleading failure.
  ASSERT_EQ(tsc.status, 0) << tsc.out << tsc.err;
  // The script is plain JavaScript placed beside build, not in it, so its imports start with
  // ./build/ and tsc does not look at it.
  put(dir.file("web/check.mjs"), script);
  Result node = run_shell(dir.file("web"), "node check.mjs");
  EXPECT_EQ(node.status, 0) << node.err;
  EXPECT_EQ(node.out, expected) << node.err;
}

TEST(Sdk, JavaCompilesWithJavac) {
  if (!have("javac")) GTEST_SKIP() << "javac is not installed (Debian openjdk-17-jdk-headless)";
  Project p;
  Result r = p.codegen("java", "out");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = p.dir.file("out/org/quivane/sdk");
  const std::string lib = read_file(dir + "/project_lib.java");
  // Each target has its own list of words. from keeps its name in Java although Python renames it,
  // while int, a Java keyword, becomes int_.
  EXPECT_NE(lib.find("\t\t\tpublic java.lang.Long from(){\n"), std::string::npos) << "from is no Java keyword";
  EXPECT_NE(lib.find("\t\t\tpublic java.lang.Double int_(){\n"), std::string::npos);
  // As in Python, the setter is built from the original name: set_int needs no underscore.
  EXPECT_NE(lib.find("\t\t\tpublic void set_int(java.lang.Double v){\n"), std::string::npos);
  // The enum value named class gets an accessor class_, as a Java method cannot carry the keyword.
  EXPECT_NE(lib.find("public static org.quivane.sdk.project_lib.shapes.Kind class_(org.quivane.sdk.Quivane quivane){"),
            std::string::npos);
  // The values are boxed into an Object array, so the integer needs its L to become a Long and
  // match the accessor's type. The quotes and the line break inside the string have to be escaped
  // again for Java.
  EXPECT_NE(lib.find("static_values = new java.lang.Object[]{1.5,\"unit \\\"circle\\\"\\n\",-3L};"),
            std::string::npos);
  EXPECT_NE(lib.find("\tpublic static final class project {\n\t\tpublic static java.lang.String "
                     "ping(org.quivane.sdk.Quivane quivane) throws java.io.IOException {\n"),
            std::string::npos)
      << "a module without types keeps its exposed functions";
  expect_java_compiles(p.dir.path(), dir, "out/org/quivane/sdk");
}

// Generic types in Java: the exposed functions of a generic type are static
// methods, which declare the type's parameters as their own; a type that
// extends a generic one with concrete arguments does not declare its
// parameters, so its inherited fields and functions hold java.lang.Object.
TEST(Sdk, JavaGenericTypesAndTheirHeirsCompile) {
  if (!have("javac")) GTEST_SKIP() << "javac is not installed (Debian openjdk-17-jdk-headless)";
  TempDir dir;
  // Circle extends Shape with int and also holds an array of Shape<String>, so the generic type
  // appears both as a base with fixed arguments and as a field's type. Box has two parameters and
  // a static exposed function that uses both.
  put(dir.file("project.qvl"),
      "abstract type Shape<T> {\n  tag: T?;\n  tags: Array<T>?;\n"
      "  @expose\n  fn first(): T? {\n    return this.tag;\n  }\n}\n\n"
      "type Circle extends Shape<int> {\n  r: float;\n  others: Array<Shape<String>>?;\n}\n\n"
      "type Box<K, V> {\n  m: Map<K, Array<V>>?;\n"
      "  @expose\n  static fn make(k: K, v: V): Box<K, V>? {\n    return null;\n  }\n}\n\n"
      "@expose\nfn get(): Circle? {\n  return null;\n}\n");
  Result r = run_quivane(dir.path(), {"codegen", "--target=java", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pkg = dir.file("out/org/quivane/sdk");
  const std::string lib = read_file(pkg + "/project_lib.java");
  // A static Java method cannot see the parameters of its class, so make has to declare <K,V>
  // itself before its result type.
  EXPECT_NE(lib.find("\t\t\tpublic static <K,V> org.quivane.sdk.project_lib.project.Box<K, V> make("),
            std::string::npos)
      << lib;
  // This accessor is the one in Circle, where T is not declared; writing T there would not
  // compile.
  EXPECT_NE(lib.find("\t\t\tpublic java.lang.Object tag(){\n"), std::string::npos) << lib;
  EXPECT_NE(lib.find("\t\t\tpublic T tag(){\n"), std::string::npos) << "the generic type keeps its parameter";
  expect_java_compiles(dir.path(), pkg, "out/org/quivane/sdk");
}

// Words that Java keeps from naming a class or a type parameter (record,
// sealed, permits, yield) name modules, types and type parameters; the
// classes compile, and methods keep such names as they are.
TEST(Sdk, JavaClassesNamedWithRestrictedWordsCompile) {
  if (!have("javac")) GTEST_SKIP() << "javac is not installed (Debian openjdk-17-jdk-headless)";
  TempDir dir;
  put(dir.file("project.qvl"), "@include(\"src\");\n");
  // The restricted words appear in each position where Java could object: record as a module and a
  // field, yield as a type and an enum value, permits as a type, a type parameter and an enum
  // value, sealed as an enum.
  put(dir.file("src/record.qvl"),
      "type yield<permits> {\n  item: permits?;\n  items: Array<permits>;\n}\n\n"
      "enum sealed {\n  yield;\n  permits;\n}\n\n"
      "type permits {\n  v: yield<int>?;\n  s: sealed;\n  record: int;\n}\n\n"
      "@expose\nfn make(r: permits, s: sealed, y: yield<String>): yield<permits>? {\n  return null;\n}\n");
  Result r = run_quivane(dir.path(), {"codegen", "--target=java", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = dir.file("out/org/quivane/sdk");
  const std::string lib = read_file(out + "/project_lib.java");
  // A method may be called record or yield in Java, so the accessors for the field and for the
  // enum value stay without an underscore; the words are renamed only where they name a class or a
  // type parameter.
  EXPECT_NE(lib.find("\t\t\tpublic java.lang.Long record(){\n"), std::string::npos) << lib;
  EXPECT_NE(lib.find(" yield(org.quivane.sdk.Quivane quivane){\n"), std::string::npos) << lib;
  expect_java_compiles(dir.path(), out, "out/org/quivane/sdk");
}

// Fields named like the methods every Java object has (final ones, or ones
// of another result) get accessors of their own.
TEST(Sdk, JavaFieldsNamedLikeMethodsOfEveryObjectCompile) {
  if (!have("javac")) GTEST_SKIP() << "javac is not installed (Debian openjdk-17-jdk-headless)";
  TempDir dir;
  // The fields fall into two groups: notify, notifyAll, wait and getClass are final in
  // java.lang.Object, and the others could be overridden only with a fitting result type.
  put(dir.file("project.qvl"),
      "type Alarm {\n  notify: bool;\n  notifyAll: bool;\n  wait: duration;\n  toString: String?;\n"
      "  hashCode: int;\n  getClass: String;\n  finalize: bool;\n  clone: int;\n}\n\n"
      "@expose\nfn ring(a: Alarm): bool {\n  return a.notify;\n}\n");
  Result r = run_quivane(dir.path(), {"codegen", "--target=java", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = dir.file("out/org/quivane/sdk");
  const std::string lib = read_file(out + "/project_lib.java");
  // notify() takes no arguments and is final, so a getter of that name would not compile. The
  // setter has another name and is left as it is.
  EXPECT_NE(lib.find("\t\t\tpublic java.lang.Boolean notify_(){\n"), std::string::npos) << lib;
  EXPECT_NE(lib.find("\t\t\tpublic void set_notify(java.lang.Boolean v){\n"), std::string::npos) << lib;
  // Object.clone() returns Object and is not final. An override may narrow the result to Long and
  // widen the access to public, so this name can stay.
  EXPECT_NE(lib.find("\t\t\tpublic java.lang.Long clone(){\n"), std::string::npos) << "clone may be overridden";
  expect_java_compiles(dir.path(), out, "out/org/quivane/sdk");
}

// ---- a project of exposed functions only ----

// The start of a check of the generated Python package: its parent
// directory (the first argument) on the path, the run time `q` and the
// project's library `lib`.
#define PY_LIBRARY_CHECK                           \
  "import sys\n"                                  \
  "sys.path.insert(0, sys.argv[1])\n"             \
  "from quivane import Quivane, std\n"            \
  "from quivane.project_lib import project_lib\n" \
  "\n"                                            \
  "q = Quivane()\n"                               \
  "lib = project_lib()\n"

// No type is declared, so the generator has no class to attach the module to except one made for
// its functions. hidden carries no @expose and must not appear.
const char kFunctionsOnly[] =
    "@expose\n"
    "fn add(a: int, b: int): int {\n"
    "  return a + b;\n"
    "}\n"
    "\n"
    "@expose\n"
    "fn greet(name: String?): String {\n"
    "  return \"hello\";\n"
    "}\n"
    "\n"
    "fn hidden() {\n"
    "}\n";

// With no types there is nothing to register, so the factories and the mapped list stay empty
// after configure and init, while the functions are still there. Even a single argument travels in
// a list: greet(q, None) sends [None], not None.
const char kPyFunctionsCheck[] = PY_LIBRARY_CHECK R"PY(loaders, factories = {}, {}
lib.configure(loaders, factories)
lib.init(q)
assert factories == {} and lib.mapped == []
assert project_lib.project.add(q, 2, 3) == ("project::add", [2, 3])
assert project_lib.project.greet(q, None) == ("project::greet", [None])
assert not hasattr(project_lib.project, "hidden")
print("ok")
)PY";

TEST(Sdk, ProjectWithoutTypesKeepsItsFunctions) {
  TempDir dir;
  put(dir.file("project.qvl"), kFunctionsOnly);
  // Each target writes into a directory of its own, out_python or out_java, so that the checks of
  // one cannot pick up files of the other.
  auto codegen = [&](const char *target) {
    return run_quivane(dir.path(), {"codegen", std::string("--target=") + target, std::string("out_") + target});
  };
  {
    Result r = codegen("python");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_python/quivane");
    const std::string lib = read_file(pkg + "/project_lib.py");
    // The trailing comma in "[a, b, ]" is valid Python and part of the expected text. The path
    // keeps the names of the source program, project::add.
    EXPECT_NE(lib.find("        def add(quivane: Quivane, a: int, b: int) -> int:\n"
                       "            return Quivane.call(quivane, \"project::add\", [a, b, ])\n"),
              std::string::npos)
        << lib;
    EXPECT_NE(lib.find("def greet("), std::string::npos) << lib;
    EXPECT_EQ(lib.find("hidden"), std::string::npos) << lib;
    expect_python_check(dir.path(), pkg, dir.file("out_python"), kPyFunctionsCheck,
                        "/usr/bin/python3 -m py_compile out_python/quivane/project_lib.py && ");
  }
  {
    Result r = codegen("java");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_java/org/quivane/sdk");
    const std::string lib = read_file(pkg + "/project_lib.java");
    // In Java the run time is the first parameter too, and int becomes the boxed java.lang.Long,
    // which can hold null.
    EXPECT_NE(lib.find("public static java.lang.Long add(org.quivane.sdk.Quivane quivane,java.lang.Long a,"
                       "java.lang.Long b) throws java.io.IOException {\n"),
              std::string::npos)
        << lib;
    EXPECT_NE(lib.find(" greet("), std::string::npos) << lib;
    expect_java_compiles(dir.path(), pkg, "out_java/org/quivane/sdk");
  }
}

// ---- names the generated code gives its own parameters ----

// A field or a parameter may be named like the parameter through which the
// generated Python and Java functions get the SDK run time.
const char kRunTimeNames[] =
    "type Conf {\n"
    "  quivane: String?;\n"
    "  n: int;\n"
    "}\n"
    "\n"
    "@expose\n"
    "fn setup(quivane: String, n: int): int {\n"
    "  return n;\n"
    "}\n";

// The library is entered in q under its name before an object is created, as create is handed q
// and not the library. The string "named" goes to the field quivane, which shows that it is not
// mistaken for the run time passed just before it.
const char kPyRunTimeNamesCheck[] = PY_LIBRARY_CHECK R"PY(q.libs_by_name[project_lib.name_] = lib
lib.configure({}, {})
lib.init(q)
c = project_lib.project.Conf.create(q, "named", 4)
assert c.quivane() == "named" and c.n() == 4
assert project_lib.project.setup(q, "x", 2) == ("project::setup", ["x", 2])
print("ok")
)PY";

TEST(Sdk, FieldsAndParametersNamedQuivaneCompile) {
  TempDir dir;
  put(dir.file("project.qvl"), kRunTimeNames);
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=python", "out_python"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_python/quivane");
    const std::string lib = read_file(pkg + "/project_lib.py");
    // The function's own first parameter keeps the name quivane and the declared one becomes
    // quivane_. Both the signature and the argument list must use the new name; otherwise the run
    // time itself would be sent as the argument.
    EXPECT_NE(lib.find("        def setup(quivane: Quivane, quivane_: str, n: int) -> int:\n"
                       "            return Quivane.call(quivane, \"project::setup\", [quivane_, n, ])\n"),
              std::string::npos)
        << lib;
    // An accessor takes only self, so there is nothing for the field's name to clash with and it
    // stays quivane.
    EXPECT_NE(lib.find("            def quivane(self) -> str:\n"), std::string::npos) << lib;
    expect_python_check(dir.path(), pkg, dir.file("out_python"), kPyRunTimeNamesCheck,
                        "/usr/bin/python3 -m py_compile out_python/quivane/project_lib.py && ");
  }
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=java", "out_java"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_java/org/quivane/sdk");
    const std::string lib = read_file(pkg + "/project_lib.java");
    // Java forbids two parameters of one name just as Python does, and the same one of the two is
    // renamed.
    EXPECT_NE(lib.find("setup(org.quivane.sdk.Quivane quivane,java.lang.String quivane_,java.lang.Long n)"),
              std::string::npos)
        << lib;
    EXPECT_NE(lib.find("\t\t\tpublic java.lang.String quivane(){\n"), std::string::npos) << lib;
    expect_java_compiles(dir.path(), pkg, "out_java/org/quivane/sdk");
  }
}

// Members of a type named like the factory of its class: an exposed
// static function, an enum value, a static value and (in Python, where
// fields are methods too) a field.
const char kCreateMembers[] =
    "type Perm {\n"
    "  create: bool;\n"
    "  read: bool;\n"
    "}\n"
    "\n"
    "enum Action {\n"
    "  create;\n"
    "  remove;\n"
    "}\n"
    "\n"
    "type Limits {\n"
    "  n: int;\n"
    "  static create: int = 5;\n"
    "}\n"
    "\n"
    "type Account {\n"
    "  name: String;\n"
    "  @expose\n"
    "  static fn create(name: String): Account {\n"
    "    return Account { name: name };\n"
    "  }\n"
    "}\n";

// For each type, create builds a local object and create_ is the member that was declared with
// that name. Account.create_ goes through Quivane.call, and its path still says create, since the
// name is changed in the SDK alone. On Perm the member is a field accessor, and on Limits it is
// the static value 5, while Limits.create(q, 3) sets n to 3.
const char kPyCreateMembersCheck[] = PY_LIBRARY_CHECK R"PY(q.libs_by_name[project_lib.name_] = lib
lib.configure({}, {})
lib.init(q)
P = project_lib.project
assert P.Account.create_(q, "bob") == ("project::Account::create", ["bob"])
assert P.Account.create(q, "ann").name() == "ann"
assert P.Perm.create(q, True, False).create_() is True
assert P.Limits.create_(q) == 5 and P.Limits.create(q, 3).n() == 3
print("ok")
)PY";

TEST(Sdk, TypeMembersNamedCreateKeepBothTheFactoryAndThemselves) {
  TempDir dir;
  put(dir.file("project.qvl"), kCreateMembers);
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=python", "out_python"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_python/quivane");
    // No py_compile step is needed before this script: importing the module already compiles it.
    expect_python_check(dir.path(), pkg, dir.file("out_python"), kPyCreateMembersCheck);
  }
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=java", "out_java"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_java/org/quivane/sdk");
    const std::string lib = read_file(pkg + "/project_lib.java");
    // The static function has to give way because its parameters could coincide with those of the
    // factory. The path sent in the call keeps the declared name create.
    EXPECT_NE(lib.find(" create_(org.quivane.sdk.Quivane quivane,java.lang.String name) throws java.io.IOException {\n"
                       "\t\t\t\treturn (org.quivane.sdk.project_lib.project.Account) "
                       "org.quivane.sdk.Quivane.call(quivane,\"project::Account::create\", name);\n"),
              std::string::npos)
        << lib;
    // Java tells methods apart by their parameters, so create() without any can stand beside the
    // factory, which takes the run time. Python has one method per name and must rename the
    // accessor.
    EXPECT_NE(lib.find("\t\t\tpublic java.lang.Boolean create(){\n"), std::string::npos)
        << "a Java field accessor does not clash with the factory";
    expect_java_compiles(dir.path(), pkg, "out_java/org/quivane/sdk");
  }
  {
    // The variable gives the import path that is written into index.ts. It is relative to
    // web/sdk/project, so ../../runtime/index.js leads to web/runtime, and the same path holds
    // under build after compilation.
    Result r = run_quivane(dir.path(), {"codegen", "--target=ts", "web/sdk/project"},
                           {"QUIVANE_CODEGEN_TS_SDK=../../runtime/index.js"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fake type record gives two offsets, enough for these types with at most two fields. The
    // fake call notes path and arguments: create_ leaves one entry, while create makes an object
    // without a call and so adds none. The static value prints as 5n because int constants are
    // bigint.
    expect_ts_sdk_prints(
        dir,
        "import * as sdk from './build/sdk/project/index.js';\n"
        "const P = sdk.project;\n"
        "const abi = { type_by_fqn: { get: (n) => ({ n, generated_offsets: [0, 1], resolveGeneratedOffsets() {},"
        " resolveGeneratedOffsetWithValues() {} }) } };\n"
        "sdk.projectlib.init(abi);\n"
        "const calls = [];\n"
        "const g = { abi: { libs_by_name: new Map([['project', sdk.projectlib]]) },\n"
        "  call: (path, args) => { calls.push(path + JSON.stringify(args)); return Promise.resolve(null); } };\n"
        "await P.Account.create_('bob', g);\n"
        "const a = P.Account.create('ann', g);\n"
        "console.log(calls.join(' '), a instanceof P.Account, a.name, P.Limits.create_(g));\n",
        "project::Account::create[\"bob\"] true ann 5n\n");
  }
}

// Int constants at the limits of 64 bits, and one past what a double holds
// exactly: each language reads back every digit, TypeScript as a bigint as
// the accessors say.
const char kIntLimits[] =
    "type Limits {\n"
    "  n: int;\n"
    "  static top: int = 9223372036854775807;\n"
    "  static bottom: int = -9223372036854775808;\n"
    "  static odd: int = 9007199254740993;\n"
    "}\n"
    "\n"
    "enum Level {\n"
    "  low(-9007199254740993);\n"
    "}\n";

// The odd value is 2^53 + 1; a path through a double would turn 9007199254740993 into
// 9007199254740992. Python's integers have no limit, so plain equality shows whether a digit was
// lost. The enum value checks the same for a constant that belongs to a value and not to a static.
const char kPyIntLimitsCheck[] = PY_LIBRARY_CHECK R"PY(q.libs_by_name[project_lib.name_] = lib
lib.configure({}, {})
lib.init(q)
P = project_lib.project
assert P.Limits.top(q) == 9223372036854775807 and P.Limits.bottom(q) == -9223372036854775808
assert P.Limits.odd(q) == 9007199254740993
assert q.types_by_name["project::Level"].enum_values == [-9007199254740993]
print("ok")
)PY";

TEST(Sdk, IntConstantsKeepAllTheirDigits) {
  TempDir dir;
  put(dir.file("project.qvl"), kIntLimits);
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=python", "out_python"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_python/quivane");
    expect_python_check(dir.path(), pkg, dir.file("out_python"), kPyIntLimitsCheck);
  }
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=java", "out_java"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_java/org/quivane/sdk");
    // Without the L suffix Java would reject these as int literals. The lowest value is accepted
    // only with its minus sign directly in front, since 9223372036854775808L alone is out of
    // range.
    EXPECT_NE(read_file(pkg + "/project_lib.java")
                  .find("static_values = new java.lang.Object[]{9223372036854775807L,-9223372036854775808L,"
                        "9007199254740993L};"),
              std::string::npos);
    expect_java_compiles(dir.path(), pkg, "out_java/org/quivane/sdk");
  }
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=ts", "web/sdk/project"},
                           {"QUIVANE_CODEGEN_TS_SDK=../../runtime/index.js"});
    ASSERT_EQ(r.status, 0) << r.err;
    // typeof is printed with each value, so a number that happens to show the right digits would
    // still fail. The enum hands over name and value in turn, so level[0] is 'low' and level[1]
    // its constant.
    expect_ts_sdk_prints(
        dir,
        "import * as sdk from './build/sdk/project/index.js';\n"
        "const P = sdk.project;\n"
        "let level = [];\n"
        "const abi = { type_by_fqn: { get: (n) => ({ n, generated_offsets: [0], resolveGeneratedOffsets() {},"
        " resolveGeneratedOffsetWithValues(...v) { level = v; } }) } };\n"
        "sdk.projectlib.init(abi);\n"
        "const g = { abi: { libs_by_name: new Map([['project', sdk.projectlib]]) } };\n"
        "const all = [P.Limits.top(g), P.Limits.bottom(g), P.Limits.odd(g), level[1]];\n"
        "console.log(all.map((v) => typeof v + ' ' + v).join(', '));\n",
        "bigint 9223372036854775807, bigint -9223372036854775808, bigint 9007199254740993, "
        "bigint -9007199254740993\n");
  }
}

// Modules named like members of the library's class (its name, its
// configure and init operations, its mapped types) keep their classes, and
// the library its members.
const char kPyModuleNamesCheck[] = PY_LIBRARY_CHECK R"PY(q.libs_by_name[project_lib.name_] = lib
loaders, factories = {}, {}
lib.configure(loaders, factories)
lib.init(q)
assert lib.name() == "project_lib"
assert sorted(factories) == ["configure::Step", "init::Step", "mapped::Step", "name::Step"], sorted(factories)
assert project_lib.init_.setup(q, 1) == ("init::setup", [1])
assert project_lib.configure_.setup(q, 2) == ("configure::setup", [2])
assert project_lib.name__.setup(q, 3) == ("name::setup", [3])
assert project_lib.mapped.setup(q, 4) == ("mapped::setup", [4])
assert project_lib.name__.Step.create(q, 5).n() == 5
print("ok")
)PY";

TEST(Sdk, ModulesNamedLikeMembersOfTheLibraryClassKeepTheirClasses) {
  TempDir dir;
  put(dir.file("project.qvl"), "@include(\"src\");\n");
  // The same source goes into all four modules, so the module's name is the only difference
  // between them and any clash must come from it.
  for (const char *module : {"init", "configure", "name", "mapped"})
    put(dir.file(std::string("src/") + module + ".qvl"),
        "type Step {\n  n: int;\n}\n\n@expose\nfn setup(n: int): int {\n  return n;\n}\n");
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=python", "out_python"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_python/quivane");
    // The script expects init_ and configure_, but name__ with two underscores, as name_ is
    // already an attribute of the library class. The keys of the factories keep the plain module
    // names, such as init::Step.
    expect_python_check(dir.path(), pkg, dir.file("out_python"), kPyModuleNamesCheck);
  }
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=java", "out_java"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_java/org/quivane/sdk");
    const std::string lib = read_file(pkg + "/project_lib.java");
    // The class of module name is renamed in Java while the one of module init is not, so the rule
    // is not the same for all members of the library class.
    EXPECT_NE(lib.find("\tpublic static final class name_ {\n"), std::string::npos) << lib;
    EXPECT_NE(lib.find("\tpublic static final class init {\n"), std::string::npos)
        << "a Java method does not hide a class";
    expect_java_compiles(dir.path(), pkg, "out_java/org/quivane/sdk");
  }
}

// Types named like what the generated classes extend (Quivane, and in
// Python Generic) or are decorated with (in Python final and staticmethod)
// do not take its place for the classes and functions written after them.
const char kBaseNames[] =
    "type Quivane {\n  a: int;\n}\n\n"
    "type Generic {\n  b: int;\n}\n\n"
    "type final {\n  c: int;\n}\n\n"
    "type staticmethod {\n  d: int;\n}\n\n"
    "enum Level {\n  low;\n  high;\n}\n\n"
    "type Point {\n  x: int;\n  q: Quivane?;\n}\n\n"
    "type Box<T> {\n  value: T?;\n}\n\n"
    "type Pair<A, B> {\n  first: A?;\n  second: B?;\n}\n\n"
    "@expose\nfn make(q: Quivane, g: Generic?, l: Level): Point? {\n  return null;\n}\n";

// The classes get an underscore, Quivane_ or final_, but the registered names such as
// project::final do not change. isinstance is tested against the imported Quivane.Object, which
// shows that the class for the type Quivane still extends the run time's class. Point, Box and
// Pair come later in the source, where a hidden base or decorator would break them.
const char kPyBaseNamesCheck[] = PY_LIBRARY_CHECK R"PY(q.libs_by_name[project_lib.name_] = lib
factories = {}
lib.configure({}, factories)
lib.init(q)
P = project_lib.project
assert sorted(factories) == ["project::Box", "project::Generic", "project::Level", "project::Pair", "project::Point",
                             "project::Quivane", "project::final", "project::staticmethod"], sorted(factories)
mine = P.Quivane_.create(q, 4)
assert isinstance(mine, Quivane.Object) and mine.a() == 4
assert P.Point.create(q, 1, mine).q().a() == 4
assert P.Generic_.create(q, 2).b() == 2
assert P.final_.create(q, 5).c() == 5 and P.staticmethod_.create(q, 6).d() == 6
assert P.Box.create(q, 3).value() == 3
assert P.make(q, mine, None, None) == ("project::make", [mine, None, None])
print("ok")
)PY";

TEST(Sdk, TypesNamedLikeTheBasesOfTheClassesDoNotHideThem) {
  TempDir dir;
  put(dir.file("project.qvl"), kBaseNames);
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=python", "out_python"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_python/quivane");
    expect_python_check(dir.path(), pkg, dir.file("out_python"), kPyBaseNamesCheck);
  }
  {
    Result r = run_quivane(dir.path(), {"codegen", "--target=java", "out_java"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pkg = dir.file("out_java/org/quivane/sdk");
    // No expected text is compared for Java: a type that hid the base class would make the classes
    // after it fail to compile, and that is the property tested.
    expect_java_compiles(dir.path(), pkg, "out_java/org/quivane/sdk");
  }
}

// ---- TypeScript ----

// A field of a type parameter: `T | null` where it is nullable, so that a
// strict client can clear it; in a type that extends a generic one with
// concrete arguments (and so declares no parameter) it is any.
TEST(Sdk, TypeScriptFieldsOfTypeParametersInStrictClients) {
  if (!have("tsc")) GTEST_SKIP() << "tsc is not installed (Debian node-typescript)";
  TempDir dir;
  // tag is nullable and first is not, so the two forms T | null and T can be told apart. Circle
  // fixes T to int and inherits both fields.
  put(dir.file("project.qvl"),
      "abstract type Shape<T> {\n  tag: T?;\n  first: T;\n}\n\n"
      "type Circle extends Shape<int> {\n  r: float;\n}\n\n"
      "type Box<T> {\n  v: T?;\n}\n");
  Result r = run_quivane(dir.path(), {"codegen", "--target=ts", "web/sdk/project"},
                         {"QUIVANE_CODEGEN_TS_SDK=../../runtime/index.js"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string index = read_file(dir.file("web/sdk/project/index.ts"));
  EXPECT_NE(index.find("    tag: T | null;\n    first: T;\n"), std::string::npos) << index;
  // Circle declares no parameter, so T would be an unknown name in its class. any also includes
  // null, so no separate "| null" is written.
  EXPECT_NE(index.find("    tag: any;\n    first: any;\n    r: number;\n"), std::string::npos) << index;
  put(dir.file("web/runtime/index.ts"),
      "export type Value = any;\nexport type AbiType = any;\nexport type Quivane = any;\n"
      "export class QVObject { constructor(public $type: any, ...attributes: any[]) { } }\n"
      "export class QVEnum { constructor(type: any, offset: number, key: string, value: any) { } }\n");
  put(dir.file("web/project_n/index.ts"), "export const none = 0;\n");
  // The client assigns null to b.v and returns it as string | null. Under --strict both lines
  // compile only if the field's type admits null; c.tag does the same for the inherited field.
  put(dir.file("web/client.ts"),
      "import { project } from './sdk/project/index.js';\n"
      "export function clear(b: project.Box<string>, c: project.Circle): string | null {\n"
      "  b.v = null;\n  c.tag = null;\n  return b.v;\n}\n");
  // --noEmit limits the run to type checking, and client.ts is listed as an input so that its use
  // of the SDK is checked with it.
  Result tsc = run_shell(dir.file("web"),
                         "tsc --strict --noEmit --target es2020 --module es2020 --moduleResolution node "
                         "client.ts sdk/project/index.ts runtime/index.ts project_n/index.ts");
  EXPECT_EQ(tsc.status, 0) << tsc.out << tsc.err;
}

TEST(Sdk, TypeScriptCompilesWithTsc) {
  if (!have("tsc")) GTEST_SKIP() << "tsc is not installed (Debian node-typescript)";
  Project p;
  Result r = p.codegen("ts", "web/sdk/project", {"QUIVANE_CODEGEN_TS_SDK=../../runtime/index.js"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared: for TypeScript one file is written, and it is named once.
  EXPECT_EQ(r.out, "gen: web/sdk/project/index.ts\n");
  const std::string index = read_file(p.dir.file("web/sdk/project/index.ts"));
  EXPECT_NE(index.find("import * as $sdk from '../../runtime/index.js';\n"), std::string::npos);
  // Two conditions in one expression. If a function add is found, the result is npos and the check
  // fails; if not, the result is the position of ping, which must exist. The project declares no
  // exposed add.
  EXPECT_NE(index.find("  export function add") == std::string::npos ? index.find("  export function ping(")
                                                                      : std::string::npos,
            std::string::npos);
  // of is renamed here although Python keeps it, and int below keeps its name although Java
  // renames it: the list of reserved words belongs to the target.
  EXPECT_NE(index.find("    of_: string;\n"), std::string::npos) << "of is a TypeScript keyword";
  EXPECT_NE(index.find("    async_: boolean;\n"), std::string::npos);
  EXPECT_NE(index.find("    int: number | null;\n"), std::string::npos);
  // An int accepts bigint as well as number. The globalThis prefix makes the standard Map and
  // Array independent of types with those names in the project.
  EXPECT_NE(index.find("    tags: globalThis.Map<string, globalThis.Array<bigint | number>>;\n"), std::string::npos);
  // The source says Array<Box<Circle?>>; the mark for a nullable type argument is not carried into
  // the TypeScript type.
  EXPECT_NE(index.find("    boxes: globalThis.Array<shapes.Box<shapes.Circle>>;\n"), std::string::npos);
  EXPECT_NE(index.find("    static class_($g: $sdk.Quivane = globalThis.quivane.default): Kind {\n"), std::string::npos);
  // A function without parameters passes undefined in place of an argument list, because the
  // signal is the third argument of call and needs its place.
  EXPECT_NE(index.find("  export function nothing($g: $sdk.Quivane = globalThis.quivane.default, $signal?: "
                       "globalThis.AbortSignal): globalThis.Promise<unknown> {\n    return $g.call('shapes::nothing', undefined, $signal);\n"),
            std::string::npos);
  put(p.dir.file("web/runtime/index.ts"),
      "export class QVObject { constructor(public $type: any, ...attributes: any[]) { } }\n"
      "export class QVEnum { constructor(type: any, offset: number, key: string, value: any) { } }\n");
  put(p.dir.file("web/project_n/index.ts"), "export const none = 0;\n");
  put(p.dir.file("web/package.json"), "{\"type\": \"module\"}\n");
  Result tsc = run_shell(p.dir.file("web"),
                         "tsc --target es2020 --module es2020 --moduleResolution node --outDir build --rootDir . "
                         "sdk/project/index.ts runtime/index.ts project_n/index.ts");
  EXPECT_EQ(tsc.status, 0) << tsc.out << tsc.err;
  // Without node the test ends here and still counts as passed, having checked the text and the
  // compilation.
  if (!have("node")) return;
  // The library record registers and resolves every class.
  put(p.dir.file("web/check.mjs"),
      "import * as sdk from './build/sdk/project/index.js';\n"
      "const loaders = new Map(), factories = new Map();\n"
      "sdk.projectlib.configure(loaders, factories);\n"
      "const seen = [];\n"
      "const abi = { type_by_fqn: { get: (n) => ({ n, resolveGeneratedOffsets(...f) { seen.push(n + ':' + f.join(',')); },"
      " resolveGeneratedOffsetWithValues(...v) { seen.push(n + '=' + v.filter((x, i) => i % 2 == 0).join(',')); } }) } };\n"
      "sdk.projectlib.init(abi);\n"
      "console.log([...factories.keys()].sort().join(' '));\n"
      "console.log(seen.filter((s) => s.startsWith('shapes::Kind')).join(' '));\n");
  Result node = run_shell(p.dir.file("web"), "node check.mjs");
  EXPECT_EQ(node.status, 0) << node.err;
  // The first line lists the factories in sorted order, all five types of the module including the
  // abstract Shape. The second keeps the even positions of the enum's arguments, which are its
  // names; the odd ones are the values. The value named class appears there without an underscore.
  EXPECT_EQ(node.out,
            "shapes::Box shapes::Circle shapes::Kind shapes::Pair shapes::Shape\nshapes::Kind=circle,square,class\n")
      << node.err;
}

// Types named like the globals the generated code uses (Object, Promise,
// AbortSignal) do not take their place: the objects of the module are built
// and its functions give the standard Promise and take the standard
// AbortSignal.
TEST(Sdk, TypeScriptTypesNamedLikeGlobalsDoNotHideThem) {
  if (!have("tsc") || !have("node")) GTEST_SKIP() << "tsc or node is not installed";
  TempDir dir;
  put(dir.file("project.qvl"), "@include(\"src\");\n");
  // Point comes after the type Object and has a field of it, and first takes a Promise of the
  // module and gives one of the standard kind, so both meanings of each name are used in one file.
  put(dir.file("src/globals.qvl"),
      "type Object {\n  a: int;\n}\n\ntype Promise {\n  b: int;\n}\n\ntype AbortSignal {\n  c: int;\n}\n\n"
      "type Point {\n  x: int;\n  o: Object?;\n}\n\n@expose\nfn first(p: Promise?): int {\n  return 1;\n}\n");
  Result r = run_quivane(dir.path(), {"codegen", "--target=ts", "web/sdk/project"},
                         {"QUIVANE_CODEGEN_TS_SDK=../../runtime/index.js"});
  ASSERT_EQ(r.status, 0) << r.err;
  put(dir.file("web/runtime/index.ts"),
      "export class QVObject {\n  $attrs: any[];\n"
      "  constructor(public $type: any, ...attributes: any[]) { this.$attrs = attributes; }\n}\n"
      "export class QVEnum { constructor(type: any, offset: number, key: string, value: any) { } }\n");
  put(dir.file("web/project_n/index.ts"), "export const none = 0;\n");
  put(dir.file("web/package.json"), "{\"type\": \"module\"}\n");
  // A client's own code, checked: the call gives a standard Promise and
  // takes a standard AbortSignal.
  put(dir.file("web/client.ts"),
      "import * as sdk from './sdk/project/index.js';\n"
      "export function use(g: any): globalThis.Promise<string> {\n"
      "  return sdk.globals.first(null, g, new AbortController().signal).then((v) => String(v));\n"
      "}\n");
  // client.ts is compiled with --strict, and its function states globalThis.Promise<string> as its
  // result. If the generated signature meant the module's own Promise, the call of then would not
  // type-check.
  Result tsc = run_shell(dir.file("web"),
                         "tsc --strict --target es2020 --module es2020 --moduleResolution node --outDir build --rootDir . "
                         "sdk/project/index.ts runtime/index.ts project_n/index.ts client.ts");
  EXPECT_EQ(tsc.status, 0) << tsc.out << tsc.err;
  // The offsets [1, 0] say where each field is stored, so they differ from the order of
  // declaration: x, the first field, is read from slot 1, which holds 7, and o from slot 0, which
  // holds the object whose a is 41. Equal orders would not show whether the offsets are used.
  put(dir.file("web/check.mjs"),
      "import * as sdk from './build/sdk/project/index.js';\n"
      "const type = { generated_offsets: [1, 0] };\n"
      "const o = new sdk.globals.Object({ generated_offsets: [0] }, 41);\n"
      "const p = new sdk.globals.Point(type, o, 7);\n"
      "console.log(p.x, p.o.a, p.o instanceof sdk.globals.Object);\n");
  Result node = run_shell(dir.file("web"), "node check.mjs");
  EXPECT_EQ(node.status, 0) << node.err;
  EXPECT_EQ(node.out, "7 41 true\n") << node.err;
}

// Names no member of a JavaScript class may take: a property named
// constructor, a static member named prototype.
TEST(Sdk, TypeScriptMembersNamedConstructorOrPrototypeLoad) {
  if (!have("tsc") || !have("node")) GTEST_SKIP() << "tsc or node is not installed";
  TempDir dir;
  // The two names are tried in all their roles: as fields, as an enum value, as a static value, as
  // a static function and as a method of an instance. Model has both a static value and a method
  // named prototype.
  put(dir.file("project.qvl"),
      "type Car {\n  constructor: String;\n  prototype: bool;\n  name: String;\n}\n\n"
      "enum Stage {\n  prototype;\n  series;\n}\n\n"
      "type Model {\n  n: int;\n  static prototype: int = 7;\n"
      "  @expose\n  static fn constructor(n: int): int {\n    return n;\n  }\n"
      "  @expose\n  fn prototype(): int {\n    return 1;\n  }\n}\n");
  Result r = run_quivane(dir.path(), {"codegen", "--target=ts", "web/sdk/project"},
                         {"QUIVANE_CODEGEN_TS_SDK=../../runtime/index.js"});
  ASSERT_EQ(r.status, 0) << r.err;
  // c.constructor must still be the class itself, so the field is reached as constructor_. As a
  // field, prototype keeps its name; as a static it becomes prototype_, since a class's own
  // prototype property cannot be replaced. The method prototype_ gets no arguments, so the
  // recorder adds "()", while the static function sends [3]. Both paths keep the declared names.
  expect_ts_sdk_prints(
      dir,
      "import * as sdk from './build/sdk/project/index.js';\n"
      "const P = sdk.project;\n"
      "const abi = { type_by_fqn: { get: (n) => ({ n, generated_offsets: [0, 1, 2], resolveGeneratedOffsets() {},"
      " resolveGeneratedOffsetWithValues() {} }) } };\n"
      "sdk.projectlib.init(abi);\n"
      "const calls = [];\n"
      "const g = { abi: { libs_by_name: new Map([['project', sdk.projectlib]]) },\n"
      "  call: (path, args) => { calls.push(path + (args === undefined ? '()' : JSON.stringify(args)));"
      " return Promise.resolve(null); } };\n"
      "const c = P.Car.create('Ferrari', true, 'F40', g);\n"
      "await P.Model.constructor_(3, g);\n"
      "await P.Model.create(1, g).prototype_(g);\n"
      "console.log(c.constructor === P.Car, c.constructor_, c.prototype, c.name, P.Model.prototype_(g),\n"
      "  Object.keys(c).join(','), calls.join(' '));\n",
      "true Ferrari true F40 7n $type,$attrs,constructor_,prototype,name "
      "project::Model::constructor[3] project::Model::prototype()\n");
}

// ---- shared ----

TEST(Sdk, SameProgramGivesByteIdenticalFiles) {
  for (const char *target : {"python", "java", "ts"}) {
    // The two projects lie in different temporary directories, so a path written into the output
    // would show up as a difference, as would an order that changes from one run to the next.
    Project a, b;
    ASSERT_EQ(a.codegen(target, "out").status, 0) << target;
    ASSERT_EQ(b.codegen(target, "out").status, 0) << target;
    // diff -r also reports a file that exists on one side only, so status 0 means the same set of
    // files with the same bytes.
    Result diff = run_shell("/", "diff -r " + shell_quote(a.dir.file("out")) + " " + shell_quote(b.dir.file("out")));
    EXPECT_EQ(diff.status, 0) << target << ": " << diff.out;
  }
}

// Every target names each file it writes on a line "gen: <path>", and
// those are all the files under the output directory.
TEST(Sdk, EveryTargetNamesTheFilesItWrites) {
  for (const char *target : {"python", "java", "ts"}) {
    Project p;
    Result r = p.codegen(target, "out");
    ASSERT_EQ(r.status, 0) << target << ": " << r.err;
    Result files = run_shell(p.dir.path(), "find out -type f | sort");
    ASSERT_EQ(files.status, 0);
    std::string expected;
    size_t start = 0;
    // Turns each line of the listing into the line the command should have printed. find ends each
    // path with a newline, so the search for the end succeeds for each line and start moves past
    // it.
    while (start < files.out.size()) {
      const size_t end = files.out.find('\n', start);
      expected += "gen: " + files.out.substr(start, end - start) + "\n";
      start = end + 1;
    }
    EXPECT_FALSE(expected.empty()) << target;
    // The order in which files are written is not part of the rule, so the output is sorted too.
    // The same sort is used on both sides to avoid different collation, and the shared prefix
    // "gen: " does not change the order. printf '%s' passes the text on unchanged.
    Result sorted = run_shell(p.dir.path(), "printf '%s' " + shell_quote(r.out) + " | sort");
    EXPECT_EQ(sorted.out, expected) << target;
  }
}

// Clients call the runtime's own functions with the declared parameters:
// setting a password takes the user's name and the new password.
TEST(Sdk, RuntimeFunctionsTakeTheirDeclaredParameters) {
  struct Case {
    const char *target, *file, *signature;
    std::vector<std::string> env;
  };
  // Python and Java write the standard library beside the project's own file, while for TypeScript
  // the variable QUIVANE_LIB selects it as the one to write. pass is a keyword in Python only, so
  // the second parameter is pass_ there and pass in the other two.
  const Case cases[] = {
      {"ts", "out/index.ts",
       "    static setPassword(name: string, pass: string, $g: $sdk.Quivane = globalThis.quivane.default, $signal?: "
       "globalThis.AbortSignal): globalThis.Promise<boolean> {\n"
       "      return $g.call('runtime::User::setPassword', [name, pass], $signal);\n",
       {"QUIVANE_LIB=std"}},
      {"python", "out/quivane/std.py",
       "            def setPassword(quivane: Quivane, name: str, pass_: str) -> bool:\n"
       "                return Quivane.call(quivane, \"runtime::User::setPassword\", [name, pass_, ])\n",
       {}},
      {"java", "out/org/quivane/sdk/std.java",
       "public static java.lang.Boolean setPassword(org.quivane.sdk.Quivane quivane,java.lang.String name,"
       "java.lang.String pass) throws java.io.IOException {\n"
       "\t\t\t\treturn (java.lang.Boolean) org.quivane.sdk.Quivane.call(quivane,\"runtime::User::setPassword\", name, "
       "pass);\n",
       {}},
  };
  for (const Case &c : cases) {
    Project p;
    ASSERT_EQ(p.codegen(c.target, "out", c.env).status, 0) << c.target;
    const std::string text = read_file(p.dir.file(c.file));
    EXPECT_NE(text.find(c.signature), std::string::npos) << c.target;
  }
}

TEST(Sdk, FailuresEndWithStatus20) {
  {
    Project p;
    Result r = p.codegen("rust", "out");
    EXPECT_EQ(r.status, 20);
    // The unknown target is named in the message, and the check after it shows that the output
    // directory is not created before the target is known to be valid.
    EXPECT_NE(r.err.find("unknown codegen target 'rust'"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(p.dir.file("out")));
  }
  for (const char *target : {"python", "java", "ts"}) {
    Project p;
    // An ordinary file stands at the output path, so no directory can be made there.
    put(p.dir.file("blocked"), "a file where the output directory goes");
    Result r = p.codegen(target, "blocked");
    EXPECT_EQ(r.status, 20) << target;
    EXPECT_NE(r.err.find("blocked"), std::string::npos) << target << ": " << r.err;
    // No file was written, so none is named as written.
    EXPECT_EQ(r.out, "") << target;
  }
  // A module named after a file name that no target can hold as a name.
  for (const char *target : {"python", "java", "ts"}) {
    Project p;
    // The module takes its name from the file, and '-' cannot be part of an identifier in any of
    // the three languages. All names are examined before output begins, as the missing directory
    // shows.
    put(p.dir.file("src/odd-name.qvl"), "type T { a: int; }\n");
    Result r = p.codegen(target, "out");
    EXPECT_EQ(r.status, 20) << target;
    EXPECT_NE(r.err.find("the name 'odd-name' cannot be a"), std::string::npos) << target << ": " << r.err;
    EXPECT_FALSE(file_exists(p.dir.file("out"))) << target;
  }
  {
    Project p;
    // The output directory is left out. A wrong command line ends with 1 and a fixed message,
    // unlike the failures of generation around it, which end with 20.
    Result r = run_quivane(p.dir.path(), {"codegen", "--target=python"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wrong number of arguments\n");
  }
  // A --lib that names no library of the program: a typo, a module or a
  // function is no library.
  for (const char *lib : {"sdt", "shapes", "hidden"}) {
    for (const char *target : {"python", "java", "ts"}) {
      Project p;
      Result r = run_quivane(p.dir.path(), {"codegen", std::string("--target=") + target, std::string("--lib=") + lib, "out"});
      EXPECT_EQ(r.status, 20) << lib << " " << target;
      EXPECT_EQ(r.err, std::string("no library named '") + lib + "' in the program\n") << target;
      EXPECT_FALSE(file_exists(p.dir.file("out"))) << lib << " " << target;
    }
  }
  {
    Project p;
    // The counterpart of the failures above: std is a library of the program, so the option
    // accepts it and index.ts is written for it.
    Result r = run_quivane(p.dir.path(), {"codegen", "--target=ts", "--lib=std", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(p.dir.file("out/index.ts")));
  }
}

}  // namespace
