// Permissions of the program: named ids that are bit numbers of the 64-bit
// permission masks of functions, tokens and machines.
#include "qv/program.h"

extern "C" {

uint32_t qv_program__create_permission(qv_program_t *program, uint32_t name) {
  uint32_t id = 0;
  const uint64_t hash = qv_program_map__hash_off(name);
  if (qv_program_map__get_key(&program->permissions, name, hash, &id)) return id;
  // A mask has 64 bits: a 65th permission would have to share a bit with
  // another one, so it is refused.
  id = program->permissions.count;
  if (id >= QV_PERMISSION_MAX || name == 0) return QV_PERMISSION_NONE;
  qv_program_map__put(&program->permissions, hash, id, name);
  return id;
}

bool qv_program__permission_bit(uint32_t id, uint64_t *bit) {
  if (id >= QV_PERMISSION_MAX) {
    *bit = 0;
    return false;
  }
  *bit = 1ULL << id;
  return true;
}

bool qv_program__resolve_permission(const qv_program_t *program, uint32_t name, uint32_t *id) {
  return qv_program_map__get_key(&program->permissions, name, qv_program_map__hash_off(name), id);
}

}  // extern "C"
