// Ownership steps of the core containers (Array, Map): attaching a taken
// object to the container's stored block, detaching and releasing a given-up
// one, and freeing the cells of a container that is finalized.
#include <cstdio>
#include <cstring>

#include "lib/core/native.h"

extern "C" {

const qv_program_type_t *qv_core__type_record(const qv_machine_t *m, const qv_object_t *obj) {
  const qv_program_t *prog = m->program;
  if (prog == nullptr || obj->type == 0 || obj->type >= prog->types.size) return nullptr;
  return &prog->types.data[obj->type];
}

void qv_core__finalize_object(qv_object_t *obj, qv_machine_t *m) {
  const qv_program_type_t *t = qv_core__type_record(m, obj);
  if (t == nullptr) {
    fprintf(stderr, "no type for object %p\n", static_cast<void *>(obj));
    return;
  }
  if (t->header.finalize != nullptr)
    t->header.finalize(obj, m);
  else if (!t->is_native)
    qv_object__finalize(obj, m);
  else
    fprintf(stderr, "no finalize hook for type %u\n", obj->type);
}

bool qv_core__attach(qv_block_t *owner, qv_object_t *obj, qv_machine_t *m) {
  // The attach visitor takes the object as the child of a holder on the
  // block: it walks the object's graph onto the block and, when the object
  // or one it holds cannot be stored, leaves why for
  // qv_object__take_store_error ("a ComputeEngine can't be stored"). A child
  // gives one of its references to its holder; a cell holds none, so that
  // one is given back.
  if (qv_core__type_record(m, obj) == nullptr) return false;
  // The reason of a refusal is this attach's own, not one left by another.
  (void)qv_object__take_store_error();
  qv_object_t holder;
  memset(&holder, 0, sizeof holder);
  holder.owner = owner;
  qv_slot_t child;
  child.o = obj;
  if (!qv_sbi__object_attach_children_callback(&holder, child, QV_OBJECT, m)) {
    qv_object__settle_store_error();
    return false;
  }
  obj->refcount += 1;
  owner->refcount += 1;
  return true;
}

void qv_core__release_cell_object(qv_object_t *container, qv_object_t *obj, qv_machine_t *m) {
  if (container->owner != nullptr && qv_object__owned_by_block(obj)) {
    const qv_program_type_t *t = qv_core__type_record(m, obj);
    if (t != nullptr && t->header.foreach_slots != nullptr)
      t->header.foreach_slots(obj, qv_object__detach_children_callback, nullptr, m);
    obj->owner->refcount -= obj->refcount;
    obj->owner = nullptr;
    obj->refcount += 1;
  }
  qv_object__un_mark(obj, m);
}

void qv_core__finalize_cell_object(qv_object_t *container, qv_object_t *obj, qv_machine_t *m, const char *who) {
  if (qv_object__owned_by_program(obj)) return;
  if (obj->owner != nullptr && obj->owner == container->owner) {
    if (obj->refcount != 0) {
      char line[96];
      snprintf(line, sizeof line, "inconsistency error (%s)\n", who);
      qv_object__broken_count(m, line, "finalize of a member still referenced from outside", obj);
    }
    qv_object__finalize_member(obj, m);
    return;
  }
  qv_object__un_mark(obj, m);
}

}  // extern "C"
