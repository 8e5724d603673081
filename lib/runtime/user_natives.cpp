// Users, groups, roles and the policy while serving: the natives of User,
// UserRole, SecurityEntity, SecurityFields and SecurityPolicy. They read
// and change the server's loaded policy under its lock and write every
// change back to the policy file, refreshing the masks and the checksum
// that session tokens carry. Every object they hand out is a deep clone.
#include <string.h>

#include <initializer_list>

#include "lib/core/native.h"
#include "lib/runtime/security_objects.h"
#include "lib/runtime/user_natives.h"
#include "qv/log.h"

using namespace policy_objects;

qv_user_server_fn qv_runtime__user_server = nullptr;

namespace {

const char kServeOnly[] = "users management can only be operated from a serve context";
const char kNotAuthorized[] = "current user is not authorized to edit this element";

// Whether the machine's permission flags hold the named permission.
bool has(const qv_machine_t *m, const char *permission) {
  uint32_t id = 0;
  uint64_t bit = 0;
  const uint32_t name = qv_program__resolve_symbol(m->program, permission, (uint32_t)strlen(permission));
  return name != 0 && qv_program__resolve_permission(m->program, name, &id) && qv_program__permission_bit(id, &bit) &&
         (m->permissions & bit) != 0;
}

// The server's security record, or false with the serve-only error.
bool serving(qv_machine_t *m, qv_user_server_t *out) {
  if (m->server != nullptr && qv_runtime__user_server != nullptr && qv_runtime__user_server(m, out) &&
      out->security != nullptr && out->security->policy != nullptr)
    return true;
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kServeOnly);
  return false;
}

struct locked {
  pthread_mutex_t *lock;
  explicit locked(qv_security_t *sec) : lock(&sec->lock) { pthread_mutex_lock(lock); }
  ~locked() { pthread_mutex_unlock(lock); }
};

// The native's view of the loaded policy (valid under the lock).
struct view {
  qv_security_t *sec;
  qv_machine_t *ctx;  // the object context of the policy
  policy_names n;
  explicit view(qv_security_t *s) : sec(s), ctx(s->ctx), n(s->ctx->program) {}

  qv_object_t *field(uint32_t name) const { return object_field(sec->policy, name, ctx); }
  qv_object_t *entities() const {
    qv_object_t *e = field(n.entities);
    return as_array(e) != nullptr ? e : nullptr;
  }
  uint32_t size() const {
    const qv_core_array_t *e = as_array(field(n.entities));
    return e != nullptr ? e->size : 0;
  }
  // The entity at a position, else null.
  qv_object_t *entity(int64_t index) const {
    const qv_core_array_t *e = as_array(field(n.entities));
    if (e == nullptr || index < 0 || (uint64_t)index >= e->size) return nullptr;
    const qv_core_array_cell_t *c = &e->cells[index];
    return c->tag == QV_OBJECT && c->payload != 0 ? as_object(c->payload) : nullptr;
  }
  qv_object_t *user(int64_t index) const {
    qv_object_t *u = entity(index);
    return u != nullptr && u->type == n.t_user ? u : nullptr;
  }
  qv_object_t *credential(const void *name, uint32_t length) const {
    qv_object_t *c = map_object(field(n.credentials), name, length, ctx);
    return c != nullptr && c->type == n.t_credential ? c : nullptr;
  }

  // Saves the policy and installs the new checksum.
  void write_back(qv_machine_t *m) const {
    m->text.size = 0;
    qv_security_policy__save(sec->policy, ctx->program, &m->text);
    m->text.size = 0;
    qv_security__refresh(sec);
  }
};

// A deep clone as the native's result (null when the clone fails).
void result_clone(qv_machine_t *m, qv_object_t *o) {
  qv_native__result_new(m, o != nullptr ? qv_object__deep_clone_object(o, m) : nullptr);
}

const qv_core_string_t *arg_string(const qv_machine_t *m, uint32_t i) {
  return qv_native__string_of(qv_native__arg(m, i), qv_native__arg_tag(m, i));
}

qv_object_t *arg_object(const qv_machine_t *m, uint32_t i) {
  const qv_type_t tag = qv_native__arg_tag(m, i);
  const uint64_t v = qv_native__arg(m, i);
  return tag == QV_OBJECT && v != 0 ? as_object(v) : nullptr;
}

// A new Array of the name Strings of the permissions whose bit is in `mask`,
// in the order of the program's permission table.
qv_object_t *permission_names(qv_machine_t *m, uint64_t mask) {
  const qv_program_t *p = m->program;
  uint32_t names[QV_PERMISSION_MAX] = {};
  for (uint32_t i = 0; i < p->permissions.capacity; i++) {
    const qv_program_map_entry_t *e = &p->permissions.entries[i];
    if (e->key != 0 && e->value < QV_PERMISSION_MAX) names[e->value] = e->key;
  }
  qv_object_t *list = qv_core_array__create_with_capacity(QV_PERMISSION_MAX);
  if (list == nullptr) return nullptr;
  for (uint32_t i = 0; i < QV_PERMISSION_MAX; i++) {
    if (names[i] == 0 || ((mask >> i) & 1u) == 0) continue;
    const qv_program_symbol_t *s = qv_program__get_symbol(p, names[i]);
    qv_core_array__add_slot(list, payload(reinterpret_cast<const qv_object_t *>(s)), QV_OBJECT, m);
  }
  return list;
}

void set_string(qv_object_t *o, uint32_t name, const char *bytes, uint32_t length, qv_machine_t *ctx) {
  qv_object_t *s = qv_core_string__create_from(bytes, length);
  if (s == nullptr) return;
  qv_object__set(o, name, payload(s), QV_OBJECT, ctx);
  qv_object__un_mark(s, ctx);
}

// Copies a field as it is (null included) from one object to another.
void copy_field(qv_object_t *to, const qv_object_t *from, uint32_t name, qv_machine_t *ctx) {
  if (name == 0) return;
  qv_type_t tag = QV_NULL;
  uint64_t v = qv_object__get(from, name, &tag, ctx);
  if (tag == QV_OBJECT && v != 0) {
    qv_object_t *copy = qv_object__deep_clone_object(as_object(v), ctx);
    qv_object__set(to, name, payload(copy), copy != nullptr ? QV_OBJECT : QV_NULL, ctx);
    if (copy != nullptr) qv_object__un_mark(copy, ctx);
    return;
  }
  qv_object__set(to, name, v, tag, ctx);
}

int64_t now_seconds() { return qv_log__now_us() / 1000000; }

void fail_forbidden(qv_machine_t *m) { qv_native__fail(m, QV_ERROR_FORBIDDEN, kNotAuthorized); }

}  // namespace

extern "C" {

// ---- questions about the caller (every mode) ----

void qv_runtime_User__current(qv_machine_t *m) { qv_native__result_int(m, m->user_id); }

void qv_runtime_User__permissions(qv_machine_t *m) { qv_native__result_new(m, permission_names(m, m->permissions)); }

void qv_runtime_SecurityPolicy__permissions(qv_machine_t *m) { qv_native__result_new(m, permission_names(m, ~0ull)); }

void qv_runtime_User__hasPermission(qv_machine_t *m) {
  const qv_core_string_t *s = arg_string(m, 0);
  if (s == nullptr) return qv_native__result_bool(m, false);
  const qv_object_t *o = &s->header;
  const uint32_t sym = qv_object__owned_by_program(o) ? qv_core_string__symbol_id(o)
                                                      : qv_program__resolve_symbol(m->program, s->bytes, s->length);
  uint32_t id = 0;
  uint64_t bit = 0;
  qv_native__result_bool(m, sym != 0 && qv_program__resolve_permission(m->program, sym, &id) &&
                                qv_program__permission_bit(id, &bit) && (m->permissions & bit) != 0);
}

// ---- readers of the policy ----

void qv_runtime_User__me(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  locked guard(srv.security);
  const view v(srv.security);
  result_clone(m, v.user(m->user_id));
}

void qv_runtime_User__get(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  locked guard(srv.security);
  const view v(srv.security);
  result_clone(m, v.user(qv_native__arg_i64(m, 0)));
}

void qv_runtime_User__getByName(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  locked guard(srv.security);
  const view v(srv.security);
  const qv_core_string_t *name = arg_string(m, 0);
  qv_object_t *cred = name != nullptr ? v.credential(name->bytes, name->length) : nullptr;
  int64_t offset = -1;
  result_clone(m, cred != nullptr && int_field(cred, v.n.offset, v.ctx, &offset) ? v.user(offset) : nullptr);
}

void qv_runtime_SecurityEntity__all(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  locked guard(srv.security);
  const view v(srv.security);
  qv_object_t *e = v.entities();
  qv_object_t *copy = e != nullptr ? qv_object__deep_clone_object(e, m) : nullptr;
  qv_native__result_new(m, copy != nullptr ? copy : qv_core_array__create_with_capacity(0));
}

void qv_runtime_UserRole__all(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  locked guard(srv.security);
  const view v(srv.security);
  qv_object_t *list = qv_core_array__create_with_capacity(0);
  if (list == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_object_t *roles = v.field(v.n.roles);
  if (is_map(roles)) {
    const qv_core_map_t *map = reinterpret_cast<const qv_core_map_t *>(roles);
    for (uint32_t i = 0; map->entries != nullptr && i < map->capacity; i++) {
      const qv_core_map_entry_t *e = &map->entries[i];
      if (e->key_tag == 0 || e->value_tag != QV_OBJECT || e->value == 0) continue;
      qv_object_t *copy = qv_object__deep_clone_object(as_object(e->value), m);
      if (copy == nullptr) continue;
      qv_core_array__add_slot(list, payload(copy), QV_OBJECT, m);
      qv_object__un_mark(copy, m);
    }
  }
  qv_native__result_new(m, list);
}

void qv_runtime_SecurityFields__get(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  locked guard(srv.security);
  const view v(srv.security);
  const uint32_t t_fields = qv_program__resolve_type_qname(m->program, "runtime.SecurityFields");
  qv_object_t *fields = v.field(symbol(v.ctx->program, "fields"));
  result_clone(m, fields != nullptr && t_fields != 0 && fields->type == t_fields ? fields : nullptr);
}

// ---- writers ----
// Each checks the caller's own rights: an exposed function of the program
// that calls it may be open to callers the native must still refuse.

void qv_runtime_SecurityFields__set(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  if (!has(m, "policy.all.write")) return fail_forbidden(m);
  locked guard(srv.security);
  const view v(srv.security);
  qv_object_t *f = arg_object(m, 0);
  qv_object_t *copy = f != nullptr ? qv_object__deep_clone_object(f, v.ctx) : nullptr;
  qv_object__set(srv.security->policy, symbol(v.ctx->program, "fields"), payload(copy),
                 copy != nullptr ? QV_OBJECT : QV_NULL, v.ctx);
  if (copy != nullptr) qv_object__un_mark(copy, v.ctx);
  v.write_back(m);
}

void qv_runtime_UserRole__set(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  if (!has(m, "policy.all.write")) return fail_forbidden(m);
  locked guard(srv.security);
  const view v(srv.security);
  qv_object_t *role = arg_object(m, 0);
  if (role == nullptr || role->type != v.n.t_role) return;
  const qv_core_string_t *name = string_field(role, v.n.name, m);
  if (name == nullptr) return;
  // A hand-edited policy without roles gets a new Map.
  qv_object_t *roles = v.field(v.n.roles);
  if (!is_map(roles)) {
    qv_object_t *fresh = qv_core_map__create();
    if (fresh == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    qv_object__set(srv.security->policy, v.n.roles, payload(fresh), QV_OBJECT, v.ctx);
    qv_object__un_mark(fresh, v.ctx);
    roles = v.field(v.n.roles);
  }
  qv_object_t *copy = qv_object__deep_clone_object(role, v.ctx);
  qv_object_t *key = qv_core_string__create_from(name->bytes, name->length);
  if (copy != nullptr && key != nullptr)
    qv_core_Map__set_internal(roles, payload(key), QV_OBJECT, payload(copy), QV_OBJECT, v.ctx);
  if (key != nullptr) qv_object__un_mark(key, v.ctx);
  if (copy != nullptr) qv_object__un_mark(copy, v.ctx);
  v.write_back(m);
}

void qv_runtime_UserRole__remove(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  if (!has(m, "policy.all.write")) return fail_forbidden(m);
  locked guard(srv.security);
  const view v(srv.security);
  const qv_core_string_t *name = arg_string(m, 0);
  qv_object_t *roles = v.field(v.n.roles);
  bool removed = false;
  if (name != nullptr && is_map(roles)) {
    qv_object_t *key = qv_core_string__create_from(name->bytes, name->length);
    removed = key != nullptr && qv_core_map__remove(roles, payload(key), QV_OBJECT, v.ctx);
    if (key != nullptr) qv_object__un_mark(key, v.ctx);
  }
  if (removed) v.write_back(m);
  qv_native__result_bool(m, removed);
}

// The entity's name is its key: a known name replaces that entity (the
// caller's own one, or any with policy.all.write), a new name appends a new
// entity (policy.all.write only). A caller that edits its own entity
// without policy.all.write keeps its type, role, groups, activation and
// external flag: it cannot raise its own rights.
void qv_runtime_SecurityEntity__set(qv_machine_t *m) {
  qv_native__result_null(m);
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  const bool all_write = has(m, "policy.all.write");
  locked guard(srv.security);
  const view v(srv.security);
  qv_object_t *given = arg_object(m, 0);
  qv_object_t *credentials = v.field(v.n.credentials);
  qv_object_t *entities = v.entities();
  const uint32_t t_group = qv_program__resolve_type_qname(v.ctx->program, "runtime.UserGroup");
  if (given == nullptr || (given->type != v.n.t_user && given->type != t_group) || !is_map(credentials) ||
      entities == nullptr)
    return;
  const qv_core_string_t *name = string_field(given, v.n.name, m);
  if (name == nullptr) return;
  qv_object_t *cred = v.credential(name->bytes, name->length);
  if (cred != nullptr) {
    int64_t c = -1;
    if (!int_field(cred, v.n.offset, v.ctx, &c) || c < 0 || (uint64_t)c >= v.size()) return;
    const bool own = (uint64_t)c == m->user_id;
    if (!own && !all_write) return fail_forbidden(m);
    qv_object_t *old = v.entity(c);
    if (!all_write && (old == nullptr || old->type != given->type)) return fail_forbidden(m);
    qv_object_t *copy = qv_object__deep_clone_object(given, v.ctx);
    if (copy == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    if (!all_write) {
      const qv_program_t *p = v.ctx->program;
      const uint32_t kept[] = {v.n.activated, v.n.role, v.n.external, symbol(p, "groups"), symbol(p, "groups_flags"),
                               v.n.permissions_flags};
      for (uint32_t field : kept) copy_field(copy, old, field, v.ctx);
    }
    qv_object__set(copy, v.n.id, (uint64_t)c, QV_INT, v.ctx);
    const bool stored = qv_core_array__set_slot(entities, (uint32_t)c, payload(copy), QV_OBJECT, v.ctx);
    qv_object__un_mark(copy, v.ctx);
    if (!stored) return;
    v.write_back(m);
    return qv_native__result_int(m, c);
  }
  if (!all_write) return fail_forbidden(m);
  const policy_names &n = v.n;
  qv_object_t *copy = qv_object__deep_clone_object(given, v.ctx);
  qv_object_t *fresh = qv_object__create_by_type_id(v.ctx->program, n.t_credential);
  qv_object_t *key = qv_core_string__create_from(name->bytes, name->length);
  const int64_t c = v.size();
  bool ok = copy != nullptr && fresh != nullptr && key != nullptr && c < (int64_t)UINT32_MAX - 1;
  if (ok) {
    qv_object__set(copy, n.id, (uint64_t)c, QV_INT, v.ctx);
    qv_object__set(fresh, n.offset, (uint64_t)c, QV_INT, v.ctx);
    ok = qv_core_array__add_slot(entities, payload(copy), QV_OBJECT, v.ctx) &&
         qv_core_Map__set_internal(credentials, payload(key), QV_OBJECT, payload(fresh), QV_OBJECT, v.ctx);
  }
  for (qv_object_t *o : {copy, fresh, key})
    if (o != nullptr) qv_object__un_mark(o, v.ctx);
  if (!ok) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  v.write_back(m);
  qv_native__result_int(m, c);
}

void qv_runtime_User__checkPassword(qv_machine_t *m) {
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  const qv_core_string_t *name = arg_string(m, 0);
  const qv_core_string_t *pass = arg_string(m, 1);
  char hash[64];
  qv_security_policy__hash_pass(srv.security->key, pass != nullptr ? pass->bytes : "", pass != nullptr ? pass->length : 0,
                                hash);
  bool same = false;
  {
    locked guard(srv.security);
    const view v(srv.security);
    qv_object_t *cred = name != nullptr ? v.credential(name->bytes, name->length) : nullptr;
    const qv_core_string_t *stored = cred != nullptr ? string_field(cred, v.n.pass, v.ctx) : nullptr;
    same = pass != nullptr && stored != nullptr && stored->length == 64 && qv_token__equal_secret(stored->bytes, hash, 64);
  }
  explicit_bzero(hash, sizeof hash);
  qv_native__result_bool(m, same);
}

// setPassword(name, pass): `pass` is the client password value (the
// hexadecimal SHA-256 of the password). Every token of the user made before
// the change stops working, whatever its expiry, except the one of the
// call that made it (when the user changed its own password).
void qv_runtime_User__setPassword(qv_machine_t *m) {
  const bool all_write = has(m, "policy.all.write");
  if (!all_write && !has(m, "policy.write")) return fail_forbidden(m);
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  const qv_core_string_t *name = arg_string(m, 0);
  const qv_core_string_t *pass = arg_string(m, 1);
  if (name == nullptr || pass == nullptr) return qv_native__result_bool(m, false);
  char hash[64];
  qv_security_policy__hash_pass(srv.security->key, pass->bytes, pass->length, hash);
  bool done = false;
  {
    locked guard(srv.security);
    const view v(srv.security);
    qv_object_t *cred = v.credential(name->bytes, name->length);
    int64_t offset = -1;
    const bool has_offset = cred != nullptr && int_field(cred, v.n.offset, v.ctx, &offset);
    const bool own = has_offset && offset >= 0 && (uint64_t)offset == m->user_id;
    if (cred != nullptr && !all_write && !has_offset) {
      // Neither the caller's nor changeable without policy.all.write.
    } else if (cred != nullptr && !all_write && !own) {
      fail_forbidden(m);
    } else if (cred != nullptr) {
      set_string(cred, v.n.pass, hash, 64, v.ctx);
      // A new mark gives the user a new token key: every token signed
      // before ends, whatever its expiry. Marks never repeat.
      int64_t mark = 0;
      if (int_field(cred, v.n.tokens_since, v.ctx, &mark) && mark < INT64_MAX && mark >= now_seconds())
        mark++;
      else
        mark = now_seconds();
      qv_object__set(cred, v.n.tokens_since, (uint64_t)mark, QV_INT, v.ctx);
      const bool keep = own && srv.token_text != nullptr;
      const int64_t print = keep ? qv_token__fingerprint(srv.security->key, srv.token_text, srv.token_length) : 0;
      qv_object__set(cred, v.n.token_kept, (uint64_t)print, keep ? QV_INT : QV_NULL, v.ctx);
      v.write_back(m);
      done = true;
    }
  }
  explicit_bzero(hash, sizeof hash);
  if (m->error_code == QV_ERROR_NONE) qv_native__result_bool(m, done);
}

// A new token of the user `id`: the caller's own one needs policy.write or
// policy.all.write, another user's policy.all.write. A user that is not
// activated, or whose credential no longer points at it, gets none.
void qv_runtime_User__getToken(qv_machine_t *m) {
  qv_native__result_null(m);
  qv_user_server_t srv;
  if (!serving(m, &srv)) return;
  const int64_t id = qv_native__arg_i64(m, 0);
  const int64_t expiry = (int32_t)(now_seconds() + srv.validity);
  const bool all_write = has(m, "policy.all.write");
  const bool own = id >= 0 && (uint64_t)id == m->user_id;
  if (!all_write && !(own && has(m, "policy.write"))) return fail_forbidden(m);
  qv_token_t token;
  bool made = false;
  {
    locked guard(srv.security);
    const view v(srv.security);
    if (id < 0 || id >= (int64_t)v.size()) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "user id not found");
    qv_object_t *user = v.user(id);
    int64_t flags = 0, offset = -1;
    const qv_core_string_t *name = user != nullptr ? string_field(user, v.n.name, v.ctx) : nullptr;
    qv_object_t *cred = name != nullptr ? v.credential(name->bytes, name->length) : nullptr;
    if (cred != nullptr && int_field(cred, v.n.offset, v.ctx, &offset) && offset == id &&
        bool_field(user, v.n.activated, v.ctx) && int_field(user, v.n.permissions_flags, v.ctx, &flags)) {
      token.user = (uint32_t)id;
      token.expiry = expiry;
      token.flags = (uint64_t)flags;
      token.checksum = __atomic_load_n(&srv.security->checksum, __ATOMIC_SEQ_CST);
      made = true;
    }
  }
  if (!made) return;
  m->text.size = 0;
  qv_security__issue(srv.security, &token, &m->text);
  qv_native__result_new(m, qv_core_string__create_from(m->text.data, m->text.size));
  qv_buffer__clear_secure(&m->text);
}

// ---- answered by the server itself over HTTP ----

static void reserved_stub(qv_machine_t *m, const char *message) { qv_native__fail(m, QV_ERROR_WRONG_STATE, message); }
void qv_runtime_User__login(qv_machine_t *m) {
  reserved_stub(m, "runtime::User::login is answered by the server to HTTP clients only");
}
void qv_runtime_User__tokenLogin(qv_machine_t *m) {
  reserved_stub(m, "runtime::User::tokenLogin is answered by the server to HTTP clients only");
}
void qv_runtime_User__renew(qv_machine_t *m) {
  reserved_stub(m, "runtime::User::renew is answered by the server to HTTP clients only");
}
void qv_runtime_User__logout(qv_machine_t *m) {
  reserved_stub(m, "runtime::User::logout is answered by the server to HTTP clients only");
}

// The OpenID settings of the serving server, as its HTTP clients get them;
// null outside a server or when they are not set.
void qv_runtime_OpenIDConnect__config(qv_machine_t *m) {
  qv_native__result_null(m);
  qv_user_server_t srv;
  if (m->server == nullptr || qv_runtime__user_server == nullptr || !qv_runtime__user_server(m, &srv) ||
      srv.oid_config_url == nullptr || srv.oid_client_id == nullptr)
    return;
  const uint32_t type = qv_program__resolve_type_qname(m->program, "runtime.OpenIDConnect");
  qv_object_t *config = type != 0 ? qv_object__create_by_type_id(m->program, type) : nullptr;
  if (config == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  set_string(config, symbol(m->program, "url"), srv.oid_config_url, (uint32_t)strlen(srv.oid_config_url), m);
  set_string(config, symbol(m->program, "clientId"), srv.oid_client_id, (uint32_t)strlen(srv.oid_client_id), m);
  qv_native__result_new(m, config);
}

}  // extern "C"
