/* The resolver: after every module has been parsed, it builds the root type
   that holds the module variables and the scope of names each module sees,
   settles the parent, field, parameter and result types, lays out inherited
   fields and functions, and patches every op and record that the parser
   left naming something by text. The first error stops it and stays in the
   compiler context, positioned like the parser's own errors. */
#ifndef QV_COMPILER_RESOLVER_H
#define QV_COMPILER_RESOLVER_H

#include <stdbool.h>
#include <stdint.h>

#include "compiler/context.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Resolves the context's program; success is an error code of 0 in the
   context afterwards. Module scopes and name mappings are released whatever
   the outcome, and the context's references are consumed. */
void qv_program__resolve(qv_program_compiler_context_t *ctx);

/* The name of the type that holds the module variables. */
#define QV_ROOT_TYPE_NAME "$$$root"

/* ---- internals shared by the resolver's files ---- */

/* The names one module sees: its own and the ones its `use` declarations
   import. `vars` maps a variable name to the root field that holds it. */
typedef struct qv_program_scope {
  qv_program_map_t types;
  qv_program_map_t functions;
  qv_program_map_t vars;
} qv_program_scope_t;

typedef struct qv_resolver {
  qv_program_compiler_context_t *ctx;
  qv_program_t *program;
  qv_program_scope_t *scopes; /* one per module index */
  uint32_t scope_count;
  uint32_t root;               /* id of the root type */
  qv_program_pos_t *extends_at; /* per type id: where `extends` was written */
  uint32_t extends_count;
} qv_resolver_t;

/* Sets the error (unless one is set) with its position and an optional
   detail made of up to three texts (null ends the list). Returns false. */
bool qv_resolver__fail(qv_resolver_t *r, uint32_t code, qv_program_pos_t pos, const char *d1, const char *d2,
                       const char *d3);
/* As qv_resolver__fail, with a symbol's text in the detail between the
   prefix and the suffix (either may be null). */
bool qv_resolver__fail_name(qv_resolver_t *r, uint32_t code, qv_program_pos_t pos, const char *prefix,
                            uint32_t symbol, const char *suffix);
/* Error 1015 ("unresolved type") at `pos`, the detail naming the type that
   is missing: "type name: <name>". Returns false. */
bool qv_resolver__fail_type(qv_resolver_t *r, qv_program_pos_t pos, uint32_t name);
/* The position of a reference. */
qv_program_pos_t qv_resolver__ref_pos(const qv_program_unresolved_t *ref);

/* One side of a name clash: what it is ("function", "variable", "field"),
   the module that declares it (0 for none), its declared name (0 to leave
   it out) and where. */
typedef struct qv_resolver_clash {
  const char *what;
  uint32_t module;
  uint32_t name;
  qv_program_pos_t pos;
} qv_resolver_clash_t;
/* Sets the error `code` at `pos` with a detail that names the clashing
   `name` and both sides: "<name>: function m::f declared at m.qvl:3:0
   clashes with function project::f declared at project.qvl:1:0". Returns
   false. */
bool qv_resolver__fail_clash(qv_resolver_t *r, uint32_t code, qv_program_pos_t pos, uint32_t name,
                             qv_resolver_clash_t incoming, qv_resolver_clash_t present);

/* The scope of a module index, or null when there is none. */
qv_program_scope_t *qv_resolver__scope(qv_resolver_t *r, uint32_t module);
/* A type name in a module's scope, or among the types of no module when
   `module` is 0; 0 when absent. */
uint32_t qv_resolver__lookup_type(qv_resolver_t *r, uint32_t module, uint32_t name);
/* The id of the type `any` as `module` sees it; 0 when it does not. */
uint32_t qv_resolver__any_type(qv_resolver_t *r, uint32_t module);
/* Whether `name` is the first or second generic parameter of a type id
   (0: no type). */
bool qv_resolver__is_generic_param(const qv_program_t *program, uint32_t type, uint32_t name);

/* Steps of the resolution, in order; each returns false on an error. */
bool qv_resolver__root_type(qv_resolver_t *r);
bool qv_resolver__own_names(qv_resolver_t *r);
bool qv_resolver__imports(qv_resolver_t *r);
bool qv_resolver__declared_types(qv_resolver_t *r);
bool qv_resolver__layouts(qv_resolver_t *r);
bool qv_resolver__module_vars(qv_resolver_t *r);
bool qv_resolver__references(qv_resolver_t *r);
/* The type-reference kind of the second pass. */
bool qv_resolver__type_reference(qv_resolver_t *r, qv_program_unresolved_t *ref);

#ifdef __cplusplus
}
#endif

#endif
