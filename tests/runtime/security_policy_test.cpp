// The security policy: its files and their modes, the key, the default
// policy, loading, masks and checksum, and a server's security record
// (password checks, token checks against the live policy).
#include <fcntl.h>
#include <sys/wait.h>


#include "foundation/sha256.h"
#include "security_fixture.h"

using namespace security_test;

namespace {

std::string sha256_hex(const std::string &text) {
  uint8_t d[32];
  qv_crypto_sha256(d, text.data(), text.size());
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

void write(const char *path, const std::string &text) {
  std::filesystem::create_directories(QV_SECURITY_DIR);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A policy with users public (0), root (1), ann (2, role "analyst"), a
// group (3) and bob (4, role "analyst"); `analyst` is the permissions
// array of role analyst; `ann_active` her activated flag.
std::string policy_text(const std::string &analyst, bool ann_active = true, const std::string &group_name = "team") {
  return std::string("{\"_type\":\"runtime.SecurityPolicy\",\"entities\":[") +
         "{\"_type\":\"runtime.User\",\"id\":0,\"name\":\"public\",\"activated\":false,\"role\":\"public\","
         "\"external\":false},"
         "{\"_type\":\"runtime.User\",\"id\":1,\"name\":\"root\",\"activated\":true,\"role\":\"public\","
         "\"external\":false},"
         "{\"_type\":\"runtime.User\",\"id\":2,\"name\":\"ann\",\"activated\":" +
         (ann_active ? "true" : "false") +
         ",\"role\":\"analyst\",\"permissions_flags\":999,\"external\":false},"
         "{\"_type\":\"runtime.UserGroup\",\"id\":3,\"name\":\"" +
         group_name +
         "\",\"activated\":true},"
         "{\"_type\":\"runtime.User\",\"id\":4,\"name\":\"bob\",\"activated\":true,\"role\":\"analyst\","
         "\"external\":false}],"
         "\"credentials\":{\"public\":{\"_type\":\"runtime.UserCredential\",\"offset\":0},"
         "\"root\":{\"_type\":\"runtime.UserCredential\",\"offset\":1},"
         "\"ann\":{\"_type\":\"runtime.UserCredential\",\"offset\":2},"
         "\"bob\":{\"_type\":\"runtime.UserCredential\",\"offset\":4}},"
         "\"roles\":{\"public\":{\"_type\":\"runtime.UserRole\",\"name\":\"public\",\"permissions\":[\"public\"]},"
         "\"analyst\":{\"_type\":\"runtime.UserRole\",\"name\":\"analyst\",\"permissions\":" +
         analyst + "}}}";
}

class SecurityPolicy : public SecurityTest {
 protected:
  // Loads a policy text; the caller releases the object.
  qv_object_t *load(const std::string &text) {
    write(QV_SECURITY_POLICY_FILE, text);
    qv_object_t *p = nullptr;
    EXPECT_TRUE(qv_security_policy__load(&p, &buf, m)) << text;
    return p;
  }
  struct Masks {
    uint64_t crc;
    int64_t root, ann, bob;
  };
  Masks masks(const std::string &text) {
    qv_object_t *p = load(text);
    if (p == nullptr) return {};
    Masks r{qv_security_policy__update_masks_compute_crc(p, m), flags_of(p, 1), flags_of(p, 2), flags_of(p, 4)};
    qv_object__un_mark(p, m);
    return r;
  }
  uint64_t bit(const char *permission) { return 1ull << w.permission(permission); }
};

// Whether `text` is `length` bytes, each one of `allowed`.
bool all_of(const std::string &text, size_t length, const char *allowed) {
  return text.size() == length && text.find_first_not_of(allowed) == std::string::npos;
}

TEST_F(SecurityPolicy, InitWritesPrivateFilesAndTheDefaultPolicy) {
  uint8_t key[QV_TOKEN_KEY_SIZE];
  bool generated = false;
  ASSERT_TRUE(qv_security_policy__init_key(key, &buf));
  ASSERT_TRUE(qv_security_policy__init(&buf, key, nullptr, &w.p, &generated));
  EXPECT_TRUE(generated);
  EXPECT_EQ(mode_of(QV_SECURITY_DIR), 0700u);
  for (const char *f : {QV_SECURITY_KEY_FILE, QV_SECURITY_POLICY_FILE, QV_SECURITY_PASSWORD_FILE})
    EXPECT_EQ(mode_of(f), 0600u) << f;
  for (const auto &entry : std::filesystem::directory_iterator(QV_SECURITY_DIR))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left: " << entry.path();
  EXPECT_TRUE(all_of(read_file(QV_SECURITY_KEY_FILE), 64, "0123456789abcdef"));
  const std::string password = read_file(QV_SECURITY_PASSWORD_FILE);
  EXPECT_TRUE(all_of(password, 16, "abcdefghijklmnopqrstuvwxyz"));

  uint8_t loaded[QV_TOKEN_KEY_SIZE];
  ASSERT_TRUE(qv_security_policy__load_key(loaded, &buf));
  EXPECT_EQ(memcmp(key, loaded, sizeof key), 0);

  qv_object_t *policy = nullptr;
  ASSERT_TRUE(qv_security_policy__load(&policy, &buf, m));
  const std::string text = json(policy);
  // The two users, the two roles (root with every permission of the
  // program, its own ones too), the two credentials; no "fields".
  EXPECT_NE(text.find("{\"_type\":\"runtime.User\",\"id\":0,\"name\":\"public\",\"activated\":false,\"role\":"
                      "\"public\",\"permissions_flags\":0,\"external\":false}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"_type\":\"runtime.User\",\"id\":1,\"name\":\"root\",\"activated\":true,\"role\":\"root\","
                      "\"permissions_flags\":-1,\"external\":false}"),
            std::string::npos);
  EXPECT_NE(text.find("\"public\":{\"_type\":\"runtime.UserRole\",\"name\":\"public\",\"permissions\":[\"public\"]}"),
            std::string::npos);
  EXPECT_NE(text.find("\"sys.snapshot\",\"reports.read\",\"reports.write\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"public\":{\"_type\":\"runtime.UserCredential\",\"offset\":0}"), std::string::npos);
  EXPECT_EQ(text.find("\"fields\""), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos);

  // The masks: root's whatever its role says, public's from role public.
  const uint64_t crc = qv_security_policy__update_masks_compute_crc(policy, m);
  EXPECT_NE(crc, 0u);
  EXPECT_EQ(flags_of(policy, 0), 1);
  EXPECT_EQ((uint64_t)flags_of(policy, 1), ~0ull);
  qv_object__un_mark(policy, m);
}

TEST_F(SecurityPolicy, GeneratedAndGivenRootPasswords) {
  qv_security_t sec{};
  bool generated = false;
  ASSERT_TRUE(qv_security__open(&sec, m, 0, &buf, &generated));
  EXPECT_TRUE(generated);
  const std::string password = read_file(QV_SECURITY_PASSWORD_FILE);
  qv_token_t t{};
  const std::string good = sha256_hex(password), bad = sha256_hex(password + "x");
  EXPECT_TRUE(qv_security__check_password(&sec, "root", 4, good.data(), 64, 1000, &t));
  EXPECT_EQ(t.user, 1u);
  EXPECT_EQ(t.expiry, 1000);
  EXPECT_EQ(t.flags, ~0ull);
  EXPECT_EQ(t.checksum, sec.checksum);
  EXPECT_FALSE(qv_security__check_password(&sec, "root", 4, bad.data(), 64, 1000, &t));
  EXPECT_EQ(t.user, 0u);  // the anonymous token
  EXPECT_EQ(t.expiry, QV_TOKEN_ANONYMOUS_EXPIRY);
  EXPECT_FALSE(qv_security__check_password(&sec, "public", 6, good.data(), 64, 1000, &t));
  EXPECT_FALSE(qv_security__check_password(&sec, "nobody", 6, good.data(), 64, 1000, &t));
  // The password itself (not its digest) is not what clients send.
  EXPECT_FALSE(qv_security__check_password(&sec, "root", 4, password.data(), (uint32_t)password.size(), 1000, &t));
  qv_security__close(&sec);

  // A given password is never written to a file; an older password file
  // that no longer holds root's password goes.
  uint8_t key[QV_TOKEN_KEY_SIZE];
  ASSERT_TRUE(qv_security_policy__init_key(key, &buf));
  ASSERT_TRUE(qv_security_policy__init(&buf, key, "s3cret", nullptr, &generated));
  EXPECT_FALSE(generated);
  EXPECT_FALSE(std::filesystem::exists(QV_SECURITY_PASSWORD_FILE));
  ASSERT_TRUE(qv_security__open(&sec, m, 0, &buf, &generated));
  const std::string given = sha256_hex("s3cret");
  EXPECT_TRUE(qv_security__check_password(&sec, "root", 4, given.data(), 64, 1000, &t));
  qv_security__close(&sec);
}

// Temporary files of policy, key and password replacements that a kill
// cut short go when the policy is loaded; the policy itself is intact.
TEST_F(SecurityPolicy, LoadingRemovesTemporaryFilesOfKilledWriters) {
  qv_security_t sec{};
  bool generated = false;
  ASSERT_TRUE(qv_security__open(&sec, m, 0, &buf, &generated));
  qv_security__close(&sec);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string dead = std::to_string(child);
  std::vector<std::string> left;
  for (const char *path : {QV_SECURITY_POLICY_FILE, QV_SECURITY_KEY_FILE, QV_SECURITY_PASSWORD_FILE}) {
    left.push_back(std::string(path) + ".tmp." + dead + ".12");
    std::ofstream(left.back()) << read_file(QV_SECURITY_POLICY_FILE).substr(0, 40);
  }
  ASSERT_TRUE(qv_security__open(&sec, m, 0, &buf, &generated));
  EXPECT_FALSE(generated);
  for (const std::string &path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(QV_SECURITY_POLICY_FILE));
  qv_security__close(&sec);
}

TEST_F(SecurityPolicy, KeyFileForms) {
  const std::string lower(64, 'a');
  uint8_t a[QV_TOKEN_KEY_SIZE], b[QV_TOKEN_KEY_SIZE];
  write(QV_SECURITY_KEY_FILE, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(qv_security_policy__load_key(a, &buf));
  write(QV_SECURITY_KEY_FILE, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  ASSERT_TRUE(qv_security_policy__load_key(b, &buf));
  EXPECT_EQ(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(a[0], 0x01);
  EXPECT_EQ(a[7], 0xef);
  for (const std::string &bad : {lower + "\n", lower.substr(1), std::string(63, 'a') + "g"}) {
    write(QV_SECURITY_KEY_FILE, bad);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qv_security_policy__load_key(a, &buf)) << bad;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(QV_SECURITY_KEY_FILE), std::string::npos);
  }
}

TEST_F(SecurityPolicy, LoadRefusesWhatIsNotAPolicy) {
  for (const std::string &bad : {std::string("{\"_type\":\"runtime.SecurityPolicy\","), std::string("[1,2]"),
                                  std::string("{\"_type\":\"runtime.UserRole\",\"name\":\"x\",\"permissions\":[]}")}) {
    write(QV_SECURITY_POLICY_FILE, bad);
    qv_object_t *p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qv_security_policy__load(&p, &buf, m)) << bad;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(QV_SECURITY_POLICY_FILE), std::string::npos);
    EXPECT_EQ(p, nullptr);
  }
}

TEST_F(SecurityPolicy, SaveRoundTripsWhatLoadRead) {
  qv_object_t *p = load(policy_text("[\"reports.read\"]"));
  ASSERT_NE(p, nullptr);
  const uint64_t crc = qv_security_policy__update_masks_compute_crc(p, m);
  const std::string before = json(p);
  ASSERT_TRUE(qv_security_policy__save(p, &w.p, &buf));
  EXPECT_EQ(mode_of(QV_SECURITY_POLICY_FILE), 0600u);
  EXPECT_EQ(read_file(QV_SECURITY_POLICY_FILE), before);
  qv_object__un_mark(p, m);
  qv_object_t *again = nullptr;
  ASSERT_TRUE(qv_security_policy__load(&again, &buf, m));
  EXPECT_EQ(json(again), before);
  EXPECT_EQ(qv_security_policy__update_masks_compute_crc(again, m), crc);
  qv_object__un_mark(again, m);
}

TEST_F(SecurityPolicy, MasksFollowRoles) {
  const Masks base = masks(policy_text("[\"reports.read\"]"));
  EXPECT_EQ((uint64_t)base.root, ~0ull);  // position 1, whatever its role: every permission
  EXPECT_EQ((uint64_t)base.ann, bit("reports.read"));  // the file's 999 is not trusted
  EXPECT_EQ(base.bob, base.ann);
  // A role change changes the masks and the checksum.
  const Masks more = masks(policy_text("[\"reports.read\",\"reports.write\"]"));
  EXPECT_EQ((uint64_t)more.ann, bit("reports.read") | bit("reports.write"));
  EXPECT_NE(more.crc, base.crc);
  // Duplicates, unknown names and non-Strings add nothing: the same masks,
  // the same checksum.
  const Masks same = masks(policy_text("[\"reports.read\",\"reports.read\",\"no.such\",12,null]"));
  EXPECT_EQ(same.ann, base.ann);
  EXPECT_EQ(same.crc, base.crc);
  // A change that touches no mask: a group's name.
  EXPECT_EQ(masks(policy_text("[\"reports.read\"]", true, "others")).crc, base.crc);
  // The activated flag counts.
  EXPECT_NE(masks(policy_text("[\"reports.read\"]", false)).crc, base.crc);
  // No entities: checksum 0.
  write(QV_SECURITY_POLICY_FILE, "{\"_type\":\"runtime.SecurityPolicy\"}");
  qv_object_t *p = nullptr;
  ASSERT_TRUE(qv_security_policy__load(&p, &buf, m));
  EXPECT_EQ(qv_security_policy__update_masks_compute_crc(p, m), 0u);
  qv_object__un_mark(p, m);
}

TEST_F(SecurityPolicy, PermissionIndexesOfSixtyFourAndAboveHaveNoBit) {
  // A permission numbered 64 (the compiler never makes one): a role naming
  // it gets no bit, not bit 0.
  const uint32_t sym = qv_program__encode_symbol(&w.p, "too.far", 7);
  qv_program_map__put(&w.p.permissions, qv_program_map__hash_off(sym), 64, sym);
  auto renumber = [&](uint32_t id) {
    for (uint32_t i = 0; i < w.p.permissions.capacity; i++)
      if (w.p.permissions.entries[i].key == sym) w.p.permissions.entries[i].value = id;
  };
  const Masks far = masks(policy_text("[\"too.far\"]"));
  renumber(63);
  const Masks top = masks(policy_text("[\"too.far\"]"));
  renumber(QV_PERMISSION_NONE);  // no bit for the tests that follow
  EXPECT_EQ(far.ann, 0);
  EXPECT_EQ((uint64_t)top.ann, 1ull << 63);
}

class SecurityRecord : public SecurityPolicy {
 protected:
  qv_security_t sec{};
  bool opened = false;
  static constexpr int64_t kNow = 1800000000;

  void open_with(const std::string &policy) {
    write(QV_SECURITY_KEY_FILE, std::string(64, '7'));
    write(QV_SECURITY_POLICY_FILE, policy);
    bool generated = false;
    opened = qv_security__open(&sec, m, 0, &buf, &generated);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(generated);
  }
  void TearDown() override {
    if (opened) qv_security__close(&sec);
    SecurityPolicy::TearDown();
  }
  // A token signed with the server key.
  std::string token_for(uint32_t user, uint64_t flags, uint64_t checksum, int64_t expiry = kNow + 100) {
    qv_buffer_t b{};
    const qv_token_t t{user, expiry, flags, checksum};
    qv_token__issue(&t, sec.key, &b);
    std::string s((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return s;
  }
  bool parse(const std::string &text, qv_token_t *t) {
    return qv_security__token_parse(&sec, t, text.data(), text.size(), &buf, kNow);
  }
  // Replaces the live policy, as the policy natives do, and its checksum.
  void replace_policy(const std::string &text) {
    qv_object_t *p = load(text);
    ASSERT_NE(p, nullptr);
    pthread_mutex_lock(&sec.lock);
    qv_object__un_mark(sec.policy, m);
    sec.policy = p;
    __atomic_store_n(&sec.checksum, qv_security_policy__update_masks_compute_crc(p, m), __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&sec.lock);
  }
};

TEST_F(SecurityRecord, PartialFilesAreNeverReplaced) {
  write(QV_SECURITY_POLICY_FILE, policy_text("[]"));
  const std::string before = read_file(QV_SECURITY_POLICY_FILE);
  bool generated = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qv_security__open(&sec, m, 0, &buf, &generated));
  qv_security__close(&sec);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("missing or unreadable"), std::string::npos);
  EXPECT_EQ(read_file(QV_SECURITY_POLICY_FILE), before);
  EXPECT_FALSE(std::filesystem::exists(QV_SECURITY_KEY_FILE));
  EXPECT_EQ(qv_security_policy__files(), QV_SECURITY_FILES_PARTIAL);
  // An unreadable policy next to a key counts as partial too.
  std::filesystem::remove(QV_SECURITY_POLICY_FILE);
  std::filesystem::create_directory(QV_SECURITY_POLICY_FILE);
  write(QV_SECURITY_KEY_FILE, std::string(64, '7'));
  EXPECT_EQ(qv_security_policy__files(), QV_SECURITY_FILES_PARTIAL);
}

TEST_F(SecurityRecord, AnonymousIdentityOfTheDefaultUser) {
  write(QV_SECURITY_KEY_FILE, std::string(64, '7'));
  write(QV_SECURITY_POLICY_FILE, policy_text("[\"reports.read\"]"));
  bool generated = false;
  ASSERT_TRUE(qv_security__open(&sec, m, 2, &buf, &generated));
  opened = true;
  qv_token_t t{};
  qv_security__anonymous(&sec, &t);
  EXPECT_EQ(t.user, 2u);
  EXPECT_EQ(t.flags, bit("reports.read"));
  EXPECT_EQ(t.checksum, 0u);
  EXPECT_EQ(t.expiry, QV_TOKEN_ANONYMOUS_EXPIRY);
}

TEST_F(SecurityRecord, TokensOfTheCurrentChecksumAreTakenAsTheyAre) {
  open_with(policy_text("[\"reports.read\"]"));
  qv_token_t t{};
  ASSERT_TRUE(parse(token_for(2, 0x55, sec.checksum), &t));
  EXPECT_EQ(t.user, 2u);
  EXPECT_EQ(t.flags, 0x55u);  // not looked up
  EXPECT_FALSE(parse(token_for(2, 0x55, sec.checksum) + "x", &t));
  EXPECT_EQ(t.user, 0u);
  EXPECT_EQ(t.flags, 1u);  // the anonymous flags of public
}

TEST_F(SecurityRecord, AChangedChecksumReReadsTheUser) {
  open_with(policy_text("[\"reports.read\"]"));
  const std::string old = token_for(2, bit("reports.read"), sec.checksum);
  replace_policy(policy_text("[\"reports.read\",\"reports.write\"]"));
  qv_token_t t{};
  ASSERT_TRUE(parse(old, &t));
  EXPECT_EQ(t.flags, bit("reports.read") | bit("reports.write"));
  EXPECT_EQ(t.checksum, sec.checksum);

  // Deactivated: refused.
  replace_policy(policy_text("[\"reports.read\"]", false));
  EXPECT_FALSE(parse(old, &t));
  EXPECT_EQ(t.user, 0u);

  // The position now holds another entity (a group), or a user whose name's
  // credential points elsewhere: refused.
  // (The masks change too, so that the checksum differs from the token's.)
  std::string moved = policy_text("[\"reports.write\"]");
  moved.replace(moved.find("\"ann\":{\"_type\":\"runtime.UserCredential\",\"offset\":2}"),
                strlen("\"ann\":{\"_type\":\"runtime.UserCredential\",\"offset\":2}"),
                "\"ann\":{\"_type\":\"runtime.UserCredential\",\"offset\":4}");
  replace_policy(moved);
  EXPECT_FALSE(parse(old, &t));
  EXPECT_FALSE(parse(token_for(3, 1, 12345), &t));  // a group
  EXPECT_FALSE(parse(token_for(40, 1, 12345), &t));  // past the end
  // Bob, untouched, still gets in with an older checksum.
  EXPECT_TRUE(parse(token_for(4, 0, 12345), &t));
  EXPECT_EQ(t.flags, bit("reports.write"));
}

// Ann's password changes (her credential gets a mark, and the token of the
// change a fingerprint): the tokens signed before end, whatever their
// expiry; the ones issued after work, on the locked path and on the
// cached one alike.
TEST_F(SecurityRecord, APasswordChangeEndsTheTokensSignedBeforeIt) {
  const std::string plain = "\"ann\":{\"_type\":\"runtime.UserCredential\",\"offset\":2}";
  auto changed = [&](int64_t mark, const std::string &kept) {
    std::string text = policy_text("[\"reports.read\"]");
    std::string cred = "\"ann\":{\"_type\":\"runtime.UserCredential\",\"offset\":2,\"tokens_since\":" +
                       std::to_string(mark);
    if (!kept.empty()) cred += ",\"token_kept\":" + kept;
    return text.replace(text.find(plain), plain.size(), cred + "}");
  };
  auto issue = [&](uint32_t user, int64_t expiry) {
    qv_buffer_t b{};
    const qv_token_t t{user, expiry, bit("reports.read"), sec.checksum};  // ann's and bob's flags
    qv_security__issue(&sec, &t, &b);
    std::string text((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return text;
  };
  open_with(policy_text("[\"reports.read\"]"));
  const int64_t decade = kNow + 10ll * 365 * 86400;
  const std::string before = issue(2, decade);
  EXPECT_EQ(before, token_for(2, bit("reports.read"), sec.checksum, decade));  // no change yet: the server key
  const std::string bob_before = issue(4, kNow + 100);
  qv_token_t t{};
  ASSERT_TRUE(parse(before, &t));

  replace_policy(changed(kNow - 5, ""));
  EXPECT_FALSE(parse(before, &t));
  EXPECT_EQ(t.user, 0u);
  EXPECT_TRUE(parse(bob_before, &t));  // bob's password did not change
  const std::string after = issue(2, kNow + 1);
  EXPECT_NE(after, token_for(2, bit("reports.read"), sec.checksum, kNow + 1));
  for (int round = 0; round < 2; round++) {  // found under the lock, then cached
    qv_token_t again{};
    ASSERT_TRUE(parse(after, &again)) << round;
    EXPECT_EQ(again.user, 2u);
    EXPECT_EQ(again.flags, bit("reports.read"));
    EXPECT_EQ(again.checksum, sec.checksum);
    EXPECT_FALSE(parse(after + "x", &again)) << round;
  }
  EXPECT_FALSE(parse(issue(2, kNow), &t));  // expired

  // A second change made with `after`: it goes on, `other` ends, and so
  // does any text made from `after`.
  const std::string other = issue(2, kNow + 2);
  ASSERT_TRUE(parse(other, &t));
  const std::string print = std::to_string(qv_token__fingerprint(sec.key, after.data(), after.size()));
  replace_policy(changed(kNow - 4, print));
  EXPECT_TRUE(parse(after, &t));
  EXPECT_EQ(t.user, 2u);
  EXPECT_FALSE(parse(other, &t));
  EXPECT_FALSE(parse(before, &t));
  std::string forged = after;
  forged[forged.find('.') - 1] ^= 1;
  EXPECT_FALSE(parse(forged, &t));
  EXPECT_TRUE(parse(issue(2, kNow + 1), &t));

  // Granted under the checksum before a change, issued after it: ended
  // with the others.
  const uint64_t granted = sec.checksum;
  replace_policy(changed(kNow - 3, ""));
  qv_buffer_t b{};
  const qv_token_t late{2, kNow + 1, bit("reports.read"), granted};
  qv_security__issue(&sec, &late, &b);
  EXPECT_FALSE(parse(std::string((const char *)b.data, b.size), &t));
  qv_free_tls(b.data, b.capacity);
}

}  // namespace
