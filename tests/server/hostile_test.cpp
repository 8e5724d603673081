// Clients that misbehave cannot stop the server or keep others out: after
// each, a normal request is still answered.
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <random>

#include "server_fixture.h"

using namespace server_test;

namespace {

const char kProject[] = R"(@expose
@permission("public")
fn add(a: int, b: int): int {
  return a + b;
}

@expose
@permission("sys.exe")
fn admin(): int {
  return 7;
}
)";

class Hostile : public ::testing::Test {
 protected:
  Served s{kProject};

  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  }
  void start(const std::vector<std::string> &options = {}) { ASSERT_TRUE(s.start(options)) << s.log(); }
  void still_serves() {
    Response r = s.call("/add", "[40, 2]");
    EXPECT_EQ(r.status, 200) << s.log();
    EXPECT_EQ(r.body, "42");
  }
};

TEST_F(Hostile, SlowHeadersAndBodiesDoNotBlockOthers) {
  ASSERT_NO_FATAL_FAILURE(start({"--io_workers=2"}));  // one io thread for everyone
  Connection slow_header(s.port()), slow_body(s.port());
  ASSERT_TRUE(slow_header.send_all("POST /add HTTP/1.1\r\nHost: x\r\nContent-Le"));
  ASSERT_TRUE(slow_body.send_all("POST /add HTTP/1.1\r\nContent-Length: 8\r\n\r\n[40,"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  still_serves();
  // Both finish later and are answered.
  ASSERT_TRUE(slow_header.send_all("ngth: 6\r\n\r\n[1, 1]"));
  ASSERT_TRUE(slow_body.send_all(" 2]"));
  EXPECT_EQ(slow_header.read().body, "2");
  // Eight bytes announced: "[40," and " 2]" make seven, one more is needed.
  EXPECT_EQ(slow_body.read(300).status, 0);
  ASSERT_TRUE(slow_body.send_all(" "));
  EXPECT_EQ(slow_body.read().body, "42");
}

// A head that cannot be read is answered before the connection closes: one
// past the size limit by its request line (414) or its header lines (431),
// one that is no request at all, and one whose lines end in bare LFs (400,
// at once: it never ends in CR LF CR LF).
TEST_F(Hostile, HeadsThatCannotBeReadAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(start({"--keep_alive"}));
  std::string many_lines = "POST /add HTTP/1.1\r\n";
  for (int i = 0; i < 10000; i++) many_lines += "X-A: b\r\n";
  const struct {
    const char *name;
    std::string request;
    int status;
  } kCases[] = {
      {"a header line of 1 MiB", "POST /add HTTP/1.1\r\nX-Filler: " + std::string(1 << 20, 'a'), 431},
      {"a head of 20 kB", post("/add", "[1,2]", "X-Filler: " + std::string(20000, 'a') + "\r\n"), 431},
      {"10000 header lines", many_lines + "Content-Length: 5\r\n\r\n[1,2]", 431},
      {"a URL of 60 kB", "GET /" + std::string(60000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"a call URL of 60 kB", "POST /" + std::string(60000, 'a') + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]", 414},
      {"no request line", std::string(30000, '\x01'), 400},
      {"bare LFs", "POST /add HTTP/1.1\nHost: x\nContent-Length: 5\n\n[1,2]", 400},
      {"a bare LF ends the head", "POST /add HTTP/1.1\r\nContent-Length: 5\r\n\n[1,2]", 400},
  };
  for (const auto &c : kCases) {
    Connection conn(s.port());
    conn.send_all(c.request);  // the server may close before all of it is sent
    Response r = conn.read(2000);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.header("connection"), "keep-alive") << c.name;
    EXPECT_TRUE(conn.closed_within(10000)) << c.name;
  }
  // A head just within the limit is read as ever.
  Response r = s.call(post("/add", "[40,2]", "X-Filler: " + std::string(15000, 'a') + "\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "42");
  still_serves();
}

TEST_F(Hostile, BadContentLengths) {
  ASSERT_NO_FATAL_FAILURE(start({"--keep_alive"}));
  struct Case {
    const char *value;
    int status;
  } cases[] = {
      {"99999999999999999999999999999", 413},  // past every limit, no overflow
      {"67108865", 413},                       // one byte past the body limit
      {"-5", 400},
      {"12abc", 400},
      {"6 ", 400},  // a trailing blank
      {"0x10", 400},
  };
  for (const Case &c : cases) {
    Connection conn(s.port());
    ASSERT_TRUE(conn.send_all(std::string("POST /add HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\n[1,2]"));
    Response r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.value;
    // The body's end is unknown: the connection is not kept.
    EXPECT_NE(r.header("connection"), "keep-alive") << c.value;
    EXPECT_TRUE(conn.closed_within(10000)) << c.value;
  }
  // Two lengths that disagree.
  Connection two(s.port());
  ASSERT_TRUE(two.send_all("POST /add HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n[1,2] "));
  EXPECT_EQ(two.read().status, 400);
  // An empty value counts as 0: a call without arguments.
  Connection empty(s.port());
  ASSERT_TRUE(empty.send_all("POST /add HTTP/1.1\r\nContent-Length:\r\n\r\n"));
  EXPECT_EQ(empty.read().status, 400);
  still_serves();
}

// A request answered from its head alone (a body past the limit, an
// unknown function, a function the caller may not call, a framing the
// server does not read, a GET, which reads no body) while its client goes
// on sending the body, as ordinary clients do: the body is read and
// dropped before the connection closes, so that the client's sending does
// not fail on a reset connection and the answer reaches it, followed by the
// end of the connection.
TEST_F(Hostile, AnswersGivenBeforeTheBodyReachAClientStillSendingIt) {
  ASSERT_NO_FATAL_FAILURE(start({"--keep_alive"}));
  struct Case {
    const char *head;
    size_t body;
    int status;
  };
  const Case cases[] = {
      {"POST /add", (64u << 20) + 1, 413},
      {"POST /nothing", 8u << 20, 404},
      {"POST /admin", 8u << 20, 401},
      {"POST /add HTTP/1.1\r\nTransfer-Encoding: chunked", 8u << 20, 501},
      {"GET /nothing", 8u << 20, 404},
  };
  const std::string chunk(1 << 20, ' ');
  for (const Case &c : cases) {
    Connection conn(s.port());
    ASSERT_TRUE(conn.ok());
    std::string head = c.head;
    if (head.find(" HTTP/1.1") == std::string::npos) head += " HTTP/1.1";
    ASSERT_TRUE(conn.send_all(head + "\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n"))
        << c.head;
    bool sent = true;
    for (size_t at = 0; at < c.body && sent; at += chunk.size())
      sent = conn.send_all(c.body - at < chunk.size() ? chunk.substr(0, c.body - at) : chunk);
    EXPECT_TRUE(sent) << c.head << ": the body could not be sent: " << strerror(errno);
    EXPECT_EQ(conn.read().status, c.status) << c.head;
    EXPECT_TRUE(conn.closed_within(5000)) << c.head;
  }
  still_serves();
}

TEST_F(Hostile, TransferEncodingIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start({"--keep_alive"}));
  // A body framed in chunks whose bytes hold a second request: with the
  // framing ignored, that request would run on the kept connection.
  const std::string smuggled = post("/add", "[100, 1]");
  const struct {
    const char *headers;
    const char *body;
  } kCases[] = {
      {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"},
      {"Content-Length: 5\r\ntransfer-encoding: gzip, chunked\r\n", "0\r\n\r\n"},
      {"Transfer-Encoding: identity\r\n", ""},
  };
  for (const auto &c : kCases) {
    Connection conn(s.port());
    ASSERT_TRUE(conn.send_all(std::string("POST /add HTTP/1.1\r\nHost: x\r\n") + c.headers + "\r\n" + c.body + smuggled));
    Response r = conn.read();
    EXPECT_EQ(r.status, 501) << c.headers;
    EXPECT_NE(r.header("connection"), "keep-alive") << c.headers;
    EXPECT_EQ(conn.read(500).status, 0) << c.headers;  // the second request never runs
    EXPECT_TRUE(conn.closed_within(10000)) << c.headers;
  }
  still_serves();
}

// Requests that read no body (GET, DELETE, OPTIONS) with a body that comes
// after their head: its bytes are never taken for a request of their own.
// A body that came whole with its head is dropped, and the connection goes
// on.
TEST_F(Hostile, BodiesOfRequestsThatReadNoneAreNeverRequests) {
  ASSERT_NO_FATAL_FAILURE(start({"--keep_alive"}));
  const std::string smuggled = post("/add", "[100, 1]");
  for (const char *method : {"GET /add", "DELETE /files/x", "OPTIONS /add"}) {
    Connection conn(s.port());
    ASSERT_TRUE(conn.send_all(std::string(method) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(smuggled.size()) + "\r\n\r\n"));
    Response r = conn.read();
    EXPECT_NE(r.status, 0) << method;
    EXPECT_NE(r.header("connection"), "keep-alive") << method;
    conn.send_all(smuggled);  // the server may have closed already
    EXPECT_EQ(conn.read(500).status, 0) << method;  // the body never runs
    EXPECT_TRUE(conn.closed_within(10000)) << method;

    Connection whole(s.port());
    ASSERT_TRUE(whole.send_all(std::string(method) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled + post("/add", "[2, 3]")));
    Response first = whole.read();
    EXPECT_NE(first.status, 0) << method;
    EXPECT_EQ(first.header("connection"), "keep-alive") << method;
    Response next = whole.read();
    EXPECT_EQ(next.status, 200) << method;
    EXPECT_EQ(next.body, "5") << method;
  }
  still_serves();
}

// Header lines that readers of HTTP take differently: a blank or a NUL
// between a name and its ':', a line folded onto the one before, a line that ends in
// a CR or an LF alone inside the head. A proxy in front could frame the
// body by them while the server ignored them: such a head is refused and
// its connection ends.
TEST_F(Hostile, HeaderLinesReadDifferentlyElsewhereAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start({"--keep_alive"}));
  const std::string smuggled = post("/add", "[100, 1]");
  const std::string length = std::to_string(smuggled.size());
  const std::string kCases[] = {
      "Content-Length : " + length + "\r\n",
      "Content-Length\t: " + length + "\r\n",
      "Transfer-Encoding : chunked\r\nContent-Length: 0\r\n",
      std::string("Content-Length\0: ", 17) + length + "\r\n",
      "X-Note: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
      "X-Note: a\r\n\tContent-Length: " + length + "\r\n",
      "X-Note: a\nContent-Length: " + length + "\r\n",
      "X-Note: a\rContent-Length: " + length + "\r\n",
  };
  for (const std::string &headers : kCases) {
    Connection conn(s.port());
    ASSERT_TRUE(conn.send_all("POST /add HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + smuggled));
    Response r = conn.read();
    EXPECT_EQ(r.status, 400) << headers;
    EXPECT_NE(r.header("connection"), "keep-alive") << headers;
    EXPECT_EQ(conn.read(500).status, 0) << headers;  // the second request never runs
    EXPECT_TRUE(conn.closed_within(10000)) << headers;
  }
  // Blanks around a value are no fault.
  Response r = s.call("POST /add HTTP/1.1\r\nHost:  x \r\nContent-Length:\t6\r\n\r\n[1, 2]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "3");
  still_serves();
}

TEST_F(Hostile, GarbageAndUnknownMethods) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::mt19937 rng(7);
  for (int i = 0; i < 20; i++) {
    std::string junk(1 + rng() % 3000, '\0');
    for (char &ch : junk) ch = (char)(rng() % 256);
    Connection c(s.port());
    c.send_all(junk + "\r\n\r\n");
    Response r = c.read(3000);
    EXPECT_TRUE(r.status == 0 || r.status == 400) << r.status;
  }
  for (const char *line : {"PATCH /add HTTP/1.1\r\n\r\n", "post /add HTTP/1.1\r\n\r\n", "HEAD /add HTTP/1.1\r\n\r\n",
                           "GET\r\n\r\n", "POST/add HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(s.call(line).status, 400) << line;
  }
  still_serves();
}

// The request line ends with one blank and the version: a path with a
// blank in it, a missing or malformed version and a blank after it are
// refused; another major version is answered 505.
TEST_F(Hostile, RequestLineVersions) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string body = "Content-Length: 6\r\n\r\n[1, 2]";
  const struct {
    const char *line;
    int status;
  } cases[] = {
      {"POST /add HTTP/1.1\r\n", 200},  {"POST /add HTTP/1.0\r\n", 200},   {"POST /add\r\n", 400},
      {"POST /add \r\n", 400},          {"POST /add HTTP/1.1 \r\n", 400}, {"POST /add extra HTTP/1.1\r\n", 400},
      {"POST /add  HTTP/1.1\r\n", 400}, {"POST /add http/1.1\r\n", 400},  {"POST /add HTTP/1.x\r\n", 400},
      {"POST /add HTTP/11\r\n", 400},   {"POST /add FOO/1.1\r\n", 400},   {"POST /add HTTP/2.0\r\n", 505},
      {"POST /add HTTP/0.9\r\n", 505},
  };
  for (const auto &c : cases) {
    Response r = s.call(c.line + body);
    EXPECT_EQ(r.status, c.status) << c.line;
    if (c.status == 200) EXPECT_EQ(r.body, "3") << c.line;
  }
  still_serves();
}

TEST_F(Hostile, HalfClosedSockets) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A complete request, then the client's side closed: still answered.
  Connection c(s.port());
  ASSERT_TRUE(c.send_all(post("/add", "[1,2]")));
  c.shutdown_write();
  EXPECT_EQ(c.read().body, "3");
  // Closed in the middle of a header or a body: dropped.
  Connection h(s.port());
  ASSERT_TRUE(h.send_all("POST /add HTTP/1.1\r\nConte"));
  h.shutdown_write();
  EXPECT_TRUE(h.closed_within(10000));
  Connection b(s.port());
  ASSERT_TRUE(b.send_all("POST /add HTTP/1.1\r\nContent-Length: 50\r\n\r\n[1,"));
  b.shutdown_write();
  EXPECT_TRUE(b.closed_within(10000));
  still_serves();
}

TEST_F(Hostile, MoreIdleConnectionsThanSlots) {
  ASSERT_NO_FATAL_FAILURE(start({"--request_pool_capacity=8"}));
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 30; i++) idle.push_back(std::make_unique<Connection>(s.port()));
  // Every slot is taken and more wait in the backlog: the server waits
  // without spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = cpu_ticks(s.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long used = cpu_ticks(s.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "ticks used while saturated: " << used;
  // A request queued behind them is answered once they go.
  Connection waiting(s.port());
  ASSERT_TRUE(waiting.send_all(post("/add", "[5,5]")));
  idle.clear();
  EXPECT_EQ(waiting.read().body, "10");
  still_serves();
}

// More connections than the table of those that have sent nothing yet has
// room for (its size follows the open-file limit): the idle ones that came
// first make room, and a burst of calls that come after them, each in the
// same second, is answered whole: a new connection whose request is there
// is never closed for another new one.
TEST_F(Hostile, ABurstPastTheIdleConnectionsIsAnsweredWhole) {
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 1000) GTEST_SKIP() << "too few open files allowed";
  // The server takes this limit with it: its table holds 1000 - 8 - 256
  // connections. (The limit is set back at the end where that is allowed.)
  const struct rlimit before = files;
  files.rlim_cur = files.rlim_max = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_NO_FATAL_FAILURE(start({"--request_pool_capacity=8"}));
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 760; i++) {
    idle.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  for (int round = 0; round < 3; round++) {
    std::vector<std::unique_ptr<Connection>> burst;
    for (int i = 0; i < 40; i++) {
      burst.push_back(std::make_unique<Connection>(s.port()));
      ASSERT_TRUE(burst.back()->ok() && burst.back()->send_all(post("/add", "[" + std::to_string(i) + ", 1]")));
    }
    int answered = 0;
    for (int i = 0; i < 40; i++) answered += burst[i]->read(10000).body == std::to_string(i + 1) ? 1 : 0;
    EXPECT_EQ(answered, 40) << "round " << round;
  }
  still_serves();
  idle.clear();
  s.stop();
  setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(Hostile, ManyConnectionsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start({"--request_pool_capacity=16", "--keep_alive"}));
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    clients.emplace_back([&, t] {
      Connection c(s.port());
      for (int i = 0; i < 50; i++) {
        std::string args = "[";
        args += std::to_string(t);
        args += ",";
        args += std::to_string(i);
        args += "]";
        if (!c.send_all(post("/add", args))) return;
        if (c.read().body == std::to_string(t + i)) good++;
      }
    });
  }
  for (std::thread &c : clients) c.join();
  EXPECT_EQ(good.load(), 400);
  still_serves();
}

// Connections that send nothing, and connections that send their head a
// byte at a time, far more of them than there are slots: calls are still
// answered at once (each read allows ten seconds, room for a slow, loaded
// machine: a starved call waited more than a minute).
TEST_F(Hostile, IdleAndDrippingConnectionsDoNotStarveCalls) {
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2000) GTEST_SKIP() << "too few open files allowed";
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 4096 : files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::unique_ptr<Connection>> idle, dripping;
  for (int i = 0; i < 1000; i++) {
    idle.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  const std::string head = "POST /add HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
  for (int i = 0; i < 300; i++) {
    dripping.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(dripping.back()->ok()) << i;
    dripping.back()->send_all(head.substr(0, 1));
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    for (size_t at = 1; !done; at++) {
      for (auto &c : dripping) c->send_all(at < head.size() ? head.substr(at, 1) : "a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 20; i++) {
    const auto begin = std::chrono::steady_clock::now();
    Connection c(s.port());
    ASSERT_TRUE(c.send_all(post("/add", "[" + std::to_string(i) + ", 1]")));
    Response r = c.read(10000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(r.status, 200) << "call " << i << " after " << ms << " ms";
    EXPECT_EQ(r.body, std::to_string(i + 1));
  }
  done = true;
  drip.join();
}

// A call on a new connection, answered within `ms`: its status and body.
Response timed_call(int port, const std::string &args, int ms) {
  Connection c(port);
  if (!c.send_all(post("/add", args))) return Response{};
  return c.read(ms);
}

// The head of a call and the start of a body that never comes whole.
const char kStalledBody[] = "POST /add HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n[\"aaaa";

// True when the server has closed the connection (pending bytes dropped).
bool closed_by_server(Connection &c) {
  char b[64];
  const ssize_t got = recv(c.fd(), b, sizeof b, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// More connections than slots stop in the middle of their bodies, and each
// one the server closes comes back at once: the slots they hold are taken
// back for connections whose bytes are there, and calls are answered at
// once, not after the request deadline.
TEST_F(Hostile, StalledBodiesDoNotStarveCalls) {
  ASSERT_NO_FATAL_FAILURE(start());  // 128 slots
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 300; i++) {
    stalled.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(stalled.back()->ok()) << i;
    ASSERT_TRUE(stalled.back()->send_all(kStalledBody)) << i;
  }
  std::atomic<bool> done{false};
  std::thread again([&] {
    while (!done) {
      for (auto &c : stalled) {
        if (!closed_by_server(*c)) continue;
        c = std::make_unique<Connection>(s.port());
        c->send_all(kStalledBody);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // A call that comes while every slot has just been taken waits until the
  // first bodies count as stalled (a second or two), not until the 20 s
  // deadline; later ones are answered within two seconds each.
  for (int i = 0; i < 10; i++) {
    const auto begin = std::chrono::steady_clock::now();
    Response r = timed_call(s.port(), "[" + std::to_string(i) + ", 1]", i == 0 ? 5000 : 2000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(r.status, 200) << "call " << i << " after " << ms << " ms";
    EXPECT_EQ(r.body, std::to_string(i + 1));
  }
  done = true;
  again.join();
}

// With the slots short, a body whose bytes keep coming keeps its slot: the
// stalled ones make room for calls, the slow but steady ones are answered.
TEST_F(Hostile, SteadyBodiesKeepTheirSlotsWhenStalledOnesGo) {
  ASSERT_NO_FATAL_FAILURE(start({"--request_pool_capacity=4"}));
  std::vector<std::unique_ptr<Connection>> stalled, steady;
  for (int i = 0; i < 2; i++) {
    stalled.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(stalled.back()->send_all(kStalledBody));
  }
  // Two bodies that come a byte every 100 ms, for about three seconds.
  const std::string body = "[20,                           22]";
  for (int i = 0; i < 2; i++) {
    steady.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(steady.back()->send_all("POST /add HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n"));
  }
  std::thread drip([&] {
    for (char ch : body) {
      for (auto &c : steady) c->send_all(std::string(1, ch));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 4; i++) {
    const auto begin = std::chrono::steady_clock::now();
    Response r = timed_call(s.port(), "[" + std::to_string(i) + ", 2]", 2000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(r.status, 200) << "call " << i << " after " << ms << " ms";
    EXPECT_EQ(r.body, std::to_string(i + 2));
  }
  drip.join();
  // Every slot was busy when the first call came: it took a stalled one's.
  for (auto &c : steady) EXPECT_EQ(c->read().body, "42");
}

// Kept-alive connections between two requests do not hold slots: many
// more of them than slots are each answered again.
TEST_F(Hostile, KeptAliveConnectionsOutnumberSlots) {
  ASSERT_NO_FATAL_FAILURE(start({"--request_pool_capacity=8", "--keep_alive"}));
  std::vector<std::unique_ptr<Connection>> kept;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 100; i++) {
      if (round == 0) kept.push_back(std::make_unique<Connection>(s.port()));
      Connection &c = *kept[(size_t)i];
      ASSERT_TRUE(c.send_all(post("/add", "[" + std::to_string(i) + ", " + std::to_string(round) + "]")));
      Response r = c.read(10000);
      ASSERT_EQ(r.status, 200) << "round " << round << ", connection " << i;
      EXPECT_EQ(r.body, std::to_string(i + round));
    }
  }
}

// The environment of a server whose allocator gives freed memory back to
// the system at once (no delay, no huge pages, no sanitizer quarantine), so
// that what it still holds shows in its resident memory.
const std::vector<std::string> kFreedAtOnce = {"MIMALLOC_LARGE_OS_PAGES=0", "MIMALLOC_RESET_DELAY=0",
                                               "ASAN_OPTIONS=quarantine_size_mb=0"};

// Resident memory of a process in kB.
long resident_kb(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The growth of a process's resident memory over `base` kB once it has
// fallen under `limit` kB, or, when it never does within 10 s, the last
// growth seen.
long growth_settled(pid_t pid, long base, long limit) {
  long grown = resident_kb(pid) - base;
  for (int waited = 0; grown >= limit && waited < 10000; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    grown = resident_kb(pid) - base;
  }
  return grown;
}

// A function anyone may call whose answer is a String of at least n bytes.
const char kBigText[] = R"(@expose
@permission("public")
fn big(n: int): String {
  var text = "x";
  while (text.size() < n) {
    text = text + text;
  }
  return text;
}
)";

// The task functions that take ints, sent binary values of another type (a
// String of 1 MiB): each is refused, and none of the values stays behind in
// the server's memory.
TEST(HostileTaskQueries, ArgumentsOfAnotherTypeLeaveNothingBehind) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s(kBigText);
  // Requests without a token run as root. The server's allocator gives
  // large blocks back to the system as soon as they are freed.
  s.env = kFreedAtOnce;
  ASSERT_TRUE(s.start({"--user=1"})) << s.log();
  // The ABI header and a String of 1 MiB, as the server writes them.
  const Response text = s.call("/big", "[1048576]", "Accept: application/octet-stream\r\n");
  ASSERT_EQ(text.status, 200);
  ASSERT_GT(text.body.size(), 1048576u);
  const std::string binary = "Content-Type: application/octet-stream\r\n";
  const char *const kFunctions[] = {"/runtime::Task::cancel", "/runtime::Task::info", "/runtime::Task::history"};
  for (int i = 0; i < 6; i++) EXPECT_EQ(s.call(kFunctions[i % 3], text.body, binary).status, 400);
  const long before = resident_kb(s.pid());
  for (int i = 0; i < 60; i++) EXPECT_EQ(s.call(kFunctions[i % 3], text.body, binary).status, 400);
  EXPECT_LT(growth_settled(s.pid(), before, 16 * 1024), 16 * 1024) << "kB kept by 60 refused calls of 1 MiB";
}

// Large bodies sent at once to a function anyone may call (the
// credentials of a login, here): once they are answered, the slots and io
// threads that read them give their room back, so that a client cannot
// leave the server holding hundreds of megabytes for good.
TEST(HostileLargeBodies, TheRoomTheyTookIsGivenBack) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s(kProject);
  s.env = kFreedAtOnce;
  ASSERT_TRUE(s.start()) << s.log();
  const std::string body = "[\"" + std::string(24u << 20, 'A') + "\", false]";
  const long before = resident_kb(s.pid());
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; i++)
    clients.emplace_back([&] {
      if (s.call("/runtime::User::login", body).status == 400) refused++;
    });
  for (std::thread &c : clients) c.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_LT(growth_settled(s.pid(), before, 32 * 1024), 32 * 1024) << "kB still held after four bodies of 24 MiB";
  Response r = s.call("/add", "[40, 2]");
  EXPECT_EQ(r.body, "42");
}

}  // namespace

namespace {

// A transfer that takes longer than a stalled request may, by a client that
// keeps it moving, is done whole: the time of a connection counts from the
// last body bytes that came or answer bytes that went, not from the start.
// An upload is sent at about 1.3 MB/s, and a called function's answer and a
// file of the storage are read at about 640 kB/s, for 21.5 s (past the 20 s
// a stalled request has), then at full speed: every byte arrives.
TEST(SlowClients, TransfersThatKeepMovingAreNotCutOff) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s(kBigText);
  std::filesystem::create_directories(s.dir() + "/qvdata/files/1");
  {
    std::ofstream file(s.dir() + "/qvdata/files/1/big.bin", std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 40; i++) file << block;
  }
  // Requests without a token run as root, who may read and write every file.
  ASSERT_TRUE(s.start({"--user=1"})) << s.log();
  const size_t upload = 30u << 20;
  const std::string requests[] = {
      post("/big", "[33554432]"), "GET /files/1/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "PUT /files/1/up.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(upload) + "\r\n\r\n"};
  // The answers' bodies: the String with its quotes, the file, true.
  const size_t bodies[] = {33554432 + 2, 40u << 20, 4};
  struct Client {
    int fd = -1;
    size_t sent = 0;   // body bytes of the upload
    std::string head;  // the first bytes of the answer, up to the end of its head
    size_t got = 0;
    bool ended = false;
    double ended_at = 0;
  } clients[3];
  for (int i = 0; i < 3; i++) {
    Client &c = clients[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 65536;
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)s.port());
    ASSERT_EQ(connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(send(c.fd, requests[i].data(), requests[i].size(), MSG_NOSIGNAL), (ssize_t)requests[i].size());
  }
  const auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&]() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
  auto complete = [&](int i) {
    const size_t head_end = clients[i].head.find("\r\n\r\n");
    return head_end != std::string::npos && clients[i].got >= head_end + 4 + bodies[i];
  };
  auto done = [&](int i) { return complete(i) || clients[i].ended; };
  const std::string block(65536, 'u');
  std::vector<char> chunk(1 << 20);
  // Slowly (64 kB sent, 16 kB read a round), then as fast as the bytes go,
  // for at most 60 s more (room for a slow, loaded machine).
  while (elapsed() < 81.5 && !(done(0) && done(1) && done(2))) {
    const bool slow = elapsed() < 21.5;
    Client &up = clients[2];
    while (!up.ended && up.sent < upload) {
      const size_t n = std::min(block.size(), upload - up.sent);
      const ssize_t k = send(up.fd, block.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) up.sent += (size_t)k;
      if (k <= 0 || slow) break;
    }
    for (Client &c : clients) {
      if (c.ended) continue;
      const ssize_t n = recv(c.fd, chunk.data(), slow ? 16384 : chunk.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (c.head.size() < 512) c.head.append(chunk.data(), std::min((size_t)n, 512 - c.head.size()));
        c.got += (size_t)n;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.ended = true;
        c.ended_at = elapsed();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(slow ? 50 : 1));
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(clients[i].head.substr(std::min<size_t>(8, clients[i].head.size()), 7), " 200 OK") << clients[i].head;
    EXPECT_TRUE(complete(i)) << requests[i].substr(0, 20) << ": " << clients[i].sent << " bytes sent, "
                             << clients[i].got << " bytes read"
                             << (clients[i].ended ? ", closed after " + std::to_string(clients[i].ended_at) + " s"
                                                  : std::string());
    close(clients[i].fd);
  }
  std::error_code missing;
  EXPECT_EQ(std::filesystem::file_size(s.dir() + "/qvdata/files/1/up.bin", missing), upload) << missing.message();
}

}  // namespace
