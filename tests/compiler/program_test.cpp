// Modules, types, fields, functions, permissions, lookups by path and the
// op array of the program record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

#include "compiler/opcodes.h"
#include "qv/memory.h"
#include "qv/program.h"

namespace {

// Fixed layouts written byte for byte into the program image.
static_assert(sizeof(qv_program_function_t) == 280);
// The size alone would not notice two fields that trade places, so the offsets are pinned as well.
// A change that breaks one of these changes the image format too.
static_assert(offsetof(qv_program_function_t, permissions) == 40);
static_assert(offsetof(qv_program_function_t, body) == 64);
static_assert(offsetof(qv_program_function_t, param_names) == 216);
static_assert(sizeof(qv_program_field_t) == 40);
static_assert(offsetof(qv_program_field_t, s_type) == 20);
static_assert(offsetof(qv_program_field_t, pos) == 28);
static_assert(sizeof(qv_program_mod_var_t) == 40);
static_assert(offsetof(qv_program_mod_var_t, flags) == 12);
static_assert(sizeof(qv_program_static_field_t) == 16);
static_assert(offsetof(qv_program_static_field_t, value) == 8);
static_assert(sizeof(qv_program_s_type_t) == 16);
static_assert(sizeof(qv_program_op_t) == 8);
static_assert(sizeof(qv_program_pos_t) == 12);
// The program reads like a block header with id 0 through an owner pointer.
static_assert(offsetof(qv_program_t, owner_prefix) == 0);
// With the prefix at offset 0 of the program, these offsets decide which bytes of the program are
// read as count, type and id, so they have to move together with it or not at all.
static_assert(offsetof(qv_object_owner_t, refcount) == 0);
static_assert(offsetof(qv_object_owner_t, block_type) == 4);
static_assert(offsetof(qv_object_owner_t, id) == 8);
static_assert(sizeof(qv_object_t) == 16);

// A zeroed record is the empty program these tests start from; no setup call is needed. The
// helpers drop the success flag of the create calls and return the index, which for a duplicate is
// that of the existing record. Tests that care about the flag call the function directly.
struct Program {
  qv_program_t p{};
  // Releases the tables of the record, so a test needs no cleanup of its own, also when an ASSERT
  // leaves it early.
  ~Program() { qv_program__finalize(&p); }
  uint32_t sym(const std::string &s) { return qv_program__encode_symbol(&p, s.data(), (uint32_t)s.size()); }
  uint32_t module(const std::string &name) {
    uint32_t m = 0;
    qv_program__create_module(&p, sym(name), &m);
    return m;
  }
  uint32_t type(uint32_t module, const std::string &name) {
    uint32_t t = 0;
    qv_program_module__create_type(&p, module, sym(name), &t);
    return t;
  }
  uint32_t function(uint32_t module, uint32_t owner, const std::string &name) {
    uint32_t f = 0;
    // An empty name is passed on as symbol 0, which makes the function anonymous. An owner of 0
    // makes it a function of the module rather than a method.
    qv_program__create_function(&p, module, owner, name.empty() ? 0 : sym(name), &f);
    return f;
  }
  uint32_t uri(const std::string &path) { return qv_program__resolve_uri(&p, path.data(), (uint32_t)path.size()); }
};

TEST(ProgramRecords, FirstRecordsGetIndexOne) {
  Program prog;
  const uint32_t m = prog.module("core");
  EXPECT_EQ(m, 1u);
  // One module gives a size of 2 because index 0 is reserved, which leaves 0 free to mean "none"
  // in the lookups. Types and functions follow the same rule.
  EXPECT_EQ(prog.p.modules.table.size, 2u);
  EXPECT_EQ(prog.type(m, "String"), 1u);
  EXPECT_EQ(prog.function(m, 0, "print"), 1u);
  EXPECT_EQ(prog.p.types.size, 2u);
  EXPECT_EQ(prog.p.functions.size, 2u);
  const qv_program_type_t &t = prog.p.types.data[1];
  EXPECT_EQ(t.id, 1u);
  EXPECT_EQ(t.module, m);
  const qv_program_function_t &f = prog.p.functions.data[1];
  EXPECT_EQ(f.module, m);
  EXPECT_EQ(f.owner, 0u);
}

TEST(ProgramRecords, DuplicatesReportTheExistingRecord) {
  Program prog;
  const uint32_t m = prog.module("app");
  uint32_t again = 0;
  EXPECT_FALSE(qv_program__create_module(&prog.p, prog.sym("app"), &again));
  EXPECT_EQ(again, m);
  const uint32_t t = prog.type(m, "Point");
  EXPECT_FALSE(qv_program_module__create_type(&prog.p, m, prog.sym("Point"), &again));
  EXPECT_EQ(again, t);
  uint32_t field = 0;
  EXPECT_TRUE(qv_program__create_type_field(&prog.p, t, prog.sym("x"), &field));
  EXPECT_EQ(field, 0u);  // the field table has no reserved index
  EXPECT_TRUE(qv_program__create_type_field(&prog.p, t, prog.sym("y"), &field));
  EXPECT_EQ(field, 1u);
  // field still holds 1 from `y`, so the 0 read next shows that the index is written even when the
  // call reports a duplicate.
  EXPECT_FALSE(qv_program__create_type_field(&prog.p, t, prog.sym("x"), &field));
  EXPECT_EQ(field, 0u);
  uint32_t st = 0;
  EXPECT_TRUE(qv_program__create_type_static_field(&prog.p, t, prog.sym("ORIGIN"), &st));
  EXPECT_EQ(st, 0u);
  EXPECT_FALSE(qv_program__create_type_static_field(&prog.p, t, prog.sym("ORIGIN"), &st));
  // Starts at a value that is no valid index here, so the 0 checked below must come from the
  // lookup.
  uint32_t index = 9;
  EXPECT_TRUE(qv_program__resolve_static_field(&prog.p.types.data[t], prog.sym("ORIGIN"), &index));
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(qv_program__resolve_field(&prog.p.types.data[t], prog.sym("y"), &index));
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(qv_program__resolve_field(&prog.p.types.data[t], prog.sym("z"), &index));
  const uint32_t f = prog.function(m, t, "norm");
  EXPECT_FALSE(qv_program__create_function(&prog.p, m, t, prog.sym("norm"), &again));
  EXPECT_EQ(again, f);
  // A module function of the same name is another function.
  EXPECT_NE(prog.function(m, 0, "norm"), f);
}

TEST(ProgramRecords, PlaceholderModuleIsClaimedOnce) {
  Program prog;
  const uint32_t m = prog.module("lib");
  // Marks the module by hand as a placeholder. The next create then succeeds on the same index and
  // clears the mark, and the one after it is a plain duplicate. The table size stays at 2
  // throughout.
  prog.p.modules.table.data[m].is_placeholder = 1;
  uint32_t index = 0;
  EXPECT_TRUE(qv_program__create_module(&prog.p, prog.sym("lib"), &index));
  EXPECT_EQ(index, m);
  EXPECT_EQ(prog.p.modules.table.data[m].is_placeholder, 0);
  EXPECT_FALSE(qv_program__create_module(&prog.p, prog.sym("lib"), &index));
  EXPECT_EQ(prog.p.modules.table.size, 2u);
}

TEST(ProgramRecords, ClaimingAPlaceholderTypeEmptiesItsFields) {
  Program prog;
  const uint32_t m = prog.module("app");
  const uint32_t t = prog.type(m, "Later");
  uint32_t field = 0;
  qv_program__create_type_field(&prog.p, t, prog.sym("guess"), &field);
  qv_program_type_t *type = &prog.p.types.data[t];
  // The tag is set so that the test can tell a zeroed slot from one that is merely no longer
  // counted. The two counters describe the fields and have to go back to 0 with them.
  type->fields.table.data[0].tag = QV_ANY;
  type->any_count = 1;
  type->nullable_count = 1;
  type->is_placeholder = 1;
  uint32_t id = 0;
  EXPECT_TRUE(qv_program_module__create_type(&prog.p, m, prog.sym("Later"), &id));
  EXPECT_EQ(id, t);
  // The pointer is taken anew because a call that creates types may grow the table and move its
  // records.
  type = &prog.p.types.data[t];
  EXPECT_EQ(type->is_placeholder, 0);
  EXPECT_EQ(type->fields.table.size, 0u);
  EXPECT_EQ(type->any_count, 0u);
  EXPECT_EQ(type->nullable_count, 0u);
  // Emptying the table is not enough: the name has to leave the lookup map as well, or it would
  // still lead to a slot that no longer belongs to it.
  EXPECT_FALSE(qv_program__resolve_field(type, prog.sym("guess"), &field));
  EXPECT_EQ(type->fields.table.data[0].tag, 0u);
  // The field can be declared anew, at index 0.
  EXPECT_TRUE(qv_program__create_type_field(&prog.p, t, prog.sym("real"), &field));
  EXPECT_EQ(field, 0u);
  EXPECT_FALSE(qv_program_module__create_type(&prog.p, m, prog.sym("Later"), &id));
}

TEST(ProgramRecords, TypesOfNoModule) {
  Program prog;
  uint32_t id = 0;
  // A type created with module 0 is found through the same lookup as an anonymous type. A name
  // that is not there gives 0, which cannot be a type since their indexes start at 1.
  EXPECT_TRUE(qv_program_module__create_type(&prog.p, 0, prog.sym("$$$root"), &id));
  EXPECT_EQ(qv_program__resolve_anonymous_type(&prog.p, prog.sym("$$$root")), id);
  EXPECT_EQ(prog.p.types.data[id].module, 0u);
  const uint32_t anon = qv_program__create_anonymous_type(&prog.p, prog.sym("$anon1"));
  EXPECT_NE(anon, id);
  EXPECT_EQ(qv_program__resolve_anonymous_type(&prog.p, prog.sym("$anon1")), anon);
  EXPECT_EQ(qv_program__resolve_anonymous_type(&prog.p, prog.sym("missing")), 0u);
}

TEST(ProgramRecords, AnonymousFunctionsAreListedButNeverNamed) {
  Program prog;
  const uint32_t m = prog.module("app");
  const uint32_t a = prog.function(m, 0, "");
  const uint32_t b = prog.function(m, 0, "");
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, a);  // a second lambda is a new function, not a duplicate
  const uint32_t named = prog.function(m, 0, "main");
  const qv_program_module_t &mod = prog.p.modules.table.data[m];
  // The table keeps the three functions in order of creation, while the map counts only the named
  // one. Looking up symbol 0 must find nothing, or two lambdas would count as duplicates of each
  // other.
  ASSERT_EQ(mod.functions.table.size, 3u);
  EXPECT_EQ(mod.functions.table.data[0], a);
  EXPECT_EQ(mod.functions.table.data[1], b);
  EXPECT_EQ(mod.functions.table.data[2], named);
  EXPECT_EQ(mod.functions.map.count, 1u);
  EXPECT_EQ(qv_program_map__get(&mod.functions.map, 0), 0u);
}

TEST(ProgramRecords, RebuiltFunctionMapSkipsAnonymousFunctions) {
  Program prog;
  const uint32_t m = prog.module("app");
  prog.function(m, 0, "");
  const uint32_t f = prog.function(m, 0, "run");
  prog.function(m, 0, "");
  qv_program_module_t *mod = &prog.p.modules.table.data[m];
  // The map already holds `run` at this point, so a count of 1 afterwards shows both that the
  // anonymous functions were left out and that the old entry was not doubled.
  qv_program__rebuild_function_map(&prog.p, &mod->functions.map, &mod->functions.table);
  EXPECT_EQ(mod->functions.map.count, 1u);
  EXPECT_EQ(qv_program_map__get(&mod->functions.map, prog.sym("run")), f);
}

TEST(ProgramRecords, TableReservations) {
  qv_program_s_type_table_t s_types{};
  // This table reserves index 0 and hands out 1 first. The static field table below starts at 0,
  // so an index of 0 is a real record there and cannot stand for "none".
  EXPECT_EQ(qv_program_s_type_table__add(&s_types), 1u);
  EXPECT_EQ(qv_program_s_type_table__add(&s_types), 2u);
  EXPECT_EQ(s_types.capacity, 8u);
  qv_program_static_field_table_t statics{};
  EXPECT_EQ(qv_program_static_field_table__add(&statics), 0u);
  // Growth doubles and keeps the records.
  for (uint32_t i = 1; i < 65; i++) {
    // The index is stored in the record itself, so a record lost or moved to a wrong place during
    // growth shows up in the check below. With 65 records a capacity of 64 is one too small, and
    // doubling gives 128.
    const uint32_t k = qv_program_static_field_table__add(&statics);
    statics.data[k].name = k;
  }
  EXPECT_EQ(statics.capacity, 128u);
  EXPECT_EQ(statics.size, 65u);
  for (uint32_t i = 1; i < 65; i++) EXPECT_EQ(statics.data[i].name, i);
  // Index 65 lies behind the last record but inside the capacity of 128, so reading it is valid.
  EXPECT_EQ(statics.data[65].name, 0u);  // new records are zeroed
  // The size given back is that of the allocation, which is the capacity and not the number of
  // records in use.
  qv_free_tls(s_types.data, sizeof(qv_program_s_type_t) * s_types.capacity);
  qv_free_tls(statics.data, sizeof(qv_program_static_field_t) * statics.capacity);
}

TEST(ProgramRecords, ModuleVariablesAndMappings) {
  Program prog;
  const uint32_t m = prog.module("app");
  // The two bools stand for private and nullable in that order; each of the two calls sets one of
  // them, so swapped flags would be noticed. The first position belongs to the variable, the
  // second to its type.
  qv_program__create_mod_var(&prog.p, m, prog.sym("count"), prog.sym("int"), true, false, {m, 3, 5}, {m, 3, 12});
  qv_program__create_mod_var(&prog.p, m, prog.sym("count"), prog.sym("int"), false, true, {m, 4, 5}, {m, 4, 12});
  const qv_program_module_t &mod = prog.p.modules.table.data[m];
  ASSERT_EQ(mod.vars.size, 2u);  // no duplicate check
  EXPECT_EQ(mod.vars.data[0].flags, QV_MOD_VAR_PRIVATE);
  EXPECT_EQ(mod.vars.data[1].flags, QV_MOD_VAR_NULLABLE);
  EXPECT_EQ(mod.vars.data[0].type_pos.column, 12u);
  qv_program_mapping_t *map = qv_program_module__add_mapping(&prog.p, m, prog.sym("core"), 0, 0, {m, 1, 1});
  // The returned pointer leads into the module's own table. Filling in the record after the call
  // is therefore enough, as the checks through the table show.
  map->excluded[0] = prog.sym("print");
  EXPECT_EQ(prog.p.modules.table.data[m].mappings.size, 1u);
  EXPECT_EQ(prog.p.modules.table.data[m].mappings.data[0].excluded[0], prog.sym("print"));
  EXPECT_EQ(prog.p.modules.table.data[m].mappings.data[0].line, 1u);
}

// The name `get` exists three times: as a method of core's Array, as a function of core and as a
// function of project. A lookup that loses a part of its path would thus return a wrong id that
// the tests can tell apart.
class ResolvePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    core = prog.module("core");
    project = prog.module("project");
    // Paths without a module part are looked up in this module only.
    prog.p.project_module = project;
    array = prog.type(core, "Array");
    string = prog.type(core, "String");
    project_string = prog.type(project, "Text");
    array_get = prog.function(core, array, "get");
    core_get = prog.function(core, 0, "get");
    project_get = prog.function(project, 0, "get");
  }
  Program prog;
  uint32_t core = 0, project = 0, array = 0, string = 0, project_string = 0;
  uint32_t array_get = 0, core_get = 0, project_get = 0;
};

TEST_F(ResolvePaths, Uri) {
  EXPECT_EQ(prog.uri("core::Array::get"), array_get);
  EXPECT_EQ(prog.uri("core::get"), core_get);
  EXPECT_EQ(prog.uri("get"), project_get);
  EXPECT_EQ(prog.uri("a::b::c::d"), 0u);
  EXPECT_EQ(prog.uri("core::Array::get::x"), 0u);
  // The type exists but has no such method. The lookup must not fall back on the function
  // `core::get`.
  EXPECT_EQ(prog.uri("core::String::get"), 0u);
  EXPECT_EQ(prog.uri("nowhere::get"), 0u);
  EXPECT_EQ(prog.uri("core::missing"), 0u);
  // A single ':' ends the scan: the rest stays in the name.
  EXPECT_EQ(prog.uri("core:get"), 0u);
  // Only the given length counts.
  EXPECT_EQ(qv_program__resolve_uri(&prog.p, "core::getXYZ", 9), core_get);
}

TEST_F(ResolvePaths, UriWithoutProjectModule) {
  prog.p.project_module = 0;
  // With no project module a bare name has nowhere to be looked up, though core has a function of
  // that name. Full paths keep working.
  EXPECT_EQ(prog.uri("get"), 0u);
  EXPECT_EQ(prog.uri("core::get"), core_get);
}

TEST_F(ResolvePaths, TypeQualifiedName) {
  // Type names use a single '.' between module and type, unlike the `::` of function paths.
  EXPECT_EQ(qv_program__resolve_type_qname(&prog.p, "core.String"), string);
  EXPECT_EQ(qv_program__resolve_type_qname(&prog.p, "String"), 0u);  // only the project module
  EXPECT_EQ(qv_program__resolve_type_qname(&prog.p, "Text"), project_string);
  EXPECT_EQ(qv_program__resolve_type_qname(&prog.p, "project.Text"), project_string);
  EXPECT_EQ(qv_program__resolve_type_qname(&prog.p, "nowhere.String"), 0u);
  EXPECT_EQ(qv_program__resolve_type_qname(&prog.p, "core.Unknown"), 0u);
}

TEST(ResolvePathsEmpty, ProgramWithoutModules) {
  Program prog;
  // The symbol is encoded first, so the zeros below come from the absence of modules and not from
  // an unknown name.
  prog.sym("get");
  EXPECT_EQ(prog.uri("get"), 0u);
  EXPECT_EQ(prog.uri("core::get"), 0u);
  EXPECT_EQ(qv_program__resolve_type_qname(&prog.p, "get"), 0u);
}

TEST(PrimitiveNames, SymbolToTag) {
  struct Case {
    const char *name;
    uint8_t tag;
  };
  // 15 is the answer for a name that is no primitive type. The last rows are near misses that a
  // loose comparison would let through: `integer` only begins like `int`, `in` is too short, `Int`
  // differs in case and `ti10` lacks its last letter.
  const Case cases[] = {
      {"bool", 1},     {"char", 2},     {"int", 3},      {"float", 4},      {"time", 11},
      {"duration", 12}, {"geo", 10},    {"node", 5},     {"nodeTime", 6},   {"nodeIndex", 7},
      {"nodeList", 8}, {"nodeGeo", 9},  {"function", 26}, {"ti2d", 16},     {"ti3d", 17},
      {"ti4d", 18},    {"ti5d", 19},    {"ti6d", 20},    {"ti10d", 21},     {"tf2d", 22},
      {"tf3d", 23},    {"tf4d", 24},    {"integer", 15}, {"any", 15},       {"in", 15},
      {"Int", 15},     {"String", 15},  {"", 15},        {"ti10", 15},
  };
  Program prog;
  for (const Case &c : cases) {
    const qv_program_symbol_t *s = qv_program__get_symbol(&prog.p, prog.sym(c.name));
    EXPECT_EQ(qv_program__symb_to_sbi_type(s), c.tag) << c.name;
  }
}

TEST(Permissions, IdsInOrderOfCreation) {
  Program prog;
  const char *names[] = {"public", "abi", "read", "write", "web", "task.all.read", "task.all.cancel",
                         "policy.write", "policy.all.read", "policy.all.write", "files.read",
                         "files.write", "files.all.read", "files.all.write", "sys.exe", "sys.snapshot"};
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(qv_program__create_permission(&prog.p, prog.sym(names[i])), i);
  // Asking again for an existing name returns its id and uses none up: the next new name gets 16,
  // directly after the 16 names numbered 0 to 15.
  EXPECT_EQ(qv_program__create_permission(&prog.p, prog.sym("write")), 3u);
  EXPECT_EQ(qv_program__create_permission(&prog.p, prog.sym("custom")), 16u);
  uint32_t id = 0;
  EXPECT_TRUE(qv_program__resolve_permission(&prog.p, prog.sym("files.read"), &id));
  EXPECT_EQ(id, 10u);
  EXPECT_FALSE(qv_program__resolve_permission(&prog.p, prog.sym("nothing"), &id));
}

TEST(Permissions, NoIdBeyondTheMask) {
  Program prog;
  for (uint32_t i = 0; i < 64; i++)
    ASSERT_EQ(qv_program__create_permission(&prog.p, prog.sym(std::string("p").append(std::to_string(i)))), i);
  // An id is a bit position in a 64-bit mask, so 0 to 63 are all there are. The 65th name gets the
  // "none" value and is not recorded either, as the failed lookup shows.
  EXPECT_EQ(qv_program__create_permission(&prog.p, prog.sym("p64")), QV_PERMISSION_NONE);
  uint32_t id = 0;
  EXPECT_FALSE(qv_program__resolve_permission(&prog.p, prog.sym("p64"), &id));
  // Existing permissions are still found.
  EXPECT_EQ(qv_program__create_permission(&prog.p, prog.sym("p63")), 63u);
  uint64_t bit = 0;
  EXPECT_TRUE(qv_program__permission_bit(63, &bit));
  EXPECT_EQ(bit, 1ULL << 63);
  EXPECT_TRUE(qv_program__permission_bit(0, &bit));
  EXPECT_EQ(bit, 1u);
  // Shifting a 64-bit value by 64 is undefined in C++, so this id has to be refused before the
  // shift. The mask is set to 0 as well, which overwrites the bit left from the call before.
  EXPECT_FALSE(qv_program__permission_bit(64, &bit));
  EXPECT_EQ(bit, 0u);
  EXPECT_FALSE(qv_program__permission_bit(QV_PERMISSION_NONE, &bit));
  EXPECT_EQ(bit, 0u);
}

TEST(OpArray, FirstOpHasIndexOneAndWordZeroIsReserved) {
  Program prog;
  // Module and line travel packed in one value, and the column is passed on its own. The checks
  // below see them as three separate fields again.
  const uint32_t i = qv_program__create_op(&prog.p, qv_program_op__make(QV_OP_PUSH, 0), qv_program_pos__head(1, 7), 3);
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(prog.p.ops.capacity, 256u);
  EXPECT_EQ(prog.p.ops.count, 2u);
  EXPECT_EQ(prog.p.ops.words[0].opcode, 0u);
  EXPECT_EQ(prog.p.ops.words[0].arg, 0u);
  EXPECT_EQ(prog.p.ops.positions[0].line, 0u);
  EXPECT_EQ(prog.p.ops.words[1].opcode, (uint32_t)QV_OP_PUSH);
  EXPECT_EQ(prog.p.ops.positions[1].module, 1u);
  EXPECT_EQ(prog.p.ops.positions[1].line, 7u);
  EXPECT_EQ(prog.p.ops.positions[1].column, 3u);
}

TEST(OpArray, TheWordAfterTheCapacityDoublesBothArrays) {
  Program prog;
  // Argument, line and column are different in each round, so a copy that misses or shifts an
  // entry when the arrays grow would be found in the second loop.
  for (uint32_t n = 1; n <= 256; n++) {
    const uint32_t i = qv_program__create_op(&prog.p, qv_program_op__make(QV_OP_POP, n), qv_program_pos__head(2, n), n + 1);
    ASSERT_EQ(i, n);
  }
  EXPECT_EQ(prog.p.ops.capacity, 512u);  // the 257th word (256 ops after word 0)
  EXPECT_EQ(prog.p.ops.count, 257u);
  for (uint32_t n = 1; n <= 256; n++) {
    ASSERT_EQ(prog.p.ops.words[n].arg, n);
    ASSERT_EQ(prog.p.ops.positions[n].line, n);
    ASSERT_EQ(prog.p.ops.positions[n].column, n + 1);
  }
  // A second word carries a raw 64-bit value.
  const uint64_t raw = 0x0123456789abcdefULL;
  // An op and a raw value are appended by the same call, since both are 64-bit words. This is how
  // the second word of a two-word op gets into the array.
  const uint32_t w = qv_program__create_op(&prog.p, raw, qv_program_pos__head(2, 1), 0);
  EXPECT_EQ(qv_program_op__raw(&prog.p.ops.words[w]), raw);
}

TEST(OpArray, PrepareMakesRoomWithoutAppending) {
  Program prog;
  qv_program__create_op(&prog.p, qv_program_op__make(QV_OP_NOOP, 0), 0, 0);
  // The 2 words in use and 1000 more need 1002, and doubling from 256 goes through 512 to 1024.
  // The later request for 10 fits into that and changes nothing.
  qv_program__prepare_ops(&prog.p, 1000);
  EXPECT_EQ(prog.p.ops.count, 2u);
  EXPECT_EQ(prog.p.ops.capacity, 1024u);
  EXPECT_EQ(prog.p.ops.words[1].opcode, (uint32_t)QV_OP_NOOP);
  qv_program__prepare_ops(&prog.p, 10);
  EXPECT_EQ(prog.p.ops.capacity, 1024u);
  // On an empty array it reserves word 0 too.
  Program empty;
  qv_program__prepare_ops(&empty.p, 3);
  EXPECT_EQ(empty.p.ops.capacity, 256u);
  EXPECT_EQ(qv_program__create_op(&empty.p, qv_program_op__make(QV_OP_NOOP, 0), 0, 0), 1u);
}

TEST(Opcodes, TableShape) {
  EXPECT_STREQ(qv_opcode__name(QV_OP_INTERRUPT), "interrupt");
  EXPECT_STREQ(qv_opcode__name(QV_OP_CATCH_P), "catch_p");
  EXPECT_STREQ(qv_opcode__name(QV_OP_CONTINUE_FOR_IN), "continue_for_in");
  EXPECT_STREQ(qv_opcode__name(QV_OP_JOL), "jol");
  // A number that belongs to no op gets a placeholder text.
  EXPECT_STREQ(qv_opcode__name(71), "?");
  const uint32_t two_words[] = {10, 32, 33, 38, 66, 67, 68, 69, 70};
  uint32_t count = 0;
  for (uint32_t op = 0; op < QV_OP_COUNT; op++) {
    const bool expect_two = std::find(std::begin(two_words), std::end(two_words), op) != std::end(two_words);
    EXPECT_EQ(qv_opcode__words(op), expect_two ? 2u : 1u) << op;
    // The sum over the whole table, together with the 13 ops checked one by one below, proves that
    // no other op counts as having a target.
    count += qv_opcode__arg_is_target(op);
  }
  const uint32_t targets[] = {3, 4, 5, 6, 7, 8, 9, 43, 65, 66, 67, 68, 69};
  for (uint32_t op : targets) EXPECT_TRUE(qv_opcode__arg_is_target(op)) << op;
  EXPECT_EQ(count, 13u);
  EXPECT_FALSE(qv_opcode__arg_is_target(QV_OP_JOL));  // its target is in the second word
}

TEST(ProgramRelease, EveryBlockIsGivenBack) {
  // The counter is read before the program exists and again after the inner block has destroyed
  // it. Equal values mean that as many blocks were freed as were allocated.
  const int64_t before = qv_tls_malloc_counter;
  int stopped = 0;
  {
    Program prog;
    const uint32_t m = prog.module("app");
    const uint32_t t = prog.type(m, "Point");
    // A hundred rounds make the tables grow several times, so blocks replaced during growth are
    // counted too. The 300 ops further down do the same for the op array, which starts at 256.
    for (int i = 0; i < 100; i++) {
      uint32_t f = 0;
      qv_program__create_type_field(&prog.p, t, prog.sym(std::string("f").append(std::to_string(i))), &f);
      qv_program__create_type_static_field(&prog.p, t, prog.sym(std::string("s").append(std::to_string(i))), &f);
      prog.function(m, t, std::string("m").append(std::to_string(i)));
      prog.function(m, 0, std::string("g").append(std::to_string(i)));
      qv_program__create_mod_var(&prog.p, m, prog.sym("v"), prog.sym("int"), false, false, {}, {});
    }
    qv_program_module__add_mapping(&prog.p, m, prog.sym("core"), 0, 0, {});
    qv_program__create_anonymous_type(&prog.p, prog.sym("$a"));
    qv_program__create_permission(&prog.p, prog.sym("read"));
    qv_program_s_type_table__add(&prog.p.s_types);
    for (int i = 0; i < 300; i++) qv_program__create_op(&prog.p, qv_program_op__make(QV_OP_NOOP, 0), 0, 0);
    qv_buffer__add_str(&prog.p.fragments, "abc", 3);
    // The stop hook is a plain function pointer, so its lambda cannot capture anything and reaches
    // the local count through this static pointer. It is assigned separately because a static
    // initializer would run only the first time.
    static int *counter;
    counter = &stopped;
    prog.p.modules.table.data[m].lifecycle.stop = [](qv_program_module_t *) {
      ++*counter;
      return true;
    };
    // Guards the final comparison: if the counter never moved, equal values would prove nothing.
    EXPECT_GT(qv_tls_malloc_counter, before);
  }
  // Finalizing the program runs the module's stop hook exactly once.
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

}  // namespace
