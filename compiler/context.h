/* The compiler context: everything one compilation run needs besides the
   program itself (source text, scanner states, variable scopes, the
   references left for the resolver, declared libraries, loop bookkeeping)
   and the one compile error that stops a build. */
#ifndef QV_COMPILER_CONTEXT_H
#define QV_COMPILER_CONTEXT_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "qv/buffer.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- compile errors ---- */

enum {
  QV_CERR_NONE = 0,
  QV_CERR_SYNTAX = 1001,
  QV_CERR_TOO_MANY_TEMPLATE = 1002,
  QV_CERR_TOO_MANY_PARAMS = 1003,
  QV_CERR_TOO_MANY_WITHOUT = 1004,
  QV_CERR_FIELD_DECLARED = 1005,
  QV_CERR_VAR_DECLARED = 1006,
  QV_CERR_PARAM_DECLARED = 1007,
  QV_CERR_MODULE_DECLARED = 1008,
  QV_CERR_UNRESOLVED_VAR = 1009,
  QV_CERR_FILE_NOT_FOUND = 1010,
  QV_CERR_FILE_READ = 1011,
  QV_CERR_WRONG_PATH = 1012,
  QV_CERR_BAD_STRING = 1013,
  QV_CERR_UNRESOLVED_FIELD = 1014,
  QV_CERR_UNRESOLVED_TYPE = 1015,
  QV_CERR_UNRESOLVED_FUNCTION = 1016,
  QV_CERR_UNRESOLVED_MODULE = 1017,
  QV_CERR_UNRESOLVED_IMPORT = 1018,
  QV_CERR_ABSTRACT_TYPE = 1019,
  QV_CERR_IMPORT_CONFLICT_FUNCTION = 1020,
  QV_CERR_CONFLICTING_TYPE = 1021,
  QV_CERR_IMPORT_CONFLICT_FIELD = 1022,
  QV_CERR_STATIC_CALL = 1023,
  QV_CERR_NULLABLE_FIELD = 1024,
};

/* The message text of a compile error code; "none" for 0, null for codes
   outside the table. */
const char *qv_compile_error__text(uint32_t code);

/* ---- scanner state ---- */

/* One scanner state. A parsing step works on a copy of its parent's state
   and either commits it into the parent or discards it; discarding takes
   back everything the step emitted since the push (ops, references that
   name those ops, anonymous functions). */
typedef struct qv_compiler_state {
  const uint8_t *cursor;     /* next unread byte */
  const uint8_t *line_start; /* last newline read, or the first byte on line 1 */
  uint32_t line;             /* 1-based */
  uint32_t op_mark;          /* op count at the push */
  uint32_t unresolved_mark;  /* unresolved-reference count at the push */
  uint32_t function_mark;    /* function-table size at the push */
} qv_compiler_state_t;

/* ---- variable scopes ---- */

typedef struct qv_compiler_var {
  uint32_t symbol;   /* 0: a slot without a name */
  uint32_t slot;     /* entry index - 1 */
  uint32_t shadowed; /* named: entry of the same name this one hides, 0 none;
                        unnamed: what the slot holds (QV_SLOT_...) */
  uint32_t depth;    /* block depth of the declaration */
} qv_compiler_var_t;

/* What a slot without a name holds: a plain value, the time context saved by
   an at-block, or the first of the two slots of a try record (the time
   context saved by the try is in the second). */
enum { QV_SLOT_PLAIN = 0, QV_SLOT_SAVED_TIME = 1, QV_SLOT_TRY = 2 };

typedef struct qv_compiler_var_index_slot {
  uint32_t symbol;
  uint32_t entry;
  uint32_t hash; /* 0 empty; bit 31 set: deleted */
} qv_compiler_var_index_slot_t;

typedef struct qv_compiler_var_table {
  qv_compiler_var_index_slot_t *index;
  uint32_t index_capacity;
  uint32_t index_used; /* live and deleted slots */
  uint32_t index_live;
  qv_compiler_var_t *vars;
  uint32_t vars_capacity;
  uint32_t count; /* entries in use, entry 0 included: variables in scope + 1 */
} qv_compiler_var_table_t;

/* ---- references left for the resolver ---- */

enum {
  QV_UNRES_STATIC_CALL = 1,    /* op: value word of a function constant; owner type name, member fn name */
  QV_UNRES_STATIC_VALUE = 2,   /* op: load_const; owner, member: the two names */
  QV_UNRES_CALL = 3,           /* op: value word of a function constant; member: fn name */
  QV_UNRES_MODULE_VAR = 4,     /* op: load_mvar or store_mvar; member: variable name */
  QV_UNRES_OP_TYPE = 5,        /* op: is or push_obj; owner: type name */
  QV_UNRES_FIELD_TYPE = 6,     /* owner: type id, member: field index */
  QV_UNRES_PARENT = 7,         /* owner: type id */
  QV_UNRES_PARAM_TYPE = 8,     /* owner: function id, member: parameter index */
  QV_UNRES_LITERAL_FIELD = 9,  /* op: store_ofield; owner type name, member field name; literal */
  QV_UNRES_RESULT_TYPE = 10,   /* owner: function id */
  QV_UNRES_S_TYPE = 11,        /* op: type-reference index; owner: enclosing type id */
  QV_UNRES_LITERAL_END = 12,   /* literal */
};

typedef struct qv_program_unresolved {
  uint32_t kind;
  uint32_t op;
  uint32_t owner;
  uint32_t member;
  uint32_t module;
  uint32_t literal;
  uint32_t bits_size;
  uint8_t *bits;
  uint32_t pos_module;
  uint32_t pos_line;
  uint32_t column;
  union {
    uint32_t call_args;   /* kinds 1 and 3: the number of arguments the call passes + 1; 0 when unknown */
    uint32_t hidden_name; /* kind 4: a QV_HIDDEN_* when a lambda names what the function around it sees */
  };
} qv_program_unresolved_t;

/* What a name that a lambda cannot see stands for in the function that
   writes the lambda (for the hint of an unresolved variable). */
enum {
  QV_HIDDEN_NONE = 0,
  QV_HIDDEN_LOCAL = 1, /* a local variable or parameter of an enclosing function */
  QV_HIDDEN_THIS = 2,  /* `this` of an enclosing method */
};

/* The functions a lambda is written in, innermost first: their variables
   while the lambda's body is compiled. */
typedef struct qv_compiler_enclosing {
  const qv_compiler_var_table_t *scopes;
  uint32_t function;
  const struct qv_compiler_enclosing *outer;
} qv_compiler_enclosing_t;

typedef struct qv_program_unresolved_table {
  qv_program_unresolved_t *data;
  uint32_t count;
  uint32_t capacity;
} qv_program_unresolved_table_t;

/* A declared library; version QV_LIBRARY_INCLUDE marks an included
   directory, 0 a library declared without version. */
#define QV_LIBRARY_INCLUDE 0xffffffffu

typedef struct qv_program_library {
  uint32_t name;
  uint32_t version;
  uint32_t pos_module;
  uint32_t pos_line;
  uint32_t column;
} qv_program_library_t;

typedef struct qv_program_library_table {
  qv_program_library_t *data;
  uint32_t count;
  uint32_t capacity;
} qv_program_library_table_t;

/* ---- the context ---- */

#define QV_COMPILER_PENDING_JUMPS 16
#define QV_COMPILER_NULL_JUMPS 64
#define QV_COMPILER_TEMPLATE_ENTRIES 64
#define QV_COMPILER_TEMPLATE_DEPTH 4

enum { QV_PENDING_BREAK = 0, QV_PENDING_CONTINUE = 1 };

typedef struct qv_compiler_pending_jump {
  uint32_t op;
  uint32_t kind;
} qv_compiler_pending_jump_t;

typedef struct qv_compiler_template_entry {
  uint32_t op; /* store_frag or store_str */
  uint32_t depth;
  uint32_t frag_offset;
  uint32_t frag_length;
} qv_compiler_template_entry_t;

/* Compiles a built-in library by name; true when it knew the name. */
typedef bool (*qv_compiler_compile_hook)(qv_program_compiler_context_t *ctx, const uint8_t *name, uint32_t length,
                                         uint32_t version);

struct qv_program_compiler_context {
  qv_program_t *program;
  struct {
    uint8_t *data;
    uint32_t capacity;
    uint32_t length;
    uint8_t *write;
  } scratch;
  qv_compiler_var_table_t scopes;
  uint32_t block_depth;
  uint32_t last_symbol;
  uint32_t current_module;
  uint32_t current_type;
  uint32_t current_function;
  uint32_t template_depth;
  uint32_t call_arg_count;
  uint32_t last_s_type;
  uint8_t decl_flag;
  uint32_t literal_tag;
  uint64_t literal_value;
  uint32_t last_op;
  uint8_t skip_tests;
  const uint8_t *source;
  struct {
    qv_compiler_state_t *base;
    qv_compiler_state_t *end;
    qv_compiler_state_t *last_pushed;
    qv_compiler_state_t *top;
  } states;
  qv_program_unresolved_table_t unresolved;
  qv_program_library_table_t libraries;
  qv_compiler_pending_jump_t pending_jumps[QV_COMPILER_PENDING_JUMPS];
  uint32_t pending_jump_count;
  uint32_t loop_depth;
  uint32_t loop_scope_mark; /* scope entry count where the innermost loop's body begins */
  uint32_t null_jumps[QV_COMPILER_NULL_JUMPS];
  uint32_t null_jump_count;
  qv_compiler_template_entry_t templates[QV_COMPILER_TEMPLATE_ENTRIES];
  uint32_t template_count;
  uint32_t log_symbols[5]; /* error, warn, info, debug, trace: levels 1 to 5 */
  uint32_t error_code;
  uint32_t error_module;
  uint32_t error_line;
  uint32_t error_column;
  qv_buffer_t error_detail;
  /* the path of the file the error was found in, when a file step set it;
     otherwise the error names the path recorded for the error module */
  qv_buffer_t error_file;
  const char *lib_output_dir;
  qv_program_map_t fragment_map;
  qv_compiler_compile_hook compile_hook;
  qv_buffer_t *inputs; /* when set, the files and directories read are recorded here (build_inputs.h) */
  uint32_t nesting; /* depth of nested parsing steps, bounded against stack exhaustion */
  const qv_compiler_enclosing_t *enclosing; /* set while a lambda's body is compiled */
};

/* Allocates a zeroed context for `program`; `lib_output_dir` is where the
   shared objects of native libraries are copied (not owned). */
qv_program_compiler_context_t *qv_program_compiler_context__create(qv_program_t *program, const char *lib_output_dir);
void qv_program_compiler_context__finalize(qv_program_compiler_context_t *ctx);

/* Prints the context's error ("message\n at path:line:col (detail)", the
   path being the file the error was found in: the one the module was
   compiled from, "src/notes.qvlx" as well as "project.qvl") and flushes the
   stream. */
void qv_program_print_compile_error(const qv_program_compiler_context_t *ctx, FILE *out);

/* Sets the error code unless one is set already (the first error wins). */
void qv_compiler__set_error(qv_program_compiler_context_t *ctx, uint32_t code);
/* As qv_compiler__set_error, with a detail text appended first. */
void qv_compiler__set_error_detail(qv_program_compiler_context_t *ctx, uint32_t code, const char *detail);

/* Records `path` as the file of the error (no-op for a null path). */
void qv_compiler__set_error_file(qv_program_compiler_context_t *ctx, const char *path);

/* After a module's compilation ended with an error: the error module is the
   current module and the position that of the scanner state pushed last
   (column 1-based from its line start); 0, 0 when nothing was pushed. */
void qv_compiler__take_error_position(qv_program_compiler_context_t *ctx);

/* Resets the per-module state before a new source text: scratch text,
   scanner stack, scope table, block depth, source, current module and type. */
void qv_compiler__begin_text(qv_program_compiler_context_t *ctx, const uint8_t *text);

/* Appends a reference with its position set and the rest zeroed; the caller
   fills kind, op, owner, member and module. Returns its index. */
uint32_t qv_program_unresolved__add(qv_program_unresolved_table_t *table, uint64_t pos_head, uint32_t column);
/* Appends a library record. */
qv_program_library_t *qv_program_library__add(qv_program_library_table_t *table, uint32_t name, uint32_t version,
                                              uint64_t pos_head, uint32_t column);

/* The offset of an equal fragment already stored, else the offset at which
   the bytes are appended to the program's fragment bytes. */
uint32_t qv_program__encode_fragments(qv_program_compiler_context_t *ctx, const void *bytes, uint32_t length);

#ifdef __cplusplus
}
static_assert(sizeof(qv_program_unresolved_t) == 56, "unresolved reference");
static_assert(sizeof(qv_program_library_t) == 20, "library record");
static_assert(sizeof(qv_compiler_var_t) == 16, "variable entry");
#endif

#endif
