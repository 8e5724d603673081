// The second pass of the resolver: functions, qualified names, module
// variables, the types of ops, parameter types, the fields object literals
// set and the check that every literal sets the fields it must.
#include <cstring>

#include "compiler/opcodes.h"
#include "compiler/resolver.h"
#include "qv/memory.h"

namespace {

// Walks the unresolved references in order and writes what each name stands for into the op words
// or the function's parameter types. Parents and layouts must be settled before, because field
// indices stored in ops count inherited fields too. Each handler either patches its target or
// records an error and returns false, which ends the walk. The records of one object literal work
// together: its type record holds a set of bits, field records mark it, and the closing record
// checks it and frees it.
qv_program_op_t *op_at(qv_program_t *program, uint32_t index) {
  qv_program__ops_changed(program);
  return index != 0 && index < program->ops.count ? &program->ops.words[index] : nullptr;
}

bool inconsistent(qv_resolver_t *r, const qv_program_unresolved_t *ref) {
  return qv_resolver__fail(r, QV_CERR_SYNTAX, qv_resolver__ref_pos(ref), "inconsistent reference", nullptr,
                           nullptr);
}

// The module whose scope settles a function name: 0 stands for the module
// the name was written in.
uint32_t function_module(const qv_program_unresolved_t *ref) {
  return ref->module != 0 ? ref->module : ref->pos_module;
}

// Stores a 64-bit operand in the space of one op: the low half goes to opcode and the high half to
// arg. A function id such as 9 thus becomes opcode 9 and arg 0.
void set_word(qv_program_op_t *word, uint64_t value) {
  word->opcode = (uint32_t)value;
  word->arg = (uint32_t)(value >> 32);
}

void add_symbol(qv_buffer_t *b, const qv_program_t *program, uint32_t symbol) {
  const qv_program_symbol_t *s = qv_program__get_symbol(program, symbol);
  qv_buffer__add_str(b, s->bytes, s->length);
}

// "1 argument", "2 arguments".
void add_count(qv_buffer_t *b, uint32_t n, const char *one, const char *many) {
  qv_buffer__add_int(b, n, 0);
  qv_buffer__add_char(b, ' ');
  qv_buffer__add_cstr(b, n == 1 ? one : many);
}

// `X::f` where X names a type before it names a module: when a module X
// sees a function f, say why that module is not reached.
void add_hidden_module(qv_buffer_t *b, qv_resolver_t *r, uint32_t type, uint32_t name, uint32_t member) {
  const qv_program_t *program = r->program;
  const qv_program_scope_t *scope = qv_resolver__scope(r, qv_program__resolve_module(program, name));
  // Adds nothing unless a module of that name really sees the function, so the hint appears only
  // where the type hides something the call could have meant.
  if (scope == nullptr || qv_program_map__get(&scope->functions, member) == 0) return;
  qv_buffer__add_cstr(b, "; here ");
  add_symbol(b, program, name);
  qv_buffer__add_cstr(b, " names the type ");
  const uint32_t owner = program->types.data[type].module;
  // The type is written with its module in front only when it has a valid one; module 0 gives the
  // bare name.
  if (owner != 0 && owner < program->modules.table.size) {
    add_symbol(b, program, program->modules.table.data[owner].name);
    qv_buffer__add_cstr(b, "::");
  }
  add_symbol(b, program, name);
  qv_buffer__add_cstr(b, ", which comes before the module ");
  add_symbol(b, program, name);
  qv_buffer__add_cstr(b, ": import the function (use ");
  add_symbol(b, program, name);
  qv_buffer__add_cstr(b, "::");
  add_symbol(b, program, member);
  qv_buffer__add_cstr(b, ";) and write its name alone, or give the module's file another name");
}

// A call whose function is known: it must pass as many arguments as the
// function declares parameters (the machine would refuse it when it runs).
bool check_arguments(qv_resolver_t *r, const qv_program_unresolved_t *ref, uint32_t fn, const char *prefix) {
  // The field holds the number of arguments plus one, so that 0 can mean that no count was
  // recorded. A call with two arguments has 3 here, and one with none has 1 and is still checked.
  if (ref->call_args == 0) return true;
  const uint32_t passed = ref->call_args - 1;
  const qv_program_function_t &f = r->program->functions.data[fn];
  if (passed == f.param_count) return true;
  if (r->ctx->error_code != 0) return false;
  qv_buffer_t *detail = &r->ctx->error_detail;
  qv_buffer__add_cstr(detail, prefix);
  // For a static call the owner is the name before '::' and is printed too. A wrong plain call
  // reads "function name: f; it takes 1 argument and the call passes 2".
  if (ref->kind == QV_UNRES_STATIC_CALL) {
    add_symbol(detail, r->program, ref->owner);
    qv_buffer__add_cstr(detail, "::");
  }
  add_symbol(detail, r->program, ref->member);
  qv_buffer__add_cstr(detail, "; it takes ");
  add_count(detail, f.param_count, "argument", "arguments");
  qv_buffer__add_cstr(detail, " and the call passes ");
  qv_buffer__add_int(detail, passed, 0);
  return qv_resolver__fail(r, QV_CERR_UNRESOLVED_FUNCTION, qv_resolver__ref_pos(ref), nullptr, nullptr, nullptr);
}

// The error detail "function name: f; f" of a call by name, for a hint
// about what f is to follow.
qv_buffer_t *function_name_detail(qv_resolver_t *r, const qv_program_unresolved_t *ref) {
  qv_buffer_t *detail = &r->ctx->error_detail;
  qv_buffer__add_cstr(detail, "function name: ");
  add_symbol(detail, r->program, ref->member);
  qv_buffer__add_cstr(detail, "; ");
  add_symbol(detail, r->program, ref->member);
  return detail;
}

// The error detail "static function name: X::f" of a static call.
qv_buffer_t *static_name_detail(qv_resolver_t *r, const qv_program_unresolved_t *ref) {
  qv_buffer_t *detail = &r->ctx->error_detail;
  qv_buffer__add_cstr(detail, "static function name: ");
  add_symbol(detail, r->program, ref->owner);
  qv_buffer__add_cstr(detail, "::");
  add_symbol(detail, r->program, ref->member);
  return detail;
}

// `T::f(...)`: a static function of a type, or `m::f(...)`: a function
// that the module m sees.
bool static_call(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  const qv_program_pos_t pos = qv_resolver__ref_pos(ref);
  // Here ref->op is the index of the operand word itself, whereas for a static value it is the
  // index of the op and the operand follows.
  qv_program_op_t *word = op_at(program, ref->op);
  if (word == nullptr) return inconsistent(r, ref);
  const uint32_t type = qv_resolver__lookup_type(r, function_module(ref), ref->owner);
  uint32_t fn = type == 0 ? 0 : qv_program_type__resolve_function(&program->types.data[type], ref->member);
  bool from_module = false;
  // A module is tried only when no type has the name. A type without the function does not fall
  // back to the module; the error explains that instead.
  if (type == 0) {
    const qv_program_scope_t *scope = qv_resolver__scope(r, qv_program__resolve_module(program, ref->owner));
    fn = scope == nullptr ? 0 : qv_program_map__get(&scope->functions, ref->member);
    from_module = fn != 0;
  }
  if (fn == 0) {
    if (r->ctx->error_code != 0) return false;
    qv_buffer_t *detail = static_name_detail(r, ref);
    if (type != 0) add_hidden_module(detail, r, type, ref->owner, ref->member);
    return qv_resolver__fail(r, QV_CERR_UNRESOLVED_FUNCTION, pos, nullptr, nullptr, nullptr);
  }
  // Functions reached through a type must be static, because the call supplies no object. Those
  // found in a module's scope skip this test and the next.
  if (!from_module && !program->functions.data[fn].is_static) {
    if (r->ctx->error_code != 0) return false;
    qv_buffer_t *detail = &r->ctx->error_detail;
    qv_buffer__add_cstr(detail, "static function name: ");
    add_symbol(detail, program, ref->owner);
    return qv_resolver__fail_name(r, QV_CERR_STATIC_CALL, pos, "::", ref->member, nullptr);
  }
  if (!from_module && program->functions.data[fn].is_abstract) {
    // No body to run: the call would fail every time it is reached.
    if (r->ctx->error_code != 0) return false;
    static_name_detail(r, ref);
    return qv_resolver__fail(r, QV_CERR_UNRESOLVED_FUNCTION, pos,
                             "; it is abstract and has no body: call it through a type that writes it", nullptr,
                             nullptr);
  }
  // The arguments are checked before the word is written, so a refused call leaves the op
  // unpatched.
  if (!check_arguments(r, ref, fn, "static function name: ")) return false;
  set_word(word, fn);
  return true;
}

// `X::Y` used as a value: an enum value, a static constant or a static
// function of a type, or a function that a module sees.
bool static_value(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  const qv_program_pos_t pos = qv_resolver__ref_pos(ref);
  // Two words are patched: the op, whose arg tells the kind of value, and the word after it, which
  // holds the value. Both must exist before either is changed.
  qv_program_op_t *op = op_at(program, ref->op);
  qv_program_op_t *word = op_at(program, ref->op + 1);
  if (op == nullptr || word == nullptr) return inconsistent(r, ref);

  const uint32_t type = qv_resolver__lookup_type(r, ref->module, ref->owner);
  if (type != 0) {
    const qv_program_type_t *t = &program->types.data[type];
    uint32_t index = 0;
    // Static fields are looked up before functions, so an enum value or constant wins over a
    // static function of the same name.
    if (qv_program__resolve_static_field(t, ref->member, &index)) {
      const qv_program_static_field_t &s = t->statics.table.data[index];
      if (t->is_enum) {
        op->arg = QV_ENUM;
        // An enum value is its type and its index packed together: type 7 with index 2 puts 7 in
        // the word's opcode and 2 in its arg.
        set_word(word, (uint64_t)type | ((uint64_t)index << 32));
      } else if (s.tag == QV_OBJECT) {
        // A String constant is its text's symbol; the second word becomes
        // an op of its own so that both words still execute.
        op->opcode = QV_OP_LOAD_STR;
        op->arg = (uint32_t)s.value;
        set_word(word, qv_program_op__make(QV_OP_NOOP, 0));
      } else {
        // Other constants are stored as they are, with their tag in the op telling how the 64 bits
        // are to be read.
        op->arg = s.tag;
        set_word(word, s.value);
      }
      return true;
    }
    const uint32_t fn = qv_program_type__resolve_function(t, ref->member);
    // A function that is not static falls through with fn still set, which is how the error below
    // tells a method from an unknown name.
    if (fn != 0 && program->functions.data[fn].is_static) {
      op->arg = QV_FUNCTION;
      set_word(word, fn);
      return true;
    }
    if (r->ctx->error_code != 0) return false;
    qv_buffer_t *detail = &r->ctx->error_detail;
    qv_buffer__add_cstr(detail, "static name: ");
    add_symbol(detail, program, ref->owner);
    qv_buffer__add_cstr(detail, "::");
    add_symbol(detail, program, ref->member);
    // A method is no value of the type: it runs on one of its objects.
    if (fn != 0)
      qv_buffer__add_cstr(detail, "; it is a method, called on an object of the type");
    else
      add_hidden_module(detail, r, type, ref->owner, ref->member);
    return qv_resolver__fail(r, QV_CERR_UNRESOLVED_FIELD, pos, nullptr, nullptr, nullptr);
  }
  const uint32_t module = qv_program__resolve_module(program, ref->owner);
  const qv_program_scope_t *scope = qv_resolver__scope(r, module);
  const uint32_t fn = scope == nullptr ? 0 : qv_program_map__get(&scope->functions, ref->member);
  // The name is a module, so the missing part is the function. When there is neither a type nor a
  // module of that name, the error is about the name before '::' instead.
  if (fn == 0 && scope != nullptr) {
    if (r->ctx->error_code != 0) return false;
    qv_buffer_t *detail = &r->ctx->error_detail;
    qv_buffer__add_cstr(detail, "function name: ");
    add_symbol(detail, program, ref->owner);
    return qv_resolver__fail_name(r, QV_CERR_UNRESOLVED_FUNCTION, pos, "::", ref->member, nullptr);
  }
  if (fn == 0) return qv_resolver__fail_type(r, pos, ref->owner);
  op->arg = QV_FUNCTION;
  set_word(word, fn);
  return true;
}

// Settles a call by plain name. Functions of the scope come first; variables and types are looked
// up only to explain why the name cannot be called.
bool call(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_op_t *word = op_at(r->program, ref->op);
  if (word == nullptr) return inconsistent(r, ref);
  const qv_program_scope_t *scope = qv_resolver__scope(r, function_module(ref));
  const uint32_t fn = scope == nullptr ? 0 : qv_program_map__get(&scope->functions, ref->member);
  uint32_t field = 0;
  // Whether the variable exists is told by the return value and not by the index, so an index of 0
  // is not mistaken for a missing name.
  if (fn == 0 && scope != nullptr &&
      qv_program_map__get_key(&scope->vars, ref->member, qv_program_map__hash_off(ref->member), &field)) {
    // A module variable is no function; a function value it holds is
    // called from a local.
    if (r->ctx->error_code != 0) return false;
    function_name_detail(r, ref);
    return qv_resolver__fail(r, QV_CERR_UNRESOLVED_FUNCTION, qv_resolver__ref_pos(ref),
                             " is a module variable: to call the function it holds, copy it into a local first",
                             nullptr, nullptr);
  }
  if (fn == 0) {
    // `P(...)` where P is a type: objects are built by literals.
    const uint32_t type = scope == nullptr ? 0 : qv_resolver__lookup_type(r, function_module(ref), ref->member);
    const qv_program_type_t *t = type == 0 ? nullptr : &r->program->types.data[type];
    // Native types get no hint and end in the plain error below. The enum test comes before the
    // abstract one, so an enum that is also abstract gets the text about its values.
    const char *hint = t == nullptr || t->is_native ? nullptr
                       : t->is_enum                ? " is an enum: its values are written with '::' after its name"
                       : t->is_abstract            ? " is an abstract type: objects are built from the types that extend it"
                                                   : " is a type: its objects are written as literals, ";
    if (hint != nullptr) {
      if (r->ctx->error_code != 0) return false;
      qv_buffer_t *detail = function_name_detail(r, ref);
      qv_buffer__add_cstr(detail, hint);
      // Only a type whose objects can be built gets an example. For Point the text ends "its
      // objects are written as literals, Point { field: value, ... }".
      if (!t->is_enum && !t->is_abstract) {
        add_symbol(detail, r->program, ref->member);
        qv_buffer__add_cstr(detail, " { field: value, ... }");
      }
      return qv_resolver__fail(r, QV_CERR_UNRESOLVED_FUNCTION, qv_resolver__ref_pos(ref), nullptr, nullptr, nullptr);
    }
    return qv_resolver__fail_name(r, QV_CERR_UNRESOLVED_FUNCTION, qv_resolver__ref_pos(ref), "function name: ",
                                  ref->member, nullptr);
  }
  if (!check_arguments(r, ref, fn, "function name: ")) return false;
  set_word(word, fn);
  return true;
}

// Puts the index of a module variable into the op's arg. A name that is no variable gets the most
// specific explanation available, from a type, from `this` or from what a lambda cannot see.
bool module_var(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_op_t *op = op_at(r->program, ref->op);
  if (op == nullptr) return inconsistent(r, ref);
  const qv_program_scope_t *scope = qv_resolver__scope(r, function_module(ref));
  uint32_t field = 0;
  // Names hidden by a lambda skip this block, since their explanation is given further down. Being
  // hidden is not an error in itself: if the module has a variable of that name, it is used.
  if (scope != nullptr && ref->hidden_name != QV_HIDDEN_LOCAL && ref->hidden_name != QV_HIDDEN_THIS &&
      !qv_program_map__get_key(&scope->vars, ref->member, qv_program_map__hash_off(ref->member), &field)) {
    // A type's name used as a value (`Color.red`), or `this` where there is none.
    const uint32_t type = qv_resolver__lookup_type(r, function_module(ref), ref->member);
    const qv_program_symbol_t *name = qv_program__get_symbol(r->program, ref->member);
    if (type != 0 || (name->length == 4 && memcmp(name->bytes, "this", 4) == 0)) {
      if (r->ctx->error_code != 0) return false;
      qv_buffer_t *detail = &r->ctx->error_detail;
      qv_buffer__add_cstr(detail, "var name: ");
      add_symbol(detail, r->program, ref->member);
      if (type == 0) {
        qv_buffer__add_cstr(detail, "; `this` is the object of a method, and a static or module function has none");
      } else {
        qv_buffer__add_cstr(detail, "; it is a type: its values and static functions are reached with '::'");
        // `T.m` reads the field m of the value T: name the form that was meant.
        const qv_program_op_t *next = op_at(r->program, ref->op + 1);
        // The op after this one tells whether a field is read from the name. For `Color.red` its
        // arg is the symbol red, and the message ends "as in Color::red".
        if (next != nullptr && next->opcode == QV_OP_READ_NFIELD) {
          qv_buffer__add_cstr(detail, ", as in ");
          add_symbol(detail, r->program, ref->member);
          qv_buffer__add_cstr(detail, "::");
          add_symbol(detail, r->program, next->arg);
        }
      }
      return qv_resolver__fail(r, QV_CERR_UNRESOLVED_VAR, qv_resolver__ref_pos(ref), nullptr, nullptr, nullptr);
    }
  }
  // The lookup is made here for hidden names as well, which the block above passed over, and it
  // fills in the index stored below.
  if (scope == nullptr ||
      !qv_program_map__get_key(&scope->vars, ref->member, qv_program_map__hash_off(ref->member), &field))
    return qv_resolver__fail_name(
        r, QV_CERR_UNRESOLVED_VAR, qv_resolver__ref_pos(ref), "var name: ", ref->member,
        ref->hidden_name == QV_HIDDEN_LOCAL ? "; a lambda sees its parameters, its own variables and the module's "
                                              "names, not the local variables of the function that writes it"
        : ref->hidden_name == QV_HIDDEN_THIS ? "; a lambda does not see the `this` of the method that writes it"
                                             : nullptr);
  op->arg = field;
  return true;
}

// Writes the type id into the op but leaves the name in the record, because literal_check looks it
// up again from there.
bool op_type(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  const qv_program_pos_t pos = qv_resolver__ref_pos(ref);
  qv_program_op_t *op = op_at(program, ref->op);
  if (op == nullptr) return inconsistent(r, ref);
  const uint32_t type = qv_resolver__lookup_type(r, ref->module, ref->owner);
  if (type == 0) return qv_resolver__fail_type(r, pos, ref->owner);
  // Only building an object needs a type that is not abstract; other ops may name an abstract one.
  if (op->opcode == QV_OP_PUSH_OBJ && program->types.data[type].is_abstract)
    return qv_resolver__fail_name(r, QV_CERR_ABSTRACT_TYPE, pos, "type name: ", ref->owner,
                                  program->types.data[type].is_enum
                                      ? "; it is an enum, whose values are written with '::' after its name"
                                      : nullptr);
  op->arg = type;
  return true;
}

// The owner is a function id and the member is the position of the parameter, not a name. The
// type's name is read from the function and replaced there by the id.
bool param_type(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  // The position is checked against the fixed limit on parameters, because it indexes both
  // param_types and param_nullable.
  if (ref->owner == 0 || ref->owner >= program->functions.size || ref->member >= QV_MAX_PARAMS)
    return inconsistent(r, ref);
  qv_program_function_t *f = &program->functions.data[ref->owner];
  const uint32_t name = f->param_types[ref->member];
  // A generic parameter of the function's type hides a type of the same
  // name, as it does in the type's generic arguments.
  uint32_t id = 0;
  if (qv_resolver__is_generic_param(program, f->owner, name)) {
    id = qv_resolver__any_type(r, ref->module);
    // A parameter typed by a generic parameter takes any value, and null is among them.
    if (id != 0) f->param_nullable[ref->member] = 1;
  } else {
    id = qv_resolver__lookup_type(r, ref->module, name);
  }
  if (id == 0) return qv_resolver__fail_type(r, qv_resolver__ref_pos(ref), name);
  f->param_types[ref->member] = id;
  return true;
}

// The object-literal record (kind 5) a field store or a check points to.
qv_program_unresolved_t *literal_of(qv_resolver_t *r, const qv_program_unresolved_t *ref) {
  auto &un = r->ctx->unresolved;
  // A reference outside the list or to a record of another kind gives null, which the callers
  // report as inconsistent. The kind must therefore stay in place after op_type has settled the
  // record.
  if (ref->literal >= un.count) return nullptr;
  qv_program_unresolved_t *lit = &un.data[ref->literal];
  return lit->kind == QV_UNRES_OP_TYPE ? lit : nullptr;
}

// Handles one `field: value` of a literal: stores the field's index in the op and marks the field
// in the set kept by the literal's record, so that literal_check can see it later.
bool literal_field(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  const qv_program_pos_t pos = qv_resolver__ref_pos(ref);
  qv_program_op_t *op = op_at(program, ref->op);
  qv_program_unresolved_t *lit = literal_of(r, ref);
  if (op == nullptr || lit == nullptr) return inconsistent(r, ref);
  const uint32_t type = qv_resolver__lookup_type(r, ref->module, ref->owner);
  if (type == 0) return qv_resolver__fail_type(r, pos, ref->owner);
  const qv_program_type_t *t = &program->types.data[type];
  uint32_t field = 0;
  if (!qv_program__resolve_field(t, ref->member, &field)) {
    if (r->ctx->error_code != 0) return false;
    qv_buffer_t *detail = &r->ctx->error_detail;
    qv_buffer__add_cstr(detail, "field name: ");
    add_symbol(detail, program, ref->member);
    return qv_resolver__fail_name(r, QV_CERR_UNRESOLVED_FIELD, pos, " in type: ", t->name, nullptr);
  }
  op->arg = field;
  if (lit->bits == nullptr) {
    // One bit for each field, rounded up to bytes: 8 fields need (8 - 1) / 8 + 1 = 1 byte and 9
    // need 2. The size is at least 1 here, since a field was just found in the table.
    const uint32_t size = (t->fields.table.size - 1) / 8 + 1;
    lit->bits = static_cast<uint8_t *>(qv_calloc_tls(size));
    if (lit->bits == nullptr) qv_memory__fatal("object literal fields", size);
    lit->bits_size = size;
  }
  if (field / 8 < lit->bits_size) {
    // Field 10 is bit 2 of byte 1, which is the value 4.
    const uint8_t bit = (uint8_t)(1u << (field % 8));
    // A field given twice: only the last value would be kept.
    if ((lit->bits[field / 8] & bit) != 0) {
      if (r->ctx->error_code != 0) return false;
      qv_buffer_t *detail = &r->ctx->error_detail;
      qv_buffer__add_cstr(detail, "field name: ");
      add_symbol(detail, program, ref->member);
      return qv_resolver__fail_name(r, QV_CERR_FIELD_DECLARED, pos, " in type: ", t->name,
                                    ", given twice in the object");
    }
    lit->bits[field / 8] |= bit;
  }
  return true;
}

// Runs on the record that closes a literal and relies on the literal's field records standing
// before it in the list; a field marked later would be reported as missing.
bool literal_check(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  const qv_program_pos_t pos = qv_resolver__ref_pos(ref);
  qv_program_unresolved_t *lit = literal_of(r, ref);
  if (lit == nullptr) return inconsistent(r, ref);
  // The module and the type's name come from the literal's own record, not from the closing one.
  const uint32_t type = qv_resolver__lookup_type(r, lit->module, lit->owner);
  if (type == 0) return qv_resolver__fail_type(r, pos, lit->owner);
  const qv_program_type_t *t = &program->types.data[type];
  if (t->is_primitive)
    return qv_resolver__fail(r, QV_CERR_SYNTAX, pos, "primitive object should initialized using literals or static new functions",
                             nullptr, nullptr);
  // The table includes inherited fields, so a literal must also set those of the ancestors.
  for (uint32_t i = 0; i < t->fields.table.size; i++) {
    const qv_program_field_t &f = t->fields.table.data[i];
    // The set is created by the first field, so for an empty literal it is null and no field
    // counts as set. Such a literal passes only if its fields are nullable or it has none.
    const bool set = lit->bits != nullptr && i / 8 < lit->bits_size && (lit->bits[i / 8] & (1u << (i % 8))) != 0;
    if (f.nullable || set) continue;
    if (r->ctx->error_code != 0) return false;
    qv_buffer_t *detail = &r->ctx->error_detail;
    qv_buffer__add_cstr(detail, "field: ");
    const qv_program_symbol_t *name = qv_program__get_symbol(program, f.name);
    qv_buffer__add_str(detail, name->bytes, name->length);
    return qv_resolver__fail_name(r, QV_CERR_NULLABLE_FIELD, pos, " in type: ", t->name, nullptr);
  }
  // The set has served its purpose once the check passes. The pointer and size are cleared with
  // it, so the record does not keep an address that was freed.
  if (lit->bits != nullptr) qv_free_tls(lit->bits, lit->bits_size);
  lit->bits = nullptr;
  lit->bits_size = 0;
  return true;
}

}  // namespace

extern "C" {

// Second pass, over the same list as qv_resolver__declared_types and after it. It stops at the
// first failure. Unlike the first pass it does not reset the kind of a settled record, because
// literal_of recognizes a literal by it.
bool qv_resolver__references(qv_resolver_t *r) {
  auto &un = r->ctx->unresolved;
  for (uint32_t i = 0; i < un.count; i++) {
    qv_program_unresolved_t *ref = &un.data[i];
    bool ok = true;
    switch (ref->kind) {
      case QV_UNRES_STATIC_CALL:
        ok = static_call(r, ref);
        break;
      case QV_UNRES_STATIC_VALUE:
        ok = static_value(r, ref);
        break;
      case QV_UNRES_CALL:
        ok = call(r, ref);
        break;
      case QV_UNRES_MODULE_VAR:
        ok = module_var(r, ref);
        break;
      case QV_UNRES_OP_TYPE:
        // For a literal this only sets the type of the op; its fields and its end have records of
        // their own.
        ok = op_type(r, ref);
        break;
      case QV_UNRES_PARAM_TYPE:
        ok = param_type(r, ref);
        break;
      case QV_UNRES_LITERAL_FIELD:
        ok = literal_field(r, ref);
        break;
      case QV_UNRES_S_TYPE:
        ok = qv_resolver__type_reference(r, ref);
        break;
      case QV_UNRES_LITERAL_END:
        ok = literal_check(r, ref);
        break;
      default:
        break;  // settled by the first pass
    }
    if (!ok) return false;
  }
  return true;
}

}  // extern "C"
