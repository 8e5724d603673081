// OpenID login: an ID token's signature and claims are checked, and its
// user is created in the security policy on its first login, or brought up
// to date (name, email, role) on the next ones.
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/sha256.h"
#include "lib/runtime/security_objects.h"
#include "qv/json.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "server/openid.h"

using namespace policy_objects;

namespace {

// Seconds of clock difference allowed to "nbf".
constexpr int64_t kLeeway = 30;

// Whole seconds, rounded down, the unit of the exp and nbf claims.
int64_t now_seconds() { return qv_log__now_us() / 1000000; }

// Strict base64url without padding.
bool b64url(const char *text, uint32_t n, std::string *out) {
  // No valid encoding leaves a single character over. Empty input passes and gives an empty
  // result, so an empty part is left for the later checks to refuse.
  if (n % 4 == 1) return false;
  for (uint32_t i = 0; i < n; i++) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  out->resize(qv_crypto__base64url_decode_len(n));
  out->resize(qv_crypto__base64url_decode(text, n, reinterpret_cast<uint8_t *>(out->data())));
  return true;
}

// A JSON object parsed into a Map (one reference), released at the end.
struct json_map {
  // The machine is borrowed and must outlive this object. Because the destructor uses it too, the
  // object has to be both created and destroyed under the lock that guards the machine.
  qv_machine_t *m;
  qv_object_t *map = nullptr;
  json_map(qv_machine_t *ctx, const std::string &text) : m(ctx) {
    uint64_t v = 0;
    uint32_t tag = 0;
    // A parse error is cleared from the shared machine and shows only as a null map, which callers
    // test before they read claims.
    if (!qv_io_json__parse_str_report(m, &v, &tag, text.data(), text.size(), true, nullptr)) {
      m->error_code = QV_ERROR_NONE;
      m->error_msg.size = 0;
      return;
    }
    if (tag == QV_OBJECT && v != 0) map = as_object(v);
    if (map != nullptr && !is_map(map)) {
      qv_object__un_mark(map, m);
      map = nullptr;
    }
  }
  ~json_map() {
    if (map != nullptr) qv_object__un_mark(map, m);
  }
  json_map(const json_map &) = delete;
  json_map &operator=(const json_map &) = delete;

  // Payloads returned by the lookups are borrowed from the map, whereas the text helpers below
  // return copies.
  uint64_t get(const char *name, uint32_t *tag) const { return get(map, name, strlen(name), tag); }
  uint64_t get(qv_object_t *in, const char *name, size_t length, uint32_t *tag) const {
    *tag = QV_NULL;
    // A null or non-Map container reads as an absent member, so a nested lookup needs no check of
    // its own beforehand.
    if (in == nullptr || !is_map(in)) return 0;
    qv_object_t *k = qv_core_string__create_from(name, length);
    if (k == nullptr) return 0;
    const uint64_t v = qv_core_map__get_internal(in, payload(k), QV_OBJECT, tag, m->program);
    qv_object__un_mark(k, m);
    return v;
  }
  static std::optional<std::string> as_text(uint64_t v, uint32_t tag) {
    if (tag != QV_OBJECT || v == 0 || !qv_core_string__is(as_object(v))) return std::nullopt;
    const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(as_object(v));
    return std::string(s->bytes, s->length);
  }
  std::optional<std::string> text(const char *name) const {
    uint32_t tag = QV_NULL;
    const uint64_t v = get(name, &tag);
    return as_text(v, tag);
  }
  std::optional<std::string> text(const std::optional<std::string> &name) const {
    // Takes a claim name that may itself be missing. A name not configured in the policy thus
    // reads as an absent claim, and the caller goes on to its default.
    if (!name) return std::nullopt;
    uint32_t tag = QV_NULL;
    const uint64_t v = get(map, name->data(), name->size(), &tag);
    return as_text(v, tag);
  }
  std::optional<int64_t> integer(const char *name) const {
    uint32_t tag = QV_NULL;
    const uint64_t v = get(name, &tag);
    // Only integers are accepted: a time given as a String or with a fraction counts as missing.
    if (tag != QV_INT) return std::nullopt;
    return (int64_t)v;
  }
  // The Strings of an Array member of `in`.
  std::vector<std::string> texts(qv_object_t *in, const char *name) const {
    std::vector<std::string> out;
    uint32_t tag = QV_NULL;
    const uint64_t v = get(in, name, strlen(name), &tag);
    const qv_core_array_t *a = tag == QV_OBJECT && v != 0 ? as_array(as_object(v)) : nullptr;
    // Elements that are not Strings are skipped: "a", 5, "b" gives "a" and "b". A member that is
    // not an Array gives an empty list.
    for (uint32_t i = 0; a != nullptr && i < a->size; i++) {
      auto t = as_text(a->cells[i].payload, a->cells[i].tag);
      if (t) out.push_back(*t);
    }
    return out;
  }
  // Together with text and integer this tells a member of the wrong type from an absent one, so
  // that an optional claim can be refused when malformed.
  bool has(const char *name) const {
    uint32_t tag = QV_NULL;
    get(name, &tag);
    return tag != QV_NULL;
  }
};

// The header: alg must be RS256; the kid, when given, must be a String.
bool read_header(qv_machine_t *m, const std::string &text, std::string *kid, bool *has_kid) {
  const json_map h(m, text);
  if (h.map == nullptr || h.text("alg") != std::optional<std::string>("RS256")) return false;
  const auto k = h.text("kid");
  *has_kid = k.has_value();
  if (k) *kid = *k;
  // A token without kid goes on with has_kid false; one whose kid is, for example, the number 7
  // has the member but no text, and is refused.
  return k.has_value() || !h.has("kid");
}

// The registered claims: issuer, audience and authorized party, validity.
bool claims_valid(const json_map &p, const qv_server_t *s, int64_t now) {
  // Comparing optionals makes an absent or non-String claim unequal to the expected text, so a
  // missing iss or aud fails without a separate test.
  const std::string client = qv_server_openid__client_id(s);
  if (p.text("iss") != std::optional<std::string>(qv_server_openid__issuer(s))) return false;
  bool audience = p.text("aud") == std::optional<std::string>(client);
  if (!audience) {
    for (const std::string &a : p.texts(p.map, "aud")) audience = audience || a == client;
  }
  if (!audience) return false;
  // An azp that is present but not a String also fails, since it has no text to equal the client
  // id.
  if (p.has("azp") && p.text("azp") != std::optional<std::string>(client)) return false;
  const auto exp = p.integer("exp");
  // With now at 1000, an exp of 1000 still passes and 999 does not. The leeway is not applied
  // here.
  if (!exp || *exp < now) return false;
  if (p.has("nbf")) {
    const auto nbf = p.integer("nbf");
    // With now at 1000, an nbf up to 1030 is accepted and 1031 is refused.
    if (!nbf || *nbf > now + kLeeway) return false;
  }
  return true;
}

// Gathers the policy and the field symbols it needs. It reads the shared security context, so it
// is built and used while the security lock is held.
struct policy_ctx {
  qv_machine_t *ctx;
  qv_object_t *policy;
  policy_names n;
  uint32_t full_name, email;
  policy_ctx(qv_security_t *sec)
      : ctx(sec->ctx),
        policy(sec->policy),
        n(sec->ctx->program),
        full_name(symbol(sec->ctx->program, "full_name")),
        email(symbol(sec->ctx->program, "email")) {}

  std::optional<std::string> text_field(const qv_object_t *o, uint32_t name) const {
    // Symbol 0 stands for a name the program does not know: reading it gives no value, and
    // set_text ignores the write.
    const qv_core_string_t *s = name != 0 ? string_field(o, name, ctx) : nullptr;
    if (s == nullptr) return std::nullopt;
    return std::string(s->bytes, s->length);
  }
  void set_text(qv_object_t *o, uint32_t name, const std::optional<std::string> &v) const {
    if (name == 0) return;
    // An absent value stores null, which clears the field. The reference made here is dropped once
    // the value has been stored.
    qv_object_t *str = v ? qv_core_string__create_from(v->data(), v->size()) : nullptr;
    qv_object__set(o, name, payload(str), str != nullptr ? QV_OBJECT : QV_NULL, ctx);
    if (str != nullptr) qv_object__un_mark(str, ctx);
  }
  bool names_role(qv_object_t *roles, const std::string &name) const {
    return map_object(roles, name.data(), (uint32_t)name.size(), ctx) != nullptr;
  }
  // The value a Map<String, String> gives a key.
  std::optional<std::string> mapped(qv_object_t *map, const std::string &key) const {
    if (!is_map(map)) return std::nullopt;
    qv_object_t *k = qv_core_string__create_from(key.data(), key.size());
    if (k == nullptr) return std::nullopt;
    uint32_t tag = QV_NULL;
    const uint64_t v = qv_core_map__get_internal(map, payload(k), QV_OBJECT, &tag, ctx->program);
    qv_object__un_mark(k, ctx);
    return json_map::as_text(v, tag);
  }
  // The first claim value that names a policy role, directly or through
  // the map of the security fields.
  std::optional<std::string> choose(const std::vector<std::string> &values, qv_object_t *through,
                                    qv_object_t *roles) const {
    for (const std::string &v : values) {
      // The order of the claim values decides. Given "staff" then "admin", both policy roles, the
      // result is "staff". When a map is configured, only mapped values count: an unmapped "admin"
      // is passed over even if a role has that name.
      const std::optional<std::string> role = is_map(through) ? mapped(through, v) : std::optional<std::string>(v);
      if (role && names_role(roles, *role)) return role;
    }
    return std::nullopt;
  }
  void save(qv_security_t *sec) const {
    qv_buffer_t b = {};
    qv_security_policy__save(policy, ctx->program, &b);
    qv_free_tls(b.data, b.capacity);
    qv_security__refresh(sec);
  }
};

// Finds or provisions the user of the claims (under the policy lock); its
// position, else -1.
int64_t provision(qv_server_t *s, const json_map &p) {
  qv_security_t *sec = &s->security;
  if (sec->policy == nullptr) return -1;
  const policy_ctx c(sec);
  const policy_names &n = c.n;
  qv_machine_t *ctx = c.ctx;
  const uint32_t t_fields = qv_program__resolve_type_qname(ctx->program, "runtime.SecurityFields");
  qv_object_t *fields = object_field(c.policy, symbol(ctx->program, "fields"), ctx);
  // The fields object is used only with the expected type; otherwise the default claim names apply
  // and no role maps are used.
  if (fields != nullptr && fields->type != t_fields) fields = nullptr;
  // The policy may say which claim holds a value: if its field "name" contains "sub", the login is
  // read from the claim sub.
  auto field_name = [&](const char *name) -> std::optional<std::string> {
    if (fields == nullptr) return std::nullopt;
    return c.text_field(fields, symbol(ctx->program, name));
  };
  auto object_of = [&](const char *name) -> qv_object_t * {
    return fields != nullptr ? object_field(fields, symbol(ctx->program, name), ctx) : nullptr;
  };

  // Claims.
  std::optional<std::string> email = p.text(field_name("email"));
  if (!email) email = p.text("email");
  // The configured claim comes first, then preferred_username, then the email. The chain moves on
  // only when a claim is absent, so one that is present but empty ends the login below.
  std::optional<std::string> login = p.text(field_name("name"));
  if (!login) login = p.text("preferred_username");
  if (!login) login = email;
  if (!login || login->empty()) return -1;
  const auto first = p.text(field_name("first_name"));
  const auto last = p.text(field_name("last_name"));
  std::optional<std::string> full;
  // First name "Ada" and last name "Lee" give "Ada Lee"; one alone is used as it is, and the claim
  // name serves only when both are missing. An empty result is then treated as no name at all.
  if (first && last)
    full = *first + " " + *last;
  else if (first || last)
    full = first ? first : last;
  else
    full = p.text("name");
  if (full && full->empty()) full.reset();
  uint32_t realm_tag = QV_NULL;
  const uint64_t realm = p.get("realm_access", &realm_tag);
  qv_object_t *realm_map = realm_tag == QV_OBJECT && realm != 0 && is_map(as_object(realm)) ? as_object(realm) : nullptr;
  uint32_t roles_tag = QV_NULL;
  // Roles nested in realm_access take precedence over a top-level roles claim. The top level is
  // read only when the nested member is absent; the two lists are not merged.
  p.get(realm_map, "roles", 5, &roles_tag);
  const std::vector<std::string> role_claims = p.texts(roles_tag != QV_NULL ? realm_map : p.map, "roles");
  const std::vector<std::string> group_claims = p.texts(p.map, "groups");

  qv_object_t *credentials = object_field(c.policy, n.credentials, ctx);
  qv_object_t *entities = object_field(c.policy, n.entities, ctx);
  if (!is_map(credentials) || as_array(entities) == nullptr) return -1;
  qv_object_t *roles = object_field(c.policy, n.roles, ctx);
  // Groups are tried before roles, so a group that leads to a policy role wins over whatever the
  // role claims say.
  std::optional<std::string> role = c.choose(group_claims, object_of("groups"), roles);
  if (!role) role = c.choose(role_claims, object_of("roles"), roles);

  const std::string mark = std::string(QV_OPENID_PROVIDER_MARK) + qv_server_openid__issuer(s);
  qv_object_t *cred = map_object(credentials, login->data(), (uint32_t)login->size(), ctx);
  if (cred != nullptr) {
    // Only an account that this provider made is logged in: never a
    // local one, a group, or one of another provider.
    int64_t offset = -1;
    if (cred->type != n.t_credential || !int_field(cred, n.offset, ctx, &offset) ||
        c.text_field(cred, n.pass) != mark)
      return -1;
    const qv_core_array_t *list = as_array(entities);
    // The position comes from stored data, so it is checked against the array before use. Position
    // 0 is refused, in line with the caller, which takes only positive offsets as a login.
    if (offset <= 0 || (uint64_t)offset >= list->size || list->cells[offset].tag != QV_OBJECT) return -1;
    qv_object_t *user = as_object(list->cells[offset].payload);
    // A deactivated account stays locked out even with a valid token, and the entity must still be
    // an external user.
    if (user == nullptr || user->type != n.t_user || !bool_field(user, n.external, ctx) ||
        !bool_field(user, n.activated, ctx))
      return -1;
    const bool changed = c.text_field(user, c.full_name) != full || c.text_field(user, c.email) != email ||
                         (role ? c.text_field(user, n.role) != role : c.text_field(user, n.role).has_value());
    if (changed) {
      // The stored name and email follow the claims both ways: a claim that has gone clears its
      // field, because set_text stores null for an absent value.
      c.set_text(user, c.full_name, full);
      c.set_text(user, c.email, email);
      qv_object__set(user, n.permissions_flags, 0, QV_INT, ctx);
      if (role) c.set_text(user, n.role, role);
      c.save(sec);
    }
    return offset;
  }
  // The size before the append is the position the new user will get: with 5 entities, it becomes
  // number 5. That number goes into both the user's id and the credential's offset, so nothing may
  // be added to the array in between.
  const int64_t id = as_array(entities)->size;
  qv_object_t *user = qv_object__create_by_type_id(ctx->program, n.t_user);
  qv_object_t *fresh = qv_object__create_by_type_id(ctx->program, n.t_credential);
  qv_object_t *key = qv_core_string__create_from(login->data(), login->size());
  // The bound keeps the position within 32 bits, the width to which the token's user number is
  // cast.
  bool ok = user != nullptr && fresh != nullptr && key != nullptr && id < (int64_t)UINT32_MAX - 1;
  if (ok) {
    qv_object__set(user, n.id, (uint64_t)id, QV_INT, ctx);
    c.set_text(user, n.name, login);
    c.set_text(user, c.full_name, full);
    c.set_text(user, c.email, email);
    if (role) c.set_text(user, n.role, role);
    qv_object__set(user, n.activated, 1, QV_BOOL, ctx);
    qv_object__set(user, n.external, 1, QV_BOOL, ctx);
    qv_object__set(user, n.permissions_flags, 0, QV_INT, ctx);
    qv_object__set(fresh, n.offset, (uint64_t)id, QV_INT, ctx);
    // The provider's mark takes the place of a password hash, and the next login compares it to
    // recognise the account as its own.
    c.set_text(fresh, n.pass, mark);
    ok = qv_core_array__add_slot(entities, payload(user), QV_OBJECT, ctx) &&
         qv_core_Map__set_internal(credentials, payload(key), QV_OBJECT, payload(fresh), QV_OBJECT, ctx);
  }
  // The local references are dropped on success and failure alike; any of the three may be null if
  // its creation failed.
  for (qv_object_t *o : {user, fresh, key})
    if (o != nullptr) qv_object__un_mark(o, ctx);
  if (!ok) return -1;
  c.save(sec);
  return id;
}

}  // namespace

// The signature is verified before any claim is parsed, and the policy is touched only after the
// claims pass. The token is cleared first, so no failure leaves an earlier user in it.
extern "C" bool qv_server_security__jwt_to_token(qv_server_t *s, const char *text, uint32_t length, qv_token_t *token,
                                                 qv_buffer_t *scratch) {
  qv_token__clear(s, token);
  qv_buffer__clear_secure(scratch);
  if (!qv_server_openid__ready(s)) return false;
  const char *dot1 = static_cast<const char *>(memchr(text, '.', length));
  if (dot1 == nullptr) return false;
  const char *payload_start = dot1 + 1;
  const char *dot2 = static_cast<const char *>(memchr(payload_start, '.', (size_t)(text + length - payload_start)));
  if (dot2 == nullptr) return false;
  const char *sig_start = dot2 + 1;
  const uint32_t sig_text = (uint32_t)(text + length - sig_start);
  // A third dot means more than three parts and is refused.
  if (memchr(sig_start, '.', sig_text) != nullptr) return false;
  std::string header, body, signature;
  if (!b64url(text, (uint32_t)(dot1 - text), &header) ||
      !b64url(payload_start, (uint32_t)(dot2 - payload_start), &body) || !b64url(sig_start, sig_text, &signature))
    return false;
  uint8_t digest[QV_SHA256_DIGEST_SIZE];
  // The signature covers the encoded text, not the decoded bytes: for "aa.bb.cc" the hash runs
  // over the five characters "aa.bb".
  qv_crypto_sha256(digest, text, (uint64_t)(dot2 - text));

  std::string kid;
  bool has_kid = false;
  // Parsing uses the machine shared through the security state, hence the lock. It is released
  // before the signature check, which may fetch the key set over the network and would otherwise
  // hold up other users of the policy.
  pthread_mutex_lock(&s->security.lock);
  const bool header_ok = read_header(s->security.ctx, header, &kid, &has_kid);
  pthread_mutex_unlock(&s->security.lock);
  if (!header_ok || !qv_server_openid__verify(s, has_kid ? kid.data() : nullptr, (uint32_t)kid.size(), digest,
                                              reinterpret_cast<const uint8_t *>(signature.data()),
                                              (uint32_t)signature.size()))
    return false;

  // Read after the signature check, so time spent on a key refresh counts towards the expiry of
  // the token.
  const int64_t now = now_seconds();
  pthread_mutex_lock(&s->security.lock);
  int64_t offset = -1;
  {
    // The inner block ends the life of the claims map while the lock is still held, as its
    // destructor uses the shared machine.
    const json_map p(s->security.ctx, body);
    if (p.map != nullptr && claims_valid(p, s, now)) offset = provision(s, p);
  }
  if (offset > 0) {
    // The user is looked up afresh after provision, which may have added it or changed its fields,
    // so the flags and the checksum are read after any save.
    const policy_ctx c(&s->security);
    const qv_core_array_t *list = as_array(object_field(c.policy, c.n.entities, c.ctx));
    qv_object_t *user = list != nullptr && (uint64_t)offset < list->size ? as_object(list->cells[offset].payload) : nullptr;
    int64_t flags = 0;
    if (user == nullptr || !int_field(user, c.n.permissions_flags, c.ctx, &flags)) flags = 0;
    token->user = (uint32_t)offset;
    token->expiry = (int32_t)(now + s->validity);
    token->flags = (uint64_t)flags;
    token->checksum = __atomic_load_n(&s->security.checksum, __ATOMIC_SEQ_CST);
  }
  pthread_mutex_unlock(&s->security.lock);
  // The decoded claims hold personal data, so they are wiped before the string's memory is
  // released.
  explicit_bzero(body.data(), body.size());
  return offset > 0 && token->user != 0;
}
