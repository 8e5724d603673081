// Function and task declarations: pragmas, modifiers, the signature with
// its parameters and result type, and the body handed to the statements.
#include <string>

#include "compiler/compiler.h"

namespace {

constexpr uint64_t kReadPermission = 1u << 2;
constexpr uint64_t kWritePermission = 1u << 3;

bool syntax_error_detail(qv_program_compiler_context_t *ctx, const char *detail) {
  qv_compiler__set_error_detail(ctx, QV_CERR_SYNTAX, detail);
  return false;
}

// Failing exit for params and qv_compiler__fn_decl once they have pushed a scanner state. The
// successful exit calls qv_compiler_validate_scope instead, so each path after the push must end
// in one of the two.
bool fail(qv_program_compiler_context_t *ctx) {
  qv_compiler__fail_state(ctx);
  return false;
}

// A signature that `end` (the scanner state just after it) leaves without
// what must follow: "syntax error" right behind the signature, before the
// blanks that follow it, with `detail`.
bool missing_after_signature(qv_program_compiler_context_t *ctx, const qv_compiler_state_t &end, const char *detail) {
  const uint8_t *p = end.cursor;
  const uint8_t *line_start = end.line_start;
  uint32_t line = end.line;
  while (p > ctx->source && (p[-1] == ' ' || p[-1] == '\t' || p[-1] == '\r' || p[-1] == '\n')) {
    p--;
    if (qv_compiler__line_end(p) && line > 1) {
      // Back on the line before, whose start is the newline ahead of it.
      line--;
      const uint8_t *q = p;
      while (q > ctx->source && !qv_compiler__line_end(q - 1)) q--;
      line_start = line == 1 ? ctx->source : q - 1;
    }
  }
  qv_compiler_state_t *top = ctx->states.top;
  top->cursor = p;
  top->line_start = line_start;
  top->line = line;
  // The state pushed here carries the moved-back position while the error is recorded. The
  // fail_state call below answers this push, and the one inside fail answers the push made by
  // qv_compiler__fn_decl.
  qv_compiler__push_state(ctx);
  syntax_error_detail(ctx, detail);
  qv_compiler__fail_state(ctx);
  return fail(ctx);
}

// Outside a type only private and native can be set; inside a type only static, native and
// abstract.
struct Modifiers {
  bool is_private = false;
  bool is_native = false;
  bool is_static = false;
  bool is_abstract = false;
};

}  // namespace

extern "C" {

}  // extern "C"

namespace {

// The parameter list; `report` says what is wrong where the list does not
// end in ")" (a declaration has no other reading; a lambda's caller
// decides).
bool params(qv_program_compiler_context_t *ctx, bool report) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_program_t *program = ctx->program;
  // The signature is written into the record of ctx->current_function, so the caller must set that
  // first.
  const uint32_t fn = ctx->current_function;
  uint32_t count = 0;
  program->functions.data[fn].param_count = 0;
  for (;;) {
    const uint8_t c = *qv_compiler__peek(ctx);
    // Tested at the top of every round, so an empty list and a comma right before ")" are both
    // accepted. At the end of the input the loop also stops, and the check for ")" below then
    // fails.
    if (c == ')' || c == 0) break;
    qv_compiler_pragmas_t dropped = {};
    if (!qv_compiler__pragmas(ctx, &dropped)) return fail(ctx);
    qv_compiler__peek(ctx);
    const qv_compiler_state_t name_at = *ctx->states.top;
    // A reserved word gets its own message. Anything else that is no name leaves the loop, and the
    // check for ")" decides.
    if (!qv_compiler__read_name(ctx)) {
      if (qv_compiler__refuse_reserved_name(ctx, "parameter")) return fail(ctx);
      break;
    }
    const uint32_t name = ctx->last_symbol;
    // Must come before the writes at [count]: the slots run from 0 to 15, so a 17th parameter
    // arrives with count 16 and is refused before it touches the record.
    if (count == QV_MAX_PARAMS) {
      qv_compiler__declared_twice(ctx, QV_CERR_TOO_MANY_PARAMS, &name_at,
                                  "a function takes 16 parameters at most; the 17th is ", name);
      return fail(ctx);
    }
    const qv_compiler_var_t *v = qv_compiler_var__lookup(&ctx->scopes, name);
    // Only a variable of the same block depth counts as a duplicate; a name from another depth may
    // be reused.
    if (v != nullptr && v->depth == ctx->block_depth) {
      qv_compiler__declared_twice(ctx, QV_CERR_PARAM_DECLARED, &name_at, "param name: ", name);
      return fail(ctx);
    }
    qv_compiler__declare(ctx, name);
    uint32_t type = 0;
    if (!qv_compiler__match_char(ctx, ':')) {
      qv_compiler__expected(ctx, "':' and the type of the parameter");
      return fail(ctx);
    }
    if (!qv_compiler__declared_type_ref(ctx, &type)) {
      qv_compiler__type_expected(ctx, "the type of the parameter after ':'");
      return fail(ctx);
    }
    const bool nullable = qv_compiler__match_question(ctx);
    // Looked up by index after the type has been parsed, so no pointer into the function table is
    // held across the parsing calls.
    qv_program_function_t *f = &program->functions.data[fn];
    f->param_nullable[count] = nullable ? 1 : 0;
    f->param_types[count] = type;
    f->param_s_types[count] = ctx->last_s_type;
    f->param_names[count] = name;
    f->param_count = (uint8_t)(count + 1);
    // Here count is still this parameter's index, so the increment has to stay below.
    qv_compiler__unresolved(ctx, QV_UNRES_PARAM_TYPE, 0, fn, count, ctx->current_module);
    count++;
    if (!qv_compiler__match_char(ctx, ',')) break;
  }
  if (!qv_compiler__match_char(ctx, ')')) {
    // Only this message depends on report; mistakes inside a parameter are reported either way.
    if (report)
      qv_compiler__expected(ctx, count == 0 ? "a parameter (name: type) or ')'" : "',' or ')' after the parameter");
    return fail(ctx);
  }
  // Without a result type the ret fields are not written here, and qv_compiler__fn_epilogue reads
  // a ret_type of 0 as no declared result.
  if (qv_compiler__match_char(ctx, ':')) {
    uint32_t type = 0;
    if (!qv_compiler__declared_type_ref(ctx, &type)) {
      qv_compiler__type_expected(ctx, "the result type after ':'");
      return fail(ctx);
    }
    const bool nullable = qv_compiler__match_question(ctx);
    qv_program_function_t *f = &program->functions.data[fn];
    f->ret_type = type;
    f->ret_s_type = ctx->last_s_type;
    f->ret_nullable = nullable ? 1 : 0;
    qv_compiler__unresolved(ctx, QV_UNRES_RESULT_TYPE, 0, fn, 0, ctx->current_module);
  }
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // namespace

extern "C" {

bool qv_compiler__params(qv_program_compiler_context_t *ctx) { return params(ctx, false); }

void qv_compiler__fn_epilogue(qv_program_compiler_context_t *ctx, uint32_t fn) {
  const qv_program_function_t *f = &ctx->program->functions.data[fn];
  // A body that ends without a return gives null, which a declared result
  // that is not nullable refuses: the end returns null through the same
  // check as a written return.
  if (f->ret_type != 0 && f->ret_nullable == 0) {
    qv_compiler__emit(ctx, QV_OP_PUSH, 0);
    qv_compiler__emit(ctx, QV_OP_RET, 0);
  }
  // One entry of the scope table is not a local to pop: a count of 4 emits POP 3, a count of 1
  // emits no POP. The count must be at least 1, or the subtraction wraps.
  const uint32_t locals = ctx->scopes.count - 1;
  if (locals != 0) qv_compiler__emit(ctx, QV_OP_POP, locals);
  qv_compiler__emit(ctx, QV_OP_CALL_END, 0);
}

bool qv_compiler__fn_decl(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  qv_program_t *program = ctx->program;
  qv_compiler_pragmas_t pragmas = {};
  if (!qv_compiler__pragmas(ctx, &pragmas)) return fail(ctx);
  // Mode 1 adds the write bit to whatever is listed; the read bit is a default for an empty mask
  // in other modes. With nothing listed, mode 1 gives 8 and any other mode 4; a listed mask of 32
  // becomes 40 in mode 1 and stays 32 otherwise.
  uint64_t mask = pragmas.permissions;
  if (pragmas.mode == 1)
    mask |= kWritePermission;
  else if (mask == 0)
    mask = kReadPermission;

  const bool in_type = ctx->current_type != 0;
  Modifiers mod;
  if (!in_type) {
    // Two rounds let private and native come in either order.
    for (int i = 0; i < 2; i++) {
      if (qv_compiler__match_keyword(ctx, QV_KW_PRIVATE))
        mod.is_private = true;
      else if (qv_compiler__match_keyword(ctx, QV_KW_NATIVE))
        mod.is_native = true;
      else
        break;
    }
  } else {
    for (int i = 0; i < 3; i++) {
      if (qv_compiler__match_keyword(ctx, QV_KW_STATIC))
        mod.is_static = true;
      else if (qv_compiler__match_keyword(ctx, QV_KW_NATIVE))
        mod.is_native = true;
      else if (qv_compiler__match_keyword(ctx, QV_KW_ABSTRACT))
        mod.is_abstract = true;
      else
        break;
    }
    if (mod.is_native && pragmas.test) {
      syntax_error_detail(ctx, "test pragma cannot be used on native fn");
      return fail(ctx);
    }
  }
  bool is_task = false;
  // After static or abstract in a type, task is not tried, so only fn can follow.
  if (!in_type || (!mod.is_abstract && !mod.is_static)) is_task = qv_compiler__match_keyword(ctx, QV_KW_TASK);
  if (!is_task && !qv_compiler__match_keyword(ctx, QV_KW_FN)) return fail(ctx);

  qv_compiler__peek(ctx);
  // Both positions are taken before the name is read, so later errors and the stored pos refer to
  // its start.
  const qv_program_pos_t pos = qv_compiler__position(ctx);
  const qv_compiler_state_t name_at = *ctx->states.top;
  if (!qv_compiler__read_symbol(ctx)) {
    // A field may be named like the keyword ("task: Task;").
    if (in_type && *qv_compiler__peek(ctx) == ':') return fail(ctx);
    qv_compiler__expected(ctx, is_task ? "the name of the task" : "the name of the function after 'fn'");
    return fail(ctx);
  }
  const uint32_t name = ctx->last_symbol;
  // Checked before the function is created, so a refused combination adds no record.
  if (mod.is_abstract && mod.is_native) {
    qv_compiler__syntax_error_at(ctx, &name_at, "a function cannot be both abstract and native");
    return fail(ctx);
  }
  uint32_t id = 0;
  if (!qv_program__create_function(program, ctx->current_module, ctx->current_type, name, &id)) {
    const qv_program_symbol_t *s = qv_program__get_symbol(program, name);
    std::string detail = "function " + std::string(s->bytes, s->length) + " is already declared in this " +
                         (in_type ? "type" : "module");
    qv_compiler__syntax_error_at(ctx, &name_at, detail.c_str());
    return fail(ctx);
  }
  // params fills the record that current_function names, so this must precede the call.
  ctx->current_function = id;
  {
    qv_program_function_t *f = &program->functions.data[id];
    // A task is stored as static too, although the two keywords cannot be combined in a type.
    f->is_static = (mod.is_static || is_task) ? 1 : 0;
    f->is_task = is_task ? 1 : 0;
    f->is_native = mod.is_native ? 1 : 0;
    f->is_private = mod.is_private ? 1 : 0;
    f->is_abstract = mod.is_abstract ? 1 : 0;
    f->is_reserved = pragmas.reserved;
    f->is_exposed = pragmas.expose;
    f->is_json_direct_param = pragmas.json_direct_param;
    f->is_test = pragmas.test;
    f->is_quiet = pragmas.quiet;
    f->mode = pragmas.mode;
    f->permissions = mask;
    f->pos = pos;
  }

  if (!qv_compiler__match_char(ctx, '(')) {
    if (*qv_compiler__peek(ctx) == '<')
      qv_compiler__syntax_error_here(ctx, "a function takes no type parameters, only a type does: declare the "
                                          "function in a type with parameters, or give its values the type any");
    qv_compiler__expected(ctx, "'(' after the name of the function");
    return fail(ctx);
  }
  // Starts the function with a fresh scope at depth 0: params compares depths to find duplicates,
  // and the epilogue derives its POP from the variable count.
  qv_compiler_var__reset(&ctx->scopes);
  ctx->block_depth = 0;
  if (!params(ctx, true)) return fail(ctx);
  if (pragmas.test && program->functions.data[id].param_count != 0) {
    syntax_error_detail(ctx, "test fn can't have parameters");
    return fail(ctx);
  }

  // Kept before the next token is tried, because missing_after_signature needs the state right
  // after the signature.
  const qv_compiler_state_t signature_end = *ctx->states.top;
  if (mod.is_abstract || mod.is_native) {
    if (!qv_compiler__match_char(ctx, ';'))
      return missing_after_signature(ctx, signature_end,
                                     mod.is_native ? "a native function has no body: ';' must end its declaration"
                                                   : "an abstract function has no body: ';' must end its declaration");
    if (mod.is_native) program->modules.table.data[ctx->current_module].has_natives = 1;
    // With no body there is no entry and no epilogue; the declared parameters are simply dropped
    // from the scope.
    qv_compiler_var__reset(&ctx->scopes);
    qv_compiler_validate_scope(ctx);
    return true;
  }

  // Remembers where the body opens, for the message about a missing "}".
  const qv_compiler_state_t open = *ctx->states.top;
  if (!qv_compiler__match_char(ctx, '{'))
    return missing_after_signature(ctx, signature_end, "'{' must begin the function's body");
  // Taken before the statements emit anything, so it is the index of the body's first op; it is
  // stored only once the body has closed.
  const uint32_t entry = qv_compiler__next_op(ctx);
  if (!qv_compiler__statements(ctx)) return fail(ctx);
  if (!qv_compiler__match_char(ctx, '}')) {
    const qv_program_symbol_t *s = qv_program__get_symbol(program, name);
    const std::string what = "the body of " + std::string(s->bytes, s->length);
    qv_compiler__unclosed(ctx, what.c_str(), &open);
    return fail(ctx);
  }
  program->functions.data[id].entry = entry;
  // Must run before the reset below, since it reads the scope's variable count.
  qv_compiler__fn_epilogue(ctx, id);
  qv_compiler_var__reset(&ctx->scopes);
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // extern "C"
