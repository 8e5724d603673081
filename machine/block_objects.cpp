// Object graphs owned by a block: attaching an unowned object's graph when
// it is stored in the block, detaching it again, and finalizing the objects a
// block still owns when the block is freed.
#include <cstdio>

#include "machine/sorted_block.h"
#include "qv/machine.h"
#include "qv/object.h"
#include "qv/program.h"

namespace {

inline const qv_program_t *program_of(const qv_machine_t *machine) {
  return machine == nullptr ? nullptr : machine->program;
}

inline const qv_program_type_t *type_of(const qv_program_t *prog, const qv_object_t *obj) {
  if (prog == nullptr || obj->type == 0 || obj->type >= prog->types.size) return nullptr;
  return &prog->types.data[obj->type];
}

// A plain object none of whose fields holds an object has nothing below it:
// the walks of attach and detach would visit no child. Checked by the
// declared tags and, for fields of any type, the tags the values carry.
bool without_children(const qv_program_type_t *t, const qv_object_t *obj) {
  if (t->header.foreach_slots != qv_object__foreach_slots || t->is_native) return false;
  const uint8_t *tags = reinterpret_cast<const uint8_t *>(obj + 1) + t->values_size;
  const uint32_t any_bytes = t->bitmap_offset - t->values_size;
  for (uint32_t i = 0; i < t->fields.table.size; i++) {
    const qv_program_field_t *f = &t->fields.table.data[i];
    if (f->tag == QV_OBJECT) return false;
    if (f->tag == QV_ANY && (f->any_index >= any_bytes || tags[f->any_index] == QV_OBJECT)) return false;
  }
  return true;
}

}  // namespace

extern "C" {

bool qv_block__object_attach(qv_block_t *block, qv_object_t *object, qv_sbi_cursor_t *cursor) {
  // The reason of a refusal is this attach's own, not one left by another.
  (void)qv_object__take_store_error();
  if (object->owner != nullptr) return !qv_object__owned_by_block(object);
  qv_machine_t *machine = cursor != nullptr ? cursor->machine : nullptr;
  const qv_program_type_t *type = type_of(program_of(machine), object);
  if (type == nullptr || type->header.foreach_slots == nullptr) return false;
  block->refcount += object->refcount;
  object->owner = block;
  if (without_children(type, object)) return true;
  if (!type->header.foreach_slots(object, qv_sbi__object_attach_children_callback,
                                  qv_sbi__object_attach_children_rollback, machine)) {
    qv_object__refuse_store(machine, object);
    block->refcount -= object->refcount;
    object->owner = nullptr;
    qv_object__settle_store_error();
    return false;
  }
  return true;
}

void qv_block__object_detach(qv_block_t *block, qv_object_t *object, qv_sbi_cursor_t *cursor) {
  if (!qv_object__owned_by_block(object)) return;
  qv_machine_t *machine = cursor != nullptr ? cursor->machine : nullptr;
  const qv_program_type_t *type = type_of(program_of(machine), object);
  if (type != nullptr && type->header.foreach_slots != nullptr && !without_children(type, object))
    type->header.foreach_slots(object, qv_object__detach_children_callback, nullptr, machine);
  qv_block_t *owner = object->owner;
  owner->refcount -= object->refcount;
  object->owner = nullptr;
  (void)block;
}

void qv_block__finalize_objects(qv_block_t *block, qv_machine_t *machine) {
  const qv_program_t *prog = program_of(machine);
  const qv_sbi_entry_t *pl = block->payload;
  for (int32_t i = block->refs; i < block->entries; i++) {
    if (pl[i].tag != QV_OBJECT || pl[i].value == 0) continue;
    qv_object_t *obj = (qv_object_t *)(uintptr_t)pl[i].value;
    // Program constants are stored without a change of owner; they are the
    // program's to keep.
    if (obj->owner != block) continue;
    const qv_program_type_t *type = type_of(prog, obj);
    if (type == nullptr) {
      fprintf(stderr, "cannot finalize object of type %u\n", obj->type);
      continue;
    }
    // Its members are all finalized before the block goes.
    qv_object__finalize_graph(obj, machine);
  }
}

}  // extern "C"
