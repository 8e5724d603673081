// Declared types (parents, field types, result types), inherited layouts and
// the types of module variables.
#include <cstring>

#include "compiler/resolver.h"
#include "qv/memory.h"
#include "qv/object.h"

namespace {

// Turns the names written in declarations into type ids and then builds the final tables of each
// type that has a parent. The declared-types pass must come first, because the layout code follows
// parent ids and reads the tags set on fields. The layout step puts inherited fields and functions
// in front of a type's own and renumbers them, and only then checks that abstract functions are
// written. Module variables get their types separately, as fields of the root type. Failures go
// through the resolver's fail functions and return false, which stops the pass.
bool inconsistent(qv_resolver_t *r, const qv_program_unresolved_t *ref) {
  return qv_resolver__fail(r, QV_CERR_SYNTAX, qv_resolver__ref_pos(ref), "inconsistent reference", nullptr,
                           nullptr);
}

// Replaces the parent's name in the type record with its id. The checks run on the parent found,
// so the record still holds the name when an error has to print it.
bool parent_type(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  const uint32_t t = ref->owner;
  if (t == 0 || t >= program->types.size) return inconsistent(r, ref);
  const qv_program_pos_t pos = qv_resolver__ref_pos(ref);
  const uint32_t id = qv_resolver__lookup_type(r, ref->module, program->types.data[t].parent);
  if (id == 0) return qv_resolver__fail_type(r, pos, program->types.data[t].parent);
  const qv_program_type_t *parent = &program->types.data[id];
  if (parent->is_native)
    return qv_resolver__fail(r, QV_CERR_SYNTAX, pos, "native type cannot be inherited", nullptr, nullptr);
  if (!parent->is_abstract)
    return qv_resolver__fail(r, QV_CERR_SYNTAX, pos, "only abstract type can be inherited", nullptr, nullptr);
  program->types.data[t].parent = id;
  // The position is kept for errors that lay_out and abstract_functions_written find later, when
  // the reference itself is no longer at hand. The bound is the number of types counted when the
  // array was allocated.
  if (t < r->extends_count) r->extends_at[t] = pos;
  return true;
}

// The name is looked up in the function's own module, not in the module of the reference. The
// result overwrites the name in ret_type, so a reference must be settled once only: a second run
// would look up an id as if it were a name.
bool result_type(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  const uint32_t fn = ref->owner;
  if (fn == 0 || fn >= program->functions.size) return inconsistent(r, ref);
  qv_program_function_t *f = &program->functions.data[fn];
  const qv_program_pos_t pos = qv_resolver__ref_pos(ref);
  // A generic parameter of the function's type hides a type of the same
  // name, as it does in the type's generic arguments.
  const uint32_t id = qv_resolver__is_generic_param(program, f->owner, f->ret_type)
                          ? qv_resolver__any_type(r, f->module)
                          : qv_resolver__lookup_type(r, f->module, f->ret_type);
  if (id == 0) return qv_resolver__fail_type(r, pos, f->ret_type);
  f->ret_type = id;
  return true;
}

// Settles the type of one field, where ref->member is the field's index in the type's table before
// inherited fields are put in front. This is why it must run before the layouts: with two
// inherited fields, own field 0 moves to index 2 and the reference would point at another field.
bool field_type(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  const uint32_t t = ref->owner;
  if (t == 0 || t >= program->types.size || ref->member >= program->types.data[t].fields.table.size)
    return inconsistent(r, ref);
  const uint32_t name = program->types.data[t].fields.table.data[ref->member].type;
  // The fields of anonymous object types name no type: they hold any value.
  if (name == 0) return true;
  const qv_program_pos_t pos = qv_resolver__ref_pos(ref);
  // A generic parameter of the type hides a type of the same name.
  if (!qv_resolver__is_generic_param(program, t, name)) {
    const uint32_t id = qv_resolver__lookup_type(r, ref->module, name);
    if (id == 0) return qv_resolver__fail_type(r, pos, name);
    qv_program_field_t *f = &program->types.data[t].fields.table.data[ref->member];
    f->type = id;
    // Enum fields carry a tag of their own, which is not known until the name has been resolved to
    // a type.
    if (program->types.data[id].is_enum) f->tag = QV_ENUM;
    return true;
  }
  const uint32_t any = qv_resolver__any_type(r, ref->module);
  if (any == 0) return qv_resolver__fail_type(r, pos, name);
  // A field typed by a generic parameter holds any value; its type
  // reference keeps the parameter's name.
  const uint32_t s = qv_program_s_type_table__add(&program->s_types);
  program->s_types.data[s] = qv_program_s_type_t{name, 0, 0, 0};
  // The field is reached again through the tables after the new type reference was added, and only
  // now is it changed, so a failed lookup leaves it as it was.
  qv_program_type_t *type = &program->types.data[t];
  qv_program_field_t *f = &type->fields.table.data[ref->member];
  f->type = any;
  f->tag = QV_ANY;
  // This number holds for a type without a parent. For a type with one, lay_out counts again over
  // inherited and own fields together.
  f->any_index = type->any_count++;
  f->s_type = s;
  return true;
}

// How many fields and functions each type declared itself, counted before any table is extended.
// Once a type is laid out its table size includes inherited records, and this is the only way left
// to tell its own apart.
struct OwnCounts {
  uint32_t fields;
  uint32_t functions;
};

// Copies the last `n` records of `from` to `to`.
template <typename Rec>
Rec *copy_tail(Rec *to, const Rec *from, uint32_t size, uint32_t n) {
  // A type without records may have a null table, so nothing is copied or computed from the
  // pointer when n is 0. With size 5 and n 2, records 3 and 4 are copied.
  if (n != 0) memcpy(to, from + (size - n), sizeof(Rec) * n);
  return to + n;
}

// Lays out one type with a parent: its ancestors' own fields and functions,
// farthest first, in front of its own.
bool lay_out(qv_resolver_t *r, uint32_t t, const OwnCounts *own) {
  qv_program_t *program = r->program;
  const uint32_t n = program->types.size;
  const qv_program_pos_t at = t < r->extends_count ? r->extends_at[t] : qv_program_pos_t{};
  const uint32_t name = program->types.data[t].name;
  auto cycle = [&]() {
    return qv_resolver__fail_name(r, QV_CERR_SYNTAX, at, "type ", name, " extends itself through its parents");
  };

  // Nearest parent first. There is room for one more than the three levels allowed, so that the
  // fourth step can be recorded and then refused.
  uint32_t ancestors[4] = {};
  uint32_t count = 0;
  uint32_t p = program->types.data[t].parent;
  while (p != 0) {
    if (p >= n) return cycle();
    ancestors[count] = p;
    program->types.data[t].ancestors[count] = p;
    count++;
    // Tested before the length limit, so a loop of four types that returns to t is reported as a
    // cycle and not as too many ancestors.
    if (p == t) return cycle();
    if (count == 4) {
      // A chain that comes back to a type already passed is a cycle above
      // this type, however long it is.
      for (uint32_t k = 0; k < 3; k++)
        if (ancestors[k] == p)
          return qv_resolver__fail_name(r, QV_CERR_SYNTAX, at, "type ", program->types.data[p].name,
                                        " extends itself through its parents");
      return qv_resolver__fail_name(r, QV_CERR_SYNTAX, at, "type ", name,
                                    " has more than three ancestors: a type extends at most three levels of parents");
    }
    p = program->types.data[p].parent;
  }

  // The sums use own counts, not table sizes, which would count shared ancestors twice. If A
  // declares 2 fields, B extends A with 1 and C extends B with 1, C gets 1 + 1 + 2 = 4, whether or
  // not B was laid out before.
  uint32_t total_fields = own[t].fields;
  uint32_t total_functions = own[t].functions;
  for (uint32_t k = 0; k < count; k++) {
    total_fields += own[ancestors[k]].fields;
    total_functions += own[ancestors[k]].functions;
  }

  auto *fields = static_cast<qv_program_field_t *>(
      total_fields == 0 ? nullptr : qv_calloc_tls(sizeof(qv_program_field_t) * total_fields));
  auto *functions = static_cast<uint32_t *>(
      total_functions == 0 ? nullptr : qv_calloc_tls(sizeof(uint32_t) * total_functions));
  if ((total_fields != 0 && fields == nullptr) || (total_functions != 0 && functions == nullptr))
    qv_memory__fatal("type layout", (uint64_t)total_fields * sizeof(qv_program_field_t));
  qv_program_field_t *fw = fields;
  uint32_t *gw = functions;
  // Farthest ancestor first, then the nearer ones, then the type itself.
  // A type's own records are the tail of its current tables, whether it
  // was laid out already or not.
  for (uint32_t k = count; k-- > 0;) {
    // Since only the tail is taken, types can be laid out in the order of their ids, without
    // sorting parents before children.
    const qv_program_type_t *a = &program->types.data[ancestors[k]];
    fw = copy_tail(fw, a->fields.table.data, a->fields.table.size, own[ancestors[k]].fields);
    gw = copy_tail(gw, a->functions.table.data, a->functions.table.size, own[ancestors[k]].functions);
  }
  qv_program_type_t *type = &program->types.data[t];
  fw = copy_tail(fw, type->fields.table.data, type->fields.table.size, own[t].fields);
  gw = copy_tail(gw, type->functions.table.data, type->functions.table.size, own[t].functions);

  // The old tables are released only after the type's own records were copied out of them. The
  // size given is that of the allocation, so it comes from the capacity and not from the number of
  // records in use.
  if (type->fields.table.data != nullptr)
    qv_free_tls(type->fields.table.data, sizeof(qv_program_field_t) * type->fields.table.capacity);
  if (type->functions.table.data != nullptr)
    qv_free_tls(type->functions.table.data, sizeof(uint32_t) * type->functions.table.capacity);
  type->fields.table = qv_program_field_table_t{fields, total_fields, total_fields};
  type->functions.table = qv_program_u32_table_t{functions, total_functions, total_functions};

  uint32_t nullable = 0, any = 0;
  // The map leads from a name to an index in the table, and inherited fields have shifted those
  // indices, so it is built anew.
  qv_program_map__clear(&type->fields.map);
  for (uint32_t i = 0; i < total_fields; i++) {
    qv_program_field_t *f = &fields[i];
    // Nullable fields and fields of any value have separate numberings, each dense and starting at
    // 0. Ancestors come first in the table, so an inherited field gets the same numbers here as in
    // the ancestor's own layout.
    if (f->nullable) f->null_index = nullable++;
    if (f->tag == QV_ANY) f->any_index = any++;
    // A name already present belongs to an earlier record, which is why the earlier one is shown
    // as the inherited field. Fields cannot be redeclared, unlike static and abstract functions
    // below.
    if (!qv_program_map__put_new(&type->fields.map, i, f->name)) {
      const qv_program_field_t *first = &fields[qv_program_map__get(&type->fields.map, f->name)];
      return qv_resolver__fail_clash(r, QV_CERR_IMPORT_CONFLICT_FIELD, f->pos, f->name, {"field", 0, 0, f->pos},
                                     {"inherited field", 0, 0, first->pos});
    }
  }
  type->nullable_count = nullable;
  type->any_count = any;

  // Inherited static and abstract functions are not callable through the
  // type, so it may redeclare the first and implement the second.
  qv_program_map__clear(&type->functions.map);
  for (uint32_t i = 0; i < total_functions; i++) {
    const qv_program_function_t *f = &program->functions.data[functions[i]];
    if (f->name == 0) continue;
    if (f->owner != t && (f->is_static || f->is_abstract)) continue;
    // What remains are the type's own functions and inherited ones with a body, so a type cannot
    // replace a body it inherits.
    if (!qv_program_map__put_new(&type->functions.map, functions[i], f->name)) {
      const qv_program_function_t *first = &program->functions.data[qv_program_map__get(&type->functions.map, f->name)];
      return qv_resolver__fail_clash(r, QV_CERR_IMPORT_CONFLICT_FUNCTION, f->pos, f->name,
                                     {"function", 0, 0, f->pos}, {"inherited function", 0, 0, first->pos});
    }
  }
  return true;
}

void add_symbol(qv_buffer_t *b, const qv_program_t *program, uint32_t symbol) {
  const qv_program_symbol_t *s = qv_program__get_symbol(program, symbol);
  qv_buffer__add_str(b, s->bytes, s->length);
}

// A function that writes an abstract one is called with the arguments
// the abstract declaration takes: it must declare as many parameters.
bool written_with_its_parameters(qv_resolver_t *r, const qv_program_function_t *abstract_fn, uint32_t written) {
  const qv_program_t *program = r->program;
  const qv_program_function_t *w = &program->functions.data[written];
  if (w->param_count == abstract_fn->param_count) return true;
  // An error is already recorded: its detail must not get the text of a second one appended. The
  // same test stands before the other places that write to the detail directly.
  if (r->ctx->error_code != 0) return false;
  qv_buffer_t *detail = &r->ctx->error_detail;
  qv_buffer__add_cstr(detail, "type ");
  add_symbol(detail, program, program->types.data[w->owner].name);
  qv_buffer__add_cstr(detail, " writes the function ");
  add_symbol(detail, program, w->name);
  qv_buffer__add_cstr(detail, " with ");
  qv_buffer__add_int(detail, w->param_count, 0);
  qv_buffer__add_cstr(detail, w->param_count == 1 ? " parameter, but " : " parameters, but ");
  add_symbol(detail, program, program->types.data[abstract_fn->owner].name);
  qv_buffer__add_cstr(detail, " declares it with ");
  qv_buffer__add_int(detail, abstract_fn->param_count, 0);
  qv_buffer__add_cstr(detail, ": a call through ");
  add_symbol(detail, program, program->types.data[abstract_fn->owner].name);
  qv_buffer__add_cstr(detail, " would pass ");
  qv_buffer__add_int(detail, abstract_fn->param_count, 0);
  qv_buffer__add_cstr(detail, abstract_fn->param_count == 1 ? " argument" : " arguments");
  // The whole message is in the detail by now, so no further text is passed.
  return qv_resolver__fail(r, QV_CERR_SYNTAX, w->pos, nullptr, nullptr, nullptr);
}

// A type that can be built has a body for every function called through
// it: an abstract function, its own or inherited, must be written by it or
// by a nearer parent, with the parameters the abstract one declares.
bool abstract_functions_written(qv_resolver_t *r, uint32_t t) {
  const qv_program_t *program = r->program;
  const qv_program_type_t *type = &program->types.data[t];
  if (type->is_native || type->is_placeholder) return true;
  // The table still lists inherited abstract functions, while the map holds the function a call
  // reaches. If A declares f abstract, B writes it and C extends B, C's table has both and its map
  // leads from f to B's, so C passes.
  for (uint32_t i = 0; i < type->functions.table.size; i++) {
    const uint32_t id = type->functions.table.data[i];
    const qv_program_function_t *f = &program->functions.data[id];
    if (!f->is_abstract || f->is_static || f->name == 0) continue;
    uint32_t written = 0;
    if (qv_program_map__get_key(&type->functions.map, f->name, qv_program_map__hash_off(f->name), &written) &&
        !program->functions.data[written].is_abstract) {
      if (!written_with_its_parameters(r, f, written)) return false;
      continue;
    }
    // An abstract type may leave functions unwritten, but those it does write have had their
    // parameters checked above.
    if (type->is_abstract) continue;
    if (r->ctx->error_code != 0) return false;
    qv_buffer_t *detail = &r->ctx->error_detail;
    qv_buffer__add_cstr(detail, "type ");
    qv_buffer__add_str(detail, qv_program__get_symbol(program, type->name)->bytes,
                       qv_program__get_symbol(program, type->name)->length);
    if (f->owner == t) {
      qv_buffer__add_cstr(detail, " is not abstract and cannot declare the abstract function ");
      return qv_resolver__fail_name(r, QV_CERR_SYNTAX, f->pos, nullptr, f->name,
                                    ": declare the type abstract or give the function a body");
    }
    qv_buffer__add_cstr(detail, " does not write the abstract function ");
    qv_buffer__add_str(detail, qv_program__get_symbol(program, f->name)->bytes,
                       qv_program__get_symbol(program, f->name)->length);
    qv_buffer__add_cstr(detail, " of ");
    // The missing body belongs to this type, so the error points to where it names its parent, not
    // to the declaration in the ancestor.
    const qv_program_pos_t at = t < r->extends_count ? r->extends_at[t] : f->pos;
    return qv_resolver__fail_name(r, QV_CERR_SYNTAX, at, nullptr, program->types.data[f->owner].name,
                                  ": write it, or declare the type abstract");
  }
  return true;
}

}  // namespace

extern "C" {

// First pass over the unresolved references: settles parents, result types and field types in the
// order they were recorded and leaves the other kinds for qv_resolver__references.
bool qv_resolver__declared_types(qv_resolver_t *r) {
  qv_program_t *program = r->program;
  r->extends_count = program->types.size;
  if (r->extends_count != 0) {
    // The array is zero-filled and indexed by type id, so a type that names no parent has an empty
    // position.
    r->extends_at = static_cast<qv_program_pos_t *>(qv_calloc_tls(sizeof(qv_program_pos_t) * r->extends_count));
    if (r->extends_at == nullptr) qv_memory__fatal("type positions", sizeof(qv_program_pos_t) * r->extends_count);
  }
  auto &un = r->ctx->unresolved;
  for (uint32_t i = 0; i < un.count; i++) {
    qv_program_unresolved_t *ref = &un.data[i];
    bool ok = true;
    switch (ref->kind) {
      case QV_UNRES_PARENT:
        ok = parent_type(r, ref);
        break;
      case QV_UNRES_RESULT_TYPE:
        ok = result_type(r, ref);
        break;
      case QV_UNRES_FIELD_TYPE:
        ok = field_type(r, ref);
        break;
      default:
        continue;
    }
    if (!ok) return false;
    // Marks the reference as settled, so the second pass skips it and does not take the id now
    // stored for a name.
    ref->kind = 0;
  }
  return true;
}

// Needs parents already resolved to ids. Type id 0 means no type, so the loops that lay out and
// check start at 1.
bool qv_resolver__layouts(qv_resolver_t *r) {
  qv_program_t *program = r->program;
  const uint32_t n = program->types.size;
  if (n == 0) return true;
  auto *own = static_cast<OwnCounts *>(qv_calloc_tls(sizeof(OwnCounts) * n));
  if (own == nullptr) qv_memory__fatal("type layouts", sizeof(OwnCounts) * n);
  // All counts are taken before the first layout, since lay_out reads those of the ancestors as
  // well as those of the type itself.
  for (uint32_t t = 0; t < n; t++) {
    own[t].fields = program->types.data[t].fields.table.size;
    own[t].functions = program->types.data[t].functions.table.size;
  }
  bool ok = true;
  for (uint32_t t = 1; t < n && ok; t++) {
    if (program->types.data[t].parent != 0) ok = lay_out(r, t, own);
  }
  qv_free_tls(own, sizeof(OwnCounts) * n);
  // A separate loop, run after the layouts, because the check reads the finished function table
  // and map of each type.
  for (uint32_t t = 1; t < n && ok; t++) ok = abstract_functions_written(r, t);
  return ok;
}

// Gives each module variable its type id and copies that to the variable's field in the root type,
// whose numbering is then redone.
bool qv_resolver__module_vars(qv_resolver_t *r) {
  qv_program_t *program = r->program;
  // The count starts over because the loop below numbers the root's fields of any value again;
  // they are numbered in module order, not in the order of the fields.
  program->types.data[r->root].any_count = 0;
  for (uint32_t m = 1; m < program->modules.table.size; m++) {
    qv_program_mod_var_table_t &vars = program->modules.table.data[m].vars;
    for (uint32_t k = 0; k < vars.size; k++) {
      qv_program_mod_var_t *v = &vars.data[k];
      const uint32_t id = qv_resolver__lookup_type(r, m, v->type);
      if (id == 0) return qv_resolver__fail_type(r, v->type_pos, v->type);
      v->type = id;
      qv_program_type_t *root = &program->types.data[r->root];
      qv_program_field_t *f = &root->fields.table.data[v->root_field];
      f->type = id;
      // Variables are nullable whatever their type, so each takes part in the null numbering
      // below, which has to wait until this loop has marked them.
      f->nullable = 1;
      if (f->tag == QV_ANY) f->any_index = root->any_count++;
    }
  }
  qv_program_type_t *root = &program->types.data[r->root];
  uint32_t nullable = 0;
  for (uint32_t i = 0; i < root->fields.table.size; i++) {
    qv_program_field_t *f = &root->fields.table.data[i];
    if (f->nullable) f->null_index = nullable++;
  }
  root->nullable_count = nullable;
  // The layout follows the fields it now has; linking computes it again.
  qv_object__link(root);
  return true;
}

}  // extern "C"
