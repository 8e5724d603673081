// Fixtures of the tensor tests: the standard library compiled and linked
// once per process (so Tensor, TensorType, Array and String carry their
// hooks and ids), a machine over it, tensors that give their reference back
// when they go, and calls of the Tensor natives with a receiver and
// arguments on the value stack.
#ifndef QV_TESTS_CORE_TENSOR_FIXTURE_H
#define QV_TESTS_CORE_TENSOR_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "machine/link.h"
#include "qv/abi.h"
#include "qv/array.h"
#include "qv/core_natives.h"
#include "qv/core_types.h"
#include "qv/error.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/string.h"
#include "qv/tensor.h"
#include "tests/support/capture.h"
#include "tests/support/native_calls.h"
#include "tests/support/values.h"

extern "C" {
#define QV_TENSOR_NATIVE_DECLARE(name) void qv_core_Tensor__##name(qv_machine_t *m);
QV_TENSOR_NATIVE_DECLARE(init)
QV_TENSOR_NATIVE_DECLARE(get)
QV_TENSOR_NATIVE_DECLARE(getImag)
QV_TENSOR_NATIVE_DECLARE(set)
QV_TENSOR_NATIVE_DECLARE(setImag)
QV_TENSOR_NATIVE_DECLARE(add)
QV_TENSOR_NATIVE_DECLARE(append)
QV_TENSOR_NATIVE_DECLARE(fill)
QV_TENSOR_NATIVE_DECLARE(setCapacity)
QV_TENSOR_NATIVE_DECLARE(sum)
QV_TENSOR_NATIVE_DECLARE(size)
QV_TENSOR_NATIVE_DECLARE(type)
QV_TENSOR_NATIVE_DECLARE(shape)
QV_TENSOR_NATIVE_DECLARE(dim)
QV_TENSOR_NATIVE_DECLARE(initPos)
QV_TENSOR_NATIVE_DECLARE(incPos)
QV_TENSOR_NATIVE_DECLARE(clone)
QV_TENSOR_NATIVE_DECLARE(copyElementsFrom)
QV_TENSOR_NATIVE_DECLARE(reset)
QV_TENSOR_NATIVE_DECLARE(toTable)
QV_TENSOR_NATIVE_DECLARE(toString)
#undef QV_TENSOR_NATIVE_DECLARE
}

namespace tensor_test {

using qv_test::as_f64;
using qv_test::f64;

// Naming the hooks links their definitions into the test program (the
// binder only holds weak references).
[[gnu::used]] static void *const kHooks[] = {
    (void *)&qv_core_Tensor__create,   (void *)&qv_core_Tensor__finalize, (void *)&qv_core_Tensor__load,
    (void *)&qv_core_Tensor__save,     (void *)&qv_core_Tensor__to_json,  (void *)&qv_core_Tensor__foreach_slots,
    (void *)&qv_core_Array__finalize,  (void *)&qv_core_String__finalize, (void *)&qv_core_Array__to_json,
    (void *)&qv_core_String__to_json,
};

// The standard library with an optional project source, compiled (with the
// hook of the libraries it declares, if any), given an ABI and linked; `libs`
// is the directory of native libraries.
class World {
 public:
  qv_program_t p{};
  qv_abi_t abi{};
  std::string error;
  std::string dir;

  explicit World(const std::string &project = "fn main() { }\n", qv_compiler_compile_hook hook = nullptr) {
    char t[] = "/tmp/qv_tensor_test_XXXXXX";
    dir = mkdtemp(t);
    FILE *f = fopen((dir + "/project.qvl").c_str(), "w");
    fputs(project.c_str(), f);
    fclose(f);
    qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&p, nullptr);
    if (hook != nullptr) ctx->compile_hook = hook;
    qv_project_options_t o{};
    o.std_sources = qv_lib_std_sources;
    o.std_count = QV_LIB_STD_MODULES;
    qv_program__compile_project_with(ctx, (dir + "/project.qvl").c_str(), &o);
    if (ctx->error_code != 0) error = qv_test::capture([&](FILE *m) { qv_program_print_compile_error(ctx, m); });
    qv_program_compiler_context__finalize(ctx);
    if (!error.empty()) return;
    qv_buffer_t buf{};
    if (!qv_abi__update_in(&abi, &p, &buf, (dir + "/updates").c_str())) error = "ABI update failed";
    qv_free_tls(buf.data, buf.capacity);
    p.abi = &abi;
  }
  // Binds the natives (and the native libraries found in `libs`, and those
  // `hook` binds).
  bool link(const char *libs = nullptr, qv_program_link_hook hook = nullptr) {
    if (!error.empty()) return false;
    if (!qv_program__link(&p, libs, hook)) error = "link failed";
    return error.empty();
  }
  ~World() {
    qv_abi__finalize(&abi);
    qv_program__finalize(&p);
    std::filesystem::remove_all(dir);
  }

  // A world kept to the end of the process; its directory goes when the
  // process ends.
  static World *kept(World *w) {
    static struct Directories {
      std::vector<std::string> paths;
      ~Directories() {
        std::error_code ec;
        for (const std::string &path : paths) std::filesystem::remove_all(path, ec);
      }
    } directories;
    directories.paths.push_back(w->dir);
    return w;
  }

  // The world the tests share.
  static World &get() {
    static World *w = [] {
      World *x = new World();
      x->link();
      return kept(x);
    }();
    return *w;
  }
  uint32_t symbol(const char *text) const { return qv_program__resolve_symbol(&p, text, (uint32_t)strlen(text)); }
};

using native_calls::Float;
using native_calls::Int;
using native_calls::Null;
using native_calls::Obj;
using native_calls::V;

inline V Bool(bool b) { return V{b ? 1u : 0u, QV_BOOL}; }
inline V Type(uint8_t t) { return V{(uint64_t)t << 32 | qv_core_TensorType, QV_ENUM}; }

// A machine over the world's program, with native calls.
class Machine : public native_calls::NativeCaller {
 public:
  World &w;

  explicit Machine(World &world = World::get()) : NativeCaller(&world.p), w(world) {}
};

// A new tensor, released when it goes.
class Tensor {
 public:
  qv_core_tensor_t *t;
  qv_machine_t *m;
  explicit Tensor(qv_machine_t *machine) : t((qv_core_tensor_t *)qv_core_Tensor__create()), m(machine) {}
  ~Tensor() { qv_object__un_mark(&t->header, m); }
  Tensor(const Tensor &) = delete;
  Tensor &operator=(const Tensor &) = delete;
  qv_core_tensor_t *operator->() const { return t; }
  operator qv_core_tensor_t *() const { return t; }
  V val() const { return Obj(t); }
  template <typename T>
  T at(int64_t i) const {
    T v;
    memcpy(&v, (const uint8_t *)t->data + i * sizeof(T), sizeof v);
    return v;
  }
  std::vector<int32_t> shape() const { return std::vector<int32_t>(t->descriptor.shape, t->descriptor.shape + t->descriptor.nb_dim); }
};

// A new Array of ints or tagged values, released when it goes.
class Array {
 public:
  qv_object_t *a;
  qv_machine_t *m;
  Array(qv_machine_t *machine, std::initializer_list<V> values) : m(machine) {
    a = qv_core_array__create_with_capacity((uint32_t)values.size());
    for (const V &v : values) qv_core_array__add_slot(a, v.v, v.tag, m);
  }
  Array(qv_machine_t *machine, std::initializer_list<int64_t> ints) : m(machine) {
    a = qv_core_array__create_with_capacity((uint32_t)ints.size());
    for (int64_t i : ints) qv_core_array__add_slot(a, (uint64_t)i, QV_INT, m);
  }
  ~Array() { qv_object__un_mark(a, m); }
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  V val() const { return Obj(a); }
  std::vector<int64_t> ints() const {
    const qv_core_array_t *x = (const qv_core_array_t *)a;
    std::vector<int64_t> out;
    for (uint32_t i = 0; i < x->size; i++) out.push_back((int64_t)x->cells[i].payload);
    return out;
  }
};

inline std::vector<int64_t> array_ints(V v) {
  std::vector<int64_t> out;
  if (v.tag != QV_OBJECT || v.v == 0) return out;
  const qv_core_array_t *x = (const qv_core_array_t *)(uintptr_t)v.v;
  for (uint32_t i = 0; i < x->size; i++) out.push_back((int64_t)x->cells[i].payload);
  return out;
}

inline std::string string_of(V v) {
  if (v.tag != QV_OBJECT || v.v == 0) return "<none>";
  const qv_core_string_t *s = (const qv_core_string_t *)(uintptr_t)v.v;
  return std::string(s->bytes, s->length);
}

// The text form of a tensor.
inline std::string text(const qv_core_tensor_t *t, const qv_program_t *p) {
  qv_buffer_t b{};
  qv_core_tensor__to_text(t, &b, p);
  std::string s((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  return s;
}

}  // namespace tensor_test

#endif
