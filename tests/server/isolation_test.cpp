// A served call reads one committed state, whole: reads running beside
// @write calls on other workers, or beside @write tasks, never see module variables of one commit with stored collections of
// another. Each write appends the next number to a list and an index and
// sets a counter to their size; a read returns all three, which must agree.
#include <atomic>
#include <memory>
#include <mutex>

#include "server_fixture.h"

using namespace server_test;

namespace {

const char kProject[] = R"(use runtime;

var c: int?;
var l: nodeList<int>?;
var ix: nodeIndex<int, int>?;

@expose
@permission("public")
@write
fn setup(): int {
  l = nodeList<int>::new();
  ix = nodeIndex<int, int>::new();
  c = 0;
  return 0;
}

@expose
@permission("public")
@write
fn append(): int {
  var k = l!!.size();
  l!!.add(k);
  ix!!.set(k, k);
  c = k + 1;
  return k + 1;
}

// Appends n numbers, one by each of n tasks.
@expose
task pump(n: int) {
  for (var i = 0; i < n; i++) {
    Task::spawn(project::step, []);
  }
}

@write
task step() {
  append();
}

@expose
@permission("public")
fn look(): String {
  var n = c!!;
  return "${n} ${l!!.size()} ${ix!!.get(n - 1) == null}";
}
)";

struct Tally {
  std::atomic<long> reads{0};
  std::atomic<long> writes{0};
  std::atomic<long> between{0};  // reads of a state neither the first nor the last
  std::atomic<long> partial{0};
  std::atomic<long> failed{0};
  std::mutex lock;
  std::string example;  // the first partial or failed answer
};

// Calls `path` on one kept-alive connection until `until` (or `done`);
// `check` judges each answer.
template <typename Check>
void keep_calling(int port, const std::string &path, std::chrono::steady_clock::time_point until, Tally &t,
                  Check check, const std::atomic<bool> *done = nullptr) {
  const std::string request = post(path, "", "Connection: keep-alive\r\n");
  std::unique_ptr<Connection> c;
  while ((done == nullptr || !*done) && std::chrono::steady_clock::now() < until) {
    if (c == nullptr || !c->ok()) c = std::make_unique<Connection>(port);
    Response r;
    if (c->ok() && c->send_all(request)) r = c->read();
    if (r.status == 0) {
      c.reset();  // closed or timed out: a new connection
      continue;
    }
    if (!check(r)) {
      std::lock_guard<std::mutex> g(t.lock);
      if (t.example.empty()) t.example = path + " " + std::to_string(r.status) + " " + r.body;
    }
    if (r.header("connection") != "keep-alive") c.reset();
  }
}

// Whether a read's answer is one state: "\"c size missing\"" with
// c == size and the last key present (missing false), or all empty.
bool whole(const std::string &body) {
  long n = -1, size = -1;
  char missing[8] = {};
  if (sscanf(body.c_str(), "\"%ld %ld %7[a-z]\"", &n, &size, missing) != 3) return false;
  return n == size && std::string(missing) == (n == 0 ? "true" : "false");
}

// The server's options and the number of writers beside the readers; with
// many writers the waiting writes run in groups.
struct Setting {
  std::vector<std::string> options;
  int writers;
};

class IsolationServed : public ::testing::TestWithParam<Setting> {};

TEST_P(IsolationServed, ReadsBesideWritesSeeOneCommittedStateWhole) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{kProject};
  ASSERT_EQ(s.run({"init", "--root_pass=secret"}), 0);
  ASSERT_TRUE(s.start(GetParam().options)) << s.log();
  ASSERT_EQ(s.call("/setup", "").body, "0");

  Tally t;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  std::vector<std::thread> threads;
  for (int i = 0; i < GetParam().writers; i++)
    threads.emplace_back([&] {
      keep_calling(s.port(), "/append", until, t, [&](const Response &r) {
        const bool ok = r.status == 200;
        (ok ? t.writes : t.failed)++;
        return ok;
      });
    });
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      keep_calling(s.port(), "/look", until, t, [&](const Response &r) {
        if (r.status != 200) {
          t.failed++;
          return false;
        }
        t.reads++;
        if (whole(r.body)) return true;
        t.partial++;
        return false;
      });
    });
  for (std::thread &th : threads) th.join();

  const std::string last = s.call("/look", "").body;
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_GT(t.reads.load(), 0);
  EXPECT_GT(t.writes.load(), 0);
  EXPECT_EQ(t.failed.load(), 0) << t.example;
  EXPECT_EQ(t.partial.load(), 0) << t.partial << " of " << t.reads << " reads beside " << t.writes
                                 << " writes were partial, first: " << t.example;
  // Every answered write is in the last state.
  EXPECT_EQ(last, "\"" + std::to_string(t.writes.load()) + " " + std::to_string(t.writes.load()) + " false\"");
  printf("reads %ld, writes %ld, partial reads %ld\n", t.reads.load(), t.writes.load(), t.partial.load());
}

TEST(IsolationBesideTasks, ReadsSeeEachCommitOfWriteTasksWhole) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{kProject};
  ASSERT_EQ(s.run({"init", "--root_pass=secret"}), 0);
  ASSERT_TRUE(s.start()) << s.log();
  const std::string token = s.login("root", "secret");
  ASSERT_FALSE(token.empty()) << s.log();
  ASSERT_EQ(s.call("/setup", "").body, "0");
  // The readers have the empty state's blocks cached before the tasks begin.
  ASSERT_EQ(s.call("/look", "").body, "\"0 0 true\"");

  const int n = 50;
  const std::string done = "\"" + std::to_string(n) + " " + std::to_string(n) + " false\"";
  Tally t;
  std::atomic<bool> finished{false};
  // A bound against a hang only: the readers stop once the tasks' last state
  // shows, however long a slow, loaded machine takes to get there.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(120000);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      keep_calling(s.port(), "/look", until, t, [&](const Response &r) {
        if (finished) return true;
        if (r.status != 200) {
          t.failed++;
          return false;
        }
        t.reads++;
        if (r.body == done) finished = true;
        if (r.body != done && r.body != "\"0 0 true\"") t.between++;
        if (whole(r.body)) return true;
        t.partial++;
        return false;
      }, &finished);
    });
  // The tasks begin once the readers run.
  while (t.reads < 100 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Response task = s.call("/pump", "[" + std::to_string(n) + "]", "Authorization: " + token + "\r\n");
  EXPECT_EQ(task.status, 200) << task.body << s.log();
  for (std::thread &th : threads) th.join();

  EXPECT_TRUE(finished.load()) << s.call("/look", "").body;
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(t.failed.load(), 0) << t.example;
  EXPECT_GT(t.between.load(), 0) << "no read ran while the tasks wrote";
  EXPECT_EQ(t.partial.load(), 0) << t.partial << " of " << t.reads << " reads were partial, first: " << t.example;
  printf("reads %ld, of a state in between %ld, partial reads %ld\n", t.reads.load(), t.between.load(),
         t.partial.load());
}

std::string setting_name(const ::testing::TestParamInfo<Setting> &info) {
  static const char *const names[] = {"DefaultWorkers", "FourFrontWorkers", "GroupedWrites"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Workers, IsolationServed,
                         ::testing::Values(Setting{{}, 2}, Setting{{"--front_workers=4"}, 2},
                                           Setting{{"--front_workers=4"}, 12}),
                         setting_name);

}  // namespace
