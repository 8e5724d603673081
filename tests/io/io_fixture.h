// Fixtures of the file, reader and writer tests: one program (the standard
// library and a small project with row types) compiled, given an ABI and
// linked once per process; a machine whose io natives are called directly;
// a fresh temporary folder that is the working directory of each test, so
// that relative paths land in it.
#ifndef QV_TESTS_IO_IO_FIXTURE_H
#define QV_TESTS_IO_IO_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "machine/link.h"
#include "qv/abi.h"
#include "qv/array.h"
#include "qv/core_natives.h"
#include "qv/core_types.h"
#include "qv/json.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/std_types.h"
#include "qv/string.h"
#include "tests/support/capture.h"
#include "tests/support/values.h"

// The natives under test.
#define QV_IO_TEST_NATIVES(X)                                                                                     \
  X(File__baseDir) X(File__userDir) X(File__taskDir) X(File__open) X(File__delete) X(File__rename) X(File__copy)    \
  X(File__mkdir) X(File__isDir) X(File__name) X(File__extension) X(File__sha256) X(FileWalker__new)                 \
  X(FileWalker__isEmpty) X(FileWalker__next) X(QvbWriter__new) X(QvbWriter__new_append) X(QvbWriter__write)        \
  X(QvbReader__new) X(QvbReader__read) X(QvbReader__available) X(QvbReader__get_pos) X(QvbReader__set_pos)         \
  X(TextWriter__new) X(TextWriter__new_append) X(TextWriter__write) X(TextWriter__writeln) X(TextWriter__write_raw) \
  X(TextReader__new) X(TextReader__readLine) X(TextReader__available) X(TextReader__get_pos)                       \
  X(TextReader__set_pos) X(JsonWriter__new) X(JsonWriter__new_append) X(JsonWriter__write) X(JsonWriter__writeln)  \
  X(JsonReader__new) X(JsonReader__ignore_types) X(JsonReader__parse) X(JsonReader__parse_untyped)                  \
  X(JsonReader__read) X(JsonReader__available) X(JsonReader__skipUntil) X(JsonReader__readComma)                   \
  X(JsonReader__get_pos) X(JsonReader__set_pos) X(CsvWriter__new) X(CsvWriter__new_append) X(CsvWriter__write)     \
  X(CsvReader__new) X(CsvReader__read) X(CsvReader__read_to) X(CsvReader__available) X(CsvReader__lastLine)        \
  X(CsvReader__get_pos) X(CsvReader__set_pos)

extern "C" {
#define QV_IO_TEST_DECLARE(name) void qv_io_##name(qv_machine_t *m);
QV_IO_TEST_NATIVES(QV_IO_TEST_DECLARE)
#undef QV_IO_TEST_DECLARE
}

namespace io_test {

using qv_test::as_f64;
using qv_test::f64;

inline const char kProject[] =
    "use io;\n"
    "enum Color { red; green; blue; }\n"
    "type Row { a: int?; b: String?; c: float?; }\n"
    "type Strict { a: int; b: String; }\n"
    "type Three { x: String?; y: String?; z: String?; }\n"
    "type Point { x: float; y: int; name: String?; color: Color?; extra: any?; at: time?; }\n"
    "fn main() { }\n";

// The hooks that the binder reaches through weak references, named here so
// that they are linked into the test program.
[[gnu::used]] static void *const kHooks[] = {
    (void *)&qv_core_String__finalize, (void *)&qv_core_Array__finalize, (void *)&qv_core_Map__finalize,
    (void *)&qv_core_Map__load,        (void *)&qv_core_Map__save,       (void *)&qv_core_Array__load,
    (void *)&qv_core_Array__save,      (void *)&qv_core_Map__to_json,    (void *)&qv_core_Array__to_json,
    (void *)&qv_core_String__to_json,  (void *)&qv_core_Array__create,   (void *)&qv_core_Map__create,
    (void *)&qv_core_String__load,     (void *)&qv_core_String__save,
};

// A tagged value.
struct Val {
  uint64_t v = 0;
  qv_type_t tag = QV_NULL;
  qv_object_t *obj() const { return tag == QV_OBJECT ? (qv_object_t *)(uintptr_t)v : nullptr; }
};
inline Val Null() { return Val{0, QV_NULL}; }
inline Val Int(int64_t i) { return Val{(uint64_t)i, QV_INT}; }
inline Val Float(double d) { return Val{f64(d), QV_FLOAT}; }
inline Val Bool(bool b) { return Val{b ? 1u : 0u, QV_BOOL}; }
inline Val Char(uint8_t c) { return Val{c, QV_CHAR}; }
inline Val Obj(const qv_object_t *o) { return Val{(uint64_t)(uintptr_t)o, QV_OBJECT}; }

// The program, built on first use and kept for the process.
class World {
 public:
  qv_program_t p{};
  qv_abi_t abi{};
  qv_program_compiler_context_t *ctx = nullptr;
  std::string error;

  static World &get() {
    static World w;
    return w;
  }
  uint32_t type(const char *qname) const { return qv_program__resolve_type_qname(&p, qname); }
  uint32_t symbol(const char *text) const { return qv_program__resolve_symbol(&p, text, (uint32_t)strlen(text)); }

 private:
  World() {
    char dir[] = "/tmp/qv_io_world_XXXXXX";
    std::string d = mkdtemp(dir);
    FILE *f = fopen((d + "/project.qvl").c_str(), "w");
    fputs(kProject, f);
    fclose(f);
    ctx = qv_program_compiler_context__create(&p, nullptr);
    qv_project_options_t o{};
    o.std_sources = qv_lib_std_sources;
    o.std_count = QV_LIB_STD_MODULES;
    qv_program__compile_project_with(ctx, (d + "/project.qvl").c_str(), &o);
    if (ctx->error_code != 0) {
      error = qv_test::capture([&](FILE *m) { qv_program_print_compile_error(ctx, m); });
    } else {
      qv_buffer_t buf{};
      if (!qv_abi__update_in(&abi, &p, &buf, (d + "/updates").c_str())) error = "ABI update failed";
      qv_free_tls(buf.data, buf.capacity);
      p.abi = &abi;
      if (error.empty() && !qv_program__link(&p, nullptr, nullptr)) error = "link failed";
    }
    std::filesystem::remove_all(d);
  }
};

// A machine over the world's program, in a temporary working directory.
class IoTest : public ::testing::Test {
 protected:
  World &w = World::get();
  qv_machine_t *m = nullptr;
  uint32_t code = 0;    // error code of the last call
  std::string message;  // error message of the last call
  std::string dir;
  std::string old_cwd;

  void SetUp() override {
    ASSERT_TRUE(w.error.empty()) << "the test program did not build: " << w.error;
    m = qv_machine__create(64ull << 20);
    m->program = &w.p;
    m->task_index = -1;
    char tmpl[] = "/tmp/qv_io_test_XXXXXX";
    dir = mkdtemp(tmpl);
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  void TearDown() override {
    if (m != nullptr) qv_machine__destroy(m);
    if (!old_cwd.empty()) std::filesystem::current_path(old_cwd);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Calls a native with a receiver and arguments; the result comes back
  // with a reference of its own (given up with drop). The machine's error
  // moves into `code` and `message`.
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
  // A call whose result is not kept; its JSON text.
  std::string json_of_call(qv_native_fn fn, Val self, std::initializer_list<Val> args) {
    Val r = call(fn, self, args);
    std::string s = json(r);
    drop(r);
    return s;
  }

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

  // A String value that lives as long as the test (released in the dtor of
  // the holder below).
  struct Str {
    IoTest *t;
    qv_object_t *o;
    Str(IoTest *test, const std::string &s) : t(test), o(qv_core_string__create_from(s.data(), s.size())) {}
    ~Str() { qv_object__un_mark(o, t->m); }
    operator Val() const { return Obj(o); }
  };
  Str S(const std::string &s) { return Str(this, s); }

  std::string json(Val v) {
    qv_buffer_t b{};
    qv_buffer__add_as_json(&b, v.v, v.tag, m->program);
    std::string s((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return s;
  }
  static std::string text_of(Val v) { return text(v); }
  static std::string text(Val v) {
    if (v.tag != QV_OBJECT || v.v == 0) return "<not an object>";
    const qv_core_string_t *s = (const qv_core_string_t *)v.v;
    return std::string(s->bytes, s->length);
  }

  // A new object of a project type (one reference, the caller's).
  qv_object_t *object(const char *qname) { return qv_object__create_by_type_id(&w.p, w.type(qname)); }
  // A value parsed from JSON (one reference, the caller's).
  Val parse(const std::string &text) {
    uint64_t v = 0;
    uint32_t tag = 0;
    EXPECT_TRUE(qv_io_json__parse_str(m, &v, &tag, text.data(), text.size())) << text;
    return Val{v, (qv_type_t)tag};
  }

  // ---- files ----

  static void put(const std::string &path, const std::string &bytes) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string get(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

}  // namespace io_test

#endif
