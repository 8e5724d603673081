// Writes 1,000,000 small blocks through a machine's cache into the store and
// reads them back in id order twice, in two read calls of the machine: first
// from a store just opened again with the cache empty (cold), then once more
// (warm). The same record bytes are put and got with raw libmdbx calls in a
// store of the same geometry, in the same order, and the program prints the
// timings and their ratios. The cached road runs twice: with the default
// cache size (16 GiB: every block stays cached, so the warm read finds them
// all in the cache) and with a 64 MiB cache that evicts all the time (the
// warm read loads every block again). Each measurement is the best of three
// rounds, the roads interleaved, since the machine is shared.
//
//   bench_block_store [blocks] [rounds]
#include <mdbx.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/block_format.h"
#include "machine/sorted_block.h"
#include "machine/store.h"
#include "qv/cache.h"
#include "qv/machine.h"
#include "qv/memory.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "bench_block_store: %s\n", what);
  exit(1);
}

constexpr uint32_t kEntries = 8;
constexpr uint64_t kStoreBytes = 4ull << 30;
constexpr uint64_t kDefaultCache = 16384ull << 20;
constexpr uint64_t kSmallCache = 64ull << 20;

// A small leaf: eight int values at evenly spaced keys, values from the id.
void fill(qv_block_t *b, qv_sbi_entry_t *scratch) {
  for (uint32_t j = 0; j < kEntries; j++) {
    qv_sbi_entry_t e{};
    e.key = 1000 + j * 60;
    e.value = b->id * 31 + j * j;
    e.count = 1;
    e.tag = QV_INT;
    qv_sbi_block__add_value(nullptr, b, &e, scratch);
  }
}

bool check(const qv_block_t *b, uint64_t id) {
  if (b == nullptr || b->entries != kEntries) return false;
  for (uint32_t j = 0; j < kEntries; j++)
    if (b->payload[j].value != id * 31 + j * j) return false;
  return true;
}

// The parts of a machine that the cache and the store use.
qv_machine_t *new_machine(qv_program_t *prog, uint64_t limit) {
  qv_machine_t *m = (qv_machine_t *)calloc(1, sizeof(qv_machine_t));
  m->program = prog;
  if (!qv_cache__create(&m->cache, limit)) fail("cache");
  m->scratch = (uint8_t *)malloc(QV_MACHINE_SCRATCH_BYTES);
  for (auto &c : m->cursors.items) {
    c.ops = &qv_cache_block_ops;
    c.machine = m;
    c.scratch = (qv_sbi_entry_t *)m->scratch;
  }
  return m;
}

void free_machine(qv_machine_t *m) {
  qv_cache__destroy(&m->cache, &m->cursors.items[0], 1);
  qv_free_tls(m->block_buf.data, m->block_buf.capacity);
  free(m->scratch);
  free(m);
}

struct timing {
  double write = 1e30, cold = 1e30, warm = 1e30;
  void keep_best(double w, double c, double h) {
    write = std::min(write, w);
    cold = std::min(cold, c);
    warm = std::min(warm, h);
  }
};

// Reads blocks 1 .. n in one read call; the seconds it took.
double read_cached(qv_machine_t *m, MDBX_env *env, uint32_t dbi, uint64_t n) {
  auto t0 = clock_type::now();
  if (!qv_store__begin(&m->store, env, dbi, false)) fail("begin");
  uint64_t bad = 0;
  for (uint64_t id = 1; id <= n; id++) {
    if (!qv_machine_load(m, id)) fail("load");
    bad += !check(m->loaded_block, id);
    qv_cache__release(m, m->loaded_block);
  }
  qv_store__abort(&m->store);
  double r = seconds_since(t0);
  if (bad != 0) fail("blocks read back differ");
  return r;
}

// The same with raw gets, touching every byte as a decoder would.
double read_raw(MDBX_env *raw, uint32_t dbi, uint64_t n) {
  auto t0 = clock_type::now();
  MDBX_txn *txn = nullptr;
  if (mdbx_txn_begin(raw, nullptr, MDBX_TXN_RDONLY, &txn) != MDBX_SUCCESS) fail("raw begin");
  uint64_t sum = 0;
  for (uint64_t id = 1; id <= n; id++) {
    MDBX_val k{&id, sizeof id}, v;
    if (mdbx_get(txn, dbi, &k, &v) != MDBX_SUCCESS) fail("raw get");
    const uint8_t *p = (const uint8_t *)v.iov_base;
    for (size_t j = 0; j < v.iov_len; j++) sum += p[j];
  }
  mdbx_txn_abort(txn);
  double r = seconds_since(t0);
  if (sum == 0) fail("raw records empty");
  return r;
}

// Closes the store and opens it again: its pages are mapped afresh.
MDBX_env *reopen(MDBX_env *env, uint32_t *dbi, const std::string &file) {
  qv_store__close_env(env, *dbi);
  env = qv_store__create_env(file.c_str(), kStoreBytes, 2);
  if (env == nullptr || !qv_store__create_world(env, nullptr, dbi)) fail("store reopened");
  return env;
}

// One round through the cache and the store, into a new file.
void run_cached(const std::string &file, uint64_t n, uint64_t limit, timing *t) {
  qv_program_t prog{};
  qv_machine_t *m = new_machine(&prog, limit);
  MDBX_env *env = qv_store__create_env(file.c_str(), kStoreBytes, 2);
  uint32_t dbi = 0;
  if (env == nullptr || !qv_store__create_world(env, nullptr, &dbi)) fail("store");
  qv_sbi_entry_t *scratch = (qv_sbi_entry_t *)m->scratch;

  auto t0 = clock_type::now();
  if (!qv_store__begin(&m->store, env, dbi, true)) fail("begin");
  for (uint64_t i = 0; i < n; i++) {
    qv_block_t *b = qv_cache__new_block(&m->cache, 0, QV_BLOCK_TYPE_NODE_TIME, m);
    if (b == nullptr) fail("new block");
    fill(b, scratch);
    qv_cache__release(m, b);
    if (m->error_code != 0) fail("autosync");
  }
  // The end of the call: the dirty blocks still cached.
  qv_block_t *refused = nullptr;
  if (!qv_cache__flush(m, &refused)) fail("put");
  if (!qv_store__commit(&m->store)) fail("commit");
  double w = seconds_since(t0);

  qv_cache__empty(&m->cache, m);
  env = reopen(env, &dbi, file);
  double cold = read_cached(m, env, dbi, n);
  double warm = read_cached(m, env, dbi, n);
  t->keep_best(w, cold, warm);
  free_machine(m);
  qv_store__close_env(env, dbi);
  std::filesystem::remove(file);
}

// One round of raw puts and gets of the given records, into a new file.
void run_raw(const std::string &file, uint64_t n, const std::vector<uint8_t> &bytes,
             const std::vector<uint32_t> &offsets, timing *t) {
  MDBX_env *raw = qv_store__create_env(file.c_str(), kStoreBytes, 2);
  uint32_t dbi = 0;
  if (raw == nullptr || !qv_store__create_world(raw, nullptr, &dbi)) fail("raw store");
  auto t0 = clock_type::now();
  MDBX_txn *txn = nullptr;
  if (mdbx_txn_begin(raw, nullptr, MDBX_TXN_READWRITE, &txn) != MDBX_SUCCESS) fail("raw begin");
  for (uint64_t i = 0; i < n; i++) {
    uint64_t id = i + 1;
    MDBX_val k{&id, sizeof id};
    MDBX_val v{(void *)(bytes.data() + offsets[i]), offsets[i + 1] - offsets[i]};
    if (mdbx_put(txn, dbi, &k, &v, MDBX_UPSERT) != MDBX_SUCCESS) fail("raw put");
  }
  if (mdbx_txn_commit(txn) != MDBX_SUCCESS) fail("raw commit");
  int rc = mdbx_env_sync_ex(raw, true, false);
  if (rc != MDBX_SUCCESS && rc != MDBX_RESULT_TRUE) fail("raw sync");
  double w = seconds_since(t0);

  raw = reopen(raw, &dbi, file);
  double cold = read_raw(raw, dbi, n);
  double warm = read_raw(raw, dbi, n);
  t->keep_best(w, cold, warm);
  qv_store__close_env(raw, dbi);
  std::filesystem::remove(file);
}

void print_ratio(const char *name, const timing &t, const timing &raw) {
  printf("%-22s write %.3f s, read cold %.3f s, warm %.3f s; ratio to raw: write %.2f, read cold %.2f, warm %.2f\n",
         name, t.write, t.cold, t.warm, t.write / raw.write, t.cold / raw.cold, t.warm / raw.warm);
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/qv_bench_store_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fail("temporary directory");
  std::string dir = tmpl;

  // The record bytes of the same blocks, made once outside the timing.
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> offsets(n + 1);
  {
    qv_program_t prog{};
    qv_machine_t *m = new_machine(&prog, kSmallCache);
    qv_block_columns_t cols{m->codec.keys, m->codec.tags, m->codec.values, m->codec.counts};
    qv_buffer_t buf{};
    for (uint64_t i = 0; i < n; i++) {
      qv_block_t *b = qv_block__new(0);
      b->id = i + 1;
      fill(b, (qv_sbi_entry_t *)m->scratch);
      buf.size = 0;
      buf.cursor = buf.data;
      qv_block_format__save(b, &buf, &prog, &cols, (qv_sbi_entry_t *)m->scratch);
      offsets[i] = (uint32_t)bytes.size();
      bytes.insert(bytes.end(), buf.data, buf.cursor);
      qv_block__free(b, m);
    }
    offsets[n] = (uint32_t)bytes.size();
    qv_free_tls(buf.data, buf.capacity);
    free_machine(m);
  }

  timing raw, large, small;
  for (int round = 0; round < rounds; round++) {
    run_raw(dir + "/raw.bin", n, bytes, offsets, &raw);
    run_cached(dir + "/large.bin", n, kDefaultCache, &large);
    run_cached(dir + "/small.bin", n, kSmallCache, &small);
  }
  std::filesystem::remove_all(dir);

  printf("blocks: %lu of %u entries, %.1f record bytes on average, best of %d rounds\n", (unsigned long)n, kEntries,
         (double)bytes.size() / (double)n, rounds);
  printf("%-22s write %.3f s, read cold %.3f s, warm %.3f s\n", "raw libmdbx", raw.write, raw.cold, raw.warm);
  print_ratio("cache 16 GiB + store", large, raw);
  print_ratio("cache 64 MiB + store", small, raw);
  return 0;
}
