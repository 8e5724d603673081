// The meta pages of the store, where libmdbx records its last commits: the
// look before opening accepts every store the system writes and names a
// damaged meta page, and a commit that libmdbx stops on a store damaged
// while it was open ends the process with status 20, not a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <mdbx.h>

#include "machine_fixture.h"

namespace {

const uint64_t kMiB = 1ull << 20;

// Puts blocks first..last (block i holds i % 16 + 1 entries) in one write
// call and commits it.
void write_blocks(test_program &p, test_store &st, uint64_t first, uint64_t last) {
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  for (uint64_t id = first; id <= last; id++) {
    qv_block_t *b = make_block(id, (uint32_t)(id % 16 + 1));
    EXPECT_TRUE(qv_store__put(&tm.m->store, b, tm.cursor()));
    qv_block__free(b, tm.m);
  }
  ASSERT_TRUE(qv_store__commit(&tm.m->store));
}

// The ids of blocks 1..limit that the store holds, each checked whole.
std::vector<uint64_t> stored_blocks(test_program &p, test_store &st, uint64_t limit) {
  std::vector<uint64_t> found;
  test_machine tm(&p.prog, 64u << 20);
  EXPECT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  for (uint64_t id = 1; id <= limit; id++) {
    qv_buffer_t view{};
    if (qv_store__read(&tm.m->store, id, &view) != QV_STORE_FOUND) continue;
    qv_block_t *b = qv_store__get(&tm.m->store, tm.cursor(), id);
    EXPECT_NE(b, nullptr) << "block " << id;
    if (b == nullptr) continue;
    EXPECT_EQ(b->entries, id % 16 + 1) << "block " << id;
    found.push_back(id);
  }
  qv_store__abort(&tm.m->store);
  return found;
}

std::vector<uint64_t> ids(uint64_t first, uint64_t last) {
  std::vector<uint64_t> v;
  for (uint64_t id = first; id <= last; id++) v.push_back(id);
  return v;
}

// A process of its own, with the store opened as the system opens it, that
// puts block `id` and then ends without closing anything: after its commit
// and before the sync that makes it durable (`commit`), or in the middle of
// its transaction.
void end_abruptly(const std::string &file, uint64_t size, uint64_t id, bool commit) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MDBX_env *env = nullptr;
    MDBX_txn *txn = nullptr;
    MDBX_dbi dbi = 0;
    if (mdbx_env_create(&env) != MDBX_SUCCESS ||
        mdbx_env_set_geometry(env, (intptr_t)size, (intptr_t)size, (intptr_t)size, -1, -1, -1) != MDBX_SUCCESS ||
        mdbx_env_open(env, file.c_str(), MDBX_NOSUBDIR | MDBX_SAFE_NOSYNC | MDBX_NOMETASYNC | MDBX_NOMEMINIT,
                      0664) != MDBX_SUCCESS ||
        mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn) != MDBX_SUCCESS ||
        mdbx_dbi_open(txn, nullptr, MDBX_INTEGERKEY, &dbi) != MDBX_SUCCESS)
      _exit(1);
    test_program p;
    test_machine tm(&p.prog, 64u << 20);
    qv_block_t *b = make_block(id, (uint32_t)(id % 16 + 1));
    // The bytes the store's put writes, through the put itself.
    qv_store_t *store = &tm.m->store;
    store->env = env;
    store->write_txn = store->read_txn = txn;
    store->dbi_write = store->dbi_read = dbi;
    if (!qv_store__put(store, b, tm.cursor())) _exit(2);
    if (commit && mdbx_txn_commit(txn) != MDBX_SUCCESS) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

void expect_looks_whole(const std::string &file, const char *what) {
  qv_store_look_t look;
  qv_store__look(file.c_str(), &look);
  EXPECT_STREQ("", look.damage) << what;
  EXPECT_TRUE(look.rc == MDBX_SUCCESS || look.rc == MDBX_WANNA_RECOVERY) << what << ": " << look.rc;
}

TEST(store_meta, EveryStoreTheSystemWritesLooksWholeAndOpens) {
  test_program p;
  test_store st(2 * kMiB);
  // Many commits, the map growing twice on the way.
  uint64_t last = 0;
  for (uint64_t size : {2 * kMiB, 4 * kMiB, 16 * kMiB}) {
    st.close();
    expect_looks_whole(st.file, last == 0 ? "a new store" : "after its map grew");
    st.open(size);
    ASSERT_NE(st.env, nullptr);
    for (int i = 0; i < 40; i++, last += 5) write_blocks(p, st, last + 1, last + 5);
    st.close();
    expect_looks_whole(st.file, "after many commits");
    st.open(size);
    ASSERT_NE(st.env, nullptr);
    EXPECT_EQ(ids(1, last), stored_blocks(p, st, last + 10));
  }
  // A process that ended between its commit and the sync: its commit stays.
  st.close();
  end_abruptly(st.file, 16 * kMiB, ++last, true);
  expect_looks_whole(st.file, "after a commit that was not synced");
  st.open(16 * kMiB);
  ASSERT_NE(st.env, nullptr);
  EXPECT_EQ(ids(1, last), stored_blocks(p, st, last + 10));
  // One that ended in the middle of its transaction: nothing of it stays.
  st.close();
  end_abruptly(st.file, 16 * kMiB, last + 1, false);
  expect_looks_whole(st.file, "after a transaction that was cut off");
  st.open(16 * kMiB);
  ASSERT_NE(st.env, nullptr);
  EXPECT_EQ(ids(1, last), stored_blocks(p, st, last + 10));
  write_blocks(p, st, last + 1, last + 3);
  EXPECT_EQ(ids(1, last + 3), stored_blocks(p, st, last + 10));
}

// Each meta page overwritten, with zeros or random bytes: the look names it,
// and the store is not opened (with the map size it has, the opening for
// writing hears of it) and left as it is.
TEST(store_meta, ADamagedMetaPageIsNamedAndTheStoreNotOpened) {
  test_program p;
  std::string good, file;
  {
    test_store st(2 * kMiB);
    for (uint64_t id = 1; id <= 30; id += 3) write_blocks(p, st, id, id + 2);
    st.close();
    FILE *f = fopen(st.file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    good.resize(2 * kMiB);
    ASSERT_EQ(fread(good.data(), 1, good.size(), f), good.size());
    fclose(f);
  }
  const long page = sysconf(_SC_PAGESIZE);
  std::mt19937 random(3);
  for (int meta = 0; meta < 3; meta++) {
    for (const bool zeros : {true, false}) {
      const std::string what = "meta page " + std::to_string(meta) + (zeros ? " zeroed" : " random");
      temp_dir dir;
      const std::string path = dir.path + "/data.bin";
      std::string bad = good;
      for (long i = 0; i < page; i++) bad[meta * page + i] = zeros ? 0 : (char)random();
      FILE *f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(fwrite(bad.data(), 1, bad.size(), f), bad.size());
      fclose(f);
      qv_store_look_t look;
      qv_store__look(path.c_str(), &look);
      EXPECT_NE(std::string::npos, std::string(look.damage).find("meta[" + std::to_string(meta) + "]"))
          << what << ": " << look.damage;
      testing::internal::CaptureStderr();
      MDBX_env *env = qv_store__create_env(path.c_str(), 2 * kMiB, 4);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(env, nullptr) << what;
      if (env != nullptr) qv_store__close_env(env, 0);
      EXPECT_NE(std::string::npos, err.find(path + " is damaged")) << what << ": " << err;
      std::string after(bad.size(), 0);
      f = fopen(path.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(fread(after.data(), 1, after.size(), f), after.size());
      fclose(f);
      EXPECT_TRUE(after == bad) << what << ": the refused file was changed";
    }
  }
}

// A meta page overwritten while the store is open: libmdbx stops the next
// commit at one of its own checks (the C library's assert); the process
// ends with status 20 and a message naming the store.
TEST(store_meta, ACommitStoppedByLibmdbxEndsWithStatus20) {
  for (int meta = 0; meta < 3; meta++) {
    EXPECT_EXIT(
        {
          test_program p;
          test_store st(2 * kMiB);
          write_blocks(p, st, 1, 3);
          const long page = sysconf(_SC_PAGESIZE);
          std::vector<char> noise(page);
          std::mt19937 random(meta);
          for (char &c : noise) c = (char)random();
          const int fd = open(st.file.c_str(), O_WRONLY);
          if (fd < 0 || pwrite(fd, noise.data(), noise.size(), meta * page) != (ssize_t)noise.size()) _exit(1);
          close(fd);
          write_blocks(p, st, 4, 6);
          write_blocks(p, st, 7, 9);
          write_blocks(p, st, 10, 12);
          _exit(0);
        },
        testing::ExitedWithCode(20), "data.bin is damaged")
        << "meta page " << meta;
  }
}

// The commits of two threads overlap: the second begins while the first
// syncs, so its guard is put in place before the first one's ends. Once
// both have ended, SIGABRT has its own handler again, not the guard.
TEST(store_meta, OverlappingCommitsGiveSigabrtBack) {
  test_store st(2 * kMiB);
  struct sigaction before, during, after;
  ASSERT_EQ(0, sigaction(SIGABRT, nullptr, &before));
  qv_store__guard_commit(st.env, true);
  qv_store__guard_commit(st.env, true);
  qv_store__guard_commit(st.env, false);
  ASSERT_EQ(0, sigaction(SIGABRT, nullptr, &during));
  EXPECT_NE(during.sa_handler, before.sa_handler) << "one commit is still under way";
  qv_store__guard_commit(st.env, false);
  ASSERT_EQ(0, sigaction(SIGABRT, nullptr, &after));
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
