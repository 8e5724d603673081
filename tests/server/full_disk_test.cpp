// The server on a file system that fills up: the call whose commit fails is
// answered with an Error that says so, and a store that libmdbx refuses to
// use after that stops the server with a log line naming the cause and a
// failure status. Every call answered as done is in the store when the
// server is started again with room.
#include <sys/mount.h>
#include <sys/stat.h>

#include "server_fixture.h"
#include "tests/support/fill_up.h"

using namespace server_test;

namespace {

const char kProject[] = R"(use runtime;
var s: nodeList<String>?;

@expose
@permission("public")
@write
fn fill(n: int): int {
  if (s == null) { s = nodeList<String>::new(); }
  var i = 0;
  while (i < n) { s!!.add("some text that takes room ${i} ${i * 7}"); i = i + 1; }
  return s!!.size();
}

@expose
@permission("public")
fn count(): int { if (s == null) { return 0; } return s!!.size(); }
)";

// A small file system mounted as the served project's data directory (the
// server's output stays outside it).
struct SmallFileSystem {
  std::string path;
  bool mounted = false;
  explicit SmallFileSystem(const std::string &project) : path(project + "/qvdata") {
    mounted = mkdir(path.c_str(), 0755) == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
};

using test_support::fill_up;

TEST(ServeFullDisk, AFailedCommitStopsTheServerAndLosesNothingAnswered) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{kProject};
  SmallFileSystem fs(s.dir());
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  // Ballast that is removed later to make room again.
  std::ofstream(fs.path + "/ballast") << std::string(1 << 20, 'x');
  ASSERT_TRUE(s.start()) << s.log();
  int acknowledged = 0;
  Response r;
  for (int i = 0; i < 10; i++) {
    r = s.call("/fill", "[20000]");
    if (r.status != 200) break;
    acknowledged = std::stoi(r.body);
    ASSERT_EQ((i + 1) * 20000, acknowledged);
  }
  ASSERT_GT(acknowledged, 0);
  EXPECT_EQ(400, r.status) << r.body;
  EXPECT_NE(std::string::npos, r.body.find("the call's changes could not be stored")) << r.body;
  // The store cannot be used any more: the server stops by itself.
  const int status = s.wait_exit(10000);
  EXPECT_EQ(20, status) << s.log();
  if (status == -1) s.stop();  // still serving: stopped before the next start
  EXPECT_NE(std::string::npos,
            s.log().find("the store cannot be written after a failed commit (Input/output error; no space is "
                         "left on the device of the store): the server stops"))
      << s.log();
  // Started again with room, it holds every write it answered as done.
  ASSERT_EQ(0, unlink((fs.path + "/ballast").c_str()));
  ASSERT_TRUE(s.start()) << s.log();
  r = s.call("/count", "[]");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(std::to_string(acknowledged), r.body);
  r = s.call("/fill", "[10]");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(std::to_string(acknowledged + 10), r.body);
  EXPECT_EQ(0, s.stop());
}

// Opening the store needs room for its lock file: on a full disk the serve
// command ends with status 20 and a message naming it, never with a signal,
// and serves the store as it was once there is room.
TEST(ServeFullDisk, StartingOnAFullDiskIsAnError) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{kProject};
  SmallFileSystem fs(s.dir());
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_TRUE(s.start()) << s.log();
  ASSERT_EQ(200, s.call("/fill", "[10]").status);
  ASSERT_EQ(0, s.stop());
  fill_up(fs.path + "/ballast");
  const std::string port = "--port=" + std::to_string(free_port());
  EXPECT_EQ(20, s.run_within({"serve", port, "--cache=16", "--store=64"}, 20000));
  const std::string err = read_file(s.dir() + "/run.err");
  EXPECT_NE(std::string::npos, err.find("data.bin-lck: cannot open the store: No space left on device")) << err;
  ASSERT_EQ(0, unlink((fs.path + "/ballast").c_str()));
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ("10", s.call("/count", "[]").body);
  EXPECT_EQ(0, s.stop());
}

// A task call while the disk is full: its arguments cannot be written, so
// it is refused with the reason, leaves nothing behind and is not counted
// as a task; once there is room, tasks are accepted and run again. (The
// journal of accepted tasks still has room in its last page here, as it
// had when the call was wrongly answered as a waiting task.)
TEST(ServeFullDisk, ATaskCallWhoseArgumentsCannotBeWrittenIsRefused) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{R"(use runtime;

@expose
task work(n: int): int {
  println("work ${n}");
  return n * 2;
}
)"};
  SmallFileSystem fs(s.dir());
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(0, s.run({"init", "--root_pass=pw"}));
  ASSERT_TRUE(s.start()) << s.log();
  const std::string as_root = "Authorization: " + s.login("root", "pw") + "\r\n";
  const std::string ended = "\"field\":\"ended\"";
  const auto wait_ended = [&](int id) {
    std::string last;
    for (int waited = 0; waited < 10000 && last.find(ended) == std::string::npos; waited += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      last = s.call("/runtime::Task::info", "[1, " + std::to_string(id) + "]", as_root).body;
    }
    return last;
  };
  ASSERT_EQ(200, s.call("/project::work", "[1]", as_root).status);
  ASSERT_NE(std::string::npos, wait_ended(1).find(ended));

  fill_up(fs.path + "/ballast");
  Response r = s.call("/project::work", "[2]", as_root);
  EXPECT_EQ(503, r.status) << r.body;
  EXPECT_EQ("the task could not be recorded (No space left on device)", r.body);
  EXPECT_NE(std::string::npos,
            s.log().find("task 2 of project::work refused: its arguments could not be written (No space left on "
                         "device)"))
      << s.log();
  EXPECT_FALSE(std::filesystem::exists(fs.path + "/files/1/tasks/2"));
  EXPECT_EQ(404, s.call("/runtime::Task::info", "[1, 2]", as_root).status);

  ASSERT_EQ(0, unlink((fs.path + "/ballast").c_str()));
  r = s.call("/project::work", "[3]", as_root);
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_NE(std::string::npos, r.body.find("\"task_id\":3,")) << r.body;
  const std::string done = wait_ended(3);
  EXPECT_NE(std::string::npos, done.find(ended)) << done;
  EXPECT_EQ("\"work 3\"\n", read_file(fs.path + "/files/1/tasks/3/log"));
  // Only the tasks that ran are in the history.
  EXPECT_EQ(64u, read_file(fs.path + "/store/history").size());
  EXPECT_EQ(0, s.stop());
}

// A sub-task spawned while the disk is full: its arguments cannot be
// written, so the spawn fails with a runtime error that says why, nothing
// of the sub-task is queued or left on disk, and the task goes on.
TEST(ServeFullDisk, ASpawnWhoseArgumentsCannotBeWrittenFails) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{R"(use runtime;
use io;

@expose
task parent() {
  while (File::open("qvdata/files/go") == null) {
    Runtime::sleep(5ms);
  }
  var said = "spawned";
  try {
    Task::spawn(project::part, ["some arguments"]);
  } catch (e) {
    said = "refused: ${e}";
  }
  File::mkdir("qvdata/files/tried");
  while (File::open("qvdata/files/room") == null) {
    Runtime::sleep(5ms);
  }
  println(said);
}

task part(text: String) {
  println("part ${text}");
}
)"};
  SmallFileSystem fs(s.dir());
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(0, s.run({"init", "--root_pass=pw"}));
  ASSERT_TRUE(s.start()) << s.log();
  const std::string as_root = "Authorization: " + s.login("root", "pw") + "\r\n";
  const auto info = [&] { return s.call("/runtime::Task::info", "[1, 1]", as_root).body; };
  ASSERT_EQ(200, s.call("/project::parent", "[]", as_root).status);
  std::string last;
  for (int waited = 0; waited < 10000 && last.find("\"field\":\"running\"") == std::string::npos; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last = info();
  }
  ASSERT_NE(std::string::npos, last.find("\"field\":\"running\"")) << last;
  fill_up(fs.path + "/ballast");
  // An empty file takes no room on a full tmpfs.
  std::ofstream(fs.path + "/files/go").close();
  // A folder, like an empty file, takes no room either: the task makes one
  // once it has tried to spawn.
  for (int waited = 0; waited < 10000 && !std::filesystem::exists(fs.path + "/files/tried"); waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(fs.path + "/files/tried"));
  ASSERT_EQ(0, unlink((fs.path + "/ballast").c_str()));
  std::ofstream(fs.path + "/files/room").close();
  const std::string ended = "\"field\":\"ended\"";
  for (int waited = 0; waited < 10000 && last.find(ended) == std::string::npos; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last = info();
  }
  EXPECT_NE(std::string::npos, last.find(ended)) << last;
  EXPECT_NE(std::string::npos, last.find("\"sub_waiting\":0")) << last;
  const std::string log = read_file(fs.path + "/files/1/tasks/1/log");
  EXPECT_NE(std::string::npos,
            log.find("the parameters of the task could not be written for function project::part (No space left "
                     "on device)"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("part some arguments")) << log;
  EXPECT_FALSE(std::filesystem::exists(fs.path + "/files/1/tasks/1/subs/0")) << log;
  EXPECT_EQ(0, s.stop());
}

// A periodic run while the disk is full: its arguments cannot be written,
// so the run is not started (never with its arguments left out), the log
// says why, and nothing of it is left.
TEST(ServeFullDisk, APeriodicRunWhoseArgumentsCannotBeWrittenIsNotStarted) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{R"(use runtime;

task tock(step: int) {
  println("tock ${step}");
}

@expose
fn schedule(tasks: Array<PeriodicTask>) {
  PeriodicTask::set(tasks);
}
)"};
  SmallFileSystem fs(s.dir());
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(0, s.run({"init", "--root_pass=pw"}));
  ASSERT_TRUE(s.start()) << s.log();
  const std::string as_root = "Authorization: " + s.login("root", "pw") + "\r\n";
  fill_up(fs.path + "/ballast");
  // The list is small: its file still fits the last page the ballast left.
  ASSERT_EQ(0, unlink((fs.path + "/ballast").c_str()));
  Response r = s.call("/project::schedule",
                      "[[{\"_type\":\"runtime.PeriodicTask\",\"name\":\"project::tock\",\"user_id\":1,\"args\":\"[5]\","
                      "\"start\":{\"_type\":\"core.time\",\"epoch\":0,\"us\":0},"
                      "\"every\":{\"_type\":\"core.duration\",\"s\":1,\"us\":0}}]]",
                      as_root);
  ASSERT_EQ(200, r.status) << r.body;
  fill_up(fs.path + "/ballast");
  const std::string refused =
      "periodic task project::tock of user 1 not started: its arguments could not be written (No space left on "
      "device)";
  for (int waited = 0; waited < 10000 && s.log().find(refused) == std::string::npos; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(std::string::npos, s.log().find(refused)) << s.log();
  EXPECT_EQ(0, s.stop());
  // No run started with its arguments left out, and none left a folder.
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(fs.path + "/files/1/tasks", ec))
    EXPECT_EQ("", read_file(e.path().string() + "/log")) << e.path();
}

}  // namespace

// An upload that the full disk cannot hold is answered with the reason,
// whether the disk fills with the body bytes that came with the head or
// with those that stream in after it; the target keeps its old content and
// no temporary file is left.
TEST(ServeFullDisk, AnUploadThatCannotBeWrittenIsAnsweredWithTheReason) {
  if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{kProject};
  SmallFileSystem fs(s.dir());
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(0, s.run({"init", "--root_pass=pw"}));
  ASSERT_TRUE(s.start()) << s.log();
  const std::string auth = "Authorization: " + s.login("root", "pw") + "\r\n";
  const auto put = [&](const std::string &path, const std::string &body) {
    return "PUT " + path + " HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  ASSERT_EQ("true", s.call(put("/files/kept.txt", "old")).body);
  const std::string ballast = fs.path + "/ballast";
  fill_up(ballast);
  const std::string reason = "the upload could not be written (No space left on device)";
  for (const char *path : {"/files/new.txt", "/files/kept.txt"}) {
    Response r = s.call(put(path, std::string(100, 'n')));
    EXPECT_EQ(503, r.status) << path << " " << r.body;
    EXPECT_EQ(reason, r.body) << path;
  }
  // Room for a part of a body that streams in after its head.
  const off_t full = std::filesystem::file_size(ballast);
  ASSERT_EQ(0, truncate(ballast.c_str(), full - (64 << 10)));
  Connection c(s.port());
  ASSERT_TRUE(c.ok());
  const std::string body(1 << 20, 's');
  std::string request = put("/files/kept.txt", body);
  const size_t head = request.size() - body.size();
  ASSERT_TRUE(c.send_all(request.substr(0, head)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)c.send_all(request.substr(head));  // cut short by the answer
  Response streamed = c.read();
  EXPECT_EQ(503, streamed.status) << streamed.body << s.log();
  EXPECT_EQ(reason, streamed.body);
  EXPECT_EQ("old", read_file(fs.path + "/files/kept.txt"));
  EXPECT_FALSE(std::filesystem::exists(fs.path + "/files/new.txt"));
  for (const auto &e : std::filesystem::directory_iterator(fs.path + "/files"))
    EXPECT_NE(0u, e.path().filename().string().rfind(".qvupload-", 0)) << e.path();
  // With room again, uploads go on.
  ASSERT_EQ(0, unlink(ballast.c_str()));
  EXPECT_EQ("true", s.call(put("/files/kept.txt", "new")).body);
  EXPECT_EQ("new", read_file(fs.path + "/files/kept.txt"));
  EXPECT_EQ(0, s.stop());
}
