// Test helpers of the compiler front end: compile one module text into a
// fresh program and show its op listing, references and error compactly.
#ifndef QV_TESTS_COMPILER_FRONT_FIXTURE_H
#define QV_TESTS_COMPILER_FRONT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "compiler/compiler.h"
#include "compiler/context.h"
#include "qv/program.h"
#include "tests/support/capture.h"

namespace front_test {

using qv_test::capture;

// The listing with each line's padding collapsed: "7 call_fn (params: 1)".
inline std::string compact_listing(const std::string &listing) {
  std::istringstream in(listing);
  std::string line, out;
  while (std::getline(in, line)) {
    const size_t dot = line.find('.');
    std::string index = line.substr(0, dot);
    while (!index.empty() && index.back() == ' ') index.pop_back();
    std::string rest;
    bool space = false;
    for (char c : line.substr(dot + 1)) {
      if (c == ' ') {
        space = true;
        continue;
      }
      if (space && !rest.empty()) rest += ' ';
      space = false;
      rest += c;
    }
    out += index + " " + rest + "\n";
  }
  return out;
}

// A program with one module ("project") compiled from a text.
class Compiled {
 public:
  explicit Compiled(const char *text, bool is_project = true) : text_(text) {
    ctx_ = qv_program_compiler_context__create(&program_, nullptr);
    static const char *const levels[] = {"error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 5; i++)
      ctx_->log_symbols[i] = qv_program__encode_symbol(&program_, levels[i], (uint32_t)strlen(levels[i]));
    begin("project");
    ok_ = qv_compiler__module_text(ctx_, is_project);
    if (ctx_->error_code != 0) qv_compiler__take_error_position(ctx_);
  }
  ~Compiled() {
    qv_program_compiler_context__finalize(ctx_);
    qv_program__finalize(&program_);
  }
  Compiled(const Compiled &) = delete;
  Compiled &operator=(const Compiled &) = delete;

  bool ok() const { return ok_ && ctx_->error_code == 0; }
  qv_program_t *program() { return &program_; }
  qv_program_compiler_context_t *ctx() { return ctx_; }
  uint32_t module() const { return module_; }

  // The compact listing; ops whose argument is a name symbol (module
  // variables before resolution, fields) show "@name" instead of the id.
  std::string listing() {
    const std::string compact = compact_listing(capture([&](FILE *f) { qv_program__print(&program_, f); }));
    std::istringstream in(compact);
    std::string line, out;
    while (std::getline(in, line)) {
      const unsigned long index = std::stoul(line);
      const qv_program_op_t &op = program_.ops.words[index];
      switch (op.opcode) {
        case QV_OP_LOAD_MVAR:
        case QV_OP_STORE_MVAR:
        case QV_OP_READ_NFIELD:
        case QV_OP_PUSH_NFIELD:
        case QV_OP_STORE_NFIELD:
        case QV_OP_PUSH_OBJ:
          line = line.substr(0, line.rfind(' ') + 1) + "@" + name(op.arg);
          break;
        default:
          break;
      }
      out += line + "\n";
    }
    return out;
  }
  std::string error() {
    return capture([&](FILE *f) { qv_program_print_compile_error(ctx_, f); });
  }
  std::string name(uint32_t symbol) const {
    if (symbol == 0) return "-";
    const qv_program_symbol_t *s = qv_program__get_symbol(&program_, symbol);
    return std::string(s->bytes, s->length);
  }
  uint32_t symbol(const char *text) {
    return qv_program__resolve_symbol(&program_, text, (uint32_t)strlen(text));
  }
  // References in order: "kind:op:owner:member" with names for the fields
  // that hold names, numbers for the others.
  std::string references() {
    std::string out;
    for (uint32_t i = 0; i < ctx_->unresolved.count; i++) {
      const qv_program_unresolved_t &r = ctx_->unresolved.data[i];
      const bool owner_name = r.kind == 1 || r.kind == 2 || r.kind == 5 || r.kind == 9;
      const bool member_name = r.kind == 1 || r.kind == 2 || r.kind == 3 || r.kind == 4 || r.kind == 9;
      out += std::to_string(r.kind) + ":" + std::to_string(r.op) + ":" +
             (owner_name ? name(r.owner) : std::to_string(r.owner)) + ":" +
             (member_name ? name(r.member) : std::to_string(r.member));
      if (r.kind == 9 || r.kind == 12) out += ":L" + std::to_string(r.literal);
      out += "\n";
    }
    return out;
  }
  const qv_program_function_t &function(const char *name_text) {
    const uint32_t sym = symbol(name_text);
    for (uint32_t i = 1; i < program_.functions.size; i++)
      if (program_.functions.data[i].name == sym && sym != 0) return program_.functions.data[i];
    static qv_program_function_t none{};
    return none;
  }
  qv_program_type_t *type(const char *name_text) {
    const uint32_t id = qv_program__resolve_type(&program_, module_, symbol(name_text));
    return id == 0 ? nullptr : &program_.types.data[id];
  }

 private:
  void begin(const char *module_name) {
    qv_compiler__begin_text(ctx_, reinterpret_cast<const uint8_t *>(text_.c_str()));
    const uint32_t sym = qv_program__encode_symbol(&program_, module_name, (uint32_t)strlen(module_name));
    qv_program__create_module(&program_, sym, &module_);
    ctx_->current_module = module_;
  }

  std::string text_;
  qv_program_t program_{};
  qv_program_compiler_context_t *ctx_ = nullptr;
  uint32_t module_ = 0;
  bool ok_ = false;
};

// A context positioned at the start of a text, for single scanning steps.
class Scanner {
 public:
  explicit Scanner(const char *text) : text_(text) {
    ctx_ = qv_program_compiler_context__create(&program_, nullptr);
    qv_compiler__begin_text(ctx_, reinterpret_cast<const uint8_t *>(text_.c_str()));
    const uint32_t sym = qv_program__encode_symbol(&program_, "project", 7);
    qv_program__create_module(&program_, sym, &module_);
    ctx_->current_module = module_;
    qv_compiler__push_state(ctx_);
  }
  ~Scanner() {
    qv_program_compiler_context__finalize(ctx_);
    qv_program__finalize(&program_);
  }
  Scanner(const Scanner &) = delete;
  Scanner &operator=(const Scanner &) = delete;

  qv_program_compiler_context_t *ctx() { return ctx_; }
  qv_program_t *program() { return &program_; }
  // The text from the cursor on.
  std::string rest() const { return std::string(reinterpret_cast<const char *>(ctx_->states.top->cursor)); }
  std::string last_name() const {
    if (ctx_->last_symbol == 0) return "";
    const qv_program_symbol_t *s = qv_program__get_symbol(&program_, ctx_->last_symbol);
    return std::string(s->bytes, s->length);
  }

 private:
  std::string text_;
  qv_program_t program_{};
  qv_program_compiler_context_t *ctx_ = nullptr;
  uint32_t module_ = 0;
};

// Compiles `fn f() { body }` and returns the compact listing, or the
// printed error when it fails.
inline std::string body_listing(const std::string &body) {
  Compiled c(("fn f() {" + body + "}").c_str());
  if (!c.ok()) return "ERROR " + c.error();
  return c.listing();
}

// The printed error of `fn f() { body }`, "" when it compiles.
inline std::string body_error(const std::string &body) {
  Compiled c(("fn f() {" + body + "}").c_str());
  return c.ok() ? "" : c.error();
}

// A function body and the compact listing it compiles to.
struct Golden {
  const char *body;
  const char *listing;
};

inline void expect_goldens(const Golden *cases, size_t n) {
  for (size_t i = 0; i < n; i++) EXPECT_EQ(body_listing(cases[i].body), cases[i].listing) << cases[i].body;
}

}  // namespace front_test

#endif
