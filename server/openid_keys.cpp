// The OpenID provider's keys of a server: set-up from the options or from
// the discovery document and the key set, the rate-limited refresh of the
// key set on an unknown key id, and the RS256 signature check.
#include <mbedtls/base64.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/base64.h"
#include "lib/io/http_client.h"
#include "lib/runtime/security_objects.h"
#include "qv/json.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "server/openid.h"

using namespace policy_objects;

namespace {

// One verification key.
struct oid_key {
  // Stays empty for a key given in the options; find then returns that key without looking at this
  // field.
  std::string kid;
  mbedtls_pk_context pk;
  // The context is initialised before anything can fail, so the destructor can free it even when
  // parsing stopped early or never began.
  oid_key() { mbedtls_pk_init(&pk); }
  ~oid_key() { mbedtls_pk_free(&pk); }
  // Two copies would share the memory inside the mbedTLS context and free it twice, so keys are
  // held by pointer and deleted by their set.
  oid_key(const oid_key &) = delete;
  oid_key &operator=(const oid_key &) = delete;
};

// A set of keys, never changed once built: a refresh replaces it whole.
struct oid_key_set {
  std::vector<oid_key *> keys;
  bool by_kid = false;  // false: the one key of the options, whatever the kid
  ~oid_key_set() {
    for (oid_key *k : keys) delete k;
  }
};

}  // namespace

// The strings are written only during set-up and read without the lock afterwards. The key set is
// the part that refresh replaces while the server runs.
struct qv_openid {
  pthread_mutex_t lock;  // guards `keys` (the pointer and its use)
  oid_key_set *keys = nullptr;
  std::string issuer, client_id, config_url, jwks_url;
  // Starts at 0, so the first unknown kid after start-up can refresh at once instead of waiting
  // out the interval.
  int64_t last_refresh = 0;  // seconds; atomic
};

namespace {

int64_t now_seconds() { return qv_log__now_us() / 1000000; }

// The format must hold exactly one %.*s, which takes its length and text from the string.
void print_text(const char *format, const std::string &a) { printf(format, (int)a.size(), a.data()); }

// The error of a failed call, then the machine's error cleared.
void print_call_error(qv_machine_t *m) {
  // The message has an explicit length, so it is printed with a precision instead of relying on a
  // terminating zero.
  if (m->error_msg.size > 0) printf("OID::Error=> %.*s\n", (int)m->error_msg.size, (const char *)m->error_msg.data);
  m->error_code = QV_ERROR_NONE;
  m->error_msg.size = 0;
}

// A Map member by name: its payload and tag (tag 0 when absent).
uint64_t member(qv_object_t *map, const char *name, uint32_t *tag, qv_machine_t *m) {
  *tag = QV_NULL;
  // The lookup needs a String object as its key. It is a temporary, released right after the call,
  // while the returned payload still belongs to the map.
  qv_object_t *k = qv_core_string__create_from(name, strlen(name));
  if (k == nullptr) return 0;
  const uint64_t v = qv_core_map__get_internal(map, payload(k), QV_OBJECT, tag, m->program);
  qv_object__un_mark(k, m);
  return v;
}

// The result points into the map and gets no reference of its own, so callers must copy what they
// keep before they release the document. Null covers both an absent member and one that is not a
// String.
const qv_core_string_t *string_member(qv_object_t *map, const char *name, qv_machine_t *m) {
  uint32_t tag = QV_NULL;
  const uint64_t v = member(map, name, &tag, m);
  if (tag != QV_OBJECT || v == 0 || !qv_core_string__is(as_object(v))) return nullptr;
  return reinterpret_cast<const qv_core_string_t *>(as_object(v));
}

// A missing String and an empty one both become "", so callers that must tell them apart test the
// pointer instead.
std::string text_of(const qv_core_string_t *s) { return s != nullptr ? std::string(s->bytes, s->length) : ""; }

// The scheme is compared without regard to case and at least one character must follow it: the
// eight characters of the scheme alone are refused.
bool is_https(const std::string &url) { return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

// GET of a JSON document into a Map (one reference); null with a message
// on failure. `keys` tells the key set from the discovery document in the
// messages.
qv_object_t *fetch_json(qv_machine_t *m, const std::string &url, qv_buffer_t *buffer, bool keys) {
  const char *where = keys ? "collect jwks at" : "reach";
  // Both the configured discovery URL and the jwks_uri read from that document pass through here,
  // so neither fetch can go over plain http.
  if (!is_https(url)) {
    printf("OID::%s url is not https: %.*s\n", keys ? "JWKS" : "configuration", (int)url.size(), url.data());
    return nullptr;
  }
  qv_http_request_t req;
  memset(&req, 0, sizeof req);
  qv_http_url__parse(&req, url.data(), (uint32_t)url.size());
  req.method = QV_HTTP_GET;
  req.output_fd = -1;
  req.max_body = 4u << 20;
  bool json = false;
  // The buffer and the error state may hold leftovers of an earlier call. The error code is what
  // decides about failure below, so it has to be clear before the request.
  buffer->size = 0;
  m->error_code = QV_ERROR_NONE;
  m->error_msg.size = 0;
  qv_http_do_call_internal(m, &req, &json, buffer);
  if (m->error_code != QV_ERROR_NONE) {
    printf("OID::http_do_call returned an error tying to %s %.*s\n", where, (int)url.size(), url.data());
    print_call_error(m);
    return nullptr;
  }
  if (!json) {
    print_text(keys ? "OID::JWKS content is not JSON at %.*s\n" : "OID::content is not in JSON format at config url %.*s\n",
               url);
    return nullptr;
  }
  uint64_t v = 0;
  uint32_t tag = 0;
  // The response body starts at body_offset within the buffer. With 1000 bytes in the buffer and
  // an offset of 200, the parser gets 800.
  const char *body = reinterpret_cast<const char *>(buffer->data) + req.body_offset;
  const uint32_t length = buffer->size - req.body_offset;
  if (!qv_io_json__parse_str_report(m, &v, &tag, body, length, true, nullptr)) {
    m->error_code = QV_ERROR_NONE;
    m->error_msg.size = 0;
    print_text(keys ? "OID::Could not parse JWKS content at %.*s\n" : "OID::could not parse JSON content from url %.*s\n",
               url);
    return nullptr;
  }
  // A valid document whose root is, say, an array still yields an object with a reference, which
  // has to be released here. Scalars and null hold nothing to release.
  if (tag != QV_OBJECT || v == 0 || !is_map(as_object(v))) {
    if (tag == QV_OBJECT && v != 0) qv_object__un_mark(as_object(v), m);
    print_text(keys ? "OID::JWKS root is not object at %.*s\n" : "OID::Root content is not an object from url %.*s\n",
               url);
    return nullptr;
  }
  return as_object(v);
}

// Base64 (standard, padded) of a certificate: its public key, when it is
// the one and only certificate of the element.
bool key_from_x5c(const qv_core_string_t *text, mbedtls_pk_context *pk) {
  // Decoded bytes are fewer than the Base64 characters, so a vector of the text's length is large
  // enough. The real size comes back in n.
  size_t n = 0;
  std::vector<unsigned char> der(text->length);
  if (mbedtls_base64_decode(der.data(), der.size(), &n, reinterpret_cast<const unsigned char *>(text->bytes),
                            text->length) != 0)
    return false;
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  bool ok = mbedtls_x509_crt_parse_der(&crt, der.data(), n) == 0 && crt.next == nullptr;
  if (ok) {
    // The certificate's key moves into the slot.
    *pk = crt.pk;
    // Resetting the certificate's own context leaves it empty, so the free below does not release
    // the key that pk now owns.
    mbedtls_pk_init(&crt.pk);
  }
  mbedtls_x509_crt_free(&crt);
  return ok;
}

// Strict base64url (no padding) into bytes.
bool b64url(const qv_core_string_t *s, std::vector<uint8_t> *out) {
  // A remainder of 1 is impossible in base64url, since one leftover character carries only 6 bits,
  // less than a byte. A 256-byte modulus takes 342 characters, remainder 2, and passes.
  if (s == nullptr || s->length == 0 || s->length % 4 == 1) return false;
  for (uint64_t i = 0; i < s->length; i++) {
    const char c = s->bytes[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  // Sized twice on purpose: first to the room the decoder needs, then cut to the number of bytes
  // it reports as written.
  out->resize(qv_crypto__base64url_decode_len(s->length));
  out->resize(qv_crypto__base64url_decode(s->bytes, s->length, out->data()));
  return true;
}

bool key_from_modulus(const qv_core_string_t *n_text, const qv_core_string_t *e_text, mbedtls_pk_context *pk) {
  std::vector<uint8_t> n, e;
  if (!b64url(n_text, &n) || !b64url(e_text, &e)) return false;
  if (mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0) return false;
  mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*pk);
  // Only the modulus and the public exponent are imported; the null arguments are the two primes
  // and the private exponent. The exponent text AQAB, for example, decodes to the bytes 1, 0, 1,
  // which is 65537. The last two calls reject numbers that do not form a usable public key.
  return mbedtls_rsa_import_raw(rsa, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0, e.data(), e.size()) == 0 &&
         mbedtls_rsa_complete(rsa) == 0 && mbedtls_rsa_check_pubkey(rsa) == 0;
}

// Keys that are not RSA signing keys cannot check an RS256 token: they are
// left out of the set.
bool usable(qv_object_t *e, qv_machine_t *m) {
  // Absent members do not exclude a key: one with only kid, n and e is kept, while use "enc" or
  // alg "RS512" drops it. A use or alg that is not a String counts as absent.
  const std::string kty = text_of(string_member(e, "kty", m));
  const qv_core_string_t *use = string_member(e, "use", m);
  const qv_core_string_t *alg = string_member(e, "alg", m);
  return (kty.empty() || kty == "RSA") && (use == nullptr || text_of(use) == "sig") &&
         (alg == nullptr || text_of(alg) == "RS256");
}

// Fetches and reads the key set. Null (messages printed) when it or any of
// its keys fails.
oid_key_set *load_key_set(qv_machine_t *m, const std::string &url, qv_buffer_t *buffer) {
  qv_object_t *root = fetch_json(m, url, buffer, true);
  if (root == nullptr) return nullptr;
  uint32_t tag = QV_NULL;
  const uint64_t v = member(root, "keys", &tag, m);
  const qv_core_array_t *list = tag == QV_OBJECT && v != 0 ? as_array(as_object(v)) : nullptr;
  oid_key_set *set = nullptr;
  bool ok = list != nullptr;
  if (!ok)
    printf("OID::JWKS could not retrieve element with key keys from root content at url %.*s\n", (int)url.size(),
           url.data());
  if (ok) set = new oid_key_set();
  if (set != nullptr) set->by_kid = true;
  // The loop condition tests ok, so the first bad element ends the loop even where a branch below
  // does not break. One broken signing key therefore rejects the whole set, whereas an element
  // that usable turns down is merely skipped.
  for (uint32_t i = 0; ok && i < list->size; i++) {
    const qv_core_array_cell_t *c = &list->cells[i];
    qv_object_t *e = c->tag == QV_OBJECT && c->payload != 0 ? as_object(c->payload) : nullptr;
    if (e == nullptr || !is_map(e)) {
      printf("OID::JWKS element %u in keys is not an object at url %.*s\n", i, (int)url.size(), url.data());
      ok = false;
      break;
    }
    if (!usable(e, m)) continue;
    const qv_core_string_t *kid = string_member(e, "kid", m);
    if (kid == nullptr) {
      printf("OID::JWKS element kid in keys not found at url %.*s\n", (int)url.size(), url.data());
      ok = false;
      break;
    }
    oid_key *k = new oid_key();
    k->kid.assign(kid->bytes, kid->length);
    // The set owns the key from here on, before its material is read, so every failure below is
    // cleaned up by deleting the set.
    set->keys.push_back(k);
    uint32_t x5c_tag = QV_NULL;
    const uint64_t x5c = member(e, "x5c", &x5c_tag, m);
    // A certificate takes precedence: n and e are read only when x5c is absent, and a malformed
    // x5c is an error, not a reason to fall back on them.
    if (x5c_tag != QV_NULL) {
      const qv_core_array_t *certs = x5c_tag == QV_OBJECT && x5c != 0 ? as_array(as_object(x5c)) : nullptr;
      if (certs == nullptr) {
        printf("OID::JWKS element %u in keys, x5c not found at url %.*s\n", i, (int)url.size(), url.data());
        ok = false;
      } else if (certs->size != 1) {
        // A chain is not checked here: a set with one is refused whole.
        printf("OID::JWKS element %u in keys, x5c contains %s 1 value at url %.*s\n", i,
               certs->size > 1 ? "more than" : "less than", (int)url.size(), url.data());
        ok = false;
      } else if (certs->cells[0].tag != QV_OBJECT || certs->cells[0].payload == 0 ||
                 !qv_core_string__is(as_object(certs->cells[0].payload))) {
        printf("OID::JWKS element %u in keys, x5c content is not string at url %.*s\n", i, (int)url.size(), url.data());
        ok = false;
      } else if (!key_from_x5c(reinterpret_cast<const qv_core_string_t *>(as_object(certs->cells[0].payload)),
                               &k->pk)) {
        printf("OID::JWKS could not parse content of element %u in keys, x5c as certificate at url %.*s\n", i,
               (int)url.size(), url.data());
        ok = false;
      }
    } else if (!key_from_modulus(string_member(e, "n", m), string_member(e, "e", m), &k->pk)) {
      printf("OID::JWKS element %u in keys has neither x5c nor a valid RSA n and e at url %.*s\n", i, (int)url.size(),
             url.data());
      ok = false;
    }
    // Needed for the certificate path, since a certificate may carry another kind of key, such as
    // an elliptic curve one. The modulus path sets up an RSA context itself.
    if (ok && mbedtls_pk_get_type(&k->pk) != MBEDTLS_PK_RSA) {
      printf("OID::JWKS element %u in keys is not an RSA key at url %.*s\n", i, (int)url.size(), url.data());
      ok = false;
    }
  }
  // An empty set counts as a failure, so a refresh that finds no usable key leaves the previous
  // set installed.
  if (ok && set->keys.empty()) {
    printf("OID::JWKS holds no RSA signing key at url %.*s\n", (int)url.size(), url.data());
    ok = false;
  }
  // The key ids and key material were copied out above, so nothing in the set points into the
  // document any more.
  qv_object__un_mark(root, m);
  if (!ok) {
    delete set;
    return nullptr;
  }
  return set;
}

// A machine that is never executed, for the calls and JSON values of a
// refresh in an io thread.
struct scratch_machine {
  qv_machine_t m;
  // Only the program is set. The zeroed buffers start with no memory, grow during the calls, and
  // are freed by the destructor.
  explicit scratch_machine(qv_program_t *program) {
    memset(&m, 0, sizeof m);
    m.program = program;
  }
  ~scratch_machine() {
    qv_free_tls(m.error_msg.data, m.error_msg.capacity);
    qv_free_tls(m.text.data, m.text.capacity);
  }
};

// Fetches the key set again and installs it; at most once every
// QV_OPENID_REFRESH_SECONDS, whatever the outcome.
bool refresh(qv_server_t *s) {
  qv_openid_t *o = s->openid;
  // Empty when the key came from the options: there is no key set address to fetch again.
  if (o->jwks_url.empty()) return false;
  const int64_t now = now_seconds();
  int64_t last = __atomic_load_n(&o->last_refresh, __ATOMIC_SEQ_CST);
  if (now - last < QV_OPENID_REFRESH_SECONDS) return false;
  // Among threads that read the same old time, one wins the exchange and fetches; the others give
  // up, and their tokens are refused. The time is stored before the fetch, so a failing provider
  // is not asked again until the interval has passed: after a try at second 1000, the next is
  // possible at 1060.
  if (!__atomic_compare_exchange_n(&o->last_refresh, &last, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return false;
  scratch_machine sm(s->program);
  qv_buffer_t buffer = {};
  oid_key_set *fresh = load_key_set(&sm.m, o->jwks_url, &buffer);
  qv_free_tls(buffer.data, buffer.capacity);
  fflush(stdout);
  if (fresh == nullptr) return false;
  // The fetch above ran without the lock, so verifications could go on with the old set during the
  // network call. Only the pointer swap holds it.
  pthread_mutex_lock(&o->lock);
  oid_key_set *old = o->keys;
  o->keys = fresh;
  pthread_mutex_unlock(&o->lock);
  delete old;
  return true;
}

const oid_key *find(const oid_key_set *set, const char *kid, uint32_t kid_length) {
  if (set == nullptr || set->keys.empty()) return nullptr;
  // The configured key answers for every token, including one whose header has no kid.
  if (!set->by_kid) return set->keys[0];
  if (kid == nullptr) return nullptr;
  // Compares by length and bytes, since kid need not end in a zero. If two keys share an id, the
  // first in the provider's order is used.
  for (const oid_key *k : set->keys)
    if (k->kid.size() == kid_length && memcmp(k->kid.data(), kid, kid_length) == 0) return k;
  return nullptr;
}

// The public key of the options: the base64 body of a PEM public key.
oid_key_set *key_from_option(const char *text, qv_buffer_t *buffer) {
  buffer->size = 0;
  qv_buffer__add_cstr(buffer, "-----BEGIN PUBLIC KEY-----\n");
  qv_buffer__add_cstr(buffer, text);
  qv_buffer__add_cstr(buffer, "\n-----END PUBLIC KEY-----\n");
  // mbedTLS recognises PEM input only when the terminating zero is counted in the length passed to
  // it.
  qv_buffer__add_char(buffer, '\0');
  oid_key_set *set = new oid_key_set();
  oid_key *k = new oid_key();
  set->keys.push_back(k);
  const bool ok = mbedtls_pk_parse_public_key(&k->pk, buffer->data, buffer->size) == 0 &&
                  mbedtls_pk_get_type(&k->pk) == MBEDTLS_PK_RSA;
  explicit_bzero(buffer->data, buffer->size);
  buffer->size = 0;
  if (!ok) {
    delete set;
    return nullptr;
  }
  return set;
}

}  // namespace

extern "C" {

char *qv_openid__extract_jwks_uri(qv_machine_t *m, const char *url, uint32_t length, qv_buffer_t *buffer,
                                  char **issuer) {
  const std::string u(url, length);
  qv_object_t *root = fetch_json(m, u, buffer, false);
  if (root == nullptr) return nullptr;
  // Both Strings are borrowed from root, so they are duplicated before it is released.
  const qv_core_string_t *jwks = string_member(root, "jwks_uri", m);
  const qv_core_string_t *iss = string_member(root, "issuer", m);
  char *result = nullptr;
  if (jwks == nullptr) {
    printf("OID::Could not retrieve element with key jwks_uri from root content at url %.*s\n", (int)length, url);
  } else if (issuer != nullptr && (iss == nullptr || iss->length == 0)) {
    printf("OID::Could not retrieve element with key issuer from root content at url %.*s\n", (int)length, url);
  } else {
    result = strndup(jwks->bytes, jwks->length);
    if (issuer != nullptr) *issuer = strndup(iss->bytes, iss->length);
  }
  qv_object__un_mark(root, m);
  return result;
}

// A key in the options takes precedence over the discovery document; the URL then serves only to
// derive the issuer. The record reaches the caller only when complete, and on failure it is
// destroyed here.
bool qv_openid__setup(qv_program_t *program, const qv_openid_options_t *opt, qv_buffer_t *buffer, qv_openid_t **out) {
  *out = nullptr;
  const bool has_key = opt->public_key != nullptr && opt->public_key[0] != '\0';
  const bool has_url = opt->config_url != nullptr && opt->config_url[0] != '\0';
  if (!has_key && !has_url) return true;
  // Without the client id any token the provider made for another
  // application would log in here.
  if (opt->client_id == nullptr || opt->client_id[0] == '\0') {
    printf("OpenID login needs the client id (option oid_client_id)\n");
    return false;
  }
  qv_openid_t *o = new qv_openid_t();
  pthread_mutex_init(&o->lock, nullptr);
  o->client_id = opt->client_id;
  if (has_url) o->config_url = opt->config_url;
  bool ok = false;
  if (has_key) {
    o->keys = key_from_option(opt->public_key, buffer);
    // The issuer of the provider whose discovery document the URL names.
    const size_t wk = strlen(QV_OPENID_WELL_KNOWN);
    if (o->keys == nullptr) {
      printf("can't parse OID key\n");
    } else if (!has_url || o->config_url.size() <= wk ||
               o->config_url.compare(o->config_url.size() - wk, wk, QV_OPENID_WELL_KNOWN) != 0) {
      printf("OpenID login with a public key needs the provider's configuration url (option oid_config_url, "
             "ending in " QV_OPENID_WELL_KNOWN ")\n");
    } else {
      // The issuer is the URL without the well-known suffix of 33 characters, so a URL of 60
      // characters gives an issuer of 27. It must match the iss claim exactly, including any
      // trailing slash.
      o->issuer = o->config_url.substr(0, o->config_url.size() - wk);
      ok = true;
    }
  } else {
    scratch_machine sm(program);
    char *issuer = nullptr;
    char *jwks = qv_openid__extract_jwks_uri(&sm.m, o->config_url.data(), (uint32_t)o->config_url.size(), buffer,
                                             &issuer);
    if (jwks != nullptr) {
      o->jwks_url = jwks;
      o->issuer = issuer;
      o->keys = load_key_set(&sm.m, o->jwks_url, buffer);
    }
    free(jwks);
    free(issuer);
    explicit_bzero(buffer->data, buffer->capacity);
    buffer->size = 0;
    ok = o->keys != nullptr;
    if (!ok) printf("can't init keys with url\n");
  }
  fflush(stdout);
  if (!ok) {
    qv_openid__destroy(o);
    return false;
  }
  *out = o;
  return true;
}

// Also called by set-up on a half-built record, where the key set may still be null.
void qv_openid__destroy(qv_openid_t *o) {
  if (o == nullptr) return;
  delete o->keys;
  pthread_mutex_destroy(&o->lock);
  delete o;
}

void qv_server_openid__destroy(qv_server_t *s) {
  if (s == nullptr) return;
  qv_openid__destroy(s->openid);
  // With the field cleared, a second call does nothing and the accessors below return empty texts.
  s->openid = nullptr;
}

bool qv_server_openid__ready(const qv_server_t *s) {
  return s->openid != nullptr && s->openid->keys != nullptr && !s->openid->keys->keys.empty();
}

const char *qv_server_openid__issuer(const qv_server_t *s) {
  return s->openid != nullptr ? s->openid->issuer.c_str() : "";
}

const char *qv_server_openid__client_id(const qv_server_t *s) {
  return s->openid != nullptr ? s->openid->client_id.c_str() : "";
}

// Looks the key up, and on a miss refreshes the set and looks once more. A key that is found
// settles the result: a bad signature does not cause a refresh.
bool qv_server_openid__verify(qv_server_t *s, const char *kid, uint32_t kid_length, const uint8_t digest[32],
                              const uint8_t *signature, uint32_t signature_length) {
  qv_openid_t *o = s->openid;
  if (o == nullptr) return false;
  for (int attempt = 0; attempt < 2; attempt++) {
    // Held through the whole RSA check, because a refresh in another thread deletes the old set
    // once it has swapped the pointer.
    pthread_mutex_lock(&o->lock);
    const oid_key *k = find(o->keys, kid, kid_length);
    if (k != nullptr) {
      // RSASSA-PKCS1-v1_5 over SHA-256, with a signature of the key's size.
      mbedtls_pk_context *pk = const_cast<mbedtls_pk_context *>(&k->pk);
      // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key. Any other length
      // is refused before the RSA operation.
      const bool ok = mbedtls_pk_get_type(pk) == MBEDTLS_PK_RSA && signature_length == mbedtls_pk_get_len(pk) &&
                      mbedtls_pk_verify(pk, MBEDTLS_MD_SHA256, digest, 32, signature, signature_length) == 0;
      pthread_mutex_unlock(&o->lock);
      return ok;
    }
    // Copied while the lock is held, since the set may be replaced as soon as it is released. The
    // lock has to be released before refresh, which takes it again to install the new keys.
    const bool by_kid = o->keys != nullptr && o->keys->by_kid;
    pthread_mutex_unlock(&o->lock);
    if (attempt > 0 || !by_kid || kid == nullptr || !refresh(s)) return false;
  }
  return false;
}

}  // extern "C"
