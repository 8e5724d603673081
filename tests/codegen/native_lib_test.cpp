// The generate command: the C interface of a native library compiles with
// gcc, binds the author's natives when the runtime loads the library, and
// carries the library's sources byte for byte.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "codegen_support.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "compiler/resolver.h"
#include "machine/link.h"
#include "qv/library.h"

// What the generated library calls in the runtime, linked into this test
// program so that the library can be loaded here too.
const void *codegen_test_runtime_used[] = {
    (const void *)&qv_machine__set_result,          (const void *)&qv_program_compiler_context__program,
    (const void *)&qv_program_compiler_context__error_code, (const void *)&qv_core_string__create_from,
    (const void *)&qv_object__un_mark,              (const void *)&qv_object__get_offset,
};

namespace {

using namespace codegen_test;

// Names the directory level under home/targets/ where the tests install a library, as in
// home/targets/<this>/libs/geom/1.0. The runs get home through QUIVANE_HOME, so the value has to
// agree with the target directory in which the executable looks for libraries.
const char kTarget[] = "x86_64-v3-linux-glibc";

// The library: types, an enum, an unserializable native type and natives
// with every kind of parameter. Lines end in CR LF; "//" and quotes sit
// inside string literals.
const char kGeom[] =
    "// Geometry natives: \"//\" inside a string must survive, \"quotes\" \\ too.\r\n"
    "enum Color {\r\n"
    "  red;\r\n"
    "  green(\"vert // not a comment\");\r\n"
    "  blue;\r\n"
    "}\r\n"
    "\r\n"
    "type Point {\r\n"
    "  x: float;\r\n"
    "  y: float;\r\n"
    "  label: String?;\r\n"
    "  native fn norm2(): float;\r\n"
    "  static native fn describe(p: Point, c: Color): String;\r\n"
    "}\r\n"
    "\r\n"
    "@unserializable\r\n"
    "native type Scratch {\r\n"
    "  native fn size(): int;\r\n"
    "}\r\n"
    "\r\n"
    "native fn add(a: int, b: int): int;\r\n"
    "native fn kinds(i: int, f: float, b: bool, c: char, s: String, t: time, d: duration, n: int?, col: Color,\r\n"
    "                v: any, p: Point?): String;\r\n"
    "native fn nodes(n: node<Point>, s: nodeTime<float>): bool;\r\n"
    "native fn stored(n: node<Point>): String;";  // no newline at the end

// A second module of the library, on a line longer than one piece of the
// embedded source.
std::string long_module() {
  // The long line is a comment, so it strains the embedding of the source without changing what
  // the module does. The function after it calls the one before it: again(21) gives 42 only if the
  // text on both sides of the long line survived.
  std::string s = "fn twice(x: int): int { return x * 2; }\n// ";
  s.append(5000, 'w');
  s += "\nfn again(x: int): int { return twice(x); }\n";
  return s;
}

// The natives, written by the library's author against the generated header.
const char kNatives[] = R"C(
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <qv/geom.h>

static double field_f(qv_object_t *o, uint32_t field, qv_machine_t *ctx) {
  qv_type_t tag = 0;
  qv_slot_t s;
  s.u = qv_object__get_offset(o, field, &tag, qv_native__program(ctx));
  return tag == QV_FLOAT ? s.f : 0.0;
}

static void result_text(qv_machine_t *ctx, const char *text) {
  qv_object_t *s = qv_core_string__create_from(text, strlen(text));
  qv_machine__set_result(ctx, (uint64_t)(uintptr_t)s, QV_OBJECT);
  qv_object__un_mark(s, ctx);
}

void qv_geom__add(qv_machine_t *ctx) {
  qv_machine__set_result(ctx, (uint64_t)(qv_geom_add_a(ctx) + qv_geom_add_b(ctx)), QV_INT);
}

void qv_geom_Point__norm2(qv_machine_t *ctx) {
  qv_object_t *self = qv_native__receiver(ctx).o;
  const double x = field_f(self, qv_geom_Point_x, ctx), y = field_f(self, qv_geom_Point_y, ctx);
  qv_slot_t r;
  r.f = sqrt(x * x + y * y);
  qv_machine__set_result(ctx, r.u, QV_FLOAT);
}

void qv_geom_Point__describe(qv_machine_t *ctx) {
  char text[128];
  qv_object_t *p = qv_geom_Point_describe_p(ctx).o;
  const uint32_t color = (uint32_t)(qv_geom_Point_describe_c(ctx).u >> 32);
  snprintf(text, sizeof text, "(%g,%g)%s/%u", field_f(p, qv_geom_Point_x, ctx), field_f(p, qv_geom_Point_y, ctx),
           color == qv_geom_Color_blue ? "blue" : "other", qv_geom_Color_size);
  result_text(ctx, text);
}

void qv_geom__kinds(qv_machine_t *ctx) {
  char text[256];
  const qv_core_string_t *s = (const qv_core_string_t *)qv_geom_kinds_s(ctx).o;
  snprintf(text, sizeof text, "i=%lld f=%g b=%d c=%c s=%.*s t=%lld d=%lld n=%s col=%u v=%g p=%s",
           (long long)qv_geom_kinds_i(ctx), qv_geom_kinds_f(ctx), (int)qv_geom_kinds_b(ctx),
           (char)qv_geom_kinds_c(ctx), (int)s->length, s->bytes, (long long)qv_geom_kinds_t(ctx),
           (long long)qv_geom_kinds_d(ctx), qv_geom_kinds_n_type(ctx) == QV_NULL ? "null" : "set",
           (unsigned)(qv_geom_kinds_col(ctx).u >> 32),
           qv_geom_kinds_v_type(ctx) == QV_FLOAT ? qv_geom_kinds_v(ctx).f : -1.0,
           qv_geom_kinds_p_type(ctx) == QV_OBJECT ? "point" : "none");
  result_text(ctx, text);
}

void qv_geom__nodes(qv_machine_t *ctx) {
  qv_machine__set_result(ctx, qv_geom_nodes_n(ctx) != 0 && qv_geom_nodes_s(ctx) != 0, QV_BOOL);
}

void qv_geom__stored(qv_machine_t *ctx) {
  result_text(ctx, qv_geom_stored_n(ctx) != 0 ? "a node" : "no node");
}

qv_object_t *qv_geom_Scratch__create(void) { return 0; }
void qv_geom_Scratch__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) { (void)self_ptr; (void)ctx; }
void qv_geom_Scratch__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  (void)self_ptr;
  (void)prog;
  qv_buffer__add_cstr(buf, "{}");
}
void qv_geom_Scratch__size(qv_machine_t *ctx) { qv_machine__set_result(ctx, 0, QV_INT); }
)C";

// The label holds escaped quotes and "//" so that the project's own text is a test of string
// scanning too. The call of kinds passes one argument for each of its eleven parameters, with null
// for the nullable int, so that each reader macro in the natives is used once with a known value.
// The result is one string, which lets a single comparison cover all the natives.
const char kProject[] =
    "@library(\"geom\", \"1.0\");\r\n"
    "use geom;\r\n"
    "use more;\r\n"
    "\r\n"
    "fn main(): String {\r\n"
    "  var p = Point { x: 3.0, y: 4.0, label: \"a \\\"b\\\" // c\" };\r\n"
    "  var k = kinds(7, 2.5, true, 'z', \"str\", time::new(5, DurationUnit::seconds),\r\n"
    "                duration::new(2, DurationUnit::minutes), null, Color::green, 1.5, p);\r\n"
    "  var n = node<Point>::new(p);\r\n"
    "  return \"${add(40, 2)} ${p.norm2()} ${Point::describe(p, Color::blue)} ${k} ${stored(n)} ${again(21)}\";\r\n"
    "}\r\n";

// A work directory holding the installed library and the project.
struct Workspace {
  TempDir root;
  // lib_dir is the installed library, project is where the program runs, and gen receives the
  // generated C files. Keeping them apart means that the project sees the library only through
  // QUIVANE_HOME and its own qvdata/libs.
  std::string lib_dir, project, gen;

  Workspace() {
    // The last two path parts repeat the name and number in the project's @library("geom", "1.0")
    // line; changing one side alone would leave the library unfound.
    lib_dir = root.file(std::string("home/targets/") + kTarget + "/libs/geom/1.0");
    project = root.file("project");
    gen = root.file("gen");
    put(lib_dir + "/geom.qvl", kGeom);
    put(lib_dir + "/more.qvl", long_module());
    put(project + "/project.qvl", kProject);
    // Nothing is written into gen before the executable runs there, so the directory has to be
    // made here; the others come into being through put.
    qv_common__mkpath(gen.c_str());
  }
};

// Builds a command line for a shared object. The paths are quoted, but sources goes in as it is,
// since it may list several files separated by spaces; relative names are taken from the directory
// in which the command runs. -Werror turns a warning in the generated code into a failure, and -lm
// comes after the sources that need sqrt.
std::string gcc(const std::string &out, const std::string &sources, const std::string &includes) {
  return "gcc -Wall -Werror -shared -fPIC -I " + shell_quote(includes) + " -I " +
         shell_quote(std::string(QV_SOURCE_DIR) + "/include") + " " + sources + " -o " + shell_quote(out) + " -lm";
}

// Follows one library through its whole life: generate its C interface, compile it together with
// the author's natives, run a project that calls them, load the same object into this process to
// inspect it, and finally install the object beside the sources for a second project. Each stage
// uses files of the stage before, hence the ASSERTs on the early ones.
TEST(NativeLibrary, GeneratedInterfaceCompilesLoadsAndRunsTheNatives) {
  if (!have("gcc")) GTEST_SKIP() << "gcc is not installed";
  Workspace w;
  // The directory holds two modules, geom and more, while the last argument names the library;
  // both modules therefore end up in one header and one source file named after the library.
  Result g = run_quivane(w.gen, {"generate", w.lib_dir, "geom"});
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string header = read_file(w.gen + "/include/qv/geom.h");
  const std::string source = read_file(w.gen + "/src/geom.c");
  // Parameter readers through the slot members of qv/value.h; tags where a
  // slot may hold several kinds.
  EXPECT_NE(header.find("#define qv_geom_add_a(ctx) (qv_native__arg((ctx), 0).i)\n"), std::string::npos);
  // The index is the parameter's position from 0 and the member follows its type: f is the second
  // parameter of kinds and a float, hence 1 and .f.
  EXPECT_NE(header.find("#define qv_geom_kinds_f(ctx) (qv_native__arg((ctx), 1).f)\n"), std::string::npos);
  // n is the eighth parameter, hence index 7. It is nullable, so the value alone cannot tell null
  // from a number and a second macro reads the tag.
  EXPECT_NE(header.find("#define qv_geom_kinds_n_type(ctx) qv_native__arg_type((ctx), 7)\n"), std::string::npos);
  // Node parameters are read as plain unsigned numbers, which the natives compare with 0.
  EXPECT_NE(header.find("#define qv_geom_nodes_s(ctx) (qv_native__arg((ctx), 1).u)\n"), std::string::npos);
  // The size is the count of values in Color: red, green and blue.
  EXPECT_NE(header.find("#define qv_geom_Color_size 3u\n"), std::string::npos);
  EXPECT_EQ(header.find("qv_geom_Scratch_"), std::string::npos) << "a native type has no field indexes";
  EXPECT_NE(source.find("#include <qv/geom.h>\n"), std::string::npos);
  // For a type marked @unserializable the shared save function is installed, so the author writes
  // none; the next line checks that no save function of the type's own is mentioned.
  EXPECT_NE(source.find("type_ptr->header.save = qv_unserializable__save;\n"), std::string::npos);
  EXPECT_EQ(source.find("qv_geom_Scratch__save"), std::string::npos);

  put(w.gen + "/natives.c", kNatives);
  // gcc does not create the directory of its output, so mkdir has to come first. The project loads
  // the object from qvdata/libs under its own directory, by the name of the library.
  Result cc = run_shell(w.gen, "mkdir -p " + shell_quote(w.project + "/qvdata/libs") + " && " +
                            gcc(w.project + "/qvdata/libs/geom.so", "src/geom.c natives.c", "include"));
  ASSERT_EQ(cc.status, 0) << cc.out << cc.err;
  EXPECT_EQ(cc.err, "") << "warnings";

  Result r = run_quivane(w.project, {"run"}, {"QUIVANE_HOME=" + w.root.file("home")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The parts in order: 40 + 2 is 42; the length of (3,4) is 5.0; describe prints the point,
  // "blue" and the enum size 3. In kinds, 5 seconds are 5000000 and 2 minutes 120000000, both in
  // microseconds, and green is value 1, counted from 0. stored sees a node that is not 0, and
  // again(21) doubles to 42. The outer quotes belong to the output, as the result is printed as a
  // string literal.
  EXPECT_EQ(r.out,
            "\"42 5.0 (3,4)blue/3 i=7 f=2.5 b=1 c=z s=str t=5000000 d=120000000 n=null col=1 v=1.5 p=point "
            "a node 42\"")
      << r.err;

  // The embedded sources are the files, byte for byte, and the library's
  // compile function compiles them into a program.
  void *so = dlopen((w.project + "/qvdata/libs/geom.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  // RTLD_LAZY binds the functions the library calls when they are first used, and RTLD_LOCAL keeps
  // its symbols away from objects loaded later. What it needs from the runtime comes from this
  // test program.
  ASSERT_NE(so, nullptr) << dlerror();
  // dlsym gives the address of the variable, not its value. The variable is itself a pointer to
  // text, so the result is a pointer to a pointer and is dereferenced once before the comparison.
  auto *geom_src = static_cast<const char **>(dlsym(so, "qv_geom_src"));
  auto *more_src = static_cast<const char **>(dlsym(so, "qv_more_src"));
  ASSERT_TRUE(geom_src != nullptr && more_src != nullptr);
  EXPECT_EQ(std::string(*geom_src), std::string(kGeom));
  EXPECT_EQ(std::string(*more_src), long_module());
  // The symbol carries the library's name, not a module's: one function compiles all the modules
  // of the library into the given context.
  auto compile = reinterpret_cast<void (*)(qv_program_compiler_context_t *)>(dlsym(so, "qv_lib_geom__compile"));
  ASSERT_NE(compile, nullptr);
  qv_program_t program;
  // The program lives on the stack with undefined contents, so it is zeroed before a context is
  // built around it.
  memset(&program, 0, sizeof program);
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&program, nullptr);
  // The standard library goes in first, because geom uses names such as String that it does not
  // declare. Resolving comes after both, when all the declarations are known, and is left out
  // after a compile error so that the first error code is the one reported.
  qv_lib_std__compile(ctx);
  compile(ctx);
  if (ctx->error_code == 0) qv_program__resolve(ctx);
  EXPECT_EQ(ctx->error_code, 0u);
  // Index 0 stands for a module that was not found, which is why the check below compares with 0.
  // The 4 is the length of "geom", as the symbol lookup takes text and length.
  const uint32_t geom = qv_program__resolve_module(&program, qv_program__resolve_symbol(&program, "geom", 4));
  EXPECT_NE(geom, 0u);
  // A module records the symbol of the library it came from. Here module and library share the
  // name geom, so one symbol serves for both lookups.
  EXPECT_EQ(program.modules.table.data[geom].lib, qv_program__resolve_symbol(&program, "geom", 4));
  // The context refers to the program, so it goes first. The library is unloaded last, when no
  // program is left that could hold the addresses of its natives.
  qv_program_compiler_context__finalize(ctx);
  qv_program__finalize(&program);
  dlclose(so);

  // A shared object shipped beside the library's sources is copied to where
  // a run loads it from.
  std::filesystem::copy_file(w.project + "/qvdata/libs/geom.so", w.lib_dir + "/geom.so");
  // A new project without qvdata/libs: had the first project been reused, the object built there
  // earlier would hide whether the copy takes place.
  const std::string fresh = w.root.file("fresh");
  put(fresh + "/project.qvl", kProject);
  Result shipped = run_quivane(fresh, {"run"}, {"QUIVANE_HOME=" + w.root.file("home")});
  EXPECT_EQ(shipped.status, 0) << shipped.err;
  // Comparing with the first run's output shows that the copied object binds the same natives.
  EXPECT_EQ(shipped.out, r.out) << shipped.err;
  EXPECT_TRUE(std::filesystem::exists(fresh + "/qvdata/libs/geom.so"));
}

TEST(NativeLibrary, StandardLibraryInterfaceCompiles) {
  if (!have("gcc")) GTEST_SKIP() << "gcc is not installed";
  TempDir d;
  // In the source tree each standard module has a directory of its own, lib/core/core.qvl and so
  // on, whereas generate takes the modules of a library from one directory. They are therefore
  // gathered in std/ first.
  for (const char *name : {"core", "io", "math", "runtime", "util"})
    put(d.file(std::string("std/") + name + ".qvl"),
        read_file(std::string(QV_SOURCE_DIR) + "/lib/" + name + "/" + name + ".qvl"));
  Result g = run_quivane(d.path(), {"generate", "std", "std"});
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string source = read_file(d.file("src/std.c"));
  // core first in the compile function, then the others in name order.
  const size_t core = source.find("qv_program__compile(ctx, qv_core_src, \"core.qvl\"");
  const size_t io = source.find("qv_program__compile(ctx, qv_io_src, \"io.qvl\"");
  const size_t util = source.find("qv_program__compile(ctx, qv_util_src, \"util.qvl\"");
  ASSERT_TRUE(core != std::string::npos && io != std::string::npos && util != std::string::npos);
  EXPECT_TRUE(core < io && io < util);
  // -fsyntax-only checks the file without producing an object, so the natives of the standard
  // library need not be present.
  Result cc = run_shell(d.path(), "gcc -Wall -Werror -fsyntax-only -I include -I " +
                                      shell_quote(std::string(QV_SOURCE_DIR) + "/include") + " src/std.c");
  EXPECT_EQ(cc.status, 0) << cc.err;
  EXPECT_EQ(cc.err, "");
}

TEST(NativeLibrary, LifecycleHooksAreDeclaredAndInstalled) {
  if (!have("gcc")) GTEST_SKIP() << "gcc is not installed";
  TempDir d;
  put(d.file("lib/alpha.qvl"), "native fn one(): int;\n");
  put(d.file("lib/beta.qvl"), "type T { a: int; }\n");
  // The option asks for start and stop hooks. Without it the author would have to define none, so
  // the flag is what makes the declarations looked for below appear.
  Result g = run_quivane(d.path(), {"generate", "--lifecycle", "lib", "pair"});
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string source = read_file(d.file("src/pair.c"));
  // beta declares no native function at all and still gets both hooks: they belong to the module,
  // not to its natives.
  for (const char *m : {"alpha", "beta"}) {
    const std::string mod(m);
    EXPECT_NE(source.find("extern bool qv_" + mod + "__start(qv_program_module_t *mod);\n"), std::string::npos);
    // The text is compared byte for byte, so the spacing around '=' is part of what the generator
    // has to produce.
    EXPECT_NE(source.find("prg->modules.table.data[mod].lifecycle.stop =qv_" + mod + "__stop;\n"),
              std::string::npos);
  }
  // Defines the four hooks and the one native that the generated source refers to. Functions of
  // the runtime, such as qv_machine__set_result, may stay undefined, since a shared object can be
  // linked with open references.
  put(d.file("impl.c"),
      "#include <qv/pair.h>\n"
      "bool qv_alpha__start(qv_program_module_t *mod) { (void)mod; return true; }\n"
      "bool qv_alpha__stop(qv_program_module_t *mod) { (void)mod; return true; }\n"
      "bool qv_beta__start(qv_program_module_t *mod) { (void)mod; return true; }\n"
      "bool qv_beta__stop(qv_program_module_t *mod) { (void)mod; return true; }\n"
      "void qv_alpha__one(qv_machine_t *ctx) { qv_machine__set_result(ctx, 1, QV_INT); }\n");
  Result cc = run_shell(d.path(), gcc(d.file("pair.so"), "src/pair.c impl.c", "include"));
  EXPECT_EQ(cc.status, 0) << cc.err;
  EXPECT_EQ(cc.err, "");
}

// A native that an abstract type declares is one function shared by every
// type that inherits it: the declaring type's native serves them all, and
// each subtype's own natives serve that subtype alone.
TEST(NativeLibrary, InheritedNativesKeepTheDeclaringTypesBody) {
  if (!have("gcc")) GTEST_SKIP() << "gcc is not installed";
  TempDir d;
  const std::string lib = d.file(std::string("home/targets/") + kTarget + "/libs/zoo/1.0");
  // Three cases in one library: legs is native in the abstract type and inherited by both animals;
  // sound is abstract there and native in each subtype; width sits in a generic type that two
  // types extend with different arguments.
  put(lib + "/zoo.qvl",
      "abstract type Animal {\n"
      "  name: String;\n"
      "  native fn legs(): int;\n"
      "  abstract fn sound(): int;\n"
      "}\n"
      "type Bird extends Animal { native fn sound(): int; }\n"
      "type Cat extends Animal { native fn sound(): int; }\n"
      "abstract type Box<T> { native fn width(): int; }\n"
      "type IntBox extends Box<int> { }\n"
      "type StrBox extends Box<String> { }\n");
  Result g = run_quivane(d.path(), {"generate", lib, "zoo"});
  ASSERT_EQ(g.status, 0) << g.err;
  // One function per declaring type is enough. There is none for legs under Bird or Cat, nor for
  // width under IntBox or StrBox, and each returns a different number so that a wrong binding
  // shows up in the output.
  put(d.file("impl.c"),
      "#include <qv/zoo.h>\n"
      "void qv_zoo_Animal__legs(qv_machine_t *ctx) { qv_machine__set_result(ctx, 4, QV_INT); }\n"
      "void qv_zoo_Bird__sound(qv_machine_t *ctx) { qv_machine__set_result(ctx, 1, QV_INT); }\n"
      "void qv_zoo_Cat__sound(qv_machine_t *ctx) { qv_machine__set_result(ctx, 2, QV_INT); }\n"
      "void qv_zoo_Box__width(qv_machine_t *ctx) { qv_machine__set_result(ctx, 7, QV_INT); }\n");
  const std::string project = d.file("project");
  // The variable a has the declared type Animal but holds the Cat, so a.sound() shows whether the
  // call follows the object or the declaration.
  put(project + "/project.qvl",
      "@library(\"zoo\", \"1.0\");\n"
      "use zoo;\n"
      "fn main(): String {\n"
      "  var b = Bird { name: \"b\" };\n"
      "  var c = Cat { name: \"c\" };\n"
      "  var a: Animal = c;\n"
      "  return \"${b.legs()} ${b.sound()} ${c.legs()} ${c.sound()} ${a.legs()} ${a.sound()} \" +\n"
      "    \"${IntBox { }.width()} ${StrBox { }.width()}\";\n"
      "}\n");
  Result cc = run_shell(d.path(), "mkdir -p " + shell_quote(project + "/qvdata/libs") + " && " +
                                      gcc(project + "/qvdata/libs/zoo.so", "src/zoo.c impl.c", "include"));
  ASSERT_EQ(cc.status, 0) << cc.out << cc.err;
  EXPECT_EQ(cc.err, "");
  Result r = run_quivane(project, {"run"}, {"QUIVANE_HOME=" + d.file("home")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Bird gives 4 and 1, Cat gives 4 and 2, and the Cat seen as an Animal gives 4 and 2 again. The
  // two boxes give 7 each, through the one width function.
  EXPECT_EQ(r.out, "\"4 1 4 2 4 2 7 7\"") << r.err;
}

TEST(NativeLibrary, SameSourcesGiveTheSameFilesWhateverTheDirectoryOrder) {
  TempDir a, b;
  const char *names[] = {"zeta", "alpha", "mid"};
  // The first directory is filled in the order zeta, alpha, mid, and the loop below fills the
  // second in reverse. On many file systems the listing order depends on the order of creation, so
  // a generator that used it as it came could give two different results.
  for (const char *n : names) put(a.file(std::string("lib/") + n + ".qvl"), std::string("native fn f_") + n + "(): int;\n");
  for (int i = 2; i >= 0; i--)
    put(b.file(std::string("lib/") + names[i] + ".qvl"), std::string("native fn f_") + names[i] + "(): int;\n");
  ASSERT_EQ(run_quivane(a.path(), {"generate", "lib", "x"}).status, 0);
  ASSERT_EQ(run_quivane(b.path(), {"generate", "lib", "x"}).status, 0);
  EXPECT_EQ(read_file(a.file("include/qv/x.h")), read_file(b.file("include/qv/x.h")));
  const std::string source = read_file(a.file("src/x.c"));
  EXPECT_EQ(source, read_file(b.file("src/x.c")));
  // The link calls stand in name order, alpha, mid, zeta, which neither directory was filled in.
  EXPECT_LT(source.find("res = qv_alpha__link"), source.find("res = qv_mid__link"));
  EXPECT_LT(source.find("res = qv_mid__link"), source.find("res = qv_zeta__link"));
}

// Each case is a set of files, a command line and what must come of it. The message is matched as
// a part of standard error, so a case can leave out the surrounding wording.
TEST(NativeLibrary, FailuresEndWithTheirStatusAndWriteNothing) {
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  // Status 1 marks a wrong command line or sources that do not compile or resolve; 20 marks a bad
  // path or a name that C cannot take. Positions are line:column from 1: "native fn f(x: int):
  // int" has 24 characters, so the missing ';' is reported at 1:25. C names join module, type and
  // member with '_', which is how type b_c of module a and type c of module a_b both become
  // qv_a_b_c.
  const Case cases[] = {
      {"no such directory", {}, {"generate", "missing", "x"}, 20, "given path 'missing' is not a directory"},
      {"a file, not a directory", {{"plain", "x"}}, {"generate", "plain", "x"}, 20,
       "given path 'plain' is not a directory"},
      {"module name that is no C identifier", {{"lib/bad-name.qvl", "fn f() { }\n"}}, {"generate", "lib", "x"}, 20,
       "the module name 'bad-name'"},
      {"library name that is no C identifier", {{"lib/a.qvl", "fn f() { }\n"}}, {"generate", "lib", "my-lib"}, 20,
       "the library name 'my-lib' cannot be a C identifier"},
      {"sources that do not compile", {{"lib/a.qvl", "fn f( { }\n"}}, {"generate", "lib", "x"}, 1, "syntax error"},
      {"sources that do not resolve", {{"lib/a.qvl", "fn f(): nosuch { return null; }\n"}}, {"generate", "lib", "x"}, 1,
       "unresolved type\n at lib/a.qvl:1:16"},
      {"a native function without its ';'", {{"lib/m.qvl", "native fn f(x: int): int\n"}}, {"generate", "lib", "x"}, 1,
       "syntax error\n at lib/m.qvl:1:25 (a native function has no body: ';' must end its declaration)\n"},
      {"one argument", {{"lib/a.qvl", "fn f() { }\n"}}, {"generate", "lib"}, 1, "wrong number of arguments\n"},
      // Two things written under one C name: a redefined macro would hand
      // the author the wrong index, a repeated declaration would not compile.
      {"an enum value named size", {{"lib/m.qvl", "enum Unit { size; mm; }\n"}}, {"generate", "lib", "x"}, 20,
       "cannot generate the native library: the value 'size' of type 'Unit' in module 'm' and the value count of "
       "type 'Unit' in module 'm' are both named 'qv_m_Unit_size' in C"},
      {"a field and a type id", {{"lib/m.qvl", "type A { b: int; }\ntype A_b { c: int; }\n"}},
       {"generate", "lib", "x"}, 20, "the field 'b' of type 'A' in module 'm' and the type 'A_b' of module 'm'"},
      {"a type named like the embedded source", {{"lib/m.qvl", "type src { a: int; }\n"}}, {"generate", "lib", "x"},
       20, "the type 'src' of module 'm' and the source of module 'm' are both named 'qv_m_src' in C"},
      {"a parameter reader and a field",
       {{"lib/m.qvl", "native fn f(p: int): int;\ntype f { p: int; }\n"}}, {"generate", "lib", "x"}, 20,
       "are both named 'qv_m_f_p' in C"},
      {"a native function named like a hook",
       {{"lib/m.qvl", "native type B {\n  static native fn create(): B;\n}\n"}}, {"generate", "lib", "x"}, 20,
       "the create hook of type 'B' in module 'm' and the native function 'create' of type 'B' in module 'm'"},
      {"a module named like the library's link function", {{"lib/lib_x.qvl", "native fn f(): int;\n"}},
       {"generate", "lib", "x"}, 20, "are both named 'qv_lib_x__link' in C"},
      {"modules whose names run into each other",
       {{"lib/a.qvl", "type b_c { v: int; }\n"}, {"lib/a_b.qvl", "type c { v: int; }\n"}}, {"generate", "lib", "x"},
       20, "are both named 'qv_a_b_c' in C"},
  };
  // A fresh directory per case keeps the files of one from being compiled with the next, and lets
  // the checks on src and include prove that the failed command created neither.
  for (const Case &c : cases) {
    TempDir d;
    for (const auto &f : c.files) put(d.file(f.first), f.second);
    Result r = run_quivane(d.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(file_exists(d.file("src"))) << c.what;
    EXPECT_FALSE(file_exists(d.file("include"))) << c.what;
  }
}

TEST(NativeLibrary, AFailedWriteEndsWithStatus20NamingThePath) {
  TempDir d;
  put(d.file("lib/a.qvl"), "native fn f(): int;\n");
  // put creates the missing directories, so include/qv/x.h becomes a directory. Opening it as a
  // file for writing then fails, whatever permissions the user of the test has.
  put(d.file("include/qv/x.h/blocker"), "a directory where the header goes");
  Result r = run_quivane(d.path(), {"generate", "lib", "x"});
  EXPECT_EQ(r.status, 20);
  EXPECT_NE(r.err.find("cannot write include/qv/x.h: "), std::string::npos) << r.err;
}

}  // namespace
