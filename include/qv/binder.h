/* Binding a library module into a program: publishing the ids of its types,
   installing the hooks of its native types and the bodies of its native
   functions. A module is described by a table (qv_binder_module_t) that
   lists, type by type, the entries of the type's function table in order;
   the function at position k of the table gets the native at entry k.

   The binder checks every position against the program before it binds: the
   position must exist, and the function there must be a native declared by
   the type itself (or, for module functions, by the module) with the name
   the entry carries. A type whose function table is shorter than its entry
   count keeps all its natives unbound. An entry whose function is missing
   from the executable (null) leaves the body null: calling it reports that
   the native is not bound. */
#ifndef QV_BINDER_H
#define QV_BINDER_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/object.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a type's hooks are installed. */
enum {
  QV_BINDER_HOOKS_NONE = 0,           /* plain, enum or primitive: no hooks here */
  QV_BINDER_HOOKS_OWN = 1,            /* native: its six own hooks */
  QV_BINDER_HOOKS_UNSERIALIZABLE = 2, /* native, never stored: own create, finalize
                                         and to_json, the shared unserializable
                                         foreach_slots, load and save */
  QV_BINDER_HOOKS_PRIMITIVE = 3,      /* primitive native (a value type, never an
                                         object): the hooks its library provides
                                         only to report misuse, when it has them */
};

/* What an entry of a function table is. */
enum {
  QV_BINDER_NATIVE = 0, /* a native of this type (or module): bound */
  QV_BINDER_OTHER = 1,  /* a function written in the language, or inherited:
                           left alone */
};

typedef struct qv_binder_native {
  const char *name; /* the declared function name */
  qv_native_fn fn;  /* null while the native is not implemented */
  uint32_t kind;    /* QV_BINDER_NATIVE or QV_BINDER_OTHER */
} qv_binder_native_t;

typedef struct qv_binder_type {
  const char *name;
  uint32_t *id;  /* receives the type id (0 when the program lacks the type) */
  uint32_t hooks; /* QV_BINDER_HOOKS_* */
  qv_type_hooks_t own; /* the type's own hooks; missing ones are left as they are */
  uint32_t size;       /* entries of the function table the natives need */
  const qv_binder_native_t *natives; /* `size` entries, in table order */
} qv_binder_type_t;

typedef struct qv_binder_module {
  const char *name;
  const qv_binder_type_t *types; /* in declaration order */
  uint32_t type_count;
  const qv_binder_native_t *functions; /* module functions, in declaration order */
  uint32_t function_count;
  qv_program_module_hook start; /* lifecycle hooks, or null */
  qv_program_module_hook stop;
} qv_binder_module_t;

/* Binds one module. False, with nothing changed, when the program has no
   module of that name; true otherwise. Mismatches between the table and the
   program (a function that is not the native the entry names) are reported
   on standard error and leave that function unbound. */
bool qv_binder__bind(qv_program_t *program, const qv_binder_module_t *module);

/* The id of a module by its name, 0 when absent (the name was never
   interned or names no module). */
uint32_t qv_binder__module(const qv_program_t *program, const char *name);

/* The id of a type of a module by its name, 0 when absent. */
uint32_t qv_binder__type(const qv_program_t *program, uint32_t module, const char *name);

#ifdef __cplusplus
}
#endif

#endif
