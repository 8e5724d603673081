// The C interface of a native library: compiles the library's declaration
// sources and writes a header naming its type ids, field indexes, enum
// values and native parameters, and a source that declares what the author
// implements, binds it into a program and carries the sources.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "codegen/emit.h"
#include "codegen/sdk_model.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "compiler/resolver.h"
#include "machine/link.h"
#include "qv/memory.h"

namespace qv_codegen {
namespace {

// Source bytes of one line at most per string piece of the embedded source.
constexpr size_t kChunk = 4095;

// One module file of the library. The name is the file name up to its last dot, and id stays 0
// until qv_genmod__generate_library has compiled the module.
struct Module {
  std::string name;
  std::string path;
  uint32_t id = 0;
};

// The module files of `dir` in name order: entries whose text from the last
// "." starts with ".qvl".
bool list_modules(const char *dir, std::vector<Module> *out) {
  DIR *d = opendir(dir);
  if (d == nullptr) {
    fprintf(stderr, "cannot list %s: %s\n", dir, strerror(errno));
    return false;
  }
  for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    // The last dot decides, so "a.b.qvl" yields the name "a.b", which the identifier check in
    // qv_genmod__generate_library then refuses.
    const char *dot = strrchr(e->d_name, '.');
    if (dot == nullptr || strncmp(dot, ".qvl", 4) != 0) continue;
    Module m;
    m.name.assign(e->d_name, (size_t)(dot - e->d_name));
    m.path = join_path(dir, e->d_name);
    struct stat st;
    // Entries that cannot be examined or are not regular files are passed over without a message.
    // stat follows symbolic links, so a link to a regular file counts as a module.
    if (stat(m.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out->push_back(std::move(m));
  }
  closedir(d);
  // readdir gives no fixed order. Sorting makes the order of compiling, of the generated text and
  // of the link calls the same on each run.
  std::sort(out->begin(), out->end(), [](const Module &a, const Module &b) { return a.name < b.name; });
  return true;
}

// Appends the file's bytes to text. fread returns 0 both at the end and on an error, so ferror
// decides the result; after a read error text may hold the first part of the file.
bool read_all(const std::string &path, std::string *text) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) != 0) text->append(chunk, n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Builds the header in hb_ and the source in cb_ side by side. The calls have an order: preamble
// once, module for each module, then tail. clash is complete only after tail, as each of the
// latter two claims names. The program is only read and must outlive the object.
class NativeLib {
 public:
  // h_ and c_ keep the addresses of this object's own buffers, so the object has to be used in
  // place and not copied.
  NativeLib(const qv_program_t *program, std::string lib, bool lifecycle)
      : program_(program), core_(core_ids(program)), lib_(std::move(lib)), lifecycle_(lifecycle), h_(&hb_), c_(&cb_) {}
  // A buffer that was never written to has no data and nothing to release.
  ~NativeLib() {
    for (qv_buffer_t *b : {&hb_, &cb_})
      if (b->data != nullptr) qv_free_tls(b->data, b->capacity);
  }

  void preamble(bool angle_include);
  void module(const Module &m, const std::string &source);
  void tail(const std::vector<Module> &modules);
  std::string header() const { return std::string(h_.view()); }
  std::string source() const { return std::string(c_.view()); }
  // Empty when every C name written is written for one thing only;
  // otherwise why the first repeated name makes the files unusable.
  const std::string &clash() const { return clash_; }

 private:
  std::string_view sym(uint32_t id) const { return symbol(program_, id); }
  // There is no range check here: callers pass ids taken from the program's own tables.
  const qv_program_type_t &type(uint32_t id) const { return program_->types.data[id]; }
  const qv_program_function_t &fn(uint32_t id) const { return program_->functions.data[id]; }
  // The slot member a parameter of this type is read through; empty when
  // it is read as a whole slot.
  const char *member(uint32_t type_id) const {
    // The result is pasted behind the slot expression in the generated macro. Types that share a
    // representation share a member, so time and duration are read like an int.
    const CoreIds &c = core_;
    if (type_id == c.int_ || type_id == time_ || type_id == duration_) return ".i";
    if (type_id == node_ || type_id == node_time_ || type_id == c.bool_ || type_id == c.char_) return ".u";
    if (type_id == c.float_) return ".f";
    return "";
  }
  void lookup_core();
  // Records the C name `name` written for `what`: two things written under
  // one name would be a redefined macro (the author reads the wrong index)
  // or a declaration that does not compile.
  void claim(const std::string &name, const std::string &what);
  std::string q(std::string_view name) const { return "'" + std::string(name) + "'"; }

  const qv_program_t *program_;
  CoreIds core_;
  uint32_t time_ = 0, duration_ = 0, node_ = 0, node_time_ = 0;
  std::string lib_;
  bool lifecycle_;
  qv_buffer_t hb_ = {}, cb_ = {};
  Out h_, c_;
  std::map<std::string, std::string> names_;
  std::string clash_;
};

// emplace leaves an existing entry alone, so on a repeat it->second still describes the first
// owner. Only the first clash is kept. Underscores join the parts of a name, so in module m both
// field c of type a_b and field b_c of type a become qv_m_a_b_c.
void NativeLib::claim(const std::string &name, const std::string &what) {
  auto [it, fresh] = names_.emplace(name, what);
  if (fresh || !clash_.empty()) return;
  clash_ = "cannot generate the native library: " + it->second + " and " + what + " are both named '" + name +
           "' in C";
}

// Finds the core types that member compares against. A name the program does not know resolves to
// 0, and so does each lookup when there is no core module.
void NativeLib::lookup_core() {
  const uint32_t core_sym = qv_program__resolve_symbol(program_, "core", 4);
  const uint32_t core = core_sym == 0 ? 0 : qv_program__resolve_module(program_, core_sym);
  auto find = [&](const char *name) {
    const uint32_t s = qv_program__resolve_symbol(program_, name, (uint32_t)strlen(name));
    return s == 0 || core == 0 ? 0u : qv_program__resolve_type(program_, core, s);
  };
  time_ = find("time");
  duration_ = find("duration");
  node_ = find("node");
  node_time_ = find("nodeTime");
}

void NativeLib::preamble(bool angle_include) {
  // This has to come before the first call of module, whose parameter readers depend on these ids.
  lookup_core();
  h_ << "//generated header for Quivane Library: " << lib_ << "\n";
  h_ << "#ifndef qv_" << lib_ << "_h\n";
  h_ << "#define qv_" << lib_ << "_h\n";
  h_ << "#include <qv/program.h>\n";
  h_ << "#include <qv/library.h>\n";
  c_ << "//generated code for Quivane Library: " << lib_ << "\n";
  // The caller asks for the angle form when header and source go to different directories. With
  // one directory for both, the quoted form finds the header next to the source.
  if (angle_include)
    c_ << "#include <qv/" << lib_ << ".h>\n";
  else
    c_ << "#include \"" << lib_ << ".h\"\n";
}

void NativeLib::module(const Module &m, const std::string &source) {
  const std::string_view mod = m.name;
  const uint32_t mid = m.id;
  // Collected once and walked several times below, so declarations and bindings follow the same id
  // order. Id 0 stands for no type or function, and entries without a name cannot form a C name.
  std::vector<uint32_t> types, functions;
  for (uint32_t t = 1; t < program_->types.size; t++)
    if (type(t).module == mid && type(t).name != 0) types.push_back(t);
  for (uint32_t f = 1; f < program_->functions.size; f++)
    if (fn(f).module == mid && fn(f).name != 0) functions.push_back(f);

  // 1. Type ids, enum values and field indexes.
  for (uint32_t id : types) {
    const qv_program_type_t &t = type(id);
    const std::string tname = "qv_" + std::string(mod) + "_" + std::string(sym(t.name));
    const std::string in_type = " of type " + q(sym(t.name)) + " in module " + q(mod);
    claim(tname, "the type " + q(sym(t.name)) + " of module " + q(mod));
    h_ << "extern u32_t qv_" << mod << '_' << sym(t.name) << ";\n";
    if (t.is_enum) {
      // The macro's number is the position in the statics table, not a stored value: the third
      // value of an enum gets 2u.
      for (uint32_t i = 0; i < t.statics.table.size; i++) {
        claim(tname + "_" + std::string(sym(t.statics.table.data[i].name)),
              "the value " + q(sym(t.statics.table.data[i].name)) + in_type);
        h_ << "#define qv_" << mod << '_' << sym(t.name) << '_' << sym(t.statics.table.data[i].name) << ' ';
        h_.unum(i) << "u\n";
      }
      // The count shares the name space of the values, so an enum with a value called "size" is
      // reported as a clash.
      claim(tname + "_size", "the value count" + in_type);
      h_ << "#define qv_" << mod << '_' << sym(t.name) << "_size ";
      h_.unum(t.statics.table.size) << "u\n";
    } else if (!t.is_native) {
      // Native types get no field indexes. For the others the number is the position in the type's
      // field table.
      for (uint32_t i = 0; i < t.fields.table.size; i++) {
        claim(tname + "_" + std::string(sym(t.fields.table.data[i].name)),
              "the field " + q(sym(t.fields.table.data[i].name)) + in_type);
        h_ << "#define qv_" << mod << '_' << sym(t.name) << '_' << sym(t.fields.table.data[i].name) << ' ';
        h_.unum(i) << "u\n";
      }
    }
  }
  // 2. Parameter readers.
  for (uint32_t id : functions) {
    const qv_program_function_t &f = fn(id);
    for (uint32_t i = 0; i < f.param_count; i++) {
      // An unnamed parameter gets no reader but still counts, so the parameters after it keep
      // their true argument positions.
      if (f.param_names[i] == 0) continue;
      auto head = [&]() {
        h_ << "#define qv_" << mod << '_';
        if (f.owner != 0) h_ << sym(type(f.owner).name) << '_';
        h_ << sym(f.name) << '_' << sym(f.param_names[i]);
      };
      // For an int parameter n, the first of function add in module calc, the line becomes:
      // #define qv_calc_add_n(ctx) (qv_native__arg((ctx), 0).i). With an owner type its name
      // stands between module and function.
      const char *mem = member(f.param_types[i]);
      std::string reader = "qv_" + std::string(mod) + "_";
      if (f.owner != 0) reader += std::string(sym(type(f.owner).name)) + "_";
      reader += std::string(sym(f.name)) + "_" + std::string(sym(f.param_names[i]));
      const std::string param = "the parameter " + q(sym(f.param_names[i])) + " of function " + q(sym(f.name)) +
                                (f.owner != 0 ? " of type " + q(sym(type(f.owner).name)) : std::string()) +
                                " in module " + q(mod);
      claim(reader, param);
      head();
      h_ << "(ctx) (qv_native__arg((ctx), ";
      h_.unum(i) << ')' << mem << ")\n";
      // The value alone does not tell a null from a number, nor which type a whole slot holds, so
      // these parameters also get a macro that reads the tag.
      if (f.param_nullable[i] || mem[0] == 0) {
        claim(reader + "_type", "the tag reader of " + param);
        head();
        h_ << "_type(ctx) qv_native__arg_type((ctx), ";
        h_.unum(i) << ")\n";
      }
    }
  }
  // 3.
  h_ << "\n";

  // 4. Type ids and the hooks of native types.
  for (uint32_t id : types) {
    const qv_program_type_t &t = type(id);
    const std::string_view T = sym(t.name);
    // This defines the variable the header declares extern. It is zero until the module's link
    // function stores the type's id in the linked program.
    c_ << "u32_t qv_" << mod << '_' << T << ";\n";
    // Only native types that are not primitive have an object representation of their own, and so
    // hooks for the author to write.
    if (!t.is_native || t.is_primitive) continue;
    const std::string hook = "qv_" + std::string(mod) + "_" + std::string(T) + "__";
    for (const char *h : {"create", "finalize", "to_json"})
      claim(hook + h, "the " + std::string(h) + " hook of type " + q(T) + " in module " + q(mod));
    // An unserializable type needs no save, load or foreach_slots from the author: the link
    // function binds the shared qv_unserializable__ functions instead.
    if (!t.is_unserializable)
      for (const char *h : {"save", "load", "foreach_slots"})
        claim(hook + h, "the " + std::string(h) + " hook of type " + q(T) + " in module " + q(mod));
    c_ << "extern qv_object_t *qv_" << mod << '_' << T << "__create(void);\n";
    c_ << "extern void qv_" << mod << '_' << T << "__finalize(qv_object_t *self_ptr, qv_machine_t*ctx);\n";
    c_ << "extern void qv_" << mod << '_' << T
       << "__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);\n";
    if (t.is_unserializable) continue;
    c_ << "extern void qv_" << mod << '_' << T
       << "__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);\n";
    c_ << "extern qv_type_t qv_" << mod << '_' << T
       << "__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);\n";
    c_ << "extern bool qv_" << mod << '_' << T
       << "__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,\n";
    c_ << "                         qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);\n";
  }
  // 5. The natives the author implements.
  for (uint32_t id : functions) {
    const qv_program_function_t &f = fn(id);
    if (!f.is_native) continue;
    // Two underscores stand before a function's own name, as they do before a hook. A native
    // method called "create" on a native type with hooks would therefore get the hook's name, and
    // claim reports it.
    if (f.owner == 0)
      claim("qv_" + std::string(mod) + "__" + std::string(sym(f.name)),
            "the native function " + q(sym(f.name)) + " of module " + q(mod));
    else if (!f.is_abstract)
      claim("qv_" + std::string(mod) + "_" + std::string(sym(type(f.owner).name)) + "__" + std::string(sym(f.name)),
            "the native function " + q(sym(f.name)) + " of type " + q(sym(type(f.owner).name)) + " in module " +
                q(mod));
    if (f.owner == 0)
      c_ << "extern void qv_" << mod << "__" << sym(f.name) << "(qv_machine_t *ctx);\n";
    else if (!f.is_abstract)
      c_ << "extern void qv_" << mod << '_' << sym(type(f.owner).name) << "__" << sym(f.name)
         << "(qv_machine_t *ctx);\n";
  }
  // 6. The module's link function.
  const std::string mname = "qv_" + std::string(mod);
  claim(mname + "__link", "the link function of module " + q(mod));
  if (lifecycle_) {
    claim(mname + "__start", "the start hook of module " + q(mod));
    claim(mname + "__stop", "the stop hook of module " + q(mod));
  }
  // These names carry one underscore, like type ids: a type called "name" or "src" in the module
  // would collide with them.
  claim(mname + "_name", "the name of module " + q(mod));
  claim(mname + "_name_len", "the name length of module " + q(mod));
  claim(mname + "_src", "the source of module " + q(mod));
  if (lifecycle_) {
    c_ << "extern bool qv_" << mod << "__start(qv_program_module_t *mod);\n";
    c_ << "extern bool qv_" << mod << "__stop(qv_program_module_t *mod);\n";
  }
  // The generated function looks the module up by name instead of using the id known here, because
  // ids in the program being linked need not be the same. It returns false when that program lacks
  // the module.
  c_ << "bool qv_" << mod << "__link(qv_program_t *prg){\n";
  c_ << "u32_t mod = qv_program__resolve_module(prg, qv_program__resolve_symbol(prg, \"" << mod << "\", ";
  c_.unum(mod.size()) << "));\n";
  c_ << "if(mod == 0){return false;}\n";
  c_ << "prg->modules.table.data[mod].is_loaded = true;\n";
  if (lifecycle_) {
    c_ << "prg->modules.table.data[mod].lifecycle.start =qv_" << mod << "__start;\n";
    c_ << "prg->modules.table.data[mod].lifecycle.stop =qv_" << mod << "__stop;\n";
  }
  // Both variables are declared for each module, and the casts to void keep the C compiler quiet
  // when no type uses them.
  c_ << "u32_t type = 0;\n";
  c_ << "(void)type;\n";
  c_ << "qv_program_type_t* type_ptr = 0;\n";
  c_ << "(void)type_ptr;\n";
  // 7. Types: ids, hooks and natives.
  for (uint32_t id : types) {
    const qv_program_type_t &t = type(id);
    const std::string_view T = sym(t.name);
    c_ << "type = qv_program__resolve_type(prg, mod, qv_program__resolve_symbol(prg, \"" << T << "\", ";
    c_.unum(T.size()) << "));\n";
    c_ << "qv_" << mod << '_' << T << " = type;\n";
    // Tells the loop over the functions whether type_ptr has already been set for this type, so
    // that the assignment is not written twice.
    bool have_ptr = false;
    if (t.is_native && !t.is_primitive) {
      have_ptr = true;
      c_ << "type_ptr = prg->types.data + type;\n";
      c_ << "type_ptr->header.create = qv_" << mod << '_' << T << "__create;\n";
      c_ << "type_ptr->header.finalize = qv_" << mod << '_' << T << "__finalize;\n";
      c_ << "type_ptr->header.to_json = qv_" << mod << '_' << T << "__to_json;\n";
      if (t.is_unserializable) {
        c_ << "type_ptr->header.save = qv_unserializable__save;\n";
        c_ << "type_ptr->header.load = qv_unserializable__load;\n";
        c_ << "type_ptr->header.foreach_slots = qv_unserializable__foreach_slots;\n";
      } else {
        c_ << "type_ptr->header.save = qv_" << mod << '_' << T << "__save;\n";
        c_ << "type_ptr->header.load = qv_" << mod << '_' << T << "__load;\n";
        c_ << "type_ptr->header.foreach_slots = qv_" << mod << '_' << T << "__foreach_slots;\n";
      }
    }
    // The size test is opened at the first native function found and closed only if it was opened,
    // so a type without natives of its own gets no empty block.
    bool first = true;
    for (uint32_t i = 0; i < t.functions.table.size; i++) {
      const qv_program_function_t &f = fn(t.functions.table.data[i]);
      // An inherited native is the parent's function itself, bound by the
      // type that declares it: the types that inherit it share its body.
      if (!f.is_native || f.owner != id) continue;
      if (first) {
        if (!have_ptr) c_ << "type_ptr = prg->types.data + type;\n";
        // The slots bound below are all smaller than the table size seen here. If the type in the
        // linked program has a shorter table, the whole block is skipped and no slot is read past
        // its end.
        c_ << "if(type_ptr->functions.table.size >= ";
        c_.unum(t.functions.table.size) << "){\n";
        first = false;
      }
      // The slot i is fixed now, while the function id in it is read from the program being
      // linked.
      c_ << "prg->functions.data[type_ptr->functions.table.data[";
      c_.unum(i) << "]].body = qv_" << mod << '_' << T << "__" << sym(f.name) << ";\n";
    }
    if (!first) c_ << "}\n";
  }
  // 8. Module functions.
  const qv_program_module_t &module_rec = program_->modules.table.data[mid];
  bool first = true;
  for (uint32_t i = 0; i < module_rec.functions.table.size; i++) {
    const qv_program_function_t &f = fn(module_rec.functions.table.data[i]);
    // Functions of other modules that appear in this table are passed over, but i still counts
    // them, so the written slot stays right.
    if (!f.is_native || f.module != mid) continue;
    if (first) {
      c_ << "qv_program_module_t* mod_ptr = prg->modules.table.data + mod;\n";
      first = false;
    }
    c_ << "prg->functions.data[mod_ptr->functions.table.data[";
    c_.unum(i) << "]].body = qv_" << mod << "__" << sym(f.name) << ";\n";
  }
  c_ << "return true;\n";
  c_ << "}\n";
  // 9. The embedded source, byte for byte: one piece per line (long lines
  // in pieces), a newline written only where the source has one.
  c_ << "const char* qv_" << mod << "_name = \"" << mod << "\";\n";
  c_ << "const u32_t qv_" << mod << "_name_len = ";
  c_.unum(mod.size()) << ";\n";
  // The empty literal in front keeps the definition valid C when the source is empty; adjacent
  // literals are joined by the compiler.
  c_ << "const char* qv_" << mod << "_src = \"\"\n";
  size_t at = 0;
  // Each round handles one source line. "ab", a newline and "cd" give two pieces, the first with
  // \n at its end and the second without.
  while (at < source.size()) {
    size_t end = source.find('\n', at);
    const bool newline = end != std::string::npos;
    if (!newline) end = source.size();
    size_t p = at;
    // The body runs at least once, so an empty line still yields a piece that carries its newline.
    do {
      // The limit counts source bytes before escaping. A line of 5000 bytes becomes pieces of 4095
      // and 905, and only the last one gets the newline.
      const size_t n = std::min(kChunk, end - p);
      c_ << '"';
      add_quoted(c_, Lang::c, std::string_view(source).substr(p, n));
      p += n;
      if (p == end && newline) c_ << "\\n";
      c_ << "\"\n";
    } while (p < end);
    // Without a newline this was the last line, and at then equals the source size, which ends the
    // loop.
    at = newline ? end + 1 : end;
  }
  c_ << ";\n";
}

// Writes the two functions that cover the whole library and closes the include guard, so nothing
// may be added to the header afterwards.
void NativeLib::tail(const std::vector<Module> &modules) {
  const bool is_std = lib_ == "std";
  claim("qv_lib_" + lib_ + "__link", "the link function of library " + q(lib_));
  claim("qv_lib_" + lib_ + "__compile", "the compile function of library " + q(lib_));
  h_ << "bool qv_lib_" << lib_ << "__link(qv_program_t *prg);\n";
  h_ << "void qv_lib_" << lib_ << "__compile(qv_program_compiler_context_t *prg);\n";
  h_ << "\n#endif\n";
  c_ << "void qv_lib_" << lib_ << "__compile(qv_program_compiler_context_t *ctx){\n";
  c_ << "const u32_t lib_name_off = qv_program__encode_symbol(qv_program_compiler_context__program(ctx), \"" << lib_
     << "\", ";
  c_.unum(lib_.size()) << ");\n";
  // The generated code tests for an error after each module and returns, so the context keeps the
  // first failure and later modules are not compiled on top of it.
  auto compile = [&](std::string_view mod) {
    c_ << "qv_program__compile(ctx, qv_" << mod << "_src, \"" << mod << ".qvl\", qv_" << mod << "_name, qv_" << mod
       << "_name_len, false, lib_name_off);\n";
    c_ << "if (qv_program_compiler_context__error_code(ctx) != 0) {return;}\n";
  };
  // The standard library's core module goes first and the rest follow in name order, the same
  // order in which qv_genmod__generate_library compiles them.
  if (is_std) compile("core");
  for (const Module &m : modules)
    if (!(is_std && m.name == "core")) compile(m.name);
  c_ << "}\n";
  c_ << "bool qv_lib_" << lib_ << "__link(qv_program_t *prg){\n";
  c_ << "qv_unused bool res = true;\n";
  // The call stands left of &&, so each module is linked even after an earlier one failed, and one
  // failure still makes the result false.
  for (const Module &m : modules) c_ << "res = qv_" << m.name << "__link(prg) && res;\n";
  c_ << "return res;\n";
  c_ << "}\n";
}

}  // namespace
}  // namespace qv_codegen

extern "C" int qv_genmod__generate_library(const char *dir, const char *lib, const char *include_dir,
                                           const char *src_dir, bool lifecycle) {
  using namespace qv_codegen;
  std::vector<Module> modules;
  if (!list_modules(dir, &modules)) return QV_CODEGEN_COMPILE_FAILED;
  // Every name becomes part of C identifiers.
  const std::string lib_name(lib);
  const bool is_std = lib_name == "std";
  // The names are checked before anything is compiled, so a library that cannot have C names is
  // refused without touching a program.
  if (!is_plain_identifier(lib_name)) {
    report("cannot generate the native library: the library name '" + lib_name + "' cannot be a C identifier");
    return QV_CODEGEN_FAILED;
  }
  for (const Module &m : modules) {
    if (!is_plain_identifier(m.name)) {
      report("cannot generate the native library: the module name '" + m.name + "' of " + m.path +
             " cannot be a C identifier");
      return QV_CODEGEN_FAILED;
    }
  }

  qv_program_t program;
  memset(&program, 0, sizeof program);
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&program, nullptr);
  // The library's symbol must exist before the first compile call, as each of the library's own
  // modules is compiled under it.
  const uint32_t lib_sym = qv_program__encode_symbol(&program, lib_name.data(), (uint32_t)lib_name.size());
  // The standard library is built from the core.qvl in its own directory. Any other library is
  // compiled on top of the standard library carried by this executable.
  if (is_std)
    qv_program__compile_file(ctx, join_path(dir, "core.qvl").c_str(), false, lib_sym);
  else
    qv_lib_std__compile(ctx);
  for (Module &m : modules) {
    // The first error ends the loop. The modules left keep id 0, which does no harm because the
    // error exit below is taken before ids are used.
    if (ctx->error_code != 0) break;
    // Core was compiled ahead of the loop, so only its id is looked up; compiling it here would do
    // it a second time.
    if (is_std && m.name == "core") {
      m.id = qv_program__resolve_module(&program, qv_program__resolve_symbol(&program, "core", 4));
      continue;
    }
    m.id = qv_program__compile_file(ctx, m.path.c_str(), false, lib_sym);
  }
  // References are resolved once all modules are in the program, since a module may name things
  // from one that comes later in the order.
  if (ctx->error_code == 0) qv_program__resolve(ctx);
  if (ctx->error_code != 0) {
    qv_program_print_compile_error(ctx, stderr);
    qv_program_compiler_context__finalize(ctx);
    qv_program__finalize(&program);
    return QV_CODEGEN_COMPILE_FAILED;
  }
  // The context is no longer needed after a clean compile, but the program stays alive because the
  // generator reads its tables.
  qv_program_compiler_context__finalize(ctx);

  int status = QV_CODEGEN_OK;
  {
    // The inner block destroys the generator before the program it points into is finalized.
    NativeLib gen(&program, lib_name, lifecycle);
    gen.preamble(strcmp(include_dir, src_dir) != 0);
    for (const Module &m : modules) {
      std::string source;
      // The text is read from disk again, because it goes into the generated source as it stands.
      if (!read_all(m.path, &source)) {
        fprintf(stderr, "cannot read %s: %s\n", m.path.c_str(), strerror(errno));
        status = QV_CODEGEN_FAILED;
        break;
      }
      gen.module(m, source);
    }
    // After a read failure the text is incomplete, so tail, the clash check and the writing are
    // all skipped.
    if (status == QV_CODEGEN_OK) gen.tail(modules);
    if (status == QV_CODEGEN_OK && !gen.clash().empty()) {
      report(gen.clash());
      status = QV_CODEGEN_FAILED;
    }
    if (status == QV_CODEGEN_OK) {
      // Both texts are complete in memory before the first file is opened, so a clash leaves
      // existing files untouched.
      const File header{include_dir, join_path(include_dir, lib_name + ".h"), gen.header()};
      const File source{src_dir, join_path(src_dir, lib_name + ".c"), gen.source()};
      // The header goes first. If it cannot be written the source is not attempted, but a header
      // already written stays when the source fails.
      if (!write_file(header) || !write_file(source)) status = QV_CODEGEN_FAILED;
    }
  }
  qv_program__finalize(&program);
  return status;
}
