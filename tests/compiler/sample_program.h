// A small resolved program built by hand, with something of every kind the
// program image keeps: symbols, flags, modules with types, functions and
// variables, an enum, a generic type with its type references, statics with
// a String constant, permissions, an anonymous function, ops with second
// words and source positions, and fragment bytes.
#ifndef QV_TESTS_COMPILER_SAMPLE_PROGRAM_H
#define QV_TESTS_COMPILER_SAMPLE_PROGRAM_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/opcodes.h"
#include "qv/memory.h"
#include "qv/program.h"
#include "tests/support/capture.h"
#include "tests/support/hand_program.h"

namespace qv_test {

inline std::string symbol_text(const qv_program_t *p, uint32_t id) {
  const qv_program_symbol_t *s = qv_program__get_symbol(p, id);
  return std::string(s->bytes, s->length);
}

inline uint32_t symbol_count(const qv_program_t *p) { return p->symbols.offsets.size / 4; }

// The listing of a program, as the print command shows it.
inline std::string listing(const qv_program_t *p) {
  return capture([&](FILE *f) { qv_program__print(p, f); });
}

// Sorted {key, value} pairs of a map.
inline std::vector<std::pair<uint32_t, uint32_t>> map_pairs(const qv_program_map_t *m) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (uint32_t i = 0; i < m->capacity; i++)
    if (m->entries[i].key != 0) v.emplace_back(m->entries[i].key, m->entries[i].value);
  std::sort(v.begin(), v.end());
  return v;
}

struct SampleProgram {
  qv_program_t p{};
  uint32_t core = 0, app = 0;
  uint32_t t_int = 0, t_any = 0, t_color = 0, t_shape = 0, t_box = 0, t_root = 0;
  uint32_t f_main = 0, f_area = 0, f_anon = 0;
  uint32_t op_read_w = 0, op_call_area = 0, op_load_str = 0, op_store_mvar = 0, op_break = 0, op_push_h = 0;
  uint32_t p_admin = 0;

  // Names in `first` are interned before anything else, in that order.
  explicit SampleProgram(const std::vector<std::string> &first = {}) {
    for (const std::string &s : first) sym(s);
    for (const char *perm : {"public", "read", "write"}) qv_program__create_permission(&p, sym(perm));
    p_admin = qv_program__create_permission(&p, sym("app.admin"));

    qv_program__create_module(&p, sym("core"), &core);
    qv_program__create_module(&p, sym("app"), &app);
    p.modules.table.data[app].lib = sym("shapes");
    p.project_module = app;
    p.flags = 0xa5a55a5au;
    qv_program_module__create_type(&p, core, sym("int"), &t_int);
    qv_program_module__create_type(&p, core, sym("any"), &t_any);

    qv_program_module__create_type(&p, app, sym("Color"), &t_color);
    type(t_color)->is_enum = 1;
    type(t_color)->is_abstract = 1;
    uint32_t idx;
    qv_program__create_type_static_field(&p, t_color, sym("red"), &idx);
    qv_program__create_type_static_field(&p, t_color, sym("green"), &idx);

    qv_program_module__create_type(&p, app, sym("Shape"), &t_shape);
    field(t_shape, "w", QV_INT, t_int, false);
    field(t_shape, "h", QV_INT, t_int, true);
    field(t_shape, "tag", QV_ANY, t_any, false);
    field(t_shape, "color", QV_ENUM, t_color, true);
    qv_program__create_type_static_field(&p, t_shape, sym("unit"), &idx);
    type(t_shape)->statics.table.data[idx].tag = QV_OBJECT;  // a String constant: its symbol id
    type(t_shape)->statics.table.data[idx].value = sym("cm");

    // type Box<T> { item: T }: a field typed by a generic parameter, and a
    // reference Array<T> that keeps T as a name.
    qv_program_module__create_type(&p, app, sym("Box"), &t_box);
    type(t_box)->generic_param1 = sym("T");
    uint32_t item = field(t_box, "item", QV_ANY, t_any, true);
    uint32_t r = qv_program_s_type_table__add(&p.s_types);
    p.s_types.data[r] = {sym("T"), 0, 0, 0};
    type(t_box)->fields.table.data[item].s_type = r;
    r = qv_program_s_type_table__add(&p.s_types);
    p.s_types.data[r] = {t_box, sym("T"), 0, QV_S_TYPE_KIND_TYPE | QV_S_TYPE_ARG1_GENERIC};

    qv_program__create_mod_var(&p, app, sym("count"), t_int, false, true, {app, 3, 5}, {app, 3, 12});
    qv_program__create_mod_var(&p, app, sym("total"), t_int, false, false, {app, 4, 5}, {app, 4, 12});
    qv_program_module__create_type(&p, 0, sym("$$$root"), &t_root);
    type(t_root)->is_abstract = 1;
    field(t_root, "app.count", QV_INT, t_int, true);
    field(t_root, "app.total", QV_INT, t_int, false);
    p.modules.table.data[app].vars.data[0].root_field = 0;
    p.modules.table.data[app].vars.data[1].root_field = 1;

    qv_program__create_function(&p, app, t_shape, sym("area"), &f_area);
    qv_program__create_function(&p, app, 0, sym("main"), &f_main);
    qv_program__create_function(&p, app, 0, 0, &f_anon);
    qv_program_function_t *m = &p.functions.data[f_main];
    m->is_exposed = 1;
    m->permissions = 1u << 1;
    m->param_count = 2;
    m->param_names[0] = sym("n");
    m->param_types[0] = t_int;
    m->param_names[1] = sym("s");
    m->param_types[1] = t_shape;
    m->param_nullable[1] = 1;
    m->ret_type = t_int;
    m->pos = {app, 7, 1};

    // fn main(n: int, s: Shape?) { count = s.area(s.w) + "hello " ...; }
    const uint64_t at = qv_program_pos__head(app, 8);
    m->entry = op(QV_OP_LOAD_LVAR, 1, at, 3);
    op_read_w = op(QV_OP_READ_NFIELD, sym("w"), at, 5);
    op_call_area = op(QV_OP_CALL_MET, 1, at, 7);
    word(sym("area"), at, 7);
    op_load_str = op(QV_OP_LOAD_STR, sym("hello"), at, 9);
    op_store_mvar = op(QV_OP_STORE_MVAR, 1, at, 11);  // app.total: a root field index
    // A second word that reads like an opcode (call_met) must be stepped over.
    op_break = op(QV_OP_BREAK_FOR_IN, 0, at, 13);
    word(QV_OP_CALL_MET, at, 13);
    op_push_h = op(QV_OP_PUSH_NFIELD, sym("h"), at, 15);
    qv_program_map_t fragment_map{};
    uint32_t frag = qv_program__encode_fragment_in(&p.fragments, &fragment_map, "hello ", 6);
    qv_program_map__free(&fragment_map);
    op(QV_OP_STORE_FRAG, 0, at, 17);
    word((uint64_t)frag | (6ull << 32), at, 17);
    op(QV_OP_CALL_END, 0, at, 19);
    p.functions.data[f_area].entry = op(QV_OP_LOAD_THIS, 0, at, 21);
    op(QV_OP_RET, 0, at, 22);
  }
  ~SampleProgram() { qv_program__finalize(&p); }
  SampleProgram(const SampleProgram &) = delete;
  SampleProgram &operator=(const SampleProgram &) = delete;

  uint32_t sym(const std::string &s) { return qv_program__encode_symbol(&p, s.data(), (uint32_t)s.size()); }
  qv_program_type_t *type(uint32_t id) { return &p.types.data[id]; }

  uint32_t field(uint32_t t, const char *name, uint32_t tag, uint32_t declared, bool nullable) {
    uint32_t idx = add_field(&p, t, name, tag, nullable, declared);
    type(t)->fields.table.data[idx].pos = {type(t)->module, 2, idx + 1};
    return idx;
  }
  uint32_t op(uint32_t opcode, uint32_t arg, uint64_t at, uint32_t column) {
    return qv_program__create_op(&p, qv_program_op__make(opcode, arg), at, column);
  }
  uint32_t word(uint64_t raw, uint64_t at, uint32_t column) { return qv_program__create_op(&p, raw, at, column); }
};

}  // namespace qv_test

#endif
