// The standard library's declaration sources: they compile and resolve,
// they stay in step with the binder tables position for position, and a
// program built from them links with every type id published.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "compiler/context.h"
#include "compiler/project.h"
#include "machine/link.h"
#include "qv/binder.h"
#include "qv/core_types.h"
#include "qv/program.h"
#include "qv/std_types.h"
#include "tests/support/capture.h"
#include "tests/support/type_globals.h"

namespace {

// Saves every type-id global of the standard library and puts it back.
using Globals = qv_test::StdGlobals;

// A program holding the standard library only, compiled and resolved.
class StdProgram {
 public:
  // Declared before the program so that it is built first and destroyed last: the saved ids come
  // back only after the destructor body has finalized the context and the program.
  Globals globals;
  qv_program_t p{};
  qv_program_compiler_context_t *ctx = nullptr;

  StdProgram() {
    // The compile runs in the constructor and a failure is only left in the context, so each test
    // asserts ok() before it reads a table.
    ctx = qv_program_compiler_context__create(&p, nullptr);
    qv_project_options_t options{};
    options.std_sources = qv_lib_std_sources;
    options.std_count = QV_LIB_STD_MODULES;
    qv_program__compile_project_with(ctx, nullptr, &options);
  }
  ~StdProgram() {
    // The context was created over p, so it is finalized while p is still whole, and p goes after
    // it.
    qv_program_compiler_context__finalize(ctx);
    qv_program__finalize(&p);
  }

  bool ok() const { return ctx->error_code == 0; }
  std::string error() const {
    return qv_test::capture([&](FILE *f) { qv_program_print_compile_error(ctx, f); });
  }
  std::string name(uint32_t symbol) const {
    if (symbol == 0 || symbol >= p.symbols.offsets.size / 4) return "<none>";
    const qv_program_symbol_t *s = qv_program__get_symbol(&p, symbol);
    return std::string(s->bytes, s->length);
  }
  uint32_t module(const char *n) const { return qv_binder__module(&p, n); }
  uint32_t type(const char *m, const char *t) const { return qv_binder__type(&p, module(m), t); }
  // A type that is not declared resolves to id 0, and this then hands back record 0 rather than
  // failing. Callers pass names they know to be declared; function() checks for 0 itself.
  const qv_program_type_t &type_record(const char *m, const char *t) const { return p.types.data[type(m, t)]; }
  // Looks the name up in the type's own function table, so inherited functions are found too. Null
  // stands for both an unknown type and an unknown function. The pointer goes into
  // p.functions.data and must not be kept across anything that adds functions.
  const qv_program_function_t *function(const char *m, const char *t, const char *f) const {
    uint32_t ty = type(m, t);
    if (ty == 0) return nullptr;
    uint32_t sym = qv_program__resolve_symbol(&p, f, (uint32_t)strlen(f));
    uint32_t id = qv_program_type__resolve_function(&p.types.data[ty], sym);
    return id == 0 ? nullptr : &p.functions.data[id];
  }
  // A permission's id is its bit position in a function's mask, so id 3 gives 8. An unknown name
  // is reported by the EXPECT but still returns bit 0, because a fatal ASSERT cannot be used in a
  // function that returns a value.
  uint64_t permission_bit(const char *n) const {
    uint32_t id = 0;
    uint32_t sym = qv_program__resolve_symbol(&p, n, (uint32_t)strlen(n));
    EXPECT_TRUE(qv_program__resolve_permission(&p, sym, &id)) << n;
    return 1ull << id;
  }
  // The text of a static entry that holds a String constant.
  std::string static_text(const qv_program_static_field_t &s) const {
    // Before linking, a String static holds the id of a symbol, which name() turns into its text.
    // For other tags the marker is returned, so a comparison with a real text fails visibly.
    return s.tag == QV_OBJECT ? name((uint32_t)s.value) : "<not a String>";
  }
};

// The loops below walk this list, so a standard module is compared with its binder only once it is
// listed here.
const qv_binder_module_t *const kBinders[] = {&qv_core_binder, &qv_runtime_binder, &qv_io_binder, &qv_math_binder,
                                              &qv_util_binder};

TEST(StdSources, EmbeddedNamesAndLengths) {
  // Both arrays are indexed by the module's position in qv_lib_std_sources, so a new module needs
  // an entry in each, at the same position.
  const char *names[] = {"core", "runtime", "io", "math", "util"};
  const char *paths[] = {"core.qvl", "runtime.qvl", "io.qvl", "math.qvl", "util.qvl"};
  for (uint32_t i = 0; i < QV_LIB_STD_MODULES; i++) {
    const qv_program_source_t &s = qv_lib_std_sources[i];
    EXPECT_EQ(std::string(s.name, s.name_len), names[i]);
    // The stored length must leave out the terminator, and the name must hold no zero byte before
    // its end.
    EXPECT_EQ(strlen(s.name), s.name_len);
    EXPECT_STREQ(s.path, paths[i]);
    // A loose lower bound: it catches a source that was embedded empty or cut short without tying
    // the test to its exact size.
    EXPECT_GT(strlen(s.text), 100u) << names[i];
  }
}

TEST(StdSources, CompileAndResolve) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  for (const qv_binder_module_t *b : kBinders) {
    uint32_t m = S.module(b->name);
    ASSERT_NE(m, 0u) << b->name;
    EXPECT_EQ(S.name(S.p.modules.table.data[m].lib), "std") << b->name;
  }
}

// Every type the binder names is declared, in the binder's order, and the
// module declares no type the binder does not publish.
TEST(StdSources, TypesAreDeclaredInTheOrderTheBindersPublishThem) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  for (const qv_binder_module_t *b : kBinders) {
    uint32_t m = S.module(b->name);
    // Absent types resolve to 0 and real ids start at 1, so 0 is a lower bound that the first type
    // passes.
    uint32_t previous = 0;
    for (uint32_t i = 0; i < b->type_count; i++) {
      uint32_t id = S.type(b->name, b->types[i].name);
      ASSERT_NE(id, 0u) << b->name << "::" << b->types[i].name;
      // Strictly greater, so a type listed twice in the binder fails here as well as one listed
      // out of order.
      EXPECT_GT(id, previous) << b->name << "::" << b->types[i].name;
      previous = id;
    }
    uint32_t declared = 0;
    // The loop above found type_count different ids in this module. If the module holds exactly
    // that many types, none is left that the binder does not name. Id 0 is skipped because it is
    // no type.
    for (uint32_t id = 1; id < S.p.types.size; id++)
      if (S.p.types.data[id].module == m) declared++;
    EXPECT_EQ(declared, b->type_count) << b->name;
  }
}

// The kind of hooks each entry installs matches how the type is declared.
TEST(StdSources, HookKindsMatchTheDeclarations) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  for (const qv_binder_module_t *b : kBinders) {
    for (uint32_t i = 0; i < b->type_count; i++) {
      const qv_binder_type_t &e = b->types[i];
      const qv_program_type_t &t = S.type_record(b->name, e.name);
      std::string where = std::string(b->name) + "::" + e.name;
      // The three native kinds are told apart by two flags. A primitive is not asked about
      // is_unserializable, as its hook kind does not depend on it. The remaining kind, without
      // hooks, is for types that are not native.
      switch (e.hooks) {
        case QV_BINDER_HOOKS_OWN:
          EXPECT_TRUE(t.is_native && !t.is_primitive && !t.is_unserializable) << where;
          break;
        case QV_BINDER_HOOKS_UNSERIALIZABLE:
          EXPECT_TRUE(t.is_native && !t.is_primitive && t.is_unserializable) << where;
          break;
        case QV_BINDER_HOOKS_PRIMITIVE:
          EXPECT_TRUE(t.is_native && t.is_primitive) << where;
          break;
        default:
          EXPECT_FALSE(t.is_native) << where;
          break;
      }
    }
  }
}

// Position by position, each type's function table holds the functions the
// binder's entry names: its natives where the entry binds one, and
// functions written in the language or inherited where it does not.
TEST(StdSources, FunctionTablesAreInStepWithTheBinders) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  for (const qv_binder_module_t *b : kBinders) {
    for (uint32_t i = 0; i < b->type_count; i++) {
      const qv_binder_type_t &e = b->types[i];
      uint32_t id = S.type(b->name, e.name);
      const qv_program_type_t &t = S.p.types.data[id];
      std::string where = std::string(b->name) + "::" + e.name;
      // An entry of size 0 makes no statement about the table's length, so only ownership is
      // checked: a native inherited from a parent is fine, since the parent's entry binds it.
      if (e.size == 0) {
        // No natives: whatever it inherits, it declares no native of its own.
        for (uint32_t k = 0; k < t.functions.table.size; k++) {
          const qv_program_function_t &f = S.p.functions.data[t.functions.table.data[k]];
          EXPECT_FALSE(f.is_native && f.owner == id) << where << " declares the native " << S.name(f.name);
        }
        continue;
      }
      // Fatal, because the loop below uses k as an index into both tables.
      ASSERT_EQ(t.functions.table.size, e.size) << where;
      for (uint32_t k = 0; k < e.size; k++) {
        const qv_program_function_t &f = S.p.functions.data[t.functions.table.data[k]];
        // Names are compared for entries that bind nothing too. An inherited or non-native
        // function that moved would shift the natives after it, and this names the first position
        // that is off.
        EXPECT_EQ(S.name(f.name), e.natives[k].name) << where << " function " << k;
        // A native is bound once, by the entry of the type that owns it. User's table starts with
        // two functions owned by SecurityEntity, so User's entry has to mark those two as not its
        // own.
        if (e.natives[k].kind == QV_BINDER_NATIVE)
          EXPECT_TRUE(f.is_native && f.owner == id) << where << " function " << k << " is not its own native";
        else
          EXPECT_TRUE(!f.is_native || f.owner != id) << where << " function " << k << " should not be bound here";
      }
    }
    uint32_t m = S.module(b->name);
    // Functions outside any type sit in a table of the module itself and are bound by position
    // there. Unlike type entries, these have no kind to check: each one must be native.
    const qv_program_u32_table_t &fns = S.p.modules.table.data[m].functions.table;
    ASSERT_EQ(fns.size, b->function_count) << b->name;
    for (uint32_t k = 0; k < b->function_count; k++) {
      const qv_program_function_t &f = S.p.functions.data[fns.data[k]];
      EXPECT_EQ(S.name(f.name), b->functions[k].name) << b->name << " function " << k;
      EXPECT_TRUE(f.is_native) << b->name << " function " << k;
    }
  }
}

TEST(StdSources, LinkingPublishesEveryTypeIdAndKeepsTheLanguagesFunctionsUnbound) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  // The captured text is fetched before the result is asserted, so that a failed link cannot leave
  // the capture open for the tests that follow.
  testing::internal::CaptureStderr();
  // No library directory and no link hook are given: the standard modules get their natives from
  // the binders in the executable and need neither.
  bool linked = qv_program__link(&S.p, nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(linked);
  EXPECT_EQ(err, "");  // no table is out of step with its source
  std::set<uint32_t> ids;
// Pastes the name of the id global together, so QV_CHECK(core, String) tests qv_core_String. The
// set rejects an id that is already in it, which catches two globals that were given the same
// type.
#define QV_CHECK(lib, name)              \
  EXPECT_NE(qv_##lib##_##name, 0u) << #name; \
  EXPECT_TRUE(ids.insert(qv_##lib##_##name).second) << #name;
// The type lists call their macro with a name alone, so each module needs a wrapper of one
// argument that supplies the module's part of the global's name.
#define QV_CHECK_CORE(name) QV_CHECK(core, name)
#define QV_CHECK_RUNTIME(name) QV_CHECK(runtime, name)
#define QV_CHECK_IO(name) QV_CHECK(io, name)
#define QV_CHECK_MATH(name) QV_CHECK(math, name)
#define QV_CHECK_UTIL(name) QV_CHECK(util, name)
  // Each list expands to one check per type it names, so a type added to a list is covered without
  // a change here.
  QV_CORE_TYPES(QV_CHECK_CORE)
  QV_RUNTIME_TYPES(QV_CHECK_RUNTIME)
  QV_IO_TYPES(QV_CHECK_IO)
  QV_MATH_TYPES(QV_CHECK_MATH)
  QV_UTIL_TYPES(QV_CHECK_UTIL)
#undef QV_CHECK_CORE
#undef QV_CHECK_RUNTIME
#undef QV_CHECK_IO
#undef QV_CHECK_MATH
#undef QV_CHECK_UTIL
#undef QV_CHECK
  EXPECT_EQ(qv_core_String, S.type("core", "String"));
  EXPECT_EQ(qv_util_Buffer, S.type("util", "Buffer"));
  for (const qv_binder_module_t *b : kBinders) EXPECT_EQ(S.p.modules.table.data[S.module(b->name)].is_loaded, 1);

  // nodeTime's info is written in the language and never gets a body.
  const qv_program_type_t &node_time = S.type_record("core", "nodeTime");
  // The size is asserted first because position 20, the last of 21, is read next.
  ASSERT_EQ(node_time.functions.table.size, 21u);
  const qv_program_function_t &info = S.p.functions.data[node_time.functions.table.data[20]];
  EXPECT_EQ(S.name(info.name), "info");
  EXPECT_FALSE(info.is_native);
  EXPECT_EQ(info.body, nullptr);
  // A null body alone would look like a native that was missed. The nonzero entry shows that the
  // function has code of its own to start from.
  EXPECT_NE(info.entry, 0u);

  // User's first two functions are SecurityEntity's own.
  const qv_program_type_t &user = S.type_record("runtime", "User");
  const qv_program_type_t &entity = S.type_record("runtime", "SecurityEntity");
  ASSERT_EQ(user.functions.table.size, 15u);
  ASSERT_EQ(entity.functions.table.size, 2u);
  // Equal ids mean that both tables refer to one function record, not to a copy. Inherited
  // functions come first, so User's own begin at position 2.
  EXPECT_EQ(user.functions.table.data[0], entity.functions.table.data[0]);
  EXPECT_EQ(user.functions.table.data[1], entity.functions.table.data[1]);
  EXPECT_EQ(S.name(S.p.functions.data[user.functions.table.data[2]].name), "login");

  // Every name is a String constant now.
  uint32_t n = S.p.symbols.offsets.size / 4;
  // Linking turns symbol records into String objects in place. Each of them must carry String's id
  // and count as owned by the program, whichever module brought it in.
  for (uint32_t id = 1; id < n; id++) {
    const qv_program_symbol_t *s = qv_program__get_symbol(&S.p, id);
    ASSERT_EQ(s->header.type, qv_core_String) << id;
    ASSERT_TRUE(qv_object__owned_by_program(&s->header)) << id;
  }
}

TEST(StdSources, ErrorCodesInTheOrderOfTheirValues) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  const char *codes[] = {"none",         "too_deep_workspace", "too_deep_iterator", "wrong_operand",
                         "wrong_params", "wrong_param_type",   "wrong_numeric",     "wrong_state",
                         "wrong_null",   "unresolved_ref",     "assign_error",      "interrupted",
                         "throw",        "wrong_type",         "wrong_dimension",   "unsupported_operation",
                         "unsupported_type", "dimensions_mismatch", "timeout",      "forbidden",
                         "runtime_error"};
  // A code's value is its position among the statics: "throw" is 12 and "runtime_error" is 20. A
  // code inserted in the middle renumbers those behind it.
  const qv_program_type_t &t = S.type_record("core", "ErrorCode");
  EXPECT_TRUE(t.is_enum);
  ASSERT_EQ(t.statics.table.size, 21u);
  for (uint32_t i = 0; i < 21; i++) EXPECT_EQ(S.name(t.statics.table.data[i].name), codes[i]) << i;
}

TEST(StdSources, TimeZonesKeepTheirOrdinals) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  const qv_program_type_t &t = S.type_record("core", "TimeZone");
  EXPECT_TRUE(t.is_enum);
  // The total is pinned along with a few ordinals, because an ordinal is a zone's value: a zone
  // inserted before Asia_Tokyo would move that one from 450 to 451.
  ASSERT_EQ(t.statics.table.size, 562u);
  struct Pinned {
    uint32_t ordinal;
    const char *name;
    const char *zone;
  };
  const Pinned pinned[] = {{0, "Africa_Accra", "Africa/Accra"},
                           {177, "UTC", "UTC"},
                           {342, "America_New_York", "America/New_York"},
                           {450, "Asia_Tokyo", "Asia/Tokyo"},
                           {506, "Europe_Paris", "Europe/Paris"}};
  for (const Pinned &z : pinned) {
    EXPECT_EQ(S.name(t.statics.table.data[z.ordinal].name), z.name) << z.ordinal;
    EXPECT_EQ(S.static_text(t.statics.table.data[z.ordinal]), z.zone) << z.ordinal;
  }
  std::set<std::string> zones;
  for (uint32_t i = 0; i < t.statics.table.size; i++) {
    const qv_program_static_field_t &v = t.statics.table.data[i];
    std::string zone = S.static_text(v);
    // An entry that is no String yields the same marker text each time, so a second one of that
    // sort is caught here as a duplicate.
    EXPECT_TRUE(zones.insert(zone).second) << zone << " twice";
    // The value's name is its zone with '/' and '-' as '_' and '+' as 'x'.
    std::string id = zone;
    // '/' and '-' both become '_', while '+' gets a letter of its own. That keeps "GMT+0" and
    // "GMT-0" apart, as GMTx0 and GMT_0.
    for (char &c : id) c = c == '/' || c == '-' ? '_' : c == '+' ? 'x' : c;
    EXPECT_EQ(S.name(v.name), id);
  }
  // Zones other parts of the system name.
  for (const char *z : {"GMT+0", "GMT-0", "Egypt", "Libya", "Iran", "Africa/Djibouti", "Asia/Muscat", "Asia/Bahrain",
                        "Asia/Kuwait", "Africa/Algiers", "Africa/Cairo", "Africa/Khartoum", "Africa/Tripoli",
                        "Asia/Amman", "Asia/Baghdad", "Asia/Damascus", "Asia/Dubai", "Asia/Kabul", "Asia/Qatar",
                        "Asia/Tehran", "Indian/Maldives", "Europe/Luxembourg", "Europe/London", "Europe/Berlin",
                        "Asia/Shanghai", "Asia/Kolkata", "America/Sao_Paulo", "Australia/Sydney"})
    EXPECT_EQ(zones.count(z), 1u) << z;
  // Every zone is one of the system's time-zone database.
  struct stat st{};
  // The check is skipped on a system without the database directory. Afterwards st is only a place
  // for the result; what counts is that stat finds the file.
  if (stat("/usr/share/zoneinfo", &st) == 0) {
    for (const std::string &z : zones) EXPECT_EQ(stat(("/usr/share/zoneinfo/" + z).c_str(), &st), 0) << z;
  }
}

TEST(StdSources, EnumConstants) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  // Each value is a multiple of the first unit. The last three hang together: 604800000000 is 7
  // times 86400000000, and 31536000000000 is both 365 times that and 12 times 2628000000000.
  const int64_t units[] = {1, 1000, 1000000, 60000000, 3600000000, 86400000000, 604800000000, 2628000000000,
                           31536000000000};
  const qv_program_type_t &du = S.type_record("core", "DurationUnit");
  ASSERT_EQ(du.statics.table.size, 9u);
  for (uint32_t i = 0; i < 9; i++) {
    EXPECT_EQ(du.statics.table.data[i].tag, (uint32_t)QV_INT) << i;
    EXPECT_EQ((int64_t)du.statics.table.data[i].value, units[i]) << i;
  }
  // The values 4 and 8 occur more than once, so a value does not tell which constant it is and the
  // comparison goes by position.
  const int64_t sizes[] = {4, 8, 4, 8, 8, 16};
  const qv_program_type_t &tt = S.type_record("core", "TensorType");
  ASSERT_EQ(tt.statics.table.size, 6u);
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ((int64_t)tt.statics.table.data[i].value, sizes[i]) << i;
  EXPECT_EQ(S.type_record("core", "SamplingMode").statics.table.size, 4u);
  EXPECT_EQ(S.type_record("core", "DatePart").statics.table.size, 7u);
  EXPECT_EQ(S.type_record("runtime", "TaskStatus").statics.table.size, 6u);
  EXPECT_EQ(S.type_record("io", "TextEncoder").statics.table.size, 4u);
}

TEST(StdSources, StaticConstantsOfTimeGeoAndMath) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  // Returns null for an unknown constant, so callers assert before they read it. The return type
  // is spelled out because nullptr and the pointer would otherwise be deduced as different types.
  // The type itself must exist.
  auto constant = [&](const char *m, const char *t, const char *n) -> const qv_program_static_field_t * {
    const qv_program_type_t &ty = S.type_record(m, t);
    uint32_t index = 0;
    uint32_t sym = qv_program__resolve_symbol(&S.p, n, (uint32_t)strlen(n));
    if (!qv_program__resolve_static_field(&ty, sym, &index)) return nullptr;
    return &ty.statics.table.data[index];
  };
  const qv_program_static_field_t *tmin = constant("core", "time", "min");
  const qv_program_static_field_t *tmax = constant("core", "time", "max");
  ASSERT_NE(tmin, nullptr);
  ASSERT_NE(tmax, nullptr);
  EXPECT_EQ(tmin->tag, (uint32_t)QV_TIME);
  // The value field holds raw 64-bit contents. Read as a signed number these two are the lowest
  // and the highest one there is.
  EXPECT_EQ(tmin->value, 0x8000000000000000ull);
  EXPECT_EQ(tmax->value, 0x7fffffffffffffffull);
  const qv_program_static_field_t *gmax = constant("core", "geo", "max");
  ASSERT_NE(gmax, nullptr);
  EXPECT_EQ(gmax->tag, (uint32_t)QV_GEO);
  EXPECT_EQ(gmax->value, ~0ull);
  struct MathCase {
    const char *name;
    double value;
  };
  const MathCase cases[] = {{"e", M_E},         {"log_2e", M_LOG2E},   {"log_10e", M_LOG10E}, {"ln2", M_LN2},
                            {"ln10", M_LN10},   {"pi", M_PI},          {"pi_2", M_PI_2},      {"pi_4", M_PI_4},
                            {"m1_pi", M_1_PI},  {"m2_pi", M_2_PI},     {"m2_sqrt_pi", M_2_SQRTPI},
                            {"sqrt2", M_SQRT2}, {"sqrt1_2", M_SQRT1_2}};
  for (const MathCase &c : cases) {
    const qv_program_static_field_t *s = constant("math", "MathConstants", c.name);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->tag, (uint32_t)QV_FLOAT) << c.name;
    double d;
    // The static holds the bits of the double, so they are copied; a cast would convert the
    // integer to a number instead. The comparison allows four units in the last place, which
    // leaves room for how the constant is written in the source.
    memcpy(&d, &s->value, 8);
    EXPECT_DOUBLE_EQ(d, c.value) << c.name;
  }
}

// What the server checks before an HTTP call reaches a native.
TEST(StdSources, ExposedFunctionsAndTheirPermissions) {
  StdProgram S;
  ASSERT_TRUE(S.ok()) << S.error();
  struct Case {
    const char *module, *type, *function;
    bool exposed, reserved;
    std::vector<const char *> permissions;
  };
  const std::vector<Case> cases = {
      {"runtime", "User", "login", true, true, {"public"}},
      {"runtime", "User", "tokenLogin", true, true, {"public"}},
      {"runtime", "User", "logout", true, true, {"read"}},
      {"runtime", "User", "current", true, true, {"read"}},
      {"runtime", "User", "setPassword", true, false, {"policy.write", "policy.all.write"}},
      {"runtime", "User", "checkPassword", false, false, {"read"}},
      {"runtime", "SecurityEntity", "all", true, true, {"policy.all.read"}},
      {"runtime", "SecurityEntity", "set", true, false, {"policy.all.write"}},
      {"runtime", "SecurityPolicy", "permissions", true, true, {"policy.all.read"}},
      {"runtime", "OpenIDConnect", "config", true, true, {"public"}},
      {"runtime", "UserRole", "set", true, false, {"policy.all.write"}},
      {"runtime", "PeriodicTask", "set", true, false, {"policy.all.write"}},
      {"runtime", "Task", "running", true, true, {"read"}},
      {"runtime", "Task", "spawn", false, false, {"read"}},
      {"runtime", "Runtime", "abi", true, true, {"abi", "read"}},
      {"runtime", "Runtime", "abi_headers", true, true, {"read"}},
      {"runtime", "Runtime", "readModVar", true, false, {"read"}},
      {"runtime", "System", "exec", true, false, {"sys.exe"}},
      {"runtime", "System", "snapshot", true, false, {"sys.snapshot"}},
      {"runtime", "System", "getEnv", false, false, {"read"}},
      {"core", "nodeTime", "sample", true, false, {"read"}},
      {"core", "node", "resolve_all", true, false, {"read"}},
  };
  for (const Case &c : cases) {
    const qv_program_function_t *f = S.function(c.module, c.type, c.function);
    ASSERT_NE(f, nullptr) << c.type << "." << c.function;
    EXPECT_EQ(f->is_exposed != 0, c.exposed) << c.type << "." << c.function;
    EXPECT_EQ(f->is_reserved != 0, c.reserved) << c.type << "." << c.function;
    // The whole mask is compared, so a permission too many fails just like one that is missing.
    // Permissions with ids 2 and 5 would give 4 | 32 = 36.
    uint64_t mask = 0;
    for (const char *p : c.permissions) mask |= S.permission_bit(p);
    EXPECT_EQ(f->permissions, mask) << c.type << "." << c.function;
  }
}

TEST(StdSources, CompilingWithStdAlreadyInternedAddsNoSymbol) {
  // StdProgram is not used here because it compiles in its constructor, and the symbol has to be
  // interned before that.
  Globals globals;
  qv_program_t p{};
  uint32_t std_id = qv_program__encode_symbol(&p, "std", 3);
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&p, nullptr);
  qv_lib_std__compile(ctx);
  EXPECT_EQ(ctx->error_code, 0u);
  // The same id for the same text shows that the compile reused the symbol, and core's lib below
  // refers to that one too.
  EXPECT_EQ(qv_program__resolve_symbol(&p, "std", 3), std_id);
  uint32_t core = qv_binder__module(&p, "core");
  ASSERT_NE(core, 0u);
  EXPECT_EQ(p.modules.table.data[core].lib, std_id);
  EXPECT_NE(qv_binder__module(&p, "util"), 0u);
  qv_program_compiler_context__finalize(ctx);
  qv_program__finalize(&p);
}

TEST(StdSources, ACompileErrorStopsTheLaterModules) {
  Globals globals;
  qv_program_t p{};
  // A module named runtime that exists already makes runtime's compilation
  // fail (a module compiled twice).
  uint32_t runtime = 0;
  ASSERT_TRUE(qv_program__create_module(&p, qv_program__encode_symbol(&p, "runtime", 7), &runtime));
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&p, nullptr);
  qv_lib_std__compile(ctx);
  EXPECT_EQ(ctx->error_code, (uint32_t)QV_CERR_MODULE_DECLARED);
  uint32_t core = qv_binder__module(&p, "core");
  ASSERT_NE(core, 0u);
  // What was compiled before the error stays in the program: core comes ahead of runtime and keeps
  // its types, while the modules after runtime are never created.
  EXPECT_NE(qv_binder__type(&p, core, "String"), 0u);
  EXPECT_EQ(qv_binder__module(&p, "io"), 0u);
  EXPECT_EQ(qv_binder__module(&p, "math"), 0u);
  EXPECT_EQ(qv_binder__module(&p, "util"), 0u);
  qv_program_compiler_context__finalize(ctx);
  qv_program__finalize(&p);
}

}  // namespace
