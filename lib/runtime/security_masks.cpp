// Permission masks of the users of a security policy and the policy
// checksum that session tokens carry.
#include <string.h>

#include "foundation/crc64.h"
#include "lib/runtime/security_objects.h"
#include "lib/runtime/security_policy.h"

using namespace policy_objects;

namespace {

// The permission bit named by an element of a role's permissions: a
// program symbol String gives its own symbol, any other String is looked up
// by its text. 0 when it names no permission or one without a bit.
uint64_t permission_bit(const qv_program_t *p, uint64_t v, uint32_t tag) {
  if (tag != QV_OBJECT || v == 0) return 0;
  const qv_object_t *o = as_object(v);
  if (!qv_core_string__is(o)) return 0;
  uint32_t sym = 0;
  if (qv_object__owned_by_program(o)) {
    sym = qv_core_string__symbol_id(o);
  } else {
    const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(o);
    sym = qv_program__resolve_symbol(p, s->bytes, s->length);
  }
  uint32_t id = 0;
  uint64_t bit = 0;
  if (sym == 0 || !qv_program__resolve_permission(p, sym, &id)) return 0;
  // Ids of 64 and above have no bit (the compiler never makes them; a mask
  // never takes them modulo 64).
  return qv_program__permission_bit(id, &bit) ? bit : 0;
}

uint64_t role_mask(const policy_names &n, qv_object_t *roles, const qv_object_t *user, qv_machine_t *m) {
  const qv_core_string_t *name = string_field(user, n.role, m);
  if (name == nullptr) return 0;
  qv_object_t *role = map_object(roles, name->bytes, name->length, m);
  if (role == nullptr || role->type != n.t_role) return 0;
  const qv_core_array_t *list = as_array(object_field(role, n.permissions, m));
  if (list == nullptr) return 0;
  uint64_t mask = 0;
  for (uint32_t i = 0; i < list->size; i++) mask |= permission_bit(m->program, list->cells[i].payload, list->cells[i].tag);
  return mask;
}

// Feeds the time of the user's last password change, when there is one.
uint64_t fold_password_change(const policy_names &n, qv_object_t *credentials, const qv_object_t *user, uint64_t crc,
                              qv_machine_t *m) {
  const qv_core_string_t *name = string_field(user, n.name, m);
  qv_object_t *cred = name != nullptr ? map_object(credentials, name->bytes, name->length, m) : nullptr;
  int64_t since = 0;
  if (cred == nullptr || !int_field(cred, n.tokens_since, m, &since)) return crc;
  uint8_t record[8];
  for (int b = 0; b < 8; b++) record[b] = (uint8_t)((uint64_t)since >> (8 * b));
  return qv_common__crc64(crc, record, sizeof record);
}

}  // namespace

extern "C" uint64_t qv_security_policy__update_masks_compute_crc(qv_object_t *policy, qv_machine_t *m) {
  const policy_names n(m->program);
  const qv_core_array_t *entities = as_array(object_field(policy, n.entities, m));
  if (entities == nullptr) return 0;
  qv_object_t *roles = object_field(policy, n.roles, m);
  if (!is_map(roles)) roles = nullptr;
  qv_object_t *credentials = object_field(policy, n.credentials, m);
  uint64_t crc = 0;
  for (uint32_t i = 0; i < entities->size; i++) {
    const qv_core_array_cell_t *c = &entities->cells[i];
    if (c->tag != QV_OBJECT || c->payload == 0) continue;
    qv_object_t *user = as_object(c->payload);
    if (user->type != n.t_user) continue;
    const uint64_t mask = i == 1 ? QV_SECURITY_ROOT_MASK : roles != nullptr ? role_mask(n, roles, user, m) : 0;
    qv_object__set(user, n.permissions_flags, mask, QV_INT, m);
    uint8_t record[13];
    for (int b = 0; b < 4; b++) record[b] = (uint8_t)(i >> (8 * b));
    for (int b = 0; b < 8; b++) record[4 + b] = (uint8_t)(mask >> (8 * b));
    record[12] = bool_field(user, n.activated, m) ? 1 : 0;
    crc = qv_common__crc64(crc, record, sizeof record);
    // A password change ends the user's older tokens: it changes the
    // checksum so that they are checked against the policy again.
    crc = fold_password_change(n, credentials, user, crc, m);
  }
  return crc;
}
