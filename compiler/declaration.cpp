// Module-level declarations: the pragma header, types with their fields and
// methods, enums, module variables and use declarations.
#include <cctype>
#include <cstring>
#include <string>

#include "compiler/compiler.h"

namespace {

bool syntax_error(qv_program_compiler_context_t *ctx) {
  qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
  return false;
}

// Discards the state without setting an error, which is how a form declines text that may belong
// to another one.
bool fail(qv_program_compiler_context_t *ctx) {
  qv_compiler__fail_state(ctx);
  return false;
}

// A form that cannot go on after its opening: syntax error, state discarded.
bool fail_syntax(qv_program_compiler_context_t *ctx) {
  // The first error wins, so this plain syntax error counts only when no more precise one was set
  // before it.
  syntax_error(ctx);
  return fail(ctx);
}

// A false result means nothing was pushed, so callers return at once and do not call fail. Blanks
// are skipped before the push, in the parent's state, so they stay skipped when the form is
// discarded and the next form starts right at the token.
bool begin(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  return true;
}

// The position of the next token.
qv_program_pos_t next_position(qv_program_compiler_context_t *ctx) {
  qv_compiler__peek(ctx);
  return qv_compiler__position(ctx);
}

// "<what> <name> is already declared in this module", on the name.
void already_declared(qv_program_compiler_context_t *ctx, const qv_compiler_state_t *at, const char *what,
                      uint32_t name) {
  const qv_program_symbol_t *s = qv_program__get_symbol(ctx->program, name);
  std::string detail = std::string(what) + " " + std::string(s->bytes, s->length) + " is already declared in this module";
  qv_compiler__syntax_error_at(ctx, at, detail.c_str());
}

bool symbol_is(const qv_program_t *program, uint32_t symbol, const char *text) {
  const qv_program_symbol_t *s = qv_program__get_symbol(program, symbol);
  // The lengths are compared first, so memcmp stays within both texts and a mere prefix does not
  // match.
  return s->length == strlen(text) && memcmp(s->bytes, text, s->length) == 0;
}

// "static name: Type [= constant];" or "name: Type[?];" inside a type body.
bool field(qv_program_compiler_context_t *ctx) {
  if (!begin(ctx)) return false;
  qv_program_t *program = ctx->program;
  qv_compiler_pragmas_t dropped = {};
  if (!qv_compiler__pragmas(ctx, &dropped)) return fail(ctx);
  const bool is_static = qv_compiler__match_keyword(ctx, QV_KW_STATIC);
  const qv_program_pos_t pos = next_position(ctx);
  // A copy, because the top state moves on with reading; a duplicate name is found only at the end
  // and is reported at this place.
  const qv_compiler_state_t name_at = *ctx->states.top;
  // A mismatch here or at the ':' sets no error itself; type_decl then reports that a field or a
  // function was expected.
  if (!qv_compiler__read_symbol(ctx)) return fail(ctx);
  // last_symbol is a single slot that further reading overwrites, so the name is saved before the
  // type is read.
  const uint32_t name = ctx->last_symbol;
  if (!qv_compiler__match_char(ctx, ':')) return fail(ctx);
  uint32_t type = 0;
  if (!qv_compiler__declared_type_ref(ctx, &type)) {
    qv_compiler__type_expected(ctx, "the type of the field after ':'");
    return fail_syntax(ctx);
  }
  const uint32_t s_type = ctx->last_s_type;
  const uint32_t owner = ctx->current_type;

  if (is_static) {
    uint32_t tag = QV_NULL;
    uint64_t value = 0;
    // A '=' that begins "==" does not open a constant. Without a constant the field keeps the tag
    // QV_NULL and the value 0, while a '=' with no constant after it is an error.
    if (qv_compiler__match_char_not(ctx, '=', '=') && !qv_compiler__decl_constant(ctx, &tag, &value)) {
      qv_compiler__expected(ctx, "a constant (a number, a string, a character, true, false or null) after '='");
      return fail_syntax(ctx);
    }
    if (!qv_compiler__match_char(ctx, ';')) {
      qv_compiler__missing_semicolon(ctx, "at the end of the static field");
      return fail_syntax(ctx);
    }
    uint32_t index = 0;
    // Created only after the ';' was seen. False means that the owner already has a static field
    // of this name.
    if (!qv_program__create_type_static_field(program, owner, name, &index)) {
      qv_compiler__declared_twice(ctx, QV_CERR_FIELD_DECLARED, &name_at, "field name: ", name);
      return fail(ctx);
    }
    qv_program_static_field_t *e = &program->types.data[owner].statics.table.data[index];
    e->tag = tag;
    e->value = value;
    qv_compiler_validate_scope(ctx);
    return true;
  }

  const bool nullable = qv_compiler__match_question(ctx);
  if (!qv_compiler__match_char(ctx, ';')) {
    qv_compiler__missing_semicolon(ctx, "at the end of the field");
    return fail_syntax(ctx);
  }
  uint32_t index = 0;
  if (!qv_program__create_type_field(program, owner, name, &index)) {
    qv_compiler__declared_twice(ctx, QV_CERR_FIELD_DECLARED, &name_at, "field name: ", name);
    return fail(ctx);
  }
  qv_program_type_t *t = &program->types.data[owner];
  qv_program_field_t *f = &t->fields.table.data[index];
  f->type = type;
  // Fields of type any and nullable fields are numbered separately, each in order of declaration.
  // With both counts starting at 0, "a: any; b: int?; c: any?;" gives a any_index 0, b null_index
  // 0, and c any_index 1 with null_index 1, leaving both counts at 2.
  if (symbol_is(program, type, "any")) {
    f->tag = QV_ANY;
    f->any_index = t->any_count++;
  } else {
    f->tag = qv_program__symb_to_sbi_type(qv_program__get_symbol(program, type));
  }
  if (nullable) f->null_index = t->nullable_count++;
  f->s_type = s_type;
  f->nullable = nullable ? 1 : 0;
  f->pos = pos;
  // The type is known only by its name so far; the reference tells the resolver which field of
  // which type to complete.
  qv_compiler__unresolved(ctx, QV_UNRES_FIELD_TYPE, 0, owner, index, ctx->current_module);
  qv_compiler_validate_scope(ctx);
  return true;
}

bool type_decl(qv_program_compiler_context_t *ctx) {
  if (!begin(ctx)) return false;
  qv_program_t *program = ctx->program;
  qv_compiler_pragmas_t pragmas = {};
  if (!qv_compiler__pragmas(ctx, &pragmas)) return fail(ctx);
  // The modifiers are matched in this fixed order. After "abstract private type" the word
  // "private" is neither "native" nor "type", so the form declines.
  const bool is_private = qv_compiler__match_keyword(ctx, QV_KW_PRIVATE);
  const bool is_abstract = qv_compiler__match_keyword(ctx, QV_KW_ABSTRACT);
  const bool is_native = qv_compiler__match_keyword(ctx, QV_KW_NATIVE);
  // Up to this keyword the form declines silently: "private var x: int;" gets past the "private"
  // here, is discarded, and is read again from its start by module_var.
  if (!qv_compiler__match_keyword(ctx, QV_KW_TYPE)) return fail(ctx);
  uint32_t id = 0;
  qv_compiler__peek(ctx);
  const qv_compiler_state_t name_at = *ctx->states.top;
  if (!qv_compiler__read_symbol(ctx)) {
    qv_compiler__expected(ctx, "the name of the type after 'type'");
    return fail_syntax(ctx);
  }
  const uint32_t name = ctx->last_symbol;
  // The type is created before its body is read, because the fields need its id as owner. Each
  // failure from here on leaves an error set, so no other form is tried on the same text.
  if (!qv_program_module__create_type(program, ctx->current_module, name, &id)) {
    already_declared(ctx, &name_at, "type", name);
    return fail_syntax(ctx);
  }
  // field takes its owner from current_type, so this must be set before the body loop.
  ctx->current_type = id;

  if (qv_compiler__match_char(ctx, '<')) {
    if (!qv_compiler__read_symbol(ctx)) {
      qv_compiler__expected(ctx, "the name of a type parameter");
      return fail_syntax(ctx);
    }
    program->types.data[id].generic_param1 = ctx->last_symbol;
    if (qv_compiler__match_char(ctx, ',')) {
      if (!qv_compiler__read_symbol(ctx)) {
        qv_compiler__expected(ctx, "the name of a type parameter");
        return fail_syntax(ctx);
      }
      program->types.data[id].generic_param2 = ctx->last_symbol;
    }
    // After a second parameter no further ',' is accepted, so "<A, B, C>" fails here.
    if (!qv_compiler__match_char(ctx, '>')) {
      qv_compiler__expected(ctx, "'>' after the type parameters (two at most)");
      return fail_syntax(ctx);
    }
  }
  if (qv_compiler__match_keyword(ctx, QV_KW_EXTENDS)) {
    uint32_t parent = 0;
    if (!qv_compiler__type_ref(ctx, &parent)) {
      qv_compiler__expected(ctx, "a type after 'extends'");
      return fail_syntax(ctx);
    }
    program->types.data[id].parent = parent;
    // The parent need not be declared yet; the reference leaves the lookup to the resolver.
    qv_compiler__unresolved(ctx, QV_UNRES_PARENT, 0, id, 0, ctx->current_module);
  }
  qv_compiler__peek(ctx);
  // Kept so that a body without its '}' can be reported together with the place where it was
  // opened.
  const qv_compiler_state_t open = *ctx->states.top;
  if (!qv_compiler__match_char(ctx, '{')) {
    qv_compiler__expected(ctx, "'{' to begin the body of the type");
    return fail_syntax(ctx);
  }
  for (;;) {
    const uint8_t c = *qv_compiler__peek(ctx);
    // A zero byte is the end of the text. Leaving the loop on it lets the '}' check below report
    // the unclosed body.
    if (c == '}' || c == 0) break;
    // Functions are tried first. A function that failed with an error must not be read again as a
    // field, hence the test of error_code.
    if (qv_compiler__fn_decl(ctx) || (ctx->error_code == 0 && field(ctx))) {
      // A ';' after a member is optional here, since field has already taken its own.
      qv_compiler__match_char(ctx, ';');
      continue;
    }
    qv_compiler__expected(ctx, "a field (name: type;) or a function in the body of the type");
    return fail_syntax(ctx);
  }
  if (!qv_compiler__match_char(ctx, '}')) {
    qv_compiler__unclosed(ctx, "the body of the type", &open);
    return fail_syntax(ctx);
  }

  // Only ever set here, so one native type marks the module whatever types follow it.
  if (is_native) program->modules.table.data[ctx->current_module].has_natives = 1;
  // Looked up again by id, which stays right even if the type table was reallocated while the body
  // was read.
  qv_program_type_t *t = &program->types.data[id];
  t->is_abstract = is_abstract ? 1 : 0;
  t->is_native = is_native ? 1 : 0;
  t->is_private = is_private ? 1 : 0;
  t->is_unserializable = pragmas.unserializable;
  t->is_primitive = pragmas.primitive;
  // Ends the ownership, so that declarations after the type are not taken as its members.
  ctx->current_type = 0;
  qv_compiler_validate_scope(ctx);
  return true;
}

bool enum_decl(qv_program_compiler_context_t *ctx) {
  if (!begin(ctx)) return false;
  qv_program_t *program = ctx->program;
  qv_compiler_pragmas_t dropped = {};
  if (!qv_compiler__pragmas(ctx, &dropped)) return fail(ctx);
  const bool is_private = qv_compiler__match_keyword(ctx, QV_KW_PRIVATE);
  if (!qv_compiler__match_keyword(ctx, QV_KW_ENUM)) return fail(ctx);
  uint32_t id = 0;
  qv_compiler__peek(ctx);
  const qv_compiler_state_t name_at = *ctx->states.top;
  if (!qv_compiler__read_symbol(ctx)) {
    qv_compiler__expected(ctx, "the name of the enum after 'enum'");
    return fail_syntax(ctx);
  }
  if (!qv_program_module__create_type(program, ctx->current_module, ctx->last_symbol, &id)) {
    already_declared(ctx, &name_at, "type", ctx->last_symbol);
    return fail_syntax(ctx);
  }
  ctx->current_type = id;
  qv_compiler__peek(ctx);
  const qv_compiler_state_t open = *ctx->states.top;
  if (!qv_compiler__match_char(ctx, '{')) {
    qv_compiler__expected(ctx, "'{' to begin the values of the enum");
    return fail_syntax(ctx);
  }
  // An enum without values passes, since '}' may come at once. Every value needs its own ';', the
  // last one included.
  for (;;) {
    const uint8_t c = *qv_compiler__peek(ctx);
    if (c == '}' || c == 0) break;
    const qv_compiler_state_t value_at = *ctx->states.top;
    if (!qv_compiler__read_symbol(ctx)) {
      qv_compiler__expected(ctx, "the name of an enum value");
      return fail_syntax(ctx);
    }
    const uint32_t name = ctx->last_symbol;
    // A value without parentheses keeps these defaults: in "A(1); B;" A gets the tag and value of
    // its constant, and B gets QV_NULL and 0.
    uint32_t tag = QV_NULL;
    uint64_t value = 0;
    if (qv_compiler__match_char(ctx, '(')) {
      if (!qv_compiler__decl_constant(ctx, &tag, &value)) {
        qv_compiler__expected(ctx, "a constant after '('");
        return fail_syntax(ctx);
      }
      if (!qv_compiler__match_char(ctx, ')')) {
        qv_compiler__expected(ctx, "')' after the constant of the enum value");
        return fail_syntax(ctx);
      }
    }
    uint32_t index = 0;
    // Enum values are stored as static fields of the enum's type, so a repeated name is refused
    // just as in a type body.
    if (!qv_program__create_type_static_field(program, id, name, &index)) {
      qv_compiler__declared_twice(ctx, QV_CERR_FIELD_DECLARED, &value_at, "field name: ", name);
      return fail(ctx);
    }
    qv_program_static_field_t *e = &program->types.data[id].statics.table.data[index];
    e->tag = tag;
    e->value = value;
    if (!qv_compiler__match_char(ctx, ';')) {
      qv_compiler__missing_semicolon(ctx, "after the enum value");
      return fail_syntax(ctx);
    }
  }
  if (!qv_compiler__match_char(ctx, '}')) {
    qv_compiler__unclosed(ctx, "the values of the enum", &open);
    return fail_syntax(ctx);
  }
  qv_program_type_t *t = &program->types.data[id];
  t->is_enum = 1;
  // An enum counts as abstract so that it cannot be instantiated; its values are reached as static
  // fields.
  t->is_abstract = 1;
  t->is_native = 0;
  t->is_private = is_private ? 1 : 0;
  qv_compiler_validate_scope(ctx);
  return true;
}

bool module_var(qv_program_compiler_context_t *ctx) {
  if (!begin(ctx)) return false;
  const bool is_private = qv_compiler__match_keyword(ctx, QV_KW_PRIVATE);
  if (!qv_compiler__match_keyword(ctx, QV_KW_VAR)) return fail(ctx);
  const qv_program_pos_t name_pos = next_position(ctx);
  if (!qv_compiler__read_symbol(ctx)) {
    qv_compiler__expected(ctx, "the name of the variable after 'var'");
    return fail_syntax(ctx);
  }
  const uint32_t name = ctx->last_symbol;
  if (!qv_compiler__match_char(ctx, ':')) {
    const uint8_t *p = qv_compiler__peek(ctx);
    // Reading p[1] stays inside the text because p[0] is '=' and not the final zero. The more
    // specific message is raised before the general one, since the first error wins.
    if (p[0] == '=' && p[1] != '=')
      qv_compiler__syntax_error_here(ctx, "a module variable takes a type and no value: write var x: int; and set "
                                          "it in a function");
    qv_compiler__expected(ctx, "':' and the type of the module variable");
    return fail_syntax(ctx);
  }
  const qv_program_pos_t type_pos = next_position(ctx);
  uint32_t type = 0;
  if (!qv_compiler__type_ref(ctx, &type)) {
    qv_compiler__type_expected(ctx, "the type of the module variable after ':'");
    return fail_syntax(ctx);
  }
  const bool nullable = qv_compiler__match_question(ctx);
  if (!qv_compiler__match_char(ctx, ';')) {
    const uint8_t *p = qv_compiler__peek(ctx);
    if (p[0] == '=' && p[1] != '=')
      qv_compiler__syntax_error_here(ctx, "a module variable takes no value where it is declared; set it in a "
                                          "function");
    qv_compiler__missing_semicolon(ctx, "at the end of the module variable");
    return fail_syntax(ctx);
  }
  // Recorded only once the whole declaration, ';' included, has been read, so a form that fails
  // earlier leaves no variable behind.
  qv_program__create_mod_var(ctx->program, ctx->current_module, name, type, is_private, nullable, name_pos, type_pos);
  qv_compiler_validate_scope(ctx);
  return true;
}

bool use_decl(qv_program_compiler_context_t *ctx) {
  if (!begin(ctx)) return false;
  // Taken before the keyword, so the mapping's position is that of "use" and not of the module
  // name.
  const qv_program_pos_t pos = next_position(ctx);
  if (!qv_compiler__match_keyword(ctx, QV_KW_USE)) return fail(ctx);
  if (!qv_compiler__read_symbol(ctx)) {
    qv_compiler__expected(ctx, "a module name after 'use'");
    return fail_syntax(ctx);
  }
  const uint32_t module_name = ctx->last_symbol;
  qv_program_t *program = ctx->program;
  const uint32_t module = ctx->current_module;
  if (qv_compiler__match_char(ctx, ';')) {
    // Element 0 and alias 0 map the module as a whole, not a single name from it.
    qv_program_module__add_mapping(program, module, module_name, 0, 0, pos);
  } else if (qv_compiler__match_keyword(ctx, QV_KW_WITHOUT)) {
    // Zero-filled, so entries beyond the names given stay 0 when the array is copied into the
    // mapping.
    uint32_t excluded[8] = {};
    uint32_t count = 0;
    do {
      if (!qv_compiler__read_symbol(ctx)) {
        qv_compiler__expected(ctx, "a name after 'without'");
        return fail_syntax(ctx);
      }
      // Checked after a name is read and before it is stored: eight names fit, and a ninth is
      // refused instead of being written past the array.
      if (count == 8) {
        qv_compiler__set_error(ctx, QV_CERR_TOO_MANY_WITHOUT);
        return fail(ctx);
      }
      excluded[count++] = ctx->last_symbol;
    } while (qv_compiler__match_char(ctx, ','));
    if (!qv_compiler__match_char(ctx, ';')) {
      qv_compiler__expected(ctx, "',' or ';' after a name left out");
      return fail_syntax(ctx);
    }
    qv_program_mapping_t *m = qv_program_module__add_mapping(program, module, module_name, 0, 0, pos);
    memcpy(m->excluded, excluded, sizeof(excluded));
  } else if (qv_compiler__match_text(ctx, "::")) {
    if (!qv_compiler__read_symbol(ctx)) {
      qv_compiler__expected(ctx, "a name after '::'");
      return fail_syntax(ctx);
    }
    const uint32_t element = ctx->last_symbol;
    // Stays 0 when there is no "as", which records the element without another name.
    uint32_t alias = 0;
    if (qv_compiler__match_keyword(ctx, QV_KW_AS)) {
      if (!qv_compiler__read_symbol(ctx)) {
        qv_compiler__expected(ctx, "a name after 'as'");
        return fail_syntax(ctx);
      }
      alias = ctx->last_symbol;
    }
    // The ';' of this form is not read here; the loop in qv_compiler__module_text takes it as an
    // empty declaration.
    qv_program_module__add_mapping(program, module, module_name, element, alias, pos);
  } else {
    qv_compiler__expected(ctx, "';', '::' or 'without' after the module name");
    return fail_syntax(ctx);
  }
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // namespace

extern "C" {

// Expects qv_compiler__begin_text to have run for this text. True means the end of the text was
// reached without an error; false comes with an error code set.
bool qv_compiler__module_text(qv_program_compiler_context_t *ctx, bool is_project) {
  if (ctx->states.top == nullptr) qv_compiler__push_state(ctx);  // the root state of the text
  if (ctx->error_code != 0) return false;

  // Header: pragmas each followed by ";" share one record.
  qv_compiler_pragmas_t header = {};
  for (;;) {
    qv_compiler__skip_blanks(ctx->states.top);
    const char *at = reinterpret_cast<const char *>(ctx->states.top->cursor);
    // Both words are 8 characters long, so at[8] is read only after a full match and stays inside
    // the text. It must not continue a name: "@library_x" and "@include2" do not count.
    const bool library = is_project && (strncmp(at, "@library", 8) == 0 || strncmp(at, "@include", 8) == 0) &&
                         at[8] != '_' && !isalnum((unsigned char)at[8]);
    qv_compiler__push_state(ctx);
    if (qv_compiler__pragma(ctx, is_project, &header)) {
      if (qv_compiler__match_char(ctx, ';')) {
        qv_compiler_validate_scope(ctx);
        continue;
      }
      // Taken for a declaration's pragma, it would be reported as out of
      // the header.
      if (library) qv_compiler__expected(ctx, at[1] == 'l' ? "';' after @library(...)" : "';' after @include(...)");
    }
    qv_compiler__fail_state(ctx);
    break;
  }

  for (;;) {
    if (ctx->error_code != 0) return false;
    if (*qv_compiler__peek(ctx) == 0) return true;
    // enum_decl leaves its id in current_type, so this is cleared every round; otherwise the next
    // declaration would start with that enum as its enclosing type.
    ctx->current_type = 0;
    // The order matters little to valid text, as a form that does not recognise its keyword gives
    // the text back unread. The chain stops at the first form that succeeds.
    if (type_decl(ctx) || qv_compiler__fn_decl(ctx) || enum_decl(ctx) || module_var(ctx) || use_decl(ctx)) continue;
    if (ctx->error_code != 0) return false;
    // Accepts a lone ';' between declarations, including the one left over from "use m::name;".
    if (qv_compiler__match_char(ctx, ';')) continue;
    qv_compiler__no_declaration(ctx);
    // Has an effect only if the call before it set no code, and so makes sure that false does not
    // come back without an error.
    qv_compiler__set_error(ctx, QV_CERR_SYNTAX);
    return false;
  }
}

}  // extern "C"
