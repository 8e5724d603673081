// A program built from the standard library and a small project text,
// given an ABI and linked, kept for the whole test process; calls of its
// functions on fresh machines over a store in a temporary directory; and
// direct calls of natives with a receiver and arguments on the value stack.
#ifndef QV_TESTS_SUPPORT_STD_WORLD_H
#define QV_TESTS_SUPPORT_STD_WORLD_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "machine/link.h"
#include "qv/abi.h"
#include "qv/core_natives.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/store.h"
#include "qv/string.h"
#include "tests/support/capture.h"
#include "tests/support/values.h"

namespace qv_test {

// The hooks of the core containers are bound through weak references:
// naming them here links their definitions into the test program.
[[gnu::used]] static void *const kStdWorldCoreHooks[] = {
    (void *)&qv_core_String__finalize, (void *)&qv_core_Array__finalize, (void *)&qv_core_Map__finalize,
    (void *)&qv_core_Map__load,        (void *)&qv_core_Map__save,       (void *)&qv_core_Array__load,
    (void *)&qv_core_Map__to_json,     (void *)&qv_core_Array__to_json,  (void *)&qv_core_String__to_json,
    (void *)&qv_core_Array__create,    (void *)&qv_core_Map__create,     (void *)&qv_core_Array__save,
    (void *)&qv_core_Error__to_json,   (void *)&qv_core_Error__finalize, (void *)&qv_core_Error__save,
};

// A directory under /tmp, removed with its content at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qv_std_world_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};

class StdWorld {
 public:
  qv_program_t p{};
  qv_abi_t abi{};
  std::string error;

  // The world of a project text, built on first use.
  static StdWorld &get(const char *project) {
    static std::map<const char *, std::unique_ptr<StdWorld>> worlds;
    auto &w = worlds[project];
    if (!w) w.reset(new StdWorld(project));
    return *w;
  }

  ~StdWorld() {
    qv_program_compiler_context__finalize(ctx_);
    qv_program__finalize(&p);
    qv_abi__finalize(&abi);
  }
  StdWorld(const StdWorld &) = delete;
  StdWorld &operator=(const StdWorld &) = delete;

  uint32_t function(const std::string &path) const {
    return qv_program__resolve_uri(&p, path.data(), (uint32_t)path.size());
  }
  uint32_t symbol(const char *text) const { return qv_program__resolve_symbol(&p, text, (uint32_t)strlen(text)); }

 private:
  qv_program_compiler_context_t *ctx_ = nullptr;

  explicit StdWorld(const char *project) {
    TempDir d;
    FILE *f = fopen((d.path + "/project.qvl").c_str(), "w");
    fputs(project, f);
    fclose(f);
    ctx_ = qv_program_compiler_context__create(&p, nullptr);
    qv_project_options_t o{};
    o.std_sources = qv_lib_std_sources;
    o.std_count = QV_LIB_STD_MODULES;
    qv_program__compile_project_with(ctx_, (d.path + "/project.qvl").c_str(), &o);
    if (ctx_->error_code != 0) {
      error = capture([&](FILE *m) { qv_program_print_compile_error(ctx_, m); });
      return;
    }
    qv_buffer_t buf{};
    if (!qv_abi__update_in(&abi, &p, &buf, (d.path + "/updates").c_str())) error = "ABI update failed";
    qv_free_tls(buf.data, buf.capacity);
    p.abi = &abi;
    if (error.empty() && !qv_program__link(&p, nullptr, nullptr)) error = "link failed";
  }
};

// A store file in a temporary directory.
struct TestStore {
  TempDir dir;
  struct MDBX_env *env = nullptr;
  uint32_t dbi = 0;
  TestStore() {
    env = qv_store__create_env((dir.path + "/data.bin").c_str(), 64ull << 20, 8);
    EXPECT_NE(env, nullptr);
    if (env != nullptr) {
      EXPECT_TRUE(qv_store__create_world(env, nullptr, &dbi));
    }
  }
  ~TestStore() {
    if (env != nullptr) qv_store__close_env(env, dbi);
  }
};

// One call of a function of the world's program, in `mode`, with the given
// permission flags, on a new machine started on the store and stopped
// afterwards (a successful write call commits). The result is kept as JSON
// (and as its raw value when it is no object).
struct Call {
  uint32_t code = 0;
  qv_type_t tag = QV_NULL;
  uint64_t value = 0;
  std::string json;
  bool started = false;

  Call(StdWorld &w, TestStore &st, const std::string &fn, uint32_t mode = QV_MODE_WRITE,
       uint64_t permissions = UINT64_MAX, int out_fd = -1) {
    const uint32_t index = w.function(fn);
    EXPECT_NE(index, 0u) << fn;
    qv_machine_t *m = qv_machine__create(64ull << 20);
    m->program = &w.p;
    m->mode = mode;
    m->permissions = permissions;
    m->task_index = -1;
    if (out_fd >= 0) m->out_fd = out_fd;
    started = qv_machine__start(m, st.env, st.dbi);
    EXPECT_TRUE(started);
    if (started) {
      m->time = QV_TIME_LATEST;
      static volatile uint32_t stop = 0;
      if (qv_machine__push_call(m, index)) qv_machine__exec(m, &stop);
      code = m->error_code;
      tag = (qv_type_t)m->result_type;
      value = m->result;
      qv_buffer_t b{};
      qv_buffer__add_as_json(&b, m->result, m->result_type, m->program);
      json.assign((const char *)b.data, b.size);
      qv_free_tls(b.data, b.capacity);
      EXPECT_TRUE(qv_machine__stop(m));
    }
    qv_machine__destroy(m);
  }
  double f() const { return as_f64(value); }
  bool ok() const { return started && code == 0; }
};

// A tagged value for direct native calls.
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

// A machine over the world's program, without a store, on which natives are
// called directly: the receiver (or null) at the slot below the frame base,
// the arguments from the base on.
class Direct {
 public:
  qv_machine_t *m;
  explicit Direct(StdWorld &w) {
    m = qv_machine__create(16ull << 20);
    m->program = &w.p;
    m->task_index = -1;
  }
  ~Direct() {
    release();
    qv_machine__destroy(m);
  }
  Direct(const Direct &) = delete;
  Direct &operator=(const Direct &) = delete;

  // Calls `fn`; the receiver and argument objects keep the caller's
  // references. The result is left in `result` (an object result holds one
  // reference, given back by release() or the next call).
  Val call(qv_native_fn fn, std::initializer_list<Val> args, Val self = Null()) {
    release();
    qv_machine__reset_call(m);
    push(self);
    const uint32_t base = m->stack.size;
    for (const Val &a : args) push(a);
    qv_frame_t *f = qv_machine__new_frame(m);
    f->kind = QV_FRAME_NATIVE;
    f->native = fn;
    f->base = base;
    fn(m);
    result = Val{m->stack.data[base - 1].u, m->stack.types[base - 1]};
    if (result.tag == QV_OBJECT && result.v != 0) qv_object__mark((qv_object_t *)(uintptr_t)result.v);
    code = m->error_code;
    message.assign((const char *)m->error_msg.data, m->error_msg.size);
    qv_machine__reset_call(m);
    return result;
  }
  void release() {
    if (result.tag == QV_OBJECT && result.v != 0) qv_object__un_mark((qv_object_t *)(uintptr_t)result.v, m);
    result = Null();
  }
  qv_object_t *obj() const { return (qv_object_t *)(uintptr_t)result.v; }
  double f() const { return as_f64(result.v); }
  std::string str() const {
    if (result.tag != QV_OBJECT || result.v == 0 || !qv_core_string__is(obj())) return "<not a String>";
    const qv_core_string_t *s = (const qv_core_string_t *)(const void *)obj();
    return std::string(s->bytes, s->length);
  }
  std::string json(Val v) const {
    qv_buffer_t b{};
    qv_buffer__add_as_json(&b, v.v, v.tag, m->program);
    std::string s((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return s;
  }

  Val result;
  uint32_t code = 0;
  std::string message;

 private:
  void push(const Val &v) {
    if (v.tag == QV_OBJECT && v.v != 0) qv_object__mark((qv_object_t *)(uintptr_t)v.v);
    qv_machine__push(m, v.v, v.tag);
  }
};

}  // namespace qv_test

#endif
