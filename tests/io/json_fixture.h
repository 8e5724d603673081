// Fixtures of the JSON reader tests: one program (the standard library and
// a small project of plain types, an enum, an abstract type) compiled,
// given an ABI and linked once per process; a machine over it; parsed
// values that give their reference back when they go.
#ifndef QV_TESTS_IO_JSON_FIXTURE_H
#define QV_TESTS_IO_JSON_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "lib/io/json_reader.h"
#include "machine/link.h"
#include "qv/abi.h"
#include "qv/array.h"
#include "qv/core_natives.h"
#include "qv/core_types.h"
#include "qv/json.h"
#include "qv/machine.h"
#include "qv/map.h"
#include "qv/memory.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/string.h"
#include "tests/support/capture.h"
#include "tests/support/values.h"

namespace json_test {

inline const char kProject[] =
    "enum Color { red; green; blue; }\n"
    "type Point {\n"
    "  x: float;\n"
    "  y: int;\n"
    "  c: char?;\n"
    "  name: String?;\n"
    "  color: Color?;\n"
    "  extra: any?;\n"
    "  at: time?;\n"
    "  span: duration?;\n"
    "  where: geo?;\n"
    "  items: Array<any>?;\n"
    "}\n"
    "type Holder {\n"
    "  p: Point?;\n"
    "  n: node<int>?;\n"
    "  size: int?;\n"
    "}\n"
    "abstract type Shape { }\n"
    "type Gone { a: int; }\n"
    "fn main() { }\n";

// The hooks of the core containers are bound through weak references:
// naming them here links their definitions into the test program.
[[gnu::used]] static void *const kCoreHooks[] = {
    (void *)&qv_core_String__finalize, (void *)&qv_core_Array__finalize, (void *)&qv_core_Map__finalize,
    (void *)&qv_core_Map__load,        (void *)&qv_core_Map__save,       (void *)&qv_core_Array__load,
    (void *)&qv_core_Map__to_json,     (void *)&qv_core_Array__to_json,  (void *)&qv_core_String__to_json,
};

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
    char dir[] = "/tmp/qv_json_test_XXXXXX";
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

using qv_test::as_f64;
using qv_test::f64;

// A machine over the world's program.
class Machine {
 public:
  World &w = World::get();
  qv_machine_t *m = nullptr;

  Machine() {
    if (!w.error.empty()) return;
    m = qv_machine__create(64ull << 20);
    m->program = &w.p;
  }
  ~Machine() {
    if (m != nullptr) qv_machine__destroy(m);
  }
  // The thread's counted memory less the machine's error buffer, which a
  // failed parse may grow.
  int64_t live() const { return qv_tls_malloc_counter - (int64_t)m->error_msg.capacity; }
  std::string error_text() const { return std::string((const char *)m->error_msg.data, m->error_msg.size); }
  void clear_error() {
    m->error_code = 0;
    m->error_msg.size = 0;
  }
};

// A parse result; the reference it holds is given back when it goes.
struct Parsed {
  qv_machine_t *m = nullptr;
  bool ok = false;
  uint64_t value = 0;
  uint32_t tag = 0;
  std::string report;

  Parsed(qv_machine_t *machine, const std::string &text, bool untyped = false) : m(machine) {
    qv_buffer_t r{};
    ok = qv_io_json__parse_str_report(m, &value, &tag, text.data(), text.size(), untyped, &r);
    report.assign((const char *)r.data, r.size);
    qv_free_tls(r.data, r.capacity);
  }
  // The value at the start of the text, what follows it not examined.
  struct AtStart {};
  Parsed(qv_machine_t *machine, const std::string &text, AtStart) : m(machine) {
    qv_buffer_t r{};
    ok = qv_io_json__parse_start_report(m, &value, &tag, text.data(), text.size(), false, &r);
    report.assign((const char *)r.data, r.size);
    qv_free_tls(r.data, r.capacity);
  }
  ~Parsed() {
    if (ok && tag == QV_OBJECT && value != 0) qv_object__un_mark(obj(), m);
  }
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;

  qv_object_t *obj() const { return (qv_object_t *)(uintptr_t)value; }
  double f() const { return as_f64(value); }
  bool is_string() const { return ok && tag == QV_OBJECT && qv_core_string__is(obj()); }
  std::string str() const {
    if (!is_string()) return "<not a String>";
    const qv_core_string_t *s = (const qv_core_string_t *)(const void *)obj();
    return std::string(s->bytes, s->length);
  }
  const qv_core_array_t *array() const {
    return ok && tag == QV_OBJECT && obj()->type == qv_core_Array ? (const qv_core_array_t *)(const void *)obj()
                                                                   : nullptr;
  }
  const qv_core_map_t *map() const {
    return ok && tag == QV_OBJECT && obj()->type == qv_core_Map ? (const qv_core_map_t *)(const void *)obj() : nullptr;
  }
  // A Map's entry under a String key: its (value, tag); tag 0 when absent.
  std::pair<uint64_t, uint32_t> entry(const char *key) const {
    qv_object_t *k = qv_core_string__create_from(key, strlen(key));
    uint32_t t = 0;
    uint64_t v = qv_core_map__get_internal(obj(), (uint64_t)(uintptr_t)k, QV_OBJECT, &t, m->program);
    qv_object__un_mark(k, m);
    return {v, t};
  }
  // A field of a plain object: (value, tag); tag 0 when absent.
  std::pair<uint64_t, uint32_t> field(const char *name) const {
    qv_type_t t = 0;
    uint32_t sym = qv_program__resolve_symbol(m->program, name, (uint32_t)strlen(name));
    uint64_t v = qv_object__get(obj(), sym, &t, m);
    return {v, t};
  }
  // The value written back as JSON.
  std::string json() const {
    qv_buffer_t b{};
    qv_buffer__add_as_json(&b, value, tag, m->program);
    std::string s((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return s;
  }
};

// The JSON text of a value.
inline std::string to_json(uint64_t v, uint32_t tag, const qv_program_t *p) {
  qv_buffer_t b{};
  qv_buffer__add_as_json(&b, v, tag, p);
  std::string s((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  return s;
}

inline std::string string_text(uint64_t v) {
  const qv_core_string_t *s = (const qv_core_string_t *)(uintptr_t)v;
  return std::string(s->bytes, s->length);
}

// The hex text of a Map {"k": 1} saved by its type after an ABI header
// whose major version is `major`.
inline std::string native_map_hex(Machine &M, uint16_t major) {
  Parsed map(M.m, "{\"k\":1}");
  qv_buffer_t stream{};
  qv_abi__save_header(&M.w.abi, &stream);
  M.w.p.types.data[qv_core_Map].header.save(map.obj(), &stream, &M.w.p);
  const uint32_t n = (uint32_t)(stream.cursor - stream.data);
  stream.data[0] = (uint8_t)major;
  stream.data[1] = (uint8_t)(major >> 8);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint32_t i = 0; i < n; i++) {
    hex += digits[stream.data[i] >> 4];
    hex += digits[stream.data[i] & 15];
  }
  qv_free_tls(stream.data, stream.capacity);
  return hex;
}

#define JSON_WORLD_OR_SKIP(M)                                       \
  if (M.m == nullptr) {                                             \
    FAIL() << "the test program did not build: " << M.w.error;      \
  }

}  // namespace json_test

#endif
