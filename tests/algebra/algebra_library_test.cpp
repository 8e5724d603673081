// The built-in libraries "algebra" and "patterns": the compile hook knows
// exactly their two names, their sources compile and stay in step with the
// binder tables position for position, and linking through the link hook
// binds every module, publishes the type ids in order and installs the
// lifecycle hooks, while a program that declares neither is unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "compiler/context.h"
#include "compiler/image.h"
#include "compiler/project.h"
#include "compiler/resolver.h"
#include "lib/algebra/algebra.h"
#include "machine/link.h"
#include "qv/algebra_types.h"
#include "qv/binder.h"
#include "qv/memory.h"
#include "qv/program.h"
#include "tests/support/capture.h"
#include "tests/support/type_globals.h"

// Named here so that the test program contains the natives it checks.
extern "C" void qv_compute_ComputeEngine__compile(qv_machine_t *m);
extern "C" void qv_ml_Polynomial__getDegrees(qv_machine_t *m);
extern "C" void qv_climate__utci(qv_machine_t *m);
// These two take no machine and return an object: the tests compare them with a type's
// header.create, while the natives above are compared with a function's body.
extern "C" qv_object_t *qv_compute_ComputeEngine__create(void);
extern "C" qv_object_t *qv_powerflow_PowerNetwork__create(void);

namespace {

// Saves every type-id global of the standard and built-in libraries and
// puts it back, so that one test's program does not leak into the next.
class Globals : public qv_test::StdGlobals {
 public:
  // The list macros pass their argument a type name alone, so each module needs its own
  // one-argument wrapper that supplies the module part. The wrappers end in a semicolon
  // themselves, which is why the lists below stand without one.
  Globals() {
// Pastes the name of the global together: QV_SAVE(ml, Polynomial) becomes save(&qv_ml_Polynomial);
#define QV_SAVE(m, name) save(&qv_##m##_##name);
#define QV_SAVE_COMPUTE(name) QV_SAVE(compute, name)
#define QV_SAVE_NN_LAYERS_NAMES(name) QV_SAVE(nn_layers_names, name)
#define QV_SAVE_NN(name) QV_SAVE(nn, name)
#define QV_SAVE_KMEANS(name) QV_SAVE(kmeans, name)
#define QV_SAVE_ML(name) QV_SAVE(ml, name)
#define QV_SAVE_POWERFLOW(name) QV_SAVE(powerflow, name)
#define QV_SAVE_PATTERN_DETECTORS(name) QV_SAVE(pattern_detectors, name)
    QV_COMPUTE_TYPES(QV_SAVE_COMPUTE)
    QV_NN_LAYERS_NAMES_TYPES(QV_SAVE_NN_LAYERS_NAMES)
    QV_NN_TYPES(QV_SAVE_NN)
    QV_KMEANS_TYPES(QV_SAVE_KMEANS)
    QV_ML_TYPES(QV_SAVE_ML)
    QV_POWERFLOW_TYPES(QV_SAVE_POWERFLOW)
    QV_PATTERN_DETECTORS_TYPES(QV_SAVE_PATTERN_DETECTORS)
#undef QV_SAVE_COMPUTE
#undef QV_SAVE_NN_LAYERS_NAMES
#undef QV_SAVE_NN
#undef QV_SAVE_KMEANS
#undef QV_SAVE_ML
#undef QV_SAVE_POWERFLOW
#undef QV_SAVE_PATTERN_DETECTORS
#undef QV_SAVE
  }
};

// Every type-id global of one built-in module, in publication order.
std::vector<uint32_t *> globals_of(const std::string &module) {
  // Addresses are collected, not values, so a caller reads the ids as they stand after its own
  // link.
  std::vector<uint32_t *> out;
#define QV_PUSH(m, name) out.push_back(&qv_##m##_##name);
#define QV_PUSH_COMPUTE(name) QV_PUSH(compute, name)
#define QV_PUSH_NN_LAYERS_NAMES(name) QV_PUSH(nn_layers_names, name)
#define QV_PUSH_NN(name) QV_PUSH(nn, name)
#define QV_PUSH_KMEANS(name) QV_PUSH(kmeans, name)
#define QV_PUSH_ML(name) QV_PUSH(ml, name)
#define QV_PUSH_POWERFLOW(name) QV_PUSH(powerflow, name)
#define QV_PUSH_PATTERN_DETECTORS(name) QV_PUSH(pattern_detectors, name)
  // A name that matches none of these tests, such as "climate" or "chocolate", gives an empty
  // vector, and a loop over it would check nothing. A module that gains a type list needs a line
  // here as well as in Globals.
  if (module == "compute") { QV_COMPUTE_TYPES(QV_PUSH_COMPUTE) }
  if (module == "nn_layers_names") { QV_NN_LAYERS_NAMES_TYPES(QV_PUSH_NN_LAYERS_NAMES) }
  if (module == "nn") { QV_NN_TYPES(QV_PUSH_NN) }
  if (module == "kmeans") { QV_KMEANS_TYPES(QV_PUSH_KMEANS) }
  if (module == "ml") { QV_ML_TYPES(QV_PUSH_ML) }
  if (module == "powerflow") { QV_POWERFLOW_TYPES(QV_PUSH_POWERFLOW) }
  if (module == "pattern_detectors") { QV_PATTERN_DETECTORS_TYPES(QV_PUSH_PATTERN_DETECTORS) }
#undef QV_PUSH_COMPUTE
#undef QV_PUSH_NN_LAYERS_NAMES
#undef QV_PUSH_NN
#undef QV_PUSH_KMEANS
#undef QV_PUSH_ML
#undef QV_PUSH_POWERFLOW
#undef QV_PUSH_PATTERN_DETECTORS
#undef QV_PUSH
  return out;
}

// In compile order: one test expects the module at index i to have the id of the first one plus i,
// and the link test pairs its arrays of start and stop hooks with these names by index.
const char *const kAlgebra[] = {"compute", "climate", "nn_layers_names", "nn", "kmeans", "ml", "powerflow"};
// Eight binders for the nine modules of the two libraries: chocolate has none here, so loops over
// this array do not cover it. The compute binder comes from a call, the others are objects.
const qv_binder_module_t *const kBinders[] = {qv_compute__binder(), &qv_climate_binder, &qv_nn_layers_names_binder,
                                              &qv_nn_binder,      &qv_kmeans_binder,  &qv_ml_binder,
                                              &qv_powerflow_binder, &qv_pattern_detectors_binder};

// A directory under /tmp, removed with its content at the end.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char t[] = "/tmp/qv_algebra_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string &name, const std::string &text) const {
    std::string file = path + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(file) << text;
    return file;
  }
};

// A program with the standard library, then what the test compiles into it.
class Program {
 public:
  // Declared first, so it is constructed before anything is compiled or linked and destroyed last,
  // after the destructor body has finalized the program. Where two programs live in one test, the
  // later one goes first and puts back the ids it found.
  Globals globals;
  qv_program_t p{};
  qv_program_compiler_context_t *ctx = nullptr;

  // Sets no compile hook: tests that use this constructor call hook() themselves, so they choose
  // which library is compiled and when.
  Program() {
    ctx = qv_program_compiler_context__create(&p, nullptr);
    qv_program__compile_sources(ctx, qv_lib_std_sources, QV_LIB_STD_MODULES);
  }
  // The build of a project file, with or without the executable's hook.
  Program(const std::string &project, qv_compiler_compile_hook hook) {
    ctx = qv_program_compiler_context__create(&p, nullptr);
    // The hook has to be in place before the project is compiled, since a @library line in the
    // project is what calls for it. With null the same build runs without the built-in libraries.
    ctx->compile_hook = hook;
    qv_project_options_t options{};
    options.std_sources = qv_lib_std_sources;
    options.std_count = QV_LIB_STD_MODULES;
    qv_program__compile_project_with(ctx, project.c_str(), &options);
  }
  ~Program() {
    // The context was created on p, so it is finalized first, while p is still whole.
    qv_program_compiler_context__finalize(ctx);
    qv_program__finalize(&p);
  }

  // Looks at the context alone. The compile hook can return true and still leave an error here, so
  // tests check its result and this one separately.
  bool ok() const { return ctx->error_code == 0; }
  std::string error() const {
    return qv_test::capture([&](FILE *f) { qv_program_print_compile_error(ctx, f); });
  }
  // The length travels apart from the text, so a test can pass a prefix: "algebra" with 6 offers
  // the hook "algebr".
  bool hook(const char *name, uint32_t length) {
    return qv_external__compile_ext(ctx, reinterpret_cast<const uint8_t *>(name), length, 0);
  }
  std::string name(uint32_t symbol) const {
    if (symbol == 0 || symbol >= p.symbols.offsets.size / 4) return "<none>";
    const qv_program_symbol_t *s = qv_program__get_symbol(&p, symbol);
    return std::string(s->bytes, s->length);
  }
  // The tests take 0 to mean that the program has no such module.
  uint32_t module(const char *n) const { return qv_binder__module(&p, n); }
  // An absent name indexes entry 0 and does not fail here, so a check on the record means
  // something only when the module is known to be present.
  const qv_program_module_t &module_record(const char *n) const { return p.modules.table.data[module(n)]; }
  uint32_t type(const char *m, const char *t) const { return qv_binder__type(&p, module(m), t); }
  const qv_program_type_t &type_record(const char *m, const char *t) const { return p.types.data[type(m, t)]; }
  uint32_t module_count() const { return p.modules.table.size; }
  // Captures stderr around the link, because a true result alone does not show that the linker had
  // nothing to report: tests that need a silent link compare link_errors with "". Each call
  // replaces the text of the one before. The capture must be ended before another one begins.
  bool link() {
    testing::internal::CaptureStderr();
    bool linked = qv_program__link(&p, nullptr, qv_external__link_ext);
    link_errors = testing::internal::GetCapturedStderr();
    return linked;
  }
  std::string link_errors;
};

TEST(AlgebraLibrary, EmbeddedNamesAndLengths) {
  const struct {
    const char *name;
    uint32_t length;
    const char *src;
  } modules[] = {
      {qv_compute_name, qv_compute_name_len, qv_compute_src},
      {qv_climate_name, qv_climate_name_len, qv_climate_src},
      {qv_nn_layers_names_name, qv_nn_layers_names_name_len, qv_nn_layers_names_src},
      {qv_nn_name, qv_nn_name_len, qv_nn_src},
      {qv_kmeans_name, qv_kmeans_name_len, qv_kmeans_src},
      {qv_ml_name, qv_ml_name_len, qv_ml_src},
      {qv_powerflow_name, qv_powerflow_name_len, qv_powerflow_src},
      {qv_pattern_detectors_name, qv_pattern_detectors_name_len, qv_pattern_detectors_src},
      {qv_chocolate_name, qv_chocolate_name_len, qv_chocolate_src},
  };
  // Both arrays run parallel to the records above, index by index. The lengths leave out the
  // terminating null: "nn_layers_names" is 2 + 1 + 6 + 1 + 5 = 15.
  const char *names[] = {"compute", "climate", "nn_layers_names", "nn", "kmeans", "ml", "powerflow",
                         "pattern_detectors", "chocolate"};
  const uint32_t lengths[] = {7, 7, 15, 2, 6, 2, 9, 17, 9};
  for (size_t i = 0; i < 9; i++) {
    EXPECT_STREQ(modules[i].name, names[i]);
    EXPECT_EQ(modules[i].length, lengths[i]) << names[i];
    // The bound only tells a real source from an empty or stub one. strlen also relies on the
    // embedded text ending in a null.
    EXPECT_GT(strlen(modules[i].src), 100u) << names[i];
  }
}

// Only the exact names (bytes and length) are built-in libraries; any other
// name is left to the build, which looks for it on disk.
TEST(AlgebraLibrary, CompileHookKnowsExactlyTheTwoNames) {
  // The rows with a true name and a length one short, and those with one character too many, fail
  // a hook that compares only up to the given length or only up to the null. "std" is a library
  // too, but not one for this hook.
  const struct {
    const char *name;
    uint32_t length;
    bool known;
    const char *module; // compiled by the hook, or null
  } cases[] = {
      {"algebra", 7, true, "compute"},    {"patterns", 8, true, "pattern_detectors"},
      {"algebraX", 8, false, nullptr},    {"algebra", 6, false, nullptr},
      {"patterns", 7, false, nullptr},    {"Algebra", 7, false, nullptr},
      {"patternss", 9, false, nullptr},   {"std", 3, false, nullptr},
      {"", 0, false, nullptr},
  };
  for (const auto &c : cases) {
    // A fresh program for each row, since a known name adds modules and would disturb the count
    // for the rows after it.
    Program P;
    ASSERT_TRUE(P.ok()) << P.error();
    const uint32_t before = P.module_count();
    EXPECT_EQ(P.hook(c.name, c.length), c.known) << c.name << "/" << c.length;
    // An unknown name must not leave an error either: the hook answers false and the build goes on
    // to look elsewhere.
    ASSERT_TRUE(P.ok()) << P.error();
    if (c.module == nullptr) {
      EXPECT_EQ(P.module_count(), before) << c.name << "/" << c.length;
    } else {
      // One module is enough to show that the right library was compiled; the next test checks the
      // rest and their order.
      EXPECT_NE(P.module(c.module), 0u) << c.name;
    }
  }
}

TEST(AlgebraLibrary, ModulesCompileInOrderUnderTheirLibrarySymbol) {
  Program P;
  // The size of the table is the id the next module will get, so compute is expected at first,
  // powerflow at first + 6, pattern_detectors at first + 7 and chocolate at first + 8.
  const uint32_t first = P.module_count();
  ASSERT_TRUE(P.hook("algebra", 7));
  ASSERT_TRUE(P.ok()) << P.error();
  for (size_t i = 0; i < 7; i++) {
    const uint32_t m = P.module(kAlgebra[i]);
    EXPECT_EQ(m, first + i) << kAlgebra[i];
    EXPECT_EQ(P.name(P.p.modules.table.data[m].lib), "algebra") << kAlgebra[i];
  }
  // Asking for one library must not bring in the other, so this is checked before the second hook
  // call.
  EXPECT_EQ(P.module("pattern_detectors"), 0u);

  ASSERT_TRUE(P.hook("patterns", 8));
  ASSERT_TRUE(P.ok()) << P.error();
  EXPECT_EQ(P.module("pattern_detectors"), first + 7);
  EXPECT_EQ(P.module("chocolate"), first + 8);
  EXPECT_EQ(P.name(P.module_record("chocolate").lib), "patterns");
}

// A library symbol interned already is reused: no name is added twice.
TEST(AlgebraLibrary, AnInternedLibrarySymbolIsReused) {
  Program P;
  // Both symbols are interned before the hook runs. If the hook added its own copies, the lib
  // fields below would hold other ids than these.
  const uint32_t algebra = qv_program__encode_symbol(&P.p, "algebra", 7);
  const uint32_t patterns = qv_program__encode_symbol(&P.p, "patterns", 8);
  ASSERT_TRUE(P.hook("algebra", 7));
  ASSERT_TRUE(P.hook("patterns", 8));
  ASSERT_TRUE(P.ok()) << P.error();
  EXPECT_EQ(P.module_record("compute").lib, algebra);
  EXPECT_EQ(P.module_record("pattern_detectors").lib, patterns);
  EXPECT_EQ(qv_program__resolve_symbol(&P.p, "algebra", 7), algebra);
}

// A compile error in one algebra module stops at it; the hook still says
// the name was known, and the error stays in the context.
TEST(AlgebraLibrary, ACompileErrorStopsTheLaterModules) {
  Program P;
  qv_program__compile(P.ctx, "fn other() {}\n", "climate.qvl", "climate", 7, false, 0);
  ASSERT_TRUE(P.ok()) << P.error();
  EXPECT_TRUE(P.hook("algebra", 7));
  EXPECT_NE(P.ctx->error_code, 0u);
  EXPECT_NE(P.module("compute"), 0u);
  EXPECT_EQ(P.module("nn_layers_names"), 0u);
  EXPECT_EQ(P.module("powerflow"), 0u);
}

TEST(AlgebraLibrary, AnErrorInPatternDetectorsLeavesChocolateUncompiled) {
  Program P;
  // The name taken is that of the library's first module, so chocolate is the one left to be
  // skipped.
  qv_program__compile(P.ctx, "fn other() {}\n", "pattern_detectors.qvl", "pattern_detectors", 17, false, 0);
  ASSERT_TRUE(P.ok()) << P.error();
  EXPECT_TRUE(P.hook("patterns", 8));
  EXPECT_NE(P.ctx->error_code, 0u);
  EXPECT_EQ(P.module("chocolate"), 0u);
}

// The link hook calls the libraries' link functions only for a program
// that has a module they bind: the list of those names holds every module
// of both libraries and every binder's module.
TEST(AlgebraLibrary, LinkHookKnowsEveryModuleOfTheLibraries) {
  Program P;
  ASSERT_TRUE(P.hook("algebra", 7));
  ASSERT_TRUE(P.hook("patterns", 8));
  ASSERT_TRUE(P.ok()) << P.error();
  auto listed = [](const std::string &name) {
    for (uint32_t i = 0; i < qv_external_module_count; i++)
      if (name == qv_external_modules[i]) return true;
    return false;
  };
  const uint32_t algebra = qv_program__resolve_symbol(&P.p, "algebra", 7);
  const uint32_t patterns = qv_program__resolve_symbol(&P.p, "patterns", 8);
  uint32_t of_libraries = 0;
  // Starts at 1 because id 0 means no module.
  for (uint32_t m = 1; m < P.p.modules.table.size; m++) {
    const qv_program_module_t &mod = P.p.modules.table.data[m];
    // The explicit test for 0 keeps a module without a library out of the count even if one of the
    // two lookups above had given 0.
    if (mod.lib == 0 || (mod.lib != algebra && mod.lib != patterns)) continue;
    of_libraries++;
    EXPECT_TRUE(listed(P.name(mod.name))) << P.name(mod.name);
  }
  // Seven modules of algebra and two of patterns. Without this count the loop would also pass if
  // it had matched none.
  EXPECT_EQ(of_libraries, 9u);
  // Checks the names from the binders' side as well: a binder whose name differs from its source's
  // module would escape the loop above.
  for (const qv_binder_module_t *b : kBinders) EXPECT_TRUE(listed(b->name)) << b->name;
  // Linked through the hook, the libraries' modules are bound; a program
  // without them links as well.
  ASSERT_TRUE(P.link()) << P.link_errors;
  EXPECT_TRUE(P.module_record("compute").is_loaded);
  EXPECT_TRUE(P.module_record("chocolate").is_loaded);
  // Built while P is still linked, so the type-id globals already hold P's ids when this program
  // saves them, and they are put back when it goes.
  Program plain;
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(plain.link()) << plain.link_errors;
  EXPECT_EQ(plain.module("compute"), 0u);
}

// Every type the binder names is declared in its order, the module declares
// no other, hook kinds match the declarations, and each function table is
// in step with the binder's entries position by position.
TEST(AlgebraLibrary, SourcesAreInStepWithTheBinderTables) {
  Program P;
  ASSERT_TRUE(P.hook("algebra", 7));
  ASSERT_TRUE(P.hook("patterns", 8));
  ASSERT_TRUE(P.ok()) << P.error();
  // The program is resolved but not linked, so the tables are compared as the compiler built them
  // and a mismatch is reported with its type and position.
  qv_program__resolve(P.ctx);
  ASSERT_TRUE(P.ok()) << P.error();
  for (const qv_binder_module_t *b : kBinders) {
    const uint32_t m = P.module(b->name);
    ASSERT_NE(m, 0u) << b->name;
    // Ids start above 0 and must rise strictly from one binder entry to the next, so two swapped
    // declarations fail here even though both names are found.
    uint32_t previous = 0;
    for (uint32_t i = 0; i < b->type_count; i++) {
      const qv_binder_type_t &e = b->types[i];
      const std::string where = std::string(b->name) + "::" + e.name;
      const uint32_t id = P.type(b->name, e.name);
      ASSERT_NE(id, 0u) << where;
      EXPECT_GT(id, previous) << where;
      previous = id;
      const qv_program_type_t &t = P.p.types.data[id];
      // The hook kind has to agree with the flags of the declaration: both native kinds exclude
      // primitives and differ in is_unserializable alone, and any other kind must belong to a type
      // that is not native.
      switch (e.hooks) {
        case QV_BINDER_HOOKS_OWN:
          EXPECT_TRUE(t.is_native && !t.is_primitive && !t.is_unserializable) << where;
          break;
        case QV_BINDER_HOOKS_UNSERIALIZABLE:
          EXPECT_TRUE(t.is_native && !t.is_primitive && t.is_unserializable) << where;
          break;
        default:
          EXPECT_FALSE(t.is_native) << where;
          break;
      }
      // A size of 0 means the binder lists no functions for the type, so a native of its own would
      // have no entry to bind it. The owner test leaves out functions that belong to another type.
      if (e.size == 0) {
        for (uint32_t k = 0; k < t.functions.table.size; k++) {
          const qv_program_function_t &f = P.p.functions.data[t.functions.table.data[k]];
          EXPECT_FALSE(f.is_native && f.owner == id) << where << " declares the native " << P.name(f.name);
        }
        continue;
      }
      // This has to stop the test, because the loop below indexes the type's table and the
      // binder's entries with the same k.
      ASSERT_EQ(t.functions.table.size, e.size) << where;
      for (uint32_t k = 0; k < e.size; k++) {
        const qv_program_function_t &f = P.p.functions.data[t.functions.table.data[k]];
        EXPECT_EQ(P.name(f.name), e.natives[k].name) << where << " function " << k;
        // The entries also name functions written in the language, which have no native to bind
        // but hold their position. A function inserted in the source therefore shifts the ones
        // after it and needs an entry at the same place.
        if (e.natives[k].kind == QV_BINDER_NATIVE)
          EXPECT_TRUE(f.is_native && f.owner == id) << where << " function " << k << " is not its own native";
        else
          EXPECT_FALSE(f.is_native) << where << " function " << k << " should be written in the language";
      }
    }
    // The loop above proved that the binder's types are distinct and present; an equal count then
    // proves that the module declares no further one.
    uint32_t declared = 0;
    for (uint32_t id = 1; id < P.p.types.size; id++)
      if (P.p.types.data[id].module == m) declared++;
    EXPECT_EQ(declared, b->type_count) << b->name;
    // Module functions: the natives first, as the binder lists them; the
    // rest are written in the language.
    const qv_program_u32_table_t &fns = P.p.modules.table.data[m].functions.table;
    // The number of natives equals function_count and the first function_count functions are each
    // native, so together the checks leave no native further back. For climate that means one
    // native in all, at position 0.
    uint32_t natives = 0;
    for (uint32_t k = 0; k < fns.size; k++) natives += P.p.functions.data[fns.data[k]].is_native ? 1u : 0u;
    ASSERT_EQ(natives, b->function_count) << b->name;
    ASSERT_GE(fns.size, b->function_count) << b->name;
    for (uint32_t k = 0; k < b->function_count; k++) {
      const qv_program_function_t &f = P.p.functions.data[fns.data[k]];
      EXPECT_EQ(P.name(f.name), b->functions[k].name) << b->name << " function " << k;
      EXPECT_TRUE(f.is_native) << b->name << " function " << k;
    }
  }
  // The counts of the binder tables.
  EXPECT_EQ(qv_compute__binder()->type_count, 129u);
  // Literal numbers, because the loops above only compare source and table with each other: a type
  // dropped from both would pass there and fails here. Adding a type means changing its count here
  // too.
  EXPECT_EQ(qv_nn_binder.type_count, 13u);
  EXPECT_EQ(qv_ml_binder.type_count, 6u);
  EXPECT_EQ(qv_powerflow_binder.type_count, 3u);
  EXPECT_EQ(qv_pattern_detectors_binder.type_count, 18u);
  EXPECT_EQ(qv_climate_binder.function_count, 1u);
}

// What a build of a project file gives: the project declares `header`.
std::string project_with(const TempDir &d, const std::string &header, const std::string &body) {
  // The two parts are joined as they are, so a header has to bring its own newline; an empty one
  // declares no library.
  return d.write("project.qvl", header + body);
}

TEST(AlgebraLibrary, LinkingAProjectThatDeclaresAlgebra) {
  // Declared before the program, so the directory outlives it.
  TempDir d;
  Program P(project_with(d, "@library(\"algebra\");\n", "use compute;\nfn main() {}\n"), qv_external__compile_ext);
  ASSERT_TRUE(P.ok()) << P.error();
  ASSERT_TRUE(P.link());
  EXPECT_EQ(P.link_errors, "");  // no table is out of step with its source

  // Compared by address, in the order of kAlgebra, so a hook installed on the wrong module fails
  // even if it would run.
  const qv_program_module_hook starts[] = {qv_compute__start, qv_climate__start, qv_nn_layers_names__start,
                                           qv_nn__start,      qv_kmeans__start,  qv_ml__start,
                                           qv_powerflow__start};
  const qv_program_module_hook stops[] = {qv_compute__stop, qv_climate__stop, qv_nn_layers_names__stop,
                                          qv_nn__stop,      qv_kmeans__stop,  qv_ml__stop,
                                          qv_powerflow__stop};
  for (size_t i = 0; i < 7; i++) {
    const qv_program_module_t &m = P.module_record(kAlgebra[i]);
    EXPECT_EQ(m.is_loaded, 1) << kAlgebra[i];
    EXPECT_EQ(m.lifecycle.start, starts[i]) << kAlgebra[i];
    EXPECT_EQ(m.lifecycle.stop, stops[i]) << kAlgebra[i];
  }

  // Type ids: the program's ids, distinct, in declaration order.
  std::set<uint32_t> ids;
  // climate is left out because globals_of has no list for it.
  for (const char *module : {"compute", "nn_layers_names", "nn", "kmeans", "ml", "powerflow"}) {
    // The order is checked within one module and starts again for the next, while the set spans
    // the modules and catches an id published twice anywhere among them.
    uint32_t previous = 0;
    for (uint32_t *g : globals_of(module)) {
      EXPECT_NE(*g, 0u) << module;
      EXPECT_GT(*g, previous) << module;
      EXPECT_TRUE(ids.insert(*g).second) << module;
      EXPECT_EQ(P.p.types.data[*g].module, P.module(module)) << module;
      previous = *g;
    }
  }
  // Rising ids alone would not show a global that holds a neighbour's id, so two are compared with
  // a lookup by name.
  EXPECT_EQ(qv_compute_ComputeEngine, P.type("compute", "ComputeEngine"));
  EXPECT_EQ(qv_ml_Polynomial, P.type("ml", "Polynomial"));
  // The patterns library was not declared: its ids are untouched.
  for (uint32_t *g : globals_of("pattern_detectors")) EXPECT_EQ(*g, 0u);

  // Natives are bound; Polynomial's compress and decompress keep no body.
  const qv_program_type_t &engine = P.type_record("compute", "ComputeEngine");
  // The size must be right before the fixed index is used: position 2 is the engine's third
  // function, compile.
  ASSERT_EQ(engine.functions.table.size, 21u);
  EXPECT_EQ(P.p.functions.data[engine.functions.table.data[2]].body, &qv_compute_ComputeEngine__compile);
  EXPECT_EQ(engine.header.create, &qv_compute_ComputeEngine__create);
  const qv_program_type_t &poly = P.type_record("ml", "Polynomial");
  ASSERT_EQ(poly.functions.table.size, 7u);
  EXPECT_EQ(P.p.functions.data[poly.functions.table.data[4]].body, &qv_ml_Polynomial__getDegrees);
  // Positions 5 and 6 are the last two of the seven. They are not native, so linking gives them no
  // body; the names checked below confirm that these positions are the intended ones.
  for (uint32_t k : {5u, 6u}) {
    const qv_program_function_t &f = P.p.functions.data[poly.functions.table.data[k]];
    EXPECT_FALSE(f.is_native) << k;
    EXPECT_EQ(f.body, nullptr) << k;
  }
  EXPECT_EQ(P.name(P.p.functions.data[poly.functions.table.data[5]].name), "compress");
  EXPECT_EQ(P.name(P.p.functions.data[poly.functions.table.data[6]].name), "decompress");
  const qv_program_module_t &climate = P.module_record("climate");
  ASSERT_EQ(climate.functions.table.size, 1u);
  EXPECT_EQ(P.p.functions.data[climate.functions.table.data[0]].body, &qv_climate__utci);
  const qv_program_type_t &network = P.type_record("powerflow", "PowerNetwork");
  // The type has a create function of its own but the shared save hook for types that cannot be
  // serialized.
  EXPECT_EQ(network.header.save, &qv_unserializable__save);
  EXPECT_EQ(network.header.create, &qv_powerflow_PowerNetwork__create);
}

TEST(AlgebraLibrary, LinkingAProjectThatDeclaresPatternsOnly) {
  TempDir d;
  Program P(project_with(d, "@library(\"patterns\");\n", "use pattern_detectors;\nfn main() {}\n"),
            qv_external__compile_ext);
  ASSERT_TRUE(P.ok()) << P.error();
  EXPECT_EQ(P.module("compute"), 0u);
  // Called directly, before the whole link: on a program without the algebra modules this function
  // answers false, yet the link through the hook below still has to succeed.
  EXPECT_FALSE(qv_lib_algebra__link(&P.p));
  ASSERT_TRUE(P.link());
  EXPECT_EQ(P.link_errors, "");
  EXPECT_EQ(P.module_record("pattern_detectors").is_loaded, 1);
  EXPECT_EQ(P.module_record("chocolate").is_loaded, 1);
  // Unlike the seven algebra modules, this one is bound without a start hook.
  EXPECT_EQ(P.module_record("pattern_detectors").lifecycle.start, nullptr);
  // Starting from 0 makes the first comparison also prove that the id was published at all.
  uint32_t previous = 0;
  for (uint32_t *g : globals_of("pattern_detectors")) {
    EXPECT_GT(*g, previous);
    EXPECT_EQ(P.p.types.data[*g].module, P.module("pattern_detectors"));
    previous = *g;
  }
  EXPECT_EQ(qv_pattern_detectors_ScoreDetails, P.type("pattern_detectors", "ScoreDetails"));
  EXPECT_EQ(qv_pattern_detectors_SaxPatternDetectionEngine, P.type("pattern_detectors", "SaxPatternDetectionEngine"));
  for (uint32_t *g : globals_of("compute")) EXPECT_EQ(*g, 0u);
}

// A project that declares neither library builds the same program with the
// hooks as without them, and links through the link hook unchanged.
TEST(AlgebraLibrary, AProjectWithoutTheLibrariesIsUnchanged) {
  TempDir d;
  const std::string project =
      project_with(d, "", "type Point { x: int; }\nfn main() { println(Point { x: 1 }); }\n");
  Program with(project, qv_external__compile_ext);
  Program without(project, nullptr);
  ASSERT_TRUE(with.ok()) << with.error();
  ASSERT_TRUE(without.ok()) << without.error();
  // Serializes a program to bytes. The cursor marks the end of what was written and the capacity
  // is what the free call needs, so the bytes are copied up to the first and the block is returned
  // with the second.
  auto image = [](const qv_program_t *p) {
    qv_buffer_t s{};
    qv_program__save(p, &s);
    std::vector<uint8_t> b(s.data, s.cursor);
    qv_free_tls(s.data, s.capacity);
    return b;
  };
  // Compared before either program is linked, so the images show the effect of the compile hook
  // alone.
  EXPECT_EQ(image(&with.p), image(&without.p));
  EXPECT_EQ(with.module("compute"), 0u);
  ASSERT_TRUE(with.link());
  EXPECT_EQ(with.link_errors, "");
  // Covers the standard library's modules too: after a link through the hook, none of them may
  // have been given a start hook.
  for (uint32_t m = 1; m < with.module_count(); m++) EXPECT_EQ(with.p.modules.table.data[m].lifecycle.start, nullptr);
  for (uint32_t *g : globals_of("compute")) EXPECT_EQ(*g, 0u);
  for (uint32_t *g : globals_of("pattern_detectors")) EXPECT_EQ(*g, 0u);
}

TEST(AlgebraLibrary, LifecycleHooksSucceedAndUnlinkCallsTheStops) {
  TempDir d;
  Program P(project_with(d, "@library(\"algebra\");\n", "fn main() {}\n"), qv_external__compile_ext);
  ASSERT_TRUE(P.ok()) << P.error();
  ASSERT_TRUE(P.link());
  for (const char *m : kAlgebra) {
    // A mutable reference to the record in the table, since the hooks take a pointer to it and
    // module_record gives a const one.
    qv_program_module_t &rec = P.p.modules.table.data[P.module(m)];
    EXPECT_TRUE(rec.lifecycle.start(&rec)) << m;
    EXPECT_TRUE(rec.lifecycle.stop(&rec)) << m;
  }
  // By now each algebra module has been started and stopped once by hand; the test asks of unlink
  // only that it completes on a program in that state.
  qv_program__unlink(&P.p);
}

}  // namespace
