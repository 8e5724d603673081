// The TypeScript SDK: index.ts of one library, a namespace per module, a
// class per type, the exposed functions as exported functions and static
// methods returning a Promise, and the library record through which the SDK
// run time learns the library's types.
#include <cstdlib>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "codegen/sdk_model.h"

namespace qv_codegen {
namespace {

// Builds the text of one index.ts for the library fixed at construction. `index()` walks the
// program's modules, skips those of other libraries, and writes a namespace holding the classes
// from `type_class` and the functions from `add_function`. It then writes the library record from
// the classes it collected: `configure` registers constructors and loaders by full type name, and
// `init` looks up the run-time types and resolves field and value offsets. Generated static
// accessors and functions reach the run time through a `$g` parameter that defaults to the global
// instance. `type_ref` and `type_args` call each other to write nested type arguments.
class TsSdk : public Sdk {
 public:
  TsSdk(const qv_program_t *program, uint32_t lib) : Sdk(program, Lang::ts), lib_(lib) {
    // A reserved word passes here, unlike in the Python SDK: where the library's own name becomes
    // an identifier it carries a suffix, so delete gives deletelib and delete_n. Library 0 has a
    // fixed name and needs no check.
    if (lib != 0 && !is_plain_identifier(sym(lib)))
      refuse("cannot generate the TypeScript SDK: the library name '" + std::string(sym(lib)) +
             "' cannot be a TypeScript identifier");
  }

  void index(Out &out, std::string_view sdk_module);

 private:
  std::string_view lib_text(uint32_t lib) const { return lib == 0 ? std::string_view("project") : sym(lib); }
  // A field, a property of its object: escaped also when it is named
  // "constructor", which no property of a class may declare.
  void field_ident(Out &out, uint32_t symbol_id) {
    // Declarations, accessors and create parameters all go through here, so that they agree on the
    // escaped name; "constructor" becomes "constructor_".
    ident(out, symbol_id);
    if (sym(symbol_id) == "constructor") out << '_';
  }
  void type_ref(Out &out, uint32_t id, uint32_t ref, bool nullable);
  void type_args(Out &out, uint32_t ref);
  void add_function(Out &out, uint32_t fn, const char *indent);
  void type_class(Out &out, uint32_t id, uint32_t j);
  // The declaring form of the type parameters, as against `ugen`, which writes the bare names for
  // a use. T gives <T extends $sdk.Value = any>; the default lets a reference leave the arguments
  // out.
  void tgen(Out &out, const qv_program_type_t &t) {
    if (t.generic_param1 == 0) return;
    out << '<';
    ident(out, t.generic_param1);
    out << " extends $sdk.Value = any";
    if (t.generic_param2 != 0) {
      out << ", ";
      ident(out, t.generic_param2);
      out << " extends $sdk.Value = any";
    }
    out << '>';
  }
  void ugen(Out &out, const qv_program_type_t &t) {
    if (t.generic_param1 == 0) return;
    out << '<';
    ident(out, t.generic_param1);
    if (t.generic_param2 != 0) {
      out << ", ";
      ident(out, t.generic_param2);
    }
    out << '>';
  }
  void local(Out &out, uint32_t id) {
    ident(out, module(type(id).module).name);
    out << '.';
    ident(out, type(id).name);
  }
  // The emitted expression reads `$g`, so it may be written only into a body whose signature
  // declares that parameter.
  void libs_lookup(Out &out, uint32_t j) {
    out << "$g.abi.libs_by_name.get(" << lib_text(lib_) << "lib.name)!.mapped[";
    out.unum(j);
    out << ']';
  }

  uint32_t lib_;
};

void TsSdk::type_args(Out &out, uint32_t ref) {
  // A reference with no entry, or with an entry whose first argument has no kind, is written
  // without arguments.
  if (ref == 0 || ref >= program()->s_types.size) return;
  const qv_program_s_type_t &e = program()->s_types.data[ref];
  // Both kinds share one flags word. The second is shifted down by 4 so that it compares with the
  // same kind constants as the first.
  const uint32_t kind1 = e.flags & QV_S_TYPE_ARG1_KIND_MASK;
  const uint32_t kind2 = (e.flags & QV_S_TYPE_ARG2_KIND_MASK) >> 4;
  if (kind1 == 0) return;
  // What `value` means depends on the flags: a symbol id for a type parameter, an index into
  // `s_types` for a type with arguments of its own, otherwise a plain type id. The index is passed
  // on as `ref`, so an array of maps recurses into globalThis.Array<globalThis.Map<string,
  // number>>. Arguments are written without "| null".
  auto arg = [&](uint32_t value, uint32_t kind, bool generic) {
    if (generic)
      ident(out, value);
    else if (kind == QV_S_TYPE_KIND_S_TYPE && value < program()->s_types.size)
      type_ref(out, program()->s_types.data[value].base, value, false);
    else
      type_ref(out, value, 0, false);
  };
  out << '<';
  arg(e.arg1, kind1, (e.flags & QV_S_TYPE_ARG1_GENERIC) != 0);
  if (kind2 != 0) {
    out << ", ";
    arg(e.arg2, kind2, (e.flags & QV_S_TYPE_ARG2_GENERIC) != 0);
  }
  out << '>';
}

void TsSdk::type_ref(Out &out, uint32_t id, uint32_t ref, bool nullable) {
  const CoreIds &c = core();
  // Id 0 counts as any too, so a caller for which 0 means no type has to test it first, as
  // `add_function` does for the return type.
  if (id == c.any || id == 0) {
    out << "any";
  } else if (id == c.bool_) {
    out << "boolean";
  } else if (id == c.char_) {
    out << "string";
  } else if (id == c.int_) {
    out << "bigint | number";
  } else if (id == c.float_) {
    out << "number";
  } else if (id == c.String) {
    out << "string";
  } else if (c.is_std_core(id)) {
    out << "$sdk.std.core." << sym(type(id).name);
  } else if (id == c.Array || id == c.Map) {
    out << (id == c.Array ? "globalThis.Array" : "globalThis.Map");
    type_args(out, ref);
  } else {
    const uint32_t lib = module(type(id).module).lib;
    if (lib != lib_) {
      out << "$sdk.";
      ident(out, lib_text(lib));
      out << '.';
    }
    local(out, id);
    type_args(out, ref);
  }
  // Comes last so that it joins a union already written: a nullable int is bigint | number | null.
  if (nullable) out << " | null";
}

void TsSdk::add_function(Out &out, uint32_t id, const char *indent) {
  const qv_program_function_t &f = function(id);
  out << indent << (f.owner == 0 ? "export function " : f.is_static ? "static " : "");
  if (f.owner != 0)
    member(out, f.name);
  else
    ident(out, f.name);
  out << '(';
  for (uint32_t p = 0; p < f.param_count; p++) {
    ident(out, f.param_names[p]);
    out << ": ";
    type_ref(out, f.param_types[p], f.param_s_types[p], f.param_nullable[p] != 0);
    out << ", ";
  }
  // The globals are named through globalThis: a type of the module may have
  // the same name.
  out << "$g: $sdk.Quivane = globalThis.quivane.default, $signal?: globalThis.AbortSignal): globalThis.Promise<";
  if (f.is_task)
    out << "$sdk.std.runtime.Task";
  else if (f.ret_type != 0)
    type_ref(out, f.ret_type, f.ret_s_type, f.ret_nullable != 0);
  else
    out << "unknown";
  out << "> {\n";
  // The call goes by the program's name, module::function or module::Type::function, taken through
  // `quoted` so that an escape in the TypeScript identifier does not reach the run time.
  out << indent << "  return $g.call('";
  quoted(out, module(f.module).name);
  if (f.owner != 0) {
    out << "::";
    quoted(out, type(f.owner).name);
  }
  out << "::";
  quoted(out, f.name);
  out << '\'';
  if (f.param_count != 0) {
    out << ", [";
    for (uint32_t p = 0; p < f.param_count; p++) {
      if (p != 0) out << ", ";
      ident(out, f.param_names[p]);
    }
    out << ']';
  } else {
    // The signal is the third argument of `call`, so its place is held when there are no
    // parameters.
    out << ", undefined";
  }
  out << ", $signal);\n";
  out << indent << "}\n";
}

void TsSdk::type_class(Out &out, uint32_t id, uint32_t j) {
  const qv_program_type_t &t = type(id);
  const qv_program_field_t *fields = t.fields.table.data;
  const uint32_t nfields = t.fields.table.size;
  auto functions = [&]() {
    for (uint32_t i = 0; i < t.functions.table.size; i++) {
      const uint32_t fn = t.functions.table.data[i];
      if (fn < program()->functions.size && function(fn).is_exposed) add_function(out, fn, "    ");
    }
  };
  out << "  export class ";
  ident(out, t.name);
  // A native class extends the companion class in the _n module; its own body holds exposed
  // functions alone. `configure` reads `_type` from it and `load` from the companion, so the
  // companion must supply both as statics.
  if (t.is_native) {
    const std::string_view n = sym(t.name);
    // For these names the class and its base are written without type parameters, even if the type
    // declares some.
    const bool plain = n == "node" || n == "nodeList" || n == "nodeTime" || n == "nodeGeo" || n == "nodeIndex" ||
                       n == "nodeTimeCursor";
    if (!plain) tgen(out, t);
    out << " extends " << lib_text(lib_) << "_n.";
    ident(out, module(t.module).name);
    out << '.';
    ident(out, t.name);
    if (!plain) ugen(out, t);
    out << " {\n";
    functions();
    out << "}\n\n";
    return;
  }
  tgen(out, t);
  out << (t.is_enum ? " extends $sdk.QVEnum {\n" : " extends $sdk.QVObject {\n");
  out << "    static readonly _type = '";
  quoted(out, module(t.module).name);
  out << "::";
  quoted(out, t.name);
  out << "';\n\n";
  // The key's type, Color.Field for an enum Color, lives in the namespace of the same name written
  // after the class; TypeScript merges the two.
  if (t.is_enum) {
    out << "    constructor(type: $sdk.AbiType, offset: number, public key: ";
    ident(out, t.name);
    out << ".Field, value: $sdk.Value) {\n";
    out << "      super(type, offset, key, value);\n";
  } else {
    for (uint32_t k = 0; k < nfields; k++) {
      const qv_program_field_t &f = fields[k];
      out << "    ";
      field_ident(out, f.name);
      out << ": ";
      if (f.type == core().any || f.tag == QV_ANY) {
        // A type parameter that this class declares; one of an inherited
        // field whose class does not declare it (a type extending
        // `Shape<int>`) is any.
        const uint32_t param =
            f.s_type != 0 && f.s_type < program()->s_types.size ? program()->s_types.data[f.s_type].base : 0;
        // The zero test matters: a field without an entry has param 0, which would equal an unset
        // generic_param2.
        if (param != 0 && (param == t.generic_param1 || param == t.generic_param2)) {
          ident(out, param);
          if (f.nullable) out << " | null";
        } else {
          out << "any";
        }
      } else {
        type_ref(out, f.type, f.s_type, f.nullable != 0);
      }
      out << ";\n";
    }
    out << "    constructor(type: $sdk.AbiType, ...attributes: any[]) {\n";
    out << "      super(type, ...attributes);\n";
    if (nfields != 0) {
      // The accessors are defined on the instance after super(): depending on the compile target,
      // the declared fields become own properties, which would hide accessors on the prototype.
      out << "      globalThis.Object.defineProperties(this, {\n";
      for (uint32_t k = 0; k < nfields; k++) {
        out << "        ";
        field_ident(out, fields[k].name);
        out << ": {\n";
        out << "          enumerable: true,\n";
        out << "          get() {\n";
        // `k` is the field's place in this table. The generated `init` passes the names to
        // `resolveGeneratedOffsets` in the same order, and the offset held there, not `k` itself,
        // picks the attribute.
        out << "            return this.$attrs[this.$type.generated_offsets[";
        out.unum(k);
        out << "]];\n";
        out << "          },\n";
        out << "          set(v) {\n";
        out << "            this.$attrs[this.$type.generated_offsets[";
        out.unum(k);
        out << "]] = v;\n";
        out << "          },\n";
        out << "        },\n";
      }
      out << "      });\n";
    }
  }
  out << "    }\n\n";
  for (uint32_t k = 0; k < t.statics.table.size; k++) {
    const qv_program_static_field_t &v = t.statics.table.data[k];
    out << "    static ";
    member(out, v.name);
    out << "($g: $sdk.Quivane = globalThis.quivane.default): ";
    if (t.is_enum)
      ident(out, t.name);
    else
      tag_name(out, v.tag);
    out << " {\n";
    out << "      const t = ";
    libs_lookup(out, j);
    out << ";\n";
    // Two steps for an enum: `k` picks the offset, the offset picks the value. Other statics are
    // stored by `init` in this order and are indexed by `k` directly.
    if (t.is_enum) {
      out << "      return t.enum_values![t.generated_offsets[";
      out.unum(k);
      out << "]];\n";
    } else {
      out << "      return  t.static_values[";
      out.unum(k);
      out << "] as ";
      tag_name(out, v.tag);
      out << ";\n";
    }
    out << "    }\n";
  }
  functions();
  if (t.is_enum) {
    out << "    static $fields($g: $sdk.Quivane = globalThis.quivane.default): ";
    ident(out, t.name);
    out << "[] {\n      const t = ";
    libs_lookup(out, j);
    out << ";\n";
    out << "      return t.enum_values!;\n";
    out << "    }\n";
  } else if (!t.is_abstract) {
    // Shared by `createFrom` and `create`: both bring every field into scope under its
    // `field_ident` name, and the constructor takes them in table order after the type.
    auto construct = [&]() {
      out << "      return new ";
      ident(out, t.name);
      out << '(';
      libs_lookup(out, j);
      for (uint32_t k = 0; k < nfields; k++) {
        out << ", ";
        field_ident(out, fields[k].name);
      }
      out << ");\n";
    };
    out << "    static createFrom(";
    // Fields id and label give createFrom({id, label}: {id: bigint | number, label: string},
    // $g...). Without fields the object parameter is dropped and `$g` comes first.
    if (nfields != 0) {
      out << '{';
      for (uint32_t k = 0; k < nfields; k++) {
        if (k != 0) out << ", ";
        field_ident(out, fields[k].name);
      }
      out << "}: {";
      for (uint32_t k = 0; k < nfields; k++) {
        if (k != 0) out << ", ";
        field_ident(out, fields[k].name);
        out << ": ";
        type_ref(out, fields[k].type, fields[k].s_type, fields[k].nullable != 0);
      }
      out << "}, ";
    }
    out << "$g: $sdk.Quivane = globalThis.quivane.default): ";
    ident(out, t.name);
    out << " {\n";
    construct();
    out << "    }\n";
    out << "    static create(";
    for (uint32_t k = 0; k < nfields; k++) {
      field_ident(out, fields[k].name);
      out << ": ";
      type_ref(out, fields[k].type, fields[k].s_type, fields[k].nullable != 0);
      out << ", ";
    }
    out << "$g: $sdk.Quivane = globalThis.quivane.default): ";
    ident(out, t.name);
    out << " {\n";
    construct();
    out << "    }\n";
  }
  out << "  }\n\n";
  if (t.is_enum) {
    out << "  export namespace ";
    ident(out, t.name);
    out << "  {\n";
    out << "    export type Field = ";
    for (uint32_t k = 0; k < t.statics.table.size; k++) {
      if (k != 0) out << '|';
      out << '\'';
      quoted(out, t.statics.table.data[k].name);
      out << '\'';
    }
    out << ";\n";
    out << "  }\n";
  }
}

void TsSdk::index(Out &out, std::string_view sdk_module) {
  out << "// AUTO-GENERATED FILE PLEASE DO NOT MODIFY MANUALLY\n";
  out << "/* eslint-disable */\n";
  out << "// @ts-nocheck\n\n";
  out << "import * as $sdk from '";
  add_quoted(out, Lang::ts, sdk_module, '\'');
  out << "';\n";
  if (lib_ != 0)
    out << "import * as " << lib_text(lib_) << "_n from '../" << lib_text(lib_) << "_n/index.js';\n\n";
  else
    out << "import * as project_n from '../../project_n/index.js';\n\n";

  std::vector<uint32_t> classes;
  for (uint32_t m = 1; m < program()->modules.table.size; m++) {
    const qv_program_module_t &mod = module(m);
    if (mod.lib != lib_) continue;
    out << "export namespace ";
    ident(out, mod.name);
    out << " {\n";
    for (uint32_t id : types_in_slot_order(program(), m)) {
      if (!gets_class(id)) continue;
      type_class(out, id, (uint32_t)classes.size());
      classes.push_back(id);
    }
    for (uint32_t i = 0; i < mod.functions.table.size; i++) {
      const uint32_t fn = mod.functions.table.data[i];
      if (fn < program()->functions.size && function(fn).is_exposed) add_function(out, fn, "  ");
    }
    out << "}\n\n";
  }

  std::vector<uint32_t> entries;  // the classes that are not placeholders: {m} is the position
  for (uint32_t id : classes)
    if (!type(id).is_placeholder) entries.push_back(id);
  const std::string_view l = lib_text(lib_);
  out << "export const " << l << "lib: $sdk.Library = {\n";
  out << "  name: '";
  add_quoted(out, Lang::ts, l, '\'');
  out << "',\n";
  out << "  mapped: new globalThis.Array(";
  out.unum(classes.size());
  out << "),\n";
  out << "  configure(loaders, factories) {\n";
  // The class itself is registered as the factory under its full name; a native type adds the
  // companion's `load`.
  for (uint32_t id : entries) {
    out << "    factories.set(";
    local(out, id);
    out << "._type, ";
    local(out, id);
    out << ");\n";
    if (type(id).is_native) {
      out << "    loaders.set(";
      local(out, id);
      out << "._type, " << l << "_n.";
      local(out, id);
      out << ".load);\n";
    }
  }
  out << "  },\n";
  out << "  init(abi) {\n";
  for (uint32_t m = 0; m < entries.size(); m++) {
    const qv_program_type_t &t = type(entries[m]);
    out << "    this.mapped[";
    out.unum(m);
    out << "] = abi.type_by_fqn.get(";
    local(out, entries[m]);
    out << "._type);\n";
    // The loaded program may lack a type this file was generated with. Its entry then stays
    // undefined and the resolving calls are skipped, so that `init` goes on to the next type.
    out << "    if (this.mapped[";
    out.unum(m);
    out << "] !== undefined) {\n";
    if (t.fields.table.size != 0) {
      out << "      this.mapped[";
      out.unum(m);
      out << "].resolveGeneratedOffsets(";
      for (uint32_t k = 0; k < t.fields.table.size; k++) {
        if (k != 0) out << ',';
        out << '\'';
        quoted(out, t.fields.table.data[k].name);
        out << '\'';
      }
      out << ");\n";
    }
    if (t.statics.table.size != 0) {
      out << "      this.mapped[";
      out.unum(m);
      // An enum gets one argument list of alternating names and values, 'RED', 1,'BLUE', 2; a
      // static_values array holds values alone.
      out << (t.is_enum ? "].resolveGeneratedOffsetWithValues(" : "].static_values = [");
      for (uint32_t k = 0; k < t.statics.table.size; k++) {
        const qv_program_static_field_t &v = t.statics.table.data[k];
        if (k != 0) out << ',';
        if (t.is_enum) {
          out << '\'';
          quoted(out, v.name);
          out << "', ";
        }
        literal(out, v.value, v.tag);
      }
      out << (t.is_enum ? ");\n" : "];\n");
    }
    out << "    }\n";
  }
  out << "  },\n";
  out << "};\n";
}

}  // namespace
}  // namespace qv_codegen

extern "C" int qv_codegen__ts(const qv_codegen_context_t *ctx, qv_buffer_t *buf) {
  using namespace qv_codegen;
  // Nothing but module 0 at most: success without a file, and `buf` is left as it was.
  if (ctx->program->modules.table.size <= 1) return QV_CODEGEN_OK;
  TsSdk sdk(ctx->program, ctx->lib);
  // The variable replaces the package that the generated file imports as `$sdk`.
  const char *env = getenv("QUIVANE_CODEGEN_TS_SDK");
  buf->size = 0;
  Out out(buf);
  sdk.index(out, env != nullptr ? env : "@quivane/web");
  return finish(sdk, {File{ctx->out_dir, join_path(ctx->out_dir, "index.ts"), std::string(out.view())}});
}
