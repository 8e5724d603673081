// Symbol alignment: a restored image renumbered to the symbol ids of an ABI
// file, with every reference and every map following the new numbering.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "compiler/image.h"
#include "compiler/opcodes.h"
#include "compiler/symbol_align.h"
#include "qv/abi.h"
#include "qv/memory.h"
#include "qv/program.h"
#include "tests/compiler/sample_program.h"

namespace {

using qv_test::SampleProgram;
using qv_test::symbol_count;
using qv_test::symbol_text;

std::string temp_path(const std::string &name) {
  return std::string(::testing::TempDir()) + "/align_" + std::to_string(getpid()) + "_" + name;
}

// Writes an ABI file whose symbols are `names`, in that order.
void write_abi(const std::string &path, const std::vector<std::string> &names) {
  qv_program_t p{};
  for (const std::string &n : names) qv_program__encode_symbol(&p, n.data(), (uint32_t)n.size());
  qv_abi_t abi{};
  ASSERT_TRUE(qv_abi__save_to(&abi, &p, path.c_str()));
  qv_program__finalize(&p);
}

// A program restored from the image of `s`, as the command line gets it.
struct Restored {
  qv_program_t p{};
  explicit Restored(const qv_program_t *from) {
    qv_buffer_t stream{};
    qv_program__save(from, &stream);
    EXPECT_TRUE(qv_program__load(&p, stream.data, (uint64_t)(stream.cursor - stream.data)));
    qv_free_tls(stream.data, stream.capacity);
  }
  ~Restored() { qv_program__finalize(&p); }
  uint32_t id(const std::string &s) const { return qv_program__resolve_symbol(&p, s.data(), (uint32_t)s.size()); }
  std::string text(uint32_t id) const { return symbol_text(&p, id); }
};

// Every map of the program, as sorted pairs with keys spelled out.
std::vector<std::vector<std::pair<std::string, uint32_t>>> maps_by_name(const qv_program_t *p) {
  std::vector<const qv_program_map_t *> maps = {&p->modules.map, &p->types_no_module, &p->permissions};
  for (uint32_t m = 1; m < p->modules.table.size; m++) {
    maps.push_back(&p->modules.table.data[m].types);
    maps.push_back(&p->modules.table.data[m].functions.map);
  }
  for (uint32_t t = 1; t < p->types.size; t++) {
    maps.push_back(&p->types.data[t].fields.map);
    maps.push_back(&p->types.data[t].statics.map);
    maps.push_back(&p->types.data[t].functions.map);
  }
  std::vector<std::vector<std::pair<std::string, uint32_t>>> out;
  for (const qv_program_map_t *m : maps) {
    std::vector<std::pair<std::string, uint32_t>> v;
    for (auto [key, value] : qv_test::map_pairs(m)) v.emplace_back(symbol_text(p, key), value);
    std::sort(v.begin(), v.end());
    out.push_back(v);
  }
  return out;
}

std::vector<std::string> all_symbols(const qv_program_t *p) {
  std::vector<std::string> v;
  for (uint32_t id = 1; id < symbol_count(p); id++) v.push_back(symbol_text(p, id));
  return v;
}

class SymbolAlign : public ::testing::Test {
 protected:
  std::string abi_path = temp_path("abi");
  void TearDown() override { unlink(abi_path.c_str()); }
};

TEST_F(SymbolAlign, RenumbersToTheAbiOrder) {
  SampleProgram s;
  // The store's names: some of the program's in another order, and one the
  // program never uses.
  const std::vector<std::string> abi = {"area", "hello", "w", "app", "Shape", "stored_only", "T", "read"};
  write_abi(abi_path, abi);
  Restored r(&s.p);
  const auto before_maps = maps_by_name(&r.p);
  const std::vector<std::string> before = all_symbols(&r.p);

  ASSERT_TRUE(qv_program__align_symbols_to(&r.p, abi_path.c_str()));

  // Ids 1 to N are the file's; the program's other names follow in their old
  // order.
  std::vector<std::string> expect = abi;
  for (const std::string &n : before)
    if (std::find(abi.begin(), abi.end(), n) == abi.end()) expect.push_back(n);
  EXPECT_EQ(all_symbols(&r.p), expect);
  EXPECT_GT(r.id("Box"), abi.size());
  EXPECT_EQ(r.id("stored_only"), 6u);

  // Everything still names the same things.
  EXPECT_EQ(maps_by_name(&r.p), before_maps);
  EXPECT_EQ(qv_program__resolve_uri(&r.p, "app::main", 9), s.f_main);
  EXPECT_EQ(qv_program__resolve_uri(&r.p, "main", 4), s.f_main);
  EXPECT_EQ(qv_program__resolve_uri(&r.p, "app::Shape::area", 16), s.f_area);
  EXPECT_EQ(qv_program__resolve_type_qname(&r.p, "app.Box"), s.t_box);
  EXPECT_EQ(qv_program__resolve_type_qname(&r.p, "core.int"), s.t_int);
  EXPECT_EQ(qv_program__resolve_anonymous_type(&r.p, r.id("$$$root")), s.t_root);

  const qv_program_module_t &app = r.p.modules.table.data[s.app];
  EXPECT_EQ(r.text(app.name), "app");
  EXPECT_EQ(r.text(app.lib), "shapes");
  EXPECT_EQ(r.text(app.vars.data[0].name), "count");
  EXPECT_EQ(r.text(app.vars.data[1].name), "total");
  const qv_program_function_t &main = r.p.functions.data[s.f_main];
  EXPECT_EQ(r.text(main.param_names[0]), "n");
  EXPECT_EQ(r.text(main.param_names[1]), "s");
  const qv_program_type_t &shape = r.p.types.data[s.t_shape];
  EXPECT_EQ(r.text(shape.statics.table.data[0].name), "unit");
  EXPECT_EQ(r.text((uint32_t)shape.statics.table.data[0].value), "cm");
  const qv_program_type_t &box = r.p.types.data[s.t_box];
  EXPECT_EQ(r.text(box.generic_param1), "T");
  EXPECT_EQ(r.text(r.p.s_types.data[1].base), "T");
  EXPECT_EQ(r.text(r.p.s_types.data[2].arg1), "T");
  EXPECT_EQ(r.p.s_types.data[2].base, s.t_box);  // a type id, not a name

  // A field access and a method call in the ops reach the same field and
  // method; the module variable's root field index is not a name.
  const qv_program_op_t *ops = r.p.ops.words;
  uint32_t field = 99;
  ASSERT_TRUE(qv_program__resolve_field(&shape, ops[s.op_read_w].arg, &field));
  EXPECT_EQ(field, 0u);
  EXPECT_EQ(qv_program_type__resolve_function(&shape, ops[s.op_call_area + 1].opcode), s.f_area);
  EXPECT_EQ(r.text(ops[s.op_load_str].arg), "hello");
  EXPECT_EQ(ops[s.op_store_mvar].arg, 1u);
  // The second word of break_for_in holds 38 (call_met's number): it is
  // stepped over, so the push_nfield after it keeps its opcode and is
  // renumbered itself.
  EXPECT_EQ(ops[s.op_break + 1].opcode, (uint32_t)QV_OP_CALL_MET);
  EXPECT_EQ(ops[s.op_push_h].opcode, (uint32_t)QV_OP_PUSH_NFIELD);
  EXPECT_EQ(r.text(ops[s.op_push_h].arg), "h");

  // Permissions keep their ids under their new names.
  const char *perms[] = {"public", "read", "write", "app.admin"};
  for (uint32_t i = 0; i < 4; i++) {
    uint32_t id = 99;
    ASSERT_TRUE(qv_program__resolve_permission(&r.p, r.id(perms[i]), &id)) << perms[i];
    EXPECT_EQ(id, i) << perms[i];
  }

  // An anonymous function stays listed in its module and out of its map.
  const auto &table = app.functions.table;
  EXPECT_NE(std::find(table.data, table.data + table.size, s.f_anon), table.data + table.size);
  for (auto [key, value] : qv_test::map_pairs(&app.functions.map)) EXPECT_NE(value, s.f_anon);
}

TEST_F(SymbolAlign, SameOrderChangesNothing) {
  SampleProgram s;
  write_abi(abi_path, all_symbols(&s.p));
  Restored r(&s.p);
  const auto names = all_symbols(&r.p);
  const auto maps = maps_by_name(&r.p);
  const auto raw_maps = qv_test::map_pairs(&r.p.types.data[s.t_shape].fields.map);
  ASSERT_TRUE(qv_program__align_symbols_to(&r.p, abi_path.c_str()));
  EXPECT_EQ(all_symbols(&r.p), names);
  EXPECT_EQ(maps_by_name(&r.p), maps);
  EXPECT_EQ(qv_test::map_pairs(&r.p.types.data[s.t_shape].fields.map), raw_maps);
  EXPECT_EQ(qv_test::listing(&r.p), qv_test::listing(&s.p));
}

TEST_F(SymbolAlign, MissingAbiFileKeepsTheOrder) {
  SampleProgram s;
  Restored r(&s.p);
  const auto names = all_symbols(&r.p);
  ASSERT_TRUE(qv_program__align_symbols_to(&r.p, temp_path("no_such_abi").c_str()));
  EXPECT_EQ(all_symbols(&r.p), names);
  EXPECT_EQ(qv_program__resolve_uri(&r.p, "app::Shape::area", 16), s.f_area);
}

TEST_F(SymbolAlign, EmptyProgramIsLeftAlone) {
  write_abi(abi_path, {"a", "b"});
  qv_program_t p{};
  EXPECT_TRUE(qv_program__align_symbols_to(&p, abi_path.c_str()));
  EXPECT_EQ(symbol_count(&p), 0u);
  qv_program__finalize(&p);
}

TEST_F(SymbolAlign, RefusalsChangeNothing) {
  struct Case {
    const char *name;
    std::vector<uint8_t> abi_file;        // empty: a valid file
    std::function<void(Restored &, const SampleProgram &)> damage;  // applied to the program
  };
  // Major 1, then a symbol section that claims more bytes than the file has.
  std::vector<uint8_t> cut = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  std::vector<uint8_t> foreign = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"cut ABI file", cut, nullptr},
      {"foreign ABI file", foreign, nullptr},
      {"field named by an unknown id", {},
       [](Restored &r, const SampleProgram &s) { r.p.types.data[s.t_shape].fields.table.data[0].name = 5000; }},
      {"op naming an unknown id", {}, [](Restored &r, const SampleProgram &s) { r.p.ops.words[s.op_read_w].arg = 5000; }},
  };
  for (const Case &c : cases) {
    SampleProgram s;
    if (c.abi_file.empty()) {
      write_abi(abi_path, {"w", "h"});
    } else {
      std::ofstream f(abi_path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char *>(c.abi_file.data()), (std::streamsize)c.abi_file.size());
    }
    Restored r(&s.p);
    if (c.damage) c.damage(r, s);
    const auto names = all_symbols(&r.p);
    const auto maps = maps_by_name(&r.p);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qv_program__align_symbols_to(&r.p, abi_path.c_str())) << c.name;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("can't align symbols"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(all_symbols(&r.p), names) << c.name;
    EXPECT_EQ(maps_by_name(&r.p), maps) << c.name;
    if (!c.damage) {
      EXPECT_EQ(qv_test::listing(&r.p), qv_test::listing(&s.p)) << c.name;
    }
  }
}

}  // namespace
