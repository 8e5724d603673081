// Runtime and System natives: the runtime's facts, module variables by
// name, sleeping without wrap, child processes with an empty environment,
// store snapshots, explicit commits, the time zone and the environment, and
// the permissions that guard them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/globals.h"
#include "compiler/project.h"
#include "tests/support/std_world.h"

extern "C" {
// Declared here with C linkage, so that a test can call these two natives directly through Direct,
// without a compiled function around them.
void qv_runtime_Runtime__sleep(qv_machine_t *);
void qv_runtime_System__tz(qv_machine_t *);
}

namespace {

using namespace qv_test;

// The tests call these functions as project::<name>. The module variables have no initial value,
// so they read as null until store has run and committed. The functions marked @write are called
// in write mode.
const char kProject[] =
    "use runtime;\n"
    "var counter: int;\n"
    "var label: String;\n"
    "fn runtime_info(): RuntimeInfo { return Runtime::info(); }\n"
    "fn read_counter(): any? { return Runtime::readModVar(\"project.counter\"); }\n"
    "fn read_label(): any? { return Runtime::readModVar(\"project.label\"); }\n"
    "fn read_no_field(): any? { return Runtime::readModVar(\"project\"); }\n"
    "fn read_unknown(): any? { return Runtime::readModVar(\"nowhere.\" + \"at_all\"); }\n"
    "@write fn store(): int { counter = 42; label = \"kept\"; return counter; }\n"
    "fn snap(): String { return System::snapshot(); }\n"
    "@write fn snap_write(): String { return System::snapshot(); }\n"
    "fn run_shell() { System::exec(\"sh\", [\"-c\", \"echo home=[$HOME]; echo oops >&2\"]); }\n"
    "fn run_args() { System::exec(\"printf\", [\"%s|\", \"a b\", \"c\"]); }\n"
    "fn run_false() { System::exec(\"false\", []); }\n"
    "fn run_cat() { System::exec(\"cat\", []); }\n"
    "fn run_missing() { System::exec(\"qv-no-such-program\", []); }\n"
    "fn run_status() { System::exec(\"sh\", [\"-c\", \"exit 7\"]); }\n"
    "@write fn sync_between() { counter = 9; System::sync(); counter = counter + 1; }\n"
    "fn sync_read(): any? { System::sync(); return Runtime::readModVar(\"project.counter\"); }\n"
    "fn run_env() { System::exec(\"env\", []); }\n"
    "fn zone(): TimeZone { return System::tz(); }\n"
    "fn env_empty(): String? { return System::getEnv(\"QV_TEST_EMPTY\"); }\n"
    "fn env_unset(): String? { return System::getEnv(\"QV_TEST_UNSET_VARIABLE\"); }\n"
    "fn main() { }\n";

std::string file_text(int fd) {
  std::string s;
  char buf[4096];
  off_t at = 0;
  // Reading at an explicit offset does not move the file position that the writers of this
  // descriptor use.
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) s.append(buf, (size_t)n);
  return s;
}

// A permission's id is its bit number in the mask. The tests use ~bit(...) to take one permission
// away from a full set and bit(...) alone to grant nothing else. An unknown name fails the test
// here, before its result can mislead.
uint64_t bit(StdWorld &w, const char *permission) {
  uint32_t id = 0;
  EXPECT_TRUE(qv_program__resolve_permission(&w.p, w.symbol(permission), &id)) << permission;
  return 1ull << id;
}

class RuntimeNatives : public ::testing::Test {
 protected:
  // The compiled program is held by reference, so a change to it stays visible outside the test
  // and must be undone. The store is a member, so each test has its own data.
  StdWorld &w = StdWorld::get(kProject);
  TestStore st;
  // A fatal failure in SetUp keeps gtest from running the test body, so no test calls into a
  // program that did not build.
  void SetUp() override { ASSERT_EQ(w.error, "") << "the test program did not build"; }
  // Unless a test says otherwise, a call reads, holds every permission and has no output
  // descriptor (-1).
  Call call(const char *fn, uint32_t mode = QV_MODE_READ, uint64_t permissions = UINT64_MAX, int out = -1) {
    return Call(w, st, std::string("project::") + fn, mode, permissions, out);
  }
};

TEST_F(RuntimeNatives, InfoOutsideServeMode) {
  Call c = call("runtime_info");
  ASSERT_TRUE(c.ok()) << c.json;
  // The expected text stops after the store's capacity, 64 MiB or 67108864 bytes, because the
  // store figures behind it are not fixed. The thread, memory and context counts are 0 as no
  // server is running.
  const std::string head = std::string("{\"_type\":\"runtime.RuntimeInfo\",\"version\":\"") + qv_version +
                           "\",\"arch\":\"" + qv_target +
                           "\",\"timezone\":{\"_type\":\"core.TimeZone\",\"field\":\"UTC\"},\"io_threads\":0,"
                           "\"bg_threads\":0,\"fg_threads\":0,\"mem_total\":0,\"mem_worker\":0,\"nb_ctx\":0,"
                           "\"store_stats\":{\"_type\":\"runtime.StoreStat\",\"capacity_bytes\":67108864,";
  EXPECT_EQ(c.json.substr(0, head.size()), head) << c.json;
  // The program version recorded by a build is reported.
  const char version[] = "1.2.3-main+abc";
  // sizeof counts the terminating zero of the array, so one is taken off to get the length of the
  // text.
  w.p.version = qv_program__encode_symbol(&w.p, version, sizeof version - 1);
  // A symbol interned after linking is made a String constant by hand.
  qv_program_symbol_t *symbol = qv_program__get_symbol(&w.p, w.p.version);
  symbol->header.owner = (qv_block_t *)&w.p;
  symbol->header.type = qv_core_String;
  Call v = call("runtime_info", QV_MODE_WRITE);
  // The version goes back to 0 before the check, so the shared program is restored whether or not
  // the check holds.
  w.p.version = 0;
  EXPECT_NE(v.json.find("\"program_version\":\"1.2.3-main+abc\""), std::string::npos) << v.json;
}

TEST_F(RuntimeNatives, ReadModVar) {
  // Nothing has been stored yet: a variable that exists but has no value reads as null and is not
  // an error.
  EXPECT_EQ(call("read_counter").json, "null");
  ASSERT_TRUE(call("store", QV_MODE_WRITE).ok());
  Call c = call("read_counter");
  EXPECT_EQ(c.tag, QV_INT);
  EXPECT_EQ(c.value, 42u);
  EXPECT_EQ(call("read_label").json, "\"kept\"");
  // A name without a variable part, just "project", gives null too, while a name with a dot that
  // can't be resolved raises an error.
  EXPECT_EQ(call("read_no_field").json, "null");
  Call unknown = call("read_unknown");
  EXPECT_EQ(unknown.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_NE(unknown.json.find("\"msg\":\"can't resolve modvar: nowhere.at_all\""), std::string::npos) << unknown.json;
  // It needs the permission read.
  Call denied = call("read_counter", QV_MODE_READ, ~bit(w, "read"));
  EXPECT_EQ(denied.code, (uint32_t)QV_ERROR_FORBIDDEN);
  EXPECT_NE(denied.json.find("Runtime::readModVar requires the permission read"), std::string::npos) << denied.json;
  EXPECT_TRUE(call("read_counter", QV_MODE_READ, bit(w, "read")).ok());
}

// The handler does nothing, but it has to exist: the default action of SIGUSR1 ends the process,
// while a handled signal only interrupts the sleeping call.
void on_usr1(int) {}

// A duration of 2^32 microseconds and more does not wrap around; a signal
// ends the pause.
TEST_F(RuntimeNatives, SleepDoesNotWrap) {
  struct sigaction sa {};
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, nullptr);
  std::atomic<int64_t> slept_ms{-1};
  std::atomic<bool> started{false};
  std::thread t([&] {
    Direct d(w);
    started = true;
    const auto t0 = std::chrono::steady_clock::now();
    // 2^32 + 1000 microseconds are about 71 minutes. Cut to 32 bits they would be 1000
    // microseconds, and the pause would be over after 1 ms.
    d.call(qv_runtime_Runtime__sleep, {Val{(1ull << 32) + 1000, QV_DURATION}});
    slept_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // slept_ms stays -1 until the native returns, so after 150 ms this tells a long pause from one
  // cut short.
  EXPECT_EQ(slept_ms.load(), -1);  // still asleep: not cut to 1 ms
  // A signal that arrives outside the pause wakes nothing, so it is sent again every 10 ms, up to
  // 100 times, until the thread reports its time.
  for (int i = 0; i < 100 && slept_ms < 0; i++) {
    // The thread is joined only after the loop, so its handle is still valid even if it has just
    // finished.
    pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
  EXPECT_GE(slept_ms.load(), 150);

  Direct d(w);
  const auto t0 = std::chrono::steady_clock::now();
  d.call(qv_runtime_Runtime__sleep, {Val{20000, QV_DURATION}});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  // The payload is an unsigned 64-bit cell, so the negative duration is cast. The call has to
  // return without an error code; there is nothing to wait for.
  d.call(qv_runtime_Runtime__sleep, {Val{(uint64_t)-5, QV_DURATION}});
  EXPECT_EQ(d.code, 0u);
}

TEST_F(RuntimeNatives, ExecWithAnEmptyEnvironment) {
  FILE *out = tmpfile();
  Call c = call("run_shell", QV_MODE_READ, UINT64_MAX, fileno(out));
  EXPECT_TRUE(c.ok()) << c.json;
  // HOME expands to nothing because the child does not inherit the variables of the test process.
  // The second line was written to standard error, so both streams of the child reach the same
  // descriptor.
  EXPECT_EQ(file_text(fileno(out)), "home=[]\noops\n");
  fclose(out);

  out = tmpfile();
  EXPECT_TRUE(call("run_env", QV_MODE_READ, UINT64_MAX, fileno(out)).ok());
  // env prints one line for each variable, so empty output means that not a single one was passed.
  EXPECT_EQ(file_text(fileno(out)), "");
  fclose(out);

  out = tmpfile();
  EXPECT_TRUE(call("run_args", QV_MODE_READ, UINT64_MAX, fileno(out)).ok());
  // printf uses its format again for each argument. "a b" comes out as one piece, so the arguments
  // reach the program without being split at spaces.
  EXPECT_EQ(file_text(fileno(out)), "a b|c|");
  fclose(out);

  // cat reads end of file at once: its input is closed.
  out = tmpfile();
  EXPECT_TRUE(call("run_cat", QV_MODE_READ, UINT64_MAX, fileno(out)).ok());
  EXPECT_EQ(file_text(fileno(out)), "");
  fclose(out);

}

// A failed exec says which program and why: its status, or why it did
// not start.
TEST_F(RuntimeNatives, ExecFailuresSayTheirCause) {
  // false starts and ends with status 1, so the message has the form "__ res:" with the program
  // and its status.
  Call f = call("run_false");
  EXPECT_EQ(f.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_NE(f.json.find("\"msg\":\"error during System::exec __ res: false ended with status 1\""), std::string::npos)
      << f.json;
  Call status = call("run_status");
  EXPECT_NE(status.json.find("\"msg\":\"error during System::exec __ res: sh ended with status 7\""),
            std::string::npos)
      << status.json;
  // This program never starts, so there is no status to report; the message carries the system's
  // text for the error instead.
  Call missing = call("run_missing");
  EXPECT_EQ(missing.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_NE(missing.json.find("\"msg\":\"error during System::exec: qv-no-such-program can't be started: No such file "
                              "or directory\""),
            std::string::npos)
      << missing.json;
}

TEST_F(RuntimeNatives, ExecNeedsItsPermission) {
  FILE *out = tmpfile();
  Call c = call("run_shell", QV_MODE_READ, ~bit(w, "sys.exe"), fileno(out));
  EXPECT_EQ(c.code, (uint32_t)QV_ERROR_FORBIDDEN);
  EXPECT_NE(c.json.find("System::exec requires the permission sys.exe"), std::string::npos) << c.json;
  // The empty file shows that the refusal came before the child ran, not after it.
  EXPECT_EQ(file_text(fileno(out)), "");
  fclose(out);
  EXPECT_TRUE(call("run_cat", QV_MODE_READ, bit(w, "sys.exe")).ok());
}

// Snapshots go to qvdata/snapshots under the working directory.
class SnapshotTest : public RuntimeNatives {
 protected:
  TempDir cwd;
  std::string previous;
  void SetUp() override {
    RuntimeNatives::SetUp();
    // The working directory belongs to the whole process, so the old one is kept for TearDown.
    // That runs before cwd is destroyed, so the process has left the directory by then.
    previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path);
  }
  void TearDown() override { std::filesystem::current_path(previous); }
};

TEST_F(SnapshotTest, CopyOpensAndHoldsTheData) {
  ASSERT_TRUE(call("store", QV_MODE_WRITE).ok());
  Call s = call("snap");
  ASSERT_TRUE(s.ok()) << s.json;
  // The first 19 characters are the opening quote, the directory and the first digit of the file
  // name, 1; the rest of the name varies.
  ASSERT_EQ(s.json.substr(0, 19), "\"qvdata/snapshots/1");
  // The result is a JSON string, so the quotes at both ends are cut off to get the path.
  const std::string path = s.json.substr(1, s.json.size() - 2);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Only the owner may read or write the copy, as it holds all the data of the store.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (const auto &e : std::filesystem::directory_iterator("qvdata/snapshots")) {
    entries++;
    EXPECT_EQ(e.path().string(), path);  // no temporary file left
  }
  EXPECT_EQ(entries, 1u);

  // The copy is a store that holds what was committed.
  std::filesystem::rename(path, "copy.bin");
  struct MDBX_env *env = qv_store__create_env("copy.bin", 64ull << 20, 4);
  ASSERT_NE(env, nullptr);
  uint32_t dbi = 0;
  ASSERT_TRUE(qv_store__create_world(env, nullptr, &dbi));
  TestStore other;
  // The swap gives the opened copy to `other`, so that the call below reads from it. env and dbi
  // now name the empty store that `other` was created with, and that one is closed here.
  std::swap(other.env, env);
  std::swap(other.dbi, dbi);
  qv_store__close_env(env, dbi);
  Call back(w, other, "project::read_label", QV_MODE_READ);
  EXPECT_EQ(back.json, "\"kept\"");
  // The machine goes on reading after the snapshot's new transaction.
  EXPECT_EQ(call("read_label").json, "\"kept\"");
}

TEST_F(SnapshotTest, RefusedFromAWriteCallAndWithoutPermission) {
  Call s = call("snap_write", QV_MODE_WRITE);
  EXPECT_EQ(s.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_NE(s.json.find("snapshot can only be done from read only context"), std::string::npos) << s.json;
  Call denied = call("snap", QV_MODE_READ, ~bit(w, "sys.snapshot"));
  EXPECT_EQ(denied.code, (uint32_t)QV_ERROR_FORBIDDEN);
  EXPECT_NE(denied.json.find("System::snapshot requires the permission sys.snapshot"), std::string::npos);
  // Neither refused call got as far as creating the directory.
  EXPECT_FALSE(std::filesystem::exists("qvdata/snapshots"));
}

// A call goes on in the new transaction after System.sync: a write call
// still commits at its end, a read call reads on.
TEST_F(RuntimeNatives, SyncGoesOn) {
  Call c = call("sync_between", QV_MODE_WRITE);
  EXPECT_TRUE(c.ok()) << c.json;
  Call r = call("sync_read");
  EXPECT_TRUE(r.ok()) << r.json;
  EXPECT_EQ(r.tag, QV_INT);
  // 9 is committed by the sync in the middle, and the 1 added after it by the commit at the end of
  // the call. A result of 9 would mean that the second part was lost.
  EXPECT_EQ(r.value, 10u);
}

TEST_F(RuntimeNatives, TimeZoneAndEnvironment) {
  EXPECT_EQ(call("zone").json, "{\"_type\":\"core.TimeZone\",\"field\":\"UTC\"}");
  const int32_t saved = qv_global_tz;
  // Zone 0 is set to show that the native reads the global at each call. The enum value holds the
  // field's index in its upper 32 bits, so shifting by 32 gives 0.
  qv_global_tz = 0;
  Direct d(w);
  d.call(qv_runtime_System__tz, {});
  EXPECT_EQ(d.result.tag, QV_ENUM);
  EXPECT_EQ(d.result.v >> 32, 0u);
  // Other tests in the process expect the zone they started with.
  qv_global_tz = saved;

  // A variable that is set but empty must stay distinct from one that is not set: "" against null.
  setenv("QV_TEST_EMPTY", "", 1);
  unsetenv("QV_TEST_UNSET_VARIABLE");
  EXPECT_EQ(call("env_empty").json, "\"\"");
  EXPECT_EQ(call("env_unset").json, "null");
}

}  // namespace
