// Type hooks of GaussianND, PCA and Polynomial until their libraries
// replace them: an object is its header alone, created empty, stored as
// nothing and read back empty, shown in JSON by its type.
#include "qv/algebra_types.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/render.h"

namespace {

// Allocates the header alone, zeroed, so every field not set here starts at 0. The new object
// carries one reference, which belongs to the caller; a failed allocation gives null and reports
// nothing itself.
qv_object_t *create_empty(uint32_t type) {
  qv_object_t *o = static_cast<qv_object_t *>(qv_calloc_tls(sizeof(qv_object_t)));
  if (o == nullptr) return nullptr;
  o->refcount = 1;
  o->type = type;
  return o;
}

// Reads no bytes, as the matching save hook writes none. The slot is cleared first, so a failed
// allocation leaves 0 in it and not a stale pointer. An object with an owner block starts at
// reference count 0; one without an owner starts at 1, held by the slot.
qv_type_t load_empty(qv_slot_t *s, qv_block_t *owner, uint32_t type) {
  s->u = 0;
  qv_object_t *o = create_empty(type);
  if (o == nullptr) return QV_DECODE_FAILED;
  o->owner = owner;
  o->refcount = owner == nullptr ? 1 : 0;
  s->o = o;
  return QV_OBJECT;
}

// Passes the object's own address with the QV_OBJECT tag, so the name written is looked up from
// the object and one function can serve several types.
void to_json_empty(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, (uint64_t)(uintptr_t)obj, QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\"}");
}

}  // namespace

// The argument is pasted into the function names and into the constant qv_ml_<type>, so it must be
// spelled exactly as in that constant. Finalize frees sizeof(qv_object_t), the size create_empty
// allocated; the two must change together. The slot visitor calls neither action and returns true,
// because a bare header holds no slots.
#define QV_ML_EMPTY_HOOKS(type)                                                                                \
  extern "C" qv_object_t *qv_ml_##type##__create(void) { return create_empty(qv_ml_##type); }                 \
  extern "C" void qv_ml_##type##__finalize(qv_object_t *obj, qv_machine_t *) {                                \
    qv_free_tls(obj, sizeof(qv_object_t));                                                                     \
  }                                                                                                            \
  extern "C" bool qv_ml_##type##__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,       \
                                                qv_object_type_foreach_slots_action_t *, const qv_machine_t *) { \
    return true;                                                                                               \
  }                                                                                                            \
  extern "C" void qv_ml_##type##__save(qv_object_t *, qv_buffer_t *, const qv_program_t *) {}                 \
  extern "C" qv_type_t qv_ml_##type##__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *,                   \
                                            const qv_machine_t *) {                                            \
    return load_empty(s, owner, qv_ml_##type);                                                                 \
  }                                                                                                            \
  extern "C" void qv_ml_##type##__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) { \
    to_json_empty(obj, buf, prog);                                                                             \
  }

QV_ML_EMPTY_HOOKS(GaussianND)
QV_ML_EMPTY_HOOKS(PCA)
QV_ML_EMPTY_HOOKS(Polynomial)
