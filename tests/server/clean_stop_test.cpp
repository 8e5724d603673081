// A stop of the server (SIGTERM) while calls are in flight: a call that was
// done is answered as done, a call that was stopped or never ran says so,
// and the store holds exactly the calls answered as done.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "server_fixture.h"

using namespace server_test;

namespace {

const std::string kProject = R"(use runtime;
use io;

var counter: int?;
)" + std::string(kHeldCounter) + R"(
@expose
@permission("public")
fn get(): int {
  if (counter == null) {
    return 0;
  }
  return counter!!;
}
)";

class CleanStop : public ::testing::Test {
 protected:
  Served s{kProject};
  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_EQ(s.run({"init", "--root_pass=secret"}), 0);
  }
};

// A call running at the stop is stopped and says so; the @write calls
// parked behind it, and a call queued while every worker is busy, never
// run and are answered 503. None of them changed anything.
TEST_F(CleanStop, CallsInFlightAtTheStopAreAnsweredWithWhatBecameOfThem) {
  ASSERT_TRUE(s.start({"--front_workers=1"})) << s.log();
  // Files are root's to make.
  const std::string root = s.login("root", "secret");
  ASSERT_FALSE(root.empty()) << s.log();
  Connection running(s.port());
  ASSERT_TRUE(running.ok() && running.send_all(post("/held", "", "Authorization: " + root + "\r\n")));
  ASSERT_TRUE(wait_for_file(s.dir() + "/began")) << s.log();
  std::vector<std::unique_ptr<Connection>> waiting;
  for (const char *path : {"/bump", "/get", "/bump"}) {
    waiting.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(waiting.back()->ok() && waiting.back()->send_all(post(path, "")));
  }
  // Read and queued (the one worker runs the held call).
  ASSERT_TRUE(wait_until_read(s.port())) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
  // The answers were sent before the server ended: they wait in the sockets.
  const Response r = running.read(5000);
  EXPECT_EQ(r.status, 400) << r.head;
  EXPECT_NE(r.body.find("the call of project::held was stopped: the process is stopping"), std::string::npos)
      << r.body;
  for (size_t i = 0; i < waiting.size(); i++) EXPECT_EQ(waiting[i]->read(5000).status, 503) << i;
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ(s.call("/get", "").body, "0");
}

// With two workers the @write calls behind the held one are parked on the
// write lock, not queued: they are answered 503 as well.
TEST_F(CleanStop, WritersParkedAtTheStopAreAnswered503) {
  ASSERT_TRUE(s.start({"--front_workers=2"})) << s.log();
  const std::string root = s.login("root", "secret");
  ASSERT_FALSE(root.empty()) << s.log();
  Connection running(s.port());
  ASSERT_TRUE(running.ok() && running.send_all(post("/held", "", "Authorization: " + root + "\r\n")));
  ASSERT_TRUE(wait_for_file(s.dir() + "/began")) << s.log();
  std::vector<std::unique_ptr<Connection>> parked;
  for (int i = 0; i < 3; i++) {
    parked.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(parked.back()->ok() && parked.back()->send_all(post("/bump", "")));
    // The free worker answers a read sent after each: the bump is parked.
    ASSERT_EQ(s.call("/get", "").body, "0");
  }
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(running.read(5000).status, 400);
  for (size_t i = 0; i < parked.size(); i++) EXPECT_EQ(parked[i]->read(5000).status, 503) << i;
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ(s.call("/get", "").body, "0");
}

TEST_F(CleanStop, TheStoreHoldsExactlyTheCallsAnsweredAsDone) {
  // Rounds of writers stopped by SIGTERM at different points: after the
  // restart the count is the number of calls answered 200, each answer a
  // count of its own; a call done at the stop is never left unanswered.
  const int rounds = 6, writers = 8;
  long expected = 0;
  for (int round = 0; round < rounds; round++) {
    ASSERT_TRUE(s.start({"--front_workers=4"})) << s.log();
    std::mutex lock;
    std::set<long> answered;
    std::atomic<bool> stopped{false};
    std::atomic<long> count{0};
    std::atomic<long> duplicates{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
      threads.emplace_back([&] {
        std::unique_ptr<Connection> c;
        while (!stopped) {
          if (c == nullptr || !c->ok()) c = std::make_unique<Connection>(s.port());
          Response r;
          if (c->ok() && c->send_all(post("/bump", "", "Connection: keep-alive\r\n"))) r = c->read(20000);
          if (r.status == 200) {
            std::lock_guard<std::mutex> g(lock);
            if (!answered.insert(std::stol(r.body)).second) duplicates++;
            count++;
          }
          if (r.status == 0 || r.header("connection") != "keep-alive") c.reset();
        }
      });
    const long before = 30 + 25L * round;
    for (int i = 0; i < 3000 && count < before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(s.stop(), 0) << s.log();
    stopped = true;
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(duplicates, 0);
    expected += (long)answered.size();
    ASSERT_TRUE(s.start()) << s.log();
    EXPECT_EQ(s.call("/get", "").body, std::to_string(expected)) << "round " << round;
    // The count goes on from the stored one whatever the difference was.
    expected = std::stol(s.call("/get", "").body);
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
}

}  // namespace
