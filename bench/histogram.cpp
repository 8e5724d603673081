// HistogramFloat against a sort-based percentile: 10,000,000 adds through
// the add native's direct form (as a method call op of the machine makes
// them), then 1,000 percentile queries; then the same work in numpy (sort of
// the 10,000,000 values, numpy.percentile for the queries) under
// /usr/bin/python3. Quivane's side runs five times, numpy's three, and the
// best run counts. The adds through the native with its own frame (as the
// machine's other callers make them) are timed too; the ratio compares
// numpy's sort cost per value with the cost of one direct add.
// bench/histogram_lang.sh measures the adds in a running program.
//
//   make bench && build/release/bench_histogram [values [quivane]]
//
// With "quivane" after the count, numpy is left out (for profiling).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "machine/interpreter.h"
#include "qv/histogram.h"
#include "qv/machine.h"
#include "qv/std_types.h"

extern "C" {
qv_object_t *qv_util_HistogramFloat__create(void);
void qv_util_HistogramFloat__finalize(qv_object_t *, qv_machine_t *);
void qv_util_HistogramFloat__add(qv_machine_t *);
bool qv_util_HistogramFloat__add_direct(qv_machine_t *, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                        const qv_type_t *tags, qv_vm_direct_result *result);
void qv_util_HistogramFloat__percentile(qv_machine_t *);
}

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Calls a native the way the machine does: receiver at base - 1, the
// argument at base.
void call(qv_machine_t *m, qv_native_fn fn, qv_object_t *self, uint64_t arg, uint32_t tag) {
  m->stack.size = 0;
  qv_object__mark(self);  // the receiver slot's reference, which a result replaces
  qv_machine__push(m, (uint64_t)self, QV_OBJECT);
  qv_machine__push(m, arg, tag);
  qv_frame_t *f = qv_machine__new_frame(m);
  f->kind = QV_FRAME_NATIVE;
  f->native = fn;
  f->base = 1;
  fn(m);
  m->frames.cur--;
  if (m->stack.types[0] == QV_OBJECT) qv_object__un_mark(self, m);
}

// Calls a native's direct form the way the machine's method call ops do:
// on the receiver and the argument where they are, without a frame.
void call_direct(qv_machine_t *m, qv_object_t *self, uint64_t arg, qv_type_t tag) {
  qv_slot_t a;
  a.u = arg;
  qv_vm_direct_result r;
  r.set = false;
  qv_util_HistogramFloat__add_direct(m, (uint64_t)self, QV_OBJECT, &a, &tag, &r);
}

uint64_t bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

}  // namespace

int main(int argc, char **argv) {
  const long n = argc > 1 ? atol(argv[1]) : 10000000;
  const int queries = 1000;
  qv_util_HistogramFloat = 1;  // no program: any non-zero id marks the type
  qv_machine_t *m = qv_machine__create(64ull << 20);
  std::mt19937_64 rng(42);
  std::normal_distribution<double> dist(100.0, 15.0);
  std::vector<double> values((size_t)n);
  for (double &v : values) v = dist(rng);

  double best_add = 1e30, best_query = 1e30, best_framed = 1e30, checksum = 0;
  for (int run = 0; run < 5; run++) {
    qv_object_t *h = qv_util_HistogramFloat__create();
    double t0 = now_s();
    for (double v : values) call_direct(m, h, bits(v), QV_FLOAT);
    double t1 = now_s();
    checksum = 0;
    for (int i = 0; i < queries; i++) {
      call(m, qv_util_HistogramFloat__percentile, h, bits(100.0 * i / (queries - 1)), QV_FLOAT);
      checksum += m->stack.types[0] == QV_FLOAT ? (double)m->stack.data[0].f : 0.0;
    }
    double t2 = now_s();
    qv_util_HistogramFloat__finalize(h, m);
    h = qv_util_HistogramFloat__create();
    double t3 = now_s();
    for (double v : values) call(m, qv_util_HistogramFloat__add, h, bits(v), QV_FLOAT);
    double t4 = now_s();
    qv_util_HistogramFloat__finalize(h, m);
    if (t1 - t0 < best_add) best_add = t1 - t0;
    if (t2 - t1 < best_query) best_query = t2 - t1;
    if (t4 - t3 < best_framed) best_framed = t4 - t3;
  }
  const double add_ns = best_add * 1e9 / (double)n, framed_ns = best_framed * 1e9 / (double)n;
  printf("quivane HistogramFloat: %ld adds %.3f s (%.1f ns/value; %.1f ns through a frame), "
         "%d percentiles %.3f s (checksum %.3f)\n",
         n, best_add, add_ns, framed_ns, queries, best_query, checksum);
  qv_machine__destroy(m);

  if (argc > 2 && strcmp(argv[2], "quivane") == 0) return 0;
  const std::string py =
      "/usr/bin/python3 -c '\n"
      "import sys, time, numpy\n"
      "n = int(sys.argv[1]); q = int(sys.argv[2])\n"
      "v = numpy.random.default_rng(42).normal(100.0, 15.0, n)\n"
      "best_sort = best_query = 1e30\n"
      "for run in range(3):\n"
      "    t0 = time.perf_counter(); s = numpy.sort(v); t1 = time.perf_counter()\n"
      "    p = numpy.percentile(s, numpy.linspace(0, 100, q)); t2 = time.perf_counter()\n"
      "    best_sort = min(best_sort, t1 - t0); best_query = min(best_query, t2 - t1)\n"
      "print(\"numpy sort-based:       %d values sorted %.3f s (%.1f ns/value), %d percentiles %.3f s\" % "
      "(n, best_sort, best_sort * 1e9 / n, q, best_query))\n"
      "print(\"ratio: numpy sort per value / quivane add per value = %.1f\" % "
      "(best_sort * 1e9 / n / float(sys.argv[3])))\n' " +
      std::to_string(n) + " " + std::to_string(queries) + " " + std::to_string(add_ns);
  fflush(stdout);
  if (system(py.c_str()) != 0) fprintf(stderr, "numpy under /usr/bin/python3 did not run\n");
  return 0;
}
