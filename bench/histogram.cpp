// HistogramFloat against a sort-based percentile: 10,000,000 adds through
// the add native, then 1,000 percentile queries; then the same work in
// numpy (sort of the 10,000,000 values, numpy.percentile for the queries)
// under /usr/bin/python3. Prints both.
//
//   make bench && build/release/bench_histogram [values]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qv/histogram.h"
#include "qv/machine.h"
#include "qv/std_types.h"

extern "C" {
qv_object_t *qv_util_HistogramFloat__create(void);
void qv_util_HistogramFloat__finalize(qv_object_t *, qv_machine_t *);
void qv_util_HistogramFloat__add(qv_machine_t *);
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
  qv_object_t *h = qv_util_HistogramFloat__create();
  std::mt19937_64 rng(42);
  std::normal_distribution<double> dist(100.0, 15.0);
  std::vector<double> values((size_t)n);
  for (double &v : values) v = dist(rng);

  double t0 = now_s();
  for (double v : values) call(m, qv_util_HistogramFloat__add, h, bits(v), QV_FLOAT);
  double t1 = now_s();
  double checksum = 0;
  for (int i = 0; i < queries; i++) {
    call(m, qv_util_HistogramFloat__percentile, h, bits(100.0 * i / (queries - 1)), QV_FLOAT);
    checksum += m->stack.types[0] == QV_FLOAT ? (double)m->stack.data[0].f : 0.0;
  }
  double t2 = now_s();
  printf("quivane HistogramFloat: %ld adds %.3f s (%.1f ns/value), %d percentiles %.3f s (checksum %.3f)\n", n,
         t1 - t0, (t1 - t0) * 1e9 / (double)n, queries, t2 - t1, checksum);
  qv_util_HistogramFloat__finalize(h, m);
  qv_machine__destroy(m);

  const std::string py =
      "/usr/bin/python3 -c '\n"
      "import sys, time, numpy\n"
      "n = int(sys.argv[1]); q = int(sys.argv[2])\n"
      "v = numpy.random.default_rng(42).normal(100.0, 15.0, n)\n"
      "t0 = time.perf_counter(); s = numpy.sort(v); t1 = time.perf_counter()\n"
      "p = numpy.percentile(s, numpy.linspace(0, 100, q)); t2 = time.perf_counter()\n"
      "print(\"numpy sort-based:       %d values sorted %.3f s (%.1f ns/value), %d percentiles %.3f s\" % "
      "(n, t1 - t0, (t1 - t0) * 1e9 / n, q, t2 - t1))\n' " +
      std::to_string(n) + " " + std::to_string(queries);
  fflush(stdout);
  if (system(py.c_str()) != 0) fprintf(stderr, "numpy under /usr/bin/python3 did not run\n");
  return 0;
}
