// A server's security record: opening the key and the policy, the
// anonymous identity, token checks against the live policy and password
// checks.
#include <stdio.h>
#include <string.h>

#include "lib/runtime/security_objects.h"
#include "lib/runtime/security_policy.h"

using namespace policy_objects;

namespace {

struct locked {
  pthread_mutex_t *lock;
  explicit locked(pthread_mutex_t *l) : lock(l) { pthread_mutex_lock(lock); }
  ~locked() { pthread_mutex_unlock(lock); }
};

// The User at position `index` of the policy's entities, else null.
qv_object_t *user_at(const policy_names &n, const qv_security_t *sec, uint64_t index) {
  const qv_core_array_t *entities = as_array(object_field(sec->policy, n.entities, sec->ctx));
  if (entities == nullptr || index >= entities->size) return nullptr;
  const qv_core_array_cell_t *c = &entities->cells[index];
  if (c->tag != QV_OBJECT || c->payload == 0) return nullptr;
  qv_object_t *u = as_object(c->payload);
  return u->type == n.t_user ? u : nullptr;
}

// The credential of the user at `index` when it still points at that
// position (the entity there was not replaced by another one), else null.
qv_object_t *own_credential(const policy_names &n, const qv_security_t *sec, const qv_object_t *user, uint64_t index) {
  const qv_core_string_t *name = string_field(user, n.name, sec->ctx);
  if (name == nullptr) return nullptr;
  qv_object_t *cred = map_object(object_field(sec->policy, n.credentials, sec->ctx), name->bytes, name->length, sec->ctx);
  int64_t offset = -1;
  if (cred == nullptr || cred->type != n.t_credential || !int_field(cred, n.offset, sec->ctx, &offset) ||
      offset < 0 || (uint64_t)offset != index)
    return nullptr;
  return cred;
}

// The key that signs the tokens of the user at `index` (lock held): the
// server key until the user's first password change, then the user's own
// key of its last change (`tokens_since` holds the change's mark).
void signing_key(const policy_names &n, const qv_security_t *sec, const qv_object_t *cred, uint32_t index,
                 uint8_t out[QV_TOKEN_KEY_SIZE]) {
  int64_t mark = 0;
  if (cred != nullptr && int_field(cred, n.tokens_since, sec->ctx, &mark))
    qv_token__user_key(sec->key, index, mark, out);
  else
    memcpy(out, sec->key, QV_TOKEN_KEY_SIZE);
}

// The token keys of users with a password change that a thread found
// under the lock, each valid while the checksum it was found under is the
// current one (a new mark changes the checksum): the tokens of such users
// that carry the current checksum are checked without the lock, as the
// tokens signed with the server key are.
struct cached_key {
  uint64_t opened;
  uint64_t checksum;
  uint32_t user;
  uint8_t key[QV_TOKEN_KEY_SIZE];
};
constexpr uint32_t kCachedKeys = 64;
thread_local cached_key t_keys[kCachedKeys];
uint64_t g_openings = 0;  // atomic

// Whether a token text of the user at `index` was made after the user's
// last password change (lock held): signed with the user's current key,
// or the very token of the change (its fingerprint is `token_kept`).
// `server_signed` tells that the text matched the server key; `t` holds
// its payload.
bool signed_since_change(const policy_names &n, const qv_security_t *sec, const qv_object_t *cred, qv_token_t *t,
                         const char *text, uint64_t length, bool server_signed, qv_buffer_t *scratch, int64_t now) {
  int64_t mark = 0, kept = 0;
  if (!int_field(cred, n.tokens_since, sec->ctx, &mark)) return server_signed;
  uint8_t key[QV_TOKEN_KEY_SIZE];
  qv_token__user_key(sec->key, t->user, mark, key);
  bool ok = qv_token__verify(t, text, length, key, scratch, now);
  if (ok) {
    cached_key *c = &t_keys[t->user % kCachedKeys];
    c->opened = sec->opened;
    c->checksum = __atomic_load_n(&sec->checksum, __ATOMIC_SEQ_CST);
    c->user = t->user;
    memcpy(c->key, key, sizeof key);
  }
  explicit_bzero(key, sizeof key);
  if (!ok && int_field(cred, n.token_kept, sec->ctx, &kept) && t->expiry > now) {
    const int64_t print = qv_token__fingerprint(sec->key, text, length);
    ok = qv_token__equal_secret(&print, &kept, sizeof print);
  }
  return ok;
}

}  // namespace

extern "C" {

bool qv_security__open(qv_security_t *sec, qv_machine_t *ctx, uint32_t default_user, qv_buffer_t *buf,
                       bool *generated) {
  *generated = false;
  sec->policy = nullptr;
  sec->ctx = ctx;
  sec->checksum = 0;
  sec->default_user = default_user;
  sec->default_flags = 1;
  sec->opened = __atomic_add_fetch(&g_openings, 1, __ATOMIC_SEQ_CST);
  pthread_mutex_init(&sec->lock, nullptr);
  switch (qv_security_policy__files()) {
    case QV_SECURITY_FILES_PARTIAL:
      fprintf(stderr,
              "%s and %s must both be present and readable: one of them is missing or unreadable; restore it, "
              "or replace both with \"quivane init --force\" (every password and session is then lost)\n",
              QV_SECURITY_KEY_FILE, QV_SECURITY_POLICY_FILE);
      return false;
    case QV_SECURITY_FILES_NONE:
      if (!qv_security_policy__init_key(sec->key, buf) ||
          !qv_security_policy__init(buf, sec->key, nullptr, ctx->program, generated))
        return false;
      break;
    default:
      break;
  }
  if (!qv_security_policy__load_key(sec->key, buf) || !qv_security_policy__load(&sec->policy, buf, ctx)) return false;
  qv_security__refresh(sec);
  return true;
}

void qv_security__refresh(qv_security_t *sec) {
  const uint64_t crc = qv_security_policy__update_masks_compute_crc(sec->policy, sec->ctx);
  // The anonymous identity follows the policy as the users' tokens do: a
  // permission taken from its role is gone from the next request on.
  const policy_names n(sec->ctx->program);
  qv_object_t *user = user_at(n, sec, sec->default_user);
  int64_t flags = 0;
  const uint64_t anonymous =
      user != nullptr && int_field(user, n.permissions_flags, sec->ctx, &flags) ? (uint64_t)flags : 1;
  __atomic_store_n(&sec->default_flags, anonymous, __ATOMIC_SEQ_CST);
  __atomic_exchange_n(&sec->checksum, crc, __ATOMIC_SEQ_CST);
}

void qv_security__close(qv_security_t *sec) {
  if (sec->policy != nullptr) qv_object__un_mark(sec->policy, sec->ctx);
  sec->policy = nullptr;
  explicit_bzero(sec->key, sizeof sec->key);
  pthread_mutex_destroy(&sec->lock);
}

void qv_security__anonymous(const qv_security_t *sec, qv_token_t *token) {
  token->user = sec->default_user;
  token->expiry = QV_TOKEN_ANONYMOUS_EXPIRY;
  token->flags = __atomic_load_n(&sec->default_flags, __ATOMIC_SEQ_CST);
  token->checksum = 0;
}

bool qv_security__token_parse(qv_security_t *sec, qv_token_t *token, const char *text, uint64_t length,
                              qv_buffer_t *scratch, int64_t now) {
  qv_token_t t;
  qv_security__anonymous(sec, &t);
  // A token signed with the server key under the current policy was made
  // while its user had no password change: a change alters the checksum,
  // and the tokens made after it are signed with the user's own key.
  const uint64_t current = __atomic_load_n(&sec->checksum, __ATOMIC_SEQ_CST);
  const bool server_signed = qv_token__verify(&t, text, length, sec->key, scratch, now);
  if (server_signed && t.checksum == current) {
    *token = t;
    return true;
  }
  if (!server_signed && !qv_token__read(&t, text, length, scratch)) {
    qv_security__anonymous(sec, token);
    return false;
  }
  const cached_key *c = &t_keys[t.user % kCachedKeys];
  if (!server_signed && t.checksum == current && c->opened != 0 && c->opened == sec->opened && c->user == t.user &&
      c->checksum == current) {
    qv_token_t signed_token = t;
    if (qv_token__verify(&signed_token, text, length, c->key, scratch, now)) {
      *token = signed_token;
      return true;
    }
  }
  bool ok = false;
  {
    locked guard(&sec->lock);
    const policy_names n(sec->ctx->program);
    qv_object_t *user = sec->policy != nullptr ? user_at(n, sec, t.user) : nullptr;
    qv_object_t *cred = user != nullptr ? own_credential(n, sec, user, t.user) : nullptr;
    int64_t flags = 0;
    if (cred != nullptr && bool_field(user, n.activated, sec->ctx) &&
        int_field(user, n.permissions_flags, sec->ctx, &flags) &&
        signed_since_change(n, sec, cred, &t, text, length, server_signed, scratch, now)) {
      t.flags = (uint64_t)flags;
      t.checksum = __atomic_load_n(&sec->checksum, __ATOMIC_SEQ_CST);
      ok = true;
    }
  }
  if (ok)
    *token = t;
  else
    qv_security__anonymous(sec, token);
  return ok;
}

void qv_security__issue(qv_security_t *sec, const qv_token_t *token, qv_buffer_t *out) {
  uint8_t key[QV_TOKEN_KEY_SIZE];
  {
    locked guard(&sec->lock);
    const policy_names n(sec->ctx->program);
    qv_object_t *user = sec->policy != nullptr ? user_at(n, sec, token->user) : nullptr;
    // A token filled under another checksum was granted before a change
    // of the policy that may be a password change of its user: the server
    // key makes it one that such a user's change has ended.
    const bool current = token->checksum == __atomic_load_n(&sec->checksum, __ATOMIC_SEQ_CST);
    signing_key(n, sec, user != nullptr && current ? own_credential(n, sec, user, token->user) : nullptr,
                token->user, key);
  }
  qv_token__issue(token, key, out);
  explicit_bzero(key, sizeof key);
}

bool qv_security__check_password(qv_security_t *sec, const char *name, uint32_t name_length, const char *pass,
                                 uint32_t pass_length, int64_t expiry, qv_token_t *token) {
  qv_security__anonymous(sec, token);
  char hash[64];
  qv_security_policy__hash_pass(sec->key, pass, pass_length, hash);
  bool ok = false;
  {
    locked guard(&sec->lock);
    const policy_names n(sec->ctx->program);
    qv_object_t *cred =
        sec->policy != nullptr
            ? map_object(object_field(sec->policy, n.credentials, sec->ctx), name, name_length, sec->ctx)
            : nullptr;
    const qv_core_string_t *stored = cred != nullptr && cred->type == n.t_credential
                                         ? string_field(cred, n.pass, sec->ctx)
                                         : nullptr;
    // The comparison runs whatever the lookups found, so that its time
    // does not tell whether the name exists.
    static const char kNone[64] = {};
    const bool same = qv_token__equal_secret(stored != nullptr && stored->length == 64 ? stored->bytes : kNone, hash, 64);
    int64_t offset = -1;
    qv_object_t *user = nullptr;
    if (same && stored != nullptr && stored->length == 64 && int_field(cred, n.offset, sec->ctx, &offset) && offset > 0)
      user = user_at(n, sec, (uint64_t)offset);
    const qv_core_string_t *user_name = user != nullptr ? string_field(user, n.name, sec->ctx) : nullptr;
    if (user_name != nullptr && user_name->length == name_length && memcmp(user_name->bytes, name, name_length) == 0 &&
        bool_field(user, n.activated, sec->ctx)) {
      int64_t flags = 0;
      if (!int_field(user, n.permissions_flags, sec->ctx, &flags)) flags = 0;
      token->user = (uint32_t)offset;
      token->expiry = expiry;
      token->flags = (uint64_t)flags;
      token->checksum = __atomic_load_n(&sec->checksum, __ATOMIC_SEQ_CST);
      ok = true;
    }
  }
  explicit_bzero(hash, sizeof hash);
  return ok;
}

}  // extern "C"
