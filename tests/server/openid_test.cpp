// OpenID login against a stand-in provider over HTTPS (discovery document
// and key set, certificates made with openssl and trusted through
// SSL_CERT_FILE): ID tokens signed with RSA keys made at test time log in
// and provision their user, and every forged, stale or foreign token is
// refused.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <memory>

#include "server_fixture.h"
#include "tests/io/stand_in.h"

using namespace server_test;

namespace {

// get needs the read permission, so it answers only when a session's role really grants something.
// oidConfig and loginHere reach the OpenID support from inside the program, while the other tests
// reach it through the server's own runtime paths.
const char kProject[] = R"(use runtime;

@expose
@permission("read")
fn get(): int {
  return 1;
}

@expose
@permission("public")
fn oidConfig(): OpenIDConnect? {
  return OpenIDConnect::config();
}

@expose
@permission("public")
fn loginHere(token: String): String {
  return User::tokenLogin(token, false);
}
)";
const char kRootPassword[] = "open sesame";
const char kClient[] = "quivane-app";
const std::string kScript = QV_SOURCE_DIR "/tests/server/openid_provider.py";

// The buffer is first sized by the library's length function and then cut to the count that the
// encoder returns, so no filler bytes stay at the end.
std::string b64url(const std::string &bytes) {
  std::string out(qv_crypto__base64url_encode_len(bytes.size()), '\0');
  out.resize(qv_crypto__base64url_encode(bytes.data(), bytes.size(), out.data()));
  return out;
}

// Nothing is escaped, so the text must hold no quote or backslash. Tokens, base64 and hex digests
// meet this.
std::string quoted(const std::string &text) { return "\"" + text + "\""; }

int64_t now() { return (int64_t)time(nullptr); }

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa".
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// An RSA key made by openssl: it signs tokens and is published.
struct RsaKey {
  // Initialised in the constructor, before make() can fail, so that the free in the destructor is
  // valid for a key that was never loaded. The struct owns the context, so pass it by reference
  // and do not copy it.
  mbedtls_pk_context pk;
  std::string der_cert;  // a self-signed certificate of the key (DER)
  RsaKey() { mbedtls_pk_init(&pk); }
  ~RsaKey() { mbedtls_pk_free(&pk); }
  // Leaves name.key and name.der in dir and loads both. The name goes into the shell command and
  // the certificate subject as it is, so it must be a plain word. False means that openssl failed
  // or that a file could not be read or parsed.
  bool make(const std::string &dir, const std::string &name) {
    const std::string base = dir + "/" + name;
    const std::string cmd = "openssl genrsa -out '" + base + ".key' 2048 >/dev/null 2>&1 && openssl req -x509 -new -key '" +
                            base + ".key' -subj /CN=" + name + " -days 2 -outform DER -out '" + base +
                            ".der' >/dev/null 2>&1";
    // The two commands are joined with &&, so a failed key generation also gives a non-zero status
    // here.
    if (system(cmd.c_str()) != 0) return false;
    der_cert = read_file(base + ".der");
    return mbedtls_pk_parse_keyfile(&pk, (base + ".key").c_str(), nullptr) == 0 && !der_cert.empty();
  }
  // Gives the modulus for 0 and the public exponent for any other value, both as the big-endian
  // base64url numbers a key set entry needs.
  std::string part(int which) {
    unsigned char n[512], e[8];
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
    const size_t nl = mbedtls_rsa_get_len(rsa);
    // The null pairs skip the two primes and the private exponent. The modulus fills exactly nl
    // bytes, 256 for a 2048-bit key, while the exponent is padded with leading zeros to the 8
    // bytes of e.
    mbedtls_rsa_export_raw(rsa, n, nl, nullptr, 0, nullptr, 0, nullptr, 0, e, sizeof e);
    if (which == 0) return b64url(std::string((const char *)n, nl));
    // Leading zeros are dropped but at least one byte is kept. The exponent 65537 arrives as 00 00
    // 00 00 00 01 00 01, skip stops at 5, and the bytes 01 00 01 encode to "AQAB".
    size_t skip = 0;
    while (skip + 1 < sizeof e && e[skip] == 0) skip++;
    return b64url(std::string((const char *)e + skip, sizeof e - skip));
  }
  // The key set entry from the modulus and exponent.
  std::string jwk(const std::string &kid) {
    return "{\"kty\":\"RSA\",\"use\":\"sig\",\"alg\":\"RS256\",\"kid\":\"" + kid + "\",\"n\":\"" + part(0) +
           "\",\"e\":\"" + part(1) + "\"}";
  }
  // The key set entry from certificates (base64, padded).
  std::string jwk_x5c(const std::string &kid, int copies = 1) {
    std::string list;
    // The same certificate is repeated, which is enough to build an entry with more than one
    // value. The entry carries no n or e, so the certificate is the only source of the key.
    for (int i = 0; i < copies; i++) list += std::string(i ? "," : "") + quoted(base64(der_cert));
    return "{\"kty\":\"RSA\",\"kid\":\"" + kid + "\",\"x5c\":[" + list + "]}";
  }
  // The base64 DER of the public key (the body of its PEM form).
  std::string public_b64() {
    unsigned char buf[2048];
    // Mbed TLS writes DER at the end of the buffer and returns its length, so the data begins n
    // bytes before the end, not at buf.
    const int n = mbedtls_pk_write_pubkey_der(&pk, buf, sizeof buf);
    return n > 0 ? base64(std::string((const char *)buf + sizeof buf - n, (size_t)n)) : "";
  }
  // Hashes the text with SHA-256 and signs the digest, which together with the RSA key gives an
  // RS256 signature. The result is raw bytes that token() still has to encode, and it is empty
  // when signing fails.
  std::string sign(const std::string &text, mbedtls_ctr_drbg_context *drbg) {
    uint8_t digest[32];
    qv_crypto_sha256(digest, text.data(), text.size());
    unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t n = 0;
    if (mbedtls_pk_sign(&pk, MBEDTLS_MD_SHA256, digest, 32, sig, &n, mbedtls_ctr_drbg_random, drbg) != 0) return "";
    return std::string((const char *)sig, n);
  }
};

// The provider and its keys, shared by every test.
struct Provider {
  // Members are destroyed in reverse order, so the server and the certificates go before the
  // directory that holds their files.
  stand_in::TempDir dir;
  std::unique_ptr<stand_in::Pki> pki;
  std::unique_ptr<stand_in::Server> server;
  RsaKey first, second;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  // Becomes true only when the certificates, both keys, the random generator and the server are
  // all ready. The URL helpers read server->port, so they may be called only after that.
  bool ok = false;
  std::string docs;

  Provider() {
    // Both contexts are initialised before the early return below, because the destructor frees
    // them even when the set-up failed.
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    docs = dir.path + "/docs";
    std::filesystem::create_directory(docs);
    pki.reset(new stand_in::Pki(dir.path));
    // The chain stops at the first failure, and the server is not started without its certificate
    // and keys.
    ok = pki->ok && first.make(dir.path, "first") && second.make(dir.path, "second") &&
         mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0;
    if (!ok) return;
    server.reset(new stand_in::Server(dir.path, "provider", kScript,
                                      {docs, pki->path("localhost.pem"), pki->path("localhost.key")}));
    ok = server->port > 0;
  }
  ~Provider() {
    // The generator was seeded with a pointer to the entropy context, so it is released first.
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }

  std::string base() const { return "https://localhost:" + std::to_string(server->port); }
  std::string issuer() const { return base() + "/realm"; }
  std::string config_url() const { return issuer() + "/.well-known/openid-configuration"; }
  // Replaces both documents, so the running provider can change its keys in the middle of a test.
  // The file names are the request paths with each inner slash turned into an underscore:
  // /realm/certs is read from realm_certs. Several entries are joined by commas in keys, and an
  // empty string publishes an empty set.
  void publish(const std::string &keys, const std::string &config = "") {
    std::ofstream(docs + "/realm_.well-known_openid-configuration")
        << (config.empty() ? "{\"issuer\":\"" + issuer() + "\",\"jwks_uri\":\"" + issuer() + "/certs\"}" : config);
    std::ofstream(docs + "/realm_certs") << "{\"keys\":[" + keys + "]}";
  }
  // How many times the key set was fetched.
  size_t key_set_fetches() const { return count(read_file(docs + "/requests.log"), "/realm/certs\n"); }

  // The claims of a valid token of `name`, with `extra` members.
  std::string claims(const std::string &name, const std::string &extra = "") const {
    // The token stays valid for 600 seconds. The extra text is pasted in before the closing brace,
    // so it must begin with a comma, as in ,"groups":["root"].
    return "{\"iss\":\"" + issuer() + "\",\"aud\":\"" + kClient + "\",\"exp\":" + std::to_string(now() + 600) +
           ",\"preferred_username\":\"" + name + "\",\"email\":\"" + name + "@example.org\",\"roles\":[\"member\"]" +
           extra + "}";
  }
  // Builds header.payload.signature, signing the first two parts in their encoded form. The claims
  // are taken as they are, so a test can sign any content. An empty kid leaves the member out of
  // the header altogether, and the kid is not tied to the key, so a test can pair them wrongly.
  std::string token(const std::string &claims, RsaKey &key, const std::string &kid = "k1",
                    const std::string &alg = "RS256") {
    const std::string head = "{\"alg\":\"" + alg + "\",\"typ\":\"JWT\"" + (kid.empty() ? "" : ",\"kid\":\"" + kid + "\"") + "}";
    const std::string signed_part = b64url(head) + "." + b64url(claims);
    return signed_part + "." + b64url(key.sign(signed_part, &drbg));
  }
};

// Made once for the suite, since key generation and the provider process are shared by its tests.
// It stays null without a private network.
Provider *g_provider = nullptr;

class OpenIdTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each has its own server data and user ids
  // are handed out afresh, while the provider and its request log carry on.
  Served s{kProject};
  std::string root;

  static void SetUpTestSuite() {
    // Only the provider is left out here; the skip itself is reported by SetUp, which checks the
    // network before it looks at the pointer.
    if (!private_network()) return;
    if (g_provider == nullptr) g_provider = new Provider();
  }
  static void TearDownTestSuite() {
    delete g_provider;
    g_provider = nullptr;
  }
  Provider &p() { return *g_provider; }

  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_TRUE(g_provider != nullptr && g_provider->ok) << "openssl or python3 could not make the stand-in provider";
    // Set before the server is run, so that it accepts the provider's certificate, which is signed
    // by the test authority.
    s.env = {"SSL_CERT_FILE=" + p().pki->path("ca.pem")};
    ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
  }
  // No public key is given, so the server has to find its keys through the discovery document.
  std::vector<std::string> discovery_options() const {
    return {"--oid_config_url=" + g_provider->config_url(), std::string("--oid_client_id=") + kClient};
  }
  // Starts with the published key set, logs root in and adds the role
  // "member" (permission read).
  void start(const std::vector<std::string> &options) {
    // The key set is fetched during the start, so publish() has to come before this call.
    ASSERT_TRUE(s.start(options)) << s.log();
    root = s.login("root", kRootPassword);
    ASSERT_FALSE(root.empty()) << s.log();
    // Tokens from claims() name the role "member", and this gives that role its meaning on the
    // server.
    const std::string role = "{\"_type\":\"runtime.UserRole\",\"name\":\"member\",\"permissions\":[\"read\"]}";
    ASSERT_EQ(as(root, "/runtime::UserRole::set", "[" + role + "]").status, 200);
  }
  Response as(const std::string &token, const std::string &path, const std::string &body = "") {
    // An empty token sends no Authorization header at all, not an empty one.
    return s.call(path, body, token.empty() ? "" : "Authorization: " + token + "\r\n");
  }
  // A 200 answer holds the session as a JSON string. The second argument asks for the session as a
  // cookie too.
  Response login(const std::string &token, bool cookie = false) {
    return s.call("/runtime::User::tokenLogin", "[" + quoted(token) + (cookie ? ",true]" : ",false]"));
  }
  // The session of a successful login, else "".
  std::string session(const std::string &token) {
    Response r = login(token);
    // The outer quotes are cut off: the body "abc" with its quotes is 5 characters and gives the 3
    // between them. A body of only two quotes counts as no session.
    return r.status == 200 && r.body.size() > 2 ? r.body.substr(1, r.body.size() - 2) : "";
  }
  // Reads through the root session, so start() must have run.
  std::string entities() { return as(root, "/runtime::SecurityEntity::all").body; }
};

TEST_F(OpenIdTest, AValidTokenProvisionsItsUserWhoseSessionWorks) {
  // One key is published by its numbers and the other by its certificate, so both forms are
  // exercised by the logins below.
  p().publish(p().first.jwk("k1") + "," + p().second.jwk_x5c("k2"));
  start(discovery_options());

  const std::string alice = session(p().token(p().claims("alice", ",\"name\":\"Alice Liddell\""), p().first));
  ASSERT_FALSE(alice.empty()) << s.log();
  // 2 is the first id given to a user added after init, so it shows that the login created alice.
  EXPECT_EQ(as(alice, "/runtime::User::current").body, "2");
  EXPECT_EQ(as(alice, "/get").body, "1");
  const std::string me = as(alice, "/runtime::User::me").body;
  for (const char *part : {"\"name\":\"alice\"", "\"external\":true", "\"role\":\"member\"", "\"activated\":true",
                           "\"full_name\":\"Alice Liddell\"", "\"email\":\"alice@example.org\""})
    EXPECT_NE(me.find(part), std::string::npos) << part << " in " << me;
  // The new user is also in the policy file on disk, not just in the server's memory.
  EXPECT_NE(read_file(s.dir() + "/qvdata/security/user_policy.json").find("\"alice\""), std::string::npos);

  // The same claims again: the same user, nothing appended; a new email
  // updates it.
  EXPECT_EQ(as(session(p().token(p().claims("alice", ",\"name\":\"Alice Liddell\""), p().first)),
               "/runtime::User::current").body,
            "2");
  // Written out by hand because claims() fixes the audience to a single string and derives the
  // email from the name.
  const std::string renamed = session(p().token(
      "{\"iss\":\"" + p().issuer() + "\",\"aud\":[\"other\",\"" + kClient + "\"],\"exp\":" + std::to_string(now() + 60) +
          ",\"preferred_username\":\"alice\",\"email\":\"alice@new.example\",\"roles\":[\"member\"]}",
      p().first));
  ASSERT_FALSE(renamed.empty()) << "an audience Array holding the client id is accepted";
  EXPECT_NE(as(renamed, "/runtime::User::me").body.find("alice@new.example"), std::string::npos);
  // Three logins, one of them with a changed email, leave a single record.
  EXPECT_EQ(count(entities(), "\"name\":\"alice\""), 1u);

  // A key from a certificate; a groups claim that names a role wins over
  // the roles claim.
  const std::string bob = session(p().token(p().claims("bob", ",\"groups\":[\"nobody\",\"root\"]"), p().second, "k2"));
  ASSERT_FALSE(bob.empty());
  // The id follows directly on alice's, so her repeated logins used up none.
  EXPECT_EQ(as(bob, "/runtime::User::current").body, "3");
  // claims() still lists "member" under roles. "nobody" matches no role and is passed over, and
  // "root" is taken from groups.
  EXPECT_NE(as(bob, "/runtime::User::me").body.find("\"role\":\"root\""), std::string::npos);

  // The cookie form.
  Response cookie = login(p().token(p().claims("alice"), p().first), true);
  EXPECT_EQ(cookie.status, 200);
  // rfind limited to position 0 tests that the header starts with the cookie's name.
  EXPECT_EQ(cookie.header("set-cookie").rfind("quivane=", 0), 0u) << cookie.head;

  // A deactivated user of the provider cannot log in.
  const std::string off = "{\"_type\":\"runtime.User\",\"id\":3,\"name\":\"bob\",\"activated\":false,"
                          "\"role\":\"root\",\"external\":true}";
  // The id 3 addresses bob's existing record, and the answer repeats it.
  ASSERT_EQ(as(root, "/runtime::SecurityEntity::set", "[" + off + "]").body, "3");
  // The token is sound and its group names a real role, so the account's state is what gets it
  // refused.
  EXPECT_EQ(login(p().token(p().claims("bob", ",\"groups\":[\"root\"]"), p().second, "k2")).status, 400);
}

TEST_F(OpenIdTest, ForgedStaleAndForeignTokensAreRefused) {
  p().publish(p().first.jwk("k1") + "," + p().second.jwk_x5c("k2"));
  start(discovery_options());
  Provider &q = p();
  // The same token serves three ends: its parts are reused in the altered cases, it is sent
  // without the cookie flag, and it is accepted at the end.
  const std::string good = q.token(q.claims("mallory"), q.first);
  const std::string dot = good.substr(0, good.find('.'));
  const std::string exp_now = ",\"exp\":" + std::to_string(now() + 600);
  // Signs the given members with the published key under its right kid, so the claims are the only
  // cause of a refusal. The members must begin with a comma.
  auto with = [&](const std::string &members) {
    return q.token("{\"preferred_username\":\"mallory\",\"roles\":[\"member\"]" + members + "}", q.first);
  };
  const std::string iss = ",\"iss\":\"" + q.issuer() + "\"";
  const std::string aud = std::string(",\"aud\":\"") + kClient + "\"";
  // Only two parts so far; the case adds a final dot, which makes the third part present but
  // empty.
  const std::string unsigned_head = b64url("{\"alg\":\"none\",\"kid\":\"k1\"}") + "." + b64url(q.claims("mallory"));
  // HS256 with the published key's bytes as the shared secret.
  const std::string hs_part = b64url("{\"alg\":\"HS256\",\"kid\":\"k1\"}") + "." + b64url(q.claims("mallory"));
  const std::string secret = q.first.public_b64();
  unsigned char mac[32];
  // The MAC covers the same header and payload text that an RS256 signature would. The key is the
  // base64 text of the public key, not its DER bytes.
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), (const unsigned char *)secret.data(), secret.size(),
                  (const unsigned char *)hs_part.data(), hs_part.size(), mac);
  const std::string tampered_payload = b64url(q.claims("mallory", ",\"groups\":[\"root\"]"));
  // The header and signature come from the good token, and rfind keeps the dot in front of the
  // signature. Only the payload between them differs, now asking for the root group.
  const std::string tampered = dot + "." + tampered_payload + good.substr(good.rfind('.'));

  // Each entry departs from a valid token in one respect, and its label is printed when the
  // expected refusal does not come.
  const struct {
    const char *what;
    std::string token;
  } cases[] = {
      {"signed by another key", q.token(q.claims("mallory"), q.second, "k1")},
      {"payload changed after signing", tampered},
      {"unknown kid", q.token(q.claims("mallory"), q.first, "k9")},
      {"no kid with a key set", q.token(q.claims("mallory"), q.first, "")},
      {"alg none", unsigned_head + "."},
      {"alg HS256", hs_part + "." + b64url(std::string((const char *)mac, 32))},
      {"expired", with(iss + aud + ",\"exp\":" + std::to_string(now() - 10))},
      {"no exp", with(iss + aud)},
      {"not yet valid", with(iss + aud + exp_now + ",\"nbf\":" + std::to_string(now() + 3600))},
      {"wrong issuer", with(",\"iss\":\"https://localhost:1/realm\"" + aud + exp_now)},
      {"no issuer", with(aud + exp_now)},
      {"wrong audience", with(iss + ",\"aud\":\"another-app\"" + exp_now)},
      {"audience Array without the client", with(iss + ",\"aud\":[\"a\",\"b\"]" + exp_now)},
      {"other authorized party", with(iss + aud + ",\"azp\":\"another-app\"" + exp_now)},
      {"two parts", dot + "." + tampered_payload},
      {"four parts", good + ".x"},
      {"not base64url", good.substr(0, good.size() - 2) + "+/"},
  };
  for (const auto &c : cases) {
    Response r = login(c.token);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
  }
  EXPECT_EQ(s.call("/runtime::User::tokenLogin", "[" + quoted(good) + "]").status, 400) << "no cookie flag";
  // Checked before the good token is used, since that login does create mallory.
  EXPECT_EQ(entities().find("mallory"), std::string::npos) << "no refused token provisions its user";
  // The valid token itself passes.
  EXPECT_FALSE(session(good).empty()) << s.log();
}

TEST_F(OpenIdTest, AnExistingLocalAccountIsNotTakenOver) {
  p().publish(p().first.jwk("k1"));
  start(discovery_options());
  // Id 0 asks for a new user, and the answer below gives the id it received.
  const std::string carol = "{\"_type\":\"runtime.User\",\"id\":0,\"name\":\"carol\",\"activated\":true,"
                            "\"role\":\"member\",\"external\":false}";
  ASSERT_EQ(as(root, "/runtime::SecurityEntity::set", "[" + carol + "]").body, "2");
  // The whole list is compared afterwards, so a refused login may not alter even an email or a
  // role.
  const std::string before = entities();
  for (const char *name : {"root", "carol", "public"}) {
    EXPECT_EQ(login(p().token(p().claims(name), p().first)).status, 400) << name;
  }
  EXPECT_EQ(entities(), before);
  EXPECT_FALSE(s.login("root", kRootPassword).empty());
  // An account that the provider made, then given a password, is local.
  ASSERT_FALSE(session(p().token(p().claims("dave"), p().first)).empty());
  // setPassword takes the SHA-256 of the password in hex, while the login helper is given the
  // plain text.
  ASSERT_EQ(as(root, "/runtime::User::setPassword", "[\"dave\"," + quoted(sha256_hex("pw")) + "]").body, "true");
  // The same claims logged dave in just before, so the password alone makes the difference.
  EXPECT_EQ(login(p().token(p().claims("dave"), p().first)).status, 400);
  EXPECT_FALSE(s.login("dave", "pw").empty());
}

TEST_F(OpenIdTest, AnUnknownKidRefreshesTheKeySetAtMostOnce) {
  p().publish(p().first.jwk("k1"));
  // The request log also holds the fetches of earlier tests, so the counts below are compared with
  // this starting value.
  const size_t fetched = p().key_set_fetches();
  start(discovery_options());
  EXPECT_EQ(p().key_set_fetches(), fetched + 1);
  // The provider rotates in a new key.
  p().publish(p().first.jwk("k1") + "," + p().second.jwk("k3"));
  EXPECT_FALSE(session(p().token(p().claims("erin"), p().second, "k3")).empty()) << s.log();
  // One fetch at the start and one for k3 make two.
  EXPECT_EQ(p().key_set_fetches(), fetched + 2);
  // Another unknown kid soon after: refused without a fetch.
  EXPECT_EQ(login(p().token(p().claims("erin"), p().second, "k4")).status, 400);
  // The signing key is published, but under k3, so k4 and k5 match no entry. The count below shows
  // that neither caused a request.
  EXPECT_EQ(login(p().token(p().claims("erin"), p().second, "k5")).status, 400);
  EXPECT_EQ(p().key_set_fetches(), fetched + 2);
  // The refusals leave the keys already known in use.
  EXPECT_FALSE(session(p().token(p().claims("erin"), p().first, "k1")).empty());
}

TEST_F(OpenIdTest, TheSingleKeyOfTheOptions) {
  p().publish("");  // never fetched: the key comes from the options
  start({"--oid_public_key=" + p().first.public_b64(), "--oid_config_url=" + p().config_url(),
         std::string("--oid_client_id=") + kClient});
  // With a single configured key a token needs no kid, and the next check shows that one is
  // ignored when present.
  EXPECT_FALSE(session(p().token(p().claims("frank"), p().first, "")).empty()) << s.log();
  EXPECT_FALSE(session(p().token(p().claims("frank"), p().first, "any")).empty());
  // Ignoring the kid does not loosen the signature check: the second key is still refused.
  EXPECT_EQ(login(p().token(p().claims("frank"), p().second, "")).status, 400);
  // The answer is compared whole, which also shows that the configured public key is not part of
  // it.
  EXPECT_EQ(s.call("/runtime::OpenIDConnect::config", "").body,
            "{\"_type\":\"runtime.OpenIDConnect\",\"url\":\"" + p().config_url() + "\",\"clientId\":\"" + kClient +
                "\"}");
  // The same settings inside the program; its own tokenLogin call is an error.
  const std::string in_program = s.call("/oidConfig", "").body;
  EXPECT_NE(in_program.find("\"url\":\"" + p().config_url() + "\""), std::string::npos) << in_program;
  EXPECT_NE(in_program.find(std::string("\"clientId\":\"") + kClient + "\""), std::string::npos) << in_program;
  // The token is one that logs in over HTTP, so the error comes from where the call is made.
  Response here = s.call("/loginHere", "[" + quoted(p().token(p().claims("frank"), p().first, "")) + "]");
  EXPECT_EQ(here.status, 400);
  EXPECT_NE(here.body.find("answered by the server to HTTP clients only"), std::string::npos) << here.body;
}

TEST_F(OpenIdTest, KeySetUpFailuresStopTheStart) {
  const std::string id = std::string("--oid_client_id=") + kClient;
  // Each case gives the keys to publish, the start options and a piece of text that the server's
  // log must contain, so that a start failing for another reason does not pass.
  const struct {
    const char *what;
    std::string keys;
    std::vector<std::string> options;
    const char *message;
  } cases[] = {
      {"x5c with two certificates", p().second.jwk_x5c("k2", 2), discovery_options(), "more than 1 value"},
      {"plain http discovery", p().first.jwk("k1"),
       {"--oid_config_url=http://localhost:" + std::to_string(p().server->port) +
            "/realm/.well-known/openid-configuration",
        id},
       "not https"},
      {"no client id", p().first.jwk("k1"), {"--oid_config_url=" + p().config_url()}, "oid_client_id"},
      {"no key in the set", "", discovery_options(), "no RSA signing key"},
      {"a public key that does not parse", p().first.jwk("k1"),
       {"--oid_public_key=bm90IGEga2V5", "--oid_config_url=" + p().config_url(), id}, "can't parse OID key"},
      {"a public key without the provider's url", p().first.jwk("k1"),
       {"--oid_public_key=" + p().first.public_b64(), id}, "configuration url"},
  };
  for (const auto &c : cases) {
    // Published before the start, because the server reads the set while starting.
    p().publish(c.keys);
    if (s.start(c.options)) {
      ADD_FAILURE() << c.what << " started: " << s.log();
      // A server that came up against expectation is stopped so that the next case can start its
      // own.
      s.stop();
    }
    EXPECT_NE(s.log().find(c.message), std::string::npos) << c.what << ": " << s.log();
  }
  // Without OpenID options the server starts and has no public config.
  p().publish(p().first.jwk("k1"));
  // The same server data is used after the failed starts, so this also shows that they did not
  // keep it from starting.
  ASSERT_TRUE(s.start({})) << s.log();
  EXPECT_EQ(s.call("/runtime::OpenIDConnect::config", "").body, "null");
  EXPECT_EQ(s.call("/oidConfig", "").body, "null");
  // The token would be valid with discovery set up, but without a provider there is nothing to
  // check it against.
  EXPECT_EQ(login(p().token(p().claims("gina"), p().first)).status, 400);
}

}  // namespace
