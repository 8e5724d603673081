// The root type that holds the module variables, and the scope of every
// module: its own names first, then what its `use` declarations import.
#include <cstring>

#include "compiler/resolver.h"
#include "qv/memory.h"
#include "qv/object.h"

namespace {

// Symbol 0 stands for no name and matches nothing. The lengths are compared first, so memcmp reads
// no more bytes than either text has: "any" is checked over 3 bytes, and a longer name that merely
// starts with it fails before that.
bool symbol_is(const qv_program_t *program, uint32_t symbol, const char *text) {
  if (symbol == 0) return false;
  const qv_program_symbol_t *s = qv_program__get_symbol(program, symbol);
  const size_t n = strlen(text);
  return s->length == n && memcmp(s->bytes, text, n) == 0;
}

// Calls `f(key, value)` for every entry of a map, in slot order.
template <typename F>
bool each_entry(const qv_program_map_t *map, F f) {
  // The walk covers the whole capacity because entries are scattered over the slots, with key 0
  // marking an empty one. The first false from `f` ends it and becomes the result, which is how an
  // import stops at its first clash; an empty map gives true.
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_program_map_entry_t &e = map->entries[i];
    if (e.key != 0 && !f(e.key, e.value)) return false;
  }
  return true;
}

// "<module>.<variable>", interned.
uint32_t root_field_name(qv_program_t *program, uint32_t module_name, uint32_t var_name) {
  // The module name keeps equal variable names apart inside the one root type: `x` in modules a
  // and b becomes "a.x" and "b.x". The buffer is only scratch space, released once the symbol id
  // is known.
  qv_buffer_t text = {};
  const qv_program_symbol_t *m = qv_program__get_symbol(program, module_name);
  qv_buffer__add_str(&text, m->bytes, m->length);
  qv_buffer__add_char(&text, '.');
  const qv_program_symbol_t *v = qv_program__get_symbol(program, var_name);
  qv_buffer__add_str(&text, v->bytes, v->length);
  const uint32_t id = qv_program__encode_symbol(program, text.data, text.size);
  qv_free_tls(text.data, text.capacity);
  return id;
}

qv_resolver_clash_t function_side(const qv_program_t *program, uint32_t id) {
  // An id of 0 or past the table gives a side with no name and no position, which the message then
  // shows as the bare word "function".
  if (id == 0 || id >= program->functions.size) return {"function", 0, 0, {}};
  const qv_program_function_t &f = program->functions.data[id];
  return {"function", f.module, f.name, f.pos};
}

// The module variable held by a root field.
qv_resolver_clash_t variable_side(const qv_program_t *program, uint32_t root_field) {
  // A root field is traced back to its variable by searching the modules, a cost paid only when a
  // clash is reported. It relies on the `root_field` values that qv_resolver__own_names stores.
  for (uint32_t m = 1; m < program->modules.table.size; m++) {
    const qv_program_module_t &mod = program->modules.table.data[m];
    for (uint32_t k = 0; k < mod.vars.size; k++)
      if (mod.vars.data[k].root_field == root_field)
        return {"variable", m, mod.vars.data[k].name, mod.vars.data[k].name_pos};
  }
  return {"variable", 0, 0, {}};
}

// The position stays empty for types, so a message names the type and its module without a
// "declared at" part. Two type sides are therefore told apart by module and name alone.
qv_resolver_clash_t type_side(const qv_program_t *program, uint32_t id) {
  if (id == 0 || id >= program->types.size) return {"type", 0, 0, {}};
  const qv_program_type_t &t = program->types.data[id];
  return {"type", t.module, t.name, {}};
}

// The type `id` cannot be seen under `name`: another one already is.
bool type_clash(qv_resolver_t *r, const qv_program_scope_t *scope, qv_program_pos_t pos, uint32_t name, uint32_t id) {
  // The refused insert leaves the earlier entry in the scope, so looking `name` up again gives the
  // other side of the clash. The result is false, ready for the caller to return.
  return qv_resolver__fail_clash(r, QV_CERR_CONFLICTING_TYPE, pos, name, type_side(r->program, id),
                                 type_side(r->program, qv_program_map__get(&scope->types, name)));
}

// The function `id` cannot be seen under `name`: another one already is.
bool function_clash(qv_resolver_t *r, const qv_program_scope_t *scope, qv_program_pos_t pos, uint32_t name,
                    uint32_t id) {
  return qv_resolver__fail_clash(r, QV_CERR_IMPORT_CONFLICT_FUNCTION, pos, name, function_side(r->program, id),
                                 function_side(r->program, qv_program_map__get(&scope->functions, name)));
}

bool excluded(const qv_program_mapping_t &mapping, uint32_t name) {
  // The list holds up to 8 names and ends early at the first 0, so `without a, b` costs two
  // comparisons. The bound on `k` ends a list that fills all 8 places.
  for (uint32_t k = 0; k < 8 && mapping.excluded[k] != 0; k++)
    if (mapping.excluded[k] == name) return true;
  return false;
}

// `use m::x` or `use m::x as y`: the type, the function and the variable
// named x, whichever exist, private ones included.
bool import_element(qv_resolver_t *r, qv_program_scope_t *scope, uint32_t target, const qv_program_mapping_t &mp,
                    qv_program_pos_t pos) {
  qv_program_t *program = r->program;
  const qv_program_module_t *tm = &program->modules.table.data[target];
  // The target is searched by `element`, while the scope gets the alias if there is one. After
  // `use m::x as y` this module sees only y from this import, and a clash is reported under y.
  const uint32_t name = mp.alias != 0 ? mp.alias : mp.element;
  bool found = false;

  const uint32_t type = qv_program_map__get(&tm->types, mp.element);
  // A placeholder type counts as absent. If no function or variable has the name either, the
  // import fails as unresolved.
  if (type != 0 && !program->types.data[type].is_placeholder) {
    found = true;
    if (!qv_program_map__put_new(&scope->types, type, name)) return type_clash(r, scope, pos, name, type);
  }
  const uint32_t fn = qv_program_map__get(&tm->functions.map, mp.element);
  if (fn != 0) {
    found = true;
    if (!qv_program_map__put_new(&scope->functions, fn, name)) return function_clash(r, scope, pos, name, fn);
  }
  // Variables have no map in the module, so they are searched in a list. The scope stores the root
  // field index and not the position `k`, since that index is what identifies a variable across
  // modules.
  for (uint32_t k = 0; k < tm->vars.size; k++) {
    const qv_program_mod_var_t &v = tm->vars.data[k];
    if (v.name != mp.element) continue;
    found = true;
    if (!qv_program_map__put_new(&scope->vars, v.root_field, name))
      return qv_resolver__fail_clash(r, QV_CERR_CONFLICTING_TYPE, pos, name, variable_side(program, v.root_field),
                                     variable_side(program, qv_program_map__get(&scope->vars, name)));
    break;
  }
  if (!found) {
    // The detail is written here before the fail call gets to make its own check, so an earlier
    // error has to be tested first or its text would grow. For `use m::x` the pieces join to
    // "import name: m::x".
    if (r->ctx->error_code != 0) return false;
    qv_buffer_t *detail = &r->ctx->error_detail;
    const qv_program_symbol_t *m = qv_program__get_symbol(program, mp.module_name);
    qv_buffer__add_cstr(detail, "import name: ");
    qv_buffer__add_str(detail, m->bytes, m->length);
    return qv_resolver__fail_name(r, QV_CERR_UNRESOLVED_IMPORT, pos, "::", mp.element, nullptr);
  }
  return true;
}

// `use m;` or `use m without a, b;`: every public name of m but the
// excluded ones.
bool import_module(qv_resolver_t *r, qv_program_scope_t *scope, uint32_t target, const qv_program_mapping_t &mp,
                   qv_program_pos_t pos) {
  qv_program_t *program = r->program;
  const qv_program_module_t *tm = &program->modules.table.data[target];

  // Returning true from the callback means go on, whether the entry was skipped or added; only a
  // clash returns false. The target's own tables are read, not its scope, so the result does not
  // depend on which module's imports were handled first.
  const bool types_ok = each_entry(&tm->types, [&](uint32_t key, uint32_t id) {
    if (id == 0 || id >= program->types.size) return true;
    const qv_program_type_t &t = program->types.data[id];
    // Entries that belong to another module are passed over, so a whole-module import does not
    // hand on types from elsewhere. The exclusion is tested on the key, the name under which the
    // type would become visible.
    if (t.module != target || t.is_private || t.is_placeholder || excluded(mp, key)) return true;
    if (qv_program_map__put_new(&scope->types, id, key)) return true;
    return type_clash(r, scope, pos, key, id);
  });
  if (!types_ok) return false;

  const bool functions_ok = each_entry(&tm->functions.map, [&](uint32_t key, uint32_t id) {
    if (id == 0 || id >= program->functions.size) return true;
    const qv_program_function_t &f = program->functions.data[id];
    // The same filter as for types, without a placeholder test.
    if (f.module != target || f.is_private || excluded(mp, key)) return true;
    if (qv_program_map__put_new(&scope->functions, id, key)) return true;
    return function_clash(r, scope, pos, key, id);
  });
  if (!functions_ok) return false;

  for (uint32_t k = 0; k < tm->vars.size; k++) {
    const qv_program_mod_var_t &v = tm->vars.data[k];
    // A private or excluded variable is skipped before the insert, so it cannot cause a clash.
    // This makes `without` a way to import a module that shares a name with this one.
    if ((v.flags & QV_MOD_VAR_PRIVATE) != 0 || excluded(mp, v.name)) continue;
    if (!qv_program_map__put_new(&scope->vars, v.root_field, v.name))
      return qv_resolver__fail_clash(r, QV_CERR_IMPORT_CONFLICT_FUNCTION, pos, v.name,
                                     variable_side(program, v.root_field),
                                     variable_side(program, qv_program_map__get(&scope->vars, v.name)));
  }
  return true;
}

}  // namespace

extern "C" {

// Has to run before qv_resolver__own_names, which adds a field to `r->root` for each module
// variable. The type is looked up and created under module 0, outside the numbered modules that
// the scope loops visit.
bool qv_resolver__root_type(qv_resolver_t *r) {
  qv_program_t *program = r->program;
  const uint32_t name = qv_program__encode_symbol(program, QV_ROOT_TYPE_NAME, sizeof(QV_ROOT_TYPE_NAME) - 1);
  uint32_t id = qv_program__resolve_anonymous_type(program, name);
  // A root type left by an earlier resolution is claimed again, which
  // empties its fields.
  if (id != 0) program->types.data[id].is_placeholder = 1;
  qv_program_module__create_type(program, 0, name, &id);
  // The pointer is taken only after the create call, using the id that call leaves. The
  // placeholder mark was needed just for claiming the type and is cleared again here.
  qv_program_type_t *t = &program->types.data[id];
  t->is_placeholder = 0;
  t->is_enum = 0;
  t->is_abstract = 1;
  t->is_native = 0;
  t->is_private = 1;
  qv_object__link(t);
  r->root = id;
  return true;
}

// Finishes for every module before any import is handled, because an import copies the
// `root_field` of the target's variables, and the target may have a higher number than the
// importing module.
bool qv_resolver__own_names(qv_resolver_t *r) {
  qv_program_t *program = r->program;
  for (uint32_t m = 1; m < program->modules.table.size; m++) {
    qv_program_scope_t *scope = &r->scopes[m];
    const qv_program_module_t *mod = &program->modules.table.data[m];
    each_entry(&mod->types, [&](uint32_t key, uint32_t id) {
      // Placeholders are left out, so a lookup of such a name in this scope finds nothing. The
      // insert result is ignored: the scope starts empty and the keys come from a single map.
      if (id != 0 && id < program->types.size && !program->types.data[id].is_placeholder)
        qv_program_map__put_new(&scope->types, id, key);
      return true;
    });
    each_entry(&mod->functions.map, [&](uint32_t key, uint32_t id) {
      qv_program_map__put_new(&scope->functions, id, key);
      return true;
    });

    for (uint32_t k = 0; k < program->modules.table.data[m].vars.size; k++) {
      // `v` is a copy, so the field index found below has to be written back to the module table
      // separately.
      const qv_program_mod_var_t v = program->modules.table.data[m].vars.data[k];
      const uint32_t field_name = root_field_name(program, program->modules.table.data[m].name, v.name);
      uint32_t index = 0;
      if (!qv_program__create_type_field(program, r->root, field_name, &index))
        return qv_resolver__fail_name(r, QV_CERR_VAR_DECLARED, v.name_pos, "var name: ", v.name, nullptr);
      // The field is reached through its index once it has been created. Its `type` holds the
      // symbol of the type's name for now, and the reference queued below records which field that
      // name belongs to.
      qv_program_type_t *root = &program->types.data[r->root];
      qv_program_field_t *f = &root->fields.table.data[index];
      f->type = v.type;
      if (symbol_is(program, v.type, "any")) {
        f->tag = QV_ANY;
        // Variables of type any are numbered among themselves in the order they are met: starting
        // from a count of 0, the fields of `a: int, b: any, c: any` give b index 0 and c index 1.
        f->any_index = root->any_count++;
      } else {
        f->tag = qv_program__symb_to_sbi_type(qv_program__get_symbol(program, v.type));
      }
      f->pos = v.name_pos;
      // The reference carries the position of the written type, while the field keeps that of the
      // variable's name, so an error about the type can point at the type itself.
      const uint32_t ref = qv_program_unresolved__add(
          &r->ctx->unresolved, qv_program_pos__head(v.type_pos.module, v.type_pos.line), v.type_pos.column);
      qv_program_unresolved_t *u = &r->ctx->unresolved.data[ref];
      u->kind = QV_UNRES_FIELD_TYPE;
      u->owner = r->root;
      u->member = index;
      // The owner is the root type, made under module 0, so the module that declares the variable
      // has to be recorded on its own.
      u->module = m;
      qv_program_map__put_new(&scope->vars, index, v.name);
      // Importers and the clash messages read this index from the module table, not from the
      // scope.
      program->modules.table.data[m].vars.data[k].root_field = index;
    }
  }
  return true;
}

bool qv_resolver__imports(qv_resolver_t *r) {
  qv_program_t *program = r->program;
  for (uint32_t m = 1; m < program->modules.table.size; m++) {
    qv_program_scope_t *scope = &r->scopes[m];
    const qv_program_mapping_table_t &mappings = program->modules.table.data[m].mappings;
    for (uint32_t i = 0; i < mappings.size; i++) {
      // Mappings are handled in order, after the module's own names are in place. On a clash the
      // later `use` is therefore the incoming side, and the name already in scope is the present
      // one.
      const qv_program_mapping_t mp = mappings.data[i];
      const qv_program_pos_t pos{mp.module, mp.line, mp.column};
      const uint32_t target = qv_program__resolve_module(program, mp.module_name);
      if (target == 0)
        return qv_resolver__fail_name(r, QV_CERR_UNRESOLVED_MODULE, pos, "module name: ", mp.module_name, nullptr);
      // A mapping with an element imports that one name, private or not; without one it brings in
      // the public names of the whole module. Either way a false result means the error is already
      // recorded.
      const bool ok = mp.element != 0 ? import_element(r, scope, target, mp, pos)
                                      : import_module(r, scope, target, mp, pos);
      if (!ok) return false;
    }
  }
  return true;
}

}  // extern "C"
