// Modules, types, fields, functions, module variables and type references of
// the program: their create and resolve operations and the lookups by path.
#include <cstring>

#include "compiler/program_alloc.h"
#include "qv/program.h"

namespace {

using qv_program_alloc::append;
using qv_program_alloc::append_reserved;

// Reports presence separately from the value, which matters for tables where index 0 can be a real
// entry. Lookups that use the plain map get treat 0 as "not found" instead.
inline bool map_find(const qv_program_map_t *map, uint32_t key, uint32_t *value) {
  return qv_program_map__get_key(map, key, qv_program_map__hash_off(key), value);
}

inline void map_put(qv_program_map_t *map, uint32_t key, uint32_t value) {
  qv_program_map__put(map, qv_program_map__hash_off(key), value, key);
}

// Appends a type record of the given module (0: no module) and returns its id.
uint32_t append_type(qv_program_t *program, uint32_t module, uint32_t name) {
  uint32_t id = append_reserved(&program->types);
  // The pointer is taken after the append, because growing the table can move its records.
  qv_program_type_t *t = &program->types.data[id];
  t->id = id;
  t->name = name;
  t->module = module;
  return id;
}

// Drops all instance fields but keeps the allocated table for reuse. Table, map and both counters
// are reset together; a map left uncleared would still return indexes of removed fields. Static
// fields and functions are untouched.
void empty_fields(qv_program_type_t *t) {
  // The whole capacity is zeroed, not just the used part, so a slot reused later starts blank. A
  // type that never had a field has no table to clear.
  if (t->fields.table.data != nullptr)
    memset(t->fields.table.data, 0, sizeof(qv_program_field_t) * t->fields.table.capacity);
  t->fields.table.size = 0;
  qv_program_map__clear(&t->fields.map);
  t->any_count = 0;
  t->nullable_count = 0;
}

// Splits `text` at "::" separators, at most three parts; a single ':' not
// followed by ':' ends the scan (the rest stays in the last part). Returns the
// number of parts.
uint32_t split_path(const char *text, uint32_t length, const char *part[3], uint32_t part_len[3]) {
  // For "a::b::c" the separators at 1 and 4 give the parts "a", "b" and "c", and the result is 3.
  // Empty text gives one part of length 0, so the result is at least 1.
  uint32_t n = 0;
  uint32_t start = 0;
  uint32_t i = 0;
  while (i < length) {
    if (text[i] == ':') {
      // The bound is tested before the next byte is read, since `text` is limited by its length
      // and need not end in a zero.
      if (i + 1 < length && text[i + 1] == ':') {
        // With "a::b::c::d" the scan stops here and the last part becomes "c::d".
        if (n == 2) break;  // a third "::" stays in the function name
        part[n] = text + start;
        part_len[n] = i - start;
        n++;
        i += 2;
        start = i;
        continue;
      }
      break;
    }
    i++;
  }
  part[n] = text + start;
  part_len[n] = length - start;
  return n + 1;
}

}  // namespace

extern "C" {

uint32_t qv_program_s_type_table__add(qv_program_s_type_table_t *table) { return append_reserved(table); }

uint32_t qv_program_field_table__add(qv_program_field_table_t *table) { return append(table); }

uint32_t qv_program_static_field_table__add(qv_program_static_field_table_t *table) { return append(table); }

uint32_t qv_program_u32_table__add(qv_program_u32_table_t *table, uint32_t value) {
  // The append may replace `data`, so the value is stored through the table afterwards.
  uint32_t i = append(table);
  table->data[i] = value;
  return i;
}

// Returns true when this call defines the module, either as a new record or by taking over a
// placeholder, and false when it was already defined. `*index` is set in each case.
bool qv_program__create_module(qv_program_t *program, uint32_t name, uint32_t *index) {
  uint32_t found = 0;
  if (map_find(&program->modules.map, name, &found)) {
    *index = found;
    qv_program_module_t *m = &program->modules.table.data[found];
    if (m->is_placeholder) {
      // The placeholder keeps its index, so references made to it before the module was created
      // remain valid.
      m->is_placeholder = 0;
      return true;
    }
    return false;
  }
  uint32_t i = append_reserved(&program->modules.table);
  program->modules.table.data[i].name = name;
  map_put(&program->modules.map, name, i);
  *index = i;
  return true;
}

// Follows the same rule as module creation: true for a new type or a claimed placeholder, false
// for one already defined, with `*id` set each time. Module 0 selects the map of types that belong
// to no module.
bool qv_program_module__create_type(qv_program_t *program, uint32_t module, uint32_t name, uint32_t *id) {
  qv_program_map_t *map =
      module == 0 ? &program->types_no_module : &program->modules.table.data[module].types;
  uint32_t found = 0;
  if (map_find(map, name, &found)) {
    *id = found;
    qv_program_type_t *t = &program->types.data[found];
    if (t->is_placeholder) {
      t->is_placeholder = 0;
      // Fields gathered while the type was a placeholder are dropped, so the real declaration
      // starts from an empty list under the same id.
      empty_fields(t);
      return true;
    }
    return false;
  }
  uint32_t i = append_type(program, module, name);
  // The map pointer stays valid: appending a type does not move modules.
  map_put(map, name, i);
  *id = i;
  return true;
}

// Appends without a lookup, so each call makes a new record even for a known name; an existing one
// is found through resolve_anonymous_type.
uint32_t qv_program__create_anonymous_type(qv_program_t *program, uint32_t name) {
  uint32_t i = append_type(program, 0, name);
  map_put(&program->types_no_module, name, i);
  return i;
}

// The index is the field's position in the type's table, so fields are numbered in the order they
// are created. A name already present returns false with the existing index, and its record is
// left as it was.
bool qv_program__create_type_field(qv_program_t *program, uint32_t type, uint32_t name, uint32_t *index) {
  qv_program_type_t *t = &program->types.data[type];
  uint32_t found = 0;
  if (map_find(&t->fields.map, name, &found)) {
    *index = found;
    return false;
  }
  uint32_t i = qv_program_field_table__add(&t->fields.table);
  t->fields.table.data[i].name = name;
  map_put(&t->fields.map, name, i);
  *index = i;
  return true;
}

// Static fields have their own table and map, so a static and an instance field of one type may
// share a name, and their indexes are independent.
bool qv_program__create_type_static_field(qv_program_t *program, uint32_t type, uint32_t name,
                                          uint32_t *index) {
  qv_program_type_t *t = &program->types.data[type];
  uint32_t found = 0;
  if (map_find(&t->statics.map, name, &found)) {
    *index = found;
    return false;
  }
  uint32_t i = qv_program_static_field_table__add(&t->statics.table);
  t->statics.table.data[i].name = name;
  map_put(&t->statics.map, name, i);
  *index = i;
  return true;
}

// Enters a function either in its owner type or, when owner is 0, in the module. A function with
// an owner is not listed in the module's table, although its record still stores the module. A
// name already taken in the chosen scope returns false with the existing id.
bool qv_program__create_function(qv_program_t *program, uint32_t module, uint32_t owner, uint32_t name,
                                 uint32_t *id) {
  qv_program_map_t *map;
  qv_program_u32_table_t *list;
  if (owner != 0) {
    map = &program->types.data[owner].functions.map;
    list = &program->types.data[owner].functions.table;
  } else {
    map = &program->modules.table.data[module].functions.map;
    list = &program->modules.table.data[module].functions.table;
  }
  // An anonymous function (name 0) is never looked up nor entered by name:
  // 0 is the empty-slot marker of the maps.
  uint32_t found = 0;
  if (name != 0 && map_find(map, name, &found)) {
    *id = found;
    return false;
  }
  // `map` and `list` point into the type or module records, which growing the function table does
  // not move.
  uint32_t i = append_reserved(&program->functions);
  qv_program_function_t *f = &program->functions.data[i];
  f->name = name;
  f->owner = owner;
  f->module = module;
  if (name != 0) map_put(map, name, i);
  // The list receives anonymous functions too, so it is the complete record of the scope, while
  // the map covers only the named ones.
  qv_program_u32_table__add(list, i);
  *id = i;
  return true;
}

// Derives the name map again from the list of function ids. The first entry of a name wins: if ids
// 4 and 7 share a name in that order, the map leads to 4. Map values are function ids, not
// positions in the list.
void qv_program__rebuild_function_map(const qv_program_t *program, qv_program_map_t *map,
                                      const qv_program_u32_table_t *table) {
  qv_program_map__clear(map);
  for (uint32_t k = 0; k < table->size; k++) {
    const uint32_t id = table->data[k];
    const uint32_t name = program->functions.data[id].name;
    if (name == 0) continue;
    uint32_t existing = 0;
    if (map_find(map, name, &existing)) continue;
    map_put(map, name, id);
  }
}

// Appends without checking for a variable of the same name, so duplicates stay as separate entries
// in declaration order.
void qv_program__create_mod_var(qv_program_t *program, uint32_t module, uint32_t name, uint32_t type_name,
                                bool is_private, bool nullable, qv_program_pos_t name_pos,
                                qv_program_pos_t type_pos) {
  qv_program_mod_var_table_t *vars = &program->modules.table.data[module].vars;
  uint32_t i = append(vars);
  qv_program_mod_var_t *v = &vars->data[i];
  v->name = name;
  // This holds the symbol of the type's name, not a type id.
  v->type = type_name;
  v->flags = (uint8_t)((is_private ? QV_MOD_VAR_PRIVATE : 0u) | (nullable ? QV_MOD_VAR_NULLABLE : 0u));
  v->name_pos = name_pos;
  v->type_pos = type_pos;
}

// The returned pointer leads into the module's mapping table and can be invalidated by the next
// mapping added to that module.
qv_program_mapping_t *qv_program_module__add_mapping(qv_program_t *program, uint32_t module, uint32_t module_name,
                                                     uint32_t element, uint32_t alias, qv_program_pos_t pos) {
  qv_program_mapping_table_t *mappings = &program->modules.table.data[module].mappings;
  uint32_t i = append(mappings);
  qv_program_mapping_t *m = &mappings->data[i];
  m->module_name = module_name;
  m->element = element;
  m->alias = alias;
  // `module` only selects the table that receives the mapping; the module stored in the record
  // comes from the source position.
  m->module = pos.module;
  m->line = pos.line;
  m->column = pos.column;
  return m;
}

// Removes the instance fields while the type keeps its id, name, functions and static fields, so
// existing references to it still hold.
void qv_program_type__reduce_fields(qv_program_t *program, uint32_t type) {
  empty_fields(&program->types.data[type]);
}

// Returns 0 for an unknown name, which works because index 0 never stands for a real module.
uint32_t qv_program__resolve_module(const qv_program_t *program, uint32_t name) {
  return qv_program_map__get(&program->modules.map, name);
}

uint32_t qv_program__resolve_type(const qv_program_t *program, uint32_t module, uint32_t name) {
  // Module 0 and indexes past the table yield "not found" here, before the table is read. Types
  // without a module are looked up separately.
  if (module == 0 || module >= program->modules.table.size) return 0;
  return qv_program_map__get(&program->modules.table.data[module].types, name);
}

uint32_t qv_program__resolve_anonymous_type(const qv_program_t *program, uint32_t name) {
  return qv_program_map__get(&program->types_no_module, name);
}

uint32_t qv_program_type__resolve_function(const qv_program_type_t *type, uint32_t name) {
  return qv_program_map__get(&type->functions.map, name);
}

bool qv_program__resolve_field(const qv_program_type_t *type, uint32_t name, uint32_t *index) {
  return map_find(&type->fields.map, name, index);
}

bool qv_program__resolve_static_field(const qv_program_type_t *type, uint32_t name, uint32_t *index) {
  return map_find(&type->statics.map, name, index);
}

// Maps the exact, case-sensitive name of a primitive to its tag: "int" gives QV_INT, while "Int"
// falls through to QV_OBJECT like any other type name.
uint8_t qv_program__symb_to_sbi_type(const qv_program_symbol_t *symbol) {
  struct Name {
    const char *text;
    uint8_t tag;
  };
  static constexpr Name kPrimitives[] = {
      {"bool", QV_BOOL},          {"char", QV_CHAR},         {"int", QV_INT},         {"float", QV_FLOAT},
      {"time", QV_TIME},          {"duration", QV_DURATION}, {"geo", QV_GEO},         {"node", QV_NODE},
      {"nodeTime", QV_NODE_TIME}, {"nodeIndex", QV_NODE_INDEX}, {"nodeList", QV_NODE_LIST},
      {"nodeGeo", QV_NODE_GEO},   {"function", QV_FUNCTION}, {"ti2d", QV_TI2D},       {"ti3d", QV_TI3D},
      {"ti4d", QV_TI4D},          {"ti5d", QV_TI5D},         {"ti6d", QV_TI6D},       {"ti10d", QV_TI10D},
      {"tf2d", QV_TF2D},          {"tf3d", QV_TF3D},         {"tf4d", QV_TF4D},
  };
  for (const Name &n : kPrimitives) {
    // Equal lengths are required first, so memcmp stays inside both texts and "node" does not
    // match "nodeTime".
    if (strlen(n.text) == symbol->length && memcmp(n.text, symbol->bytes, symbol->length) == 0) return n.tag;
  }
  return QV_OBJECT;
}

// Finds a function by path: "fn" in the project module, "mod::fn" in a named module,
// "mod::Type::fn" in a type of that module. It returns the function id, or 0 as soon as one step
// fails.
uint32_t qv_program__resolve_uri(const qv_program_t *program, const char *text, uint32_t length) {
  const char *part[3];
  uint32_t len[3];
  // Only the first n entries of `part` and `len` are filled, so the code below reads entry 1 as a
  // type name only when n is 3.
  const uint32_t n = split_path(text, length, part, len);
  if (program->modules.table.size == 0) return 0;
  // The function name is the last part whatever the count. Text that is not a known symbol cannot
  // name a function, so the search can stop here.
  uint32_t fn_name = qv_program__resolve_symbol(program, part[n - 1], len[n - 1]);
  if (fn_name == 0) return 0;
  if (n == 1) {
    const uint32_t m = program->project_module;
    // A project module of 0 means none is set, and unqualified names then resolve to nothing.
    if (m == 0 || m >= program->modules.table.size) return 0;
    return qv_program_map__get(&program->modules.table.data[m].functions.map, fn_name);
  }
  const uint32_t mod_name = qv_program__resolve_symbol(program, part[0], len[0]);
  if (mod_name == 0) return 0;
  const uint32_t m = qv_program__resolve_module(program, mod_name);
  if (m == 0) return 0;
  if (n == 2) return qv_program_map__get(&program->modules.table.data[m].functions.map, fn_name);
  const uint32_t type_name = qv_program__resolve_symbol(program, part[1], len[1]);
  if (type_name == 0) return 0;
  const uint32_t t = qv_program__resolve_type(program, m, type_name);
  if (t == 0) return 0;
  return qv_program_type__resolve_function(&program->types.data[t], fn_name);
}

// Resolves "module.Type", or a bare "Type" in the project module, to a type id, with 0 for any
// part that is unknown.
uint32_t qv_program__resolve_type_qname(const qv_program_t *program, const char *text) {
  if (program->modules.table.size == 0) return 0;
  const uint32_t length = (uint32_t)strlen(text);
  // Splitting at the last dot lets module names contain dots: "a.b.T" has its dot at 3, giving
  // module "a.b" and a type name of 5 - 3 - 1 = 1 byte.
  const char *dot = static_cast<const char *>(memrchr(text, '.', length));
  uint32_t m;
  const char *type_text = text;
  uint32_t type_len = length;
  if (dot != nullptr) {
    const uint32_t mod_name = qv_program__resolve_symbol(program, text, (uint32_t)(dot - text));
    if (mod_name == 0) return 0;
    m = qv_program__resolve_module(program, mod_name);
    type_text = dot + 1;
    type_len = length - (uint32_t)(dot - text) - 1;
  } else {
    m = program->project_module;
  }
  // One test covers both branches: a named module that was not found and a program with no project
  // module.
  if (m == 0) return 0;
  const uint32_t type_name = qv_program__resolve_symbol(program, type_text, type_len);
  if (type_name == 0) return 0;
  return qv_program__resolve_type(program, m, type_name);
}

}  // extern "C"
