// Fixtures of the core value tests: a program assembled by hand with the
// core types (String, Array, Map, Error, Tuple, the geo shapes, ErrorCode)
// and their hooks, an app module with plain types and enums, the ABI that
// stores them; a machine whose natives are called directly with a receiver
// and arguments on the value stack.
#ifndef QV_TESTS_CORE_FIXTURE_H
#define QV_TESTS_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "qv/abi.h"
#include "qv/array.h"
#include "qv/codec.h"
#include "qv/core_natives.h"
#include "qv/core_types.h"
#include "qv/error.h"
#include "qv/machine.h"
#include "qv/map.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/string.h"
#include "tests/support/hand_program.h"
#include "tests/support/type_globals.h"
#include "tests/support/values.h"

namespace core_test {

using qv_test::as_f64;
using qv_test::CoreGlobals;
using qv_test::f64;
using qv_test::ptr;

// A tagged value.
struct Val {
  uint64_t v = 0;
  qv_type_t tag = QV_NULL;
};
inline Val Null() { return Val{0, QV_NULL}; }
inline Val Int(int64_t i) { return Val{(uint64_t)i, QV_INT}; }
inline Val Float(double d) { return Val{f64(d), QV_FLOAT}; }
inline Val Bool(bool b) { return Val{b ? 1u : 0u, QV_BOOL}; }
inline Val Char(uint8_t c) { return Val{c, QV_CHAR}; }
inline Val Obj(const qv_object_t *o) { return Val{ptr(o), QV_OBJECT}; }
inline Val Tagged(uint64_t v, qv_type_t tag) { return Val{v, tag}; }

class Program {
 public:
  CoreGlobals globals;
  qv_program_t p{};
  qv_abi_t abi{};
  uint32_t core = 0, app = 0;
  uint32_t t_String = 0, t_Array = 0, t_Map = 0, t_Error = 0, t_Tuple = 0, t_ErrorCode = 0;
  uint32_t t_GeoCircle = 0, t_GeoBox = 0, t_GeoPoly = 0;
  uint32_t t_Item = 0, t_Other = 0, t_Color = 0, t_Shade = 0;

  Program() {
    qv_program__create_module(&p, sym("core"), &core);
    qv_program__create_module(&p, sym("app"), &app);
    p.project_module = app;
    set_path(core, "lib/core.qvl");
    set_path(app, "src/app.qvl");

#define QV_PRIMITIVE(name) primitive(#name, &qv_core_##name);
    QV_PRIMITIVE(any)
    QV_PRIMITIVE(bool)
    QV_PRIMITIVE(char)
    QV_PRIMITIVE(int)
    QV_PRIMITIVE(float)
    QV_PRIMITIVE(function)
    QV_PRIMITIVE(node)
    QV_PRIMITIVE(nodeTime)
    QV_PRIMITIVE(nodeIndex)
    QV_PRIMITIVE(nodeList)
    QV_PRIMITIVE(nodeGeo)
    QV_PRIMITIVE(geo)
    QV_PRIMITIVE(time)
    QV_PRIMITIVE(duration)
#undef QV_PRIMITIVE

    t_String = native_type("String", &qv_core_String);
    type(t_String)->header = qv_type_hooks_t{qv_core_String__foreach_slots, qv_core_String__load,
                                             qv_core_String__save,          qv_core_String__create,
                                             qv_core_String__finalize,      qv_core_String__to_json};
    t_Array = native_type("Array", &qv_core_Array);
    type(t_Array)->header =
        qv_type_hooks_t{qv_core_Array__foreach_slots, qv_core_Array__load,     qv_core_Array__save,
                        qv_core_Array__create,        qv_core_Array__finalize, qv_core_Array__to_json};
    t_Map = native_type("Map", &qv_core_Map);
    type(t_Map)->header = qv_type_hooks_t{qv_core_Map__foreach_slots, qv_core_Map__load,     qv_core_Map__save,
                                          qv_core_Map__create,        qv_core_Map__finalize, qv_core_Map__to_json};
    t_Error = native_type("Error", &qv_core_Error);
    type(t_Error)->header =
        qv_type_hooks_t{qv_core_Error__foreach_slots, qv_core_Error__load,     qv_core_Error__save,
                        qv_core_Error__create,        qv_core_Error__finalize, qv_core_Error__to_json};

    t_ErrorCode = enum_type(core, "ErrorCode",
                            {"none", "too_deep_workspace", "too_deep_iterator", "wrong_operand", "wrong_params",
                             "wrong_param_type", "wrong_numeric", "wrong_state", "wrong_null", "unresolved_ref",
                             "assign_error", "interrupted", "throw", "wrong_type", "wrong_dimension",
                             "unsupported_operation", "unsupported_type", "dimensions_mismatch", "timeout",
                             "forbidden", "runtime_error"});
    qv_core_ErrorCode = t_ErrorCode;

    t_Tuple = plain_type(core, "Tuple");
    field(t_Tuple, "x", QV_ANY, true, 0);
    field(t_Tuple, "y", QV_ANY, true, 0);
    qv_core_Tuple = t_Tuple;
    t_GeoCircle = plain_type(core, "GeoCircle");
    field(t_GeoCircle, "center", QV_GEO, false, qv_core_geo);
    field(t_GeoCircle, "radius", QV_FLOAT, false, qv_core_float);
    qv_core_GeoCircle = t_GeoCircle;
    t_GeoBox = plain_type(core, "GeoBox");
    field(t_GeoBox, "sw", QV_GEO, false, qv_core_geo);
    field(t_GeoBox, "ne", QV_GEO, false, qv_core_geo);
    qv_core_GeoBox = t_GeoBox;
    t_GeoPoly = plain_type(core, "GeoPoly");
    field(t_GeoPoly, "points", QV_OBJECT, false, t_Array);
    qv_core_GeoPoly = t_GeoPoly;

    t_Item = plain_type(app, "Item");
    field(t_Item, "a", QV_INT, false, qv_core_int);
    field(t_Item, "b", QV_ANY, false, 0);
    field(t_Item, "s", QV_OBJECT, true, t_String);
    t_Other = plain_type(app, "Other");
    field(t_Other, "a", QV_INT, false, qv_core_int);
    field(t_Other, "s", QV_OBJECT, true, t_String);
    field(t_Other, "extra", QV_INT, true, qv_core_int);
    for (uint32_t t : {t_Tuple, t_GeoCircle, t_GeoBox, t_GeoPoly, t_Item, t_Other}) qv_object__link(type(t));

    t_Color = enum_type(app, "Color", {"red", "green", "blue"});
    set_static(t_Color, 0, QV_OBJECT, sym("r"));
    set_static(t_Color, 1, QV_INT, 2);
    set_static(t_Color, 2, QV_FLOAT, f64(2.5));
    t_Shade = enum_type(app, "Shade", {"dark", "light"});

    build_abi();
    link_symbols();
  }

  ~Program() {
    qv_abi__finalize(&abi);
    qv_program__finalize(&p);
  }

  uint32_t sym(const char *s) { return qv_program__encode_symbol(&p, s, (uint32_t)strlen(s)); }
  qv_program_type_t *type(uint32_t id) { return &p.types.data[id]; }
  std::string symbol_text(uint32_t id) {
    qv_program_symbol_t *s = qv_program__get_symbol(&p, id);
    return std::string(s->bytes, s->length);
  }
  // A symbol's record as a String constant of the program.
  qv_object_t *constant(const char *s) {
    uint32_t id = sym(s);
    link_symbols();
    return &qv_program__get_symbol(&p, id)->header;
  }

  // Every symbol a String constant owned by the program (what linking does).
  void link_symbols() {
    uint32_t n = p.symbols.offsets.size / 4;
    for (uint32_t id = 1; id < n; id++) {
      qv_program_symbol_t *s = qv_program__get_symbol(&p, id);
      s->header.owner = (qv_block_t *)&p;
      s->header.refcount = 0;
      s->header.type = qv_core_String;
    }
  }

  uint64_t enum_value(uint32_t t, uint32_t index) const { return (uint64_t)index << 32 | t; }

  // A bytecode function of module `module` (owner type 0 for a module
  // function) and one op at the given source position.
  uint32_t function(uint32_t module, uint32_t owner, const char *name) {
    uint32_t id = 0;
    EXPECT_TRUE(qv_program__create_function(&p, module, owner, sym(name), &id));
    return id;
  }
  const qv_program_op_t *op_at(uint32_t module, uint32_t line, uint32_t column) {
    uint32_t at = qv_program__create_op(&p, 0, qv_program_pos__head(module, line), column);
    return &p.ops.words[at];
  }

 private:
  void set_path(uint32_t module, const char *path) {
    qv_program_module_t *m = &p.modules.table.data[module];
    m->path_off = p.fragments.size;
    m->path_len = (uint32_t)strlen(path);
    qv_buffer__add_str(&p.fragments, path, m->path_len);
  }
  void primitive(const char *name, uint32_t *global) {
    uint32_t id = 0;
    qv_program_module__create_type(&p, core, sym(name), &id);
    type(id)->is_native = 1;
    type(id)->is_primitive = 1;
    *global = id;
  }
  uint32_t native_type(const char *name, uint32_t *global) {
    uint32_t id = 0;
    qv_program_module__create_type(&p, core, sym(name), &id);
    type(id)->is_native = 1;
    *global = id;
    return id;
  }
  uint32_t plain_type(uint32_t module, const char *name) {
    uint32_t id = 0;
    qv_program_module__create_type(&p, module, sym(name), &id);
    return id;
  }
  void field(uint32_t t, const char *name, uint32_t tag, bool nullable, uint32_t declared) {
    qv_test::add_field(&p, t, name, tag, nullable, declared);
  }
  uint32_t enum_type(uint32_t module, const char *name, std::initializer_list<const char *> values) {
    return qv_test::add_enum(&p, module, name, values);
  }
  void set_static(uint32_t t, uint32_t index, uint32_t tag, uint64_t value) {
    type(t)->statics.table.data[index].tag = tag;
    type(t)->statics.table.data[index].value = value;
  }

  // One stored layout per type that the tests save: the native types, the
  // plain types field by field, the enums value by value.
  void build_abi() {
    std::vector<uint32_t> types = {t_String, t_Array, t_Map, t_Error, t_Tuple, t_GeoCircle, t_Item, t_Other,
                                   t_Color,  t_ErrorCode};
    uint32_t field_count = 0;
    for (uint32_t t : types)
      field_count += type(t)->is_enum ? type(t)->statics.table.size : type(t)->fields.table.size;
    qv_abi__append(&abi, (uint32_t)types.size(), field_count);
    abi.stamp = 3;
    abi.version = 1;
    uint32_t next_field = 0;
    for (uint32_t k = 0; k < types.size(); k++) type(types[k])->abi_index = k;
    for (uint32_t k = 0; k < types.size(); k++) {
      qv_program_type_t *t = type(types[k]);
      qv_abi_type_t &e = abi.types[k];
      e.module = p.modules.table.data[t->module].name;
      e.name = t->name;
      e.program_type = t->id;
      e.current = k;
      e.previous = QV_ABI_NONE;
      e.first_field = next_field;
      if (t->is_enum) {
        e.is_enum = 1;
        e.field_count = t->statics.table.size;
        for (uint32_t i = 0; i < e.field_count; i++)
          abi.fields[next_field++] = qv_abi_field_t{t->statics.table.data[i].name, k, 0, 0, i, QV_ANY, 0, 1};
      } else if (t->is_native) {
        e.is_native = 1;
      } else {
        e.field_count = t->fields.table.size;
        e.bitmap_size = t->bitmap_size;
        for (uint32_t i = 0; i < e.field_count; i++) {
          const qv_program_field_t &f = t->fields.table.data[i];
          uint32_t declared = f.tag == QV_OBJECT ? type(f.type)->abi_index : 0;
          abi.fields[next_field++] =
              qv_abi_field_t{f.name, declared, f.type, f.any_index, i, (uint8_t)f.tag, f.nullable, 1};
        }
      }
    }
    p.abi = &abi;
  }
};

// A machine on a Program whose natives are called one at a time.
class VM {
 public:
  Program &prog;
  qv_machine_t *m;
  uint32_t code = 0;    // error code of the last call
  std::string message;  // error message of the last call

  explicit VM(Program &P) : prog(P) {
    m = qv_machine__create(64ull << 20);
    m->program = &P.p;
  }
  ~VM() { qv_machine__destroy(m); }

  // Calls a native with a receiver (slot base - 1) and arguments (from the
  // base). The result comes back with a reference of its own, which the
  // caller gives up with drop(). The machine's error is moved into `code`
  // and `message` and cleared.
  Val call(qv_native_fn fn, Val self, std::initializer_list<Val> args) {
    qv_machine__reset_call(m);
    push(self);
    for (const Val &a : args) push(a);
    qv_frame_t *f = qv_machine__new_frame(m);
    f->kind = QV_FRAME_NATIVE;
    f->native = fn;
    f->base = 1;
    f->function = 0;
    fn(m);
    Val r{m->stack.data[0].u, m->stack.types[0]};
    retain(r);
    code = m->error_code;
    message.assign((const char *)m->error_msg.data, m->error_msg.size);
    m->frames.cur = nullptr;
    qv_machine__reset_call(m);
    return r;
  }
  Val call_static(qv_native_fn fn, std::initializer_list<Val> args) { return call(fn, Null(), args); }
  // A call whose result is not kept.
  void run(qv_native_fn fn, Val self, std::initializer_list<Val> args) { drop(call(fn, self, args)); }

  // Pushes a value with a reference of the stack's own.
  void push(Val v) {
    retain(v);
    qv_machine__push(m, v.v, v.tag);
  }
  static void retain(Val v) {
    if (v.tag == QV_OBJECT && v.v != 0) qv_object__mark((qv_object_t *)v.v);
  }
  void drop(Val v) {
    if (v.tag == QV_OBJECT && v.v != 0) qv_object__un_mark((qv_object_t *)v.v, m);
  }
  void drop(qv_object_t *o) {
    if (o != nullptr) qv_object__un_mark(o, m);
  }

  // Counted memory less what the machine's own arrays and buffers hold.
  int64_t live() const {
    int64_t own = (int64_t)m->stack.capacity * 9 + (m->frames.end - m->frames.data) * (int64_t)sizeof(qv_frame_t) +
                  m->error_msg.capacity + m->text.capacity + m->out.capacity;
    for (const qv_buffer_t &b : m->frags) own += b.capacity;
    return qv_tls_malloc_counter - own;
  }

  // ---- values ----

  qv_object_t *str(const std::string &s) { return qv_core_string__create_from(s.data(), s.size()); }
  static std::string text(Val v) {
    if (v.tag != QV_OBJECT || v.v == 0) return "<not an object>";
    const qv_core_string_t *s = (const qv_core_string_t *)v.v;
    return std::string(s->bytes, s->length);
  }
  static std::string text(const qv_object_t *o) { return text(Obj(o)); }

  // A new Array of the values (each taken as by add).
  qv_object_t *array(std::initializer_list<Val> values) {
    qv_object_t *a = qv_core_Array__create();
    a->type = qv_core_Array;
    for (const Val &v : values) EXPECT_TRUE(qv_core_array__add_slot(a, v.v, v.tag, m));
    return a;
  }
  static qv_core_array_t *arr(qv_object_t *o) { return (qv_core_array_t *)o; }
  static qv_core_map_t *map_of(qv_object_t *o) { return (qv_core_map_t *)o; }

  std::string json(Val v) {
    qv_buffer_t b{};
    qv_buffer__add_as_json(&b, v.v, v.tag, &prog.p);
    std::string s((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return s;
  }
  std::string json(const qv_object_t *o) { return json(Obj(o)); }

  // The value in the binary value format.
  std::vector<uint8_t> save(Val v) {
    qv_buffer_t b{};
    EXPECT_TRUE(qv_slot__save(v.v, v.tag, &b, &prog.p));
    std::vector<uint8_t> bytes(b.data, b.cursor);
    qv_free_tls(b.data, b.capacity);
    return bytes;
  }
  // Reads one value from the bytes (nothing beyond them), with `owner`.
  qv_type_t load(const std::vector<uint8_t> &bytes, Val *out, qv_block_t *owner = nullptr) {
    // A copy of exactly that many bytes, so that reading past the end is
    // caught by the sanitizer as well as by the bounds.
    uint8_t *data = (uint8_t *)malloc(bytes.size() + 1);
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    qv_buffer_t in{};
    in.data = data;
    in.cursor = data;
    in.capacity = (uint32_t)bytes.size();
    in.size = (uint32_t)bytes.size();
    qv_slot_t s;
    s.u = 0;
    qv_type_t tag = qv_slot__load(&s, owner, &in, m);
    consumed = (size_t)(in.cursor - data);
    free(data);
    out->v = s.u;
    out->tag = tag;
    return tag;
  }
  size_t consumed = 0;
};

// A stored block stand-in that objects can be attached to: pinned by the
// test (reference count 1 + what attached objects add).
struct Block {
  qv_block_t *b;
  Block() {
    b = (qv_block_t *)calloc(1, sizeof(qv_block_t));
    b->id = 42;
    b->refcount = 1;
  }
  ~Block() { free(b); }
  bool dirty() const { return (b->flags & QV_BLOCK_FLAG_DIRTY) != 0; }
  void clean() { b->flags = 0; }
};

}  // namespace core_test

#endif
