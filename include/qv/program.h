/* The compiled program: interned symbols, modules, types, fields, functions,
   permissions, type references and the op words of the bytecode. Every record
   lives in a table of the program and is named by its u32 index; index 0 of
   the module, type, function and type-reference tables is never used. */
#ifndef QV_PROGRAM_H
#define QV_PROGRAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qv/buffer.h"
#include "qv/object.h"
#include "qv/value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t u32_t;
#ifndef qv_unused
#define qv_unused __attribute__((unused))
#endif

typedef struct qv_abi qv_abi_t;
typedef struct qv_program_compiler_context qv_program_compiler_context_t;

/* A native function: takes the machine, returns nothing. */
typedef void (*qv_native_fn)(qv_machine_t *ctx);

/* ---- program maps: u32 key -> u32 value, Robin Hood open addressing ---- */

typedef struct qv_program_map_entry {
  uint64_t hash;
  uint32_t value;
  uint32_t key; /* 0 marks an empty slot */
} qv_program_map_entry_t;

typedef struct qv_program_map {
  qv_program_map_entry_t *entries;
  uint32_t capacity;
  uint32_t count;
  uint32_t grow_limit;
  uint64_t mask;
} qv_program_map_t;

/* ---- fixed records (written byte for byte into the program image) ---- */

typedef struct qv_program_pos {
  uint32_t module;
  uint32_t line;
  uint32_t column;
} qv_program_pos_t;

typedef struct qv_program_mod_var {
  uint32_t name;
  uint32_t type;
  uint32_t root_field;
  uint8_t flags; /* QV_MOD_VAR_PRIVATE, QV_MOD_VAR_NULLABLE */
  uint8_t unused[3];
  qv_program_pos_t name_pos;
  qv_program_pos_t type_pos;
} qv_program_mod_var_t;

#define QV_MOD_VAR_PRIVATE 0x01u
#define QV_MOD_VAR_NULLABLE 0x02u

typedef struct qv_program_field {
  uint32_t name;
  uint32_t type;
  uint32_t tag;
  uint32_t any_index;
  uint32_t null_index;
  uint32_t s_type;
  uint8_t nullable;
  uint8_t unused[3];
  qv_program_pos_t pos;
} qv_program_field_t;

typedef struct qv_program_static_field {
  uint32_t name;
  uint32_t tag;
  uint64_t value;
} qv_program_static_field_t;

#define QV_MAX_PARAMS 16

typedef struct qv_program_function {
  uint32_t name;
  uint32_t owner;
  uint32_t module;
  uint32_t entry;
  uint32_t ret_type;
  uint32_t ret_s_type;
  uint8_t param_count;
  uint8_t ret_nullable;
  uint8_t is_static;
  uint8_t is_native;
  uint8_t is_private;
  uint8_t is_reserved;
  uint8_t is_exposed;
  uint8_t is_json_direct_param;
  uint8_t is_test;
  uint8_t is_quiet;
  uint8_t is_task;
  uint8_t is_abstract;
  uint32_t mode; /* 0 none, 1 write, 2 copy_on_write, 3 volatile */
  uint64_t permissions;
  qv_program_pos_t pos;
  /* Set when the native is bound: the QV_INLINE_* kind of a native that the
     call ops run in place when its operands allow, 0 for every other. */
  uint32_t inline_op;
  qv_native_fn body;
  uint8_t param_nullable[QV_MAX_PARAMS];
  uint32_t param_types[QV_MAX_PARAMS];
  uint32_t param_s_types[QV_MAX_PARAMS];
  uint32_t param_names[QV_MAX_PARAMS];
} qv_program_function_t;

/* Type reference: one written specialisation such as Array<int>. */
typedef struct qv_program_s_type {
  uint32_t base;
  uint32_t arg1;
  uint32_t arg2;
  uint32_t flags;
} qv_program_s_type_t;

#define QV_S_TYPE_ARG1_KIND_MASK 0x03u
#define QV_S_TYPE_ARG1_GENERIC 0x04u
#define QV_S_TYPE_ARG1_NULLABLE 0x08u
#define QV_S_TYPE_ARG2_KIND_MASK 0x30u
#define QV_S_TYPE_ARG2_GENERIC 0x40u
#define QV_S_TYPE_ARG2_NULLABLE 0x80u
#define QV_S_TYPE_KIND_S_TYPE 1u
#define QV_S_TYPE_KIND_TYPE 2u

/* One `use` declaration of a module; not kept in the image. */
typedef struct qv_program_mapping {
  uint32_t module_name;
  uint32_t element;
  uint32_t alias;
  uint32_t excluded[8];
  uint32_t module;
  uint32_t line;
  uint32_t column;
} qv_program_mapping_t;

/* ---- tables: {data, size, capacity}; 64 zeroed records at first append ---- */

#define QV_PROGRAM_TABLE(name, rec) \
  typedef struct name {             \
    rec *data;                      \
    uint32_t size;                  \
    uint32_t capacity;              \
  } name##_t

QV_PROGRAM_TABLE(qv_program_u32_table, uint32_t);
QV_PROGRAM_TABLE(qv_program_field_table, qv_program_field_t);
QV_PROGRAM_TABLE(qv_program_static_field_table, qv_program_static_field_t);
QV_PROGRAM_TABLE(qv_program_mod_var_table, qv_program_mod_var_t);
QV_PROGRAM_TABLE(qv_program_mapping_table, qv_program_mapping_t);
QV_PROGRAM_TABLE(qv_program_s_type_table, qv_program_s_type_t);
QV_PROGRAM_TABLE(qv_program_function_table, qv_program_function_t);

/* ---- modules ---- */

struct qv_program_module;
typedef bool (*qv_program_module_hook)(struct qv_program_module *mod);

typedef struct qv_program_module {
  uint32_t name;
  uint32_t lib;
  uint32_t path_off;
  uint32_t path_len;
  uint8_t has_natives;
  uint8_t is_loaded;
  uint8_t is_placeholder;
  void *handle;
  qv_program_mapping_table_t mappings;
  qv_program_map_t types;
  struct {
    qv_program_map_t map;
    qv_program_u32_table_t table;
  } functions;
  qv_program_mod_var_table_t vars;
  struct {
    qv_program_module_hook start;
    qv_program_module_hook stop;
  } lifecycle;
} qv_program_module_t;

QV_PROGRAM_TABLE(qv_program_module_table, qv_program_module_t);

/* ---- types ---- */

typedef struct qv_program_type {
  uint32_t id;
  uint32_t name;
  uint32_t module;
  uint8_t is_enum;
  uint8_t is_abstract;
  uint8_t is_native;
  uint8_t is_private;
  uint8_t is_placeholder;
  uint8_t is_unserializable;
  uint8_t is_primitive;
  qv_type_hooks_t header;
  struct {
    qv_program_map_t map;
    qv_program_u32_table_t table;
  } functions;
  struct {
    qv_program_map_t map;
    qv_program_field_table_t table;
  } fields;
  uint32_t any_count;
  uint32_t nullable_count;
  struct {
    qv_program_static_field_table_t table;
    qv_program_map_t map;
  } statics;
  uint32_t generic_param1;
  uint32_t generic_param2;
  uint32_t parent;
  uint32_t ancestors[4];
  uint32_t abi_index;
  uint32_t object_size;
  uint32_t values_size;
  uint32_t bitmap_offset;
  uint32_t bitmap_size;
} qv_program_type_t;

QV_PROGRAM_TABLE(qv_program_type_table, qv_program_type_t);

/* ---- op words ---- */

/* One 8-byte op word: {opcode, argument}. An op with a second word is
   followed by one more word that is never executed: a 64-bit constant or
   {u32 value, u32 0}. */
typedef struct qv_program_op {
  uint32_t opcode;
  uint32_t arg;
} qv_program_op_t;

static inline uint64_t qv_program_op__raw(const qv_program_op_t *op) {
  return (uint64_t)op->opcode | ((uint64_t)op->arg << 32);
}
static inline uint64_t qv_program_op__make(uint32_t opcode, uint32_t arg) {
  return (uint64_t)opcode | ((uint64_t)arg << 32);
}
/* Position head {module, line} as passed to qv_program__create_op. */
static inline uint64_t qv_program_pos__head(uint32_t module, uint32_t line) {
  return (uint64_t)module | ((uint64_t)line << 32);
}

/* ---- the program ---- */

typedef struct qv_program {
  /* Laid out as the first members of a block header, all 0: an object
     owned by the program reads block id 0 through its owner pointer. */
  qv_object_owner_t owner_prefix;
  qv_abi_t *abi;
  struct {
    qv_buffer_t arena;
    qv_program_map_t map;
    qv_buffer_t offsets;
  } symbols;
  uint32_t flags;
  qv_buffer_t fragments;
  struct {
    qv_program_module_table_t table;
    qv_program_map_t map;
  } modules;
  uint32_t project_module;
  qv_program_type_table_t types;
  qv_program_map_t types_no_module;
  qv_program_map_t permissions;
  qv_program_function_table_t functions;
  struct {
    qv_program_op_t *words;
    qv_program_pos_t *positions;
    uint32_t count;
    uint32_t capacity;
    /* Counts the changes of words already made (a jump target set, a word
       rewritten, the ops cut back): the interpreter's table of the ops is
       made again when it differs. See qv_program__ops_changed. */
    uint32_t changes;
  } ops;
  qv_program_s_type_table_t s_types;
  /* The interpreter's dispatch table of `ops`, made by the first run and
     freed (free()) with the program; null until then. */
  void *exec_code;
  /* The project version a build recorded (a symbol id; 0 for none). Not
     kept in the program image. */
  uint32_t version;
  /* The keys that enum values hash by (qslot__hash), made by
     qslot__index_enum_keys once the program and its ABI are final: the key
     of value v of enum type t is enum_keys.keys[enum_keys.first[t] + v].
     Null until made (the keys are then looked up in the ABI); freed
     (free()) with the program. Not kept in the program image. */
  struct {
    uint64_t *keys;
    uint32_t *first;
    uint32_t types;
    uint32_t count;
  } enum_keys;
} qv_program_t;

/* A symbol record in the arena: shaped like a core String object. */
typedef struct qv_program_symbol {
  qv_object_t header;
  uint32_t length;
  uint32_t zero;
  uint64_t hash;
  char bytes[]; /* length bytes, NUL, u32 symbol id (unaligned), padding */
} qv_program_symbol_t;

/* Permission ids are bit numbers of a 64-bit mask. */
#define QV_PERMISSION_MAX 64u
#define QV_PERMISSION_NONE 0xffffffffu

/* ---- symbols ---- */

uint64_t qv_program__hash_bytes(const void *bytes, uint32_t length);
uint32_t qv_program__encode_symbol(qv_program_t *program, const void *bytes, uint32_t length);
/* Makes room, in a program that has no symbols yet, for `count` symbols of
   `bytes` bytes of names in all, so that encoding them grows nothing. */
void qv_program__reserve_symbols(qv_program_t *program, uint32_t count, uint64_t bytes);
uint32_t qv_program__resolve_symbol(const qv_program_t *program, const void *bytes, uint32_t length);
qv_program_symbol_t *qv_program__get_symbol(const qv_program_t *program, uint32_t id);
uint32_t qv_program__get_symbol_off(const qv_object_t *str);
/* Interns a string-literal fragment into `fragments`, deduplicated through
   `map` (the compiler context's fragment map: hash = FNV-1, value = offset,
   key = length); returns its offset. */
uint32_t qv_program__encode_fragment_in(qv_buffer_t *fragments, qv_program_map_t *map, const void *bytes,
                                        uint32_t length);

/* ---- program maps ---- */

uint64_t qv_program_map__hash_off(uint32_t key);
void qv_program_map__prepare(qv_program_map_t *map, uint32_t n);
void qv_program_map__put(qv_program_map_t *map, uint64_t hash, uint32_t value, uint32_t key);
/* Puts a new key where a lookup of it that failed stopped: at `slot`, the
   lookup's `distance`-th probe. False, with nothing put, when the map must
   grow first (then qv_program_map__put). */
bool qv_program_map__put_at(qv_program_map_t *map, uint64_t slot, uint32_t distance, uint64_t hash, uint32_t value,
                            uint32_t key);
bool qv_program_map__get_key(const qv_program_map_t *map, uint32_t key, uint64_t hash, uint32_t *value);
uint32_t qv_program_map__get(const qv_program_map_t *map, uint32_t key);
bool qv_program_map__put_new(qv_program_map_t *map, uint32_t value, uint32_t key);
void qv_program_map__clear(qv_program_map_t *map);
void qv_program_map__free(qv_program_map_t *map);

/* ---- tables ---- */

uint32_t qv_program_s_type_table__add(qv_program_s_type_table_t *table);
uint32_t qv_program_field_table__add(qv_program_field_table_t *table);
uint32_t qv_program_static_field_table__add(qv_program_static_field_table_t *table);
uint32_t qv_program_u32_table__add(qv_program_u32_table_t *table, uint32_t value);

/* ---- create ---- */

bool qv_program__create_module(qv_program_t *program, uint32_t name, uint32_t *index);
bool qv_program_module__create_type(qv_program_t *program, uint32_t module, uint32_t name, uint32_t *id);
uint32_t qv_program__create_anonymous_type(qv_program_t *program, uint32_t name);
bool qv_program__create_type_field(qv_program_t *program, uint32_t type, uint32_t name, uint32_t *index);
bool qv_program__create_type_static_field(qv_program_t *program, uint32_t type, uint32_t name, uint32_t *index);
bool qv_program__create_function(qv_program_t *program, uint32_t module, uint32_t owner, uint32_t name,
                                 uint32_t *id);
/* The existing id, or the next one; QV_PERMISSION_NONE when the program
   already has QV_PERMISSION_MAX permissions (nothing is added then). */
/* Empties `map` and enters the named functions of `table` (ids into the
   function table); anonymous functions (name 0) are skipped, and of two
   functions with one name the first stays. */
void qv_program__rebuild_function_map(const qv_program_t *program, qv_program_map_t *map,
                                      const qv_program_u32_table_t *table);
uint32_t qv_program__create_permission(qv_program_t *program, uint32_t name);
/* The mask bit of a permission id; false (mask 0) for ids that have none. */
bool qv_program__permission_bit(uint32_t id, uint64_t *bit);
void qv_program__create_mod_var(qv_program_t *program, uint32_t module, uint32_t name, uint32_t type_name,
                                bool is_private, bool nullable, qv_program_pos_t name_pos,
                                qv_program_pos_t type_pos);
qv_program_mapping_t *qv_program_module__add_mapping(qv_program_t *program, uint32_t module, uint32_t module_name,
                                                     uint32_t element, uint32_t alias, qv_program_pos_t pos);
void qv_program_type__reduce_fields(qv_program_t *program, uint32_t type);

/* ---- resolve ---- */

uint32_t qv_program__resolve_module(const qv_program_t *program, uint32_t name);
uint32_t qv_program__resolve_type(const qv_program_t *program, uint32_t module, uint32_t name);
uint32_t qv_program__resolve_anonymous_type(const qv_program_t *program, uint32_t name);
uint32_t qv_program_type__resolve_function(const qv_program_type_t *type, uint32_t name);
bool qv_program__resolve_field(const qv_program_type_t *type, uint32_t name, uint32_t *index);
bool qv_program__resolve_static_field(const qv_program_type_t *type, uint32_t name, uint32_t *index);
bool qv_program__resolve_permission(const qv_program_t *program, uint32_t name, uint32_t *id);
uint8_t qv_program__symb_to_sbi_type(const qv_program_symbol_t *symbol);
uint32_t qv_program__resolve_uri(const qv_program_t *program, const char *text, uint32_t length);
uint32_t qv_program__resolve_type_qname(const qv_program_t *program, const char *text);

/* ---- ops ---- */

uint32_t qv_program__create_op(qv_program_t *program, uint64_t word, uint64_t position_head, uint32_t column);
void qv_program__prepare_ops(qv_program_t *program, uint32_t n);

/* To be called by whatever writes words of `ops` that exist already (not
   by qv_program__create_op, which appends): the dispatch table made from
   the ops depends on their operands too, and is made again. */
static inline void qv_program__ops_changed(qv_program_t *program) { program->ops.changes++; }
void qv_program__print(const qv_program_t *program, FILE *out);

/* ---- lifecycle ---- */

void qv_program__finalize(qv_program_t *program);

#ifdef __cplusplus
}

static_assert(sizeof(qv_program_map_entry_t) == 16, "map entry");
static_assert(sizeof(qv_program_pos_t) == 12, "position");
static_assert(sizeof(qv_program_mod_var_t) == 40, "module variable");
static_assert(offsetof(qv_program_mod_var_t, name_pos) == 16, "module variable");
static_assert(offsetof(qv_program_mod_var_t, type_pos) == 28, "module variable");
static_assert(sizeof(qv_program_field_t) == 40, "field");
static_assert(offsetof(qv_program_field_t, nullable) == 24, "field");
static_assert(offsetof(qv_program_field_t, pos) == 28, "field");
static_assert(sizeof(qv_program_static_field_t) == 16, "static entry");
static_assert(sizeof(qv_program_s_type_t) == 16, "type reference");
static_assert(sizeof(qv_program_function_t) == 280, "function");
static_assert(offsetof(qv_program_function_t, param_count) == 24, "function");
static_assert(offsetof(qv_program_function_t, is_abstract) == 35, "function");
static_assert(offsetof(qv_program_function_t, mode) == 36, "function");
static_assert(offsetof(qv_program_function_t, permissions) == 40, "function");
static_assert(offsetof(qv_program_function_t, pos) == 48, "function");
static_assert(offsetof(qv_program_function_t, body) == 64, "function");
static_assert(offsetof(qv_program_function_t, param_nullable) == 72, "function");
static_assert(offsetof(qv_program_function_t, param_types) == 88, "function");
static_assert(offsetof(qv_program_function_t, param_s_types) == 152, "function");
static_assert(offsetof(qv_program_function_t, param_names) == 216, "function");
static_assert(sizeof(qv_program_op_t) == 8, "op word");
static_assert(offsetof(qv_program_t, owner_prefix) == 0, "program owner prefix");
static_assert(offsetof(qv_program_t, abi) == 16, "program owner prefix");
static_assert(offsetof(qv_program_symbol_t, length) == 16, "symbol record");
static_assert(offsetof(qv_program_symbol_t, hash) == 24, "symbol record");
static_assert(offsetof(qv_program_symbol_t, bytes) == 32, "symbol record");
#endif

#endif
