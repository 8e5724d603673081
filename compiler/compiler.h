/* The compiler front end: the scanner, literal readers, scopes, type
   references, expressions, operands, statements and declarations of the
   one-pass compiler. Every parsing step reads the source text at the top
   scanner state, emits ops into the program as it goes, and returns true
   when it matched; a failing step takes back what it emitted. */
#ifndef QV_COMPILER_COMPILER_H
#define QV_COMPILER_COMPILER_H

#include <stdbool.h>
#include <stdint.h>

#include "compiler/context.h"
#include "compiler/opcodes.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- keywords (numbers taken by qv_compiler__match_keyword) ---- */

enum {
  QV_KW_USE = 0,
  QV_KW_ALIAS,
  QV_KW_TYPE,
  QV_KW_ENUM,
  QV_KW_STATIC,
  QV_KW_NATIVE,
  QV_KW_FN,
  QV_KW_TASK,
  QV_KW_RETURN,
  QV_KW_VAR,
  QV_KW_IF,
  QV_KW_ELSE,
  QV_KW_WHILE,
  QV_KW_DO,
  QV_KW_FOR,
  QV_KW_BREAK,
  QV_KW_CONTINUE,
  QV_KW_AT,
  QV_KW_TRUE,
  QV_KW_FALSE,
  QV_KW_NULL,
  QV_KW_EXTERN,
  QV_KW_INCLUDE,
  QV_KW_IS,
  QV_KW_AS,
  QV_KW_TRY,
  QV_KW_CATCH,
  QV_KW_THROW,
  QV_KW_ABSTRACT,
  QV_KW_IN,
  QV_KW_SKIP,
  QV_KW_LIMIT,
  QV_KW_SAMPLING,
  QV_KW_PRIVATE,
  QV_KW_WITHOUT,
  QV_KW_EXTENDS,
  QV_KW_COUNT
};

#define QV_KW_RESERVED_COUNT 34

/* Operator codes of expressions (0-2 prefix, 3-18 binary). */
enum {
  QV_OPER_NOT = 0,
  QV_OPER_NEG = 1,
  QV_OPER_DEREF = 2,
  QV_OPER_ADD = 3,
  QV_OPER_SUB = 4,
  QV_OPER_DIV = 5,
  QV_OPER_MUL = 6,
  QV_OPER_MOD = 7,
  QV_OPER_POW = 8,
  QV_OPER_EQ = 9,
  QV_OPER_NE = 10,
  QV_OPER_LT = 11,
  QV_OPER_LE = 12,
  QV_OPER_GT = 13,
  QV_OPER_GE = 14,
  QV_OPER_OR = 15,
  QV_OPER_AND = 16,
  QV_OPER_IS = 17,
  QV_OPER_AS = 18,
};

/* ---- emission ---- */

/* Index the next op will get (1 before the first op). */
uint32_t qv_compiler__next_op(const qv_program_compiler_context_t *ctx);
/* Appends an op positioned at the top state's cursor; returns its index. */
uint32_t qv_compiler__emit(qv_program_compiler_context_t *ctx, uint32_t opcode, uint32_t arg);
/* Appends the second word of the op emitted last and makes it the
   context's last op. */
uint32_t qv_compiler__emit_word(qv_program_compiler_context_t *ctx, uint64_t word);
/* Cuts the op array back to `count` words (never below the reserved word). */
void qv_compiler__truncate_ops(qv_program_compiler_context_t *ctx, uint32_t count);
qv_program_op_t *qv_compiler__op(qv_program_compiler_context_t *ctx, uint32_t index);
/* Records a reference for the resolver, positioned at the top state. */
uint32_t qv_compiler__unresolved(qv_program_compiler_context_t *ctx, uint32_t kind, uint32_t op, uint32_t owner,
                                 uint32_t member, uint32_t module);
/* Takes back what was emitted since `state` was pushed (ops, references
   into them, lambdas, pending jumps into them). */
void qv_compiler__take_back(qv_program_compiler_context_t *ctx, const qv_compiler_state_t *state);
/* The position {module, line, column} of the top state. */
qv_program_pos_t qv_compiler__position(const qv_program_compiler_context_t *ctx);

/* ---- scratch text (string literal bytes before they are interned) ---- */

void qv_compiler__scratch_reset(qv_program_compiler_context_t *ctx);
void qv_compiler__scratch_add(qv_program_compiler_context_t *ctx, uint8_t byte);

/* ---- scanner ---- */

/* True when the byte at `p` ends a line: a newline, or a carriage return
   that no newline follows (a text whose lines end in a lone carriage
   return). The carriage return of a CR LF pair is a blank; its newline ends
   the line. */
static inline bool qv_compiler__line_end(const uint8_t *p) { return *p == '\n' || (*p == '\r' && p[1] != '\n'); }

/* The 1-based column of a state's cursor. A later line's start is the
   newline ahead of it, so its first byte is already one past the start;
   line 1 starts at its first byte and counts one more. */
static inline uint32_t qv_compiler__column(const qv_compiler_state_t *s) {
  return (uint32_t)(s->cursor - s->line_start) + (s->line <= 1 ? 1u : 0u);
}

void qv_compiler__skip_blanks(qv_compiler_state_t *state);
void qv_compiler__push_state(qv_program_compiler_context_t *ctx);
void qv_compiler_validate_scope(qv_program_compiler_context_t *ctx);
void qv_compiler__fail_state(qv_program_compiler_context_t *ctx);
/* Skips blanks on the top state and returns its cursor. */
const uint8_t *qv_compiler__peek(qv_program_compiler_context_t *ctx);

bool qv_compiler__match_keyword(qv_program_compiler_context_t *ctx, uint32_t k);
/* Opens a form that starts with keyword `k`: pushes a state and reads the
   keyword. False, with the state discarded, when the keyword is not next or
   an error is pending; the caller validates or fails the state it leaves. */
bool qv_compiler__begin_keyword(qv_program_compiler_context_t *ctx, uint32_t k);
bool qv_compiler__match_question(qv_program_compiler_context_t *ctx);
/* The exact bytes of `text` after blanks. */
bool qv_compiler__match_text(qv_program_compiler_context_t *ctx, const char *text);
/* One byte `c` after blanks. */
bool qv_compiler__match_char(qv_program_compiler_context_t *ctx, uint8_t c);
/* One byte `c` after blanks that is not followed by `not_next`. */
bool qv_compiler__match_char_not(qv_program_compiler_context_t *ctx, uint8_t c, uint8_t not_next);

bool qv_compiler__read_symbol(qv_program_compiler_context_t *ctx);
bool qv_compiler__read_name(qv_program_compiler_context_t *ctx);
bool qv_compiler__read_var_name(qv_program_compiler_context_t *ctx);
/* Where a name must follow and none was read: when a reserved word stands
   at the cursor, sets "syntax error" there with a detail that names the word
   and `what` it cannot name ("parameter", "variable"), and returns true. */
bool qv_compiler__refuse_reserved_name(qv_program_compiler_context_t *ctx, const char *what);
bool qv_compiler__scan_token(qv_program_compiler_context_t *ctx, uint32_t *code);
bool qv_compiler__primitive_type(qv_program_compiler_context_t *ctx);

/* Whether bytes are one of the 34 reserved words; the keyword number or -1. */
int qv_compiler__reserved_word(const uint8_t *bytes, uint32_t length);
/* The byte an escape stands for: \a \b \f \n \r \t \v, else the byte. */
uint8_t qv_compiler__escape(uint8_t c);
/* Value tag of a primitive type name (0 when the name is none of them). */
uint8_t qv_compiler__primitive_tag(const uint8_t *bytes, uint32_t length);

/* ---- causes of syntax errors ---- */

/* Each sets "syntax error" unless an error is set already, with a detail
   that says the cause, and returns false. */
/* "expected <what>, found <token>", positioned on the token at the cursor. */
bool qv_compiler__expected(qv_program_compiler_context_t *ctx, const char *what);

/* The same where a type is expected: a type name whose generic arguments
   do not read is named as such. */
bool qv_compiler__type_expected(qv_program_compiler_context_t *ctx, const char *what);
/* As qv_compiler__expected where a condition ends; a single '=' found there
   is said to assign where '==' compares. */
bool qv_compiler__close_condition(qv_program_compiler_context_t *ctx, const char *what);
/* `detail`, positioned on the token at the cursor. */
bool qv_compiler__syntax_error_here(qv_program_compiler_context_t *ctx, const char *detail);
/* `detail`, positioned at the cursor of `at`. */
bool qv_compiler__syntax_error_at(qv_program_compiler_context_t *ctx, const qv_compiler_state_t *at,
                                  const char *detail);
/* "expected ';' <after>, found <token>", positioned right behind the last
   token read, where the ';' is missing. */
bool qv_compiler__missing_semicolon(qv_program_compiler_context_t *ctx, const char *after);
/* At the end of the text only: "the file ends before the '}' that closes
   <what> opened at line N" (N the line of `open`), and true; false (and
   nothing set) elsewhere. */
bool qv_compiler__unclosed(qv_program_compiler_context_t *ctx, const char *what, const qv_compiler_state_t *open);
/* Error `code` positioned on the name at `at`, with the detail `prefix` and
   the name ("var name: x"). */
bool qv_compiler__declared_twice(qv_program_compiler_context_t *ctx, uint32_t code, const qv_compiler_state_t *at,
                                 const char *prefix, uint32_t name);
/* No statement form accepts the text at the cursor: says what stands there
   ("'else' must follow the block of an 'if'", "expected a statement, found
   ')'"). */
bool qv_compiler__no_statement(qv_program_compiler_context_t *ctx);
/* No declaration form accepts the text at the cursor. */
bool qv_compiler__no_declaration(qv_program_compiler_context_t *ctx);
/* Appends how the token at `p` reads in a message ('word', '+', a string,
   the end of the file). */
void qv_compiler__add_token(qv_buffer_t *buffer, const uint8_t *p);
/* After a statement (or, with `declaration`, a declaration) that began at
   `start` failed with a syntax error right after its first word: when
   that word is likely a misspelt keyword, the error becomes "'<word>' is
   not a keyword; did you mean '<keyword>'?" on the word. True when so. */
bool qv_compiler__misspelt_keyword(qv_program_compiler_context_t *ctx, const qv_compiler_state_t *start,
                                   bool declaration);

/* ---- literals ---- */

/* Why the number at `p` is no literal because it does not fit (in 64 bits
   with its digits, its exponent or its unit, or in a float), added to `why`
   as a text; false, adding nothing, when it is a literal or fails for
   another reason. */
bool qv_compiler__number_refusal(const uint8_t *p, qv_buffer_t *why);
bool qv_compiler__read_number(qv_program_compiler_context_t *ctx);
bool qv_compiler__char_literal(qv_program_compiler_context_t *ctx);
bool qv_compiler__constant(qv_program_compiler_context_t *ctx);

/* ---- scopes ---- */

uint32_t qv_compiler_var__push(qv_compiler_var_table_t *table, uint32_t symbol, uint32_t depth);
bool qv_compiler_var__find(const qv_compiler_var_table_t *table, uint32_t symbol, uint32_t *index_slot);
/* The live entry of a name, or null. */
const qv_compiler_var_t *qv_compiler_var__lookup(const qv_compiler_var_table_t *table, uint32_t symbol);
void qv_compiler_var__pop(qv_compiler_var_table_t *table, uint32_t n);
/* Empties the table (entry count 1), keeping its arrays. */
void qv_compiler_var__reset(qv_compiler_var_table_t *table);
void qv_compiler_var__free(qv_compiler_var_table_t *table);
/* Declares a variable at the current block depth; returns its slot. */
uint32_t qv_compiler__declare(qv_program_compiler_context_t *ctx, uint32_t symbol);
/* Declares a slot without a name that holds `role` (QV_SLOT_...); returns
   its slot. */
uint32_t qv_compiler__declare_hidden(qv_program_compiler_context_t *ctx, uint32_t role);
/* Leaves the scope down to `count` entries. */
void qv_compiler__leave_scope(qv_program_compiler_context_t *ctx, uint32_t count);
bool qv_compiler__block(qv_program_compiler_context_t *ctx);

/* ---- type references ---- */

bool qv_compiler__type_ref(qv_program_compiler_context_t *ctx, uint32_t *name);
/* A type in a declaration (field, parameter, result): read with the
   declaration flag set, so that its generic arguments are recorded. */
bool qv_compiler__declared_type_ref(qv_program_compiler_context_t *ctx, uint32_t *name);
bool qv_compiler__skip_type_args(qv_program_compiler_context_t *ctx);

/* ---- expressions and operands ---- */

bool qv_compiler__expression(qv_program_compiler_context_t *ctx);
void qv_compiler__emit_operator(qv_program_compiler_context_t *ctx, uint32_t code);
bool qv_compiler__expression_statement(qv_program_compiler_context_t *ctx);
bool qv_compiler__expr_stmt_semi(qv_program_compiler_context_t *ctx);
bool qv_compiler__expr_branch(qv_program_compiler_context_t *ctx);
bool qv_compiler__expr_offset(qv_program_compiler_context_t *ctx);
bool qv_compiler__call_args(qv_program_compiler_context_t *ctx);
bool qv_compiler__template_literal(qv_program_compiler_context_t *ctx);
bool qv_compiler__object_literal(qv_program_compiler_context_t *ctx);
bool qv_compiler__lambda(qv_program_compiler_context_t *ctx);
/* Inside a lambda's body: what `name` stands for in the functions the lambda
   is written in (QV_HIDDEN_LOCAL, QV_HIDDEN_THIS), which the lambda cannot
   see; QV_HIDDEN_NONE outside a lambda or for any other name. */
uint32_t qv_compiler__hidden_name(const qv_program_compiler_context_t *ctx, uint32_t name);

/* ---- statements ---- */

bool qv_compiler__statements(qv_program_compiler_context_t *ctx);
bool qv_compiler__if_statement(qv_program_compiler_context_t *ctx);
bool qv_compiler__counted_for(qv_program_compiler_context_t *ctx);
bool qv_compiler__for_in(qv_program_compiler_context_t *ctx);
bool qv_compiler__while_statement(qv_program_compiler_context_t *ctx);
bool qv_compiler__do_statement(qv_program_compiler_context_t *ctx);

/* ---- declarations ---- */

typedef struct qv_compiler_pragmas {
  uint8_t reserved;
  uint8_t expose;
  uint8_t json_direct_param;
  uint8_t test;
  uint8_t quiet;
  uint8_t unserializable;
  uint8_t primitive;
  uint32_t mode;
  uint64_t permissions;
} qv_compiler_pragmas_t;

bool qv_compiler__pragma(qv_program_compiler_context_t *ctx, bool allow_libraries, qv_compiler_pragmas_t *pragmas);
/* Reads pragmas while there are any into `pragmas`; false on an error. */
bool qv_compiler__pragmas(qv_program_compiler_context_t *ctx, qv_compiler_pragmas_t *pragmas);
bool qv_compiler__string_symbol(qv_program_compiler_context_t *ctx, uint32_t *symbol);
/* A constant of a declaration without ops: null, true, false, a character,
   a number or a string literal (tag 15 with the symbol id). */
bool qv_compiler__decl_constant(qv_program_compiler_context_t *ctx, uint32_t *tag, uint64_t *value);
bool qv_compiler__fn_decl(qv_program_compiler_context_t *ctx);
bool qv_compiler__params(qv_program_compiler_context_t *ctx);
/* The ops that end the body of function `fn`: a null return when its declared
   result is not nullable (so falling off the end is checked like a written
   return), the pop of the variables in scope, and call_end. */
void qv_compiler__fn_epilogue(qv_program_compiler_context_t *ctx, uint32_t fn);
/* The header and the declarations of one module text, up to its end or
   the first error; true when the whole text compiled. */
bool qv_compiler__module_text(qv_program_compiler_context_t *ctx, bool is_project);

#ifdef __cplusplus
}

/* Nesting depth at which parsing stops with a syntax error ("nesting too
   deep") instead of exhausting the thread's stack. */
#define QV_COMPILER_MAX_NESTING 4096u

/* Counts one level of nesting for the life of a parsing step; `ok()` is
   false (and the error set) beyond the limit. */
class qv_compiler_nesting {
 public:
  explicit qv_compiler_nesting(qv_program_compiler_context_t *ctx) : ctx_(ctx) {
    if (++ctx_->nesting > QV_COMPILER_MAX_NESTING) qv_compiler__set_error_detail(ctx_, QV_CERR_SYNTAX, "nesting too deep");
  }
  ~qv_compiler_nesting() { ctx_->nesting--; }
  qv_compiler_nesting(const qv_compiler_nesting &) = delete;
  qv_compiler_nesting &operator=(const qv_compiler_nesting &) = delete;
  bool ok() const { return ctx_->nesting <= QV_COMPILER_MAX_NESTING; }

 private:
  qv_program_compiler_context_t *ctx_;
};
#endif

#endif
