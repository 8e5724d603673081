// Periodic tasks: the schedule arithmetic, and end to end over loopback the
// runs of a served project, changes of the list, its file across a restart
// and the permissions the runs carry.

#include "server/periodic.h"
#include "server_fixture.h"

using namespace server_test;

namespace {

const int64_t kSec = 1000000;

TEST(PeriodicSchedule, FirstRunAndPeriod) {
  const int64_t now = 1700000000 * kSec + 250000;
  struct Case {
    const char *what;
    int64_t start, every, expected;
  } cases[] = {
      {"start ahead of now", now + 10 * kSec, kSec, 1700000010},
      {"start an hour ago, every 25 minutes", now - 3600 * kSec, 1500 * kSec, (now - 3600 * kSec + 4500 * kSec) / kSec},
      {"now on a period boundary", now - 10 * kSec, 5 * kSec, now / kSec},
      {"start at the earliest time", INT64_MIN, kSec, 1700000001},
      {"every of zero counts as a second", now - 3 * kSec - 1, 0, 1700000001},
      {"half a second", now - kSec, kSec / 2, now / kSec},
  };
  for (const Case &c : cases) EXPECT_EQ(qv_periodic__first_run(c.start, c.every, now), c.expected) << c.what;
  for (auto [every, period] : std::initializer_list<std::pair<int64_t, int64_t>>{
           {kSec / 2, 1}, {0, 1}, {-5 * kSec, 1}, {kSec, 1}, {2500 * kSec / 1000, 2}, {1500 * kSec, 1500}})
    EXPECT_EQ(qv_periodic__period(every), period) << every;
}

const char kProject[] = R"(use runtime;

var ticks: int?;
var tocks: int?;
var seen: String?;

@write
task tick() {
  if (ticks == null) {
    ticks = 0;
  }
  ticks = ticks!! + 1;
}

@write
task tock(step: int) {
  if (tocks == null) {
    tocks = 0;
  }
  tocks = tocks!! + step;
}

@write
@permission("read")
task whoami() {
  seen = "user ${User::current()} sys.exe ${User::hasPermission("sys.exe")}";
}

@write
@permission("sys.exe")
task secret() {
  seen = "secret ran";
}

@expose
@permission("public")
fn state(): String {
  return "${ticks}|${tocks}|${seen}";
}

@expose
@permission("read")
fn schedule(tasks: Array<PeriodicTask>) {
  PeriodicTask::set(tasks);
}

// What anybody may call: the natives decide what the caller sees and
// changes.
@expose
@permission("public")
fn ptclear(): String {
  PeriodicTask::set(Array<PeriodicTask>::new(0));
  return "OK";
}

@expose
@permission("public")
fn ptall(): Array<PeriodicTask> {
  return PeriodicTask::all();
}
)";

const char kRootPassword[] = "open sesame";

// A PeriodicTask as JSON, counted from the epoch.
std::string periodic(const std::string &name, int user, int every_s, const std::string &args = "") {
  std::string j = "{\"_type\":\"runtime.PeriodicTask\",\"name\":\"" + name + "\",\"user_id\":" + std::to_string(user);
  if (!args.empty()) j += ",\"args\":\"" + args + "\"";
  return j + ",\"start\":{\"_type\":\"core.time\",\"epoch\":0,\"us\":0},\"every\":{\"_type\":\"core.duration\",\"s\":" +
         std::to_string(every_s) + ",\"us\":0}}";
}

class Periodic : public ::testing::Test {
 protected:
  Served s{kProject};
  std::string root;

  void SetUp() override {
    if (!private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
    ASSERT_EQ(s.run({"init", std::string("--root_pass=") + kRootPassword}), 0);
    start();
  }
  void start() {
    ASSERT_TRUE(s.start()) << s.log();
    root = s.login("root", kRootPassword);
    ASSERT_FALSE(root.empty()) << s.log();
  }
  Response as(const std::string &token, const std::string &path, const std::string &body = "") {
    return s.call(path, body, "Authorization: " + token + "\r\n");
  }
  Response set(const std::string &list) { return as(root, "/runtime::PeriodicTask::set", "[[" + list + "]]"); }
  std::string all() { return as(root, "/runtime::PeriodicTask::all").body; }

  // The three fields of state(): ticks, tocks, seen ("null" when unset).
  std::vector<std::string> state() {
    std::string body = s.call("/state", "").body;
    std::vector<std::string> parts;
    if (body.size() < 2) return {"", "", ""};
    body = body.substr(1, body.size() - 2);
    size_t from = 0;
    for (size_t bar; (bar = body.find('|', from)) != std::string::npos; from = bar + 1)
      parts.push_back(body.substr(from, bar - from));
    parts.push_back(body.substr(from));
    parts.resize(3);
    return parts;
  }
  static long number(const std::string &text) { return text == "null" || text.empty() ? 0 : std::stol(text); }
  long ticks() { return number(state()[0]); }
  long tocks() { return number(state()[1]); }

  // Polls until `done` holds; false after `ms`.
  template <typename F>
  bool eventually(F done, int ms = 30000) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  std::string config() { return read_file(s.dir() + "/qvdata/periodic/config.json"); }
  std::string generator() { return read_file(s.dir() + "/qvdata/store/generator"); }
};

TEST_F(Periodic, ARunEverySecondRepeatsAndFollowsEveryChange) {
  EXPECT_EQ(all(), "[]");
  // An element whose function does not exist is kept and never runs.
  Response r = set(periodic("project::tick", 1, 1) + "," + periodic("project::nothing", 1, 1));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string listed = all();
  EXPECT_NE(listed.find("\"name\":\"project::tick\",\"user_id\":1"), std::string::npos) << listed;
  EXPECT_NE(listed.find("project::nothing"), std::string::npos) << listed;
  EXPECT_EQ(config(), listed);
  EXPECT_TRUE(eventually([&] { return ticks() >= 3; })) << s.log();

  // Switched to another function with arguments: the first one stops.
  ASSERT_EQ(set(periodic("project::tock", 1, 1, "[10]")).status, 200);
  EXPECT_TRUE(eventually([&] { return tocks() >= 20; })) << s.log();
  const long ticked = ticks();
  const long tocked = tocks();
  EXPECT_TRUE(eventually([&] { return tocks() >= tocked + 20; })) << s.log();
  EXPECT_EQ(ticks(), ticked);
  EXPECT_EQ(tocks() % 10, 0);
  // The arguments went to the run's parameters file as they were given.
  const std::string id = generator();
  const std::string params = s.dir() + "/qvdata/files/1/tasks/" + id.substr(0, id.size() - 1) + "/params.json";
  EXPECT_TRUE(eventually([&] { return read_file(params) == "[10]"; })) << params;

  // Emptied: nothing runs any more, and the file says so.
  ASSERT_EQ(set("").status, 200);
  EXPECT_EQ(all(), "[]");
  EXPECT_EQ(config(), "[]");
  const std::string before = generator();
  // A run queued just before the change may still be going: every task
  // started so far has ended once each has its history record.
  EXPECT_TRUE(eventually([&] {
    return std::to_string(read_file(s.dir() + "/qvdata/store/history").size() / 32) + "\n" == generator();
  })) << generator();
  const long last = tocks();
  EXPECT_FALSE(eventually([&] { return generator() != before; }, 3000)) << generator();
  EXPECT_EQ(tocks(), last);

  // Not a list of periodic tasks, or no right to change it.
  EXPECT_EQ(as(root, "/runtime::PeriodicTask::set", "[5]").status, 400);
  EXPECT_EQ(s.call("/runtime::PeriodicTask::set", "[[]]").status, 401);
  EXPECT_EQ(s.call("/runtime::PeriodicTask::all", "").status, 401);
}

TEST_F(Periodic, TheListSurvivesARestart) {
  ASSERT_EQ(set(periodic("project::tick", 1, 1)).status, 200);
  const std::string listed = all();
  EXPECT_TRUE(eventually([&] { return ticks() >= 1; })) << s.log();
  ASSERT_EQ(s.stop(), 0);
  const std::string saved = config();
  EXPECT_EQ(saved, listed);

  // A replacement of the file that a kill cut short left its temporary
  // file: the start removes it.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string left = s.dir() + "/qvdata/periodic/config.json.tmp." + std::to_string(child) + ".3";
  std::ofstream(left) << saved.substr(0, saved.size() / 2);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(all(), listed);
  const long at_start = ticks();
  EXPECT_TRUE(eventually([&] { return ticks() >= at_start + 2; })) << s.log();

  // An emptied list stays empty after a restart.
  ASSERT_EQ(set("").status, 200);
  ASSERT_EQ(s.stop(), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(all(), "[]");

  // A damaged file leaves the server without periodic tasks, serving.
  ASSERT_EQ(s.stop(), 0);
  std::ofstream(s.dir() + "/qvdata/periodic/config.json") << "[{\"_type\":\"runtime.PeriodicTask\",";
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(all(), "[]");
  EXPECT_NE(s.log().find("qvdata/periodic/config.json"), std::string::npos) << s.log();
}

TEST_F(Periodic, RunsCarryThePermissionsOfTheUserWhoSetThem) {
  ASSERT_EQ(as(root, "/runtime::UserRole::set",
               "[{\"_type\":\"runtime.UserRole\",\"name\":\"reader\",\"permissions\":[\"read\"]}]")
                .status,
            200);
  ASSERT_EQ(as(root, "/runtime::SecurityEntity::set",
               "[{\"_type\":\"runtime.User\",\"id\":0,\"name\":\"bob\",\"activated\":true,\"role\":\"reader\","
               "\"external\":false}]")
                .body,
            "2");
  ASSERT_EQ(as(root, "/runtime::User::setPassword", "[\"bob\",\"" + sha256_hex("bob's pw") + "\"]").body,
            "true");
  const std::string bob = s.login("bob", "bob's pw");
  ASSERT_FALSE(bob.empty());

  // The list itself needs policy.all.write over HTTP.
  EXPECT_EQ(as(bob, "/runtime::PeriodicTask::set", "[[]]").status, 403);
  // Through a function bob may call: a function he may not call is refused.
  Response refused = as(bob, "/schedule", "[[" + periodic("project::secret", 1, 1) + "]]");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("does not have the permission to execute the function project::secret"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(all(), "[]");

  // One he may call runs as bob, whatever user it names, with bob's rights.
  ASSERT_EQ(as(bob, "/schedule", "[[" + periodic("project::whoami", 1, 1) + "]]").status, 200);
  EXPECT_NE(all().find("\"name\":\"project::whoami\",\"user_id\":2"), std::string::npos) << all();
  EXPECT_TRUE(eventually([&] { return state()[2] != "null"; })) << s.log();
  EXPECT_EQ(state()[2], "user 2 sys.exe false");
  EXPECT_TRUE(std::filesystem::exists(s.dir() + "/qvdata/files/2/tasks"));
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/qvdata/files/1/tasks"));

  // Bob loses the right to run it: the runs stop, with a line in the log.
  ASSERT_EQ(as(root, "/runtime::UserRole::set",
               "[{\"_type\":\"runtime.UserRole\",\"name\":\"reader\",\"permissions\":[]}]")
                .status,
            200);
  EXPECT_TRUE(eventually([&] { return s.log().find("of user 2 not started") != std::string::npos; }))
      << s.log();
  const std::string before = generator();
  EXPECT_FALSE(eventually([&] { return generator() != before; }, 2500)) << generator();

  // Set by root (its main or an administrator), runs have root's rights.
  ASSERT_EQ(set(periodic("project::whoami", 2, 1)).status, 200);
  EXPECT_TRUE(eventually([&] { return state()[2] == "user 1 sys.exe true"; })) << state()[2] << s.log();
}

TEST_F(Periodic, ACallerWithoutPolicyAllWriteSeesAndReplacesOnlyItsOwnSchedules) {
  ASSERT_EQ(as(root, "/runtime::UserRole::set",
               "[{\"_type\":\"runtime.UserRole\",\"name\":\"reader\",\"permissions\":[\"read\"]}]")
                .status,
            200);
  for (const char *name : {"bob", "eve"}) {
    ASSERT_EQ(as(root, "/runtime::SecurityEntity::set",
                 std::string("[{\"_type\":\"runtime.User\",\"id\":0,\"name\":\"") + name +
                     "\",\"activated\":true,\"role\":\"reader\",\"external\":false}]")
                  .status,
              200);
    ASSERT_EQ(
        as(root, "/runtime::User::setPassword", std::string("[\"") + name + "\",\"" + sha256_hex("pw") + "\"]").body,
        "true");
  }
  const std::string bob = s.login("bob", "pw");
  const std::string eve = s.login("eve", "pw");
  ASSERT_FALSE(bob.empty());
  ASSERT_FALSE(eve.empty());
  // Nothing of these runs during the test: one run a day at most.
  const std::string roots = periodic("project::tick", 1, 100000) + "," + periodic("project::tock", 1, 100000, "[7]");
  ASSERT_EQ(set(roots).status, 200);
  const std::string root_only = all();

  // Bob's own schedule joins root's; the user it names is bob, whatever
  // the element said.
  ASSERT_EQ(as(bob, "/schedule", "[[" + periodic("project::whoami", 1, 100000) + "]]").status, 200);
  const std::string both = all();
  const std::string bobs = as(bob, "/ptall").body;
  EXPECT_NE(bobs.find("\"name\":\"project::whoami\",\"user_id\":2"), std::string::npos) << bobs;
  EXPECT_EQ(bobs.find("project::tick"), std::string::npos) << bobs;
  EXPECT_EQ(both, root_only.substr(0, root_only.size() - 1) + "," + bobs.substr(1));
  EXPECT_EQ(config(), both);
  // Each sees its own part only; an administrator sees all of it.
  EXPECT_EQ(as(eve, "/ptall").body, "[]");
  EXPECT_EQ(s.call("/ptall", "").body, "[]");
  EXPECT_EQ(as(root, "/ptall").body, both);

  // An anonymous caller and eve clear their own (empty) part: the others'
  // schedules stay, in memory and on disk.
  EXPECT_EQ(s.call("/ptclear", "").body, "\"OK\"");
  EXPECT_EQ(as(eve, "/ptclear").body, "\"OK\"");
  EXPECT_EQ(all(), both);
  EXPECT_EQ(config(), both);
  // Bob replaces his part, then clears it: root's stays as it was.
  ASSERT_EQ(as(bob, "/schedule",
               "[[" + periodic("project::whoami", 2, 300000) + "," + periodic("project::whoami", 2, 200000) + "]]")
                .status,
            200);
  const std::string bobs_now = as(bob, "/ptall").body;
  EXPECT_NE(bobs_now.find("\"s\":300000"), std::string::npos) << bobs_now;
  EXPECT_NE(bobs_now.find("\"s\":200000"), std::string::npos) << bobs_now;
  size_t elements = 0;
  for (size_t at = 0; (at = bobs_now.find("runtime.PeriodicTask", at)) != std::string::npos; at++) elements++;
  EXPECT_EQ(elements, 2u) << bobs_now;
  EXPECT_EQ(all(), root_only.substr(0, root_only.size() - 1) + "," + bobs_now.substr(1));
  EXPECT_EQ(as(bob, "/ptclear").body, "\"OK\"");
  EXPECT_EQ(all(), root_only);
  EXPECT_EQ(config(), root_only);

  // Root's schedules survive a restart; root replaces the whole list.
  ASSERT_EQ(s.stop(), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(all(), root_only);
  EXPECT_EQ(as(root, "/ptclear").body, "\"OK\"");
  EXPECT_EQ(all(), "[]");
  EXPECT_EQ(config(), "[]");
}

TEST_F(Periodic, AListThatCannotRunAsGivenIsRefusedAndNothingIsWritten) {
  const std::string kept = periodic("project::tick", 1, 100000);
  ASSERT_EQ(set(kept).status, 200);
  const std::string listed = all();
  ASSERT_EQ(config(), listed);
  struct Case {
    const char *what;
    std::string list;
    const char *message;
  } cases[] = {
      {"integers", "1,2", "element 0 is not a PeriodicTask: int found"},
      {"an array", "[1,2]", "element 0 is not a PeriodicTask: Array found"},
      {"a null after a good one", kept + ",null", "element 1 is not a PeriodicTask: null found"},
      {"a period of zero", periodic("project::tick", 1, 0), "element 0 has a period (every) of 0 us"},
      {"a negative period", kept + "," + periodic("project::tock", 1, -3, "[1]"),
       "element 1 has a period (every) of -3000000 us"},
  };
  for (const Case &c : cases) {
    Response r = set(c.list);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(all(), listed) << c.what;
    EXPECT_EQ(config(), listed) << c.what;
  }
  // The same through a function of the program.
  Response r = as(root, "/schedule", "[[[1,2]]]");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("is not a PeriodicTask"), std::string::npos) << r.body;
  EXPECT_EQ(config(), listed);
}

}  // namespace
