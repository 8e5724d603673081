// A plain libmdbx commit loop with the durability of the store: the
// environment opened as the store opens it, then, per round, one
// read-write transaction that rewrites one small record, its commit and a
// forced sync, as a committed @write call does.
// Usage: bench_mdbx_commit [rounds | SECONDSs] [directory]
// ("5s": as many rounds as fit in 5 seconds.) Prints the commits/s and the
// percentiles of the commit times, measured as wrk measures a connection
// that sends its next request when the answer comes: a commit that took
// longer than the mean time between commits also counts the commits that a
// steady sender would have made meanwhile, each with the time it would
// have waited; the longest commit is given as it was.
#include <mdbx.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "foundation/os.h"
#include "qv/store.h"

int main(int argc, char **argv) {
  const char *amount = argc > 1 ? argv[1] : "2000";
  const size_t length = strlen(amount);
  const bool timed = length != 0 && amount[length - 1] == 's';
  const long rounds = timed ? 0 : atol(amount);
  const double limit = timed ? atof(amount) : 0;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/qv_bench_mdbx";
  qv_common__deep_delete(dir.c_str());
  if (qv_common__mkpath(dir.c_str()) != 0) return 1;
  MDBX_env *env = qv_store__create_env((dir + "/data.bin").c_str(), 64ull << 20, 4);
  uint32_t dbi = 0;
  if (env == nullptr || !qv_store__create_world(env, nullptr, &dbi)) return 1;
  uint8_t record[64];
  memset(record, 7, sizeof record);
  std::vector<double> times;
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  for (long i = 0; timed ? std::chrono::duration<double>(last - start).count() < limit : i < rounds; i++) {
    MDBX_txn *txn = nullptr;
    if (mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn) != MDBX_SUCCESS) return 1;
    uint64_t key = 1;
    memcpy(record, &i, sizeof i);
    MDBX_val k{&key, sizeof key}, v{record, sizeof record};
    if (mdbx_put(txn, dbi, &k, &v, MDBX_UPSERT) != MDBX_SUCCESS) return 1;
    if (mdbx_txn_commit(txn) != MDBX_SUCCESS) return 1;
    const int rc = mdbx_env_sync_ex(env, true, false);
    if (rc != MDBX_SUCCESS && rc != MDBX_RESULT_TRUE) return 1;
    const auto now = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  const double seconds = std::chrono::duration<double>(last - start).count();
  const size_t done = times.size();
  const double longest = done != 0 ? *std::max_element(times.begin(), times.end()) : 0.0;
  const double interval = done != 0 ? seconds * 1000 / (double)done : 0.0;
  for (size_t i = 0; i < done && interval > 0; i++)
    for (double t = times[i] - interval; t >= interval; t -= interval) times.push_back(t);
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times.empty() ? 0.0 : times[std::min(times.size() - 1, size_t(q * times.size()))]; };
  printf("libmdbx commit loop: %zu commits in %.2f s, %.0f commits/s, p50 %.2fms p90 %.2fms p99 %.2fms max %.2fms\n",
         done, seconds, (double)done / seconds, at(0.5), at(0.9), at(0.99), longest);
  qv_store__close_env(env, dbi);
  qv_common__deep_delete(dir.c_str());
  return 0;
}
