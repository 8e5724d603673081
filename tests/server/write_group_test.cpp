// @write calls that wait for the write lock run together: one after another
// on the next write transaction, stored by one commit and one sync. Each
// call stays a unit inside its group, and no call is answered before its
// changes are stored.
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
var junk: nodeList<int>?;
var ix: nodeIndex<int, int>?;
)" + std::string(kHeldCounter) + R"(
// Counts one more and stores n numbers, more than the worker's cache holds,
// so that some are written to the store while it runs; then fails.
@expose
@permission("public")
@write
fn bumpFillThenFail(n: int): int {
  bumped();
  var j = nodeList<int>::new();
  for (var i = 0; i < n; i++) {
    j.add(i);
  }
  junk = j;
  throw "refused";
}

@expose
@permission("public")
fn look(): String {
  return "${counter} ${junk == null}";
}

@expose
@permission("public")
@write
fn put(k: int): int {
  if (ix == null) {
    ix = nodeIndex<int, int>::new();
  }
  ix!!.set(k, k);
  return k;
}

@expose
@permission("public")
fn has(k: int): bool {
  return ix != null && ix!!.get(k) != null;
}
)";

class WriteGroups : public ::testing::Test {
 protected:
  Served s{kProject};
  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_EQ(s.run({"init", "--root_pass=secret"}), 0);
  }
};

TEST_F(WriteGroups, AFailingCallLeavesTheOthersChangesAndNoneOfItsOwn) {
  // A held write keeps the lock and one of the two workers; the other parks
  // B1, F and B2 in that order (it answered a read sent after each). When
  // the lock is let go they run together: F counts one more and stores more
  // than its cache holds, then fails. B1's count stands, F leaves nothing,
  // and B2 counts on from B1.
  ASSERT_TRUE(s.start({"--front_workers=2", "--io_workers=2"})) << s.log();
  // Files are root's to make.
  const std::string root = s.login("root", "secret");
  ASSERT_FALSE(root.empty()) << s.log();
  Connection a(s.port());
  ASSERT_TRUE(a.ok() && a.send_all(post("/held", "", "Authorization: " + root + "\r\n")));
  ASSERT_TRUE(wait_for_file(s.dir() + "/began")) << s.log();
  const std::vector<std::pair<std::string, std::string>> parked = {
      {"/bump", ""}, {"/bumpFillThenFail", "[300000]"}, {"/bump", ""}};
  std::vector<std::unique_ptr<Connection>> cs;
  for (const auto &[path, body] : parked) {
    cs.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(cs.back()->ok() && cs.back()->send_all(post(path, body)));
    ASSERT_EQ(s.call("/look", "").body, "\"null true\"");
  }
  std::ofstream(s.dir() + "/go") << "go";
  EXPECT_EQ(a.read(60000).body, "1");
  EXPECT_EQ(cs[0]->read(60000).body, "2");
  const Response failed = cs[1]->read(60000);
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_NE(failed.body.find("refused"), std::string::npos) << failed.body;
  EXPECT_EQ(cs[2]->read(60000).body, "3");
  EXPECT_EQ(s.call("/look", "").body, "\"3 true\"");
  // Stored as answered: the same after a restart.
  EXPECT_EQ(s.stop(), 0) << s.log();
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ(s.call("/look", "").body, "\"3 true\"");
}

TEST_F(WriteGroups, AKillLosesNoAnsweredCall) {
  // Rounds of concurrent writers killed at once: every call answered 200
  // before the kill is found after the restart.
  const int rounds = 10, writers = 8;
  long answered_all = 0;
  for (int round = 0; round < rounds; round++) {
    ASSERT_TRUE(s.start({"--front_workers=4"})) << s.log();
    std::mutex lock;
    std::vector<long> answered;
    std::atomic<bool> killed{false};
    std::atomic<long> count{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
      threads.emplace_back([&, w] {
        std::unique_ptr<Connection> c;
        for (long i = 0; !killed; i++) {
          const long k = (long)round * 100000000L + (long)w * 1000000L + i;
          if (c == nullptr || !c->ok()) c = std::make_unique<Connection>(s.port());
          Response r;
          if (c->ok() && c->send_all(post("/put", "[" + std::to_string(k) + "]", "Connection: keep-alive\r\n")))
            r = c->read(20000);
          if (r.status == 200 && r.body == std::to_string(k)) {
            std::lock_guard<std::mutex> g(lock);
            answered.push_back(k);
            count++;
          }
          if (r.status == 0 || r.header("connection") != "keep-alive") c.reset();
        }
      });
    // The kill comes while the writers are busy: after a number of answers
    // that grows with the round, so that it falls at different points.
    const long before = 20 + 15L * round;
    for (int i = 0; i < 3000 && count < before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(s.stop(SIGKILL), -1);
    killed = true;
    for (std::thread &t : threads) t.join();
    ASSERT_GT(answered.size(), 0u) << s.log();
    answered_all += (long)answered.size();
    ASSERT_TRUE(s.start()) << s.log();
    long missing = 0;
    std::string first;
    for (long k : answered) {
      const Response r = s.call("/has", "[" + std::to_string(k) + "]");
      if (r.body != "true") {
        if (missing++ == 0) first = std::to_string(k) + ": " + std::to_string(r.status) + " " + r.body;
      }
    }
    EXPECT_EQ(missing, 0) << "round " << round << ": " << missing << " of " << answered.size()
                          << " answered calls lost, first " << first;
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  printf("answered before the kills: %ld\n", answered_all);
}

}  // namespace
