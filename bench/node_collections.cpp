// Node collections against SQLite on the same work:
//   1. append N points (time, int) to a nodeTime in one transaction;
//   2. read them back in time order (cold: the store reopened, the cache
//      empty);
//   3. random resolveAt (the value at or before a time), then the same with
//      a cache of one tenth of the data: the blocks of the series take D
//      bytes in memory once all are read, and the cache limit leaves the
//      blocks D / 10 on top of what the thread holds without them;
//   4. nodeIndex set of K keys, then get of all of them in another order.
// SQLite (loaded at run time from libsqlite3.so.0) does the same with one
// table per collection, an integer primary key and one transaction per
// phase; for the small-cache lookups its page cache is set to the same
// D / 10 bytes (PRAGMA cache_size). The program prints the rates, their
// ratios and the bytes each store uses.
//
//   bench_node_collections [points] [keys] [lookups] [cache MB] [fraction]
//
// `fraction` (default 10) sets the small cache to 1/fraction of the data.
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "collections/collection.h"
#include "collections/tree.h"
#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "machine/link.h"
#include "machine/store.h"
#include "qv/abi.h"
#include "qv/machine.h"
#include "qv/memory.h"

extern "C" {
// These natives take only the machine: call() below pushes the receiver and the arguments on its
// stack and reads the result from the receiver's slot.
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeTime__resolveAt(qv_machine_t *m);
void qv_core_nodeTime__size(qv_machine_t *m);
void qv_core_nodeIndex__new(qv_machine_t *m);
void qv_core_nodeIndex__set(qv_machine_t *m);
void qv_core_nodeIndex__get(qv_machine_t *m);
}

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "bench: %s\n", what);
  exit(1);
}

// ---- the runtime side ----

struct runtime_t {
  // The program keeps a pointer to the abi beside it, and the machine a pointer to the program, so
  // a runtime_t must stay where it is once build_program has run.
  qv_program_t program{};
  qv_abi_t abi{};
  MDBX_env *env = nullptr;
  uint32_t dbi = 0;
  qv_machine_t *m = nullptr;
  std::string file;
};

// Compiles the standard library alone, with no project of its own, then writes the abi under the
// benchmark's directory and links. The error code is read before the compiler context is
// finalized.
void build_program(runtime_t *rt, const std::string &dir) {
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&rt->program, nullptr);
  qv_project_options_t o{};
  o.std_sources = qv_lib_std_sources;
  o.std_count = QV_LIB_STD_MODULES;
  qv_program__compile_project_with(ctx, nullptr, &o);
  if (ctx->error_code != 0) die("the standard library does not compile");
  qv_program_compiler_context__finalize(ctx);
  qv_buffer_t buf{};
  if (!qv_abi__update_in(&rt->abi, &rt->program, &buf, (dir + "/updates").c_str())) die("abi update");
  qv_free_tls(buf.data, buf.capacity);
  rt->program.abi = &rt->abi;
  if (!qv_program__link(&rt->program, nullptr, nullptr)) die("link");
}

// Also used to open the file a second time, so env and dbi are both overwritten; the caller closes
// the old environment first.
void open_store(runtime_t *rt) {
  rt->env = qv_store__create_env(rt->file.c_str(), 16ull << 30, 8);
  if (rt->env == nullptr || !qv_store__create_world(rt->env, nullptr, &rt->dbi)) die("store");
}

// Opens one transaction's worth of work in the given mode; each start is paired with a stop. In
// write mode the commit happens in stop, which is why the write phases read the clock once before
// it and once after.
void start(runtime_t *rt, uint32_t mode) {
  qv_machine__reset_call(rt->m);
  rt->m->mode = mode;
  if (!qv_machine__start(rt->m, rt->env, rt->dbi)) die("machine start");
}

void stop(runtime_t *rt) {
  if (!qv_machine__stop(rt->m)) die("machine stop");
}

// Calls a native with a receiver and arguments; returns the result.
qv_slot_t call(qv_machine_t *m, qv_native_fn fn, uint64_t self, uint32_t self_tag, uint64_t a0 = 0,
               uint32_t t0 = QV_NULL, uint64_t a1 = 0, uint32_t t1 = QV_NULL, int args = 0, uint32_t *tag = nullptr) {
  // The receiver goes to slot base and the arguments follow it, while the frame's base points at
  // the first argument. On an empty stack with two arguments that is receiver 0, arguments 1 and
  // 2, and f->base = 1; the result then replaces the receiver in slot 0. A native without a
  // receiver still gets a null pushed, which keeps a slot for its result.
  uint32_t base = m->stack.size;
  qv_machine__push(m, self, self_tag);
  if (args > 0) qv_machine__push(m, a0, t0);
  if (args > 1) qv_machine__push(m, a1, t1);
  // The new frame is not popped by the native, so the old position is kept here and put back after
  // the call.
  qv_frame_t *saved = m->frames.cur;
  qv_frame_t *f = qv_machine__new_frame(m);
  f->kind = QV_FRAME_NATIVE;
  f->native = fn;
  f->base = base + 1;
  fn(m);
  if (m->error_code != 0) die("a native failed");
  qv_slot_t r;
  r.u = m->stack.data[base].u;
  if (tag != nullptr) *tag = m->stack.types[base];
  m->stack.size = base;  // ints and handles only: nothing to release
  m->frames.cur = saved;
  return r;
}

// Counts the pages up to the last one in use instead of the length of the file. It begins a read
// of its own on a local store, so the calls are made after stop().
uint64_t used_bytes(runtime_t *rt) {
  qv_store_t s{};
  if (!qv_store__begin(&s, rt->env, rt->dbi, false)) die("store read");
  qv_store_space_t space{};
  qv_store__space(rt->env, s.read_txn, 0, &space);
  qv_store__abort(&s);
  return space.last_page * space.page_size;
}

// ---- SQLite, loaded at run time ----

struct sqlite_t {
  // Database and statement handles are plain void pointers here, so no SQLite header is needed to
  // build the benchmark. The signatures must match the library's C interface, since nothing checks
  // them when the symbols are looked up.
  void *lib = nullptr;
  int (*open)(const char *, void **) = nullptr;
  int (*close)(void *) = nullptr;
  int (*exec)(void *, const char *, void *, void *, char **) = nullptr;
  int (*prepare)(void *, const char *, int, void **, const char **) = nullptr;
  int (*bind_int64)(void *, int, int64_t) = nullptr;
  int (*step)(void *) = nullptr;
  int (*reset)(void *) = nullptr;
  int64_t (*column_int64)(void *, int) = nullptr;
  int (*finalize)(void *) = nullptr;
  void *db = nullptr;
};

bool load_sqlite(sqlite_t *s) {
  s->lib = dlopen("libsqlite3.so.0", RTLD_NOW);
  if (s->lib == nullptr) return false;
// dlsym gives an object pointer, so the address is stored through a void ** instead of being
// converted to each function type.
#define QV_SYM(field, name) *(void **)&s->field = dlsym(s->lib, name)
  QV_SYM(open, "sqlite3_open");
  QV_SYM(close, "sqlite3_close");
  QV_SYM(exec, "sqlite3_exec");
  QV_SYM(prepare, "sqlite3_prepare_v2");
  QV_SYM(bind_int64, "sqlite3_bind_int64");
  QV_SYM(step, "sqlite3_step");
  QV_SYM(reset, "sqlite3_reset");
  QV_SYM(column_int64, "sqlite3_column_int64");
  QV_SYM(finalize, "sqlite3_finalize");
#undef QV_SYM
  // One missing symbol makes the whole load fail, so later code can call through the pointers
  // without testing them.
  return s->open && s->close && s->exec && s->prepare && s->bind_int64 && s->step && s->reset && s->column_int64 &&
         s->finalize;
}

// The values of SQLITE_ROW and SQLITE_DONE, written out because the header is not included.
constexpr int kRow = 100, kDone = 101;

void sql(sqlite_t *s, const char *text) {
  char *err = nullptr;
  if (s->exec(s->db, text, nullptr, nullptr, &err) != 0) {
    fprintf(stderr, "sqlite: %s: %s\n", text, err != nullptr ? err : "?");
    exit(1);
  }
}

// The length -1 makes SQLite read the text up to its terminating zero. The caller finalizes the
// statement.
void *prepare(sqlite_t *s, const char *text) {
  void *st = nullptr;
  if (s->prepare(s->db, text, -1, &st, nullptr) != 0) die("sqlite prepare");
  return st;
}

struct result_t {
  // Borrowed, not copied: the text has to live until the table is printed.
  const char *what;
  uint64_t n;
  double ours, theirs;  // seconds
};

}  // namespace

int main(int argc, char **argv) {
  const uint64_t points = argc > 1 ? strtoull(argv[1], nullptr, 10) : 10000000;
  const uint64_t keys = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000000;
  const uint64_t lookups = argc > 3 ? strtoull(argv[3], nullptr, 10) : 1000000;
  const uint64_t cache_mb = argc > 4 ? strtoull(argv[4], nullptr, 10) : 2048;
  // A fraction of 0, or text that is not a number, falls back to 10, so the division of the data
  // size below never divides by zero.
  const uint64_t fraction = argc > 5 && strtoull(argv[5], nullptr, 10) > 0 ? strtoull(argv[5], nullptr, 10) : 10;
  char tmpl[] = "/tmp/qv_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const int64_t t0 = 1700000000000000ll;  // microseconds
  const int64_t period = 1000000;         // one point a second
  std::vector<result_t> results;

  runtime_t rt;
  rt.file = dir + "/data.bin";
  build_program(&rt, dir);
  open_store(&rt);
  rt.m = qv_machine__create(cache_mb << 20);
  rt.m->program = &rt.program;
  qv_machine_t *m = rt.m;

  // 1. Append.
  start(&rt, QV_MODE_WRITE);
  // The handle is kept as a plain number and used again in later transactions, even after the
  // store is closed and reopened.
  uint64_t series = call(m, qv_core_nodeTime__new, 0, QV_NULL).u;
  double a = now();
  for (uint64_t i = 0; i < points; i++)
    call(m, qv_core_nodeTime__setAt, series, QV_NODE_TIME, (uint64_t)(t0 + (int64_t)i * period), QV_TIME, i, QV_INT,
         2);
  // Both times start at the same moment: this one ends before the commit, ours_append after it,
  // and their difference is printed as the commit time.
  double append_loop = now() - a;
  stop(&rt);
  double ours_append = now() - a;

  // 2. Read in order, cold.
  qv_cache__empty(&m->cache, m);
  qv_store__close_env(rt.env, rt.dbi);
  open_store(&rt);
  start(&rt, QV_MODE_READ);
  a = now();
  uint64_t sum = 0, count = 0;
  {
    // Each dispatch yields one entry. done is cleared before every step, and a depth of 0 means
    // the walk is over, so it is tested before the result is read. The cursor taken here is given
    // back after the loop.
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
    qv_sbi__foreach_rk(c, series, 0, UINT64_MAX, UINT64_MAX);
    c->dispatch = qv_sbi_foreach_dispatch;
    c->ops->load(c);
    for (;;) {
      c->done = 0;
      c->dispatch(c);
      if (c->depth == 0) break;
      sum += c->op.foreach.result.value;
      count++;
    }
    qv_sbi_cursor__give(m);
  }
  double ours_read = now() - a;
  // Point i holds the value i, so the sum is known in advance: 4 points give 0 + 1 + 2 + 3 = 6 = 4
  // * 3 / 2. Count and sum together catch lost and changed entries.
  if (count != points || sum != points * (points - 1) / 2) die("the series does not read back whole");
  // Every block of the series is cached now, unless the cache is too small
  // for them all.
  const uint64_t data_bytes = m->cache.held;
  const uint64_t tenth = data_bytes / fraction;

  // 3. Random resolveAt.
  std::mt19937_64 rng(42);
  std::vector<int64_t> probes(lookups);
  // Every probe falls at or after the first point and less than one period after the last, so each
  // lookup has an answer.
  for (uint64_t i = 0; i < lookups; i++) probes[i] = t0 + (int64_t)(rng() % (points * (uint64_t)period));
  a = now();
  uint64_t check = 0;
  for (uint64_t i = 0; i < lookups; i++)
    check += call(m, qv_core_nodeTime__resolveAt, series, QV_NODE_TIME, (uint64_t)probes[i], QV_TIME, 0, 0, 1).u;
  double ours_resolve = now() - a;
  stop(&rt);
  uint64_t expect = 0;
  // The division rounds down to the index of the point at or before the probe, which is also its
  // value: an offset of 2,500,000 microseconds gives 2.
  for (uint64_t i = 0; i < lookups; i++) expect += (uint64_t)((probes[i] - t0) / period);
  if (check != expect) die("resolveAt answers differ");
  // Measured before the index is created, so it covers the series only.
  const uint64_t series_bytes = used_bytes(&rt);

  // 3b. The same lookups with a cache of one tenth of the data, from empty.
  const uint64_t full_limit = m->cache.limit;
  qv_cache__empty(&m->cache, m);
  // The limit is set against the thread's counted memory, not the blocks alone, so the counter is
  // read after the cache is emptied and the share is added to it. With 50 MB counted and 300 MB of
  // blocks, a fraction of 10 gives 50 + 30 = 80 MB.
  m->cache.limit = (uint64_t)qv_tls_malloc_counter + tenth;
  start(&rt, QV_MODE_READ);
  a = now();
  uint64_t check_small = 0;
  for (uint64_t i = 0; i < lookups; i++)
    check_small +=
        call(m, qv_core_nodeTime__resolveAt, series, QV_NODE_TIME, (uint64_t)probes[i], QV_TIME, 0, 0, 1).u;
  double ours_resolve_small = now() - a;
  // These three are read before the cache is emptied and the old limit put back, as they are
  // printed at the end.
  const uint64_t small_held = m->cache.held;
  const int64_t small_counted = qv_tls_malloc_counter;
  const uint64_t small_limit = m->cache.limit;
  stop(&rt);
  if (check_small != expect) die("resolveAt answers differ with the small cache");
  qv_cache__empty(&m->cache, m);
  m->cache.limit = full_limit;

  // 4. Index set and get.
  std::vector<int64_t> ks(keys);
  // The shift clears the top bit, so every key fits a non-negative int64. A repeated key would
  // only overwrite its earlier value.
  for (uint64_t i = 0; i < keys; i++) ks[i] = (int64_t)(rng() >> 1);
  start(&rt, QV_MODE_WRITE);
  uint64_t index = call(m, qv_core_nodeIndex__new, 0, QV_NULL).u;
  a = now();
  for (uint64_t i = 0; i < keys; i++)
    call(m, qv_core_nodeIndex__set, index, QV_NODE_INDEX, (uint64_t)ks[i], QV_INT, i, QV_INT, 2);
  double set_loop = now() - a;
  stop(&rt);
  double ours_set = now() - a;
  // A shuffled list of positions reads each key exactly once, in an order unrelated to the
  // inserts. SQLite gets the same keys and the same order below.
  std::vector<uint64_t> order(keys);
  for (uint64_t i = 0; i < keys; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  start(&rt, QV_MODE_READ);
  a = now();
  for (uint64_t i = 0; i < keys; i++) {
    uint32_t tag = 0;
    qv_slot_t r = call(m, qv_core_nodeIndex__get, index, QV_NODE_INDEX, (uint64_t)ks[order[i]], QV_INT, 0, 0, 1, &tag);
    // A key that is not found shows in the tag; the value itself is not compared.
    if (tag != QV_INT) die("a key of the index was lost");
    (void)r;
  }
  double ours_get = now() - a;
  stop(&rt);
  const uint64_t total_bytes = used_bytes(&rt);

  // The same in SQLite.
  sqlite_t s;
  // Quivane's phases are all done by now, but nothing has been printed yet, so a missing library
  // ends the program without any results.
  if (!load_sqlite(&s)) die("libsqlite3.so.0 cannot be loaded");
  const std::string db = dir + "/bench.sqlite";
  if (s.open(db.c_str(), &s.db) != 0) die("sqlite open");
  sql(&s, "CREATE TABLE series (t INTEGER PRIMARY KEY, v INTEGER NOT NULL)");
  sql(&s, "CREATE TABLE idx (k INTEGER PRIMARY KEY, v INTEGER NOT NULL)");
  a = now();
  // Without an explicit transaction SQLite would commit after each insert. The time covers BEGIN,
  // preparing the statement and COMMIT.
  sql(&s, "BEGIN");
  void *ins = prepare(&s, "INSERT OR REPLACE INTO series (t, v) VALUES (?, ?)");
  for (uint64_t i = 0; i < points; i++) {
    s.bind_int64(ins, 1, t0 + (int64_t)i * period);
    s.bind_int64(ins, 2, (int64_t)i);
    if (s.step(ins) != kDone) die("sqlite insert");
    // A stepped statement has to be reset before new values can be bound to it.
    s.reset(ins);
  }
  s.finalize(ins);
  sql(&s, "COMMIT");
  double sq_append = now() - a;
  const uint64_t sqlite_series_bytes = std::filesystem::file_size(db);
  // The connection stays open between the append and this scan, so SQLite may still have pages in
  // its own cache.
  a = now();
  sql(&s, "BEGIN");
  void *scan = prepare(&s, "SELECT v FROM series ORDER BY t");
  uint64_t sq_sum = 0, sq_count = 0;
  while (s.step(scan) == kRow) {
    sq_sum += (uint64_t)s.column_int64(scan, 0);
    sq_count++;
  }
  s.finalize(scan);
  double sq_read = now() - a;
  if (sq_count != points || sq_sum != sum) die("sqlite read differs");
  // Descending order with a limit of one gives the last row at or before the time, as resolveAt
  // does. The statement is prepared outside the timing and serves both cache sizes.
  void *at = prepare(&s, "SELECT v FROM series WHERE t <= ? ORDER BY t DESC LIMIT 1");
  a = now();
  uint64_t sq_check = 0;
  for (uint64_t i = 0; i < lookups; i++) {
    s.bind_int64(at, 1, probes[i]);
    if (s.step(at) == kRow) sq_check += (uint64_t)s.column_int64(at, 0);
    s.reset(at);
  }
  double sq_resolve = now() - a;
  sql(&s, "COMMIT");
  if (sq_check != expect) die("sqlite lookups differ");
  // The same with a page cache of one tenth of the data.
  const std::string shrink = "PRAGMA cache_size = -" + std::to_string(tenth >> 10);
  sql(&s, shrink.c_str());
  a = now();
  sql(&s, "BEGIN");
  sq_check = 0;
  for (uint64_t i = 0; i < lookups; i++) {
    s.bind_int64(at, 1, probes[i]);
    if (s.step(at) == kRow) sq_check += (uint64_t)s.column_int64(at, 0);
    s.reset(at);
  }
  double sq_resolve_small = now() - a;
  s.finalize(at);
  sql(&s, "COMMIT");
  if (sq_check != expect) die("sqlite lookups differ with the small cache");
  // Back to SQLite's default of 2000 KiB, so the index phases do not run with the size set for the
  // small-cache lookups.
  sql(&s, "PRAGMA cache_size = -2000");
  a = now();
  sql(&s, "BEGIN");
  void *put = prepare(&s, "INSERT OR REPLACE INTO idx (k, v) VALUES (?, ?)");
  for (uint64_t i = 0; i < keys; i++) {
    s.bind_int64(put, 1, ks[i]);
    s.bind_int64(put, 2, (int64_t)i);
    if (s.step(put) != kDone) die("sqlite index insert");
    s.reset(put);
  }
  s.finalize(put);
  sql(&s, "COMMIT");
  double sq_set = now() - a;
  void *get = prepare(&s, "SELECT v FROM idx WHERE k = ?");
  a = now();
  sql(&s, "BEGIN");
  for (uint64_t i = 0; i < keys; i++) {
    s.bind_int64(get, 1, ks[order[i]]);
    if (s.step(get) != kRow) die("sqlite index get");
    s.reset(get);
  }
  sql(&s, "COMMIT");
  double sq_get = now() - a;
  s.finalize(get);
  s.close(s.db);
  // Taken after the close, so it covers both tables, as total_bytes covers the series and the
  // index.
  const uint64_t sqlite_total_bytes = std::filesystem::file_size(db);

  results.push_back({"nodeTime append", points, ours_append, sq_append});
  results.push_back({"nodeTime read in order (cold)", points, ours_read, sq_read});
  results.push_back({"nodeTime resolveAt (random)", lookups, ours_resolve, sq_resolve});
  // A named string, because the result keeps only a pointer to its characters until the table is
  // printed.
  const std::string small_label = "  the same, cache of 1/" + std::to_string(fraction) + " data";
  results.push_back({small_label.c_str(), lookups, ours_resolve_small, sq_resolve_small});
  results.push_back({"nodeIndex set", keys, ours_set, sq_set});
  results.push_back({"nodeIndex get (random order)", keys, ours_get, sq_get});
  printf("cache %" PRIu64 " MB; nodeTime append: %.3f s of inserts, %.3f s of commit\n", cache_mb, append_loop,
         ours_append - append_loop);
  printf("nodeIndex set: %.3f s of inserts, %.3f s of commit\n", set_loop, ours_set - set_loop);
  printf("series blocks in memory: %.1f MB; small cache: %.1f MB of blocks (held at the end %.1f MB), sqlite %" PRIu64
         " KiB of pages\n",
         (double)data_bytes / 1e6, (double)tenth / 1e6, (double)small_held / 1e6, tenth >> 10);
  printf("small cache: the thread's counted memory at the end %.1f MB, limit %.1f MB\n\n", (double)small_counted / 1e6,
         (double)small_limit / 1e6);
  printf("%-32s %12s %14s %14s %8s\n", "operation", "count", "quivane/s", "sqlite/s", "ratio");
  for (const result_t &r : results) {
    // The ratio compares rates, so above 1 means Quivane was faster: 10,000,000 operations in 2 s
    // against 4 s are 5,000,000/s and 2,500,000/s, printed as 2.00x.
    double ours = (double)r.n / r.ours, theirs = (double)r.n / r.theirs;
    printf("%-32s %12" PRIu64 " %14.0f %14.0f %7.2fx\n", r.what, r.n, ours, theirs, ours / theirs);
  }
  // Here the ratio is SQLite's bytes over Quivane's, so above 1 means the Quivane store is
  // smaller.
  printf("\nstore bytes (series only):  quivane %" PRIu64 "  sqlite %" PRIu64 "  (%.2fx smaller)\n", series_bytes,
         sqlite_series_bytes, (double)sqlite_series_bytes / (double)series_bytes);
  printf("store bytes (with index):   quivane %" PRIu64 "  sqlite %" PRIu64 "  (%.2fx smaller)\n", total_bytes,
         sqlite_total_bytes, (double)sqlite_total_bytes / (double)total_bytes);

  // The machine goes first, since it points at the program and worked on the store; the directory
  // is removed once the environment is closed.
  qv_machine__destroy(rt.m);
  qv_store__close_env(rt.env, rt.dbi);
  qv_abi__finalize(&rt.abi);
  qv_program__finalize(&rt.program);
  std::filesystem::remove_all(dir);
  return 0;
}
