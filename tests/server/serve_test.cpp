// The serve command end to end: the built executable serving a project,
// called over loopback.
#include <set>

#include "foundation/hmac.h"
#include "server_fixture.h"
#include "tests/support/command_output.h"

using namespace server_test;

namespace {

const char kProject[] = R"(use runtime;
use io;
var counter: int?;

@expose
fn hello(name: String): String {
  return "hello " + name;
}

@expose
fn add(a: int, b: int): int {
  return a + b;
}

@expose
@write
fn bump(): int {
  if (counter == null) {
    counter = 0;
  }
  counter = counter!! + 1;
  return counter!!;
}

@expose
fn get(): int? {
  return counter;
}

@expose
@write
fn bumpThenFail(): int {
  counter = 1000;
  throw "refused";
}


// The stored count and the server's clock (microseconds).
@expose
fn timedGet(): String {
  return "${counter} ${time::now().to(DurationUnit::microseconds)}";
}

// Says it began (the folder began/<tag>), waits until the file "go" is
// there (15 s at most), then counts one more; answers the count, when it
// began and when it ended.
@expose
@write
fn gatedBump(tag: String): String {
  var start = time::now().to(DurationUnit::microseconds);
  File::mkdir("began/${tag}");
  var waits = 0;
  while (File::open("go") == null && waits < 1500) {
    Runtime::sleep(duration::new(10, DurationUnit::milliseconds));
    waits++;
  }
  if (counter == null) {
    counter = 0;
  }
  counter = counter!! + 1;
  return "${counter} ${start} ${time::now().to(DurationUnit::microseconds)}";
}

// A read call that says it began (began/<tag>) and waits until the file
// "<tag>.go" is there (15 s at most).
@expose
fn gatedRead(tag: String): int {
  File::mkdir("began/${tag}");
  var waits = 0;
  while (File::open("${tag}.go") == null && waits < 1500) {
    Runtime::sleep(duration::new(10, DurationUnit::milliseconds));
    waits++;
  }
  return waits;
}

@expose
fn spin(n: int): int {
  var x = 0;
  for (var i = 0; i < n; i++) {
    x = x + i % 7;
  }
  return x;
}

fn hidden(): int {
  return 1;
}

@expose
@permission("sys.exe")
fn admin(): int {
  return 7;
}

type Link {
  next: Link?;
  v: int;
}

@expose
@permission("public")
fn withCursor(): Array<any> {
  return [1, nodeTimeCursor<int>::new()];
}

@expose
@permission("public")
fn holdsItself(): Array<any> {
  var a: Array<any> = [1];
  a.add(a);
  return a;
}

@expose
@permission("public")
fn chain(n: int): Link {
  var head = Link{v: 0};
  var cur = head;
  for (var i = 1; i < n; i++) {
    var x = Link{v: i};
    cur.next = x;
    cur = x;
  }
  return head;
}

@expose
@write
fn bumpThenLoop(): Link {
  counter = 500;
  var n = Link{v: 1};
  n.next = n;
  return n;
}

var links: Link?;

// Adds five links at the end of the stored chain.
@expose
@write
fn lengthen(): int {
  if (links == null) {
    links = chain(995);
  }
  var c = links!!;
  var n = 1;
  while (c.next != null) {
    c = c.next!!;
    n++;
  }
  c.next = chain(5);
  return n + 5;
}

enum Shade { light; dark; }

@expose
fn isDark(s: Shade): bool {
  return s == Shade::dark;
}

@expose
fn echoTime(t: time): time {
  return t;
}

type Box {
  size: int;
  @expose
  fn inner(): int {
    return 1;
  }
}

@expose
fn figures(): String {
  var i = Runtime::info();
  return "${i.io_threads} ${i.bg_threads} ${i.fg_threads} ${i.mem_total} ${i.nb_ctx} ${i.mem_worker > 0}";
}
)";

const char kRootPassword[] = "open sesame";

class Serve : public ::testing::Test {
 protected:
  Served s{kProject};
  std::string root;  // root's token

  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
  }
  void start(const std::vector<std::string> &options = {}) {
    ASSERT_TRUE(s.start(options)) << s.log();
    root = s.login("root", kRootPassword);
    ASSERT_FALSE(root.empty()) << s.log();
  }
  std::string auth() const { return "Authorization: " + root + "\r\n"; }
  Response as_root(const std::string &path, const std::string &body = "") { return s.call(path, body, auth()); }

  // Adds a user `name` with the given role permissions and password to the
  // policy file (before the server starts).
  void add_user(const std::string &name, const std::string &permissions, const std::string &password) {
    const std::string policy_path = s.dir() + "/qvdata/security/user_policy.json";
    std::string policy = read_file(policy_path);
    const std::string hex_key = read_file(s.dir() + "/qvdata/security/private_key");
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)std::stoi(hex_key.substr(2 * i, 2), nullptr, 16);
    const std::string client = sha256_hex(password);
    qv_crypto_hmac_sha256_t work;
    uint8_t mac[32];
    qv_crypto_hmac_sha256(&work, mac, key, 32, client.data(), client.size());
    static const char digits[] = "0123456789abcdef";
    std::string pass;
    for (uint8_t b : mac) {
      pass += digits[b >> 4];
      pass += digits[b & 15];
    }
    const std::string user = ",{\"_type\":\"runtime.User\",\"id\":2,\"name\":\"" + name +
                             "\",\"activated\":true,\"role\":\"limited\",\"external\":false}";
    policy.insert(policy.find("]") , user);
    const std::string cred = "\"" + name + "\":{\"_type\":\"runtime.UserCredential\",\"offset\":2,\"pass\":\"" + pass +
                             "\"},";
    policy.insert(policy.find("\"credentials\":{") + 15, cred);
    const std::string role =
        "\"limited\":{\"_type\":\"runtime.UserRole\",\"name\":\"limited\",\"permissions\":" + permissions + "},";
    policy.insert(policy.find("\"roles\":{") + 9, role);
    std::ofstream(policy_path, std::ios::trunc) << policy;
  }
};

TEST_F(Serve, JsonCallsAndTheirAnswers) {
  ASSERT_NO_FATAL_FAILURE(start());
  Response r = as_root("/hello", "[\"bob\"]");
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "\"hello bob\"");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(as_root("/project::add", "[2, 40]").body, "42");
  // Unknown, unexposed, non-static: 404.
  EXPECT_EQ(as_root("/nothing").status, 404);
  EXPECT_EQ(as_root("/hidden").status, 404);
  EXPECT_EQ(as_root("/project::Box::inner").status, 404);
  // Wrong arguments: 400 with the Error.
  r = as_root("/add", "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("core.Error"), std::string::npos) << r.body;
  r = as_root("/add", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("wrong number of parameters for function add expected: 2 got: 0"), std::string::npos) << r.body;
  r = as_root("/add", "[1, ");
  EXPECT_EQ(r.status, 400);
}

using test_support::output_of;

// The length of a call's answer stands right-aligned in its 16-character
// field, and ordinary clients read the body by it.
TEST_F(Serve, AnswerLengthIsRightAlignedAndClientsReadIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string name(200, 'n');
  const std::string hello = "\"hello " + name + "\"";  // 208 bytes
  struct Case {
    std::string path, args, body;
  } cases[] = {{"/add", "[2,40]", "42"}, {"/hello", "[\"" + name + "\"]", hello}, {"/add", "[1]", ""}};
  for (const Case &c : cases) {
    Response r = as_root(c.path, c.args);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    const std::string digits = std::to_string(r.body.size());
    EXPECT_NE(r.head.find("\r\nContent-Length: " + std::string(16 - digits.size(), ' ') + digits + "\r\n\r\n"),
              std::string::npos)
        << r.head;
  }
  // The same in a binary answer.
  Connection c(s.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send_all(post("/add", "[3,4]", auth() + "Accept: application/octet-stream\r\n")));
  Response second = c.read();
  EXPECT_EQ(second.status, 200) << second.head;
  EXPECT_EQ(second.body.size(), 10u);
  EXPECT_NE(second.head.find("Content-Length:               10\r\n"), std::string::npos) << second.head;

  const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/hello";
  const std::string token = "Authorization: " + root;
  const std::string args = "[\"" + name + "\"]";
  if (access("/usr/bin/curl", X_OK) == 0) {
    EXPECT_EQ(output_of("/usr/bin/curl -s --noproxy '*' -X POST -H '" + token + "' -d '" + args + "' " + url), hello);
  }
  if (access("/usr/bin/python3", X_OK) == 0) {
    const std::string script =
        "import sys, urllib.request\n"
        "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
        "req = urllib.request.Request(sys.argv[1], data=sys.argv[3].encode(), headers={'Authorization': sys.argv[2]})\n"
        "with opener.open(req, timeout=60) as r:\n"
        "    body = r.read()\n"
        "    sys.stdout.write(str(r.length) + ' ' + r.headers['Content-Length'].strip() + ' ' + body.decode())\n";
    const std::string path = s.dir() + "/client.py";
    std::ofstream(path) << script;
    EXPECT_EQ(output_of("/usr/bin/python3 " + path + " " + url + " '" + root + "' '" + args + "'"),
              "0 " + std::to_string(hello.size()) + " " + hello);
  }
}

TEST_F(Serve, RuntimeInfoGivesTheServersFigures) {
  ASSERT_NO_FATAL_FAILURE(start({"--io_workers=3", "--front_workers=2", "--task_workers=1"}));
  // The fixture serves with a 16 MB cache.
  EXPECT_EQ(as_root("/figures").body, "\"3 1 2 " + std::to_string(16 << 20) + " 3 true\"");
}

// The program's ABI comes as the bytes of its stored file, with the file's
// ETag; the same ETag answers 304 without them.
TEST_F(Serve, TheAbiComesAsItsStoredFile) {
  ASSERT_NO_FATAL_FAILURE(start({"--keep_alive"}));
  const std::string stored = read_file(s.dir() + "/qvdata/store/abi");
  ASSERT_FALSE(stored.empty());
  Response r = as_root("/runtime::Runtime::abi");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-length"), std::to_string(stored.size()));
  EXPECT_EQ(r.body, stored);
  const std::string etag = r.header("etag");
  ASSERT_FALSE(etag.empty());
  Response again = s.call("/runtime::Runtime::abi", "", auth() + "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  // Over a kept connection the answer ends where its length says: the
  // next call on it is answered as well.
  Connection c(s.port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(c.send_all(post("/runtime::Runtime::abi", "", auth())));
    Response k = c.read();
    EXPECT_EQ(k.status, 200) << i;
    EXPECT_EQ(k.body, stored) << i;
  }
}

TEST_F(Serve, BinaryArgumentsAndResults) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The ABI header of the served program.
  Response h = as_root("/runtime::Runtime::abi_headers");
  ASSERT_EQ(h.status, 200);
  unsigned long stamp_read = 0, version_read = 0;
  int used = 0;
  ASSERT_EQ(sscanf(h.body.c_str(), "[1,%lu,%lu]%n", &stamp_read, &version_read, &used), 2) << h.body;
  ASSERT_EQ((size_t)used, h.body.size()) << h.body;
  const uint32_t stamp = (uint32_t)stamp_read, version = (uint32_t)version_read;
  auto header = [](uint32_t st, uint32_t ver) {
    std::string b;
    b += (char)1;
    b += (char)0;
    b += (char)(st & 0xff);
    b += (char)(st >> 8);
    for (int i = 0; i < 4; i++) b += (char)(ver >> (8 * i));
    return b;
  };
  // Two ints: tag 3, zigzag varints (20 -> 40, 22 -> 44).
  const std::string args = std::string("\x03\x28\x03\x2c", 4);
  const std::string binary = "Content-Type: application/octet-stream\r\n";
  Response r = s.call("/add", header(stamp, version) + args, auth() + binary);
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.body, header(stamp, version) + std::string("\x03\x54", 2));  // 42 -> zigzag 84
  // Bytes after the last parameter are ignored: a third value, or bytes that
  // are no value at all.
  for (const std::string &extra : {std::string("\x03\x02", 2), std::string("\xff\xff\xff", 3)}) {
    r = s.call("/add", header(stamp, version) + args + extra, auth() + binary);
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.body, header(stamp, version) + std::string("\x03\x54", 2));
  }
  // A function without parameters decodes nothing after the header.
  r = s.call("/get", header(stamp, version) + args, auth() + binary);
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.body, header(stamp, version) + std::string("\x00", 1));  // null
  // Another ABI stamp: refused before any value is decoded.
  r = s.call("/add", header(stamp + 1, version) + args, auth() + binary);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find(std::string("\x0f", 1)), std::string::npos);  // an Error object, in binary
  // JSON arguments, binary answer.
  r = s.call("/add", "[1,2]", auth() + "Accept: application/octet-stream\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, header(stamp, version) + std::string("\x03\x06", 2));
}

TEST_F(Serve, LoginLogoutAndTheUserFunctions) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Anonymous callers: 401 for what needs "read"; login itself is public.
  EXPECT_EQ(s.call("/get", "").status, 401);
  EXPECT_EQ(s.call("/runtime::User::current", "").status, 401);
  // A wrong password, a malformed argument: 400.
  EXPECT_EQ(s.call("/runtime::User::login", "[\"" + credentials("root", "nope") + "\", false]").status, 400);
  EXPECT_EQ(s.call("/runtime::User::login", "[\"" + credentials("root", kRootPassword) + "\" , false]").status, 400);
  EXPECT_EQ(s.call("/runtime::User::login", "[\"" + credentials("nobody", kRootPassword) + "\", false]").status, 400);

  EXPECT_EQ(as_root("/runtime::User::current").body, "1");
  Response me = as_root("/runtime::User::me");
  EXPECT_NE(me.body.find("\"name\":\"root\""), std::string::npos) << me.body;
  EXPECT_EQ(me.body.find("pass"), std::string::npos);
  Response perms = as_root("/runtime::User::permissions");
  EXPECT_EQ(perms.body.rfind("[\"public\",\"abi\",\"read\",\"write\"", 0), 0u) << perms.body;

  // The cookie form: HttpOnly, SameSite and Secure.
  Response c = s.call("/runtime::User::login", "[\"" + credentials("root", kRootPassword) + "\", true]");
  ASSERT_EQ(c.status, 200);
  const std::string cookie = c.header("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Secure"), std::string::npos);
  const std::string token = c.body.substr(1, c.body.size() - 2);
  EXPECT_EQ(cookie.rfind("quivane=" + token + ";", 0), 0u);
  // The cookie between two other items authenticates.
  EXPECT_EQ(s.call("/runtime::User::current", "", "Cookie: a=1; quivane=" + token + "; b=2\r\n").body, "1");
  // A scheme word before the token does not.
  EXPECT_EQ(s.call("/runtime::User::current", "", "Authorization: Bearer " + token + "\r\n").status, 401);

  // Renew: a new token; with [TRUE] a cookie.
  Response renewed = s.call("/runtime::User::renew", "[ TRUE ]", "Authorization: " + token + "\r\n");
  EXPECT_EQ(renewed.status, 200);
  EXPECT_FALSE(renewed.header("set-cookie").empty());
  EXPECT_TRUE(s.call("/runtime::User::renew", "[1]", "Authorization: " + token + "\r\n").header("set-cookie").empty());
  EXPECT_EQ(s.call("/runtime::User::renew", "[true]").status, 401);

  // Logout answers a token that has already expired.
  Response out = s.call("/runtime::User::logout", "", "Authorization: " + token + "\r\n");
  ASSERT_EQ(out.status, 200);
  const std::string dead = out.body.substr(1, out.body.size() - 2);
  EXPECT_EQ(s.call("/runtime::User::current", "", "Authorization: " + dead + "\r\n").status, 401);
  // A tampered token is the anonymous one.
  std::string bad = token;
  bad[bad.size() - 1] = bad[bad.size() - 1] == 'A' ? 'B' : 'A';
  EXPECT_EQ(s.call("/runtime::User::current", "", "Authorization: " + bad + "\r\n").status, 401);
}

// A browser sends its cookie with every request: a session cookie that no
// longer holds (an expired or logged-out token, one of an earlier server
// key) costs nothing to a request that carries a valid token beside it, in
// either order, in the Authorization header or in another cookie item.
TEST_F(Serve, AStaleTokenBesideAValidOneIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(start());
  Response out = s.call("/runtime::User::logout", "", auth());
  ASSERT_EQ(out.status, 200);
  const std::string dead = out.body.substr(1, out.body.size() - 2);
  const std::string valid = s.login("root", kRootPassword);
  ASSERT_FALSE(valid.empty());
  const struct {
    const char *name;
    std::string headers;
  } kCases[] = {
      {"header, stale cookie", "Authorization: " + valid + "\r\nCookie: quivane=" + dead + "\r\n"},
      {"stale cookie, header", "Cookie: quivane=" + dead + "\r\nAuthorization: " + valid + "\r\n"},
      {"cookie, stale cookie", "Cookie: quivane=" + valid + "; quivane=" + dead + "\r\n"},
      {"stale cookie, cookie", "Cookie: quivane=" + dead + "; quivane=" + valid + "\r\n"},
      {"header, garbage cookie", "Authorization: " + valid + "\r\nCookie: quivane=not.a-token\r\n"},
      {"cookie, stale header", "Cookie: quivane=" + valid + "\r\nAuthorization: " + dead + "\r\n"},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(s.call("/runtime::User::current", "", c.headers).body, "1") << c.name;
    // The valid token is the request's own: it renews.
    EXPECT_EQ(s.call("/runtime::User::renew", "[false]", c.headers).status, 200) << c.name;
  }
  // Stale tokens alone leave the request anonymous.
  EXPECT_EQ(s.call("/runtime::User::current", "", "Authorization: " + dead + "\r\nCookie: quivane=" + dead + "\r\n").status,
            401);
}

// A program's own function marked @reserved is none the server answers
// itself: it runs as any other call, and is answered.
TEST(ServeReserved, AProgramsOwnReservedFunctionRunsAsACall) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s(R"(var counter: int?;

@expose
@reserved
@permission("public")
fn seven(): int {
  return 7;
}

@expose
@reserved
@write
@permission("public")
fn bump(by: int): int {
  counter = (counter ?? 0) + by;
  return counter!!;
}
)");
  ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
  ASSERT_TRUE(s.start()) << s.log();
  Response r = s.call("/seven", "");
  EXPECT_EQ(r.status, 200) << s.log();
  EXPECT_EQ(r.body, "7");
  EXPECT_EQ(s.call("/bump", "[2]").body, "2");
  EXPECT_EQ(s.call("/bump", "[3]").body, "5");
  // The runtime's own reserved functions are answered as before.
  EXPECT_EQ(s.call("/runtime::OpenIDConnect::config", "").body, "null");
}

// A call that its stop word ends (here the server stopping while it runs)
// has an Error that says which function was stopped and why, not the code
// alone.
TEST(ServeStopped, ACallStoppedWhileItRunsSaysWhy) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s(R"(@expose
@permission("public")
fn spin(): int {
  info("spinning");
  var i = 0;
  while (true) { i++; }
  return i;
}
)");
  ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
  ASSERT_TRUE(s.start()) << s.log();
  Connection c(s.port());
  ASSERT_TRUE(c.ok() && c.send_all(post("/spin", "")));
  // The call runs for ever: it ends only because the server stops.
  for (int waited = 0; waited < 30000 && s.log().find("\"spinning\"") == std::string::npos; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(s.log().find("\"spinning\""), std::string::npos) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_NE(s.log().find("\"msg\":\"the call of project::spin was stopped: the process is stopping\""), std::string::npos)
      << s.log();
}

TEST_F(Serve, UnsecureCookiesStayHttpOnlyAndSameSite) {
  ASSERT_NO_FATAL_FAILURE(start({"--unsecure"}));
  Response c = s.call("/runtime::User::login", "[\"" + credentials("root", kRootPassword) + "\", true]");
  ASSERT_EQ(c.status, 200);
  const std::string cookie = c.header("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure;"), std::string::npos);
}

TEST_F(Serve, PermissionsOfAKnownUser) {
  add_user("ann", "[\"read\"]", "ann's secret");
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string ann = s.login("ann", "ann's secret");
  ASSERT_FALSE(ann.empty());
  const std::string a = "Authorization: " + ann + "\r\n";
  EXPECT_EQ(s.call("/runtime::User::current", "", a).body, "2");
  EXPECT_EQ(s.call("/get", "", a).status, 200);
  // Known user without the permission: 403; anonymous: 401.
  EXPECT_EQ(s.call("/admin", "", a).status, 403);
  EXPECT_EQ(s.call("/admin", "").status, 401);
  EXPECT_EQ(as_root("/admin").body, "7");
  EXPECT_EQ(s.call("/runtime::SecurityPolicy::permissions", "", a).status, 403);
  EXPECT_EQ(as_root("/runtime::SecurityEntity::all").status, 200);
}

TEST_F(Serve, WritesPersistAndFailuresCommitNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(as_root("/get").body, "null");
  EXPECT_EQ(as_root("/bump").body, "1");
  EXPECT_EQ(as_root("/bump").body, "2");
  EXPECT_EQ(as_root("/get").body, "2");
  Response r = as_root("/bumpThenFail");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("refused"), std::string::npos);
  EXPECT_EQ(as_root("/get").body, "2");
  EXPECT_EQ(s.stop(SIGINT), 0) << s.log();
  // A new start sees every committed change.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(as_root("/get").body, "2");
  EXPECT_EQ(as_root("/bump").body, "3");
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.log();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(as_root("/get").body, "3");
}

// A result that holds itself, nests too deeply or has no binary form for a
// binary answer is answered with an Error naming the cause, commits nothing,
// and the server goes on serving.
TEST_F(Serve, ResultsThatCannotBeRenderedAnswerAnError) {
  // A value that holds itself is never freed: the sanitizer build's leak
  // check at the server's exit would count it.
  s.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char *path, *body, *reason;
  };
  const Case cases[] = {
      {"/holdsItself", "", "value holds itself"},
      {"/chain", "[200000]", "value nested too deeply"},
  };
  for (int round = 0; round < 2; round++) {
    for (const Case &c : cases) {
      Response r = s.call(c.path, c.body);  // anonymous
      EXPECT_EQ(r.status, 400) << c.path << " " << r.head << s.log();
      EXPECT_NE(r.body.find("core.Error"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
    }
  }
  // A binary answer the same way.
  Response b = s.call("/holdsItself", "", "Accept: application/octet-stream\r\n");
  EXPECT_EQ(b.status, 400) << b.head << s.log();
  EXPECT_NE(b.body.find("holds itself"), std::string::npos);
  // A value without binary form is no null answered as done: the Error
  // says which one.
  b = s.call("/withCursor", "", "Accept: application/octet-stream\r\n");
  EXPECT_EQ(b.status, 400) << b.head << s.log();
  EXPECT_NE(b.body.find("a nodeTimeCursor has no binary form"), std::string::npos) << b.body;
  EXPECT_EQ(s.call("/chain", "[2]").body, "{\"_type\":\"project.Link\",\"next\":{\"_type\":\"project.Link\",\"v\":1},\"v\":0}");
  Response r = as_root("/bumpThenLoop");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("value holds itself"), std::string::npos) << r.body;
  EXPECT_EQ(as_root("/get").body, "null");  // its change was not committed
  // A stored value made too deep in place is refused when the call commits:
  // the answer is the Error and nothing of the call is kept.
  EXPECT_EQ(as_root("/lengthen").body, "1000");
  r = as_root("/lengthen");
  EXPECT_EQ(r.status, 400) << r.head;
  EXPECT_NE(r.body.find("nested too deeply"), std::string::npos) << r.body;
  EXPECT_EQ(as_root("/lengthen").status, 400);
  EXPECT_EQ(as_root("/hello", "[\"bob\"]").body, "\"hello bob\"");
  EXPECT_EQ(s.stop(SIGINT), 0) << s.log();
}

TEST_F(Serve, WriteCallsRunOneAtATime) {
  // Two workers: while one runs a write, a second write waits parked on the
  // write lock rather than on a worker, so the other worker answers a read
  // at once. The first write holds the lock until the test lets it go, so
  // nothing here depends on how fast the machine runs.
  ASSERT_NO_FATAL_FAILURE(start({"--front_workers=2"}));
  ASSERT_EQ(as_root("/get").body, "null");
  const std::string began = s.dir() + "/began/";
  auto exists = [](const std::string &path) { return access(path.c_str(), F_OK) == 0; };
  // A write answered after up to a minute.
  auto gated = [&](const std::string &tag) {
    Connection c(s.port());
    if (!c.ok() || !c.send_all(post("/gatedBump", "[\"" + tag + "\"]", auth()))) return std::string();
    return c.read(60000).body;
  };
  std::vector<std::string> results(2);
  std::thread a([&] { results[0] = gated("a"); });
  bool a_began = false;
  for (int i = 0; i < 3000 && !(a_began = exists(began + "a")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread b([&] { results[1] = gated("b"); });
  // Room for the second write to reach a worker and be parked; the checks
  // below hold whether it was or not.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Response read = as_root("/timedGet");
  // The second write has not begun: the first still holds the lock.
  const bool b_began_early = exists(began + "b");
  std::ofstream(s.dir() + "/go") << "go";
  a.join();
  b.join();
  ASSERT_TRUE(a_began) << s.log();
  EXPECT_FALSE(b_began_early);
  // The read was answered while the first write held the lock: before it
  // could end, with nothing committed yet.
  ASSERT_EQ(read.status, 200) << read.body;
  long long read_at = 0;
  ASSERT_EQ(std::sscanf(read.body.c_str(), "\"null %lld\"", &read_at), 1) << read.body;
  struct Span {
    long count;
    long long start, end;
  };
  Span spans[2];
  for (int k = 0; k < 2; k++) {
    ASSERT_EQ(std::sscanf(results[k].c_str(), "\"%ld %lld %lld\"", &spans[k].count, &spans[k].start, &spans[k].end), 3)
        << results[k] << s.log();
  }
  EXPECT_EQ(spans[0].count, 1);
  EXPECT_EQ(spans[1].count, 2);
  // The later write began only once the earlier one had ended.
  EXPECT_GE(spans[1].start, spans[0].end) << results[0] << " " << results[1];
  EXPECT_LT(read_at, spans[0].end) << read.body << " " << results[0];
  EXPECT_EQ(as_root("/get").body, "2");
}

TEST_F(Serve, WaitingWriteCallsGetTheLockInArrivalOrder) {
  // Two workers and one io thread. A held write call A keeps one worker and
  // the lock; the other worker parks N later writes B1..BN in the order
  // they came. Then a read occupies that worker too, and a fresh write C
  // waits in the queue for a worker. When A ends, the lock goes to B1 and
  // on down the line: C, which came after every B, is counted last, however
  // the workers and the queue interleave.
  ASSERT_NO_FATAL_FAILURE(start({"--front_workers=2", "--io_workers=2"}));
  const std::string began = s.dir() + "/began/";
  auto exists = [](const std::string &path) { return access(path.c_str(), F_OK) == 0; };
  auto wait_for = [&](const std::string &path) {
    for (int i = 0; i < 3000; i++) {
      if (exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  Connection a(s.port());
  ASSERT_TRUE(a.ok() && a.send_all(post("/gatedBump", "[\"a\"]", auth())));
  ASSERT_TRUE(wait_for(began + "a")) << s.log();
  const int n = 6;
  std::vector<std::unique_ptr<Connection>> bs;
  for (int i = 0; i < n; i++) {
    bs.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(bs.back()->ok() && bs.back()->send_all(post("/bump", "", auth())));
    // The free worker takes the queue in order: once it answered a read
    // sent after Bi, it has parked Bi.
    ASSERT_EQ(as_root("/get").status, 200) << s.log();
  }
  Connection w(s.port());
  ASSERT_TRUE(w.ok() && w.send_all(post("/gatedRead", "[\"w\"]", auth())));
  ASSERT_TRUE(wait_for(began + "w")) << s.log();
  Connection c(s.port());
  ASSERT_TRUE(c.ok() && c.send_all(post("/bump", "", auth())));
  // Room for C to reach the queue; the checks below hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A ends while the read still keeps the other worker.
  std::ofstream(s.dir() + "/go") << "go";
  const Response ra = a.read(60000);
  std::ofstream(s.dir() + "/w.go") << "go";
  ASSERT_EQ(ra.status, 200) << ra.body << s.log();
  long count = 0;
  ASSERT_EQ(std::sscanf(ra.body.c_str(), "\"%ld", &count), 1) << ra.body;
  EXPECT_EQ(count, 1);
  for (int i = 0; i < n; i++) {
    const Response rb = bs[i]->read(60000);
    EXPECT_EQ(rb.status, 200) << rb.body;
    EXPECT_EQ(rb.body, std::to_string(i + 2)) << "B" << i + 1;
  }
  const Response rc = c.read(60000);
  EXPECT_EQ(rc.status, 200) << rc.body;
  EXPECT_EQ(rc.body, std::to_string(n + 2));
  EXPECT_EQ(w.read(60000).status, 200);
}

TEST_F(Serve, KeepAliveAndPipelinedRequests) {
  ASSERT_NO_FATAL_FAILURE(start({"--keep_alive"}));
  Connection c(s.port());
  ASSERT_TRUE(c.ok());
  // Three requests in one write: three answers, in order.
  ASSERT_TRUE(c.send_all(post("/add", "[1,1]", auth()) + post("/add", "[2,2]", auth()) + post("/nothing", "[]", auth())));
  Response r1 = c.read(), r2 = c.read(), r3 = c.read();
  EXPECT_EQ(r1.body, "2");
  EXPECT_EQ(r1.header("connection"), "keep-alive");
  EXPECT_EQ(r2.body, "4");
  EXPECT_EQ(r3.status, 404);
  // The connection goes on, and a request split anywhere is read whole.
  const std::string req = post("/add", "[20,22]", auth());
  for (size_t cut : {(size_t)5, req.find("\r\n\r\n") + 2, req.size() - 2}) {
    ASSERT_TRUE(c.send_all(req.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(c.send_all(req.substr(cut)));
    EXPECT_EQ(c.read().body, "42") << "cut at " << cut;
  }
  // HTTP/1.0 without a keep-alive request: closed after the answer.
  Connection d(s.port());
  ASSERT_TRUE(d.send_all(post("/add", "[1,1]", auth(), false)));
  Response old = d.read();
  EXPECT_EQ(old.header("connection"), "close");
  EXPECT_TRUE(d.closed_within(10000));
}

TEST_F(Serve, WithoutKeepAliveEveryAnswerCloses) {
  ASSERT_NO_FATAL_FAILURE(start());
  Connection c(s.port());
  ASSERT_TRUE(c.send_all(post("/add", "[1,1]", auth())));
  EXPECT_EQ(c.read().header("connection"), "close");
  EXPECT_TRUE(c.closed_within(10000));
}

TEST_F(Serve, ImpersonationNeverBecomesADurableToken) {
  ASSERT_TRUE(s.start({"--user=1"}));
  // Requests without a token run as user 1...
  EXPECT_EQ(s.call("/runtime::User::current", "").body, "1");
  // ...but that identity cannot be renewed into a token.
  EXPECT_EQ(s.call("/runtime::User::renew", "[true]").status, 401);
  EXPECT_EQ(s.call("/runtime::User::logout", "").status, 401);
  EXPECT_EQ(s.call("/runtime::User::login", "[\"" + credentials("root", "wrong") + "\", false]").status, 400);
  // The warning is written once the server listens, beside the first answers.
  std::string log = s.log();
  for (int waited = 0; waited < 10000 && log.find("Impersonate mode with user 1") == std::string::npos; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = s.log();
  }
  EXPECT_NE(log.find("Impersonate mode with user 1"), std::string::npos) << log;
}

TEST_F(Serve, TraceLogsHoldNoSecrets) {
  ASSERT_NO_FATAL_FAILURE(start({"--log=trace"}));
  Response c = s.call("/runtime::User::login", "[\"" + credentials("root", kRootPassword) + "\", true]");
  const std::string cookie_token = c.body.substr(1, c.body.size() - 2);
  EXPECT_EQ(s.call("/add", "[1,2]", "Cookie: quivane=" + cookie_token + "\r\n").body, "3");
  EXPECT_EQ(as_root("/hello", "[\"x\"]").status, 200);
  s.stop();
  const std::string log = s.log();
  EXPECT_NE(log.find("/call [1,2]"), std::string::npos) << log;  // calls are traced
  EXPECT_NE(log.find("TRACE"), std::string::npos);
  for (const std::string &secret :
       {root, cookie_token, credentials("root", kRootPassword), sha256_hex(kRootPassword), std::string(kRootPassword)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// What a client sends reaches a trace line with its control bytes written
// out: a line end in a body or a terminal sequence in a path makes no line
// of its own and no colour in the log.
TEST_F(Serve, TraceLinesKeepClientBytesOnTheirLine) {
  ASSERT_NO_FATAL_FAILURE(start({"--log=trace"}));
  EXPECT_NE(as_root("/add", "[1,\r\n2]\nINFO  forged line").status, 0);
  EXPECT_EQ(s.call("GET /\x1b[31mred\x07 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 404);
  EXPECT_EQ(s.call("POST /a\x1b[2Jb HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 404);
  EXPECT_EQ(s.stop(), 0);
  const std::string log = s.log();
  EXPECT_NE(log.find("/call [1,\\r\\n2]\\nINFO  forged line\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" GET /\\x1b[31mred\\x07\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" POST /a\\x1b[2Jb\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find("\nINFO  forged"), std::string::npos) << log;
}

TEST_F(Serve, StartFailures) {
  // A port that is taken.
  Served other(kProject);
  ASSERT_TRUE(s.start());
  const int taken = s.port();
  EXPECT_EQ(other.run({"serve", "--port=" + std::to_string(taken), "--cache=16", "--store=64"}), 20);
  EXPECT_NE(read_file(other.dir() + "/run.err").find("unable to init Quivane server"), std::string::npos);
  // A key without its policy.
  Served partial(kProject);
  ASSERT_EQ(partial.run({"init"}), 0);
  std::filesystem::remove(partial.dir() + "/qvdata/security/user_policy.json");
  EXPECT_EQ(partial.run({"serve", "--port=" + std::to_string(free_port()), "--cache=16", "--store=64"}), 20);
  EXPECT_NE(read_file(partial.dir() + "/run.err").find("missing or unreadable"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(partial.dir() + "/qvdata/security/user_policy.json"));
  // A policy whose field holds a value of another type: where, and no
  // unrelated system error after it.
  Served typed(kProject);
  ASSERT_EQ(typed.run({"init"}), 0);
  const std::string file = typed.dir() + "/qvdata/security/user_policy.json";
  std::string policy = read_file(file);
  const size_t at = policy.find("\"offset\":1");
  ASSERT_NE(at, std::string::npos) << policy;
  policy.replace(at, 10, "\"offset\":\"1\"");
  std::ofstream(file) << policy;
  EXPECT_EQ(typed.run({"serve", "--port=" + std::to_string(free_port()), "--cache=16", "--store=64"}), 20);
  const std::string err = read_file(typed.dir() + "/run.err");
  EXPECT_NE(err.find("user_policy.json: the field does not take this value at line 1"), std::string::npos) << err;
  EXPECT_NE(err.find("unable to init Quivane server"), std::string::npos) << err;
  EXPECT_EQ(err.find("No such file or directory"), std::string::npos) << err;
}

// Arguments that cannot be read answer wrong_params with why, and where in
// the text when it is not JSON.
TEST_F(Serve, UnreadableArgumentsSayWhy) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string dark = "{\"_type\":\"project.Shade\",\"field\":\"dark\"}";
  ASSERT_EQ(as_root("/isDark", "[" + dark + "]").body, "true");
  ASSERT_EQ(as_root("/echoTime", "[{\"_type\":\"core.time\",\"epoch\":1,\"us\":0}]").status, 200);
  const struct {
    const char *path;
    std::string body;
    std::vector<std::string> parts;
  } cases[] = {
      {"/add", "[1, 2", {"',' or ']' expected", "at line 1, column 6 (byte 5), at the end of the input"}},
      {"/add", "[1, ", {"at line 1, column 5 (byte 4), at the end of the input"}},
      {"/add", "[1 2]", {"',' or ']' expected", "at line 1, column 4 (byte 3)"}},
      {"/add", "[1,\n 9223372036854775808]", {"integer out of the 64-bit range", "at line 2, column 2 (byte 5)"}},
      {"/add", "[1, -9223372036854775809]", {"integer out of the 64-bit range", "(byte 4)"}},
      {"/isDark", "[{\"_type\":\"project.Shade\",\"field\":\"dusk\"}]", {"no value of the enum has that name"}},
      {"/echoTime", "[{\"_type\":\"core.time\",\"epoch\":9223372036854775807,\"us\":0}]", {"time out of range"}},
      {"/hello", "[\"open]", {"unterminated string", "(byte 1)"}},
      {"/add", "[1, 2] [3, 4]", {"text after the value", "at line 1, column 8 (byte 7)"}},
  };
  for (const auto &c : cases) {
    Response r = as_root(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_NE(r.body.find("\"field\":\"wrong_params\""), std::string::npos) << c.body << ": " << r.body;
    EXPECT_NE(r.body.find("the arguments cannot be read as JSON: "), std::string::npos) << c.body << ": " << r.body;
    for (const std::string &part : c.parts)
      EXPECT_NE(r.body.find(part), std::string::npos) << c.body << ": " << part << " in " << r.body;
  }
  // JSON that is no array of arguments says so, and what it is.
  const struct {
    std::string body;
    const char *found;
  } not_arrays[] = {{"null", "not null"}, {"{}", "not Map"}, {"\"bob\"", "not String"}, {"7", "not int"}};
  for (const auto &c : not_arrays) {
    Response r = as_root("/add", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_NE(r.body.find("\"field\":\"wrong_params\""), std::string::npos) << c.body << ": " << r.body;
    EXPECT_NE(r.body.find("the arguments of function add must be a JSON array, "), std::string::npos)
        << c.body << ": " << r.body;
    EXPECT_NE(r.body.find(c.found), std::string::npos) << c.body << ": " << r.body;
  }
  // The server goes on answering.
  EXPECT_EQ(as_root("/add", "[1,2]").body, "3");
}

// A port past the last one is refused before anything listens, as any
// option value out of its range is (status 1, the option and its range
// named, from the command line or the environment); it is not cut down to
// another port.
TEST_F(Serve, PortsPastTheLastOneAreRefused) {
  const int port = free_port();
  for (const std::string &option : {"--port=" + std::to_string(port + 65536), std::string("--port=70000"),
                                   std::string("--port=4294967376"), std::string("--port=9223372036854775807")}) {
    Served other(kProject);
    EXPECT_EQ(other.run_within({"serve", option, "--cache=16", "--store=64"}, 20000), 1) << option;
    const std::string err = read_file(other.dir() + "/run.err");
    EXPECT_NE(err.find("wrong value for option port (QUIVANE_PORT): " + option.substr(7) + ", it must be from 1 to 65535"),
              std::string::npos)
        << option << ": " << err;
    EXPECT_EQ(read_file(other.dir() + "/run.out").find("serving on port"), std::string::npos) << option;
    EXPECT_FALSE(Connection(port).ok()) << option;
  }
  // One past the last port, from the environment.
  Served last(kProject);
  last.env = {"QUIVANE_PORT=65536"};
  EXPECT_EQ(last.run_within({"serve", "--cache=16", "--store=64"}, 20000), 1);
  EXPECT_NE(read_file(last.dir() + "/run.err").find("wrong value for option port (QUIVANE_PORT): 65536"),
            std::string::npos);
}

// A port of 0 or less opens no socket: the server runs its workers and
// says that it accepts no connection. A negative number is not cut to the
// 32 bits of a port that would then be taken.
TEST_F(Serve, NoPortMeansNoSocketAndSaysSo) {
  const int port = free_port();
  const std::string wrapped = "--port=" + std::to_string((int64_t)port - 4294967296ll);
  for (const std::string &option : {std::string("--port=0"), std::string("--port=-1"), wrapped}) {
    Served quiet(kProject);
    ASSERT_TRUE(quiet.launch({option, "--cache=16", "--store=64"})) << option;
    std::string log;
    for (int waited = 0; waited < 20000 && log.find("no connection is accepted") == std::string::npos; waited += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = quiet.log();
    }
    EXPECT_NE(log.find("no socket is open, no connection is accepted: the port is " + option.substr(7)),
              std::string::npos)
        << option << ": " << log;
    EXPECT_TRUE(quiet.running()) << option << ": " << log;
    EXPECT_FALSE(Connection(port).ok()) << option;
    EXPECT_EQ(quiet.stop(), 0) << option;
  }
}

// Answers that hold stored values inside new values (stored Arrays in a new
// Array, a stored Array in a new Map next to a changed counter) are rendered
// while the blocks that hold those values live: every call answers what is
// stored, the trace log shows the same, and no count goes wrong.
TEST(ServeStoredValues, NewValuesHoldingStoredOnesAnswerWhatIsStored) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s(R"(var a: Array<int>?;
var b: Array<String>?;
var calls: int?;

@expose
@write
fn store(): int {
  a = [1, 2];
  b = ["x"];
  return 1;
}

@expose
fn load() {
  return [a, b];
}

@expose
@write
fn loadAfterWrite() {
  calls = (calls ?? 0) + 1;
  var m = Map<String, any> {};
  m.set("a", a);
  return [m, calls];
}
)");
  ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
  ASSERT_TRUE(s.start({"--log=trace"})) << s.log();
  const std::string auth = "Authorization: " + s.login("root", kRootPassword) + "\r\n";
  EXPECT_EQ(s.call("/store", "", auth).body, "1");
  for (int i = 0; i < 3; i++) EXPECT_EQ(s.call("/load", "", auth).body, "[[1,2],[\"x\"]]") << "call " << i;
  EXPECT_EQ(s.call("/loadAfterWrite", "", auth).body, "[{\"a\":[1,2]},1]");
  EXPECT_EQ(s.call("/loadAfterWrite", "", auth).body, "[{\"a\":[1,2]},2]");
  EXPECT_EQ(s.call("/load", "", auth).body, "[[1,2],[\"x\"]]");
  EXPECT_EQ(s.stop(), 0) << s.log();
  const std::string log = s.log();
  EXPECT_NE(log.find("[[1,2],[\"x\"]]"), std::string::npos) << log;
  EXPECT_NE(log.find("[{\"a\":[1,2]},2]"), std::string::npos) << log;
  for (const char *broken : {"double unref", "broken reference count", "inconsistency"})
    EXPECT_EQ(log.find(broken), std::string::npos) << log;
}

}  // namespace
