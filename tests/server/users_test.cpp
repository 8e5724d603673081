// Users, groups and roles managed through the runtime natives while
// serving: every change is saved to the policy and seen by the next call of
// the users it concerns, without a new login.
#include "server_fixture.h"

using namespace server_test;

namespace {

const char kProject[] = R"(use runtime;

@expose
@permission("read")
fn get(): int {
  return 1;
}

@expose
@permission("sys.exe")
fn admin(): int {
  return 7;
}

// What any logged-in user with "read" may call: edits of its own entity
// and tokens, with the natives' own checks.
@expose
@permission("read")
fn editEntity(e: SecurityEntity): int? {
  return SecurityEntity::set(e);
}

@expose
@permission("read")
fn tokenOf(id: int): String? {
  return User::getToken(id);
}

@expose
@permission("read")
fn myRole(): String? {
  return User::me().role;
}

@expose
@permission("read")
fn may(p: String): bool {
  return User::hasPermission(p);
}

@expose
@permission("public")
fn hello(): String {
  return "hello";
}
)";

const char kRootPassword[] = "open sesame";

std::string user_json(const std::string &name, const std::string &role, bool activated) {
  return "{\"_type\":\"runtime.User\",\"id\":0,\"name\":\"" + name + "\",\"activated\":" +
         (activated ? "true" : "false") + ",\"role\":\"" + role + "\",\"external\":false}";
}

std::string role_json(const std::string &name, const std::string &permissions) {
  return "{\"_type\":\"runtime.UserRole\",\"name\":\"" + name + "\",\"permissions\":" + permissions + "}";
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

class Users : public ::testing::Test {
 protected:
  Served s{kProject};
  std::string root;

  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
    ASSERT_TRUE(s.start()) << s.log();
    root = s.login("root", kRootPassword);
    ASSERT_FALSE(root.empty()) << s.log();
  }
  static std::string auth(const std::string &token) { return "Authorization: " + token + "\r\n"; }
  Response as(const std::string &token, const std::string &path, const std::string &body = "") {
    return s.call(path, body, token.empty() ? "" : auth(token));
  }
  Response as_root(const std::string &path, const std::string &body = "") { return as(root, path, body); }

  // A user `name` of role `role` (which grants `permissions`) with a
  // password; its id.
  std::string add_user(const std::string &name, const std::string &role, const std::string &permissions,
                       const std::string &password) {
    EXPECT_EQ(as_root("/runtime::UserRole::set", "[" + role_json(role, permissions) + "]").status, 200);
    Response id = as_root("/runtime::SecurityEntity::set", "[" + user_json(name, role, true) + "]");
    EXPECT_EQ(id.status, 200) << id.body;
    Response set = as_root("/runtime::User::setPassword", "[" + quoted(name) + "," + quoted(sha256_hex(password)) + "]");
    EXPECT_EQ(set.body, "true") << set.body;
    return id.body;
  }
};

TEST_F(Users, CreatedUsersLogInAndRoleChangesApplyToTheNextCall) {
  EXPECT_EQ(add_user("bob", "reader", "[\"read\"]", "bob's pw"), "2");
  EXPECT_EQ(add_user("eve", "reader", "[\"read\"]", "eve's pw"), "3");
  const std::string bob = s.login("bob", "bob's pw");
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(as(bob, "/get").status, 200);
  EXPECT_EQ(as(bob, "/admin").status, 403);
  EXPECT_EQ(as(bob, "/may", "[\"sys.exe\"]").body, "false");

  // The role gains sys.exe: bob's same token may call admin now.
  EXPECT_EQ(as_root("/runtime::UserRole::set", "[" + role_json("reader", "[\"read\",\"sys.exe\"]") + "]").status, 200);
  EXPECT_EQ(as(bob, "/admin").body, "7");
  EXPECT_EQ(as(bob, "/may", "[\"sys.exe\"]").body, "true");

  // Moved to a role without read: refused at once.
  EXPECT_EQ(as_root("/runtime::UserRole::set", "[" + role_json("nothing", "[]") + "]").status, 200);
  EXPECT_EQ(as_root("/runtime::SecurityEntity::set", "[" + user_json("bob", "nothing", true) + "]").body, "2");
  EXPECT_EQ(as(bob, "/get").status, 403);

  // Deactivated: the token no longer authenticates at all.
  EXPECT_EQ(as_root("/runtime::SecurityEntity::set", "[" + user_json("bob", "reader", false) + "]").body, "2");
  EXPECT_EQ(as(bob, "/get").status, 401);
  EXPECT_TRUE(s.login("bob", "bob's pw").empty());

  // Roles listed and removed; the policy survives a restart.
  Response roles = as_root("/runtime::UserRole::all");
  EXPECT_NE(roles.body.find("\"nothing\""), std::string::npos) << roles.body;
  EXPECT_EQ(as_root("/runtime::UserRole::remove", "[\"nothing\"]").status, 200);
  EXPECT_EQ(as_root("/runtime::UserRole::all").body.find("\"nothing\""), std::string::npos);
  EXPECT_EQ(s.stop(), 0);
  ASSERT_TRUE(s.start()) << s.log();
  const std::string eve = s.login("eve", "eve's pw");
  ASSERT_FALSE(eve.empty());
  EXPECT_EQ(as(eve, "/admin").body, "7");
  Response got = as(s.login("root", kRootPassword), "/runtime::User::getByName", "[\"eve\"]");
  EXPECT_NE(got.body.find("\"id\":3"), std::string::npos) << got.body;
}

TEST_F(Users, AUserCannotRaiseItsOwnRights) {
  add_user("bob", "reader", "[\"read\"]", "bob's pw");
  const std::string bob = s.login("bob", "bob's pw");
  ASSERT_FALSE(bob.empty());
  // Its own entity with the root role and another name's: the role stays,
  // the other entity is refused, a new entity is refused.
  Response own = as(bob, "/editEntity", "[" + user_json("bob", "root", true) + "]");
  EXPECT_EQ(own.body, "2") << own.body;
  EXPECT_EQ(as(bob, "/myRole").body, "\"reader\"");
  EXPECT_EQ(as(bob, "/admin").status, 403);
  Response other = as(bob, "/editEntity", "[" + user_json("root", "reader", false) + "]");
  EXPECT_NE(other.status, 200);
  EXPECT_NE(other.body.find("not authorized"), std::string::npos) << other.body;
  EXPECT_NE(as(bob, "/editEntity", "[" + user_json("mallory", "root", true) + "]").status, 200);
  Response all = as_root("/runtime::SecurityEntity::all");
  EXPECT_EQ(all.body.find("mallory"), std::string::npos);
  // Its own entity turned into a group: refused.
  Response group = as(bob, "/editEntity", "[{\"_type\":\"runtime.UserGroup\",\"id\":2,\"name\":\"bob\",\"activated\":true}]");
  EXPECT_NE(group.status, 200);

  // Tokens: another user's needs policy.all.write, its own policy.write.
  Response token = as(bob, "/tokenOf", "[1]");
  EXPECT_NE(token.status, 200);
  EXPECT_NE(token.body.find("not authorized"), std::string::npos) << token.body;
  EXPECT_NE(as(bob, "/tokenOf", "[2]").status, 200);
  EXPECT_EQ(as_root("/runtime::UserRole::set", "[" + role_json("reader", "[\"read\",\"policy.write\"]") + "]").status,
            200);
  Response mine = as(bob, "/tokenOf", "[2]");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(as(mine.body.substr(1, mine.body.size() - 2), "/runtime::User::current").body, "2");
}

TEST_F(Users, TokensIssuedByTheServer) {
  add_user("bob", "reader", "[\"read\"]", "bob's pw");
  // A group has no token; an id past the end is an error.
  Response group = as_root("/runtime::SecurityEntity::set",
                           "[{\"_type\":\"runtime.UserGroup\",\"id\":0,\"name\":\"staff\",\"activated\":true}]");
  EXPECT_EQ(group.body, "3");
  EXPECT_EQ(as_root("/runtime::User::getToken", "[3]").body, "null");
  Response past = as_root("/runtime::User::getToken", "[4]");
  EXPECT_NE(past.body.find("user id not found"), std::string::npos) << past.body;
  Response made = as_root("/runtime::User::getToken", "[2]");
  ASSERT_EQ(made.status, 200);
  const std::string bob = made.body.substr(1, made.body.size() - 2);
  EXPECT_EQ(as(bob, "/runtime::User::current").body, "2");
  EXPECT_EQ(as(bob, "/get").status, 200);
  // No working token for a user that is not activated.
  EXPECT_EQ(as_root("/runtime::SecurityEntity::set", "[" + user_json("bob", "reader", false) + "]").body, "2");
  EXPECT_EQ(as_root("/runtime::User::getToken", "[2]").body, "null");
  EXPECT_EQ(as(bob, "/get").status, 401);
}

TEST_F(Users, PasswordChanges) {
  add_user("bob", "changer", "[\"read\",\"policy.write\"]", "first");
  add_user("eve", "changer", "[\"read\",\"policy.write\"]", "eve's");
  // Tokens have a resolution of one second: two made in the same second
  // are the same token.
  const std::string other = s.login("bob", "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string kept = s.login("bob", "first");
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(other.empty());
  const std::string set = "/runtime::User::setPassword";
  // The call takes the name and the new password, nothing more.
  Response three = as(kept, set, "[\"bob\"," + quoted(sha256_hex("second")) + ",null]");
  EXPECT_EQ(three.status, 400);
  EXPECT_NE(three.body.find("wrong number of params"), std::string::npos) << three.body;
  EXPECT_FALSE(s.login("bob", "first").empty());
  EXPECT_EQ(as(other, "/get").status, 200);
  // Another user's: forbidden without policy.all.write.
  Response eve = as(kept, set, "[\"eve\"," + quoted(sha256_hex("x")) + "]");
  EXPECT_NE(eve.status, 200);
  EXPECT_NE(eve.body.find("not authorized"), std::string::npos) << eve.body;
  EXPECT_FALSE(s.login("eve", "eve's").empty());
  // A name without credential: false.
  EXPECT_EQ(as(kept, set, "[\"nobody\"," + quoted(sha256_hex("x")) + "]").body, "false");

  // Its own password.
  Response own = as(kept, set, "[\"bob\"," + quoted(sha256_hex("second")) + "]");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body, "true");
  // The token of the change goes on; the user's other token has ended.
  EXPECT_EQ(as(kept, "/get").status, 200);
  EXPECT_EQ(as(other, "/get").status, 401);
  EXPECT_TRUE(s.login("bob", "first").empty());
  const std::string fresh = s.login("bob", "second");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(as(fresh, "/get").status, 200);
  EXPECT_EQ(as_root("/runtime::User::checkPassword", "").status, 404);  // not exposed

  // Set by an administrator: every token of the user ends, also after a
  // restart of the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(as_root(set, "[\"bob\"," + quoted(sha256_hex("third")) + "]").body, "true");
  EXPECT_EQ(as(kept, "/get").status, 401);
  EXPECT_EQ(as(fresh, "/get").status, 401);
  EXPECT_EQ(s.stop(), 0);
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ(as(fresh, "/get").status, 401);
  EXPECT_TRUE(s.login("bob", "second").empty());
  EXPECT_FALSE(s.login("bob", "third").empty());
}

// The tokens a password change ends are the ones made before it, whatever
// their expiry: the token validity may change between restarts.
TEST_F(Users, APasswordChangeEndsOlderTokensWhateverTheValidity) {
  add_user("bob", "changer", "[\"read\",\"policy.write\"]", "first");
  const std::string day = s.login("bob", "first");  // lasts a day
  ASSERT_FALSE(day.empty());
  auto restart = [&](const std::vector<std::string> &options) {
    ASSERT_EQ(s.stop(), 0);
    ASSERT_TRUE(s.start(options)) << s.log();
    root = s.login("root", kRootPassword);
    ASSERT_FALSE(root.empty()) << s.log();
  };
  ASSERT_NO_FATAL_FAILURE(restart({"--validity=60"}));
  // Made after the change of add_user, with a shorter life than the
  // tokens of that time: it works.
  const std::string minute = s.login("bob", "first");
  EXPECT_EQ(as(minute, "/get").status, 200);
  EXPECT_EQ(as(day, "/get").status, 200);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(as_root("/runtime::User::setPassword", "[\"bob\"," + quoted(sha256_hex("second")) + "]").body, "true");
  EXPECT_EQ(as(day, "/get").status, 401);
  EXPECT_EQ(as(minute, "/get").status, 401);
  const std::string after = s.login("bob", "second");
  EXPECT_EQ(as(after, "/get").status, 200);

  // Bob changes his own password twice with the same token: that token
  // goes on, every other one ends; the next start keeps it so.
  ASSERT_NO_FATAL_FAILURE(restart({}));
  const std::string other = s.login("bob", "second");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string own = s.login("bob", "second");
  for (const char *password : {"third", "fourth"}) {
    Response r = as(own, "/runtime::User::setPassword", "[\"bob\"," + quoted(sha256_hex(password)) + "]");
    EXPECT_EQ(r.body, "true") << password;
    EXPECT_EQ(as(own, "/get").status, 200) << password;
  }
  EXPECT_EQ(as(other, "/get").status, 401);
  EXPECT_EQ(as(after, "/get").status, 401);
  ASSERT_NO_FATAL_FAILURE(restart({"--validity=60"}));
  EXPECT_EQ(as(own, "/get").status, 200);
  EXPECT_EQ(as(day, "/get").status, 401);
  EXPECT_EQ(as(s.login("bob", "fourth"), "/get").status, 200);
  // Renewed, the token of the change is an ordinary token of bob's.
  Response renewed = as(own, "/runtime::User::renew", "[false]");
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(as(renewed.body.substr(1, renewed.body.size() - 2), "/runtime::User::current").body, "2");
}

TEST_F(Users, PublicFunctionsAnswerEveryCaller) {
  add_user("bob", "reader", "[\"read\"]", "bob's pw");
  add_user("nemo", "nothing", "[]", "nemo's pw");
  const std::string bob = s.login("bob", "bob's pw");
  const std::string nemo = s.login("nemo", "nemo's pw");
  ASSERT_FALSE(bob.empty());
  ASSERT_FALSE(nemo.empty());
  // Logged in with roles that do not list "public", and anonymous.
  for (const std::string *token : {&bob, &nemo, static_cast<const std::string *>(&root)}) {
    EXPECT_EQ(as(*token, "/hello").body, "\"hello\"");
    EXPECT_EQ(as(*token, "/runtime::OpenIDConnect::config").body, "null");
    Response again = as(*token, "/runtime::User::login", "[\"" + credentials("bob", "bob's pw") + "\", false]");
    EXPECT_EQ(again.status, 200);
  }
  // The caller's permissions list it.
  Response mine = as(bob, "/runtime::User::permissions");
  EXPECT_NE(mine.body.find("\"public\""), std::string::npos) << mine.body;
  EXPECT_EQ(as("", "/hello").body, "\"hello\"");
  EXPECT_EQ(as(bob, "/may", "[\"public\"]").body, "true");
  // Nothing else comes with it.
  EXPECT_EQ(as(nemo, "/get").status, 403);
  EXPECT_EQ(as(bob, "/admin").status, 403);
  EXPECT_EQ(as(bob, "/may", "[\"sys.exe\"]").body, "false");
}

// The anonymous caller's rights come from the public user's role as a
// user's come from its own: a permission given to or taken from that role
// counts from the next request on, without a restart.
TEST_F(Users, TheAnonymousCallerFollowsThePolicy) {
  const std::string set_role = "/runtime::UserRole::set";
  EXPECT_EQ(as("", "/get").status, 401);
  ASSERT_EQ(as_root(set_role, "[" + role_json("public", "[\"public\",\"read\"]") + "]").status, 200);
  EXPECT_EQ(as("", "/get").body, "1");
  EXPECT_EQ(as("", "/runtime::User::permissions").body, "[\"public\",\"read\"]");
  ASSERT_EQ(as_root(set_role, "[" + role_json("public", "[\"public\"]") + "]").status, 200);
  EXPECT_EQ(as("", "/get").status, 401);
  EXPECT_EQ(as("", "/hello").body, "\"hello\"");

  // The same through the public user's own role.
  ASSERT_EQ(as_root(set_role, "[" + role_json("open", "[\"read\"]") + "]").status, 200);
  ASSERT_EQ(as_root("/runtime::SecurityEntity::set", "[" + user_json("public", "open", false) + "]").body, "0");
  EXPECT_EQ(as("", "/get").body, "1");
  ASSERT_EQ(as_root("/runtime::UserRole::remove", "[\"open\"]").status, 200);
  EXPECT_EQ(as("", "/get").status, 401);
  EXPECT_EQ(as("", "/hello").body, "\"hello\"");
}

// A program with more permissions of its own than the first 32 bits hold:
// root holds every one of them, and the anonymous caller holds those of
// its role, wherever they lie in the permission table.
TEST(UsersOfManyPermissions, EveryPermissionCountsWhateverItsBit) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  std::string project = "use runtime;\n";
  for (int i = 0; i < 20; i++)
    project += "@expose\n@permission(\"own" + std::to_string(i) + "\")\nfn f" + std::to_string(i) + "(): int { return " +
               std::to_string(i) + "; }\n";
  Served s{project};
  ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
  ASSERT_TRUE(s.start()) << s.log();
  const std::string root = s.login("root", kRootPassword);
  ASSERT_FALSE(root.empty()) << s.log();
  const std::string auth = "Authorization: " + root + "\r\n";
  for (int i : {0, 15, 16, 19}) EXPECT_EQ(s.call("/f" + std::to_string(i), "", auth).body, std::to_string(i)) << i;
  EXPECT_NE(s.call("/runtime::User::permissions", "", auth).body.find("\"own19\""), std::string::npos);

  EXPECT_EQ(s.call("/f19", "").status, 401);
  ASSERT_EQ(s.call("/runtime::UserRole::set", "[" + role_json("public", "[\"public\",\"own16\",\"own19\"]") + "]", auth)
                .status,
            200);
  EXPECT_EQ(s.call("/f19", "").body, "19");
  EXPECT_EQ(s.call("/f16", "").body, "16");
  EXPECT_EQ(s.call("/f18", "").status, 401);
}

TEST_F(Users, PolicyWriteEditsOnlyTheCallersOwnEntity) {
  add_user("bob", "self", "[\"read\",\"policy.write\"]", "bob's pw");
  add_user("eve", "reader", "[\"read\"]", "eve's pw");
  const std::string bob = s.login("bob", "bob's pw");
  const std::string eve = s.login("eve", "eve's pw");
  ASSERT_FALSE(bob.empty());
  ASSERT_FALSE(eve.empty());
  const std::string set = "/runtime::SecurityEntity::set";
  auto bob_entity = [](const std::string &fields) {
    return "[{\"_type\":\"runtime.User\",\"id\":2,\"name\":\"bob\",\"activated\":true,\"role\":\"self\","
           "\"external\":false" + fields + "}]";
  };
  // Its name fields and e-mail.
  Response own = as(bob, set, bob_entity(",\"full_name\":\"Bob Builder\",\"email\":\"bob@example.org\""));
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body, "2");
  Response got = as_root("/runtime::User::getByName", "[\"bob\"]");
  EXPECT_NE(got.body.find("\"full_name\":\"Bob Builder\""), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("\"email\":\"bob@example.org\""), std::string::npos) << got.body;
  const std::string flags_before = as_root("/runtime::User::getByName", "[\"bob\"]").body;

  // What would raise its rights or reach other entities: the role, the
  // permission flags, the activation, groups and another id are kept; other
  // names and a group are refused.
  EXPECT_EQ(as(bob, set,
               "[{\"_type\":\"runtime.User\",\"id\":1,\"name\":\"bob\",\"activated\":false,\"role\":\"root\","
               "\"external\":true,\"full_name\":\"Bob Builder\",\"email\":\"bob@example.org\","
               "\"permissions_flags\":-1,\"groups\":[],\"groups_flags\":-1}]")
                .body,
            "2");
  EXPECT_EQ(as_root("/runtime::User::getByName", "[\"bob\"]").body, flags_before);
  EXPECT_EQ(as(bob, "/myRole").body, "\"self\"");
  EXPECT_EQ(as(bob, "/admin").status, 403);
  EXPECT_NE(as_root("/runtime::User::get", "[1]").body.find("\"name\":\"root\""), std::string::npos);
  const struct {
    const char *entity;
  } kRefused[] = {
      {"[{\"_type\":\"runtime.User\",\"id\":2,\"name\":\"root\",\"activated\":false,\"role\":\"self\",\"external\":false}]"},
      {"[{\"_type\":\"runtime.User\",\"id\":3,\"name\":\"eve\",\"activated\":true,\"role\":\"root\",\"external\":false}]"},
      {"[{\"_type\":\"runtime.User\",\"id\":2,\"name\":\"mallory\",\"activated\":true,\"role\":\"root\",\"external\":false}]"},
      {"[{\"_type\":\"runtime.UserGroup\",\"id\":2,\"name\":\"bob\",\"activated\":true}]"},
  };
  const std::string entities = as_root("/runtime::SecurityEntity::all").body;
  for (const auto &c : kRefused) {
    Response r = as(bob, set, c.entity);
    EXPECT_NE(r.status, 200) << c.entity;
    EXPECT_NE(r.body.find("not authorized"), std::string::npos) << c.entity << "\n" << r.body;
  }
  EXPECT_EQ(as_root("/runtime::SecurityEntity::all").body, entities);
  EXPECT_FALSE(s.login("root", kRootPassword).empty());

  // Without policy.write the function itself is refused over HTTP.
  EXPECT_EQ(as(eve, set, "[{\"_type\":\"runtime.User\",\"id\":3,\"name\":\"eve\",\"activated\":true,\"role\":\"reader\","
                         "\"external\":false,\"email\":\"eve@example.org\"}]")
                .status,
            403);
  EXPECT_EQ(as("", set, bob_entity("")).status, 401);
  EXPECT_EQ(as_root("/runtime::SecurityEntity::all").body, entities);
}

}  // namespace
