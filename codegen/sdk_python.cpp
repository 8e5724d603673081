// The Python SDK: one module per library under <out>/quivane/, a class per
// library extending Quivane.Library with a nested class per module and per
// type, the exposed functions as static methods, and the configure and init
// operations through which the SDK run time learns the library's types.
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "codegen/sdk_model.h"

namespace qv_codegen {
namespace {

// Writes Python source text for whole libraries, walking the program's tables by id and appending
// to an `Out`. The entry point keeps one object for all library runs; `library()` sets `lib_`,
// then `module_` before it writes a module, because `type_ref` reads both to name a type
// parameter. Classes are collected in the order they are written, and a class's position there is
// the number its generated code uses to find its run-time type. The generated `configure` and
// `init` are written last from that same list, so the numbers hold only while list and class text
// grow together.
class PythonSdk : public Sdk {
 public:
  explicit PythonSdk(const qv_program_t *program) : Sdk(program, Lang::python) {}

  // One library file into `out`.
  void library(Out &out, const LibraryRun &run);

 private:
  void lib_name(Out &out, uint32_t lib) {
    if (lib == 0) {
      out << "project_lib";
      return;
    }
    const std::string_view name = sym(lib);
    // The name is written unescaped, as a class, in import lines and as the file's name, so one
    // that Python would not accept is refused rather than altered.
    if (!is_plain_identifier(name) || is_reserved(name))
      refuse("cannot generate the Python SDK: the library name '" + std::string(name) +
             "' cannot be a Python identifier");
    out << name;
  }
  // A module's class, nested in the library's class: escaped also when it
  // would take the place of one of that class's own members, with as many
  // "_" as it takes ("name" becomes "name__", "name_" being one of them).
  void module_ident(Out &out, uint32_t symbol_id) {
    // What `ident` wrote is read back from here, since it may have escaped the symbol already and
    // the clash test must see the final text. The name is copied so that the loop can append to
    // `out` while it tests: "init" becomes "init_" and stops after one round.
    const uint32_t start = out.size();
    ident(out, symbol_id);
    std::string name(out.view().substr(start));
    while (name == "name" || name == "name_" || name == "configure" || name == "init") {
      out << '_';
      name += '_';
    }
  }
  // A type's class, nested in its module's class beside the others: escaped
  // also when it would hide a name that the classes and functions after it
  // are written with (their bases and decorators).
  void type_ident(Out &out, uint32_t symbol_id) {
    ident(out, symbol_id);
    const std::string_view name = sym(symbol_id);
    if (name == "Quivane" || name == "Generic" || name == "final" || name == "staticmethod") out << '_';
  }
  // {L} "." {M} "." {T} of any type.
  void qualified(Out &out, uint32_t id) {
    // The library comes from the type's own module, not from `lib_`, so a type of another library
    // is written under that library's class.
    const qv_program_type_t &t = type(id);
    lib_name(out, module(t.module).lib);
    out << '.';
    module_ident(out, module(t.module).name);
    out << '.';
    type_ident(out, t.name);
  }
  void type_ref(Out &out, uint32_t id, uint32_t ref);
  void add_function(Out &out, uint32_t fn, const char *indent);
  void generic_params(Out &out, const qv_program_type_t &t, const char *open, const char *sep, const char *close);
  void type_class(Out &out, uint32_t id, uint32_t j);

  // The library and module being written. `library()` keeps them current; a stale `module_` would
  // make `type_ref` name type parameters under the wrong module's class.
  uint32_t lib_ = 0;
  uint32_t module_ = 0;
};

void PythonSdk::type_ref(Out &out, uint32_t id, uint32_t ref) {
  const CoreIds &c = core();
  // An untyped slot may still be a type parameter: then `ref` indexes `s_types` and the entry's
  // base is a symbol id. A parameter T in module cart of library shop comes out as shop.cart.__T,
  // the TypeVar that `library()` declares in the module's class. Ref 0 or one out of range gives
  // Any.
  if (id == c.any || id == 0) {
    if (ref != 0 && ref < program()->s_types.size) {
      lib_name(out, lib_);
      out << '.';
      module_ident(out, module(module_).name);
      out << ".__";
      ident(out, program()->s_types.data[ref].base);
    } else {
      out << "Any";
    }
  } else if (id == c.bool_) {
    out << "bool";
  } else if (id == c.char_) {
    out << "c_char";
  } else if (id == c.int_) {
    out << "int";
  } else if (id == c.float_) {
    out << "float";
  } else if (id == c.String) {
    out << "str";
  } else if (c.is_std_core(id)) {
    out << "std.core." << sym(type(id).name);
  } else {
    qualified(out, id);
  }
}

// Writes a static method that forwards to `Quivane.call` under the function's full name,
// module::function or module::Type::function. `indent` is that of the `def`, 8 spaces in a
// module's class and 12 in a type's; the body goes 4 deeper.
void PythonSdk::add_function(Out &out, uint32_t id, const char *indent) {
  const qv_program_function_t &f = function(id);
  out << indent << "@staticmethod\n";
  out << indent << "def ";
  if (f.owner != 0)
    member(out, f.name);
  else
    ident(out, f.name);
  out << "(quivane: Quivane";
  for (uint32_t p = 0; p < f.param_count; p++) {
    out << ", ";
    param(out, f.param_names[p]);
    out << ": ";
    type_ref(out, f.param_types[p], f.param_s_types[p]);
  }
  out << ") -> ";
  // A task takes precedence over the declared return type. Return type 0 must be caught before
  // `type_ref`, which would write Any for it instead of None.
  if (f.is_task)
    out << "std.runtime.Task";
  else if (f.ret_type == 0)
    out << "None";
  else
    type_ref(out, f.ret_type, f.ret_s_type);
  out << ":\n";
  // The string is built from the symbols through `quoted`, not through `ident` or `member`, since
  // the call goes by the program's name and not by the escaped Python one.
  out << indent << "    return Quivane.call(quivane, \"";
  quoted(out, module(f.module).name);
  if (f.owner != 0) {
    out << "::";
    quoted(out, type(f.owner).name);
  }
  out << "::";
  quoted(out, f.name);
  out << '"';
  if (f.param_count != 0) {
    out << ", [";
    for (uint32_t p = 0; p < f.param_count; p++) {
      param(out, f.param_names[p]);
      out << ", ";
    }
    out << ']';
  }
  out << ")\n\n";
}

void PythonSdk::generic_params(Out &out, const qv_program_type_t &t, const char *open, const char *sep,
                               const char *close) {
  // The second parameter is looked at only when there is a first. For T and U the class header's
  // call gives "Generic[__T, __U], ", its trailing comma leading to the next base.
  if (t.generic_param1 == 0) return;
  out << open;
  ident(out, t.generic_param1);
  if (t.generic_param2 != 0) {
    out << sep;
    ident(out, t.generic_param2);
  }
  out << close;
}

void PythonSdk::type_class(Out &out, uint32_t id, uint32_t j) {
  const qv_program_type_t &t = type(id);
  const qv_program_field_t *fields = t.fields.table.data;
  const uint32_t nfields = t.fields.table.size;
  // Opens the constructor call and leaves it open: `attributes` may add the field list and the
  // caller writes the closing parenthesis. With j 3 and fields a and b in library shop the whole
  // reads (quivane.libs_by_name[shop.name_].mapped[3], [a, b]).
  auto mapped = [&]() {
    out << "(quivane.libs_by_name[";
    lib_name(out, lib_);
    out << ".name_].mapped[";
    out.unum(j);
    out << ']';
  };
  // The fields go to the constructor as its attribute list.
  auto attributes = [&]() {
    if (nfields == 0) return;
    out << ", [";
    for (uint32_t k = 0; k < nfields; k++) {
      if (k != 0) out << ", ";
      param(out, fields[k].name);
    }
    out << ']';
  };
  // The full name, module::Type, is the key under which `configure` registers the class and `init`
  // finds its run-time type.
  auto name_line = [&]() {
    out << "            name_: Final[str] = \"";
    quoted(out, module(t.module).name);
    out << "::";
    quoted(out, t.name);
    out << "\"\n\n";
  };
  auto companion = [&]() {
    lib_name(out, lib_);
    out << "_n.";
    ident(out, module(t.module).name);
    out << "._";
    ident(out, t.name);
  };
  out << "        @final\n";
  out << "        class ";
  type_ident(out, t.name);
  out << '(';
  generic_params(out, t, "Generic[__", ", __", "], ");
  if (t.is_native) {
    companion();
    generic_params(out, t, "[__", ", __", "]");
    out << "):\n";
    name_line();
    // The attribute parameter is accepted and not passed on, so that the factory lambda from
    // `configure` can call native and other classes alike with (type, attributes).
    out << "            def __init__(self, type: Quivane.Type, _: list[Any] = []) -> None:\n";
    out << "                super().__init__(type)\n\n";
    out << "            @staticmethod\n";
    out << "            def create(quivane: Quivane";
    for (uint32_t k = 0; k < nfields; k++) {
      out << ", ";
      param(out, fields[k].name);
      out << ": ";
      type_ref(out, fields[k].type, fields[k].s_type);
    }
    out << ") -> ";
    companion();
    out << ":\n";
    out << "                return ";
    qualified(out, id);
    mapped();
    attributes();
    out << ")\n\n";
    return;
  }
  out << "Quivane." << (t.is_enum ? "Enum" : "Object") << "):\n";
  name_line();
  out << "            def __init__(self, type: Quivane.Type, attributes: list[Any] = []) -> None:\n";
  out << "                super().__init__(type, attributes)\n\n";
  for (uint32_t k = 0; k < nfields; k++) {
    const qv_program_field_t &f = fields[k];
    out << "            def ";
    member(out, f.name);
    out << "(self) -> ";
    type_ref(out, f.type, f.s_type);
    out << ":\n";
    // `k` is the field's place in this table, not its run-time offset. `init` passes the field
    // names in the same order to `resolve_generated_offsets`, which is what gives
    // generated_offsets[k] its meaning; both loops must keep that order.
    out << "                return self._get(self.type_.generated_offsets[";
    out.unum(k);
    out << "])\n\n";
    // The setter uses the raw name: behind "set_" a Python keyword is harmless, so a field named
    // class gets set_class.
    out << "            def set_" << sym(f.name) << "(self, v: ";
    type_ref(out, f.type, f.s_type);
    out << ") -> None:\n";
    out << "                self._set(self.type_.generated_offsets[";
    out.unum(k);
    out << "], v)\n\n";
  }
  for (uint32_t k = 0; k < t.statics.table.size; k++) {
    const qv_program_static_field_t &v = t.statics.table.data[k];
    out << "            @staticmethod\n";
    out << "            def ";
    member(out, v.name);
    out << "(quivane: Quivane) -> ";
    if (t.is_enum)
      qualified(out, id);
    else
      tag_name(out, v.tag);
    out << ":\n";
    out << "                t: Final[Quivane.Type] = quivane.libs_by_name[";
    lib_name(out, lib_);
    out << ".name_].mapped[";
    out.unum(j);
    out << "]\n";
    // Enum values are reached through the offsets resolved in `init`, so their run-time order may
    // differ from the order here. The other statics are stored by `init` in this very order, so
    // `k` indexes them directly.
    if (t.is_enum) {
      out << "                return t.enum_values[t.generated_offsets[";
      out.unum(k);
      out << "]]\n\n";
    } else {
      out << "                return t.static_values[";
      out.unum(k);
      out << "]\n\n";
    }
  }
  for (uint32_t i = 0; i < t.functions.table.size; i++) {
    const uint32_t fn = t.functions.table.data[i];
    if (fn < program()->functions.size && function(fn).is_exposed) add_function(out, fn, "            ");
  }
  out << "            @staticmethod\n";
  out << "            def create(quivane: Quivane";
  for (uint32_t k = 0; k < nfields; k++) {
    out << ", ";
    param(out, fields[k].name);
    out << ": ";
    type_ref(out, fields[k].type, fields[k].s_type);
  }
  out << ") -> ";
  qualified(out, id);
  // These TypeVar calls sit in an annotation, which the `annotations` future import keeps from
  // being evaluated when the class is built.
  if (t.generic_param1 != 0) {
    out << "[TypeVar(\"";
    ident(out, t.generic_param1);
    if (t.generic_param2 != 0) {
      out << "\"), TypeVar(\"";
      ident(out, t.generic_param2);
    }
    out << "\")]";
  }
  out << ":\n";
  out << "                return ";
  qualified(out, id);
  mapped();
  attributes();
  out << ")\n\n";
}

void PythonSdk::library(Out &out, const LibraryRun &run) {
  lib_ = run.lib;
  out << "# AUTO-GENERATED FILE PLEASE DO NOT MODIFY MANUALLY\n";
  // This must stay the first statement, as Python demands of future imports. It is also what lets
  // annotations name shop.cart.Item while class shop is still being built.
  out << "from __future__ import annotations\n";
  out << "from ctypes import *\n";
  out << "from typing import *\n";
  if (run.lib != 0) {
    out << "from quivane.quivane import Quivane\n";
    out << "from quivane.";
    lib_name(out, lib_);
    out << "_n import ";
    lib_name(out, lib_);
    out << "_n\n";
    if (sym(run.lib) != "std") out << "from quivane.std import std\n";
  } else {
    out << "from quivane import *\n";
  }
  out << "\n\n@final\n";
  out << "class ";
  lib_name(out, lib_);
  out << "(Quivane.Library):\n";
  out << "    name_: Final[str] = \"";
  lib_name(out, lib_);
  out << "\"\n\n";
  out << "    def name(self) -> str:\n";
  out << "        return self.name_\n\n";

  std::vector<uint32_t> classes;  // in class order: {j} is the position
  std::vector<uint8_t> declared(program()->symbols.offsets.size / 4u + 1, 0);
  for (uint32_t m = run.first; m < run.end; m++) {
    module_ = m;
    // Where the module's text starts, for cutting it off again. The cut happens only when the
    // module added no class, so no position in `classes` is left without its text.
    const uint32_t mark = out.size();
    const size_t classes_before = classes.size();
    out << "    @final\n";
    out << "    class ";
    module_ident(out, module(m).name);
    out << ":\n";
    std::fill(declared.begin(), declared.end(), 0);
    const std::vector<uint32_t> types = types_in_slot_order(program(), m);
    // The TypeVars come before the classes of the module because Python evaluates the Generic[...]
    // bases as it reaches each class. Types that get no class take part too.
    for (uint32_t id : types) {
      const qv_program_type_t &t = type(id);
      for (uint32_t g : {t.generic_param1, t.generic_param2}) {
        if (g == 0 || g >= declared.size() || declared[g]) continue;
        declared[g] = 1;
        out << "        __";
        ident(out, g);
        out << " = TypeVar(\"__";
        ident(out, g);
        out << "\")\n";
      }
    }
    if (!types.empty()) out << "\n";
    for (uint32_t id : types) {
      if (!gets_class(id)) continue;
      type_class(out, id, (uint32_t)classes.size());
      classes.push_back(id);
    }
    const qv_program_module_t &mod = module(m);
    bool has_functions = false;
    for (uint32_t i = 0; i < mod.functions.table.size; i++) {
      const uint32_t fn = mod.functions.table.data[i];
      if (fn < program()->functions.size && function(fn).is_exposed) {
        add_function(out, fn, "        ");
        has_functions = true;
      }
    }
    // a module with neither classes nor exposed functions is left out; its
    // exposed functions alone keep it, so that a client can call them
    if (classes.size() == classes_before && !has_functions) out.cut(mark);
  }

  out << "    def configure(self, loaders: dict[str, Quivane.Loader], factories: dict[str, Quivane.Factory]) -> None:\n";
  if (classes.empty()) out << "        pass\n";  // a Python body is never empty
  for (uint32_t id : classes) {
    const qv_program_type_t &t = type(id);
    const bool is_string = id == core().String;
    auto r = [&]() {
      if (is_string)
        out << "std.core.String";
      else
        qualified(out, id);
    };
    out << "        factories[";
    r();
    out << ".name_] = lambda type, attributes: ";
    r();
    out << "(type, attributes)\n";
    if (t.is_native) {
      out << "        loaders[";
      r();
      out << ".name_] = lambda type, stream: ";
      lib_name(out, lib_);
      out << "_n.";
      module_ident(out, module(t.module).name);
      out << "._";
      if (is_string)
        out << "String";
      else
        ident(out, t.name);
      out << ".load(type, stream)\n";
    }
  }
  out << "\n    def init(self, quivane: Quivane) -> None:\n";
  out << "        self.mapped: list[Quivane.Type] = [\n";
  for (uint32_t id : classes) {
    out << "            quivane.types_by_name[";
    qualified(out, id);
    out << ".name_],\n";
  }
  out << "        ]\n";
  for (uint32_t j = 0; j < classes.size(); j++) {
    const qv_program_type_t &t = type(classes[j]);
    const uint32_t nfields = t.fields.table.size;
    // Fields come before the statics check below, whose `continue` would otherwise skip them for a
    // type without statics. Fields id and label of class 3 give
    // self.mapped[3].resolve_generated_offsets("id", "label").
    if (nfields != 0) {
      out << "        self.mapped[";
      out.unum(j);
      out << "].resolve_generated_offsets(";
      for (uint32_t k = 0; k < nfields; k++) {
        if (k != 0) out << ", ";
        out << '"';
        quoted(out, t.fields.table.data[k].name);
        out << '"';
      }
      out << ")\n";
    }
    if (t.statics.table.size == 0) continue;
    out << "        self.mapped[";
    out.unum(j);
    // An enum passes names and values alternating in one flat argument list, "RED", 1, "BLUE", 2;
    // other statics are a plain list of values.
    out << (t.is_enum ? "].resolve_generated_offset_with_values(" : "].static_values = [");
    for (uint32_t k = 0; k < t.statics.table.size; k++) {
      const qv_program_static_field_t &v = t.statics.table.data[k];
      if (k != 0) out << ", ";
      if (t.is_enum) {
        out << '"';
        quoted(out, v.name);
        out << "\", ";
      }
      literal(out, v.value, v.tag);
    }
    out << (t.is_enum ? ")\n" : "]\n");
  }
}

}  // namespace
}  // namespace qv_codegen

extern "C" int qv_codegen__python(const qv_codegen_context_t *ctx, qv_buffer_t *buf) {
  using namespace qv_codegen;
  PythonSdk sdk(ctx->program);
  std::vector<File> files;
  const std::string dir = join_path(ctx->out_dir, "quivane");
  for (const LibraryRun &run : library_runs(ctx->program)) {
    // One buffer serves all libraries: it is emptied here, and the text is copied into the file
    // entry before the next round overwrites it.
    buf->size = 0;
    Out out(buf);
    sdk.library(out, run);
    const std::string_view name = run.lib == 0 ? std::string_view("project_lib") : sdk.sym(run.lib);
    files.push_back({dir, join_path(dir, std::string(name) + ".py"), std::string(out.view())});
  }
  return finish(sdk, files);
}
