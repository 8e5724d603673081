// The Java SDK: one source file per library in the package root, a final
// class per library extending Quivane.Library with a static nested class per
// module and per type, the exposed functions as static methods, and the
// configure and init operations through which the SDK run time learns the
// library's types.
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "codegen/sdk_model.h"
#include "qv/memory.h"

// The package root: it prefixes the qualified names written below and, with its dots turned into
// slashes, forms the output directory.
extern "C" const char qv_codegen_java_root[] = "org.quivane.sdk";

namespace qv_codegen {
namespace {

constexpr std::string_view kRoot = qv_codegen_java_root;

// Words that are no keywords but cannot name a class or a type parameter
// (they stay usable as names of methods, fields and parameters).
bool restricted_type_name(std::string_view name) {
  return name == "var" || name == "yield" || name == "record" || name == "sealed" || name == "permits";
}

// The methods without parameters of java.lang.Object that a field's
// accessor cannot override (final, or of another result).
bool object_method(std::string_view name) {
  return name == "getClass" || name == "hashCode" || name == "toString" || name == "notify" ||
         name == "notifyAll" || name == "wait" || name == "finalize";
}

// Writes one library at a time through library. Two pieces of state steer the output: lib_ names
// the library whose lookups are written, and scope_ holds the type parameters that may be named at
// the current point. Both must be set before the helpers that read them run.
class JavaSdk : public Sdk {
 public:
  explicit JavaSdk(const qv_program_t *program) : Sdk(program, Lang::java) {}

  void library(Out &out, const LibraryRun &run);
  // Library 0 has no symbol and gets the fixed name. Java wants a public class in a file of the
  // same name, so this must agree with lib_name.
  std::string file_name(uint32_t lib) { return lib == 0 ? "project_lib" : std::string(sym(lib)); }

 private:
  void lib_name(Out &out, uint32_t lib) {
    if (lib == 0) {
      out << "project_lib";
      return;
    }
    const std::string_view name = sym(lib);
    // An unusable library name is refused instead of escaped, because the class name, the file
    // name and the library's name string all have to be the same text.
    if (!is_plain_identifier(name) || is_reserved(name) || restricted_type_name(name) || name == "_")
      refuse("cannot generate the Java SDK: the library name '" + std::string(name) +
             "' cannot be a Java identifier");
    out << name;
  }
  // A module, type or type parameter name: a class or a type, escaped also
  // when the word cannot name one.
  void type_ident(Out &out, uint32_t symbol_id) {
    ident(out, symbol_id);
    if (restricted_type_name(sym(symbol_id))) out << '_';
  }
  // A module's class, nested in the library's class: escaped also when a
  // field of that class (its name, its mapped types) would hide it.
  void module_ident(Out &out, uint32_t symbol_id) {
    type_ident(out, symbol_id);
    const std::string_view name = sym(symbol_id);
    if (name == "name" || name == "mapped") out << '_';
  }
  void qualified(Out &out, uint32_t id) {
    // A type Point of module geo in library shapes becomes org.quivane.sdk.shapes.geo.Point. The
    // full path keeps program names from being confused with other classes in view.
    const qv_program_type_t &t = type(id);
    out << kRoot << '.';
    lib_name(out, module(t.module).lib);
    out << '.';
    module_ident(out, module(t.module).name);
    out << '.';
    type_ident(out, t.name);
  }
  void type_ref(Out &out, uint32_t id, uint32_t ref);
  void type_args(Out &out, uint32_t ref);
  void gen(Out &out, const qv_program_type_t &t);
  void add_function(Out &out, uint32_t fn, const char *indent);
  void type_class(Out &out, uint32_t id, uint32_t j);
  // A nested class may not share the simple name of a class around it.
  void check_nesting(std::string_view inner, std::string_view outer, const char *what) {
    if (!inner.empty() && inner == outer)
      refuse("cannot generate the Java SDK: " + std::string(what) + " '" + std::string(inner) +
             "' has the name of the class around it");
  }
  // Returns the name as Java will see it, for comparing names in check_nesting: a module called
  // "name" and a type called "name_" differ in the program but meet in Java.
  std::string escaped(uint32_t symbol_id, bool is_module = false) {
    qv_buffer_t b = {};
    Out o(&b);
    if (is_module)
      module_ident(o, symbol_id);
    else
      type_ident(o, symbol_id);
    // The text is copied out before the temporary buffer behind the view is released.
    std::string s(o.view());
    if (b.data != nullptr) qv_free_tls(b.data, b.capacity);
    return s;
  }

  // A type parameter is named where it is declared: in the class of its
  // type and in the generic methods that declare the same parameters. A
  // parameter of an inherited field or function whose class does not declare
  // it (a type extending `Shape<int>`) is written as java.lang.Object.
  bool in_scope(uint32_t name) const { return name != 0 && (name == scope_[0] || name == scope_[1]); }
  void type_param(Out &out, uint32_t name) {
    if (in_scope(name))
      type_ident(out, name);
    else
      out << "java.lang.Object";
  }
  // A null type clears the scope, as for module functions; after that type_param writes
  // java.lang.Object for each name.
  void set_scope(const qv_program_type_t *t) {
    scope_[0] = t == nullptr ? 0 : t->generic_param1;
    scope_[1] = t == nullptr ? 0 : t->generic_param2;
  }

  // The library being written; type_class needs it for the registry lookup and for the superclass
  // of native types.
  uint32_t lib_ = 0;
  uint32_t scope_[2] = {0, 0};
};

void JavaSdk::type_args(Out &out, uint32_t ref) {
  // With no usable entry nothing is written, which leaves the class name as a raw type.
  if (ref == 0 || ref >= program()->s_types.size) return;
  const qv_program_s_type_t &e = program()->s_types.data[ref];
  auto arg = [&](uint32_t value, uint32_t kind, bool generic) {
    if (generic) {
      // For a generic argument the value is the symbol of a type parameter, not a type id.
      type_param(out, value);
    } else if (kind == QV_S_TYPE_KIND_S_TYPE && value < program()->s_types.size) {
      // An argument that has arguments itself is again an index into s_types, so type_ref and
      // type_args call each other until the nesting ends.
      type_ref(out, program()->s_types.data[value].base, value);
    } else {
      type_ref(out, value, 0);
    }
  };
  const uint32_t kind1 = e.flags & QV_S_TYPE_ARG1_KIND_MASK;
  // The second kind sits four bits higher; shifting it down lets arg compare both kinds with the
  // same constant.
  const uint32_t kind2 = (e.flags & QV_S_TYPE_ARG2_KIND_MASK) >> 4;
  if (kind1 == 0) return;
  out << '<';
  arg(e.arg1, kind1, (e.flags & QV_S_TYPE_ARG1_GENERIC) != 0);
  if (kind2 != 0) {
    out << ", ";
    arg(e.arg2, kind2, (e.flags & QV_S_TYPE_ARG2_GENERIC) != 0);
  }
  out << '>';
}

void JavaSdk::type_ref(Out &out, uint32_t id, uint32_t ref) {
  const CoreIds &c = core();
  if (id == c.any || id == 0) {
    // An untyped value with an s_type entry is a type parameter whose symbol is the entry's base.
    // Without an entry it is plain any.
    if (ref != 0 && ref < program()->s_types.size)
      type_param(out, program()->s_types.data[ref].base);
    else
      out << "java.lang.Object";
  } else if (id == c.bool_) {
    // The wrapper classes are used throughout because a primitive can be neither a type argument
    // nor null.
    out << "java.lang.Boolean";
  } else if (id == c.char_) {
    out << "java.lang.Character";
  } else if (id == c.int_) {
    out << "java.lang.Long";
  } else if (id == c.float_) {
    out << "java.lang.Double";
  } else if (id == c.String) {
    out << "java.lang.String";
  } else if (c.is_std_core(id)) {
    // The standard core classes are written without type arguments, even when ref has some.
    out << kRoot << ".std.core." << sym(type(id).name);
  } else {
    qualified(out, id);
    type_args(out, ref);
  }
}

// Writes the parameter list of a generic type, such as <K,V>, and nothing for other types. It
// serves both to declare the parameters and to name them in a type.
void JavaSdk::gen(Out &out, const qv_program_type_t &t) {
  if (t.generic_param1 == 0) return;
  out << '<';
  type_ident(out, t.generic_param1);
  if (t.generic_param2 != 0) {
    out << ',';
    type_ident(out, t.generic_param2);
  }
  out << '>';
}

void JavaSdk::add_function(Out &out, uint32_t id, const char *indent) {
  const qv_program_function_t &f = function(id);
  // A result of plain any needs no cast. When ret_s_type is set the result is a type parameter and
  // is still cast to it.
  const bool any_result = f.ret_type == core().any && f.ret_s_type == 0;
  // Static, so the parameters of a generic type are the method's own.
  set_scope(f.owner != 0 ? &type(f.owner) : nullptr);
  out << indent << "public static ";
  if (f.owner != 0 && type(f.owner).generic_param1 != 0) {
    gen(out, type(f.owner));
    out << ' ';
  }
  // A task hands back its Task object whatever result type the function declares, and the cast
  // below follows the same rule.
  if (f.is_task)
    out << kRoot << ".std.runtime.Task";
  else if (f.ret_type == 0)
    out << "void";
  else
    type_ref(out, f.ret_type, f.ret_s_type);
  out << ' ';
  if (f.owner != 0)
    member(out, f.name);
  else
    ident(out, f.name);
  out << '(' << kRoot << ".Quivane quivane";
  for (uint32_t p = 0; p < f.param_count; p++) {
    out << ',';
    type_ref(out, f.param_types[p], f.param_s_types[p]);
    out << ' ';
    param(out, f.param_names[p]);
  }
  out << ") throws java.io.IOException {\n";
  out << indent << '\t';
  if (f.is_task) {
    out << "return (" << kRoot << ".std.runtime.Task)";
  } else if (f.ret_type != 0) {
    out << "return ";
    if (!any_result) {
      out << '(';
      type_ref(out, f.ret_type, f.ret_s_type);
      out << ") ";
    }
  }
  // The call names its target by the program's own names, not the escaped Java ones:
  // geo::Point::dist for a function of a type, geo::area for one of a module.
  out << kRoot << ".Quivane.call(quivane,\"";
  quoted(out, module(f.module).name);
  if (f.owner != 0) {
    out << "::";
    quoted(out, type(f.owner).name);
  }
  out << "::";
  quoted(out, f.name);
  out << '"';
  for (uint32_t p = 0; p < f.param_count; p++) {
    out << ", ";
    param(out, f.param_names[p]);
  }
  out << ");\n";
  out << indent << "}\n";
}

void JavaSdk::type_class(Out &out, uint32_t id, uint32_t j) {
  // j is the class's place in the library's mapped array. It is written into the generated
  // lookups, so it must be the index that library later uses in init.
  const qv_program_type_t &t = type(id);
  const qv_program_field_t *fields = t.fields.table.data;
  const uint32_t nfields = t.fields.table.size;
  set_scope(&t);
  // This constant is the key under which configure registers the class and init finds its run-time
  // type, so it holds the unescaped module and type names.
  auto name_line = [&]() {
    out << "\t\t\tpublic static final java.lang.String name = \"";
    quoted(out, module(t.module).name);
    out << "::";
    quoted(out, t.name);
    out << "\";\n";
  };
  // The constructor may be private because create and the ::new references in configure lie inside
  // the same outermost class. Native types take the same parameters, though their super call uses
  // only the type.
  auto constructor = [&](const char *super_call) {
    out << "\t\t\tprivate ";
    type_ident(out, t.name);
    out << '(' << kRoot << ".Quivane.Type type, java.lang.Object... attributes) {\n";
    out << "\t\t\t\t" << super_call << "\n";
    out << "\t\t\t}\n";
  };
  // The run-time type is fetched through the quivane argument on each call instead of being kept
  // in a static field, so one generated class can serve several instances.
  auto libs_lookup = [&]() {
    out << "quivane.libs_by_name.get(" << kRoot << '.';
    lib_name(out, lib_);
    out << ".name).mapped[";
    out.unum(j);
    out << ']';
  };
  auto create = [&]() {
    // The scope is set again because add_function may have replaced it with that of another owner,
    // or with none, before create runs.
    set_scope(&t);
    out << "\t\t\tpublic static ";
    gen(out, t);
    type_ident(out, t.name);
    gen(out, t);
    out << " create(" << kRoot << ".Quivane quivane";
    for (uint32_t k = 0; k < nfields; k++) {
      out << ", ";
      type_ref(out, fields[k].type, fields[k].s_type);
      out << ' ';
      param(out, fields[k].name);
    }
    out << "){\n";
    out << "\t\t\t\treturn new ";
    type_ident(out, t.name);
    // The diamond lets Java infer the type arguments from the return type; a class without
    // parameters may not have it.
    if (t.generic_param1 != 0) out << "<>";
    out << '(';
    libs_lookup();
    for (uint32_t k = 0; k < nfields; k++) {
      out << ", ";
      param(out, fields[k].name);
    }
    out << ");\n";
    out << "\t\t\t}\n";
  };

  out << "\t\tpublic static final class ";
  type_ident(out, t.name);
  gen(out, t);
  // A native type inherits its members from a class in the companion <library>_n, so only the
  // name, the constructor and create are written before returning.
  if (t.is_native) {
    out << " extends " << kRoot << '.';
    lib_name(out, lib_);
    out << "_n.";
    type_ident(out, module(t.module).name);
    out << '.';
    type_ident(out, t.name);
    gen(out, t);
    out << " {\n";
    name_line();
    constructor("super(type);");
    create();
    out << "\t\t}\n";
    return;
  }
  // Qualified: a type of the program may be named Quivane.
  out << " extends " << kRoot << (t.is_enum ? ".Quivane.Enum {\n" : ".Quivane.Object {\n");
  name_line();
  constructor("super(type, attributes);");
  for (uint32_t k = 0; k < nfields; k++) {
    const qv_program_field_t &f = fields[k];
    out << "\t\t\tpublic ";
    type_ref(out, f.type, f.s_type);
    out << ' ';
    ident(out, f.name);
    // An accessor may not take the place of a method every Java object has.
    if (object_method(sym(f.name))) out << '_';
    out << "(){\n";
    out << "\t\t\t\treturn ";
    // A typed field is cast to its declared type. An untyped one is cast only when it stands for a
    // type parameter of this class; otherwise it is returned as the Object it is.
    if (f.type != core().any && f.tag != QV_ANY) {
      out << '(';
      type_ref(out, f.type, f.s_type);
      out << ')';
    } else if (f.s_type != 0 && f.s_type < program()->s_types.size &&
               in_scope(program()->s_types.data[f.s_type].base)) {
      out << '(';
      type_ident(out, program()->s_types.data[f.s_type].base);
      out << ')';
    }
    out << "super.get(super.type.generated_offsets[";
    // k is the field's position in this program. The run time translates it through
    // generated_offsets, which init fills from the field names in the same order.
    out.unum(k);
    out << "]);\n";
    out << "\t\t\t}\n";
    // The name needs no escape here: behind "set_" even a Java keyword is an ordinary identifier,
    // as in set_class.
    out << "\t\t\tpublic void set_" << sym(f.name) << '(';
    type_ref(out, f.type, f.s_type);
    out << " v){\n";
    out << "\t\t\t\tsuper.set(super.type.generated_offsets[";
    out.unum(k);
    out << "],v);\n";
    out << "\t\t\t}\n";
  }
  for (uint32_t k = 0; k < t.statics.table.size; k++) {
    const qv_program_static_field_t &v = t.statics.table.data[k];
    out << "\t\t\tpublic static ";
    if (t.is_enum)
      qualified(out, id);
    else
      tag_name(out, v.tag);
    out << ' ';
    member(out, v.name);
    out << '(' << kRoot << ".Quivane quivane){\n";
    out << "\t\t\t\tfinal " << kRoot << ".Quivane.Type t = ";
    libs_lookup();
    out << ";\n";
    out << "\t\t\t\treturn (";
    // Enum values go through generated_offsets, so their order at run time may differ from the one
    // seen here. Other statics are read by k straight from the array that init writes.
    if (t.is_enum) {
      qualified(out, id);
      out << ") t.enum_values[t.generated_offsets[";
      out.unum(k);
      out << "]];\n";
    } else {
      tag_name(out, v.tag);
      out << ") t.static_values[";
      out.unum(k);
      out << "];\n";
    }
    out << "\t\t\t}\n";
  }
  for (uint32_t i = 0; i < t.functions.table.size; i++) {
    const uint32_t fn = t.functions.table.data[i];
    if (fn < program()->functions.size && function(fn).is_exposed) add_function(out, fn, "\t\t\t");
  }
  create();
  out << "\t\t}\n";
}

void JavaSdk::library(Out &out, const LibraryRun &run) {
  // Set first, since type_class reads it for each class below.
  lib_ = run.lib;
  const std::string lib_text = file_name(run.lib);
  out << "// AUTO-GENERATED FILE PLEASE DO NOT MODIFY MANUALLY\n";
  out << "package " << kRoot << ";\n";
  out << "@SuppressWarnings({\"unused\", \"unchecked\"})\n";
  out << "public final class ";
  lib_name(out, lib_);
  out << " extends " << kRoot << ".Quivane.Library {\n";
  out << "\tpublic static final java.lang.String name = \"";
  lib_name(out, lib_);
  out << "\";\n";
  out << "\t@Override\n";
  out << "\tpublic String name() {\n";
  out << "\t\treturn name;\n";
  out << "\t}\n";

  // The order of this list is the order of the mapped array. It runs on across the library's
  // modules and does not restart with each one.
  std::vector<uint32_t> classes;
  for (uint32_t m = run.first; m < run.end; m++) {
    // The module's text is written at once and cut back to this mark if the module turns out to be
    // empty.
    const uint32_t mark = out.size();
    const size_t before = classes.size();
    const std::string module_name = escaped(module(m).name, true);
    check_nesting(module_name, lib_text, "module");
    out << "\tpublic static final class ";
    module_ident(out, module(m).name);
    out << " {\n";
    for (uint32_t id : types_in_slot_order(program(), m)) {
      if (!gets_class(id)) continue;
      const std::string type_name = escaped(type(id).name);
      check_nesting(type_name, module_name, "type");
      check_nesting(type_name, lib_text, "type");
      // The class gets the list's size before it is added, which is the index it then occupies.
      type_class(out, id, (uint32_t)classes.size());
      classes.push_back(id);
    }
    const qv_program_module_t &mod = module(m);
    bool has_functions = false;
    for (uint32_t i = 0; i < mod.functions.table.size; i++) {
      const uint32_t fn = mod.functions.table.data[i];
      if (fn < program()->functions.size && function(fn).is_exposed) {
        add_function(out, fn, "\t\t");
        has_functions = true;
      }
    }
    out << "\t}\n";
    // a module with neither classes nor exposed functions is left out; its
    // exposed functions alone keep it, so that a client can call them
    if (classes.size() == before && !has_functions) out.cut(mark);
  }

  // The generated methods below are members of the library class, so module and type are enough to
  // name a class.
  auto local = [&](uint32_t id) {
    const qv_program_type_t &t = type(id);
    module_ident(out, module(t.module).name);
    out << '.';
    type_ident(out, t.name);
  };
  out << "\t@Override\n";
  out << "\tpublic void configure(java.util.Map<String, " << kRoot << ".Quivane.Loader> loaders, java.util.Map<String, "
      << kRoot << ".Quivane.Factory> factories) {\n";
  // Each class is registered under its name with a factory; native types also get a loader from
  // the companion class.
  for (uint32_t id : classes) {
    out << "\t\tfactories.put(";
    local(id);
    out << ".name, ";
    local(id);
    out << "::new);\n";
    if (type(id).is_native) {
      out << "\t\tloaders.put(";
      local(id);
      out << ".name, " << kRoot << '.';
      lib_name(out, lib_);
      out << "_n.";
      local(id);
      out << "::load);\n";
    }
  }
  out << "\t}\n";
  out << "\t@Override\n";
  out << "\tpublic void init(" << kRoot << ".Quivane quivane) {\n";
  // The array is sized for all classes, and the loop below fills it by the indexes already written
  // into the lookups.
  out << "\t\tthis.mapped = new " << kRoot << ".Quivane.Type[";
  out.unum(classes.size());
  out << "];\n";
  for (uint32_t j = 0; j < classes.size(); j++) {
    const qv_program_type_t &t = type(classes[j]);
    out << "\t\tthis.mapped[";
    out.unum(j);
    out << "] = quivane.types_by_name.get(";
    local(classes[j]);
    out << ".name);\n";
    // The names are passed in field order, which makes entry k of the resolved offsets belong to
    // field k, as the accessors expect.
    if (t.fields.table.size != 0) {
      out << "\t\tthis.mapped[";
      out.unum(j);
      out << "].resolveGeneratedOffsets(";
      for (uint32_t k = 0; k < t.fields.table.size; k++) {
        if (k != 0) out << ',';
        out << '"';
        quoted(out, t.fields.table.data[k].name);
        out << '"';
      }
      out << ");\n";
    }
    if (t.statics.table.size == 0) continue;
    out << "\t\tthis.mapped[";
    out.unum(j);
    out << (t.is_enum ? "].resolveGeneratedOffsetWithValues(" : "].static_values = new java.lang.Object[]{");
    // An enum passes name and value pairs so that the run time can match them by name. For other
    // types only the values are listed, in the order the static accessors index them.
    for (uint32_t k = 0; k < t.statics.table.size; k++) {
      const qv_program_static_field_t &v = t.statics.table.data[k];
      if (k != 0) out << ',';
      if (t.is_enum) {
        out << '"';
        quoted(out, v.name);
        out << "\", ";
      }
      literal(out, v.value, v.tag);
    }
    out << (t.is_enum ? ");\n" : "};\n");
  }
  out << "\t}\n";
  out << "}\n";
}

}  // namespace
}  // namespace qv_codegen

extern "C" int qv_codegen__java(const qv_codegen_context_t *ctx, qv_buffer_t *buf) {
  using namespace qv_codegen;
  JavaSdk sdk(ctx->program);
  std::string dir_name(kRoot);
  for (char &c : dir_name)
    if (c == '.') c = '/';
  const std::string dir = join_path(ctx->out_dir, dir_name);
  std::vector<File> files;
  for (const LibraryRun &run : library_runs(ctx->program)) {
    // One buffer serves all libraries. It is emptied for each run, and the finished text is copied
    // into its File before the next run overwrites it.
    buf->size = 0;
    Out out(buf);
    sdk.library(out, run);
    files.push_back({dir, join_path(dir, sdk.file_name(run.lib) + ".java"), std::string(out.view())});
  }
  // Nothing is written inside the loop: the files are gathered first and handed over together with
  // the generator.
  return finish(sdk, files);
}
