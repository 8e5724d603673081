// What the three SDK generators share: the walk over a compiled program
// (libraries as runs of modules, the types that become classes, exposed
// functions), the core types they recognise, identifiers escaped against
// each language's reserved words, and the tag names and literals of
// constant values.
#ifndef QV_CODEGEN_SDK_MODEL_H
#define QV_CODEGEN_SDK_MODEL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/emit.h"
#include "qv/program.h"

namespace qv_codegen {

// The ids of the core types the generators spell in their own way (0 when
// the program lacks one).
struct CoreIds {
  uint32_t any = 0, bool_ = 0, char_ = 0, int_ = 0, float_ = 0, function = 0, String = 0, Array = 0, Map = 0;
  std::vector<uint8_t> std_core;  // by type id: node, nodeTime, ..., geo, time, duration and the tuples
  bool is_std_core(uint32_t type) const { return type < std_core.size() && std_core[type] != 0; }
};

// Found by name in the program's module "core".
CoreIds core_ids(const qv_program_t *program);

// Modules [first, end) that carry the same library symbol.
struct LibraryRun {
  uint32_t first;
  uint32_t end;
  uint32_t lib;
};
std::vector<LibraryRun> library_runs(const qv_program_t *program);

// The types of a module's type map, in slot order.
std::vector<uint32_t> types_in_slot_order(const qv_program_t *program, uint32_t module);

// One generator run: the program, its core types, the target language and
// the first name the language cannot hold.
class Sdk {
 public:
  Sdk(const qv_program_t *program, Lang lang);

  const qv_program_t *program() const { return program_; }
  const CoreIds &core() const { return core_; }
  const qv_program_type_t &type(uint32_t id) const { return program_->types.data[id]; }
  const qv_program_function_t &function(uint32_t id) const { return program_->functions.data[id]; }
  const qv_program_module_t &module(uint32_t id) const { return program_->modules.table.data[id]; }
  std::string_view sym(uint32_t id) const { return symbol(program_, id); }

  // Whether the type gets a class in this language.
  bool gets_class(uint32_t type) const;

  // The name as an identifier: refused (first refusal kept) when the
  // language cannot hold it, with "_" appended when it is reserved.
  void ident(Out &out, std::string_view name);
  void ident(Out &out, uint32_t symbol_id) { ident(out, sym(symbol_id)); }
  // A parameter of a generated function or factory, declared or passed on:
  // escaped like any identifier, and also when it is the name the generated
  // code gives to the parameter that carries the SDK run time (Python, Java).
  void param(Out &out, uint32_t symbol_id);
  // A value or a function of a type, named in the type's class: escaped
  // like any identifier, and also when it is the name of the class's own
  // factory (`create`, and in TypeScript `createFrom`) or, in TypeScript,
  // a name no method of a class may take (`constructor`, `prototype`).
  void member(Out &out, uint32_t symbol_id);
  // The name inside a quoted text of the generated code.
  void quoted(Out &out, std::string_view name) { add_quoted(out, lang_, name, lang_ == Lang::ts ? '\'' : '"'); }
  void quoted(Out &out, uint32_t symbol_id) { quoted(out, sym(symbol_id)); }

  // {tag v} and {lit v} of a constant value. `root` is the Java package
  // root. A tag without a literal writes the language's null, so that
  // lists of literals stay well-formed.
  void tag_name(Out &out, uint32_t tag) const;
  void literal(Out &out, uint64_t payload, uint32_t tag);

  bool is_reserved(std::string_view name) const;
  const std::string &error() const { return error_; }
  void refuse(std::string what) {
    if (error_.empty()) error_ = std::move(what);
  }

 private:
  const qv_program_t *program_;
  CoreIds core_;
  Lang lang_;
  std::string error_;
};

// Writes the files, each named once it is written by a line "gen: <path>"
// on the standard output, or nothing when the run refused a name. QV_CODEGEN_OK or
// QV_CODEGEN_FAILED (the message printed).
int finish(const Sdk &sdk, const std::vector<File> &files);

// "<dir>/<name>" with no second "/" when `dir` ends with one.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace qv_codegen

#endif
