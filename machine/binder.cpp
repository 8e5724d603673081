// Table-driven binding of one library module: type ids, hooks of native
// types and bodies of native functions, checked position by position
// against the program's records.
#include "qv/binder.h"

#include <cstdio>
#include <cstring>

#include "machine/interpreter.h"

namespace {

// Binds a native body to its function record, with the in-place kind the
// call ops give it.
void bind_body(qv_program_function_t *f, qv_native_fn fn) {
  f->body = fn;
  f->inline_op = qv_vm__inline_op_of(fn);
}

// The text of a symbol, or null for an id the program does not have.
const qv_program_symbol_t *symbol_of(const qv_program_t *p, uint32_t id) {
  if (id == 0 || id >= p->symbols.offsets.size / 4u) return nullptr;
  return qv_program__get_symbol(p, id);
}

bool symbol_is(const qv_program_t *p, uint32_t id, const char *name) {
  const qv_program_symbol_t *s = symbol_of(p, id);
  if (s == nullptr || name == nullptr) return false;
  size_t n = strlen(name);
  return s->length == n && memcmp(s->bytes, name, n) == 0;
}

void print_symbol(const qv_program_t *p, uint32_t id) {
  const qv_program_symbol_t *s = symbol_of(p, id);
  if (s == nullptr)
    fputs("?", stderr);
  else
    fprintf(stderr, "%.*s", (int)s->length, s->bytes);
}

// Reports an entry that does not match the program: the function at the
// position is missing, not native, declared elsewhere or named otherwise.
void report_mismatch(const qv_program_t *p, const char *module, const char *type, uint32_t position,
                     const char *name, uint32_t found) {
  if (type == nullptr)
    fprintf(stderr, "native binding: module %s function %u is not the native %s (found ", module, position, name);
  else
    fprintf(stderr, "native binding: %s::%s function %u is not the native %s (found ", module, type, position, name);
  if (found == 0 || found >= p->functions.size)
    fputs("no function", stderr);
  else
    print_symbol(p, p->functions.data[found].name);
  fputs("); it stays unbound\n", stderr);
}

// Whether function `id` is the native `name` declared by type `owner` (0 for
// the module's own functions) of module `module`.
bool is_native_of(const qv_program_t *p, uint32_t id, uint32_t module, uint32_t owner, const char *name) {
  if (id == 0 || id >= p->functions.size) return false;
  const qv_program_function_t *f = &p->functions.data[id];
  return f->is_native && f->owner == owner && f->module == module && symbol_is(p, f->name, name);
}

void bind_hooks(qv_program_t *p, qv_program_type_t *t, const char *module, const qv_binder_type_t *e) {
  if (e->hooks == QV_BINDER_HOOKS_NONE) return;
  const qv_type_hooks_t *own = &e->own;
  bool any = e->hooks == QV_BINDER_HOOKS_UNSERIALIZABLE || own->foreach_slots != nullptr || own->load != nullptr ||
             own->save != nullptr || own->create != nullptr || own->finalize != nullptr || own->to_json != nullptr;
  if (!any) return;
  bool fits = e->hooks == QV_BINDER_HOOKS_PRIMITIVE ? t->is_native && t->is_primitive
                                                     : t->is_native && !t->is_primitive;
  if (!fits) {
    fprintf(stderr, "native binding: %s::%s is not declared as its binder expects; its hooks are not installed\n",
            module, e->name);
    return;
  }
  qv_type_hooks_t *h = &t->header;
  if (e->hooks == QV_BINDER_HOOKS_UNSERIALIZABLE) {
    h->foreach_slots = qv_unserializable__foreach_slots;
    h->load = qv_unserializable__load;
    h->save = qv_unserializable__save;
  } else {
    if (e->own.foreach_slots != nullptr) h->foreach_slots = e->own.foreach_slots;
    if (e->own.load != nullptr) h->load = e->own.load;
    if (e->own.save != nullptr) h->save = e->own.save;
  }
  if (e->own.create != nullptr) h->create = e->own.create;
  if (e->own.finalize != nullptr) h->finalize = e->own.finalize;
  if (e->own.to_json != nullptr) h->to_json = e->own.to_json;
}

void bind_type_natives(qv_program_t *p, uint32_t module_id, uint32_t type_id, const char *module,
                       const qv_binder_type_t *e) {
  if (e->size == 0) return;
  const qv_program_u32_table_t *table = &p->types.data[type_id].functions.table;
  // A table shorter than the binder expects belongs to a source that is not
  // the one this table was written for: nothing of the type is bound.
  if (table->size < e->size) return;
  for (uint32_t k = 0; k < e->size; k++) {
    const qv_binder_native_t *n = &e->natives[k];
    if (n->kind != QV_BINDER_NATIVE) continue;
    uint32_t id = table->data[k];
    if (!is_native_of(p, id, module_id, type_id, n->name)) {
      report_mismatch(p, module, e->name, k, n->name, id);
      continue;
    }
    if (n->fn != nullptr) bind_body(&p->functions.data[id], n->fn);
  }
}

void bind_module_natives(qv_program_t *p, uint32_t module_id, const qv_binder_module_t *m) {
  const qv_program_u32_table_t *table = &p->modules.table.data[module_id].functions.table;
  uint32_t n = m->function_count;
  if (table->size < n) {
    fprintf(stderr, "native binding: module %s declares %u functions, %u expected; the missing ones stay unbound\n",
            m->name, table->size, n);
    n = table->size;
  }
  for (uint32_t k = 0; k < n; k++) {
    const qv_binder_native_t *f = &m->functions[k];
    if (f->kind != QV_BINDER_NATIVE) continue;
    uint32_t id = table->data[k];
    if (!is_native_of(p, id, module_id, 0, f->name)) {
      report_mismatch(p, m->name, nullptr, k, f->name, id);
      continue;
    }
    if (f->fn != nullptr) bind_body(&p->functions.data[id], f->fn);
  }
}

}  // namespace

extern "C" {

uint32_t qv_binder__module(const qv_program_t *program, const char *name) {
  uint32_t symbol = qv_program__resolve_symbol(program, name, (uint32_t)strlen(name));
  if (symbol == 0) return 0;
  uint32_t id = qv_program__resolve_module(program, symbol);
  return id < program->modules.table.size ? id : 0;
}

uint32_t qv_binder__type(const qv_program_t *program, uint32_t module, const char *name) {
  if (module == 0 || module >= program->modules.table.size) return 0;
  uint32_t symbol = qv_program__resolve_symbol(program, name, (uint32_t)strlen(name));
  if (symbol == 0) return 0;
  uint32_t id = qv_program__resolve_type(program, module, symbol);
  return id < program->types.size ? id : 0;
}

bool qv_binder__bind(qv_program_t *program, const qv_binder_module_t *module) {
  uint32_t module_id = qv_binder__module(program, module->name);
  if (module_id == 0) return false;
  qv_program_module_t *mod = &program->modules.table.data[module_id];
  mod->is_loaded = 1;
  if (module->start != nullptr) mod->lifecycle.start = module->start;
  if (module->stop != nullptr) mod->lifecycle.stop = module->stop;
  for (uint32_t i = 0; i < module->type_count; i++) {
    const qv_binder_type_t *e = &module->types[i];
    uint32_t id = qv_binder__type(program, module_id, e->name);
    if (e->id != nullptr) *e->id = id;
    if (id == 0) continue;
    bind_hooks(program, &program->types.data[id], module->name, e);
    bind_type_natives(program, module_id, id, module->name, e);
  }
  bind_module_natives(program, module_id, module);
  return true;
}

}  // extern "C"
