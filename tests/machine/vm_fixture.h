// Fixtures of the interpreter tests: a program assembled by hand (module
// core with the types the machine recognises, module app with plain types,
// enums and the functions under test, the root type and its ABI), and a
// machine that runs one call of it.
#ifndef QV_TESTS_MACHINE_VM_FIXTURE_H
#define QV_TESTS_MACHINE_VM_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "compiler/opcodes.h"
#include "machine/store.h"
#include "qv/abi.h"
#include "qv/core_types.h"
#include "qv/error.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/store.h"
#include "qv/string.h"
#include "tests/support/hand_program.h"
#include "tests/support/type_globals.h"
#include "tests/support/values.h"

namespace vm_test {

using qv_test::as_f64;
using qv_test::CoreGlobals;
using qv_test::f64;
using qv_test::ptr;
inline uint64_t enum_value(uint32_t type, uint32_t index) { return (uint64_t)index << 32 | type; }

// The core Array as the test hooks build it.
struct Cell {
  uint64_t value;
  uint32_t tag;
  uint32_t unused;
};
struct Array {
  qv_object_t header;
  Cell *cells;
  uint32_t size;
  uint32_t capacity;
};

inline qv_object_t *array_create() {
  Array *a = (Array *)qv_malloc_tls(sizeof(Array));
  memset(a, 0, sizeof *a);
  a->header.refcount = 1;
  a->header.type = qv_core_Array;
  return &a->header;
}
inline void array_finalize(qv_object_t *self, qv_machine_t *ctx) {
  Array *a = (Array *)self;
  for (uint32_t i = 0; i < a->size; i++)
    if (a->cells[i].tag == QV_OBJECT && a->cells[i].value != 0) qv_object__un_mark((qv_object_t *)a->cells[i].value, ctx);
  if (a->cells != nullptr) qv_free_tls(a->cells, (size_t)a->capacity * sizeof(Cell));
  qv_free_tls(a, sizeof(Array));
}
// The Error type's finalize hook of the core library, or one of the same
// meaning while that library is not linked.
extern "C" void qv_core_Error__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) __attribute__((weak));
inline void error_finalize(qv_object_t *self, qv_machine_t *ctx) {
  qv_core_error_t *e = (qv_core_error_t *)self;
  if (e->value_tag == QV_OBJECT && e->value != 0) qv_object__un_mark((qv_object_t *)e->value, ctx);
  qv_free_tls(e, qv_core_error__alloc_size(e->frame_count, e->message_length));
}
inline void string_finalize(qv_object_t *self, qv_machine_t *) {
  qv_free_tls(self, qv_core_string__alloc_size(((qv_core_string_t *)self)->length));
}

struct Param {
  const char *name;
  uint32_t type;
  bool nullable;
};

class Program {
 public:
  CoreGlobals globals;
  qv_program_t p{};
  qv_abi_t abi{};
  uint32_t core = 0, app = 0;
  uint32_t t_String = 0, t_Array = 0, t_Error = 0, t_singleton = 0;
  uint32_t t_Base = 0, t_Derived = 0, t_Other = 0, t_Color = 0, t_Shade = 0, t_root = 0;

  Program() {
    qv_program__create_module(&p, sym("core"), &core);
    qv_program__create_module(&p, sym("app"), &app);
    p.project_module = app;
    t_String = core_type("String", &qv_core_String, true);
    type(t_String)->header.finalize = string_finalize;
    t_Array = core_type("Array", &qv_core_Array, true);
    type(t_Array)->header.create = array_create;
    type(t_Array)->header.finalize = array_finalize;
    t_Error = core_type("Error", &qv_core_Error, true);
    type(t_Error)->header.finalize = qv_core_Error__finalize != nullptr ? qv_core_Error__finalize : error_finalize;
#define QV_PRIMITIVE(name) core_type(#name, &qv_core_##name, false);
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
    QV_PRIMITIVE(ErrorCode)
#undef QV_PRIMITIVE
    t_singleton = core_type("nodeTimeSingleton", &qv_core_nodeTimeSingleton, false);
    field(t_singleton, "t", QV_TIME, false, qv_core_time);
    field(t_singleton, "v", QV_ANY, false, 0);

    qv_program_module__create_type(&p, app, sym("Base"), &t_Base);
    field(t_Base, "a", QV_INT, false, qv_core_int);
    type(t_Base)->is_abstract = 1;
    qv_program_module__create_type(&p, app, sym("Derived"), &t_Derived);
    field(t_Derived, "a", QV_INT, false, qv_core_int);
    field(t_Derived, "b", QV_OBJECT, true, t_String);
    type(t_Derived)->parent = t_Base;
    type(t_Derived)->ancestors[0] = t_Base;
    qv_program_module__create_type(&p, app, sym("Other"), &t_Other);
    field(t_Other, "a", QV_INT, false, qv_core_int);
    t_Color = enum_type("Color", {"red", "green", "blue"});
    t_Shade = enum_type("Shade", {"dark", "light"});

    t_root = qv_program__create_anonymous_type(&p, sym("$$$root"));
    type(t_root)->is_abstract = 1;
    field(t_root, "x", QV_ANY, false, 0);
    for (uint32_t t : {t_singleton, t_Base, t_Derived, t_Other, t_root}) qv_object__link(type(t));

    // The root type is the one stored layout of the ABI.
    abi.stamp = 7;
    abi.version = 3;
    qv_abi__append(&abi, 1, 1);
    abi.types[0] = qv_abi_type_t{0, sym("$$$root"), 0, 1, 0, t_root, 0, QV_ABI_NONE, 0, 0, 1, 0, 0};
    abi.fields[0] = qv_abi_field_t{sym("x"), 0, 0, 0, 0, QV_ANY, 0, 1};
    type(t_root)->abi_index = 0;
    p.abi = &abi;
  }

  ~Program() {
    qv_abi__finalize(&abi);
    qv_program__finalize(&p);
  }

  uint32_t sym(const char *s) { return qv_program__encode_symbol(&p, s, (uint32_t)strlen(s)); }
  qv_program_type_t *type(uint32_t id) { return &p.types.data[id]; }
  qv_program_function_t *fn(uint32_t id) { return &p.functions.data[id]; }
  std::string symbol_text(uint32_t id) {
    qv_program_symbol_t *s = qv_program__get_symbol(&p, id);
    return std::string(s->bytes, s->length);
  }
  // The symbol's record as a String constant.
  qv_object_t *string_constant(const char *s) { return &qv_program__get_symbol(&p, sym(s))->header; }

  // Makes every symbol a String constant owned by the program (what linking
  // does). Called again after new symbols were interned.
  void link_symbols() {
    uint32_t n = p.symbols.offsets.size / 4;
    for (uint32_t id = 1; id < n; id++) {
      qv_program_symbol_t *s = qv_program__get_symbol(&p, id);
      s->header.owner = (qv_block_t *)&p;
      s->header.type = qv_core_String;
    }
  }

  // ---- code ----

  uint32_t here() const { return p.ops.count == 0 ? 1 : p.ops.count; }
  uint32_t op(uint32_t opcode, uint32_t arg = 0) {
    uint32_t line = here();
    return qv_program__create_op(&p, qv_program_op__make(opcode, arg), qv_program_pos__head(app, line), line % 7);
  }
  uint32_t word(uint64_t raw) { return qv_program__create_op(&p, raw, qv_program_pos__head(app, here()), 0); }
  void patch(uint32_t at, uint32_t arg) {
    p.ops.words[at].arg = arg;
    qv_program__ops_changed(&p);
  }
  void push_const(uint64_t value, uint32_t tag) {
    op(QV_OP_LOAD_CONST, tag);
    word(value);
  }
  void push_int(int64_t v) { push_const((uint64_t)v, QV_INT); }
  void push_float(double d) { push_const(f64(d), QV_FLOAT); }
  void push_str(const char *s) { op(QV_OP_LOAD_STR, sym(s)); }
  void push_fn(uint32_t f) { push_const(f, QV_FUNCTION); }
  void op2(uint32_t opcode, uint32_t arg, uint64_t second) {
    op(opcode, arg);
    word(second);
  }

  // A bytecode function whose code starts at the next op.
  uint32_t function(const char *name, std::initializer_list<Param> params = {}, uint32_t ret = 0,
                    bool ret_nullable = false, uint32_t owner = 0) {
    uint32_t id = declare(name, params, ret, ret_nullable, owner);
    fn(id)->entry = here();
    return id;
  }
  // A native function.
  uint32_t native(const char *name, qv_native_fn body, std::initializer_list<Param> params = {}, uint32_t owner = 0) {
    uint32_t id = declare(name, params, 0, false, owner);
    fn(id)->is_native = 1;
    fn(id)->body = body;
    return id;
  }

 private:
  uint32_t declare(const char *name, std::initializer_list<Param> params, uint32_t ret, bool ret_nullable,
                   uint32_t owner) {
    uint32_t id = 0;
    bool added = qv_program__create_function(&p, app, owner, sym(name), &id);
    EXPECT_TRUE(added) << name;
    qv_program_function_t *f = fn(id);
    f->ret_type = ret;
    f->ret_nullable = ret_nullable;
    uint32_t k = 0;
    for (const Param &prm : params) {
      f->param_names[k] = sym(prm.name);
      f->param_types[k] = prm.type;
      f->param_nullable[k] = prm.nullable;
      k++;
    }
    f->param_count = (uint8_t)k;
    return id;
  }

  uint32_t core_type(const char *name, uint32_t *global, bool native) {
    uint32_t id = 0;
    qv_program_module__create_type(&p, core, sym(name), &id);
    type(id)->is_native = native;
    *global = id;
    return id;
  }

  void field(uint32_t t, const char *name, uint32_t tag, bool nullable, uint32_t declared) {
    qv_test::add_field(&p, t, name, tag, nullable, declared);
  }

  uint32_t enum_type(const char *name, std::initializer_list<const char *> values) {
    return qv_test::add_enum(&p, app, name, values);
  }
};

// A store file in a temporary directory, with its environment and table.
class Store {
 public:
  std::string dir;
  struct MDBX_env *env = nullptr;
  uint32_t dbi = 0;

  Store() {
    char t[] = "/tmp/qv_vm_store_XXXXXX";
    dir = mkdtemp(t);
    env = qv_store__create_env((dir + "/data.bin").c_str(), 32ull << 20, 4);
    EXPECT_NE(env, nullptr);
    EXPECT_TRUE(qv_store__create_world(env, nullptr, &dbi));
  }
  ~Store() {
    if (env != nullptr) qv_store__close_env(env, dbi);
    std::filesystem::remove_all(dir);
  }

  // Whether the store holds a record under `key`, seen by a new read-only
  // transaction.
  bool has(uint64_t key) {
    qv_store_t s{};
    EXPECT_TRUE(qv_store__begin(&s, env, dbi, false));
    qv_buffer_t view{};
    bool found = qv_store__read(&s, key, &view) == QV_STORE_FOUND;
    qv_store__abort(&s);
    return found;
  }
};

// A machine that runs calls of a Program.
class Machine {
 public:
  Program &prog;
  qv_machine_t *m;
  uint32_t stop = 0;

  explicit Machine(Program &P, uint64_t limit = 64ull << 20) : prog(P) {
    m = qv_machine__create(limit);
    m->program = &P.p;
  }
  ~Machine() { qv_machine__destroy(m); }

  // Prepares a call: fresh call state, the first frame, the arguments.
  void prepare(uint32_t function, std::initializer_list<std::pair<uint64_t, uint32_t>> args = {}) {
    prog.link_symbols();
    qv_machine__reset_call(m);
    ASSERT_TRUE(qv_machine__push_call(m, function));
    for (auto &a : args) qv_machine__push(m, a.first, a.second);
  }
  void run() { qv_machine__exec(m, &stop); }
  void call(uint32_t function, std::initializer_list<std::pair<uint64_t, uint32_t>> args = {}) {
    prepare(function, args);
    run();
  }

  // The thread's counted memory less what the machine's own buffers and
  // arrays hold: what objects and blocks occupy.
  int64_t live() const {
    int64_t own = (int64_t)m->stack.capacity * 9 + (m->frames.end - m->frames.data) * (int64_t)sizeof(qv_frame_t) +
                  m->error_msg.capacity + m->text.capacity;
    for (const qv_buffer_t &b : m->frags) own += b.capacity;
    return qv_tls_malloc_counter - own;
  }

  // One whole call in a store transaction of `mode`: start, exec, stop.
  // Returns what stop returned; the result stays readable until the next
  // call.
  bool call_in(Store &S, uint32_t mode, uint32_t function,
               std::initializer_list<std::pair<uint64_t, uint32_t>> args = {}) {
    prepare(function, args);
    m->mode = mode;
    started = qv_machine__start(m, S.env, S.dbi);
    EXPECT_TRUE(started);
    if (!started) return false;
    run();
    return qv_machine__stop(m);
  }
  bool started = false;

  uint32_t code() const { return m->error_code; }
  // The Error that ended the run (null when the result is something else).
  qv_core_error_t *error() const {
    if (m->result_type != QV_OBJECT || m->result == 0) return nullptr;
    qv_object_t *o = (qv_object_t *)m->result;
    return o->type == qv_core_Error ? (qv_core_error_t *)o : nullptr;
  }
  std::string message() const {
    qv_core_error_t *e = error();
    return e == nullptr ? std::string("<no error>") : std::string(qv_core_error__message(e), e->message_length);
  }
  int64_t result_int() const { return (int64_t)m->result; }
  std::string result_string() const {
    if (m->result_type != QV_OBJECT) return "<not an object>";
    const qv_core_string_t *s = (const qv_core_string_t *)m->result;
    return std::string(s->bytes, s->length);
  }
};

}  // namespace vm_test

#endif
