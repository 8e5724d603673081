// Appenders of program symbols and of the names of value types.
#include <cstring>

#include "foundation/render_parts.h"
#include "qv/core_types.h"
#include "qv/program.h"
#include "qv/render.h"

namespace {

// Names of the core types of the tags, used while core is not bound yet.
const char *const kTagTypeNames[QV_SBI_TYPE_COUNT] = {
    "null", "bool",  "char",  "int",   "float", "node",  "nodeTime", "nodeIndex", "nodeList", "nodeGeo",
    "geo",  "time",  "duration", nullptr, nullptr, nullptr, "ti2d",  "ti3d",  "ti4d",     "ti5d",
    "ti6d", "ti10d", "tf2d",  "tf3d",  "tf4d",  nullptr, "function", "any",
};

// Module 0 means none. prog is read only after t is known to be non-null, and qv_render__type_of
// returns null for a null program, so a null prog does not get that far.
const qv_program_module_t *module_of(const qv_program_t *prog, const qv_program_type_t *t) {
  if (t == nullptr || t->module == 0 || t->module >= prog->modules.table.size) return nullptr;
  return &prog->modules.table.data[t->module];
}

// Writes module "." type (qualified) or type alone; false when the type has
// no module and nothing was written.
bool add_named_type(qv_buffer_t *buf, const qv_program_type_t *t, const qv_program_t *prog, bool qualified) {
  const qv_program_module_t *m = module_of(prog, t);
  if (m == nullptr) return false;
  if (qualified) {
    qv_buffer__add_symbol(buf, m->name, prog);
    qv_buffer__add_char(buf, '.');
  }
  qv_buffer__add_symbol(buf, t->name, prog);
  return true;
}

// Prefers the name in the program's own type table. When the id is 0 or unknown, the fallback is
// written, with "core." in front if qualified: "core.int" or just "int".
void add_core_type(qv_buffer_t *buf, uint32_t type_id, const char *fallback, const qv_program_t *prog,
                   bool qualified) {
  if (add_named_type(buf, qv_render__type_of(prog, type_id), prog, qualified)) return;
  if (qualified) qv_buffer__add_cstr(buf, "core.");
  qv_buffer__add_cstr(buf, fallback);
}

// The type of a value, written qualified or bare.
void add_value_type(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog, bool qualified) {
  // Null gets no module prefix even in the qualified form.
  if (tag == QV_NULL) {
    qv_buffer__add_cstr(buf, "null");
    return;
  }
  if (tag == QV_OBJECT) {
    const qv_object_t *o = (const qv_object_t *)(uintptr_t)v;
    // A null object has no type to read, so nothing is written; callers that want a word for it
    // must write their own.
    if (o == nullptr) return;
    const qv_program_type_t *t = qv_render__type_of(prog, o->type);
    // The type of an object literal without a type name belongs to no module:
    // it is known by its own name, its fields between angle brackets.
    if (!add_named_type(buf, t, prog, qualified) && t != nullptr) qv_buffer__add_symbol(buf, t->name, prog);
    return;
  }
  if (tag == QV_ENUM) {
    // The low half of v is the enum's type id. If that type is unknown or has no module, the value
    // is named as any.
    const qv_program_type_t *t = qv_render__type_of(prog, (uint32_t)v);
    if (!add_named_type(buf, t, prog, qualified))
      add_core_type(buf, qv_core_any, "any", prog, qualified);
    return;
  }
  // The bounds test must come before the table lookup. Tags with a null entry write nothing;
  // objects and enums have been dealt with above.
  if (tag >= QV_SBI_TYPE_COUNT || kTagTypeNames[tag] == nullptr) return;
  add_core_type(buf, qv_core__type_of_tag(tag), kTagTypeNames[tag], prog, qualified);
}

}  // namespace

// Id 0 is never a valid type, so an unset id gives null like one out of range. The result points
// into the program's type table and is not a copy.
const qv_program_type_t *qv_render__type_of(const qv_program_t *prog, uint32_t type_id) {
  if (prog == nullptr || type_id == 0 || type_id >= prog->types.size) return nullptr;
  return &prog->types.data[type_id];
}

extern "C" {

// Writes nothing for symbol 0, an id out of range or a null program, and gives no sign of it. The
// bytes are not escaped; JSON output that may need escapes has to add them itself.
void qv_buffer__add_symbol(qv_buffer_t *buf, uint32_t symbol, const qv_program_t *prog) {
  if (prog == nullptr || symbol == 0 || symbol >= prog->symbols.offsets.size / sizeof(uint32_t)) return;
  const qv_program_symbol_t *s = qv_program__get_symbol(prog, symbol);
  qv_buffer__add_str(buf, s->bytes, s->length);
}

void qv_buffer__add_function_name(qv_buffer_t *buf, uint32_t function, const qv_program_t *prog) {
  if (prog == nullptr || function >= prog->functions.size) return;
  const qv_program_function_t *f = &prog->functions.data[function];
  if (f->name != 0) {
    qv_buffer__add_symbol(buf, f->name, prog);
    return;
  }
  // A lambda has no name: it is known by where it is written.
  qv_buffer__add_cstr(buf, "lambda at ");
  // The module recorded with the position comes first; the function's own module is used only when
  // the position has none.
  const uint32_t module = f->pos.module != 0 ? f->pos.module : f->module;
  if (module != 0 && module < prog->modules.table.size) {
    const qv_program_module_t *m = &prog->modules.table.data[module];
    // The sum is made in 64 bits so that it cannot wrap: offset 0xffffffff with length 2 gives
    // 0x100000001 and is refused, where 32 bits would give 1 and pass.
    if (m->path_len != 0 && (uint64_t)m->path_off + m->path_len <= prog->fragments.size) {
      qv_buffer__add_str(buf, prog->fragments.data + m->path_off, m->path_len);
    } else {
      qv_buffer__add_symbol(buf, m->name, prog);
      qv_buffer__add_cstr(buf, ".qvl");
    }
  }
  qv_buffer__add_char(buf, ':');
  qv_buffer__add_int(buf, f->pos.line, 0);
  qv_buffer__add_char(buf, ':');
  qv_buffer__add_int(buf, f->pos.column, 0);
}

// Builds module::owner::name and leaves out the module or owner part when its id is 0 or out of
// range. A function of module m without an owner is written as m::name.
void qv_buffer__add_function_qname(qv_buffer_t *buf, uint32_t function, const qv_program_t *prog) {
  if (prog == nullptr || function >= prog->functions.size) return;
  const qv_program_function_t *f = &prog->functions.data[function];
  if (f->module != 0 && f->module < prog->modules.table.size) {
    qv_buffer__add_symbol(buf, prog->modules.table.data[f->module].name, prog);
    qv_buffer__add_cstr(buf, "::");
  }
  if (f->owner != 0 && f->owner < prog->types.size) {
    qv_buffer__add_symbol(buf, prog->types.data[f->owner].name, prog);
    qv_buffer__add_cstr(buf, "::");
  }
  qv_buffer__add_symbol(buf, f->name, prog);
}

// Types without a module and unknown ids are named as any, so a caller gets a type name even for
// an id the program lacks.
void qv_buffer__add_type_name_by_id(qv_buffer_t *buf, uint32_t type_id, const qv_program_t *prog) {
  if (add_named_type(buf, qv_render__type_of(prog, type_id), prog, true)) return;
  add_core_type(buf, qv_core_any, "any", prog, true);
}

void qv_buffer__add_type_qname(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog) {
  add_value_type(buf, v, tag, prog, true);
}

void qv_buffer__add_type_name(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog) {
  add_value_type(buf, v, tag, prog, false);
}

}  // extern "C"
