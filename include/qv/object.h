/* Heap objects: a small header (owner, reference count, type id) followed by
   the object's own bytes, and the six hooks through which a type's behaviour
   is reached. */
#ifndef QV_OBJECT_H
#define QV_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_block qv_block_t;
typedef struct qv_machine qv_machine_t;
typedef struct qv_program qv_program_t;
struct qv_program_type;

/* The owner of an object is null (a plain heap object), the program
   (constants, symbol Strings) or a stored block. Both the program record and
   a block header begin with these three members; the program's id is 0, a
   block's id never is. */
typedef struct qv_object_owner {
  uint32_t refcount;
  uint32_t block_type;
  uint64_t id;
} qv_object_owner_t;

typedef struct qv_object {
  qv_block_t *owner;
  uint32_t refcount;
  uint32_t type;
} qv_object_t;

/* Visitor of a foreach_slots walk: (parent object, child payload, child tag,
   context). */
typedef bool qv_object_type_foreach_slots_action_t(qv_object_t *parent, qv_slot_t child, qv_type_t tag,
                                                   const qv_machine_t *ctx);

typedef bool qv_object_type_foreach_slots_t(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                            qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);
typedef qv_type_t qv_object_type_load_t(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);
typedef void qv_object_type_save_t(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);
typedef qv_object_t *qv_object_type_create_t(void);
typedef void qv_object_type_finalize_t(qv_object_t *self_ptr, qv_machine_t *ctx);
typedef void qv_object_type_to_json_t(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);

/* The six hooks of a type record, in slot order. */
typedef struct qv_type_hooks {
  qv_object_type_foreach_slots_t *foreach_slots;
  qv_object_type_load_t *load;
  qv_object_type_save_t *save;
  qv_object_type_create_t *create;
  qv_object_type_finalize_t *finalize;
  qv_object_type_to_json_t *to_json;
} qv_type_hooks_t;

/* Dirty flag in a block's flags byte. */
#define QV_BLOCK_FLAG_DIRTY 0x80u

static inline const qv_object_owner_t *qv_object__owner_prefix(const qv_object_t *obj) {
  return (const qv_object_owner_t *)(const void *)obj->owner;
}
/* True when the object belongs to a stored block (owner set, block id not 0). */
static inline bool qv_object__owned_by_block(const qv_object_t *obj) {
  return obj->owner != 0 && qv_object__owner_prefix(obj)->id != 0;
}
/* True when the object is a program constant (owner set, block id 0). */
static inline bool qv_object__owned_by_program(const qv_object_t *obj) {
  return obj->owner != 0 && qv_object__owner_prefix(obj)->id == 0;
}
/* Takes one reference: the object's count and, for a stored owner, the
   block's count. Program constants are left as they are. */
static inline __attribute__((always_inline)) void qv_object__mark(qv_object_t *obj) {
  if (obj->owner == 0) {
    obj->refcount++;
  } else if (qv_object__owned_by_block(obj)) {
    obj->refcount++;
    ((qv_object_owner_t *)(void *)obj->owner)->refcount++;
  }
}

/* Layout and hooks of plain types. */
void qv_object__link(struct qv_program_type *type);

qv_object_t *qv_object__create(const struct qv_program_type *type);
qv_object_t *qv_object__create_by_type_id(const qv_program_t *prog, uint32_t type_id);

uint64_t qv_object__get_offset(const qv_object_t *obj, uint32_t field, qv_type_t *tag, const qv_program_t *prog);
uint64_t qv_object__get(const qv_object_t *obj, uint32_t name, qv_type_t *tag, const qv_machine_t *ctx);
bool qv_object__set_at(qv_object_t *obj, uint32_t field, uint64_t payload, qv_type_t tag, qv_machine_t *ctx);
bool qv_object__set(qv_object_t *obj, uint32_t name, uint64_t payload, qv_type_t tag, qv_machine_t *ctx);

/* Why the last store of an object into a stored graph was refused (the
   value holds itself or an object stored elsewhere, or nests deeper than
   QV_CODEC_MAX_DEPTH objects), or null; clears it. */
const char *qv_object__take_store_error(void);

/* Leaves "a T can't be stored" for qv_object__take_store_error when the
   walk of obj's graph failed and left no reason of its own: the object's
   type itself is never stored. */
void qv_object__refuse_store(const qv_machine_t *ctx, const qv_object_t *obj);

/* The reason qv_object__take_store_error gives for a graph that reaches an
   object of a stored block. */
#define QV_OBJECT_HELD_ELSEWHERE "value holds itself or an object stored elsewhere"
/* The reason for a graph that reaches one of its own objects again: a
   stored value holds each of its objects once. */
#define QV_OBJECT_HELD_TWICE "value holds itself or holds one object twice"

/* After a refused attach walk has been undone: when the object the walk
   stopped at is one it had attached itself (now without owner again), the
   value reached that object twice, and the reason becomes
   QV_OBJECT_HELD_TWICE. Called by the walks' top levels. */
void qv_object__settle_store_error(void);

/* Whether a value of a slot can be kept in a stored graph: false for a
   function value without a name (a lambda), whose stored form could not
   name it again; the reason is then left for qv_object__take_store_error. */
bool qv_object__storable_value(const qv_machine_t *ctx, uint64_t payload, qv_type_t tag);

/* Finalizes an object of the graph being freed with its holder: at once, or
   after the finalization already running, so that no chain of objects is
   freed on the stack. */
void qv_object__finalize_member(qv_object_t *obj, qv_machine_t *ctx);

/* Finalizes the top object of a block's graph, and every member of it,
   before returning (the block goes right after), however deep the graph. */
void qv_object__finalize_graph(qv_object_t *obj, qv_machine_t *ctx);

/* The value slots of an object of a plain type, one 8-byte word per field
   in field order, right after the header. */
static inline uint64_t *qv_object__values(const qv_object_t *obj) { return (uint64_t *)(void *)(obj + 1); }
/* The one tag that every value of field `index` of `type` has when the
   field is neither nullable nor declared any, or is a nullable object
   field: its value is then its slot alone (an object field whose slot is 0
   holds null; the slot of an object field holding null is always 0). 0 for
   every other field (node and collection fields among them: they may hold
   null, the slot 0) and for an index past the fields. */
uint32_t qv_object__fixed_tag(const struct qv_program_type *type, uint32_t index);

/* Values that hold no reference and that every field of their own kind
   takes as they are: booleans, characters, numbers, geo points, times and
   durations. */
static inline bool qv_object__is_scalar_tag(qv_type_t t) {
  return (t >= QV_BOOL && t <= QV_FLOAT) || (t >= QV_GEO && t <= QV_DURATION);
}

/* The store of qv_object__set_at for a scalar value of the field's own kind
   (or any scalar into a field declared any) over a value that is no
   object: written, the stored object's block marked changed when the value
   changes, and true. False, with nothing changed, for every other store
   (which qv_object__set_at then decides). */
bool qv_object__set_scalar_at(qv_object_t *obj, uint32_t i, uint64_t v, qv_type_t t, const qv_program_t *prog);

void qv_object__declare_dirty(qv_object_t *obj);
void qv_object__un_mark(qv_object_t *obj, qv_machine_t *ctx);

/* A reference count found broken: a release past zero, a block whose count
   reaches zero while it is already idle, an idle block that is not listed.
   The shipped executable writes `shipped`, a diagnostic line, on standard
   error and goes on. The test build writes "broken reference count: " and
   `operation` (followed by " of " and the type name of `obj` when one is
   given) on standard error and fails the machine's call with runtime_error
   and that message, an error that no try catches, so that nothing of the
   call is committed; without a machine it aborts. */
void qv_object__broken_count(qv_machine_t *ctx, const char *shipped, const char *operation, const qv_object_t *obj);

/* Hooks of plain types. */
bool qv_object__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                              qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);
void qv_object__finalize(qv_object_t *self_ptr, qv_machine_t *ctx);

/* A deep copy without owner, or null with the machine's error set: a value
   that holds itself or nests too deeply, memory that cannot be had, or a
   native object that cannot be copied (its message begins with
   QV_CLONE_NATIVE_REFUSED, followed by the type's name). */
#define QV_CLONE_NATIVE_REFUSED "cannot clone native type "
qv_object_t *qv_object__deep_clone_object(qv_object_t *obj, qv_machine_t *ctx);

/* Visitors of the attach and detach walks. */
bool qv_sbi__object_attach_children_callback(qv_object_t *parent, qv_slot_t child, qv_type_t tag,
                                             const qv_machine_t *ctx);
bool qv_sbi__object_attach_children_rollback(qv_object_t *parent, qv_slot_t child, qv_type_t tag,
                                             const qv_machine_t *ctx);
bool qv_object__detach_children_callback(qv_object_t *parent, qv_slot_t child, qv_type_t tag,
                                         const qv_machine_t *ctx);

/* Shared hooks of types that can never be stored. */
bool qv_unserializable__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                      qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);
void qv_unserializable__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);
qv_type_t qv_unserializable__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);

#ifdef __cplusplus
}
#endif

#endif
