// Background tasks end to end: task calls over loopback against a served
// project, their files, the task functions, cancellation, sub-tasks and the
// final task, a full pool, a restart, a kill while tasks wait and run, a
// lost or damaged id file; and a task-flagged main under run.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>

#include "server_fixture.h"

using namespace server_test;

namespace {

const char kProject[] = R"(use runtime;
use io;

// Runs until the file qvdata/files/go exists.
@expose
task hold(n: int): int {
  println("started ${n}");
  while (File::open("qvdata/files/go") == null) {
    Runtime::sleep(5ms);
  }
  return n;
}

@expose
task work(n: int): int {
  var x = 0;
  for (var i = 0; i < n; i++) {
    x = x + i % 7;
  }
  println("work ${n}");
  return x;
}

@expose
task cursor(): Array<any> {
  return [1, nodeTimeCursor<int>::new()];
}

@expose
task fail() {
  throw "broken";
}

// Runs a program that would outlast any test.
@expose
task pause() {
  System::exec("sleep", ["3600"]);
}

// Sends a mail through a server on this machine.
@expose
task mail(port: int) {
  Smtp { host: "127.0.0.1", port: port, mode: SmtpMode::plain, authenticate: SmtpAuth::none }.send(
    Email { from: "a@example.org", subject: "s", body: "b", body_is_html: false, to: ["b@example.org"] });
}

// Prints the signals its program starts with blocked.
@expose
task signals() {
  System::exec("grep", ["^SigBlk:", "/proc/self/status"]);
}

// Downloads from a server that sends a byte now and then, for ever.
@expose
task download(url: String) {
  Http::getFile(url, "qvdata/files/download.bin", null);
}

@expose
task forever(): int {
  Task::progress(0.25);
  var x = 0;
  for (var i = 0; i >= 0; i++) {
    x = x + i % 7;
  }
  return x;
}

@expose
task parent() {
  println("parent");
  Task::spawn(project::part, [1]);
  Task::spawn(project::part, [2]);
  Task::spawnFinally(project::closing, []);
}

task part(n: int) {
  println("part ${n} of ${Task::parentId()}");
}

task closing() {
  println("final");
}

@expose
@permission("read")
task mine() {
  println("user ${User::current()} sys.exe ${User::hasPermission("sys.exe")}");
  Task::spawn(project::guarded, []);
}

@expose
@permission("sys.exe")
task guarded() {
  println("guarded ran");
}

// Lines of a task and its sub tasks in their shared log.
@expose
task logged(n: int) {
  info("top ${n}");
  Task::spawn(project::logged_part, [1]);
  Task::spawn(project::logged_part, [2]);
  print("short");
}

task logged_part(n: int) {
  info("part ${n}");
  print("part end ${n}");
  if (n == 2) {
    throw "part ${n} failed";
  }
}

// The folder of a task and of its sub tasks.
@expose
task folders() {
  println(File::taskDir());
  Task::spawn(project::folder_part, []);
  Task::spawnFinally(project::folder_part, []);
}

task folder_part() {
  println(File::taskDir());
}

@expose
fn folder(): String {
  return File::taskDir();
}

// Pauses for an hour.
@expose
task dozing(): int {
  Runtime::sleep(duration::new(3600, DurationUnit::seconds));
  return 1;
}

// Prints more than the print buffer holds, without a newline, then runs
// until the file qvdata/files/go exists.
@expose
task partial() {
  for (var i = 0; i < 100; i++) {
    print("0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789");
  }
  while (File::open("qvdata/files/go") == null) {
    Runtime::sleep(5ms);
  }
}

// Writers that note their tag in the order they ran; the first holds the
// write lock until the file qvdata/files/go exists.
var notes: String?;

fn note(tag: String) {
  if (notes == null) {
    notes = "";
  }
  notes = notes!! + tag;
}

@expose
@write
fn heldNote(tag: String) {
  File::mkdir("qvdata/files/began/${tag}");
  while (File::open("qvdata/files/go") == null) {
    Runtime::sleep(5ms);
  }
  note(tag);
}

@expose
@write
fn callNote(tag: String) {
  note(tag);
}

@expose
@write
task taskNote(tag: String) {
  note(tag);
}

@expose
@write
task heldTaskNote(tag: String) {
  File::mkdir("qvdata/files/began/${tag}");
  while (File::open("qvdata/files/go") == null) {
    Runtime::sleep(5ms);
  }
  note(tag);
}

@expose
fn readNotes(): String? {
  return notes;
}

@expose
task mark(tag: String) {
  File::mkdir("qvdata/files/began/${tag}");
}

@expose
task many() {
  for (var i = 0; i < 3; i++) {
    try {
      Task::spawn(project::part, [i]);
    } catch (e) {
      println("refused ${i}: ${e}");
    }
  }
}
)";

const char kRootPassword[] = "open sesame";

std::string status_of(const std::string &json) {
  static const std::string head = "\"status\":{\"_type\":\"runtime.TaskStatus\",\"field\":\"";
  const size_t at = json.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  size_t end = from;
  while (end < json.size() && json[end] >= 'a' && json[end] <= 'z') end++;
  return json.compare(end, 2, "\"}") == 0 && end > from ? json.substr(from, end - from) : "";
}

class Tasks : public ::testing::Test {
 protected:
  Served s{kProject};
  std::string root;

  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
  }
  void start(const std::vector<std::string> &options = {}) {
    ASSERT_TRUE(s.start(options)) << s.log();
    root = s.login("root", kRootPassword);
    ASSERT_FALSE(root.empty()) << s.log();
  }
  Response as_root(const std::string &path, const std::string &body = "") {
    return s.call(path, body, "Authorization: " + root + "\r\n");
  }
  std::string info(int64_t id) { return as_root("/runtime::Task::info", "[1, " + std::to_string(id) + "]").body; }
  // Waits until the task's status is one of `wanted` (bar-separated); the
  // last information.
  std::string wait_for(int64_t id, const std::string &wanted, int ms = 10000) {
    std::string last;
    for (int waited = 0; waited < ms; waited += 20) {
      last = info(id);
      const std::string st = status_of(last);
      if (!st.empty() && ("|" + wanted + "|").find("|" + st + "|") != std::string::npos) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }
  std::string task_file(int64_t id, const std::string &name, int user = 1) {
    return read_file(s.dir() + "/qvdata/files/" + std::to_string(user) + "/tasks/" + std::to_string(id) + "/" + name);
  }
  // A user "bob" whose role grants `read` only; his token.
  std::string reader() {
    const std::string a = "Authorization: " + root + "\r\n";
    EXPECT_EQ(s.call("/runtime::UserRole::set",
                     "[{\"_type\":\"runtime.UserRole\",\"name\":\"reader\",\"permissions\":[\"read\"]}]", a)
                  .status,
              200);
    EXPECT_EQ(s.call("/runtime::SecurityEntity::set",
                     "[{\"_type\":\"runtime.User\",\"id\":0,\"name\":\"bob\",\"activated\":true,"
                     "\"role\":\"reader\",\"external\":false}]",
                     a)
                  .body,
              "2");
    EXPECT_EQ(s.call("/runtime::User::setPassword", "[\"bob\",\"" + sha256_hex("bob's pw") + "\"]", a).body,
              "true");
    return s.login("bob", "bob's pw");
  }
};

TEST_F(Tasks, ACallAnswersAWaitingTaskThatEndsWithItsFiles) {
  start();
  Response r = as_root("/project::work", "[1000]");
  ASSERT_EQ(r.status, 200) << s.log();
  EXPECT_NE(r.body.find("\"_type\":\"runtime.Task\",\"user_id\":1,\"task_id\":1,\"mod\":\"project\",\"fun\":\"work\""),
            std::string::npos)
      << r.body;
  EXPECT_EQ(status_of(r.body), "waiting");

  const std::string done = wait_for(1, "ended");
  EXPECT_EQ(status_of(done), "ended") << done;
  EXPECT_NE(done.find("\"progress\":1.0"), std::string::npos) << done;
  EXPECT_EQ(task_file(1, "params.json"), "[1000]");
  EXPECT_EQ(task_file(1, "log"), "\"work 1000\"\n");
  EXPECT_GT(task_file(1, "result.qvb").size(), 8u);
  EXPECT_GT(task_file(1, "info.qvb").size(), 8u);
  EXPECT_EQ(read_file(s.dir() + "/qvdata/store/generator"), "1\n");

  // A failing task ends in error; its Error reaches its log.
  ASSERT_EQ(as_root("/project::fail", "[]").status, 200);
  const std::string failed = wait_for(2, "error|ended");
  EXPECT_EQ(status_of(failed), "error") << failed;
  EXPECT_NE(task_file(2, "log").find("broken"), std::string::npos) << task_file(2, "log");
  EXPECT_EQ(read_file(s.dir() + "/qvdata/store/history").size(), 64u);

  // The history, newest first, in pages.
  Response h = as_root("/runtime::Task::history", "[0, 10]");
  ASSERT_EQ(h.status, 200);
  const size_t second = h.body.find("\"task_id\":2"), first = h.body.find("\"task_id\":1");
  ASSERT_NE(second, std::string::npos) << h.body;
  ASSERT_NE(first, std::string::npos) << h.body;
  EXPECT_LT(second, first);
  Response page = as_root("/runtime::Task::history", "[1, 10]");
  EXPECT_EQ(page.body.find("\"task_id\":2"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("\"task_id\":1"), std::string::npos) << page.body;
  EXPECT_EQ(as_root("/runtime::Task::history", "[2, 10]").body, "[]");
  // The largest int is a bound like any other; one past it is refused.
  EXPECT_EQ(as_root("/runtime::Task::history", "[0, 9223372036854775807]").body, h.body);
  EXPECT_EQ(as_root("/runtime::Task::history", "[9223372036854775800, 1]").body, "[]");
  EXPECT_EQ(as_root("/runtime::Task::history", "[0, 9223372036854775808]").status, 400);
  EXPECT_EQ(as_root("/runtime::Task::info", "[1, 9223372036854775807]").status, 404);
  EXPECT_EQ(as_root("/runtime::Task::cancel", "[9223372036854775807]").body, "false");

  // Unknown tasks and bad arguments.
  EXPECT_EQ(as_root("/runtime::Task::info", "[1, 99]").status, 404);
  EXPECT_EQ(as_root("/runtime::Task::info", "[1]").status, 400);
  EXPECT_EQ(as_root("/runtime::Task::cancel", "[-1]").status, 400);
  EXPECT_EQ(as_root("/runtime::Task::cancel", "[99]").body, "false");
  // Nobody but the owner (or a holder of task.all.read) reads a task.
  EXPECT_EQ(s.call("/runtime::Task::info", "[1, 1]").status, 401);

  // A result that cannot be written whole (here a value without binary
  // form) ends the task in error with the Error that says why, never with
  // null as if it had ended.
  ASSERT_EQ(as_root("/project::cursor", "[]").status, 200);
  const std::string unwritten = wait_for(3, "error|ended");
  EXPECT_EQ(status_of(unwritten), "error") << unwritten;
  EXPECT_NE(task_file(3, "result.qvb").find("a nodeTimeCursor has no binary form"), std::string::npos)
      << task_file(3, "result.qvb");
  EXPECT_NE(task_file(3, "log").find("a nodeTimeCursor has no binary form"), std::string::npos)
      << task_file(3, "log");
}

TEST_F(Tasks, CancelStopsATaskThatWouldRunForever) {
  start();
  ASSERT_EQ(as_root("/project::forever", "[]").status, 200);
  std::string running = wait_for(1, "running");
  ASSERT_EQ(status_of(running), "running") << running;
  // The progress it reports as its first step shows while it runs.
  for (int waited = 0; waited < 5000 && running.find("\"progress\":0.25") == std::string::npos; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = info(1);
  }
  EXPECT_NE(running.find("\"progress\":0.25"), std::string::npos) << running;
  Response list = as_root("/runtime::Task::running");
  EXPECT_NE(list.body.find("\"task_id\":1"), std::string::npos) << list.body;

  // The task's loop would not end in any test's lifetime: it ends only
  // because it was cancelled. The wait leaves room for a slow, loaded
  // machine; it is no measure of how fast the cancel acts.
  EXPECT_EQ(as_root("/runtime::Task::cancel", "[1]").body, "true");
  const std::string ended = wait_for(1, "error|ended", 60000);
  EXPECT_EQ(status_of(ended), "error") << ended;
  EXPECT_EQ(as_root("/runtime::Task::running").body, "[]");
  // Its Error says which task stopped and why, in its log and its result.
  const std::string why = "the task project::forever was stopped: it was cancelled";
  EXPECT_NE(task_file(1, "log").find(why), std::string::npos) << task_file(1, "log");
  EXPECT_NE(task_file(1, "result.qvb").find(why), std::string::npos) << task_file(1, "result.qvb");
}

// A task in a long pause ends once cancelled: the pause does not hold its
// worker to its end.
TEST_F(Tasks, CancelEndsATaskInALongPause) {
  start();
  ASSERT_EQ(as_root("/project::dozing", "[]").status, 200);
  const std::string running = wait_for(1, "running");
  ASSERT_EQ(status_of(running), "running") << running;
  EXPECT_EQ(as_root("/runtime::Task::cancel", "[1]").body, "true");
  // Room for a slow, loaded machine: the pause itself would last an hour.
  const std::string ended = wait_for(1, "error|ended", 30000);
  EXPECT_EQ(status_of(ended), "error") << ended;
  EXPECT_EQ(as_root("/runtime::Task::running").body, "[]");
}

// A local server that answers every request with a head and then one byte
// every 50 ms, without end, until it is destroyed.
class TricklingServer {
 public:
  TricklingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/data"; }

 private:
  void serve() {
    std::vector<int> clients;
    while (!done_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          char head[4096];
          (void)!recv(c, head, sizeof head, 0);
          const char answer[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
          (void)!send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
          clients.push_back(c);
        }
      }
      for (int c : clients) (void)!send(c, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    for (int c : clients) close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A task waiting on the network (a download that never ends) ends once
// cancelled, and does not hold up a stopping server.
TEST_F(Tasks, CancelAndStopEndATaskWaitingOnTheNetwork) {
  TricklingServer peer;
  start();
  const std::string body = "[\"" + peer.url() + "\"]";
  ASSERT_EQ(as_root("/project::download", body).status, 200);
  ASSERT_EQ(status_of(wait_for(1, "running")), "running");
  EXPECT_EQ(as_root("/runtime::Task::cancel", "[1]").body, "true");
  // Room for a slow, loaded machine: the download would last for ever.
  const std::string ended = wait_for(1, "error|ended", 30000);
  EXPECT_EQ(status_of(ended), "error") << ended;
  EXPECT_EQ(as_root("/runtime::Task::running").body, "[]");

  ASSERT_EQ(as_root("/project::download", body).status, 200);
  ASSERT_EQ(status_of(wait_for(2, "running")), "running");
  EXPECT_EQ(s.stop(), 0) << "the server did not stop: " << s.log();
}

// A task waiting for a program it runs ends once cancelled, and does not
// hold up a stopping server: the program is killed.
TEST_F(Tasks, CancelAndStopEndATaskWaitingForAProgram) {
  start();
  ASSERT_EQ(as_root("/project::pause", "[]").status, 200);
  ASSERT_EQ(status_of(wait_for(1, "running")), "running");
  EXPECT_EQ(as_root("/runtime::Task::cancel", "[1]").body, "true");
  // Room for a slow, loaded machine: the program would run for an hour.
  const std::string ended = wait_for(1, "error|ended", 30000);
  EXPECT_EQ(status_of(ended), "error") << ended;
  EXPECT_NE(task_file(1, "log").find("\"field\":\"timeout\""), std::string::npos) << task_file(1, "log");

  ASSERT_EQ(as_root("/project::pause", "[]").status, 200);
  ASSERT_EQ(status_of(wait_for(2, "running")), "running");
  EXPECT_EQ(s.stop(), 0) << "the server did not stop: " << s.log();
}

// A task waiting for a mail server that never greets ends once cancelled,
// as cancelled (not at the end of the read limit), and does not hold up a
// stopping server.
TEST_F(Tasks, CancelAndStopEndATaskWaitingForAMailServer) {
  // Accepts connections and never says a word.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
  const std::string body = "[" + std::to_string(ntohs(a.sin_port)) + "]";
  start();
  ASSERT_EQ(as_root("/project::mail", body).status, 200);
  ASSERT_EQ(status_of(wait_for(1, "running")), "running");
  EXPECT_EQ(as_root("/runtime::Task::cancel", "[1]").body, "true");
  // Room for a slow, loaded machine.
  const std::string ended = wait_for(1, "error|ended", 60000);
  EXPECT_EQ(status_of(ended), "error") << ended;
  EXPECT_NE(task_file(1, "log").find("\"field\":\"timeout\""), std::string::npos) << task_file(1, "log");

  ASSERT_EQ(as_root("/project::mail", body).status, 200);
  ASSERT_EQ(status_of(wait_for(2, "running")), "running");
  EXPECT_EQ(s.stop(), 0) << "the server did not stop: " << s.log();
  close(listener);
}

// A program a task runs starts with no signal blocked, although the
// server's workers block some: it can be stopped like any other.
TEST_F(Tasks, AProgramATaskRunsStartsWithNoSignalBlocked) {
  if (read_file("/proc/self/status").empty()) GTEST_SKIP() << "no /proc/self/status";
  start();
  ASSERT_EQ(as_root("/project::signals", "[]").status, 200);
  const std::string ended = wait_for(1, "error|ended");
  EXPECT_EQ(status_of(ended), "ended") << ended << task_file(1, "log");
  EXPECT_EQ(task_file(1, "log"), "SigBlk:\t0000000000000000\n");
}

TEST_F(Tasks, SubTasksRunAfterTheirParentAndTheFinalTaskLast) {
  start({"--task_workers=2"});
  ASSERT_EQ(as_root("/project::parent", "[]").status, 200);
  const std::string done = wait_for(1, "ended|error");
  EXPECT_EQ(status_of(done), "ended") << done;
  EXPECT_NE(done.find("\"sub_waiting\":0,\"sub_tasks_all\":3"), std::string::npos) << done;
  const std::string log = task_file(1, "log");
  const size_t parent = log.find("\"parent\""), one = log.find("\"part 1 of 1\""), two = log.find("\"part 2 of 1\""),
               final_line = log.find("\"final\"");
  ASSERT_NE(parent, std::string::npos) << log;
  ASSERT_NE(one, std::string::npos) << log;
  ASSERT_NE(two, std::string::npos) << log;
  ASSERT_NE(final_line, std::string::npos) << log;
  EXPECT_LT(parent, std::min(one, two));
  EXPECT_GT(final_line, std::max(one, two));
  for (const char *sub : {"1", "2", "3"}) {
    const std::string dir = s.dir() + "/qvdata/files/1/tasks/1/subs/" + sub;
    EXPECT_TRUE(std::filesystem::exists(dir + "/params.qvb")) << dir;
    EXPECT_TRUE(std::filesystem::exists(dir + "/result.qvb")) << dir;
    EXPECT_TRUE(std::filesystem::exists(dir + "/info.qvb")) << dir;
  }
  // One history record: the parent's.
  EXPECT_EQ(read_file(s.dir() + "/qvdata/store/history").size(), 32u);
}

TEST_F(Tasks, AFullPoolAnswers503AndLeavesNoTask) {
  start({"--task_pool_capacity=1", "--task_workers=1"});
  ASSERT_EQ(as_root("/project::forever", "[]").status, 200);
  EXPECT_EQ(as_root("/project::work", "[1]").status, 503);
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/qvdata/files/1/tasks/2"));
  EXPECT_EQ(as_root("/runtime::Task::cancel", "[1]").body, "true");
  EXPECT_EQ(status_of(wait_for(1, "error|ended")), "error");
  // The entry is free again.
  Response again = as_root("/project::work", "[1]");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("\"task_id\":3"), std::string::npos) << again.body;
}

TEST_F(Tasks, TasksRunAsTheUserWhoCreatedThemWithThatUsersPermissions) {
  start();
  const std::string bob = reader();
  ASSERT_FALSE(bob.empty());
  const std::string as_bob = "Authorization: " + bob + "\r\n";
  // A task function bob may not call is refused before any task exists.
  EXPECT_EQ(s.call("/project::guarded", "[]", as_bob).status, 403);
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/qvdata/files/2/tasks"));

  Response created = s.call("/project::mine", "[]", as_bob);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find("\"user_id\":2,\"task_id\":1,"), std::string::npos) << created.body;
  std::string done;
  for (int waited = 0; waited < 10000 && status_of(done) != "error" && status_of(done) != "ended"; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = s.call("/runtime::Task::info", "[2, 1]", as_bob).body;
  }
  // Its own run has bob's identity and rights; spawning what needs more fails.
  EXPECT_EQ(status_of(done), "error") << done;
  const std::string log = task_file(1, "log", 2);
  EXPECT_NE(log.find("\"user 2 sys.exe false\""), std::string::npos) << log;
  EXPECT_NE(log.find("does not have the permission to execute the function project::guarded"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("guarded ran"), std::string::npos) << log;
  // Bob does not read root's tasks.
  EXPECT_EQ(s.call("/runtime::Task::info", "[1, 1]", as_bob).status, 403);

  // The same function created by root runs with root's rights.
  ASSERT_EQ(as_root("/project::mine", "[]").status, 200);
  EXPECT_EQ(status_of(wait_for(2, "error|ended")), "ended");
  const std::string root_log = task_file(2, "log");
  EXPECT_NE(root_log.find("\"user 1 sys.exe true\""), std::string::npos) << root_log;
  EXPECT_NE(root_log.find("\"guarded ran\""), std::string::npos) << root_log;
}

// Every line of a task's log starts a line of its own, also after text
// printed without a newline; the lines of the task and of its sub tasks
// name the user, the task id and the sub task number.
TEST_F(Tasks, TaskLogLinesNameTheirTaskEachOnALineOfItsOwn) {
  start({"--task_workers=2"});
  ASSERT_EQ(as_root("/project::logged", "[7]").status, 200);
  const std::string done = wait_for(1, "ended|error");
  EXPECT_EQ(status_of(done), "error") << done;
  const std::string log = task_file(1, "log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n') << log;
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const std::string &line : lines)
    EXPECT_TRUE(line.rfind("\"", 0) == 0 || line.rfind("INFO  ", 0) == 0 || line.rfind("ERROR ", 0) == 0)
        << line << "\n" << log;
  // Lines that are `line` whole, or that start with `tag` and hold `part`.
  const auto count = [&](const std::string &tag, const std::string &part) {
    int n = 0;
    for (const std::string &line : lines)
      if (tag.empty() ? line == part : line.rfind(tag, 0) == 0 && line.find(part) != std::string::npos) n++;
    return n;
  };
  EXPECT_EQ(count("", "\"short\""), 1) << log;
  EXPECT_EQ(count("", "\"part end 1\""), 1) << log;
  EXPECT_EQ(count("", "\"part end 2\""), 1) << log;
  EXPECT_EQ(count("INFO  ", " 1/1.0 project.logged \"top 7\""), 1) << log;
  EXPECT_EQ(count("INFO  ", " 1/1.1 project.logged_part \"part 1\""), 1) << log;
  EXPECT_EQ(count("INFO  ", " 1/1.2 project.logged_part \"part 2\""), 1) << log;
  EXPECT_EQ(count("ERROR ", " 1/1.2 project.logged_part/result {\"_type\":\"core.Error\""), 1) << log;
}

// File.taskDir() gives the folder of the running task, and its parent's in
// a sub task or the final task; outside a task it fails.
TEST_F(Tasks, TaskDirIsTheFolderOfTheTaskOrOfItsParent) {
  start();
  ASSERT_EQ(as_root("/project::folders", "[]").status, 200);
  const std::string done = wait_for(1, "ended|error");
  EXPECT_EQ(status_of(done), "ended") << done;
  const std::string line = "\"qvdata/files/1/tasks/1/\"\n";
  EXPECT_EQ(task_file(1, "log"), line + line + line);
  Response outside = as_root("/project::folder", "[]");
  EXPECT_EQ(outside.status, 400);
  EXPECT_NE(outside.body.find("Path::task function can only be called within a Task context"), std::string::npos)
      << outside.body;
}

TEST_F(Tasks, ASpawnRefusedForAFullPoolGivesItsCountAndEntryBack) {
  start({"--task_pool_capacity=2", "--task_workers=1"});
  ASSERT_EQ(as_root("/project::many", "[]").status, 200);
  // Were the refused sub-tasks still counted, the task would never end.
  const std::string done = wait_for(1, "ended|error");
  EXPECT_EQ(status_of(done), "ended") << done;
  EXPECT_NE(done.find("\"sub_waiting\":0"), std::string::npos) << done;
  const std::string log = task_file(1, "log");
  EXPECT_NE(log.find("\"part 0 of 1\""), std::string::npos) << log;
  for (const char *refused : {"refused 1: {", "refused 2: {",
                              "task could not be created while trying to spawn function project::part, increase"})
    EXPECT_NE(log.find(refused), std::string::npos) << log;
  // Both entries are free again: a task that takes both runs.
  ASSERT_EQ(as_root("/project::many", "[]").status, 200);
  EXPECT_EQ(status_of(wait_for(2, "ended|error")), "ended");
  EXPECT_NE(task_file(2, "log").find("\"part 0 of 2\""), std::string::npos) << task_file(2, "log");
}

TEST_F(Tasks, AWriteTaskWaitingForTheLockGoesBeforeALaterWriteCall) {
  // A held write call keeps the lock (and one of the two front workers).
  // A write task T is parked; the only task worker then runs a marking task
  // queued after T, which shows that T was parked. A write call C comes
  // next and is parked too (the free front worker answered a read sent
  // after it). When the lock is let go, T runs before C.
  start({"--task_workers=1", "--front_workers=2", "--io_workers=2"});
  const std::string began = s.dir() + "/qvdata/files/began/";
  const std::string a = "Authorization: " + root + "\r\n";
  Connection held(s.port());
  ASSERT_TRUE(held.ok() && held.send_all(post("/project::heldNote", "[\"a\"]", a)));
  ASSERT_TRUE(wait_for_file(began + "a")) << s.log();
  ASSERT_EQ(as_root("/project::taskNote", "[\"t\"]").status, 200);
  ASSERT_EQ(as_root("/project::mark", "[\"m\"]").status, 200);
  ASSERT_TRUE(wait_for_file(began + "m")) << s.log();
  Connection call(s.port());
  ASSERT_TRUE(call.ok() && call.send_all(post("/project::callNote", "[\"c\"]", a)));
  ASSERT_EQ(as_root("/project::readNotes").body, "null");
  std::ofstream(s.dir() + "/qvdata/files/go") << "go";
  EXPECT_EQ(held.read(60000).status, 200);
  EXPECT_EQ(call.read(60000).status, 200);
  EXPECT_EQ(status_of(wait_for(1, "ended|error")), "ended");
  EXPECT_EQ(as_root("/project::readNotes").body, "\"atc\"") << s.log();
}

TEST_F(Tasks, WriteCallsParkedBehindALongWriteTaskAreAnsweredWhenTheyRunOutOfTime) {
  // A write task holds the lock for longer than a call may wait. The write
  // calls parked behind it fill every connection slot; each is answered 503
  // once its time is out, without running, and the slots serve others
  // again while the task still holds the lock.
  start({"--request_pool_capacity=3"});
  const std::string began = s.dir() + "/qvdata/files/began/";
  ASSERT_EQ(as_root("/project::heldTaskNote", "[\"t\"]").status, 200);
  bool held = false;
  for (int i = 0; i < 3000 && !(held = access((began + "t").c_str(), F_OK) == 0); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held) << s.log();
  const std::string a = "Authorization: " + root + "\r\n";
  std::vector<std::unique_ptr<Connection>> calls;
  for (int i = 0; i < 3; i++) {
    calls.push_back(std::make_unique<Connection>(s.port()));
    ASSERT_TRUE(calls.back()->ok() && calls.back()->send_all(post("/project::callNote", "[\"c\"]", a)));
  }
  for (auto &c : calls) EXPECT_EQ(c->read(45000).status, 503);
  EXPECT_EQ(as_root("/project::readNotes").body, "null");
  EXPECT_EQ(status_of(info(1)), "running");
  std::ofstream(s.dir() + "/qvdata/files/go") << "go";
  EXPECT_EQ(status_of(wait_for(1, "ended|error")), "ended");
  EXPECT_EQ(as_root("/project::readNotes").body, "\"t\"") << s.log();
}

TEST_F(Tasks, AStopInterruptsRunningTasksAndARestartServesTheirHistory) {
  start();
  ASSERT_EQ(as_root("/project::forever", "[]").status, 200);
  ASSERT_EQ(status_of(wait_for(1, "running")), "running");
  EXPECT_EQ(s.stop(), 0);
  start();
  Response h = as_root("/runtime::Task::history", "[0, 10]");
  EXPECT_NE(h.body.find("\"task_id\":1"), std::string::npos) << h.body;
  EXPECT_EQ(status_of(h.body), "error") << h.body;
  EXPECT_EQ(status_of(info(1)), "error");
  // Ids go on from the generator file.
  Response next = as_root("/project::work", "[1]");
  EXPECT_NE(next.body.find("\"task_id\":2"), std::string::npos) << next.body;
}

TEST_F(Tasks, AKillLosesNoAcceptedTaskTheRestartRunsOrEndsThemAll) {
  start({"--task_workers=1"});
  ASSERT_EQ(as_root("/project::hold", "[1]").status, 200);
  ASSERT_EQ(status_of(wait_for(1, "running")), "running");
  // Accepted while the only worker is busy: queued, not started.
  for (int n = 2; n <= 5; n++) {
    Response r = as_root("/project::hold", "[" + std::to_string(n) + "]");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(status_of(r.body), "waiting") << r.body;
  }
  // Killed right after the last answer, without a chance to clean up.
  s.stop(SIGKILL);
  std::ofstream(s.dir() + "/qvdata/files/go") << "go";
  const std::string accepted = s.dir() + "/qvdata/store/accepted";
  const std::string journal = read_file(accepted);
  EXPECT_FALSE(journal.empty());
  // A rewrite of the journal that a kill cut short leaves its temporary
  // copy, which the start removes.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  const std::string left = accepted + ".tmp." + std::to_string(child) + ".3";
  std::ofstream(left) << journal.substr(0, journal.size() / 2);

  // Fewer entries than waiting tasks: the rest follow as entries come free.
  start({"--task_workers=1", "--task_pool_capacity=2"});
  EXPECT_FALSE(std::filesystem::exists(left));
  // The task that ran when the process died ended with the restart.
  const std::string cut = wait_for(1, "ended|error");
  EXPECT_EQ(status_of(cut), "error") << cut;
  EXPECT_NE(task_file(1, "log").find("the task was ended by a restart of the server"), std::string::npos)
      << task_file(1, "log");
  EXPECT_NE(task_file(1, "result.qvb").find("the task was ended by a restart of the server"), std::string::npos);
  // The waiting ones run under their own ids, oldest first.
  int64_t last_start = 0;
  for (int n = 2; n <= 5; n++) {
    const std::string done = wait_for(n, "ended|error");
    EXPECT_EQ(status_of(done), "ended") << n << ": " << done;
    EXPECT_EQ(task_file(n, "log"), "\"started " + std::to_string(n) + "\"\n");
    const std::string head = "\"start\":{\"_type\":\"core.time\",\"epoch\":";
    const size_t at = done.find(head);
    ASSERT_NE(at, std::string::npos) << done;
    const size_t us = done.find(",\"us\":", at);
    ASSERT_NE(us, std::string::npos) << done;
    const int64_t start_us = std::atoll(done.c_str() + at + head.size()) * 1000000 + std::atoll(done.c_str() + us + 6);
    EXPECT_GT(start_us, last_start) << n;
    last_start = start_us;
  }
  // Every one of them is in the history, once, with its final status.
  const std::string h = as_root("/runtime::Task::history", "[0, 20]").body;
  for (int n = 1; n <= 5; n++) {
    const std::string id = "\"task_id\":" + std::to_string(n) + ",";
    const size_t at = h.find(id);
    ASSERT_NE(at, std::string::npos) << n << ": " << h;
    EXPECT_EQ(h.find(id, at + 1), std::string::npos) << n << ": " << h;
    EXPECT_EQ(status_of(h.substr(at)), n == 1 ? "error" : "ended") << h;
  }
  EXPECT_EQ(read_file(s.dir() + "/qvdata/store/history").size(), 5u * 32u);
  EXPECT_EQ(s.stop(), 0);
  // The records of finished tasks once more; one of them as by a kill
  // between its history record and its information file, the last one as
  // by a machine that lost the history's end; then the start of a record
  // that was never finished. Nothing runs or ends again.
  std::ofstream(accepted, std::ios::binary) << journal << std::string("QVTA\x40\0\0\0\x07", 9);
  std::filesystem::resize_file(s.dir() + "/qvdata/files/1/tasks/2/info.qvb", 0);
  std::filesystem::resize_file(s.dir() + "/qvdata/store/history", 4u * 32u);
  start({"--task_workers=1"});
  const std::string again = info(2);
  EXPECT_EQ(status_of(again), "ended") << again;
  EXPECT_EQ(status_of(info(1)), "error");
  EXPECT_EQ(status_of(info(3)), "ended");
  EXPECT_EQ(status_of(info(5)), "ended");
  EXPECT_EQ(std::filesystem::file_size(accepted), 0u);
  EXPECT_EQ(read_file(s.dir() + "/qvdata/store/history").size(), 4u * 32u);
  Response next = as_root("/project::work", "[1]");
  EXPECT_NE(next.body.find("\"task_id\":6,"), std::string::npos) << next.body;
  EXPECT_EQ(status_of(wait_for(6, "ended|error")), "ended");
  EXPECT_EQ(read_file(s.dir() + "/qvdata/store/history").size(), 5u * 32u);
}

// A task killed in the middle of a printed line: the line that the restart
// adds to its log starts a line of its own.
TEST_F(Tasks, TheRestartLineOfATaskCutInAPrintedLineStartsALine) {
  start();
  ASSERT_EQ(as_root("/project::partial", "[]").status, 200);
  ASSERT_EQ(status_of(wait_for(1, "running")), "running");
  const std::string log = s.dir() + "/qvdata/files/1/tasks/1/log";
  for (int waited = 0; waited < 10000 && read_file(log).size() <= 8192; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(read_file(log).size(), 8192u);
  s.stop(SIGKILL);
  start();
  EXPECT_EQ(status_of(wait_for(1, "ended|error")), "error");
  const std::string text = read_file(log);
  const size_t line = text.find("ERROR ");
  ASSERT_NE(line, std::string::npos) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
  EXPECT_EQ(text[line - 1], '\n') << text.substr(line > 200 ? line - 200 : 0);
  EXPECT_NE(text.find("the task was ended by a restart of the server", line), std::string::npos);
}

TEST_F(Tasks, ALostOrDamagedIdFileNeverGivesAnIdAgain) {
  const std::string generator = s.dir() + "/qvdata/store/generator";
  struct Case {
    const char *what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"deleted", [&] { std::filesystem::remove(generator); }},
      {"garbage", [&] { std::ofstream(generator, std::ios::trunc) << "x7\n"; }},
      {"smaller", [&] { std::ofstream(generator, std::ios::trunc) << "1\n"; }},
      {"empty", [&] { std::ofstream(generator, std::ios::trunc); }},
      // Only the history knows the ids once the folders are gone too.
      {"deleted with the folders", [&] {
         std::filesystem::remove(generator);
         std::filesystem::remove_all(s.dir() + "/qvdata/files/1/tasks");
       }},
  };
  start();
  int64_t id = 0;
  std::map<int64_t, std::string> logs;
  for (const Case &c : cases) {
    // Two tasks, so that an id from the file would land on an earlier one.
    for (int k = 0; k < 2; k++) {
      id++;
      Response r = as_root("/project::work", "[" + std::to_string(id) + "]");
      ASSERT_NE(r.body.find("\"task_id\":" + std::to_string(id) + ","), std::string::npos) << c.what << r.body;
      ASSERT_EQ(status_of(wait_for(id, "ended|error")), "ended") << c.what;
      logs[id] = task_file(id, "log");
    }
    EXPECT_EQ(s.stop(), 0);
    c.damage();
    if (std::string(c.what) == "deleted with the folders") logs.clear();
    start();
  }
  Response r = as_root("/project::work", "[99]");
  EXPECT_NE(r.body.find("\"task_id\":" + std::to_string(id + 1) + ","), std::string::npos) << r.body;
  EXPECT_EQ(status_of(wait_for(id + 1, "ended|error")), "ended");
  EXPECT_EQ(read_file(generator), std::to_string(id + 1) + "\n");
  // No earlier task's files were written again.
  for (const auto &[n, log] : logs) EXPECT_EQ(task_file(n, "log"), log) << n;
}

TEST(TaskRun, ATaskFlaggedMainRunsToTheEndWithItsSubTasks) {
  Served s(R"(use runtime;

task main() {
  Task::spawn(project::part, [2]);
  println("main");
}

task part(n: int) {
  println("part ${n}");
}
)");
  EXPECT_EQ(s.run({"run"}), 0);
  EXPECT_EQ(read_file(s.dir() + "/qvdata/files/0/tasks/1/log"), "\"main\"\n\"part 2\"\n");
  std::ofstream(s.dir() + "/project.qvl") << "task main() {\n  throw \"bad\";\n}\n";
  EXPECT_EQ(s.run({"run"}), 1);
}

// A sub-task is given one value per parameter: more or fewer fail at the
// spawn, which try catches, and nothing of it runs.
TEST(TaskRun, SpawnsWithTheWrongNumberOfArgumentsFail) {
  Served s(R"(use runtime;

task main() {
  try { Task::spawn(project::part, []); } catch (e) { println(e.code() == ErrorCode::wrong_params); }
  try { Task::spawn(project::part, [1, 2]); } catch (e) { println(e.code() == ErrorCode::wrong_params); }
  try { Task::spawnFinally(project::part, [3, 4, 5]); } catch (e) { println(e.code() == ErrorCode::wrong_params); }
  Task::spawn(project::part, [6]);
  Task::spawnFinally(project::part, [7]);
}

task part(n: int) {
  println("part ${n}");
}
)");
  EXPECT_EQ(s.run({"run"}), 0);
  EXPECT_EQ(read_file(s.dir() + "/qvdata/files/0/tasks/1/log"), "true\ntrue\ntrue\n\"part 6\"\n\"part 7\"\n");
}

}  // namespace
