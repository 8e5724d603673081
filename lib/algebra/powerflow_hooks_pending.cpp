// Type hooks of PowerNetwork until its library replaces them: a network is
// its header alone, created empty and shown in JSON as nothing. It is never
// stored (the binder gives it the hooks of unserializable types).
#include "qv/algebra_types.h"
#include "qv/memory.h"
#include "qv/object.h"

extern "C" {

qv_object_t *qv_powerflow_PowerNetwork__create(void) {
  qv_object_t *o = static_cast<qv_object_t *>(qv_calloc_tls(sizeof(qv_object_t)));
  if (o == nullptr) return nullptr;
  o->refcount = 1;
  o->type = qv_powerflow_PowerNetwork;
  return o;
}

void qv_powerflow_PowerNetwork__finalize(qv_object_t *obj, qv_machine_t *) { qv_free_tls(obj, sizeof(qv_object_t)); }

void qv_powerflow_PowerNetwork__to_json(const qv_object_t *, qv_buffer_t *, const qv_program_t *) {}

}  // extern "C"
