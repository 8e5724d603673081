// The natives that change the security policy check the calling user's own
// rights, also when an exposed function of the program that anyone may call
// reaches them: anonymous and low-rights callers are refused and the policy
// stays as it was; an administrator gets the change.
#include "server_fixture.h"

using namespace server_test;

namespace {

// Each wrapper below carries the "public" permission, so the check on the HTTP path lets anonymous
// callers in and only the check inside the native can refuse them. get() needs "read" and shows
// that a reader's token works.
const char kProject[] = R"(use runtime;

@expose
@permission("read")
fn get(): int {
  return 1;
}

@expose
@permission("public")
fn roleSet(r: UserRole) {
  UserRole::set(r);
}

@expose
@permission("public")
fn roleRemove(name: String) {
  UserRole::remove(name);
}

@expose
@permission("public")
fn fieldsSet(f: SecurityFields) {
  SecurityFields::set(f);
}

@expose
@permission("public")
fn entitySet(e: SecurityEntity): int? {
  return SecurityEntity::set(e);
}

@expose
@permission("public")
fn passwordSet(name: String, pass: String): bool {
  return User::setPassword(name, pass);
}

@expose
@permission("public")
fn tokenOf(id: int): String? {
  return User::getToken(id);
}
)";

const char kRootPassword[] = "open sesame";

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

class PolicyNatives : public ::testing::Test {
 protected:
  Served s{kProject};
  std::string root;

  // The order matters: init sets root's password before the server starts, and the login needs a
  // running server.
  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
    ASSERT_TRUE(s.start()) << s.log();
    root = s.login("root", kRootPassword);
    ASSERT_FALSE(root.empty()) << s.log();
  }
  // An empty token sends no Authorization header at all, which makes the call anonymous.
  Response as(const std::string &token, const std::string &path, const std::string &body = "") {
    return s.call(path, body, token.empty() ? "" : "Authorization: " + token + "\r\n");
  }
  // Everything of the policy an administrator can read.
  std::string policy() {
    // The three bodies are joined into one string, so a single comparison covers roles, entities
    // and fields. Passwords are checked separately, by logging in.
    return as(root, "/runtime::UserRole::all").body + as(root, "/runtime::SecurityEntity::all").body +
           as(root, "/runtime::SecurityFields::get").body;
  }
};

TEST_F(PolicyNatives, OnlyCallersWithTheRightChangeThePolicy) {
  // A reader: a user whose role grants "read" only.
  ASSERT_EQ(as(root, "/runtime::UserRole::set",
               R"([{"_type":"runtime.UserRole","name":"reader","permissions":["read"]}])")
                .status,
            200);
  // The id 0 asks for a new user, and the answer is the id it was given: 2, as root is user 1.
  ASSERT_EQ(as(root, "/runtime::SecurityEntity::set",
               R"([{"_type":"runtime.User","id":0,"name":"bob","activated":true,"role":"reader","external":false}])")
                .body,
            "2");
  // setPassword takes the SHA-256 hex of the password, while the login helper takes the plain
  // text.
  ASSERT_EQ(as(root, "/runtime::User::setPassword", "[\"bob\"," + quoted(sha256_hex("bob's pw")) + "]").body,
            "true");
  const std::string bob = s.login("bob", "bob's pw");
  ASSERT_FALSE(bob.empty());
  // Proves bob's token and role work, so the refusals below come from missing rights and not from
  // a bad login.
  ASSERT_EQ(as(bob, "/get").body, "1");

  // The same six calls run twice: refused for both low-rights callers, then done in this order by
  // root.
  const struct {
    const char *path;
    std::string body;
  } kCalls[] = {
      // The public role given every right.
      {"/roleSet", R"([{"_type":"runtime.UserRole","name":"public","permissions":["public","policy.all.write"]}])"},
      {"/roleRemove", R"(["reader"])"},
      {"/fieldsSet", R"([{"_type":"runtime.SecurityFields","email":"mail","roles":{"admins":"root"}}])"},
      {"/entitySet",
       R"([{"_type":"runtime.User","id":0,"name":"mallory","activated":true,"role":"root","external":false}])"},
      {"/passwordSet", "[\"bob\"," + quoted(sha256_hex("taken")) + "]"},
      {"/tokenOf", "[1]"},
  };
  const std::string before = policy();
  // The null pointer stands for the anonymous caller.
  for (const std::string *caller : {static_cast<const std::string *>(nullptr), &bob}) {
    const std::string token = caller != nullptr ? *caller : "";
    for (const auto &c : kCalls) {
      Response r = as(token, c.path, c.body);
      // The status is 400, not 401 or 403, because the wrapper itself may be called and the error
      // is raised by the native while it runs.
      EXPECT_EQ(r.status, 400) << (caller != nullptr ? "bob " : "anonymous ") << c.path << "\n" << r.body;
      EXPECT_NE(r.body.find("current user is not authorized to edit this element"), std::string::npos)
          << c.path << "\n" << r.body;
    }
  }
  EXPECT_EQ(policy(), before);
  EXPECT_FALSE(s.login("bob", "bob's pw").empty());
  EXPECT_TRUE(s.login("bob", "taken").empty());

  // Nothing was granted, also after a restart that reloads the saved policy.
  EXPECT_EQ(s.stop(), 0);
  ASSERT_TRUE(s.start()) << s.log();
  root = s.login("root", kRootPassword);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(policy(), before);
  // Called directly, the native's own permission stops an anonymous caller first, hence 401.
  EXPECT_EQ(as("", "/runtime::SecurityEntity::set",
               R"([{"_type":"runtime.User","id":0,"name":"mallory","activated":true,"role":"root","external":false}])")
                .status,
            401);

  // The same calls by the administrator are done.
  for (const auto &c : kCalls) {
    // Success here shows the bodies were valid, so the earlier refusals depended on the caller
    // alone.
    Response r = as(root, c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path << "\n" << r.body;
  }
  const std::string after = policy();
  EXPECT_NE(after.find("policy.all.write"), std::string::npos) << after;
  // The search includes the "name" key because bob's entry may still mention reader as its role.
  EXPECT_EQ(after.find("\"name\":\"reader\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"admins\""), std::string::npos) << after;
  EXPECT_NE(after.find("mallory"), std::string::npos) << after;
  EXPECT_FALSE(s.login("bob", "taken").empty());
}

}  // namespace
