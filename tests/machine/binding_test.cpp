// Linking a program: the table-driven binder, the link steps (plain type
// layouts, standard binders, hook, native libraries, start hooks, symbols
// as Strings), unlinking, and a native library loaded from a shared object
// and called from a program.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/link.h"
#include "qv/binder.h"
#include "qv/core_types.h"
#include "qv/machine.h"
#include "qv/native.h"
#include "qv/std_types.h"
#include "tests/machine/vm_fixture.h"
#include "tests/support/hand_program.h"
#include "tests/support/type_globals.h"

namespace {

// The build puts the shared objects of these tests here. A module's library name plus ".so" gives
// the file, as in qvtestlib.so.
const std::string kLibDir = std::string(QV_BINARY_DIR) + "/native_libs";

// What the test library calls in the executable: keep them linked in.
[[maybe_unused]] const void *const kExportedForLibraries[] = {
    reinterpret_cast<const void *>(&qv_object__get_offset), reinterpret_cast<const void *>(&qv_object__un_mark),
    reinterpret_cast<const void *>(&qv_core_string__create_from2),
    reinterpret_cast<const void *>(&qv_machine__set_result), reinterpret_cast<const void *>(&qv_machine__error),
    reinterpret_cast<const void *>(&qv_binder__bind)};

// Saves every type-id global of the standard library and puts it back.
using Globals = qv_test::StdGlobals;

// A program assembled by hand: modules, types and functions as a compiler
// would leave them (function tables in declaration order).
class Hand {
 public:
  // As the first member it is destroyed last, so the global ids are put back after the program has
  // been finalized.
  Globals globals;
  qv_program_t p{};

  ~Hand() {
    // Stop hooks of the tests record calls; finalizing must not add any.
    for (uint32_t i = 1; i < p.modules.table.size; i++) p.modules.table.data[i].lifecycle.stop = nullptr;
    qv_program__finalize(&p);
  }

  // Interns the text, or gives the id it already has, so a test can use it both to name something
  // and to refer to it later.
  uint32_t sym(const char *s) { return qv_program__encode_symbol(&p, s, (uint32_t)strlen(s)); }
  // Without a library the module's lib stays 0, which is how the link knows a module that belongs
  // to none.
  uint32_t module(const char *name, const char *lib = nullptr) {
    uint32_t id = 0;
    EXPECT_TRUE(qv_program__create_module(&p, sym(name), &id));
    if (lib != nullptr) mod(id)->lib = sym(lib);
    return id;
  }
  // Neither flag is set by default, which makes a plain type. Hooks of the native kinds are
  // refused for such a type, so tests that install hooks pass native = true.
  uint32_t type(uint32_t module, const char *name, bool native = false, bool primitive = false) {
    uint32_t id = 0;
    EXPECT_TRUE(qv_program_module__create_type(&p, module, sym(name), &id));
    t(id)->is_native = native;
    t(id)->is_primitive = primitive;
    return id;
  }
  // Owner 0 makes a function of the module, any other owner a function of that type; either way it
  // is appended to the owner's table, so the order of calls decides the positions. The first
  // native also marks the module as having natives.
  uint32_t fn(uint32_t module, uint32_t owner, const char *name, bool native) {
    uint32_t id = 0;
    EXPECT_TRUE(qv_program__create_function(&p, module, owner, sym(name), &id));
    f(id)->is_native = native;
    if (native) mod(module)->has_natives = 1;
    return id;
  }
  // Appends an inherited function to a type's table, as the resolver does.
  void inherit(uint32_t type, uint32_t function) { qv_program_u32_table__add(&t(type)->functions.table, function); }
  void field(uint32_t type, const char *name, uint32_t tag, bool nullable) {
    qv_test::add_field(&p, type, name, tag, nullable);
  }

  // These look the record up by id at each use. Tests hold ids rather than pointers, because
  // creating another module, type or function may move the array.
  qv_program_module_t *mod(uint32_t id) { return &p.modules.table.data[id]; }
  qv_program_type_t *t(uint32_t id) { return &p.types.data[id]; }
  qv_program_function_t *f(uint32_t id) { return &p.functions.data[id]; }
};

// The bodies are empty because the tests never call them: they compare addresses to see which
// table entry reached which function.
void native_a(qv_machine_t *) {}
void native_b(qv_machine_t *) {}
void native_c(qv_machine_t *) {}
void native_d(qv_machine_t *) {}

// These too are only compared by address. The second finalize hook stands for one that was on the
// type before binding.
qv_object_t *hook_create() { return nullptr; }
void hook_finalize(qv_object_t *, qv_machine_t *) {}
void hook_finalize_before(qv_object_t *, qv_machine_t *) {}
void hook_to_json(const qv_object_t *, qv_buffer_t *, const qv_program_t *) {}
void hook_save(qv_object_t *, qv_buffer_t *, const qv_program_t *) {}

// The start, stop and link hooks append to this shared log, so a test that reads it clears it
// first.
std::vector<std::string> g_hook_calls;
bool start_ok(qv_program_module_t *) {
  g_hook_calls.push_back("start ok");
  return true;
}
bool start_fails(qv_program_module_t *) {
  g_hook_calls.push_back("start fails");
  return false;
}
bool stop_a(qv_program_module_t *) {
  g_hook_calls.push_back("stop a");
  return true;
}
// Logs like stop_a but reports failure, to show what a failing stop hook does to the ones after
// it.
bool stop_b(qv_program_module_t *) {
  g_hook_calls.push_back("stop b");
  return false;
}

// Set by both link hooks, so a test can tell that the hook ran and that it was handed the program
// being linked.
qv_program_t *g_hook_program = nullptr;
bool link_hook_fails(qv_program_t *p) {
  g_hook_program = p;
  return false;
}
bool link_hook_ok(qv_program_t *p) {
  g_hook_program = p;
  g_hook_calls.push_back("link hook");
  return true;
}

// ---------------------------------------------------------------- binder

TEST(Binder, AbsentModuleChangesNothing) {
  Hand H;
  uint32_t other = H.module("other");
  // A value no bind would produce. It must survive, because a module that is not in the program
  // leaves the globals of its types as they were.
  uint32_t global = 77;
  const qv_binder_type_t types[] = {{"A", &global, QV_BINDER_HOOKS_NONE, {}, 0, nullptr}};
  const qv_binder_module_t m = {"lib1", types, 1, nullptr, 0, start_ok, stop_a};
  EXPECT_FALSE(qv_binder__bind(&H.p, &m));
  EXPECT_EQ(global, 77u);
  EXPECT_EQ(H.mod(other)->is_loaded, 0);
  EXPECT_EQ(H.mod(other)->lifecycle.start, nullptr);
}

TEST(Binder, PublishesIdsInOrderAndMarksTheModuleLoaded) {
  Hand H;
  uint32_t lib = H.module("lib1");
  uint32_t a = H.type(lib, "A");
  uint32_t c = H.type(lib, "C");
  // gb starts at 99 to show that the binder writes 0 for a type the module lacks, instead of
  // leaving an old id in place.
  uint32_t ga = 0, gb = 99, gc = 0;
  H.sym("B");  // interned, but no type of that name
  const qv_binder_type_t types[] = {
      {"A", &ga, QV_BINDER_HOOKS_NONE, {}, 0, nullptr},
      {"B", &gb, QV_BINDER_HOOKS_NONE, {}, 0, nullptr},
      {"C", &gc, QV_BINDER_HOOKS_NONE, {}, 0, nullptr},
  };
  const qv_binder_module_t m = {"lib1", types, 3, nullptr, 0, start_ok, stop_a};
  EXPECT_TRUE(qv_binder__bind(&H.p, &m));
  EXPECT_EQ(ga, a);
  EXPECT_EQ(gb, 0u);
  EXPECT_EQ(gc, c);
  EXPECT_EQ(H.mod(lib)->is_loaded, 1);
  EXPECT_EQ(H.mod(lib)->lifecycle.start, start_ok);
  EXPECT_EQ(H.mod(lib)->lifecycle.stop, stop_a);
}

TEST(Binder, BindsNativesByPositionAndLeavesOtherEntriesAlone) {
  Hand H;
  uint32_t lib = H.module("lib1");
  uint32_t parent = H.type(lib, "P");
  uint32_t px = H.fn(lib, parent, "x", true);
  uint32_t child = H.type(lib, "T");
  // Inheriting comes before T's own functions are created, so x takes position 0 and f, g and h
  // take 1 to 3, as t_natives lists them.
  H.inherit(child, px);
  uint32_t f = H.fn(lib, child, "f", true);
  uint32_t g = H.fn(lib, child, "g", false);
  uint32_t h = H.fn(lib, child, "h", true);
  uint32_t gp = 0, gt = 0;
  const qv_binder_native_t p_natives[] = {{"x", native_d, QV_BINDER_NATIVE}};
  const qv_binder_native_t t_natives[] = {
      {"x", nullptr, QV_BINDER_OTHER},
      {"f", native_a, QV_BINDER_NATIVE},
      {"g", nullptr, QV_BINDER_OTHER},
      {"h", native_b, QV_BINDER_NATIVE},
  };
  const qv_binder_type_t types[] = {
      {"P", &gp, QV_BINDER_HOOKS_NONE, {}, 1, p_natives},
      {"T", &gt, QV_BINDER_HOOKS_NONE, {}, 4, t_natives},
  };
  const qv_binder_module_t m = {"lib1", types, 2, nullptr, 0, nullptr, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(qv_binder__bind(&H.p, &m));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // T's entry for x has a null body. Had it been applied, it would have wiped out the native that
  // P's entry had already bound to the same function.
  EXPECT_EQ(H.f(px)->body, native_d);  // by P's entry, not by T's
  EXPECT_EQ(H.f(f)->body, native_a);
  EXPECT_EQ(H.f(g)->body, nullptr);
  EXPECT_EQ(H.f(h)->body, native_b);
}

TEST(Binder, ATableShorterThanTheEntryBindsNothingButPublishes) {
  Hand H;
  uint32_t lib = H.module("lib1");
  // Native, so that the entry's own hooks fit the type; otherwise the bind would print a message
  // and the silence checked below would not hold.
  uint32_t t = H.type(lib, "T", true);
  uint32_t f = H.fn(lib, t, "f", true);
  uint32_t g = H.fn(lib, t, "g", true);
  uint32_t gt = 0;
  // Three natives for a table of two. Although f and g match by name and position, neither is
  // bound: the lengths are compared before any function of the type is.
  const qv_binder_native_t natives[] = {
      {"f", native_a, QV_BINDER_NATIVE}, {"g", native_b, QV_BINDER_NATIVE}, {"h", native_c, QV_BINDER_NATIVE}};
  const qv_binder_type_t types[] = {
      {"T", &gt, QV_BINDER_HOOKS_OWN, {nullptr, nullptr, nullptr, hook_create, nullptr, nullptr}, 3, natives}};
  const qv_binder_module_t m = {"lib1", types, 1, nullptr, 0, nullptr, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(qv_binder__bind(&H.p, &m));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // silently
  EXPECT_EQ(gt, t);
  EXPECT_EQ(H.t(t)->header.create, hook_create);
  EXPECT_EQ(H.f(f)->body, nullptr);
  EXPECT_EQ(H.f(g)->body, nullptr);
}

// Only a table that is too short stops the binding of a type. One that is longer has its first
// entries bound, and the rest keep their null bodies without a message.
TEST(Binder, ALongerTableBindsTheEntriesItHas) {
  Hand H;
  uint32_t lib = H.module("lib1");
  uint32_t t = H.type(lib, "T");
  uint32_t f = H.fn(lib, t, "f", true);
  uint32_t extra = H.fn(lib, t, "extra", true);
  uint32_t gt = 0;
  const qv_binder_native_t natives[] = {{"f", native_a, QV_BINDER_NATIVE}};
  const qv_binder_type_t types[] = {{"T", &gt, QV_BINDER_HOOKS_NONE, {}, 1, natives}};
  const qv_binder_module_t m = {"lib1", types, 1, nullptr, 0, nullptr, nullptr};
  EXPECT_TRUE(qv_binder__bind(&H.p, &m));
  EXPECT_EQ(H.f(f)->body, native_a);
  EXPECT_EQ(H.f(extra)->body, nullptr);
}

// Each case breaks exactly one of the three conditions for binding: the name, being native, and
// being declared by the type itself.
struct MismatchCase {
  const char *what;
  const char *declared;  // name of the function at position 0
  bool native;
  bool owned;  // declared by the type itself
  const char *message;
};

TEST(Binder, AFunctionThatIsNotTheEntrysNativeStaysUnbound) {
  const MismatchCase cases[] = {
      {"other name", "g", true, true, "native binding: lib1::T function 0 is not the native f (found g); it stays unbound\n"},
      {"not native", "f", false, true, "native binding: lib1::T function 0 is not the native f (found f); it stays unbound\n"},
      {"other owner", "f", true, false,
       "native binding: lib1::T function 0 is not the native f (found f); it stays unbound\n"},
  };
  for (const MismatchCase &c : cases) {
    Hand H;
    uint32_t lib = H.module("lib1");
    uint32_t other = H.type(lib, "O");
    uint32_t t = H.type(lib, "T");
    // For the case of another owner the function is created on O and then inherited, so it still
    // stands at position 0 of T with the right name and differs only in its owner.
    uint32_t fid = H.fn(lib, c.owned ? t : other, c.declared, c.native);
    if (!c.owned) H.inherit(t, fid);
    uint32_t gt = 0;
    const qv_binder_native_t natives[] = {{"f", native_a, QV_BINDER_NATIVE}};
    const qv_binder_type_t types[] = {{"T", &gt, QV_BINDER_HOOKS_NONE, {}, 1, natives}};
    const qv_binder_module_t m = {"lib1", types, 1, nullptr, 0, nullptr, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(qv_binder__bind(&H.p, &m)) << c.what;
    // The whole text is compared. The message gives the name that was found, so in the last two
    // cases it reads "f" on both sides and the reason lies in the flags.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    EXPECT_EQ(H.f(fid)->body, nullptr) << c.what;
  }
}

TEST(Binder, AMissingNativeLeavesTheBodyNull) {
  Hand H;
  uint32_t lib = H.module("lib1");
  uint32_t t = H.type(lib, "T");
  uint32_t f = H.fn(lib, t, "f", true);
  uint32_t gt = 0;
  // An entry of the native kind without an implementation is accepted silently. The function is
  // then like any unbound native and fails only when it is called.
  const qv_binder_native_t natives[] = {{"f", nullptr, QV_BINDER_NATIVE}};
  const qv_binder_type_t types[] = {{"T", &gt, QV_BINDER_HOOKS_NONE, {}, 1, natives}};
  const qv_binder_module_t m = {"lib1", types, 1, nullptr, 0, nullptr, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(qv_binder__bind(&H.p, &m));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(H.f(f)->body, nullptr);
}

TEST(Binder, ModuleFunctionsAreBoundByPositionWithinTheModulesTable) {
  Hand H;
  uint32_t lib = H.module("lib1");
  // Owner 0 puts both functions in the module's table, at positions 0 and 1.
  uint32_t a = H.fn(lib, 0, "a", true);
  uint32_t b = H.fn(lib, 0, "b", true);
  const qv_binder_native_t functions[] = {{"a", native_a, QV_BINDER_NATIVE}, {"b", native_b, QV_BINDER_NATIVE}};
  const qv_binder_module_t m = {"lib1", nullptr, 0, functions, 2, nullptr, nullptr};
  EXPECT_TRUE(qv_binder__bind(&H.p, &m));
  EXPECT_EQ(H.f(a)->body, native_a);
  EXPECT_EQ(H.f(b)->body, native_b);
}

TEST(Binder, AShortModuleTableIsNeverWrittenPast) {
  Hand H;
  uint32_t lib = H.module("lib1");
  uint32_t a = H.fn(lib, 0, "a", true);
  uint32_t other = H.module("other");
  // Created right after a, so b has the next function id, but it belongs to another module. A
  // binder that counted on from the id of a, instead of reading the module's table, would write
  // native_b into it.
  uint32_t b = H.fn(other, 0, "b", true);
  const qv_binder_native_t functions[] = {{"a", native_a, QV_BINDER_NATIVE}, {"b", native_b, QV_BINDER_NATIVE}};
  const qv_binder_module_t m = {"lib1", nullptr, 0, functions, 2, nullptr, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(qv_binder__bind(&H.p, &m));
  // Unlike a short type table, a short module table still gets the entries that it has room for,
  // and the shortfall is reported.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "native binding: module lib1 declares 1 functions, 2 expected; the missing ones stay unbound\n");
  EXPECT_EQ(H.f(a)->body, native_a);
  EXPECT_EQ(H.f(b)->body, nullptr);
  EXPECT_EQ(H.mod(lib)->functions.table.size, 1u);
}

TEST(Binder, OwnHooksInstallWhatTheLibraryProvides) {
  Hand H;
  uint32_t lib = H.module("lib1");
  uint32_t t = H.type(lib, "T", true);
  // The entry below has no finalize hook. A null in the table means "not provided", so the hook
  // already on the type has to stay.
  H.t(t)->header.finalize = hook_finalize_before;
  uint32_t gt = 0;
  // The hooks stand in the order foreach_slots, load, save, create, finalize, to_json. This entry
  // provides the third, the fourth and the last.
  const qv_binder_type_t types[] = {
      {"T", &gt, QV_BINDER_HOOKS_OWN, {nullptr, nullptr, hook_save, hook_create, nullptr, hook_to_json}, 0,
       nullptr}};
  const qv_binder_module_t m = {"lib1", types, 1, nullptr, 0, nullptr, nullptr};
  EXPECT_TRUE(qv_binder__bind(&H.p, &m));
  const qv_type_hooks_t &h = H.t(t)->header;
  EXPECT_EQ(h.foreach_slots, nullptr);
  EXPECT_EQ(h.load, nullptr);
  EXPECT_EQ(h.save, hook_save);
  EXPECT_EQ(h.create, hook_create);
  EXPECT_EQ(h.finalize, hook_finalize_before);
  EXPECT_EQ(h.to_json, hook_to_json);
}

TEST(Binder, UnserializableTypesGetTheSharedStorageHooks) {
  Hand H;
  uint32_t lib = H.module("lib1");
  uint32_t t = H.type(lib, "T", true);
  uint32_t gt = 0;
  // The first three hooks are null because the shared storage hooks take their places; create,
  // finalize and to_json still come from the entry.
  const qv_binder_type_t types[] = {
      {"T", &gt, QV_BINDER_HOOKS_UNSERIALIZABLE, {nullptr, nullptr, nullptr, hook_create, hook_finalize, hook_to_json},
       0, nullptr}};
  const qv_binder_module_t m = {"lib1", types, 1, nullptr, 0, nullptr, nullptr};
  EXPECT_TRUE(qv_binder__bind(&H.p, &m));
  const qv_type_hooks_t &h = H.t(t)->header;
  EXPECT_EQ(h.foreach_slots, qv_unserializable__foreach_slots);
  EXPECT_EQ(h.load, qv_unserializable__load);
  EXPECT_EQ(h.save, qv_unserializable__save);
  EXPECT_EQ(h.create, hook_create);
  EXPECT_EQ(h.finalize, hook_finalize);
  EXPECT_EQ(h.to_json, hook_to_json);
}

// The two flags say how the type is declared and kind what the table claims; installed is whether
// the two agree.
struct HookFitCase {
  const char *what;
  bool native;
  bool primitive;
  uint32_t kind;
  bool installed;
};

TEST(Binder, HooksGoOnlyToTypesDeclaredTheWayTheTableSays) {
  const HookFitCase cases[] = {
      {"plain type, own hooks", false, false, QV_BINDER_HOOKS_OWN, false},
      {"primitive, own hooks", true, true, QV_BINDER_HOOKS_OWN, false},
      {"native, own hooks", true, false, QV_BINDER_HOOKS_OWN, true},
      {"primitive, guard hooks", true, true, QV_BINDER_HOOKS_PRIMITIVE, true},
      {"native object type, guard hooks", true, false, QV_BINDER_HOOKS_PRIMITIVE, false},
      {"plain type, unserializable", false, false, QV_BINDER_HOOKS_UNSERIALIZABLE, false},
  };
  for (const HookFitCase &c : cases) {
    Hand H;
    uint32_t lib = H.module("lib1");
    uint32_t t = H.type(lib, "T", c.native, c.primitive);
    uint32_t gt = 0;
    const qv_binder_type_t types[] = {
        {"T", &gt, c.kind, {nullptr, nullptr, nullptr, hook_create, nullptr, nullptr}, 0, nullptr}};
    const qv_binder_module_t m = {"lib1", types, 1, nullptr, 0, nullptr, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(qv_binder__bind(&H.p, &m));
    std::string err = testing::internal::GetCapturedStderr();
    // Publishing the id does not depend on the hooks: a type with a mismatch still gets its global
    // set.
    EXPECT_EQ(gt, t) << c.what;
    EXPECT_EQ(H.t(t)->header.create == hook_create, c.installed) << c.what;
    // A message appears in exactly the cases where the hooks were refused, so the one flag gives
    // both expectations.
    EXPECT_EQ(err.empty(), c.installed) << c.what << ": " << err;
  }
}

// ---------------------------------------------------------------- link

TEST(Link, PlainTypesGetTheirLayoutAndNativeTypesAreLeftToTheirBinder) {
  Hand H;
  uint32_t app = H.module("app");
  uint32_t plain = H.type(app, "Plain");
  H.field(plain, "a", QV_INT, false);
  H.field(plain, "b", QV_ANY, true);
  uint32_t native = H.type(app, "Native", true);
  // This type is created without a module, so the layout step has to go through the program's
  // types and not through those of its modules.
  uint32_t loose = qv_program__create_anonymous_type(&H.p, H.sym("<x>"));
  H.field(loose, "x", QV_ANY, false);
  ASSERT_TRUE(qv_program__link(&H.p, nullptr, nullptr));
  const qv_program_type_t *p = H.t(plain);
  // Two fields of 8 bytes give 16. The bitmap takes one byte at offset 17, which makes 18, and
  // another 16 bytes bring the object to 34.
  EXPECT_EQ(p->values_size, 16u);
  EXPECT_EQ(p->bitmap_offset, 17u);
  EXPECT_EQ(p->bitmap_size, 1u);
  EXPECT_EQ(p->object_size, 16u + 17u + 1u);
  EXPECT_EQ(p->header.finalize, qv_object__finalize);
  EXPECT_EQ(H.t(loose)->values_size, 8u);
  // The size stays 0 and no finalize hook appears: a native type gets both from its binder, and
  // this module has none.
  EXPECT_EQ(H.t(native)->object_size, 0u);
  EXPECT_EQ(H.t(native)->header.finalize, nullptr);
}

TEST(Link, SymbolsBecomeStringConstantsOfTheProgram) {
  Hand H;
  uint32_t core = H.module("core");
  // A core module with a String type is enough for the binder to set qv_core_String, the id that
  // the symbols are stamped with later in the same link.
  uint32_t str = H.type(core, "String", true);
  uint32_t empty = H.sym("");
  uint32_t longer = H.sym("a name of some length");
  ASSERT_TRUE(qv_program__link(&H.p, nullptr, nullptr));
  EXPECT_EQ(qv_core_String, str);
  uint32_t n = H.p.symbols.offsets.size / 4;
  // The names core and String and the two texts interned here take four ids, and id 0 is reserved,
  // so there are at least five slots.
  ASSERT_GT(n, 4u);
  for (uint32_t id = 1; id < n; id++) {
    const qv_program_symbol_t *s = qv_program__get_symbol(&H.p, id);
    // The owner field holds the program's own address in place of a block, and the count of
    // references is 0, which marks a constant that lives as long as the program.
    EXPECT_EQ(s->header.owner, reinterpret_cast<qv_block_t *>(&H.p)) << id;
    EXPECT_EQ(s->header.refcount, 0u) << id;
    EXPECT_EQ(s->header.type, str) << id;
    EXPECT_TRUE(qv_object__owned_by_program(&s->header)) << id;
  }
  EXPECT_EQ(qv_program__get_symbol(&H.p, empty)->length, 0u);
  EXPECT_EQ(qv_program__get_symbol(&H.p, longer)->length, 21u);
  // The reserved first bytes are no record and stay zero.
  for (int i = 0; i < 8; i++) EXPECT_EQ(H.p.symbols.arena.data[i], 0) << i;
}

TEST(Link, AnArenaWithOnlyItsReservedBytesIsLeftUnchanged) {
  Hand H;
  // Builds by hand an arena that has its 8 reserved bytes and no record. A walk over the records
  // must begin behind those bytes and find itself at the end at once.
  qv_buffer__prepare(&H.p.symbols.arena, 8);
  memset(H.p.symbols.arena.data, 0, 8);
  H.p.symbols.arena.size = 8;
  ASSERT_TRUE(qv_program__link(&H.p, nullptr, nullptr));
  EXPECT_EQ(H.p.symbols.arena.size, 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(H.p.symbols.arena.data[i], 0) << i;
}

TEST(Link, TheStandardBindersRunAndAMissingModuleIsNoFailure) {
  Hand H;
  uint32_t util = H.module("util");
  uint32_t buffer = H.type(util, "Buffer", true);
  uint32_t random = H.type(util, "Random");
  // Wrong values on purpose: Buffer's must be replaced because util is in the program, while
  // User's must stay because runtime is not.
  qv_util_Buffer = 12345;
  qv_runtime_User = 777;
  EXPECT_FALSE(qv_lib_std__link(&H.p));  // runtime, io, math and core are missing
  EXPECT_EQ(qv_util_Buffer, buffer);
  EXPECT_EQ(qv_util_Random, random);
  // util is present but declares no Queue, so its global is set to 0. That differs from a missing
  // module, whose globals are not touched.
  EXPECT_EQ(qv_util_Queue, 0u);
  EXPECT_EQ(qv_runtime_User, 777u);  // untouched: runtime is not in the program
  EXPECT_EQ(H.mod(util)->is_loaded, 1);
  // The full link passes over the false that the standard binders gave for the missing modules, so
  // a program need not contain all of them.
  EXPECT_TRUE(qv_program__link(&H.p, nullptr, nullptr));
}

TEST(Link, TheLinkHookRunsAfterTheStandardLibraryAndCanFailTheLink) {
  Hand H;
  uint32_t m = H.module("m");
  H.mod(m)->lifecycle.start = start_ok;
  g_hook_calls.clear();
  g_hook_program = nullptr;
  // The recorded program shows that the hook was reached, and the empty log that the link stopped
  // there. The same program can then be linked again with a hook that succeeds.
  EXPECT_FALSE(qv_program__link(&H.p, nullptr, link_hook_fails));
  EXPECT_EQ(g_hook_program, &H.p);
  EXPECT_TRUE(g_hook_calls.empty());  // no start hook after a failed hook
  g_hook_calls.clear();
  EXPECT_TRUE(qv_program__link(&H.p, nullptr, link_hook_ok));
  EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"link hook", "start ok"}));
}

TEST(Link, StartHooksRunInModuleOrderAndAFailureStopsTheLink) {
  Hand H;
  uint32_t a = H.module("a");
  uint32_t b = H.module("b");
  uint32_t c = H.module("c");
  H.mod(a)->lifecycle.start = start_ok;
  H.mod(b)->lifecycle.start = start_fails;
  H.mod(c)->lifecycle.start = start_ok;
  g_hook_calls.clear();
  EXPECT_FALSE(qv_program__link(&H.p, nullptr, nullptr));
  // The third module's hook is missing from the log. The first one has run by then, and no stop
  // hook is called to undo it.
  EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"start ok", "start fails"}));
}

TEST(Link, ModulesThatAreBoundOrPlaceholdersAreNeverLoadedFromASharedObject) {
  Hand H;
  uint32_t bound = H.module("bound", "no_such_library");
  H.fn(bound, 0, "f", true);
  // Already bound, so the link has nothing to load for it. The second module has the same library
  // name and is passed over for another reason, its placeholder flag.
  H.mod(bound)->is_loaded = 1;
  uint32_t placeholder = H.module("placeholder", "no_such_library");
  H.fn(placeholder, 0, "g", true);
  H.mod(placeholder)->is_placeholder = 1;
  // A load would end the process: the library does not exist.
  EXPECT_TRUE(qv_program__link(&H.p, "/nonexistent", nullptr));
  EXPECT_EQ(H.mod(bound)->handle, nullptr);
  EXPECT_EQ(H.mod(placeholder)->handle, nullptr);
}

TEST(Link, NativesOfAModuleWithoutLibraryStayUnboundWithAWarning) {
  Hand H;
  uint32_t app = H.module("app");
  uint32_t f = H.fn(app, 0, "f", true);
  testing::internal::CaptureStderr();
  // A library directory is given but not used: with no library name there is nothing to look for.
  // The link succeeds all the same, and f would fail only when called.
  EXPECT_TRUE(qv_program__link(&H.p, kLibDir.c_str(), nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "module app declares natives but belongs to no library: they stay unbound\n");
  EXPECT_EQ(H.f(f)->body, nullptr);
}

TEST(Unlink, CallsTheStopHooksInModuleOrderWhateverTheyReturn) {
  Hand H;
  uint32_t a = H.module("a");
  // A module without a stop hook in between, which unlinking has to step over.
  H.module("none");
  uint32_t b = H.module("b");
  uint32_t c = H.module("c");
  H.mod(a)->lifecycle.stop = stop_b;
  H.mod(b)->lifecycle.stop = stop_a;
  H.mod(c)->lifecycle.stop = stop_a;
  g_hook_calls.clear();
  qv_program__unlink(&H.p);
  // The hook of the first module returns false and the two after it still run.
  EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"stop b", "stop a", "stop a"}));
  // Nothing is undone.
  EXPECT_EQ(H.mod(a)->lifecycle.stop, stop_b);
}

TEST(Unlink, WithoutStopHooksDoesNothing) {
  Hand H;
  H.module("a");
  g_hook_calls.clear();
  qv_program__unlink(&H.p);
  EXPECT_TRUE(g_hook_calls.empty());
}

// ---------------------------------------------------------------- native libraries

// The vm fixture's program with the test library's module: plain type
// Greeter { prefix: String; native greet(name: String): String } and the
// natives add(a: int, b: int): int and fail().
struct LibraryProgram {
  vm_test::Program P;
  uint32_t lib = 0, greeter = 0, greet = 0, add = 0, fail = 0;

  // Only the library name varies. The module keeps its own name, so a test can give it a library
  // that is missing or refused without changing the types and functions.
  explicit LibraryProgram(const char *library = "qvtestlib") {
    EXPECT_TRUE(qv_program__create_module(&P.p, P.sym("qvtestlib"), &lib));
    qv_program_module_t *m = &P.p.modules.table.data[lib];
    m->lib = P.sym(library);
    m->has_natives = 1;
    qv_program_module__create_type(&P.p, lib, P.sym("Greeter"), &greeter);
    uint32_t i = 0;
    qv_program__create_type_field(&P.p, greeter, P.sym("prefix"), &i);
    // An object field needs both parts: the tag says that it holds an object, and the type which
    // one.
    P.type(greeter)->fields.table.data[i].tag = QV_OBJECT;
    P.type(greeter)->fields.table.data[i].type = P.t_String;
    // native() creates functions in the module lib, so the module must exist before this line, and
    // Greeter before greet.
    greet = native(greeter, "greet", {{"name", P.t_String}});
    add = native(0, "add", {{"a", qv_core_int}, {"b", qv_core_int}});
    fail = native(0, "fail", {});
  }

  // Fills in what a compiler would leave for a declared native: names and types of the parameters
  // at matching positions, and their count. The body stays null until the link binds it.
  uint32_t native(uint32_t owner, const char *name, std::initializer_list<std::pair<const char *, uint32_t>> params) {
    uint32_t id = 0;
    EXPECT_TRUE(qv_program__create_function(&P.p, lib, owner, P.sym(name), &id));
    qv_program_function_t *f = P.fn(id);
    f->is_native = 1;
    uint32_t k = 0;
    for (auto &prm : params) {
      f->param_names[k] = P.sym(prm.first);
      f->param_types[k] = prm.second;
      k++;
    }
    f->param_count = (uint8_t)k;
    return id;
  }
};

TEST(NativeLibrary, IsLoadedBoundAndCalledFromAProgram) {
  LibraryProgram L;
  vm_test::Program &P = L.P;
  uint32_t call_add = P.function("call_add");
  // The function goes on the stack first and its arguments after it in order; the operand of the
  // call is the number of arguments.
  P.push_fn(L.add);
  P.push_int(40);
  P.push_int(2);
  P.op(QV_OP_CALL_FN, 2);
  P.op(QV_OP_RET);
  uint32_t call_greet = P.function("call_greet");
  // The store puts the text into field 0, prefix, and leaves the object on the stack. It is then
  // the receiver of the call, whose operand 1 counts only "world".
  P.op(QV_OP_PUSH_OBJ, L.greeter);
  P.push_str("hello, ");
  P.op(QV_OP_STORE_OFIELD, 0);
  P.push_str("world");
  P.op2(QV_OP_CALL_MET, 1, P.sym("greet"));
  P.op(QV_OP_RET);
  uint32_t call_fail = P.function("call_fail");
  P.push_fn(L.fail);
  P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);

  testing::internal::CaptureStderr();
  bool linked = qv_program__link(&P.p, kLibDir.c_str(), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(linked) << err;
  const qv_program_module_t *m = &P.p.modules.table.data[L.lib];
  ASSERT_NE(m->handle, nullptr);
  EXPECT_EQ(m->is_loaded, 1);
  EXPECT_NE(P.fn(L.add)->body, nullptr);
  EXPECT_NE(P.fn(L.greet)->body, nullptr);
  EXPECT_NE(P.fn(L.fail)->body, nullptr);
  // The library's own globals: its type id, and one call of its link.
  auto *greeter_id = static_cast<uint32_t *>(dlsym(m->handle, "qv_qvtestlib_Greeter"));
  auto *link_calls = static_cast<int *>(dlsym(m->handle, "qv_qvtestlib_link_calls"));
  ASSERT_NE(greeter_id, nullptr);
  ASSERT_NE(link_calls, nullptr);
  EXPECT_EQ(*greeter_id, L.greeter);
  // The counter is a global of the shared object and may already hold calls from an earlier load
  // in this process, so it must be at least 1, and the second link is judged against this saved
  // value.
  int calls = *link_calls;
  EXPECT_GE(calls, 1);

  vm_test::Machine M(P);
  M.call(call_add);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.m->result_type, QV_INT);
  EXPECT_EQ(M.result_int(), 42);
  M.call(call_greet);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_string(), "hello, world");
  // The same machine has just returned two good results; a native that fails ends its call with an
  // error code and message and not with the process.
  M.call(call_fail);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "failed in qvtestlib");

  // A second link finds the module bound and loads nothing again.
  EXPECT_TRUE(qv_program__link(&P.p, kLibDir.c_str(), nullptr));
  EXPECT_EQ(*link_calls, calls);
}

TEST(NativeLibrary, AnUnboundNativeFailsWhenCalled) {
  LibraryProgram L;
  vm_test::Program &P = L.P;
  uint32_t call_add = P.function("call_add");
  P.push_fn(L.add);
  P.push_int(1);
  P.push_int(2);
  P.op(QV_OP_CALL_FN, 2);
  P.op(QV_OP_RET);
  // With the module marked as loaded, the link skips the library and succeeds, which leaves the
  // natives without bodies. The machine then has to notice the null body at the call.
  P.p.modules.table.data[L.lib].is_loaded = 1;  // bound by nobody
  ASSERT_TRUE(qv_program__link(&P.p, kLibDir.c_str(), nullptr));
  EXPECT_EQ(P.fn(L.add)->body, nullptr);
  vm_test::Machine M(P);
  M.call(call_add);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "native function add is not bound");
}

TEST(NativeLibrary, NamesThatAreNotPlainFileNamesAreRefused) {
  // A separator of either kind, two dots in a row even inside a name, and a name without
  // characters are each enough to be refused. The link then returns false, whereas a plain name
  // without a file ends the process.
  for (const char *name : {"../qvtestlib", "sub/qvtestlib", "qv..testlib", "a\\b", ""}) {
    LibraryProgram L(name);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qv_program__link(&L.P.p, kLibDir.c_str(), nullptr)) << name;
    std::string err = testing::internal::GetCapturedStderr();
    // Searched for and not compared as a whole, so other output of the link does not matter here.
    EXPECT_NE(err.find(std::string("native library name '") + name + "' is not a plain file name\n"), std::string::npos)
        << err;
    EXPECT_EQ(L.P.p.modules.table.data[L.lib].handle, nullptr) << name;
    EXPECT_EQ(L.P.fn(L.add)->body, nullptr) << name;
  }
}

TEST(NativeLibrary, WithoutALibraryDirectoryTheLinkFails) {
  LibraryProgram L;
  testing::internal::CaptureStderr();
  // The name is acceptable, so the link gets as far as needing a directory, and fails with a
  // message instead of falling back on some other place.
  EXPECT_FALSE(qv_program__link(&L.P.p, nullptr, nullptr));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("native library 'qvtestlib' cannot be loaded: no library directory\n"), std::string::npos) << err;
}

TEST(NativeLibrary, APathBeyondTheBufferIsRefused) {
  LibraryProgram L;
  // Long enough that directory and file name do not fit together. The link reports this and
  // returns false; a path that was cut off could name a different file.
  std::string dir(5000, 'd');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qv_program__link(&L.P.p, dir.c_str(), nullptr));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("native library 'qvtestlib' cannot be loaded: its path is too long\n"), std::string::npos) << err;
}

TEST(NativeLibraryDeathTest, AMissingSharedObjectEndsTheProcessNamingTheLibrary) {
  // In this style the child starts the test binary anew and runs this test up to the statement,
  // instead of going on from a fork of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LibraryProgram L("no_such_library");
        qv_program__link(&L.P.p, kLibDir.c_str(), nullptr);
      },
      testing::ExitedWithCode(1), "cannot load native library 'no_such_library': .*no_such_library.so");
}

TEST(NativeLibraryDeathTest, ASharedObjectWithoutItsLinkFunctionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An array and not a pointer to a literal, because mkdtemp writes the directory's name over the
  // X's.
  char tmpl[] = "/tmp/qv_native_lib_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The same shared object under another name. It opens well, but the link function is looked up
  // by the library's name, qv_lib_other__link, which this object does not have.
  std::filesystem::create_symlink(kLibDir + "/qvtestlib.so", dir + "/other.so");
  // The child that ends runs this test from its start, with a directory of
  // its own: that one goes when the child exits.
  static std::string child_dir;
  // Static because atexit takes a plain function: the lambda can capture nothing and reaches the
  // path only through a variable that outlives the test's body.
  child_dir = dir;
  EXPECT_EXIT(
      {
        std::atexit([] {
          std::error_code ec;
          std::filesystem::remove_all(child_dir, ec);
        });
        LibraryProgram L("other");
        qv_program__link(&L.P.p, dir.c_str(), nullptr);
      },
      testing::ExitedWithCode(1), "cannot load native library 'other': .*qv_lib_other__link");
  // Removes the parent's own directory; the child has left through exit inside the statement and
  // never gets here.
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- native header

TEST(NativeHeader, TheMachinePrefixIsTheMachineRecordsOwn) {
  // Native libraries see the machine through a shorter record, so each field they read must lie
  // where the full record has it. Its size is not compared, since it covers only the beginning.
  EXPECT_EQ(offsetof(qv_native_machine_t, program), offsetof(qv_machine_t, program));
  EXPECT_EQ(offsetof(qv_native_machine_t, stack.capacity), offsetof(qv_machine_t, stack.capacity));
  EXPECT_EQ(offsetof(qv_native_machine_t, stack.size), offsetof(qv_machine_t, stack.size));
  EXPECT_EQ(offsetof(qv_native_machine_t, stack.data), offsetof(qv_machine_t, stack.data));
  EXPECT_EQ(offsetof(qv_native_machine_t, stack.types), offsetof(qv_machine_t, stack.types));
  EXPECT_EQ(offsetof(qv_native_machine_t, frames.data), offsetof(qv_machine_t, frames.data));
  EXPECT_EQ(offsetof(qv_native_machine_t, frames.end), offsetof(qv_machine_t, frames.end));
  EXPECT_EQ(offsetof(qv_native_machine_t, frames.cur), offsetof(qv_machine_t, frames.cur));
  // Frames are elements of an array, so for them the size must match as well: stepping from one
  // frame to the next would otherwise land in the wrong place.
  EXPECT_EQ(sizeof(qv_native_frame_t), sizeof(qv_frame_t));
  EXPECT_EQ(offsetof(qv_native_frame_t, native), offsetof(qv_frame_t, native));
  EXPECT_EQ(offsetof(qv_native_frame_t, pc), offsetof(qv_frame_t, pc));
  EXPECT_EQ(offsetof(qv_native_frame_t, state), offsetof(qv_frame_t, state));
  EXPECT_EQ(offsetof(qv_native_frame_t, base), offsetof(qv_frame_t, base));
  EXPECT_EQ(offsetof(qv_native_frame_t, function), offsetof(qv_frame_t, function));
  EXPECT_EQ(offsetof(qv_native_frame_t, kind), offsetof(qv_frame_t, kind));
}

}  // namespace
