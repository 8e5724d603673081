// Sampling a time series into a Table against reading it in order:
//   1. append N points (time, int) to a nodeTime in one transaction;
//   2. read every point in time order with an ordered tree walk;
//   3. sample the series into R rows in each mode (nodeTime.sample).
// Steps 2 and 3 run twice: with the block cache emptied first (every block
// read from the store) and again with the blocks in the cache. The program
// prints the times side by side.
//
//   bench_sampling [points] [rows] [cache MB]
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "collections/collection.h"
#include "collections/tree.h"
#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "machine/link.h"
#include "machine/store.h"
#include "qv/abi.h"
#include "qv/array.h"
#include "qv/core_natives.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/table.h"

extern "C" {
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeTime__sample(qv_machine_t *m);
}

// The binder refers to hooks weakly: the types this program makes are
// named here so that it binds them as the executable does.
__attribute__((used)) void *const qv_bench_linked_hooks[] = {
    (void *)qv_core_Table__create,         (void *)qv_core_Table__finalize, (void *)qv_core_Table__to_json,
    (void *)qv_core_Table__foreach_slots,  (void *)qv_core_Table__load,     (void *)qv_core_Table__save,
    (void *)qv_core_Array__create,         (void *)qv_core_Array__finalize, (void *)qv_core_Array__to_json,
    (void *)qv_core_Array__foreach_slots,  (void *)qv_core_Array__load,     (void *)qv_core_Array__save,
};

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

struct runtime_t {
  qv_program_t program{};
  qv_abi_t abi{};
  MDBX_env *env = nullptr;
  uint32_t dbi = 0;
  qv_machine_t *m = nullptr;
};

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

void start(runtime_t *rt, uint32_t mode) {
  qv_machine__reset_call(rt->m);
  rt->m->mode = mode;
  if (!qv_machine__start(rt->m, rt->env, rt->dbi)) die("machine start");
}

void stop(runtime_t *rt) {
  if (!qv_machine__stop(rt->m)) die("machine stop");
}

// Calls a native with a receiver and arguments; the result stays in its
// slot until the next call.
struct slot_t {
  uint64_t v;
  uint32_t tag;
};
slot_t call(qv_machine_t *m, qv_native_fn fn, slot_t self, std::initializer_list<slot_t> args) {
  uint32_t base = m->stack.size;
  qv_machine__push(m, self.v, self.tag);
  for (const slot_t &a : args) qv_machine__push(m, a.v, a.tag);
  qv_frame_t *saved = m->frames.cur;
  qv_frame_t *f = qv_machine__new_frame(m);
  f->kind = QV_FRAME_NATIVE;
  f->native = fn;
  f->base = base + 1;
  fn(m);
  if (m->error_code != 0) die("a native failed");
  slot_t r{m->stack.data[base].u, m->stack.types[base]};
  m->stack.size = base;  // the arguments are ints and handles; the caller owns an object result
  m->frames.cur = saved;
  return r;
}

// Reads every point in order; returns the sum of the values.
int64_t ordered_read(qv_machine_t *m, uint64_t handle, uint64_t *count) {
  qv_coll_view_t view;
  if (qv_coll__open(m, handle, qv_coll_kind_time, false, &view) != QV_COLL_TREE) die("no tree");
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
  qv_sbi__foreach(c, view.root, 0, UINT64_MAX, UINT64_MAX);
  qv_coll__close(m, &view);
  int64_t sum = 0;
  *count = 0;
  for (;;) {
    c->done = 0;
    c->dispatch(c);
    if (!c->done || c->depth == 0) break;
    sum += (int64_t)c->op.foreach.result.value;
    ++*count;
  }
  qv_sbi_cursor__give(m);
  return sum;
}

// Samples the series into `rows` rows in a mode; returns the row count.
uint32_t sample(qv_machine_t *m, uint64_t handle, uint64_t rows, uint32_t mode) {
  qv_object_t *refs = qv_core_array__create_with_capacity(1);
  refs->type = qv_core_Array;
  qv_core_array__add_slot(refs, handle, QV_NODE_TIME, m);
  const slot_t null{0, QV_NULL};
  slot_t r = call(m, qv_core_nodeTime__sample, null,
                  {{(uint64_t)refs, QV_OBJECT}, null, null, {rows, QV_INT},
                   {(uint64_t)mode << 32 | qv_core_SamplingMode, QV_ENUM}, null, null});
  uint32_t n = ((const qv_core_table_t *)r.v)->rows;
  qv_object__un_mark((qv_object_t *)r.v, m);
  qv_object__un_mark(refs, m);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t points = argc > 1 ? strtoull(argv[1], nullptr, 10) : 10000000;
  const uint64_t rows = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000;
  const uint64_t cache_mb = argc > 3 ? strtoull(argv[3], nullptr, 10) : 2048;
  char tmpl[] = "/tmp/qv_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);

  runtime_t rt;
  build_program(&rt, dir);
  rt.env = qv_store__create_env((dir + "/data.bin").c_str(), 16ull << 30, 8);
  if (rt.env == nullptr || !qv_store__create_world(rt.env, nullptr, &rt.dbi)) die("store");
  rt.m = qv_machine__create(cache_mb << 20);
  rt.m->program = &rt.program;

  start(&rt, QV_MODE_WRITE);
  double t = now();
  const slot_t none{0, QV_NULL};
  const uint64_t handle = call(rt.m, qv_core_nodeTime__new, none, {}).v;
  const int64_t t0 = 1700000000000000ll;
  for (uint64_t i = 0; i < points; i++)
    call(rt.m, qv_core_nodeTime__setAt, {handle, QV_NODE_TIME},
         {{(uint64_t)(t0 + (int64_t)i * 1000000), QV_TIME}, {i % 1000, QV_INT}});
  stop(&rt);
  printf("append   %10" PRIu64 " points  %8.3f s\n", points, now() - t);

  static const char *const names[] = {"fixed", "fixed_reg", "adaptative", "dense"};
  for (int warm = 0; warm < 2; warm++) {
    printf("%s cache:\n", warm ? "warm" : "cold");
    start(&rt, QV_MODE_READ);
    if (!warm) qv_cache__empty(&rt.m->cache, rt.m);
    uint64_t n = 0;
    t = now();
    int64_t sum = ordered_read(rt.m, handle, &n);
    const double read = now() - t;
    printf("  ordered read %10" PRIu64 " points         %8.3f s  (sum %" PRId64 ")\n", n, read, sum);
    for (uint32_t mode = 0; mode < 4; mode++) {
      if (!warm) qv_cache__empty(&rt.m->cache, rt.m);
      t = now();
      uint32_t got = sample(rt.m, handle, rows, mode);
      const double took = now() - t;
      printf("  sample %-10s into %6u rows  %8.3f s  (%.4f of the read)\n", names[mode], got, took, took / read);
    }
    stop(&rt);
  }
  qv_machine__destroy(rt.m);
  qv_store__close_env(rt.env, rt.dbi);
  qv_abi__finalize(&rt.abi);
  qv_program__finalize(&rt.program);
  std::filesystem::remove_all(dir);
  return 0;
}
