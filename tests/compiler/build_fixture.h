// Test helpers of the resolver and project builds: a small core library,
// programs compiled from module texts, and compact views of the result.
#ifndef QV_TESTS_COMPILER_BUILD_FIXTURE_H
#define QV_TESTS_COMPILER_BUILD_FIXTURE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/context.h"
#include "compiler/opcodes.h"
#include "compiler/project.h"
#include "compiler/resolver.h"
#include "qv/program.h"
#include "tests/support/capture.h"

namespace build_test {

// The part of the core library the tests use.
inline const char kCore[] =
    "@primitive native type bool { }\n"
    "@primitive native type char { }\n"
    "@primitive native type int { }\n"
    "@primitive native type float { }\n"
    "native type any { }\n"
    "native type String { }\n"
    "native type Array<T> { }\n"
    "native type Map<K, V> { }\n"
    "native fn println(v: any);\n";

inline const qv_program_source_t kCoreSources[] = {{"core", 4, "core.qvl", kCore}};

using qv_test::capture;

// A program and its compiler context, released together.
class Program {
 public:
  Program() { ctx_ = qv_program_compiler_context__create(&program_, nullptr); }
  ~Program() {
    qv_program_compiler_context__finalize(ctx_);
    qv_program__finalize(&program_);
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  qv_program_t *program() { return &program_; }
  const qv_program_t *program() const { return &program_; }
  qv_program_compiler_context_t *ctx() { return ctx_; }
  uint32_t code() const { return ctx_->error_code; }
  bool ok() const { return ctx_->error_code == 0; }
  // The printed compile error, "" when there is none.
  std::string error() const {
    if (ctx_->error_code == 0) return "";
    std::string s = capture([&](FILE *f) { qv_program_print_compile_error(ctx_, f); });
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string name(uint32_t symbol) const {
    if (symbol == 0) return "-";
    const qv_program_symbol_t *s = qv_program__get_symbol(&program_, symbol);
    return std::string(s->bytes, s->length);
  }
  uint32_t symbol(const std::string &text) const {
    return qv_program__resolve_symbol(&program_, text.data(), (uint32_t)text.size());
  }
  uint32_t module(const std::string &name) const { return qv_program__resolve_module(&program_, symbol(name)); }
  uint32_t type_id(const std::string &module_name, const std::string &type_name) const {
    return qv_program__resolve_type(&program_, module(module_name), symbol(type_name));
  }
  const qv_program_type_t *type(const std::string &module_name, const std::string &type_name) const {
    const uint32_t id = type_id(module_name, type_name);
    return id == 0 ? nullptr : &program_.types.data[id];
  }
  const qv_program_type_t *root() const {
    const uint32_t id = qv_program__resolve_anonymous_type(&program_, symbol(QV_ROOT_TYPE_NAME));
    return id == 0 ? nullptr : &program_.types.data[id];
  }
  // A function by path: "m::f" or "m::T::f".
  uint32_t function(const std::string &path) const {
    return qv_program__resolve_uri(&program_, path.data(), (uint32_t)path.size());
  }
  // Field names of a type in table order, "name" or "name?" for nullable.
  std::string fields(const qv_program_type_t *t) const {
    std::string out;
    for (uint32_t i = 0; i < t->fields.table.size; i++) {
      const qv_program_field_t &f = t->fields.table.data[i];
      if (!out.empty()) out += " ";
      out += name(f.name) + (f.nullable ? "?" : "");
    }
    return out;
  }
  // The compact listing of all ops; ops whose argument is a type id or a
  // root field show the name instead.
  std::string listing() const {
    const std::string text = capture([&](FILE *f) { qv_program__print(&program_, f); });
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
      const size_t dot = line.find('.');
      const unsigned long index = std::stoul(line.substr(0, dot));
      std::string rest = line.substr(dot + 1);
      std::string op = rest.substr(0, rest.find(' ')), arg;
      const size_t sp = rest.find_first_not_of(' ', op.size());
      if (sp != std::string::npos) arg = rest.substr(sp);
      const qv_program_op_t &w = program_.ops.words[index];
      if (w.opcode == QV_OP_PUSH_OBJ || w.opcode == QV_OP_IS) arg = std::string("@").append(name(program_.types.data[w.arg].name));
      if (w.opcode == QV_OP_LOAD_MVAR || w.opcode == QV_OP_STORE_MVAR) {
        const qv_program_type_t *r = root();
        arg = std::string("@").append(name(r->fields.table.data[w.arg].name));
      }
      out += std::to_string(index) + " " + op + (arg.empty() ? "" : " " + arg) + "\n";
    }
    return out;
  }

 private:
  qv_program_t program_{};
  qv_program_compiler_context_t *ctx_ = nullptr;
};

// A program of the small core and the given modules {name, text}, compiled
// in order (the one named "project" as the project file) and resolved.
class Resolved : public Program {
 public:
  explicit Resolved(const std::vector<std::pair<std::string, std::string>> &modules, bool with_core = true) {
    if (with_core) qv_program__compile_sources(ctx(), kCoreSources, 1);
    for (const auto &m : modules) {
      const std::string path = m.first + ".qvl";
      qv_program__compile(ctx(), m.second.c_str(), path.c_str(), m.first.data(), (uint32_t)m.first.size(),
                          m.first == "project", 0);
      if (!ok()) return;
    }
    qv_program__resolve(ctx());
  }
};

}  // namespace build_test

#endif
