// Fixtures of the collection tests: a program compiled from the standard
// library (and, when given, a project source), linked, with its ABI; a store
// in a temporary directory; a machine that runs inside a store transaction
// and can be stopped and started again on the same store; and a harness
// that calls natives with a receiver and arguments on the value stack.
#ifndef QV_TESTS_COLLECTIONS_COLL_FIXTURE_H
#define QV_TESTS_COLLECTIONS_COLL_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "collections/collection.h"
#include "collections/tree.h"
#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "machine/link.h"
#include "machine/store.h"
#include "qv/abi.h"
#include "qv/array.h"
#include "qv/core_natives.h"
#include "qv/core_types.h"
#include "qv/error.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/store.h"
#include "qv/string.h"
#include "tests/support/capture.h"
#include "tests/support/values.h"

namespace coll_test {

using qv_test::f64;
using qv_test::ptr;

// The message of a String refused because another persistent structure
// holds it.
inline const char kStringAttached[] =
    "the String value is already stored in another persistent structure: store a copy of it, clone(value), or remove "
    "it from there first";

// A tagged value.
struct V {
  uint64_t v = 0;
  uint32_t tag = QV_NULL;
  bool operator==(const V &o) const { return v == o.v && tag == o.tag; }
};
inline V Null() { return V{0, QV_NULL}; }
inline V Int(int64_t i) { return V{(uint64_t)i, QV_INT}; }
inline V Float(double d) { return V{f64(d), QV_FLOAT}; }
inline V Bool(bool b) { return V{b ? 1u : 0u, QV_BOOL}; }
inline V Time(int64_t t) { return V{(uint64_t)t, QV_TIME}; }
inline V Dur(int64_t d) { return V{(uint64_t)d, QV_DURATION}; }
inline V Geo(uint64_t g) { return V{g, QV_GEO}; }
inline V Obj(const qv_object_t *o) { return V{ptr(o), QV_OBJECT}; }
inline std::ostream &operator<<(std::ostream &os, const V &x) {
  return os << "{" << (int64_t)x.v << " tag " << x.tag << "}";
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qv_coll_test_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};

// The standard library (and a project source when given) compiled into one
// program, its ABI brought up to date, linked.
class World {
 public:
  TempDir dir;
  qv_program_t p{};
  qv_abi_t abi{};
  bool ok = false;
  std::string error;

  explicit World(const std::string &project = "") {
    qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&p, nullptr);
    qv_project_options_t o{};
    o.std_sources = qv_lib_std_sources;
    o.std_count = QV_LIB_STD_MODULES;
    std::string path;
    if (!project.empty()) {
      path = dir.path + "/project.qvl";
      std::ofstream(path) << project;
    }
    qv_program__compile_project_with(ctx, path.empty() ? nullptr : path.c_str(), &o);
    if (ctx->error_code != 0) {
      error = qv_test::capture([&](FILE *f) { qv_program_print_compile_error(ctx, f); });
      qv_program_compiler_context__finalize(ctx);
      return;
    }
    qv_program_compiler_context__finalize(ctx);
    qv_buffer_t buf{};
    bool updated = qv_abi__update_in(&abi, &p, &buf, (dir.path + "/updates").c_str());
    qv_free_tls(buf.data, buf.capacity);
    if (!updated) {
      error = "abi update failed";
      return;
    }
    p.abi = &abi;
    ok = qv_program__link(&p, nullptr, nullptr);
    if (!ok) error = "link failed";
  }
  ~World() {
    qv_abi__finalize(&abi);
    qv_program__finalize(&p);
  }

  uint32_t function(const std::string &path) const {
    return qv_program__resolve_uri(&p, path.data(), (uint32_t)path.size());
  }
  uint32_t type(const char *qname) const { return qv_program__resolve_type_qname(&p, qname); }
};

// A store file in a temporary directory.
class Store {
 public:
  TempDir dir;
  std::string file;
  struct MDBX_env *env = nullptr;
  uint32_t dbi = 0;
  explicit Store(uint64_t size = 1ull << 30) : file(dir.path + "/data.bin"), size_(size) { open(); }
  ~Store() { close(); }
  void open() {
    env = qv_store__create_env(file.c_str(), size_, 8);
    EXPECT_NE(env, nullptr);
    EXPECT_TRUE(qv_store__create_world(env, nullptr, &dbi));
  }
  void close() {
    if (env != nullptr) qv_store__close_env(env, dbi);
    env = nullptr;
  }
  void reopen() {
    close();
    open();
  }
  uint64_t file_size() const { return std::filesystem::file_size(file); }

 private:
  uint64_t size_;
};

// A machine of the world that runs inside a store transaction.
class Session {
 public:
  World &w;
  Store &s;
  qv_machine_t *m;
  bool started = false;

  Session(World &W, Store &S, uint64_t cache = 256ull << 20) : w(W), s(S) {
    m = qv_machine__create(cache);
    m->program = &W.p;
  }
  ~Session() {
    if (started) stop();
    qv_machine__destroy(m);
  }

  // Opens a transaction of `mode` and the root object.
  void start(uint32_t mode = QV_MODE_WRITE) {
    qv_machine__reset_call(m);
    m->mode = mode;
    started = qv_machine__start(m, s.env, s.dbi);
    ASSERT_TRUE(started);
  }
  // Writes the dirty blocks and the root record and commits.
  bool stop() {
    started = false;
    return qv_machine__stop(m);
  }
  // Commits, drops the cache, closes and reopens the store, starts again.
  void reopen(uint32_t mode = QV_MODE_WRITE) {
    ASSERT_TRUE(stop());
    qv_cache__empty(&m->cache, m);
    s.reopen();
    start(mode);
  }

  // ---- running functions of the world's program ----

  // Runs a function of the program (its arguments pushed after it). The
  // result stays the machine's until the next run; `code` and `message`
  // tell how the run ended.
  V run(const std::string &function, std::initializer_list<V> args = {}) {
    uint32_t f = w.function(function);
    EXPECT_NE(f, 0u) << function;
    qv_machine__reset_call(m);
    EXPECT_TRUE(qv_machine__push_call(m, f));
    for (const V &a : args) {
      retain(a.v, a.tag);
      qv_machine__push(m, a.v, a.tag);
    }
    qv_machine__exec(m, nullptr);
    code = m->error_code;
    message.clear();
    if (code != 0 && m->result_type == QV_OBJECT && m->result != 0) {
      const qv_core_error_t *e = (const qv_core_error_t *)m->result;
      if (e->header.type == qv_core_Error) message.assign(qv_core_error__message(e), e->message_length);
    }
    return V{m->result, m->result_type};
  }
  // The elements of an Array result.
  static std::vector<V> elements(V array) {
    std::vector<V> out;
    if (array.tag != QV_OBJECT || array.v == 0) return out;
    const qv_core_array_t *a = (const qv_core_array_t *)array.v;
    for (uint32_t i = 0; i < a->size; i++) out.push_back(V{a->cells[i].payload, a->cells[i].tag});
    return out;
  }

  // ---- calling natives ----

  uint32_t code = 0;
  std::string message;

  // Calls a native with a receiver (slot base - 1) and arguments. The
  // result comes back with a reference of its own (drop() gives it up).
  // The machine's error moves into `code` and `message`.
  qv_slot_t call(qv_native_fn fn, uint64_t self, uint32_t self_tag, std::initializer_list<std::pair<uint64_t, uint32_t>> args,
                 uint32_t *tag_out) {
    m->error_code = 0;
    m->error_msg.size = 0;
    uint32_t base_stack = m->stack.size;
    qv_machine__push(m, self, self_tag);
    retain(self, self_tag);
    for (auto &a : args) {
      qv_machine__push(m, a.first, a.second);
      retain(a.first, a.second);
    }
    qv_frame_t *saved = m->frames.cur;
    qv_frame_t *f = qv_machine__new_frame(m);
    f->kind = QV_FRAME_NATIVE;
    f->native = fn;
    f->base = base_stack + 1;
    f->function = 0;
    fn(m);
    qv_slot_t r;
    r.u = m->stack.data[base_stack].u;
    uint32_t tag = m->stack.types[base_stack];
    retain(r.u, tag);
    // Drop the receiver, arguments and result slot.
    while (m->stack.size > base_stack) {
      uint32_t s = --m->stack.size;
      if (m->stack.types[s] == QV_OBJECT && m->stack.data[s].u != 0)
        qv_object__un_mark((qv_object_t *)m->stack.data[s].u, m);
    }
    m->frames.cur = saved;
    code = m->error_code;
    message.assign((const char *)m->error_msg.data, m->error_msg.size);
    m->error_code = 0;
    m->error_msg.size = 0;
    m->halted = 0;
    if (tag_out != nullptr) *tag_out = tag;
    return r;
  }
  // The same with tagged values; the result keeps one reference (drop()).
  V callv(qv_native_fn fn, V self, std::initializer_list<V> args) {
    std::vector<std::pair<uint64_t, uint32_t>> raw;
    for (const V &a : args) raw.push_back({a.v, a.tag});
    uint32_t tag = 0;
    qv_slot_t r;
    switch (raw.size()) {
      case 0:
        r = call(fn, self.v, self.tag, {}, &tag);
        break;
      case 1:
        r = call(fn, self.v, self.tag, {raw[0]}, &tag);
        break;
      default:
        r = call(fn, self.v, self.tag, {raw[0], raw[1]}, &tag);
        break;
    }
    return V{r.u, tag};
  }
  void drop(V x) { drop(x.v, x.tag); }
  // A new String (one reference, ours).
  qv_object_t *str(const std::string &text) { return qv_core_string__create_from(text.data(), text.size()); }
  static std::string text(V x) {
    if (x.tag != QV_OBJECT || x.v == 0) return "<not an object>";
    const qv_core_string_t *s = (const qv_core_string_t *)x.v;
    if (s->header.type != qv_core_String) return "<not a String>";
    return std::string(s->bytes, s->length);
  }

  static void retain(uint64_t v, uint32_t tag) {
    if (tag == QV_OBJECT && v != 0) qv_object__mark((qv_object_t *)v);
  }
  void drop(uint64_t v, uint32_t tag) {
    if (tag == QV_OBJECT && v != 0) qv_object__un_mark((qv_object_t *)v, m);
  }

  // The cursors all free and every cached block unpinned.
  bool quiet(std::string *why = nullptr) const {
    if (m->cursors.cur != m->cursors.items - 1) {
      if (why) *why = "a cursor is still taken";
      return false;
    }
    const qv_cache_t &c = m->cache;
    // (No map yet: no block was ever cached.)
    for (uint64_t i = 0; c.slots != nullptr && i < c.capacity; i++) {
      const qv_block_t *b = c.slots[i].block;
      if (b != nullptr && b->refcount != 0) {
        if (why) *why = "block " + std::to_string(b->id) + " pinned " + std::to_string(b->refcount);
        return false;
      }
    }
    return true;
  }
};

// A test case with a machine of the standard library in a write transaction
// of a fresh store, and calls of natives whose results are given up at once.
class NativeTest : public ::testing::Test {
 protected:
  World w;
  Store s;
  Session *x = nullptr;

  void SetUp() override {
    ASSERT_TRUE(w.ok) << w.error;
    x = new Session(w, s);
    x->start();
  }
  void TearDown() override { delete x; }

  // Results are primitives or stored objects kept alive by their block.
  V call(qv_native_fn fn, V self, std::initializer_list<V> args = {}) {
    V r = x->callv(fn, self, args);
    x->drop(r);
    return r;
  }
  // A call that must succeed.
  V ok(qv_native_fn fn, V self, std::initializer_list<V> args = {}) {
    V r = call(fn, self, args);
    EXPECT_EQ(x->code, 0u) << x->message;
    return r;
  }
};

// Whether the stored block format keeps a collection slot that names its
// tree's root (a value entry with tag 25) across a save and a load.
inline bool store_keeps_tree_slots(qv_machine_t *m) {
  qv_block_t *b = qv_block__new(0);
  b->id = 7;
  b->payload[0] = qv_sbi_entry_t{0, 42, 0, 0, QV_BLOCK_REF};
  b->entries = 1;
  b->count = 1;
  b->flags |= QV_BLOCK_FLAG_ABSOLUTE;
  qv_buffer_t buf{};
  qv_block__save(b, &buf, &m->cursors.items[0]);
  qv_buffer_t view{};
  view.data = view.cursor = buf.data;
  view.capacity = (uint32_t)(buf.cursor - buf.data);
  testing::internal::CaptureStderr();
  qv_block_t *back = qv_block__load(&view, m, 7);
  testing::internal::GetCapturedStderr();
  bool kept = back != nullptr && back->entries == 1 && back->payload[0].tag == QV_BLOCK_REF &&
              back->payload[0].value == 42;
  if (back != nullptr) qv_block__free(back, m);
  qv_block__free(b, m);
  qv_free_tls(buf.data, buf.capacity);
  return kept;
}

}  // namespace coll_test

#endif
