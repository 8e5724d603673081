// The HTTP client against local stand-in servers: plain HTTP and HTTPS
// with test certificates trusted through SSL_CERT_FILE; the exact request
// text, JSON and text bodies, the caller's headers, getFile into the
// project folder; refused requests, statuses, refused connections, wrong
// and untrusted certificates, silent servers, cut and oversized bodies.
#include <gtest/gtest.h>

#include "lib/io/http_client.h"
#include "lib/io/tls_client.h"
#include "tests/io/io_fixture.h"
#include "tests/io/stand_in.h"
#include "tests/support/exhaust_memory.h"

extern "C" {
void qv_io_Http__get(qv_machine_t *m);
void qv_io_Http__post(qv_machine_t *m);
void qv_io_Http__put(qv_machine_t *m);
void qv_io_Http__getFile(qv_machine_t *m);
}

namespace {

using namespace io_test;

const std::string kScript = QV_SOURCE_DIR "/tests/io/http_stand_in.py";

// The certificates and the four servers, shared by the tests.
struct Services {
  stand_in::TempDir dir;
  stand_in::Pki pki{dir.path};
  std::unique_ptr<stand_in::Server> plain, tls, other, rogue;
  std::string log;
  Services() {
    log = dir.path + "/requests.log";
    plain.reset(new stand_in::Server(dir.path, "plain", kScript, {log}));
    tls.reset(new stand_in::Server(dir.path, "tls", kScript,
                                   {log, pki.path("localhost.pem"), pki.path("localhost.key")}));
    other.reset(new stand_in::Server(dir.path, "other", kScript, {log, pki.path("other.pem"), pki.path("other.key")}));
    rogue.reset(new stand_in::Server(dir.path, "rogue", kScript,
                                     {log, pki.path("rogue-localhost.pem"), pki.path("rogue-localhost.key")}));
    setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
    started = qv_ssl_ca__start();
  }
  ~Services() {
    if (started) qv_ssl_ca__stop();
  }
  bool started = false;
  bool ready() const { return pki.ok && started && plain->port && tls->port && other->port && rogue->port; }
};

Services *g_services = nullptr;

class HttpClientTest : public IoTest {
 protected:
  static void SetUpTestSuite() {
    if (g_services == nullptr) g_services = new Services();
  }
  static void TearDownTestSuite() {
    delete g_services;
    g_services = nullptr;
  }
  void SetUp() override {
    IoTest::SetUp();
    ASSERT_TRUE(g_services->pki.ok) << "openssl could not make the test certificates";
    ASSERT_TRUE(g_services->ready()) << "a stand-in server did not start";
    qv_net_limits = {10000, 30000};
  }
  void TearDown() override {
    qv_net_limits = {10000, 30000};
    IoTest::TearDown();
  }

  static std::string plain(const std::string &path) {
    return "http://127.0.0.1:" + std::to_string(g_services->plain->port) + path;
  }
  static std::string tls(const std::string &path, int port = 0) {
    return "https://localhost:" + std::to_string(port ? port : g_services->tls->port) + path;
  }

  // A GET whose result is its text (a String) or JSON, or "error <code>: <message>".
  std::string fetch(const std::string &url, Val headers = Null()) {
    return outcome(call_static(qv_io_Http__get, {S(url), headers}));
  }
  std::string post(qv_native_fn fn, const std::string &url, Val body, Val headers = Null()) {
    return outcome(call_static(fn, {S(url), body, headers}));
  }
  std::string outcome(Val r) {
    std::string s = code != 0 ? "error " + std::to_string(code) + ": " + message : json(r);
    if (code == 0 && r.tag == QV_OBJECT && ((qv_object_t *)r.v)->type == qv_core_String) s = text(r);
    drop(r);
    return s;
  }

  // An Array of HttpHeader (one reference, the caller's).
  qv_object_t *headers(std::initializer_list<std::pair<std::string, std::string>> list) {
    qv_object_t *a = qv_core_array__create_with_capacity(4);
    for (const auto &[name, value] : list) {
      qv_object_t *h = object("io.HttpHeader");
      qv_object_t *n = qv_core_string__create_from(name.data(), name.size());
      qv_object_t *v = qv_core_string__create_from(value.data(), value.size());
      EXPECT_TRUE(qv_object__set_at(h, 0, (uint64_t)n, QV_OBJECT, m));
      EXPECT_TRUE(qv_object__set_at(h, 1, (uint64_t)v, QV_OBJECT, m));
      qv_object__un_mark(n, m);
      qv_object__un_mark(v, m);
      EXPECT_TRUE(qv_core_array__add_slot(a, (uint64_t)h, QV_OBJECT, m));
      qv_object__un_mark(h, m);
    }
    return a;
  }
};

TEST_F(HttpClientTest, BodiesAsTextAndJson) {
  for (const std::string &base : {plain(""), tls("")}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(fetch(base + "/text"), "hello");
    // application/json with a charset parameter: a decoded value.
    Val r = call_static(qv_io_Http__get, {S(base + "/json"), Null()});
    ASSERT_EQ(code, 0u) << message;
    ASSERT_EQ(r.tag, QV_OBJECT);
    EXPECT_EQ(((qv_object_t *)r.v)->type, qv_core_Array);
    EXPECT_EQ(json(r), "[1,2]");
    drop(r);
    // A body that claims JSON but does not decode stays text.
    EXPECT_EQ(fetch(base + "/badjson"), "[1,");
    // A length right-aligned in its field, as a Quivane server writes it.
    EXPECT_EQ(fetch(base + "/padded"), "[42]");
  }
}

TEST_F(HttpClientTest, ChunkedBodiesAreDecoded) {
  std::string expected(300000, '\0');
  for (size_t i = 0; i < expected.size(); i++) expected[i] = (char)(i % 251);
  for (const std::string &base : {plain(""), tls("")}) {
    SCOPED_TRACE(base);
    // The coding wins over a Content-Length that came with it.
    EXPECT_EQ(fetch(base + "/chunked"), "hello");
    EXPECT_EQ(fetch(base + "/chunked-json"), "[1,2]");
    EXPECT_EQ(fetch(base + "/chunked-file"), expected);
    drop(call_static(qv_io_Http__getFile, {S(base + "/chunked-file"), S("dl/chunked.bin"), Null()}));
    ASSERT_EQ(code, 0u) << message;
    EXPECT_EQ(IoTest::get("dl/chunked.bin"), expected);
  }
}

TEST_F(HttpClientTest, BrokenFramingFails) {
  const struct {
    const char *path, *why;
  } cases[] = {
      {"/chunked-cut", "connection closed within the chunked body after 3 bytes"},
      {"/chunked-bad", "invalid chunked body in the response"},
      {"/chunked-gzip", "unsupported Transfer-Encoding in the response: gzip, chunked"},
      {"/length-bad", "invalid Content-Length in the response: 5x"},
      {"/length-two", "invalid Content-Length in the response: 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const std::string r = fetch(plain(c.path));
    EXPECT_EQ(r.rfind(std::string("error 20: ") + c.why + " can't execute http request to", 0), 0u) << r;
    drop(call_static(qv_io_Http__getFile, {S(plain(c.path)), S("dl/broken.bin"), Null()}));
    EXPECT_EQ(code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
  }
}

TEST_F(HttpClientTest, RequestText) {
  const std::string p = std::to_string(g_services->plain->port);
  const std::string t = std::to_string(g_services->tls->port);
  const std::string get_head = "User-Agent: Quivane/1.0\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 0\r\n\r\n";
  // With and without a scheme, a query, spaces around the URL.
  EXPECT_EQ(fetch(plain("/echo?b=1")), "GET /echo?b=1 HTTP/1.0\r\n" + get_head);
  EXPECT_EQ(fetch("127.0.0.1:" + p + "/echo?b=1"), "GET /echo?b=1 HTTP/1.0\r\n" + get_head);
  EXPECT_EQ(fetch("  " + plain("/echo") + "  "), "GET /echo HTTP/1.0\r\n" + get_head);
  // A query right after the host or the port: the target "/" and the query.
  EXPECT_EQ(fetch(plain("?b=1")), "GET /?b=1 HTTP/1.0\r\n" + get_head);
  // An https URL with nothing after the host: the target "/", the port written.
  EXPECT_EQ(fetch(tls("")),
            "GET / HTTP/1.0\r\nUser-Agent: Quivane/1.0\r\nHost: localhost:" + t + "\r\nContent-Length: 0\r\n\r\n");
  // POST of a String: its bytes, the length right-aligned in 16 characters.
  auto abc = S("abc");
  EXPECT_EQ(post(qv_io_Http__post, plain("/echo"), abc),
            "POST /echo HTTP/1.0\r\nUser-Agent: Quivane/1.0\r\nHost: 127.0.0.1:" + p +
                "\r\nContent-Length:                3\r\nContent-Type: application/json\r\n\r\nabc");
  // PUT of a value: its JSON.
  Val body = parse("{\"a\":[1,2.5,\"x\"]}");
  const std::string put = post(qv_io_Http__put, tls("/echo"), body);
  drop(body);
  EXPECT_NE(put.find("PUT /echo HTTP/1.0\r\n"), std::string::npos) << put;
  EXPECT_NE(put.find("Content-Length:               17\r\n"), std::string::npos) << put;
  EXPECT_EQ(put.substr(put.size() - 17), "{\"a\":[1,2.5,\"x\"]}");
}

TEST_F(HttpClientTest, CallerHeadersAreSent) {
  qv_object_t *h = headers({{"Authorization", "Bearer t0k"}, {"Content-Type", "text/plain"}, {"X-Empty", ""}});
  auto body = S("hi");
  const std::string echo = post(qv_io_Http__post, plain("/echo"), body, Obj(h));
  qv_object__un_mark(h, m);
  EXPECT_NE(echo.find("\r\nAuthorization: Bearer t0k\r\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\r\nX-Empty: \r\n"), std::string::npos) << echo;
  // The caller's Content-Type replaces the client's own.
  EXPECT_NE(echo.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("application/json"), std::string::npos) << echo;
}

TEST_F(HttpClientTest, SmugglingIsRefusedBeforeSending) {
  const std::string before = stand_in::slurp(g_services->log);
  struct Case {
    std::string url;
    std::pair<std::string, std::string> header;
    const char *reason;
  };
  const Case cases[] = {
      {plain("/echo\r\nX-Injected: 1"), {"", ""}, "path holds a space or a control character"},
      {plain("/echo HTTP/1.1\r\n\r\nGET /Injected"), {"", ""}, "path holds a space or a control character"},
      {plain("/echo?a=\n"), {"", ""}, "path holds a space or a control character"},
      {"http://127.0.0.1\r\nX-Injected:1/echo", {"", ""}, "invalid host"},
      {std::string("http://127.0.0.1\0x/echo", 24), {"", ""}, "invalid host"},
      {"http:///echo", {"", ""}, "no host"},
      // Not a request to the host "user" for the path "pw@...".
      {"http://user:pw@127.0.0.1:" + std::to_string(g_services->plain->port) + "/echo", {"", ""},
       "user information in the url is not supported"},
      {plain("/echo"), {"X-A", "v\r\nX-Injected: 1"}, "holding a CR, LF or NUL byte"},
      {plain("/echo"), {"X-A", std::string("v\0w", 3)}, "holding a CR, LF or NUL byte"},
      {plain("/echo"), {"X-Injected: 1\r\nX-A", "v"}, "is not a valid header name"},
      {plain("/echo"), {"", "v"}, "is not a valid header name"},
      {plain("/echo"), {"content-length", "0"}, "is set by the client itself"},
      {plain("/echo"), {"Transfer-Encoding", "chunked"}, "is set by the client itself"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    qv_object_t *h = c.header.second.empty() && c.header.first.empty() ? nullptr : headers({c.header});
    const std::string r = fetch(c.url, h ? Obj(h) : Null());
    if (h) qv_object__un_mark(h, m);
    EXPECT_EQ(r.rfind("error 20: ", 0), 0u) << r;
    EXPECT_NE(r.find(c.reason), std::string::npos) << r;
    EXPECT_NE(r.find("can't execute http request to "), std::string::npos) << r;
    // Control bytes of the URL are not copied into the message.
    EXPECT_EQ(r.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << r;
  }
  // Headers that are not HttpHeaders.
  qv_object_t *a = qv_core_array__create_with_capacity(1);
  qv_core_array__add_slot(a, 7, QV_INT, m);
  const std::string r = fetch(plain("/echo"), Obj(a));
  qv_object__un_mark(a, m);
  EXPECT_NE(r.find("header 0 is not an HttpHeader"), std::string::npos) << r;
  // Nothing reached the server.
  EXPECT_EQ(stand_in::slurp(g_services->log), before);
}

TEST_F(HttpClientTest, FailuresSayWhy) {
  const std::string p = std::to_string(g_services->plain->port);
  const int closed = stand_in::closed_port();
  qv_net_limits.io_ms = 1000;
  struct Case {
    std::string url;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {plain("/status/201"),
       {"response status: HTTP/1.0 201 Status", "can't execute http request to 127.0.0.1:" + p +
                                                    "/status/201 with port: " + p}},
      {plain("/status/301"), {"response status: HTTP/1.0 301"}},
      {plain("/status/404"), {"response status: HTTP/1.0 404"}},
      {"http://127.0.0.1:" + std::to_string(closed) + "/x",
       {"net_connect failed", "connecting to 127.0.0.1:" + std::to_string(closed), "Connection refused"}},
      {tls("/text", g_services->other->port), {"ssl_get_verify_result failed", "Common Name (CN)"}},
      {tls("/text", g_services->rogue->port), {"ssl_get_verify_result failed", "not correctly signed by the trusted CA"}},
      // An IPv6 address in brackets.
      {"http://[::1]:" + std::to_string(closed) + "/x", {"net_connect failed", "connecting to ::1:" + std::to_string(closed)}},
      // TLS to a plain server, and plain HTTP to a TLS one.
      {"https://127.0.0.1:" + p + "/text", {"ssl_handshake"}},
      {plain("/short"), {"connection closed after 10 of 100 body bytes"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    const std::string r = fetch(c.url);
    EXPECT_EQ(r.rfind("error 20: ", 0), 0u) << r;
    for (const std::string &part : c.parts) EXPECT_NE(r.find(part), std::string::npos) << r;
  }
}

TEST_F(HttpClientTest, SilentServerTimesOut) {
  qv_net_limits.io_ms = 300;
  for (const std::string &url : {plain("/silent"), tls("/silent")}) {
    SCOPED_TRACE(url);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = fetch(url);
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(r.find("read timed out after 300 ms"), std::string::npos) << r;
    EXPECT_LT(spent, std::chrono::seconds(5));
  }
  // A TLS client at a server that never answers the handshake.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t n = sizeof a;
  getsockname(fd, (sockaddr *)&a, &n);
  const std::string r = fetch("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  close(fd);
  EXPECT_NE(r.find("ssl_handshake timed out after 300 ms"), std::string::npos) << r;
}

TEST_F(HttpClientTest, BodiesInMemoryAreBounded) {
  for (const char *path : {"/big", "/big-unsized"}) {
    SCOPED_TRACE(path);
    const std::string url = plain(path);
    qv_http_request_t req{};
    req.method = QV_HTTP_GET;
    qv_http_url__parse(&req, url.data(), (uint32_t)url.size());
    req.body_switch = -1;
    req.output_fd = -1;
    req.max_body = 1000;
    qv_buffer_t buf{};
    bool is_json = true;
    qv_machine__reset_call(m);
    qv_http_do_call_internal(m, &req, &is_json, &buf);
    EXPECT_EQ(m->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
    const std::string msg((const char *)m->error_msg.data, m->error_msg.size);
    EXPECT_NE(msg.find("the limit of 1000 bytes"), std::string::npos) << msg;
    EXPECT_FALSE(is_json);
    qv_free_tls(buf.data, buf.capacity);
    qv_machine__reset_call(m);
    // Under the default bound the whole body arrives.
    EXPECT_EQ(fetch(url), std::string(100000, 'x'));
  }
}

// A body the memory for which cannot be had fails the call; the process goes on.
TEST_F(HttpClientTest, ABodyWithoutMemoryForItIsAnError) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  for (const char *path : {"/big", "/big-unsized"}) {
    SCOPED_TRACE(path);
    const std::string url = plain(path);
    // Small allocations are left: the request is made; the body read as it
    // comes has no room, and the one whose length is known has no String.
    const int status = test_support::with_memory_exhausted({1u << 20, 64u << 10}, [&]() {
      const std::string got = fetch(url);
      const std::string expected = strcmp(path, "/big") == 0
                                       ? "error 20: http response: out of memory"
                                       : "error 20: out of memory for the response can't execute http request to";
      if (got.rfind(expected, 0) != 0) {
        fprintf(stderr, "%s\n", got.substr(0, 300).c_str());
        return 1;
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST_F(HttpClientTest, GetFileStreamsIntoTheProjectFolder) {
  std::string expected(300000, '\0');
  for (size_t i = 0; i < expected.size(); i++) expected[i] = (char)(i % 251);
  for (const std::string &url : {plain("/file"), tls("/file")}) {
    SCOPED_TRACE(url);
    drop(call_static(qv_io_Http__getFile, {S(url), S("dl/sub/f.bin"), Null()}));
    ASSERT_EQ(code, 0u) << message;
    EXPECT_EQ(IoTest::get("dl/sub/f.bin"), expected);
  }
  // The file is replaced, not appended to.
  drop(call_static(qv_io_Http__getFile, {S(plain("/text")), S("dl/sub/f.bin"), Null()}));
  EXPECT_EQ(IoTest::get("dl/sub/f.bin"), "hello");
  // Only where programs may write.
  for (const char *bad : {"../escape.bin", "/tmp/qv_http_abs.bin", "dl/../../escape.bin"}) {
    SCOPED_TRACE(bad);
    drop(call_static(qv_io_Http__getFile, {S(plain("/file")), S(bad), Null()}));
    EXPECT_EQ(code, (uint32_t)QV_ERROR_FORBIDDEN) << message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/../escape.bin"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/qv_http_abs.bin"));
  // A failed call is an error.
  drop(call_static(qv_io_Http__getFile, {S(plain("/status/500")), S("dl/err.bin"), Null()}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_NE(message.find("response status: HTTP/1.0 500"), std::string::npos) << message;
}

}  // namespace
