// Static files of the web roots and the upload storage, end to end over
// loopback: content types, index files, redirects, ETags, listings, the
// .qvb view, uploads, deletes, permissions, and paths that try to leave a
// root.
#include <sys/stat.h>

#include <set>

#include "server_fixture.h"

using namespace server_test;

namespace {

const char kProject[] = R"(use io;

type Reading {
  sensor: String;
  value: float;
}

fn main() {
  var qvb = QvbWriter::new("qvdata/files/values.qvb");
  qvb.write(Reading { sensor: "north", value: 1.5 });
  qvb.write(42);
}
)";

const char kRootPassword[] = "open sesame";

void write_file(const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class Files : public ::testing::Test {
 protected:
  Served s{kProject};
  std::string root;
  std::string outside;  // a directory next to the project that no request may reach

  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
    ASSERT_EQ(s.run({"run"}), 0) << read_file(s.dir() + "/run.err");
    outside = s.dir() + "/outside";
    write_file(outside + "/secret.txt", "secret");
    write_file(s.dir() + "/www/index.html", "<h1>home</h1>");
    write_file(s.dir() + "/www/app.js", "let a = 1;");
    write_file(s.dir() + "/www/style.css", "body {}");
    write_file(s.dir() + "/www/data.json", "[1]");
    write_file(s.dir() + "/www/logo.png", "png");
    write_file(s.dir() + "/www/logo.svg", "<svg/>");
    write_file(s.dir() + "/www/font.woff2", "w2");
    write_file(s.dir() + "/www/notes.TXT", "notes");
    write_file(s.dir() + "/www/filesystem.html", "not the storage");
    write_file(s.dir() + "/www/docs/index.html", "docs");
    write_file(s.dir() + "/www/docs/deeper/index.html", "deeper");
    std::filesystem::create_directories(s.dir() + "/www/empty");
    std::filesystem::create_symlink(outside, s.dir() + "/www/escape");
  }
  void start(const std::vector<std::string> &options = {}) {
    std::vector<std::string> all = {"--webroot=www"};
    all.insert(all.end(), options.begin(), options.end());
    ASSERT_TRUE(s.start(all)) << s.log();
    root = s.login("root", kRootPassword);
    ASSERT_FALSE(root.empty()) << s.log();
  }
  std::string auth(const std::string &token) const { return token.empty() ? "" : "Authorization: " + token + "\r\n"; }
  Response as(const std::string &token, const std::string &method, const std::string &path,
              const std::string &body = "", const std::string &extra = "") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth(token) + extra;
    if (method == "PUT" || !body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return s.call(request + "\r\n" + body);
  }
  Response root_get(const std::string &path, const std::string &extra = "") { return as(root, "GET", path, "", extra); }

  // A user with a role of the given permissions; its token.
  std::string user(const std::string &name, const std::string &permissions) {
    const std::string role = "{\"_type\":\"runtime.UserRole\",\"name\":\"" + name + "\",\"permissions\":" + permissions + "}";
    EXPECT_EQ(s.call("/runtime::UserRole::set", "[" + role + "]", auth(root)).status, 200);
    const std::string entity = "{\"_type\":\"runtime.User\",\"id\":0,\"name\":\"" + name +
                               "\",\"activated\":true,\"role\":\"" + name + "\",\"external\":false}";
    Response id = s.call("/runtime::SecurityEntity::set", "[" + entity + "]", auth(root));
    EXPECT_EQ(id.status, 200);
    Response token = s.call("/runtime::User::getToken", "[" + id.body + "]", auth(root));
    EXPECT_EQ(token.status, 200);
    return token.body.size() > 2 ? token.body.substr(1, token.body.size() - 2) : "";
  }
};

TEST_F(Files, WebRootAnswers) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char *path;
    const char *type;
    const char *body;
  } kCases[] = {
      {"/", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"/index.html", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"/app.js", "text/javascript; charset=utf-8", "let a = 1;"},
      {"/style.css", "text/css; charset=utf-8", "body {}"},
      {"/data.json", "application/json; charset=utf-8", "[1]"},
      {"/logo.png", "image/png", "png"},
      {"/logo.svg", "image/svg+xml; charset=utf-8", "<svg/>"},
      {"/font.woff2", "font/woff2", "w2"},
      {"/notes.TXT", "application/octet-stream", "notes"},
      {"/docs/", "text/html; charset=utf-8", "docs"},
      {"/docs/deeper/", "text/html; charset=utf-8", "deeper"},
      {"/filesystem.html", "text/html; charset=utf-8", "not the storage"},
      {"/%64ocs/index.html", "text/html; charset=utf-8", "docs"},
  };
  for (const auto &c : kCases) {
    Response r = root_get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_FALSE(r.header("etag").empty()) << c.path;
  }
  // A directory without its '/' is redirected to itself, also when nested.
  EXPECT_EQ(root_get("/docs").status, 301);
  EXPECT_EQ(root_get("/docs").header("location"), "docs/");
  EXPECT_EQ(root_get("/docs/deeper").header("location"), "deeper/");
  for (const char *missing : {"/nothing.html", "/empty/", "/docs/none.js"}) EXPECT_EQ(root_get(missing).status, 404) << missing;

  // ETags: the same one answers 304 without a body; another one the file.
  Response first = root_get("/app.js");
  const std::string etag = first.header("etag");
  Response again = root_get("/app.js", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header("etag"), etag);
  EXPECT_TRUE(again.header("content-length").empty());
  EXPECT_EQ(root_get("/app.js", "If-None-Match: \"12\"\r\n").body, "let a = 1;");

  // Windows of a file: offset and max.
  EXPECT_EQ(root_get("/app.js?offset=4&max=1").body, "a");
  EXPECT_EQ(root_get("/app.js?offset=8").body, "1;");
  EXPECT_EQ(root_get("/app.js?offset=99").header("content-length"), "0");

  // Without the web permission nothing of the web root is shown.
  EXPECT_EQ(as("", "GET", "/index.html").status, 404);
  EXPECT_EQ(as("", "OPTIONS", "/index.html").status, 204);
}

// The window of a file at the limits of the numbers: an offset past any
// file sends nothing, however many digits it has; a window larger than the
// file ends with it; a value without digits or with a sign is not taken.
TEST_F(Files, FileWindowsAtTheLimitsOfNumbers) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_file(s.dir() + "/qvdata/files/ten.txt", "0123456789");
  const struct {
    const char *query, *body;
  } cases[] = {
      {"offset=99999999999999999999", ""},
      {"offset=9223372036854775807", ""},
      {"offset=9223372036854775808", ""},
      {"offset=10", ""},
      {"offset=9", "9"},
      {"offset=4&max=99999999999999999999", "456789"},
      {"offset=4&max=9223372036854775807", "456789"},
      {"offset=9223372036854775807&max=9223372036854775807", ""},
      {"max=99999999999999999999", "0123456789"},
      {"offset=2&max=3", "234"},
      {"offset=2&max=0", "23456789"},
      {"offset=-5", "0123456789"},
      {"offset=-5&max=2", "01"},
      {"max=-1", "0123456789"},
      {"offset=x&max=", "0123456789"},
  };
  for (const auto &c : cases) {
    for (const std::string path : {"/files/ten.txt?", "/app.js?"}) {
      if (path == "/app.js?" && std::string(c.body).size() > 0) continue;  // its bytes differ
      Response r = root_get(path + c.query);
      EXPECT_EQ(r.status, 200) << path << c.query;
      EXPECT_EQ(r.body, c.body) << path << c.query;
      EXPECT_EQ(r.header("content-length"), std::to_string(strlen(c.body))) << path << c.query;
    }
  }
}

// The segments with data a connection has received so far; -1 when the
// kernel does not say. The kernel's record goes on where the C library's
// one ends.
struct tcp_info_counts {
  struct tcp_info base;
  uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
};
long data_segments_in(int fd) {
  tcp_info_counts info;
  memset(&info, 0, sizeof info);
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  if (length < offsetof(tcp_info_counts, data_segs_out)) return -1;
  return info.data_segs_in;
}

// Answers of files, one after another on a kept connection: each comes
// whole while the connection stays open (a file, windows of one, an empty
// window, an unchanged file, an index page, a missing file, a large file,
// files and windows on either side of the size that is sent with the
// head, from the web root and the storage), and a small file comes in one
// segment with its head.
TEST_F(Files, FilesOverAKeptConnection) {
  std::string big(300000, 'b');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = (char)('a' + (i / 997) % 26);
  write_file(s.dir() + "/www/big.bin", big);
  write_file(s.dir() + "/www/none.txt", "");
  const size_t inline_limit = 16 << 10;
  write_file(s.dir() + "/www/at_limit.bin", big.substr(0, inline_limit));
  write_file(s.dir() + "/www/past_limit.bin", big.substr(0, inline_limit + 1));
  write_file(s.dir() + "/qvdata/files/at_limit.bin", big.substr(7, inline_limit));
  write_file(s.dir() + "/qvdata/files/past_limit.bin", big.substr(7, inline_limit + 1));
  ASSERT_NO_FATAL_FAILURE(start({"--keep_alive"}));
  const std::string etag = root_get("/app.js").header("etag");
  ASSERT_FALSE(etag.empty());
  const struct {
    std::string path, extra;
    int status;
    std::string body;
    bool one_segment;
  } cases[] = {
      {"/app.js", "", 200, "let a = 1;", true},
      {"/app.js?offset=4&max=1", "", 200, "a", true},
      {"/app.js?offset=99", "", 200, "", true},
      {"/none.txt", "", 200, "", true},
      {"/app.js", "If-None-Match: " + etag + "\r\n", 304, "", true},
      {"/docs/", "", 200, "docs", true},
      {"/nothing.html", "", 404, "", true},
      {"/big.bin", "", 200, big, false},
      {"/big.bin?offset=299990", "", 200, big.substr(299990), true},
      {"/at_limit.bin", "", 200, big.substr(0, inline_limit), true},
      {"/past_limit.bin", "", 200, big.substr(0, inline_limit + 1), false},
      {"/files/at_limit.bin", "", 200, big.substr(7, inline_limit), true},
      {"/files/past_limit.bin", "", 200, big.substr(7, inline_limit + 1), false},
      {"/big.bin?offset=1000&max=16384", "", 200, big.substr(1000, inline_limit), true},
      {"/big.bin?offset=1000&max=16385", "", 200, big.substr(1000, inline_limit + 1), false},
      {"/files/past_limit.bin?offset=1", "", 200, big.substr(8, inline_limit), true},
      {"/app.js", "", 200, "let a = 1;", true},
  };
  Connection c(s.port());
  ASSERT_TRUE(c.ok());
  for (const auto &k : cases) {
    const long before = data_segments_in(c.fd());
    ASSERT_TRUE(c.send_all("GET " + k.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth(root) + k.extra + "\r\n"));
    Response r = c.read();
    ASSERT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.body, k.body) << k.path;
    EXPECT_EQ(r.header("connection"), "keep-alive") << k.path;
    if (k.one_segment && before >= 0) {
      EXPECT_EQ(data_segments_in(c.fd()) - before, 1) << k.path;
    }
  }
}

TEST_F(Files, LoginPageForClientsWithoutWebAccess) {
  write_file(s.dir() + "/www/login.html", "<form>login</form>");
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char *path : {"/", "/app.js", "/files/", "/nothing"}) {
    Response r = as("", "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<form>login</form>") << path;
    EXPECT_EQ(r.header("cache-control"), "No-Store");
    EXPECT_TRUE(r.header("etag").empty());
  }
  EXPECT_EQ(root_get("/app.js").body, "let a = 1;");
  // A client that may read the whole storage reads it: the page is for
  // those who may read neither the web root nor any file.
  write_file(s.dir() + "/qvdata/files/a.txt", "a");
  const std::string auditor = user("auditor", "[\"files.all.read\"]");
  EXPECT_EQ(as(auditor, "GET", "/files/a.txt").body, "a");
  EXPECT_EQ(as(auditor, "GET", "/files/").status, 200);
  EXPECT_NE(as(auditor, "GET", "/files/").body.find("a.txt"), std::string::npos);
  EXPECT_EQ(as(auditor, "GET", "/app.js").status, 404);
}

TEST_F(Files, PathsNeverLeaveTheirRoot) {
  std::filesystem::create_symlink(outside, s.dir() + "/qvdata/files/link");
  std::filesystem::create_symlink(outside + "/secret.txt", s.dir() + "/qvdata/files/secret-link.txt");
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<std::string> paths = {
      "/../outside/secret.txt",
      "/%2e%2e/outside/secret.txt",
      "/%2E%2E%2Foutside%2Fsecret.txt",
      "/files/../../outside/secret.txt",
      "/files/%2e%2e/%2e%2e/outside/secret.txt",
      "/files/..%2F..%2Foutside%2Fsecret.txt",
      "/files/a..b",
      "//etc/passwd",
      "/files//etc/passwd",
      "/files/%2Fetc%2Fpasswd",
      "/files/" + s.dir() + "/outside/secret.txt",
      "/" + s.dir() + "/outside/secret.txt",
      "/files/link/secret.txt",
      "/files/secret-link.txt",
      "/escape/secret.txt",
      "/index.html%00.txt",
      "/files/values.qvb%00",
  };
  for (const std::string &path : paths) {
    Response r = root_get(path);
    EXPECT_EQ(r.status, 404) << path << "\n" << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
  // Writes and deletes by the same paths: refused, or (an absolute path
  // after the prefix, a link's own name) kept inside the storage.
  for (const std::string &path : paths) {
    as(root, "PUT", path + "/planted.txt", "x");
    as(root, "DELETE", path);
  }
  for (const auto &e : std::filesystem::recursive_directory_iterator(s.dir())) {
    const std::string found = e.path().string();
    if (found.find("planted") != std::string::npos) {
      EXPECT_EQ(found.rfind(s.dir() + "/qvdata/files/", 0), 0u) << found;
    }
  }
  // The storage itself is never deleted, however it is named.
  for (const char *path : {"/files", "/files/", "/files/.", "/files/%2e", "/files//", "/files/./"})
    EXPECT_EQ(as(root, "DELETE", path).status, 401) << path;
  // Deleting a planted link removes the link, never what it points to.
  EXPECT_EQ(as(root, "DELETE", "/files/link").body, "true");
  EXPECT_EQ(read_file(outside + "/secret.txt"), "secret");
  EXPECT_FALSE(std::filesystem::is_symlink(s.dir() + "/qvdata/files/secret-link.txt"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator{}), 1);
  EXPECT_TRUE(std::filesystem::is_directory(s.dir() + "/qvdata/files"));
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/qvdata/files/link"));
}

// A web root that holds the server's data directory (the project's own
// directory, say) serves its pages but never the key, the policy or the
// store: not by name, not through a link, not as the login page.
TEST_F(Files, AWebRootThatHoldsTheDataDirectoryKeepsItsFilesOut) {
  write_file(s.dir() + "/index.html", "<h1>project</h1>");
  write_file(s.dir() + "/pages/about.html", "about");
  std::filesystem::create_symlink("qvdata/security", s.dir() + "/keys");
  std::filesystem::create_symlink("../qvdata", s.dir() + "/pages/data");
  std::filesystem::create_symlink("qvdata/security/private_key", s.dir() + "/login.html");
  std::filesystem::create_symlink("qvdata/security/private_key", s.dir() + "/pages/index.html");
  ASSERT_TRUE(s.start({"--webroot=."})) << s.log();
  root = s.login("root", kRootPassword);
  ASSERT_FALSE(root.empty()) << s.log();
  const std::string web = user("webber", "[\"web\"]");
  const std::string key = read_file(s.dir() + "/qvdata/security/private_key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(as(web, "GET", "/").body, "<h1>project</h1>");
  EXPECT_EQ(as(web, "GET", "/pages/about.html").body, "about");
  for (const char *path : {"/qvdata/security/private_key", "/qvdata/security/user_policy.json", "/qvdata/store/abi",
                           "/%71vdata/security/private_key", "/./qvdata//security/private_key", "/qvdata/",
                           "/keys/private_key", "/pages/data/security/private_key", "/login.html", "/pages/"}) {
    Response r = as(web, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find(key), std::string::npos) << path;
  }
  Response anonymous = as("", "GET", "/");
  EXPECT_EQ(anonymous.body.find(key), std::string::npos) << "the login page is no way in";
  // The storage stays reachable as the storage.
  EXPECT_EQ(as(root, "GET", "/files/values.qvb").status, 200);
  ASSERT_EQ(s.stop(), 0);

  // So does a web root that is the data directory, or lies above it.
  for (const char *option : {"--webroot=qvdata", "--webroot=.."}) {
    ASSERT_TRUE(s.start({option})) << s.log();
    root = s.login("root", kRootPassword);
    const std::string below = std::string(option) == "--webroot=.." ? "/" + std::filesystem::path(s.dir()).filename().string() : "";
    for (const std::string &path : {below + "/qvdata/security/private_key", below + "/security/private_key",
                                    std::string("/security/private_key")}) {
      Response r = as(root, "GET", path);
      EXPECT_EQ(r.status, 404) << option << " " << path;
      EXPECT_EQ(r.body.find(key), std::string::npos) << option << " " << path;
    }
    if (std::string(option) == "--webroot=..") {
      EXPECT_EQ(as(root, "GET", below + "/index.html").body, "<h1>project</h1>");
    }
    ASSERT_EQ(s.stop(), 0);
  }
}

TEST_F(Files, UploadListAndDelete) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Upload with Expect: 100-continue, as curl -T sends it.
  {
    Connection c(s.port());
    ASSERT_TRUE(c.send_all("PUT /files/docs/a/report.txt HTTP/1.1\r\nHost: x\r\n" + auth(root) +
                           "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n"));
    Response interim = c.read();
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(c.send_all("hello world"));
    Response done = c.read();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "true");
  }
  EXPECT_EQ(read_file(s.dir() + "/qvdata/files/docs/a/report.txt"), "hello world");
  // A body that comes with the header, a larger one in pieces, odd names.
  EXPECT_EQ(as(root, "PUT", "/files/q%22uote%3C.txt", "<odd>").body, "true");
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = (char)('a' + (i / 1000) % 26);
  EXPECT_EQ(as(root, "PUT", "/files/big.bin", big).body, "true");
  EXPECT_EQ(root_get("/files/big.bin").body, big);
  EXPECT_EQ(as(root, "PUT", "/files/empty.txt", "").body, "true");
  EXPECT_EQ(root_get("/files/empty.txt").header("content-length"), "0");
  // A body in chunks is refused before anything is written.
  write_file(s.dir() + "/qvdata/files/chunked.txt", "kept");
  for (const char *path : {"/files/chunked.txt", "/files/new-chunked.txt"}) {
    Response chunked = s.call(std::string("PUT ") + path + " HTTP/1.1\r\nHost: x\r\n" + auth(root) +
                              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 501) << path;
  }
  EXPECT_EQ(read_file(s.dir() + "/qvdata/files/chunked.txt"), "kept");
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/qvdata/files/new-chunked.txt"));
  EXPECT_EQ(as(root, "PUT", "/", "x").status, 400);
  EXPECT_EQ(as(root, "PUT", "/files/docs", "x").status, 400);  // a directory
  // A path that names a folder is no file name, whether something is there
  // or not.
  for (const char *path : {"/files/fresh/", "/files/docs/a/report.txt/", "/files/docs/new//"}) {
    EXPECT_EQ(as(root, "PUT", path, "x").status, 400) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/qvdata/files/fresh"));
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/qvdata/files/docs/new"));
  EXPECT_EQ(read_file(s.dir() + "/qvdata/files/docs/a/report.txt"), "hello world");

  // Listings.
  EXPECT_EQ(root_get("/files").header("location"), "files/");
  EXPECT_EQ(root_get("/files/docs").header("location"), "docs/");
  EXPECT_EQ(root_get("/files/docs/a").header("location"), "a/");
  Response json = root_get("/files/docs/");
  EXPECT_EQ(json.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.body.find("{\"_type\":\"io.File\",\"path\":\"docs/a/\",\"last_modification\":"), 1u) << json.body;
  Response inner = root_get("/files/docs/a/");
  EXPECT_NE(inner.body.find("\"path\":\"docs/a/report.txt\",\"size\":11"), std::string::npos) << inner.body;
  Response html = root_get("/files/", "Accept: text/html,application/xhtml+xml\r\n");
  EXPECT_EQ(html.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("q&quot;uote&lt;.txt"), std::string::npos);
  EXPECT_EQ(html.body.find("q\"uote<"), std::string::npos);
  EXPECT_NE(html.body.find("(view as json)"), std::string::npos);
  EXPECT_NE(html.body.find("delete_file('./big.bin', this)"), std::string::npos);
  EXPECT_EQ(html.body.find("href='..'"), std::string::npos);  // no parent row at the root
  EXPECT_NE(root_get("/files/docs/", "Accept: text/html\r\n").body.find("href='..'"), std::string::npos);
  Response binary = root_get("/files/docs/a/", "Accept: application/octet-stream\r\n");
  EXPECT_EQ(binary.header("content-type"), "application/octet-stream");
  ASSERT_GE(binary.body.size(), 16u);
  uint32_t count = 0;
  memcpy(&count, binary.body.data() + 12, 4);
  EXPECT_EQ(count, 1u);

  // Deletes: a tree, then nothing there.
  EXPECT_EQ(as(root, "DELETE", "/files/docs").body, "true");
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/qvdata/files/docs"));
  EXPECT_EQ(as(root, "DELETE", "/files/docs").status, 404);
  EXPECT_EQ(as("", "DELETE", "/files/big.bin").status, 401);
  EXPECT_TRUE(std::filesystem::exists(s.dir() + "/qvdata/files/big.bin"));

  // The task folders in the storage are the tasks' own: their parameters
  // decide what a task runs as its owner.
  const std::string params = s.dir() + "/qvdata/files/1/tasks/7/params.json";
  std::filesystem::create_directories(s.dir() + "/qvdata/files/1/tasks/7");
  write_file(params, "[1]");
  // Also spelled with encoded or doubled separators, dot segments or an
  // encoded name.
  for (const char *path : {"/files/1/tasks/7/params.json", "/files/1/tasks/8/params.json", "/files/1/tasks",
                           "/files/1/%74asks/7/params.json", "/files//1/tasks/7/params.json",
                           "/files/1//tasks/7/params.json", "/files/./1/tasks/7/params.json",
                           "/files/1/./tasks/7/params.json", "/files/1/tasks%2f7/params.json",
                           "/files/%31/tasks/7/params.json", "/files/1/tasks/7/../7/params.json"})
    EXPECT_NE(as(root, "PUT", path, "[2]").status, 200) << path;
  for (const char *path : {"/files/1/tasks/7/params.json", "/files/1/tasks/7", "/files/1/tasks", "/files/1"})
    EXPECT_NE(as(root, "DELETE", path).status, 200) << path;
  EXPECT_EQ(read_file(params), "[1]");
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/qvdata/files/1/tasks/8"));
  // Other folders of the user stay theirs to change.
  EXPECT_EQ(as(root, "PUT", "/files/1/notes.txt", "n").body, "true");
  EXPECT_EQ(as(root, "DELETE", "/files/1/notes.txt").body, "true");
}

// The redirect of a directory named without its '/' stays on the server
// whatever the name: a browser reads a backslash as a slash and a name with
// a ':' as a scheme, so such a name would send it to another site. The
// Location, followed, lists the directory.
TEST_F(Files, RedirectsToADirectoryStayOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char *name;
    const char *request;
    const char *location;
  } kCases[] = {
      {"\\\\elsewhere.example", "%5C%5Celsewhere.example", "%5C%5Celsewhere.example/"},
      {"\\elsewhere.example", "%5Celsewhere.example", "%5Celsewhere.example/"},
      {"https:elsewhere.example", "https:elsewhere.example", "https%3Aelsewhere.example/"},
      {"a b#c?d%e", "a%20b%23c%3Fd%25e", "a%20b%23c%3Fd%25e/"},
      {"plain-name_1.~x", "plain-name_1.~x", "plain-name_1.~x/"},
      // An encoded slash stays in the last segment that the client replaces.
      {"outer/inner", "outer%2Finner", "outer%2Finner/"},
      {"outer/inner", "outer%2finner", "outer%2Finner/"},
  };
  for (const auto &c : kCases) {
    write_file(s.dir() + "/qvdata/files/up/" + c.name + "/in.txt", "in");
    Response r = root_get(std::string("/files/up/") + c.request);
    EXPECT_EQ(r.status, 301) << c.name;
    EXPECT_EQ(r.header("location"), c.location) << c.name;
    Response listed = root_get(std::string("/files/up/") + c.location);
    EXPECT_EQ(listed.status, 200) << c.name;
    EXPECT_NE(listed.body.find("in.txt"), std::string::npos) << c.name << ": " << listed.body;
  }
}

// A page or a drawing that a client uploaded runs no script in the browser
// of whoever opens it (an administrator's session would lend it every
// right): its answer carries a sandbox policy. Pages of the web root, and
// other files of the storage, are answered as ever.
TEST_F(Files, UploadedPagesRunNoScript) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string writer = user("writer", "[\"files.read\", \"files.write\"]");
  const std::string page = "<script>fetch('/runtime::UserRole::set', {method: 'POST'})</script>";
  const struct {
    const char *path;
    bool sandboxed;
  } kCases[] = {
      {"/files/2/page.html", true}, {"/files/2/page.htm", true},  {"/files/2/drawing.svg", true},
      {"/files/2/page.txt", false}, {"/files/2/page.json", false}, {"/files/2/logo.png", false},
  };
  for (const auto &c : kCases) {
    ASSERT_EQ(as(writer, "PUT", c.path, page).body, "true") << c.path;
    Response r = root_get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, page) << c.path;
    EXPECT_EQ(r.header("content-security-policy"), c.sandboxed ? "sandbox" : "") << c.path;
  }
  for (const char *path : {"/index.html", "/logo.svg", "/docs/"})
    EXPECT_EQ(root_get(path).header("content-security-policy"), "") << path;
}

// The binary listing holds, after its header, the Array's type index and
// count, the File values one after the other and nothing else: the values,
// stored behind a header as a .qvb file, read back as those Files.
TEST_F(Files, BinaryListingsHoldTheirEntriesOnly) {
  write_file(s.dir() + "/qvdata/files/bin/a.txt", "a");
  write_file(s.dir() + "/qvdata/files/bin/sub/b.txt", "bb");
  write_file(s.dir() + "/qvdata/files/bin/c.txt", "ccc");
  ASSERT_NO_FATAL_FAILURE(start());
  Response listing = root_get("/files/bin/", "Accept: application/octet-stream\r\n");
  ASSERT_EQ(listing.status, 200);
  ASSERT_GE(listing.body.size(), 16u);
  uint32_t count = 0;
  memcpy(&count, listing.body.data() + 12, 4);
  EXPECT_EQ(count, 3u);
  const std::string values = listing.body.substr(0, 8) + listing.body.substr(16);
  ASSERT_EQ(as(root, "PUT", "/files/listed.qvb", values).body, "true");
  Response view = root_get("/files/listed.qvb?json");
  ASSERT_EQ(view.status, 200) << view.body;
  std::vector<std::string> lines;
  std::istringstream in(view.body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << view.body;
  std::set<std::string> paths;
  for (const std::string &line : lines) {
    EXPECT_EQ(line.rfind("{\"_type\":\"io.File\",\"path\":\"bin/", 0), 0u) << line;
    const size_t at = line.find("\"path\":\"") + 8;
    paths.insert(line.substr(at, line.find('"', at) - at));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"bin/a.txt", "bin/sub/", "bin/c.txt"}));
}

TEST_F(Files, QvbValuesAsJson) {
  write_file(s.dir() + "/qvdata/files/short.qvb", "abc");
  ASSERT_NO_FATAL_FAILURE(start());
  Response view = root_get("/files/values.qvb?json");
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(view.body, "{\"_type\":\"project.Reading\",\"sensor\":\"north\",\"value\":1.5}\n42\n");
  EXPECT_EQ(root_get("/files/values.qvb").header("content-type"), "application/octet-stream");
  // Shorter than a header: shown as the file it is.
  Response small = root_get("/files/short.qvb?json");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "abc");
  // A header of a newer ABI version, and values cut short: 500.
  std::string values = read_file(s.dir() + "/qvdata/files/values.qvb");
  std::string newer = values;
  newer[4] = (char)0xff;
  newer[5] = (char)0xff;
  write_file(s.dir() + "/qvdata/files/newer.qvb", newer);
  EXPECT_EQ(root_get("/files/newer.qvb?json").status, 500);
  EXPECT_EQ(root_get("/files/newer.qvb").body, newer);
  write_file(s.dir() + "/qvdata/files/cut.qvb", values.substr(0, values.size() - 3));
  EXPECT_EQ(root_get("/files/cut.qvb?json").status, 500);
}

TEST_F(Files, PermissionsOfTheStorage) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string reader = user("reader", "[\"files.read\"]");        // id 2
  const std::string writer = user("writer", "[\"files.read\",\"files.write\"]");  // id 3
  const std::string web = user("visitor", "[\"web\"]");                 // id 4
  const std::string all_reader = user("auditor", "[\"files.all.read\"]");  // id 5
  const std::string all_writer = user("keeper", "[\"files.all.read\",\"files.all.write\"]");  // id 6
  ASSERT_FALSE(reader.empty());
  ASSERT_FALSE(all_writer.empty());
  const std::string files = s.dir() + "/qvdata/files/";
  write_file(files + "a.txt", "a");
  write_file(files + "2/mine.txt", "reader's");
  write_file(files + "3/mine.txt", "writer's");
  write_file(files + "1/tasks/2/params.json", "[1]");
  write_file(files + "1/tasks/2/log", "task log");
  write_file(files + "3/tasks/9/log", "writer's task log");

  // Reading: files.read reaches the caller's own folder only, as the io
  // natives do; files.all.read the whole storage.
  const struct {
    const std::string *token;
    const char *path;
    int status;
    const char *body;
  } kReads[] = {
      {&root, "/files/a.txt", 200, "a"},
      {&all_reader, "/files/a.txt", 200, "a"},
      {&all_reader, "/files/3/mine.txt", 200, "writer's"},
      {&all_reader, "/files/1/tasks/2/log", 200, "task log"},
      {&reader, "/files/2/mine.txt", 200, "reader's"},
      {&reader, "/files/./2//mine.txt", 200, "reader's"},
      {&writer, "/files/3/mine.txt", 200, "writer's"},
      {&writer, "/files/3/tasks/9/log", 200, "writer's task log"},
      {&reader, "/files/a.txt", 404, ""},
      {&reader, "/files/3/mine.txt", 404, ""},
      {&reader, "/files/%33/mine.txt", 404, ""},
      {&reader, "/files/1/tasks/2/params.json", 404, ""},
      {&reader, "/files/1/tasks/2/log", 404, ""},
      {&reader, "/files/1/tasks/2/", 404, ""},
      {&reader, "/files/3/", 404, ""},
      {&reader, "/files/", 404, ""},  // the storage root: not the caller's folder
      {&reader, "/files/22/", 404, ""},  // a folder whose name begins with the id
      {&writer, "/files/2/mine.txt", 404, ""},
      {&web, "/files/a.txt", 404, ""},
      {&web, "/files/4/", 404, ""},
  };
  for (const auto &c : kReads) {
    Response r = as(*c.token, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  EXPECT_EQ(as("", "GET", "/files/a.txt").status, 404);
  EXPECT_EQ(as(web, "GET", "/app.js").status, 200);
  EXPECT_EQ(as(reader, "GET", "/app.js").status, 404);
  // The own folder's listing names its files by their storage paths.
  Response listing = as(reader, "GET", "/files/2/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("\"path\":\"2/mine.txt\""), std::string::npos) << listing.body;
  EXPECT_EQ(as(reader, "GET", "/files/2").header("location"), "2/");

  // Writing: 401 anonymous, 403 for a known user without the permission
  // or outside its own folder; files.all.write anywhere but the task
  // folders.
  const struct {
    const std::string *token;
    const char *path;
    int status;
  } kWrites[] = {
      {&writer, "/files/3/new.txt", 200},
      {&writer, "/files/3/deep/er/new.txt", 200},
      {&all_writer, "/files/2/from-keeper.txt", 200},
      {&all_writer, "/files/top.txt", 200},
      {&reader, "/files/2/new.txt", 403},
      {&writer, "/files/b.txt", 403},
      {&writer, "/files/2/mine.txt", 403},
      {&writer, "/files/1/tasks/2/params.json", 403},
      {&writer, "/files/1/tasks/2/log", 403},
      {&writer, "/files/33/new.txt", 403},
      {&writer, "/files/3", 400},                // its folder itself
      {&writer, "/files/3/tasks/9/log", 400},    // its own task folders stay the tasks'
      {&all_writer, "/files/1/tasks/2/log", 400},
  };
  for (const auto &c : kWrites) {
    Response r = as(*c.token, "PUT", c.path, "w");
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "true") << c.path;
    }
  }
  EXPECT_EQ(as("", "PUT", "/files/b.txt", "b").status, 401);
  EXPECT_EQ(read_file(files + "2/mine.txt"), "reader's");
  EXPECT_EQ(read_file(files + "1/tasks/2/params.json"), "[1]");
  EXPECT_EQ(read_file(files + "1/tasks/2/log"), "task log");
  EXPECT_EQ(read_file(files + "3/deep/er/new.txt"), "w");
  EXPECT_EQ(read_file(files + "2/from-keeper.txt"), "w");
  EXPECT_FALSE(std::filesystem::exists(files + "b.txt"));
  EXPECT_FALSE(std::filesystem::exists(files + "33"));
  // A writer's first upload makes its folder.
  const std::string fresh = user("newcomer", "[\"files.write\"]");  // id 7
  EXPECT_EQ(as(fresh, "PUT", "/files/7/first.txt", "1").body, "true");
  EXPECT_EQ(read_file(files + "7/first.txt"), "1");

  // Links planted in the storage do not widen the reach: neither a user's
  // folder that is a link to another one, nor a link out of its own folder.
  const std::string linked = user("linked", "[\"files.read\",\"files.write\"]");  // id 8
  std::filesystem::create_directory_symlink("2", files + "8");
  std::filesystem::create_directory_symlink("../3", files + "2/out");
  EXPECT_EQ(as(linked, "GET", "/files/8/mine.txt").status, 404);
  EXPECT_EQ(as(linked, "GET", "/files/8/").status, 404);
  EXPECT_EQ(as(linked, "PUT", "/files/8/planted.txt", "p").status, 403);
  EXPECT_EQ(as(reader, "GET", "/files/2/out/mine.txt").status, 404);
  EXPECT_FALSE(std::filesystem::exists(files + "2/planted.txt"));

  // Deleting: 401 outside the caller's reach.
  for (const char *path : {"/files/a.txt", "/files/2/mine.txt", "/files/2", "/files/1/tasks/2/log", "/files/1"})
    EXPECT_EQ(as(writer, "DELETE", path).status, 401) << path;
  EXPECT_EQ(as(reader, "DELETE", "/files/2/mine.txt").status, 401);
  EXPECT_EQ(read_file(files + "2/mine.txt"), "reader's");
  EXPECT_EQ(read_file(files + "a.txt"), "a");
  EXPECT_EQ(as(writer, "DELETE", "/files/3/new.txt").body, "true");
  EXPECT_EQ(as(writer, "DELETE", "/files/3/deep").body, "true");
  EXPECT_FALSE(std::filesystem::exists(files + "3/deep"));
  EXPECT_EQ(as(all_writer, "DELETE", "/files/2/from-keeper.txt").body, "true");

  // The listing page offers deletes to writers only.
  EXPECT_EQ(as(reader, "GET", "/files/2/", "", "Accept: text/html\r\n").body.find("delete_file('"), std::string::npos);
  EXPECT_NE(as(writer, "GET", "/files/3/", "", "Accept: text/html\r\n").body.find("delete_file('./mine.txt'"),
            std::string::npos);
}

// The temporary files of uploads in a folder.
std::vector<std::string> temporaries(const std::string &dir) {
  std::vector<std::string> found;
  if (!std::filesystem::is_directory(dir)) return found;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".qvupload-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Polls until `done` holds or a generous deadline passes.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(Files, AnUploadReplacesItsTargetOnlyWhenComplete) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string dir = s.dir() + "/qvdata/files/kept";
  const std::string target = dir + "/report.txt";
  const std::string old_content = "the complete old report";
  write_file(target, old_content);
  const std::string head = "PUT /files/kept/report.txt HTTP/1.1\r\nHost: x\r\n" + auth(root);

  // A client that leaves in the middle of its body.
  {
    Connection c(s.port());
    ASSERT_TRUE(c.send_all(head + "Content-Length: 1000\r\n\r\n" + std::string(100, 'n')));
    ASSERT_TRUE(eventually([&] { return temporaries(dir).size() == 1; }));
    // While the body comes, the target is its old self and the temporary
    // file is neither listed nor served.
    EXPECT_EQ(read_file(target), old_content);
    EXPECT_EQ(root_get("/files/kept/report.txt").body, old_content);
    Response list = root_get("/files/kept/");
    EXPECT_EQ(list.body.find(".qvupload-"), std::string::npos) << list.body;
    EXPECT_EQ(root_get("/files/kept/", "Accept: text/html\r\n").body.find(".qvupload-"), std::string::npos);
    const std::string temp = temporaries(dir)[0];
    EXPECT_EQ(root_get("/files/kept/" + temp).status, 404);
    EXPECT_EQ(as(root, "DELETE", "/files/kept/" + temp).status, 401);
    EXPECT_EQ(as(root, "PUT", "/files/kept/" + temp, "x").status, 400);
    EXPECT_EQ(as(root, "PUT", "/files/kept/" + temp + "/x", "x").status, 400);
  }
  EXPECT_TRUE(eventually([&] { return temporaries(dir).empty(); }));
  EXPECT_EQ(read_file(target), old_content);

  // Two uploads of the same path at once: the file is one of them whole.
  const std::string a(200000, 'a'), b(200000, 'b');
  Connection first(s.port()), second(s.port());
  const std::string length = "Content-Length: " + std::to_string(a.size()) + "\r\n\r\n";
  ASSERT_TRUE(first.send_all(head + length + a.substr(0, 1000)));
  ASSERT_TRUE(second.send_all(head + length + b.substr(0, 50000)));
  ASSERT_TRUE(eventually([&] { return temporaries(dir).size() == 2; }));
  ASSERT_TRUE(first.send_all(a.substr(1000)));
  EXPECT_EQ(first.read().body, "true");
  EXPECT_EQ(read_file(target), a);
  ASSERT_TRUE(second.send_all(b.substr(50000)));
  EXPECT_EQ(second.read().body, "true");
  EXPECT_EQ(read_file(target), b);
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST_F(Files, AnUploadCutByAKilledServerLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string dir = s.dir() + "/qvdata/files/kept";
  write_file(dir + "/report.txt", "old");
  {
    Connection c(s.port());
    ASSERT_TRUE(c.send_all("PUT /files/kept/report.txt HTTP/1.1\r\nHost: x\r\n" + auth(root) +
                           "Content-Length: 1000\r\n\r\nnew"));
    ASSERT_TRUE(eventually([&] { return temporaries(dir).size() == 1; }));
    s.stop(SIGKILL);
  }
  ASSERT_EQ(temporaries(dir).size(), 1u);
  ASSERT_TRUE(s.start({"--webroot=www"})) << s.log();
  EXPECT_TRUE(temporaries(dir).empty());
  EXPECT_EQ(read_file(dir + "/report.txt"), "old");
  EXPECT_EQ(root_get("/files/kept/report.txt").body, "old");
}

}  // namespace
